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

// --- what the route cache and the FIB call of the IPv4 parts being built alongside -----------
#include <tavro/net/arp.h>
#include <tavro/net/icmp.h>
#include <tavro/net/igmp.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/inetpeer.h>
#include <tavro/net/ip.h>
#include <tavro/net/snmp.h>

// No device has IPv4 state yet: no addresses, no address events, the settings all zero.
struct ipv4_devconf ipv4_devconf;
// The state a device's ip_ptr points at, with a reference; nothing sets ip_ptr yet.
in_device *in_dev_get(const net_device *dev)
{
	auto *in = static_cast<in_device *>(dev->ip_ptr);
	if (in)
		in_dev_hold(in);
	return in;
}
void in_dev_finish_destroy(in_device *) {}
inet_ifa *inet_ifa_byprefix(in_device *, u32, u32) { return nullptr; }
u32 inet_select_addr(const net_device *, u32, int) { return 0; }
int inet_addr_onlink(in_device *, u32, u32) { return 0; }
int register_inetaddr_notifier(notifier_block *) { return 0; }
void devinet_init() {}
// No group is joined on any device.
int ip_check_mc(in_device *, u32) { return 0; }
// No ARP: its table is empty and never registered, routes bind no neighbour.
static u32 arp_stub_hash(const void *, const net_device *) { return 0; }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
neigh_table arp_tbl = {.family = 2, .key_len = 4, .hash = arp_stub_hash};
#pragma GCC diagnostic pop
int arp_bind_neighbour(dst *) { return 0; }
void arp_ifdown(net_device *) {}
// No inet peers: identifications come from the fallback.
inet_peer *inet_getpeer(u32, int) { return nullptr; }
void inet_putpeer(inet_peer *) {}
ipv4_config_t ipv4_config;
// No IP layer: packets routed to it are dropped, and no ICMP message leaves.
int ip_output(skbuff *skb) { kfree_skb(skb); return 0; }
int ip_mc_output(skbuff *skb) { kfree_skb(skb); return 0; }
int ip_local_deliver(skbuff *skb) { kfree_skb(skb); return 0; }
int ip_forward(skbuff *skb) { kfree_skb(skb); return 0; }
void icmp_send(skbuff *, int, int, u32) {}
