// In-kernel tests of TCP reception on socks made directly and fed crafted segments: in-order
// and out-of-order data with the SACK and D-SACK blocks, collapsing and pruning, FIN and RST in
// each state, urgent data, header prediction and PAWS, SYN-SENT and the close sequences.
#include "ktest.h"
#include "tcp_fixture.h"

#include "../net/tcp/tcp_internal.h"

#include <tavro/net/byteorder.h>
#include <tavro/net/snmp.h>
#include <tavro/net/skbuff.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/time.h>

// --- the fixture ---------------------------------------------------------------------------------

static int kt_state_changes, kt_data_ready, kt_error_reports;
static void kt_state_change(sock *)
{
	kt_state_changes++;
}
static void kt_readable(sock *, int)
{
	kt_data_ready++;
}
static void kt_error_report(sock *)
{
	kt_error_reports++;
}

static u32 kt_net(u32 tcpext_mib::*field)
{
	return net_statistics[0].*field + net_statistics[1].*field;
}
static u32 kt_tcp(u32 tcp_mib::*field)
{
	return tcp_statistics[0].*field + tcp_statistics[1].*field;
}

// --- the capturing family: what the sock sends is recorded and dropped --------------------------

struct kt_sent {
	u8 flags;
	u32 seq, ack;
	u16 window;
	int nsack;
	u32 sack[4][2];
	bool ts;
};
static kt_sent kt_out[16];
static int kt_nout;

static int kt_capture_xmit(skbuff *skb)
{
	const u8 *th = skb->h;
	kt_sent &o = kt_out[kt_nout < 16 ? kt_nout++ : 15];
	o = {};
	o.flags = tcp_hdr(th)->flags;
	o.seq = ntohl(tcp_hdr(th)->seq);
	o.ack = ntohl(tcp_hdr(th)->ack_seq);
	o.window = ntohs(tcp_hdr(th)->window);
	int hlen = (th[12] >> 4) * 4;
	for (int i = 20; i < hlen;) {
		u8 kind = th[i];
		if (kind == 0)
			break;
		if (kind == 1) {
			i++;
			continue;
		}
		u8 size = th[i + 1];
		if (size < 2)
			break;
		if (kind == 8)
			o.ts = true;
		if (kind == 5)
			for (int b = 0; b < (size - 2) / 8 && b < 4; b++, o.nsack++)
				for (int w = 0; w < 2; w++) {
					u32 v;
					memcpy(&v, th + i + 2 + 8 * b + 4 * w, 4);
					o.sack[b][w] = ntohl(v);
				}
		i += size;
	}
	kfree_skb(skb);
	return 0;
}

static void kt_no_check(sock *, u8 *, int, skbuff *) {}

static int kt_conn_requests, kt_conn_result;
static int kt_conn_request(sock *, skbuff *)
{
	kt_conn_requests++;
	return kt_conn_result;
}

static const tcp_af_ops kt_capture_ops = {
	kt_capture_xmit, kt_no_check, nullptr, kt_conn_request, nullptr, nullptr,
	nullptr,         20,          nullptr, nullptr,         nullptr, 16,
};

static const kt_sent *kt_last_sent()
{
	return kt_nout ? &kt_out[kt_nout - 1] : nullptr;
}

struct kt_blocks {
	int n;
	u32 b[4][2];
};

// The last segment sent is a pure ACK of ack carrying exactly these SACK blocks, in order.
static bool kt_acked_with(u32 ack, const kt_blocks &want)
{
	const kt_sent *o = kt_last_sent();
	if (!o || o->flags != TCPCB_FLAG_ACK || o->ack != ack || o->nsack != want.n)
		return false;
	for (int i = 0; i < want.n; i++)
		if (o->sack[i][0] != want.b[i][0] || o->sack[i][1] != want.b[i][1])
			return false;
	return true;
}

// The peer's bytes: each sequence number has its own byte, so a copy that moves or loses one
// shows.
static u8 kt_byte(u32 seq)
{
	return (u8)(seq * 13 + 7);
}

#define RCV_ISN 1000u
#define SND_SEQ 50000u

// A connection 127.0.0.1:lport -> 10.0.0.2:9000 in the given state, expecting RCV_ISN next with a
// 16000-byte window open, everything sent acknowledged at SND_SEQ, SACK agreed, no timestamps.
static sock *kt_conn(int state, u16 lport = 5700)
{
	sock *sk = tcp_ktest_sock();
	if (!sk)
		return nullptr;
	tcp_ktest_addr(sk, TCP_KT_LOOPBACK, lport, TCP_KT_PEER, 9000);
	tcp_sk(sk)->af_ops = &kt_capture_ops;
	kt_nout = 0;
	sk->state_change = kt_state_change;
	sk->data_ready = kt_readable;
	sk->error_report = kt_error_report;
	if (state == TCP_ESTABLISHED)
		tcp_change_state(sk, TCP_ESTABLISHED);
	else
		sk->state = (u8)state;
	tcp_sock *tp = tcp_sk(sk);
	tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = RCV_ISN;
	tp->rcv_wnd = 16000;
	tp->snd_una = tp->snd_nxt = tp->write_seq = SND_SEQ;
	tp->snd_wl1 = RCV_ISN;
	tp->snd_wnd = 5000;
	tp->header_len = 20;
	tp->sack_ok = TCP_SACK_OK;
	tp->adv_mss = tp->cur_mss = 1460;
	tp->ack_rcv_mss = 536;
	tp->window_clamp = 65535;
	tp->rcv_ssthresh = 65535;
	// Receive memory granted ahead, as an established connection has it.
	tcp_mem_schedule(sk, 16384, TCP_MEM_RECV);
	kt_state_changes = kt_data_ready = kt_error_reports = 0;
	return sk;
}

// Leaves CurrEstab as it was, gives back what the receive side holds, and frees the sock.
static void kt_free(sock *sk)
{
	if (sk->state == TCP_ESTABLISHED)
		tcp_change_state(sk, TCP_FIN_WAIT1);
	sk->state = TCP_CLOSE;
	skb_queue_purge(&sk->receive_queue);
	tcp_ktest_free(sk);
}

struct kt_opt {
	u32 ack = SND_SEQ;
	u16 window = 5000;
	bool ts = false;
	u32 tsval = 0, tsecr = 0;
	u16 urg = 0;
	const u8 *opts = nullptr; // other options: a multiple of four bytes
	unsigned optlen = 0;
};

// A segment as reception hands it on: the header (with the aligned timestamp option when asked)
// at data and at h, len payload bytes of the peer's pattern, the control block filled, the
// checksum taken as verified.
static skbuff *kt_seg(u32 seq, u8 flags, unsigned len, const kt_opt &o = {})
{
	unsigned hlen = (o.ts ? 32 : 20) + o.optlen;
	skbuff *skb = alloc_skb(MAX_TCP_HEADER + hlen + len, gfp_kernel);
	if (!skb)
		return nullptr;
	skb_reserve(skb, MAX_TCP_HEADER);
	u8 *th = skb_put(skb, hlen);
	memset(th, 0, hlen);
	tcphdr *h = tcp_hdr(th);
	h->source = htons(9000);
	h->dest = htons(5700);
	h->seq = htonl(seq);
	h->ack_seq = htonl(o.ack);
	h->doff_res = (u8)((hlen / 4) << 4);
	h->flags = flags;
	h->window = htons(o.window);
	h->urg_ptr = htons(o.urg);
	if (o.ts) {
		u32 w[3] = {htonl(0x0101080a), htonl(o.tsval), htonl(o.tsecr)};
		memcpy(th + 20, w, 12);
	}
	if (o.optlen)
		memcpy(th + hlen - o.optlen, o.opts, o.optlen);
	u32 data_seq = seq + ((flags & TCPCB_FLAG_SYN) ? 1 : 0);
	u8 *p = skb_put(skb, len);
	for (unsigned i = 0; i < len; i++)
		p[i] = kt_byte(data_seq + i);
	skb->h = th;
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	tcp_skb_cb *cb = TCP_SKB_CB(skb);
	cb->seq = seq;
	cb->end_seq = seq + len + ((flags & TCPCB_FLAG_SYN) ? 1 : 0) + ((flags & TCPCB_FLAG_FIN) ? 1 : 0);
	cb->ack_seq = o.ack;
	cb->when = 0;
	cb->tcp_flags = 0;
	cb->sacked = 0;
	return skb;
}

#define F_ACK TCPCB_FLAG_ACK
#define F_FIN TCPCB_FLAG_FIN
#define F_SYN TCPCB_FLAG_SYN
#define F_RST TCPCB_FLAG_RST
#define F_PSH TCPCB_FLAG_PSH
#define F_URG TCPCB_FLAG_URG

// Feeds a segment as the per-sock receive does, in the receive softirq's state and with the
// lookup's reference held; a result of 1 leaves the buffer to the caller (who sends a reset).
static int kt_feed(sock *sk, skbuff *skb)
{
	sock_get(sk);
	local_bh_disable();
	int r = sk->state == TCP_ESTABLISHED ? tcp_rcv_established(sk, skb, skb->data, skb->len)
					     : tcp_rcv_state_process(sk, skb, skb->data, skb->len);
	if (r)
		kfree_skb(skb);
	local_bh_enable();
	sock_put(sk);
	return r;
}

