// TCP's hash tables and local ports: the boot sizing with the limits derived from the memory
// size, port allocation and release, insertion and removal, the lookups of segment reception,
// the active open's uniqueness check with its TIME-WAIT takeover, and /proc/net/tcp.
#include "tcp_internal.h"
#include "tcp_recv_fast.h"
#include "tcp_rules.h"

#include <tavro/fs.h>
#include <tavro/mmzone.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/inet.h>
#include <tavro/net/snmp.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/wait.h>
#include <tavro/kernel.h>

// Keeps TCP socks findable through three hash tables: established connections with TIME-WAIT
// buckets in the upper half, listeners, and bind buckets that list the owners of a local port.
// tcp_init must size and clear them first. A sock gets its port from tcp_v4_get_port or a parent,
// is linked by tcp_v4_hash or the active open's functions, is unlinked by tcp_unhash and gives the
// port back through tcp_put_port. Disabled bottom halves guard the chains; the listening table
// adds a count of readers that writers wait out. The functions with leading underscores mostly
// leave that protection to their callers.
tcp_hashinfo_t tcp_hashinfo;
kmem_cache *tcp_bucket_cachep;
kmem_cache *tcp_openreq_cachep;
kmem_cache *tcp_timewait_cachep;
// The port the last automatic search stopped at. The search steps on before it probes, so the
// start value lies one below the first candidate.
int tcp_port_rover = 1024 - 1;

// The transport record of TCP sockets.
prot tcp_prot = {
	tcp_close,
	tcp_v4_connect,
	tcp_disconnect,
	tcp_accept,
	tcp_ioctl,
	tcp_v4_init_sock,
	[](sock *sk) { tcp_v4_destroy_sock(sk); },
	tcp_shutdown,
	tcp_setsockopt,
	tcp_getsockopt,
	tcp_sendmsg,
	tcp_recvmsg,
	nullptr,
	tcp_v4_do_rcv,
	tcp_v4_hash,
	tcp_unhash,
	tcp_v4_get_port,
	"TCP",
	{},
};

// The hashed TCP socks (listeners and connections), for /proc/net/sockstat.
int tcp_sockets_in_use()
{
	// Linking into a table raises this count and tcp_unhash lowers it, so a sock that is merely
	// bound is not included.
	return tcp_prot.stats[0].inuse;
}

// --- boot ------------------------------------------------------------------------------------

