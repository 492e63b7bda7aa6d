// TCP over IPv4: the family operations every TCP sock calls through af_ops, the active open,
// segment reception with its demultiplexing, prequeue and backlog, the checksums, the stateless
// resets and ACKs of the control socket, ICMP errors with path-MTU discovery, re-routing, the
// peer timestamp memory, and the IPv4 side of a listener's SYN queue.
#include "tcp_ack_rules.h"
#include "tcp_internal.h"
#include "tcp_output_rules.h"
#include "tcp_recv_fast.h"

#include <abi/in.h>
#include <abi/route.h>
#include <abi/socket.h>
#include <asm/checksum.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/icmp.h>
#include <tavro/net/inet.h>
#include <tavro/net/inetpeer.h>
#include <tavro/net/ip.h>
#include <tavro/net/net.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/route.h>
#include <tavro/net/snmp.h>
#include <tavro/printk.h>
#include <tavro/random.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/time.h>
#include <tavro/wait.h>

// The sock whose IP layer sends the resets and ACKs that belong to no connection. It is taken
// out of the raw table at once, so it never receives.
static socket tcp_socket_record;
static sock *tcp_ctl_sk;

static void v4_addr2sockaddr(sock *sk, sockaddr *uaddr)
{
	auto *sin = reinterpret_cast<sockaddr_in *>(uaddr);
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = sk->daddr;
	sin->sin_port = sk->dport;
}

const tcp_af_ops ipv4_specific = {
	ip_queue_xmit,
	tcp_v4_send_check,
	tcp_v4_rebuild_header,
	tcp_v4_conn_request,
	tcp_v4_syn_recv_sock,
	tcp_v4_hash_connecting,
	tcp_v4_remember_stamp,
	sizeof(iphdr),
	ip_setsockopt,
	ip_getsockopt,
	v4_addr2sockaddr,
	sizeof(sockaddr_in),
};

inet_protocol tcp_protocol = {tcp_v4_rcv, tcp_v4_err, nullptr, IPPROTO_TCP, 0, nullptr, "TCP"};

// --- small helpers ----------------------------------------------------------------------------

// The interface a segment arrived on, as its input route records it.
static inline int tcp_v4_iif(skbuff *skb)
{
	return rt_entry(skb->dst)->path_iif;
}

static inline unsigned tcp_doff(const tcphdr *th)
{
	return (unsigned)(th->doff_res >> 4) * 4;
}

static inline u8 tcp_v4_tos(sock *sk)
{
	return (u8)((inet_sk(sk)->tos & IPTOS_TOS_MASK) | sk->dont_route);
}

// The first hop of a connected sock: its peer, or the first address of its source route.
static inline u32 tcp_v4_first_hop(sock *sk, u32 daddr)
{
	ip_options *opt = inet_sk(sk)->options;
	return opt && opt->srr_offset ? opt->first_hop : daddr;
}

// Whether a full check of the segment's sum fails (a verified buffer never does).
static inline bool tcp_checksum_complete(skbuff *skb)
{
	return skb->ip_summed != CHECKSUM_UNNECESSARY &&
	       csum_fold(skb_checksum(skb, 0, (int)skb->len, skb->csum)) != 0;
}

// The sock's cached route while it is still valid; an obsolete one that fails its check is
// dropped from the sock (the check has released it).
static rt_cache_entry *tcp_v4_dst_check(sock *sk)
{
	dst *d = sk->dst_cache;
	if (d && d->obsolete && (!d->ops->check || !d->ops->check(d, 0))) {
		sk->dst_cache = nullptr;
		return nullptr;
	}
	return rt_entry(d);
}

static void tcp_v4_set_route(sock *sk, rt_cache_entry *rt)
{
	dst *old = sk->dst_cache;
	sk->dst_cache = &rt->u;
	if (old)
		dst_release(old);
	sk->route_features = (s32)rt->u.dev->features;
}

static void tcp_v4_reset_route(sock *sk)
{
	dst *old = sk->dst_cache;
	sk->dst_cache = nullptr;
	if (old)
		dst_release(old);
}

// The output route of an active open: from the sock's source with its TOS and interface, and,
// when the destination or the source was still open, once more from the first result's pair.
static int tcp_v4_route_connect(rt_cache_entry **rp, u32 daddr, u32 saddr, u8 tos, int oif)
{
	int err = ip_route_output(rp, daddr, saddr, tos, oif);
	if (err || (daddr && saddr))
		return err;
	u32 d = (*rp)->path_dst, s = (*rp)->path_src;
	ip_rt_put(*rp);
	return ip_route_output(rp, d, s, tos, oif);
}

// The sock does not let IP fragment: always, or unless the route's MTU is locked.
static bool tcp_v4_dont_fragment(sock *sk, const dst *d)
{
	int mode = inet_sk(sk)->pmtu_mode;
	return mode == IP_PMTUDISC_DO ||
	       (mode == IP_PMTUDISC_WANT && !(d->metric_locks & (1u << RTAX_MTU)));
}

// --- the active open --------------------------------------------------------------------------

