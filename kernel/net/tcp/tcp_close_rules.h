// The pure decisions of TCP's close and option calls, kept apart so that the host can check
// them: the close-state table, the FIN-WAIT-2 time of an orphan, the conversions of the
// deferred-accept, FIN-WAIT-2 and window-clamp options, and the readable count of SIOCINQ.
#pragma once

#include <tavro/net/tcp_seq.h>
#include <tavro/types.h>

// The connection states, as the sock numbers them.
namespace tcp_close_rules {
enum : u8 {
	ST_ESTABLISHED = 1, ST_SYN_SENT, ST_SYN_RECV, ST_FIN_WAIT1, ST_FIN_WAIT2, ST_TIME_WAIT,
	ST_CLOSE, ST_CLOSE_WAIT, ST_LAST_ACK, ST_LISTEN, ST_CLOSING,
};
constexpr u8 STATE_MASK = 0x0f;
constexpr u8 ACTION_FIN = 0x80;
// Indexed by the current state: the next state, with ACTION_FIN when a FIN must be sent.
constexpr u8 new_state[16] = {
	ST_CLOSE,                     // 0, not a state
	ST_FIN_WAIT1 | ACTION_FIN,    // ESTABLISHED
	ST_CLOSE,                     // SYN_SENT
	ST_FIN_WAIT1 | ACTION_FIN,    // SYN_RECV
	ST_FIN_WAIT1,                 // FIN_WAIT1
	ST_FIN_WAIT2,                 // FIN_WAIT2
	ST_CLOSE,                     // TIME_WAIT
	ST_CLOSE,                     // CLOSE
	ST_LAST_ACK | ACTION_FIN,     // CLOSE_WAIT
	ST_LAST_ACK,                  // LAST_ACK
	ST_CLOSE,                     // LISTEN
	ST_CLOSING,                   // CLOSING
};
constexpr int ticks_per_second = 100;
} // namespace tcp_close_rules

struct tcp_close_step {
	u8 next;
	bool fin;
};
inline tcp_close_step tcp_close_next(unsigned state)
{
	u8 e = tcp_close_rules::new_state[state & tcp_close_rules::STATE_MASK];
	return {(u8)(e & tcp_close_rules::STATE_MASK), (e & tcp_close_rules::ACTION_FIN) != 0};
}

// How long an orphan stays in FIN-WAIT-2: the user's time, else the system's, never below
// 3.5 retransmission timeouts.
inline int tcp_orphan_fin_time(s32 fin_wait2_timeout, int sysctl_fin_timeout, u32 rto)
{
	int tmo = fin_wait2_timeout ? fin_wait2_timeout : sysctl_fin_timeout;
	int floor = (int)(rto << 2) - (int)(rto >> 1);
	return tmo < floor ? floor : tmo;
}

// TCP_DEFER_ACCEPT: seconds to the SYN-ACK retransmissions to wait (the smallest d with
// seconds <= 3 * 2^d, plus one; 0 for none), and back.
inline u8 tcp_defer_accept_from_seconds(int seconds)
{
	if (seconds <= 0)
		return 0;
	u8 d = 0;
	while (d < 31 && (long long)seconds > (3ll << d))
		d++;
	return (u8)(d + 1);
}
inline int tcp_defer_accept_seconds(u8 d)
{
	return d ? (int)(3u << (d - 1)) : 0;
}

// TCP_LINGER2: negative means no FIN-WAIT-2 (-1); above the system's time, the system's (0);
// else seconds in ticks. And the value a read gives.
inline s32 tcp_linger2_from_seconds(int seconds, int sysctl_fin_timeout)
{
	if (seconds < 0)
		return -1;
	if (seconds > sysctl_fin_timeout / tcp_close_rules::ticks_per_second)
		return 0;
	return seconds * tcp_close_rules::ticks_per_second;
}
inline int tcp_linger2_seconds(s32 fin_wait2_timeout, int sysctl_fin_timeout)
{
	if (fin_wait2_timeout < 0)
		return -1;
	return (fin_wait2_timeout ? fin_wait2_timeout : sysctl_fin_timeout) /
	       tcp_close_rules::ticks_per_second;
}

// TCP_WINDOW_CLAMP of a non-zero value: never below 128.
inline u32 tcp_window_clamp_from(int value)
{
	return value < 128 ? 128u : (u32)value;
}

// SIOCINQ of a connected sock: the unread bytes, without a FIN that ends the receive queue,
// but only those before an out-of-line urgent byte that lies in the unread range.
inline int tcp_readable_bytes(u32 rcv_nxt, u32 copied_seq, bool queue_ends_in_fin,
			      bool urgent_out_of_line, u32 rcv_up)
{
	if (urgent_out_of_line && !before(rcv_up, copied_seq) && before(rcv_up, rcv_nxt))
		return (int)(rcv_up - copied_seq);
	int answ = (int)(rcv_nxt - copied_seq);
	if (answ && queue_ends_in_fin)
		answ--;
	return answ;
}