void tcp_init()
{
	tcp_openreq_cachep = kmem_cache_create("tcp_open_request", sizeof(open_request), 0,
					       cache_line_align, nullptr, nullptr);
	if (!tcp_openreq_cachep)
		panic("tcp_init: Cannot alloc open_request cache.");
	tcp_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(tcp_bind_bucket), 0,
					      cache_line_align, nullptr, nullptr);
	if (!tcp_bucket_cachep)
		panic("tcp_init: Cannot alloc tcp_bind_bucket cache.");
	tcp_timewait_cachep = kmem_cache_create("tcp_tw_bucket", sizeof(tcp_tw_bucket), 0,
						cache_line_align, nullptr, nullptr);
	if (!tcp_timewait_cachep)
		panic("tcp_init: Cannot alloc tcp_tw_bucket cache.");

	int start = tcp_hash_order(num_physpages);
	int order = start;
	// The established table: 256 chains (twice over) per page of its order; a lower order is
	// tried only while it stays above 0, so order 0 is tried only when it was the starting one.
	for (;;) {
		// This is the size of one half: order 2 gives 1024 connection chains, followed by 1024
		// TIME-WAIT chains.
		tcp_hashinfo.established_hash_size = 256 << order;
		tcp_hashinfo.established_hash = reinterpret_cast<tcp_ehash_bucket *>(
			__get_free_pages(gfp_atomic, order));
		if (tcp_hashinfo.established_hash || order - 1 <= 0)
			break;
		order--;
	}
	if (!tcp_hashinfo.established_hash)
		panic("Failed to allocate TCP established hash table\n");
	// The pages come uncleared, and both halves need empty chains.
	for (int i = 0; i < 2 * tcp_hashinfo.established_hash_size; i++)
		tcp_hashinfo.established_hash[i].chain = nullptr;

	// Starts from the order the established table got. More than 65536 chains would be wasted on
	// 16-bit ports, so order 7 (131072) is passed over for order 6 (65536); a failed allocation
	// also moves one order down. If all fail, the null table is caught below.
	for (; order >= 0; order--) {
		tcp_hashinfo.bind_hash_size = 1024 << order;
		if (tcp_hashinfo.bind_hash_size > 65536 && order > 0)
			continue;
		tcp_hashinfo.bind_hash = reinterpret_cast<tcp_bind_hashbucket *>(
			__get_free_pages(gfp_atomic, order));
		if (tcp_hashinfo.bind_hash)
			break;
	}
	if (!tcp_hashinfo.bind_hash)
		panic("Failed to allocate TCP bind hash table\n");
	for (int i = 0; i < tcp_hashinfo.bind_hash_size; i++)
		tcp_hashinfo.bind_hash[i].chain = nullptr;
	init_waitqueue_head(&tcp_hashinfo.listen_wait);

	tcp_limits d{};
	d.port_low = sysctl_local_port_range[0];
	d.port_high = sysctl_local_port_range[1];
	d.max_tw_buckets = sysctl_tcp_max_tw_buckets;
	d.max_orphans = sysctl_tcp_max_orphans;
	d.max_syn_backlog = sysctl_max_syn_backlog;
	// The limits follow the order the bind table ended up with, not the one first computed from
	// the memory size.
	tcp_limits l = tcp_limits_for_order(order, d);
	sysctl_local_port_range[0] = l.port_low;
	sysctl_local_port_range[1] = l.port_high;
	sysctl_tcp_max_tw_buckets = l.max_tw_buckets;
	sysctl_tcp_max_orphans = l.max_orphans;
	sysctl_max_syn_backlog = l.max_syn_backlog;
	// The port range may just have changed, so the search is placed at its lower end again.
	tcp_port_rover = l.port_low - 1;
	for (int i = 0; i < 3; i++)
		sysctl_tcp_mem[i] = l.mem[i];
	// A zero in wmem_max or rmem[0] means that the present setting stays.
	if (l.wmem_max)
		sysctl_tcp_wmem[2] = l.wmem_max;
	if (l.rmem[0])
		for (int i = 0; i < 3; i++)
			sysctl_tcp_rmem[i] = l.rmem[i];

	printk("TCP: Hash tables configured (established %d bind %d)\n",
	       tcp_hashinfo.established_hash_size << 1, tcp_hashinfo.bind_hash_size);
	// Comes last because requests may arrive once the netlink socket exists, and they walk these
	// tables.
	tcpdiag_init();
}

// --- local ports -----------------------------------------------------------------------------

static inline tcp_bind_hashbucket *tcp_bhash(unsigned port)
{
	// The size is a power of two, so the mask acts as a remainder: with 1024 chains port 8080 goes
	// to chain 912.
	return &tcp_hashinfo.bind_hash[port & (tcp_hashinfo.bind_hash_size - 1)];
}

// Call with bottom halves disabled. tcp_v4_get_port creates a bucket only after this finds none,
// which keeps it to one bucket per port.
static tcp_bind_bucket *tcp_bucket_find(unsigned port)
{
	for (tcp_bind_bucket *tb = tcp_bhash(port)->chain; tb; tb = tb->next)
		if (tb->port == port)
			return tb;
	return nullptr;
}

// The allocation is atomic because the caller has bottom halves disabled and must not sleep. The
// new bucket has no owner yet.
tcp_bind_bucket *tcp_bucket_create(tcp_bind_hashbucket *head, unsigned short port)
{
	auto *tb = static_cast<tcp_bind_bucket *>(kmem_cache_alloc(tcp_bucket_cachep, gfp_atomic));
	if (!tb)
		return nullptr;
	tb->port = port;
	tb->fast_reuse = 0;
	tb->owners = nullptr;
	// pprev holds the address of whichever pointer leads to this bucket, so tcp_bucket_destroy can
	// unlink it without knowing the chain.
	if ((tb->next = head->chain))
		tb->next->pprev = &tb->next;
	head->chain = tb;
	tb->pprev = &head->chain;
	return tb;
}

