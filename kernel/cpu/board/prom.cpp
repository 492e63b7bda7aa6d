// What the boot loader hands over: its argument strings, joined into the command line, and the
// physical memory map, which "mem=" options on the command line may replace.
#include <tavro/init.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/string.h>

char arcs_cmdline[COMMAND_LINE_SIZE];
int mips_machgroup;
int mips_machtype;
boot_mem_map_t boot_mem_map;

// Strings 1 to argc-1, one blank between two; string 0 (the loader's own name) is skipped.
// Appending stops at COMMAND_LINE_SIZE - 1 characters so the line always ends in its NUL.
void __init prom_init(int argc, char **argv, u32, u32)
{
	size_t len = 0;
	for (int i = 1; i < argc; i++) {
		const char *s = argv[i];
		if (i > 1 && len < COMMAND_LINE_SIZE - 1)
			arcs_cmdline[len++] = ' ';
		while (*s && len < COMMAND_LINE_SIZE - 1)
			arcs_cmdline[len++] = *s++;
	}
	arcs_cmdline[len] = '\0';

	mips_machgroup = MACH_GROUP_NEC_VR41XX;
	mips_machtype = MACH_NEC_ZQ460;
	add_memory_region(0, 0xfff000, BOOT_MEM_RAM);
}

void prom_free_prom_memory() {}

void add_memory_region(u32 start, u32 size, u32 type)
{
	int x = boot_mem_map.nr_map;
	if (x == BOOT_MEM_MAP_MAX) {
		printk("Ooops! Too many entries in the memory map!\n");
		return;
	}
	boot_mem_map.map[x] = {start, size, type};
	boot_mem_map.nr_map = x + 1;
}

void print_memory_map()
{
	for (int i = 0; i < boot_mem_map.nr_map; i++) {
		const boot_mem_map_entry &e = boot_mem_map.map[i];
		printk(" memory: %08Lx @ %08Lx ", (unsigned long long)e.size,
		       (unsigned long long)e.addr);
		switch (e.type) {
		case BOOT_MEM_RAM:
			printk("(usable)\n");
			break;
		case BOOT_MEM_ROM_DATA:
			printk("(ROM data)\n");
			break;
		case BOOT_MEM_RESERVED:
			printk("(reserved)\n");
			break;
		default:
			printk("type %lu\n", (unsigned long)e.type);
			break;
		}
	}
}

// Each "mem=SIZE[@START]" at the start of the line or after a blank replaces the map (the
// first one empties it) and is cut out together with the blank before it; the text after the
// numbers is copied on as usual.
int __init parse_mem_options(char *out, const char *saved)
{
	char *from = (char *)saved;
	char *to = out;
	int len = 0;
	int usermem = 0;
	for (;;) {
		if ((from == saved || from[-1] == ' ') && !strncmp(from, "mem=", 4)) {
			if (to != out)
				to--;
			u32 size = (u32)memparse(from + 4, &from);
			u32 start = 0;
			if (*from == '@')
				start = (u32)memparse(from + 1, &from);
			if (!usermem)
				boot_mem_map.nr_map = 0;
			usermem++;
			add_memory_region(start, size, BOOT_MEM_RAM);
		}
		char c = *from++;
		if (!c || ++len >= COMMAND_LINE_SIZE)
			break;
		*to++ = c;
	}
	*to = '\0';
	return usermem;
}
