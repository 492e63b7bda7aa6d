// The sock record every family shares: allocation and default set-up, the default callbacks,
// the owner lock with its backlog, the memory charged to the send and receive sides and to
// option memory, the blocking allocation of send buffers, queueing with wake-up, and the
// deferred-destruction list.
#include <abi/fcntl.h>
#include <asm/irq_leaf.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/mmzone.h>
#include <tavro/net/net.h>
#include <tavro/net/scm.h>
#include <tavro/net/sock.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/task.h>

int sysctl_wmem_max = 65535;
int sysctl_rmem_max = 65535;
int sysctl_wmem_default = 65535;
int sysctl_rmem_default = 65535;
int sysctl_optmem_max = 10240;

namespace {

kmem_cache *sk_cachep;

// The page-fragment size of send buffers.
constexpr unsigned long frag_page_size = 4096;

bool sleepers(const sock *sk)
{
	return sk->sleep && waitqueue_active(sk->sleep);
}

void set_socket_flag(sock *sk, int bit)
{
	if (sk->socket) {
		irq_guard g;
		sk->socket->flags |= 1u << bit;
	}
}

void clear_socket_flag(sock *sk, int bit)
{
	if (sk->socket) {
		irq_guard g;
		sk->socket->flags &= ~(1u << bit);
	}
}

} // namespace

// --- allocation and set-up -----------------------------------------------------------------------

// A new sock cleared whole, with its family and an owner lock nobody holds. Out of line: the
// IPv4 callers ask for none and clear or copy the stretches that hold fields themselves, so
// their allocation is a tail call without a frame.
[[gnu::noinline]] static sock *sk_alloc_cleared(int family, int priority)
{
	sock *sk = static_cast<sock *>(kmem_cache_alloc(sk_cachep, (u32)priority));
	if (sk) {
		memset(sk, 0, sizeof(*sk));
		sk->family = (u16)family;
		sk->lock.users = 0;
		sk->lock.wait.init();
	}
	return sk;
}

sock *sk_alloc(int family, int priority, int zero)
{
	if (!sk_cachep)
		return nullptr;
	if (zero)
		return sk_alloc_cleared(family, priority);
	return static_cast<sock *>(kmem_cache_alloc(sk_cachep, (u32)priority));
}

void sk_free(sock *sk)
{
	if (sk->destruct)
		sk->destruct(sk);
	if (sk->optmem_alloc)
		printk("<7>sk_free: optmem leakage (%d bytes) detected.\n", sk->optmem_alloc);
	kmem_cache_free(sk_cachep, sk);
}

void sock_attach(sock *sk, socket *owner)
{
	sk->sleep = &owner->wait;
	owner->sk = sk;
	sk->socket = owner;
}

void sock_init_data(socket *owner, sock *sk)
{
	skb_queue_head_init(&sk->receive_queue);
	skb_queue_head_init(&sk->write_queue);
	skb_queue_head_init(&sk->error_queue);
	init_timer(&sk->timer);

	sk->alloc_mode = gfp_kernel;
	sk->rcvbuf = sysctl_rmem_default;
	sk->sndbuf = sysctl_wmem_default;
	sk->state = TCP_CLOSE;
	sk->destroyed = 1;

	sk->socket = owner;
	if (owner) {
		sk->sleep = &owner->wait;
		sk->type = (u16)owner->type;
		owner->sk = sk;
	} else {
		sk->sleep = nullptr;
	}

	sk->state_change = sock_def_wakeup;
	sk->data_ready = sock_def_readable;
	sk->write_space = sock_def_write_space;
	sk->error_report = sock_def_error_report;
	sk->destruct = sock_def_destruct;

	sk->peer_cred = {0, -1, -1};
	sk->refcount = 1;
	sk->rcv_lowat = 1;
	sk->rcv_timeout = SOCK_NO_TIMEOUT;
	sk->snd_timeout = SOCK_NO_TIMEOUT;
}

