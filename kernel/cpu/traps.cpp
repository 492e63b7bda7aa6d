// Exception set-up (the vectors and the handler table), the trap routines the handlers call,
// and the death path with its oops report.
#include "cpu_internal.h"

#include <asm/addrspace.h>
#include <asm/bug.h>
#include <asm/cacheflush.h>
#include <asm/fpu_context.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tavro/init.h>
#include <tavro/mm.h>
#include <tavro/page.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/string.h>

extern "C" {
// The vector bodies (genex.S, tlbex.S) and the handlers of the table.
extern char except_vec1_generic[], except_vec2_generic[], except_vec3_generic[];
extern char except_vec3_r4000[], except_vec4[];
extern char handle_adel[], handle_ades[], handle_ibe[], handle_dbe[], handle_bp[];
extern char handle_ri[], handle_cpu[], handle_ov[], handle_tr[], handle_fpe[];
extern char handle_watch[], handle_mcheck[], handle_reserved[];
extern char handle_mod[], handle_tlbl[], handle_tlbs[], handle_sys[];
// The kernel text as the call trace counts it: from the entry to the end of the exception
// table.
extern char kernel_entry[], __stop___ex_table[];
}

unsigned long exception_handlers[32];
u8 watch_available;
unsigned long vced_count, vcei_count;
u32 ll_bit;
task *ll_task;
unsigned long ll_ops, sc_ops;

void (*ibe_board_handler)(pt_regs *regs) = default_be_board_handler;
void (*dbe_board_handler)(pt_regs *regs) = default_be_board_handler;

// Bus-error fix-ups: pairs like the exception table's, none in this system.
static const exception_table_entry *const __dbe_table = nullptr;
static const unsigned __dbe_table_size = 0;

// --- the oops report ----------------------------------------------------------------------

void show_regs(pt_regs *regs)
{
	const u32 *r = regs->regs;
	printk("$0 : %08x %08lx %08lx %08lx %08lx %08lx %08lx %08lx\n", 0u, (unsigned long)r[1],
	       (unsigned long)r[2], (unsigned long)r[3], (unsigned long)r[4], (unsigned long)r[5],
	       (unsigned long)r[6], (unsigned long)r[7]);
	printk("$8 : %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx\n", (unsigned long)r[8],
	       (unsigned long)r[9], (unsigned long)r[10], (unsigned long)r[11], (unsigned long)r[12],
	       (unsigned long)r[13], (unsigned long)r[14], (unsigned long)r[15]);
	printk("$16: %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx\n", (unsigned long)r[16],
	       (unsigned long)r[17], (unsigned long)r[18], (unsigned long)r[19], (unsigned long)r[20],
	       (unsigned long)r[21], (unsigned long)r[22], (unsigned long)r[23]);
	printk("$24: %08lx %08lx                   %08lx %08lx %08lx %08lx\n", (unsigned long)r[24],
	       (unsigned long)r[25], (unsigned long)r[28], (unsigned long)r[29], (unsigned long)r[30],
	       (unsigned long)r[31]);
	printk("Hi : %08lx\n", (unsigned long)regs->hi);
	printk("Lo : %08lx\n", (unsigned long)regs->lo);
	printk("epc  : %08lx    %s\nStatus: %08lx\nCause : %08lx\n", (unsigned long)regs->cp0_epc,
	       print_tainted(), (unsigned long)regs->cp0_status, (unsigned long)regs->cp0_cause);
}

namespace {
// A word of the kernel or of the interrupted stack, read so that a bad address ends the dump
// instead of faulting again.
bool read_word(const unsigned long *p, unsigned long &v)
{
	u32 w;
	if (__get_user(w, user_ptr<const u32>((unsigned long)p)))
		return false;
	v = w;
	return true;
}

bool in_kernel_text(unsigned long addr)
{
	return (addr >= (unsigned long)kernel_entry && addr < (unsigned long)__stop___ex_table) ||
	       (addr >= 0xc0000000 && addr < 0xc0800000);
}

unsigned long *own_stack_position()
{
	unsigned long *sp;
	__asm__("move %0, $sp" : "=r"(sp));
	return sp;
}
} // namespace

