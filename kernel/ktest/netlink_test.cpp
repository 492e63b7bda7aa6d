// In-kernel tests of netlink and packet sockets where a program cannot reach: the overrun of a
// full receiver by a kernel sender (ENOBUFS once, deliveries refused until the queue empties), a
// dump over several batches and a release in the middle of one, the netlink devices of major 36
// and the character-device rules, a packet send whose transmission fails, a frame shorter than
// its link-layer header offered to a packet socket, and the link messages of a device's life.
#include "ktest.h"
#include "teth.h"

#include <abi/netlink.h>
#include <abi/packet.h>
#include <abi/socket.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/dcache.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/net.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/netlink.h>
#include <tavro/net/rtnetlink.h>
#include <tavro/net/sock.h>
#include <tavro/string.h>

namespace {

constexpr int test_unit = 17; // no service uses it

// A receive or send of a socket from kernel memory, as the character devices do it.
int kmsg(socket *sock, void *buf, int len, int flags, bool send, netlink_address *name = nullptr)
{
	iovec iov = {(u32)(unsigned long)buf, (u32)len};
	msg_header m = {name, name ? (s32)sizeof *name : 0, &iov, 1, nullptr, 0, (u32)flags};
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	int r = send ? sock_sendmsg(sock, &m, len) : sock_recvmsg(sock, &m, len, flags);
	set_fs(old);
	return r;
}

socket *nl_user(int unit, u32 groups)
{
	socket *s = nullptr;
	if (sock_create(AF_NETLINK, SOCK_RAW, unit, &s) < 0)
		return nullptr;
	netlink_address a = {AF_NETLINK, 0, 0, groups};
	s->ops->bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
	return s;
}

skbuff *message(int size)
{
	skbuff *skb = alloc_skb((unsigned)size, (int)gfp_kernel);
	memset(skb_put(skb, (unsigned)size), 0x5a, (size_t)size);
	return skb;
}

} // namespace

KTEST(netlink_kernel_sender_overruns_a_full_receiver_once)
{
	sock *ksk = netlink_kernel_create(test_unit, nullptr);
	KT_EXPECT(ksk != nullptr);
	socket *u = nl_user(test_unit, 1);
	KT_EXPECT(u != nullptr);
	if (!ksk || !u)
		return;
	sock *sk = u->sk;
	sk->rcvbuf = 2000;
	u32 pid = nl_sk(sk)->pid;

	// Deliveries go on while rmem_alloc is at most rcvbuf (checked before charging).
	int delivered = 0;
	while (sk->rmem_alloc <= sk->rcvbuf && delivered < 20) {
		KT_EXPECT(netlink_unicast(ksk, message(500), pid, MSG_DONTWAIT) == 500);
		delivered++;
	}
	KT_EXPECT(delivered >= 2 && delivered < 20);
	// Full: a kernel sender is refused with EAGAIN and the receiver is overrun, once.
	KT_EXPECT_EQ(netlink_unicast(ksk, message(500), pid, MSG_DONTWAIT), -EAGAIN);
	KT_EXPECT_EQ(sk->err, ENOBUFS);
	sk->err = 0;
	netlink_broadcast(ksk, message(500), 0, 1, (int)gfp_kernel);
	KT_EXPECT_EQ(sk->err, 0); // the episode's ENOBUFS is not repeated
	KT_EXPECT_EQ((int)skb_queue_len(&sk->receive_queue), delivered);
	sk->err = ENOBUFS;

	char buf[600];
	KT_EXPECT_EQ(kmsg(u, buf, sizeof buf, MSG_DONTWAIT, false), -ENOBUFS);
	int read = 0;
	while (kmsg(u, buf, sizeof buf, MSG_DONTWAIT, false) == 500)
		read++;
	KT_EXPECT_EQ(read, delivered);
	// Drained completely: the episode is over and deliveries resume.
	KT_EXPECT_EQ(netlink_unicast(ksk, message(500), pid, MSG_DONTWAIT), 500);
	KT_EXPECT_EQ(kmsg(u, buf, sizeof buf, MSG_DONTWAIT, false), 500);
	sock_release(u);
}

