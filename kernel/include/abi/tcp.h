/* TCP as programs see it: the TCP-level socket options (level IPPROTO_TCP), the connection
   information record that TCP_INFO returns, and the socket ioctls that TCP answers. */
#ifndef _ABI_TCP_H
#define _ABI_TCP_H

#include <abi/types.h>

#ifndef __ASSEMBLER__

/* Options of level 6; values are ints, times in seconds. */
#define TCP_NODELAY 1       /* send small segments at once */
#define TCP_MAXSEG 2        /* limit on the segment size, 8..32767 */
#define TCP_CORK 3          /* hold partial segments until uncorked */
#define TCP_KEEPIDLE 4      /* idle time before keepalive probes */
#define TCP_KEEPINTVL 5     /* interval between keepalive probes */
#define TCP_KEEPCNT 6       /* keepalive probes before giving up */
#define TCP_SYNCNT 7        /* SYN retransmissions */
#define TCP_LINGER2 8       /* FIN-WAIT-2 lifetime; negative: reset at close */
#define TCP_DEFER_ACCEPT 9  /* wake the acceptor only when data arrived */
#define TCP_WINDOW_CLAMP 10 /* largest window to advertise */
#define TCP_INFO 11         /* read only: struct tcp_info */
#define TCP_QUICKACK 12     /* acknowledge at once */

/* Socket ioctls of a TCP socket; the answer is an int. */
#define SIOCINQ 0x467f        /* bytes readable (before an out-of-line urgent byte) */
#define SIOCOUTQ 0x7472       /* bytes sent and not yet acknowledged */
#define SIOCATMARK 0x40047307 /* 1 at the urgent mark */

/* tcpi_options bits. */
#define TCPI_OPT_TIMESTAMPS 1
#define TCPI_OPT_SACK 2
#define TCPI_OPT_WSCALE 4
#define TCPI_OPT_ECN 8

/* The connection information of TCP_INFO: times in microseconds (rto, ato, rtt, rttvar) or
   milliseconds ago (last_*), in the machine's byte order. */
struct tcp_info {
	__abi_u8 tcpi_state;
	__abi_u8 tcpi_ca_state;
	__abi_u8 tcpi_retransmits;
	__abi_u8 tcpi_probes;
	__abi_u8 tcpi_backoff;
	__abi_u8 tcpi_options;
	__abi_u8 tcpi_snd_wscale : 4, tcpi_rcv_wscale : 4; /* low, high nibble */
	__abi_u8 tcpi_pad;
	__abi_u32 tcpi_rto;
	__abi_u32 tcpi_ato;
	__abi_u32 tcpi_snd_mss;
	__abi_u32 tcpi_rcv_mss;
	__abi_u32 tcpi_unacked;
	__abi_u32 tcpi_sacked;
	__abi_u32 tcpi_lost;
	__abi_u32 tcpi_retrans;
	__abi_u32 tcpi_fackets;
	__abi_u32 tcpi_last_data_sent;
	__abi_u32 tcpi_last_ack_sent; /* always 0 */
	__abi_u32 tcpi_last_data_recv;
	__abi_u32 tcpi_last_ack_recv;
	__abi_u32 tcpi_pmtu;
	__abi_u32 tcpi_rcv_ssthresh;
	__abi_u32 tcpi_rtt;
	__abi_u32 tcpi_rttvar;
	__abi_u32 tcpi_snd_ssthresh;
	__abi_u32 tcpi_snd_cwnd;
	__abi_u32 tcpi_advmss;
	__abi_u32 tcpi_reordering;
};
ABI_SIZE(struct tcp_info, 92);
ABI_AT(struct tcp_info, tcpi_pad, 7);
ABI_AT(struct tcp_info, tcpi_rto, 8);
ABI_AT(struct tcp_info, tcpi_last_data_sent, 44);
ABI_AT(struct tcp_info, tcpi_pmtu, 60);
ABI_AT(struct tcp_info, tcpi_reordering, 88);

#endif /* __ASSEMBLER__ */
#endif
