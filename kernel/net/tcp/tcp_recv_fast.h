// Steps of the receive path kept inline because every segment runs them: the lookup of an
// arriving segment's sock (segment reception in the softirq and tcp_v4_lookup share it), the
// fast path's copy to a waiting reader, its data event and its delayed ACK, the context
// test of the counters, and a queued segment's hand-over to its sock's receive routine.
#pragma once

#include "tcp_data_rules.h"
#include "tcp_internal.h"
#include "tcp_output_rules.h"
#include "tcp_tune_rules.h"

#include <asm/irq_leaf.h>
#include <asm/uaccess.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/sock.h>
#include <tavro/net/snmp.h>
#include <tavro/softirq.h>
#include <tavro/net/tcp_seq.h>
#include <tavro/timer.h>

// The established matching rule: both ports compared as one word, the bound interface 0 or the
// packet's. The ports come first: the two ends of a connection over loopback share their
// addresses and their chain, and only the ports tell them apart. The packet's interface is
// asked for (iif()) only by a sock bound to one.
template <class Iif>
inline bool tcp_ipv4_match_by(const sock *sk, u32 raddr, u32 laddr, u32 ports, Iif iif)
{
	u32 sk_ports = (u32)sk->dport | ((u32)sk->num << 16);
	return sk_ports == ports && sk->daddr == raddr && sk->bound_addr == laddr &&
	       (!sk->bound_ifindex || sk->bound_ifindex == iif());
}

inline bool tcp_ipv4_match(const sock *sk, u32 raddr, u32 laddr, u32 ports, int ifindex)
{
	return tcp_ipv4_match_by(sk, raddr, laddr, ports, [ifindex] { return ifindex; });
}

// Full sock or TIME-WAIT bucket of the 4-tuple, no reference taken; lport in host order.
// Bottom halves disabled (the receive softirq runs with them disabled).
template <class Iif>
inline sock *tcp_established_find_by(u32 raddr, u16 rport, u32 laddr, u16 lport, Iif iif)
{
	u32 ports = (u32)rport | ((u32)lport << 16);
	int h = tcp_hashfn(laddr, lport, raddr, rport) & (tcp_hashinfo.established_hash_size - 1);
	for (sock *sk = tcp_hashinfo.established_hash[h].chain; sk; sk = sk->next)
		if (tcp_ipv4_match_by(sk, raddr, laddr, ports, iif))
			return sk;
	for (sock *sk = tcp_hashinfo.established_hash[h + tcp_hashinfo.established_hash_size].chain;
	     sk; sk = sk->next)
		if (tcp_ipv4_match_by(sk, raddr, laddr, ports, iif))
			return sk;
	return nullptr;
}

inline sock *tcp_established_find(u32 raddr, u16 rport, u32 laddr, u16 lport, int ifindex)
{
	return tcp_established_find_by(raddr, rport, laddr, lport, [ifindex] { return ifindex; });
}

// The listener for a local address and port (host order), no reference taken; bottom halves
// disabled.
sock *tcp_listener_find(u32 laddr, unsigned short hnum, int ifindex);

// tcp_listener_find inline for segment reception: a chain of one unbound listener of the port
// is taken at once; any other goes to the scored walk with the arrival interface.
template <class Iif>
inline __attribute__((always_inline)) sock *tcp_listener_find_by(u32 laddr, unsigned short hnum,
								  Iif iif)
{
	sock *sk = tcp_hashinfo.listening_hash[hnum & (TCP_LHTABLE_SIZE - 1)];
	if (sk && sk->num == hnum && !sk->next && (!sk->bound_addr || sk->bound_addr == laddr) &&
	    !sk->bound_ifindex)
		return sk;
	return __tcp_v4_lookup_listener(sk, laddr, hnum, iif());
}

// tcp_v4_do_rcv with bottom halves disabled, inline where segments are handed over: an
// established sock's segment takes that routine's own first steps without its frame. The
// delivery is counted in the bottom halves' copy (the one tcp_v4_do_rcv picks when they are
// disabled), the state machine gets the segment, and one it answers with a reset is answered
// and freed.
inline __attribute__((always_inline)) void tcp_v4_do_rcv_bh(sock *sk, skbuff *skb)
{
	if (sk->state == TCP_ESTABLISHED) {
		IP_INC_STATS_BH(IpInDelivers);
		if (tcp_rcv_established(sk, skb, skb->h, skb->len)) {
			tcp_v4_send_reset(skb);
			kfree_skb(skb);
		}
	} else {
		tcp_v4_do_rcv(sk, skb);
	}
}

// A queued segment to its sock's receive routine, bottom halves disabled.
inline __attribute__((always_inline)) void tcp_backlog_rcv_bh(sock *sk, skbuff *skb)
{
	if (sk->backlog_rcv == tcp_v4_do_rcv)
		tcp_v4_do_rcv_bh(sk, skb);
	else
		sk->backlog_rcv(sk, skb);
}

// tcp_charge_recv, inline where data is queued: the fast path's and the data queue's in-order
// segments. The stretch changes no Status bit, so the exit writes back the Status the entry
// read.
inline __attribute__((always_inline)) void tcp_charge_recv_inline(skbuff *skb, sock *sk)
{
	skb->sk = sk;
	skb->destructor = tcp_rfree;
	irq_leaf_guard g;
	sk->rmem_alloc += (s32)skb->truesize;
	sk->forward_alloc -= (s32)skb->truesize;
}

