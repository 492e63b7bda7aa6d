// TIME-WAIT buckets: a closing connection's stand-in in the hash tables, and the two timer
// structures that kill them: a 32-slot calendar of 16 ticks for recycled buckets and an
// 8-slot death row of 750 ticks for the ordinary 60-second wait.
#include "tcp_ack_rules.h"
#include "tcp_internal.h"
#include "tcp_rules.h"

#include <tavro/net/inet.h>
#include <tavro/net/snmp.h>
#include <tavro/printk.h>
#include <tavro/time.h>
#include <tavro/slab.h>

// Replaces a closing sock with a small bucket that answers or drops late segments until a timer
// kills it. tcp_time_wait copies the sock's state, links the bucket into the hash and port lists,
// and tcp_tw_schedule files it by remaining time in a slot of one of two structures. Hash linkage
// and schedule hold one reference each; a null pprev or tw_pprev_death marks that link as gone, so
// neither is dropped twice. A bucket ends early in a fixed order: deschedule, kill, then drop the
// caller's own reference.
tcp_tw_bucket *tcp_twcal_row[TCP_TWCAL_SLOTS];
// -1 while the calendar is idle; otherwise the slot whose time is tcp_twcal_jiffie. The two change
// together.
int tcp_twcal_hand = -1;
u32 tcp_twcal_jiffie;
timer tcp_twcal_timer = TIMER_INITIALIZER(tcp_twcal_tick, 0, 0);
tcp_tw_bucket *tcp_tw_death_row[TCP_TWKILL_SLOTS];
int tcp_tw_death_row_slot;
timer tcp_tw_timer = TIMER_INITIALIZER(tcp_twkill, 0, 0);
// Scheduled buckets in both structures together; tcp_tw_timer is armed when it leaves 0 and
// deleted when it returns there.
int tcp_tw_count;

void tcp_tw_put(tcp_tw_bucket *tw)
{
	bool last;
	{
		irq_leaf_guard g;
		// The zero test belongs to the guarded decrement, so just one caller sees the last
		// reference go; the free itself runs outside the guard.
		last = --tw->refcount == 0;
	}
	if (last)
		kmem_cache_free(tcp_timewait_cachep, tw);
}

void tcp_timewait_kill(tcp_tw_bucket *tw)
{
	if (!tw->pprev)
		return;
	if (tw->next)
		tw->next->pprev = tw->pprev;
	*tw->pprev = tw->next;
	tw->pprev = nullptr;

	if (tcp_bind_bucket *tb = tw->tw_bind_bucket) {
		if (tw->bind_next)
			tw->bind_next->bind_pprev = tw->bind_pprev;
		*tw->bind_pprev = tw->bind_next;
		tw->tw_bind_bucket = nullptr;
		// The last owner has left, so the port's bind bucket is unlinked and freed with it.
		if (!tb->owners) {
			if (tb->next)
				tb->next->pprev = tb->pprev;
			*tb->pprev = tb->next;
			kmem_cache_free(tcp_bucket_cachep, tb);
		}
	}
	tcp_tw_put(tw); // the hash reference
}

void __tcp_tw_hashdance(sock *sk, tcp_tw_bucket *tw)
{
	// The bucket is linked into the sock lists through this sock view of itself.
	sock *twsk = tcp_tw_sock(tw);

	// The bucket joins the port's owners in front; the sock stays there until tcp_finish.
	auto *tb = reinterpret_cast<tcp_bind_bucket *>(sk->prev);
	TCP_ASSERT(sk->prev!=NULL);
	tw->tw_bind_bucket = tb;
	if (tb) {
		if ((tw->bind_next = tb->owners))
			tb->owners->bind_pprev = &tw->bind_next;
		tb->owners = twsk;
		tw->bind_pprev = &tb->owners;
	} else {
		tw->bind_next = nullptr;
		tw->bind_pprev = nullptr;
	}

	if (sk->pprev) {
		if (sk->next)
			sk->next->pprev = sk->pprev;
		*sk->pprev = sk->next;
		sk->pprev = nullptr;
		sk->prot->stats[0].inuse--;
	}

	// Buckets live in the upper half of the table: with a size of 1024, slot 5 maps to chain 1029.
	sock **head = &tcp_hashinfo.established_hash[tw->tw_hashent +
						     tcp_hashinfo.established_hash_size].chain;
	if ((tw->next = *head))
		(*head)->pprev = &tw->next;
	*head = twsk;
	tw->pprev = head;
	irq_leaf_guard g;
	tw->refcount++; // the hash linkage
}

