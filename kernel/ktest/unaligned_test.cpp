// In-kernel tests of the misaligned-access emulation and of stepping over a trapped delay slot,
// from kernel code: the init thread asks for emulation as a program would with sysmips, makes
// misaligned accesses (also in delay slots), and a thread that did not ask dies with the oops.
#include "ktest.h"

#include <asm/branch.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/string.h>

extern unsigned long unaligned_instructions;

namespace {

// Runs `body` with misaligned-access emulation on for the current task, then restores the flags.
template <class F> void with_fixade(F body)
{
	u32 saved = current->thread.mflags;
	current->thread.mflags |= MF_FIXADE;
	body();
	current->thread.mflags = saved;
}

alignas(8) u8 buf[16];

void fill_buf()
{
	for (unsigned i = 0; i < sizeof(buf); i++)
		buf[i] = (u8)(0x81 + 0x11 * i);
}

} // namespace

KTEST(misaligned_loads_and_stores_are_emulated_when_asked)
{
	fill_buf();
	unsigned long before = unaligned_instructions;
	u32 w = 0, h = 0, hu = 0;
	with_fixade([&] {
		__asm__ volatile("lw %0, 1(%1)" : "=r"(w) : "r"(buf) : "memory");
		__asm__ volatile("lh %0, 3(%1)" : "=r"(h) : "r"(buf) : "memory");
		__asm__ volatile("lhu %0, 5(%1)" : "=r"(hu) : "r"(buf) : "memory");
		__asm__ volatile("sw %0, 9(%1)" : : "r"(0x11223344u), "r"(buf) : "memory");
		__asm__ volatile("sh %0, 7(%1)" : : "r"(0xabcdu), "r"(buf) : "memory");
	});
	// Byte i of buf is 0x81 + 0x11 i (mod 256): bytes 1-4 are 92 a3 b4 c5, 3-4 b4 c5, 5-6 d6 e7.
	KT_EXPECT_EQ(w, 0xc5b4a392u);
	KT_EXPECT_EQ(h, 0xffffc5b4u);
	KT_EXPECT_EQ(hu, 0x0000e7d6u);
	const u8 stored[] = {0xcd, 0xab, 0x44, 0x33, 0x22, 0x11};
	KT_EXPECT(memcmp(buf + 7, stored, sizeof(stored)) == 0);
	// The neighbours are untouched.
	KT_EXPECT_EQ(buf[6], (u8)(0x81 + 0x11 * 6));
	KT_EXPECT_EQ(buf[13], (u8)(0x81 + 0x11 * 13));
	KT_EXPECT_EQ(unaligned_instructions - before, 5);
}

KTEST(misaligned_access_in_a_delay_slot_resumes_at_the_branch_outcome)
{
	fill_buf();
	u32 taken = 0, untaken = 0, w1 = 0, w2 = 0, linked = 0;
	with_fixade([&] {
		// beq taken: the load in its slot is emulated, then the branch target runs.
		__asm__ volatile(".set push\n\t.set noreorder\n\t"
				 "li %1, 1\n\t"
				 "beq $0, $0, 1f\n\t"
				 " lw %0, 2(%2)\n\t"
				 "li %1, 2\n"
				 "1:\n\t.set pop"
				 : "=&r"(w1), "=&r"(taken)
				 : "r"(buf)
				 : "memory");
		// bne untaken: execution continues after the slot.
		__asm__ volatile(".set push\n\t.set noreorder\n\t"
				 "li %1, 1\n\t"
				 "bne $0, $0, 1f\n\t"
				 " lw %0, 6(%2)\n\t"
				 "li %1, 2\n"
				 "1:\n\t.set pop"
				 : "=&r"(w2), "=&r"(untaken)
				 : "r"(buf)
				 : "memory");
		// bal: the link register is set and the target runs.
		__asm__ volatile(".set push\n\t.set noreorder\n\t"
				 "move $t0, $ra\n\t"
				 "bal 1f\n\t"
				 " lw $t1, 1(%1)\n\t"
				 "nop\n"
				 "1:\n\t"
				 "move %0, $ra\n\t"
				 "move $ra, $t0\n\t.set pop"
				 : "=&r"(linked)
				 : "r"(buf)
				 : "t0", "t1", "memory");
	});
	KT_EXPECT_EQ(w1, 0xd6c5b4a3u);
	KT_EXPECT_EQ(taken, 1);
	KT_EXPECT_EQ(w2, 0x1a09f8e7u);
	KT_EXPECT_EQ(untaken, 2);
	// ra points past the delay slot: at the nop before the label.
	KT_EXPECT(linked != 0);
	KT_EXPECT_EQ(*(u32 *)linked, 0u);
}

namespace {
// A misaligned load without emulation: the oops, then the end of this thread.
int unasked_thread(void *)
{
	printk(KERN_INFO "unaligned_test: a deliberate misaligned kernel load and its oops follow\n");
	u32 v;
	__asm__ volatile("lw %0, 1(%1)" : "=r"(v) : "r"(buf) : "memory");
	return (int)v;
}
} // namespace

KTEST(misaligned_kernel_access_without_emulation_is_an_oops)
{
	int loglevel = console_loglevel;
	unsigned long before = unaligned_instructions;
	u32 start = log_end;
	int pid = kernel_thread(unasked_thread, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT(pid > 0);
	unsigned status = 0;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status & 0x7f, 11);
	console_loglevel = loglevel;
	// The oops title names the routine.
	static char text[2048];
	unsigned n = 0;
	for (u32 i = start; i != log_end && n < sizeof(text) - 1; i++)
		text[n++] = log_buf[i & LOG_BUF_MASK];
	text[n] = 0;
	KT_EXPECT(strstr(text, "Kernel unaligned instruction access in unaligned.cpp:do_ade, line ") != nullptr);
	// No emulation happened.
	KT_EXPECT_EQ(unaligned_instructions, before);
}

namespace {
// A frame of kernel code whose delay slot trapped at `epc`.
pt_regs frame_at(u32 epc)
{
	pt_regs r;
	memset(&r, 0, sizeof(r));
	r.cp0_epc = epc;
	r.cp0_cause = CAUSEF_BD;
	r.regs[0] = 4005; // a pending restart marker that the step must end
	return r;
}

// beq t0, t1, +0x10 words; jalr t2, t2; an ALU instruction.
alignas(4) const u32 code[] = {0x11090010, 0x01405009, 0x25080001};
} // namespace

KTEST(compute_return_epc_reads_the_branch_and_writes_the_frame)
{
	u32 at = (u32)code;
	pt_regs r = frame_at(at);
	r.regs[8] = r.regs[9] = 5;
	KT_EXPECT_EQ(__compute_return_epc(&r), 0);
	KT_EXPECT_EQ(r.cp0_epc, at + 4 + 0x40);
	KT_EXPECT_EQ(r.regs[0], 0);

	r = frame_at(at + 4);
	r.regs[10] = 0x80123450;
	KT_EXPECT_EQ(__compute_return_epc(&r), 0);
	// jalr with rd == rs: the return address is written first and is the target.
	KT_EXPECT_EQ(r.regs[10], at + 12);
	KT_EXPECT_EQ(r.cp0_epc, at + 12);

	r = frame_at(at + 8);
	KT_EXPECT_EQ(__compute_return_epc(&r), 0);
	KT_EXPECT_EQ(r.cp0_epc, at + 8);
}
