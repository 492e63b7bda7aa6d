/* Anonymous memory under pressure: maps args[0] pages of private anonymous memory, writes a
   pattern of its own into every 64th word of each page, optionally stops at checkpoint 1
   (args[1] bit 0) so that the test can act while the pages are out, then checks every page.
   shared[2]: pages whose pattern was wrong; shared[3]: the first such page + 1; shared[4]: the
   mapping's address. Exit 0 when every page came back intact. */
#include "user_sys.h"

#define PROT_RW 3
#define MAP_PRIVATE_ANON 0x802
#define WORDS 1024
#define STEP 64

static unsigned pattern(unsigned page, unsigned word)
{
	return (page * 0x9e3779b1u) ^ (word << 20) ^ 0x5a5a;
}

USER_ENTRY(volatile unsigned *shared)
{
	volatile unsigned *args = shared + 0x7f0 / 4;
	const unsigned pages = args[0];
	volatile unsigned *m =
		(volatile unsigned *)user_mmap2(0, pages * 4096, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
	if ((unsigned)m & 0xfff)
		user_exit(2);
	shared[4] = (unsigned)m;
	for (unsigned i = 0; i < pages; i++)
		for (unsigned w = 0; w < WORDS; w += STEP)
			m[i * WORDS + w] = pattern(i, w);
	if (args[1] & 1) {
		shared[0] = 1;
		while (shared[1] != 1)
			;
	}
	unsigned bad = 0, first = 0;
	for (unsigned i = 0; i < pages; i++)
		for (unsigned w = 0; w < WORDS; w += STEP)
			if (m[i * WORDS + w] != pattern(i, w)) {
				if (!bad)
					first = i + 1;
				bad++;
				break;
			}
	shared[2] = bad;
	shared[3] = first;
	user_exit(bad ? 1 : 0);
}
