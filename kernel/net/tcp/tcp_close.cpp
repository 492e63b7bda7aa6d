// The end of a TCP connection and the socket calls around it: close with its orphan life,
// shutdown, disconnect, the listener's start and stop, accept, the TCP-level options and ioctls.
#include "tcp_conn.h"
#include "tcp_internal.h"
#include "tcp_close_rules.h"

#include <abi/fcntl.h>
#include <abi/in.h>
#include <abi/socket.h>
#include <abi/tcp.h>
#include <asm/irq_leaf.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/mmzone.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/dst.h>
#include <tavro/net/inet.h>
#include <tavro/net/net.h>
#include <tavro/net/snmp.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/task.h>


// Most calls here take the sock lock, act on sk->state and leave the sock either usable again or
// on its way to destruction. tcp_close ends the connection by a FIN, a reset or a disconnect,
// orphans the sock, and then destroys it, hands it to TIME-WAIT or leaves it to finish alone.
// Destruction needs a closed, orphaned sock, and each rise of tcp_orphan_count is paired with the
// drop in tcp_destroy_sock. tcp_listen_start and tcp_listen_stop build and take down the two
// request queues from which tcp_accept hands out finished children. The option calls mostly read
// and write fields that the rest of TCP consults later.
static_assert(tcp_close_rules::ST_ESTABLISHED == TCP_ESTABLISHED &&
		      tcp_close_rules::ST_TIME_WAIT == TCP_TIME_WAIT &&
		      tcp_close_rules::ST_CLOSE == TCP_CLOSE && tcp_close_rules::ST_CLOSING == TCP_CLOSING,
	      "the close-state table is indexed by the sock's state numbers");

namespace {

constexpr int ticks_per_second = 100;
constexpr s32 orphan_queue_limit = 2048;

// A count change alone under the mask: inline, and the Status read once.
inline void orphan_count_add(int n)
{
	irq_leaf_guard g;
	tcp_orphan_count += n;
}

void drop_route(sock *sk)
{
	if (sk->dst_cache) {
		dst_release(sk->dst_cache);
		// Cleared so that a second call finds nothing to release; both tcp_listen_start and
		// tcp_disconnect come through here.
		sk->dst_cache = nullptr;
	}
}

// Empties the write queue, returning each buffer's charge to forward_alloc, then the surplus to
// the pool.
void free_write_queue(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	while (skbuff *skb = skb_dequeue(&sk->write_queue)) {
		tp->write_queue_shrunk = 1;
		// The charge moves from one count to the other, so their sum stays the same: with 3000
		// queued and a buffer of 1500, wmem_queued falls to 1500 and forward_alloc rises by 1500.
		// truesize has to be read before kfree_skb.
		sk->wmem_queued -= (s32)skb->truesize;
		sk->forward_alloc += (s32)skb->truesize;
		kfree_skb(skb);
	}
	tcp_mem_reclaim(sk);
}

// The states in which our FIN is out but not yet acknowledged. FIN_WAIT2 is left out, so tcp_close
// stops waiting once the peer has acknowledged the FIN, even if the peer's own is still to come.
bool closing_wait_state(const sock *sk)
{
	return (1 << sk->state) & (TCPF_FIN_WAIT1 | TCPF_CLOSING | TCPF_LAST_ACK);
}

// A sleeping allocation in process context, an atomic one in a softirq.
int reset_priority()
{
	return in_interrupt() ? (int)gfp_atomic : (int)gfp_kernel;
}

} // namespace

// The new state is in place before the caller sends anything. A nonzero return obliges the caller
// to send the FIN; both callers do it with tcp_send_fin.
int tcp_close_state(sock *sk)
{
	tcp_close_step step = tcp_close_next(sk->state);
	tcp_change_state(sk, step.next);
	return step.fin;
}

void tcp_shutdown(sock *sk, int how)
{
	// Shutting down the receive side alone changes nothing in the protocol: no segment tells the
	// peer of it.
	if (!(how & SEND_SHUTDOWN))
		return;
	// In the states not listed, our direction was never opened or has already been ended, so a
	// repeated shutdown sends no second FIN.
	if ((1 << sk->state) & (TCPF_ESTABLISHED | TCPF_SYN_SENT | TCPF_SYN_RECV | TCPF_CLOSE_WAIT)) {
		if (tcp_close_state(sk))
			tcp_send_fin(sk);
	}
}

// --- listening --------------------------------------------------------------------------------

