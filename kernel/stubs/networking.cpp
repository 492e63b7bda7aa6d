// Stand-ins for the networking that is not in the kernel yet: TCP, and the parts of IPv4 still
// to come (IP options, reassembly, forwarding, the sockets' multicast memberships).
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/errno.h>
#include <tavro/stubs.h>
#include <tavro/net/igmp.h>
#include <tavro/net/ip.h>
#include <tavro/net/net.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/route.h>
#include <tavro/net/skbuff.h>
#include <tavro/net/sock.h>
#include <tavro/string.h>
#include <tavro/sysctl.h>

// No TCP sock exists: the keep-alive option has no timer to arm.
void tcp_set_keepalive(sock *, int) {}

// No socket-side multicast membership yet: joins are refused, a socket holds none.
int ip_mc_join_group(sock *, mc_request *)
{
	return -ENODEV;
}
int ip_mc_leave_group(sock *, mc_request *)
{
	return -EADDRNOTAVAIL;
}
void ip_mc_drop_socket(sock *) {}

// --- TCP ----------------------------------------------------------------------------------------

// No TCP: no stream socket of family 2 exists to poll, send a page on or listen with.
unsigned tcp_poll(file *, socket *, poll_wait_table *)
{
	return 0;
}
long tcp_sendpage(socket *, page *, int, size_t, int)
{
	return -EOPNOTSUPP;
}
int tcp_listen_start(sock *)
{
	return -EOPNOTSUPP;
}
// TCP over IPv4 is not built yet: its start-up has nothing to register.
void tcp_v4_init(const family_ops *) {}

// --- IP options, reassembly and forwarding (not in the kernel yet) ------------------------------

// Options are not parsed yet: a datagram carrying them is refused, and none are sent or echoed.
int ip_options_compile(ip_options *, skbuff *)
{
	return -EINVAL;
}
int ip_options_echo(ip_options *dopt, skbuff *)
{
	memset(dopt, 0, sizeof(*dopt));
	return 0;
}
void ip_options_build(skbuff *, ip_options *, u32, rt_cache_entry *, int) {}
void ip_options_fragment(skbuff *) {}
void ip_options_undo(ip_options *) {}
int ip_options_get(ip_options **optp, const u8 *, int optlen, int)
{
	*optp = nullptr;
	return optlen ? -ENOPROTOOPT : 0;
}
int ip_options_rcv_srr(skbuff *)
{
	return -EINVAL;
}
// Fragments are not reassembled yet: each is dropped.
skbuff *ip_defrag(skbuff *skb)
{
	kfree_skb(skb);
	return nullptr;
}

// Forwarding is not built yet: a datagram routed through this host is dropped.
int ip_forward(skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}
// Reassembly is not built yet: no queue, no memory charged.
int sysctl_ipfrag_high_thresh = 262144;
int sysctl_ipfrag_low_thresh = 196608;
int sysctl_ipfrag_time = 3000;
int ip_frag_nqueues = 0;
int ip_frag_mem = 0;
// The IP layer's dynamic-address setting: only TCP's connect reads it.
int sysctl_ip_dynaddr = 0;

// TCP: no sockets are counted by /proc/net/sockstat yet.
int tcp_sockets_in_use()
{
	return 0;
}

// --- TCP: the Parts after the connection records -------------------------------------------
#include "../net/tcp/tcp_internal.h"

// The transmit and sock timers have no handlers yet: nothing arms them but the connection
// records' own timer routine, whose expiry finds nothing to do.
void tcp_write_timer(unsigned long) {}
void tcp_delack_timer(unsigned long) {}
void tcp_keepalive_timer(unsigned long) {}
// Stopping the transmit timers: each pending one drops the sock reference it holds.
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
// The listener's SYN-ACK timer does not exist yet: nothing to arm or stop.
void tcp_reset_keepalive_timer(sock *, unsigned long) {}
void tcp_delete_keepalive_timer(sock *) {}
// No send path yet: the generic wake-up of writers.
void tcp_write_space(sock *sk)
{
	sock_def_write_space(sk);
}
// No close path yet: a finished orphan goes with its last reference.
void tcp_destroy_sock(sock *sk)
{
	sock_put(sk);
}
// No options parser yet: no option is seen.
void tcp_parse_options(skbuff *, tcp_sock *tp, int)
{
	tp->saw_ts = 0;
}
// No receive state machine yet: the segment is dropped.
int tcp_rcv_state_process(sock *, skbuff *skb, const u8 *, unsigned)
{
	kfree_skb(skb);
	return 0;
}
// No diagnostics over netlink yet.
void tcpdiag_init() {}
// No route metrics are kept yet.
void tcp_update_metrics(sock *) {}
// TCP over IPv4 (connect, reception, inet peers' timestamps) is not built yet.
const tcp_af_ops *tcp_v4_specific_ops()
{
	return nullptr;
}
int tcp_v4_remember_stamp(sock *)
{
	return 0;
}
int tcp_v4_tw_remember_stamp(tcp_tw_bucket *)
{
	return 0;
}
