// Raw IPv4 sockets: the table of raw socks by protocol, delivery of whole datagrams with the
// ICMP type filter, ICMP error reports, sending with a kernel-built or a user-built header, and
// /proc/net/raw.
#include <abi/in.h>
#include <abi/socket.h>
#include <asm/checksum.h>
#include <tavro/errno.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/icmp.h>
#include <tavro/net/inet.h>
#include <tavro/net/ip.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/neighbour.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/raw.h>
#include <tavro/net/route.h>
#include <tavro/net/snmp.h>
#include <tavro/net/sock.h>
#include <tavro/net/udp.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/time.h>

// Keeps raw socks in chains picked by protocol number and ties them to IPv4 input, ICMP errors and
// output. An incoming datagram enters at raw_v4_input, which hands clones to the earlier matching
// socks through raw_rcv and returns the last one to the caller for the original skb; raw_recvmsg
// later takes datagrams off receive_queue. raw_sendmsg settles addresses, options and route, then
// gives ip_build_xmit a callback that copies the user's data. The chains and the inuse count
// change together in raw_v4_hash and raw_v4_unhash.
sock *raw_v4_htable[RAW_HTABLE_SIZE];

// --- the table --------------------------------------------------------------------------------

void raw_v4_hash(sock *sk)
{
	// The mask picks a valid chain only while RAW_HTABLE_SIZE is a power of two.
	sock **skp = &raw_v4_htable[sk->num & (RAW_HTABLE_SIZE - 1)];
	// Bottom halves stay off while the links change, so receive processing on this CPU cannot walk
	// a half-linked chain.
	local_bh_disable();
	if ((sk->next = *skp))
		(*skp)->pprev = &sk->next;
	*skp = sk;
	// pprev holds the address of the pointer that leads to this sock, so unlinking needs no walk;
	// non-null also marks the sock as hashed.
	sk->pprev = skp;
	raw_prot.stats[0].inuse++;
	// The table owns this reference until raw_v4_unhash drops it.
	sock_get(sk);
	local_bh_enable();
}

void raw_v4_unhash(sock *sk)
{
	local_bh_disable();
	// A sock that is not hashed has a null pprev, so a second unhash changes neither the count nor
	// the references.
	if (sk->pprev) {
		if (sk->next)
			sk->next->pprev = sk->pprev;
		*sk->pprev = sk->next;
		sk->pprev = nullptr;
		raw_prot.stats[0].inuse--;
		local_bh_enable();
		// The put comes last because it may drop the final reference, after which sk must not be
		// touched.
		sock_put(sk);
		return;
	}
	local_bh_enable();
}

// Searches from sk itself onwards, so a caller continues a search by passing the next sock. Zero
// in daddr, bound_addr or bound_ifindex matches anything; a nonzero value must equal the packet's
// source, destination or device.
sock *__raw_v4_lookup(sock *sk, unsigned short num, u32 raddr, u32 laddr, int dif)
{
	for (sock *s = sk; s; s = s->next) {
		if (s->num == num && !(s->daddr && s->daddr != raddr) &&
		    !(s->bound_addr && s->bound_addr != laddr) &&
		    !(s->bound_ifindex && s->bound_ifindex != dif))
			return s;
	}
	return nullptr;
}

// --- receiving --------------------------------------------------------------------------------

namespace {

// An ICMP datagram whose type the socket's filter drops.
bool raw_icmp_filtered(sock *sk, const skbuff *skb)
{
	u8 type;
	// If the type byte cannot be read, the datagram counts as not filtered.
	if (skb_copy_bits(skb, (int)(skb->h - skb->data), &type, 1))
		return false;
	// A set bit means drop: filter 0x100 has bit 8 set and drops type 8, echo request. Types from
	// 32 up have no bit and pass.
	if (type < 32)
		return (inet_sk(sk)->icmp_filter >> type) & 1;
	return false;
}

} // namespace