namespace {

int dump_records, dump_done_calls;
// Appends one 1000-byte record a call while records remain.
int test_dump(skbuff *skb, netlink_dump_callback *cb)
{
	while (cb->args[0] < dump_records) {
		netlink_header *h = netlink_put_header(skb, nl_cb(cb->request)->pid, cb->header->sequence,
						       16, 1000 - 16);
		if (!h)
			break;
		h->flags |= NETLINK_F_MULTI;
		cb->args[0]++;
	}
	return (int)skb->len;
}
int test_done(netlink_dump_callback *)
{
	dump_done_calls++;
	return 0;
}

// A request buffer as a user socket's send would make it, from pid.
skbuff *request(u32 pid, u32 seq)
{
	skbuff *skb = alloc_skb(16, (int)gfp_kernel);
	auto *h = reinterpret_cast<netlink_header *>(skb_put(skb, 16));
	*h = {16, 18, NETLINK_F_REQUEST | NETLINK_F_DUMP, seq, pid};
	nl_cb(skb)->pid = pid;
	return skb;
}

} // namespace

KTEST(netlink_dump_goes_on_one_batch_a_receive_and_ends_with_done)
{
	sock *ksk = netlink_kernel_create(test_unit + 1, nullptr);
	socket *u = nl_user(test_unit + 1, 0);
	KT_EXPECT(ksk && u);
	if (!ksk || !u)
		return;
	u32 pid = nl_sk(u->sk)->pid;
	dump_records = 10; // three per 3952-byte batch: four batches, then the done message
	dump_done_calls = 0;
	skbuff *req = request(pid, 99);
	KT_EXPECT_EQ(netlink_dump_start(ksk, req, reinterpret_cast<netlink_header *>(req->data),
					test_dump, test_done),
		     0);
	KT_EXPECT_EQ((int)skb_queue_len(&u->sk->receive_queue), 1);
	skbuff *req2 = request(pid, 100);
	KT_EXPECT_EQ(netlink_dump_start(ksk, req2, reinterpret_cast<netlink_header *>(req2->data),
					test_dump, test_done),
		     -EBUSY);
	kfree_skb(req2);
	static char buf[4096];
	int sizes[8], n = 0;
	while (n < 8) {
		int r = kmsg(u, buf, sizeof buf, MSG_DONTWAIT, false);
		if (r < 0)
			break;
		sizes[n++] = r;
	}
	KT_EXPECT_EQ(n, 5);
	KT_EXPECT_EQ(sizes[0], 3000);
	KT_EXPECT_EQ(sizes[3], 1000);
	KT_EXPECT_EQ(sizes[4], 20); // the last batch holds only the done message
	auto *done = reinterpret_cast<netlink_header *>(buf);
	KT_EXPECT_EQ(done->type, NETLINK_MSG_DONE);
	KT_EXPECT_EQ(done->flags, NETLINK_F_MULTI);
	KT_EXPECT_EQ(done->sequence, 99);
	KT_EXPECT_EQ(dump_done_calls, 1);
	KT_EXPECT(nl_sk(u->sk)->cb == nullptr);

	// Closed in the middle of a dump: done runs exactly once.
	dump_records = 100;
	skbuff *req3 = request(pid, 101);
	KT_EXPECT_EQ(netlink_dump_start(ksk, req3, reinterpret_cast<netlink_header *>(req3->data),
					test_dump, test_done),
		     0);
	kfree_skb(req3);
	kmsg(u, buf, sizeof buf, MSG_DONTWAIT, false);
	KT_EXPECT_EQ(dump_done_calls, 1);
	int before = netlink_sock_nr;
	sock_release(u);
	KT_EXPECT_EQ(dump_done_calls, 2);
	KT_EXPECT_EQ(netlink_sock_nr, before - 1); // the sock went with its last reference
	kfree_skb(req);
}

namespace {

// Opens the netlink device of a minor on a private inode, as the VFS would.
struct nl_dev {
	inode ino;
	dentry den;
	file f;
};

const file_operations *netlink_device_fops()
{
	return get_chrfops(36, 0);
}

} // namespace

