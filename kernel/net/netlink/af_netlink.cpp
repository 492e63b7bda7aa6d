// Netlink sockets (family 16): the unit chains with automatic pids, delivery to one socket or to
// groups with the overrun rule, kernel sockets, dumps and acknowledgements, the in-kernel attach
// interface and /proc/net/netlink.
#include <abi/socket.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/net.h>
#include <tavro/net/netlink.h>
#include <tavro/net/scm.h>
#include <tavro/net/sock.h>
#include <tavro/printk.h>
#include <tavro/proc_fs.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/user.h>
#include <tavro/wait.h>

#include "netlink_rules.h"

namespace {

// The bound socks of each unit, newest first, linked through sock::next; the chain holds a
// reference on each. Chains change only under the table hold (netlink_table_grab).
sock *nl_table[NETLINK_UNITS];
// Broadcasts walking a chain; a change waits until none is.
int nl_table_users;
DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);
// Kernel sockets of the attach interface, by unit.
socket *netlink_kernel[NETLINK_UNITS];

constexpr int net_admin = 12;

} // namespace

// Counts live netlink socks: netlink_create raises it and the destructor lowers it, so a closed
// socket still counts until its last reference goes.
int netlink_sock_nr;

// --- the unit chains ----------------------------------------------------------------------------

// Takes the table for a change: bottom halves off and no broadcast walking it.
static void netlink_table_grab()
{
	local_bh_disable();
	if (nl_table_users) {
		wait_queue_entry wait = wait_queue_entry::of(current);
		// Waiting changers are exclusive, so a wake with a count of 1 lets one through, and its
		// own drop then wakes the next.
		add_wait_queue_exclusive(&nl_table_wait, &wait);
		for (;;) {
			// The state is set before the count is tested, so a wake that comes between the test
			// and schedule() makes the task runnable again instead of being lost.
			current->state = TASK_UNINTERRUPTIBLE;
			if (nl_table_users == 0)
				break;
			// Bottom halves must be on while the task sleeps. The count is tested again after they
			// go off, since a new broadcast may have started meanwhile.
			local_bh_enable();
			schedule();
			local_bh_disable();
		}
		current->state = TASK_RUNNING;
		remove_wait_queue(&nl_table_wait, &wait);
	}
}

static void netlink_table_drop()
{
	local_bh_enable();
	// The mask includes TASK_UNINTERRUPTIBLE because that is the state netlink_table_grab sleeps
	// in.
	__wake_up(&nl_table_wait, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1);
}

// Pins add up and never wait, so broadcasts may overlap. Only chain changes wait, until the count
// is back at zero.
static void netlink_table_pin()
{
	irq_guard g;
	nl_table_users++;
}

static void netlink_table_unpin()
{
	bool last;
	{
		irq_guard g;
		last = --nl_table_users == 0;
	}
	if (last)
		__wake_up(&nl_table_wait, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1);
}

// The sock of a unit bound to pid, with a reference; null when none.
static sock *netlink_lookup(int unit, u32 pid)
{
	for (struct sock *sk = nl_table[unit]; sk; sk = sk->next)
		if (nl_sk(sk)->pid == pid) {
			sock_get(sk);
			return sk;
		}
	return nullptr;
}

// Gives the sock its pid and links it under one table hold, so no two socks of a unit share a pid.
// Returns -EADDRINUSE when the pid is taken, and -EBUSY when the sock already has a nonzero pid,
// which then stays as it was.
static int netlink_insert(sock *sk, u32 pid)
{
	int err = -EADDRINUSE;
	netlink_table_grab();
	bool taken = false;
	for (struct sock *o = nl_table[sk->protocol]; o; o = o->next)
		if (nl_sk(o)->pid == pid) {
			taken = true;
			break;
		}
	if (!taken) {
		err = -EBUSY;
		if (nl_sk(sk)->pid == 0) {
			nl_sk(sk)->pid = pid;
			sk->next = nl_table[sk->protocol];
			nl_table[sk->protocol] = sk;
			sock_get(sk);
			err = 0;
		}
	}
	netlink_table_drop();
	return err;
}

