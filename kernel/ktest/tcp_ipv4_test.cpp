// In-kernel tests of TCP over IPv4: crafted segments handed to IP's receive path on lo and the
// replies seen by a raw TCP socket; the demultiplexing to listeners, connections, the prequeue
// and TIME-WAIT buckets; the checksum rules; the control socket's resets and ACKs; and the ICMP
// error handler with path-MTU discovery.
#include "ktest.h"
#include "lo_fixture.h"
#include "tcp_fixture.h"

#include <abi/fcntl.h>
#include <abi/if.h>
#include <abi/in.h>
#include <abi/socket.h>
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/mmzone.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/icmp.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/ip.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/route.h>
#include <tavro/net/snmp.h>
#include <tavro/net/sock.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/net/layers.h>
#include <tavro/sched.h>
#include <tavro/task.h>
#include <tavro/time.h>

#include "../net/tcp/tcp_internal.h"

namespace {

constexpr u32 LO = 0x0100007fu; // 127.0.0.1 as stored

// One crafted segment from 127.0.0.1:sport to 127.0.0.1:dport.
struct seg {
	u16 sport, dport;
	u32 seq, ack;
	u8 flags;
	unsigned data = 0;     // payload bytes (a pattern)
	u16 window = 1000;
	u8 tos = 0;
	u8 doff = 5;           // header words; options of (doff - 5) * 4 NOP bytes
	bool bad_sum = false;
	unsigned cut = 0;      // the TCP part of the datagram cut to this many bytes (0: whole)
	bool vouched = false;  // the sum vouched for as a device may (CHECKSUM_UNNECESSARY)
};

// What lo leaves on a buffer it hands back: the output route it left by, local to this host.
void attach_lo_route(skbuff *skb)
{
	rt_cache_entry *rt;
	KT_EXPECT_EQ(ip_route_output(&rt, LO, LO, 0, 0), 0);
	skb->dst = &rt->u;
}

skbuff *build(const seg &s)
{
	unsigned hlen = s.doff * 4u < 20 ? 20 : s.doff * 4u;
	unsigned tcplen = hlen + s.data;
	skbuff *skb = alloc_skb(64 + tcplen, (int)gfp_kernel);
	skb_reserve(skb, 16);
	u8 *p = skb_put(skb, 20 + tcplen);
	memset(p, 0, 20 + tcplen);
	auto *iph = reinterpret_cast<iphdr *>(p);
	auto *th = reinterpret_cast<tcphdr *>(p + 20);
	th->source = htons(s.sport);
	th->dest = htons(s.dport);
	th->seq = htonl(s.seq);
	th->ack_seq = htonl(s.ack);
	th->doff_res = (u8)(s.doff << 4);
	th->flags = s.flags;
	th->window = htons(s.window);
	memset(p + 40, 1, hlen - 20); // NOP options
	for (unsigned i = 0; i < s.data; i++)
		p[20 + hlen + i] = (u8)(i * 7 + 3);
	th->check = csum_tcpudp_magic(LO, LO, tcplen, IPPROTO_TCP, csum_partial(th, (int)tcplen, 0));
	if (s.bad_sum)
		th->check ^= 0x0100;
	unsigned sent = s.cut ? s.cut : tcplen;
	skb_trim(skb, 20 + sent);
	iph->ver_ihl = 0x45;
	iph->tos = s.tos;
	iph->tot_len = htons((u16)(20 + sent));
	iph->ttl = 64;
	iph->protocol = IPPROTO_TCP;
	iph->saddr = iph->daddr = LO;
	if (s.vouched)
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	iph->check = ip_fast_csum(iph, 5);
	skb->dev = &loopback_dev;
	skb->pkt_type = PACKET_HOST;
	skb->protocol = htons(ETH_P_IP);
	attach_lo_route(skb);
	return skb;
}

// Hands the segment to IP's receive path as lo would; replies follow through lo's backlog.
void inject(const seg &s)
{
	skbuff *skb = build(s);
	local_bh_disable();
	ip_rcv(skb, &loopback_dev, &ip_packet_type);
	local_bh_enable();
	settle();
}

// A TCP segment seen by the raw socket: header, options and whether its sum is right.
struct seen {
	tcphdr th;
	u8 opt[40];
	unsigned optlen;
	unsigned len; // TCP bytes
	bool sum_ok;
	u8 ttl;
	u16 frag_off; // as carried
	u16 id;       // as carried
};

socket *make(int type, int protocol)
{
	socket *s = nullptr;
	KT_EXPECT_EQ(sock_create(AF_INET, type, protocol, &s), 0);
	return s;
}

// The next segment the raw socket holds whose source port is `from`; false when none is left.
bool next_from(socket *raw, u16 from, seen *out)
{
	static u8 buf[2048];
	for (;;) {
		kernel_space ks;
		iovec iov = {reinterpret_cast<unsigned long>(buf), sizeof buf};
		msg_header m = {};
		sockaddr_in junk;
		m.msg_name = &junk;
		m.msg_namelen = sizeof junk;
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		int n = sock_recvmsg(raw, &m, sizeof buf, MSG_DONTWAIT);
		if (n < 40)
			return false;
		auto *iph = reinterpret_cast<iphdr *>(buf);
		auto *th = reinterpret_cast<tcphdr *>(buf + 20);
		if (ntohs(th->source) != from)
			continue;
		memcpy(&out->th, th, sizeof *th);
		out->len = (unsigned)n - 20;
		out->optlen = (unsigned)(th->doff_res >> 4) * 4 - 20;
		memcpy(out->opt, buf + 40, out->optlen);
		out->sum_ok = csum_tcpudp_magic(iph->saddr, iph->daddr, out->len, IPPROTO_TCP,
						csum_partial(th, (int)out->len, 0)) == 0;
		out->ttl = iph->ttl;
		out->frag_off = iph->frag_off;
		out->id = iph->id;
		return true;
	}
}

u32 tcp_count(u32 tcp_mib::*f)
{
	return tcp_statistics[0].*f + tcp_statistics[1].*f;
}
u32 net_count(u32 tcpext_mib::*f)
{
	return net_statistics[0].*f + net_statistics[1].*f;
}
u32 icmp_in_errors()
{
	return icmp_statistics[0].IcmpInErrors + icmp_statistics[1].IcmpInErrors;
}

// A directly made sock 127.0.0.1:lport -> 127.0.0.1:rport in `state`, hashed, owning its port;
// an established one counts in CurrEstab.
sock *tcp_kt_sock(u16 lport, u16 rport, int state)
{
	sock *sk = tcp_ktest_sock();
	tcp_ktest_addr(sk, LO, lport, rport ? LO : 0, rport);
	sk->reuse = 1;
	KT_EXPECT_EQ(tcp_v4_get_port(sk, lport), 0);
	if (state == TCP_ESTABLISHED)
		tcp_ktest_establish(sk);
	else
		sk->state = (u8)state;
	tcp_v4_hash(sk);
	sk->backlog_rcv = tcp_v4_do_rcv;
	return sk;
}

// Takes the backlog's buffers off the sock: how many there were, the first kept in *first.
int take_backlog(sock *sk, skbuff **first)
{
	int n = 0;
	*first = nullptr;
	for (skbuff *b = sk->backlog.head, *next; b; b = next) {
		next = b->next;
		if (!*first)
			*first = b;
		else
			kfree_skb(b);
		n++;
	}
	sk->backlog.head = sk->backlog.tail = nullptr;
	return n;
}

void tcp_kt_done(sock *sk)
{
	tcp_ktest_unestablish(sk);
	tcp_clear_xmit_timers(sk);
	tcp_ktest_free(sk);
}

} // namespace

