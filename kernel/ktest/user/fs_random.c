/* A seeded random sequence of file and name calls over a tiny tree, logged one line a step (the
   call, its result or minus the errno, and a fingerprint of what it saw that does not depend on
   the system: a stat's type, permission bits, size and link count, a read's checksum, a
   directory's sorted names). The same source runs in two places and the host compares the two
   logs line by line (tests/boot/fs_random_walk.py):
   - in the kernel's tests, as a user program of the test loader: the seed and the number of
     steps are its arguments, the log goes over the shared page in chunks (word 2 the byte count,
     its top bit on the last chunk, the text from word 3), and its working directory is an
     empty directory of an ext2 filesystem;
   - on the host under qemu-mipsel, built with FS_RANDOM_STANDALONE, with the seed and the number
     of steps as its arguments: the log goes to standard output, the working directory is an
     empty temporary directory.
   The steps come from the seed alone: a step that depends on an earlier result logs that result
   in its own line, so that both logs part at the first step where the systems differ. The
   program makes the directory "top", gives it to user 1000 and runs as that user inside it, so
   that permissions are checked as for anyone (the superuser's overrides differ by design).
   Only raw system calls are used, so that both runs make the same calls with the same bytes. */

#include "user_sys.h"

#define NR_EXIT 4001
#define NR_READ 4003
#define NR_WRITE 4004
#define NR_OPEN 4005
#define NR_CLOSE 4006
#define NR_LINK 4009
#define NR_UNLINK 4010
#define NR_CHDIR 4012
#define NR_CHMOD 4015
#define NR_LSEEK 4019
#define NR_SETUID 4023
#define NR_RENAME 4038
#define NR_MKDIR 4039
#define NR_RMDIR 4040
#define NR_DUP 4041
#define NR_SETGID 4046
#define NR_GETEUID 4049
#define NR_UMASK 4060
#define NR_DUP2 4063
#define NR_SYMLINK 4083
#define NR_READLINK 4085
#define NR_TRUNCATE 4092
#define NR_FTRUNCATE 4093
#define NR_NEWSTAT 4106
#define NR_NEWLSTAT 4107
#define NR_NEWFSTAT 4108
#define NR_SCHED_YIELD 4162
#define NR_PREAD 4200
#define NR_PWRITE 4201
#define NR_CHOWN 4202
#define NR_GETDENTS64 4219

#define O_WRONLY 0x1
#define O_RDWR 0x2
#define O_APPEND 0x8
#define O_CREAT 0x100
#define O_TRUNC 0x200
#define O_EXCL 0x400
#define O_DIRECTORY 0x10000
#define O_NOFOLLOW 0x20000

#define S_IFMT 0170000
#define S_IFDIR 0040000

#define USER_ID 1000

static long sys(long nr, long a, long b, long c, long d)
{
	return user_syscall_checked(nr, a, b, c, d);
}

/* pread and pwrite: the 64-bit offset goes in an aligned pair on the stack (sp + 16, sp + 20),
   a3 is padding. */
static long sys_at(long nr, long fd, long buf, long count, long offset)
{
	register long v0 __asm__("$2") = nr;
	register long a0 __asm__("$4") = fd;
	register long a1 __asm__("$5") = buf;
	register long a2 __asm__("$6") = count;
	register long a3 __asm__("$7") = 0;
	long high = offset < 0 ? -1 : 0;
	__asm__ volatile("addiu	$29, $29, -32\n\t"
			 "sw	%5, 16($29)\n\t"
			 "sw	%6, 20($29)\n\t"
			 "syscall\n\t"
			 "addiu	$29, $29, 32"
			 : "+r"(v0), "+r"(a3), "+r"(a0), "+r"(a1), "+r"(a2)
			 : "r"(offset), "r"(high)
			 : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15",
			   "$24", "$25", "hi", "lo", "memory");
	return a3 ? -v0 : v0;
}

