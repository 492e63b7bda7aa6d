// The ELF executable format: loading ELF32 MIPS executables and shared objects with an optional
// program interpreter, the new program's start-up stack, uselib's libraries, and core files.
#include <asm/cacheflush.h>
#include <asm/memory.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tavro/binfmts.h>
#include <tavro/elf.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/namei.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/user.h>

#include <abi/auxv.h>

// Connects three entry points through one handler table: running a program, mapping a library for
// uselib, and writing a core file. load_elf_binary checks headers and opens the interpreter while
// the old program can still get an error back, then calls flush_old_exec, maps the segments, loads
// the interpreter, builds the stack and sets the registers, in that order. The mapping helpers
// return an address or a negative error in one unsigned long, and bad_addr tells the two apart.
// elf_core_dump walks the region list twice under one hold of mmap_sem, first for headers and then
// for contents, so both walks must agree on what each region takes up in the file.
int load_elf_binary(binprm *bprm, pt_regs *regs);
int load_elf_library(file *f);
int elf_core_dump(long signr, pt_regs *regs, file *f);

// One object serves twice: init_elf_binfmt registers it, and load_elf_binary passes it to
// set_binfmt once the new program is in place.
binfmt elf_format = {
	.next = nullptr,
	.owner = nullptr,
	.load_binary = load_elf_binary,
	.load_library = load_elf_library,
	.core_dump = elf_core_dump,
	.min_coredump = PAGE_SIZE,
};

