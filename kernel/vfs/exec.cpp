// Program execution: execve's gathering of the argument strings, the list of executable
// formats it hands the file to, the helpers a format replaces the old program with, uselib,
// and the core file a fatal signal writes.
#include <abi/fcntl.h>
#include <asm/bug.h>
#include <asm/cacheflush.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <tavro/binfmts.h>
#include <tavro/dcache.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/mount.h>
#include <tavro/namei.h>
#include <tavro/pgtable.h>
#include <tavro/printk.h>
#include <tavro/resource.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/sigqueue.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/user.h>

// Turns a file into the running program of the current task. do_execve opens the file, packs the
// strings downwards into the pages of a binprm and offers it to the registered formats in turn.
// The accepting format uses flush_old_exec to drop the old program and setup_arg_pages to map the
// strings as the new stack. Until that second call, p, exec and loader are offsets into the
// argument area; afterwards they are user addresses. Errors can return to the old program only
// until exec_mmap has succeeded. uselib walks the same format list, and a core dump uses the
// format recorded in the task.
int core_uses_pid;
int cap_bset = (int)0xfffffeff; // every capability but 8 (setting capabilities)

namespace {
// The registered formats, newest first. Changed and walked with interrupts masked only for
// the list links: a format's operations run with the list left open.
binfmt *formats;

// The area offset below which no string may start: one pointer is kept free at the top.
constexpr unsigned long arg_area_start = arg_area_size - sizeof(void *); // 131068
// Offset 0 of the argument area lands here in the user's space, so the starting offset 131068
// becomes 0x7fff7ffc.
constexpr unsigned long stack_base = stack_top - arg_area_size;          // 0x7ffd8000

// The stack region: read, write, exec, the three may- bits, grows down.
constexpr u32 stack_flags = vm_read | vm_write | vm_exec | vm_mayread | vm_maywrite | vm_mayexec |
			    vm_growsdown; // 0x177
static_assert(stack_flags == 0x177);
// An argument page's entry: the region's protection with the page already writable and
// dirty, so the first store to the strings does not fault.
constexpr pte_t arg_page_prot =
	protection_map[stack_flags & 0xf] | pte_write_bit | pte_modified_bit | pte_dirty_bit;
static_assert(arg_page_prot == 0x717);

// The "no root" security bit: uid 0 gets no capabilities by itself.
constexpr u32 secure_noroot = 1;
} // namespace

// --- the format list --------------------------------------------------------------------------

int register_binfmt(binfmt *fmt)
{
	if (!fmt)
		return -EINVAL;
	// A set link means the format is already listed. The oldest entry has a null link too, so the
	// walk below is still needed to catch it.
	if (fmt->next)
		return -EBUSY;
	irq_guard g;
	for (binfmt *b = formats; b; b = b->next)
		if (b == fmt)
			return -EBUSY;
	fmt->next = formats;
	formats = fmt;
	return 0;
}

