// The texts of /proc/<pid>/status, stat, statm and maps, from the task record, its signal state,
// its address space and page tables, and the saved user registers.
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/mount.h>
#include <tavro/pgtable.h>
#include <tavro/printk.h>
#include <tavro/proc_fs.h>
#include <tavro/rwsem.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/sigqueue.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/tty.h>

namespace {
// Formats a task's state into text for /proc reads. The status, stat and statm routines write
// their whole text into the caller's buffer on each call and return its length, while the maps
// routine makes one line per mapping and handles the file position and the copy to the user
// itself. Each reaches the address space through task_mm_get, walks the mapping list with mmap_sem
// held for reading, and gives the reference back with mmput. For a task without an address space,
// status omits the memory lines, stat and statm print zeros for the memory figures, and maps reads
// as empty.
const char *const task_state_array[] = {
	"R (running)", "S (sleeping)", "D (disk sleep)", "Z (zombie)", "T (stopped)",
};

// The text of a state: by the number of significant bits of (state AND 15).
const char *get_task_state(const task *t)
{
	// The mask keeps four bits, so k is at most 4, the last index of the array. State 0 gives R,
	// state 2 takes two shifts and gives D, state 8 takes four and gives T.
	u32 state = (u32)t->state & 15;
	unsigned k = 0;
	while (state) {
		++k;
		state >>= 1;
	}
	return task_state_array[k];
}

mm_struct *task_mm_get(task *t)
{
	// Interrupts stay off so that the task can't drop its mm between the read of the pointer and
	// the raising of the count. A non-null result must go back through mmput.
	irq_guard g;
	mm_struct *mm = t->mm;
	if (mm)
		mm->mm_users++;
	return mm;
}

int parent_pid(const task *t)
{
	// For a task whose pid is 0 the parent pointer is not followed.
	return t->pid ? t->p_opptr->pid : 0;
}

void collect_sigign_sigcatch(task *t, sigset *ign, sigset *catch_)
{
	// Cleared before the test of t->sig, so a task without signal state yields two empty sets.
	memset(ign, 0, sizeof(*ign));
	memset(catch_, 0, sizeof(*catch_));
	if (!t->sig)
		return;
	for (int s = 1; s <= _NSIG; ++s) {
		// Signals count from 1, the action table from 0. Handler 1 means ignore and 0 the default
		// action, which enters neither set.
		u32 h = t->sig->action[s - 1].sa_handler;
		if (h == 1)
			sigaddset(ign, s);
		else if (h != 0)
			sigaddset(catch_, s);
	}
}

char *task_name(const task *t, char *buf)
{
	buf += sprintf(buf, "Name:\t");
	for (int k = 0; k < (int)sizeof(t->comm); ++k) {
		char c = t->comm[k];
		if (!c)
			break;
		// Backslash and line feed are escaped so that the name stays on one line and can be
		// decoded unambiguously.
		if (c == '\\') {
			*buf++ = '\\';
			*buf++ = '\\';
		} else if (c == '\n') {
			*buf++ = '\\';
			*buf++ = 'n';
		} else {
			*buf++ = c;
		}
	}
	*buf++ = '\n';
	return buf;
}

// Sums mapping sizes in kB. Stacks are counted in data as well, and libraries in exec as well, so
// the printout subtracts them: exec 300 with lib 200 prints VmExe 100 and VmLib 200.
char *task_mem(mm_struct *mm, char *buffer)
{
	unsigned long data = 0, stack = 0, exec = 0, lib = 0;
	down_read(&mm->mmap_sem);
	for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		unsigned long len = (vma->vm_end - vma->vm_start) >> 10;
		if (!vma->vm_file) {
			data += len;
			if (vma->vm_flags & vm_growsdown)
				stack += len;
			continue;
		}
		if (vma->vm_flags & vm_write)
			continue;
		if (vma->vm_flags & vm_exec) {
			exec += len;
			if (!(vma->vm_flags & vm_executable))
				lib += len;
		}
	}
	// The mm counters are in pages of 4 kB, hence the shift by 2: 10 pages print as 40 kB.
	buffer += sprintf(buffer,
			  "VmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmRSS:\t%8lu kB\nVmData:\t%8lu kB\n"
			  "VmStk:\t%8lu kB\nVmExe:\t%8lu kB\nVmLib:\t%8lu kB\n",
			  mm->total_vm << 2, mm->locked_vm << 2, mm->rss << 2, data - stack, stack,
			  exec - lib, lib);
	up_read(&mm->mmap_sem);
	return buffer;
}

