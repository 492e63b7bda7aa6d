// Packet sockets (family 17): each bound socket's own receive handler sees the frames of its
// protocol, with the link-layer header (SOCK_RAW, SOCK_PACKET) or without it (SOCK_DGRAM);
// sends go straight to a device. Memberships, statistics, device events and /proc/net/packet.
#include <abi/packet.h>
#include <abi/socket.h>
#include <tavro/cred.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/net.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/rtnetlink.h>
#include <tavro/net/sock.h>
#include <tavro/printk.h>
#include <tavro/proc_fs.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/user.h>
#include <asm/uaccess.h>

// The IPv4 datagram sockets' operations, whose ioctl serves the address and route commands.
extern const socket_ops inet_dgram_ops;

namespace {

constexpr int net_admin = 12;
constexpr int net_raw = 13;

// One distinct membership of a socket.
struct packet_membership {
	packet_membership *next;
	s32 ifindex;
	s32 count; // adds of this socket
	u16 type;  // PACKET_MR_*
	u16 addr_len;
	// Only the first addr_len bytes are compared; packet_mc_add zeroes the rest.
	u8 address[8];
};

// The per-sock packet area (the sock's protinfo points to it).
struct af_packet {
	packet_type hook;  // registered while running; its data is the sock
	u8 running;        // hook registered; it holds a sock reference
	s32 ifindex;       // 0 all devices, -1 the bound device went away
	u32 frames_queued; // statistics since the last read
	u32 frames_dropped;
	packet_membership *memberships;
};

inline af_packet *pkt_sk(sock *sk)
{
	return static_cast<af_packet *>(sk->protinfo.private_ptr);
}

// Swaps the two bytes: 0x0008 becomes 0x0800.
inline u16 net_to_host16(u16 v)
{
	return (u16)((v >> 8) | (v << 8));
}

// Every packet sock, newest first, through sock::next; the list holds a reference on each.
sock *packet_sklist;

} // namespace

// Counted up in packet_create and down in the destructor, so a closed socket still counts until
// its last reference is gone.
int packet_socks_nr;

// --- receiving -------------------------------------------------------------------------------------

// The received frame as the socket is to see it: its data start and length; the caller restores
// them on a shared buffer it does not keep.
static int packet_rcv(skbuff *skb, net_device *dev, packet_type *pt)
{
	struct sock *sk = static_cast<sock *>(pt->data);
	af_packet *po = pkt_sk(sk);
	// The push or pull below changes the buffer itself, which other receivers may share, so the
	// original view is kept for restoring.
	u8 *skb_head = skb->data;
	u32 skb_len = skb->len;
	if (skb->pkt_type == PACKET_LOOPBACK)
		goto drop;
	skb->dev = dev;
	if (dev->header) {
		// A frame shorter than its link-layer header carries no header to show or parse: the
		// bytes the header would take lie past the buffer's end.
		if (skb->mac < skb->head || skb->tail - skb->mac < (long)dev->header_len)
			goto drop;
		// A raw socket gets the header back by moving data to mac, 14 bytes for a 14-byte header.
		// For a datagram socket only an outgoing frame still has the header in front, and data
		// moves forward to the network header.
		if (sk->type != SOCK_DGRAM)
			skb_push(skb, (unsigned)(skb->data - skb->mac));
		else if (skb->pkt_type == PACKET_OUTGOING)
			skb_pull(skb, (unsigned)(skb->nh - skb->data));
	}
	// The charge must stay below rcvbuf: with 65000 of 65536 in use, a truesize of 536 is already
	// refused. Testing before the clone spares a full socket the copy.
	if ((u32)sk->rmem_alloc + skb->truesize >= (u32)sk->rcvbuf)
		goto drop_n_acct;
	// The clone takes over the adjusted data and length; the original gets its own back before
	// this reference to it is dropped, so the other holders see it unchanged.
	if (skb_shared(skb)) {
		skbuff *nskb = skb_clone(skb, (int)gfp_atomic);
		if (!nskb)
			goto drop_n_acct;
		if (skb_head != skb->data) {
			skb->data = skb_head;
			skb->len = skb_len;
		}
		kfree_skb(skb);
		skb = nskb;
	}
	{
		// The sender's address travels in the buffer's control block until packet_recvmsg copies
		// it out.
		auto *sll = reinterpret_cast<packet_address *>(skb->cb);
		sll->family = AF_PACKET;
		sll->protocol = skb->protocol;
		sll->ifindex = dev->ifindex;
		sll->hatype = dev->type;
		sll->pkttype = skb->pkt_type;
		sll->halen = 0;
		if (dev->header_parse)
			sll->halen = (u8)dev->header_parse(skb, sll->addr);
	}
	skb_charge_recv(skb, sk);
	// The frame may wait in the queue for as long as the reader takes, so no device pointer stays
	// in it; the index in the address is what remains.
	skb->dev = nullptr;
	{
		irq_guard g;
		po->frames_queued++;
	}
	skb_queue_tail(&sk->receive_queue, skb);
	sk->data_ready(sk, (int)skb->len);
	return 0;

// Counts the frame and then falls through to drop. Loopback frames and those with an unusable
// header go to drop directly and do not show in the statistics.
drop_n_acct: {
	irq_guard g;
	po->frames_dropped++;
}
drop:
	// Only a buffer that others still hold needs its view restored; a sole reference is about to
	// be freed.
	if (skb_head != skb->data && skb_shared(skb)) {
		skb->data = skb_head;
		skb->len = skb_len;
	}
	kfree_skb(skb);
	return 0;
}

