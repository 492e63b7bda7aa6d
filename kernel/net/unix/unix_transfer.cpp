// Unix-domain data transfer: datagrams kept whole on the receiver's queue, byte streams cut into
// buffers, the sender's credentials on every buffer and open files passed along with them.
#include "unix_internal.h"

#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/string.h>
#include <tavro/task.h>

namespace {

// The sender's name for recvmsg.
void unix_copy_addr(msg_header *msg, sock *sk)
{
	msg->msg_namelen = 2;
	u8 *out = static_cast<u8 *>(msg->msg_name);
	if (unix_bound_name *a = unix_of(sk).addr) {
		msg->msg_namelen = a->length;
		memcpy(out, a->name, a->length);
	} else {
		out[0] = 1;
		out[1] = 0;
	}
}

void unix_attach_fds(scm_data *scm, skbuff *skb)
{
	for (int i = scm->fp->count - 1; i >= 0; i--)
		unix_inflight(scm->fp->fp[i]);
	unixcb(skb).fp = scm->fp;
	skb->destructor = unix_destruct_fds;
	scm->fp = nullptr;
}

void unix_detach_fds(scm_data *scm, skbuff *skb)
{
	scm->fp = unixcb(skb).fp;
	unixcb(skb).fp = nullptr;
	skb->destructor = sock_wfree;
	for (int i = scm->fp->count - 1; i >= 0; i--)
		unix_notinflight(scm->fp->fp[i]);
}

// memcpy_fromiovec and memcpy_toiovec, inline for a copy that the first element holds (every
// short stream write and read makes one): the same copy, the same advance of the element, the
// same -EFAULT with the element as it was.
inline int unix_copy_from_iovec(void *to, iovec *iov, int len)
{
	if (len > 0 && iov->iov_len >= (u32)len) {
		if (copy_from_user(to, user_ptr<const void>((unsigned long)iov->iov_base),
				   (unsigned long)len))
			return -EFAULT;
		iov->iov_base += (u32)len;
		iov->iov_len -= (u32)len;
		return 0;
	}
	return memcpy_fromiovec(to, iov, len);
}

inline int unix_copy_to_iovec(iovec *iov, const void *from, int len)
{
	if (len > 0 && iov->iov_len >= (u32)len) {
		if (copy_to_user(user_ptr<void>((unsigned long)iov->iov_base), from,
				 (unsigned long)len))
			return -EFAULT;
		iov->iov_base += (u32)len;
		iov->iov_len -= (u32)len;
		return 0;
	}
	return memcpy_toiovec(iov, from, len);
}

void copy_creds(s32 *to, const scm_data *scm)
{
	to[0] = scm->creds.pid;
	to[1] = scm->creds.uid;
	to[2] = scm->creds.gid;
}

void creds_to_scm(scm_data *scm, const s32 *from)
{
	scm->creds.pid = from[0];
	scm->creds.uid = from[1];
	scm->creds.gid = from[2];
}

} // namespace

void unix_destruct_fds(skbuff *skb)
{
	scm_data scm;
	memset(&scm, 0, sizeof scm);
	unix_detach_fds(&scm, skb);
	__scm_destroy(&scm);
	sock_wfree(skb);
}

// --- datagrams ----------------------------------------------------------------------------------

