// In-kernel tests of the floating-point emulator whose results the host compares with the same
// programs run by qemu-mipsel (tests/fpu/): they log their results. They live in a file of
// their own that sorts after irq_test.cpp, so that their long output (the serial line is slow)
// runs after the interrupt tests, which must reach their raise times early.
#include "ktest.h"
#include "user_mode.h"

#include <tavro/kernel.h>
#include <tavro/printk.h>

// The random instruction sequences of tests/fpu/fp_sequences.py (the program fp_seq, generated
// at build time): its dump comes over the shared page in chunks, and goes to the log as
// "# fpseq:" lines that the host compares with the same program's run under qemu-mipsel.
extern "C" char ktest_user_fp_seq[], ktest_user_fp_seq_end[];

KTEST(fpu_random_sequences)
{
	user_image img = {ktest_user_fp_seq, ktest_user_fp_seq_end};
	user_process up;
	KT_EXPECT(up.start(img));
	if (!up.tsk())
		return;
	volatile u32 *r = up.shared();
	constexpr u32 last = 0x80000000;
	constexpr u32 max_words = (user_args_offset - 12) / 4;
	u32 words = 0;
	for (u32 n = 1;; n++) {
		if (!up.wait_checkpoint(n, 2000)) {
			KT_EXPECT(!"the program handed over its next chunk");
			break;
		}
		u32 count = r[2] & ~last;
		KT_EXPECT(count <= max_words);
		if (count > max_words)
			count = max_words;
		for (u32 i = 0; i < count; i += 16) {
			char line[16 * 9 + 1];
			int len = 0;
			for (u32 j = i; j < count && j < i + 16; j++)
				len += sprintf(line + len, " %08x", r[3 + j]);
			printk(KERN_INFO "# fpseq:%s\n", line);
		}
		words += count;
		bool done = r[2] & last;
		up.resume(n);
		if (done)
			break;
	}
	KT_EXPECT_EQ(up.wait_exit(), 0);
	KT_EXPECT(words > 0);
	KT_EXPECT_EQ(up.signal().sig, 0);
}

// A small numeric program (ktest/user/fp_mandel.c): its text goes to the log as "# mandel:"
// lines, which the host compares byte for byte with the same program under qemu-mipsel.
extern "C" char ktest_user_fp_mandel[], ktest_user_fp_mandel_end[];

KTEST(fpu_numeric_program)
{
	user_image img = {ktest_user_fp_mandel, ktest_user_fp_mandel_end};
	user_process up;
	KT_EXPECT(up.start(img));
	if (!up.tsk())
		return;
	KT_EXPECT_EQ(up.wait_exit(), 0);
	volatile u32 *r = up.shared();
	u32 n = r[2];
	KT_EXPECT(n > 0 && n < user_args_offset - 12);
	if (!(n > 0 && n < user_args_offset - 12))
		return;
	const volatile char *text = (const volatile char *)(r + 3);
	char line[80];
	u32 len = 0;
	for (u32 i = 0; i < n; i++) {
		if (text[i] == '\n' || len == sizeof line - 1) {
			line[len] = 0;
			printk(KERN_INFO "# mandel: %s\n", line);
			len = 0;
			if (text[i] == '\n')
				continue;
		}
		line[len++] = text[i];
	}
	KT_EXPECT_EQ(len, 0); // the text ends with its line
}
