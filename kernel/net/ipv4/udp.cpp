// UDP: the socket table and its local ports, the demultiplexing lookup, sending with the
// checksum computed while copying, receiving with the checksum verified while copying, ICMP
// error reports, connect and disconnect, and /proc/net/udp.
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
#include <tavro/net/neighbour.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/route.h>
#include <tavro/net/snmp.h>
#include <tavro/net/sock.h>
#include <tavro/net/tcp.h>
#include <tavro/net/udp.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/time.h>

// Carries datagrams between socks and the IP layer. A sock gets its port and its place in udp_hash
// together, in udp_v4_get_port, and udp_v4_unhash takes both away; the table holds one reference
// to each sock in it. Going out, udp_sendmsg settles addresses and route, and ip_build_xmit calls
// back a getfrag routine to fill each fragment. Coming in, udp_rcv validates the header and picks
// the sock or socks, udp_queue_rcv_skb charges and queues, and udp_recvmsg later copies to the
// user and finishes the checksum. Chains are changed with bottom halves masked, because udp_rcv
// walks them from there.
sock *udp_hash[UDP_HTABLE_SIZE];
// The last port chosen automatically, where the next search begins. Its initial 0 lies below the
// range and is replaced by the low end.
int udp_port_rover;

// --- ports ------------------------------------------------------------------------------------

int udp_v4_get_port(sock *sk, unsigned short snum)
{
	// Choosing the port and linking the sock must be one step, and a receive in a bottom half must
	// not meet a half-linked chain.
	local_bh_disable();
	if (snum == 0) {
		int low = sysctl_local_port_range[0];
		int high = sysctl_local_port_range[1];
		int best_size_so_far = 32767;
		int best = udp_port_rover;
		// The range may have been changed through sysctl since the rover was last set.
		if (best > high || best < low)
			best = udp_port_rover = low;
		int result = best;
		bool found = false;
		// First pass: one candidate port for each chain. An empty chain wins at once, since no
		// sock can hold its port; otherwise the shortest chain is remembered.
		for (int i = 0; i < UDP_HTABLE_SIZE; i++, result++) {
			sock *s = udp_hash[result & (UDP_HTABLE_SIZE - 1)];
			if (!s) {
				// Wraps into the range without leaving the chain, as only multiples of the table
				// size are taken off. With 128 chains, low 1024 and high 4999, port 5003 becomes
				// 1024 + (3979 & 127) = 1035, and both lie in chain 11.
				if (result > high)
					result = low + ((result - low) & (UDP_HTABLE_SIZE - 1));
				found = true;
				break;
			}
			int size = 0;
			do {
				// Counting stops once this chain cannot beat the best, so long chains are not
				// walked to their end.
				if (++size >= best_size_so_far)
					break;
			} while ((s = s->next));
			if (size < best_size_so_far) {
				best_size_so_far = size;
				best = result;
			}
		}
		if (!found) {
			result = best;
			// Second pass, when no chain was empty: steps of the table size visit the ports of the
			// shortest chain alone. With 128 chains there are 65536 / 128 = 512 of them.
			for (int i = 0; i < (1 << 16) / UDP_HTABLE_SIZE && i < 512;
			     i++, result += UDP_HTABLE_SIZE) {
				// Wrapped before the test, since the first pass may have remembered a number above
				// high.
				if (result > high)
					result = low + ((result - low) & (UDP_HTABLE_SIZE - 1));
				bool used = false;
				// Stricter than an explicit bind: any sock on this port rules it out, whatever its
				// address, device or reuse setting.
				for (sock *s = udp_hash[result & (UDP_HTABLE_SIZE - 1)]; s; s = s->next)
					if (s->num == result) {
						used = true;
						break;
					}
				if (!used) {
					found = true;
					break;
				}
			}
			if (!found)
				goto fail;
		}
		udp_port_rover = snum = (unsigned short)result;
	} else {
		for (sock *s = udp_hash[snum & (UDP_HTABLE_SIZE - 1)]; s; s = s->next) {
			if (s != sk && s->num == snum && s->bound_ifindex == sk->bound_ifindex &&
			    (!s->bound_addr || !sk->bound_addr || s->bound_addr == sk->bound_addr) &&
			    (!s->reuse || !sk->reuse))
				goto fail;
		}
	}
	sk->num = snum;
	// pprev is non-null exactly while the sock is in the table, so it is linked, counted and
	// referenced once.
	if (!sk->pprev) {
		sock **skp = &udp_hash[snum & (UDP_HTABLE_SIZE - 1)];
		if ((sk->next = *skp))
			(*skp)->pprev = &sk->next;
		*skp = sk;
		// Points at whichever pointer leads to this sock, the chain head or a neighbour's next, so
		// unlinking needs no walk.
		sk->pprev = skp;
		udp_prot.stats[0].inuse++;
		// The table's own reference, dropped in udp_v4_unhash.
		sock_get(sk);
	}
	local_bh_enable();
	return 0;

fail:
	local_bh_enable();
	// Just a failure mark and not an errno; the sock has not been altered.
	return 1;
}

