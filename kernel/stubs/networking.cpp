// Stand-ins for the networking that is not in the kernel yet: TCP, the IPv4 family and Unix
// sockets.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/errno.h>
#include <tavro/stubs.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/net.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/skbuff.h>
#include <tavro/net/sock.h>
#include <tavro/sysctl.h>

// No TCP sock exists: the keep-alive option has no timer to arm.
void tcp_set_keepalive(sock *, int) {}

// The initcalls: nothing to register.
int inet_init() { return 0; }

// No IPv4: no next hop can be resolved, and the packet is dropped.
int arp_find(u8 *, skbuff *skb)
{
	kfree_skb(skb);
	return 1;
}

// No IPv4: the address and route ioctls packet sockets hand to the IPv4 datagram sockets are
// answered as unknown.
extern const socket_ops inet_dgram_ops;
const socket_ops inet_dgram_ops = {
	AF_INET,
	sock_no_release,
	sock_no_bind,
	sock_no_connect,
	sock_no_socketpair,
	sock_no_accept,
	sock_no_getname,
	sock_no_poll,
	sock_no_ioctl,
	sock_no_listen,
	sock_no_shutdown,
	sock_no_setsockopt,
	sock_no_getsockopt,
	sock_no_sendmsg,
	sock_no_recvmsg,
	sock_no_mmap,
	sock_no_sendpage,
};

// IPv4's IP layer: its settings at their start values, no reassembly queue and no socket.
int sysctl_ip_default_ttl = 64;
int sysctl_ip_nonlocal_bind = 0;
int sysctl_ipfrag_high_thresh = 262144;
int sysctl_ipfrag_low_thresh = 196608;
int sysctl_ipfrag_time = 3000;
int sysctl_icmp_echo_ignore_all = 0;
int sysctl_icmp_echo_ignore_broadcasts = 0;
int sysctl_icmp_ignore_bogus_error_responses = 0;
int sysctl_icmp_ratelimit = 100;
int sysctl_icmp_ratemask = 0x1818;
int ip_frag_nqueues = 0;
int ip_frag_mem = 0;
int udp_sockets_in_use()
{
	return 0;
}
int raw_sockets_in_use()
{
	return 0;
}

// IPv4 routing: no route cache to flush and no route settings to show.
int sysctl_ip_dynaddr = 0;
sysctl_table ipv4_route_table[] = {{}};
void rt_cache_flush(int) {}
void ip_rt_multicast_event(in_device *) {}

// No FIB: an address is local when a device carries it, 0 and the all-ones address are
// broadcast, 224/4 is multicast, anything else unicast. The input route of a packet has that
// type and stays on its device; no output route exists.
unsigned inet_addr_type(u32 addr)
{
	if (addr == 0 || addr == 0xffffffffu)
		return 3;
	if ((addr & 0xf0) == 0xe0)
		return 5;
	for (net_device *dev = dev_base; dev; dev = dev->next)
		if (auto *idev = static_cast<in_device *>(dev->ip_ptr))
			for (inet_ifa *ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next)
				if (ifa->ifa_local == addr)
					return 2;
	return 1;
}
int arp_route_input(skbuff *, u32 daddr, u32, net_device *dev, int *type, net_device **out)
{
	*type = (int)inet_addr_type(daddr);
	*out = dev;
	return 0;
}
int arp_route_output_dev(u32, u32, net_device **)
{
	return -ENETUNREACH;
}
// No FIB: route requests are refused and the route dump is empty.
int inet_rtm_newroute(skbuff *, netlink_header *, rtattr **)
{
	return -EOPNOTSUPP;
}
int inet_rtm_delroute(skbuff *, netlink_header *, rtattr **)
{
	return -EOPNOTSUPP;
}
int inet_rtm_getroute(skbuff *, netlink_header *, rtattr **)
{
	return -EOPNOTSUPP;
}
int inet_dump_fib(skbuff *skb, netlink_dump_callback *)
{
	return (int)skb->len;
}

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