void show_stack(unsigned long *sp)
{
	if (!sp)
		sp = own_stack_position();
	printk("Stack:");
	int i = 0;
	while ((unsigned long)sp & (PAGE_SIZE - 1)) {
		unsigned long data;
		if (!read_word(sp++, data)) {
			printk(" (Bad stack address)");
			break;
		}
		printk(" %08lx", data);
		if (++i > 40) {
			printk(" ...");
			break;
		}
		if (i % 8 == 0)
			printk("\n      ");
	}
}

void show_trace(unsigned long *sp)
{
	if (!sp)
		sp = own_stack_position();
	printk("\nCall Trace:");
	int i = 0;
	bool line_empty = false;
	while ((unsigned long)sp & (PAGE_SIZE - 1)) {
		unsigned long addr;
		if (!read_word(sp++, addr)) {
			printk(" (Bad stack address)\n");
			line_empty = true;
			break;
		}
		if (!in_kernel_text(addr))
			continue;
		printk(" [<%08lx>]", addr);
		line_empty = false;
		if (++i > 40) {
			printk(" ...");
			break;
		}
		if (i % 6 == 0) {
			printk("\n");
			line_empty = true;
		}
	}
	if (!line_empty)
		printk("\n");
}

void show_trace_task(task *t)
{
	if (!t)
		return;
	show_trace((unsigned long *)t->thread.reg29);
}

void show_code(unsigned long *pc)
{
	printk("\nCode:");
	for (int i = -3; i < 6; i++) {
		unsigned long insn;
		if (!read_word(pc + i, insn)) {
			printk(" (Bad address in epc)\n");
			break;
		}
		printk("%c%08lx%c", i ? ' ' : '<', insn, i ? ' ' : '>');
	}
}

void show_registers(pt_regs *regs)
{
	show_regs(regs);
	printk("Process %s (pid: %d, stackpage=%08lx)\n", current->comm, current->pid,
	       (unsigned long)current);
	show_stack((unsigned long *)regs->regs[29]);
	show_trace((unsigned long *)regs->regs[29]);
	show_code((unsigned long *)regs->cp0_epc);
	printk("\n");
}

void __die(const char *str, pt_regs *regs, const char *where, unsigned long line)
{
	if (console_loglevel)
		console_loglevel = 15;
	irq_save();
	printk("%s", str);
	if (where)
		printk(" in %s, line %ld", where, line);
	printk(":\n");
	show_registers(regs);
	irq_restore(irqs_enabled);
	do_exit(SIGSEGV);
}

void __die_if_kernel(const char *str, pt_regs *regs, const char *where, unsigned long line)
{
	if (!user_mode(regs))
		__die(str, regs, where, line);
}

// --- the trap routines ----------------------------------------------------------------------