void udp_v4_hash(sock *)
{
	// A UDP sock enters the table with its port, never through here.
	BUG();
}

void udp_v4_unhash(sock *sk)
{
	local_bh_disable();
	// A sock not in the table is left alone, so a repeated call does no harm.
	if (sk->pprev) {
		if (sk->next)
			sk->next->pprev = sk->pprev;
		*sk->pprev = sk->next;
		sk->pprev = nullptr;
		sk->num = 0;
		udp_prot.stats[0].inuse--;
		local_bh_enable();
		// This may be the last reference, so it comes after every other use of the sock.
		sock_put(sk);
		return;
	}
	local_bh_enable();
}

// --- lookup -----------------------------------------------------------------------------------

sock *udp_v4_lookup_longway(u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
	// Each of four optional fields is a wildcard when zero, excludes the sock when it differs and
	// adds a point when it matches. For one datagram, a sock with only its port set scores 0, one
	// also bound to the address 1, and one connected to the sender as well 3. No reference is
	// taken.
	sock *result = nullptr;
	int badness = -1;
	unsigned short hnum = ntohs(dport);
	for (sock *sk = udp_hash[hnum & (UDP_HTABLE_SIZE - 1)]; sk; sk = sk->next) {
		if (sk->num != hnum)
			continue;
		int score = 0;
		if (sk->bound_addr) {
			if (sk->bound_addr != daddr)
				continue;
			score++;
		}
		if (sk->daddr) {
			if (sk->daddr != saddr)
				continue;
			score++;
		}
		if (sk->dport) {
			if (sk->dport != sport)
				continue;
			score++;
		}
		if (sk->bound_ifindex) {
			if (sk->bound_ifindex != dif)
				continue;
			score++;
		}
		// Four is the highest score, so no later sock can do better.
		if (score == 4)
			return sk;
		// Starting from -1 lets a score of 0 win. Ties go to the sock met first, which is the one
		// hashed latest, as new socks enter at the head.
		if (score > badness) {
			result = sk;
			badness = score;
		}
	}
	return result;
}

sock *udp_v4_lookup(u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
	sock *sk = udp_v4_lookup_longway(saddr, sport, daddr, dport, dif);
	// The reference belongs to the caller, who must give it back with sock_put, as udp_err does.
	if (sk)
		sock_get(sk);
	return sk;
}

// --- checksums --------------------------------------------------------------------------------

u16 udp_check(const udp_header *, unsigned len, u32 saddr, u32 daddr, u32 base)
{
	// base already covers header and data; only the pseudo-header is added before folding.
	return csum_tcpudp_magic(saddr, daddr, len, IPPROTO_UDP, base);
}

// --- sending ----------------------------------------------------------------------------------

