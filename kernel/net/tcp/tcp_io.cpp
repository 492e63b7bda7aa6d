// Moving data through a TCP connection: sendmsg cuts the user's bytes into segments of the
// current MSS on the write queue (summing while copying), recvmsg copies in-sequence data out
// (or lets the input path copy straight into a sleeping reader), and poll and write space.
#include "tcp_data_rules.h"
#include "tcp_internal.h"
#include "tcp_io_rules.h"
#include "tcp_output.h"
#include "tcp_recv_fast.h"

#include <abi/poll.h>
#include <abi/socket.h>
#include <asm/checksum.h>
#include <asm/irqflags.h>
#include <tavro/errno.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/net.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/snmp.h>
#include <tavro/poll.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/softirq.h>
#include <tavro/task.h>

// Marks the tail pushed (or corked by "more"), notes urgent data, and pushes pending segments.
static void tcp_push(sock *sk, tcp_sock *tp, int flags, unsigned mss, int nagle);
// tcp_push's body, inlined in the push that ends a send call: the send call's frame already
// saves every register the push needs.
__attribute__((always_inline)) static inline void push_tail(sock *sk, tcp_sock *tp, int flags,
							    unsigned mss, int nagle);

namespace {

constexpr u32 send_page_size = 4096;
// Fresh fragments start on a cache line of the send page.
constexpr u32 frag_align = 32;

bool route_can_sg(const sock *sk)
{
	return sk->route_features & NETIF_F_SG;
}

// A bit already as wanted is left alone without masking: an interrupt that changes it after the
// look is ordered after this call, as it would be after the masked write.
void set_flag(sock *sk, int bit)
{
	if (sk->socket && !(sk->socket->flags & (1u << bit))) {
		irq_guard g;
		sk->socket->flags |= 1u << bit;
	}
}

void clear_flag(sock *sk, int bit)
{
	if (sk->socket && (sk->socket->flags & (1u << bit))) {
		irq_guard g;
		sk->socket->flags &= ~(1u << bit);
	}
}

bool sndbuf_full(const sock *sk)
{
	return sk->wmem_queued >= sk->sndbuf;
}

bool sock_wspace_ok(const sock *sk)
{
	return tcp_wspace_ok(sk->sndbuf, sk->wmem_queued);
}

void tcp_enter_memory_pressure()
{
	irq_guard g;
	if (!tcp_memory_pressure) {
		NET_INC_STATS(TCPMemoryPressures);
		tcp_memory_pressure = 1;
	}
}

void tcp_moderate_sndbuf(sock *sk)
{
	sk->sndbuf = tcp_moderated_sndbuf(sk->sndbuf, sk->wmem_queued,
					  sk->user_locks & SOCK_SNDBUF_LOCK);
}

bool forced_push(const tcp_sock *tp)
{
	return tcp_forced_push(tp->write_seq, tp->pushed_seq, tp->max_snd_wnd);
}

void tcp_mark_push(tcp_sock *tp, skbuff *skb)
{
	TCP_SKB_CB(skb)->tcp_flags |= TCPCB_FLAG_PSH;
	tp->pushed_seq = tp->write_seq;
}

// The segment leaves the write queue before it carried anything (a failed first copy).
void tcp_unlink_empty(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tp->send_head == skb)
		tp->send_head = nullptr;
	skb_unlink(skb);
	tp->write_queue_shrunk = 1;
	sk->wmem_queued -= (s32)skb->truesize;
	sk->forward_alloc += (s32)skb->truesize;
	kfree_skb(skb);
}

// A new empty segment at the tail of the write queue, charged to the pool; null when either
// the buffer or the charge is refused (the caller waits for memory). extra_truesize is page
// data paid for in advance. Inline in both send paths: a frame of its own costs each new
// segment more than its body.
__attribute__((always_inline)) inline skbuff *tcp_new_segment(sock *sk, unsigned linear,
							      unsigned extra_truesize)
{
	tcp_sock *tp = tcp_sk(sk);
	skbuff *skb = alloc_skb(linear + MAX_TCP_HEADER, (int)sk->alloc_mode);
	if (!skb) {
		tcp_enter_memory_pressure();
		tcp_moderate_sndbuf(sk);
		return nullptr;
	}
	u32 truesize = skb->truesize + extra_truesize;
	skb->truesize = truesize;
	if (sk->forward_alloc < (s32)truesize &&
	    !tcp_mem_schedule(sk, (int)truesize, TCP_MEM_SEND)) {
		kfree_skb(skb);
		return nullptr;
	}
	skb_reserve(skb, MAX_TCP_HEADER);
	skb->csum = 0;
	tcp_skb_cb *cb = TCP_SKB_CB(skb);
	cb->seq = cb->end_seq = tp->write_seq;
	cb->tcp_flags = TCPCB_FLAG_ACK;
	cb->sacked = 0;
	// The owner alone changes the write queue: no masking.
	__skb_queue_tail(&sk->write_queue, skb);
	sk->wmem_queued += (s32)truesize;
	sk->forward_alloc -= (s32)truesize;
	if (!tp->send_head)
		tp->send_head = skb;
	return skb;
}

// The new bytes of a segment: sequence and length accounting common to both send paths. The
// first chunk of a call clears PSH (a fresh push decision at the end of the call).
void tcp_account_chunk(tcp_sock *tp, skbuff *skb, int copy, int copied)
{
	if (!copied)
		TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPCB_FLAG_PSH;
	tp->write_seq += (u32)copy;
	TCP_SKB_CB(skb)->end_seq += (u32)copy;
}

