// In-kernel tests of the TCP output engine and its control segments, on socks made directly
// whose address-family operations capture every segment instead of sending it: the header,
// options, window, urgent pointer, ECN bits and checksum as built; the send decision with the
// congestion and peer windows; splitting with page fragments; retransmission with collapse;
// FIN, reset, SYN and SYN-ACK; ACK delays and window probes.
#include "ktest.h"
#include "tcp_fixture.h"

#include "../net/tcp/tcp_output.h"

#include <asm/checksum.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/route.h>
#include <tavro/net/snmp.h>
#include <tavro/string.h>
#include <tavro/timer.h>

namespace {

// --- the capturing family ------------------------------------------------------------------------

constexpr int kt_max_seg = 16;
skbuff *kt_seg[kt_max_seg];
int kt_nseg;
int kt_verdict;       // what queue_xmit answers
int kt_rebuild_err;   // what rebuild_header answers
int kt_hash_err;      // what hash_connecting answers

int kt_queue_xmit(skbuff *skb)
{
	if (kt_verdict < 0 || kt_nseg == kt_max_seg) {
		kfree_skb(skb);
		return kt_verdict < 0 ? kt_verdict : -ENOBUFS;
	}
	kt_seg[kt_nseg++] = skb;
	return kt_verdict;
}

// The checksum as the IPv4 family fills it: the header summed onto the data's partial sum,
// with the pseudo-header; a segment the device is to sum gets the pseudo-header's sum only.
void kt_send_check(sock *sk, u8 *th, int len, skbuff *skb)
{
	if (skb->ip_summed == CHECKSUM_HW) {
		tcp_hdr(th)->check = (u16)~csum_tcpudp_magic(sk->saddr, sk->daddr, (unsigned)len, 6, 0);
		skb->csum = 16;
		return;
	}
	int hlen = (th[12] >> 4) * 4;
	u32 sum = csum_partial(th, hlen, skb->csum);
	tcp_hdr(th)->check = csum_tcpudp_magic(sk->saddr, sk->daddr, (unsigned)len, 6, sum);
}

int kt_rebuild_header(sock *)
{
	return kt_rebuild_err;
}

int kt_hash_connecting(sock *)
{
	return kt_hash_err;
}

const tcp_af_ops kt_ops = {
	kt_queue_xmit, kt_send_check, kt_rebuild_header, nullptr, nullptr, kt_hash_connecting,
	nullptr,       20,            nullptr,           nullptr, nullptr, 16,
};

void kt_drop_segments()
{
	for (int i = 0; i < kt_nseg; i++)
		kfree_skb(kt_seg[i]);
	kt_nseg = 0;
}

// A route the socks cache: Ethernet-sized path, no window metric.
rt_cache_entry kt_route;

struct kt_conn {
	sock *sk;
	tcp_sock *tp;
	kt_conn()
	{
		kt_drop_segments();
		kt_verdict = 0;
		kt_rebuild_err = 0;
		kt_hash_err = 0;
		memset(&kt_route, 0, sizeof kt_route);
		kt_route.u.refcount = 1;
		kt_route.u.pmtu = 1500;
		kt_route.u.advmss = 1460;

		sk = tcp_ktest_sock();
		tp = tcp_sk(sk);
		tcp_ktest_addr(sk, TCP_KT_LOOPBACK, 4000, TCP_KT_PEER, 80);
		tp->af_ops = &kt_ops;
		sk->dst_cache = &kt_route.u;
		sk->state = TCP_ESTABLISHED;
		sk->rcvbuf = 87380;
		tp->header_len = 20;
		tp->mss_clamp = 65535;
		tp->last_pmtu = 1500;
		tp->cur_mss = 1000;
		tp->adv_mss = 1460;
		tp->snd_una = tp->snd_nxt = tp->write_seq = tp->snd_small_end = 10000;
		tp->snd_wnd = 65535;
		tp->snd_cwnd = 10;
		tp->rcv_nxt = tp->rcv_wup = 50000;
		tp->rcv_wnd = 5840;
		tp->window_clamp = 65535;
		tp->rcv_ssthresh = 65535;
		tp->ack_rcv_mss = 1460;
		tp->nagle_off = 1;
		tp->last_send_time = (u32)jiffies;
	}
	~kt_conn()
	{
		kt_drop_segments();
		sk->dst_cache = nullptr;
		sk->state = TCP_CLOSE;
		tcp_ktest_free(sk);
	}
};

// A segment of n payload bytes (byte i is seq + i) for the write queue, in a buffer with room
// for a full segment as the send path allocates them.
skbuff *kt_data(u32 seq, u32 n, u8 flags = TCPCB_FLAG_ACK)
{
	skbuff *skb = alloc_skb(MAX_TCP_HEADER + (n < 1000 ? 1000 : n), gfp_kernel);
	skb_reserve(skb, MAX_TCP_HEADER);
	u8 *p = skb_put(skb, n);
	for (u32 i = 0; i < n; i++)
		p[i] = (u8)(seq + i);
	skb->csum = csum_partial(p, (int)n, 0);
	tcp_skb_cb *tcb = TCP_SKB_CB(skb);
	tcb->seq = seq;
	tcb->end_seq = seq + n + ((flags & TCPCB_FLAG_FIN) ? 1 : 0);
	tcb->tcp_flags = flags;
	tcb->sacked = 0;
	return skb;
}

// Appends a segment to the write queue as sent (before send_head, counted in flight).
skbuff *kt_sent(kt_conn &c, u32 n, u8 flags = TCPCB_FLAG_ACK)
{
	skbuff *skb = kt_data(c.tp->snd_nxt, n, flags);
	__skb_queue_tail(&c.sk->write_queue, skb);
	tcp_charge_skb(c.sk, skb);
	c.tp->snd_nxt = c.tp->write_seq = TCP_SKB_CB(skb)->end_seq;
	c.tp->packets_out++;
	return skb;
}

// The header fields of a captured segment, in host order.
struct kt_view {
	const u8 *th;
	u16 sport, dport;
	u32 seq, ack;
	int hlen;
	u8 flags;
	u16 window, urg;
	u32 payload;
	bool csum_ok;
	const u8 *opt() const { return th + 20; }
};

kt_view kt_look(sock *sk, int i)
{
	skbuff *skb = kt_seg[i];
	const u8 *th = skb->data;
	kt_view v;
	v.th = th;
	v.sport = (u16)(th[0] << 8 | th[1]);
	v.dport = (u16)(th[2] << 8 | th[3]);
	v.seq = (u32)th[4] << 24 | (u32)th[5] << 16 | (u32)th[6] << 8 | th[7];
	v.ack = (u32)th[8] << 24 | (u32)th[9] << 16 | (u32)th[10] << 8 | th[11];
	v.hlen = (th[12] >> 4) * 4;
	v.flags = th[13];
	v.window = (u16)(th[14] << 8 | th[15]);
	v.urg = (u16)(th[18] << 8 | th[19]);
	v.payload = skb->len - (u32)v.hlen;
	// A device would complete a hardware-summed segment from the pseudo-header's sum.
	if (skb->ip_summed == CHECKSUM_HW) {
		tcp_hdr(skb->data)->check = 0;
		tcp_hdr(skb->data)->check = csum_fold(csum_tcpudp_nofold(
			sk->saddr, sk->daddr, skb->len, 6, skb_checksum(skb, 0, (int)skb->len, 0)));
		skb->ip_summed = CHECKSUM_NONE;
	}
	// The segment's own bytes summed from scratch (the fragments too) with the pseudo-header.
	u32 sum = skb_checksum(skb, 0, (int)skb->len, 0);
	v.csum_ok = csum_tcpudp_magic(sk->saddr, sk->daddr, skb->len, 6, sum) == 0;
	return v;
}

bool kt_bytes(const u8 *p, const u8 *want, int n)
{
	return memcmp(p, want, (size_t)n) == 0;
}

u32 kt_tcp(u32 tcp_mib::*f)
{
	return tcp_statistics[0].*f + tcp_statistics[1].*f;
}
u32 kt_net(u32 tcpext_mib::*f)
{
	return net_statistics[0].*f + net_statistics[1].*f;
}

} // namespace

// --- tcp_transmit_skb -------------------------------------------------------------------------------

