// The terminal core: driver and line-discipline registration, the start-up of the layer, open
// and release of terminal files, read, write, poll and the terminal-level ioctls with job
// control, hangup, the loss of a controlling terminal, the secure attention key and the flip
// buffers that carry received characters to the line discipline.
#include <abi/ioctl.h>
#include <abi/poll.h>
#include <abi/signal.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/dcache.h>
#include <tavro/devpts.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/keyboard.h>
#include <tavro/poll.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/sigqueue.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/vt_kern.h>
#include <tavro/task.h>
#include <tavro/time.h>
#include <tavro/timer.h>
#include <tavro/tty.h>
#include <tavro/user.h>

// Indexed by discipline number. Terminals hold a copy of their entry, so changing a slot does not
// touch a terminal already using that discipline.
tty_ldisc ldiscs[NR_LDISCS];
termios tty_std_termios;
// Pointing at itself makes an empty circular list, so drivers can be registered without any
// earlier set-up call.
list_node tty_drivers = {&tty_drivers, &tty_drivers};
// The terminal that takes over writes made through console files, or null for none. TIOCCONS sets
// it, and release_dev clears it when that terminal or its peer closes.
tty_struct *redirect;

// Indexes 0 to 15 match the plain CBAUD codes. Extended codes start again from 1 and have 15
// added, so extended code 1 is index 16, 57600. New speeds can only go at the end.
const int baud_table[] = {0,      50,      75,      110,     134,     150,    200,    300,
			  600,    1200,    1800,    2400,    4800,    9600,   19200,  38400,
			  57600,  115200,  230400,  460800,  500000,  576000, 921600, 1000000,
			  1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
const int n_baud_table = sizeof(baud_table) / sizeof(baud_table[0]);
static_assert(sizeof(baud_table) / sizeof(baud_table[0]) == 31);

namespace {

// Held by init_dev for the whole lookup or creation, so two opens of a new line cannot both
// allocate a terminal for it.
DECLARE_MUTEX(tty_sem);
// Counts the warnings about callout devices; tty_open stops printing them after five.
int nr_warns;

tty_driver dev_tty_driver, dev_syscons_driver, dev_ptmx_driver, dev_console_driver;

inline kdev file_device(const file *f)
{
	return f->f_dentry->d_inode->i_rdev;
}
inline bool is_console_file(const file *f)
{
	kdev d = file_device(f);
	// The test uses the number of the opened inode, 4,0 or 5,1, because tty_open has by then
	// resolved the file to some other terminal.
	return d == MKDEV(TTY_MAJOR, 0) || d == MKDEV(TTYAUX_MAJOR, 1);
}

void tty_default_put_char(tty_struct *tty, u8 ch)
{
	// The byte lives on the kernel stack, hence the 0 for from_user. tty_register_driver installs
	// this for drivers that have no put_char.
	tty->driver.write(tty, 0, &ch, 1);
}

} // namespace

// --- bits, names and checks ----------------------------------------------------------------

void tty_set_flag(tty_struct *tty, int nr)
{
	// The change is a read, a modification and a write; with interrupts off, an interrupt cannot
	// alter another bit in between and have it lost.
	irq_guard g;
	tty->flags |= 1ul << nr;
}
void tty_clear_flag(tty_struct *tty, int nr)
{
	irq_guard g;
	tty->flags &= ~(1ul << nr);
}
bool tty_test_and_clear_flag(tty_struct *tty, int nr)
{
	irq_guard g;
	bool was = tty->flags & (1ul << nr);
	tty->flags &= ~(1ul << nr);
	return was;
}

bool tty_suser()
{
	// Success also marks the task as having used its privilege. Callers therefore test this last,
	// after the conditions that make privilege necessary. Bit 0 of securebits takes the privilege
	// away from user 0.
	if (current->euid == 0 && !(securebits & 1)) {
		current->flags |= PF_SUPERPRIV;
		return true;
	}
	return false;
}

int tty_paranoia_check(const tty_struct *tty, kdev device, const char *routine)
{
	if (!tty) {
		printk(KERN_WARNING "Warning: null TTY for (%s) in %s\n", kdevname(device), routine);
		return 1;
	}
	// release_mem sets magic to 0 before freeing, so a stale pointer may still be noticed here. A
	// result of 1 tells the caller not to use the terminal.
	if (tty->magic != TTY_MAGIC) {
		printk(KERN_WARNING "Warning: bad magic number for tty struct (%s) in %s\n",
		       kdevname(device), routine);
		return 1;
	}
	return 0;
}

char *tty_name(const tty_struct *tty, char *buf)
{
	// The driver's name is itself the format. A name with a number conversion gets the line
	// number: minor 66 with minor_start 64 and name_base 0 gives 2. A name without one, such as
	// "ttyS", is printed as it is. The caller provides the buffer; those in this file use 64
	// bytes.
	if (!tty)
		strcpy(buf, "NULL tty");
	else
		sprintf(buf, tty->driver.name,
			MINOR(tty->device) - tty->driver.minor_start + tty->driver.name_base);
	return buf;
}

int check_tty_count(tty_struct *tty, const char *routine)
{
	int count = 0;
	// The cast from list node to file works only while the node is the first member of file.
	for (list_node *n = tty->tty_files.next; n != &tty->tty_files; n = n->next)
		if (reinterpret_cast<file *>(n)->private_data == tty)
			count++;
	// An open master holds one count on its slave without a file on the slave's list. With the
	// master open and the slave opened twice, the list has two files and count is 3.
	if (tty->driver.type == TTY_DRIVER_TYPE_PTY && tty->driver.subtype == PTY_TYPE_SLAVE &&
	    tty->link && tty->link->count)
		count++;
	// A mismatch is only reported, never corrected; the result is then the number counted, and 0
	// when both agree.
	if (tty->count != count) {
		printk(KERN_WARNING "Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n",
		       kdevname(tty->device), tty->count, count, routine);
		return count;
	}
	return 0;
}

// --- registration ----------------------------------------------------------------------------

int tty_register_ldisc(unsigned disc, const tty_ldisc *new_ldisc)
{
	if (disc >= NR_LDISCS)
		return -EINVAL;
	// A null discipline empties the slot. LDISC_FLAG_DEFINED goes with it, so tty_set_ldisc
	// refuses that number from then on.
	if (new_ldisc) {
		ldiscs[disc] = *new_ldisc;
		ldiscs[disc].flags |= LDISC_FLAG_DEFINED;
		ldiscs[disc].num = disc;
	} else {
		memset(&ldiscs[disc], 0, sizeof(tty_ldisc));
	}
	return 0;
}

void tty_register_devfs(tty_driver *, unsigned, unsigned) {}
void tty_unregister_devfs(tty_driver *, unsigned) {}

int tty_register_driver(tty_driver *driver)
{
	if (driver->flags & TTY_DRIVER_INSTALLED)
		return 0;
	int error = register_chrdev(driver->major, driver->name, &tty_fops);
	if (error < 0)
		return error;
	// Major 0 asks register_chrdev to choose one, which it returns. In that case this function's
	// own result is positive and still means success.
	if (!driver->major)
		driver->major = error;
	if (!driver->put_char)
		driver->put_char = tty_default_put_char;
	driver->driver_list.link_after(&tty_drivers);
	if (!(driver->flags & TTY_DRIVER_NO_DEVFS))
		for (int i = 0; i < driver->num; i++)
			tty_register_devfs(driver, 0, driver->minor_start + i);
	proc_tty_register_driver(driver);
	return error;
}

namespace {
tty_driver *driver_of(list_node *n)
{
	// The list links the nodes embedded in the drivers, so the start of the driver is found by
	// subtracting the node's offset.
	return reinterpret_cast<tty_driver *>(reinterpret_cast<char *>(n) -
					      offsetof(tty_driver, driver_list));
}
} // namespace

int tty_unregister_driver(tty_driver *driver)
{
	// A driver with terminals in existence cannot go, since their tables and settings belong to
	// it.
	if (*driver->refcount)
		return -EBUSY;
	bool found = false;
	tty_driver *same_major = nullptr;
	for (list_node *n = tty_drivers.next; n != &tty_drivers; n = n->next) {
		tty_driver *p = driver_of(n);
		if (p == driver)
			found = true;
		else if (p->major == driver->major)
			same_major = p;
	}
	if (!found)
		return -ENOENT;
	// Several drivers can share a major, as those of /dev/tty, /dev/console and cua0 share
	// TTYAUX_MAJOR. The major is then registered again under a remaining driver's name instead of
	// being given up.
	if (same_major) {
		register_chrdev(driver->major, same_major->name, &tty_fops);
	} else {
		int error = unregister_chrdev(driver->major, driver->name);
		if (error)
			return error;
	}
	// Unlinked only after the major is settled, so a failure above leaves the driver on the list.
	driver->driver_list.unlink();
	for (int i = 0; i < driver->num; i++) {
		// release_mem keeps the settings of closed lines for the next open, so those still stored
		// are freed here.
		if (driver->termios) {
			kfree(driver->termios[i]);
			driver->termios[i] = nullptr;
		}
		if (driver->termios_locked) {
			kfree(driver->termios_locked[i]);
			driver->termios_locked[i] = nullptr;
		}
		tty_unregister_devfs(driver, driver->minor_start + i);
	}
	proc_tty_unregister_driver(driver);
	return 0;
}

tty_driver *get_tty_driver(kdev device)
{
	unsigned major = MAJOR(device), minor = MINOR(device);
	for (list_node *n = tty_drivers.next; n != &tty_drivers; n = n->next) {
		tty_driver *p = driver_of(n);
		if (p->major != major)
			continue;
		// With minor_start 64 and num 4, minors 64 to 67 match. The major alone is not enough
		// because drivers may share it.
		if (minor < p->minor_start || minor >= (unsigned)(p->minor_start + p->num))
			continue;
		return p;
	}
	return nullptr;
}

// --- start-up --------------------------------------------------------------------------------

void console_init()
{
	memset(ldiscs, 0, sizeof(ldiscs));
	// N_TTY has to be registered before a terminal is created, as initialize_tty_struct copies
	// this slot without checking it.
	tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY);

	static const u8 std_cc[] = {0x03, 0x1c, 0x7f, 0x15, 0x01, 0x00, 0x00, 0x00, 0x11,
				    0x13, 0x1a, 0x00, 0x12, 0x0f, 0x17, 0x16, 0x04};
	memset(&tty_std_termios, 0, sizeof(tty_std_termios));
	tty_std_termios.c_iflag = ICRNL | IXON;
	tty_std_termios.c_oflag = OPOST | ONLCR;
	tty_std_termios.c_cflag = B38400 | CS8 | CREAD | HUPCL;
	tty_std_termios.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
	memcpy(tty_std_termios.c_cc, std_cc, sizeof(std_cc));

	// The default settings come before the consoles and drivers, which may copy them;
	// zq460_serial_init does so later from tty_init.
	con_init();
	zq460_console_init();
}