// Appends up to copy bytes from user memory to the segment's page data; the bytes appended, or
// -EFAULT, or 0 when the caller must first make a new segment (*need_new), or -ENOMEM when it
// must wait for memory. Inline in both copies of the send loop, as it was in the one loop.
__attribute__((always_inline)) inline int tcp_copy_to_page(sock *sk, skbuff *skb,
							   unsigned long from, int copy,
							   bool *need_new)
{
	tcp_sock *tp = tcp_sk(sk);
	skbuff_data_info *info = skb_shinfo(skb);
	u32 i = info->nr_frags;
	page *pg = tp->send_page;
	u32 off = tp->send_page_off;
	bool merge = false;

	*need_new = false;
	if (i > 0 && pg && info->frags[i - 1].page == pg &&
	    info->frags[i - 1].page_offset + info->frags[i - 1].size == off && off != send_page_size) {
		merge = true;
	} else if (i == MAX_SKB_FRAGS || (i == 0 && !route_can_sg(sk))) {
		tcp_mark_push(tp, skb);
		*need_new = true;
		return 0;
	} else if (pg) {
		off = (off + frag_align - 1) & ~(frag_align - 1);
		if (off == send_page_size) {
			put_page(pg);
			tp->send_page = pg = nullptr;
		}
	}

	bool fresh = false;
	if (!pg) {
		if (sk->forward_alloc < (s32)send_page_size &&
		    !tcp_mem_schedule(sk, (int)send_page_size, TCP_MEM_SEND)) {
			tcp_enter_memory_pressure();
			tcp_moderate_sndbuf(sk);
			return -ENOMEM;
		}
		pg = _alloc_pages(sk->alloc_mode, 0);
		if (!pg) {
			tcp_enter_memory_pressure();
			tcp_moderate_sndbuf(sk);
			return -ENOMEM;
		}
		fresh = true;
		off = 0;
	}

	if ((u32)copy > send_page_size - off)
		copy = (int)(send_page_size - off);
	int err = 0;
	u32 sum = csum_partial_copy_from_user(from, reinterpret_cast<u8 *>(page_address(pg)) + off,
					      copy, 0, &err);
	if (err) {
		// The page stays with the sock for the next call.
		if (fresh) {
			tp->send_page = pg;
			tp->send_page_off = 0;
		}
		return -EFAULT;
	}
	if (skb->ip_summed == CHECKSUM_NONE)
		skb->csum = csum_block_add(skb->csum, sum, (int)skb->len);
	skb->len += (u32)copy;
	skb->data_len += (u32)copy;
	skb->truesize += (u32)copy;
	sk->wmem_queued += copy;
	sk->forward_alloc -= copy;

	if (merge) {
		info->frags[i - 1].size = (u16)(info->frags[i - 1].size + copy);
	} else {
		info->frags[i] = {pg, (u16)off, (u16)copy};
		info->nr_frags = i + 1;
		if (!fresh) {
			get_page(pg);
		} else if (off + (u32)copy < send_page_size) {
			// The fragment holds the page's first reference; the sock keeps one of its own.
			get_page(pg);
			tp->send_page = pg;
		}
	}
	tp->send_page_off = off + (u32)copy;
	return copy;
}

// Appends up to copy bytes from user memory behind the segment's linear tail; the bytes
// appended or -EFAULT (the segment cut back to its old length). Inline as tcp_copy_to_page.
__attribute__((always_inline)) inline int tcp_copy_to_linear(skbuff *skb, unsigned long from,
							     int copy)
{
	int err = 0;
	u32 old_len = skb->len;
	// Both callers hold copy within the tailroom: skb_put's overrun report cannot fire, and
	// it would keep the return address in a saved register for the whole send loop.
	u8 *to = __skb_put(skb, (unsigned)copy);
	u32 sum = csum_partial_copy_from_user(from, to, copy, 0, &err);
	if (err) {
		__skb_trim(skb, old_len);
		return -EFAULT;
	}
	skb->csum = csum_block_add(skb->csum, sum, (int)old_len);
	return copy;
}

bool state_can_send(const sock *sk)
{
	return (1 << sk->state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT);
}

// The checks that open every send call: a connection able to send (waiting for one still being
// made), the async no-space flag cleared, the current MSS in *mss, no error and no shutdown of
// the sending side. 0 or the error for tcp_error.
__attribute__((always_inline)) inline int send_prelude(sock *sk, int flags, long *timeo,
							 unsigned *mss)
{
	if (!state_can_send(sk)) {
		int err = wait_for_tcp_connect(sk, flags, timeo);
		if (err)
			return err;
	}
	clear_flag(sk, SOCK_ASYNC_NOSPACE);
	*mss = tcp_current_mss_now(sk);
	if (sk->err || (sk->shutdown & SEND_SHUTDOWN))
		return -EPIPE;
	return 0;
}

