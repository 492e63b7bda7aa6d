// The consoles' terminal emulator and screen buffer: bytes written to a console become cells at
// the cursor or act as controls and escape sequences; every change of the buffer is mirrored to
// the back end while the console is visible.
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/keyboard.h>
#include <tavro/printk.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/tty.h>
#include <tavro/tty_flip.h>
#include <tavro/vt_kern.h>

// do_con_write decodes bytes, through UTF-8 or the translation map, and either stores a cell at
// the cursor or passes the byte to do_con_trol, a state machine whose state lives in the vc, so a
// sequence may be split between writes. Text reaches the back end in runs, which are flushed
// before a control acts. The editing helpers change the cells from origin on and have the back end
// of a visible console show the same. cursor_cell is derived from origin and the cursor position
// and must follow both. A software cursor alters the cell under it, so that cell has to be
// restored before the cursor moves.
u8 con_buf[CON_BUF_SIZE];
// con_buf is shared by the consoles, so a writer of user data holds this from its first copy to
// its last chunk. It is taken before the console semaphore.
DECLARE_MUTEX(con_buf_sem);

namespace {

// The cell that the software cursor replaced, or -1 while none is drawn. A cell is 16 bits wide,
// so -1 cannot be a real one.
int softcursor_original = -1;

// There is no check here: n must be the number of an allocated console.
inline vc &V(int n)
{
	return *vc_cons[n];
}

// The pointer moves in cells but the length is in bytes, so callers pass twice the cell count or a
// multiple of row_bytes.
void scr_memsetw(u16 *p, u16 v, unsigned bytes)
{
	for (unsigned i = 0; i < bytes / 2; i++)
		p[i] = v;
}

void scr_memmovew(u16 *d, const u16 *s, unsigned bytes)
{
	memmove(d, s, bytes);
}

// Builds the attribute byte, the upper half of a cell. A back end with its own con_build_attr
// decides alone; otherwise a monochrome console gets intensity in the low bits plus 4, 8 and 0x80
// for underline, reverse and blink, and a colour console gets modified colours.
u8 build_attr(vc &c, u8 colour, u8 intensity, u8 blink, u8 underline, u8 reverse)
{
	if (c.backend->con_build_attr)
		return c.backend->con_build_attr(&c, colour, intensity, blink, underline, reverse);
	if (!c.flag(VC_COLOUR_CAPABLE))
		return intensity | (underline ? 4 : 0) | (reverse ? 8 : 0) | (blink ? 0x80 : 0);
	u8 a = colour;
	if (underline)
		a = (a & 0xf0) | c.underline_colour;
	else if (intensity == 0)
		a = (a & 0xf0) | c.half_colour;
	// Swaps the two 3-bit colours and leaves bits 0x08 and 0x80 where they are: 0x07 becomes 0x70,
	// and 0x0f becomes 0x78.
	if (reverse)
		a = (a & 0x88) | (((a >> 4) | (a << 4)) & 0x77);
	if (blink)
		a ^= 0x80;
	if (intensity == 2)
		a ^= 0x08;
	// With this mask, bit 8 of the cell belongs to the glyph number, so the attribute moves up one
	// bit to free it and loses its top bit.
	if (c.font_high_mask == 0x100)
		a = (a & 0x7f) << 1;
	return a;
}

// Must run after a change of origin, cursor_x or cursor_y; otherwise the next character lands in
// the old cell.
void update_cursor_cell(vc &c)
{
	c.cursor_cell = c.origin + c.cursor_y * c.columns + c.cursor_x;
}

void cr(vc &c)
{
	c.cursor_x = 0;
	c.set_flag(VC_WRAP_PENDING, false);
	update_cursor_cell(c);
}

void bs(vc &c)
{
	if (c.cursor_x) {
		c.cursor_x--;
		c.set_flag(VC_WRAP_PENDING, false);
		update_cursor_cell(c);
	}
}

// Clears count consecutive cells in the buffer and the given rectangle on the display. The two
// need not cover the same area: csi_J passes a linear range that no single rectangle matches and
// clears the remainder itself. An empty rectangle skips the back end.
void clear_cells(vc &c, u16 *start, unsigned count, int row, int col, int height, int width)
{
	scr_memsetw(start, c.erase_cell, 2 * count);
	if (con_is_visible(&c) && height > 0 && width > 0)
		c.backend->con_clear(&c, row, col, height, width);
}

// One bit per column, 32 to a word: column 40 is bit 8 of word 1. Columns from 256 on have no
// stop.
bool tab_stop(const vc &c, unsigned x)
{
	return x < 256 && (c.tab_stops[x >> 5] >> (x & 31)) & 1;
}

void set_tab(vc &c, unsigned x, bool on)
{
	if (x >= 256)
		return;
	if (on)
		c.tab_stops[x >> 5] |= 1u << (x & 31);
	else
		c.tab_stops[x >> 5] &= ~(1u << (x & 31));
}

} // namespace

// --- the screen buffer ----------------------------------------------------------------------

void update_attr(int n)
{
	vc &c = V(n);
	bool rev = c.flag(VC_REVERSE_SCREEN);
	// Reversed text on a reversed screen cancels out through the XOR and looks normal.
	c.attribute = build_attr(c, c.colour, c.intensity(), c.flag(VC_BLINK), c.flag(VC_UNDERLINE),
				 c.flag(VC_REVERSE) ^ rev);
	// Blank cells take the current colours and blink but no underline, and they follow the
	// reversal of the screen, not that of the text.
	c.erase_cell = (build_attr(c, c.colour, 1, c.flag(VC_BLINK), 0, rev) << 8) | ' ';
}

// Gives the console its place in memory: the back end's choice if it is visible and con_set_origin
// returns nonzero, else its own screen buffer. The pointers derived from origin are recomputed
// afterwards, so they cannot refer to the former place.
void set_origin(int n)
{
	vc &c = V(n);
	c.origin = c.screen_buffer;
	if (con_is_visible(&c) && c.backend->con_set_origin && c.backend->con_set_origin(&c))
		; // the back end placed the origin
	else
		c.origin = c.screen_buffer;
	c.visible_origin = c.origin;
	c.screen_end = c.origin + c.screen_buffer_bytes / 2;
	update_cursor_cell(c);
}

// Clamps the position instead of refusing it, so callers may pass negative or too large values: on
// 25 rows, y = 30 becomes 24. In origin mode the limits are those of the scroll region, whose
// bottom is exclusive. y is an absolute row here; gotoxay takes one relative to the region.
void gotoxy(int n, int x, int y)
{
	vc &c = V(n);
	if (x < 0)
		x = 0;
	else if (x >= (int)c.columns)
		x = c.columns - 1;
	int min_y = 0, max_y = c.rows;
	if (c.flag(VC_ORIGIN_MODE)) {
		min_y = c.region_top;
		max_y = c.region_bottom;
	}
	if (y < min_y)
		y = min_y;
	else if (y >= max_y)
		y = max_y - 1;
	c.cursor_x = x;
	c.cursor_y = y;
	update_cursor_cell(c);
	c.set_flag(VC_WRAP_PENDING, false);
}