KTEST(tcp_ipv4_segments_for_nobody_are_reset)
{
	lo_up up;
	socket *raw = make(SOCK_RAW, IPPROTO_TCP);
	struct {
		seg in;
		bool reply;
		u8 flags;
		u32 seq, ack;
	} cases[] = {
		// A SYN: reset with ACK, acknowledging the ISN + 1.
		{{41001, 41002, 1000, 0, TCPCB_FLAG_SYN}, true, TCPCB_FLAG_RST | TCPCB_FLAG_ACK, 0, 1001},
		// An ACK: reset whose sequence is that acknowledgement number, no ACK.
		{{41001, 41002, 5, 777, TCPCB_FLAG_ACK}, true, TCPCB_FLAG_RST, 777, 0},
		// SYN, FIN and 10 bytes: all of them acknowledged.
		{{41001, 41002, 100, 0, TCPCB_FLAG_SYN | TCPCB_FLAG_FIN, 10}, true,
		 TCPCB_FLAG_RST | TCPCB_FLAG_ACK, 0, 112},
		// A reset is never answered.
		{{41001, 41002, 9, 0, TCPCB_FLAG_RST}, false, 0, 0, 0},
		{{41001, 41002, 9, 3, TCPCB_FLAG_RST | TCPCB_FLAG_ACK}, false, 0, 0, 0},
	};
	for (auto &c : cases) {
		u32 rsts = tcp_count(&tcp_mib::TcpOutRsts), out = tcp_count(&tcp_mib::TcpOutSegs);
		inject(c.in);
		seen r;
		bool got = next_from(raw, 41002, &r);
		KT_EXPECT_EQ(got, c.reply);
		KT_EXPECT_EQ(tcp_count(&tcp_mib::TcpOutRsts), rsts + (c.reply ? 1 : 0));
		KT_EXPECT_EQ(tcp_count(&tcp_mib::TcpOutSegs), out + (c.reply ? 1 : 0));
		if (!got)
			continue;
		KT_EXPECT_EQ(ntohs(r.th.dest), 41001);
		KT_EXPECT_EQ(r.th.flags, c.flags);
		KT_EXPECT_EQ(ntohl(r.th.seq), c.seq);
		KT_EXPECT_EQ(ntohl(r.th.ack_seq), c.ack);
		KT_EXPECT_EQ(r.th.doff_res, 5 << 4);
		KT_EXPECT_EQ(r.len, 20);
		KT_EXPECT_EQ(r.th.window, 0);
		KT_EXPECT(r.sum_ok);
		// The control socket sends with TTL 255.
		KT_EXPECT_EQ(r.ttl, 255);
	}
	sock_release(raw);
}

KTEST(tcp_ipv4_bad_segments_are_counted_and_not_answered)
{
	lo_up up;
	socket *raw = make(SOCK_RAW, IPPROTO_TCP);
	struct {
		seg in;
		bool counted; // InErrs
	} cases[] = {
		// 19 bytes: no header to read; dropped without counting an error.
		{{41011, 41012, 1, 0, TCPCB_FLAG_SYN, 0, 1000, 0, 5, false, 19}, false},
		// A data offset of 4 words.
		{{41011, 41012, 1, 0, TCPCB_FLAG_SYN, 0, 1000, 0, 4}, true},
		// A header longer than the segment.
		{{41011, 41012, 1, 0, TCPCB_FLAG_SYN, 0, 1000, 0, 15, false, 40}, false},
		// A wrong sum on a short segment (checked at arrival) and on a long one (checked
		// completely before a reset).
		{{41011, 41012, 1, 0, TCPCB_FLAG_SYN, 40, 1000, 0, 5, true}, true},
		{{41011, 41012, 1, 0, TCPCB_FLAG_SYN, 80, 1000, 0, 5, true}, true},
		// The same faults with the sum vouched for, as segments over loopback come.
		{{41011, 41012, 1, 0, TCPCB_FLAG_SYN, 0, 1000, 0, 5, false, 19, true}, false},
		{{41011, 41012, 1, 0, TCPCB_FLAG_SYN, 0, 1000, 0, 4, false, 0, true}, true},
		{{41011, 41012, 1, 0, TCPCB_FLAG_SYN, 0, 1000, 0, 15, false, 40, true}, false},
	};
	for (auto &c : cases) {
		u32 errs = tcp_count(&tcp_mib::TcpInErrs), segs = tcp_count(&tcp_mib::TcpInSegs);
		u32 rsts = tcp_count(&tcp_mib::TcpOutRsts);
		inject(c.in);
		seen r;
		KT_EXPECT(!next_from(raw, 41012, &r));
		KT_EXPECT_EQ(tcp_count(&tcp_mib::TcpInErrs), errs + (c.counted ? 1 : 0));
		KT_EXPECT_EQ(tcp_count(&tcp_mib::TcpInSegs), segs + 1);
		KT_EXPECT_EQ(tcp_count(&tcp_mib::TcpOutRsts), rsts);
	}
	sock_release(raw);
}

