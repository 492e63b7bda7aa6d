/* A fixed list of file-system calls on a fixture tree the program first builds in its working
   directory: each call's result (a count, 0, or minus the errno) is recorded. The same source
   runs in two places, and the two lists of results are compared on the host:
   - in the kernel's tests, as a user program of the test loader: the results go to the page
     shared with the test (word 0 the count, then one word per call), the working directory is
     an empty ext2 filesystem and "/" lies on another filesystem;
   - on the host under qemu-mipsel, built with FS_ERRNO_STANDALONE as an ordinary program of
     the guest runtime: it prints "N RESULT CALL" lines, its working directory is an empty temporary
     directory and the other filesystem is named by its first argument (/proc there).
   Only raw system calls are used, so that both runs make the same calls with the same bytes. */

#define NR_EXIT 4001
#define NR_READ 4003
#define NR_WRITE 4004
#define NR_OPEN 4005
#define NR_CLOSE 4006
#define NR_LINK 4009
#define NR_UNLINK 4010
#define NR_CHDIR 4012
#define NR_MKNOD 4014
#define NR_CHMOD 4015
#define NR_LSEEK 4019
#define NR_GETPID 4020
#define NR_SETUID 4023
#define NR_UTIME 4030
#define NR_ACCESS 4033
#define NR_RENAME 4038
#define NR_MKDIR 4039
#define NR_RMDIR 4040
#define NR_DUP 4041
#define NR_SETGID 4046
#define NR_IOCTL 4054
#define NR_FCNTL 4055
#define NR_UMASK 4060
#define NR_CHROOT 4061
#define NR_DUP2 4063
#define NR_SETREUID 4070
#define NR_SETRLIMIT 4075
#define NR_SYMLINK 4083
#define NR_READLINK 4085
#define NR_TRUNCATE 4092
#define NR_STATFS 4099
#define NR_FSTATFS 4100
#define NR_VHANGUP 4111
#define NR_FTRUNCATE 4093
#define NR_FCHMOD 4094
#define NR_FCHOWN 4095
#define NR_NEWSTAT 4106
#define NR_NEWLSTAT 4107
#define NR_NEWFSTAT 4108
#define NR_FCHDIR 4133
#define NR_GETDENTS 4141
#define NR_SELECT 4142
#define NR_READV 4145
#define NR_WRITEV 4146
#define NR_RT_SIGACTION 4194
#define NR_POLL 4188
#define NR_NFSSERVCTL 4189
#define NR_RT_SIGPROCMASK 4195
#define NR_RT_SIGPENDING 4196
#define NR_RT_SIGTIMEDWAIT 4197
#define NR_CHOWN 4202
#define NR_GETDENTS64 4219
#define NR_GETCWD 4203

#define O_RDONLY 0
#define O_WRONLY 0x1
#define O_RDWR 0x2
#define O_APPEND 0x8
#define O_NONBLOCK 0x80
#define O_CREAT 0x100
#define O_TRUNC 0x200
#define O_EXCL 0x400
#define O_LARGEFILE 0x2000
#define O_DIRECTORY 0x10000
#define O_NOFOLLOW 0x20000

#define S_IFIFO 0010000
#define S_IFCHR 0020000
#define S_IFDIR 0040000
#define S_IFSOCK 0140000

#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_SETSIG 10
#define F_GETSIG 11
#define F_GETOWN 23
#define F_SETOWN 24

#define RLIMIT_FSIZE 1
#define RLIMIT_NOFILE 5
#define RLIM_INFINITY 0x7fffffff
#define SIGPIPE 13
#define SIGIO 22
#define SIGXFSZ 31
#define SIG_IGN 1
#define SIG_BLOCK 1
#define SIG_UNBLOCK 2

/* The kernel's run hands over at most 895 results (the page it shares with its test). */
#define CALL_TABLE_MAX 895
#define RANDOM_STEPS 300
#include "call_table.h"

static const char *other_fs; /* a directory on another filesystem */

/* The result as the kernel returns it: minus the errno on failure. */
static long sys(long nr, long a, long b, long c, long d)
{
	return user_syscall_checked(nr, a, b, c, d);
}

#define record(v) record_as((v), #v)

/* 0 for a descriptor, the error otherwise; the descriptor is closed. */
static void record_open(long fd, const char *label)
{
	record_as(fd >= 0 ? 0 : fd, label);
	if (fd >= 0)
		sys(NR_CLOSE, fd, 0, 0, 0);
}

/* CALL(number, arguments...): up to three arguments, the missing ones 0. */
#define CALL(...) CALL_(#__VA_ARGS__, __VA_ARGS__, 0, 0, 0)
#define CALL_(label, nr, a, b, c, ...) record_as(sys(nr, (long)(a), (long)(b), (long)(c), 0), label)
/* An open whose descriptor number is not compared (the two runs start with different tables). */
#define OPEN(...) OPEN_(#__VA_ARGS__, __VA_ARGS__, 0, 0)
#define OPEN_(label, path, flags, mode, ...) record_open(sys(NR_OPEN, (long)(path), (flags), (mode), 0), label)

static char buf[8192];
static char other[256];

/* other_fs + "/" + name, in other[]. */
static const char *on_other(const char *name)
{
	unsigned n = 0;
	for (const char *s = other_fs; *s && n < 200; s++)
		other[n++] = *s;
	if (n && other[n - 1] != '/')
		other[n++] = '/';
	for (const char *s = name; *s && n < 254; s++)
		other[n++] = *s;
	other[n] = 0;
	return other;
}

/* A name of n copies of c, in buf. */
static const char *repeated(char c, unsigned n)
{
	for (unsigned i = 0; i < n && i < sizeof buf - 1; i++)
		buf[i] = c;
	buf[n < sizeof buf - 1 ? n : sizeof buf - 1] = 0;
	return buf;
}

/* "s/s/.../s/f1" with n components "s" (a link to "."), in buf. */
static const char *through_dot_links(unsigned n)
{
	unsigned k = 0;
	for (unsigned i = 0; i < n; i++) {
		buf[k++] = 's';
		buf[k++] = '/';
	}
	buf[k++] = 'f';
	buf[k++] = '1';
	buf[k] = 0;
	return buf;
}

static void make_file(const char *name, const char *data)
{
	long fd = sys(NR_OPEN, (long)name, O_CREAT | O_EXCL | O_WRONLY, 0644, 0);
	record_as(fd >= 0 ? 0 : fd, "make_file: NR_OPEN, name, O_CREAT | O_EXCL | O_WRONLY, 0644");
	if (fd >= 0) {
		record_as(sys(NR_WRITE, fd, (long)data, text_length(data), 0), "make_file: NR_WRITE");
		record_as(sys(NR_CLOSE, fd, 0, 0, 0), "make_file: NR_CLOSE");
	}
}

/* The tree: d/ (f, sub/g), e/ (empty), f1, links l_ok -> f1, l_dangling -> nowhere, loop1 <->
   loop2, s -> ".", the chains c1 -> c2 -> ... -> c6 -> f1 and o1 -> ... -> o33 -> "created". */
