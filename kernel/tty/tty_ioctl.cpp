// The terminal-settings ioctls of N_TTY (termios, termio, sgttyb and ltchars forms, locked
// settings, flow control, flushing, queue sizes, packet mode, soft carrier), the one place
// where new settings are installed, and the wait for output to drain.
#include <abi/ioctl.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/tty.h>
#include <tavro/user.h>

namespace {

// Puts locked settings back after a new set has been written to *t. For the flag words a set bit
// in locked keeps the old bit. For c_line and the control characters any nonzero locked value
// keeps the whole old value. The caller must copy old before overwriting *t, or there is nothing
// left to restore from.
void unset_locked_termios(termios *t, const termios *old, const termios *locked)
{
	if (!locked) {
		printk(KERN_WARNING "Warning?!? termios_locked is NULL.\n");
		return;
	}
	// Bits set in l come from o, the rest from n. With o = 1100, n = 0011 and l = 0110 the result
	// is 0100 | 0001 = 0101.
	auto nochange = [](u32 n, u32 o, u32 l) { return (o & l) | (n & ~l); };
	t->c_iflag = nochange(t->c_iflag, old->c_iflag, locked->c_iflag);
	t->c_oflag = nochange(t->c_oflag, old->c_oflag, locked->c_oflag);
	t->c_cflag = nochange(t->c_cflag, old->c_cflag, locked->c_cflag);
	t->c_lflag = nochange(t->c_lflag, old->c_lflag, locked->c_lflag);
	t->c_line = locked->c_line ? old->c_line : t->c_line;
	for (int i = 0; i < NCCS; i++)
		t->c_cc[i] = locked->c_cc[i] ? old->c_cc[i] : t->c_cc[i];
}

// Software flow control is on: IXON with the standard STOP and START characters.
bool std_flow(const termios &t)
{
	return (t.c_iflag & IXON) && t.c_cc[VSTOP] == 0x13 && t.c_cc[VSTART] == 0x11;
}

// Option bits for set_termios, combined with |. TERMIOS_TERMIO says that arg points to the short
// termio form rather than a full termios.
constexpr int TERMIOS_FLUSH = 1;
constexpr int TERMIOS_WAIT = 2;
constexpr int TERMIOS_TERMIO = 4;

// Nothing is flushed, waited for or installed until the job-control check and the copy from user
// space have both succeeded, so a bad pointer leaves the terminal as it was.
int set_termios(tty_struct *tty, unsigned long arg, int opt)
{
	int retval = tty_check_change(tty);
	if (retval)
		return retval;
	termios tmp;
	if (opt & TERMIOS_TERMIO) {
		termio t;
		// The short form carries less than a termios, so the current settings supply the rest.
		tmp = *tty->termios;
		if (copy_from_user(&t, user_ptr<const void>(arg), sizeof(t)))
			return -EFAULT;
		// Only the low 16 bits of each flag word come from the user. A current value of 0x00010005
		// and a termio value of 0x0003 give 0x00010003.
		tmp.c_iflag = (tmp.c_iflag & 0xffff0000) | t.c_iflag;
		tmp.c_oflag = (tmp.c_oflag & 0xffff0000) | t.c_oflag;
		tmp.c_cflag = (tmp.c_cflag & 0xffff0000) | t.c_cflag;
		tmp.c_lflag = (tmp.c_lflag & 0xffff0000) | t.c_lflag;
		tmp.c_line = t.c_line;
		memcpy(tmp.c_cc, t.c_cc, NCC);
	} else if (copy_from_user(&tmp, user_ptr<const void>(arg), sizeof(tmp))) {
		return -EFAULT;
	}
	if ((opt & TERMIOS_FLUSH) && tty->ldisc.flush_buffer)
		tty->ldisc.flush_buffer(tty);
	if (opt & TERMIOS_WAIT) {
		// A timeout of 0 means no limit. The wait returns no result, so the signal test after it
		// is the only way to learn that it was cut short, and in that case the new settings are
		// not installed.
		tty_wait_until_sent(tty, 0);
		if (signal_pending(current))
			return -EINTR;
	}
	change_termios(tty, &tmp);
	return 0;
}

int get_termio(tty_struct *tty, unsigned long arg)
{
	// Cleared first so that no stale stack bytes can reach user space.
	termio t = {};
	t.c_iflag = tty->termios->c_iflag;
	t.c_oflag = tty->termios->c_oflag;
	t.c_cflag = tty->termios->c_cflag;
	t.c_lflag = tty->termios->c_lflag;
	t.c_line = tty->termios->c_line;
	memcpy(t.c_cc, tty->termios->c_cc, NCC);
	// The byte after the characters is not the kernel's: it is left as the user had it.
	return copy_to_user(user_ptr<void>(arg), &t, offsetof(termio, c_unused)) ? -EFAULT : 0;
}

int get_sgttyb(tty_struct *tty, unsigned long arg)
{
	sgttyb s = {};
	const termios &t = *tty->termios;
	s.sg_erase = t.c_cc[VERASE];
	s.sg_kill = t.c_cc[VKILL];
	int flags = 0;
	// With ICANON off, ISIG decides the mode: signals still on reads as cbreak, signals off as
	// raw. With ICANON on neither flag is reported.
	if (!(t.c_lflag & ICANON))
		flags |= (t.c_lflag & ISIG) ? SG_CBREAK : SG_RAW;
	if (t.c_lflag & ECHO)
		flags |= SG_ECHO;
	if ((t.c_oflag & OPOST) && (t.c_oflag & ONLCR))
		flags |= SG_CRMOD;
	s.sg_flags = flags;
	return copy_to_user(user_ptr<void>(arg), &s, sizeof(s)) ? -EFAULT : 0;
}

int set_sgttyb(tty_struct *tty, unsigned long arg)
{
	int retval = tty_check_change(tty);
	if (retval)
		return retval;
	// Starting from the current settings keeps c_cflag and the control characters that sgttyb
	// cannot express. The input, output and local flags are rebuilt from nothing below.
	termios t = *tty->termios;
	sgttyb s;
	if (copy_from_user(&s, user_ptr<const void>(arg), sizeof(s)))
		return -EFAULT;
	t.c_cc[VERASE] = s.sg_erase;
	t.c_cc[VKILL] = s.sg_kill;
	t.c_iflag = ICRNL | IXON;
	t.c_oflag = 0;
	t.c_lflag = ISIG | ICANON;
	if (s.sg_flags & SG_CBREAK) {
		t.c_iflag = 0;
		t.c_lflag &= ~ICANON;
	}
	if (s.sg_flags & SG_ECHO)
		t.c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
	if (s.sg_flags & SG_CRMOD)
		t.c_oflag |= OPOST | ONLCR;
	// Tested after SG_CBREAK so that raw wins when both are set: ISIG is cleared as well as
	// ICANON.
	if (s.sg_flags & SG_RAW) {
		t.c_iflag = 0;
		t.c_lflag &= ~(ISIG | ICANON);
	}
	// Without line editing a read is governed by VMIN and VTIME. These values let it return as
	// soon as one byte is there, with no timer.
	if (!(t.c_lflag & ICANON)) {
		t.c_cc[VMIN] = 1;
		t.c_cc[VTIME] = 0;
	}
	change_termios(tty, &t);
	return 0;
}

int get_ltchars(tty_struct *tty, unsigned long arg)
{
	const termios &t = *tty->termios;
	// VSUSP fills the first two fields. set_ltchars takes the character back from t_suspc alone.
	ltchars l = {t.c_cc[VSUSP], t.c_cc[VSUSP], t.c_cc[VREPRINT],
		     t.c_cc[VEOL2], t.c_cc[VWERASE], t.c_cc[VLNEXT]};
	return copy_to_user(user_ptr<void>(arg), &l, sizeof(l)) ? -EFAULT : 0;
}

// Writes straight into the live settings, without change_termios. The caller therefore does the
// job-control check beforehand and restores locked characters afterwards, as the TIOCSLTC case
// does.
int set_ltchars(tty_struct *tty, unsigned long arg)
{
	ltchars l;
	if (copy_from_user(&l, user_ptr<const void>(arg), sizeof(l)))
		return -EFAULT;
	termios &t = *tty->termios;
	t.c_cc[VSUSP] = l.t_suspc;
	t.c_cc[VREPRINT] = l.t_rprntc;
	t.c_cc[VEOL2] = l.t_flushc;
	t.c_cc[VWERASE] = l.t_werasc;
	t.c_cc[VLNEXT] = l.t_lnextc;
	return 0;
}

} // namespace

