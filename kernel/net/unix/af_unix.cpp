// Unix-domain sockets: names and their hash, the socket table, creation and release, bind and
// automatic names, listen, connect and accept, socket pairs, shutdown, ioctl, poll and
// /proc/net/unix. Sending and receiving are in unix_transfer.cpp, the collector in garbage.cpp.
#include "unix_internal.h"

#include <abi/fcntl.h>
#include <abi/ioctl.h>
#include <abi/poll.h>
#include <abi/stat.h>
#include <asm/checksum.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/err_ptr.h>
#include <tavro/init.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/mount.h>
#include <tavro/namei.h>
#include <tavro/poll.h>
#include <tavro/printk.h>
#include <tavro/proc_fs.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/net/layers.h>
#include <tavro/task.h>

// Keeps Unix-domain socks in hash chains and builds names, lookup and connections on them. Bind
// moves a sock from the chain of the nameless to one picked by abstract name and type, or by inode
// number, where unix_find_other finds it for connect. A stream connect queues a finished
// server-side sock on the listener, and accept only attaches it to a socket; a datagram connect
// just sets the peer. Each chain entry and each peer link holds a reference, which release gives
// back. No lock is taken here for the table, so a check and the change resting on it must not
// sleep in between.
sock *unix_socket_table[UNIX_HASH_SIZE + 1];
int sysctl_unix_max_dgram_qlen = 10;
// Number of the next automatic name, shared by all socket types; unix_autobind wraps it to 20
// bits.
u32 ordernum = 1;

namespace {

// The poll code of a hang-up, carried by the I/O signal.
constexpr int POLL_HUP = 0x20006;

s32 unix_nr_socks;

// The slot past the hashed chains. Masked hashes stay below UNIX_HASH_SIZE, so no lookup by name
// or inode ever walks this chain, and a sock left here cannot be found by a connect.
sock **unix_sockets_unbound()
{
	return &unix_socket_table[UNIX_HASH_SIZE];
}

void unix_release_addr(unix_bound_name *addr)
{
	// One name may be shared by a listener and the socks connected through it, so its count
	// changes only with interrupts off.
	irq_guard g;
	if (--addr->refcount == 0)
		kfree(addr);
}

// The path bytes of a bound name (after its family).
const u8 *addr_path(const unix_bound_name *addr)
{
	return addr->name + 2;
}

} // namespace

// --- names and the table ----------------------------------------------------------------------

// Checks an address and returns the length of the name it gives; a filesystem name gets its
// terminating zero (the kernel copy has room for it), an abstract one its hash.
int unix_mkname(u8 *sunaddr, int len, u32 *hashp)
{
	if (len <= 2 || len > UNIX_ADDR_MAX)
		return -EINVAL;
	if (sunaddr[0] != 1 || sunaddr[1] != 0)
		return -EINVAL;
	// A path counts only up to its zero byte, whatever length the caller gave: "/a" passed as 4 or
	// as 50 bytes yields 2 + 2 + 1 = 5. No hash is stored for a path, so callers set theirs to 0
	// beforehand. An abstract name keeps its full length, and zero bytes inside it are
	// significant.
	if (sunaddr[2]) {
		// A filesystem name ends at its first zero byte; the zero belongs to it.
		sunaddr[len] = 0;
		return 2 + (int)strlen(reinterpret_cast<char *>(sunaddr) + 2) + 1;
	}
	u32 h = csum_partial(sunaddr, len, 0);
	// The two folds make the low byte the XOR of all four bytes of the sum: 0x12345678 becomes
	// 0x1234444C, then 0x12267008, and 0x08 = 0x12 ^ 0x34 ^ 0x56 ^ 0x78. unix_autobind must fold
	// in the same way, or its names would land in chains where lookups don't search.
	h ^= h >> 16;
	h ^= h >> 8;
	*hashp = h & (UNIX_HASH_SIZE - 1);
	return len;
}

