// In-kernel tests of the start-up state, the kernel log and the resource tree, run by the init
// thread. The state the boot command line set is also reported as "#" lines, which the boot
// tests of the command-line variants read.
#include "ktest.h"

#include <asm/uaccess.h>
#include <tavro/board.h>
#include <tavro/errno.h>
#include <tavro/init.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/resource.h>
#include <tavro/string.h>

namespace {
void report_vector(const char *what, const char *const *v, int size)
{
	char line[256];
	int len = 0;
	for (int i = 0; i < size && v[i]; i++)
		len += snprintf(line + len, sizeof(line) - len, "%s%s", i ? " " : "", v[i]);
	line[len] = '\0';
	printk(KERN_INFO "# %s: %s\n", what, line);
}

// The index of the null that ends v, or -1 when none lies within its size.
int terminator(const char *const *v, int size)
{
	for (int i = 0; i < size; i++)
		if (!v[i])
			return i;
	return -1;
}
} // namespace

KTEST(init_program_vectors)
{
	printk(KERN_INFO "# execute_command: %s\n", execute_command ? execute_command : "(none)");
	report_vector("argv_init", argv_init, MAX_INIT_ARGS + 2);
	report_vector("envp_init", envp_init, MAX_INIT_ENVS + 2);
	printk(KERN_INFO "# console_loglevel: %d\n", console_loglevel);
	printk(KERN_INFO "# ROOT_DEV: %04x, root_mountflags: %x\n", ROOT_DEV, root_mountflags);
	printk(KERN_INFO "# profile: shift %d, counters %d, buffer %s\n", prof_shift, prof_len,
	       prof_buffer ? "allocated" : "none");

	KT_EXPECT(!strcmp(argv_init[0], "init"));
	KT_EXPECT(!strcmp(envp_init[0], "HOME=/"));
	KT_EXPECT(!strcmp(envp_init[1], "TERM=tavro"));
	// At most 8 arguments and 7 further strings, each vector ended by a null.
	KT_EXPECT(terminator(argv_init, MAX_INIT_ARGS + 2) >= 1);
	KT_EXPECT(terminator(envp_init, MAX_INIT_ENVS + 2) >= 2);
}

namespace {
// The text of a resource tree as "# NAME: " lines; returns its length.
int report_tree(const char *what, resource *root)
{
	static char text[1024];
	int len = get_resource_list(root, text, sizeof(text));
	text[len] = '\0';
	for (char *line = text; *line;) {
		char *nl = strchr(line, '\n');
		if (!nl)
			break;
		*nl = '\0';
		printk(KERN_INFO "# %s: %s\n", what, line);
		line = nl + 1;
	}
	return len;
}
} // namespace

// The memory tree holds the RAM with the kernel inside it; both trees are reported for the boot
// tests of "reserve=".
KTEST(memory_resources_hold_the_kernel)
{
	int len = report_tree("iomem", &iomem_resource);
	KT_EXPECT(len > 0 && len < 1024);
	report_tree("ioports", &ioport_resource);

	resource *ram = iomem_resource.child.first;
	KT_EXPECT(ram != nullptr);
	if (!ram)
		return;
	KT_EXPECT(!strcmp(ram->name, "System RAM"));
	KT_EXPECT_EQ(ram->start, 0);
	KT_EXPECT_EQ(ram->flags, IORESOURCE_MEM | IORESOURCE_BUSY);
	resource *code = ram->child.first;
	KT_EXPECT(code && !strcmp(code->name, "Kernel code"));
	KT_EXPECT(code && code->sibling && !strcmp(code->sibling->name, "Kernel data"));
	if (code) {
		KT_EXPECT_EQ(code->start, 0x1000);
		KT_EXPECT(code->end < ram->end);
	}
}

KTEST(dma_list_at_boot)
{
	char text[64];
	int len = get_dma_list(text);
	KT_EXPECT_EQ(len, 12);
	KT_EXPECT(!strcmp(text, " 4: cascade\n"));
	KT_EXPECT_EQ(request_dma(4, "x"), -EBUSY);
	KT_EXPECT_EQ(request_dma(8, "x"), -EINVAL);
	KT_EXPECT_EQ(request_dma(3, "test"), 0);
	free_dma(3);
	KT_EXPECT_EQ(request_dma(3, "test"), 0);
	free_dma(3);
}

