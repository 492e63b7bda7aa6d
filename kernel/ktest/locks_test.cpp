// In-kernel tests of file locks on the test-only filesystem of namefs_fixture.h: POSIX lock
// splitting and merging, F_GETLK answers, deadlock detection and blocking between two
// processes (kernel threads with descriptor tables of their own), flock conversion, the
// descriptor-mode checks, mandatory locks in the way of read, write and truncate, lease breaks
// with their time-out, and the text of /proc/locks.
#include "ktest.h"
#include "namefs_fixture.h"
#include "user_mode.h"

#include <abi/fcntl.h>
#include <abi/signal.h>
#include <tavro/completion.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/locks.h>
#include <tavro/namei.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/string.h>
#include <tavro/timer.h>

namespace {

constexpr s64 eof = OFFSET_MAX;

inode *inode_of(const char *name)
{
	lookup_state nd;
	if (user_path_walk_link(name, &nd))
		return nullptr;
	inode *i = nd.dentry->d_inode;
	path_release(&nd);
	return i;
}

long setlk(long fd, unsigned cmd, int type, s32 start, s32 len, int whence = 0)
{
	flock rec = {};
	rec.l_type = (s16)type;
	rec.l_whence = (s16)whence;
	rec.l_start = start;
	rec.l_len = len;
	return sys_fcntl((unsigned)fd, cmd, (unsigned long)&rec);
}

long setlk64(long fd, unsigned cmd, int type, s64 start, s64 len)
{
	flock64 rec = {};
	rec.l_type = (s16)type;
	rec.l_start = start;
	rec.l_len = len;
	return sys_fcntl64((unsigned)fd, cmd, (unsigned long)&rec);
}

// F_GETLK's answer to a request.
struct getlk_result {
	long error;
	flock rec;
};
getlk_result getlk(long fd, int type, s32 start, s32 len)
{
	getlk_result r = {};
	r.rec.l_type = (s16)type;
	r.rec.l_start = start;
	r.rec.l_len = len;
	r.rec.l_pid = -7;
	r.error = sys_fcntl((unsigned)fd, F_GETLK, (unsigned long)&r.rec);
	return r;
}

// One lock as a test expects it on the inode's chain.
struct span {
	int type;
	s64 start, end;
};

// Whether the inode's chain holds exactly these POSIX locks, in this order; on a mismatch the
// chain is printed.
bool chain_is(inode *i, const span *want, unsigned n, const char *what)
{
	unsigned k = 0;
	bool same = true;
	for (file_lock *fl = i->i_flock; fl; fl = fl->fl_next, ++k) {
		if (k >= n || !(fl->fl_flags & FL_POSIX) || fl->fl_type != want[k].type ||
		    fl->fl_start != want[k].start || fl->fl_end != want[k].end)
			same = false;
	}
	if (same && k == n)
		return true;
	k = 0;
	for (file_lock *fl = i->i_flock; fl; fl = fl->fl_next, ++k)
		printk("# %s: lock %u: type %d %lld-%lld\n", what, k, fl->fl_type, fl->fl_start,
		       fl->fl_end);
	return false;
}

unsigned list_length(list_node *head)
{
	unsigned n = 0;
	for (list_node *p = head->next; p != head; p = p->next)
		++n;
	return n;
}

// A child thread with a descriptor table of its own (so a lock owner of its own) that shares
// the filesystem context; waits for it. Its status is returned.
int start_child(int (*fn)(void *), void *arg)
{
	return kernel_thread(fn, arg, CLONE_FS | SIGCHLD);
}
unsigned wait_child(int pid)
{
	unsigned status = ~0u;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	return status;
}

// Sleeps a tick at a time until cond() holds, at most max_ticks: whether it held. (Sleeping,
// not yielding, lets a new thread run even when two others keep yielding to each other.)
template <class F> bool yield_until(F cond, int max_ticks = 200)
{
	for (int n = 0; n < max_ticks; ++n) {
		if (cond())
			return true;
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout(1);
	}
	return cond();
}

// --- splitting and merging ------------------------------------------------------------------

struct request {
	int type;
	s32 start, len; // len 0: to the end of the file
};

KTEST(locks_posix_split_and_merge_table)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mknod("/f", S_IFREG | 0644, 0), 0);
	inode *i = inode_of("/f");
	long fd = sys_open("/f", O_RDWR, 0);
	KT_EXPECT(fd >= 0);
	const struct {
		const char *what;
		request req[3];
		unsigned nreq;
		span want[3];
		unsigned nwant;
	} cases[] = {
		{"adjacent write locks merge",
		 {{F_WRLCK, 0, 10}, {F_WRLCK, 10, 10}},
		 2,
		 {{F_WRLCK, 0, 19}},
		 1},
		{"an unlock in the middle splits",
		 {{F_WRLCK, 0, 20}, {F_UNLCK, 5, 10}},
		 2,
		 {{F_WRLCK, 0, 4}, {F_WRLCK, 15, 19}},
		 2},
		{"a read lock inside a write lock",
		 {{F_WRLCK, 0, 20}, {F_RDLCK, 5, 5}},
		 2,
		 {{F_WRLCK, 0, 4}, {F_RDLCK, 5, 9}, {F_WRLCK, 10, 19}},
		 3},
		{"a bridge merges three into one",
		 {{F_RDLCK, 0, 10}, {F_RDLCK, 20, 10}, {F_RDLCK, 10, 10}},
		 3,
		 {{F_RDLCK, 0, 29}},
		 1},
		{"apart locks stay sorted by start",
		 {{F_WRLCK, 10, 10}, {F_WRLCK, 0, 5}},
		 2,
		 {{F_WRLCK, 0, 4}, {F_WRLCK, 10, 19}},
		 2},
		{"to the end of the file twice",
		 {{F_WRLCK, 0, 0}, {F_WRLCK, 10, 0}},
		 2,
		 {{F_WRLCK, 0, eof}},
		 1},
		{"an abutting lock joins one to the end",
		 {{F_WRLCK, 10, 0}, {F_WRLCK, 0, 10}},
		 2,
		 {{F_WRLCK, 0, eof}},
		 1},
		{"an unlock wider than the lock", {{F_WRLCK, 10, 10}, {F_UNLCK, 0, 100}}, 2, {}, 0},
		{"a write lock over a read lock's tail",
		 {{F_RDLCK, 0, 10}, {F_WRLCK, 5, 10}},
		 2,
		 {{F_RDLCK, 0, 4}, {F_WRLCK, 5, 14}},
		 2},
		{"a read lock over a whole write lock",
		 {{F_WRLCK, 5, 5}, {F_RDLCK, 0, 20}},
		 2,
		 {{F_RDLCK, 0, 19}},
		 1},
		{"an unlock across two locks",
		 {{F_WRLCK, 0, 10}, {F_WRLCK, 20, 10}, {F_UNLCK, 5, 20}},
		 3,
		 {{F_WRLCK, 0, 4}, {F_WRLCK, 25, 29}},
		 2},
		{"a hole in a lock to the end",
		 {{F_WRLCK, 100, 0}, {F_UNLCK, 200, 100}},
		 2,
		 {{F_WRLCK, 100, 199}, {F_WRLCK, 300, eof}},
		 2},
		{"the same range with another type",
		 {{F_WRLCK, 0, 10}, {F_RDLCK, 0, 10}},
		 2,
		 {{F_RDLCK, 0, 9}},
		 1},
		{"an unlock of nothing", {{F_UNLCK, 0, 0}}, 1, {}, 0},
	};
	for (auto &c : cases) {
		KT_EXPECT_EQ(setlk(fd, F_SETLK, F_UNLCK, 0, 0), 0);
		for (unsigned k = 0; k < c.nreq; ++k) {
			long r = setlk(fd, F_SETLK, c.req[k].type, c.req[k].start, c.req[k].len);
			if (r)
				ktest_fail(__FILE__, __LINE__, "%s: request %u: %ld", c.what, k, r);
		}
		if (!chain_is(i, c.want, c.nwant, c.what))
			ktest_fail(__FILE__, __LINE__, "%s: wrong locks", c.what);
		// Every active lock is on the global list, and no request is left waiting.
		KT_EXPECT_EQ(list_length(&file_lock_list), c.nwant);
		KT_EXPECT_EQ(list_length(&blocked_list), 0);
	}
	// Positions relative to the file position and to the size.
	file *f = fget((unsigned)fd);
	f->f_pos = 50;
	i->i_size = 1000;
	fput(f);
	KT_EXPECT_EQ(setlk(fd, F_SETLK, F_UNLCK, 0, 0), 0);
	KT_EXPECT_EQ(setlk(fd, F_SETLK, F_WRLCK, -10, 5, 1), 0);
	KT_EXPECT_EQ(setlk(fd, F_SETLK, F_RDLCK, -1, 1, 2), 0);
	const span rel[] = {{F_WRLCK, 40, 44}, {F_RDLCK, 999, 999}};
	KT_EXPECT(chain_is(i, rel, 2, "relative"));
	KT_EXPECT_EQ(setlk(fd, F_SETLK, F_WRLCK, -51, 1, 1), -EINVAL); // before the start
	KT_EXPECT_EQ(setlk(fd, F_SETLK, F_WRLCK, 0, -1), -EINVAL);
	KT_EXPECT_EQ(setlk(fd, F_SETLK, F_WRLCK, 0, 1, 3), -EINVAL);
	KT_EXPECT_EQ(setlk(fd, F_SETLK, 3, 0, 1), -EINVAL);
	KT_EXPECT_EQ(setlk64(fd, F_SETLK64, F_WRLCK, 0x7ffffffffffffff0ll, 0x20), -EOVERFLOW);
	// Closing the descriptor releases them all.
	KT_EXPECT_EQ(sys_close((unsigned)fd), 0);
	KT_EXPECT(!i->i_flock);
	KT_EXPECT_EQ(list_length(&file_lock_list), 0);
}

