// Architecture set-up: the probe at the kernel entry (init_arch), the command line, memory map,
// initial RAM disk, boot-time allocator and memory resources of setup_arch, and the choice of
// the idle-wait routine (check_bugs).
#include <asm/addrspace.h>
#include <asm/cacheflush.h>
#include <asm/memory.h>
#include <asm/mipsregs.h>
#include <tavro/board.h>
#include <tavro/bootmem.h>
#include <tavro/init.h>
#include <tavro/kernel.h>
#include <tavro/page.h>
#include <tavro/printk.h>
#include <tavro/resource.h>
#include <tavro/string.h>
#include <tavro/time.h>

char command_line[COMMAND_LINE_SIZE];
char saved_command_line[COMMAND_LINE_SIZE];

unsigned long initrd_start, initrd_end;
int initrd_below_start_ok;
void (*cpu_wait)();

resource code_resource = {"Kernel code", 0, 0, 0, nullptr, nullptr, nullptr};
resource data_resource = {"Kernel data", 0, 0, 0, nullptr, nullptr, nullptr};

namespace {
// Frame numbers of byte addresses, taken in 64 bits so that a region ending at 4 GiB works.
constexpr u32 pfn_up(u64 x) { return (u32)((x + PAGE_SIZE - 1) >> PAGE_SHIFT); }
constexpr u32 pfn_down(u64 x) { return (u32)(x >> PAGE_SHIFT); }
constexpr u32 pfn_phys(u32 pfn) { return pfn << PAGE_SHIFT; }
constexpr u32 phys(const void *p) { return (u32)(uintptr_t)p & 0x1fffffff; }
// Low memory is capped at 512 MiB.
constexpr u32 MAXMEM_PFN = 0x20000;

// The post-link check admits no coprocessor-1 instruction into the image (the device has no
// FPU), so the FPU implementation register of the FPU-equipped types reads as "none".
u32 read_fpu_id()
{
	return 0;
}

u32 read_c0_7()
{
	return __read_c0($7); // no register of this core: the probe hook of other types
}
} // namespace

extern "C" void __init init_arch(int argc, char **argv, u32 a2, u32 a3)
{
	u32 config = read_c0_config();
	mips_cpu.processor_id = read_c0_prid();
	u32 new_config = cpu_probe_decode(&mips_cpu, config, {read_fpu_id, read_c0_7});
	if (new_config != config)
		write_c0_config(new_config);
	if (mips_cpu.options & CPU_OPT_FPU)
		mips_cpu.fpu_id = read_fpu_id();

	prom_init(argc, argv, a2, a3);

	printk("CPU revision is: %08x\n", mips_cpu.processor_id);
	if (mips_cpu.options & CPU_OPT_FPU)
		printk("FPU revision is: %08x\n", mips_cpu.fpu_id);

	loadmmu();

	// CU0 marks kernel mode for the exception entry; with CU1 clear every floating-point
	// instruction traps to the emulator.
	write_c0_status((read_c0_status() & ~(ST0_CU1 | ST0_CU2 | ST0_CU3 | ST0_FR | ST0_KX | ST0_SX)) |
			ST0_CU0);

	start_kernel();
}

int __init fpu_disable(char *)
{
	mips_cpu.options &= ~CPU_OPT_FPU;
	return 1;
}