sock *raw_v4_input(skbuff *skb, iphdr *iph, int hash)
{
	sock *sk = raw_v4_htable[hash];
	if (!sk)
		return nullptr;
	sk = __raw_v4_lookup(sk, iph->protocol, iph->saddr, iph->daddr, skb->dev->ifindex);
	while (sk) {
		// The next match is found before delivery, because only the last taker may have the
		// original skb; the others need clones.
		sock *sknext =
			__raw_v4_lookup(sk->next, iph->protocol, iph->saddr, iph->daddr, skb->dev->ifindex);
		bool wants = !(iph->protocol == IPPROTO_ICMP && raw_icmp_filtered(sk, skb));
		if (wants) {
			if (!sknext)
				break;
			// A failed clone costs only this sock its copy; the walk goes on.
			if (skbuff *clone = skb_clone(skb, (int)gfp_atomic))
				raw_rcv(sk, clone);
		} else if (!sknext) {
			// The last match filtered the datagram out, so the caller gets no sock, even if
			// earlier ones received clones.
			return nullptr;
		}
		sk = sknext;
	}
	if (sk)
		sock_get(sk);
	return sk;
}

// Consumes skb either way: queued with 0 returned, or freed with 1 when the receive buffer is
// full. With rcvbuf 65536 and 60000 already charged, a truesize of 6000 is dropped; reaching the
// limit exactly is refused too.
int raw_rcv_skb(sock *sk, skbuff *skb)
{
	if (sk->rmem_alloc + (s32)skb->truesize >= sk->rcvbuf) {
		IP_INC_STATS_BH(IpInDiscards);
		kfree_skb(skb);
		return 1;
	}
	skb_charge_recv(skb, sk);
	skb->dev = nullptr;
	skb_queue_tail(&sk->receive_queue, skb);
	if (!sk->dead)
		sk->data_ready(sk, (int)skb->len);
	IP_INC_STATS_BH(IpInDelivers);
	return 0;
}

int raw_rcv(sock *sk, skbuff *skb)
{
	// Moves data back to the network header, so readers of a raw sock receive the IP header with
	// the payload.
	skb_push(skb, (unsigned)(skb->data - skb->nh));
	raw_rcv_skb(sk, skb);
	return 0;
}

void raw_err(sock *sk, skbuff *skb, u32 info)
{
	af_inet *inet = inet_sk(sk);
	auto *icmph = reinterpret_cast<icmp_header *>(skb->h);
	int type = icmph->type;
	int code = icmph->code;
	int err = 0;
	bool harderr = false;

	// Without recv_errors, only a connected sock hears of ICMP errors.
	if (!inet->recv_errors && sk->state != TCP_ESTABLISHED)
		return;
	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH:
		return;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	case ICMP_DEST_UNREACH:
		err = EHOSTUNREACH;
		// Codes above NR_ICMP_UNREACH skip the table lookup and stay a soft EHOSTUNREACH.
		if (code > NR_ICMP_UNREACH)
			break;
		err = icmp_err_convert[code].errno_value;
		harderr = icmp_err_convert[code].fatal;
		if (code == ICMP_FRAG_NEEDED) {
			// A packet too big for the path is a hard error unless the sock has path MTU discovery
			// turned off.
			harderr = inet->pmtu_mode != IP_PMTUDISC_DONT;
			err = EMSGSIZE;
		}
		break;
	}
	if (inet->recv_errors) {
		auto *iph = reinterpret_cast<iphdr *>(skb->data);
		// A sender that builds its own headers gets the quoted datagram from its IP header; others
		// get it from just behind that header.
		u8 *payload = skb->data + (inet->header_include ? 0 : ip_hdr_ihl(iph) * 4);
		ip_icmp_error(sk, skb, err, 0, info, payload);
	}
	// A soft error reaches sk->err only when recv_errors is set.
	if (inet->recv_errors || harderr) {
		sk->err = err;
		sk->error_report(sk);
	}
}

// --- sending ----------------------------------------------------------------------------------