/* --- the log ----------------------------------------------------------------------------- */

static char line[256];
static unsigned len;

static void put(const char *s)
{
	while (*s && len < sizeof line - 2)
		line[len++] = *s++;
}

static void put_number(long v, unsigned base)
{
	char digits[16];
	int k = 0;
	unsigned long u = v < 0 ? -(unsigned long)v : (unsigned long)v;
	if (v < 0)
		put("-");
	do {
		digits[k++] = "0123456789abcdef"[u % base];
		u /= base;
	} while (u);
	while (k > 0 && len < sizeof line - 2)
		line[len++] = digits[--k];
}

static void put_dec(long v)
{
	put_number(v, 10);
}

static void put_oct(long v)
{
	put("0");
	put_number(v, 8);
}

static void put_hex(unsigned long v)
{
	put("0x");
	put_number((long)(v & 0x7fffffff), 16);
	if (v & 0x80000000)
		put("+");
}

#ifdef FS_RANDOM_STANDALONE
static void line_out(void)
{
	line[len++] = '\n';
	user_syscall_checked(NR_WRITE, 1, (long)line, len, 0);
	len = 0;
}

static void log_end(void)
{
}
#else
static volatile unsigned *shared;
static unsigned chunk_bytes, chunk_number;
#define CHUNK_ROOM (0x7f0 - 12) /* below the arguments */

static void hand_over(unsigned last)
{
	shared[2] = chunk_bytes | last;
	chunk_number++;
	shared[0] = chunk_number;
	while (shared[1] != chunk_number)
		user_syscall(NR_SCHED_YIELD, 0, 0, 0, 0);
	chunk_bytes = 0;
}

static void line_out(void)
{
	line[len++] = '\n';
	if (chunk_bytes + len > CHUNK_ROOM)
		hand_over(0);
	volatile char *to = (volatile char *)(shared + 3);
	for (unsigned k = 0; k < len; k++)
		to[chunk_bytes++] = line[k];
	len = 0;
}

static void log_end(void)
{
	hand_over(0x80000000u);
}
#endif

/* --- the choices --------------------------------------------------------------------------- */

static unsigned long rnd_state;
static unsigned rnd(unsigned n)
{
	rnd_state = rnd_state * 1103515245 + 12345;
	return (unsigned)(rnd_state >> 16) % n;
}
#define PICK(table) (table[rnd(sizeof table / sizeof table[0])])

/* Six names in three directories: the leaves in "", "d/" and "d/e/" (so at most three levels),
   and a few forms with a trailing slash or a dot. */
static const char *const paths[] = {
	"d", "e", "f", "g", "l", "m",
	"d/d", "d/e", "d/f", "d/g", "d/l", "d/m",
	"d/e/d", "d/e/e", "d/e/f", "d/e/g", "d/e/l", "d/e/m",
	"d/", "d/e/", "f/", "l/", "d/l/", ".", "d/.", "d/e/..",
};
/* The texts of symbolic links: relative, at most one level up, never out of the tree except to
   a name that is missing in its parent on both systems ("../f" and "../d" from "top"). The
   chains stay far below either system's depth limit (which differ by design). */
static const char *const link_texts[] = {
	"f", "d", "e", "g", "l", "e/f", "d/e", "../f", "../d", "nowhere", "l/f",
};
/* Mostly modes the owner can use, so that the walk seldom shuts itself out of the tree for
   long; chmod of "." needs no search permission and opens it again. */
static const long create_modes[] = {0644, 0755, 0600, 0644, 0700, 0444, 0};
static const long dir_modes[] = {0755, 0700, 0777, 0755, 0500, 0300, 0};
static const long chmod_modes[] = {0755, 0644, 0700, 0600, 0777, 0755, 0644, 0700,
				   0, 0500, 0300, 0444, 0111};
