/* POSIX record locks between processes, as a list of results that does not depend on the
   schedule: for each case of a table a child applies lock requests to "lockfile" in the working
   directory and the parent reads the child's resulting locks back with F_GETLK; then the
   descriptor checks, a deadlock between the two, the release of every lock by the close of
   any descriptor of the file, the bases of whence 1 and 2, and BSD locks. (Access mode 3 is left to the in-kernel
   tests: the host's emulator turns it into a read-only open.) The same source runs in two places, and
   the two lists are compared on the host:
   - in the kernel's tests, as a user program of the test loader: the results go to the page
     shared with the test (word 0 the count, then one word per result);
   - on the host under qemu-mipsel, built with LOCKS_POSIX_STANDALONE as an ordinary program of
     the guest runtime: it prints "N RESULT LABEL" lines, in an empty temporary directory.
   Only raw system calls are used, so that both runs make the same calls with the same bytes. */

#define NR_EXIT 4001
#define NR_WRITE 4004
#define NR_OPEN 4005
#define NR_CLOSE 4006
#define NR_LSEEK 4019
#define NR_UNLINK 4010
#define NR_FCNTL 4055
#define NR_FLOCK 4143
#define NR_SCHED_YIELD 4162
#define NR_NANOSLEEP 4166

#define O_RDONLY 0
#define O_WRONLY 0x1
#define O_RDWR 0x2
#define O_CREAT 0x100
#define O_TRUNC 0x200

#define F_SETLK 6
#define F_SETLKW 7
#define F_GETLK 14
#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2

#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8

#define EBADF 9
#define EDEADLK 45

struct flock {
	short l_type, l_whence;
	long l_start, l_len, l_sysid, l_pid, pad[4];
};

#define CALL_TABLE_MAX 240
#include "call_table.h"

static long sys(long nr, long a, long b, long c, long d)
{
	return user_syscall_checked(nr, a, b, c, d);
}


/* Field by field: a freestanding program has no memset for an initializer to call. */
static void clear(struct flock *fl)
{
	fl->l_type = fl->l_whence = 0;
	fl->l_start = fl->l_len = fl->l_sysid = fl->l_pid = 0;
	fl->pad[0] = fl->pad[1] = fl->pad[2] = fl->pad[3] = 0;
}

static long lock(long fd, int cmd, int type, long start, long len, int whence)
{
	struct flock fl;
	clear(&fl);
	fl.l_type = (short)type;
	fl.l_whence = (short)whence;
	fl.l_start = start;
	fl.l_len = len;
	return sys(NR_FCNTL, fd, cmd, (long)&fl, 0);
}

/* F_GETLK for a write lock of [start, start + len): the answer's type, start and length. */
static long probe(long fd, long start, long len, struct flock *fl)
{
	fl->l_type = F_WRLCK;
	fl->l_whence = 0;
	fl->l_start = start;
	fl->l_len = len;
	fl->l_pid = 0;
	return sys(NR_FCNTL, fd, F_GETLK, (long)fl, 0);
}

/* The byte the parent holds while a child waits for it, and the child's sign that its requests
   are done; both below the bytes of the cases, which start at 100. */
#define HELD_BYTE 3
#define DONE_BYTE 1

struct request {
	int type;
	long start, len;
};
static const struct {
	const char *what;
	struct request req[3];
	int nreq;
} cases[] = {
	{"adjacent write locks merge", {{F_WRLCK, 100, 10}, {F_WRLCK, 110, 10}}, 2},
	{"an unlock in the middle splits", {{F_WRLCK, 100, 20}, {F_UNLCK, 105, 10}}, 2},
	{"a read lock inside a write lock", {{F_WRLCK, 100, 20}, {F_RDLCK, 105, 5}}, 2},
	{"a bridge merges three", {{F_RDLCK, 100, 10}, {F_RDLCK, 120, 10}, {F_RDLCK, 110, 10}}, 3},
	{"apart locks", {{F_WRLCK, 110, 10}, {F_WRLCK, 100, 5}}, 2},
	{"to the end twice", {{F_WRLCK, 100, 0}, {F_WRLCK, 110, 0}}, 2},
	{"an abutting lock joins one to the end", {{F_WRLCK, 110, 0}, {F_WRLCK, 100, 10}}, 2},
	{"an unlock wider than the lock", {{F_WRLCK, 110, 10}, {F_UNLCK, 100, 100}}, 2},
	{"a write lock over a read lock's tail", {{F_RDLCK, 100, 10}, {F_WRLCK, 105, 10}}, 2},
	{"a read lock over a whole write lock", {{F_WRLCK, 105, 5}, {F_RDLCK, 100, 20}}, 2},
	{"an unlock across two", {{F_WRLCK, 100, 10}, {F_WRLCK, 120, 10}, {F_UNLCK, 105, 20}}, 3},
	{"a hole in a lock to the end", {{F_WRLCK, 100, 0}, {F_UNLCK, 200, 100}}, 2},
	{"the same range, another type", {{F_WRLCK, 100, 10}, {F_RDLCK, 100, 10}}, 2},
};