int unix_dgram_sendmsg(socket *sock, msg_header *msg, int len, scm_data *scm)
{
	struct sock *sk = sock->sk;
	u8 *sunaddr = static_cast<u8 *>(msg->msg_name);
	struct sock *other = nullptr;
	int namelen = 0;
	u32 hash = 0;
	int err;

	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (msg->msg_namelen) {
		err = unix_mkname(sunaddr, msg->msg_namelen, &hash);
		if (err < 0)
			return err;
		namelen = err;
	} else {
		sunaddr = nullptr;
		other = unix_peer(sk);
		if (!other)
			return -ENOTCONN;
		sock_get(other);
	}

	skbuff *skb = nullptr;
	long timeo;
	if (sock->passcred && !unix_of(sk).addr) {
		err = unix_autobind(sock);
		if (err)
			goto out;
	}
	err = -EMSGSIZE;
	if ((unsigned)len > (unsigned)sk->sndbuf - 32)
		goto out;

	skb = sock_alloc_send_skb(sk, len, msg->msg_flags & MSG_DONTWAIT, &err);
	if (!skb)
		goto out;
	copy_creds(unixcb(skb).creds, scm);
	err = memcpy_fromiovec(skb_put(skb, len), msg->msg_iov, len);
	if (err)
		goto out_free;

	timeo = (msg->msg_flags & MSG_DONTWAIT) ? 0 : sk->snd_timeout;

restart:
	if (!other) {
		err = -ECONNRESET;
		if (!sunaddr)
			goto out_free;
		other = unix_find_other(sunaddr, namelen, sk->type, hash, &err);
		if (!other)
			goto out_free;
	}
	for (;;) {
		err = -EPERM;
		if (unix_peer(other) && unix_peer(other) != sk)
			goto out_free;
		if (other->dead) {
			// The receiver is gone: forget it when it was our default destination.
			bool was_peer = unix_peer(sk) == other;
			sock_put(other);
			if (was_peer) {
				sk->pair = nullptr;
				unix_dgram_disconnected(sk, other);
				sock_put(other); // the pair's reference
				other = nullptr;
				err = -ECONNREFUSED;
				goto out_free;
			}
			other = nullptr;
			goto restart;
		}
		err = -EPIPE;
		if (other->shutdown & RCV_SHUTDOWN)
			goto out_free;
		if (unix_peer(other) != sk &&
		    skb_queue_len(&other->receive_queue) > other->max_ack_backlog) {
			err = -EAGAIN;
			if (!timeo)
				goto out_free;
			timeo = unix_wait_for_peer(other, timeo);
			err = sock_interrupt_error(timeo);
			if (signal_pending(current))
				goto out_free;
			continue;
		}
		break;
	}

	// The files go aboard only now: until the buffer is queued, where the collector sees it,
	// they stay the sender's (the copy and the wait above may sleep).
	if (scm->fp)
		unix_attach_fds(scm, skb);
	skb_queue_tail(&other->receive_queue, skb);
	other->data_ready(other, len);
	sock_put(other);
	return len;

out_free:
	kfree_skb(skb);
out:
	if (other)
		sock_put(other);
	return err;
}

int unix_dgram_recvmsg(socket *sock, msg_header *msg, int size, int flags, scm_data *scm)
{
	struct sock *sk = sock->sk;
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	msg->msg_namelen = 0;

	int err = 0;
	skbuff *skb = skb_recv_datagram(sk, flags, flags & MSG_DONTWAIT, &err);
	if (!skb)
		return err;

	// Off the queue, the files travel with us at once: the collector never sees a message that
	// is neither queued nor delivered.
	if (!(flags & MSG_PEEK) && unixcb(skb).fp)
		unix_detach_fds(scm, skb);

	wake_up_interruptible(&unix_of(sk).room_wait);

	if (msg->msg_name)
		unix_copy_addr(msg, skb->sk);

	if ((unsigned)size > skb->len)
		size = (int)skb->len;
	else if ((unsigned)size < skb->len)
		msg->msg_flags |= MSG_TRUNC;

	err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, size);
	if (err) {
		// The datagram is lost; so are the files it carried.
		__scm_destroy(scm);
		skb_free_datagram(sk, skb);
		return err;
	}

	creds_to_scm(scm, unixcb(skb).creds);
	if ((flags & MSG_PEEK) && unixcb(skb).fp)
		scm->fp = scm_fp_dup(unixcb(skb).fp);

	skb_free_datagram(sk, skb);
	return size;
}

// --- streams ------------------------------------------------------------------------------------

int unix_stream_sendmsg(socket *sock, msg_header *msg, int len, scm_data *scm)
{
	struct sock *sk = sock->sk;
	int sent = 0;
	int err;

	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (msg->msg_namelen)
		return sk->state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
	// The peer needs no reference of this call's own: a stream sock holds its peer until it is
	// released itself, and the caller's file keeps this one from release until the call ends.
	struct sock *other = unix_peer(sk);
	if (!other)
		return -ENOTCONN;

	if (sk->shutdown & SEND_SHUTDOWN)
		goto pipe_err;

	while (sent < len) {
		int size = len - sent;
		// Half the send buffer at most, so that two buffers can be in flight.
		if (size > sk->sndbuf / 2 - 64)
			size = sk->sndbuf / 2 - 64;
		if (size > UNIX_STREAM_MAX_CHUNK)
			size = UNIX_STREAM_MAX_CHUNK;
		skbuff *skb = sock_alloc_send_skb(sk, size, msg->msg_flags & MSG_DONTWAIT, &err);
		if (!skb)
			goto out_err;
		if (size > (int)skb_tailroom(skb))
			size = (int)skb_tailroom(skb);
		copy_creds(unixcb(skb).creds, scm);
		if (unix_copy_from_iovec(skb_put(skb, size), msg->msg_iov, size)) {
			kfree_skb(skb);
			err = -EFAULT;
			goto out_err;
		}
		if (other->dead || (other->shutdown & RCV_SHUTDOWN)) {
			kfree_skb(skb);
			goto pipe_err;
		}
		// Only the first buffer of a call carries files; they go aboard as it is queued.
		if (scm->fp)
			unix_attach_fds(scm, skb);
		{
			// One masked stretch for the queueing and the reader's wake-up, whose own
			// guards then write no Status (the wake-up is fit for interrupt handlers).
			irq_guard g;
			__skb_queue_tail(&other->receive_queue, skb);
			other->data_ready(other, size);
		}
		sent += size;
	}
	return sent;

pipe_err:
	if (!sent && !(msg->msg_flags & MSG_NOSIGNAL))
		send_sig(SIGPIPE, current, 0);
	err = -EPIPE;
out_err:
	return sent ? sent : err;
}

