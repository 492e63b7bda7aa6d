// Data reception: acceptable segments into the receive queue or a waiting reader, data beyond a
// gap into the out-of-order queue with the SACK and D-SACK blocks that describe it, compaction
// and pruning when receive memory runs out, FIN and RST, urgent data and the ACK decision.
#include "tcp_data_rules.h"
#include "tcp_internal.h"
#include "tcp_recv_fast.h"
#include "tcp_tune_rules.h"

#include <tavro/net/byteorder.h>
#include <tavro/mmzone.h>
#include <tavro/net/snmp.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/string.h>
#include <tavro/task.h>

// The band of the asynchronous notice when the connection is hung up.
#define TCP_POLL_HUP 0x20006
#define TCP_POLL_PRI 0x20005

// A collapsed buffer fills one page: what is left after the head record, the data trailer and
// alignment, less the header room it copies.
#define TCP_COLLAPSE_ROOM 3861

static int tcp_doff(const u8 *th)
{
	return (tcp_hdr(th)->doff_res >> 4) * 4;
}

static u32 tcp_open_window(const tcp_sock *tp)
{
	return tcp_receive_window(tp->rcv_wup, tp->rcv_wnd, tp->rcv_nxt);
}

void tcp_charge_recv(skbuff *skb, sock *sk)
{
	tcp_charge_recv_inline(skb, sk);
}

static bool tcp_rmem_schedule(sock *sk, skbuff *skb)
{
	return (s32)skb->truesize <= sk->forward_alloc ||
	       tcp_mem_schedule(sk, (int)skb->truesize, TCP_MEM_RECV);
}

// --- D-SACK --------------------------------------------------------------------------------------

static void tcp_dsack_set(tcp_sock *tp, u32 seq, u32 end_seq)
{
	if (!(tp->sack_ok & TCP_SACK_OK) || !sysctl_tcp_dsack)
		return;
	if (before(seq, tp->rcv_nxt))
		NET_INC_STATS_BH(TCPDSACKOldSent);
	else
		NET_INC_STATS_BH(TCPDSACKOfoSent);
	tp->dsack_pending = 1;
	tp->dsack_block[0] = seq;
	tp->dsack_block[1] = end_seq;
	int n = tp->sack_count + 1, room = 4 - tp->ts_ok;
	tp->sacks_to_send = (u8)(n < room ? n : room);
}

static void tcp_dsack_extend(tcp_sock *tp, u32 seq, u32 end_seq)
{
	if (!tp->dsack_pending)
		tcp_dsack_set(tp, seq, end_seq);
	else
		tcp_sack_extend(tp->dsack_block, seq, end_seq);
}

static void tcp_sack_reset(tcp_sock *tp)
{
	tp->dsack_pending = 0;
	tp->sack_count = 0;
	tp->sacks_to_send = 0;
}

// --- SACK blocks ---------------------------------------------------------------------------------

static void tcp_sack_new_ofo_skb(sock *sk, u32 seq, u32 end_seq)
{
	tcp_sack_new_ofo(*tcp_sk(sk), seq, end_seq);
}

static void tcp_sack_remove(tcp_sock *tp)
{
	if (skb_queue_empty(&tp->ofo_queue)) {
		tp->sack_count = 0;
		tp->sacks_to_send = tp->dsack_pending;
		return;
	}
	// A block rcv_nxt reached must lie wholly below it: the queue holds no byte under rcv_nxt.
	if (tcp_sack_drop_covered(*tp, tp->rcv_nxt))
		net_assert_failed("!before(tp->rcv_nxt, sp->end_seq)", __FILE__, __LINE__);
}

// --- the ACK decision ----------------------------------------------------------------------------

static bool tcp_in_quickack_mode(const tcp_sock *tp)
{
	return tp->ack_quick && !tp->ack_pingpong;
}