void change_termios(tty_struct *tty, const termios *new_termios)
{
	// This copy serves the lock merge, the mode comparisons below and the driver and line
	// discipline hooks, so it has to be taken before the install.
	termios old = *tty->termios;
	{
		// Interrupts stay off until the locked values are restored and the line state matches the
		// new mode, so an interrupt handler here cannot see a half-made change.
		irq_guard g;
		*tty->termios = *new_termios;
		unset_locked_termios(tty->termios, &old, tty->termios_locked);
		// The XOR is nonzero only if ICANON flipped, in either direction. Line marks from the old
		// mode mean nothing in the new one, so the completed-line count goes to 0 and canon_head
		// moves to read_tail. The buffered bytes and read_cnt stay.
		if ((old.c_lflag ^ tty->termios->c_lflag) & ICANON) {
			memset(tty->read_flags, 0, sizeof(tty->read_flags));
			tty->canon_head = tty->read_tail;
			tty->canon_data = 0;
			tty->nflags &= ~NTTY_ERASING;
		}
	}
	// A reader may be asleep waiting for a full line. Once ICANON is off the bytes already
	// buffered can satisfy it, so it must be woken to look again.
	if ((old.c_lflag & ICANON) && !(tty->termios->c_lflag & ICANON) && tty->read_cnt)
		wake_up_interruptible(&tty->read_wait);

	// In packet mode the other end of the pair is told when standard flow control goes on or off.
	// The two status bits exclude each other: clearing IXON, for instance, leaves TIOCPKT_NOSTOP
	// set and TIOCPKT_DOSTOP clear.
	if (tty->link && (tty->link->ctrl & TTY_PACKET)) {
		bool old_flow = std_flow(old), new_flow = std_flow(*tty->termios);
		if (old_flow != new_flow) {
			tty->ctrl_status &= ~(TIOCPKT_NOSTOP | TIOCPKT_DOSTOP);
			tty->ctrl_status |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
			wake_up_interruptible(&tty->link->read_wait);
		}
	}
	// Both hooks run after the install, so they find the final settings, locks included, in
	// tty->termios and can compare them with old.
	if (tty->driver.set_termios)
		tty->driver.set_termios(tty, &old);
	if (tty->ldisc.set_termios)
		tty->ldisc.set_termios(tty, &old);
}

