// In-kernel tests of the oops report: a deliberate kernel fault, a break, a trap and BUG() in
// kernel code each print their report and end the thread with SIGSEGV.
#include "ktest.h"

#include <asm/bug.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/string.h>

extern "C" char oops_test_fault_insn[];

namespace {

// --- the oops report ----------------------------------------------------------------------

// A line of the report against a pattern: 'X' is one lower-case hexadecimal digit, 'D' one
// or more decimal digits, '*' the rest of the line; everything else stands for itself.
bool line_matches(const char *line, const char *pattern)
{
	for (; *pattern; pattern++) {
		if (*pattern == '*')
			return true;
		if (*pattern == 'X') {
			if (!((*line >= '0' && *line <= '9') || (*line >= 'a' && *line <= 'f')))
				return false;
			line++;
		} else if (*pattern == 'D') {
			if (*line < '0' || *line > '9')
				return false;
			while (*line >= '0' && *line <= '9')
				line++;
		} else if (*line++ != *pattern) {
			return false;
		}
	}
	return *line == 0;
}

// The log written since `start`, split into lines without their level prefixes.
struct log_lines {
	char text[4096];
	const char *line[64];
	int count = 0;

	explicit log_lines(u32 start)
	{
		unsigned n = 0;
		for (u32 i = start; i != log_end && n < sizeof(text) - 1; i++)
			text[n++] = log_buf[i & LOG_BUF_MASK];
		text[n] = 0;
		char *p = text;
		while (*p && count < 64) {
			if (p[0] == '<' && p[1] >= '0' && p[1] <= '9' && p[2] == '>')
				p += 3;
			line[count++] = p;
			char *nl = strchr(p, '\n');
			if (!nl)
				break;
			*nl = 0;
			p = nl + 1;
		}
	}
	// The first line at or after `from` that starts with `prefix`, or -1.
	int find(int from, const char *prefix) const
	{
		for (int i = from; i < count; i++)
			if (!strncmp(line[i], prefix, strlen(prefix)))
				return i;
		return -1;
	}
};

unsigned long hex_at(const char *p)
{
	return simple_strtoul(p, nullptr, 16);
}

// A load from an unmapped user address, with no continuation: the oops, then the end of
// this thread.
__attribute__((noinline)) int oops_thread(void *)
{
	strcpy(current->comm, "cpu_oops");
	printk(KERN_INFO "oops_test: a deliberate kernel fault and its oops follow\n");
	u32 v;
	__asm__ volatile(".globl oops_test_fault_insn\n"
			 "oops_test_fault_insn:\n\tlw %0, 16($0)"
			 : "=r"(v));
	return (int)v;
}

KTEST(kernel_fault_prints_the_oops_report_and_ends_the_task)
{
	int loglevel = console_loglevel;
	u32 start = log_end;
	int pid = kernel_thread(oops_thread, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT(pid > 0);
	unsigned status = 0;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status & 0x7f, 11); // ended with SIGSEGV
	console_loglevel = loglevel;

	log_lines log(start);
	int l = log.find(0, "Unable to handle kernel paging request");
	KT_EXPECT(l >= 0);
	if (l < 0)
		return;
	const char *const report[] = {
		"Unable to handle kernel paging request at virtual address 00000010, epc == XXXXXXXX, ra == XXXXXXXX",
		"Oops in fault.cpp, line D:",
		"$0 : 00000000 XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX",
		"$8 : XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX",
		"$16: XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX",
		"$24: XXXXXXXX XXXXXXXX                   XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX",
		"Hi : XXXXXXXX",
		"Lo : XXXXXXXX",
		"epc  : XXXXXXXX    *",
		"Status: XXXXXXXX",
		"Cause : XXXXXXXX",
		"Process cpu_oops (pid: D, stackpage=XXXXXXXX)",
		"Stack:*",
	};
	constexpr int report_lines = sizeof(report) / sizeof(report[0]);
	for (int i = 0; i < report_lines; i++) {
		if (l + i >= log.count || !line_matches(log.line[l + i], report[i])) {
			ktest_fail(__FILE__, __LINE__, "line %d: '%s' is not '%s'", i,
				   l + i < log.count ? log.line[l + i] : "", report[i]);
			return;
		}
	}
	unsigned long fault_pc = (unsigned long)oops_test_fault_insn;
	const char *first = log.line[l];
	KT_EXPECT_EQ(hex_at(strstr(first, "epc == ") + 7), fault_pc);
	KT_EXPECT_EQ(hex_at(log.line[l + 8] + 7), fault_pc);
	KT_EXPECT_EQ(hex_at(log.line[l + 10] + 8) & 0x7c, 2 << 2); // TLB miss on a load
	KT_EXPECT_EQ(simple_strtoul(log.line[l + 11] + strlen("Process cpu_oops (pid: "), nullptr, 10),
		     pid);

	// The stack dump: 8 words per line, continuation lines indented by six blanks.
	int stack = l + report_lines - 1;
	KT_EXPECT(line_matches(log.line[stack], "Stack: XXXXXXXX*"));
	int trace = log.find(stack, "Call Trace:");
	KT_EXPECT(trace > stack);
	for (int i = stack + 1; i < trace; i++)
		KT_EXPECT(line_matches(log.line[i], "       XXXXXXXX*"));
	KT_EXPECT(line_matches(log.line[trace], "Call Trace: [<XXXXXXXX>]*"));
	// A blank line, then the nine code words around the faulting one.
	int code = log.find(trace, "Code:");
	KT_EXPECT(code > trace);
	if (code < 0)
		return;
	KT_EXPECT_EQ(log.line[code - 1][0], 0);
	KT_EXPECT(line_matches(log.line[code],
			       "Code: XXXXXXXX  XXXXXXXX  XXXXXXXX <XXXXXXXX> XXXXXXXX  XXXXXXXX  XXXXXXXX  XXXXXXXX  XXXXXXXX "));
	KT_EXPECT_EQ(hex_at(strchr(log.line[code], '<') + 1), *(u32 *)fault_pc);
}
// A break or trap instruction in kernel code is fatal (returning would execute it again
// forever): the oops, with the text of the trap, ends the thread.
int kernel_break(void *)
{
	printk(KERN_INFO "oops_test: a deliberate break in kernel code and its oops follow\n");
	__asm__ volatile("break 7");
	return 0;
}

int kernel_trap(void *)
{
	printk(KERN_INFO "oops_test: a deliberate trap in kernel code and its oops follow\n");
	__asm__ volatile("teq $0, $0, 7");
	return 0;
}

// BUG() prints its line and raises an oops even when the task has page 0 mapped.
int kernel_bug(void *)
{
	printk(KERN_INFO "oops_test: a deliberate BUG() and its oops follow\n");
	BUG();
}

KTEST(break_trap_and_bug_in_kernel_code_end_the_thread)
{
	int loglevel = console_loglevel;
	struct {
		int (*fn)(void *);
		const char *text;
	} cases[] = {{kernel_break, "Break instruction in kernel code in traps.cpp, line D:"},
		     {kernel_trap, "Trap instruction in kernel code in traps.cpp, line D:"},
		     {kernel_bug, "kernel BUG at oops_test.cpp:D!"}};
	for (const auto &c : cases) {
		u32 start = log_end;
		int pid = kernel_thread(c.fn, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
		unsigned status = 0;
		KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
		KT_EXPECT_EQ(status & 0x7f, 11);
		log_lines log(start);
		int l = log.find(0, c.text[0] == 'B' ? "Break" : c.text[0] == 'T' ? "Trap" : "kernel BUG");
		KT_EXPECT(l >= 0 && line_matches(log.line[l], c.text));
		// BUG() raises its oops by a store to an address that is never mapped.
		if (c.fn == kernel_bug)
			KT_EXPECT(log.find(l, "Unable to handle kernel paging request at virtual address fffffffc") > l);
	}
	console_loglevel = loglevel;
}
// Only pages wholly inside the range go back to the allocator: a partial page at either end
} // namespace