// The SOCK_PACKET handler makes the buffer its own before moving data, so unlike packet_rcv it has
// nothing to restore. It keeps no statistics, and reports the device by name instead of by index.
static int packet_rcv_spkt(skbuff *skb, net_device *dev, packet_type *pt)
{
	struct sock *sk = static_cast<sock *>(pt->data);
	if (skb->pkt_type == PACKET_LOOPBACK) {
		kfree_skb(skb);
		return 0;
	}
	if (skb_shared(skb)) {
		skbuff *nskb = skb_clone(skb, (int)gfp_atomic);
		kfree_skb(skb);
		if (!nskb)
			return 0;
		skb = nskb;
	}
	// The push distance is data - mac as an unsigned number, so a mac beyond data would wrap to a
	// huge value.
	if (skb->mac < skb->head || skb->mac > skb->data) {
		kfree_skb(skb);
		return 0;
	}
	skb_push(skb, (unsigned)(skb->data - skb->mac));
	auto *spkt = reinterpret_cast<packet_spkt_address *>(skb->cb);
	spkt->family = dev->type;
	memset(spkt->device, 0, sizeof spkt->device);
	strncpy(reinterpret_cast<char *>(spkt->device), dev->name, sizeof spkt->device);
	spkt->protocol = skb->protocol;
	// The buffer belongs to the socket only after a 0; a refused one is still ours and is freed
	// below.
	if (sock_queue_rcv_skb(sk, skb) == 0)
		return 0;
	kfree_skb(skb);
	return 0;
}

// --- binding -----------------------------------------------------------------------------------------

static void packet_hook_start(sock *sk)
{
	af_packet *po = pkt_sk(sk);
	dev_add_pack(&po->hook);
	sock_get(sk);
	po->running = 1;
}

// The hook's data points to the sock, so the hook is removed before its reference is given back. A
// caller that goes on using sk needs a reference of its own, since this one may be the last.
static void packet_hook_stop(sock *sk)
{
	af_packet *po = pkt_sk(sk);
	dev_remove_pack(&po->hook);
	po->running = 0;
	sock_put(sk);
}

// Moves the socket to a device and protocol, null meaning all devices. A protocol of 0 binds
// without receiving. If the device is down the bind still returns 0: ENETDOWN is left in sk->err,
// and packet_notifier starts the hook when the device comes up.
static int packet_do_bind(sock *sk, net_device *dev, u16 protocol)
{
	af_packet *po = pkt_sk(sk);
	lock_sock(sk);
	// The hook is registered under its type and device, so it has to come off before either
	// changes.
	if (po->running)
		packet_hook_stop(sk);
	sk->num = protocol;
	po->hook.type = protocol;
	// The callers drop their device reference after the bind, so this is a bare pointer;
	// packet_notifier clears it when the device unregisters.
	po->hook.dev = dev;
	po->ifindex = dev ? dev->ifindex : 0;
	if (protocol) {
		if (!dev || (dev->flags & IFF_UP)) {
			packet_hook_start(sk);
		} else {
			sk->err = ENETDOWN;
			if (!sk->dead)
				sk->error_report(sk);
		}
	}
	release_sock(sk);
	return 0;
}

