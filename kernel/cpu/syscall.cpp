// The processor-specific system calls: the C++ halves of fork, clone, execve and pipe (their
// assembly entries in scall.S hand over the frame), mmap in its two forms, uname in its two
// forms, pause, cachectl, sysmips, cacheflush and the ipc multiplexer.
#include "cpu_internal.h"
#include "syscall_handlers.h"

#include <abi/mman.h>
#include <asm/cacheflush.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tavro/binfmts.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/namei.h>
#include <tavro/pipe.h>
#include <tavro/mm.h>
#include <tavro/ipc.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/string.h>

namespace {
long do_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
	      unsigned long fd, unsigned long pgoff)
{
	file *f = nullptr;
	// User space may not ask for a deny-write or executable-image mapping.
	flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
	if (!(flags & MAP_ANONYMOUS)) {
		f = fget(fd);
		if (!f)
			return -EBADF;
	}
	down_write(&current->mm->mmap_sem);
	long error = (long)do_mmap_pgoff(f, addr, len, prot, flags, pgoff);
	up_write(&current->mm->mmap_sem);
	if (f)
		fput(f);
	return error;
}

// sysmips commands.
constexpr int setname = 1;
constexpr int flush_cache = 3;
constexpr int mips_fixade = 7;
constexpr int mips_rdnvram = 10;

// The node name keeps its 64 characters and the NUL: a longer name is cut at 64.
long sysmips_setname(user_ptr<const char> name)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	char nodename[sizeof(system_utsname.nodename)];
	long len = strncpy_from_user(nodename, name, sizeof(nodename) - 1);
	if (len < 0)
		return -EFAULT;
	down_write(&uts_sem);
	memcpy(system_utsname.nodename, nodename, len);
	system_utsname.nodename[len] = 0;
	up_write(&uts_sem);
	return 0;
}
} // namespace

extern "C" {

long _sys_fork(pt_regs *regs)
{
	return do_fork(SIGCHLD, regs->regs[29], regs, 0);
}

long _sys_clone(pt_regs *regs)
{
	unsigned long clone_flags = regs->regs[4];
	unsigned long newsp = regs->regs[5];
	if (!newsp)
		newsp = regs->regs[29];
	return do_fork(clone_flags, newsp, regs, 0);
}

long _sys_execve(pt_regs *regs)
{
	char *filename = getname(regs->regs[4]);
	if (is_err(filename))
		return ptr_err(filename);
	long error = do_execve(filename, (char **)regs->regs[5], (char **)regs->regs[6], regs);
	putname(filename);
	return error;
}

// Both descriptors: the read end in v0 (the result), the write end in v1.
long _sys_pipe(pt_regs *regs)
{
	int fd[2];
	int error = do_pipe(fd);
	if (error)
		return error;
	regs->regs[3] = fd[1];
	return fd[0];
}

long old_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
	      unsigned long fd, long offset)
{
	if (offset & ~PAGE_MASK)
		return -EINVAL;
	return do_mmap2(addr, len, prot, flags, fd, offset >> PAGE_SHIFT);
}

long sys_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
	       unsigned long fd, unsigned long pgoff)
{
	return do_mmap2(addr, len, prot, flags, fd, pgoff);
}

// The first five fields of the identity record.
long sys_uname(unsigned long name)
{
	constexpr unsigned long five_fields = 5 * sizeof(system_utsname.sysname);
	if (!name)
		return -EFAULT;
	down_read(&uts_sem);
	unsigned long left = copy_to_user(user_ptr<void>(name), &system_utsname, five_fields);
	up_read(&uts_sem);
	return left ? -EFAULT : 0;
}

