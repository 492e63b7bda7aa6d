// The frame-buffer console: the console back end that draws the virtual consoles into the
// frame-buffer devices through each display's drawing operations, with its scroll methods, the
// blinking software cursor, switching, blanking, the palette and the boot logo.
#include "fbcon.h"

#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/timer.h>

// Draws consoles into frame memory: a request in the console's own rows is cut to the cells the
// display can hold, mapped through the wrap offset yscroll, and passed to the display's dispsw
// operations. fbcon_init gives a console its own copy of the device's display, fbcon_setup then
// picks font, scroll method and size, and fbcon_switch resets the offset and scrollback limits.
// Scrolling copies pixels, moves the shown origin or redraws changed cells. The blink timer and
// the drawing code share the three cursor variables here: calls until the next blink, whether the
// cell is inverted now, and whether the cursor is wanted.
int vbl_cursor_cnt, cursor_drawn, cursor_on;
// logo_shown is -1 for no logo, -2 when fbcon_setup has asked for one that the next fbcon_switch
// will draw, and otherwise the number of the console that shows it.
int logo_shown = -1, logo_lines;
// scrollback_max grows and shrinks as the origin moves, between 0 and scrollback_phys_max, which
// fbcon_switch works out from the rows to spare.
int scrollback_phys_max, scrollback_max, scrollback_current;

