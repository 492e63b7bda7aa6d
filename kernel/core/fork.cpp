// Process creation: do_fork copies the caller's task record into a fresh 8 KiB block, gives it
// a pid and shares or copies its resources by the clone flags; with it the life cycle of
// address spaces (allocation, copy at fork, the last put) and the caches of those records.
#include <asm/bug.h>
#include <asm/cacheflush.h>
#include <asm/irqflags.h>
#include <asm/tlbflush.h>
#include <tavro/binfmts.h>
#include <tavro/completion.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/mount.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/sigqueue.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/resource.h>
#include <tavro/stubs.h>
#include <tavro/user.h>

int nr_threads;
int max_threads;
unsigned long total_forks;

kmem_cache *sigact_cachep;
kmem_cache *files_cachep;
kmem_cache *fs_cachep;
kmem_cache *vm_area_cachep;
kmem_cache *mm_cachep;

void fork_init(unsigned long mempages)
{
	// A task costs two pages; at most an eighth of memory goes to task blocks.
	max_threads = mempages / 16;
	init_task.rlim[RLIMIT_NPROC].rlim_cur = max_threads / 2;
	init_task.rlim[RLIMIT_NPROC].rlim_max = max_threads / 2;
}

void proc_caches_init()
{
	sigact_cachep = kmem_cache_create("signal_act", 4100, 0, cache_line_align, nullptr, nullptr);
	if (!sigact_cachep)
		panic("Cannot create signal action SLAB cache");
	files_cachep = kmem_cache_create("files_cache", 412, 0, cache_line_align, nullptr, nullptr);
	if (!files_cachep)
		panic("Cannot create files SLAB cache");
	fs_cachep = kmem_cache_create("fs_cache", 32, 0, cache_line_align, nullptr, nullptr);
	if (!fs_cachep)
		panic("Cannot create fs_struct SLAB cache");
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0,
					   cache_line_align, nullptr, nullptr);
	if (!vm_area_cachep)
		panic("vma_init: Cannot alloc vm_area_struct SLAB cache");
	mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, cache_line_align, nullptr,
				      nullptr);
	if (!mm_cachep)
		panic("vma_init: Cannot alloc mm_struct SLAB cache");
}

// --- address spaces ---------------------------------------------------------------------------

mm_struct *mm_init(mm_struct *mm)
{
	mm->mm_users = 1;
	mm->mm_count = 1;
	init_rwsem(&mm->mmap_sem);
	mm->pgd = pgd_alloc();
	mm->def_flags = 0;
	if (mm->pgd)
		return mm;
	kmem_cache_free(mm_cachep, mm);
	return nullptr;
}

mm_struct *mm_alloc()
{
	mm_struct *mm = static_cast<mm_struct *>(kmem_cache_alloc(mm_cachep, gfp_kernel));
	if (!mm)
		return nullptr;
	memset(mm, 0, sizeof(*mm));
	return mm_init(mm);
}

void __mmdrop(mm_struct *mm)
{
	if (mm == &init_mm)
		BUG();
	pgd_free(mm->pgd);
	kmem_cache_free(mm_cachep, mm);
}

void mmput(mm_struct *mm)
{
	{
		irq_guard g;
		if (--mm->mm_users)
			return;
		// The swapper must not resume its scan in a space that is going away.
		if (swap_mm == mm)
			swap_mm = list<mm_struct, &mm_struct::mmlist>::item_of(mm->mmlist.next);
		mm->mmlist.unlink();
		mmlist_nr--;
	}
	exit_mmap(mm);
	if (--mm->mm_count == 0)
		__mmdrop(mm);
}

void mm_release()
{
	task *tsk = current;
	completion *vfork_done = tsk->vfork_done;
	if (vfork_done) {
		tsk->vfork_done = nullptr;
		complete(vfork_done);
	}
}

