// The receive side that datagram families share: taking the next buffer with the sock's
// blocking rules, the poll rule of datagram sockets, and copying a buffer (linear part, page
// fragments, fragment list) into a user vector, with or without checking its checksum.
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/mmzone.h>
#include <tavro/net/net.h>
#include <tavro/net/sock.h>
#include <tavro/poll.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/task.h>

namespace {

bool connection_based(const sock *sk)
{
	return sk->type == SOCK_SEQPACKET || sk->type == SOCK_STREAM;
}

const u8 *frag_address(const skb_frag *f)
{
	return reinterpret_cast<const u8 *>(page_address(f->page)) + f->page_offset;
}

// The sock's pending error, taken; a sock without one (the usual case) is seen without masking
// interrupts: an error set just after the look is found on the next call, as it would be had it
// come just after the masked take.
int pending_error(sock *sk)
{
	return sk->err ? sock_take_error(sk) : 0;
}

// Waits for a datagram as an exclusive sleeper, so that one arriving datagram wakes one reader.
// 0 when the caller should look again; nonzero to stop, with the reason in *err (0 after a
// receive shutdown).
int wait_for_packet(sock *sk, int *err, long *timeo)
{
	wait_queue_entry wait = wait_queue_entry::of(current);
	current->state = TASK_INTERRUPTIBLE;
	add_wait_queue_exclusive(sk->sleep, &wait);

	int error = pending_error(sk);
	if (error)
		goto out_err;
	if (!skb_queue_empty(&sk->receive_queue))
		goto ready;
	if (sk->shutdown & RCV_SHUTDOWN) {
		*err = 0;
		error = 1;
		goto out;
	}
	error = -ENOTCONN;
	if (connection_based(sk) && !(sk->state == TCP_ESTABLISHED || sk->state == TCP_LISTEN))
		goto out_err;
	if (signal_pending(current)) {
		error = sock_interrupt_error(*timeo);
		goto out_err;
	}
	*timeo = schedule_timeout(*timeo);
ready:
	current->state = TASK_RUNNING;
	remove_wait_queue(sk->sleep, &wait);
	return 0;

out_err:
	*err = error;
out:
	current->state = TASK_RUNNING;
	remove_wait_queue(sk->sleep, &wait);
	return error;
}

int copy_to_iovec_piece(iovec *to, const u8 *from, int copy)
{
	return memcpy_toiovec(to, from, copy) ? -EFAULT : 0;
}

} // namespace

skbuff *skb_recv_datagram(sock *sk, unsigned flags, int noblock, int *err)
{
	int error = pending_error(sk);
	if (error) {
		*err = error;
		return nullptr;
	}
	long timeo = noblock ? 0 : sk->rcv_timeout;
	do {
		skbuff *skb;
		if (flags & MSG_PEEK) {
			irq_guard g;
			skb = skb_peek(&sk->receive_queue);
			if (skb)
				skb_get(skb);
		} else {
			skb = skb_dequeue(&sk->receive_queue);
		}
		if (skb)
			return skb;
		if (!timeo) {
			*err = -EAGAIN;
			return nullptr;
		}
	} while (!wait_for_packet(sk, err, &timeo));
	return nullptr;
}

void skb_free_datagram(sock *, skbuff *skb)
{
	kfree_skb(skb);
}

int skb_copy_datagram_iovec(const skbuff *skb, int offset, iovec *to, int len)
{
	int start = (int)skb_headlen(skb);
	int copy = start - offset;
	if (copy > 0) {
		if (copy > len)
			copy = len;
		if (copy_to_iovec_piece(to, skb->data + offset, copy))
			return -EFAULT;
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
	}

	const skbuff_data_info *info = skb_shinfo(skb);
	for (u32 i = 0; i < info->nr_frags; i++) {
		NET_ASSERT("datagram", start <= offset + len);
		int end = start + info->frags[i].size;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			if (copy_to_iovec_piece(to, frag_address(&info->frags[i]) + offset - start, copy))
				return -EFAULT;
			if (!(len -= copy))
				return 0;
			offset += copy;
		}
		start = end;
	}

	for (const skbuff *list = info->frag_list; list; list = list->next) {
		NET_ASSERT("datagram", start <= offset + len);
		int end = start + (int)list->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			if (skb_copy_datagram_iovec(list, offset - start, to, copy))
				return -EFAULT;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
		}
		start = end;
	}
	return len ? -EFAULT : 0;
}

