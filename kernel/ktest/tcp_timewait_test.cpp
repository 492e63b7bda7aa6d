// In-kernel tests of TIME-WAIT buckets: a closing sock replaced in the tables, the death row's
// 60-second wait driven slot by slot, the calendar's short waits in virtual time, the bucket
// limit, and an active open taking over a pair that waits with timestamps.
#include "ktest.h"
#include "tcp_fixture.h"

#include <tavro/net/inet_sock_parts.h>
#include <tavro/net/snmp.h>
#include <tavro/net/skbuff.h>
#include <tavro/string.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/task.h>
#include <tavro/timer.h>

// An established connection 127.0.0.1:lport -> 10.0.0.2:rport, hashed and owning its port,
// orphaned so that tcp_finish ends it.
static sock *tcp_kt_connection(u16 lport, u16 rport)
{
	sock *sk = tcp_ktest_sock();
	tcp_ktest_addr(sk, TCP_KT_LOOPBACK, lport, TCP_KT_PEER, rport);
	sk->reuse = 1;
	if (tcp_v4_get_port(sk, lport))
		return nullptr;
	tcp_ktest_establish(sk);
	tcp_v4_hash(sk);
	tcp_sock *tp = tcp_sk(sk);
	tp->rcv_nxt = 1000;
	tp->rcv_wup = 1000;
	tp->rcv_wnd = 5000;
	tp->snd_nxt = 0x20000;
	tcp_ktest_orphan(sk);
	return sk;
}

static tcp_tw_bucket *tcp_kt_find_tw(u16 lport, u16 rport)
{
	sock *s = tcp_v4_lookup(TCP_KT_PEER, htons(rport), TCP_KT_LOOPBACK, htons(lport), 1);
	if (!s)
		return nullptr;
	if (s->state != TCP_TIME_WAIT) {
		sock_put(s);
		return nullptr;
	}
	tcp_tw_bucket *tw = tcp_tw_of(s);
	tcp_tw_put(tw);
	return tw;
}

static u32 tcp_kt_net(u32 tcpext_mib::*field)
{
	return net_statistics[0].*field + net_statistics[1].*field;
}

KTEST(tcp_time_wait_death_row_life_cycle)
{
	// Connections of earlier tests may still wait on the death row: a full turn of the killer
	// ends them first, so that the row holds this test's bucket alone.
	for (int i = 0; i < 8; i++)
		tcp_twkill(0);
	int count = tcp_tw_count;
	u32 waited = tcp_kt_net(&tcpext_mib::TimeWaited);
	sock *sk = tcp_kt_connection(5500, 8000);
	KT_EXPECT(sk != nullptr);
	int h = sk->hash_slot;
	unsigned long now = jiffies;
	int row = tcp_tw_death_row_slot;
	tcp_time_wait(sk, TCP_TIME_WAIT, 0); // frees the orphan

	tcp_tw_bucket *tw = tcp_kt_find_tw(5500, 8000);
	KT_EXPECT(tw != nullptr);
	if (!tw)
		return;
	KT_EXPECT_EQ(tcp_tw_count, count + 1);
	KT_EXPECT_EQ(tw->refcount, 2); // the hash and the schedule
	KT_EXPECT_EQ(tw->tw_substate, TCP_TIME_WAIT);
	KT_EXPECT_EQ(tw->tw_hashent, h);
	KT_EXPECT(tcp_hashinfo.established_hash[h + 256].chain == tcp_tw_sock(tw));
	KT_EXPECT(tcp_hashinfo.established_hash[h].chain == nullptr);
	KT_EXPECT_EQ(tw->rcv_wnd, 5000);
	KT_EXPECT_EQ(tw->tw_timeout, 6000);
	KT_EXPECT(tw->tw_ttd - now >= 6000 && tw->tw_ttd - now <= 6001);
	// 6000 ticks go to the slot 7 ahead of the next one emptied.
	KT_EXPECT(tcp_tw_death_row[(row + 7) & 7] == tw);
	KT_EXPECT(timer_pending(&tcp_tw_timer));
	// The bucket holds the port alone now.
	tcp_bind_bucket *tb = tcp_ktest_bucket(5500);
	KT_EXPECT(tb != nullptr && tb->owners == tcp_tw_sock(tw) && !tw->bind_next);

	// Seven passes of the killer leave it; the eighth kills it.
	for (int i = 0; i < 7; i++)
		tcp_twkill(0);
	KT_EXPECT(tcp_kt_find_tw(5500, 8000) == tw);
	tcp_twkill(0);
	KT_EXPECT(tcp_kt_find_tw(5500, 8000) == nullptr);
	KT_EXPECT_EQ(tcp_tw_count, count);
	KT_EXPECT_EQ(tcp_kt_net(&tcpext_mib::TimeWaited), waited + 1);
	KT_EXPECT(tcp_ktest_bucket(5500) == nullptr);
	KT_EXPECT(tcp_hashinfo.established_hash[h + 256].chain == nullptr);
	// The tests after these want the memory back.
	kmem_cache_shrink(tcp_timewait_cachep);
	kmem_cache_shrink(tcp_openreq_cachep);
	kmem_cache_shrink(tcp_bucket_cachep);
}

