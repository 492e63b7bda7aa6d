// In-kernel tests of the floating-point emulator: hard-float user programs (ktest/user/fp_edges.c,
// one case per run) whose every coprocessor-1 instruction traps, and the emulator's own state.
#include "ktest.h"
#include "user_mode.h"

#include <abi/siginfo.h>
#include <abi/signal.h>
#include <asm/fpu_emulator.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/ptrace.h>

extern "C" char ktest_user_fp_edges[], ktest_user_fp_edges_end[];

namespace {

// Runs case n of fp_edges in a fresh process; the wait status, and the shared page in up.
unsigned run_case(user_process &up, u32 n)
{
	static u32 arg;
	arg = n;
	user_image img = {ktest_user_fp_edges, ktest_user_fp_edges_end};
	img.args = &arg;
	img.nargs = 1;
	if (!up.start(img))
		return ~0u;
	return up.wait_exit();
}

} // namespace

KTEST(fpu_first_instruction_sees_the_initial_state)
{
	user_process up;
	KT_EXPECT_EQ(run_case(up, 1), 0);
	volatile u32 *r = up.shared();
	KT_EXPECT_EQ(r[2], 0); // FCSR
	for (int i = 3; i < 18; i++)
		KT_EXPECT_EQ(r[i], 0x7ff80000);
}

KTEST(fpu_fr_clear_pairs_odd_registers_with_the_high_word)
{
	user_process up;
	KT_EXPECT_EQ(run_case(up, 2), 0);
	volatile u32 *r = up.shared();
	KT_EXPECT_EQ(r[2], 0x40000000); // MFC1 $f1 reads what LWC1 $f1 wrote
	KT_EXPECT_EQ(r[3], 0);          // register 0's low word, from MTC1 $f0
	KT_EXPECT_EQ(r[4], 0x40000000); // its high word is $f1
	KT_EXPECT_EQ(r[5], 0x40800000); // ADD.S reads register 1's own low word (2.0): 4.0
	KT_EXPECT_EQ(r[6], 0x40000000); // ADD.S into $f0: 1 + 1
	KT_EXPECT_EQ(r[7], 0);          // and the high word cleared
	KT_EXPECT_EQ(up.signal().sig, 0);
}

KTEST(fpu_conversions_round_and_keep_the_mode)
{
	user_process up;
	KT_EXPECT_EQ(run_case(up, 3), 0);
	volatile u32 *r = up.shared();
	KT_EXPECT_EQ(r[2], 0xfffffffe); // CVT.W.S -1.5 = -2 (to nearest, ties to even)
	KT_EXPECT_EQ(r[3], 0xffffffff); // sign-extended into the high word
	KT_EXPECT_EQ(r[4], 2);          // TRUNC.W.D 2.7 under toward plus infinity
	KT_EXPECT_EQ(r[5], 0x1006);     // FCSR keeps its mode; inexact cause and flag
	KT_EXPECT_EQ(r[6], 3);          // CVT.W.D 2.7 rounds up again
}

KTEST(fpu_control_registers_other_than_31)
{
	user_process up;
	KT_EXPECT_EQ(run_case(up, 4), 0);
	volatile u32 *r = up.shared();
	KT_EXPECT_EQ(r[2], 0); // CFC1 of register 0
	KT_EXPECT_EQ(r[3], 1); // CTC1 to register 25 changed nothing
}

KTEST(fpu_delay_slot_trampoline_below_the_aligned_stack)
{
	user_process up;
	KT_EXPECT_EQ(run_case(up, 5), 0);
	volatile u32 *r = up.shared();
	KT_EXPECT_EQ(r[2], 42); // the ADDU ran
	KT_EXPECT_EQ(r[3] & 15, 12); // the stack pointer was not a multiple of 16
	KT_EXPECT_EQ(r[4] >> 26, 0); // the ADDU word (SPECIAL)
	KT_EXPECT_EQ(r[4] & 0x3f, 0x21);
	KT_EXPECT_EQ(r[5], 0x8c000001);
	KT_EXPECT_EQ(r[6], 0x0000bd36);
	KT_EXPECT_EQ(r[7], r[8]); // the continuation: the branch target
	KT_EXPECT_EQ(r[9], 1);
	KT_EXPECT_EQ(up.signal().sig, 0);
}

// The emulator runs with a strict instruction cache: a frame whose line is not invalidated
// would run the first trampoline's instruction again.
KTEST(fpu_second_trampoline_at_the_same_place_runs_its_own_instruction)
{
	user_process up;
	KT_EXPECT_EQ(run_case(up, 17), 0);
	KT_EXPECT_EQ(up.shared()[2], 101);
}

KTEST(fpu_zero_delay_slot_goes_to_the_target_without_a_frame)
{
	user_process up;
	KT_EXPECT_EQ(run_case(up, 6), 0);
	volatile u32 *r = up.shared();
	KT_EXPECT_EQ(r[2], 1);
	for (int i = 3; i < 7; i++)
		KT_EXPECT_EQ(r[i], 0x5a5a5a5a);
}

KTEST(fpu_trampoline_on_a_bad_stack_gives_sigbus)
{
	static const u32 cases[] = {7, 8};
	for (u32 c : cases) {
		u32 errors = fpuemuprivate.errors;
		user_process up;
		KT_EXPECT_EQ(run_case(up, c), 0); // the handler ended it
		volatile u32 *r = up.shared();
		KT_EXPECT_EQ(r[2], SIGBUS);
		KT_EXPECT_EQ(r[3], SI_KERNEL);
		KT_EXPECT_EQ(r[4], 0);
		// Kernel space is refused before any store; an unmapped user page faults the stores.
		KT_EXPECT_EQ(fpuemuprivate.errors - errors, c == 7 ? 0 : 1);
	}
}