namespace {
// A header of the boot loader's initial RAM disk: "INRD" and the length, in the last 8 bytes
// below the page boundary at or above the kernel's end. ram_end_pfn: the end of usable RAM.
void __init find_initrd_header(u32 ram_end_pfn)
{
	u32 end = (u32)(uintptr_t)_end;
	u32 *hdr = (u32 *)(uintptr_t)(page_align(end) - 8);
	if ((u32)(uintptr_t)hdr < end)
		hdr += PAGE_SIZE / 4;
	if (hdr[0] == INITRD_MAGIC) {
		// A length that would run past the end of RAM cannot be real: the disk is ignored
		// rather than letting the first free frame wrap around into the kernel.
		u32 start = (u32)(uintptr_t)(hdr + 2);
		u64 limit = KSEG0 + (u64)pfn_phys(ram_end_pfn);
		if (start >= limit || hdr[1] > limit - start) {
			printk(KERN_WARNING "Initial ramdisk header length %u too large, ignored\n", hdr[1]);
			return;
		}
		initrd_start = start;
		initrd_end = start + hdr[1];
	}
}

// Registers every memory-map entry below the low-memory limit as "System RAM" (or
// "reserved") and the kernel's code and data inside the RAM that holds them.
void __init register_memory_resources(u32 max_low_pfn)
{
	code_resource.start = phys(_stext);
	code_resource.end = phys(__stop___ex_table) - 1;
	data_resource.start = phys(_fdata);
	data_resource.end = phys(_edata) - 1;

	for (int i = 0; i < boot_mem_map.nr_map; i++) {
		const boot_mem_map_entry &e = boot_mem_map.map[i];
		if (pfn_up(e.addr) > max_low_pfn)
			continue;
		auto *res = (resource *)__alloc_bootmem(sizeof(resource), 32, 16u << 20);
		switch (e.type) {
		case BOOT_MEM_RAM:
		case BOOT_MEM_ROM_DATA:
			res->name = "System RAM";
			break;
		default:
			res->name = "reserved";
			break;
		}
		res->start = e.addr;
		u64 end = (u64)e.addr + e.size - 1;
		if (end >= pfn_phys(max_low_pfn))
			end = pfn_phys(max_low_pfn) - 1;
		res->end = (u32)end;
		res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
		request_resource(&iomem_resource, res);
		// Each fails quietly unless the kernel lies inside this entry.
		request_resource(res, &code_resource);
		request_resource(res, &data_resource);
	}
}

// The page frames of the RAM regions of the memory map: ascending, overlapping regions merged,
// a region that would run past 4 GiB cut there.
struct ram_frames {
	int n;
	u32 start[BOOT_MEM_MAP_MAX], end[BOOT_MEM_MAP_MAX];
};

void collect_ram_frames(ram_frames &ram)
{
	ram.n = 0;
	for (int i = 0; i < boot_mem_map.nr_map; i++) {
		const boot_mem_map_entry &e = boot_mem_map.map[i];
		if (e.type != BOOT_MEM_RAM)
			continue;
		u64 top = (u64)e.addr + e.size;
		u32 s = pfn_up(e.addr);
		u32 t = pfn_down(top > 0x100000000ull ? 0x100000000ull : top);
		if (s >= t)
			continue;
		int j = ram.n++;
		for (; j > 0 && ram.start[j - 1] > s; j--) {
			ram.start[j] = ram.start[j - 1];
			ram.end[j] = ram.end[j - 1];
		}
		ram.start[j] = s;
		ram.end[j] = t;
	}
	int out = 0;
	for (int i = 0; i < ram.n; i++) {
		if (out && ram.start[i] < ram.end[out - 1]) {
			if (ram.end[i] > ram.end[out - 1])
				ram.end[out - 1] = ram.end[i];
			continue;
		}
		ram.start[out] = ram.start[i];
		ram.end[out] = ram.end[i];
		out++;
	}
	ram.n = out;
}

// The first frame the boot-time allocator may use (~0 when no usable RAM lies above start_pfn)
// and, in max_low_pfn, the end of the highest region.
u32 find_frames(const ram_frames &ram, u32 start_pfn, u32 &max_low_pfn)
{
	u32 first_usable_pfn = ~0u;
	max_low_pfn = 0;
	for (int i = 0; i < ram.n; i++) {
		u32 start = ram.start[i], end = ram.end[i];
		// Beyond the directly mapped memory: the kernel cannot use it at all.
		if (start >= MAXMEM_PFN)
			continue;
		if (end > max_low_pfn)
			max_low_pfn = end;
		if (start < first_usable_pfn) {
			if (start > start_pfn)
				first_usable_pfn = start;
			else if (end > start_pfn)
				first_usable_pfn = start_pfn;
		}
	}
	return first_usable_pfn;
}
} // namespace

