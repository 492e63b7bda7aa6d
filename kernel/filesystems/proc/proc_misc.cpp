// The files in the root of /proc: the system-wide texts (loadavg, uptime, meminfo, version, stat,
// cmdline) and the wrappers of other subsystems' producers, the kernel log, the profile, the
// sequence files, kcore and slabinfo.
#include "../../memory/internal.h" // the active and inactive page counts of meminfo
#include <asm/cpuinfo.h>
#include <asm/irqflags.h>
#include <asm/memory.h>
#include <asm/uaccess.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/genhd.h>
#include <tavro/init.h>
#include <tavro/irq.h>
#include <tavro/kernel.h>
#include <tavro/locks.h>
#include <tavro/mount.h>
#include <tavro/pagemap.h>
#include <tavro/poll.h>
#include <tavro/printk.h>
#include <tavro/proc_fs.h>
#include <tavro/resource.h>
#include <tavro/sched.h>
#include <tavro/seq_file.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/swap.h>
#include <tavro/time.h>
#include <tavro/timer.h>
#include <tavro/timex.h>
#include <tavro/user.h>
#include <tavro/version.h>

// Creates root entries of /proc and produces their contents. A typical handler from the
// simple_ones table formats its whole text into the page on every call, and proc_calc_metrics then
// cuts out the window given by off and count; producers that do the windowing themselves skip that
// step. The kernel log, the profile, kcore and the sequence files attach file operations instead.
// proc_misc_init connects all of these and keeps the kcore entry in proc_root_kcore, whose size
// read_kcore refreshes.
proc_entry *proc_root_kcore;

// Turns a complete text of len bytes into the answer to one read. With len 50, off 40 and count 4,
// start is page + 40, the result is 4 and eof stays unset, as 50 > 44; at off 50 the result is 0
// and eof is set.
int proc_calc_metrics(char *page, char **start, long off, int count, int *eof, int len)
{
	if (len <= off + count)
		*eof = 1;
	*start = page + off;
	len -= (int)off;
	if (len > count)
		len = count;
	// An offset past the end has made len negative, which must not reach the caller as an error
	// code.
	if (len < 0)
		len = 0;
	return len;
}

namespace {
// Fixed point with 11 fraction bits, rounded at the second decimal.
inline unsigned load_int(unsigned long x)
{
	return (unsigned)(x >> 11);
}
inline unsigned load_frac(unsigned long x)
{
	// Scales the fraction to hundredths: 1034 gives 103400 >> 11 = 50.
	return load_int((x & 2047) * 100);
}

int loadavg_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	// Adding 10 of 2048, about 0.005, turns the truncation into rounding: 2038, or 0.995, becomes
	// 2048 and prints as 1.00.
	unsigned long a = avenrun[0] + 10, b = avenrun[1] + 10, c = avenrun[2] + 10;
	int len = sprintf(page, "%d.%02d %d.%02d %d.%02d %d/%d %d\n", load_int(a), load_frac(a),
			  load_int(b), load_frac(b), load_int(c), load_frac(c), nr_running,
			  nr_threads, last_pid);
	return proc_calc_metrics(page, start, off, count, eof, len);
}

int uptime_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	unsigned long t = jiffies;
	// Idle time is what the initial task has run. Both figures are in ticks of 1/100 second, so
	// 12345 prints as 123.45.
	unsigned long idle = init_task.utime + init_task.stime;
	int len = sprintf(page, "%lu.%02lu %lu.%02lu\n", t / 100, t % 100, idle / 100, idle % 100);
	return proc_calc_metrics(page, start, off, count, eof, len);
}