KTEST(fpu_enabled_exception_raises_sigfpe_with_the_cause)
{
	user_process up;
	KT_EXPECT_EQ(run_case(up, 9), 0);
	volatile u32 *r = up.shared();
	KT_EXPECT_EQ(r[2], SIGFPE);
	KT_EXPECT_EQ(r[3], SI_KERNEL);
	KT_EXPECT_EQ(r[4], 0x400 | 0x8000 | 0x20); // enable, cause and flag of divide by zero
	KT_EXPECT_EQ(r[5], 0x12345678);            // the destination kept its value
	KT_EXPECT_EQ(r[6], r[7] + 4);              // resumed past the division
	KT_EXPECT_EQ(r[8], 0x12345678);
	KT_EXPECT_EQ(r[9], 0x420); // the handler's FCSR without the cause
	KT_EXPECT_EQ(r[10], 1);    // the emulator's state was the task's own at delivery
	KT_EXPECT_EQ(r[11], 1);    // and the task had used floating point
}

// An enabled exception of the instruction in the delay slot of a taken floating-point branch:
// the handler sees the state past the branch and its slot, as for a trap in the delay slot of
// any branch, so that the program goes on at the branch target once the handler returns.
KTEST(fpu_enabled_exception_in_a_branch_delay_slot_goes_on_at_the_target)
{
	// 19: the slot of BC1T; 20: the slot of BEQ.
	for (u32 c = 19; c <= 20; c++) {
		user_process up;
		KT_EXPECT_EQ(run_case(up, c), 0);
		volatile u32 *r = up.shared();
		KT_EXPECT_EQ(r[2], SIGFPE);
		KT_EXPECT_EQ(r[4], 0x00800000 | 0x400 | 0x8000 | 0x20); // condition, divide by zero
		KT_EXPECT_EQ(r[6], r[8]);                              // at the target
		KT_EXPECT_EQ(r[9], 0);                                 // the branch stays taken
		KT_EXPECT_EQ(r[10], 0x12345678); // the division did not complete
	}
}

KTEST(fpu_trapping_multiply_add_leaves_its_destination)
{
	user_process up;
	KT_EXPECT_EQ(run_case(up, 10), 0);
	volatile u32 *r = up.shared();
	KT_EXPECT_EQ(r[2], SIGFPE);
	KT_EXPECT_EQ(r[4], 0x200 | 0x5000 | 0x14); // overflow and inexact
	KT_EXPECT_EQ(r[5], 0x12345678);
	KT_EXPECT_EQ(r[8], 0x12345678);
}

KTEST(fpu_handler_floating_point_leaves_the_interrupted_state)
{
	user_process up;
	KT_EXPECT_EQ(run_case(up, 11), 0);
	volatile u32 *r = up.shared();
	KT_EXPECT_EQ(r[2], 0);
	KT_EXPECT_EQ(r[3], 0x3ff80000);
	KT_EXPECT_EQ(r[4], 0x40490fdb);
	KT_EXPECT_EQ(r[5], 0x00000f85);
	KT_EXPECT_EQ(r[6], 3); // the handler ran with its own FCSR
}

KTEST(fpu_fork_child_inherits_the_state)
{
	user_process up;
	KT_EXPECT_EQ(run_case(up, 12), 0);
	volatile u32 *r = up.shared();
	KT_EXPECT_EQ(r[2], 0x00000e02);
	KT_EXPECT_EQ(r[3], 0x40a00000);
	KT_EXPECT_EQ(r[4], 0x00000e02); // the child's CTC1 was its own
}

KTEST(fpu_branches_emulated_slots_likely_and_backwards)
{
	user_process up;
	KT_EXPECT_EQ(run_case(up, 13), 0);
	volatile u32 *r = up.shared();
	KT_EXPECT_EQ(r[2], 0x40400000); // ADD.S in the delay slot: 3.0
	KT_EXPECT_EQ(r[3], 1);
	KT_EXPECT_EQ(r[4], 0); // BC1FL not taken: slot skipped
	KT_EXPECT_EQ(r[5], 3);
}

KTEST(fpu_branch_in_a_floating_point_delay_slot_ends_the_run)
{
	user_process up;
	KT_EXPECT_EQ(run_case(up, 14), 0);
	KT_EXPECT_EQ(up.shared()[2], 1);
	KT_EXPECT_EQ(up.shared()[3], 0);
	KT_EXPECT_EQ(up.signal().sig, 0);
}

KTEST(fpu_load_from_kernel_space_gives_sigbus_and_counts)
{
	u32 loads = fpuemuprivate.loads, errors = fpuemuprivate.errors;
	user_process up;
	run_case(up, 15);
	KT_EXPECT_EQ(up.shared()[2], 1);
	KT_EXPECT_EQ(up.signal().sig, SIGBUS);
	KT_EXPECT_EQ(fpuemuprivate.loads - loads, 1);
	KT_EXPECT_EQ(fpuemuprivate.errors - errors, 1);
}

KTEST(fpu_ordinary_address_error_is_not_a_trampoline)
{
	u32 errors = fpuemuprivate.errors;
	user_process up;
	// The recorder sees the first fault and returns; the load faults again and ends the program.
	KT_EXPECT_EQ(run_case(up, 16), SIGBUS);
	KT_EXPECT_EQ(up.signal().sig, SIGBUS);
	KT_EXPECT_EQ(fpuemuprivate.errors - errors, 2);
}