static int kt_feed_seg(sock *sk, u32 seq, u8 flags, unsigned len, const kt_opt &o = {})
{
	return kt_feed(sk, kt_seg(seq, flags, len, o));
}

// The segment text step alone: what it schedules is not yet overtaken by the ACK sent after it.
static void kt_queue(sock *sk, u32 seq, u8 flags, unsigned len)
{
	skbuff *skb = kt_seg(seq, flags, len);
	local_bh_disable();
	tcp_data_queue(sk, skb);
	local_bh_enable();
}

// The out-of-order queue as ranges, in order.
static int kt_ofo(sock *sk, u32 (*out)[2], int max)
{
	int n = 0;
	skb_queue *q = &tcp_sk(sk)->ofo_queue;
	for (skbuff *b = q->next; b != skb_queue_anchor(q) && n < max; b = b->next, n++) {
		out[n][0] = TCP_SKB_CB(b)->seq;
		out[n][1] = TCP_SKB_CB(b)->end_seq;
	}
	return n;
}

// Every byte of the receive queue from copied_seq on matches the peer's pattern, up to rcv_nxt,
// without gaps.
static bool kt_receive_queue_intact(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 seq = tp->copied_seq;
	skb_queue *q = &sk->receive_queue;
	for (skbuff *b = q->next; b != skb_queue_anchor(q); b = b->next) {
		tcp_skb_cb *cb = TCP_SKB_CB(b);
		if (after(cb->seq, seq))
			return false;
		u32 end = cb->end_seq - ((tcp_hdr(b->h)->flags & F_FIN) ? 1 : 0);
		if ((u32)(end - cb->seq) != b->len)
			return false;
		for (; before(seq, end); seq++) {
			u8 c;
			if (skb_copy_bits(b, (int)(seq - cb->seq), &c, 1) || c != kt_byte(seq))
				return false;
		}
	}
	return seq == tp->rcv_nxt;
}

// --- in-order and out-of-order data --------------------------------------------------------------

KTEST(tcp_input_in_order_data_reaches_the_receive_queue)
{
	sock *sk = kt_conn(TCP_ESTABLISHED);
	tcp_sock *tp = tcp_sk(sk);
	s32 rmem = sk->rmem_alloc;

	KT_EXPECT_EQ(kt_feed_seg(sk, RCV_ISN, F_ACK | F_PSH, 100), 0);
	KT_EXPECT_EQ(tp->rcv_nxt, RCV_ISN + 100);
	KT_EXPECT_EQ(skb_queue_len(&sk->receive_queue), 1);
	skbuff *b = skb_peek(&sk->receive_queue);
	KT_EXPECT_EQ(b->len, 100); // the header is pulled off
	KT_EXPECT(b->sk == sk && b->destructor == tcp_rfree);
	KT_EXPECT_EQ(sk->rmem_alloc, rmem + (s32)b->truesize);
	KT_EXPECT_EQ(kt_data_ready, 1);
	KT_EXPECT(kt_receive_queue_intact(sk));
	// The slow path re-enables header prediction once nothing stands in its way.
	KT_EXPECT_EQ(tp->prediction_word, htonl(0x50100000u | 5000));

	// A segment without data or FIN is only freed.
	KT_EXPECT_EQ(kt_feed_seg(sk, RCV_ISN + 100, F_ACK, 0), 0);
	KT_EXPECT_EQ(skb_queue_len(&sk->receive_queue), 1);
	kt_free(sk);
}

KTEST(tcp_input_out_of_order_data_and_sack_blocks)
{
	sock *sk = kt_conn(TCP_ESTABLISHED);
	tcp_sock *tp = tcp_sk(sk);
	tcp_prediction_on(tp);
	u32 q[8][2];

	// The first segment after a gap: one block, fast path off, an ACK scheduled.
	kt_queue(sk, RCV_ISN + 1000, F_ACK, 100);
	KT_EXPECT_EQ(tp->rcv_nxt, RCV_ISN);
	KT_EXPECT_EQ(skb_queue_len(&tp->ofo_queue), 1);
	KT_EXPECT_EQ(tp->prediction_word, 0);
	KT_EXPECT(tp->ack_pending & TCP_ACK_SCHED);
	KT_EXPECT_EQ(tp->sack_count, 1);
	KT_EXPECT_EQ(tp->sacks_to_send, 1);
	KT_EXPECT_EQ(tp->sack_blocks[0][0], RCV_ISN + 1000);
	KT_EXPECT_EQ(tp->sack_blocks[0][1], RCV_ISN + 1100);
	KT_EXPECT_EQ(kt_data_ready, 0);

	// Continuing it extends block 0 in place.
	kt_feed_seg(sk, RCV_ISN + 1100, F_ACK, 100);
	KT_EXPECT_EQ(tp->sack_count, 1);
	KT_EXPECT_EQ(tp->sack_blocks[0][1], RCV_ISN + 1200);

	// Disjoint ranges come first, the oldest last; a fifth forgets the oldest.
	kt_feed_seg(sk, RCV_ISN + 3000, F_ACK, 100);
	kt_feed_seg(sk, RCV_ISN + 2000, F_ACK, 100);
	kt_feed_seg(sk, RCV_ISN + 5000, F_ACK, 100);
	KT_EXPECT_EQ(tp->sack_count, 4);
	KT_EXPECT_EQ(tp->sack_blocks[0][0], RCV_ISN + 5000);
	KT_EXPECT_EQ(tp->sack_blocks[1][0], RCV_ISN + 2000);
	KT_EXPECT_EQ(tp->sack_blocks[2][0], RCV_ISN + 3000);
	KT_EXPECT_EQ(tp->sack_blocks[3][0], RCV_ISN + 1000);
	kt_feed_seg(sk, RCV_ISN + 7000, F_ACK, 100);
	KT_EXPECT_EQ(tp->sack_count, 4);
	KT_EXPECT_EQ(tp->sack_blocks[0][0], RCV_ISN + 7000);
	KT_EXPECT_EQ(tp->sack_blocks[3][0], RCV_ISN + 3000);
	// The queue is sorted whatever the arrival order.
	int n = kt_ofo(sk, q, 8);
	KT_EXPECT_EQ(n, 6);
	for (int i = 1; i < n; i++)
		KT_EXPECT(before(q[i - 1][1], q[i][0]) || q[i - 1][1] == q[i][0]);

	// Bridging 2100..3000 joins two blocks into one at the front.
	kt_feed_seg(sk, RCV_ISN + 2100, F_ACK, 900);
	KT_EXPECT_EQ(tp->sack_count, 3);
	KT_EXPECT_EQ(tp->sack_blocks[0][0], RCV_ISN + 2000);
	KT_EXPECT_EQ(tp->sack_blocks[0][1], RCV_ISN + 3100);
	KT_EXPECT_EQ(tp->sack_blocks[1][0], RCV_ISN + 7000);
	KT_EXPECT_EQ(tp->sack_blocks[2][0], RCV_ISN + 5000);

	// Filling the hole moves the run up to 1200 to the receive queue; its block goes.
	kt_data_ready = 0;
	kt_feed_seg(sk, RCV_ISN, F_ACK, 1000);
	KT_EXPECT_EQ(tp->rcv_nxt, RCV_ISN + 1200);
	KT_EXPECT_EQ(skb_queue_len(&sk->receive_queue), 3);
	KT_EXPECT(kt_receive_queue_intact(sk));
	KT_EXPECT_EQ(kt_data_ready, 1);
	KT_EXPECT_EQ(tp->sack_count, 3);
	for (int i = 0; i < tp->sack_count; i++)
		KT_EXPECT(after(tp->sack_blocks[i][0], tp->rcv_nxt));
	KT_EXPECT_EQ(tp->prediction_word, 0); // the queue is not empty yet

	// Everything up to 7100: no blocks left, prediction back on.
	kt_feed_seg(sk, RCV_ISN + 1200, F_ACK, 800);
	kt_feed_seg(sk, RCV_ISN + 3100, F_ACK, 1900);
	kt_feed_seg(sk, RCV_ISN + 5100, F_ACK, 1900);
	KT_EXPECT_EQ(tp->rcv_nxt, RCV_ISN + 7100);
	KT_EXPECT(skb_queue_empty(&tp->ofo_queue));
	KT_EXPECT_EQ(tp->sack_count, 0);
	KT_EXPECT_EQ(tp->sacks_to_send, 0);
	KT_EXPECT(kt_receive_queue_intact(sk));
	KT_EXPECT(tp->prediction_word != 0);
	kt_free(sk);
}