KTEST(tcp_output_header_options_window_and_checksum)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	tp->header_len = 32;
	tp->ts_ok = 1;
	tp->ts_recent = 0xcafef00d;
	tp->sacks_to_send = 2;
	tp->dsack_pending = 1;
	tp->dsack_block[0] = 49000;
	tp->dsack_block[1] = 49100;
	tp->sack_blocks[0][0] = 51000;
	tp->sack_blocks[0][1] = 52000;
	tp->sack_blocks[1][0] = 60000;
	tp->sack_blocks[1][1] = 61000;
	tp->ack_pending = TCP_ACK_SCHED | TCP_ACK_TIMER;
	tp->ack_quick = 1;
	tp->ack_ato = 40;
	u32 out = kt_tcp(&tcp_mib::TcpOutSegs);

	skbuff *skb = kt_data(10000, 101, TCPCB_FLAG_ACK | TCPCB_FLAG_PSH);
	TCP_SKB_CB(skb)->when = 0x1234;
	KT_EXPECT_EQ(tcp_transmit_skb(c.sk, skb), 0);
	KT_EXPECT_EQ(kt_nseg, 1);
	kt_view v = kt_look(c.sk, 0);
	KT_EXPECT_EQ(v.sport, 4000);
	KT_EXPECT_EQ(v.dport, 80);
	KT_EXPECT_EQ(v.seq, 10000);
	KT_EXPECT_EQ(v.ack, 50000);
	KT_EXPECT_EQ(v.hlen, 52); // 32 + 4 + two blocks
	KT_EXPECT_EQ(v.flags, TCPCB_FLAG_ACK | TCPCB_FLAG_PSH);
	KT_EXPECT_EQ(v.payload, 101);
	KT_EXPECT(v.csum_ok);
	// 87380 bytes of empty buffer offer 44 segments of 1460.
	KT_EXPECT_EQ(v.window, 64240);
	KT_EXPECT_EQ(tp->rcv_wnd, 64240);
	KT_EXPECT_EQ(tp->rcv_wup, 50000);
	const u8 ts[] = {1, 1, 8, 10, 0, 0, 0x12, 0x34, 0xca, 0xfe, 0xf0, 0x0d};
	KT_EXPECT(kt_bytes(v.opt(), ts, 12));
	// The D-SACK block first, then the first SACK block: two in all.
	const u8 sack[] = {1, 1, 5, 18, 0, 0, 0xbf, 0x68, 0, 0, 0xbf, 0xcc,
			   0, 0, 0xc7, 0x38, 0, 0, 0xcb, 0x20};
	KT_EXPECT(kt_bytes(v.opt() + 12, sack, 20));
	KT_EXPECT_EQ(tp->dsack_pending, 0);
	KT_EXPECT_EQ(tp->sacks_to_send, 1);
	// The ACK it carries satisfies the delayed one and ends quick-ACK mode.
	KT_EXPECT_EQ(tp->ack_pending, 0);
	KT_EXPECT_EQ(tp->ack_quick, 0);
	KT_EXPECT_EQ(tp->ack_ato, 4);
	KT_EXPECT_EQ(kt_tcp(&tcp_mib::TcpOutSegs), out + 1);
	// The clone in flight is charged to the sock's send side.
	KT_EXPECT_EQ(c.sk->wmem_alloc, (int)kt_seg[0]->truesize);
	kt_drop_segments();
	KT_EXPECT_EQ(c.sk->wmem_alloc, 0);

	// The window is scaled, and never shrinks below what is already open.
	tp->rcv_wscale = 2;
	tp->sacks_to_send = 0;
	tp->rcv_wnd = 64240;
	tp->rcv_wup = 50000;
	tp->rcv_nxt = 50000;
	c.sk->rmem_alloc = 60000; // the buffer filled: the offer would be far smaller
	KT_EXPECT_EQ(tcp_transmit_skb(c.sk, kt_data(10101, 0)), 0);
	v = kt_look(c.sk, 0);
	KT_EXPECT_EQ(v.hlen, 32);
	KT_EXPECT_EQ(v.window, 64240 >> 2);
	KT_EXPECT(v.csum_ok);
	c.sk->rmem_alloc = 0;

	KT_EXPECT_EQ(tcp_transmit_skb(c.sk, nullptr), -ENOBUFS);
}

KTEST(tcp_output_urgent_pointer_and_ecn_bits)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	af_inet *inet = inet_sk(c.sk);
	tp->urg_mode = 1;
	tp->snd_up = 10050;
	tp->ecn_flags = TCP_ECN_OK | TCP_ECN_QUEUE_CWR | TCP_ECN_DEMAND_CWR;
	inet->tos = 0x10;

	// New data: ECT in the TOS, CWR once, ECE while demanded; the urgent offset.
	KT_EXPECT_EQ(tcp_transmit_skb(c.sk, kt_data(10000, 100)), 0);
	kt_view v = kt_look(c.sk, 0);
	KT_EXPECT_EQ(v.flags, TCPCB_FLAG_ACK | TCPCB_FLAG_URG | TCPCB_FLAG_CWR | TCPCB_FLAG_ECE);
	KT_EXPECT_EQ(v.urg, 50);
	KT_EXPECT_EQ(inet->tos, 0x12);
	KT_EXPECT_EQ(tp->ecn_flags, TCP_ECN_OK | TCP_ECN_DEMAND_CWR);
	KT_EXPECT(v.csum_ok);
	kt_drop_segments();

	// A retransmission (below snd_nxt) carries no ECT and no CWR; the urgent point lies
	// behind it, so no URG.
	tp->snd_nxt = 10200;
	tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
	tp->snd_up = 9000;
	KT_EXPECT_EQ(tcp_transmit_skb(c.sk, kt_data(10000, 100)), 0);
	v = kt_look(c.sk, 0);
	KT_EXPECT_EQ(v.flags, TCPCB_FLAG_ACK | TCPCB_FLAG_ECE);
	KT_EXPECT_EQ(v.urg, 0);
	KT_EXPECT_EQ(inet->tos, 0x10);
	KT_EXPECT(tp->ecn_flags & TCP_ECN_QUEUE_CWR);
	kt_drop_segments();

	// The urgent pointer reaches at most 0xffff ahead.
	tp->snd_up = 10000 + 0x10000;
	tp->ecn_flags = 0;
	KT_EXPECT_EQ(tcp_transmit_skb(c.sk, kt_data(10000, 10)), 0);
	KT_EXPECT_EQ(kt_look(c.sk, 0).flags, TCPCB_FLAG_ACK);
	tp->snd_up = 10000 + 0xffff;
	KT_EXPECT_EQ(tcp_transmit_skb(c.sk, kt_data(10000, 10)), 0);
	v = kt_look(c.sk, 1);
	KT_EXPECT_EQ(v.flags, TCPCB_FLAG_ACK | TCPCB_FLAG_URG);
	KT_EXPECT_EQ(v.urg, 0xffff);
}

KTEST(tcp_output_local_congestion_reduces_the_window)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	tp->snd_cwnd = 10;
	tp->packets_out = 4;
	tp->ecn_flags = TCP_ECN_OK;
	kt_verdict = NET_XMIT_CN;
	// Congested but queued: success for the caller, the window halves towards what flies.
	KT_EXPECT_EQ(tcp_transmit_skb(c.sk, kt_data(10000, 10)), 0);
	KT_EXPECT_EQ(tp->ca_state, CA_CWR);
	KT_EXPECT_EQ(tp->snd_ssthresh, 5);
	KT_EXPECT_EQ(tp->snd_cwnd, 5);
	KT_EXPECT_EQ(tp->recover_seq, tp->snd_nxt);
	KT_EXPECT(tp->ecn_flags & TCP_ECN_QUEUE_CWR);
	// Already reducing: nothing more; a drop is reported as it is.
	kt_verdict = NET_XMIT_DROP;
	KT_EXPECT_EQ(tcp_transmit_skb(c.sk, kt_data(10000, 10)), NET_XMIT_DROP);
	KT_EXPECT_EQ(tp->snd_cwnd, 5);
	kt_verdict = -ENOBUFS;
	KT_EXPECT_EQ(tcp_transmit_skb(c.sk, kt_data(10000, 10)), -ENOBUFS);
	tp->packets_out = 0;
}

// --- the send decision ----------------------------------------------------------------------------