int tcp_listen_start(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);

	sk->max_ack_backlog = 0;
	sk->ack_backlog = 0;
	tp->accept_queue = tp->accept_queue_tail = nullptr;
	// tcp_create_openreq_child copies the listener and does not set these fields itself, apart
	// from ack_last_seg_size after a long enough segment, so a child begins with what the listener
	// holds here.
	tp->ack_pending = tp->ack_quick = tp->ack_pingpong = tp->ack_blocked = 0;
	tp->ack_ato = tp->ack_deadline = tp->ack_last_data_time = 0;
	tp->ack_last_seg_size = tp->ack_rcv_mss = 0;

	auto *lopt = static_cast<syn_queue *>(kmalloc(sizeof(syn_queue), (int)gfp_kernel));
	if (!lopt)
		return -ENOMEM;
	memset(lopt, 0, sizeof(*lopt));
	// Picks the smallest power of two that holds the backlog, from 64 up: a limit of 1024 gives
	// 10, a limit of 100 gives 7 (128), and 64 or less gives 6. The loop bound keeps the shift
	// inside an int.
	for (lopt->max_qlen_log = 6; lopt->max_qlen_log < 8 * sizeof(int) - 1; lopt->max_qlen_log++)
		if ((1 << lopt->max_qlen_log) >= sysctl_max_syn_backlog)
			break;

	// The table is zeroed and sized before its pointer is stored, so a softirq finds either no
	// table or a complete one.
	local_bh_disable();
	tp->lopt = lopt;
	local_bh_enable();
	sk->state = TCP_LISTEN;

	// get_port runs with the state already LISTEN, so the port is judged as a listener's. Nonzero
	// means refused. The sock is hashed after the port is granted, so lookups do not meet a
	// listener whose port was turned down.
	if (!sk->prot->get_port(sk, sk->num)) {
		sk->sport = htons(sk->num);
		drop_route(sk);
		sk->prot->hash(sk);
		return 0;
	}
	// Undoes the steps above in reverse; the pointer is cleared before the table it names is
	// freed.
	sk->state = TCP_CLOSE;
	local_bh_disable();
	tp->lopt = nullptr;
	local_bh_enable();
	kfree(lopt);
	return -EADDRINUSE;
}

// Both callers have already moved the sock to CLOSE. The two queues are detached from the sock
// first and then emptied through local pointers: requests still in the handshake, which have no
// child, and finished ones whose child nobody accepted.
void tcp_listen_stop(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	syn_queue *lopt = tp->lopt;
	open_request *acc_req = tp->accept_queue;

	// The keepalive timer is a listener's SYN-ACK timer.
	tcp_delete_keepalive_timer(sk);
	local_bh_disable();
	tp->lopt = nullptr;
	local_bh_enable();
	tp->accept_queue = tp->accept_queue_tail = nullptr;

	if (lopt && lopt->qlen) {
		for (int i = 0; i < TCP_SYNQ_HSIZE; i++) {
			while (open_request *req = lopt->syn_table[i]) {
				// The bucket is moved on before the request is freed, since the link to the next
				// one lies inside the request.
				lopt->syn_table[i] = req->dl_next;
				lopt->qlen--;
				if (req->ops && req->ops->free)
					req->ops->free(req);
				tcp_openreq_free(req);
			}
		}
	}
	if (lopt) {
		NET_ASSERT("tcp", lopt->qlen == 0);
		kfree(lopt);
	}

	while (open_request *req = acc_req) {
		sock *child = req->sk;
		acc_req = req->dl_next;

		local_bh_disable();
		NET_ASSERT("tcp", child->lock.users==0);
		// Keeps the child alive past tcp_destroy_sock, which drops the protocol's reference. A
		// child held once on entry goes 1, 2, 1, and the sock_put below frees it.
		sock_get(child);
		// The order matters: the disconnect closes the child and empties its queues, the orphaning
		// marks it dead, and the count rises by the one that tcp_destroy_sock takes off. Its
		// assertions expect the first two.
		tcp_disconnect(child, O_NONBLOCK);
		sock_orphan(child);
		orphan_count_add(1);
		tcp_destroy_sock(child);
		local_bh_enable();
		sock_put(child);

		sk->ack_backlog--;
		tcp_openreq_free(req);
	}
	NET_ASSERT("tcp", sk->ack_backlog == 0);
}

// --- close ------------------------------------------------------------------------------------