KTEST(tcp_time_wait_calendar_in_virtual_time)
{
	int count = tcp_tw_count;
	u32 killed = tcp_kt_net(&tcpext_mib::TimeWaitKilled);
	sock *sk = tcp_kt_connection(5501, 8001);
	tcp_sk(sk)->rto = 4; // 3.5 RTO = 14 ticks, below the 20 asked for
	unsigned long now = jiffies;
	tcp_time_wait(sk, TCP_FIN_WAIT2, 20);
	tcp_tw_bucket *tw = tcp_kt_find_tw(5501, 8001);
	KT_EXPECT(tw != nullptr);
	if (!tw)
		return;
	KT_EXPECT_EQ(tw->tw_substate, TCP_FIN_WAIT2);
	// 20 ticks round up to slot 2 (32 ticks) of an idle calendar.
	KT_EXPECT_EQ(tcp_twcal_hand, 0);
	KT_EXPECT(tcp_twcal_row[2] == tw);
	KT_EXPECT(tw->tw_ttd - now >= 32 && tw->tw_ttd - now <= 33);
	KT_EXPECT(timer_pending(&tcp_twcal_timer));
	KT_EXPECT(tcp_twcal_timer.expires - now >= 32 && tcp_twcal_timer.expires - now <= 33);
	// A tick before its time kills nothing, keeps the timer for slot 2 and moves the hand only
	// to the first slot still to come.
	u32 jiffie = tcp_twcal_jiffie;
	tcp_twcal_tick(0);
	KT_EXPECT(tcp_kt_find_tw(5501, 8001) == tw);
	if (jiffies == now) {
		KT_EXPECT_EQ(tcp_twcal_hand, 1);
		KT_EXPECT_EQ(tcp_twcal_jiffie, jiffie + 16);
	}
	KT_EXPECT(timer_pending(&tcp_twcal_timer));
	// Let the timer run: 40 ticks of virtual time.
	unsigned long until = jiffies + 40;
	while (time_before(jiffies, until)) {
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout((long)(until - jiffies));
	}
	KT_EXPECT(tcp_kt_find_tw(5501, 8001) == nullptr);
	KT_EXPECT_EQ(tcp_tw_count, count);
	KT_EXPECT_EQ(tcp_twcal_hand, -1);
	KT_EXPECT_EQ(tcp_kt_net(&tcpext_mib::TimeWaitKilled), killed + 1);
	KT_EXPECT(tcp_ktest_bucket(5501) == nullptr);
}

KTEST(tcp_time_wait_bucket_limit)
{
	int saved = sysctl_tcp_max_tw_buckets;
	sysctl_tcp_max_tw_buckets = tcp_tw_count; // no room for one more
	sock *sk = tcp_kt_connection(5502, 8002);
	tcp_time_wait(sk, TCP_TIME_WAIT, 0);
	KT_EXPECT(tcp_kt_find_tw(5502, 8002) == nullptr);
	KT_EXPECT(tcp_ktest_bucket(5502) == nullptr); // closed outright: the port is free
	sysctl_tcp_max_tw_buckets = saved;
}