KTEST(tcp_output_write_xmit_heeds_congestion_and_peer_windows)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	tp->snd_cwnd = 3;
	for (int i = 0; i < 5; i++)
		tcp_send_skb(c.sk, kt_data(tp->write_seq, 1000), 1, 1000);
	KT_EXPECT_EQ(kt_nseg, 0); // forced onto the queue
	KT_EXPECT(tp->send_head == skb_peek(&c.sk->write_queue));
	KT_EXPECT_EQ(tp->write_seq, 15000);

	KT_EXPECT_EQ(tcp_write_xmit(c.sk, 1), 0);
	KT_EXPECT_EQ(kt_nseg, 3);
	KT_EXPECT_EQ(tp->packets_out, 3);
	KT_EXPECT_EQ(tp->snd_nxt, 13000);
	KT_EXPECT_EQ(TCP_SKB_CB(tp->send_head)->seq, 13000);
	KT_EXPECT_EQ(tp->pending_timer, TIMER_RETRANS);
	for (int i = 0; i < 3; i++) {
		kt_view v = kt_look(c.sk, i);
		KT_EXPECT_EQ(v.seq, 10000 + 1000 * (u32)i);
		KT_EXPECT_EQ(v.payload, 1000);
		KT_EXPECT(v.csum_ok);
	}
	// The window in full use: its use is measured afresh.
	KT_EXPECT_EQ(tp->cwnd_used, 0);

	// A larger window, but the peer's ends inside the fourth segment.
	tp->snd_cwnd = 10;
	tp->snd_wnd = 3500;
	KT_EXPECT_EQ(tcp_write_xmit(c.sk, 1), 0);
	KT_EXPECT_EQ(kt_nseg, 3);
	tp->snd_wnd = 4000;
	KT_EXPECT_EQ(tcp_write_xmit(c.sk, 1), 0);
	KT_EXPECT_EQ(kt_nseg, 4);
	KT_EXPECT_EQ(tp->cwnd_used, 4);

	// A closed sock keeps its queue.
	tp->snd_wnd = 65535;
	c.sk->state = TCP_CLOSE;
	KT_EXPECT_EQ(tcp_write_xmit(c.sk, 1), 0);
	KT_EXPECT_EQ(kt_nseg, 4);
}

KTEST(tcp_output_push_resynchronises_a_stale_mss)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	tcp_send_skb(c.sk, kt_data(tp->write_seq, 1000), 1, 1000);
	KT_EXPECT_EQ(kt_nseg, 0);
	// The path shrank after the caller took its MSS of 1000: the push sends what the path's
	// MSS (576 - 40 = 536) allows, not what the caller's would.
	kt_route.u.pmtu = 576;
	tcp_push_pending_frames(c.sk, tp, 1000, 1);
	KT_EXPECT_EQ(tp->cur_mss, 536);
	KT_EXPECT_EQ(kt_nseg, 2);
	KT_EXPECT_EQ(kt_look(c.sk, 0).payload, 536);
	if (kt_nseg == 2)
		KT_EXPECT_EQ(kt_look(c.sk, 1).payload, 464);
	KT_EXPECT(tp->send_head == nullptr);
	KT_EXPECT_EQ(tp->packets_out, 2);
	KT_EXPECT_EQ(tp->snd_nxt, 11000);
	// With the MSS current the push sends a full segment whole.
	kt_route.u.pmtu = 1500;
	tcp_send_skb(c.sk, kt_data(tp->write_seq, 1000), 1, tcp_current_mss(c.sk));
	tcp_push_pending_frames(c.sk, tp, tcp_current_mss(c.sk), 1);
	KT_EXPECT_EQ(tp->cur_mss, 1460);
	KT_EXPECT_EQ(kt_nseg, 3);
	if (kt_nseg == 3)
		KT_EXPECT_EQ(kt_look(c.sk, 2).payload, 1000);
}

// Every arm leaves the timer pending for the latest request with one sock reference, whether it
// moved the timer or found it pending for that very tick already.
KTEST(tcp_output_rearming_keeps_the_latest_expiry_and_one_reference)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	sock *sk = c.sk;
	int base = sk->refcount;
	struct arm {
		int what;
		unsigned long when;
		bool cleared_first; // the kind forgotten first, as an ACK of everything does
	};
	const arm arms[] = {
		{TIMER_RETRANS, 300, false}, {TIMER_RETRANS, 300, true}, {TIMER_RETRANS, 300, false},
		{TIMER_RETRANS, 600, true},  {TIMER_PROBE0, 50, false},  {TIMER_RETRANS, 50, true},
		{TIMER_DELACK, 4, false},    {TIMER_DELACK, 4, true},    {TIMER_DELACK, 15, false},
		{TIMER_DELACK, 4, false},
	};
	bool delack_armed = false;
	for (const arm &a : arms) {
		if (a.cleared_first)
			tcp_clear_xmit_timer(sk, a.what);
		tcp_arm_xmit_timer(sk, a.what, a.when);
		u32 now = (u32)jiffies;
		if (a.what == TIMER_DELACK) {
			delack_armed = true;
			KT_EXPECT(tp->ack_pending & TCP_ACK_TIMER);
			KT_EXPECT(timer_pending(&tp->delack_timer));
			KT_EXPECT_EQ(tp->delack_timer.expires, tp->ack_deadline);
			KT_EXPECT(tp->ack_deadline - now <= a.when);
		} else {
			KT_EXPECT_EQ(tp->pending_timer, a.what);
			KT_EXPECT(timer_pending(&tp->write_timer));
			KT_EXPECT_EQ(tp->write_timer.expires, tp->xmit_when);
			KT_EXPECT(tp->xmit_when - now <= a.when);
		}
		KT_EXPECT_EQ(sk->refcount, base + 1 + (delack_armed ? 1 : 0));
	}
	// The inline re-arm of the sends and ACKs of data does the same.
	tcp_clear_xmit_timer(sk, TIMER_RETRANS);
	tp->rto = 50;
	tcp_arm_retrans_timer(sk);
	KT_EXPECT_EQ(tp->pending_timer, TIMER_RETRANS);
	KT_EXPECT_EQ(tp->write_timer.expires, tp->xmit_when);
	tp->rto = 250;
	tcp_arm_retrans_timer(sk);
	KT_EXPECT_EQ(tp->write_timer.expires, tp->xmit_when);
	KT_EXPECT(tp->xmit_when - (u32)jiffies <= 250 && tp->xmit_when - (u32)jiffies >= 249);
	KT_EXPECT_EQ(sk->refcount, base + 2);
	// Clearing gives back exactly the references of the pending timers, and clearing again
	// (every timer idle) gives back nothing.
	tcp_clear_xmit_timers(sk);
	KT_EXPECT(!timer_pending(&tp->write_timer) && !timer_pending(&tp->delack_timer));
	KT_EXPECT_EQ(sk->refcount, base);
	tcp_clear_xmit_timers(sk);
	// The inline re-arm from an idle write timer takes the timer's reference once; an rto
	// beyond the bound is armed clamped to it, still with that one reference.
	tp->rto = 300;
	tcp_arm_retrans_timer(sk);
	KT_EXPECT(timer_pending(&tp->write_timer));
	KT_EXPECT_EQ(tp->pending_timer, TIMER_RETRANS);
	KT_EXPECT_EQ(tp->write_timer.expires, tp->xmit_when);
	KT_EXPECT(tp->xmit_when - (u32)jiffies <= 300 && tp->xmit_when - (u32)jiffies >= 299);
	KT_EXPECT_EQ(sk->refcount, base + 1);
	tp->rto = TCP_RTO_MAX + 100;
	tcp_arm_retrans_timer(sk);
	KT_EXPECT_EQ(tp->write_timer.expires, tp->xmit_when);
	KT_EXPECT(tp->xmit_when - (u32)jiffies <= TCP_RTO_MAX &&
		  tp->xmit_when - (u32)jiffies >= TCP_RTO_MAX - 1);
	KT_EXPECT_EQ(sk->refcount, base + 1);
	tcp_clear_xmit_timers(sk);
	tp->rto = 300;
	tcp_delete_keepalive_timer(sk);
	KT_EXPECT_EQ(sk->refcount, base);
	tcp_reset_keepalive_timer(sk, 7500);
	tcp_reset_keepalive_timer(sk, 7500);
	KT_EXPECT_EQ(sk->refcount, base + 1);
	KT_EXPECT(timer_pending(&sk->timer) && sk->timer.expires - jiffies <= 7500);
	tcp_delete_keepalive_timer(sk);
	KT_EXPECT_EQ(sk->refcount, base);
	// Clearing a connection's timers stops the sock timer too: a sock closed or destroyed with
	// its keepalive pending would otherwise stay allocated until the keepalive fired.
	tcp_reset_keepalive_timer(sk, 7500);
	tcp_arm_xmit_timer(sk, TIMER_DELACK, 4);
	KT_EXPECT_EQ(sk->refcount, base + 2);
	tcp_clear_xmit_timers(sk);
	KT_EXPECT(!timer_pending(&sk->timer) && !timer_pending(&tp->delack_timer));
	KT_EXPECT_EQ(sk->refcount, base);
	// With all three pending, all three references come back together.
	tcp_reset_keepalive_timer(sk, 7500);
	tcp_arm_xmit_timer(sk, TIMER_DELACK, 4);
	tcp_arm_xmit_timer(sk, TIMER_RETRANS, 300);
	KT_EXPECT_EQ(sk->refcount, base + 3);
	tcp_clear_xmit_timers(sk);
	KT_EXPECT(!timer_pending(&sk->timer) && !timer_pending(&tp->delack_timer) &&
		  !timer_pending(&tp->write_timer));
	KT_EXPECT_EQ(sk->refcount, base);
	KT_EXPECT_EQ(tp->pending_timer, 0);
	KT_EXPECT_EQ(tp->ack_pending, 0);
}