namespace {

// Does nothing for a sock on no chain, so the chain's reference is dropped once at most.
void __unix_remove_socket(sock *sk)
{
	sock **list = unix_of(sk).list;
	if (!list)
		return;
	if (sk->next)
		sk->next->prev = sk->prev;
	if (sk->prev)
		sk->prev->next = sk->next;
	if (*list == sk)
		*list = sk->next;
	unix_of(sk).list = nullptr;
	sk->prev = nullptr;
	sk->next = nullptr;
	// The chain's reference; never the last one (the caller holds its own).
	irq_guard g;
	sk->refcount--;
}

void __unix_insert_socket(sock **list, sock *sk)
{
	UNIX_ASSERT(unix_of(sk).list == nullptr, "sk->protinfo.af_unix.list==NULL");
	unix_of(sk).list = list;
	sk->prev = nullptr;
	sk->next = *list;
	if (*list)
		(*list)->prev = sk;
	*list = sk;
	sock_get(sk);
}

// The type needs no comparison: equal names have equal hashes, so in the chain of hash ^ type an
// equal abstract name belongs to a sock of that type. The result carries no reference, unlike that
// of unix_find_socket_byinode; a caller that keeps it must take one.
sock *__unix_find_socket_byname(const u8 *sunname, int len, int type, u32 hash)
{
	for (sock *s = unix_socket_table[hash ^ type]; s; s = s->next) {
		unix_bound_name *a = unix_of(s).addr;
		if (a && a->length == len && !memcmp(a->name, sunname, len))
			return s;
	}
	return nullptr;
}

sock *unix_find_socket_byinode(inode *i)
{
	for (sock *s = unix_socket_table[i->i_ino & (UNIX_HASH_SIZE - 1)]; s; s = s->next) {
		dentry *d = unix_of(s).dentry;
		if (d && d->d_inode == i) {
			sock_get(s);
			return s;
		}
	}
	return nullptr;
}

} // namespace

// Finds the sock behind a checked address and returns it with a reference the caller must put. On
// null, *error holds the reason; on success it is left alone. A path needs write permission on its
// node, and a node that is no socket, or that no sock is bound to, gives -ECONNREFUSED.
sock *unix_find_other(u8 *sunname, int len, int type, u32 hash, int *error)
{
	sock *u;
	if (sunname[2]) {
		lookup_state nd;
		const char *path = reinterpret_cast<const char *>(sunname) + 2;
		int err = 0;
		if (path_init(path, LOOKUP_FOLLOW | LOOKUP_POSITIVE, &nd))
			err = path_walk(path, &nd);
		if (err) {
			*error = err;
			return nullptr;
		}
		err = permission(nd.dentry->d_inode, MAY_WRITE);
		if (err) {
			path_release(&nd);
			*error = err;
			return nullptr;
		}
		u = nullptr;
		if (S_ISSOCK(nd.dentry->d_inode->i_mode))
			u = unix_find_socket_byinode(nd.dentry->d_inode);
		path_release(&nd);
		if (!u) {
			*error = -ECONNREFUSED;
			return nullptr;
		}
		// Inode chains mix all types, so a mismatch shows up only here. An abstract name of
		// another type sits in a different chain and simply gives -ECONNREFUSED.
		if (u->type != type) {
			sock_put(u);
			*error = -EPROTOTYPE;
			return nullptr;
		}
		return u;
	}
	u = __unix_find_socket_byname(sunname, len, type, hash);
	if (!u) {
		*error = -ECONNREFUSED;
		return nullptr;
	}
	sock_get(u);
	return u;
}

// --- creation and release ---------------------------------------------------------------------