namespace {
// A shared object run directly lands here, less its first segment's address.
constexpr unsigned long elf_et_dyn_base = 0x55550000;
// The personality of programs that name the old system's interpreters.
constexpr u32 per_old_abi = 0x04100001;
// Personality bit that makes load_elf_binary map a readable, executable anonymous page at address
// 0.
constexpr u32 mmap_page_zero = 0x100000;
constexpr unsigned max_phdr_bytes = 4096; // interpreters and libraries: at most 128 headers

// A mapping result above the user limit is an error code.
bool bad_addr(unsigned long x)
{
	// Errors are small negative numbers, so as unsigned values they lie at the very top: -22
	// becomes 0xffffffea in 32 bits. The limit itself still passes.
	return x > task_size;
}

unsigned long page_start(unsigned long a)
{
	return a & PAGE_MASK;
}
unsigned long page_offset(unsigned long a)
{
	return a & (PAGE_SIZE - 1);
}

bool elf_check_arch(const elf32_hdr *h)
{
	// Only the top four bits are compared, so the other flags do not matter: 0x10000007 is
	// accepted as 0x10000000, while 0x20000000 is refused.
	u32 arch = h->e_flags & 0xf0000000;
	return h->e_machine == em_mips &&
	       (arch == 0 || arch == 0x10000000 || arch == 0x60000000 || arch == 0x80000000);
}

bool elf_magic(const void *buf)
{
	return memcmp(buf, "\177ELF", 4) == 0;
}

bool has_mmap(file *f)
{
	// Segments are mapped, not read, so callers refuse a file without this operation before they
	// touch the address space.
	return f->f_op && f->f_op->mmap;
}

// Reads n bytes at offset into buf: 0, the read's error, or -ENOEXEC for a short read (the
// buffer then holds zeros, never what was there before).
int read_exactly(file *f, unsigned long offset, void *buf, unsigned long n)
{
	memset(buf, 0, n);
	int r = kernel_read(f, offset, static_cast<char *>(buf), n);
	if (r < 0)
		return r;
	if ((unsigned long)r != n) {
		memset(buf, 0, n);
		return -ENOEXEC;
	}
	return 0;
}

// Maps [start rounded up, end rounded up) as anonymous memory after the break.
void set_brk(unsigned long start, unsigned long end)
{
	// Rounding the start up leaves the file's last, partly filled page alone; its tail has to be
	// cleared separately. With 4 KiB pages, 0x412345 to 0x415010 maps 0x413000 to 0x416000, and a
	// bss that ends within that last file page maps nothing.
	start = page_align(start);
	end = page_align(end);
	if (end <= start)
		return;
	down_write(&current->mm->mmap_sem);
	do_brk(start, end - start);
	up_write(&current->mm->mmap_sem);
}

// Clears from address to the end of its page: the file's bytes past p_filesz there are bss.
void padzero(unsigned long address)
{
	// With 4 KiB pages, 0x412345 has offset 0x345, so 0xcbb bytes are cleared. Offset 0 means the
	// file's bytes fill their page exactly, and clearing a whole page would hit the one after it.
	unsigned long n = page_offset(address);
	if (n)
		clear_user(user_ptr<void>(address), PAGE_SIZE - n);
}

// Maps one segment's file range at its page; the mapping's address or an error above the
// user limit.
unsigned long elf_map(file *f, unsigned long addr, const elf32_phdr *ph, unsigned long prot,
		      unsigned long type)
{
	// A mapping has to start on a page boundary in memory and in the file, so both starts move
	// back by the same pad and the length grows by it. With 4 KiB pages, p_vaddr 0x412340,
	// p_offset 0x2340 and p_filesz 0x500 give pad 0x340, off 0x2000 and len 0x840.
	unsigned long pad = page_offset(ph->p_vaddr);
	unsigned long off = ph->p_offset - pad;
	unsigned long len = ph->p_filesz + pad;
	// An offset still unaligned here means that p_vaddr and p_offset differ in their position
	// within a page, which no mapping can satisfy. The second test refuses a range that wraps past
	// the top of the address type.
	if (page_offset(off) || off + page_align(len) < off)
		return (unsigned long)-EINVAL;
	// The semaphore is taken here for each segment, so callers must not already hold it.
	// do_mmap_pgoff takes the file position in pages, hence the shift.
	down_write(&current->mm->mmap_sem);
	unsigned long map = do_mmap_pgoff(f, page_start(addr), len, prot, type, off >> PAGE_SHIFT);
	up_write(&current->mm->mmap_sem);
	return map;
}

unsigned long segment_prot(u32 p_flags)
{
	// The ELF flags and the mapping flags number their bits differently (read is 4 in ELF but 1
	// for mmap), so each is translated on its own.
	return (p_flags & pf_r ? prot_read : 0) | (p_flags & pf_w ? prot_write : 0) |
	       (p_flags & pf_x ? prot_exec : 0);
}

// The program's start: every general register cleared, the stack pointer and pc set, user
// mode without coprocessor rights.
void start_thread(pt_regs *regs, unsigned long pc, unsigned long sp)
{
	// Starts at 1 because MIPS register 0 is hardwired to zero. Clearing keeps the old program's
	// values out of the new one, and it has to come before register 29, the stack pointer, is set.
	for (int r = 1; r < 32; r++)
		regs->regs[r] = 0;
	regs->lo = regs->hi = 0;
	regs->regs[29] = sp;
	regs->cp0_epc = pc;
	// The old mode bits are removed before user mode is put in. With CU1 clear, the program's
	// first floating-point instruction traps to the kernel.
	regs->cp0_status = (regs->cp0_status & ~(ST0_CU0 | ST0_CU1 | ST0_KSU)) | KSU_USER;
	// User copies made for this task are again held to the user address range.
	set_fs(USER_DS);
}

// The auxiliary vector: 13 pairs and the terminating pair, 28 words.
constexpr unsigned aux_words = 28;

// Builds argc, argv, envp and the auxiliary vector below the strings at p; the new stack
// pointer (0 when the strings could not be walked).
unsigned long create_elf_tables(unsigned long p, int argc, int envc, const elf32_hdr *exec,
				unsigned long load_addr, unsigned long load_bias,
				unsigned long interp_load_addr, int ibcs)
{
	task *t = current;
	unsigned long sp = p & ~15ul;
	// Where the table would start; argc must lie on a 16-byte boundary.
	unsigned long csp = sp - 4 * (aux_words + (envc + 1) + (argc + 1) + (ibcs ? 1 : 3));
	// Moves the whole block down by the misalignment its size would cause. With argc 1, envc 2 and
	// ibcs 1 it has 28 + 3 + 2 + 1 = 34 words, or 136 bytes, which would end 8 past a boundary;
	// moving down 8 more makes it 144 bytes, a multiple of 16.
	sp -= csp & 15;

	// load_addr is where file offset 0 lies in memory, so adding e_phoff finds the mapped program
	// headers. AT_ENTRY holds the program's own entry even when an interpreter runs first, and
	// AT_BASE is 0 without an ELF interpreter. Changing the number of pairs means changing
	// aux_words, on which the alignment depends.
	const u32 aux[aux_words] = {
		AT_HWCAP,  0,
		AT_PAGESZ, PAGE_SIZE,
		AT_CLKTCK, 100,
		AT_PHDR,   load_addr + exec->e_phoff,
		AT_PHENT,  sizeof(elf32_phdr),
		AT_PHNUM,  exec->e_phnum,
		AT_BASE,   interp_load_addr,
		AT_FLAGS,  0,
		AT_ENTRY,  load_bias + exec->e_entry,
		AT_UID,    (u32)t->uid,
		AT_EUID,   (u32)t->euid,
		AT_GID,    (u32)t->gid,
		AT_EGID,   (u32)t->egid,
		AT_NULL,   0,
	};
	sp -= sizeof(aux);
	if (copy_to_user(user_ptr<void>(sp), aux, sizeof(aux)))
		return 0;
	// The stack is filled downwards, so envp is reserved before argv; read upwards the program
	// finds argc, argv, envp and then the auxiliary vector. Each array has one extra slot for its
	// closing null.
	sp -= 4 * (envc + 1);
	unsigned long envp = sp;
	sp -= 4 * (argc + 1);
	unsigned long argv = sp;
	// Without ibcs, explicit argv and envp pointers sit between argc and the arrays. These are the
	// two extra words that the alignment sum above counts.
	if (!ibcs) {
		sp -= 4;
		put_user<u32>(envp, user_ptr<u32>(sp));
		sp -= 4;
		put_user<u32>(argv, user_ptr<u32>(sp));
	}
	sp -= 4;
	put_user<u32>(argc, user_ptr<u32>(sp));

	mm_struct *mm = t->mm;
	mm->arg_start = p;
	for (int i = 0; i < argc; i++) {
		put_user<u32>(p, user_ptr<u32>(argv + 4 * i));
		// The length includes the terminating zero, so adding it to p lands on the next string. A
		// result of 0 or one above the limit means the string could not be measured.
		long len = strnlen_user(user_ptr<const char>(p), arg_area_size);
		if (!len || (unsigned long)len > arg_area_size)
			return 0;
		p += len;
	}
	put_user<u32>(0, user_ptr<u32>(argv + 4 * argc));
	// The strings are contiguous, so the environment begins exactly where the last argument ended.
	mm->arg_end = mm->env_start = p;
	for (int i = 0; i < envc; i++) {
		put_user<u32>(p, user_ptr<u32>(envp + 4 * i));
		long len = strnlen_user(user_ptr<const char>(p), arg_area_size);
		if (!len || (unsigned long)len > arg_area_size)
			return 0;
		p += len;
	}
	put_user<u32>(0, user_ptr<u32>(envp + 4 * envc));
	mm->env_end = p;
	return sp;
}

// Loads an ELF interpreter: its entry, or a value above the user limit.
unsigned long load_elf_interp(const elf32_hdr *ex, file *interp, unsigned long *interp_load_addr)
{
	const unsigned long fail = ~0ul;
	if ((ex->e_type != et_exec && ex->e_type != et_dyn) || !elf_check_arch(ex) ||
	    !has_mmap(interp) || ex->e_phentsize != sizeof(elf32_phdr))
		return fail;
	unsigned size = ex->e_phnum * sizeof(elf32_phdr);
	if (size > max_phdr_bytes)
		return fail;
	// A file with no headers still asks for one byte, so a null result can only mean that memory
	// ran out.
	auto *phdrs = static_cast<elf32_phdr *>(kmalloc(size ? size : 1, gfp_kernel));
	if (!phdrs)
		return fail;
	int r = read_exactly(interp, ex->e_phoff, phdrs, size);
	if (r) {
		kfree(phdrs);
		// A negative error turns into a value above the user limit, which the caller's bad_addr
		// test catches like any failed mapping.
		return (unsigned long)r;
	}

	unsigned long load_addr = 0, last_bss = 0, elf_bss = 0;
	bool load_addr_set = false;
	unsigned long error = fail;
	for (unsigned i = 0; i < ex->e_phnum; i++) {
		const elf32_phdr *ph = &phdrs[i];
		if (ph->p_type != pt_load)
			continue;
		unsigned long type = map_private | map_denywrite;
		// Only the first segment of a shared object lets the kernel pick the address. Later ones
		// are fixed so that they keep their distance from it, and an et_exec interpreter is fixed
		// from the start.
		if (ex->e_type == et_exec || load_addr_set)
			type |= map_fixed;
		unsigned long vaddr = ph->p_vaddr;
		unsigned long map =
			elf_map(interp, load_addr + vaddr, ph, segment_prot(ph->p_flags), type);
		if (bad_addr(map)) {
			kfree(phdrs);
			return map;
		}
		if (!load_addr_set && ex->e_type == et_dyn) {
			// The distance between linked and actual addresses, added to each later segment. If
			// vaddr 0 lands at 0x2aaa8000, a segment linked at 0x5f000 goes to 0x2ab07000. For
			// et_exec it stays 0.
			load_addr = map - page_start(vaddr);
			load_addr_set = true;
		}
		// Tracks the highest end of file data and the highest end of memory over the segments; the
		// space between the two is the interpreter's bss.
		unsigned long k = load_addr + vaddr + ph->p_filesz;
		if (k > elf_bss)
			elf_bss = k;
		k = load_addr + vaddr + ph->p_memsz;
		if (k > last_bss)
			last_bss = k;
	}
	kfree(phdrs);

	// The tail must be cleared before elf_bss is rounded up, since the rounded value no longer
	// says where the file's bytes ended. Whole pages beyond it are then mapped anonymously.
	padzero(elf_bss);
	elf_bss = page_align(elf_bss);
	if (last_bss > elf_bss) {
		down_write(&current->mm->mmap_sem);
		error = do_brk(elf_bss, last_bss - elf_bss);
		up_write(&current->mm->mmap_sem);
		if (bad_addr(error))
			return error;
	}
	*interp_load_addr = load_addr;
	return ex->e_entry + load_addr;
}

// Loads an a.out interpreter: its entry, or 0xffffffff.
unsigned long load_aout_interp(const aout_exec *ex, file *interp)
{
	const unsigned long fail = ~0ul;
	unsigned long text_data = ex->a_text + ex->a_data;
	unsigned long offset, addr;
	// The magic in the low 16 bits decides where the text starts: behind the 32-byte header, at
	// byte 1024, or at byte 0 with the header counted as part of the text, which is then placed
	// one page up.
	switch (ex->a_info & 0xffff) {
	case aout_omagic:
		offset = 32;
		addr = 0;
		break;
	case aout_zmagic:
		offset = 1024;
		addr = 0;
		break;
	case aout_qmagic:
		offset = 0;
		addr = PAGE_SIZE;
		break;
	default:
		return fail;
	}
	down_write(&current->mm->mmap_sem);
	do_brk(0, text_data);
	up_write(&current->mm->mmap_sem);
	if (!interp->f_op || !interp->f_op->read)
		return fail;
	s64 pos = offset;
	long r = interp->f_op->read(interp, reinterpret_cast<char *>(addr), text_data, &pos);
	if (r < 0)
		return fail;
	// The instructions were written as data, so the instruction cache has to be brought in line
	// before anything runs from this range.
	flush_icache_range(addr, addr + text_data);
	down_write(&current->mm->mmap_sem);
	do_brk(page_align(text_data), ex->a_bss);
	up_write(&current->mm->mmap_sem);
	return ex->a_entry;
}

// The kind decides more than which loader runs: it also selects the stack layout, and whether the
// program's descriptor stays open.
enum class interp_kind { none, elf, aout };
} // namespace