void tcp_time_wait(sock *sk, int substate, int timeo)
{
	tcp_sock *tp = tcp_sk(sk);
	int recycle_ok = 0;
	if (sysctl_tcp_tw_recycle && tp->ts_recent_stamp)
		recycle_ok = tcp_v4_remember_stamp(sk);

	tcp_tw_bucket *tw = nullptr;
	// At the limit, or when the allocation fails, the sock is finished below without any TIME-WAIT
	// stage.
	if (tcp_tw_count < sysctl_tcp_max_tw_buckets)
		tw = static_cast<tcp_tw_bucket *>(kmem_cache_alloc(tcp_timewait_cachep, gfp_atomic));

	if (tw) {
		int rto35 = tcp_tw_rto35((int)tp->rto);
		tw->daddr = sk->daddr;
		tw->bound_addr = sk->bound_addr;
		tw->bound_ifindex = sk->bound_ifindex;
		tw->num = sk->num;
		tw->sport = sk->sport;
		tw->dport = sk->dport;
		tw->family = sk->family;
		tw->reuse = sk->reuse;
		tw->state = TCP_TIME_WAIT;
		tw->tw_substate = (u8)substate;
		tw->tw_rcv_wscale = tp->rcv_wscale;
		tw->refcount = 1;
		tw->tw_hashent = sk->hash_slot;
		tw->rcv_nxt = tp->rcv_nxt;
		tw->snd_nxt = tp->snd_nxt;
		// What is left of the advertised window: rcv_wup 1000, rcv_wnd 5000 and rcv_nxt 3000 leave
		// 3000; a negative rest is stored as 0.
		s32 wnd = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
		tw->rcv_wnd = wnd > 0 ? (u32)wnd : 0;
		tw->ts_recent = tp->ts_recent;
		tw->ts_recent_stamp = tp->ts_recent_stamp;
		tw->tw_pprev_death = nullptr;
		tw->tw_next_death = nullptr;
		tw->next = nullptr;
		tw->pprev = nullptr;

		local_bh_disable();
		__tcp_tw_hashdance(sk, tw);
		local_bh_enable();

		if (timeo < rto35)
			timeo = rto35;
		if (recycle_ok) {
			tw->tw_timeout = rto35;
		} else {
			// Without recycling a true TIME-WAIT gets the full length, whatever the caller asked;
			// a FIN-WAIT-2 bucket keeps its own timeo, raised to rto35 if shorter.
			tw->tw_timeout = TCP_TIMEWAIT_LEN;
			if (substate == TCP_TIME_WAIT)
				timeo = TCP_TIMEWAIT_LEN;
		}
		tcp_tw_schedule(tw, timeo);
		// Drops the creator's reference; the hash and the schedule now keep the bucket alive, so
		// it must not be touched after this.
		tcp_tw_put(tw);
	} else if (net_ratelimit()) {
		printk("<6>TCP: time wait bucket table overflow\n");
	}

	tcp_update_metrics(sk);
	tcp_finish(sk);
}

// Unlinks a scheduled bucket from its slot list.
static void tcp_tw_unlink_death(tcp_tw_bucket *tw)
{
	if (tw->tw_next_death)
		tw->tw_next_death->tw_pprev_death = tw->tw_pprev_death;
	*tw->tw_pprev_death = tw->tw_next_death;
	tw->tw_pprev_death = nullptr;
}

void tcp_tw_schedule(tcp_tw_bucket *tw, int timeo)
{
	tcp_tw_place where = tcp_tw_where(timeo);
	tcp_tw_bucket **tpp;

	local_bh_disable();
	// Moving a scheduled bucket reuses the reference its old slot held; a first scheduling takes a
	// new one.
	if (tw->tw_pprev_death) {
		tcp_tw_unlink_death(tw);
		tcp_tw_count--;
	} else {
		irq_leaf_guard g;
		tw->refcount++; // the schedule
	}

	if (!where.calendar) {
		tw->tw_ttd = (u32)(jiffies + timeo);
		// The slot is an offset from the one killed next: 6 + 3 wraps to slot 1 of 8.
		tpp = &tcp_tw_death_row[(tcp_tw_death_row_slot + where.slot) & (TCP_TWKILL_SLOTS - 1)];
	} else {
		int slot = where.slot;
		tw->tw_ttd = (u32)(jiffies + where.ticks);
		// An idle calendar restarts at slot 0 with the present time, so the offset serves directly
		// as the index.
		if (tcp_twcal_hand < 0) {
			tcp_twcal_hand = 0;
			tcp_twcal_jiffie = (u32)jiffies;
			tcp_twcal_timer.expires = tcp_twcal_jiffie + where.ticks;
			add_timer(&tcp_twcal_timer);
		} else {
			// The timer is only ever pulled earlier here; pushing it back would delay buckets
			// already waiting.
			if (time_after(tcp_twcal_timer.expires, jiffies + where.ticks))
				mod_timer(&tcp_twcal_timer, jiffies + where.ticks);
			slot = (tcp_twcal_hand + slot) & (TCP_TWCAL_SLOTS - 1);
		}
		tpp = &tcp_twcal_row[slot];
	}

	if ((tw->tw_next_death = *tpp))
		(*tpp)->tw_pprev_death = &tw->tw_next_death;
	*tpp = tw;
	tw->tw_pprev_death = tpp;

	if (tcp_tw_count++ == 0)
		mod_timer(&tcp_tw_timer, jiffies + TCP_TW_PERIOD);
	local_bh_enable();
}