namespace {

void unix_write_space(sock *sk)
{
	if (!unix_writable(sk))
		return;
	if (sk->sleep && waitqueue_active(sk->sleep))
		wake_up_interruptible(sk->sleep);
	// sk_wake_async's test spelled out: every stream buffer freed passes here.
	if (sk->socket && sk->socket->fasync_list)
		sock_wake_async(sk->socket, 2, POLL_OUT);
}

void unix_sock_destructor(sock *sk)
{
	skb_queue_purge(&sk->receive_queue);
	UNIX_ASSERT(sk->wmem_alloc == 0, "atomic_read(&sk->wmem_alloc) == 0");
	UNIX_ASSERT(unix_of(sk).list == nullptr, "sk->protinfo.af_unix.list==NULL");
	UNIX_ASSERT(sk->socket == nullptr, "sk->socket==NULL");
	if (!sk->dead) {
		printk("Attempt to release alive unix socket: %p\n", sk);
		return;
	}
	if (unix_of(sk).addr)
		unix_release_addr(unix_of(sk).addr);
	// The count falls here and not in unix_release_sock, so a closed sock that is still referenced
	// keeps counting against the limit in unix_create1.
	unix_nr_socks--;
}

// With a null socket this makes the server end of a connection not yet accepted. Such a sock
// starts with inflight at -1, and unix_stream_connect sets it to 0 only after its marker buffer is
// on the listener's queue. The caller must set the type itself in that case.
sock *unix_create1(socket *sock)
{
	if (unix_nr_socks >= 2 * files_stat[2])
		return nullptr;
	struct sock *sk = sk_alloc(PF_UNIX, gfp_kernel, 1);
	if (!sk)
		return nullptr;
	unix_nr_socks++;
	sock_init_data(sock, sk);
	sk->write_space = unix_write_space;
	sk->max_ack_backlog = (u16)sysctl_unix_max_dgram_qlen;
	sk->destruct = unix_sock_destructor;
	af_unix &u = unix_of(sk);
	u.addr = nullptr;
	u.dentry = nullptr;
	u.mnt = nullptr;
	init_MUTEX(&u.io_sem);
	u.list = nullptr;
	u.gc_link = UNIX_GC_UNMARKED;
	u.inflight = sock ? 0 : -1;
	init_waitqueue_head(&u.room_wait);
	__unix_insert_socket(unix_sockets_unbound(), sk);
	return sk;
}

} // namespace

// Called when sk has given up other as its peer. The whole receive queue is dropped, whoever sent
// the datagrams, and senders waiting for room are woken. With an empty queue nothing was lost, so
// other gets no error.
void unix_dgram_disconnected(sock *sk, sock *other)
{
	if (skb_queue_empty(&sk->receive_queue))
		return;
	skb_queue_purge(&sk->receive_queue);
	wake_up_interruptible_all(&unix_of(sk).room_wait);
	// A peer connected back to us learns that what it sent is lost.
	if (!other->dead && unix_peer(other) == sk) {
		other->err = ECONNRESET;
		other->error_report(other);
	}
}

// Takes the sock off its chain first so that no new lookup reaches it, and marks it dead and shut
// down before waking the waiters, whose test in unix_wait_for_peer relies on those marks. embrion
// is 1 for a connection that was never accepted, which resets its client even with nothing unread.
void unix_release_sock(sock *sk, int embrion)
{
	__unix_remove_socket(sk);

	local_bh_disable();
	sock_orphan(sk);
	local_bh_enable();
	sk->shutdown = SHUTDOWN_MASK;
	dentry *d = unix_of(sk).dentry;
	vfsmount *mnt = unix_of(sk).mnt;
	unix_of(sk).dentry = nullptr;
	unix_of(sk).mnt = nullptr;
	// Saved before it is overwritten: the loop below needs to know whether the queue held pending
	// connections or plain data.
	int state = sk->state;
	sk->state = TCP_CLOSE;

	wake_up_interruptible_all(&unix_of(sk).room_wait);

	sock *skpair = unix_peer(sk);
	if (skpair) {
		if (sk->type == SOCK_STREAM) {
			skpair->shutdown = SHUTDOWN_MASK;
			if (!skb_queue_empty(&sk->receive_queue) || embrion)
				skpair->err = ECONNRESET;
			skpair->state_change(skpair);
			sk_wake_async(skpair, 1, POLL_HUP);
		}
		sock_put(skpair);
		sk->pair = nullptr;
	}

	// Pending connections of a listener go with it; their clients see the reset above.
	while (skbuff *skb = skb_dequeue(&sk->receive_queue)) {
		// On a listener's queue, skb->sk is the server-side sock that unix_stream_connect
		// allocated the marker from. That sock is not listening itself, so the recursion goes one
		// level deep.
		if (state == TCP_LISTEN)
			unix_release_sock(skb->sk, 1);
		kfree_skb(skb);
	}

	if (d) {
		dput(d);
		mntput(mnt);
	}

	// Gives up the reference held since creation; sk must not be touched after this.
	sock_put(sk);

	if (unix_tot_inflight)
		unix_gc();
}

namespace {

int unix_release(socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	sock->sk = nullptr;
	unix_release_sock(sk, 0);
	return 0;
}

// --- bind ---------------------------------------------------------------------------------------

void unix_move_to_chain(sock *sk, sock **list)
{
	// The table's reference moves with the sock: take ours before dropping the old chain's.
	sock_get(sk);
	__unix_remove_socket(sk);
	__unix_insert_socket(list, sk);
	sock_put(sk);
}

} // namespace