namespace {
// The trapping instruction (the one in the delay slot when Cause.BD is set). A user address
// that cannot be read sends SIGSEGV.
bool get_insn_opcode(pt_regs *regs, u32 &opcode)
{
	unsigned long epc = regs->cp0_epc;
	if (regs->cp0_cause & CAUSEF_BD)
		epc += 4;
	if (get_user(opcode, user_ptr<const u32>(epc))) {
		force_sig(SIGSEGV, current);
		return false;
	}
	return true;
}

void force_fpe(pt_regs *regs, int code)
{
	siginfo info = {};
	info.si_signo = SIGFPE;
	info.si_code = code;
	info.si_errno = 0;
	info.sifields.sigfault.addr = regs->cp0_epc;
	force_sig_info(SIGFPE, &info, current);
}

// Break and trap codes 6 and 7 are the compiler's overflow and divide-by-zero checks.
void break_or_trap_signal(pt_regs *regs, int code)
{
	trap_signal s = break_trap_signal(code);
	if (s.signo == SIGFPE)
		force_fpe(regs, s.si_code);
	else
		force_sig(s.signo, current);
}

constexpr unsigned insn_rs(u32 insn) { return (insn >> 21) & 31; }
constexpr unsigned insn_rt(u32 insn) { return (insn >> 16) & 31; }

// The target register of an emulated load: register 0 stays 0 (its frame slot is the
// system-call restart marker).
void set_reg(pt_regs *regs, unsigned reg, u32 value)
{
	if (reg)
		regs->regs[reg] = value;
}

// Load-linked: the link holds while no other task made a load-linked since.
int simulate_ll(pt_regs *regs, u32 opcode)
{
	unsigned long vaddr = regs->regs[insn_rs(opcode)] + (s16)opcode;
	ll_ops++;
	if (vaddr & 3)
		return SIGBUS;
	u32 value;
	if (get_user(value, user_ptr<const u32>(vaddr)))
		return SIGSEGV;
	ll_bit = (!ll_task || ll_task == current) ? 1 : 0;
	ll_task = current;
	set_reg(regs, insn_rt(opcode), value);
	return 0;
}

// Store-conditional: fails (rt = 0) when the link was broken by a switch or another task.
int simulate_sc(pt_regs *regs, u32 opcode)
{
	unsigned long vaddr = regs->regs[insn_rs(opcode)] + (s16)opcode;
	unsigned reg = insn_rt(opcode);
	sc_ops++;
	if (vaddr & 3)
		return SIGBUS;
	if (!ll_bit || ll_task != current) {
		set_reg(regs, reg, 0);
		return 0;
	}
	if (put_user(regs->regs[reg], user_ptr<u32>(vaddr)))
		return SIGSEGV;
	set_reg(regs, reg, 1);
	return 0;
}
} // namespace

// A plain signal from the kernel (code 0x80): unlike the compiler's break 6 check, an
// overflowing add carries no fault report, and the counter has already moved past it.
extern "C" void do_ov(pt_regs *regs)
{
	if (compute_return_epc(regs))
		return;
	force_sig(SIGFPE, current);
}

// A break or trap in kernel code is fatal: returning would execute it again forever.
extern "C" void do_bp(pt_regs *regs)
{
	die_if_kernel("Break instruction in kernel code", regs);
	u32 opcode;
	if (!get_insn_opcode(regs, opcode))
		return;
	break_or_trap_signal(regs, (int)break_code(opcode));
}

extern "C" void do_tr(pt_regs *regs)
{
	die_if_kernel("Trap instruction in kernel code", regs);
	u32 opcode;
	if (!get_insn_opcode(regs, opcode))
		return;
	break_or_trap_signal(regs, trap_code(opcode));
}

extern "C" void do_ri(pt_regs *regs)
{
	if (!user_mode(regs))
		BUG();

	u32 opcode;
	if (get_insn_opcode(regs, opcode)) {
		int sig = -1;
		if ((opcode >> 26) == 0x30)
			sig = simulate_ll(regs, opcode);
		else if ((opcode >> 26) == 0x38)
			sig = simulate_sc(regs, opcode);
		if (sig >= 0) {
			compute_return_epc(regs);
			if (sig)
				send_sig(sig, current, 1);
			return;
		}
	}
	if (compute_return_epc(regs))
		return;
	force_sig(SIGILL, current);
}

namespace {

// do_cpu's other cases: another coprocessor, or coprocessor 1 on a processor with the unit.
[[gnu::noinline]] void do_cpu_unit(pt_regs *regs, unsigned cpid)
{
	if (cpid != 1) {
		if (mips_cpu.cputype == CPU_TX3927 || mips_cpu.cputype == CPU_TX39XX) {
			do_ri(regs);
			return;
		}
		compute_return_epc(regs);
		force_sig(SIGILL, current);
		return;
	}

	regs->cp0_status |= ST0_CU1;
	if (last_task_used_math == current)
		return;
	if (current->used_math) {
		lazy_fpu_switch(last_task_used_math);
	} else {
		if (last_task_used_math)
			save_fp(last_task_used_math);
		init_fpu();
		current->used_math = 1;
	}
	last_task_used_math = current;
}

} // namespace

// Coprocessor 1 without the unit, every floating-point instruction of every program, goes
// straight to the emulator (a tail call: this path is hot); the other cases beside.
extern "C" void do_cpu(pt_regs *regs)
{
	unsigned cpid = (regs->cp0_cause >> 28) & 3;
	// Both conditions in one test, so that the common case takes a single branch.
	if (__builtin_expect(((cpid ^ 1) | (mips_cpu.options & CPU_OPT_FPU)) == 0, 1)) {
		fpu_emulator_do_cpu(regs);
		return;
	}
	do_cpu_unit(regs, cpid);
}