KTEST(tcp_ipv4_segments_reach_their_sock_with_the_control_block_filled)
{
	lo_up up;
	sock *listener = tcp_kt_sock(41021, 0, TCP_LISTEN);
	sock *conn = tcp_kt_sock(41021, 41022, TCP_ESTABLISHED);
	// Owned socks keep what arrives on their backlogs, where it can be looked at.
	listener->lock.users = 1;
	conn->lock.users = 1;
	skbuff *b;

	// The connection's own peer reaches the connection, with SYN and FIN counted in end_seq
	// and the IP TOS byte in tcp_flags.
	seg s{41022, 41021, 5000, 0x12345678, TCPCB_FLAG_ACK | TCPCB_FLAG_FIN, 30, 1000, 0x10};
	inject(s);
	KT_EXPECT_EQ(take_backlog(listener, &b), 0);
	KT_EXPECT_EQ(take_backlog(conn, &b), 1);
	if (b) {
		tcp_skb_cb *cb = TCP_SKB_CB(b);
		KT_EXPECT_EQ(cb->seq, 5000);
		KT_EXPECT_EQ(cb->end_seq, 5000 + 30 + 1);
		KT_EXPECT_EQ(cb->ack_seq, 0x12345678);
		KT_EXPECT_EQ(cb->when, 0);
		KT_EXPECT_EQ(cb->tcp_flags, 0x10);
		KT_EXPECT_EQ(cb->sacked, 0);
		KT_EXPECT(b->dev == nullptr);
		KT_EXPECT(b->h == b->data);
		kfree_skb(b);
	}

	// Any other peer reaches the listener.
	seg syn{41023, 41021, 7000, 0, TCPCB_FLAG_SYN};
	inject(syn);
	KT_EXPECT_EQ(take_backlog(conn, &b), 0);
	KT_EXPECT_EQ(take_backlog(listener, &b), 1);
	if (b) {
		KT_EXPECT_EQ(TCP_SKB_CB(b)->end_seq, 7001);
		kfree_skb(b);
	}

	// A sum is checked at arrival for a segment of 76 bytes or less; a longer one carries the
	// pseudo-header's sum until it is copied.
	seg shortseg{41022, 41021, 1, 1, TCPCB_FLAG_ACK, 40};
	inject(shortseg);
	KT_EXPECT_EQ(take_backlog(conn, &b), 1);
	if (b) {
		KT_EXPECT_EQ(b->ip_summed, CHECKSUM_UNNECESSARY);
		kfree_skb(b);
	}
	seg longseg{41022, 41021, 1, 1, TCPCB_FLAG_ACK, 80};
	inject(longseg);
	KT_EXPECT_EQ(take_backlog(conn, &b), 1);
	if (b) {
		KT_EXPECT_EQ(b->ip_summed, CHECKSUM_NONE);
		KT_EXPECT_EQ(csum_fold(skb_checksum(b, 0, (int)b->len, b->csum)), 0);
		kfree_skb(b);
	}
	longseg.bad_sum = true;
	inject(longseg);
	KT_EXPECT_EQ(take_backlog(conn, &b), 1);
	if (b) {
		KT_EXPECT(csum_fold(skb_checksum(b, 0, (int)b->len, b->csum)) != 0);
		kfree_skb(b);
	}

	listener->lock.users = 0;
	conn->lock.users = 0;
	tcp_kt_done(conn);
	tcp_kt_done(listener);
}

namespace {
int prequeue_drained;
int tcp_kt_count_rcv(sock *, skbuff *skb)
{
	prequeue_drained++;
	kfree_skb(skb);
	return 0;
}
} // namespace

KTEST(tcp_ipv4_prequeue_waits_for_the_reader_until_the_receive_buffer_is_full)
{
	lo_up up;
	sock *conn = tcp_kt_sock(41031, 41032, TCP_ESTABLISHED);
	tcp_sock *tp = tcp_sk(conn);
	conn->backlog_rcv = tcp_kt_count_rcv;
	tp->reader_task = current;
	prequeue_drained = 0;
	u32 dropped = net_count(&tcpext_mib::TCPPrequeueDropped);

	seg s{41032, 41031, 1, 1, TCPCB_FLAG_ACK, 100};
	inject(s);
	KT_EXPECT_EQ(skb_queue_len(&tp->prequeue), 1);
	s32 one = tp->prequeue_memory;
	KT_EXPECT(one > 100);
	// The first buffer on the prequeue arms the delayed ACK for 15 ticks.
	KT_EXPECT(tp->ack_pending & TCP_ACK_TIMER);
	KT_EXPECT_EQ((long)(tp->ack_deadline - jiffies), 15);

	// Room for two buffers: the third overflows, and all three are processed at once.
	conn->rcvbuf = 2 * one + one / 2;
	inject(s);
	KT_EXPECT_EQ(skb_queue_len(&tp->prequeue), 2);
	KT_EXPECT_EQ(prequeue_drained, 0);
	inject(s);
	KT_EXPECT_EQ(skb_queue_len(&tp->prequeue), 0);
	KT_EXPECT_EQ(tp->prequeue_memory, 0);
	KT_EXPECT_EQ(prequeue_drained, 3);
	KT_EXPECT_EQ(net_count(&tcpext_mib::TCPPrequeueDropped), dropped + 3);

	tp->reader_task = nullptr;
	tcp_kt_done(conn);
}

KTEST(tcp_ipv4_time_wait_buckets_answer_and_hand_new_syns_to_the_listener)
{
	lo_up up;
	socket *raw = make(SOCK_RAW, IPPROTO_TCP);
	// A connection of 41041 that closes into TIME-WAIT with timestamps.
	sock *conn = tcp_kt_sock(41041, 41042, TCP_ESTABLISHED);
	tcp_sock *tp = tcp_sk(conn);
	tp->rcv_nxt = 1000;
	tp->rcv_wup = 1000;
	tp->rcv_wnd = 4000;
	tp->rcv_wscale = 2;
	tp->snd_nxt = 0x20000;
	tp->ts_recent = 0x55aa;
	tp->ts_recent_stamp = (s32)xtime.tv_sec;
	tcp_ktest_orphan(conn);
	tcp_time_wait(conn, TCP_TIME_WAIT, 0);
	sock *tws = tcp_v4_lookup(LO, htons(41042), LO, htons(41041), 1);
	KT_EXPECT(tws && tws->state == TCP_TIME_WAIT);
	if (!tws)
		return;
	tcp_tw_put(tcp_tw_of(tws));
	// The bucket's answers land, owned, on the other end (a closed port would answer them with
	// resets that end the bucket).
	sock *peer = tcp_kt_sock(41042, 41041, TCP_ESTABLISHED);
	peer->lock.users = 1;
	skbuff *b;

	// An old duplicate: the bucket answers with its ACK.
	inject(seg{41042, 41041, 900, 0x20000, TCPCB_FLAG_ACK});
	seen r;
	KT_EXPECT(next_from(raw, 41041, &r));
	KT_EXPECT_EQ(r.th.flags, TCPCB_FLAG_ACK);
	KT_EXPECT_EQ(ntohl(r.th.seq), 0x20000);
	KT_EXPECT_EQ(ntohl(r.th.ack_seq), 1000);
	KT_EXPECT_EQ(ntohs(r.th.window), 4000 >> 2);
	KT_EXPECT_EQ(r.th.doff_res, 8 << 4);
	KT_EXPECT_EQ(r.optlen, 12);
	const u8 ts_head[4] = {1, 1, 8, 10};
	KT_EXPECT(!memcmp(r.opt, ts_head, 4));
	u32 tsecr;
	memcpy(&tsecr, r.opt + 8, 4);
	KT_EXPECT_EQ(ntohl(tsecr), 0x55aa);
	KT_EXPECT(r.sum_ok);

	// A SYN beyond the old connection's sequence with a listener on the port: the bucket goes
	// and the listener gets the SYN with the new incarnation's ISN.
	sock *listener = tcp_kt_sock(41041, 0, TCP_LISTEN);
	listener->lock.users = 1;
	inject(seg{41042, 41041, 5000, 0, TCPCB_FLAG_SYN});
	KT_EXPECT_EQ(take_backlog(listener, &b), 1);
	if (b) {
		KT_EXPECT_EQ(TCP_SKB_CB(b)->when, 0x20000 + 65537);
		kfree_skb(b);
	}
	sock *gone = tcp_v4_lookup(LO, htons(41042), LO, htons(41041), 1);
	KT_EXPECT(gone == listener);
	if (gone)
		sock_put(gone);
	listener->lock.users = 0;
	tcp_kt_done(listener);
	KT_EXPECT_EQ(take_backlog(peer, &b), 1);
	if (b)
		kfree_skb(b);
	peer->lock.users = 0;
	tcp_kt_done(peer);
	sock_release(raw);
}

