// The IP-level socket options, the control messages of IPv4 datagrams on receive and send, the
// router-alert registrations, and the error queue with its reports.
#include <abi/in.h>
#include <abi/socket.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/icmp.h>
#include <tavro/net/igmp.h>
#include <tavro/net/inet.h>
#include <tavro/net/ip.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/route.h>
#include <tavro/net/scm.h>
#include <tavro/net/sock.h>
#include <tavro/net/tcp.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/user.h>

namespace {

// The capability ip_setsockopt asks for before it lets a socket raise its TOS precedence to 5 or
// more.
constexpr int cap_net_admin = 12;

// Charges the skb to the socket's receive memory and hands it to the error queue. On -ENOMEM
// nothing has been taken, so the skb is still the caller's to free; both callers here do that.
int sock_queue_err(sock *sk, skbuff *skb)
{
	// Errors share the receive budget with ordinary data, and reaching the limit exactly already
	// refuses: with rcvbuf 1000 and 600 charged, a truesize of 400 is turned away and 399 is
	// taken.
	if (sk->rmem_alloc + (s32)skb->truesize >= sk->rcvbuf)
		return -ENOMEM;
	skb_charge_recv(skb, sk);
	skb_queue_tail(&sk->error_queue, skb);
	if (!sk->dead)
		sk->data_ready(sk, (int)skb->len);
	return 0;
}

// Pairs the header's destination address with what the route knows: the interface the datagram
// came in on and the local address to answer from. Without a route both are reported as 0, so no
// field of the struct goes out unset.
void ip_cmsg_recv_pktinfo(msg_header *msg, skbuff *skb)
{
	in_pktinfo info;
	rt_cache_entry *rt = rt_entry(skb->dst);
	info.ipi_addr.s_addr = skb_ip_header(skb)->daddr;
	if (rt) {
		info.ipi_ifindex = rt->path_iif;
		info.ipi_spec_dst.s_addr = rt->specific_dst;
	} else {
		info.ipi_ifindex = 0;
		info.ipi_spec_dst.s_addr = 0;
	}
	put_cmsg(msg, IPPROTO_IP, IP_PKTINFO, sizeof(info), &info);
}

} // namespace

// Adds one control message for each flag set in the socket's cmsg_flags. The flags are reached
// through skb->sk, so the skb must already belong to a socket, and nh must point at an IPv4
// header. ip_recv_error uses this for queued ICMP errors too.
void ip_cmsg_recv(msg_header *msg, skbuff *skb)
{
	unsigned flags = inet_sk(skb->sk)->cmsg_flags;
	iphdr *iph = skb_ip_header(skb);
	if (flags & IP_CMSG_PKTINFO)
		ip_cmsg_recv_pktinfo(msg, skb);
	if (flags & IP_CMSG_TTL) {
		int ttl = iph->ttl;
		put_cmsg(msg, IPPROTO_IP, IP_TTL, sizeof(int), &ttl);
	}
	if (flags & IP_CMSG_TOS)
		put_cmsg(msg, IPPROTO_IP, IP_TOS, 1, &iph->tos);
	// These are the options as they lie in the received header, directly behind its fixed part;
	// IP_RETOPTS below gives them turned round for a reply instead. A datagram without options
	// yields neither message.
	if ((flags & IP_CMSG_RECVOPTS) && IPCB(skb)->opt.opt_len)
		put_cmsg(msg, IPPROTO_IP, IP_RECVOPTS, IPCB(skb)->opt.opt_len,
			 reinterpret_cast<u8 *>(iph) + sizeof(iphdr));
	if ((flags & IP_CMSG_RETOPTS) && IPCB(skb)->opt.opt_len) {
		ip_options_room room;
		// When the options cannot be echoed, the reader learns of it only through MSG_CTRUNC. The
		// early return loses nothing else, because this is the last message; one added after it
		// would be skipped.
		if (ip_options_echo(&room.opt, skb)) {
			msg->msg_flags |= MSG_CTRUNC;
			return;
		}
		ip_options_undo(&room.opt);
		put_cmsg(msg, IPPROTO_IP, IP_RETOPTS, room.opt.opt_len, ip_options_bytes(&room.opt));
	}
}