void tty_wait_until_sent(tty_struct *tty, long timeout)
{
	if (!tty->driver.chars_in_buffer)
		return;
	wait_queue_entry wait = wait_queue_entry::of(current);
	add_wait_queue(&tty->write_wait, &wait);
	if (!timeout)
		timeout = MAX_SCHEDULE_TIMEOUT;
	bool interrupted = false;
	for (;;) {
		// The state is set before the tests. A wakeup that arrives between a test and
		// schedule_timeout then makes the task runnable again instead of being lost.
		current->state = TASK_INTERRUPTIBLE;
		if (signal_pending(current)) {
			interrupted = true;
			break;
		}
		if (!tty->driver.chars_in_buffer(tty))
			break;
		timeout = schedule_timeout(timeout);
		if (!timeout)
			break;
	}
	current->state = TASK_RUNNING;
	if (!interrupted && tty->driver.wait_until_sent)
		tty->driver.wait_until_sent(tty, timeout);
	remove_wait_queue(&tty->write_wait, &wait);
}

// Without a driver hook, a stopped terminal is started just long enough to write this one
// character, then stopped again.
void send_prio_char(tty_struct *tty, char ch)
{
	if (tty->driver.send_prio_char) {
		tty->driver.send_prio_char(tty, ch);
		return;
	}
	bool was_stopped = tty->ctrl & TTY_STOPPED;
	if (was_stopped)
		start_tty(tty);
	tty->driver.write(tty, 0, (const u8 *)&ch, 1);
	if (was_stopped)
		stop_tty(tty);
}

int inq_canon(tty_struct *tty)
{
	if (!tty->canon_data || !tty->read_buf)
		return 0;
	int head = tty->canon_head, tail = tty->read_tail;
	// The mask handles wraparound. In a 4096-byte buffer, head 2 and tail 4094 give 4.
	int nr = (head - tail) & (N_TTY_BUF_SIZE - 1);
	// An end-of-file mark is stored as a 0 byte that no read returns.
	while (head != tail) {
		// read_flags holds one bit per buffer position, so tail 37 is bit 5 of word 1. A 0 byte
		// without its flag is ordinary data and stays counted.
		if ((tty->read_flags[tail >> 5] >> (tail & 31) & 1) && tty->read_buf[tail] == 0)
			nr--;
		tail = (tail + 1) & (N_TTY_BUF_SIZE - 1);
	}
	return nr;
}

