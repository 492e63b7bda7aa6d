// Figures of the system-call path: a null call (getpid) from user mode and back, made by a
// small user program in a loop.
#include "kbench.h"
#include "user_pages.h"

#include <asm/cacheflush.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <tavro/sched.h>
#include <tavro/string.h>

namespace {
// The user program: a0 getpid calls, then exit(0). Each round is the call and the loop's
// three other instructions.
__asm__(".pushsection .text\n"
	".set push\n.set noreorder\n"
	"null_syscall_prog:\n"
	"	move	$16, $4\n"
	"	beqz	$16, 2f\n"
	"	li	$2, 4020\n"
	"1:	syscall\n"
	"	addiu	$16, -1\n"
	"	bnez	$16, 1b\n"
	"	li	$2, 4020\n"
	"2:	li	$4, 0\n"
	"	li	$2, 4001\n"
	"	syscall\n"
	"3:	b	3b\n"
	"	nop\n"
	"null_syscall_prog_end:\n"
	".set pop\n.popsection\n");
extern "C" char null_syscall_prog[], null_syscall_prog_end[];
constexpr unsigned loop_overhead = 3;

constexpr unsigned long user_code = 0x00001000;

// Becomes the user program with a0 = the number of calls: its frame at the top of the kernel
// stack says user mode at user_code, and the common return path takes it there.
int run_in_user_mode(void *calls)
{
	set_fs(USER_DS);
	pt_regs *regs = __user_frame_of(current);
	memset(regs, 0, sizeof(*regs));
	regs->cp0_epc = user_code;
	regs->regs[4] = (unsigned long)calls;
	regs->regs[29] = user_code + PAGE_SIZE;
	regs->cp0_status = (read_c0_status() & ~(ST0_CU0 | ST0_KSU)) | 0x10 | ST0_EXL | ST0_IE;
	__asm__ volatile("move $sp, %0\n\tj ret_from_sys_call\n\tnop" : : "r"(regs) : "memory");
	__builtin_unreachable();
}
} // namespace

KBENCH(null_syscall_from_user)
{
	pte_t *table = (pte_t *)get_zeroed_page(gfp_kernel);
	unsigned long code = get_zeroed_page(gfp_kernel);
	u32 per_call = 0;
	if (table && code) {
		memcpy((void *)code, null_syscall_prog, null_syscall_prog_end - null_syscall_prog);
		map_user_page(table, user_code, code);
		local_flush_tlb_all();
		flush_icache_range(user_code, user_code + PAGE_SIZE);
		per_call = kbench_slope(0, 512, [](unsigned n) {
			int pid = kernel_thread(run_in_user_mode, (void *)(unsigned long)n,
						CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
			if (pid > 0)
				sys_wait4(pid, nullptr, 0, nullptr);
		}) - loop_overhead;
		pgd_clear(&swapper_pg_dir[pgd_index(user_code)]);
		local_flush_tlb_all();
	}
	if (table)
		free_page((unsigned long)table);
	if (code)
		free_page(code);
	return per_call;
}
