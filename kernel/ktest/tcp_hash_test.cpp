// In-kernel tests of TCP's connection records and hash tables, on socks made directly: the
// boot sizing of the 16 MiB target, a new sock's defaults, automatic and requested ports with
// the reuse rules, listener scoring, the established lookup, state changes with CurrEstab,
// the transmit-timer clamp, and the /proc/net/tcp text with its numbering and chunked reads.
#include "ktest.h"
#include "tcp_fixture.h"

#include <tavro/net/snmp.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/timer.h>

KTEST(tcp_init_sizes_the_16_mib_target)
{
	tcp_ktest_ready();
	KT_EXPECT_EQ(num_physpages, 4095);
	KT_EXPECT_EQ(tcp_hashinfo.established_hash_size, 256);
	KT_EXPECT_EQ(tcp_hashinfo.bind_hash_size, 1024);
	KT_EXPECT_EQ(sysctl_local_port_range[0], 3072);
	KT_EXPECT_EQ(sysctl_local_port_range[1], 4999);
	KT_EXPECT_EQ(sysctl_tcp_max_tw_buckets, 2048);
	KT_EXPECT_EQ(sysctl_tcp_max_orphans, 1024);
	KT_EXPECT_EQ(sysctl_max_syn_backlog, 128);
	KT_EXPECT_EQ(sysctl_tcp_mem[0], 768);
	KT_EXPECT_EQ(sysctl_tcp_mem[1], 1024);
	KT_EXPECT_EQ(sysctl_tcp_mem[2], 1536);
	KT_EXPECT_EQ(sysctl_tcp_rmem[1], 43689);
	KT_EXPECT_EQ(sysctl_tcp_rmem[2], 87378);
	KT_EXPECT_EQ(sysctl_tcp_wmem[2], 65536);
	// Every head is clear: both halves of the established table and the bind table.
	int used = 0;
	for (int i = 0; i < 2 * tcp_hashinfo.established_hash_size; i++)
		used += tcp_hashinfo.established_hash[i].chain != nullptr;
	for (int i = 0; i < tcp_hashinfo.bind_hash_size; i++)
		used += tcp_hashinfo.bind_hash[i].chain != nullptr;
	KT_EXPECT_EQ(used, 0);
}

KTEST(tcp_new_sock_defaults_and_destroy)
{
	int before_count = tcp_sockets_allocated;
	sock *sk = tcp_ktest_sock();
	KT_EXPECT(sk != nullptr);
	tcp_sock *tp = tcp_sk(sk);
	KT_EXPECT_EQ(tp->rto, 300);
	KT_EXPECT_EQ(tp->rtt_mdev, 300);
	KT_EXPECT_EQ(tp->snd_cwnd, 2);
	KT_EXPECT_EQ(tp->snd_ssthresh, 0x7fffffff);
	KT_EXPECT_EQ(tp->cwnd_clamp, 0xffff);
	KT_EXPECT_EQ(tp->cur_mss, 536);
	KT_EXPECT_EQ(tp->reordering, 3);
	KT_EXPECT_EQ(sk->sndbuf, 16384);
	KT_EXPECT_EQ(sk->rcvbuf, 43689);
	KT_EXPECT_EQ(sk->state, TCP_CLOSE);
	KT_EXPECT_EQ(sk->own_write_space, 1);
	KT_EXPECT_EQ(tcp_sockets_allocated, before_count + 1);
	// A sock that never bound a port and has an empty write queue returns nothing.
	int pool = tcp_memory_allocated;
	sk->forward_alloc = 4095;
	tcp_v4_destroy_sock(sk);
	KT_EXPECT_EQ(tcp_memory_allocated, pool);
	KT_EXPECT_EQ(sk->forward_alloc, 4095);
	KT_EXPECT_EQ(tcp_sockets_allocated, before_count);
	sk_free(sk);
}