// Succeeds at once if the sock already has a name. The first name tried is a zero byte and
// "00001", the next "00002", and after "fffff" the count returns to "00000". With all 1048576
// names of a type taken, the loop goes on until one is freed.
int unix_autobind(socket *sock)
{
	struct sock *sk = sock->sk;
	af_unix &u = unix_of(sk);
	semaphore_guard g(&u.io_sem);
	if (u.addr)
		return 0;
	auto *addr = static_cast<unix_bound_name *>(kmalloc(sizeof(unix_bound_name) + 2 + 16, gfp_kernel));
	if (!addr)
		return -ENOMEM;
	memset(addr, 0, sizeof(unix_bound_name) + 2 + 16);
	addr->name[0] = 1; // the family, little-endian
	addr->refcount = 1;
	for (;;) {
		// A zero byte, then five hexadecimal digits: an abstract name of 8 bytes in all.
		addr->length = 2 + 1 + 5;
		snprintf(reinterpret_cast<char *>(addr->name) + 3, 6, "%05x", ordernum);
		u32 h = csum_partial(addr->name, addr->length, 0);
		h ^= h >> 16;
		h ^= h >> 8;
		addr->hash = h & (UNIX_HASH_SIZE - 1);
		ordernum = (ordernum + 1) & 0xFFFFF;
		if (!__unix_find_socket_byname(addr->name, addr->length, sock->type, addr->hash))
			break;
		// Every name of this type may be taken: let the holders run now and then.
		if (!(ordernum & 0xFF)) {
			current->policy |= SCHED_YIELD;
			schedule();
		}
	}
	// The type is mixed in only now because the lookup above adds it by itself. Nothing may sleep
	// between that lookup and the move, or another task could take the same name.
	addr->hash ^= sk->type;
	unix_move_to_chain(sk, &unix_socket_table[addr->hash]);
	u.addr = addr;
	return 0;
}

namespace {

// Creates the socket node of a filesystem name; 0 with the new entry and its mount, or -errno.
int unix_bind_node(const char *path, socket *sock, dentry **dp, vfsmount **mntp)
{
	lookup_state nd;
	int err = 0;
	if (path_init(path, LOOKUP_PARENT, &nd))
		err = path_walk(path, &nd);
	if (err)
		return err;
	inode *dir = nd.dentry->d_inode;
	dentry *d = lookup_create(&nd, 0);
	err = ptr_err(d);
	if (!is_err(d)) {
		// The node gets the socket inode's permissions less the umask: 0777 with umask 022 gives
		// 0755.
		int mode = S_IFSOCK | (sock->inode->i_mode & ~current->fs->umask & 07777);
		err = vfs_mknod(dir, d, mode, 0);
		if (err)
			dput(d);
	}
	up(&dir->i_sem);
	if (err) {
		path_release(&nd);
		return err;
	}
	*dp = d;
	*mntp = nd.mnt;
	// The mount reference now belongs to the caller, so only the parent directory's entry is put
	// here.
	nd.mnt = nullptr;
	dput(nd.dentry);
	return 0;
}

int unix_bind(socket *sock, sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	u8 *sunaddr = reinterpret_cast<u8 *>(uaddr);
	if (addr_len < 2 || sunaddr[0] != 1 || sunaddr[1] != 0)
		return -EINVAL;
	if (addr_len == 2)
		return unix_autobind(sock);

	u32 hash = 0;
	int len = unix_mkname(sunaddr, addr_len, &hash);
	if (len < 0)
		return len;

	af_unix &u = unix_of(sk);
	// Held across the allocation and the path walk, both of which can sleep, so that two binds of
	// one socket can't both pass the test for an existing name.
	semaphore_guard g(&u.io_sem);
	if (u.addr)
		return -EINVAL;

	auto *addr = static_cast<unix_bound_name *>(kmalloc(sizeof(unix_bound_name) + len, gfp_kernel));
	if (!addr)
		return -ENOMEM;
	memcpy(addr->name, sunaddr, len);
	addr->length = len;
	addr->hash = hash ^ sk->type;
	addr->refcount = 1;

	struct sock **chain;
	if (sunaddr[2]) {
		dentry *d;
		vfsmount *mnt;
		int err = unix_bind_node(reinterpret_cast<char *>(sunaddr) + 2, sock, &d, &mnt);
		if (err) {
			unix_release_addr(addr);
			return err == -EEXIST ? -EADDRINUSE : err;
		}
		// Marks a name that is found by inode; real hashes stay below this value. The entry must
		// be set before the sock joins the inode's chain, since the lookup there compares it.
		addr->hash = UNIX_HASH_SIZE;
		chain = &unix_socket_table[d->d_inode->i_ino & (UNIX_HASH_SIZE - 1)];
		u.dentry = d;
		u.mnt = mnt;
	} else {
		if (__unix_find_socket_byname(sunaddr, len, sk->type, hash)) {
			unix_release_addr(addr);
			return -EADDRINUSE;
		}
		chain = &unix_socket_table[addr->hash];
	}
	unix_move_to_chain(sk, chain);
	u.addr = addr;
	return 0;
}

// --- listen, connect, accept --------------------------------------------------------------------

void set_cred_of_current(sock *sk)
{
	sk->peer_cred.pid = current->pid;
	sk->peer_cred.uid = current->euid;
	sk->peer_cred.gid = current->egid;
}

int unix_listen(socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	if (sock->type != SOCK_STREAM)
		return -EOPNOTSUPP;
	if (!unix_of(sk).addr)
		return -EINVAL;
	if (sk->state != TCP_CLOSE && sk->state != TCP_LISTEN)
		return -EINVAL;
	// Connectors waiting for room may now fit.
	if (backlog > sk->max_ack_backlog)
		wake_up_interruptible_all(&unix_of(sk).room_wait);
	sk->max_ack_backlog = (u16)backlog;
	sk->state = TCP_LISTEN;
	// Credentials are taken at listen time. unix_stream_connect copies them to each client, so a
	// client sees who called listen, not who accepts.
	set_cred_of_current(sk);
	return 0;
}

} // namespace

