// In-kernel tests of the sender's ACK processing and loss recovery, on socks made directly with
// a write queue of segments built here and ACKs crafted as they arrive (header, options, control
// block): the retransmission queue's cleaning and its flags, RTT samples with and without
// timestamps, the window rules, the zero-window probe, SACK tagging with D-SACK and reordering,
// reneging, fast retransmit with and without SACK, the congestion states and the undo paths.
#include "ktest.h"
#include "tcp_fixture.h"

#include "../net/tcp/tcp_ack_rules.h"
#include "../net/tcp/tcp_internal.h"
#include "../net/tcp/tcp_output_rules.h"

#include <asm/irqflags.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/dst.h>
#include <tavro/net/neighbour.h>
#include <tavro/net/net.h>
#include <tavro/net/skbuff.h>
#include <tavro/net/snmp.h>
#include <tavro/string.h>
#include <tavro/timer.h>

#define KT_ISN 1000u    // our first unacknowledged byte
#define KT_PEER_SEQ 5000u // the peer's sequence (it sends no data here)
#define KT_SEG 100u     // bytes per queued segment

static u32 kt_net(u32 tcpext_mib::*f)
{
	return net_statistics[0].*f + net_statistics[1].*f;
}

// --- a family that captures what the engine sends -------------------------------------------

#define KT_MAX_SENT 16
static u32 kt_sent[KT_MAX_SENT]; // the sequence of each segment sent, in order
static int kt_nsent;

static int kt_queue_xmit(skbuff *skb)
{
	if (kt_nsent < KT_MAX_SENT)
		kt_sent[kt_nsent++] = ntohl(tcp_hdr(skb->h)->seq);
	kfree_skb(skb);
	return 0;
}
static void kt_send_check(sock *, u8 *, int, skbuff *) {}
static int kt_rebuild_header(sock *)
{
	return 0;
}
static const tcp_af_ops kt_ops = {
	kt_queue_xmit, kt_send_check, kt_rebuild_header, nullptr, nullptr, nullptr,
	nullptr,       20,            nullptr,           nullptr, nullptr, 16,
};

// A segment of the write queue [seq, seq + len) with its payload, sent at `when`, charged as
// the send path does.
static skbuff *kt_queue(sock *sk, u32 seq, u32 len, u8 flags, u32 when)
{
	skbuff *skb = alloc_skb(MAX_TCP_HEADER + len, gfp_kernel);
	if (!skb)
		return nullptr;
	skb_reserve(skb, MAX_TCP_HEADER);
	if (len)
		memset(skb_put(skb, len), 'a', len);
	tcp_skb_cb *cb = TCP_SKB_CB(skb);
	memset(cb, 0, sizeof(*cb));
	cb->seq = seq;
	cb->end_seq = seq + len + ((flags & (TCPCB_FLAG_SYN | TCPCB_FLAG_FIN)) ? 1 : 0);
	cb->tcp_flags = flags;
	cb->when = when;
	cb->ack_seq = cb->end_seq;
	__skb_queue_tail(&sk->write_queue, skb);
	sk->wmem_queued += (s32)skb->truesize;
	sk->forward_alloc -= (s32)skb->truesize;
	return skb;
}

// An established connection with n segments of 100 bytes sent (from 1000) and unacknowledged,
// nothing unsent, a window of 10000 bytes and cwnd 10; sack_ok as given.
static sock *kt_conn(int n, u8 sack_ok)
{
	sock *sk = tcp_ktest_sock();
	if (!sk)
		return nullptr;
	tcp_ktest_addr(sk, TCP_KT_LOOPBACK, 5600, TCP_KT_PEER, 8100);
	sk->state = TCP_ESTABLISHED;
	tcp_sock *tp = tcp_sk(sk);
	tp->af_ops = &kt_ops;
	kt_nsent = 0;
	tp->header_len = 20;
	tp->snd_una = KT_ISN;
	tp->snd_wl1 = KT_PEER_SEQ;
	tp->rcv_nxt = KT_PEER_SEQ;
	tp->rcv_wnd = 5000;
	tp->snd_wnd = tp->max_snd_wnd = 10000;
	tp->snd_cwnd = 10;
	tp->cur_mss = tp->mss_clamp = KT_SEG;
	tp->sack_ok = sack_ok;
	u32 now = (u32)jiffies;
	for (int i = 0; i < n; i++)
		kt_queue(sk, KT_ISN + KT_SEG * i, KT_SEG, TCPCB_FLAG_ACK, now);
	tp->packets_out = n;
	tp->snd_nxt = tp->write_seq = KT_ISN + KT_SEG * n;
	return sk;
}

static skbuff *kt_nth(sock *sk, int i)
{
	skbuff *skb = skb_peek(&sk->write_queue);
	while (skb && i--)
		skb = skb->next == skb_queue_anchor(&sk->write_queue) ? nullptr : skb->next;
	return skb;
}

// A further segment sent now at the tail: snd_nxt and packets_out follow.
static void kt_send_more(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	kt_queue(sk, tp->snd_nxt, KT_SEG, TCPCB_FLAG_ACK, (u32)jiffies);
	tp->snd_nxt += KT_SEG;
	tp->write_seq = tp->snd_nxt;
	tp->packets_out++;
}

// What the output engine's retransmission does to a segment's tags and the counters.
static void kt_retransmit(sock *sk, skbuff *skb, u32 when)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_skb_cb *cb = TCP_SKB_CB(skb);
	cb->sacked |= TCPCB_RETRANS;
	cb->when = when;
	cb->ack_seq = tp->snd_nxt;
	tp->retrans_out++;
	if (!tp->retrans_time)
		tp->retrans_time = when;
	tp->undo_retrans++;
}

struct kt_ack_opts {
	u16 window = 10000;     // the header's field, before scaling
	u32 seq = KT_PEER_SEQ;
	u8 flags = 0;           // beyond ACK
	int nblocks = 0;
	u32 blocks[4][2] = {};
	bool ts = false;
	u32 tsecr = 0;
};

// An arriving ACK as the receive path hands it over: header and options built, the control
// block filled and the options parsed for the established connection.
static skbuff *kt_ack(sock *sk, u32 ack, const kt_ack_opts &o)
{
	skbuff *skb = alloc_skb(128, gfp_kernel);
	if (!skb)
		return nullptr;
	u8 opt[40];
	int ol = 0;
	if (o.ts) {
		const u8 lead[4] = {1, 1, 8, 10};
		memcpy(opt, lead, 4);
		u32 v[2] = {htonl(77), htonl(o.tsecr)};
		memcpy(opt + 4, v, 8);
		ol = 12;
	}
	if (o.nblocks) {
		opt[ol++] = 1;
		opt[ol++] = 1;
		opt[ol++] = 5;
		opt[ol++] = (u8)(2 + 8 * o.nblocks);
		for (int i = 0; i < o.nblocks; i++) {
			u32 b[2] = {htonl(o.blocks[i][0]), htonl(o.blocks[i][1])};
			memcpy(opt + ol, b, 8);
			ol += 8;
		}
	}
	u8 *th = skb_put(skb, 20 + (unsigned)ol);
	memset(th, 0, 20);
	memcpy(th + 20, opt, (size_t)ol);
	tcphdr *h = tcp_hdr(th);
	h->source = htons(8100);
	h->dest = htons(5600);
	h->seq = htonl(o.seq);
	h->ack_seq = htonl(ack);
	h->doff_res = (u8)(((20 + ol) / 4) << 4);
	h->flags = (u8)(TCPCB_FLAG_ACK | o.flags);
	h->window = htons(o.window);
	skb->h = th;
	tcp_skb_cb *cb = TCP_SKB_CB(skb);
	memset(cb, 0, sizeof(*cb));
	cb->seq = o.seq;
	cb->end_seq = o.seq;
	cb->ack_seq = ack;
	tcp_parse_options(skb, tcp_sk(sk), 1);
	return skb;
}