namespace {
int dev_tty_refcount, dev_syscons_refcount, dev_ptmx_refcount, dev_console_refcount;

void system_driver(tty_driver *d, const char *driver_name, unsigned major, unsigned minor,
		   unsigned subtype, int *refcount, const char *panic_text)
{
	// These drivers get no tables and no open method. They reserve their numbers and route opens
	// to tty_fops, where tty_open replaces the number with that of a real line before calling
	// init_dev.
	memset(d, 0, sizeof(*d));
	d->magic = TTY_DRIVER_MAGIC;
	d->driver_name = driver_name;
	// Skips five characters, so driver_name has to start with "/dev/": "/dev/vc/0" becomes "vc/0".
	d->name = driver_name + 5; // without "/dev/"
	d->major = major;
	d->minor_start = minor;
	d->num = 1;
	d->type = TTY_DRIVER_TYPE_SYSTEM;
	d->subtype = subtype;
	d->refcount = refcount;
	if (tty_register_driver(d))
		panic("%s", panic_text);
}
} // namespace

void tty_init()
{
	system_driver(&dev_tty_driver, "/dev/tty", TTYAUX_MAJOR, 0, SYSTEM_TYPE_TTY,
		      &dev_tty_refcount, "Couldn't register /dev/tty driver\n");
	system_driver(&dev_syscons_driver, "/dev/console", TTYAUX_MAJOR, 1, SYSTEM_TYPE_SYSCONS,
		      &dev_syscons_refcount, "Couldn't register /dev/console driver\n");
	con_init_devfs();
	system_driver(&dev_ptmx_driver, "/dev/ptmx", TTYAUX_MAJOR, 2, SYSTEM_TYPE_SYSPTMX,
		      &dev_ptmx_refcount, "Couldn't register /dev/ptmx driver\n");
	system_driver(&dev_console_driver, "/dev/vc/0", TTY_MAJOR, 0, SYSTEM_TYPE_CONSOLE,
		      &dev_console_refcount, "Couldn't register /dev/tty0 driver\n");
	kbd_init();
	zq460_serial_init();
	pty_init();
	vcs_init();
}

// --- terminal records ------------------------------------------------------------------------