// Waits until the receive queue of other has room, and returns the time left. The task queues
// itself and sets its state before testing, so a wake-up in between isn't lost. The wait is
// exclusive: accept frees one place and wakes one waiter. The caller must hold a reference and
// check everything again afterwards.
long unix_wait_for_peer(sock *other, long timeo)
{
	wait_queue_entry wait = wait_queue_entry::of(current);
	wait.flags = WQ_FLAG_EXCLUSIVE;
	add_wait_queue_exclusive(&unix_of(other).room_wait, &wait);
	current->state = TASK_INTERRUPTIBLE;
	bool sched = !other->dead && !(other->shutdown & RCV_SHUTDOWN) &&
		     skb_queue_len(&other->receive_queue) > other->max_ack_backlog;
	if (sched)
		timeo = schedule_timeout(timeo);
	current->state = TASK_RUNNING;
	remove_wait_queue(&unix_of(other).room_wait, &wait);
	return timeo;
}

namespace {

int unix_stream_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags)
{
	struct sock *sk = sock->sk;
	u8 *sunaddr = reinterpret_cast<u8 *>(uaddr);
	u32 hash = 0;
	int err = unix_mkname(sunaddr, addr_len, &hash);
	if (err < 0)
		return err;
	int len = err;

	if (sock->passcred && !unix_of(sk).addr) {
		err = unix_autobind(sock);
		if (err)
			return err;
	}

	long timeo = (flags & O_NONBLOCK) ? 0 : sk->snd_timeout;

	// The server's end of the connection, waiting on the listener's queue until accept.
	struct sock *newsk = unix_create1(nullptr);
	struct sock *other = nullptr;
	skbuff *skb = nullptr;
	err = -ENOMEM;
	if (!newsk)
		goto out;
	// The buffer carries no data; its owner, newsk, is what accept takes from it. Both are
	// allocated before the lookup because allocation can sleep, which would make the checks on the
	// listener stale.
	skb = sock_wmalloc(newsk, 1, 0, gfp_kernel);
	if (!skb)
		goto out;

restart:
	other = unix_find_other(sunaddr, len, sk->type, hash, &err);
	if (!other)
		goto out;
	if (other->dead) {
		sock_put(other);
		other = nullptr;
		goto restart;
	}
	err = -ECONNREFUSED;
	if (other->state != TCP_LISTEN)
		goto out;
	// The test is "greater than", so a backlog of 0 still admits one pending connection: length 0
	// passes, length 1 has to wait. After a wait the search starts afresh, since the listener may
	// have closed or the name may have passed to another sock.
	if (skb_queue_len(&other->receive_queue) > other->max_ack_backlog) {
		err = -EAGAIN;
		if (!timeo)
			goto out;
		timeo = unix_wait_for_peer(other, timeo);
		err = sock_interrupt_error(timeo);
		if (signal_pending(current))
			goto out;
		sock_put(other);
		other = nullptr;
		goto restart;
	}

	// Tested after any wait, because another thread may have connected or changed this same socket
	// meanwhile.
	switch (sk->state) {
	case TCP_CLOSE:
		break;
	case TCP_ESTABLISHED:
		err = -EISCONN;
		goto out;
	default:
		err = -EINVAL;
		goto out;
	}

	sock_get(sk);
	newsk->pair = sk;
	newsk->state = TCP_ESTABLISHED;
	newsk->type = SOCK_STREAM;
	set_cred_of_current(newsk);
	// There is no socket to supply a wait queue before accept, so the sock's own one serves until
	// then.
	newsk->sleep = &unix_of(newsk).room_wait;
	// The server end shares the listener's name, so the client's getpeername reports it. It stays
	// on the unbound chain all the same, and lookups keep finding only the listener.
	if (unix_bound_name *a = unix_of(other).addr) {
		irq_guard g;
		a->refcount++;
		unix_of(newsk).addr = a;
	}
	if (unix_of(other).dentry) {
		unix_of(newsk).dentry = dget(unix_of(other).dentry);
		unix_of(newsk).mnt = mntget(unix_of(other).mnt);
	}

	sk->peer_cred = other->peer_cred;
	sock_get(newsk);
	sk->pair = newsk;
	sk->state = TCP_ESTABLISHED;
	sock->state = SS_CONNECTED;

	skb_queue_tail(&other->receive_queue, skb);
	unix_of(newsk).inflight = 0;
	other->data_ready(other, 0);
	sock_put(other);
	return 0;

out:
	if (skb)
		kfree_skb(skb);
	if (newsk)
		unix_release_sock(newsk, 0);
	if (other)
		sock_put(other);
	return err;
}