// tcp_ack on a crafted ACK, the clock held still so that RTT samples and timer times are exact.
static int kt_do_ack(sock *sk, u32 ack, const kt_ack_opts &o, int flag = ACK_SLOW_PATH)
{
	skbuff *skb = kt_ack(sk, ack, o);
	if (!skb)
		return -1;
	int r;
	{
		irq_guard g;
		r = tcp_ack(sk, skb, flag);
	}
	kfree_skb(skb);
	return r;
}

static int kt_dupack(sock *sk)
{
	return kt_do_ack(sk, tcp_sk(sk)->snd_una, kt_ack_opts{});
}

static int kt_sacktag(sock *sk, u32 ack, const kt_ack_opts &o)
{
	skbuff *skb = kt_ack(sk, ack, o);
	if (!skb)
		return -1;
	int r = tcp_sacktag_write_queue(sk, skb, tcp_sk(sk)->snd_una);
	kfree_skb(skb);
	return r;
}

static int kt_lost_count(sock *sk)
{
	int n = 0;
	for (skbuff *skb = sk->write_queue.next; skb != skb_queue_anchor(&sk->write_queue);
	     skb = skb->next)
		n += (TCP_SKB_CB(skb)->sacked & TCPCB_LOST) != 0;
	return n;
}

// --- the retransmission queue ---------------------------------------------------------------

KTEST(tcp_ack_clean_rtx_queue_flags_and_counters)
{
	sock *sk = kt_conn(4, TCP_SACK_OK);
	KT_EXPECT(sk != nullptr);
	if (!sk)
		return;
	tcp_sock *tp = tcp_sk(sk);
	// Segment 0 retransmitted, 1 SACKed, 2 marked lost with urgent data, 3 plain.
	TCP_SKB_CB(kt_nth(sk, 0))->sacked = TCPCB_RETRANS;
	TCP_SKB_CB(kt_nth(sk, 1))->sacked = TCPCB_SACKED_ACKED;
	TCP_SKB_CB(kt_nth(sk, 2))->sacked = TCPCB_LOST | TCPCB_URG;
	tp->retrans_out = 1;
	tp->sacked_out = 1;
	tp->lost_out = 1;
	tp->left_out = 2;
	tp->fackets_out = 2;
	tp->urg_mode = 1;
	tp->snd_up = 1250;
	s32 queued = sk->wmem_queued, fwd = sk->forward_alloc;
	u32 size = kt_nth(sk, 0)->truesize;

	tp->snd_una = 1300;
	int flag;
	u32 now;
	{
		irq_guard g;
		now = (u32)jiffies;
		flag = tcp_clean_rtx_queue(sk);
	}
	KT_EXPECT_EQ(flag, ACK_DATA_ACKED | ACK_RETRANS_ACKED);
	KT_EXPECT_EQ(tp->packets_out, 1);
	KT_EXPECT_EQ(tp->retrans_out, 0);
	KT_EXPECT_EQ(tp->sacked_out, 0);
	KT_EXPECT_EQ(tp->lost_out, 0);
	KT_EXPECT_EQ(tp->fackets_out, 0);
	KT_EXPECT_EQ(tp->urg_mode, 0);
	KT_EXPECT_EQ(skb_queue_len(&sk->write_queue), 1);
	KT_EXPECT_EQ(TCP_SKB_CB(skb_peek(&sk->write_queue))->seq, 1300);
	KT_EXPECT_EQ(sk->wmem_queued, queued - 3 * (s32)size);
	KT_EXPECT_EQ(sk->forward_alloc, fwd + 3 * (s32)size);
	KT_EXPECT_EQ(tp->write_queue_shrunk, 1);
	// A retransmission among the acknowledged: no sample without timestamps.
	KT_EXPECT_EQ(tp->srtt, 0);
	KT_EXPECT_EQ(tp->rto, 300);
	// Something is left in flight: the retransmit timer runs for rto from now.
	KT_EXPECT_EQ(tp->pending_timer, TIMER_RETRANS);
	KT_EXPECT_EQ(tp->xmit_when, now + 300);

	// Nothing to do for a segment not yet acknowledged in full, nor for send_head.
	tp->snd_una = 1350;
	KT_EXPECT_EQ(tcp_clean_rtx_queue(sk), 0);
	tp->send_head = skb_peek(&sk->write_queue);
	tp->snd_una = 1400;
	KT_EXPECT_EQ(tcp_clean_rtx_queue(sk), 0);
	KT_EXPECT_EQ(tp->packets_out, 1);
	tp->send_head = nullptr;
	{
		irq_guard g;
		KT_EXPECT_EQ(tcp_clean_rtx_queue(sk), ACK_DATA_ACKED);
	}
	KT_EXPECT_EQ(tp->packets_out, 0);
	KT_EXPECT_EQ(tp->pending_timer, 0);
	tcp_ktest_free(sk);
}

KTEST(tcp_ack_rtt_samples_by_timestamp_and_send_time)
{
	struct {
		const char *what;
		u8 first_sacked; // tags of the first acknowledged segment
		u8 saw_ts;
		s32 tsecr_age;   // rcv_tsecr = now - age; -1: an echo of 0
		u32 sent_age;    // when = now - age for the queued segments
		u32 srtt, rto;   // 0: no sample
	} cases[] = {
		{"send time", 0, 0, 0, 5, 40, 25},
		{"retransmitted, no timestamps", TCPCB_RETRANS, 0, 0, 5, 0, 300},
		{"retransmitted, echo", TCPCB_RETRANS, 1, 7, 5, 56, 35},
		{"echo of 0 ignored", 0, 1, -1, 5, 40, 25},
		{"sub-tick sample counts 1", 0, 0, 0, 0, 8, 21},
	};
	for (auto &c : cases) {
		sock *sk = kt_conn(2, 0);
		if (!sk)
			return;
		tcp_sock *tp = tcp_sk(sk);
		irq_guard g;
		u32 now = (u32)jiffies;
		TCP_SKB_CB(kt_nth(sk, 0))->when = now - c.sent_age;
		TCP_SKB_CB(kt_nth(sk, 1))->when = now - c.sent_age;
		TCP_SKB_CB(kt_nth(sk, 0))->sacked = c.first_sacked;
		if (c.first_sacked & TCPCB_SACKED_RETRANS)
			tp->retrans_out = 1;
		tp->saw_ts = c.saw_ts;
		tp->rcv_tsecr = c.tsecr_age < 0 ? 0 : now - (u32)c.tsecr_age;
		tp->snd_una = 1200;
		tcp_clean_rtx_queue(sk);
		if (tp->srtt != c.srtt || tp->rto != c.rto)
			ktest_fail(__FILE__, __LINE__, "%s: srtt %u rto %u", c.what, tp->srtt, tp->rto);
		if (c.srtt)
			KT_EXPECT_EQ(tp->backoff, 0);
		tcp_ktest_free(sk);
	}
}