namespace {

tty_struct *alloc_tty_struct()
{
	auto *tty = static_cast<tty_struct *>(kmalloc(sizeof(tty_struct), gfp_kernel));
	if (tty)
		memset(tty, 0, sizeof(*tty));
	return tty;
}

void initialize_tty_struct(tty_struct *tty)
{
	memset(tty, 0, sizeof(*tty));
	tty->magic = TTY_MAGIC;
	tty->ldisc = ldiscs[N_TTY];
	// -1 means no foreground process group; code that signals the group first tests for a value
	// above 0.
	tty->pgrp = -1;
	// Both work items carry the terminal as their argument, so it must outlive them; release_dev
	// runs the queues before freeing it.
	tty->flip.tqueue.routine = flush_to_ldisc;
	tty->flip.tqueue.data = tty;
	// Filling starts in the first half of the buffers, which agrees with buf_num being 0 after the
	// memset.
	tty->flip.char_buf_ptr = tty->flip.char_buf;
	tty->flip.flag_buf_ptr = tty->flip.flag_buf;
	init_MUTEX(&tty->flip.pty_sem);
	init_waitqueue_head(&tty->write_wait);
	init_waitqueue_head(&tty->read_wait);
	tty->tq_hangup.routine = do_tty_hangup;
	tty->tq_hangup.data = tty;
	init_MUTEX(&tty->atomic_read);
	init_MUTEX(&tty->atomic_write);
	tty->tty_files.init();
}

termios *new_termios(const termios *from)
{
	auto *t = static_cast<termios *>(kmalloc(sizeof(termios), gfp_kernel));
	if (t) {
		// Without a source the record is all zero, which init_dev_locked uses for the locked
		// settings: nothing is locked at first.
		if (from)
			*t = *from;
		else
			memset(t, 0, sizeof(*t));
	}
	return t;
}

// Frees the terminal and its peer and clears their table slots; locked settings stay.
void release_mem(tty_struct *tty, int idx)
{
	// Both sides of a pty pair sit at the same index in their own driver's tables, so one idx
	// serves for both.
	tty_struct *o_tty = tty->link;
	if (o_tty) {
		o_tty->driver.table[idx] = nullptr;
		if (o_tty->driver.flags & TTY_DRIVER_RESET_TERMIOS) {
			kfree(o_tty->driver.termios[idx]);
			o_tty->driver.termios[idx] = nullptr;
		}
		o_tty->magic = 0;
		(*o_tty->driver.refcount)--;
		o_tty->tty_files.unlink();
		kfree(o_tty);
	}
	tty->driver.table[idx] = nullptr;
	// Without this flag the settings stay in the driver's table and the next open of the line
	// finds them unchanged.
	if (tty->driver.flags & TTY_DRIVER_RESET_TERMIOS) {
		kfree(tty->driver.termios[idx]);
		tty->driver.termios[idx] = nullptr;
	}
	tty->magic = 0;
	(*tty->driver.refcount)--;
	tty->tty_files.unlink();
	kfree(tty);
}

// Finds or creates the terminal of a line; tty_sem is held.
int init_dev_locked(kdev device, tty_struct **ret_tty)
{
	tty_driver *driver = get_tty_driver(device);
	if (!driver)
		return -ENODEV;
	int idx = MINOR(device) - driver->minor_start;

	tty_struct *tty = driver->table[idx];
	if (tty) {
		// The terminal is being torn down by release_dev, which can sleep before it clears the
		// table slot.
		if (tty_flag(tty, TTY_CLOSING))
			return -EIO;
		// A master can have one opener only. A master record with count 0 may still exist because
		// its slave is open; opening it again also restores the count it holds on the slave.
		if (driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER) {
			if (tty->count)
				return -EIO;
			tty->link->count++;
		}
		tty->count++;
		// Drivers may share a table, as ttyS0 and cua0 do; the terminal then behaves as the one
		// opened last.
		tty->driver = *driver;
		*ret_tty = tty;
		return 0;
	}

	// All pointers start as null so that fail_no_mem can free whatever was allocated, whichever
	// step failed.
	tty_struct *o_tty = nullptr;
	termios *tp = nullptr, *ltp = nullptr, *o_tp = nullptr, *o_ltp = nullptr;
	tty = alloc_tty_struct();
	if (!tty)
		goto fail_no_mem;
	initialize_tty_struct(tty);
	tty->device = device;
	tty->driver = *driver;
	// Settings left from an earlier open are reused; a new record is made only when the slot is
	// empty.
	if (!driver->termios[idx] && !(tp = new_termios(&driver->init_termios)))
		goto fail_no_mem;
	if (!driver->termios_locked[idx] && !(ltp = new_termios(nullptr)))
		goto fail_no_mem;

	if (driver->type == TTY_DRIVER_TYPE_PTY) {
		tty_driver *other = driver->other;
		o_tty = alloc_tty_struct();
		if (!o_tty)
			goto fail_no_mem;
		initialize_tty_struct(o_tty);
		o_tty->device = MKDEV(other->major, other->minor_start + idx);
		o_tty->driver = *other;
		if (!other->termios[idx] && !(o_tp = new_termios(&other->init_termios)))
			goto fail_no_mem;
		if (!other->termios_locked[idx] && !(o_ltp = new_termios(nullptr)))
			goto fail_no_mem;
		// No allocation follows, so the tables are changed only when creation can no longer fail
		// for lack of memory. That is why fail_no_mem has no slots to clear.
		other->table[idx] = o_tty;
		if (o_tp)
			other->termios[idx] = o_tp;
		if (o_ltp)
			other->termios_locked[idx] = o_ltp;
		o_tty->termios = other->termios[idx];
		o_tty->termios_locked = other->termios_locked[idx];
		(*other->refcount)++;
		// The master counts as a user of the slave, which release_dev takes back when the master
		// closes.
		if (driver->subtype == PTY_TYPE_MASTER)
			o_tty->count++;
		tty->link = o_tty;
		o_tty->link = tty;
	}

	driver->table[idx] = tty;
	if (tp)
		driver->termios[idx] = tp;
	if (ltp)
		driver->termios_locked[idx] = ltp;
	tty->termios = driver->termios[idx];
	tty->termios_locked = driver->termios_locked[idx];
	(*driver->refcount)++;
	tty->count++;

	if (tty->ldisc.open) {
		int retval = tty->ldisc.open(tty);
		if (retval) {
			printk(KERN_INFO "init_dev: ldisc open failed, clearing slot %d\n", idx);
			// The terminals are already in the tables here, so they are undone by release_mem,
			// which also frees the peer, and not by fail_no_mem.
			release_mem(tty, idx);
			return retval;
		}
	}
	if (o_tty && o_tty->ldisc.open) {
		int retval = o_tty->ldisc.open(o_tty);
		if (retval) {
			// The first side's discipline was opened successfully and has to be closed before its
			// terminal is freed.
			if (tty->ldisc.close)
				tty->ldisc.close(tty);
			printk(KERN_INFO "init_dev: ldisc open failed, clearing slot %d\n", idx);
			release_mem(tty, idx);
			return retval;
		}
	}
	*ret_tty = tty;
	return 0;

fail_no_mem:
	kfree(o_ltp);
	kfree(o_tp);
	kfree(o_tty);
	kfree(ltp);
	kfree(tp);
	kfree(tty);
	return -ENOMEM;
}

} // namespace

int init_dev(kdev device, tty_struct **ret_tty)
{
	down(&tty_sem);
	// Keeping the work in a separate function gives its many returns a single place where the
	// semaphore is released.
	int retval = init_dev_locked(device, ret_tty);
	up(&tty_sem);
	return retval;
}