void default_be_board_handler(pt_regs *regs)
{
	bool data = regs->cp0_cause & 4;
	if (data && !user_mode(regs)) {
		for (unsigned i = 0; i < __dbe_table_size; i++) {
			if (__dbe_table[i].insn == regs->cp0_epc) {
				regs->cp0_epc = __dbe_table[i].nextinsn;
				return;
			}
		}
	}
	printk(KERN_ALERT "%s bus error, epc == %08lx, ra == %08lx\n", data ? "Data" : "Instruction",
	       (unsigned long)regs->cp0_epc, (unsigned long)regs->regs[31]);
	__die_if_kernel("Oops", regs, "traps.cpp:default_be_board_handler", 442);
	force_sig(SIGBUS, current);
}

extern "C" void do_ibe(pt_regs *regs)
{
	ibe_board_handler(regs);
}

extern "C" void do_dbe(pt_regs *regs)
{
	dbe_board_handler(regs);
}

extern "C" void do_reserved(pt_regs *regs)
{
	show_regs(regs);
	panic("Caught reserved exception - should not happen.");
}

// Entered from the cache-error vector with the kernel segment uncached.
extern "C" void cache_parity_error()
{
	u32 reg_val;
	printk("Cache error exception:\n");
	printk("cp0_errorepc == %08x\n", read_c0_errorepc());
	reg_val = read_c0_cacheerr();
	printk("cp0_cacheerr == %08x\n", reg_val);
	printk("Decoded CP0_CACHEERR: %s cache fault in %s reference.\n",
	       (reg_val & (1u << 30)) ? "secondary" : "primary",
	       (reg_val & (1u << 31)) ? "data" : "insn");
	printk("Error bits: %s%s%s%s%s%s%s\n", (reg_val & (1u << 29)) ? "ED " : "",
	       (reg_val & (1u << 28)) ? "ET " : "", (reg_val & (1u << 26)) ? "EE " : "",
	       (reg_val & (1u << 25)) ? "EB " : "", (reg_val & (1u << 24)) ? "EI " : "",
	       (reg_val & (1u << 23)) ? "E1 " : "", (reg_val & (1u << 22)) ? "E0 " : "");
	printk("IDX: 0x%08x\n", reg_val & ((1u << 22) - 1));
	if (reg_val & (1u << 22))
		printk("DErrAddr0: 0x%08x\n", read_c0_ecc());
	if (reg_val & (1u << 23))
		printk("DErrAddr1: 0x%08x\n", read_c0_cacheerr());
	panic("Can't handle the cache error!");
}

// The return paths (entry.S, scall.S) reschedule through this.
extern "C" void entry_schedule()
{
	schedule();
}

extern "C" void except_vec1_panic()
{
	panic("Exception vector 1 called");
}

extern "C" void nmi_exception_handler(pt_regs *regs)
{
	printk("NMI taken!!!!\n");
	die("NMI", regs);
}

// --- set-up -----------------------------------------------------------------------------------

unsigned long set_except_vector(int n, void *addr)
{
	unsigned long handler = (unsigned long)addr;
	unsigned long old_handler = exception_handlers[n];
	exception_handlers[n] = handler;
	if (n == 0 && (mips_cpu.options & CPU_OPT_DIVEC)) {
		*(volatile u32 *)(KSEG0 + 0x200) = 0x08000000 | ((handler >> 2) & 0x03ffffff);
		flush_icache_range(KSEG0 + 0x200, KSEG0 + 0x204);
	}
	return old_handler;
}

void per_cpu_trap_init()
{
	write_c0_status(read_c0_status() & ~ST0_BEV);
	if (mips_cpu.options & CPU_OPT_DIVEC)
		write_c0_cause(read_c0_cause() | CAUSEF_IV);
	cpu_data.asid_cache = ASID_FIRST_VERSION;
	write_c0_context(0);
}

