// Pseudo-terminals: pairs of terminal records where what one side writes is input of the other
// side's line discipline. 256 BSD pairs (masters on major 2, slaves on 3) and 256 Unix98 pairs
// (masters on 128, reached through /dev/ptmx, slaves on 136, named in devpts).
#include <asm/uaccess.h>
#include <tavro/devpts.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/tty.h>

namespace {

// Sizes the state arrays and the tables of all four drivers, so pty_open checks its line against
// it before indexing.
constexpr int NR_PTYS = 256;
constexpr unsigned PTY_MASTER_MAJOR = 2, PTY_SLAVE_MAJOR = 3;
constexpr unsigned UNIX98_PTY_MASTER_MAJOR = 128, UNIX98_PTY_SLAVE_MAJOR = 136;
constexpr unsigned TIOCGPTN = 0x40045430, TIOCSPTLCK = 0x80045431;

// A user write is staged in the writer's own flip storage: its character bytes and the flag
// bytes right after them, one area of 2048.
constexpr int PTY_STAGING = 2 * TTY_FLIPBUF_SIZE + 2 * TTY_FLIPBUF_SIZE;
// A staged write longer than char_buf runs on into flag_buf, so pty_write depends on the two being
// adjacent. A member put between them, or a resized char_buf, stops the build here.
static_assert(offsetof(tty_flip_buffer, flag_buf) ==
	      offsetof(tty_flip_buffer, char_buf) + 2 * TTY_FLIPBUF_SIZE);

// One record serves both sides of a pair, because a master driver and its slave driver point at
// the same array.
struct pty_struct {
	int magic;
	wait_queue open_wait;
};
pty_struct pty_state[NR_PTYS], ptm_state[NR_PTYS];

tty_driver pty_driver, pty_slave_driver, ptm_driver_record, pts_driver_record;
// Shared by all four drivers: the later records are copied from the first and keep its refcount
// pointer.
int pty_refcount;
tty_struct *pty_table[NR_PTYS], *ttyp_table[NR_PTYS], *ptm_table[NR_PTYS], *pts_table[NR_PTYS];
termios *pty_termios[NR_PTYS], *pty_termios_locked[NR_PTYS];
termios *ttyp_termios[NR_PTYS], *ttyp_termios_locked[NR_PTYS];
termios *ptm_termios[NR_PTYS], *ptm_termios_locked[NR_PTYS];
termios *pts_termios[NR_PTYS], *pts_termios_locked[NR_PTYS];

inline bool is_master(const tty_struct *tty)
{
	return tty->driver.subtype == PTY_TYPE_MASTER;
}

int pty_open(tty_struct *tty, file *)
{
	if (!tty || !tty->link)
		return -ENODEV;
	// The minor relative to the driver's first one is the pair index, equal on both sides, so
	// master and slave reach the same pty_struct.
	int line = MINOR(tty->device) - tty->driver.minor_start;
	if (line < 0 || line >= NR_PTYS)
		return -ENODEV;
	auto *state = static_cast<pty_struct *>(tty->driver.driver_state);
	tty->driver_data = state + line;

	// The open is refused if pty_close has marked this side as having lost its peer, or if the
	// other side carries the lock set through pty_set_lock, which is how a locked master keeps its
	// slave shut. The other side's count must be exactly 1.
	if (tty_flag(tty, TTY_OTHER_CLOSED) || tty_flag(tty->link, TTY_PTY_LOCK) ||
	    tty->link->count != 1)
		return -EIO;
	// An earlier close of this side may have left the mark on the other one; this side is present
	// again.
	tty_clear_flag(tty->link, TTY_OTHER_CLOSED);
	wake_up_interruptible(&state[line].open_wait);
	// So that N_TTY's first unthrottle check calls pty_unthrottle.
	tty_set_flag(tty, TTY_THROTTLED);
	// For a BSD pair the slave's devfs node exists only while its master is in use: it is made
	// here with the master's line number and removed in pty_close.
	if (MAJOR(tty->device) == PTY_MASTER_MAJOR)
		tty_register_devfs(tty->driver.other, 0x60, tty->driver.other->minor_start + line);
	return 0;
}

// Closing is lopsided: a slave's close only marks the master and wakes its sleepers, so the slave
// may be opened again, while a master's close marks both sides and hangs up the slave.
void pty_close(tty_struct *tty, file *)
{
	if (!tty)
		return;
	if (is_master(tty)) {
		if (tty->count > 1)
			printk("master pty_close: count = %d!!\n", tty->count);
	} else if (tty->count > 2) {
		// Other openers of the slave remain, so neither side may see a hangup yet.
		return;
	}
	// Sleepers on both sides are woken so that they look at their condition again instead of
	// waiting for a peer that is gone.
	wake_up_interruptible(&tty->read_wait);
	wake_up_interruptible(&tty->write_wait);
	tty->ctrl &= ~TTY_PACKET;
	tty_struct *peer = tty->link;
	if (!peer)
		return;
	peer->ctrl &= ~TTY_PACKET;
	wake_up_interruptible(&peer->read_wait);
	wake_up_interruptible(&peer->write_wait);
	tty_set_flag(peer, TTY_OTHER_CLOSED);
	if (is_master(tty)) {
		// With its own mark set as well, the pair counts as closed from either side.
		tty_set_flag(tty, TTY_OTHER_CLOSED);
		unsigned minor = MINOR(tty->device);
		if (MAJOR(tty->device) == UNIX98_PTY_MASTER_MAJOR)
			devpts_pty_kill(minor - tty->driver.minor_start + tty->driver.name_base);
		// The slave's node goes by the master's minor, which matches because both drivers of a
		// pair start at minor 0.
		tty_unregister_devfs(tty->driver.other, minor);
		tty_vhangup(peer);
	}
}

// Hands the bytes straight to the other side's line discipline, with no queue in between. It
// returns how many were taken, which may be fewer than asked or 0 when the reader's side has no
// room or output is stopped.
int pty_write(tty_struct *tty, int from_user, const u8 *buf, int count)
{
	tty_struct *to = tty->link;
	if (!to || (tty->ctrl & TTY_STOPPED))
		return 0;
	// Kernel data can be passed on without staging; one call takes what fits and the caller deals
	// with the rest.
	if (!from_user) {
		int c = to->ldisc.receive_room(to);
		if (c > count)
			c = count;
		to->ldisc.receive_buf(to, buf, nullptr, c);
		return c;
	}
	u8 *staging = tty->flip.char_buf;
	int c = 0;
	// The staging area belongs to the tty, not to the call, so two writers of the same side must
	// take turns. The semaphore is held across copy_from_user, which may sleep.
	down(&tty->flip.pty_sem);
	while (count > 0) {
		int n = to->ldisc.receive_room(to);
		if (n > count)
			n = count;
		if (n > PTY_STAGING)
			n = PTY_STAGING;
		if (!n)
			break;
		// A partly failed copy leaves n as the bytes that did arrive. They are still delivered,
		// and -EFAULT is returned only if nothing was delivered before.
		n -= copy_from_user(staging, user_ptr<const void>(buf), n);
		if (!n) {
			if (!c)
				c = -EFAULT;
			break;
		}
		// The room is asked for again because the copy may have slept and let others fill the
		// reader's buffer. Bytes cut off here are not lost, as buf advances only by what was
		// handed over.
		int room = to->ldisc.receive_room(to);
		if (n > room)
			n = room;
		if (!n)
			break;
		to->ldisc.receive_buf(to, staging, nullptr, n);
		buf += n;
		c += n;
		count -= n;
	}
	up(&tty->flip.pty_sem);
	return c;
}

// The free room is that of the other side's discipline, the same figure that limits pty_write.
int pty_write_room(tty_struct *tty)
{
	tty_struct *to = tty->link;
	if (!to || (tty->ctrl & TTY_STOPPED))
		return 0;
	return to->ldisc.receive_room(to);
}

// The master reports nothing below 2048 so that a writer of the master is not held back by
// the small amounts the slave's reader has not taken yet.
int pty_chars_in_buffer(tty_struct *tty)
{
	tty_struct *to = tty->link;
	if (!to || !to->ldisc.chars_in_buffer)
		return 0;
	int count = to->ldisc.chars_in_buffer(to);
	if (!is_master(tty))
		return count;
	return count < 2048 ? 0 : count;
}

void pty_flush_buffer(tty_struct *tty)
{
	tty_struct *to = tty->link;
	if (!to)
		return;
	if (to->ldisc.flush_buffer)
		to->ldisc.flush_buffer(to);
	// In packet mode the reader of the other side learns of the flush from the status bit, so it
	// is woken even though no data came.
	if (to->ctrl & TTY_PACKET) {
		tty->ctrl_status |= TIOCPKT_FLUSHWRITE;
		wake_up_interruptible(&to->read_wait);
	}
}

// Called when this side's reader has made room: the writer to be resumed sits on the other side.
void pty_unthrottle(tty_struct *tty)
{
	tty_struct *o_tty = tty->link;
	if (!o_tty)
		return;
	if (tty_flag(o_tty, TTY_DO_WRITE_WAKEUP) && o_tty->ldisc.write_wakeup)
		o_tty->ldisc.write_wakeup(o_tty);
	wake_up_interruptible(&o_tty->write_wait);
	// The flag is set again at once, as in pty_open, so that the next unthrottle check also ends
	// up here.
	tty_set_flag(tty, TTY_THROTTLED);
}

void pty_set_termios(tty_struct *tty, termios *)
{
	// No serial line lies beneath, so whatever was requested, characters stay 8 bits without
	// parity and the receiver stays on.
	tty->termios->c_cflag &= ~(CSIZE | PARENB);
	tty->termios->c_cflag |= CS8 | CREAD;
}

// Any nonzero value locks. The flag goes on the side the ioctl was made on, and pty_open tests it
// from the opposite side.
int pty_set_lock(tty_struct *tty, user_ptr<const int> arg)
{
	int val;
	if (get_user(val, arg))
		return -EFAULT;
	if (val)
		tty_set_flag(tty, TTY_PTY_LOCK);
	else
		tty_clear_flag(tty, TTY_PTY_LOCK);
	return 0;
}

int pty_get_device_number(tty_struct *tty, user_ptr<unsigned> arg)
{
	unsigned n = MINOR(tty->device) - tty->driver.minor_start + tty->driver.name_base;
	return put_user(n, arg);
}

int pty_bsd_ioctl(tty_struct *tty, file *, unsigned cmd, unsigned long arg)
{
	if (!tty) {
		printk("pty_ioctl called with NULL tty!\n");
		return -EIO;
	}
	if (cmd == TIOCSPTLCK)
		return pty_set_lock(tty, user_ptr<const int>(arg));
	return -ENOIOCTLCMD;
}

int pty_unix98_ioctl(tty_struct *tty, file *f, unsigned cmd, unsigned long arg)
{
	if (!tty) {
		printk("pty_unix98_ioctl called with NULL tty!\n");
		return -EIO;
	}
	if (cmd == TIOCGPTN)
		return pty_get_device_number(tty, user_ptr<unsigned>(arg));
	// Commands other than the number query fall through to the BSD handler, so the lock works on
	// both kinds of master.
	return pty_bsd_ioctl(tty, f, cmd, arg);
}

} // namespace

