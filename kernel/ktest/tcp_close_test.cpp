// In-kernel tests of TCP's close, listen, accept and ioctl calls on socks made directly: the
// close-state table, shutdown, a listener's start and stop with children it never accepted,
// the orphan's fates at close (reset for unread data, FIN-WAIT-2 without a lifetime, too many
// orphans, a lingering orphan), disconnect, accept's errors and the byte counts of the ioctls.
#include "ktest.h"
#include "tcp_fixture.h"
#include "tcp_sock_fixture.h"
#include "user_pages.h"

#include <abi/fcntl.h>
#include <abi/tcp.h>
#include <tavro/net/net.h>
#include <tavro/net/snmp.h>
#include <tavro/printk.h>
#include <tavro/string.h>
#include <tavro/timer.h>

namespace {

u32 kt_net(u32 tcpext_mib::*field)
{
	return net_statistics[0].*field + net_statistics[1].*field;
}

// The life counts that a test's socks must leave as they found them.
struct kt_counts {
	int sockets = tcp_sockets_allocated;
	int orphans = tcp_orphan_count;
	u32 curr_estab = tcp_statistics[0].TcpCurrEstab + tcp_statistics[1].TcpCurrEstab;
};

// A received segment of n bytes, with a FIN when fin is set.
skbuff *kt_rx(u32 seq, unsigned n, bool fin)
{
	skbuff *skb = alloc_skb(MAX_TCP_HEADER + n, gfp_kernel);
	if (!skb)
		return nullptr;
	skb_reserve(skb, MAX_TCP_HEADER - 20);
	skb->h = skb_put(skb, 20);
	memset(skb->h, 0, 20);
	tcp_hdr(skb->h)->flags = (u8)(TCPCB_FLAG_ACK | (fin ? TCPCB_FLAG_FIN : 0));
	skb_pull(skb, 20);
	memset(skb_put(skb, n), 'r', n);
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + n + (fin ? 1 : 0);
	return skb;
}

const struct {
	u8 from;
	u8 to;
	bool fin;
} close_states[] = {
	{TCP_ESTABLISHED, TCP_FIN_WAIT1, true}, {TCP_SYN_SENT, TCP_CLOSE, false},
	{TCP_SYN_RECV, TCP_FIN_WAIT1, true},    {TCP_FIN_WAIT1, TCP_FIN_WAIT1, false},
	{TCP_FIN_WAIT2, TCP_FIN_WAIT2, false},  {TCP_CLOSE, TCP_CLOSE, false},
	{TCP_CLOSE_WAIT, TCP_LAST_ACK, true},   {TCP_LAST_ACK, TCP_LAST_ACK, false},
	{TCP_LISTEN, TCP_CLOSE, false},         {TCP_CLOSING, TCP_CLOSING, false},
};

// An established sock that counts in CurrEstab, as one that got there through the protocol.
sock *kt_live()
{
	sock *sk = tcp_kt_established(536);
	sk->state = TCP_CLOSE;
	tcp_change_state(sk, TCP_ESTABLISHED);
	return sk;
}

u32 kt_curr_estab()
{
	return tcp_statistics[0].TcpCurrEstab + tcp_statistics[1].TcpCurrEstab;
}

// The counts a closed sock must leave as they were before it was made.
void kt_expect_balanced(const kt_counts &before, int line)
{
	if (tcp_sockets_allocated != before.sockets || tcp_orphan_count != before.orphans ||
	    kt_curr_estab() != before.curr_estab)
		ktest_fail(__FILE__, line, "socks %d orphans %d CurrEstab %u, expected %d %d %u",
			   tcp_sockets_allocated, tcp_orphan_count, kt_curr_estab(), before.sockets,
			   before.orphans, before.curr_estab);
}

} // namespace

KTEST(tcp_close_state_follows_the_table)
{
	kt_counts before;
	sock *sk = tcp_kt_established(536);
	for (const auto &c : close_states) {
		sk->state = TCP_CLOSE;
		tcp_change_state(sk, c.from);
		int fin = tcp_close_state(sk);
		if (sk->state != c.to || (fin != 0) != c.fin)
			ktest_fail(__FILE__, __LINE__, "from %d: state %d fin %d, expected %d %d", c.from,
				   sk->state, fin, c.to, c.fin);
	}
	tcp_change_state(sk, TCP_CLOSE);
	tcp_kt_free(sk);
	kt_expect_balanced(before, __LINE__);
}

