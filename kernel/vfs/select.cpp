// select and poll: scan the requested descriptors through their files' poll operations, which
// register the caller on the queues they watch (__pollwait) during the first scan; when nothing
// is ready the caller sleeps until one of those queues is woken, a signal comes or time runs out.
#include <abi/poll.h>
#include <abi/resource.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/poll.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/time.h>

// One registration: the file it holds a reference on, the caller's entry and the queue.
struct poll_table_entry {
	file *filp;
	wait_queue_entry wait;
	wait_queue *wait_address;
};
static_assert(sizeof(poll_table_entry) == 24);

// A whole page of registrations, chained newest first.
struct poll_table_page {
	poll_table_page *next;
	poll_table_entry *entry; // the next free one
	poll_table_entry entries[(PAGE_SIZE - 8) / sizeof(poll_table_entry)];
};
static_assert(sizeof(poll_table_page) <= PAGE_SIZE &&
	      sizeof(poll_table_page::entries) / sizeof(poll_table_entry) == 170);

inline bool poll_table_full(const poll_table_page *t)
{
	return t->entry == t->entries + sizeof(t->entries) / sizeof(t->entries[0]);
}

void poll_freewait(poll_wait_table *pt)
{
	poll_table_page *p = pt->table;
	while (p) {
		for (poll_table_entry *e = p->entry; e > p->entries;) {
			e--;
			remove_wait_queue(e->wait_address, &e->wait);
			fput(e->filp);
		}
		poll_table_page *old = p;
		p = p->next;
		free_page(reinterpret_cast<unsigned long>(old));
	}
	pt->table = nullptr;
}

void __pollwait(file *filp, wait_queue *q, poll_wait_table *pt)
{
	poll_table_page *t = pt->table;
	if (!t || poll_table_full(t)) {
		auto *n = reinterpret_cast<poll_table_page *>(__get_free_page(gfp_kernel));
		if (!n) {
			pt->error = -ENOMEM;
			// The scan goes on; the caller must not sleep unregistered.
			current->state = TASK_RUNNING;
			return;
		}
		n->entry = n->entries;
		n->next = t;
		pt->table = t = n;
	}
	poll_table_entry *e = t->entry++;
	get_file(filp);
	e->filp = filp;
	e->wait_address = q;
	e->wait = wait_queue_entry::of(current);
	add_wait_queue(q, &e->wait);
}

namespace {

#define POLLIN_SET (POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR)
#define POLLOUT_SET (POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR)
#define POLLEX_SET (POLLPRI)
static_assert(POLLIN_SET == 0xd9 && POLLOUT_SET == 0x10c && POLLEX_SET == 0x2);

#define STICKY_TIMEOUTS 0x4000000 // personality: select leaves the time-out as given

inline unsigned poll_mask(file *f, poll_wait_table *wait)
{
	if (f->f_op && f->f_op->poll)
		return f->f_op->poll(f, wait);
	return DEFAULT_POLLMASK;
}

// The six sets of one select call: three requested, three results, each `words` long.
struct fd_sets {
	u32 *in, *out, *ex, *res_in, *res_out, *res_ex;
};

// Every requested descriptor must be open: the highest one + 1, or -EBADF.
int max_select_fd(int n, const fd_sets &fds)
{
	files_struct *files = current->files;
	const u32 *open = fd_words(files->open_fds);
	int words = (n + 31) / 32;
	int max = 0;
	for (int w = 0; w < words; w++) {
		u32 set = fds.in[w] | fds.out[w] | fds.ex[w];
		if (w == words - 1 && (n & 31))
			set &= (1u << (n & 31)) - 1;
		if (!set)
			continue;
		if (set & ~open[w])
			return -EBADF;
		max = w * 32 + 32 - __builtin_clz(set);
	}
	return max;
}

int do_select(int n, fd_sets &fds, long *timeout)
{
	poll_wait_table table;
	poll_initwait(&table);
	poll_wait_table *wait = &table;
	int retval = max_select_fd(n, fds);
	if (retval < 0)
		return retval;
	n = retval;
	long left = *timeout;
	if (!left)
		wait = nullptr;
	retval = 0;
	for (;;) {
		current->state = TASK_INTERRUPTIBLE;
		for (int i = 0; i < n; i += 32) {
			int w = i / 32;
			u32 in = fds.in[w], out = fds.out[w], ex = fds.ex[w];
			u32 all = in | out | ex;
			u32 res_in = 0, res_out = 0, res_ex = 0;
			for (int b = 0; all && b < 32 && i + b < n; b++) {
				u32 bit = 1u << b;
				if (!(all & bit))
					continue;
				file *f = fget((unsigned)(i + b));
				unsigned mask = POLLNVAL;
				if (f) {
					mask = poll_mask(f, wait);
					fput(f);
				}
				if ((mask & POLLIN_SET) && (in & bit)) {
					res_in |= bit;
					retval++;
					wait = nullptr;
				}
				if ((mask & POLLOUT_SET) && (out & bit)) {
					res_out |= bit;
					retval++;
					wait = nullptr;
				}
				if ((mask & POLLEX_SET) && (ex & bit)) {
					res_ex |= bit;
					retval++;
					wait = nullptr;
				}
			}
			fds.res_in[w] = res_in;
			fds.res_out[w] = res_out;
			fds.res_ex[w] = res_ex;
		}
		// Only the first scan registers.
		wait = nullptr;
		if (retval || !left || signal_pending(current))
			break;
		if (table.error) {
			retval = table.error;
			break;
		}
		left = schedule_timeout(left);
	}
	current->state = TASK_RUNNING;
	poll_freewait(&table);
	*timeout = left;
	return retval;
}

} // namespace

