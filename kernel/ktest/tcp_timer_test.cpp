// In-kernel tests of TCP's timers on socks made directly, in virtual time: the retransmission
// back-off to the abort at the 16th expiry with the route dropped from the 4th, zero-window
// probes, the delayed ACK (with a busy owner and a starved direct reader), keepalive probes
// and their abort, the SYN-ACK timer of a listener's queue, and FIN-WAIT-2's hand-over to
// TIME-WAIT. Segments leave through a family whose transmit only counts them.
#include "ktest.h"
#include "tcp_fixture.h"

#include <tavro/net/dst.h>
#include <tavro/net/snmp.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/timer.h>

#include "../net/tcp/tcp_internal.h"

namespace {

int xmits;
int counting_xmit(skbuff *skb)
{
	xmits++;
	kfree_skb(skb);
	return 0;
}
void no_check(sock *, u8 *, int, skbuff *) {}
int no_rebuild(sock *)
{
	return 0;
}
const tcp_af_ops counting_ops = {counting_xmit, no_check, no_rebuild, nullptr, nullptr, nullptr,
				 nullptr, 20, nullptr, nullptr, nullptr, 16};

int advice;
dst *count_advice(dst *d)
{
	advice++;
	return d;
}

u32 net_stat(u32 tcpext_mib::*field)
{
	return net_statistics[0].*field + net_statistics[1].*field;
}

int state_changes;
void count_state_change(sock *)
{
	state_changes++;
}

// Sleeps in virtual time until the tick `until`.
void sleep_until(unsigned long until)
{
	while (time_before(jiffies, until)) {
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout((long)(until - jiffies));
	}
}

// An established connection 127.0.0.1:lport -> 10.0.0.2:rport (counted in CurrEstab) that has
// sent one segment which is still on its write queue, unhashed and portless (the timers need
// neither).
sock *established(u16 lport)
{
	sock *sk = tcp_ktest_sock();
	if (!sk)
		return nullptr;
	tcp_ktest_addr(sk, TCP_KT_LOOPBACK, lport, TCP_KT_PEER, 9000);
	tcp_sock *tp = tcp_sk(sk);
	tp->af_ops = &counting_ops;
	tcp_ktest_establish(sk);
	sk->state_change = count_state_change;
	tp->snd_una = 1000;
	tp->snd_nxt = 1100;
	tp->write_seq = 1100;
	tp->snd_wnd = 5840;
	tp->mss_clamp = tp->adv_mss = 1460;
	tp->last_ack_time = tp->last_send_time = (u32)jiffies;
	if (skbuff *skb = alloc_skb(MAX_TCP_HEADER + 100, gfp_kernel)) {
		skb_reserve(skb, MAX_TCP_HEADER);
		skb_put(skb, 100);
		TCP_SKB_CB(skb)->seq = 1000;
		TCP_SKB_CB(skb)->end_seq = 1100;
		TCP_SKB_CB(skb)->tcp_flags = TCPCB_FLAG_ACK;
		skb_queue_tail(&sk->write_queue, skb);
		sk->wmem_queued += (s32)skb->truesize;
		sk->forward_alloc -= (s32)skb->truesize;
	}
	tp->packets_out = 1;
	return sk;
}

// The write queue's charge came from nowhere: give it back before the destroy reclaims it.
void finish_established(sock *sk)
{
	sk->forward_alloc += sk->wmem_queued;
	sk->wmem_queued = 0;
	tcp_sk(sk)->send_head = nullptr;
	tcp_clear_xmit_timers(sk);
	tcp_delete_keepalive_timer(sk);
	tcp_ktest_unestablish(sk);
	tcp_ktest_free(sk);
}

// Runs the write timer's expiry now, as the timer bottom half would at xmit_when: the pending
// timer's reference goes to the handler, which drops it.
void fire_write_timer(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!del_timer(&tp->write_timer))
		return;
	tp->xmit_when = (u32)jiffies;
	tcp_write_timer((unsigned long)sk);
}

} // namespace

