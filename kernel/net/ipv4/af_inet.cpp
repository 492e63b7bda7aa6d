// The INET socket family: creation through the socket-type switch lists, the socket operations
// of IPv4 stream and datagram sockets, and the start of the whole IPv4 stack.
#include <abi/in.h>
#include <abi/fcntl.h>
#include <abi/socket.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/init.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/arp.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/icmp.h>
#include <tavro/net/igmp.h>
#include <tavro/net/inet.h>
#include <tavro/net/inet_sock_parts.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/ip.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/raw.h>
#include <tavro/net/route.h>
#include <tavro/net/snmp.h>
#include <tavro/net/sock.h>
#include <tavro/net/udp.h>
#include <tavro/printk.h>
#include <tavro/proc_fs.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/signal.h>
#include <tavro/softirq.h>
#include <tavro/net/layers.h>
#include <tavro/task.h>
#include <tavro/user.h>

// Creates IPv4 sockets and carries out their operations. inet_init fills the inetsw lists, one per
// socket type; inet_create picks an entry there, which gives the socket its operation table and
// the sock its protocol. From then on the operations do the checks common to the family and pass
// the rest to sk->prot. Two states run side by side, the socket's SS_ state and the sock's TCP_
// state, and connect, listen and shutdown keep them in step under the owner lock. inet_release
// hands the sock to its protocol's close, and inet_sock_destruct frees what it still holds.
int sysctl_ip_default_ttl = IP_DEFAULT_TTL;
int sysctl_ip_nonlocal_bind = 0;

// Each element is the head of a circular list and carries no protocol itself. A walk ends on
// coming back to the head, so a head must be linked to itself before first use.
protosw inetsw[INETSW_TYPES];

namespace {

// Capability numbers this family tests.
constexpr int cap_net_bind_service = 10;
constexpr int cap_net_admin = 12;
constexpr int cap_net_raw = 13;

void protosw_list_init(protosw *head)
{
	head->next = head;
	head->prev = head;
}

// The built-in switch entries, registered in this order.
protosw inetsw_array[] = {
	{nullptr, nullptr, SOCK_STREAM, IPPROTO_TCP, &tcp_prot, &inet_stream_ops, -1, 0,
	 PROTOSW_PERMANENT},
	{nullptr, nullptr, SOCK_DGRAM, IPPROTO_UDP, &udp_prot, &inet_dgram_ops, -1, 0,
	 PROTOSW_PERMANENT},
	{nullptr, nullptr, SOCK_RAW, IPPROTO_IP, &raw_prot, &inet_dgram_ops, cap_net_raw, 0,
	 PROTOSW_REUSE},
};

} // namespace

// --- switch registration ----------------------------------------------------------------------

void inet_register_protosw(protosw *p)
{
	// Bottom halves stay off for the search and the insertion, as they do for the walk in
	// inet_create; each early return has to turn them on again.
	local_bh_disable();
	if (p->type >= INETSW_TYPES) {
		printk("<3>Ignoring attempt to register illegal socket type %d.\n", p->type);
		local_bh_enable();
		return;
	}
	protosw *head = &inetsw[p->type];
	for (protosw *q = head->next; q != head; q = q->next) {
		// A duplicate protocol is refused only when the existing entry is permanent. Beside any
		// other entry it is allowed, and the newer one is met first.
		if (q->protocol == p->protocol && (q->flags & PROTOSW_PERMANENT)) {
			printk("<3>Attempt to override permanent protocol %d.\n", p->protocol);
			local_bh_enable();
			return;
		}
	}
	// Entries go in right behind the head, so the latest registered wins. A new SOCK_STREAM entry
	// with its own protocol number would become the default for protocol 0 in place of TCP.
	p->next = head->next;
	p->prev = head;
	head->next->prev = p;
	head->next = p;
	local_bh_enable();
}