static const long lengths[] = {0, 1, 7, 100, 512, 1023, 1024, 1025, 3000};
/* Offsets and sizes in the first block, across block and page edges, and out to where a 1 KiB
   block filesystem maps through its indirect (12 KiB on) and double-indirect (268 KiB on)
   blocks. */
static const long offsets[] = {0, 1, 100, 1023, 1024, 1500, 4095, 4096, 5000, 10000,
			       12287, 70000, 274431, 300000};
static const long sizes[] = {0, 1, 10, 1024, 1025, 2000, 4096, 7000, 12288, 70001, 300000};

#define SLOTS 5
static long slot_fd[SLOTS]; /* a descriptor or -1: the numbers differ between systems */

static char data[4096];
static char dirbuf[4096];

/* FNV-1a of the bytes. */
static unsigned long checksum(const char *p, long n)
{
	unsigned long h = 2166136261u;
	for (long k = 0; k < n; k++)
		h = (h ^ (unsigned char)p[k]) * 16777619u;
	return h;
}

static void put_result(long r)
{
	put(" = ");
	put_dec(r);
}

/* What a stat saw: type, permission bits, size (not of a directory: its size is the
   filesystem's), link count. */
static void put_stat(long r, const long *st)
{
	put_result(r);
	if (r < 0)
		return;
	long mode = st[5];
	put(" t");
	put_oct((mode & S_IFMT) >> 12);
	put(" p");
	put_oct(mode & 07777);
	if ((mode & S_IFMT) != S_IFDIR) {
		put(" s");
		put_dec(st[12]);
	}
	put(" n");
	put_dec(st[6]);
}

static void put_slot(unsigned s)
{
	put(" s");
	put_dec((long)s);
}

/* A step with a descriptor needs an open slot; an empty one logs itself and is skipped. */
static int slot_open(unsigned s)
{
	if (slot_fd[s] >= 0)
		return 1;
	put(" closed");
	return 0;
}

static unsigned empty_slot(void)
{
	for (unsigned s = 0; s < SLOTS; s++)
		if (slot_fd[s] < 0)
			return s;
	return SLOTS;
}

static int random_open_flags(void)
{
	int flags = (int)rnd(3); /* read-only, write-only or both */
	if (!rnd(2))
		flags |= O_CREAT;
	if (!rnd(3))
		flags |= O_EXCL;
	if (!rnd(4))
		flags |= O_TRUNC;
	if (!rnd(4))
		flags |= O_APPEND;
	if (!rnd(5))
		flags |= O_DIRECTORY;
	if (!rnd(5))
		flags |= O_NOFOLLOW;
	/* O_CREAT with O_DIRECTORY is refused outright by a modern host (EINVAL); this system
	   looks the name up first. Not asked. */
	if ((flags & O_CREAT) && (flags & O_DIRECTORY))
		flags &= ~O_DIRECTORY;
	return flags;
}

/* Whether the path ends in "." or ".." as its last component. */
static int ends_in_dots(const char *x)
{
	unsigned n = 0;
	while (x[n])
		n++;
	if (n >= 1 && x[n - 1] == '.' && (n == 1 || x[n - 2] == '/'))
		return 1;
	return n >= 2 && x[n - 1] == '.' && x[n - 2] == '.' && (n == 2 || x[n - 3] == '/');
}

/* Device and inode of a name (following links); zeros when it does not resolve. */
static void identity(const char *name, long id[2])
{
	static long st[36];
	id[0] = id[1] = 0;
	if (sys(NR_NEWSTAT, (long)name, (long)st, 0, 0) == 0) {
		id[0] = st[0];
		id[1] = st[4];
	}
}

/* The directory that holds y's last component, in `at`. */
static void parent_of(const char *y, char *at)
{
	unsigned n = 0, cut = 0;
	while (y[n] && n < 60) {
		at[n] = y[n];
		n++;
	}
	while (n > 1 && at[n - 1] == '/')
		n--;
	for (unsigned k = 0; k < n; k++)
		if (at[k] == '/')
			cut = k;
	if (!cut && at[0] != '/') {
		at[0] = '.';
		cut = 1;
	}
	at[cut] = 0;
}