// The protocol's end of a closed, dead sock: all of tcp_destroy_sock but dropping the orphan
// count and the protocol's reference, which its callers do.
static inline void tcp_destroy_steps(sock *sk)
{
	// What the caller must have done: closed the sock, orphaned it and taken it off the chain
	// linked through pprev. A sock that has a port number must still have its prev link.
	NET_ASSERT("tcp", sk->state==TCP_CLOSE);
	NET_ASSERT("tcp", sk->dead);
	NET_ASSERT("tcp", sk->pprev==NULL);
	NET_ASSERT("tcp", !sk->num || sk->prev!=NULL);

	if (sk->destroyed) {
		printk("TCP: double destroy sk=%p\n", sk);
		// The extra reference stands in for the one a repeated destruction would drop a second
		// time.
		sock_get(sk);
	}
	sk->destroyed = 1;

	sk->prot->destroy(sk);

	// The buffers go before the reclaim so that their charges can be given back with it; the
	// assertions after it expect both counts at zero. The write queue is not purged here and must
	// be empty by this point.
	tcp_purge_queue(&sk->receive_queue);
	tcp_purge_queue(&sk->error_queue);
	NET_ASSERT("tcp", skb_queue_empty(&sk->write_queue));
	tcp_mem_reclaim(sk);
	NET_ASSERT("tcp", sk->wmem_queued == 0);
	NET_ASSERT("tcp", sk->forward_alloc == 0);
}

void tcp_destroy_sock(sock *sk)
{
	tcp_destroy_steps(sk);

	// The orphan count and the protocol's reference drop in one masked stretch: only counts
	// change in it.
	bool last;
	{
		irq_leaf_guard g;
		tcp_orphan_count--;
		// The result is kept and acted on after the guard ends, so that sk_free does not run under
		// the mask.
		last = --sk->refcount == 0;
	}
	if (last)
		sk_free(sk);
}

// Too many orphans, or too much memory queued by one while the pool is short: a closing sock is
// then reset instead of ending in order.
static bool too_many_orphans(const sock *sk)
{
	// Both limits are exclusive. A sock with 2048 bytes queued passes the second test whatever the
	// pool holds; one with 2049 fails it when the pool is also above its third limit.
	return tcp_orphan_count > sysctl_tcp_max_orphans ||
	       (sk->wmem_queued > orphan_queue_limit && tcp_memory_allocated > sysctl_tcp_mem[2]);
}

// Leaves the sock in CLOSE, which makes tcp_close go on to destroy it. The orphan count and the
// references stay the caller's business. The rate limit covers the message, not the reset.
[[gnu::noinline]] static void abort_orphan(sock *sk)
{
	if (net_ratelimit())
		printk("<6>TCP: too many of orphaned sockets\n");
	tcp_change_state(sk, TCP_CLOSE);
	tcp_send_active_reset(sk, (int)gfp_atomic);
	NET_INC_STATS_BH(TCPAbortOnMemory);
}