namespace {
void copy_vector(unsigned long offset, const void *code, unsigned long size)
{
	memcpy((void *)(KSEG0 + offset), code, size);
}

// R3000-class and other processors without the R4000 exception model take their general
// exceptions at +0x080.
bool general_vector_at_080(int type)
{
	return (type >= 1 && type <= 8) || type == 17 || type == 18 ||
	       (type >= 34 && type <= 36) || type == 43;
}
} // namespace

void trap_init()
{
	per_cpu_trap_init();

	copy_vector(0x080, except_vec1_generic, 0x80);
	copy_vector(0x100, except_vec2_generic, 0x80);
	copy_vector(0x180, except_vec3_generic, 0x80);

	for (int i = 0; i < 32; i++)
		set_except_vector(i, handle_reserved);

	// The debug vector needs the EJTAG return instruction, which the image check (rightly,
	// for this processor) refuses; processors with that unit keep the reserved handling.
	if (mips_cpu.options & CPU_OPT_WATCH) {
		set_except_vector(23, handle_watch);
		watch_available = 1;
	}
	if (mips_cpu.options & CPU_OPT_DIVEC) {
		copy_vector(0x200, except_vec4, 8);
		write_c0_cause(read_c0_cause() | CAUSEF_IV);
	}
	if (mips_cpu.cputype == CPU_5KC) {
		printk(KERN_INFO "Enable the cache parity protection for MIPS 5KC CPUs.\n");
		write_c0_ecc(read_c0_ecc() | ECCF_PARITY_ENABLE);
	}

	set_except_vector(1, handle_mod);
	set_except_vector(2, handle_tlbl);
	set_except_vector(3, handle_tlbs);
	set_except_vector(4, handle_adel);
	set_except_vector(5, handle_ades);
	set_except_vector(6, handle_ibe);
	set_except_vector(7, handle_dbe);
	set_except_vector(8, handle_sys);
	set_except_vector(9, handle_bp);
	set_except_vector(10, handle_ri);
	set_except_vector(11, handle_cpu);
	set_except_vector(12, handle_ov);
	set_except_vector(13, handle_tr);
	ibe_board_handler = default_be_board_handler;
	dbe_board_handler = default_be_board_handler;

	if ((mips_cpu.options & (CPU_OPT_NOFPUEX | CPU_OPT_FPU)) == CPU_OPT_FPU)
		set_except_vector(15, handle_fpe);
	if (mips_cpu.options & CPU_OPT_MCHECK)
		set_except_vector(24, handle_mcheck);

	const u32 r4k = CPU_OPT_4KEX | CPU_OPT_4KTLB;
	if ((mips_cpu.options & r4k) == r4k) {
		if (mips_cpu.options & CPU_OPT_VCE)
			copy_vector(0x180, except_vec3_r4000, 0x80);
	} else if (general_vector_at_080(mips_cpu.cputype)) {
		copy_vector(0x080, except_vec3_generic, 0x80);
	} else if (mips_cpu.cputype == CPU_SB1) {
		copy_vector(0x180, except_vec3_r4000, 0x80);
		write_c0_status((read_c0_status() & ~(ST0_IM4 | ST0_IM5 | ST0_IM6 | ST0_IM7)) |
				ST0_IM2 | ST0_IM3);
	} else {
		panic("Unknown CPU type");
	}
	flush_icache_range(KSEG0, KSEG0 + 0x400);

	// The floating-point context of signal frames: the unit's routines, or the emulator's
	// image in the thread record.
	if (mips_cpu.options & CPU_OPT_FPU) {
		save_fp_context = _save_fp_context;
		restore_fp_context = _restore_fp_context;
	} else {
		save_fp_context = fpu_emulator_save_context;
		restore_fp_context = fpu_emulator_restore_context;
	}

	if (mips_cpu.isa_level == 4)
		write_c0_status(read_c0_status() | ST0_XX);

	{
		irq_guard g;
		init_mm.mm_count++;
		current->active_mm = &init_mm;
		cpu_data.asid_cache = ASID_FIRST_VERSION;
		write_c0_context(0);
		pgd_current = (unsigned long)swapper_pg_dir;
	}
}
