// The stretches of an IPv4 sock that hold fields: the generic ones with TCP's record at the start
// of its area, the ones from the area's end to the end of IPv4's record in the private area, and
// the ones after that area. The rest of the two areas is never read for an IPv4 sock, so making
// or copying one (the passive open's child, tcp_child.cpp) leaves it as the cache gave it.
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

// A stretch of whole words starting 8-byte aligned, as straight stores: in blocks of four
// words, which the compiler expands without a loop. Always inline: the head's clearing is long
// enough that the compiler would otherwise make a call of its tail.
template <size_t N> [[gnu::always_inline]] inline void clear_short(u8 *t)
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

// Every field of an IPv4 sock cleared, all three stretches inline: a store a word costs less
// than memset's call and loop for the head too.
[[gnu::always_inline]] inline void inet_sock_clear(sock *sk)
{
	using namespace inet_sock_parts;
	u8 *p = reinterpret_cast<u8 *>(sk);
	clear_short<head_end>(p);
	clear_short<mid_end - mid_start>(p + mid_start);
	clear_short<sizeof(sock) - tail_start>(p + tail_start);
}
