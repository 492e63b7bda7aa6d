// The console's text selection: cells marked by a mouse program are shown inverted and their
// text is kept in a buffer, which can be pasted into a terminal as if it had been typed.
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/task.h>
#include <tavro/tty.h>
#include <tavro/vt_kern.h>
#include <tavro/wait.h>

// Marks a range of screen cells by inverting them, copies their text into a buffer and later feeds
// that text to a terminal's line discipline. Positions are byte offsets into the screen of console
// sel_cons, two bytes per cell, and both ends are inclusive. set_selection turns mouse coordinates
// into such a range, redraws the difference from the old range and rebuilds the buffer.
// paste_selection reads the buffer, which outlives the highlight: clear_selection removes the
// marking but keeps the text.
int sel_cons;

namespace {

// A start of -1 means nothing is highlighted, and sel_end then has no meaning.
int sel_start = -1, sel_end;
char *sel_buffer;
// Length of the text, which has no terminator.
int sel_buffer_lth;

// Word bytes: digits, letters, the underscore and the Latin-1 letters 192-255 but 215 and 247.
u32 inwordLut[8] = {0x00000000, 0x03ff0000, 0x87fffffe, 0x07fffffe,
		    0x00000000, 0x00000000, 0xff7fffff, 0xff7fffff};

bool inword(u8 c)
{
	// The upper three bits pick the word and the lower five the bit: 'a', 0x61, is bit 1 of word
	// 3.
	return (inwordLut[c >> 5] >> (c & 31)) & 1;
}

bool isspace_cell(u8 c)
{
	return c == ' ';
}

u8 sel_pos(int n)
{
	return inverse_translate(vc_cons[sel_cons], screen_glyph(sel_cons, n));
}

void highlight(int from, int to)
{
	// The + 2 takes in the last cell: 0 to 8 is 10 bytes, five cells. Inverting the same range
	// again restores it.
	invert_screen(sel_cons, from, to - from + 2, 1);
}

// With 160 bytes per row, offsets 0 and 158 are edges.
bool atedge(int p, int row_bytes)
{
	return !(p % row_bytes) || !((p + 2) % row_bytes);
}

u16 read_le16(const u8 *p)
{
	return p[0] | (p[1] << 8);
}

} // namespace

void clear_selection()
{
	// The pointer mark is taken off before the range is inverted back.
	complement_pos(sel_cons, -1);
	if (sel_start != -1) {
		highlight(sel_start, sel_end);
		sel_start = -1;
	}
}