int copy_mm(unsigned long clone_flags, task *tsk)
{
	tsk->min_flt = tsk->maj_flt = 0;
	tsk->cmin_flt = tsk->cmaj_flt = 0;
	tsk->nswap = tsk->cnswap = 0;
	tsk->mm = nullptr;
	tsk->active_mm = nullptr;

	mm_struct *oldmm = current->mm;
	if (!oldmm)
		return 0; // a kernel thread borrows whatever space is loaded
	if (clone_flags & CLONE_VM) {
		oldmm->mm_users++;
		tsk->mm = tsk->active_mm = oldmm;
		return 0;
	}

	mm_struct *mm = static_cast<mm_struct *>(kmem_cache_alloc(mm_cachep, gfp_kernel));
	if (!mm)
		return -ENOMEM;
	*mm = *oldmm;
	if (!mm_init(mm))
		return -ENOMEM;

	int retval;
	{
		down_write(&oldmm->mmap_sem);
		flush_cache_mm(oldmm);
		mm->locked_vm = 0;
		mm->mmap = nullptr;
		mm->mmap_cache = nullptr;
		mm->mm_rb.node = nullptr;
		mm->map_count = 0;
		mm->rss = 0;
		mm->cpu_vm_mask = 0;
		mm->swap_address = 0;
		{
			irq_guard g2;
			mm->mmlist.link_after(&oldmm->mmlist);
			mmlist_nr++;
		}
		// The regions, each with its page-table entries.
		retval = dup_mmap(mm, oldmm);
		if (!retval)
			build_mmap_rb(mm);
		local_flush_tlb_mm(oldmm);
		up_write(&oldmm->mmap_sem);
	}
	if (retval) {
		mmput(mm);
		return retval;
	}
	mm->context = 0; // a new ASID at the first switch to it
	tsk->mm = tsk->active_mm = mm;
	return 0;
}

// --- descriptor tables, filesystem contexts, signal actions -----------------------------------
// Signal actions arrive with signals: until then no task has them, and a task without them
// gives its children none. A task without a descriptor table or filesystem context (none
// before the boot task gets its own) gives its children none either.

int copy_files(unsigned long clone_flags, task *tsk)
{
	files_struct *oldf = current->files;
	if (!oldf)
		return 0;
	if (clone_flags & CLONE_FILES) {
		irq_guard g;
		oldf->count++;
		return 0;
	}
	tsk->files = nullptr;
	auto *newf = static_cast<files_struct *>(kmem_cache_alloc(files_cachep, gfp_kernel));
	if (!newf)
		return -ENOMEM;
	newf->count = 1;
	newf->max_fds = NR_OPEN_DEFAULT;
	newf->max_fdset = NR_FDSET_DEFAULT;
	newf->next_fd = 0;
	newf->fd = newf->fd_array;
	newf->close_on_exec = &newf->close_on_exec_init;
	newf->open_fds = &newf->open_fds_init;

	int error = 0;
	// Grown bitmaps are copied at their size; the array only as far as descriptors are open.
	if (oldf->max_fdset > NR_FDSET_DEFAULT)
		error = expand_fdset(newf, oldf->max_fdset - 1);
	int open = count_open_files(oldf, oldf->max_fdset);
	if (!error && open > NR_OPEN_DEFAULT)
		error = expand_fd_array(newf, open - 1);
	if (error) {
		if (newf->max_fdset > NR_FDSET_DEFAULT) {
			free_fdset(newf->close_on_exec, newf->max_fdset);
			free_fdset(newf->open_fds, newf->max_fdset);
		}
		kmem_cache_free(files_cachep, newf);
		return error;
	}
	memcpy(newf->open_fds, oldf->open_fds, open / 8);
	memcpy(newf->close_on_exec, oldf->close_on_exec, open / 8);
	for (int i = 0; i < open; i++) {
		file *f = oldf->fd[i];
		if (f)
			get_file(f);
		newf->fd[i] = f;
	}
	memset(newf->fd + open, 0, (newf->max_fds - open) * sizeof(file *));
	size_t left = (newf->max_fdset - open) / 8;
	memset(fd_words(newf->open_fds) + open / 32, 0, left);
	memset(fd_words(newf->close_on_exec) + open / 32, 0, left);
	tsk->files = newf;
	return 0;
}