KTEST(tcp_timer_retransmission_backs_off_to_the_abort_at_the_16th_expiry)
{
	sock *sk = established(6100);
	KT_EXPECT(sk != nullptr);
	if (!sk)
		return;
	tcp_sock *tp = tcp_sk(sk);
	// A route that counts the advice it gets and keeps itself.
	static dst_ops ops;
	ops.negative_advice = count_advice;
	static dst route;
	memset(&route, 0, sizeof route);
	route.ops = &ops;
	route.refcount = 1;
	advice = 0;
	sk->dst_cache = &route;
	u32 timeouts = net_stat(&tcpext_mib::TCPTimeouts);
	u32 aborts = net_stat(&tcpext_mib::TCPAbortOnTimeout);
	state_changes = 0;

	tcp_arm_xmit_timer(sk, TIMER_RETRANS, tp->rto);
	KT_EXPECT_EQ(sk->refcount, 2); // the timer's
	u32 waits[16] = {300, 600, 1200, 2400, 4800, 9600};
	for (int i = 6; i < 16; i++)
		waits[i] = 12000;
	u32 waited = 0;
	for (int expiry = 1; expiry <= 16; expiry++) {
		// The timer waits the current RTO; its expiry is run at once (23 minutes of
		// virtual time would cost too many emulated instructions to sleep through).
		u32 wait = tp->xmit_when - (u32)jiffies;
		KT_EXPECT_EQ(wait, waits[expiry - 1]);
		waited += wait;
		fire_write_timer(sk);
		if (expiry == 16)
			break;
		KT_EXPECT_EQ(tp->rto_count, expiry);
		KT_EXPECT_EQ(tp->backoff, expiry);
		KT_EXPECT_EQ(tp->rto, waits[expiry]);
		KT_EXPECT_EQ(tp->pending_timer, TIMER_RETRANS);
		KT_EXPECT(timer_pending(&tp->write_timer));
		KT_EXPECT_EQ(sk->refcount, 2);
		KT_EXPECT_EQ(sk->state, TCP_ESTABLISHED);
		// The route is kept through the 3rd retransmission; advised against at the 4th
		// expiry and dropped after its retransmission.
		KT_EXPECT_EQ(sk->dst_cache != nullptr, expiry < 4);
		KT_EXPECT_EQ(advice, expiry < 4 ? 0 : 1);
		KT_EXPECT_EQ(route.refcount, expiry < 4 ? 1 : 0);
	}
	KT_EXPECT_EQ(sk->state, TCP_CLOSE);
	KT_EXPECT_EQ(sk->err, ETIMEDOUT);
	KT_EXPECT_EQ(state_changes, 1);
	KT_EXPECT_EQ(sk->shutdown, SHUTDOWN_MASK);
	KT_EXPECT_EQ(tp->rto_count, 15);
	KT_EXPECT(!timer_pending(&tp->write_timer));
	KT_EXPECT_EQ(sk->refcount, 1);
	KT_EXPECT_EQ(net_stat(&tcpext_mib::TCPTimeouts), timeouts + 1); // the episode's first only
	KT_EXPECT_EQ(net_stat(&tcpext_mib::TCPAbortOnTimeout), aborts + 1);
	KT_EXPECT_EQ(waited, 138900); // 23 min 9 s from the first send to the abort
	finish_established(sk);
}

KTEST(tcp_timer_retransmission_aborts_a_connect_after_its_syn_retries)
{
	sock *sk = established(6101);
	tcp_sock *tp = tcp_sk(sk);
	tcp_change_state(sk, TCP_SYN_SENT);
	tp->syn_retries = 2;
	tcp_arm_xmit_timer(sk, TIMER_RETRANS, tp->rto);
	fire_write_timer(sk);
	fire_write_timer(sk);
	KT_EXPECT_EQ(sk->state, TCP_SYN_SENT);
	KT_EXPECT_EQ(tp->rto, 1200);
	fire_write_timer(sk);
	KT_EXPECT_EQ(sk->state, TCP_CLOSE);
	KT_EXPECT_EQ(sk->err, ETIMEDOUT);
	KT_EXPECT_EQ(tp->rto_count, 2);
	KT_EXPECT_EQ(sk->refcount, 1);
	finish_established(sk);
}

KTEST(tcp_timer_owned_sock_defers_the_retransmission)
{
	sock *sk = established(6102);
	tcp_sock *tp = tcp_sk(sk);
	tp->rto = 10;
	tcp_arm_xmit_timer(sk, TIMER_RETRANS, tp->rto);
	sk->lock.users = 1;
	unsigned long t = jiffies;
	sleep_until(t + 12);
	// Busy: nothing retransmitted, the timer tries again 5 ticks later.
	KT_EXPECT_EQ(tp->rto_count, 0);
	KT_EXPECT(timer_pending(&tp->write_timer));
	KT_EXPECT(tp->write_timer.expires - jiffies <= 5);
	KT_EXPECT_EQ(sk->refcount, 2);
	sk->lock.users = 0;
	sleep_until(t + 20);
	KT_EXPECT_EQ(tp->rto_count, 1);
	KT_EXPECT_EQ(tp->rto, 20);
	// A cleared kind lets the timer run out without effect.
	tcp_clear_xmit_timer(sk, TIMER_RETRANS);
	sleep_until(jiffies + 25);
	KT_EXPECT_EQ(tp->rto_count, 1);
	KT_EXPECT(!timer_pending(&tp->write_timer));
	KT_EXPECT_EQ(sk->refcount, 1);
	finish_established(sk);
}

KTEST(tcp_timer_zero_window_probes)
{
	sock *sk = established(6103);
	tcp_sock *tp = tcp_sk(sk);
	u32 aborts = net_stat(&tcpext_mib::TCPAbortOnTimeout);
	// Everything acknowledged, the peer's window closed, data waiting.
	tp->packets_out = 0;
	tp->snd_una = 1000;
	tp->snd_wnd = 0;
	tp->send_head = skb_peek(&sk->write_queue);

	// Within the limit the probe goes out and the connection stays.
	tp->probes_out = 15;
	tcp_arm_xmit_timer(sk, TIMER_PROBE0, 3);
	sleep_until(jiffies + 5);
	KT_EXPECT_EQ(sk->state, TCP_ESTABLISHED);
	KT_EXPECT_EQ(tp->probes_out >= 15, true);

	// A probe answered by data in flight: the count restarts, nothing else happens.
	tp->packets_out = 1;
	tp->probes_out = 7;
	tcp_clear_xmit_timers(sk);
	tcp_arm_xmit_timer(sk, TIMER_PROBE0, 3);
	sleep_until(jiffies + 5);
	KT_EXPECT_EQ(tp->probes_out, 0);
	KT_EXPECT_EQ(sk->state, TCP_ESTABLISHED);

	// 16 probes unanswered: given up.
	tp->packets_out = 0;
	tp->probes_out = 16;
	tcp_clear_xmit_timers(sk);
	tcp_arm_xmit_timer(sk, TIMER_PROBE0, 3);
	sleep_until(jiffies + 5);
	KT_EXPECT_EQ(sk->state, TCP_CLOSE);
	KT_EXPECT_EQ(sk->err, ETIMEDOUT);
	KT_EXPECT_EQ(net_stat(&tcpext_mib::TCPAbortOnTimeout), aborts + 1);
	finish_established(sk);
}

