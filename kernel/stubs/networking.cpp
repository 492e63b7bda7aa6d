// Stand-ins for the parts of IPv4 still to come: IP options, reassembly, forwarding, the
// sockets' multicast memberships.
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