tty_driver *ptm_driver = &ptm_driver_record, *pts_driver = &pts_driver_record;

// The four records are built by copying, so the order matters: a field set before a copy is
// inherited, one set after it is not.
void pty_init()
{
	for (auto &s : pty_state) {
		s.magic = 0;
		init_waitqueue_head(&s.open_wait);
	}
	tty_driver &m = pty_driver;
	memset(&m, 0, sizeof(m));
	m.magic = TTY_DRIVER_MAGIC;
	m.driver_name = "pty_master";
	m.name = "pty";
	m.major = PTY_MASTER_MAJOR;
	m.minor_start = 0;
	m.num = NR_PTYS;
	m.type = TTY_DRIVER_TYPE_PTY;
	m.subtype = PTY_TYPE_MASTER;
	// A master starts with all input, output and local processing off, so it passes bytes
	// unchanged; the slave below gets the standard settings back.
	m.init_termios = tty_std_termios;
	m.init_termios.c_iflag = 0;
	m.init_termios.c_oflag = 0;
	m.init_termios.c_cflag = B38400 | CS8 | CREAD;
	m.init_termios.c_lflag = 0;
	m.flags = TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW;
	m.refcount = &pty_refcount;
	m.table = pty_table;
	m.termios = pty_termios;
	m.termios_locked = pty_termios_locked;
	m.driver_state = pty_state;
	m.other = &pty_slave_driver;
	m.open = pty_open;
	m.close = pty_close;
	m.write = pty_write;
	m.write_room = pty_write_room;
	m.flush_buffer = pty_flush_buffer;
	m.chars_in_buffer = pty_chars_in_buffer;
	m.unthrottle = pty_unthrottle;
	m.set_termios = pty_set_termios;

	tty_driver &s = pty_slave_driver;
	s = m;
	s.driver_name = "pty_slave";
	s.name = "ttyp";
	s.subtype = PTY_TYPE_SLAVE;
	s.major = PTY_SLAVE_MAJOR;
	s.proc_entry = nullptr;
	s.init_termios = tty_std_termios;
	s.init_termios.c_cflag = B38400 | CS8 | CREAD;
	s.flags |= TTY_DRIVER_NO_DEVFS;
	s.table = ttyp_table;
	s.termios = ttyp_termios;
	s.termios_locked = ttyp_termios_locked;
	s.driver_state = pty_state;
	s.other = &pty_driver;

	if (tty_register_driver(&pty_driver))
		panic("Couldn't register pty driver");
	if (tty_register_driver(&pty_slave_driver))
		panic("Couldn't register pty slave driver");
	// After the slave's copy: slaves have no ioctl of their own.
	pty_driver.ioctl = pty_bsd_ioctl;

	printk("pty: %d Unix98 ptys configured\n", NR_PTYS);

	tty_driver &pm = ptm_driver_record;
	// The copy is taken after registration, so the fields that tell the drivers apart, the tables
	// and proc_entry must all be replaced.
	pm = pty_driver;
	pm.name = "ptm";
	pm.proc_entry = nullptr;
	pm.major = UNIX98_PTY_MASTER_MAJOR;
	pm.minor_start = 0;
	pm.name_base = 0;
	pm.num = NR_PTYS;
	pm.other = &pts_driver_record;
	pm.flags |= TTY_DRIVER_NO_DEVFS;
	pm.table = ptm_table;
	pm.termios = ptm_termios;
	pm.termios_locked = ptm_termios_locked;
	pm.driver_state = ptm_state;
	for (auto &st : ptm_state) {
		st.magic = 0;
		init_waitqueue_head(&st.open_wait);
	}
	tty_driver &ps = pts_driver_record;
	ps = pty_slave_driver;
	ps.name = "pts";
	ps.proc_entry = nullptr;
	ps.major = UNIX98_PTY_SLAVE_MAJOR;
	ps.minor_start = 0;
	ps.name_base = 0;
	ps.num = pm.num;
	ps.other = &ptm_driver_record;
	ps.table = pts_table;
	ps.termios = pts_termios;
	ps.termios_locked = pts_termios_locked;
	// The same array as the ptm driver's, so that both sides of a pair share one open_wait.
	ps.driver_state = ptm_state;
	pm.ioctl = pty_unix98_ioctl;

	if (tty_register_driver(&ptm_driver_record))
		panic("Couldn't register Unix98 ptm driver major %d", UNIX98_PTY_MASTER_MAJOR);
	if (tty_register_driver(&pts_driver_record))
		panic("Couldn't register Unix98 pts driver major %d", UNIX98_PTY_SLAVE_MAJOR);
}