KTEST(tcp_connect_takes_over_a_time_wait_pair)
{
	// With timestamps: the new connection starts at the old snd_nxt + 65537, the bucket goes.
	int count = tcp_tw_count;
	u32 recycled = tcp_kt_net(&tcpext_mib::TimeWaitRecycled);
	sock *old = tcp_kt_connection(5503, 8003);
	tcp_sk(old)->ts_recent = 777;
	tcp_sk(old)->ts_recent_stamp = 12345;
	tcp_time_wait(old, TCP_TIME_WAIT, 0);
	tcp_tw_bucket *tw = tcp_kt_find_tw(5503, 8003);
	KT_EXPECT(tw != nullptr);

	sock *sk = tcp_ktest_sock();
	tcp_ktest_addr(sk, TCP_KT_LOOPBACK, 5503, TCP_KT_PEER, 8003);
	sk->reuse = 1;
	KT_EXPECT_EQ(tcp_v4_get_port(sk, 5503), 0); // both reuse: no conflict with the bucket
	sk->state = TCP_SYN_SENT;
	KT_EXPECT_EQ(tcp_v4_hash_connecting(sk), 0);
	KT_EXPECT_EQ(tcp_sk(sk)->write_seq, 0x20000 + 65537);
	KT_EXPECT_EQ(tcp_sk(sk)->ts_recent, 777);
	KT_EXPECT_EQ(tcp_sk(sk)->ts_recent_stamp, 12345);
	KT_EXPECT(tcp_kt_find_tw(5503, 8003) == nullptr);
	KT_EXPECT_EQ(tcp_tw_count, count);
	KT_EXPECT_EQ(tcp_kt_net(&tcpext_mib::TimeWaitRecycled), recycled + 1);
	sock *got = tcp_v4_lookup(TCP_KT_PEER, htons(8003), TCP_KT_LOOPBACK, htons(5503), 1);
	KT_EXPECT(got == sk);
	if (got)
		sock_put(got);
	// The same 4-tuple again is refused while sk holds it.
	sock *dup = tcp_ktest_sock();
	tcp_ktest_addr(dup, TCP_KT_LOOPBACK, 5503, TCP_KT_PEER, 8003);
	dup->reuse = 1;
	KT_EXPECT_EQ(tcp_v4_get_port(dup, 5503), 0);
	KT_EXPECT_EQ(tcp_v4_hash_connecting(dup), -EADDRNOTAVAIL);
	tcp_ktest_free(dup);
	tcp_ktest_free(sk);
	KT_EXPECT(tcp_ktest_bucket(5503) == nullptr);

	// Without timestamps the pair cannot be taken over.
	old = tcp_kt_connection(5504, 8004);
	tcp_time_wait(old, TCP_TIME_WAIT, 0);
	tw = tcp_kt_find_tw(5504, 8004);
	sk = tcp_ktest_sock();
	tcp_ktest_addr(sk, TCP_KT_LOOPBACK, 5504, TCP_KT_PEER, 8004);
	sk->reuse = 1;
	KT_EXPECT_EQ(tcp_v4_get_port(sk, 5504), 0);
	KT_EXPECT_EQ(tcp_v4_hash_connecting(sk), -EADDRNOTAVAIL);
	KT_EXPECT(tcp_kt_find_tw(5504, 8004) == tw);
	tcp_ktest_free(sk);
	if (tw) {
		tcp_tw_deschedule(tw);
		tcp_timewait_kill(tw);
	}
	KT_EXPECT(tcp_ktest_bucket(5504) == nullptr);
	KT_EXPECT_EQ(tcp_tw_count, count);
}

// --- segments that hit a bucket ---------------------------------------------------------------

// A 20-byte header with the flags and the segment's sequence range in its control block.
static skbuff *tcp_kt_segment(u32 seq, u32 end_seq, u8 flags)
{
	skbuff *skb = alloc_skb(64, gfp_kernel);
	if (!skb)
		return nullptr;
	u8 *th = skb_put(skb, 20);
	memset(th, 0, 20);
	th[12] = 5 << 4;
	th[13] = flags;
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = end_seq;
	TCP_SKB_CB(skb)->when = 0;
	return skb;
}

// Feeds one segment to the bucket of lport with a caller's reference, as reception does, and
// drops that reference where the answer leaves it to the caller (an ACK or a new SYN).
static int tcp_kt_feed(u16 lport, u16 rport, u32 seq, u32 end_seq, u8 flags, u32 *when)
{
	sock *s = tcp_v4_lookup(TCP_KT_PEER, htons(rport), TCP_KT_LOOPBACK, htons(lport), 1);
	if (!s || s->state != TCP_TIME_WAIT)
		return -1;
	tcp_tw_bucket *tw = tcp_tw_of(s);
	skbuff *skb = tcp_kt_segment(seq, end_seq, flags);
	int r = tcp_timewait_state_process(tw, skb, skb->data, skb->len);
	if (when)
		*when = TCP_SKB_CB(skb)->when;
	if (r == TCP_TW_ACK || r == TCP_TW_SYN)
		tcp_tw_put(tw);
	kfree_skb(skb);
	return r;
}

#define F_ACK TCPCB_FLAG_ACK
#define F_FIN TCPCB_FLAG_FIN
#define F_SYN TCPCB_FLAG_SYN
#define F_RST TCPCB_FLAG_RST