// Until flush_old_exec succeeds, a failure returns an error to the old program and the labels at
// the end release what was taken. After it, failures send a fatal signal as well, because there is
// no program left to return to.
int load_elf_binary(binprm *bprm, pt_regs *regs)
{
	elf32_hdr elf_ex;
	// Copied out because bprm->buf is used again below for the start of the interpreter.
	memcpy(&elf_ex, bprm->buf, sizeof(elf_ex));
	if (!elf_magic(elf_ex.e_ident))
		return -ENOEXEC;
	if (elf_ex.e_type != et_exec && elf_ex.e_type != et_dyn)
		return -ENOEXEC;
	if (!elf_check_arch(&elf_ex) || !has_mmap(bprm->f))
		return -ENOEXEC;
	// 2048 headers of 32 bytes bound the table at 64 KiB; together with the exact entry size this
	// lets the table be read as a plain array.
	if (elf_ex.e_phentsize != sizeof(elf32_phdr) || elf_ex.e_phnum > 2048)
		return -ENOMEM;

	unsigned size = elf_ex.e_phnum * sizeof(elf32_phdr);
	auto *phdrs = static_cast<elf32_phdr *>(kmalloc(size ? size : 1, gfp_kernel));
	if (!phdrs)
		return -ENOMEM;
	int retval = read_exactly(bprm->f, elf_ex.e_phoff, phdrs, size);
	if (retval) {
		kfree(phdrs);
		return retval;
	}

	int fd = get_unused_fd();
	if (fd < 0) {
		kfree(phdrs);
		return fd;
	}
	// The descriptor table gets a reference of its own, which sys_close drops later; the one in
	// bprm->f is not used up.
	get_file(bprm->f);
	fd_install(fd, bprm->f);

	char *interp_name = nullptr;
	file *interp = nullptr;
	interp_kind kind = interp_kind::none;
	aout_exec interp_aout;
	elf32_hdr interp_elf;
	// Room for the longest int in decimal, "-2147483648", which is 11 characters and the
	// terminating zero.
	char passed_fileno[12];

	for (unsigned i = 0; i < elf_ex.e_phnum; i++) {
		const elf32_phdr *ph = &phdrs[i];
		if (ph->p_type != pt_interp)
			continue;
		retval = -ENOMEM;
		if (ph->p_filesz > max_phdr_bytes)
			goto out_free_fd;
		// The path must hold at least a character and its terminating zero.
		retval = -ENOEXEC;
		if (ph->p_filesz < 2)
			goto out_free_fd;
		interp_name = static_cast<char *>(kmalloc(ph->p_filesz, gfp_kernel));
		retval = -ENOMEM;
		if (!interp_name)
			goto out_free_fd;
		retval = read_exactly(bprm->f, ph->p_offset, interp_name, ph->p_filesz);
		if (retval)
			goto out_free_interp;
		retval = -ENOEXEC;
		// Without a zero inside the buffer, strcmp and open_exec would run past the allocation.
		if (!memchr(interp_name, 0, ph->p_filesz))
			goto out_free_interp;
		u32 pers = (!strcmp(interp_name, "/usr/lib/libc.so.1") ||
			    !strcmp(interp_name, "/usr/lib/ld.so.1"))
				   ? per_old_abi
				   : 0;
		// A program with an interpreter gets its personality set here, to the old one or to 0,
		// before the interpreter is opened. One without an interpreter keeps what the task had.
		if (current->personality != pers)
			__set_personality(pers);

		interp = open_exec(interp_name);
		retval = ptr_err(interp);
		if (is_err(interp)) {
			interp = nullptr;
			goto out_free_interp;
		}
		// Cleared first so that an interpreter shorter than the buffer leaves zeros behind its
		// bytes rather than parts of the program's header.
		memset(bprm->buf, 0, sizeof(bprm->buf));
		retval = kernel_read(interp, 0, bprm->buf, sizeof(bprm->buf));
		if (retval < 0)
			goto out_free_dentry;
		// The same bytes are kept in both layouts; the magic numbers tested after the loop decide
		// which copy is used. Only the first pt_interp header counts.
		memcpy(&interp_aout, bprm->buf, sizeof(interp_aout));
		memcpy(&interp_elf, bprm->buf, sizeof(interp_elf));
		break;
	}

	if (interp_name) {
		u16 magic = interp_aout.a_info & 0xffff;
		if (magic == aout_omagic || magic == aout_zmagic || magic == aout_qmagic)
			kind = interp_kind::aout;
		if (elf_magic(interp_elf.e_ident))
			kind = interp_kind::elf;
		retval = -ELIBBAD;
		if (kind == interp_kind::none)
			goto out_free_dentry;
	}

	if (kind == interp_kind::aout && !bprm->sh_bang) {
		// The number of the open descriptor becomes one more argument string, "3" for descriptor
		// 3. It has to be copied before flush_old_exec, while the argument pages are still being
		// assembled in bprm.
		snprintf(passed_fileno, sizeof(passed_fileno), "%d", fd);
		char *pp = passed_fileno;
		retval = copy_strings_kernel(1, &pp, bprm);
		if (retval)
			goto out_free_dentry;
		bprm->argc++;
	}

	retval = flush_old_exec(bprm);
	if (retval)
		goto out_free_dentry;

	// The old program is gone: from here a failure can only end the task.
	{
		mm_struct *mm = current->mm;
		mm->start_data = mm->end_data = mm->end_code = 0;
		mm->mmap = nullptr;
		current->flags &= ~PF_FORKNOEXEC;
		mm->rss = 0;
		retval = setup_arg_pages(bprm);
		if (retval < 0) {
			send_sig(SIGKILL, current, 0);
			goto out_free_dentry;
		}
		mm->start_stack = bprm->p;

		// Inside the loop elf_bss, elf_brk and the code and data bounds are linked addresses,
		// without load_bias, which is added once afterwards. start_code begins at the highest
		// value so that the first segment replaces it.
		unsigned long elf_bss = 0, elf_brk = 0, load_bias = 0, load_addr = 0;
		unsigned long start_code = ~0ul, end_code = 0, start_data = 0, end_data = 0;
		bool load_addr_set = false;
		for (unsigned i = 0; i < elf_ex.e_phnum; i++) {
			const elf32_phdr *ph = &phdrs[i];
			if (ph->p_type != pt_load)
				continue;
			if (elf_brk > elf_bss) {
				// An earlier segment's bss: its own pages, and the rest of its last
				// file page cleared.
				set_brk(elf_bss + load_bias, elf_brk + load_bias);
				// Cleared only as far as the bss goes. With elf_bss 0x412345 and elf_brk 0x412400
				// the 4 KiB page has 0xcbb bytes left, but just 0xbb are cleared. All this
				// precedes the next elf_map, so that a segment sharing a page with the rounded bss
				// is laid over it and not the reverse.
				unsigned long n = page_offset(elf_bss + load_bias);
				if (n) {
					n = PAGE_SIZE - n;
					if (n > elf_brk - elf_bss)
						n = elf_brk - elf_bss;
					clear_user(user_ptr<void>(elf_bss + load_bias), n);
				}
			}
			unsigned long type = map_private | map_denywrite | map_executable;
			unsigned long vaddr = ph->p_vaddr;
			// For a shared object the first address is only a hint, chosen so that bias plus vaddr
			// lands at the base: vaddr 0x400000 gives bias 0x55150000. Once that segment is
			// placed, the others are fixed relative to it.
			if (elf_ex.e_type == et_exec || load_addr_set)
				type |= map_fixed;
			else if (elf_ex.e_type == et_dyn)
				load_bias = page_start(elf_et_dyn_base - vaddr);
			unsigned long map = elf_map(bprm->f, load_bias + vaddr, ph,
						    segment_prot(ph->p_flags), type);
			if (bad_addr(map)) {
				// A half-mapped program must not run.
				send_sig(SIGKILL, current, 0);
				// Values from -1 to -999 are passed on as error codes; anything else above the
				// user limit is reported as -EINVAL.
				retval = (long)map < 0 && (long)map > -1000 ? (int)map : -EINVAL;
				goto out_free_dentry;
			}
			if (!load_addr_set) {
				load_addr_set = true;
				// Where file offset 0 falls in memory: p_vaddr 0x400000 with p_offset 0 gives
				// 0x400000, and headers at e_phoff 0x34 are then announced at 0x400034.
				load_addr = ph->p_vaddr - ph->p_offset;
				if (elf_ex.e_type == et_dyn) {
					// Corrects the bias by how far the kernel moved the mapping from the hint. If
					// vaddr 0 was asked for at 0x55550000 but landed at 0x2aaa8000, the bias
					// becomes 0x2aaa8000.
					load_bias += map - page_start(load_bias + vaddr);
					load_addr += load_bias;
				}
			}
			// Take text at 0x400000 with 0x8000 file bytes, and data at 0x410000 with 0x200 file
			// and 0x900 memory bytes. Code then runs from 0x400000 to 0x408000 and data from
			// 0x410000 to 0x410200, where elf_bss also stands, and elf_brk is 0x410900. start_data
			// is the highest segment start, whatever that segment's flags.
			unsigned long k = ph->p_vaddr;
			if (k < start_code)
				start_code = k;
			if (start_data < k)
				start_data = k;
			k = ph->p_vaddr + ph->p_filesz;
			if (k > elf_bss)
				elf_bss = k;
			if ((ph->p_flags & pf_x) && end_code < k)
				end_code = k;
			if (end_data < k)
				end_data = k;
			k = ph->p_vaddr + ph->p_memsz;
			if (k > elf_brk)
				elf_brk = k;
		}

		// For et_exec the bias is 0 and these additions change nothing.
		unsigned long elf_entry = elf_ex.e_entry + load_bias;
		elf_bss += load_bias;
		elf_brk += load_bias;
		start_code += load_bias;
		end_code += load_bias;
		start_data += load_bias;
		end_data += load_bias;

		unsigned long interp_load_addr = 0;
		// With an interpreter, execution starts at its entry instead of the program's, which it
		// can learn from AT_ENTRY. Write access is allowed again before fput, while the reference
		// still holds the file.
		if (interp) {
			if (kind == interp_kind::aout)
				elf_entry = load_aout_interp(&interp_aout, interp);
			else
				elf_entry = load_elf_interp(&interp_elf, interp, &interp_load_addr);
			allow_write_access(interp);
			fput(interp);
			interp = nullptr;
			kfree(interp_name);
			interp_name = nullptr;
			if (bad_addr(elf_entry)) {
				printk(KERN_ERR "Unable to load interpreter\n");
				kfree(phdrs);
				sys_close(fd);
				// Returns 0 although loading failed: the old program no longer exists to take an
				// error, so the signal ends the task instead.
				send_sig(SIGSEGV, current, 0);
				return 0;
			}
		}
		kfree(phdrs);
		if (kind != interp_kind::aout)
			sys_close(fd);

		set_binfmt(&elf_format);
		// Must precede create_elf_tables, which copies the task's user and group ids into the
		// auxiliary vector; otherwise the new program would be told the ids from before the exec.
		compute_creds(bprm);
		current->flags &= ~PF_FORKNOEXEC;

		unsigned long sp = create_elf_tables(bprm->p, bprm->argc, bprm->envc, &elf_ex,
						     load_addr, load_bias, interp_load_addr,
						     kind == interp_kind::aout ? 0 : 1);
		if (!sp) {
			// The start-up stack could not be written: nothing can run.
			send_sig(SIGKILL, current, 0);
			return -EFAULT;
		}
		bprm->p = sp;
		if (kind == interp_kind::aout)
			mm->arg_start += strlen(passed_fileno) + 1;
		mm->start_brk = mm->brk = elf_brk;
		mm->end_code = end_code;
		mm->start_code = start_code;
		mm->start_data = start_data;
		mm->end_data = end_data;
		mm->start_stack = sp;

		// The last segment's bss, which the loop left because it handles a bss only when another
		// segment follows. elf_bss and elf_brk already include the bias here.
		set_brk(elf_bss, elf_brk);
		padzero(elf_bss);

		// per_old_abi contains this bit (0x04100001 & 0x100000 is 0x100000), so programs naming
		// the old interpreters get page 0 mapped, and reads through a null pointer do not fault
		// there.
		if (current->personality & mmap_page_zero) {
			down_write(&mm->mmap_sem);
			do_mmap_pgoff(nullptr, 0, PAGE_SIZE, prot_read | prot_exec,
				      map_fixed | map_private | map_anonymous, 0);
			up_write(&mm->mmap_sem);
		}

		start_thread(regs, elf_entry, sp);
		// Lets a tracer stop the task before the new program's first instruction.
		if (current->ptrace & PT_PTRACED)
			send_sig(SIGTRAP, current, 0);
		return 0;
	}

// Each label falls through to the next, releasing in reverse order of acquisition. A jump must go
// to the label matching what is held at that point.
out_free_dentry:
	if (interp) {
		allow_write_access(interp);
		fput(interp);
	}
out_free_interp:
	kfree(interp_name);
out_free_fd:
	sys_close(fd);
	kfree(phdrs);
	return retval;
}

