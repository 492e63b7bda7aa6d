// Duplicating descriptors (dup, dup2, fcntl's duplicate), the fcntl commands, the generic part of
// ioctl, and asynchronous-I/O subscriptions with the delivery of their signal to a file's owner.
#include <abi/fcntl.h>
#include <abi/ioctl.h>
#include <abi/siginfo.h>
#include <abi/signal.h>
#include <asm/bug.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/net/net.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/locks.h>
#include <tavro/iobuf.h>
#include <tavro/fs.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/user.h>

#include "vfs_internal.h"

namespace {

// The slab behind subscription records: fasync_helper takes them from here and gives them back, so
// fasync_init must have run before the first subscription.
kmem_cache *fasync_cache;

// The flags F_SETFL may change; every other bit of the open flags stays.
constexpr u32 setfl_mask = O_APPEND | O_NONBLOCK | FASYNC | O_DIRECT;
static_assert(setfl_mask == 0x9088);

// Yields null for a file without a dentry, so callers test the result before reading the mode or
// flags.
inode *file_inode(file *f)
{
	return f->f_dentry ? f->f_dentry->d_inode : nullptr;
}

bool is_socket(file *f)
{
	inode *i = file_inode(f);
	return i && S_ISSOCK(i->i_mode);
}

// The bit belongs to the descriptor, not the file: duplicates share f_flags but each keeps its own
// close-on-exec bit. There is no range check here; callers have already resolved fd with fget.
void set_close_on_exec(unsigned fd, bool on)
{
	files_struct *files = current->files;
	if (on)
		fd_set_bit(fd, files->close_on_exec);
	else
		fd_clear_bit(fd, files->close_on_exec);
}

int setfl(int fd, file *f, u32 arg)
{
	inode *i = file_inode(f);
	// An append-only inode must not lose O_APPEND through an already open descriptor.
	if (!(arg & O_APPEND) && i && (i->i_flags & S_APPEND))
		return -EPERM;
	// The handler runs only when FASYNC really changes, and before f_flags is stored, so a refusal
	// leaves the flags as they were.
	if (((arg ^ f->f_flags) & FASYNC) && f->f_op && f->f_op->fasync) {
		int error = f->f_op->fasync(fd, f, (arg & FASYNC) != 0);
		if (error < 0)
			return error;
	}
	if ((arg & O_DIRECT) && i) {
		// The semaphore keeps two callers from both finding f_iobuf empty and allocating twice.
		// Once allocated, the buffer is reused by later calls.
		semaphore_guard g(&i->i_sem);
		if (!f->f_iobuf) {
			if (int error = alloc_kiovec(1, &f->f_iobuf))
				return error;
		}
	}
	// Bits outside the mask come from the old flags: with f_flags 0x1002 and arg 0x88, the result
	// is 0x88 | 0x2 = 0x8a.
	f->f_flags = (arg & setfl_mask) | (f->f_flags & ~setfl_mask);
	return 0;
}

long do_fcntl(unsigned fd, unsigned cmd, unsigned long arg, file *f)
{
	switch (cmd) {
	case F_DUPFD:
		if (arg > NR_OPEN - 1)
			return -EINVAL;
		// dupfd consumes one reference whether it succeeds or fails, while sys_fcntl drops its own
		// afterwards, so the duplicate needs an extra one.
		get_file(f);
		return dupfd(f, arg);
	case F_GETFD:
		return fd_isset(fd, current->files->close_on_exec);
	case F_SETFD:
		set_close_on_exec(fd, arg & 1);
		return 0;
	case F_GETFL:
		return f->f_flags;
	case F_SETFL:
		return setfl(fd, f, arg);
	case F_GETLK:
		return fcntl_getlk(fd, arg);
	case F_SETLK:
	case F_SETLKW:
		return fcntl_setlk(fd, cmd, arg);
	case F_GETOWN:
		return f->f_owner.pid;
	case F_SETOWN:
		f->f_owner.pid = arg;
		// The caller's ids are kept with the owner because send_sigio_to_task checks them later,
		// when some other task may be current.
		f->f_owner.uid = current->uid;
		f->f_owner.euid = current->euid;
		return is_socket(f) ? sock_fcntl(f, F_SETOWN, arg) : 0;
	case F_GETSIG:
		return f->f_owner.signum;
	case F_SETSIG:
		if (arg > _NSIG)
			return -EINVAL;
		// Zero is accepted and restores the default, a plain SIGIO without siginfo.
		f->f_owner.signum = arg;
		return 0;
	case F_GETLEASE:
		return fcntl_getlease(f);
	case F_SETLEASE:
		return fcntl_setlease(fd, f, arg);
	case F_NOTIFY:
		return fcntl_dirnotify(fd, f, arg);
	default:
		return is_socket(f) ? sock_fcntl(f, cmd, arg) : -EINVAL;
	}
}

} // namespace

