// Stand-ins for the networking that is not in the kernel yet: TCP, the IPv4 family and Unix
// sockets.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/errno.h>
#include <tavro/stubs.h>
#include <tavro/net/net.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/skbuff.h>
#include <tavro/net/sock.h>
#include <tavro/mmzone.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/igmp.h>
#include <tavro/net/inetdevice.h>
#include <abi/route.h>
#include <tavro/string.h>
#include <tavro/sysctl.h>
#include <tavro/net/inetpeer.h>
#include <tavro/net/ip.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/arp.h>
#include <tavro/net/route.h>
#include <tavro/net/snmp.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>

// No TCP sock exists: the keep-alive option has no timer to arm.
void tcp_set_keepalive(sock *, int) {}

// The initcalls: nothing to register.
int af_unix_init() { return 0; }



// No IPv4: no next hop can be resolved, and the packet is dropped.
int arp_find(u8 *, skbuff *skb)
{
	kfree_skb(skb);
	return 1;
}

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
// TCP's automatic port range as its start-up sets it on a machine of this size.
int sysctl_local_port_range[2] = {3072, 4999};

// --- IPv4 routing (not in the kernel yet) -------------------------------------------------------

// Without the FIB every 127/8 address is this host's, over the loopback device; nothing else is
// reachable. Routes are kept in a small table for the life of the system.
namespace {

bool standin_loopback_addr(u32 addr)
{
	return (ntohl(addr) >> 24) == 127;
}

// Leaves through the loopback device's own header builder: there is no neighbour without ARP.
int standin_loopback_output(skbuff *skb)
{
	ip_statistics[snmp_copy()].IpOutRequests++;
	net_device *dev = &loopback_dev;
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	if (dev->header && dev->header(skb, dev, ETH_P_IP, nullptr, nullptr, skb->len) < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return dev_queue_xmit(skb);
}

dst_ops standin_dst_ops = {2, htons(ETH_P_IP), 0x7fffffff, nullptr, nullptr, nullptr, nullptr,
			   nullptr, nullptr, sizeof(rt_cache_entry), 0, nullptr};
constexpr int standin_routes = 32;
rt_cache_entry *standin_table[standin_routes];

rt_cache_entry *standin_route(u32 daddr, u32 saddr, int iif)
{
	for (rt_cache_entry *rt : standin_table)
		if (rt && rt->key.dst == daddr && rt->key.src == saddr && rt->key.iif == iif) {
			dst_clone(&rt->u);
			return rt;
		}
	int slot = -1;
	for (int i = 0; i < standin_routes; i++)
		if (!standin_table[i]) {
			slot = i;
			break;
		}
	if (slot < 0)
		return nullptr;
	if (!standin_dst_ops.entry_cache)
		return nullptr;
	auto *rt = rt_entry(dst_alloc(&standin_dst_ops));
	if (!rt)
		return nullptr;
	u32 local = iif ? daddr : (saddr ? saddr : htonl(0x7f000001));
	rt->u.refcount = 2; // the table's and the caller's
	rt->u.flags = DST_HOST;
	// No reference on the device: these routes and the loopback device both last for ever.
	rt->u.dev = &loopback_dev;
	rt->u.pmtu = loopback_dev.mtu;
	// A local route delivers here whichever way it was found; an input route sends nothing.
	rt->u.input = ip_local_deliver;
	rt->u.output = iif ? ip_rt_bug : standin_loopback_output;
	rt->route_flags = ROUTE_F_LOCAL;
	rt->route_type = RTN_LOCAL;
	rt->path_dst = daddr;
	rt->path_src = iif ? saddr : local;
	rt->path_iif = iif ? iif : loopback_dev.ifindex;
	rt->gateway = daddr;
	rt->key = {daddr, saddr, iif, 0, 0, 0};
	rt->specific_dst = local;
	standin_table[slot] = rt;
	return rt;
}

u16 standin_ident;

} // namespace

int ip_route_output_key(rt_cache_entry **rp, const route_key *key)
{
	u32 daddr = key->dst ? key->dst : htonl(0x7f000001);
	if (!standin_loopback_addr(daddr) || (key->src && !standin_loopback_addr(key->src)))
		return -ENETUNREACH;
	local_bh_disable();
	*rp = standin_route(daddr, key->src, 0);
	local_bh_enable();
	return *rp ? 0 : -ENOBUFS;
}

int ip_route_input(skbuff *skb, u32 daddr, u32 saddr, u8, net_device *dev)
{
	if (!standin_loopback_addr(daddr))
		return -EINVAL;
	rt_cache_entry *rt = standin_route(daddr, saddr, dev->ifindex);
	if (!rt)
		return -ENOBUFS;
	skb->dst = &rt->u;
	return 0;
}

int ip_rt_bug(skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}


void __ip_select_ident(iphdr *iph, dst *)
{
	iph->id = htons(++standin_ident);
}

// No route cache to size: only the entries of the stand-in routes; no path MTU to learn, no
// redirect to take, no route ioctls.
void ip_rt_init()
{
	standin_dst_ops.entry_cache =
		kmem_cache_create("ip_dst_cache", sizeof(rt_cache_entry), 0, 0, nullptr, nullptr);
	devinet_init();
}
unsigned short ip_rt_frag_needed(const iphdr *, unsigned short)
{
	return 0;
}
void ip_rt_redirect(u32, u32, u32, u32, u8, net_device *) {}
int ip_rt_ioctl(unsigned, unsigned long)
{
	return -EINVAL;
}
net_device *ip_dev_find(u32 addr)
{
	if (!standin_loopback_addr(addr))
		return nullptr;
	dev_ref(&loopback_dev);
	return &loopback_dev;
}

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

// --- what the IPv4 device parts call of routing and TCP (not in the kernel yet) ------------------

// Reassembly is not built yet: no queue, no memory charged.
int sysctl_ipfrag_high_thresh = 262144;
int sysctl_ipfrag_low_thresh = 196608;
int sysctl_ipfrag_time = 3000;
int ip_frag_nqueues = 0;
int ip_frag_mem = 0;
// IPv4 routing: no route cache to flush and no route settings to show.
int sysctl_ip_dynaddr = 0;
sysctl_table ipv4_route_table[] = {{}};
void rt_cache_flush(int) {}
void ip_rt_multicast_event(in_device *) {}

// No FIB: an address is local when a device carries it, 0 and the all-ones address are
// broadcast, 224/4 is multicast, anything else unicast. The input route of a packet has that
// type and stays on its device; no output route exists.
int inet_addr_type(u32 addr)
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