KTEST(tcp_timer_window_shrunk_over_sent_data_is_retransmitted_until_silence)
{
	sock *sk = established(6104);
	tcp_sock *tp = tcp_sk(sk);
	tp->snd_wnd = 0; // data outstanding (packets_out 1) and no window
	tp->rto = 10;
	tcp_arm_xmit_timer(sk, TIMER_RETRANS, tp->rto);
	sleep_until(jiffies + 12);
	// Probed by a retransmission, without counting a timeout.
	KT_EXPECT_EQ(tp->rto_count, 0);
	KT_EXPECT_EQ(tp->rto, 20);
	KT_EXPECT_EQ(sk->state, TCP_ESTABLISHED);
	// Two minutes without an ACK: given up.
	tp->last_ack_time = (u32)jiffies - 12001;
	tcp_arm_xmit_timer(sk, TIMER_RETRANS, 1);
	sleep_until(jiffies + 3);
	KT_EXPECT_EQ(sk->state, TCP_CLOSE);
	KT_EXPECT_EQ(sk->err, ETIMEDOUT);
	finish_established(sk);
}

namespace {
int backlog_seen;
int count_backlog(sock *, skbuff *skb)
{
	backlog_seen++;
	kfree_skb(skb);
	return 0;
}
} // namespace

KTEST(tcp_timer_delayed_ack)
{
	sock *sk = established(6105);
	tcp_sock *tp = tcp_sk(sk);
	u32 delayed = net_stat(&tcpext_mib::DelayedACKs);
	u32 locked = net_stat(&tcpext_mib::DelayedACKLocked);
	u32 starved = net_stat(&tcpext_mib::TCPSchedulerFailed);

	// Bulk mode: each time the timer must send the ACK itself, the timeout doubles up to rto.
	tp->rto = 30;
	tp->ack_ato = 8;
	u32 expect[] = {16, 30, 30};
	for (u32 e : expect) {
		tp->ack_pending = TCP_ACK_SCHED;
		tcp_arm_xmit_timer(sk, TIMER_DELACK, tp->ack_ato);
		KT_EXPECT(tp->ack_pending & TCP_ACK_TIMER);
		sleep_until(tp->ack_deadline + 1);
		KT_EXPECT_EQ(tp->ack_ato, e);
		KT_EXPECT(!(tp->ack_pending & TCP_ACK_TIMER));
	}
	KT_EXPECT_EQ(net_stat(&tcpext_mib::DelayedACKs), delayed + 3);

	// Interactive mode ends: back to the minimum.
	tp->ack_pingpong = 1;
	tp->ack_pending = TCP_ACK_SCHED;
	tcp_arm_xmit_timer(sk, TIMER_DELACK, 4);
	sleep_until(tp->ack_deadline + 1);
	KT_EXPECT_EQ(tp->ack_ato, 4);
	KT_EXPECT_EQ(tp->ack_pingpong, 0);

	// A deadline moved later is waited for; no ACK scheduled sends nothing.
	tp->ack_pending = 0;
	tcp_arm_xmit_timer(sk, TIMER_DELACK, 4);
	tp->ack_deadline += 10;
	unsigned long deadline = tp->ack_deadline;
	sleep_until(jiffies + 6);
	KT_EXPECT(timer_pending(&tp->delack_timer));
	KT_EXPECT_EQ(tp->delack_timer.expires, deadline);
	sleep_until(deadline + 1);
	KT_EXPECT(!timer_pending(&tp->delack_timer));
	KT_EXPECT_EQ(net_stat(&tcpext_mib::DelayedACKs), delayed + 4);

	// The owner is busy: blocked, counted, retried 4 ticks later; sent once it is free.
	tp->ack_pending = TCP_ACK_SCHED;
	tcp_arm_xmit_timer(sk, TIMER_DELACK, 4);
	sk->lock.users = 1;
	sleep_until(tp->ack_deadline + 1);
	KT_EXPECT_EQ(tp->ack_blocked, 1);
	KT_EXPECT_EQ(net_stat(&tcpext_mib::DelayedACKLocked), locked + 1);
	KT_EXPECT(timer_pending(&tp->delack_timer));
	KT_EXPECT(tp->delack_timer.expires - jiffies <= 4);
	KT_EXPECT(tp->ack_pending & TCP_ACK_TIMER);
	sk->lock.users = 0;
	sleep_until(jiffies + 5);
	KT_EXPECT(!(tp->ack_pending & TCP_ACK_TIMER));
	KT_EXPECT_EQ(net_stat(&tcpext_mib::DelayedACKs), delayed + 5);

	// Segments left on the prequeue by a reader that never ran get full processing.
	sk->backlog_rcv = count_backlog;
	backlog_seen = 0;
	for (int i = 0; i < 2; i++) {
		skbuff *skb = alloc_skb(64, gfp_kernel);
		tp->prequeue_memory += (s32)skb->truesize;
		skb_queue_tail(&tp->prequeue, skb);
	}
	tp->ack_pending = TCP_ACK_SCHED;
	tcp_arm_xmit_timer(sk, TIMER_DELACK, 4);
	sleep_until(tp->ack_deadline + 1);
	KT_EXPECT_EQ(backlog_seen, 2);
	KT_EXPECT(skb_queue_empty(&tp->prequeue));
	KT_EXPECT_EQ(tp->prequeue_memory, 0);
	KT_EXPECT_EQ(net_stat(&tcpext_mib::TCPSchedulerFailed), starved + 2);
	KT_EXPECT_EQ(sk->refcount, 1);
	finish_established(sk);
}