void gotoxay(int n, int x, int y)
{
	gotoxy(n, x, V(n).flag(VC_ORIGIN_MODE) ? (int)V(n).region_top + y : y);
}

// Scrolls rows t up to but not including b upwards by nr. Scrolling 0 to 25 by 1 moves 24 rows and
// blanks row 24.
void scrup(int n, unsigned t, unsigned b, int nr)
{
	vc &c = V(n);
	if (t + nr >= b)
		nr = b - t - 1;
	if (b > c.rows || t >= b || nr < 1)
		return;
	// A nonzero result ends the scroll here, so the back end must then have brought the buffer up
	// to date as well.
	if (con_is_visible(&c) && c.backend->con_scroll(&c, t, b, SM_UP, nr))
		return;
	u16 *d = c.origin + t * c.columns;
	u16 *s = c.origin + (t + nr) * c.columns;
	scr_memmovew(d, s, (b - t - nr) * c.row_bytes);
	scr_memsetw(d + (b - t - nr) * c.columns, c.erase_cell, nr * c.row_bytes);
}

// The mirror of scrup: rows move towards b and the nr rows from t on are blanked. The source and
// destination overlap, which memmove allows.
void scrdown(int n, unsigned t, unsigned b, int nr)
{
	vc &c = V(n);
	if (t + nr >= b)
		nr = b - t - 1;
	if (b > c.rows || t >= b || nr < 1)
		return;
	if (con_is_visible(&c) && c.backend->con_scroll(&c, t, b, SM_DOWN, nr))
		return;
	u16 *s = c.origin + t * c.columns;
	scr_memmovew(s + nr * c.columns, s, (b - t - nr) * c.row_bytes);
	scr_memsetw(s, c.erase_cell, nr * c.row_bytes);
}

// Scrolls only from the last row of the scroll region. A cursor below the region moves down to the
// screen's last row and then stays there, without scrolling. The column is kept; a carriage return
// is a separate step.
void lf(int n)
{
	vc &c = V(n);
	if (c.cursor_y + 1 == c.region_bottom)
		scrup(n, c.region_top, c.region_bottom, 1);
	else if (c.cursor_y < c.rows - 1) {
		c.cursor_y++;
		update_cursor_cell(c);
	}
	c.set_flag(VC_WRAP_PENDING, false);
}

// The reverse of lf: on the region's first row the region scrolls down, elsewhere the cursor goes
// up until row 0.
void ri(int n)
{
	vc &c = V(n);
	if (c.cursor_y == c.region_top)
		scrdown(n, c.region_top, c.region_bottom, 1);
	else if (c.cursor_y > 0) {
		c.cursor_y--;
		update_cursor_cell(c);
	}
	c.set_flag(VC_WRAP_PENDING, false);
}

namespace {
// Draws count erase cells from column `from` with the erase attribute.
void put_erase_cells(vc &c, unsigned from, unsigned count, bool downwards)
{
	// The console carries the erase attribute while the back end draws, and gets its own back
	// afterwards.
	u8 saved = c.attribute;
	c.attribute = c.erase_cell >> 8;
	for (unsigned i = 0; i < count; i++) {
		// Downwards draws from the right end: from 10 with count 3 gives columns 12, 11, 10.
		unsigned x = downwards ? from + count - 1 - i : from + i;
		c.backend->con_putc(&c, c.erase_cell, c.cursor_y, x);
	}
	c.attribute = saved;
}
} // namespace

// Shifts the rest of the row right by nr and blanks the gap; cells pushed past the row's end are
// lost. nr must not exceed columns - cursor_x, or the unsigned tail wraps to a huge length. With
// 80 columns, x = 70 and nr = 4, six cells move to 74..79 and 70..73 are blanked.
void insert_char(int n, unsigned nr)
{
	vc &c = V(n);
	u16 *p = c.cursor_cell;
	unsigned x = c.cursor_x, tail = c.columns - x - nr;
	scr_memmovew(p + nr, p, tail * 2);
	scr_memsetw(p, c.erase_cell, nr * 2);
	c.set_flag(VC_WRAP_PENDING, false);
	if (con_is_visible(&c)) {
		if (tail)
			c.backend->con_bmove(&c, c.cursor_y, x, c.cursor_y, x + nr, 1, tail);
		put_erase_cells(c, x, nr, true);
	}
}

// Pulls the rest of the row left by nr and blanks its end, under the same limit on nr as
// insert_char. With 80 columns, x = 70 and nr = 4, cells 74..79 move to 70..75 and 76..79 are
// blanked.
void delete_char(int n, unsigned nr)
{
	vc &c = V(n);
	u16 *p = c.cursor_cell;
	unsigned x = c.cursor_x, tail = c.columns - x - nr;
	scr_memmovew(p, p + nr, tail * 2);
	scr_memsetw(p + tail, c.erase_cell, nr * 2);
	c.set_flag(VC_WRAP_PENDING, false);
	if (con_is_visible(&c)) {
		if (tail)
			c.backend->con_bmove(&c, c.cursor_y, x + nr, c.cursor_y, x, 1, tail);
		put_erase_cells(c, c.columns - nr, nr, false);
	}
}

// Draws count cells from start on, row by row, splitting each row into runs of equal attribute so
// that one con_putcs call covers one attribute. It does not touch the cursor; update_region wraps
// it in hiding and showing it.
void do_update_region(int n, u16 *start, int count)
{
	vc &c = V(n);
	int x, y;
	// With a back end's getxy, next is the first cell of the row after p's (the rows of a
	// scrolled-back view need not follow each other in memory).
	unsigned long next = 0;
	if (c.backend->con_getxy) {
		next = c.backend->con_getxy(&c, (unsigned long)start, &x, &y);
	} else {
		int off = start - c.origin;
		x = off % c.columns;
		y = off / c.columns;
	}
	u16 *p = start;
	while (count) {
		u16 *run = p;
		int startx = x;
		u16 attrib = *p & 0xff00;
		while (x < (int)c.columns && count) {
			if (attrib != (*p & 0xff00)) {
				if (p > run)
					c.backend->con_putcs(&c, run, p - run, y, startx);
				startx = x;
				run = p;
				attrib = *p & 0xff00;
			}
			p++;
			x++;
			count--;
		}
		if (p > run)
			c.backend->con_putcs(&c, run, p - run, y, startx);
		if (!count)
			break;
		x = 0;
		y++;
		// Without con_getxy the rows are contiguous and p already stands on the next one.
		if (c.backend->con_getxy) {
			p = reinterpret_cast<u16 *>(next);
			next = c.backend->con_getxy(&c, next, nullptr, nullptr);
		}
	}
}

void update_region(int n, u16 *start, int count)
{
	if (!con_is_visible(&V(n)))
		return;
	hide_cursor(n);
	do_update_region(n, start, count);
	set_cursor(n);
}