KTEST(tcp_input_sack_blocks_leave_room_for_timestamps)
{
	sock *sk = kt_conn(TCP_ESTABLISHED);
	tcp_sock *tp = tcp_sk(sk);
	tp->ts_ok = 1;
	tp->header_len = 32;
	for (u32 i = 0; i < 4; i++)
		kt_feed_seg(sk, RCV_ISN + 1000 + 200 * i, F_ACK, 100, {.ts = true, .tsval = 10});
	KT_EXPECT_EQ(tp->sack_count, 4);
	KT_EXPECT_EQ(tp->sacks_to_send, 3);
	// Each ACK goes at once (data is missing) with the newest three blocks.
	KT_EXPECT_EQ(kt_nout, 4);
	KT_EXPECT(kt_last_sent() && kt_last_sent()->ts);
	KT_EXPECT(kt_acked_with(RCV_ISN, {3,
					  {{RCV_ISN + 1600, RCV_ISN + 1700},
					   {RCV_ISN + 1400, RCV_ISN + 1500},
					   {RCV_ISN + 1200, RCV_ISN + 1300}}}));
	// A D-SACK block counts among the three.
	kt_feed_seg(sk, RCV_ISN + 1000, F_ACK, 100, {.ts = true, .tsval = 10});
	KT_EXPECT(kt_acked_with(RCV_ISN, {3,
					  {{RCV_ISN + 1000, RCV_ISN + 1100},
					   {RCV_ISN + 1000, RCV_ISN + 1100},
					   {RCV_ISN + 1600, RCV_ISN + 1700}}}));
	// It is sent once.
	KT_EXPECT_EQ(tp->dsack_pending, 0);
	kt_free(sk);
}

// --- D-SACK --------------------------------------------------------------------------------------

KTEST(tcp_input_dsack_for_duplicates)
{
	sock *sk = kt_conn(TCP_ESTABLISHED);
	tcp_sock *tp = tcp_sk(sk);
	kt_feed_seg(sk, RCV_ISN, F_ACK, 500);

	// Wholly old: dropped, an immediate ACK with a D-SACK of its range.
	u32 lost = kt_net(&tcpext_mib::DelayedACKLost), old = kt_net(&tcpext_mib::TCPDSACKOldSent);
	kt_nout = 0;
	kt_feed_seg(sk, RCV_ISN + 100, F_ACK, 200);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::DelayedACKLost), lost + 1);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPDSACKOldSent), old + 1);
	KT_EXPECT_EQ(kt_nout, 1);
	KT_EXPECT(kt_acked_with(RCV_ISN + 500, {1, {{RCV_ISN + 100, RCV_ISN + 300}}}));
	KT_EXPECT_EQ(tp->dsack_pending, 0);
	KT_EXPECT_EQ(tp->sacks_to_send, 0);
	KT_EXPECT_EQ(skb_queue_len(&sk->receive_queue), 1);
	KT_EXPECT_EQ(tp->rcv_nxt, RCV_ISN + 500);

	// Reaching below rcv_nxt: queued whole with a D-SACK of the old part only.
	kt_feed_seg(sk, RCV_ISN + 400, F_ACK, 300);
	KT_EXPECT_EQ(tp->rcv_nxt, RCV_ISN + 700);
	KT_EXPECT_EQ(skb_queue_len(&sk->receive_queue), 2);
	KT_EXPECT_EQ(skb_peek_tail(&sk->receive_queue)->len, 300);
	KT_EXPECT(kt_acked_with(RCV_ISN + 700, {1, {{RCV_ISN + 400, RCV_ISN + 500}}}));
	KT_EXPECT(kt_receive_queue_intact(sk));

	// Out of order: a repeat of a queued segment is a D-SACK of it, before its SACK block.
	u32 ofo = kt_net(&tcpext_mib::TCPDSACKOfoSent);
	kt_feed_seg(sk, RCV_ISN + 2000, F_ACK, 100);
	KT_EXPECT(kt_acked_with(RCV_ISN + 700, {1, {{RCV_ISN + 2000, RCV_ISN + 2100}}}));
	kt_feed_seg(sk, RCV_ISN + 2000, F_ACK, 100);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPDSACKOfoSent), ofo + 1);
	KT_EXPECT(kt_acked_with(RCV_ISN + 700, {2,
						{{RCV_ISN + 2000, RCV_ISN + 2100},
						 {RCV_ISN + 2000, RCV_ISN + 2100}}}));
	KT_EXPECT_EQ(skb_queue_len(&tp->ofo_queue), 1);

	// One segment covering two queued ones that touch replaces both; the D-SACK is the first
	// covered range widened by the second.
	kt_feed_seg(sk, RCV_ISN + 2100, F_ACK, 100);
	kt_feed_seg(sk, RCV_ISN + 1900, F_ACK, 400);
	u32 q[4][2];
	KT_EXPECT_EQ(kt_ofo(sk, q, 4), 1);
	KT_EXPECT_EQ(q[0][0], RCV_ISN + 1900);
	KT_EXPECT_EQ(q[0][1], RCV_ISN + 2300);
	KT_EXPECT(kt_acked_with(RCV_ISN + 700, {2,
						{{RCV_ISN + 2000, RCV_ISN + 2200},
						 {RCV_ISN + 1900, RCV_ISN + 2300}}}));

	// Without D-SACK the duplicate is still answered at once, with the SACK block alone.
	sysctl_tcp_dsack = 0;
	kt_nout = 0;
	kt_feed_seg(sk, RCV_ISN + 100, F_ACK, 200);
	KT_EXPECT_EQ(kt_nout, 1);
	KT_EXPECT(kt_acked_with(RCV_ISN + 700, {1, {{RCV_ISN + 1900, RCV_ISN + 2300}}}));
	sysctl_tcp_dsack = 1;

	// A duplicate outside the window is answered by a duplicate ACK with its D-SACK.
	kt_feed_seg(sk, RCV_ISN - 1000, F_ACK, 100);
	KT_EXPECT(kt_acked_with(RCV_ISN + 700, {2,
						{{RCV_ISN - 1000, RCV_ISN - 900},
						 {RCV_ISN + 1900, RCV_ISN + 2300}}}));
	kt_free(sk);
}

KTEST(tcp_input_ack_now_or_later)
{
	// An interactive exchange delays the ACK of in-order data.
	sock *sk = kt_conn(TCP_ESTABLISHED);
	tcp_sock *tp = tcp_sk(sk);
	tp->ack_pingpong = 1;
	tp->ack_ato = TCP_ATO_MIN;
	kt_feed_seg(sk, RCV_ISN, F_ACK, 100);
	KT_EXPECT_EQ(kt_nout, 0);
	KT_EXPECT(tp->ack_pending & TCP_ACK_TIMER);
	KT_EXPECT(timer_pending(&tp->delack_timer));
	// Out-of-order data is answered at once all the same.
	kt_feed_seg(sk, RCV_ISN + 500, F_ACK, 100);
	KT_EXPECT_EQ(kt_nout, 1);
	KT_EXPECT(kt_acked_with(RCV_ISN + 100, {1, {{RCV_ISN + 500, RCV_ISN + 600}}}));
	kt_free(sk);

	// Quick-ACK mode answers in-order data at once.
	sk = kt_conn(TCP_ESTABLISHED);
	tp = tcp_sk(sk);
	tp->ack_quick = 2;
	kt_feed_seg(sk, RCV_ISN, F_ACK, 100);
	KT_EXPECT_EQ(kt_nout, 1);
	KT_EXPECT(kt_acked_with(RCV_ISN + 100, {0, {}}));
	kt_free(sk);
}

KTEST(tcp_input_out_of_window_segments_are_dropped_and_acked)
{
	sock *sk = kt_conn(TCP_ESTABLISHED);
	tcp_sock *tp = tcp_sk(sk);
	// Beyond the right edge: dropped, an ACK scheduled, nothing queued.
	kt_queue(sk, RCV_ISN + 16000, F_ACK, 10);
	KT_EXPECT(skb_queue_empty(&tp->ofo_queue));
	KT_EXPECT(tp->ack_pending & TCP_ACK_SCHED);
	// A zero-window probe: the window closed, one byte at rcv_nxt is not taken.
	tp->rcv_wnd = 0;
	tp->ack_pending = 0;
	kt_queue(sk, RCV_ISN, F_ACK, 1);
	KT_EXPECT_EQ(tp->rcv_nxt, RCV_ISN);
	KT_EXPECT(skb_queue_empty(&sk->receive_queue));
	KT_EXPECT(tp->ack_pending & TCP_ACK_SCHED);
	kt_free(sk);
}

// --- collapsing and pruning ----------------------------------------------------------------------