static void build_tree(void)
{
	static char name[8], target[8];
	CALL(NR_MKDIR, "d", 0755, 0);
	make_file("d/f", "data");
	CALL(NR_MKDIR, "d/sub", 0755, 0);
	make_file("d/sub/g", "g");
	CALL(NR_MKDIR, "e", 0755, 0);
	make_file("f1", "first file\n");
	CALL(NR_SYMLINK, "f1", "l_ok", 0);
	CALL(NR_SYMLINK, "nowhere", "l_dangling", 0);
	CALL(NR_SYMLINK, "loop2", "loop1", 0);
	CALL(NR_SYMLINK, "loop1", "loop2", 0);
	CALL(NR_SYMLINK, ".", "s", 0);
	/* cK -> c(K+1) for K = 1..5, c6 -> f1: stat of cK follows 7 - K links, nested. */
	for (int k = 1; k <= 6; k++) {
		name[0] = 'c';
		name[1] = (char)('0' + k);
		name[2] = 0;
		if (k < 6) {
			target[0] = 'c';
			target[1] = (char)('0' + k + 1);
			target[2] = 0;
			CALL(NR_SYMLINK, target, name, 0);
		} else {
			CALL(NR_SYMLINK, "f1", name, 0);
		}
	}
	/* oK -> o(K+1) for K = 1..32, o33 -> "created": an O_CREAT open of oK follows 34 - K
	   trailing links. */
	for (int k = 1; k <= 33; k++) {
		name[0] = 'o';
		name[1] = (char)('0' + k / 10);
		name[2] = (char)('0' + k % 10);
		name[3] = 0;
		if (k < 33) {
			target[0] = 'o';
			target[1] = (char)('0' + (k + 1) / 10);
			target[2] = (char)('0' + (k + 1) % 10);
			target[3] = 0;
			CALL(NR_SYMLINK, target, name, 0);
		} else {
			CALL(NR_SYMLINK, "created", name, 0);
		}
	}
}

static void opens(void)
{
	OPEN("missing", O_RDONLY, 0);
	OPEN("", O_RDONLY, 0);
	OPEN("f1/x", O_RDONLY, 0);
	OPEN("d", O_WRONLY, 0);
	OPEN("d", O_RDWR | O_CREAT, 0644);
	OPEN("newdir/", O_RDWR | O_CREAT, 0644);
	OPEN("f1", O_CREAT | O_EXCL | O_WRONLY, 0644);
	OPEN("l_dangling", O_CREAT | O_EXCL | O_WRONLY, 0644);
	OPEN("l_ok", O_RDONLY | O_NOFOLLOW, 0);
	OPEN("f1", O_RDONLY | O_DIRECTORY, 0);
	OPEN("loop1", O_RDONLY, 0);
	OPEN("missing/x", O_RDONLY | O_CREAT, 0644);
	/* A name of 255 bytes is created; one of 256 is too long; so is a path of 4096 bytes. */
	OPEN(repeated('n', 255), O_CREAT | O_WRONLY, 0644);
	OPEN(repeated('n', 256), O_CREAT | O_WRONLY, 0644);
	OPEN(repeated('/', 4096), O_RDONLY, 0);
	OPEN(repeated('/', 4095), O_RDONLY | O_DIRECTORY, 0);
}

static void names(void)
{
	CALL(NR_MKDIR, "d", 0755, 0);
	CALL(NR_MKDIR, "missing/x", 0755, 0);
	CALL(NR_MKDIR, "f1/x", 0755, 0);
	CALL(NR_MKDIR, "l_ok", 0755, 0);
	CALL(NR_RMDIR, "d", 0, 0);
	CALL(NR_RMDIR, "f1", 0, 0);
	CALL(NR_RMDIR, "missing", 0, 0);
	CALL(NR_RMDIR, "d/sub/g/x", 0, 0);
	CALL(NR_RMDIR, ".", 0, 0);
	CALL(NR_RMDIR, "d/..", 0, 0);
	CALL(NR_UNLINK, "d", 0, 0);
	CALL(NR_UNLINK, "missing", 0, 0);
	CALL(NR_UNLINK, "f1/x", 0, 0);
	CALL(NR_RENAME, "d", "f1");
	CALL(NR_RENAME, "f1", "d");
	CALL(NR_RENAME, "d", "d/sub/x");
	CALL(NR_RENAME, "e", "d");
	CALL(NR_RENAME, "missing", "x");
	CALL(NR_RENAME, "f1", on_other("fs_errno_x"));
	CALL(NR_LINK, "f1", on_other("fs_errno_x"));
	CALL(NR_LINK, "d", "dlink");
	CALL(NR_LINK, "missing", "x");
	CALL(NR_LINK, "f1", "d/f");
	CALL(NR_SYMLINK, "x", "f1", 0);
	CALL(NR_SYMLINK, "x", "missing/y", 0);
	CALL(NR_READLINK, "f1", buf, 64);
	CALL(NR_READLINK, "missing", buf, 64);
	CALL(NR_READLINK, "l_ok", buf, 0);
	CALL(NR_READLINK, "l_ok", buf, 64);
	CALL(NR_CHDIR, "f1", 0, 0);
	CALL(NR_CHDIR, "missing", 0, 0);
	CALL(NR_ACCESS, "missing", 0, 0);
	CALL(NR_ACCESS, "l_dangling", 0, 0);
	CALL(NR_ACCESS, "f1", 0, 0);
	CALL(NR_TRUNCATE, "d", 0, 0);
	CALL(NR_TRUNCATE, "f1", -1, 0);
	CALL(NR_TRUNCATE, "missing", 0, 0);
	CALL(NR_GETCWD, buf, 1, 0);
}

static void links(void)
{
	/* Five nested links resolve, a sixth is refused: cK leads through 7 - K links. */
	CALL(NR_NEWSTAT, "c6", buf);
	CALL(NR_NEWSTAT, "c2", buf);
	CALL(NR_NEWSTAT, "c1", buf);
	CALL(NR_NEWLSTAT, "c1", buf, 0);
	/* 40 links followed in one walk resolve, the 41st is refused. */
	CALL(NR_NEWSTAT, through_dot_links(40), buf, 0);
	CALL(NR_NEWSTAT, through_dot_links(41), buf, 0);
	/* An O_CREAT open follows at most 32 trailing links: o02 leads through 32 to "created". */
	OPEN("o02", O_CREAT | O_WRONLY, 0644);
	OPEN("o01", O_CREAT | O_WRONLY, 0644);
}

static void descriptors(void)
{
	CALL(NR_CLOSE, 99, 0, 0);
	CALL(NR_READ, 99, buf, 1);
	CALL(NR_WRITE, -1, buf, 1);
	long fd = sys(NR_OPEN, (long)"f1", O_RDONLY, 0, 0);
	record_as(fd >= 0 ? 0 : fd, "NR_OPEN, \"f1\", O_RDONLY");
	CALL(NR_WRITE, fd, "x", 1);
	CALL(NR_LSEEK, fd, 0, 5);
	CALL(NR_LSEEK, fd, -1, 0);
	CALL(NR_LSEEK, fd, 3, 0);
	CALL(NR_READ, fd, buf, 4);
	CALL(NR_CLOSE, fd, 0, 0);
	CALL(NR_CLOSE, fd, 0, 0);
}

/* With a file-size limit of 4096 bytes and SIGXFSZ ignored, writing or truncating past it gives
   EFBIG. The limit is lifted again afterwards (the standalone run's output may be a file). */