static void tcp_bucket_destroy(tcp_bind_bucket *tb)
{
	// The bucket lives as long as any sock owns the port; the last one to leave frees it.
	if (tb->owners)
		return;
	if (tb->next)
		tb->next->pprev = tb->pprev;
	*tb->pprev = tb->next;
	kmem_cache_free(tcp_bucket_cachep, tb);
}

static tcp_port_user tcp_port_user_of(const sock *sk)
{
	return {sk->bound_ifindex, sk->bound_addr, sk->reuse != 0, sk->state == TCP_LISTEN};
}

static void tcp_bind_link(tcp_bind_bucket *tb, sock *sk)
{
	if ((sk->bind_next = tb->owners))
		tb->owners->bind_pprev = &sk->bind_next;
	tb->owners = sk;
	sk->bind_pprev = &tb->owners;
	// For a bound sock prev is not a list link but its bind bucket, and a null prev means that it
	// is not bound.
	sk->prev = reinterpret_cast<sock *>(tb);
}

// Binds sk to snum, or to a port of the local range when snum is 0. Returns 0 on success and 1
// when the port conflicts, the range is used up or no bucket can be allocated.
int tcp_v4_get_port(sock *sk, unsigned short snum)
{
	local_bh_disable();
	tcp_bind_bucket *tb = nullptr;
	int ret = 1;

	if (!snum) {
		int low = sysctl_local_port_range[0], high = sysctl_local_port_range[1];
		// Bounds the probes to one per port of the range: 1024 to 4999 allows 3976. A free port
		// found on the last probe still leaves 1 here, so 0 means that all of them failed.
		int remaining = high - low + 1;
		int rover = tcp_port_rover;
		do {
			rover = tcp_port_next(rover, low, high);
			if (!tcp_bucket_find((unsigned)rover))
				break;
		} while (--remaining > 0);
		// Stored on success and failure alike, so the next search goes on from here instead of
		// probing the same ports again.
		tcp_port_rover = rover;
		if (remaining <= 0)
			goto out;
		snum = (unsigned short)rover;
	} else if ((tb = tcp_bucket_find(snum)) && tb->owners) {
		// fast_reuse says that all owners so far passed tcp_port_fast_join. If the newcomer passes
		// too, the walk over the owners is skipped; otherwise it is compared with each of them
		// except itself.
		tcp_port_user me = tcp_port_user_of(sk);
		if (!(tb->fast_reuse && tcp_port_fast_join(me))) {
			for (sock *o = tb->owners; o; o = o->bind_next)
				if (o != sk && tcp_port_conflict(me, tcp_port_user_of(o)))
					goto out;
		} else {
			goto success;
		}
	}
	if (!tb && !(tb = tcp_bucket_create(tcp_bhash(snum), snum)))
		goto out;
	// The first owner sets fast_reuse and a later one that does not qualify clears it, which keeps
	// it true of all owners at once.
	if (!tb->owners)
		tb->fast_reuse = tcp_port_fast_join(tcp_port_user_of(sk)) ? 1 : 0;
	else if (tb->fast_reuse && !tcp_port_fast_join(tcp_port_user_of(sk)))
		tb->fast_reuse = 0;
success:
	sk->num = snum;
	// A sock that is already bound must not be linked a second time, as that would corrupt the
	// owners' chain; it is expected to be in this very bucket.
	if (!sk->prev)
		tcp_bind_link(tb, sk);
	else if (sk->prev != reinterpret_cast<sock *>(tb))
		TCP_ASSERT(sk->prev == (struct sock *) tb);
	ret = 0;
out:
	local_bh_enable();
	return ret;
}

// Needs a bound sock and disabled bottom halves: bind_pprev is followed without a check. The
// bucket goes too when this was its last owner.
void __tcp_put_port(sock *sk)
{
	auto *tb = reinterpret_cast<tcp_bind_bucket *>(sk->prev);
	if (sk->bind_next)
		sk->bind_next->bind_pprev = sk->bind_pprev;
	*sk->bind_pprev = sk->bind_next;
	sk->prev = nullptr;
	sk->num = 0;
	tcp_bucket_destroy(tb);
}

void tcp_put_port(sock *sk)
{
	local_bh_disable();
	__tcp_put_port(sk);
	local_bh_enable();
}