// A block of options that a message brings is the caller's to free once the datagram is built;
// when the walk fails, or a later block replaces it, the block made here is freed here.
int ip_cmsg_send(msg_header *msg, ipc_info *ipc)
{
	u8 *area = static_cast<u8 *>(msg->msg_control);
	unsigned total = msg->msg_controllen;
	unsigned pos = 0;
	ip_options *made = nullptr;
	int err = 0;
	// The subtraction is unsigned, so pos must not pass total here; the break at the loop's end
	// keeps that. Trailing bytes too few for a header are ignored, not refused.
	while (total - pos >= CMSG_HDRLEN) {
		cmsghdr cmsg;
		// Copied out instead of read in place, so the header's position in the buffer need not be
		// aligned.
		memcpy(&cmsg, area + pos, sizeof(cmsg));
		// A length below the header's own would make dlen wrap and could keep pos from advancing;
		// one beyond the remaining bytes would read past the buffer.
		if (cmsg.cmsg_len < CMSG_HDRLEN || cmsg.cmsg_len > total - pos) {
			err = -EINVAL;
			goto fail;
		}
		u8 *data = area + pos + CMSG_HDRLEN;
		unsigned dlen = cmsg.cmsg_len - CMSG_HDRLEN;
		if (cmsg.cmsg_level == IPPROTO_IP) {
			switch (cmsg.cmsg_type) {
			case IP_RETOPTS: {
				ip_options *opt = nullptr;
				// Option data beyond 40 bytes, the most an IPv4 header can hold, is cut off rather
				// than refused.
				err = ip_options_get(&opt, data, dlen < 40 ? (int)dlen : 40, 0);
				if (err)
					goto fail;
				// Freed only once the new block exists. If ip_options_get fails on a second
				// IP_RETOPTS, made still names the first block and the fail path releases it.
				kfree(made);
				made = ipc->opt = opt;
				break;
			}
			case IP_PKTINFO: {
				if (cmsg.cmsg_len != CMSG_LEN(sizeof(in_pktinfo))) {
					err = -EINVAL;
					goto fail;
				}
				in_pktinfo info;
				memcpy(&info, data, sizeof(info));
				ipc->oif = info.ipi_ifindex;
				ipc->addr = info.ipi_spec_dst.s_addr;
				break;
			}
			default:
				err = -EINVAL;
				goto fail;
			}
		}
		// The last message may leave out its padding. With 8-byte alignment, a message of 20 bytes
		// in a buffer of 20 moves pos to 24, past total, which ends the list normally.
		pos += CMSG_ALIGN(cmsg.cmsg_len);
		if (pos > total)
			break;
	}
	return 0;

fail:
	// ipc->opt is cleared along with the free, so a caller that cleans up after an error does not
	// free the block twice.
	if (made) {
		kfree(made);
		ipc->opt = nullptr;
	}
	return err;
}

// --- router alert -----------------------------------------------------------------------------