KTEST(netlink_devices_open_once_and_talk_to_the_unit)
{
	const file_operations *fops = netlink_device_fops();
	KT_EXPECT(fops != nullptr);
	if (!fops)
		return;
	static nl_dev d, e;
	memset(&d, 0, sizeof d);
	memset(&e, 0, sizeof e);
	d.ino.i_rdev = (36 << 8) | 0;
	d.den.d_inode = &d.ino;
	d.f.f_dentry = &d.den;
	e.ino.i_rdev = (36 << 8) | 0;
	e.den.d_inode = &e.ino;
	e.f.f_dentry = &e.den;
	KT_EXPECT_EQ(fops->open(&d.ino, &d.f), 0);
	KT_EXPECT_EQ(fops->open(&e.ino, &e.f), -EBUSY);
	KT_EXPECT_EQ(fops->llseek(&d.f, 0, 0), -ESPIPE);
	KT_EXPECT_EQ(fops->ioctl(&d.ino, &d.f, 0x1234, 0), -EINVAL);

	// A link dump request written to minor 0 is answered on the same file.
	struct {
		netlink_header h;
		u8 family;
		u8 pad[3];
	} req = {{17, RTNL_GET_LINK, NETLINK_F_REQUEST | NETLINK_F_DUMP, 5, 0}, 0, {}};
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	long w = fops->write(&d.f, reinterpret_cast<const char *>(&req), 20, nullptr);
	static char buf[4096];
	d.f.f_flags = 0x80; // non-blocking
	long r = fops->read(&d.f, buf, sizeof buf, nullptr);
	long r2 = fops->read(&d.f, buf + 2048, 2048, nullptr);
	long r3 = fops->read(&d.f, buf + 2048, 2048, nullptr);
	set_fs(old);
	KT_EXPECT_EQ(w, 20);
	KT_EXPECT(r > 32);
	KT_EXPECT_EQ(reinterpret_cast<netlink_header *>(buf)->type, RTNL_NEW_LINK);
	KT_EXPECT_EQ(reinterpret_cast<netlink_header *>(buf)->sequence, 5);
	KT_EXPECT_EQ(r2, 20); // done
	KT_EXPECT_EQ(r3, -EAGAIN);
	KT_EXPECT_EQ(fops->release(&d.ino, &d.f), 0);
	KT_EXPECT_EQ(fops->open(&e.ino, &e.f), 0); // closed: it opens again
	KT_EXPECT_EQ(fops->release(&e.ino, &e.f), 0);

	// Minor 2 has no kernel socket: a write is refused.
	d.ino.i_rdev = (36 << 8) | 2;
	d.f.f_flags = 0;
	KT_EXPECT_EQ(fops->open(&d.ino, &d.f), 0);
	set_fs(KERNEL_DS);
	w = fops->write(&d.f, reinterpret_cast<const char *>(&req), 20, nullptr);
	set_fs(old);
	KT_EXPECT_EQ(w, -ECONNREFUSED);
	fops->release(&d.ino, &d.f);
	d.ino.i_rdev = (36 << 8) | 40;
	KT_EXPECT_EQ(fops->open(&d.ino, &d.f), -ENODEV);
}

namespace {

socket *pk_socket(int type, u16 proto_net_order)
{
	socket *s = nullptr;
	if (sock_create(AF_PACKET, type, proto_net_order, &s) < 0)
		return nullptr;
	return s;
}

int pk_send(socket *s, void *frame, int len)
{
	packet_address to = {AF_PACKET, 0xb588, loopback_dev.ifindex, 0, 0, 0, {}};
	iovec iov = {(u32)(unsigned long)frame, (u32)len};
	msg_header m = {&to, sizeof to, &iov, 1, nullptr, 0, MSG_DONTWAIT};
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	int r = sock_sendmsg(s, &m, len);
	set_fs(old);
	return r;
}

} // namespace

KTEST(packet_send_reports_a_failed_transmission_and_short_frames_are_dropped)
{
	rtnl_lock();
	KT_EXPECT_EQ(dev_open(&loopback_dev), 0);
	rtnl_unlock();
	socket *tap = pk_socket(SOCK_RAW, 0x0300); // every protocol, network order
	socket *dgram = pk_socket(SOCK_DGRAM, 0x0300);
	socket *sender = pk_socket(SOCK_RAW, 0);
	KT_EXPECT(tap && dgram && sender);
	if (!tap || !dgram || !sender)
		return;
	u8 frame[40] = {};
	frame[12] = 0x88;
	frame[13] = 0xb5;
	memcpy(frame + 14, "packet ktest", 12);
	KT_EXPECT_EQ(pk_send(sender, frame, 26), 26);
	KT_EXPECT_EQ((int)skb_queue_len(&tap->sk->receive_queue), 2); // outgoing and received
	skb_queue_purge(&tap->sk->receive_queue);
	skb_queue_purge(&dgram->sk->receive_queue);

	// A transmission the device layer refuses is the send's error, not a byte count: lo asks
	// to queue a packet while its queue is stopped.
	netif_set_bit(&loopback_dev, LINK_STATE_QUEUE_STOPPED);
	KT_EXPECT_EQ(pk_send(sender, frame, 26), -ENETDOWN);
	netif_clear_bit(&loopback_dev, LINK_STATE_QUEUE_STOPPED);
	skb_queue_purge(&tap->sk->receive_queue);
	skb_queue_purge(&dgram->sk->receive_queue);

	// A frame shorter than the 14-byte header (sent past the socket layer's own check) is
	// shown to no packet socket: there is no header to show, strip or parse.
	skbuff *tiny = alloc_skb(32, (int)gfp_kernel);
	memset(skb_put(tiny, 10), 0xff, 10);
	tiny->dev = &loopback_dev;
	tiny->nh = tiny->data;
	dev_queue_xmit(tiny);
	KT_EXPECT_EQ((int)skb_queue_len(&tap->sk->receive_queue), 0);
	KT_EXPECT_EQ((int)skb_queue_len(&dgram->sk->receive_queue), 0);
	KT_EXPECT_EQ(pk_send(sender, frame, 10), -EINVAL);

	sock_release(tap);
	sock_release(dgram);
	sock_release(sender);
	rtnl_lock();
	dev_close(&loopback_dev);
	rtnl_unlock();
}