static int packet_bind(socket *sock, sockaddr *addr, int len)
{
	struct sock *sk = sock->sk;
	auto *sll = reinterpret_cast<packet_address *>(addr);
	if (len < (int)sizeof(packet_address) || sll->family != AF_PACKET)
		return -EINVAL;
	net_device *dev = nullptr;
	if (sll->ifindex) {
		dev = dev_get_by_index(sll->ifindex);
		if (!dev)
			return -ENODEV;
	}
	// Protocol 0 in the address keeps the present one, so a bind can change the device alone.
	int err = packet_do_bind(sk, dev, sll->protocol ? sll->protocol : sk->num);
	if (dev)
		dev_unref(dev);
	return err;
}

static int packet_bind_spkt(socket *sock, sockaddr *addr, int len)
{
	struct sock *sk = sock->sk;
	// Two bytes of family and 14 of device name.
	if (len != 16)
		return -EINVAL;
	// One byte more than the field, so a name that fills all 14 still gets its terminator.
	char name[15];
	memcpy(name, reinterpret_cast<u8 *>(addr) + 2, 14);
	name[14] = 0;
	net_device *dev = dev_get_by_name(name);
	if (!dev)
		return -ENODEV;
	// This address form carries no protocol, so the one given at creation stays.
	int err = packet_do_bind(sk, dev, sk->num);
	dev_unref(dev);
	return err;
}

// --- names -----------------------------------------------------------------------------------------

static int packet_getname(socket *sock, sockaddr *addr, int *len, int peer)
{
	if (peer)
		return -EOPNOTSUPP;
	struct sock *sk = sock->sk;
	auto *sll = reinterpret_cast<packet_address *>(addr);
	memset(sll, 0, sizeof *sll);
	sll->family = AF_PACKET;
	sll->ifindex = pkt_sk(sk)->ifindex;
	sll->protocol = sk->num;
	// If no device is found, the hardware type and address keep the zeros from the memset and the
	// call still succeeds.
	net_device *dev = dev_get_by_index(pkt_sk(sk)->ifindex);
	if (dev) {
		sll->hatype = dev->type;
		sll->halen = dev->addr_len;
		memcpy(sll->addr, dev->hw_addr, dev->addr_len);
		dev_unref(dev);
	}
	*len = sizeof *sll;
	return 0;
}

static int packet_getname_spkt(socket *sock, sockaddr *addr, int *len, int peer)
{
	if (peer)
		return -EOPNOTSUPP;
	auto *u = reinterpret_cast<u8 *>(addr);
	u16 family = AF_PACKET;
	memcpy(u, &family, 2);
	memset(u + 2, 0, 14);
	net_device *dev = dev_get_by_index(pkt_sk(sock->sk)->ifindex);
	if (dev) {
		strncpy(reinterpret_cast<char *>(u + 2), dev->name, 14);
		dev_unref(dev);
	}
	*len = 16;
	return 0;
}

// --- sending -----------------------------------------------------------------------------------------

