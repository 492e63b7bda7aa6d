// The life of a TCP connection's state: the sock's set-up and tear-down, the state changes,
// the transmit timers, and the memory pool that charges every TCP buffer.
#include "tcp_conn.h"
#include "tcp_internal.h"
#include "tcp_output.h"
#include "tcp_rules.h"

#include <tavro/net/inet.h>
#include <tavro/net/snmp.h>
#include <tavro/mm.h>
#include <tavro/printk.h>

int tcp_v4_init_sock(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);

	skb_queue_head_init(&tp->ofo_queue);
	tcp_init_xmit_timers(sk);

	tp->reader_task = nullptr;
	tp->reader_len = 0;
	tp->prequeue_memory = 0;
	skb_queue_head_init(&tp->prequeue);

	tp->rto = TCP_TIMEOUT_INIT;
	tp->rtt_mdev = TCP_TIMEOUT_INIT;
	tp->snd_cwnd = TCP_INIT_CWND;
	tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
	tp->cwnd_clamp = TCP_CWND_CLAMP;
	tp->cur_mss = TCP_MSS_DEFAULT;
	tp->reordering = (u8)sysctl_tcp_reordering;

	sk->state = TCP_CLOSE;
	sk->write_space = tcp_write_space;
	sk->own_write_space = 1;
	tp->af_ops = tcp_v4_specific_ops();

	sk->sndbuf = sysctl_tcp_wmem[1];
	sk->rcvbuf = sysctl_tcp_rmem[1];

	irq_leaf_guard g;
	tcp_sockets_allocated++;
	return 0;
}

// The queues a connection may still hold at its end, in their order. The write queue's buffers
// were charged to wmem_queued out of forward_alloc. Out of line: a connection that ended in
// order holds none.
[[gnu::noinline]] static void tcp_free_queues(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	while (skbuff *skb = skb_dequeue(&sk->write_queue)) {
		tp->write_queue_shrunk = 1;
		sk->wmem_queued -= (s32)skb->truesize;
		sk->forward_alloc += (s32)skb->truesize;
		kfree_skb(skb);
	}
	tcp_mem_reclaim(sk);

	tcp_purge_queue(&tp->ofo_queue);
	tcp_purge_queue(&tp->prequeue);
}

int tcp_v4_destroy_sock(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);

	tcp_clear_xmit_timers(sk);

	if (!skb_queue_empty(&sk->write_queue) || !skb_queue_empty(&tp->ofo_queue) ||
	    !skb_queue_empty(&tp->prequeue))
		tcp_free_queues(sk);
	else
		tcp_mem_reclaim(sk);

	if (sk->prev)
		tcp_put_port(sk);

	if (tp->send_page) {
		put_page(tp->send_page);
		tp->send_page = nullptr;
	}

	irq_leaf_guard g;
	tcp_sockets_allocated--;
	return 0;
}

void tcp_arm_xmit_timer(sock *sk, int what, unsigned long when)
{
	tcp_sock *tp = tcp_sk(sk);

	if (when > TCP_RTO_MAX) {
		printk("<7>reset_xmit_timer sk=%p %d when=0x%lx, caller=%p\n", sk, what, when,
		       __builtin_return_address(0));
		when = TCP_RTO_MAX;
	}
	switch (what) {
	case TIMER_RETRANS:
	case TIMER_PROBE0:
		tp->pending_timer = (u8)what;
		tp->xmit_when = (u32)(jiffies + when);
		tcp_rearm_timer(sk, &tp->write_timer, tp->xmit_when);
		break;
	case TIMER_DELACK:
		tp->ack_pending |= TCP_ACK_TIMER;
		tp->ack_deadline = (u32)(jiffies + when);
		tcp_rearm_timer(sk, &tp->delack_timer, tp->ack_deadline);
		break;
	default:
		printk("<7>bug: unknown timer value\n");
	}
}

void tcp_clear_xmit_timer(sock *sk, int what)
{
	tcp_sock *tp = tcp_sk(sk);
	switch (what) {
	case TIMER_RETRANS:
	case TIMER_PROBE0:
		tp->pending_timer = 0;
		break;
	case TIMER_DELACK:
		tp->ack_blocked = 0;
		tp->ack_pending = 0;
		break;
	default:
		printk("<7>bug: unknown timer value\n");
	}
}