KTEST(rtnl_requests_wait_for_the_lock_and_rtnl_unlock_serves_them)
{
	socket *u = nl_user(NETLINK_ROUTE, 0);
	KT_EXPECT(u != nullptr);
	if (!u)
		return;
	struct {
		netlink_header h;
	} req = {{16, 15, NETLINK_F_REQUEST | NETLINK_F_ACK, 31, 0}};
	netlink_address to = {AF_NETLINK, 0, 0, 0};
	char buf[64];
	rtnl_lock();
	KT_EXPECT_EQ(kmsg(u, &req, sizeof req, 0, true, &to), 16);
	KT_EXPECT_EQ(kmsg(u, buf, sizeof buf, MSG_DONTWAIT, false), -EAGAIN); // queued on rtnl
	rtnl_unlock();
	KT_EXPECT_EQ(kmsg(u, buf, sizeof buf, MSG_DONTWAIT, false), NETLINK_ACK_LENGTH);
	auto *h = reinterpret_cast<netlink_header *>(buf);
	KT_EXPECT_EQ(h->type, NETLINK_MSG_ERROR);
	KT_EXPECT_EQ(h->sequence, 31);
	KT_EXPECT_EQ(reinterpret_cast<netlink_error *>(h + 1)->error, 0);
	sock_release(u);
}

KTEST(rtnl_metrics_attribute_and_a_link_message_that_does_not_fit)
{
	skbuff *skb = alloc_skb(64, (int)gfp_kernel);
	u32 none[ROUTE_METRICS] = {};
	KT_EXPECT_EQ(rtnetlink_put_metrics(skb, none), 0);
	KT_EXPECT_EQ(skb->len, 0); // nothing appended: the empty nest is taken back
	u32 metrics[ROUTE_METRICS] = {0, 1500, 0, 0, 0, 0, 0, 0, 7};
	KT_EXPECT_EQ(rtnetlink_put_metrics(skb, metrics), 0);
	KT_EXPECT_EQ(skb->len, 20);
	auto *nest = reinterpret_cast<rtattr *>(skb->data);
	KT_EXPECT_EQ(nest->type, ROUTE_ATTR_METRICS);
	KT_EXPECT_EQ(nest->length, 20);
	KT_EXPECT_EQ(nest[1].type, 2); // slot 1, type slot + 1
	KT_EXPECT_EQ(nest[3].type, 9);
	kfree_skb(skb);

	// A buffer too small for a whole link message is cut back to where the message began.
	skbuff *small = alloc_skb(64, (int)gfp_kernel);
	skb_put(small, 8);
	KT_EXPECT_EQ(rtnetlink_fill_ifinfo(small, &loopback_dev, RTNL_NEW_LINK, 0, 0, 0), -1);
	KT_EXPECT_EQ(small->len, 8);
	kfree_skb(small);
	skbuff *big = alloc_skb(NLMSG_GOODSIZE, (int)gfp_kernel);
	int len = rtnetlink_fill_ifinfo(big, &loopback_dev, RTNL_NEW_LINK, 0, 0, 0xffffffffu);
	KT_EXPECT(len > 32);
	auto *h = reinterpret_cast<netlink_header *>(big->data);
	KT_EXPECT_EQ((int)h->length, len);
	KT_EXPECT_EQ(h->flags, 0); // no multi without a pid
	KT_EXPECT_EQ(reinterpret_cast<link_message *>(h + 1)->change, 0xffffffffu);
	kfree_skb(big);
}