// --- ICMP errors ------------------------------------------------------------------------------

namespace {

// An ICMP error of type/code quoting a segment from lport to rport with sequence seq, handed
// to the error operation as ICMP would: data at the quoted header, the transport header at the
// ICMP header, the input route of lo.
void icmp_error(int type, int code, u16 lport, u16 rport, u32 seq, u32 info, unsigned quoted = 8)
{
	skbuff *skb = alloc_skb(128, (int)gfp_kernel);
	skb_reserve(skb, 16);
	u8 *p = skb_put(skb, 8 + 20 + quoted);
	memset(p, 0, 8 + 20 + quoted);
	auto *icmph = reinterpret_cast<icmp_header *>(p);
	icmph->type = (u8)type;
	icmph->code = (u8)code;
	auto *iph = reinterpret_cast<iphdr *>(p + 8);
	iph->ver_ihl = 0x45;
	iph->protocol = IPPROTO_TCP;
	iph->saddr = iph->daddr = LO;
	if (quoted >= 8) {
		auto *th = reinterpret_cast<tcphdr *>(p + 28);
		th->source = htons(lport);
		th->dest = htons(rport);
		th->seq = htonl(seq);
	}
	skb->h = p;
	skb->dev = &loopback_dev;
	attach_lo_route(skb);
	local_bh_disable();
	skb_pull(skb, 8);
	tcp_v4_err(skb, info);
	local_bh_enable();
	kfree_skb(skb);
}

} // namespace

KTEST(tcp_ipv4_icmp_errors_end_an_opening_connection_unless_it_is_owned)
{
	lo_up up;
	for (int owned = 0; owned < 2; owned++) {
		sock *sk = tcp_kt_sock(41051, 41052, TCP_SYN_SENT);
		tcp_sock *tp = tcp_sk(sk);
		tp->snd_una = 100;
		tp->snd_nxt = 101;
		sk->lock.users = (u8)owned;
		u32 fails = tcp_count(&tcp_mib::TcpAttemptFails);
		u32 locked = net_count(&tcpext_mib::LockDroppedIcmps);
		sock_get(sk); // tcp_finish may destroy nothing of ours
		icmp_error(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 41051, 41052, 100, 0);
		if (!owned) {
			KT_EXPECT_EQ(sk->err, ECONNREFUSED);
			KT_EXPECT_EQ(sk->state, TCP_CLOSE);
			KT_EXPECT(sk->pprev == nullptr);
			KT_EXPECT_EQ(tcp_count(&tcp_mib::TcpAttemptFails), fails + 1);
		} else {
			KT_EXPECT_EQ(sk->err, 0);
			KT_EXPECT_EQ(sk->err_soft, ECONNREFUSED);
			KT_EXPECT_EQ(sk->state, TCP_SYN_SENT);
			KT_EXPECT_EQ(net_count(&tcpext_mib::LockDroppedIcmps), locked + 1);
		}
		sk->lock.users = 0;
		sock_put(sk);
		tcp_kt_done(sk);
	}
}

KTEST(tcp_ipv4_icmp_errors_of_an_established_connection)
{
	lo_up up;
	sock *sk = tcp_kt_sock(41061, 41062, TCP_ESTABLISHED);
	tcp_sock *tp = tcp_sk(sk);
	tp->snd_una = 1000;
	tp->snd_nxt = 2000;

	// Outside snd_una..snd_nxt: ignored and counted.
	u32 oow = net_count(&tcpext_mib::OutOfWindowIcmps);
	icmp_error(ICMP_TIME_EXCEEDED, 0, 41061, 41062, 2001, 0);
	KT_EXPECT_EQ(net_count(&tcpext_mib::OutOfWindowIcmps), oow + 1);
	KT_EXPECT_EQ(sk->err_soft, 0);

	struct {
		int type, code;
		bool recv_errors;
		int err, err_soft;
	} cases[] = {
		{ICMP_TIME_EXCEEDED, 0, false, 0, EHOSTUNREACH},
		{ICMP_PARAMETERPROB, 0, false, 0, EPROTO},
		{ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, false, 0, EHOSTUNREACH},
		{ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, false, 0, ECONNREFUSED},
		// Asked for: the error is reported at once.
		{ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, true, ECONNREFUSED, 0},
		// Codes above 15 and unknown types are not errors of the connection.
		{ICMP_DEST_UNREACH, 16, false, 0, 0},
		{ICMP_ECHOREPLY, 0, false, 0, 0},
	};
	for (auto &c : cases) {
		sk->err = sk->err_soft = 0;
		inet_sk(sk)->recv_errors = c.recv_errors;
		icmp_error(c.type, c.code, 41061, 41062, 1500, 0);
		KT_EXPECT_EQ(sk->err, c.err);
		KT_EXPECT_EQ(sk->err_soft, c.err_soft);
		KT_EXPECT_EQ(sk->state, TCP_ESTABLISHED);
	}
	inet_sk(sk)->recv_errors = 0;

	// Source quench halves the congestion window.
	tp->snd_cwnd = 10;
	tp->packets_out = 3;
	icmp_error(ICMP_SOURCE_QUENCH, 0, 41061, 41062, 1500, 0);
	KT_EXPECT_EQ(tp->snd_ssthresh, 5);
	KT_EXPECT_EQ(tp->snd_cwnd, 4);
	KT_EXPECT_EQ(tp->ca_state, CA_CWR);
	KT_EXPECT_EQ(tp->recover_seq, 2000);

	// Too short a quote is an ICMP input error; a quote for nobody too.
	u32 in_errors = icmp_in_errors();
	icmp_error(ICMP_TIME_EXCEEDED, 0, 41061, 41062, 1500, 0, 7);
	KT_EXPECT_EQ(icmp_in_errors(), in_errors + 1);
	icmp_error(ICMP_TIME_EXCEEDED, 0, 41069, 41062, 1500, 0);
	KT_EXPECT_EQ(icmp_in_errors(), in_errors + 2);

	tcp_kt_done(sk);
}

KTEST(tcp_ipv4_fragmentation_needed_lowers_the_path_mtu)
{
	lo_up up;
	struct {
		u32 info;
		u8 pmtu_mode;
		unsigned pmtu;
		int err_soft;
	} cases[] = {
		// The route takes the new MTU; nothing is wrong yet.
		{1000, IP_PMTUDISC_DO, 1000, 0},
		// Below the smallest path MTU: the route stays at 552, locked, and a sock that never
		// lets IP fragment is left with the soft error.
		{400, IP_PMTUDISC_DO, 552, EMSGSIZE},
		{400, IP_PMTUDISC_WANT, 552, 0},
	};
	for (auto &c : cases) {
		rt_cache_flush(0);
		sock *sk = tcp_kt_sock(41071, 41072, TCP_ESTABLISHED);
		tcp_sock *tp = tcp_sk(sk);
		tp->snd_una = 1;
		tp->snd_nxt = 2;
		rt_cache_entry *rt;
		KT_EXPECT_EQ(ip_route_output(&rt, LO, LO, 0, 0), 0);
		sk->dst_cache = &rt->u;
		KT_EXPECT(rt->u.pmtu > 1000);
		inet_sk(sk)->pmtu_mode = c.pmtu_mode;
		icmp_error(ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 41071, 41072, 1, c.info);
		KT_EXPECT_EQ(rt->u.pmtu, c.pmtu);
		KT_EXPECT_EQ(sk->err_soft, c.err_soft);
		KT_EXPECT_EQ(sk->err, 0);
		KT_EXPECT_EQ(sk->state, TCP_ESTABLISHED);
		tcp_kt_done(sk);
	}
	// The lowered MTU must not stay with lo's route for the tests that follow.
	rt_cache_flush(0);
}