namespace {

// Carries what the fragment callbacks need through ip_build_xmit's untyped pointer. saddr first
// holds the requested source for the route lookup, then the source the route chose.
struct raw_frag_source {
	iovec *iov;
	u32 saddr;
	rt_cache_entry *rt;
};

int raw_getfrag(const void *p, u8 *to, unsigned offset, unsigned fraglen)
{
	auto *rfv = static_cast<const raw_frag_source *>(p);
	return memcpy_fromiovecend(to, rfv->iov, (int)offset, (int)fraglen);
}

int raw_getrawfrag(const void *p, u8 *to, unsigned offset, unsigned fraglen)
{
	auto *rfv = static_cast<const raw_frag_source *>(p);
	if (memcpy_fromiovecend(to, rfv->iov, (int)offset, (int)fraglen))
		return -EFAULT;
	// Only the fragment at offset 0 holds the user's header. The fixes are made in the copy, not
	// in the user's buffer.
	if (!offset) {
		auto *iph = reinterpret_cast<iphdr *>(to);
		if (!iph->saddr)
			iph->saddr = rfv->saddr;
		// The checksum field must be zero while the sum is computed, and the sum comes after every
		// other header change.
		iph->check = 0;
		iph->tot_len = htons((u16)fraglen);
		if (!iph->id) {
			if (!(iph->frag_off & htons(IP_DF)))
				__ip_select_ident(iph, &rfv->rt->u);
		}
		iph->check = ip_fast_csum(iph, ip_hdr_ihl(iph));
	}
	return 0;
}

// A user-built header must be one that can be sent as it stands: at least the fixed part, a
// header length that fits the data, and a total length that is the data's (or left for the
// kernel to fill in).
int raw_check_user_header(const iovec *iov, int len)
{
	iphdr iph;
	if (len < (int)sizeof(iph))
		return -EINVAL;
	if (memcpy_fromiovecend(&iph, iov, 0, sizeof(iph)))
		return -EFAULT;
	unsigned ihl = ip_hdr_ihl(&iph);
	// The length counts 4-byte words: 5 is the bare 20-byte header, and 6 needs at least 24 bytes
	// of data.
	if (ihl < 5 || (int)(ihl * 4) > len)
		return -EINVAL;
	if (iph.tot_len && ntohs(iph.tot_len) != len)
		return -EINVAL;
	return 0;
}

int raw_forgot_count;

} // namespace

namespace {

int raw_sendmsg(sock *sk, msg_header *msg, int len)
{
	af_inet *inet = inet_sk(sk);
	if (len < 0 || len > 0xffff)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;

	u32 daddr;
	if (msg->msg_namelen) {
		auto *usin = static_cast<sockaddr_in *>(msg->msg_name);
		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->sin_family != AF_INET) {
			if (raw_forgot_count++ == 0)
				printk("<6>%s forgot to set AF_INET in raw sendmsg. Fix it!\n",
				       current->comm);
			// A zero family is tolerated as AF_INET; other wrong values fail.
			if (usin->sin_family)
				return -EINVAL;
		}
		daddr = usin->sin_addr.s_addr;
	} else {
		if (sk->state != TCP_ESTABLISHED)
			return -EINVAL;
		daddr = sk->daddr;
	}