void sk_init()
{
	sk_cachep = kmem_cache_create("sock", sizeof(sock), 0, cache_line_align, nullptr, nullptr);
	if (!sk_cachep)
		printk("<2>sk_init: Cannot create sock SLAB cache!");
	if (num_physpages <= 4096) {
		sysctl_wmem_max = 32767;
		sysctl_rmem_max = 32767;
		sysctl_wmem_default = 32767;
		sysctl_rmem_default = 32767;
	} else if (num_physpages >= 131072) {
		sysctl_wmem_max = 131071;
		sysctl_rmem_max = 131071;
	}
}

// --- the default callbacks ---------------------------------------------------------------------

void sock_def_wakeup(sock *sk)
{
	if (sleepers(sk))
		wake_up_interruptible_all(sk->sleep);
}

void sock_def_readable(sock *sk, int)
{
	if (sleepers(sk))
		wake_up_interruptible(sk->sleep);
	// sk_wake_async's test spelled out: every buffer queued passes here.
	if (sk->socket && sk->socket->fasync_list)
		sock_wake_async(sk->socket, SOCK_WAKE_WAITD, POLL_IN);
}

void sock_def_write_space(sock *sk)
{
	// Writers are woken only once half the buffer is free, not for every freed buffer.
	if (2 * sk->wmem_alloc <= sk->sndbuf) {
		if (sleepers(sk))
			wake_up_interruptible(sk->sleep);
		if (sock_writable(sk))
			sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
	}
}

void sock_def_error_report(sock *sk)
{
	if (sleepers(sk))
		wake_up_interruptible(sk->sleep);
	sk_wake_async(sk, SOCK_WAKE_IO, POLL_ERR);
}

void sock_def_destruct(sock *sk)
{
	if (sk->protinfo.private_ptr)
		kfree(sk->protinfo.private_ptr);
}

void sk_wake_async(sock *sk, int how, int band)
{
	if (sk->socket && sk->socket->fasync_list)
		sock_wake_async(sk->socket, how, band);
}

// --- the owner lock --------------------------------------------------------------------------------

void __lock_sock(sock *sk)
{
	wait_queue_entry wait = wait_queue_entry::of(current);
	add_wait_queue_exclusive(&sk->lock.wait, &wait);
	for (;;) {
		current->state = TASK_UNINTERRUPTIBLE;
		if (!sk->lock.users)
			break;
		local_bh_enable();
		schedule();
		local_bh_disable();
	}
	current->state = TASK_RUNNING;
	remove_wait_queue(&sk->lock.wait, &wait);
}

void __release_sock(sock *sk)
{
	skbuff *skb = sk->backlog.head;
	do {
		sk->backlog.head = sk->backlog.tail = nullptr;
		// Handlers may backlog more buffers meanwhile: take the chain again until it stays
		// empty.
		while (skb) {
			skbuff *next = skb->next;
			skb->next = nullptr;
			sk->backlog_rcv(sk, skb);
			skb = next;
		}
	} while ((skb = sk->backlog.head) != nullptr);
}

// The rare part of release_sock (the common one is inline).
void release_sock_slow(sock *sk)
{
	if (sk->backlog.tail)
		__release_sock(sk);
	sk->lock.users = 0;
	if (waitqueue_active(&sk->lock.wait))
		wake_up(&sk->lock.wait);
	local_bh_enable();
}

// --- memory charged to a sock ------------------------------------------------------------------

namespace {

// skb_charge_send with the sock's reference and its charge taken under one guard: every send
// pays for this.
inline void charge_send(skbuff *skb, sock *sk)
{
	skb->sk = sk;
	skb->destructor = sock_wfree;
	irq_leaf_guard g;
	sk->refcount++;
	sk->wmem_alloc += (s32)skb->truesize;
}

} // namespace

namespace {

// The last reference on the sock went with the buffer: its writers are told, then it is freed.
[[gnu::noinline]] void sock_wfree_last(sock *sk)
{
	if (!sk->own_write_space)
		sk->write_space(sk);
	sk_free(sk);
}

} // namespace

void sock_wfree(skbuff *skb)
{
	sock *sk = skb->sk;
	bool last;
	{
		// The buffer's memory and its reference on the sock (sock_put's count) go in
		// one masked stretch; the sock is freed only after its writers were told.
		irq_leaf_guard g;
		sk->wmem_alloc -= (s32)skb->truesize;
		last = --sk->refcount == 0;
	}
	// The usual case needs no frame: the writers' wake-up is a tail call.
	if (last)
		return sock_wfree_last(sk);
	if (!sk->own_write_space)
		sk->write_space(sk);
}

