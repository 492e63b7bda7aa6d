// Small steps of a connection's set-up and tear-down that skip the interrupt mask when a look
// shows there is nothing to do.
#pragma once

#include <tavro/net/skbuff.h>
#include <tavro/timer.h>

// Frees every buffer of q. A queue seen empty needs no masked walk: a buffer queued just after
// the look is no different from one queued just after the purge. A closing connection finds
// most of its queues empty.
inline void tcp_purge_queue(skb_queue *q)
{
	if (!skb_queue_empty(q))
		skb_queue_purge(q);
}

// skb_dequeue, for the same reason without the mask when q is seen empty.
inline skbuff *tcp_dequeue(skb_queue *q)
{
	return skb_queue_empty(q) ? nullptr : skb_dequeue(q);
}

// del_timer, for the same reason without the mask when t is idle: one armed just after the
// look is no different from one armed just after the deletion.
inline bool tcp_del_timer(timer *t)
{
	return timer_pending(t) && del_timer(t);
}
