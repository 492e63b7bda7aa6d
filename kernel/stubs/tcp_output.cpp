// Stand-ins for the TCP engine's the output engine, retransmission and control segments: not built yet. Each keeps
// the caller's world consistent (a buffer handed over is freed, a send or a connection is
// refused) and nothing more. The file that builds the real operations deletes them here.
#include "../net/tcp/tcp_internal.h"

#include <tavro/errno.h>
#include <tavro/net/skbuff.h>
#include <tavro/net/sock.h>

// --- the output engine ---
int tcp_transmit_skb(sock *sk, skbuff *skb)
{
	if (skb)
		kfree_skb(skb);
	return -ENOBUFS;
}
unsigned tcp_current_mss(sock *sk)
{
	return tcp_sk(sk)->cur_mss;
}
int tcp_snd_test(tcp_sock *, skbuff *, unsigned, int)
{
	return 0;
}
void tcp_send_skb(sock *, skbuff *, int, unsigned) {}
void tcp_push_one(sock *, unsigned) {}
int tcp_write_xmit(sock *, int)
{
	return 0;
}
int tcp_fragment(sock *, skbuff *, u32)
{
	return 0;
}
void skb_split(skbuff *, skbuff *, u32) {}
int tcp_sync_mss(sock *, u32)
{
	return 0;
}
int tcp_advertise_mss(sock *)
{
	return 0;
}
u32 __tcp_select_window(sock *)
{
	return 0;
}
u16 tcp_select_window(sock *)
{
	return 0;
}
void tcp_cwnd_restart(tcp_sock *) {}
void tcp_charge_skb(sock *, skbuff *) {}

// --- retransmission and control segments ---
int tcp_retransmit_skb(sock *, skbuff *)
{
	return 0;
}
void tcp_retrans_try_collapse(sock *, skbuff *, int) {}
void tcp_xmit_retransmit_queue(sock *) {}
void tcp_simple_retransmit(sock *) {}
void tcp_send_fin(sock *) {}
void tcp_send_active_reset(sock *, int) {}
int tcp_connect(sock *sk, skbuff *buff)
{
	kfree_skb(buff);
	return -EADDRNOTAVAIL;
}
skbuff * tcp_make_synack(sock *, rt_cache_entry *, open_request *)
{
	return nullptr;
}
int tcp_send_synack(sock *)
{
	return 0;
}
void tcp_send_ack(sock *) {}
void tcp_send_delayed_ack(sock *) {}
int tcp_xmit_probe_skb(sock *, int)
{
	return 0;
}
int tcp_write_wakeup(sock *)
{
	return 0;
}
void tcp_send_probe0(sock *) {}