// --- two owners -----------------------------------------------------------------------------

struct two {
	long fd;
	completion held, done;
	long result[4];
	u32 ticks;
};

// The other owner: read lock 0-9, write locks 20-29 and from 100 to the end.
int other_holds_three(void *arg)
{
	two *t = static_cast<two *>(arg);
	t->result[0] = setlk(t->fd, F_SETLK, F_RDLCK, 0, 10);
	t->result[1] = setlk(t->fd, F_SETLK, F_WRLCK, 20, 10);
	t->result[2] = setlk(t->fd, F_SETLK, F_WRLCK, 100, 0);
	complete(&t->held);
	wait_for_completion(&t->done);
	return 0; // the exit closes the descriptors, and with them the locks
}

KTEST(locks_getlk_answers)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mknod("/f", S_IFREG | 0644, 0), 0);
	inode *i = inode_of("/f");
	static two t;
	t.fd = sys_open("/f", O_RDWR, 0);
	init_completion(&t.held);
	init_completion(&t.done);
	int pid = start_child(other_holds_three, &t);
	wait_for_completion(&t.held);
	KT_EXPECT(t.result[0] == 0 && t.result[1] == 0 && t.result[2] == 0);
	KT_EXPECT_EQ(setlk(t.fd, F_SETLK, F_WRLCK, 50, 10), 0); // this owner's own
	const struct {
		const char *what;
		int type;
		s32 start, len;
		int type_back;
		s32 start_back, len_back;
		bool other;
	} cases[] = {
		{"a read request against a read lock", F_RDLCK, 0, 10, F_UNLCK, 0, 10, false},
		{"a write request against a read lock", F_WRLCK, 5, 1, F_RDLCK, 0, 10, true},
		{"a read request against a write lock", F_RDLCK, 25, 6, F_WRLCK, 20, 10, true},
		{"a request in a gap", F_WRLCK, 40, 10, F_UNLCK, 40, 10, false},
		{"a request against one's own lock", F_WRLCK, 50, 10, F_UNLCK, 50, 10, false},
		{"a lock to the end of the file", F_RDLCK, 200, 0, F_WRLCK, 100, 0, true},
		{"the first conflict of several", F_WRLCK, 0, 0, F_RDLCK, 0, 10, true},
	};
	for (auto &c : cases) {
		getlk_result r = getlk(t.fd, c.type, c.start, c.len);
		bool ok = r.error == 0 && r.rec.l_type == c.type_back;
		if (c.other)
			ok = ok && r.rec.l_start == c.start_back && r.rec.l_len == c.len_back &&
			     r.rec.l_whence == 0 && r.rec.l_pid == pid;
		if (!ok)
			ktest_fail(__FILE__, __LINE__, "%s: %ld, type %d %d+%d pid %d", c.what,
				   r.error, r.rec.l_type, r.rec.l_start, r.rec.l_len, r.rec.l_pid);
	}
	KT_EXPECT_EQ(getlk(t.fd, F_UNLCK, 0, 1).error, -EINVAL);
	KT_EXPECT_EQ(getlk(t.fd, 5, 0, 1).error, -EINVAL);
	KT_EXPECT_EQ(getlk(77, F_RDLCK, 0, 1).error, -EBADF);
	// The other owner's locks conflict with setting, too; this owner's stays.
	KT_EXPECT_EQ(setlk(t.fd, F_SETLK, F_WRLCK, 9, 1), -EAGAIN);
	KT_EXPECT_EQ(setlk(t.fd, F_SETLK, F_RDLCK, 0, 10), 0);
	complete(&t.done);
	KT_EXPECT_EQ(wait_child(pid), 0);
	// The child's exit released its locks; this owner's are what is left.
	const span mine[] = {{F_RDLCK, 0, 9}, {F_WRLCK, 50, 59}};
	KT_EXPECT(chain_is(i, mine, 2, "after the exit"));
	sys_close((unsigned)t.fd);
	KT_EXPECT(!i->i_flock);
}