KTEST(tcp_time_wait_answers_segments)
{
	int count = tcp_tw_count;
	// FIN-WAIT-2 (rcv_nxt 1000, window 5000): out of window is ACKed, the FIN moves it to
	// TIME-WAIT for 60 s.
	sock *sk = tcp_kt_connection(5600, 8100);
	tcp_time_wait(sk, TCP_FIN_WAIT2, 3000);
	tcp_tw_bucket *tw = tcp_kt_find_tw(5600, 8100);
	KT_EXPECT(tw != nullptr);
	if (!tw)
		return;
	KT_EXPECT(tw->tw_ttd - jiffies <= 3001);
	KT_EXPECT_EQ(tcp_kt_feed(5600, 8100, 9000, 9010, F_ACK, nullptr), TCP_TW_ACK);
	KT_EXPECT_EQ(tcp_kt_feed(5600, 8100, 1000, 1000, F_ACK, nullptr), TCP_TW_SUCCESS);
	KT_EXPECT_EQ(tcp_kt_feed(5600, 8100, 1000, 1001, F_FIN | F_ACK, nullptr), TCP_TW_ACK);
	KT_EXPECT_EQ(tw->tw_substate, TCP_TIME_WAIT);
	KT_EXPECT_EQ(tw->rcv_nxt, 1001);
	KT_EXPECT(tw->tw_ttd - jiffies >= 5999 && tw->tw_ttd - jiffies <= 6000);
	// TIME-WAIT: the retransmitted FIN restarts the wait and is ACKed.
	tw->tw_ttd -= 100;
	KT_EXPECT_EQ(tcp_kt_feed(5600, 8100, 1000, 1001, F_FIN | F_ACK, nullptr), TCP_TW_ACK);
	KT_EXPECT(tw->tw_ttd - jiffies >= 5999);
	// A bare SYN with an old sequence is ACKed without prolonging the wait.
	tw->tw_ttd -= 100;
	u32 ttd = tw->tw_ttd;
	KT_EXPECT_EQ(tcp_kt_feed(5600, 8100, 500, 501, F_SYN, nullptr), TCP_TW_ACK);
	KT_EXPECT_EQ(tw->tw_ttd, ttd);
	// A SYN beyond rcv_nxt may open a new incarnation, at snd_nxt + 65537.
	u32 when = 0;
	KT_EXPECT_EQ(tcp_kt_feed(5600, 8100, 5000, 5001, F_SYN, &when), TCP_TW_SYN);
	KT_EXPECT_EQ(when, 0x20000 + 65537);
	// An in-window reset: ignored with the protection on, fatal without it.
	sysctl_tcp_rfc1337 = 1;
	KT_EXPECT_EQ(tcp_kt_feed(5600, 8100, 1001, 1001, F_RST, nullptr), TCP_TW_SUCCESS);
	KT_EXPECT(tcp_kt_find_tw(5600, 8100) == tw);
	sysctl_tcp_rfc1337 = 0;
	KT_EXPECT_EQ(tcp_kt_feed(5600, 8100, 1001, 1001, F_RST, nullptr), TCP_TW_SUCCESS);
	KT_EXPECT(tcp_kt_find_tw(5600, 8100) == nullptr);
	KT_EXPECT(tcp_ktest_bucket(5600) == nullptr);

	// FIN-WAIT-2: new data after our close is answered with a reset and ends the bucket; so
	// does a SYN at rcv_nxt; a reset ends it quietly.
	struct {
		u32 seq, end;
		u8 flags;
		int result;
	} ends[] = {
		{1000, 1100, F_ACK, TCP_TW_RST},
		{1000, 1101, F_ACK | F_FIN, TCP_TW_RST},
		{1000, 1001, F_SYN, TCP_TW_RST},
		{1000, 1000, F_RST, TCP_TW_SUCCESS},
	};
	for (auto &e : ends) {
		sk = tcp_kt_connection(5601, 8101);
		tcp_time_wait(sk, TCP_FIN_WAIT2, 3000);
		KT_EXPECT_EQ(tcp_kt_feed(5601, 8101, e.seq, e.end, e.flags, nullptr), e.result);
		KT_EXPECT(tcp_kt_find_tw(5601, 8101) == nullptr);
		KT_EXPECT(tcp_ktest_bucket(5601) == nullptr);
	}
	KT_EXPECT_EQ(tcp_tw_count, count);
}

// --- open-request children --------------------------------------------------------------------