// The entry must be on a list: its neighbours are followed without a test, and its links are null
// afterwards.
void inet_unregister_protosw(protosw *p)
{
	if (p->flags & PROTOSW_PERMANENT) {
		printk("<3>Attempt to unregister permanent protocol %d.\n", p->protocol);
		return;
	}
	local_bh_disable();
	p->prev->next = p->next;
	p->next->prev = p->prev;
	p->next = p->prev = nullptr;
	local_bh_enable();
}

// --- the sock's end ---------------------------------------------------------------------------

// The destruction with every check and release: for a sock whose end is not the usual one
// (something queued or charged, options, a TCP sock not closed or one alive).
[[gnu::noinline]] static void inet_sock_destruct_checked(sock *sk)
{
	// A queue seen empty needs no masked purge (a buffer queued just after the look is no
	// different from one queued just after the purge); a sock's end mostly finds them so.
	if (!skb_queue_empty(&sk->receive_queue))
		skb_queue_purge(&sk->receive_queue);
	if (!skb_queue_empty(&sk->error_queue))
		skb_queue_purge(&sk->error_queue);
	// The two returns below leave the options and the route unreleased, though the queues have
	// been emptied by then.
	if (sk->type == SOCK_STREAM && sk->state != TCP_CLOSE) {
		printk("Attempt to release TCP socket in state %d %p\n", sk->state, sk);
		return;
	}
	if (!sk->dead) {
		printk("Attempt to release alive inet socket %p\n", sk);
		return;
	}
	// Charges left over are reported but do not stop the release, unlike the two states above.
	if (sk->rmem_alloc != 0)
		printk("KERNEL: assertion (atomic_read(&sk->rmem_alloc) == 0) failed at af_inet(%d)\n",
		       __LINE__);
	if (sk->wmem_alloc != 0)
		printk("KERNEL: assertion (atomic_read(&sk->wmem_alloc) == 0) failed at af_inet(%d)\n",
		       __LINE__);
	if (sk->wmem_queued != 0)
		printk("KERNEL: assertion (sk->wmem_queued == 0) failed at af_inet(%d)\n", __LINE__);
	if (sk->forward_alloc != 0)
		printk("KERNEL: assertion (sk->forward_alloc == 0) failed at af_inet(%d)\n", __LINE__);
	af_inet *inet = inet_sk(sk);
	if (inet->options) {
		kfree(inet->options);
		inet->options = nullptr;
	}
	if (sk->dst_cache) {
		dst_release(sk->dst_cache);
		sk->dst_cache = nullptr;
	}
}

// The usual end (queues empty, nothing charged, no options, a dead TCP sock closed) needs only
// the route's release: it is tested for first, so that it takes no frame and no call (the four
// charges as one word), and any other goes through every step as before.
void inet_sock_destruct(sock *sk)
{
	// OR-ing the charges gives zero only if all four are zero, and a negative forward_alloc is
	// caught too: 0 | 0 | 512 | 0 is 512 and takes the checked path. Anything new that a sock must
	// free at its end has to be tested here as well, or the short path would skip it.
	if (!skb_queue_empty(&sk->receive_queue) || !skb_queue_empty(&sk->error_queue) ||
	    (sk->type == SOCK_STREAM && sk->state != TCP_CLOSE) || !sk->dead ||
	    (sk->rmem_alloc | sk->wmem_alloc | sk->wmem_queued | sk->forward_alloc) != 0 ||
	    inet_sk(sk)->options) {
		inet_sock_destruct_checked(sk);
		return;
	}
	if (sk->dst_cache) {
		dst_release(sk->dst_cache);
		sk->dst_cache = nullptr;
	}
}

// Takes down a sock that is already set up, as when the protocol's init fails. The protocol cleans
// up first, then the sock leaves the lookup tables and its socket, and the reference goes last
// because the sock may be freed with it.
void inet_sock_release(sock *sk)
{
	if (sk->prot->destroy)
		sk->prot->destroy(sk);
	sk->prot->unhash(sk);
	local_bh_disable();
	sock_orphan(sk);
	local_bh_enable();
	sock_put(sk);
}