int tcp_v4_connect(sock *sk, sockaddr *uaddr, int addr_len)
{
	tcp_sock *tp = tcp_sk(sk);
	af_inet *inet = inet_sk(sk);
	auto *usin = reinterpret_cast<sockaddr_in *>(uaddr);

	if (addr_len < (int)sizeof(sockaddr_in))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;

	u32 daddr = usin->sin_addr.s_addr;
	u32 nexthop = daddr;
	bool srr = inet->options && inet->options->srr_offset;
	if (srr) {
		if (!daddr)
			return -EINVAL;
		nexthop = inet->options->first_hop;
	}

	rt_cache_entry *rt;
	int err = tcp_v4_route_connect(&rt, nexthop, sk->saddr, tcp_v4_tos(sk), sk->bound_ifindex);
	if (err)
		return err;
	if (rt->route_flags & (ROUTE_F_MULTICAST | ROUTE_F_BROADCAST)) {
		ip_rt_put(rt);
		return -ENETUNREACH;
	}
	tcp_v4_set_route(sk, rt);
	if (!srr)
		daddr = rt->path_dst;

	err = -ENOBUFS;
	skbuff *buff = alloc_skb(MAX_TCP_HEADER + 15, (int)sk->alloc_mode);
	if (!buff)
		goto failure;

	if (!sk->saddr)
		sk->saddr = rt->path_src;
	sk->bound_addr = sk->saddr;

	// A new peer: the timestamp and sequence state of an earlier one do not apply.
	if (tp->ts_recent_stamp && sk->daddr != daddr) {
		tp->ts_recent = 0;
		tp->ts_recent_stamp = 0;
		tp->write_seq = 0;
	}
	if (sysctl_tcp_tw_recycle && !tp->ts_recent_stamp && rt->path_dst == daddr) {
		if (!rt->peer)
			rt_bind_peer(rt, 1);
		inet_peer *peer = rt->peer;
		if (peer && peer->ts_recent_stamp + TCP_PAWS_MSL >= (s32)xtime.tv_sec) {
			tp->ts_recent_stamp = peer->ts_recent_stamp;
			tp->ts_recent = peer->ts_recent;
		}
	}

	sk->dport = usin->sin_port;
	sk->daddr = daddr;
	if (!tp->write_seq)
		tp->write_seq = secure_tcp_sequence_number(sk->saddr, sk->daddr, sk->sport,
							   usin->sin_port);
	tp->ip_opt_len = inet->options ? inet->options->opt_len : 0;
	inet->ip_id = (u16)(tp->write_seq ^ jiffies);
	tp->mss_clamp = TCP_MSS_DEFAULT;

	err = tcp_connect(sk, buff);
	if (err == 0)
		return 0;

failure:
	tcp_v4_reset_route(sk);
	sk->route_features = 0;
	sk->dport = 0;
	return err;
}

// --- checksums --------------------------------------------------------------------------------

int tcp_v4_checksum_init(skbuff *skb)
{
	iphdr *iph = skb_ip_header(skb);
	if (skb->ip_summed == CHECKSUM_HW) {
		skb->ip_summed = CHECKSUM_UNNECESSARY;
		if (!csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_TCP, skb->csum))
			return 0;
		if (net_ratelimit())
			printk("<7>hw tcp v4 csum failed\n");
		skb->ip_summed = CHECKSUM_NONE;
	}
	// A short segment is cheap to check now; a longer one keeps the pseudo-header's sum for
	// the copy to the reader, which sums the rest while it copies.
	if (skb->len <= 76) {
		if (csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_TCP,
				      skb_checksum(skb, 0, (int)skb->len, 0)))
			return -1;
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	} else {
		skb->csum = (u32)(u16)~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_TCP, 0);
	}
	return 0;
}

// The forms that call out (hardware checksum, a header not on a word boundary): apart, so that
// the common form needs no frame.
__attribute__((noinline)) static void tcp_v4_send_check_slow(sock *sk, tcphdr *th, int len,
							     skbuff *skb)
{
	if (skb->ip_summed == CHECKSUM_HW) {
		th->check = (u16)~csum_tcpudp_magic(sk->saddr, sk->daddr, (unsigned)len, IPPROTO_TCP, 0);
		skb->csum = __builtin_offsetof(tcphdr, check);
	} else {
		th->check = csum_tcpudp_magic(sk->saddr, sk->daddr, (unsigned)len, IPPROTO_TCP,
					      csum_partial(th, (int)tcp_doff(th), skb->csum));
	}
}

void tcp_v4_send_check(sock *sk, u8 *thb, int len, skbuff *skb)
{
	tcphdr *th = tcp_hdr(thb);
	if (skb->ip_summed != CHECKSUM_HW && !(reinterpret_cast<unsigned long>(thb) & 3))
		// The header of a segment built here is word-aligned: summed inline as words.
		th->check = tcp_v4_header_check(thb, tcp_doff(th), sk->saddr, sk->daddr,
						(unsigned)len, skb->csum);
	else
		tcp_v4_send_check_slow(sk, th, len, skb);
}

// --- replies of the control socket ------------------------------------------------------------

// Sends a bare header (and its options) in answer to skb, swapping addresses and ports.
static void tcp_v4_send_reply(skbuff *skb, const void *hdr, unsigned len)
{
	iphdr *iph = skb_ip_header(skb);
	reply_arg arg;
	memset(&arg, 0, sizeof arg);
	arg.iov[0].base = hdr;
	arg.iov[0].len = (s32)len;
	arg.count = 1;
	arg.csum = csum_tcpudp_nofold(iph->daddr, iph->saddr, len, IPPROTO_TCP, 0);
	arg.csum_offset = __builtin_offsetof(tcphdr, check) / 2;
	ip_send_reply(tcp_ctl_sk, skb, &arg, len);
	TCP_INC_STATS(TcpOutSegs);
}