static int packet_sendmsg(socket *sock, msg_header *msg, int len, scm_data *)
{
	struct sock *sk = sock->sk;
	int ifindex;
	u16 proto;
	const u8 *addr = nullptr;
	// Stays null when no destination is named; the bound device and protocol are used and the
	// header builder is given no address.
	if (!msg->msg_name) {
		ifindex = pkt_sk(sk)->ifindex;
		proto = sk->num;
	} else {
		if (msg->msg_namelen < (int)sizeof(packet_address))
			return -EINVAL;
		auto *saddr = static_cast<packet_address *>(msg->msg_name);
		ifindex = saddr->ifindex;
		proto = saddr->protocol;
		addr = saddr->addr;
	}
	net_device *dev = dev_get_by_index(ifindex);
	if (!dev)
		return -ENXIO;
	int err;
	skbuff *skb = nullptr;
	// A raw frame brings its own link header, which the mtu does not include. With an mtu of 1500
	// and a 14-byte header, raw sends may be 1514 bytes long, datagram sends 1500.
	u32 reserve = sock->type == SOCK_RAW ? dev->header_len : 0;
	if ((u32)len > dev->mtu + reserve) {
		err = -EMSGSIZE;
		goto out_unlock;
	}
	// A raw frame must carry the whole link-layer header it claims to have: a shorter one
	// would make every receiver read the header from past the buffer's end.
	if (sock->type == SOCK_RAW && dev->header && (u32)len < dev->header_len) {
		err = -EINVAL;
		goto out_unlock;
	}
	skb = sock_alloc_send_skb(sk, (unsigned long)len + dev->header_len + 15,
				  msg->msg_flags & MSG_DONTWAIT, &err);
	if (!skb)
		goto out_unlock;
	// Rounds the header room up to a multiple of 16: 14 + 15 = 29 becomes 16. The payload behind
	// the header thus starts on that boundary, and the 15 extra bytes allocated cover the
	// rounding.
	skb_reserve(skb, (dev->header_len + 15u) & ~15u);
	skb->nh = skb->data;
	if (dev->header) {
		int res = dev->header(skb, dev, net_to_host16(proto), addr, nullptr, (u32)len);
		if (sock->type != SOCK_DGRAM) {
			// The caller supplies the header itself, so the one just built is discarded: data
			// stays where the builder left it and the length restarts at 0, letting the caller's
			// bytes take its place. A builder failure therefore matters only to datagram sockets.
			skb->tail = skb->data;
			skb->len = 0;
		} else if (res < 0) {
			err = -EINVAL;
			goto out_free;
		}
	}
	if (memcpy_fromiovec(skb_put(skb, (unsigned)len), msg->msg_iov, len)) {
		err = -EFAULT;
		goto out_free;
	}
	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = sk->priority;
	if (!(dev->flags & IFF_UP)) {
		err = -ENETDOWN;
		goto out_free;
	}
	// The transmit path consumes the buffer whatever it answers. A refusal is the call's
	// error; only a congestion notice still counts as sent.
	err = dev_queue_xmit(skb);
	dev_unref(dev);
	if (err < 0)
		return err;
	if (err > 0 && err != NET_XMIT_CN)
		return -ENOBUFS;
	return len;

// Reached only before dev_queue_xmit, while the buffer is still ours. It runs on into out_unlock,
// which gives back the device reference.
out_free:
	kfree_skb(skb);
out_unlock:
	dev_unref(dev);
	return err;
}

static int packet_sendmsg_spkt(socket *sock, msg_header *msg, int len, scm_data *)
{
	struct sock *sk = sock->sk;
	if (!msg->msg_name)
		return -ENOTCONN;
	// Family and name take 16 bytes; an address of exactly 18 adds the protocol in the last two.
	// With another length proto stays 0.
	if (msg->msg_namelen < 16)
		return -EINVAL;
	auto *u = static_cast<const u8 *>(msg->msg_name);
	u16 proto = 0;
	if (msg->msg_namelen == 18)
		memcpy(&proto, u + 16, 2);
	char name[14];
	memcpy(name, u + 2, 14);
	// The terminator overwrites the last byte, so at most 13 characters of the name count.
	name[13] = 0;
	net_device *dev = dev_get_by_name(name);
	if (!dev)
		return -ENODEV;
	int err;
	skbuff *skb;
	if ((u32)len > dev->mtu + dev->header_len) {
		err = -EMSGSIZE;
		goto out_unlock;
	}
	skb = sock_wmalloc(sk, (unsigned long)len + dev->header_len + 15, 0, (int)gfp_kernel);
	if (!skb) {
		err = -ENOBUFS;
		goto out_unlock;
	}
	skb_reserve(skb, (dev->header_len + 15u) & ~15u);
	skb->nh = skb->data;
	if (dev->header) {
		// The caller's bytes begin with the link header, so the start moves back into the reserved
		// room. With a 14-byte header and 16 bytes reserved, the frame begins at 2 and nh stays at
		// 16, where the payload falls.
		skb->data -= dev->header_len;
		skb->tail -= dev->header_len;
	}
	if (memcpy_fromiovec(skb_put(skb, (unsigned)len), msg->msg_iov, len)) {
		err = -EFAULT;
		kfree_skb(skb);
		goto out_unlock;
	}
	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = sk->priority;
	if (!(dev->flags & IFF_UP)) {
		err = -ENETDOWN;
		kfree_skb(skb);
		goto out_unlock;
	}
	dev_queue_xmit(skb);
	dev_unref(dev);
	return len;
out_unlock:
	dev_unref(dev);
	return err;
}