KTEST(tcp_ipv4_segments_carry_the_fragment_mark_and_number_of_the_path_mtu_mode)
{
	lo_up up;
	socket *raw = make(SOCK_RAW, IPPROTO_TCP);
	struct {
		u8 pmtu_mode;
		bool df; // don't fragment, numbered by the sock
	} cases[] = {
		{IP_PMTUDISC_DONT, false},
		{IP_PMTUDISC_WANT, true},
		{IP_PMTUDISC_DO, true},
	};
	for (auto &c : cases) {
		sock *sk = tcp_kt_sock(41091, 41092, TCP_ESTABLISHED);
		rt_cache_entry *rt;
		KT_EXPECT_EQ(ip_route_output(&rt, LO, LO, 0, 0), 0);
		sk->dst_cache = &rt->u;
		inet_sk(sk)->pmtu_mode = c.pmtu_mode;
		u16 id = inet_sk(sk)->ip_id;
		skbuff *skb = alloc_skb(128 + 20, (int)gfp_kernel);
		skb_reserve(skb, 128);
		auto *th = reinterpret_cast<tcphdr *>(skb_put(skb, 20));
		memset(th, 0, 20);
		th->source = htons(41091);
		th->dest = htons(41092);
		th->doff_res = 5 << 4;
		skb->sk = sk;
		local_bh_disable();
		KT_EXPECT_EQ(ip_queue_xmit(skb), 0);
		local_bh_enable();
		settle();
		seen s;
		KT_EXPECT(next_from(raw, 41091, &s));
		KT_EXPECT_EQ(s.frag_off, c.df ? htons(IP_DF) : 0);
		if (c.df) {
			KT_EXPECT_EQ(s.id, htons(id));
			KT_EXPECT_EQ(inet_sk(sk)->ip_id, (u16)(id + 1));
		} else {
			KT_EXPECT_EQ(inet_sk(sk)->ip_id, id);
		}
		while (next_from(raw, 41092, &s)) {
		}
		tcp_kt_done(sk);
	}
	sock_release(raw);
}

KTEST(tcp_ipv4_icmp_error_for_a_pending_request_removes_it)
{
	lo_up up;
	sock *listener = tcp_kt_sock(41081, 0, TCP_LISTEN);
	tcp_sock *tp = tcp_sk(listener);
	tp->lopt = static_cast<syn_queue *>(kmalloc(sizeof(syn_queue), gfp_kernel));
	memset(tp->lopt, 0, sizeof(syn_queue));
	tp->lopt->max_qlen_log = 7;
	open_request *req = tcp_openreq_alloc();
	memset(req, 0, sizeof *req);
	req->rmt_port = htons(41082);
	req->rmt_addr = LO;
	req->loc_addr = LO;
	req->snt_isn = 0x4000;
	req->ops = &or_ipv4;
	tcp_v4_synq_add(listener, req);
	KT_EXPECT_EQ(tp->lopt->qlen, 1);

	u32 oow = net_count(&tcpext_mib::OutOfWindowIcmps);
	icmp_error(ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 41081, 41082, 0x4001, 0);
	KT_EXPECT_EQ(tp->lopt->qlen, 1);
	KT_EXPECT_EQ(net_count(&tcpext_mib::OutOfWindowIcmps), oow + 1);
	icmp_error(ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 41081, 41082, 0x4000, 0);
	KT_EXPECT_EQ(tp->lopt->qlen, 0);
	KT_EXPECT_EQ(tp->lopt->qlen_young, 0);
	open_request **prev;
	KT_EXPECT(tcp_v4_search_req(tp, &prev, htons(41082), LO, LO) == nullptr);

	kfree(tp->lopt);
	tp->lopt = nullptr;
	tcp_kt_done(listener);
}

// --- the active open --------------------------------------------------------------------------

KTEST(tcp_ipv4_connect_refuses_what_cannot_be_routed_to_one_peer)
{
	lo_up up;
	struct {
		u16 family;
		u32 addr;
		int len;
		int err;
	} cases[] = {
		{AF_INET, 0xffffffffu, 16, -ENETUNREACH}, // broadcast
		{AF_INET, htonl(0xe0000001u), 16, -ENETUNREACH}, // multicast
		{AF_UNIX, LO, 16, -EAFNOSUPPORT},
		{AF_INET, LO, 15, -EINVAL},
	};
	for (auto &c : cases) {
		sock *sk = tcp_ktest_sock();
		sk->state = TCP_CLOSE;
		sockaddr_in to;
		memset(&to, 0, sizeof to);
		to.sin_family = c.family;
		to.sin_port = htons(80);
		to.sin_addr.s_addr = c.addr;
		KT_EXPECT_EQ(tcp_v4_connect(sk, reinterpret_cast<sockaddr *>(&to), c.len), c.err);
		KT_EXPECT_EQ(sk->dport, 0);
		KT_EXPECT(sk->dst_cache == nullptr);
		tcp_kt_done(sk);
	}
}

// --- the SYN queue ------------------------------------------------------------------------------