void tcp_tw_deschedule(tcp_tw_bucket *tw)
{
	local_bh_disable();
	// Does nothing for an unscheduled bucket. The put may drop the last reference, so a caller
	// that goes on using the bucket needs its own.
	if (tw->tw_pprev_death) {
		tcp_tw_unlink_death(tw);
		tcp_tw_put(tw);
		if (--tcp_tw_count == 0)
			del_timer(&tcp_tw_timer);
	}
	local_bh_enable();
}

// Kills every bucket of one slot list; the number killed.
static int tcp_tw_kill_list(tcp_tw_bucket **list)
{
	int killed = 0;
	while (tcp_tw_bucket *tw = *list) {
		*list = tw->tw_next_death;
		if (*list)
			(*list)->tw_pprev_death = list;
		tw->tw_pprev_death = nullptr;
		// The schedule's reference keeps the bucket valid while the kill drops the hash's.
		// tcp_tw_count is left to the callers, which subtract the returned number.
		tcp_timewait_kill(tw);
		tcp_tw_put(tw); // the schedule
		killed++;
	}
	return killed;
}

void tcp_twkill(unsigned long)
{
	if (!tcp_tw_count)
		return;
	int killed = tcp_tw_kill_list(&tcp_tw_death_row[tcp_tw_death_row_slot]);
	tcp_tw_death_row_slot = (tcp_tw_death_row_slot + 1) & (TCP_TWKILL_SLOTS - 1);
	// Calendar buckets count here too, so the timer may run on with an empty death row.
	if ((tcp_tw_count -= killed) != 0)
		mod_timer(&tcp_tw_timer, jiffies + TCP_TW_PERIOD);
	NET_ADD_STATS_BH(TimeWaited, killed);
}

void tcp_twcal_tick(unsigned long)
{
	if (tcp_twcal_hand < 0)
		return;
	int killed = 0;
	u32 now = (u32)jiffies;
	u32 j = tcp_twcal_jiffie;
	int slot = tcp_twcal_hand;
	bool armed = false, moved = false;
	for (int n = 0; n < TCP_TWCAL_SLOTS; n++) {
		// The signed difference survives a jiffies wrap. With the hand on slot 5 at 1000 and now
		// 1040, slots 5 to 7 (1000, 1016, 1032) are killed and the hand moves to slot 8 at 1048;
		// if slot 10 is the next occupied one, the timer is set for 1080.
		if ((s32)(j - now) <= 0) {
			killed += tcp_tw_kill_list(&tcp_twcal_row[slot]);
		} else {
			// The hand moves to the first slot still in the future.
			if (!moved) {
				moved = true;
				tcp_twcal_jiffie = j;
				tcp_twcal_hand = slot;
			}
			if (tcp_twcal_row[slot]) {
				mod_timer(&tcp_twcal_timer, j);
				armed = true;
				break;
			}
		}
		j += TCP_TW_RECYCLE_TICK;
		slot = (slot + 1) & (TCP_TWCAL_SLOTS - 1);
	}
	// No occupied slot remains, so the calendar goes idle and the next scheduling starts it
	// afresh.
	if (!armed)
		tcp_twcal_hand = -1;
	if ((tcp_tw_count -= killed) == 0)
		del_timer(&tcp_tw_timer);
	NET_ADD_STATS_BH(TimeWaitKilled, killed);
}

// --- segments that hit a bucket --------------------------------------------------------------

