// In-kernel tests of pipes and FIFOs: blocking and wake-up between two threads, writes of up to
// a page that are never interleaved, larger writes in pieces, SIGPIPE and EPIPE, the ends'
// closes, non-blocking counts, the pipe's names and ioctl, and the open rules of named pipes.
// Each case runs in a child thread with its own copy of the descriptor table; a partner thread
// shares that table (CLONE_FILES).
#include "ktest.h"
#include "namefs_fixture.h"
#include "user_mode.h"

#include <abi/fcntl.h>
#include <abi/ioctl.h>
#include <abi/poll.h>
#include <abi/signal.h>
#include <abi/uio.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/kernel.h>
#include <tavro/namei.h>
#include <tavro/pipe.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/string.h>
#include <tavro/time.h>
#include <tavro/timer.h>

namespace {

void sleep_ticks(long n)
{
	current->state = TASK_INTERRUPTIBLE;
	schedule_timeout(n);
}

void in_child(int (*fn)(void *), void *arg = nullptr)
{
	int pid = kernel_thread(fn, arg, CLONE_FS | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT(pid > 0);
	unsigned status = 1;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 0);
}

// A partner thread sharing the caller's descriptors; join() waits for its end.
struct partner {
	int pid;
	task *volatile tsk = nullptr;
	partner(int (*fn)(void *), void *arg)
	{
		pid = kernel_thread(fn, arg, CLONE_FS | CLONE_FILES | SIGCHLD);
		KT_EXPECT(pid > 0);
	}
	void join()
	{
		unsigned status = 1;
		KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
		KT_EXPECT_EQ(status, 0);
	}
};

pipe_state *state_of(int fd)
{
	file *f = fget((unsigned)fd);
	pipe_state *p = f ? f->f_dentry->d_inode->i_pipe : nullptr;
	if (f)
		fput(f);
	return p;
}

void set_nonblock(int fd, bool on)
{
	file *f = fget((unsigned)fd);
	if (on)
		f->f_flags |= O_NONBLOCK;
	else
		f->f_flags &= ~O_NONBLOCK;
	fput(f);
}

bool sigpipe_pending()
{
	return sigismember(&current->pending.signal, SIGPIPE);
}

// --- blocking and wake-up ---------------------------------------------------------------------

struct reader_args {
	int fd;
	task *volatile tsk;
	long first, second;
	char buf[16];
};

int blocked_reader(void *arg)
{
	auto *a = static_cast<reader_args *>(arg);
	a->tsk = current;
	a->first = sys_read((unsigned)a->fd, a->buf, sizeof(a->buf));
	a->second = sys_read((unsigned)a->fd, a->buf + 8, 8);
	return 0;
}

int read_blocks_until_written(void *)
{
	int fd[2];
	KT_EXPECT_EQ(do_pipe(fd), 0);
	static reader_args a;
	a = {};
	a.fd = fd[0];
	a.first = a.second = 99;
	partner r(blocked_reader, &a);
	sleep_ticks(3);
	// The reader sleeps in its read, counted as a waiting reader.
	KT_EXPECT(a.tsk && a.tsk->state == TASK_INTERRUPTIBLE);
	KT_EXPECT_EQ(state_of(fd[0])->waiting_readers, 1);
	KT_EXPECT_EQ(a.first, 99);
	KT_EXPECT_EQ(sys_write((unsigned)fd[1], "hello", 5), 5);
	sleep_ticks(3);
	KT_EXPECT_EQ(a.first, 5);
	KT_EXPECT(!memcmp(a.buf, "hello", 5));
	// Its second read waits again; closing the only write end wakes it with end of file.
	KT_EXPECT_EQ(a.second, 99);
	KT_EXPECT_EQ(sys_close((unsigned)fd[1]), 0);
	r.join();
	KT_EXPECT_EQ(a.second, 0);
	sys_close((unsigned)fd[0]);
	return 0;
}

KTEST(pipe_read_blocks_until_a_writer_writes_or_closes)
{
	in_child(read_blocks_until_written);
}

// --- atomic writes and writes in pieces --------------------------------------------------------

struct writer_args {
	int fd;
	char c;
	long n;
	long result;
};

int page_writer(void *arg)
{
	auto *a = static_cast<writer_args *>(arg);
	static char bufs[2][PIPE_SIZE];
	char *b = bufs[a->c == 'b'];
	memset(b, a->c, sizeof(bufs[0]));
	a->result = sys_write((unsigned)a->fd, b, (size_t)a->n);
	return 0;
}

int page_writes_are_atomic(void *)
{
	int fd[2];
	KT_EXPECT_EQ(do_pipe(fd), 0);
	// Non-blocking: a page fits an empty pipe at once; one byte more does not.
	set_nonblock(fd[1], true);
	static char buf[PIPE_SIZE + 1];
	memset(buf, 'x', sizeof(buf));
	KT_EXPECT_EQ(sys_write((unsigned)fd[1], buf, PIPE_SIZE), PIPE_SIZE);
	KT_EXPECT_EQ(sys_write((unsigned)fd[1], buf, 1), -EAGAIN);
	KT_EXPECT_EQ(sys_read((unsigned)fd[0], buf, 3), 3);
	// Three bytes free: a write of four waits for room for all of it (here: EAGAIN), not
	// for three.
	KT_EXPECT_EQ(sys_write((unsigned)fd[1], buf, 4), -EAGAIN);
	KT_EXPECT_EQ(sys_write((unsigned)fd[1], "abc", 3), 3);
	set_nonblock(fd[1], false);

	// Two blocking writers of a whole page each wait for the full pipe to drain; their pages
	// come out one after the other, never mixed, whatever the reader's pieces.
	static writer_args wa, wb;
	wa = {fd[1], 'a', PIPE_SIZE, 0};
	wb = {fd[1], 'b', PIPE_SIZE, 0};
	partner pa(page_writer, &wa), pb(page_writer, &wb);
	sleep_ticks(3);
	KT_EXPECT_EQ(state_of(fd[0])->waiting_writers, 2);
	static char got[3 * PIPE_SIZE];
	long total = 0;
	while (total < 3 * PIPE_SIZE) {
		long n = sys_read((unsigned)fd[0], got + total, 100);
		if (n <= 0)
			break;
		total += n;
	}
	KT_EXPECT_EQ(total, 3 * PIPE_SIZE);
	pa.join();
	pb.join();
	KT_EXPECT_EQ(wa.result, PIPE_SIZE);
	KT_EXPECT_EQ(wb.result, PIPE_SIZE);
	bool first_filler = true;
	for (int k = 0; k < PIPE_SIZE - 3; k++)
		first_filler &= got[k] == 'x';
	KT_EXPECT(first_filler && !memcmp(got + PIPE_SIZE - 3, "abc", 3));
	char c1 = got[PIPE_SIZE], c2 = got[2 * PIPE_SIZE];
	KT_EXPECT((c1 == 'a' && c2 == 'b') || (c1 == 'b' && c2 == 'a'));
	int mixed = 0;
	for (int k = 0; k < PIPE_SIZE; k++)
		mixed += (got[PIPE_SIZE + k] != c1) + (got[2 * PIPE_SIZE + k] != c2);
	KT_EXPECT_EQ(mixed, 0);
	sys_close((unsigned)fd[0]);
	sys_close((unsigned)fd[1]);
	return 0;
}

KTEST(pipe_writes_up_to_a_page_are_atomic)
{
	in_child(page_writes_are_atomic);
}

char pattern[10000];

int big_writer(void *arg)
{
	auto *a = static_cast<writer_args *>(arg);
	a->result = sys_write((unsigned)a->fd, pattern, (size_t)a->n);
	return 0;
}

int large_write_in_pieces(void *)
{
	for (unsigned k = 0; k < sizeof(pattern); k++)
		pattern[k] = (char)(k * 7 + k / 251);
	int fd[2];
	KT_EXPECT_EQ(do_pipe(fd), 0);
	static writer_args w;
	w = {fd[1], 0, 10000, 0};
	partner pw(big_writer, &w);
	static char got[10000];
	long total = 0, reads = 0;
	while (total < 10000) {
		long n = sys_read((unsigned)fd[0], got + total, 100);
		if (n <= 0)
			break;
		total += n;
		reads++;
	}
	pw.join();
	KT_EXPECT_EQ(w.result, 10000);
	KT_EXPECT_EQ(total, 10000);
	KT_EXPECT_EQ(reads, 100);
	KT_EXPECT(!memcmp(got, pattern, sizeof(got)));
	// Non-blocking, the same write stops at what fits.
	set_nonblock(fd[1], true);
	KT_EXPECT_EQ(sys_write((unsigned)fd[1], pattern, 10000), PIPE_SIZE);
	KT_EXPECT_EQ(sys_write((unsigned)fd[1], pattern, 10000), -EAGAIN);
	sys_close((unsigned)fd[0]);
	sys_close((unsigned)fd[1]);
	return 0;
}

KTEST(pipe_large_write_goes_in_pieces_and_nonblocking_stops_at_a_page)
{
	in_child(large_write_in_pieces);
}

// --- no reader, no writer ---------------------------------------------------------------------

int read_then_close(void *arg)
{
	auto *a = static_cast<reader_args *>(arg);
	a->first = sys_read((unsigned)a->fd, a->buf, 10);
	sleep_ticks(2);
	sys_close((unsigned)a->fd);
	return 0;
}

int epipe_and_sigpipe(void *)
{
	int fd[2];
	KT_EXPECT_EQ(do_pipe(fd), 0);
	KT_EXPECT_EQ(sys_close((unsigned)fd[0]), 0);
	KT_EXPECT(!sigpipe_pending());
	KT_EXPECT_EQ(sys_write((unsigned)fd[1], "x", 1), -EPIPE);
	KT_EXPECT(sigpipe_pending());
	flush_signals(current);
	sys_close((unsigned)fd[1]);

	// The reader goes while a large write waits: the bytes that went in are the result and
	// no signal is sent.
	KT_EXPECT_EQ(do_pipe(fd), 0);
	static reader_args a;
	a = {};
	a.fd = fd[0];
	// The partner's close of the shared read end is this table's only read end: the pipe
	// keeps no reader.
	partner r(read_then_close, &a);
	static char big[10000];
	long n = sys_write((unsigned)fd[1], big, sizeof(big));
	r.join();
	KT_EXPECT_EQ(a.first, 10);
	KT_EXPECT_EQ(n, PIPE_SIZE + 10);
	KT_EXPECT(!sigpipe_pending());
	KT_EXPECT_EQ(sys_write((unsigned)fd[1], big, 1), -EPIPE);
	KT_EXPECT(sigpipe_pending());
	flush_signals(current);
	sys_close((unsigned)fd[1]);
	return 0;
}

KTEST(pipe_write_without_reader_gives_epipe_and_sigpipe)
{
	in_child(epipe_and_sigpipe);
}

int ends_names_and_ioctl(void *)
{
	int lowest = get_unused_fd();
	put_unused_fd((unsigned)lowest);
	int fd[2];
	KT_EXPECT_EQ(do_pipe(fd), 0);
	// The two lowest free descriptors, the read end first.
	KT_EXPECT_EQ(fd[0], lowest);
	KT_EXPECT_EQ(fd[1], lowest + 1);
	file *r = fget((unsigned)fd[0]);
	inode *i = r->f_dentry->d_inode;
	char name[16];
	snprintf(name, sizeof(name), "[%lu]", (unsigned long)i->i_ino);
	KT_EXPECT(!strcmp((const char *)r->f_dentry->d_name.name, name));
	KT_EXPECT_EQ(r->f_dentry->d_name.hash, i->i_ino);
	KT_EXPECT_EQ(i->i_mode, S_IFIFO | 0600);
	KT_EXPECT_EQ(i->i_sb->s_magic, PIPEFS_MAGIC);
	KT_EXPECT(r->f_vfsmnt == pipe_mnt);
	KT_EXPECT(r->f_op == &read_pipe_fops && r->f_mode == FMODE_READ);
	fput(r);

	static char buf[16];
	// Empty with a writer: non-blocking reads give EAGAIN.
	set_nonblock(fd[0], true);
	KT_EXPECT_EQ(sys_read((unsigned)fd[0], buf, 4), -EAGAIN);
	KT_EXPECT_EQ(sys_write((unsigned)fd[0], "x", 1), -EBADF);
	KT_EXPECT_EQ(sys_read((unsigned)fd[1], buf, 1), -EBADF);
	KT_EXPECT_EQ(sys_write((unsigned)fd[1], "0123456789", 10), 10);
	int avail = -1;
	KT_EXPECT_EQ(sys_ioctl((unsigned)fd[0], FIONREAD, (unsigned long)&avail), 0);
	KT_EXPECT_EQ(avail, 10);
	KT_EXPECT_EQ(sys_ioctl((unsigned)fd[0], 0x467e, (unsigned long)&avail), -EINVAL);
	KT_EXPECT_EQ(sys_lseek((unsigned)fd[0], 0, 0), -ESPIPE);
	KT_EXPECT_EQ(sys_pread((unsigned)fd[0], buf, 2, 0, 0), -ESPIPE);
	KT_EXPECT_EQ(sys_pwrite((unsigned)fd[1], buf, 2, 0, 0), -ESPIPE);
	KT_EXPECT_EQ(sys_read((unsigned)fd[0], buf, 0), 0);
	// The ring wraps: data that crosses the page end comes out in order.
	KT_EXPECT_EQ(sys_read((unsigned)fd[0], buf, 10), 10);
	static char fill[PIPE_SIZE];
	memset(fill, 'f', sizeof(fill));
	KT_EXPECT_EQ(sys_write((unsigned)fd[1], fill, PIPE_SIZE - 6), PIPE_SIZE - 6);
	KT_EXPECT_EQ(sys_read((unsigned)fd[0], fill, PIPE_SIZE - 8), PIPE_SIZE - 8);
	KT_EXPECT_EQ(sys_write((unsigned)fd[1], "ABCDEFGHIJ", 10), 10);
	KT_EXPECT_EQ(state_of(fd[0])->start, PIPE_SIZE - 8 + 0u);
	KT_EXPECT_EQ(sys_read((unsigned)fd[0], buf, 16), 12);
	KT_EXPECT(!memcmp(buf, "ffABCDEFGHIJ", 12));
	// Writer gone: end of file, also non-blocking.
	KT_EXPECT_EQ(sys_close((unsigned)fd[1]), 0);
	KT_EXPECT_EQ(sys_read((unsigned)fd[0], buf, 4), 0);
	set_nonblock(fd[0], false);
	KT_EXPECT_EQ(sys_read((unsigned)fd[0], buf, 4), 0);
	sys_close((unsigned)fd[0]);
	return 0;
}

KTEST(pipe_ends_names_ioctl_seek_and_end_of_file)
{
	in_child(ends_names_and_ioctl);
}

// --- the descriptor's file for the length of a call ------------------------------------------

int reader_of_one(void *arg)
{
	auto *a = static_cast<reader_args *>(arg);
	a->tsk = current;
	a->first = sys_read((unsigned)a->fd, a->buf, sizeof(a->buf));
	return 0;
}

int sharer_closes_during_read(void *)
{
	int fd[2];
	KT_EXPECT_EQ(do_pipe(fd), 0);
	pipe_state *p = state_of(fd[0]);
	static reader_args a;
	a = {};
	a.fd = fd[0];
	a.first = 99;
	partner r(reader_of_one, &a);
	sleep_ticks(3);
	KT_EXPECT(a.tsk && a.tsk->state == TASK_INTERRUPTIBLE);
	// The descriptor goes, but the sleeping read holds the read end: still a reader, so the
	// write neither fails nor raises SIGPIPE, and the read gets its byte.
	KT_EXPECT_EQ(sys_close((unsigned)fd[0]), 0);
	KT_EXPECT_EQ(p->readers, 1);
	KT_EXPECT_EQ(sys_write((unsigned)fd[1], "x", 1), 1);
	KT_EXPECT(!sigpipe_pending());
	r.join();
	KT_EXPECT_EQ(a.first, 1);
	KT_EXPECT_EQ(a.buf[0], 'x');
	// The read's return released the end.
	KT_EXPECT_EQ(sys_write((unsigned)fd[1], "y", 1), -EPIPE);
	flush_signals(current);
	sys_close((unsigned)fd[1]);
	return 0;
}

KTEST(pipe_read_keeps_its_end_when_a_sharing_thread_closes_the_descriptor)
{
	in_child(sharer_closes_during_read);
}

// Each transfer call on a pipe's ends leaves both ends with the one reference the table holds,
// and a descriptor that is empty or beyond the table is EBADF: run by a table of one user and
// by a table shared with another thread (which take their files differently).
int transfers_leave_the_references(void *)
{
	int fd[2];
	KT_EXPECT_EQ(do_pipe(fd), 0);
	file *ends[2] = {current->files->fd[fd[0]], current->files->fd[fd[1]]};
	static char buf[8];
	iovec v[2] = {{(u32)(unsigned long)buf, 2}, {(u32)(unsigned long)(buf + 2), 2}};
	const unsigned max = (unsigned)current->files->max_fds;
	const unsigned empty = (unsigned)get_unused_fd();
	put_unused_fd(empty);
	struct {
		int which; // 0 read, 1 write, 2 readv, 3 writev
		unsigned fd;
		long result;
	} cases[] = {
		{1, (unsigned)fd[1], 4}, {0, (unsigned)fd[0], 4},   {3, (unsigned)fd[1], 4},
		{2, (unsigned)fd[0], 4}, {0, (unsigned)fd[1], -EBADF}, {1, (unsigned)fd[0], -EBADF},
		{2, (unsigned)fd[1], -EBADF}, {3, (unsigned)fd[0], -EBADF}, {0, empty, -EBADF},
		{1, empty, -EBADF},       {2, max, -EBADF},           {3, max, -EBADF},
		{1, 0x7fffffff, -EBADF},
	};
	for (auto &c : cases) {
		long r = c.which == 0	? sys_read(c.fd, buf, 4)
			 : c.which == 1 ? sys_write(c.fd, "abcd", 4)
			 : c.which == 2 ? sys_readv(c.fd, v, 2)
					: sys_writev(c.fd, v, 2);
		KT_EXPECT_EQ(r, c.result);
		KT_EXPECT_EQ(ends[0]->f_count, 1);
		KT_EXPECT_EQ(ends[1]->f_count, 1);
	}
	sys_close((unsigned)fd[0]);
	sys_close((unsigned)fd[1]);
	return 0;
}

int transfers_in_a_shared_table(void *)
{
	partner t(transfers_leave_the_references, nullptr);
	t.join();
	return 0;
}

KTEST(pipe_transfers_leave_one_reference_on_a_private_and_a_shared_table)
{
	in_child(transfers_leave_the_references);
	in_child(transfers_in_a_shared_table);
}

KTEST(pipe_poll_masks_follow_the_buffer_and_the_ends)
{
	struct result {
		unsigned empty, full, no_writer, no_reader;
	};
	static result res;
	in_child([](void *) {
		int fd[2];
		KT_EXPECT_EQ(do_pipe(fd), 0);
		file *r = fget((unsigned)fd[0]), *w = fget((unsigned)fd[1]);
		res.empty = r->f_op->poll(r, nullptr);
		sys_write((unsigned)fd[1], "x", 1);
		res.full = w->f_op->poll(w, nullptr);
		fput(w);
		sys_close((unsigned)fd[1]);
		res.no_writer = r->f_op->poll(r, nullptr);
		sys_read((unsigned)fd[0], (char *)&res.no_reader, 1);
		int fd2[2];
		KT_EXPECT_EQ(do_pipe(fd2), 0);
		sys_close((unsigned)fd2[0]);
		file *w2 = fget((unsigned)fd2[1]);
		res.no_reader = w2->f_op->poll(w2, nullptr);
		fput(w2);
		fput(r);
		sys_close((unsigned)fd[0]);
		sys_close((unsigned)fd2[1]);
		return 0;
	});
	KT_EXPECT_EQ(res.empty, POLLOUT);
	KT_EXPECT_EQ(res.full, POLLIN | POLLRDNORM);
	KT_EXPECT_EQ(res.no_writer, POLLIN | POLLRDNORM | POLLHUP);
	KT_EXPECT_EQ(res.no_reader, POLLOUT | POLLERR);
}

// --- named pipes ---------------------------------------------------------------------------------

struct opener_args {
	int flags;
	task *volatile tsk;
	volatile long fd;
};

int fifo_opener(void *arg)
{
	auto *a = static_cast<opener_args *>(arg);
	a->tsk = current;
	a->fd = sys_open("/fifo", a->flags, 0);
	return 0;
}

inode *fifo_inode()
{
	lookup_state nd;
	if (user_path_walk("/fifo", &nd))
		return nullptr;
	inode *i = nd.dentry->d_inode;
	path_release(&nd);
	return i;
}

int fifo_rules(void *)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mknod("/fifo", S_IFIFO | 0666, 0), 0);
	inode *i = fifo_inode();
	KT_EXPECT(i && i->i_fop == &def_fifo_fops && !i->i_pipe);
	// A non-blocking writer with no reader: ENXIO, and no buffer is left behind.
	KT_EXPECT_EQ(sys_open("/fifo", O_WRONLY | O_NONBLOCK, 0), -ENXIO);
	KT_EXPECT(!i->i_pipe);
	// Access mode 3 opens neither end: EINVAL, and no buffer is left behind either.
	KT_EXPECT_EQ(sys_open("/fifo", 3 | O_NONBLOCK, 0), -EINVAL);
	KT_EXPECT_EQ(sys_open("/fifo", 3, 0), -EINVAL);
	KT_EXPECT(!i->i_pipe);
	// A non-blocking reader opens alone and sees no hang-up until a writer has come and gone.
	long rd = sys_open("/fifo", O_RDONLY | O_NONBLOCK, 0);
	KT_EXPECT(rd >= 0);
	file *rf = fget((unsigned)rd);
	KT_EXPECT(rf->f_op == &read_fifo_fops);
	// Refused beside a reader, it leaves the reader's buffer and counts alone.
	KT_EXPECT_EQ(sys_open("/fifo", 3, 0), -EINVAL);
	KT_EXPECT(i->i_pipe && i->i_pipe->readers == 1 && i->i_pipe->writers == 0);
	KT_EXPECT_EQ(rf->f_op->poll(rf, nullptr), POLLOUT);
	long wr = sys_open("/fifo", O_WRONLY | O_NONBLOCK, 0);
	KT_EXPECT(wr >= 0);
	KT_EXPECT_EQ(sys_write((unsigned)wr, "abc", 3), 3);
	KT_EXPECT_EQ(sys_close((unsigned)wr), 0);
	KT_EXPECT_EQ(rf->f_op->poll(rf, nullptr), POLLIN | POLLRDNORM | POLLHUP);
	fput(rf);
	static char buf[8];
	KT_EXPECT_EQ(sys_read((unsigned)rd, buf, 8), 3);
	KT_EXPECT_EQ(sys_read((unsigned)rd, buf, 8), 0);
	KT_EXPECT_EQ(sys_close((unsigned)rd), 0);
	// The last close frees the buffer; a read-write open never waits.
	KT_EXPECT(!i->i_pipe);
	long rw = sys_open("/fifo", O_RDWR, 0);
	KT_EXPECT(rw >= 0);
	KT_EXPECT(i->i_pipe && i->i_pipe->readers == 1 && i->i_pipe->writers == 1);
	// A write stamps the FIFO's change and modification times, except on a filesystem
	// mounted read-only, where the inode must not become dirty.
	i->i_mtime = i->i_ctime = 1;
	i->i_sb->s_flags |= MS_RDONLY;
	KT_EXPECT_EQ(sys_write((unsigned)rw, "zz", 2), 2);
	i->i_sb->s_flags &= ~MS_RDONLY;
	KT_EXPECT(i->i_mtime == 1 && i->i_ctime == 1);
	KT_EXPECT_EQ(sys_read((unsigned)rw, buf, 8), 2);
	KT_EXPECT_EQ(sys_write((unsigned)rw, "zz", 2), 2);
	KT_EXPECT(i->i_mtime == (u32)xtime.tv_sec && i->i_ctime == (u32)xtime.tv_sec);
	KT_EXPECT_EQ(sys_read((unsigned)rw, buf, 8), 2);
	KT_EXPECT_EQ(sys_close((unsigned)rw), 0);
	KT_EXPECT(!i->i_pipe);

	// A blocking reader waits for a writer's open.
	static opener_args a;
	a = {O_RDONLY, nullptr, 99};
	partner pr(fifo_opener, &a);
	sleep_ticks(3);
	KT_EXPECT(a.tsk && a.tsk->state == TASK_INTERRUPTIBLE);
	KT_EXPECT_EQ(a.fd, 99);
	wr = sys_open("/fifo", O_WRONLY, 0); // a reader is there: no wait
	KT_EXPECT(wr >= 0);
	pr.join();
	KT_EXPECT(a.fd >= 0);
	sys_close((unsigned)a.fd);
	sys_close((unsigned)wr);
	KT_EXPECT(!i->i_pipe);

	// A blocking writer waits too, and a signal ends its wait with the restart code and
	// leaves no buffer behind.
	a = {O_WRONLY, nullptr, 99};
	partner pw(fifo_opener, &a);
	sleep_ticks(3);
	KT_EXPECT(a.tsk && a.tsk->state == TASK_INTERRUPTIBLE);
	KT_EXPECT(i->i_pipe && i->i_pipe->writers == 1);
	send_sig(SIGUSR1, a.tsk, 1);
	pw.join();
	KT_EXPECT_EQ(a.fd, -ERESTARTSYS);
	KT_EXPECT(!i->i_pipe);
	return 0;
}