KTEST(tcp_timer_keepalive_probes_then_aborts)
{
	sock *sk = established(6106);
	tcp_sock *tp = tcp_sk(sk);
	tp->packets_out = 0;
	skb_queue_purge(&sk->write_queue);
	sk->forward_alloc += sk->wmem_queued;
	sk->wmem_queued = 0;
	tp->keepalive_time = 100;
	tp->keepalive_intvl = 20;
	tp->keepalive_probes = 3;
	tp->last_ack_time = (u32)jiffies;

	// Nothing for a closed sock or a listener.
	sk->state = TCP_CLOSE;
	tcp_set_keepalive(sk, 1);
	KT_EXPECT(!timer_pending(&sk->timer));
	sk->state = TCP_ESTABLISHED;
	unsigned long t = jiffies;
	tcp_set_keepalive(sk, 1);
	sk->keepalive = 1;
	KT_EXPECT(timer_pending(&sk->timer));
	KT_EXPECT_EQ(sk->timer.expires, t + 100);
	KT_EXPECT_EQ(sk->refcount, 2);

	// Traffic half-way: the timer waits for the rest of the idle time.
	sleep_until(t + 50);
	tp->last_ack_time = (u32)jiffies;
	u32 ack = tp->last_ack_time;
	sleep_until(t + 101);
	KT_EXPECT_EQ(tp->probes_out, 0);
	KT_EXPECT_EQ(sk->timer.expires, ack + 100);

	// Silence: three probes 20 ticks apart, then the reset and the abort.
	unsigned long silent = ack + 100;
	for (int probe = 1; probe <= 3; probe++) {
		sleep_until(silent + 20 * (probe - 1) + 1);
		KT_EXPECT_EQ(tp->probes_out, probe);
		KT_EXPECT_EQ(sk->state, TCP_ESTABLISHED);
		KT_EXPECT(timer_pending(&sk->timer));
	}
	sleep_until(silent + 60 + 1);
	KT_EXPECT_EQ(sk->state, TCP_CLOSE);
	KT_EXPECT_EQ(sk->err, ETIMEDOUT);
	KT_EXPECT(!timer_pending(&sk->timer));
	KT_EXPECT_EQ(sk->refcount, 1);

	// Data in flight shows the peer's life: the timer only waits again.
	tcp_ktest_establish(sk);
	sk->err = 0;
	tp->probes_out = 0;
	tp->packets_out = 1;
	tp->last_ack_time = (u32)jiffies - 1000;
	tcp_reset_keepalive_timer(sk, 1);
	sleep_until(jiffies + 2);
	KT_EXPECT_EQ(tp->probes_out, 0);
	KT_EXPECT(timer_pending(&sk->timer));
	KT_EXPECT(sk->timer.expires - jiffies >= 98);
	// Switched off: the timer and its reference go.
	tcp_set_keepalive(sk, 0);
	sk->keepalive = 0;
	KT_EXPECT(!timer_pending(&sk->timer));
	KT_EXPECT_EQ(sk->refcount, 1);
	tp->packets_out = 0;
	finish_established(sk);
}

namespace {
int synacks, freed, synack_fail;
int count_synack(sock *, open_request *, rt_cache_entry *)
{
	synacks++;
	return synack_fail;
}
void count_free(open_request *)
{
	freed++;
}
const open_request_ops counting_req_ops = {2, count_synack, nullptr, count_free, nullptr};

// A listener on port lport with a SYN queue of 2^log slots' limit.
sock *listener(u16 lport, int log)
{
	sock *sk = tcp_ktest_sock();
	tcp_ktest_addr(sk, 0, lport, 0, 0);
	sk->state = TCP_LISTEN;
	auto *lopt = static_cast<syn_queue *>(kmalloc(sizeof(syn_queue), gfp_kernel));
	memset(lopt, 0, sizeof *lopt);
	lopt->max_qlen_log = (u8)log;
	tcp_sk(sk)->lopt = lopt;
	return sk;
}
open_request *request(sock *sk, u32 raddr, u16 rport)
{
	open_request *req = tcp_openreq_alloc();
	memset(req, 0, sizeof *req);
	req->rmt_addr = raddr;
	req->rmt_port = htons(rport);
	req->ops = &counting_req_ops;
	tcp_v4_synq_add(sk, req);
	return req;
}
// The chain a request hangs on.
int slot_of(sock *sk, open_request *req)
{
	syn_queue *lopt = tcp_sk(sk)->lopt;
	for (int i = 0; i < TCP_SYNQ_HSIZE; i++)
		for (open_request *r = lopt->syn_table[i]; r; r = r->dl_next)
			if (r == req)
				return i;
	return -1;
}
// n requests from 10.0.0.2 whose chains lie within one run's 68 (others are dropped again).
int requests_in_one_run(sock *sk, open_request **reqs, int n, u16 port)
{
	int base = -1;
	for (int got = 0; got < n; port++) {
		open_request *req = request(sk, TCP_KT_PEER, port);
		int slot = slot_of(sk, req);
		if (base < 0)
			base = slot;
		if (slot >= base && slot < base + 68 && base + 68 <= TCP_SYNQ_HSIZE) {
			reqs[got++] = req;
			continue;
		}
		open_request **prev = &tcp_sk(sk)->lopt->syn_table[slot];
		while (*prev != req)
			prev = &(*prev)->dl_next;
		tcp_synq_drop(sk, req, prev);
		if (base + 68 > TCP_SYNQ_HSIZE)
			base = -1;
	}
	return base;
}
// One run of the listener's sock timer from the chain base, as the timer would run it.
void synack_run(sock *sk, int base)
{
	tcp_sk(sk)->lopt->clock_hand = base;
	sock_get(sk);
	tcp_keepalive_timer((unsigned long)sk);
}
void expire_all(sock *sk)
{
	syn_queue *lopt = tcp_sk(sk)->lopt;
	for (auto *chain : lopt->syn_table)
		for (open_request *req = chain; req; req = req->dl_next)
			req->expires = (u32)jiffies - 1;
}
void free_listener(sock *sk)
{
	tcp_delete_keepalive_timer(sk);
	kfree(tcp_sk(sk)->lopt);
	tcp_sk(sk)->lopt = nullptr;
	sk->state = TCP_CLOSE;
	tcp_ktest_free(sk);
}
} // namespace