// Unlinks the sock from its chain when it is there; the chain's reference goes without
// freeing (the caller still holds one).
static void netlink_remove(sock *sk)
{
	netlink_table_grab();
	for (struct sock **p = &nl_table[sk->protocol]; *p; p = &(*p)->next)
		if (*p == sk) {
			*p = sk->next;
			sk->next = nullptr;
			irq_guard g;
			sk->refcount--;
			break;
		}
	netlink_table_drop();
}

// The process id when it is free in the unit, else -4097, -4098, ...
static int netlink_autobind(socket *sock)
{
	struct sock *sk = sock->sk;
	// Kept signed so the fallback values can count downwards, and compared as u32: -4097 is pid
	// 4294963199, far above ordinary process ids.
	s32 pid = current->pid;
	for (;;) {
		netlink_table_grab();
		bool taken = false;
		for (struct sock *o = nl_table[sk->protocol]; o; o = o->next)
			if (nl_sk(o)->pid == (u32)pid) {
				taken = true;
				break;
			}
		netlink_table_drop();
		if (taken) {
			pid = nl_autobind_next(pid);
			continue;
		}
		// The table was dropped after the scan, so another socket may have taken the pid. The next
		// round then finds it in use and steps on. Any other result ends the loop, including
		// -EBUSY for a sock that got a pid in between.
		if (netlink_insert(sk, (u32)pid) == -EADDRINUSE)
			continue;
		break;
	}
	nl_sk(sk)->groups = 0;
	return 0;
}

// --- the socket's life --------------------------------------------------------------------------

static void netlink_sock_destruct(sock *sk)
{
	// The purge comes before the asserts, because buffers still queued are charged to rmem_alloc
	// until they are freed.
	skb_queue_purge(&sk->receive_queue);
	if (!sk->dead) {
		printk("Freeing alive netlink socket %p\n", sk);
		return;
	}
	NET_ASSERT("af_netlink.cpp", sk->rmem_alloc == 0);
	NET_ASSERT("af_netlink.cpp", sk->wmem_alloc == 0);
	NET_ASSERT("af_netlink.cpp", nl_sk(sk)->cb == nullptr);
	kfree(nl_sk(sk));
	sk->protinfo.private_ptr = nullptr;
	netlink_sock_nr--;
}

static int netlink_release(socket *sock);
static int netlink_bind(socket *sock, sockaddr *addr, int len);
static int netlink_connect(socket *sock, sockaddr *addr, int len, int flags);
static int netlink_getname(socket *sock, sockaddr *addr, int *len, int peer);
static int netlink_sendmsg(socket *sock, msg_header *msg, int len, scm_data *scm);
static int netlink_recvmsg(socket *sock, msg_header *msg, int len, int flags, scm_data *scm);

// The initialisers are positional, so their order has to match the members of socket_ops.
static const socket_ops netlink_ops = {
	AF_NETLINK,
	netlink_release,
	netlink_bind,
	netlink_connect,
	sock_no_socketpair,
	sock_no_accept,
	netlink_getname,
	datagram_poll,
	sock_no_ioctl,
	sock_no_listen,
	sock_no_shutdown,
	sock_no_setsockopt,
	sock_no_getsockopt,
	netlink_sendmsg,
	netlink_recvmsg,
	sock_no_mmap,
	sock_no_sendpage,
};

