// In-kernel tests of /proc mounted on a directory of the test filesystem and read through the
// file calls: the root files' texts, the per-process directories and their files, kcore's ELF
// header area, and /proc/sys over every entry of the kernel's sysctl tables.
#include "ktest.h"
#include "namefs_fixture.h"
#include "pagefile_fixture.h"
#include "user_mode.h"

#include <abi/fcntl.h>
#include <abi/stat.h>
#include <asm/cpuinfo.h>
#include <asm/memory.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/init.h>
#include <tavro/ipc.h>
#include <tavro/irq.h>
#include <tavro/kernel.h>
#include <tavro/locks.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/mount.h>
#include <tavro/namei.h>
#include <tavro/printk.h>
#include <tavro/proc_fs.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/sysctl.h>
#include <tavro/task.h>
#include <tavro/timer.h>
#include <tavro/timex.h>
#include <tavro/tty_driver.h>
#include <tavro/user.h>
#include <tavro/version.h>
#include <tavro/vmalloc.h>

namespace {

// /proc mounted on /proc of a test filesystem instance grafted into the tree.
struct proc_mounted {
	namespace_fixture ns;
	int mounted;
	proc_mounted()
	{
		{
			semaphore_guard g(&mount_sem);
			graft_tree(ns.mnt, root_vfsmnt->mnt_root, root_vfsmnt);
		}
		sys_mkdir("/proc", 0555);
		mounted = (int)sys_mount("proc", "/proc", "proc", 0, nullptr);
	}
	~proc_mounted()
	{
		sys_umount("/proc", 0);
		semaphore_guard g(&mount_sem);
		umount_tree(ns.mnt);
	}
};

// The whole file in reads of `step` bytes into buf (NUL-terminated); its length or -errno.
long read_file(const char *name, char *buf, long size, long step = 4096)
{
	long fd = sys_open(name, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long total = 0;
	for (;;) {
		long want = size - 1 - total < step ? size - 1 - total : step;
		if (want <= 0)
			break;
		long n = sys_read((unsigned)fd, buf + total, (size_t)want);
		if (n < 0) {
			total = n;
			break;
		}
		if (n == 0)
			break;
		total += n;
	}
	sys_close((unsigned)fd);
	if (total >= 0)
		buf[total] = 0;
	return total;
}

long write_file(const char *name, const char *text)
{
	long fd = sys_open(name, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long n = sys_write((unsigned)fd, text, strlen(text));
	sys_close((unsigned)fd);
	return n;
}

char *page_buf()
{
	return reinterpret_cast<char *>(__get_free_pages(gfp_kernel, 1)); // 8 KiB
}

void free_buf(char *p)
{
	free_pages(reinterpret_cast<unsigned long>(p), 1);
}

KTEST(proc_mount_statfs_and_root_listing)
{
	proc_mounted p;
	KT_EXPECT_EQ(p.mounted, 0);
	statfs sf;
	KT_EXPECT_EQ(sys_statfs("/proc", &sf), 0);
	KT_EXPECT_EQ(sf.f_type, 0x9fa0);
	KT_EXPECT_EQ(sf.f_bsize, 1024);
	KT_EXPECT_EQ(sf.f_namelen, 255);
	KT_EXPECT_EQ(sf.f_bfree + sf.f_bavail + sf.f_ffree, 0);
	// The root's link count: its entry's plus the tasks, after a lookup.
	struct stat st;
	KT_EXPECT_EQ(sys_newstat("/proc/uptime", &st), 0);
	KT_EXPECT_EQ(st.st_mode, S_IFREG | 0444);
	KT_EXPECT_EQ(sys_newstat("/proc", &st), 0);
	KT_EXPECT_EQ(st.st_nlink, proc_root.link_count + nr_threads);
	KT_EXPECT_EQ(sys_newstat("/proc/kcore", &st), 0);
	KT_EXPECT_EQ(st.st_mode, S_IFREG | 0400);
	KT_EXPECT_EQ(sys_newstat("/proc/sys/kernel/printk", &st), 0);
	KT_EXPECT_EQ(st.st_mode, S_IFREG | 0644);
	KT_EXPECT_EQ(sys_newstat("/proc/nosuch", &st), -ENOENT);
	// The listing: the boot's last directory first, the per-process names after the fixed ones.
	char *buf = page_buf();
	long fd = sys_open("/proc", O_RDONLY, 0);
	KT_EXPECT(fd >= 0);
	long n = sys_getdents64((unsigned)fd, buf, 8192);
	sys_close((unsigned)fd);
	KT_EXPECT(n > 0);
	// Records: u64 ino, s64 off, u16 reclen, u8 type, name.
	int index = 0, bus = -1, self = -1, one = -1, uptime = -1;
	for (long at = 0; at < n; index++) {
		u16 reclen;
		memcpy(&reclen, buf + at + 16, 2);
		const char *name = buf + at + 19;
		if (!strcmp(name, "bus"))
			bus = index;
		if (!strcmp(name, "self"))
			self = index;
		if (!strcmp(name, "1"))
			one = index;
		if (!strcmp(name, "uptime"))
			uptime = index;
		at += reclen;
	}
	KT_EXPECT(bus > 1 && uptime > bus && self > uptime && one == self + 1);
	free_buf(buf);
}

KTEST(proc_loadavg_uptime_version_cmdline_texts)
{
	proc_mounted p;
	char buf[256], want[256];
	unsigned long saved[3] = {avenrun[0], avenrun[1], avenrun[2]};
	avenrun[0] = 0;
	avenrun[1] = 2048;     // 1.0
	avenrun[2] = 3 * 1024; // 1.5
	long n = read_file("/proc/loadavg", buf, sizeof(buf));
	sprintf(want, "0.00 1.00 1.50 %d/%d %d\n", nr_running, nr_threads, last_pid);
	avenrun[0] = saved[0];
	avenrun[1] = saved[1];
	avenrun[2] = saved[2];
	KT_EXPECT_EQ(n, (long)strlen(want));
	if (strcmp(buf, want))
		ktest_fail(__FILE__, __LINE__, "loadavg: %s", buf);

	// uptime: the ticks and the idle task's ticks as they were during the read.
	unsigned long t0 = jiffies, i0 = init_task.utime + init_task.stime;
	n = read_file("/proc/uptime", buf, sizeof(buf));
	unsigned long t1 = jiffies, i1 = init_task.utime + init_task.stime;
	bool found = false;
	for (unsigned long t = t0; t <= t1 && !found; ++t) {
		for (unsigned long i = i0; i <= i1 && !found; ++i) {
			sprintf(want, "%lu.%02lu %lu.%02lu\n", t / 100, t % 100, i / 100, i % 100);
			found = !strcmp(buf, want);
		}
	}
	if (!found)
		ktest_fail(__FILE__, __LINE__, "uptime: %s (ticks %lu..%lu)", buf, t0, t1);

	n = read_file("/proc/version", buf, sizeof(buf));
	KT_EXPECT_EQ(n, (long)strlen(tavro_banner));
	KT_EXPECT(!strcmp(buf, tavro_banner));
	n = read_file("/proc/cmdline", buf, sizeof(buf));
	sprintf(want, "%s\n", saved_command_line);
	KT_EXPECT(!strcmp(buf, want));
}

KTEST(proc_stat_lists_128_interrupt_counts)
{
	proc_mounted p;
	char *buf = page_buf();
	long n = read_file("/proc/stat", buf, 8192);
	KT_EXPECT(n > 0);
	KT_EXPECT(!strncmp(buf, "cpu  ", 5));
	const char *intr = strstr(buf, "\nintr ");
	KT_EXPECT(intr != nullptr);
	if (intr) {
		char *at;
		u32 sum = simple_strtoul(intr + 6, &at, 10);
		u32 added = 0;
		int counts = 0;
		while (*at == ' ') {
			added += simple_strtoul(at + 1, &at, 10);
			counts++;
		}
		KT_EXPECT_EQ(counts, 128);
		KT_EXPECT_EQ(sum, added);
		KT_EXPECT(!strncmp(at, "\ndisk_io: ", 10));
		// The timer has run: its count is not 0.
		KT_EXPECT(sum > 0);
	}
	KT_EXPECT(strstr(buf, "\nctxt ") && strstr(buf, "\nbtime ") && strstr(buf, "\nprocesses "));
	free_buf(buf);
}

KTEST(proc_cpuinfo_interrupts_and_filesystems)
{
	proc_mounted p;
	char *buf = page_buf();
	char *want = page_buf();
	long n = read_file("/proc/cpuinfo", buf, 8192, 7);
	size_t len = cpuinfo_text(want, 8192, 0);
	want[len] = 0;
	KT_EXPECT_EQ(n, (long)len);
	KT_EXPECT(!strcmp(buf, want));
	KT_EXPECT(strstr(buf, "cpu model\t\t: NEC VR4121 V6.0\n") != nullptr);
	KT_EXPECT(strstr(buf, "tlb_entries\t\t: 32\n") != nullptr);
	n = read_file("/proc/interrupts", buf, 8192);
	len = (size_t)get_irq_list(want);
	KT_EXPECT_EQ(n, (long)len);
	KT_EXPECT(!strncmp(buf, "           CPU0       \n", 23));
	n = read_file("/proc/filesystems", buf, 8192);
	KT_EXPECT(strstr(buf, "nodev\tproc\n") != nullptr);
	free_buf(want);
	free_buf(buf);
}

KTEST(proc_pid_names_that_are_not_processes)
{
	proc_mounted p;
	struct stat st;
	static const char *const absent[] = {"/proc/0",    "/proc/007",   "/proc/12a",
					     "/proc/01",   "/proc/99999", "/proc/4294967296",
					     "/proc/self0"};
	for (const char *name : absent)
		if (sys_newstat(name, &st) != -ENOENT)
			ktest_fail(__FILE__, __LINE__, "%s found", name);
	KT_EXPECT_EQ(sys_newstat("/proc/1", &st), 0);
	KT_EXPECT_EQ(st.st_mode, S_IFDIR | 0555);
	KT_EXPECT_EQ(st.st_nlink, 3);
	char link[16] = {};
	long n = sys_readlink("/proc/self", link, sizeof(link) - 1);
	char want[16];
	sprintf(want, "%d", current->pid);
	KT_EXPECT_EQ(n, (long)strlen(want));
	KT_EXPECT(!strcmp(link, want));
	// Through /proc/self to the caller's own directory.
	char path[40];
	sprintf(path, "/proc/%d/stat", current->pid);
	struct stat via_self;
	KT_EXPECT_EQ(sys_newstat("/proc/self/stat", &via_self), 0);
	KT_EXPECT_EQ(sys_newstat(path, &st), 0);
	KT_EXPECT_EQ(st.st_ino, via_self.st_ino);
	KT_EXPECT_EQ(st.st_ino, ((u32)current->pid << 16) | 11);
}

KTEST(proc_fd_links_carry_the_open_mode)
{
	proc_mounted p;
	KT_EXPECT_EQ(sys_mknod("/f", S_IFREG | 0644, 0), 0);
	long rw = sys_open("/f", O_RDWR, 0);
	long ro = sys_open("/f", O_RDONLY, 0);
	long wo = sys_open("/f", O_WRONLY, 0);
	struct {
		long fd;
		u32 mode;
	} const cases[] = {{rw, S_IFLNK | 0700}, {ro, S_IFLNK | 0500}, {wo, S_IFLNK | 0300}};
	for (const auto &c : cases) {
		char path[32];
		sprintf(path, "/proc/self/fd/%ld", c.fd);
		struct stat st;
		KT_EXPECT_EQ(sys_newlstat(path, &st), 0);
		KT_EXPECT_EQ(st.st_mode, c.mode);
		char target[16] = {};
		KT_EXPECT_EQ(sys_readlink(path, target, sizeof(target) - 1), 2);
		KT_EXPECT(!strcmp(target, "/f"));
		// A leading zero names no descriptor.
		sprintf(path, "/proc/self/fd/0%ld", c.fd);
		KT_EXPECT_EQ(sys_newlstat(path, &st), -ENOENT);
	}
	struct stat st;
	KT_EXPECT_EQ(sys_newlstat("/proc/self/fd/999", &st), -ENOENT);
	// A closed descriptor's link is gone at once (links are looked up again on every use).
	char path[32];
	sprintf(path, "/proc/self/fd/%ld", wo);
	sys_close((unsigned)wo);
	KT_EXPECT_EQ(sys_newlstat(path, &st), -ENOENT);
	sys_close((unsigned)ro);
	sys_close((unsigned)rw);
	sys_unlink("/f");
}

KTEST(proc_kernel_thread_status_stat_and_statm)
{
	proc_mounted p;
	char saved[sizeof(current->comm)];
	memcpy(saved, current->comm, sizeof(saved));
	strcpy(current->comm, "a\nb\\c");
	char *buf = page_buf();
	long n = read_file("/proc/self/status", buf, 8192);
	KT_EXPECT(n > 0);
	KT_EXPECT(!strncmp(buf, "Name:\ta\\nb\\\\c\nState:\tR (running)\n", 33));
	// A kernel thread has no address space: no Vm lines.
	KT_EXPECT(strstr(buf, "VmSize") == nullptr);
	KT_EXPECT(strstr(buf, "\nSigPnd:\t") != nullptr);
	char want[64];
	sprintf(want, "\nPid:\t%d\n", current->pid);
	KT_EXPECT(strstr(buf, want) != nullptr);
	n = read_file("/proc/self/stat", buf, 8192);
	sprintf(want, "%d (a\nb\\c) R ", current->pid);
	KT_EXPECT(!strncmp(buf, want, strlen(want)));
	// 39 fields: 38 spaces outside the name's parentheses, one inside none here.
	int spaces = 0;
	for (const char *c = strchr(buf, ')'); *c; ++c)
		spaces += *c == ' ';
	KT_EXPECT_EQ(spaces, 37);
	memcpy(current->comm, saved, sizeof(saved));
	n = read_file("/proc/self/statm", buf, 8192);
	KT_EXPECT(!strcmp(buf, "0 0 0 0 0 0 0\n"));
	// A read past the end answers 0.
	long fd = sys_open("/proc/self/status", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 5000, 0), 5000);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 100), 0);
	sys_close((unsigned)fd);
	free_buf(buf);
}