KTEST(tcp_output_zero_window_asks_for_a_probe)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	tp->snd_wnd = 0;
	tcp_send_skb(c.sk, kt_data(tp->write_seq, 100), 0, 1000);
	KT_EXPECT_EQ(kt_nseg, 0);
	KT_EXPECT(tp->send_head != nullptr);
	// Nothing in flight and data waiting: the caller arms the probe.
	KT_EXPECT_EQ(tcp_write_xmit(c.sk, 1), 1);
	tp->packets_out = 1;
	KT_EXPECT_EQ(tcp_write_xmit(c.sk, 1), 0);
	tp->packets_out = 0;
}

KTEST(tcp_output_fin_passes_a_full_congestion_window_not_the_peer_window)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	tp->snd_cwnd = 2;
	tp->packets_out = 2; // the window is full
	skbuff *data = kt_data(tp->write_seq, 100);
	skbuff *fin = kt_data(tp->write_seq, 100, TCPCB_FLAG_ACK | TCPCB_FLAG_FIN);
	KT_EXPECT(!tcp_snd_test(tp, data, 1000, 1));
	KT_EXPECT(tcp_snd_test(tp, fin, 1000, 1));
	// Ending one byte beyond the peer's window is too far even for a FIN.
	tp->snd_wnd = 100;
	KT_EXPECT(!tcp_snd_test(tp, fin, 1000, 1));
	tp->snd_wnd = 101;
	KT_EXPECT(tcp_snd_test(tp, fin, 1000, 1));
	kfree_skb(data);
	kfree_skb(fin);
	tp->packets_out = 0;
}

KTEST(tcp_output_nagle_and_cork_on_send)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	tp->nagle_off = 0;
	// Nothing in flight: the small segment goes at once and is remembered as small.
	tcp_send_skb(c.sk, kt_data(tp->write_seq, 100), 0, 1000);
	KT_EXPECT_EQ(kt_nseg, 1);
	KT_EXPECT_EQ(tp->snd_small_end, 10100);
	// A second small one waits for it.
	tcp_send_skb(c.sk, kt_data(tp->write_seq, 100), 0, 1000);
	KT_EXPECT_EQ(kt_nseg, 1);
	KT_EXPECT(tp->send_head != nullptr);
	KT_EXPECT_EQ(tcp_write_xmit(c.sk, 0), 0);
	KT_EXPECT_EQ(kt_nseg, 1);
	// The first acknowledged: the second goes.
	skbuff *first = skb_dequeue(&c.sk->write_queue);
	c.sk->wmem_queued -= (s32)first->truesize;
	c.sk->forward_alloc += (s32)first->truesize;
	kfree_skb(first);
	tp->snd_una = 10100;
	tp->packets_out = 0;
	KT_EXPECT_EQ(tcp_write_xmit(c.sk, 0), 0);
	KT_EXPECT_EQ(kt_nseg, 2);
	KT_EXPECT(tp->send_head == nullptr);

	// Corked: a small segment waits even with everything acknowledged.
	tp->snd_una = tp->snd_nxt;
	tp->packets_out = 0;
	tcp_send_skb(c.sk, kt_data(tp->write_seq, 100), 0, 1000);
	KT_EXPECT_EQ(kt_nseg, 3); // not corked yet: nothing in flight
	tp->nagle_off = 2;
	tp->snd_una = tp->snd_nxt;
	tp->packets_out = 0;
	tcp_send_skb(c.sk, kt_data(tp->write_seq, 100), 0, 1000);
	KT_EXPECT_EQ(kt_nseg, 3);
	KT_EXPECT_EQ(tcp_write_xmit(c.sk, 2), 1);
	// tcp_push_one skips the Nagle test.
	tcp_push_one(c.sk, 1000);
	KT_EXPECT_EQ(kt_nseg, 4);
	KT_EXPECT(tp->send_head == nullptr);
	KT_EXPECT_EQ(tp->packets_out, 1);
}

// --- splitting ------------------------------------------------------------------------------------

KTEST(tcp_output_fragment_of_a_linear_segment_keeps_both_sums)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	tcp_send_skb(c.sk, kt_data(tp->write_seq, 1001, TCPCB_FLAG_ACK | TCPCB_FLAG_PSH |
						    TCPCB_FLAG_FIN), 1, 1000);
	skbuff *skb = skb_peek(&c.sk->write_queue);
	TCP_SKB_CB(skb)->sacked = TCPCB_LOST | TCPCB_EVER_RETRANS | TCPCB_URG | TCPCB_SACKED_RETRANS;
	TCP_SKB_CB(skb)->when = 777;
	s32 queued = c.sk->wmem_queued;
	// An odd cut: the tail's sum starts on an odd byte.
	KT_EXPECT_EQ(tcp_fragment(c.sk, skb, 333), 0);
	KT_EXPECT_EQ(skb_queue_len(&c.sk->write_queue), 2);
	skbuff *tail = skb->next;
	tcp_skb_cb *a = TCP_SKB_CB(skb), *b = TCP_SKB_CB(tail);
	KT_EXPECT_EQ(skb->len, 333);
	KT_EXPECT_EQ(tail->len, 668);
	KT_EXPECT_EQ(a->seq, 10000);
	KT_EXPECT_EQ(a->end_seq, 10333);
	KT_EXPECT_EQ(b->seq, 10333);
	KT_EXPECT_EQ(b->end_seq, 11002);
	KT_EXPECT_EQ(a->tcp_flags, TCPCB_FLAG_ACK);
	KT_EXPECT_EQ(b->tcp_flags, TCPCB_FLAG_ACK | TCPCB_FLAG_PSH | TCPCB_FLAG_FIN);
	KT_EXPECT_EQ(b->sacked, TCPCB_LOST | TCPCB_EVER_RETRANS | TCPCB_URG);
	KT_EXPECT_EQ(a->sacked, TCPCB_LOST | TCPCB_EVER_RETRANS | TCPCB_SACKED_RETRANS);
	KT_EXPECT_EQ(tp->lost_out, 1);
	KT_EXPECT_EQ(tp->left_out, 1);
	KT_EXPECT_EQ(b->when, 777);
	KT_EXPECT_EQ(tail->data[0], (u8)10333);
	KT_EXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(skb->data, 333, 0)));
	KT_EXPECT_EQ(csum_fold(tail->csum), csum_fold(csum_partial(tail->data, 668, 0)));
	KT_EXPECT_EQ(c.sk->wmem_queued, queued + (s32)tail->truesize);
	tp->lost_out = tp->left_out = 0;
}