// Five 9-byte fields: the first 8 bytes of each name and a NUL.
long sys_olduname(unsigned long name)
{
	constexpr unsigned long field = 9;
	if (!name || !access_ok(user_ptr<void>(name), 5 * field))
		return -EFAULT;
	const char *src[5] = {system_utsname.sysname, system_utsname.nodename,
			      system_utsname.release, system_utsname.version,
			      system_utsname.machine};
	unsigned long error = 0;
	down_read(&uts_sem);
	for (int i = 0; i < 5; i++) {
		user_ptr<void> dst(name + i * field);
		error |= __copy_to_user(dst, src[i], field - 1);
		error |= __put_user((u8)0, (dst + (long)(field - 1)).cast<u8>());
	}
	up_read(&uts_sem);
	return error ? -EFAULT : 0;
}

// Restart only when no handler runs: after a handler the call ends with EINTR.
long sys_pause()
{
	current->state = TASK_INTERRUPTIBLE;
	schedule();
	return -514;
}

long sys_cachectl(unsigned long, unsigned long, unsigned long)
{
	return -ENOSYS;
}

long sys_cacheflush(unsigned long, unsigned long, unsigned long)
{
	___flush_cache_all();
	return 0;
}

// Every sysmips command but the atomic set, which scall.S serves on the entry path.
long _sys_sysmips(int cmd, unsigned long arg1, unsigned long, unsigned long)
{
	switch (cmd) {
	case setname:
		return sysmips_setname(user_ptr<const char>(arg1));
	case flush_cache:
		___flush_cache_all();
		return 0;
	case mips_fixade:
		current->thread.mflags = (current->thread.mflags & ~3u) | (arg1 & 3);
		return 0;
	case mips_rdnvram:
		return -EIO;
	default:
		return -EINVAL;
	}
}

// syscall() with a misaligned user stack: the caller is broken beyond repair.
long sys_syscall_unaligned_usp()
{
	printk("unaligned usp -EFAULT\n");
	force_sig(SIGSEGV, current);
	return -EFAULT;
}

// The System V IPC multiplexer: the version in the high 16 bits of call, the operation in the
// low 16 bits.
long sys_ipc(unsigned call, int first, int second, unsigned long third, unsigned long ptr,
	     long fifth)
{
	unsigned version = call >> 16;
	// A pointer outside user memory (with the caller's limit) is refused before any handler.
	if (!access_ok(user_ptr<const void>(ptr), 0))
		return -EFAULT;
	switch (call & 0xffff) {
	case 1: // semop
		return sys_semop(first, ptr, second);
	case 2: // semget
		return sys_semget(first, second, third);
	case 3: { // semctl
		if (!ptr)
			return -EINVAL;
		u32 arg;
		if (get_user(arg, user_ptr<const u32>(ptr)))
			return -EFAULT;
		return sys_semctl(first, second, third, arg);
	}
	case 11: // msgsnd
		return sys_msgsnd(first, ptr, second, third);
	case 12: // msgrcv
		if (version == 0) {
			if (!ptr)
				return -EINVAL;
			u32 msgp, msgtyp;
			if (get_user(msgp, user_ptr<const u32>(ptr)) ||
			    get_user(msgtyp, user_ptr<const u32>(ptr + 4)))
				return -EFAULT;
			return sys_msgrcv(first, msgp, second, (s32)msgtyp, third);
		}
		return sys_msgrcv(first, ptr, second, fifth, third);
	case 13: // msgget
		return sys_msgget(first, second);
	case 14: // msgctl
		return sys_msgctl(first, second, ptr);
	case 21: { // shmat
		if (version == 1) {
			if (get_fs() != KERNEL_DS)
				return -EINVAL;
			return sys_shmat(first, ptr, second, (unsigned long *)third);
		}
		unsigned long raddr;
		long ret = sys_shmat(first, ptr, second, &raddr);
		if (ret)
			return ret;
		return put_user((u32)raddr, user_ptr<u32>(third));
	}
	case 22: // shmdt
		return sys_shmdt(ptr);
	case 23: // shmget
		return sys_shmget(first, second, third);
	case 24: // shmctl
		return sys_shmctl(first, second, ptr);
	default:
		return -EINVAL;
	}
}

} // extern "C"
