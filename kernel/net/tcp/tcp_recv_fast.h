// The lookup of an arriving segment's sock, inline because every segment runs it: segment
// reception in the softirq and tcp_v4_lookup share it.
#pragma once

#include "tcp_internal.h"

#include <tavro/net/sock.h>
#include <tavro/net/tcp_seq.h>

// The established matching rule: both ports compared as one word, the bound interface 0 or the
// packet's.
inline bool tcp_ipv4_match(const sock *sk, u32 raddr, u32 laddr, u32 ports, int ifindex)
{
	u32 sk_ports = (u32)sk->dport | ((u32)sk->num << 16);
	return sk->daddr == raddr && sk->bound_addr == laddr && sk_ports == ports &&
	       (!sk->bound_ifindex || sk->bound_ifindex == ifindex);
}

// Full sock or TIME-WAIT bucket of the 4-tuple, no reference taken; lport in host order.
// Bottom halves disabled (the receive softirq runs with them disabled).
inline sock *tcp_established_find(u32 raddr, u16 rport, u32 laddr, u16 lport, int ifindex)
{
	u32 ports = (u32)rport | ((u32)lport << 16);
	int h = tcp_hashfn(laddr, lport, raddr, rport) & (tcp_hashinfo.established_hash_size - 1);
	for (sock *sk = tcp_hashinfo.established_hash[h].chain; sk; sk = sk->next)
		if (tcp_ipv4_match(sk, raddr, laddr, ports, ifindex))
			return sk;
	for (sock *sk = tcp_hashinfo.established_hash[h + tcp_hashinfo.established_hash_size].chain;
	     sk; sk = sk->next)
		if (tcp_ipv4_match(sk, raddr, laddr, ports, ifindex))
			return sk;
	return nullptr;
}

// The listener for a local address and port (host order), no reference taken; bottom halves
// disabled.
sock *tcp_listener_find(u32 laddr, unsigned short hnum, int ifindex);