int ip_ra_control(sock *sk, unsigned char on, void (*destructor)(sock *))
{
	// Registers (on) or removes (off) a raw socket on ip_ra_chain. A socket appears there at most
	// once, and the chain holds a reference on it for as long as it is listed.
	if (sk->type != SOCK_RAW || sk->num == IPPROTO_RAW)
		return -EINVAL;
	// Allocated before bottom halves are disabled, since a gfp_kernel allocation may sleep. A
	// failure is not reported yet: a socket already on the chain still gets -EADDRINUSE.
	ip_ra_entry *new_ra = on ? static_cast<ip_ra_entry *>(kmalloc(sizeof(ip_ra_entry),
								      (int)gfp_kernel))
				 : nullptr;
	local_bh_disable();
	for (ip_ra_entry **rap = &ip_ra_chain; *rap; rap = &(*rap)->next) {
		ip_ra_entry *ra = *rap;
		if (ra->sk != sk)
			continue;
		if (on) {
			local_bh_enable();
			kfree(new_ra);
			return -EADDRINUSE;
		}
		*rap = ra->next;
		// The entry is unlinked by now, so the rest can run with bottom halves on. The destructor
		// comes before sock_put, while the chain's reference still keeps the socket alive.
		local_bh_enable();
		if (ra->destructor)
			ra->destructor(sk);
		sock_put(sk);
		kfree(ra);
		return 0;
	}
	// Reached in two cases: the allocation failed, or off was asked for a socket that is not on
	// the chain. Both return -ENOBUFS.
	if (!new_ra) {
		local_bh_enable();
		return -ENOBUFS;
	}
	new_ra->sk = sk;
	new_ra->destructor = destructor;
	new_ra->next = nullptr;
	// New entries go to the end, so the chain stays in order of registration.
	ip_ra_entry **tail = &ip_ra_chain;
	while (*tail)
		tail = &(*tail)->next;
	*tail = new_ra;
	sock_get(sk);
	local_bh_enable();
	return 0;
}

// --- the error queue --------------------------------------------------------------------------

void ip_icmp_error(sock *sk, skbuff *skb, int err, u16 port, u32 info, u8 *payload)
{
	if (!inet_sk(sk)->recv_errors)
		return;
	// The clone has its own pointers and control block, so the error record and the moves of h and
	// data below leave the caller's skb as it was. gfp_atomic because this must not sleep.
	skb = skb_clone(skb, (int)gfp_atomic);
	if (!skb)
		return;
	sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	auto *icmph = reinterpret_cast<icmp_header *>(skb->h);
	serr->ee.error = (u32)err;
	serr->ee.origin = SO_EE_ORIGIN_ICMP;
	serr->ee.type = icmph->type;
	serr->ee.code = icmph->code;
	serr->ee.pad = 0;
	serr->ee.info = info;
	serr->ee.data = 0;
	// Offset from nh to the destination address inside the quoted header: past the ICMP header,
	// then 16 bytes into the IP header behind it. With an outer header of 20 bytes and an ICMP
	// header of 8 that is 20 + 8 + 16 = 44. ip_recv_error reads the address back from there.
	serr->addr_offset = (u16)(skb->h + sizeof(icmp_header) + 16 - skb->nh);
	serr->port = port;
	skb->h = payload;
	// The data now starts at payload, so a reader gets the quoted payload and not the headers. The
	// clone is freed here if it is too short for the pull or the queue refuses it.
	if (!skb_pull(skb, (unsigned)(payload - skb->data)) || sock_queue_err(sk, skb))
		kfree_skb(skb);
}

// Queues an error raised on this host, with no packet to quote. A bare IP header is made up just
// to carry daddr, so that ip_recv_error can find the address the same way as for an ICMP error.
void ip_local_error(sock *sk, int err, u32 daddr, u16 port, u32 info)
{
	if (!inet_sk(sk)->recv_errors)
		return;
	skbuff *skb = alloc_skb(sizeof(iphdr), (int)gfp_atomic);
	if (!skb)
		return;
	auto *iph = reinterpret_cast<iphdr *>(skb_put(skb, sizeof(iphdr)));
	memset(iph, 0, sizeof(*iph));
	skb->nh = reinterpret_cast<u8 *>(iph);
	iph->daddr = daddr;
	sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	serr->ee.error = (u32)err;
	serr->ee.origin = SO_EE_ORIGIN_LOCAL;
	serr->ee.type = 0;
	serr->ee.code = 0;
	serr->ee.pad = 0;
	serr->ee.info = info;
	serr->ee.data = 0;
	serr->addr_offset = (u16)__builtin_offsetof(iphdr, daddr);
	serr->port = port;
	skb->h = skb->tail;
	// Pulls the whole header out of the data, leaving a length of 0: the reader gets no payload
	// bytes, while nh still reaches the header and its daddr.
	__skb_pull(skb, (unsigned)(skb->tail - skb->data));
	if (sock_queue_err(sk, skb))
		kfree_skb(skb);
}

