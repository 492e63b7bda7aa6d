// Socks for the in-kernel tests of TCP's socket calls: established with a peer that offers no
// window (so that every segment stays queued), and family operations that count and free
// whatever the output engine sends.
#pragma once

#include "tcp_fixture.h"

#include "../net/tcp/tcp_internal.h"

inline int tcp_kt_sent;

inline int tcp_kt_queue_xmit(skbuff *skb)
{
	tcp_kt_sent++;
	kfree_skb(skb);
	return 0;
}
inline void tcp_kt_send_check(sock *, u8 *, int, skbuff *) {}
inline int tcp_kt_rebuild_header(sock *)
{
	return 0;
}
inline constexpr tcp_af_ops tcp_kt_af_ops = {
	tcp_kt_queue_xmit, tcp_kt_send_check, tcp_kt_rebuild_header, nullptr, nullptr, nullptr,
	nullptr, 20, nullptr, nullptr, nullptr, 16,
};

// TCP's operations with the socket calls filled in, whether or not the family has registered
// them yet (close reaches disconnect through the sock's prot).
inline prot tcp_kt_prot;

// Sequence 1000 on both sides of the send queue; cur_mss as given.
inline sock *tcp_kt_established(unsigned mss)
{
	sock *sk = tcp_ktest_sock();
	if (!sk)
		return nullptr;
	if (!tcp_kt_prot.unhash) {
		tcp_kt_prot = tcp_prot;
		tcp_kt_prot.disconnect = tcp_disconnect;
	}
	sk->prot = &tcp_kt_prot;
	sk->destroyed = 0; // as the family's socket creation leaves it
	tcp_sock *tp = tcp_sk(sk);
	tp->af_ops = &tcp_kt_af_ops;
	sk->state = TCP_ESTABLISHED;
	tp->header_len = 20; // as the handshake leaves it without timestamps
	tp->cur_mss = (u16)mss;
	tp->write_seq = tp->snd_una = tp->snd_nxt = tp->pushed_seq = 1000;
	tp->snd_wnd = 0;
	tp->max_snd_wnd = 65535;
	return sk;
}

// Stops the timers a push may have armed, then frees the sock.
inline void tcp_kt_free(sock *sk)
{
	tcp_clear_xmit_timers(sk);
	tcp_ktest_free(sk);
}