KTEST(tcp_automatic_ports_wrap_and_release)
{
	sock *a = tcp_ktest_sock(), *b = tcp_ktest_sock();
	int saved = tcp_port_rover;
	tcp_port_rover = 4999;
	KT_EXPECT_EQ(tcp_v4_get_port(a, 0), 0);
	KT_EXPECT_EQ(a->num, 3072);
	KT_EXPECT_EQ(tcp_port_rover, 3072);
	tcp_bind_bucket *tb = tcp_ktest_bucket(3072);
	KT_EXPECT(tb != nullptr && tb->owners == a);
	KT_EXPECT(a->prev == reinterpret_cast<sock *>(tb));
	// The next automatic port skips the one in use.
	tcp_port_rover = 3071;
	KT_EXPECT_EQ(tcp_v4_get_port(b, 0), 0);
	KT_EXPECT_EQ(b->num, 3073);
	tcp_put_port(a);
	KT_EXPECT(tcp_ktest_bucket(3072) == nullptr);
	KT_EXPECT(a->prev == nullptr);
	KT_EXPECT_EQ(a->num, 0);
	tcp_port_rover = saved;
	tcp_ktest_free(a);
	tcp_ktest_free(b);
}

KTEST(tcp_automatic_ports_exhausted)
{
	// A bucket for every one of the 1928 automatic ports: the scan visits each once and fails.
	auto **made = static_cast<tcp_bind_bucket **>(kmalloc(1928 * sizeof(void *), gfp_kernel));
	int n = 0;
	for (int p = 3072; p <= 4999; p++) {
		made[n] = tcp_bucket_create(
			&tcp_hashinfo.bind_hash[p & (tcp_hashinfo.bind_hash_size - 1)], (u16)p);
		n += made[n] != nullptr;
	}
	KT_EXPECT_EQ(n, 1928);
	sock *sk = tcp_ktest_sock();
	int saved = tcp_port_rover;
	tcp_port_rover = 4000;
	KT_EXPECT_EQ(tcp_v4_get_port(sk, 0), 1);
	KT_EXPECT_EQ(tcp_port_rover, 4000); // one full turn ends where it began
	KT_EXPECT(sk->prev == nullptr);
	for (int i = 0; i < n; i++) {
		*made[i]->pprev = made[i]->next;
		if (made[i]->next)
			made[i]->next->pprev = made[i]->pprev;
		kmem_cache_free(tcp_bucket_cachep, made[i]);
	}
	kfree(made);
	kmem_cache_shrink(tcp_bucket_cachep);
	tcp_port_rover = saved;
	tcp_ktest_free(sk);
}

KTEST(tcp_requested_port_reuse_rules)
{
	sock *s[4];
	for (auto &x : s)
		x = tcp_ktest_sock();
	// Two reusers, neither listening, share the port; a third without reuse conflicts.
	s[0]->reuse = s[1]->reuse = 1;
	KT_EXPECT_EQ(tcp_v4_get_port(s[0], 5100), 0);
	KT_EXPECT_EQ(tcp_ktest_bucket(5100)->fast_reuse, 1);
	KT_EXPECT_EQ(tcp_v4_get_port(s[1], 5100), 0);
	KT_EXPECT_EQ(tcp_v4_get_port(s[2], 5100), 1);
	KT_EXPECT(s[2]->prev == nullptr);
	// A listening reuser may join reusers that do not listen, and ends fast reuse; then a
	// reuser conflicts with the listening owner.
	s[3]->reuse = 1;
	s[3]->state = TCP_LISTEN;
	KT_EXPECT_EQ(tcp_v4_get_port(s[3], 5100), 0);
	KT_EXPECT_EQ(tcp_ktest_bucket(5100)->fast_reuse, 0);
	s[2]->reuse = 1;
	KT_EXPECT_EQ(tcp_v4_get_port(s[2], 5100), 1);
	// On another interface nothing conflicts.
	s[2]->bound_ifindex = 7;
	KT_EXPECT_EQ(tcp_v4_get_port(s[2], 5100), 0);
	s[3]->state = TCP_CLOSE;
	// The bucket stays while any owner remains and goes with the last.
	tcp_put_port(s[0]);
	tcp_put_port(s[2]);
	tcp_put_port(s[3]);
	KT_EXPECT(tcp_ktest_bucket(5100) != nullptr);
	tcp_put_port(s[1]);
	KT_EXPECT(tcp_ktest_bucket(5100) == nullptr);
	for (auto x : s)
		tcp_ktest_free(x);
}