// A program that stops at checkpoint 1, so that its maps can be read while it lives.
USER_BLOB(proc_maps_prog, "	move	$20, $4\n"
			  "	li	$8, 1\n"
			  "	sw	$8, 0($20)\n"
			  "1:	lw	$9, 4($20)\n"
			  "	bne	$9, $8, 1b\n"
			  "	nop\n"
			  "	li	$4, 0\n"
			  "	li	$2, 4001\n"
			  "	syscall\n"
			  "2:	b	2b\n"
			  "	nop\n")

KTEST(proc_maps_read_in_small_pieces_equals_one_read)
{
	proc_mounted p;
	static const user_region regions[] = {
		{0x20000000, 4 * PAGE_SIZE, prot_read | prot_write, map_private},
		{0x30000000, 2 * PAGE_SIZE, prot_read, map_shared},
	};
	user_image img = {proc_maps_prog, proc_maps_prog_end, regions, 2};
	user_process up;
	KT_EXPECT(up.start(img));
	if (!up.tsk())
		return;
	KT_EXPECT(up.wait_checkpoint(1));
	char path[32];
	sprintf(path, "/proc/%d/maps", up.pid());
	char *whole = page_buf();
	char *pieces = page_buf();
	long n = read_file(path, whole, 8192);
	long m = read_file(path, pieces, 8192, 10);
	KT_EXPECT(n > 0);
	KT_EXPECT_EQ(m, n);
	KT_EXPECT(!strcmp(whole, pieces));
	KT_EXPECT(strstr(whole, "20000000-20004000 rw-p 00000000 00:00 0\n") != nullptr);
	// A shared anonymous region maps an unlinked file of the internal shared-memory filesystem.
	const char *shared_line = strstr(whole, "30000000-30002000 r--s 00000000 00:");
	KT_EXPECT(shared_line != nullptr);
	if (shared_line) {
		const char *end = strchr(shared_line, '\n');
		const char *name = strstr(shared_line, " /dev/zero (deleted)\n");
		KT_EXPECT(end && name && name + strlen(" /dev/zero (deleted)") == end);
	}
	// One line per region.
	int lines = 0;
	for (const char *c = whole; *c; ++c)
		lines += *c == '\n';
	int regions_now = 0;
	for (vm_area_struct *v = up.mm()->mmap; v; v = v->vm_next)
		regions_now++;
	KT_EXPECT_EQ(lines, regions_now);
	// statm: the written-to pages are not there yet; the code page is resident.
	sprintf(path, "/proc/%d/statm", up.pid());
	read_file(path, whole, 8192);
	KT_EXPECT(whole[0] != '0');
	up.resume(1);
	KT_EXPECT_EQ(up.wait_exit(), 0);
	free_buf(pieces);
	free_buf(whole);
}