int unix_socketpair(socket *socka, socket *sockb)
{
	struct sock *ska = socka->sk, *skb = sockb->sk;
	sock_get(ska);
	sock_get(skb);
	ska->pair = skb;
	skb->pair = ska;
	set_cred_of_current(ska);
	skb->peer_cred = ska->peer_cred;
	if (ska->type != SOCK_DGRAM) {
		ska->state = TCP_ESTABLISHED;
		skb->state = TCP_ESTABLISHED;
		socka->state = SS_CONNECTED;
		sockb->state = SS_CONNECTED;
	}
	return 0;
}

// Takes the oldest marker off the queue and attaches its sock, already connected, to newsock.
// skb->sk has to be read before the marker is freed. No buffer and no error yields -EINVAL.
int unix_accept(socket *sock, socket *newsock, int flags)
{
	struct sock *sk = sock->sk;
	if (sock->type != SOCK_STREAM)
		return -EOPNOTSUPP;
	if (sk->state != TCP_LISTEN)
		return -EINVAL;
	int err = 0;
	skbuff *skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
	if (!skb)
		return err ? err : -EINVAL;
	struct sock *tsk = skb->sk;
	// Freeing the marker gives its send charge back to the embryo.
	skb_free_datagram(sk, skb);
	wake_up_interruptible(&unix_of(sk).room_wait);

	newsock->state = SS_CONNECTED;
	local_bh_disable();
	sock_attach(tsk, newsock);
	local_bh_enable();
	return 0;
}

int unix_dgram_connect(socket *sock, sockaddr *addr, int alen, int)
{
	struct sock *sk = sock->sk;
	u8 *sunaddr = reinterpret_cast<u8 *>(addr);
	struct sock *other = nullptr;
	if (alen >= 2 && sunaddr[0] == 0 && sunaddr[1] == 0) {
		// Family 0: no default destination any more.
	} else {
		u32 hash = 0;
		int err = unix_mkname(sunaddr, alen, &hash);
		if (err < 0)
			return err;
		int len = err;
		if (sock->passcred && !unix_of(sk).addr) {
			err = unix_autobind(sock);
			if (err)
				return err;
		}
		other = unix_find_other(sunaddr, len, sock->type, hash, &err);
		if (!other)
			return err;
		// A datagram socket connected to a third one accepts no other partner.
		if (unix_peer(other) && unix_peer(other) != sk) {
			sock_put(other);
			return -EPERM;
		}
	}
	// The lookup's reference becomes that of the new peer link, and the old link's is put.
	// Connecting again to the same peer therefore balances and keeps the queued datagrams; a
	// different peer, or none, discards them.
	struct sock *old = unix_peer(sk);
	sk->pair = other;
	if (old) {
		if (old != other)
			unix_dgram_disconnected(sk, old);
		sock_put(old);
	}
	return 0;
}