/* Whether y names a directory that holds x, up to three levels up. Such a rename differs by
   design: this system's checks come in the order of the call's steps (a "/" after a
   non-directory's name: ENOTDIR; may delete the target: EISDIR; a directory onto its own
   parent: EINVAL), a modern host refuses any rename onto an ancestor first (ENOTEMPTY). With
   "." or ".." on either side both refuse first (EBUSY): those are asked. */
static int onto_an_ancestor(const char *x, const char *y)
{
	static char up[96];
	long target[2], at[2];
	if (ends_in_dots(x) || ends_in_dots(y))
		return 0;
	identity(y, target);
	if (!target[1])
		return 0;
	parent_of(x, up);
	unsigned n = 0;
	while (up[n])
		n++;
	for (int level = 0; level < 3; level++) {
		identity(up, at);
		if (!at[1])
			return 0;
		if (at[0] == target[0] && at[1] == target[1])
			return 1;
		up[n++] = '/';
		up[n++] = '.';
		up[n++] = '.';
		up[n] = 0;
	}
	return 0;
}

/* Owner's write and search bits on a name (following links); true when it does not resolve,
   the lookup's own error then coming first on both systems. */
static int writable(const char *name)
{
	static long st[36];
	return sys(NR_NEWSTAT, (long)name, (long)st, 0, 0) < 0 || (st[5] & 0300) == 0300;
}

/* A directory renamed into its own subtree is EINVAL on both systems, but this system makes
   the checks of deleting the old name and creating or replacing the new one (permissions, and
   a target that is not a directory: ENOTDIR) before it looks at the ancestry, and a modern
   host after it: such a rename is asked only where every one of those checks passes. Whether
   y's directory lies inside x (or is x), up to three levels up, and one of them fails. */
static int into_itself_checked_first(const char *x, const char *y)
{
	static char up[96], px[96];
	long moved[2], at[2];
	static long st[36];
	/* "." or ".." on either side is EBUSY before either check. */
	if (ends_in_dots(x) || ends_in_dots(y) ||
	    sys(NR_NEWLSTAT, (long)x, (long)st, 0, 0) < 0 || (st[5] & S_IFMT) != S_IFDIR)
		return 0;
	moved[0] = st[0];
	moved[1] = st[4];
	parent_of(y, up);
	unsigned n = 0;
	while (up[n])
		n++;
	int inside = 0;
	for (int level = 0; level < 4 && !inside; level++) {
		identity(up, at);
		if (!at[1])
			break;
		inside = at[0] == moved[0] && at[1] == moved[1];
		up[n++] = '/';
		up[n++] = '.';
		up[n++] = '.';
		up[n] = 0;
	}
	if (!inside)
		return 0;
	/* The target as rename finds it: a trailing "/" does not follow a link there. */
	unsigned m = 0;
	while (y[m] && m < 60) {
		px[m] = y[m];
		m++;
	}
	while (m > 1 && px[m - 1] == '/')
		m--;
	px[m] = 0;
	if (sys(NR_NEWLSTAT, (long)px, (long)st, 0, 0) == 0 && (st[5] & S_IFMT) != S_IFDIR)
		return 1;
	parent_of(x, px);
	parent_of(y, up);
	return !writable(px) || !writable(up) || !writable(x);
}