namespace {

// What udp_sendmsg passes through ip_build_xmit to the getfrag routines: the header, the
// pseudo-header addresses in network order, the user's data and the running sum.
struct udp_fakehdr {
	udp_header uh;
	u32 saddr;
	u32 daddr;
	iovec *iov;
	// The unfolded sum, carried from one fragment's call to the next.
	u32 wcheck;
};

// Offsets count from the UDP header. The fragment at offset 0 must be requested last, because its
// header carries a checksum over all the data, which is complete only once the others have been
// added to wcheck.
int udp_getfrag(const void *p, u8 *to, unsigned offset, unsigned fraglen)
{
	auto *ufh = static_cast<udp_fakehdr *>(const_cast<void *>(p));
	if (offset == 0) {
		if (csum_partial_copy_fromiovecend(to + sizeof(udp_header), ufh->iov, 0,
						   fraglen - sizeof(udp_header), &ufh->wcheck))
			return -EFAULT;
		// The 8-byte header is two aligned words: summed here rather than by the block
		// routine, whose alignment steps cost more than the sum.
		u32 w[2];
		static_assert(sizeof(udp_header) == sizeof(w));
		// The checksum field is still 0 from udp_sendmsg, so it adds nothing to its own sum.
		memcpy(w, &ufh->uh, sizeof(w));
		u64 s = (u64)ufh->wcheck + w[0] + w[1];
		// Brings the carry back into the low 32 bits: 0xffffffff + 2 gives 0x100000001, which
		// becomes 2. Three 32-bit terms carry at most 2, so one round is enough.
		s = (s & 0xffffffff) + (s >> 32);
		ufh->wcheck = (u32)s;
		ufh->uh.check = csum_tcpudp_magic(ufh->saddr, ufh->daddr, ntohs(ufh->uh.len),
						  IPPROTO_UDP, ufh->wcheck);
		// A zero on the wire means that no checksum was sent. 0xffff is the same value in ones'
		// complement, so a computed zero is sent that way.
		if (ufh->uh.check == 0)
			ufh->uh.check = 0xffff;
		memcpy(to, &ufh->uh, sizeof(udp_header));
		return 0;
	}
	// The iovec holds data without the 8 header bytes: fragment offset 1480 starts at data byte
	// 1472.
	if (csum_partial_copy_fromiovecend(to, ufh->iov, (int)(offset - sizeof(udp_header)), fraglen,
					   &ufh->wcheck))
		return -EFAULT;
	return 0;
}

// The header goes out with its checksum still 0, and with no sum to complete the fragments may
// come in any order.
int udp_getfrag_nosum(const void *p, u8 *to, unsigned offset, unsigned fraglen)
{
	auto *ufh = static_cast<udp_fakehdr *>(const_cast<void *>(p));
	if (offset == 0) {
		memcpy(to, &ufh->uh, sizeof(udp_header));
		return memcpy_fromiovecend(to + sizeof(udp_header), ufh->iov, 0,
					   (int)(fraglen - sizeof(udp_header)));
	}
	return memcpy_fromiovecend(to, ufh->iov, (int)(offset - sizeof(udp_header)), (int)fraglen);
}

bool is_multicast(u32 addr)
{
	return (ntohl(addr) & 0xf0000000) == 0xe0000000;
}

} // namespace