KTEST(proc_environ_and_mem_are_checked_again_at_read_time)
{
	proc_mounted p;
	char buf[16];
	// Opened with the right to read them, then read by an identity without it: as after the
	// target executed a set-user-id program.
	long env = sys_open("/proc/self/environ", O_RDONLY, 0);
	long mem = sys_open("/proc/self/mem", O_RDONLY, 0);
	KT_EXPECT(env >= 0 && mem >= 0);
	KT_EXPECT_EQ(sys_read((unsigned)env, buf, sizeof(buf)), 0); // no address space: empty
	{
		as_user u(0);
		KT_EXPECT_EQ(sys_read((unsigned)env, buf, sizeof(buf)), -EACCES);
		KT_EXPECT_EQ(sys_read((unsigned)mem, buf, sizeof(buf)), -EACCES);
		KT_EXPECT_EQ(sys_open("/proc/self/environ", O_RDONLY, 0), -EACCES);
	}
	sys_close((unsigned)env);
	sys_close((unsigned)mem);
}

struct elf32_ehdr {
	u8 ident[16];
	u16 type, machine;
	u32 version, entry, phoff, shoff, flags;
	u16 ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct elf32_phdr {
	u32 type, offset, vaddr, paddr, filesz, memsz, flags, align;
};

KTEST(proc_kcore_header_and_memory)
{
	proc_mounted p;
	unsigned shown = 0, areas = 0;
	for (vmlist_entry *m = vmlist; m; m = m->next) {
		areas++;
		if (!(m->flags & vmlist_ioremap))
			shown++;
	}
	char *buf = page_buf();
	long fd = sys_open("/proc/kcore", O_RDONLY, 0);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 4096), 4096);
	elf32_ehdr eh;
	memcpy(&eh, buf, sizeof(eh));
	static const u8 ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
	KT_EXPECT(!memcmp(eh.ident, ident, 16));
	KT_EXPECT_EQ(eh.type, 4);
	KT_EXPECT_EQ(eh.machine, 8);
	KT_EXPECT_EQ(eh.version, 1);
	KT_EXPECT_EQ(eh.phoff, 52);
	KT_EXPECT_EQ(eh.ehsize, 52);
	KT_EXPECT_EQ(eh.phentsize, 32);
	KT_EXPECT_EQ(eh.phnum, shown + 2);
	u32 header = (52 + 32 * (areas + 2) + 272 + 144 + 16 + ((sizeof(task) + 3) & ~3u) + 4095) &
		     ~4095u;
	elf32_phdr note, load;
	memcpy(&note, buf + 52, 32);
	memcpy(&load, buf + 84, 32);
	KT_EXPECT_EQ(note.type, 4);
	KT_EXPECT_EQ(note.offset, 52 + 32 * (shown + 2));
	KT_EXPECT_EQ(note.filesz, 272 + 144 + 16 + ((sizeof(task) + 3) & ~3u));
	KT_EXPECT_EQ(load.type, 1);
	KT_EXPECT_EQ(load.offset, header);
	KT_EXPECT_EQ(load.vaddr, 0x80000000u);
	KT_EXPECT_EQ(load.filesz, high_memory - 0x80000000u);
	KT_EXPECT_EQ(load.flags, 7);
	KT_EXPECT_EQ(load.align, 4096);
	// The first note: "CORE", type 1, 256 bytes.
	u32 words[3];
	memcpy(words, buf + note.offset, 12);
	KT_EXPECT(words[0] == 4 && words[1] == 256 && words[2] == 1);
	KT_EXPECT(!memcmp(buf + note.offset + 12, "CORE", 4));
	// The process-information note names the file and carries the command line.
	const char *ps = buf + note.offset + 272 + 16;
	KT_EXPECT(ps[1] == 'R' && !strcmp(ps + 32, "vmtavro"));
	KT_EXPECT(!strncmp(ps + 48, saved_command_line, 16));
	// Memory from the first byte of the direct map on, and one byte in.
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, (long)header, 0), (long)header);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 8192), 8192);
	KT_EXPECT(!memcmp(buf, reinterpret_cast<void *>(0x80000000), 4096));
	KT_EXPECT(!memcmp(buf + 4096, reinterpret_cast<void *>(0x80001000), 4096));
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, (long)header + 1, 0), (long)header + 1);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 100), 100);
	KT_EXPECT(!memcmp(buf, reinterpret_cast<void *>(0x80000001), 100));
	// The banner, found where its address says.
	unsigned long at = reinterpret_cast<unsigned long>(tavro_banner) - 0x80000000u + header;
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, (long)at, 0), (long)at);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 16), 16);
	KT_EXPECT(!memcmp(buf, tavro_banner, 16));
	sys_close((unsigned)fd);
	// Without the raw-I/O capability, even the owner may not open it.
	u32 caps = current->cap_effective;
	current->cap_effective &= ~(1u << CAP_SYS_RAWIO);
	KT_EXPECT_EQ(sys_open("/proc/kcore", O_RDONLY, 0), -EPERM);
	current->cap_effective = caps;
	free_buf(buf);
}

// --- /proc/sys -----------------------------------------------------------------------------------

bool is_int_handler(sysctl_handler *h)
{
	return h == proc_dointvec || h == proc_dointvec_minmax || h == proc_dointvec_jiffies ||
	       h == proc_dointvec_bset || h == proc_doulongvec_minmax ||
	       h == proc_doulongvec_ms_jiffies_minmax;
}

struct sys_walk {
	int files = 0, ints = 0, strings = 0;
	char *text, *again;
};

// Every file of a table: read; written back unchanged; written with bad text (refused, nothing
// changed); a string written and put back.
void check_table(sys_walk &w, sysctl_table *table, char *path, size_t plen)
{
	for (; table->ctl_name; ++table) {
		if (!table->procname)
			continue;
		size_t len = plen + 1 + strlen(table->procname);
		path[plen] = '/';
		strcpy(path + plen + 1, table->procname);
		if (table->child) {
			check_table(w, table->child, path, len);
			continue;
		}
		if (!table->proc_handler)
			continue;
		w.files++;
		long n = read_file(path, w.text, 4096);
		if (n < 0) {
			if (!(table->mode & 0400))
				continue;
			// The route cache's flush file is for writing only: its handler refuses a
			// read, and a write of a delay flushes.
			if (n == -EINVAL && !strcmp(path, "/proc/sys/net/ipv4/route/flush")) {
				if (write_file(path, "0\n") != 2)
					ktest_fail(__FILE__, __LINE__, "%s: a flush was refused", path);
				continue;
			}
			ktest_fail(__FILE__, __LINE__, "%s: read %ld", path, n);
			continue;
		}
		bool writable = table->mode & 0200;
		if (!writable) {
			if (write_file(path, "1\n") != -EACCES)
				ktest_fail(__FILE__, __LINE__, "%s: a read-only file was written",
					   path);
			continue;
		}
		if (n == 0)
			continue;
		if (is_int_handler(table->proc_handler)) {
			w.ints++;
			long r = write_file(path, w.text);
			if (r != n)
				ktest_fail(__FILE__, __LINE__, "%s: write back %ld of %ld", path, r,
					   n);
			static const char *const bad[] = {"x\n", "12x\n", "-\n", "\n"};
			for (const char *b : bad) {
				r = write_file(path, b);
				if (r != -EINVAL)
					ktest_fail(__FILE__, __LINE__, "%s: '%s' gave %ld", path, b,
						   r);
			}
			read_file(path, w.again, 4096);
			if (strcmp(w.text, w.again))
				ktest_fail(__FILE__, __LINE__, "%s: %s became %s", path, w.text,
					   w.again);
		} else if (table->proc_handler != proc_dostring &&
			   table->proc_handler != proc_doutsstring) {
			// A handler of another subsystem's own: the text it gave is taken back.
			long r = write_file(path, w.text);
			if (r != n)
				ktest_fail(__FILE__, __LINE__, "%s: write back %ld of %ld", path, r,
					   n);
		} else {
			w.strings++;
			long r = write_file(path, "tavro-test\n");
			read_file(path, w.again, 4096);
			if (r != 11 || strcmp(w.again, "tavro-test\n"))
				ktest_fail(__FILE__, __LINE__, "%s: wrote %ld, read %s", path, r,
					   w.again);
			write_file(path, w.text);
			read_file(path, w.again, 4096);
			if (strcmp(w.text, w.again))
				ktest_fail(__FILE__, __LINE__, "%s: not restored: %s", path,
					   w.again);
		}
	}
}