/* The sorted names of a directory read whole by getdents64: the count as the result. */
static void getdents_step(long fd)
{
	static const char *names[64];
	long total = 0, r;
	unsigned count = 0;
	long at = 0;
	while ((r = sys(NR_GETDENTS64, fd, (long)dirbuf + at, sizeof dirbuf - at, 0)) > 0) {
		at += r;
		if (sizeof dirbuf - at < 512)
			break;
	}
	if (r < 0) {
		put_result(r);
		return;
	}
	for (long off = 0; off < at && count < 64;) {
		unsigned short reclen = *(unsigned short *)(dirbuf + off + 16);
		names[count++] = dirbuf + off + 19;
		if (!reclen)
			break;
		off += reclen;
	}
	for (unsigned i = 1; i < count; i++)
		for (unsigned j = i; j > 0; j--) {
			const unsigned char *a = (const unsigned char *)names[j - 1];
			const unsigned char *b = (const unsigned char *)names[j];
			while (*a && *a == *b)
				a++, b++;
			if (*a <= *b)
				break;
			const char *t = names[j - 1];
			names[j - 1] = names[j];
			names[j] = t;
		}
	total = count;
	put_result(total);
	put(" [");
	for (unsigned i = 0; i < count; i++) {
		if (i)
			put(" ");
		put(names[i]);
	}
	put("]");
}

/* The bytes a write puts down: from the step number, so that a misplaced byte shows. */
static void fill(unsigned step, long n)
{
	for (long k = 0; k < n; k++)
		data[k] = (char)('a' + (step + k) % 26);
}