// Holds 10-19, then waits for 0-9, which the parent holds.
int waits_for_parent(void *arg)
{
	two *t = static_cast<two *>(arg);
	t->result[0] = setlk(t->fd, F_SETLK, F_WRLCK, 10, 10);
	complete(&t->held);
	u32 before = jiffies;
	t->result[1] = setlk(t->fd, F_SETLKW, F_WRLCK, 0, 10);
	t->ticks = jiffies - before;
	wait_for_completion(&t->done);
	return 0;
}

KTEST(locks_deadlock_and_waiting)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mknod("/f", S_IFREG | 0644, 0), 0);
	inode *i = inode_of("/f");
	static two t;
	t.fd = sys_open("/f", O_RDWR, 0);
	t.result[1] = 99;
	init_completion(&t.held);
	init_completion(&t.done);
	KT_EXPECT_EQ(setlk(t.fd, F_SETLK, F_WRLCK, 0, 10), 0);
	int pid = start_child(waits_for_parent, &t);
	wait_for_completion(&t.held);
	KT_EXPECT(yield_until([] { return list_length(&blocked_list) == 1; }));
	KT_EXPECT_EQ(t.result[0], 0);
	KT_EXPECT_EQ(t.result[1], 99); // still waiting
	// The child waits for this owner: waiting for the child would close the cycle.
	KT_EXPECT_EQ(setlk(t.fd, F_SETLKW, F_WRLCK, 10, 10), -EDEADLK);
	KT_EXPECT_EQ(setlk(t.fd, F_SETLK, F_WRLCK, 10, 10), -EAGAIN);
	// The blocked request hangs on the lock it waits for.
	file_lock *mine = i->i_flock;
	while (mine && mine->fl_owner != current->files)
		mine = mine->fl_next;
	KT_EXPECT(mine && mine->fl_start == 0 && !mine->fl_block.empty());
	// Unlocking wakes it: the child gets 0-9, merged with its 10-19.
	current->state = TASK_INTERRUPTIBLE;
	schedule_timeout(3);
	KT_EXPECT_EQ(t.result[1], 99); // a few ticks later it still waits
	KT_EXPECT_EQ(setlk(t.fd, F_SETLK, F_UNLCK, 0, 10), 0);
	KT_EXPECT(yield_until([] { return t.result[1] != 99; }));
	KT_EXPECT_EQ(t.result[1], 0);
	KT_EXPECT(t.ticks >= 3);
	KT_EXPECT_EQ(list_length(&blocked_list), 0);
	const span theirs[] = {{F_WRLCK, 0, 19}};
	KT_EXPECT(chain_is(i, theirs, 1, "the child's"));
	complete(&t.done);
	KT_EXPECT_EQ(wait_child(pid), 0);
	KT_EXPECT(!i->i_flock);
	sys_close((unsigned)t.fd);
}

// --- descriptor modes and flock -------------------------------------------------------------

