// In-kernel tests of the receive side's tuning on directly made socks: the buffers and window
// bounds of a new connection on the 16 MiB target, data segments scheduling ACKs, adapting
// the ACK timeout and growing the window bound, the clamp after an overflow, and the route
// metrics written at a connection's end and read at the next one's start.
#include "ktest.h"
#include "tcp_fixture.h"

#include <tavro/net/dst.h>
#include <tavro/string.h>

#include "../net/tcp/tcp_internal.h"

namespace {

sock *receiver()
{
	sock *sk = tcp_ktest_sock();
	tcp_sock *tp = tcp_sk(sk);
	sk->state = TCP_ESTABLISHED;
	tp->header_len = 20;
	tp->adv_mss = tp->mss_clamp = 1460;
	tp->ack_rcv_mss = 536;
	tp->rcv_wnd = 5840;
	tp->window_clamp = 65535;
	tp->rcv_ssthresh = 5840;
	return sk;
}

// A segment of len payload bytes whose 20-byte header (with flags) was pulled off.
skbuff *segment(u32 len, u8 flags, u32 truesize)
{
	skbuff *skb = alloc_skb(20 + len, gfp_kernel);
	u8 *th = skb_put(skb, 20 + len);
	memset(th, 0, 20 + len);
	th[12] = 5 << 4;
	th[13] = flags;
	skb->h = th;
	skb_pull(skb, 20);
	if (truesize)
		skb->truesize = truesize;
	return skb;
}

void feed(sock *sk, u32 len, u8 flags, u32 truesize, u8 tos = 2)
{
	skbuff *skb = segment(len, flags, truesize);
	TCP_SKB_CB(skb)->tcp_flags = tos;
	u32 real = skb->truesize;
	tcp_event_data_recv(sk, tcp_sk(sk), skb);
	skb->truesize = real;
	kfree_skb(skb);
}

} // namespace

KTEST(tcp_tune_buffer_space_of_a_new_connection)
{
	// The target's receive buffer (43689) holds four segments already; its window share is
	// 32767, less one reserved segment.
	sock *sk = receiver();
	tcp_sock *tp = tcp_sk(sk);
	KT_EXPECT_EQ(sk->rcvbuf, 43689);
	tp->rcv_ssthresh = 65535;
	tcp_init_buffer_space(sk);
	KT_EXPECT_EQ(sk->rcvbuf, 43689);
	KT_EXPECT_EQ(sk->sndbuf, 16384);
	KT_EXPECT_EQ(tp->window_clamp, 31307);
	KT_EXPECT_EQ(tp->rcv_ssthresh, 31307);
	KT_EXPECT_EQ(tp->cwnd_stamp, (u32)jiffies);
	tcp_ktest_free(sk);

	// A small buffer grows to four segments of 2036 and the send buffer to three of 1780.
	sk = receiver();
	tp = tcp_sk(sk);
	sk->rcvbuf = 4096;
	sk->sndbuf = 4096;
	tcp_init_buffer_space(sk);
	KT_EXPECT_EQ(sk->rcvbuf, 8144);
	KT_EXPECT_EQ(sk->sndbuf, 5340);
	KT_EXPECT_EQ(tp->window_clamp, 4648); // 6108 less a segment
	KT_EXPECT_EQ(tp->rcv_ssthresh, 4648);
	tcp_ktest_free(sk);

	// ... unless the user fixed them.
	sk = receiver();
	tp = tcp_sk(sk);
	sk->rcvbuf = 4096;
	sk->sndbuf = 4096;
	sk->user_locks = SOCK_RCVBUF_LOCK | SOCK_SNDBUF_LOCK;
	tcp_init_buffer_space(sk);
	KT_EXPECT_EQ(sk->rcvbuf, 4096);
	KT_EXPECT_EQ(sk->sndbuf, 4096);
	KT_EXPECT_EQ(tp->window_clamp, 2920); // two segments at least
	tcp_ktest_free(sk);
}

