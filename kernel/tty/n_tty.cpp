// N_TTY, the line discipline of every terminal: canonical line editing, raw and VMIN/VTIME
// input, echo, the signal characters, software flow control and output post-processing.
#include <abi/poll.h>
#include <abi/signal.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/poll.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/time.h>
#include <tavro/timer.h>
#include <tavro/tty.h>

namespace {

// Below this much room the driver is throttled; a read that leaves this little unthrottles.
constexpr int TTY_THRESHOLD_THROTTLE = 128;
constexpr int TTY_THRESHOLD_UNTHROTTLE = 128;

inline const termios &T(const tty_struct *tty)
{
	return *tty->termios;
}
inline bool L(const tty_struct *tty, u32 f)
{
	return T(tty).c_lflag & f;
}
inline bool I(const tty_struct *tty, u32 f)
{
	return T(tty).c_iflag & f;
}
inline bool O(const tty_struct *tty, u32 f)
{
	return T(tty).c_oflag & f;
}
inline u8 CC(const tty_struct *tty, int i)
{
	return T(tty).c_cc[i];
}

// The maps are arrays of 32-bit words: bit 127 is bit 31 of word 3. They are indexed by character
// in process_char_map and by ring position in read_flags.
inline bool test_bit(unsigned nr, const u32 *map)
{
	return (map[nr >> 5] >> (nr & 31)) & 1;
}
inline void set_bit(unsigned nr, u32 *map)
{
	map[nr >> 5] |= 1u << (nr & 31);
}
inline void clear_bit(unsigned nr, u32 *map)
{
	map[nr >> 5] &= ~(1u << (nr & 31));
}

inline bool iscntrl(u8 c)
{
	return c < 32 || c == 127;
}
// Letters are those of Latin-1, the terminals' character set (the console's default map): the
// accented capitals 0xC0-0xDE and small letters 0xDF-0xFF, less the signs 0xD7 and 0xF7.
inline bool islower_(u8 c)
{
	return (c >= 'a' && c <= 'z') || (c >= 0xdf && c != 0xf7);
}
inline bool isupper_(u8 c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7);
}
inline bool isalnum_(u8 c)
{
	return (c >= '0' && c <= '9') || islower_(c) || isupper_(c) || c == '_';
}
inline u8 tolower_(u8 c)
{
	return isupper_(c) ? c + 0x20 : c;
}
// Sharp s and y with diaeresis have no capital in Latin-1: they stay as they are.
inline u8 toupper_(u8 c)
{
	return islower_(c) && c != 0xdf && c != 0xff ? c - 0x20 : c;
}

// Appends one byte to the ring and silently drops it when the ring is full; callers that care ask
// has_room first. Head and count change with interrupts masked, so that neither is seen without
// the other. Wrapping by mask needs a power of two as the ring size.
void put_tty_queue(u8 c, tty_struct *tty)
{
	irq_guard g;
	if (tty->read_cnt < N_TTY_BUF_SIZE) {
		tty->read_buf[tty->read_head] = c;
		tty->read_head = (tty->read_head + 1) & (N_TTY_BUF_SIZE - 1);
		tty->read_cnt++;
	}
}

void check_unthrottle(tty_struct *tty)
{
	// Testing and clearing the flag in one step gives one unthrottle call for each throttling.
	if (tty->count && tty_test_and_clear_flag(tty, TTY_THROTTLED) && tty->driver.unthrottle)
		tty->driver.unthrottle(tty);
}

void reset_buffer_flags(tty_struct *tty)
{
	{
		irq_guard g;
		tty->read_head = tty->read_tail = tty->read_cnt = 0;
	}
	// The canonical marks must go back together with the ring: a stale canon_head would make
	// eraser and the line count work on positions that hold nothing.
	tty->canon_head = tty->canon_data = 0;
	tty->nflags &= ~NTTY_ERASING;
	memset(tty->read_flags, 0, sizeof(tty->read_flags));
	check_unthrottle(tty);
}

void put_char(u8 c, tty_struct *tty)
{
	tty->driver.put_char(tty, c);
}

// One character through output processing: 0, or -1 when the driver has no room for it.
int opost(u8 c, tty_struct *tty)
{
	int space = tty->driver.write_room(tty);
	if (!space)
		return -1;
	if (O(tty, OPOST)) {
		switch (c) {
		case '\n':
			if (O(tty, ONLRET))
				tty->column = 0;
			if (O(tty, ONLCR)) {
				// The pair goes out whole or not at all. With room for one character the newline
				// is refused, and write_chan offers it again later.
				if (space < 2)
					return -1;
				put_char('\r', tty);
				tty->column = 0;
			}
			// canon_column remembers where the input line starts on the screen; eraser measures
			// tabs from it.
			tty->canon_column = tty->column;
			break;
		case '\r':
			if (O(tty, ONOCR) && tty->column == 0)
				return 0;
			if (O(tty, OCRNL)) {
				// The switch is not run again, so a newline made from a carriage return gets no
				// ONLCR expansion.
				c = '\n';
				if (O(tty, ONLRET))
					tty->canon_column = tty->column = 0;
				break;
			}
			tty->canon_column = tty->column = 0;
			break;
		case '\t': {
			// Distance to the next multiple of 8: at column 10 it is 6, which leads to column 16.
			int spaces = 8 - (tty->column & 7);
			if ((T(tty).c_oflag & TABDLY) == XTABS) {
				if (space < spaces)
					return -1;
				tty->column += spaces;
				tty->driver.write(tty, 0, (const u8 *)"        ", spaces);
				return 0;
			}
			tty->column += spaces;
			break;
		}
		case '\b':
			if (tty->column > 0)
				tty->column--;
			break;
		default:
			if (O(tty, OLCUC))
				c = toupper_(c);
			if (!iscntrl(c))
				tty->column++;
			break;
		}
	}
	put_char(c, tty);
	return 0;
}

