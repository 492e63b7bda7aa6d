// TCP socket diagnostics over netlink unit 4: one connection looked up exactly, or dumps of the
// listening and established tables (TIME-WAIT buckets included) filtered by state, ports and a
// small audited filter program, each socket as a fixed record with optional memory and
// connection-information attributes.
#include "tcp_diag_rules.h"
#include "tcp_internal.h"

#include <abi/netlink.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/net.h>
#include <tavro/net/netlink.h>
#include <tavro/softirq.h>
#include <tavro/string.h>

// Answers queries that arrive on a kernel netlink socket created by tcpdiag_init. tcpdiag_rcv
// drains the queue and tcpdiag_rcv_msg checks each message, then either has tcpdiag_get_exact look
// up one socket or starts a dump. Both ways end in tcpdiag_fill, which appends one whole record or
// leaves the buffer as it found it. A dump keeps its place in the callback's argument words
// between calls, and its filter program is audited once, before the first call, then run against
// the candidate sockets.
#define TCPDIAG_GETSOCK 18
#define TCPDIAG_REQ_BYTECODE 1
#define TCPDIAG_MEMINFO 1
#define TCPDIAG_INFO 2
// Only when both cookie words hold this value is the identity check of an exact lookup skipped.
#define TCPDIAG_NOCOOKIE 0xffffffffu

// Timer codes of a reply.
#define TCPDIAG_TIMER_NONE 0
#define TCPDIAG_TIMER_RETRANS 1
#define TCPDIAG_TIMER_SOCK 2
#define TCPDIAG_TIMER_TIMEWAIT 3
#define TCPDIAG_TIMER_PROBE0 4

// Which socket: ports and addresses in network order as the sock holds them.
struct tcpdiag_sockid {
	u16 sport;
	u16 dport;
	u32 src[4];
	u32 dst[4];
	u32 ifindex;
	// A reply puts the low 32 bits of the sock's address in word 0 and leaves word 1 zero; an
	// exact request is compared on word 0 alone.
	u32 cookie[2];
};
static_assert(sizeof(tcpdiag_sockid) == 48);

// The request after the netlink header.
struct tcpdiag_req {
	u8 family;
	u8 src_len;
	u8 dst_len;
	u8 ext; // 1 << (TCPDIAG_MEMINFO - 1) | 1 << (TCPDIAG_INFO - 1)
	tcpdiag_sockid id;
	u32 states;
	u32 dbs;
};
static_assert(sizeof(tcpdiag_req) == 60 && __builtin_offsetof(tcpdiag_req, states) == 52,
	      "the request is 76 bytes with its header, the state mask at 68");

// One socket of a reply.
struct tcpdiag_msg {
	u8 family;
	u8 state;
	u8 timer;
	// Retransmission timeouts for the retransmit timer, unanswered probes for the probe and sock
	// timers, 0 otherwise.
	u8 retrans;
	tcpdiag_sockid id;
	u32 expires; // ms
	u32 rqueue;
	u32 wqueue;
	u32 uid;
	u32 inode;
};
static_assert(sizeof(tcpdiag_msg) == 72 && __builtin_offsetof(tcpdiag_msg, expires) == 52,
	      "a reply's record is 72 bytes after the header, expires at 68");

struct tcpdiag_meminfo {
	u32 rmem;
	u32 wmem;
	u32 fmem;
	u32 tmem;
};
static_assert(sizeof(tcpdiag_meminfo) == 16);

// The connection-information record, as the TCP socket option reports it.
struct tcpdiag_info {
	u8 state;
	u8 ca_state;
	u8 retransmits;
	u8 probes;
	u8 backoff;
	u8 options;
	u8 wscale; // snd_wscale low 4 bits, rcv_wscale high 4 bits
	u8 pad;
	u32 rto;  // us
	u32 ato;  // us
	u32 snd_mss;
	u32 rcv_mss;
	u32 unacked;
	u32 sacked;
	u32 lost;
	u32 retrans;
	u32 fackets;
	u32 last_data_sent; // ms
	u32 last_ack_sent;
	u32 last_data_recv;
	u32 last_ack_recv;
	u32 pmtu;
	u32 rcv_ssthresh;
	u32 rtt;    // us
	u32 rttvar; // us
	u32 snd_ssthresh;
	u32 snd_cwnd;
	u32 advmss;
	u32 reordering;
};
static_assert(sizeof(tcpdiag_info) == 92 && __builtin_offsetof(tcpdiag_info, rtt) == 68 &&
	      __builtin_offsetof(tcpdiag_info, reordering) == 88);