extern "C" long sys_dup(unsigned fildes)
{
	file *f = fget(fildes);
	// No fput here: dupfd moves the reference into the new slot, or drops it on failure.
	return f ? dupfd(f, 0) : -EBADF;
}

extern "C" long sys_dup2(unsigned oldfd, unsigned newfd)
{
	files_struct *files = current->files;
	file *f = fget(oldfd);
	if (!f)
		return -EBADF;
	// Duplicating a descriptor onto itself must neither close it nor touch its close-on-exec bit;
	// the fget above has already proved it open.
	if (newfd == oldfd) {
		fput(f);
		return newfd;
	}
	if (newfd >= current->rlim[RLIMIT_NOFILE].rlim_cur) {
		fput(f);
		return -EBADF;
	}
	// Growing may sleep, so it comes before interrupts are masked. A result of 1 means the table
	// grew and 0 that it was large enough; only negative values are errors.
	int grown = expand_files(files, newfd);
	if (grown < 0) {
		fput(f);
		return grown;
	}
	file *old;
	{
		irq_guard g;
		old = files->fd[newfd];
		// An open bit without a file: an open of that descriptor is in progress.
		if (!old && fd_isset(newfd, files->open_fds)) {
			fput(f); // not the last reference: the slot oldfd still holds one
			return -EBUSY;
		}
		// The reference from fget now belongs to the slot, so the success path has no fput.
		files->fd[newfd] = f;
		fd_set_bit(newfd, files->open_fds);
		fd_clear_bit(newfd, files->close_on_exec);
	}
	// The displaced file is closed only after the slot holds its successor and the guard has
	// ended.
	if (old)
		filp_close(old, files);
	return newfd;
}

extern "C" long sys_fcntl(unsigned fd, unsigned cmd, unsigned long arg)
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	long error = do_fcntl(fd, cmd, arg, f);
	fput(f);
	return error;
}

extern "C" long sys_fcntl64(unsigned fd, unsigned cmd, unsigned long arg)
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	long error;
	switch (cmd) {
	case F_GETLK64:
		error = fcntl_getlk64(fd, arg);
		break;
	case F_SETLK64:
	case F_SETLKW64:
		error = fcntl_setlk64(fd, cmd, arg);
		break;
	default:
		error = do_fcntl(fd, cmd, arg, f);
		break;
	}
	fput(f);
	return error;
}

// --- ioctl ----------------------------------------------------------------------------------

namespace {

constexpr unsigned FIBMAP = 0x20000001;
constexpr unsigned FIGETBSZ = 0x20000002;

// Requires a non-null inode, which sys_ioctl ensures by sending only regular files here.
int file_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	inode *i = file_inode(f);
	switch (cmd) {
	case FIBMAP: {
		if (!mapping_has_bmap(i))
			return -EINVAL;
		if (!capable(CAP_SYS_RAWIO))
			return -EPERM;
		int block;
		if (get_user(block, user_ptr<const int>(arg)))
			return -EFAULT;
		// The result overwrites the block number at the same user address.
		int mapped = mapping_bmap(i, block);
		return put_user(mapped, user_ptr<int>(arg));
	}
	case FIGETBSZ:
		if (!i->i_sb)
			return -EBADF;
		return put_user((int)i->i_sb->s_blocksize, user_ptr<int>(arg));
	case FIONREAD:
		// Bytes left from the file position: size 1000 at position 400 gives 600.
		return put_user((int)(i->i_size - f->f_pos), user_ptr<int>(arg));
	}
	if (f->f_op && f->f_op->ioctl)
		return f->f_op->ioctl(i, f, cmd, arg);
	return -ENOTTY;
}

} // namespace

extern "C" long sys_ioctl(unsigned fd, unsigned cmd, unsigned long arg)
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	long error = 0;
	switch (cmd) {
	case FIOCLEX:
		set_close_on_exec(fd, true);
		break;
	case FIONCLEX:
		set_close_on_exec(fd, false);
		break;
	case FIONBIO: {
		int on;
		if ((error = get_user(on, user_ptr<const int>(arg))))
			break;
		if (on)
			f->f_flags |= O_NONBLOCK;
		else
			f->f_flags &= ~O_NONBLOCK;
		break;
	}
	case FIOASYNC: {
		int on;
		if ((error = get_user(on, user_ptr<const int>(arg))))
			break;
		u32 flag = on ? FASYNC : 0;
		// Asking for the state already in force skips the handler and succeeds, even for a file
		// that has none.
		if ((flag ^ f->f_flags) & FASYNC) {
			if (f->f_op && f->f_op->fasync)
				error = f->f_op->fasync(fd, f, on);
			else
				error = -ENOTTY;
		}
		if (error)
			break;
		if (on)
			f->f_flags |= FASYNC;
		else
			f->f_flags &= ~FASYNC;
		break;
	}
	default: {
		inode *i = file_inode(f);
		if (i && S_ISREG(i->i_mode))
			error = file_ioctl(f, cmd, arg);
		else if (f->f_op && f->f_op->ioctl)
			error = f->f_op->ioctl(i, f, cmd, arg);
		else
			error = -ENOTTY;
	}
	}
	fput(f);
	return error;
}