int n_tty_ioctl(tty_struct *tty, file *f, unsigned cmd, unsigned long arg)
{
	(void)f;
	// On a pty master the settings commands act on the other end, through real_tty. Flow control,
	// flushing, queue sizes, packet mode and soft carrier use tty itself.
	tty_struct *real_tty = tty;
	if (tty->driver.type == TTY_DRIVER_TYPE_PTY && tty->driver.subtype == PTY_TYPE_MASTER)
		real_tty = tty->link;

	switch (cmd) {
	case TIOCGETP:
		return get_sgttyb(real_tty, arg);
	case TIOCSETP:
	case TIOCSETN:
		return set_sgttyb(real_tty, arg);
	case TIOCGLTC:
		return get_ltchars(real_tty, arg);
	case TIOCSLTC: {
		// A setter like the others: job control first, and the locked characters hold.
		int retval = tty_check_change(real_tty);
		if (retval)
			return retval;
		termios old = *real_tty->termios;
		retval = set_ltchars(real_tty, arg);
		if (!retval)
			unset_locked_termios(real_tty->termios, &old, real_tty->termios_locked);
		return retval;
	}
	case TCGETS:
		return copy_to_user(user_ptr<void>(arg), real_tty->termios, sizeof(termios)) ? -EFAULT
											      : 0;
	case TCSETSF:
		return set_termios(real_tty, arg, TERMIOS_FLUSH);
	case TCSETSW:
		return set_termios(real_tty, arg, TERMIOS_WAIT);
	case TCSETS:
		return set_termios(real_tty, arg, 0);
	case TCGETA:
		return get_termio(real_tty, arg);
	case TCSETAF:
		return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_TERMIO);
	case TCSETAW:
		return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETA:
		return set_termios(real_tty, arg, TERMIOS_TERMIO);
	case TCXONC: {
		int retval = tty_check_change(tty);
		if (retval)
			return retval;
		switch (arg) {
		case TCOOFF:
			// TTY_FLOW_STOPPED records a stop made by TCOOFF. Repeating the command does nothing,
			// and TCOON does not restart output that was stopped in another way.
			if (!(tty->ctrl & TTY_FLOW_STOPPED)) {
				tty->ctrl |= TTY_FLOW_STOPPED;
				stop_tty(tty);
			}
			return 0;
		case TCOON:
			if (tty->ctrl & TTY_FLOW_STOPPED) {
				tty->ctrl &= ~TTY_FLOW_STOPPED;
				start_tty(tty);
			}
			return 0;
		case TCIOFF:
			// A character of 0 counts as disabled: nothing is sent and the call still succeeds.
			if (tty->termios->c_cc[VSTOP])
				send_prio_char(tty, tty->termios->c_cc[VSTOP]);
			return 0;
		case TCION:
			if (tty->termios->c_cc[VSTART])
				send_prio_char(tty, tty->termios->c_cc[VSTART]);
			return 0;
		}
		return -EINVAL;
	}
	case TCFLSH: {
		int retval = tty_check_change(tty);
		if (retval)
			return retval;
		switch (arg) {
		case TCIFLUSH:
			if (tty->ldisc.flush_buffer)
				tty->ldisc.flush_buffer(tty);
			return 0;
		case TCIOFLUSH:
			if (tty->ldisc.flush_buffer)
				tty->ldisc.flush_buffer(tty);
			[[fallthrough]];
		case TCOFLUSH:
			if (tty->driver.flush_buffer)
				tty->driver.flush_buffer(tty);
			return 0;
		}
		return -EINVAL;
	}
	case TIOCOUTQ:
		return put_user(tty->driver.chars_in_buffer ? tty->driver.chars_in_buffer(tty) : 0,
				user_ptr<int>(arg));
	case FIONREAD: {
		// In canonical mode only completed lines count, so a half-typed line reads as 0.
		int n = (tty->termios->c_lflag & ICANON) ? inq_canon(tty) : tty->read_cnt;
		return put_user(n, user_ptr<int>(arg));
	}
	case TIOCGLCKTRMIOS:
		return copy_to_user(user_ptr<void>(arg), real_tty->termios_locked, sizeof(termios))
			       ? -EFAULT
			       : 0;
	case TIOCSLCKTRMIOS:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		return copy_from_user(real_tty->termios_locked, user_ptr<const void>(arg),
				      sizeof(termios))
			       ? -EFAULT
			       : 0;
	case TIOCPKT: {
		if (tty->driver.type != TTY_DRIVER_TYPE_PTY || tty->driver.subtype != PTY_TYPE_MASTER)
			return -ENOTTY;
		int pktmode;
		if (get_user(pktmode, user_ptr<const int>(arg)))
			return -EFAULT;
		if (pktmode) {
			// Old status is cleared only when packet mode goes from off to on. Enabling it again
			// keeps events not yet read.
			if (!(tty->ctrl & TTY_PACKET)) {
				tty->link->ctrl_status = 0;
				tty->ctrl |= TTY_PACKET;
			}
		} else {
			tty->ctrl &= ~TTY_PACKET;
		}
		return 0;
	}
	case TIOCGSOFTCAR:
		return put_user((tty->termios->c_cflag & CLOCAL) ? 1 : 0, user_ptr<int>(arg));
	case TIOCSSOFTCAR: {
		// A setter like the others: job control first, and a locked CLOCAL holds.
		int retval = tty_check_change(tty);
		if (retval)
			return retval;
		int on;
		if (get_user(on, user_ptr<const int>(arg)))
			return -EFAULT;
		// A locked bit is left alone silently and the call reports success, in line with
		// unset_locked_termios.
		if (tty->termios_locked && (tty->termios_locked->c_cflag & CLOCAL))
			return 0;
		if (on)
			tty->termios->c_cflag |= CLOCAL;
		else
			tty->termios->c_cflag &= ~CLOCAL;
		return 0;
	}
	}
	return -ENOIOCTLCMD;
}