// The new sock has pid 0 and is on no chain, so lookups and broadcasts can't reach it until bind,
// connect or the first send gives it a pid.
static int netlink_create(socket *sock, int unit)
{
	sock->state = SS_UNCONNECTED;
	if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
		return -ESOCKTNOSUPPORT;
	if ((unsigned)unit >= NETLINK_UNITS)
		return -EPROTONOSUPPORT;
	sock->ops = &netlink_ops;
	struct sock *sk = sk_alloc(AF_NETLINK, (int)gfp_kernel, 1);
	if (!sk)
		return -ENOMEM;
	sock_init_data(sock, sk);
	auto *nlk = static_cast<af_netlink *>(kmalloc(sizeof(af_netlink), (int)gfp_kernel));
	if (!nlk) {
		// The socket must not keep a pointer to the freed sock: netlink_release takes a null sk as
		// nothing to do.
		sock->sk = nullptr;
		sk_free(sk);
		return -ENOMEM;
	}
	memset(nlk, 0, sizeof *nlk);
	init_waitqueue_head(&nlk->wait);
	sk->protinfo.private_ptr = nlk;
	// Set only once the private block exists, since the destructor reads and frees that block and
	// lowers the count raised below.
	sk->destruct = netlink_sock_destruct;
	netlink_sock_nr++;
	sk->protocol = (u8)unit;
	return 0;
}

// Drops the request reference taken in netlink_dump_start. It doesn't call done, so whoever ends a
// dump that was started calls done first, while cb is still valid.
static void netlink_destroy_callback(netlink_dump_callback *cb)
{
	if (cb->request)
		kfree_skb(cb->request);
	kfree(cb);
}

static int netlink_release(socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	// Unlinking comes first, so no new sender can find the sock while it is being taken down.
	netlink_remove(sk);
	af_netlink *nlk = nl_sk(sk);
	if (nlk->cb) {
		nlk->cb->done(nlk->cb);
		netlink_destroy_callback(nlk->cb);
		nlk->cb = nullptr;
		irq_guard g;
		sk->refcount--; // the dump's reference; the socket's own keeps the sock alive here
	}
	local_bh_disable();
	sock_orphan(sk);
	local_bh_enable();
	sock->sk = nullptr;
	// Senders asleep in netlink_unicast wake, look the pid up again and get -ECONNREFUSED unless
	// another sock has taken it. This has to come before sock_put, which may free nlk along with
	// the queue head.
	wake_up_interruptible_all(&nlk->wait);
	skb_queue_purge(&sk->write_queue);
	sock_put(sk);
	return 0;
}

// --- names ---------------------------------------------------------------------------------------

// The address of bind and connect is read only when the caller passed a whole one: the socket
// layer's copy of a shorter address ends in bytes nobody wrote.
static int netlink_bind(socket *sock, sockaddr *addr, int len)
{
	struct sock *sk = sock->sk;
	af_netlink *nlk = nl_sk(sk);
	if (len < (int)sizeof(netlink_address))
		return -EINVAL;
	auto *nladdr = reinterpret_cast<netlink_address *>(addr);
	if (nladdr->family != AF_NETLINK)
		return -EINVAL;
	if (nladdr->groups && !capable(net_admin))
		return -EPERM;
	// A bound socket keeps its pid for life, and a second bind can only change its groups. It must
	// name the same pid: 0 doesn't mean automatic here and gives -EINVAL.
	if (nlk->pid) {
		if (nladdr->pid != nlk->pid)
			return -EINVAL;
		nlk->groups = nladdr->groups;
		return 0;
	}
	// Groups are set after the pid because netlink_autobind clears them.
	int err = nladdr->pid == 0 ? netlink_autobind(sock) : netlink_insert(sk, nladdr->pid);
	if (err == 0)
		nlk->groups = nladdr->groups;
	return err;
}

static int netlink_connect(socket *sock, sockaddr *addr, int len, int flags)
{
	struct sock *sk = sock->sk;
	af_netlink *nlk = nl_sk(sk);
	auto *nladdr = reinterpret_cast<netlink_address *>(addr);
	// Disconnecting with AF_UNSPEC needs only the family field, so the full length is demanded
	// further down, for real addresses alone.
	if (len < (int)sizeof(nladdr->family))
		return -EINVAL;
	if (nladdr->family == AF_UNSPEC) {
		nlk->dst_pid = 0;
		nlk->dst_groups = 0;
		return 0;
	}
	if (nladdr->family != AF_NETLINK || len < (int)sizeof(netlink_address))
		return -EINVAL;
	if (nladdr->groups && !capable(net_admin))
		return -EPERM;
	// Receivers see the sender's pid as its address, so the socket needs one before it talks to a
	// peer.
	if (!nlk->pid)
		netlink_autobind(sock);
	nlk->dst_pid = nladdr->pid;
	nlk->dst_groups = nladdr->groups;
	return 0;
}