KTEST(tcp_input_prune_collapses_bloated_buffers)
{
	sock *sk = kt_conn(TCP_ESTABLISHED);
	tcp_sock *tp = tcp_sk(sk);
	// Twenty small in-order segments, the first three already read in part, and two runs out of
	// order.
	for (u32 i = 0; i < 20; i++)
		kt_feed_seg(sk, RCV_ISN + 100 * i, F_ACK, 100);
	tp->copied_seq = RCV_ISN + 250;
	for (u32 i = 0; i < 5; i++)
		kt_feed_seg(sk, RCV_ISN + 3000 + 100 * i, F_ACK, 100);
	for (u32 i = 0; i < 3; i++)
		kt_feed_seg(sk, RCV_ISN + 5000 + 100 * i, F_ACK, 100);
	KT_EXPECT_EQ(skb_queue_len(&sk->receive_queue), 20);
	KT_EXPECT_EQ(skb_queue_len(&tp->ofo_queue), 8);
	s32 rmem = sk->rmem_alloc;
	u32 collapsed = kt_net(&tcpext_mib::TCPRcvCollapsed);
	u32 called = kt_net(&tcpext_mib::PruneCalled);

	KT_EXPECT_EQ(tcp_prune_queue(sk), 0);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::PruneCalled), called + 1);
	// The read part is gone; the rest lies in one buffer with every byte in place.
	KT_EXPECT_EQ(skb_queue_len(&sk->receive_queue), 1);
	skbuff *b = skb_peek(&sk->receive_queue);
	KT_EXPECT_EQ(TCP_SKB_CB(b)->seq, RCV_ISN + 250);
	KT_EXPECT_EQ(TCP_SKB_CB(b)->end_seq, RCV_ISN + 2000);
	KT_EXPECT(kt_receive_queue_intact(sk));
	KT_EXPECT(b->destructor == tcp_rfree);
	// Each run out of order became one buffer.
	u32 q[4][2];
	KT_EXPECT_EQ(kt_ofo(sk, q, 4), 2);
	KT_EXPECT_EQ(q[0][0], RCV_ISN + 3000);
	KT_EXPECT_EQ(q[0][1], RCV_ISN + 3500);
	KT_EXPECT_EQ(q[1][0], RCV_ISN + 5000);
	KT_EXPECT_EQ(q[1][1], RCV_ISN + 5300);
	u8 c;
	skbuff *o = skb_peek(&tp->ofo_queue);
	KT_EXPECT(skb_copy_bits(o, 499, &c, 1) == 0 && c == kt_byte(RCV_ISN + 3499));
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPRcvCollapsed), collapsed + 28);
	KT_EXPECT(sk->rmem_alloc < rmem / 3);
	// The SACK blocks still say what is there.
	KT_EXPECT_EQ(tp->sack_count, 2);

	// Filling the gap still joins the collapsed buffers up.
	kt_feed_seg(sk, RCV_ISN + 2000, F_ACK, 1000);
	KT_EXPECT_EQ(tp->rcv_nxt, RCV_ISN + 3500);
	KT_EXPECT(kt_receive_queue_intact(sk));
	kt_free(sk);
}

KTEST(tcp_input_prune_drops_the_out_of_order_queue_last)
{
	sock *sk = kt_conn(TCP_ESTABLISHED);
	tcp_sock *tp = tcp_sk(sk);
	tcp_prediction_on(tp);
	kt_feed_seg(sk, RCV_ISN, F_ACK, 100);
	kt_feed_seg(sk, RCV_ISN + 3000, F_ACK, 100);
	kt_feed_seg(sk, RCV_ISN + 5000, F_ACK, 100);
	KT_EXPECT_EQ(tp->sack_count, 2);
	u32 ofo = kt_net(&tcpext_mib::OfoPruned), rcv = kt_net(&tcpext_mib::RcvPruned);

	// Memory still over the limit after collapsing: the out-of-order queue and every SACK
	// block go, and the caller is told to drop.
	sk->user_locks |= SOCK_RCVBUF_LOCK; // the window clamp may not grow the buffer
	sk->rcvbuf = 1;
	KT_EXPECT_EQ(tcp_prune_queue(sk), -1);
	KT_EXPECT(skb_queue_empty(&tp->ofo_queue));
	KT_EXPECT_EQ(kt_net(&tcpext_mib::OfoPruned), ofo + 2);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::RcvPruned), rcv + 1);
	KT_EXPECT_EQ(tp->sack_count, 0);
	KT_EXPECT_EQ(tp->sacks_to_send, 0);
	KT_EXPECT_EQ(tp->prediction_word, 0);
	KT_EXPECT_EQ(skb_queue_len(&sk->receive_queue), 1);
	kt_free(sk);

	// New data that finds no room is dropped without moving rcv_nxt.
	sk = kt_conn(TCP_ESTABLISHED);
	tp = tcp_sk(sk);
	kt_feed_seg(sk, RCV_ISN, F_ACK, 100);
	sk->user_locks |= SOCK_RCVBUF_LOCK;
	sk->rcvbuf = 1;
	tp->prediction_word = 0; // as a failed prune leaves it
	rcv = kt_net(&tcpext_mib::RcvPruned);
	kt_feed_seg(sk, RCV_ISN + 100, F_ACK, 100);
	KT_EXPECT_EQ(tp->rcv_nxt, RCV_ISN + 100);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::RcvPruned), rcv + 1);
	KT_EXPECT(kt_receive_queue_intact(sk));
	kt_free(sk);
}

// --- FIN and RST in each state -------------------------------------------------------------------

KTEST(tcp_input_fin_in_each_state)
{
	// CLOSE-WAIT, CLOSING and LAST-ACK see a retransmission of a FIN already taken.
	struct {
		int state, after;
	} cases[] = {
		{TCP_ESTABLISHED, TCP_CLOSE_WAIT}, {TCP_SYN_RECV, TCP_CLOSE_WAIT},
		{TCP_CLOSE_WAIT, TCP_CLOSE_WAIT},  {TCP_CLOSING, TCP_CLOSING},
		{TCP_LAST_ACK, TCP_LAST_ACK},      {TCP_FIN_WAIT1, TCP_CLOSING},
	};
	for (auto &c : cases) {
		sock *sk = kt_conn(c.state);
		tcp_sock *tp = tcp_sk(sk);
		// Data beyond the FIN is dropped with it.
		skbuff *ofo = kt_seg(RCV_ISN + 500, F_ACK, 10);
		tcp_charge_recv(ofo, sk);
		__skb_queue_tail(&tp->ofo_queue, ofo);
		tp->sack_count = 1;
		skbuff *fin = kt_seg(RCV_ISN, F_ACK | F_FIN, 0);
		tcp_fin(fin, sk, fin->h);
		kfree_skb(fin);
		KT_EXPECT_EQ(sk->state, c.after);
		KT_EXPECT(sk->shutdown & RCV_SHUTDOWN);
		KT_EXPECT_EQ(sk->done, 1);
		// Crossed FINs are acknowledged at once; otherwise the ACK is scheduled.
		if (c.state == TCP_FIN_WAIT1)
			KT_EXPECT(kt_acked_with(RCV_ISN, {0, {}}));
		else
			KT_EXPECT(tp->ack_pending & TCP_ACK_SCHED);
		KT_EXPECT(skb_queue_empty(&tp->ofo_queue));
		KT_EXPECT_EQ(tp->sack_count, 0);
		KT_EXPECT_EQ(kt_state_changes, 1);
		// The peer's close makes the exchange interactive: ACKs ride on our replies.
		KT_EXPECT_EQ(tp->ack_pingpong, c.after == TCP_CLOSE_WAIT && c.state != TCP_CLOSE_WAIT);
		kt_free(sk);
	}

	// Through the state machine: the FIN advances rcv_nxt by one, queued behind the data.
	sock *sk = kt_conn(TCP_ESTABLISHED);
	kt_feed_seg(sk, RCV_ISN, F_ACK | F_FIN, 50);
	KT_EXPECT_EQ(sk->state, TCP_CLOSE_WAIT);
	KT_EXPECT_EQ(tcp_sk(sk)->rcv_nxt, RCV_ISN + 51);
	KT_EXPECT_EQ(skb_queue_len(&sk->receive_queue), 1);
	KT_EXPECT_EQ(tcp_sk(sk)->ack_pingpong, 1);
	kt_free(sk);
}

KTEST(tcp_input_fin_in_fin_wait2_makes_a_time_wait_bucket)
{
	int count = tcp_tw_count;
	sock *sk = kt_conn(TCP_FIN_WAIT2, 5710);
	sk->reuse = 1;
	KT_EXPECT_EQ(tcp_v4_get_port(sk, 5710), 0);
	tcp_v4_hash(sk);
	KT_EXPECT_EQ(kt_feed_seg(sk, RCV_ISN, F_ACK | F_FIN, 0), 0);
	KT_EXPECT_EQ(sk->state, TCP_CLOSE);
	KT_EXPECT_EQ(tcp_tw_count, count + 1);
	sock *s = tcp_v4_lookup(TCP_KT_PEER, htons(9000), TCP_KT_LOOPBACK, htons(5710), 1);
	KT_EXPECT(s && s->state == TCP_TIME_WAIT);
	if (s && s->state == TCP_TIME_WAIT) {
		tcp_tw_bucket *tw = tcp_tw_of(s);
		KT_EXPECT_EQ(tw->tw_substate, TCP_TIME_WAIT);
		KT_EXPECT_EQ(tw->rcv_nxt, RCV_ISN + 1); // the FIN counted
		tcp_tw_put(tw);
		tcp_tw_deschedule(tw);
		tcp_timewait_kill(tw);
	}
	KT_EXPECT_EQ(tcp_tw_count, count);
	kt_free(sk);
	kmem_cache_shrink(tcp_timewait_cachep);
}

