// Descriptor tables: the lowest-first allocator, installing files into slots, and growing a
// table's descriptor array and bitmaps beyond the storage embedded in the record.
//
// The growth routines may sleep in the allocator, so they look at the table's size again after
// allocating and give their storage back when another sharer of the table grew it first; the
// switch to the new storage is made with interrupts masked, so fget never sees a half-switched
// table.
#include <asm/bug.h>
#include <asm/irqflags.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/vmalloc.h>

namespace {

// Table storage up to a page comes from kmalloc, larger storage from vmalloc.
void *alloc_table_storage(size_t bytes)
{
	return bytes <= 4096 ? kmalloc(bytes, gfp_kernel) : vmalloc(bytes);
}

void free_table_storage(void *p, size_t bytes)
{
	if (bytes <= 4096)
		kfree(p);
	else
		vfree(p);
}

} // namespace

void free_fd_array(file **array, int num)
{
	if (num <= NR_OPEN_DEFAULT) // the embedded array
		return;
	if (!array) {
		printk(KERN_ERR "free_fd_array" "array = 0 (num = %d)\n", num);
		return;
	}
	free_table_storage(array, num * sizeof(file *));
}

void free_fdset(fd_set_bits *set, int num)
{
	if (num <= NR_FDSET_DEFAULT) // the embedded bitmaps
		return;
	if (!set) {
		printk(KERN_ERR "free_fdset" "array = 0 (num = %d)\n", num);
		return;
	}
	free_table_storage(set, num / 8);
}

int expand_fd_array(files_struct *files, int nr)
{
	int nfds = fd_array_new_size(files->max_fds, nr);
	if (!nfds)
		return -EMFILE;
	file **new_fds = static_cast<file **>(alloc_table_storage(nfds * sizeof(file *)));
	if (!new_fds)
		return -ENOMEM;
	if (nfds > files->max_fds) {
		file **old_fds;
		int old_nfds;
		{
			irq_guard g;
			old_fds = files->fd;
			old_nfds = files->max_fds;
			memcpy(new_fds, old_fds, old_nfds * sizeof(file *));
			memset(new_fds + old_nfds, 0, (nfds - old_nfds) * sizeof(file *));
			files->fd = new_fds;
			files->max_fds = nfds;
		}
		free_fd_array(old_fds, old_nfds);
	} else {
		free_fd_array(new_fds, nfds);
	}
	return 0;
}

int expand_fdset(files_struct *files, int nr)
{
	int nfds = fdset_new_size(files->max_fdset, nr);
	if (!nfds)
		return -EMFILE;
	size_t bytes = nfds / 8;
	auto *new_open = static_cast<fd_set_bits *>(alloc_table_storage(bytes));
	auto *new_exec = static_cast<fd_set_bits *>(alloc_table_storage(bytes));
	if (!new_open || !new_exec) {
		if (new_open)
			free_table_storage(new_open, bytes);
		if (new_exec)
			free_table_storage(new_exec, bytes);
		return -ENOMEM;
	}
	if (nfds > files->max_fdset) {
		fd_set_bits *old_open, *old_exec;
		int old_nfds;
		{
			irq_guard g;
			old_nfds = files->max_fdset;
			old_open = files->open_fds;
			old_exec = files->close_on_exec;
			memcpy(new_open, old_open, old_nfds / 8);
			memcpy(new_exec, old_exec, old_nfds / 8);
			memset(fd_words(new_open) + old_nfds / 32, 0, bytes - old_nfds / 8);
			memset(fd_words(new_exec) + old_nfds / 32, 0, bytes - old_nfds / 8);
			files->open_fds = new_open;
			files->close_on_exec = new_exec;
			files->max_fdset = nfds;
		}
		free_fdset(old_open, old_nfds);
		free_fdset(old_exec, old_nfds);
	} else {
		free_table_storage(new_open, bytes);
		free_table_storage(new_exec, bytes);
	}
	return 0;
}