#define TCPDIAG_OPT_TIMESTAMPS 1
#define TCPDIAG_OPT_SACK 2
#define TCPDIAG_OPT_WSCALE 4

static sock *tcpnl;

// --- filling one reply -------------------------------------------------------------------------

static u32 tcpdiag_uid(const sock *sk)
{
	// A sock without a socket or inode also reports 0, so a reader cannot tell it from one owned
	// by root.
	return sk->socket && sk->socket->inode ? (u32)sk->socket->inode->i_uid : 0;
}
static u32 tcpdiag_ino(const sock *sk)
{
	return sk->socket && sk->socket->inode ? (u32)sk->socket->inode->i_ino : 0;
}

// Ticks to microseconds or milliseconds; u32 ticks times a small factor fits 32 bits only
// for short times, so the product is taken in 64 bits and cut back.
static u32 tcpdiag_scale(u32 ticks, u32 factor)
{
	return (u32)((u64)ticks * factor);
}

// Expects a full tcp_sock: tcpdiag_fill branches off for TIME-WAIT buckets before it gets here.
static void tcpdiag_get_info(sock *sk, tcpdiag_info *info)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 now = (u32)jiffies;
	// The record is copied whole into the reply, so the pad byte and the fields set only under a
	// condition must not carry stack contents.
	memset(info, 0, sizeof *info);
	info->state = sk->state;
	info->ca_state = tp->ca_state;
	info->retransmits = tp->rto_count;
	info->probes = tp->probes_out;
	info->backoff = tp->backoff;
	if (tp->ts_ok)
		info->options |= TCPDIAG_OPT_TIMESTAMPS;
	if (tp->sack_ok)
		info->options |= TCPDIAG_OPT_SACK;
	if (tp->ws_ok) {
		info->options |= TCPDIAG_OPT_WSCALE;
		// With snd_wscale 7 and rcv_wscale 2 the byte is 0x27.
		info->wscale = (u8)((tp->snd_wscale & 15) | (tp->rcv_wscale << 4));
	}
	// A tick is 10 ms, so an rto of 20 ticks is reported as 200000 us.
	info->rto = tcpdiag_scale(tp->rto, 10000);
	info->ato = tcpdiag_scale(tp->ack_ato, 10000);
	info->snd_mss = tp->cur_mss;
	info->rcv_mss = tp->ack_rcv_mss;
	info->unacked = tp->packets_out;
	info->sacked = tp->sacked_out;
	info->lost = tp->lost_out;
	info->retrans = tp->retrans_out;
	info->fackets = tp->fackets_out;
	// The unsigned difference stays right when the 32-bit tick count wraps; data sent 25 ticks ago
	// gives 250 ms.
	info->last_data_sent = tcpdiag_scale(now - tp->last_send_time, 10);
	info->last_ack_sent = 0;
	info->last_data_recv = tcpdiag_scale(now - tp->ack_last_data_time, 10);
	info->last_ack_recv = tcpdiag_scale(now - tp->last_ack_time, 10);
	info->pmtu = tp->last_pmtu;
	info->rcv_ssthresh = tp->rcv_ssthresh;
	// srtt is kept scaled by 8 and rtt_mdev by 4, hence the odd factors: srtt 160 is 20 ticks, and
	// 160 * 1250 = 200000 us; rtt_mdev 40 is 10 ticks, and 40 * 2500 = 100000 us.
	info->rtt = tcpdiag_scale(tp->srtt, 1250);      // srtt / 8 ticks of 10 ms
	info->rttvar = tcpdiag_scale(tp->rtt_mdev, 2500); // rtt_mdev / 4 ticks of 10 ms
	info->snd_ssthresh = tp->snd_ssthresh;
	info->snd_cwnd = tp->snd_cwnd;
	info->advmss = tp->adv_mss;
	info->reordering = tp->reordering;
}