namespace {
char con_text[256];
unsigned con_len;

void test_con_write(console *, const char *s, unsigned n)
{
	for (unsigned i = 0; i < n && con_len < sizeof(con_text) - 1; i++)
		con_text[con_len++] = s[i];
	con_text[con_len] = '\0';
}

console test_con = {"ktest", test_con_write, nullptr, nullptr, nullptr, nullptr, nullptr,
		    0, -1, 0, nullptr};

// The newest n characters of the ring.
bool ring_ends_with(const char *text)
{
	u32 n = strlen(text);
	for (u32 i = 0; i < n; i++)
		if (log_buf[(log_end - n + i) & LOG_BUF_MASK] != text[i])
			return false;
	return true;
}
} // namespace

KTEST(consoles_get_lines_below_the_console_level)
{
	int saved_level = console_loglevel;
	console_loglevel = 7;
	// The serial console of the boot steps aside, so that the test console is the first one.
	console *boot_consoles = console_drivers;
	int boot_preferred = preferred_console;
	console_drivers = nullptr;
	preferred_console = -1;
	register_console(&test_con);
	KT_EXPECT(test_con.flags & CON_ENABLED);
	con_len = 0;
	con_text[0] = '\0';

	printk(KERN_DEBUG "# level seven\n");
	printk(KERN_INFO "# level six\n");
	printk("# no prefix\n");
	KT_EXPECT(!strcmp(con_text, "# level six\n# no prefix\n"));
	KT_EXPECT(ring_ends_with("<7># level seven\n<6># level six\n<4># no prefix\n"));

	// A message that continues a line keeps that line's level; its prefix stays text.
	con_len = 0;
	printk("# abc");
	printk("<3>def\n");
	KT_EXPECT(ring_ends_with("<4># abc<3>def\n"));
	KT_EXPECT(!strcmp(con_text, "# abc<3>def\n"));

	console_loglevel = 4;
	con_len = 0;
	printk("# hidden at level 4\n");
	printk(KERN_ERR "# shown at level 3\n");
	KT_EXPECT(!strcmp(con_text, "# shown at level 3\n"));

	console_loglevel = saved_level;
	KT_EXPECT_EQ(unregister_console(&test_con), 0);
	KT_EXPECT_EQ(unregister_console(&test_con), 1);
	test_con.flags = 0;
	test_con.index = -1;
	console_drivers = boot_consoles;
	preferred_console = boot_preferred;
}

KTEST(syslog_commands)
{
	KT_EXPECT_EQ(do_syslog(8, user_ptr<char>(), 0), -EINVAL);
	KT_EXPECT_EQ(do_syslog(8, user_ptr<char>(), 9), -EINVAL);
	int saved = console_loglevel;
	KT_EXPECT_EQ(do_syslog(8, user_ptr<char>(), 1), 0);
	KT_EXPECT_EQ(console_loglevel, 1);
	console_loglevel = saved;
	KT_EXPECT_EQ(do_syslog(3, user_ptr<char>(), 10), -EINVAL);
	KT_EXPECT_EQ(do_syslog(3, user_ptr<char>(1), -1), -EINVAL);
	KT_EXPECT_EQ(do_syslog(10, user_ptr<char>(), 0), -EINVAL);
	KT_EXPECT_EQ(do_syslog(9, user_ptr<char>(), 0), (int)(log_end - log_start));

	printk("# syslog tail\n");
	char tail[16];
	KT_EXPECT_EQ(do_syslog(3, user_ptr<char>(tail), 14), 14);
	KT_EXPECT(!memcmp(tail, "# syslog tail\n", 14));
	// With the user limit, a kernel buffer is refused before anything is copied.
	mm_segment_t fs = get_fs();
	set_fs(USER_DS);
	memset(tail, 0, sizeof(tail));
	KT_EXPECT_EQ(do_syslog(3, user_ptr<char>(tail), 14), -EFAULT);
	KT_EXPECT_EQ(do_syslog(2, user_ptr<char>(tail), 14), -EFAULT);
	set_fs(fs);
	KT_EXPECT_EQ(tail[13], 0);
}

// The board set-up names the built-in image as the initial RAM disk and RAM disk 0 as the
// root; setup_arch keeps both (no "root=" on the test's command line).
KTEST(builtin_image_is_the_initial_ram_disk)
{
	KT_EXPECT_EQ(initrd_start, (unsigned long)_binary_ramdisk_gz_start);
	KT_EXPECT_EQ(initrd_end, (unsigned long)_binary_ramdisk_gz_end);
	KT_EXPECT_EQ(initrd_start & 4095, 0);
	KT_EXPECT(initrd_below_start_ok);
	KT_EXPECT_EQ(mips_machgroup, 19);
	KT_EXPECT_EQ(mips_cpu.cputype, CPU_VR4121);
	KT_EXPECT(!strcmp(get_system_type(), "NEC_Vr41xx Morva Averlune ZQ-460"));
}