KTEST(tcp_input_rst_in_each_state)
{
	struct {
		int state, err;
		bool estab_reset;
	} cases[] = {
		{TCP_ESTABLISHED, ECONNRESET, true}, {TCP_CLOSE_WAIT, EPIPE, true},
		{TCP_FIN_WAIT1, ECONNRESET, false},  {TCP_FIN_WAIT2, ECONNRESET, false},
		{TCP_CLOSING, ECONNRESET, false},    {TCP_LAST_ACK, ECONNRESET, false},
		{TCP_SYN_RECV, ECONNRESET, false},
	};
	for (auto &c : cases) {
		sock *sk = kt_conn(c.state);
		u32 resets = kt_tcp(&tcp_mib::TcpEstabResets), estab = kt_tcp(&tcp_mib::TcpCurrEstab);
		// A reset outside the window changes nothing and is not answered.
		KT_EXPECT_EQ(kt_feed_seg(sk, RCV_ISN + 20000, F_RST, 0), 0);
		KT_EXPECT_EQ(sk->state, c.state);
		KT_EXPECT_EQ(kt_feed_seg(sk, RCV_ISN, F_RST, 0), 0);
		KT_EXPECT_EQ(sk->state, TCP_CLOSE);
		KT_EXPECT_EQ(sk->err, c.err);
		KT_EXPECT_EQ(kt_error_reports, 1);
		KT_EXPECT_EQ(sk->shutdown, SHUTDOWN_MASK);
		KT_EXPECT_EQ(kt_tcp(&tcp_mib::TcpEstabResets), resets + (c.estab_reset ? 1 : 0));
		KT_EXPECT_EQ(kt_tcp(&tcp_mib::TcpCurrEstab), estab - (c.state == TCP_ESTABLISHED ? 1 : 0));
		kt_free(sk);
	}

	// SYN-SENT: a reset that acknowledges our SYN refuses the connection; one that does not is
	// answered with a reset and changes nothing.
	sock *sk = kt_conn(TCP_SYN_SENT);
	u32 resets = kt_tcp(&tcp_mib::TcpEstabResets);
	KT_EXPECT_EQ(kt_feed_seg(sk, 7000, F_RST | F_ACK, 0, {.ack = SND_SEQ + 1}), 1);
	KT_EXPECT_EQ(sk->state, TCP_SYN_SENT);
	KT_EXPECT_EQ(kt_feed_seg(sk, 7000, F_RST, 0), 0);
	KT_EXPECT_EQ(sk->state, TCP_SYN_SENT);
	KT_EXPECT_EQ(kt_feed_seg(sk, 7000, F_RST | F_ACK, 0), 0);
	KT_EXPECT_EQ(sk->state, TCP_CLOSE);
	KT_EXPECT_EQ(sk->err, ECONNREFUSED);
	KT_EXPECT_EQ(kt_tcp(&tcp_mib::TcpEstabResets), resets);
	kt_free(sk);

	// CLOSE: a reset does nothing at all.
	sk = kt_conn(TCP_CLOSE);
	tcp_reset(sk);
	KT_EXPECT_EQ(sk->err, 0);
	KT_EXPECT_EQ(kt_error_reports, 0);
	kt_free(sk);
}

KTEST(tcp_input_syn_in_window_resets_the_connection)
{
	sock *sk = kt_conn(TCP_ESTABLISHED);
	u32 abort = kt_net(&tcpext_mib::TCPAbortOnSyn), inerr = kt_tcp(&tcp_mib::TcpInErrs);
	u32 resets = kt_tcp(&tcp_mib::TcpEstabResets);
	KT_EXPECT_EQ(kt_feed_seg(sk, RCV_ISN + 10, F_SYN | F_ACK, 0), 1);
	KT_EXPECT_EQ(sk->state, TCP_CLOSE);
	KT_EXPECT_EQ(sk->err, ECONNRESET);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPAbortOnSyn), abort + 1);
	KT_EXPECT_EQ(kt_tcp(&tcp_mib::TcpInErrs), inerr + 1);
	KT_EXPECT_EQ(kt_tcp(&tcp_mib::TcpEstabResets), resets + 1);
	kt_free(sk);

	// In another synchronised state too, without InErrs.
	sk = kt_conn(TCP_FIN_WAIT2);
	inerr = kt_tcp(&tcp_mib::TcpInErrs);
	KT_EXPECT_EQ(kt_feed_seg(sk, RCV_ISN, F_SYN, 0), 1);
	KT_EXPECT_EQ(sk->state, TCP_CLOSE);
	KT_EXPECT_EQ(kt_tcp(&tcp_mib::TcpInErrs), inerr);
	kt_free(sk);
}

// --- urgent data ---------------------------------------------------------------------------------

KTEST(tcp_input_urgent_pointer_and_byte)
{
	sock *sk = kt_conn(TCP_ESTABLISHED);
	tcp_sock *tp = tcp_sk(sk);
	tcp_prediction_on(tp);

	// Pointer 1 with the default reading names the segment's first byte.
	kt_feed_seg(sk, RCV_ISN, F_ACK | F_URG, 10, {.urg = 1});
	KT_EXPECT_EQ(tp->rcv_up, RCV_ISN);
	KT_EXPECT_EQ(tp->urg_data, TCP_URG_VALID | kt_byte(RCV_ISN));
	KT_EXPECT_EQ(tp->prediction_word, 0); // and stays off while urgent data is pending
	KT_EXPECT_EQ(kt_data_ready, 2);       // the byte, then the data
	KT_EXPECT_EQ(tp->rcv_nxt, RCV_ISN + 10);

	// A retransmission reaching below rcv_nxt names a byte already taken: not replayed.
	tp->urg_data = 0;
	kt_feed_seg(sk, RCV_ISN, F_ACK | F_URG, 20, {.urg = 1});
	KT_EXPECT_EQ(tp->urg_data, 0);
	KT_EXPECT_EQ(tp->rcv_nxt, RCV_ISN + 20);

	// A pointer beyond this segment: known, its byte still to come in a later one.
	kt_feed_seg(sk, RCV_ISN + 20, F_ACK | F_URG, 10, {.urg = 25});
	KT_EXPECT_EQ(tp->urg_data, TCP_URG_NOTYET);
	KT_EXPECT_EQ(tp->rcv_up, RCV_ISN + 44);
	kt_feed_seg(sk, RCV_ISN + 30, F_ACK, 10);
	KT_EXPECT_EQ(tp->urg_data, TCP_URG_NOTYET);
	kt_feed_seg(sk, RCV_ISN + 40, F_ACK, 10);
	KT_EXPECT_EQ(tp->urg_data, TCP_URG_VALID | kt_byte(RCV_ISN + 44));

	// The RFC 1122 reading takes the pointer as the byte itself.
	sysctl_tcp_stdurg = 1;
	tp->urg_data = 0;
	kt_feed_seg(sk, RCV_ISN + 50, F_ACK | F_URG, 10, {.urg = 3});
	KT_EXPECT_EQ(tp->rcv_up, RCV_ISN + 53);
	KT_EXPECT_EQ(tp->urg_data, TCP_URG_VALID | kt_byte(RCV_ISN + 53));
	sysctl_tcp_stdurg = 0;
	kt_free(sk);
}

KTEST(tcp_input_new_urgent_pointer_steps_over_the_old_byte)
{
	sock *sk = kt_conn(TCP_ESTABLISHED);
	tcp_sock *tp = tcp_sk(sk);
	// One byte queued, the urgent one, and the reader stands at it.
	kt_feed_seg(sk, RCV_ISN, F_ACK | F_URG, 1, {.urg = 1});
	KT_EXPECT_EQ(tp->urg_data, TCP_URG_VALID | kt_byte(RCV_ISN));
	KT_EXPECT_EQ(skb_queue_len(&sk->receive_queue), 1);
	// A newer pointer: the old byte is skipped (and its buffer freed), not read inline.
	kt_feed_seg(sk, RCV_ISN + 1, F_ACK | F_URG, 5, {.urg = 3});
	KT_EXPECT_EQ(tp->copied_seq, RCV_ISN + 1);
	KT_EXPECT_EQ(skb_queue_len(&sk->receive_queue), 1);
	KT_EXPECT_EQ(tp->rcv_up, RCV_ISN + 3);
	KT_EXPECT_EQ(tp->urg_data, TCP_URG_VALID | kt_byte(RCV_ISN + 3));
	kt_free(sk);
}

// --- header prediction and PAWS ------------------------------------------------------------------

