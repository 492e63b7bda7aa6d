// The sock: the protocol-side state of one socket that every family shares, with its references,
// owner lock and backlog, buffer accounting, callbacks and the datagram receive helpers.
#pragma once

#include <tavro/errno.h>
#include <abi/socket.h>
#include <asm/irq_leaf.h>
#include <tavro/net/net.h>
#include <tavro/net/skbuff.h>
#include <tavro/softirq.h>
#include <tavro/time.h>
#include <tavro/timer.h>
#include <tavro/types.h>
#include <tavro/wait.h>

struct dst;
struct file;
struct msg_header;
struct poll_wait_table;
struct prot;
struct socket;

// Connection states, TCP's numbering, which every family uses.
#define TCP_ESTABLISHED 1
#define TCP_SYN_SENT 2
#define TCP_SYN_RECV 3
#define TCP_FIN_WAIT1 4
#define TCP_FIN_WAIT2 5
#define TCP_TIME_WAIT 6
#define TCP_CLOSE 7
#define TCP_CLOSE_WAIT 8
#define TCP_LAST_ACK 9
#define TCP_LISTEN 10
#define TCP_CLOSING 11

// sock.shutdown bits.
#define RCV_SHUTDOWN 1
#define SEND_SHUTDOWN 2
#define SHUTDOWN_MASK 3

// sock.user_locks bits.
#define SOCK_SNDBUF_LOCK 1
#define SOCK_RCVBUF_LOCK 2
#define SOCK_BINDADDR_LOCK 4 // IPv4
#define SOCK_BINDPORT_LOCK 8 // IPv4

// A wait of this many ticks has no limit.
#define SOCK_NO_TIMEOUT 0x7fffffff

// Room for TCP's connection state (its record overlays this and static_asserts that it fits)
// and for the family-private area.
#define SOCK_TCP_AREA_SIZE 512
#define SOCK_PROTINFO_SIZE 128

union alignas(8) sock_tcp_area {
	u8 bytes[SOCK_TCP_AREA_SIZE];
	u64 align;
};

// The family-private area: Unix sockets keep their af_unix here, netlink and packet sockets a
// pointer to a separately allocated record in the first word (which the default destructor
// frees), IPv4 its af_inet.
union alignas(8) sock_protinfo {
	u8 bytes[SOCK_PROTINFO_SIZE];
	void *private_ptr;
	u64 align;
};

// The owner lock: users is 1 while a process owns the sock; tested and set with bottom halves
// disabled.
struct sock_lock {
	u32 users;
	wait_queue wait; // processes waiting for the owner flag
};

// Buffers that arrived in softirq context while a process owned the sock, in arrival order.
struct sock_backlog {
	skbuff *head;
	skbuff *tail; // null: empty
};

