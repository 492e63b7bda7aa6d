// Closing: the flush and release of a descriptor's file, and the close system call.
#include <asm/irqflags.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/stubs.h>

int filp_close(file *f, files_struct *owner)
{
	if (!f->f_count) {
		printk(KERN_ERR "VFS: Close: file count is 0\n");
		return 0;
	}
	int retval = 0;
	if (f->f_op && f->f_op->flush)
		retval = f->f_op->flush(f);
	fcntl_dirnotify(0, f, 0);
	locks_remove_posix(f, owner);
	fput(f);
	return retval;
}

extern "C" long sys_close(unsigned fd)
{
	files_struct *files = current->files;
	file *f;
	{
		irq_guard g;
		if (fd >= (unsigned)files->max_fds || !(f = files->fd[fd]))
			return -EBADF;
		files->fd[fd] = nullptr;
		fd_clear_bit(fd, files->close_on_exec);
		fd_clear_bit(fd, files->open_fds);
		if (fd < (unsigned)files->next_fd)
			files->next_fd = fd;
	}
	return filp_close(f, files);
}