namespace {

// Set once the palette is attached and the timer runs, so that a further start-up call does not
// add the pending timer again.
int done;
// Counted in timer calls, which come every 2 jiffies: the value 20 toggles the cursor every 40
// jiffies.
int cursor_blink_rate;
void cursor_timer_handler(unsigned long);
timer cursor_timer = TIMER_INITIALIZER(cursor_timer_handler, 0, 0);

// Scratch arrays shared by fbcon_set_palette and the logo; they hold 16 entries, so longer colour
// ranges are loaded in pieces.
u16 palette_red[16], palette_green[16], palette_blue[16];
// The arrays are attached at start-up (an address is no constant initialiser).
fb_colormap palette_cmap = {0, 16, 0, 0, 0, 0};

// A display that can blank itself keeps its picture in frame memory, so drawing goes on while it
// is blank. On others, blanking overwrites the memory and drawing would show through.
bool blanked_nodraw(const display &p)
{
	return console_blanked && !p.can_soft_blank;
}

// The text cells that lie inside the device's frame memory: rows of the virtual screen and
// columns of one line. Every drawing request is cut to them, in the console's own rows before
// the wrap offset maps them (a row past the virtual screen must not wrap onto its top), so a
// console larger than its display (a resize the display cannot show) never draws past the end
// of frame memory.
int fit_rows(const display &p)
{
	// The virtual rows, and never more than frame memory holds at the font height the display
	// has now: a font change sets the height before it works out the rows again, and the
	// cursor's blink may come in between.
	int rows = p.fontheight ? (int)(p.var.yres_virtual / p.fontheight) : 0;
	return p.vrows < rows ? p.vrows : rows;
}
int fit_cols(const display &p)
{
	// Bits are rounded up to whole bytes: 8 pixels at 16 bits take 16 bytes, so a line of 1280
	// bytes holds 80 cells. A zero font width gives 0 columns, and clip() then refuses everything.
	unsigned bytes = (p.fontwidth * p.var.bits_per_pixel + 7) / 8;
	return bytes ? (int)(p.next_line / bytes) : 0;
}
// Cuts height and width in place. A start cell outside the area refuses the whole request instead
// of moving the start: with 25 rows, row 20 and height 10 become height 5, while row -1 draws
// nothing.
bool clip(const display &p, int row, int col, int &height, int &width)
{
	if (row < 0 || col < 0 || row >= fit_rows(p) || col >= fit_cols(p))
		return false;
	if (height > fit_rows(p) - row)
		height = fit_rows(p) - row;
	if (width > fit_cols(p) - col)
		width = fit_cols(p) - col;
	return height > 0 && width > 0;
}

// Drawing over the cursor cell: the timer must not invert it meanwhile, and shows it again at
// its next call.
struct cursor_cover {
	bool covers;
	cursor_cover(const display &p, int row, int col, int height, int width)
		: covers(p.cursor_y >= row && p.cursor_y < row + height && p.cursor_x >= col &&
			 p.cursor_x < col + width)
	{
		if (covers) {
			// At 0 the timer's test fails before it counts down, so no blink happens during the
			// drawing. The drawing replaces the inverted pixels, hence cursor_drawn goes to 0 as
			// well.
			vbl_cursor_cnt = 0;
			cursor_drawn = 0;
		}
	}
	~cursor_cover()
	{
		// One count left: the next timer call reaches 0 and inverts the cell again, provided
		// cursor_on is still set.
		if (covers)
			vbl_cursor_cnt = 1;
	}
};

// The drawing clear at display row yy, cut to frame memory.
void draw_clear(vc *c, display &p, int yy, int xx, int height, int width)
{
	if (clip(p, yy, xx, height, width))
		p.dispsw->clear(c, &p, yy, xx, height, width);
}

// Takes display rows, already mapped. Source and destination are cut separately and the smaller
// size wins, so neither rectangle leaves frame memory.
void draw_bmove(display &p, int sy, int sx, int dy, int dx, int height, int width)
{
	int h1 = height, w1 = width, h2 = height, w2 = width;
	if (!clip(p, sy, sx, h1, w1) || !clip(p, dy, dx, h2, w2))
		return;
	p.dispsw->bmove(&p, sy, sx, dy, dx, h1 < h2 ? h1 : h2, w1 < w2 ? w1 : w2);
}

void draw_putcs(vc *c, display &p, const u16 *s, int count, int yy, int xx)
{
	int h = 1;
	// clip() shortens count itself, so a run that passes the right edge loses its tail.
	if (clip(p, yy, xx, h, count))
		p.dispsw->putcs(c, &p, s, count, yy, xx);
}

// The cursor's cell, by the console's row.
void draw_revc(display &p, int xx, int y)
{
	int h = 1, w = 1;
	// The cut uses the console's row and comes before the mapping. Inverting is its own inverse: a
	// second call on the same cell restores it.
	if (p.dispsw->revc && clip(p, y, xx, h, w))
		p.dispsw->revc(&p, xx, fbcon_real_y(p, y));
}

// A run of cells on the console's row y.
void draw_row(vc *c, display &p, const u16 *s, int count, int y, int xx)
{
	int h = 1;
	// The run is cut here on the console's row, and again in draw_putcs on the mapped row.
	if (clip(p, y, xx, h, count))
		draw_putcs(c, p, s, count, fbcon_real_y(p, y), xx);
}

void cursor_timer_handler(unsigned long)
{
	// The blink step of the foreground console's display.
	vc *c = vc_cons[fg_console];
	// The count is lowered only when it is not 0 already, so 0 means paused, not due. The backend
	// test keeps the timer off a foreground console that another back end draws.
	if (c && c->backend == &fb_con && cursor_on && vbl_cursor_cnt && --vbl_cursor_cnt == 0) {
		display &p = fb_display_of(c);
		if (p.conp && p.dispsw && p.dispsw->revc)
			draw_revc(p, p.cursor_x, p.cursor_y);
		cursor_drawn ^= 1;
		vbl_cursor_cnt = cursor_blink_rate;
	}
	// The timer arms itself again whatever happened above; otherwise the first skipped blink would
	// stop the cursor for good.
	cursor_timer.expires = jiffies + 2;
	add_timer(&cursor_timer);
}

const char *fbcon_startup()
{
	// With no device registered yet only the name is returned, and a later call does the set-up.
	if (num_registered_fb && !done) {
		palette_cmap.red = cmap_addr(palette_red);
		palette_cmap.green = cmap_addr(palette_green);
		palette_cmap.blue = cmap_addr(palette_blue);
		cursor_blink_rate = 20;
		cursor_timer.expires = jiffies + 2;
		add_timer(&cursor_timer);
		done = 1;
	}
	return "frame buffer device";
}

// A console's colour map is its own (init copies the device's display without it): it goes
// with the console, or each console that came and went would keep one (a map of 16 bits a
// pixel is 384 kB). Arrays the device's display owns are left to it.
static void release_console_cmap(display &p, const fb_info *info)
{
	// Equal red addresses mean the arrays belong to the device's display. Otherwise a length of 0
	// makes fb_alloc_cmap free them and clear their addresses.
	if (!info || p.cmap.red != info->disp->cmap.red)
		fb_alloc_cmap(&p.cmap, 0, 0);
}

void fbcon_init(vc *c, int init)
{
	int unit = c->number;
	fb_info *info = registered_fb[(int)con2fb_map[unit]];
	if (!info) {
		// The console map of "video=" may name a device that never registered: the console
		// goes on the first one there is (there is one: the console was handed over at its
		// registration), and the map says so.
		int i = 0;
		while (!registered_fb[i])
			i++;
		con2fb_map[unit] = (s8)i;
		info = registered_fb[i];
	}
	info->changevar = fbcon_changevar;
	display &p = fb_display[unit];
	// Must come before the copy below, which overwrites the only addresses of the console's old
	// arrays.
	release_console_cmap(p, info);
	p = *info->disp;
	p.conp = c;
	p.fb = info;
	u32 start = p.cmap.start;
	// Keeps the first register but drops the copied array addresses, so this console never frees
	// or writes the device's own map.
	p.cmap = {start, 0, 0, 0, 0, 0};
	// On a first initialisation setup writes the console's size directly and wants no logo. On a
	// takeover it resizes the existing console and may make room for the logo.
	fbcon_setup(unit, init, !init);
	c->display_slot = &info->display_fg;
	// The first console set up on a device becomes its foreground console; later ones leave that
	// choice alone.
	if (!info->display_fg)
		info->display_fg = c;
}

void fbcon_deinit(vc *c)
{
	display &p = fb_display_of(c);
	fbcon_free_font(&p);
	release_console_cmap(p, p.fb);
	p.dispsw = &fbcon_dummy;
	// A null conp marks the display as unused: the timer, fbcon_changevar and the font search in
	// fbcon_setup all skip it.
	p.conp = nullptr;
}

void fbcon_clear(vc *c, int sy, int sx, int height, int width)
{
	display &p = fb_display_of(c);
	if (blanked_nodraw(p) || !clip(p, sy, sx, height, width))
		return;
	cursor_cover cover(p, sy, sx, height, width);
	// The first console row that lies at the top of the virtual screen again. With vrows 60 and
	// yscroll 50, b is 10: clearing rows 5 to 14 becomes 5 rows at display row 55 and 5 rows at
	// display row 0.
	int b = p.vrows - p.yscroll;
	if (sy < b && b <= sy + height - 1) {
		draw_clear(c, p, fbcon_real_y(p, sy), sx, b - sy, width);
		draw_clear(c, p, fbcon_real_y(p, b), sx, height - (b - sy), width);
	} else {
		draw_clear(c, p, fbcon_real_y(p, sy), sx, height, width);
	}
}

void fbcon_putc(vc *c, int cell, int yy, int xx)
{
	display &p = fb_display_of(c);
	if (blanked_nodraw(p) || !fbcon_text_mode(c))
		return;
	int h = 1, w = 1;
	if (!clip(p, yy, xx, h, w))
		return;
	cursor_cover cover(p, yy, xx, 1, 1);
	p.dispsw->putc(c, &p, cell, fbcon_real_y(p, yy), xx);
}

void fbcon_putcs(vc *c, const u16 *s, int count, int yy, int xx)
{
	display &p = fb_display_of(c);
	if (blanked_nodraw(p) || !fbcon_text_mode(c))
		return;
	// The cover compares console rows, as cursor_y is one, so it takes yy and not the mapped row.
	cursor_cover cover(p, yy, xx, 1, count);
	draw_row(c, p, s, count, yy, xx);
}

// Splits a move until neither source nor destination crosses the wrap row b, then maps each piece.
// With b 10, moving 5 rows from 8 to 7 gives rows 8-9 to 7-8, then row 10 to 9, then rows 11-12 to
// 10-11.
void fbcon_bmove_rec(display &p, int sy, int sx, int dy, int dx, int h, int w, int b)
{
	if (sy < b && sy + h > b) {
		int part = b - sy;
		// Pieces go in the direction of the move: upwards the top piece first, downwards the
		// bottom one first. The other order would overwrite source rows before they are copied.
		if (dy < sy) {
			fbcon_bmove_rec(p, sy, sx, dy, dx, part, w, b);
			fbcon_bmove_rec(p, b, sx, dy + part, dx, h - part, w, b);
		} else {
			fbcon_bmove_rec(p, b, sx, dy + part, dx, h - part, w, b);
			fbcon_bmove_rec(p, sy, sx, dy, dx, part, w, b);
		}
		return;
	}
	if (dy < b && dy + h > b) {
		int part = b - dy;
		if (dy < sy) {
			fbcon_bmove_rec(p, sy, sx, dy, dx, part, w, b);
			fbcon_bmove_rec(p, sy + part, sx, b, dx, h - part, w, b);
		} else {
			fbcon_bmove_rec(p, sy + part, sx, b, dx, h - part, w, b);
			fbcon_bmove_rec(p, sy, sx, dy, dx, part, w, b);
		}
		return;
	}
	// No wrap lies inside either block now, so mapping its first row places all its rows.
	draw_bmove(p, fbcon_real_y(p, sy), sx, fbcon_real_y(p, dy), dx, h, w);
}

void fbcon_bmove(vc *c, int sy, int sx, int dy, int dx, int height, int width)
{
	display &p = fb_display_of(c);
	if (blanked_nodraw(p) || !height || !width)
		return;
	int h1 = height, w1 = width, h2 = height, w2 = width;
	if (!clip(p, sy, sx, h1, w1) || !clip(p, dy, dx, h2, w2))
		return;
	// Both blocks must fit, so the smaller of the two cut sizes is moved.
	height = h1 < h2 ? h1 : h2;
	width = w1 < w2 ? w1 : w2;
	auto covers = [&p](int y, int x, int h, int w) {
		return p.cursor_y >= y && p.cursor_y < y + h && p.cursor_x >= x && p.cursor_x < x + w;
	};
	// An inverted cursor cell in the source would be copied along with the text, and one in the
	// destination would be overwritten while still counted as drawn. CM_SOFTBACK keeps a
	// scrolled-back view from being reset by this erase.
	if (covers(sy, sx, height, width) || covers(dy, dx, height, width))
		fbcon_cursor(c, CM_ERASE | CM_SOFTBACK);
	fbcon_bmove_rec(p, sy, sx, dy, dx, height, width, p.vrows - p.yscroll);
}

// Redraws count rows from buffer row `line`, moving the cells offset cells over them as it goes
// and drawing only the runs of cells that differ from what the screen shows.
void fbcon_redraw(vc *c, display &p, int line, int count, int offset)
{
	// d walks the cells as the screen shows them now, s the cells that shall replace them. Each is
	// stored through d, so the buffer is moved together with the screen.
	u16 *d = c->origin + c->columns * line;
	u16 *s = d + offset;
	int cols = c->columns;
	while (count--) {
		u16 *start = s, *le = s + cols;
		int x = 0;
		// No masked attribute can be 1, so the first cell always sets attr.
		u16 attr = 1;
		do {
			u16 cell = *s;
			u16 a = cell & 0xff00;
			if (attr != a) {
				// A run holds cells of one attribute only; a change draws what has gathered and
				// starts a new run.
				if (s > start) {
					draw_row(c, p, start, s - start, line, x);
					x += s - start;
					start = s;
				}
				attr = a;
			}
			// The screen shows this cell already: the run before it is drawn, and x and start step
			// over it.
			if (cell == *d) {
				if (s > start) {
					draw_row(c, p, start, s - start, line, x);
					x += s - start + 1;
					start = s + 1;
				} else {
					x++;
					start++;
				}
			}
			*d = cell;
			console_conditional_schedule();
			s++;
			d++;
		} while (s < le);
		if (s > start)
			draw_row(c, p, start, s - start, line, x);
		console_conditional_schedule();
		// A positive offset works down the screen, a negative one up, so source rows are read
		// before they are overwritten. Going up, both pointers stand at the start of the next row,
		// and two rows back is the start of the previous one: from the end of row 24 to the start
		// of row 23.
		if (offset > 0) {
			line++;
		} else {
			line--;
			s -= 2 * cols;
			d -= 2 * cols;
		}
	}
}

void ywrap_up(vc *c, display &p, int count)
{
	// Moves the shown origin instead of pixels. With vrows 60, yscroll 55 and count 10 the sum 65
	// wraps to 5, and at font height 16 yoffset becomes 80.
	p.yscroll += count;
	if (p.yscroll >= p.vrows)
		p.yscroll -= p.vrows;
	p.var.xoffset = 0;
	p.var.yoffset = p.yscroll * p.fontheight;
	p.var.vmode |= FB_VMODE_YWRAP;
	p.fb->updatevar(c->number, p.fb);
	scrollback_max += count;
	if (scrollback_max > scrollback_phys_max)
		scrollback_max = scrollback_phys_max;
	scrollback_current = 0;
}

void ywrap_down(vc *c, display &p, int count)
{
	// The opposite of ywrap_up: an offset below 0 comes back in at the end, so 5 less 10 becomes
	// 55 with 60 rows.
	p.yscroll -= count;
	if (p.yscroll < 0)
		p.yscroll += p.vrows;
	p.var.xoffset = 0;
	p.var.yoffset = p.yscroll * p.fontheight;
	p.var.vmode |= FB_VMODE_YWRAP;
	p.fb->updatevar(c->number, p.fb);
	scrollback_max -= count;
	if (scrollback_max < 0)
		scrollback_max = 0;
	scrollback_current = 0;
}

void ypan_up(vc *c, display &p, int count)
{
	int rows = c->rows;
	p.yscroll += count;
	// The window would pass the end of the virtual screen, so its last rows are first copied to
	// the top. With vrows 60, rows 25, yscroll 30 and count 10, the offset 40 exceeds 35: rows
	// 35-59 go to 0-24 and yscroll becomes 5.
	if (p.yscroll > p.vrows - rows) {
		draw_bmove(p, p.vrows - rows, 0, 0, 0, rows, c->columns);
		p.yscroll -= p.vrows - rows;
	}
	p.var.xoffset = 0;
	p.var.yoffset = p.yscroll * p.fontheight;
	p.var.vmode &= ~FB_VMODE_YWRAP;
	p.fb->updatevar(c->number, p.fb);
	if (p.dispsw->clear_margins)
		p.dispsw->clear_margins(c, &p, 1);
	scrollback_max += count;
	if (scrollback_max > scrollback_phys_max)
		scrollback_max = scrollback_phys_max;
	scrollback_current = 0;
}

void ypan_down(vc *c, display &p, int count)
{
	int rows = c->rows;
	p.yscroll -= count;
	// The mirror case: the top rows are copied to the end before the offset jumps there. With
	// vrows 60, rows 25, yscroll 5 and count 10, rows 0-24 go to 35-59 and yscroll becomes 30.
	if (p.yscroll < 0) {
		draw_bmove(p, 0, 0, p.vrows - rows, 0, rows, c->columns);
		p.yscroll += p.vrows - rows;
	}
	p.var.xoffset = 0;
	p.var.yoffset = p.yscroll * p.fontheight;
	p.var.vmode &= ~FB_VMODE_YWRAP;
	p.fb->updatevar(c->number, p.fb);
	if (p.dispsw->clear_margins)
		p.dispsw->clear_margins(c, &p, 1);
	scrollback_max -= count;
	if (scrollback_max < 0)
		scrollback_max = 0;
	scrollback_current = 0;
}

// Clears count whole rows from the console's row y.
void clear_rows(vc *c, display &p, int y, int count)
{
	int w = c->columns;
	if (clip(p, y, 0, count, w))
		draw_clear(c, p, fbcon_real_y(p, y), 0, count, w);
}

void fill_rows(vc *c, int row, int count)
{
	u16 *q = c->origin + row * c->columns;
	for (int i = 0; i < count * (int)c->columns; i++)
		q[i] = c->erase_cell;
}

// Returns 1 because fbcon_redraw and fill_rows have already moved and blanked the buffer cells;
// after a 0 the core moves the buffer itself.
int redraw_up(vc *c, display &p, int t, int b, int count)
{
	fbcon_redraw(c, p, t, b - t - count, count * c->columns);
	clear_rows(c, p, b - count, count);
	fill_rows(c, b - count, count);
	return 1;
}

int redraw_down(vc *c, display &p, int t, int b, int count)
{
	// Starts at the bottom row with a negative offset, so each row takes its cells from count rows
	// above before those are replaced.
	fbcon_redraw(c, p, b - 1, b - t - count, -count * (int)c->columns);
	clear_rows(c, p, t, count);
	fill_rows(c, t, count);
	return 1;
}

int fbcon_scroll(vc *c, int t, int b, int dir, int count)
{
	display &p = fb_display_of(c);
	if (blanked_nodraw(p) || !count || !fbcon_text_mode(c))
		return 0;
	// Without CM_SOFTBACK this also ends a scrolled-back view. The cursor must be gone before
	// pixels move, or its inverted cell would move too.
	fbcon_cursor(c, CM_ERASE);
	int rows = c->rows, cols = c->columns;
	if (count > rows)
		count = rows;
	bool partial = !(p.scrollmode & SCROLL_YNOPARTIAL);
	// Moving the origin pays only if more than three quarters of the screen stays in use: with 25
	// rows the limit is 18, so a full-screen scroll by 1 (24 rows) qualifies.
	bool fits = b - t - count > (3 * rows) >> 2;
	int method = p.scrollmode & SCROLL_YMASK;
	if (dir == SM_UP) {
		if (softback_top)
			fbcon_softback_note(c, t, count);
		// Redrawing touches only rows t to b, so the logo's pixels above the region stay in place.
		if (logo_shown >= 0)
			return redraw_up(c, p, t, b, count);
		switch (method) {
		case SCROLL_YMOVE:
			draw_bmove(p, fbcon_real_y(p, t + count), 0, fbcon_real_y(p, t), 0,
				   b - t - count, cols);
			clear_rows(c, p, b - count, count);
			return 0;
		case SCROLL_YWRAP:
		case SCROLL_YPAN: {
			// For panning, the limit on yscroll + count ensures that a single jump back in ypan_up
			// is enough. With SCROLL_YNOPARTIAL only a region of full screen height may pan.
			bool hw = method == SCROLL_YWRAP
					  ? fits
					  : p.yscroll + count <= 2 * (p.vrows - rows) &&
						    (partial ? fits : b - t == rows);
			if (hw) {
				// Rows above the region must not appear to move. They are copied down by count
				// before the origin moves, which brings them back to their old place; the rows
				// below b are put back after it.
				if (t > 0)
					fbcon_bmove(c, 0, 0, count, 0, t, cols);
				if (method == SCROLL_YWRAP)
					ywrap_up(c, p, count);
				else
					ypan_up(c, p, count);
				if (b < rows)
					fbcon_bmove(c, b - count, 0, b, 0, rows - b, cols);
			} else if (p.scrollmode & SCROLL_YPANREDRAW) {
				return redraw_up(c, p, t, b, count);
			} else {
				fbcon_bmove(c, t + count, 0, t, 0, b - t - count, cols);
			}
			fbcon_clear(c, b - count, 0, count, cols);
			return 0;
		}
		case SCROLL_YREDRAW: return redraw_up(c, p, t, b, count);
		default: return 0;
		}
	}
	switch (method) {
	case SCROLL_YMOVE:
		draw_bmove(p, fbcon_real_y(p, t), 0, fbcon_real_y(p, t + count), 0, b - t - count,
			   cols);
		clear_rows(c, p, t, count);
		return 0;
	case SCROLL_YWRAP:
	case SCROLL_YPAN: {
		bool hw = method == SCROLL_YWRAP
				  ? fits
				  : count - p.yscroll <= p.vrows - rows &&
					    (partial ? fits : b - t == rows);
		if (hw) {
			// Scrolling down reverses the order: the rows below the region are copied before the
			// origin moves, the rows above it afterwards.
			if (b < rows)
				fbcon_bmove(c, b, 0, b - count, 0, rows - b, cols);
			if (method == SCROLL_YWRAP)
				ywrap_down(c, p, count);
			else
				ypan_down(c, p, count);
			if (t > 0)
				fbcon_bmove(c, count, 0, 0, 0, t, cols);
		} else if (p.scrollmode & SCROLL_YPANREDRAW) {
			return redraw_down(c, p, t, b, count);
		} else {
			fbcon_bmove(c, t, 0, t + count, 0, b - t - count, cols);
		}
		fbcon_clear(c, t, 0, count, cols);
		return 0;
	}
	case SCROLL_YREDRAW: return redraw_down(c, p, t, b, count);
	default: return 0;
	}
}

int fbcon_show_logo();

int fbcon_switch(vc *c)
{
	int unit = c->number;
	display &p = fb_display[unit];
	fb_info *info = p.fb;
	if (softback_top)
		fbcon_softback_reset(c);
	if (logo_shown >= 0) {
		vc *l = vc_cons[logo_shown];
		// The scroll region is given back its top rows only if it is still as the logo left it; a
		// region set since then is kept.
		if (l && (int)l->region_top == logo_lines && l->region_bottom == l->rows)
			l->region_top = 0;
		logo_shown = -1;
	}
	p.var.yoffset = 0;
	p.yscroll = 0;
	switch (p.scrollmode & SCROLL_YMASK) {
	case SCROLL_YWRAP: scrollback_phys_max = p.vrows - c->rows; break;
	case SCROLL_YPAN:
		// Panning keeps two screens out of the count: 60 virtual rows and 25 shown give 10, where
		// wrapping gives 35.
		scrollback_phys_max = p.vrows - 2 * (int)c->rows;
		if (scrollback_phys_max < 0)
			scrollback_phys_max = 0;
		break;
	default: scrollback_phys_max = 0; break;
	}
	scrollback_max = scrollback_current = 0;
	if (info && info->switch_con)
		info->switch_con(unit, info);
	if (p.dispsw->clear_margins && fbcon_text_mode(c))
		p.dispsw->clear_margins(c, &p, 0);
	// The logo asked for by fbcon_setup is drawn now, and only the scroll region's text is drawn
	// below it. row_bytes / 2 turns bytes into cells. This path returns 0, since the text is
	// already on the screen.
	if (logo_shown == -2) {
		logo_shown = fg_console;
		fbcon_show_logo();
		vc *f = vc_cons[fg_console];
		update_region(fg_console, f->origin + f->region_top * f->columns,
			      (f->region_bottom - f->region_top) * f->row_bytes / 2);
		return 0;
	}
	return 1;
}

int fbcon_blank(vc *c, int blank)
{
	display &p = fb_display_of(c);
	if (blank < 0)
		return 0;
	fbcon_cursor(c, blank ? CM_ERASE : CM_DRAW);
	if (p.can_soft_blank) {
		p.fb->blank(blank, p.fb);
		return 0;
	}
	// Blanking without device support destroyed the picture, so unblanking returns 1 to have it
	// drawn again.
	if (!blank)
		return 1;
	if (p.visual == FB_VISUAL_MONO01) {
		if (p.screen_base)
			memset(p.screen_base, 0xff,
			       p.var.xres_virtual * p.var.yres_virtual * p.var.bits_per_pixel / 8);
		return 0;
	}
	u16 oldc = c->erase_cell;
	// The clear operations take their colour from erase_cell; with its attribute bits masked off
	// they paint colour 0. The old value is put back below.
	c->erase_cell &= p.charmask;
	int height = p.var.yres_virtual / p.fontheight;
	if (height > p.vrows)
		height = p.vrows;
	// As in fbcon_clear, the area is split where the virtual screen wraps.
	int b = p.vrows - p.yscroll;
	if (height > b) {
		draw_clear(c, p, fbcon_real_y(p, 0), 0, b, c->columns);
		draw_clear(c, p, fbcon_real_y(p, b), 0, height - b, c->columns);
	} else {
		draw_clear(c, p, fbcon_real_y(p, 0), 0, height, c->columns);
	}
	c->erase_cell = oldc;
	return 0;
}

int fbcon_set_palette(vc *c, const u8 *table)
{
	display &p = fb_display_of(c);
	if (!c->flag(VC_COLOUR_CAPABLE) || blanked_nodraw(p))
		return -EINVAL;
	for (int i = 0; i < 16; i++) {
		// table gives the hardware register for console colour i. Each 8-bit component is doubled
		// to 16 bits, so 0xaa becomes 0xaaaa and 0xff the full 0xffff.
		int k = table[i];
		palette_red[k] = (u16)((c->palette[3 * i] << 8) | c->palette[3 * i]);
		palette_green[k] = (u16)((c->palette[3 * i + 1] << 8) | c->palette[3 * i + 1]);
		palette_blue[k] = (u16)((c->palette[3 * i + 2] << 8) | c->palette[3 * i + 2]);
	}
	// Shallow displays have fewer registers: 2 at one bit a pixel, 4 at two. The start is set
	// again because the logo code leaves it elsewhere.
	palette_cmap.len = p.var.bits_per_pixel <= 4 ? 1u << p.var.bits_per_pixel : 16;
	palette_cmap.start = 0;
	return p.fb->fbops->fb_set_cmap(&palette_cmap, 1, c->number, p.fb);
}

// The boot logo, drawn straight into frame memory at the top left; the rows it covers.
int fbcon_show_logo()
{
	display &p = fb_display[fg_console];
	fb_info *info = p.fb;
	if (!p.screen_base)
		return 0;
	unsigned depth = p.var.bits_per_pixel;
	if ((p.visual == FB_VISUAL_PSEUDOCOLOR && depth >= 8) ||
	    (p.visual == FB_VISUAL_DIRECTCOLOR && depth >= 24)) {
		// The logo's 208 colours go to the registers from 32 on, clear of the 16 console colours,
		// in 13 loads of 16.
		for (int i = 0; i < 208; i += 16) {
			int n = 208 - i < 16 ? 208 - i : 16;
			palette_cmap.start = 32 + i;
			palette_cmap.len = n;
			for (int j = 0; j < n; j++) {
				palette_red[j] = (u16)(tavro_logo_red[i + j] << 8 | tavro_logo_red[i + j]);
				palette_green[j] =
					(u16)(tavro_logo_green[i + j] << 8 | tavro_logo_green[i + j]);
				palette_blue[j] =
					(u16)(tavro_logo_blue[i + j] << 8 | tavro_logo_blue[i + j]);
			}
			info->fbops->fb_set_cmap(&palette_cmap, 1, fg_console, info);
		}
	}
	if (info->fbops->fb_direct_draw)
		info->fbops->fb_direct_draw(info, 1);
	bool done_any = false;
	unsigned bytes = depth / 8;
	if (p.var.xres > 80 + 8) {
		// Writes a pixel in one access when it is 2 or 4 bytes and aligned, otherwise byte by
		// byte, lowest first, which also covers 3-byte pixels.
		auto store = [bytes](u8 *dst, u32 v) {
			if (bytes == 4 && !((unsigned long)dst & 3))
				*reinterpret_cast<u32 *>(dst) = v;
			else if (bytes == 2 && !((unsigned long)dst & 1))
				*reinterpret_cast<u16 *>(dst) = (u16)v;
			else
				for (unsigned k = 0; k < bytes; k++)
					dst[k] = (u8)(v >> (8 * k));
		};
		if (p.visual == FB_VISUAL_DIRECTCOLOR && depth >= 24 && !(depth % 8)) {
			for (int y = 0; y < 80; y++)
				for (int x = 0; x < 80; x++) {
					// The logo's value is a register number, so the same number goes into the red,
					// green and blue fields and the colour map loaded above supplies the colour.
					u32 v = tavro_logo[y * 80 + x];
					store(p.screen_base + y * p.next_line + x * bytes,
					      v << p.var.red.offset | v << p.var.green.offset |
						      v << p.var.blue.offset);
				}
			done_any = true;
		} else if (p.visual == FB_VISUAL_TRUECOLOR && !(depth % 8)) {
			static constexpr u8 masks[] = {0x00, 0x80, 0xc0, 0xe0, 0xf0,
						       0xf8, 0xfc, 0xfe, 0xff};
			// Keeps the top bits of a component and moves them to its field. For length 5 at
			// offset 11, 0xff gives 0xf8 << 8 = 0xf800; at offset 0 the shift is -3 and gives
			// 0x1f.
			auto part = [](u8 v, const fb_colour_field &f) -> u32 {
				unsigned len = f.length < 8 ? f.length : 8;
				u32 m = v & masks[len];
				int shift = (int)f.offset - (8 - (int)f.length);
				return shift >= 0 ? m << shift : m >> -shift;
			};
			for (int y = 0; y < 80; y++)
				for (int x = 0; x < 80; x++) {
					// Logo pixels count from 32, as the registers do, while the colour tables
					// start at 0.
					int v = tavro_logo[y * 80 + x] - 32;
					u32 pix = part(tavro_logo_red[v], p.var.red) |
						  part(tavro_logo_green[v], p.var.green) |
						  part(tavro_logo_blue[v], p.var.blue);
					store(p.screen_base + y * p.next_line + x * bytes, pix);
				}
			done_any = true;
		}
	}
	if (info->fbops->fb_direct_draw)
		info->fbops->fb_direct_draw(info, 0);
	// Rounded up to whole text rows: 80 pixels at font height 16 are 5 rows, at height 22 they are
	// 4.
	return done_any ? (80 + p.fontheight - 1) / p.fontheight : 0;
}

} // namespace