// Takes one error off the queue without waiting: payload into the iovec, the original destination
// into msg_name, the error record into a control message. Returns the bytes copied, or -EAGAIN on
// an empty queue. The skb is freed on every path, so an error whose copy fails is gone.
int ip_recv_error(sock *sk, msg_header *msg, int len)
{
	skbuff *skb = skb_dequeue(&sk->error_queue);
	if (!skb)
		return -EAGAIN;
	int copied = (int)skb->len;
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	int err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
	if (err)
		goto out_free;
	sock_recv_timestamp(msg, sk, skb);
	{
		sock_exterr_skb *serr = SKB_EXT_ERR(skb);
		if (auto *sin = static_cast<sockaddr_in *>(msg->msg_name)) {
			sin->sin_family = AF_INET;
			memcpy(&sin->sin_addr.s_addr, skb->nh + serr->addr_offset, 4);
			sin->sin_port = serr->port;
			memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
		}
		struct {
			extended_err ee;
			sockaddr_in offender;
		} errhdr;
		// The two parts fill the struct with no padding, and both are written in full below, so no
		// stale stack bytes reach the reader.
		static_assert(sizeof(errhdr) == 32);
		memcpy(&errhdr.ee, &serr->ee, sizeof(extended_err));
		memset(&errhdr.offender, 0, sizeof(errhdr.offender));
		// Only an ICMP error has a sender to name, the source of the packet that carried it. For a
		// local error the offender stays all zero, and the made-up header is not offered to
		// ip_cmsg_recv.
		if (serr->ee.origin == SO_EE_ORIGIN_ICMP) {
			errhdr.offender.sin_family = AF_INET;
			errhdr.offender.sin_addr.s_addr = skb_ip_header(skb)->saddr;
			if (inet_sk(sk)->cmsg_flags)
				ip_cmsg_recv(msg, skb);
		}
		put_cmsg(msg, IPPROTO_IP, IP_RECVERR, sizeof(errhdr), &errhdr);
	}
	msg->msg_flags |= MSG_ERRQUEUE;
	err = copied;
	{
		skbuff *skb2;
		{
			// Peeking at the next error and setting sk->err happen under one guard, so an error
			// queued from an interrupt on this CPU cannot slip between them. With two errors
			// queued, reading the first sets sk->err to the second's code and reports it again;
			// reading the second sets it to 0.
			irq_guard g;
			skb2 = sk->error_queue.next;
			if (skb2 == skb_queue_anchor(&sk->error_queue))
				skb2 = nullptr;
			sk->err = skb2 ? (s32)SKB_EXT_ERR(skb2)->ee.error : 0;
		}
		if (skb2)
			sk->error_report(sk);
	}
out_free:
	kfree_skb(skb);
	return err;
}

// --- the options ------------------------------------------------------------------------------

