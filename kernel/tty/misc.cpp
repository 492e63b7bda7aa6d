// The misc-device registry: a ring of misc_device records (newest first after the head), the
// map of minors 0-63 in use, and the open of major 10 that hands a file to the driver found by
// its minor. misc_sem serialises registration, deregistration and open.
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/miscdevice.h>
#include <tavro/page.h>
#include <tavro/printk.h>
#include <tavro/semaphore.h>
#include <tavro/stubs.h>

namespace {

misc_device misc_list = {0, "head", nullptr, &misc_list, &misc_list, nullptr};
DECLARE_MUTEX(misc_sem);

#define DYNAMIC_MINORS 64
unsigned char misc_minors[DYNAMIC_MINORS / 8];

misc_device *find_minor(int minor)
{
	for (misc_device *c = misc_list.next; c != &misc_list; c = c->next)
		if (c->minor == minor)
			return c;
	return nullptr;
}

int misc_open(inode *i, file *f)
{
	int minor = (int)MINOR(i->i_rdev);
	semaphore_guard g(&misc_sem);
	misc_device *c = find_minor(minor);
	const file_operations *new_fops = c ? c->fops : nullptr;
	if (!new_fops) {
		// Let go once so that a driver registering meanwhile is found on the second walk.
		up(&misc_sem);
		down(&misc_sem);
		c = find_minor(minor);
		new_fops = c ? c->fops : nullptr;
		if (!new_fops)
			return -ENODEV;
	}
	// No operation table here has an owning module: there is no reference to take or drop.
	const file_operations *old_fops = f->f_op;
	f->f_op = new_fops;
	if (f->f_op->open) {
		int err = f->f_op->open(i, f);
		if (err) {
			f->f_op = old_fops;
			return err;
		}
	}
	return 0;
}

const file_operations misc_fops = {.open = misc_open};

} // namespace

int misc_register(misc_device *misc)
{
	if (misc->next || misc->prev)
		return -EBUSY;
	semaphore_guard g(&misc_sem);
	if (find_minor(misc->minor))
		return -EBUSY;
	if (misc->minor == MISC_DYNAMIC_MINOR) {
		int i = DYNAMIC_MINORS;
		while (--i >= 0)
			if (!(misc_minors[i >> 3] & (1 << (i & 7))))
				break;
		if (i < 0)
			return -EBUSY;
		misc->minor = i;
	}
	if (misc->minor >= 0 && misc->minor < DYNAMIC_MINORS)
		misc_minors[misc->minor >> 3] |= (unsigned char)(1 << (misc->minor & 7));
	misc->devfs_handle = nullptr;
	// After the head: the ring runs from the newest to the oldest.
	misc->prev = &misc_list;
	misc->next = misc_list.next;
	misc->prev->next = misc;
	misc->next->prev = misc;
	return 0;
}

int misc_deregister(misc_device *misc)
{
	if (!misc->next || !misc->prev)
		return -EINVAL;
	semaphore_guard g(&misc_sem);
	misc->prev->next = misc->next;
	misc->next->prev = misc->prev;
	misc->next = misc->prev = nullptr;
	int i = misc->minor;
	if (i > 0 && i < DYNAMIC_MINORS)
		misc_minors[i >> 3] &= (unsigned char)~(1 << (i & 7));
	return 0;
}

int misc_read_proc(char *buf, char **start, long offset, int len, int *eof, void *)
{
	int written = 0;
	for (misc_device *p = misc_list.next; p != &misc_list && written < len; p = p->next) {
		written += snprintf(buf + written, (size_t)(PAGE_SIZE - written), "%3i %s\n", p->minor,
				    p->name ? p->name : "");
		// Lines wholly before the requested offset are dropped as the text goes on.
		if (written < offset) {
			offset -= written;
			written = 0;
		}
	}
	*start = buf + offset;
	written -= (int)offset;
	if (written > len) {
		*eof = 0;
		return len;
	}
	*eof = 1;
	return written > 0 ? written : 0;
}

int misc_init()
{
	create_proc_read_entry("misc", 0, nullptr, misc_read_proc, nullptr);
	if (register_chrdev(MISC_MAJOR, "misc", &misc_fops)) {
		printk("unable to get major %d for misc devices\n", MISC_MAJOR);
		return -EIO;
	}
	return 0;
}