// tcp_prediction_check, inline where in-order data is queued: header prediction on from the
// current window when the out-of-order queue is empty, the window open, receive memory below
// rcvbuf and no urgent data pending.
inline __attribute__((always_inline)) void tcp_prediction_check_inline(sock *sk, tcp_sock *tp)
{
	if (skb_queue_empty(&tp->ofo_queue) && tp->rcv_wnd && sk->rmem_alloc < sk->rcvbuf &&
	    !tp->urg_data)
		tp->prediction_word =
			htonl(tcp_prediction_word(tp->header_len, tp->snd_wnd, tp->snd_wscale));
}

// The copy to the reader of the fast path's in-order payload behind hlen header bytes, with
// bottom halves enabled; 0 or the copy's error. The bytes copied go to the reader.
inline __attribute__((always_inline)) int tcp_copy_to_iovec(sock *sk, skbuff *skb, int hlen)
{
	tcp_sock *tp = tcp_sk(sk);
	int chunk = (int)skb->len - hlen;
	int err;

	local_bh_enable();
	if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
		iovec *iov = tp->reader_iov;
		// The common case, with no walk: the payload lies in the linear part and fits the
		// reader's current piece. A single byte (interactive traffic) is one store.
		if (chunk <= (int)skb_headlen(skb) - hlen && iov->iov_len >= (u32)chunk) {
			const u8 *from = skb->data + hlen;
			bool fault = chunk == 1 ? put_user(*from, user_ptr<u8>(iov->iov_base)) != 0
					       : copy_to_user(user_ptr<void>(iov->iov_base), from,
							      (unsigned long)chunk) != 0;
			if (fault) {
				err = -EFAULT;
			} else {
				iov->iov_len -= (u32)chunk;
				iov->iov_base += (u32)chunk;
				err = 0;
			}
		} else {
			err = skb_copy_datagram_iovec(skb, hlen, iov, chunk);
		}
	} else {
		err = skb_copy_and_csum_datagram_iovec(skb, hlen, tp->reader_iov);
	}
	if (!err) {
		tp->reader_len -= chunk;
		tp->copied_seq += (u32)chunk;
	}
	local_bh_disable();
	return err;
}

// The rarer steps of a data event (tcp_tune.cpp).
void tcp_event_data_recv_rest(sock *sk, tcp_sock *tp, skbuff *skb, bool reclaim);

// tcp_event_data_recv, inline in the receive fast path: the ACK scheduling, the estimate of
// the peer's MSS and the delayed-ACK timeout, with the rarer steps out of line.
inline __attribute__((always_inline)) void tcp_event_data_recv_inline(sock *sk, tcp_sock *tp,
									     skbuff *skb)
{
	tp->ack_pending |= TCP_ACK_SCHED;

	// The header was pulled: skb->data - skb->h is its length, h its flags.
	tcp_rcv_mss_state m{tp->ack_rcv_mss, tp->ack_last_seg_size, false};
	tcp_measure_rcv_mss_rule(m, skb->len, (u32)(skb->data - skb->h), tcp_hdr(skb->h)->flags,
				 (u32)tp->header_len);
	tp->ack_rcv_mss = m.rcv_mss;
	tp->ack_last_seg_size = m.last_seg_size;
	if (m.pushed)
		tp->ack_pending |= TCP_ACK_PUSHED;

	u32 now = (u32)jiffies;
	tcp_ato_step a = tcp_ato_rule(tp->ack_ato, now - tp->ack_last_data_time, tp->rto);
	tp->ack_ato = a.ato;
	if (a.quickack)
		tp->ack_quick = tcp_quickack_rule(tp->rcv_wnd, tp->ack_rcv_mss, tp->ack_quick);
	tp->ack_last_data_time = now;

	if (a.reclaim || (tp->ecn_flags & TCP_ECN_OK) || skb->len >= TCP_TUNE_GROW_MIN_LEN)
		tcp_event_data_recv_rest(sk, tp, skb, a.reclaim);
}

// tcp_send_delayed_ack, inline in the receive fast path (each segment copied to a waiting
// reader runs it).
inline __attribute__((always_inline)) void tcp_send_delayed_ack_inline(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 ato = tcp_delack_delay(tp->ack_ato,
				   tp->ack_pingpong || (tp->ack_pending & TCP_ACK_PUSHED), tp->srtt);
	u32 now = (u32)jiffies;
	u32 deadline = now + ato;

	if (tp->ack_pending & TCP_ACK_TIMER) {
		// An ACK already late, or held back by the owner, goes now.
		if (tp->ack_blocked || !after(tp->ack_deadline, now + (ato >> 2))) {
			tcp_send_ack(sk);
			return;
		}
		if (!before(deadline, tp->ack_deadline)) {
			deadline = tp->ack_deadline;
			// Segments of a burst arrive mostly within one tick: their timer is
			// pending for that very tick already and is left as it is.
			if (timer_pending(&tp->delack_timer) && tp->delack_timer.expires == deadline) {
				tp->ack_pending |= TCP_ACK_SCHED;
				return;
			}
		}
	}
	tp->ack_pending |= TCP_ACK_SCHED | TCP_ACK_TIMER;
	tp->ack_deadline = deadline;
	if (!mod_timer(&tp->delack_timer, deadline))
		sock_get(sk);
}
