// In-kernel tests of the generic serial-driver library: the transmit ring, the line speed from
// the settings, the blocking open's rules, close with and without the drain, hang-up, breaks
// and the serial information record, on a line whose hardware operations count their calls.
#include "ktest.h"

#include <abi/fcntl.h>
#include <abi/signal.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/mmzone.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/serial.h>
#include <tavro/signal.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/timer.h>
#include <tavro/tty.h>
#include <tavro/user.h>

namespace {

struct hw_counts {
	int tx_on, tx_off, rx_off, shutdowns, closes, hungups, set_termios;
	int carrier;    // what get_CD reports
	int hw_chars;   // what the hardware still holds
} hw;

void tx_off(gs_line *) { hw.tx_off++; }
void tx_on(gs_line *) { hw.tx_on++; }
void rx_off(gs_line *) { hw.rx_off++; }
void rx_on(gs_line *) {}
int get_cd(gs_line *) { return hw.carrier; }
void shutdown(gs_line *) { hw.shutdowns++; }
int set_real(gs_line *) { hw.set_termios++; return 0; }
int hw_chars(gs_line *) { return hw.hw_chars; }
void hw_close(gs_line *) { hw.closes++; }
void hw_hungup(gs_line *) { hw.hungups++; }

const gs_hw_ops ops = {tx_off, tx_on, rx_off, rx_on, get_cd, shutdown, set_real, hw_chars,
		       hw_close, hw_hungup, nullptr};

// A line with a terminal record made by hand: what the library touches of it.
struct gs_fixture {
	gs_line line{};
	tty_struct *tty;
	termios tios;
	file f{};