// A tracer reads the state the emulator keeps through the user-area registers: 32-63 the 32-bit
// halves (an odd number the high word of the even register below), 69 FCSR, 70 the
// implementation register (0 without a unit).
KTEST(fpu_tracer_reads_the_emulated_registers)
{
	user_process up;
	static u32 arg = 18;
	user_image img = {ktest_user_fp_edges, ktest_user_fp_edges_end};
	img.args = &arg;
	img.nargs = 1;
	KT_EXPECT(up.start(img));
	task *t = up.tsk();
	if (!t)
		return;
	for (int i = 0; i < 100 && t->state != TASK_STOPPED; i++) {
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout(1);
	}
	KT_EXPECT_EQ(t->state, TASK_STOPPED);
	static const struct {
		long reg;
		u32 value;
	} regs[] = {
		{32, 0x40400000}, // ADD.S 1.5 + 1.5
		{33, 0x11223344}, // MTC1 $f1: register 0's high word
		{34, 0},          // ADD.D 2.5 + 2.5 = 5.0, low word
		{35, 0x40140000}, // and high word
		{38, 0},          // LDC1 $f6: 2.5
		{39, 0x40040000},
		{42, 0x3eaaaaab}, // DIV.S 1 / 3 rounded up
		{43, 0},          // whose high word S-format results clear
		{63, 0x7ff80000}, // register 30's high word, never written: the initial state
		{69, 0x1006},     // FCSR: toward plus infinity, inexact cause and flag
		{70, 0},
	};
	for (const auto &r : regs) {
		u32 v = 0xdeadbeef;
		KT_EXPECT_EQ(sys_ptrace(3, up.pid(), r.reg, (long)&v), 0);
		KT_EXPECT_EQ(v, r.value);
	}
	u32 epc = 0;
	KT_EXPECT_EQ(sys_ptrace(3, up.pid(), 64, (long)&epc), 0);
	KT_EXPECT_EQ(sys_ptrace(6, up.pid(), 64, epc + 4), 0); // past the break
	KT_EXPECT_EQ(sys_ptrace(7, up.pid(), 0, 0), 0);
	KT_EXPECT_EQ(up.wait_exit(), 0);
}

// What exec does to the state: the next program starts afresh (do_cpu initialises it again).
KTEST(fpu_exec_drops_the_floating_point_state)
{
	task *cur = current;
	u16 used = cur->used_math;
	task *owner = last_task_used_math;
	cur->used_math = 1;
	last_task_used_math = cur;
	flush_thread();
	KT_EXPECT_EQ(cur->used_math, 0);
	KT_EXPECT(last_task_used_math == nullptr);
	cur->used_math = used;
	last_task_used_math = owner;
}

// --- the handler loop on words in user memory, called directly ---------------------------------

namespace {

constexpr u32 words_at = 0x00500000;

struct loop_case {
	u32 code[8];
	u32 at;          // where code lies in the mapped page, and EPC starts (kernel space too)
	u32 epc_start;   // 0: at the code; else EPC at entry (an address outside the page)
	u32 fcr31;       // FCSR at entry, and afterwards
	u32 cause;       // the frame's Cause (branch-delay bit)
	u32 status;      // the frame's Status (FR)
	int result;      // the handler's
	u32 epc;         // the frame's EPC afterwards
	u32 emulated, errors, cp1ops; // counter increments
	u64 fpregs[8];   // registers 0-7 afterwards
	u32 r10;         // integer register 10 afterwards
	u32 last_word;   // the page's last word afterwards
};

int run_loop(void *arg)
{
	loop_case *c = static_cast<loop_case *>(arg);
	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long a = do_mmap_pgoff(nullptr, words_at, PAGE_SIZE, prot_read | prot_write,
					map_private | map_anonymous | map_fixed, 0);
	up_write(&mm->mmap_sem);
	u32 n = c->at ? (PAGE_SIZE - c->at) / 4 : 8;
	if (a != words_at ||
	    copy_to_user(user_ptr<void>(words_at + c->at), c->code, (n < 8 ? n : 8) * 4))
		return 1;
	fpu_emulator_init_fpu();
	current->thread.fpu.fcr31 = c->fcr31;
	pt_regs regs = {};
	regs.cp0_epc = c->epc_start ? c->epc_start : words_at + c->at;
	regs.cp0_cause = c->cause;
	regs.cp0_status = c->status;
	regs.regs[8] = 0x40000000;
	regs.regs[9] = words_at;
	regs.regs[29] = words_at + PAGE_SIZE;
	mips_fpu_emulator_private before = fpuemuprivate;
	c->result = fpu_emulator_cop1Handler(&regs);
	c->epc = regs.cp0_epc;
	for (int i = 0; i < 8; i++)
		c->fpregs[i] = current->thread.fpu.fpregs[i];
	c->r10 = regs.regs[10];
	if (get_user(c->last_word, user_ptr<const u32>(words_at + PAGE_SIZE - 4)))
		return 1;
	c->fcr31 = current->thread.fpu.fcr31;
	c->emulated = fpuemuprivate.emulated - before.emulated;
	c->errors = fpuemuprivate.errors - before.errors;
	c->cp1ops = fpuemuprivate.cp1ops - before.cp1ops;
	return 0;
}

constexpr u32 add_s = 0x46062100;  // add.s $f4, $f4, $f6
constexpr u32 mov_d = 0x46202086;  // mov.d $f2, $f4
constexpr u32 addu = 0x01094021;   // addu $8, $8, $9
constexpr u32 bc1f_back = 0x4500fffd; // bc1f . - 8
constexpr u32 bc1t_1 = 0x45010001; // bc1t . + 8
constexpr u32 bc1f_1 = 0x45000001; // bc1f . + 8
constexpr u32 prefx = 0x4c00000f;  // COP1X function 15
constexpr u32 dmfc1 = 0x44200000;  // dmfc1 $0, $f0 (COP1 rs 1)
constexpr u32 beq_2 = 0x10000002;  // beq $0, $0, . + 12
constexpr u32 bne_2 = 0x14000002;  // bne $0, $0, . + 12
constexpr u32 jr_9 = 0x01200008;   // jr $9 (the code's own start)
// COP1 with rs (the format) fmt: the function and registers to be ORed in.
constexpr u32 cop1_fmt(u32 fmt)
{
	return 17u << 26 | fmt << 21;
}

} // namespace