void tcp_ack_decision(sock *sk, int ofo_possible)
{
	tcp_sock *tp = tcp_sk(sk);
	// A full segment more than the last window update, and the right edge would move: the
	// peer may be waiting for the window.
	if ((tp->rcv_nxt - tp->rcv_wup > tp->ack_rcv_mss && __tcp_select_window(sk) >= tp->rcv_wnd) ||
	    tcp_in_quickack_mode(tp) || (ofo_possible && !skb_queue_empty(&tp->ofo_queue)))
		tcp_send_ack(sk);
	else
		tcp_send_delayed_ack(sk);
}

void tcp_send_dupack(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_skb_cb *cb = TCP_SKB_CB(skb);
	if (cb->end_seq != cb->seq && before(cb->seq, tp->rcv_nxt)) {
		NET_INC_STATS_BH(DelayedACKLost);
		tcp_enter_quickack_mode(tp);
		if ((tp->sack_ok & TCP_SACK_OK) && sysctl_tcp_dsack) {
			u32 end_seq = after(cb->end_seq, tp->rcv_nxt) ? tp->rcv_nxt : cb->end_seq;
			tcp_dsack_set(tp, cb->seq, end_seq);
		}
	}
	tcp_send_ack(sk);
}

// --- FIN and RST ---------------------------------------------------------------------------------

void tcp_fin(skbuff *skb, sock *sk, const u8 *th)
{
	tcp_sock *tp = tcp_sk(sk);

	tp->ack_pending |= TCP_ACK_SCHED;
	sk->shutdown |= RCV_SHUTDOWN;
	sk->done = 1;

	switch (sk->state) {
	case TCP_SYN_RECV:
	case TCP_ESTABLISHED:
		tcp_change_state(sk, TCP_CLOSE_WAIT);
		tp->ack_pingpong = 1;
		break;
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
	case TCP_LAST_ACK:
		// A retransmission of a FIN already taken.
		break;
	case TCP_FIN_WAIT1:
		// Both FINs crossed: ours still waits for its acknowledgement.
		tcp_send_ack(sk);
		tcp_change_state(sk, TCP_CLOSING);
		break;
	case TCP_FIN_WAIT2:
		tcp_send_ack(sk);
		tcp_time_wait(sk, TCP_TIME_WAIT, 0);
		break;
	default:
		printk("tcp_fin: Impossible, sk->state=%d\n", sk->state);
		break;
	}

	// Nothing the peer sent after its FIN is data.
	__skb_queue_purge(&tp->ofo_queue);
	if (tp->sack_ok & TCP_SACK_OK)
		tcp_sack_reset(tp);
	tcp_mem_reclaim(sk);

	if (!sk->dead) {
		sk->state_change(sk);
		if (sk->shutdown == SHUTDOWN_MASK || sk->state == TCP_CLOSE)
			sk_wake_async(sk, SOCK_WAKE_WAITD, TCP_POLL_HUP);
		else
			sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
	}
}

void tcp_reset(sock *sk)
{
	switch (sk->state) {
	case TCP_SYN_SENT:
		sk->err = ECONNREFUSED;
		break;
	case TCP_CLOSE_WAIT:
		sk->err = EPIPE;
		break;
	case TCP_CLOSE:
		return;
	default:
		sk->err = ECONNRESET;
	}
	if (!sk->dead)
		sk->error_report(sk);
	tcp_finish(sk);
}

// --- urgent data ---------------------------------------------------------------------------------