// uselib: a library of one load segment mapped at its own address.
int load_elf_library(file *f)
{
	elf32_hdr ex;
	if (read_exactly(f, 0, &ex, sizeof(ex)))
		return -ENOEXEC;
	if (!elf_magic(ex.e_ident) || ex.e_type != et_exec || ex.e_phnum > 2 ||
	    !elf_check_arch(&ex) || !has_mmap(f))
		return -ENOEXEC;
	unsigned size = ex.e_phnum * sizeof(elf32_phdr);
	auto *phdrs = static_cast<elf32_phdr *>(kmalloc(size ? size : 1, gfp_kernel));
	if (!phdrs)
		return -ENOMEM;
	// This result stands for a failed header read as well as for a library with no load segment or
	// with two.
	int retval = -ENOEXEC;
	const elf32_phdr *ph = nullptr;
	unsigned loads = 0;
	if (!read_exactly(f, ex.e_phoff, phdrs, size)) {
		for (unsigned i = 0; i < ex.e_phnum; i++)
			if (phdrs[i].p_type == pt_load) {
				ph = &phdrs[i];
				loads++;
			}
	}
	if (loads == 1) {
		unsigned long want = page_start(ph->p_vaddr);
		down_write(&current->mm->mmap_sem);
		unsigned long map = do_mmap_pgoff(
			f, want, ph->p_filesz + page_offset(ph->p_vaddr),
			prot_read | prot_write | prot_exec, map_fixed | map_private | map_denywrite,
			(ph->p_offset - page_offset(ph->p_vaddr)) >> PAGE_SHIFT);
		up_write(&current->mm->mmap_sem);
		// The library is linked for this exact address and is not relocated, so any other result
		// counts as a failure and is returned as the error.
		if (map != want) {
			retval = (int)map;
		} else {
			// The bss is handled in two parts: the tail of the last file page is cleared, and
			// pages beyond it are mapped anonymously only if the segment's memory reaches past
			// that page.
			unsigned long bss_start = ph->p_vaddr + ph->p_filesz;
			padzero(bss_start);
			unsigned long len = page_align(bss_start);
			unsigned long bss = ph->p_vaddr + ph->p_memsz;
			if (bss > len) {
				down_write(&current->mm->mmap_sem);
				do_brk(len, bss - len);
				up_write(&current->mm->mmap_sem);
			}
			retval = 0;
		}
	}
	kfree(phdrs);
	return retval;
}