KTEST(fpu_handler_loop_runs_and_ends_as_its_instructions_say)
{
	static const struct {
		u32 code[8];
		u32 cause;
		int result;
		u32 epc_offset;
		u32 emulated, errors, cp1ops;
	} cases[] = {
		// three floating-point instructions, then an integer one: one run, EPC at it
		{{add_s, mov_d, add_s, addu}, 0, 0, 12, 4, 0, 3},
		// a zero word in the run is stepped over without any counter moving
		{{add_s, 0, add_s, addu}, 0, 0, 12, 3, 0, 2},
		// the trap was for a word the emulator does not take: SIGILL, EPC unmoved
		{{addu}, 0, SIGILL, 0, 1, 0, 0},
		{{prefx}, 0, SIGILL, 0, 1, 0, 0},
		{{dmfc1}, 0, SIGILL, 0, 1, 0, 0},
		// a taken branch backwards ends the run after its delay slot (FCSR is 0: bc1f taken)
		{{add_s, add_s, add_s, bc1f_back, add_s}, 0, 0, 4, 5, 0, 4},
		// a floating-point branch in the delay slot of a taken one is refused: the run ends
		// there, at the inner branch, which the processor then meets outside any delay slot
		{{bc1f_1, bc1t_1, addu}, 0, 0, 4, 2, 0, 0},
		// the trap hit the delay slot of an integer branch at EPC: the slot is emulated and
		// the run goes on where the branch goes (taken, not taken, a jump back to itself)
		{{beq_2, add_s, addu, addu}, CAUSEF_BD, 0, 12, 2, 0, 1},
		{{bne_2, add_s, addu, addu}, CAUSEF_BD, 0, 8, 2, 0, 1},
		{{jr_9, add_s, addu}, CAUSEF_BD, 0, 0, 1, 0, 1},
		// formats and functions the arithmetic layer refuses: add.w, c.eq.w and movf.w (W
		// has only the two conversions), cvt.s.s and cvt.d.d, the 64-bit integer format
		// (cvt.s.l), round.l.d and cvt.l.s; and COP1 rs 5 (dmtc1), refused before it
		{{cop1_fmt(20) | 6 << 16 | 4 << 11 | 2 << 6}, 0, SIGILL, 0, 1, 0, 1},
		{{cop1_fmt(20) | 6 << 16 | 4 << 11 | 50}, 0, SIGILL, 0, 1, 0, 1},
		{{cop1_fmt(20) | 4 << 11 | 2 << 6 | 17}, 0, SIGILL, 0, 1, 0, 1},
		{{cop1_fmt(16) | 4 << 11 | 2 << 6 | 32}, 0, SIGILL, 0, 1, 0, 1},
		{{cop1_fmt(17) | 4 << 11 | 2 << 6 | 33}, 0, SIGILL, 0, 1, 0, 1},
		{{cop1_fmt(21) | 4 << 11 | 2 << 6 | 32}, 0, SIGILL, 0, 1, 0, 1},
		{{cop1_fmt(17) | 4 << 11 | 2 << 6 | 8}, 0, SIGILL, 0, 1, 0, 1},
		{{cop1_fmt(16) | 4 << 11 | 2 << 6 | 37}, 0, SIGILL, 0, 1, 0, 1},
		{{cop1_fmt(5) | 8 << 16 | 4 << 11}, 0, SIGILL, 0, 1, 0, 0},
		// within a run they end it, and the processor meets them at the start of the next
		{{add_s, cop1_fmt(20) | 6 << 16 | 4 << 11 | 2 << 6}, 0, 0, 4, 2, 0, 2},
	};
	for (const auto &t : cases) {
		loop_case c = {};
		for (int i = 0; i < 8; i++)
			c.code[i] = t.code[i];
		c.cause = t.cause;
		KT_EXPECT_EQ(run_in_new_space(run_loop, &c), 0);
		KT_EXPECT_EQ(c.result, t.result);
		KT_EXPECT_EQ(c.epc, words_at + t.epc_offset);
		KT_EXPECT_EQ(c.emulated, t.emulated);
		KT_EXPECT_EQ(c.errors, t.errors);
		KT_EXPECT_EQ(c.cp1ops, t.cp1ops);
	}
}