// Output processing of a block that needs no expansion: what the driver took, or -EFAULT.
long opost_block(tty_struct *tty, user_ptr<const u8> buf, unsigned nr)
{
	u8 tmp[80];
	int space = tty->driver.write_room(tty);
	if (!space)
		return 0;
	if ((unsigned)space < nr)
		nr = space;
	if (nr > sizeof(tmp))
		nr = sizeof(tmp);
	if (copy_from_user(tmp, buf, nr))
		return -EFAULT;
	unsigned i;
	for (i = 0; i < nr; i++) {
		u8 c = tmp[i];
		switch (c) {
		case '\n':
			if (O(tty, ONLRET))
				tty->column = 0;
			// Characters that grow or vanish stop the block before themselves. The i bytes ahead
			// of them are written, and write_chan then passes the stopper to opost.
			if (O(tty, ONLCR))
				goto break_out;
			tty->canon_column = tty->column;
			break;
		case '\r':
			if (O(tty, ONOCR) && tty->column == 0)
				goto break_out;
			if (O(tty, OCRNL)) {
				tmp[i] = '\n';
				if (O(tty, ONLRET))
					tty->canon_column = tty->column = 0;
				break;
			}
			tty->canon_column = tty->column = 0;
			break;
		case '\t':
			goto break_out;
		case '\b':
			if (tty->column > 0)
				tty->column--;
			break;
		default:
			if (O(tty, OLCUC))
				tmp[i] = toupper_(c);
			if (!iscntrl(c))
				tty->column++;
			break;
		}
	}
break_out:
	// Characters sent earlier one by one are pushed out before the block that follows them.
	if (tty->driver.flush_chars)
		tty->driver.flush_chars(tty);
	return tty->driver.write(tty, 0, tmp, i);
}

void echo_char(u8 c, tty_struct *tty)
{
	// Flipping bit 6 gives the printable partner: 3 shows as ^C and 127 as ^?. Tab is left to
	// opost, which knows its width.
	if (L(tty, ECHOCTL) && iscntrl(c) && c != '\t') {
		put_char('^', tty);
		put_char(c ^ 0100, tty);
		tty->column += 2;
	} else {
		opost(c, tty);
	}
}

// Closes the list of erased characters that eraser opened with a backslash under ECHOPRT. It runs
// before any other echo, so that new text is not read as erased text.
inline void finish_erasing(tty_struct *tty)
{
	if (tty->nflags & NTTY_ERASING) {
		put_char('/', tty);
		tty->column += 2;
		tty->nflags &= ~NTTY_ERASING;
	}
}

void eraser(u8 c, tty_struct *tty)
{
	enum { ERASE, WERASE, KILL } kill_type;
	// Only the unfinished line, from canon_head to read_head, can be edited; completed lines
	// before it are out of reach.
	if (tty->read_head == (int)tty->canon_head)
		return;
	if (c == CC(tty, VERASE))
		kill_type = ERASE;
	else if (c == CC(tty, VWERASE))
		kill_type = WERASE;
	else {
		if (!L(tty, ECHO)) {
			irq_guard g;
			// The mask gives the line's length across the wrap: with a ring of 4096, canon_head
			// 4090 and read_head 5 it is 11.
			tty->read_cnt -= (tty->read_head - tty->canon_head) & (N_TTY_BUF_SIZE - 1);
			tty->read_head = tty->canon_head;
			return;
		}
		// Without all three flags the line cannot be wiped from the screen in place, so it is
		// dropped in one step and the kill character is echoed, with a new line under ECHOK.
		if (!L(tty, ECHOK) || !L(tty, ECHOKE) || !L(tty, ECHOE)) {
			{
				irq_guard g;
				tty->read_cnt -=
					(tty->read_head - tty->canon_head) & (N_TTY_BUF_SIZE - 1);
				tty->read_head = tty->canon_head;
			}
			finish_erasing(tty);
			echo_char(CC(tty, VKILL), tty);
			if (L(tty, ECHOK))
				opost('\n', tty);
			return;
		}
		kill_type = KILL;
	}

	bool seen_alnums = false;
	while (tty->read_head != (int)tty->canon_head) {
		int head = (tty->read_head - 1) & (N_TTY_BUF_SIZE - 1);
		u8 ch = tty->read_buf[head];
		// Word erase first passes over the separators at the end, then takes the word, and stops
		// at the separator before it: "foo bar  " becomes "foo ".
		if (kill_type == WERASE) {
			if (isalnum_(ch))
				seen_alnums = true;
			else if (seen_alnums)
				break;
		}
		{
			irq_guard g;
			tty->read_head = head;
			tty->read_cnt--;
		}
		if (L(tty, ECHO)) {
			if (L(tty, ECHOPRT)) {
				// Erased characters are printed in the order they go: taking two from "abc" shows
				// \cb, and finish_erasing adds the closing slash.
				if (!(tty->nflags & NTTY_ERASING)) {
					put_char('\\', tty);
					tty->column++;
					tty->nflags |= NTTY_ERASING;
				}
				echo_char(ch, tty);
			} else if (kill_type == ERASE && !L(tty, ECHOE)) {
				echo_char(CC(tty, VERASE), tty);
			} else if (ch == '\t') {
				// A tab's width depends on where it began, so the column is worked out anew from
				// canon_column over the characters that remain. If the line starts at column 2 and
				// "ab" precedes the tab, the tab reached column 8, the sum gives 4, and four
				// backspaces follow. No blanks are needed, as a tab prints nothing to wipe.
				u32 col = tty->canon_column;
				for (u32 tail = tty->canon_head; tail != (u32)tty->read_head;
				     tail = (tail + 1) & (N_TTY_BUF_SIZE - 1)) {
					u8 cc = tty->read_buf[tail];
					// Next tab stop: 10 | 7 is 15, plus 1 is 16.
					if (cc == '\t')
						col = (col | 7) + 1;
					else if (iscntrl(cc)) {
						if (L(tty, ECHOCTL))
							col += 2;
					} else {
						col++;
					}
				}
				if (col > 0x80000000u)
					col = 0;
				while (tty->column > col) {
					put_char('\b', tty);
					if (tty->column > 0)
						tty->column--;
				}
			} else {
				// A control character echoed as ^X covers two cells. This wipes one and the block
				// below the other; without ECHOCTL neither runs.
				if (iscntrl(ch) && L(tty, ECHOCTL)) {
					put_char('\b', tty);
					put_char(' ', tty);
					put_char('\b', tty);
					if (tty->column > 0)
						tty->column--;
				}
				if (!iscntrl(ch) || L(tty, ECHOCTL)) {
					put_char('\b', tty);
					put_char(' ', tty);
					put_char('\b', tty);
					if (tty->column > 0)
						tty->column--;
				}
			}
		}
		if (kill_type == ERASE)
			break;
	}
	// With the line empty no further erasure can follow, so the ECHOPRT list is closed here.
	if (tty->read_head == (int)tty->canon_head)
		finish_erasing(tty);
}