void tcp_v4_send_reset(skbuff *skb)
{
	const tcphdr *th = tcp_hdr(skb->h);
	// Never answer a reset, and only what was addressed to this host.
	if (th->flags & TCPCB_FLAG_RST)
		return;
	if (rt_entry(skb->dst)->route_type != RTN_LOCAL)
		return;

	tcphdr rth;
	memset(&rth, 0, sizeof rth);
	rth.dest = th->source;
	rth.source = th->dest;
	rth.doff_res = 5 << 4;
	rth.flags = TCPCB_FLAG_RST;
	if (th->flags & TCPCB_FLAG_ACK) {
		rth.seq = th->ack_seq;
	} else {
		rth.flags |= TCPCB_FLAG_ACK;
		u32 end = ntohl(th->seq) + !!(th->flags & TCPCB_FLAG_SYN) +
			  !!(th->flags & TCPCB_FLAG_FIN) + skb->len - tcp_doff(th);
		rth.ack_seq = htonl(end);
	}
	tcp_v4_send_reply(skb, &rth, sizeof rth);
	TCP_INC_STATS(TcpOutRsts);
}

void tcp_v4_send_ack(skbuff *skb, u32 seq, u32 ack, u32 window, u32 ts)
{
	const tcphdr *th = tcp_hdr(skb->h);
	struct {
		tcphdr th;
		u32 tsopt[3];
	} rep;
	memset(&rep, 0, sizeof rep);
	unsigned len = sizeof(tcphdr);
	if (ts) {
		rep.tsopt[0] = htonl(0x0101080a); // NOP, NOP, timestamps of length 10
		rep.tsopt[1] = htonl((u32)jiffies);
		rep.tsopt[2] = htonl(ts);
		len += sizeof rep.tsopt;
	}
	rep.th.dest = th->source;
	rep.th.source = th->dest;
	rep.th.doff_res = (u8)((len / 4) << 4);
	rep.th.flags = TCPCB_FLAG_ACK;
	rep.th.seq = htonl(seq);
	rep.th.ack_seq = htonl(ack);
	rep.th.window = htons((u16)window);
	tcp_v4_send_reply(skb, &rep, len);
}

void tcp_v4_timewait_ack(tcp_tw_bucket *tw, skbuff *skb)
{
	tcp_v4_send_ack(skb, tw->snd_nxt, tw->rcv_nxt, tw->rcv_wnd >> tw->tw_rcv_wscale,
			tw->ts_recent);
	tcp_tw_put(tw);
}

// --- reception --------------------------------------------------------------------------------

// The reader is too slow: everything prequeued is processed here and now, under the lookup's
// reference (segment reception takes it only for the segments it processes).
static __attribute__((noinline)) void tcp_prequeue_overflow(sock *sk, tcp_sock *tp)
{
	sock_get(sk);
	while (skbuff *b = __skb_dequeue(&tp->prequeue)) {
		tcp_backlog_rcv_bh(sk, b);
		NET_INC_STATS_BH(TCPPrequeueDropped);
	}
	tp->prequeue_memory = 0;
	sock_put(sk);
}

// Hands the segment to a reader sleeping in receive, who processes it in its own context;
// false when nobody waits.
static bool tcp_prequeue(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->reader_task)
		return false;
	__skb_queue_tail(&tp->prequeue, skb);
	tp->prequeue_memory += (s32)skb->truesize;
	if (tp->prequeue_memory > sk->rcvbuf) {
		tcp_prequeue_overflow(sk, tp);
	} else if (skb_queue_len(&tp->prequeue) == 1) {
		if (sk->sleep)
			wake_up_interruptible(sk->sleep);
		if (!(tp->ack_pending & TCP_ACK_SCHED)) {
			// tcp_arm_xmit_timer's delayed-ACK case, inline: the delay is a constant
			// within its bounds.
			tp->ack_pending |= TCP_ACK_TIMER;
			tp->ack_deadline = (u32)(jiffies + (3 * TCP_RTO_MIN) / 4);
			if (!mod_timer(&tp->delack_timer, tp->ack_deadline))
				sock_get(sk);
		}
	}
	return true;
}

// The rarer ends of segment reception, out of line so that the common one keeps fewer values
// in saved registers.

// No sock for the segment: a reset answers an intact one. Consumes the buffer.
static __attribute__((noinline)) void tcp_v4_rcv_no_sock(skbuff *skb, unsigned doff)
{
	if (skb->len < doff || tcp_checksum_complete(skb))
		TCP_INC_STATS_BH(TcpInErrs);
	else
		tcp_v4_send_reset(skb);
	kfree_skb(skb);
}

