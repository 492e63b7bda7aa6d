// In-kernel tests of TCP's send and receive calls on socks made directly, where a program cannot
// see the result: how sendmsg cuts the user's bytes into segments (lengths, sequence numbers,
// memory charges, the sum taken while copying, page fragments on a scatter-gather route), the
// push and urgent marks, a full send buffer, the receive walk over crafted segments, and the
// poll mask and write-space report for each kind of sock.
#include "ktest.h"
#include "tcp_fixture.h"
#include "tcp_sock_fixture.h"
#include "user_pages.h"

#include "../net/tcp/tcp_internal.h"

#include <abi/poll.h>
#include <abi/socket.h>
#include <abi/tcp.h>
#include <asm/checksum.h>
#include <tavro/net/net.h>
#include <tavro/net/netdevice.h>
#include <tavro/string.h>
#include <tavro/timer.h>

namespace {

// A one-element message over n bytes of the user window.
struct kt_msg {
	iovec iov;
	msg_header msg;
	kt_msg(unsigned long uaddr, unsigned n, unsigned flags)
	{
		iov.iov_base = (u32)uaddr;
		iov.iov_len = n;
		memset(&msg, 0, sizeof msg);
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_flags = flags;
	}
};

int kt_send(sock *sk, unsigned long uaddr, unsigned n, unsigned flags)
{
	kt_msg m(uaddr, n, flags);
	return tcp_sendmsg(sk, &m.msg, (int)n);
}

u16 kt_fold(u32 sum)
{
	return csum_fold(sum);
}

} // namespace

KTEST(tcp_sendmsg_cuts_segments_of_the_mss)
{
	user_window w;
	if (!w.ok())
		return;
	fill(w.kernel_view(), 250, 3);
	sock *sk = tcp_kt_established(100);
	tcp_sock *tp = tcp_sk(sk);
	int alloc_before = sk->forward_alloc;
	int sent_before = tcp_kt_sent;

	KT_EXPECT_EQ(kt_send(sk, user_window::user_base, 250, MSG_DONTWAIT), 250);
	KT_EXPECT_EQ(skb_queue_len(&sk->write_queue), 3);
	KT_EXPECT_EQ(tp->write_seq, 1250);
	KT_EXPECT(tp->send_head == skb_peek(&sk->write_queue));
	KT_EXPECT_EQ(tcp_kt_sent, sent_before); // the peer offers no window

	static const u32 want_len[3] = {100, 100, 50};
	u32 seq = 1000, charged = 0;
	int i = 0;
	for (skbuff *skb = skb_peek(&sk->write_queue);
	     skb && skb != skb_queue_anchor(&sk->write_queue); skb = skb->next, i++) {
		KT_EXPECT_EQ(skb->len, want_len[i]);
		KT_EXPECT_EQ(TCP_SKB_CB(skb)->seq, seq);
		KT_EXPECT_EQ(TCP_SKB_CB(skb)->end_seq, seq + want_len[i]);
		KT_EXPECT_EQ(skb_headroom(skb), MAX_TCP_HEADER);
		// The sum taken while copying is the sum of the bytes queued.
		KT_EXPECT_EQ(kt_fold(skb->csum), kt_fold(csum_partial(skb->data, (int)skb->len, 0)));
		KT_EXPECT(!memcmp(skb->data, w.kernel_view() + (seq - 1000), skb->len));
		// Only the tail carries the push of the call's end.
		KT_EXPECT_EQ(TCP_SKB_CB(skb)->tcp_flags & TCPCB_FLAG_PSH, i == 2 ? TCPCB_FLAG_PSH : 0);
		KT_EXPECT_EQ(TCP_SKB_CB(skb)->tcp_flags & TCPCB_FLAG_ACK, TCPCB_FLAG_ACK);
		seq += want_len[i];
		charged += skb->truesize;
	}
	KT_EXPECT_EQ(i, 3);
	KT_EXPECT_EQ(sk->wmem_queued, (s32)charged);
	// The pool was charged in quanta; forward_alloc holds what is left of them.
	KT_EXPECT_EQ(sk->forward_alloc + sk->wmem_queued - alloc_before,
		     ((sk->forward_alloc + sk->wmem_queued - alloc_before) / 4096) * 4096);
	KT_EXPECT_EQ(tp->pushed_seq, 1250);
	tcp_kt_free(sk);
}