int udp_sendmsg(sock *sk, msg_header *msg, int len)
{
	af_inet *inet = inet_sk(sk);
	if (len < 0 || len > 0xffff)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;

	udp_fakehdr ufh;
	// Says whether the sock's cached route may be used and refreshed. Whatever may make this one
	// datagram's route differ clears it: control data, a source route, an on-link demand or a
	// multicast address. A named destination never sets it.
	int connected = 0;
	if (msg->msg_name) {
		auto *usin = static_cast<sockaddr_in *>(msg->msg_name);
		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->sin_family != AF_INET && usin->sin_family != AF_UNSPEC)
			return -EINVAL;
		ufh.daddr = usin->sin_addr.s_addr;
		ufh.uh.dest = usin->sin_port;
		if (ufh.uh.dest == 0)
			return -EINVAL;
	} else {
		// TCP_ESTABLISHED is the mark udp_connect leaves on a sock with a fixed peer.
		if (sk->state != TCP_ESTABLISHED)
			return -ENOTCONN;
		ufh.daddr = sk->daddr;
		ufh.uh.dest = sk->dport;
		connected = 1;
	}

	ipc_info ipc;
	ipc.addr = sk->saddr;
	ufh.uh.source = sk->sport;
	ipc.opt = nullptr;
	ipc.oif = sk->bound_ifindex;
	bool free_opt = false;
	if (msg->msg_controllen) {
		int err = ip_cmsg_send(msg, &ipc);
		if (err)
			return err;
		// Options that came with this message are ours to free at out; the sock's own, taken
		// below, are not.
		if (ipc.opt)
			free_opt = true;
		connected = 0;
	}
	if (!ipc.opt)
		ipc.opt = inet->options;

	// Until here ipc.addr held the wanted source, which control data could replace; from the next
	// line on it holds the destination.
	ufh.saddr = ipc.addr;
	ipc.addr = ufh.daddr;
	u32 daddr = ufh.daddr;
	int err;
	rt_cache_entry *rt = nullptr;
	if (ipc.opt && ipc.opt->srr_offset) {
		if (!daddr) {
			err = -EINVAL;
			goto out;
		}
		// Only the route lookup aims at the first hop. ufh.daddr keeps the address given by the
		// caller.
		daddr = ipc.opt->first_hop;
		connected = 0;
	}
	{
		u8 tos = (u8)(inet->tos & IPTOS_TOS_MASK);
		if (sk->dont_route || (msg->msg_flags & MSG_DONTROUTE) ||
		    (ipc.opt && (ipc.opt->flags & IPOPT_F_STRICT_ROUTE))) {
			tos |= ROUTE_TOS_ONLINK;
			connected = 0;
		}
		if (is_multicast(daddr)) {
			if (!ipc.oif)
				ipc.oif = inet->mcast_ifindex;
			if (!ufh.saddr)
				ufh.saddr = inet->mcast_addr;
			connected = 0;
		}
		if (connected && sk->dst_cache) {
			dst *d = sk->dst_cache;
			// A refusing check has released the sock's reference itself.
			if (d->obsolete && (!d->ops->check || !d->ops->check(d, 0))) {
				sk->dst_cache = nullptr;
			} else {
				// Takes its own reference, so the release at out is right for a cached route and a
				// fresh one alike.
				rt = rt_entry(dst_clone(d));
			}
		}
		if (!rt) {
			err = ip_route_output(&rt, daddr, ufh.saddr, tos, ipc.oif);
			if (err)
				goto out;
			err = -EACCES;
			if ((rt->route_flags & ROUTE_F_BROADCAST) && !sk->broadcast)
				goto out;
			if (connected) {
				dst *old = sk->dst_cache;
				// The sock points at the new route before the old one is released, so it is never
				// left with a released pointer.
				sk->dst_cache = dst_clone(&rt->u);
				if (old)
					dst_release(old);
			}
		}
	}
	if (msg->msg_flags & MSG_CONFIRM) {
		if (rt->u.neighbour)
			rt->u.neighbour->confirmed = jiffies;
		if ((msg->msg_flags & MSG_PROBE) && !len) {
			err = 0;
			goto out;
		}
	}
	// The checksum covers both addresses, so blanks must be filled from the route before any
	// fragment is built.
	ufh.saddr = rt->path_src;
	if (!ipc.addr)
		ufh.daddr = ipc.addr = rt->path_dst;
	ufh.uh.len = htons((u16)(len + sizeof(udp_header)));
	ufh.uh.check = 0;
	ufh.iov = msg->msg_iov;
	ufh.wcheck = 0;
	err = ip_build_xmit(sk, sk->no_checksum == 1 ? udp_getfrag_nosum : udp_getfrag, &ufh,
			    len + (int)sizeof(udp_header), &ipc, rt, (int)msg->msg_flags);

// Every path after the control data is read leaves through here, so the route and the message's
// options are given up in one place.
out:
	ip_rt_put(rt);
	if (free_opt)
		kfree(ipc.opt);
	if (!err) {
		UDP_INC_STATS_USER(UdpOutDatagrams);
		return len;
	}
	return err;
}

// --- receiving --------------------------------------------------------------------------------

namespace {

// The whole datagram's sum, from the pseudo-header sum left in csum.
u16 __udp_checksum_complete(skbuff *skb)
{
	// Intact data folds to 0, so a nonzero result means damage.
	return csum_fold(skb_checksum(skb, 0, (int)skb->len, skb->csum));
}
bool udp_checksum_complete(skbuff *skb)
{
	return skb->ip_summed != CHECKSUM_UNNECESSARY && __udp_checksum_complete(skb);
}

} // namespace