KTEST(tcp_input_header_prediction_on_and_off)
{
	sock *sk = kt_conn(TCP_ESTABLISHED);
	tcp_sock *tp = tcp_sk(sk);
	tcp_prediction_on(tp);
	KT_EXPECT_EQ(tp->prediction_word, htonl(0x50100000u | 5000));

	// In-order data with PSH: the fast path queues it.
	u32 hits = kt_net(&tcpext_mib::TCPHPHits);
	kt_feed_seg(sk, RCV_ISN, F_ACK | F_PSH, 100);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPHPHits), hits + 1);
	KT_EXPECT_EQ(tp->rcv_nxt, RCV_ISN + 100);
	KT_EXPECT_EQ(skb_queue_len(&sk->receive_queue), 1);
	KT_EXPECT(kt_receive_queue_intact(sk));

	// A changed window, another flag or the wrong sequence takes the slow path (which still
	// takes the data).
	struct {
		u8 flags;
		u16 window;
		u32 seq;
	} slow[] = {
		{F_ACK, 6000, RCV_ISN + 100},
		{F_ACK | TCPCB_FLAG_ECE, 5000, RCV_ISN + 110},
		{F_ACK, 5000, RCV_ISN + 150},
	};
	for (auto &c : slow) {
		tcp_prediction_on(tp);
		hits = kt_net(&tcpext_mib::TCPHPHits);
		kt_feed_seg(sk, c.seq, c.flags, 10, {.window = c.window});
		KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPHPHits), hits);
	}
	KT_EXPECT_EQ(tp->rcv_nxt, RCV_ISN + 120);
	KT_EXPECT_EQ(skb_queue_len(&tp->ofo_queue), 1);

	// A segment shorter than its data offset says is an input error.
	u32 inerr = kt_tcp(&tcp_mib::TcpInErrs);
	skbuff *skb = kt_seg(tp->rcv_nxt, F_ACK, 0);
	tp->header_len = 32;
	tcp_prediction_on(tp);
	memcpy(skb->data + 12, &tp->prediction_word, 4);
	KT_EXPECT_EQ(kt_feed(sk, skb), 0);
	KT_EXPECT_EQ(kt_tcp(&tcp_mib::TcpInErrs), inerr + 1);
	kt_free(sk);
}

KTEST(tcp_input_fast_path_checksum_failure_keeps_ts_recent)
{
	sock *sk = kt_conn(TCP_ESTABLISHED);
	tcp_sock *tp = tcp_sk(sk);
	tp->ts_ok = 1;
	tp->header_len = 32;
	tp->ts_recent = 100;
	tp->ts_recent_stamp = (s32)xtime.tv_sec;
	tcp_prediction_on(tp);

	skbuff *skb = kt_seg(RCV_ISN, F_ACK, 100, {.ts = true, .tsval = 200});
	skb->ip_summed = CHECKSUM_NONE;
	skb->csum = 0;
	if (csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)) == 0)
		skb->data[16] ^= 1; // a wrong sum whatever the pattern
	u32 inerr = kt_tcp(&tcp_mib::TcpInErrs);
	KT_EXPECT_EQ(kt_feed(sk, skb), 0);
	KT_EXPECT_EQ(kt_tcp(&tcp_mib::TcpInErrs), inerr + 1);
	KT_EXPECT_EQ(tp->ts_recent, 100);
	KT_EXPECT_EQ(tp->rcv_nxt, RCV_ISN);

	// The same segment intact moves ts_recent.
	kt_feed_seg(sk, RCV_ISN, F_ACK, 100, {.ts = true, .tsval = 200});
	KT_EXPECT_EQ(tp->ts_recent, 200);
	KT_EXPECT_EQ(tp->rcv_nxt, RCV_ISN + 100);
	kt_free(sk);
}

KTEST(tcp_input_paws_rejects_old_timestamps)
{
	sock *sk = kt_conn(TCP_ESTABLISHED);
	tcp_sock *tp = tcp_sk(sk);
	tp->ts_ok = 1;
	tp->header_len = 32;
	tp->ts_recent = 1000;
	tp->ts_recent_stamp = (s32)xtime.tv_sec;
	tcp_prediction_on(tp);

	// Two below ts_recent with data: rejected, answered, not queued.
	u32 paws = kt_net(&tcpext_mib::PAWSEstabRejected);
	kt_feed_seg(sk, RCV_ISN, F_ACK, 100, {.ts = true, .tsval = 998});
	KT_EXPECT_EQ(kt_net(&tcpext_mib::PAWSEstabRejected), paws + 1);
	KT_EXPECT_EQ(tp->rcv_nxt, RCV_ISN);
	// One below: accepted.
	kt_feed_seg(sk, RCV_ISN, F_ACK, 100, {.ts = true, .tsval = 999});
	KT_EXPECT_EQ(kt_net(&tcpext_mib::PAWSEstabRejected), paws + 1);
	KT_EXPECT_EQ(tp->rcv_nxt, RCV_ISN + 100);
	KT_EXPECT_EQ(tp->ts_recent, 1000); // an older timestamp does not replace it

	// A duplicate pure ACK whose timestamp is old by less than an RTO is only reordered (the
	// window was last taken from the segment before it).
	tp->snd_wl1 = tp->rcv_nxt;
	kt_feed_seg(sk, RCV_ISN + 100, F_ACK, 0, {.ts = true, .tsval = 900});
	KT_EXPECT_EQ(kt_net(&tcpext_mib::PAWSEstabRejected), paws + 1);
	// Older than an RTO (300 ticks, 3072 timestamp units): rejected.
	kt_feed_seg(sk, RCV_ISN + 100, F_ACK, 0, {.ts = true, .tsval = 1000u - 3073});
	KT_EXPECT_EQ(kt_net(&tcpext_mib::PAWSEstabRejected), paws + 2);
	// A ts_recent older than 24 days is not trusted (and an ACK went out since, moving
	// rcv_wup).
	tp->rcv_wup = tp->rcv_nxt;
	tp->ts_recent_stamp = (s32)xtime.tv_sec - TCP_PAWS_24DAYS - 1;
	kt_feed_seg(sk, RCV_ISN + 100, F_ACK, 10, {.ts = true, .tsval = 5});
	KT_EXPECT_EQ(kt_net(&tcpext_mib::PAWSEstabRejected), paws + 2);
	KT_EXPECT_EQ(tp->rcv_nxt, RCV_ISN + 110);
	KT_EXPECT_EQ(tp->ts_recent, 5);
	// A reset is taken whatever its timestamp.
	tp->ts_recent_stamp = (s32)xtime.tv_sec;
	kt_feed_seg(sk, RCV_ISN + 110, F_RST, 0, {.ts = true, .tsval = 1});
	KT_EXPECT_EQ(sk->state, TCP_CLOSE);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::PAWSEstabRejected), paws + 2);
	kt_free(sk);
}

KTEST(tcp_input_disordered_ack_rules)
{
	sock *sk = kt_conn(TCP_ESTABLISHED);
	tcp_sock *tp = tcp_sk(sk);
	tp->ts_recent = 1000;
	tp->rto = 100; // 1024 timestamp units
	struct {
		u32 seq, ack;
		u8 flags;
		unsigned len;
		u16 window;
		u32 tsval;
		int disordered;
	} cases[] = {
		{RCV_ISN, SND_SEQ, F_ACK, 0, 5000, 1000u - 1024, 1},  // a duplicate pure ACK, recent
		{RCV_ISN, SND_SEQ, F_ACK, 0, 5000, 1000u - 1025, 0},  // older than the RTO
		{RCV_ISN, SND_SEQ, F_ACK, 1, 5000, 999, 0},           // carries data
		{RCV_ISN + 1, SND_SEQ, F_ACK, 0, 5000, 999, 0},       // not at rcv_nxt
		{RCV_ISN, SND_SEQ - 1, F_ACK, 0, 5000, 999, 0},       // not a duplicate
		{RCV_ISN, SND_SEQ, F_ACK, 0, 6000, 999, 0},           // would update the window
		{RCV_ISN, SND_SEQ, 0, 0, 5000, 999, 0},               // no ACK
	};
	for (auto &c : cases) {
		skbuff *skb = kt_seg(c.seq, c.flags, c.len, {.ack = c.ack, .window = c.window});
		tp->rcv_tsval = c.tsval;
		KT_EXPECT_EQ(tcp_disordered_ack(tp, skb), c.disordered);
		kfree_skb(skb);
	}
	kt_free(sk);
}

// --- SYN-SENT and the listener -------------------------------------------------------------------

static sock *kt_syn_sent()
{
	sock *sk = kt_conn(TCP_SYN_SENT);
	tcp_sock *tp = tcp_sk(sk);
	tp->snd_una = SND_SEQ;
	tp->snd_nxt = tp->write_seq = SND_SEQ + 1;
	tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = 0;
	tp->retrans_time = (u32)jiffies;
	tp->mss_clamp = 1460;
	tp->window_clamp = 200000;
	tp->rcv_wnd = 5840;
	tp->last_pmtu = 1500;
	// Our SYN, on the write queue as the active open leaves it.
	skbuff *syn = alloc_skb(MAX_TCP_HEADER, gfp_kernel);
	skb_reserve(syn, MAX_TCP_HEADER);
	tcp_skb_cb *cb = TCP_SKB_CB(syn);
	cb->seq = SND_SEQ;
	cb->end_seq = SND_SEQ + 1;
	cb->tcp_flags = TCPCB_FLAG_SYN;
	cb->sacked = 0;
	cb->when = (u32)jiffies;
	tcp_mem_schedule(sk, (int)syn->truesize, TCP_MEM_SEND);
	__skb_queue_tail(&sk->write_queue, syn);
	tcp_charge_skb(sk, syn);
	tp->packets_out = 1;
	return sk;
}