void tcp_close(sock *sk, long timeout)
{
	tcp_sock *tp = tcp_sk(sk);

	lock_sock(sk);
	sk->shutdown = SHUTDOWN_MASK;

	if (sk->state == TCP_LISTEN) {
		tcp_change_state(sk, TCP_CLOSE);
		tcp_listen_stop(sk);
	} else {
		// Unread data must not vanish behind a FIN: the peer learns of it by a reset.
		u32 data_was_unread = 0;
		while (skbuff *skb = skb_dequeue(&sk->receive_queue)) {
			// Sequence length less the FIN's own number: seq 1000 and end_seq 1101 with a FIN make
			// 100 bytes. A bare FIN counts as 0 and so does not cause a reset.
			u32 len = TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq;
			if (skb->h && (tcp_hdr(skb->h)->flags & TCPCB_FLAG_FIN))
				len--;
			data_was_unread += len;
			kfree_skb(skb);
		}
		tcp_mem_reclaim(sk);

		if (data_was_unread) {
			NET_INC_STATS_USER(TCPAbortOnClose);
			tcp_change_state(sk, TCP_CLOSE);
			tcp_send_active_reset(sk, (int)gfp_kernel);
		} else if (sk->linger && !sk->linger_time) {
			// Linger switched on with a time of zero asks for an abort: the disconnect throws away
			// unsent data, and no FIN is sent.
			sk->prot->disconnect(sk, 0);
			NET_INC_STATS_USER(TCPAbortOnData);
		} else if (tcp_close_state(sk)) {
			tcp_send_fin(sk);
		}

		if (timeout && sk->sleep) {
			wait_queue_entry wait = wait_queue_entry::of(current);
			add_wait_queue(sk->sleep, &wait);
			while (closing_wait_state(sk)) {
				// Set before the lock is released, so that a wake-up arriving between the release
				// and the sleep is not lost. Releasing the lock also lets the awaited
				// acknowledgement be processed.
				current->state = TASK_INTERRUPTIBLE;
				release_sock(sk);
				timeout = schedule_timeout(timeout);
				lock_sock(sk);
				// A signal or the end of the time stops the wait, not the close: the sock goes on
				// below as an orphan in whatever state it has reached.
				if (signal_pending(current) || !timeout)
					break;
			}
			current->state = TASK_RUNNING;
			remove_wait_queue(sk->sleep, &wait);
		}
	}

	// From here on no segment is processed for the sock until it is destroyed or handed over.
	release_sock(sk);
	local_bh_disable();
	NET_ASSERT("tcp", sk->lock.users==0);
	if (sk->state == TCP_CLOSE) {
		// Closed already (the ending came first): the sock is destroyed at once. The
		// orphan count would rise here and fall in the destruction, and the reference held
		// across it would stand for the protocol's one the destruction drops; with bottom
		// halves off only a process or a timer reads either, and neither runs before the
		// put below, so both pairs are left out. The count cannot reach zero inside: it
		// still holds the reference the put drops.
		sock_orphan(sk);
		tcp_destroy_steps(sk);
		local_bh_enable();
		sock_put(sk);
		return;
	}
	sock_orphan(sk);

	bool handed_over = false;
	if (sk->state == TCP_FIN_WAIT2) {
		sock_get(sk);
		// A negative value means not waiting for the peer's FIN at all: the connection is reset at
		// once.
		if (tp->fin_wait2_timeout < 0) {
			tcp_change_state(sk, TCP_CLOSE);
			tcp_send_active_reset(sk, (int)gfp_atomic);
			NET_INC_STATS_BH(TCPAbortOnLinger);
		} else {
			int tmo = tcp_orphan_fin_time(tp->fin_wait2_timeout, sysctl_tcp_fin_timeout, tp->rto);
			// A short enough wait is passed to tcp_time_wait. The count rises before that call,
			// and handed_over skips the rise further down, so the orphan is counted once.
			if (tmo <= TCP_TIMEWAIT_LEN) {
				orphan_count_add(1);
				tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
				handed_over = true;
			} else {
				// A longer wait keeps the full sock, with the keepalive timer to bound it.
				tcp_reset_keepalive_timer(sk, (unsigned long)tmo);
			}
		}
	} else {
		// Still open (a FIN or a reset to send or sent): the usual end of a close.
		tcp_mem_reclaim(sk);
		if (!too_many_orphans(sk)) {
			// The reference held across the rest and the orphan count rise in one
			// masked stretch: neither the orphaning nor the reclaim above reads or
			// changes the sock's count.
			{
				irq_leaf_guard g;
				sk->refcount++;
				tcp_orphan_count++;
			}
			local_bh_enable();
			sock_put(sk);
			return;
		}
		// Past the limit the sock takes the longer way: it is reset here, then counted and
		// destroyed below, with this reference keeping it valid until the final put.
		sock_get(sk);
		abort_orphan(sk);
	}
	if (!handed_over) {
		if (sk->state != TCP_CLOSE) {
			// Surplus memory goes back first, so that the sock is judged by a pool total that no
			// longer includes it.
			tcp_mem_reclaim(sk);
			if (too_many_orphans(sk))
				abort_orphan(sk);
		}
		// Must come before tcp_destroy_sock, which takes the same one off again. A sock not yet
		// closed stays counted until its later destruction.
		orphan_count_add(1);
		if (sk->state == TCP_CLOSE)
			tcp_destroy_sock(sk);
	}
	local_bh_enable();
	sock_put(sk);
}