// Appends an attribute of len payload bytes; null when it does not fit.
static u8 *tcpdiag_put_attr(skbuff *skb, int type, int len)
{
	// The padded size is reserved in the buffer, while the attribute's length field gets the
	// unpadded one. The payload is not cleared, so the caller must write all len bytes.
	u32 size = RTA_ALIGN(sizeof(rtattr) + (u32)len);
	if ((u32)skb_tailroom(skb) < size)
		return nullptr;
	auto *rta = reinterpret_cast<rtattr *>(skb_put(skb, size));
	rta->length = (u16)(sizeof(rtattr) + (u32)len);
	rta->type = (u16)type;
	return reinterpret_cast<u8 *>(rta + 1);
}

// The record of a TIME-WAIT bucket: its substate, timer 3 and its remaining life, no queues,
// owner or attributes.
static int tcpdiag_fill_tw(skbuff *skb, tcp_tw_bucket *tw, u32 pid, u32 seq)
{
	netlink_header *h = netlink_put_header(skb, pid, seq, TCPDIAG_GETSOCK, sizeof(tcpdiag_msg));
	if (!h)
		return -1;
	auto *r = reinterpret_cast<tcpdiag_msg *>(h + 1);
	// Clears the upper address words, the second cookie word and the queue fields, which are not
	// set below and would otherwise send stale buffer contents.
	memset(r, 0, sizeof *r);
	r->family = (u8)tw->family;
	r->state = tw->tw_substate;
	r->timer = TCPDIAG_TIMER_TIMEWAIT;
	r->id.sport = tw->sport;
	r->id.dport = tw->dport;
	r->id.src[0] = tw->bound_addr;
	r->id.dst[0] = tw->daddr;
	r->id.ifindex = (u32)tw->bound_ifindex;
	r->id.cookie[0] = (u32)(unsigned long)tw;
	r->expires = tcpdiag_tw_ms((s32)(tw->tw_ttd - (u32)jiffies));
	return (int)skb->len;
}

// Returns the buffer's new length, or -1 with the buffer cut back to its length on entry.
// tcpdiag_dump relies on this: the records already in the buffer stay valid and the socket that
// did not fit is reported by the next call.
int tcpdiag_fill(skbuff *skb, sock *sk, int ext, u32 pid, u32 seq)
{
	// A bucket is linked into the tables as a sock and shares its leading fields, so the state can
	// be read first; tcp_sk must not be applied to it.
	if (sk->state == TCP_TIME_WAIT)
		return tcpdiag_fill_tw(skb, tcp_tw_of(sk), pid, seq);

	tcp_sock *tp = tcp_sk(sk);
	u32 start = skb->len;
	netlink_header *h = netlink_put_header(skb, pid, seq, TCPDIAG_GETSOCK, sizeof(tcpdiag_msg));
	if (!h)
		return -1;
	auto *r = reinterpret_cast<tcpdiag_msg *>(h + 1);
	memset(r, 0, sizeof *r);
	r->family = (u8)sk->family;
	r->state = sk->state;
	r->id.sport = sk->sport;
	r->id.dport = sk->dport;
	r->id.src[0] = sk->bound_addr;
	r->id.dst[0] = sk->daddr;
	r->id.ifindex = (u32)sk->bound_ifindex;
	r->id.cookie[0] = (u32)(unsigned long)sk;

	u32 now = (u32)jiffies;
	// One timer is reported, the first that applies. The retransmit and probe timers share
	// xmit_when and differ in which counter goes with them; with none pending the cleared record
	// already says TCPDIAG_TIMER_NONE.
	if (tp->pending_timer == TIMER_RETRANS) {
		r->timer = TCPDIAG_TIMER_RETRANS;
		r->retrans = tp->rto_count;
		r->expires = tcpdiag_ms(tp->xmit_when - now);
	} else if (tp->pending_timer == TIMER_PROBE0) {
		r->timer = TCPDIAG_TIMER_PROBE0;
		r->retrans = tp->probes_out;
		r->expires = tcpdiag_ms(tp->xmit_when - now);
	} else if (timer_pending(&sk->timer)) {
		r->timer = TCPDIAG_TIMER_SOCK;
		r->retrans = tp->probes_out;
		r->expires = tcpdiag_ms((u32)sk->timer.expires - now);
	}
	// Received but unread bytes, then written but unacknowledged ones. Sequence numbers wrap and
	// the unsigned difference allows for it: rcv_nxt 0x10 with copied_seq 0xfffffff0 gives 32.
	r->rqueue = tp->rcv_nxt - tp->copied_seq;
	r->wqueue = tp->write_seq - tp->snd_una;
	r->uid = tcpdiag_uid(sk);
	r->inode = tcpdiag_ino(sk);

	// Attribute n is asked for by bit n - 1, so ext 1 asks for memory, 2 for connection
	// information and 3 for both.
	if (ext & (1 << (TCPDIAG_MEMINFO - 1))) {
		u8 *p = tcpdiag_put_attr(skb, TCPDIAG_MEMINFO, sizeof(tcpdiag_meminfo));
		if (!p)
			goto cut;
		tcpdiag_meminfo m{(u32)sk->rmem_alloc, (u32)sk->wmem_queued, (u32)sk->forward_alloc,
				  (u32)sk->wmem_alloc};
		memcpy(p, &m, sizeof m);
	}
	if (ext & (1 << (TCPDIAG_INFO - 1))) {
		u8 *p = tcpdiag_put_attr(skb, TCPDIAG_INFO, sizeof(tcpdiag_info));
		if (!p)
			goto cut;
		tcpdiag_info info;
		tcpdiag_get_info(sk, &info);
		memcpy(p, &info, sizeof info);
	}
	// Now that the attributes are in, the header's length must cover them. It is measured from
	// start because a dump's buffer may hold earlier records; with both attributes it is 16 + 72 +
	// 20 + 96 = 204.
	h->length = skb->len - start;
	return (int)skb->len;

cut:
	skb_trim(skb, start);
	return -1;
}

