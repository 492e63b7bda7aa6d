// Start-up: the processor description the probe fills, the physical memory map, the boot
// command line and the globals of the start-up order and the init thread.
#pragma once

#include <tavro/types.h>

// Boot-time code and data: freed by the init thread before it executes the first program.
#ifndef TAVRO_HOST_TEST
#define __init __attribute__((section(".init.text")))
#define __initdata __attribute__((section(".init.data")))
#else
#define __init
#define __initdata
#endif

// The link script's symbols (arch.ld): the kernel text with the exception table after it, the
// boot-time sections, the initialised data (from _fdata) and the zero-initialised data.
extern "C" char _stext[], _etext[], __start___ex_table[], __stop___ex_table[];
extern "C" char __init_begin[], __init_end[];
extern "C" char _fdata[], _edata[], __bss_start[], __bss_stop[], _end[];

// A 16-bit device number: major in the high byte, minor in the low byte.
typedef u16 kdev;
#define MKDEV(major, minor) ((kdev)(((major) << 8) | (minor)))
#define MAJOR(dev) ((unsigned)(dev) >> 8)
#define MINOR(dev) ((unsigned)(dev) & 0xff)

// --- the processor description --------------------------------------------------------------

// Processor types, indexes of cpu_name.
enum cpu_type : int {
	CPU_UNKNOWN = 0, CPU_R2000 = 1, CPU_R3000 = 2, CPU_R3000A = 3, CPU_R3041 = 4,
	CPU_R3051 = 5, CPU_R3052 = 6, CPU_R3081 = 7, CPU_R3081E = 8, CPU_R4000PC = 9,
	CPU_R4000SC = 10, CPU_R4000MC = 11, CPU_R4200 = 12, CPU_R4400PC = 13, CPU_R4400SC = 14,
	CPU_R4400MC = 15, CPU_R4600 = 16, CPU_R6000 = 17, CPU_R6000A = 18, CPU_R8000 = 19,
	CPU_R10000 = 20, CPU_R4300 = 21, CPU_R4650 = 22, CPU_R4700 = 23, CPU_R5000 = 24,
	CPU_R5000A = 25, CPU_R4640 = 26, CPU_NEVADA = 27, CPU_RM7000 = 28, CPU_R5432 = 29,
	CPU_4KC = 30, CPU_5KC = 31, CPU_R4310 = 32, CPU_SB1 = 33, CPU_TX3912 = 34,
	CPU_TX3922 = 35, CPU_TX3927 = 36, CPU_AU1000 = 37, CPU_4KEC = 38, CPU_4KSC = 39,
	CPU_VR41XX = 40, CPU_R5500 = 41, CPU_TX49XX = 42, CPU_TX39XX = 43, CPU_AU1500 = 44,
	CPU_TYPE_45 = 45, CPU_RC32300 = 46, CPU_SR7100 = 47, CPU_TYPE_48 = 48, CPU_20KC = 49,
	CPU_VR4111 = 50, CPU_VR4121 = 51, CPU_VR4122 = 52, CPU_VR4131 = 53, CPU_VR4181 = 54,
	CPU_VR4181A = 55, CPU_LAST = 56
};
extern const char *const cpu_name[CPU_LAST];

// Option bits of mips_cpu.options.
#define CPU_OPT_TLB      0x0001 // has a TLB
#define CPU_OPT_4KEX     0x0004 // R4000-style exception model
#define CPU_OPT_4KTLB    0x0008 // R4000-style TLB
#define CPU_OPT_FPU      0x0010 // has a floating-point unit
#define CPU_OPT_COUNTER  0x0040 // has the count/compare timer
#define CPU_OPT_WATCH    0x0080 // has watch registers
#define CPU_OPT_DIVEC    0x0200 // dedicated interrupt vector at offset 0x200
#define CPU_OPT_VCE      0x0400 // virtual-coherency exceptions possible
#define CPU_OPT_MCHECK   0x1000 // machine-check exception
#define CPU_OPT_EJTAG    0x2000 // EJTAG debug exception vector
#define CPU_OPT_NOFPUEX  0x4000 // floating-point exceptions do not arrive as exception 15

// One cache level; the probe fills only the way counts (and one flags word), nothing reads them.
struct cache_desc {
	u32 linesz;
	u32 sets;
	u32 ways;
	u32 flags;
};

