// In-kernel tests of open-file records and descriptor tables: the file limit with the
// superuser's reserve, lowest-first allocation, dup, dup2 and fcntl with their limits, table
// growth, close-on-exec, the generic ioctls, and fork's copy of a table. Files here are
// anonymous records with a test operation table that counts flushes and releases. Each case
// runs in a child thread with a private copy of the descriptor table, so the init thread's
// table is left as it was.
#include "ktest.h"

#include <abi/fcntl.h>
#include <abi/ioctl.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/string.h>

namespace {

int flushes, releases;

int count_flush(file *)
{
	flushes++;
	return 0;
}
int count_release(inode *, file *)
{
	releases++;
	return 0;
}
const file_operations counting_fops = {
	.flush = count_flush,
	.release = count_release,
};

file *new_file()
{
	file *f = get_empty_filp();
	if (f)
		f->f_op = &counting_fops;
	return f;
}

// A fresh file installed at the lowest free descriptor.
int open_file()
{
	file *f = new_file();
	if (!f)
		return -ENFILE;
	int fd = get_unused_fd();
	if (fd < 0) {
		put_filp(f);
		return fd;
	}
	fd_install(fd, f);
	return fd;
}

file *slot(unsigned fd)
{
	files_struct *files = current->files;
	return fd < (unsigned)files->max_fds ? files->fd[fd] : nullptr;
}

// Runs fn in a child thread with its own copy of the descriptor table and waits for it.
void in_child(int (*fn)(void *), void *arg = nullptr)
{
	int pid = kernel_thread(fn, arg, CLONE_FS | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT(pid > 0);
	unsigned status = 0;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 0);
}

int lowest_first(void *)
{
	int a = open_file(), b = open_file(), c = open_file();
	KT_EXPECT(a >= 0 && b == a + 1 && c == b + 1);
	KT_EXPECT_EQ(sys_close(b), 0);
	KT_EXPECT_EQ(sys_close(b), -EBADF);
	KT_EXPECT(fget(b) == nullptr);
	KT_EXPECT_EQ(open_file(), b); // the hole is reused
	KT_EXPECT_EQ(sys_dup(a), c + 1);
	KT_EXPECT_EQ(sys_dup(1000), -EBADF);
	KT_EXPECT(fget(100000) == nullptr);
	return 0;
}

KTEST(files_lowest_free_descriptor_first)
{
	in_child(lowest_first);
}

// The next free descriptor taken by dup2 is passed over by the next open, and a descriptor
// closed with close-on-exec set comes back without it.
int hint_taken_and_close_on_exec(void *)
{
	int a = open_file();
	KT_EXPECT(a >= 0);
	KT_EXPECT_EQ(sys_dup2(a, a + 1), a + 1);
	int b = open_file();
	KT_EXPECT_EQ(b, a + 2);
	KT_EXPECT_EQ(sys_fcntl(b, F_SETFD, FD_CLOEXEC), 0);
	KT_EXPECT_EQ(sys_close(b), 0);
	KT_EXPECT_EQ(open_file(), b);
	KT_EXPECT_EQ(sys_fcntl(b, F_GETFD, 0), 0);
	KT_EXPECT_EQ(sys_close(a + 1), 0);
	KT_EXPECT_EQ(open_file(), a + 1);
	KT_EXPECT_EQ(open_file(), b + 1);
	return 0;
}

KTEST(files_next_free_hint_taken_elsewhere_and_close_on_exec_cleared)
{
	in_child(hint_taken_and_close_on_exec);
}

int close_flushes_and_last_put_releases(void *)
{
	flushes = releases = 0;
	int fd = open_file();
	int copy = sys_dup(fd);
	file *f = slot(fd);
	KT_EXPECT_EQ(f->f_count, 2);
	KT_EXPECT_EQ(sys_close(fd), 0);
	// Every close flushes; only the last reference releases.
	KT_EXPECT_EQ(flushes, 1);
	KT_EXPECT_EQ(releases, 0);
	KT_EXPECT_EQ(sys_close(copy), 0);
	KT_EXPECT_EQ(flushes, 2);
	KT_EXPECT_EQ(releases, 1);
	return 0;
}

KTEST(files_close_flushes_every_time_and_releases_once)
{
	in_child(close_flushes_and_last_put_releases);
}

int dup2_cases(void *)
{
	flushes = releases = 0;
	int a = open_file(), b = open_file();
	file *fa = slot(a), *fb = slot(b);
	KT_EXPECT_EQ(sys_dup2(a, a), a);
	KT_EXPECT_EQ(fa->f_count, 1); // no reference left behind
	// Onto an open descriptor: the old file is closed after the new one is in place.
	KT_EXPECT_EQ(sys_dup2(a, b), b);
	KT_EXPECT(slot(b) == fa);
	KT_EXPECT_EQ(fa->f_count, 2);
	KT_EXPECT_EQ(flushes, 1);
	KT_EXPECT_EQ(releases, 1);
	KT_EXPECT(fb->f_count == 0);
	flushes = releases = 0;
	// The copy does not inherit close-on-exec, and the replaced descriptor's bit goes.
	KT_EXPECT_EQ(sys_fcntl(a, F_SETFD, FD_CLOEXEC), 0);
	int c = open_file();
	KT_EXPECT_EQ(sys_fcntl(c, F_SETFD, FD_CLOEXEC), 0);
	KT_EXPECT_EQ(sys_dup2(a, c), c);
	KT_EXPECT_EQ(releases, 1); // c's own file
	KT_EXPECT_EQ(sys_fcntl(c, F_GETFD, 0), 0);
	KT_EXPECT_EQ(sys_fcntl(a, F_GETFD, 0), 1);
	KT_EXPECT_EQ(sys_dup2(a, c + 1), c + 1);
	KT_EXPECT_EQ(sys_fcntl(c + 1, F_GETFD, 0), 0);
	// A descriptor whose open is in progress (open bit set, slot empty) is busy.
	int pending = get_unused_fd();
	KT_EXPECT_EQ(sys_dup2(a, pending), -EBUSY);
	KT_EXPECT_EQ(fa->f_count, 4); // a, b, c and c + 1
	put_unused_fd(pending);
	KT_EXPECT_EQ(sys_dup2(1000, a), -EBADF);
	// At or above the open-files limit: EBADF, except for dup2 onto itself.
	unsigned long limit = current->rlim[RLIMIT_NOFILE].rlim_cur;
	current->rlim[RLIMIT_NOFILE].rlim_cur = a;
	KT_EXPECT_EQ(sys_dup2(a, a + 5), -EBADF);
	KT_EXPECT_EQ(sys_dup2(a, a), a);
	current->rlim[RLIMIT_NOFILE].rlim_cur = limit;
	return 0;
}

KTEST(files_dup2_replaces_refuses_busy_and_limits)
{
	in_child(dup2_cases);
}

int growth(void *)
{
	files_struct *files = current->files;
	KT_EXPECT_EQ(files->max_fds, 32);
	KT_EXPECT_EQ(files->max_fdset, 1024);
	KT_EXPECT(files->fd == files->fd_array);
	int a = open_file();
	file *f = slot(a);
	struct step {
		unsigned fd;
		int max_fds, max_fdset;
	} steps[] = {{32, 256, 1024}, {300, 1024, 1024}, {1024, 2048, 32768}};
	current->rlim[RLIMIT_NOFILE].rlim_cur = 4096;
	for (const step &s : steps) {
		KT_EXPECT_EQ(sys_dup2(a, s.fd), s.fd);
		KT_EXPECT_EQ(files->max_fds, s.max_fds);
		KT_EXPECT_EQ(files->max_fdset, s.max_fdset);
		KT_EXPECT(slot(s.fd) == f);
	}
	// Growth keeps what the table held.
	KT_EXPECT(slot(a) == f && slot(32) == f && slot(300) == f);
	KT_EXPECT(fget(1024) == f);
	fput(f);
	KT_EXPECT_EQ(f->f_count, 4);
	// fcntl's duplicate starts at its argument; the limit on the argument is 0xfffff.
	KT_EXPECT_EQ(sys_fcntl(a, F_DUPFD, 40), 40);
	KT_EXPECT_EQ(sys_fcntl(a, F_DUPFD, 0x100000), -EINVAL);
	KT_EXPECT_EQ(sys_fcntl(a, F_DUPFD, 5000), -EMFILE); // above the open-files limit
	KT_EXPECT_EQ(f->f_count, 5);
	return 0;
}

KTEST(files_table_growth_256_1024_then_doubles)
{
	in_child(growth);
}

int descriptor_limit(void *)
{
	int a = open_file();
	current->rlim[RLIMIT_NOFILE].rlim_cur = a + 2;
	KT_EXPECT_EQ(open_file(), a + 1);
	KT_EXPECT_EQ(open_file(), -EMFILE);
	KT_EXPECT_EQ(sys_dup(a), -EMFILE);
	KT_EXPECT_EQ(slot(a)->f_count, 1); // dupfd dropped the reference it was given
	return 0;
}

KTEST(files_open_files_limit_gives_emfile)
{
	in_child(descriptor_limit);
}

int fcntl_cases(void *)
{
	int fd = open_file();
	file *f = slot(fd);
	f->f_flags = O_RDWR;
	// F_SETFL changes only append, non-blocking, async and direct I/O.
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETFL, O_CREAT | O_APPEND | O_NONBLOCK | O_WRONLY), 0);
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETFL, 0), O_RDWR | O_APPEND | O_NONBLOCK);
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETFL, 0), 0);
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETFL, 0), O_RDWR);
	// The owner signal: up to 128.
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETSIG, 128), 0);
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETSIG, 0), 128);
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETSIG, 129), -EINVAL);
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETSIG, 0), 128);
	// The owner, with the ids of the task that set it.
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETOWN, (unsigned long)-7), 0);
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETOWN, 0), -7);
	KT_EXPECT_EQ(f->f_owner.uid, (u32)current->uid);
	// Close-on-exec through fcntl and the two ioctls.
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETFD, 0), 0);
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETFD, 3), 0);
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETFD, 0), 1);
	KT_EXPECT_EQ(sys_fcntl(fd, F_SETFD, 2), 0); // bit 0 only
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETFD, 0), 0);
	KT_EXPECT_EQ(sys_ioctl(fd, FIOCLEX, 0), 0);
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETFD, 0), 1);
	KT_EXPECT_EQ(sys_ioctl(fd, FIONCLEX, 0), 0);
	KT_EXPECT_EQ(sys_fcntl(fd, F_GETFD, 0), 0);
	// Unknown commands of a file that is not a socket.
	KT_EXPECT_EQ(sys_fcntl(fd, 5, 0), -EINVAL);
	KT_EXPECT_EQ(sys_fcntl(fd, 8, 0), -EINVAL);
	KT_EXPECT_EQ(sys_fcntl64(fd, 5, 0), -EINVAL);
	KT_EXPECT_EQ(sys_fcntl64(fd, F_GETFL, 0), O_RDWR);
	KT_EXPECT_EQ(sys_fcntl(1000, F_GETFL, 0), -EBADF);
	KT_EXPECT_EQ(sys_ioctl(1000, FIOCLEX, 0), -EBADF);
	// The file has no ioctl operation and no async operation.
	KT_EXPECT_EQ(sys_ioctl(fd, 0x5401, 0), -ENOTTY);
	return 0;
}

