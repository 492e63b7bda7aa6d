// Stand-ins for the networking that is not in the kernel yet: TCP, the IPv4 family and Unix
// sockets.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/errno.h>
#include <tavro/stubs.h>
#include <tavro/net/icmp.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/ip.h>
#include <tavro/net/net.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/skbuff.h>
#include <tavro/net/sock.h>
#include <tavro/sysctl.h>

// No TCP sock exists: the keep-alive option has no timer to arm.
void tcp_set_keepalive(sock *, int) {}

// The initcalls: nothing to register.
int inet_init() { return 0; }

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
int sysctl_ip_dynaddr = 0;
int sysctl_ip_nonlocal_bind = 0;
int sysctl_ipfrag_high_thresh = 262144;
int sysctl_ipfrag_low_thresh = 196608;
int sysctl_ipfrag_time = 3000;
int sysctl_local_port_range[2] = {1024, 4999};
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

// No IP layer: packets routed to it are dropped, and no ICMP message leaves.
int ip_output(skbuff *skb) { kfree_skb(skb); return 0; }
int ip_mc_output(skbuff *skb) { kfree_skb(skb); return 0; }
int ip_local_deliver(skbuff *skb) { kfree_skb(skb); return 0; }
int ip_forward(skbuff *skb) { kfree_skb(skb); return 0; }
void icmp_send(skbuff *, int, int, u32) {}

// TCP: its settings at their start values (tcp_mem is set by TCP's start-up), no sockets.
int sysctl_tcp_timestamps = 1;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_sack = 1;
int sysctl_tcp_retrans_collapse = 1;
int sysctl_tcp_syn_retries = 5;
int sysctl_tcp_synack_retries = 5;
int sysctl_tcp_max_orphans = 8192;
int sysctl_tcp_max_tw_buckets = 16384;
int sysctl_tcp_keepalive_time = 720000;
int sysctl_tcp_keepalive_probes = 9;
int sysctl_tcp_keepalive_intvl = 7500;
int sysctl_tcp_retries1 = 3;
int sysctl_tcp_retries2 = 15;
int sysctl_tcp_fin_timeout = 6000;
int sysctl_tcp_tw_recycle = 0;
int sysctl_tcp_abort_on_overflow = 0;
int sysctl_tcp_stdurg = 0;
int sysctl_tcp_rfc1337 = 0;
int sysctl_max_syn_backlog = 256;
int sysctl_tcp_orphan_retries = 0;
int sysctl_tcp_fack = 1;
int sysctl_tcp_reordering = 3;
int sysctl_tcp_ecn = 0;
int sysctl_tcp_dsack = 1;
int sysctl_tcp_app_win = 31;
int sysctl_tcp_adv_win_scale = 2;
int sysctl_tcp_mem[3];
int sysctl_tcp_wmem[3] = {4096, 16384, 131072};
int sysctl_tcp_rmem[3] = {4096, 87380, 174760};
int tcp_orphan_count = 0;
int tcp_tw_count = 0;
int tcp_sockets_allocated = 0;
int tcp_memory_allocated = 0;
int tcp_sockets_in_use()
{
	return 0;
}