// The instruction fetch of the run: a word past the mapped page faults, one in kernel space is
// refused; either way SIGBUS and one error, with EPC at the word that could not be read (the
// instructions before it done).
KTEST(fpu_handler_loop_fetch_that_fails_gives_sigbus)
{
	constexpr u32 add_d = 0x46262080; // add.d $f2, $f4, $f6
	constexpr u32 last = PAGE_SIZE - 4;
	static const struct {
		u32 code[2];
		u32 at, epc_start;
		u32 epc;
		u32 emulated, cp1ops;
	} cases[] = {
		// the run's second word is on the unmapped page after: add.d done, then the fault
		{{add_d}, last, 0, words_at + PAGE_SIZE, 1, 1},
		{{add_s}, last, 0, words_at + PAGE_SIZE, 1, 1},
		// the trapping word itself: unmapped, then kernel space
		{{}, 0, words_at + PAGE_SIZE, words_at + PAGE_SIZE, 0, 0},
		{{}, 0, 0x80000000, 0x80000000, 0, 0},
	};
	for (const auto &t : cases) {
		loop_case c = {};
		c.code[0] = t.code[0];
		c.at = t.at;
		c.epc_start = t.epc_start;
		KT_EXPECT_EQ(run_in_new_space(run_loop, &c), 0);
		KT_EXPECT_EQ(c.result, SIGBUS);
		KT_EXPECT_EQ(c.epc, t.epc);
		KT_EXPECT_EQ(c.errors, 1);
		KT_EXPECT_EQ(c.emulated, t.emulated);
		KT_EXPECT_EQ(c.cp1ops, t.cp1ops);
	}
}

// add.d and div.d on the initial registers (signalling NaNs) raise invalid: with its enable
// set the handler gives SIGFPE with the cause and flag in FCSR, the destination and EPC as
// they were; without it the quiet NaN is written and the run goes on to the integer word.
KTEST(fpu_handler_loop_double_with_an_enabled_exception)
{
	constexpr u32 add_d = 0x46262080, div_d = 0x46262083; // $f2 = $f4 op $f6
	constexpr u64 init = 0x7ff800007ff80000ull, qnan = 0x7ff7ffffffffffffull;
	static const struct {
		u32 insn, fcr31;
		int result;
		u32 epc_offset, fcr31_after;
		u64 f2;
	} cases[] = {
		{add_d, 0x800, SIGFPE, 0, 0x10840, init},
		{div_d, 0x800, SIGFPE, 0, 0x10840, init},
		{add_d, 0, 0, 4, 0x10040, qnan},
	};
	for (const auto &t : cases) {
		loop_case c = {};
		c.code[0] = t.insn;
		c.code[1] = addu;
		c.fcr31 = t.fcr31;
		KT_EXPECT_EQ(run_in_new_space(run_loop, &c), 0);
		KT_EXPECT_EQ(c.result, t.result);
		KT_EXPECT_EQ(c.epc, words_at + t.epc_offset);
		KT_EXPECT_EQ(c.fcr31, t.fcr31_after);
		KT_EXPECT_EQ(c.fpregs[2], t.f2);
		KT_EXPECT_EQ(c.emulated, t.result ? 1 : 2);
		KT_EXPECT_EQ(c.cp1ops, 1);
	}
}

// No program can set FR: Status is not in what sigreturn restores or a tracer writes, and the
// kernel runs with it clear (trap entry and start_thread pass its Status on). The emulator's
// FR-set paths are reached here only, through a frame made in the kernel: the same instructions
// address other registers with FR set and clear (register n itself, or the even pair and its
// high word).
KTEST(fpu_fr_set_addresses_every_register_on_its_own)
{
	constexpr u32 ldc1_f1 = 53u << 26 | 9 << 21 | 1 << 16 | 24;  // ldc1 $f1, 24($9)
	constexpr u32 add_d_f3 = 0x46210000 | 1 << 11 | 3 << 6;     // add.d $f3, $f1, $f1
	constexpr u32 mtc1_f5 = 17u << 26 | 4 << 21 | 8 << 16 | 5 << 11; // mtc1 $8, $f5
	constexpr u32 lwc1_f7 = 49u << 26 | 9 << 21 | 7 << 16 | 24;  // lwc1 $f7, 24($9)
	constexpr u32 mfc1_f3 = 17u << 26 | 10 << 16 | 3 << 11;      // mfc1 $10, $f3
	constexpr u64 init = 0x7ff800007ff80000ull, d = 0x3ff8000000000001ull, twice = 0x4008000000000001ull;
	static const struct {
		u32 status;
		u64 regs[8];
		u32 r10;
	} cases[] = {
		// FR set: ldc1 fills register 1, add.d doubles it into 3, mtc1 writes register 5's
		// low word, lwc1 register 7's low word (its high word 0), mfc1 reads register 3's low.
		{ST0_FR, {init, d, init, twice, init, 0x7ff8000040000000ull, init, 1}, 1},
		// FR clear: the even registers 0 and 2 carry the doubles, the odd numbers are the high
		// words of 4, 6 and 2.
		{0, {d, init, twice, init, 0x400000007ff80000ull, init, 0x000000017ff80000ull, init},
		 0x40080000},
	};
	for (const auto &t : cases) {
		static const u32 code[8] = {ldc1_f1, add_d_f3, mtc1_f5, lwc1_f7, mfc1_f3, addu, 1,
					    0x3ff80000};
		loop_case c = {};
		for (int i = 0; i < 8; i++)
			c.code[i] = code[i];
		c.status = t.status;
		KT_EXPECT_EQ(run_in_new_space(run_loop, &c), 0);
		KT_EXPECT_EQ(c.result, 0);
		KT_EXPECT_EQ(c.epc, words_at + 20);
		KT_EXPECT_EQ(c.emulated, 6);
		KT_EXPECT_EQ(c.cp1ops, 1);
		for (int i = 0; i < 8; i++)
			KT_EXPECT_EQ(c.fpregs[i], t.regs[i]);
		KT_EXPECT_EQ(c.r10, t.r10);
	}
}