KTEST(tcp_ack_syn_acked_does_not_grow_the_window)
{
	sock *sk = kt_conn(0, 0);
	if (!sk)
		return;
	tcp_sock *tp = tcp_sk(sk);
	sk->state = TCP_SYN_SENT;
	tp->snd_una = 999;
	kt_queue(sk, 999, 0, TCPCB_FLAG_SYN, (u32)jiffies - 3);
	tp->packets_out = 1;
	tp->snd_nxt = 1000;
	tp->snd_cwnd = 1;
	KT_EXPECT_EQ(kt_do_ack(sk, 1000, kt_ack_opts{}), 1);
	KT_EXPECT_EQ(tp->snd_una, 1000);
	KT_EXPECT_EQ(tp->packets_out, 0);
	KT_EXPECT_EQ(tp->snd_cwnd, 1);
	KT_EXPECT_EQ(tp->srtt, 24); // the SYN's 3 ticks
	tcp_ktest_free(sk);

	// A data ACK with the window full grows it, once however much it acknowledges.
	sk = kt_conn(4, 0);
	if (!sk)
		return;
	tp = tcp_sk(sk);
	tp->snd_cwnd = 4;
	KT_EXPECT_EQ(kt_do_ack(sk, 1300, kt_ack_opts{}), 1);
	KT_EXPECT_EQ(tp->snd_cwnd, 5);
	KT_EXPECT_EQ(tp->ca_state, CA_OPEN);
	// The window not used up: no growth.
	KT_EXPECT_EQ(kt_do_ack(sk, 1400, kt_ack_opts{}), 1);
	KT_EXPECT_EQ(tp->snd_cwnd, 5);
	tcp_ktest_free(sk);
}

KTEST(tcp_ack_ignores_impossible_and_old_acks)
{
	sock *sk = kt_conn(3, TCP_SACK_OK);
	if (!sk)
		return;
	tcp_sock *tp = tcp_sk(sk);
	KT_EXPECT_EQ(kt_do_ack(sk, 1301, kt_ack_opts{}), 0); // beyond snd_nxt
	KT_EXPECT_EQ(tp->snd_una, KT_ISN);
	KT_EXPECT_EQ(tp->packets_out, 3);
	KT_EXPECT_EQ(kt_do_ack(sk, 1100, kt_ack_opts{}), 1);
	// Older than snd_una: ignored, but its SACK block still tags the queue.
	kt_ack_opts o;
	o.nblocks = 1;
	o.blocks[0][0] = 1200;
	o.blocks[0][1] = 1300;
	u32 wl1 = tp->snd_wl1, wnd = tp->snd_wnd;
	o.window = 1;
	o.seq = KT_PEER_SEQ + 10;
	KT_EXPECT_EQ(kt_do_ack(sk, 1050, o), 0);
	KT_EXPECT_EQ(tp->snd_una, 1100);
	KT_EXPECT_EQ(tp->snd_wl1, wl1);
	KT_EXPECT_EQ(tp->snd_wnd, wnd);
	KT_EXPECT_EQ(TCP_SKB_CB(kt_nth(sk, 1))->sacked, TCPCB_SACKED_ACKED);
	KT_EXPECT_EQ(tp->sacked_out, 1);
	tcp_ktest_free(sk);
}

// --- the send window ------------------------------------------------------------------------

KTEST(tcp_ack_window_update_rules)
{
	sock *sk = kt_conn(3, 0);
	if (!sk)
		return;
	tcp_sock *tp = tcp_sk(sk);
	tp->snd_wscale = 2;
	u32 pure = kt_net(&tcpext_mib::TCPPureAcks), hp = kt_net(&tcpext_mib::TCPHPAcks);

	// New data acknowledged: the window is taken, scaled, and header prediction comes back.
	// Larger than any before, it resynchronises the MSS (a stale one here) to the path's.
	kt_ack_opts o;
	o.window = 3000;
	tp->cur_mss = 1;
	KT_EXPECT_EQ(kt_do_ack(sk, 1100, o), 1);
	KT_EXPECT_EQ(tp->snd_wnd, 12000);
	KT_EXPECT_EQ(tp->max_snd_wnd, 12000);
	tcp_mss_path path{tp->last_pmtu, tp->af_ops->net_header_len, tp->mss_clamp,
			  tp->ip_opt_len,  tp->header_len,               12000};
	u16 mss = (u16)tcp_mss_for(path);
	KT_EXPECT(mss != 1);
	KT_EXPECT_EQ(tp->cur_mss, mss);
	KT_EXPECT_EQ(tp->snd_wl1, KT_PEER_SEQ);
	KT_EXPECT_EQ(tp->prediction_word, htonl((20u << 26) | 0x00100000u | 3000u));
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPPureAcks), pure + 1);

	// Nothing new and an older segment: the window stays, and so does the MSS.
	o.window = 100;
	o.seq = KT_PEER_SEQ - 10;
	tp->cur_mss = 1;
	KT_EXPECT_EQ(kt_do_ack(sk, 1100, o), 1);
	KT_EXPECT_EQ(tp->snd_wnd, 12000);
	KT_EXPECT_EQ(tp->snd_wl1, KT_PEER_SEQ);
	KT_EXPECT_EQ(tp->cur_mss, 1);
	tp->cur_mss = mss;
	// The same segment shrinking it: stale, the window stays.
	o.seq = KT_PEER_SEQ;
	KT_EXPECT_EQ(kt_do_ack(sk, 1100, o), 1);
	KT_EXPECT_EQ(tp->snd_wnd, 12000);
	// The same segment offering more: taken.
	o.window = 4000;
	KT_EXPECT_EQ(kt_do_ack(sk, 1100, o), 1);
	KT_EXPECT_EQ(tp->snd_wnd, 16000);
	// An out-of-order queue keeps header prediction off.
	skbuff *ofo = alloc_skb(32, gfp_kernel);
	if (ofo)
		skb_queue_tail(&tp->ofo_queue, ofo);
	tp->prediction_word = 0;
	o.window = 4100;
	o.seq = KT_PEER_SEQ + 1;
	KT_EXPECT_EQ(kt_do_ack(sk, 1100, o), 1);
	KT_EXPECT_EQ(tp->snd_wnd, 16400);
	KT_EXPECT_EQ(tp->snd_wl1, KT_PEER_SEQ + 1);
	KT_EXPECT_EQ(tp->prediction_word, 0);

	// The fast path: the caller vouches for the segment; the window field is not read.
	o.window = 1;
	o.seq = KT_PEER_SEQ + 2;
	KT_EXPECT_EQ(kt_do_ack(sk, 1200, o, 0), 1);
	KT_EXPECT_EQ(tp->snd_una, 1200);
	KT_EXPECT_EQ(tp->snd_wl1, KT_PEER_SEQ + 2);
	KT_EXPECT_EQ(tp->snd_wnd, 16400);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPHPAcks), hp + 1);
	tcp_ktest_free(sk);
}

KTEST(tcp_ack_duplicate_confirms_the_route)
{
	sock *sk = kt_conn(4, 0);
	if (!sk)
		return;
	tcp_sock *tp = tcp_sk(sk);
	static neighbour n;
	static dst d;
	d.neighbour = &n;
	n.confirmed = (u32)jiffies - 1000;
	sk->dst_cache = &d;
	KT_EXPECT_EQ(kt_dupack(sk), 1);
	KT_EXPECT(n.confirmed - (u32)jiffies + 1 <= 1); // confirmed now (or a tick ago)
	// A duplicate goes to the congestion machine: without SACK it is an emulated SACK.
	KT_EXPECT_EQ(tp->sacked_out, 1);
	KT_EXPECT_EQ(tp->ca_state, CA_DISORDER);
	KT_EXPECT_EQ(tp->recover_seq, tp->snd_nxt);
	sk->dst_cache = nullptr;
	tcp_ktest_free(sk);
}