	ipc_info ipc;
	ipc.addr = sk->saddr;
	ipc.opt = nullptr;
	ipc.oif = sk->bound_ifindex;
	bool free_opt = false;
	int err;
	rt_cache_entry *rt = nullptr;
	if (msg->msg_controllen) {
		err = ip_cmsg_send(msg, &ipc);
		if (err)
			return err;
		if (ipc.opt)
			free_opt = true;
	}
	raw_frag_source rfv;
	// ipc.addr comes in as the source, perhaps set by a control message; it is saved here because
	// the field then carries the destination.
	rfv.saddr = ipc.addr;
	ipc.addr = daddr;
	if (!ipc.opt)
		ipc.opt = inet->options;
	if (ipc.opt) {
		err = -EINVAL;
		if (inet->header_include)
			goto done;
		if (ipc.opt->srr_offset) {
			if (!daddr)
				goto done;
			// With a source route the lookup aims at the first hop, while ipc.addr keeps the final
			// destination.
			daddr = ipc.opt->first_hop;
		}
	}
	if (inet->header_include) {
		err = raw_check_user_header(msg->msg_iov, len);
		if (err)
			goto done;
	}
	{
		u8 tos = (u8)((inet->tos & IPTOS_TOS_MASK) | sk->dont_route);
		if (msg->msg_flags & MSG_DONTROUTE)
			tos |= ROUTE_TOS_ONLINK;
		if ((ntohl(daddr) & 0xf0000000) == 0xe0000000) {
			if (!ipc.oif)
				ipc.oif = inet->mcast_ifindex;
			if (!rfv.saddr)
				rfv.saddr = inet->mcast_addr;
		}
		err = ip_route_output(&rt, daddr, rfv.saddr, tos, ipc.oif);
		if (err)
			goto done;
	}
	err = -EACCES;
	if ((rt->route_flags & ROUTE_F_BROADCAST) && !sk->broadcast)
		goto done;
	if (msg->msg_flags & MSG_CONFIRM) {
		if (rt->u.neighbour)
			rt->u.neighbour->confirmed = jiffies;
		// An empty probe only confirms the neighbour and returns 0 without sending.
		if ((msg->msg_flags & MSG_PROBE) && !len) {
			err = 0;
			goto done;
		}
	}
	rfv.iov = msg->msg_iov;
	rfv.saddr = rt->path_src;
	rfv.rt = rt;
	if (!ipc.addr)
		ipc.addr = rt->path_dst;
	err = ip_build_xmit(sk, inet->header_include ? raw_getrawfrag : raw_getfrag, &rfv, len, &ipc,
			    rt, (int)msg->msg_flags);
done:
	// Only options from a control message are freed; inet->options still belongs to the sock.
	if (free_opt)
		kfree(ipc.opt);
	ip_rt_put(rt);
	return err < 0 ? err : len;
}

int raw_recvmsg(sock *sk, msg_header *msg, int len, int noblock, int flags, int *addr_len)
{
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (addr_len)
		*addr_len = sizeof(sockaddr_in);
	if (flags & MSG_ERRQUEUE)
		return ip_recv_error(sk, msg, len);
	int err;
	skbuff *skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
	if (!skb)
		return err;
	int copied = (int)skb->len;
	// A short buffer gets the first len bytes and MSG_TRUNC; the rest is lost when the skb is
	// freed.
	if (len < copied) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
	if (err)
		goto done;
	sock_recv_timestamp(msg, sk, skb);
	if (auto *sin = static_cast<sockaddr_in *>(msg->msg_name)) {
		sin->sin_family = AF_INET;
		sin->sin_port = 0;
		sin->sin_addr.s_addr = skb_ip_header(skb)->saddr;
		memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
	}
	if (inet_sk(sk)->cmsg_flags)
		ip_cmsg_recv(msg, skb);
	err = copied;
done:
	skb_free_datagram(sk, skb);
	return err;
}

int raw_bind(sock *sk, sockaddr *uaddr, int addr_len)
{
	auto *addr = reinterpret_cast<sockaddr_in *>(uaddr);
	if (sk->state != TCP_CLOSE || addr_len < (int)sizeof(sockaddr_in))
		return -EINVAL;
	int chk = inet_addr_type(addr->sin_addr.s_addr);
	if (addr->sin_addr.s_addr && chk != RTN_LOCAL && chk != RTN_MULTICAST &&
	    chk != RTN_BROADCAST)
		return -EADDRNOTAVAIL;
	// bound_addr filters incoming datagrams and saddr is the sending source. A multicast or
	// broadcast address can serve only as the first, so saddr returns to 0.
	sk->bound_addr = sk->saddr = addr->sin_addr.s_addr;
	if (chk == RTN_MULTICAST || chk == RTN_BROADCAST)
		sk->saddr = 0;
	// The cached route was made for the earlier source address.
	if (dst *old = sk->dst_cache) {
		sk->dst_cache = nullptr;
		dst_release(old);
	}
	return 0;
}