char *render_line(char *buffer, const char *header, const sigset *set)
{
	buffer += sprintf(buffer, "%s", header);
	buffer = render_sigset_t(set, buffer);
	*buffer++ = '\n';
	return buffer;
}

// Adds the page counts of one mapping to the caller's counters, one page-directory entry at a
// time. The caller holds mmap_sem and passes the entry that covers address.
void statm_pgd_range(pgd_t *pgd, unsigned long address, unsigned long end, int *pages, int *shared,
		     int *dirty, int *total)
{
	while (address < end) {
		unsigned long next = (address + pgdir_size) & pgdir_mask;
		// At the top of the address space the sum wraps to 0, which would otherwise restart the
		// walk from the bottom.
		if (!next || next > end)
			next = end;
		// An entry holds the kernel address of its page table. One outside directly mapped memory
		// is reported and cleared rather than followed.
		if (pgd_none(*pgd)) {
		} else if (*pgd >= high_memory || *pgd < 0x80000000u) {
			pgd_ERROR(*pgd);
			pgd_clear(pgd);
		} else {
			for (unsigned long a = address; a < next; a += PAGE_SIZE) {
				pte_t e = *pte_offset(pgd, a);
				if (!e)
					continue;
				// A non-zero entry that is not present counts toward the total alone, not as
				// resident.
				++*total;
				if (!pte_present(e))
					continue;
				unsigned long pfn = pte_pfn(e);
				// A frame beyond max_mapnr has no record in mem_map, so the index must be checked
				// first.
				if (pfn >= max_mapnr)
					continue;
				page *pg = mem_map + pfn;
				if (pg->flags & (1u << pg_reserved))
					continue;
				++*pages;
				if (e & pte_modified_bit)
					++*dirty;
				if (pg->count > 1)
					++*shared;
			}
		}
		address = next;
		++pgd;
	}
}

// One line of maps in the 4096-byte buffer: its length.
int proc_pid_maps_get_line(char *buf, vm_area_struct *map)
{
	char str[5];
	str[0] = (map->vm_flags & vm_read) ? 'r' : '-';
	str[1] = (map->vm_flags & vm_write) ? 'w' : '-';
	str[2] = (map->vm_flags & vm_exec) ? 'x' : '-';
	str[3] = (map->vm_flags & vm_mayshare) ? 's' : 'p';
	str[4] = 0;
	// Column where the path starts. The fixed part is written just in front of the path, which
	// __d_path leaves at the end of the page.
	constexpr int pad = 49;
	kdev dev = 0;
	unsigned long ino = 0;
	char *line = buf;
	if (map->vm_file) {
		inode *i = map->vm_file->f_dentry->d_inode;
		dev = i->i_dev;
		ino = i->i_ino;
		dentry *root = dget(current->fs->root);
		vfsmount *rootmnt = mntget(current->fs->rootmnt);
		// The path ends at the buffer's end; its NUL there becomes the line feed.
		char *path = __d_path(map->vm_file->f_dentry, map->vm_file->f_vfsmnt, root, rootmnt,
				      buf, PAGE_SIZE);
		dput(root);
		mntput(rootmnt);
		buf[PAGE_SIZE - 1] = '\n';
		line = path - pad;
		if (line < buf)
			line = buf;
		int len = sprintf(line, "%08lx-%08lx %s %08lx %s %lu", map->vm_start, map->vm_end,
				  str, map->vm_pgoff << PAGE_SHIFT, kdevname(dev), ino);
		// The first space overwrites the NUL that sprintf left, joining the fixed part to the
		// path.
		while (len < pad)
			line[len++] = ' ';
		// For /bin/sh the path starts at offset 4088 and the line at 4039, so the total is 57: 49
		// columns, 7 characters and the line feed.
		int total = (int)(buf + PAGE_SIZE - line);
		memmove(buf, line, (size_t)total);
		return total;
	}
	int len = sprintf(line, "%08lx-%08lx %s %08lx %s %lu", map->vm_start, map->vm_end, str,
			  map->vm_pgoff << PAGE_SHIFT, kdevname(dev), ino);
	line[len++] = '\n';
	return len;
}
} // namespace

