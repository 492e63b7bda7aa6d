// Stand-ins for the TCP engine's data reception, out-of-order queue and urgent data, the receive state machine: not built yet. Each keeps
// the caller's world consistent (a buffer handed over is freed, a send or a connection is
// refused) and nothing more. The file that builds the real operations deletes them here.
#include "../net/tcp/tcp_internal.h"

#include <tavro/errno.h>
#include <tavro/net/skbuff.h>
#include <tavro/net/sock.h>

// --- data reception, out-of-order queue and urgent data ---
void tcp_data_queue(sock *sk, skbuff *skb)
{
	kfree_skb(skb);
}
int tcp_prune_queue(sock *)
{
	return 0;
}
void tcp_fin(skbuff *, sock *, const u8 *) {}
void tcp_reset(sock *) {}
void tcp_check_urg(sock *, const u8 *) {}
void tcp_send_dupack(sock *, skbuff *) {}
int tcp_copy_to_iovec(sock *, skbuff *, int)
{
	return 0;
}
int __tcp_checksum_complete_user(sock *, skbuff *)
{
	return 0;
}

// --- the receive state machine ---
int tcp_rcv_established(sock *sk, skbuff *skb, const u8 *th, unsigned len)
{
	kfree_skb(skb);
	return 0;
}
int tcp_rcv_state_process(sock *sk, skbuff *skb, const u8 *th, unsigned len)
{
	kfree_skb(skb);
	return 0;
}