// The protocol side of a socket. refcount, rmem_alloc, wmem_alloc, optmem_alloc and the err
// exchange change with interrupts masked (buffers are freed from interrupt and softirq context).
// Callbacks run in whatever context receives or frees a buffer:
// - state_change(sock): the connection state changed. Default sock_def_wakeup.
// - data_ready(sock, bytes): data or a connection arrived. Default sock_def_readable.
// - write_space(sock): send-buffer space was freed. Default sock_def_write_space.
// - error_report(sock): err was set. Default sock_def_error_report.
// - backlog_rcv(sock, buffer) → 0 or -errno: one backlogged buffer, from release_sock with bottom
//   halves disabled. Set by the family; no default.
// - destruct(sock): from sk_free before the record goes. Default sock_def_destruct.
struct sock {
	u32 daddr;                // IPv4: peer address, network order
	u32 bound_addr;           // IPv4: bound local address, 0 = any
	u16 dport;                // IPv4: peer port, network order
	u16 num;                  // local port, host order (raw IPv4: the protocol)
	s32 bound_ifindex;        // interface bound to, 0 = any
	sock *next;               // protocol's main table chain (also the sklist link)
	sock **pprev;             // null: not hashed
	sock *bind_next;          // protocol's port-owner chain
	sock **bind_pprev;
	u8 state;                 // TCP_*
	u8 destroyed;             // destroy mark (sock_init_data sets it)
	u16 sport;                // IPv4: local port, network order
	u16 family;
	u8 reuse;
	u8 shutdown;              // RCV_SHUTDOWN | SEND_SHUTDOWN
	s32 refcount;
	sock_lock lock;
	s32 rcvbuf;               // receive-buffer limit
	wait_queue *sleep;        // the socket's wait queue; null without a socket
	struct dst *dst_cache;    // IPv4: cached destination of a connected sock
	s32 rmem_alloc;           // truesize charged to the receive side
	skb_queue receive_queue;
	s32 wmem_alloc;           // truesize charged to the send side
	skb_queue write_queue;
	s32 optmem_alloc;         // option memory charged by sock_kmalloc
	s32 wmem_queued;          // TCP
	s32 forward_alloc;        // TCP
	u32 saddr;                // IPv4: source address for sending
	u32 alloc_mode;           // allocation priority of this sock's buffers
	s32 sndbuf;               // send-buffer limit
	sock *prev;               // TCP: its port bucket; others: a list link
	s8 dead;                  // orphaned: no socket, no process
	s8 done;                  // TCP
	s8 oob_inline;
	s8 keepalive;
	s8 linger;
	s8 no_checksum;
	s8 broadcast;
	s8 bsd_compat;
	u8 debug;
	u8 rcv_timestamp;
	u8 own_write_space;       // the protocol notifies write space itself
	u8 user_locks;            // SOCK_*_LOCK
	s32 route_features;       // TCP
	s32 owner;                // pid (> 0) or -process group of the I/O and urgent signals
	s32 linger_time;          // ticks; SOCK_NO_TIMEOUT
	s32 hash_slot;            // TCP
	sock *pair;               // Unix: the peer
	sock_backlog backlog;
	skb_queue error_queue;
	struct prot *prot;        // IPv4: the transport's operations
	sock_tcp_area tcp_sock;   // TCP's connection state
	s32 err;                  // pending hard error (positive errno), reported once
	s32 err_soft;
	u16 ack_backlog;
	u16 max_ack_backlog;
	u32 priority;
	u16 type;                 // socket type
	u8 dont_route;
	u8 protocol;
	ucred peer_cred;          // pid, uid, gid of the peer
	s32 rcv_lowat;            // at least 1
	s32 rcv_timeout;          // ticks; SOCK_NO_TIMEOUT
	s32 snd_timeout;
	sock_protinfo protinfo;
	struct timer timer;       // TCP keep-alive / listener timer, or the sklist retry
	timeval stamp;            // time of the last datagram read without timestamps
	struct socket *socket;    // the owner, null once orphaned
	void (*state_change)(sock *sk);
	void (*data_ready)(sock *sk, int bytes);
	void (*write_space)(sock *sk);
	void (*error_report)(sock *sk);
	int (*backlog_rcv)(sock *sk, skbuff *skb);
	void (*destruct)(sock *sk);
};

// A family's record in the private area, checked to fit.
template <class T> inline T *sk_protinfo(sock *sk)
{
	static_assert(sizeof(T) <= SOCK_PROTINFO_SIZE && alignof(T) <= 8,
		      "the family's record does not fit the sock's private area");
	return reinterpret_cast<T *>(sk->protinfo.bytes);
}

// --- the net.core tunables (sock.cpp) ---------------------------------------------------------

extern int sysctl_wmem_max;
extern int sysctl_rmem_max;
extern int sysctl_wmem_default;
extern int sysctl_rmem_default;
extern int sysctl_optmem_max;

// --- allocation and set-up (sock.cpp) -----------------------------------------------------------

// A sock from the "sock" cache; with zero set the record is cleared, family set, the owner flag
// clear and its queue empty; null when the cache is empty and no memory is left.
sock *sk_alloc(int family, int priority, int zero);
// destruct, the option-memory leak report, then the record back to the cache.
void sk_free(sock *sk);
// The defaults every family starts from; socket may be null.
void sock_init_data(struct socket *owner, sock *sk);
// Boot: the cache and the buffer limits scaled to the machine.
void sk_init();

// The default callbacks (sock_init_data installs them).
void sock_def_wakeup(sock *sk);
void sock_def_readable(sock *sk, int len);
void sock_def_write_space(sock *sk);
void sock_def_error_report(sock *sk);
void sock_def_destruct(sock *sk);

// --- references and ownership -------------------------------------------------------------------

// The count's masked stretches change no other Status bit.
inline void sock_get(sock *sk)
{
	irq_leaf_guard g;
	sk->refcount++;
}
inline void sock_put(sock *sk)
{
	bool last;
	{
		irq_leaf_guard g;
		last = --sk->refcount == 0;
	}
	if (last)
		sk_free(sk);
}

inline void sock_orphan(sock *sk)
{
	sk->dead = 1;
	sk->socket = nullptr;
	sk->sleep = nullptr;
}
void sock_attach(sock *sk, struct socket *sock);

void __lock_sock(sock *sk);
void __release_sock(sock *sk);

// The owner lock, in process context: sleeps while another task owns the sock.
inline void lock_sock(sock *sk)
{
	local_bh_disable();
	if (sk->lock.users)
		__lock_sock(sk);
	sk->lock.users = 1;
	local_bh_enable();
}
// release_sock with a backlog to run or a task waiting for the lock; bottom halves disabled on
// entry, enabled on return.
void release_sock_slow(sock *sk);
// Hands the backlog to backlog_rcv, clears the owner flag and wakes one waiter. Inline: the
// common case (nothing backlogged, nobody waiting) only clears the flag.
inline void release_sock(sock *sk)
{
	local_bh_disable();
	if (sk->backlog.tail || waitqueue_active(&sk->lock.wait)) {
		release_sock_slow(sk);
		return;
	}
	sk->lock.users = 0;
	local_bh_enable();
}