// Draws the software cursor by changing the attribute of the cell under it. Bit 0x10 of
// cursor_type enables it; a cursor already drawn is left alone, since saving again would record
// the altered cell as the original.
void add_softcursor(int n)
{
	vc &c = V(n);
	u32 type = c.cursor_type;
	if (!(type & 0x10) || softcursor_original != -1)
		return;
	int i = *c.cursor_cell;
	softcursor_original = i;
	// Bits 16-23 of the type are set in the attribute, then bits 8-15 are toggled in it.
	i |= (type >> 8) & 0xff00;
	i ^= type & 0xff00;
	// Bit 0x20 inverts the background if it is still the original one, and bit 0x40 inverts the
	// foreground if it now equals the background. With type 0x70, cell 0x0741 becomes 0x7741 and
	// then 0x7041.
	if ((type & 0x20) && (softcursor_original & 0x7000) == (i & 0x7000))
		i ^= 0x7000;
	if ((type & 0x40) && (i & 0x700) == ((i & 0x7000) >> 4))
		i ^= 0x0700;
	*c.cursor_cell = i;
	if (con_is_visible(&c))
		c.backend->con_putc(&c, i, c.cursor_y, c.cursor_x);
}

// Puts the original cell back in the buffer without drawing it, unlike hide_cursor.
void drop_softcursor(int n)
{
	if (softcursor_original != -1 && n == fg_console) {
		*V(n).cursor_cell = softcursor_original;
		softcursor_original = -1;
	}
}

// Must run while cursor_cell still points at the cell the software cursor altered: the saved cell
// is written back through it, so moving the cursor first would overwrite other text.
void hide_cursor(int n)
{
	vc &c = V(n);
	if (n == sel_cons)
		clear_selection();
	if (softcursor_original != -1) {
		*c.cursor_cell = softcursor_original;
		if (con_is_visible(&c))
			c.backend->con_putc(&c, softcursor_original, c.cursor_y, c.cursor_x);
		softcursor_original = -1;
	}
	c.backend->con_cursor(&c, CM_ERASE);
}

// Does nothing for a console in the background, while the screen is blanked, or when the console's
// mode is 1. A low nibble of 1 in cursor_type leaves out the back end's cursor, though a software
// one may still be drawn.
void set_cursor(int n)
{
	vc &c = V(n);
	if (n != fg_console || console_blanked || (vt_cons[n] && vt_cons[n]->mode == 1))
		return;
	if (c.flag(VC_CURSOR_VISIBLE)) {
		if (n == sel_cons)
			clear_selection();
		add_softcursor(n);
		if ((c.cursor_type & 0x0f) != 1)
			c.backend->con_cursor(&c, CM_DRAW);
	} else {
		hide_cursor(n);
	}
}

// w_offset counts cells, while con_screen_pos takes bytes, hence the doubling. With viewed set the
// offset is from the view on display, which may be scrolled back; otherwise it is from origin.
u16 *screen_pos(int n, int w_offset, int viewed)
{
	vc &c = V(n);
	if (!viewed)
		return c.origin + w_offset;
	if (c.backend->con_screen_pos)
		return c.backend->con_screen_pos(&c, 2 * w_offset);
	return c.visible_origin + w_offset;
}

// offset and count are in bytes and are halved into cells. Inverting the same range twice restores
// it, which set_mode relies on to switch the reversed screen on and off.
void invert_screen(int n, int offset, int count, int viewed)
{
	vc &c = V(n);
	count /= 2;
	u16 *p = screen_pos(n, offset / 2, viewed);
	if (c.backend->con_invert_region) {
		c.backend->con_invert_region(&c, p, count);
	} else {
		u16 *q = p;
		for (int cnt = count; cnt > 0; cnt--, q++) {
			u16 a = *q;
			// Monochrome toggles the reverse bit that build_attr uses. Colour swaps foreground and
			// background: 0x0741 becomes 0x7041. With a 0x100 mask the colours sit one bit higher,
			// so 0x0e41 becomes 0xe041 and glyph bit 8 is kept.
			if (!c.flag(VC_COLOUR_CAPABLE))
				a ^= 0x0800;
			else if (c.font_high_mask == 0x100)
				a = (a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4);
			else
				a = (a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4);
			*q = a;
		}
	}
	if (con_is_visible(&c))
		do_update_region(n, p, count);
}

namespace {
// The one cell highlighted by complement_pos, null when there is none, with its former contents
// and the position at which it was drawn.
u16 *pointer_cell;
u16 pointer_saved;
int pointer_x, pointer_y;
} // namespace

// Moves the pointer highlight to a byte offset of the view on display. The previous cell is
// restored first, so at most one is highlighted; an offset of -1 stops after that.
void complement_pos(int n, int offset)
{
	vc &c = V(n);
	if (pointer_cell) {
		*pointer_cell = pointer_saved;
		if (con_is_visible(&c))
			c.backend->con_putc(&c, pointer_saved, pointer_y, pointer_x);
	}
	if (offset == -1) {
		pointer_cell = nullptr;
		return;
	}
	pointer_cell = screen_pos(n, offset / 2, 1);
	pointer_saved = *pointer_cell;
	u16 cell = pointer_saved ^ c.pointer_mask;
	*pointer_cell = cell;
	if (con_is_visible(&c)) {
		pointer_x = (offset / 2) % c.columns;
		pointer_y = (offset / 2) / c.columns;
		c.backend->con_putc(&c, cell, pointer_y, pointer_x);
	}
}

// Redraws console n or, with is_switch, first makes it the foreground console. The old cursor has
// to be hidden before fg_console changes, because its saved cell belongs to the old console.
void redraw_screen(int n, int is_switch)
{
	if (!vc_cons_allocated(n))
		return;
	bool redraw = true;
	if (is_switch) {
		vc &c = V(n);
		hide_cursor(fg_console);
		if (n != fg_console) {
			vc *old = *c.display_slot;
			if (!old)
				old = vc_cons[fg_console];
			*c.display_slot = &c;
			fg_console = n;
			// The display slot already names the new console. An old console that has thereby lost
			// the display saves its contents, and set_origin then points it back at its own
			// buffer.
			if (!con_is_visible(old)) {
				if (old->backend->con_save_screen)
					old->backend->con_save_screen(old);
				set_origin(old->number);
			}
			// If the slot already held this console, its picture is up and only the cursor is set
			// again.
			redraw = old != &c;
		}
	} else {
		hide_cursor(n);
	}
	if (redraw) {
		vc &c = V(n);
		set_origin(n);
		// A nonzero result asks for the contents to be drawn; a console in mode 1 is left undrawn.
		int update = c.backend->con_switch(&c);
		set_palette(n);
		if (update && vt_cons[n]->mode != 1)
			do_update_region(n, c.origin, c.screen_buffer_bytes / 2);
	}
	set_cursor(n);
	if (is_switch) {
		kbd_schedule_leds();
		compute_shiftstate();
	}
}