KTEST(tcp_sendmsg_appends_to_the_unsent_tail_and_marks_urgent)
{
	user_window w;
	if (!w.ok())
		return;
	fill(w.kernel_view(), 64, 9);
	sock *sk = tcp_kt_established(100);
	tcp_sock *tp = tcp_sk(sk);

	KT_EXPECT_EQ(kt_send(sk, user_window::user_base, 10, MSG_MORE), 10);
	skbuff *tail = skb_peek_tail(&sk->write_queue);
	// Corked by "more": no push mark.
	KT_EXPECT_EQ(TCP_SKB_CB(tail)->tcp_flags & TCPCB_FLAG_PSH, 0);
	KT_EXPECT_EQ(tp->pushed_seq, 1000);
	KT_EXPECT_EQ(kt_send(sk, user_window::user_base + 10, 15, MSG_OOB), 15);
	KT_EXPECT_EQ(skb_queue_len(&sk->write_queue), 1);
	KT_EXPECT(skb_peek_tail(&sk->write_queue) == tail);
	KT_EXPECT_EQ(tail->len, 25);
	KT_EXPECT(!memcmp(tail->data, w.kernel_view(), 25));
	KT_EXPECT_EQ(kt_fold(tail->csum), kt_fold(csum_partial(tail->data, 25, 0)));
	// The last byte of the out-of-band call is urgent.
	KT_EXPECT_EQ(tp->urg_mode, 1);
	KT_EXPECT_EQ(tp->snd_up, 1025);
	KT_EXPECT_EQ(TCP_SKB_CB(tail)->sacked & TCPCB_URG, TCPCB_URG);
	KT_EXPECT_EQ(TCP_SKB_CB(tail)->tcp_flags & TCPCB_FLAG_PSH, TCPCB_FLAG_PSH);

	// Once the tail has left (send_head past it), a new send starts a new segment.
	tp->send_head = nullptr;
	KT_EXPECT_EQ(kt_send(sk, user_window::user_base, 5, MSG_DONTWAIT), 5);
	KT_EXPECT_EQ(skb_queue_len(&sk->write_queue), 2);
	KT_EXPECT(tp->send_head == skb_peek_tail(&sk->write_queue));
	KT_EXPECT_EQ(TCP_SKB_CB(tp->send_head)->seq, 1025);

	// An unmapped address queues nothing and leaves no empty segment behind.
	u32 queued = skb_queue_len(&sk->write_queue);
	s32 wq = sk->wmem_queued;
	tp->send_head = nullptr;
	KT_EXPECT_EQ(kt_send(sk, user_window::boundary, 10, MSG_DONTWAIT), -EFAULT);
	KT_EXPECT_EQ(skb_queue_len(&sk->write_queue), queued);
	KT_EXPECT_EQ(sk->wmem_queued, wq);
	KT_EXPECT_EQ(tp->write_seq, 1030);
	tcp_kt_free(sk);
}

