// Figures of the system-call path: a null call (getpid) from user mode and back, made by a
// small user program in a loop, in an address space of its own made by the test loader.
#include "kbench.h"
#include "user_mode.h"

#include <tavro/sched.h>

namespace {
// The user program: as many getpid calls as its first argument says, then exit(0). Each round is the call and the
// loop's three other instructions.
USER_BLOB(null_syscall_prog,
	"	lw	$16, 0x7f0($4)\n"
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
	"	nop\n")
constexpr unsigned loop_overhead = 3;
static_assert(user_args_offset == 0x7f0);
} // namespace

KBENCH(null_syscall_from_user)
{
	return kbench_slope(0, 512, [](unsigned n) {
		       const u32 calls = n;
		       user_image img = {null_syscall_prog, null_syscall_prog_end};
		       img.args = &calls;
		       img.nargs = 1;
		       run_user_program(img);
	       }) -
	       loop_overhead;
}
