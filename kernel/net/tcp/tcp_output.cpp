// The TCP output engine: every segment of a full sock leaves through tcp_transmit_skb, which
// writes the header, options, window and ECN bits; around it the send test, queueing and
// draining of the write queue, splitting of segments, the MSS and the receive-window choice.
#include "tcp_output.h"

#include <asm/checksum.h>
#include <asm/irq_leaf.h>
#include <tavro/mm.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/dst.h>
#include <tavro/net/inet.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/snmp.h>
#include <tavro/string.h>

void tcp_charge_skb(sock *sk, skbuff *skb)
{
	sk->wmem_queued += (s32)skb->truesize;
	sk->forward_alloc -= (s32)skb->truesize;
}

// --- windows -----------------------------------------------------------------------------------

// The body of __tcp_select_window, inlined in the window choice of every segment.
__attribute__((always_inline)) static inline u32 select_window_space(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_rcv_window w{sk->rcvbuf,        sk->rmem_alloc, tp->window_clamp,
			 tp->rcv_ssthresh,  tp->rcv_wnd,    tp->adv_mss,
			 tp->ack_rcv_mss,   tp->ack_quick,  tcp_memory_pressure != 0};
	u32 window = tcp_window_offer(w, sysctl_tcp_adv_win_scale);
	tp->ack_quick = w.ack_quick;
	tp->rcv_ssthresh = w.rcv_ssthresh;
	return window;
}

u32 __tcp_select_window(sock *sk)
{
	return select_window_space(sk);
}

// The body of tcp_select_window, inlined in tcp_transmit_skb.
__attribute__((always_inline)) static inline u16 select_window(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 cur = tcp_receive_window(tp->rcv_wup, tp->rcv_wnd, tp->rcv_nxt);
	u32 win = tcp_window_no_shrink(select_window_space(sk), cur);
	tp->rcv_wnd = win;
	tp->rcv_wup = tp->rcv_nxt;
	win >>= tp->rcv_wscale;
	// The receive fast path stays off while the window is closed.
	if (win == 0)
		tp->prediction_word = 0;
	return (u16)win;
}

u16 tcp_select_window(sock *sk)
{
	return select_window(sk);
}

void tcp_cwnd_restart(tcp_sock *tp)
{
	s32 idle = (s32)((u32)jiffies - tp->last_send_time);
	u32 restart = tcp_init_cwnd(tp);
	tp->snd_ssthresh = tcp_current_ssthresh(tp->snd_ssthresh, tp->snd_cwnd, tp->ca_state);
	tp->snd_cwnd = tcp_restart_cwnd(tp->snd_cwnd, restart, idle, tp->rto);
	tp->cwnd_stamp = (u32)jiffies;
	tp->cwnd_used = 0;
}

// --- MSS ---------------------------------------------------------------------------------------

int tcp_sync_mss(sock *sk, u32 pmtu)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_mss_path p{pmtu,         tp->af_ops->net_header_len, tp->mss_clamp, tp->ip_opt_len,
		       tp->header_len, tp->max_snd_wnd};
	int mss = tcp_mss_for(p);
	tp->last_pmtu = pmtu;
	tp->cur_mss = (u16)mss;
	return mss;
}

unsigned tcp_current_mss(sock *sk)
{
	return tcp_current_mss_now(sk);
}

int tcp_advertise_mss(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	int mss = tp->adv_mss;
	if (dst *d = sk->dst_cache; d && d->advmss < (u32)mss) {
		mss = (int)d->advmss;
		tp->adv_mss = (u16)mss;
	}
	return mss;
}

// --- transmission ------------------------------------------------------------------------------

// The ECN marks of an outgoing segment: ECT (through the sock's TOS) only on new data, CWR once
// after a reduction, ECE while the peer is to be told of congestion.
static void tcp_ecn_send(sock *sk, tcp_sock *tp, skbuff *skb, tcphdr *th, int header_size)
{
	if (!(tp->ecn_flags & TCP_ECN_OK))
		return;
	af_inet *inet = inet_sk(sk);
	if (skb->len != (u32)header_size && !before(TCP_SKB_CB(skb)->seq, tp->snd_nxt)) {
		inet->tos |= 0x02;
		if (tp->ecn_flags & TCP_ECN_QUEUE_CWR) {
			tp->ecn_flags &= (u8)~TCP_ECN_QUEUE_CWR;
			th->flags |= TCPCB_FLAG_CWR;
		}
	} else {
		inet->tos &= ~3;
	}
	if (tp->ecn_flags & TCP_ECN_DEMAND_CWR)
		th->flags |= TCPCB_FLAG_ECE;
}