static int netlink_getname(socket *sock, sockaddr *addr, int *len, int peer)
{
	af_netlink *nlk = nl_sk(sock->sk);
	auto *nladdr = reinterpret_cast<netlink_address *>(addr);
	nladdr->family = AF_NETLINK;
	nladdr->reserved = 0;
	*len = sizeof(netlink_address);
	if (peer) {
		nladdr->pid = nlk->dst_pid;
		nladdr->groups = nlk->dst_groups;
	} else {
		nladdr->pid = nlk->pid;
		nladdr->groups = nlk->groups;
	}
	return 0;
}

// --- delivery ------------------------------------------------------------------------------------

static bool netlink_full(sock *sk)
{
	// The test looks at what is already charged, not at the new message, so the last one may
	// overshoot: with rcvbuf 65536 and 65000 charged, a 4000-byte buffer is still accepted, and
	// the one after it is refused. The congested bit keeps the sock full even after room appears.
	return sk->rmem_alloc > sk->rcvbuf || (nl_sk(sk)->state & (1u << NETLINK_CONGESTED));
}

// The start of an overrun episode: ENOBUFS once, and deliveries fail until the queue empties.
static void netlink_overrun(sock *sk)
{
	bool was;
	{
		// Test and set happen as one step, so two overruns at the same time report the error once.
		irq_guard g;
		was = nl_sk(sk)->state & (1u << NETLINK_CONGESTED);
		nl_sk(sk)->state |= 1u << NETLINK_CONGESTED;
	}
	if (!was) {
		sk->err = ENOBUFS;
		sk->error_report(sk);
	}
}

// The end of an overrun episode, and room for waiting senders.
static void netlink_receive_wake(sock *sk)
{
	af_netlink *nlk = nl_sk(sk);
	if (!nl_wake_allowed(skb_queue_len(&sk->receive_queue), sk->rcvbuf))
		return;
	if (skb_queue_empty(&sk->receive_queue)) {
		irq_guard g;
		nlk->state &= ~(1u << NETLINK_CONGESTED);
	}
	// While the bit is set netlink_full stays true, so senders woken now would only go back to
	// sleep.
	if (!(nlk->state & (1u << NETLINK_CONGESTED)))
		wake_up_interruptible(&nlk->wait);
}

// Runs the buffer's destructor and forgets its owner.
static void netlink_orphan_skb(skbuff *skb)
{
	if (skb->destructor)
		skb->destructor(skb);
	skb->destructor = nullptr;
	skb->sk = nullptr;
}

static void netlink_deliver(sock *sk, skbuff *skb, int len)
{
	// The old owner's charge is given back before the buffer is charged to the receiver. Charging
	// comes before queueing because a reader may take and free the buffer as soon as it is queued.
	netlink_orphan_skb(skb);
	skb_charge_recv(skb, sk);
	skb_queue_tail(&sk->receive_queue, skb);
	sk->data_ready(sk, len);
}

