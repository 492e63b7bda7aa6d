// Stand-ins for the TCP engine's timers, buffer and window tuning, delayed-ACK timing, route metrics, diagnostics over netlink: not built yet. Each keeps
// the caller's world consistent (a buffer handed over is freed, a send or a connection is
// refused) and nothing more. The file that builds the real operations deletes them here.
#include "../net/tcp/tcp_internal.h"

#include <tavro/errno.h>
#include <tavro/net/skbuff.h>
#include <tavro/net/sock.h>

// --- timers ---
void tcp_write_timer(unsigned long) {}
void tcp_delack_timer(unsigned long) {}
void tcp_keepalive_timer(unsigned long) {}
void tcp_clear_xmit_timers(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tp->pending_timer = 0;
	if (del_timer(&tp->write_timer))
		sock_put(sk);
	tp->ack_pending = 0;
	tp->ack_blocked = 0;
	if (del_timer(&tp->delack_timer))
		sock_put(sk);
}
void tcp_reset_keepalive_timer(sock *, unsigned long) {}
void tcp_delete_keepalive_timer(sock *) {}
void tcp_set_keepalive(sock *, int) {}
int tcp_write_timeout(sock *)
{
	return 0;
}
int tcp_out_of_resources(sock *, int)
{
	return 0;
}
int tcp_orphan_retries(sock *, int)
{
	return 0;
}
void tcp_write_err(sock *) {}

// --- buffer and window tuning, delayed-ACK timing, route metrics ---
void tcp_init_buffer_space(sock *) {}
void tcp_fixup_sndbuf(sock *) {}
void tcp_fixup_rcvbuf(sock *) {}
void tcp_event_data_recv(sock *, tcp_sock *, skbuff *) {}
void tcp_clamp_window(sock *, tcp_sock *) {}
void tcp_incr_quickack(tcp_sock *) {}
void tcp_enter_quickack_mode(tcp_sock *) {}
void tcp_init_metrics(sock *) {}
void tcp_update_metrics(sock *) {}
u32 tcp_init_cwnd(tcp_sock *tp)
{
	return TCP_INIT_CWND;
}

// --- diagnostics over netlink ---
void tcpdiag_init() {}