void clear_buffer_attributes(int n)
{
	vc &c = V(n);
	// Keeps the character byte and the glyph's ninth bit, if the font has one, and replaces the
	// remaining bits by the erase attribute.
	u16 keep = 0xff | c.font_high_mask;
	for (u16 *p = c.origin; p < c.origin + c.screen_buffer_bytes / 2; p++)
		*p = (*p & keep) | (c.erase_cell & ~keep);
}

// Returns a glyph number up to 0x1ff: whichever cell bit font_high_mask names is moved to bit 8.
u16 screen_glyph(int n, int offset)
{
	u16 w = *screen_pos(n, offset / 2, 1);
	u16 ch = w & 0xff;
	if (w & V(n).font_high_mask)
		ch |= 0x100;
	return ch;
}

void getconsxy(int n, u8 *p)
{
	p[0] = V(n).cursor_x;
	p[1] = V(n).cursor_y;
}

void putconsxy(int n, const u8 *p)
{
	gotoxy(n, p[0], p[1]);
	set_cursor(n);
}

namespace {
// Whether addr is the cell under the software cursor: there is one for the whole system, drawn
// only on the foreground console, so another console's cursor cell holds its own text.
bool softcursor_at(int n, const u16 *addr)
{
	return softcursor_original != -1 && n == fg_console && addr == V(n).cursor_cell;
}
} // namespace

// Readers get the text itself, not the attribute altered by the software cursor.
u16 vcs_scr_readw(int n, const u16 *addr)
{
	if (softcursor_at(n, addr))
		return softcursor_original;
	return *addr;
}

void vcs_scr_writew(int n, u16 val, u16 *addr)
{
	bool under_cursor = softcursor_at(n, addr);
	*addr = val;
	// The new value becomes the text under the cursor. The saved cell is dropped first, because
	// add_softcursor returns at once while one is held, and hide_cursor would later bring the old
	// text back.
	if (under_cursor) {
		softcursor_original = -1;
		add_softcursor(n);
	}
}

// --- the emulator ---------------------------------------------------------------------------

