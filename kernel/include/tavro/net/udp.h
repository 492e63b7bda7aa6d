// UDP over IPv4: the header, the socket table, and the entries the inet family, IP delivery and
// ICMP call.
#pragma once

#include <tavro/types.h>

struct inet_protocol;
struct msg_header;
struct sock;
struct sockaddr;
struct skbuff;

struct udp_header {
	u16 source;
	u16 dest;
	u16 len;
	u16 check;
};
static_assert(sizeof(udp_header) == 8);

#define UDP_HTABLE_SIZE 128
extern sock *udp_hash[UDP_HTABLE_SIZE];
extern int udp_port_rover;
extern inet_protocol udp_protocol;

int udp_v4_get_port(sock *sk, unsigned short snum);
void udp_v4_hash(sock *sk);
void udp_v4_unhash(sock *sk);
sock *udp_v4_lookup_longway(u32 saddr, u16 sport, u32 daddr, u16 dport, int dif);
sock *udp_v4_lookup(u32 saddr, u16 sport, u32 daddr, u16 dport, int dif);
int udp_sendmsg(sock *sk, msg_header *msg, int len);
int udp_recvmsg(sock *sk, msg_header *msg, int len, int noblock, int flags, int *addr_len);
int udp_queue_rcv_skb(sock *sk, skbuff *skb);
int udp_rcv(skbuff *skb);
void udp_err(skbuff *skb, u32 info);
int udp_connect(sock *sk, sockaddr *uaddr, int addr_len);
int udp_disconnect(sock *sk, int flags);
void udp_close(sock *sk, long timeout);
int udp_ioctl(sock *sk, unsigned cmd, unsigned long arg);
u16 udp_check(const udp_header *uh, unsigned len, u32 saddr, u32 daddr, u32 base);
int udp_get_info(char *buffer, char **start, long offset, int length);
// The /proc/net listing of a table of INET socks in 128-byte lines (udp and raw share it):
// format writes one sock's line for bucket i.
int inet_sock_table_info(sock *const *table, int size, void (*format)(sock *, char *, int),
			 char *buffer, char **start, long offset, int length);