// A segment for a TIME-WAIT bucket, whose lookup reference it drops. The listener that takes
// over a new incarnation (with a reference; the buffer goes on to it), else null (the buffer
// was consumed).
static __attribute__((noinline)) sock *tcp_v4_rcv_timewait(skbuff *skb, tcp_tw_bucket *tw,
							    unsigned doff)
{
	if (skb->len < doff || tcp_checksum_complete(skb)) {
		TCP_INC_STATS_BH(TcpInErrs);
		tcp_tw_put(tw);
		kfree_skb(skb);
		return nullptr;
	}
	switch (tcp_timewait_state_process(tw, skb, skb->h, skb->len)) {
	case TCP_TW_SYN: {
		// A new incarnation: the listener of the port takes it over from the bucket.
		const tcphdr *th = tcp_hdr(skb->h);
		sock *sk2 = tcp_v4_lookup_listener(skb_ip_header(skb)->daddr, ntohs(th->dest),
						   tcp_v4_iif(skb));
		if (sk2) {
			tcp_tw_deschedule(tw);
			tcp_timewait_kill(tw);
			tcp_tw_put(tw);
			return sk2;
		}
		tcp_v4_timewait_ack(tw, skb);
		break;
	}
	case TCP_TW_ACK:
		tcp_v4_timewait_ack(tw, skb);
		break;
	case TCP_TW_RST:
		tcp_v4_send_reset(skb);
		break;
	case TCP_TW_SUCCESS:
		break;
	}
	kfree_skb(skb);
	return nullptr;
}

// A listener's segment for one of its open requests: true with *nsk what tcp_check_req made
// of it; false when none is open for the segment's addresses and ports.
static inline __attribute__((always_inline)) bool tcp_v4_req_step(sock *sk, skbuff *skb,
								   sock **nsk)
{
	const tcphdr *th = tcp_hdr(skb->h);
	iphdr *iph = skb_ip_header(skb);
	open_request **prev;
	open_request *req = tcp_v4_search_req(tcp_sk(sk), &prev, th->source, iph->saddr, iph->daddr);
	if (!req)
		return false;
	*nsk = tcp_check_req(sk, skb, req, prev);
	return true;
}

// tcp_v4_do_rcv for a sock in any state but ESTABLISHED, the delivery counted. est_missed: the
// caller has just looked the segment's 4-tuple up in the established table, bottom halves
// disabled since, and found nothing, so a listener's search for a connection that completed
// meanwhile would find nothing either.
static inline __attribute__((always_inline)) void tcp_v4_rcv_other(sock *sk, skbuff *skb,
								    bool est_missed)
{
	if (skb->len < tcp_doff(tcp_hdr(skb->h)) || tcp_checksum_complete(skb)) {
		TCP_INC_STATS(TcpInErrs);
		goto discard;
	}

	if (sk->state == TCP_LISTEN) {
		sock *nsk;
		if (est_missed) {
			// tcp_v4_hnd_req without its established lookup.
			if (!tcp_v4_req_step(sk, skb, &nsk))
				nsk = sk;
		} else {
			nsk = tcp_v4_hnd_req(sk, skb);
		}
		if (!nsk)
			goto discard;
		if (nsk != sk) {
			if (tcp_child_process(sk, nsk, skb))
				goto reset;
			return;
		}
	}

	if (tcp_rcv_state_process(sk, skb, skb->h, skb->len))
		goto reset;
	return;

reset:
	tcp_v4_send_reset(skb);
discard:
	kfree_skb(skb);
}

// A segment for the listener that segment reception found when the established lookup missed,
// the listener unowned, bottom halves disabled. It takes no reference: the listener stays
// hashed, with the reference its hash holds, while the segment is processed, for only its
// owner's close or disconnect (in process context, under the owner lock, which nothing here
// takes) unhashes a listener, and its timers run in the timer softirq, never inside this one.
static __attribute__((noinline)) void tcp_v4_listen_rcv(sock *sk, skbuff *skb)
{
	skb->dev = nullptr;
	IP_INC_STATS_BH(IpInDelivers);
	tcp_v4_rcv_other(sk, skb, true);
}