KTEST(tcp_output_fragment_and_split_of_page_fragments)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	// 100 linear bytes, then two fragments of 1000 and 500 bytes.
	skbuff *skb = kt_data(tp->write_seq, 100);
	page *p0 = _alloc_pages(gfp_kernel, 0), *p1 = _alloc_pages(gfp_kernel, 0);
	KT_EXPECT(p0 && p1);
	// The fragments carry the stream on: byte i of the segment is seq + i throughout.
	u8 *b0 = reinterpret_cast<u8 *>(page_address(p0)) + 16, *b1 = reinterpret_cast<u8 *>(page_address(p1));
	for (u32 i = 0; i < 1000; i++)
		b0[i] = (u8)(10100 + i);
	for (u32 i = 0; i < 500; i++)
		b1[i] = (u8)(11100 + i);
	skbuff_data_info *info = skb_shinfo(skb);
	info->frags[0] = {p0, 16, 1000};
	info->frags[1] = {p1, 0, 500};
	info->nr_frags = 2;
	skb->len += 1500;
	skb->data_len = 1500;
	TCP_SKB_CB(skb)->end_seq += 1500;
	tcp_send_skb(c.sk, skb, 1, 2000);

	// A cut inside the first fragment shares its page.
	KT_EXPECT_EQ(tcp_fragment(c.sk, skb, 400), 0);
	skbuff *tail = skb->next;
	skbuff_data_info *ti = skb_shinfo(tail);
	KT_EXPECT_EQ(skb->ip_summed, CHECKSUM_HW);
	KT_EXPECT_EQ(tail->ip_summed, CHECKSUM_HW);
	KT_EXPECT_EQ(skb->len, 400);
	KT_EXPECT_EQ(skb->data_len, 300);
	KT_EXPECT_EQ(info->nr_frags, 1);
	KT_EXPECT_EQ(info->frags[0].size, 300);
	KT_EXPECT_EQ(tail->len, 1200);
	KT_EXPECT_EQ(tail->data_len, 1200);
	KT_EXPECT_EQ(ti->nr_frags, 2);
	KT_EXPECT(ti->frags[0].page == p0);
	KT_EXPECT_EQ(ti->frags[0].page_offset, 16 + 300);
	KT_EXPECT_EQ(ti->frags[0].size, 700);
	KT_EXPECT(ti->frags[1].page == p1);
	KT_EXPECT_EQ(p0->count, 2);
	KT_EXPECT_EQ(p1->count, 1);
	KT_EXPECT_EQ(TCP_SKB_CB(tail)->seq, 10400);

	// A cut inside the linear part copies its tail and moves every fragment.
	skbuff *lin = kt_data(20000, 100);
	skb_shinfo(lin)->frags[0] = {p1, 0, 200};
	skb_shinfo(lin)->nr_frags = 1;
	get_page(p1);
	lin->len += 200;
	lin->data_len = 200;
	skbuff *rest = alloc_skb(200, gfp_kernel);
	skb_split(lin, rest, 30);
	KT_EXPECT_EQ(lin->len, 30);
	KT_EXPECT_EQ(lin->data_len, 0);
	KT_EXPECT_EQ(skb_shinfo(lin)->nr_frags, 0);
	KT_EXPECT_EQ(rest->len, 270);
	KT_EXPECT_EQ(skb_headlen(rest), 70);
	KT_EXPECT_EQ(rest->data[0], (u8)(20000 + 30));
	KT_EXPECT_EQ(skb_shinfo(rest)->nr_frags, 1);
	KT_EXPECT_EQ(p1->count, 2);
	kfree_skb(lin);
	kfree_skb(rest);
	KT_EXPECT_EQ(p1->count, 1);

	// A cut on a fragment boundary moves the later fragment whole.
	KT_EXPECT_EQ(tcp_fragment(c.sk, tail, 700), 0);
	skbuff *last = tail->next;
	KT_EXPECT_EQ(skb_shinfo(tail)->nr_frags, 1);
	KT_EXPECT_EQ(skb_shinfo(last)->nr_frags, 1);
	KT_EXPECT(skb_shinfo(last)->frags[0].page == p1);
	KT_EXPECT_EQ(last->len, 500);
	KT_EXPECT_EQ(p1->count, 1);

	// A split segment still sends its bytes in order, summed by the checksum.
	tp->snd_wnd = 65535;
	KT_EXPECT_EQ(tcp_write_xmit(c.sk, 1), 0);
	KT_EXPECT_EQ(kt_nseg, 3);
	KT_EXPECT_EQ(kt_look(c.sk, 1).payload, 700);
	for (int i = 0; i < 3; i++) {
		kt_view v = kt_look(c.sk, i);
		KT_EXPECT(v.csum_ok);
		KT_EXPECT_EQ(v.seq, i == 0 ? 10000 : i == 1 ? 10400 : 11100);
		u8 first = 0; // the first payload byte is its own number
		KT_EXPECT_EQ(skb_copy_bits(kt_seg[i], v.hlen, &first, 1), 0);
		KT_EXPECT_EQ(first, (u8)v.seq);
	}
}

// --- retransmission -------------------------------------------------------------------------------

KTEST(tcp_output_retransmit_collapses_small_neighbours)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	kt_sent(c, 100);
	kt_sent(c, 100, TCPCB_FLAG_ACK | TCPCB_FLAG_PSH);
	KT_EXPECT_EQ(tp->packets_out, 2);
	u32 retrans = kt_tcp(&tcp_mib::TcpRetransSegs);
	skbuff *head = skb_peek(&c.sk->write_queue);

	KT_EXPECT_EQ(tcp_retransmit_skb(c.sk, head), 0);
	KT_EXPECT_EQ(kt_nseg, 1);
	kt_view v = kt_look(c.sk, 0);
	KT_EXPECT_EQ(v.seq, 10000);
	KT_EXPECT_EQ(v.payload, 200);
	KT_EXPECT_EQ(v.flags, TCPCB_FLAG_ACK | TCPCB_FLAG_PSH);
	KT_EXPECT(v.csum_ok);
	KT_EXPECT_EQ(skb_queue_len(&c.sk->write_queue), 1);
	KT_EXPECT_EQ(tp->packets_out, 1);
	tcp_skb_cb *tcb = TCP_SKB_CB(head);
	KT_EXPECT_EQ(tcb->end_seq, 10200);
	KT_EXPECT_EQ(tcb->sacked, TCPCB_RETRANS);
	KT_EXPECT_EQ(tcb->ack_seq, tp->snd_nxt);
	KT_EXPECT_EQ(tp->retrans_out, 1);
	KT_EXPECT_EQ(tp->undo_retrans, 1);
	KT_EXPECT_EQ(tp->retrans_time, tcb->when);
	KT_EXPECT_EQ(kt_tcp(&tcp_mib::TcpRetransSegs), retrans + 1);

	// The clone still in flight shares the data: the next retransmission sends a copy,
	// and a neighbour is not merged into shared data. A segment is retransmitted again only
	// once a timeout's loss entry has taken back its retransmitted tag and count.
	kt_sent(c, 100);
	tcb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
	tp->retrans_out = 0;
	KT_EXPECT_EQ(tcp_retransmit_skb(c.sk, head), 0);
	KT_EXPECT_EQ(kt_nseg, 2);
	KT_EXPECT_EQ(kt_look(c.sk, 1).payload, 200);
	KT_EXPECT_EQ(skb_queue_len(&c.sk->write_queue), 2);
	KT_EXPECT_EQ(tcb->sacked, TCPCB_RETRANS);
	KT_EXPECT_EQ(tp->retrans_out, 1);

	// With collapsing off nothing merges.
	kt_drop_segments();
	int saved = sysctl_tcp_retrans_collapse;
	sysctl_tcp_retrans_collapse = 0;
	tcb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
	tp->retrans_out = 0;
	KT_EXPECT_EQ(tcp_retransmit_skb(c.sk, head), 0);
	KT_EXPECT_EQ(kt_look(c.sk, 0).payload, 200);
	KT_EXPECT_EQ(skb_queue_len(&c.sk->write_queue), 2);
	sysctl_tcp_retrans_collapse = saved;
	tp->packets_out = tp->retrans_out = 0;
}