namespace {

// The values of parse_state. ESgotpars is passed through within one call and is not left behind
// for the next byte.
enum { ESnormal, ESesc, ESsquare, ESgetpars, ESgotpars, ESfunckey, EShash, ESsetG0, ESsetG1,
       ESpercent, ESignore, ESnonstd, ESpalette };

// Bit c set means that control c is acted on instead of shown as a glyph. CTRL_ALWAYS applies
// while VC_DISPLAY_CONTROLS is set; it lacks bits 7, 9, 11, 24 and 26, so those can then be
// displayed.
constexpr u32 CTRL_ACTION = 0x0d00ff81, CTRL_ALWAYS = 0x0800f501;

// Clears part of the cursor's row: from the cursor on (0), up to and including it (1) or the whole
// row (2). At column 10 of 80 that is 70, 11 or 80 cells. Other values change nothing.
void csi_K(int n, int vpar)
{
	vc &c = V(n);
	u16 *start;
	unsigned count, x;
	switch (vpar) {
	case 0:
		start = c.cursor_cell;
		count = c.columns - c.cursor_x;
		x = c.cursor_x;
		break;
	case 1:
		start = c.cursor_cell - c.cursor_x;
		count = c.cursor_x + 1;
		x = 0;
		break;
	case 2:
		start = c.cursor_cell - c.cursor_x;
		count = c.columns;
		x = 0;
		break;
	default:
		return;
	}
	clear_cells(c, start, count, c.cursor_y, x, 1, count);
	c.set_flag(VC_WRAP_PENDING, false);
}

// Blanks cells in place from the cursor on, without shifting the rest as csi_P does. The count
// stops at the row's end.
void csi_X(int n, unsigned vpar)
{
	vc &c = V(n);
	if (!vpar)
		vpar = 1;
	unsigned count = vpar > c.columns - c.cursor_x ? c.columns - c.cursor_x : vpar;
	clear_cells(c, c.cursor_cell, count, c.cursor_y, c.cursor_x, 1, count);
	c.set_flag(VC_WRAP_PENDING, false);
}

// Turns 0 into 1 and caps at max. This keeps the row tail in insert_char and delete_char from
// going below zero.
unsigned limit(unsigned v, unsigned max)
{
	if (!v)
		v = 1;
	return v > max ? max : v;
}

void csi_at(int n, unsigned nr)
{
	insert_char(n, limit(nr, V(n).columns - V(n).cursor_x));
}

void csi_P(int n, unsigned nr)
{
	delete_char(n, limit(nr, V(n).columns - V(n).cursor_x));
}

// Opens blank rows at the cursor by scrolling the part of the region from the cursor's row down.
// With the cursor below the region, scrdown refuses because t >= b.
void csi_L(int n, unsigned nr)
{
	vc &c = V(n);
	scrdown(n, c.cursor_y, c.region_bottom, limit(nr, c.rows - c.cursor_y));
	c.set_flag(VC_WRAP_PENDING, false);
}

void csi_M(int n, unsigned nr)
{
	vc &c = V(n);
	scrup(n, c.cursor_y, c.region_bottom, limit(nr, c.rows - c.cursor_y));
	c.set_flag(VC_WRAP_PENDING, false);
}

// A movement's count or 1-based position: 0 counts as 1. Parameters are unbounded, but every
// value past the largest screen (32767 cells a side) clamps the same, so they are limited before
// the int arithmetic of the movements (taken as an int, 4294967295 rows up is one row down).
constexpr u32 PAR_LIMIT = 0xffff;
int par_count(u32 p)
{
	return !p ? 1 : p > PAR_LIMIT ? PAR_LIMIT : p;
}

const u16 *active_map(vc &c)
{
	return set_translate(c.flag(VC_G1_ACTIVE) ? c.g1_map : c.g0_map, c.number);
}

// Applies the parameters from left to right, so a later one overrides an earlier one. The loop
// includes param_count itself: a sequence without parameters still has params[0] = 0, which resets
// the attributes. The attribute byte is rebuilt once at the end.
void csi_m(int n)
{
	vc &c = V(n);
	for (unsigned i = 0; i <= c.param_count; i++) {
		u32 p = c.params[i];
		switch (p) {
		case 0: default_attr(n); break;
		case 1: c.set_intensity(2); break;
		case 2: c.set_intensity(0); break;
		case 4: c.set_flag(VC_UNDERLINE, true); break;
		case 5: c.set_flag(VC_BLINK, true); break;
		case 7: c.set_flag(VC_REVERSE, true); break;
		case 10:
			c.translation = active_map(c);
			c.set_flag(VC_DISPLAY_CONTROLS, false);
			c.set_flag(VC_TOGGLE_META, false);
			break;
		case 11:
		case 12:
			c.translation = set_translate(IBMPC_MAP, n);
			c.set_flag(VC_DISPLAY_CONTROLS, true);
			c.set_flag(VC_TOGGLE_META, p == 12);
			break;
		case 21:
		case 22: c.set_intensity(1); break;
		case 24: c.set_flag(VC_UNDERLINE, false); break;
		case 25: c.set_flag(VC_BLINK, false); break;
		case 27: c.set_flag(VC_REVERSE, false); break;
		case 38:
		case 39:
			c.colour = (c.default_colour & 0x0f) | (c.colour & 0xf0);
			c.set_flag(VC_UNDERLINE, p == 38);
			break;
		case 49: c.colour = (c.default_colour & 0xf0) | (c.colour & 0x0f); break;
		default:
			if (p >= 30 && p <= 37)
				c.colour = color_table[p - 30] | (c.colour & 0xf0);
			else if (p >= 40 && p <= 47)
				c.colour = (color_table[p - 40] << 4) | (c.colour & 0x0f);
			break;
		}
	}
	update_attr(n);
}

void cursor_report(int n, tty_struct *tty)
{
	vc &c = V(n);
	char buf[40];
	// The answer is 1-based, and in origin mode the row counts from the region's top, matching
	// what gotoxay accepts.
	int row = c.cursor_y + 1 - (c.flag(VC_ORIGIN_MODE) ? c.region_top : 0);
	snprintf(buf, sizeof(buf), "\033[%d;%dR", row, c.cursor_x + 1);
	respond_string(buf, tty);
}

// Sets or clears each listed mode. The same number means different things with and without the '?'
// prefix: 3 is the 132-column flag with it and the display of controls without it.
void set_mode(int n, int on)
{
	vc &c = V(n);
	for (unsigned i = 0; i <= c.param_count; i++) {
		u32 p = c.params[i];
		if (c.flag(VC_PRIVATE_PARAMS)) {
			switch (p) {
			case 1: kbd_set_mode_flag(n, KBD_FLAG_CURSOR_APP, on); break;
			case 3: c.set_flag(VC_COLUMN_132, on); break;
			case 5:
				// Only a real change inverts the buffer; repeating the same request would
				// otherwise flip it back.
				if (c.flag(VC_REVERSE_SCREEN) != (bool)on) {
					c.set_flag(VC_REVERSE_SCREEN, on);
					invert_screen(n, 0, c.screen_buffer_bytes, 0);
					update_attr(n);
				}
				break;
			case 6:
				c.set_flag(VC_ORIGIN_MODE, on);
				// The origin has just changed meaning, so the cursor goes to the new home: the
				// region's top when on, row 0 when off.
				gotoxay(n, 0, 0);
				break;
			case 7: c.set_flag(VC_AUTOWRAP, on); break;
			case 8: kbd_set_mode_flag(n, KBD_FLAG_REPEAT, on); break;
			case 9: c.set_mouse_mode(on ? 1 : 0); break;
			case 25: c.set_flag(VC_CURSOR_VISIBLE, on); break;
			case 1000: c.set_mouse_mode(on ? 2 : 0); break;
			}
		} else {
			switch (p) {
			case 3: c.set_flag(VC_DISPLAY_CONTROLS, on); break;
			case 4: c.set_flag(VC_INSERT_MODE, on); break;
			case 20: kbd_set_mode_flag(n, KBD_FLAG_CRLF, on); break;
			}
		}
	}
}

// params[0] selects the setting and params[1] is its value, which reads as 0 when it was not
// given; the bell cases test param_count to tell the two apart.
void setterm_command(int n)
{
	vc &c = V(n);
	u32 p1 = c.params[1];
	switch (c.params[0]) {
	case 1:
		if (c.flag(VC_COLOUR_CAPABLE) && p1 < 16) {
			c.underline_colour = color_table[p1];
			if (c.flag(VC_UNDERLINE))
				update_attr(n);
		}
		break;
	case 2:
		if (c.flag(VC_COLOUR_CAPABLE) && p1 < 16) {
			c.half_colour = color_table[p1];
			if (c.intensity() == 0)
				update_attr(n);
		}
		break;
	case 8:
		c.default_colour = c.attribute;
		// build_attr shifted the attribute up for this font, so the shift is undone to get a plain
		// colour back.
		if (c.font_high_mask == 0x100)
			c.default_colour >>= 1;
		default_attr(n);
		update_attr(n);
		break;
	case 9:
		blankinterval = (p1 < 60 ? p1 : 60) * 6000;
		poke_blanked_console();
		break;
	case 10: c.bell_pitch = c.param_count >= 1 ? p1 : 750; break;
	case 11:
		if (c.param_count >= 1)
			c.bell_duration = p1 < 2000 ? p1 * 100 / 1000 : 0;
		else
			c.bell_duration = 12;
		break;
	case 12:
		if (p1 >= 1 && vc_cons_allocated(p1 - 1))
			set_console(p1 - 1);
		break;
	case 13: poke_blanked_console(); break;
	case 14: vesa_off_interval = (p1 < 60 ? p1 : 60) * 6000; break;
	}
}

// Handles one byte that is not plain text. The controls in the first switch act even in the middle
// of a sequence: a backspace there moves the cursor and parsing goes on, 24 and 26 abandon the
// sequence, and 27 and 155 start a new one.
void do_con_trol(tty_struct *tty, int n, unsigned c)
{
	vc &v = V(n);
	switch (c) {
	case 0: return;
	case 7:
		if (v.bell_duration)
			kd_mksound(v.bell_pitch, v.bell_duration);
		return;
	case 8: bs(v); return;
	case 9: {
		unsigned x = v.cursor_x;
		// Goes to the next stop or, without one, to the last column; a tab does not wrap to the
		// next row.
		while (x < v.columns - 1) {
			x++;
			if (tab_stop(v, x))
				break;
		}
		v.cursor_x = x;
		update_cursor_cell(v);
		return;
	}
	case 10:
	case 11:
	case 12:
		lf(n);
		if (!kbd_mode_flag(n, KBD_FLAG_CRLF))
			return;
		[[fallthrough]];
	case 13: cr(v); return;
	case 14:
		v.set_flag(VC_G1_ACTIVE, true);
		v.translation = set_translate(v.g1_map, n);
		v.set_flag(VC_DISPLAY_CONTROLS, true);
		return;
	case 15:
		v.set_flag(VC_G1_ACTIVE, false);
		v.translation = set_translate(v.g0_map, n);
		v.set_flag(VC_DISPLAY_CONTROLS, false);
		return;
	case 24:
	case 26: v.parse_state = ESnormal; return;
	case 27: v.parse_state = ESesc; return;
	case 127: return;
	case 155: v.parse_state = ESsquare; return;
	}
	switch (v.parse_state) {
	case ESesc:
		// Set first, so that a two-character sequence or an unknown character ends here; the cases
		// that need more input override it.
		v.parse_state = ESnormal;
		switch (c) {
		case '[': v.parse_state = ESsquare; return;
		case ']': v.parse_state = ESnonstd; return;
		case '%': v.parse_state = ESpercent; return;
		case 'E': cr(v); lf(n); return;
		case 'M': ri(n); return;
		case 'D': lf(n); return;
		case 'H': set_tab(v, v.cursor_x, true); return;
		case 'Z': respond_string("\033[?6c", tty); return;
		case '7': save_cur(n); return;
		case '8': restore_cur(n); return;
		case '(': v.parse_state = ESsetG0; return;
		case ')': v.parse_state = ESsetG1; return;
		case '#': v.parse_state = EShash; return;
		case 'c': reset_terminal(n, 1); return;
		case '>': kbd_set_mode_flag(n, KBD_FLAG_APP_KEYPAD, false); return;
		case '=': kbd_set_mode_flag(n, KBD_FLAG_APP_KEYPAD, true); return;
		}
		return;
	case ESnonstd:
		if (c == 'P') {
			memset(v.params, 0, sizeof(v.params));
			v.param_count = 0;
			v.parse_state = ESpalette;
			return;
		}
		if (c == 'R')
			reset_palette(n);
		v.parse_state = ESnormal;
		return;
	case ESpalette: {
		int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10
			: c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
		if (d < 0) {
			v.parse_state = ESnormal;
			return;
		}
		// Collects seven hex digits: a palette index and two digits each for three bytes. Digits
		// 1, F, F, 0, 0, 8, 0 set palette[3..5] to 255, 0, 128. Another character before the
		// seventh drops the sequence with the palette unchanged.
		v.params[v.param_count++] = d;
		if (v.param_count == 7) {
			unsigned e = 3 * v.params[0];
			v.palette[e] = 16 * v.params[1] + v.params[2];
			v.palette[e + 1] = 16 * v.params[3] + v.params[4];
			v.palette[e + 2] = 16 * v.params[5] + v.params[6];
			set_palette(n);
			v.parse_state = ESnormal;
		}
		return;
	}
	case ESsquare:
		memset(v.params, 0, sizeof(v.params));
		v.param_count = 0;
		v.parse_state = ESgetpars;
		if (c == '[') {
			v.parse_state = ESfunckey;
			return;
		}
		// Only '?' is consumed here. Another character falls through, as it is already the first
		// digit, separator or final letter.
		v.set_flag(VC_PRIVATE_PARAMS, c == '?');
		if (c == '?')
			return;
		[[fallthrough]];
	case ESgetpars:
		if (c == ';' && v.param_count < NPAR - 1) {
			v.param_count++;
			return;
		}
		if (c >= '0' && c <= '9') {
			v.params[v.param_count] = 10 * v.params[v.param_count] + (c - '0');
			return;
		}
		// The character is neither a digit nor an accepted separator, so it is the final one. A
		// ';' beyond the last parameter slot also gets here and ends the sequence without effect.
		v.parse_state = ESgotpars;
		[[fallthrough]];
	case ESgotpars: {
		v.parse_state = ESnormal;
		u32 p0 = v.params[0], p1 = v.params[1];
		bool priv = v.flag(VC_PRIVATE_PARAMS);
		// These letters also exist in a '?' form, so they are decided first. Their plain forms
		// break out to the second switch, and the remaining '?' sequences are dropped in between.
		switch (c) {
		case 'h': set_mode(n, 1); return;
		case 'l': set_mode(n, 0); return;
		case 'c':
			if (priv) {
				// Packs three parameters into the layout add_softcursor reads: 16;0;64 gives
				// 0x400010, which sets 0x4000 in the cell under the cursor.
				v.cursor_type = p0 ? p0 | (p1 << 8) | (v.params[2] << 16) : 2;
				return;
			}
			break;
		case 'm':
			if (priv) {
				clear_selection();
				v.pointer_mask = p0 ? (p0 << 8) | p1 : v.saved_pointer_mask;
				return;
			}
			break;
		case 'n':
			if (!priv) {
				if (p0 == 5)
					respond_string("\033[0n", tty);
				else if (p0 == 6)
					cursor_report(n, tty);
			}
			return;
		}
		if (priv) {
			v.set_flag(VC_PRIVATE_PARAMS, false);
			return;
		}
		int x = v.cursor_x, y = v.cursor_y;
		int cnt = par_count(p0);
		switch (c) {
		case 'G':
		case '`': gotoxy(n, par_count(p0) - 1, y); return;
		// y - cnt may be negative here; gotoxy clamps it to the top.
		case 'A': gotoxy(n, x, y - cnt); return;
		case 'B':
		case 'e': gotoxy(n, x, y + cnt); return;
		case 'C':
		case 'a': gotoxy(n, x + cnt, y); return;
		case 'D': gotoxy(n, x - cnt, y); return;
		case 'E': gotoxy(n, 0, y + cnt); return;
		case 'F': gotoxy(n, 0, y - cnt); return;
		case 'd': gotoxay(n, x, par_count(p0) - 1); return;
		case 'H':
		// The row comes first in the sequence but second in the call: 5;10 becomes x = 9, y = 4.
		case 'f': gotoxay(n, par_count(p1) - 1, par_count(p0) - 1); return;
		case 'J': csi_J(n, p0); return;
		case 'K': csi_K(n, p0); return;
		case 'L': csi_L(n, p0); return;
		case 'M': csi_M(n, p0); return;
		case 'P': csi_P(n, p0); return;
		case 'X': csi_X(n, p0); return;
		case '@': csi_at(n, p0); return;
		case ']': setterm_command(n); return;
		case 'c':
			if (!p0)
				respond_string("\033[?6c", tty);
			return;
		case 'g':
			if (!p0)
				set_tab(v, v.cursor_x, false);
			else if (p0 == 3)
				for (int w = 0; w < 5; w++)
					v.tab_stops[w] = 0;
			return;
		case 'm': csi_m(n); return;
		case 'q':
			if (p0 <= 3)
				setledstate(n, p0 == 3 ? 4 : p0);
			return;
		case 'r': {
			u32 top = p0 ? p0 : 1, bottom = p1 ? p1 : v.rows;
			// Converts a 1-based inclusive range to a 0-based one with an exclusive end: 5;20
			// becomes 4 and 20. A range of fewer than two rows or past the screen is ignored,
			// which keeps region_top below region_bottom.
			if (top < bottom && bottom <= v.rows) {
				v.region_top = top - 1;
				v.region_bottom = bottom;
				gotoxay(n, 0, 0);
			}
			return;
		}
		case 's': save_cur(n); return;
		case 'u': restore_cur(n); return;
		}
		return;
	}
	case ESfunckey: v.parse_state = ESnormal; return;
	case EShash:
		v.parse_state = ESnormal;
		if (c == '8') {
			// csi_J fills with erase_cell, so lending it the letter 'E' fills the screen with that
			// letter. The blank must come back afterwards, or later clears would write 'E' too.
			v.erase_cell = (v.erase_cell & 0xff00) | 'E';
			csi_J(n, 2);
			v.erase_cell = (v.erase_cell & 0xff00) | ' ';
			do_update_region(n, v.origin, v.screen_buffer_bytes / 2);
		}
		return;
	case ESsetG0:
	case ESsetG1: {
		bool g1 = v.parse_state == ESsetG1;
		int map = c == '0' ? GRAF_MAP : c == 'B' ? LAT1_MAP : c == 'U' ? IBMPC_MAP
			: c == 'K' ? USER_MAP : -1;
		if (map >= 0) {
			(g1 ? v.g1_map : v.g0_map) = map;
			// Translation changes at once only if the set being redefined is the active one;
			// otherwise the map waits for the shift control that selects it.
			if (v.flag(VC_G1_ACTIVE) == g1)
				v.translation = set_translate(map, n);
		}
		v.parse_state = ESnormal;
		return;
	}
	case ESpercent:
		v.parse_state = ESnormal;
		if (c == '@')
			v.set_flag(VC_UTF8_MODE, false);
		else if (c == 'G' || c == '8')
			v.set_flag(VC_UTF8_MODE, true);
		return;
	default: v.parse_state = ESnormal; return;
	}
}

} // namespace