int tcp_v4_rcv(skbuff *skb)
{
	const tcphdr *th;
	iphdr *iph;
	sock *sk;
	tcp_skb_cb *cb;
	unsigned doff;
	bool held = false; // the lookup's reference taken

	if (skb->pkt_type != PACKET_HOST)
		goto discard_it;
	TCP_INC_STATS_BH(TcpInSegs);

	th = tcp_hdr(skb->h);
	{
		// The usual segment: its whole header in the linear part and its checksum vouched
		// for by the device. The general steps below would pull nothing and call nothing for
		// it; taken here, the header's place and the lengths are read once.
		unsigned headlen = skb_headlen(skb);
		if (headlen >= sizeof(tcphdr)) {
			doff = tcp_doff(th);
			if (doff >= sizeof(tcphdr) && doff <= headlen &&
			    skb->ip_summed == CHECKSUM_UNNECESSARY)
				goto header_ready;
		}
	}
	if (!pskb_may_pull(skb, sizeof(tcphdr)))
		goto discard_it;
	th = tcp_hdr(skb->h);
	doff = tcp_doff(th);
	if (doff < sizeof(tcphdr))
		goto bad_packet;
	if (!pskb_may_pull(skb, doff))
		goto discard_it;
	if (skb->ip_summed != CHECKSUM_UNNECESSARY && tcp_v4_checksum_init(skb) < 0)
		goto bad_packet;
	th = tcp_hdr(skb->h);

header_ready:
	iph = skb_ip_header(skb);
	cb = TCP_SKB_CB(skb);
	cb->seq = ntohl(th->seq);
	cb->end_seq = cb->seq + !!(th->flags & TCPCB_FLAG_SYN) + !!(th->flags & TCPCB_FLAG_FIN) +
		      skb->len - doff;
	cb->ack_seq = ntohl(th->ack_seq);
	cb->when = 0;
	cb->tcp_flags = iph->tos;
	cb->sacked = 0;

	{
		// tcp_v4_lookup without its bottom-half pair: the softirq already holds them off.
		// The arrival interface is read only for a sock bound to one.
		unsigned short hnum = ntohs(th->dest);
		sk = tcp_established_find_by(iph->saddr, th->source, iph->daddr, hnum,
					     [skb] { return tcp_v4_iif(skb); });
		if (!sk) {
			sk = tcp_listener_find_by(iph->daddr, hnum,
						  [skb] { return tcp_v4_iif(skb); });
			if (!sk) {
				tcp_v4_rcv_no_sock(skb, doff);
				return 0;
			}
			// An unowned listener nobody reads from (as always: receive refuses one)
			// takes the segment at once, as the general steps below would give it.
			if (!sk->lock.users && !tcp_sk(sk)->reader_task) {
				tcp_v4_listen_rcv(sk, skb);
				return 0;
			}
		}
	}

	// The lookup's reference guards the sock while this segment is processed here. A segment
	// only queued for the owner or for a reader waiting in receive is not processed: nothing
	// can free the sock before this returns (a hashed sock holds a reference of its own), so
	// the reference would be taken and dropped for nothing, each under its own mask.
	if (sk->state == TCP_TIME_WAIT) {
		sock_get(sk);
		// The bucket's release drops it; a listener taking over comes with its own.
		sk = tcp_v4_rcv_timewait(skb, tcp_tw_of(sk), doff);
		if (!sk)
			return 0;
		held = true;
	}
	skb->dev = nullptr;
	if (sk->lock.users) {
		sock_add_backlog(sk, skb);
	} else if (!tcp_prequeue(sk, skb)) {
		if (!held)
			sock_get(sk);
		held = true;
		tcp_v4_do_rcv_bh(sk, skb);
	}
	if (held)
		sock_put(sk);
	return 0;

bad_packet:
	TCP_INC_STATS_BH(TcpInErrs);
discard_it:
	kfree_skb(skb);
	return 0;
}

int tcp_v4_do_rcv(sock *sk, skbuff *skb)
{
	// Every caller holds bottom halves off (segment reception in the softirq, the backlog's
	// run in release_sock, the prequeue drains and the delayed-ACK timer), so the count goes to
	// the bottom halves' copy without asking.
	IP_INC_STATS_BH(IpInDelivers);

	if (sk->state == TCP_ESTABLISHED) {
		if (tcp_rcv_established(sk, skb, skb->h, skb->len)) {
			tcp_v4_send_reset(skb);
			kfree_skb(skb);
		}
		return 0;
	}
	tcp_v4_rcv_other(sk, skb, false);
	return 0;
}

// --- ICMP errors ------------------------------------------------------------------------------

static void tcp_v4_pmtu_discovery(sock *sk, u32 mtu)
{
	if (sk->state == TCP_LISTEN)
		return;
	rt_cache_entry *rt = tcp_v4_dst_check(sk);
	if (!rt)
		return;
	dst *d = &rt->u;
	ip_rt_update_pmtu(d, mtu);
	if (mtu < d->pmtu && tcp_v4_dont_fragment(sk, d))
		sk->err_soft = EMSGSIZE;
	tcp_sock *tp = tcp_sk(sk);
	if (inet_sk(sk)->pmtu_mode != IP_PMTUDISC_DONT && tp->last_pmtu > d->pmtu) {
		tcp_sync_mss(sk, d->pmtu);
		// Segments sized for the old path are resent at once, without waiting for the timer.
		tcp_simple_retransmit(sk);
	}
}

