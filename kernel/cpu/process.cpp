// Threads: the first run of a new task (copy_thread), kernel threads, the idle loop and where
// a sleeping task waits (get_wchan). The switch itself is resume, in switch.S.
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/unistd.h>
#include <tavro/init.h>
#include <tavro/mm.h>
#include <tavro/pgtable.h>
#include <tavro/sched.h>
#include <tavro/string.h>

task *last_task_used_math;

// The image carries no floating-point instruction (the device has no unit, and the image check
// refuses them): every task's floating-point state lives in its fp_context, kept by the
// emulator. What exit and exec must still drop is the ownership: a task that stays
// last_task_used_math after exec (or a new task in the freed block) would skip the emulator's
// fresh start of its state in do_cpu.
void exit_thread()
{
	if (last_task_used_math == current)
		last_task_used_math = nullptr;
}

// exec: the new program starts without floating-point state, so its first floating-point
// instruction gets the emulator's initial registers and FCSR instead of the old program's
// (whose enables would otherwise still be set).
void flush_thread()
{
	if (last_task_used_math == current)
		last_task_used_math = nullptr;
	current->used_math = 0;
}

// The floating-point state of a core file. With a unit it is there while the task owns it
// (CU1 set in its frame); without one, user code never runs with CU1 and the emulator keeps the
// state in the thread record from the task's first floating-point instruction on (used_math).
int dump_fpu(pt_regs *regs, fp_context *area)
{
	bool unit = mips_cpu.options & CPU_OPT_FPU;
	if (unit ? !(regs->cp0_status & ST0_CU1) : !current->used_math)
		return 0;
	memcpy(area, &current->thread.fpu, sizeof(*area));
	return 1;
}

void dump_thread(pt_regs *regs, user_dump *dump)
{
	static_assert(sizeof(dump->regs) == sizeof(*regs));
	mm_struct *mm = current->mm;
	dump->u_magic = 0x111;
	dump->start_code = mm->start_code;
	dump->start_data = mm->start_data;
	dump->start_stack = regs->regs[29] & PAGE_MASK;
	dump->u_tsize = (mm->end_code - mm->start_code) >> PAGE_SHIFT;
	dump->u_dsize = (mm->brk - mm->start_data + PAGE_SIZE - 1) >> PAGE_SHIFT;
	dump->u_ssize = (mm->start_stack - dump->start_stack + PAGE_SIZE - 1) >> PAGE_SHIFT;
	memcpy(dump->regs, regs, sizeof(*regs));
	memcpy(&dump->fpu, &current->thread.fpu, sizeof(dump->fpu));
}

// --- new tasks ------------------------------------------------------------------------------

int copy_thread(int nr, unsigned long clone_flags, unsigned long usp, unsigned long unused,
		task *p, pt_regs *regs)
{
	// The child's frame at the top of its block: it leaves the kernel as the parent would.
	pt_regs *childregs = __user_frame_of(p);
	*childregs = *regs;
	childregs->regs[7] = 0; // a3: success
	childregs->regs[2] = 0; // the child sees 0
	if (p->personality) {
		childregs->regs[3] = 1;
		regs->regs[3] = 0;
	}
	regs->regs[2] = p->pid;

	if (childregs->cp0_status & ST0_CU0) {
		// A kernel thread is being made: it runs on its own block from the top.
		childregs->regs[29] = reinterpret_cast<u32>(p) + KERNEL_STACK_TOP;
		childregs->regs[28] = reinterpret_cast<u32>(p);
		p->thread.current_ds = KERNEL_DS;
	} else {
		childregs->regs[29] = usp;
		p->thread.current_ds = USER_DS;
	}

	p->thread.reg29 = reinterpret_cast<u32>(childregs);
	p->thread.reg31 = reinterpret_cast<u32>(ret_from_fork);
	p->thread.cp0_status = read_c0_status() & ~(ST0_CU1 | ST0_CU2 | ST0_KSU);
	// New tasks start without floating-point permission.
	childregs->cp0_status &= ~(ST0_CU1 | ST0_CU2);
	return 0;
}