// The move to CLOSED: the sock leaves its tables and its port. Out of line, so that the other
// moves, most of a connection's, need no frame.
[[gnu::noinline]] static void tcp_change_state_close(sock *sk)
{
	int oldstate = sk->state;

	// A direct transition to CLOSED from ESTABLISHED or CLOSE-WAIT is a reset of an
	// established connection.
	if (oldstate == TCP_ESTABLISHED || oldstate == TCP_CLOSE_WAIT)
		TCP_INC_STATS(TcpEstabResets);
	sk->prot->unhash(sk);
	if (sk->prev && !(sk->user_locks & SOCK_BINDPORT_LOCK))
		tcp_put_port(sk);
	if (oldstate == TCP_ESTABLISHED)
		tcp_statistics[snmp_copy()].TcpCurrEstab--;
	sk->state = TCP_CLOSE;
}

void tcp_change_state(sock *sk, int state)
{
	int oldstate = sk->state;

	if (state == TCP_CLOSE) {
		tcp_change_state_close(sk);
		return;
	}
	if (state == TCP_ESTABLISHED) {
		if (oldstate != TCP_ESTABLISHED)
			TCP_INC_STATS(TcpCurrEstab);
	} else if (oldstate == TCP_ESTABLISHED) {
		tcp_statistics[snmp_copy()].TcpCurrEstab--;
	}
	sk->state = (u8)state;
}

void tcp_finish(sock *sk)
{
	tcp_change_state(sk, TCP_CLOSE);
	tcp_clear_xmit_timers(sk);
	sk->shutdown = SHUTDOWN_MASK;
	if (!sk->dead)
		sk->state_change(sk);
	else
		tcp_destroy_sock(sk);
}

// --- the memory pool -------------------------------------------------------------------------

// The pool's globals and the sock's fields as the pure rule reads them. Inlined, so that a
// caller whose rule reads few of them loads no others.
[[gnu::always_inline]] static inline tcp_pool tcp_pool_now()
{
	tcp_pool p{};
	p.allocated = tcp_memory_allocated;
	p.pressure = tcp_memory_pressure;
	for (int i = 0; i < 3; i++)
		p.mem[i] = sysctl_tcp_mem[i];
	p.sockets = tcp_sockets_allocated;
	p.wmem_min = sysctl_tcp_wmem[0];
	p.rmem_min = sysctl_tcp_rmem[0];
	return p;
}

// The charge by the whole rule.
[[gnu::noinline]] static int tcp_mem_charge(sock *sk, int size, int kind)
{
	irq_guard g;
	tcp_pool p = tcp_pool_now();
	tcp_pool_sock s{sk->forward_alloc, sk->wmem_queued, sk->rmem_alloc, sk->sndbuf,
			(sk->user_locks & SOCK_SNDBUF_LOCK) != 0};
	int ok = tcp_pool_charge(p, s, size, kind);
	if (p.pressures_counted)
		NET_INC_STATS(TCPMemoryPressures);
	tcp_memory_allocated = p.allocated;
	tcp_memory_pressure = p.pressure;
	sk->forward_alloc = s.forward_alloc;
	sk->sndbuf = s.sndbuf;
	return ok;
}

int tcp_mem_schedule(sock *sk, int size, int kind)
{
	int pages = tcp_pages(size);
	{
		// Below the pool's low mark every charge stands: tcp_pool_charge's first case,
		// without the copy of the pool's state and the frame of the whole rule.
		irq_leaf_guard g;
		if (tcp_memory_allocated + pages < sysctl_tcp_mem[0]) {
			sk->forward_alloc += pages * 4096;
			tcp_memory_allocated += pages;
			tcp_memory_pressure = 0;
			return 1;
		}
	}
	return tcp_mem_charge(sk, size, kind);
}

void __tcp_mem_reclaim(sock *sk)
{
	irq_guard g;
	tcp_pool p = tcp_pool_now();
	tcp_pool_sock s{sk->forward_alloc, sk->wmem_queued, sk->rmem_alloc, sk->sndbuf, false};
	tcp_pool_reclaim(p, s);
	tcp_memory_allocated = p.allocated;
	tcp_memory_pressure = p.pressure;
	sk->forward_alloc = s.forward_alloc;
}

void tcp_rfree(skbuff *skb)
{
	sock *sk = skb->sk;
	irq_guard g;
	sk->rmem_alloc -= (s32)skb->truesize;
	sk->forward_alloc += (s32)skb->truesize;
}