tcp_tw_status tcp_timewait_state_process(tcp_tw_bucket *tw, skbuff *skb, const u8 *th,
					 unsigned len)
{
	// Entered with a reference held for the caller: TCP_TW_SUCCESS and TCP_TW_RST return with it
	// dropped, TCP_TW_ACK and TCP_TW_SYN with it still held.
	tcp_skb_cb *cb = TCP_SKB_CB(skb);
	const u8 flags = th[13];
	const bool rst = flags & TCPCB_FLAG_RST, syn = flags & TCPCB_FLAG_SYN,
		   ack = flags & TCPCB_FLAG_ACK, fin = flags & TCPCB_FLAG_FIN;
	const s32 now_sec = (s32)xtime.tv_sec;
	bool paws_reject = false;
	tcp_opt_record tmp = {};

	// The header length is in 32-bit words, so more than 5 means options are present. Otherwise
	// tmp stays zeroed and saw_ts reads as false.
	if ((th[12] >> 4) > 5 && tw->ts_recent_stamp) {
		tcp_parse_options(skb, &tmp, 0);
		if (tmp.saw_ts)
			paws_reject = tcp_paws_reject(tmp.rcv_tsval, tw->ts_recent, now_sec,
						      tw->ts_recent_stamp, rst);
	}

	if (tw->tw_substate == TCP_FIN_WAIT2) {
		// The orphan waits for the peer's FIN; anything else new is answered with a reset.
		if (paws_reject ||
		    !tcp_in_window(cb->seq, cb->end_seq, tw->rcv_nxt, tw->rcv_nxt + tw->rcv_wnd))
			return TCP_TW_ACK;
		if (rst)
			goto kill;
		if (syn && !before(cb->seq, tw->rcv_nxt))
			goto kill_with_rst;
		// Old data and empty segments bring nothing new: they are dropped and the wait runs on
		// unchanged.
		if (!after(cb->end_seq, tw->rcv_nxt) || cb->end_seq == cb->seq) {
			tcp_tw_put(tw);
			return TCP_TW_SUCCESS;
		}
		// Only a FIN that adds no new data passes: with rcv_nxt 5000 it must end at 5001, while
		// one carrying ten new bytes ends at 5011 and draws a reset.
		if (!fin || cb->end_seq != tw->rcv_nxt + 1)
			goto kill_with_rst;

		tw->tw_substate = TCP_TIME_WAIT;
		tw->rcv_nxt = cb->end_seq;
		if (tmp.saw_ts) {
			tw->ts_recent_stamp = now_sec;
			tw->ts_recent = tmp.rcv_tsval;
		}
		if (tw->family == AF_INET && sysctl_tcp_tw_recycle && tw->ts_recent_stamp &&
		    tcp_v4_tw_remember_stamp(tw))
			tcp_tw_schedule(tw, tw->tw_timeout);
		else
			tcp_tw_schedule(tw, TCP_TIMEWAIT_LEN);
		return TCP_TW_ACK;
	}

	if (!paws_reject && cb->seq == tw->rcv_nxt && (cb->seq == cb->end_seq || rst)) {
		// An in-window reset assassinates the wait unless the resets are ignored.
		if (rst && !sysctl_tcp_rfc1337) {
			tcp_tw_deschedule(tw);
			tcp_timewait_kill(tw);
			tcp_tw_put(tw);
			return TCP_TW_SUCCESS;
		}
		// An empty segment exactly at rcv_nxt, or a reset that is being ignored, restarts the full
		// wait.
		tcp_tw_schedule(tw, TCP_TIMEWAIT_LEN);
		if (tmp.saw_ts) {
			tw->ts_recent = tmp.rcv_tsval;
			tw->ts_recent_stamp = now_sec;
		}
		tcp_tw_put(tw);
		return TCP_TW_SUCCESS;
	}

	// A new connection may reuse the pair if its SYN lies beyond the old sequence space or carries
	// a newer timestamp: ts_recent 900 against 905 gives -5. The initial sequence number travels
	// to the caller in cb->when.
	if (syn && !rst && !ack && !paws_reject &&
	    (after(cb->seq, tw->rcv_nxt) || (tmp.saw_ts && (s32)(tw->ts_recent - tmp.rcv_tsval) < 0))) {
		cb->when = tcp_tw_isn(tw->snd_nxt);
		return TCP_TW_SYN;
	}

	if (paws_reject)
		NET_INC_STATS_BH(PAWSEstabRejected);
	if (!rst) {
		// A bare SYN with an old sequence does not prolong the wait.
		if (paws_reject || ack)
			tcp_tw_schedule(tw, TCP_TIMEWAIT_LEN);
		return TCP_TW_ACK;
	}
	// A reset that fits none of the cases above is dropped without an answer and leaves the wait
	// as it was.
	tcp_tw_put(tw);
	return TCP_TW_SUCCESS;

kill:
	tcp_tw_deschedule(tw);
	tcp_timewait_kill(tw);
	tcp_tw_put(tw);
	return TCP_TW_SUCCESS;
kill_with_rst:
	tcp_tw_deschedule(tw);
	tcp_timewait_kill(tw);
	tcp_tw_put(tw);
	return TCP_TW_RST;
}