int udp_recvmsg(sock *sk, msg_header *msg, int len, int noblock, int flags, int *addr_len)
{
	if (addr_len)
		*addr_len = sizeof(sockaddr_in);
	if (flags & MSG_ERRQUEUE)
		return ip_recv_error(sk, msg, len);

	int err;
	skbuff *skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
	if (!skb)
		return err;

	// With 100 data bytes and room for 50, copied drops to 50 and MSG_TRUNC is set; the remainder
	// goes with the skb.
	int copied = (int)skb->len - (int)sizeof(udp_header);
	if (copied > len) {
		copied = len;
		msg->msg_flags |= MSG_TRUNC;
	}
	if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
		err = skb_copy_datagram_iovec(skb, sizeof(udp_header), msg->msg_iov, copied);
	} else if (msg->msg_flags & MSG_TRUNC) {
		// The checksum also covers bytes that will not be copied, so a cut datagram is verified
		// whole before the copy.
		if (__udp_checksum_complete(skb))
			goto csum_copy_err;
		err = skb_copy_datagram_iovec(skb, sizeof(udp_header), msg->msg_iov, copied);
	} else {
		// When everything fits, one pass copies and sums. -EINVAL stands for a bad sum; other
		// errors just free the datagram.
		err = skb_copy_and_csum_datagram_iovec(skb, sizeof(udp_header), msg->msg_iov);
		if (err == -EINVAL)
			goto csum_copy_err;
	}
	if (err)
		goto out_free;

	sock_recv_timestamp(msg, sk, skb);
	if (auto *sin = static_cast<sockaddr_in *>(msg->msg_name)) {
		sin->sin_family = AF_INET;
		sin->sin_port = reinterpret_cast<udp_header *>(skb->h)->source;
		sin->sin_addr.s_addr = skb_ip_header(skb)->saddr;
		memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
	}
	if (inet_sk(sk)->cmsg_flags)
		ip_cmsg_recv(msg, skb);
	err = copied;

out_free:
	skb_free_datagram(sk, skb);
	return err;

csum_copy_err:
	UDP_INC_STATS_BH(UdpInErrors);
	// A peeked datagram is still queued and would fail every later read, so it must be taken off.
	// Without MSG_PEEK it has already left the queue.
	if (flags & MSG_PEEK) {
		bool unlinked = false;
		{
			irq_guard g;
			// Another reader may have taken it meanwhile. Only whoever unlinks it may drop the
			// queue's reference.
			if (sk->receive_queue.next == skb) {
				__skb_unlink(skb, &sk->receive_queue);
				unlinked = true;
			}
		}
		if (unlinked)
			kfree_skb(skb);
	}
	skb_free_datagram(sk, skb);
	return -EAGAIN;
}

int udp_queue_rcv_skb(sock *sk, skbuff *skb)
{
	// The charge is truesize, the memory used, not the data length: with 65000 charged and a limit
	// of 65536, a buffer of 600 is refused. The skb is consumed either way.
	if (sk->rmem_alloc + (s32)skb->truesize >= sk->rcvbuf) {
		UDP_INC_STATS_BH(UdpInErrors);
		IP_INC_STATS_BH(IpInDiscards);
		// Takes back the delivery that udp_rcv counted before the sock was known to be full.
		ip_statistics[0].IpInDelivers--;
		kfree_skb(skb);
		return -1;
	}
	// Charged and queued in one masked stretch (skb_charge_recv's work, then the queue).
	skb->sk = sk;
	// Returns the charge made below when the skb is freed.
	skb->destructor = sock_rfree;
	skb->dev = nullptr;
	{
		irq_guard g;
		sk->rmem_alloc += (s32)skb->truesize;
		__skb_queue_tail(&sk->receive_queue, skb);
	}
	if (!sk->dead)
		sk->data_ready(sk, (int)skb->len);
	UDP_INC_STATS_BH(UdpInDatagrams);
	return 0;
}