// The send loop: the user's bytes from the start of msg cut into segments of mss, waiting for
// memory as needed (*timeo the time left to wait), and the push at the end.
__attribute__((always_inline)) inline int send_iov(sock *sk, msg_header *msg, int flags,
						     long *timeo, unsigned mss)
{
	tcp_sock *tp = tcp_sk(sk);
	int copied = 0;
	int err = 0;

	iovec *iov = msg->msg_iov;
	for (u32 n = 0; n < msg->msg_iovlen; n++, iov++) {
		int seglen = (int)iov->iov_len;
		unsigned long from = iov->iov_base;
		while (seglen > 0) {
			skbuff *skb = skb_peek_tail(&sk->write_queue);
			int room, copy;
			if (!tp->send_head || !skb || skb->len >= mss) {
			new_segment:
				if (sndbuf_full(sk)) {
					set_flag(sk, SOCK_NOSPACE);
					goto wait_for_memory;
				}
				skb = tcp_new_segment(sk, tcp_linear_size(mss, route_can_sg(sk)), 0);
				if (!skb)
					goto wait_for_memory;
				room = (int)mss;
			} else {
				room = (int)(mss - skb->len);
			}

			copy = room < seglen ? room : seglen;
			if (!skb_is_nonlinear(skb) && skb_tailroom(skb) > 0) {
				if (copy > skb_tailroom(skb))
					copy = skb_tailroom(skb);
				copy = tcp_copy_to_linear(skb, from, copy);
			} else {
				bool need_new;
				copy = tcp_copy_to_page(sk, skb, from, copy, &need_new);
				if (need_new)
					goto new_segment;
				if (copy == -ENOMEM)
					goto wait_for_memory;
			}
			if (copy < 0) {
				if (!skb->len)
					tcp_unlink_empty(sk, skb);
				err = copy;
				goto out_err;
			}

			tcp_account_chunk(tp, skb, copy, copied);
			from += (unsigned long)copy;
			copied += copy;
			seglen -= copy;

			if (skb->len != mss || (flags & MSG_OOB))
				continue;
			if (forced_push(tp)) {
				tcp_mark_push(tp, skb);
				tcp_push_pending_frames(sk, tp, mss, 1);
			} else if (skb == tp->send_head) {
				tcp_push_one(sk, mss);
			}
			continue;

		wait_for_memory:
			if (copied)
				tcp_push(sk, tp, flags & ~MSG_MORE, mss, 1);
			err = wait_for_tcp_memory(sk, timeo);
			if (err)
				goto out_err;
			mss = tcp_current_mss(sk);
		}
	}
	if (copied)
		push_tail(sk, tp, flags, mss, tp->nagle_off);
	return copied;

out_err:
	if (copied) {
		tcp_push(sk, tp, flags, tcp_current_mss(sk), tp->nagle_off);
		return copied;
	}
	return tcp_error(sk, flags, err);
}

// send_iov out of line, for the short send that finds it cannot take its one-buffer path.
__attribute__((noinline)) int send_iov_call(sock *sk, msg_header *msg, int flags, long timeo,
					    unsigned mss)
{
	return send_iov(sk, msg, flags, &timeo, mss);
}

int tcp_sendmsg_locked(sock *sk, msg_header *msg, int flags)
{
	long timeo = (flags & MSG_DONTWAIT) ? 0 : sk->snd_timeout;
	unsigned mss;
	if (int err = send_prelude(sk, flags, &timeo, &mss))
		return tcp_error(sk, flags, err);
	return send_iov(sk, msg, flags, &timeo, mss);
}

// A send call of one buffer shorter than the MSS and than a new segment's linear part, without
// urgent data, with nothing on the write queue left to send: send_iov would make one new
// segment, copy the whole buffer into its linear part and push it alone. These are its steps
// without the loops, so that the interactive sends of an exchange keep few values in saved
// registers; anything else (a refused allocation included) goes on as send_iov from where
// these steps stand.
__attribute__((always_inline)) inline int send_short(sock *sk, msg_header *msg, int flags)
{
	tcp_sock *tp = tcp_sk(sk);
	long timeo = (flags & MSG_DONTWAIT) ? 0 : sk->snd_timeout;
	unsigned mss;
	if (int err = send_prelude(sk, flags, &timeo, &mss))
		return tcp_error(sk, flags, err);

	// send_iov's new segment is due when there is no send_head, whatever else is queued.
	unsigned len = msg->msg_iov->iov_len;
	unsigned linear = tcp_linear_size(mss, route_can_sg(sk));
	if (tp->send_head || len >= mss || len > linear || sndbuf_full(sk))
		return send_iov_call(sk, msg, flags, timeo, mss);
	skbuff *skb = tcp_new_segment(sk, linear, 0);
	if (!skb) {
		// send_iov's wait for memory with nothing copied: after it, send_iov starts on the
		// buffer again with the MSS of then.
		int err = wait_for_tcp_memory(sk, &timeo);
		if (err)
			return tcp_error(sk, flags, err);
		return send_iov_call(sk, msg, flags, timeo, tcp_current_mss(sk));
	}

	// tcp_copy_to_linear: the fresh segment's tailroom holds its linear size, so all of the
	// buffer fits (skb_put's overrun check cannot fire, and its report would keep the return
	// address in a saved register), and its sum so far is 0 at offset 0.
	int err = 0;
	u8 *to = skb->tail;
	skb->tail = to + len;
	skb->len = len;
	u32 sum = csum_partial_copy_from_user(msg->msg_iov->iov_base, to, (int)len, 0, &err);
	if (err) {
		__skb_trim(skb, 0);
		tcp_unlink_empty(sk, skb);
		return tcp_error(sk, flags, -EFAULT);
	}
	skb->csum = sum;
	// tcp_account_chunk of a first chunk: the new segment has no PSH to clear.
	tp->write_seq += len;
	TCP_SKB_CB(skb)->end_seq += len;

	// push_tail for this segment, the last of the queue and send_head, shorter than the MSS:
	// the queue loop's one pass.
	if (!(flags & MSG_MORE) || forced_push(tp))
		tcp_mark_push(tp, skb);
	int nagle = (flags & MSG_MORE) ? 2 : tp->nagle_off;
	if (sk->state == TCP_CLOSE || !tcp_mss_is_current(sk, mss) ||
	    !tcp_snd_test_now(tp, skb, mss, nagle)) {
		// The push's general path decides again, as on its first look, and sends nothing.
		tcp_push_pending_frames(sk, tp, mss, nagle);
		return (int)len;
	}
	TCP_SKB_CB(skb)->when = (u32)jiffies;
	if (tcp_transmit_skb(sk, skb_clone(skb, gfp_atomic))) {
		// Nothing sent: stuck with nothing in flight wants the zero-window probe.
		if (!tp->packets_out && !tp->pending_timer)
			tcp_arm_xmit_timer(sk, TIMER_PROBE0, tp->rto);
		tcp_cwnd_validate(sk);
		return (int)len;
	}
	tcp_advance_send_head(sk, skb);
	tp->snd_small_end = TCP_SKB_CB(skb)->end_seq;
	tcp_cwnd_validate_twice(sk);
	return (int)len;
}