KTEST(tcp_shutdown_of_the_sending_side)
{
	sock *sk = tcp_kt_established(536);
	// The receiving bit alone changes nothing.
	tcp_shutdown(sk, RCV_SHUTDOWN);
	KT_EXPECT_EQ(sk->state, TCP_ESTABLISHED);
	sk->state = TCP_CLOSE_WAIT;
	tcp_shutdown(sk, SEND_SHUTDOWN);
	KT_EXPECT_EQ(sk->state, TCP_LAST_ACK);
	// A second shutdown finds LAST-ACK and leaves it.
	tcp_shutdown(sk, SEND_SHUTDOWN);
	KT_EXPECT_EQ(sk->state, TCP_LAST_ACK);
	sk->state = TCP_CLOSE;
	tcp_kt_free(sk);
}

KTEST(tcp_listen_start_claims_the_port_or_gives_up)
{
	kt_counts before;
	sock *l = tcp_kt_established(536);
	l->state = TCP_CLOSE;
	tcp_ktest_addr(l, TCP_KT_LOOPBACK, 5600, 0, 0);
	l->sport = 0;
	KT_EXPECT_EQ(tcp_listen_start(l), 0);
	tcp_sock *tp = tcp_sk(l);
	KT_EXPECT_EQ(l->state, TCP_LISTEN);
	KT_EXPECT(tp->lopt != nullptr);
	// 2^7 requests: the SYN backlog of this small machine is 128.
	if (tp->lopt)
		KT_EXPECT_EQ(tp->lopt->max_qlen_log, 7);
	KT_EXPECT_EQ(l->sport, htons(5600));
	sock *found = tcp_v4_lookup_listener(TCP_KT_LOOPBACK, 5600, 0);
	KT_EXPECT(found == l);
	if (found)
		sock_put(found);

	// A second listener on the port gets EADDRINUSE and is left closed, without a queue.
	sock *other = tcp_kt_established(536);
	other->state = TCP_CLOSE;
	tcp_ktest_addr(other, TCP_KT_LOOPBACK, 5600, 0, 0);
	KT_EXPECT_EQ(tcp_listen_start(other), -EADDRINUSE);
	KT_EXPECT_EQ(other->state, TCP_CLOSE);
	KT_EXPECT(tcp_sk(other)->lopt == nullptr);
	tcp_kt_free(other);

	// Accept on the empty listener: EAGAIN without blocking; on a closed sock EINVAL.
	int err = 0;
	KT_EXPECT(tcp_accept(l, O_NONBLOCK, &err) == nullptr);
	KT_EXPECT_EQ(err, -EAGAIN);
	sock *closed = tcp_kt_established(536);
	closed->state = TCP_CLOSE;
	KT_EXPECT(tcp_accept(closed, 0, &err) == nullptr);
	KT_EXPECT_EQ(err, -EINVAL);
	tcp_kt_free(closed);

	// Closing the listener frees it and its port.
	tcp_close(l, 0);
	KT_EXPECT(tcp_ktest_bucket(5600) == nullptr);
	KT_EXPECT_EQ(tcp_sockets_allocated, before.sockets);
	KT_EXPECT_EQ(tcp_orphan_count, before.orphans);
}

KTEST(tcp_closing_a_listener_resets_the_children_never_accepted)
{
	kt_counts before;
	sock *l = tcp_kt_established(536);
	l->state = TCP_CLOSE;
	tcp_ktest_addr(l, TCP_KT_LOOPBACK, 5601, 0, 0);
	KT_EXPECT_EQ(tcp_listen_start(l), 0);
	l->max_ack_backlog = 5;

	sock *child[3];
	for (int i = 0; i < 3; i++) {
		child[i] = kt_live();
		open_request *req = tcp_openreq_alloc();
		KT_EXPECT(req != nullptr);
		memset(req, 0, sizeof(*req));
		tcp_acceptq_queue(l, req, child[i]);
	}
	KT_EXPECT_EQ(l->ack_backlog, 3);

	// The first is accepted and leaves the queue.
	int err = 0;
	sock *got = tcp_accept(l, O_NONBLOCK, &err);
	KT_EXPECT(got == child[0]);
	KT_EXPECT_EQ(l->ack_backlog, 2);

	tcp_close(l, 0);
	// The other two were reset (their error says so) and destroyed with the listener.
	KT_EXPECT_EQ(tcp_sockets_allocated, before.sockets + 1);
	KT_EXPECT_EQ(tcp_orphan_count, before.orphans);
	KT_EXPECT_EQ(got->state, TCP_ESTABLISHED);
	tcp_change_state(got, TCP_CLOSE);
	tcp_kt_free(got);
	kt_expect_balanced(before, __LINE__);
}