KTEST(tcp_timer_synack_retransmits_then_drops_a_request)
{
	sock *sk = listener(6200, 6);
	syn_queue *lopt = tcp_sk(sk)->lopt;
	synacks = freed = synack_fail = 0;
	open_request *req;
	int base = requests_in_one_run(sk, &req, 1, 7000);
	freed = 0;
	KT_EXPECT_EQ(lopt->qlen, 1);
	KT_EXPECT_EQ(lopt->qlen_young, 1);
	KT_EXPECT(timer_pending(&sk->timer));

	// Not due: a run leaves it alone and moves the hand on by 68 chains.
	synack_run(sk, base);
	KT_EXPECT_EQ(synacks, 0);
	KT_EXPECT_EQ(lopt->clock_hand, (base + 68) & 511);
	// Five retransmissions, waiting 600, 1200, 2400, 4800, 9600 ticks after each.
	u32 waits[] = {600, 1200, 2400, 4800, 9600};
	for (int r = 1; r <= 5; r++) {
		expire_all(sk);
		synack_run(sk, base);
		KT_EXPECT_EQ(synacks, r);
		KT_EXPECT_EQ(req->retrans, r);
		KT_EXPECT_EQ(req->expires - jiffies, waits[r - 1]);
		KT_EXPECT_EQ(lopt->qlen_young, 0);
		KT_EXPECT(timer_pending(&sk->timer));
		KT_EXPECT(sk->timer.expires - jiffies <= 20);
	}
	// The sixth time it is given up; the timer then runs out and is not armed again.
	expire_all(sk);
	synack_run(sk, base);
	KT_EXPECT_EQ(synacks, 5);
	KT_EXPECT_EQ(freed, 1);
	KT_EXPECT_EQ(lopt->qlen, 0);
	sleep_until(jiffies + 21);
	KT_EXPECT(!timer_pending(&sk->timer));
	KT_EXPECT_EQ(sk->refcount, 1);

	// A SYN-ACK that cannot be sent drops its request at once.
	synack_fail = 1;
	base = requests_in_one_run(sk, &req, 1, 7001);
	freed = 0;
	expire_all(sk);
	synack_run(sk, base);
	KT_EXPECT_EQ(freed, 1);
	KT_EXPECT_EQ(lopt->qlen, 0);
	KT_EXPECT_EQ(lopt->qlen_young, 0);
	free_listener(sk);
}

KTEST(tcp_timer_synack_full_queue_of_old_requests_gives_up_sooner)
{
	// A limit of 8: four requests make it half full.
	sock *sk = listener(6201, 3);
	syn_queue *lopt = tcp_sk(sk)->lopt;
	synacks = freed = synack_fail = 0;
	open_request *reqs[4];
	int base = requests_in_one_run(sk, reqs, 4, 7100);
	freed = 0;
	KT_EXPECT_EQ(lopt->qlen, 4);
	// While young requests dominate the threshold stays 5; all are retransmitted.
	expire_all(sk);
	synack_run(sk, base);
	KT_EXPECT_EQ(synacks, 4);
	KT_EXPECT_EQ(lopt->qlen_young, 0);
	// None young now: the threshold falls to 2.
	expire_all(sk);
	synack_run(sk, base);
	KT_EXPECT_EQ(synacks, 8);
	for (auto *r : reqs)
		KT_EXPECT_EQ(r->retrans, 2);
	expire_all(sk);
	synack_run(sk, base);
	KT_EXPECT_EQ(synacks, 8);
	KT_EXPECT_EQ(freed, 4);
	KT_EXPECT_EQ(lopt->qlen, 0);

	// A deferred accept keeps a request that was ACKed without data up to its own count.
	tcp_sk(sk)->defer_accept = 3;
	base = requests_in_one_run(sk, reqs, 4, 7200);
	freed = 0;
	for (auto *r : reqs)
		r->retrans = 2;
	lopt->qlen_young = 0;
	reqs[0]->acked = 1;
	expire_all(sk);
	synack_run(sk, base);
	KT_EXPECT_EQ(freed, 3);
	KT_EXPECT_EQ(lopt->qlen, 1);
	KT_EXPECT_EQ(reqs[0]->retrans, 3);
	open_request **prev = &lopt->syn_table[slot_of(sk, reqs[0])];
	while (*prev != reqs[0])
		prev = &(*prev)->dl_next;
	tcp_synq_drop(sk, reqs[0], prev);
	free_listener(sk);
}