// Clears from the cursor to the end (0), from the start through the cursor (1) or the whole screen
// (2), without moving the cursor. Modes 0 and 1 need two rectangles on the display, the cursor's
// partial row and the full rows beside it, though the buffer range is one piece.
void csi_J(int n, int vpar)
{
	vc &c = V(n);
	switch (vpar) {
	case 0:
		clear_cells(c, c.cursor_cell, c.screen_end - c.cursor_cell, c.cursor_y, c.cursor_x, 1,
			    c.columns - c.cursor_x);
		if (con_is_visible(&c) && c.cursor_y + 1 < c.rows)
			c.backend->con_clear(&c, c.cursor_y + 1, 0, c.rows - c.cursor_y - 1, c.columns);
		break;
	case 1:
		clear_cells(c, c.origin, c.cursor_cell - c.origin + 1, 0, 0, c.cursor_y, c.columns);
		if (con_is_visible(&c))
			c.backend->con_clear(&c, c.cursor_y, 0, 1, c.cursor_x + 1);
		break;
	case 2:
		clear_cells(c, c.origin, c.screen_buffer_bytes / 2, 0, 0, c.rows, c.columns);
		break;
	default:
		return;
	}
	c.set_flag(VC_WRAP_PENDING, false);
}

// Resets the settings but not the attribute byte built from them; callers follow up with
// update_attr.
void default_attr(int n)
{
	vc &c = V(n);
	c.set_intensity(1);
	c.set_flag(VC_UNDERLINE, false);
	c.set_flag(VC_BLINK, false);
	c.set_flag(VC_REVERSE, false);
	c.colour = c.default_colour;
}