KTEST(tcp_listener_scoring)
{
	sock *wild = tcp_ktest_sock(), *exact = tcp_ktest_sock(), *addr = tcp_ktest_sock();
	tcp_ktest_addr(exact, TCP_KT_LOOPBACK, 5200, 0, 0);
	exact->bound_ifindex = 1;
	tcp_ktest_addr(addr, TCP_KT_LOOPBACK, 5200, 0, 0);
	tcp_ktest_addr(wild, 0, 5200, 0, 0);
	// Hashed in this order, the chain reads wild, addr, exact: the exact one still wins.
	sock *all[] = {exact, addr, wild};
	for (sock *sk : all) {
		sk->state = TCP_LISTEN;
		tcp_v4_hash(sk);
	}
	KT_EXPECT(tcp_hashinfo.listening_hash[5200 & 31] == wild);
	sock *got = tcp_v4_lookup_listener(TCP_KT_LOOPBACK, 5200, 1);
	KT_EXPECT(got == exact);
	KT_EXPECT_EQ(exact->refcount, 2);
	sock_put(got);
	// From another interface: addr (score 2) beats wild.
	KT_EXPECT(__tcp_v4_lookup_listener(tcp_hashinfo.listening_hash[5200 & 31], TCP_KT_LOOPBACK,
					   5200, 2) == addr);
	// To another local address: only the wildcard fits.
	KT_EXPECT(__tcp_v4_lookup_listener(tcp_hashinfo.listening_hash[5200 & 31], TCP_KT_PEER, 5200,
					   2) == wild);
	// Equal scores: the first in the chain.
	tcp_unhash(addr);
	tcp_ktest_addr(addr, 0, 5200, 0, 0);
	tcp_v4_hash(addr);
	KT_EXPECT(__tcp_v4_lookup_listener(tcp_hashinfo.listening_hash[5200 & 31], TCP_KT_LOOPBACK,
					   5200, 2) == addr);
	int inuse = tcp_prot.stats[0].inuse;
	for (sock *sk : all) {
		tcp_unhash(sk);
		sk->state = TCP_CLOSE;
		tcp_ktest_free(sk);
	}
	KT_EXPECT_EQ(tcp_prot.stats[0].inuse, inuse - 3);
}

KTEST(tcp_established_lookup_and_state_changes)
{
	sock *lst = tcp_ktest_sock(), *sk = tcp_ktest_sock();
	tcp_ktest_addr(lst, 0, 5300, 0, 0);
	lst->state = TCP_LISTEN;
	tcp_v4_hash(lst);
	tcp_ktest_addr(sk, TCP_KT_LOOPBACK, 5300, TCP_KT_PEER, 6000);
	KT_EXPECT_EQ(tcp_v4_get_port(sk, 5300), 0);
	sk->state = TCP_SYN_RECV;
	tcp_v4_hash(sk);
	KT_EXPECT_EQ(sk->hash_slot, tcp_hashfn(TCP_KT_LOOPBACK, 5300, TCP_KT_PEER, htons(6000)) & 255);
	KT_EXPECT(tcp_hashinfo.established_hash[sk->hash_slot].chain == sk);

	sock *got = tcp_v4_lookup(TCP_KT_PEER, htons(6000), TCP_KT_LOOPBACK, htons(5300), 3);
	KT_EXPECT(got == sk);
	KT_EXPECT_EQ(sk->refcount, 2);
	sock_put(got);
	// Another remote port falls back to the listener.
	got = tcp_v4_lookup(TCP_KT_PEER, htons(6001), TCP_KT_LOOPBACK, htons(5300), 3);
	KT_EXPECT(got == lst);
	sock_put(got);
	// A sock bound to another interface does not match.
	sk->bound_ifindex = 4;
	got = tcp_v4_lookup(TCP_KT_PEER, htons(6000), TCP_KT_LOOPBACK, htons(5300), 3);
	KT_EXPECT(got == lst);
	sock_put(got);
	sk->bound_ifindex = 0;

	u32 est = tcp_statistics[0].TcpCurrEstab + tcp_statistics[1].TcpCurrEstab;
	u32 resets = tcp_statistics[0].TcpEstabResets + tcp_statistics[1].TcpEstabResets;
	tcp_change_state(sk, TCP_ESTABLISHED);
	tcp_change_state(sk, TCP_ESTABLISHED);
	KT_EXPECT_EQ(tcp_statistics[0].TcpCurrEstab + tcp_statistics[1].TcpCurrEstab, est + 1);
	// To CLOSE: CurrEstab back, an established reset counted, unhashed, and the port (not
	// fixed by bind) released.
	tcp_change_state(sk, TCP_CLOSE);
	KT_EXPECT_EQ(tcp_statistics[0].TcpCurrEstab + tcp_statistics[1].TcpCurrEstab, est);
	KT_EXPECT_EQ(tcp_statistics[0].TcpEstabResets + tcp_statistics[1].TcpEstabResets, resets + 1);
	KT_EXPECT(sk->pprev == nullptr);
	KT_EXPECT(sk->prev == nullptr);
	KT_EXPECT(tcp_v4_lookup(TCP_KT_PEER, htons(6000), TCP_KT_LOOPBACK, htons(5300), 3) == lst);
	sock_put(lst);
	// A port fixed by bind stays.
	KT_EXPECT_EQ(tcp_v4_get_port(sk, 5301), 0);
	sk->user_locks |= SOCK_BINDPORT_LOCK;
	sk->state = TCP_SYN_SENT;
	tcp_change_state(sk, TCP_CLOSE);
	KT_EXPECT(sk->prev != nullptr);
	// From SYN-SENT no established reset is counted; from CLOSE-WAIT one is.
	KT_EXPECT_EQ(tcp_statistics[0].TcpEstabResets + tcp_statistics[1].TcpEstabResets, resets + 1);
	sk->state = TCP_CLOSE_WAIT;
	tcp_change_state(sk, TCP_CLOSE);
	KT_EXPECT_EQ(tcp_statistics[0].TcpEstabResets + tcp_statistics[1].TcpEstabResets, resets + 2);
	KT_EXPECT(tcp_ktest_bucket(5301) != nullptr);
	tcp_ktest_free(sk);
	tcp_unhash(lst);
	lst->state = TCP_CLOSE;
	tcp_ktest_free(lst);
	KT_EXPECT(tcp_ktest_bucket(5301) == nullptr);
}

