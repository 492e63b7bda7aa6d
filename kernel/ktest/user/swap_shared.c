/* A shared anonymous mapping of args[0] pages across a fork, under memory pressure: the parent
   fills it and forks; the child stops at checkpoint 1 (while the test pushes the pages out to
   swap), then checks the parent's pattern in every page and writes its own; the parent waits
   for it and checks the child's pattern. shared[2]: pages the child found wrong; shared[3]:
   pages the parent found wrong; shared[4]: the child's exit status. */
#include "user_sys.h"

#define PROT_RW 3
#define MAP_SHARED_ANON 0x801
#define WORDS 1024
#define STEP 128

static unsigned pattern(unsigned page, unsigned word, unsigned who)
{
	return (page * 0x9e3779b1u) ^ (word << 20) ^ who;
}

static unsigned check(volatile unsigned *m, unsigned pages, unsigned who)
{
	unsigned bad = 0;
	for (unsigned i = 0; i < pages; i++)
		for (unsigned w = 0; w < WORDS; w += STEP)
			if (m[i * WORDS + w] != pattern(i, w, who)) {
				bad++;
				break;
			}
	return bad;
}

static void fill(volatile unsigned *m, unsigned pages, unsigned who)
{
	for (unsigned i = 0; i < pages; i++)
		for (unsigned w = 0; w < WORDS; w += STEP)
			m[i * WORDS + w] = pattern(i, w, who);
}

USER_ENTRY(volatile unsigned *shared)
{
	volatile unsigned *args = shared + 0x7f0 / 4;
	const unsigned pages = args[0];
	volatile unsigned *m =
		(volatile unsigned *)user_mmap2(0, pages * 4096, PROT_RW, MAP_SHARED_ANON, -1, 0);
	if ((unsigned)m & 0xfff)
		user_exit(2);
	fill(m, pages, 0x1111);
	long pid = user_fork();
	if (pid == 0) {
		shared[0] = 1;
		while (shared[1] != 1)
			;
		shared[2] = check(m, pages, 0x1111);
		fill(m, pages, 0x2222);
		user_exit(0);
	}
	shared[4] = user_wait4(pid);
	shared[3] = check(m, pages, 0x2222);
	user_exit(shared[3] ? 1 : 0);
}