KTEST(tcp_sendmsg_fills_page_fragments_on_a_scatter_gather_route)
{
	user_window w;
	if (!w.ok())
		return;
	fill(w.kernel_view(), 4096, 1);
	sock *sk = tcp_kt_established(8000);
	tcp_sock *tp = tcp_sk(sk);
	sk->route_features = NETIF_F_SG;

	KT_EXPECT_EQ(kt_send(sk, user_window::user_base, 4096, MSG_MORE), 4096);
	KT_EXPECT_EQ(kt_send(sk, user_window::user_base + 1, 1001, MSG_DONTWAIT), 1001);
	KT_EXPECT_EQ(skb_queue_len(&sk->write_queue), 1);
	skbuff *skb = skb_peek(&sk->write_queue);
	KT_EXPECT_EQ(skb->len, 5097);
	KT_EXPECT_EQ(skb_headlen(skb), 3872);
	KT_EXPECT_EQ(skb->data_len, 5097 - 3872);
	skbuff_data_info *info = skb_shinfo(skb);
	// Both calls' page bytes share one fragment: the second continued where the first ended.
	KT_EXPECT_EQ(info->nr_frags, 1);
	KT_EXPECT_EQ(info->frags[0].page_offset, 0);
	KT_EXPECT_EQ(info->frags[0].size, 5097 - 3872);
	KT_EXPECT(tp->send_page == info->frags[0].page);
	KT_EXPECT_EQ(tp->send_page_off, 5097 - 3872);
	// The sum combined while copying is the sum over every byte, page data included.
	KT_EXPECT_EQ(kt_fold(skb->csum), kt_fold(skb_checksum(skb, 0, (int)skb->len, 0)));
	static u8 bytes[5097];
	KT_EXPECT_EQ(skb_copy_bits(skb, 0, bytes, 5097), 0);
	KT_EXPECT(!memcmp(bytes, w.kernel_view(), 4096));
	KT_EXPECT(!memcmp(bytes + 4096, w.kernel_view() + 1, 1001));

	// A second segment's fragment starts on the next cache line of the same page.
	tp->send_head = nullptr;
	tp->cur_mss = 3900;
	KT_EXPECT_EQ(kt_send(sk, user_window::user_base, 3900, MSG_DONTWAIT), 3900);
	skbuff *second = skb_peek_tail(&sk->write_queue);
	KT_EXPECT(second != skb);
	KT_EXPECT_EQ(skb_headlen(second), 3872);
	KT_EXPECT_EQ(skb_shinfo(second)->nr_frags, 1);
	KT_EXPECT(skb_shinfo(second)->frags[0].page == info->frags[0].page);
	KT_EXPECT_EQ(skb_shinfo(second)->frags[0].page_offset, (5097 - 3872 + 31) & ~31);
	KT_EXPECT_EQ(skb_shinfo(second)->frags[0].size, 28);
	tcp_kt_free(sk);
}

KTEST(tcp_sendmsg_on_a_full_send_buffer)
{
	user_window w;
	if (!w.ok())
		return;
	sock *sk = tcp_kt_established(536);
	tcp_sock *tp = tcp_sk(sk);
	sk->sndbuf = 2000;
	sk->user_locks |= SOCK_SNDBUF_LOCK;
	// Queues until the buffer is full, then returns what it took.
	int n = kt_send(sk, user_window::user_base, 4096, MSG_DONTWAIT);
	KT_EXPECT(n > 0 && n < 4096);
	KT_EXPECT(sk->wmem_queued >= sk->sndbuf);
	KT_EXPECT_EQ(tp->write_seq, 1000 + (u32)n);
	// Nothing more fits: -EAGAIN, and the no-space flag would be set for a socket.
	KT_EXPECT_EQ(kt_send(sk, user_window::user_base, 100, MSG_DONTWAIT), -EAGAIN);
	KT_EXPECT_EQ(tp->write_seq, 1000 + (u32)n);
	// Before the handshake a non-blocking sender is refused at once; in CLOSE it is EPIPE.
	sk->state = TCP_SYN_SENT;
	KT_EXPECT_EQ(kt_send(sk, user_window::user_base, 1, MSG_DONTWAIT), -EAGAIN);
	sk->state = TCP_CLOSE;
	KT_EXPECT_EQ(kt_send(sk, user_window::user_base, 1, MSG_DONTWAIT | MSG_NOSIGNAL), -EPIPE);
	sk->err = ECONNRESET;
	KT_EXPECT_EQ(kt_send(sk, user_window::user_base, 1, MSG_DONTWAIT | MSG_NOSIGNAL), -ECONNRESET);
	KT_EXPECT_EQ(sk->err, 0);
	tcp_kt_free(sk);
}

