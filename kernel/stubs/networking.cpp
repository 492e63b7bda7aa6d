// Stand-ins for the parts of networking that are not in the kernel yet: routing netlink, the
// netlink devices, ARP, TCP, and the protocol families, none of which registers.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/errno.h>
#include <tavro/net/skbuff.h>
#include <tavro/semaphore.h>
#include <tavro/stubs.h>

// Routing netlink and the netlink devices are not in the kernel yet.
void rtnetlink_init() {}
int init_netlink()
{
	return 0;
}

// No TCP sock exists: the keep-alive option has no timer to arm.
void tcp_set_keepalive(sock *, int) {}

// The initcalls: nothing to register.
int netlink_proto_init() { return 0; }
int inet_init() { return 0; }
int af_unix_init() { return 0; }
int packet_init() { return 0; }

// Routing netlink: no netlink socket exists, so releasing the semaphore has no queued request to
// serve and a link change has no listener.
DECLARE_MUTEX(rtnl_sem);
void rtnl_lock()
{
	down(&rtnl_sem);
}
void rtnl_unlock()
{
	up(&rtnl_sem);
}
void rtmsg_ifinfo(int, net_device *, unsigned) {}

// No IPv4: no next hop can be resolved, and the packet is dropped.
int arp_find(u8 *, skbuff *skb)
{
	kfree_skb(skb);
	return 1;
}
