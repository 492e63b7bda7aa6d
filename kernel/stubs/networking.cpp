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
// No TCP: nothing to start, and /proc/net/tcp lists nothing.
void tcp_v4_init(const family_ops *) {}
void tcp_init() {}
int tcp_get_info(char *, char **start, long, int)
{
	*start = nullptr;
	return 0;
}
// The automatic port range UDP shares, at its start value: TCP's start-up rescales it.
int sysctl_local_port_range[2] = {1024, 4999};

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
