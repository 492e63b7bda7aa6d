// A small loader of the test and bench images (never the default one): runs a code blob in
// user mode in an address space of its own, made with do_mmap like a program loader makes one,
// and lets the test watch it.
//
// A program is either a C or assembly source of ktest/user/, linked on its own at user_text and
// carried in the test image as ktest_user_NAME .. ktest_user_NAME_end (see the user programs in
// kernel/CMakeLists.txt, and user_sys.h there for its system calls), or a blob of assembly in a
// test file (USER_BLOB, or a .S file of ktest/) that branches only relatively and names its own
// code as user_text plus an offset.
//
// Layout of the space: the code at user_text (the image is linked for that address; it may use
// the fixed addresses below), a stack region that grows down from user_stack_top, a page shared
// with the test at user_shared (the test reads and writes it through shared(); the image's
// arguments are there at user_args_offset; the loader's recording handler and its record take
// its last 256 bytes: a program leaves them alone), and the extra regions the test asks for. The program starts with a0 = user_shared and sp just below the
// stack top. A program ends with exit (4001); it can stop at a checkpoint (store n in word 0 of
// the shared page, then spin until the test stores n in word 1) so that the test can look at
// its address space while it is alive.
//
// The signals the fault and trap paths raise (SIGTRAP, SIGILL, SIGFPE, SIGBUS, SIGSEGV) go to a
// recording handler of the loader's own, installed as the program starts with SA_SIGINFO and
// SA_RESETHAND: it writes the first one's number, code, address and the frame's BadVAddr to
// the end of the shared page and returns, so the faulting instruction runs again and the
// default action ends the program (its wait status is the signal number). A program that
// installs its own handler for one of them replaces the recorder for that signal. The program
// has signal actions of its own (it does not share the test's).
#pragma once

#include <tavro/completion.h>
#include <tavro/mm.h>
#include <tavro/sched.h>
#include <tavro/types.h>

constexpr unsigned long user_text = 0x00400000;
constexpr unsigned long user_shared = 0x10000000;
constexpr unsigned long user_brk_base = 0x10400000;
constexpr unsigned long user_stack_top = 0x7fff8000;
constexpr unsigned long user_stack_size = 0x10000;

// A region made before the program starts (anonymous: flags map_private or map_shared, plus
// map_growsdown if wanted; map_fixed and map_anonymous are added).
struct user_region {
	unsigned long addr, len, prot, flags;
};

class user_process;

struct user_image {
	const char *code, *code_end;
	const user_region *regions = nullptr;
	unsigned nregions = 0;
	// Called in the new task, in kernel mode, once its space is loaded and just before it
	// enters user mode (children it makes there are the program's).
	void (*setup)(user_process *up) = nullptr;
	// Words for the program, written to the shared page at user_args_offset before it starts.
	const u32 *args = nullptr;
	unsigned nargs = 0; // at most 4
};
constexpr unsigned user_args_offset = 0x7f0;

// The recorded signal, as the handler saw it (in the last 16 bytes of the shared page).
struct user_signal {
	u32 sig; // 0: none
	u32 code; // si_code as user space sees it: 1 no mapping, 2 a protection fault
	u32 addr;
	u32 badvaddr; // sc_badvaddr of the frame
};
constexpr unsigned user_signal_offset = 0xff0;
constexpr unsigned long user_signal_record = user_shared + user_signal_offset;
// The recording handler's code, in the shared page (which adds no page to the space).
constexpr unsigned long user_recorder = user_shared + 0xf00;

class user_process {
public:
	user_process() = default;
	~user_process();
	user_process(const user_process &) = delete;
	user_process &operator=(const user_process &) = delete;

	// Starts the program in a new task; false when the task or its space could not be made.
	bool start(const user_image &image);
	// Waits (up to max_ticks) until the program stops at checkpoint n.
	bool wait_checkpoint(u32 n, int max_ticks = 200);
	// Lets the program go on from checkpoint n.
	void resume(u32 n);
	// Waits for the program's end: its wait status (exit code << 8, or the signal number).
	unsigned wait_exit();

	// The kernel's view of the shared page.
	volatile u32 *shared() const { return shared_; }
	// The program's task and address space while it runs.
	task *tsk() const { return tsk_; }
	mm_struct *mm() const { return tsk_ ? tsk_->mm : nullptr; }
	// The first fault or trap signal delivered to the program or to one of its children (they
	// share the page); zero when none.
	user_signal signal() const
	{
		if (!shared_)
			return {};
		const volatile u32 *r = shared_ + user_signal_offset / 4;
		return {r[0], r[1], r[2], r[3]};
	}
	int pid() const { return pid_; }

	// Used by the task.
	const user_image *image_ = nullptr;
	volatile u32 *shared_ = nullptr;
	task *volatile tsk_ = nullptr;
	volatile int setup_error_ = 0;
	completion started_; // the task has made its space or failed to
	int pid_ = 0;
	bool waited_ = false;
};

// A program of a test file: `body` (assembly text, in noreorder mode) between the labels
// name and name_end, declared for the test as char arrays.
#define USER_BLOB(name, body)                                                             \
	__asm__(".pushsection .text\n.set push\n.set noreorder\n"                         \
		".globl " #name "\n" #name ":\n" body ".globl " #name "_end\n" #name "_end:\n" \
		".set pop\n.popsection\n");                                               \
	extern "C" char name[], name##_end[];

// Runs the program to its end: its wait status, or ~0u when it could not start.
unsigned run_user_program(const user_image &image);

// fork's: a new address space record with its directory, one user; null when none.
mm_struct *mm_alloc();

// Gives the current kernel thread a fresh address space of its own (linked on the list of all
// spaces) and loads it; null when none could be made. Its exit releases it.
mm_struct *adopt_new_mm();

// Runs fn(arg) in a new kernel thread that has adopted a fresh address space (with the user
// access limit), waits for it and returns its wait status (fn's result << 8).
unsigned run_in_new_space(int (*fn)(void *), void *arg);
// A second address space with copies of mm's regions and entries, as fork makes it (mm's
// private writable pages become copy-on-write in both); null when it could not be made.
// mmput releases it.
mm_struct *fork_space(mm_struct *mm);

// The processor's cycle counter (it advances once per 8 instructions on the emulator).
inline u32 read_count()
{
	u32 v;
	__asm__ volatile("mfc0 %0, $9" : "=r"(v));
	return v;
}