KTEST(locks_descriptor_modes)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mknod("/f", S_IFREG | 0644, 0), 0);
	long rd = sys_open("/f", O_RDONLY, 0), wr = sys_open("/f", O_WRONLY, 0);
	long none = sys_open("/f", 3, 0); // access mode 3: neither read nor write
	KT_EXPECT(rd >= 0 && wr >= 0 && none >= 0);
	const struct {
		const char *what;
		long result, expected;
	} cases[] = {
		{"a write lock on a read-only descriptor", setlk(rd, F_SETLK, F_WRLCK, 0, 1),
		 -EBADF},
		{"a read lock on a write-only descriptor", setlk(wr, F_SETLK, F_RDLCK, 0, 1),
		 -EBADF},
		{"a read lock on a read-only descriptor", setlk(rd, F_SETLK, F_RDLCK, 0, 1), 0},
		{"a write lock on a write-only descriptor", setlk(wr, F_SETLK, F_WRLCK, 5, 1), 0},
		{"a read lock, access mode 3", setlk(none, F_SETLK, F_RDLCK, 10, 1), -EBADF},
		{"a write lock, access mode 3", setlk(none, F_SETLK, F_WRLCK, 10, 1), -EBADF},
		{"an unlock, access mode 3", setlk(none, F_SETLK, F_UNLCK, 10, 1), 0},
		{"flock shared, access mode 3", sys_flock((unsigned)none, LOCK_SH), -EBADF},
		{"flock exclusive, access mode 3", sys_flock((unsigned)none, LOCK_EX), -EBADF},
		{"flock unlock, access mode 3", sys_flock((unsigned)none, LOCK_UN), 0},
		{"flock mandatory share, access mode 3",
		 sys_flock((unsigned)none, LOCK_MAND | LOCK_READ), 0},
		{"flock without an operation", sys_flock((unsigned)rd, 0), -EINVAL},
		{"flock shared and exclusive", sys_flock((unsigned)rd, LOCK_SH | LOCK_EX), -EINVAL},
		{"flock on a bad descriptor", sys_flock(77, LOCK_SH), -EBADF},
		{"a lease on a bad command value", sys_fcntl((unsigned)rd, F_SETLEASE, 7), -EINVAL},
	};
	for (auto &c : cases)
		if (c.result != c.expected)
			ktest_fail(__FILE__, __LINE__, "%s: %ld, not %ld", c.what, c.result,
				   c.expected);
	sys_close((unsigned)rd);
	sys_close((unsigned)wr);
	sys_close((unsigned)none);
	KT_EXPECT(!inode_of("/f")->i_flock);
}

KTEST(locks_flock_conversion_and_nonblocking)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mknod("/f", S_IFREG | 0644, 0), 0);
	inode *i = inode_of("/f");
	// Two opens: BSD locks belong to the open file, not to the process.
	long a = sys_open("/f", O_RDONLY, 0), b = sys_open("/f", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_flock((unsigned)a, LOCK_SH), 0);
	KT_EXPECT_EQ(sys_flock((unsigned)b, LOCK_SH | LOCK_NB), 0);
	KT_EXPECT_EQ(sys_flock((unsigned)a, LOCK_SH), 0); // the same type again
	KT_EXPECT_EQ(list_length(&file_lock_list), 2);
	KT_EXPECT_EQ(sys_flock((unsigned)b, LOCK_EX | LOCK_NB), -EAGAIN);
	// The conversion gave the old lock up first: b holds nothing now.
	KT_EXPECT(i->i_flock && !i->i_flock->fl_next &&
		  i->i_flock->fl_file == current->files->fd[a]);
	KT_EXPECT_EQ(sys_flock((unsigned)a, LOCK_EX | LOCK_NB), 0); // converts a
	KT_EXPECT(i->i_flock && !i->i_flock->fl_next && i->i_flock->fl_type == F_WRLCK &&
		  i->i_flock->fl_flags == FL_FLOCK && i->i_flock->fl_end == eof);
	KT_EXPECT_EQ(sys_flock((unsigned)b, LOCK_SH | LOCK_NB), -EAGAIN);
	// A mandatory-share lock never conflicts.
	KT_EXPECT_EQ(sys_flock((unsigned)b, LOCK_MAND | LOCK_READ | LOCK_NB), 0);
	KT_EXPECT_EQ(sys_flock((unsigned)b, LOCK_UN), 0);
	KT_EXPECT_EQ(sys_flock((unsigned)a, LOCK_UN), 0);
	KT_EXPECT(!i->i_flock);
	// A dup shares the open file and its lock; the lock goes with the last close.
	KT_EXPECT_EQ(sys_flock((unsigned)a, LOCK_EX), 0);
	long a2 = sys_dup((unsigned)a);
	sys_close((unsigned)a);
	KT_EXPECT(i->i_flock);
	KT_EXPECT_EQ(sys_flock((unsigned)b, LOCK_SH | LOCK_NB), -EAGAIN);
	sys_close((unsigned)a2);
	KT_EXPECT(!i->i_flock);
	// At the task's limit of locks, a BSD lock and a lease are refused; a POSIX lock is not.
	u32 saved = current->rlim[RLIMIT_LOCKS].rlim_cur;
	current->rlim[RLIMIT_LOCKS].rlim_cur = current->locks;
	KT_EXPECT_EQ(sys_flock((unsigned)b, LOCK_SH), -ENOLCK);
	KT_EXPECT_EQ(sys_fcntl((unsigned)b, F_SETLEASE, F_RDLCK), -ENOMEM);
	KT_EXPECT_EQ(setlk(b, F_SETLK, F_RDLCK, 0, 1), 0);
	current->rlim[RLIMIT_LOCKS].rlim_cur = saved;
	sys_close((unsigned)b);
	KT_EXPECT(!i->i_flock);
}

// Converts its shared lock to exclusive while the parent's shared lock is in the way.
struct converter {
	long fd;
	completion held;
	long result;
};
int convert_waiting(void *arg)
{
	converter *c = static_cast<converter *>(arg);
	long fd = sys_open("/f", O_RDONLY, 0);
	c->result = sys_flock((unsigned)fd, LOCK_SH);
	complete(&c->held);
	c->result = sys_flock((unsigned)fd, LOCK_EX); // waits for the parent's unlock
	sys_close((unsigned)fd);
	return 0;
}

KTEST(locks_flock_waits_for_unlock)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mknod("/f", S_IFREG | 0644, 0), 0);
	inode *i = inode_of("/f");
	long fd = sys_open("/f", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_flock((unsigned)fd, LOCK_SH), 0);
	static converter c;
	c.result = 99;
	init_completion(&c.held);
	int pid = start_child(convert_waiting, &c);
	wait_for_completion(&c.held);
	KT_EXPECT(yield_until([] { return list_length(&blocked_list) == 1; }));
	KT_EXPECT_EQ(c.result, 0); // still in the second call
	KT_EXPECT(i->i_flock && !i->i_flock->fl_block.empty());
	KT_EXPECT_EQ(sys_flock((unsigned)fd, LOCK_UN), 0);
	KT_EXPECT_EQ(wait_child(pid), 0);
	KT_EXPECT_EQ(c.result, 0);
	KT_EXPECT(!i->i_flock);
	sys_close((unsigned)fd);
}