// The waits of both send paths and of recvmsg join the sock's wait queue; a sock being torn
// down may have none.
struct sk_waiter {
	sock *sk;
	wait_queue *q;
	wait_queue_entry entry;
	explicit sk_waiter(sock *s, bool exclusive = false)
		: sk(s), q(s->sleep), entry(wait_queue_entry::of(current))
	{
		if (!q)
			return;
		if (exclusive)
			add_wait_queue_exclusive(q, &entry);
		else
			add_wait_queue(q, &entry);
	}
	~sk_waiter()
	{
		current->state = TASK_RUNNING;
		if (q)
			remove_wait_queue(q, &entry);
	}
};

// Re-enables the receive fast path once nothing stands in its way (urgent data read).
void tcp_fast_path_check(sock *sk, tcp_sock *tp)
{
	if (skb_queue_empty(&tp->ofo_queue) && tp->rcv_wnd &&
	    sk->rmem_alloc < sk->rcvbuf)
		tp->prediction_word =
			htonl(((u32)tp->header_len << 26) | ((u32)TCPCB_FLAG_ACK << 16) |
			      (tp->snd_wnd >> tp->snd_wscale));
}

void tcp_eat_skb(sock *sk, skbuff *skb)
{
	skb_unlink(skb);
	kfree_skb(skb);
	(void)sk;
}

u8 seg_flags(const skbuff *skb)
{
	return tcp_hdr(skb->h)->flags;
}

} // namespace

// --- pushing ----------------------------------------------------------------------------------

// The body of tcp_push_pending_frames, inlined in the push at the end of every send call.
__attribute__((always_inline)) static inline void push_pending(sock *sk, tcp_sock *tp, unsigned mss,
							       int nagle)
{
	skbuff *skb = tp->send_head;
	if (!skb)
		return;
	if (skb->next != skb_queue_anchor(&sk->write_queue))
		nagle = 1;
	bool stuck;
	if (sk->state != TCP_CLOSE && tcp_mss_is_current(sk, mss)) {
		// The queue's first send test is this one (same segment, nagle and MSS), and a
		// failed one leaves tcp_write_xmit's result true exactly when the probe is due.
		int res = tcp_write_xmit_loop(sk, mss, nagle);
		if (res < 0) {
			// Sent: not stuck; the send's check and the push's one in one.
			tcp_cwnd_validate_twice(sk);
			return;
		}
		stuck = res > 0;
	} else {
		stuck = !tcp_snd_test(tp, skb, mss, nagle) || tcp_write_xmit(sk, nagle);
	}
	if (stuck) {
		// Nothing is in flight to bring an ACK: the zero-window probe keeps the queue moving.
		if (!tp->packets_out && !tp->pending_timer)
			tcp_arm_xmit_timer(sk, TIMER_PROBE0, tp->rto);
	}
	tcp_cwnd_validate(sk);
}

void tcp_push_pending_frames(sock *sk, tcp_sock *tp, unsigned mss, int nagle)
{
	push_pending(sk, tp, mss, nagle);
}

__attribute__((always_inline)) static inline void push_tail(sock *sk, tcp_sock *tp, int flags,
							    unsigned mss, int nagle)
{
	if (!tp->send_head)
		return;
	skbuff *last = skb_peek_tail(&sk->write_queue);
	if (!(flags & MSG_MORE) || forced_push(tp))
		tcp_mark_push(tp, last);
	if (flags & MSG_OOB) {
		tp->urg_mode = 1;
		tp->snd_up = tp->write_seq;
		TCP_SKB_CB(last)->sacked |= TCPCB_URG;
	}
	push_pending(sk, tp, mss, (flags & MSG_MORE) ? 2 : nagle);
}

static void tcp_push(sock *sk, tcp_sock *tp, int flags, unsigned mss, int nagle)
{
	push_tail(sk, tp, flags, mss, nagle);
}

// --- sending ----------------------------------------------------------------------------------

static __attribute__((noinline)) int tcp_sendmsg_any(sock *sk, msg_header *msg);

// The one-buffer send of a short buffer, with the owner lock: a function of its own, so that
// its frame is the small one it needs. A call that is short by its count but not one short
// buffer without urgent data goes on as any other.
static __attribute__((noinline)) int tcp_sendmsg_short(sock *sk, msg_header *msg)
{
	// The message is the caller's kernel copy: nothing changes it under the lock.
	if (msg->msg_iovlen != 1 || msg->msg_iov->iov_len - 1 >= TCP_SG_LINEAR ||
	    (msg->msg_flags & MSG_OOB))
		return tcp_sendmsg_any(sk, msg);
	lock_sock(sk);
	int ret = send_short(sk, msg, (int)msg->msg_flags);
	release_sock(sk);
	return ret;
}

// The general send call with the owner lock, out of line as tcp_sendmsg_short.
static __attribute__((noinline)) int tcp_sendmsg_any(sock *sk, msg_header *msg)
{
	lock_sock(sk);
	int ret = tcp_sendmsg_locked(sk, msg, (int)msg->msg_flags);
	release_sock(sk);
	return ret;
}