// Adds the child to the owners of its parent's port, which outlasts the parent that way. Only the
// bucket link is made; child->num is left to the caller.
void __tcp_inherit_port(sock *sk, sock *child)
{
	tcp_bind_link(reinterpret_cast<tcp_bind_bucket *>(sk->prev), child);
}

void tcp_inherit_port(sock *sk, sock *child)
{
	local_bh_disable();
	__tcp_inherit_port(sk, child);
	local_bh_enable();
}

// --- insertion and removal -------------------------------------------------------------------

void tcp_listen_wlock()
{
	if (!tcp_hashinfo.listen_users)
		return;
	wait_queue_entry wait = wait_queue_entry::of(current);
	// An exclusive waiter is woken one at a time, which is why tcp_v4_hash and tcp_unhash wake the
	// queue again once their change is done.
	add_wait_queue_exclusive(&tcp_hashinfo.listen_wait, &wait);
	for (;;) {
		// The state is set before the count is tested again, so a wakeup between the test and
		// schedule() is not lost: it makes the task runnable and schedule() returns.
		current->state = TASK_UNINTERRUPTIBLE;
		if (!tcp_hashinfo.listen_users)
			break;
		// Sleeping with bottom halves disabled is not allowed, so they are on during the wait, and
		// the count has to be tested again afterwards.
		local_bh_enable();
		schedule();
		local_bh_disable();
	}
	current->state = TASK_RUNNING;
	remove_wait_queue(&tcp_hashinfo.listen_wait, &wait);
}

void tcp_listen_lock()
{
	irq_guard g;
	tcp_hashinfo.listen_users++;
}

void tcp_listen_unlock()
{
	bool last;
	{
		irq_guard g;
		// Only the reader that brings the count to 0 wakes a writer, after interrupts are
		// restored.
		last = --tcp_hashinfo.listen_users == 0;
	}
	if (last)
		wake_up(&tcp_hashinfo.listen_wait);
}

static void tcp_chain_link(sock **head, sock *sk)
{
	if ((sk->next = *head))
		(*head)->pprev = &sk->next;
	*head = sk;
	sk->pprev = head;
}

// The chain comes from the sock's addresses and ports, so these must be set first. The caller has
// bottom halves disabled, and the sock must not be in a table yet.
void __tcp_v4_hash_established(sock *sk)
{
	TCP_ASSERT(sk->pprev==NULL);
	int h = tcp_sk_hashfn(sk);
	tcp_chain_link(&tcp_hashinfo.established_hash[h].chain, sk);
	sk->hash_slot = h;
	sk->prot->stats[0].inuse++;
}

void tcp_v4_hash(sock *sk)
{
	if (sk->state == TCP_CLOSE)
		return;
	local_bh_disable();
	if (sk->state == TCP_LISTEN) {
		tcp_listen_wlock();
		TCP_ASSERT(sk->pprev==NULL);
		tcp_chain_link(&tcp_hashinfo.listening_hash[sk->num & (TCP_LHTABLE_SIZE - 1)], sk);
		sk->prot->stats[0].inuse++;
		local_bh_enable();
		wake_up(&tcp_hashinfo.listen_wait);
		return;
	}
	__tcp_v4_hash_established(sk);
	local_bh_enable();
}

void tcp_unhash(sock *sk)
{
	// Read once, so that taking the writer's turn and passing the wakeup on go by the same answer.
	bool listener = sk->state == TCP_LISTEN;
	local_bh_disable();
	if (listener)
		tcp_listen_wlock();
	// A null pprev marks a sock that is in no table; it is left alone and the count is not lowered
	// twice.
	if (sk->pprev) {
		if (sk->next)
			sk->next->pprev = sk->pprev;
		*sk->pprev = sk->next;
		sk->pprev = nullptr;
		sk->prot->stats[0].inuse--;
	}
	local_bh_enable();
	if (listener)
		wake_up(&tcp_hashinfo.listen_wait);
}

// For a sock whose addresses have changed and which belongs in another chain. Unlinking goes
// through pprev, so it works even though the old hash can no longer be computed.
void __tcp_v4_rehash(sock *sk)
{
	sk->prot->unhash(sk);
	sk->prot->hash(sk);
}