static void sleep_a_little(void)
{
	long ts[2] = {0, 20000000}; /* 20 ms */
	sys(NR_NANOSLEEP, (long)ts, 0, 0, 0);
}

/* The child's side of one case: the requests, the sign, then the wait for the held byte. */
static void child_applies(long fd, int c)
{
	for (int k = 0; k < cases[c].nreq; k++)
		lock(fd, F_SETLK, cases[c].req[k].type, cases[c].req[k].start, cases[c].req[k].len,
		     0);
	lock(fd, F_SETLK, F_RDLCK, DONE_BYTE, 1, 0);
	lock(fd, F_SETLKW, F_WRLCK, HELD_BYTE, 1, 0);
	user_exit(0);
}

static void table(long fd)
{
	struct flock fl;
	for (int c = 0; c < (int)(sizeof cases / sizeof cases[0]); c++) {
		lock(fd, F_SETLK, F_WRLCK, HELD_BYTE, 1, 0);
		long pid = user_fork();
		if (pid == 0)
			child_applies(fd, c);
		while (probe(fd, DONE_BYTE, 1, &fl) == 0 && fl.l_type == F_UNLCK)
			sys(NR_SCHED_YIELD, 0, 0, 0, 0);
		/* The child's locks from byte 100 on, lowest first: type, start and length each. */
		long at = 100;
		for (int n = 0; n < 6; n++) {
			long r = probe(fd, at, 0, &fl);
			if (r) {
				record_as(r, cases[c].what);
				break;
			}
			record_as(fl.l_type, cases[c].what);
			if (fl.l_type == F_UNLCK)
				break;
			record_as(fl.l_start, cases[c].what);
			record_as(fl.l_len, cases[c].what);
			record_as(fl.l_whence, cases[c].what);
			record_as(fl.l_pid == pid, cases[c].what);
			if (fl.l_len == 0)
				break;
			at = fl.l_start + fl.l_len;
		}
		/* A read request against a read lock of the child's is no conflict. */
		fl.l_type = F_RDLCK;
		fl.l_whence = 0;
		fl.l_start = DONE_BYTE;
		fl.l_len = 1;
		record_as(sys(NR_FCNTL, fd, F_GETLK, (long)&fl, 0), "read against read");
		record_as(fl.l_type, "read against read: type");
		lock(fd, F_SETLK, F_UNLCK, HELD_BYTE, 1, 0);
		user_wait4(pid);
	}
}

static void checks(long rw)
{
	long rd = sys(NR_OPEN, (long)"lockfile", O_RDONLY, 0, 0);
	long wr = sys(NR_OPEN, (long)"lockfile", O_WRONLY, 0, 0);
	record_as(lock(rd, F_SETLK, F_WRLCK, 0, 1, 0), "write lock, read-only descriptor");
	record_as(lock(wr, F_SETLK, F_RDLCK, 0, 1, 0), "read lock, write-only descriptor");
	record_as(lock(rd, F_SETLK, F_RDLCK, 0, 1, 0), "read lock, read-only descriptor");
	record_as(lock(rw, F_SETLK, F_WRLCK, 0, 1, 3), "whence 3");
	record_as(lock(rw, F_SETLK, F_WRLCK, -1, 1, 0), "a negative start");
	record_as(lock(rw, F_SETLK, F_WRLCK, 0, -1, 0), "a negative length");
	struct flock fl;
	clear(&fl);
	fl.l_type = F_UNLCK;
	record_as(sys(NR_FCNTL, rw, F_GETLK, (long)&fl, 0), "F_GETLK of an unlock");
	record_as(lock(77, F_SETLK, F_WRLCK, 0, 1, 0), "a bad descriptor");
	sys(NR_CLOSE, rd, 0, 0, 0);
	sys(NR_CLOSE, wr, 0, 0, 0);
	record_as(lock(rw, F_SETLK, F_UNLCK, 0, 0, 0), "unlock all");
}