int unregister_binfmt(binfmt *fmt)
{
	irq_guard g;
	// pp addresses the link that leads to the entry, so removing the first one needs no special
	// case. The link is cleared because register_binfmt refuses a format whose link is set.
	for (binfmt **pp = &formats; *pp; pp = &(*pp)->next) {
		if (*pp == fmt) {
			*pp = fmt->next;
			fmt->next = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}

module *binfmt_owner(binfmt *fmt)
{
	return fmt ? fmt->owner : nullptr;
}

void set_binfmt(binfmt *fmt)
{
	binfmt *old = current->binfmt;
	// The new format is counted before the old one is released, so that setting the same format
	// again cannot bring its count to zero in between.
	if (fmt)
		mod_inc_use_count(fmt->owner);
	current->binfmt = fmt;
	if (old)
		mod_dec_use_count(old->owner);
}

// --- the file ---------------------------------------------------------------------------------

file *open_exec(const char *name)
{
	lookup_state nd;
	int err = 0;
	if (path_init(name, LOOKUP_FOLLOW | LOOKUP_POSITIVE, &nd))
		err = path_walk(name, &nd);
	if (err)
		return err_ptr<file>(err);
	inode *i = nd.dentry->d_inode;
	err = -EACCES;
	if (!(nd.mnt->mnt_flags & MNT_NOEXEC) && S_ISREG(i->i_mode)) {
		err = permission(i, MAY_EXEC);
		// Permission lets uid 0 pass without a look at the bits; a program needs one.
		if (!err && !(i->i_mode & 0111))
			err = -EACCES;
		if (!err) {
			// dentry_open takes over the references held in nd, on failure as well, which is why
			// the returns from here on skip path_release.
			file *f = dentry_open(nd.dentry, nd.mnt, O_RDONLY);
			if (is_err(f))
				return f;
			err = deny_write_access(f);
			if (err) {
				fput(f);
				return err_ptr<file>(err);
			}
			return f;
		}
	}
	path_release(&nd);
	return err_ptr<file>(err);
}

int kernel_read(file *f, unsigned long offset, char *addr, unsigned long count)
{
	if (!f->f_op || !f->f_op->read)
		return -ENOSYS;
	s64 pos = offset;
	mm_segment_t old_fs = get_fs();
	// The file's read operation expects a user buffer; the wider address limit lets it accept a
	// kernel address. It must be put back whatever the read returned.
	set_fs(KERNEL_DS);
	long result = f->f_op->read(f, addr, count, &pos);
	set_fs(old_fs);
	return (int)result;
}

// --- the strings ------------------------------------------------------------------------------

namespace {
// Entries of a user vector up to its null pointer: the count, -EFAULT or -E2BIG.
int count(char **argv, int max)
{
	if (!argv)
		return 0;
	user_ptr<char *const> v(reinterpret_cast<unsigned long>(argv));
	for (int i = 0;; i++) {
		char *p;
		if (get_user(p, v + i))
			return -EFAULT;
		// The null test comes before the limit, so exactly max entries pass. With do_execve's
		// limit of 131068 / 4 = 32767, the 32768th non-null pointer gives -E2BIG.
		if (!p)
			return i;
		if (i >= max)
			return -E2BIG;
	}
}

// Gives back the file's hold on writers and the file itself.
void drop_exec_file(binprm *bprm)
{
	if (!bprm->f)
		return;
	allow_write_access(bprm->f);
	fput(bprm->f);
	bprm->f = nullptr;
}
} // namespace

// Copies the last string first while p moves down, so argv[0] ends lowest and the strings lie in
// order. With p at 131068, "ls" takes 3 bytes with its NUL: p becomes 131065, which is page 31,
// offset 4089. On failure the pages filled so far stay in bprm for do_execve to free.
int copy_strings(int argc, char **argv, binprm *bprm)
{
	user_ptr<char *const> v(reinterpret_cast<unsigned long>(argv));
	while (argc-- > 0) {
		char *s;
		if (get_user(s, v + argc))
			return -EFAULT;
		user_ptr<const char> str(reinterpret_cast<unsigned long>(s));
		// The length includes the NUL. Zero means the string could not be read, and a value above
		// the limit means no NUL was found within the room left.
		long len = strnlen_user(str, bprm->p);
		if (!len)
			return -EFAULT;
		if ((unsigned long)len > bprm->p)
			return -E2BIG;
		bprm->p -= len;
		unsigned long pos = bprm->p;
		while (len > 0) {
			unsigned offset = pos % PAGE_SIZE;
			unsigned bytes = PAGE_SIZE - offset;
			if (bytes > (unsigned long)len)
				bytes = len;
			// A reference to the slot: a new page is recorded in bprm at once, so the cleanup
			// finds it even if the copy below fails.
			page *&pg = bprm->pages[pos / PAGE_SIZE];
			bool fresh = false;
			if (!pg) {
				pg = alloc_pages_node(0, gfp_highuser, 0);
				if (!pg)
					return -ENOMEM;
				fresh = true;
			}
			char *kaddr = reinterpret_cast<char *>(page_address(pg));
			// The page will be mapped into the user's stack, so the bytes around the string are
			// cleared lest old memory contents show there. Only a new page is cleared; one already
			// in use holds earlier strings.
			if (fresh) {
				memset(kaddr, 0, offset);
				memset(kaddr + offset + bytes, 0, PAGE_SIZE - offset - bytes);
			}
			if (copy_from_user(kaddr + offset, str, bytes))
				return -EFAULT;
			pos += bytes;
			str += bytes;
			len -= bytes;
		}
	}
	return 0;
}

int copy_strings_kernel(int argc, char **argv, binprm *bprm)
{
	mm_segment_t old_fs = get_fs();
	// The strings lie in kernel memory here, which get_user and copy_from_user would refuse under
	// the user limit.
	set_fs(KERNEL_DS);
	int r = copy_strings(argc, argv, bprm);
	set_fs(old_fs);
	return r;
}

void remove_arg_zero(binprm *bprm)
{
	if (!bprm->argc)
		return;
	// Moves p past the lowest string and its NUL. The page is looked up for each byte because a
	// string may cross into the next page.
	for (;;) {
		const char *kaddr = reinterpret_cast<const char *>(
			page_address(bprm->pages[bprm->p / PAGE_SIZE]));
		char c = kaddr[bprm->p % PAGE_SIZE];
		bprm->p++;
		if (!c)
			break;
	}
	bprm->argc--;
}

// --- credentials ------------------------------------------------------------------------------

int prepare_binprm(binprm *bprm)
{
	inode *i = bprm->f->f_dentry->d_inode;
	u16 mode = i->i_mode;
	if (!(mode & 0111) || !bprm->f->f_op)
		return -EACCES;

	bprm->e_uid = current->euid;
	bprm->e_gid = current->egid;
	if (!(bprm->f->f_vfsmnt->mnt_flags & MNT_NOSUID)) {
		if (mode & S_ISUID)
			bprm->e_uid = i->i_uid;
		// Set-group-id without group execute marks mandatory locking, not a set-id program.
		if ((mode & (S_ISGID | 0010)) == (S_ISGID | 0010))
			bprm->e_gid = i->i_gid;
	}

	bprm->cap_inheritable = bprm->cap_permitted = bprm->cap_effective = 0;
	if (!(securebits & secure_noroot)) {
		if (bprm->e_uid == 0 || current->uid == 0)
			bprm->cap_inheritable = bprm->cap_permitted = ~0u;
		if (bprm->e_uid == 0)
			bprm->cap_effective = ~0u;
	}

	// A file shorter than the buffer leaves zeros after its contents, so formats never examine
	// stale bytes. The result is the number of bytes read or a negative error.
	memset(bprm->buf, 0, sizeof(bprm->buf));
	return kernel_read(bprm->f, 0, bprm->buf, sizeof(bprm->buf));
}

void compute_creds(binprm *bprm)
{
	task *t = current;
	// The bounding set limits what the file grants, not what is inherited. With a granted set of
	// all ones and nothing inheritable in the task, 0xffffffff & 0xfffffeff leaves 0xfffffeff.
	u32 new_permitted = (bprm->cap_permitted & (u32)cap_bset) |
			    (bprm->cap_inheritable & t->cap_inheritable);

	if (bprm->e_uid != t->uid || bprm->e_gid != t->gid || (new_permitted & ~t->cap_permitted)) {
		t->mm->dumpable = 0;
		bool traced = (t->ptrace & (PT_PTRACED | PT_PTRACE_CAP)) == PT_PTRACED;
		bool shared =
			fs_struct_count(t->fs) > 1 || t->files->count > 1 || t->sig->count > 1;
		// A tracer, or a task sharing the directories, files or signal handlers, could influence
		// the more privileged program. The new ids and extra capabilities are therefore given up
		// unless the caller already holds the matching capability.
		if (traced || shared) {
			if (!capable(CAP_SETUID)) {
				bprm->e_uid = t->uid;
				bprm->e_gid = t->gid;
			}
			if (!capable(CAP_SETPCAP))
				new_permitted &= t->cap_permitted;
		}
	}

	// The first process keeps its capability sets through exec; its ids still change below.
	if (t->pid != 1) {
		t->cap_permitted = new_permitted;
		t->cap_effective = new_permitted & bprm->cap_effective;
	}
	t->suid = t->euid = t->fsuid = bprm->e_uid;
	t->sgid = t->egid = t->fsgid = bprm->e_gid;
	t->keep_capabilities = 0;
}

// --- the search -------------------------------------------------------------------------------

int search_binary_handler(binprm *bprm, pt_regs *regs)
{
	set_fs(USER_DS);
	// This stands if no registered format can load programs.
	int retval = -ENOENT;
	for (int pass = 0; pass < 2; pass++) {
		for (binfmt *fmt = formats; fmt; fmt = fmt->next) {
			if (!fmt->load_binary)
				continue;
			retval = fmt->load_binary(bprm, regs);
			if (retval >= 0) {
				drop_exec_file(bprm);
				current->did_exec = 1;
				return retval;
			}
			// -ENOEXEC alone means that the format does not recognise the file. Any other error is
			// final and ends the search.
			if (retval != -ENOEXEC)
				break;
			// A script dropped its file: no other format can have it.
			if (!bprm->f)
				return retval;
		}
		if (retval != -ENOEXEC)
			break;
	}
	return retval;
}

int do_execve(char *filename, char **argv, char **envp, pt_regs *regs)
{
	binprm bprm;
	memset(&bprm, 0, sizeof(bprm));
	file *f = open_exec(filename);
	if (is_err(f))
		return ptr_err(f);
	bprm.p = arg_area_start;
	bprm.f = f;
	bprm.filename = filename;

	int retval = bprm.argc = count(argv, bprm.p / sizeof(void *));
	if (retval >= 0)
		retval = bprm.envc = count(envp, bprm.p / sizeof(void *));
	if (retval < 0) {
		drop_exec_file(&bprm);
		return retval;
	}

	retval = prepare_binprm(&bprm);
	if (retval >= 0) {
		char *name = const_cast<char *>(filename);
		retval = copy_strings_kernel(1, &name, &bprm);
	}
	if (retval >= 0) {
		// The file name was copied first and so lies highest; exec keeps its offset. The
		// environment goes below it and the arguments lowest, leaving p at the first argument, if
		// there is one.
		bprm.exec = bprm.p;
		retval = copy_strings(bprm.envc, envp, &bprm);
	}
	if (retval >= 0)
		retval = copy_strings(bprm.argc, argv, &bprm);
	if (retval >= 0)
		retval = search_binary_handler(&bprm, regs);
	if (retval >= 0)
		return 0;

	drop_exec_file(&bprm);
	// Frees what still belongs to bprm. setup_arg_pages empties the slot of each page it hands
	// over, so those are not freed twice.
	for (page *&pg : bprm.pages) {
		if (pg)
			__free_pages(pg, 0);
		pg = nullptr;
	}
	return retval;
}

// --- replacing the old program --------------------------------------------------------------

namespace {
int exec_mmap()
{
	task *t = current;
	mm_struct *old_mm = t->mm;
	// A sole user can empty its address space and go on using it. If others share it, they must
	// keep it, so this task moves to a new one.
	if (old_mm && old_mm->mm_users == 1) {
		mm_release();
		exit_mmap(old_mm);
		return 0;
	}

	mm_struct *mm = mm_alloc();
	if (!mm)
		return -ENOMEM;
	mm_struct *active_mm;
	{
		// The task's space, the ASID in EntryHi and pgd_current must change together: an interrupt
		// in between would run with the page directory of one space and the ASID of another.
		irq_guard g;
		mm->mmlist.link_after(&init_mm.mmlist);
		mmlist_nr++;
		active_mm = t->active_mm;
		t->mm = t->active_mm = mm;
		get_new_mmu_context(mm);
		write_c0_entryhi(mm->context & ASID_MASK);
		pgd_current = (unsigned long)mm->pgd;
	}
	mm_release();
	if (old_mm) {
		// A task with its own space runs on that space; only one without may have borrowed
		// another.
		if (active_mm != old_mm)
			BUG();
		mmput(old_mm);
		return 0;
	}
	// A kernel thread had borrowed the space it ran on.
	if (--active_mm->mm_count == 0)
		__mmdrop(active_mm);
	return 0;
}

// Closes every descriptor marked close-on-exec, a bitmap word at a time.
void flush_old_files(files_struct *files)
{
	for (int word = 0; word * 32 < files->max_fds; word++) {
		u32 set;
		{
			// The word is taken and cleared in one masked step, and the files are closed
			// afterwards with interrupts restored. Bit 3 of word 1 is descriptor 35.
			irq_guard g;
			if (word * 32 >= files->max_fds)
				break;
			u32 &w = fd_words(files->close_on_exec)[word];
			set = w;
			w = 0;
		}
		for (int bit = 0; set; bit++, set >>= 1)
			if (set & 1)
				sys_close(word * 32 + bit);
	}
}

// The calling task becomes the only member of its thread group.
void de_thread(task *t)
{
	irq_guard g;
	t->thread_group.unlink();
	t->thread_group.init();
	t->tgid = t->pid;
}
} // namespace

int flush_old_exec(binprm *bprm)
{
	task *t = current;
	signal_act *oldsig = t->sig;
	signal_act *newsig = nullptr;
	// The handlers are reset further down, and tasks sharing the table must keep theirs, so this
	// task gets its own copy. It is allocated before exec_mmap, while failure can still return to
	// the old program.
	if (oldsig->count > 1) {
		newsig = static_cast<signal_act *>(kmem_cache_alloc(sigact_cachep, gfp_kernel));
		if (!newsig)
			return -ENOMEM;
		newsig->count = 1;
		memcpy(newsig->action, oldsig->action, sizeof(newsig->action));
		irq_guard g;
		t->sig = newsig;
	}

	int retval = exec_mmap();
	if (retval) {
		// The old table's count has not been lowered yet, so it can simply be put back.
		if (newsig) {
			{
				irq_guard g;
				t->sig = oldsig;
			}
			kmem_cache_free(sigact_cachep, newsig);
		}
		return retval;
	}

	// From here the old program is gone.
	if (newsig) {
		irq_guard g;
		// The other sharers may have left since the copy was made, so this can be the last
		// reference.
		if (--oldsig->count == 0)
			kmem_cache_free(sigact_cachep, oldsig);
	}
	t->sas_ss_sp = t->sas_ss_size = 0;

	if (t->euid == t->uid && t->egid == t->gid)
		t->mm->dumpable = 1;

	const char *name = bprm->filename;
	for (const char *s = bprm->filename; *s; s++)
		if (*s == '/')
			name = s + 1;
	unsigned n = 0;
	for (; name[n] && n < sizeof(t->comm) - 1; n++)
		t->comm[n] = name[n];
	t->comm[n] = 0;

	flush_thread();
	de_thread(t);

	// A program that changes ids, or whose file the caller may not read, must not be dumped. The
	// test needs the ids from before the exec, so compute_creds, which overwrites them, has to
	// come later.
	if (bprm->e_uid != t->euid || bprm->e_gid != t->egid ||
	    permission(bprm->f->f_dentry->d_inode, MAY_READ))
		t->mm->dumpable = 0;

	t->self_exec_id++;
	flush_signal_handlers(t);
	flush_old_files(t->files);
	return 0;
}

// Takes over the caller's reference to the page: it is either mapped or freed. On failure the task
// is killed, since no old program is left to receive an error.
void put_dirty_page(task *tsk, page *pg, unsigned long address)
{
	if (pg->count != 1)
		printk(KERN_ERR "mem_map disagrees with %p at %08lx\n", (void *)pg, address);
	mm_struct *mm = tsk->mm;
	pgd_t *pgd = pgd_offset(mm, address);
	pte_t *pte = pte_alloc(mm, pgd, address);
	if (!pte || !pte_none(*pte)) {
		__free_pages(pg, 0);
		force_sig(SIGKILL, tsk);
		return;
	}
	lru_cache_add(pg);
	// The strings were written through the kernel's address; they must reach memory before the
	// user's mapping, which may use other cache lines, reads them.
	flush_page_to_ram(pg);
	*pte = mk_pte(pg, arg_page_prot);
	mm->rss++;
}

int setup_arg_pages(binprm *bprm)
{
	bprm->p += stack_base;
	bprm->exec += stack_base;
	// Zero means no loader string and must stay zero, so the base is not added to it.
	if (bprm->loader)
		bprm->loader += stack_base;

	auto *mpnt = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, gfp_kernel));
	if (!mpnt)
		return -ENOMEM;
	memset(mpnt, 0, sizeof(*mpnt));

	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	mpnt->vm_mm = mm;
	// The region starts at the page holding the lowest string: p at 0x7fff7ff9 gives 0x7fff7000, a
	// stack of one page below 0x7fff8000.
	mpnt->vm_start = PAGE_MASK & bprm->p;
	mpnt->vm_end = stack_top;
	mpnt->vm_flags = stack_flags;
	mpnt->vm_page_prot = protection_map[stack_flags & 0xf];
	insert_vm_struct(mm, mpnt);
	mm->total_vm = (mpnt->vm_end - mpnt->vm_start) >> PAGE_SHIFT;

	for (unsigned i = 0; i < max_arg_pages; i++) {
		page *pg = bprm->pages[i];
		if (!pg)
			continue;
		// The slot is emptied first because put_dirty_page takes the page over. Slot 31 goes to
		// 0x7ffd8000 + 0x1f000 = 0x7fff7000.
		bprm->pages[i] = nullptr;
		put_dirty_page(current, pg, stack_base + i * PAGE_SIZE);
	}
	up_write(&mm->mmap_sem);
	return 0;
}