// --- mandatory locking ----------------------------------------------------------------------

struct holder {
	long fd;
	completion held, go;
	int delay; // ticks before the unlock
};
int hold_then_unlock(void *arg)
{
	holder *h = static_cast<holder *>(arg);
	setlk(h->fd, F_SETLK, F_WRLCK, 0, 100);
	complete(&h->held);
	wait_for_completion(&h->go);
	current->state = TASK_INTERRUPTIBLE;
	schedule_timeout(h->delay);
	setlk(h->fd, F_SETLK, F_UNLCK, 0, 0);
	return 0;
}

KTEST(locks_mandatory_read_write_truncate)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mknod("/f", S_IFREG | 02644, 0), 0); // set-group-id, no group execute
	inode *i = inode_of("/f");
	i->i_mode = S_IFREG | 02644;
	i->i_size = 1000;
	u32 saved_flags = i->i_sb->s_flags;
	i->i_sb->s_flags |= MS_MANDLOCK;
	static holder h;
	h.fd = sys_open("/f", O_RDWR, 0);
	h.delay = 5;
	init_completion(&h.held);
	init_completion(&h.go);
	// This owner's own lock past the other's comes first on the chain: the check must look
	// beyond it.
	KT_EXPECT_EQ(setlk(h.fd, F_SETLK, F_WRLCK, 600, 10), 0);
	int pid = start_child(hold_then_unlock, &h);
	wait_for_completion(&h.held);
	KT_EXPECT(i->i_flock && i->i_flock->fl_start == 600 && i->i_flock->fl_next &&
		  i->i_flock->fl_next->fl_start == 0);
	long nb = sys_open("/f", O_RDWR | O_NONBLOCK, 0);
	char buf[16];
	// The files of this test have no read or write operation: EINVAL means the lock check
	// let the transfer through.
	const struct {
		const char *what;
		long result, expected;
	} cases[] = {
		{"read under another's write lock", sys_read((unsigned)nb, buf, 10), -EAGAIN},
		{"write under another's write lock", sys_write((unsigned)nb, buf, 10), -EAGAIN},
		{"pread beyond the lock", sys_pread((unsigned)nb, buf, 10, 0, 100), -EINVAL},
		{"pread of the lock's last byte", sys_pread((unsigned)nb, buf, 10, 0, 90), -EAGAIN},
		{"ftruncate into the lock", sys_ftruncate((unsigned)nb, 50), -EAGAIN},
		{"ftruncate beyond the lock", sys_ftruncate((unsigned)nb, 500), 0},
		{"open with truncation", sys_open("/f", O_RDWR | O_TRUNC, 0), -EAGAIN},
	};
	for (auto &c : cases)
		if (c.result != c.expected)
			ktest_fail(__FILE__, __LINE__, "%s: %ld, not %ld", c.what, c.result,
				   c.expected);
	KT_EXPECT_EQ(i->i_size, 500);
	// Without the mode the lock is advisory.
	i->i_mode = S_IFREG | 0644;
	KT_EXPECT_EQ(sys_read((unsigned)nb, buf, 10), -EINVAL);
	i->i_mode = S_IFREG | 02644;
	// A truncate by name has no descriptor that could ask not to wait: it waits for the
	// unlock.
	complete(&h.go);
	u32 before = jiffies;
	KT_EXPECT_EQ(sys_truncate("/f", 10), 0);
	KT_EXPECT((u32)(jiffies - before) >= 5);
	KT_EXPECT_EQ(i->i_size, 10);
	KT_EXPECT_EQ(wait_child(pid), 0);
	sys_close((unsigned)nb);
	sys_close((unsigned)h.fd);
	i->i_sb->s_flags = saved_flags;
}

// --- leases ---------------------------------------------------------------------------------

// One lease break: the holder (a thread of its own, so the SIGIO is its own) takes a lease and
// answers the break, or not; openers of other threads break it.
struct lease_case {
	const char *what;
	int lease, answer; // the holder's lease, and what it sets once asked (-1: nothing)
	int open_mode;     // the blocking opener's access mode
	bool nb_first;     // an opener that does not wait starts the break
	int break_time;
	bool times_out;
	int get_during;  // F_GETLEASE while the break is under way
	int lease_after; // the lease left after the opener got in (-1: none)
};
// What the threads of one case saw.
struct lease_run : lease_case {
	completion held, answer_now, go, opened;
	long set, got_during, open_result, nb_result;
	bool sigio;
	u32 ticks;
};
lease_run *the_lease;

int lease_holder(void *)
{
	lease_run *lc = the_lease;
	long fd = sys_open("/f", O_RDONLY, 0);
	file *f = current->files->fd[fd];
	// A write lease needs the name and the file to be in use by this file alone: the test
	// filesystem's pin on the name is lifted for the call.
	s32 saved_d = f->f_dentry->d_count, saved_i = f->f_dentry->d_inode->i_count;
	if (lc->lease == F_WRLCK)
		f->f_dentry->d_count = f->f_dentry->d_inode->i_count = 1;
	lc->set = sys_fcntl((unsigned)fd, F_SETLEASE, lc->lease);
	f->f_dentry->d_count = saved_d;
	f->f_dentry->d_inode->i_count = saved_i;
	complete(&lc->held);
	inode *i = f->f_dentry->d_inode;
	yield_until([i] { return i->i_flock && (i->i_flock->fl_type & F_INPROGRESS); });
	lc->sigio = sigismember(&current->pending.signal, SIGIO);
	flush_signals(current);
	lc->got_during = sys_fcntl((unsigned)fd, F_GETLEASE, 0);
	wait_for_completion(&lc->answer_now);
	if (lc->answer >= 0)
		sys_fcntl((unsigned)fd, F_SETLEASE, lc->answer);
	wait_for_completion(&lc->go);
	sys_close((unsigned)fd);
	return 0;
}

