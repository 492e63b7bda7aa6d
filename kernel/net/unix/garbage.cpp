// The collector of Unix sockets kept alive only by messages nobody can receive: the in-flight
// count of every socket's file, and a mark-and-sweep over the socket table that frees the
// messages of unreachable sockets (which closes those sockets).
#include "unix_internal.h"

#include <asm/irqflags.h>
#include <tavro/dcache.h>
#include <tavro/fs.h>
#include <tavro/file.h>
#include <tavro/semaphore.h>

s32 unix_tot_inflight;

namespace {

// Keeps the collector from running inside itself: the releases it causes call it again.
DECLARE_MUTEX(unix_gc_sem);

sock *gc_current = UNIX_GC_EMPTY; // the top of the stack of socks to scan

} // namespace

sock *unix_get_socket(file *filp)
{
	inode *i = filp->f_dentry ? filp->f_dentry->d_inode : nullptr;
	if (!i || !i->i_sock)
		return nullptr;
	socket *s = socki_lookup(i);
	if (!s->sk || !s->ops || s->ops->family != PF_UNIX)
		return nullptr;
	return s->sk;
}

void unix_inflight(file *fp)
{
	if (sock *s = unix_get_socket(fp)) {
		irq_guard g;
		unix_of(s).inflight++;
		unix_tot_inflight++;
	}
}

void unix_notinflight(file *fp)
{
	if (sock *s = unix_get_socket(fp)) {
		irq_guard g;
		unix_of(s).inflight--;
		unix_tot_inflight--;
	}
}

namespace {

void maybe_unmark_and_push(sock *x)
{
	if (unix_of(x).gc_link != UNIX_GC_UNMARKED)
		return;
	sock_get(x);
	unix_of(x).gc_link = gc_current;
	gc_current = x;
}

sock *pop_stack()
{
	sock *p = gc_current;
	gc_current = unix_of(p).gc_link;
	return p;
}

template <typename F> void for_each_unix_socket(F fn)
{
	for (int i = 0; i <= UNIX_HASH_SIZE; i++)
		for (sock *s = unix_socket_table[i]; s; s = s->next)
			fn(s);
}

} // namespace

void unix_gc()
{
	if (down_trylock(&unix_gc_sem))
		return;

	for_each_unix_socket([](sock *s) { unix_of(s).gc_link = UNIX_GC_UNMARKED; });

	// Roots: sockets that someone holds open beyond the references travelling in messages.
	for_each_unix_socket([](sock *s) {
		s32 open = 0;
		if (s->socket && s->socket->file)
			open = s->socket->file->f_count;
		if (open > unix_of(s).inflight)
			maybe_unmark_and_push(s);
	});

	// Everything a reachable socket's queue carries is reachable too.
	while (gc_current != UNIX_GC_EMPTY) {
		sock *x = pop_stack();
		skbuff *end = skb_queue_anchor(&x->receive_queue);
		for (skbuff *skb = x->receive_queue.next; skb != end; skb = skb->next) {
			if (scm_fp *fp = unixcb(skb).fp) {
				for (int i = 0; i < fp->count; i++)
					if (sock *s = unix_get_socket(fp->fp[i]))
						maybe_unmark_and_push(s);
			}
			// A listener's pending connections.
			if (x->state == TCP_LISTEN)
				maybe_unmark_and_push(skb->sk);
		}
		sock_put(x);
	}

	// Sweep: the messages with files of every unreachable socket.
	skb_queue hitlist;
	skb_queue_head_init(&hitlist);
	for_each_unix_socket([&hitlist](sock *s) {
		if (unix_of(s).gc_link == UNIX_GC_UNMARKED) {
			skbuff *end = skb_queue_anchor(&s->receive_queue);
			skbuff *skb = s->receive_queue.next;
			while (skb != end) {
				skbuff *next = skb->next;
				if (unixcb(skb).fp) {
					__skb_unlink(skb, &s->receive_queue);
					__skb_queue_tail(&hitlist, skb);
				}
				skb = next;
			}
		}
		unix_of(s).gc_link = UNIX_GC_UNMARKED;
	});

	// Freeing them closes the files, and the sockets among them whose last reference goes.
	skb_queue_purge(&hitlist);
	up(&unix_gc_sem);
}
