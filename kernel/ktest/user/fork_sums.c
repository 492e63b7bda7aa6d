/* Fork isolation of a private page, linked at 0x00400000 like a program: the page (the
   region the test maps at 0x20000000) is filled with 3i + 1 before the fork; the child adds
   its step to every word and sums the page into shared[3]; the parent waits for the child,
   sums its own page into shared[2], adds its step and sums again into shared[4]; shared[5] is
   the fork result. The steps are data reached through their absolute addresses. */
#include "user_sys.h"

#define WORDS 1024

static volatile unsigned steps[2] = {0x100, 0x200};

static unsigned sum(volatile unsigned *p)
{
	unsigned s = 0;
	for (int i = 0; i < WORDS; i++)
		s += p[i];
	return s;
}

static void add(volatile unsigned *p, unsigned v)
{
	for (int i = 0; i < WORDS; i++)
		p[i] += v;
}

USER_ENTRY(volatile unsigned *shared)
{
	volatile unsigned *page = (volatile unsigned *)0x20000000;
	for (int i = 0; i < WORDS; i++)
		page[i] = 3 * i + 1;
	long pid = user_fork();
	if (pid == 0) {
		add(page, steps[0]);
		shared[3] = sum(page);
		user_exit(0);
	}
	shared[5] = pid;
	user_wait4(pid);
	shared[2] = sum(page);
	add(page, steps[1]);
	shared[4] = sum(page);
	user_exit(0);
}