// What the handler takes from FCSR before each instruction besides the rounding mode: the flush
// bit (a denormal operand or a tiny result becomes a zero, with underflow or inexact, and the
// smallest normal toward plus infinity), and the cause, which an instruction that calls no IEEE
// routine (mov.s, mov.d) keeps and raises again when it is enabled; a conditional move that
// moves clears it, one that does not leaves FCSR as it was. The data word pair sits at offset 24.
KTEST(fpu_handler_takes_the_flush_bit_and_cause_from_fcsr)
{
	constexpr u32 ldc1_f4 = 53u << 26 | 9 << 21 | 4 << 16 | 24;  // ldc1 $f4, 24($9)
	constexpr u32 lwc1_f4 = 49u << 26 | 9 << 21 | 4 << 16 | 24;  // lwc1 $f4, 24($9)
	constexpr u32 mul_d = 0x46200000 | 4 << 16 | 4 << 11 | 2 << 6 | 2; // mul.d $f2, $f4, $f4
	constexpr u32 add_s = 0x46000000 | 4 << 16 | 4 << 11 | 2 << 6;     // add.s $f2, $f4, $f4
	constexpr u32 mov_s = 0x46000000 | 4 << 11 | 2 << 6 | 6;           // mov.s $f2, $f4
	constexpr u32 mov_d = 0x46200000 | 4 << 11 | 2 << 6 | 6;           // mov.d $f2, $f4
	constexpr u32 movt_s = 0x46000000 | 1 << 16 | 4 << 11 | 2 << 6 | 17; // movt.s $f2, $f4
	constexpr u32 movf_s = 0x46000000 | 4 << 11 | 2 << 6 | 17;          // movf.s $f2, $f4
	constexpr u32 mfc1_10 = 17u << 26 | 10 << 16 | 4 << 11;            // mfc1 $10, $f4
	constexpr u32 ctc1_10 = 17u << 26 | 6 << 21 | 10 << 16 | 31 << 11; // ctc1 $10, $31
	constexpr u32 d_lo = 0, d_hi = 0x1ed00000; // 2^-530, whose square 2^-1060 is denormal
	constexpr u64 init = 0x7ff800007ff80000ull;
	static const struct {
		const char *what;
		u32 code[8];
		u32 fcr31;
		int result;
		u32 epc_offset, fcr31_after;
		u64 f2;
	} cases[] = {
		{"mul.d tiny exact", {ldc1_f4, mul_d, addu, 0, 0, 0, d_lo, d_hi}, 0, 0, 8, 0, 0x4000},
		{"mul.d tiny flushed", {ldc1_f4, mul_d, addu, 0, 0, 0, d_lo, d_hi}, 0x01000000, 0, 8,
		 0x0100300c, 0},
		{"mul.d tiny flushed up", {ldc1_f4, mul_d, addu, 0, 0, 0, d_lo, d_hi}, 0x01000002, 0,
		 8, 0x0100300e, 0x0010000000000000ull},
		{"add.s denormal", {lwc1_f4, add_s, addu, 0, 0, 0, 1, 0}, 0, 0, 8, 0, 2},
		{"add.s denormal flushed", {lwc1_f4, add_s, addu, 0, 0, 0, 1, 0}, 0x01000000, 0, 8,
		 0x01001004, 0},
		// the flush bit set by ctc1 in the run reaches the next instruction
		{"ctc1 flush", {lwc1_f4, mfc1_10, ctc1_10, ldc1_f4, mul_d, addu, 0x01000000, d_hi}, 0,
		 0, 20, 0x0100300c, 0},
		// ctc1 keeps all 32 bits and raises nothing itself, though causes and enables are
		// all set; the next instruction takes the cause (unimplemented operation aside)
		{"ctc1 all bits", {lwc1_f4, mfc1_10, ctc1_10, addu, 0, 0, 0xffffffff}, 0, 0, 12,
		 0xffffffff, init},
		{"ctc1 then mov.s", {lwc1_f4, mfc1_10, ctc1_10, mov_s, addu, 0, 0xffffffff}, 0,
		 SIGFPE, 12, 0xfffdffff, init},
		{"mov.s enabled cause", {mov_s, addu}, 0x10800, SIGFPE, 0, 0x10840, init},
		{"mov.d enabled cause", {mov_d, addu}, 0x10800, SIGFPE, 0, 0x10840, init},
		{"mov.s cause kept", {mov_s, addu}, 0x10000, 0, 4, 0x10040, 0x7ff80000},
		{"movt.s moves", {movt_s, addu}, 0x00811000, 0, 4, 0x00800000, 0x7ff80000},
		{"movf.s stays", {movf_s, addu}, 0x00811000, 0, 4, 0x00811000, init},
	};
	for (const auto &t : cases) {
		loop_case c = {};
		for (int i = 0; i < 8; i++)
			c.code[i] = t.code[i];
		c.fcr31 = t.fcr31;
		KT_EXPECT_EQ(run_in_new_space(run_loop, &c), 0);
		KT_EXPECT_EQ(c.result, t.result);
		KT_EXPECT_EQ(c.epc, words_at + t.epc_offset);
		KT_EXPECT_EQ(c.fcr31, t.fcr31_after);
		KT_EXPECT_EQ(c.fpregs[2], t.f2);
		if (c.fcr31 != t.fcr31_after || c.fpregs[2] != t.f2)
			printk("# %s: fcr31 %08x f2 %08x%08x\n", t.what, c.fcr31,
			       (u32)(c.fpregs[2] >> 32), (u32)c.fpregs[2]);
	}
}