// --- filter programs ---------------------------------------------------------------------------

int tcpdiag_bc_audit(const u8 *code, int len)
{
	return tcpdiag_bc_audit_rule(code, len);
}

// A bucket keeps no record of how its port was bound: it counts as automatically bound.
int tcpdiag_bc_run(const u8 *code, int len, sock *sk)
{
	// Apart from user_locks, the fields read here are ones that tcpdiag_fill_tw also finds in a
	// bucket. The state test stands first so that user_locks is not read from a bucket.
	tcpdiag_target t;
	t.sport = sk->num;
	// The program compares ports as numbers, so the remote port needs host order; num already has
	// it.
	t.dport = ntohs(sk->dport);
	t.saddr = sk->bound_addr;
	t.daddr = sk->daddr;
	t.autoport = sk->state == TCP_TIME_WAIT || !(sk->user_locks & SOCK_BINDPORT_LOCK);
	return tcpdiag_bc_run_rule(code, len, t);
}

// --- requests ----------------------------------------------------------------------------------

static int tcpdiag_get_exact(skbuff *in_skb, netlink_header *nlh)
{
	auto *req = reinterpret_cast<tcpdiag_req *>(nlh + 1);
	if (req->family != AF_INET)
		return -EINVAL;

	// The request's source is the local end and its destination the remote one, while the lookup
	// takes the remote end first. The sock comes back with a reference held, so the paths below
	// all leave through out.
	sock *sk = tcp_v4_lookup(req->id.dst[0], req->id.dport, req->id.src[0], req->id.sport,
				 (int)req->id.ifindex);
	if (!sk)
		return -ENOENT;

	// A cookie that does not match means that the addresses and ports now belong to another socket
	// than the one the caller saw.
	int err = -ESTALE;
	if ((req->id.cookie[0] != TCPDIAG_NOCOOKIE || req->id.cookie[1] != TCPDIAG_NOCOOKIE) &&
	    (u32)(unsigned long)sk != req->id.cookie[0])
		goto out;

	{
		err = -ENOMEM;
		skbuff *rep = alloc_skb(260, gfp_kernel);
		if (!rep)
			goto out;
		if (tcpdiag_fill(rep, sk, req->ext, nl_cb(in_skb)->pid, nlh->sequence) <= 0) {
			// The reply buffer holds the largest record; this cannot happen.
			TCP_ASSERT(0);
			kfree_skb(rep);
			goto out;
		}
		// A positive result is a byte count; it becomes 0 because tcpdiag_rcv acknowledges any
		// nonzero result as an error.
		err = netlink_unicast(tcpnl, rep, nl_cb(in_skb)->pid, MSG_DONTWAIT);
		if (err > 0)
			err = 0;
	}
out:
	tcp_sock_or_tw_put(sk);
	return err;
}