// Uses up the caller's reference on every path, errors included. Returns the length, the handler's
// own result, or a negative error; pid 0 addresses the unit's kernel socket.
int netlink_unicast(sock *ssk, skbuff *skb, u32 pid, int nonblock)
{
	// Read now, because after delivery the buffer may already be gone.
	int len = (int)skb->len;
	int unit = ssk->protocol;
	long timeo = nonblock ? 0 : ssk->snd_timeout;
	for (;;) {
		// Looked up afresh each round: during the sleep the target may have closed, or its pid may
		// have passed to another sock.
		struct sock *sk = netlink_lookup(unit, pid);
		if (!sk) {
			kfree_skb(skb);
			return -ECONNREFUSED;
		}
		af_netlink *nlk = nl_sk(sk);
		// A handler takes the buffer directly, with no queue and no check for room.
		if (nlk->handler) {
			netlink_orphan_skb(skb);
			int r = nlk->handler(unit, skb);
			sock_put(sk);
			return r;
		}
		if (!netlink_full(sk)) {
			netlink_deliver(sk, skb, len);
			sock_put(sk);
			return len;
		}
		if (!timeo) {
			// A sender with a pid learns of the loss from -EAGAIN. For a kernel sender, whose pid
			// is 0, the receiver is told through ENOBUFS instead.
			if (nl_sk(ssk)->pid == 0)
				netlink_overrun(sk);
			sock_put(sk);
			kfree_skb(skb);
			return -EAGAIN;
		}
		wait_queue_entry wait = wait_queue_entry::of(current);
		current->state = TASK_INTERRUPTIBLE;
		add_wait_queue(&nlk->wait, &wait);
		// Fullness is tested again once the task is on the queue, so room made just before isn't
		// missed. When the time runs out timeo is 0, and the next round delivers or returns
		// -EAGAIN.
		if (netlink_full(sk) && !sk->dead)
			timeo = schedule_timeout(timeo);
		current->state = TASK_RUNNING;
		remove_wait_queue(&nlk->wait, &wait);
		sock_put(sk);
		if (signal_pending(current)) {
			kfree_skb(skb);
			return sock_interrupt_error(timeo);
		}
	}
}

// Uses up the caller's reference and reports nothing back. A sock matches when the masks share a
// bit: groups 5 reaches a member of 4 but not a member of 2.
void netlink_broadcast(sock *ssk, skbuff *skb, u32 pid, u32 groups, int allocation)
{
	netlink_table_pin();
	skbuff *copy = nullptr;
	bool failure = false;
	for (struct sock *sk = nl_table[ssk->protocol]; sk; sk = sk->next) {
		af_netlink *nlk = nl_sk(sk);
		if (sk == ssk || nlk->pid == pid || !(nlk->groups & groups))
			continue;
		// Once a clone has failed, the remaining members miss the message too, so each is marked
		// as overrun.
		if (failure) {
			netlink_overrun(sk);
			continue;
		}
		sock_get(sk);
		if (!copy) {
			// With no other holder the original buffer itself goes to the first taker. Later
			// takers get clones, since one buffer can sit on only one queue.
			if (skb->users == 1) {
				copy = skb_get(skb);
			} else {
				copy = skb_clone(skb, allocation);
				if (!copy) {
					netlink_overrun(sk);
					failure = true;
					sock_put(sk);
					continue;
				}
			}
		}
		if (nlk->handler) {
			netlink_orphan_skb(copy);
			nlk->handler(sk->protocol, copy);
			copy = nullptr;
		} else if (!netlink_full(sk)) {
			netlink_deliver(sk, copy, (int)copy->len);
			copy = nullptr;
		} else {
			// The copy wasn't used, so it is offered to the next member, and one left over at the
			// end is freed after the loop.
			netlink_overrun(sk);
		}
		sock_put(sk);
	}
	netlink_table_unpin();
	if (copy)
		kfree_skb(copy);
	kfree_skb(skb);
}

void netlink_set_err(sock *ssk, u32 pid, u32 groups, int code)
{
	for (struct sock *sk = nl_table[ssk->protocol]; sk; sk = sk->next) {
		af_netlink *nlk = nl_sk(sk);
		if (sk == ssk || nlk->pid == pid || !(nlk->groups & groups))
			continue;
		sk->err = code;
		sk->error_report(sk);
	}
}

// --- send and receive ----------------------------------------------------------------------------