void fbcon_cursor(vc *c, int mode)
{
	display &p = fb_display_of(c);
	int y = c->cursor_y;
	if (mode & CM_SOFTBACK) {
		mode &= ~CM_SOFTBACK;
		// In a scrolled-back view the cursor's row lies softback_lines lower. With 25 rows, row 20
		// and 3 lines back it is drawn at row 23; with 5 lines back it is off the screen and gets
		// erased.
		if (softback_lines) {
			if (y + softback_lines >= (int)c->rows)
				mode = CM_ERASE;
			else
				y += softback_lines;
		}
	} else if (softback_lines) {
		fbcon_set_origin(c);
	}
	if (p.dispsw->cursor) {
		p.cursor_x = c->cursor_x;
		p.cursor_y = y;
		p.dispsw->cursor(&p, mode, p.cursor_x, fbcon_real_y(p, y));
		return;
	}
	// Nothing to do when the cursor is already in the wanted state at the same place.
	if ((mode == CM_ERASE) == !cursor_on && p.cursor_x == c->cursor_x && p.cursor_y == y)
		return;
	// Cleared first so the timer cannot blink while the old cell is restored and the position
	// changes.
	cursor_on = 0;
	if (cursor_drawn)
		draw_revc(p, p.cursor_x, p.cursor_y);
	p.cursor_x = c->cursor_x;
	p.cursor_y = y;
	switch (mode) {
	case CM_ERASE: cursor_drawn = 0; break;
	case CM_DRAW:
	case CM_MOVE:
		// cursor_drawn still tells whether the old cell was inverted: if so the new one is
		// inverted at once, so a moving cursor does not vanish. Otherwise the timer shows it at
		// its next call.
		if (cursor_drawn)
			draw_revc(p, p.cursor_x, p.cursor_y);
		vbl_cursor_cnt = 1;
		cursor_on = 1;
		break;
	}
}