KTEST(tcp_ack_zero_window_probe_reaction)
{
	sock *sk = kt_conn(0, 0);
	if (!sk)
		return;
	tcp_sock *tp = tcp_sk(sk);
	tp->send_head = kt_queue(sk, KT_ISN, KT_SEG, TCPCB_FLAG_ACK, 0);
	tp->write_seq = KT_ISN + KT_SEG;
	tp->snd_wnd = 0;
	tp->rto = 100;
	tp->backoff = 2;
	tp->probes_out = 3;
	kt_ack_opts o;
	o.window = 0;
	u32 now = (u32)jiffies;
	KT_EXPECT_EQ(kt_do_ack(sk, KT_ISN, o), 1);
	KT_EXPECT_EQ(tp->probes_out, 0);
	KT_EXPECT_EQ(tp->pending_timer, TIMER_PROBE0);
	KT_EXPECT(tp->xmit_when - now >= 400 && tp->xmit_when - now <= 401);
	KT_EXPECT_EQ(tp->backoff, 2);
	// The window opens enough for the head: back-off over, the probe kind forgotten.
	o.window = 200;
	o.seq = KT_PEER_SEQ + 1;
	KT_EXPECT_EQ(kt_do_ack(sk, KT_ISN, o), 1);
	KT_EXPECT_EQ(tp->snd_wnd, 200);
	KT_EXPECT_EQ(tp->backoff, 0);
	KT_EXPECT_EQ(tp->pending_timer, 0);
	tp->send_head = nullptr;
	tcp_ktest_free(sk);
}

// --- send-side checks -----------------------------------------------------------------------

static int kt_write_space_calls;
static void kt_write_space(sock *)
{
	kt_write_space_calls++;
}

KTEST(tcp_ack_new_space_and_application_limited_window)
{
	sock *sk = kt_conn(0, 0);
	if (!sk)
		return;
	tcp_sock *tp = tcp_sk(sk);
	sk->write_space = kt_write_space;
	kt_write_space_calls = 0;
	tcp_new_space(sk); // 2 x 10 x (100 + 320) is below the 16384 there are
	KT_EXPECT_EQ(sk->sndbuf, 16384);
	tp->mss_clamp = 1460;
	tcp_new_space(sk); // 2 x 10 x 1780
	KT_EXPECT_EQ(sk->sndbuf, 35600);
	tp->snd_cwnd = 40;
	tcp_new_space(sk); // 142400, cut to the tunable's maximum
	KT_EXPECT_EQ(sk->sndbuf, sysctl_tcp_wmem[2]);
	sk->user_locks |= SOCK_SNDBUF_LOCK;
	sk->sndbuf = 4096;
	tcp_new_space(sk);
	KT_EXPECT_EQ(sk->sndbuf, 4096);
	KT_EXPECT_EQ(kt_write_space_calls, 4);

	static socket so;
	sk->socket = &so;
	tp->snd_cwnd = 10;
	tp->snd_ssthresh = 4;
	tp->cwnd_used = 3;
	so.flags = 1u << SOCK_NOSPACE; // the writer is short of buffer: not application-limited
	tcp_cwnd_application_limited(sk);
	KT_EXPECT_EQ(tp->snd_cwnd, 10);
	so.flags = 0;
	tcp_cwnd_application_limited(sk);
	KT_EXPECT_EQ(tp->snd_cwnd, 6);     // (10 + 3) / 2
	KT_EXPECT_EQ(tp->snd_ssthresh, 7); // three quarters of the old window
	KT_EXPECT_EQ(tp->cwnd_used, 0);
	sk->socket = nullptr;
	tcp_ktest_free(sk);
}

// --- SACK tagging ---------------------------------------------------------------------------

KTEST(tcp_ack_sack_tags_and_dsack_detection)
{
	sock *sk = kt_conn(4, TCP_SACK_OK);
	if (!sk)
		return;
	tcp_sock *tp = tcp_sk(sk);
	u32 dr = kt_net(&tcpext_mib::TCPDSACKRecv), dofo = kt_net(&tcpext_mib::TCPDSACKOfoRecv);
	tp->recover_seq = 1400;

	// Two blocks above a hole: segments 1 and 3.
	kt_ack_opts o;
	o.nblocks = 2;
	o.blocks[0][0] = 1300;
	o.blocks[0][1] = 1400;
	o.blocks[1][0] = 1100;
	o.blocks[1][1] = 1200;
	KT_EXPECT_EQ(kt_sacktag(sk, KT_ISN, o), ACK_DATA_SACKED);
	KT_EXPECT_EQ(TCP_SKB_CB(kt_nth(sk, 0))->sacked, 0);
	KT_EXPECT_EQ(TCP_SKB_CB(kt_nth(sk, 1))->sacked, TCPCB_SACKED_ACKED);
	KT_EXPECT_EQ(TCP_SKB_CB(kt_nth(sk, 2))->sacked, 0);
	KT_EXPECT_EQ(TCP_SKB_CB(kt_nth(sk, 3))->sacked, TCPCB_SACKED_ACKED);
	KT_EXPECT_EQ(tp->sacked_out, 2);
	KT_EXPECT_EQ(tp->fackets_out, 4);
	KT_EXPECT_EQ(tp->left_out, 2);
	KT_EXPECT_EQ(tp->sack_ok, TCP_SACK_OK);
	// The same blocks again: nothing new.
	KT_EXPECT_EQ(kt_sacktag(sk, KT_ISN, o), 0);
	KT_EXPECT_EQ(tp->sacked_out, 2);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPDSACKRecv), dr);

	// A first block below the ACK is a D-SACK.
	kt_ack_opts d;
	d.nblocks = 1;
	d.blocks[0][0] = 900;
	d.blocks[0][1] = 1000;
	KT_EXPECT_EQ(kt_sacktag(sk, KT_ISN, d), 0);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPDSACKRecv), dr + 1);
	KT_EXPECT_EQ(tp->sack_ok, TCP_SACK_OK | TCP_DSACK_SEEN);
	// A first block inside the second: a D-SACK of out-of-order data.
	kt_ack_opts f;
	f.nblocks = 2;
	f.blocks[0][0] = 1300;
	f.blocks[0][1] = 1400;
	f.blocks[1][0] = 1100;
	f.blocks[1][1] = 1400;
	kt_sacktag(sk, KT_ISN, f);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPDSACKOfoRecv), dofo + 1);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPDSACKRecv), dr + 1);
	KT_EXPECT_EQ(tp->sacked_out, 3);

	// A block beyond recover_seq says data is lost.
	tp->recover_seq = 1200;
	kt_ack_opts l;
	l.nblocks = 1;
	l.blocks[0][0] = 1300;
	l.blocks[0][1] = 1400;
	KT_EXPECT_EQ(kt_sacktag(sk, KT_ISN, l), ACK_DATA_LOST);
	// An ACK older than a whole window before snd_una: none of its blocks is believed.
	tp->max_snd_wnd = 100;
	kt_ack_opts old;
	old.nblocks = 1;
	old.blocks[0][0] = 1000;
	old.blocks[0][1] = 1100;
	KT_EXPECT_EQ(kt_sacktag(sk, 800, old), 0);
	KT_EXPECT_EQ(TCP_SKB_CB(kt_nth(sk, 0))->sacked, 0);
	tcp_ktest_free(sk);
}