KTEST(files_fcntl_commands)
{
	in_child(fcntl_cases);
}

// The non-blocking and async ioctls read their int from user memory: a kernel buffer passes
// with the user-access limit lifted.
int nonblocking_ioctl(void *)
{
	int fd = open_file();
	file *f = slot(fd);
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	int on = 1, off = 0;
	KT_EXPECT_EQ(sys_ioctl(fd, FIONBIO, (unsigned long)&on), 0);
	KT_EXPECT(f->f_flags & O_NONBLOCK);
	KT_EXPECT_EQ(sys_ioctl(fd, FIONBIO, (unsigned long)&off), 0);
	KT_EXPECT(!(f->f_flags & O_NONBLOCK));
	// No fasync operation: the async ioctl refuses, the flag stays clear.
	KT_EXPECT_EQ(sys_ioctl(fd, FIOASYNC, (unsigned long)&on), -ENOTTY);
	KT_EXPECT(!(f->f_flags & FASYNC));
	set_fs(USER_DS);
	KT_EXPECT_EQ(sys_ioctl(fd, FIONBIO, 0x80000000), -EFAULT); // refused by the limit
	KT_EXPECT_EQ(sys_ioctl(fd, FIONBIO, 0x10), -EFAULT);        // faults
	set_fs(old);
	return 0;
}