int proc_pid_status(task *t, char *buffer)
{
	char *orig = buffer;
	buffer = task_name(t, buffer);
	buffer += sprintf(buffer,
			  "State:\t%s\nTgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\n"
			  "Uid:\t%d\t%d\t%d\t%d\nGid:\t%d\t%d\t%d\t%d\n",
			  get_task_state(t), t->tgid, t->pid, parent_pid(t), 0, t->uid, t->euid,
			  t->suid, t->fsuid, t->gid, t->egid, t->sgid, t->fsgid);
	buffer += sprintf(buffer, "FDSize:\t%d\nGroups:\t", t->files ? t->files->max_fds : 0);
	for (int g = 0; g < t->ngroups; ++g)
		buffer += sprintf(buffer, "%d ", t->groups[g]);
	*buffer++ = '\n';
	if (mm_struct *mm = task_mm_get(t)) {
		buffer = task_mem(mm, buffer);
		mmput(mm);
	}
	sigset ign, catch_;
	collect_sigign_sigcatch(t, &ign, &catch_);
	buffer = render_line(buffer, "SigPnd:\t", &t->pending.signal);
	buffer = render_line(buffer, "SigBlk:\t", &t->blocked);
	buffer = render_line(buffer, "SigIgn:\t", &ign);
	buffer = render_line(buffer, "SigCgt:\t", &catch_);
	buffer += sprintf(buffer, "CapInh:\t%016x\nCapPrm:\t%016x\nCapEff:\t%016x\n",
			  t->cap_inheritable, t->cap_permitted, t->cap_effective);
	return (int)(buffer - orig);
}

int proc_pid_stat(task *t, char *buffer)
{
	unsigned long vsize = 0, eip = 0, esp = 0;
	mm_struct *mm = task_mm_get(t);
	if (mm) {
		down_read(&mm->mmap_sem);
		for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
			vsize += vma->vm_end - vma->vm_start;
		up_read(&mm->mmap_sem);
		// The saved user registers are read only for a task with an address space; regs[29] is the
		// MIPS stack pointer.
		pt_regs *regs = __user_frame_of(t);
		eip = regs->cp0_epc;
		esp = regs->regs[29];
	}
	int tty_nr = t->tty ? t->tty->device : 0;
	int tty_pgrp = t->tty ? t->tty->pgrp : -1;
	sigset ign, catch_;
	collect_sigign_sigcatch(t, &ign, &catch_);
	// For a counter that is not negative the rounding gives the counter itself: 6 gives 65 / 10 =
	// 6, so priority 14.
	long priority = 20 - (t->counter * 10 + 5) / 10;
	int res = sprintf(
		buffer,
		"%d (%s) %c %d %d %d %d %d %lu %lu %lu %lu %lu %lu %lu %ld %ld %ld %ld %ld %ld %lu "
		"%lu %ld %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d\n",
		t->pid, t->comm, get_task_state(t)[0], parent_pid(t), t->pgrp, t->session, tty_nr,
		tty_pgrp, (unsigned long)t->flags, (unsigned long)t->min_flt,
		(unsigned long)t->cmin_flt, (unsigned long)t->maj_flt, (unsigned long)t->cmaj_flt,
		(unsigned long)t->utime, (unsigned long)t->stime, (long)t->cutime, (long)t->cstime,
		priority, (long)t->nice, 0L, (long)t->it_real_value, (unsigned long)t->start_time,
		vsize, mm ? (long)mm->rss : 0L, (unsigned long)t->rlim[7].rlim_cur,
		mm ? mm->start_code : 0, mm ? mm->end_code : 0, mm ? mm->start_stack : 0, esp, eip,
		(unsigned long)(t->pending.signal.sig[0] & 0x7fffffff),
		(unsigned long)(t->blocked.sig[0] & 0x7fffffff),
		(unsigned long)(ign.sig[0] & 0x7fffffff),
		(unsigned long)(catch_.sig[0] & 0x7fffffff), get_wchan(t), (unsigned long)t->nswap,
		(unsigned long)t->cnswap, t->exit_signal, t->processor);
	// Released after the sprintf, which still reads rss and the code and stack addresses from mm.
	if (mm)
		mmput(mm);
	return res;
}