namespace {

// The wait for data of a receive, its entry already on the sock's queue: every blocking
// receive passes here, so it is inlined, and so is schedule_timeout's case of no limit (a
// plain schedule).
[[gnu::always_inline]] inline long unix_stream_wait_step(sock *sk, long timeo)
{
	for (;;) {
		current->state = TASK_INTERRUPTIBLE;
		if (!skb_queue_empty(&sk->receive_queue) || sk->err ||
		    (sk->shutdown & RCV_SHUTDOWN) || signal_pending(current) || !timeo)
			break;
		sk->socket->flags |= 1u << SOCK_ASYNC_WAITDATA;
		if (timeo == MAX_SCHEDULE_TIMEOUT)
			schedule();
		else
			timeo = schedule_timeout(timeo);
		sk->socket->flags &= ~(1u << SOCK_ASYNC_WAITDATA);
	}
	current->state = TASK_RUNNING;
	return timeo;
}

// add_wait_queue and remove_wait_queue (a non-exclusive entry at the head) spelled out around
// the wait, which the fast path of a receive splits.
[[gnu::always_inline]] inline void unix_stream_wait_enter(sock *sk, wait_queue_entry *wait)
{
	irq_guard g;
	sk->sleep->push_front(wait);
}

[[gnu::always_inline]] inline long unix_stream_data_wait(sock *sk, long timeo)
{
	wait_queue_entry wait = wait_queue_entry::of(current);
	unix_stream_wait_enter(sk, &wait);
	timeo = unix_stream_wait_step(sk, timeo);
	irq_guard g;
	wait_queue::remove(&wait);
	return timeo;
}

// up() for a caller that runs masked already: the same count and the same hand-over to a
// sleeper, without a nested guard.
[[gnu::always_inline]] inline void unix_up_masked(semaphore *sem)
{
	if (++sem->count <= 0)
		__up(sem);
}

// Frees a stream buffer taken off the queue, its files (if any) already detached, so that its
// destructor only gives back the sender's charge and wakes writers. That runs in one masked
// stretch, the destructor's and the head pool's guards nested in it, unless the buffer holds
// the sender's last reference: freeing a sock purges its queue, whose files may sleep on their
// way out.
// With release, the reader semaphore is given back in the same stretch (its release may wake a
// waiting reader, which is fit for interrupt handlers too).
void unix_free_received(skbuff *skb, semaphore *release)
{
	{
		irq_guard g;
		if (skb->sk->refcount > 1) {
			kfree_skb(skb);
			if (release)
				unix_up_masked(release);
			return;
		}
	}
	kfree_skb(skb);
	if (release)
		up(release);
}

} // namespace