namespace {

bool udp_v4_mcast_next_match(sock *s, u16 num, u32 raddr, u16 rport, u32 laddr, int dif)
{
	// Zero fields are wildcards as in the single lookup, but there is no score: each sock that
	// matches gets the datagram.
	return s->num == num && (!s->daddr || s->daddr == raddr) &&
	       (!s->dport || s->dport == rport) && (!s->bound_addr || s->bound_addr == laddr) &&
	       (!s->bound_ifindex || s->bound_ifindex == dif);
}

int udp_v4_mcast_deliver(skbuff *skb, udp_header *uh, u32 saddr, u32 daddr)
{
	int dif = skb->dev->ifindex;
	u16 num = ntohs(uh->dest);
	sock *last = nullptr;
	for (sock *s = udp_hash[num & (UDP_HTABLE_SIZE - 1)]; s; s = s->next) {
		if (!udp_v4_mcast_next_match(s, num, saddr, uh->source, daddr, dif))
			continue;
		// Delivery lags one match behind, so the last sock gets the original and a lone receiver
		// needs no clone; three matches cost two clones. If a clone fails, only that sock misses
		// out.
		if (last) {
			if (skbuff *skb1 = skb_clone(skb, (int)gfp_atomic))
				udp_queue_rcv_skb(last, skb1);
		}
		last = s;
	}
	if (last)
		udp_queue_rcv_skb(last, skb);
	else
		kfree_skb(skb);
	return 0;
}

void udp_checksum_init(skbuff *skb, udp_header *uh, unsigned short ulen, u32 saddr, u32 daddr)
{
	// A zero field means that the sender computed no checksum, so there is nothing to verify.
	if (uh->check == 0) {
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	} else if (skb->ip_summed == CHECKSUM_HW) {
		// Set in advance for the case that the device's sum proves right; a mismatch puts
		// CHECKSUM_NONE back and leaves the check to software.
		skb->ip_summed = CHECKSUM_UNNECESSARY;
		if (!csum_tcpudp_magic(saddr, daddr, ulen, IPPROTO_UDP, skb->csum))
			return;
		if (net_ratelimit())
			printk("<7>udp v4 hw csum failure.\n");
		skb->ip_summed = CHECKSUM_NONE;
	}
	// Only the pseudo-header is summed now; the data is added when it is copied or checked.
	if (skb->ip_summed != CHECKSUM_UNNECESSARY)
		skb->csum = csum_tcpudp_nofold(saddr, daddr, ulen, IPPROTO_UDP, 0);
}

} // namespace

int udp_rcv(skbuff *skb)
{
	iphdr *iph = skb_ip_header(skb);
	rt_cache_entry *rt = rt_entry(skb->dst);
	// The addresses are saved before the pull, which may move the header data; for the same reason
	// uh is read from skb->h only afterwards.
	u32 saddr = iph->saddr;
	u32 daddr = iph->daddr;
	int len = (int)skb->len;
	udp_header *uh;
	unsigned short ulen;
	sock *sk;

	IP_INC_STATS_BH(IpInDelivers);
	if (!pskb_may_pull(skb, sizeof(udp_header)))
		goto no_header;
	uh = reinterpret_cast<udp_header *>(skb->h);
	ulen = ntohs(uh->len);
	// The UDP length must cover its own header and fit in what arrived. With 60 bytes present, 50
	// is trimmed to 50, while 70 or 7 is dropped.
	if (ulen > len || ulen < sizeof(udp_header))
		goto short_packet;
	if (ulen < skb->len && ___pskb_trim(skb, ulen, 0))
		goto short_packet;
	udp_checksum_init(skb, uh, ulen, saddr, daddr);

	if (rt->route_flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST))
		return udp_v4_mcast_deliver(skb, uh, saddr, daddr);

	// No reference taken: the hash holds the sock, and nothing that unhashes or frees it
	// runs until this bottom half returns.
	sk = udp_v4_lookup_longway(saddr, uh->source, daddr, uh->dest, skb->dev->ifindex);
	if (sk) {
		udp_queue_rcv_skb(sk, skb);
		return 0;
	}
	// Verified before answering: with a bad checksum the port itself may be damaged, and an ICMP
	// reply could blame the wrong sender.
	if (udp_checksum_complete(skb)) {
		const u8 *s = reinterpret_cast<const u8 *>(&saddr);
		const u8 *d = reinterpret_cast<const u8 *>(&daddr);
		if (net_ratelimit())
			printk("<7>UDP: bad checksum. From %d.%d.%d.%d:%d to %d.%d.%d.%d:%d ulen %d\n",
			       s[0], s[1], s[2], s[3], ntohs(uh->source), d[0], d[1], d[2], d[3],
			       ntohs(uh->dest), ulen);
		goto no_header;
	}
	UDP_INC_STATS_BH(UdpNoPorts);
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
	kfree_skb(skb);
	return 0;

short_packet:
	if (net_ratelimit())
		printk("<7>UDP: short packet: %d/%d\n", ulen, len);
no_header:
	UDP_INC_STATS_BH(UdpInErrors);
	kfree_skb(skb);
	return 0;
}

// --- ICMP errors ------------------------------------------------------------------------------

