// An in-kernel check of the output engine end to end: a real connection between two kernel
// sockets over lo, every segment seen by a raw TCP socket as IP delivered it: the SYN and
// SYN-ACK with their option layouts and first windows, the data segment, the FIN, and each
// checksum recomputed from the bytes.
#include "ktest.h"
#include "lo_fixture.h"
#include "tcp_fixture.h"

#include <abi/fcntl.h>
#include <abi/if.h>
#include <abi/in.h>
#include <abi/socket.h>
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/ip.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/rtnetlink.h>
#include <tavro/net/sock.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/stubs.h>

#include "../net/tcp/tcp_internal.h"

namespace {



sockaddr_in lo_port(u16 port)
{
	sockaddr_in a;
	memset(&a, 0, sizeof a);
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return a;
}

// One segment as the raw socket received it.
struct seen {
	u16 sport, dport;
	u32 seq, ack;
	u8 flags;
	u16 window;
	int hlen;
	u32 payload;
	u8 opt[40];
	bool sum_ok;
};

bool next_segment(socket *raw, u16 a, u16 b, seen *out)
{
	static u8 buf[4096];
	for (;;) {
		kernel_space ks;
		iovec iov = {reinterpret_cast<unsigned long>(buf), sizeof buf};
		msg_header m = {};
		sockaddr_in junk;
		m.msg_name = &junk;
		m.msg_namelen = sizeof junk;
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		int n = sock_recvmsg(raw, &m, sizeof buf, MSG_DONTWAIT);
		if (n < 40)
			return false;
		auto *iph = reinterpret_cast<iphdr *>(buf);
		const u8 *th = buf + 20;
		out->sport = (u16)(th[0] << 8 | th[1]);
		out->dport = (u16)(th[2] << 8 | th[3]);
		if (!((out->sport == a && out->dport == b) || (out->sport == b && out->dport == a)))
			continue;
		out->seq = ntohl(tcp_hdr(th)->seq);
		out->ack = ntohl(tcp_hdr(th)->ack_seq);
		out->flags = th[13];
		out->window = ntohs(tcp_hdr(th)->window);
		out->hlen = (th[12] >> 4) * 4;
		out->payload = (u32)n - 20 - (u32)out->hlen;
		memcpy(out->opt, th + 20, (size_t)(out->hlen - 20));
		out->sum_ok = csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned)n - 20, IPPROTO_TCP,
						csum_partial(th, n - 20, 0)) == 0;
		return true;
	}
}

u32 be32(const u8 *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

} // namespace

