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

// A short stretch of whole words starting 8-byte aligned, as straight loads and stores: in
// blocks of four words, which the compiler expands without a loop (a longer block gets one).
template <size_t N> inline void copy_short(u8 *t, const u8 *f)
{
	static_assert(N % 4 == 0, "whole words");
	if constexpr (N >= 16) {
		__builtin_memcpy(__builtin_assume_aligned(t, 8), __builtin_assume_aligned(f, 8), 16);
		copy_short<N - 16>(t + 16, f + 16);
	} else if constexpr (N > 0) {
		__builtin_memcpy(__builtin_assume_aligned(t, 8), __builtin_assume_aligned(f, 8), N);
	}
}
template <size_t N> inline void clear_short(u8 *t)
{
	static_assert(N % 4 == 0, "whole words");
	if constexpr (N >= 16) {
		__builtin_memset(__builtin_assume_aligned(t, 8), 0, 16);
		clear_short<N - 16>(t + 16);
	} else if constexpr (N > 0) {
		__builtin_memset(__builtin_assume_aligned(t, 8), 0, N);
	}
}
} // namespace inet_sock_parts

// Every field of an IPv4 sock cleared; the short stretches inline.
inline void inet_sock_clear(sock *sk)
{
	using namespace inet_sock_parts;
	u8 *p = reinterpret_cast<u8 *>(sk);
	memset(p, 0, head_end);
	clear_short<mid_end - mid_start>(p + mid_start);
	clear_short<sizeof(sock) - tail_start>(p + tail_start);
}

// Every field of an IPv4 sock copied; the short stretches inline.
inline void inet_sock_copy(sock *to, const sock *from)
{
	using namespace inet_sock_parts;
	u8 *t = reinterpret_cast<u8 *>(to);
	const u8 *f = reinterpret_cast<const u8 *>(from);
	memcpy(t, f, head_end);
	copy_short<mid_end - mid_start>(t + mid_start, f + mid_start);
	copy_short<sizeof(sock) - tail_start>(t + tail_start, f + tail_start);
}