void isig(int sig, tty_struct *tty, bool flush)
{
	if (tty->pgrp > 0)
		kill_pg(tty->pgrp, sig, 1);
	// A signal character discards pending input and output unless NOFLSH is set; a break passes
	// flush and discards them regardless.
	if (flush || !L(tty, NOFLSH)) {
		n_tty_flush_buffer(tty);
		if (tty->driver.flush_buffer)
			tty->driver.flush_buffer(tty);
	}
}

// Whether n more characters fit. A canonical line holds at most 4095 characters, so that its
// end always finds a place in the ring: a full ring would have the line-end mark land on an
// unread character and the end itself dropped, splitting the pending input at a wrong place.
// A sequence of several (a doubled 0xFF, a break or parity mark) is queued whole or not at
// all: a part of one would read as another sequence.
inline bool has_room(const tty_struct *tty, int n)
{
	int limit = (tty->nflags & NTTY_ICANON) ? N_TTY_BUF_SIZE - 1 : N_TTY_BUF_SIZE;
	return tty->read_cnt + n <= limit;
}

// The places c takes in the ring: a 0xFF is doubled under PARMRK.
inline int queued_size(const tty_struct *tty, u8 c)
{
	return (I(tty, PARMRK) && c == 0xff) ? 2 : 1;
}

void n_tty_receive_break(tty_struct *tty)
{
	// The order of the tests is the precedence: IGNBRK beats BRKINT, which beats PARMRK. With none
	// of them set, a break is read as a single zero byte.
	if (I(tty, IGNBRK))
		return;
	if (I(tty, BRKINT)) {
		isig(SIGINT, tty, true);
		return;
	}
	if (!has_room(tty, I(tty, PARMRK) ? 3 : 1))
		return;
	if (I(tty, PARMRK)) {
		put_tty_queue('\377', tty);
		put_tty_queue('\0', tty);
	}
	put_tty_queue('\0', tty);
	wake_up_interruptible(&tty->read_wait);
}

void n_tty_receive_overrun(tty_struct *tty)
{
	char buf[64];
	tty->num_overrun++;
	// Limits the messages to about one in 100 ticks, each with the overruns counted since the
	// last. The second test covers a jiffies counter that has wrapped to below the stored time.
	if (jiffies - tty->overrun_time > 100 || tty->overrun_time > jiffies) {
		printk("%s: %d input overrun(s)\n", tty_name(tty, buf), tty->num_overrun);
		tty->overrun_time = jiffies;
		tty->num_overrun = 0;
	}
}

void n_tty_receive_parity_error(tty_struct *tty, u8 c)
{
	if (I(tty, IGNPAR))
		return;
	if (!has_room(tty, I(tty, PARMRK) ? 3 : 1))
		return;
	// The mark 0xFF 0 c is unambiguous because a genuine 0xFF is queued twice under PARMRK.
	// Without marking, INPCK turns the bad character into a zero byte; otherwise it passes
	// unchanged.
	if (I(tty, PARMRK)) {
		put_tty_queue('\377', tty);
		put_tty_queue('\0', tty);
		put_tty_queue(c, tty);
	} else if (I(tty, INPCK)) {
		put_tty_queue('\0', tty);
	} else {
		put_tty_queue(c, tty);
	}
	wake_up_interruptible(&tty->read_wait);
}

// Echoes c unless the ring is full or has no room for the `need` places c is to take, where a
// bell is echoed and c dropped: whether c stays.
bool echo_or_bell(u8 c, tty_struct *tty, bool through_opost, int need)
{
	if (tty->read_cnt >= N_TTY_BUF_SIZE - 1 || !has_room(tty, need)) {
		put_char('\a', tty);
		return false;
	}
	if (through_opost) {
		opost(c, tty);
	} else {
		// The first character of a line fixes the column from which eraser later measures. It must
		// be taken before the echo moves the cursor.
		if (tty->canon_head == (u32)tty->read_head)
			tty->canon_column = tty->column;
		echo_char(c, tty);
	}
	return true;
}

