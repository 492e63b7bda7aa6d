// The text of /proc/cpuinfo: one record, for processor 0. The sequence-file iterator over it is
// c_start/c_next/c_stop/show_cpuinfo; cpuinfo_text builds the record into a buffer.
#include <asm/cpuinfo.h>

#include <asm/traps.h>
#include <tavro/board.h>
#include <tavro/init.h>
#include <tavro/kernel.h>

namespace {
// Appends to the buffer as snprintf would, keeping count of the whole text.
struct text {
	char *buf;
	size_t size;
	size_t len = 0;

	// The model and VCE lines use formats built at run time: no format attribute.
	void printf(const char *fmt, ...)
	{
		va_list ap;
		va_start(ap, fmt);
		size_t room = len < size ? size - len : 0;
		len += vsnprintf(room ? buf + len : nullptr, room, fmt, ap);
		va_end(ap);
	}
};
} // namespace

size_t cpuinfo_text(char *buf, size_t size, long n)
{
	text t{buf, size};
	const mips_cpu_desc &c = mips_cpu;
	bool fpu = c.options & CPU_OPT_FPU;
	char fmt[64];

	if (n == 0)
		t.printf("system type\t\t: %s\n", get_system_type());
	t.printf("processor\t\t: %ld\n", n);
	sprintf(fmt, "cpu model\t\t: %%s V%%d.%%d%s\n", fpu ? "  FPU V%d.%d" : "");
	const char *model =
		c.cputype >= 0 && c.cputype < CPU_LAST ? cpu_name[c.cputype] : "unknown";
	t.printf(fmt, model, (int)((c.processor_id >> 4) & 0xf), (int)(c.processor_id & 0xf),
		  (int)((c.fpu_id >> 4) & 0xf), (int)(c.fpu_id & 0xf));
	t.printf("BogoMIPS\t\t: %lu.%02lu\n", loops_per_jiffy / 5000, (loops_per_jiffy / 50) % 100);
	t.printf("wait instruction\t: %s\n", cpu_wait ? "yes" : "no");
	t.printf("microsecond timers\t: %s\n", (c.options & CPU_OPT_COUNTER) ? "yes" : "no");
	t.printf("tlb_entries\t\t: %d\n", c.tlbsize);
	t.printf("extra interrupt vector\t: %s\n", (c.options & CPU_OPT_DIVEC) ? "yes" : "no");
	t.printf("hardware watchpoint\t: %s\n", watch_available ? "yes" : "no");
	sprintf(fmt, "VCE%%c exceptions\t\t: %s\n",
		(c.options & CPU_OPT_VCE) ? "%d" : "not available");
	t.printf(fmt, 'D', (int)vced_count);
	t.printf(fmt, 'I', (int)vcei_count);
	t.printf("ll emulations\t\t: %lu\n", ll_ops);
	t.printf("sc emulations\t\t: %lu\n", sc_ops);
	return t.len;
}

long cpuinfo_start(s64 pos)
{
	return pos == 0 ? 1 : 0;
}

long cpuinfo_next(s64 *pos)
{
	++*pos;
	return cpuinfo_start(*pos);
}