// The clone trap returns twice: to the parent on its own stack, and to the child on the top of
// its new block, where it runs fn(arg) and exits with the result. fn and arg travel in s0 and
// s1, which the clone entry saves into the frame the child's return restores.
int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	register long v0 __asm__("$2") = __NR_clone;
	register long a0 __asm__("$4") = flags | CLONE_VM;
	register long a1 __asm__("$5") = 0;
	register long a3 __asm__("$7");
	register int (*s0)(void *) __asm__("$16") = fn;
	register void *s1 __asm__("$17") = arg;
	__asm__ volatile(".set push\n\t"
			 ".set noreorder\n\t"
			 "move $6, $sp\n\t"
			 "syscall\n\t"
			 "beq $6, $sp, 1f\n\t"
			 " nop\n\t"
			 "addiu $sp, $sp, -32\n\t" // argument area of the child's call
			 "jalr %[fn]\n\t"
			 " move $4, %[arg]\n\t"
			 "move $4, $2\n\t"
			 "li $2, %[nr_exit]\n\t"
			 "syscall\n"
			 "1:\n\t"
			 ".set pop"
			 : "+r"(v0), "=r"(a3), "+r"(a0), "+r"(a1)
			 : [fn] "r"(s0), [arg] "r"(s1), [nr_exit] "i"(__NR_exit)
			 : "$1", "$3", "$6", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15",
			   "$24", "$25", "$31", "hi", "lo", "memory");
	return a3 ? -v0 : v0;
}

// --- the idle task ----------------------------------------------------------------------------

void cpu_idle()
{
	// Out of the competition: nice 20 and slice -100 weigh less than any other task.
	current->nice = 20;
	current->counter = -100;
	init_idle();
	for (;;) {
		while (!current->need_resched)
			if (cpu_wait)
				cpu_wait();
		schedule();
		check_pgt_cache();
	}
}

// --- where a task sleeps ----------------------------------------------------------------------

namespace {

bool in_sched_functions(u32 pc)
{
	return pc >= reinterpret_cast<u32>(scheduling_functions_start_here) &&
	       pc < reinterpret_cast<u32>(scheduling_functions_end_here);
}

// One frame up from code at pc running with stack pointer *sp: the function's prologue, found
// by looking back from pc, gives its frame size ("addiu sp, sp, -n") and where it keeps ra
// ("sw ra, k(sp)"). 0 when no prologue is found.
u32 unwind_frame(u32 pc, u32 *sp)
{
	const u32 *insn = reinterpret_cast<const u32 *>(pc);
	int ra_offset = -1;
	for (int i = 1; i <= 1024; i++) {
		u32 op = insn[-i];
		if ((op & 0xffff0000) == 0xafbf0000) // sw ra, k(sp)
			ra_offset = (s16)(op & 0xffff);
		if ((op & 0xffff8000) == 0x27bd8000) { // addiu sp, sp, -n
			if (ra_offset < 0)
				return 0;
			u32 ra = *reinterpret_cast<const u32 *>(*sp + ra_offset);
			*sp += -(s16)(op & 0xffff);
			return ra;
		}
	}
	return 0;
}

} // namespace

// The address a switched-out task will return to from schedule: ret_from_fork for a task that
// never ran, else schedule's own return address, kept in schedule's frame at the saved sp.
unsigned long thread_saved_pc(task *p)
{
	u32 ra = p->thread.reg31;
	if (ra == reinterpret_cast<u32>(ret_from_fork))
		return ra;
	u32 sp = p->thread.reg29;
	return unwind_frame(ra, &sp);
}

unsigned long get_wchan(task *p)
{
	if (!p || p == current || p->state == TASK_RUNNING)
		return 0;
	u32 pc = p->thread.reg31;
	if (pc == reinterpret_cast<u32>(ret_from_fork))
		return pc;
	// Up from resume's return into schedule, past every frame of the sleep functions.
	u32 sp = p->thread.reg29;
	for (int depth = 0; depth < 8 && pc && in_sched_functions(pc); depth++)
		pc = unwind_frame(pc, &sp);
	return pc;
}