KTEST(proc_sys_every_table_entry_read_written_and_refused)
{
	proc_mounted p;
	sys_walk w;
	w.text = page_buf();
	w.again = page_buf();
	char path[128] = "/proc/sys";
	check_table(w, root_table, path, strlen(path));
	KT_EXPECT(w.files > 40);
	KT_EXPECT(w.ints > 25);
	KT_EXPECT_EQ(w.strings, 2); // hostname and domainname
	// The texts the tables fix.
	KT_EXPECT_EQ(read_file("/proc/sys/kernel/printk", w.text, 4096), 8);
	KT_EXPECT(!strcmp(w.text, "7\t4\t1\t7\n"));
	KT_EXPECT_EQ(write_file("/proc/sys/kernel/printk", "5 6"), 3);
	read_file("/proc/sys/kernel/printk", w.text, 4096);
	KT_EXPECT(!strcmp(w.text, "5\t6\t1\t7\n"));
	write_file("/proc/sys/kernel/printk", "7 4 1 7");
	read_file("/proc/sys/kernel/ostype", w.text, 4096);
	KT_EXPECT(!strcmp(w.text, "Tavro\n"));
	// A value beyond the bounds is dropped.
	read_file("/proc/sys/fs/overflowuid", w.text, 4096);
	write_file("/proc/sys/fs/overflowuid", "70000");
	read_file("/proc/sys/fs/overflowuid", w.again, 4096);
	KT_EXPECT(!strcmp(w.text, w.again));
	// Without privilege: readable, not writable.
	// Without privilege (effective ids not 0, not in group 0): readable, not writable.
	{
		as_user u(0);
		int euid = current->euid, egid = current->egid;
		current->euid = current->egid = 1000;
		KT_EXPECT(read_file("/proc/sys/kernel/hostname", w.text, 4096) > 0);
		KT_EXPECT_EQ(write_file("/proc/sys/kernel/hostname", "x\n"), -EACCES);
		current->euid = euid;
		current->egid = egid;
	}
	free_buf(w.again);
	free_buf(w.text);
}

// Whether the kernel log holds the text among what was logged from index `from` on.
bool logged_since(u32 from, const char *text)
{
	size_t len = strlen(text);
	for (u32 i = from; i + len <= log_end; i++) {
		size_t k = 0;
		while (k < len && log_buf[(i + k) & LOG_BUF_MASK] == text[k])
			k++;
		if (k == len)
			return true;
	}
	return false;
}

KTEST(proc_entry_tree_registration_and_removal)
{
	proc_mounted p;
	KT_EXPECT(create_proc_entry("nosuchdir/x", 0, nullptr) == nullptr);
	KT_EXPECT(create_proc_entry("", 0, nullptr) == nullptr);
	u32 links = proc_root.link_count;
	proc_entry *dir = proc_mkdir("ktestdir", nullptr);
	KT_EXPECT(dir != nullptr);
	if (!dir)
		return;
	KT_EXPECT_EQ(proc_root.link_count, links + 1);
	proc_entry *a = create_proc_entry("ktestdir/a", 0, nullptr);
	proc_entry *b = create_proc_entry("b", 0, dir);
	KT_EXPECT(a && b && dir->first_child == b && b->next == a);
	KT_EXPECT(a && a->mode == (S_IFREG | 0444));
	KT_EXPECT(b && b->inode_number >= 4096 && b->inode_number < 8192);
	char buf[32];
	// An entry without hooks reads as empty; writing one without write_proc is EIO.
	KT_EXPECT_EQ(read_file("/proc/ktestdir/a", buf, sizeof(buf)), 0);
	long fd = sys_open("/proc/ktestdir/b", O_RDWR, 0); // the superuser passes mode 0444
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(sys_write((unsigned)fd, "1", 1), -EIO);
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 0, 2), -EINVAL);
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 3, 0), 3);
	sys_close((unsigned)fd);
	proc_symlink("l", dir, "a");
	char target[8] = {};
	KT_EXPECT_EQ(sys_readlink("/proc/ktestdir/l", target, 7), 1);
	KT_EXPECT(!strcmp(target, "a"));
	// Removing while open: the open file loses its operations, the entry is freed at the
	// last release.
	fd = sys_open("/proc/ktestdir/a", O_RDONLY, 0);
	KT_EXPECT(fd >= 0);
	u32 from = log_end;
	remove_proc_entry("a", dir);
	KT_EXPECT(logged_since(from, "remove_proc_entry: ktestdir/a busy, count=1\n"));
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, sizeof(buf)), -EINVAL);
	from = log_end;
	sys_close((unsigned)fd);
	KT_EXPECT(logged_since(from, "de_put: deferred delete of a\n"));
	struct stat st;
	KT_EXPECT_EQ(sys_newstat("/proc/ktestdir/a", &st), -ENOENT);
	remove_proc_entry("b", dir);
	remove_proc_entry("l", dir);
	remove_proc_entry("nosuch", dir);
	KT_EXPECT(dir->first_child == nullptr);
	remove_proc_entry("ktestdir", nullptr);
	KT_EXPECT_EQ(proc_root.link_count, links);
	KT_EXPECT_EQ(sys_newstat("/proc/ktestdir", &st), -ENOENT);
}

KTEST(proc_mount_options)
{
	struct {
		const char *options;
		int result;
		u32 uid, gid;
	} const cases[] = {
		{"uid=100,gid=200", 1, 100, 200}, {"uid=abc", 0, 0, 0},
		{"foo,uid=5", 1, 0, 0},           {"uid=", 0, 0, 0},
		{"gid=0x10", 1, 0, 16},           {"uid=010", 1, 8, 0},
	};
	for (const auto &c : cases) {
		char text[32];
		strcpy(text, c.options);
		u32 uid = 99, gid = 99;
		int r = parse_options(text, &uid, &gid);
		if (r != c.result || uid != c.uid || gid != c.gid)
			ktest_fail(__FILE__, __LINE__, "%s: %d %u %u", c.options, r, uid, gid);
	}
}

} // namespace

namespace {
// Bytes on the serial line for a host-side check: "procdump NAME OFFSET HEX" lines of 64 bytes.
void dump_hex(const char *name, unsigned long offset, const char *bytes, long n)
{
	static const char digits[] = "0123456789abcdef";
	for (long at = 0; at < n; at += 64) {
		char line[129];
		long len = n - at < 64 ? n - at : 64;
		for (long k = 0; k < len; ++k) {
			line[2 * k] = digits[(u8)bytes[at + k] >> 4];
			line[2 * k + 1] = digits[(u8)bytes[at + k] & 15];
		}
		line[2 * len] = 0;
		printk(KERN_INFO "procdump %s %lx %s\n", name, offset + (unsigned long)at, line);
	}
}

// kcore's header area and the page that holds jiffies, /proc/mounts, and the caller's stat and
// status, for the host's readelf, gdb and findmnt and a parse of the texts
// (tests/boot/proc_check.py).
KTEST(proc_kcore_and_mounts_dumped_for_the_host)
{
	proc_mounted p;
	char *buf = page_buf();
	long fd = sys_open("/proc/kcore", O_RDONLY, 0);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 4096), 4096);
	dump_hex("kcore", 0, buf, 4096);
	elf32_phdr load;
	memcpy(&load, buf + 84, 32);
	unsigned long addr = reinterpret_cast<unsigned long>(&jiffies) & PAGE_MASK;
	unsigned long at = load.offset + addr - 0x80000000u;
	unsigned long before = jiffies;
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, (long)at, 0), (long)at);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 4096), 4096);
	unsigned long after = jiffies;
	dump_hex("kcore", at, buf, 4096);
	// The page of the version banner too (its first 16 bytes, which may end on the next page),
	// for gdb to read the string at its symbol.
	unsigned long text = reinterpret_cast<unsigned long>(tavro_banner);
	for (unsigned long page = text & PAGE_MASK; page < text + 16; page += PAGE_SIZE) {
		at = load.offset + page - 0x80000000u;
		KT_EXPECT_EQ(sys_lseek((unsigned)fd, (long)at, 0), (long)at);
		KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 4096), 4096);
		dump_hex("kcore", at, buf, 4096);
	}
	sys_close((unsigned)fd);
	printk(KERN_INFO "procdump jiffies %lu %lu\n", before, after);
	long n = read_file("/proc/mounts", buf, 8192);
	KT_EXPECT(n > 0 && strstr(buf, " /proc proc ") != nullptr);
	dump_hex("mounts", 0, buf, n);
	// A process's status texts, for a parse that follows their formats.
	n = read_file("/proc/self/stat", buf, 8192);
	dump_hex("stat", 0, buf, n);
	n = read_file("/proc/self/status", buf, 8192);
	dump_hex("status", 0, buf, n);
	free_buf(buf);
}
} // namespace