int ip_setsockopt(sock *sk, int level, int optname, user_ptr<const void> optval, int optlen)
{
	af_inet *inet = inet_sk(sk);
	if (level != IPPROTO_IP)
		return -ENOPROTOOPT;

	int val = 0;
	switch (optname) {
	case IP_TOS:
	case IP_TTL:
	case IP_HDRINCL:
	case IP_ROUTER_ALERT:
	case IP_RECVOPTS:
	case IP_RETOPTS:
	case IP_PKTINFO:
	case IP_MTU_DISCOVER:
	case IP_RECVERR:
	case IP_RECVTTL:
	case IP_RECVTOS:
	case IP_FREEBIND:
	case IP_MULTICAST_TTL:
	case IP_MULTICAST_LOOP:
		// A full int is taken when there is room for one, else a single unsigned byte, else val
		// stays 0. A one-byte 0xff thus arrives as 255, not -1, so the -1 that asks for a default
		// below works only as an int.
		if (optlen >= (int)sizeof(int)) {
			if (get_user(val, optval.cast<const int>()))
				return -EFAULT;
		} else if (optlen >= 1) {
			u8 ucval;
			if (get_user(ucval, optval.cast<const u8>()))
				return -EFAULT;
			val = ucval;
		}
		break;
	default:
		break;
	}

	int err = 0;
	lock_sock(sk);
	switch (optname) {
	case IP_OPTIONS: {
		if (optlen > MAX_IPOPTLEN) {
			err = -EINVAL;
			break;
		}
		u8 bytes[MAX_IPOPTLEN];
		if (optlen > 0 && copy_from_user(bytes, optval, (unsigned long)optlen)) {
			err = -EFAULT;
			break;
		}
		ip_options *opt = nullptr;
		err = ip_options_get(&opt, bytes, optlen, 0);
		if (err)
			break;
		if (sk->type == SOCK_STREAM) {
			// The segments carry the new options from now on: TCP's size must leave room.
			tcp_sock *tp = tcp_sk(sk);
			tp->ip_opt_len = opt->opt_len;
			tcp_sync_mss(sk, tp->last_pmtu);
		}
		ip_options *old;
		{
			// Swapped with interrupts off, so an interrupt here sees either the old block or the
			// new one whole. The old block is freed only after it has been replaced.
			irq_guard g;
			old = inet->options;
			inet->options = opt;
		}
		kfree(old);
		break;
	}
	case IP_PKTINFO:
	case IP_RECVTTL:
	case IP_RECVTOS:
	case IP_RECVOPTS:
	case IP_RETOPTS: {
		unsigned bit = optname == IP_PKTINFO  ? IP_CMSG_PKTINFO
			       : optname == IP_RECVTTL ? IP_CMSG_TTL
			       : optname == IP_RECVTOS ? IP_CMSG_TOS
			       : optname == IP_RECVOPTS ? IP_CMSG_RECVOPTS
							: IP_CMSG_RETOPTS;
		if (val)
			inet->cmsg_flags |= bit;
		else
			inet->cmsg_flags &= ~bit;
		break;
	}
	case IP_TOS:
		// On a stream socket the low two bits, the ECN field, are not the caller's to change: with
		// 0x02 stored, a request for 0x11 becomes 0x12.
		if (sk->type == SOCK_STREAM) {
			val &= ~3;
			val |= inet->tos & 3;
		}
		// The top three bits are the precedence: 0xa0 gives 5 and needs the capability, 0x80 gives
		// 4 and does not.
		if (((val >> 5) & 7) >= 5 && !capable(cap_net_admin)) {
			err = -EPERM;
			break;
		}
		if (inet->tos != val) {
			inet->tos = val;
			sk->priority = (u32)ip_tos2prio[(val & IPTOS_TOS_MASK) >> 1];
			// The cached route belongs to the old TOS, so it is dropped when the value changes.
			// The pointer is cleared before the reference is released.
			if (dst *old = sk->dst_cache) {
				sk->dst_cache = nullptr;
				dst_release(old);
			}
		}
		break;
	case IP_TTL:
		if (optlen < 1) {
			err = -EINVAL;
			break;
		}
		if (val == -1)
			val = sysctl_ip_default_ttl;
		if (val < 1 || val > 255) {
			err = -EINVAL;
			break;
		}
		inet->ttl = val;
		break;
	case IP_HDRINCL:
		if (sk->type != SOCK_RAW) {
			err = -ENOPROTOOPT;
			break;
		}
		inet->header_include = val ? 1 : 0;
		break;
	case IP_ROUTER_ALERT:
		err = ip_ra_control(sk, val ? 1 : 0, nullptr);
		break;
	case IP_MTU_DISCOVER:
		// The unsigned compare turns away negative values as well.
		if ((unsigned)val > IP_PMTUDISC_DO) {
			err = -EINVAL;
			break;
		}
		inet->pmtu_mode = (u8)val;
		break;
	case IP_RECVERR:
		inet->recv_errors = val ? 1 : 0;
		// Switching reports off also discards those not yet read.
		if (!val)
			skb_queue_purge(&sk->error_queue);
		break;
	case IP_FREEBIND:
		if (optlen < 1) {
			err = -EINVAL;
			break;
		}
		inet->free_bind = val ? 1 : 0;
		break;
	case IP_MULTICAST_TTL:
		if (sk->type == SOCK_STREAM || optlen < 1) {
			err = -EINVAL;
			break;
		}
		if (val == -1)
			val = 1;
		if (val < 0 || val > 255) {
			err = -EINVAL;
			break;
		}
		inet->mcast_ttl = (u8)val;
		break;
	case IP_MULTICAST_LOOP:
		if (optlen < 1) {
			err = -EINVAL;
			break;
		}
		inet->mcast_loop = val ? 1 : 0;
		break;
	case IP_MULTICAST_IF: {
		if (sk->type == SOCK_STREAM) {
			err = -EINVAL;
			break;
		}
		// Zeroed first because a short argument fills only part of it: 4 bytes give just the local
		// address, and fewer leave everything 0, which clears the choice below.
		mc_request mreq = {0, 0, 0};
		if (optlen >= (int)sizeof(mreq)) {
			if (copy_from_user(&mreq, optval, sizeof(mreq))) {
				err = -EFAULT;
				break;
			}
		} else if (optlen >= 4) {
			if (copy_from_user(&mreq.local_addr, optval, 4)) {
				err = -EFAULT;
				break;
			}
		}
		if (!mreq.ifindex) {
			if (!mreq.local_addr) {
				inet->mcast_addr = 0;
				inet->mcast_ifindex = 0;
				break;
			}
			net_device *dev = ip_dev_find(mreq.local_addr);
			if (!dev) {
				err = -EADDRNOTAVAIL;
				break;
			}
			// Only the index is kept, so the device reference is returned at once. In the other
			// branch the lookup merely proves that the index exists.
			mreq.ifindex = dev->ifindex;
			dev_unref(dev);
		} else {
			net_device *dev = dev_get_by_index(mreq.ifindex);
			if (!dev) {
				err = -EADDRNOTAVAIL;
				break;
			}
			dev_unref(dev);
		}
		// A socket bound to an interface may not send its multicast through another.
		if (sk->bound_ifindex && mreq.ifindex != sk->bound_ifindex) {
			err = -EINVAL;
			break;
		}
		inet->mcast_ifindex = mreq.ifindex;
		inet->mcast_addr = mreq.local_addr;
		break;
	}
	case IP_ADD_MEMBERSHIP:
	case IP_DROP_MEMBERSHIP: {
		if (optlen < 8) {
			err = -EINVAL;
			break;
		}
		mc_request mreq = {0, 0, 0};
		// The 8-byte form lacks the interface index, which then stays 0.
		if (copy_from_user(&mreq, optval, optlen >= (int)sizeof(mreq) ? sizeof(mreq) : 8)) {
			err = -EFAULT;
			break;
		}
		err = optname == IP_ADD_MEMBERSHIP ? ip_mc_join_group(sk, &mreq)
						   : ip_mc_leave_group(sk, &mreq);
		break;
	}
	default:
		err = -ENOPROTOOPT;
		break;
	}
	release_sock(sk);
	return err;
}