int meminfo_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	sysinfo i;
	si_meminfo(&i);
	si_swapinfo(&i);
	// The page cache count includes the buffer pages, which have a column of their own. The swap
	// cache is still part of this value: the Mem line prints it so, while the Cached line
	// subtracts it.
	unsigned long cached = page_cache_size - i.bufferram;
	unsigned long swap_cache = swapper_space.nrpages;
	// Widened before the shift, since 4 GiB or more in bytes does not fit a 32-bit unsigned long.
	auto b = [](unsigned long pages) { return (unsigned long long)pages << PAGE_SHIFT; };
	int len = sprintf(page,
			  "        total:    used:    free:  shared: buffers:  cached:\n"
			  "Mem:  %8Lu %8Lu %8Lu %8Lu %8Lu %8Lu\n"
			  "Swap: %8Lu %8Lu %8Lu\n",
			  b(i.totalram), b(i.totalram - i.freeram), b(i.freeram), b(i.sharedram),
			  b(i.bufferram), b(cached), b(i.totalswap), b(i.totalswap - i.freeswap),
			  b(i.freeswap));
	auto k = [](unsigned long pages) { return pages << (PAGE_SHIFT - 10); };
	len += sprintf(page + len,
		       "MemTotal:     %8lu kB\nMemFree:      %8lu kB\nMemShared:    %8lu kB\n"
		       "Buffers:      %8lu kB\nCached:       %8lu kB\nSwapCached:   %8lu kB\n"
		       "Active:       %8u kB\nInactive:     %8u kB\nHighTotal:    %8lu kB\n"
		       "HighFree:     %8lu kB\nLowTotal:     %8lu kB\nLowFree:      %8lu kB\n"
		       "SwapTotal:    %8lu kB\nSwapFree:     %8lu kB\n",
		       k(i.totalram), k(i.freeram), k(i.sharedram), k(i.bufferram),
		       k(cached - swap_cache), k(swap_cache), (unsigned)k(nr_active_pages),
		       (unsigned)k(nr_inactive_pages), k(i.totalhigh), k(i.freehigh),
		       k(i.totalram - i.totalhigh), k(i.freeram - i.freehigh), k(i.totalswap),
		       k(i.freeswap));
	return proc_calc_metrics(page, start, off, count, eof, len);
}

int version_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	int len = (int)strlen(tavro_banner);
	memcpy(page, tavro_banner, (size_t)len);
	return proc_calc_metrics(page, start, off, count, eof, len);
}

int kstat_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	unsigned long j = jiffies;
	// Processor 0's counters serve both the total line and the cpu0 line. Idle is derived as the
	// ticks left over: 1000 jiffies with 300 ticks in the three counters leave 700.
	u32 user = kstat.per_cpu_user[0], nice = kstat.per_cpu_nice[0],
	    system = kstat.per_cpu_system[0];
	int len = sprintf(page, "cpu  %u %u %u %lu\n", user, nice, system,
			  j - (user + nice + system));
	len += sprintf(page + len, "cpu%d %u %u %u %lu\n", 0, user, nice, system,
		       j - (user + nice + system));
	// The total is printed ahead of the single counts, so it needs a pass of its own.
	u32 sum = 0;
	for (unsigned n = 0; n < NR_IRQS; ++n)
		sum += kstat.irqs[0][n];
	len += sprintf(page + len, "page %u %u\nswap %u %u\nintr %u", kstat.pgpgin >> 1,
		       kstat.pgpgout >> 1, kstat.pswpin, kstat.pswpout, sum);
	for (unsigned n = 0; n < NR_IRQS; ++n)
		len += sprintf(page + len, " %u", kstat.irqs[0][n]);
	len += sprintf(page + len, "\ndisk_io: ");
	for (unsigned major = 0; major < DK_MAX_MAJOR; ++major) {
		for (unsigned disk = 0; disk < DK_MAX_DISK; ++disk) {
			u32 active = kstat.dk_drive[major][disk] +
				     kstat.dk_drive_rblk[major][disk] +
				     kstat.dk_drive_wblk[major][disk];
			// Only disks with some activity get a group in the output.
			if (!active)
				continue;
			len += sprintf(page + len, "(%u,%u):(%u,%u,%u,%u,%u) ", major, disk,
				       kstat.dk_drive[major][disk], kstat.dk_drive_rio[major][disk],
				       kstat.dk_drive_rblk[major][disk],
				       kstat.dk_drive_wio[major][disk],
				       kstat.dk_drive_wblk[major][disk]);
		}
	}
	// btime is the boot time, the current second less the uptime: second 1000500 at 50000 ticks
	// gives 1000000.
	len += sprintf(page + len, "\nctxt %u\nbtime %lu\nprocesses %lu\n", kstat.context_swtch,
		       (unsigned long)xtime.tv_sec - j / 100, total_forks);
	return proc_calc_metrics(page, start, off, count, eof, len);
}

int devices_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	return proc_calc_metrics(page, start, off, count, eof, get_device_list(page));
}