KTEST(tcp_close_with_unread_data_resets_and_destroys)
{
	kt_counts before;
	u32 aborts = kt_net(&tcpext_mib::TCPAbortOnClose);
	sock *sk = kt_live();
	skb_queue_tail(&sk->receive_queue, kt_rx(10, 7, false));
	skb_queue_tail(&sk->receive_queue, kt_rx(17, 0, true));
	tcp_close(sk, 0);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPAbortOnClose), aborts + 1);
	KT_EXPECT_EQ(tcp_sockets_allocated, before.sockets);
	KT_EXPECT_EQ(tcp_orphan_count, before.orphans);

	// Only a FIN unread is no data: the close sends a FIN and the orphan lives on.
	aborts = kt_net(&tcpext_mib::TCPAbortOnClose);
	sk = kt_live();
	skb_queue_tail(&sk->receive_queue, kt_rx(17, 0, true));
	tcp_close(sk, 0);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPAbortOnClose), aborts);
	KT_EXPECT_EQ(sk->state, TCP_FIN_WAIT1);
	KT_EXPECT(sk->dead && sk->socket == nullptr);
	KT_EXPECT_EQ(sk->shutdown, SHUTDOWN_MASK);
	KT_EXPECT_EQ(tcp_orphan_count, before.orphans + 1);
	// The protocol finishes it later; here, by hand.
	tcp_change_state(sk, TCP_CLOSE);
	tcp_destroy_sock(sk);
	kt_expect_balanced(before, __LINE__);
}

KTEST(tcp_close_in_fin_wait2_without_a_lifetime_resets)
{
	kt_counts before;
	u32 aborts = kt_net(&tcpext_mib::TCPAbortOnLinger);
	sock *sk = tcp_kt_established(536);
	sk->state = TCP_FIN_WAIT2;
	tcp_sk(sk)->fin_wait2_timeout = -1;
	tcp_close(sk, 0);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPAbortOnLinger), aborts + 1);
	KT_EXPECT_EQ(tcp_sockets_allocated, before.sockets);
	KT_EXPECT_EQ(tcp_orphan_count, before.orphans);
}

KTEST(tcp_close_with_too_many_orphans_resets)
{
	kt_counts before;
	u32 aborts = kt_net(&tcpext_mib::TCPAbortOnMemory);
	int saved = sysctl_tcp_max_orphans;
	sysctl_tcp_max_orphans = tcp_orphan_count - 1;
	sock *sk = kt_live();
	tcp_close(sk, 0);
	sysctl_tcp_max_orphans = saved;
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPAbortOnMemory), aborts + 1);
	kt_expect_balanced(before, __LINE__);
}

// n bytes queued unsent (the peer offers no window) and charged as the send path charges them:
// a buffer of truesize 160 + n rounded up to 32, plus the 144 bytes of the head record.
static void kt_queue_unsent(sock *sk, unsigned n)
{
	tcp_sock *tp = tcp_sk(sk);
	skbuff *skb = alloc_skb(MAX_TCP_HEADER + n, gfp_kernel);
	if (!skb)
		return;
	skb_reserve(skb, MAX_TCP_HEADER);
	memset(skb_put(skb, n), 'w', n);
	TCP_SKB_CB(skb)->seq = tp->write_seq;
	TCP_SKB_CB(skb)->end_seq = tp->write_seq + n;
	TCP_SKB_CB(skb)->tcp_flags = TCPCB_FLAG_ACK;
	tp->write_seq += n;
	tcp_mem_schedule(sk, (int)skb->truesize, TCP_MEM_SEND);
	tcp_charge_skb(sk, skb);
	skb_queue_tail(&sk->write_queue, skb);
	if (!tp->send_head)
		tp->send_head = skb;
}