KTEST(tcp_ack_dsack_of_a_retransmission_and_reordering)
{
	sock *sk = kt_conn(6, TCP_SACK_OK | TCP_FACK_OK);
	if (!sk)
		return;
	tcp_sock *tp = tcp_sk(sk);
	u32 fr = kt_net(&tcpext_mib::TCPFACKReorder);
	tp->recover_seq = tp->snd_nxt;

	// The highest two SACKed first, then a segment in the hole: it was reordered, 5 deep.
	kt_ack_opts hi;
	hi.nblocks = 1;
	hi.blocks[0][0] = 1400;
	hi.blocks[0][1] = 1600;
	kt_sacktag(sk, KT_ISN, hi);
	KT_EXPECT_EQ(tp->fackets_out, 6);
	KT_EXPECT_EQ(tp->reordering, 3);
	kt_ack_opts hole;
	hole.nblocks = 1;
	hole.blocks[0][0] = 1100;
	hole.blocks[0][1] = 1200;
	KT_EXPECT_EQ(kt_sacktag(sk, KT_ISN, hole), ACK_DATA_SACKED);
	KT_EXPECT_EQ(tp->reordering, 5); // fackets 6 + 1 - position 2
	KT_EXPECT_EQ(tp->sack_ok & TCP_FACK_OK, 0);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPFACKReorder), fr + 1);

	// Segment 2 retransmitted, then D-SACKed: the retransmission was redundant.
	tp->undo_marker = KT_ISN;
	kt_retransmit(sk, kt_nth(sk, 2), (u32)jiffies);
	KT_EXPECT_EQ(tp->undo_retrans, 1);
	kt_ack_opts dup;
	dup.nblocks = 2;
	dup.blocks[0][0] = 1200;
	dup.blocks[0][1] = 1300;
	dup.blocks[1][0] = 1100;
	dup.blocks[1][1] = 1300;
	KT_EXPECT_EQ(kt_sacktag(sk, KT_ISN, dup), ACK_DATA_SACKED);
	KT_EXPECT_EQ(tp->retrans_out, 0);
	KT_EXPECT_EQ(tp->undo_retrans, 0);
	KT_EXPECT_EQ(TCP_SKB_CB(kt_nth(sk, 2))->sacked, TCPCB_EVER_RETRANS | TCPCB_SACKED_ACKED);
	KT_EXPECT_EQ(tp->sacked_out, 4);
	tcp_ktest_free(sk);
}

KTEST(tcp_ack_sack_finds_a_lost_retransmission)
{
	sock *sk = kt_conn(5, TCP_SACK_OK | TCP_FACK_OK);
	if (!sk)
		return;
	tcp_sock *tp = tcp_sk(sk);
	u32 lr = kt_net(&tcpext_mib::TCPLostRetransmit);
	tp->ca_state = CA_RECOVERY;
	tp->recover_seq = tp->snd_nxt;
	// The head retransmitted when snd_nxt was 1300; a SACK of data sent after it arrives.
	kt_retransmit(sk, kt_nth(sk, 0), (u32)jiffies);
	TCP_SKB_CB(kt_nth(sk, 0))->ack_seq = 1300;
	kt_ack_opts o;
	o.nblocks = 1;
	o.blocks[0][0] = 1300;
	o.blocks[0][1] = 1400;
	KT_EXPECT_EQ(kt_sacktag(sk, KT_ISN, o), ACK_DATA_SACKED);
	KT_EXPECT_EQ(TCP_SKB_CB(kt_nth(sk, 0))->sacked, TCPCB_EVER_RETRANS | TCPCB_LOST);
	KT_EXPECT_EQ(tp->retrans_out, 0);
	KT_EXPECT_EQ(tp->lost_out, 1);
	KT_EXPECT_EQ(tp->left_out, 2);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPLostRetransmit), lr + 1);
	tp->ca_state = CA_OPEN;
	tcp_ktest_free(sk);
}

// --- the congestion states ------------------------------------------------------------------

KTEST(tcp_ack_reno_fast_retransmit_and_recovery)
{
	sock *sk = kt_conn(4, 0);
	if (!sk)
		return;
	tcp_sock *tp = tcp_sk(sk);
	u32 rr = kt_net(&tcpext_mib::TCPRenoRecovery);

	// Each duplicate in Disorder holds cwnd to what is in flight + 3.
	kt_dupack(sk);
	KT_EXPECT_EQ(tp->ca_state, CA_DISORDER);
	KT_EXPECT_EQ(tp->snd_cwnd, 6);
	kt_dupack(sk);
	KT_EXPECT_EQ(tp->ca_state, CA_DISORDER);
	KT_EXPECT_EQ(tp->sacked_out, 2);
	KT_EXPECT_EQ(tp->snd_cwnd, 5);
	KT_EXPECT_EQ(tp->snd_ssthresh, TCP_INFINITE_SSTHRESH);
	// The third duplicate starts recovery: ssthresh halves, the head is marked lost.
	kt_dupack(sk);
	KT_EXPECT_EQ(tp->ca_state, CA_RECOVERY);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPRenoRecovery), rr + 1);
	KT_EXPECT_EQ(tp->sacked_out, 3);
	KT_EXPECT_EQ(tp->snd_ssthresh, 2);
	KT_EXPECT_EQ(tp->prior_ssthresh, 0xffff);
	KT_EXPECT_EQ(tp->recover_seq, 1400);
	KT_EXPECT_EQ(tp->undo_marker, KT_ISN);
	KT_EXPECT_EQ(tp->lost_out, 1);
	KT_EXPECT_EQ(tp->left_out, 4);
	KT_EXPECT_EQ(tp->snd_cwnd, 1); // in flight + 1: nothing was in flight
	// The fast retransmission: the head alone, while duplicates sent nothing.
	KT_EXPECT_EQ(kt_nsent, 1);
	KT_EXPECT_EQ(kt_sent[0], KT_ISN);
	KT_EXPECT_EQ(TCP_SKB_CB(kt_nth(sk, 0))->sacked, TCPCB_LOST | TCPCB_RETRANS);
	KT_EXPECT_EQ(tp->retrans_out, 1);

	// An ACK of exactly recover_seq holds the state without SACK.
	kt_send_more(sk);
	KT_EXPECT_EQ(kt_do_ack(sk, 1400, kt_ack_opts{}), 1);
	KT_EXPECT_EQ(tp->ca_state, CA_RECOVERY);
	KT_EXPECT_EQ(tp->sacked_out, 0);
	KT_EXPECT_EQ(tp->retrans_out, 0);
	KT_EXPECT_EQ(tp->lost_out, 0);
	// The next higher ACK ends recovery at the halved window; the undo marker keeps Disorder.
	KT_EXPECT_EQ(kt_do_ack(sk, 1500, kt_ack_opts{}), 1);
	KT_EXPECT_EQ(tp->ca_state, CA_DISORDER);
	KT_EXPECT(tp->snd_cwnd <= tp->snd_ssthresh);
	KT_EXPECT_EQ(tp->snd_ssthresh, 2);
	tcp_ktest_free(sk);
}

KTEST(tcp_ack_reno_reordering_from_too_many_duplicates)
{
	sock *sk = kt_conn(2, 0);
	if (!sk)
		return;
	tcp_sock *tp = tcp_sk(sk);
	kt_dupack(sk);
	KT_EXPECT_EQ(tp->sacked_out, 1);
	// Two segments in flight cannot give a second duplicate with a hole left: reordering.
	kt_dupack(sk);
	KT_EXPECT_EQ(tp->sacked_out, 1);
	KT_EXPECT_EQ(tp->reordering, 3); // packets_out 2 is no news
	tp->reordering = 1;
	kt_dupack(sk);
	KT_EXPECT_EQ(tp->reordering, 2);
	tcp_ktest_free(sk);
}