int tcp_sendmsg(sock *sk, msg_header *msg, int size)
{
	// size is the bytes of the whole message: a bulk send is told apart by it in one test
	// (tcp_sendmsg_short looks at the message itself before it takes its path).
	if ((unsigned)size - 1 < TCP_SG_LINEAR)
		return tcp_sendmsg_short(sk, msg);
	return tcp_sendmsg_any(sk, msg);
}

long tcp_sendpage(socket *sock, page *pg, int offset, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	if (!route_can_sg(sk) ||
	    !(sk->route_features & (NETIF_F_IP_CSUM | NETIF_F_NO_CSUM | NETIF_F_HW_CSUM)))
		return sock_no_sendpage(sock, pg, offset, size, flags);
	lock_sock(sk);
	long res = do_tcp_sendpages(sk, &pg, offset, size, flags);
	release_sock(sk);
	return res;
}

long do_tcp_sendpages(sock *sk, page **pages, int poffset, size_t psize, int flags)
{
	tcp_sock *tp = tcp_sk(sk);
	long timeo = (flags & MSG_DONTWAIT) ? 0 : sk->snd_timeout;
	int copied = 0;
	int err = 0;
	unsigned mss;

	if (!state_can_send(sk)) {
		err = wait_for_tcp_connect(sk, 0, &timeo);
		if (err)
			goto out_err;
	}
	clear_flag(sk, SOCK_ASYNC_NOSPACE);
	mss = tcp_current_mss(sk);
	if (sk->err || (sk->shutdown & SEND_SHUTDOWN)) {
		err = -EPIPE;
		goto out_err;
	}

	while (psize > 0) {
		skbuff *skb = skb_peek_tail(&sk->write_queue);
		page *pg = pages[poffset / send_page_size];
		int offset = poffset % (int)send_page_size;
		int size = (int)psize < (int)send_page_size - offset ? (int)psize
								      : (int)send_page_size - offset;
		int copy = 0;

		if (!tp->send_head || !skb || (copy = (int)mss - (int)skb->len) <= 0) {
		new_segment:
			if (sndbuf_full(sk)) {
				set_flag(sk, SOCK_NOSPACE);
				goto wait_for_memory;
			}
			skb = tcp_new_segment(sk, 0, tp->cur_mss);
			if (!skb)
				goto wait_for_memory;
			copy = (int)mss;
		}
		if (copy > size)
			copy = size;

		{
			skbuff_data_info *info = skb_shinfo(skb);
			u32 i = info->nr_frags;
			if (i > 0 && info->frags[i - 1].page == pg &&
			    info->frags[i - 1].page_offset + info->frags[i - 1].size == offset) {
				info->frags[i - 1].size = (u16)(info->frags[i - 1].size + copy);
			} else if (i < MAX_SKB_FRAGS) {
				get_page(pg);
				info->frags[i] = {pg, (u16)offset, (u16)copy};
				info->nr_frags = i + 1;
			} else {
				tcp_mark_push(tp, skb);
				goto new_segment;
			}
		}
		skb->len += (u32)copy;
		skb->data_len += (u32)copy;
		skb->ip_summed = CHECKSUM_HW;
		tcp_account_chunk(tp, skb, copy, copied);
		copied += copy;
		poffset += copy;
		if (!(psize -= (size_t)copy))
			break;

		if (skb->len != mss || (flags & MSG_OOB))
			continue;
		if (forced_push(tp)) {
			tcp_mark_push(tp, skb);
			tcp_push_pending_frames(sk, tp, mss, 1);
		} else if (skb == tp->send_head) {
			tcp_push_one(sk, mss);
		}
		continue;

	wait_for_memory:
		if (copied)
			tcp_push(sk, tp, flags & ~MSG_MORE, mss, 1);
		err = wait_for_tcp_memory(sk, &timeo);
		if (err)
			goto out_err;
		mss = tcp_current_mss(sk);
	}
	if (copied)
		tcp_push(sk, tp, flags, mss, tp->nagle_off);
	return copied;

out_err:
	if (copied) {
		tcp_push(sk, tp, flags, tcp_current_mss(sk), tp->nagle_off);
		return copied;
	}
	return tcp_error(sk, flags, err);
}

int wait_for_tcp_connect(sock *sk, int flags, long *timeo_p)
{
	(void)flags;
	tcp_sock *tp = tcp_sk(sk);
	while (!state_can_send(sk)) {
		if (sk->err)
			return sock_take_error(sk);
		if (!((1 << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)))
			return -EPIPE;
		if (!*timeo_p)
			return -EAGAIN;
		if (signal_pending(current))
			return sock_interrupt_error(*timeo_p);

		sk_waiter w(sk);
		current->state = TASK_INTERRUPTIBLE;
		tp->write_pending++;
		release_sock(sk);
		*timeo_p = schedule_timeout(*timeo_p);
		lock_sock(sk);
		tp->write_pending--;
	}
	return 0;
}

int wait_for_tcp_memory(sock *sk, long *timeo_p)
{
	tcp_sock *tp = tcp_sk(sk);
	int err = 0;
	long vm_wait = 0;
	long current_timeo = *timeo_p;

	// The buffer has room, so TCP memory ran short: a short pause before trying again.
	if (!sndbuf_full(sk))
		vm_wait = current_timeo = tcp_memory_pause(net_random());

	sk_waiter w(sk);
	for (;;) {
		set_flag(sk, SOCK_ASYNC_NOSPACE);
		current->state = TASK_INTERRUPTIBLE;
		if (sk->err || (sk->shutdown & SEND_SHUTDOWN)) {
			err = -EPIPE;
			break;
		}
		if (!*timeo_p) {
			err = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			err = sock_interrupt_error(*timeo_p);
			break;
		}
		clear_flag(sk, SOCK_ASYNC_NOSPACE);
		if (!sndbuf_full(sk) && !vm_wait)
			break;
		set_flag(sk, SOCK_NOSPACE);
		tp->write_pending++;
		release_sock(sk);
		if (sndbuf_full(sk) || vm_wait)
			current_timeo = schedule_timeout(current_timeo);
		lock_sock(sk);
		tp->write_pending--;
		if (vm_wait) {
			current_timeo = tcp_timeout_after_pause(*timeo_p, vm_wait - current_timeo);
			vm_wait = 0;
		}
		*timeo_p = current_timeo;
	}
	return err;
}