// --- creation ---------------------------------------------------------------------------------

int inet_create(socket *sock, int protocol)
{
	sock->state = SS_UNCONNECTED;
	// Cleared as sk_alloc would clear it, but only in the stretches that hold fields.
	struct sock *sk = sk_alloc(AF_INET, (int)gfp_kernel, 0);
	if (!sk)
		return -ENOBUFS;
	inet_sock_clear(sk);
	sk->family = AF_INET;
	sk->lock.wait.init();

	protosw *answer = nullptr;
	int type = sock->type;
	local_bh_disable();
	if (type >= 0 && type < INETSW_TYPES) {
		protosw *head = &inetsw[type];
		for (protosw *p = head->next; p != head; p = p->next) {
			// The first entry that fits wins, in one of three ways: the same nonzero protocol,
			// protocol 0 taking the entry's own, or an IPPROTO_IP entry accepting any number.
			// SOCK_STREAM with 0 becomes TCP; SOCK_RAW with 1 fits the raw entry and stays 1.
			// SOCK_RAW with 0 equals the raw entry's number but is not accepted, so it ends in
			// -ESOCKTNOSUPPORT.
			if (protocol == p->protocol) {
				if (protocol != IPPROTO_IP) {
					answer = p;
					break;
				}
			} else if (protocol == IPPROTO_IP) {
				protocol = p->protocol;
				answer = p;
				break;
			} else if (p->protocol == IPPROTO_IP) {
				answer = p;
				break;
			}
		}
	}
	local_bh_enable();

	int err;
	if (!answer) {
		err = -ESOCKTNOSUPPORT;
		goto out_free;
	}
	// A capability of -1 means that none is needed; the raw entry asks for cap_net_raw.
	if (answer->capability > 0 && !capable(answer->capability)) {
		err = -EPERM;
		goto out_free;
	}
	if (!protocol) {
		err = -EPROTONOSUPPORT;
		goto out_free;
	}

	{
		sock->ops = answer->ops;
		sk->prot = answer->prot;
		sk->no_checksum = (s8)answer->no_checksum;
		if (answer->flags & PROTOSW_REUSE)
			sk->reuse = 1;
		af_inet *inet = inet_sk(sk);
		// A raw sock uses its protocol number as its local number, so the test of sk->num below
		// hashes it at once. With IPPROTO_RAW the sender supplies the IP header itself.
		if (type == SOCK_RAW) {
			sk->num = (u16)protocol;
			if (protocol == IPPROTO_RAW)
				inet->header_include = 1;
		}
		inet->pmtu_mode = ipv4_config.no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
		inet->ip_id = 0;

		sock_init_data(sock, sk);
		sk->destruct = inet_sock_destruct;
		sk->family = AF_INET;
		sk->protocol = (u8)protocol;
		sk->destroyed = 0;
		sk->backlog_rcv = sk->prot->backlog_rcv;
		inet->ttl = sysctl_ip_default_ttl;
		inet->mcast_loop = 1;
		inet->mcast_ttl = 1;
		inet->mcast_ifindex = 0;
		inet->mcast_groups = nullptr;

		if (sk->num) {
			sk->sport = htons(sk->num);
			sk->prot->hash(sk);
		}
		if (sk->prot->init) {
			err = sk->prot->init(sk);
			if (err) {
				// The sock may be hashed by now and has its protocol, so it needs the full release
				// and not the plain sk_free of the earlier failures.
				inet_sock_release(sk);
				return err;
			}
		}
		return 0;
	}

out_free:
	sk_free(sk);
	return err;
}

// --- socket operations ------------------------------------------------------------------------