extern "C" long sys_select(int n, u32 *inp, u32 *outp, u32 *exp, timeval *tvp)
{
	long timeout = MAX_SCHEDULE_TIMEOUT;
	user_ptr<timeval> utv(tvp);
	if (utv) {
		if (!access_ok(utv, sizeof(timeval)))
			return -EFAULT;
		timeval tv;
		if (copy_from_user(&tv, utv, sizeof(tv)))
			return -EFAULT;
		if (tv.tv_sec < 0 || tv.tv_usec < 0)
			return -EINVAL;
		// Computed wide and clamped: a large microsecond count must not wrap the ticks.
		if (tv.tv_sec < MAX_SCHEDULE_TIMEOUT / HZ - 1) {
			s64 ticks = ((s64)tv.tv_usec + 1000000 / HZ - 1) / (1000000 / HZ) +
				    (s64)tv.tv_sec * HZ;
			timeout = ticks > MAX_SCHEDULE_TIMEOUT ? MAX_SCHEDULE_TIMEOUT : (long)ticks;
		}
	}
	if (n < 0)
		return -EINVAL;
	if (n > current->files->max_fdset)
		n = current->files->max_fdset;

	int words = (n + 31) / 32;
	size_t size = (size_t)words * 4;
	long ret = -ENOMEM;
	// One block for the six sets; with no descriptor at all there is nothing to hold.
	static u32 no_sets[1];
	char *bits = reinterpret_cast<char *>(no_sets);
	if (words) {
		bits = static_cast<char *>(kmalloc(6 * size, gfp_kernel));
		if (!bits)
			return ret;
	}
	u32 *sets[6];
	for (int k = 0; k < 6; k++)
		sets[k] = reinterpret_cast<u32 *>(bits + k * size);
	fd_sets fds = {sets[0], sets[1], sets[2], sets[3], sets[4], sets[5]};
	u32 *user_sets[3] = {inp, outp, exp};
	ret = -EFAULT;
	for (int k = 0; k < 3; k++) {
		if (user_sets[k]) {
			if (copy_from_user(sets[k], user_ptr<const void>(user_sets[k]), size))
				goto out;
		} else {
			memset(sets[k], 0, size);
		}
	}
	// The scan writes result words only up to the highest descriptor asked for; the words
	// past it go back to the caller too, and must not carry what the block held before.
	memset(sets[3], 0, 3 * size);

	ret = do_select(n, fds, &timeout);

	if (utv && !(current->personality & STICKY_TIMEOUTS)) {
		timeval left = {timeout / HZ, (timeout % HZ) * (1000000 / HZ)};
		copy_to_user(utv, &left, sizeof(left)); // a failed write-back is not an error
	}
	if (ret < 0)
		goto out;
	if (!ret) {
		ret = -ERESTARTNOHAND;
		if (signal_pending(current))
			goto out;
		ret = 0;
	}
	for (int k = 0; k < 3; k++)
		if (user_sets[k] && copy_to_user(user_ptr<void>(user_sets[k]), sets[k + 3], size))
			ret = -EFAULT;
out:
	if (words)
		kfree(bits);
	return ret;
}

