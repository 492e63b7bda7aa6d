// Stand-ins for the calls of the start-up order whose real code is not in the kernel yet. Each
// does what the real one does when it finds nothing: a subsystem with nothing to set up does
// nothing, a lookup finds nothing, a file operation fails as on a system without files.
//
// Two kinds:
// - "replaced when <area> lands": code being written now. These are weak, so the real
//   definition wins at link time as soon as it exists; the stub is then deleted.
// - the rest: subsystems of later work, removed by the work that builds them.
#include <asm/cacheflush.h>
#include <asm/mipsregs.h>
#include <asm/traps.h>
#include <tavro/bootmem.h>
#include <tavro/bootopt.h>
#include <tavro/errno.h>
#include <tavro/init.h>
#include <tavro/irq.h>
#include <tavro/mmzone.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/semaphore.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/time.h>
#include <tavro/timer.h>
#include <tavro/tqueue.h>
#include <tavro/wait.h>

#define TEMPORARY __attribute__((weak))

// ============================================================================================
// Temporary: code being written now.
// ============================================================================================

namespace {
// One tick of 100 Hz in Count units (Count runs at an eighth of the 131072000 Hz PClock).
constexpr u32 STUB_TICK = 131072000 / 8 / 100;
} // namespace

extern "C" char stub_except_vec[], stub_except_vec_end[];

// replaced when cpu lands: a general exception vector that fails every system call with
// ENOSYS, counts the tick into jiffies and panics on anything else. It goes together with the
// stand-in time_init and jiffies below (and stub_vector.S): remove them together.
TEMPORARY void trap_init()
{
	memcpy((void *)0x80000180, stub_except_vec, stub_except_vec_end - stub_except_vec);
	write_c0_status(read_c0_status() & ~ST0_BEV);
}

extern "C" [[noreturn]] void stub_unexpected_exception(u32 cause, u32 epc)
{
	panic("unexpected exception: Cause %08x, EPC %08x", cause, epc);
}

TEMPORARY void loadmmu() {}        // replaced when cpu lands
TEMPORARY void paging_init() {}    // replaced when cpu lands
TEMPORARY void mem_init() {}       // replaced when cpu lands
TEMPORARY void free_initmem() {}   // replaced when cpu lands
TEMPORARY void bust_spinlocks(int yes) // replaced when cpu lands
{
	oops_in_progress = yes;
}
namespace {
void no_flush() {}
} // namespace
TEMPORARY void (*_flush_cache_all)() = no_flush; // replaced when cpu lands
// replaced when cpu lands (the syslog call then uses <asm/uaccess.h>): the only caller passes
// kernel buffers.
TEMPORARY unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}
TEMPORARY unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}
TEMPORARY bool access_ok_write(const void *, unsigned long)
{
	return true;
}

TEMPORARY void init_IRQ() {}     // replaced when irq lands
TEMPORARY void softirq_init() {} // replaced when irq lands
// replaced when irq lands: arms Count/Compare for 100 Hz and unmasks its line (IP7).
TEMPORARY void time_init()
{
	u32 count;
	__asm__ volatile("mfc0 %0, $9" : "=r"(count));
	__write_c0(11, count + STUB_TICK);
	write_c0_status(read_c0_status() | 0x8000);
}
TEMPORARY volatile unsigned long jiffies;       // replaced when irq lands
TEMPORARY void vr41xx_bcu_init() {}             // replaced when irq lands
TEMPORARY void vr41xx_time_init() {}            // replaced when irq lands
TEMPORARY void vr41xx_timer_setup(irqaction *) {} // replaced when irq lands
TEMPORARY rtc_ops_t no_rtc_ops;           // replaced when irq lands
TEMPORARY rtc_ops_t *rtc_ops;             // replaced when irq lands
TEMPORARY bool in_interrupt()             // replaced when irq lands
{
	return false;
}
TEMPORARY int start_context_thread() // replaced when irq lands
{
	return 0;
}
TEMPORARY int spawn_ksoftirqd() // replaced when irq lands
{
	return 0;
}
TEMPORARY void flush_scheduled_tasks() {} // replaced when irq lands

TEMPORARY void sched_init() {}               // replaced when sched lands
TEMPORARY void fork_init(unsigned long) {}   // replaced when sched lands
TEMPORARY void proc_caches_init() {}         // replaced when sched lands
// replaced when sched lands: without a scheduler the new thread runs at once on the caller's
// stack (init never comes back).
TEMPORARY int kernel_thread(int (*fn)(void *), void *arg, unsigned long)
{
	fn(arg);
	return 1;
}
TEMPORARY void cpu_idle() // replaced when sched lands
{
	for (;;)
		;
}
TEMPORARY void schedule() {} // replaced when sched lands
TEMPORARY void __wake_up(wait_queue *, unsigned, int) {} // replaced when sched lands
TEMPORARY void interruptible_sleep_on(wait_queue *) {}   // replaced when sched lands
TEMPORARY task *child_reaper = &init_task;              // replaced when sched lands
// replaced when sched lands: nothing ever waits, there being one thread of control.
TEMPORARY void __down(semaphore *) {}
TEMPORARY int __down_trylock(semaphore *sem) // replaced when sched lands
{
	sem->count++;
	return 1;
}
TEMPORARY void __up(semaphore *) {} // replaced when sched lands