// At close, an orphan is reset at once, with its message, when the orphans already counted are
// more than the limit, or when it has more than 2048 bytes queued while the pool is past its
// high mark; at either limit itself it lives on in FIN-WAIT-1.
KTEST(tcp_close_resets_an_orphan_past_the_limits)
{
	const struct {
		const char *what;
		int orphans_over; // the orphans counted less the limit
		unsigned queued;  // unsent bytes
		int pool_over;    // the pages charged less the high mark, after the queueing
		bool reset;
	} cases[] = {
		{"orphans at the limit", 0, 0, -1000, false},
		{"one orphan past the limit", 1, 0, -1000, true},
		{"2064 bytes queued, the pool past its high mark", -10, 1729, 1, true},
		{"2064 bytes queued, the pool at its high mark", -10, 1729, 0, false},
		{"2032 bytes queued, the pool past its high mark", -10, 1728, 1, false},
	};
	int saved_orphans = sysctl_tcp_max_orphans, saved_high = sysctl_tcp_mem[2];
	int saved_cost = net_msg_cost;
	net_msg_cost = 0; // every message printed, whatever the earlier tests printed
	for (const auto &c : cases) {
		kt_counts before;
		u32 aborts = kt_net(&tcpext_mib::TCPAbortOnMemory);
		sock *sk = kt_live();
		if (c.queued)
			kt_queue_unsent(sk, c.queued);
		int queued = sk->wmem_queued;
		sysctl_tcp_max_orphans = tcp_orphan_count - c.orphans_over;
		sysctl_tcp_mem[2] = tcp_memory_allocated - c.pool_over;
		int sent = tcp_kt_sent;
		u32 log = log_end;
		tcp_close(sk, 0);
		sysctl_tcp_max_orphans = saved_orphans;
		sysctl_tcp_mem[2] = saved_high;
		const bool destroyed = tcp_sockets_allocated == before.sockets;
		if (c.queued && queued != (c.queued == 1729 ? 2064 : 2032))
			ktest_fail(__FILE__, __LINE__, "%s: %d bytes queued", c.what, queued);
		if (logged_since(log, "<6>TCP: too many of orphaned sockets\n") != c.reset)
			ktest_fail(__FILE__, __LINE__, "%s: the message %s", c.what,
				   c.reset ? "missing" : "printed");
		if (kt_net(&tcpext_mib::TCPAbortOnMemory) - aborts != (c.reset ? 1u : 0u) ||
		    tcp_kt_sent - sent != (c.reset ? 1 : 0))
			ktest_fail(__FILE__, __LINE__, "%s: %u aborts counted, %d segments sent",
				   c.what, kt_net(&tcpext_mib::TCPAbortOnMemory) - aborts,
				   tcp_kt_sent - sent);
		if (destroyed) {
			if (!c.reset)
				ktest_fail(__FILE__, __LINE__, "%s: destroyed at close", c.what);
			kt_expect_balanced(before, __LINE__);
			continue;
		}
		if (c.reset || sk->state != TCP_FIN_WAIT1 || !sk->dead ||
		    tcp_orphan_count != before.orphans + 1)
			ktest_fail(__FILE__, __LINE__, "%s: state %d, dead %d, orphans %d", c.what,
				   sk->state, sk->dead, tcp_orphan_count);
		tcp_change_state(sk, TCP_CLOSE);
		tcp_destroy_sock(sk);
		kt_expect_balanced(before, __LINE__);
	}
	net_msg_cost = saved_cost;
}