int lease_opener(void *)
{
	lease_run *lc = the_lease;
	u32 before = jiffies;
	long fd = sys_open("/f", lc->open_mode, 0);
	lc->ticks = jiffies - before;
	lc->open_result = fd;
	if (fd >= 0)
		sys_close((unsigned)fd);
	complete(&lc->opened);
	return 0;
}

int lease_nonblocking_opener(void *)
{
	lease_run *lc = the_lease;
	lc->nb_result = sys_open("/f", lc->open_mode | O_NONBLOCK, 0);
	if (lc->nb_result >= 0)
		sys_close((unsigned)lc->nb_result);
	return 0;
}

KTEST(locks_lease_break_and_time_out)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mknod("/f", S_IFREG | 0644, 0), 0);
	inode *i = inode_of("/f");
	int saved_time = lease_break_time;
	const lease_case cases[] = {
		{"a writer, no answer", F_RDLCK, -1, O_RDWR, false, 3, true, F_UNLCK, -1},
		{"a writer, the holder gives up", F_RDLCK, F_UNLCK, O_RDWR, false, 3, false,
		 F_UNLCK, -1},
		{"a writer, no limit, the holder gives up", F_RDLCK, F_UNLCK, O_RDWR, false, 0,
		 false, F_UNLCK, -1},
		{"a reader, the holder downgrades", F_WRLCK, F_RDLCK, O_RDONLY, false, 3, false,
		 F_RDLCK, F_RDLCK},
		{"a writer after a break begun without waiting, no answer", F_RDLCK, -1, O_RDWR,
		 true, 3, true, F_UNLCK, -1},
	};
	for (auto &c : cases) {
		static lease_run lc;
		lc = {};
		static_cast<lease_case &>(lc) = c;
		init_completion(&lc.held);
		init_completion(&lc.answer_now);
		init_completion(&lc.go);
		init_completion(&lc.opened);
		lc.nb_result = 99;
		lease_break_time = lc.break_time;
		the_lease = &lc;
		int holder = start_child(lease_holder, nullptr);
		wait_for_completion(&lc.held);
		if (lc.set != 1) // the subscription was added
			ktest_fail(__FILE__, __LINE__, "%s: F_SETLEASE %ld", lc.what, lc.set);
		// A reader goes past a read lease.
		if (lc.lease == F_RDLCK) {
			long rd = sys_open("/f", O_RDONLY, 0);
			KT_EXPECT(rd >= 0);
			sys_close((unsigned)rd);
			KT_EXPECT(i->i_flock && i->i_flock->fl_type == F_RDLCK);
		}
		u32 log_start = log_end;
		if (lc.nb_first)
			KT_EXPECT_EQ(wait_child(start_child(lease_nonblocking_opener, nullptr)), 0);
		int opener = start_child(lease_opener, nullptr);
		KT_EXPECT(yield_until([] { return list_length(&blocked_list) == 1; }));
		if (!lc.nb_first)
			KT_EXPECT_EQ(wait_child(start_child(lease_nonblocking_opener, nullptr)), 0);
		complete(&lc.answer_now);
		wait_for_completion(&lc.opened);
		bool timed_out = lc.ticks >= (u32)lc.break_time * 100 && lc.ticks < 320;
		bool ok = lc.open_result >= 0 && lc.nb_result == -EWOULDBLOCK && lc.sigio &&
			  lc.got_during == lc.get_during &&
			  (lc.times_out ? timed_out : lc.ticks < 200) &&
			  logged_since(log_start, "<4>lease timed out\n") == lc.times_out;
		if (lc.lease_after < 0)
			ok = ok && !i->i_flock;
		else
			ok = ok && i->i_flock && lock_is_lease(i->i_flock) &&
			     i->i_flock->fl_type == lc.lease_after;
		if (!ok)
			ktest_fail(__FILE__, __LINE__,
				   "%s: open %ld after %u ticks, non-blocking %ld, SIGIO %d, "
				   "F_GETLEASE %ld",
				   lc.what, lc.open_result, lc.ticks, lc.nb_result, lc.sigio,
				   lc.got_during);
		complete(&lc.go);
		KT_EXPECT_EQ(wait_child(opener), 0);
		KT_EXPECT_EQ(wait_child(holder), 0);
		KT_EXPECT(!i->i_flock); // the holder's last close took what was left
	}
	lease_break_time = saved_time;
	// A write lease while the file is in use elsewhere (the namespace holds a reference on
	// the name); F_GETLEASE with no lease.
	long fd = sys_open("/f", O_WRONLY, 0);
	KT_EXPECT_EQ(sys_fcntl((unsigned)fd, F_SETLEASE, F_WRLCK), -EAGAIN);
	KT_EXPECT_EQ(sys_fcntl((unsigned)fd, F_GETLEASE, 0), F_UNLCK);
	// Only the owner of the file may take a lease; leases can be switched off.
	{
		as_user u(0);
		KT_EXPECT_EQ(sys_fcntl((unsigned)fd, F_SETLEASE, F_RDLCK), -EACCES);
	}
	leases_enable = 0;
	KT_EXPECT_EQ(sys_fcntl((unsigned)fd, F_SETLEASE, F_RDLCK), -EINVAL);
	leases_enable = 1;
	KT_EXPECT_EQ(sys_fcntl((unsigned)fd, F_SETLEASE, F_RDLCK), 1);
	KT_EXPECT_EQ(sys_fcntl((unsigned)fd, F_GETLEASE, 0), F_RDLCK);
	// A second read lease through another file; then a write lease is refused.
	long fd2 = sys_open("/f", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_fcntl((unsigned)fd2, F_SETLEASE, F_RDLCK), 1);
	KT_EXPECT(i->i_flock && i->i_flock->fl_next && lock_is_lease(i->i_flock->fl_next));
	sys_close((unsigned)fd2);
	sys_close((unsigned)fd); // the last close takes the lease away
	KT_EXPECT(!i->i_flock);
}

// --- /proc/locks ----------------------------------------------------------------------------