KTEST(tcp_ack_sack_recovery_open_disorder_recovery_open)
{
	sock *sk = kt_conn(5, TCP_SACK_OK | TCP_FACK_OK);
	if (!sk)
		return;
	tcp_sock *tp = tcp_sk(sk);
	u32 sr = kt_net(&tcpext_mib::TCPSackRecovery);

	// Duplicate ACKs SACKing one segment more each: Disorder, cwnd held to in flight + 3.
	kt_ack_opts o;
	o.nblocks = 1;
	o.blocks[0][0] = 1100;
	o.blocks[0][1] = 1200;
	KT_EXPECT_EQ(kt_do_ack(sk, KT_ISN, o), 1);
	KT_EXPECT_EQ(tp->ca_state, CA_DISORDER);
	KT_EXPECT_EQ(tp->snd_cwnd, 7);
	o.blocks[0][1] = 1300;
	KT_EXPECT_EQ(kt_do_ack(sk, KT_ISN, o), 1);
	KT_EXPECT_EQ(tp->ca_state, CA_DISORDER);
	KT_EXPECT_EQ(tp->snd_cwnd, 6);
	KT_EXPECT_EQ(kt_lost_count(sk), 0);
	// The third: three SACKed above the hole (fackets 4 > reordering 3): Recovery, the head
	// lost.
	o.blocks[0][1] = 1400;
	KT_EXPECT_EQ(kt_do_ack(sk, KT_ISN, o), 1);
	KT_EXPECT_EQ(tp->ca_state, CA_RECOVERY);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPSackRecovery), sr + 1);
	KT_EXPECT_EQ(tp->fackets_out, 4);
	KT_EXPECT_EQ(tp->sacked_out, 3);
	KT_EXPECT_EQ(kt_lost_count(sk), 1);
	KT_EXPECT_EQ(tp->snd_ssthresh, 3);
	KT_EXPECT_EQ(tp->recover_seq, 1500);
	KT_EXPECT_EQ(tp->snd_cwnd, 2); // in flight (5 - 4) + 1
	// The head retransmitted, and no hole beyond it while the window is full.
	KT_EXPECT_EQ(kt_nsent, 1);
	KT_EXPECT_EQ(kt_sent[0], KT_ISN);
	KT_EXPECT_EQ(TCP_SKB_CB(kt_nth(sk, 0))->sacked, TCPCB_LOST | TCPCB_RETRANS);

	// Everything acknowledged: recovery is over; the undo marker (a retransmission not proven
	// needless) keeps Disorder, from a new recover_seq.
	kt_send_more(sk);
	KT_EXPECT_EQ(kt_do_ack(sk, 1500, kt_ack_opts{}), 1);
	KT_EXPECT_EQ(tp->ca_state, CA_DISORDER);
	KT_EXPECT_EQ(tp->undo_marker, KT_ISN);
	KT_EXPECT_EQ(tp->recover_seq, 1600);
	KT_EXPECT_EQ(tp->packets_out, 1);
	KT_EXPECT_EQ(tp->left_out, 0);
	KT_EXPECT(tp->snd_cwnd <= 3);
	// Exactly recover_seq acknowledged: still held for late D-SACKs.
	kt_send_more(sk);
	KT_EXPECT_EQ(kt_do_ack(sk, 1600, kt_ack_opts{}), 1);
	KT_EXPECT_EQ(tp->ca_state, CA_DISORDER);
	// Something beyond it: Open.
	KT_EXPECT_EQ(kt_do_ack(sk, 1700, kt_ack_opts{}), 1);
	KT_EXPECT_EQ(tp->ca_state, CA_OPEN);
	KT_EXPECT_EQ(tp->undo_marker, 0);
	KT_EXPECT_EQ(tp->snd_ssthresh, 3);
	tcp_ktest_free(sk);
}

KTEST(tcp_ack_undo_by_dsack_after_recovery)
{
	sock *sk = kt_conn(5, TCP_SACK_OK | TCP_FACK_OK);
	if (!sk)
		return;
	tcp_sock *tp = tcp_sk(sk);
	u32 du = kt_net(&tcpext_mib::TCPDSACKUndo);
	kt_ack_opts o;
	o.nblocks = 1;
	o.blocks[0][0] = 1100;
	o.blocks[0][1] = 1400;
	kt_do_ack(sk, KT_ISN, o);
	KT_EXPECT_EQ(tp->ca_state, CA_RECOVERY);
	KT_EXPECT_EQ(tp->undo_retrans, 1); // the head's fast retransmission
	kt_send_more(sk);
	kt_do_ack(sk, 1500, kt_ack_opts{});
	KT_EXPECT_EQ(tp->ca_state, CA_DISORDER);
	KT_EXPECT_EQ(tp->snd_ssthresh, 5);
	// The peer reports the retransmitted segment as a duplicate: the reduction is undone.
	kt_ack_opts d;
	d.nblocks = 1;
	d.blocks[0][0] = 1000;
	d.blocks[0][1] = 1100;
	KT_EXPECT_EQ(kt_do_ack(sk, 1500, d), 1);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPDSACKUndo), du + 1);
	KT_EXPECT_EQ(tp->undo_retrans, 0);
	KT_EXPECT_EQ(tp->undo_marker, 0);
	KT_EXPECT_EQ(tp->ca_state, CA_OPEN);
	KT_EXPECT_EQ(tp->snd_ssthresh, 0xffff); // the threshold before recovery
	KT_EXPECT_EQ(tp->snd_cwnd, 4);          // twice ssthresh, moderated to in flight + 3
	tcp_ktest_free(sk);
}

KTEST(tcp_ack_loss_entry_and_timestamp_undo)
{
	struct {
		const char *what;
		s32 echo; // rcv_tsecr relative to the retransmission's time
		bool undone;
	} cases[] = {
		{"echo of the original transmission", -40, true},
		{"echo of the retransmission", 0, false},
	};
	for (auto &c : cases) {
		sock *sk = kt_conn(4, TCP_SACK_OK);
		if (!sk)
			return;
		tcp_sock *tp = tcp_sk(sk);
		tp->ts_ok = 1;
		u32 lu = kt_net(&tcpext_mib::TCPLossUndo);
		u32 now = (u32)jiffies;
		TCP_SKB_CB(kt_nth(sk, 1))->sacked = TCPCB_SACKED_ACKED;
		tp->sacked_out = tp->left_out = 1;
		tp->fackets_out = 2;

		// The retransmission timer's entry: ssthresh cut, cwnd 1, everything unSACKed lost.
		tcp_enter_loss(sk, 0);
		KT_EXPECT_EQ(tp->ca_state, CA_LOSS);
		KT_EXPECT_EQ(tp->snd_cwnd, 1);
		KT_EXPECT_EQ(tp->snd_ssthresh, 5);
		KT_EXPECT_EQ(tp->prior_ssthresh, 0xffff);
		KT_EXPECT_EQ(tp->undo_marker, KT_ISN);
		KT_EXPECT_EQ(tp->recover_seq, 1400);
		KT_EXPECT_EQ(tp->lost_out, 3);
		KT_EXPECT_EQ(tp->sacked_out, 1);
		KT_EXPECT_EQ(tp->fackets_out, 2);
		KT_EXPECT_EQ(TCP_SKB_CB(kt_nth(sk, 1))->sacked, TCPCB_SACKED_ACKED);
		KT_EXPECT_EQ(TCP_SKB_CB(kt_nth(sk, 0))->sacked, TCPCB_LOST);

		kt_retransmit(sk, kt_nth(sk, 0), now);
		tp->rto_count = 1;
		kt_ack_opts o;
		o.ts = true;
		o.tsecr = now + (u32)c.echo;
		// The ACK of the head and the SACKed segment after it.
		KT_EXPECT_EQ(kt_do_ack(sk, 1200, o), 1);
		if (c.undone) {
			KT_EXPECT_EQ(tp->ca_state, CA_OPEN);
			KT_EXPECT_EQ(tp->snd_ssthresh, 0xffff);
			KT_EXPECT_EQ(tp->snd_cwnd, 5); // 2 x 5, moderated to in flight 2 + 3
			KT_EXPECT_EQ(tp->lost_out, 0);
			KT_EXPECT_EQ(kt_lost_count(sk), 0);
			KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPLossUndo), lu + 1);
			KT_EXPECT_EQ(tp->undo_marker, 0);
			KT_EXPECT_EQ(kt_nsent, 0);
		} else {
			KT_EXPECT_EQ(tp->ca_state, CA_LOSS);
			KT_EXPECT_EQ(tp->snd_ssthresh, 5);
			KT_EXPECT_EQ(tp->lost_out, 2);
			KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPLossUndo), lu);
			// Slow start goes on: the ACK grew cwnd to 2, and both lost segments go.
			KT_EXPECT_EQ(tp->snd_cwnd, 2);
			KT_EXPECT_EQ(kt_nsent, 2);
			KT_EXPECT_EQ(kt_sent[0], 1200);
			KT_EXPECT_EQ(kt_sent[1], 1300);
		}
		KT_EXPECT_EQ(tp->rto_count, 0); // data was acknowledged
		if (tp->rto_count || tp->ca_state != (c.undone ? CA_OPEN : CA_LOSS))
			ktest_fail(__FILE__, __LINE__, "%s", c.what);
		tcp_ktest_free(sk);
	}
}