int partitions_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	// The producer receives off and count itself, so proc_calc_metrics must not follow: it would
	// subtract the offset a second time. A result shorter than count marks the end.
	int len = get_partition_list(page, start, off, count);
	if (len < count)
		*eof = 1;
	return len;
}

int interrupts_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	return proc_calc_metrics(page, start, off, count, eof, get_irq_list(page));
}

int filesystems_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	return proc_calc_metrics(page, start, off, count, eof, get_filesystem_list(page));
}

int dma_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	return proc_calc_metrics(page, start, off, count, eof, get_dma_list(page));
}

int swaps_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	return proc_calc_metrics(page, start, off, count, eof, get_swaparea_info(page));
}

int ioports_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	int len = get_resource_list(&ioport_resource, page, PAGE_SIZE);
	return proc_calc_metrics(page, start, off, count, eof, len);
}

int cmdline_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	int len = sprintf(page, "%s\n", saved_command_line);
	return proc_calc_metrics(page, start, off, count, eof, len);
}

int locks_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	// Windowed by the producer, as in partitions_read_proc.
	int len = get_locks_status(page, start, off, count);
	if (len < count)
		*eof = 1;
	return len;
}

int memory_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	int len = get_resource_list(&iomem_resource, page, PAGE_SIZE);
	return proc_calc_metrics(page, start, off, count, eof, len);
}

int execdomains_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	return proc_calc_metrics(page, start, off, count, eof, get_exec_domain_list(page));
}

// The simple root files. /proc/swaps comes with the swap areas, whose list is not in the kernel
// yet.
struct simple_one {
	const char *name;
	read_proc_t *read_proc;
};
// The null name at the end stops the loop in proc_misc_init, so new entries go above it.
const simple_one simple_ones[] = {
	{"loadavg", loadavg_read_proc},
	{"uptime", uptime_read_proc},
	{"meminfo", meminfo_read_proc},
	{"version", version_read_proc},
	{"stat", kstat_read_proc},
	{"devices", devices_read_proc},
	{"partitions", partitions_read_proc},
	{"interrupts", interrupts_read_proc},
	{"filesystems", filesystems_read_proc},
	{"dma", dma_read_proc},
	{"ioports", ioports_read_proc},
	{"cmdline", cmdline_read_proc},
	{"locks", locks_read_proc},
	{"swaps", swaps_read_proc},
	{"iomem", memory_read_proc},
	{"execdomains", execdomains_read_proc},
	{nullptr, nullptr},
};

// --- the kernel log ---------------------------------------------------------------------------

int kmsg_open(inode *, file *)
{
	// Command 1 opens the log, and its result becomes the open's, so a refusal by do_syslog fails
	// the open.
	return do_syslog(1, user_ptr<char>(nullptr), 0);
}

int kmsg_release(inode *, file *)
{
	do_syslog(0, user_ptr<char>(nullptr), 0);
	return 0;
}

long kmsg_read(file *, char *buf, size_t count, s64 *)
{
	// The file position is neither used nor moved; where a read begins is up to do_syslog.
	return do_syslog(2, user_ptr<char>(buf), (int)count);
}

unsigned kmsg_poll(file *f, poll_wait_table *wait)
{
	// Registering comes before the test, so a message that arrives between the two still wakes the
	// caller.
	poll_wait(f, &log_wait, wait);
	// Command 9 asks for the amount of unread text; 0x0041 is POLLIN with POLLRDNORM.
	if (do_syslog(9, user_ptr<char>(nullptr), 0))
		return 0x0041;
	return 0;
}

const file_operations proc_kmsg_operations = {
	.read = kmsg_read,
	.poll = kmsg_poll,
	.open = kmsg_open,
	.release = kmsg_release,
};

// --- the profile ---------------------------------------------------------------------------

long read_profile(file *, char *buf, size_t count, s64 *ppos)
{
	unsigned long p = (unsigned long)*ppos;
	// The file is one word with the step, followed by prof_len counters.
	unsigned long size = ((unsigned long)prof_len + 1) * sizeof(u32);
	if (p >= size)
		return 0;
	if (count > size - p)
		count = size - p;
	size_t read = 0;
	u32 step = 1u << prof_shift;
	// Byte by byte, since a read may start or end inside the step word. With p = 2 and count = 6
	// the loop delivers 2 bytes and the copy below the 4 of the first counter.
	while (p < sizeof(u32) && count > 0) {
		char c = reinterpret_cast<const char *>(&step)[p];
		if (copy_to_user(user_ptr<void>(buf), &c, 1))
			return -EFAULT;
		buf++;
		p++;
		count--;
		read++;
	}
	// File offset 4 is byte 0 of prof_buffer. If count is still non-zero, the loop has brought p
	// to at least 4, so the address cannot fall before the buffer.
	if (count &&
	    copy_to_user(user_ptr<void>(buf),
			 reinterpret_cast<const char *>(prof_buffer) + p - sizeof(u32), count))
		return -EFAULT;
	// The position moves only once all copies have succeeded, so a read that faults leaves it
	// where it was.
	read += count;
	*ppos += (s64)read;
	return (long)read;
}