int tcp_error(sock *sk, int flags, int err)
{
	if (err == -EPIPE) {
		int pending = sock_take_error(sk);
		if (pending)
			err = pending;
		if (err == -EPIPE && !(flags & MSG_NOSIGNAL))
			send_sig(SIGPIPE, current, 0);
	}
	return err;
}

// --- receiving --------------------------------------------------------------------------------

// Reading freed enough to double the window the peer still sees (w): tell it. Out of line:
// most reads end before it, and cleanup_rbuf then saves no registers.
static __attribute__((noinline)) void tcp_ack_if_window_doubled(sock *sk, u32 w)
{
	u32 new_window = __tcp_select_window(sk);
	if (new_window && new_window >= 2 * w)
		tcp_send_ack(sk);
}

// Whether reading has made an ACK due, and sending it. Only tail calls, so that the common
// case saves no registers.
static inline void cleanup_rbuf_decide(sock *sk, tcp_sock *tp, int copied)
{
	if ((tp->ack_pending & TCP_ACK_SCHED) &&
	    (tp->ack_blocked || tp->rcv_nxt - tp->rcv_wup > tp->ack_rcv_mss ||
	     (copied > 0 && (tp->ack_pending & TCP_ACK_PUSHED) && !tp->ack_pingpong &&
	      !sk->rmem_alloc))) {
		tcp_send_ack(sk);
		return;
	}
	if (copied > 0 && !(sk->shutdown & RCV_SHUTDOWN)) {
		s32 left = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
		u32 rcv_window_now = left > 0 ? (u32)left : 0;
		// A read that emptied the buffer mostly sees a window it cannot double, and then
		// the offer need not be asked for.
		if (2 * rcv_window_now <= tp->window_clamp &&
		    !tcp_offer_cannot_double(sk->rmem_alloc, tp->rcv_ssthresh, rcv_window_now))
			tcp_ack_if_window_doubled(sk, rcv_window_now);
	}
}

// A receive queue whose head was read already: reported, then the decision as usual.
static __attribute__((noinline, cold)) void cleanup_rbuf_reported(sock *sk, tcp_sock *tp,
								   skbuff *skb, int copied)
{
	NET_ASSERT("tcp", skb==NULL || before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq));
	cleanup_rbuf_decide(sk, tp, copied);
}

// cleanup_rbuf, inline in tcp_recvmsg, which runs it once or twice a call.
static inline __attribute__((always_inline)) void cleanup_rbuf_inline(sock *sk, tcp_sock *tp,
								      int copied)
{
	skbuff *skb = skb_peek(&sk->receive_queue);
	if (skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq))
		cleanup_rbuf_reported(sk, tp, skb, copied);
	else
		cleanup_rbuf_decide(sk, tp, copied);
}

void cleanup_rbuf(sock *sk, int copied)
{
	cleanup_rbuf_inline(sk, tcp_sk(sk), copied);
}

// lock_sock that leaves bottom halves disabled: the caller goes on with work that needs them
// off, and enables them once for both.
static inline __attribute__((always_inline)) void tcp_lock_sock_bh(sock *sk)
{
	local_bh_disable();
	if (sk->lock.users)
		__lock_sock(sk);
	sk->lock.users = 1;
}

// The wait itself, inline in tcp_recvmsg (every read that finds nothing runs it). It returns
// with the sock owned again and bottom halves disabled.
static inline __attribute__((always_inline)) long tcp_data_wait_bh(sock *sk, long timeo)
{
	// Joining the queue, raising the flag and release_sock's common case share one stretch
	// with bottom halves disabled, which is all they need: the sock's wait queue and its
	// socket's flags change only in process context and in bottom halves (no interrupt
	// handler wakes a sock; timers run as a bottom half), and a mask would cost two Status
	// writes with their hazard nops.
	wait_queue *q = sk->sleep;
	wait_queue_entry entry = wait_queue_entry::of(current);
	local_bh_disable();
	if (q)
		q->push_front(&entry);
	current->state = TASK_INTERRUPTIBLE;
	if (sk->socket)
		sk->socket->flags |= 1u << SOCK_ASYNC_WAITDATA;
	if (sk->backlog.tail || waitqueue_active(&sk->lock.wait)) {
		release_sock_slow(sk);
	} else {
		sk->lock.users = 0;
		local_bh_enable();
	}
	if (skb_queue_empty(&sk->receive_queue))
		timeo = schedule_timeout(timeo);
	tcp_lock_sock_bh(sk);
	// With bottom halves disabled again leaving the queue needs no mask either; an
	// interrupt's wake-up of this task only sets the state it is given here.
	if (sk->socket)
		sk->socket->flags &= ~(1u << SOCK_ASYNC_WAITDATA);
	current->state = TASK_RUNNING;
	if (q)
		wait_queue::remove(&entry);
	return timeo;
}

long tcp_data_wait(sock *sk, long timeo)
{
	timeo = tcp_data_wait_bh(sk, timeo);
	local_bh_enable();
	return timeo;
}