int inet_release(socket *sock)
{
	struct sock *sk = sock->sk;
	if (sk) {
		// A socket that joined no group has none to drop: the call is for one that did.
		if (inet_sk(sk)->mcast_groups)
			ip_mc_drop_socket(sk);
		long timeout = 0;
		// Without linger the close gets a time of 0. A task that is exiting does not wait either,
		// whatever the option says.
		if (sk->linger && !(current->flags & PF_EXITING))
			timeout = sk->linger_time;
		// Cleared before the close, so that a second release finds no sock and does nothing.
		sock->sk = nullptr;
		sk->prot->close(sk, timeout);
	}
	return 0;
}

int inet_bind(socket *sock, sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	// A protocol with its own bind takes over completely, including the checks and the locking
	// below.
	if (sk->prot->bind)
		return sk->prot->bind(sk, uaddr, addr_len);
	if (addr_len < (int)sizeof(sockaddr_in))
		return -EINVAL;
	auto *addr = reinterpret_cast<sockaddr_in *>(uaddr);
	int chk = inet_addr_type(addr->sin_addr.s_addr);
	// An address that is not this host's, nor multicast or broadcast, passes only with the sysctl
	// or free_bind set; address 0 means any and passes too.
	if (!sysctl_ip_nonlocal_bind && !inet_sk(sk)->free_bind && addr->sin_addr.s_addr &&
	    chk != RTN_LOCAL && chk != RTN_MULTICAST && chk != RTN_BROADCAST)
		return -EADDRNOTAVAIL;
	unsigned short snum = ntohs(addr->sin_port);
	// Port 0 asks for any free port and needs no capability; 1 to 1023 do.
	if (snum && snum < 1024 && !capable(cap_net_bind_service))
		return -EACCES;

	lock_sock(sk);
	int err = -EINVAL;
	// A sock with a local number is already bound and cannot be bound again. This is tested under
	// the lock, since two binds may race.
	if (sk->state != TCP_CLOSE || sk->num)
		goto out;
	sk->bound_addr = sk->saddr = addr->sin_addr.s_addr;
	// A multicast or broadcast address can be received on but cannot be a source, so it stays in
	// bound_addr alone.
	if (chk == RTN_MULTICAST || chk == RTN_BROADCAST)
		sk->saddr = 0;
	// The addresses are in place before the port is claimed, and both are taken back if the claim
	// fails.
	if (sk->prot->get_port(sk, snum)) {
		sk->bound_addr = sk->saddr = 0;
		err = -EADDRINUSE;
		goto out;
	}
	// These bits record what the caller chose. After a bind to port 0 the port bit stays clear,
	// although the sock now has a port.
	if (sk->bound_addr)
		sk->user_locks |= SOCK_BINDADDR_LOCK;
	if (snum)
		sk->user_locks |= SOCK_BINDPORT_LOCK;
	// Taken from sk->num and not from snum, which is 0 when get_port chose the port.
	sk->sport = htons(sk->num);
	sk->daddr = 0;
	sk->dport = 0;
	// The cached route was found for the old addresses. The pointer is cleared first, so the sock
	// never points to a route it has released.
	if (dst *old = sk->dst_cache) {
		sk->dst_cache = nullptr;
		dst_release(old);
	}
	err = 0;
out:
	release_sock(sk);
	return err;
}

namespace {
// The port claim of inet_autobind with the owner lock already held.
int inet_autobind_locked(sock *sk)
{
	// Tested again under the lock, because another thread may have bound the sock since the
	// caller's unlocked look. inet_stream_connect calls this form directly, as it already owns the
	// lock.
	if (!sk->num) {
		if (sk->prot->get_port(sk, 0))
			return -EAGAIN;
		sk->sport = htons(sk->num);
	}
	return 0;
}
} // namespace

int inet_autobind(sock *sk)
{
	lock_sock(sk);
	int err = inet_autobind_locked(sk);
	release_sock(sk);
	return err;
}