// A timer's check of an orphan's resources: the orphans counted (doubled when the last send is
// more than 24000 ticks old, or when no reset is asked for) at or past the limit, or more than
// 2048 bytes queued while the pool is past its high mark, kill it with "Out of socket memory",
// TCPAbortOnMemory and, when asked for or the last send is recent, a reset to the peer.
KTEST(tcp_close_orphan_killed_out_of_resources_by_a_timer)
{
	const struct {
		const char *what;
		int max_less_orphans; // the limit less the orphans counted, this one among them
		int do_reset;
		u32 last_send_ago;
		unsigned queued;
		int pool_over;
		bool killed, reset;
	} cases[] = {
		{"one orphan below the limit", 1, 1, 0, 0, -1000, false, false},
		{"the orphans at the limit", 0, 1, 0, 0, -1000, true, true},
		{"half the limit, counted twice without a reset asked", -1, 0, 0, 0, -1000, true, true},
		{"half the limit, counted twice after 24001 ticks", -1, 1, 24001, 0, -1000, true, true},
		{"half the limit after 24000 ticks", -1, 1, 24000, 0, -1000, false, false},
		{"2064 bytes queued, the pool past its high mark", 10, 1, 0, 1729, 1, true, true},
		{"2064 bytes queued, the pool at its high mark", 10, 1, 0, 1729, 0, false, false},
		{"killed without a reset: 6001 ticks since the last send", 0, 0, 6001, 0, -1000, true,
		 false},
	};
	int saved_orphans = sysctl_tcp_max_orphans, saved_high = sysctl_tcp_mem[2];
	int saved_cost = net_msg_cost;
	net_msg_cost = 0;
	for (const auto &c : cases) {
		kt_counts before;
		sock *sk = kt_live();
		if (c.queued)
			kt_queue_unsent(sk, c.queued);
		tcp_close(sk, 0); // an orphan in FIN-WAIT-1, its FIN waiting for a window
		tcp_sock *tp = tcp_sk(sk);
		tp->snd_wnd = 1000; // open, so that no closed window asks for the reset
		tp->last_send_time = (u32)(jiffies - c.last_send_ago);
		int orphans = tcp_orphan_count;
		bool doubled = c.max_less_orphans < 0;
		sysctl_tcp_max_orphans = doubled ? 2 * orphans : orphans + c.max_less_orphans;
		sysctl_tcp_mem[2] = tcp_memory_allocated - c.pool_over;
		u32 aborts = kt_net(&tcpext_mib::TCPAbortOnMemory);
		int sent = tcp_kt_sent;
		u32 log = log_end;
		int r = tcp_out_of_resources(sk, c.do_reset);
		sysctl_tcp_max_orphans = saved_orphans;
		sysctl_tcp_mem[2] = saved_high;
		if (r != (c.killed ? 1 : 0) ||
		    logged_since(log, "<6>Out of socket memory\n") != c.killed ||
		    kt_net(&tcpext_mib::TCPAbortOnMemory) - aborts != (c.killed ? 1u : 0u) ||
		    tcp_kt_sent - sent != (c.reset ? 1 : 0))
			ktest_fail(__FILE__, __LINE__, "%s: %d, %u aborts, %d segments sent", c.what, r,
				   kt_net(&tcpext_mib::TCPAbortOnMemory) - aborts, tcp_kt_sent - sent);
		if (r == 1) {
			kt_expect_balanced(before, __LINE__); // finished and destroyed
			continue;
		}
		tcp_change_state(sk, TCP_CLOSE);
		tcp_destroy_sock(sk);
		kt_expect_balanced(before, __LINE__);
	}
	net_msg_cost = saved_cost;
}

KTEST(tcp_close_with_zero_linger_aborts)
{
	kt_counts before;
	u32 aborts = kt_net(&tcpext_mib::TCPAbortOnData);
	sock *sk = kt_live();
	sk->linger = 1;
	sk->linger_time = 0;
	tcp_close(sk, 0);
	KT_EXPECT_EQ(kt_net(&tcpext_mib::TCPAbortOnData), aborts + 1);
	kt_expect_balanced(before, __LINE__);
}

KTEST(tcp_disconnect_resets_and_readies_the_sock)
{
	kt_counts before;
	sock *sk = kt_live();
	tcp_sock *tp = tcp_sk(sk);
	tcp_ktest_addr(sk, TCP_KT_LOOPBACK, 0, TCP_KT_PEER, 8080);
	sk->bound_addr = 0;
	tp->max_snd_wnd = 3000;
	tp->write_seq = 5000;
	tp->snd_cwnd = 10;
	tp->srtt = 80;
	skb_queue_tail(&sk->receive_queue, kt_rx(10, 4, false));
	KT_EXPECT_EQ(tcp_disconnect(sk, 0), 0);
	KT_EXPECT_EQ(sk->state, TCP_CLOSE);
	KT_EXPECT_EQ(sk->err, ECONNRESET);
	KT_EXPECT_EQ(sk->dport, 0);
	KT_EXPECT_EQ(sk->daddr, TCP_KT_PEER);
	KT_EXPECT_EQ(sk->saddr, 0);
	KT_EXPECT_EQ(tp->write_seq, 5000 + 3000 + 2);
	KT_EXPECT_EQ(tp->snd_cwnd, 2);
	KT_EXPECT_EQ(tp->srtt, 0);
	KT_EXPECT(skb_queue_empty(&sk->receive_queue));
	KT_EXPECT(tp->send_head == nullptr);
	// SYN-SENT has nothing to reset but reports the error too.
	sk->err = 0;
	sk->state = TCP_SYN_SENT;
	tcp_disconnect(sk, 0);
	KT_EXPECT_EQ(sk->err, ECONNRESET);
	sk->err = 0;
	tcp_kt_free(sk);
	kt_expect_balanced(before, __LINE__);
}

