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
int af_unix_init() { return 0; }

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
