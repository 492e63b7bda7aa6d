// Process tracing shared by every processor: attach and detach (the tracer becomes the traced
// task's parent for the time), the relation check of every request, and access to the traced
// task's memory page by page.
#include <asm/cacheflush.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/mm.h>
#include <tavro/ptrace.h>
#include <tavro/rwsem.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/user.h>

namespace {
// Moves p from its parent's children to `parent`'s. Interrupts masked.
void reparent(task *p, task *parent)
{
	if (p->p_pptr == parent)
		return;
	// Unlinking comes before p_pptr changes and linking after it, so p leaves the old parent's
	// children and joins the new one's. p_opptr stays as it was, which lets ptrace_detach find the
	// way back.
	unlink_task(p);
	p->p_pptr = parent;
	link_task(p);
}
} // namespace

int ptrace_attach(task *t)
{
	task *cur = current;
	// Refuses pids 0 and 1, the caller itself, and tasks without an address space, which have no
	// user memory to trace.
	if (t->pid <= 1 || t == cur || !t->mm)
		return -EPERM;
	bool privileged = capable(CAP_SYS_PTRACE);
	if (!privileged) {
		// Without the capability, the caller's uid and gid must equal the target's real, effective
		// and saved ids, and the target may hold no permitted capability that the caller lacks.
		if (cur->uid != t->euid || cur->uid != t->suid || cur->uid != t->uid ||
		    cur->gid != t->egid || cur->gid != t->sgid || cur->gid != t->gid ||
		    (t->cap_permitted & ~cur->cap_permitted))
			return -EPERM;
		if (!t->mm->dumpable)
			return -EPERM;
	}
	// A task has one tracer at a time; a second attach would take it away from the first.
	if (t->ptrace & PT_PTRACED)
		return -EPERM;
	t->ptrace |= PT_PTRACED;
	if (privileged)
		t->ptrace |= PT_PTRACE_CAP;
	{
		irq_guard g;
		reparent(t, cur);
	}
	// The stop is what later lets ptrace_check_attach succeed, since requests other than kill need
	// TASK_STOPPED.
	send_sig(SIGSTOP, t, 1);
	return 0;
}

int ptrace_check_attach(task *t, int kill)
{
	if (!(t->ptrace & PT_PTRACED) || t->p_pptr != current)
		return -ESRCH;
	// A kill request goes through whatever state the task is in.
	if (!kill && t->state != TASK_STOPPED)
		return -ESRCH;
	return 0;
}

int ptrace_detach(task *t, unsigned int sig)
{
	if (sig > _NSIG)
		return -EIO;
	ptrace_disable(t);
	t->exit_code = sig;
	// The flags and the parent are put back before the wake-up, so the task resumes already
	// untraced.
	t->ptrace = 0;
	{
		irq_guard g;
		reparent(t, t->p_opptr);
	}
	wake_up_process(t);
	return 0;
}

int access_process_vm(task *t, unsigned long addr, void *buf, int len, int write)
{
	mm_struct *mm;
	{
		irq_guard g;
		mm = t->mm;
		if (!mm)
			return 0;
		// Counted under the same mask as the null test, so the address space cannot go away before
		// this function holds its own reference.
		mm->mm_users++;
	}
	down_read(&mm->mmap_sem);
	u8 *kbuf = (u8 *)buf;
	int done = 0;
	while (len > 0) {
		page *pg;
		vm_area_struct *vma;
		if (get_user_pages(t, mm, addr, 1, write, 1, &pg, &vma) <= 0)
			break;
		unsigned long offset = addr & (PAGE_SIZE - 1);
		int bytes = len;
		// Each round stays within one page. With 4096-byte pages, 32 bytes at 0x1ff0 become 16 at
		// offset 0xff0, then 16 from 0x2000.
		if (bytes > (int)(PAGE_SIZE - offset))
			bytes = PAGE_SIZE - offset;
		u8 *maddr = (u8 *)page_address(pg);
		flush_cache_page(vma, addr);
		if (write) {
			memcpy(maddr + offset, kbuf, bytes);
			flush_page_to_ram(pg);
			// The bytes written may be instructions, such as a breakpoint, so the instruction
			// cache must not keep the old ones.
			flush_icache_page(vma, pg);
		} else {
			memcpy(kbuf, maddr + offset, bytes);
			flush_page_to_ram(pg);
		}
		__free_pages(pg, 0);
		len -= bytes;
		kbuf += bytes;
		addr += bytes;
		done += bytes;
	}
	// The semaphore lies inside mm, so it is released before mmput, which may free mm.
	up_read(&mm->mmap_sem);
	mmput(mm);
	return done;
}

int ptrace_readdata(task *t, unsigned long src, unsigned long dst, int len)
{
	int copied = 0;
	while (len > 0) {
		u8 buf[128];
		int want = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
		int got = access_process_vm(t, src, buf, want, 0);
		// Nothing transferred ends the loop: bytes already copied are reported as a short count,
		// and -EIO is returned only when there are none.
		if (!got)
			return copied ? copied : -EIO;
		if (copy_to_user(user_ptr<void>(dst), buf, got))
			return -EFAULT;
		copied += got;
		src += got;
		dst += got;
		len -= got;
	}
	return copied;
}

int ptrace_writedata(task *t, unsigned long src, unsigned long dst, int len)
{
	int copied = 0;
	while (len > 0) {
		u8 buf[128];
		// The stack buffer limits a round to 128 bytes: a length of 300 goes as 128, 128 and 44.
		int want = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
		if (copy_from_user(buf, user_ptr<const void>(src), want))
			return -EFAULT;
		int put = access_process_vm(t, dst, buf, want, 1);
		if (!put)
			return copied ? copied : -EIO;
		copied += put;
		src += put;
		dst += put;
		len -= put;
	}
	return copied;
}