namespace {

constexpr u32 HERE = 0x0100000au; // 10.0.0.1 as stored: the kernel's side
constexpr u32 PEER = 0x0200000au; // 10.0.0.2: a peer whose packets lo does not deliver

// 10.0.0.1/32 on lo and 10.0.0.0/8 through lo: what is sent to 10.0.0.2 comes back on lo and
// is dropped by IP input, where a tap of lo sees it.
struct peer_net {
	lo_up up;
	peer_net()
	{
		kernel_space ks;
		ifreq req;
		memset(&req, 0, sizeof req);
		strcpy(req.ifr_name, "lo:1");
		sockaddr_in a;
		memset(&a, 0, sizeof a);
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = HERE;
		memcpy(&req.u.addr, &a, sizeof a);
		KT_EXPECT_EQ(devinet_ioctl(SIOCSIFADDR, user_ptr<void>(&req)), 0);
		a.sin_addr.s_addr = 0xffffffffu;
		memcpy(&req.u.addr, &a, sizeof a);
		KT_EXPECT_EQ(devinet_ioctl(SIOCSIFNETMASK, user_ptr<void>(&req)), 0);
		route_ioctl_record rt;
		memset(&rt, 0, sizeof rt);
		rt.dst.family = AF_INET;
		rt.dst.addr = htonl(0x0a000000u);
		rt.genmask.family = AF_INET;
		rt.genmask.addr = htonl(0xff000000u);
		rt.flags = RTF_UP | RTF_MTU;
		rt.mtu = 1500;
		static char lo[] = "lo";
		rt.dev = (u32)(unsigned long)lo;
		KT_EXPECT_EQ(ip_rt_ioctl(SIOCADDRT, (unsigned long)&rt), 0);
	}
};

// Frames for 10.0.0.2 seen on lo: the TCP part of each, kept in arrival order.
struct frame {
	u8 bytes[80];
	unsigned len;
};
frame tapped[8];
int tapped_count;
int tap_rcv(skbuff *skb, net_device *, packet_type *)
{
	// Frames going out start at their link header; the same frame coming back at its IP header.
	auto *iph = reinterpret_cast<iphdr *>(skb->data);
	if (skb->pkt_type != PACKET_OUTGOING && skb->len >= 40 && iph->protocol == IPPROTO_TCP && iph->daddr == PEER) {
		frame &f = tapped[tapped_count % 8];
		unsigned ihl = ip_hdr_ihl(iph) * 4;
		f.len = skb->len - ihl < sizeof f.bytes ? skb->len - ihl : sizeof f.bytes;
		memcpy(f.bytes, skb->data + ihl, f.len);
		tapped_count++;
	}
	kfree_skb(skb);
	return 0;
}
packet_type tap = {htons(0x0003), &loopback_dev, tap_rcv, reinterpret_cast<void *>(1), nullptr};

// A SYN from 10.0.0.2:sport to 10.0.0.1:dport with the given options, through IP's receive.
void inject_peer_syn(u16 sport, u16 dport, u32 seq, const u8 *opts, unsigned optlen, u8 flags = TCPCB_FLAG_SYN)
{
	unsigned hlen = 20 + optlen;
	skbuff *skb = alloc_skb(64 + hlen, (int)gfp_kernel);
	skb_reserve(skb, 16);
	u8 *p = skb_put(skb, 20 + hlen);
	memset(p, 0, 20 + hlen);
	auto *iph = reinterpret_cast<iphdr *>(p);
	auto *th = reinterpret_cast<tcphdr *>(p + 20);
	th->source = htons(sport);
	th->dest = htons(dport);
	th->seq = htonl(seq);
	th->doff_res = (u8)((hlen / 4) << 4);
	th->flags = flags;
	th->window = htons(5840);
	memcpy(p + 40, opts, optlen);
	th->check = csum_tcpudp_magic(PEER, HERE, hlen, IPPROTO_TCP, csum_partial(th, (int)hlen, 0));
	iph->ver_ihl = 0x45;
	iph->tot_len = htons((u16)(20 + hlen));
	iph->ttl = 64;
	iph->protocol = IPPROTO_TCP;
	iph->saddr = PEER;
	iph->daddr = HERE;
	iph->check = ip_fast_csum(iph, 5);
	skb->dev = &loopback_dev;
	skb->pkt_type = PACKET_HOST;
	skb->protocol = htons(ETH_P_IP);
	local_bh_disable();
	ip_rcv(skb, &loopback_dev, &ip_packet_type);
	local_bh_enable();
	settle();
}

// The option of `kind` in a header's options, or null.
const u8 *find_option(const u8 *th, u8 kind)
{
	unsigned hlen = (unsigned)(th[12] >> 4) * 4;
	for (unsigned i = 20; i < hlen;) {
		if (th[i] == 0)
			break;
		if (th[i] == 1) {
			i++;
			continue;
		}
		if (th[i] == kind)
			return th + i;
		if (th[i + 1] < 2)
			break;
		i += th[i + 1];
	}
	return nullptr;
}

// A listener on 41101 with a SYN queue sized for a backlog of 128.
sock *syn_listener(int backlog)
{
	sock *sk = tcp_ktest_sock();
	sk->num = 41101;
	sk->backlog_rcv = tcp_v4_do_rcv;
	int saved = sysctl_max_syn_backlog;
	sysctl_max_syn_backlog = 128;
	KT_EXPECT_EQ(tcp_listen_start(sk), 0);
	sysctl_max_syn_backlog = saved;
	sk->max_ack_backlog = (u16)backlog;
	return sk;
}

void listener_done(sock *sk)
{
	tcp_listen_stop(sk);
	tcp_kt_done(sk);
}

const u8 all_options[] = {2, 4, 0x03, 0xe8,             // MSS 1000
			  3, 3, 7, 1,                   // window scale 7, NOP
			  4, 2, 8, 10, 0, 0, 0x30, 0x39, // SACK permitted, TS 12345
			  0, 0, 0, 0};
const u8 sack_only[] = {2, 4, 0x05, 0xb4, 1, 1, 4, 2};
const u8 zero_ts[] = {2, 4, 0x05, 0xb4, 1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};

} // namespace

KTEST(tcp_ipv4_a_syn_is_answered_with_the_options_it_offered)
{
	peer_net net;
	dev_add_pack(&tap);
	sock *sk = syn_listener(128);
	syn_queue *lopt = tcp_sk(sk)->lopt;
	KT_EXPECT_EQ(lopt->max_qlen_log, 7);
	int saved_ecn = sysctl_tcp_ecn;
	sysctl_tcp_ecn = 1;
	struct {
		const u8 *opts;
		unsigned optlen;
		u8 flags;
		unsigned synack_hlen;
		bool ts, sack, ws, ecn;
		u16 mss;
	} cases[] = {
		{all_options, sizeof all_options, TCPCB_FLAG_SYN, 40, true, true, true, false, 1000},
		{sack_only, sizeof sack_only, TCPCB_FLAG_SYN, 28, false, true, false, false, 1460},
		// A timestamp of 0 cannot be echoed: answered as without timestamps.
		{zero_ts, sizeof zero_ts, TCPCB_FLAG_SYN, 24, false, false, false, false, 1460},
		// ECN needs both ECE and CWR on the SYN.
		{sack_only, sizeof sack_only, TCPCB_FLAG_SYN | TCPCB_FLAG_ECE | TCPCB_FLAG_CWR, 28,
		 false, true, false, true, 1460},
		{sack_only, sizeof sack_only, TCPCB_FLAG_SYN | TCPCB_FLAG_ECE, 28, false, true, false,
		 false, 1460},
	};
	u16 sport = 41200;
	for (auto &c : cases) {
		tapped_count = 0;
		int qlen = lopt->qlen;
		inject_peer_syn(sport, 41101, 7000, c.opts, c.optlen, c.flags);
		KT_EXPECT_EQ(lopt->qlen, qlen + 1);
		KT_EXPECT_EQ(tapped_count, 1);
		open_request **prev;
		open_request *req = tcp_v4_search_req(tcp_sk(sk), &prev, htons(sport), PEER, HERE);
		KT_EXPECT(req != nullptr);
		if (req && tapped_count == 1) {
			KT_EXPECT_EQ(req->rcv_isn, 7000);
			KT_EXPECT_EQ(req->ts_ok, c.ts);
			KT_EXPECT_EQ(req->sack_ok, c.sack);
			KT_EXPECT_EQ(req->ws_ok, c.ws);
			KT_EXPECT_EQ(req->ecn_ok, c.ecn);
			KT_EXPECT_EQ(req->mss, c.mss);
			const u8 *th = tapped[0].bytes;
			KT_EXPECT_EQ((th[12] >> 4) * 4, c.synack_hlen);
			KT_EXPECT_EQ(th[13] & ~TCPCB_FLAG_ECE, TCPCB_FLAG_SYN | TCPCB_FLAG_ACK);
			KT_EXPECT_EQ((th[13] & TCPCB_FLAG_ECE) != 0, c.ecn);
			KT_EXPECT_EQ(ntohl(tcp_hdr(th)->ack_seq), 7001);
			KT_EXPECT_EQ(ntohl(tcp_hdr(th)->seq), req->snt_isn);
			const u8 *mss = find_option(th, 2);
			KT_EXPECT(mss && (mss[2] << 8 | mss[3]) == 1460);
			KT_EXPECT_EQ(find_option(th, 8) != nullptr, c.ts);
			KT_EXPECT_EQ(find_option(th, 4) != nullptr, c.sack);
			KT_EXPECT_EQ(find_option(th, 3) != nullptr, c.ws);
			if (const u8 *ts = find_option(th, 8))
				KT_EXPECT_EQ(ts[6] << 24 | ts[7] << 16 | ts[8] << 8 | ts[9], 12345);
		}
		sport++;
	}
	// The same SYN again finds its request: a fresh SYN-ACK and no second request.
	tapped_count = 0;
	int qlen = lopt->qlen;
	inject_peer_syn(41200, 41101, 7000, all_options, sizeof all_options);
	KT_EXPECT_EQ(lopt->qlen, qlen);
	KT_EXPECT_EQ(tapped_count, 1);

	sysctl_tcp_ecn = saved_ecn;
	listener_done(sk);
	dev_remove_pack(&tap);
}