long write_profile(file *, const char *, size_t count, s64 *)
{
	// The written data is not looked at: a write of any content clears the counters, and the full
	// count is returned so that the writer does not retry.
	memset(prof_buffer, 0, (size_t)prof_len * sizeof(u32));
	return (long)count;
}

const file_operations proc_profile_operations = {
	.read = read_profile,
	.write = write_profile,
};

// --- sequence files -----------------------------------------------------------------------

void *c_start(seq_file *, s64 *pos)
{
	// The sequence code takes null as the end, so a constant non-null token is enough; it must not
	// be dereferenced, and show_cpuinfo ignores it.
	return cpuinfo_start(*pos) ? reinterpret_cast<void *>(1) : nullptr;
}

void *c_next(seq_file *, void *, s64 *pos)
{
	return cpuinfo_next(pos) ? reinterpret_cast<void *>(1) : nullptr;
}

void c_stop(seq_file *, void *) {}

int show_cpuinfo(seq_file *m, void *)
{
	char *page = reinterpret_cast<char *>(__get_free_page(gfp_kernel));
	if (!page)
		return -ENOMEM;
	size_t len = cpuinfo_text(page, PAGE_SIZE, 0);
	// seq_puts needs a terminator, so a text that fills the page loses its last byte: with
	// 4096-byte pages, len 4096 writes at 4095.
	page[len < PAGE_SIZE ? len : PAGE_SIZE - 1] = 0;
	seq_puts(m, page);
	free_page(reinterpret_cast<unsigned long>(page));
	return 0;
}

const seq_ops cpuinfo_op = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = show_cpuinfo,
};

int cpuinfo_open(inode *, file *f)
{
	return seq_open(f, &cpuinfo_op);
}

int mounts_open(inode *, file *f)
{
	return seq_open(f, &mounts_op);
}

const file_operations proc_cpuinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cpuinfo_open,
	.release = seq_release,
};
const file_operations proc_mounts_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = mounts_open,
	.release = seq_release,
};
} // namespace

proc_entry *create_seq_entry(const char *name, u32 mode, const file_operations *f)
{
	proc_entry *e = create_proc_entry(name, mode, nullptr);
	if (e)
		e->file_ops = f;
	return e;
}

void proc_misc_init()
{
	for (const simple_one *p = simple_ones; p->name; ++p)
		create_proc_read_entry(p->name, 0, nullptr, p->read_proc, nullptr);
	if (proc_entry *e = create_proc_entry("kmsg", 0400, &proc_root))
		e->file_ops = &proc_kmsg_operations;
	create_seq_entry("mounts", 0, &proc_mounts_operations);
	create_seq_entry("cpuinfo", 0, &proc_cpuinfo_operations);
	proc_root_kcore = create_proc_entry("kcore", 0400, nullptr);
	if (proc_root_kcore) {
		proc_root_kcore->file_ops = &proc_kcore_operations;
		// A first estimate, the direct map plus one page of headers; read_kcore replaces it with
		// the size computed from the current areas.
		proc_root_kcore->size = (u32)(high_memory - 0x80000000u + PAGE_SIZE);
	}
	// The entry exists only with a non-zero shift. Its size has to agree with the one read_profile
	// computes, step word included.
	if (prof_shift) {
		if (proc_entry *e = create_proc_entry("profile", 0644, nullptr)) {
			e->file_ops = &proc_profile_operations;
			e->size = (u32)(prof_len + 1) * sizeof(u32);
		}
	}
	if (proc_entry *e = create_proc_entry("slabinfo", 0644, nullptr)) {
		e->read_proc = slabinfo_read_proc;
		e->write_proc = slabinfo_write_proc;
	}
}
