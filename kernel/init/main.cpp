// The start-up order (start_kernel), the delay-loop calibration, and the init thread, which
// finishes the set-up in process context, mounts the root and executes the first program.
#include <asm/memory.h>
#include <asm/mipsregs.h>
#include <asm/traps.h>
#include <tavro/net/net.h>
#include <tavro/binfmts.h>
#include <tavro/blkdev.h>
#include <tavro/bootmem.h>
#include <tavro/buffer.h>
#include <tavro/dcache.h>
#include <tavro/ext2_fs.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/init.h>
#include <tavro/initrd.h>
#include <tavro/ipc.h>
#include <tavro/irq.h>
#include <tavro/kernel.h>
#include <tavro/locks.h>
#include <tavro/mmzone.h>
#include <tavro/mount.h>
#include <tavro/net/af_unix.h>
#include <tavro/printk.h>
#include <tavro/raw.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/mem_devices.h>
#include <tavro/pipe.h>
#include <tavro/proc_fs.h>
#include <tavro/net/layers.h>
#include <tavro/stubs.h>
#include <tavro/mm_file.h>
#include <tavro/swap.h>
#include <tavro/sysctl.h>
#include <tavro/time.h>
#include <tavro/timer.h>
#include <tavro/devpts.h>
#include <tavro/tqueue.h>
#include <tavro/tty.h>
#include <tavro/version.h>

#include "syscall.h"

int prof_len;
u32 *prof_buffer;
unsigned long loops_per_jiffy = 1 << 12;
int errno;
int real_root_dev;
int mount_initrd = 1;

// The test image replaces this with its in-kernel test run.
__attribute__((weak)) void run_kernel_tests() {}

// ---- delay loop ------------------------------------------------------------------------------

// Counts a register down to zero: one iteration per count.
void __delay(unsigned long loops)
{
	__asm__ volatile(".set push\n\t.set noreorder\n"
			 "1:\tbnez %0, 1b\n\t subu %0, %0, 1\n\t.set pop"
			 : "+r"(loops));
}

void udelay(unsigned long usecs)
{
	__delay((unsigned long)((u64)usecs * loops_per_jiffy * 100 / 1000000));
}

void mdelay(unsigned long msecs)
{
	while (msecs--)
		udelay(1000);
}

namespace {
// Waits for the next tick edge and returns the tick count there.
unsigned long __init tick_edge()
{
	unsigned long t = jiffies;
	while (t == jiffies)
		;
	return jiffies;
}
} // namespace

void __init calibrate_delay()
{
	loops_per_jiffy = 1 << 12;
	printk("Calibrating delay loop... ");
	while ((loops_per_jiffy <<= 1) != 0) {
		unsigned long t = tick_edge();
		__delay(loops_per_jiffy);
		if (jiffies != t)
			break;
	}

	// Binary search for the highest count that still fits in one tick: 8 more bits.
	loops_per_jiffy >>= 1;
	unsigned long loopbit = loops_per_jiffy;
	for (int precision = 8; precision-- && (loopbit >>= 1);) {
		loops_per_jiffy |= loopbit;
		unsigned long t = tick_edge();
		__delay(loops_per_jiffy);
		if (jiffies != t)
			loops_per_jiffy &= ~loopbit;
	}
	printk("%lu.%02lu BogoMIPS\n", loops_per_jiffy / 5000, (loops_per_jiffy / 50) % 100);
}

// ---- start-up order --------------------------------------------------------------------------

namespace {
void __init profile_init()
{
	u32 size = (u32)(__stop___ex_table - _stext);
	prof_len = size >> prof_shift;
	if (!prof_len)
		prof_len = 1;
	prof_buffer = (u32 *)__alloc_bootmem(prof_len * 4 + 4095, 32, 16u << 20);
}

// Interrupts on, in kernel mode: IE set; EXL, ERL and the mode bits cleared.
void __init enable_interrupts()
{
	write_c0_status((read_c0_status() & ~ST0_MODE) | ST0_IE);
}
} // namespace