static int packet_recvmsg(socket *sock, msg_header *msg, int len, int flags, scm_data *)
{
	struct sock *sk = sock->sk;
	if (flags & ~(MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT))
		return -EINVAL;
	// SOCK_PACKET addresses are 18 bytes: family 2, device name 14, protocol 2. The receive
	// handler left the matching form in the control block.
	msg->msg_namelen = sock->type == SOCK_PACKET ? 18 : (int)sizeof(packet_address);
	int err;
	skbuff *skb = skb_recv_datagram(sk, (unsigned)flags, flags & MSG_DONTWAIT, &err);
	if (!skb)
		return err;
	int copied = (int)skb->len;
	if (copied > len) {
		copied = len;
		msg->msg_flags |= MSG_TRUNC;
	}
	err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
	if (!err) {
		sock_recv_timestamp(msg, sk, skb);
		if (msg->msg_name)
			memcpy(msg->msg_name, skb->cb, (size_t)msg->msg_namelen);
		// A 1514-byte frame read into 100 bytes returns 100, or 1514 if the caller passed
		// MSG_TRUNC; the message is flagged as truncated in both cases.
		err = (flags & MSG_TRUNC) ? (int)skb->len : copied;
	}
	skb_free_datagram(sk, skb);
	return err;
}

// --- memberships -----------------------------------------------------------------------------------

static void packet_dev_mc(net_device *dev, packet_membership *m, int what)
{
	// `what` is +1 or -1. The promiscuity and all-multicast calls take it as a change to a count,
	// while a multicast address is added or deleted by its sign.
	switch (m->type) {
	case PACKET_MR_MULTICAST:
		if (what > 0)
			dev_mc_add(dev, m->address, m->addr_len, 0);
		else
			dev_mc_delete(dev, m->address, m->addr_len, 0);
		break;
	case PACKET_MR_PROMISC:
		dev_set_promiscuity(dev, what);
		break;
	case PACKET_MR_ALLMULTI:
		dev_set_allmulti(dev, what);
		break;
	default:
		break;
	}
}

static void packet_dev_mclist(net_device *dev, packet_membership *m, int what)
{
	for (; m; m = m->next)
		if (m->ifindex == dev->ifindex)
			packet_dev_mc(dev, m, what);
}

static bool packet_mreq_matches(const packet_membership *m, const packet_mreq *mreq)
{
	return m->ifindex == mreq->ifindex && m->type == mreq->type &&
	       m->addr_len == mreq->alen && memcmp(m->address, mreq->address, m->addr_len) == 0;
}

static int packet_mc_add(sock *sk, const packet_mreq *mreq)
{
	rtnl_lock();
	int err = -ENODEV;
	// Takes no reference, so there is none to drop; the configuration lock is held for as long as
	// dev is used.
	net_device *dev = __dev_get_by_index(mreq->ifindex);
	if (!dev)
		goto done;
	err = -EINVAL;
	if (mreq->alen > dev->addr_len || mreq->alen > sizeof mreq->address)
		goto done;
	{
		// Allocated before the search, so a repeated add has to free it again.
		auto *i = static_cast<packet_membership *>(
			kmalloc(sizeof(packet_membership), (int)gfp_kernel));
		err = -ENOBUFS;
		if (!i)
			goto done;
		err = 0;
		for (packet_membership *m = pkt_sk(sk)->memberships; m; m = m->next)
			if (packet_mreq_matches(m, mreq)) {
				// A repeated add raises only this count. The device hears of the first add, and of
				// the drop that brings the count back to 0.
				m->count++;
				kfree(i);
				goto done;
			}
		i->type = mreq->type;
		i->ifindex = mreq->ifindex;
		i->addr_len = mreq->alen;
		memset(i->address, 0, sizeof i->address);
		memcpy(i->address, mreq->address, i->addr_len);
		i->count = 1;
		i->next = pkt_sk(sk)->memberships;
		pkt_sk(sk)->memberships = i;
		packet_dev_mc(dev, i, +1);
	}
done:
	rtnl_unlock();
	return err;
}

static int packet_mc_drop(sock *sk, const packet_mreq *mreq)
{
	rtnl_lock();
	int err = -EADDRNOTAVAIL;
	// Walking the links rather than the entries lets the first entry be unlinked the same way as a
	// later one.
	for (packet_membership **p = &pkt_sk(sk)->memberships; *p; p = &(*p)->next) {
		packet_membership *m = *p;
		if (!packet_mreq_matches(m, mreq))
			continue;
		err = 0;
		if (--m->count == 0) {
			*p = m->next;
			net_device *dev = dev_get_by_index(m->ifindex);
			// If the device is already gone, only the entry itself is left to free.
			if (dev) {
				packet_dev_mc(dev, m, -1);
				dev_unref(dev);
			}
			kfree(m);
		}
		break;
	}
	rtnl_unlock();
	return err;
}