KTEST(tcp_openreq_child_takes_the_handshake)
{
	sock *lst = tcp_ktest_sock();
	tcp_ktest_addr(lst, 0, 5700, 0, 0);
	lst->state = TCP_LISTEN;
	lst->user_locks = SOCK_BINDPORT_LOCK | SOCK_SNDBUF_LOCK;
	lst->forward_alloc = 8192; // the listener's own charges stay with it
	open_request req;
	memset(&req, 0, sizeof req);
	req.rcv_isn = 0xfffffff0;
	req.snt_isn = 5000;
	req.rmt_port = htons(9000);
	req.mss = 1460;
	req.ts_ok = 1;
	req.sack_ok = 1;
	req.ws_ok = 1;
	req.snd_wscale = 2;
	req.rcv_wscale = 1;
	req.window_clamp = 100000;
	req.rcv_wnd = 5840;
	req.ts_recent = 4242;
	skbuff *skb = tcp_kt_segment(0xfffffff1, 0xfffffff1, TCPCB_FLAG_ACK);
	skb->h = skb->data;
	skb->h[14] = 0x10; // window 0x1000, shifted by the peer's scale
	skb->h[15] = 0x00;
	int socks = tcp_sockets_allocated;
	u32 opens = tcp_statistics[0].TcpPassiveOpens + tcp_statistics[1].TcpPassiveOpens;

	sock *child = tcp_create_openreq_child(lst, &req, skb);
	KT_EXPECT_EQ(tcp_statistics[0].TcpPassiveOpens + tcp_statistics[1].TcpPassiveOpens, opens + 1);
	KT_EXPECT(child != nullptr);
	if (child) {
		tcp_sock *tp = tcp_sk(child);
		KT_EXPECT_EQ(child->state, TCP_SYN_RECV);
		KT_EXPECT_EQ(child->dport, htons(9000));
		KT_EXPECT_EQ(child->num, 5700);
		KT_EXPECT_EQ(child->user_locks, SOCK_SNDBUF_LOCK);
		KT_EXPECT_EQ(child->forward_alloc, 0);
		KT_EXPECT_EQ(child->refcount, 2);
		KT_EXPECT(child->prev == nullptr && child->pprev == nullptr);
		KT_EXPECT_EQ(tp->rcv_nxt, 0xfffffff1);
		KT_EXPECT_EQ(tp->snd_nxt, 5001);
		KT_EXPECT_EQ(tp->snd_una, 5001);
		KT_EXPECT_EQ(tp->write_seq, 5001);
		KT_EXPECT_EQ(tp->copied_seq, 0xfffffff1);
		KT_EXPECT_EQ(tp->snd_wl1, 0xfffffff0);
		KT_EXPECT_EQ(tp->rto, 300);
		KT_EXPECT_EQ(tp->snd_cwnd, 2);
		KT_EXPECT_EQ(tp->sack_ok, TCP_SACK_OK | TCP_FACK_OK);
		KT_EXPECT_EQ(tp->snd_wnd, 0x4000);
		KT_EXPECT_EQ(tp->max_snd_wnd, 0x4000);
		KT_EXPECT_EQ(tp->rcv_wnd, 5840);
		KT_EXPECT_EQ(tp->rcv_ssthresh, 5840);
		KT_EXPECT_EQ(tp->window_clamp, 100000);
		KT_EXPECT_EQ(tp->header_len, 32);
		KT_EXPECT_EQ(tp->ts_recent, 4242);
		KT_EXPECT(tp->ts_recent_stamp != 0);
		KT_EXPECT_EQ(tp->mss_clamp, 1460);
		KT_EXPECT_EQ(tp->ecn_flags, 0);
		KT_EXPECT(tp->write_timer.data == (unsigned long)child);
		KT_EXPECT_EQ(tcp_sockets_allocated, socks + 1);
		tcp_v4_destroy_sock(child);
		sk_free(child);
	}
	// Without window scaling both shifts are 0 and the clamp falls to 65535.
	req.ws_ok = 0;
	req.ts_ok = 0;
	child = tcp_create_openreq_child(lst, &req, skb);
	if (child) {
		KT_EXPECT_EQ(tcp_sk(child)->snd_wscale, 0);
		KT_EXPECT_EQ(tcp_sk(child)->rcv_wscale, 0);
		KT_EXPECT_EQ(tcp_sk(child)->window_clamp, 65535);
		KT_EXPECT_EQ(tcp_sk(child)->snd_wnd, 0x1000);
		KT_EXPECT_EQ(tcp_sk(child)->header_len, 20);
		KT_EXPECT_EQ(tcp_sk(child)->ts_recent_stamp, 0);
		tcp_v4_destroy_sock(child);
		sk_free(child);
	}
	kfree_skb(skb);
	lst->forward_alloc = 0;
	lst->state = TCP_CLOSE;
	tcp_ktest_free(lst);
}

// The child is a copy of the listener in every field the connection's handshake does not set:
// the first and last of each stretch that holds fields (the generic fields with TCP's record,
// the fields after TCP's area with IPv4's record, the fields after the private area) come over,
// into a record the cache last gave out filled with another pattern.
static void kt_destruct_mark(sock *) {}