KTEST(fifo_open_rules_and_partners)
{
	in_child(fifo_rules);
}

} // namespace

// --- from user mode ---------------------------------------------------------------------------

extern "C" char ktest_user_pipe_user[], ktest_user_pipe_user_end[];

KTEST(pipe_from_user_mode_registers_efault_and_sigpipe)
{
	const user_region ro = {0x20000000, PAGE_SIZE, prot_read | prot_write, map_private};
	user_image img = {ktest_user_pipe_user, ktest_user_pipe_user_end, &ro, 1};
	user_process up;
	KT_EXPECT(up.start(img));
	if (!up.tsk())
		return;
	// Killed by SIGPIPE once it was unblocked.
	KT_EXPECT_EQ(up.wait_exit(), SIGPIPE);
	volatile u32 *r = up.shared();
	// The read end in v0, the write end in v1, no error.
	KT_EXPECT(r[2] < 20 && r[3] == r[2] + 1);
	KT_EXPECT_EQ(r[4], 0);
	KT_EXPECT_EQ(r[5], 2);
	KT_EXPECT_EQ(r[6], 2);
	KT_EXPECT_EQ(r[7], 'h' | 'i' << 8);
	// Results that cannot be copied out are an error, not a silent success.
	KT_EXPECT_EQ((s32)r[8], -EFAULT);
	KT_EXPECT_EQ(r[12], 1u << 20);
	KT_EXPECT_EQ((s32)r[9], -EFAULT);
	KT_EXPECT_EQ((s32)r[10], -EPIPE);
	KT_EXPECT_EQ(r[11], 1);
	// The program shared this table: its write end is still open here.
	KT_EXPECT_EQ(sys_close(r[3]), 0);
}