KTEST(tcp_output_loop_a_connection_segment_by_segment)
{
	lo_up up;
	socket *raw = nullptr, *lis = nullptr, *cli = nullptr;
	KT_EXPECT_EQ(sock_create(AF_INET, SOCK_RAW, IPPROTO_TCP, &raw), 0);
	KT_EXPECT_EQ(sock_create(AF_INET, SOCK_STREAM, 0, &lis), 0);
	KT_EXPECT_EQ(sock_create(AF_INET, SOCK_STREAM, 0, &cli), 0);
	if (!raw || !lis || !cli)
		return;
	const u16 lport = 4711, cport = 4712;
	sockaddr_in la = lo_port(lport), ca = lo_port(cport);
	KT_EXPECT_EQ(lis->ops->bind(lis, reinterpret_cast<sockaddr *>(&la), sizeof la), 0);
	KT_EXPECT_EQ(lis->ops->listen(lis, 4), 0);
	KT_EXPECT_EQ(cli->ops->bind(cli, reinterpret_cast<sockaddr *>(&ca), sizeof ca), 0);
	int err = cli->ops->connect(cli, reinterpret_cast<sockaddr *>(&la), sizeof la, O_NONBLOCK);
	KT_EXPECT(err == -EINPROGRESS || err == 0);
	settle();
	KT_EXPECT_EQ(cli->sk->state, TCP_ESTABLISHED);

	socket *acc = sock_alloc();
	acc->type = lis->type;
	acc->ops = lis->ops;
	KT_EXPECT_EQ(lis->ops->accept(lis, acc, O_NONBLOCK), 0);

	// The SYN: every option on, the first window of rcvbuf 43689 with lo's MSS of 16396.
	seen s;
	KT_EXPECT(next_segment(raw, lport, cport, &s));
	KT_EXPECT_EQ(s.sport, cport);
	KT_EXPECT_EQ(s.flags, TCPCB_FLAG_SYN);
	KT_EXPECT_EQ(s.hlen, 40);
	KT_EXPECT(s.sum_ok);
	u32 isn = s.seq;
	const u8 syn_opt[] = {2, 4, 0x40, 0x0c, 4, 2, 8, 10};
	KT_EXPECT(memcmp(s.opt, syn_opt, 8) == 0);
	KT_EXPECT_EQ(be32(s.opt + 12), 0); // no echo yet
	const u8 ws[] = {1, 3, 3, 0};
	KT_EXPECT(memcmp(s.opt + 16, ws, 4) == 0);
	KT_EXPECT_EQ(s.window, 16396);
	u32 tsval = be32(s.opt + 8);

	// The SYN-ACK echoes its timestamp; its window is the request's, for the MSS less 12.
	KT_EXPECT(next_segment(raw, lport, cport, &s));
	KT_EXPECT_EQ(s.sport, lport);
	KT_EXPECT_EQ(s.flags, TCPCB_FLAG_SYN | TCPCB_FLAG_ACK);
	KT_EXPECT_EQ(s.ack, isn + 1);
	KT_EXPECT_EQ(s.hlen, 40);
	KT_EXPECT(s.sum_ok);
	KT_EXPECT(memcmp(s.opt, syn_opt, 8) == 0);
	KT_EXPECT_EQ(be32(s.opt + 12), tsval);
	KT_EXPECT_EQ(s.window, 16384);
	u32 sisn = s.seq;

	// The handshake's ACK: a 32-byte header with the timestamp.
	KT_EXPECT(next_segment(raw, lport, cport, &s));
	KT_EXPECT_EQ(s.flags, TCPCB_FLAG_ACK);
	KT_EXPECT_EQ(s.seq, isn + 1);
	KT_EXPECT_EQ(s.ack, sisn + 1);
	KT_EXPECT_EQ(s.hlen, 32);
	KT_EXPECT_EQ(s.payload, 0);
	KT_EXPECT(s.sum_ok);

	// 3000 bytes go as one segment, pushed, acknowledged by the other side.
	static char data[3000];
	for (int i = 0; i < 3000; i++)
		data[i] = (char)i;
	{
		kernel_space ks;
		iovec iov = {reinterpret_cast<unsigned long>(data), sizeof data};
		msg_header m = {};
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		KT_EXPECT_EQ(sock_sendmsg(cli, &m, sizeof data), 3000);
	}
	settle();
	KT_EXPECT(next_segment(raw, lport, cport, &s));
	KT_EXPECT_EQ(s.sport, cport);
	KT_EXPECT_EQ(s.seq, isn + 1);
	KT_EXPECT_EQ(s.payload, 3000);
	KT_EXPECT_EQ(s.flags, TCPCB_FLAG_ACK | TCPCB_FLAG_PSH);
	KT_EXPECT(s.sum_ok);

	// The client closes: a FIN after the data, which the accepted side has acknowledged (its
	// ACK of the FIN may wait for the delayed-ACK timer).
	sock_release(cli);
	settle();
	bool fin = false, acked = false;
	while (next_segment(raw, lport, cport, &s)) {
		KT_EXPECT(s.sum_ok);
		if (s.sport == cport && (s.flags & TCPCB_FLAG_FIN)) {
			KT_EXPECT_EQ(s.seq, isn + 3001);
			KT_EXPECT_EQ(s.payload, 0);
			fin = true;
		}
		if (s.sport == lport && !before(s.ack, isn + 3001))
			acked = true;
	}
	KT_EXPECT(fin);
	KT_EXPECT(acked);
	sock_release(acc);
	sock_release(lis);
	sock_release(raw);
	settle();
}

namespace {

// Sends n bytes without waiting, a page of a pattern at a time; the bytes taken.
int loop_send(socket *s, char *page, int n)
{
	int total = 0;
	while (total < n) {
		kernel_space ks;
		int len = n - total < 4096 ? n - total : 4096;
		iovec iov = {reinterpret_cast<unsigned long>(page), (size_t)len};
		msg_header m = {};
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		m.msg_flags = MSG_DONTWAIT;
		int r = sock_sendmsg(s, &m, len);
		if (r <= 0)
			break;
		total += r;
	}
	return total;
}

// Everything readable now, a page at a time; the bytes read.
int loop_drain(socket *s, char *page)
{
	int total = 0;
	for (;;) {
		kernel_space ks;
		iovec iov = {reinterpret_cast<unsigned long>(page), 4096};
		msg_header m = {};
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		int n = sock_recvmsg(s, &m, 4096, MSG_DONTWAIT);
		if (n <= 0)
			return total;
		total += n;
	}
}

// Waits the given ticks, so that timers due in them run.
void loop_wait(long ticks)
{
	current->state = TASK_INTERRUPTIBLE;
	schedule_timeout(ticks);
	settle();
}

} // namespace