KTEST(tcp_xmit_timer_clamp_and_reference)
{
	sock *sk = tcp_ktest_sock();
	tcp_sock *tp = tcp_sk(sk);
	unsigned long now = jiffies;
	tcp_arm_xmit_timer(sk, TIMER_RETRANS, 15000);
	KT_EXPECT_EQ(tp->pending_timer, TIMER_RETRANS);
	KT_EXPECT(tp->xmit_when - now <= 12000 + 1 && tp->xmit_when - now >= 12000);
	KT_EXPECT(timer_pending(&tp->write_timer));
	KT_EXPECT_EQ(sk->refcount, 2);
	// Re-arming a pending timer takes no further reference.
	tcp_arm_xmit_timer(sk, TIMER_PROBE0, 100);
	KT_EXPECT_EQ(sk->refcount, 2);
	KT_EXPECT_EQ(tp->pending_timer, TIMER_PROBE0);
	tcp_arm_xmit_timer(sk, TIMER_DELACK, 40);
	KT_EXPECT_EQ(sk->refcount, 3);
	KT_EXPECT(tp->ack_pending & TCP_ACK_TIMER);
	// Clearing a kind forgets it without stopping the timer.
	tcp_clear_xmit_timer(sk, TIMER_DELACK);
	KT_EXPECT_EQ(tp->ack_pending, 0);
	KT_EXPECT(timer_pending(&tp->delack_timer));
	tcp_ktest_free(sk); // stopping the timers drops their references
}

// --- /proc/net/tcp ----------------------------------------------------------------------------