namespace {
// A producer with a long text (the offset's low byte, repeated), recording its calls.
int hook_counts[8], hook_calls;
int long_text_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	if (hook_calls < 8)
		hook_counts[hook_calls] = count;
	hook_calls++;
	constexpr long text_len = 10000;
	long n = text_len - off < count ? text_len - off : count;
	for (long k = 0; k < n; ++k)
		page[k] = (char)(off + k);
	*start = page;
	if (off + n >= text_len)
		*eof = 1;
	return (int)(n < 0 ? 0 : n);
}

// Counts records, not bytes: each call returns 3 bytes and moves the position by 1.
int record_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	if (off >= 4) {
		*eof = 1;
		return 0;
	}
	page[0] = (char)('a' + off);
	page[1] = '-';
	page[2] = '\n';
	*start = reinterpret_cast<char *>(1);
	return 3;
}

int short_get_info(char *page, char **, long off, int length)
{
	hook_calls++;
	// The whole text from offset 0: 5 bytes.
	memcpy(page, "12345", 5);
	return 5;
}
} // namespace

KTEST(proc_file_read_chunks_and_start_protocols)
{
	proc_mounted p;
	proc_entry *e =
		create_proc_read_entry("ktest_long", 0, nullptr, long_text_read_proc, nullptr);
	proc_entry *r =
		create_proc_read_entry("ktest_records", 0, nullptr, record_read_proc, nullptr);
	proc_entry *g = create_proc_entry("ktest_info", 0, nullptr);
	KT_EXPECT(e && r && g);
	if (!e || !r || !g)
		return;
	g->get_info = short_get_info;
	char *buf = page_buf();
	hook_calls = 0;
	long fd = sys_open("/proc/ktest_long", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 5000), 5000);
	KT_EXPECT_EQ(hook_calls, 2);
	KT_EXPECT_EQ(hook_counts[0], 3072);
	KT_EXPECT_EQ(hook_counts[1], 1928);
	bool right = true;
	for (int k = 0; k < 5000; ++k)
		right &= buf[k] == (char)k;
	KT_EXPECT(right);
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 0, 1), 5000);
	sys_close((unsigned)fd);
	// Records: three bytes per call, the position one per call.
	fd = sys_open("/proc/ktest_records", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 100), 12);
	buf[12] = 0;
	KT_EXPECT(!strcmp(buf, "a-\nb-\nc-\nd-\n"));
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 0, 1), 4);
	// A producer that makes more than the read asks for (three bytes when one is left)
	// gives no more than was asked: the rest of the buffer stays as it was.
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 0, 0), 0);
	memset(buf, 'x', 16);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 4), 4);
	KT_EXPECT(!memcmp(buf, "a-\nbxxxxx", 9));
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 0, 1), 2);
	sys_close((unsigned)fd);
	// get_info giving fewer bytes than asked ends the read after one call; the text from
	// offset 0 is returned from the position on.
	hook_calls = 0;
	fd = sys_open("/proc/ktest_info", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 2, 0), 2);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 100), 3);
	KT_EXPECT(!memcmp(buf, "345", 3));
	KT_EXPECT_EQ(hook_calls, 1);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 100), 0);
	sys_close((unsigned)fd);
	// Positions past 2 GiB are past the end of every text: none reads the bytes before the
	// page (a negative offset) or the text again (the low 32 bits).
	static const char *const names[] = {"/proc/ktest_info", "/proc/ktest_long",
					    "/proc/ktest_records", "/proc/uptime", "/proc/misc"};
	static const s64 far[] = {0x80000000ll, 0xc0000000ll, 0xffffff00ll, 0x100000000ll,
				  0x100000002ll};
	for (const char *name : names) {
		fd = sys_open(name, O_RDONLY, 0);
		for (s64 pos : far) {
			file *f = fget((unsigned)fd);
			f->f_pos = pos;
			fput(f);
			long n = sys_read((unsigned)fd, buf, 256);
			if (n != 0)
				ktest_fail(__FILE__, __LINE__, "%s at %llx: %ld bytes", name, pos,
					   n);
		}
		sys_close((unsigned)fd);
	}
	remove_proc_entry("ktest_long", nullptr);
	remove_proc_entry("ktest_records", nullptr);
	remove_proc_entry("ktest_info", nullptr);
	free_buf(buf);
}

KTEST(proc_meminfo_links_and_process_directory)
{
	proc_mounted p;
	char *buf = page_buf();
	read_file("/proc/meminfo", buf, 8192);
	KT_EXPECT(!strncmp(
		buf, "        total:    used:    free:  shared: buffers:  cached:\nMem:  ", 66));
	sysinfo si;
	si_meminfo(&si);
	char want[64];
	sprintf(want, "\nMemTotal:     %8lu kB\n", si.totalram * 4);
	KT_EXPECT(strstr(buf, want) != nullptr);
	// The caller's root and working directory are the test filesystem's root.
	char link[16] = {};
	KT_EXPECT_EQ(sys_readlink("/proc/self/cwd", link, 15), 1);
	KT_EXPECT(!strcmp(link, "/"));
	KT_EXPECT_EQ(sys_readlink("/proc/self/root", link, 15), 1);
	// Another user's links are closed without the access-override capability.
	{
		as_user u(0);
		KT_EXPECT_EQ(sys_readlink("/proc/1/cwd", link, 15), -EACCES);
	}
	// A kernel thread has no program: exe is not found.
	KT_EXPECT_EQ(sys_readlink("/proc/self/exe", link, 15), -ENOENT);
	// The directory lists its eleven entries in their order.
	long fd = sys_open("/proc/self", O_RDONLY, 0);
	long n = sys_getdents64((unsigned)fd, buf, 8192);
	sys_close((unsigned)fd);
	char names[200] = {};
	for (long at = 0; at < n;) {
		u16 reclen;
		memcpy(&reclen, buf + at + 16, 2);
		strcat(names, buf + at + 19);
		strcat(names, " ");
		at += reclen;
	}
	KT_EXPECT(
		!strcmp(names, ". .. fd environ status cmdline stat statm maps mem cwd root exe "));
	free_buf(buf);
}

namespace {
int driver_read_proc(char *page, char **start, long off, int count, int *eof, void *data)
{
	int len = sprintf(page, "driver %s\n", static_cast<tty_driver *>(data)->driver_name);
	return proc_calc_metrics(page, start, off, count, eof, len);
}
} // namespace

KTEST(proc_tty_drivers_ldiscs_and_driver_files)
{
	proc_mounted p;
	char *buf = page_buf();
	read_file("/proc/tty/drivers", buf, 8192, 13);
	const char *m = strstr(buf, "pty_master ");
	KT_EXPECT(m != nullptr);
	if (m) {
		const char *eol = strchr(m, '\n');
		KT_EXPECT(eol && eol - m > 10 && !strncmp(eol - 11, " pty:master", 11));
	}
	read_file("/proc/tty/ldiscs", buf, 8192);
	KT_EXPECT(strstr(buf, "n_tty       0\n") != nullptr);
	// A driver gets a file under tty/driver only with a /proc handler, once.
	tty_driver with = {}, without = {};
	with.driver_name = "ktestdrv";
	with.read_proc = driver_read_proc;
	without.driver_name = "ktestnone";
	proc_tty_register_driver(&with);
	proc_tty_register_driver(&with);
	proc_tty_register_driver(&without);
	KT_EXPECT(without.proc_entry == nullptr);
	int files = 0;
	for (proc_entry *e = proc_tty_driver->first_child; e; e = e->next)
		files += !strcmp(e->name, "ktestdrv");
	KT_EXPECT_EQ(files, 1);
	read_file("/proc/tty/driver/ktestdrv", buf, 8192);
	KT_EXPECT(!strcmp(buf, "driver ktestdrv\n"));
	proc_tty_unregister_driver(&with);
	KT_EXPECT(with.proc_entry == nullptr);
	struct stat st;
	KT_EXPECT_EQ(sys_newstat("/proc/tty/driver/ktestdrv", &st), -ENOENT);
	free_buf(buf);
}