KTEST(tcp_ipv4_the_syn_queue_keeps_its_last_quarter_and_is_full_at_129)
{
	peer_net net;
	dev_add_pack(&tap);
	int saved_recycle = sysctl_tcp_tw_recycle, saved_backlog = sysctl_max_syn_backlog;
	sysctl_max_syn_backlog = 128;

	// Peers never seen: the last quarter of the backlog stays free (97 requests, the 98th
	// SYN is dropped).
	sock *sk = syn_listener(200);
	syn_queue *lopt = tcp_sk(sk)->lopt;
	u32 fails = tcp_count(&tcp_mib::TcpAttemptFails);
	for (int i = 0; i < 98; i++)
		inject_peer_syn((u16)(42000 + i), 41101, 1000, sack_only, sizeof sack_only);
	KT_EXPECT_EQ(lopt->qlen, 97);
	KT_EXPECT_EQ(tcp_count(&tcp_mib::TcpAttemptFails), fails + 1);
	listener_done(sk);

	// Peers proven by timestamps with recycling on: 128 requests, and the 129th SYN dropped.
	sysctl_tcp_tw_recycle = 1;
	sk = syn_listener(200);
	lopt = tcp_sk(sk)->lopt;
	fails = tcp_count(&tcp_mib::TcpAttemptFails);
	for (int i = 0; i < 129; i++)
		inject_peer_syn((u16)(42000 + i), 41101, 1000, all_options, sizeof all_options);
	KT_EXPECT_EQ(lopt->qlen, 128);
	KT_EXPECT_EQ(lopt->qlen_young, 128);
	KT_EXPECT_EQ(tcp_count(&tcp_mib::TcpAttemptFails), fails + 1);
	listener_done(sk);
	sysctl_tcp_tw_recycle = saved_recycle;

	// A full accept queue admits new SYNs only while at most one request is young.
	sk = syn_listener(0);
	lopt = tcp_sk(sk)->lopt;
	sk->ack_backlog = 1;
	for (int i = 0; i < 3; i++)
		inject_peer_syn((u16)(43000 + i), 41101, 1000, sack_only, sizeof sack_only);
	KT_EXPECT_EQ(lopt->qlen, 2);
	sk->ack_backlog = 0;
	listener_done(sk);

	sysctl_max_syn_backlog = saved_backlog;
	dev_remove_pack(&tap);
}

// --- a connection over lo, end to end -------------------------------------------------------------

namespace {

sockaddr_in lo_port(u16 port)
{
	sockaddr_in a;
	memset(&a, 0, sizeof a);
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = LO;
	return a;
}

int stream_send(socket *s, const void *data, int len)
{
	kernel_space ks;
	iovec iov = {reinterpret_cast<unsigned long>(data), (u32)len};
	msg_header m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	return sock_sendmsg(s, &m, len);
}

int stream_recv(socket *s, void *data, int len, int flags = MSG_DONTWAIT)
{
	kernel_space ks;
	iovec iov = {reinterpret_cast<unsigned long>(data), (u32)len};
	msg_header m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	return sock_recvmsg(s, &m, len, flags);
}

// The socket accept gives, or null.
socket *accept_one(socket *l)
{
	socket *n = sock_alloc();
	n->type = l->type;
	n->ops = l->ops;
	if (l->ops->accept(l, n, O_NONBLOCK) < 0) {
		sock_release(n);
		return nullptr;
	}
	return n;
}

void wait_ticks(long ticks)
{
	current->state = TASK_INTERRUPTIBLE;
	schedule_timeout(ticks);
}

u32 count_of(u32 tcp_mib::*f)
{
	return tcp_count(f);
}

} // namespace