// --- core files -------------------------------------------------------------------------------

namespace {
// The bytes the core file's counted writes added, and the core-size limit they stay within.
struct dump_state {
	unsigned long size, limit;
};

bool dump_write(file *f, const void *addr, unsigned long nr)
{
	// A short write counts as a failure. The file's write operation expects a user pointer, so
	// kernel buffers pass only while elf_core_dump has the address limit at KERNEL_DS.
	return f->f_op->write(f, static_cast<const char *>(addr), nr, &f->f_pos) == (long)nr;
}

bool dump_seek(file *f, s64 off)
{
	// The offset is absolute. A file without llseek just has its position moved, and the next
	// write starts there.
	if (f->f_op->llseek)
		return f->f_op->llseek(f, off, 0) == off;
	f->f_pos = off;
	return true;
}

unsigned notesize(unsigned namesz, unsigned descsz)
{
	// Must agree byte for byte with what writenote writes, since the note header's size and the
	// data offset come from here. A 10-byte payload takes 12 + 4 + 12 = 28 bytes: header, name,
	// and data padded to 12.
	return sizeof(elf32_note) + ((namesz + 3) & ~3u) + ((descsz + 3) & ~3u);
}

bool writenote(file *f, u32 type, const void *data, unsigned datasz)
{
	static const char pad[4] = {};
	elf32_note en = {4, datasz, type};
	// The name is exactly four characters with no terminating zero, matching the 4 in the note
	// header. Padding brings the data to a multiple of four, so 10 bytes are followed by 2 zeros.
	return dump_write(f, &en, sizeof(en)) && dump_write(f, "CORE", 4) &&
	       dump_write(f, data, datasz) && dump_write(f, pad, ((datasz + 3) & ~3u) - datasz);
}

// A region whose contents go into the core file.
bool maydump(const vm_area_struct *vma)
{
	// Regions that can be neither written nor grown are left out, as are device mappings and
	// unreadable ones. They still get a program header, with a file size of 0.
	if (!(vma->vm_flags & vm_read) || (vma->vm_flags & vm_io))
		return false;
	return vma->vm_flags & (vm_write | vm_growsup | vm_growsdown);
}

elf_timeval ticks_to_timeval(u32 t)
{
	// Ticks are hundredths of a second: 250 gives 2 seconds and 500000 microseconds.
	return {(s32)(t / 100), (s32)((t % 100) * 10000)};
}
} // namespace