KTEST(locks_proc_text_and_window)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mknod("/f", S_IFREG | 0644, 0), 0);
	KT_EXPECT_EQ(sys_mknod("/g", S_IFREG | 0644, 0), 0);
	inode *f = inode_of("/f"), *g = inode_of("/g");
	static two t;
	t.fd = sys_open("/f", O_RDWR, 0);
	t.result[1] = 99;
	init_completion(&t.held);
	init_completion(&t.done);
	long gd = sys_open("/g", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_flock((unsigned)gd, LOCK_SH), 0);     // 3: oldest
	KT_EXPECT_EQ(setlk(t.fd, F_SETLK, F_WRLCK, 0, 10), 0); // 2
	int pid = start_child(waits_for_parent, &t);           // 1: 10-19, then waits
	wait_for_completion(&t.held);
	KT_EXPECT(yield_until([] { return list_length(&blocked_list) == 1; }));
	file_lock *child_lock = f->i_flock, *mine = f->i_flock->fl_next, *bsd = g->i_flock;
	if (child_lock->fl_owner == current->files) {
		file_lock *x = child_lock;
		child_lock = mine;
		mine = x;
	}
	static char want[1024], got[1024];
	char *w = want;
	auto tail = [&](file_lock *fl) {
		w += sprintf(w, "%08lx %08lx %08lx %08lx %08lx\n", (unsigned long)fl,
			     (unsigned long)fl->fl_link.prev, (unsigned long)fl->fl_link.next,
			     (unsigned long)fl->fl_next, (unsigned long)fl->fl_block.next);
	};
	char dev[8];
	strcpy(dev, kdevname(f->i_dev));
	w += sprintf(w, "1: POSIX  ADVISORY  WRITE %d %s:%ld 10 19 ", pid, dev, (long)f->i_ino);
	tail(child_lock);
	w += sprintf(w, "2: POSIX  ADVISORY  WRITE %d %s:%ld 0 9 ", current->pid, dev,
		     (long)f->i_ino);
	tail(mine);
	file_lock *req = list<file_lock, &file_lock::fl_block>::item_of(mine->fl_block.next);
	w += sprintf(w, "2: -> POSIX  ADVISORY  WRITE %d %s:%ld 0 9 ", pid, dev, (long)f->i_ino);
	tail(req);
	w += sprintf(w, "3: FLOCK  ADVISORY  READ  %d %s:%ld 0 EOF ", current->pid, dev,
		     (long)g->i_ino);
	tail(bsd);
	char *start = nullptr;
	int whole = get_locks_status(got, &start, 0, 1000);
	KT_EXPECT(start == got);
	KT_EXPECT_EQ(whole, (long)strlen(want));
	got[whole > 0 ? whole : 0] = 0;
	if (strcmp(got, want))
		ktest_fail(__FILE__, __LINE__, "got:\n%s\nwanted:\n%s", got, want);
	// Windows: the bytes from the offset, at most the length.
	const struct {
		long offset;
		int length;
	} windows[] = {{0, 10}, {5, 20}, {60, 100}, {whole - 3, 10}, {whole, 10}, {1, whole}};
	for (auto &win : windows) {
		int n = get_locks_status(got, &start, win.offset, win.length);
		long expect = whole - win.offset < win.length ? whole - win.offset : win.length;
		if (n != expect || memcmp(got, want + win.offset, (size_t)(n > 0 ? n : 0)))
			ktest_fail(__FILE__, __LINE__, "window %ld+%d: %d bytes", win.offset,
				   win.length, n);
	}
	KT_EXPECT_EQ(setlk(t.fd, F_SETLK, F_UNLCK, 0, 0), 0);
	KT_EXPECT(yield_until([] { return t.result[1] != 99; }));
	complete(&t.done);
	KT_EXPECT_EQ(wait_child(pid), 0);
	sys_close((unsigned)t.fd);
	sys_close((unsigned)gd);
	KT_EXPECT_EQ(list_length(&file_lock_list), 0);
}

// --- the mends ------------------------------------------------------------------------------

// A cycle of waits that does not pass the requester: owners A and B wait for each other (as a
// lease break can make them), and C asks about A's lock.
KTEST(locks_deadlock_walk_is_bounded)
{
	auto *A = reinterpret_cast<files_struct *>(0x1000),
	     *B = reinterpret_cast<files_struct *>(0x2000),
	     *C = reinterpret_cast<files_struct *>(0x3000);
	static file_lock a_lock, b_lock, a_waits, b_waits, c_asks;
	file_lock *all[] = {&a_lock, &b_lock, &a_waits, &b_waits, &c_asks};
	for (file_lock *fl : all)
		locks_init_lock(fl);
	a_lock.fl_owner = a_waits.fl_owner = A;
	b_lock.fl_owner = b_waits.fl_owner = B;
	c_asks.fl_owner = C;
	a_lock.fl_pid = a_waits.fl_pid = 1;
	b_lock.fl_pid = b_waits.fl_pid = 2;
	c_asks.fl_pid = 3;
	posix_block_lock(&b_lock, &a_waits); // A waits for B
	posix_block_lock(&a_lock, &b_waits); // B waits for A
	KT_EXPECT_EQ(posix_locks_deadlock(&c_asks, &a_lock), 0);
	KT_EXPECT_EQ(posix_locks_deadlock(&c_asks, &b_lock), 0);
	// C waiting for A while A's chain leads back to C is a deadlock.
	posix_unblock_lock(&b_waits);
	static file_lock c_lock;
	locks_init_lock(&c_lock);
	c_lock.fl_owner = C;
	c_lock.fl_pid = 3;
	posix_block_lock(&c_lock, &b_waits); // B waits for C; A waits for B
	KT_EXPECT_EQ(posix_locks_deadlock(&c_asks, &a_lock), 1);
	posix_unblock_lock(&a_waits);
	posix_unblock_lock(&b_waits);
	posix_unblock_lock(&b_waits); // not queued: nothing happens
	KT_EXPECT_EQ(list_length(&blocked_list), 0);
}