KTEST(tcp_ipv4_a_connection_over_lo_opens_carries_data_and_closes)
{
	lo_up up;
	u32 active = count_of(&tcp_mib::TcpActiveOpens), passive = count_of(&tcp_mib::TcpPassiveOpens);
	socket *l = make(SOCK_STREAM, 0);
	sockaddr_in la = lo_port(41301);
	KT_EXPECT_EQ(l->ops->bind(l, reinterpret_cast<sockaddr *>(&la), sizeof la), 0);
	KT_EXPECT_EQ(l->ops->listen(l, 5), 0);
	KT_EXPECT_EQ(l->sk->state, TCP_LISTEN);

	socket *c = make(SOCK_STREAM, 0);
	int r = c->ops->connect(c, reinterpret_cast<sockaddr *>(&la), sizeof la, O_NONBLOCK);
	KT_EXPECT(r == 0 || r == -EINPROGRESS);
	settle();
	KT_EXPECT_EQ(c->sk->state, TCP_ESTABLISHED);
	socket *a = accept_one(l);
	KT_EXPECT(a != nullptr);
	if (!a) {
		sock_release(c);
		sock_release(l);
		return;
	}
	KT_EXPECT_EQ(a->sk->state, TCP_ESTABLISHED);
	KT_EXPECT_EQ(count_of(&tcp_mib::TcpActiveOpens), active + 1);
	KT_EXPECT_EQ(count_of(&tcp_mib::TcpPassiveOpens), passive + 1);

	static const char msg[] = "one segment over lo";
	int n = (int)sizeof msg - 1;
	KT_EXPECT_EQ(stream_send(c, msg, n), n);
	settle();
	char buf[64];
	KT_EXPECT_EQ(stream_recv(a, buf, sizeof buf), n);
	KT_EXPECT(!memcmp(buf, msg, (size_t)n));
	KT_EXPECT_EQ(stream_send(a, "back", 4), 4);
	settle();
	KT_EXPECT_EQ(stream_recv(c, buf, sizeof buf), 4);

	// The client closes first: it passes through FIN-WAIT into TIME-WAIT, the server reads
	// the end and closes in turn.
	u16 cport = c->sk->num;
	KT_EXPECT_EQ(c->ops->shutdown(c, 1), 0);
	settle();
	KT_EXPECT_EQ(stream_recv(a, buf, sizeof buf), 0);
	KT_EXPECT_EQ(a->sk->state, TCP_CLOSE_WAIT);
	// The FIN's acknowledgement may be delayed.
	wait_ticks(TCP_DELACK_MAX);
	KT_EXPECT_EQ(c->sk->state, TCP_FIN_WAIT2);
	sock_release(c);
	sock_release(a);
	settle();
	sock *tw = tcp_v4_lookup(LO, htons(41301), LO, htons(cport), 1);
	KT_EXPECT(tw && tw->state == TCP_TIME_WAIT && tcp_tw_of(tw)->tw_substate == TCP_TIME_WAIT);
	if (tw && tw->state == TCP_TIME_WAIT) {
		// Its 60 seconds are not waited here: the tests of the death row count the buckets.
		local_bh_disable();
		tcp_tw_deschedule(tcp_tw_of(tw));
		tcp_timewait_kill(tcp_tw_of(tw));
		local_bh_enable();
	}
	if (tw)
		tcp_sock_or_tw_put(tw);
	// The server's side is gone; the listener stays.
	sock *srv = tcp_v4_lookup(LO, htons(cport), LO, htons(41301), 1);
	KT_EXPECT(srv == l->sk);
	if (srv)
		sock_put(srv);
	sock_release(l);
	settle();
}

KTEST(tcp_ipv4_a_reset_connection_counts_one_established_reset_each_side)
{
	lo_up up;
	socket *l = make(SOCK_STREAM, 0);
	sockaddr_in la = lo_port(41311);
	KT_EXPECT_EQ(l->ops->bind(l, reinterpret_cast<sockaddr *>(&la), sizeof la), 0);
	KT_EXPECT_EQ(l->ops->listen(l, 5), 0);
	socket *c = make(SOCK_STREAM, 0);
	c->ops->connect(c, reinterpret_cast<sockaddr *>(&la), sizeof la, O_NONBLOCK);
	settle();
	socket *a = accept_one(l);
	KT_EXPECT(a != nullptr);
	if (!a) {
		sock_release(c);
		sock_release(l);
		return;
	}
	KT_EXPECT_EQ(stream_send(a, "unread", 6), 6);
	settle();
	u32 resets = count_of(&tcp_mib::TcpEstabResets);
	u32 aborts = net_count(&tcpext_mib::TCPAbortOnClose);
	// Closing with unread data resets the connection: the closing side leaves ESTABLISHED
	// for CLOSE directly, and so does the side that receives the reset.
	sock_release(c);
	settle();
	KT_EXPECT_EQ(net_count(&tcpext_mib::TCPAbortOnClose), aborts + 1);
	KT_EXPECT_EQ(a->sk->state, TCP_CLOSE);
	KT_EXPECT_EQ(count_of(&tcp_mib::TcpEstabResets), resets + 2);
	char buf[8];
	KT_EXPECT_EQ(stream_recv(a, buf, sizeof buf), -ECONNRESET);
	sock_release(a);
	sock_release(l);
	settle();
}

KTEST(tcp_ipv4_a_connection_routes_again_after_a_flush_without_losing_a_reference)
{
	lo_up up;
	socket *l = make(SOCK_STREAM, 0);
	sockaddr_in la = lo_port(41321);
	KT_EXPECT_EQ(l->ops->bind(l, reinterpret_cast<sockaddr *>(&la), sizeof la), 0);
	KT_EXPECT_EQ(l->ops->listen(l, 5), 0);
	socket *c = make(SOCK_STREAM, 0);
	c->ops->connect(c, reinterpret_cast<sockaddr *>(&la), sizeof la, O_NONBLOCK);
	settle();
	socket *a = accept_one(l);
	KT_EXPECT(a != nullptr);
	if (!a) {
		sock_release(c);
		sock_release(l);
		return;
	}
	// The route the connection sends by, watched through a reference of our own.
	dst *old = dst_clone(c->sk->dst_cache);
	KT_EXPECT(old != nullptr);
	s32 refs = old ? old->refcount : 0;
	rt_cache_flush(0);
	KT_EXPECT(old && old->obsolete);
	char buf[8];
	KT_EXPECT_EQ(stream_send(c, "again", 5), 5);
	settle();
	KT_EXPECT_EQ(stream_recv(a, buf, sizeof buf), 5);
	// Both ends (lo's route serves the two) dropped their references to the flushed route,
	// each once, and took a new one: only ours is left.
	KT_EXPECT(c->sk->dst_cache != old && a->sk->dst_cache != old);
	KT_EXPECT(refs >= 2);
	if (old) {
		KT_EXPECT_EQ(old->refcount, 1);
		dst_release(old);
	}
	// The other end's acknowledgement of the client's FIN (it may be delayed) comes before
	// that end's own FIN, so that the orphaned client becomes a FIN-WAIT-2 bucket and its
	// sock goes at once: a FIN arriving with the acknowledgement would leave it to its
	// keepalive timer for the 60 s of FIN-WAIT-2.
	sock_release(c);
	settle();
	wait_ticks(TCP_DELACK_MAX);
	sock_release(a);
	sock_release(l);
	settle();
}

// The same contract of the route check for a connected UDP socket, whose sends take the
// cached route as TCP's do.
KTEST(tcp_ipv4_a_connected_udp_socket_routes_again_after_a_flush_without_losing_a_reference)
{
	lo_up up;
	socket *u = make(SOCK_DGRAM, 0);
	socket *r = make(SOCK_DGRAM, 0);
	sockaddr_in ra = lo_port(41331);
	KT_EXPECT_EQ(r->ops->bind(r, reinterpret_cast<sockaddr *>(&ra), sizeof ra), 0);
	KT_EXPECT_EQ(u->ops->connect(u, reinterpret_cast<sockaddr *>(&ra), sizeof ra, 0), 0);
	dst *old = dst_clone(u->sk->dst_cache);
	KT_EXPECT(old != nullptr);
	rt_cache_flush(0);
	KT_EXPECT_EQ(stream_send(u, "d", 1), 1);
	settle();
	char buf[4];
	KT_EXPECT_EQ(stream_recv(r, buf, sizeof buf), 1);
	if (old) {
		KT_EXPECT_EQ(old->refcount, 1);
		dst_release(old);
	}
	sock_release(u);
	sock_release(r);
}
