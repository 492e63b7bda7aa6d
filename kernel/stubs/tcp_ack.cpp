// Stand-ins for the TCP engine's ACK processing and RTT estimation, SACK scoreboard, loss recovery and undo: not built yet. Each keeps
// the caller's world consistent (a buffer handed over is freed, a send or a connection is
// refused) and nothing more. The file that builds the real operations deletes them here.
#include "../net/tcp/tcp_internal.h"

#include <tavro/errno.h>
#include <tavro/net/skbuff.h>
#include <tavro/net/sock.h>

// --- ACK processing and RTT estimation ---
int tcp_ack(sock *, skbuff *, int)
{
	return 0;
}
void tcp_ack_saw_tstamp(tcp_sock *, int) {}
void tcp_cwnd_application_limited(sock *) {}
void tcp_new_space(sock *) {}
void __tcp_data_snd_check(sock *, skbuff *) {}
void tcp_parse_options(skbuff *skb, tcp_sock *tp, int estab)
{
	tp->saw_ts = 0;
}

// --- SACK scoreboard, loss recovery and undo ---
int tcp_sacktag_write_queue(sock *, skbuff *, u32)
{
	return 0;
}
void tcp_fastretrans_alert(sock *, u32, int, int) {}
void tcp_enter_loss(sock *, int) {}
void tcp_clear_retrans(tcp_sock *) {}