// The prequeue drain with bottom halves disabled by the caller, inline in tcp_recvmsg (it
// runs once for every read that slept).
static inline __attribute__((always_inline)) void tcp_prequeue_drain_bh(sock *sk, tcp_sock *tp)
{
	NET_ADD_STATS_USER(TCPPrequeued, skb_queue_len(&tp->prequeue));
	while (skbuff *skb = __skb_dequeue(&tp->prequeue))
		tcp_backlog_rcv_bh(sk, skb);
	tp->prequeue_memory = 0;
}

static inline __attribute__((always_inline)) void tcp_prequeue_drain(sock *sk, tcp_sock *tp)
{
	local_bh_disable();
	tcp_prequeue_drain_bh(sk, tp);
	local_bh_enable();
}

void tcp_prequeue_process(sock *sk)
{
	tcp_prequeue_drain(sk, tcp_sk(sk));
}

int tcp_recv_urg(sock *sk, long timeo, msg_header *msg, int len, int flags, int *addr_len)
{
	(void)timeo;
	(void)addr_len;
	tcp_sock *tp = tcp_sk(sk);

	if (sk->oob_inline || !tp->urg_data || tp->urg_data == TCP_URG_READ)
		return -EINVAL;
	if (sk->state == TCP_CLOSE && !sk->done)
		return -ENOTCONN;
	if (tp->urg_data & TCP_URG_VALID) {
		int err = 0;
		char c = (char)tp->urg_data;
		if (!(flags & MSG_PEEK))
			tp->urg_data = TCP_URG_READ;
		msg->msg_flags |= MSG_OOB;
		if (len > 0) {
			if (!(flags & MSG_TRUNC))
				err = memcpy_toiovec(msg->msg_iov, &c, 1);
			len = 1;
		} else {
			msg->msg_flags |= MSG_TRUNC;
		}
		return err ? -EFAULT : len;
	}
	if (sk->state == TCP_CLOSE || (sk->shutdown & RCV_SHUTDOWN))
		return 0;
	return -EAGAIN;
}

// The read loop's reports of a receive queue out of step with the read sequence: a gap before
// its first segment, or a segment read whole still queued outside a peek. Out of line and cold,
// so that the loop keeps no message address in a saved register.
static __attribute__((noinline, cold)) void tcp_recvmsg_report_gap(u32 seq, u32 skb_seq)
{
	printk("<6>recvmsg bug: copied %X seq %X\n", seq, skb_seq);
}

static __attribute__((noinline, cold)) void tcp_recvmsg_report_read_segment()
{
	net_assert_failed("flags&MSG_PEEK", "tcp", __LINE__);
}