void tcp_check_urg(sock *sk, const u8 *th)
{
	tcp_sock *tp = tcp_sk(sk);
	const tcphdr *h = tcp_hdr(th);
	u32 ptr = tcp_urg_seq(ntohs(h->urg_ptr), ntohl(h->seq), sysctl_tcp_stdurg);

	if (after(tp->copied_seq, ptr)) // already read
		return;
	if (before(ptr, tp->rcv_nxt)) // a pointer into data already taken is not replayed
		return;
	if (tp->urg_data && !after(ptr, tp->rcv_up)) // not newer than the one we hold
		return;

	if (sk->owner) {
		if (sk->owner > 0)
			kill_proc(sk->owner, SIGURG, 1);
		else
			kill_pg(-sk->owner, SIGURG, 1);
		sk_wake_async(sk, SOCK_WAKE_URG, TCP_POLL_PRI);
	}

	// The byte just read was the old urgent one and a new pointer arrives: the old byte is not
	// to be read inline any more, so step over it.
	if (tp->rcv_up == tp->copied_seq && tp->urg_data && !sk->oob_inline &&
	    tp->copied_seq != tp->rcv_nxt) {
		skbuff *skb = skb_peek(&sk->receive_queue);
		tp->copied_seq++;
		if (skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq)) {
			__skb_unlink(skb, &sk->receive_queue);
			kfree_skb(skb);
		}
	}

	tp->urg_data = TCP_URG_NOTYET;
	tp->rcv_up = ptr;
	tp->prediction_word = 0;
}

// tcp_urg's work, for a segment with the urgent flag or a sock whose urgent byte is still to
// come.
static __attribute__((noinline)) void tcp_urg_work(sock *sk, skbuff *skb, const u8 *th)
{
	tcp_sock *tp = tcp_sk(sk);
	const tcphdr *h = tcp_hdr(th);

	if (h->flags & TCPCB_FLAG_URG)
		tcp_check_urg(sk, th);

	if (tp->urg_data == TCP_URG_NOTYET) {
		u32 off = tp->rcv_up - ntohl(h->seq) + (u32)tcp_doff(th) -
			  ((h->flags & TCPCB_FLAG_SYN) ? 1 : 0);
		if (off < skb->len) {
			u8 byte;
			if (skb_copy_bits(skb, (int)off, &byte, 1))
				BUG();
			tp->urg_data = (u16)(TCP_URG_VALID | byte);
			if (!sk->dead)
				sk->data_ready(sk, 0);
		}
	}
}

void tcp_urg(sock *sk, skbuff *skb, const u8 *th)
{
	// Most segments have nothing urgent for a sock that waits for nothing urgent: they return
	// without a frame.
	if ((tcp_hdr(th)->flags & TCPCB_FLAG_URG) || tcp_sk(sk)->urg_data == TCP_URG_NOTYET)
		tcp_urg_work(sk, skb, th);
}

// --- copies for the receive fast path (tcp_copy_to_iovec: tcp_recv_fast.h) ---------------------

static int tcp_checksum_complete(skbuff *skb)
{
	return csum_fold(skb_checksum(skb, 0, (int)skb->len, skb->csum));
}

int __tcp_checksum_complete_user(sock *sk, skbuff *skb)
{
	// The owner's own context: let the receive softirq run meanwhile.
	if (sk->lock.users) {
		local_bh_enable();
		int r = tcp_checksum_complete(skb);
		local_bh_disable();
		return r;
	}
	return tcp_checksum_complete(skb);
}

// --- compaction and pruning --------------------------------------------------------------------------

static bool tcp_syn_or_fin(const skbuff *skb)
{
	return tcp_hdr(skb->h)->flags & (TCPCB_FLAG_SYN | TCPCB_FLAG_FIN);
}

static void tcp_collapse_drop(skbuff *skb)
{
	__skb_unlink(skb, skb->list);
	kfree_skb(skb);
	NET_INC_STATS_BH(TCPRcvCollapsed);
}