void tcp_v4_err(skbuff *skb, u32 info)
{
	auto *iph = reinterpret_cast<iphdr *>(skb->data);
	unsigned ihl = ip_hdr_ihl(iph) * 4;
	auto *th = reinterpret_cast<tcphdr *>(skb->data + ihl);
	auto *icmph = reinterpret_cast<icmp_header *>(skb->h);
	int type = icmph->type;
	int code = icmph->code;
	int err;

	if (skb->len < ihl + 8) {
		ICMP_INC_STATS_BH(IcmpInErrors);
		return;
	}
	sock *sk = tcp_v4_lookup(iph->daddr, th->dest, iph->saddr, th->source, tcp_v4_iif(skb));
	if (!sk) {
		ICMP_INC_STATS_BH(IcmpInErrors);
		return;
	}
	if (sk->state == TCP_TIME_WAIT) {
		tcp_tw_put(tcp_tw_of(sk));
		return;
	}

	tcp_sock *tp = tcp_sk(sk);
	bool owned = sk->lock.users != 0;
	u32 seq = ntohl(th->seq);
	// The owner's work is not interrupted: the error becomes soft or is dropped.
	if (owned)
		NET_INC_STATS_BH(LockDroppedIcmps);
	if (sk->state == TCP_CLOSE)
		goto out;
	if (sk->state != TCP_LISTEN && !between(seq, tp->snd_una, tp->snd_nxt)) {
		NET_INC_STATS_BH(OutOfWindowIcmps);
		goto out;
	}

	switch (type) {
	case ICMP_SOURCE_QUENCH:
		if (!owned)
			tcp_enter_cwr(tcp_sk(sk)); // as for any other congestion signal
		goto out;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		break;
	case ICMP_DEST_UNREACH:
		if (code > NR_ICMP_UNREACH)
			goto out;
		if (code == ICMP_FRAG_NEEDED) {
			if (!owned)
				tcp_v4_pmtu_discovery(sk, info);
			goto out;
		}
		err = icmp_err_convert[code].errno_value;
		break;
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	default:
		goto out;
	}

	switch (sk->state) {
	case TCP_LISTEN: {
		if (owned)
			goto out;
		open_request **prev;
		open_request *req = tcp_v4_search_req(tp, &prev, th->dest, iph->daddr, iph->saddr);
		if (!req)
			goto out;
		// Only an error about our own SYN-ACK ends the request.
		if (seq != req->snt_isn) {
			NET_INC_STATS_BH(OutOfWindowIcmps);
			goto out;
		}
		tcp_synq_drop(sk, req, prev);
		goto out;
	}
	case TCP_SYN_SENT:
	case TCP_SYN_RECV:
		if (!owned) {
			TCP_INC_STATS_BH(TcpAttemptFails);
			sk->err = err;
			sk->error_report(sk);
			tcp_finish(sk);
		} else {
			sk->err_soft = err;
		}
		goto out;
	}

	// An established connection keeps going; the error waits for its time-out unless the user
	// asked to see every error.
	if (!owned && inet_sk(sk)->recv_errors) {
		sk->err = err;
		sk->error_report(sk);
	} else {
		sk->err_soft = err;
	}
out:
	sock_put(sk);
}

// --- re-routing -------------------------------------------------------------------------------

int tcp_v4_reselect_saddr(sock *sk)
{
	u32 old_saddr = sk->saddr;
	u32 daddr = tcp_v4_first_hop(sk, sk->daddr);
	rt_cache_entry *rt;
	int err = tcp_v4_route_connect(&rt, daddr, 0, tcp_v4_tos(sk), sk->bound_ifindex);
	if (err)
		return err;
	tcp_v4_set_route(sk, rt);
	u32 new_saddr = rt->path_src;
	if (new_saddr == old_saddr)
		return 0;
	if (sysctl_ip_dynaddr > 1) {
		const u8 *o = reinterpret_cast<const u8 *>(&old_saddr);
		const u8 *n = reinterpret_cast<const u8 *>(&new_saddr);
		printk("<6>tcp_v4_rebuild_header(): shifting sk->saddr from %d.%d.%d.%d to "
		       "%d.%d.%d.%d\n",
		       o[0], o[1], o[2], o[3], n[0], n[1], n[2], n[3]);
	}
	sk->saddr = sk->bound_addr = new_saddr;
	// The local address is part of the established hash.
	__tcp_v4_rehash(sk);
	return 0;
}

int tcp_v4_rebuild_header(sock *sk)
{
	if (tcp_v4_dst_check(sk))
		return 0;
	rt_cache_entry *rt;
	int err = ip_route_output(&rt, tcp_v4_first_hop(sk, sk->daddr), sk->saddr, tcp_v4_tos(sk),
				  sk->bound_ifindex);
	if (!err) {
		tcp_v4_set_route(sk, rt);
		return 0;
	}
	sk->route_features = 0;
	// A dial-up address may have changed under a connection still opening.
	if (sysctl_ip_dynaddr && sk->state == TCP_SYN_SENT &&
	    !(sk->user_locks & SOCK_BINDADDR_LOCK) && tcp_v4_reselect_saddr(sk) == 0)
		return 0;
	sk->err_soft = -err;
	return err;
}

// --- the peer timestamp memory ----------------------------------------------------------------

// Stores the connection's last timestamp in its peer when it is newer, or when the peer's is
// stale and no newer than ours.
static void tcp_v4_store_stamp(inet_peer *peer, u32 ts_recent, s32 ts_recent_stamp)
{
	if ((s32)(peer->ts_recent - ts_recent) <= 0 ||
	    (peer->ts_recent_stamp + TCP_PAWS_MSL < (s32)xtime.tv_sec &&
	     peer->ts_recent_stamp <= ts_recent_stamp)) {
		peer->ts_recent_stamp = ts_recent_stamp;
		peer->ts_recent = ts_recent;
	}
}

int tcp_v4_remember_stamp(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	rt_cache_entry *rt = rt_entry(sk->dst_cache);
	inet_peer *peer;
	bool looked_up = false;
	if (rt && rt->path_dst == sk->daddr) {
		if (!rt->peer)
			rt_bind_peer(rt, 1);
		peer = rt->peer;
	} else {
		peer = inet_getpeer(sk->daddr, 1);
		looked_up = true;
	}
	if (!peer)
		return 0;
	tcp_v4_store_stamp(peer, tp->ts_recent, tp->ts_recent_stamp);
	if (looked_up)
		inet_putpeer(peer);
	return 1;
}