// C.cond.S and C.cond.D on a quiet NaN: the condition's relation mask alone decides, for the
// signalling conditions (8-15) as for the quiet ones, whether invalid is raised: it is when the
// mask tests less or greater and not unordered (olt, ole, lt, le), and only then; a signalling
// NaN raises it under every condition. (A unit of the architecture has the conditions 8-15
// signal any NaN and 0-7 none: the emulator's compare works by the relation instead.) With the
// invalid enable set, the compare that raises it gives SIGFPE and leaves the condition bit.
KTEST(fpu_compare_conditions_signal_by_their_relation)
{
	constexpr u32 lwc1_f4 = 49u << 26 | 9 << 21 | 4 << 16 | 24;  // lwc1 $f4, 24($9)
	constexpr u32 ldc1_f4 = 53u << 26 | 9 << 21 | 4 << 16 | 24;  // ldc1 $f4, 24($9)
	constexpr u32 c_s = 0x46000030 | 4 << 16 | 4 << 11;         // c.cond.s $f4, $f4
	constexpr u32 c_d = 0x46200030 | 4 << 16 | 4 << 11;         // c.cond.d $f4, $f4
	constexpr u32 cc0 = 0x00800000, invalid = 0x10040, enable = 0x800;
	// The relation's unordered bit answers for a NaN; olt, ole, lt and le raise invalid.
	static const struct {
		const char *name;
		bool result, raises;
	} conds[16] = {
		{"f", 0, 0},    {"un", 1, 0},   {"eq", 0, 0},  {"ueq", 1, 0},
		{"olt", 0, 1},  {"ult", 1, 0},  {"ole", 0, 1}, {"ule", 1, 0},
		{"sf", 0, 0},   {"ngle", 1, 0}, {"seq", 0, 0}, {"ngl", 1, 0},
		{"lt", 0, 1},   {"nge", 1, 0},  {"le", 0, 1},  {"ngt", 1, 0},
	};
	// Quiet NaNs have the top fraction bit clear, signalling ones have it set.
	static const struct {
		u32 load, compare, lo, hi;
		bool snan;
	} nans[] = {
		{lwc1_f4, c_s, 0x7f800001, 0, false},
		{ldc1_f4, c_d, 0x00000001, 0x7ff00000, false},
		{lwc1_f4, c_s, 0x7fc00000, 0, true},
		{ldc1_f4, c_d, 0x00000000, 0x7ff80000, true},
	};
	static const u32 enable_sets[] = {0, enable};
	for (const auto &n : nans) {
		for (u32 cond = 0; cond < 16; cond++) {
			bool raises = n.snan || conds[cond].raises;
			for (u32 enables : enable_sets) {
				loop_case c = {};
				u32 code[8] = {n.load, n.compare | cond, addu, 0, 0, 0, n.lo, n.hi};
				for (int i = 0; i < 8; i++)
					c.code[i] = code[i];
				// The condition bit starts the opposite of the answer: the compare must
				// write it.
				u32 before = (conds[cond].result ? 0 : cc0) | enables;
				c.fcr31 = before;
				KT_EXPECT_EQ(run_in_new_space(run_loop, &c), 0);
				bool traps = raises && enables;
				u32 after = traps ? before | invalid
					    : (conds[cond].result ? cc0 : 0) | enables |
						      (raises ? invalid : 0);
				KT_EXPECT_EQ(c.result, traps ? SIGFPE : 0);
				KT_EXPECT_EQ(c.epc, words_at + (traps ? 4 : 8));
				KT_EXPECT_EQ(c.fcr31, after);
				if (c.fcr31 != after)
					printk("# c.%s.%c %s, enables %x: fcr31 %08x\n", conds[cond].name,
					       n.compare == c_s ? 's' : 'd', n.snan ? "snan" : "qnan",
					       enables, c.fcr31);
			}
		}
	}
}

// A load and a store in the delay slots of taken floating-point branches run from the
// trampoline like any other instruction.
KTEST(fpu_trampoline_runs_a_load_and_a_store)
{
	user_process up;
	KT_EXPECT_EQ(run_case(up, 21), 0);
	volatile u32 *r = up.shared();
	KT_EXPECT_EQ(r[2], 0x600dcafe);
	KT_EXPECT_EQ(r[3], 0x0badf00d);
	KT_EXPECT_EQ(r[4], 2);
	KT_EXPECT_EQ(up.signal().sig, 0);
}

// A trampoline whose instruction faults: the signal reports the frame's address on the user
// stack as the pc. A jump there puts the frame's faulting load in its own delay slot, where
// the address error names the jump: no frame ends there, one error is counted and the task gets
// the ordinary address error (SIGBUS, from the kernel). A load that faults gives its SIGSEGV.
KTEST(fpu_trampoline_instruction_that_faults)
{
	static const struct {
		u32 n;
		u32 sig, code, bd, badvaddr, errors;
	} cases[] = {
		{22, SIGBUS, SI_KERNEL, 1, 1, 1},
		{23, SIGSEGV, SEGV_MAPERR & 0xffff, 0, 0, 0}, // the code as a program sees it
	};
	for (const auto &t : cases) {
		u32 errors = fpuemuprivate.errors;
		user_process up;
		KT_EXPECT_EQ(run_case(up, t.n), 0); // the handler ended it
		volatile u32 *r = up.shared();
		KT_EXPECT_EQ(r[2], t.sig);
		KT_EXPECT_EQ(r[3], t.code);
		KT_EXPECT_EQ(r[4], r[5]);
		KT_EXPECT_EQ(r[5] & 15, 0);
		KT_EXPECT_EQ(r[6], t.bd);
		KT_EXPECT_EQ(r[7], t.badvaddr);
		KT_EXPECT_EQ(fpuemuprivate.errors - errors, t.errors);
	}
}