int inet_dgram_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags)
{
	struct sock *sk = sock->sk;
	// Connecting to AF_UNSPEC dissolves the existing association, here as in inet_stream_connect.
	if (uaddr->sa_family == AF_UNSPEC)
		return sk->prot->disconnect(sk, flags);
	if (!sk->num && inet_autobind(sk))
		return -EAGAIN;
	return sk->prot->connect(sk, uaddr, addr_len);
}

// Sleeps until the handshake leaves its SYN states, a signal arrives or the time runs out, and
// returns the ticks left, 0 for a time-out. The caller must own the lock; it is dropped for each
// sleep and held again on return, so the sock's state has to be looked at afresh.
long inet_wait_for_connect(sock *sk, long timeo)
{
	wait_queue_entry wait = wait_queue_entry::of(current);
	add_wait_queue(sk->sleep, &wait);
	// The task is queued and marked as sleeping before the state is tested. A wake-up that comes
	// between the test and schedule_timeout makes it runnable again and is not lost.
	current->state = TASK_INTERRUPTIBLE;
	while ((1 << sk->state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
		release_sock(sk);
		timeo = schedule_timeout(timeo);
		lock_sock(sk);
		if (signal_pending(current) || !timeo)
			break;
		current->state = TASK_INTERRUPTIBLE;
	}
	current->state = TASK_RUNNING;
	remove_wait_queue(sk->sleep, &wait);
	return timeo;
}

int inet_stream_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags)
{
	struct sock *sk = sock->sk;
	int err;
	long timeo;
	lock_sock(sk);
	if (uaddr->sa_family == AF_UNSPEC) {
		err = sk->prot->disconnect(sk, flags);
		sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
		goto out;
	}
	switch (sock->state) {
	default:
		err = -EINVAL;
		goto out;
	case SS_CONNECTED:
		err = -EISCONN;
		goto out;
	// A repeated call during the handshake starts nothing new. It keeps -EALREADY if it may not
	// wait or its time runs out; otherwise it joins the wait below.
	case SS_CONNECTING:
		err = -EALREADY;
		break;
	case SS_UNCONNECTED:
		err = -EISCONN;
		if (sk->state != TCP_CLOSE)
			goto out;
		if (inet_autobind_locked(sk)) {
			err = -EAGAIN;
			goto out;
		}
		err = sk->prot->connect(sk, uaddr, addr_len);
		if (err < 0)
			goto out;
		sock->state = SS_CONNECTING;
		// What the caller gets if the handshake is still going on when it stops waiting, or at
		// once with O_NONBLOCK.
		err = -EINPROGRESS;
		break;
	}

	timeo = (flags & O_NONBLOCK) ? 0 : sk->snd_timeout;
	if ((1 << sk->state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
		if (!timeo || !inet_wait_for_connect(sk, timeo))
			goto out;
		// A signal ends the wait with time left over, and the ticks left help to choose the error.
		if (signal_pending(current)) {
			err = sock_interrupt_error(timeo);
			goto out;
		}
	}
	// The attempt failed. The sock's pending error is returned, or -ECONNABORTED if there is none,
	// and the socket goes back to unconnected so that it can try again. If the disconnect fails,
	// it stays in SS_DISCONNECTING, which the switch above answers with -EINVAL.
	if (sk->state == TCP_CLOSE) {
		err = sock_take_error(sk);
		if (!err)
			err = -ECONNABORTED;
		sock->state = SS_UNCONNECTED;
		if (sk->prot->disconnect(sk, flags))
			sock->state = SS_DISCONNECTING;
		goto out;
	}
	sock->state = SS_CONNECTED;
	err = 0;
out:
	release_sock(sk);
	return err;
}

int inet_accept(socket *sock, socket *newsock, int flags)
{
	struct sock *sk1 = sock->sk;
	int err = -EINVAL;
	struct sock *sk2 = sk1->prot->accept(sk1, flags, &err);
	if (!sk2)
		return err;
	// The lock taken is that of the new sock; the listener is left to its protocol's accept.
	lock_sock(sk2);
	if (!((1 << sk2->state) &
	      ((1 << TCP_ESTABLISHED) | (1 << TCP_CLOSE_WAIT) | (1 << TCP_CLOSE))))
		printk("KERNEL: assertion ((1<<sk2->state)&(TCPF_ESTABLISHED|TCPF_CLOSE_WAIT|TCPF_CLOSE)) "
		       "failed at af_inet(%d)\n",
		       __LINE__);
	// The sock and its new socket are tied together with bottom halves off, so that none on this
	// processor sees the links half made.
	local_bh_disable();
	sk2->sleep = &newsock->wait;
	newsock->sk = sk2;
	sk2->socket = newsock;
	local_bh_enable();
	newsock->state = SS_CONNECTED;
	release_sock(sk2);
	return 0;
}

// For peer 0 this gives the local name, otherwise the remote one. A zero dport means there is no
// peer; value 1 also refuses a closed or still connecting sock, which other nonzero values let
// through.
int inet_getname(socket *sock, sockaddr *uaddr, int *uaddr_len, int peer)
{
	struct sock *sk = sock->sk;
	auto *sin = reinterpret_cast<sockaddr_in *>(uaddr);
	sin->sin_family = AF_INET;
	if (peer) {
		if (!sk->dport)
			return -ENOTCONN;
		if (peer == 1 && ((1 << sk->state) & ((1 << TCP_CLOSE) | (1 << TCP_SYN_SENT))))
			return -ENOTCONN;
		sin->sin_port = sk->dport;
		sin->sin_addr.s_addr = sk->daddr;
	} else {
		// bound_addr comes first because inet_bind clears saddr for a multicast or broadcast
		// address, and the name must still show what was bound.
		u32 addr = sk->bound_addr ? sk->bound_addr : sk->saddr;
		sin->sin_port = sk->sport;
		sin->sin_addr.s_addr = addr;
	}
	// The padding is cleared because the buffer may be uninitialised stack, as in sock_getsockopt,
	// and goes to the user whole.
	memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
	*uaddr_len = sizeof(*sin);
	return 0;
}

int inet_listen(socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	lock_sock(sk);
	int err = -EINVAL;
	if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM)
		goto out;
	if (!((1 << sk->state) & ((1 << TCP_CLOSE) | (1 << TCP_LISTEN))))
		goto out;
	// On a sock that already listens, a second call changes just the backlog.
	if (sk->state != TCP_LISTEN) {
		err = tcp_listen_start(sk);
		if (err)
			goto out;
	}
	sk->max_ack_backlog = (u16)backlog;
	err = 0;
out:
	release_sock(sk);
	return err;
}