// A segment the layers below refused or queued under congestion (err > 0): local congestion
// reduces the window as an ECN echo would, and congested but queued is not a failure of the
// segment. Out of line, so that nothing but the sock stays live across the send.
static __attribute__((noinline, cold)) int tcp_xmit_congested(sock *sk, int err)
{
	tcp_enter_cwr(tcp_sk(sk));
	return err == NET_XMIT_CN ? 0 : err;
}

int tcp_transmit_skb(sock *sk, skbuff *skb)
{
	if (!skb)
		return -ENOBUFS;
	tcp_sock *tp = tcp_sk(sk);
	tcp_skb_cb *tcb = TCP_SKB_CB(skb);
	bool syn = tcb->tcp_flags & TCPCB_FLAG_SYN;
	bool syn_ts = syn && sysctl_tcp_timestamps, syn_ws = syn && sysctl_tcp_window_scaling,
	     syn_sack = syn && sysctl_tcp_sack;
	int header_size = syn ? tcp_syn_header_len(syn_ts, syn_ws, syn_sack)
			      : tcp_data_header_len(tp->header_len, tp->sacks_to_send);
	// A SYN's window is never scaled (the shift is only being offered). Chosen first, while
	// little else is live: the header's fields below neither read nor change what it uses.
	u16 window = syn ? (u16)tp->rcv_wnd : select_window(sk);

	u8 *raw = skb_push(skb, (unsigned)header_size);
	skb->h = raw;
	// skb_charge_send, with the sock reference and the charge in one masked stretch that
	// changes two counts only, so it writes back the Status it read.
	skb->sk = sk;
	skb->destructor = sock_wfree;
	{
		irq_leaf_guard g;
		sk->refcount++;
		sk->wmem_alloc += (s32)skb->truesize;
	}

	tcphdr *th = tcp_hdr(raw);
	th->source = sk->sport;
	th->dest = sk->dport;
	// Byte stores: cheaper here than swapping the word and storing it.
	tcp_put32(raw + 4, tcb->seq);
	tcp_put32(raw + 8, tp->rcv_nxt);
	// The length is a positive multiple of four: the data offset is its shift, no division.
	th->doff_res = (u8)((unsigned)header_size << 2);
	th->flags = tcb->tcp_flags;
	th->window = htons(window);
	th->check = 0;
	th->urg_ptr = 0;
	if (tp->urg_mode && between(tp->snd_up, tcb->seq + 1, tcb->seq + 0xffff)) {
		th->urg_ptr = htons((u16)(tp->snd_up - tcb->seq));
		th->flags |= TCPCB_FLAG_URG;
	}

	u8 *opt = raw + sizeof(tcphdr);
	if (syn) {
		tcp_write_syn_options(opt, (u16)tcp_advertise_mss(sk), syn_ts, syn_sack, syn_ws,
				      tp->rcv_wscale, tcb->when, tp->ts_recent);
	} else {
		// The D-SACK block goes first and is sent once.
		u32 blocks[5][2];
		int n = 0;
		if (tp->sacks_to_send && tp->dsack_pending) {
			blocks[n][0] = tp->dsack_block[0];
			blocks[n][1] = tp->dsack_block[1];
			n++;
		}
		for (int i = 0; n < tp->sacks_to_send && i < 4; i++, n++) {
			blocks[n][0] = tp->sack_blocks[i][0];
			blocks[n][1] = tp->sack_blocks[i][1];
		}
		tcp_write_options(opt, tp->ts_ok, tcb->when, tp->ts_recent, n, blocks);
		if (n && tp->dsack_pending) {
			tp->dsack_pending = 0;
			tp->sacks_to_send--;
		}
	}
	tcp_ecn_send(sk, tp, skb, th, header_size);

	// An IPv4 sock's word-aligned header (every one built here) is summed inline as
	// tcp_v4_send_check sums it, with the header length this call has chosen.
	if (tp->af_ops->send_check == tcp_v4_send_check && skb->ip_summed != CHECKSUM_HW &&
	    !(reinterpret_cast<unsigned long>(raw) & 3))
		th->check = tcp_v4_header_check(raw, (unsigned)header_size, sk->saddr, sk->daddr,
						skb->len, skb->csum);
	else
		tp->af_ops->send_check(sk, raw, (int)skb->len, skb);

	if (tcb->tcp_flags & TCPCB_FLAG_ACK) {
		// This segment carries the ACK a delayed ACK would have sent.
		if (tp->ack_quick && --tp->ack_quick == 0)
			tp->ack_ato = TCP_ATO_MIN;
		// tcp_clear_xmit_timer(TIMER_DELACK), inline on this path of every segment.
		tp->ack_blocked = 0;
		tp->ack_pending = 0;
	}
	if (skb->len != (u32)header_size) {
		u32 now = (u32)jiffies;
		if (!tp->packets_out && (s32)(now - tp->last_send_time) > (s32)tp->rto)
			tcp_cwnd_restart(tp);
		// Data sent soon after data arrived: an interactive exchange.
		if ((s32)(now - tp->ack_last_data_time) < (s32)tp->ack_ato)
			tp->ack_pingpong = 1;
		tp->last_send_time = now;
	}

	// TCP_INC_STATS(TcpOutSegs) with the copy chosen as a pointer, not as an index multiplied
	// by the record's size.
	{
		tcp_mib *m = &tcp_statistics[1];
		if (in_interrupt())
			m = &tcp_statistics[0];
		m->TcpOutSegs++;
	}
	int err = tp->af_ops->queue_xmit(skb);
	if (err <= 0)
		return err;
	return tcp_xmit_congested(sk, err);
}