// There is one saved state per console, and a new save replaces it. The text flags are copied to
// their own saved bits in mode_flags, which are cleared first so that no old bit survives.
void save_cur(int n)
{
	vc &c = V(n);
	c.saved_x = c.cursor_x;
	c.saved_y = c.cursor_y;
	u32 m = c.mode_flags & ~((3u << VC_SAVED_INTENSITY_SHIFT) | VC_SAVED_UNDERLINE |
				  VC_SAVED_BLINK | VC_SAVED_REVERSE | VC_SAVED_G1_ACTIVE);
	m |= c.intensity() << VC_SAVED_INTENSITY_SHIFT;
	if (c.flag(VC_UNDERLINE))
		m |= VC_SAVED_UNDERLINE;
	if (c.flag(VC_BLINK))
		m |= VC_SAVED_BLINK;
	if (c.flag(VC_REVERSE))
		m |= VC_SAVED_REVERSE;
	if (c.flag(VC_G1_ACTIVE))
		m |= VC_SAVED_G1_ACTIVE;
	c.mode_flags = m;
	c.saved_colour = c.colour;
	c.saved_g0_map = c.g0_map;
	c.saved_g1_map = c.g1_map;
}

// The position passes through gotoxy, so it is clamped to the present screen or region.
// Translation and attribute are derived values and are rebuilt once the maps, colour and flags are
// back. Without an earlier save this returns to the state stored by reset_terminal.
void restore_cur(int n)
{
	vc &c = V(n);
	gotoxy(n, c.saved_x, c.saved_y);
	c.set_intensity((c.mode_flags >> VC_SAVED_INTENSITY_SHIFT) & 3);
	c.set_flag(VC_UNDERLINE, c.flag(VC_SAVED_UNDERLINE));
	c.set_flag(VC_BLINK, c.flag(VC_SAVED_BLINK));
	c.set_flag(VC_REVERSE, c.flag(VC_SAVED_REVERSE));
	c.set_flag(VC_G1_ACTIVE, c.flag(VC_SAVED_G1_ACTIVE));
	c.colour = c.saved_colour;
	c.g0_map = c.saved_g0_map;
	c.g1_map = c.saved_g1_map;
	c.translation = active_map(c);
	update_attr(n);
	c.set_flag(VC_WRAP_PENDING, false);
}

// The order matters: the region and mode flags are reset before gotoxy, which depends on them, and
// the attribute before csi_J, which fills with the erase cell. save_cur then replaces the saved
// state with the fresh one.
void reset_terminal(int n, int clear)
{
	vc &c = V(n);
	c.region_top = 0;
	c.region_bottom = c.rows;
	c.parse_state = ESnormal;
	c.translation = set_translate(LAT1_MAP, n);
	c.g0_map = LAT1_MAP;
	c.g1_map = GRAF_MAP;
	c.utf8_pending = 0;
	c.mode_flags &= ~(VC_PRIVATE_PARAMS | VC_G1_ACTIVE | VC_WRAP_PENDING | (3u << VC_MOUSE_SHIFT) |
			  VC_UTF8_MODE | VC_DISPLAY_CONTROLS | VC_TOGGLE_META | VC_REVERSE_SCREEN |
			  VC_ORIGIN_MODE | VC_INSERT_MODE);
	c.mode_flags |= VC_AUTOWRAP | VC_CURSOR_VISIBLE;
	kbd_reset_for_terminal(n);
	c.cursor_type = 2;
	c.pointer_mask = c.saved_pointer_mask;
	default_attr(n);
	update_attr(n);
	// A stop at every eighth column from 8 on; column 0 has none, so the lowest bit of the first
	// word is clear.
	c.tab_stops[0] = 0x01010100;
	for (int w = 1; w < 5; w++)
		c.tab_stops[w] = 0x01010101;
	c.bell_pitch = 750;
	c.bell_duration = 12;
	gotoxy(n, 0, 0);
	save_cur(n);
	if (clear)
		csi_J(n, 2);
}

// Queues the text as input of the tty, as though it had been typed. Characters that find the flip
// buffer full are dropped, and the task is scheduled once for the whole string.
void respond_string(const char *p, tty_struct *tty)
{
	while (*p) {
		if (tty->flip.count < TTY_FLIPBUF_SIZE)
			tty_insert_flip_char(tty, *p, TTY_NORMAL);
		p++;
	}
	schedule_task(&tty->flip.tqueue);
}

void mouse_report(tty_struct *tty, int butt, int mrx, int mry)
{
	// Positions are 0-based and sent as 1-based plus 32, which keeps small ones printable: column
	// 0 is '!' and column 5 is '&'.
	char buf[8] = {'\033', '[', 'M', (char)(' ' + butt), (char)('!' + mrx), (char)('!' + mry), 0};
	respond_string(buf, tty);
}