void __init setup_arch(char **cmdline_p)
{
	rtc_ops = &no_rtc_ops;
	if (mips_machgroup != MACH_GROUP_NEC_VR41XX)
		panic("Unsupported architecture");
	nec_vr41xx_setup();

	strncpy(command_line, arcs_cmdline, COMMAND_LINE_SIZE);
	command_line[COMMAND_LINE_SIZE - 1] = '\0';
	strcpy(saved_command_line, command_line);
	*cmdline_p = command_line;

	printk("Determined physical RAM map:\n");
	print_memory_map();
	const boot_mem_map_t detected = boot_mem_map;
	if (parse_mem_options(command_line, saved_command_line)) {
		printk("User-defined physical RAM map:\n");
		print_memory_map();
	}

	ram_frames ram;
	collect_ram_frames(ram);
	u32 ram_end = ram.n ? ram.end[ram.n - 1] : 0; // the merged ranges ascend
	find_initrd_header(ram_end < MAXMEM_PFN ? ram_end : MAXMEM_PFN);

	// The first free frame lies past the kernel, a guard page and the RAM-disk image.
	u32 start_pfn = pfn_up(phys(_end) + PAGE_SIZE + (u32)(initrd_end - initrd_start));
	u32 max_low_pfn = 0;
	u32 first_usable_pfn = find_frames(ram, start_pfn, max_low_pfn);
	if (first_usable_pfn == ~0u) {
		// The "mem=" options left no RAM above the kernel: the allocator would have
		// nowhere to live. Go on with the memory the boot loader reported.
		printk(KERN_WARNING "mem=: no usable memory above the kernel, using the detected map\n");
		boot_mem_map = detected;
		collect_ram_frames(ram);
		first_usable_pfn = find_frames(ram, start_pfn, max_low_pfn);
	}
	if (max_low_pfn > MAXMEM_PFN) {
		printk(KERN_WARNING "Warning only %dMB will be used.\n", 512);
		printk(KERN_WARNING "Use a HIGHMEM enabled kernel.\n");
		max_low_pfn = MAXMEM_PFN;
	}

	unsigned long bootmap_size = init_bootmem(first_usable_pfn, max_low_pfn);

	// Each frame is freed once, also where "mem=" regions overlap.
	for (int i = 0; i < ram.n; i++) {
		u32 curr = ram.start[i];
		if (curr >= max_low_pfn || curr > MAXMEM_PFN)
			continue;
		if (curr < start_pfn)
			curr = start_pfn;
		u32 last = ram.end[i];
		if (last > max_low_pfn)
			last = max_low_pfn;
		if (last > MAXMEM_PFN)
			last = MAXMEM_PFN;
		if (last > curr)
			free_bootmem(pfn_phys(curr), pfn_phys(last - curr));
	}
	reserve_bootmem(pfn_phys(first_usable_pfn), bootmap_size);

	ROOT_DEV = MKDEV(1, 0);
	if ((char *)_binary_ramdisk_gz_end != (char *)_binary_ramdisk_gz_start) {
		initrd_start = (unsigned long)_binary_ramdisk_gz_start;
		initrd_end = (unsigned long)_binary_ramdisk_gz_end;
	}
	initrd_below_start_ok = 1;
	if (initrd_start) {
		printk("Initial ramdisk at: 0x%p (%lu bytes)\n", (void *)initrd_start,
		       initrd_end - initrd_start);
		unsigned long limit = KSEG0 + pfn_phys(max_low_pfn);
		if (initrd_end > limit) {
			printk("initrd extends beyond end of memory (0x%lx > 0x%p)\ndisabling initrd\n",
			       initrd_end, (void *)limit);
			initrd_start = initrd_end = 0;
		}
	}

	paging_init();
	register_memory_resources(max_low_pfn);
}

namespace {
void r3081_wait()
{
	__asm__ volatile("mfc0 $8, $3\n\tlui $9, 0x0200\n\tor $8, $8, $9\n\tmtc0 $8, $3"
			 : : : "$8", "$9");
}

void r39xx_wait()
{
	__asm__ volatile("mfc0 $8, $3\n\tori $8, $8, 0x100\n\tmtc0 $8, $3" : : : "$8");
}

// The post-link check admits no `wait` instruction into the image (the VR41xx lacks it), so
// the routines of the cores that have it return at once: the idle loop then spins on them.
void r4k_wait() {}
void sr7100_wait() {}

void au1k_wait() {}
} // namespace

void __init check_bugs()
{
	printk("Checking for 'wait' instruction... ");
	switch (mips_cpu.cputype) {
	case CPU_R3081:
	case CPU_R3081E:
		cpu_wait = r3081_wait;
		break;
	case CPU_R4200:
	case CPU_R4600:
	case CPU_R4650:
	case CPU_R4700:
	case CPU_R5000:
	case CPU_R4640:
	case CPU_NEVADA:
	case CPU_RM7000:
	case CPU_4KC:
	case CPU_5KC:
	case CPU_4KEC:
	case CPU_4KSC:
	case CPU_TX49XX:
	case CPU_RC32300:
		cpu_wait = r4k_wait;
		break;
	case CPU_AU1000:
	case CPU_AU1500:
	case CPU_TYPE_48:
		cpu_wait = au1k_wait;
		break;
	case CPU_TX39XX:
		cpu_wait = r39xx_wait;
		break;
	case CPU_SR7100:
		cpu_wait = sr7100_wait;
		printk(" errata work around.\n");
		return;
	default:
		printk(" unavailable.\n");
		return;
	}
	printk(" available.\n");
}