// Undoes each membership once on its device whatever its count, matching the single add the device
// received. The early return spares sockets without memberships the configuration lock.
static void packet_flush_mclist(sock *sk)
{
	if (!pkt_sk(sk)->memberships)
		return;
	rtnl_lock();
	while (packet_membership *m = pkt_sk(sk)->memberships) {
		pkt_sk(sk)->memberships = m->next;
		net_device *dev = dev_get_by_index(m->ifindex);
		if (dev) {
			packet_dev_mc(dev, m, -1);
			dev_unref(dev);
		}
		kfree(m);
	}
	rtnl_unlock();
}

static int packet_setsockopt(socket *sock, int level, int optname, user_ptr<const void> optval,
			     int optlen)
{
	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	if (optname != PACKET_ADD_MEMBERSHIP && optname != PACKET_DROP_MEMBERSHIP)
		return -ENOPROTOOPT;
	if ((unsigned)optlen < sizeof(packet_mreq))
		return -EINVAL;
	packet_mreq mreq;
	if (copy_from_user(&mreq, optval, sizeof mreq))
		return -EFAULT;
	return optname == PACKET_ADD_MEMBERSHIP ? packet_mc_add(sock->sk, &mreq)
						: packet_mc_drop(sock->sk, &mreq);
}

static int packet_getsockopt(socket *sock, int level, int optname, user_ptr<void> optval,
			     user_ptr<int> optlen)
{
	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (optname != PACKET_STATISTICS)
		return -ENOPROTOOPT;
	if (len > (int)sizeof(packet_stats))
		len = sizeof(packet_stats);
	af_packet *po = pkt_sk(sock->sk);
	packet_stats st;
	// Bottom halves are held off on this processor so that the receive handler cannot count a
	// frame here between the reading and the reset.
	local_bh_disable();
	// Dropped frames are included: 90 queued and 10 dropped are reported as 100 packets and 10
	// drops.
	st.packets = po->frames_queued + po->frames_dropped;
	st.drops = po->frames_dropped;
	po->frames_queued = 0;
	po->frames_dropped = 0;
	local_bh_enable();
	if (copy_to_user(optval, &st, (unsigned)len))
		return -EFAULT;
	if (put_user(len, optlen))
		return -EFAULT;
	return 0;
}

// --- ioctls ----------------------------------------------------------------------------------------

static bool packet_ioctl_is_dev(unsigned cmd)
{
	return (cmd >= 0x8910 && cmd <= 0x8913) || (cmd >= 0x891D && cmd <= 0x8922) ||
	       cmd == 0x8924 || cmd == 0x8927 || cmd == 0x8929 || cmd == 0x8930 ||
	       cmd == 0x8933 || cmd == 0x8937 || cmd == 0x8938 || cmd == 0x8970 ||
	       cmd == 0x8971 || (cmd >= 0x89F0 && cmd <= 0x89FF);
}

// Has no command in common with packet_ioctl_is_dev, so the order in which packet_ioctl asks the
// two does not matter.
static bool packet_ioctl_is_inet(unsigned cmd)
{
	return cmd == 0x890B || cmd == 0x890C || (cmd >= 0x8914 && cmd <= 0x891C) ||
	       (cmd >= 0x8953 && cmd <= 0x8955) || cmd == 0x8980 || cmd == 0x8981;
}