TEMPORARY unsigned long num_physpages; // replaced when memory lands
TEMPORARY unsigned long min_low_pfn;   // replaced when memory lands
TEMPORARY void kmem_cache_init() {}       // replaced when memory lands
TEMPORARY void kmem_cache_sizes_init() {} // replaced when memory lands
TEMPORARY int kmem_cpucache_init()        // replaced when memory lands
{
	return 0;
}
TEMPORARY void *kmalloc(size_t, int) // replaced when memory lands
{
	return nullptr;
}
TEMPORARY void kfree(const void *) {} // replaced when memory lands
TEMPORARY int setup_mem_frac(char *)  // replaced when memory lands
{
	return 1;
}
TEMPORARY unsigned long init_bootmem(unsigned long, unsigned long) // replaced when memory lands
{
	return 0;
}
TEMPORARY void free_bootmem(unsigned long, unsigned long) {}    // replaced when memory lands
TEMPORARY void reserve_bootmem(unsigned long, unsigned long) {} // replaced when memory lands
// replaced when memory lands: a few zeroed blocks for the start-up code.
TEMPORARY void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long)
{
	static char pool[1024] __attribute__((aligned(32)));
	static unsigned long used;
	used = (used + align - 1) & ~(align - 1);
	if (used + size > sizeof(pool))
		panic("Out of memory");
	void *p = pool + used;
	used += size;
	return p;
}

// ============================================================================================
// Subsystems of later work.
// ============================================================================================

void console_init() {}
void vfs_caches_init(unsigned long) {}
void buffer_init(unsigned long) {}
void page_cache_init(unsigned long) {}
void signals_init() {}
void proc_root_init() {}
void ipc_init() {}
void sysctl_init() {}
void sock_init() {}

// The initcalls with nothing to register yet.
int abi_register_sysctl() { return 0; }
int uid_cache_init() { return 0; }
int kswapd_init() { return 0; }
int init_shmem_fs() { return 0; }
int bdflush_init() { return 0; }
int init_pipe_fs() { return 0; }
int fasync_init() { return 0; }
int filelock_init() { return 0; }
int dnotify_init() { return 0; }
int init_script_binfmt() { return 0; }
int init_elf_binfmt() { return 0; }
int init_ext2_fs() { return 0; }
int init_devpts_fs() { return 0; }
int chr_dev_init() { return 0; }
int raw_init() { return 0; }
int device_init() { return 0; }
int netlink_proto_init() { return 0; }
int inet_init() { return 0; }
int af_unix_init() { return 0; }
int packet_init() { return 0; }

// No block devices: no RAM disk is loaded and no root is mounted.
int initrd_load() { return 0; }
int rd_load() { return 0; }
void mount_root() {}
int change_root(kdev, const char *) { return -ENODEV; }

struct console_switch {
	int unused;
};

// Without terminals there is nothing to write to.
void tty_write_message(tty_struct *, char *) {}
const console_switch dummy_con = {};
const console_switch *conswitchp;

bool capable(int) { return true; }
notifier_block *panic_notifier_list;
int notifier_call_chain(notifier_block **, unsigned long, void *) { return 0; }

// Without files every lookup fails.
long sys_sync() { return 0; }
long sys_open(const char *, int, int) { return -ENOENT; }
long sys_close(unsigned) { return -EBADF; }
long sys_dup(unsigned) { return -EBADF; }
long sys_setsid() { return -EPERM; }

// Boot options of later work: consumed, as their real handlers do.
int root_data_setup(char *) { return 1; }
int fs_names_setup(char *) { return 1; }
int no_initrd(char *) { return 1; }
int ramdisk_start_setup(char *) { return 1; }
int load_ramdisk(char *) { return 1; }
int prompt_ramdisk(char *) { return 1; }
int ramdisk_size(char *) { return 1; }
int ramdisk_size2(char *) { return 1; }
int ramdisk_blocksize(char *) { return 1; }
int video_setup(char *) { return 1; }
int netdev_boot_setup(char *) { return 1; }

// No page reclaim yet: the LRU lists stay empty and nothing can be freed on demand.
DECLARE_WAIT_QUEUE_HEAD(kswapd_wait);
list_node active_list;
list_node inactive_list;
int nr_active_pages;
int nr_inactive_pages;
int try_to_free_pages(zone *, u32, unsigned) { return 0; }
void lru_cache_del(page *) {}
void show_swap_cache_info() {}