// Recopies the bytes [start, end) held by the run head .. tail (tail excluded; it may be the
// queue itself) into as few page-sized buffers as they fill, so that buffers whose true size is
// large against their data stop eating the window.
static void tcp_collapse(sock *sk, skbuff *head, skbuff *tail, u32 start, u32 end)
{
	skbuff *skb = head;

	while (skb != tail) {
		if (!before(start, TCP_SKB_CB(skb)->end_seq)) { // nothing new in it
			skbuff *next = skb->next;
			tcp_collapse_drop(skb);
			skb = next;
			continue;
		}
		// The first worth recopying: bloated, reaching below start, or not followed
		// seamlessly by the next one.
		if (!tcp_syn_or_fin(skb) &&
		    (tcp_window_share((int)skb->truesize, sysctl_tcp_adv_win_scale) > (int)skb->len ||
		     before(TCP_SKB_CB(skb)->seq, start) ||
		     (skb->next != tail && TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb->next)->seq)))
			break;
		start = TCP_SKB_CB(skb)->end_seq;
		skb = skb->next;
	}
	if (skb == tail || tcp_syn_or_fin(skb))
		return;

	while (before(start, end)) {
		int header = skb_headroom(skb);
		int copy = (TCP_COLLAPSE_ROOM - header) & ~15;
		if (copy < 0)
			return;
		if ((int)(end - start) < copy)
			copy = (int)(end - start);
		skbuff *nskb = alloc_skb((unsigned)(copy + header), gfp_atomic);
		if (!nskb)
			return;
		skb_reserve(nskb, (unsigned)header);
		memcpy(nskb->head, skb->head, (size_t)header);
		nskb->nh = nskb->head + (skb->nh - skb->head);
		nskb->h = nskb->head + (skb->h - skb->head);
		nskb->mac = nskb->head + (skb->mac - skb->head);
		memcpy(nskb->cb, skb->cb, sizeof(skb->cb));
		TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->end_seq = start;
		__skb_insert(nskb, skb);
		tcp_charge_recv(nskb, sk);

		while (copy > 0) {
			int offset = (int)(start - TCP_SKB_CB(skb)->seq);
			int size = (int)(TCP_SKB_CB(skb)->end_seq - start);
			if (offset < 0)
				BUG();
			if (size > 0) {
				if (size > copy)
					size = copy;
				if (skb_copy_bits(skb, offset, skb_put(nskb, (unsigned)size), size))
					BUG();
				TCP_SKB_CB(nskb)->end_seq += (u32)size;
				copy -= size;
				start += (u32)size;
			}
			if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
				skbuff *next = skb->next;
				tcp_collapse_drop(skb);
				skb = next;
				if (skb == tail || tcp_syn_or_fin(skb))
					return;
			}
		}
	}
}

// Each run of touching or overlapping segments of the out-of-order queue is collapsed.
static void tcp_collapse_ofo_queue(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	skbuff *anchor = skb_queue_anchor(&tp->ofo_queue);
	skbuff *skb = skb_peek(&tp->ofo_queue);
	if (!skb)
		return;

	u32 start = TCP_SKB_CB(skb)->seq, end = TCP_SKB_CB(skb)->end_seq;
	skbuff *head = skb;
	for (;;) {
		skb = skb->next;
		if (skb == anchor || after(TCP_SKB_CB(skb)->seq, end) ||
		    before(TCP_SKB_CB(skb)->end_seq, start)) {
			tcp_collapse(sk, head, skb, start, end);
			head = skb;
			if (skb == anchor)
				break;
			start = TCP_SKB_CB(skb)->seq;
			end = TCP_SKB_CB(skb)->end_seq;
		} else {
			if (before(TCP_SKB_CB(skb)->seq, start))
				start = TCP_SKB_CB(skb)->seq;
			if (after(TCP_SKB_CB(skb)->end_seq, end))
				end = TCP_SKB_CB(skb)->end_seq;
		}
	}
}

