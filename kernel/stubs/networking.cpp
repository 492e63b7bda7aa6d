// Stand-ins for networking, which is not in the kernel yet: the socket layer has nothing to set
// up, and no protocol family registers.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/stubs.h>
#include <tavro/net/skbuff.h>
#include <tavro/semaphore.h>
#include <tavro/sysctl.h>

void sock_init() {}
// No socket exists: no file reaches the socket side of fcntl.
long sock_fcntl(file *, unsigned, unsigned long)
{
	return -EINVAL;
}

// The initcalls: nothing to register.
int netlink_proto_init() { return 0; }
int inet_init() { return 0; }
int af_unix_init() { return 0; }
int packet_init() { return 0; }

// No network entries yet.
sysctl_table net_table[] = {{}};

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

// The buffer layer names a buffer's device in its reports.
#include <tavro/net/netdevice.h>
const char *net_device_name(const net_device *dev)
{
	return dev ? dev->name : "<NULL>";
}