	explicit gs_fixture(u32 cflag = B9600 | CS8 | CREAD | CLOCAL)
	{
		memset(&hw, 0, sizeof(hw));
		tty = static_cast<tty_struct *>(kmalloc(sizeof(tty_struct), gfp_kernel));
		memset(tty, 0, sizeof(*tty));
		tty->magic = TTY_MAGIC;
		tty->ldisc = ldiscs[N_TTY];
		tty->driver.subtype = SERIAL_TYPE_NORMAL;
		tty->flip.char_buf_ptr = tty->flip.char_buf;
		tty->flip.flag_buf_ptr = tty->flip.flag_buf;
		init_waitqueue_head(&tty->write_wait);
		init_waitqueue_head(&tty->read_wait);
		tios = tty_std_termios;
		tios.c_cflag = cflag;
		tty->termios = &tios;
		tty->driver_data = &line;
		tty->count = 1;
		init_waitqueue_head(&line.open_wait);
		init_waitqueue_head(&line.close_wait);
		line.rd = &ops;
		line.tty = tty;
		line.count = 1;
		line.closing_wait = GS_CLOSING_WAIT_NONE;
		line.baud_base = 115200;
		f.f_op = &tty_fops;
		KT_EXPECT_EQ(gs_init_port(&line), 0);
	}
	~gs_fixture()
	{
		gs_shutdown_port(&line);
		// A close shuts the port down through the driver and leaves the page to the next open.
		if (line.xmit_buf)
			free_page((unsigned long)line.xmit_buf);
		kfree(tty);
	}
};

KTEST(gs_ring_holds_4095_bytes)
{
	gs_fixture g;
	KT_EXPECT(g.line.flags & ASYNC_INITIALIZED);
	KT_EXPECT_EQ(hw.set_termios, 1);
	KT_EXPECT_EQ(gs_write_room(g.tty), 4095);
	static u8 big[5000];
	memset(big, 'w', sizeof(big));
	KT_EXPECT_EQ(gs_write(g.tty, 0, big, 5000), 4095);
	KT_EXPECT_EQ(gs_chars_in_buffer(g.tty), 4095);
	KT_EXPECT_EQ(gs_write_room(g.tty), 0);
	KT_EXPECT_EQ(hw.tx_on, 1);
	KT_EXPECT(g.line.flags & GS_TX_INTEN);
	gs_put_char(g.tty, 'x'); // full: dropped
	KT_EXPECT_EQ(g.line.xmit_cnt, 4095);
	// Stop and start switch the transmit interrupts.
	gs_stop(g.tty);
	KT_EXPECT_EQ(hw.tx_off, 1);
	KT_EXPECT(!(g.line.flags & GS_TX_INTEN));
	gs_start(g.tty);
	KT_EXPECT_EQ(hw.tx_on, 2);
	// Flushing empties the ring.
	gs_flush_buffer(g.tty);
	KT_EXPECT_EQ(g.line.xmit_cnt, 0);
	KT_EXPECT_EQ(g.line.xmit_head, 0);
	KT_EXPECT_EQ(gs_write_room(g.tty), 4095);
	KT_EXPECT_EQ(gs_real_chars_in_buffer(g.tty), 0);
	hw.hw_chars = 7;
	KT_EXPECT_EQ(gs_real_chars_in_buffer(g.tty), 7);
}

KTEST(gs_write_wraps_the_ring_end_in_one_call)
{
	for (int from_user = 0; from_user < 2; from_user++) {
		gs_fixture g;
		g.line.xmit_head = g.line.xmit_tail = 4090;
		KT_EXPECT_EQ(gs_write(g.tty, from_user, (const u8 *)"0123456789", 10), 10);
		KT_EXPECT(!memcmp(g.line.xmit_buf + 4090, "012345", 6));
		KT_EXPECT(!memcmp(g.line.xmit_buf, "6789", 4));
		KT_EXPECT_EQ(g.line.xmit_head, 4);
		KT_EXPECT_EQ(g.line.xmit_cnt, 10);
	}
	// A stopped line leaves the transmitter off.
	gs_fixture g;
	g.tty->ctrl |= TTY_STOPPED;
	KT_EXPECT_EQ(gs_write(g.tty, 0, (const u8 *)"ab", 2), 2);
	KT_EXPECT_EQ(hw.tx_on, 0);
	// A user buffer that faults at once gives EFAULT.
	KT_EXPECT_EQ(gs_write(g.tty, 1, nullptr, 2), -EFAULT);
}

// Whatever a write takes, it leaves the transmitter on when the ring holds bytes: bytes stored
// by put-char, with no flush after them, go out after a write that took nothing (the ring full,
// or a user buffer that faults at once).
KTEST(gs_write_starts_the_transmitter_for_what_the_ring_holds)
{
	for (int full = 0; full < 2; full++) {
		gs_fixture g;
		int n = full ? GS_XMIT_SIZE - 1 : 1;
		for (int i = 0; i < n; i++)
			gs_put_char(g.tty, 'p');
		KT_EXPECT_EQ(g.line.xmit_cnt, n);
		KT_EXPECT_EQ(hw.tx_on, 0);
		if (full)
			KT_EXPECT_EQ(gs_write(g.tty, 0, (const u8 *)"ab", 2), 0);
		else
			KT_EXPECT_EQ(gs_write(g.tty, 1, nullptr, 2), -EFAULT);
		KT_EXPECT_EQ(hw.tx_on, 1);
		KT_EXPECT(g.line.flags & GS_TX_INTEN);
	}
	// An empty ring leaves it off.
	gs_fixture g;
	KT_EXPECT_EQ(gs_write(g.tty, 1, nullptr, 2), -EFAULT);
	KT_EXPECT_EQ(hw.tx_on, 0);
}

KTEST(gs_line_speed_from_the_settings)
{
	static const struct {
		u32 cflag, flags;
		int divisor, baud;
		u32 cflag_after;
	} cases[] = {
		{B9600, 0, 0, 9600, B9600},
		{B38400, ASYNC_SPD_CUST, 3, 38400, B38400},
		{B38400, ASYNC_SPD_VHI, 0, 115200, B38400},
		{B38400, ASYNC_SPD_HI, 0, 57600, B38400},
		{B38400, ASYNC_SPD_WARP, 0, 460800, B38400},
		{B38400, 0, 0, 38400, B38400},
		{B57600, 0, 0, 57600, B57600},
		{B460800, 0, 0, 460800, B460800},
		{0x1005, 0, 0, 150, 0x0005}, // not a speed of the library: the extension bit goes
		{B115200, ASYNC_SPD_VHI, 0, 115200, B115200},
	};
	gs_fixture g;
	for (const auto &c : cases) {
		g.tios.c_cflag = c.cflag | CS8 | CREAD;
		g.line.flags = (g.line.flags & ~ASYNC_SPD_MASK) | c.flags;
		g.line.custom_divisor = c.divisor;
		gs_set_termios(g.tty, nullptr);
		if (g.line.baud != c.baud || (g.tios.c_cflag & CBAUD) != c.cflag_after)
			ktest_fail(__FILE__, __LINE__, "cflag %x flags %x: %d bit/s, cflag %x", c.cflag,
				   c.flags, g.line.baud, g.tios.c_cflag);
	}
	g.tios.c_cflag = B9600;
	gs_set_termios(g.tty, nullptr);
	KT_EXPECT_EQ(g.line.wakeup_chars, 18);
	// Unchanged settings are not applied again.
	int applied = hw.set_termios;
	termios old = g.tios;
	gs_set_termios(g.tty, &old);
	KT_EXPECT_EQ(hw.set_termios, applied);
	old.c_lflag ^= ECHO;
	gs_set_termios(g.tty, &old);
	KT_EXPECT_EQ(hw.set_termios, applied + 1);
}

KTEST(gs_blocking_open_rules)
{
	gs_fixture g;
	// CLOCAL: no carrier needed.
	KT_EXPECT_EQ(gs_block_til_ready(&g.line, &g.f), 0);
	KT_EXPECT(g.line.flags & ASYNC_NORMAL_ACTIVE);
	KT_EXPECT_EQ(g.line.count, 1);
	KT_EXPECT_EQ(g.line.blocked_open, 0);
	// The callout device while the normal one is active.
	g.tty->driver.subtype = SERIAL_TYPE_CALLOUT;
	KT_EXPECT_EQ(gs_block_til_ready(&g.line, &g.f), -EBUSY);
	g.line.flags &= ~ASYNC_NORMAL_ACTIVE;
	KT_EXPECT_EQ(gs_block_til_ready(&g.line, &g.f), 0);
	KT_EXPECT(g.line.flags & ASYNC_CALLOUT_ACTIVE);
	// Session lock-out of another session's callout opener.
	g.line.flags |= ASYNC_SESSION_LOCKOUT;
	g.line.session = current->session + 1;
	KT_EXPECT_EQ(gs_block_til_ready(&g.line, &g.f), -EBUSY);
	g.line.session = current->session;
	KT_EXPECT_EQ(gs_block_til_ready(&g.line, &g.f), 0);
	g.line.flags &= ~ASYNC_SESSION_LOCKOUT;
	// A non-blocking normal open while the callout device is active.
	g.tty->driver.subtype = SERIAL_TYPE_NORMAL;
	g.f.f_flags = O_NONBLOCK;
	KT_EXPECT_EQ(gs_block_til_ready(&g.line, &g.f), -EBUSY);
	g.line.flags &= ~ASYNC_CALLOUT_ACTIVE;
	KT_EXPECT_EQ(gs_block_til_ready(&g.line, &g.f), 0);
	g.f.f_flags = 0;
	g.line.flags &= ~ASYNC_NORMAL_ACTIVE;
	// No carrier and no CLOCAL: waits; a signal ends the wait with the restart code.
	g.tios.c_cflag &= ~CLOCAL;
	send_sig(SIGUSR1, current, 1);
	KT_EXPECT_EQ(gs_block_til_ready(&g.line, &g.f), -ERESTARTSYS);
	flush_signals(current);
	KT_EXPECT_EQ(g.line.count, 1);
	KT_EXPECT_EQ(g.line.blocked_open, 0);
	KT_EXPECT(!(g.line.flags & ASYNC_NORMAL_ACTIVE));
	hw.carrier = 1;
	KT_EXPECT_EQ(gs_block_til_ready(&g.line, &g.f), 0);
	// A hung-up file waits for the close in progress to end (here a signal ends the wait),
	// then hears EAGAIN with HUP_NOTIFY and the restart code without.
	g.f.f_op = &hung_up_tty_fops;
	g.line.flags |= ASYNC_HUP_NOTIFY;
	send_sig(SIGUSR1, current, 1);
	KT_EXPECT_EQ(gs_block_til_ready(&g.line, &g.f), -EAGAIN);
	g.line.flags &= ~ASYNC_HUP_NOTIFY;
	KT_EXPECT_EQ(gs_block_til_ready(&g.line, &g.f), -ERESTARTSYS);
	flush_signals(current);
}

KTEST(gs_close_drains_unless_told_not_to)
{
	{
		gs_fixture g;
		g.line.flags |= ASYNC_NORMAL_ACTIVE;
		hw.hw_chars = 100;
		unsigned long start = jiffies;
		gs_close(g.tty, &g.f); // closing wait 0xFFFF: no wait at all
		KT_EXPECT_EQ(jiffies - start, 0ul);
		KT_EXPECT_EQ(hw.closes, 1);
		KT_EXPECT_EQ(hw.rx_off, 1);
		KT_EXPECT(g.line.tty == nullptr);
		KT_EXPECT(!(g.line.flags & (ASYNC_NORMAL_ACTIVE | ASYNC_INITIALIZED | ASYNC_CLOSING)));
		KT_EXPECT_EQ(g.line.normal_termios.c_cflag, g.tios.c_cflag);
		g.line.tty = g.tty;
	}
	gs_fixture g;
	g.line.closing_wait = 5;
	g.line.baud = 9600;
	hw.hw_chars = 100;
	unsigned long start = jiffies;
	gs_close(g.tty, &g.f);
	// 5 ticks plus twice the time of 100 bytes at 9600 bit/s (20 ticks), in sleeps of 13.
	unsigned long waited = jiffies - start;
	KT_EXPECT(waited >= 25 && waited <= 27);
	KT_EXPECT_EQ(hw.closes, 1);
	g.line.tty = g.tty;
	// A close that is not the last one only counts down.
	g.line.count = 2;
	g.tty->count = 2;
	gs_close(g.tty, &g.f);
	KT_EXPECT_EQ(g.line.count, 1);
	KT_EXPECT_EQ(hw.closes, 1);
}

// The close's repair of open counts that disagree with the terminal's, with the texts it logs;
// both counts then lead to the last close.
KTEST(gs_close_mends_a_bad_port_count)
{
	static const struct {
		int tty_count, line_count;
		const char *said;
	} cases[] = {
		{1, 3, "<3>gs: gs_close: bad port count; tty->count is 1, port count is 3\n"},
		{2, 0, "<3>gs: gs_close: bad port count: -1\n"},
	};
	for (const auto &c : cases) {
		gs_fixture g;
		g.tty->count = c.tty_count;
		g.line.count = c.line_count;
		u32 before = log_end;
		gs_close(g.tty, &g.f);
		KT_EXPECT(logged_since(before, c.said));
		KT_EXPECT_EQ(g.line.count, 0);
		KT_EXPECT_EQ(hw.closes, 1);
		KT_EXPECT(!(g.line.flags & ASYNC_INITIALIZED));
		g.line.tty = g.tty;
	}
}

// An opener that meets a close in progress waits for it to end and then answers by the line's
// flags as the close left them: a hang-up notice set meanwhile gives EAGAIN.
gs_line *closing_line;
int finish_the_close(void *)
{
	for (int i = 0; i < 100 && !waitqueue_active(&closing_line->close_wait); i++) {
		current->policy |= SCHED_YIELD;
		schedule();
	}
	closing_line->flags |= ASYNC_HUP_NOTIFY;
	closing_line->flags &= ~ASYNC_CLOSING;
	wake_up_interruptible(&closing_line->close_wait);
	return 0;
}

KTEST(gs_open_after_a_close_answers_by_the_flags_it_left)
{
	gs_fixture g;
	g.line.flags |= ASYNC_CLOSING;
	closing_line = &g.line;
	int pid = kernel_thread(finish_the_close, nullptr,
				CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT(pid > 0);
	if (pid <= 0)
		return;
	KT_EXPECT_EQ(gs_block_til_ready(&g.line, &g.f), -EAGAIN);
	unsigned status;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
}

// A close of a hung-up file only tells the driver; the drain's refusals and its interruption.
KTEST(gs_close_of_a_hung_up_file_and_the_drain_answers)
{
	gs_fixture g;
	g.line.flags |= ASYNC_NORMAL_ACTIVE;
	g.f.f_op = &hung_up_tty_fops;
	gs_close(g.tty, &g.f);
	KT_EXPECT_EQ(hw.hungups, 1);
	KT_EXPECT_EQ(hw.closes, 0);
	KT_EXPECT_EQ(hw.rx_off, 0);
	KT_EXPECT_EQ(g.line.count, 1);
	KT_EXPECT(g.line.flags & ASYNC_INITIALIZED);
	g.f.f_op = &tty_fops;

	KT_EXPECT_EQ(gs_wait_tx_flushed(nullptr, 0), -EINVAL);
	KT_EXPECT_EQ(gs_wait_tx_flushed(&g.line, 5), 0); // nothing to wait for
	hw.hw_chars = 10;
	send_sig(SIGUSR1, current, 1);
	KT_EXPECT_EQ(gs_wait_tx_flushed(&g.line, 5), -EINTR);
	flush_signals(current);
	g.line.xmit_cnt = -1;
	KT_EXPECT_EQ(gs_wait_tx_flushed(&g.line, 5), -EINVAL);
	g.line.xmit_cnt = 0;
	hw.hw_chars = 0;
}

// A settings change that turns hardware flow control off restarts a stopped line, as the first
// settings do; one that keeps it, or never had it, leaves the line stopped.
KTEST(gs_set_termios_restarts_output_when_flow_control_goes)
{
	constexpr u32 crtscts = 0x80000000u;
	static const struct {
		bool has_old;
		u32 old_cflag, new_cflag;
		bool restarted;
	} cases[] = {
		{false, 0, B9600, true},
		{true, B9600 | crtscts, B9600, true},
		{true, B9600 | crtscts, B19200 | crtscts, false},
		{true, B9600, B19200, false},
		{true, B9600, B9600 | crtscts, false},
	};
	for (const auto &c : cases) {
		gs_fixture g; // an empty ring: the change waits for nothing to drain
		g.tty->ctrl |= TTY_STOPPED;
		termios old = g.tios;
		old.c_cflag = c.old_cflag | CS8 | CREAD;
		g.tios.c_cflag = c.new_cflag | CS8 | CREAD;
		gs_set_termios(g.tty, c.has_old ? &old : nullptr);
		bool restarted = !(g.tty->ctrl & TTY_STOPPED);
		if (restarted != c.restarted)
			ktest_fail(__FILE__, __LINE__, "old %x new %x: restarted %d", c.old_cflag,
				   c.new_cflag, (int)restarted);
	}
}

// A break mark goes in only while the flip buffer holds fewer than 512 entries.
KTEST(gs_break_marks_stop_at_a_full_flip_buffer)
{
	gs_fixture g;
	for (int i = 0; i < TTY_FLIPBUF_SIZE + 3; i++)
		gs_got_break(&g.line);
	KT_EXPECT_EQ(g.tty->flip.count, TTY_FLIPBUF_SIZE);
	KT_EXPECT_EQ(g.tty->flip.flag_buf[TTY_FLIPBUF_SIZE - 1], TTY_BREAK);
	KT_EXPECT(g.tty->flip.flag_buf_ptr == g.tty->flip.flag_buf + TTY_FLIPBUF_SIZE);
	KT_EXPECT(g.tty->flip.char_buf_ptr == g.tty->flip.char_buf + TTY_FLIPBUF_SIZE);
}

KTEST(gs_hangup_and_break)
{
	gs_fixture g;
	gs_got_break(&g.line);
	KT_EXPECT_EQ(g.tty->flip.count, 1);
	KT_EXPECT_EQ(g.tty->flip.flag_buf[0], TTY_BREAK);
	KT_EXPECT(g.tty->flip.char_buf_ptr == g.tty->flip.char_buf + 1);
	g.line.event = 1ul << RS_EVENT_WRITE_WAKEUP;
	gs_do_softint(&g.line);
	KT_EXPECT_EQ(g.line.event, 0ul);
	gs_hangup(g.tty);
	KT_EXPECT(g.line.tty == nullptr);
	KT_EXPECT(!(g.line.flags & ASYNC_INITIALIZED));
	KT_EXPECT(g.line.xmit_buf == nullptr);
	KT_EXPECT(tty_flag(g.tty, TTY_IO_ERROR));
	KT_EXPECT_EQ(hw.shutdowns, 1);
	KT_EXPECT_EQ(gs_write(g.tty, 0, (const u8 *)"x", 1), -EIO);
}

KTEST(gs_serial_information_record)
{
	gs_fixture g;
	g.line.close_delay = 50;
	g.line.closing_wait = 3000;
	serial_struct s;
	memset(&s, 0x5a, sizeof(s));
	KT_EXPECT_EQ(gs_getserial(&g.line, user_ptr<serial_struct>(&s)), 0);
	KT_EXPECT_EQ(s.type, 0);
	KT_EXPECT_EQ(s.line, -1);
	KT_EXPECT_EQ(s.port, 0xffffffffu);
	KT_EXPECT_EQ(s.irq, -1);
	KT_EXPECT_EQ(s.xmit_fifo_size, -1);
	KT_EXPECT_EQ(s.hub6, 0);
	KT_EXPECT_EQ(s.baud_base, 115200);
	KT_EXPECT_EQ(s.close_delay, 50);
	KT_EXPECT_EQ(s.closing_wait, 3000);
	KT_EXPECT_EQ((u32)s.flags, g.line.flags);
	KT_EXPECT_EQ(s.reserved[17], 0);

	u32 caps = current->cap_effective;
	current->cap_effective &= ~(1u << CAP_SYS_ADMIN);
	serial_struct n = s;
	n.closing_wait = 100;
	n.flags |= 0x2000;
	KT_EXPECT_EQ(gs_setserial(&g.line, user_ptr<const serial_struct>(&n)), 0);
	KT_EXPECT_EQ(g.line.closing_wait, 100);
	KT_EXPECT(g.line.flags & 0x2000);
	n.baud_base = 57600;
	KT_EXPECT_EQ(gs_setserial(&g.line, user_ptr<const serial_struct>(&n)), -EPERM);
	n.baud_base = 115200;
	n.flags |= ASYNC_SAK; // outside what users may change
	KT_EXPECT_EQ(gs_setserial(&g.line, user_ptr<const serial_struct>(&n)), -EPERM);
	current->cap_effective = caps;
	n.baud_base = 57600;
	KT_EXPECT_EQ(gs_setserial(&g.line, user_ptr<const serial_struct>(&n)), 0);
	KT_EXPECT_EQ(g.line.baud_base, 57600);
	KT_EXPECT(!(g.line.flags & ASYNC_SAK)); // only the user bits are taken
	KT_EXPECT_EQ(gs_getserial(&g.line, user_ptr<serial_struct>()), -EFAULT);
}

} // namespace
