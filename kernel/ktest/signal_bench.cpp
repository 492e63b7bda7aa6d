// Figure of the signal path: a signal sent to itself by a user program (kill), delivered to an
// empty user handler and returned from with sigreturn, over a null system call (getpid) made
// the same way. The program runs in an address space of its own made by the test loader.
#include "kbench.h"
#include "user_mode.h"

#include <tavro/sched.h>

namespace {
// The user program: installs an empty SIGUSR1 handler, then makes as many rounds as its first
// argument says of kill(self, SIGUSR1) when its second is 1, else of getpid; exit(0). The two
// loops differ only in the call.
USER_BLOB(sigcost_prog,
	"	move	$23, $4\n"
	"	sw	$0, 0x780($23)\n" // the action: flags 0, the handler, an empty mask
	"	lui	$8, 0x0040\n" // the program's text, and the handler's offset in it
	"	ori	$8, 3f - sigcost_prog\n"
	"	sw	$8, 0x784($23)\n"
	"	sw	$0, 0x788($23)\n"
	"	sw	$0, 0x78c($23)\n"
	"	sw	$0, 0x790($23)\n"
	"	sw	$0, 0x794($23)\n"
	"	li	$4, 16\n"
	"	addiu	$5, $23, 0x780\n"
	"	move	$6, $0\n"
	"	li	$7, 16\n"
	"	li	$2, 4194\n" // rt_sigaction
	"	syscall\n"
	"	li	$2, 4020\n"
	"	syscall\n"
	"	move	$16, $2\n"
	"	lw	$17, 0x7f0($23)\n"
	"	lw	$18, 0x7f4($23)\n"
	"1:	beqz	$18, 2f\n"
	"	li	$2, 4020\n"
	"	move	$4, $16\n"
	"	li	$5, 16\n"
	"	li	$2, 4037\n"
	"2:	syscall\n"
	"	addiu	$17, -1\n"
	"	bnez	$17, 1b\n"
	"	nop\n"
	"	move	$4, $0\n"
	"	li	$2, 4001\n"
	"	syscall\n"
	"4:	b	4b\n"
	"	nop\n"
	"3:	jr	$31\n"
	"	nop\n")
static_assert(user_text == 0x00400000 && user_args_offset == 0x7f0);

u32 with_signal;

// n rounds of the program, start to end (n >= 1).
void run(unsigned n)
{
	const u32 args[2] = {n, with_signal};
	user_image img = {sigcost_prog, sigcost_prog_end};
	img.args = args;
	img.nargs = 2;
	run_user_program(img);
}
} // namespace

KBENCH(signal_to_user_handler_and_sigreturn)
{
	with_signal = 0;
	u32 plain = kbench_slope(16, 256, run);
	with_signal = 1;
	u32 signalled = kbench_slope(16, 256, run);
	return signalled - plain;
}