namespace {
// An orphaned connection in FIN-WAIT-2, hashed and owning its port.
sock *fin_wait2_orphan(u16 lport, u16 rport)
{
	sock *sk = tcp_ktest_sock();
	tcp_ktest_addr(sk, TCP_KT_LOOPBACK, lport, TCP_KT_PEER, rport);
	tcp_sk(sk)->af_ops = &counting_ops;
	sk->reuse = 1;
	if (tcp_v4_get_port(sk, lport))
		return nullptr;
	sk->state = TCP_FIN_WAIT2;
	tcp_v4_hash(sk);
	tcp_sock *tp = tcp_sk(sk);
	tp->rcv_nxt = tp->rcv_wup = 1000;
	tp->rcv_wnd = 5000;
	tp->snd_nxt = 0x30000;
	tp->rto = 20;
	tcp_ktest_orphan(sk);
	return sk;
}
tcp_tw_bucket *find_tw(u16 lport, u16 rport)
{
	sock *s = tcp_v4_lookup(TCP_KT_PEER, htons(rport), TCP_KT_LOOPBACK, htons(lport), 1);
	if (!s)
		return nullptr;
	tcp_sock_or_tw_put(s);
	return s->state == TCP_TIME_WAIT ? tcp_tw_of(s) : nullptr;
}
bool hashed(u16 lport, u16 rport)
{
	sock *s = tcp_v4_lookup(TCP_KT_PEER, htons(rport), TCP_KT_LOOPBACK, htons(lport), 1);
	if (s)
		tcp_sock_or_tw_put(s);
	return s != nullptr;
}
} // namespace

KTEST(tcp_timer_fin_wait2_orphan_becomes_a_bucket_or_is_reset)
{
	// 90 s of FIN-WAIT-2: after the timer's wait the last 30 s are spent as a bucket.
	sock *sk = fin_wait2_orphan(6300, 8300);
	KT_EXPECT(sk != nullptr);
	if (!sk)
		return;
	tcp_sk(sk)->fin_wait2_timeout = 9000;
	tcp_reset_keepalive_timer(sk, 3);
	unsigned long t = jiffies;
	sleep_until(t + 5);
	tcp_tw_bucket *tw = find_tw(6300, 8300);
	KT_EXPECT(tw != nullptr);
	if (tw) {
		KT_EXPECT_EQ(tw->tw_substate, TCP_FIN_WAIT2);
		KT_EXPECT(tw->tw_ttd - jiffies <= 3000 && tw->tw_ttd - jiffies >= 2990);
		KT_EXPECT_EQ(tw->rcv_nxt, 1000);
		tcp_tw_deschedule(tw);
		tcp_timewait_kill(tw);
	}
	KT_EXPECT(tcp_ktest_bucket(6300) == nullptr);

	// The default 60 s leave nothing beyond the timer's wait, and a negative time allows no
	// FIN-WAIT-2 at all: the peer is reset and the connection closed.
	static const int times[] = {0, -1};
	for (int fin : times) {
		sk = fin_wait2_orphan(6301, 8301);
		tcp_sk(sk)->fin_wait2_timeout = fin;
		tcp_reset_keepalive_timer(sk, 3);
		xmits = 0;
		sleep_until(jiffies + 5);
		KT_EXPECT(!hashed(6301, 8301));
		KT_EXPECT(tcp_ktest_bucket(6301) == nullptr);
	}
}

// --- diagnostics over netlink ---------------------------------------------------------------------

#include <abi/netlink.h>
#include <asm/uaccess.h>
#include <tavro/net/net.h>
#include <tavro/net/netlink.h>

