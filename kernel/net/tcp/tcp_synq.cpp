// A listener's SYN queue: open requests hashed by peer into 512 chains, their queueing with
// the young count, the search for a segment's request, removal, and the hand-over of an
// established child to the accept queue.
#include "tcp_internal.h"

#include <tavro/slab.h>

open_request *tcp_openreq_alloc()
{
	return static_cast<open_request *>(kmem_cache_alloc(tcp_openreq_cachep, gfp_atomic));
}

void tcp_openreq_free(open_request *req)
{
	kmem_cache_free(tcp_openreq_cachep, req);
}

void tcp_v4_synq_add(sock *sk, open_request *req)
{
	syn_queue *lopt = tcp_sk(sk)->lopt;
	unsigned h = tcp_v4_synq_hash(req->rmt_addr, req->rmt_port);

	req->expires = (u32)(jiffies + TCP_SYNQ_INTERVAL);
	req->retrans = 0;
	req->sk = nullptr;
	req->index = h & 0xff;
	req->dl_next = lopt->syn_table[h];
	lopt->syn_table[h] = req;

	// The listener's sock timer runs the SYN-ACK retransmissions while requests wait.
	if (lopt->qlen++ == 0)
		tcp_reset_keepalive_timer(sk, TCP_SYNQ_INTERVAL);
	lopt->qlen_young++;
}

// A pending request found with a sock already is a fault worth a report: out of line and
// reached by a tail call, so that the search itself keeps no frame.
[[gnu::noinline]] static open_request *tcp_synq_report_owned(open_request *req)
{
	TCP_ASSERT(req->sk == NULL);
	return req;
}

open_request *tcp_v4_search_req(tcp_sock *tp, open_request ***prevp, u16 rmt_port, u32 rmt_addr,
				u32 loc_addr)
{
	syn_queue *lopt = tp->lopt;
	open_request **prev = &lopt->syn_table[tcp_v4_synq_hash(rmt_addr, rmt_port)];
	for (open_request *req; (req = *prev); prev = &req->dl_next) {
		if (req->rmt_port == rmt_port && req->rmt_addr == rmt_addr &&
		    req->loc_addr == loc_addr) {
			*prevp = prev;
			if (req->sk)
				return tcp_synq_report_owned(req);
			return req;
		}
	}
	return nullptr;
}

void tcp_synq_unlink(sock *sk, open_request *req, open_request **prev)
{
	syn_queue *lopt = tcp_sk(sk)->lopt;
	*prev = req->dl_next;
	if (--lopt->qlen == 0)
		tcp_delete_keepalive_timer(sk);
	if (req->retrans == 0)
		lopt->qlen_young--;
}

void tcp_synq_drop(sock *sk, open_request *req, open_request **prev)
{
	tcp_synq_unlink(sk, req, prev);
	if (req->ops && req->ops->free)
		req->ops->free(req);
	tcp_openreq_free(req);
}

void tcp_acceptq_queue(sock *sk, open_request *req, sock *child)
{
	tcp_sock *tp = tcp_sk(sk);
	req->sk = child;
	sk->ack_backlog++;
	req->dl_next = nullptr;
	if (!tp->accept_queue)
		tp->accept_queue = req;
	else
		tp->accept_queue_tail->dl_next = req;
	tp->accept_queue_tail = req;
}