KTEST(tcp_openreq_child_copies_the_listener)
{
	sock *lst = tcp_ktest_sock();
	tcp_ktest_addr(lst, 0, 5701, 0, 0);
	lst->state = TCP_LISTEN;
	tcp_sock *ltp = tcp_sk(lst);
	lst->bound_ifindex = 3;
	lst->linger_time = 4321;
	ltp->keepalive_intvl = 555;
	ltp->fin_wait2_timeout = 77;
	lst->err_soft = 5;
	lst->rcv_lowat = 9;
	lst->snd_timeout = 1234;
	af_inet *linet = inet_sk(lst);
	linet->ttl = 33;
	linet->tos = 0x10;
	linet->icmp_filter = 0x5a5a;
	lst->stamp = {11, 22};
	lst->destruct = kt_destruct_mark;
	open_request req;
	memset(&req, 0, sizeof req);
	req.rcv_isn = 100;
	req.snt_isn = 200;
	req.rmt_port = htons(9001);
	req.mss = 536;
	req.rcv_wnd = 5840;
	req.window_clamp = 5840;
	skbuff *skb = tcp_kt_segment(101, 101, TCPCB_FLAG_ACK);
	skb->h = skb->data;

	// The cache gives the last record freed first.
	sock *junk = sk_alloc(AF_INET, gfp_atomic, 0);
	KT_EXPECT(junk != nullptr);
	if (junk) {
		memset(junk, 0xa5, sizeof *junk);
		junk->destruct = nullptr;
		junk->optmem_alloc = 0;
		sk_free(junk);
	}
	sock *child = tcp_create_openreq_child(lst, &req, skb);
	KT_EXPECT(child != nullptr);
	if (child) {
		tcp_sock *tp = tcp_sk(child);
		af_inet *inet = inet_sk(child);
		KT_EXPECT(child == junk);
		KT_EXPECT_EQ(child->daddr, lst->daddr);
		KT_EXPECT_EQ(child->bound_ifindex, 3);
		KT_EXPECT_EQ(child->linger_time, 4321);
		KT_EXPECT_EQ(tp->keepalive_intvl, 555u);
		KT_EXPECT_EQ(tp->fin_wait2_timeout, 77);
		KT_EXPECT_EQ(child->err, 0);
		KT_EXPECT_EQ(child->err_soft, 5);
		KT_EXPECT_EQ(child->rcv_lowat, 9);
		KT_EXPECT_EQ(child->snd_timeout, 1234);
		KT_EXPECT_EQ(inet->ttl, 33);
		KT_EXPECT_EQ(inet->tos, 0x10);
		KT_EXPECT_EQ(inet->icmp_filter, 0x5a5au);
		KT_EXPECT_EQ(child->stamp.tv_sec, 11);
		KT_EXPECT_EQ(child->stamp.tv_usec, 22);
		KT_EXPECT(child->state_change == lst->state_change);
		KT_EXPECT(child->destruct == kt_destruct_mark);
		KT_EXPECT(child->socket == nullptr && child->sleep == nullptr);
		tcp_v4_destroy_sock(child);
		child->destruct = nullptr;
		sk_free(child);
	}
	kfree_skb(skb);
	lst->destruct = nullptr;
	lst->state = TCP_CLOSE;
	tcp_ktest_free(lst);
}

// No field of the child is left as the cache gave the record: each byte is the listener's or
// the handshake's. The child is made twice, into the same record filled first with 0xa5 and
// then with 0x5a; a byte that shows each run's filling is one that neither the copy nor the
// set-up wrote (the values written are the same in both runs). Keep-alive on, so that its timer's
// re-arm, which reads the sock's timer and count, runs too. The two areas an IPv4 sock never
// reads and the alignment gap before the private area are left out.
static u8 kt_child_bytes[2][sizeof(sock)];