KTEST(files_nonblocking_and_async_ioctls)
{
	in_child(nonblocking_ioctl);
}

// --- the file limit ---------------------------------------------------------------------------

struct limit_result {
	bool user_got, root_got;
};

int limit_child(void *arg)
{
	auto *r = static_cast<limit_result *>(arg);
	int euid = current->euid;
	current->euid = 500;
	file *f = get_empty_filp();
	r->user_got = f != nullptr;
	if (f)
		put_filp(f);
	current->euid = 0;
	f = get_empty_filp();
	r->root_got = f != nullptr;
	if (f)
		put_filp(f);
	current->euid = euid;
	return 0;
}

KTEST(files_limit_keeps_the_last_free_records_for_root)
{
	// Make sure some records exist, then hold all but a few of the free ones.
	constexpr int max_held = 64;
	file *held[max_held];
	int nheld = 0;
	for (int i = 0; i < 16; i++)
		held[nheld++] = get_empty_filp();
	for (int i = 0; i < nheld; i++)
		put_filp(held[i]);
	int saved_max = files_stat[FSTAT_MAX_FILES];
	files_stat[FSTAT_MAX_FILES] = files_stat[FSTAT_NR_FILES];
	KT_EXPECT(files_stat[FSTAT_NR_FREE] >= 16);
	// Take free records until 5 are left: within the reserve.
	nheld = 0;
	while (files_stat[FSTAT_NR_FREE] > 5 && nheld < max_held)
		held[nheld++] = get_empty_filp();
	KT_EXPECT_EQ(files_stat[FSTAT_NR_FREE], 5);

	u32 start = log_end;
	limit_result r{};
	in_child(limit_child, &r);
	KT_EXPECT(!r.user_got);
	KT_EXPECT(r.root_got);
	// The limit is reported once until file-max is raised.
	in_child(limit_child, &r);
	KT_EXPECT_EQ(count_in_log(start, "VFS: file-max limit"), 1);
	files_stat[FSTAT_MAX_FILES]++;
	int before = files_stat[FSTAT_NR_FILES];
	in_child(limit_child, &r); // a new record fits under the raised limit
	KT_EXPECT(r.user_got);
	KT_EXPECT_EQ(files_stat[FSTAT_NR_FILES], before + 1);
	files_stat[FSTAT_MAX_FILES] = files_stat[FSTAT_NR_FILES];
	// Take the free list down to the reserve and ask again: the new limit is reported.
	while (files_stat[FSTAT_NR_FREE] > 5 && nheld < max_held)
		held[nheld++] = get_empty_filp();
	in_child(limit_child, &r);
	KT_EXPECT_EQ(count_in_log(start, "VFS: file-max limit"), 2);

	for (int i = 0; i < nheld; i++)
		put_filp(held[i]);
	files_stat[FSTAT_MAX_FILES] = saved_max;
}