int tcp_v4_tw_remember_stamp(tcp_tw_bucket *tw)
{
	inet_peer *peer = inet_getpeer(tw->daddr, 1);
	if (!peer)
		return 0;
	tcp_v4_store_stamp(peer, tw->ts_recent, tw->ts_recent_stamp);
	inet_putpeer(peer);
	return 1;
}

// --- the control socket -----------------------------------------------------------------------

void tcp_v4_init(const family_ops *ops)
{
	socket *s = &tcp_socket_record;
	s->wait.init();
	s->type = SOCK_RAW;
	s->state = SS_UNCONNECTED;
	if (ops->create(s, IPPROTO_TCP) < 0)
		panic("Failed to create the TCP control socket.\n");
	tcp_ctl_sk = s->sk;
	tcp_ctl_sk->alloc_mode = gfp_atomic;
	inet_sk(tcp_ctl_sk)->ttl = 255;
	tcp_ctl_sk->prot->unhash(tcp_ctl_sk);
}

// --- the IPv4 side of the SYN queue -----------------------------------------------------------

static void tcp_v4_or_send_ack(skbuff *skb, open_request *req)
{
	tcp_v4_send_ack(skb, req->snt_isn + 1, req->rcv_isn + 1, req->rcv_wnd, req->ts_recent);
}

static void tcp_v4_or_free(open_request *req)
{
	if (req->opt) {
		kfree(req->opt);
		req->opt = nullptr;
	}
}

const open_request_ops or_ipv4 = {
	AF_INET, tcp_v4_send_synack, tcp_v4_or_send_ack, tcp_v4_or_free, tcp_v4_send_reset,
};

// The SYN's IP options reversed for the replies, or null without options (or memory).
static ip_options *tcp_v4_save_options(skbuff *skb)
{
	ip_options *opt = &IPCB(skb)->opt;
	if (!opt->opt_len)
		return nullptr;
	auto *dopt = static_cast<ip_options *>(kmalloc(sizeof(ip_options) + opt->opt_len, gfp_atomic));
	if (dopt && ip_options_echo(dopt, skb)) {
		kfree(dopt);
		dopt = nullptr;
	}
	return dopt;
}

rt_cache_entry *tcp_v4_route_req(sock *sk, open_request *req)
{
	ip_options *opt = req->opt;
	rt_cache_entry *rt;
	u32 daddr = opt && opt->srr_offset ? opt->first_hop : req->rmt_addr;
	if (ip_route_output(&rt, daddr, req->loc_addr, tcp_v4_tos(sk), sk->bound_ifindex)) {
		IP_INC_STATS_BH(IpOutNoRoutes);
		return nullptr;
	}
	if (opt && (opt->flags & IPOPT_F_STRICT_ROUTE) && rt->path_dst != rt->gateway) {
		ip_rt_put(rt);
		IP_INC_STATS_BH(IpOutNoRoutes);
		return nullptr;
	}
	return rt;
}

int tcp_v4_send_synack(sock *sk, open_request *req, rt_cache_entry *rt)
{
	if (!rt && !(rt = tcp_v4_route_req(sk, req)))
		return -1;
	int err = -1;
	if (skbuff *skb = tcp_make_synack(sk, rt, req)) {
		tcphdr *th = tcp_hdr(skb->data);
		th->check = csum_tcpudp_magic(req->loc_addr, req->rmt_addr, skb->len, IPPROTO_TCP,
					      csum_partial(th, (int)skb->len, skb->csum));
		err = ip_build_and_send_pkt(skb, sk, req->loc_addr, req->rmt_addr, req->opt);
		if (err == NET_XMIT_CN)
			err = 0;
	}
	ip_rt_put(rt);
	return err;
}