KTEST(tcp_tune_data_segments_schedule_acks_and_grow_the_window)
{
	sock *sk = receiver();
	tcp_sock *tp = tcp_sk(sk);
	tp->window_clamp = 31307;
	tp->rto = 300;

	// The first full segment: ACK scheduled, the MSS learnt, quick ACKs, the bound grown by
	// two segments (a cheap buffer: three quarters of 1800 is below 1460).
	feed(sk, 1460, TCPCB_FLAG_ACK, 1800);
	KT_EXPECT(tp->ack_pending & TCP_ACK_SCHED);
	KT_EXPECT(!(tp->ack_pending & TCP_ACK_PUSHED));
	KT_EXPECT_EQ(tp->ack_rcv_mss, 1460);
	KT_EXPECT_EQ(tp->ack_ato, 4);
	KT_EXPECT_EQ(tp->ack_quick, 3); // 5840 / 2920 = 2, and the growth's 1
	KT_EXPECT_EQ(tp->rcv_ssthresh, 5840 + 2920);
	KT_EXPECT_EQ(tp->ack_last_data_time, (u32)jiffies);

	// Back to back: the timeout stays at its floor; the bound grows again.
	feed(sk, 1460, TCPCB_FLAG_ACK, 1800);
	KT_EXPECT_EQ(tp->ack_ato, 4);
	KT_EXPECT_EQ(tp->rcv_ssthresh, 5840 + 2 * 2920);
	// A short pushed segment: an ACK soon, no growth.
	feed(sk, 100, TCPCB_FLAG_ACK | TCPCB_FLAG_PSH, 400);
	KT_EXPECT(tp->ack_pending & TCP_ACK_PUSHED);
	KT_EXPECT_EQ(tp->rcv_ssthresh, 5840 + 2 * 2920);
	KT_EXPECT_EQ(tp->ack_rcv_mss, 1460);
	// Under memory pressure the bound stays.
	tcp_memory_pressure = 1;
	feed(sk, 1460, TCPCB_FLAG_ACK, 1800);
	tcp_memory_pressure = 0;
	KT_EXPECT_EQ(tp->rcv_ssthresh, 5840 + 2 * 2920);
	// A long silence: quick ACKs again.
	tp->ack_quick = 0;
	tp->ack_last_data_time = (u32)jiffies - 301;
	feed(sk, 1460, TCPCB_FLAG_ACK, 1800);
	KT_EXPECT(tp->ack_quick >= 2);

	// ECN: a congestion mark is to be echoed; a packet without ECT ends interactive mode.
	tp->ecn_flags = TCP_ECN_OK;
	feed(sk, 1460, TCPCB_FLAG_ACK, 1800, 3);
	KT_EXPECT(tp->ecn_flags & TCP_ECN_DEMAND_CWR);
	tp->ack_pingpong = 1;
	tp->ack_ato = 40;
	feed(sk, 1460, TCPCB_FLAG_ACK, 1800, 0);
	KT_EXPECT_EQ(tp->ack_pingpong, 0);
	KT_EXPECT_EQ(tp->ack_ato, 4);
	tcp_ktest_free(sk);
}

KTEST(tcp_tune_clamp_after_an_overflow)
{
	sock *sk = receiver();
	tcp_sock *tp = tcp_sk(sk);
	tp->window_clamp = 31307;
	tp->ack_rcv_mss = 1460;
	tp->rcv_nxt = 30000;
	tp->copied_seq = 10000;
	tp->ack_quick = 5;
	sk->rmem_alloc = 50000;
	tcp_clamp_window(sk, tp);
	KT_EXPECT_EQ(tp->ack_quick, 0);
	KT_EXPECT_EQ(sk->rcvbuf, 43689);
	KT_EXPECT_EQ(tp->window_clamp, 18540);
	KT_EXPECT_EQ(tp->rcv_ssthresh, 2920);

	// Out-of-order data makes the buffer grow to what is held instead.
	tp->window_clamp = 31307;
	skbuff *ofo = segment(5000, TCPCB_FLAG_ACK, 0);
	skb_queue_tail(&tp->ofo_queue, ofo);
	s32 saved = tcp_memory_allocated;
	tcp_memory_allocated = 0;
	tcp_clamp_window(sk, tp);
	tcp_memory_allocated = saved;
	KT_EXPECT_EQ(sk->rcvbuf, 50000);
	KT_EXPECT_EQ(tp->window_clamp, 31307);
	sk->rmem_alloc = 0;
	tcp_ktest_free(sk);
}