// --- lookups ---------------------------------------------------------------------------------

static inline void tcp_hold(sock *sk)
{
	irq_guard g;
	sk->refcount++;
}

sock *__tcp_v4_lookup_established(u32 raddr, u16 rport, u32 laddr, u16 lport, int ifindex)
{
	sock *sk = tcp_established_find(raddr, rport, laddr, ntohs(lport), ifindex);
	if (sk)
		tcp_hold(sk);
	return sk;
}

// Picks the most specific listener: 1 for the port, plus 1 each for a matching bound address and
// interface. A listener bound to a different address or interface is out altogether, and 3 cannot
// be beaten, so it ends the walk. On a tie the first in the chain wins. No reference is taken.
sock *__tcp_v4_lookup_listener(sock *sk, u32 laddr, unsigned short hnum, int ifindex)
{
	sock *result = nullptr;
	int hiscore = 0;
	for (; sk; sk = sk->next) {
		if (sk->num != hnum)
			continue;
		int score = 1;
		if (sk->bound_addr) {
			if (sk->bound_addr != laddr)
				continue;
			score++;
		}
		if (sk->bound_ifindex) {
			if (sk->bound_ifindex != ifindex)
				continue;
			score++;
		}
		if (score == 3)
			return sk;
		if (score > hiscore) {
			hiscore = score;
			result = sk;
		}
	}
	return result;
}

// No reference taken: the callers take it.
sock *tcp_listener_find(u32 laddr, unsigned short hnum, int ifindex)
{
	sock *sk = tcp_hashinfo.listening_hash[hnum & (TCP_LHTABLE_SIZE - 1)];
	// A lone listener in the chain needs no scoring if its port and address fit and it is not tied
	// to an interface. An empty chain falls through and yields null.
	if (sk && sk->num == hnum && !sk->next && (!sk->bound_addr || sk->bound_addr == laddr) &&
	    !sk->bound_ifindex)
		return sk;
	return __tcp_v4_lookup_listener(sk, laddr, hnum, ifindex);
}

sock *tcp_v4_lookup_listener(u32 laddr, unsigned short hnum, int ifindex)
{
	local_bh_disable();
	sock *sk = tcp_listener_find(laddr, hnum, ifindex);
	if (sk)
		tcp_hold(sk);
	local_bh_enable();
	return sk;
}

// Connections are searched before listeners, so an exact match wins. The reference is taken before
// bottom halves are enabled again, since the sock could go away after that; the caller has to drop
// it.
sock *tcp_v4_lookup(u32 raddr, u16 rport, u32 laddr, u16 lport, int ifindex)
{
	local_bh_disable();
	unsigned short hnum = ntohs(lport);
	sock *sk = tcp_established_find(raddr, rport, laddr, hnum, ifindex);
	if (!sk)
		sk = tcp_listener_find(laddr, hnum, ifindex);
	if (sk)
		tcp_hold(sk);
	local_bh_enable();
	return sk;
}

// --- the active open -------------------------------------------------------------------------

int tcp_v4_check_established(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	// The remote port in network order fills the low half and the local one in host order the high
	// half, the form tcp_ipv4_match compares in one step.
	u32 ports = (u32)sk->dport | ((u32)sk->num << 16);
	int h = tcp_sk_hashfn(sk);
	tcp_tw_bucket *tw = nullptr;

	local_bh_disable();
	for (sock *s = tcp_hashinfo.established_hash[h + tcp_hashinfo.established_hash_size].chain;
	     s; s = s->next) {
		if (!tcp_ipv4_match(s, sk->daddr, sk->bound_addr, ports, sk->bound_ifindex))
			continue;
		tcp_tw_bucket *t = tcp_tw_of(s);
		// A bucket may be taken over only if it recorded a timestamp; without one, old duplicates
		// could not be told from new segments.
		if (!t->ts_recent_stamp)
			goto not_unique;
		// The new incarnation starts beyond anything the old one sent.
		tp->write_seq = tcp_tw_isn(t->snd_nxt);
		// Handing on the last timestamp lets the new connection reject segments that the old one
		// left in the network.
		tp->ts_recent = t->ts_recent;
		tp->ts_recent_stamp = t->ts_recent_stamp;
		// Bottom halves are enabled before the bucket is removed below; the reference keeps it in
		// memory until tcp_tw_put.
		tcp_hold(s);
		tw = t;
		goto unique;
	}
	for (sock *s = tcp_hashinfo.established_hash[h].chain; s; s = s->next)
		if (tcp_ipv4_match(s, sk->daddr, sk->bound_addr, ports, sk->bound_ifindex))
			goto not_unique;
unique:
	// Done in the same section as the check, so no second sock with these addresses and ports can
	// get in between.
	__tcp_v4_hash_established(sk);
	local_bh_enable();
	if (tw) {
		local_bh_disable();
		// The bucket goes only after the new sock is in the table, so a lookup finds one or the
		// other throughout.
		tcp_tw_deschedule(tw);
		tcp_timewait_kill(tw);
		NET_INC_STATS_BH(TimeWaitRecycled);
		local_bh_enable();
		tcp_tw_put(tw);
	}
	return 0;
not_unique:
	local_bh_enable();
	return -EADDRNOTAVAIL;
}