static int netlink_sendmsg(socket *sock, msg_header *msg, int len, scm_data *scm)
{
	struct sock *sk = sock->sk;
	af_netlink *nlk = nl_sk(sk);
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	u32 dst_pid, dst_groups;
	if (msg->msg_namelen) {
		// Only a whole address is read: a shorter one ends in bytes nobody wrote.
		if (msg->msg_namelen < (int)sizeof(netlink_address))
			return -EINVAL;
		auto *addr = static_cast<netlink_address *>(msg->msg_name);
		if (addr->family != AF_NETLINK)
			return -EINVAL;
		dst_pid = addr->pid;
		dst_groups = addr->groups;
		if (dst_groups && !capable(net_admin))
			return -EPERM;
	} else {
		dst_pid = nlk->dst_pid;
		dst_groups = nlk->dst_groups;
	}
	// Must come before the buffer is filled in, because info->pid is the address a reply goes to.
	if (!nlk->pid)
		netlink_autobind(sock);
	if (nl_msg_too_big((u32)len, sk->sndbuf))
		return -EMSGSIZE;
	skbuff *skb = alloc_skb((unsigned)len, (int)gfp_kernel);
	if (!skb)
		return -ENOBUFS;
	netlink_buffer_info *info = nl_cb(skb);
	info->pid = nlk->pid;
	info->groups = nlk->groups;
	info->dst_pid = dst_pid;
	info->dst_groups = dst_groups;
	info->creds = scm->creds;
	info->eff_caps = current->cap_effective;
	if (memcpy_fromiovec(skb_put(skb, (unsigned)len), msg->msg_iov, len)) {
		kfree_skb(skb);
		return -EFAULT;
	}
	if (dst_groups) {
		// The extra reference keeps the buffer for the unicast below and makes the broadcast
		// deliver clones. The broadcast skips dst_pid, so that sock gets the message once, from
		// the unicast.
		skb_get(skb);
		netlink_broadcast(sk, skb, dst_pid, dst_groups, (int)gfp_kernel);
	}
	// The result is that of the unicast alone: with dst_pid 0 and no kernel socket on the unit it
	// is -ECONNREFUSED, even when group members got their copies.
	return netlink_unicast(sk, skb, dst_pid, msg->msg_flags & MSG_DONTWAIT);
}

static int netlink_dump(sock *sk);

static int netlink_recvmsg(socket *sock, msg_header *msg, int len, int flags, scm_data *scm)
{
	struct sock *sk = sock->sk;
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	int err = 0;
	int copied = 0;
	skbuff *skb = skb_recv_datagram(sk, (unsigned)flags, flags & MSG_DONTWAIT, &err);
	if (skb) {
		msg->msg_namelen = 0;
		copied = (int)skb->len;
		// A 300-byte message read into 100 bytes returns 100 with MSG_TRUNC set.
		if (len < copied) {
			msg->msg_flags |= MSG_TRUNC;
			copied = len;
		}
		err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
		if (msg->msg_name) {
			auto *addr = static_cast<netlink_address *>(msg->msg_name);
			addr->family = AF_NETLINK;
			addr->reserved = 0;
			addr->pid = nl_cb(skb)->pid;
			addr->groups = nl_cb(skb)->dst_groups;
			msg->msg_namelen = sizeof(netlink_address);
		}
		scm->creds = nl_cb(skb)->creds;
		skb_free_datagram(sk, skb);
		// The reader's own pace drives a dump: the next batch is built once at most half of rcvbuf
		// is charged, 32768 of 65536. The test follows the free above, which lowers rmem_alloc.
		if (nl_sk(sk)->cb && sk->rmem_alloc <= sk->rcvbuf / 2)
			netlink_dump(sk);
	}
	netlink_receive_wake(sk);
	return err ? err : copied;
}

// Delivery calls this directly, so input runs inside the sender's call. Input has to take the
// messages off the queue itself; the wake afterwards lets blocked senders go on.
void netlink_data_ready(sock *sk, int len)
{
	af_netlink *nlk = nl_sk(sk);
	if (nlk->input)
		nlk->input(sk, len);
	netlink_receive_wake(sk);
}

