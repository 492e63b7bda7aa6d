// Stand-ins for the TCP engine's TCP over IPv4: not built yet. Each keeps
// the caller's world consistent (a buffer handed over is freed, a send or a connection is
// refused) and nothing more. The file that builds the real operations deletes them here.
#include "../net/tcp/tcp_internal.h"

#include <tavro/errno.h>
#include <tavro/net/skbuff.h>
#include <tavro/net/sock.h>

// --- TCP over IPv4 ---
int tcp_v4_connect(sock *sk, sockaddr *uaddr, int addr_len)
{
	return -EOPNOTSUPP;
}
int tcp_v4_rcv(skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}
int tcp_v4_do_rcv(sock *sk, skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}
int tcp_v4_checksum_init(skbuff *)
{
	return 0;
}
void tcp_v4_send_check(sock *, u8 *, int, skbuff *) {}
void tcp_v4_send_reset(skbuff *) {}
void tcp_v4_send_ack(skbuff *, u32, u32, u32, u32) {}
void tcp_v4_timewait_ack(tcp_tw_bucket *, skbuff *) {}
void tcp_v4_err(skbuff *, u32) {}
int tcp_v4_rebuild_header(sock *)
{
	return 0;
}
int tcp_v4_reselect_saddr(sock *)
{
	return 0;
}
int tcp_v4_remember_stamp(sock *)
{
	return 0;
}
int tcp_v4_tw_remember_stamp(tcp_tw_bucket *)
{
	return 0;
}
void tcp_v4_init(const family_ops *) {}
const tcp_af_ops * tcp_v4_specific_ops()
{
	return nullptr;
}

// /proc/net/sockstat: no TCP sockets are counted yet.
int tcp_sockets_in_use()
{
	return 0;
}