void n_tty_receive_char(tty_struct *tty, u8 c)
{
	// n_tty_set_termios sets this flag only when no input character needs treatment, so the rest
	// can be skipped.
	if (tty->nflags & NTTY_RAW) {
		put_tty_queue(c, tty);
		return;
	}
	// With IXANY any character restarts output that was stopped, and is itself swallowed. A stop
	// marked TTY_FLOW_STOPPED is not lifted this way.
	if ((tty->ctrl & TTY_STOPPED) && !(tty->ctrl & TTY_FLOW_STOPPED) && I(tty, IXON) &&
	    I(tty, IXANY)) {
		start_tty(tty);
		return;
	}
	// Stripping and case folding come before the comparisons below, so that 0x83 counts as 0x03
	// under ISTRIP.
	if (I(tty, ISTRIP))
		c &= 0x7f;
	if (I(tty, IUCLC) && L(tty, IEXTEN))
		c = tolower_(c);

	// Input to a closing terminal is thrown away, except that start and stop still control the
	// output.
	if (tty->nflags & NTTY_CLOSING) {
		if (I(tty, IXON)) {
			if (c == CC(tty, VSTART))
				start_tty(tty);
			else if (c == CC(tty, VSTOP))
				stop_tty(tty);
		}
		return;
	}

	// Characters outside the map have no special meaning and skip all the tests below. After
	// VLNEXT the next character takes this path whatever it is, and the flag is used up by it.
	if (!test_bit(c, tty->process_char_map) || (tty->nflags & NTTY_LNEXT)) {
		finish_erasing(tty);
		tty->nflags &= ~NTTY_LNEXT;
		if (L(tty, ECHO) && !echo_or_bell(c, tty, false, queued_size(tty, c)))
			return;
		// echo_or_bell has checked the room only when echo is on, so it is checked here for the
		// silent case.
		if (!has_room(tty, queued_size(tty, c)))
			return;
		if (I(tty, PARMRK) && c == 0xff)
			put_tty_queue(c, tty);
		put_tty_queue(c, tty);
		return;
	}

	// Translated before the control characters are compared, so a return turned into a newline
	// ends a line below. The else keeps it from being turned back when INLCR is also set.
	if (c == '\r') {
		if (I(tty, IGNCR))
			return;
		if (I(tty, ICRNL))
			c = '\n';
	} else if (c == '\n' && I(tty, INLCR)) {
		c = '\r';
	}

	if (I(tty, IXON)) {
		if (c == CC(tty, VSTART)) {
			start_tty(tty);
			return;
		}
		if (c == CC(tty, VSTOP)) {
			stop_tty(tty);
			return;
		}
	}
	if (L(tty, ISIG)) {
		int sig = 0;
		if (c == CC(tty, VINTR))
			sig = SIGINT;
		else if (c == CC(tty, VQUIT))
			sig = SIGQUIT;
		else if (c == CC(tty, VSUSP))
			sig = SIGTSTP;
		if (sig) {
			isig(sig, tty, false);
			return;
		}
	}
	if (tty->nflags & NTTY_ICANON) {
		if (c == CC(tty, VERASE) || c == CC(tty, VKILL) ||
		    (c == CC(tty, VWERASE) && L(tty, IEXTEN))) {
			eraser(c, tty);
			return;
		}
		if (c == CC(tty, VLNEXT) && L(tty, IEXTEN)) {
			tty->nflags |= NTTY_LNEXT;
			if (L(tty, ECHO)) {
				finish_erasing(tty);
				if (L(tty, ECHOCTL)) {
					// Leaves the cursor on the caret, so the echo of the quoted character
					// overwrites it. The column is unchanged by the pair.
					put_char('^', tty);
					put_char('\b', tty);
				}
			}
			return;
		}
		if (c == CC(tty, VREPRINT) && L(tty, ECHO) && L(tty, IEXTEN)) {
			finish_erasing(tty);
			echo_char(c, tty);
			opost('\n', tty);
			// Shows the unfinished line again on a fresh row; the ring itself is not touched.
			for (u32 tail = tty->canon_head; tail != (u32)tty->read_head;
			     tail = (tail + 1) & (N_TTY_BUF_SIZE - 1))
				echo_char(tty->read_buf[tail], tty);
			return;
		}
		bool line_end = false;
		if (c == '\n') {
			if (L(tty, ECHO) || L(tty, ECHONL)) {
				if (tty->read_cnt >= N_TTY_BUF_SIZE - 1) {
					put_char('\a', tty);
					return;
				}
				opost('\n', tty);
			}
			line_end = true;
		} else if (c == CC(tty, VEOF)) {
			if (tty->canon_head != (u32)tty->read_head)
				tty_set_flag(tty, TTY_PUSH);
			// End of file is stored as a zero byte with its line-end mark. read_chan drops a
			// marked zero, so the reader gets the text before it, or nothing at all.
			c = 0;
			line_end = true;
		} else if (c == CC(tty, VEOL) || (c == CC(tty, VEOL2) && L(tty, IEXTEN))) {
			if (L(tty, ECHO) && !echo_or_bell(c, tty, false, 1))
				return;
			if (I(tty, PARMRK) && c == 0xff) {
				// The doubling byte takes a place of the line, the end its own.
				if (!has_room(tty, 1))
					return;
				put_tty_queue(c, tty);
			}
			line_end = true;
		}
		if (line_end) {
			// Only a ring filled before canonical mode began has no place left.
			if (tty->read_cnt >= N_TTY_BUF_SIZE)
				return;
			{
				irq_guard g;
				// The mark names the place the character is about to take, so it must be set
				// before put_tty_queue moves read_head. The guard covers the count and canon_head
				// as well, so no interrupt sees a half-finished line.
				set_bit(tty->read_head, tty->read_flags);
				// put_tty_queue masks interrupts itself; the nesting is harmless.
				put_tty_queue(c, tty);
				// From here on eraser cannot reach back into this line.
				tty->canon_head = tty->read_head;
				tty->canon_data++;
			}
			kill_fasync(&tty->fasync, SIGIO, sigio_in);
			if (waitqueue_active(&tty->read_wait))
				wake_up_interruptible(&tty->read_wait);
			return;
		}
	}

	finish_erasing(tty);
	if (L(tty, ECHO)) {
		if (c == '\n') {
			if (tty->read_cnt >= N_TTY_BUF_SIZE - 1) {
				put_char('\a', tty);
				return;
			}
			opost('\n', tty);
		} else if (!echo_or_bell(c, tty, false, queued_size(tty, c))) {
			return;
		}
	}
	if (!has_room(tty, queued_size(tty, c)))
		return;
	if (I(tty, PARMRK) && c == 0xff)
		put_tty_queue(c, tty);
	put_tty_queue(c, tty);
}