KTEST(proc_irq_slabinfo_and_profile)
{
	proc_mounted p;
	char *buf = page_buf();
	// /proc/irq: the mask file, and a directory for the timer's line.
	KT_EXPECT_EQ(read_file("/proc/irq/prof_cpu_mask", buf, 8192), 9);
	KT_EXPECT(!strcmp(buf, "ffffffff\n"));
	KT_EXPECT_EQ(write_file("/proc/irq/prof_cpu_mask", "f0z"), 3);
	read_file("/proc/irq/prof_cpu_mask", buf, 8192);
	KT_EXPECT(!strcmp(buf, "000000f0\n"));
	KT_EXPECT_EQ(write_file("/proc/irq/prof_cpu_mask", ""), -EINVAL);
	// Only the first 8 bytes are read as digits; the whole count is taken.
	KT_EXPECT_EQ(write_file("/proc/irq/prof_cpu_mask", "12345678abc"), 11);
	KT_EXPECT_EQ(prof_cpu_mask, 0x12345678u);
	// The producer needs room for the whole line: with less it answers -EINVAL, which the
	// generic read, finding no start pointer, takes as the end of the text.
	KT_EXPECT_EQ(read_file("/proc/irq/prof_cpu_mask", buf, 9), 0);
	write_file("/proc/irq/prof_cpu_mask", "ffffffff");
	KT_EXPECT_EQ(prof_cpu_mask, 0xffffffffu);
	struct stat st;
	KT_EXPECT_EQ(sys_newstat("/proc/irq/prof_cpu_mask", &st), 0);
	KT_EXPECT_EQ(st.st_mode, S_IFREG | 0600);
	KT_EXPECT_EQ(st.st_nlink, 1);
	KT_EXPECT_EQ(sys_newstat("/proc/irq/7", &st), 0);
	KT_EXPECT_EQ(st.st_mode, S_IFDIR | 0555);
	// A directory for every wired line, whether it has handlers or not; none past them.
	KT_EXPECT_EQ(sys_newstat("/proc/irq/0", &st), 0);
	KT_EXPECT_EQ(sys_newstat("/proc/irq/71", &st), 0);
	KT_EXPECT_EQ(sys_newstat("/proc/irq/72", &st), -ENOENT);
	KT_EXPECT_EQ(sys_newstat("/proc/irq/127", &st), -ENOENT);
	// slabinfo: read whole, and in pieces that each ask the producer again.
	long whole = read_file("/proc/slabinfo", buf, 8192);
	KT_EXPECT(whole > 1000);
	KT_EXPECT(!strncmp(buf, "slabinfo - version: 1.1\n", 24));
	char *pieces = page_buf();
	long n = read_file("/proc/slabinfo", pieces, 8192, 100);
	KT_EXPECT_EQ(n, whole);
	KT_EXPECT(!strncmp(pieces, buf, 24));
	// The profile is there only when the boot asked for it.
	long fd = sys_open("/proc/profile", O_RDWR, 0);
	if (!prof_shift) {
		KT_EXPECT_EQ(fd, -ENOENT);
	} else {
		KT_EXPECT(fd >= 0);
		prof_buffer[0] = 0x44332211;
		KT_EXPECT_EQ(sys_lseek((unsigned)fd, 2, 0), 2);
		KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 6), 6);
		u32 step = 1u << prof_shift;
		KT_EXPECT(!memcmp(buf, reinterpret_cast<char *>(&step) + 2, 2));
		KT_EXPECT(!memcmp(buf + 2, "\x11\x22\x33\x44", 4));
		KT_EXPECT_EQ(sys_write((unsigned)fd, "anything", 8), 8);
		KT_EXPECT_EQ(prof_buffer[0], 0);
		sys_close((unsigned)fd);
	}
	free_buf(pieces);
	free_buf(buf);
}

namespace {
struct maps_case {
	file *f;
	char *text;
	long n;
};

// In a space of its own: a file mapped shared, read-only, one page in, and the space's maps.
int map_and_read_maps(void *arg)
{
	auto *c = static_cast<maps_case *>(arg);
	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long a = do_mmap_pgoff(c->f, 0x30000000, 2 * PAGE_SIZE, prot_read,
					map_shared | map_fixed, 1);
	up_write(&mm->mmap_sem);
	if (a != 0x30000000)
		return 1;
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS); // names and buffers in kernel memory
	c->n = read_file("/proc/self/maps", c->text, 8192, 10);
	set_fs(old);
	return 0;
}
} // namespace

KTEST(proc_maps_line_of_a_file_mapping)
{
	page_file pf(4 * 4096);
	{
		semaphore_guard g(&mount_sem);
		graft_tree(pf.ns.mnt, root_vfsmnt->mnt_root, root_vfsmnt);
	}
	KT_EXPECT_EQ(sys_mkdir("/proc", 0555), 0);
	KT_EXPECT_EQ(sys_mount("proc", "/proc", "proc", 0, nullptr), 0);
	long fd = pf.open(O_RDONLY);
	maps_case c = {fget((unsigned)fd), page_buf(), 0};
	KT_EXPECT_EQ(run_in_new_space(map_and_read_maps, &c), 0);
	fput(c.f);
	sys_close((unsigned)fd);
	// The line: addresses, permissions, the offset in bytes, the device, the inode, spaces up to
	// 49 characters, then the path and a line feed.
	const char *line = strstr(c.text, "30000000-30002000 r--s 00001000 ");
	if (!line)
		ktest_fail(__FILE__, __LINE__, "maps (%ld): %s", c.n, c.text);
	if (line) {
		char want[64];
		int len = sprintf(want, "30000000-30002000 r--s 00001000 %s %lu",
				  kdevname(pf.i->i_dev), (unsigned long)pf.i->i_ino);
		KT_EXPECT(!strncmp(line, want, (size_t)len));
		bool spaces = true;
		for (int k = len; k < 49; ++k)
			spaces &= line[k] == ' ';
		KT_EXPECT(spaces);
		KT_EXPECT(!strncmp(line + 49, "/f\n", 3));
	}
	sys_umount("/proc", 0);
	free_buf(c.text);
	semaphore_guard g(&mount_sem);
	umount_tree(pf.ns.mnt);
}

KTEST(proc_locks_lists_a_held_flock)
{
	proc_mounted p;
	char buf[512];
	KT_EXPECT_EQ(read_file("/proc/locks", buf, sizeof(buf)), 0);
	KT_EXPECT_EQ(sys_mknod("/locked", S_IFREG | 0644, 0), 0);
	long fd = sys_open("/locked", O_RDWR, 0);
	KT_EXPECT_EQ(sys_flock((unsigned)fd, LOCK_EX), 0);
	long n = read_file("/proc/locks", buf, sizeof(buf));
	char want[64];
	sprintf(want, "1: FLOCK  ADVISORY  WRITE %d ", current->pid);
	KT_EXPECT(n > 0 && !strncmp(buf, want, strlen(want)));
	// Read in pieces, the text is the same.
	char again[512];
	KT_EXPECT_EQ(read_file("/proc/locks", again, sizeof(again), 5), n);
	KT_EXPECT(!strcmp(buf, again));
	sys_close((unsigned)fd);
	KT_EXPECT_EQ(read_file("/proc/locks", buf, sizeof(buf)), 0);
	sys_unlink("/locked");
}

