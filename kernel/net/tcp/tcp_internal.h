// What TCP's files share inside the subsystem: the steps of later TCP Parts reached through
// stand-ins, and the non-fatal assertion of the network code.
#pragma once

#include <tavro/net/tcp.h>

#define TCP_ASSERT(cond) NET_ASSERT(__FILE__, cond)

// The timers (write, delayed ACK, the sock timer) and their stopping.
void tcp_write_timer(unsigned long data);
void tcp_delack_timer(unsigned long data);
void tcp_keepalive_timer(unsigned long data);
void tcp_clear_xmit_timers(sock *sk);
void tcp_reset_keepalive_timer(sock *sk, unsigned long len);
void tcp_delete_keepalive_timer(sock *sk);
// The send path's write-space callback.
void tcp_write_space(sock *sk);
// The final destruction of a closed orphan.
void tcp_destroy_sock(sock *sk);
// Diagnostics over netlink.
void tcpdiag_init();
// Route metrics at the end of a connection.
void tcp_update_metrics(sock *sk);
// The options parser: the option fields of tp (a scratch record here) from the segment.
void tcp_parse_options(skbuff *skb, tcp_sock *tp, int estab);
// The receive state machine of a full sock: 1 when the caller is to answer with a reset.
int tcp_rcv_state_process(sock *sk, skbuff *skb, const u8 *th, unsigned len);
// TCP over IPv4: the family operations, remembering a peer's timestamp.
const tcp_af_ops *tcp_v4_specific_ops();
int tcp_v4_remember_stamp(sock *sk);
int tcp_v4_tw_remember_stamp(tcp_tw_bucket *tw);

// The three timers point at their handlers with the sock as argument; nothing pending.
inline void tcp_init_xmit_timers(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	init_timer(&tp->write_timer);
	tp->write_timer.function = tcp_write_timer;
	tp->write_timer.data = (unsigned long)sk;
	tp->pending_timer = 0;
	init_timer(&tp->delack_timer);
	tp->delack_timer.function = tcp_delack_timer;
	tp->delack_timer.data = (unsigned long)sk;
	tp->ack_pending = 0;
	init_timer(&sk->timer);
	sk->timer.function = tcp_keepalive_timer;
	sk->timer.data = (unsigned long)sk;
}
