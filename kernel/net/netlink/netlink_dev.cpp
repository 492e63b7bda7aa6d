// The netlink character devices, major 36: minor n is a socket of unit n bound to an automatic
// pid and every group; a write is one message to the unit's kernel socket, a read the next
// message received. Each minor opens once at a time.
#include <abi/fcntl.h>
#include <abi/socket.h>
#include <asm/irqflags.h>
#include <tavro/errno.h>
#include <tavro/dcache.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/init.h>
#include <tavro/net/net.h>
#include <tavro/net/netlink.h>
#include <tavro/net/rtnetlink.h>
#include <tavro/printk.h>

namespace {

constexpr unsigned netlink_major = 36;

// The socket of each open minor; open_map has bit n set while minor n is open.
socket *netlink_user[NETLINK_UNITS];
u32 open_map;

unsigned netlink_minor(inode *i)
{
	return MINOR(i->i_rdev);
}

// The message descriptor of one read or write: no name, no control data, one vector element.
void netlink_dev_msg(msg_header *msg, iovec *iov, const char *buf, size_t count, u32 flags)
{
	iov->iov_base = (u32)(unsigned long)buf;
	iov->iov_len = (u32)count;
	msg->msg_name = nullptr;
	msg->msg_namelen = 0;
	msg->msg_iov = iov;
	msg->msg_iovlen = 1;
	msg->msg_control = nullptr;
	msg->msg_controllen = 0;
	msg->msg_flags = flags;
}

s64 netlink_lseek(file *, s64, int)
{
	return -ESPIPE;
}

long netlink_write(file *f, const char *buf, size_t count, s64 *)
{
	socket *sock = netlink_user[netlink_minor(f->f_dentry->d_inode)];
	msg_header msg;
	iovec iov;
	netlink_dev_msg(&msg, &iov, buf, count, 0);
	return sock_sendmsg(sock, &msg, (int)count);
}

long netlink_read(file *f, char *buf, size_t count, s64 *)
{
	socket *sock = netlink_user[netlink_minor(f->f_dentry->d_inode)];
	msg_header msg;
	iovec iov;
	u32 flags = (f->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
	netlink_dev_msg(&msg, &iov, buf, count, 0);
	return sock_recvmsg(sock, &msg, (int)count, (int)flags);
}

unsigned netlink_poll(file *f, poll_wait_table *wait)
{
	socket *sock = netlink_user[netlink_minor(f->f_dentry->d_inode)];
	if (!sock->ops->poll)
		return 0;
	return sock->ops->poll(f, sock, wait);
}

int netlink_open(inode *i, file *)
{
	unsigned minor = netlink_minor(i);
	if (minor >= NETLINK_UNITS)
		return -ENODEV;
	{
		irq_guard g;
		if (open_map & (1u << minor))
			return -EBUSY;
		open_map |= 1u << minor;
	}
	socket *sock;
	int err = sock_create(AF_NETLINK, SOCK_RAW, (int)minor, &sock);
	if (err >= 0) {
		netlink_address addr = {AF_NETLINK, 0, 0, 0xffffffffu};
		err = sock->ops->bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
		if (err >= 0) {
			netlink_user[minor] = sock;
			return 0;
		}
		sock_release(sock);
	}
	irq_guard g;
	open_map &= ~(1u << minor);
	return err;
}

int netlink_release(inode *i, file *)
{
	unsigned minor = netlink_minor(i);
	socket *sock = netlink_user[minor];
	netlink_user[minor] = nullptr;
	{
		irq_guard g;
		open_map &= ~(1u << minor);
	}
	sock_release(sock);
	return 0;
}

int netlink_ioctl(inode *i, file *, unsigned, unsigned long)
{
	if (netlink_minor(i) >= NETLINK_UNITS)
		return -ENODEV;
	return -EINVAL;
}

const file_operations netlink_fops = {
	.llseek = netlink_lseek,
	.read = netlink_read,
	.write = netlink_write,
	.poll = netlink_poll,
	.ioctl = netlink_ioctl,
	.open = netlink_open,
	.release = netlink_release,
};

// The device-filesystem hook: this system has no device filesystem, so the names create
// nothing; they stay as the units' names.
void make_devfs_entries(const char *, int) {}

} // namespace

int init_netlink()
{
	if (register_chrdev(netlink_major, "netlink", &netlink_fops)) {
		printk("<3>netlink: unable to get major %d\n", netlink_major);
		return -EIO;
	}
	static const struct {
		const char *name;
		int minor;
	} units[] = {{"route", 0},   {"skip", 1},   {"usersock", 2}, {"fwmonitor", 3},
		     {"tcpdiag", 4}, {"arpd", 8},   {"route6", 11},  {"ip6_fw", 13},
		     {"dnrtmsg", 13}};
	for (auto &u : units)
		make_devfs_entries(u.name, u.minor);
	return 0;
}
