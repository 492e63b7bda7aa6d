// Small steps of a connection's tear-down that skip the work when a look shows there is
// nothing to do.
#pragma once

#include <tavro/net/skbuff.h>

// Frees every buffer of q. A closing connection finds most of its queues empty: the look is
// made here, inline, where skb_queue_purge stays a call.
inline void tcp_purge_queue(skb_queue *q)
{
	if (!skb_queue_empty(q))
		skb_queue_purge(q);
}