static int packet_ioctl(socket *sock, unsigned cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	user_ptr<int> iarg(arg);
	switch (cmd) {
	case 0x7472: // the send side's charge
		return put_user((int)sk->wmem_alloc, iarg) ? -EFAULT : 0;
	case 0x467F: { // the first queued frame's length
		int amount = 0;
		local_bh_disable();
		if (skbuff *skb = skb_peek(&sk->receive_queue))
			amount = (int)skb->len;
		local_bh_enable();
		return put_user(amount, iarg) ? -EFAULT : 0;
	}
	case 0x8906: // the last read frame's time
		// Zero seconds stands for no time recorded yet.
		if (sk->stamp.tv_sec == 0)
			return -ENOENT;
		return copy_to_user(user_ptr<void>(arg), &sk->stamp, sizeof sk->stamp) ? -EFAULT : 0;
	case 0x40047309:
	case 0x4004667B:
		return put_user((int)sk->owner, iarg) ? -EFAULT : 0;
	case 0x80047308:
	case 0x8004667C: {
		int pid;
		if (get_user(pid, iarg))
			return -EFAULT;
		// Without the capability a caller can name only itself or its own process group, the group
		// as a negative number: group 42 is given as -42.
		if (current->pid != pid && current->pgrp != -pid && !capable(net_admin))
			return -EPERM;
		sk->owner = pid;
		return 0;
	}
	case 0x8940:
	case 0x8941:
	case 0x8944:
	case 0x8945:
		return -ENOPKG;
	default:
		if (packet_ioctl_is_dev(cmd))
			return dev_ioctl(cmd, arg);
		if (packet_ioctl_is_inet(cmd))
			return inet_dgram_ops.ioctl(sock, cmd, arg);
		return -EOPNOTSUPP;
	}
}

// --- the socket's life -----------------------------------------------------------------------------

static void packet_sock_destruct(sock *sk)
{
	NET_ASSERT("af_packet.cpp", sk->rmem_alloc == 0);
	NET_ASSERT("af_packet.cpp", sk->wmem_alloc == 0);
	// A sock not marked dead is left as it is: its packet area is not freed and it stays in the
	// count.
	if (!sk->dead) {
		printk("Attempt to release alive packet socket: %p\n", sk);
		return;
	}
	kfree(pkt_sk(sk));
	sk->protinfo.private_ptr = nullptr;
	packet_socks_nr--;
}

// Takes the socket apart in order: off the list, so device events no longer find it; unhooked, so
// no new frames arrive; then its memberships and its link to the socket. A repeated call finds
// sock->sk null and returns 0.
static int packet_release(socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	local_bh_disable();
	for (struct sock **p = &packet_sklist; *p; p = &(*p)->next)
		if (*p == sk) {
			*p = sk->next;
			irq_guard g;
			sk->refcount--; // the list's reference; the socket's keeps the sock
			break;
		}
	local_bh_enable();
	if (pkt_sk(sk)->running)
		packet_hook_stop(sk);
	packet_flush_mclist(sk);
	local_bh_disable();
	sock_orphan(sk);
	local_bh_enable();
	sock->sk = nullptr;
	// Comes after the unhooking, or a frame could still be queued behind the purge. The destructor
	// expects the receive charge to be 0.
	skb_queue_purge(&sk->receive_queue);
	sock_put(sk);
	return 0;
}

static const socket_ops packet_ops = {
	AF_PACKET,         packet_release,     packet_bind,       sock_no_connect,
	sock_no_socketpair, sock_no_accept,    packet_getname,    datagram_poll,
	packet_ioctl,      sock_no_listen,     sock_no_shutdown,  packet_setsockopt,
	packet_getsockopt, packet_sendmsg,     packet_recvmsg,    sock_no_mmap,
	sock_no_sendpage,
};

// SOCK_PACKET has its own bind, name and send, which use device names; the receive call is shared.
// It takes no socket options, so such a socket gets no memberships and cannot read statistics.
static const socket_ops packet_ops_spkt = {
	AF_PACKET,          packet_release,      packet_bind_spkt,    sock_no_connect,
	sock_no_socketpair, sock_no_accept,      packet_getname_spkt, datagram_poll,
	packet_ioctl,       sock_no_listen,      sock_no_shutdown,    sock_no_setsockopt,
	sock_no_getsockopt, packet_sendmsg_spkt, packet_recvmsg,      sock_no_mmap,
	sock_no_sendpage,
};