int unix_getname(socket *sock, sockaddr *uaddr, int *uaddr_len, int peer)
{
	struct sock *sk = sock->sk;
	if (peer) {
		sk = unix_peer(sk);
		if (!sk)
			return -ENOTCONN;
	}
	sock_get(sk);
	u8 *out = reinterpret_cast<u8 *>(uaddr);
	if (unix_bound_name *a = unix_of(sk).addr) {
		memcpy(out, a->name, a->length);
		*uaddr_len = a->length;
	} else {
		out[0] = 1;
		out[1] = 0;
		out[2] = 0;
		*uaddr_len = 2;
	}
	sock_put(sk);
	return 0;
}

int unix_shutdown(socket *sock, int mode)
{
	struct sock *sk = sock->sk;
	// Adding one turns the call's 0, 1 and 2 into the bits 1 (receive), 2 (send) and 3 (both). A
	// mode of 3 becomes 4, which the mask clears, so nothing happens.
	mode = (mode + 1) & (RCV_SHUTDOWN | SEND_SHUTDOWN);
	if (!mode)
		return 0;
	sk->shutdown |= mode;
	sk->state_change(sk);
	struct sock *other = unix_peer(sk);
	if (other && sk->type == SOCK_STREAM) {
		// The peer gets the mirror image: when this side stops sending, the other has nothing more
		// to receive. A datagram peer isn't told.
		int peer_mode = 0;
		if (mode & RCV_SHUTDOWN)
			peer_mode |= SEND_SHUTDOWN;
		if (mode & SEND_SHUTDOWN)
			peer_mode |= RCV_SHUTDOWN;
		other->shutdown |= peer_mode;
		other->state_change(other);
		if (peer_mode == SHUTDOWN_MASK)
			sk_wake_async(other, 1, POLL_HUP);
		else if (peer_mode & RCV_SHUTDOWN)
			sk_wake_async(other, 1, POLL_IN);
	}
	return 0;
}

int unix_ioctl(socket *sock, unsigned cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	user_ptr<int> out(arg);
	int amount;
	switch (cmd) {
	case TIOCOUTQ:
		amount = sk->wmem_alloc;
		return put_user(amount, out) ? -EFAULT : 0;
	case FIONREAD: {
		if (sk->state == TCP_LISTEN)
			return -EINVAL;
		// Guards the peek against the buffer being freed while its length is read. The block ends
		// before put_user, which may fault and sleep and so can't run with interrupts off. The
		// answer is the first buffer's length, not the sum of the queue.
		irq_guard g;
		skbuff *skb = skb_peek(&sk->receive_queue);
		amount = skb ? (int)skb->len : 0;
	}
		return put_user(amount, out) ? -EFAULT : 0;
	default:
		return dev_ioctl(cmd, arg);
	}
}

