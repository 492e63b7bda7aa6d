// In-kernel tests of system calls: made through the trap from the init thread (a kernel
// thread), and from a small user program whose stack arguments lie at the edge of user space.
#include "ktest.h"
#include "user_pages.h"

#include <asm/cacheflush.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/mm.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/stubs.h> // the identity record

namespace {

// --- system calls through the trap --------------------------------------------------------

struct syscall_result {
	long v0, a3;
	u32 s[9]; // s0-s7, s8 after the call
};

// A call with s0-s7 and s8 set to known values, which the call must give back unchanged.
syscall_result trap_call(long nr, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0)
{
	syscall_result r;
	register long v0_ __asm__("$2") = nr;
	register long a0_ __asm__("$4") = a0;
	register long a1_ __asm__("$5") = a1;
	register long a2_ __asm__("$6") = a2;
	register long a3_ __asm__("$7") = a3;
	__asm__ volatile("li $16, 0x16161616\n\tli $17, 0x17171717\n\tli $18, 0x18181818\n\t"
			 "li $19, 0x19191919\n\tli $20, 0x20202020\n\tli $21, 0x21212121\n\t"
			 "li $22, 0x22222222\n\tli $23, 0x23232323\n\tli $30, 0x30303030\n\t"
			 "syscall\n\t"
			 "sw $16, 0(%5)\n\tsw $17, 4(%5)\n\tsw $18, 8(%5)\n\tsw $19, 12(%5)\n\t"
			 "sw $20, 16(%5)\n\tsw $21, 20(%5)\n\tsw $22, 24(%5)\n\tsw $23, 28(%5)\n\t"
			 "sw $30, 32(%5)"
			 : "+r"(v0_), "+r"(a3_), "+r"(a0_), "+r"(a1_), "+r"(a2_)
			 : "r"(r.s)
			 : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$16",
			   "$17", "$18", "$19", "$20", "$21", "$22", "$23", "$24", "$25", "$30",
			   "hi", "lo", "memory");
	r.v0 = v0_;
	r.a3 = a3_;
	return r;
}

bool s_regs_kept(const syscall_result &r)
{
	static const u32 want[9] = {0x16161616, 0x17171717, 0x18181818, 0x19191919, 0x20202020,
				    0x21212121, 0x22222222, 0x23232323, 0x30303030};
	return memcmp(r.s, want, sizeof(want)) == 0;
}

KTEST(unknown_system_calls_fail_with_enosys_and_keep_the_callee_saved_registers)
{
	static const long numbers[] = {4017, 4236, 17, 3999, 4235};
	for (long nr : numbers) {
		syscall_result r = trap_call(nr);
		KT_EXPECT_EQ(r.a3, 1);
		KT_EXPECT_EQ(r.v0, ENOSYS);
		KT_EXPECT(s_regs_kept(r));
	}
}

KTEST(stack_arguments_are_read_only_from_user_space)
{
	// A kernel thread's stack lies in KSEG0: a call with 5 arguments (mount) must not take
	// kernel words as its 5th argument.
	syscall_result r = trap_call(4021, 0, 0, 0, 0);
	KT_EXPECT_EQ(r.a3, 1);
	KT_EXPECT_EQ(r.v0, EFAULT);
	KT_EXPECT(s_regs_kept(r));
}

KTEST(indirect_syscall_refuses_itself)
{
	syscall_result r = trap_call(4000, 4000);
	KT_EXPECT_EQ(r.a3, 1);
	KT_EXPECT_EQ(r.v0, EINVAL);
	r = trap_call(4000, 4236);
	KT_EXPECT_EQ(r.v0, ENOSYS);
	r = trap_call(4000, 4017);
	KT_EXPECT_EQ(r.v0, ENOSYS);
}

KTEST(sysmips_commands)
{
	// Address-error mode: only the low two bits of the thread flags follow the argument.
	u32 old_flags = current->thread.mflags;
	syscall_result r = trap_call(4149, 7, 1);
	KT_EXPECT_EQ(r.a3, 0);
	KT_EXPECT_EQ(current->thread.mflags & 3, 1);
	trap_call(4149, 7, 0);
	KT_EXPECT_EQ(current->thread.mflags & 3, 0);
	current->thread.mflags = old_flags;

	KT_EXPECT_EQ(trap_call(4149, 10).v0, EIO);
	KT_EXPECT_EQ(trap_call(4149, 12345).v0, EINVAL);
	// The atomic set refuses a misaligned word and one that reaches kernel space before it
	// touches memory.
	KT_EXPECT_EQ(trap_call(4149, 2001, 0x00400002, 1).v0, EINVAL);
	KT_EXPECT_EQ(trap_call(4149, 2001, 0x7ffffffc, 1).v0, EFAULT);
}

// --- system calls from user mode -------------------------------------------------------------

// A user program, copied to user_code: system calls with stack arguments at the edge of user
// space. It writes its results into the last user page and ends with exit(0).
// Results: [0] v0, [1] a3 of number 4017, [2] s0 after it; ipc(semctl) with the 5th
// argument read from sp + 16: [3] v0, [4] a3 with a null pointer, [5] v0 with an unmapped
// one; [6] v0, [7] a3 with sp = 0x7fffffec (the 6th word would lie at 0x80000000); [8] v0 of
// a 5-argument call (init_module: ENOSYS, this system loads no modules, once its arguments
// are read) with sp = 0x7ffffffc; [9] v0 with a misaligned sp; [10] sp and [11] gp after that
// call; [12] v0 of init_module with sp = 0x7fffffe8 (its 5th word the last one below
// 0x80000000); [13] v0 of wait4 (4 arguments, none from the stack) with sp = 0x7ffffffc;
// [14] v0 of init_module with sp = 0xfffffff0, whose sp + 16 would wrap round to the mapped
// page 0.
__asm__(".pushsection .text\n"
	".set push\n.set noreorder\n"
	".globl syscall_user_prog\n"
	"syscall_user_prog:\n"
	"	lui	$23, 0x7fff\n"
	"	ori	$23, 0xf000\n"
	"	li	$16, 0x1234\n"
	"	li	$2, 4017\n"
	"	syscall\n"
	"	sw	$2, 0($23)\n"
	"	sw	$7, 4($23)\n"
	"	sw	$16, 8($23)\n"
	"	lui	$29, 0x8000\n"
	"	addiu	$29, -24\n"		/* 0x7fffffe8: the words up to 0x7fffffff */
	"	sw	$0, 16($29)\n"
	"	sw	$0, 20($29)\n"
	"	li	$4, 3\n"
	"	li	$2, 4117\n"
	"	syscall\n"
	"	sw	$2, 12($23)\n"
	"	sw	$7, 16($23)\n"
	"	lui	$8, 0x0040\n"
	"	ori	$8, 0x1000\n"
	"	sw	$8, 16($29)\n"
	"	li	$4, 3\n"
	"	li	$2, 4117\n"
	"	syscall\n"
	"	sw	$2, 20($23)\n"
	"	lui	$29, 0x8000\n"
	"	addiu	$29, -20\n"		/* 0x7fffffec */
	"	sw	$0, 16($29)\n"
	"	li	$4, 3\n"
	"	li	$2, 4117\n"
	"	syscall\n"
	"	sw	$2, 24($23)\n"
	"	sw	$7, 28($23)\n"
	"	lui	$29, 0x8000\n"
	"	addiu	$29, -4\n"		/* 0x7ffffffc */
	"	li	$2, 4128\n"
	"	syscall\n"
	"	sw	$2, 32($23)\n"
	"	lui	$29, 0x8000\n"
	"	addiu	$29, -23\n"		/* 0x7fffffe9 */
	"	li	$28, 0x5555\n"
	"	li	$4, 3\n"
	"	li	$2, 4117\n"
	"	syscall\n"
	"	sw	$2, 36($23)\n"
	"	sw	$29, 40($23)\n"
	"	sw	$28, 44($23)\n"
	"	lui	$29, 0x8000\n"
	"	addiu	$29, -24\n"		/* 0x7fffffe8 */
	"	li	$2, 4128\n"
	"	syscall\n"
	"	sw	$2, 48($23)\n"
	"	lui	$29, 0x8000\n"
	"	addiu	$29, -4\n"		/* 0x7ffffffc */
	"	li	$4, 12345\n"
	"	li	$5, 0\n"
	"	li	$6, 0\n"
	"	li	$7, 0\n"
	"	li	$2, 4114\n"
	"	syscall\n"
	"	sw	$2, 52($23)\n"
	"	li	$29, -16\n"		/* 0xfffffff0 */
	"	li	$2, 4128\n"
	"	syscall\n"
	"	sw	$2, 56($23)\n"
	"	li	$4, 0\n"
	"	li	$2, 4001\n"
	"	syscall\n"
	"1:	b	1b\n"
	"	nop\n"
	".globl syscall_user_prog_end\n"
	"syscall_user_prog_end:\n"
	".set pop\n.popsection\n");

extern "C" char syscall_user_prog[], syscall_user_prog_end[];
extern "C" void ret_from_sys_call();

constexpr unsigned long user_code = 0x00001000;
constexpr unsigned long user_last_page = 0x7ffff000;

// Maps the program's pages into the kernel's directory, which kernel threads run on: a zeroed
// page 0, the code after it, and the last user page for the stack and the results. The test
// loader (user_mode.h) cannot serve this program: its regions end at task_size, below the last
// user page that these stack arguments must reach, and it never maps page 0, which the
// wrap-round case needs to find mapped.
struct user_program_pages {
	pte_t *low_table, *high_table;
	unsigned long zero, code, data;