namespace {
// The names, inode numbers and types of a directory listing, in order (allocated by the test:
// several are live at once, too many for the kernel stack).
struct listing {
	int n;
	char name[96][24];
	u32 ino[96];
	u8 type[96];
	void load(const char *path)
	{
		n = 0;
		char *buf = page_buf();
		long fd = sys_open(path, O_RDONLY, 0);
		long len = fd < 0 ? fd : sys_getdents64((unsigned)fd, buf, 8192);
		if (fd >= 0)
			sys_close((unsigned)fd);
		for (long at = 0; at < len && n < 96; n++) {
			u16 reclen;
			u64 ino64;
			memcpy(&ino64, buf + at, 8);
			memcpy(&reclen, buf + at + 16, 2);
			ino[n] = (u32)ino64;
			type[n] = (u8)buf[at + 18];
			strncpy(name[n], buf + at + 19, sizeof(name[n]) - 1);
			name[n][sizeof(name[n]) - 1] = 0;
			at += reclen;
		}
		free_buf(buf);
	}
	int find(const char *what) const
	{
		for (int k = 0; k < n; k++)
			if (!strcmp(name[k], what))
				return k;
		return -1;
	}
};
} // namespace

// The root's fixed entries after the boot's own come newest first: the directories made last,
// then the root files in the reverse of their creation; "self" and the process ids follow, each
// with its inode number and type. A process directory, its entries and its descriptor links
// carry the modes, link counts and numbers of their kinds.
KTEST(proc_root_listing_order_and_process_entries)
{
	proc_mounted p;
	listing *lists = static_cast<listing *>(vmalloc(3 * sizeof(listing)));
	KT_EXPECT(lists);
	if (!lists)
		return;
	listing &ls_root = lists[0], &ls_dir = lists[1], &ls_fds = lists[2];
	ls_root.load("/proc");
	static const char *const boot_order[] = {
		"bus",        "tty",      "driver",  "fs",          "sys",    "sysvipc", "net",
		"slabinfo",   "kcore",    "cpuinfo", "mounts",      "kmsg",   "execdomains",
		"iomem",      "swaps",    "locks",   "cmdline",     "ioports", "dma",
		"filesystems", "interrupts", "partitions", "devices", "stat",   "version",
		"meminfo",    "uptime",   "loadavg",
	};
	int at = ls_root.find("bus");
	KT_EXPECT(at >= 2);
	int profile = ls_root.find("profile") >= 0 ? 1 : 0; // only with the boot option
	for (unsigned k = 0; at >= 0 && k < sizeof(boot_order) / sizeof(boot_order[0]); k++) {
		int want = at + (int)k + (k >= 8 ? profile : 0);
		if (want >= ls_root.n || strcmp(ls_root.name[want], boot_order[k])) {
			printk("# /proc listing: %s not at %d\n", boot_order[k], want);
			KT_EXPECT(false);
			break;
		}
		KT_EXPECT_EQ(ls_root.type[want], k < 7 ? 4 : 8);
		KT_EXPECT(ls_root.ino[want] >= 4096 && ls_root.ino[want] < 8192);
	}
	int self = ls_root.find("self");
	KT_EXPECT_EQ(self, at + 28 + profile);
	KT_EXPECT_EQ(ls_root.ino[self], 2);
	KT_EXPECT_EQ(ls_root.type[self], 10);
	KT_EXPECT(!strcmp(ls_root.name[self + 1], "1"));
	KT_EXPECT_EQ(ls_root.ino[self + 1], (1u << 16) | 2);
	KT_EXPECT_EQ(ls_root.type[self + 1], 4);
	KT_EXPECT_EQ(ls_root.name[0][0], '.');
	KT_EXPECT_EQ(ls_root.ino[0], 1);

	struct stat st;
	KT_EXPECT_EQ(sys_newlstat("/proc/self", &st), 0);
	KT_EXPECT_EQ(st.st_mode, S_IFLNK | 0777);
	KT_EXPECT_EQ(st.st_ino, 2);
	KT_EXPECT_EQ(st.st_size, 64);
	char pid_dir[32];
	int pid = current->pid;
	sprintf(pid_dir, "/proc/%d", pid);
	KT_EXPECT_EQ(sys_newstat(pid_dir, &st), 0);
	KT_EXPECT_EQ(st.st_mode, S_IFDIR | 0555);
	KT_EXPECT_EQ(st.st_nlink, 3);
	KT_EXPECT_EQ(st.st_ino, ((u32)pid << 16) | 2);
	KT_EXPECT_EQ(st.st_uid, (u32)current->euid);
	// Each entry: its mode and its type in the inode number.
	static const struct {
		const char *name;
		u32 mode, type;
	} entries[] = {
		{"fd", S_IFDIR | 0500, 8},     {"environ", S_IFREG | 0400, 9},
		{"status", S_IFREG | 0444, 3}, {"cmdline", S_IFREG | 0444, 10},
		{"stat", S_IFREG | 0444, 11},  {"statm", S_IFREG | 0444, 12},
		{"maps", S_IFREG | 0444, 13},  {"mem", S_IFREG | 0600, 4},
		{"cwd", S_IFLNK | 0777, 5},    {"root", S_IFLNK | 0777, 6},
		{"exe", S_IFLNK | 0777, 7},
	};
	ls_dir.load("/proc/self");
	for (unsigned k = 0; k < sizeof(entries) / sizeof(entries[0]); k++) {
		char path[48];
		sprintf(path, "/proc/self/%s", entries[k].name);
		KT_EXPECT_EQ(sys_newlstat(path, &st), 0);
		KT_EXPECT_EQ(st.st_mode, entries[k].mode);
		KT_EXPECT_EQ(st.st_ino, ((u32)pid << 16) | entries[k].type);
		KT_EXPECT_EQ(ls_dir.ino[2 + k], ((u32)pid << 16) | entries[k].type);
		KT_EXPECT_EQ(ls_dir.type[2 + k], entries[k].mode >> 12);
	}
	KT_EXPECT_EQ(sys_newstat("/proc/self/fd", &st), 0);
	KT_EXPECT_EQ(st.st_nlink, 2);
	KT_EXPECT_EQ(ls_dir.ino[1], 1); // ".." of a process directory is the root's

	// The descriptor directory: "..", then each open descriptor as a link.
	long fd = sys_open("/proc/uptime", O_RDONLY, 0);
	KT_EXPECT(fd >= 0);
	ls_fds.load("/proc/self/fd");
	KT_EXPECT_EQ(ls_fds.ino[1], ((u32)pid << 16) | 2);
	char name[12];
	sprintf(name, "%ld", fd);
	int k = ls_fds.find(name);
	KT_EXPECT(k >= 2);
	if (k >= 2) {
		KT_EXPECT_EQ(ls_fds.ino[k], ((u32)pid << 16) | (0x8000u + (u32)fd));
		KT_EXPECT_EQ(ls_fds.type[k], 10);
	}
	char path[48], link[32] = {};
	sprintf(path, "/proc/self/fd/%ld", fd);
	KT_EXPECT_EQ(sys_newlstat(path, &st), 0);
	KT_EXPECT_EQ(st.st_mode, S_IFLNK | 0500); // open for reading only
	KT_EXPECT_EQ(sys_readlink(path, link, 31), 12);
	KT_EXPECT(!strcmp(link, "/proc/uptime"));
	sys_close((unsigned)fd);
	KT_EXPECT_EQ(sys_newlstat(path, &st), -ENOENT);
	// Another process's memory without tracing it: no such process.
	int other = 0;
	task *t;
	for_each_task (t)
		if (t->pid && t != current && !other)
			other = t->pid;
	sprintf(path, "/proc/%d/mem", other);
	long mem = sys_open(path, O_RDONLY, 0);
	KT_EXPECT(mem >= 0);
	if (mem >= 0) {
		char b[4];
		KT_EXPECT_EQ(sys_read((unsigned)mem, b, 4), -ESRCH);
		sys_close((unsigned)mem);
	}
	KT_EXPECT_EQ(sys_newstat("/proc/999999", &st), -ENOENT);
	KT_EXPECT_EQ(sys_newstat("/proc/self/nosuch", &st), -ENOENT);
	vfree(lists);
}