int elf_core_dump(long signr, pt_regs *regs, file *f)
{
	task *t = current;
	mm_struct *mm = t->mm;
	dump_state ds = {0, t->rlim[RLIMIT_CORE].rlim_cur};

	// The process information first: its argument text is read while the space is whole.
	elf_prpsinfo psinfo;
	memset(&psinfo, 0, sizeof(psinfo));
	{
		unsigned len = mm->arg_end - mm->arg_start;
		if (len >= sizeof(psinfo.pr_psargs))
			len = sizeof(psinfo.pr_psargs) - 1;
		// Text that cannot be read leaves zeros, not a line of spaces.
		if (copy_from_user(psinfo.pr_psargs, user_ptr<const void>(mm->arg_start), len)) {
			memset(psinfo.pr_psargs, 0, sizeof(psinfo.pr_psargs));
			len = 0;
		}
		// The zeros between arguments become spaces, so "ls" and "-l" read as one line. The length
		// was cut to leave room for the final zero.
		for (unsigned i = 0; i < len; i++)
			if (!psinfo.pr_psargs[i])
				psinfo.pr_psargs[i] = ' ';
		psinfo.pr_psargs[len] = 0;
	}
	elf_prstatus prstatus;
	memset(&prstatus, 0, sizeof(prstatus));
	memcpy(prstatus.pr_reg, regs, sizeof(*regs));

	// Held until the dump is finished, so the region count taken here, the header walk and the
	// contents walk all see the same list.
	down_write(&mm->mmap_sem);
	int segs = mm->map_count;
	mm_segment_t old_fs = get_fs();
	// From here the file's write operation may be given kernel addresses. The argument text was
	// copied before this, while user pointers were still held to the user range.
	set_fs(KERNEL_DS);
	t->flags |= PF_DUMPCORE;

	prstatus.si_signo = prstatus.pr_cursig = (s16)signr;
	prstatus.pr_sigpend = t->pending.signal.sig[0];
	prstatus.pr_sighold = t->blocked.sig[0];
	prstatus.pr_pid = t->pid;
	prstatus.pr_ppid = t->p_pptr->pid;
	prstatus.pr_pgrp = t->pgrp;
	prstatus.pr_sid = t->session;
	prstatus.pr_utime = ticks_to_timeval(t->utime);
	prstatus.pr_stime = ticks_to_timeval(t->stime);
	prstatus.pr_cutime = ticks_to_timeval(t->cutime);
	prstatus.pr_cstime = ticks_to_timeval(t->cstime);
	fp_context fpu;
	prstatus.pr_fpvalid = dump_fpu(regs, &fpu);

	{
		int state = 0;
		// Turns the lowest set state bit into an index into the letters: 0 is R, 1 is S, 2 is D, 4
		// gives index 3 for Z and 8 gives index 4 for T. An index above 5 shows as a dot.
		if (t->state)
			state = __builtin_ctz((u32)t->state) + 1;
		psinfo.pr_state = (s8)state;
		psinfo.pr_sname = state <= 5 ? "RSDZTD"[state] : '.';
		psinfo.pr_zomb = psinfo.pr_sname == 'Z';
		psinfo.pr_nice = (s8)t->nice;
		psinfo.pr_flag = t->flags;
		psinfo.pr_uid = t->uid;
		psinfo.pr_gid = t->gid;
		psinfo.pr_pid = t->pid;
		psinfo.pr_ppid = t->p_pptr->pid;
		psinfo.pr_pgrp = t->pgrp;
		psinfo.pr_sid = t->session;
		memcpy(psinfo.pr_fname, t->comm, sizeof(psinfo.pr_fname));
	}

	struct note {
		u32 type;
		const void *data;
		unsigned size;
	} notes[4] = {
		{nt_prstatus, &prstatus, sizeof(prstatus)},
		{nt_prpsinfo, &psinfo, sizeof(psinfo)},
		{nt_taskstruct, t, sizeof(*t)},
		{nt_prfpreg, &fpu, sizeof(fpu)},
	};
	// The floating-point note stands last in the array so that lowering the count is enough to
	// leave it out.
	unsigned numnote = prstatus.pr_fpvalid ? 4 : 3;
	unsigned notes_size = 0;
	for (unsigned i = 0; i < numnote; i++)
		notes_size += notesize(4, notes[i].size);

	// Every write counts against the limit; the notes and the seeks over holes do not. The
	// limit ends the dump silently; a write or seek that fails makes it one that was not
	// written.
	bool failed = false;
	auto counted = [&](const void *data, unsigned long n) {
		// The size grows before the test, so a block that would pass the limit is not written at
		// all, while one that reaches it exactly still is.
		ds.size += n;
		if (ds.size > ds.limit)
			return false;
		if (!dump_write(f, data, n))
			failed = true;
		return !failed;
	};
	auto seek = [&](s64 off) {
		if (!dump_seek(f, off))
			failed = true;
		return !failed;
	};

	elf32_hdr elf;
	memset(&elf, 0, sizeof(elf));
	// After the magic come the class (32-bit), the byte order (little-endian) and the format
	// version; the remaining identification bytes stay zero.
	memcpy(elf.e_ident, "\177ELF\1\1\1", 7);
	elf.e_type = et_core;
	elf.e_machine = em_mips;
	elf.e_version = 1;
	elf.e_phoff = sizeof(elf);
	elf.e_ehsize = sizeof(elf);
	elf.e_phentsize = sizeof(elf32_phdr);
	elf.e_phnum = segs + 1;

	// The notes follow directly after the headers: with 10 regions they start at 52 + 11 * 32 =
	// 404. The extra header is the one for the notes.
	unsigned long offset = sizeof(elf) + (segs + 1) * sizeof(elf32_phdr);
	unsigned long dataoff;
	bool ok = counted(&elf, sizeof(elf));
	if (ok) {
		elf32_phdr phdr = {};
		phdr.p_type = pt_note;
		phdr.p_offset = offset;
		phdr.p_filesz = notes_size;
		offset += notes_size;
		ok = counted(&phdr, sizeof(phdr));
	}
	// Region contents start on a page boundary. dataoff keeps that position for the later seek,
	// while offset moves on past each dumped region and ends as the expected file length.
	offset = dataoff = page_align(offset);
	for (vm_area_struct *vma = mm->mmap; ok && vma; vma = vma->vm_next) {
		elf32_phdr phdr = {};
		unsigned long sz = vma->vm_end - vma->vm_start;
		phdr.p_type = pt_load;
		phdr.p_offset = offset;
		phdr.p_vaddr = vma->vm_start;
		phdr.p_memsz = sz;
		// A region that is not dumped keeps its memory size but takes no file space, so offset
		// does not move. The contents walk must skip exactly the same regions.
		phdr.p_filesz = maydump(vma) ? sz : 0;
		offset += phdr.p_filesz;
		phdr.p_flags = (vma->vm_flags & vm_read ? pf_r : 0) |
			       (vma->vm_flags & vm_write ? pf_w : 0) |
			       (vma->vm_flags & vm_exec ? pf_x : 0);
		phdr.p_align = PAGE_SIZE;
		ok = counted(&phdr, sizeof(phdr));
	}
	for (unsigned i = 0; ok && i < numnote; i++)
		ok = !(failed = !writenote(f, notes[i].type, notes[i].data, notes[i].size));
	if (ok)
		ok = seek(dataoff);
	for (vm_area_struct *vma = mm->mmap; ok && vma; vma = vma->vm_next) {
		if (!maydump(vma))
			continue;
		for (unsigned long addr = vma->vm_start; ok && addr < vma->vm_end;
		     addr += PAGE_SIZE) {
			page *pg;
			vm_area_struct *v;
			// A page that cannot be obtained becomes a one-page hole, so that everything after it
			// stays at the offset its header gives.
			if (get_user_pages(t, mm, addr, 1, 0, 1, &pg, &v) <= 0) {
				ok = seek(f->f_pos + PAGE_SIZE);
				continue;
			}
			// A page still backed by the shared zero page is skipped as a hole, which costs
			// neither disk space nor any of the core limit.
			if (page_address(pg) == empty_zero_page) {
				ok = seek(f->f_pos + PAGE_SIZE);
			} else {
				// The page is read through its kernel address, so data cached under the user
				// address has to be written back first.
				flush_cache_page(v, addr);
				ok = counted(reinterpret_cast<void *>(page_address(pg)), PAGE_SIZE);
				flush_page_to_ram(pg);
			}
			// Drops the reference get_user_pages took, for written and skipped pages alike.
			put_page(pg);
		}
	}
	if (ok && f->f_pos != (s64)offset)
		printk("elf_core_dump: file->f_pos (%ld) != offset (%ld)\n", (long)f->f_pos,
		       (long)offset);

	set_fs(old_fs);
	up_write(&mm->mmap_sem);
	// A dump cut short by the size limit still counts as written; only a failed write or seek
	// gives 0.
	return failed ? 0 : 1;
}

int init_elf_binfmt()
{
	return register_binfmt(&elf_format);
}