void n_tty_receive_buf(tty_struct *tty, const u8 *cp, const char *fp, int count)
{
	if (!tty->read_buf)
		return;
	if (tty->nflags & NTTY_REAL_RAW) {
		irq_guard g;
		// The first run goes up to the end of the ring, the second starts at its beginning: with a
		// ring of 4096, read_head at 4090 and 10 bytes, 6 are copied and then 4. Bytes beyond the
		// free room are dropped.
		for (int step = 0; step < 2; step++) {
			int i = N_TTY_BUF_SIZE - tty->read_cnt;
			if (N_TTY_BUF_SIZE - tty->read_head < i)
				i = N_TTY_BUF_SIZE - tty->read_head;
			if (count < i)
				i = count;
			memcpy(tty->read_buf + tty->read_head, cp, i);
			tty->read_head = (tty->read_head + i) & (N_TTY_BUF_SIZE - 1);
			tty->read_cnt += i;
			cp += i;
			count -= i;
		}
	} else {
		for (int i = 0; i < count; i++, cp++) {
			// A driver without error flags passes a null fp, and its characters all count as
			// normal.
			char flag = fp ? *fp++ : TTY_NORMAL;
			switch (flag) {
			case TTY_NORMAL:
				n_tty_receive_char(tty, *cp);
				break;
			case TTY_BREAK:
				n_tty_receive_break(tty);
				break;
			case TTY_PARITY:
			case TTY_FRAME:
				n_tty_receive_parity_error(tty, *cp);
				break;
			case TTY_OVERRUN:
				n_tty_receive_overrun(tty);
				break;
			default: {
				char buf[64];
				printk("%s: unknown flag %d\n", tty_name(tty, buf), flag);
				break;
			}
			}
		}
		if (tty->driver.flush_chars)
			tty->driver.flush_chars(tty);
	}

	// In raw and VMIN modes readers are woken only once enough has arrived; read_chan and
	// normal_poll set that amount. Canonical readers are woken where a line ends.
	if (!(tty->nflags & NTTY_ICANON) && tty->read_cnt >= tty->minimum_to_wake) {
		kill_fasync(&tty->fasync, SIGIO, sigio_in);
		if (waitqueue_active(&tty->read_wait))
			wake_up_interruptible(&tty->read_wait);
	}

	if (n_tty_receive_room(tty) < TTY_THRESHOLD_THROTTLE) {
		bool was;
		{
			irq_guard g;
			was = tty->flags & (1ul << TTY_THROTTLED);
			tty->flags |= 1ul << TTY_THROTTLED;
		}
		// The driver is told only when the flag changes; check_unthrottle clears it again once the
		// ring has drained.
		if (!was && tty->driver.throttle)
			tty->driver.throttle(tty);
	}
}

void n_tty_set_termios(tty_struct *tty, termios *)
{
	if (!tty)
		return;
	if (L(tty, ICANON))
		tty->nflags |= NTTY_ICANON;
	else
		tty->nflags &= ~NTTY_ICANON;
	// The hardware side has already cooked the input, so it is taken as raw whatever the settings
	// say.
	if (tty_flag(tty, TTY_HW_COOK_IN)) {
		tty->nflags |= NTTY_RAW | NTTY_REAL_RAW;
		return;
	}
	if (I(tty, ISTRIP) || I(tty, IUCLC) || I(tty, IGNCR) || I(tty, ICRNL) || I(tty, INLCR) ||
	    L(tty, ICANON) || I(tty, IXON) || L(tty, ISIG) || L(tty, ECHO) || I(tty, PARMRK)) {
		{
			irq_guard g;
			// Rebuilt from nothing on each change, so no character of the earlier settings stays
			// special. A character missing from the map never reaches its test in
			// n_tty_receive_char, so a new special character must be added here too.
			memset(tty->process_char_map, 0, sizeof(tty->process_char_map));
			if (I(tty, IGNCR) || I(tty, ICRNL))
				set_bit('\r', tty->process_char_map);
			if (I(tty, INLCR))
				set_bit('\n', tty->process_char_map);
			if (L(tty, ICANON)) {
				set_bit(CC(tty, VERASE), tty->process_char_map);
				set_bit(CC(tty, VKILL), tty->process_char_map);
				set_bit(CC(tty, VEOF), tty->process_char_map);
				set_bit('\n', tty->process_char_map);
				set_bit(CC(tty, VEOL), tty->process_char_map);
				if (L(tty, IEXTEN)) {
					set_bit(CC(tty, VWERASE), tty->process_char_map);
					set_bit(CC(tty, VLNEXT), tty->process_char_map);
					set_bit(CC(tty, VEOL2), tty->process_char_map);
					if (L(tty, ECHO))
						set_bit(CC(tty, VREPRINT), tty->process_char_map);
				}
			}
			if (I(tty, IXON)) {
				set_bit(CC(tty, VSTART), tty->process_char_map);
				set_bit(CC(tty, VSTOP), tty->process_char_map);
			}
			if (L(tty, ISIG)) {
				set_bit(CC(tty, VINTR), tty->process_char_map);
				set_bit(CC(tty, VQUIT), tty->process_char_map);
				set_bit(CC(tty, VSUSP), tty->process_char_map);
			}
			// A control character set to 0 has marked bit 0 above. Clearing it last switches such
			// entries off and keeps NUL an ordinary character.
			clear_bit(0, tty->process_char_map);
		}
		tty->nflags &= ~(NTTY_RAW | NTTY_REAL_RAW);
	} else {
		tty->nflags |= NTTY_RAW;
		// The block copy in n_tty_receive_buf ignores the flags of single characters. It is
		// allowed only if neither breaks nor parity errors need handling, or if they are ignored,
		// and the driver declares itself fit for it.
		if ((I(tty, IGNBRK) || (!I(tty, BRKINT) && !I(tty, PARMRK))) &&
		    (I(tty, IGNPAR) || !I(tty, INPCK)) && (tty->driver.flags & TTY_DRIVER_REAL_RAW))
			tty->nflags |= NTTY_REAL_RAW;
		else
			tty->nflags &= ~NTTY_REAL_RAW;
	}
}