void release_dev(file *f)
{
	auto *tty = static_cast<tty_struct *>(f->private_data);
	if (tty_paranoia_check(tty, file_device(f), "release_dev"))
		return;
	check_tty_count(tty, "release_dev");
	// Has to happen while private_data is still set, since tty_fasync finds the terminal through
	// it.
	tty_fasync(-1, f, 0);

	int idx = MINOR(tty->device) - tty->driver.minor_start;
	bool pty_master = tty->driver.type == TTY_DRIVER_TYPE_PTY &&
			  tty->driver.subtype == PTY_TYPE_MASTER;
	tty_struct *o_tty = tty->link;
	char name[64];

	// The checks from here on compare the terminal with its driver's tables. On a mismatch the
	// release stops with a message, because going on could free memory that belongs to something
	// else.
	if (idx < 0 || idx >= tty->driver.num) {
		printk(KERN_DEBUG "release_dev: bad idx when trying to free (%s)\n",
		       kdevname(tty->device));
		return;
	}
	if (tty != tty->driver.table[idx]) {
		printk(KERN_DEBUG "release_dev: driver.table[%d] not tty for (%s)\n", idx,
		       kdevname(tty->device));
		return;
	}
	if (tty->termios != tty->driver.termios[idx]) {
		printk(KERN_DEBUG "release_dev: driver.termios[%d] not termios for (%s)\n", idx,
		       kdevname(tty->device));
		return;
	}
	if (tty->termios_locked != tty->driver.termios_locked[idx]) {
		printk(KERN_DEBUG "release_dev: driver.termios_locked[%d] not termios_locked for (%s)\n",
		       idx, kdevname(tty->device));
		return;
	}
	if (tty->driver.other) {
		tty_driver *other = tty->driver.other;
		if (o_tty != other->table[idx]) {
			printk(KERN_DEBUG "release_dev: other->table[%d] not o_tty for (%s)\n", idx,
			       kdevname(tty->device));
			return;
		}
		if (o_tty->termios != other->termios[idx]) {
			printk(KERN_DEBUG "release_dev: other->termios[%d] not o_termios for (%s)\n",
			       idx, kdevname(tty->device));
			return;
		}
		if (o_tty->termios_locked != other->termios_locked[idx]) {
			printk(KERN_DEBUG "release_dev: other->termios_locked[%d] not o_termios_locked "
					  "for (%s)\n",
			       idx, kdevname(tty->device));
			return;
		}
		if (o_tty->link != tty) {
			printk(KERN_DEBUG "release_dev: bad pty pointers\n");
			return;
		}
	}

	// Called on every release, not just the last, and before the counts are lowered, so a driver
	// can see from count whether others remain.
	if (tty->driver.close)
		tty->driver.close(tty, f);

	bool tty_closing, o_tty_closing;
	for (;;) {
		// This file is still included, so 1 means the last user. A closing master also holds one
		// count on the slave, hence the limit 1 there; from the slave's side the master must
		// already be at 0.
		tty_closing = tty->count <= 1;
		o_tty_closing = o_tty && (o_tty->count <= (pty_master ? 1 : 0));
		bool do_sleep = false;
		if (tty_closing) {
			// A sleeping task's wait entry is linked into the terminal's queue, so the terminal
			// cannot be freed under it. The loop wakes the sleepers, lets them run and looks at
			// the counts again.
			if (waitqueue_active(&tty->read_wait)) {
				__wake_up(&tty->read_wait, 3, 0);
				do_sleep = true;
			}
			if (waitqueue_active(&tty->write_wait)) {
				__wake_up(&tty->write_wait, 3, 0);
				do_sleep = true;
			}
		}
		if (o_tty_closing) {
			if (waitqueue_active(&o_tty->read_wait)) {
				__wake_up(&o_tty->read_wait, 3, 0);
				do_sleep = true;
			}
			if (waitqueue_active(&o_tty->write_wait)) {
				__wake_up(&o_tty->write_wait, 3, 0);
				do_sleep = true;
			}
		}
		if (!do_sleep)
			break;
		printk(KERN_WARNING "release_dev: %s: read/write wait queue active!\n",
		       tty_name(tty, name));
		schedule();
	}

	if (pty_master) {
		// Gives back the count that init_dev_locked took on the slave for this master.
		if (--o_tty->count < 0) {
			printk(KERN_WARNING "release_dev: bad pty slave count (%d) for %s\n",
			       o_tty->count, tty_name(o_tty, name));
			o_tty->count = 0;
		}
	}
	if (--tty->count < 0) {
		printk(KERN_WARNING "release_dev: bad tty->count (%d) for %s\n", tty->count,
		       tty_name(tty, name));
		tty->count = 0;
	}
	f->private_data = nullptr;

	// From here init_dev refuses the line with -EIO, which keeps a new open away while the steps
	// below may sleep.
	if (tty_closing)
		tty_set_flag(tty, TTY_CLOSING);
	if (o_tty_closing)
		tty_set_flag(o_tty, TTY_CLOSING);

	if (tty_closing || o_tty_closing) {
		task *p;
		irq_guard g;
		// No task may keep a pointer to a terminal that is going away. For a pty, one closing side
		// is enough to detach the tasks of both.
		for_each_task(p) {
			if (p->tty == tty || (o_tty && p->tty == o_tty))
				p->tty = nullptr;
		}
		if (redirect == tty || (o_tty && redirect == o_tty))
			redirect = nullptr;
	}

	// A pty pair is freed as a unit: with the master closed and the slave still open, both records
	// stay.
	if (!tty_closing || (o_tty && !o_tty_closing))
		return;

	if (tty->ldisc.close)
		tty->ldisc.close(tty);
	tty->ldisc = ldiscs[N_TTY];
	// The settings may stay in the driver's table, so c_line is put back to match the N_TTY
	// discipline that the next terminal starts with.
	tty->termios->c_line = N_TTY;
	if (o_tty) {
		if (o_tty->ldisc.close)
			o_tty->ldisc.close(o_tty);
		o_tty->ldisc = ldiscs[N_TTY];
	}

	// No flip or hangup work of this terminal may still be queued when it is freed.
	run_task_queue(&tq_timer);
	flush_scheduled_tasks();
	release_mem(tty, idx);
}

int tty_open(inode *i, file *f)
{
	int noctty, retval;
	tty_struct *tty;
	// The aliases below add O_NONBLOCK for the time of the open; the caller's own flags are put
	// back after the driver's open.
	unsigned short saved_flags = f->f_flags;
retry_open:
	noctty = f->f_flags & O_NOCTTY;
	kdev device = i->i_rdev;
	if (device == MKDEV(TTYAUX_MAJOR, 0)) {
		if (!current->tty)
			return -ENXIO;
		device = current->tty->device;
		f->f_flags |= O_NONBLOCK;
	}
	if (device == MKDEV(TTY_MAJOR, 0)) {
		// Virtual terminals are numbered from 1 and fg_console from 0: with fg_console 2 the
		// device is 4,3. Minor 0 is the alias itself.
		device = MKDEV(TTY_MAJOR, fg_console + 1);
		noctty = 1;
	}
	if (device == MKDEV(TTYAUX_MAJOR, 1)) {
		// /dev/console becomes the first registered console that can name a terminal device; those
		// without a device method are passed over.
		console *c = console_drivers;
		while (c && !c->device)
			c = c->next;
		if (!c)
			return -ENODEV;
		device = c->device(c);
		f->f_flags |= O_NONBLOCK;
		noctty = 1;
	}
	if (device == MKDEV(TTYAUX_MAJOR, 2)) {
		// Tries the master lines in turn and keeps the first that init_dev accepts; lines in use
		// return an error. The preset -EIO covers a missing driver or an empty range.
		retval = -EIO;
		for (int idx = 0; ptm_driver && idx < ptm_driver->num; idx++) {
			device = MKDEV(ptm_driver->major, ptm_driver->minor_start + idx);
			retval = init_dev(device, &tty);
			if (!retval)
				break;
		}
		if (retval)
			return -EIO;
		tty_set_flag(tty, TTY_PTY_LOCK);
		int idx = MINOR(device) - ptm_driver->minor_start;
		// Master and slave share the index, so the slave's number and device follow from the
		// master that was found.
		devpts_pty_new(pts_driver->name_base + idx,
			       MKDEV(pts_driver->major, pts_driver->minor_start + idx));
		tty_register_devfs(pts_driver, 0, pts_driver->minor_start + idx);
		noctty = 1;
	} else {
		retval = init_dev(device, &tty);
		if (retval)
			return retval;
	}

	// The file is attached before the driver's open, so that release_dev can undo a failed open in
	// the same way as a normal close.
	f->private_data = tty;
	file_move(f, &tty->tty_files);
	check_tty_count(tty, "tty_open");
	if (tty->driver.type == TTY_DRIVER_TYPE_PTY && tty->driver.subtype == PTY_TYPE_MASTER)
		noctty = 1;
	retval = tty->driver.open ? tty->driver.open(tty, f) : -ENODEV;
	f->f_flags = saved_flags;

	// Exclusive use is tested after the driver's open, so a refusal also goes through release_dev,
	// which calls the driver's close.
	if (!retval && tty_flag(tty, TTY_EXCLUSIVE) && !tty_suser())
		retval = -EBUSY;

	if (retval) {
		release_dev(f);
		// -ERESTARTSYS without a pending signal starts again from the inode's device number, since
		// the terminal was released and an alias may now lead elsewhere. With a signal pending,
		// the error goes to the caller.
		if (retval != -ERESTARTSYS)
			return retval;
		if (signal_pending(current))
			return retval;
		schedule();
		// A hangup may have given the file other operations meanwhile.
		f->f_op = &tty_fops;
		goto retry_open;
	}
	// A terminal becomes the controlling one only for a session leader that has none, and only if
	// no session owns it yet. The aliases and pty masters have set noctty.
	if (!noctty && current->leader && !current->tty && tty->session == 0) {
		current->tty = tty;
		current->tty_old_pgrp = 0;
		tty->session = current->session;
		tty->pgrp = current->pgrp;
	}
	if (tty->driver.type == TTY_DRIVER_TYPE_SERIAL &&
	    tty->driver.subtype == SERIAL_TYPE_CALLOUT && tty->count == 1 && nr_warns < 5) {
		char name[64];
		printk(KERN_WARNING "tty_io: process %d (%s) used obsolete /dev/%s - update software "
				    "to use /dev/ttyS%d\n",
		       current->pid, current->comm, tty_name(tty, name),
		       MINOR(tty->device) - tty->driver.minor_start + tty->driver.name_base);
		nr_warns++;
	}
	return 0;
}

