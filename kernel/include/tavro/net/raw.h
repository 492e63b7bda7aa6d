// Raw IPv4 sockets: the table of raw socks by protocol, and the entries IP delivery and ICMP
// call.
#pragma once

#include <tavro/types.h>

struct iphdr;
struct sock;
struct skbuff;

#define RAW_HTABLE_SIZE 32
extern sock *raw_v4_htable[RAW_HTABLE_SIZE];

void raw_v4_hash(sock *sk);
void raw_v4_unhash(sock *sk);
sock *__raw_v4_lookup(sock *sk, unsigned short num, u32 raddr, u32 laddr, int dif);
sock *raw_v4_input(skbuff *skb, iphdr *iph, int hash);
int raw_rcv(sock *sk, skbuff *skb);
int raw_rcv_skb(sock *sk, skbuff *skb);
void raw_err(sock *sk, skbuff *skb, u32 info);
int raw_get_info(char *buffer, char **start, long offset, int length);