static int packet_create(socket *sock, int protocol)
{
	if (!capable(net_raw))
		return -EPERM;
	if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
		return -ESOCKTNOSUPPORT;
	sock->state = SS_UNCONNECTED;
	struct sock *sk = sk_alloc(AF_PACKET, (int)gfp_kernel, 1);
	if (!sk)
		return -ENOBUFS;
	sock->ops = sock->type == SOCK_PACKET ? &packet_ops_spkt : &packet_ops;
	sock_init_data(sock, sk);
	auto *po = static_cast<af_packet *>(kmalloc(sizeof(af_packet), (int)gfp_kernel));
	if (!po) {
		// sock_init_data has already been given both objects, so the socket must let go of the
		// sock before it is freed.
		sock->sk = nullptr;
		sk_free(sk);
		return -ENOBUFS;
	}
	// Zeroes are the valid starting state: not hooked, bound to all devices, no memberships, empty
	// statistics.
	memset(po, 0, sizeof *po);
	sk->protinfo.private_ptr = po;
	sk->family = AF_PACKET;
	// Set only once the packet area exists, so the failure path above does not run a destructor
	// that expects one.
	sk->destruct = packet_sock_destruct;
	sk->num = (u16)protocol;
	packet_socks_nr++;
	po->hook.rcv = sock->type == SOCK_PACKET ? packet_rcv_spkt : packet_rcv;
	po->hook.data = sk;
	// With a protocol the socket receives from all devices at once, before any bind, because
	// hook.dev is null. With 0 it waits for a bind that names one.
	if (protocol) {
		po->hook.type = (u16)protocol;
		packet_hook_start(sk);
	}
	local_bh_disable();
	sk->next = packet_sklist;
	packet_sklist = sk;
	sock_get(sk);
	local_bh_enable();
	return 0;
}

// --- device events ---------------------------------------------------------------------------------

static int packet_notifier(notifier_block *, unsigned long event, void *data)
{
	auto *dev = static_cast<net_device *>(data);
	for (struct sock *sk = packet_sklist; sk; sk = sk->next) {
		af_packet *po = pkt_sk(sk);
		switch (event) {
		case NETDEV_DOWN:
		case NETDEV_UNREGISTER:
			if (dev->ifindex == po->ifindex) {
				// Unhooking clears running, so a device that goes down and is then unregistered
				// reports the error once.
				if (po->running) {
					packet_hook_stop(sk);
					sk->err = ENETDOWN;
					if (!sk->dead)
						sk->error_report(sk);
				}
				if (event == NETDEV_UNREGISTER) {
					// Forgetting the index keeps a later device that is given the same number from
					// hooking this socket when it comes up.
					po->ifindex = -1;
					po->hook.dev = nullptr;
				}
			}
			if (po->memberships)
				packet_dev_mclist(dev, po->memberships, -1);
			break;
		case NETDEV_UP:
			// A socket bound while its device was down, or unhooked when it went down, resumes
			// here. The running test prevents registering the same hook twice.
			if (dev->ifindex == po->ifindex && sk->num && !po->running)
				packet_hook_start(sk);
			if (po->memberships)
				packet_dev_mclist(dev, po->memberships, +1);
			break;
		default:
			break;
		}
	}
	return NOTIFY_DONE;
}

static notifier_block packet_netdev_notifier = {packet_notifier, nullptr, 0};

// --- /proc/net/packet ------------------------------------------------------------------------------

static int packet_read_proc(char *buffer, char **start, long offset, int length, int *eof,
			    void *data)
{
	long pos = 0, begin = 0;
	int len = sprintf(buffer, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
	for (struct sock *s = packet_sklist; s; s = s->next) {
		af_packet *po = pkt_sk(s);
		inode *i = s->socket ? s->socket->inode : nullptr;
		len += sprintf(buffer + len, "%p %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", s,
			       s->refcount, s->type, net_to_host16(s->num), po->ifindex,
			       po->running, (unsigned)s->rmem_alloc, i ? (unsigned)i->i_uid : 0u,
			       i ? (unsigned long)i->i_ino : 0ul);
		pos = begin + len;
		// begin is the file position of the buffer's first byte, and text wholly before offset is
		// thrown away. With offset 100 and 90 bytes produced, len restarts at 0 and begin becomes
		// 90, so the wanted text starts 10 bytes into the buffer.
		if (pos < offset) {
			len = 0;
			begin = pos;
		}
		// More than the requested range is there, so the walk stops without setting eof; that is
		// set only when the list runs out.
		if (pos > offset + length)
			goto done;
	}
	*eof = 1;
done:
	*start = buffer + (offset - begin);
	len -= (int)(offset - begin);
	if (len > length)
		len = length;
	if (len < 0)
		len = 0;
	return len;
}

static const family_ops packet_family_ops = {AF_PACKET, packet_create};

int packet_init()
{
	sock_register(&packet_family_ops);
	register_netdevice_notifier(&packet_netdev_notifier);
	create_proc_read_entry("net/packet", 0, nullptr, packet_read_proc, nullptr);
	return 0;
}