fs_struct *copy_fs_struct(fs_struct *old)
{
	auto *fs = static_cast<fs_struct *>(kmem_cache_alloc(fs_cachep, gfp_kernel));
	if (!fs)
		return nullptr;
	fs->count = 1;
	fs->umask = old->umask;
	fs->root = dget(old->root);
	fs->rootmnt = mntget(old->rootmnt);
	fs->pwd = dget(old->pwd);
	fs->pwdmnt = mntget(old->pwdmnt);
	fs->altroot = dget(old->altroot);
	fs->altrootmnt = mntget(old->altrootmnt);
	return fs;
}

namespace {

int copy_fs(unsigned long clone_flags, task *tsk)
{
	if (!current->fs)
		return 0;
	if (clone_flags & CLONE_FS) {
		irq_guard g;
		current->fs->count++;
		return 0;
	}
	tsk->fs = copy_fs_struct(current->fs);
	return tsk->fs ? 0 : -ENOMEM;
}

// CLONE_SIGHAND shares the caller's actions; otherwise the child gets a copy of them.
int copy_sighand(unsigned long clone_flags, task *tsk)
{
	if (clone_flags & CLONE_SIGHAND) {
		irq_guard g;
		current->sig->count++;
		return 0;
	}
	signal_act *sig = (signal_act *)kmem_cache_alloc(sigact_cachep, gfp_kernel);
	tsk->sig = sig;
	if (!sig)
		return -1;
	sig->count = 1;
	memcpy(sig->action, current->sig->action, sizeof(sig->action));
	return 0;
}

// The child holds a reference on the modules of its execution domain and executable format.
void get_exec_domain_module(task *p)
{
	if (p->exec_domain)
		mod_inc_use_count(p->exec_domain->owner);
	if (p->binfmt)
		mod_inc_use_count(binfmt_owner(p->binfmt));
}

void put_exec_domain_module(task *p)
{
	if (p->exec_domain)
		mod_dec_use_count(p->exec_domain->owner);
	if (p->binfmt)
		mod_dec_use_count(binfmt_owner(p->binfmt));
}

} // namespace

// --- do_fork ----------------------------------------------------------------------------------