KTEST(tcp_ioctls_count_readable_and_unacknowledged_bytes)
{
	user_window w;
	if (!w.ok())
		return;
	int *answ = reinterpret_cast<int *>(w.kernel_view());
	unsigned long arg = user_window::user_base;
	sock *sk = tcp_kt_established(536);
	tcp_sock *tp = tcp_sk(sk);
	tp->copied_seq = 100;
	skb_queue_tail(&sk->receive_queue, kt_rx(100, 6, false));
	tp->rcv_nxt = 106;
	KT_EXPECT_EQ(tcp_ioctl(sk, SIOCINQ, arg), 0);
	KT_EXPECT_EQ(*answ, 6);
	// A FIN at the end takes a number but is no byte.
	skb_queue_tail(&sk->receive_queue, kt_rx(106, 0, true));
	tp->rcv_nxt = 107;
	KT_EXPECT_EQ(tcp_ioctl(sk, SIOCINQ, arg), 0);
	KT_EXPECT_EQ(*answ, 6);
	// An out-of-line urgent byte inside the unread range: the bytes before the mark.
	tp->urg_data = TCP_URG_VALID | 'u';
	tp->rcv_up = 104;
	KT_EXPECT_EQ(tcp_ioctl(sk, SIOCINQ, arg), 0);
	KT_EXPECT_EQ(*answ, 4);
	KT_EXPECT_EQ(tcp_ioctl(sk, SIOCATMARK, arg), 0);
	KT_EXPECT_EQ(*answ, 0);
	tp->rcv_up = 100;
	KT_EXPECT_EQ(tcp_ioctl(sk, SIOCATMARK, arg), 0);
	KT_EXPECT_EQ(*answ, 1);
	tp->urg_data = 0;
	tp->snd_una = 1000;
	tp->write_seq = 1300;
	KT_EXPECT_EQ(tcp_ioctl(sk, SIOCOUTQ, arg), 0);
	KT_EXPECT_EQ(*answ, 300);
	sk->state = TCP_SYN_SENT;
	KT_EXPECT_EQ(tcp_ioctl(sk, SIOCOUTQ, arg), 0);
	KT_EXPECT_EQ(*answ, 0);
	sk->state = TCP_LISTEN;
	KT_EXPECT_EQ(tcp_ioctl(sk, SIOCINQ, arg), -EINVAL);
	KT_EXPECT_EQ(tcp_ioctl(sk, SIOCOUTQ, arg), -EINVAL);
	KT_EXPECT_EQ(tcp_ioctl(sk, 0x1234, arg), -ENOIOCTLCMD);
	KT_EXPECT_EQ(tcp_ioctl(sk, SIOCATMARK, user_window::boundary), -EFAULT);
	sk->state = TCP_CLOSE;
	skb_queue_purge(&sk->receive_queue);
	tcp_kt_free(sk);
}

// The protocol's end of a sock frees every buffer its queues still hold, whichever of them hold
// any: the write queue's charge goes back to forward_alloc and on to the pool.
static int kt_destroy_freed;

KTEST(tcp_destroying_a_sock_frees_what_its_queues_hold)
{
	enum { WRITE = 1, OFO = 2, PREQUEUE = 4 };
	static const int cases[] = {0, WRITE, OFO, PREQUEUE, WRITE | OFO | PREQUEUE};
	for (int c : cases) {
		sock *sk = tcp_ktest_sock();
		KT_EXPECT(sk != nullptr);
		if (!sk)
			continue;
		tcp_sock *tp = tcp_sk(sk);
		kt_destroy_freed = 0;
		int queued = 0;
		skb_queue *queues[] = {&sk->write_queue, &tp->ofo_queue, &tp->prequeue};
		for (int i = 0; i < 3; i++) {
			if (!(c & (1 << i)))
				continue;
			skbuff *skb = alloc_skb(100, gfp_kernel);
			KT_EXPECT(skb != nullptr);
			if (!skb)
				continue;
			skb->destructor = [](skbuff *) { kt_destroy_freed++; };
			if (i == 0) {
				sk->wmem_queued += (s32)skb->truesize;
				sk->forward_alloc -= (s32)skb->truesize;
			}
			skb_queue_tail(queues[i], skb);
			queued++;
		}
		tp->write_queue_shrunk = 0;
		tcp_v4_destroy_sock(sk);
		KT_EXPECT_EQ(kt_destroy_freed, queued);
		for (skb_queue *q : queues)
			KT_EXPECT(skb_queue_empty(q));
		KT_EXPECT_EQ(sk->wmem_queued, 0);
		KT_EXPECT_EQ(sk->forward_alloc, 0);
		KT_EXPECT_EQ(tp->write_queue_shrunk, (c & WRITE) ? 1 : 0);
		sk_free(sk);
	}
}