// --- kernel sockets --------------------------------------------------------------------------------

sock *netlink_kernel_create(int unit, void (*input)(sock *sk, int len))
{
	if ((unsigned)unit >= NETLINK_UNITS)
		return nullptr;
	socket *sock = sock_alloc();
	if (!sock)
		return nullptr;
	sock->type = SOCK_RAW;
	if (netlink_create(sock, unit) < 0) {
		sock_release(sock);
		return nullptr;
	}
	struct sock *sk = sock->sk;
	sk->data_ready = netlink_data_ready;
	if (input)
		nl_sk(sk)->input = input;
	// Chained last, when input and data_ready are in place. User sockets can't ask for pid 0,
	// since bind reads it as a request for an automatic pid.
	netlink_insert(sk, 0);
	return sk;
}

// --- dumps and acknowledgements ------------------------------------------------------------------

// One batch: the dump's records, or at the end the done message.
static int netlink_dump(sock *sk)
{
	af_netlink *nlk = nl_sk(sk);
	skbuff *skb = sock_rmalloc(sk, NLMSG_GOODSIZE, 0, (int)gfp_kernel);
	if (!skb)
		return -ENOBUFS;
	netlink_dump_callback *cb = nlk->cb;
	if (!cb) {
		kfree_skb(skb);
		return -EINVAL;
	}
	// A positive result means records were written and the dump goes on. Zero or a negative error
	// ends it, and that value becomes the payload of the done message.
	int len = cb->dump(skb, cb);
	if (len > 0) {
		skb_queue_tail(&sk->receive_queue, skb);
		sk->data_ready(sk, len);
		return 0;
	}
	netlink_header *h = netlink_put_header(skb, nl_cb(cb->request)->pid, cb->header->sequence,
					       NETLINK_MSG_DONE, sizeof(s32));
	if (h) {
		h->flags |= NETLINK_F_MULTI;
		memcpy(h + 1, &len, sizeof len);
	}
	skb_queue_tail(&sk->receive_queue, skb);
	sk->data_ready(sk, (int)skb->len);
	cb->done(cb);
	nlk->cb = nullptr;
	netlink_destroy_callback(cb);
	// Drops the reference that netlink_dump_start got from its lookup and left with the running
	// dump.
	sock_put(sk);
	return 0;
}

int netlink_dump_start(sock *ssk, skbuff *skb, netlink_header *nlh,
		       int (*dump)(skbuff *skb, netlink_dump_callback *cb),
		       int (*done)(netlink_dump_callback *cb))
{
	auto *cb = static_cast<netlink_dump_callback *>(kmalloc(sizeof(netlink_dump_callback),
								 (int)gfp_kernel));
	if (!cb)
		return -ENOBUFS;
	memset(cb, 0, sizeof *cb);
	cb->dump = dump;
	cb->done = done;
	cb->header = nlh;
	// Held until the dump ends, because the done message still reads the requester's pid from this
	// buffer after the call has returned.
	cb->request = skb_get(skb);
	struct sock *sk = netlink_lookup(ssk->protocol, nl_cb(skb)->pid);
	if (!sk) {
		netlink_destroy_callback(cb);
		return -ECONNREFUSED;
	}
	af_netlink *nlk = nl_sk(sk);
	// A sock runs one dump at a time. The refused one never started, so its done isn't called.
	if (nlk->cb) {
		netlink_destroy_callback(cb);
		sock_put(sk);
		return -EBUSY;
	}
	nlk->cb = cb;
	// The first batch is built at once, and netlink_recvmsg asks for the later ones.
	netlink_dump(sk);
	return 0;
}