int unix_stream_recvmsg(socket *sock, msg_header *msg, int size, int flags, scm_data *scm)
{
	struct sock *sk = sock->sk;
	if (sk->state != TCP_ESTABLISHED)
		return -EINVAL;
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;

	int target = (flags & MSG_WAITALL) ? size : (sk->rcv_lowat < size ? sk->rcv_lowat : size);
	if (target <= 0)
		target = 1;
	long timeo = (flags & MSG_DONTWAIT) ? 0 : sk->rcv_timeout;
	msg->msg_namelen = 0;

	int copied = 0;
	int err = 0;
	bool check_creds = false;
	af_unix &u = unix_of(sk);

	// With no other reader inside, an empty queue is waited on before the reader semaphore is
	// taken: taking it, finding nothing and giving it back around the wait, as the loop below
	// does, changes nothing that another task could see (nothing sleeps in between), and each
	// step costs interrupt guards. With another reader inside, the loop's order holds: that
	// reader may put back the rest of a buffer without waking anyone.
	wait_queue_entry wait = wait_queue_entry::of(current);
	bool waiting = false;
	bool done = false;
	int result = 0;
	while (u.io_sem.count > 0 && skb_queue_empty(&sk->receive_queue)) {
		done = true;
		result = sk->err ? sock_take_error(sk) : 0;
		if (result)
			break;
		if (sk->shutdown & RCV_SHUTDOWN)
			break;
		result = -EAGAIN;
		if (!timeo)
			break;
		done = false;
		if (!waiting) {
			// Masked from the entry's queueing into the first sleep: schedule takes a
			// masked caller and returns unmasked, so the stretch needs no Status write
			// of its own to end (a wake-up in between finds the entry and the state set).
			u32 flags = irq_save();
			sk->sleep->push_front(&wait);
			waiting = true;
			current->state = TASK_INTERRUPTIBLE;
			if (!skb_queue_empty(&sk->receive_queue) || sk->err ||
			    (sk->shutdown & RCV_SHUTDOWN) || signal_pending(current)) {
				irq_restore(flags);
			} else {
				sk->socket->flags |= 1u << SOCK_ASYNC_WAITDATA;
				if (timeo == MAX_SCHEDULE_TIMEOUT) {
					schedule();
				} else {
					// A timed sleep starts unmasked, as it always did.
					irq_restore(flags);
					timeo = schedule_timeout(timeo);
				}
				sk->socket->flags &= ~(1u << SOCK_ASYNC_WAITDATA);
			}
		}
		timeo = unix_stream_wait_step(sk, timeo);
		if (signal_pending(current)) {
			result = sock_interrupt_error(timeo);
			done = true;
			break;
		}
	}

	skbuff *first = nullptr;
	bool taken = false;
	{
		// The wait's entry leaves the queue and, uncontended, the semaphore is taken and the
		// first buffer dequeued, in one masked stretch: a free semaphore is taken by its
		// count alone (what down does when it need not sleep).
		irq_guard g;
		if (waiting)
			wait_queue::remove(&wait);
		if (!done && u.io_sem.count > 0) {
			u.io_sem.count--;
			taken = true;
			if (!(flags & MSG_PEEK))
				first = __skb_dequeue(&sk->receive_queue);
		}
	}
	if (done)
		return result;
	if (!taken)
		down(&u.io_sem);
	do {
		// A peek leaves the buffer queued (one off the queue with files aboard would be out of
		// the collector's sight while the copy sleeps), holding a reference of its own.
		bool peek = flags & MSG_PEEK;
		skbuff *skb;
		if (peek) {
			irq_guard g;
			skb = skb_peek(&sk->receive_queue);
			if (skb)
				skb_get(skb);
		} else if (first) {
			skb = first;
			first = nullptr;
		} else {
			// An empty queue is seen without the guard: whatever arrives meanwhile is
			// found by the wait below, which looks again.
			skb = skb_queue_empty(&sk->receive_queue) ? nullptr
								  : skb_dequeue(&sk->receive_queue);
		}
		if (!skb) {
			if (copied >= target)
				break;
			err = sk->err ? sock_take_error(sk) : 0;
			if (err)
				break;
			if (sk->shutdown & RCV_SHUTDOWN)
				break;
			err = -EAGAIN;
			if (!timeo)
				break;
			err = 0;
			up(&u.io_sem);
			timeo = unix_stream_data_wait(sk, timeo);
			if (signal_pending(current)) {
				err = sock_interrupt_error(timeo);
				return copied ? copied : err;
			}
			down(&u.io_sem);
			continue;
		}

		// One call never joins the data of two writers.
		if (check_creds) {
			if (memcmp(unixcb(skb).creds, &scm->creds, sizeof unixcb(skb).creds)) {
				if (peek)
					kfree_skb(skb);
				else
					skb_queue_head(&sk->receive_queue, skb);
				break;
			}
		} else {
			creds_to_scm(scm, unixcb(skb).creds);
			check_creds = true;
		}

		// Off the queue, the files come with us before anything can sleep (the copy may), so
		// the collector never sees them neither queued nor delivered.
		bool took_fds = false;
		if (!peek && unixcb(skb).fp) {
			unix_detach_fds(scm, skb);
			took_fds = true;
		}

		if (msg->msg_name && !copied)
			unix_copy_addr(msg, skb->sk);

		int chunk = (int)skb->len < size ? (int)skb->len : size;
		if (unix_copy_to_iovec(msg->msg_iov, skb->data, chunk)) {
			// The buffer goes back whole, with its files.
			if (took_fds)
				unix_attach_fds(scm, skb);
			if (peek)
				kfree_skb(skb);
			else
				skb_queue_head(&sk->receive_queue, skb);
			if (!copied)
				copied = -EFAULT;
			break;
		}
		copied += chunk;
		size -= chunk;

		if (!peek) {
			skb_pull(skb, chunk);
			if (skb->len) {
				// The rest goes back first in line, as the semaphore is given back.
				irq_guard g;
				__skb_queue_head(&sk->receive_queue, skb);
				unix_up_masked(&u.io_sem);
				return copied;
			}
			if (scm->fp || !size) {
				// The call's last buffer: freed as the semaphore is given back.
				unix_free_received(skb, &u.io_sem);
				return copied;
			}
			unix_free_received(skb, nullptr);
		} else {
			if (unixcb(skb).fp)
				scm->fp = scm_fp_dup(unixcb(skb).fp);
			kfree_skb(skb);
			break;
		}
	} while (size);
	up(&u.io_sem);
	return copied ? copied : err;
}