int expand_files(files_struct *files, int nr)
{
	int expanded = 0;
	if (nr >= files->max_fdset) {
		expanded = 1;
		if (int error = expand_fdset(files, nr))
			return error;
	}
	if (nr >= files->max_fds) {
		expanded = 1;
		if (int error = expand_fd_array(files, nr))
			return error;
	}
	return expanded;
}

namespace {

bool below_open_limit(int fd)
{
	return (unsigned long)fd < current->rlim[RLIMIT_NOFILE].rlim_cur;
}

// The lowest free descriptor at or above start, with the table grown to hold it; the open bit
// is not set yet.
int locate_fd(files_struct *files, unsigned start)
{
	for (;;) {
		int fd = start > (unsigned)files->next_fd ? (int)start : files->next_fd;
		if (fd < files->max_fdset)
			fd = find_next_zero_fd(fd_words(files->open_fds), files->max_fdset, fd);
		if (!below_open_limit(fd))
			return -EMFILE;
		int grown = expand_files(files, fd);
		if (grown < 0)
			return grown;
		if (grown)
			continue; // the table changed while we slept: search it again
		if (start <= (unsigned)files->next_fd)
			files->next_fd = fd + 1;
		return fd;
	}
}

// get_unused_fd's every case: the search, the limit, the growth of the table.
__attribute__((noinline)) int get_unused_fd_search(files_struct *files)
{
	for (;;) {
		int fd = find_next_zero_fd(fd_words(files->open_fds), files->max_fdset,
					   files->next_fd);
		if (!below_open_limit(fd))
			return -EMFILE;
		// The bitmaps first, the array second, searching again after each growth.
		if (fd >= files->max_fdset) {
			if (int error = expand_fdset(files, fd))
				return error;
			continue;
		}
		if (fd >= files->max_fds) {
			if (int error = expand_fd_array(files, fd))
				return error;
			continue;
		}
		fd_set_bit(fd, files->open_fds);
		fd_clear_bit(fd, files->close_on_exec);
		files->next_fd = fd + 1;
		if (files->fd[fd]) {
			printk(KERN_WARNING "get_unused_fd: slot %d not NULL!\n", fd);
			files->fd[fd] = nullptr;
		}
		return fd;
	}
}

} // namespace

// The usual case inline, without a frame: the next-free hint is free, within the bitmaps and
// the array, under the limit, with an empty slot, which is what the search would find and take.
int get_unused_fd()
{
	files_struct *files = current->files;
	unsigned fd = (unsigned)files->next_fd; // a negative hint is out of range as well
	if (__builtin_expect(fd < (unsigned)files->max_fdset && fd < (unsigned)files->max_fds &&
				     !fd_isset(fd, files->open_fds) && below_open_limit((int)fd) &&
				     !files->fd[fd],
			     1)) {
		fd_set_bit(fd, files->open_fds);
		fd_clear_bit(fd, files->close_on_exec);
		files->next_fd = (int)fd + 1;
		return (int)fd;
	}
	return get_unused_fd_search(files);
}

void put_unused_fd(unsigned fd)
{
	files_struct *files = current->files;
	fd_clear_bit(fd, files->open_fds);
	if (fd < (unsigned)files->next_fd)
		files->next_fd = fd;
}

// No interrupt handler reads a descriptor table, and the store neither sleeps nor is a table
// switch: it needs no masking.
void fd_install(unsigned fd, file *f)
{
	files_struct *files = current->files;
	if (files->fd[fd])
		BUG();
	files->fd[fd] = f;
}

int dupfd(file *f, unsigned start)
{
	files_struct *files = current->files;
	int fd = locate_fd(files, start);
	if (fd < 0) {
		fput(f);
		return fd;
	}
	fd_set_bit(fd, files->open_fds);
	fd_clear_bit(fd, files->close_on_exec);
	fd_install(fd, f);
	return fd;
}

int count_open_files(const files_struct *files, int size)
{
	return open_fds_extent(fd_words(files->open_fds), size);
}