int do_fork(unsigned long clone_flags, unsigned long stack_start, pt_regs *regs,
	    unsigned long stack_size)
{
	if ((clone_flags & CLONE_PID) && current->pid)
		return -EPERM;

	task *p = reinterpret_cast<task *>(__get_free_pages(gfp_kernel, 1));
	if (!p)
		return -ENOMEM;
	*p = *current;

	int retval = -EAGAIN;
	// The user's process limit; the administrator and holders of the resource capability
	// may go past it.
	if ((u32)p->user->processes >= p->rlim[RLIMIT_NPROC].rlim_cur &&
	    !capable(CAP_SYS_ADMIN) && !capable(CAP_SYS_RESOURCE))
		goto bad_fork_free;
	{
		irq_guard g;
		p->user->count++;
		p->user->processes++;
	}
	if (nr_threads >= max_threads)
		goto bad_fork_cleanup_count;
	get_exec_domain_module(p);

	p->did_exec = 0;
	p->swappable = 0;
	p->state = TASK_UNINTERRUPTIBLE;
	if (!(clone_flags & CLONE_PTRACE))
		p->ptrace = 0;
	p->flags = (p->flags & ~(PF_SUPERPRIV | PF_USEDFPU)) | PF_FORKNOEXEC;
	p->pid = get_pid(clone_flags);
	p->run_list.next = nullptr;
	p->run_list.prev = nullptr;
	p->p_cptr = nullptr;
	init_waitqueue_head(&p->wait_chldexit);
	p->vfork_done = nullptr;
	completion vfork;
	if (clone_flags & CLONE_VFORK) {
		init_completion(&vfork);
		p->vfork_done = &vfork;
	}
	p->sigpending = 0;
	p->pending.head = nullptr;
	p->pending.tail = &p->pending.head;
	p->pending.signal = {};
	p->lock_depth = -1;
	p->it_real_value = p->it_virt_value = p->it_prof_value = 0;
	p->it_real_incr = p->it_virt_incr = p->it_prof_incr = 0;
	init_timer(&p->real_timer);
	p->real_timer.data = reinterpret_cast<unsigned long>(p);
	p->leader = 0;
	p->tty_old_pgrp = 0;
	p->utime = p->stime = p->cutime = p->cstime = 0;
	p->start_time = jiffies;
	p->local_pages.init();
	p->nr_local_pages = 0;

	retval = -ENOMEM;
	if (copy_files(clone_flags, p))
		goto bad_fork_cleanup;
	if (copy_fs(clone_flags, p))
		goto bad_fork_cleanup_files;
	if (copy_sighand(clone_flags, p))
		goto bad_fork_cleanup_fs;
	if (copy_mm(clone_flags, p))
		goto bad_fork_cleanup_sighand;
	retval = copy_thread(0, clone_flags, stack_start, stack_size, p, regs);
	if (retval)
		goto bad_fork_cleanup_mm;

	p->semundo = nullptr;
	p->parent_exec_id = p->self_exec_id;
	p->swappable = 1;
	p->exit_signal = clone_flags & CSIGNAL;
	p->pdeath_signal = 0;

	// Split the caller's slice with the child, so forking never creates time. Masked: the
	// tick decrements the caller's counter, and a tick between the two updates would be lost.
	{
		irq_guard g;
		p->counter = (current->counter + 1) >> 1;
		current->counter >>= 1;
		if (!current->counter)
			current->need_resched = 1;
	}

	p->tgid = p->pid;
	p->thread_group.init();

	{
		irq_guard g;
		p->p_opptr = current->p_opptr;
		p->p_pptr = current->p_pptr;
		if (!(clone_flags & (CLONE_PARENT | CLONE_THREAD))) {
			p->p_opptr = current;
			if (!(p->ptrace & PT_PTRACED))
				p->p_pptr = current;
		}
		if (clone_flags & CLONE_THREAD) {
			p->tgid = current->tgid;
			p->thread_group.link_before(&current->thread_group);
		}
		link_task(p);
		pid_hash_insert(p);
		nr_threads++;
	}

	// A traced child stops before it runs.
	if (p->ptrace & PT_PTRACED)
		send_sig(23, p, 1);

	wake_up_process(p);
	total_forks++;
	retval = p->pid;
	if (clone_flags & CLONE_VFORK)
		wait_for_completion(&vfork);
	return retval;

bad_fork_cleanup_mm:
	// The child never ran, so no switch away from its space drops the active reference that
	// exit_mm leaves: drop it here, or the space (shared or new) is never freed.
	{
		mm_struct *mm = p->active_mm;
		exit_mm(p);
		if (mm && --mm->mm_count == 0)
			__mmdrop(mm);
		p->active_mm = nullptr;
	}
bad_fork_cleanup_sighand:
	exit_sighand(p);
bad_fork_cleanup_fs:
	exit_fs(p);
bad_fork_cleanup_files:
	exit_files(p);
bad_fork_cleanup:
	put_exec_domain_module(p);
bad_fork_cleanup_count:
	{
		irq_guard g;
		p->user->processes--;
	}
	free_uid(p->user);
bad_fork_free:
	free_pages(reinterpret_cast<unsigned long>(p), 1);
	return retval;
}