/* Two processes each hold a lock and wait for the other's: exactly one wait is refused with
   EDEADLK (the second, whichever that is); that one gives its lock up, so the other's wait
   ends with the lock. */
static void deadlock(long fd)
{
	struct flock fl;
	lock(fd, F_SETLK, F_WRLCK, 100, 10, 0);
	long pid = user_fork();
	if (pid == 0) {
		lock(fd, F_SETLK, F_WRLCK, 110, 10, 0);
		long r = lock(fd, F_SETLKW, F_WRLCK, 100, 10, 0);
		if (r == -EDEADLK)
			lock(fd, F_SETLK, F_UNLCK, 110, 10, 0);
		user_exit(r == -EDEADLK ? 1 : r == 0 ? 2 : 3);
	}
	while (probe(fd, 110, 10, &fl) == 0 && fl.l_type == F_UNLCK)
		sys(NR_SCHED_YIELD, 0, 0, 0, 0);
	sleep_a_little(); /* the child is most likely waiting by now */
	long r = lock(fd, F_SETLKW, F_WRLCK, 110, 10, 0);
	if (r == -EDEADLK)
		lock(fd, F_SETLK, F_UNLCK, 100, 10, 0);
	int status = 0;
	long w = user_syscall(4114, pid, (long)&status, 0, 0);
	int child = (status >> 8) & 0xff;
	record_as(w == pid, "deadlock: the child ended");
	record_as((r == -EDEADLK) + (child == 1), "deadlock: refused waits");
	record_as((r == 0) + (child == 2), "deadlock: waits that got the lock");
	lock(fd, F_SETLK, F_UNLCK, 0, 0, 0);
}

/* What another process sees of [start, start + len) with F_GETLK for writing, as its exit
   status: 0 unlocked, else 1 + the answer's start less `base`, times 16, plus its length (both
   small here), or 255 when the call failed. */
static long seen_by_a_child(long fd, long base, long start, long len)
{
	long pid = user_fork();
	if (pid == 0) {
		struct flock fl;
		long r = probe(fd, start, len, &fl);
		user_exit(r ? 255 : fl.l_type == F_UNLCK ? 0 : (int)(1 + (fl.l_start - base) * 16 + fl.l_len));
	}
	int status = 0;
	user_syscall(4114, pid, (long)&status, 0, 0);
	return (status >> 8) & 0xff;
}

/* Closing any descriptor of the file drops every POSIX lock the process holds on it; whence 1
   and 2 count from the position and the end. */
static void close_and_whence(long fd)
{
	record_as(lock(fd, F_SETLK, F_WRLCK, 200, 10, 0), "lock 200-209");
	record_as(seen_by_a_child(fd, 200, 200, 10), "a child sees 200-209");
	long other = sys(NR_OPEN, (long)"lockfile", O_RDONLY, 0, 0);
	record_as(other >= 0, "a second descriptor");
	record_as(sys(NR_CLOSE, other, 0, 0, 0), "the second descriptor closed");
	record_as(seen_by_a_child(fd, 200, 200, 10), "a child sees nothing after the close");
	record_as(sys(NR_LSEEK, fd, 300, 0, 0), "seek to 300");
	record_as(lock(fd, F_SETLK, F_WRLCK, 5, 2, 1), "lock 2 bytes 5 after the position");
	record_as(seen_by_a_child(fd, 300, 300, 0), "a child sees 305-306");
	record_as(lock(fd, F_SETLK, F_WRLCK, -20, 3, 1), "lock 3 bytes 20 before the position");
	record_as(seen_by_a_child(fd, 280, 280, 10), "a child sees 280-282");
	/* The file is empty (the kernel's run keeps it on a filesystem without writes): its end
	   is 0. */
	record_as(lock(fd, F_SETLK, F_RDLCK, 0, 2, 2), "lock 2 bytes from the end");
	record_as(seen_by_a_child(fd, 0, 0, 100), "a child sees 0-1");
	record_as(lock(fd, F_SETLK, F_RDLCK, -1, 1, 2), "a start before the file's start");
	record_as(lock(fd, F_SETLK, F_UNLCK, 0, 0, 0), "unlock all again");
}

