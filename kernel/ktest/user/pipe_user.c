/* The pipe call and the results of select and poll from user mode: the pipe's two descriptors
   come back in v0 and v1; a select result set and a poll record in read-only memory make the
   calls fail with EFAULT; a write with the reader gone fails with EPIPE while SIGPIPE is
   blocked, and the program dies of that signal once it is unblocked.
   shared[2..4]: v0, v1 and a3 of pipe; [5]: the write, [6]: the read of the two bytes, [7] the
   bytes; [8]: select (minus errno), [9]: poll (minus errno); [10]: the write without reader
   (minus errno); [11]: 1 just before SIGPIPE is unblocked; [12]: the read-only set after
   select. */
#include "user_sys.h"

#define READ_END 20
/* A page of the test's, made read-only here once filled. */
#define READONLY_PAGE 0x20000000

static long call(long nr, long a, long b, long c, long d)
{
	return user_syscall_checked(nr, a, b, c, d);
}

static long select5(long n, long in, long out, long ex, long tv)
{
	return user_syscall5_checked(4142, n, in, out, ex, tv);
}

USER_ENTRY(volatile unsigned *shared)
{
	register long v0 __asm__("$2") = 4042;
	register long v1 __asm__("$3");
	register long a3 __asm__("$7");
	__asm__ volatile("syscall"
			 : "+r"(v0), "=r"(v1), "=r"(a3)
			 :
			 : "$1", "$4", "$5", "$6", "$8", "$9", "$10", "$11", "$12", "$13", "$14",
			   "$15", "$24", "$25", "hi", "lo", "memory");
	long rfd = v0, wfd = v1;
	shared[2] = (unsigned)rfd;
	shared[3] = (unsigned)wfd;
	shared[4] = (unsigned)a3;
	char buf[4] = {0, 0, 0, 0};
	shared[5] = (unsigned)call(4004, wfd, (long)"hi", 2, 0);
	shared[6] = (unsigned)call(4003, rfd, (long)buf, 2, 0);
	shared[7] = (unsigned)(buf[0] | buf[1] << 8);

	/* The read end at a known descriptor, with a byte to read. */
	call(4063, rfd, READ_END, 0, 0);
	call(4004, wfd, (long)"x", 1, 0);
	volatile unsigned *ro = (volatile unsigned *)READONLY_PAGE;
	ro[0] = 1u << READ_END;  /* the readable set */
	ro[1] = READ_END;        /* a poll record: descriptor, POLLIN */
	ro[2] = 1;
	call(4125, READONLY_PAGE, 4096, 1, 0); /* mprotect: read only */
	unsigned zero_tv[2] = {0, 0};
	shared[8] = (unsigned)select5(READ_END + 1, READONLY_PAGE, 0, 0, (long)zero_tv);
	shared[9] = (unsigned)call(4188, READONLY_PAGE + 4, 1, 0, 0);
	shared[12] = ro[0];

	/* No reader left. */
	unsigned set[4] = {1u << 12, 0, 0, 0}; /* SIGPIPE */
	call(4195, 1, (long)set, 0, 16);       /* block */
	call(4006, rfd, 0, 0, 0);
	call(4006, READ_END, 0, 0, 0);
	shared[10] = (unsigned)call(4004, wfd, (long)"y", 1, 0);
	shared[11] = 1;
	call(4195, 2, (long)set, 0, 16); /* unblock: the pending signal ends the program */
	shared[11] = 2;
	user_exit(0);
}