KTEST(tcp_output_retransmit_refusals_and_the_lone_fin)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	skbuff *skb = kt_sent(c, 100, TCPCB_FLAG_ACK | TCPCB_FLAG_FIN);

	// Beyond a shrunk peer window: refused, unless it sits at snd_una.
	TCP_SKB_CB(skb)->seq = 10050;
	tp->snd_wnd = 10;
	KT_EXPECT_EQ(tcp_retransmit_skb(c.sk, skb), -EAGAIN);
	TCP_SKB_CB(skb)->seq = 10000;
	kt_rebuild_err = -ENETUNREACH;
	KT_EXPECT_EQ(tcp_retransmit_skb(c.sk, skb), -EHOSTUNREACH);
	kt_rebuild_err = 0;
	KT_EXPECT_EQ(kt_nseg, 0);
	KT_EXPECT_EQ(TCP_SKB_CB(skb)->sacked, 0);

	// Only the FIN is unacknowledged: it goes alone, one below end_seq.
	tp->snd_wnd = 65535;
	tp->snd_una = 10100;
	KT_EXPECT_EQ(tcp_retransmit_skb(c.sk, skb), 0);
	kt_view v = kt_look(c.sk, 0);
	KT_EXPECT_EQ(v.payload, 0);
	KT_EXPECT_EQ(v.seq, 10100);
	KT_EXPECT_EQ(v.flags, TCPCB_FLAG_ACK | TCPCB_FLAG_FIN);
	KT_EXPECT(v.csum_ok);
	tp->packets_out = tp->retrans_out = 0;
}

KTEST(tcp_output_retransmit_queue_sends_the_lost_and_forward_holes)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	skbuff *s[4];
	for (int i = 0; i < 4; i++)
		s[i] = kt_sent(c, 1000);
	TCP_SKB_CB(s[0])->sacked = TCPCB_LOST;
	TCP_SKB_CB(s[1])->sacked = TCPCB_SACKED_ACKED;
	TCP_SKB_CB(s[2])->sacked = TCPCB_LOST;
	tp->lost_out = 2;
	tp->sacked_out = 1;
	tp->left_out = 3;
	tp->snd_cwnd = 10;
	u32 fast = kt_net(&tcpext_mib::TCPFastRetrans), fwd = kt_net(&tcpext_mib::TCPForwardRetrans);
	tp->ca_state = CA_DISORDER;
	tcp_xmit_retransmit_queue(c.sk);
	KT_EXPECT_EQ(kt_nseg, 2);
	KT_EXPECT_EQ(kt_look(c.sk, 0).seq, 10000);
	KT_EXPECT_EQ(kt_look(c.sk, 1).seq, 12000);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPFastRetrans), fast + 2);
	KT_EXPECT_EQ(tp->retrans_out, 2);
	KT_EXPECT_EQ(tp->pending_timer, TIMER_RETRANS);
	kt_drop_segments();

	// In SACK recovery with nothing new to send, the untagged hole below fackets goes too.
	tp->ca_state = CA_RECOVERY;
	tp->sack_ok = TCP_SACK_OK;
	tp->fackets_out = 4;
	tcp_xmit_retransmit_queue(c.sk);
	KT_EXPECT_EQ(kt_nseg, 1);
	KT_EXPECT_EQ(kt_look(c.sk, 0).seq, 13000);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPForwardRetrans), fwd + 1);
	kt_drop_segments();

	// The congestion window bounds the walk.
	TCP_SKB_CB(s[3])->sacked = TCPCB_LOST;
	TCP_SKB_CB(s[0])->sacked = TCPCB_LOST;
	tp->retrans_out = 0;
	tp->lost_out = 3;
	tp->left_out = 4;
	tp->snd_cwnd = 1; // in flight: 4 - 4 + 0 = 0
	tcp_xmit_retransmit_queue(c.sk);
	KT_EXPECT_EQ(kt_nseg, 1);
	tp->packets_out = tp->retrans_out = tp->lost_out = tp->left_out = tp->sacked_out = 0;
	tp->fackets_out = 0;
}

KTEST(tcp_output_simple_retransmit_after_a_smaller_path)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	kt_sent(c, 1000);
	kt_sent(c, 400);
	tp->snd_cwnd = 10;
	tp->snd_ssthresh = 0x7fffffff;
	// The path shrank to 620: MSS 580.
	kt_route.u.pmtu = 620;
	tcp_simple_retransmit(c.sk);
	KT_EXPECT_EQ(tp->cur_mss, 580);
	KT_EXPECT_EQ(tp->ca_state, CA_LOSS);
	KT_EXPECT_EQ(tp->recover_seq, tp->snd_nxt);
	KT_EXPECT_EQ(tp->snd_cwnd, 10);
	// The long segment was marked lost, split at the new MSS and sent again.
	KT_EXPECT_EQ(kt_nseg, 1);
	kt_view v = kt_look(c.sk, 0);
	KT_EXPECT_EQ(v.seq, 10000);
	KT_EXPECT_EQ(v.payload, 580);
	KT_EXPECT_EQ(tp->packets_out, 3);
	KT_EXPECT_EQ(skb_queue_len(&c.sk->write_queue), 3);
	KT_EXPECT_EQ(tp->lost_out, 2); // the split keeps the lost tag on both halves
	tp->packets_out = tp->retrans_out = tp->lost_out = tp->left_out = 0;
}

// --- FIN and reset ----------------------------------------------------------------------------------

KTEST(tcp_output_fin_alone_and_on_the_last_segment)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	tcp_send_fin(c.sk);
	KT_EXPECT_EQ(kt_nseg, 1);
	kt_view v = kt_look(c.sk, 0);
	KT_EXPECT_EQ(v.flags, TCPCB_FLAG_ACK | TCPCB_FLAG_FIN);
	KT_EXPECT_EQ(v.seq, 10000);
	KT_EXPECT_EQ(v.payload, 0);
	KT_EXPECT_EQ(tp->write_seq, 10001);
	KT_EXPECT_EQ(tp->snd_nxt, 10001);
	KT_EXPECT_EQ(tp->packets_out, 1);
	KT_EXPECT_EQ(skb_queue_len(&c.sk->write_queue), 1);

	// Unsent data waiting: the FIN rides on it, even with the congestion window full.
	kt_conn d;
	d.tp->snd_cwnd = 1;
	d.tp->packets_out = 1;
	tcp_send_skb(d.sk, kt_data(d.tp->write_seq, 100), 1, 1000);
	tcp_send_fin(d.sk);
	KT_EXPECT_EQ(kt_nseg, 1);
	v = kt_look(d.sk, 0);
	KT_EXPECT_EQ(v.flags, TCPCB_FLAG_ACK | TCPCB_FLAG_FIN);
	KT_EXPECT_EQ(v.payload, 100);
	KT_EXPECT_EQ(d.tp->write_seq, 10101);
	KT_EXPECT_EQ(skb_queue_len(&d.sk->write_queue), 1);
	d.tp->packets_out = 0;
	tp->packets_out = 0;
}

KTEST(tcp_output_fin_into_a_closed_window_arms_the_probe)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	tp->snd_wnd = 0;
	tcp_send_fin(c.sk);
	KT_EXPECT_EQ(kt_nseg, 0);
	KT_EXPECT(tp->send_head != nullptr);
	KT_EXPECT_EQ(tp->pending_timer, TIMER_PROBE0);
	KT_EXPECT_EQ((s32)(tp->xmit_when - (u32)jiffies), (s32)tp->rto);
}

KTEST(tcp_output_active_reset_is_sent_once_and_never_queued)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	tp->snd_nxt = 12000;
	tp->snd_una = 10000;
	tp->snd_wnd = 1000; // snd_nxt lies beyond the peer's window
	tcp_send_active_reset(c.sk, gfp_kernel);
	KT_EXPECT_EQ(kt_nseg, 1);
	kt_view v = kt_look(c.sk, 0);
	KT_EXPECT_EQ(v.flags, TCPCB_FLAG_ACK | TCPCB_FLAG_RST);
	KT_EXPECT_EQ(v.seq, 11000);
	KT_EXPECT_EQ(v.payload, 0);
	KT_EXPECT(v.csum_ok);
	KT_EXPECT(skb_queue_empty(&c.sk->write_queue));
	KT_EXPECT_EQ(tp->packets_out, 0);
	// A refused transmission is counted.
	u32 failed = kt_net(&tcpext_mib::TCPAbortFailed);
	kt_verdict = -ENOBUFS;
	tcp_send_active_reset(c.sk, gfp_kernel);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPAbortFailed), failed + 1);
}

// --- SYN and SYN-ACK ----------------------------------------------------------------------------------