int tcp_disconnect(sock *sk, int flags)
{
	(void)flags;
	tcp_sock *tp = tcp_sk(sk);
	// Remembered because the state becomes CLOSE first, while the choice of ending depends on
	// where the connection stood.
	int old_state = sk->state;

	if (old_state != TCP_CLOSE)
		tcp_change_state(sk, TCP_CLOSE);

	if (old_state == TCP_LISTEN) {
		tcp_listen_stop(sk);
	} else if (((1 << old_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT | TCPF_FIN_WAIT1 |
					 TCPF_FIN_WAIT2 | TCPF_SYN_RECV)) ||
		   (((1 << old_state) & (TCPF_CLOSING | TCPF_LAST_ACK)) &&
		    tp->snd_nxt != tp->write_seq)) {
		// CLOSING and LAST_ACK come here when snd_nxt is short of write_seq, that is, with
		// something queued that was not sent. SYN_SENT gets the error below without a reset, as no
		// connection was set up.
		tcp_send_active_reset(sk, reset_priority());
		sk->err = ECONNRESET;
	} else if (old_state == TCP_SYN_SENT) {
		sk->err = ECONNRESET;
	}

	// The timers stop before the queues they work on are emptied.
	tcp_clear_xmit_timers(sk);
	skb_queue_purge(&sk->receive_queue);
	free_write_queue(sk);
	skb_queue_purge(&tp->ofo_queue);

	// The peer's port is dropped after the reset above, which had to be addressed with it.
	sk->dport = 0;
	// An address the user bound is kept, so the sock can be connected again from it.
	if (!(sk->user_locks & SOCK_BINDADDR_LOCK)) {
		sk->bound_addr = 0;
		sk->saddr = 0;
	}

	sk->shutdown = 0;
	sk->done = 0;
	tp->srtt = 0;
	// Moves the next connection's sequence numbers beyond the window the old one could have used.
	// Zero is skipped on wrap: 4294901758 with a window of 65536 adds 65538, lands on 0 and
	// becomes 1.
	tp->write_seq += tp->max_snd_wnd + 2;
	if (tp->write_seq == 0)
		tp->write_seq = 1;
	tp->backoff = 0;
	tp->snd_cwnd = TCP_INIT_CWND;
	tp->probes_out = 0;
	tp->packets_out = 0;
	tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	tp->cwnd_cnt = 0;
	tp->ca_state = CA_OPEN;
	tcp_clear_retrans(tp);
	tp->ack_pending = tp->ack_quick = tp->ack_pingpong = tp->ack_blocked = 0;
	tp->ack_ato = tp->ack_deadline = tp->ack_last_data_time = 0;
	tp->ack_last_seg_size = tp->ack_rcv_mss = 0;
	tp->send_head = nullptr;
	tp->saw_ts = 0;
	tp->dsack_pending = 0;
	tp->sacks_to_send = 0;
	tp->sack_count = 0;
	drop_route(sk);

	NET_ASSERT("tcp", !sk->num || sk->prev);

	sk->error_report(sk);
	return 0;
}

// --- accept -----------------------------------------------------------------------------------

int wait_for_connect(sock *sk, long timeo)
{
	// Entered and left with the sock locked. Zero means that accept_queue holds a request, and
	// because the lock is held the caller can take it without looking again.
	tcp_sock *tp = tcp_sk(sk);
	wait_queue_entry wait = wait_queue_entry::of(current);
	int err;

	// One new connection wakes one acceptor.
	add_wait_queue_exclusive(sk->sleep, &wait);
	for (;;) {
		current->state = TASK_INTERRUPTIBLE;
		release_sock(sk);
		// Looked at after the release because releasing the lock can process held-back segments,
		// and one of them may have finished a handshake.
		if (!tp->accept_queue)
			timeo = schedule_timeout(timeo);
		lock_sock(sk);
		err = 0;
		// The order of the tests sets the priority: a waiting connection wins over a listener that
		// was closed, a signal or an expired time.
		if (tp->accept_queue)
			break;
		err = -EINVAL;
		if (sk->state != TCP_LISTEN)
			break;
		if (signal_pending(current)) {
			err = sock_interrupt_error(timeo);
			break;
		}
		err = -EAGAIN;
		if (!timeo)
			break;
	}
	current->state = TASK_RUNNING;
	remove_wait_queue(sk->sleep, &wait);
	return err;
}