void tcp_rearm_retrans_timer(sock *sk, u32 when)
{
	tcp_sock *tp = tcp_sk(sk);
	// An rto beyond the bound is clamped and reported there.
	if (tp->rto > TCP_RTO_MAX) {
		tcp_arm_xmit_timer(sk, TIMER_RETRANS, tp->rto);
		return;
	}
	if (!mod_timer(&tp->write_timer, when))
		tcp_sock_hold(sk);
}

// --- the send decision and the queue ------------------------------------------------------------

int tcp_snd_test(tcp_sock *tp, skbuff *skb, unsigned cur_mss, int nagle)
{
	return tcp_snd_test_now(tp, skb, cur_mss, nagle);
}

// tcp_send_skb's send of skb, queued last with nothing before it unsent: at once if the send
// test admits it, else it becomes send_head. Out of line, so that a segment only queued (a FIN
// behind its push) needs no frame.
static __attribute__((noinline)) void tcp_send_skb_now(sock *sk, skbuff *skb, unsigned cur_mss)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_skb_cb *tcb = TCP_SKB_CB(skb);

	if (tcp_snd_test(tp, skb, cur_mss, tp->nagle_off)) {
		tcb->when = (u32)jiffies;
		if (tcp_transmit_skb(sk, skb_clone(skb, (int)sk->alloc_mode)) == 0) {
			tp->snd_nxt = tcb->end_seq;
			if (skb->len < cur_mss)
				tp->snd_small_end = tcb->end_seq;
			if (tp->packets_out++ == 0)
				tcp_arm_retrans_timer(sk);
			return;
		}
	}
	if (!tp->send_head)
		tp->send_head = skb;
}

void tcp_send_skb(sock *sk, skbuff *skb, int force_queue, unsigned cur_mss)
{
	tcp_sock *tp = tcp_sk(sk);

	tp->write_seq = TCP_SKB_CB(skb)->end_seq;
	__skb_queue_tail(&sk->write_queue, skb);
	tcp_charge_skb(sk, skb);

	if (!tp->send_head) {
		if (!force_queue) {
			tcp_send_skb_now(sk, skb, cur_mss);
			return;
		}
		tp->send_head = skb;
	}
}

void tcp_push_one(sock *sk, unsigned cur_mss)
{
	tcp_sock *tp = tcp_sk(sk);
	skbuff *skb = tp->send_head;
	if (!skb || !tcp_snd_test(tp, skb, cur_mss, 1))
		return;
	TCP_SKB_CB(skb)->when = (u32)jiffies;
	if (tcp_transmit_skb(sk, skb_clone(skb, (int)sk->alloc_mode)) == 0) {
		tp->send_head = nullptr;
		tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
		if (tp->packets_out++ == 0)
			tcp_arm_retrans_timer(sk);
	}
}

int tcp_write_xmit_queue(sock *sk, unsigned mss, int nagle)
{
	return tcp_write_xmit_loop(sk, mss, nagle);
}

int tcp_write_xmit(sock *sk, int nagle)
{
	if (sk->state == TCP_CLOSE)
		return 0;
	unsigned mss = tcp_current_mss_now(sk);
	tcp_sock *tp = tcp_sk(sk);
	skbuff *skb = tp->send_head;
	if (!skb || !tcp_skb_is_last(sk, skb) || skb->len > mss) {
		int res = tcp_write_xmit_queue(sk, mss, nagle);
		if (res < 0) {
			tcp_cwnd_validate(sk);
			return 0;
		}
		return res;
	}
	// The queue loop's one pass for a send_head that is the queue's last segment and needs no
	// split (a FIN, the tail of a send): a frame without the loop's saved registers. Whatever
	// stops it leaves that segment as send_head.
	if (!tcp_snd_test_now(tp, skb, mss, nagle))
		return !tp->packets_out;
	TCP_SKB_CB(skb)->when = (u32)jiffies;
	if (tcp_transmit_skb(sk, skb_clone(skb, gfp_atomic)))
		return !tp->packets_out;
	tcp_advance_send_head(sk, skb);
	if (skb->len < mss)
		tp->snd_small_end = TCP_SKB_CB(skb)->end_seq;
	tcp_cwnd_validate(sk);
	return 0;
}