void sock_rfree(skbuff *skb)
{
	sock *sk = skb->sk;
	irq_leaf_guard g;
	sk->rmem_alloc -= (s32)skb->truesize;
}

skbuff *sock_wmalloc(sock *sk, unsigned long size, int force, int priority)
{
	if (force || sk->wmem_alloc < sk->sndbuf) {
		skbuff *skb = alloc_skb((unsigned)size, priority);
		if (skb) {
			charge_send(skb, sk);
			return skb;
		}
	}
	return nullptr;
}

skbuff *sock_rmalloc(sock *sk, unsigned long size, int force, int priority)
{
	if (force || sk->rmem_alloc < sk->rcvbuf) {
		skbuff *skb = alloc_skb((unsigned)size, priority);
		if (skb) {
			skb_charge_recv(skb, sk);
			return skb;
		}
	}
	return nullptr;
}

void *sock_kmalloc(sock *sk, int size, int priority)
{
	if ((unsigned)size > (unsigned)sysctl_optmem_max)
		return nullptr;
	{
		// The charge is taken first, so that two callers cannot both pass the limit.
		irq_guard g;
		if (sk->optmem_alloc + size >= sysctl_optmem_max)
			return nullptr;
		sk->optmem_alloc += size;
	}
	void *mem = kmalloc((size_t)size, priority);
	if (!mem) {
		irq_guard g;
		sk->optmem_alloc -= size;
	}
	return mem;
}

void sock_kfree_s(sock *sk, void *mem, int size)
{
	kfree(mem);
	irq_guard g;
	sk->optmem_alloc -= size;
}

long sock_wait_for_wmem(sock *sk, long timeo)
{
	clear_socket_flag(sk, SOCK_ASYNC_NOSPACE);
	wait_queue_entry wait = wait_queue_entry::of(current);
	if (sk->sleep)
		add_wait_queue(sk->sleep, &wait);
	while (timeo && !signal_pending(current)) {
		set_socket_flag(sk, SOCK_NOSPACE);
		current->state = TASK_INTERRUPTIBLE;
		if (sk->wmem_alloc < sk->sndbuf)
			break;
		if (sk->shutdown & SEND_SHUTDOWN)
			break;
		if (sk->err)
			break;
		timeo = schedule_timeout(timeo);
	}
	current->state = TASK_RUNNING;
	if (sk->sleep)
		remove_wait_queue(sk->sleep, &wait);
	return timeo;
}

namespace {

// The general loop: pending errors, a shut send side, page fragments, and the wait for room.
[[gnu::noinline]] skbuff *sock_alloc_send_wait(sock *sk, unsigned long header_len,
						unsigned long data_len, int noblock, int *errcode)
{
	long timeo = noblock ? 0 : sk->snd_timeout;
	int err;
	for (;;) {
		// A pending error is taken under the guard; none pending needs no guard to see.
		err = sk->err ? sock_take_error(sk) : 0;
		if (err)
			goto failure;
		err = -EPIPE;
		if (sk->shutdown & SEND_SHUTDOWN)
			goto failure;

		if (sk->wmem_alloc < sk->sndbuf) {
			err = -ENOBUFS;
			skbuff *skb = alloc_skb((unsigned)header_len, (int)sk->alloc_mode);
			if (!skb)
				goto failure;
			if (data_len) {
				skb->truesize += (u32)data_len;
				unsigned long left = data_len;
				skbuff_data_info *info = skb_shinfo(skb);
				for (unsigned long i = 0; left; i++) {
					page *pg = _alloc_pages(sk->alloc_mode, 0);
					if (!pg) {
						// The buffer goes with exactly the pages attached so far.
						kfree_skb(skb);
						goto failure;
					}
					unsigned long sz = left < frag_page_size ? left : frag_page_size;
					info->frags[i] = {pg, 0, (u16)sz};
					info->nr_frags = (u32)(i + 1);
					left -= sz;
				}
			}
			charge_send(skb, sk);
			return skb;
		}

		set_socket_flag(sk, SOCK_ASYNC_NOSPACE);
		set_socket_flag(sk, SOCK_NOSPACE);
		err = -EAGAIN;
		if (!timeo)
			goto failure;
		if (signal_pending(current)) {
			err = sock_interrupt_error(timeo);
			goto failure;
		}
		timeo = sock_wait_for_wmem(sk, timeo);
	}
failure:
	*errcode = err;
	return nullptr;
}

} // namespace