void n_tty_close(tty_struct *tty)
{
	n_tty_flush_buffer(tty);
	if (tty->read_buf) {
		free_page((unsigned long)tty->read_buf);
		// The null pointer is what n_tty_receive_buf and read_chan test to refuse work on a closed
		// line, and what makes n_tty_open allocate again.
		tty->read_buf = nullptr;
	}
}

// Input is available for a read of `amt` (canonical: a complete line).
inline bool input_available_p(tty_struct *tty, int amt)
{
	if (L(tty, ICANON))
		return tty->canon_data != 0;
	return tty->read_cnt >= (amt ? amt : 1);
}

// Copies from the ring to the user in up to two runs: 0 or -EFAULT.
int copy_from_read_buf(tty_struct *tty, user_ptr<u8> *b, size_t *nr)
{
	int retval = 0;
	for (int step = 0; step < 2; step++) {
		int n = N_TTY_BUF_SIZE - tty->read_tail;
		if (tty->read_cnt < n)
			n = tty->read_cnt;
		if ((int)*nr < n)
			n = *nr;
		if (!n)
			break;
		unsigned long left = copy_to_user(*b, &tty->read_buf[tty->read_tail], n);
		// Only bytes that reached the user leave the ring; those after a fault remain for another
		// read.
		n -= left;
		{
			irq_guard g;
			tty->read_tail = (tty->read_tail + n) & (N_TTY_BUF_SIZE - 1);
			tty->read_cnt -= n;
		}
		*b += n;
		*nr -= n;
		if (left) {
			retval = -EFAULT;
			break;
		}
	}
	return retval;
}

long job_control(tty_struct *tty, file *f)
{
	kdev d = f->f_dentry->d_inode->i_rdev;
	// The foreground rule applies only to a process's own controlling terminal, and not to these
	// two device numbers.
	if (d == MKDEV(TTY_MAJOR, 0) || d == MKDEV(TTYAUX_MAJOR, 1) || current->tty != tty)
		return 0;
	if (tty->pgrp <= 0) {
		printk("read_chan: tty->pgrp <= 0!\n");
	} else if (current->pgrp != tty->pgrp) {
		// A group that ignores SIGTTIN, or is orphaned, would not be usefully stopped by the
		// signal and gets an error. Others are signalled, and the restart code has the read tried
		// again once they continue.
		if (is_ignored(SIGTTIN) || is_orphaned_pgrp(current->pgrp))
			return -EIO;
		kill_pg(current->pgrp, SIGTTIN, 1);
		return -ERESTARTSYS;
	}
	return 0;
}