KTEST(tcp_output_connect_sends_the_syn_with_every_option)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	c.sk->state = TCP_CLOSE;
	tp->write_seq = 0x10000000;
	tp->mss_clamp = TCP_MSS_DEFAULT;
	tp->user_mss = 0;
	tp->window_clamp = 0;
	tp->rcv_wnd = 0;
	u32 opens = kt_tcp(&tcp_mib::TcpActiveOpens);
	KT_EXPECT_EQ(tcp_connect(c.sk, alloc_skb(MAX_TCP_HEADER + 15, gfp_kernel)), 0);
	KT_EXPECT_EQ(c.sk->state, TCP_SYN_SENT);
	KT_EXPECT_EQ(kt_nseg, 1);
	kt_view v = kt_look(c.sk, 0);
	KT_EXPECT_EQ(v.flags, TCPCB_FLAG_SYN);
	KT_EXPECT_EQ(v.seq, 0x10000000);
	KT_EXPECT_EQ(v.ack, 0);
	KT_EXPECT_EQ(v.hlen, 40);
	KT_EXPECT_EQ(v.payload, 0);
	KT_EXPECT(v.csum_ok);
	// rcvbuf 87380: 64240 rounded, first offer 4 segments, unscaled; the clamp is 65535.
	KT_EXPECT_EQ(v.window, 5840);
	KT_EXPECT_EQ(tp->rcv_wnd, 5840);
	KT_EXPECT_EQ(tp->window_clamp, 65535);
	KT_EXPECT_EQ(tp->rcv_wscale, 0);
	KT_EXPECT_EQ(tp->rcv_ssthresh, 5840);
	u32 when = TCP_SKB_CB(skb_peek(&c.sk->write_queue))->when;
	const u8 opt[] = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, (u8)(when >> 24), (u8)(when >> 16),
			  (u8)(when >> 8), (u8)when, 0, 0, 0, 0, 1, 3, 3, 0};
	KT_EXPECT(kt_bytes(v.opt(), opt, 20));
	// The MSS clamp of a new connection (536) less the timestamp.
	KT_EXPECT_EQ(tp->header_len, 32);
	KT_EXPECT_EQ(tp->cur_mss, 524);
	KT_EXPECT_EQ(tp->adv_mss, 1460);
	KT_EXPECT_EQ(tp->ack_rcv_mss, 88);
	KT_EXPECT_EQ(tp->write_seq, 0x10000001);
	KT_EXPECT_EQ(tp->snd_nxt, 0x10000001);
	KT_EXPECT_EQ(tp->snd_una, 0x10000000);
	KT_EXPECT_EQ(tp->rcv_nxt, 0);
	KT_EXPECT_EQ(tp->packets_out, 1);
	KT_EXPECT_EQ(tp->retrans_time, when);
	KT_EXPECT_EQ(tp->pending_timer, TIMER_RETRANS);
	KT_EXPECT_EQ(kt_tcp(&tcp_mib::TcpActiveOpens), opens + 1);
	tp->packets_out = 0;
}

KTEST(tcp_output_connect_option_sets_follow_the_tunables)
{
	int ts = sysctl_tcp_timestamps, ws = sysctl_tcp_window_scaling, ecn = sysctl_tcp_ecn;
	{
		// SACK alone: 28 bytes; a user MSS clamps; ECN asks with ECE and CWR.
		sysctl_tcp_timestamps = 0;
		sysctl_tcp_window_scaling = 0;
		sysctl_tcp_ecn = 1;
		kt_conn c;
		c.sk->state = TCP_CLOSE;
		c.tp->user_mss = 1000;
		KT_EXPECT_EQ(tcp_connect(c.sk, alloc_skb(MAX_TCP_HEADER + 15, gfp_kernel)), 0);
		kt_view v = kt_look(c.sk, 0);
		KT_EXPECT_EQ(v.hlen, 28);
		const u8 opt[] = {2, 4, 0x05, 0xb4, 1, 1, 4, 2};
		KT_EXPECT(kt_bytes(v.opt(), opt, 8));
		KT_EXPECT_EQ(v.flags, TCPCB_FLAG_SYN | TCPCB_FLAG_ECE | TCPCB_FLAG_CWR);
		KT_EXPECT_EQ(c.tp->ecn_flags, TCP_ECN_OK);
		KT_EXPECT_EQ(c.tp->header_len, 20);
		KT_EXPECT_EQ(c.tp->mss_clamp, 1000);
		KT_EXPECT_EQ(c.tp->cur_mss, 1000);
		c.tp->packets_out = 0;
	}
	sysctl_tcp_timestamps = ts;
	sysctl_tcp_window_scaling = ws;
	sysctl_tcp_ecn = ecn;
	{
		// A 4-tuple in use: the sock goes back to CLOSE and nothing is sent.
		kt_conn c;
		c.sk->state = TCP_CLOSE;
		kt_hash_err = -EADDRNOTAVAIL;
		KT_EXPECT_EQ(tcp_connect(c.sk, alloc_skb(MAX_TCP_HEADER + 15, gfp_kernel)),
			     -EADDRNOTAVAIL);
		KT_EXPECT_EQ(c.sk->state, TCP_CLOSE);
		KT_EXPECT_EQ(kt_nseg, 0);
		KT_EXPECT(skb_queue_empty(&c.sk->write_queue));
	}
}

KTEST(tcp_output_synack_layout_and_window)
{
	kt_conn c;
	sock *lsk = c.sk;
	c.tp->window_clamp = 0;
	open_request req;
	memset(&req, 0, sizeof req);
	req.rcv_isn = 0x7000;
	req.snt_isn = 0x9000;
	req.rmt_port = htons(5555);
	req.ts_ok = 1;
	req.sack_ok = 1;
	req.ws_ok = 1;
	req.ecn_ok = 1;
	req.ts_recent = 0x01020304;
	u32 out = kt_tcp(&tcp_mib::TcpOutSegs);
	s32 refs = kt_route.u.refcount;

	skbuff *skb = tcp_make_synack(lsk, &kt_route, &req);
	KT_EXPECT(skb != nullptr);
	const u8 *th = skb->data;
	KT_EXPECT_EQ(skb->len, 40);
	KT_EXPECT_EQ(th[13], TCPCB_FLAG_SYN | TCPCB_FLAG_ACK | TCPCB_FLAG_ECE);
	KT_EXPECT_EQ(th[12] >> 4, 10);
	KT_EXPECT_EQ(th[0] << 8 | th[1], 4000);
	KT_EXPECT_EQ(th[2] << 8 | th[3], 5555);
	KT_EXPECT_EQ(ntohl(tcp_hdr(th)->seq), 0x9000);
	KT_EXPECT_EQ(ntohl(tcp_hdr(th)->ack_seq), 0x7001);
	// MSS 1460 less the timestamp: 45 segments of 1448 rounded, first offer 4 of them.
	KT_EXPECT_EQ(ntohs(tcp_hdr(th)->window), 5792);
	KT_EXPECT_EQ(req.rcv_wnd, 5792);
	KT_EXPECT_EQ(req.window_clamp, 65535);
	KT_EXPECT_EQ(req.rcv_wscale, 0);
	u32 when = TCP_SKB_CB(skb)->when;
	const u8 opt[] = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, (u8)(when >> 24), (u8)(when >> 16),
			  (u8)(when >> 8), (u8)when, 1, 2, 3, 4, 1, 3, 3, 0};
	KT_EXPECT(kt_bytes(th + 20, opt, 20));
	KT_EXPECT_EQ(TCP_SKB_CB(skb)->seq, 0x9000);
	KT_EXPECT_EQ(TCP_SKB_CB(skb)->end_seq, 0x9001);
	KT_EXPECT(skb->dst == &kt_route.u);
	KT_EXPECT_EQ(kt_route.u.refcount, refs + 1);
	KT_EXPECT_EQ(lsk->wmem_alloc, (int)skb->truesize);
	KT_EXPECT_EQ(kt_tcp(&tcp_mib::TcpOutSegs), out + 1);
	kfree_skb(skb);
	KT_EXPECT_EQ(kt_route.u.refcount, refs);

	// A retransmitted SYN-ACK repeats the first window; without timestamps SACK takes its
	// own word.
	lsk->rcvbuf = 4096;
	req.ts_ok = 0;
	req.ws_ok = 0;
	skb = tcp_make_synack(lsk, &kt_route, &req);
	th = skb->data;
	KT_EXPECT_EQ(skb->len, 28);
	KT_EXPECT_EQ(ntohs(tcp_hdr(th)->window), 5792);
	const u8 opt2[] = {2, 4, 0x05, 0xb4, 1, 1, 4, 2};
	KT_EXPECT(kt_bytes(th + 20, opt2, 8));
	kfree_skb(skb);
}

