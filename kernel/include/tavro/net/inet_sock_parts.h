// The stretches of an IPv4 sock that hold fields: the generic ones with TCP's record at the start
// of its area, the ones from the area's end to the end of IPv4's record in the private area, and
// the ones after that area. The rest of the two areas is never read for an IPv4 sock, so making
// or copying one leaves it as the cache gave it.
#pragma once

#include <tavro/net/inet.h>
#include <tavro/net/tcp.h>
#include <tavro/string.h>
#include <tavro/types.h>

namespace inet_sock_parts {
constexpr size_t head_end = offsetof(sock, tcp_sock) + sizeof(tcp_sock);
constexpr size_t mid_start = offsetof(sock, tcp_sock) + sizeof(sock_tcp_area);
constexpr size_t mid_end = offsetof(sock, protinfo) + sizeof(af_inet);
constexpr size_t tail_start = offsetof(sock, protinfo) + sizeof(sock_protinfo);
static_assert(mid_start <= offsetof(sock, protinfo), "TCP's area comes before the private area");
static_assert(tail_start < sizeof(sock), "fields follow the private area");
static_assert(mid_start % 8 == 0 && tail_start % 8 == 0 && alignof(sock) >= 8,
	      "the short stretches start 8-byte aligned");
} // namespace inet_sock_parts

// Every field of an IPv4 sock cleared; the short stretches inline.
inline void inet_sock_clear(sock *sk)
{
	using namespace inet_sock_parts;
	u8 *p = reinterpret_cast<u8 *>(sk);
	memset(p, 0, head_end);
	__builtin_memset(__builtin_assume_aligned(p + mid_start, 8), 0, mid_end - mid_start);
	__builtin_memset(__builtin_assume_aligned(p + tail_start, 8), 0, sizeof(sock) - tail_start);
}

// Every field of an IPv4 sock copied; the short stretches inline.
inline void inet_sock_copy(sock *to, const sock *from)
{
	using namespace inet_sock_parts;
	u8 *t = reinterpret_cast<u8 *>(to);
	const u8 *f = reinterpret_cast<const u8 *>(from);
	memcpy(t, f, head_end);
	__builtin_memcpy(__builtin_assume_aligned(t + mid_start, 8),
			 __builtin_assume_aligned(f + mid_start, 8), mid_end - mid_start);
	__builtin_memcpy(__builtin_assume_aligned(t + tail_start, 8),
			 __builtin_assume_aligned(f + tail_start, 8), sizeof(sock) - tail_start);
}