// --- poll ----------------------------------------------------------------------------------------

namespace {

#define POLLFD_PER_PAGE (PAGE_SIZE / sizeof(pollfd))
static_assert(POLLFD_PER_PAGE == 512);

void do_pollfd(unsigned num, pollfd *fdp, poll_wait_table *&wait, int &count)
{
	for (unsigned k = 0; k < num; k++, fdp++) {
		int fd = fdp->fd;
		unsigned mask = 0;
		if (fd >= 0) {
			file *f = fget((unsigned)fd);
			mask = POLLNVAL;
			if (f) {
				mask = poll_mask(f, wait);
				mask &= (unsigned)(u16)fdp->events | POLLERR | POLLHUP;
				fput(f);
			}
			if (mask) {
				wait = nullptr;
				count++;
			}
		}
		fdp->revents = (short)mask;
	}
}

int do_poll(unsigned nchunks, unsigned nleft, pollfd **fds, poll_wait_table *table, long timeout)
{
	poll_wait_table *wait = table;
	int count = 0;
	if (!timeout)
		wait = nullptr;
	for (;;) {
		current->state = TASK_INTERRUPTIBLE;
		for (unsigned i = 0; i < nchunks; i++)
			do_pollfd(POLLFD_PER_PAGE, fds[i], wait, count);
		if (nleft)
			do_pollfd(nleft, fds[nchunks], wait, count);
		wait = nullptr;
		if (count || !timeout || signal_pending(current))
			break;
		count = table->error;
		if (count)
			break;
		timeout = schedule_timeout(timeout);
	}
	current->state = TASK_RUNNING;
	return count;
}

} // namespace

extern "C" long sys_poll(pollfd *ufds, unsigned nfds, long timeout)
{
	// Refused before anything is allocated: more records than the task may have files.
	if (nfds > NR_OPEN || nfds > current->rlim[RLIMIT_NOFILE].rlim_cur)
		return -EINVAL;
	if (timeout) {
		if ((unsigned long)timeout < MAX_SCHEDULE_TIMEOUT / HZ)
			timeout = ((unsigned long)timeout * HZ + 999) / 1000 + 1;
		else
			timeout = MAX_SCHEDULE_TIMEOUT;
	}
	poll_wait_table table;
	poll_initwait(&table);

	unsigned nchunks = 0, nleft = nfds;
	while (nleft >= POLLFD_PER_PAGE) {
		nchunks++;
		nleft -= (unsigned)POLLFD_PER_PAGE;
	}
	unsigned npages = nchunks + (nleft ? 1 : 0);
	pollfd **fds = nullptr;
	long err = -ENOMEM;
	unsigned got = 0;
	user_ptr<pollfd> u(ufds);
	if (npages) {
		fds = static_cast<pollfd **>(kmalloc(npages * sizeof(pollfd *), gfp_kernel));
		if (!fds)
			goto out;
	}
	for (; got < npages; got++) {
		fds[got] = reinterpret_cast<pollfd *>(__get_free_page(gfp_kernel));
		if (!fds[got]) {
			err = -ENOMEM;
			goto out_fds;
		}
		unsigned n = got < nchunks ? (unsigned)POLLFD_PER_PAGE : nleft;
		if (copy_from_user(fds[got], u + (long)(got * POLLFD_PER_PAGE), n * sizeof(pollfd))) {
			err = -EFAULT;
			got++;
			goto out_fds;
		}
	}

	err = do_poll(nchunks, nleft, fds, &table, timeout);

	// Only the returned events go back; a failed write-back is reported.
	for (unsigned i = 0; i < npages && err >= 0; i++) {
		unsigned n = i < nchunks ? (unsigned)POLLFD_PER_PAGE : nleft;
		for (unsigned j = 0; j < n; j++) {
			user_ptr<short> rev((u + (long)(i * POLLFD_PER_PAGE + j)).addr() +
					    offsetof(pollfd, revents));
			if (put_user(fds[i][j].revents, rev)) {
				err = -EFAULT;
				break;
			}
		}
	}
	if (!err && signal_pending(current))
		err = -EINTR;
out_fds:
	for (unsigned i = 0; i < got; i++)
		free_page(reinterpret_cast<unsigned long>(fds[i]));
	if (fds)
		kfree(fds);
out:
	poll_freewait(&table);
	return err;
}