int inet_shutdown(socket *sock, int how)
{
	struct sock *sk = sock->sk;
	int err = 0;
	// Adding one turns 0, 1 and 2 into the bits 1 (receive), 2 (send) and 3 (both). A how of 3
	// becomes 4 and falls outside the mask, and -1 becomes 0, which is refused separately.
	how++;
	if ((how & ~SHUTDOWN_MASK) || !how)
		return -EINVAL;
	lock_sock(sk);
	// An unfinished connect is settled first: the socket counts as connected if the handshake got
	// through in the meantime, and as disconnecting if not.
	if (sock->state == SS_CONNECTING) {
		if ((1 << sk->state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV) | (1 << TCP_CLOSE)))
			sock->state = SS_DISCONNECTING;
		else
			sock->state = SS_CONNECTED;
	}
	switch (sk->state) {
	// A closed sock reports -ENOTCONN, yet the shutdown bits are still set and the protocol is
	// still told.
	case TCP_CLOSE:
		err = -ENOTCONN;
		[[fallthrough]];
	default:
		sk->shutdown |= (u8)how;
		if (sk->prot->shutdown)
			sk->prot->shutdown(sk, how);
		break;
	// Shutting the receive side ends the listening through a disconnect; shutting the send side
	// alone changes nothing on a listener.
	case TCP_LISTEN:
		if (!(how & RCV_SHUTDOWN))
			break;
		[[fallthrough]];
	case TCP_SYN_SENT:
		err = sk->prot->disconnect(sk, O_NONBLOCK);
		sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
		break;
	}
	// Called in every case, so that sleepers look at the sock again.
	sk->state_change(sk);
	release_sock(sk);
	return err;
}