// The peer's view: a connection whose only segment timed out although its first transmission
// arrived; the ACK echoes that transmission's timestamp.
KTEST(tcp_ack_spurious_timeout_after_the_handshake_is_undone)
{
	sock *sk = kt_conn(0, 0);
	if (!sk)
		return;
	tcp_sock *tp = tcp_sk(sk);
	u32 lu = kt_net(&tcpext_mib::TCPLossUndo);
	u32 now = (u32)jiffies;
	// The active open: the SYN sent 30 ticks ago, its send time kept in retrans_time.
	sk->state = TCP_SYN_SENT;
	tp->ts_ok = 1;
	tp->snd_una = KT_ISN - 1;
	kt_queue(sk, KT_ISN - 1, 0, TCPCB_FLAG_SYN, now - 30);
	tp->packets_out = 1;
	tp->snd_nxt = tp->write_seq = KT_ISN;
	tp->retrans_time = now - 30;
	kt_ack_opts o;
	o.ts = true;
	o.tsecr = now - 30;
	KT_EXPECT_EQ(kt_do_ack(sk, KT_ISN, o), 1);
	KT_EXPECT_EQ(tp->retrans_time, 0); // the SYN's time ends with its acknowledgement
	sk->state = TCP_ESTABLISHED;

	// One segment first sent 21 ticks ago; the retransmission timer: Loss, the head again.
	kt_send_more(sk);
	u32 first = now - 21;
	TCP_SKB_CB(skb_peek(&sk->write_queue))->when = first;
	tcp_enter_loss(sk, 0);
	KT_EXPECT_EQ(tcp_retransmit_skb(sk, skb_peek(&sk->write_queue)), 0);
	KT_EXPECT_EQ(kt_nsent, 1);
	KT_EXPECT(tp->retrans_time != 0 && !before(tp->retrans_time, now));
	KT_EXPECT_EQ(tp->snd_ssthresh, 5);

	o.tsecr = first;
	KT_EXPECT_EQ(kt_do_ack(sk, KT_ISN + KT_SEG, o), 1);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPLossUndo), lu + 1);
	KT_EXPECT_EQ(tp->snd_ssthresh, 0xffff);
	KT_EXPECT_EQ(tp->undo_marker, 0);
	KT_EXPECT(tp->snd_cwnd >= 3);
	tcp_ktest_free(sk);
}

KTEST(tcp_ack_second_timeout_keeps_ssthresh)
{
	sock *sk = kt_conn(4, TCP_SACK_OK);
	if (!sk)
		return;
	tcp_sock *tp = tcp_sk(sk);
	tp->snd_cwnd = 20;
	tcp_enter_loss(sk, 0);
	KT_EXPECT_EQ(tp->snd_ssthresh, 10);
	kt_retransmit(sk, kt_nth(sk, 0), (u32)jiffies);
	// A second timeout of the same episode: the threshold stays; the earlier retransmission
	// makes undo impossible.
	tp->rto_count = 1;
	tcp_enter_loss(sk, 0);
	KT_EXPECT_EQ(tp->snd_ssthresh, 10);
	KT_EXPECT_EQ(tp->undo_marker, 0);
	KT_EXPECT_EQ(tp->retrans_out, 0);
	KT_EXPECT_EQ(TCP_SKB_CB(kt_nth(sk, 0))->sacked, TCPCB_EVER_RETRANS | TCPCB_LOST);
	// With no timeout counted it is recalculated from the window of 1.
	tp->rto_count = 0;
	tcp_enter_loss(sk, 0);
	KT_EXPECT_EQ(tp->snd_ssthresh, 2);
	tcp_ktest_free(sk);
}

KTEST(tcp_ack_sack_reneging_enters_loss)
{
	sock *sk = kt_conn(3, TCP_SACK_OK);
	if (!sk)
		return;
	tcp_sock *tp = tcp_sk(sk);
	u32 rn = kt_net(&tcpext_mib::TCPSACKReneging);
	// The head SACKed earlier, yet the ACK still points at it: the receiver dropped it.
	TCP_SKB_CB(kt_nth(sk, 0))->sacked = TCPCB_SACKED_ACKED;
	TCP_SKB_CB(kt_nth(sk, 2))->sacked = TCPCB_SACKED_ACKED;
	tp->sacked_out = 2;
	tp->left_out = 2;
	tp->fackets_out = 3;
	KT_EXPECT_EQ(kt_dupack(sk), 1);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPSACKReneging), rn + 1);
	KT_EXPECT_EQ(tp->ca_state, CA_LOSS);
	KT_EXPECT_EQ(tp->rto_count, 1);
	KT_EXPECT_EQ(tp->undo_marker, 0);
	KT_EXPECT_EQ(tp->sacked_out, 0);
	KT_EXPECT_EQ(tp->lost_out, 3);
	KT_EXPECT_EQ(kt_lost_count(sk), 3);
	// The head goes again at once, under a fresh retransmission timer.
	KT_EXPECT_EQ(kt_nsent, 1);
	KT_EXPECT_EQ(kt_sent[0], KT_ISN);
	KT_EXPECT_EQ(tp->pending_timer, TIMER_RETRANS);
	tcp_ktest_free(sk);
}