static void step(unsigned k)
{
	static long st[36];
	const char *x = PICK(paths);
	const char *y = PICK(paths);
	unsigned s = rnd(SLOTS), t = rnd(SLOTS);
	long r;
	put_dec((long)k);
	switch (rnd(24)) {
	case 0:
	case 1:
	case 2: {
		int flags = random_open_flags();
		long mode = PICK(create_modes);
		/* O_CREAT | O_EXCL of "." or "..": EISDIR here, EEXIST on a modern host. */
		if ((flags & O_EXCL) && (flags & O_CREAT) && ends_in_dots(x))
			flags &= ~O_EXCL;
		put(" open ");
		put(x);
		put(" ");
		put_hex((unsigned long)flags);
		put(" ");
		put_oct(mode);
		s = empty_slot();
		if (s == SLOTS) {
			put(" full");
			break;
		}
		r = sys(NR_OPEN, (long)x, flags, mode, 0);
		put_slot(s);
		put_result(r < 0 ? r : 0);
		if (r >= 0)
			slot_fd[s] = r;
		break;
	}
	case 3:
		put(" close");
		put_slot(s);
		if (slot_open(s)) {
			put_result(sys(NR_CLOSE, slot_fd[s], 0, 0, 0));
			slot_fd[s] = -1;
		}
		break;
	case 4:
	case 5: {
		long n = PICK(lengths);
		put(" read");
		put_slot(s);
		put(" ");
		put_dec(n);
		if (slot_open(s)) {
			r = sys(NR_READ, slot_fd[s], (long)data, n, 0);
			put_result(r);
			if (r > 0) {
				put(" c");
				put_hex(checksum(data, r));
			}
		}
		break;
	}
	case 6:
	case 7: {
		long n = PICK(lengths);
		put(" write");
		put_slot(s);
		put(" ");
		put_dec(n);
		if (slot_open(s)) {
			fill(k, n);
			put_result(sys(NR_WRITE, slot_fd[s], (long)data, n, 0));
		}
		break;
	}
	case 8: {
		long n = PICK(lengths), off = PICK(offsets);
		put(" pread");
		put_slot(s);
		put(" ");
		put_dec(n);
		put(" @");
		put_dec(off);
		if (slot_open(s)) {
			r = sys_at(NR_PREAD, slot_fd[s], (long)data, n, off);
			put_result(r);
			if (r > 0) {
				put(" c");
				put_hex(checksum(data, r));
			}
		}
		break;
	}
	case 9: {
		long n = PICK(lengths), off = PICK(offsets);
		put(" pwrite");
		put_slot(s);
		put(" ");
		put_dec(n);
		put(" @");
		put_dec(off);
		if (slot_open(s)) {
			fill(k, n);
			put_result(sys_at(NR_PWRITE, slot_fd[s], (long)data, n, off));
		}
		break;
	}
	case 10: {
		long off = PICK(offsets) - (long)rnd(2) * 2000;
		long whence = rnd(3);
		put(" lseek");
		put_slot(s);
		put(" ");
		put_dec(off);
		put(" ");
		put_dec(whence);
		if (!slot_open(s))
			break;
		/* A directory's positions are its filesystem's (a hashed directory's are hashes):
		   only a file's are compared. */
		r = sys(NR_NEWFSTAT, slot_fd[s], (long)st, 0, 0);
		if (r < 0 || (st[5] & S_IFMT) == S_IFDIR) {
			put(" dir");
			put_result(r);
			break;
		}
		put_result(sys(NR_LSEEK, slot_fd[s], off, whence, 0));
		break;
	}
	case 11: {
		long size = PICK(sizes);
		put(" ftruncate");
		put_slot(s);
		put(" ");
		put_dec(size);
		if (slot_open(s))
			put_result(sys(NR_FTRUNCATE, slot_fd[s], size, 0, 0));
		break;
	}
	case 12: {
		long size = PICK(sizes);
		put(" truncate ");
		put(x);
		put(" ");
		put_dec(size);
		put_result(sys(NR_TRUNCATE, (long)x, size, 0, 0));
		break;
	}
	case 13:
		put(" link ");
		put(x);
		put(" ");
		put(y);
		put_result(sys(NR_LINK, (long)x, (long)y, 0, 0));
		break;
	case 14:
		put(" unlink ");
		put(x);
		put_result(sys(NR_UNLINK, (long)x, 0, 0, 0));
		break;
	case 15:
		put(" rename ");
		put(x);
		put(" ");
		put(y);
		if (onto_an_ancestor(x, y)) {
			put(" onto an ancestor");
			break;
		}
		if (into_itself_checked_first(x, y)) {
			put(" into itself");
			break;
		}
		put_result(sys(NR_RENAME, (long)x, (long)y, 0, 0));
		break;
	case 16: {
		long mode = PICK(dir_modes);
		put(" mkdir ");
		put(x);
		put(" ");
		put_oct(mode);
		put_result(sys(NR_MKDIR, (long)x, mode, 0, 0));
		break;
	}
	case 17:
		put(" rmdir ");
		put(x);
		put_result(sys(NR_RMDIR, (long)x, 0, 0, 0));
		break;
	case 18: {
		const char *text = PICK(link_texts);
		put(" symlink ");
		put(text);
		put(" ");
		put(x);
		put_result(sys(NR_SYMLINK, (long)text, (long)x, 0, 0));
		break;
	}
	case 19: {
		long n = PICK(lengths);
		put(" readlink ");
		put(x);
		put(" ");
		put_dec(n);
		r = sys(NR_READLINK, (long)x, (long)data, n, 0);
		put_result(r);
		if (r > 0) {
			put(" \"");
			data[r] = 0;
			put(data);
			put("\"");
		}
		break;
	}
	case 20: {
		static const char *const dirs[] = {".", "d", "d/e"};
		long mode = PICK(chmod_modes);
		/* Half of them open one of the directories again. */
		if (rnd(2)) {
			x = PICK(dirs);
			mode = 0755;
		}
		put(" chmod ");
		put(x);
		put(" ");
		put_oct(mode);
		put_result(sys(NR_CHMOD, (long)x, mode, 0, 0));
		break;
	}
	case 21:
		if (rnd(2)) {
			put(" dup");
			put_slot(s);
			if (!slot_open(s))
				break;
			t = empty_slot();
			if (t == SLOTS) {
				put(" full");
				break;
			}
			r = sys(NR_DUP, slot_fd[s], 0, 0, 0);
			put_slot(t);
			put_result(r < 0 ? r : 0);
			if (r >= 0)
				slot_fd[t] = r;
		} else {
			/* Onto another slot's descriptor (closing it) or onto itself. */
			put(" dup2");
			put_slot(s);
			put_slot(t);
			if (!slot_open(s) || !slot_open(t))
				break;
			r = sys(NR_DUP2, slot_fd[s], slot_fd[t], 0, 0);
			put_result(r < 0 ? r : r == slot_fd[t] ? 0 : 1);
		}
		break;
	case 22: {
		unsigned which = rnd(3);
		if (which == 0) {
			put(" fstat");
			put_slot(s);
			if (slot_open(s))
				put_stat(sys(NR_NEWFSTAT, slot_fd[s], (long)st, 0, 0), st);
		} else {
			put(which == 1 ? " stat " : " lstat ");
			put(x);
			put_stat(sys(which == 1 ? NR_NEWSTAT : NR_NEWLSTAT, (long)x, (long)st, 0, 0),
				 st);
		}
		break;
	}
	default:
		/* From the start of the directory: where an earlier read stopped is the
		   filesystem's own business. */
		put(" getdents");
		put_slot(s);
		if (!slot_open(s))
			break;
		r = sys(NR_NEWFSTAT, slot_fd[s], (long)st, 0, 0);
		if (r < 0 || (st[5] & S_IFMT) != S_IFDIR) {
			put(" file");
			put_result(r < 0 ? r : sys(NR_GETDENTS64, slot_fd[s], (long)dirbuf,
						   sizeof dirbuf, 0));
			break;
		}
		sys(NR_LSEEK, slot_fd[s], 0, 0, 0);
		getdents_step(slot_fd[s]);
		/* And back to the start: a hashed directory's end position on a modern host makes
		   a later read EINVAL (the position and the count overflow) before EISDIR. */
		sys(NR_LSEEK, slot_fd[s], 0, 0, 0);
		break;
	}
	line_out();
}