int proc_pid_statm(task *t, char *buffer)
{
	int size = 0, resident = 0, share = 0, trs = 0, lrs = 0, drs = 0, dt = 0;
	if (mm_struct *mm = task_mm_get(t)) {
		down_read(&mm->mmap_sem);
		for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
			int pages = 0, shared = 0, dirty = 0, total = 0;
			statm_pgd_range(mm->pgd + pgd_index(vma->vm_start), vma->vm_start,
					vma->vm_end, &pages, &shared, &dirty, &total);
			resident += pages;
			share += shared;
			dt += dirty;
			size += total;
			// Each mapping adds its pages to exactly one of trs, drs and lrs, so the three sum to
			// resident. The tests run in order: the executable flag wins over the address.
			if (vma->vm_flags & vm_executable)
				trs += pages;
			else if (vma->vm_flags & vm_growsdown)
				drs += pages;
			else if (vma->vm_end > 0x60000000)
				lrs += pages;
			else
				drs += pages;
		}
		up_read(&mm->mmap_sem);
		mmput(mm);
	}
	return sprintf(buffer, "%d %d %d %d %d %d %d\n", size, resident, share, trs, lrs, drs, dt);
}

// The file position is a line number times the page size plus an offset within that line. If count
// is 100 and two lines have 57 bytes each, the second is cut at 43 and the position becomes 4096 +
// 43; the next read resumes there.
long proc_pid_read_maps(task *t, file *, char *buf, size_t count, s64 *ppos)
{
	if (*ppos > 0x7fffffff || count == 0)
		return 0;
	char *tmp = reinterpret_cast<char *>(__get_free_page(gfp_kernel));
	if (!tmp)
		return -ENOMEM;
	char *kbuf = reinterpret_cast<char *>(__get_free_page(gfp_kernel));
	if (!kbuf) {
		free_page(reinterpret_cast<unsigned long>(tmp));
		return -ENOMEM;
	}
	long retval = 0;
	mm_struct *mm = task_mm_get(t);
	if (mm) {
		if (count > PAGE_SIZE)
			count = PAGE_SIZE;
		down_read(&mm->mmap_sem);
		long off = (long)*ppos;
		unsigned long lineno = 0, keep = 0;
		size_t total = 0;
		for (vm_area_struct *map = mm->mmap; map; map = map->vm_next) {
			// Whole lines before the position are skipped unformatted. At exactly 4096 the line is
			// formatted, but len drops to 0 or less, so nothing is copied and the next line starts
			// at its beginning.
			if (off > (long)PAGE_SIZE) {
				off -= (long)PAGE_SIZE;
			} else {
				int len = proc_pid_maps_get_line(tmp, map);
				len -= (int)off;
				if (len > 0) {
					if (total + (size_t)len > count) {
						len = (int)(count - total);
						keep = (unsigned long)(len + off);
					}
					memcpy(kbuf + total, tmp + off, (size_t)len);
					total += (size_t)len;
				}
				off = 0;
			}
			// A line cut short is not counted, because the next read must return to it.
			if (!keep)
				lineno++;
			if (total >= count)
				break;
		}
		// The lock is released before the copy to the user: a fault on the buffer may need the
		// same mmap_sem when a process reads its own maps.
		up_read(&mm->mmap_sem);
		mmput(mm);
		if (copy_to_user(user_ptr<void>(buf), kbuf, total)) {
			retval = -EFAULT;
		} else {
			*ppos = (s64)((lineno << PAGE_SHIFT) + keep);
			retval = (long)total;
		}
	}
	free_page(reinterpret_cast<unsigned long>(kbuf));
	free_page(reinterpret_cast<unsigned long>(tmp));
	return retval;
}