// Connections over lo ended every way a program ends them: each leaves TCP's memory pool with
// the pages it found, and every sock it made gone, once its last segments have crossed. The
// pool is charged page by page as the data is queued and received, and given back as buffers
// go, when a sock closes and when it is destroyed.
KTEST(tcp_output_loop_the_pool_is_given_back_however_a_connection_ends)
{
	lo_up up;
	enum { in_order, unread_at_close, never_accepted, aborted, both_full };
	const struct {
		const char *what;
		int how;
	} cases[] = {
		{"data both ways, all read, the client closing first", in_order},
		{"unread data at the accepted end's close (a reset)", unread_at_close},
		{"a child never accepted, the listener closed", never_accepted},
		{"a zero linger time (an abort)", aborted},
		{"both buffers full at both closes", both_full},
	};
	// One page to send from and read into: the test image's memory is the guest programs'.
	char *page = static_cast<char *>(kmalloc(4096, gfp_kernel));
	if (!page)
		return;
	for (int i = 0; i < 4096; i++)
		page[i] = (char)(i * 7);
	const s32 pool = tcp_memory_allocated;
	const int socks = tcp_sockets_allocated, orphans = tcp_orphan_count;
	u16 lport = 4720;
	for (const auto &c : cases) {
		socket *lis = nullptr, *cli = nullptr;
		sock_create(AF_INET, SOCK_STREAM, 0, &lis);
		sock_create(AF_INET, SOCK_STREAM, 0, &cli);
		if (!lis || !cli)
			break;
		sockaddr_in la = lo_port(lport++);
		KT_EXPECT_EQ(lis->ops->bind(lis, reinterpret_cast<sockaddr *>(&la), sizeof la), 0);
		KT_EXPECT_EQ(lis->ops->listen(lis, 4), 0);
		cli->ops->connect(cli, reinterpret_cast<sockaddr *>(&la), sizeof la, O_NONBLOCK);
		settle();
		socket *acc = nullptr;
		if (c.how != never_accepted) {
			acc = sock_alloc();
			acc->type = lis->type;
			acc->ops = lis->ops;
			KT_EXPECT_EQ(lis->ops->accept(lis, acc, O_NONBLOCK), 0);
		}
		int sent = loop_send(cli, page, c.how == both_full ? 200000 : 20000);
		if (acc)
			loop_send(acc, page, c.how == both_full ? 200000 : 5000);
		settle();
		if (tcp_memory_allocated <= pool)
			ktest_fail(__FILE__, __LINE__, "%s: nothing charged with %d bytes sent", c.what,
				   sent);
		switch (c.how) {
		case in_order:
			KT_EXPECT_EQ(loop_drain(acc, page), sent);
			loop_drain(cli, page);
			sock_release(cli);
			settle();
			sock_release(acc);
			break;
		case unread_at_close:
		case both_full:
			sock_release(acc);
			settle();
			sock_release(cli);
			break;
		case never_accepted:
			sock_release(lis);
			lis = nullptr;
			settle();
			sock_release(cli);
			break;
		case aborted:
			cli->sk->linger = 1;
			cli->sk->linger_time = 0;
			sock_release(cli);
			settle();
			sock_release(acc);
			break;
		}
		if (lis)
			sock_release(lis);
		// The last FINs and ACKs cross, a delayed ACK among them.
		loop_wait(30);
		if (tcp_memory_allocated != pool || tcp_sockets_allocated != socks ||
		    tcp_orphan_count != orphans)
			ktest_fail(__FILE__, __LINE__, "%s: %d pages, %d socks, %d orphans; were %d %d %d",
				   c.what, tcp_memory_allocated, tcp_sockets_allocated,
				   tcp_orphan_count, pool, socks, orphans);
	}
	kfree(page);
}
