// Stand-ins for networking, which is not in the kernel yet: the socket layer has nothing to set
// up, and no protocol family registers.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/stubs.h>
#include <tavro/sysctl.h>

void sock_init() {}
// No network device exists: the device layer has nothing to set up.
void net_dev_init() {}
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