int mouse_reporting()
{
	return vc_cons[fg_console]->mouse_mode();
}

// Returns the number of bytes consumed, which may be less than count when the tty is stopped or a
// user copy falls short. User data goes through con_buf in chunks, with the copy made before the
// console semaphore is taken; kernel data is written in one pass straight from buf.
int do_con_write(tty_struct *tty, int from_user, const u8 *buf, int count)
{
	static bool warned;
	// Nothing is written from interrupt context: report nothing done rather than a lie.
	if (in_interrupt())
		return 0;
	int n = static_cast<vt_state *>(tty->driver_data)->number;
	if (!vc_cons_allocated(n)) {
		if (!warned) {
			warned = true;
			printk("con_write: tty %d not allocated\n", n + 1);
		}
		return 0;
	}
	int done = 0, left = count;
	if (from_user)
		down(&con_buf_sem);
	while (left > 0) {
		const u8 *p = buf + done;
		int chunk = left;
		if (from_user) {
			console_conditional_schedule();
			chunk = left > (int)CON_BUF_SIZE ? CON_BUF_SIZE : left;
			unsigned long missed =
				copy_from_user(con_buf, user_ptr<const void>((unsigned long)p), chunk);
			if (missed) {
				// Only what was copied is written; nothing copied ends the write.
				chunk -= missed;
				if (!chunk) {
					up(&con_buf_sem);
					return done ? done : -EFAULT;
				}
				// Ends the loop after this chunk, so the result counts just the bytes that were
				// really copied.
				left = chunk;
			}
			p = con_buf;
		}
		acquire_console_sem();
		vc &v = V(n);
		unsigned charmask = v.font_high_mask ? 0x1ff : 0xff;
		// The cell under a software cursor must hold its own text again before cells are written
		// and the cursor moves.
		if (n == fg_console)
			hide_cursor(n);
		u16 *run = nullptr;
		unsigned run_x = 0, run_len = 0;
		bool visible = con_is_visible(&v);
		// Draws the pending run on the cursor's row with the current attribute. It therefore has
		// to run before the row, the attribute or the cells of the run change.
		auto flush = [&] {
			if (run && run_len)
				v.backend->con_putcs(&v, run, run_len, v.cursor_y, run_x);
			run = nullptr;
			run_len = 0;
		};
		int i = 0;
		while (i < chunk && !(tty->ctrl & TTY_STOPPED)) {
			unsigned c = p[i++];
			long tc;
			// The partial value lives in the vc, so a character may be split between writes. E2 82
			// AC gives 0x02, 0x82 and then 0x20AC. An ASCII byte or a new lead byte abandons an
			// unfinished character, and a stray continuation byte is dropped.
			if (v.flag(VC_UTF8_MODE)) {
				if (c < 0x80) {
					v.utf8_pending = 0;
					tc = c;
				} else if (v.utf8_pending && (c & 0xc0) == 0x80) {
					v.utf8_value = (v.utf8_value << 6) | (c & 0x3f);
					if (--v.utf8_pending)
						continue;
					c = tc = v.utf8_value;
				} else {
					if ((c & 0xe0) == 0xc0) {
						v.utf8_pending = 1;
						v.utf8_value = c & 0x1f;
					} else if ((c & 0xf0) == 0xe0) {
						v.utf8_pending = 2;
						v.utf8_value = c & 0x0f;
					} else if ((c & 0xf8) == 0xf0) {
						v.utf8_pending = 3;
						v.utf8_value = c & 0x07;
					} else if ((c & 0xfc) == 0xf8) {
						v.utf8_pending = 4;
						v.utf8_value = c & 0x03;
					} else if ((c & 0xfe) == 0xfc) {
						v.utf8_pending = 5;
						v.utf8_value = c & 0x01;
					} else {
						v.utf8_pending = 0;
					}
					continue;
				}
			} else {
				tc = v.translation[v.flag(VC_TOGGLE_META) ? (c | 0x80) : c];
			}
			u32 mask = v.flag(VC_DISPLAY_CONTROLS) ? CTRL_ALWAYS : CTRL_ACTION;
			// Decides between glyph and control. In UTF-8 mode codes below 32 are controls
			// whatever the mask says, 127 is shown only while controls are displayed, and 155 goes
			// to do_con_trol, where it starts a sequence.
			bool ok = tc && (c >= 32 || (!v.flag(VC_UTF8_MODE) && !((mask >> c) & 1))) &&
				  (c != 127 || v.flag(VC_DISPLAY_CONTROLS)) && c != 155;
			if (v.parse_state == ESnormal && ok) {
				int glyph = conv_uni_to_pc(&v, tc);
				// Falls back to the replacement character 0xfffd and then to the code itself.
				if (glyph == -4) {
					glyph = conv_uni_to_pc(&v, 0xfffd);
					if (glyph == -4)
						glyph = c;
				} else if (glyph == -3) {
					glyph = c;
				}
				// A glyph the font cannot hold is skipped: no cell is written and the cursor
				// stays.
				if (glyph < 0 || (glyph & ~charmask))
					continue;
				if (v.flag(VC_WRAP_PENDING) || v.flag(VC_INSERT_MODE))
					flush();
				// The wrap put off at the last column happens now that another character arrives.
				// A line that exactly fills the row and is followed by a newline thus leaves no
				// blank row.
				if (v.flag(VC_WRAP_PENDING)) {
					cr(v);
					lf(n);
				}
				if (v.flag(VC_INSERT_MODE))
					insert_char(n, 1);
				u16 cell = (v.attribute << 8) + glyph;
				// The glyph's ninth bit goes where the font mask says: attribute 0x0e, glyph 0x141
				// and mask 0x100 give 0x0f41.
				if (v.font_high_mask)
					cell = ((v.attribute << 8) & ~v.font_high_mask) +
					       ((glyph & 0x100) ? v.font_high_mask : 0) + (glyph & 0xff);
				*v.cursor_cell = cell;
				if (visible && !run) {
					run = v.cursor_cell;
					run_x = v.cursor_x;
				}
				if (visible)
					run_len++;
				// The cursor stays on the last column. Without autowrap the next character
				// overwrites this cell. The run ends here because the next cell does not follow
				// it.
				if (v.cursor_x == v.columns - 1) {
					v.set_flag(VC_WRAP_PENDING, v.flag(VC_AUTOWRAP));
					flush();
				} else {
					v.cursor_x++;
					v.cursor_cell++;
				}
				continue;
			}
			// A control may move the cursor, change the attribute or scroll, so the pending text
			// is drawn first.
			flush();
			do_con_trol(tty, n, c);
		}
		flush();
		console_conditional_schedule();
		release_console_sem();
		done += i;
		left -= i;
		if (!from_user || i < chunk || (tty->ctrl & TTY_STOPPED))
			break;
	}
	if (from_user)
		up(&con_buf_sem);
	return done;
}