namespace {

int kmsg(socket *sock, void *buf, int len, bool send)
{
	iovec iov = {(u32)(unsigned long)buf, (u32)len};
	msg_header m = {nullptr, 0, &iov, 1, nullptr, 0, (u32)MSG_DONTWAIT};
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	int r = send ? sock_sendmsg(sock, &m, len) : sock_recvmsg(sock, &m, len, MSG_DONTWAIT);
	set_fs(old);
	return r;
}

socket *diag_socket()
{
	socket *s = nullptr;
	if (sock_create(AF_NETLINK, SOCK_RAW, NETLINK_TCPDIAG, &s) < 0)
		return nullptr;
	netlink_address a = {AF_NETLINK, 0, 0, 0};
	s->ops->bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
	return s;
}

// A request: header, 60-byte body, optional filter attribute.
struct diag_request {
	netlink_header h;
	u8 family, src_len, dst_len, ext;
	u16 sport, dport;
	u32 src[4], dst[4];
	u32 ifindex;
	u32 cookie[2];
	u32 states, dbs;
	u8 bc[32];
};
static_assert(__builtin_offsetof(diag_request, bc) == 76);

diag_request diag_req(u16 flags, u32 states, u8 ext = 0)
{
	diag_request r;
	memset(&r, 0, sizeof r);
	r.h.length = 76;
	r.h.type = 18;
	r.h.flags = flags;
	r.h.sequence = 77;
	r.family = AF_INET;
	r.ext = ext;
	r.states = states;
	r.cookie[0] = r.cookie[1] = 0xffffffffu;
	return r;
}

// The replies of one request: the sockets' records (state, timer, ports) and the error code
// of an error message, if any.
struct diag_reply {
	int records = 0;
	int error = 1; // 1: no error message
	bool done = false;
	u8 state[8], timer[8];
	u16 sport[8], dport[8];
	u32 length[8];
	u8 body[8][200];
};

diag_reply diag_collect(socket *u)
{
	diag_reply rep;
	static u8 buf[4096];
	int n;
	while ((n = kmsg(u, buf, sizeof buf, false)) > 0) {
		for (int off = 0; off + 16 <= n;) {
			auto *h = reinterpret_cast<netlink_header *>(buf + off);
			if (h->type == NETLINK_MSG_ERROR) {
				memcpy(&rep.error, h + 1, 4);
			} else if (h->type == NETLINK_MSG_DONE) {
				rep.done = true;
			} else if (h->type == 18 && rep.records < 8) {
				int i = rep.records++;
				u8 *b = reinterpret_cast<u8 *>(h + 1);
				rep.state[i] = b[1];
				rep.timer[i] = b[2];
				memcpy(&rep.sport[i], b + 4, 2);
				memcpy(&rep.dport[i], b + 6, 2);
				rep.length[i] = h->length;
				memcpy(rep.body[i], b, h->length - 16 < 200 ? h->length - 16 : 200);
			}
			off += (int)NETLINK_ALIGN(h->length);
		}
	}
	return rep;
}

} // namespace