static void file_size_limit(void)
{
	static unsigned act[8] = {0, SIG_IGN, 0, 0, 0, 0, 0, 0};
	static unsigned limit[2] = {4096, RLIM_INFINITY};
	static unsigned no_limit[2] = {RLIM_INFINITY, RLIM_INFINITY};
	record_as(sys(NR_RT_SIGACTION, SIGXFSZ, (long)act, 0, 16), "NR_RT_SIGACTION, SIGXFSZ, ignored");
	CALL(NR_SETRLIMIT, RLIMIT_FSIZE, limit, 0);
	long fd = sys(NR_OPEN, (long)"big", O_CREAT | O_RDWR, 0644, 0);
	record_as(fd >= 0 ? 0 : fd, "NR_OPEN, \"big\", O_CREAT | O_RDWR, 0644");
	CALL(NR_LSEEK, fd, 4090, 0);
	CALL(NR_WRITE, fd, buf, 100);
	CALL(NR_WRITE, fd, buf, 100);
	CALL(NR_LSEEK, fd, 8192, 0);
	CALL(NR_WRITE, fd, buf, 1);
	CALL(NR_CLOSE, fd, 0, 0);
	CALL(NR_TRUNCATE, "big", 8192, 0);
	CALL(NR_TRUNCATE, "big", 100, 0);
	CALL(NR_SETRLIMIT, RLIMIT_FSIZE, no_limit);
}

/* One word of the 144-byte stat record of a name (NR_NEWSTAT or NR_NEWLSTAT), or the error. */
enum { ST_MODE = 5, ST_NLINK = 6, ST_UID = 7, ST_GID = 8, ST_SIZE = 12, ST_ATIME = 14, ST_MTIME = 16 };
static long stat_word(long nr, const char *name, int word)
{
	static long st[36];
	long r = sys(nr, (long)name, (long)st, 0, 0);
	return r < 0 ? r : st[word];
}
#define STAT(name, word) record_as(stat_word(NR_NEWSTAT, name, word), "stat " #word " of " #name)
#define LSTAT(name, word) record_as(stat_word(NR_NEWLSTAT, name, word), "lstat " #word " of " #name)