void udp_err(skbuff *skb, u32 info)
{
	// The data starts with the quoted IP header of a datagram sent from here, while skb->h is the
	// ICMP header around it.
	auto *iph = reinterpret_cast<iphdr *>(skb->data);
	auto *uh = reinterpret_cast<udp_header *>(skb->data + ip_hdr_ihl(iph) * 4);
	auto *icmph = reinterpret_cast<icmp_header *>(skb->h);
	int type = icmph->type;
	int code = icmph->code;

	// The quoted datagram was outgoing, so its destination is the remote side and the pairs are
	// swapped for the lookup.
	sock *sk = udp_v4_lookup(iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev->ifindex);
	if (!sk) {
		ICMP_INC_STATS_BH(IcmpInErrors);
		return;
	}
	int err = 0;
	bool harderr = false;
	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH:
		goto out;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	case ICMP_DEST_UNREACH:
		// Unless path MTU discovery is off for the sock, the sender must learn that its datagram
		// was too big.
		if (code == ICMP_FRAG_NEEDED) {
			if (inet_sk(sk)->pmtu_mode != IP_PMTUDISC_DONT) {
				err = EMSGSIZE;
				harderr = true;
				break;
			}
			goto out;
		}
		err = EHOSTUNREACH;
		// Codes beyond the table keep EHOSTUNREACH and stay soft.
		if (code <= NR_ICMP_UNREACH) {
			harderr = icmp_err_convert[code].fatal;
			err = icmp_err_convert[code].errno_value;
		}
		break;
	}
	// Without recv_errors, only a hard error on a connected sock is reported; with it, every error
	// reaching this point is queued with its details.
	if (!inet_sk(sk)->recv_errors) {
		if (!harderr || sk->state != TCP_ESTABLISHED)
			goto out;
	} else {
		ip_icmp_error(sk, skb, err, uh->dest, info, reinterpret_cast<u8 *>(uh + 1));
	}
	sk->err = err;
	sk->error_report(sk);
out:
	sock_put(sk);
}

// --- connect, disconnect, close, ioctl --------------------------------------------------------

int udp_connect(sock *sk, sockaddr *uaddr, int addr_len)
{
	auto *usin = reinterpret_cast<sockaddr_in *>(uaddr);
	if (addr_len < (int)sizeof(*usin))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;
	// The old route goes first, so even a failed connect leaves the sock without a cached route.
	if (dst *old = sk->dst_cache) {
		sk->dst_cache = nullptr;
		dst_release(old);
	}
	rt_cache_entry *rt;
	u8 tos = (u8)(inet_sk(sk)->tos | sk->dont_route);
	int err = ip_route_output(&rt, usin->sin_addr.s_addr, sk->saddr, tos, sk->bound_ifindex);
	if (err)
		return err;
	// The first lookup serves to fill in a missing address; the second asks for the route of the
	// now complete pair. Both are read before the first route is released.
	if (!usin->sin_addr.s_addr || !sk->saddr) {
		u32 d = rt->path_dst, s = rt->path_src;
		ip_rt_put(rt);
		err = ip_route_output(&rt, d, s, tos, sk->bound_ifindex);
		if (err)
			return err;
	}
	if ((rt->route_flags & ROUTE_F_BROADCAST) && !sk->broadcast) {
		ip_rt_put(rt);
		return -EACCES;
	}
	// Only unset addresses are filled in, so one chosen by bind survives.
	if (!sk->saddr)
		sk->saddr = rt->path_src;
	if (!sk->bound_addr)
		sk->bound_addr = rt->path_src;
	sk->daddr = rt->path_dst;
	sk->dport = usin->sin_port;
	sk->state = TCP_ESTABLISHED;
	inet_sk(sk)->ip_id = (u16)jiffies;
	// The reference from the lookup passes to the sock, so nothing is released here.
	sk->dst_cache = &rt->u;
	return 0;
}

int udp_disconnect(sock *sk, int)
{
	sk->state = TCP_CLOSE;
	sk->daddr = 0;
	sk->dport = 0;
	sk->bound_ifindex = 0;
	// An address the user bound is kept; one filled in by connect is dropped.
	if (!(sk->user_locks & SOCK_BINDADDR_LOCK)) {
		sk->bound_addr = 0;
		sk->saddr = 0;
	}
	// Likewise, a port chosen automatically is given up: unhash removes the sock from the table
	// and clears num.
	if (!(sk->user_locks & SOCK_BINDPORT_LOCK)) {
		sk->prot->unhash(sk);
		sk->sport = 0;
	}
	if (dst *old = sk->dst_cache) {
		sk->dst_cache = nullptr;
		dst_release(old);
	}
	return 0;
}