// The request's filter program, or null; audited before the dump started.
static const rtattr *tcpdiag_bytecode(netlink_dump_callback *cb)
{
	// The bound is 4 + 16 + 60 = 80 bytes, the same as in tcpdiag_rcv_msg, so an attribute
	// returned here is one that was audited there.
	if (cb->header->length <= 4 + NETLINK_HDRLEN + sizeof(tcpdiag_req))
		return nullptr;
	return reinterpret_cast<const rtattr *>(reinterpret_cast<const u8 *>(cb->header) +
						 NETLINK_HDRLEN + sizeof(tcpdiag_req));
}

static bool tcpdiag_accepts(const rtattr *bc, sock *sk)
{
	return !bc || tcpdiag_bc_run(reinterpret_cast<const u8 *>(bc + 1),
				     (int)bc->length - (int)sizeof(rtattr), sk);
}

// Progress words of a dump: the table (0 listeners, 1 established), the chain, the position in
// it of the next socket to report.
static int tcpdiag_dump(skbuff *skb, netlink_dump_callback *cb)
{
	auto *r = reinterpret_cast<const tcpdiag_req *>(cb->header + 1);
	const rtattr *bc = tcpdiag_bytecode(cb);
	u32 pid = nl_cb(cb->request)->pid, seq = cb->header->sequence;
	int s_i = cb->args[1], s_num = cb->args[2];
	int i = s_i, num = 0;

	if (cb->args[0] == 0) {
		// A listener has no peer, so a request that names a remote port matches none of them.
		if (r->states & (TCPF_LISTEN | TCPF_SYN_RECV)) {
			// Registers as a reader, which holds off changes to the listening chains while bottom
			// halves stay enabled. Both ways out of the walk must unlock.
			tcp_listen_lock();
			for (i = s_i; i < TCP_LHTABLE_SIZE; i++) {
				// The saved position belongs to the chain where the last call stopped. Resuming at
				// chain 5, position 3 skips three sockets there and starts chain 6 from its head.
				if (i > s_i)
					s_num = 0;
				num = 0;
				for (sock *sk = tcp_hashinfo.listening_hash[i]; sk; sk = sk->next, num++) {
					if (num < s_num)
						continue;
					// Open requests are not reported.
					if (!(r->states & TCPF_LISTEN) || r->id.dport)
						continue;
					if (r->id.sport && r->id.sport != sk->sport)
						continue;
					if (!tcpdiag_accepts(bc, sk))
						continue;
					if (tcpdiag_fill(skb, sk, r->ext, pid, seq) <= 0) {
						tcp_listen_unlock();
						goto done;
					}
				}
			}
			tcp_listen_unlock();
		}
		// The listeners are done. Their chain and position must not carry over, or the established
		// walk would begin in the middle.
		cb->args[0] = 1;
		s_i = s_num = 0;
		i = num = 0;
	}

	if (!(r->states & ~(TCPF_LISTEN | TCPF_SYN_RECV)))
		return (int)skb->len;

	for (i = s_i; i < tcp_hashinfo.established_hash_size; i++) {
		if (i > s_i)
			s_num = 0;
		num = 0;
		// Bottom halves change these chains, so they stay off while one bucket is walked and may
		// run between buckets.
		local_bh_disable();
		for (sock *sk = tcp_hashinfo.established_hash[i].chain; sk; sk = sk->next, num++) {
			if (num < s_num)
				continue;
			if (!(r->states & (1u << sk->state)))
				continue;
			if (r->id.sport && r->id.sport != sk->sport)
				continue;
			if (r->id.dport && r->id.dport != sk->dport)
				continue;
			if (!tcpdiag_accepts(bc, sk))
				continue;
			if (tcpdiag_fill(skb, sk, r->ext, pid, seq) <= 0) {
				local_bh_enable();
				goto done;
			}
		}
		// The TIME-WAIT chain of bucket i sits in the upper half of the table. num runs on across
		// both chains, so one position serves both: with 4 connections and s_num 6, those 4 and
		// the first 2 buckets are skipped.
		if (r->states & TCPF_TIME_WAIT) {
			sock *tw_chain =
				tcp_hashinfo.established_hash[i + tcp_hashinfo.established_hash_size].chain;
			for (sock *sk = tw_chain; sk; sk = sk->next, num++) {
				if (num < s_num)
					continue;
				// The mask is tested against the substate, so a bucket in another substate than
				// TIME-WAIT needs both bits set to be reported.
				if (!(r->states & (1u << tcp_tw_of(sk)->tw_substate)))
					continue;
				if (r->id.sport && r->id.sport != sk->sport)
					continue;
				if (r->id.dport && r->id.dport != sk->dport)
					continue;
				if (!tcpdiag_accepts(bc, sk))
					continue;
				if (tcpdiag_fill(skb, sk, r->ext, pid, seq) <= 0) {
					local_bh_enable();
					goto done;
				}
			}
		}
		local_bh_enable();
	}
done:
	// After a full buffer these name the socket that did not fit. After a complete walk i is the
	// table size, so a further call adds nothing and returns 0 for an empty buffer.
	cb->args[1] = i;
	cb->args[2] = num;
	return (int)skb->len;
}