KTEST(tcp_output_synack_of_a_simultaneous_open)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	KT_EXPECT_EQ(tcp_send_synack(c.sk), -EFAULT); // nothing queued
	kt_sent(c, 10);
	KT_EXPECT_EQ(tcp_send_synack(c.sk), -EFAULT); // the first segment is no SYN
	KT_EXPECT_EQ(kt_nseg, 0);
	tcp_free_skb(c.sk, __skb_dequeue(&c.sk->write_queue));
	tp->packets_out = 0;

	skbuff *syn = kt_data(0x5000, 0, TCPCB_FLAG_SYN | TCPCB_FLAG_ECE | TCPCB_FLAG_CWR);
	TCP_SKB_CB(syn)->end_seq = 0x5001;
	__skb_queue_tail(&c.sk->write_queue, syn);
	tcp_charge_skb(c.sk, syn);
	skbuff *flying = skb_clone(syn, gfp_kernel); // the SYN sent earlier, still in flight
	KT_EXPECT_EQ(tcp_send_synack(c.sk), 0);
	KT_EXPECT_EQ(kt_nseg, 1);
	kt_view v = kt_look(c.sk, 0);
	KT_EXPECT_EQ(v.flags, TCPCB_FLAG_SYN | TCPCB_FLAG_ACK);
	KT_EXPECT_EQ(v.seq, 0x5000);
	// The queued SYN was replaced by a private copy; the one in flight keeps its flags.
	KT_EXPECT(skb_peek(&c.sk->write_queue) != syn);
	KT_EXPECT_EQ(skb_queue_len(&c.sk->write_queue), 1);
	KT_EXPECT_EQ(c.sk->wmem_queued, (s32)skb_peek(&c.sk->write_queue)->truesize);
	KT_EXPECT_EQ(TCP_SKB_CB(skb_peek(&c.sk->write_queue))->tcp_flags,
		     TCPCB_FLAG_SYN | TCPCB_FLAG_ACK);
	kfree_skb(flying);
}

// --- ACKs and probes ----------------------------------------------------------------------------------

KTEST(tcp_output_ack_now_and_delayed)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	tp->snd_nxt = 10500;
	tcp_send_ack(c.sk);
	KT_EXPECT_EQ(kt_nseg, 1);
	kt_view v = kt_look(c.sk, 0);
	KT_EXPECT_EQ(v.flags, TCPCB_FLAG_ACK);
	KT_EXPECT_EQ(v.seq, 10500);
	KT_EXPECT_EQ(v.ack, 50000);
	KT_EXPECT_EQ(v.payload, 0);
	KT_EXPECT(v.csum_ok);
	c.sk->state = TCP_CLOSE;
	tcp_send_ack(c.sk);
	KT_EXPECT_EQ(kt_nseg, 1);
	c.sk->state = TCP_ESTABLISHED;

	// ato 40 with an RTT of 10 ticks: the ACK is due in 10.
	tp->ack_ato = 40;
	tp->srtt = 80;
	tcp_send_delayed_ack(c.sk);
	KT_EXPECT_EQ(tp->ack_pending, TCP_ACK_SCHED | TCP_ACK_TIMER);
	KT_EXPECT_EQ((s32)(tp->ack_deadline - (u32)jiffies), 10);
	KT_EXPECT(timer_pending(&tp->delack_timer));
	// Asked again with a later deadline (20 ticks), the earlier one stands.
	tp->srtt = 160;
	tcp_send_delayed_ack(c.sk);
	KT_EXPECT_EQ((s32)(tp->ack_deadline - (u32)jiffies), 10);
	KT_EXPECT_EQ(kt_nseg, 1);
	// Blocked by the owner: the ACK goes now.
	tp->ack_blocked = 1;
	tcp_send_delayed_ack(c.sk);
	KT_EXPECT_EQ(kt_nseg, 2);
	KT_EXPECT_EQ(tp->ack_pending, 0);
}

KTEST(tcp_output_probes_and_window_wakeup)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	tp->snd_nxt = 10200;
	tp->snd_una = 10200;
	KT_EXPECT_EQ(tcp_xmit_probe_skb(c.sk, 0), 0);
	kt_view v = kt_look(c.sk, 0);
	KT_EXPECT_EQ(v.seq, 10199); // an old number the peer must answer
	KT_EXPECT_EQ(v.flags, TCPCB_FLAG_ACK);
	KT_EXPECT_EQ(v.payload, 0);
	kt_drop_segments();

	// The window opened partly: the waiting segment is cut to fit and pushed.
	tp->write_seq = tp->snd_una;
	tp->snd_wnd = 0;
	tcp_send_skb(c.sk, kt_data(tp->write_seq, 800), 0, 1000);
	KT_EXPECT_EQ(kt_nseg, 0);
	tp->snd_wnd = 300;
	KT_EXPECT_EQ(tcp_write_wakeup(c.sk), 0);
	KT_EXPECT_EQ(kt_nseg, 1);
	v = kt_look(c.sk, 0);
	KT_EXPECT_EQ(v.seq, 10200);
	KT_EXPECT_EQ(v.payload, 300);
	KT_EXPECT_EQ(v.flags, TCPCB_FLAG_ACK | TCPCB_FLAG_PSH);
	KT_EXPECT_EQ(tp->snd_nxt, 10500);
	KT_EXPECT_EQ(tp->packets_out, 1);
	KT_EXPECT_EQ(TCP_SKB_CB(tp->send_head)->seq, 10500);
	KT_EXPECT_EQ(tp->pushed_seq, 11000);
	tp->packets_out = 0;
	kt_drop_segments();

	// Urgent data pending: an urgent probe first, then the window probe.
	tp->snd_una = tp->snd_nxt = 10500;
	tp->snd_wnd = 0;
	tp->urg_mode = 1;
	tp->snd_up = 10600;
	tcp_write_wakeup(c.sk);
	KT_EXPECT_EQ(kt_nseg, 2);
	KT_EXPECT_EQ(kt_look(c.sk, 0).seq, 10500);
	KT_EXPECT_EQ(kt_look(c.sk, 1).seq, 10499);
	tp->urg_mode = 0;
	c.sk->state = TCP_CLOSE;
	KT_EXPECT_EQ(tcp_write_wakeup(c.sk), -1);
	c.sk->state = TCP_ESTABLISHED;
}

KTEST(tcp_output_zero_window_probe_backs_off)
{
	kt_conn c;
	tcp_sock *tp = c.tp;
	tp->snd_wnd = 0;
	tcp_send_skb(c.sk, kt_data(tp->write_seq, 100), 0, 1000);
	KT_EXPECT(tp->send_head != nullptr);
	// Three probes wait 600, 1200, 2400 ticks.
	u32 waits[] = {600, 1200, 2400};
	for (int i = 0; i < 3; i++) {
		tcp_send_probe0(c.sk);
		KT_EXPECT_EQ(kt_nseg, i + 1);
		KT_EXPECT_EQ(kt_look(c.sk, i).seq, 9999);
		KT_EXPECT_EQ(tp->backoff, i + 1);
		KT_EXPECT_EQ(tp->probes_out, i + 1);
		KT_EXPECT_EQ(tp->pending_timer, TIMER_PROBE0);
		KT_EXPECT_EQ(tp->xmit_when - (u32)jiffies, waits[i]);
	}
	// The local queue dropped the probe: soon again, no back-off.
	kt_verdict = NET_XMIT_DROP;
	tcp_send_probe0(c.sk);
	KT_EXPECT_EQ(tp->backoff, 3);
	KT_EXPECT_EQ(tp->probes_out, 3);
	KT_EXPECT_EQ(tp->xmit_when - (u32)jiffies, 50);
	// The window opened and the data went: probing ends.
	kt_verdict = 0;
	tp->snd_wnd = 1000;
	tcp_send_probe0(c.sk);
	KT_EXPECT(tp->send_head == nullptr);
	KT_EXPECT_EQ(tp->backoff, 0);
	KT_EXPECT_EQ(tp->probes_out, 0);
	tp->packets_out = 0;
}