KTEST(netlink_send_to_groups_in_a_unit_without_kernel_socket)
{
	socket *member = nl_user(test_unit + 2, 2);
	socket *other = nl_user(test_unit + 2, 1);
	socket *sender = nl_user(test_unit + 2, 0);
	KT_EXPECT(member && other && sender);
	if (!member || !other || !sender)
		return;
	netlink_address to = {AF_NETLINK, 0, 0, 2};
	char msg[8] = "groups";
	// The members of the groups receive it; the unicast to pid 0 still finds nobody.
	KT_EXPECT_EQ(kmsg(sender, msg, sizeof msg, MSG_DONTWAIT, true, &to), -ECONNREFUSED);
	char buf[16];
	netlink_address from = {};
	iovec iov = {(u32)(unsigned long)buf, sizeof buf};
	msg_header m = {&from, sizeof from, &iov, 1, nullptr, 0, 0};
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	int r = sock_recvmsg(member, &m, sizeof buf, MSG_DONTWAIT);
	set_fs(old);
	KT_EXPECT_EQ(r, 8);
	KT_EXPECT_EQ(from.pid, nl_sk(sender->sk)->pid);
	KT_EXPECT_EQ(from.groups, 2); // the buffer's destination groups
	KT_EXPECT_EQ(kmsg(other, buf, sizeof buf, MSG_DONTWAIT, false), -EAGAIN);
	KT_EXPECT_EQ(kmsg(sender, buf, sizeof buf, MSG_DONTWAIT, false), -EAGAIN);
	sock_release(member);
	sock_release(other);
	sock_release(sender);
}

namespace {

// One link message a member of group 1 heard about a device.
struct link_heard {
	u16 type;
	u32 flags, change;
	bool address, broadcast, underlying;
};

int hear_links(socket *mon, int ifindex, link_heard *out, int max)
{
	static u8 buf[2048];
	int n = 0, r;
	while ((r = kmsg(mon, buf, sizeof buf, MSG_DONTWAIT, false)) > 0) {
		auto *h = reinterpret_cast<netlink_header *>(buf);
		auto *lm = reinterpret_cast<link_message *>(h + 1);
		if (r < (int)(sizeof *h + sizeof *lm) || lm->ifindex != ifindex || n >= max)
			continue;
		link_heard &l = out[n++];
		l = {h->type, lm->flags, lm->change, false, false, false};
		for (u32 at = sizeof *h + sizeof *lm; at + 4 <= h->length;) {
			auto *a = reinterpret_cast<rtattr *>(buf + at);
			if (a->length < 4)
				break;
			l.address |= a->type == LINK_ATTR_ADDRESS && a->length == 4 + 6;
			l.broadcast |= a->type == LINK_ATTR_BROADCAST && a->length == 4 + 6;
			l.underlying |= a->type == LINK_ATTR_UNDERLYING;
			at += RTA_ALIGN(a->length);
		}
	}
	return n;
}

} // namespace

KTEST(rtnl_a_device_coming_and_going_is_announced_to_group_1)
{
	socket *mon = nl_user(NETLINK_ROUTE, RTNL_GROUP_LINK);
	KT_EXPECT(mon != nullptr);
	if (!mon)
		return;
	// Registered, then up (teth_create); down, then unregistered (teth_destroy).
	net_device *dev = teth_create(9);
	int ifindex = dev->ifindex;
	teth_destroy(dev);
	link_heard l[8];
	int n = hear_links(mon, ifindex, l, 8);
	KT_EXPECT_EQ(n, 4);
	const struct {
		u16 type;
		u32 change;
		bool up;
	} want[4] = {{RTNL_NEW_LINK, 0xffffffffu, false},
		     {RTNL_NEW_LINK, IFF_UP | IFF_RUNNING, true},
		     {RTNL_NEW_LINK, IFF_UP | IFF_RUNNING, false},
		     {RTNL_DEL_LINK, 0xffffffffu, false}};
	for (int i = 0; i < n && i < 4; i++) {
		KT_EXPECT_EQ(l[i].type, want[i].type);
		KT_EXPECT_EQ(l[i].change, want[i].change);
		KT_EXPECT_EQ(l[i].flags & (IFF_UP | IFF_RUNNING),
			     want[i].up ? (u32)(IFF_UP | IFF_RUNNING) : 0u);
		// An Ethernet device has its addresses; its own index is its link.
		KT_EXPECT(l[i].address && l[i].broadcast && !l[i].underlying);
	}
	sock_release(mon);
}