int tty_release(inode *, file *f)
{
	release_dev(f);
	return 0;
}

int tty_set_ldisc(tty_struct *tty, int ldisc)
{
	if (ldisc < 0 || ldisc >= NR_LDISCS || !(ldiscs[ldisc].flags & LDISC_FLAG_DEFINED))
		return -EINVAL;
	// Selecting the current discipline again does not close and reopen it, so its state is kept.
	if (tty->ldisc.num == ldisc)
		return 0;

	// Kept so that the old discipline can be put back if the new one fails to open.
	tty_ldisc o_ldisc = tty->ldisc;
	// Output accepted by the old discipline gets the chance to drain before that discipline is
	// closed.
	tty_wait_until_sent(tty, 0);
	if (tty->ldisc.close)
		tty->ldisc.close(tty);

	tty->ldisc = ldiscs[ldisc];
	tty->termios->c_line = ldisc;
	int retval = tty->ldisc.open ? tty->ldisc.open(tty) : 0;
	// The fallback goes from the old discipline to N_TTY and then to a panic, as a terminal has to
	// have a discipline. The caller still gets the first error, even when the old one is back in
	// place.
	if (retval < 0) {
		tty->ldisc = o_ldisc;
		tty->termios->c_line = tty->ldisc.num;
		if (tty->ldisc.open && tty->ldisc.open(tty) < 0) {
			tty->ldisc = ldiscs[N_TTY];
			tty->termios->c_line = N_TTY;
			if (tty->ldisc.open) {
				int r = tty->ldisc.open(tty);
				if (r < 0) {
					char name[64];
					panic("Couldn't open N_TTY ldisc for %s --- error %d.",
					      tty_name(tty, name), r);
				}
			}
		}
	}
	// The driver is told only of a real change, so a successful return to the old discipline stays
	// silent.
	if (tty->ldisc.num != o_ldisc.num && tty->driver.set_ldisc)
		tty->driver.set_ldisc(tty);
	return retval;
}

// --- read, write, poll -----------------------------------------------------------------------

long tty_read(file *f, char *buf, size_t count, s64 *ppos)
{
	// A position other than the file's own comes from a positioned read, which a terminal cannot
	// serve.
	if (ppos != &f->f_pos)
		return -ESPIPE;
	auto *tty = static_cast<tty_struct *>(f->private_data);
	inode *i = f->f_dentry->d_inode;
	if (tty_paranoia_check(tty, i->i_rdev, "tty_read"))
		return -EIO;
	if (tty_flag(tty, TTY_IO_ERROR))
		return -EIO;
	long n = tty->ldisc.read ? tty->ldisc.read(tty, f, user_ptr<u8>((u8 *)buf), count) : -EIO;
	if (n > 0)
		i->i_atime = xtime.tv_sec;
	return n;
}

namespace {
long do_tty_write(tty_struct *tty, file *f, const char *buf, size_t count)
{
	long ret = 0, written = 0;
	inode *i = f->f_dentry->d_inode;
	// atomic_write keeps the pieces of one write together when several tasks write. A non-blocking
	// file does not wait for it.
	if (f->f_flags & O_NONBLOCK) {
		if (down_trylock(&tty->atomic_write))
			return -EAGAIN;
	} else if (down_interruptible(&tty->atomic_write)) {
		return -ERESTARTSYS;
	}
	if (tty_flag(tty, TTY_NO_WRITE_SPLIT)) {
		written = tty->ldisc.write(tty, f, user_ptr<const u8>((const u8 *)buf), count);
	} else {
		for (;;) {
			// The discipline gets at most 16384 bytes at a time: 40000 bytes go out as 16384,
			// 16384 and 7232 if each call takes all it is given. Between pieces, signals and
			// rescheduling get their turn.
			size_t size = count < 16384 ? count : 16384;
			ret = tty->ldisc.write(tty, f, user_ptr<const u8>((const u8 *)buf), size);
			if (ret <= 0)
				break;
			written += ret;
			buf += ret;
			count -= ret;
			if (!count)
				break;
			// Preset for the signal case; it reaches the caller only if nothing was written.
			ret = -ERESTARTSYS;
			if (signal_pending(current))
				break;
			if (current->need_resched)
				schedule();
		}
	}
	// Progress outweighs a later error: if the second piece fails after 16384 bytes, the caller
	// gets 16384.
	if (written) {
		i->i_mtime = xtime.tv_sec;
		ret = written;
	}
	up(&tty->atomic_write);
	return ret;
}
} // namespace

long tty_write(file *f, const char *buf, size_t count, s64 *ppos)
{
	if (ppos != &f->f_pos)
		return -ESPIPE;
	inode *i = f->f_dentry->d_inode;
	tty_struct *tty;
	// Only files opened through the console numbers are diverted. Writes to the same terminal
	// under its own number still go to it.
	if (redirect && is_console_file(f))
		tty = redirect;
	else
		tty = static_cast<tty_struct *>(f->private_data);
	if (tty_paranoia_check(tty, i->i_rdev, "tty_write"))
		return -EIO;
	if (!tty || !tty->driver.write || tty_flag(tty, TTY_IO_ERROR))
		return -EIO;
	if (!tty->ldisc.write)
		return -EIO;
	return do_tty_write(tty, f, buf, count);
}

unsigned tty_poll(file *f, poll_wait_table *wait)
{
	auto *tty = static_cast<tty_struct *>(f->private_data);
	if (tty_paranoia_check(tty, file_device(f), "tty_poll"))
		return 0;
	if (tty->ldisc.poll)
		return tty->ldisc.poll(tty, f, wait);
	return 0;
}

int tty_fasync(int fd, file *f, int on)
{
	auto *tty = static_cast<tty_struct *>(f->private_data);
	if (tty_paranoia_check(tty, file_device(f), "tty_fasync"))
		return 0;
	int retval = fasync_helper(fd, f, on, &tty->fasync);
	// Only a positive result, meaning that the list changed, needs the steps below; 0 and errors
	// go straight back.
	if (retval <= 0)
		return retval;
	if (on) {
		// Lets a single character trigger the notification, unless a sleeping reader has its own
		// threshold in use.
		if (!waitqueue_active(&tty->read_wait))
			tty->minimum_to_wake = 1;
		if (f->f_owner.pid == 0) {
			// A terminal without a foreground group (-1) signals the caller, not the
			// process whose id is the group negated.
			f->f_owner.pid = tty->pgrp > 0 ? -tty->pgrp : current->pid;
			f->f_owner.uid = current->uid;
			f->f_owner.euid = current->euid;
		}
	} else if (!tty->fasync && !waitqueue_active(&tty->read_wait)) {
		tty->minimum_to_wake = N_TTY_BUF_SIZE;
	}
	return 0;
}

// --- hung-up files ---------------------------------------------------------------------------

namespace {
long hung_up_tty_read(file *f, char *, size_t, s64 *ppos)
{
	// Returns 0, end of file, so a reader that loops until the input ends will stop after a
	// hangup.
	return ppos != &f->f_pos ? -ESPIPE : 0;
}
long hung_up_tty_write(file *f, const char *, size_t, s64 *ppos)
{
	return ppos != &f->f_pos ? -ESPIPE : -EIO;
}
unsigned hung_up_tty_poll(file *, poll_wait_table *)
{
	// Reports everything as ready, so that pollers return and meet the hangup in their next read
	// or write.
	return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM;
}
int hung_up_tty_ioctl(inode *, file *, unsigned cmd, unsigned long)
{
	return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}
s64 tty_llseek(file *f, s64 offset, int origin)
{
	return no_llseek(f, offset, origin);
}
} // namespace

