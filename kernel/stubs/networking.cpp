// Stand-ins for the parts of networking that are not in the kernel yet: the device layer, the
// destination cache, netlink, and the protocol families, none of which registers.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/errno.h>
#include <tavro/stubs.h>

// No network device exists: the device layer has nothing to set up.
void net_dev_init() {}
// Routing netlink and the netlink devices are not in the kernel yet.
void rtnetlink_init() {}
int init_netlink()
{
	return 0;
}
// No device answers a device request.
int dev_ioctl(unsigned, unsigned long)
{
	return -ENODEV;
}
// The receive path's tunables at their defaults.
int netdev_max_backlog = 300;
int no_cong_thresh = 10;
int no_cong = 20;
int lo_cong = 100;
int mod_cong = 290;

// No TCP sock exists: the keep-alive option has no timer to arm.
void tcp_set_keepalive(sock *, int) {}

// The initcalls: nothing to register.
int netlink_proto_init() { return 0; }
int inet_init() { return 0; }
int packet_init() { return 0; }


// The destination cache is not in the kernel yet: no buffer carries an entry.
dst *dst_clone(dst *d)
{
	return d;
}
void dst_release(dst *) {}
// No network device exists yet: a buffer's device is always null.
const char *net_device_name(const net_device *)
{
	return "<NULL>";
}