struct mips_cpu_desc {
	u32 processor_id; // PRId: bits 16-23 company, 8-15 implementation, 0-7 revision
	u32 fpu_id;       // coprocessor-1 implementation register, read only with CPU_OPT_FPU
	int cputype;      // enum cpu_type
	int isa_level;    // 1, 2, 3, 4, 32 or 64
	u32 options;      // CPU_OPT_*
	int tlbsize;      // the probe's value; the TLB set-up replaces it by the measured one
	cache_desc icache, dcache, scache, tcache;
};
static_assert(sizeof(mips_cpu_desc) == 24 + 4 * 16);
extern mips_cpu_desc mips_cpu;

// Registers the probe table reads only for some processors.
struct cpu_probe_regs {
	u32 (*read_fpu_id)(); // coprocessor-1 implementation register (coprocessor 1 enabled)
	u32 (*read_c0_7)();   // coprocessor-0 register 7
};
// The probe's table: fills type, ISA level, options, TLB size and way counts of *cpu from
// cpu->processor_id. Returns the Config value to write back (`config` when unchanged).
u32 cpu_probe_decode(mips_cpu_desc *cpu, u32 config, const cpu_probe_regs &regs);

// --- the physical memory map ------------------------------------------------------------------

#define BOOT_MEM_MAP_MAX 32
#define BOOT_MEM_RAM 1
#define BOOT_MEM_ROM_DATA 2
#define BOOT_MEM_RESERVED 3

struct boot_mem_map_entry {
	u32 addr; // physical start
	u32 size; // bytes
	u32 type; // BOOT_MEM_*
};
struct boot_mem_map_t {
	int nr_map;
	boot_mem_map_entry map[BOOT_MEM_MAP_MAX];
};
extern boot_mem_map_t boot_mem_map;

void add_memory_region(u32 start, u32 size, u32 type);
void print_memory_map();
// Rebuilds `out` (COMMAND_LINE_SIZE bytes) from `saved` without its "mem=" options, replacing
// boot_mem_map by the regions they give; returns the number of "mem=" options seen.
int parse_mem_options(char *out, const char *saved);

// --- command line and boot loader -------------------------------------------------------------

#define COMMAND_LINE_SIZE 256
extern char arcs_cmdline[COMMAND_LINE_SIZE];
extern char command_line[COMMAND_LINE_SIZE];
extern char saved_command_line[COMMAND_LINE_SIZE];
extern int mips_machgroup;
extern int mips_machtype;
#define MACH_GROUP_NEC_VR41XX 19
#define MACH_NEC_ZQ460 6

// The initial RAM disk: kernel addresses of its image, 0 when none.
extern unsigned long initrd_start, initrd_end;
extern int initrd_below_start_ok;
#define INITRD_MAGIC 0x494e5244 // "INRD" read as a little-endian word

// The idle-wait routine check_bugs chose; null when none (the idle loop spins).
extern void (*cpu_wait)();

extern "C" [[noreturn]] void init_arch(int argc, char **argv, u32 a2, u32 a3);
void prom_init(int argc, char **argv, u32 a2, u32 a3);
void prom_free_prom_memory();
void setup_arch(char **cmdline_p);
void check_bugs();
int fpu_disable(char *);

// --- start-up order and init thread ---------------------------------------------------------

extern "C" [[noreturn]] void start_kernel();
[[noreturn]] void rest_init();
void calibrate_delay();
void parse_options(char *line);
int checksetup(char *line);
kdev name_to_kdev_t(const char *line);

struct task;
extern kdev ROOT_DEV;
// A 32-bit word: the sysctl "real-root-dev" reads and writes it as an integer.
extern int real_root_dev;
extern u32 root_mountflags;
extern char root_device_name[64];
extern int mount_initrd;
extern char *execute_command;
#define MAX_INIT_ARGS 8
#define MAX_INIT_ENVS 8
extern const char *argv_init[MAX_INIT_ARGS + 2];
extern const char *envp_init[MAX_INIT_ENVS + 2];
extern int prof_shift, prof_len;
extern u32 *prof_buffer;
extern unsigned long loops_per_jiffy;
extern task *child_reaper;
#ifndef TAVRO_HOST_TEST
// The error code of the last failed system call the init thread made through the trap.
extern int errno;
#endif

// Busy waits on the calibrated delay loop (one iteration per count).
void __delay(unsigned long loops);
void udelay(unsigned long usecs);
void mdelay(unsigned long msecs);
