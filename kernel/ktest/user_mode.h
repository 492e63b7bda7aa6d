// A small loader of the test image (never the default one): runs a code blob in user mode in
// an address space of its own, made with do_mmap like a program loader makes one, and lets the
// test watch it.
//
// A program is either a C or assembly source of ktest/user/, linked on its own at user_text and
// carried in the test image as ktest_user_NAME .. ktest_user_NAME_end (see the user programs in
// kernel/CMakeLists.txt, and user_sys.h there for its system calls), or a short blob of
// position-independent assembly in a test file.
//
// Layout of the space: the code at user_text (the image is linked for that address; it may use
// the fixed addresses below), a stack region that grows down from user_stack_top, a page shared
// with the test at user_shared (the test reads and writes it through shared()), and the extra
// regions the test asks for. The program starts with a0 = user_shared and sp just below the
// stack top. A program ends with exit (4001); it can stop at a checkpoint (store n in word 0 of
// the shared page, then spin until the test stores n in word 1) so that the test can look at
// its address space while it is alive.
//
// Signals raised for the program by the fault and trap paths are recorded (signal, code,
// address); with exit_on_signal the program then ends as if killed by that signal, so a test
// can check a fault while the signal code cannot deliver it yet.
#pragma once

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

struct user_image {
	const char *code, *code_end;
	const user_region *regions = nullptr;
	unsigned nregions = 0;
};

// One recorded signal.
struct user_signal {
	int sig;  // 0: none
	int code;
	u32 addr;
	u32 badvaddr; // the task's recorded fault address
};

class user_process {
public:
	user_process() = default;
	~user_process();
	user_process(const user_process &) = delete;
	user_process &operator=(const user_process &) = delete;

	// Starts the program in a new task; false when the task or its space could not be made.
	bool start(const user_image &image, bool exit_on_signal = false);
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
	// The first signal raised for the program (or one of its children, by pid order).
	const user_signal &signal() const { return signal_; }

	// Used by the task and the signal recorder.
	const user_image *image_ = nullptr;
	volatile u32 *shared_ = nullptr;
	task *volatile tsk_ = nullptr;
	volatile int setup_error_ = 0;
	bool exit_on_signal_ = false;
	user_signal signal_ = {};
	int pid_ = 0;
	bool waited_ = false;
};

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