KTEST(tcp_ack_ecn_echo_enters_cwr)
{
	sock *sk = kt_conn(4, TCP_SACK_OK);
	if (!sk)
		return;
	tcp_sock *tp = tcp_sk(sk);
	tp->ecn_flags = TCP_ECN_OK;
	kt_ack_opts o;
	o.flags = TCPCB_FLAG_ECE;
	KT_EXPECT_EQ(kt_do_ack(sk, 1100, o), 1);
	KT_EXPECT_EQ(tp->ca_state, CA_CWR);
	KT_EXPECT_EQ(tp->snd_ssthresh, 5);
	KT_EXPECT_EQ(tp->prior_ssthresh, 0); // never undone
	KT_EXPECT(tp->ecn_flags & TCP_ECN_QUEUE_CWR);
	KT_EXPECT_EQ(tp->recover_seq, 1400);
	// ACKs up to recover_seq keep CWR; beyond it the window settles at ssthresh.
	kt_send_more(sk);
	kt_do_ack(sk, 1400, kt_ack_opts{});
	KT_EXPECT_EQ(tp->ca_state, CA_CWR);
	kt_do_ack(sk, 1500, kt_ack_opts{});
	KT_EXPECT_EQ(tp->ca_state, CA_OPEN);
	KT_EXPECT(tp->snd_cwnd <= 5);
	tcp_ktest_free(sk);
}

// --- the options parse ----------------------------------------------------------------------

// A segment with the given option bytes (a multiple of four) and flags, as the receive path
// hands it over.
static skbuff *kt_opt_segment(const u8 *opt, int ol, u8 flags)
{
	skbuff *skb = alloc_skb(128, gfp_kernel);
	if (!skb)
		return nullptr;
	u8 *th = skb_put(skb, 20 + (unsigned)ol);
	memset(th, 0, 20);
	memcpy(th + 20, opt, (size_t)ol);
	tcp_hdr(th)->doff_res = (u8)(((20 + ol) / 4) << 4);
	tcp_hdr(th)->flags = flags;
	skb->h = th;
	memset(TCP_SKB_CB(skb), 0, sizeof(tcp_skb_cb));
	return skb;
}

template <class T> static tcp_opt_record kt_opt_fields(const T &tp)
{
	tcp_opt_record r = {};
	r.saw_ts = tp.saw_ts;
	r.ts_ok = tp.ts_ok;
	r.ws_ok = tp.ws_ok;
	r.snd_wscale = tp.snd_wscale;
	r.sack_ok = tp.sack_ok;
	r.dsack_pending = tp.dsack_pending;
	r.sacks_to_send = tp.sacks_to_send;
	r.sack_count = tp.sack_count;
	r.user_mss = tp.user_mss;
	r.mss_clamp = tp.mss_clamp;
	r.rcv_tsval = tp.rcv_tsval;
	r.rcv_tsecr = tp.rcv_tsecr;
	return r;
}

static bool kt_opt_same(const tcp_opt_record &a, const tcp_opt_record &b)
{
	return a.saw_ts == b.saw_ts && a.ts_ok == b.ts_ok && a.ws_ok == b.ws_ok &&
	       a.snd_wscale == b.snd_wscale && a.sack_ok == b.sack_ok &&
	       a.dsack_pending == b.dsack_pending && a.sacks_to_send == b.sacks_to_send &&
	       a.sack_count == b.sack_count && a.user_mss == b.user_mss &&
	       a.mss_clamp == b.mss_clamp && a.rcv_tsval == b.rcv_tsval &&
	       a.rcv_tsecr == b.rcv_tsecr;
}

// Both parses (into a connection and into the small record) leave what the plain walk over
// the same bytes leaves, for the layouts this system sends, with a window scale above the
// largest, and for layouts it never sends (which take the walk), on SYNs and ACKs, before and
// after the connection is established.
KTEST(tcp_parse_options_matches_the_walk_for_every_layout)
{
	static const struct {
		u8 len;
		u8 flags;
		u8 opt[24];
		u8 wscale; // the scale the parse must leave, 0 for none
		u8 sacked; // the SACK option's offset, 0 for none
	} cases[] = {
		// The sent SYN layout, the scale in range and above the largest.
		{20, TCPCB_FLAG_SYN,
		 {2, 4, 5, 0xb4, 4, 2, 8, 10, 0, 0, 0, 9, 0, 0, 0, 3, 1, 3, 3, 7}, 7, 0},
		{20, TCPCB_FLAG_SYN,
		 {2, 4, 5, 0xb4, 4, 2, 8, 10, 0, 0, 0, 9, 0, 0, 0, 3, 1, 3, 3, 15}, 14, 0},
		// Another SYN layout: the scale first, above the largest.
		{24, TCPCB_FLAG_SYN,
		 {2, 4, 2, 0, 1, 3, 3, 15, 1, 1, 4, 2, 1, 1, 8, 10, 0, 0, 1, 0, 0, 0, 0, 5},
		 14, 0},
		// The sent timestamp layout of an ACK, and the timestamp not aligned.
		{12, TCPCB_FLAG_ACK, {1, 1, 8, 10, 0, 0, 0, 44, 0, 0, 0, 33}, 0, 0},
		{12, TCPCB_FLAG_ACK, {8, 10, 0, 0, 0, 44, 0, 0, 0, 33, 0, 0}, 0, 0},
		// A SACK block.
		{12, TCPCB_FLAG_ACK, {1, 1, 5, 10, 0, 0, 1, 0, 0, 0, 2, 0}, 0, 22},
	};

	tcp_opt_tunables t{sysctl_tcp_timestamps, sysctl_tcp_window_scaling, sysctl_tcp_sack};
	KT_EXPECT(t.timestamps && t.window_scaling && t.sack);
	sock *sk = tcp_ktest_sock();
	KT_EXPECT(sk != nullptr);
	if (!sk)
		return;
	tcp_sock *tp = tcp_sk(sk);

	for (const auto &c : cases) {
		for (int estab = 0; estab <= 1; estab++) {
			tcp_opt_record start = {};
			start.ts_ok = 1;
			start.sack_ok = 1;
			start.user_mss = 1000;
			start.mss_clamp = 536;

			// What the plain walk leaves.
			skbuff *skb = kt_opt_segment(c.opt, c.len, c.flags);
			KT_EXPECT(skb != nullptr);
			if (!skb)
				continue;
			tcp_opt_record want = start;
			u8 want_sacked = 0;
			bool syn_opts = (c.flags & TCPCB_FLAG_SYN) && !estab;
			tcp_parse_option_walk(skb->h, skb->h + 20, c.len, want, syn_opts,
					      estab ? want.ts_ok != 0 : t.timestamps != 0, t,
					      &want_sacked);

			tcp_opt_record rec = start;
			tcp_parse_options(skb, &rec, estab);
			KT_EXPECT(kt_opt_same(rec, want));
			KT_EXPECT_EQ(TCP_SKB_CB(skb)->sacked, want_sacked);

			TCP_SKB_CB(skb)->sacked = 0;
			tp->saw_ts = 1; // the parse clears it when no timestamp comes
			tp->ts_ok = start.ts_ok;
			tp->ws_ok = 0;
			tp->snd_wscale = 0;
			tp->sack_ok = start.sack_ok;
			tp->dsack_pending = tp->sacks_to_send = tp->sack_count = 0;
			tp->user_mss = start.user_mss;
			tp->mss_clamp = start.mss_clamp;
			tp->rcv_tsval = tp->rcv_tsecr = 0;
			tcp_parse_options(skb, tp, estab);
			KT_EXPECT(kt_opt_same(kt_opt_fields(*tp), want));
			KT_EXPECT_EQ(TCP_SKB_CB(skb)->sacked, want_sacked);

			// The table's own expectations, so that a walk gone wrong fails too.
			KT_EXPECT_EQ(want.snd_wscale, syn_opts ? c.wscale : 0);
			KT_EXPECT_EQ(want_sacked, c.sacked);
			kfree_skb(skb);
		}
	}
	tp->sack_ok = 0;
	tcp_ktest_free(sk);
}