	user_program_pages()
	{
		low_table = (pte_t *)get_zeroed_page(gfp_kernel);
		high_table = (pte_t *)get_zeroed_page(gfp_kernel);
		zero = get_zeroed_page(gfp_kernel);
		code = get_zeroed_page(gfp_kernel);
		data = get_zeroed_page(gfp_kernel);
		if (!ok())
			return;
		map_user_page(low_table, 0, zero);
		map_user_page(low_table, user_code, code);
		map_user_page(high_table, user_last_page, data);
		local_flush_tlb_all();
	}
	~user_program_pages()
	{
		pgd_clear(&swapper_pg_dir[pgd_index(user_code)]);
		pgd_clear(&swapper_pg_dir[pgd_index(user_last_page)]);
		local_flush_tlb_all();
		free_page((unsigned long)low_table);
		free_page((unsigned long)high_table);
		free_page(zero);
		free_page(code);
		free_page(data);
	}
	bool ok() const { return low_table && high_table && zero && code && data; }
};

// Becomes a user program: its frame at the top of the kernel stack says user mode at
// user_code, and the common return path takes it there.
int enter_user_mode(void *)
{
	set_fs(USER_DS);
	pt_regs *regs = __user_frame_of(current);
	memset(regs, 0, sizeof(*regs));
	regs->cp0_epc = user_code;
	regs->regs[29] = user_last_page + 0x800;
	regs->cp0_status = (read_c0_status() & ~(ST0_CU0 | ST0_KSU)) | 0x10 | ST0_EXL | ST0_IE;
	__asm__ volatile("move $sp, %0\n\tj ret_from_sys_call\n\tnop" : : "r"(regs) : "memory");
	__builtin_unreachable();
}

KTEST(user_stack_arguments_are_checked_word_by_word)
{
	user_program_pages pages;
	KT_EXPECT(pages.ok());
	if (!pages.ok())
		return;
	memcpy((void *)pages.code, syscall_user_prog, syscall_user_prog_end - syscall_user_prog);
	flush_icache_range(user_code, user_code + PAGE_SIZE);
	int pid = kernel_thread(enter_user_mode, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT(pid > 0);
	unsigned status = 1;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 0);

	const u32 *r = (const u32 *)pages.data;
	KT_EXPECT_EQ(r[0], ENOSYS);
	KT_EXPECT_EQ(r[1], 1);
	KT_EXPECT_EQ(r[2], 0x1234);
	KT_EXPECT_EQ(r[3], EINVAL); // the null pointer came from sp + 16
	KT_EXPECT_EQ(r[4], 1);
	KT_EXPECT_EQ(r[5], EFAULT); // the unmapped pointer too
	KT_EXPECT_EQ(r[6], EFAULT); // no kernel word as the 6th argument
	KT_EXPECT_EQ(r[7], 1);
	KT_EXPECT_EQ(r[8], EFAULT);
	KT_EXPECT_EQ(r[9], EFAULT);
	KT_EXPECT_EQ(r[10], 0x7fffffe9);
	KT_EXPECT_EQ(r[11], 0x5555);
	KT_EXPECT_EQ(r[12], ENOSYS); // read from 0x7ffffff8
	KT_EXPECT_EQ(r[13], ECHILD); // sp not looked at
	KT_EXPECT_EQ(r[14], EFAULT); // no wrap round into user space
}

// The node name keeps at most 64 characters and its NUL: a longer name is cut, and the
// field after it is not touched.
KTEST(sysmips_setname_truncates_to_64_characters)
{
	char saved_node[65], saved_domain[65];
	memcpy(saved_node, system_utsname.nodename, 65);
	memcpy(saved_domain, system_utsname.domainname, 65);
	memset(system_utsname.domainname, 'd', 64);
	system_utsname.domainname[64] = 0;

	char name[80];
	memset(name, 'n', 70);
	name[70] = 0;
	syscall_result r = trap_call(4149, 1, (long)name);
	KT_EXPECT_EQ(r.a3, 0);
	KT_EXPECT_EQ(strlen(system_utsname.nodename), 64);
	KT_EXPECT_EQ(system_utsname.domainname[0], 'd');

	r = trap_call(4149, 1, (long)"short");
	KT_EXPECT_EQ(r.a3, 0);
	KT_EXPECT(strcmp(system_utsname.nodename, "short") == 0);
	// A name on an unmapped page: EFAULT, and the node name stays.
	r = trap_call(4149, 1, 0x00001000);
	KT_EXPECT_EQ(r.a3, 1);
	KT_EXPECT_EQ(r.v0, EFAULT);
	KT_EXPECT(strcmp(system_utsname.nodename, "short") == 0);

	memcpy(system_utsname.nodename, saved_node, 65);
	memcpy(system_utsname.domainname, saved_domain, 65);
}
} // namespace


// The handler of the IPC multiplexer call, which the system-call table reaches directly.
extern "C" long sys_ipc(unsigned call, int first, int second, unsigned long third,
			unsigned long ptr, long fifth);

// The IPC multiplexer refuses a pointer outside user memory before any handler runs; with
// the kernel's limit the same pointer reaches the handler.
KTEST(ipc_refuses_a_pointer_outside_user_memory)
{
	static u32 word = 7;
	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	KT_EXPECT_EQ(sys_ipc(3, 0, 0, 0, (unsigned long)&word, 0), -EFAULT); // semctl
	KT_EXPECT_EQ(sys_ipc(22, 0, 0, 0, 0x80000000, 0), -EFAULT);          // shmdt
	set_fs(KERNEL_DS);
	KT_EXPECT(sys_ipc(3, 0, 0, 0, (unsigned long)&word, 0) != -EFAULT);
	set_fs(old);
}