int tcp_prune_queue(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);

	if (sk->debug)
		printk("<7>prune_queue: c=%x\n", tp->copied_seq);
	NET_INC_STATS_BH(PruneCalled);

	if (sk->rmem_alloc >= sk->rcvbuf)
		tcp_clamp_window(sk, tp);
	else if (tcp_memory_pressure) {
		u32 cap = 4u * tp->adv_mss;
		if (tp->rcv_ssthresh > cap)
			tp->rcv_ssthresh = cap;
	}

	tcp_collapse_ofo_queue(sk);
	tcp_collapse(sk, sk->receive_queue.next, skb_queue_anchor(&sk->receive_queue),
		     tp->copied_seq, tp->rcv_nxt);
	tcp_mem_reclaim(sk);

	if (sk->rmem_alloc <= sk->rcvbuf)
		return 0;

	// Compaction was not enough: what lies beyond the gap goes (the peer sends it again).
	if (!skb_queue_empty(&tp->ofo_queue)) {
		NET_ADD_STATS_BH(OfoPruned, skb_queue_len(&tp->ofo_queue));
		__skb_queue_purge(&tp->ofo_queue);
		if (tp->sack_ok & TCP_SACK_OK)
			tcp_sack_reset(tp);
		tcp_mem_reclaim(sk);
		if (sk->rmem_alloc <= sk->rcvbuf)
			return 0;
	}

	NET_INC_STATS_BH(RcvPruned);
	tp->prediction_word = 0;
	return -1;
}

// Room for one more segment on the receive side, pruning when the sock is over its limit.
static bool tcp_make_room(sock *sk, skbuff *skb)
{
	if (sk->rmem_alloc > sk->rcvbuf || !tcp_rmem_schedule(sk, skb)) {
		if (tcp_prune_queue(sk) < 0 || !tcp_rmem_schedule(sk, skb))
			return false;
	}
	return true;
}

// --- the queues ----------------------------------------------------------------------------------

// Out-of-order segments that rcv_nxt has reached move to the receive queue.
static void tcp_ofo_queue(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 dsack_high = tp->rcv_nxt;

	while (skbuff *skb = skb_peek(&tp->ofo_queue)) {
		tcp_skb_cb *cb = TCP_SKB_CB(skb);
		if (after(cb->seq, tp->rcv_nxt))
			break;

		if (before(cb->seq, dsack_high)) {
			u32 dsack = dsack_high;
			if (before(cb->end_seq, dsack_high))
				dsack_high = cb->end_seq;
			tcp_dsack_extend(tp, cb->seq, dsack);
		}

		if (!after(cb->end_seq, tp->rcv_nxt)) {
			if (sk->debug)
				printk("<7>ofo packet was already received \n");
			__skb_unlink(skb, &tp->ofo_queue);
			kfree_skb(skb);
			continue;
		}
		if (sk->debug)
			printk("<7>ofo requeuing : rcv_next %X seq %X - %X\n", tp->rcv_nxt, cb->seq,
			       cb->end_seq);
		__skb_unlink(skb, &tp->ofo_queue);
		__skb_queue_tail(&sk->receive_queue, skb);
		tp->rcv_nxt = cb->end_seq;
		if (tcp_hdr(skb->h)->flags & TCPCB_FLAG_FIN)
			tcp_fin(skb, sk, skb->h);
	}
}