KTEST(tcp_input_syn_sent_takes_the_syn_ack)
{
	sock *sk = kt_syn_sent();
	tcp_sock *tp = tcp_sk(sk);
	u32 estab = kt_tcp(&tcp_mib::TcpCurrEstab);

	// An ACK of anything but our SYN: reset, nothing learnt.
	KT_EXPECT_EQ(kt_feed_seg(sk, 7000, F_SYN | F_ACK, 0, {.ack = SND_SEQ + 2}), 1);
	KT_EXPECT_EQ(sk->state, TCP_SYN_SENT);
	KT_EXPECT_EQ(tp->rcv_nxt, 0);
	// An ACK without SYN: dropped.
	KT_EXPECT_EQ(kt_feed_seg(sk, 7000, F_ACK, 0, {.ack = SND_SEQ + 1}), 0);
	KT_EXPECT_EQ(sk->state, TCP_SYN_SENT);

	// The SYN-ACK (window 8000, no scaling): established, the ACK sent at once.
	KT_EXPECT_EQ(kt_feed_seg(sk, 7000, F_SYN | F_ACK, 0, {.ack = SND_SEQ + 1, .window = 8000}), 0);
	KT_EXPECT_EQ(sk->state, TCP_ESTABLISHED);
	KT_EXPECT_EQ(tp->rcv_nxt, 7001);
	KT_EXPECT_EQ(tp->rcv_wup, 7001);
	KT_EXPECT_EQ(tp->copied_seq, 7001);
	KT_EXPECT_EQ(tp->snd_wnd, 8000);
	KT_EXPECT_EQ(tp->snd_wl1, 7000);
	KT_EXPECT_EQ(tp->header_len, 20);
	KT_EXPECT(tp->window_clamp <= 65535); // no window scaling agreed
	KT_EXPECT_EQ(tp->snd_wscale, 0);
	KT_EXPECT_EQ(tp->rcv_wscale, 0);
	KT_EXPECT_EQ(tp->ts_ok, 0);
	KT_EXPECT_EQ(tp->sack_ok, 0);
	KT_EXPECT_EQ(tp->ack_rcv_mss, 536);
	KT_EXPECT_EQ(tp->prediction_word, htonl(0x50100000u | 8000));
	KT_EXPECT_EQ(kt_state_changes, 1);
	KT_EXPECT_EQ(kt_tcp(&tcp_mib::TcpCurrEstab), estab + 1);
	// The SYN is acknowledged and gone; our ACK left at once.
	KT_EXPECT(skb_queue_empty(&sk->write_queue));
	KT_EXPECT_EQ(tp->snd_una, SND_SEQ + 1);
	KT_EXPECT_EQ(kt_nout, 1);
	KT_EXPECT(kt_acked_with(7001, {0, {}}));
	KT_EXPECT_EQ(kt_last_sent()->seq, SND_SEQ + 1);
	kt_free(sk);

	// With data of ours to follow, the ACK waits for it.
	sk = kt_syn_sent();
	tp = tcp_sk(sk);
	tp->write_pending = 1;
	KT_EXPECT_EQ(kt_feed_seg(sk, 7000, F_SYN | F_ACK, 0, {.ack = SND_SEQ + 1}), 0);
	KT_EXPECT_EQ(sk->state, TCP_ESTABLISHED);
	KT_EXPECT(tp->ack_pending & TCP_ACK_SCHED);
	KT_EXPECT(tp->ack_pending & TCP_ACK_TIMER);
	KT_EXPECT_EQ(tp->ack_ato, TCP_ATO_MIN);
	KT_EXPECT(timer_pending(&tp->delack_timer));
	u32 delay = tp->ack_deadline - (u32)jiffies;
	KT_EXPECT(delay <= 20 && delay >= 18);
	KT_EXPECT_EQ(kt_nout, 0);
	tcp_clear_xmit_timers(sk);
	kt_free(sk);
}

// MSS 1000, SACK permitted, timestamps (TSval 4000, TSecr filled in), window scale 3.
static u8 kt_synack_opts[20] = {2, 4, 0x03, 0xe8, 4, 2, 8, 10, 0, 0, 0x0f, 0xa0,
				0, 0, 0, 0, 1, 3, 3, 3};

KTEST(tcp_input_syn_sent_negotiates_the_options)
{
	sock *sk = kt_syn_sent();
	tcp_sock *tp = tcp_sk(sk);
	u16 adv = tp->adv_mss;
	u32 echo = htonl(tp->retrans_time);
	memcpy(kt_synack_opts + 12, &echo, 4);
	kt_opt o{.ack = SND_SEQ + 1, .window = 8000, .opts = kt_synack_opts, .optlen = 20};
	KT_EXPECT_EQ(kt_feed_seg(sk, 7000, F_SYN | F_ACK, 0, o), 0);
	KT_EXPECT_EQ(sk->state, TCP_ESTABLISHED);
	KT_EXPECT_EQ(tp->mss_clamp, 1000);
	KT_EXPECT_EQ(tp->ws_ok, 1);
	KT_EXPECT_EQ(tp->snd_wscale, 3);
	KT_EXPECT_EQ(tp->snd_wnd, 8000);   // a SYN's window is never scaled
	KT_EXPECT_EQ(tp->sack_ok, TCP_SACK_OK | TCP_FACK_OK);
	KT_EXPECT_EQ(tp->ts_ok, 1);
	KT_EXPECT_EQ(tp->header_len, 32);
	KT_EXPECT_EQ(tp->adv_mss, adv - 12);
	KT_EXPECT_EQ(tp->ts_recent, 4000);
	KT_EXPECT_EQ(tp->ts_recent_stamp, (s32)xtime.tv_sec);
	KT_EXPECT(tp->cur_mss <= 1000 - 12);
	KT_EXPECT_EQ(tp->prediction_word, 0); // the peer's window is scaled
	// The ACK echoes the peer's timestamp.
	KT_EXPECT(kt_last_sent() && kt_last_sent()->ts && kt_last_sent()->ack == 7001);
	kt_free(sk);

	// A timestamp echo from before our SYN: reset, and every option learnt is forgotten.
	sk = kt_syn_sent();
	tp = tcp_sk(sk);
	u32 paws = kt_net(&tcpext_mib::PAWSActiveRejected);
	echo = htonl(tp->retrans_time - 100);
	memcpy(kt_synack_opts + 12, &echo, 4);
	KT_EXPECT_EQ(kt_feed_seg(sk, 7000, F_SYN | F_ACK, 0, o), 1);
	KT_EXPECT_EQ(sk->state, TCP_SYN_SENT);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::PAWSActiveRejected), paws + 1);
	KT_EXPECT_EQ(tp->mss_clamp, 1460);
	KT_EXPECT_EQ(tp->ws_ok, 0);
	KT_EXPECT_EQ(tp->snd_wscale, 0);
	KT_EXPECT_EQ(tp->sack_ok, 0);
	KT_EXPECT_EQ(tp->ts_ok, 0);
	kt_free(sk);
}

KTEST(tcp_input_simultaneous_open)
{
	sock *sk = kt_syn_sent();
	tcp_sock *tp = tcp_sk(sk);
	tp->ecn_flags = TCP_ECN_OK;
	u32 passive = kt_tcp(&tcp_mib::TcpPassiveOpens);
	// A crossed SYN (with data, which is not kept): SYN-RECV, the peer's sequence taken. No
	// listener was involved: this is no passive open.
	KT_EXPECT_EQ(kt_feed_seg(sk, 9000, F_SYN, 20, {.window = 7000}), 0);
	KT_EXPECT_EQ(sk->state, TCP_SYN_RECV);
	KT_EXPECT_EQ(kt_tcp(&tcp_mib::TcpPassiveOpens), passive);
	KT_EXPECT_EQ(tp->rcv_nxt, 9001);
	KT_EXPECT_EQ(tp->rcv_wup, 9001);
	KT_EXPECT_EQ(tp->snd_wnd, 7000);
	KT_EXPECT_EQ(tp->max_snd_wnd, 7000);
	KT_EXPECT_EQ(tp->snd_wl1, 9000);
	KT_EXPECT_EQ(tp->header_len, 20);
	KT_EXPECT(skb_queue_empty(&sk->receive_queue));
	KT_EXPECT_EQ(tp->ecn_flags & TCP_ECN_OK, 0); // the SYN did not ask for ECN
	// Our SYN goes again, now with the ACK of theirs.
	KT_EXPECT_EQ(kt_nout, 1);
	KT_EXPECT(kt_last_sent() && kt_last_sent()->flags == (F_SYN | F_ACK) &&
		  kt_last_sent()->seq == SND_SEQ && kt_last_sent()->ack == 9001);

	// Their ACK of our SYN completes the open.
	u32 estab = kt_tcp(&tcp_mib::TcpCurrEstab);
	KT_EXPECT_EQ(kt_feed_seg(sk, 9001, F_ACK, 0, {.ack = SND_SEQ + 1, .window = 6000}), 0);
	KT_EXPECT_EQ(sk->state, TCP_ESTABLISHED);
	KT_EXPECT_EQ(kt_tcp(&tcp_mib::TcpCurrEstab), estab + 1);
	KT_EXPECT_EQ(tp->snd_una, SND_SEQ + 1);
	KT_EXPECT_EQ(tp->snd_wnd, 6000);
	KT_EXPECT_EQ(tp->copied_seq, 9001);
	KT_EXPECT(skb_queue_empty(&sk->write_queue));
	KT_EXPECT_EQ(tp->prediction_word, htonl(0x50100000u | 6000));
	kt_free(sk);

	// In SYN-RECV, an ACK of something we never sent is answered with a reset; a reset in the
	// window closes it.
	sk = kt_syn_sent();
	tp = tcp_sk(sk);
	kt_feed_seg(sk, 9000, F_SYN, 0, {.window = 7000});
	KT_EXPECT_EQ(kt_feed_seg(sk, 9001, F_ACK, 0, {.ack = SND_SEQ + 5}), 1);
	KT_EXPECT_EQ(sk->state, TCP_SYN_RECV);
	KT_EXPECT_EQ(kt_feed_seg(sk, 9001, F_RST, 0), 0);
	KT_EXPECT_EQ(sk->state, TCP_CLOSE);
	KT_EXPECT_EQ(sk->err, ECONNRESET);
	kt_free(sk);
}

