// TCP socks made directly for the in-kernel tests (not through socket()): the tables set up
// once, a sock with TCP's defaults, addresses and ports, and its disposal.
#pragma once

#include <tavro/mmzone.h>
#include <tavro/net/byteorder.h>
#include <abi/in.h>
#include <abi/socket.h>
#include <tavro/net/inet.h>
#include <tavro/net/ip.h>
#include <tavro/net/tcp.h>

// TCP is not started by the IPv4 family yet: the first test that needs the tables starts it.
inline void tcp_ktest_ready()
{
	if (!tcp_hashinfo.established_hash)
		tcp_init();
}

inline sock *tcp_ktest_sock()
{
	tcp_ktest_ready();
	sock *sk = sk_alloc(AF_INET, gfp_kernel, 1);
	if (!sk)
		return nullptr;
	sock_init_data(nullptr, sk);
	sk->prot = &tcp_prot;
	// What inet_create gives a stream socket: IP writes them into every header it builds.
	sk->family = AF_INET;
	sk->type = SOCK_STREAM;
	sk->protocol = IPPROTO_TCP;
	inet_sk(sk)->ttl = IP_DEFAULT_TTL;
	// sock_init_data marks a sock destroyed until its family has made it; IPv4 clears the mark
	// there, and TCP's final destruction refuses a sock that still carries it.
	sk->destroyed = 0;
	// The private area is IPv4's record, not a separately allocated one to free.
	sk->destruct = nullptr;
	tcp_v4_init_sock(sk);
	// The header a handshake without timestamps leaves: what the output engine builds on.
	tcp_sk(sk)->header_len = 20;
	return sk;
}

// 127.0.0.1:lport -> raddr:rport, ports in host order.
inline void tcp_ktest_addr(sock *sk, u32 laddr, u16 lport, u32 raddr, u16 rport)
{
	sk->bound_addr = sk->saddr = laddr;
	sk->num = lport;
	sk->sport = htons(lport);
	sk->daddr = raddr;
	sk->dport = htons(rport);
}

// Makes the sock established as the protocol does, counted in CurrEstab, so that a test whose
// sock the protocol closes (which lowers the count) leaves the count as it found it.
inline void tcp_ktest_establish(sock *sk)
{
	tcp_change_state(sk, TCP_ESTABLISHED);
}

// Takes a sock still counted established out of CurrEstab before the test frees it, by a state
// change that is no reset (a direct close from ESTABLISHED counts an established reset).
inline void tcp_ktest_unestablish(sock *sk)
{
	if (sk->state == TCP_ESTABLISHED)
		tcp_change_state(sk, TCP_FIN_WAIT1);
}

// Orphans the sock as close does (no socket, counted among the orphans), for a test that leaves
// its end to the protocol: tcp_destroy_sock takes it out of the count and drops its reference.
inline void tcp_ktest_orphan(sock *sk)
{
	sock_orphan(sk);
	irq_guard g;
	tcp_orphan_count++;
}

// Unhashes, gives up the port and the TCP state, and frees the record: the end of a sock the
// protocol has not destroyed (one it has is gone, or freed by the test's last sock_put). As in
// the protocol's own final destruction, the receive memory that the out-of-order queue and the
// prequeue gave back while the TCP state went is returned to the pool after it.
inline void tcp_ktest_free(sock *sk)
{
	tcp_unhash(sk);
	if (sk->prev)
		tcp_put_port(sk);
	tcp_v4_destroy_sock(sk);
	skb_queue_purge(&sk->receive_queue);
	tcp_mem_reclaim(sk);
	sk_free(sk);
}

inline tcp_bind_bucket *tcp_ktest_bucket(unsigned port)
{
	for (tcp_bind_bucket *tb =
		     tcp_hashinfo.bind_hash[port & (tcp_hashinfo.bind_hash_size - 1)].chain;
	     tb; tb = tb->next)
		if (tb->port == port)
			return tb;
	return nullptr;
}

#define TCP_KT_LOOPBACK 0x0100007fu // 127.0.0.1 as stored
#define TCP_KT_PEER 0x0200000au     // 10.0.0.2 as stored