// sigreturn takes the registers, FCSR and the exception-instruction word from the sigcontext
// as the handler left them; the word comes back in the next signal's sigcontext.
KTEST(fpu_sigreturn_loads_the_state_the_handler_left)
{
	user_process up;
	KT_EXPECT_EQ(run_case(up, 24), 0);
	volatile u32 *r = up.shared();
	KT_EXPECT_EQ(r[2], 0x55555555);
	KT_EXPECT_EQ(r[3], 0x3fd55555);
	KT_EXPECT_EQ(r[4], 0x00800003);
	KT_EXPECT_EQ(r[5], 0x13572468);
	KT_EXPECT_EQ(fpuemuprivate.eir, 0); // the second handler put it back
	KT_EXPECT_EQ(up.signal().sig, 0);
}

// The indexed loads address the registers as their plain forms do, except LDXC1, which takes
// register n itself with FR clear too (an odd number included), where LDC1 takes the even pair.
// The index is FCSR's value read by CFC1 (24, the data's offset: the flags of underflow and
// overflow, which nothing here reads).
KTEST(fpu_indexed_loads_address_the_registers_as_the_pairing_table_says)
{
	constexpr u32 cfc1_10 = 17u << 26 | 2 << 21 | 10 << 16 | 31 << 11;  // cfc1 $10, $31
	constexpr u32 ldxc1_f3 = 19u << 26 | 9 << 21 | 10 << 16 | 3 << 6 | 1; // ldxc1 $f3, $10($9)
	constexpr u32 lwxc1_f5 = 19u << 26 | 9 << 21 | 10 << 16 | 5 << 6;     // lwxc1 $f5, $10($9)
	constexpr u64 init = 0x7ff800007ff80000ull, d = 0x3ff8000000000001ull;
	static const struct {
		u32 status;
		u64 regs[8];
	} cases[] = {
		// FR clear: register 3 whole, then $f5 the high word of register 4
		{0, {init, init, init, d, 0x000000017ff80000ull, init, init, init}},
		// FR set: register 3, then register 5's low word with its high word 0
		{ST0_FR, {init, init, init, d, init, 1, init, init}},
	};
	for (const auto &t : cases) {
		static const u32 code[8] = {cfc1_10, ldxc1_f3, lwxc1_f5, addu, 0, 0, 1, 0x3ff80000};
		loop_case c = {};
		for (int i = 0; i < 8; i++)
			c.code[i] = code[i];
		c.status = t.status;
		c.fcr31 = 24;
		KT_EXPECT_EQ(run_in_new_space(run_loop, &c), 0);
		KT_EXPECT_EQ(c.result, 0);
		KT_EXPECT_EQ(c.epc, words_at + 12);
		KT_EXPECT_EQ(c.emulated, 4);
		KT_EXPECT_EQ(c.r10, 24);
		for (int i = 0; i < 8; i++)
			KT_EXPECT_EQ(c.fpregs[i], t.regs[i]);
	}
}

// A load or store that fails: SIGBUS with EPC at it and one error; a failed LDC1 leaves its
// register zero, a failed LWC1 leaves it as it was, a failed store writes nothing, also when
// only the second word of the pair lies on a page that cannot be reached (the first word, the
// page's last, keeps its 0).
KTEST(fpu_failed_load_or_store_leaves_what_it_says)
{
	constexpr u32 last = PAGE_SIZE - 4;
	constexpr u64 init = 0x7ff800007ff80000ull;
	static const struct {
		const char *what;
		u32 insn;
		u64 f2;
	} cases[] = {
		{"sdc1 across the page's end", 61u << 26 | 9 << 21 | 2 << 16 | last, init},
		{"sdc1 past the page", 61u << 26 | 9 << 21 | 2 << 16 | (last + 4), init},
		{"swc1 past the page", 57u << 26 | 9 << 21 | 2 << 16 | (last + 4), init},
		{"ldc1 across the page's end", 53u << 26 | 9 << 21 | 2 << 16 | last, 0},
		{"ldc1 past the page", 53u << 26 | 9 << 21 | 2 << 16 | (last + 4), 0},
		{"lwc1 past the page", 49u << 26 | 9 << 21 | 2 << 16 | (last + 4), init},
	};
	for (const auto &t : cases) {
		loop_case c = {};
		c.code[0] = t.insn;
		c.code[1] = addu;
		KT_EXPECT_EQ(run_in_new_space(run_loop, &c), 0);
		KT_EXPECT_EQ(c.result, SIGBUS);
		KT_EXPECT_EQ(c.epc, words_at);
		KT_EXPECT_EQ(c.errors, 1);
		KT_EXPECT_EQ(c.fpregs[2], t.f2);
		KT_EXPECT_EQ(c.last_word, 0);
		if (c.last_word != 0 || c.fpregs[2] != t.f2)
			printk("# %s: last word %08x f2 %08x%08x\n", t.what, c.last_word,
			       (u32)(c.fpregs[2] >> 32), (u32)c.fpregs[2]);
	}
}