sock *tcp_accept(sock *sk, int flags, int *err)
{
	tcp_sock *tp = tcp_sk(sk);
	int error;

	lock_sock(sk);
	error = -EINVAL;
	if (sk->state != TCP_LISTEN)
		goto out;

	if (!tp->accept_queue) {
		// A non-blocking call is treated as a wait of zero and ends with -EAGAIN when the queue is
		// empty.
		long timeo = (flags & O_NONBLOCK) ? 0 : sk->rcv_timeout;
		error = -EAGAIN;
		if (!timeo)
			goto out;
		error = wait_for_connect(sk, timeo);
		if (error)
			goto out;
	}

	{
		open_request *req = tp->accept_queue;
		// When the last request leaves, the tail is cleared too; otherwise it would point at a
		// request freed a few lines below.
		if ((tp->accept_queue = req->dl_next) == nullptr)
			tp->accept_queue_tail = nullptr;
		// Read before the request is freed; the child belongs to the caller from here on. On
		// success *err is left untouched.
		sock *newsk = req->sk;
		sk->ack_backlog--;
		tcp_openreq_free(req);
		NET_ASSERT("tcp", newsk->state != TCP_SYN_RECV);
		release_sock(sk);
		return newsk;
	}

out:
	release_sock(sk);
	*err = error;
	return nullptr;
}

// --- ioctls -----------------------------------------------------------------------------------