KTEST(tcp_proc_lines_numbering_and_chunks)
{
	// A read routine's page, and the whole text read at once.
	char *tcp_info_page = static_cast<char *>(kmalloc(4096, gfp_kernel));
	char *tcp_info_whole = static_cast<char *>(kmalloc(4096, gfp_kernel));
	sock *lst = tcp_ktest_sock(), *est = tcp_ktest_sock();
	tcp_ktest_addr(lst, 0, 5400, 0, 0);
	KT_EXPECT_EQ(tcp_v4_get_port(lst, 5400), 0);
	lst->state = TCP_LISTEN;
	tcp_v4_hash(lst);
	auto *lopt = static_cast<syn_queue *>(kmalloc(sizeof(syn_queue), gfp_kernel));
	memset(lopt, 0, sizeof *lopt);
	lopt->max_qlen_log = 7;
	tcp_sk(lst)->lopt = lopt;
	open_request *req[2];
	for (int i = 0; i < 2; i++) {
		req[i] = tcp_openreq_alloc();
		memset(req[i], 0, sizeof *req[i]);
		req[i]->rmt_addr = TCP_KT_PEER;
		req[i]->loc_addr = TCP_KT_LOOPBACK;
		req[i]->rmt_port = htons((u16)(7000 + i));
		tcp_v4_synq_add(lst, req[i]);
	}
	KT_EXPECT_EQ(lopt->qlen, 2);
	KT_EXPECT_EQ(lopt->qlen_young, 2);
	tcp_ktest_addr(est, TCP_KT_LOOPBACK, 5401, TCP_KT_PEER, 7100);
	KT_EXPECT_EQ(tcp_v4_get_port(est, 5401), 0);
	est->state = TCP_ESTABLISHED;
	tcp_v4_hash(est);

	char *start = nullptr;
	int len = tcp_get_info(tcp_info_page, &start, 0, 3072);
	KT_EXPECT_EQ(len, 5 * 150);
	memcpy(tcp_info_whole, start, (unsigned)len);
	for (int i = 0; i < len / 150; i++)
		KT_EXPECT_EQ(tcp_info_whole[i * 150 + 149], '\n');
	KT_EXPECT(!memcmp(tcp_info_whole, "  sl  local_address", 19));
	// The listener and its first request share a number; the next entry comes 3 later.
	KT_EXPECT(!memcmp(tcp_info_whole + 150, "   0: 00000000:1518 00000000:0000 0A", 35));
	KT_EXPECT(!memcmp(tcp_info_whole + 300, "   0: 0100007F:1518 0200000A:1B5", 32));
	KT_EXPECT(!memcmp(tcp_info_whole + 450, "   1: 0100007F:1518 0200000A:1B5", 32));
	KT_EXPECT(!memcmp(tcp_info_whole + 600, "   3: 0100007F:1519 0200000A:1BBC 01", 36));
	KT_EXPECT(!memcmp(tcp_info_whole + 300 + 33, " 03 ", 4));

	// Chunks of 100 and 1024 bytes give the same text.
	const int chunks[] = {100, 1024};
	for (int chunk : chunks) {
		int same = 1, total = 0;
		for (long off = 0; off < len; off += chunk) {
			int n = tcp_get_info(tcp_info_page, &start, off, chunk);
			int want = len - off < chunk ? (int)(len - off) : chunk;
			same &= n == want && !memcmp(start, tcp_info_whole + off, (unsigned)n);
			total += n;
		}
		KT_EXPECT(same);
		KT_EXPECT_EQ(total, len);
	}
	KT_EXPECT_EQ(tcp_get_info(tcp_info_page, &start, len, 1024), 0);

	// Removal through the back link keeps the counts.
	open_request **prev = nullptr;
	open_request *r = tcp_v4_search_req(tcp_sk(lst), &prev, htons(7001), TCP_KT_PEER,
					    TCP_KT_LOOPBACK);
	KT_EXPECT(r == req[1]);
	KT_EXPECT(tcp_v4_search_req(tcp_sk(lst), &prev, htons(7001), TCP_KT_PEER, TCP_KT_PEER) ==
		  nullptr);
	for (open_request *q : req) {
		r = tcp_v4_search_req(tcp_sk(lst), &prev, q->rmt_port, TCP_KT_PEER, TCP_KT_LOOPBACK);
		KT_EXPECT(r == q);
		if (r)
			tcp_synq_drop(lst, r, prev);
	}
	KT_EXPECT_EQ(lopt->qlen, 0);
	KT_EXPECT_EQ(lopt->qlen_young, 0);
	kfree(lopt);
	kfree(tcp_info_page);
	kfree(tcp_info_whole);
	tcp_sk(lst)->lopt = nullptr;
	tcp_unhash(lst);
	lst->state = TCP_CLOSE;
	tcp_ktest_free(lst);
	tcp_ktest_free(est);
}