int tcp_v4_hash_connecting(sock *sk)
{
	auto *tb = reinterpret_cast<tcp_bind_bucket *>(sk->prev);
	local_bh_disable();
	// As the port's sole owner sk cannot share its addresses and ports with another owner, so the
	// search is skipped.
	if (tb->owners == sk && !sk->bind_next) {
		__tcp_v4_hash_established(sk);
		local_bh_enable();
		return 0;
	}
	local_bh_enable();
	return tcp_v4_check_established(sk);
}

// --- /proc/net/tcp ---------------------------------------------------------------------------

#define TCP_INFO_LINE 150

static int sock_uid(const sock *sk)
{
	return sk->socket && sk->socket->inode ? (int)sk->socket->inode->i_uid : 0;
}
static unsigned long sock_ino(const sock *sk)
{
	return sk->socket && sk->socket->inode ? sk->socket->inode->i_ino : 0;
}

static void get_tcp_sock(sock *sk, char *tmpbuf, int i)
{
	// The timer codes match those of the netlink replies: 1 retransmit, 4 probe, 2 the sock's own
	// timer, 0 none.
	tcp_sock *tp = tcp_sk(sk);
	int timer_active;
	unsigned long timer_expires;
	if (tp->pending_timer == TIMER_RETRANS) {
		timer_active = 1;
		timer_expires = tp->xmit_when;
	} else if (tp->pending_timer == TIMER_PROBE0) {
		timer_active = 4;
		timer_expires = tp->xmit_when;
	} else if (timer_pending(&sk->timer)) {
		timer_active = 2;
		timer_expires = sk->timer.expires;
	} else {
		timer_active = 0;
		timer_expires = jiffies;
	}
	snprintf(tmpbuf, TCP_INFO_LINE,
		 "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %p %u %u %u %u %d",
		 i, sk->bound_addr, sk->num, sk->daddr, ntohs(sk->dport), sk->state,
		 tp->write_seq - tp->snd_una, tp->rcv_nxt - tp->copied_seq, timer_active,
		 timer_expires - jiffies, tp->rto_count, sock_uid(sk), tp->probes_out, sock_ino(sk),
		 sk->refcount, (void *)sk, tp->rto, tp->ack_ato,
		 (unsigned)(tp->ack_quick << 1) | tp->ack_pingpong, tp->snd_cwnd,
		 tp->snd_ssthresh >= 0xffff ? -1 : (int)tp->snd_ssthresh);
}

// A request has no port, owner or inode of its own: the port and uid come from the listener sk and
// the inode is printed as 0.
static void get_openreq(sock *sk, open_request *req, char *tmpbuf, int i, int uid)
{
	snprintf(tmpbuf, TCP_INFO_LINE,
		 "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08X %08X %5d %8d %u %d %p", i,
		 req->loc_addr, sk->num, req->rmt_addr, ntohs(req->rmt_port), TCP_SYN_RECV, 0, 0, 1,
		 (unsigned)(req->expires - jiffies), (unsigned)req->retrans, uid, 0, 0u,
		 sk->refcount, (void *)req);
}