/* The whole run; nonzero when the tree could not be set up. */
static int run(unsigned long seed, unsigned steps)
{
	rnd_state = seed;
	for (unsigned s = 0; s < SLOTS; s++)
		slot_fd[s] = -1;
	sys(NR_UMASK, 022, 0, 0, 0);
	if (sys(NR_MKDIR, (long)"top", 0755, 0, 0) < 0)
		return 1;
	if (sys(NR_CHDIR, (long)"top", 0, 0, 0) < 0)
		return 1;
	if (sys(NR_GETEUID, 0, 0, 0, 0) == 0 &&
	    (sys(NR_CHOWN, (long)".", USER_ID, USER_ID, 0) < 0 ||
	     sys(NR_SETGID, USER_ID, 0, 0, 0) < 0 || sys(NR_SETUID, USER_ID, 0, 0, 0) < 0))
		return 1;
	put("seed ");
	put_dec((long)seed);
	put(" steps ");
	put_dec((long)steps);
	line_out();
	for (unsigned k = 0; k < steps; k++)
		step(k);
	/* The kernel's program shares its test's descriptor table: it leaves it as it found it. */
	for (unsigned s = 0; s < SLOTS; s++)
		if (slot_fd[s] >= 0)
			sys(NR_CLOSE, slot_fd[s], 0, 0, 0);
	put("end");
	line_out();
	log_end();
	return 0;
}

#ifdef FS_RANDOM_STANDALONE
static unsigned long number(const char *s)
{
	unsigned long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (unsigned long)(*s++ - '0');
	return v;
}

int main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	return run(number(argv[1]), (unsigned)number(argv[2]));
}
#else
/* The arguments at shared + 0x7f0: the seed and the number of steps. */
USER_ENTRY(volatile unsigned *page)
{
	shared = page;
	unsigned long seed = page[0x7f0 / 4];
	unsigned steps = page[0x7f0 / 4 + 1];
	user_exit(run(seed, steps));
}
#endif