// A check of a table case c that names the case when it fails.
#define KT_CASE_EQ(a, b)                                                                \
	do {                                                                            \
		long kt_a_ = (long)(a), kt_b_ = (long)(b);                             \
		if (kt_a_ != kt_b_)                                                     \
			ktest_fail(__FILE__, __LINE__, "%s: %s == %s: %ld != %ld", c.what,  \
				   #a, #b, kt_a_, kt_b_);                               \
	} while (0)

// A short send with nothing left unsent makes one segment and pushes it at once: whether it
// leaves, and with which push mark and timer, for each reason it may have to wait.
KTEST(tcp_sendmsg_pushes_a_short_send_or_holds_it)
{
	user_window w;
	if (!w.ok())
		return;
	fill(w.kernel_view(), 64, 5);
	static const struct {
		const char *what;
		unsigned flags;
		int nodelay;
		bool in_flight; // a 10-byte segment sent before, not yet acknowledged
		u32 wnd;
		bool sent;
		bool psh;
		u8 timer;
	} cases[] = {
		{"open window", MSG_DONTWAIT, 0, false, 65535, true, true, TIMER_RETRANS},
		{"corked by more", MSG_MORE, 0, false, 65535, false, false, TIMER_PROBE0},
		{"small segment in flight", 0, 0, true, 65535, false, true, TIMER_RETRANS},
		{"small segment in flight, no delay", 0, 1, true, 65535, true, true, TIMER_RETRANS},
		{"zero window", MSG_DONTWAIT, 0, false, 0, false, true, TIMER_PROBE0},
	};
	for (const auto &c : cases) {
		sock *sk = tcp_kt_established(100);
		tcp_sock *tp = tcp_sk(sk);
		tp->snd_wnd = c.wnd;
		tp->nagle_off = (u8)c.nodelay;
		u32 seq = 1000;
		if (c.in_flight) {
			int before = tcp_kt_sent;
			KT_CASE_EQ(kt_send(sk, user_window::user_base, 10, 0), 10);
			KT_CASE_EQ(tcp_kt_sent, before + 1);
			seq = 1010;
		}
		int before = tcp_kt_sent;
		KT_CASE_EQ(kt_send(sk, user_window::user_base + 10, 5, c.flags), 5);
		skbuff *skb = skb_peek_tail(&sk->write_queue);
		KT_CASE_EQ(TCP_SKB_CB(skb)->seq, seq);
		KT_CASE_EQ(TCP_SKB_CB(skb)->end_seq, seq + 5);
		KT_CASE_EQ(skb->len, 5);
		KT_CASE_EQ(!memcmp(skb->data, w.kernel_view() + 10, 5), true);
		KT_CASE_EQ(kt_fold(skb->csum), kt_fold(csum_partial(skb->data, 5, 0)));
		u32 charged = skb->truesize + (c.in_flight ? skb->prev->truesize : 0);
		KT_CASE_EQ(sk->wmem_queued, (s32)charged);
		KT_CASE_EQ(tp->write_seq, seq + 5);
		KT_CASE_EQ(tcp_kt_sent, before + (c.sent ? 1 : 0));
		KT_CASE_EQ(tp->send_head == (c.sent ? nullptr : skb), true);
		KT_CASE_EQ(tp->snd_nxt, c.sent ? seq + 5 : seq);
		KT_CASE_EQ(tp->packets_out, (c.in_flight ? 1u : 0u) + (c.sent ? 1u : 0u));
		KT_CASE_EQ(TCP_SKB_CB(skb)->tcp_flags & TCPCB_FLAG_PSH, c.psh ? TCPCB_FLAG_PSH : 0);
		KT_CASE_EQ(tp->pushed_seq, c.psh ? seq + 5 : seq);
		KT_CASE_EQ(tp->pending_timer, c.timer);
		KT_CASE_EQ(timer_pending(&tp->write_timer), c.timer != 0);
		if (c.sent)
			KT_CASE_EQ(tp->snd_small_end, seq + 5);
		tcp_kt_free(sk);
	}
}

namespace {

// A received segment: a 20-byte header with the given flags, then n data bytes.
skbuff *kt_rx_segment(u32 seq, const char *data, unsigned n, u8 flags)
{
	skbuff *skb = alloc_skb(MAX_TCP_HEADER + n, gfp_kernel);
	if (!skb)
		return nullptr;
	skb_reserve(skb, MAX_TCP_HEADER - 20);
	skb->h = skb_put(skb, 20);
	memset(skb->h, 0, 20);
	tcp_hdr(skb->h)->flags = flags;
	skb_pull(skb, 20);
	memcpy(skb_put(skb, n), data, n);
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + n + ((flags & TCPCB_FLAG_FIN) ? 1 : 0) +
				   ((flags & TCPCB_FLAG_SYN) ? 1 : 0);
	return skb;
}

int kt_recv(sock *sk, unsigned long uaddr, unsigned n, int flags, unsigned *msg_flags = nullptr)
{
	kt_msg m(uaddr, n, 0);
	int addr_len = -7;
	int r = tcp_recvmsg(sk, &m.msg, (int)n, 1, flags, &addr_len);
	if (msg_flags)
		*msg_flags = m.msg.msg_flags;
	return r;
}

} // namespace

KTEST(tcp_recvmsg_walks_the_receive_queue)
{
	user_window w;
	if (!w.ok())
		return;
	u8 *out = w.kernel_view();
	sock *sk = tcp_kt_established(536);
	tcp_sock *tp = tcp_sk(sk);
	tp->copied_seq = 500;
	skb_queue_tail(&sk->receive_queue, kt_rx_segment(500, "hello", 5, TCPCB_FLAG_ACK));
	skb_queue_tail(&sk->receive_queue, kt_rx_segment(505, "world", 5, TCPCB_FLAG_ACK | TCPCB_FLAG_FIN));
	tp->rcv_nxt = 511;

	// Peeking reads across both segments and consumes nothing.
	KT_EXPECT_EQ(kt_recv(sk, user_window::user_base, 7, MSG_PEEK), 7);
	KT_EXPECT(!memcmp(out, "hellowo", 7));
	KT_EXPECT_EQ(tp->copied_seq, 500);
	KT_EXPECT_EQ(skb_queue_len(&sk->receive_queue), 2);
	// Truncation consumes without copying.
	memset(out, 0, 16);
	KT_EXPECT_EQ(kt_recv(sk, user_window::user_base, 3, MSG_TRUNC), 3);
	KT_EXPECT_EQ(out[0], 0);
	KT_EXPECT_EQ(tp->copied_seq, 503);
	// The rest stops at the FIN, which it steps over; the read segments are gone.
	KT_EXPECT_EQ(kt_recv(sk, user_window::user_base, 100, 0), 7);
	KT_EXPECT(!memcmp(out, "loworld", 7));
	KT_EXPECT_EQ(tp->copied_seq, 511);
	KT_EXPECT(skb_queue_empty(&sk->receive_queue));
	tcp_kt_free(sk);
}

KTEST(tcp_recvmsg_reads_around_an_out_of_line_urgent_byte)
{
	user_window w;
	if (!w.ok())
		return;
	u8 *out = w.kernel_view();
	sock *sk = tcp_kt_established(536);
	tcp_sock *tp = tcp_sk(sk);
	tp->copied_seq = 100;
	// "ab" then the urgent '!' then "cd".
	skb_queue_tail(&sk->receive_queue, kt_rx_segment(100, "ab!cd", 5, TCPCB_FLAG_ACK));
	tp->rcv_nxt = 105;
	tp->rcv_up = 102;
	tp->urg_data = TCP_URG_VALID | '!';

	// A normal read stops before the mark.
	KT_EXPECT_EQ(kt_recv(sk, user_window::user_base, 10, 0), 2);
	KT_EXPECT(!memcmp(out, "ab", 2));
	int answ = -1;
	KT_EXPECT_EQ(tcp_ioctl(sk, SIOCATMARK, user_window::user_base + 64), 0);
	memcpy(&answ, out + 64, 4);
	KT_EXPECT_EQ(answ, 1);
	// The out-of-band read takes the byte once; a second one is refused.
	unsigned mf = 0;
	KT_EXPECT_EQ(kt_recv(sk, user_window::user_base, 10, MSG_OOB, &mf), 1);
	KT_EXPECT_EQ(out[0], '!');
	KT_EXPECT_EQ(mf & MSG_OOB, MSG_OOB);
	KT_EXPECT_EQ(tp->urg_data, TCP_URG_READ);
	KT_EXPECT_EQ(kt_recv(sk, user_window::user_base, 10, MSG_OOB), -EINVAL);
	// The stream goes on past the byte, and the urgent state ends.
	KT_EXPECT_EQ(kt_recv(sk, user_window::user_base, 10, 0), 2);
	KT_EXPECT(!memcmp(out, "cd", 2));
	KT_EXPECT_EQ(tp->urg_data, 0);
	KT_EXPECT_EQ(tp->copied_seq, 105);
	// Nothing left, the sock still open: -EAGAIN without blocking.
	KT_EXPECT_EQ(kt_recv(sk, user_window::user_base, 10, 0), -EAGAIN);
	tcp_kt_free(sk);
}

namespace {

struct poll_case {
	const char *what;
	u8 state;
	u8 shutdown;
	int err;
	u32 unread;    // rcv_nxt - copied_seq
	u16 urg_data;
	u32 urg_at;    // rcv_up - copied_seq
	s32 queued;    // wmem_queued against an sndbuf of 16384
	bool accept_queued;
	unsigned mask;
};

const poll_case poll_cases[] = {
	{"listener, nothing queued", TCP_LISTEN, 0, 0, 0, 0, 0, 0, false, 0},
	{"listener with a connection", TCP_LISTEN, 0, 0, 0, 0, 0, 0, true, POLLIN | POLLRDNORM},
	{"connecting", TCP_SYN_SENT, 0, 0, 0, 0, 0, 0, false, 0},
	{"connecting, refused", TCP_SYN_SENT, 0, ECONNREFUSED, 0, 0, 0, 0, false, POLLERR},
	{"established, idle", TCP_ESTABLISHED, 0, 0, 0, 0, 0, 0, false, POLLOUT},
	{"established with data", TCP_ESTABLISHED, 0, 0, 3, 0, 0, 0, false, POLLIN | POLLRDNORM | POLLOUT},
	{"only an urgent byte unread", TCP_ESTABLISHED, 0, 0, 1, TCP_URG_VALID | 'x', 0, 0, false,
	 POLLPRI | POLLOUT},
	{"data before an urgent byte", TCP_ESTABLISHED, 0, 0, 2, TCP_URG_VALID | 'x', 1, 0, false,
	 POLLIN | POLLRDNORM | POLLPRI | POLLOUT},
	{"send buffer two thirds full", TCP_ESTABLISHED, 0, 0, 0, 0, 0, 10923, false, POLLOUT},
	{"send buffer more than two thirds full", TCP_ESTABLISHED, 0, 0, 0, 0, 0, 10924, false, 0},
	{"peer closed", TCP_CLOSE_WAIT, RCV_SHUTDOWN, 0, 1, 0, 0, 0, false,
	 POLLIN | POLLRDNORM | POLLOUT},
	{"sending side shut", TCP_FIN_WAIT1, SEND_SHUTDOWN, 0, 0, 0, 0, 0, false, 0},
	{"both sides shut", TCP_LAST_ACK, SHUTDOWN_MASK, 0, 0, 0, 0, 0, false, POLLHUP | POLLIN | POLLRDNORM},
	{"closed", TCP_CLOSE, 0, 0, 0, 0, 0, 0, false, POLLHUP | POLLOUT},
};

} // namespace

KTEST(tcp_poll_reports_each_kind_of_sock)
{
	sock *sk = tcp_kt_established(536);
	tcp_sock *tp = tcp_sk(sk);
	socket so;
	memset(&so, 0, sizeof so);
	so.sk = sk;
	sk->socket = &so;
	open_request fake_req;
	for (const poll_case &c : poll_cases) {
		sk->state = c.state;
		sk->shutdown = c.shutdown;
		sk->err = c.err;
		tp->copied_seq = 7000;
		tp->rcv_nxt = 7000 + c.unread;
		tp->urg_data = c.urg_data;
		tp->rcv_up = 7000 + c.urg_at;
		sk->wmem_queued = c.queued;
		sk->sndbuf = 16384;
		tp->accept_queue = c.accept_queued ? &fake_req : nullptr;
		so.flags = 0;
		unsigned mask = tcp_poll(nullptr, &so, nullptr);
		if (mask != c.mask)
			ktest_fail(__FILE__, __LINE__, "%s: mask %#x, expected %#x", c.what, mask, c.mask);
		// A writer that found no room is noted, so that write space reports it.
		if ((c.state == TCP_ESTABLISHED) && !(mask & POLLOUT))
			KT_EXPECT_EQ(so.flags & ((1u << SOCK_NOSPACE) | (1u << SOCK_ASYNC_NOSPACE)),
				     (1u << SOCK_NOSPACE) | (1u << SOCK_ASYNC_NOSPACE));
	}
	tp->accept_queue = nullptr;
	sk->err = 0;
	tp->urg_data = 0;

	// Write space clears the no-space mark only once the free space is half of what is queued.
	sk->state = TCP_ESTABLISHED;
	sk->shutdown = 0;
	so.flags = 1u << SOCK_NOSPACE;
	sk->wmem_queued = 12000;
	tcp_write_space(sk);
	KT_EXPECT_EQ(so.flags, 1u << SOCK_NOSPACE);
	sk->wmem_queued = 8000;
	tcp_write_space(sk);
	KT_EXPECT_EQ(so.flags, 0);
	sk->wmem_queued = 0;
	sk->socket = nullptr;
	sk->state = TCP_CLOSE;
	tcp_kt_free(sk);
}