KTEST(tcp_input_listener_segments)
{
	sock *sk = kt_conn(TCP_LISTEN);
	kt_conn_requests = 0;
	kt_conn_result = 0;
	KT_EXPECT_EQ(kt_feed_seg(sk, 100, F_ACK, 0), 1);      // a bare ACK is answered with a reset
	KT_EXPECT_EQ(kt_feed_seg(sk, 100, 0, 10), 0);          // neither SYN nor ACK: dropped
	KT_EXPECT_EQ(kt_feed_seg(sk, 100, F_SYN, 10), 0);      // a SYN goes to the family
	KT_EXPECT_EQ(kt_conn_requests, 1);
	kt_conn_result = -1;
	KT_EXPECT_EQ(kt_feed_seg(sk, 100, F_SYN, 0), 1);       // which may refuse it
	KT_EXPECT_EQ(kt_conn_requests, 2);
	KT_EXPECT(skb_queue_empty(&sk->receive_queue));
	KT_EXPECT_EQ(sk->state, TCP_LISTEN);
	kt_free(sk);

	// A closed sock drops everything without an answer.
	sk = kt_conn(TCP_CLOSE);
	KT_EXPECT_EQ(kt_feed_seg(sk, RCV_ISN, F_ACK, 10), 0);
	KT_EXPECT(skb_queue_empty(&sk->receive_queue));
	kt_free(sk);
}

// --- the close sequences -------------------------------------------------------------------------

KTEST(tcp_input_close_sequences)
{
	// FIN-WAIT-1, our FIN acknowledged: FIN-WAIT-2, the send side shut, the closer woken.
	sock *sk = kt_conn(TCP_FIN_WAIT1);
	KT_EXPECT_EQ(kt_feed_seg(sk, RCV_ISN, F_ACK, 0), 0);
	KT_EXPECT_EQ(sk->state, TCP_FIN_WAIT2);
	KT_EXPECT(sk->shutdown & SEND_SHUTDOWN);
	KT_EXPECT_EQ(kt_state_changes, 1);
	// Data keeps coming while the receive side is open; then the FIN.
	KT_EXPECT_EQ(kt_feed_seg(sk, RCV_ISN, F_ACK, 100), 0);
	KT_EXPECT_EQ(tcp_sk(sk)->rcv_nxt, RCV_ISN + 100);
	kt_free(sk);

	// Our FIN not yet acknowledged: FIN-WAIT-1 stays; a FIN then crosses ours: CLOSING.
	sk = kt_conn(TCP_FIN_WAIT1);
	tcp_sk(sk)->write_seq = SND_SEQ + 1;
	KT_EXPECT_EQ(kt_feed_seg(sk, RCV_ISN, F_ACK, 0), 0);
	KT_EXPECT_EQ(sk->state, TCP_FIN_WAIT1);
	KT_EXPECT_EQ(kt_feed_seg(sk, RCV_ISN, F_ACK | F_FIN, 0), 0);
	KT_EXPECT_EQ(sk->state, TCP_CLOSING);
	KT_EXPECT_EQ(tcp_sk(sk)->rcv_nxt, RCV_ISN + 1);
	kt_free(sk);

	// LAST-ACK, our FIN acknowledged: closed.
	sk = kt_conn(TCP_LAST_ACK);
	u32 resets = kt_tcp(&tcp_mib::TcpEstabResets);
	KT_EXPECT_EQ(kt_feed_seg(sk, RCV_ISN, F_ACK, 0), 0);
	KT_EXPECT_EQ(sk->state, TCP_CLOSE);
	KT_EXPECT_EQ(sk->shutdown, SHUTDOWN_MASK);
	KT_EXPECT_EQ(sk->err, 0);
	KT_EXPECT_EQ(kt_tcp(&tcp_mib::TcpEstabResets), resets);
	kt_free(sk);

	// New data after the receive side was shut: a reset.
	int states[] = {TCP_FIN_WAIT1, TCP_FIN_WAIT2, TCP_CLOSE_WAIT, TCP_CLOSING};
	for (int st : states) {
		sk = kt_conn(st);
		tcp_sk(sk)->write_seq = SND_SEQ + 1; // our FIN (if any) is not acknowledged
		sk->shutdown |= RCV_SHUTDOWN;
		u32 abort = kt_net(&tcpext_mib::TCPAbortOnData);
		// In CLOSE-WAIT and CLOSING only a segment reaching below rcv_nxt is looked at.
		u32 seq = (st == TCP_CLOSE_WAIT || st == TCP_CLOSING) ? RCV_ISN - 1 : RCV_ISN;
		KT_EXPECT_EQ(kt_feed_seg(sk, seq, F_ACK, 10), 1);
		KT_EXPECT_EQ(sk->state, TCP_CLOSE);
		KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPAbortOnData), abort + 1);
		kt_free(sk);
	}
	// CLOSE-WAIT: new data is simply not queued.
	sk = kt_conn(TCP_CLOSE_WAIT);
	KT_EXPECT_EQ(kt_feed_seg(sk, RCV_ISN, F_ACK, 10), 0);
	KT_EXPECT_EQ(sk->state, TCP_CLOSE_WAIT);
	KT_EXPECT(skb_queue_empty(&sk->receive_queue));
	kt_free(sk);
}

KTEST(tcp_input_closing_and_orphans_become_time_wait_buckets)
{
	int count = tcp_tw_count;
	struct {
		int state;
		s32 fin_timeout;
		u8 flags;
		unsigned len;
		int result, substate; // substate 0: no bucket
	} cases[] = {
		{TCP_CLOSING, 0, F_ACK, 0, 0, TCP_TIME_WAIT},
		{TCP_FIN_WAIT1, 0, F_ACK, 0, 0, TCP_FIN_WAIT2}, // an orphan: FIN-WAIT-2 bucket
		{TCP_FIN_WAIT1, -1, F_ACK, 0, 1, 0},           // no FIN-WAIT-2 time: aborted
		{TCP_FIN_WAIT1, 0, F_ACK, 10, 1, 0},           // new data for an orphan: aborted
	};
	u16 port = 5720;
	for (auto &c : cases) {
		sock *sk = kt_conn(c.state, port);
		sk->reuse = 1;
		KT_EXPECT_EQ(tcp_v4_get_port(sk, port), 0);
		tcp_v4_hash(sk);
		tcp_sk(sk)->fin_wait2_timeout = c.fin_timeout;
		bool orphan = c.state == TCP_FIN_WAIT1;
		if (orphan) {
			tcp_ktest_orphan(sk);
			sock_get(sk); // the orphan's end destroys it; the test keeps the record
		}
		u32 abort = kt_net(&tcpext_mib::TCPAbortOnData);
		KT_EXPECT_EQ(kt_feed_seg(sk, RCV_ISN, c.flags, c.len), c.result);
		KT_EXPECT_EQ(sk->state, TCP_CLOSE);
		KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPAbortOnData), abort + (c.result ? 1 : 0));
		sock *s = tcp_v4_lookup(TCP_KT_PEER, htons(9000), TCP_KT_LOOPBACK, htons(port), 1);
		if (c.substate) {
			KT_EXPECT(s && s->state == TCP_TIME_WAIT);
			if (s && s->state == TCP_TIME_WAIT) {
				tcp_tw_bucket *tw = tcp_tw_of(s);
				KT_EXPECT_EQ(tw->tw_substate, c.substate);
				tcp_tw_put(tw);
				tcp_tw_deschedule(tw);
				tcp_timewait_kill(tw);
			}
		} else {
			KT_EXPECT(s == nullptr);
			if (s)
				tcp_sock_or_tw_put(s);
		}
		KT_EXPECT_EQ(tcp_tw_count, count);
		if (orphan)
			sock_put(sk); // destroyed already: the test's reference was the last
		else
			kt_free(sk);
		port++;
	}
	kmem_cache_shrink(tcp_timewait_cachep);
}