void fbcon_setup(int con, int init, int logo)
{
	display &p = fb_display[con];
	vc *c = p.conp;
	fb_info *info = p.fb;
	if (con != fg_console || (info->flags & 1) || p.type == FB_TYPE_TEXT)
		logo = 0;
	p.var.xoffset = p.var.yoffset = 0;
	p.yscroll = 0;
	if (con == fg_console && p.type != FB_TYPE_TEXT)
		fbcon_softback_setup(c);
	int charcnt = 256;
	fbcon_free_font(&p);
	// Takes over the font of the first other console on the same device, if the drawing operations
	// support its width. Bit w - 1 of the mask stands for width w, so width 8 tests 0x80.
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		display &q = fb_display[i];
		if (i == con || !q.conp || q.fb != info || !q.fontdata)
			continue;
		if (p.dispsw->fontwidth_mask & (1u << (q.fontwidth - 1))) {
			p.fontwidth = q.fontwidth;
			p.fontheight = q.fontheight;
			p.fontwidthlog = q.fontwidthlog;
			p.fontheightlog = q.fontheightlog;
			p.fontdata = q.fontdata;
			p.userfont = q.userfont;
			if (p.userfont) {
				// A user font is shared, not copied; the count records one more display that uses
				// it.
				FNTREFCOUNT(p.fontdata)++;
				charcnt = FNTCHARCNT(p.fontdata);
			}
			con_copy_unimap(con, i);
		}
		break;
	}
	if (!p.fontdata) {
		const builtin_font *f = nullptr;
		if (info->fontname[0])
			f = fbcon_find_font(info->fontname);
		if (!f)
			f = fbcon_get_default_font(p.var.xres, p.var.yres);
		p.fontwidth = f->width;
		p.fontheight = f->height;
		p.fontdata = const_cast<u8 *>(f->data);
		p.userfont = 0;
		fbcon_font_widths(&p);
	}
	if (!(p.dispsw->fontwidth_mask & (1u << (p.fontwidth - 1)))) {
		printk("<3>fbcon_setup: No support for fontwidth %d\n", p.fontwidth);
		// The display gets the dummy operations, so the calls through dispsw below still find a
		// table.
		p.dispsw = &fbcon_dummy;
	}
	if (p.dispsw->set_font)
		p.dispsw->set_font(&p, p.fontwidth, p.fontheight);
	if (!(p.scrollmode & SCROLL_YFIXED)) {
		auto divides = [](unsigned a, unsigned b) { return a && !(b % a); };
		u16 m;
		// Wrapping needs a virtual height of whole text rows, such as 960 lines at height 16, and
		// a step that divides the font height. Panning needs at least one spare row. Failing both,
		// pixels are moved or, with SCROLL_YNOMOVE, the text is redrawn.
		if (divides(p.ywrapstep, p.fontheight) && divides(p.fontheight, p.var.yres_virtual))
			m = SCROLL_YWRAP;
		else if (divides(p.ypanstep, p.fontheight) &&
			 p.var.yres_virtual >= p.var.yres + p.fontheight)
			m = SCROLL_YPAN;
		else if (p.scrollmode & SCROLL_YNOMOVE)
			m = SCROLL_YREDRAW;
		else
			m = SCROLL_YMOVE;
		p.scrollmode = (p.scrollmode & ~SCROLL_YMASK) | m;
	}
	unsigned old_cols = c->columns, old_rows = c->rows;
	unsigned nr_cols = p.var.xres / p.fontwidth, nr_rows = p.var.yres / p.fontheight;

	// Room for the logo at the top: the bottom rows of text are saved when the new screen has
	// room for them below the old one; otherwise the text stays where it is.
	u16 *save = nullptr;
	if (logo) {
		logo_lines = (p.fontheight + 79) / p.fontheight;
		u16 *q = c->origin + old_rows * old_cols;
		int step = logo_lines * old_cols;
		bool blank = true;
		// Looks for text in the last logo_lines rows, which the move down would overwrite.
		for (u16 *r = q - step; r < q; r++)
			if (*r != c->erase_cell) {
				blank = false;
				break;
			}
		if (!blank && nr_rows >= old_rows + logo_lines) {
			save = static_cast<u16 *>(kmalloc(logo_lines * nr_cols * 2, gfp_kernel));
			if (save) {
				for (int i = 0; i < logo_lines * (int)nr_cols; i++)
					save[i] = c->erase_cell;
				unsigned n = old_cols < nr_cols ? old_cols : nr_cols;
				for (int i = 0; i < logo_lines; i++)
					memcpy(save + i * nr_cols, q - step + i * old_cols, n * 2);
			}
		}
		if (blank || save) {
			// From the bottom up: the rows move down by logo_lines.
			for (int r = (int)old_rows - logo_lines - 1; r >= 0; r--)
				memmove(c->origin + (r + logo_lines) * old_cols, c->origin + r * old_cols,
					old_cols * 2);
			// With saved rows the cursor is moved later, after the resize, when its cell address
			// can be worked out from the new width.
			if (!save) {
				c->cursor_y += logo_lines;
				c->cursor_cell += logo_lines * old_cols;
			}
		}
		for (int i = 0; i < logo_lines * (int)old_cols; i++)
			c->origin[i] = c->erase_cell;
	}
	if (init) {
		c->columns = nr_cols;
		c->rows = nr_rows;
	}
	p.vrows = p.var.yres_virtual / p.fontheight;
	// The part row at the bottom of the screen needs lines below the last text row. With yres 600,
	// yres_virtual 1200 and height 16, 8 lines are needed but 0 are left over, so 75 rows become
	// 74.
	if ((p.var.yres % p.fontheight) && (p.var.yres_virtual % p.fontheight < p.var.yres % p.fontheight))
		p.vrows--;
	c->set_flag(VC_COLOUR_CAPABLE, p.var.bits_per_pixel != 1);
	c->pointer_mask = c->flag(VC_COLOUR_CAPABLE) ? 0x7700 : 0x0800;
	if (charcnt == 256) {
		c->font_high_mask = 0;
		p.fgshift = 8;
		p.bgshift = 12;
		p.charmask = 0xff;
	} else {
		c->font_high_mask = 0x100;
		// A 512-character font takes a ninth bit for the character, so the attribute bits and
		// their masks and shifts move up by one.
		if (c->flag(VC_COLOUR_CAPABLE))
			c->pointer_mask <<= 1;
		p.fgshift = 9;
		p.bgshift = 13;
		p.charmask = 0x1ff;
	}
	if (p.dispsw == &fbcon_dummy)
		printk("<4>fbcon_setup: type %d (aux %d, depth %d) not supported\n", p.type, p.type_aux,
		       p.var.bits_per_pixel);
	p.dispsw->setup(&p);
	p.fgcol = p.var.bits_per_pixel > 2 ? 7 : (1 << p.var.bits_per_pixel) - 1;
	p.bgcol = 0;
	if (!init) {
		if (c->columns != nr_cols || c->rows != nr_rows) {
			vc_resize(nr_rows, nr_cols, con, con);
		} else if (con_is_visible(c) && fbcon_text_mode(c)) {
			if (p.dispsw->clear_margins)
				p.dispsw->clear_margins(c, &p, 0);
			redraw_screen(con, 0);
		}
		if (save) {
			// Saved rows go directly below the old screen's height, where the rest of the moved
			// text ends. This must follow the resize, since they are laid out at the new width.
			memcpy(c->origin + old_rows * c->columns, save, logo_lines * nr_cols * 2);
			c->cursor_y += logo_lines;
			c->cursor_cell = c->origin + c->cursor_y * c->columns + c->cursor_x;
			kfree(save);
		}
	}
	if (logo) {
		// Only a request: fbcon_switch draws the logo. The raised region_top keeps scrolling text
		// below it.
		logo_shown = -2;
		c->region_top = logo_lines;
	}
	if (con == fg_console && softback_buf)
		fbcon_softback_fix_end(c);
}