// A /proc/sysvipc listing longer than a page is read whole through several calls of its hook:
// one large read and reads of 7 and of 1000 bytes give the same text, with every array once.
KTEST(proc_sysvipc_listing_longer_than_a_page_reads_the_same_in_pieces)
{
	proc_mounted p;
	// Allocated here: a static buffer of the test image takes its pages from every later test.
	constexpr unsigned size = 12288;
	char *sysvipc_whole = static_cast<char *>(vmalloc(2 * size));
	KT_EXPECT(sysvipc_whole);
	if (!sysvipc_whole)
		return;
	char *sysvipc_pieces = sysvipc_whole + size;
	constexpr int arrays = 60; // about 90 bytes a line
	long ids[arrays];
	for (int k = 0; k < arrays; k++)
		ids[k] = sys_semget(0x7100 + k, 1, IPC_CREAT | 0600);
	long n = read_file("/proc/sysvipc/sem", sysvipc_whole, size, 8192);
	KT_EXPECT(n > 4096);
	static const long steps[] = {7, 1000};
	for (long step : steps) {
		long m = read_file("/proc/sysvipc/sem", sysvipc_pieces, size, step);
		KT_EXPECT_EQ(m, n);
		KT_EXPECT(!strcmp(sysvipc_pieces, sysvipc_whole));
	}
	int lines = 0;
	for (const char *c = sysvipc_whole; *c; c++)
		lines += *c == '\n';
	for (int k = 0; k < arrays; k++) {
		char want[32];
		sprintf(want, "%10d %10ld  ", 0x7100 + k, ids[k]);
		const char *at = strstr(sysvipc_whole, want);
		KT_EXPECT(at && !strstr(at + 1, want));
	}
	KT_EXPECT(lines >= arrays + 1);
	for (int k = 0; k < arrays; k++)
		KT_EXPECT_EQ(sys_semctl((int)ids[k], 0, IPC_RMID, 0), 0);
	vfree(sysvipc_whole);
}

// A process's files belong to its effective user and group while it is dumpable and to root
// when it is not; its directory carries its effective ids either way.
KTEST(proc_process_files_owned_by_the_effective_ids_while_dumpable)
{
	proc_mounted p;
	user_image img = {proc_maps_prog, proc_maps_prog_end};
	user_process up;
	KT_EXPECT(up.start(img));
	if (!up.tsk())
		return;
	KT_EXPECT(up.wait_checkpoint(1));
	task *t = up.tsk();
	int euid = t->euid, egid = t->egid;
	u32 dumpable = up.mm()->dumpable;
	t->euid = 1000;
	t->egid = 1001;
	char dir[32], status[48], stat_file[48];
	sprintf(dir, "/proc/%d", up.pid());
	sprintf(status, "/proc/%d/status", up.pid());
	sprintf(stat_file, "/proc/%d/stat", up.pid());
	struct stat st;
	for (u32 d = 0; d < 2; d++) {
		up.mm()->dumpable = d;
		KT_EXPECT_EQ(sys_newstat(dir, &st), 0);
		KT_EXPECT(st.st_uid == 1000 && st.st_gid == 1001);
		KT_EXPECT_EQ(sys_newstat(status, &st), 0);
		KT_EXPECT_EQ(st.st_uid, d ? 1000u : 0u);
		KT_EXPECT_EQ(st.st_gid, d ? 1001u : 0u);
		KT_EXPECT_EQ(sys_newstat(stat_file, &st), 0);
		KT_EXPECT_EQ(st.st_uid, d ? 1000u : 0u);
	}
	up.mm()->dumpable = dumpable;
	t->euid = euid;
	t->egid = egid;
	up.resume(1);
	KT_EXPECT_EQ(up.wait_exit(), 0);
}

// kcore with vmalloc areas: an ordinary area gets a program header at its address and reads as
// its bytes (its guard page as zeros); a device area gets none, is left out of the header
// count and reads as zeros; the file ends at the end of the last area, where reads stop.
KTEST(proc_kcore_vmalloc_and_device_areas)
{
	proc_mounted p;
	u8 *v = static_cast<u8 *>(vmalloc(2 * PAGE_SIZE));
	vmlist_entry *dev = get_vm_area(PAGE_SIZE, vmlist_ioremap);
	char *buf = page_buf();
	KT_EXPECT(v && dev && buf);
	if (!v || !dev || !buf) {
		if (v)
			vfree(v);
		if (dev)
			vfree(dev->addr);
		if (buf)
			free_buf(buf);
		return;
	}
	for (unsigned k = 0; k < 2 * PAGE_SIZE; k++)
		v[k] = (u8)(k * 7 + 3);
	u32 areas = 0, shown = 0;
	unsigned long end = 0;
	for (vmlist_entry *m = vmlist; m; m = m->next) {
		areas++;
		shown += !(m->flags & vmlist_ioremap);
		unsigned long e = reinterpret_cast<unsigned long>(m->addr) + m->size;
		end = e > end ? e : end;
	}
	const u32 notes = 272 + 144 + 16 + ((sizeof(task) + 3) & ~3u);
	const u32 header = (52 + 32 * (areas + 2) + notes + 4095) & ~4095u;
	const unsigned long size = header + end - 0x80000000u;
	const unsigned long va = reinterpret_cast<unsigned long>(v);
	const unsigned long da = reinterpret_cast<unsigned long>(dev->addr);

	long fd = sys_open("/proc/kcore", O_RDONLY, 0);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 4096), 4096);
	elf32_ehdr eh;
	memcpy(&eh, buf, sizeof(eh));
	KT_EXPECT_EQ(eh.phnum, shown + 2);
	elf32_phdr note;
	memcpy(&note, buf + 52, 32);
	KT_EXPECT_EQ(note.offset, 52 + 32 * (shown + 2));
	bool found = false, device_shown = false;
	for (unsigned i = 2; i < eh.phnum && 52 + 32 * (i + 1) <= 4096; i++) {
		elf32_phdr ph;
		memcpy(&ph, buf + 52 + 32 * i, 32);
		device_shown |= ph.vaddr == da;
		if (ph.vaddr != va)
			continue;
		found = true;
		KT_EXPECT_EQ(ph.type, 1);
		KT_EXPECT_EQ(ph.offset, va - 0x80000000u + header);
		KT_EXPECT_EQ(ph.paddr, va - 0x80000000u);
		KT_EXPECT_EQ(ph.filesz, 3 * PAGE_SIZE); // the guard page included
		KT_EXPECT_EQ(ph.memsz, 3 * PAGE_SIZE);
		KT_EXPECT(ph.flags == 7 && ph.align == 4096);
	}
	KT_EXPECT(found);
	KT_EXPECT(!device_shown);
	// The area's bytes from inside its first page across into the second, then the guard page.
	const long at = (long)(va - 0x80000000u + header);
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, at + 100, 0), at + 100);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 5000), 5000);
	KT_EXPECT(!memcmp(buf, v + 100, 5000));
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, at + 2 * PAGE_SIZE - 8, 0), at + 2 * PAGE_SIZE - 8);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 16), 16);
	static const u8 zeros[PAGE_SIZE] = {};
	KT_EXPECT(!memcmp(buf, v + 2 * PAGE_SIZE - 8, 8) && !memcmp(buf + 8, zeros, 8));
	// The device area, and the hole between the direct map and the vmalloc range: zeros.
	const long dat = (long)(da - 0x80000000u + header);
	memset(buf, 0x55, PAGE_SIZE);
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, dat, 0), dat);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, PAGE_SIZE), (long)PAGE_SIZE);
	KT_EXPECT(!memcmp(buf, zeros, PAGE_SIZE));
	const long hole = (long)(high_memory - 0x80000000u + header);
	memset(buf, 0x55, 64);
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, hole - 16, 0), hole - 16);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 64), 64);
	KT_EXPECT(!memcmp(buf, reinterpret_cast<void *>(high_memory - 16), 16));
	KT_EXPECT(!memcmp(buf + 16, zeros, 48));
	// The end: a read across it stops there, one at it gives nothing.
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, (long)size - 10, 0), (long)size - 10);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 100), 10);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 100), 0);
	sys_close((unsigned)fd);
	// The size the reads stored is what an inode made afterwards shows.
	struct stat st;
	KT_EXPECT_EQ(sys_newstat("/proc/kcore", &st), 0);
	KT_EXPECT_EQ((unsigned long)st.st_size, size);
	vfree(dev->addr);
	vfree(v);
	free_buf(buf);
	// Without areas again the file is the header page and the direct map.
	if (!vmlist) {
		fd = sys_open("/proc/kcore", O_RDONLY, 0);
		KT_EXPECT_EQ(sys_read((unsigned)fd, reinterpret_cast<char *>(&eh), sizeof(eh)),
			     (long)sizeof(eh));
		sys_close((unsigned)fd);
		KT_EXPECT_EQ(sys_newstat("/proc/kcore", &st), 0);
		KT_EXPECT_EQ((unsigned long)st.st_size, 4096 + high_memory - 0x80000000u);
	}
}