int inet_ioctl(socket *sock, unsigned cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	switch (cmd) {
	case 0x8906: // SIOCGSTAMP
		// Zero seconds mean that no packet has been stamped yet.
		if (!sk->stamp.tv_sec)
			return -ENOENT;
		return copy_to_user(user_ptr<void>(arg), &sk->stamp, 8) ? -EFAULT : 0;
	case 0x890b: // SIOCADDRT
	case 0x890c: // SIOCDELRT
	case 0x890d: // SIOCRTMSG
		return ip_rt_ioctl(cmd, arg);
	case 0x8914: // SIOCSIFFLAGS
	case 0x8915: // SIOCGIFADDR
	case 0x8916: // SIOCSIFADDR
	case 0x8917: // SIOCGIFDSTADDR
	case 0x8918: // SIOCSIFDSTADDR
	case 0x8919: // SIOCGIFBRDADDR
	case 0x891a: // SIOCSIFBRDADDR
	case 0x891b: // SIOCGIFNETMASK
	case 0x891c: // SIOCSIFNETMASK
	case 0x8934: // SIOCSIFPFLAGS
	case 0x8935: // SIOCGIFPFLAGS
		return devinet_ioctl(cmd, user_ptr<void>(arg));
	case 0x8953: // SIOCDARP
	case 0x8954: // SIOCGARP
	case 0x8955: // SIOCSARP
		return arp_ioctl(cmd, user_ptr<void>(arg));
	case 0x8940: // bridge
	case 0x8941:
	case 0x8944: // divert
	case 0x8945:
	case 0x8980: // frame relay, VLAN
	case 0x8981:
	case 0x8982:
	case 0x8983:
		return -ENOPKG;
	case 0x4004667b: // FIOGETOWN
	case 0x40047309: // SIOCGPGRP
		return put_user(sk->owner, user_ptr<s32>(arg));
	case 0x8004667c: // FIOSETOWN
	case 0x80047308: { // SIOCSPGRP
		s32 pid;
		if (get_user(pid, user_ptr<const s32>(arg)))
			return -EFAULT;
		// A caller may name itself or, as a negative number, its own process group: with pid 42 in
		// group 40 that is 42 or -40. Anything else needs the capability.
		if (current->pid != pid && current->pgrp != -pid && !capable(cap_net_admin))
			return -EPERM;
		sk->owner = pid;
		return 0;
	}
	default:
		// This range goes straight to the device layer. For other unknown commands the protocol is
		// asked first, and -ENOIOCTLCMD from it means that the device layer should try.
		if (cmd >= 0x89f0 && cmd <= 0x89ff)
			return dev_ioctl(cmd, arg);
		if (sk->prot->ioctl) {
			int err = sk->prot->ioctl(sk, cmd, arg);
			if (err != -ENOIOCTLCMD)
				return err;
		}
		return dev_ioctl(cmd, arg);
	}
}

int inet_setsockopt(socket *sock, int level, int optname, user_ptr<const void> optval, int optlen)
{
	struct sock *sk = sock->sk;
	return sk->prot->setsockopt(sk, level, optname, optval, optlen);
}

int inet_getsockopt(socket *sock, int level, int optname, user_ptr<void> optval,
		    user_ptr<int> optlen)
{
	struct sock *sk = sock->sk;
	return sk->prot->getsockopt(sk, level, optname, optval, optlen);
}

namespace {

// A send on a sock without a local port: it binds one first.
__attribute__((noinline)) int inet_sendmsg_unbound(struct sock *sk, msg_header *msg, int size)
{
	if (inet_autobind(sk))
		return -EAGAIN;
	return sk->prot->sendmsg(sk, msg, size);
}

} // namespace