// A segment beyond rcv_nxt: into the out-of-order queue, in sequence order and with no segment
// wholly inside another, and into the SACK blocks.
static __attribute__((noinline)) void tcp_data_queue_ofo(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 seq = TCP_SKB_CB(skb)->seq, end_seq = TCP_SKB_CB(skb)->end_seq;

	if (tp->ecn_flags & TCP_ECN_OK) {
		u8 ecn = TCP_SKB_CB(skb)->tcp_flags & 3;
		if (ecn == 3) // congestion experienced: tell the sender
			tp->ecn_flags |= TCP_ECN_DEMAND_CWR;
		else if (!(ecn & 2))
			tcp_enter_quickack_mode(tp);
	}

	if (!tcp_make_room(sk, skb)) {
		kfree_skb(skb);
		return;
	}

	tp->prediction_word = 0;
	tp->ack_pending |= TCP_ACK_SCHED;
	if (sk->debug)
		printk("<7>out of order segment: rcv_next %X seq %X - %X\n", tp->rcv_nxt, seq,
		       end_seq);
	tcp_charge_recv(skb, sk);

	skbuff *anchor = skb_queue_anchor(&tp->ofo_queue);
	skbuff *skb1 = skb_peek_tail(&tp->ofo_queue);
	if (!skb1) {
		if (tp->sack_ok & TCP_SACK_OK) {
			tp->sack_count = 1;
			tp->dsack_pending = 0;
			tp->sacks_to_send = 1;
			tp->sack_blocks[0][0] = seq;
			tp->sack_blocks[0][1] = end_seq;
		}
		__skb_queue_tail(&tp->ofo_queue, skb);
		return;
	}

	// The common case: the next segment after the last one out of order.
	if (seq == TCP_SKB_CB(skb1)->end_seq) {
		__skb_queue_tail(&tp->ofo_queue, skb);
		if (tp->sack_count && tp->sack_blocks[0][1] == seq) {
			tp->sack_blocks[0][1] = end_seq;
			return;
		}
		goto add_sack;
	}

	// Back from the tail to the last segment starting at or before this one.
	while (skb1 != anchor && after(TCP_SKB_CB(skb1)->seq, seq))
		skb1 = skb1->prev;

	if (skb1 != anchor && before(seq, TCP_SKB_CB(skb1)->end_seq)) {
		if (!after(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
			// Every byte is here already.
			kfree_skb(skb);
			tcp_dsack_set(tp, seq, end_seq);
			goto add_sack;
		}
		if (after(seq, TCP_SKB_CB(skb1)->seq))
			tcp_dsack_set(tp, seq, TCP_SKB_CB(skb1)->end_seq);
		else
			skb1 = skb1->prev; // the same start: the new one takes its place
	}
	__skb_link(skb, skb1, skb1->next, &tp->ofo_queue);

	// Segments the new one covers whole go; one it only reaches into stays.
	while ((skb1 = skb->next) != anchor && after(end_seq, TCP_SKB_CB(skb1)->seq)) {
		if (before(end_seq, TCP_SKB_CB(skb1)->end_seq)) {
			tcp_dsack_extend(tp, TCP_SKB_CB(skb1)->seq, end_seq);
			break;
		}
		__skb_unlink(skb1, &tp->ofo_queue);
		tcp_dsack_extend(tp, TCP_SKB_CB(skb1)->seq, TCP_SKB_CB(skb1)->end_seq);
		kfree_skb(skb1);
	}

add_sack:
	if (tp->sack_ok & TCP_SACK_OK)
		tcp_sack_new_ofo_skb(sk, seq, end_seq);
}

// The out-of-order segments that now follow in order, and the SACK blocks the new data
// covered. Out of line: most in-order data finds neither, and then saves fewer registers.
static __attribute__((noinline)) void tcp_data_queue_after_gap(sock *sk, tcp_sock *tp)
{
	if (!skb_queue_empty(&tp->ofo_queue)) {
		tcp_ofo_queue(sk);
		// The gap is filled: no need to hurry the ACKs any more.
		if (skb_queue_empty(&tp->ofo_queue))
			tp->ack_pingpong = 0;
	}
	if (tp->sack_count)
		tcp_sack_remove(tp);
}

// In-order data (or data reaching below rcv_nxt): onto the receive queue unless a direct copy
// took all of it. eaten: -1 no copy was made (check memory), 0 a part was copied, 1 all of it.
static void tcp_data_queue_in_order(sock *sk, skbuff *skb, const u8 *th, int eaten)
{
	tcp_sock *tp = tcp_sk(sk);

	if (eaten <= 0) {
		if (eaten < 0 && !tcp_make_room(sk, skb)) {
			kfree_skb(skb);
			return;
		}
		tcp_charge_recv_inline(skb, sk);
		__skb_queue_tail(&sk->receive_queue, skb);
	}
	tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
	if (skb->len)
		tcp_event_data_recv(sk, tp, skb);
	if (tcp_hdr(th)->flags & TCPCB_FLAG_FIN)
		tcp_fin(skb, sk, th);

	if (!skb_queue_empty(&tp->ofo_queue) || tp->sack_count)
		tcp_data_queue_after_gap(sk, tp);
	tcp_prediction_check_inline(sk, tp);

	if (eaten > 0)
		kfree_skb(skb);
	else if (!sk->dead)
		sk->data_ready(sk, 0);
}

// The direct copy of in-order data to the reader sleeping in receive who wants it, with bottom
// halves enabled: as tcp_data_queue_in_order's eaten. Out of line, so that the queue's other
// cases save fewer registers.
static __attribute__((noinline)) int tcp_data_queue_to_reader(skbuff *skb, tcp_sock *tp,
							      const u8 *th)
{
	int eaten = -1;
	int chunk = (int)skb->len < tp->reader_len ? (int)skb->len : tp->reader_len;
	current->state = TASK_RUNNING;
	local_bh_enable();
	if (!skb_copy_datagram_iovec(skb, 0, tp->reader_iov, chunk)) {
		tp->reader_len -= chunk;
		tp->copied_seq += (u32)chunk;
		eaten = chunk == (int)skb->len && !(tcp_hdr(th)->flags & TCPCB_FLAG_FIN);
	}
	local_bh_disable();
	return eaten;
}

void tcp_data_queue(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	const u8 *th = skb->data;
	tcp_skb_cb *cb = TCP_SKB_CB(skb);
	int eaten = -1;

	if (cb->seq == cb->end_seq) {
		kfree_skb(skb);
		return;
	}
	__skb_pull(skb, (unsigned)tcp_doff(th));

	if (tcp_hdr(th)->flags & TCPCB_FLAG_CWR)
		tp->ecn_flags &= ~TCP_ECN_DEMAND_CWR;
	if (tp->dsack_pending) {
		tp->dsack_pending = 0;
		tcp_sack_recount(*tp);
	}

	if (cb->seq == tp->rcv_nxt) {
		if (tcp_open_window(tp) == 0)
			goto out_of_window;

		// A reader sleeping in receive wants exactly these bytes.
		if (tp->reader_task == current && tp->copied_seq == tp->rcv_nxt && tp->reader_len > 0 &&
		    sk->lock.users && !tp->urg_data)
			eaten = tcp_data_queue_to_reader(skb, tp, th);
		tcp_data_queue_in_order(sk, skb, th, eaten);
		return;
	}

	if (!after(cb->end_seq, tp->rcv_nxt)) {
		// All of it was here already: the ACK that covered it was lost.
		NET_INC_STATS_BH(DelayedACKLost);
		tcp_dsack_set(tp, cb->seq, cb->end_seq);
		goto out_of_window;
	}

	// Beyond the window: zero-window probes land here.
	if (!before(cb->seq, tp->rcv_nxt + tcp_open_window(tp)))
		goto out_of_window;

	tcp_enter_quickack_mode(tp);

	if (before(cb->seq, tp->rcv_nxt)) {
		// Reaches below rcv_nxt: queued whole; the reader skips what it has by sequence.
		if (sk->debug)
			printk("<7>partial packet: rcv_next %X seq %X - %X\n", tp->rcv_nxt, cb->seq,
			       cb->end_seq);
		tcp_dsack_set(tp, cb->seq, tp->rcv_nxt);
		if (!tcp_open_window(tp))
			goto out_of_window;
		tcp_data_queue_in_order(sk, skb, th, -1);
		return;
	}

	tcp_data_queue_ofo(sk, skb);
	return;

out_of_window:
	tcp_enter_quickack_mode(tp);
	tp->ack_pending |= TCP_ACK_SCHED;
	kfree_skb(skb);
}