// --- shared libraries -------------------------------------------------------------------------

extern "C" long sys_uselib(const char *library)
{
	lookup_state nd;
	int error = user_path_walk(library, &nd);
	if (error)
		return error;
	error = -EINVAL;
	if (!S_ISREG(nd.dentry->d_inode->i_mode))
		goto exit;
	error = permission(nd.dentry->d_inode, MAY_READ | MAY_EXEC);
	if (error)
		goto exit;
	{
		// As in open_exec, the path's references pass to dentry_open, so this block returns
		// without going through exit.
		file *f = dentry_open(nd.dentry, nd.mnt, O_RDONLY);
		if (is_err(f))
			return ptr_err(f);
		// The answer when the file cannot be read or no format loads libraries.
		error = -ENOEXEC;
		if (f->f_op && f->f_op->read) {
			for (binfmt *fmt = formats; fmt; fmt = fmt->next) {
				if (!fmt->load_library)
					continue;
				error = fmt->load_library(f);
				if (error != -ENOEXEC)
					break;
			}
		}
		fput(f);
		return error;
	}
exit:
	path_release(&nd);
	return error;
}

// --- core files -------------------------------------------------------------------------------

int do_coredump(int sig, pt_regs *regs)
{
	task *t = current;
	binfmt *fmt = t->binfmt;
	mm_struct *mm = t->mm;
	if (!fmt || !fmt->core_dump || !mm)
		return 0;
	if (!mm->dumpable)
		return 0;
	mm->dumpable = 0; // one dump per address space
	if (t->rlim[RLIMIT_CORE].rlim_cur < fmt->min_coredump)
		return 0;

	char corename[6 + 12];
	// Five bytes include the NUL, which the suffix then overwrites at index 4: process 1234 gives
	// "core.1234".
	memcpy(corename, "core", 5);
	if (core_uses_pid || mm->mm_users > 1)
		snprintf(corename + 4, sizeof(corename) - 4, ".%d", t->pid);

	file *f = filp_open(corename, O_CREAT | O_RDWR | O_NOFOLLOW, 0600);
	if (is_err(f))
		return 0;
	int retval = 0;
	inode *i = f->f_dentry->d_inode;
	// The open does not truncate, so an existing file is emptied only after these tests. A file
	// with further links, one already removed or anything but a regular file keeps its contents.
	if (i->i_nlink <= 1 && f->f_dentry->hashed() && S_ISREG(i->i_mode) && f->f_op &&
	    f->f_op->write && !do_truncate(f->f_dentry, 0))
		retval = fmt->core_dump(sig, regs, f);
	filp_close(f, nullptr);
	return retval;
}