// --- fork's copy of a table -----------------------------------------------------------------

struct fork_fixture {
	int fds[3];
	file *files[3];
	int big; // a descriptor that made the parent's table grow
};

int fork_child(void *arg)
{
	auto *fx = static_cast<fork_fixture *>(arg);
	files_struct *files = current->files;
	// The copy's array holds every open descriptor; the bitmaps keep the parent's size.
	KT_EXPECT_EQ(files->max_fds, 1024);
	KT_EXPECT_EQ(files->max_fdset, 1024);
	// One more reference per slot: descriptors fds[0] and big share files[0].
	for (int i = 0; i < 3; i++) {
		KT_EXPECT(slot(fx->fds[i]) == fx->files[i]);
		KT_EXPECT_EQ(fx->files[i]->f_count, i == 0 ? 4 : 2);
	}
	KT_EXPECT(slot(fx->big) == fx->files[0]);
	KT_EXPECT_EQ(sys_fcntl(fx->fds[1], F_GETFD, 0), 1);
	KT_EXPECT_EQ(sys_fcntl(fx->fds[0], F_GETFD, 0), 0);
	// Closing here leaves the parent's table alone.
	KT_EXPECT_EQ(sys_close(fx->fds[2]), 0);
	KT_EXPECT_EQ(fx->files[2]->f_count, 1);
	return 0;
}

int fork_parent(void *arg)
{
	auto *fx = static_cast<fork_fixture *>(arg);
	for (int i = 0; i < 3; i++) {
		fx->fds[i] = open_file();
		fx->files[i] = slot(fx->fds[i]);
	}
	sys_fcntl(fx->fds[1], F_SETFD, 1);
	fx->big = 700;
	KT_EXPECT_EQ(sys_dup2(fx->fds[0], fx->big), fx->big);
	KT_EXPECT_EQ(sys_close(fx->big), 0); // the array stays grown, the bit is gone
	fx->big = 600;
	KT_EXPECT_EQ(sys_dup2(fx->fds[0], fx->big), fx->big);
	in_child(fork_child, fx);
	// The child's exit dropped its references.
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(fx->files[i]->f_count, i == 0 ? 2 : 1);
	KT_EXPECT(slot(fx->fds[2]) == fx->files[2]);
	return 0;
}

KTEST(files_fork_copies_the_table_and_exit_drops_it)
{
	fork_fixture fx{};
	in_child(fork_parent, &fx);
}

// Sharing threads hold the same table: a descriptor opened by one is seen by the other.
int sharing_child(void *arg)
{
	*static_cast<int *>(arg) = open_file();
	return 0;
}

int sharing_parent(void *)
{
	files_struct *files = current->files;
	int count = files->count;
	int fd = -1;
	int pid = kernel_thread(sharing_child, &fd, CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
	unsigned status = 0;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT(fd >= 0);
	KT_EXPECT(slot(fd) != nullptr);
	KT_EXPECT_EQ(files->count, count);
	return 0;
}

KTEST(files_shared_table_between_threads)
{
	in_child(sharing_parent);
}

} // namespace