extern "C" void __init start_kernel()
{
	char *line;
	printk("%s", tavro_banner);
	setup_arch(&line);
	printk("Kernel command line: %s\n", saved_command_line);
	parse_options(line);
	trap_init();
	init_IRQ();
	sched_init();
	softirq_init();
	time_init();
	console_init();
	if (prof_shift)
		profile_init();
	kmem_cache_init();
	enable_interrupts();
	calibrate_delay();
	if (initrd_start && !initrd_below_start_ok && initrd_start < min_low_pfn << 12) {
		printk(KERN_CRIT "initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n",
		       initrd_start, min_low_pfn << 12);
		initrd_start = 0;
	}
	mem_init();
	kmem_cache_sizes_init();
	fork_init(num_physpages);
	proc_caches_init();
	vfs_caches_init(num_physpages);
	buffer_init(num_physpages);
	page_cache_init(num_physpages);
	signals_init();
	proc_root_init();
	ipc_init();
	check_bugs();
	printk("POSIX conformance testing by QUORIN\n");
	rest_init();
}

// ---- the init thread -------------------------------------------------------------------------

namespace {
// The initcalls, in link order; their results are ignored.
int (*const initcalls[])() __initdata = {
	abi_register_sysctl, spawn_ksoftirqd, uid_cache_init, kmem_cpucache_init,
	kswapd_init, init_shmem_fs, bdflush_init, init_pipe_fs, fasync_init, filelock_init,
	dnotify_init, init_script_binfmt, init_elf_binfmt, init_ext2_fs, init_devpts_fs,
	chr_dev_init, raw_init, device_init, netlink_proto_init, inet_init, af_unix_init,
	packet_init,
};
static_assert(sizeof(initcalls) / sizeof(initcalls[0]) == 22);

void __init do_initcalls()
{
	for (auto call : initcalls)
		call();
	flush_scheduled_tasks();
}

void __init do_basic_setup()
{
	child_reaper = current;
	sysctl_init();
	sock_init();
	start_context_thread();
	do_initcalls();
}

int do_tavrorc(void *shell)
{
	static const char *const argv[] = {"tavrorc", nullptr};
	init_syscall(__NR_close, 0);
	init_syscall(__NR_close, 1);
	init_syscall(__NR_close, 2);
	init_syscall(__NR_setsid);
	init_syscall(__NR_open, (long)"/dev/console", 2, 0);
	init_syscall(__NR_dup, 0);
	init_syscall(__NR_dup, 0);
	return init_syscall(__NR_execve, (long)shell, (long)argv, (long)envp_init);
}

// Kernel-thread flags of "/tavrorc": nothing shared, SIGCHLD to the parent at exit.
constexpr unsigned long TAVRORC_FLAGS = 18;

void prepare_namespace()
{
	u32 saved_flags = root_mountflags;
	if (!initrd_start)
		mount_initrd = 0;
	if (mount_initrd)
		root_mountflags &= ~1u;
	real_root_dev = ROOT_DEV;
	if (mount_initrd)
		initrd_load();
	else
		rd_load();
	mount_root();
	root_mountflags = saved_flags;

	if (mount_initrd && ROOT_DEV != real_root_dev && ROOT_DEV == MKDEV(1, 0)) {
		int pid = kernel_thread(do_tavrorc, (void *)"/tavrorc", TAVRORC_FLAGS);
		if (pid > 0) {
			int status;
			while (init_syscall(__NR_waitpid, -1, (long)&status, 0) != pid) {
				current->policy |= SCHED_YIELD;
				schedule();
			}
		}
		if (real_root_dev != MKDEV(1, 0)) {
			int error = change_root((kdev)real_root_dev, "/initrd");
			if (error)
				printk(KERN_ERR "Change root to /initrd: error %d\n", error);
		}
	}
	mount_proc_root();
}

// Runs the program through the execve trap: comes back only when it failed.
void run_init_process(const char *path)
{
	init_syscall(__NR_execve, (long)path, (long)argv_init, (long)envp_init);
}

int init(void *)
{
	do_basic_setup();
	run_kernel_tests();
	prepare_namespace();
	free_initmem();

	if (init_syscall(__NR_open, (long)"/dev/console", 2, 0) < 0)
		printk("Warning: unable to open an initial console.\n");
	init_syscall(__NR_dup, 0);
	init_syscall(__NR_dup, 0);

	if (execute_command)
		run_init_process(execute_command);
	run_init_process("/sbin/init");
	run_init_process("/etc/init");
	run_init_process("/bin/init");
	run_init_process("/bin/sh");
	panic("No init found.  Try passing init= option to kernel.");
}
} // namespace

// Flags of the init thread: it shares the filesystem context, the descriptor table and the
// signal actions with the boot task.
constexpr unsigned long INIT_THREAD_FLAGS = 0x10000 | 0x800 | 0x400 | 0x200;

void rest_init()
{
	kernel_thread(init, nullptr, INIT_THREAD_FLAGS);
	current->need_resched = 1;
	cpu_idle();
}