// Most options only set val and share the ending after the switch. Those that return from inside
// it must call release_sock themselves first.
int ip_getsockopt(sock *sk, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen)
{
	af_inet *inet = inet_sk(sk);
	if (level != IPPROTO_IP)
		return -EOPNOTSUPP;
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;

	int val;
	lock_sock(sk);
	switch (optname) {
	case IP_OPTIONS: {
		// The options are copied to the stack under the lock, so the copy to user memory can run
		// after release_sock without inet->options being replaced underneath it.
		ip_options_room room;
		room.opt.opt_len = 0;
		if (inet->options)
			memcpy(&room, inet->options, sizeof(ip_options) + inet->options->opt_len);
		release_sock(sk);
		if (room.opt.opt_len == 0)
			return put_user(0, optlen);
		ip_options_undo(&room.opt);
		len = len < room.opt.opt_len ? len : room.opt.opt_len;
		if (put_user(len, optlen))
			return -EFAULT;
		return copy_to_user(optval, ip_options_bytes(&room.opt), (unsigned long)len) ? -EFAULT
											     : 0;
	}
	case IP_PKTINFO:
		val = (inet->cmsg_flags & IP_CMSG_PKTINFO) != 0;
		break;
	case IP_RECVTTL:
		val = (inet->cmsg_flags & IP_CMSG_TTL) != 0;
		break;
	case IP_RECVTOS:
		val = (inet->cmsg_flags & IP_CMSG_TOS) != 0;
		break;
	case IP_RECVOPTS:
		val = (inet->cmsg_flags & IP_CMSG_RECVOPTS) != 0;
		break;
	case IP_RETOPTS:
		val = (inet->cmsg_flags & IP_CMSG_RETOPTS) != 0;
		break;
	case IP_TOS:
		val = inet->tos;
		break;
	case IP_TTL:
		val = inet->ttl;
		break;
	case IP_HDRINCL:
		val = inet->header_include;
		break;
	case IP_MTU_DISCOVER:
		val = inet->pmtu_mode;
		break;
	case IP_MTU:
		// The path MTU is known only through a cached route; without one the answer is -ENOTCONN.
		if (!sk->dst_cache) {
			release_sock(sk);
			return -ENOTCONN;
		}
		val = (int)sk->dst_cache->pmtu;
		break;
	case IP_RECVERR:
		val = inet->recv_errors;
		break;
	case IP_FREEBIND:
		val = inet->free_bind;
		break;
	case IP_MULTICAST_TTL:
		val = inet->mcast_ttl;
		break;
	case IP_MULTICAST_LOOP:
		val = inet->mcast_loop;
		break;
	case IP_MULTICAST_IF: {
		u32 addr = inet->mcast_addr;
		release_sock(sk);
		len = len < 4 ? len : 4;
		if (put_user(len, optlen))
			return -EFAULT;
		return copy_to_user(optval, &addr, (unsigned long)len) ? -EFAULT : 0;
	}
	case IP_PKTOPTIONS: {
		release_sock(sk);
		if (sk->type != SOCK_STREAM)
			return -ENOPROTOOPT;
		// Builds control messages straight into the caller's buffer. The values come from the
		// socket's own settings, not from a received packet.
		msg_header msg = {};
		msg.msg_control = reinterpret_cast<void *>(optval.addr());
		msg.msg_controllen = (u32)len;
		if (inet->cmsg_flags & IP_CMSG_PKTINFO) {
			in_pktinfo info;
			info.ipi_ifindex = inet->mcast_ifindex;
			info.ipi_spec_dst.s_addr = sk->bound_addr;
			info.ipi_addr.s_addr = sk->bound_addr;
			put_cmsg(&msg, IPPROTO_IP, IP_PKTINFO, sizeof(info), &info);
		}
		if (inet->cmsg_flags & IP_CMSG_TTL) {
			int hlim = inet->mcast_ttl;
			put_cmsg(&msg, IPPROTO_IP, IP_TTL, sizeof(hlim), &hlim);
		}
		// put_cmsg lowers msg_controllen as it writes, so the difference is the space used: 100
		// bytes given and 68 left report 32.
		len -= (int)msg.msg_controllen;
		return put_user(len, optlen);
	}
	default:
		release_sock(sk);
		return -ENOPROTOOPT;
	}
	release_sock(sk);

	// A caller with 1 to 3 bytes of room gets a small value as a single byte, matching the
	// one-byte form ip_setsockopt accepts. Other values are copied as an int cut to len.
	if (len < (int)sizeof(int) && len > 0 && val >= 0 && val < 255) {
		u8 ucval = (u8)val;
		len = 1;
		if (put_user(len, optlen))
			return -EFAULT;
		return copy_to_user(optval, &ucval, 1) ? -EFAULT : 0;
	}
	len = len < (int)sizeof(int) ? len : (int)sizeof(int);
	if (put_user(len, optlen))
		return -EFAULT;
	return copy_to_user(optval, &val, (unsigned long)len) ? -EFAULT : 0;
}