// For drawing operations that cannot clear or move by themselves (none of this system's):
// a clear by writing spaces, and a move inside one row by redrawing the cells that differ.
void fbcon_redraw_clear(vc *c, display *p, int sy, int sx, int height, int width)
{
	for (int y = 0; y < height; y++)
		for (int x = 0; x < width; x++)
			fbcon_putc(c, ' ', sy + y, sx + x);
	(void)p;
}

void fbcon_redraw_bmove(display *p, int sy, int sx, int dy, int dx, int h, int w)
{
	vc *c = p->conp;
	// Only moves within a row can be redrawn this way, because just that row's shifted cells are
	// compared.
	if (sy != dy)
		panic("fbcon_redraw_bmove width sy != dy\n");
	// The console core has moved the cells already: the buffer cell at x + (dx - sx) holds
	// what the screen shows at x.
	for (int row = dy; row < dy + h; row++) {
		u16 *line = c->origin + row * c->columns;
		u16 *s = line + dx, *start = s, *le = s + w;
		int x = dx;
		u16 attr = 1;
		for (; s < le; s++) {
			u16 cell = *s;
			if (attr != (cell & 0xff00)) {
				if (s > start) {
					draw_row(c, *p, start, s - start, row, x);
					x += s - start;
					start = s;
				}
				attr = cell & 0xff00;
			}
			// The buffer column that holds what the screen still shows at this cell's column.
			// Outside the moved span it says nothing about the screen, so the cell is drawn.
			int shown = (s - line) + (dx - sx);
			if (shown >= dx && shown < dx + w && line[shown] == cell) {
				if (s > start)
					draw_row(c, *p, start, s - start, row, x);
				x += s - start + 1;
				start = s + 1;
			}
		}
		if (s > start)
			draw_row(c, *p, start, s - start, row, x);
	}
}