long read_chan(tty_struct *tty, file *f, user_ptr<u8> buf, size_t nr)
{
	user_ptr<u8> b = buf;
	long timeout, time;
	int minimum;
	long retval = 0;

do_it_again:
	if (!tty->read_buf) {
		printk("n_tty_read_chan: called with read_buf == NULL?!?\n");
		return -EIO;
	}
	if (long jc = job_control(tty, f))
		return jc;

	minimum = time = 0;
	timeout = MAX_SCHEDULE_TIMEOUT;
	if (!L(tty, ICANON)) {
		// VTIME counts tenths of a second: with HZ at 100, a VTIME of 5 is 50 ticks.
		time = (HZ / 10) * CC(tty, VTIME);
		minimum = CC(tty, VMIN);
		if (minimum) {
			// With both VMIN and VTIME the first byte is awaited without limit. time then becomes
			// the timeout at the foot of the loop, so it limits the gap between bytes and not the
			// whole read.
			if (time)
				tty->minimum_to_wake = 1;
			else if (!waitqueue_active(&tty->read_wait) ||
				 tty->minimum_to_wake > minimum)
				tty->minimum_to_wake = minimum;
		} else {
			// With VMIN 0 the read does not wait, or waits up to VTIME for the first byte. minimum
			// is then 1, so that any input ends it.
			timeout = 0;
			if (time) {
				timeout = time;
				time = 0;
			}
			tty->minimum_to_wake = minimum = 1;
		}
	}

	// One reader at a time: the loop sleeps and resumes with a partly filled buffer, and a second
	// reader would take bytes from the middle.
	if (f->f_flags & O_NONBLOCK) {
		if (down_trylock(&tty->atomic_read))
			return -EAGAIN;
	} else if (down_interruptible(&tty->atomic_read)) {
		return -ERESTARTSYS;
	}

	wait_queue_entry wait = wait_queue_entry::of(current);
	add_wait_queue(&tty->read_wait, &wait);
	tty_set_flag(tty, TTY_DONT_FLIP);
	while (nr) {
		if (tty->ctrl & TTY_PACKET) {
			tty_struct *peer = tty->link;
			if (peer && peer->ctrl_status) {
				// A status byte is returned alone. If data has already been copied the loop ends,
				// and the status waits for the next read; it is cleared only after it has been
				// delivered.
				if (b == buf) {
					if (put_user(peer->ctrl_status, b)) {
						retval = -EFAULT;
						break;
					}
					peer->ctrl_status = 0;
					b += 1;
					nr--;
				}
				break;
			}
		}
		// Set before the input is tested: a wakeup between the test and the sleep makes the task
		// runnable again, so it is not lost.
		current->state = TASK_INTERRUPTIBLE;
		long copied = b.addr() - buf.addr();
		// Lowers the wake threshold to what this read still lacks: with a minimum of 10 and 7
		// copied, 3 more bytes suffice.
		if (minimum - copied > 0 && minimum - copied < tty->minimum_to_wake)
			tty->minimum_to_wake = minimum - copied;

		// Closing and hangup matter only once the input is used up, so what was already queued is
		// still delivered.
		if (!input_available_p(tty, 0)) {
			if (tty_flag(tty, TTY_OTHER_CLOSED)) {
				retval = -EIO;
				break;
			}
			if (tty_hung_up_p(f))
				break;
			if (!timeout)
				break;
			if (f->f_flags & O_NONBLOCK) {
				retval = -EAGAIN;
				break;
			}
			if (signal_pending(current)) {
				retval = -ERESTARTSYS;
				break;
			}
			tty_clear_flag(tty, TTY_DONT_FLIP);
			timeout = schedule_timeout(timeout);
			tty_set_flag(tty, TTY_DONT_FLIP);
			continue;
		}
		current->state = TASK_RUNNING;

		if ((tty->ctrl & TTY_PACKET) && b == buf) {
			if (put_user((u8)TIOCPKT_DATA, b)) {
				retval = -EFAULT;
				break;
			}
			b += 1;
			nr--;
		}

		if (L(tty, ICANON)) {
			while (nr && tty->read_cnt) {
				int eol = test_bit(tty->read_tail, tty->read_flags);
				u8 c = tty->read_buf[tty->read_tail];
				// A character the buffer cannot take stays unread: the caller
				// hears of the fault instead of losing the line.
				if ((!eol || c != 0) && put_user(c, b)) {
					retval = -EFAULT;
					break;
				}
				{
					irq_guard g;
					clear_bit(tty->read_tail, tty->read_flags);
					tty->read_tail = (tty->read_tail + 1) & (N_TTY_BUF_SIZE - 1);
					tty->read_cnt--;
				}
				// A marked zero is the stored end of file: it leaves the ring and ends the line,
				// but the user does not receive it.
				if (!eol || c != 0) {
					b += 1;
					nr--;
				}
				if (eol) {
					if (--tty->canon_data < 0)
						tty->canon_data = 0;
					break;
				}
			}
			if (retval == -EFAULT)
				break;
		} else {
			if (copy_from_read_buf(tty, &b, &nr)) {
				retval = -EFAULT;
				break;
			}
		}

		if (n_tty_chars_in_buffer(tty) <= TTY_THRESHOLD_UNTHROTTLE)
			check_unthrottle(tty);

		// minimum stays 0 in canonical mode, so such a read ends after one line or part of one.
		if ((long)(b.addr() - buf.addr()) >= minimum)
			break;
		if (time)
			timeout = time;
	}
	tty_clear_flag(tty, TTY_DONT_FLIP);
	up(&tty->atomic_read);
	remove_wait_queue(&tty->read_wait, &wait);
	if (!waitqueue_active(&tty->read_wait))
		tty->minimum_to_wake = minimum;
	current->state = TASK_RUNNING;

	long size = b.addr() - buf.addr();
	// Bytes delivered outrank an error or a signal, which is reported only when nothing was
	// copied.
	if (size) {
		retval = size;
		if (nr)
			tty_clear_flag(tty, TTY_PUSH);
	} else if (tty_test_and_clear_flag(tty, TTY_PUSH)) {
		// A reader that asks for 3 bytes of "abc" ended by VEOF leaves the stored zero behind. The
		// next read finds only that and would return 0, a false end of file. TTY_PUSH, set because
		// text preceded the VEOF, makes it start over instead.
		goto do_it_again;
	}
	return retval;
}