int holds_high(void *arg)
{
	two *t = static_cast<two *>(arg);
	t->result[0] = setlk64(t->fd, F_SETLK64, F_WRLCK, 0x80000000ll, 16);
	complete(&t->held);
	wait_for_completion(&t->done);
	return 0;
}

KTEST(locks_narrow_calls_overflow_and_may_ranges)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mknod("/f", S_IFREG | 0644, 0), 0);
	inode *i = inode_of("/f");
	static two t;
	t.fd = sys_open("/f", O_RDWR | O_LARGEFILE, 0);
	init_completion(&t.held);
	init_completion(&t.done);
	int pid = start_child(holds_high, &t);
	wait_for_completion(&t.held);
	KT_EXPECT_EQ(t.result[0], 0);
	// The 32-bit record cannot describe the other's lock; the 64-bit one can.
	KT_EXPECT_EQ(getlk(t.fd, F_WRLCK, 0, 0).error, -EOVERFLOW);
	flock64 rec = {};
	rec.l_type = F_WRLCK;
	KT_EXPECT_EQ(sys_fcntl64((unsigned)t.fd, F_GETLK64, (unsigned long)&rec), 0);
	KT_EXPECT(rec.l_type == F_WRLCK && rec.l_start == 0x80000000ll && rec.l_len == 16 &&
		  rec.l_pid == pid);
	// A 32-bit request relative to a position or size beyond 31 bits, or ending there.
	file *f = fget((unsigned)t.fd);
	f->f_pos = 0x80000010ll;
	fput(f);
	KT_EXPECT_EQ(setlk(t.fd, F_SETLK, F_RDLCK, 0, 1, 1), -EOVERFLOW);
	KT_EXPECT_EQ(setlk(t.fd, F_SETLK, F_RDLCK, 0, 0, 1), -EOVERFLOW); // to the end from there
	KT_EXPECT_EQ(setlk64(t.fd, F_SETLK64, F_RDLCK, 0x80000008ll, 0),
		     -EAGAIN);                                       // 64 bits can say it
	KT_EXPECT_EQ(setlk(t.fd, F_SETLK, F_RDLCK, -0x20, 1, 1), 0); // back below the limit
	KT_EXPECT_EQ(setlk(t.fd, F_SETLK, F_RDLCK, 0x7ffffff0, 0x20), -EOVERFLOW);
	KT_EXPECT_EQ(setlk(t.fd, F_SETLK, F_RDLCK, 0x7ffffff0, 0x10), 0); // ends at 0x7fffffff
	KT_EXPECT_EQ(setlk64(t.fd, F_SETLK64, F_RDLCK, 0x80000100ll, 1), 0);
	complete(&t.done);
	KT_EXPECT_EQ(wait_child(pid), 0);
	KT_EXPECT_EQ(setlk(t.fd, F_SETLK, F_UNLCK, 0, 0), 0);
	KT_EXPECT(!i->i_flock);
	// lock_may_read and lock_may_write: the range [start, start + length) ends at its last
	// byte.
	KT_EXPECT_EQ(setlk(t.fd, F_SETLK, F_WRLCK, 10, 10), 0);
	KT_EXPECT_EQ(setlk(t.fd, F_SETLK, F_RDLCK, 30, 10), 0);
	const struct {
		s64 start;
		unsigned long length;
		int may_read, may_write;
	} cases[] = {
		{0, 10, 1, 1},                 // bytes 0-9 end just before the write lock
		{0, 11, 0, 0},                 // byte 10 is in it
		{20, 10, 1, 1},                // 20-29 between the two
		{19, 1, 0, 0},  {29, 2, 1, 0}, // a read lock lets reading through
		{40, 0, 1, 1},
	};
	for (auto &c : cases) {
		int r = lock_may_read(i, c.start, c.length),
		    wr = lock_may_write(i, c.start, c.length);
		if (r != c.may_read || wr != c.may_write)
			ktest_fail(__FILE__, __LINE__, "%lld+%lu: read %d write %d", c.start,
				   c.length, r, wr);
	}
	// A mandatory-share BSD lock is in the way of what its bits do not allow.
	KT_EXPECT_EQ(setlk(t.fd, F_SETLK, F_UNLCK, 0, 0), 0);
	KT_EXPECT_EQ(sys_flock((unsigned)t.fd, LOCK_MAND | LOCK_READ), 0);
	KT_EXPECT_EQ(lock_may_read(i, 0, 1), 1);
	KT_EXPECT_EQ(lock_may_write(i, 0, 1), 0);
	sys_close((unsigned)t.fd);
	KT_EXPECT(!i->i_flock);
}

} // namespace

// --- the lock table of plain POSIX, against a host ---------------------------------------------

// The program is ktest/user/locks_posix.c; its results are logged as "# locks_posix: N RESULT"
// for the host-side comparison with the same program under qemu-mipsel
// (tests/boot/locks_posix_table.py).
extern "C" char ktest_user_locks_posix[], ktest_user_locks_posix_end[];

namespace {

KTEST(locks_posix_table_for_the_host)
{
	namespace_fixture ns;
	user_image img = {ktest_user_locks_posix, ktest_user_locks_posix_end};
	user_process up;
	KT_EXPECT(up.start(img));
	if (!up.tsk())
		return;
	KT_EXPECT_EQ(up.wait_exit(), 0);
	volatile u32 *r = up.shared();
	u32 n = r[0];
	KT_EXPECT(n > 100 && n <= 250);
	for (u32 k = 0; k < n && k < 250; ++k)
		printk("# locks_posix: %u %d\n", k, (int)r[1 + k]);
	// A few of the answers the host must agree with anyway: the file opened, and the first
	// case's one lock 100-119 of the child's.
	KT_EXPECT_EQ(r[1], 1);
	KT_EXPECT(r[2] == F_WRLCK && r[3] == 100 && r[4] == 20 && r[5] == 0 && r[6] == 1);
	KT_EXPECT_EQ(list_length(&file_lock_list), 0);
}

} // namespace