KTEST(tcp_openreq_child_leaves_nothing_of_the_cache)
{
	sock *lst = tcp_ktest_sock();
	tcp_ktest_addr(lst, 0, 5702, 0, 0);
	lst->state = TCP_LISTEN;
	lst->keepalive = 1;
	open_request req;
	memset(&req, 0, sizeof req);
	req.rcv_isn = 100;
	req.snt_isn = 200;
	req.rmt_port = htons(9002);
	req.mss = 536;
	req.rcv_wnd = 5840;
	req.window_clamp = 5840;
	req.ts_ok = 1;
	req.ws_ok = 1;
	skbuff *skb = tcp_kt_segment(101, 101, TCPCB_FLAG_ACK);
	skb->h = skb->data;
	static const u8 fill[2] = {0xa5, 0x5a};

	sock *first = nullptr;
	for (int run = 0; run < 2; run++) {
		sock *junk = sk_alloc(AF_INET, gfp_atomic, 0);
		KT_EXPECT(junk != nullptr);
		if (!junk)
			break;
		memset(junk, fill[run], sizeof *junk);
		junk->destruct = nullptr;
		junk->optmem_alloc = 0;
		sk_free(junk);
		sock *child = tcp_create_openreq_child(lst, &req, skb);
		KT_EXPECT(child == junk);
		if (!child)
			break;
		if (!run)
			first = child;
		KT_EXPECT(child == first);
		memcpy(kt_child_bytes[run], child, sizeof *child);
		// The keep-alive timer runs, holding a reference.
		KT_EXPECT(timer_pending(&child->timer));
		KT_EXPECT_EQ(child->refcount, 3);
		tcp_v4_destroy_sock(child);
		KT_EXPECT(!timer_pending(&child->timer));
		child->destruct = nullptr;
		sk_free(child);
	}
	using namespace inet_sock_parts;
	const size_t gap_from = offsetof(sock, snd_timeout) + sizeof(s32);
	const size_t gap_to = offsetof(sock, protinfo);
	int left = 0;
	for (size_t i = 0; i < sizeof(sock); i++) {
		if ((i >= head_end && i < mid_start) || (i >= mid_end && i < tail_start) ||
		    (i >= gap_from && i < gap_to))
			continue;
		if (kt_child_bytes[0][i] == fill[0] && kt_child_bytes[1][i] == fill[1]) {
			if (!left)
				printk("child byte %u left as the cache gave it\n", (unsigned)i);
			left++;
		}
	}
	KT_EXPECT_EQ(left, 0);
	kfree_skb(skb);
	lst->keepalive = 0;
	lst->state = TCP_CLOSE;
	tcp_ktest_free(lst);
}

// --- segments for a pending request -----------------------------------------------------------

static int kt_synacks, kt_acks, kt_resets, kt_frees, kt_children;
static bool kt_child_fails;

static const open_request_ops kt_or_ops = {
	AF_INET,
	[](sock *, open_request *, rt_cache_entry *) { kt_synacks++; return 0; },
	[](skbuff *, open_request *) { kt_acks++; },
	[](open_request *) { kt_frees++; },
	[](skbuff *) { kt_resets++; },
};

static tcp_af_ops kt_af_ops;

static sock *kt_syn_recv_sock(sock *sk, skbuff *skb, open_request *req, rt_cache_entry *)
{
	if (kt_child_fails)
		return nullptr;
	kt_children++;
	return tcp_create_openreq_child(sk, req, skb);
}

static open_request *kt_request(sock *lst, u16 rport)
{
	open_request *req = tcp_openreq_alloc();
	memset(req, 0, sizeof *req);
	req->rmt_addr = TCP_KT_PEER;
	req->loc_addr = TCP_KT_LOOPBACK;
	req->rmt_port = htons(rport);
	req->rcv_isn = 1000;
	req->snt_isn = 70000;
	req->rcv_wnd = 5840;
	req->mss = 536;
	req->ops = &kt_or_ops;
	tcp_v4_synq_add(lst, req);
	return req;
}

// The segment from the request's peer: flags, sequence range, acknowledgement.
static sock *kt_check(sock *lst, u16 rport, u32 seq, u32 end, u8 flags, u32 ack)
{
	open_request **prev = nullptr;
	open_request *req = tcp_v4_search_req(tcp_sk(lst), &prev, htons(rport), TCP_KT_PEER,
					      TCP_KT_LOOPBACK);
	if (!req)
		return reinterpret_cast<sock *>(-1);
	skbuff *skb = tcp_kt_segment(seq, end, flags);
	skb->h = skb->data;
	TCP_SKB_CB(skb)->ack_seq = ack;
	sock *r = tcp_check_req(lst, skb, req, prev);
	kfree_skb(skb);
	return r;
}

static bool kt_queued(sock *lst, u16 rport)
{
	open_request **prev;
	return tcp_v4_search_req(tcp_sk(lst), &prev, htons(rport), TCP_KT_PEER, TCP_KT_LOOPBACK);
}