static int tcpdiag_dump_done(netlink_dump_callback *)
{
	return 0;
}

static int tcpdiag_rcv_msg(skbuff *skb, netlink_header *nlh)
{
	if (!(nlh->flags & NETLINK_F_REQUEST))
		return 0;
	if (nlh->type != TCPDIAG_GETSOCK || skb->len < NETLINK_HDRLEN + sizeof(tcpdiag_req))
		return -EINVAL;
	if (!(nlh->flags & NETLINK_F_DUMP))
		return tcpdiag_get_exact(skb, nlh);

	u32 fixed = NETLINK_HDRLEN + sizeof(tcpdiag_req);
	// The attribute must hold at least one operation (4 + 4 bytes) and end inside the message:
	// with a length of 100 it may take 24 bytes, 20 of them program. The audit happens here
	// because tcpdiag_dump runs the program without checking it again.
	if (nlh->length > 4 + fixed) {
		auto *rta = reinterpret_cast<const rtattr *>(reinterpret_cast<const u8 *>(nlh) + fixed);
		if (rta->type != TCPDIAG_REQ_BYTECODE || rta->length < 8 ||
		    rta->length > nlh->length - fixed)
			return -EINVAL;
		if (tcpdiag_bc_audit(reinterpret_cast<const u8 *>(rta + 1),
				     (int)rta->length - (int)sizeof(rtattr)))
			return -EINVAL;
	}
	return netlink_dump_start(tcpnl, skb, nlh, tcpdiag_dump, tcpdiag_dump_done);
}

// The kernel socket's input, in the sender's context: the first message of every buffer.
static void tcpdiag_rcv(sock *sk, int)
{
	while (skbuff *skb = skb_dequeue(&sk->receive_queue)) {
		if (skb->len >= NETLINK_HDRLEN) {
			auto *nlh = reinterpret_cast<netlink_header *>(skb->data);
			// A message whose stated length is below a header or beyond the buffer is dropped
			// without an acknowledgement.
			if (nlh->length >= NETLINK_HDRLEN && nlh->length <= skb->len) {
				if (int err = tcpdiag_rcv_msg(skb, nlh))
					netlink_ack(skb, nlh, err);
			}
		}
		kfree_skb(skb);
	}
}

void tcpdiag_init()
{
	tcpnl = netlink_kernel_create(NETLINK_TCPDIAG, tcpdiag_rcv);
	if (!tcpnl)
		panic("tcpdiag_init: Cannot create netlink socket.");
}