static void get_timewait_sock(tcp_tw_bucket *tw, char *tmpbuf, int i)
{
	long ttd = (long)(tw->tw_ttd - jiffies);
	if (ttd < 0)
		ttd = 0;
	snprintf(tmpbuf, TCP_INFO_LINE,
		 "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08X %08X %5d %8d %d %d %p", i,
		 tw->bound_addr, tw->num, tw->daddr, ntohs(tw->dport), tw->tw_substate, 0, 0, 3,
		 (unsigned)ttd, 0, 0, 0, 0, tw->refcount, (void *)tw);
}

// The walk's state: the position of the next line's end, the bytes written.
struct tcp_info_walk {
	char *buffer;
	long offset;
	int length;
	long pos;
	int len;
	// pos counts the lines passed over as well as those written. With offset 300 and length 300
	// the walk stops at 600, after writing the lines that end at 450 and 600.
	bool full() const { return pos >= offset + length; }
};

// Counts one line and formats it when its end passes the requested offset.
template <class F> static void tcp_info_line(tcp_info_walk &w, F format)
{
	// The lines share one fixed length, so those before the offset are counted without being
	// formatted.
	w.pos += TCP_INFO_LINE;
	if (w.pos <= w.offset)
		return;
	char tmpbuf[TCP_INFO_LINE];
	format(tmpbuf);
	// Writes 149 padded characters and a newline; the extra byte is for the terminator, which the
	// next line overwrites.
	w.len += snprintf(w.buffer + w.len, TCP_INFO_LINE + 1, "%-*s\n", TCP_INFO_LINE - 1, tmpbuf);
}

int tcp_get_info(char *buffer, char **start, long offset, int length)
{
	// pos starts past the heading, which takes up the first 150 bytes of the file even when the
	// offset leaves it out.
	tcp_info_walk w{buffer, offset, length, TCP_INFO_LINE, 0};
	int num = 0;

	if (offset < TCP_INFO_LINE)
		w.len += snprintf(buffer, TCP_INFO_LINE + 1, "%-*s\n", TCP_INFO_LINE - 1,
				  "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
				  "retrnsmt   uid  timeout inode");

	tcp_listen_lock();
	for (int i = 0; i < TCP_LHTABLE_SIZE && !w.full(); i++) {
		for (sock *sk = tcp_hashinfo.listening_hash[i]; sk && !w.full(); sk = sk->next, num++) {
			tcp_info_line(w, [&](char *b) { get_tcp_sock(sk, b, num); });
			syn_queue *lopt = tcp_sk(sk)->lopt;
			if (!lopt || !lopt->qlen)
				continue;
			int uid = sock_uid(sk);
			// The reader count does not stop bottom halves from changing the table of open
			// requests, so they are disabled for this part.
			local_bh_disable();
			for (int k = 0; k < TCP_SYNQ_HSIZE && !w.full(); k++)
				for (open_request *req = lopt->syn_table[k]; req && !w.full();
				     req = req->dl_next, num++)
					tcp_info_line(w, [&](char *b) { get_openreq(sk, req, b, num, uid); });
			local_bh_enable();
		}
	}
	tcp_listen_unlock();

	local_bh_disable();
	for (int h = 0; h < tcp_hashinfo.established_hash_size && !w.full(); h++) {
		for (sock *sk = tcp_hashinfo.established_hash[h].chain; sk && !w.full();
		     sk = sk->next, num++)
			tcp_info_line(w, [&](char *b) { get_tcp_sock(sk, b, num); });
		for (sock *sk = tcp_hashinfo.established_hash[h + tcp_hashinfo.established_hash_size].chain;
		     sk && !w.full(); sk = sk->next, num++)
			tcp_info_line(w, [&](char *b) { get_timewait_sock(tcp_tw_of(sk), b, num); });
	}
	local_bh_enable();

	*start = buffer + w.len - (w.pos - offset);
	// The text ends at w.pos, so start lies w.pos - offset bytes before its end. With offset 200
	// and length 100 one line is written, covering 150 to 299: start is buffer + 50 and 100 bytes
	// are returned.
	int len = (int)(w.pos - offset);
	if (len > length)
		len = length;
	// An offset past the last line makes the difference negative; returning 0 tells the reader
	// that the file has ended.
	if (len < 0)
		len = 0;
	return len;
}