// From a softirq receive path that found the owner flag set.
inline void sock_add_backlog(sock *sk, skbuff *skb)
{
	skb->next = nullptr;
	if (!sk->backlog.tail)
		sk->backlog.head = skb;
	else
		sk->backlog.tail->next = skb;
	sk->backlog.tail = skb;
}

// --- errors and space ---------------------------------------------------------------------------

// The pending error, negated, once; 0 when none.
inline int sock_take_error(sock *sk)
{
	int err;
	{
		irq_guard g;
		err = sk->err;
		sk->err = 0;
	}
	return -err;
}
inline int sock_send_space(const sock *sk)
{
	if (sk->shutdown & SEND_SHUTDOWN)
		return 0;
	int space = sk->sndbuf - sk->wmem_alloc;
	return space < 0 ? 0 : space;
}
#define SOCK_MIN_WRITE_SPACE 2048
inline bool sock_writable(const sock *sk)
{
	return sock_send_space(sk) >= SOCK_MIN_WRITE_SPACE;
}
// ERESTARTSYS for a wait without limit (the call can be restarted), else EINTR.
inline int sock_interrupt_error(long timeo)
{
	return timeo == SOCK_NO_TIMEOUT ? -ERESTARTSYS : -EINTR;
}
void sk_wake_async(sock *sk, int how, int band);

// --- buffer accounting --------------------------------------------------------------------------

void sock_wfree(skbuff *skb);
void sock_rfree(skbuff *skb);

// The sock's reference and the charge of a send take one short masked stretch.
inline void skb_charge_send(skbuff *skb, sock *sk)
{
	skb->sk = sk;
	skb->destructor = sock_wfree;
	irq_leaf_guard g;
	sk->refcount++;
	sk->wmem_alloc += (s32)skb->truesize;
}
inline void skb_charge_recv(skbuff *skb, sock *sk)
{
	skb->sk = sk;
	skb->destructor = sock_rfree;
	irq_leaf_guard g;
	sk->rmem_alloc += (s32)skb->truesize;
}

skbuff *sock_wmalloc(sock *sk, unsigned long size, int force, int priority);
skbuff *sock_rmalloc(sock *sk, unsigned long size, int force, int priority);
// Option memory charged to optmem_alloc, under sysctl_optmem_max; null when refused or none.
void *sock_kmalloc(sock *sk, int size, int priority);
void sock_kfree_s(sock *sk, void *mem, int size);
// A charged send buffer, waiting for space unless noblock; null with -errno in *errcode.
skbuff *sock_alloc_send_pskb(sock *sk, unsigned long header_len, unsigned long data_len,
			     int noblock, int *errcode);
skbuff *sock_alloc_send_skb(sock *sk, unsigned long size, int noblock, int *errcode);
long sock_wait_for_wmem(sock *sk, long timeo);

// 0, or -ENOMEM when the receive side is full; queues and calls data_ready.
int sock_queue_rcv_skb(sock *sk, skbuff *skb);
int sock_queue_err_skb(sock *sk, skbuff *skb);
// The receive time of a datagram: a control message, or the sock's stamp.
void sock_recv_timestamp(msg_header *msg, sock *sk, skbuff *skb);

// The deferred-destruction list of families that keep socks on a plain list through next.
void sklist_insert_socket(sock **list, sock *sk);
void sklist_remove_socket(sock **list, sock *sk);
void sklist_destroy_socket(sock **list, sock *sk);

// --- datagram receive (datagram.cpp) ----------------------------------------------------------

// The next buffer of the receive queue (peeked buffers stay queued, with a reference for the
// caller); null with -errno, or 0 after a receive shutdown, in *err.
skbuff *skb_recv_datagram(sock *sk, unsigned flags, int noblock, int *err);
void skb_free_datagram(sock *sk, skbuff *skb);
int skb_copy_datagram(const skbuff *skb, int offset, user_ptr<void> to, int size);
int skb_copy_datagram_iovec(const skbuff *skb, int offset, iovec *to, int len);
int skb_copy_and_csum_datagram(const skbuff *skb, int offset, user_ptr<u8> to, int len,
			       u32 *csump);
int skb_copy_and_csum_datagram_iovec(const skbuff *skb, int hlen, iovec *iov);
// The poll operation of datagram sockets.
unsigned datagram_poll(file *f, struct socket *sock, poll_wait_table *wait);