int tcp_ioctl(sock *sk, unsigned cmd, unsigned long arg)
{
	tcp_sock *tp = tcp_sk(sk);
	int answ;

	switch (cmd) {
	case SIOCINQ: {
		if (sk->state == TCP_LISTEN)
			return -EINVAL;
		lock_sock(sk);
		// Before the handshake is complete there is nothing to read, and the sequence fields are
		// not yet a basis for counting.
		if ((1 << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
			answ = 0;
		} else {
			// A FIN takes a sequence number but is no byte to read.
			skbuff *last = skb_peek_tail(&sk->receive_queue);
			bool fin = last && last->h && (tcp_hdr(last->h)->flags & TCPCB_FLAG_FIN);
			answ = tcp_readable_bytes(tp->rcv_nxt, tp->copied_seq, fin,
						  !sk->oob_inline && tp->urg_data, tp->rcv_up);
		}
		release_sock(sk);
		break;
	}
	case SIOCATMARK:
		// True when urgent data is present and the reader stands exactly at its mark.
		answ = tp->urg_data && tp->rcv_up == tp->copied_seq;
		break;
	case SIOCOUTQ:
		if (sk->state == TCP_LISTEN)
			return -EINVAL;
		// Otherwise the answer covers what was sent but not acknowledged as well as what was not
		// sent: write_seq 5000 and snd_una 3500 give 1500. The unsigned difference stays right
		// when the sequence numbers wrap.
		if ((1 << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))
			answ = 0;
		else
			answ = (int)(tp->write_seq - tp->snd_una);
		break;
	default:
		return -ENOIOCTLCMD;
	}
	return put_user(answ, user_ptr<int>(reinterpret_cast<int *>(arg)));
}

// --- options ----------------------------------------------------------------------------------

int tcp_setsockopt(sock *sk, int level, int optname, user_ptr<const void> optval, int optlen)
{
	tcp_sock *tp = tcp_sk(sk);
	int val;
	int err = 0;

	if (level != IPPROTO_TCP)
		return tp->af_ops->setsockopt(sk, level, optname, optval, optlen);
	if (optlen < (int)sizeof(int))
		return -EINVAL;
	// Read before the lock is taken, since touching user memory may fault and sleep. A longer
	// optlen is accepted, but one int is used.
	if (get_user(val, optval.cast<const int>()))
		return -EFAULT;

	lock_sock(sk);
	switch (optname) {
	case TCP_NODELAY:
		// nagle_off holds one of three values: 0 for neither option, 1 for TCP_NODELAY, 2 for
		// TCP_CORK. Each option is refused while the other is on, even when the call would switch
		// it off.
		if (tp->nagle_off == 2) {
			err = -EINVAL;
			break;
		}
		tp->nagle_off = val ? 1 : 0;
		if (tp->nagle_off)
			tcp_push_pending_frames(sk, tp, tcp_current_mss(sk), tp->nagle_off);
		break;
	case TCP_MAXSEG:
		if (val < 8 || val > 32767) {
			err = -EINVAL;
			break;
		}
		tp->user_mss = (u16)val;
		break;
	case TCP_CORK:
		if (tp->nagle_off == 1) {
			err = -EINVAL;
			break;
		}
		if (val) {
			tp->nagle_off = 2;
		} else {
			tp->nagle_off = 0;
			// Uncorking sends what the cork held back.
			tcp_push_pending_frames(sk, tp, tcp_current_mss(sk), 0);
		}
		break;
	case TCP_KEEPIDLE:
		if (val < 1 || val > 32767) {
			err = -EINVAL;
			break;
		}
		tp->keepalive_time = (u32)(val * ticks_per_second);
		if (sk->keepalive && !((1 << sk->state) & (TCPF_CLOSE | TCPF_LISTEN))) {
			// The idle time already passed counts towards the new one. With 60 seconds, 6000
			// ticks, and the last ACK 2000 ticks ago, 4000 are left; after 7000 ticks the timer is
			// set to 0. The signed difference copes with a jiffies wrap.
			s32 elapsed = (s32)((u32)jiffies - tp->last_ack_time);
			s32 left = (s32)tp->keepalive_time - elapsed;
			tcp_reset_keepalive_timer(sk, left > 0 ? (unsigned long)left : 0);
		}
		break;
	case TCP_KEEPINTVL:
		if (val < 1 || val > 32767)
			err = -EINVAL;
		else
			tp->keepalive_intvl = (u32)(val * ticks_per_second);
		break;
	case TCP_KEEPCNT:
		if (val < 1 || val > 127)
			err = -EINVAL;
		else
			tp->keepalive_probes = (u8)val;
		break;
	case TCP_SYNCNT:
		if (val < 1 || val > 127)
			err = -EINVAL;
		else
			tp->syn_retries = (u8)val;
		break;
	case TCP_LINGER2:
		tp->fin_wait2_timeout = tcp_linger2_from_seconds(val, sysctl_tcp_fin_timeout);
		break;
	case TCP_DEFER_ACCEPT:
		tp->defer_accept = tcp_defer_accept_from_seconds(val);
		break;
	case TCP_WINDOW_CLAMP:
		// Removing the clamp is allowed in CLOSE alone; a nonzero value is accepted in every
		// state.
		if (!val) {
			if (sk->state != TCP_CLOSE) {
				err = -EINVAL;
				break;
			}
			tp->window_clamp = 0;
		} else {
			tp->window_clamp = tcp_window_clamp_from(val);
		}
		break;
	case TCP_QUICKACK:
		if (!val) {
			tp->ack_pingpong = 1;
		} else {
			tp->ack_pingpong = 0;
			// An ACK already scheduled is pushed out now. After that an odd value leaves quick
			// ACKs on, while an even one such as 2 goes back to delaying. With no ACK scheduled,
			// any nonzero value leaves them on.
			if (((1 << sk->state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) &&
			    (tp->ack_pending & TCP_ACK_SCHED)) {
				tp->ack_pending |= TCP_ACK_PUSHED;
				cleanup_rbuf(sk, 1);
				if (!(val & 1))
					tp->ack_pingpong = 1;
			}
		}
		break;
	default:
		err = -ENOPROTOOPT;
		break;
	}
	release_sock(sk);
	return err;
}

namespace {

u32 ticks_to_usecs(u32 t)
{
	// One tick is 10000 us, so the result fits 32 bits up to 429496 ticks.
	return t * (1000000 / ticks_per_second);
}
u32 ticks_to_msecs(u32 t)
{
	return t * (1000 / ticks_per_second);
}

void tcp_fill_info(sock *sk, tcp_info *info)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 now = (u32)jiffies;

	memset(info, 0, sizeof(*info));
	info->tcpi_state = sk->state;
	info->tcpi_ca_state = tp->ca_state;
	info->tcpi_retransmits = tp->rto_count;
	info->tcpi_probes = tp->probes_out;
	info->tcpi_backoff = tp->backoff;
	if (tp->ts_ok)
		info->tcpi_options |= TCPI_OPT_TIMESTAMPS;
	if (tp->sack_ok)
		info->tcpi_options |= TCPI_OPT_SACK;
	if (tp->ws_ok) {
		info->tcpi_options |= TCPI_OPT_WSCALE;
		// The scales are cut to four bits each, the width of their fields in the result.
		info->tcpi_snd_wscale = tp->snd_wscale & 0xf;
		info->tcpi_rcv_wscale = tp->rcv_wscale & 0xf;
	}
	if (tp->ecn_flags & TCP_ECN_OK)
		info->tcpi_options |= TCPI_OPT_ECN;

	info->tcpi_rto = ticks_to_usecs(tp->rto);
	info->tcpi_ato = ticks_to_usecs(tp->ack_ato);
	info->tcpi_snd_mss = tp->cur_mss;
	info->tcpi_rcv_mss = tp->ack_rcv_mss;
	info->tcpi_unacked = tp->packets_out;
	info->tcpi_sacked = tp->sacked_out;
	info->tcpi_lost = tp->lost_out;
	info->tcpi_retrans = tp->retrans_out;
	info->tcpi_fackets = tp->fackets_out;
	// Ages, not times: the unsigned difference from now survives a wrap of jiffies, and 25 ticks
	// come out as 250 ms.
	info->tcpi_last_data_sent = ticks_to_msecs(now - tp->last_send_time);
	info->tcpi_last_ack_sent = 0;
	info->tcpi_last_data_recv = ticks_to_msecs(now - tp->ack_last_data_time);
	info->tcpi_last_ack_recv = ticks_to_msecs(now - tp->last_ack_time);
	info->tcpi_pmtu = tp->last_pmtu;
	info->tcpi_rcv_ssthresh = tp->rcv_ssthresh;
	// srtt is kept times 8 and rtt_mdev times 4: 10000 us a tick over those scales.
	info->tcpi_rtt = tp->srtt * (1000000 / ticks_per_second / 8);
	// With these factors an srtt of 80, meaning 10 ticks, gives 80 * 1250 = 100000 us, and an
	// rtt_mdev of 40 gives 40 * 2500 = 100000 us.
	info->tcpi_rttvar = tp->rtt_mdev * (1000000 / ticks_per_second / 4);
	info->tcpi_snd_ssthresh = tp->snd_ssthresh;
	info->tcpi_snd_cwnd = tp->snd_cwnd;
	info->tcpi_advmss = tp->adv_mss;
	info->tcpi_reordering = tp->reordering;
}

} // namespace

int tcp_getsockopt(sock *sk, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen)
{
	tcp_sock *tp = tcp_sk(sk);
	int val, len;

	if (level != IPPROTO_TCP)
		return tp->af_ops->getsockopt(sk, level, optname, optval, optlen);
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	// A larger buffer is told 4 bytes; a smaller one gets that many leading bytes of the int.
	if (len > (int)sizeof(int))
		len = (int)sizeof(int);

	switch (optname) {
	case TCP_NODELAY:
		val = tp->nagle_off == 1;
		break;
	case TCP_MAXSEG:
		val = tp->cur_mss;
		// Without a connection there may be no current segment size; the one set by the user is
		// then reported.
		if (!val && ((1 << sk->state) & (TCPF_CLOSE | TCPF_LISTEN)))
			val = tp->user_mss;
		break;
	case TCP_CORK:
		val = tp->nagle_off == 2;
		break;
	case TCP_KEEPIDLE:
		// Zero in the sock means that the system-wide setting applies. Both are in ticks, hence
		// the division.
		val = (int)(tp->keepalive_time ? tp->keepalive_time : (u32)sysctl_tcp_keepalive_time) /
		      ticks_per_second;
		break;
	case TCP_KEEPINTVL:
		val = (int)(tp->keepalive_intvl ? tp->keepalive_intvl
						: (u32)sysctl_tcp_keepalive_intvl) /
		      ticks_per_second;
		break;
	case TCP_KEEPCNT:
		val = tp->keepalive_probes ? tp->keepalive_probes : sysctl_tcp_keepalive_probes;
		break;
	case TCP_SYNCNT:
		val = tp->syn_retries ? tp->syn_retries : sysctl_tcp_syn_retries;
		break;
	case TCP_LINGER2:
		val = tcp_linger2_seconds(tp->fin_wait2_timeout, sysctl_tcp_fin_timeout);
		break;
	case TCP_DEFER_ACCEPT:
		val = tcp_defer_accept_seconds(tp->defer_accept);
		break;
	case TCP_WINDOW_CLAMP:
		val = (int)tp->window_clamp;
		break;
	case TCP_INFO: {
		tcp_info info;
		// Read again because len was cut to the size of an int above, and this result is longer. A
		// shorter buffer gets the leading part of the record.
		if (get_user(len, optlen))
			return -EFAULT;
		tcp_fill_info(sk, &info);
		if (len > (int)sizeof(info))
			len = (int)sizeof(info);
		if (len < 0)
			len = 0;
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &info, (unsigned long)len))
			return -EFAULT;
		return 0;
	}
	case TCP_QUICKACK:
		val = !tp->ack_pingpong;
		break;
	default:
		return -ENOPROTOOPT;
	}

	// The length is stored before the value, so a failure in the second copy leaves the length
	// already changed.
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &val, (unsigned long)len))
		return -EFAULT;
	return 0;
}