void raw_close(sock *sk, long)
{
	ip_ra_control(sk, 0, nullptr);
	inet_sock_release(sk);
}

int raw_init(sock *sk)
{
	if (sk->num == IPPROTO_ICMP)
		inet_sk(sk)->icmp_filter = 0;
	return 0;
}

int raw_setsockopt(sock *sk, int level, int optname, user_ptr<const void> optval, int optlen)
{
	if (level != SOL_RAW)
		return ip_setsockopt(sk, level, optname, optval, optlen);
	if (optname != ICMP_FILTER)
		return -ENOPROTOOPT;
	if (sk->num != IPPROTO_ICMP)
		return -EOPNOTSUPP;
	if (optlen > 4)
		optlen = 4;
	if (optlen < 0)
		optlen = 0;
	// Starting from the current filter lets a short optlen replace only the leading bytes: with
	// optlen 1, types 0 to 7 change on this little-endian machine.
	u32 filter = inet_sk(sk)->icmp_filter;
	if (copy_from_user(&filter, optval, (unsigned long)optlen))
		return -EFAULT;
	inet_sk(sk)->icmp_filter = filter;
	return 0;
}

int raw_getsockopt(sock *sk, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen)
{
	if (level != SOL_RAW)
		return ip_getsockopt(sk, level, optname, optval, optlen);
	if (optname != ICMP_FILTER)
		return -ENOPROTOOPT;
	if (sk->num != IPPROTO_ICMP)
		return -EOPNOTSUPP;
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (len > 4)
		len = 4;
	// The caller learns the length really used: asking for 16 yields 4.
	if (put_user(len, optlen))
		return -EFAULT;
	u32 filter = inet_sk(sk)->icmp_filter;
	if (copy_to_user(optval, &filter, (unsigned long)len))
		return -EFAULT;
	return 0;
}

int raw_ioctl(sock *sk, unsigned cmd, unsigned long arg)
{
	switch (cmd) {
	case 0x7472:
		return put_user((int)sk->wmem_alloc, user_ptr<int>(arg));
	case 0x467f: {
		int amount = 0;
		{
			// The guard covers reading the head skb's length; put_user runs after it, since
			// touching user memory may fault.
			irq_guard g;
			skbuff *skb = sk->receive_queue.next;
			if (skb != skb_queue_anchor(&sk->receive_queue))
				amount = (int)skb->len;
		}
		return put_user(amount, user_ptr<int>(arg));
	}
	default:
		return -ENOIOCTLCMD;
	}
}

void get_raw_sock(sock *sp, char *tmpbuf, int i)
{
	unsigned inode = 0;
	unsigned uid = 0;
	if (sp->socket && sp->socket->inode) {
		inode = sp->socket->inode->i_ino;
		uid = sp->socket->inode->i_uid;
	}
	sprintf(tmpbuf, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %ld %d %p",
		i, sp->bound_addr, sp->num, sp->daddr, 0, sp->state, (unsigned)sp->wmem_alloc,
		(unsigned)sp->rmem_alloc, 0, 0ul, 0u, (int)uid, 0, (long)inode, sp->refcount,
		static_cast<void *>(sp));
}

} // namespace

int raw_get_info(char *buffer, char **start, long offset, int length)
{
	return inet_sock_table_info(raw_v4_htable, RAW_HTABLE_SIZE, get_raw_sock, buffer, start,
				    offset, length);
}

// Entries are positional and must follow the field order of prot; connect and disconnect are
// borrowed from UDP.
prot raw_prot = {
	raw_close,
	udp_connect,
	udp_disconnect,
	nullptr,
	raw_ioctl,
	raw_init,
	nullptr,
	nullptr,
	raw_setsockopt,
	raw_getsockopt,
	raw_sendmsg,
	raw_recvmsg,
	raw_bind,
	raw_rcv_skb,
	raw_v4_hash,
	raw_v4_unhash,
	nullptr,
	"RAW",
	{},
};

// The hashed raw socks, for /proc/net/sockstat.
int raw_sockets_in_use()
{
	return raw_prot.stats[0].inuse;
}
