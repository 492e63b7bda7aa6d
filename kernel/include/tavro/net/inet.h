// The INET socket family: IPv4's area of the sock, the socket-type switch entries that pick a
// transport at creation, the transports' operation record, the socket operations IPv4 sockets
// present, and the start of the IPv4 stack.
#pragma once

#include <abi/in.h>
#include <tavro/net/net.h>
#include <tavro/net/sock.h>
#include <tavro/types.h>

struct ip_options;
struct mc_socket_entry;
struct skbuff;

// IPv4's area of the sock's private area.
struct af_inet {
	s32 ttl;
	s32 tos;
	u32 cmsg_flags; // IP_CMSG_*
	ip_options *options; // owned by the sock
	u8 header_include;
	u8 mcast_ttl;
	u8 mcast_loop;
	u8 recv_errors : 1;
	u8 free_bind : 1;
	u16 ip_id;
	u8 pmtu_mode; // IP_PMTUDISC_*
	s32 mcast_ifindex;
	u32 mcast_addr;
	mc_socket_entry *mcast_groups; // newest first
	u32 icmp_filter; // raw sockets of protocol 1: bit t drops ICMP type t
};

inline af_inet *inet_sk(sock *sk)
{
	return sk_protinfo<af_inet>(sk);
}

// A transport's operations (the slot order is fixed), its name and its count of hashed socks.
struct prot {
	void (*close)(sock *sk, long timeout);
	int (*connect)(sock *sk, sockaddr *uaddr, int addr_len);
	int (*disconnect)(sock *sk, int flags);
	sock *(*accept)(sock *sk, int flags, int *err);
	int (*ioctl)(sock *sk, unsigned cmd, unsigned long arg);
	int (*init)(sock *sk);
	void (*destroy)(sock *sk);
	void (*shutdown)(sock *sk, int how);
	int (*setsockopt)(sock *sk, int level, int optname, user_ptr<const void> optval, int optlen);
	int (*getsockopt)(sock *sk, int level, int optname, user_ptr<void> optval,
			  user_ptr<int> optlen);
	int (*sendmsg)(sock *sk, msg_header *msg, int len);
	int (*recvmsg)(sock *sk, msg_header *msg, int len, int noblock, int flags, int *addr_len);
	int (*bind)(sock *sk, sockaddr *uaddr, int addr_len);
	int (*backlog_rcv)(sock *sk, skbuff *skb);
	void (*hash)(sock *sk);
	void (*unhash)(sock *sk);
	int (*get_port)(sock *sk, unsigned short snum);
	char name[32];
	struct {
		s32 inuse;
		u8 pad[28];
	} stats[1];
};

// A socket-type switch entry.
#define PROTOSW_REUSE 1
#define PROTOSW_PERMANENT 2
struct protosw {
	protosw *next;
	protosw *prev;
	u16 type;
	s32 protocol; // 0: any
	struct prot *prot;
	const socket_ops *ops;
	s32 capability; // <= 0: none
	u8 no_checksum;
	u8 flags;
};

// Socket types 0..10 each have a list.
#define INETSW_TYPES 11
extern protosw inetsw[INETSW_TYPES];

extern prot tcp_prot;
extern prot udp_prot;
extern prot raw_prot;
extern const family_ops inet_family_ops;
extern const socket_ops inet_stream_ops;
extern const socket_ops inet_dgram_ops;

void inet_register_protosw(protosw *p);
void inet_unregister_protosw(protosw *p);
int inet_create(socket *sock, int protocol);
int inet_init();

int inet_release(socket *sock);
int inet_bind(socket *sock, sockaddr *uaddr, int addr_len);
int inet_dgram_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags);
int inet_stream_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags);
int inet_accept(socket *sock, socket *newsock, int flags);
int inet_getname(socket *sock, sockaddr *uaddr, int *uaddr_len, int peer);
int inet_listen(socket *sock, int backlog);
int inet_shutdown(socket *sock, int how);
int inet_ioctl(socket *sock, unsigned cmd, unsigned long arg);
int inet_setsockopt(socket *sock, int level, int optname, user_ptr<const void> optval,
		    int optlen);
int inet_getsockopt(socket *sock, int level, int optname, user_ptr<void> optval,
		    user_ptr<int> optlen);
int inet_sendmsg(socket *sock, msg_header *msg, int size, scm_data *scm);
int inet_recvmsg(socket *sock, msg_header *msg, int size, int flags, scm_data *scm);

int inet_autobind(sock *sk);
void inet_sock_release(sock *sk);
void inet_sock_destruct(sock *sk);
long inet_wait_for_connect(sock *sk, long timeo);