skbuff *sock_alloc_send_pskb(sock *sk, unsigned long header_len, unsigned long data_len,
			     int noblock, int *errcode)
{
	// The common case, a linear buffer with room for it and nothing pending, without the
	// frame of the general loop: every send of a datagram or stream buffer starts here.
	if (!data_len && !sk->err && !(sk->shutdown & SEND_SHUTDOWN) &&
	    sk->wmem_alloc < sk->sndbuf) {
		skbuff *skb = alloc_skb((unsigned)header_len, (int)sk->alloc_mode);
		if (!skb) {
			*errcode = -ENOBUFS;
			return nullptr;
		}
		charge_send(skb, sk);
		return skb;
	}
	return sock_alloc_send_wait(sk, header_len, data_len, noblock, errcode);
}

skbuff *sock_alloc_send_skb(sock *sk, unsigned long size, int noblock, int *errcode)
{
	return sock_alloc_send_pskb(sk, size, 0, noblock, errcode);
}

// --- queueing ------------------------------------------------------------------------------------

int sock_queue_rcv_skb(sock *sk, skbuff *skb)
{
	if ((unsigned)(sk->rmem_alloc + (s32)skb->truesize) >= (unsigned)sk->rcvbuf)
		return -ENOMEM;
	skb->dev = nullptr;
	skb_charge_recv(skb, sk);
	skb_queue_tail(&sk->receive_queue, skb);
	if (!sk->dead)
		sk->data_ready(sk, (int)skb->len);
	return 0;
}

int sock_queue_err_skb(sock *sk, skbuff *skb)
{
	if ((unsigned)(sk->rmem_alloc + (s32)skb->truesize) >= (unsigned)sk->rcvbuf)
		return -ENOMEM;
	skb_charge_recv(skb, sk);
	skb_queue_tail(&sk->error_queue, skb);
	if (!sk->dead)
		sk->data_ready(sk, (int)skb->len);
	return 0;
}

void sock_recv_timestamp(msg_header *msg, sock *sk, skbuff *skb)
{
	if (sk->rcv_timestamp)
		put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMP, sizeof(skb->stamp), &skb->stamp);
	else
		sk->stamp = skb->stamp;
}

// --- the deferred-destruction list -------------------------------------------------------------

namespace {

void sklist_destroy_timer(unsigned long data)
{
	sklist_destroy_socket(nullptr, reinterpret_cast<sock *>(data));
}

} // namespace

void sklist_insert_socket(sock **list, sock *sk)
{
	local_bh_disable();
	sk->next = *list;
	*list = sk;
	sock_get(sk);
	local_bh_enable();
}

void sklist_remove_socket(sock **list, sock *sk)
{
	bool found = false;
	local_bh_disable();
	for (sock **p = list; *p; p = &(*p)->next) {
		if (*p == sk) {
			*p = sk->next;
			found = true;
			break;
		}
	}
	local_bh_enable();
	if (found)
		sock_put(sk);
}

void sklist_destroy_socket(sock **list, sock *sk)
{
	if (list)
		sklist_remove_socket(list, sk);
	while (skbuff *skb = skb_dequeue(&sk->receive_queue))
		kfree_skb(skb);
	if (sk->wmem_alloc || sk->rmem_alloc || !sk->dead) {
		// Buffers are still in flight, or a process still has it: try again later.
		init_timer(&sk->timer);
		sk->timer.expires = jiffies + 1000;
		sk->timer.function = sklist_destroy_timer;
		sk->timer.data = reinterpret_cast<unsigned long>(sk);
		add_timer(&sk->timer);
	} else {
		sock_put(sk);
	}
}