// The protocol's operation is read before the port test, so that the test's delay slot has work.
int inet_sendmsg(socket *sock, msg_header *msg, int size, scm_data *)
{
	struct sock *sk = sock->sk;
	auto sendmsg = sk->prot->sendmsg;
	// A look without the lock, which keeps the usual send short; inet_autobind tests again under
	// the lock.
	if (__builtin_expect(!sk->num, 0))
		return inet_sendmsg_unbound(sk, msg, size);
	return sendmsg(sk, msg, size);
}

int inet_recvmsg(socket *sock, msg_header *msg, int size, int flags, scm_data *)
{
	struct sock *sk = sock->sk;
	// The protocol writes the name's length into the message itself, with no copy kept on
	// the stack: every caller reads the length only after a receive that succeeded, and a
	// protocol that gives no name (TCP) leaves the 0.
	msg->msg_namelen = 0;
	// MSG_DONTWAIT travels as an argument of its own and is taken out of the flags.
	return sk->prot->recvmsg(sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT,
				 &msg->msg_namelen);
}

// The entries are matched to the fields of socket_ops by position, so their order must follow that
// structure.
const socket_ops inet_stream_ops = {
	AF_INET,
	inet_release,
	inet_bind,
	inet_stream_connect,
	sock_no_socketpair,
	inet_accept,
	inet_getname,
	tcp_poll,
	inet_ioctl,
	inet_listen,
	inet_shutdown,
	inet_setsockopt,
	inet_getsockopt,
	inet_sendmsg,
	inet_recvmsg,
	sock_no_mmap,
	tcp_sendpage,
};

// Raw sockets use this table too. Having no connections to take in, it refers accept and listen to
// the sock_no_ stubs.
const socket_ops inet_dgram_ops = {
	AF_INET,
	inet_release,
	inet_bind,
	inet_dgram_connect,
	sock_no_socketpair,
	sock_no_accept,
	inet_getname,
	datagram_poll,
	inet_ioctl,
	sock_no_listen,
	inet_shutdown,
	inet_setsockopt,
	inet_getsockopt,
	inet_sendmsg,
	inet_recvmsg,
	sock_no_mmap,
	sock_no_sendpage,
};

const family_ops inet_family_ops = {AF_INET, inet_create};

// --- start-up ---------------------------------------------------------------------------------

int inet_init()
{
	printk("<6>NET4: Tavro TCP/IP 1.0 for NET4.0\n");
	sock_register(&inet_family_ops);

	printk("<6>IP Protocols: ");
	for (inet_protocol *p = inet_protocol_base; p;) {
		// Read before the call, because adding the protocol may relink p.
		inet_protocol *next = p->next;
		inet_add_protocol(p);
		printk("%s%s", p->name, next ? ", " : "\n");
		p = next;
	}

	// Every head must be linked before the first registration, which would otherwise follow a null
	// next pointer.
	for (auto &head : inetsw)
		protosw_list_init(&head);
	for (auto &entry : inetsw_array)
		inet_register_protosw(&entry);

	arp_init();
	ip_init();
	// This call and icmp_init are handed the family's operations, whose inet_create finds a
	// protocol only once the switch is filled.
	tcp_v4_init(&inet_family_ops);
	tcp_init();
	icmp_init(&inet_family_ops);

	struct {
		const char *name;
		get_info_t *info;
	} files[] = {
		{"raw", raw_get_info},
		{"netstat", netstat_get_info},
		{"snmp", snmp_get_info},
		{"sockstat", afinet_get_info},
		{"tcp", tcp_get_info},
		{"udp", udp_get_info},
	};
	// A proc entry that cannot be made is skipped, and the start-up still succeeds.
	for (auto &f : files)
		if (proc_entry *e = create_proc_entry(f.name, 0, proc_net))
			e->get_info = f.info;
	return 0;
}