/* The second round of opens: which check wins where several apply, and the special files. */
static void more_opens(void)
{
	CALL(NR_MKNOD, "fifo", S_IFIFO | 0644, 0);
	CALL(NR_MKNOD, "sock", S_IFSOCK | 0644, 0);
	CALL(NR_MKNOD, "mdir", S_IFDIR | 0755, 0);
	CALL(NR_MKNOD, "mreg", 0644, 0);
	CALL(NR_MKNOD, "mbad", 0170000 | 0644, 0);
	CALL(NR_MKNOD, "f1", S_IFIFO | 0644, 0);
	CALL(NR_MKNOD, "mslash/", S_IFIFO | 0644, 0);
	LSTAT("mreg", ST_MODE);
	LSTAT("fifo", ST_MODE);
	OPEN("d", O_RDONLY | O_TRUNC, 0);
	OPEN("l_ok", O_RDONLY | O_DIRECTORY, 0);
	OPEN("s", O_RDONLY | O_DIRECTORY, 0);
	OPEN("s", O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
	OPEN("l_ok", O_WRONLY | O_CREAT | O_NOFOLLOW, 0644);
	OPEN("l_ok/", O_RDONLY, 0);
	OPEN("f1/", O_CREAT | O_WRONLY, 0644);
	OPEN("d/..", O_CREAT | O_WRONLY, 0644);
	OPEN("loop1/x", O_RDONLY, 0);
	OPEN("f1", 3, 0);
	OPEN("fifo", O_WRONLY | O_NONBLOCK, 0);
	OPEN("fifo", O_RDONLY | O_NONBLOCK, 0);
	OPEN("fifo", O_RDWR, 0);
	OPEN("fifo", O_RDWR | O_TRUNC, 0);
	OPEN("sock", O_RDONLY, 0);
	OPEN("sock", O_WRONLY | O_NONBLOCK, 0);
	/* O_CREAT through a dangling link creates the link's target. */
	OPEN("l_dangling", O_WRONLY | O_CREAT, 0644);
	LSTAT("nowhere", ST_SIZE);
	STAT(repeated('n', 256), ST_MODE);
	CALL(NR_NEWSTAT, "f1/", buf);
	CALL(NR_NEWSTAT, "l_ok/", buf);
	CALL(NR_NEWSTAT, "d/f/..", buf);
	CALL(NR_NEWSTAT, "d//sub///g", buf);
	CALL(NR_NEWLSTAT, "l_ok/", buf);
	CALL(NR_NEWLSTAT, "s/", buf);
	CALL(NR_NEWSTAT, "missing/f1", buf);
}

/* The second round of name operations: trailing slashes, ".", "..", the root and links. */
static void more_names(void)
{
	CALL(NR_MKDIR, "newd/", 0755);
	CALL(NR_RMDIR, "newd/", 0);
	CALL(NR_RMDIR, "f1/", 0);
	CALL(NR_RMDIR, "d/.", 0);
	CALL(NR_RMDIR, "/", 0);
	CALL(NR_UNLINK, "f1/", 0);
	CALL(NR_UNLINK, "d/", 0);
	CALL(NR_UNLINK, "missing/", 0);
	CALL(NR_UNLINK, ".", 0);
	CALL(NR_RENAME, ".", "x");
	CALL(NR_RENAME, "f1", "..");
	CALL(NR_RENAME, "f1/", "x");
	CALL(NR_RENAME, "f1", "x/");
	CALL(NR_RENAME, "missing", "x/");
	CALL(NR_RENAME, "d/sub", "d");
	CALL(NR_RENAME, "d", "d");
	CALL(NR_RENAME, "e", "e/x");
	CALL(NR_LINK, "f1", "f1h");
	CALL(NR_RENAME, "f1", "f1h");
	CALL(NR_NEWLSTAT, "f1", buf);
	CALL(NR_NEWLSTAT, "f1h", buf);
	CALL(NR_UNLINK, "f1h", 0);
	/* link does not follow a final symbolic link: the new name is a second link to it. */
	CALL(NR_LINK, "l_ok", "lk2");
	LSTAT("lk2", ST_MODE);
	CALL(NR_SYMLINK, "", "lempty");
	CALL(NR_SYMLINK, "x", "d/");
	CALL(NR_SYMLINK, "x", "newl/");
	CALL(NR_READLINK, "l_ok", buf, 1);
	CALL(NR_READLINK, "s/", buf, 64);
	CALL(NR_ACCESS, "f1", 8);
	CALL(NR_ACCESS, "f1", 1);
	CALL(NR_ACCESS, "f1", 7);
	CALL(NR_ACCESS, "d", 7);
	CALL(NR_TRUNCATE, "fifo", 0);
	CALL(NR_TRUNCATE, "f1/", 0);
	CALL(NR_UTIME, "missing", 0);
	CALL(NR_UTIME, "f1", 1);
	static long times[2] = {1000, 2000};
	CALL(NR_UTIME, "f1", times);
	STAT("f1", ST_ATIME);
	STAT("f1", ST_MTIME);
}

/* Renames that succeed: a directory moved to another parent and back, over an empty directory,
   a file over a file; the link counts of the parents follow. */
static void renames(void)
{
	CALL(NR_MKDIR, "r1", 0755);
	CALL(NR_MKDIR, "r1/in", 0755);
	CALL(NR_MKDIR, "r2", 0755);
	STAT("r1", ST_NLINK);
	CALL(NR_RENAME, "r1/in", "r2/moved");
	STAT("r1", ST_NLINK);
	STAT("r2", ST_NLINK);
	CALL(NR_NEWSTAT, "r1/in", buf);
	STAT("r2/moved/..", ST_NLINK);
	CALL(NR_MKDIR, "r1/empty", 0755);
	CALL(NR_RENAME, "r2/moved", "r1/empty");
	STAT("r1", ST_NLINK);
	STAT("r2", ST_NLINK);
	CALL(NR_NEWSTAT, "r1/empty", buf);
	CALL(NR_RENAME, "r1/empty", "r2");
	CALL(NR_RENAME, "r1", "r2/x");
	make_file("r2/a", "a");
	make_file("r2/b", "bb");
	CALL(NR_RENAME, "r2/a", "r2/b");
	STAT("r2/b", ST_SIZE);
	STAT("r2/b", ST_NLINK);
	CALL(NR_NEWSTAT, "r2/a", buf);
	/* An open file that lost its last name. */
	long fd = sys(NR_OPEN, (long)"r2/b", O_RDONLY, 0, 0);
	record_as(fd >= 0 ? 0 : fd, "NR_OPEN, \"r2/b\", O_RDONLY");
	CALL(NR_UNLINK, "r2/b");
	static long st[36];
	CALL(NR_NEWFSTAT, fd, st);
	record_as(st[ST_NLINK], "fstat nlink of an unlinked open file");
	CALL(NR_READ, fd, buf, 8);
	CALL(NR_CLOSE, fd);
	/* O_TRUNC empties, O_APPEND writes at the end. */
	make_file("r2/t", "twelve bytes");
	OPEN("r2/t", O_WRONLY | O_TRUNC, 0);
	STAT("r2/t", ST_SIZE);
	make_file("r2/ap", "12345");
	fd = sys(NR_OPEN, (long)"r2/ap", O_WRONLY | O_APPEND, 0, 0);
	record_as(fd >= 0 ? 0 : fd, "NR_OPEN, \"r2/ap\", O_WRONLY | O_APPEND");
	CALL(NR_LSEEK, fd, 0, 0);
	CALL(NR_WRITE, fd, "67", 2);
	CALL(NR_LSEEK, fd, 0, 1);
	CALL(NR_CLOSE, fd);
	CALL(NR_TRUNCATE, "r2/ap", 100);
	STAT("r2/ap", ST_SIZE);
}

/* select, whose fifth argument is the time-out. */
static long sys_select5(long n, void *in, void *out, void *ex, void *tv)
{
	return user_syscall5_checked(NR_SELECT, n, (long)in, (long)out, (long)ex, (long)tv);
}

#define SELECT(...) record_as(sys_select5(__VA_ARGS__), "select " #__VA_ARGS__)

/* select's refusals, its sets and its time-out written back, on the FIFO's ends and a file. */
static void selects(void)
{
	static long tv[2];
	static unsigned in[4], out[4];
	tv[0] = 0;
	tv[1] = 5000;
	SELECT(0, 0, 0, 0, tv);
	record_as(tv[0] * 1000000 + tv[1], "select: the time left after sleeping it out");
	tv[0] = -1;
	SELECT(0, 0, 0, 0, tv);
	tv[0] = 0;
	tv[1] = -1;
	SELECT(0, 0, 0, 0, tv);
	SELECT(-1, 0, 0, 0, 0);
	SELECT(1, 0, 0, 0, (void *)1);
	long f = sys(NR_OPEN, (long)"f1", O_RDONLY, 0, 0);
	long r = sys(NR_OPEN, (long)"fifo", O_RDONLY | O_NONBLOCK, 0, 0);
	long w = sys(NR_OPEN, (long)"fifo", O_WRONLY | O_NONBLOCK, 0, 0);
	record_as(f >= 0 && r >= 0 && w >= 0, "select: three descriptors opened");
	/* A closed descriptor among ready ones: EBADF for the whole call. */
	in[0] = 1u << f | 1u << 30;
	tv[0] = tv[1] = 0;
	SELECT(31, in, 0, 0, tv);
	/* A file is ready both ways; an empty FIFO only for writing, at its write end. */
	in[0] = 1u << f | 1u << r;
	out[0] = 1u << f | 1u << w;
	tv[0] = tv[1] = 0;
	SELECT(w + 1, in, out, 0, tv);
	record_as(in[0] == 1u << f, "select: only the file is readable");
	record_as(out[0] == (1u << f | 1u << w), "select: the file and the write end are writable");
	sys(NR_WRITE, w, (long)"x", 1, 0);
	in[0] = 1u << r;
	tv[0] = 1;
	tv[1] = 0;
	SELECT(r + 1, in, 0, 0, tv);
	record_as(in[0] == 1u << r, "select: the read end is readable once it holds a byte");
	record_as(tv[0] * 1000000 + tv[1] > 990000, "select: nearly all the time left");
	/* Bits at or above n are not looked at. */
	in[0] = 1u << r | 1u << 30;
	tv[0] = tv[1] = 0;
	SELECT(r + 1, in, 0, 0, tv);
	/* The result's words past the highest descriptor asked for come back clear: first a
	   descriptor ready in the second word, then a call asking only for one in the first. */
	sys(NR_DUP2, r, 40, 0, 0);
	in[0] = 0;
	in[1] = 1u << 8;
	SELECT(41, in, 0, 0, tv);
	in[0] = 1u << r;
	in[1] = 0;
	SELECT(41, in, 0, 0, tv);
	record_as(in[1], "select: the result's second word, where nothing was asked for");
	sys(NR_CLOSE, 40, 0, 0, 0);
	sys(NR_CLOSE, f, 0, 0, 0);
	sys(NR_CLOSE, r, 0, 0, 0);
	sys(NR_CLOSE, w, 0, 0, 0);
}

/* One poll of a descriptor for reading and writing (only the events both systems number alike
   are asked for): the count in the low byte, the returned events above it. */
static long poll_one(long fd, int events)
{
	static struct {
		int fd;
		short events, revents;
	} p;
	p.fd = (int)fd;
	p.events = (short)events;
	p.revents = -1;
	long n = sys(NR_POLL, (long)&p, 1, 0, 0);
	return n < 0 ? n : n | (long)(unsigned short)p.revents << 8;
}
#define POLL(fd, events) record_as(poll_one(fd, events), "poll " #fd " for " #events)

/* A FIFO's ends as poll sees them: no hang-up for a reader until a writer came and went, the
   error of a write end without a reader, and a closed descriptor's POLLNVAL. */
static void fifo_ends(void)
{
	static unsigned act[8] = {0, SIG_IGN, 0, 0, 0, 0, 0, 0};
	record_as(sys(NR_RT_SIGACTION, SIGPIPE, (long)act, 0, 16), "NR_RT_SIGACTION, SIGPIPE, ignored");
	POLL(99, 5);
	POLL(-1, 5);
	long r = sys(NR_OPEN, (long)"fifo", O_RDONLY | O_NONBLOCK, 0, 0);
	record_as(r >= 0 ? 0 : r, "NR_OPEN, \"fifo\", O_RDONLY | O_NONBLOCK, reader");
	POLL(r, 1);
	long w = sys(NR_OPEN, (long)"fifo", O_WRONLY | O_NONBLOCK, 0, 0);
	record_as(w >= 0 ? 0 : w, "NR_OPEN, \"fifo\", O_WRONLY | O_NONBLOCK, writer");
	POLL(r, 1);
	POLL(w, 4);
	CALL(NR_WRITE, w, "ab", 2);
	POLL(r, 5);
	static int avail;
	avail = -1;
	CALL(NR_IOCTL, r, 0x467f, &avail);
	record_as(avail, "FIONREAD of the FIFO");
	CALL(NR_CLOSE, w);
	POLL(r, 1);
	CALL(NR_READ, r, buf, 8);
	POLL(r, 1);
	CALL(NR_READ, r, buf, 8);
	/* A write end whose reader went away. */
	long rw = sys(NR_OPEN, (long)"fifo", O_RDWR, 0, 0);
	record_as(rw >= 0 ? 0 : rw, "NR_OPEN, \"fifo\", O_RDWR, both ends");
	CALL(NR_CLOSE, r);
	w = sys(NR_OPEN, (long)"fifo", O_WRONLY | O_NONBLOCK, 0, 0);
	record_as(w >= 0 ? 0 : w, "NR_OPEN, \"fifo\", O_WRONLY | O_NONBLOCK, second writer");
	CALL(NR_CLOSE, rw);
	POLL(w, 4);
	CALL(NR_WRITE, w, "x", 1);
	CALL(NR_CLOSE, w);
}

/* 1 when SIGIO is pending (it is blocked meanwhile); a pending one is discarded. */
static long sigio_pending(void)
{
	static unsigned set[4], ign[8] = {0, SIG_IGN}, dfl[8];
	long r = sys(NR_RT_SIGPENDING, (long)set, 16, 0, 0);
	if (r < 0)
		return r;
	sys(NR_RT_SIGACTION, SIGIO, (long)ign, 0, 16);
	sys(NR_RT_SIGACTION, SIGIO, (long)dfl, 0, 16);
	return (set[0] >> (SIGIO - 1)) & 1;
}

/* The first word of the pending set. */
static long sig_pending_word(void)
{
	static unsigned set[4];
	long r = sys(NR_RT_SIGPENDING, (long)set, 16, 0, 0);
	return r < 0 ? r : (long)set[0];
}

/* Directory notification: a regular file cannot be watched; a one-shot subscription fires
   once, a multi-shot one every time; turning it off and closing end it. */
static void notifications(void)
{
	static unsigned block[4] = {1u << (SIGIO - 1)};
	record_as(sys(NR_RT_SIGPROCMASK, SIG_BLOCK, (long)block, 0, 16), "NR_RT_SIGPROCMASK, SIG_BLOCK, SIGIO");
	long ffd = sys(NR_OPEN, (long)"f1", O_RDONLY, 0, 0);
	record_as(ffd >= 0 ? 0 : ffd, "NR_OPEN, \"f1\", O_RDONLY, to watch");
	CALL(NR_FCNTL, ffd, 1026, 4);
	CALL(NR_CLOSE, ffd);
	CALL(NR_MKDIR, "dn", 0755);
	long dfd = sys(NR_OPEN, (long)"dn", O_RDONLY, 0, 0);
	record_as(dfd >= 0 ? 0 : dfd, "NR_OPEN, \"dn\", O_RDONLY, to watch");
	CALL(NR_FCNTL, dfd, 1026, 4);
	make_file("dn/a", "a");
	record_as(sigio_pending(), "SIGIO after the first create");
	make_file("dn/b", "b");
	record_as(sigio_pending(), "SIGIO after the second create, one-shot");
	CALL(NR_FCNTL, dfd, 1026, 4 | 0x80000000);
	make_file("dn/c", "c");
	record_as(sigio_pending(), "SIGIO after a create, multi-shot");
	make_file("dn/d", "d");
	record_as(sigio_pending(), "SIGIO after another create, multi-shot");
	CALL(NR_UNLINK, "dn/a", 0);
	record_as(sigio_pending(), "SIGIO after a delete, not asked for");
	CALL(NR_FCNTL, dfd, 1026, 0x80000000);
	make_file("dn/e", "e");
	record_as(sigio_pending(), "SIGIO after a create, turned off");
	/* With a signal of its own set, the notification is queued with its information: the
	   message reason, its band and the descriptor. */
	static unsigned rt_block[4] = {0, 1u << (40 - 33)}; /* signal 40: bit 7 of word 1 */
	static long info[32], no_wait[2];
	record_as(sys(NR_RT_SIGPROCMASK, SIG_BLOCK, (long)rt_block, 0, 16),
		  "NR_RT_SIGPROCMASK, SIG_BLOCK, 40");
	CALL(NR_FCNTL, dfd, F_SETSIG, 40);
	CALL(NR_FCNTL, dfd, 1026, 4);
	make_file("dn/f", "f");
	record_as(sys(NR_RT_SIGTIMEDWAIT, (long)rt_block, (long)info, (long)no_wait, 16),
		  "NR_RT_SIGTIMEDWAIT for 40");
	record_as(info[0], "notification signal number");
	record_as(info[1], "notification code");
	record_as(info[3], "notification band");
	record_as(info[4] == dfd, "notification descriptor");
	record_as(sig_pending_word(), "nothing else pending after the notification");
	CALL(NR_FCNTL, dfd, F_SETSIG, 0);
	CALL(NR_FCNTL, dfd, 1026, 8 | 0x80000000);
	long dup = sys(NR_DUP, dfd, 0, 0, 0);
	CALL(NR_CLOSE, dup);
	CALL(NR_UNLINK, "dn/b", 0);
	record_as(sigio_pending(), "SIGIO after a delete, a duplicate closed");
	CALL(NR_CLOSE, dfd);
	record_as(sys(NR_RT_SIGPROCMASK, SIG_UNBLOCK, (long)block, 0, 16), "NR_RT_SIGPROCMASK, SIG_UNBLOCK, SIGIO");
}

/* getdents64 of a directory of known entries: its records have the same layout on both
   systems, so the bytes returned, the number of records and their types agree whatever
   order the filesystem lists them in. */
static void directory_records(void)
{
	CALL(NR_MKDIR, "gd", 0755);
	make_file("gd/a", "");
	make_file("gd/bb", "");
	make_file("gd/ccccccc", "");
	CALL(NR_MKDIR, "gd/dir", 0755);
	CALL(NR_MKNOD, "gd/p", S_IFIFO | 0644, 0);
	CALL(NR_SYMLINK, "a", "gd/l");
	long fd = sys(NR_OPEN, (long)"gd", O_RDONLY | O_DIRECTORY, 0, 0);
	record_as(fd >= 0 ? 0 : fd, "NR_OPEN, \"gd\", O_RDONLY | O_DIRECTORY");
	CALL(NR_GETDENTS64, fd, buf, 23);
	long n = sys(NR_GETDENTS64, fd, (long)buf, 4096, 0);
	record_as(n, "getdents64: bytes of the whole directory");
	long records = 0, types = 0, names = 0, bad = 0;
	for (long at = 0; at >= 0 && at + 19 < n;) {
		unsigned short reclen = (unsigned char)buf[at + 16] | (unsigned char)buf[at + 17] << 8;
		unsigned len = text_length(buf + at + 19);
		if (reclen != ((len + 27) & ~7u))
			bad++;
		records++;
		types += (unsigned char)buf[at + 18];
		names += len;
		if (!reclen)
			break;
		at += reclen;
	}
	record_as(records, "getdents64: records");
	record_as(types, "getdents64: sum of the types");
	record_as(names, "getdents64: bytes of the names");
	record_as(bad, "getdents64: records of another length than header, name and zero");
	CALL(NR_GETDENTS64, fd, buf, 4096);
	CALL(NR_CLOSE, fd);
}

/* Descriptors: the fcntl commands, dup2 and seeking, on a read-only descriptor of f1. Both runs
   have the same descriptor limit, 1024. */
static void more_descriptors(void)
{
	static unsigned files_limit[2] = {1024, 1024};
	CALL(NR_SETRLIMIT, RLIMIT_NOFILE, files_limit);
	long fd = sys(NR_OPEN, (long)"f1", O_RDONLY, 0, 0);
	record_as(fd >= 0 ? 0 : fd, "NR_OPEN, \"f1\", O_RDONLY, again");
	CALL(NR_FTRUNCATE, fd, 0);
	CALL(NR_FTRUNCATE, 99, 0);
	CALL(NR_LSEEK, fd, -1, 2);
	CALL(NR_LSEEK, fd, 0, 1);
	CALL(NR_LSEEK, fd, -20, 2);
	CALL(NR_LSEEK, fd, 0, 1);
	CALL(NR_FCNTL, fd, 5, 0);
	CALL(NR_FCNTL, fd, F_SETSIG, 128);
	CALL(NR_FCNTL, fd, F_GETSIG, 0);
	CALL(NR_FCNTL, fd, F_SETSIG, 129);
	CALL(NR_FCNTL, fd, F_DUPFD, 0x100000);
	CALL(NR_FCNTL, fd, F_DUPFD, 2000);
	CALL(NR_FCNTL, fd, F_SETFD, 3);
	CALL(NR_FCNTL, fd, F_GETFD, 0);
	CALL(NR_FCNTL, fd, F_SETFD, 2);
	CALL(NR_FCNTL, fd, F_GETFD, 0);
	/* F_SETFL changes only append, non-blocking, async and direct I/O. */
	CALL(NR_FCNTL, fd, F_SETFL, O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK);
	record_as(sys(NR_FCNTL, fd, F_GETFL, 0, 0) & ~O_LARGEFILE, "F_GETFL after F_SETFL");
	CALL(NR_FCNTL, fd, F_SETFL, 0);
	record_as(sys(NR_FCNTL, fd, F_GETFL, 0, 0) & ~O_LARGEFILE, "F_GETFL after F_SETFL 0");
	long pid = sys(NR_GETPID, 0, 0, 0, 0);
	CALL(NR_FCNTL, fd, F_SETOWN, pid);
	record_as(sys(NR_FCNTL, fd, F_GETOWN, 0, 0) == pid, "F_GETOWN is the pid set");
	CALL(NR_FCNTL, fd, F_SETOWN, 0);
	CALL(NR_FCNTL, fd, F_GETOWN, 0);
	record_as(sys(NR_DUP2, fd, fd, 0, 0) == fd, "dup2 onto itself");
	CALL(NR_DUP2, fd, 5000);
	CALL(NR_DUP2, fd, 1024);
	CALL(NR_DUP2, 99, 5);
	CALL(NR_DUP, 99);
	/* dup2 clears close-on-exec of the new descriptor. */
	CALL(NR_DUP2, fd, 1023);
	CALL(NR_FCNTL, 1023, F_SETFD, 1);
	CALL(NR_DUP2, fd, 1023);
	CALL(NR_FCNTL, 1023, F_GETFD, 0);
	CALL(NR_CLOSE, 1023);
	/* The generic ioctls: close-on-exec, non-blocking, bytes left (negative past the end),
	   and an unknown command. */
	static int word;
	CALL(NR_IOCTL, fd, 0x6601, 0);
	CALL(NR_FCNTL, fd, F_GETFD, 0);
	CALL(NR_IOCTL, fd, 0x6602, 0);
	CALL(NR_FCNTL, fd, F_GETFD, 0);
	word = 1;
	CALL(NR_IOCTL, fd, 0x667e, &word);
	record_as(sys(NR_FCNTL, fd, F_GETFL, 0, 0) & ~O_LARGEFILE, "F_GETFL after FIONBIO 1");
	word = 0;
	CALL(NR_IOCTL, fd, 0x667e, &word);
	record_as(sys(NR_FCNTL, fd, F_GETFL, 0, 0) & ~O_LARGEFILE, "F_GETFL after FIONBIO 0");
	CALL(NR_LSEEK, fd, 4, 0);
	word = -1;
	CALL(NR_IOCTL, fd, 0x467f, &word);
	record_as(word, "FIONREAD at 4 of 11 bytes");
	CALL(NR_LSEEK, fd, 20, 0);
	CALL(NR_IOCTL, fd, 0x467f, &word);
	record_as(word, "FIONREAD at 20 of 11 bytes");
	CALL(NR_IOCTL, fd, 0x5401, buf);
	CALL(NR_IOCTL, 99, 0x467f, &word);
	/* Vectors: none, too many, a negative length, the wrong mode, a short first segment. */
	static struct {
		char *base;
		long len;
	} iov[1025];
	CALL(NR_LSEEK, fd, 0, 0);
	CALL(NR_READV, fd, iov, 0);
	CALL(NR_READV, fd, iov, 1025);
	iov[0].base = buf;
	iov[0].len = -1;
	CALL(NR_READV, fd, iov, 1);
	iov[0].len = 4;
	CALL(NR_WRITEV, fd, iov, 1);
	CALL(NR_READV, 99, iov, 1);
	iov[0].len = 4;
	iov[1].base = buf + 100;
	iov[1].len = 100;
	iov[2].base = buf + 200;
	iov[2].len = 100;
	CALL(NR_READV, fd, iov, 3);
	CALL(NR_LSEEK, fd, 0, 1);
	CALL(NR_CLOSE, fd);
	/* A closed descriptor is refused before the vector is looked at. */
	record_as(sys(NR_READV, fd, (long)iov, 0, 0), "NR_READV, closed fd, iov, 0");
	/* Mode and owner through a descriptor. */
	CALL(NR_FCHMOD, 99, 0644);
	long mfd = sys(NR_OPEN, (long)"mreg", O_RDONLY, 0, 0);
	record_as(mfd >= 0 ? 0 : mfd, "NR_OPEN, \"mreg\", O_RDONLY, for fchmod");
	CALL(NR_FCHMOD, mfd, 04755);
	STAT("mreg", ST_MODE);
	CALL(NR_FCHOWN, mfd, -1, -1);
	STAT("mreg", ST_MODE);
	CALL(NR_FCHOWN, 99, 0, 0);
	CALL(NR_CLOSE, mfd);
	long ffd = sys(NR_OPEN, (long)"fifo", O_RDWR, 0, 0);
	record_as(ffd >= 0 ? 0 : ffd, "NR_OPEN, \"fifo\", O_RDWR, for seeking");
	CALL(NR_LSEEK, ffd, 0, 0);
	CALL(NR_FTRUNCATE, ffd, 0);
	CALL(NR_CLOSE, ffd);
	long dfd = sys(NR_OPEN, (long)"e", O_RDONLY, 0, 0);
	record_as(dfd >= 0 ? 0 : dfd, "NR_OPEN, \"e\", O_RDONLY");
	CALL(NR_FTRUNCATE, dfd, 0);
	CALL(NR_READ, dfd, buf, 16);
	CALL(NR_GETDENTS, dfd, buf, 8);
	CALL(NR_CLOSE, dfd);
}

/* umask, and the modes and owners of new names (a set-group-id directory passes its group on). */
static void modes(void)
{
	long old = sys(NR_UMASK, 027, 0, 0, 0);
	OPEN("um1", O_CREAT | O_WRONLY, 0666);
	CALL(NR_MKDIR, "umd", 0777);
	CALL(NR_MKNOD, "umf", S_IFIFO | 0666, 0);
	STAT("um1", ST_MODE);
	STAT("umd", ST_MODE);
	LSTAT("umf", ST_MODE);
	CALL(NR_UMASK, 022);
	/* An existing file keeps its mode. */
	OPEN("um1", O_CREAT | O_WRONLY, 0666);
	STAT("um1", ST_MODE);
	CALL(NR_CHMOD, "um1", 07777);
	STAT("um1", ST_MODE);
	/* chown clears set-user-id, and set-group-id with group execute, even for the superuser. */
	CALL(NR_CHOWN, "um1", -1, -1);
	STAT("um1", ST_MODE);
	CALL(NR_CHMOD, "um1", 06745);
	CALL(NR_CHOWN, "um1", 0, 0);
	STAT("um1", ST_MODE);
	CALL(NR_CHMOD, "umd", 06755);
	CALL(NR_CHOWN, "umd", 0, 0);
	STAT("umd", ST_MODE);
	/* mkdir keeps the sticky bit of its mode and drops the set-id bits; create and mknod keep
	   all twelve. */
	CALL(NR_MKDIR, "m7", 07777);
	STAT("m7", ST_MODE);
	OPEN("c7", O_CREAT | O_WRONLY, 07777);
	STAT("c7", ST_MODE);
	CALL(NR_MKNOD, "p7", S_IFIFO | 07777, 0);
	LSTAT("p7", ST_MODE);
	CALL(NR_MKDIR, "sgd", 0755);
	CALL(NR_CHOWN, "sgd", 0, 100);
	CALL(NR_CHMOD, "sgd", 02775);
	OPEN("sgd/f", O_CREAT | O_WRONLY, 0644);
	CALL(NR_MKDIR, "sgd/s", 0755);
	STAT("sgd/f", ST_GID);
	STAT("sgd/f", ST_MODE);
	STAT("sgd/s", ST_GID);
	STAT("sgd/s", ST_MODE);
	sys(NR_UMASK, old, 0, 0, 0);
}

/* As an ordinary user (uid and gid 1000): permission against existence, and the owner rules.
   The fixture is made first, as the superuser. This is the last section. */
static void as_a_user(void)
{
	CALL(NR_CHMOD, ".", 0755);
	CALL(NR_MKDIR, "priv", 0700);
	make_file("priv/x", "x");
	make_file("rootf", "root's");
	CALL(NR_MKDIR, "sticky", 01777);
	CALL(NR_CHMOD, "sticky", 01777);
	make_file("sticky/rf", "root's");
	CALL(NR_MKDIR, "grp", 0777);
	CALL(NR_CHOWN, "grp", 0, 100);
	CALL(NR_CHMOD, "grp", 02777);
	/* access asks with the real ids: a real uid of 1000 may not search priv, an effective 0
	   may. */
	CALL(NR_SETREUID, 1000, 0);
	CALL(NR_ACCESS, "priv/x", 0);
	CALL(NR_NEWSTAT, "priv/x", buf);
	CALL(NR_SETREUID, 0, 0);
	CALL(NR_SETGID, 1000);
	CALL(NR_SETUID, 1000);
	/* Access mode 3 asks for reading and writing. */
	OPEN("rootf", 3, 0);
	/* A device node without the capability: EPERM, even where the name exists. */
	CALL(NR_MKNOD, "rootf", S_IFCHR | 0644, 0x101);
	CALL(NR_NEWSTAT, "priv/x", buf);
	CALL(NR_NEWSTAT, "priv/missing", buf);
	CALL(NR_NEWSTAT, "priv/missing/x", buf);
	CALL(NR_NEWSTAT, "rootf/x", buf);
	CALL(NR_NEWSTAT, "priv", buf);
	OPEN("priv", O_RDONLY, 0);
	OPEN("priv/x", O_CREAT | O_WRONLY, 0644);
	CALL(NR_MKDIR, "priv/y", 0755);
	CALL(NR_MKDIR, "priv", 0755);
	CALL(NR_MKDIR, "newdir", 0755);
	CALL(NR_RMDIR, "priv", 0);
	CALL(NR_CHDIR, "priv", 0);
	OPEN("rootf", O_WRONLY, 0);
	OPEN("rootf", O_RDONLY | O_TRUNC, 0);
	OPEN("rootf", O_RDONLY, 0);
	OPEN("rootf", O_CREAT | O_EXCL | O_WRONLY, 0644);
	OPEN("newf", O_CREAT | O_WRONLY, 0644);
	STAT("rootf", ST_SIZE);
	CALL(NR_UNLINK, "sticky/rf", 0);
	CALL(NR_RENAME, "sticky/rf", "sticky/x");
	CALL(NR_RENAME, "rootf", "x");
	OPEN("sticky/mine", O_CREAT | O_WRONLY, 0644);
	STAT("sticky/mine", ST_UID);
	STAT("sticky/mine", ST_GID);
	CALL(NR_CHOWN, "sticky/mine", 1000, 1000);
	CALL(NR_CHOWN, "sticky/mine", 0, -1);
	CALL(NR_CHOWN, "sticky/mine", -1, 100);
	CALL(NR_UNLINK, "sticky/mine", 0);
	CALL(NR_CHMOD, "rootf", 0777);
	CALL(NR_CHOWN, "rootf", 1000, 1000);
	CALL(NR_TRUNCATE, "rootf", 0);
	CALL(NR_UTIME, "rootf", 0);
	static long times[2] = {3000, 4000};
	CALL(NR_UTIME, "rootf", times);
	CALL(NR_ACCESS, "rootf", 2);
	CALL(NR_ACCESS, "rootf", 4);
	CALL(NR_ACCESS, "priv/x", 0);
	CALL(NR_MKNOD, "sticky/cdev", S_IFCHR | 0644, 0x101);
	CALL(NR_MKNOD, "sticky/p", S_IFIFO | 0644, 0);
	CALL(NR_UNLINK, "sticky/p", 0);
	/* chroot checks search permission before the capability; the directory calls. */
	CALL(NR_CHROOT, "priv", 0);
	CALL(NR_CHROOT, "sticky", 0);
	CALL(NR_CHROOT, "rootf", 0);
	CALL(NR_CHROOT, "missing", 0);
	long rfd = sys(NR_OPEN, (long)"rootf", O_RDONLY, 0, 0);
	record_as(rfd >= 0 ? 0 : rfd, "NR_OPEN, \"rootf\", O_RDONLY, for fchdir");
	CALL(NR_FCHDIR, rfd, 0);
	CALL(NR_CLOSE, rfd);
	CALL(NR_FCHDIR, 99, 0);
	CALL(NR_VHANGUP, 0, 0);
	CALL(NR_STATFS, "missing", buf);
	CALL(NR_STATFS, "priv/x", buf);
	CALL(NR_STATFS, "rootf", 1);
	CALL(NR_FSTATFS, 99, buf);
	CALL(NR_NFSSERVCTL, 0, 0);
	/* The file's group (100) is not one of the caller's: chmod drops set-group-id. */
	OPEN("grp/g1", O_CREAT | O_WRONLY, 0644);
	STAT("grp/g1", ST_GID);
	CALL(NR_CHMOD, "grp/g1", 02755);
	STAT("grp/g1", ST_MODE);
	CALL(NR_UTIME, "grp/g1", times);
	STAT("grp/g1", ST_MTIME);
	CALL(NR_UTIME, "grp/g1", 0);
	/* The owner may touch a file that is not writable. */
	CALL(NR_CHMOD, "grp/g1", 0444);
	CALL(NR_UTIME, "grp/g1", 0);
	OPEN("grp/g1", O_WRONLY, 0);
}

/* A fixed pseudo-random series of name operations on a small pool of names in their own
   directory "rw": the two systems must agree on every result, whatever the state the earlier
   ones left. Trailing slashes and links to names of the pool are part of the pool; link
   chains stay short (the link limits differ by design). Other series meet more of the places
   where a modern host differs by design (a non-directory renamed onto "dir/" is ENOTDIR here;
   a directory renamed into its own subtree over a non-directory is ENOTDIR here, the target's
   check coming first): this one, from seed 12345, is clear of them. */
static unsigned long rnd_state = 12345;
static unsigned rnd(unsigned n)
{
	rnd_state = rnd_state * 1103515245 + 12345;
	return (unsigned)(rnd_state >> 16) % n;
}

static const char *const pool[] = {
	"rw/a", "rw/b", "rw/a/", "rw/b/", "rw/a/c", "rw/b/c", "rw/a/c/", "rw/l", "rw/l/",
	"rw/l/c", "rw/m", "rw/a/.", "rw/a/..", "rw/p",
};
static const char *const link_texts[] = {"a", "b", "c", "a/c", "m", "/", "nowhere"};

/* Device and inode number of a name (following links), or zeros. */
static void identity(const char *name, long id[2])
{
	static long st[36];
	id[0] = id[1] = 0;
	if (sys(NR_NEWSTAT, (long)name, (long)st, 0, 0) == 0) {
		id[0] = st[0];
		id[1] = st[4];
	}
}

/* Whether y names a directory that x lies inside (up to three levels up). */
static int renames_onto_an_ancestor(const char *x, const char *y)
{
	static char up[96];
	long target[2], at[2];
	identity(y, target);
	if (!target[1])
		return 0;
	unsigned n = 0;
	for (const char *t = x; *t && n < 60; t++)
		up[n++] = *t;
	for (int level = 0; level < 3; level++) {
		up[n++] = '/';
		up[n++] = '.';
		up[n++] = '.';
		up[n] = 0;
		identity(up, at);
		if (!at[1])
			return 0;
		if (at[0] == target[0] && at[1] == target[1])
			return 1;
	}
	return 0;
}

static int ends_in_dots(const char *x)
{
	unsigned n = text_length(x);
	return (n >= 2 && x[n - 1] == '.' && x[n - 2] == '/') ||
	       (n >= 3 && x[n - 1] == '.' && x[n - 2] == '.' && x[n - 3] == '/');
}

static void random_walk(unsigned count)
{
	static const int open_flags[] = {
		O_RDONLY, O_WRONLY, O_RDWR, O_CREAT | O_WRONLY, O_CREAT | O_EXCL | O_WRONLY,
		O_TRUNC | O_WRONLY, O_RDONLY | O_DIRECTORY, O_RDONLY | O_NOFOLLOW,
		O_CREAT | O_NOFOLLOW | O_RDWR, O_TRUNC | O_RDONLY, O_APPEND | O_WRONLY,
	};
	CALL(NR_MKDIR, "rw", 0755);
	for (unsigned k = 0; k < count; k++) {
		const char *x = pool[rnd(sizeof pool / sizeof pool[0])];
		const char *y = pool[rnd(sizeof pool / sizeof pool[0])];
		long r;
		unsigned last_op = rnd(12);
		switch (last_op) {
		case 0:
			r = sys(NR_MKDIR, (long)x, 0755, 0, 0);
			break;
		case 1:
			r = sys(NR_RMDIR, (long)x, 0, 0, 0);
			break;
		case 2:
			r = sys(NR_UNLINK, (long)x, 0, 0, 0);
			break;
		case 3:
			/* A directory renamed onto one of its ancestors is refused with EINVAL here
			   and ENOTEMPTY on a modern host: such a pair is not asked. */
			r = renames_onto_an_ancestor(x, y) ? 1 : sys(NR_RENAME, (long)x, (long)y, 0, 0);
			break;
		case 4:
			r = sys(NR_LINK, (long)x, (long)y, 0, 0);
			break;
		case 5:
			r = sys(NR_SYMLINK, (long)link_texts[rnd(sizeof link_texts / sizeof link_texts[0])],
				(long)x, 0, 0);
			break;
		case 6:
		case 7: {
			int flags = open_flags[rnd(sizeof open_flags / sizeof open_flags[0])];
			/* O_CREAT | O_EXCL of "." or "..": EISDIR here, EEXIST on a modern host. */
			if ((flags & O_EXCL) && ends_in_dots(x))
				flags &= ~O_EXCL;
			/* Never waiting for a FIFO's partner. */
			r = sys(NR_OPEN, (long)x, flags | O_NONBLOCK, 0644, 0);
			if (r >= 0) {
				sys(NR_CLOSE, r, 0, 0, 0);
				r = 1000 + flags; /* which flags succeeded, not the descriptor */
			}
			break;
		}
		case 8:
			r = stat_word(NR_NEWSTAT, x, ST_MODE);
			break;
		case 9:
			r = stat_word(NR_NEWLSTAT, x, ST_MODE);
			break;
		case 10:
			r = sys(NR_TRUNCATE, (long)x, 3, 0, 0);
			break;
		default:
			r = sys(NR_MKNOD, (long)x, S_IFIFO | 0644, 0, 0);
			break;
		}
		record_as(r, "random name operation");
	}
}

static void run(void)
{
	build_tree();
	opens();
	names();
	links();
	descriptors();
	file_size_limit();
	more_opens();
	random_walk(RANDOM_STEPS);
	more_names();
	renames();
	directory_records();
	fifo_ends();
	selects();
	notifications();
	more_descriptors();
	modes();
	as_a_user();
}

#ifdef FS_ERRNO_STANDALONE
int main(int argc, char **argv)
{
	other_fs = argc > 1 ? argv[1] : "/proc";
	run();
	return call_table_print();
}
#else
/* shared[0]: the number of results, shared[1..]: the results. The test writes the other
   filesystem's directory, NUL-terminated, at shared + 0xe00 before the program starts. */
USER_ENTRY(volatile long *shared)
{
	other_fs = (const char *)shared + 0xe00;
	run();
	call_table_share(shared, 0xe00 / 4 - 1);
	user_exit(0);
}
#endif