int tcp_recvmsg(sock *sk, msg_header *msg, int len, int nonblock, int flags, int *addr_len)
{
	tcp_sock *tp = tcp_sk(sk);
	int copied = 0;
	u32 peek_seq;
	u32 *seq;
	long timeo;
	int target;
	task *user_recv = nullptr;

	lock_sock(sk);
	if (sk->state == TCP_LISTEN) {
		copied = -ENOTCONN;
		goto out;
	}
	timeo = nonblock ? 0 : sk->rcv_timeout;
	if (flags & MSG_OOB) {
		copied = tcp_recv_urg(sk, timeo, msg, len, flags, addr_len);
		goto out;
	}

	seq = &tp->copied_seq;
	if (flags & MSG_PEEK) {
		peek_seq = tp->copied_seq;
		seq = &peek_seq;
	}
	target = (flags & MSG_WAITALL) ? len : (sk->rcv_lowat < len ? sk->rcv_lowat : len);
	if (!target)
		target = 1;

	while (len > 0) {
		if (copied && tp->urg_data && tp->rcv_up == *seq)
			break;
		if (signal_pending(current)) {
			if (!copied)
				copied = timeo ? sock_interrupt_error(timeo) : -EAGAIN;
			break;
		}

		// The first segment that still holds unread bytes, or the FIN.
		skbuff *skb = nullptr;
		u32 offset = 0;
		bool fin = false;
		for (skbuff *s = skb_peek(&sk->receive_queue);
		     s && s != skb_queue_anchor(&sk->receive_queue); s = s->next) {
			if (before(*seq, TCP_SKB_CB(s)->seq)) {
				tcp_recvmsg_report_gap(*seq, TCP_SKB_CB(s)->seq);
				break;
			}
			offset = *seq - TCP_SKB_CB(s)->seq;
			if (seg_flags(s) & TCPCB_FLAG_SYN)
				offset--;
			if (offset < s->len) {
				skb = s;
				break;
			}
			if (seg_flags(s) & TCPCB_FLAG_FIN) {
				skb = s;
				fin = true;
				break;
			}
			if (!(flags & MSG_PEEK))
				tcp_recvmsg_report_read_segment();
		}

		if (!skb) {
			if (copied >= target && !sk->backlog.tail)
				break;
			if (copied) {
				if (sk->err || sk->state == TCP_CLOSE || (sk->shutdown & RCV_SHUTDOWN) ||
				    !timeo || (flags & MSG_PEEK))
					break;
			} else {
				if (sk->done)
					break;
				if (sk->err) {
					copied = sock_take_error(sk);
					break;
				}
				if (sk->shutdown & RCV_SHUTDOWN)
					break;
				if (sk->state == TCP_CLOSE) {
					copied = -ENOTCONN;
					break;
				}
				if (!timeo) {
					copied = -EAGAIN;
					break;
				}
			}

			cleanup_rbuf_inline(sk, tp, copied);
			bool drain_now = false;
			if (tp->reader_task == user_recv) {
				if (!user_recv && !(flags & (MSG_TRUNC | MSG_PEEK))) {
					user_recv = current;
					tp->reader_task = user_recv;
					tp->reader_iov = msg->msg_iov;
				}
				tp->reader_len = len;
				NET_ASSERT("tcp", tp->copied_seq == tp->rcv_nxt || (flags&(MSG_PEEK|MSG_TRUNC)));
				drain_now = !skb_queue_empty(&tp->prequeue);
			}
			// From here bottom halves stay disabled until the prequeue is drained: the
			// owner lock taken back after the wait and the drain share one pair.
			if (!drain_now) {
				if (copied >= target) {
					// Run the backlog without sleeping.
					release_sock(sk);
					tcp_lock_sock_bh(sk);
				} else {
					timeo = tcp_data_wait_bh(sk, timeo);
				}
				if (user_recv) {
					int chunk = len - tp->reader_len;
					if (chunk) {
						NET_ADD_STATS_USER(TCPDirectCopyFromBacklog, chunk);
						len -= chunk;
						copied += chunk;
					}
					drain_now = tp->rcv_nxt == tp->copied_seq &&
						    !skb_queue_empty(&tp->prequeue);
				}
			} else {
				local_bh_disable();
			}
			if (drain_now) {
				tcp_prequeue_drain_bh(sk, tp);
				int chunk = len - tp->reader_len;
				if (chunk) {
					NET_ADD_STATS_USER(TCPDirectCopyFromPrequeue, chunk);
					len -= chunk;
					copied += chunk;
				}
			}
			local_bh_enable();
			continue;
		}

		if (!fin) {
			u32 used = skb->len - offset;
			if ((u32)len < used)
				used = (u32)len;
			bool skip_copy = false;
			if (tp->urg_data) {
				u32 urg_offset = tp->rcv_up - *seq;
				if (urg_offset < used) {
					if (!urg_offset) {
						// The urgent byte is read out of band, not in the stream.
						if (!sk->oob_inline) {
							++*seq;
							offset++;
							used--;
							skip_copy = !used;
						}
					} else {
						used = urg_offset;
					}
				}
			}
			if (!skip_copy) {
				if (!(flags & MSG_TRUNC) &&
				    skb_copy_datagram_iovec(skb, (int)offset, msg->msg_iov, (int)used)) {
					if (!copied)
						copied = -EFAULT;
					break;
				}
				*seq += used;
				copied += (int)used;
				len -= (int)used;
			}
			if (tp->urg_data && after(tp->copied_seq, tp->rcv_up)) {
				tp->urg_data = 0;
				tcp_fast_path_check(sk, tp);
			}
			if (used + offset < skb->len)
				continue;
			if (!(seg_flags(skb) & TCPCB_FLAG_FIN)) {
				if (!(flags & MSG_PEEK))
					tcp_eat_skb(sk, skb);
				continue;
			}
		}
		// End of stream: step over the FIN.
		++*seq;
		if (!(flags & MSG_PEEK))
			tcp_eat_skb(sk, skb);
		break;
	}

	if (user_recv) {
		if (!skb_queue_empty(&tp->prequeue)) {
			tp->reader_len = copied > 0 ? len : 0;
			tcp_prequeue_drain(sk, tp);
			if (copied > 0) {
				int chunk = len - tp->reader_len;
				if (chunk) {
					NET_ADD_STATS_USER(TCPDirectCopyFromPrequeue, chunk);
					len -= chunk;
					copied += chunk;
				}
			}
		}
		tp->reader_task = nullptr;
		tp->reader_len = 0;
	}
	cleanup_rbuf_inline(sk, tp, copied);
out:
	release_sock(sk);
	return copied;
}

// --- poll and write space ---------------------------------------------------------------------

unsigned tcp_poll(file *f, socket *sock, poll_wait_table *wait)
{
	struct sock *sk = sock->sk;
	tcp_sock *tp = tcp_sk(sk);

	poll_wait(f, sk->sleep, wait);
	if (sk->state == TCP_LISTEN)
		return tp->accept_queue ? POLLIN | POLLRDNORM : 0;

	unsigned mask = 0;
	if (sk->err)
		mask |= POLLERR;
	if (sk->shutdown == SHUTDOWN_MASK || sk->state == TCP_CLOSE)
		mask |= POLLHUP;
	if (sk->shutdown & RCV_SHUTDOWN)
		mask |= POLLIN | POLLRDNORM;

	if (!((1 << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))) {
		// Only a pending out-of-line urgent byte unread is no normal data.
		bool only_urg = tp->urg_data && !sk->oob_inline && tp->rcv_up == tp->copied_seq &&
				tp->rcv_nxt == tp->copied_seq + 1;
		if (tp->rcv_nxt != tp->copied_seq && !only_urg)
			mask |= POLLIN | POLLRDNORM;
		if (!(sk->shutdown & SEND_SHUTDOWN)) {
			if (sock_wspace_ok(sk)) {
				mask |= POLLOUT | POLLWRNORM;
			} else {
				set_flag(sk, SOCK_ASYNC_NOSPACE);
				set_flag(sk, SOCK_NOSPACE);
				// Space may have been freed between the test and the flags.
				if (sock_wspace_ok(sk))
					mask |= POLLOUT | POLLWRNORM;
			}
		}
		if (tp->urg_data & TCP_URG_VALID)
			mask |= POLLPRI;
	}
	return mask;
}

void tcp_write_space(sock *sk)
{
	socket *sock = sk->socket;
	if (!sock || !sock_wspace_ok(sk))
		return;
	clear_flag(sk, SOCK_NOSPACE);
	if (sk->sleep && waitqueue_active(sk->sleep))
		wake_up_interruptible(sk->sleep);
	if (sock->fasync_list && !(sk->shutdown & SEND_SHUTDOWN))
		sock_wake_async(sock, SOCK_WAKE_SPACE, POLL_OUT);
}