int tcp_v4_conn_request(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	const tcphdr *th = tcp_hdr(skb->h);
	iphdr *iph = skb_ip_header(skb);
	u32 saddr = iph->saddr, daddr = iph->daddr;
	u32 isn = TCP_SKB_CB(skb)->when;
	rt_cache_entry *rt = nullptr;
	open_request *req;
	tcp_opt_record tmp = {}; // the SYN's options

	if (rt_entry(skb->dst)->route_flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST))
		goto drop;
	// A SYN re-opening a TIME-WAIT pair (isn preset) is taken even into a full queue.
	if (tcp_synq_is_full(tp->lopt) && !isn)
		goto drop;
	// With a full accept queue only a trickle of new requests is admitted.
	if (tcp_acceptq_is_full(sk) && tp->lopt->qlen_young > 1)
		goto drop;
	req = tcp_openreq_alloc();
	if (!req)
		goto drop;

	tmp.mss_clamp = TCP_MSS_DEFAULT;
	tmp.user_mss = tp->user_mss;
	tcp_parse_options(skb, &tmp, 0);
	if (tmp.saw_ts && !tmp.rcv_tsval)
		tmp.saw_ts = 0; // a zero TSval cannot be echoed usefully
	tmp.ts_ok = tmp.saw_ts;

	*req = open_request{}; // a few stores rather than a call to memset
	req->rcv_wnd = 0;
	req->rcv_isn = TCP_SKB_CB(skb)->seq;
	req->mss = tmp.mss_clamp;
	req->ts_recent = tmp.saw_ts ? tmp.rcv_tsval : 0;
	req->ts_ok = tmp.ts_ok;
	req->sack_ok = tmp.sack_ok;
	req->snd_wscale = tmp.snd_wscale;
	req->ws_ok = tmp.ws_ok;
	req->acked = 0;
	req->rmt_port = th->source;
	req->loc_addr = daddr;
	req->rmt_addr = saddr;
	req->opt = tcp_v4_save_options(skb);
	req->ops = &or_ipv4;
	req->ecn_ok = sysctl_tcp_ecn && (th->flags & (TCPCB_FLAG_ECE | TCPCB_FLAG_CWR)) ==
						(TCPCB_FLAG_ECE | TCPCB_FLAG_CWR);

	if (!isn) {
		inet_peer *peer = nullptr;
		if (tmp.saw_ts && sysctl_tcp_tw_recycle && (rt = tcp_v4_route_req(sk, req))) {
			if (!rt->peer)
				rt_bind_peer(rt, 1);
			peer = rt->peer;
		}
		if (peer && peer->addr == saddr) {
			// PAWS for a passive open: the peer's newer timestamp of a recent connection.
			if ((s32)xtime.tv_sec < peer->ts_recent_stamp + TCP_PAWS_MSL &&
			    (s32)(peer->ts_recent - req->ts_recent) > 1) {
				NET_INC_STATS_BH(PAWSPassiveRejected);
				ip_rt_put(rt);
				goto drop_and_free;
			}
		} else if (!sysctl_tcp_syncookies &&
			   sysctl_max_syn_backlog - tp->lopt->qlen < (sysctl_max_syn_backlog >> 2) &&
			   (!peer || !peer->ts_recent_stamp) && (!rt || !rt->u.rtt)) {
			// The last quarter of the backlog is kept for peers proven alive before.
			if (net_ratelimit()) {
				const u8 *a = reinterpret_cast<const u8 *>(&saddr);
				printk("<7>TCP: drop open request from %u.%u.%u.%u/%u\n", a[0], a[1], a[2],
				       a[3], ntohs(th->source));
			}
			ip_rt_put(rt);
			goto drop_and_free;
		}
		isn = secure_tcp_sequence_number(daddr, saddr, th->dest, th->source);
	}
	req->snt_isn = isn;

	if (tcp_v4_send_synack(sk, req, rt))
		goto drop_and_free;
	tcp_v4_synq_add(sk, req);
	return 0;

drop_and_free:
	tcp_v4_or_free(req);
	tcp_openreq_free(req);
drop:
	TCP_INC_STATS_BH(TcpAttemptFails);
	return 0;
}

sock *tcp_v4_hnd_req(sock *sk, skbuff *skb)
{
	sock *nsk;
	if (tcp_v4_req_step(sk, skb, &nsk))
		return nsk;

	const tcphdr *th = tcp_hdr(skb->h);
	iphdr *iph = skb_ip_header(skb);
	nsk = __tcp_v4_lookup_established(iph->saddr, th->source, iph->daddr, th->dest,
						tcp_v4_iif(skb));
	if (nsk) {
		if (nsk->state != TCP_TIME_WAIT)
			return nsk;
		tcp_tw_put(tcp_tw_of(nsk));
		return nullptr;
	}
	return sk;
}

sock *tcp_v4_syn_recv_sock(sock *sk, skbuff *skb, open_request *req, rt_cache_entry *rt)
{
	sock *newsk;
	tcp_sock *newtp;
	af_inet *newinet;

	if (tcp_acceptq_is_full(sk)) {
		NET_INC_STATS_BH(ListenOverflows);
		goto exit;
	}
	if (!rt && !(rt = tcp_v4_route_req(sk, req)))
		goto exit;
	newsk = tcp_create_openreq_child(sk, req, skb);
	if (!newsk)
		goto exit;

	newsk->dst_cache = &rt->u;
	newsk->route_features = (s32)rt->u.dev->features;
	newtp = tcp_sk(newsk);
	newinet = inet_sk(newsk);
	newsk->daddr = req->rmt_addr;
	newsk->saddr = newsk->bound_addr = req->loc_addr;
	newinet->options = req->opt;
	req->opt = nullptr;
	newinet->mcast_ifindex = tcp_v4_iif(skb);
	newinet->mcast_ttl = skb_ip_header(skb)->ttl;
	newtp->ip_opt_len = newinet->options ? newinet->options->opt_len : 0;
	newinet->ip_id = (u16)(newtp->write_seq ^ jiffies);

	tcp_sync_mss(newsk, rt->u.pmtu);
	newtp->adv_mss = (u16)rt->u.advmss;
	{
		// What the peer is assumed to send until its segments show their size.
		u32 m = newtp->adv_mss;
		if (m > newtp->cur_mss)
			m = newtp->cur_mss;
		if (m > newtp->rcv_wnd / 2)
			m = newtp->rcv_wnd / 2;
		if (m > TCP_MSS_DEFAULT)
			m = TCP_MSS_DEFAULT;
		newtp->ack_rcv_mss = (u16)(m < 88 ? 88 : m);
	}

	__tcp_v4_hash_established(newsk);
	__tcp_inherit_port(sk, newsk);
	return newsk;

exit:
	NET_INC_STATS_BH(ListenDrops);
	ip_rt_put(rt);
	return nullptr;
}
