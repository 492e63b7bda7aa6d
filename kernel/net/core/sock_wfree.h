// sock_wfree's steps in two halves, for a caller that goes on in the same masked stretch (the
// loopback's transmit, whose receive half masks interrupts again at once).
#pragma once

#include <tavro/net/skbuff.h>
#include <tavro/net/sock.h>

// The half under the mask: the buffer's memory and its reference on the sock go. True when the
// rest of sock_wfree has work (the last reference went, or the writers are told here rather
// than by the protocol): sock_wfree_rest then does it, unmasked.
[[gnu::always_inline]] inline bool sock_wfree_masked(skbuff *skb, sock *sk, bool &last)
{
	sk->wmem_alloc -= (s32)skb->truesize;
	last = --sk->refcount == 0;
	return last || !sk->own_write_space;
}

// The rest of sock_wfree after its masked half: the writers are told, and the sock is freed
// after them when the last reference went.
void sock_wfree_rest(sock *sk, bool last);