// --- asynchronous I/O -----------------------------------------------------------------------

namespace {

// The poll bands of the reasons sigio_in to sigio_hup.
constexpr int band_table[6] = {0x41, 0x104, 0x441, 0x8, 0x82, 0x18};

void send_sigio_to_task(task *p, fown_struct *fown, int fd, int reason)
{
	// A signal passes if the recorded euid is 0, or if either recorded id equals the task's uid or
	// saved uid. An owner recorded as 500/500 reaches a task with uid 501 and suid 500, but not
	// one with 501 for both.
	if (fown->euid != 0 && fown->euid != (u32)p->suid && fown->euid != (u32)p->uid &&
	    fown->uid != (u32)p->suid && fown->uid != (u32)p->uid)
		return;
	int signum = fown->signum;
	if (signum) {
		siginfo si;
		memset(&si, 0, sizeof(si));
		si.si_signo = signum;
		si.si_errno = 0;
		// The low half becomes the code, so reason 0x20001 gives 1; the check below insists that
		// the high half is 2.
		si.si_code = reason & 0xffff;
		if ((reason & 0xffff0000) != 0x20000)
			BUG();
		if (reason >= sigio_in && reason <= sigio_hup)
			si.sifields.sigpoll.band = band_table[reason - sigio_in];
		else
			si.sifields.sigpoll.band = ~0;
		si.sifields.sigpoll.fd = fd;
		if (!send_sig_info(signum, &si, p))
			return;
		// The queue is full: fall back to the plain signal.
	}
	// Also reached directly when the owner chose no signal.
	send_sig(SIGIO, p, 1);
}

} // namespace

void send_sigio(fown_struct *fown, int fd, int band)
{
	int pid = fown->pid;
	if (!pid)
		return;
	irq_guard g;
	// A positive pid names one task, a negative one a process group: -42 signals each task whose
	// pgrp is 42.
	if (pid > 0) {
		if (task *p = task_by_pid(pid))
			send_sigio_to_task(p, fown, fd, band);
		return;
	}
	task *p;
	for_each_task(p) {
		if (p->pgrp == -pid)
			send_sigio_to_task(p, fown, fd, band);
	}
}

// Adds, updates or removes the entry for f. Returns 1 if the list gained or lost an entry, 0 if it
// did not, or -ENOMEM.
int fasync_helper(int fd, file *f, int on, fasync_struct **head)
{
	fasync_struct *fresh = nullptr;
	if (on) {
		// Allocated before the search because a gfp_kernel allocation may sleep, which is not
		// allowed once interrupts are masked.
		fresh = static_cast<fasync_struct *>(kmem_cache_alloc(fasync_cache, gfp_kernel));
		if (!fresh)
			return -ENOMEM;
	}
	int result = 0;
	{
		irq_guard g; // kill_fasync walks the list from interrupt handlers
		// fp addresses the link itself, so unlinking the first entry needs no special case.
		for (fasync_struct **fp = head; *fp; fp = &(*fp)->fa_next) {
			fasync_struct *fa = *fp;
			if (fa->fa_file != f)
				continue;
			if (on) {
				fa->fa_fd = fd;
			} else {
				*fp = fa->fa_next;
				fresh = fa; // freed below
				result = 1;
			}
			goto out;
		}
		if (on) {
			fresh->magic = FASYNC_MAGIC;
			fresh->fa_file = f;
			fresh->fa_fd = fd;
			fresh->fa_next = *head;
			*head = fresh;
			// The list owns the record now; clearing fresh keeps the exit path from freeing it.
			fresh = nullptr;
			result = 1;
		}
	}
out:
	// Holds either the spare left when f was already subscribed or the entry just unlinked. The
	// guard's scope has ended, so the free runs outside it.
	if (fresh)
		kmem_cache_free(fasync_cache, fresh);
	return result;
}

// sig serves only the urgent-data test; the signal delivered is the owner's signum or SIGIO.
void __kill_fasync(fasync_struct *fa, int sig, int band)
{
	for (; fa; fa = fa->fa_next) {
		if (fa->magic != FASYNC_MAGIC) {
			printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
			// A corrupt record's fa_next cannot be followed, so the walk ends here.
			return;
		}
		fown_struct *fown = &fa->fa_file->f_owner;
		// Urgent data is signalled only to owners that chose a signal of their own.
		if (fown->pid && !(sig == SIGURG && fown->signum == 0))
			send_sigio(fown, fa->fa_fd, band);
	}
}

void kill_fasync(fasync_struct **head, int sig, int band)
{
	if (*head)
		__kill_fasync(*head, sig, band);
}

int fasync_init()
{
	fasync_cache = kmem_cache_create("fasync cache", sizeof(fasync_struct), 0, 0, nullptr,
					 nullptr);
	if (!fasync_cache)
		panic("cannot create fasync slab cache");
	return 0;
}