// An err of 0 is a plain acknowledgement. The reply repeats the request's header and sequence so
// the requester can match it. It is sent without waiting, so it is dropped when the buffer can't
// be had or the requester is full.
void netlink_ack(skbuff *in_skb, netlink_header *nlh, int err)
{
	skbuff *skb = alloc_skb(nl_ack_alloc_size(err, nlh->length), (int)gfp_kernel);
	if (!skb)
		return;
	netlink_header *rep = netlink_put_header(skb, nl_cb(in_skb)->pid, nlh->sequence,
						 NETLINK_MSG_ERROR, sizeof(netlink_error));
	if (!rep) {
		kfree_skb(skb);
		return;
	}
	auto *e = reinterpret_cast<netlink_error *>(rep + 1);
	e->error = err;
	e->request = *nlh;
	netlink_unicast(in_skb->sk, skb, nl_cb(in_skb)->pid, MSG_DONTWAIT);
}

// --- the in-kernel attach interface ----------------------------------------------------------------

int netlink_attach(int unit, int (*handler)(int unit, skbuff *skb))
{
	struct sock *sk = netlink_kernel_create(unit, nullptr);
	if (!sk)
		return -ENOBUFS;
	nl_sk(sk)->handler = handler;
	local_bh_disable();
	netlink_kernel[unit] = sk->socket;
	local_bh_enable();
	return 0;
}

void netlink_detach(int unit)
{
	local_bh_disable();
	socket *sock = netlink_kernel[unit];
	// The slot is emptied before the release, so later posts get -EUNATCH rather than a socket
	// being torn down.
	netlink_kernel[unit] = nullptr;
	local_bh_enable();
	if (sock)
		sock_release(sock);
}

int netlink_post(int unit, skbuff *skb)
{
	socket *sock = netlink_kernel[unit];
	if (!sock)
		return -EUNATCH;
	// Receivers read the sender's details from this area, and zeros give pid 0, the kernel. On
	// -EUNATCH above the buffer stays with the caller; from here on the broadcast uses it up.
	memset(skb->cb, 0, sizeof skb->cb);
	struct sock *sk = sock->sk;
	sock_get(sk);
	netlink_broadcast(sk, skb, 0, 0xffffffffu, (int)gfp_atomic);
	sock_put(sk);
	return 0;
}

// --- /proc/net/netlink ------------------------------------------------------------------------------

static int netlink_read_proc(char *buffer, char **start, long offset, int length, int *eof,
			     void *data)
{
	long pos = 0, begin = 0;
	int len = sprintf(buffer, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks\n");
	for (int unit = 0; unit < NETLINK_UNITS; unit++) {
		for (struct sock *s = nl_table[unit]; s; s = s->next) {
			af_netlink *nlk = nl_sk(s);
			len += sprintf(buffer + len, "%p %-3d %-6d %08x %-8d %-8d %p %d\n", s,
				       s->protocol, nlk->pid, nlk->groups, s->rmem_alloc,
				       s->wmem_alloc, nlk->cb, s->refcount);
			pos = begin + len;
			// Everything so far lies before the wanted offset, so the buffer is reused from its
			// start and begin records the file position of its first byte.
			if (pos < offset) {
				len = 0;
				begin = pos;
			}
			if (pos > offset + length)
				goto done;
		}
	}
	*eof = 1;
done:
	*start = buffer + (offset - begin);
	// With begin 960 and offset 1000, the reader's data starts 40 bytes into the buffer, and those
	// 40 come off the length. An offset past the end makes it negative, which is returned as 0.
	len -= (int)(offset - begin);
	if (len > length)
		len = length;
	if (len < 0)
		len = 0;
	return len;
}

// --- start ------------------------------------------------------------------------------------------

static const family_ops netlink_family_ops = {AF_NETLINK, netlink_create};

int netlink_proto_init()
{
	// From here on, creating a socket of this family leads to netlink_create, with the protocol
	// number as the unit.
	sock_register(&netlink_family_ops);
	create_proc_read_entry("net/netlink", 0, nullptr, netlink_read_proc, nullptr);
	return 0;
}