unsigned unix_poll(file *f, socket *sock, poll_wait_table *wait)
{
	struct sock *sk = sock->sk;
	poll_wait(f, sk->sleep, wait);
	unsigned mask = 0;
	if (sk->err)
		mask |= POLLERR;
	if (sk->shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (!skb_queue_empty(&sk->receive_queue) || (sk->shutdown & RCV_SHUTDOWN))
		mask |= POLLIN | POLLRDNORM;
	// A stream socket that was never connected also reports a hang-up; a listener doesn't, and
	// shows a pending connection as readable.
	if (sk->type == SOCK_STREAM && sk->state == TCP_CLOSE)
		mask |= POLLHUP;
	if (unix_writable(sk))
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	return mask;
}

const socket_ops unix_stream_ops = {
	PF_UNIX,
	unix_release,
	unix_bind,
	unix_stream_connect,
	unix_socketpair,
	unix_accept,
	unix_getname,
	unix_poll,
	unix_ioctl,
	unix_listen,
	unix_shutdown,
	sock_no_setsockopt,
	sock_no_getsockopt,
	unix_stream_sendmsg,
	unix_stream_recvmsg,
	sock_no_mmap,
	sock_no_sendpage,
};

const socket_ops unix_dgram_ops = {
	PF_UNIX,
	unix_release,
	unix_bind,
	unix_dgram_connect,
	unix_socketpair,
	sock_no_accept,
	unix_getname,
	datagram_poll,
	unix_ioctl,
	sock_no_listen,
	unix_shutdown,
	sock_no_setsockopt,
	sock_no_getsockopt,
	unix_dgram_sendmsg,
	unix_dgram_recvmsg,
	sock_no_mmap,
	sock_no_sendpage,
};

int unix_create(socket *sock, int protocol)
{
	// The cast also turns negative protocols away; 0 and 1 pass.
	if ((unsigned)protocol > 1)
		return -EPROTONOSUPPORT;
	sock->state = SS_UNCONNECTED;
	switch (sock->type) {
	case SOCK_STREAM:
		sock->ops = &unix_stream_ops;
		break;
	case SOCK_RAW:
		sock->type = SOCK_DGRAM;
		[[fallthrough]];
	case SOCK_DGRAM:
		sock->ops = &unix_dgram_ops;
		break;
	default:
		return -ESOCKTNOSUPPORT;
	}
	return unix_create1(sock) ? 0 : -ENOMEM;
}

const family_ops unix_family_ops = {PF_UNIX, unix_create};

// --- /proc/net/unix -----------------------------------------------------------------------------

int unix_read_proc(char *buffer, char **start, long offset, int length, int *eof, void *)
{
	long begin = 0;
	int len = sprintf(buffer, "Num       RefCount Protocol Flags    Type St Inode Path\n");
	for (int i = 0; i <= UNIX_HASH_SIZE; i++) {
		for (sock *s = unix_socket_table[i]; s; s = s->next) {
			int st;
			// With a socket, 3 is connected and 1 is not. A connection waiting for accept has no
			// socket yet and shows 2.
			if (s->socket)
				st = s->state == TCP_ESTABLISHED ? 3 : 1;
			else
				st = s->state == TCP_ESTABLISHED ? 2 : 4;
			len += sprintf(buffer + len, "%p: %08X %08X %08X %04X %02X %5ld", s,
				       s->refcount, 0, s->state == TCP_LISTEN ? 0x10000 : 0, s->type, st,
				       s->socket ? (long)s->socket->inode->i_ino : 0L);
			if (unix_bound_name *a = unix_of(s).addr) {
				buffer[len++] = ' ';
				const u8 *p = addr_path(a);
				// The family's two bytes are not shown. The automatic name "00001" has length 8,
				// so n goes from 6 to 5 and "@00001" is printed; the path "/a" has length 5, so n
				// goes from 3 to 2.
				int n = a->length - 2;
				if (p[0]) {
					n--; // the terminating zero is not shown
				} else {
					buffer[len++] = '@';
					p++;
					n--;
				}
				memcpy(buffer + len, p, n);
				len += n;
			}
			buffer[len++] = '\n';
			long pos = begin + len;
			// begin is the file position of buffer[0]. Text wholly before the offset is thrown
			// away: with offset 200 and lines ending at 180 and 240, begin becomes 180, the next
			// line is kept, and the result starts 20 bytes into the buffer with 40 bytes left.
			if (pos < offset) {
				len = 0;
				begin = pos;
			}
			// Leaving early skips setting *eof, which tells the reader that more follows.
			if (pos > offset + length)
				goto done;
		}
	}
	*eof = 1;
done:
	*start = buffer + (offset - begin);
	len -= (int)(offset - begin);
	if (len > length)
		len = length;
	// An offset past the end of the text makes len negative; the reader then gets nothing.
	if (len < 0)
		len = 0;
	return len;
}

} // namespace

int af_unix_init()
{
	printk("<6>NET4: Unix domain sockets 1.0/SMP for Tavro NET4.0.\n");
	sock_register(&unix_family_ops);
	if (proc_entry *e = create_proc_entry("net/unix", 0, nullptr))
		e->read_proc = unix_read_proc;
	unix_sysctl_register();
	return 0;
}