// --- splitting ----------------------------------------------------------------------------------

void skb_split(skbuff *skb, skbuff *skb1, u32 len)
{
	skbuff_data_info *from = skb_shinfo(skb), *to = skb_shinfo(skb1);
	u32 pos = skb_headlen(skb);

	if (len < pos) {
		// The tail of the linear part is copied; every fragment moves.
		memcpy(skb_put(skb1, pos - len), skb->data + len, pos - len);
		for (u32 i = 0; i < from->nr_frags; i++)
			to->frags[i] = from->frags[i];
		to->nr_frags = from->nr_frags;
		from->nr_frags = 0;
		skb1->data_len = skb->data_len;
		skb1->len += skb1->data_len;
		skb->data_len = 0;
		skb->len = len;
		skb->tail = skb->data + len;
		return;
	}

	u32 nfrags = from->nr_frags, k = 0;
	from->nr_frags = 0;
	skb1->len = skb1->data_len = skb->len - len;
	skb->len = len;
	skb->data_len = len - pos;
	for (u32 i = 0; i < nfrags; i++) {
		u32 size = from->frags[i].size;
		if (pos + size > len) {
			to->frags[k] = from->frags[i];
			if (pos < len) {
				// The fragment straddles the cut: both keep a part of the same page.
				get_page(from->frags[i].page);
				to->frags[0].page_offset = (u16)(to->frags[0].page_offset + (len - pos));
				to->frags[0].size = (u16)(to->frags[0].size - (len - pos));
				from->frags[i].size = (u16)(len - pos);
				from->nr_frags++;
			}
			k++;
		} else {
			from->nr_frags++;
		}
		pos += size;
	}
	to->nr_frags = k;
}

int tcp_fragment(sock *sk, skbuff *skb, u32 len)
{
	tcp_sock *tp = tcp_sk(sk);

	// The clone in flight shares the head: the split must not change what it sees.
	if (skb_cloned(skb) && skb_is_nonlinear(skb) && pskb_expand_head(skb, 0, 0, gfp_atomic))
		return -ENOMEM;

	u32 nsize = skb->len > len ? skb->len - len : 0;
	skbuff *buff = alloc_skb(nsize + MAX_TCP_HEADER, gfp_atomic);
	if (!buff) {
		{
			irq_guard g;
			if (!tcp_memory_pressure) {
				NET_INC_STATS(TCPMemoryPressures);
				tcp_memory_pressure = 1;
			}
		}
		if (!(sk->user_locks & SOCK_SNDBUF_LOCK)) {
			s32 b = sk->sndbuf < sk->wmem_queued / 2 ? sk->sndbuf : sk->wmem_queued / 2;
			sk->sndbuf = b > 2048 ? b : 2048;
		}
		return -ENOMEM;
	}
	if (sk->forward_alloc < (s32)buff->truesize &&
	    !tcp_mem_schedule(sk, (int)buff->truesize, TCP_MEM_SEND)) {
		kfree_skb(buff);
		return -ENOMEM;
	}
	skb_reserve(buff, MAX_TCP_HEADER);
	tcp_charge_skb(sk, buff);

	tcp_skb_cb *old = TCP_SKB_CB(skb), *tail = TCP_SKB_CB(buff);
	tail->seq = old->seq + len;
	tail->end_seq = old->end_seq;
	old->end_seq = tail->seq;

	u8 flags = old->tcp_flags;
	old->tcp_flags = (u8)(flags & ~(TCPCB_FLAG_FIN | TCPCB_FLAG_PSH));
	tail->tcp_flags = flags;
	tail->sacked = old->sacked & (TCPCB_LOST | TCPCB_EVER_RETRANS | TCPCB_URG);
	if (tail->sacked & TCPCB_LOST) {
		tp->lost_out++;
		tp->left_out++;
	}
	old->sacked &= (u8)~TCPCB_URG;

	if (!skb_shinfo(skb)->nr_frags && skb->ip_summed != CHECKSUM_HW) {
		buff->csum = csum_partial_copy(skb->data + len, skb_put(buff, nsize), (int)nsize, 0);
		skb_trim(skb, len);
		// Take the tail's sum out of the head's (the tail started at offset len).
		skb->csum = csum_block_add(skb->csum, ~buff->csum, (int)len);
	} else {
		skb->ip_summed = CHECKSUM_HW;
		skb_split(skb, buff, len);
	}
	buff->ip_summed = skb->ip_summed;
	tail->when = old->when;

	__skb_append(skb, buff);
	return 0;
}