void udp_close(sock *sk, long)
{
	inet_sock_release(sk);
}

int udp_ioctl(sock *sk, unsigned cmd, unsigned long arg)
{
	switch (cmd) {
	case 0x7472: // bytes not yet sent
		return put_user((int)sk->wmem_alloc, user_ptr<int>(arg));
	case 0x467f: { // bytes readable
		unsigned amount = 0;
		{
			// Keeps the first datagram from being taken and freed between the test and the reading
			// of its length.
			irq_guard g;
			skbuff *skb = sk->receive_queue.next;
			// Counts the first datagram only, without its header, since one read returns one
			// datagram. An empty queue gives 0.
			if (skb != skb_queue_anchor(&sk->receive_queue))
				amount = skb->len - sizeof(udp_header);
		}
		return put_user((int)amount, user_ptr<int>(arg));
	}
	default:
		return -ENOIOCTLCMD;
	}
}

// --- /proc/net/udp ----------------------------------------------------------------------------

namespace {

void udp_format_sock(sock *sp, char *tmpbuf, int i)
{
	unsigned inode = 0;
	unsigned uid = 0;
	// A sock with no socket attached is listed with inode and uid 0.
	if (sp->socket && sp->socket->inode) {
		inode = sp->socket->inode->i_ino;
		uid = sp->socket->inode->i_uid;
	}
	sprintf(tmpbuf, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %ld %d %p",
		i, sp->bound_addr, sp->num, sp->daddr, ntohs(sp->dport), sp->state,
		(unsigned)sp->wmem_alloc, (unsigned)sp->rmem_alloc, 0, 0ul, 0u, (int)uid, 0,
		(long)inode, sp->refcount, static_cast<void *>(sp));
}

} // namespace

int inet_sock_table_info(sock *const *table, int size, void (*format)(sock *, char *, int),
			 char *buffer, char **start, long offset, int length)
{
	char tmpbuf[129];
	int len = 0;
	// Every line is exactly 128 bytes, so pos, the end of the current line in the whole listing,
	// tells which lines to skip without formatting them.
	long pos = 128;
	if (offset < 128)
		len += sprintf(buffer, "%-127s\n",
			       "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
			       "retrnsmt   uid  timeout inode");
	local_bh_disable();
	for (int i = 0; i < size; i++) {
		for (sock *sk = table[i]; sk; sk = sk->next) {
			if (sk->family != AF_INET)
				continue;
			pos += 128;
			if (pos <= offset)
				continue;
			format(sk, tmpbuf, i);
			len += sprintf(buffer + len, "%-127s\n", tmpbuf);
			if (len >= length)
				goto out;
		}
	}
out:
	local_bh_enable();
	// Finds where offset falls in the buffer. For offset 300 the line ending at 384 is the first
	// printed; after it len is 128 and begin is 128 - (384 - 300) = 44.
	long begin = len - (pos - offset);
	*start = buffer + begin;
	len -= (int)begin;
	if (len > length)
		len = length;
	// An offset past the end makes len negative; 0 tells the reader that the listing is over.
	if (len < 0)
		len = 0;
	return len;
}

int udp_get_info(char *buffer, char **start, long offset, int length)
{
	return inet_sock_table_info(udp_hash, UDP_HTABLE_SIZE, udp_format_sock, buffer, start,
				    offset, length);
}

// --- the records ------------------------------------------------------------------------------

prot udp_prot = {
	udp_close,
	udp_connect,
	udp_disconnect,
	nullptr,
	udp_ioctl,
	nullptr,
	nullptr,
	nullptr,
	ip_setsockopt,
	ip_getsockopt,
	udp_sendmsg,
	udp_recvmsg,
	nullptr,
	udp_queue_rcv_skb,
	udp_v4_hash,
	udp_v4_unhash,
	udp_v4_get_port,
	"UDP",
	{},
};

// Arriving datagrams enter at udp_rcv, and ICMP errors about sent ones at udp_err.
inet_protocol udp_protocol = {udp_rcv, udp_err, &tcp_protocol, IPPROTO_UDP, 0, nullptr, "UDP"};

// The hashed UDP socks, for /proc/net/sockstat.
int udp_sockets_in_use()
{
	// Kept by udp_v4_get_port and udp_v4_unhash, so a sock without a port is not counted.
	return udp_prot.stats[0].inuse;
}