KTEST(tcp_diag_dumps_and_looks_up_hashed_socks)
{
	tcp_ktest_ready();
	socket *u = diag_socket();
	KT_EXPECT(u != nullptr);
	if (!u)
		return;

	// A listener, a connection with its retransmit timer armed, and a TIME-WAIT bucket.
	sock *lst = tcp_ktest_sock();
	tcp_ktest_addr(lst, 0, 6400, 0, 0);
	KT_EXPECT_EQ(tcp_v4_get_port(lst, 6400), 0);
	lst->state = TCP_LISTEN;
	tcp_v4_hash(lst);

	sock *est = tcp_ktest_sock();
	tcp_ktest_addr(est, TCP_KT_LOOPBACK, 6401, TCP_KT_PEER, 8401);
	KT_EXPECT_EQ(tcp_v4_get_port(est, 6401), 0);
	est->state = TCP_ESTABLISHED;
	tcp_v4_hash(est);
	tcp_sock *tp = tcp_sk(est);
	tp->rcv_nxt = 5000;
	tp->copied_seq = 4000;
	tp->write_seq = 300;
	tp->snd_una = 100;
	tp->rto_count = 2;
	tp->rto = 300;
	tp->srtt = 80;
	tp->ts_ok = tp->ws_ok = 1;
	tp->snd_wscale = 2;
	tp->rcv_wscale = 5;
	tcp_arm_xmit_timer(est, TIMER_RETRANS, 250);

	sock *old = tcp_ktest_sock();
	tcp_ktest_addr(old, TCP_KT_LOOPBACK, 6402, TCP_KT_PEER, 8402);
	old->reuse = 1;
	KT_EXPECT_EQ(tcp_v4_get_port(old, 6402), 0);
	tcp_ktest_establish(old);
	tcp_v4_hash(old);
	tcp_ktest_orphan(old);
	tcp_time_wait(old, TCP_TIME_WAIT, 0);

	// Everything: the listener first, then the connection and the bucket.
	diag_request r = diag_req(NETLINK_F_REQUEST | NETLINK_F_DUMP, 0xfff);
	KT_EXPECT_EQ(kmsg(u, &r, 76, true), 76);
	diag_reply rep = diag_collect(u);
	KT_EXPECT(rep.done);
	int found = 0;
	for (int i = 0; i < rep.records; i++) {
		u16 port = ntohs(rep.sport[i]);
		if (port == 6400) {
			found |= 1;
			KT_EXPECT_EQ(rep.state[i], TCP_LISTEN);
			KT_EXPECT_EQ(rep.timer[i], 0);
		} else if (port == 6401) {
			found |= 2;
			KT_EXPECT_EQ(rep.state[i], TCP_ESTABLISHED);
			KT_EXPECT_EQ(rep.timer[i], 1);
			KT_EXPECT_EQ(rep.body[i][3], 2); // rto_count
			KT_EXPECT_EQ(ntohs(rep.dport[i]), 8401);
			u32 v[5];
			memcpy(v, rep.body[i] + 52, 20);
			KT_EXPECT(v[0] <= 2500 && v[0] >= 2480); // expires, ms
			KT_EXPECT_EQ(v[1], 1000);              // rqueue
			KT_EXPECT_EQ(v[2], 200);               // wqueue
			KT_EXPECT_EQ(rep.length[i], 88);       // no attributes asked for
			u32 src, dst;
			memcpy(&src, rep.body[i] + 8, 4);
			memcpy(&dst, rep.body[i] + 24, 4);
			KT_EXPECT_EQ(src, TCP_KT_LOOPBACK);
			KT_EXPECT_EQ(dst, TCP_KT_PEER);
		} else if (port == 6402) {
			found |= 4;
			KT_EXPECT_EQ(rep.state[i], TCP_TIME_WAIT);
			KT_EXPECT_EQ(rep.timer[i], 3);
		}
	}
	KT_EXPECT_EQ(found, 7);

	// Listeners only.
	r = diag_req(NETLINK_F_REQUEST | NETLINK_F_DUMP, TCPF_LISTEN);
	kmsg(u, &r, 76, true);
	rep = diag_collect(u);
	for (int i = 0; i < rep.records; i++)
		KT_EXPECT_EQ(rep.state[i], TCP_LISTEN);
	// SYN-RECV alone reports nothing at all.
	r = diag_req(NETLINK_F_REQUEST | NETLINK_F_DUMP, TCPF_SYN_RECV);
	kmsg(u, &r, 76, true);
	rep = diag_collect(u);
	KT_EXPECT_EQ(rep.records, 0);
	KT_EXPECT(rep.done);

	// A filter program: remote port 8401 or above and at most 8401.
	r = diag_req(NETLINK_F_REQUEST | NETLINK_F_DUMP, 0xfff);
	u8 code[] = {4, 8, 20, 0, 0, 0, 0, 0, 5, 8, 12, 0, 0, 0, 0, 0};
	u16 p8401 = 8401;
	memcpy(code + 6, &p8401, 2);
	memcpy(code + 14, &p8401, 2);
	rtattr a = {(u16)(4 + sizeof code), 1};
	memcpy(r.bc, &a, 4);
	memcpy(r.bc + 4, code, sizeof code);
	r.h.length = 76 + 4 + sizeof code;
	kmsg(u, &r, (int)r.h.length, true);
	rep = diag_collect(u);
	KT_EXPECT_EQ(rep.records, 1);
	KT_EXPECT_EQ(ntohs(rep.sport[0]), 6401);
	// A program the audit refuses: EINVAL.
	code[1] = 2;
	memcpy(r.bc + 4, code, sizeof code);
	kmsg(u, &r, (int)r.h.length, true);
	rep = diag_collect(u);
	KT_EXPECT_EQ(rep.records, 0);
	KT_EXPECT_EQ(rep.error, -EINVAL);

	// The exact lookup, with both attributes; the reply's cookie names the sock.
	r = diag_req(NETLINK_F_REQUEST, 0, 3);
	r.sport = htons(6401);
	r.dport = htons(8401);
	r.src[0] = TCP_KT_LOOPBACK;
	r.dst[0] = TCP_KT_PEER;
	r.ifindex = 1;
	kmsg(u, &r, 76, true);
	rep = diag_collect(u);
	KT_EXPECT_EQ(rep.records, 1);
	KT_EXPECT_EQ(rep.length[0], 88 + 20 + 96);
	u32 cookie = 0;
	memcpy(&cookie, rep.body[0] + 44, 4);
	KT_EXPECT_EQ(cookie, (u32)(unsigned long)est);
	// The information record: state, retransmits, options, scales, rto in us, rtt in us.
	u8 *info = rep.body[0] + 72 + 20 + 4;
	KT_EXPECT_EQ(info[0], TCP_ESTABLISHED);
	KT_EXPECT_EQ(info[2], 2);
	KT_EXPECT_EQ(info[5], 1 | 4);
	KT_EXPECT_EQ(info[6], 2 | (5 << 4));
	u32 rto_us, rtt_us;
	memcpy(&rto_us, info + 8, 4);
	memcpy(&rtt_us, info + 68, 4);
	KT_EXPECT_EQ(rto_us, 3000000);
	KT_EXPECT_EQ(rtt_us, 100000);
	// A cookie that names another sock: ESTALE; no such connection: ENOENT.
	r.cookie[0] = (u32)(unsigned long)lst;
	r.cookie[1] = 0;
	kmsg(u, &r, 76, true);
	KT_EXPECT_EQ(diag_collect(u).error, -ESTALE);
	r = diag_req(NETLINK_F_REQUEST, 0);
	r.sport = htons(6499);
	r.src[0] = TCP_KT_LOOPBACK;
	kmsg(u, &r, 76, true);
	KT_EXPECT_EQ(diag_collect(u).error, -ENOENT);
	// 75 bytes: EINVAL; a message without the request flag: nothing.
	r = diag_req(NETLINK_F_REQUEST, 0);
	r.h.length = 75;
	kmsg(u, &r, 75, true);
	KT_EXPECT_EQ(diag_collect(u).error, -EINVAL);
	r = diag_req(0, 0);
	kmsg(u, &r, 76, true);
	rep = diag_collect(u);
	KT_EXPECT_EQ(rep.error, 1);
	KT_EXPECT_EQ(rep.records, 0);

	sock_release(u);
	tcp_tw_bucket *tw = nullptr;
	if (sock *s = tcp_v4_lookup(TCP_KT_PEER, htons(8402), TCP_KT_LOOPBACK, htons(6402), 1)) {
		tw = s->state == TCP_TIME_WAIT ? tcp_tw_of(s) : nullptr;
		tcp_sock_or_tw_put(s);
	}
	if (tw) {
		tcp_tw_deschedule(tw);
		tcp_timewait_kill(tw);
	}
	tcp_clear_xmit_timers(est);
	est->state = TCP_CLOSE;
	tcp_ktest_free(est);
	lst->state = TCP_CLOSE;
	tcp_ktest_free(lst);
}
