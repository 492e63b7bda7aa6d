// Netlink sockets: the kernel side of family 16. Kernel services create a socket of their unit,
// deliver to one socket (netlink_unicast) or to groups (netlink_broadcast), answer requests with
// acknowledgements and multi-part dumps; the control area of every buffer that travels through
// netlink carries a netlink_buffer_info.
#pragma once

#include <abi/netlink.h>
#include <tavro/net/skbuff.h>
#include <tavro/net/sock.h>
#include <tavro/types.h>

// What netlink keeps in a buffer's 48-byte control area.
struct netlink_buffer_info {
	ucred creds;    // the sending process: pid, uid, gid
	u32 pid;        // netlink pid of the sending socket; replies and dumps go there
	u32 groups;     // group mask of the sending socket
	u32 dst_pid;
	u32 dst_groups; // kernel notifications: the group they are broadcast to
	u32 eff_caps;   // the sender's effective capabilities when it sent (bit 12: network admin)
};
static_assert(sizeof(netlink_buffer_info) <= sizeof(((skbuff *)nullptr)->cb));
inline netlink_buffer_info *nl_cb(skbuff *skb)
{
	return reinterpret_cast<netlink_buffer_info *>(skb->cb);
}

// One running dump, owned by the receiving socket (af_netlink.cb). dump(buffer, callback) is
// called once per batch, in the context of the receive that made room (the first batch in the
// requester's send): it appends records and returns the buffer's length, 0 or less when it has
// nothing more. done(callback) is called once when the dump ends or its socket goes.
struct netlink_dump_callback {
	skbuff *request;        // one reference held while the dump runs
	netlink_header *header; // inside request
	int (*dump)(skbuff *skb, netlink_dump_callback *cb);
	int (*done)(netlink_dump_callback *cb);
	s32 family;  // the routing service's multi-family progress
	s32 args[4]; // progress kept between batches, zero at the start
};

// The per-sock netlink area (the sock's protinfo points to it).
//  - handler: attach interface only; buffers for this socket go to it instead of the queue.
//  - input: kernel sockets only; run by netlink_data_ready in the sender's context.
struct af_netlink {
	u32 pid;        // 0: not bound (or the kernel socket)
	u32 groups;
	u32 dst_pid;    // set by connect
	u32 dst_groups;
	u32 state;      // NETLINK_CONGESTED
	int (*handler)(int unit, skbuff *skb);
	wait_queue wait; // senders waiting for room in this socket's receive side
	netlink_dump_callback *cb;
	void (*input)(sock *sk, int len);
};
#define NETLINK_CONGESTED 0 // bit of af_netlink.state: overrun until the receive queue empties

inline af_netlink *nl_sk(sock *sk)
{
	return static_cast<af_netlink *>(sk->protinfo.private_ptr);
}

// The batch buffer of dumps and the routing service's notifications.
#define NLMSG_GOODSIZE 3952

sock *netlink_kernel_create(int unit, void (*input)(sock *sk, int len));
// The buffer is consumed in every case. Its length on delivery, -ECONNREFUSED, -EAGAIN, -EINTR or
// -ERESTARTSYS.
int netlink_unicast(sock *ssk, skbuff *skb, u32 pid, int nonblock);
// Never waits; consumes one reference of the buffer.
void netlink_broadcast(sock *ssk, skbuff *skb, u32 pid, u32 groups, int allocation);
void netlink_set_err(sock *ssk, u32 pid, u32 groups, int code);
int netlink_dump_start(sock *ssk, skbuff *skb, netlink_header *nlh,
		       int (*dump)(skbuff *skb, netlink_dump_callback *cb),
		       int (*done)(netlink_dump_callback *cb));
void netlink_ack(skbuff *in_skb, netlink_header *nlh, int err);
void netlink_data_ready(sock *sk, int len);
int netlink_attach(int unit, int (*handler)(int unit, skbuff *skb));
void netlink_detach(int unit);
int netlink_post(int unit, skbuff *skb);
int netlink_proto_init();
// Live netlink socks.
extern int netlink_sock_nr;

// The message builders' first step: appends a header and payload room at the tail, or returns
// null when the tailroom is below 16 + payload padded to 4 (the builder then cuts the buffer
// back to where its message began and fails with -1).
inline netlink_header *netlink_put_header(skbuff *skb, u32 pid, u32 seq, int type, int len)
{
	u32 size = NETLINK_ALIGN(NETLINK_HDRLEN + (u32)len);
	if ((u32)skb_tailroom(skb) < size)
		return nullptr;
	netlink_header *h = reinterpret_cast<netlink_header *>(skb_put(skb, size));
	h->length = NETLINK_HDRLEN + (u32)len;
	h->type = (u16)type;
	h->flags = 0;
	h->sequence = seq;
	h->pid = pid;
	return h;
}