const file_operations tty_fops = {
	.llseek = tty_llseek,
	.read = tty_read,
	.write = tty_write,
	.poll = tty_poll,
	.ioctl = tty_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

// Keeps tty_release, because a hung-up file still holds its count on the terminal until it is
// closed.
const file_operations hung_up_tty_fops = {
	.llseek = tty_llseek,
	.read = hung_up_tty_read,
	.write = hung_up_tty_write,
	.poll = hung_up_tty_poll,
	.ioctl = hung_up_tty_ioctl,
	.release = tty_release,
};

bool tty_hung_up_p(const file *f)
{
	return f->f_op == &hung_up_tty_fops;
}

// --- job control -----------------------------------------------------------------------------

bool is_ignored(int sig)
{
	// A blocked signal counts as ignored, since it would not stop the caller either. The action
	// table starts at signal 1, hence the index sig - 1.
	return sigismember(&current->blocked, sig) ||
	       current->sig->action[sig - 1].sa_handler == SIG_IGN;
}

int tty_check_change(tty_struct *tty)
{
	// Returns 0 when the caller may change the terminal. The rule binds only tasks for which this
	// is the controlling terminal and which are outside its foreground group.
	if (current->tty != tty)
		return 0;
	if (tty->pgrp <= 0) {
		printk(KERN_WARNING "tty_check_change: tty->pgrp <= 0!\n");
		return 0;
	}
	if (current->pgrp == tty->pgrp)
		return 0;
	if (is_ignored(SIGTTOU))
		return 0;
	// Nobody could continue an orphaned group after it stopped, so the call fails instead of
	// stopping it.
	if (is_orphaned_pgrp(current->pgrp))
		return -EIO;
	// The whole background group gets SIGTTOU; -ERESTARTSYS lets the call be repeated once the
	// group has been continued.
	kill_pg(current->pgrp, SIGTTOU, 1);
	return -ERESTARTSYS;
}

void stop_tty(tty_struct *tty)
{
	if (tty->ctrl & TTY_STOPPED)
		return;
	tty->ctrl |= TTY_STOPPED;
	// In packet mode the master reads state changes as status bits. Stop and start cancel each
	// other, so it sees only the latest state.
	if (tty->link && (tty->link->ctrl & TTY_PACKET)) {
		tty->ctrl_status &= ~TIOCPKT_START;
		tty->ctrl_status |= TIOCPKT_STOP;
		wake_up_interruptible(&tty->link->read_wait);
	}
	if (tty->driver.stop)
		tty->driver.stop(tty);
}

void start_tty(tty_struct *tty)
{
	// A terminal held by TTY_FLOW_STOPPED stays stopped until that flag is cleared, whoever asks
	// for the start.
	if (!(tty->ctrl & TTY_STOPPED) || (tty->ctrl & TTY_FLOW_STOPPED))
		return;
	tty->ctrl &= ~TTY_STOPPED;
	if (tty->link && (tty->link->ctrl & TTY_PACKET)) {
		tty->ctrl_status &= ~TIOCPKT_STOP;
		tty->ctrl_status |= TIOCPKT_START;
		wake_up_interruptible(&tty->link->read_wait);
	}
	if (tty->driver.start)
		tty->driver.start(tty);
	if (tty_flag(tty, TTY_DO_WRITE_WAKEUP) && tty->ldisc.write_wakeup)
		tty->ldisc.write_wakeup(tty);
	wake_up_interruptible(&tty->write_wait);
}

// --- hangup ----------------------------------------------------------------------------------

void do_tty_hangup(void *data)
{
	auto *tty = static_cast<tty_struct *>(data);
	if (!tty)
		return;
	check_tty_count(tty, "do_tty_hangup");
	file *cons_filp = nullptr;
	int closecount = 0;
	for (list_node *n = tty->tty_files.next; n != &tty->tty_files; n = n->next) {
		file *f = reinterpret_cast<file *>(n);
		// Console files keep their operations, so that tasks writing to the system console go on
		// working after the hangup. They are left out of closecount.
		if (is_console_file(f)) {
			cons_filp = f;
			continue;
		}
		if (f->f_op != &tty_fops)
			continue;
		closecount++;
		// Dropped from the notification list before the operations change, as hung_up_tty_fops has
		// no fasync method.
		tty_fasync(-1, f, 0);
		f->f_op = &hung_up_tty_fops;
	}

	{
		irq_guard g;
		if (tty->ldisc.flush_buffer)
			tty->ldisc.flush_buffer(tty);
		if (tty->driver.flush_buffer)
			tty->driver.flush_buffer(tty);
		if (tty_flag(tty, TTY_DO_WRITE_WAKEUP) && tty->ldisc.write_wakeup)
			tty->ldisc.write_wakeup(tty);
	}
	// The sleepers are woken after the files have been switched, so when they look again they find
	// them hung up.
	wake_up_interruptible(&tty->write_wait);
	wake_up_interruptible(&tty->read_wait);

	if (tty->driver.flags & TTY_DRIVER_RESET_TERMIOS)
		*tty->termios = tty->driver.init_termios;
	// Any other discipline is closed and replaced by N_TTY; a terminal already on N_TTY keeps its
	// open state.
	if (tty->ldisc.num != ldiscs[N_TTY].num) {
		if (tty->ldisc.close)
			tty->ldisc.close(tty);
		tty->ldisc = ldiscs[N_TTY];
		tty->termios->c_line = N_TTY;
		if (tty->ldisc.open) {
			int i = tty->ldisc.open(tty);
			if (i < 0)
				printk(KERN_ERR "do_tty_hangup: N_TTY open: error %d\n", -i);
		}
	}

	{
		task *p;
		irq_guard g;
		for_each_task(p) {
			if (tty->session > 0 && p->session == tty->session && p->leader) {
				// SIGCONT follows SIGHUP so that a stopped session leader runs again and can act
				// on the hangup.
				send_sig(SIGHUP, p, 1);
				send_sig(SIGCONT, p, 1);
				// Remembered because pgrp is reset below; disassociate_ctty uses it to signal the
				// former foreground group when the leader no longer has a terminal.
				if (tty->pgrp > 0)
					p->tty_old_pgrp = tty->pgrp;
			}
			if (p->tty == tty)
				p->tty = nullptr;
		}
	}

	tty->flags = 0;
	tty->session = 0;
	tty->pgrp = -1;
	tty->ctrl_status = 0;
	// If console files remain open, the driver stays in use and gets one close for each file that
	// was hung up. Otherwise it is told of the hangup as a whole.
	if (cons_filp) {
		if (tty->driver.close)
			for (; closecount; closecount--)
				tty->driver.close(tty, cons_filp);
	} else if (tty->driver.hangup) {
		tty->driver.hangup(tty);
	}
}

void tty_hangup(tty_struct *tty)
{
	// Leaves the work to a scheduled task, so the caller need not be able to sleep; tty_vhangup
	// does it at once in the caller's context.
	schedule_task(&tty->tq_hangup);
}

void tty_vhangup(tty_struct *tty)
{
	do_tty_hangup(tty);
}

void disassociate_ctty(int on_exit)
{
	tty_struct *tty = current->tty;
	if (!tty) {
		// The terminal was already lost to a hangup, but the group that was in its foreground
		// still has to hear of it.
		if (current->tty_old_pgrp) {
			kill_pg(current->tty_old_pgrp, SIGHUP, on_exit);
			kill_pg(current->tty_old_pgrp, SIGCONT, on_exit);
		}
		return;
	}
	// Read first because tty_vhangup sets tty->pgrp to -1.
	int tty_pgrp = tty->pgrp;
	if (on_exit && tty->driver.type != TTY_DRIVER_TYPE_PTY)
		tty_vhangup(tty);
	if (tty_pgrp > 0) {
		kill_pg(tty_pgrp, SIGHUP, on_exit);
		if (!on_exit)
			kill_pg(tty_pgrp, SIGCONT, on_exit);
	}
	current->tty_old_pgrp = 0;
	tty->session = 0;
	tty->pgrp = -1;
	task *p;
	irq_guard g;
	// The whole session loses the terminal, not just the calling leader.
	for_each_task(p) {
		if (p->session == current->session)
			p->tty = nullptr;
	}
	current->tty = nullptr;
}

// --- secure attention key --------------------------------------------------------------------

namespace {
void __do_SAK(void *data)
{
	auto *tty = static_cast<tty_struct *>(data);
	if (!tty)
		return;
	// Kills the tasks attached to the terminal in three ways: as controlling terminal, through its
	// session, or by an open file.
	int session = tty->session;
	if (tty->ldisc.flush_buffer)
		tty->ldisc.flush_buffer(tty);
	if (tty->driver.flush_buffer)
		tty->driver.flush_buffer(tty);
	task *p;
	irq_guard g;
	for_each_task(p) {
		if (p->tty == tty || (session > 0 && p->session == session)) {
			send_sig(SIGKILL, p, 1);
			continue;
		}
		files_struct *files = p->files;
		if (!files)
			continue;
		for (int i = 0; i < files->max_fds; i++) {
			file *f = files->fd[i];
			// private_data means something else for other kinds of file, so f_op has to identify a
			// terminal file before it is compared.
			if (f && f->f_op == &tty_fops && f->private_data == tty) {
				send_sig(SIGKILL, p, 1);
				break;
			}
		}
	}
}
} // namespace

void do_SAK(tty_struct *tty)
{
	tty->SAK_tq.routine = __do_SAK;
	tty->SAK_tq.data = tty;
	// Walking and killing the tasks is left to a scheduled task, as the key may be pressed in
	// interrupt context.
	schedule_task(&tty->SAK_tq);
}

// --- flip buffers ----------------------------------------------------------------------------

void tty_insert_flip_char(tty_struct *tty, u8 ch, char flag)
{
	irq_guard g;
	// A full half drops the character without a report; room returns when flush_to_ldisc switches
	// halves.
	if (tty->flip.count >= TTY_FLIPBUF_SIZE)
		return;
	tty->flip.count++;
	*tty->flip.flag_buf_ptr++ = flag;
	*tty->flip.char_buf_ptr++ = ch;
}

void flush_to_ldisc(void *data)
{
	auto *tty = static_cast<tty_struct *>(data);
	// Input must not be delivered while this flag is set, so the same work is queued again and the
	// characters wait in the buffer.
	if (tty_flag(tty, TTY_DONT_FLIP)) {
		queue_task(&tty->flip.tqueue, &tq_timer);
		return;
	}
	u8 *cp;
	char *fp;
	int count;
	{
		irq_guard g;
		// The buffers have two halves. The filled one goes to the discipline while new characters
		// go into the other, so interrupts need to be off only for the switch. With buf_num 1 the
		// second half, from TTY_FLIPBUF_SIZE on, is delivered.
		if (tty->flip.buf_num) {
			cp = tty->flip.char_buf + TTY_FLIPBUF_SIZE;
			fp = tty->flip.flag_buf + TTY_FLIPBUF_SIZE;
			tty->flip.buf_num = 0;
			tty->flip.char_buf_ptr = tty->flip.char_buf;
			tty->flip.flag_buf_ptr = tty->flip.flag_buf;
		} else {
			cp = tty->flip.char_buf;
			fp = tty->flip.flag_buf;
			tty->flip.buf_num = 1;
			tty->flip.char_buf_ptr = tty->flip.char_buf + TTY_FLIPBUF_SIZE;
			tty->flip.flag_buf_ptr = tty->flip.flag_buf + TTY_FLIPBUF_SIZE;
		}
		count = tty->flip.count;
		tty->flip.count = 0;
	}
	if (tty->ldisc.receive_buf)
		tty->ldisc.receive_buf(tty, cp, fp, count);
}

void tty_flip_buffer_push(tty_struct *tty)
{
	// A low-latency terminal delivers in the caller's context; the others wait for the timer
	// queue, which can gather several characters into one delivery.
	if (tty->ctrl & TTY_LOW_LATENCY)
		flush_to_ldisc(tty);
	else
		queue_task(&tty->flip.tqueue, &tq_timer);
}

// --- small services --------------------------------------------------------------------------

int tty_get_baud_rate(tty_struct *tty)
{
	unsigned cflag = tty->termios->c_cflag;
	int i = cflag & CBAUD;
	// Extended code 2 becomes 2 + 15 = 17, which is 115200. A code that would fall outside the
	// table loses its CBAUDEX bit in the settings and is read as the plain code instead.
	if (i & CBAUDEX) {
		i &= ~CBAUDEX;
		if (i < 1 || i + 15 >= n_baud_table)
			tty->termios->c_cflag &= ~CBAUDEX;
		else
			i += 15;
	}
	// Index 15 is 38400, which stands for alt_speed when one is set; TTY_WARNED keeps the message
	// to one for each terminal.
	if (i == 15 && tty->alt_speed) {
		if (!(tty->ctrl & TTY_WARNED)) {
			printk(KERN_WARNING "Use of setserial/setrocket to set SPD_* flags is "
					    "deprecated\n");
			tty->ctrl |= TTY_WARNED;
		}
		return tty->alt_speed;
	}
	return baud_table[i];
}

int wait_for_keypress()
{
	// Only the first console in the list is asked; 0 is returned at once if it cannot wait for a
	// key.
	console *c = console_drivers;
	if (c && c->wait_key)
		return c->wait_key(c);
	return 0;
}

void tty_write_message(tty_struct *tty, char *msg)
{
	// Goes to the driver directly, past the line discipline, with 0 for from_user because the
	// message is kernel memory.
	if (tty && tty->driver.write)
		tty->driver.write(tty, 0, (const u8 *)msg, strlen(msg));
}

// --- terminal-level ioctls -------------------------------------------------------------------

namespace {

int tiocsti(tty_struct *tty, user_ptr<const u8> arg)
{
	// The character is received as if it had been typed, so an unprivileged caller may do this
	// only on its own controlling terminal.
	if (current->tty != tty && !tty_suser())
		return -EPERM;
	u8 ch;
	if (get_user(ch, arg))
		return -EFAULT;
	char mbz = 0;
	tty->ldisc.receive_buf(tty, &ch, &mbz, 1);
	return 0;
}

int tiocgwinsz(tty_struct *tty, user_ptr<winsize> arg)
{
	return copy_to_user(arg, &tty->winsize, sizeof(winsize)) ? -EFAULT : 0;
}

int tiocswinsz(tty_struct *tty, tty_struct *real_tty, user_ptr<const winsize> arg)
{
	winsize tmp;
	if (copy_from_user(&tmp, arg, sizeof(tmp)))
		return -EFAULT;
	// Setting the same size again sends no SIGWINCH.
	if (!memcmp(&tmp, &tty->winsize, sizeof(tmp)))
		return 0;
	if (tty->pgrp > 0)
		kill_pg(tty->pgrp, SIGWINCH, 1);
	// On a pty master, tty and real_tty are the two sides and may have different foreground
	// groups. Where the group is the same it is signalled once.
	if (real_tty->pgrp != tty->pgrp && real_tty->pgrp > 0)
		kill_pg(real_tty->pgrp, SIGWINCH, 1);
	tty->winsize = tmp;
	real_tty->winsize = tmp;
	return 0;
}

int tioccons(inode *i, tty_struct *real_tty)
{
	// The call on a console file ends the diversion and needs privilege. On another terminal it
	// starts one, and only while none is active.
	if (i->i_rdev == MKDEV(TTY_MAJOR, 0) || i->i_rdev == MKDEV(TTYAUX_MAJOR, 1)) {
		if (!tty_suser())
			return -EPERM;
		redirect = nullptr;
		return 0;
	}
	if (redirect)
		return -EBUSY;
	redirect = real_tty;
	return 0;
}

int fionbio(file *f, user_ptr<const int> arg)
{
	int nonblock;
	if (get_user(nonblock, arg))
		return -EFAULT;
	if (nonblock)
		f->f_flags |= O_NONBLOCK;
	else
		f->f_flags &= ~O_NONBLOCK;
	return 0;
}

int tiocsctty(tty_struct *tty, int arg)
{
	// Asking for the terminal the session already has succeeds without change.
	if (current->leader && current->session == tty->session)
		return 0;
	if (!current->leader || current->tty)
		return -EPERM;
	if (tty->session > 0) {
		// Taking a terminal from another session needs both the argument 1 and privilege; the old
		// session's tasks are detached before the new owner is entered.
		if (arg == 1 && tty_suser()) {
			task *p;
			irq_guard g;
			for_each_task(p) {
				if (p->tty == tty)
					p->tty = nullptr;
			}
		} else {
			return -EPERM;
		}
	}
	current->tty = tty;
	current->tty_old_pgrp = 0;
	tty->session = current->session;
	tty->pgrp = current->pgrp;
	return 0;
}

int tiocgpgrp(tty_struct *tty, tty_struct *real_tty, user_ptr<int> arg)
{
	// On a pty master the two pointers differ, so its holder may ask about the slave without
	// having it as controlling terminal.
	if (tty == real_tty && current->tty != real_tty)
		return -ENOTTY;
	return put_user(real_tty->pgrp, arg);
}

int tiocspgrp(tty_struct *tty, tty_struct *real_tty, user_ptr<const int> arg)
{
	int retval = tty_check_change(real_tty);
	// A caller in an orphaned background group is told -ENOTTY here instead of the -EIO used
	// elsewhere.
	if (retval == -EIO)
		return -ENOTTY;
	if (retval)
		return retval;
	(void)tty;
	if (!current->tty || current->tty != real_tty || real_tty->session != current->session)
		return -ENOTTY;
	int pgrp;
	if (get_user(pgrp, arg))
		return -EFAULT;
	if (pgrp < 0)
		return -EINVAL;
	// The new foreground group has to belong to the caller's own session, so the terminal cannot
	// be handed to another one.
	if (session_of_pgrp(pgrp) != current->session)
		return -EPERM;
	real_tty->pgrp = pgrp;
	return 0;
}

int tiocgsid(tty_struct *tty, tty_struct *real_tty, user_ptr<int> arg)
{
	if (tty == real_tty && current->tty != real_tty)
		return -ENOTTY;
	if (real_tty->session <= 0)
		return -ENOTTY;
	return put_user(real_tty->session, arg);
}

int tiocttygstruct(tty_struct *tty, user_ptr<void> arg)
{
	// The record holds kernel pointers: only an administrator may see it.
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	return copy_to_user(arg, tty, sizeof(tty_struct)) ? -EFAULT : 0;
}

int send_break(tty_struct *tty, long duration)
{
	// The state is set before the signal test, so a signal arriving between the test and the sleep
	// makes the task runnable again and the break is not held for its full time.
	current->state = TASK_INTERRUPTIBLE;
	tty->driver.break_ctl(tty, -1);
	if (!signal_pending(current))
		schedule_timeout(duration);
	current->state = TASK_RUNNING;
	// The break is ended on every path, also when a signal cut it short.
	tty->driver.break_ctl(tty, 0);
	return signal_pending(current) ? -EINTR : 0;
}

} // namespace

int tty_ioctl(inode *i, file *f, unsigned cmd, unsigned long arg)
{
	auto *tty = static_cast<tty_struct *>(f->private_data);
	if (tty_paranoia_check(tty, i->i_rdev, "tty_ioctl"))
		return -EINVAL;
	// For a pty master the job-control commands concern the slave, which is where the session and
	// foreground group are.
	tty_struct *real_tty = tty;
	if (tty->driver.type == TTY_DRIVER_TYPE_PTY && tty->driver.subtype == PTY_TYPE_MASTER)
		real_tty = tty->link;

	// Handled first, so that the later calls to break_ctl run only for drivers that have one.
	if (!tty->driver.break_ctl) {
		switch (cmd) {
		case TIOCSBRK:
		case TIOCCBRK:
			if (tty->driver.ioctl) {
				int r = tty->driver.ioctl(tty, f, cmd, arg);
				// A driver without breaks gives no internal code to user space.
				return r == -ENOIOCTLCMD ? -EINVAL : r;
			}
			return -EINVAL;
		case TCSBRK:
		case TCSBRKP:
			if (tty->driver.ioctl) {
				int r = tty->driver.ioctl(tty, f, cmd, arg);
				// A timed break that the driver does not know is reported as done.
				return r == -ENOIOCTLCMD ? 0 : r;
			}
			return 0;
		}
	}

	switch (cmd) {
	case TIOCSETD:
	case TIOCSBRK:
	case TIOCCBRK:
	case TCSBRK:
	case TCSBRKP: {
		// These commands affect the line, so a background task is stopped or refused first. All
		// but TIOCCBRK then let pending output drain, so that a break or a new discipline does not
		// cut into it.
		int retval = tty_check_change(tty);
		if (retval)
			return retval;
		if (cmd != TIOCCBRK) {
			tty_wait_until_sent(tty, 0);
			if (signal_pending(current))
				return -EINTR;
		}
		break;
	}
	}

	switch (cmd) {
	case TIOCSTI:
		return tiocsti(tty, user_ptr<const u8>(arg));
	case TIOCGWINSZ:
		return tiocgwinsz(tty, user_ptr<winsize>(arg));
	case TIOCSWINSZ:
		return tiocswinsz(tty, real_tty, user_ptr<const winsize>(arg));
	case TIOCCONS:
		return tioccons(i, real_tty);
	case FIONBIO:
		return fionbio(f, user_ptr<const int>(arg));
	case TIOCEXCL:
		tty_set_flag(tty, TTY_EXCLUSIVE);
		return 0;
	case TIOCNXCL:
		tty_clear_flag(tty, TTY_EXCLUSIVE);
		return 0;
	case TIOCNOTTY:
		if (current->tty != tty)
			return -ENOTTY;
		// A session leader gives the terminal up for its whole session; another task only lets go
		// of it for itself.
		if (current->leader)
			disassociate_ctty(0);
		current->tty = nullptr;
		return 0;
	case TIOCSCTTY:
		return tiocsctty(tty, arg);
	case TIOCGPGRP:
		return tiocgpgrp(tty, real_tty, user_ptr<int>(arg));
	case TIOCSPGRP:
		return tiocspgrp(tty, real_tty, user_ptr<const int>(arg));
	case TIOCGSID:
		return tiocgsid(tty, real_tty, user_ptr<int>(arg));
	case TIOCGETD:
		return put_user((int)tty->ldisc.num, user_ptr<int>(arg));
	case TIOCSETD: {
		int ldisc;
		if (get_user(ldisc, user_ptr<const int>(arg)))
			return -EFAULT;
		return tty_set_ldisc(tty, ldisc);
	}
	case TIOCTAVRO:
		return tioctavro(tty, arg);
	case TIOCSBRK:
		tty->driver.break_ctl(tty, -1);
		return 0;
	case TIOCCBRK:
		tty->driver.break_ctl(tty, 0);
		return 0;
	case TCSBRK:
		// A nonzero argument asks only for the wait for output, which has already taken place
		// above.
		if (!arg)
			return send_break(tty, 25);
		return 0;
	case TCSBRKP:
		// The argument is scaled to timer ticks: 3 gives 30, and 0 gives the same 25 as TCSBRK.
		return send_break(tty, arg ? arg * 10 : 25);
	case TIOCTTYGSTRUCT:
		return tiocttygstruct(tty, user_ptr<void>(arg));
	}
	// Commands not handled above go to the driver and then to the line discipline. -ENOIOCTLCMD
	// passes the command on; any other result, including an error, is final.
	if (tty->driver.ioctl) {
		int retval = tty->driver.ioctl(tty, f, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	if (tty->ldisc.ioctl) {
		int retval = tty->ldisc.ioctl(tty, f, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	return -EINVAL;
}