int skb_copy_datagram(const skbuff *skb, int offset, user_ptr<void> to, int size)
{
	iovec iov = {(u32)to.addr(), (u32)size};
	return skb_copy_datagram_iovec(skb, offset, &iov, size);
}

int skb_copy_and_csum_datagram(const skbuff *skb, int offset, user_ptr<u8> to, int len,
			       u32 *csump)
{
	int start = (int)skb_headlen(skb);
	int pos = 0;
	int copy = start - offset;
	if (copy > 0) {
		if (copy > len)
			copy = len;
		*csump = csum_partial(skb->data + offset, copy, *csump);
		if (copy_to_user(to, skb->data + offset, (unsigned long)copy))
			return -EFAULT;
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
		to += copy;
		pos = copy;
	}

	const skbuff_data_info *info = skb_shinfo(skb);
	for (u32 i = 0; i < info->nr_frags; i++) {
		NET_ASSERT("datagram", start <= offset + len);
		int end = start + info->frags[i].size;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			const u8 *from = frag_address(&info->frags[i]) + offset - start;
			u32 csum2 = csum_partial(from, copy, 0);
			if (copy_to_user(to, from, (unsigned long)copy))
				return -EFAULT;
			*csump = csum_block_add(*csump, csum2, pos);
			if (!(len -= copy))
				return 0;
			offset += copy;
			to += copy;
			pos += copy;
		}
		start = end;
	}

	for (const skbuff *list = info->frag_list; list; list = list->next) {
		NET_ASSERT("datagram", start <= offset + len);
		int end = start + (int)list->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			u32 csum2 = 0;
			if (skb_copy_and_csum_datagram(list, offset - start, to, copy, &csum2))
				return -EFAULT;
			*csump = csum_block_add(*csump, csum2, pos);
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			to += copy;
			pos += copy;
		}
		start = end;
	}
	return len ? -EFAULT : 0;
}

namespace {

u16 csum_fold16(u32 sum)
{
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return (u16)sum;
}

} // namespace

int skb_copy_and_csum_datagram_iovec(const skbuff *skb, int hlen, iovec *iov)
{
	int chunk = (int)skb->len - hlen;
	// A datagram without data bytes copies nothing: the walk past empty elements below would
	// run off the end of a vector whose elements are all empty.
	if (chunk == 0)
		return csum_fold16(skb_checksum(skb, 0, hlen, skb->csum)) == 0xffff ? 0 : -EINVAL;
	while (iov->iov_len == 0)
		iov++;
	if ((int)iov->iov_len < chunk) {
		// Checked before anything is copied.
		if (csum_fold16(skb_checksum(skb, 0, chunk + hlen, skb->csum)) != 0xffff)
			return -EINVAL;
		if (skb_copy_datagram_iovec(skb, hlen, iov, chunk))
			return -EFAULT;
		return 0;
	}
	u32 csum = csum_partial(skb->data, hlen, skb->csum);
	if (skb_copy_and_csum_datagram(skb, hlen, user_ptr<u8>((unsigned long)iov->iov_base), chunk,
				       &csum))
		return -EFAULT;
	// The bytes are the user's already; the caller discards the datagram.
	if (csum_fold16(csum) != 0xffff)
		return -EINVAL;
	iov->iov_len -= (u32)chunk;
	iov->iov_base += (u32)chunk;
	return 0;
}

unsigned datagram_poll(file *f, socket *sock, poll_wait_table *wait)
{
	struct sock *sk = sock->sk;
	poll_wait(f, sk->sleep, wait);
	unsigned mask = 0;
	if (sk->err || !skb_queue_empty(&sk->error_queue))
		mask |= POLLERR;
	if (sk->shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (!skb_queue_empty(&sk->receive_queue) || (sk->shutdown & RCV_SHUTDOWN))
		mask |= POLLIN | POLLRDNORM;
	if (connection_based(sk)) {
		if (sk->state == TCP_CLOSE)
			mask |= POLLHUP;
		// Still connecting: nothing more to say.
		if (sk->state == TCP_SYN_SENT)
			return mask;
	}
	if (sock_writable(sk)) {
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	} else {
		irq_guard g;
		sock->flags |= 1u << SOCK_ASYNC_NOSPACE;
	}
	return mask;
}