/* BSD locks: shared against exclusive through two open files, conversion, unlock, refusals,
   the release with the last close, and no conflict with POSIX locks. */
static void bsd(void)
{
	long a = sys(NR_OPEN, (long)"lockfile", O_RDWR, 0, 0);
	long b = sys(NR_OPEN, (long)"lockfile", O_RDWR, 0, 0);
	record_as(a >= 0 && b >= 0, "two open files");
	record_as(sys(NR_FLOCK, a, LOCK_SH, 0, 0), "flock shared");
	record_as(sys(NR_FLOCK, b, LOCK_SH | LOCK_NB, 0, 0), "flock shared beside it");
	record_as(sys(NR_FLOCK, b, LOCK_EX | LOCK_NB, 0, 0), "flock exclusive against shared");
	record_as(sys(NR_FLOCK, b, LOCK_UN, 0, 0), "flock unlock of the second");
	record_as(sys(NR_FLOCK, a, LOCK_EX | LOCK_NB, 0, 0), "flock converted to exclusive");
	record_as(sys(NR_FLOCK, b, LOCK_SH | LOCK_NB, 0, 0), "flock shared against exclusive");
	record_as(lock(b, F_SETLK, F_WRLCK, 0, 0, 0), "a POSIX lock beside a BSD lock");
	record_as(lock(b, F_SETLK, F_UNLCK, 0, 0, 0), "the POSIX lock undone");
	record_as(sys(NR_FLOCK, a, LOCK_SH | LOCK_EX, 0, 0), "flock shared and exclusive at once");
	record_as(sys(NR_FLOCK, a, 0, 0, 0), "flock of no operation");
	record_as(sys(NR_FLOCK, 77, LOCK_SH, 0, 0), "flock of a bad descriptor");
	long a2 = sys(NR_OPEN, (long)"lockfile", O_RDONLY, 0, 0);
	record_as(sys(NR_FLOCK, a2, LOCK_EX | LOCK_NB, 0, 0), "flock exclusive, read-only file");
	record_as(sys(NR_CLOSE, a2, 0, 0, 0), "that file closed");
	/* A child shares a's open file: its flock is the same lock. */
	long pid = user_fork();
	if (pid == 0)
		user_exit((int)-sys(NR_FLOCK, a, LOCK_EX | LOCK_NB, 0, 0));
	int status = 0;
	user_syscall(4114, pid, (long)&status, 0, 0);
	record_as((status >> 8) & 0xff, "a child's flock through the same open file");
	record_as(sys(NR_CLOSE, a, 0, 0, 0), "the first file closed");
	record_as(sys(NR_FLOCK, b, LOCK_EX | LOCK_NB, 0, 0), "flock exclusive once it is gone");
	record_as(sys(NR_CLOSE, b, 0, 0, 0), "the second file closed");
}

static void run(void)
{
	long fd = sys(NR_OPEN, (long)"lockfile", O_RDWR | O_CREAT | O_TRUNC, 0644, 0);
	record_as(fd >= 0, "open");
	if (fd < 0)
		return;
	table(fd);
	checks(fd);
	deadlock(fd);
	close_and_whence(fd);
	bsd();
	sys(NR_CLOSE, fd, 0, 0, 0);
	sys(NR_UNLINK, (long)"lockfile", 0, 0, 0);
}

#ifdef LOCKS_POSIX_STANDALONE
int main(void)
{
	run();
	return call_table_print();
}
#else
/* shared[0]: the number of results, shared[1..]: the results. */
USER_ENTRY(volatile long *shared)
{
	run();
	call_table_share(shared, 250);
	user_exit(0);
}
#endif