KTEST(tcp_check_req_handshake_rules)
{
	sock *lst = tcp_ktest_sock();
	tcp_ktest_addr(lst, TCP_KT_LOOPBACK, 5800, 0, 0);
	lst->state = TCP_LISTEN;
	lst->max_ack_backlog = 5;
	kt_af_ops.syn_recv_sock = kt_syn_recv_sock;
	tcp_sk(lst)->af_ops = &kt_af_ops;
	auto *lopt = static_cast<syn_queue *>(kmalloc(sizeof(syn_queue), gfp_kernel));
	memset(lopt, 0, sizeof *lopt);
	lopt->max_qlen_log = 7;
	tcp_sk(lst)->lopt = lopt;
	open_request *req = kt_request(lst, 9100);
	kt_synacks = kt_acks = kt_resets = kt_frees = kt_children = 0;
	kt_child_fails = false;

	// A retransmitted SYN gets a fresh SYN-ACK and no new request.
	KT_EXPECT(kt_check(lst, 9100, 1000, 1001, TCPCB_FLAG_SYN, 0) == nullptr);
	KT_EXPECT_EQ(kt_synacks, 1);
	KT_EXPECT_EQ(lopt->qlen, 1);
	// Outside the window: an ACK answers, except for a reset.
	KT_EXPECT(kt_check(lst, 9100, 1001 + 5840 + 1, 1001 + 5840 + 2, TCPCB_FLAG_ACK, 70001) ==
		  nullptr);
	KT_EXPECT_EQ(kt_acks, 1);
	KT_EXPECT(kt_check(lst, 9100, 900, 900, TCPCB_FLAG_RST, 0) == nullptr);
	KT_EXPECT_EQ(kt_acks, 1);
	KT_EXPECT(kt_queued(lst, 9100));
	// No ACK: nothing; an ACK of the wrong sequence: the listener answers with a reset.
	KT_EXPECT(kt_check(lst, 9100, 1001, 1001, 0, 0) == nullptr);
	KT_EXPECT(kt_check(lst, 9100, 1001, 1001, TCPCB_FLAG_ACK, 70002) == lst);
	// Deferred accept: a bare ACK completes nothing.
	tcp_sk(lst)->defer_accept = 1;
	KT_EXPECT(kt_check(lst, 9100, 1001, 1001, TCPCB_FLAG_ACK, 70001) == nullptr);
	KT_EXPECT_EQ(req->acked, 1);
	KT_EXPECT_EQ(kt_children, 0);
	tcp_sk(lst)->defer_accept = 0;
	// The handshake's ACK: the child, and the request moves to the accept queue.
	sock *child = kt_check(lst, 9100, 1001, 1001, TCPCB_FLAG_ACK, 70001);
	KT_EXPECT(child != nullptr && child != lst);
	KT_EXPECT_EQ(lopt->qlen, 0);
	KT_EXPECT_EQ(lopt->qlen_young, 0);
	KT_EXPECT(tcp_sk(lst)->accept_queue == req && req->sk == child);
	KT_EXPECT_EQ(lst->ack_backlog, 1);
	KT_EXPECT(!kt_queued(lst, 9100));
	if (child && child != lst) {
		KT_EXPECT_EQ(tcp_sk(child)->rcv_nxt, 1001);
		KT_EXPECT_EQ(tcp_sk(child)->snd_una, 70001);
		tcp_v4_destroy_sock(child);
		sk_free(child);
	}
	tcp_openreq_free(req);
	tcp_sk(lst)->accept_queue = tcp_sk(lst)->accept_queue_tail = nullptr;
	lst->ack_backlog = 0;

	// No child: kept and marked while overflows are tolerated, else an embryonic reset.
	u32 rsts = net_statistics[0].EmbryonicRsts + net_statistics[1].EmbryonicRsts;
	req = kt_request(lst, 9101);
	kt_child_fails = true;
	KT_EXPECT(kt_check(lst, 9101, 1001, 1001, TCPCB_FLAG_ACK, 70001) == nullptr);
	KT_EXPECT_EQ(req->acked, 1);
	KT_EXPECT(kt_queued(lst, 9101));
	sysctl_tcp_abort_on_overflow = 1;
	KT_EXPECT(kt_check(lst, 9101, 1001, 1001, TCPCB_FLAG_ACK, 70001) == nullptr);
	sysctl_tcp_abort_on_overflow = 0;
	KT_EXPECT_EQ(kt_resets, 1);
	KT_EXPECT_EQ(kt_frees, 1);
	KT_EXPECT(!kt_queued(lst, 9101));
	// An in-window reset ends a request without an answer; so does a new SYN beyond rcv_isn.
	kt_request(lst, 9102);
	KT_EXPECT(kt_check(lst, 9102, 1001, 1001, TCPCB_FLAG_RST, 0) == nullptr);
	kt_request(lst, 9103);
	KT_EXPECT(kt_check(lst, 9103, 1002, 1003, TCPCB_FLAG_SYN, 0) == nullptr);
	KT_EXPECT_EQ(kt_resets, 2);
	KT_EXPECT_EQ(kt_frees, 3);
	KT_EXPECT_EQ(net_statistics[0].EmbryonicRsts + net_statistics[1].EmbryonicRsts, rsts + 3);
	KT_EXPECT_EQ(lopt->qlen, 0);
	kt_child_fails = false;

	kfree(lopt);
	tcp_sk(lst)->lopt = nullptr;
	lst->state = TCP_CLOSE;
	tcp_ktest_free(lst);
}