long write_chan(tty_struct *tty, file *f, user_ptr<const u8> buf, size_t nr)
{
	user_ptr<const u8> b = buf;
	long retval = 0;
	kdev d = f->f_dentry->d_inode->i_rdev;
	if (L(tty, TOSTOP) && d != MKDEV(TTY_MAJOR, 0) && d != MKDEV(TTYAUX_MAJOR, 1)) {
		retval = tty_check_change(tty);
		if (retval)
			return retval;
	}

	wait_queue_entry wait = wait_queue_entry::of(current);
	add_wait_queue(&tty->write_wait, &wait);
	for (;;) {
		// As in read_chan, the state is set before the conditions and the room are examined, so a
		// wakeup in between cancels the sleep.
		current->state = TASK_INTERRUPTIBLE;
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		if (tty_hung_up_p(f) || (tty->link && !tty->link->count)) {
			retval = -EIO;
			break;
		}
		if (O(tty, OPOST) && !tty_flag(tty, TTY_HW_COOK_OUT)) {
			// Alternates between blocks and single characters. With ONLCR, "ab\ncd" goes out as
			// the block "ab", the newline expanded by opost, and the block "cd".
			while (nr > 0) {
				long num = opost_block(tty, b, nr);
				if (num < 0) {
					retval = num;
					goto break_out;
				}
				b += num;
				nr -= num;
				if (nr == 0)
					break;
				// A byte the caller's buffer cannot give ends the write: a failed fetch
				// would otherwise send a byte nobody wrote.
				u8 c;
				if (get_user(c, b)) {
					retval = -EFAULT;
					goto break_out;
				}
				// No room: b still points at this character, so it is sent first after the sleep.
				if (opost(c, tty) < 0)
					break;
				b += 1;
				nr--;
			}
			if (tty->driver.flush_chars)
				tty->driver.flush_chars(tty);
		} else {
			long c = tty->driver.write(tty, 1, (const u8 *)b.addr(), nr);
			if (c < 0) {
				retval = c;
				goto break_out;
			}
			b += c;
			nr -= c;
		}
		if (!nr)
			break;
		if (f->f_flags & O_NONBLOCK) {
			retval = -EAGAIN;
			break;
		}
		schedule();
	}
break_out:
	current->state = TASK_RUNNING;
	remove_wait_queue(&tty->write_wait, &wait);
	long written = b.addr() - buf.addr();
	// A write broken off by a signal, a fault or O_NONBLOCK reports the bytes already taken; the
	// error shows only when there were none.
	return written ? written : retval;
}

unsigned normal_poll(tty_struct *tty, file *f, poll_wait_table *wait)
{
	unsigned mask = 0;
	poll_wait(f, &tty->read_wait, wait);
	poll_wait(f, &tty->write_wait, wait);
	// A read with VTIME set can return with a single byte, so VMIN counts only when it stands
	// alone.
	int amt = (CC(tty, VTIME) || !CC(tty, VMIN)) ? 1 : CC(tty, VMIN);
	if (input_available_p(tty, amt))
		mask |= POLLIN | POLLRDNORM;
	if ((tty->ctrl & TTY_PACKET) && tty->link && tty->link->ctrl_status)
		mask |= POLLPRI | POLLIN | POLLRDNORM;
	if (tty_flag(tty, TTY_OTHER_CLOSED) || tty_hung_up_p(f))
		mask |= POLLHUP;
	// With nothing to report, the threshold is set for n_tty_receive_buf, so that the poller is
	// woken at the amount that would make the terminal readable.
	if (!(mask & (POLLHUP | POLLIN | POLLRDNORM))) {
		if (CC(tty, VMIN) && !CC(tty, VTIME))
			tty->minimum_to_wake = CC(tty, VMIN);
		else
			tty->minimum_to_wake = 1;
	}
	if (tty->driver.chars_in_buffer(tty) < 256)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

} // namespace

int n_tty_open(tty_struct *tty)
{
	if (!tty)
		return -EINVAL;
	if (!tty->read_buf) {
		// An open from interrupt context must not sleep for memory.
		tty->read_buf = (u8 *)get_zeroed_page(in_interrupt() ? gfp_atomic : gfp_kernel);
		if (!tty->read_buf)
			return -ENOMEM;
	}
	memset(tty->read_buf, 0, N_TTY_BUF_SIZE);
	reset_buffer_flags(tty);
	tty->column = 0;
	n_tty_set_termios(tty, nullptr);
	tty->minimum_to_wake = 1;
	tty->nflags &= ~NTTY_CLOSING;
	return 0;
}

void n_tty_flush_buffer(tty_struct *tty)
{
	reset_buffer_flags(tty);
	if (!tty->link)
		return;
	// A peer in packet mode learns of the flush through ctrl_status, which its read_chan hands out
	// as a status byte.
	if (tty->link->ctrl & TTY_PACKET) {
		tty->ctrl_status |= TIOCPKT_FLUSHREAD;
		wake_up_interruptible(&tty->link->read_wait);
	}
}

long n_tty_chars_in_buffer(tty_struct *tty)
{
	if (!(tty->nflags & NTTY_ICANON))
		return tty->read_cnt;
	if (tty->canon_data) {
		// Only completed lines count in canonical mode. After a wrap the difference is negative:
		// canon_head 3 and read_tail 4094 give -4091, and adding 4096 makes 5.
		long n = (long)tty->canon_head - tty->read_tail;
		return tty->canon_head > (u32)tty->read_tail ? n : n + N_TTY_BUF_SIZE;
	}
	return 0;
}

int n_tty_receive_room(tty_struct *tty)
{
	int left = N_TTY_BUF_SIZE - tty->read_cnt - 1;
	// While no line is complete, full room is reported whatever the ring holds. Otherwise a long
	// line would throttle the driver, its end could never arrive, and the reader would wait for
	// good.
	if ((tty->nflags & NTTY_ICANON) && !tty->canon_data)
		return N_TTY_BUF_SIZE;
	return left > 0 ? left : 0;
}

tty_ldisc tty_ldisc_N_TTY = {
	.magic = TTY_LDISC_MAGIC,
	.name = "n_tty",
	.num = 0,
	.flags = 0,
	.open = n_tty_open,
	.close = n_tty_close,
	.flush_buffer = n_tty_flush_buffer,
	.chars_in_buffer = n_tty_chars_in_buffer,
	.read = read_chan,
	.write = write_chan,
	.ioctl = n_tty_ioctl,
	.set_termios = n_tty_set_termios,
	.poll = normal_poll,
	.receive_buf = n_tty_receive_buf,
	.receive_room = n_tty_receive_room,
	.write_wakeup = nullptr,
};