int fbcon_changevar(int con)
{
	// Displays without a console are skipped. With init 0, fbcon_setup resizes or redraws the
	// console for the new mode.
	if (fb_display[con].conp)
		fbcon_setup(con, 0, 0);
	return 0;
}

int fbcon_set_origin(vc *c)
{
	// Scrolls forward by as many lines as the view is back, which returns to the live text; a
	// blanked console is left alone.
	if (softback_lines && !console_blanked)
		fbcon_scrolldelta(c, softback_lines);
	return 0;
}

// The table's address also serves as identity: the blink timer compares a console's backend with
// it.
const console_switch fb_con = {
	.con_startup = fbcon_startup,
	.con_init = fbcon_init,
	.con_deinit = fbcon_deinit,
	.con_clear = fbcon_clear,
	.con_putc = fbcon_putc,
	.con_putcs = fbcon_putcs,
	.con_cursor = fbcon_cursor,
	.con_scroll = fbcon_scroll,
	.con_bmove = fbcon_bmove,
	.con_switch = fbcon_switch,
	.con_blank = fbcon_blank,
	.con_font_op = fbcon_font_op,
	.con_set_palette = fbcon_set_palette,
	.con_scrolldelta = fbcon_scrolldelta,
	.con_set_origin = fbcon_set_origin,
	.con_save_screen = nullptr,
	.con_build_attr = nullptr,
	.con_invert_region = fbcon_invert_region,
	.con_screen_pos = fbcon_screen_pos,
	.con_getxy = fbcon_getxy,
};
