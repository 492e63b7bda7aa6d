// The generic serial-driver library: the terminal-driver logic that interrupt-driven serial
// drivers share (a transmit ring of one page per line, flow control, flushing, the blocking
// open that waits for carrier, close with drain, hang-up, the line speed from the settings and
// the serial information record). No driver of this system uses it yet.
#include <abi/fcntl.h>
#include <abi/signal.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/mmzone.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/semaphore.h>
#include <tavro/serial.h>
#include <tavro/signal.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/timer.h>
#include <tavro/user.h>

// Queues bytes written to a terminal in a ring per line and switches the line's transmit
// interrupts on and off around it, leaving the hardware steps to the operations in line->rd.
// gs_init_port has to run first: it allocates the ring and the shared copy page, without which
// gs_write returns -EIO and gs_put_char drops its byte. An open then waits in gs_block_til_ready,
// and gs_close or gs_hangup takes the line down and wakes the sleepers. They coordinate through
// line->flags, count and blocked_open, and the ring's fields are changed with interrupts off.
int gs_debug;
// Indexed by the speed code that gs_set_termios derives: entry 15 is 38400, and the extended codes
// 1 to 4 land on entries 16 to 19.
const int gs_baudrates[21] = {0,    50,   75,   110,  134,   150,   200,   300,   600,    1200,  1800,
			      2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

namespace {

constexpr int GS_DEBUG_FLUSH = 0x01, GS_DEBUG_BTR = 0x02, GS_DEBUG_TERMIOS = 0x04,
	      GS_DEBUG_CLOSE = 0x10, GS_DEBUG_FLOW = 0x20;

// Every line shares one page for the bytes copied from user space.
u8 *tmp_buf;
// A semaphore rather than an interrupt guard, because gs_write holds it across copy_from_user,
// which may sleep.
DECLARE_MUTEX(tmp_buf_sem);

// Traces through its constructor and destructor, so the exit message appears on every return path
// of the function that holds one.
struct func_trace {
	const char *name;
	bool exit_only;
	explicit func_trace(const char *n, bool only_exit = false) : name(n), exit_only(only_exit)
	{
		if ((gs_debug & GS_DEBUG_FLOW) && !exit_only)
			printk("gs: enter %s\n", name);
	}
	~func_trace()
	{
		if (gs_debug & GS_DEBUG_FLOW)
			printk("gs: exit  %s\n", name);
	}
};

#define gs_dprintk(mask, ...)                                                                  \
	do {                                                                                   \
		if (gs_debug & (mask))                                                         \
			printk(__VA_ARGS__);                                                   \
	} while (0)

// Passes a null tty on as a null line, so callers need a single test for both a missing tty and
// missing driver data.
inline gs_line *line_of(tty_struct *tty)
{
	return tty ? static_cast<gs_line *>(tty->driver_data) : nullptr;
}

inline bool output_stopped(const tty_struct *tty)
{
	return tty->ctrl & (TTY_STOPPED | TTY_HW_STOPPED);
}

inline int min3(int a, int b, int c)
{
	int m = a < b ? a : b;
	return m < c ? m : c;
}

// Transmit interrupts on when the ring holds bytes, output runs and they are off.
void kick_transmitter(gs_line *line, tty_struct *tty)
{
	// The flag is set before the driver is called, so code that the enabled interrupt runs at once
	// already finds it set.
	if (line->xmit_cnt && !output_stopped(tty) && !(line->flags & GS_TX_INTEN)) {
		line->flags |= GS_TX_INTEN;
		line->rd->enable_tx_interrupts(line);
	}
}

} // namespace

// Only stores the byte; gs_flush_chars or the next gs_write starts the output. A byte that finds
// the ring full is dropped without notice.
void gs_put_char(tty_struct *tty, u8 ch)
{
	func_trace t("gs_put_char");
	gs_line *line = line_of(tty);
	if (!line || !line->xmit_buf || !(line->flags & ASYNC_INITIALIZED))
		return;
	irq_guard g;
	// The ring never takes more than GS_XMIT_SIZE - 1 bytes, a bound that gs_write and
	// gs_write_room share.
	if (line->xmit_cnt >= GS_XMIT_SIZE - 1)
		return;
	line->xmit_buf[line->xmit_head] = ch;
	// Wrapping by mask requires GS_XMIT_SIZE to be a power of two.
	line->xmit_head = (line->xmit_head + 1) & (GS_XMIT_SIZE - 1);
	line->xmit_cnt++;
}

// Returns the number of bytes queued, which is less than count when the ring fills up.
int gs_write(tty_struct *tty, int from_user, const u8 *buf, int count)
{
	func_trace t("gs_write");
	gs_line *line = line_of(tty);
	if (!line || !line->xmit_buf || !tmp_buf)
		return -EIO;
	int total = 0;
	if (from_user) {
		down(&tmp_buf_sem);
		for (;;) {
			// Each pass takes one contiguous piece, limited by the bytes left, the space up to the
			// end of the page and the free room. With a ring of 4096, head 4000, 100 bytes queued
			// and count 200, the first pass takes 96 and wraps head to 0, and the second takes the
			// other 104.
			int c = min3(count, GS_XMIT_SIZE - line->xmit_head,
				     GS_XMIT_SIZE - 1 - line->xmit_cnt);
			if (c <= 0)
				break;
			// copy_from_user returns the number of bytes it could not copy, so a partly readable
			// buffer still yields its readable start. -EFAULT is reported only when nothing was
			// queued before.
			int copied = c - copy_from_user(tmp_buf, user_ptr<const void>(buf), c);
			if (!copied) {
				if (!total)
					total = -EFAULT;
				break;
			}
			{
				irq_guard g;
				// The room is measured again because the ring may have changed during the copy,
				// which ran with interrupts on. If less fits now, buf advances only by what was
				// queued and the next pass copies the rest again.
				c = min3(copied, GS_XMIT_SIZE - line->xmit_head,
					 GS_XMIT_SIZE - 1 - line->xmit_cnt);
				memcpy(line->xmit_buf + line->xmit_head, tmp_buf, c);
				line->xmit_head = (line->xmit_head + c) & (GS_XMIT_SIZE - 1);
				line->xmit_cnt += c;
			}
			buf += c;
			count -= c;
			total += c;
		}
		up(&tmp_buf_sem);
	} else {
		for (;;) {
			// A kernel buffer needs no sleeping copy, so measuring and filling share one guard and
			// no second measurement is needed.
			irq_guard g;
			int c = min3(count, GS_XMIT_SIZE - line->xmit_head,
				     GS_XMIT_SIZE - 1 - line->xmit_cnt);
			if (c <= 0)
				break;
			memcpy(line->xmit_buf + line->xmit_head, buf, c);
			line->xmit_head = (line->xmit_head + c) & (GS_XMIT_SIZE - 1);
			line->xmit_cnt += c;
			buf += c;
			count -= c;
			total += c;
		}
	}
	// Also after a write that took nothing: what put-char left in the ring must go out.
	kick_transmitter(line, tty);
	return total;
}

int gs_write_room(tty_struct *tty)
{
	func_trace t("gs_write_room");
	gs_line *line = line_of(tty);
	if (!line)
		return 0;
	int room = GS_XMIT_SIZE - 1 - line->xmit_cnt;
	return room < 0 ? 0 : room;
}

int gs_chars_in_buffer(tty_struct *tty)
{
	func_trace t("gs_chars_in_buffer");
	gs_line *line = line_of(tty);
	return line ? line->xmit_cnt : 0;
}

// Adds what the driver still holds to the ring's count. Without a chars_in_buffer operation the
// result is 0 whatever the ring holds, and gs_wait_tx_flushed then returns at once.
int gs_real_chars_in_buffer(tty_struct *tty)
{
	func_trace t("gs_real_chars_in_buffer");
	gs_line *line = line_of(tty);
	if (!line || !line->rd || !line->rd->chars_in_buffer)
		return 0;
	return line->xmit_cnt + line->rd->chars_in_buffer(line);
}

// Sleeps until ring and driver are empty. A timeout of 0 means no limit; running out of time also
// returns 0, so success does not prove that the output is gone. A signal gives -EINTR.
int gs_wait_tx_flushed(gs_line *line, int timeout)
{
	func_trace t("gs_wait_tx_flushed");
	gs_dprintk(GS_DEBUG_FLUSH, "port=%p.\n", (void *)line);
	if (line)
		gs_dprintk(GS_DEBUG_FLUSH, "xmit_cnt=%x, xmit_buf=%p, tty=%p.\n", line->xmit_cnt,
			   (void *)line->xmit_buf, (void *)line->tty);
	if (!line || line->xmit_cnt < 0 || !line->xmit_buf) {
		gs_dprintk(GS_DEBUG_FLUSH, "ERROR: !port, !port->xmit_buf or prot->xmit_cnt < 0.\n");
		return -EINVAL;
	}
	int charsleft = gs_real_chars_in_buffer(line->tty);
	if (!charsleft) {
		gs_dprintk(GS_DEBUG_FLUSH, "nothing to wait for.\n");
		return 0;
	}
	bool limited = timeout != 0;
	if (!limited)
		timeout = 0x7fffffff;
	unsigned long end = jiffies + timeout;
	// Extends the limit by the expected sending time: 960 characters at 9600 baud add 200 jiffies.
	// The unlimited case is left alone, as its end is already as far off as the signed comparison
	// allows with a 32-bit long.
	if (limited && line->baud)
		end += (unsigned long)charsleft * 2000 / line->baud;
	gs_dprintk(GS_DEBUG_FLUSH, "now=%lx, end=%lx (%ld).\n", jiffies, end, (long)(end - jiffies));
	while ((charsleft = gs_real_chars_in_buffer(line->tty)) && (long)(jiffies - end) < 0) {
		int jiffies_to_wait = 1;
		// Sleeps for about the time the remaining characters need instead of polling every tick:
		// 960 at 9600 baud give 1 + 976000 / 9600 = 102 jiffies. At speed 0 it falls back to one
		// jiffy, which also avoids the division.
		if (line->baud)
			jiffies_to_wait = 1 + (charsleft + 16) * 1000 / line->baud;
		if (jiffies_to_wait < 1)
			jiffies_to_wait = 1;
		gs_dprintk(GS_DEBUG_FLUSH, "Expect to finish in %d jiffies (%d chars).\n",
			   jiffies_to_wait, charsleft);
		// Must come before schedule_timeout, which would return without waiting if the task were
		// still marked running.
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout(jiffies_to_wait);
		current->state = TASK_RUNNING;
		if (signal_pending(current)) {
			gs_dprintk(GS_DEBUG_FLUSH, "Signal pending. Bombing out: ");
			return -EINTR;
		}
	}
	gs_dprintk(GS_DEBUG_FLUSH, "charsleft = %d.\n", charsleft);
	return 0;
}

// Throws the queued bytes away, then tells both sleeping writers and the line discipline that
// there is room again.
void gs_flush_buffer(tty_struct *tty)
{
	func_trace t("gs_flush_buffer");
	gs_line *line = line_of(tty);
	if (!line)
		return;
	{
		irq_guard g;
		line->xmit_cnt = line->xmit_head = line->xmit_tail = 0;
	}
	wake_up_interruptible(&tty->write_wait);
	if (tty_flag(tty, TTY_DO_WRITE_WAKEUP) && tty->ldisc.write_wakeup)
		tty->ldisc.write_wakeup(tty);
}

// Unlike kick_transmitter, calls the driver even when GS_TX_INTEN is already set, so
// enable_tx_interrupts must tolerate repeated calls.
void gs_flush_chars(tty_struct *tty)
{
	func_trace t("gs_flush_chars");
	gs_line *line = line_of(tty);
	if (!line || line->xmit_cnt <= 0 || output_stopped(tty) || !line->xmit_buf)
		return;
	line->flags |= GS_TX_INTEN;
	line->rd->enable_tx_interrupts(line);
}

// Queued bytes stay in the ring until gs_start. An empty ring is left alone.
void gs_stop(tty_struct *tty)
{
	func_trace t("gs_stop");
	gs_line *line = line_of(tty);
	if (!line)
		return;
	if (line->xmit_cnt && line->xmit_buf && (line->flags & GS_TX_INTEN)) {
		line->flags &= ~GS_TX_INTEN;
		line->rd->disable_tx_interrupts(line);
	}
}

// Does not look at the stop bits in tty->ctrl; the caller clears them first, as gs_set_termios
// does.
void gs_start(tty_struct *tty)
{
	func_trace t("gs_start", true);
	gs_line *line = line_of(tty);
	if (!line)
		return;
	if (line->xmit_cnt && line->xmit_buf && !(line->flags & GS_TX_INTEN)) {
		line->flags |= GS_TX_INTEN;
		line->rd->enable_tx_interrupts(line);
	}
}

// Does nothing on a line that is not initialized, so a second call cannot free the ring twice.
void gs_shutdown_port(gs_line *line)
{
	func_trace t("gs_shutdown_port");
	if (!line || !(line->flags & ASYNC_INITIALIZED))
		return;
	irq_guard g;
	if (line->xmit_buf) {
		free_page((unsigned long)line->xmit_buf);
		line->xmit_buf = nullptr;
	}
	// Makes later opens skip the wait for carrier in gs_block_til_ready until gs_init_port clears
	// the bit.
	if (line->tty)
		line->tty->flags |= 1ul << TTY_IO_ERROR;
	// The ring is already gone here, so the driver's shutdown_port must not touch xmit_buf.
	line->rd->shutdown_port(line);
	line->flags &= ~ASYNC_INITIALIZED;
}

void gs_hangup(tty_struct *tty)
{
	func_trace t("gs_hangup");
	gs_line *line = line_of(tty);
	if (!line || !line->tty)
		return;
	// Runs while line->tty is still set, since it marks that tty with TTY_IO_ERROR.
	gs_shutdown_port(line);
	line->flags &= ~(ASYNC_NORMAL_ACTIVE | ASYNC_CALLOUT_ACTIVE | GS_ACTIVE);
	line->tty = nullptr;
	line->count = 0;
	// Openers asleep in gs_block_til_ready wake, find ASYNC_INITIALIZED cleared and give up with
	// an error.
	wake_up_interruptible(&line->open_wait);
}

int gs_block_til_ready(gs_line *line, file *f)
{
	func_trace t("gs_block_til_ready");
	gs_dprintk(GS_DEBUG_BTR, "Entering gs_block_till_ready.\n");
	tty_struct *tty = line ? line->tty : nullptr;
	if (!tty)
		return 0;
	// Read when the answer is made: the close waited for, or a setserial meanwhile, may have
	// changed the flag.
	auto hup_result = [line] {
		return (line->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
	};

	// Sleeps once and then fails in any case: the open has to be started afresh after the close,
	// not continued.
	if (tty_hung_up_p(f) || (line->flags & ASYNC_CLOSING)) {
		interruptible_sleep_on(&line->close_wait);
		return hup_result();
	}
	gs_dprintk(GS_DEBUG_BTR, "after hung up\n");

	// A callout open never waits for carrier. It is refused while a normal open is active, or when
	// a lockout flag reserves the line for another session or process group.
	if (tty->driver.subtype == SERIAL_TYPE_CALLOUT) {
		if (line->flags & ASYNC_NORMAL_ACTIVE)
			return -EBUSY;
		if ((line->flags & ASYNC_CALLOUT_ACTIVE) && (line->flags & ASYNC_SESSION_LOCKOUT) &&
		    line->session != current->session)
			return -EBUSY;
		if ((line->flags & ASYNC_CALLOUT_ACTIVE) && (line->flags & ASYNC_PGRP_LOCKOUT) &&
		    line->pgrp != current->pgrp)
			return -EBUSY;
		line->flags |= ASYNC_CALLOUT_ACTIVE;
		return 0;
	}
	gs_dprintk(GS_DEBUG_BTR, "after subtype\n");

	if ((f->f_flags & O_NONBLOCK) || tty_flag(tty, TTY_IO_ERROR)) {
		if (line->flags & ASYNC_CALLOUT_ACTIVE)
			return -EBUSY;
		line->flags |= ASYNC_NORMAL_ACTIVE;
		return 0;
	}
	gs_dprintk(GS_DEBUG_BTR, "after nonblock\n");

	bool do_clocal;
	// While a callout holds the line, the tty's current settings are the callout's, so CLOCAL is
	// taken from the saved normal ones.
	if (line->flags & ASYNC_CALLOUT_ACTIVE)
		do_clocal = line->normal_termios.c_cflag & CLOCAL;
	else
		do_clocal = tty->termios->c_cflag & CLOCAL;

	int retval = 0;
	wait_queue_entry wait = wait_queue_entry::of(current);
	add_wait_queue(&line->open_wait, &wait);
	gs_dprintk(GS_DEBUG_BTR, "after add waitq.\n");
	{
		// A blocked opener does not count as a user, so the close of the current user can still
		// bring the count to 0. After a hang-up the count was already reset, so it is neither
		// lowered here nor raised below.
		irq_guard g;
		if (!tty_hung_up_p(f))
			line->count--;
	}
	// Tells gs_close that openers are waiting on open_wait.
	line->blocked_open++;
	for (;;) {
		int CD = line->rd->get_CD(line);
		gs_dprintk(GS_DEBUG_BTR, "CD is now %d.\n", CD);
		// Set before the flag and signal tests, so a wake-up between them and schedule() makes the
		// task runnable again instead of being lost.
		current->state = TASK_INTERRUPTIBLE;
		if (tty_hung_up_p(f) || !(line->flags & ASYNC_INITIALIZED)) {
			retval = hup_result();
			break;
		}
		// Proceeds once no callout holds the line, no close is under way, and either CLOCAL is set
		// or carrier is present.
		if (!(line->flags & ASYNC_CALLOUT_ACTIVE) && !(line->flags & ASYNC_CLOSING) &&
		    (do_clocal || CD))
			break;
		gs_dprintk(GS_DEBUG_BTR, "signal_pending is now: %d (%lx)\n",
			   (int)signal_pending(current), (unsigned long)current->pending.signal.sig[0]);
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		schedule();
	}
	gs_dprintk(GS_DEBUG_BTR, "Got out of the loop. (%d)\n", line->blocked_open);
	current->state = TASK_RUNNING;
	remove_wait_queue(&line->open_wait, &wait);
	if (!tty_hung_up_p(f))
		line->count++;
	line->blocked_open--;
	if (retval)
		return retval;
	line->flags |= ASYNC_NORMAL_ACTIVE;
	return 0;
}

// Closes other than the last only lower the count; the last one drains the output, shuts the port
// down and wakes waiting openers.
void gs_close(tty_struct *tty, file *f)
{
	func_trace t("gs_close");
	gs_line *line = line_of(tty);
	if (!line)
		return;
	if (!line->tty) {
		gs_dprintk(GS_DEBUG_CLOSE, "gs: Odd: port->tty is NULL\n");
		line->tty = tty;
	}
	irq_guard g;
	// gs_hangup has already reset the line, so the count must not be lowered again.
	if (tty_hung_up_p(f)) {
		line->rd->hungup(line);
		return;
	}
	// The tty's count wins: if it says this is the last close while the line says 3, the line is
	// set to 1 so that the teardown below still happens.
	if (tty->count == 1 && line->count != 1) {
		printk(KERN_ERR "gs: gs_close: bad port count; tty->count is 1, port count is %d\n",
		       line->count);
		line->count = 1;
	}
	if (--line->count < 0) {
		printk(KERN_ERR "gs: gs_close: bad port count: %d\n", line->count);
		line->count = 0;
	}
	if (line->count) {
		gs_dprintk(GS_DEBUG_CLOSE, "gs_close: count: %d\n", line->count);
		return;
	}
	// Set before the drain, which may sleep: an open arriving meanwhile waits on close_wait
	// instead of using a line that is going away.
	line->flags |= ASYNC_CLOSING;
	if (line->flags & ASYNC_NORMAL_ACTIVE)
		line->normal_termios = *tty->termios;
	if (line->flags & ASYNC_CALLOUT_ACTIVE)
		line->callout_termios = *tty->termios;
	tty->nflags |= NTTY_CLOSING;
	line->rd->disable_rx_interrupts(line);
	// The sleeps below unmask interrupts for their time; the scheduler restores the state.
	if (line->closing_wait != GS_CLOSING_WAIT_NONE)
		gs_wait_tx_flushed(line, line->closing_wait);
	line->flags &= ~GS_ACTIVE;
	// Whatever the drain did not get out in time is discarded here.
	if (tty->driver.flush_buffer)
		tty->driver.flush_buffer(tty);
	if (tty->ldisc.flush_buffer)
		tty->ldisc.flush_buffer(tty);
	tty->nflags &= ~NTTY_CLOSING;

	line->event = 0;
	line->rd->close(line);
	// The ring page stays allocated, unlike in gs_shutdown_port, and the next gs_init_port reuses
	// it.
	line->rd->shutdown_port(line);
	line->tty = nullptr;
	if (line->blocked_open) {
		if (line->close_delay) {
			current->state = TASK_INTERRUPTIBLE;
			schedule_timeout(line->close_delay);
			current->state = TASK_RUNNING;
		}
		wake_up_interruptible(&line->open_wait);
	}
	// ASYNC_CLOSING is cleared before close_wait is woken, so that a retried open is not sent back
	// to sleep.
	line->flags &= ~(ASYNC_NORMAL_ACTIVE | ASYNC_CALLOUT_ACTIVE | ASYNC_CLOSING |
			 ASYNC_INITIALIZED);
	wake_up_interruptible(&line->close_wait);
}

// With old given, identical settings return early. A null old forces the whole setup, which is
// needed when something other than the termios has changed.
void gs_set_termios(tty_struct *tty, termios *old)
{
	func_trace t("gs_set_termios");
	gs_line *line = line_of(tty);
	if (!line)
		return;
	termios *tios = tty->termios;
	if (old) {
		if (gs_debug & GS_DEBUG_TERMIOS)
			printk("termios structure (%p):\n", (void *)tios);
		bool same = tios->c_iflag == old->c_iflag && tios->c_oflag == old->c_oflag &&
			    tios->c_cflag == old->c_cflag && tios->c_lflag == old->c_lflag &&
			    tios->c_line == old->c_line && !memcmp(tios->c_cc, old->c_cc, 8);
		if (same) {
			gs_dprintk(GS_DEBUG_TERMIOS, "gs_set_termios: optimized away\n");
			return;
		}
		if (tios->c_iflag != old->c_iflag)
			gs_dprintk(GS_DEBUG_TERMIOS, "c_iflag changed\n");
		if (tios->c_oflag != old->c_oflag)
			gs_dprintk(GS_DEBUG_TERMIOS, "c_oflag changed\n");
		if (tios->c_cflag != old->c_cflag)
			gs_dprintk(GS_DEBUG_TERMIOS, "c_cflag changed\n");
		if (tios->c_lflag != old->c_lflag)
			gs_dprintk(GS_DEBUG_TERMIOS, "c_lflag changed\n");
		if (tios->c_line != old->c_line)
			gs_dprintk(GS_DEBUG_TERMIOS, "c_line changed\n");
		if (memcmp(tios->c_cc, old->c_cc, 8))
			gs_dprintk(GS_DEBUG_TERMIOS, "c_cc changed\n");
	} else {
		gs_dprintk(GS_DEBUG_TERMIOS, "gs_set_termios: no old_termios: no optimization\n");
	}

	int code = tios->c_cflag & CBAUD;
	// CBAUDEX with code 2 becomes 17, which is 115200. An extended code outside 1 to 4 loses its
	// flag in the tty's own settings and is read as the plain code, so 5 gives 150.
	if (code & CBAUDEX) {
		code &= ~CBAUDEX;
		if (code < 1 || code > 4)
			tios->c_cflag &= ~CBAUDEX;
		else
			code += 15;
	}
	int baud = gs_baudrates[code];
	// 38400 doubles as the selector for speeds set through gs_setserial. With ASYNC_SPD_CUST, a
	// base of 115200 and divisor 12 give 9600; divisor 0 gives 0 instead of a division fault.
	if (code == 15) {
		switch (line->flags & ASYNC_SPD_MASK) {
		case ASYNC_SPD_HI:
			baud = 57600;
			break;
		case ASYNC_SPD_VHI:
			baud = 115200;
			break;
		case ASYNC_SPD_SHI:
			baud = 230400;
			break;
		case ASYNC_SPD_WARP:
			baud = 460800;
			break;
		case ASYNC_SPD_CUST:
			baud = line->custom_divisor ? line->baud_base / line->custom_divisor : 0;
			break;
		}
	}
	line->baud = baud;
	// About two thousandths of the speed: 9600 gives 18, and speeds below 1000 give 0 through the
	// integer division.
	int wakeup = (baud / 1000) * 2;
	line->wakeup_chars = wakeup < 0 ? 0 : wakeup > GS_XMIT_SIZE - 1 ? GS_XMIT_SIZE - 1 : wakeup;

	// Waits without limit so that queued bytes leave before the driver changes its settings. If a
	// signal ends the wait, the driver is not called, although line->baud already holds the new
	// speed.
	if (gs_wait_tx_flushed(line, 0) < 0)
		return;
	if (line->rd->set_real_termios(line) < 0)
		return;

	constexpr u32 CRTSCTS = 0x80000000u;
	if (!old || ((old->c_cflag & CRTSCTS) && !(tios->c_cflag & CRTSCTS))) {
		tty->ctrl &= ~TTY_STOPPED;
		gs_start(tty);
	}
}

int gs_init_port(gs_line *line)
{
	func_trace t("gs_init_port");
	if (!tmp_buf) {
		// The allocation may sleep, so it runs with interrupts on and the pointer is tested again
		// under the guard. Whoever comes second frees its own page.
		unsigned long page = get_zeroed_page(gfp_kernel);
		irq_guard g;
		if (!tmp_buf)
			tmp_buf = (u8 *)page;
		else if (page)
			free_page(page);
		if (!tmp_buf)
			return -ENOMEM;
	}
	// A line already in use keeps its ring contents and settings.
	if (line->flags & ASYNC_INITIALIZED)
		return 0;
	if (!line->xmit_buf) {
		unsigned long page = get_zeroed_page(gfp_kernel);
		irq_guard g;
		if (!line->xmit_buf)
			line->xmit_buf = (u8 *)page;
		else if (page)
			free_page(page);
		if (!line->xmit_buf)
			return -ENOMEM;
	}
	irq_guard g;
	if (line->tty)
		line->tty->flags &= ~(1ul << TTY_IO_ERROR);
	line->xmit_cnt = line->xmit_head = line->xmit_tail = 0;
	// The ring was emptied just before, so the drain wait inside sees at most what the driver
	// itself holds.
	gs_set_termios(line->tty, nullptr);
	line->flags |= ASYNC_INITIALIZED;
	// With the flag clear and the ring empty, the first write finds interrupts marked off and
	// switches them on.
	line->flags &= ~GS_TX_INTEN;
	return 0;
}

void gs_do_softint(gs_line *line)
{
	func_trace t("gs_do_softint");
	if (!line || !line->tty)
		return;
	tty_struct *tty = line->tty;
	bool due;
	{
		// Testing and clearing under one guard keeps an event raised in between from being lost.
		// The wake-ups run after the guard is released.
		irq_guard g;
		due = line->event & (1ul << RS_EVENT_WRITE_WAKEUP);
		line->event &= ~(1ul << RS_EVENT_WRITE_WAKEUP);
	}
	if (due) {
		if (tty_flag(tty, TTY_DO_WRITE_WAKEUP) && tty->ldisc.write_wakeup)
			tty->ldisc.write_wakeup(tty);
		wake_up_interruptible(&tty->write_wait);
	}
}

void gs_got_break(gs_line *line)
{
	func_trace t("gs_got_break");
	tty_struct *tty = line->tty;
	if (!tty)
		return;
	if (line->flags & ASYNC_SAK)
		do_SAK(tty);
	irq_guard g;
	// A break that finds the flip buffer full is dropped.
	if (tty->flip.count >= TTY_FLIPBUF_SIZE)
		return;
	*tty->flip.flag_buf_ptr++ = TTY_BREAK;
	// Advances together with the flag pointer to keep both arrays in step; the character slot
	// itself is not written.
	tty->flip.char_buf_ptr++;
	tty->flip.count++;
}

int gs_getserial(gs_line *line, user_ptr<serial_struct> sp)
{
	func_trace t("gs_getserial");
	serial_struct sio;
	// The whole record goes to user space, so clearing it keeps leftover stack bytes out of unset
	// fields and padding.
	memset(&sio, 0, sizeof(sio));
	sio.flags = line->flags;
	sio.baud_base = line->baud_base;
	sio.close_delay = line->close_delay;
	sio.closing_wait = line->closing_wait;
	sio.custom_divisor = line->custom_divisor;
	sio.hub6 = 0;
	sio.type = 0;
	sio.xmit_fifo_size = -1;
	sio.line = -1;
	sio.port = (u32)-1;
	sio.irq = -1;
	// Called last, so the driver can replace the -1 placeholders or any other field.
	if (line->rd->getserial)
		line->rd->getserial(line, &sio);
	return copy_to_user(sp, &sio, sizeof(sio)) ? -EFAULT : 0;
}

int gs_setserial(gs_line *line, user_ptr<const serial_struct> sp)
{
	func_trace t("gs_setserial");
	serial_struct sio;
	if (copy_from_user(&sio, sp, sizeof(sio)))
		return -EFAULT;
	// Without CAP_SYS_ADMIN, a changed base, close delay or flag outside ASYNC_USR_MASK refuses
	// the whole request before anything is stored.
	if (!capable(CAP_SYS_ADMIN)) {
		if (sio.baud_base != line->baud_base || sio.close_delay != line->close_delay ||
		    ((u32)sio.flags & ~ASYNC_USR_MASK) != (line->flags & ~ASYNC_USR_MASK))
			return -EPERM;
	}
	// Bits outside the mask keep the line's own value, even for a privileged caller.
	line->flags = (line->flags & ~ASYNC_USR_MASK) | ((u32)sio.flags & ASYNC_USR_MASK);
	line->baud_base = sio.baud_base;
	line->close_delay = sio.close_delay;
	line->closing_wait = sio.closing_wait;
	line->custom_divisor = sio.custom_divisor;
	// The termios are unchanged, so a null old is needed to have the speed worked out again from
	// the new flags and divisor. Without a tty this returns at once.
	gs_set_termios(line->tty, nullptr);
	return 0;
}