int set_selection(unsigned long arg, tty_struct *tty, int user)
{
	vc &c = *vc_cons[fg_console];
	unblank_screen();
	poke_blanked_console();
	u8 raw[10];
	if (user) {
		// Five 16-bit fields follow a leading byte, so they are unaligned and are read bytewise by
		// read_le16.
		if (copy_from_user(raw, user_ptr<const void>(arg + 1), sizeof(raw)))
			return -EFAULT;
	} else {
		memcpy(raw, reinterpret_cast<const u8 *>(arg) + 1, sizeof(raw));
	}
	// Coordinates arrive counted from 1. A 0 wraps to 65535 and is then clamped to the last column
	// or row.
	u16 xs = read_le16(raw) - 1, ys = read_le16(raw + 2) - 1;
	u16 xe = read_le16(raw + 4) - 1, ye = read_le16(raw + 6) - 1;
	u16 mode = read_le16(raw + 8);
	auto clamp = [](u16 v, unsigned max) { return v > max ? max : v; };
	xs = clamp(xs, c.columns - 1);
	ys = clamp(ys, c.rows - 1);
	xe = clamp(xe, c.columns - 1);
	ye = clamp(ye, c.rows - 1);
	int rb = c.row_bytes;
	int ps = ys * rb + 2 * xs, pe = ye * rb + 2 * xe;
	if (mode == 4) {
		clear_selection();
		return 0;
	}
	if (mouse_reporting() && (mode & 16)) {
		mouse_report(tty, mode & 15, xs, ys);
		return 0;
	}
	if (ps > pe) {
		int t = ps;
		ps = pe;
		pe = t;
	}
	if (sel_cons != fg_console) {
		// Must come before sel_cons changes, because the old highlight is on the old console.
		clear_selection();
		sel_cons = fg_console;
	}
	int new_sel_start, new_sel_end;
	switch (mode) {
	case 0:
		new_sel_start = ps;
		new_sel_end = pe;
		break;
	// Word mode widens each end separately over a run of blanks or of word characters, stopping at
	// the row's edge. A cell that is neither is selected alone.
	case 1: {
		bool spc = isspace_cell(sel_pos(ps));
		for (new_sel_start = ps;; ps -= 2) {
			u8 ch = sel_pos(ps);
			if ((spc && !isspace_cell(ch)) || (!spc && !inword(ch)))
				break;
			new_sel_start = ps;
			if (!(ps % rb))
				break;
		}
		spc = isspace_cell(sel_pos(pe));
		for (new_sel_end = pe;; pe += 2) {
			u8 ch = sel_pos(pe);
			if ((spc && !isspace_cell(ch)) || (!spc && !inword(ch)))
				break;
			new_sel_end = pe;
			if (!((pe + 2) % rb))
				break;
		}
		break;
	}
	case 2:
		// With 160-byte rows, offset 330 gives a start of 320 and an end of 478, the whole third
		// row.
		new_sel_start = ps - ps % rb;
		new_sel_end = pe + rb - pe % rb - 2;
		break;
	case 3:
		complement_pos(sel_cons, pe);
		return 0;
	default: return -EINVAL;
	}
	complement_pos(sel_cons, -1);
	// Trailing spaces to the row end belong to the selection.
	if (new_sel_end > new_sel_start && !atedge(new_sel_end, rb) &&
	    isspace_cell(sel_pos(new_sel_end))) {
		for (pe = new_sel_end + 2;; pe += 2)
			if (!isspace_cell(sel_pos(pe)) || atedge(pe, rb))
				break;
		// The scan stopped at a space just when blanks reach the row's end; if text follows, the
		// end stays where it was.
		if (isspace_cell(sel_pos(pe)))
			new_sel_end = pe;
	}
	if (sel_start == -1) {
		highlight(new_sel_start, new_sel_end);
	} else if (new_sel_start == sel_start) {
		// With one end unchanged, only the cells between the old and new other end are inverted:
		// going from 0-10 to 0-20 inverts 12 to 20.
		if (new_sel_end == sel_end)
			return 0;
		if (new_sel_end > sel_end)
			highlight(sel_end + 2, new_sel_end);
		else
			highlight(new_sel_end + 2, sel_end);
	} else if (new_sel_end == sel_end) {
		if (new_sel_start < sel_start)
			highlight(new_sel_start, sel_start - 2);
		else
			highlight(sel_start, new_sel_start - 2);
	} else {
		clear_selection();
		highlight(new_sel_start, new_sel_end);
	}
	sel_start = new_sel_start;
	sel_end = new_sel_end;

	// One byte per cell is enough, since a '\r' is stored only in place of trailing spaces.
	auto *bp = static_cast<char *>(kmalloc((sel_end - sel_start) / 2 + 1, gfp_kernel));
	if (!bp) {
		printk(KERN_WARNING "selection: kmalloc() failed\n");
		clear_selection();
		return -ENOMEM;
	}
	// The old text is freed only once the new buffer exists, so a failed allocation leaves it
	// available for pasting.
	kfree(sel_buffer);
	sel_buffer = bp;
	char *obp = bp;
	for (int i = sel_start; i <= sel_end; i += 2) {
		*bp = sel_pos(i);
		if (!isspace_cell(*bp++))
			obp = bp;
		if (!((i + 2) % rb)) {
			// A row ending in spaces ends the line; one ending in text runs on.
			if (obp != bp) {
				// obp is just past the row's last non-space, so "ab" and two spaces become "ab"
				// and '\r'.
				bp = obp;
				*bp++ = '\r';
			}
			obp = bp;
		}
	}
	sel_buffer_lth = bp - sel_buffer;
	return 0;
}

int paste_selection(tty_struct *tty)
{
	vt_state *vt = static_cast<vt_state *>(tty->driver_data);
	poke_blanked_console();
	wait_queue_entry wait = wait_queue_entry::of(current);
	add_wait_queue(&vt->paste_wait, &wait);
	int pasted = 0;
	while (sel_buffer && sel_buffer_lth > pasted) {
		// Set before the checks below, so a wake-up arriving between a check and schedule() isn't
		// lost.
		current->state = TASK_INTERRUPTIBLE;
		// A signal ends the paste: the pasting task would otherwise wait for a terminal
		// that may never take more.
		if (signal_pending(current))
			break;
		if (tty_flag(tty, TTY_THROTTLED)) {
			schedule();
			continue;
		}
		int count = sel_buffer_lth - pasted;
		// A line discipline without receive_room is given all the remaining text at once.
		int room = tty->ldisc.receive_room ? tty->ldisc.receive_room(tty) : count;
		if (count > room)
			count = room;
		if (count <= 0) {
			schedule();
			continue;
		}
		tty->ldisc.receive_buf(tty, reinterpret_cast<const u8 *>(sel_buffer + pasted), nullptr,
				       count);
		pasted += count;
	}
	// The entry lives on this stack frame and must leave the queue before returning. The result is
	// 0 even when a signal cut the paste short.
	remove_wait_queue(&vt->paste_wait, &wait);
	current->state = TASK_RUNNING;
	return 0;
}

int sel_loadlut(unsigned long arg)
{
	u32 lut[8];
	// The table starts four bytes into the argument. It is read into a local copy first, so a
	// failed read leaves the current word set unchanged.
	if (copy_from_user(lut, user_ptr<const void>(arg + 4), sizeof(lut)))
		return -EFAULT;
	memcpy(inwordLut, lut, sizeof(lut));
	return 0;
}