KTEST(tcp_tune_route_metrics)
{
	static dst_ops ops;
	static dst route;
	memset(&route, 0, sizeof route);
	route.ops = &ops;
	route.flags = DST_HOST;
	route.refcount = 1;

	sock *sk = receiver();
	tcp_sock *tp = tcp_sk(sk);
	sk->dst_cache = &route;
	tp->srtt = 80;
	tp->rtt_mdev = 20;
	tp->snd_cwnd = 10;
	tcp_update_metrics(sk);
	KT_EXPECT_EQ(route.rtt, 80);
	KT_EXPECT_EQ(route.rttvar, 40);
	KT_EXPECT_EQ(route.cwnd, 10); // slow start never ended: the window reached
	KT_EXPECT_EQ(route.ssthresh, 0);
	// A faster connection: the memory falls by an eighth of the difference.
	tp->srtt = 40;
	tcp_update_metrics(sk);
	KT_EXPECT_EQ(route.rtt, 75);
	KT_EXPECT_EQ(route.rttvar, 40 - (40 - 20) / 4);
	// Congestion avoidance: ssthresh and the mean cwnd remembered.
	tp->snd_ssthresh = 8;
	tp->snd_cwnd = 12;
	tcp_update_metrics(sk);
	KT_EXPECT_EQ(route.ssthresh, 8);
	KT_EXPECT_EQ(route.cwnd, 11);
	KT_EXPECT_EQ(route.rtt, 71);
	// A locked RTT stays; a backed-off connection erases an unlocked one.
	route.metric_locks = 0x10;
	tp->backoff = 2;
	tcp_update_metrics(sk);
	KT_EXPECT_EQ(route.rtt, 71);
	route.metric_locks = 0;
	tcp_update_metrics(sk);
	KT_EXPECT_EQ(route.rtt, 0);
	// A network route keeps nothing.
	route.flags = 0;
	tp->backoff = 0;
	tcp_update_metrics(sk);
	KT_EXPECT_EQ(route.rtt, 0);
	sk->dst_cache = nullptr;
	tcp_ktest_free(sk);

	// The next connection starts from them: no handshake sample, a slow path.
	route.flags = DST_HOST;
	route.rtt = 3200;
	route.rttvar = 100;
	route.ssthresh = 0;
	route.reordering = 0;
	sk = receiver();
	tp = tcp_sk(sk);
	sk->dst_cache = &route;
	tcp_init_metrics(sk);
	KT_EXPECT_EQ(tp->srtt, 3200);
	KT_EXPECT_EQ(tp->rto, 400);
	KT_EXPECT_EQ(tp->snd_cwnd, 2);
	// A remembered RTT faster than the initial RTO is not trusted without a sample.
	tcp_ktest_free(sk);
	sk = receiver();
	tp = tcp_sk(sk);
	sk->dst_cache = &route;
	route.rtt = 800;
	tcp_init_metrics(sk);
	KT_EXPECT_EQ(tp->srtt, 0);
	KT_EXPECT_EQ(tp->rto, 300);
	// With a handshake sample but no timestamps, a fast memory resets the estimator.
	tp->srtt = 40;
	tp->rtt_mdev = 5;
	route.rtt = 80;
	route.rttvar = 10;
	tcp_init_metrics(sk);
	KT_EXPECT_EQ(tp->srtt, 0);
	KT_EXPECT_EQ(tp->rto, 300);
	KT_EXPECT_EQ(tp->rtt_mdev, 300);
	// ... with timestamps it is kept: rto = 80 / 8 + max(10, 20).
	tp->srtt = 40;
	tp->rtt_mdev = 5;
	tp->saw_ts = 1;
	tcp_init_metrics(sk);
	KT_EXPECT_EQ(tp->srtt, 80);
	KT_EXPECT_EQ(tp->rto, 30);
	KT_EXPECT_EQ(tp->rttvar, 20);
	// Locked cwnd, remembered ssthresh and reordering.
	route.metric_locks = 0x80;
	route.cwnd = 7;
	route.ssthresh = 20;
	route.reordering = 5;
	tp->sack_ok = TCP_SACK_OK | TCP_FACK_OK;
	tcp_init_metrics(sk);
	KT_EXPECT_EQ(tp->cwnd_clamp, 7);
	KT_EXPECT_EQ(tp->snd_ssthresh, 7);
	KT_EXPECT_EQ(tp->reordering, 5);
	KT_EXPECT_EQ(tp->sack_ok, TCP_SACK_OK);
	sk->dst_cache = nullptr;
	tcp_ktest_free(sk);
}
