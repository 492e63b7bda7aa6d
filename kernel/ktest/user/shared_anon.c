/* Shared and private anonymous memory across a fork, made with mmap2: the child writes into
   both mappings and exits; the parent then finds the child's word in the shared one and its own
   in the private one. shared[2], shared[3]: the two mappings' addresses; shared[4]: the shared
   word the parent reads, shared[5]: the private one; shared[6]: the fork result. */
#include "user_sys.h"

#define PROT_RW 3
#define MAP_SHARED_ANON 0x801
#define MAP_PRIVATE_ANON 0x802

USER_ENTRY(volatile unsigned *shared)
{
	volatile unsigned *s = (volatile unsigned *)user_mmap2(0, 8192, PROT_RW, MAP_SHARED_ANON, -1, 0);
	volatile unsigned *p = (volatile unsigned *)user_mmap2(0, 4096, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
	shared[2] = (unsigned)s;
	shared[3] = (unsigned)p;
	if ((unsigned)s & 0xfff || (unsigned)p & 0xfff)
		user_exit(1);
	s[0] = 1; /* touched before the fork */
	p[0] = 1;
	long pid = user_fork();
	if (pid == 0) {
		s[0] = 0xc0de;
		s[1024] = 0xbeef; /* a page first touched after the fork */
		p[0] = 0xbad;
		user_exit(0);
	}
	shared[6] = pid;
	user_wait4(pid);
	shared[4] = s[0];
	shared[5] = p[0];
	shared[7] = s[1024];
	user_exit(0);
}
