// The virtual consoles: their tables, allocation, resizing and release, the hand-over between
// back ends, the console terminal driver of major 4, the kernel-message console, blanking with
// its timer, the palette and the console-specific terminal ioctl.
#include <asm/uaccess.h>
#include <tavro/bootmem.h>
#include <tavro/errno.h>
#include <tavro/init.h>
#include <tavro/keyboard.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/task.h>
#include <tavro/timer.h>
#include <tavro/tqueue.h>
#include <tavro/tty.h>
#include <tavro/user.h>
#include <tavro/vt_kern.h>

// Keeps the console tables and takes a console through its life: vc_allocate, or con_init at boot,
// provides the memory, visual_init binds a back end, vc_init sets the starting state and
// vc_disallocate frees it. set_console, scrollback and scrollfront just note a request, which
// console_callback carries out in task context under the console lock. Blanking runs on one timer
// whose function is changed to the step due next: blank, power down or unblank. Terminal output
// enters through con_write and kernel messages through vt_console_print.
vc *vc_cons[MAX_NR_CONSOLES];
vt_state *vt_cons[MAX_NR_CONSOLES];
const console_switch *con_driver_map[MAX_NR_CONSOLES];
const console_switch *conswitchp;
vc *master_display_fg;
int fg_console, last_console;

int printable, kmsg_redirect, console_blanked;
int blankinterval = 60000, vesa_off_interval, vesa_blank_mode;
// Console numbers start at 0, so -1 stands for no wanted switch. scrollback_delta sums the
// requests not yet carried out, negative for backwards.
int want_console = -1, scrollback_delta, do_poke_blanked_console;
int (*console_blank_hook)(int);

const u8 color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
int default_red[16] = {0, 170, 0, 170, 0, 170, 0, 170, 85, 255, 85, 255, 85, 255, 85, 255};
int default_grn[16] = {0, 0, 170, 85, 0, 0, 170, 170, 85, 85, 255, 255, 85, 85, 255, 255};
int default_blu[16] = {0, 0, 0, 0, 170, 170, 170, 170, 85, 85, 85, 85, 255, 255, 255, 255};

namespace {
void blank_screen(unsigned long);
}
timer console_timer = TIMER_INITIALIZER(blank_screen, 0, 0);

namespace {

void console_callback(void *);
tq_entry console_callback_tq = {{nullptr, nullptr}, 0, console_callback, nullptr};

tty_driver console_driver;
int console_refcount;
// Handed to the terminal layer as the driver's table; vc_resize reads it to find a console's
// terminal, if there is one.
tty_struct *console_table[MAX_NR_CONSOLES];
termios *console_termios[MAX_NR_CONSOLES], *console_termios_locked[MAX_NR_CONSOLES];

void set_default_palette(vc &c)
{
	for (int i = 0, k = 0; i < 16; i++) {
		c.palette[k++] = default_red[i];
		c.palette[k++] = default_grn[i];
		c.palette[k++] = default_blu[i];
	}
}

} // namespace

bool vc_cons_allocated(unsigned n)
{
	return n < MAX_NR_CONSOLES && vc_cons[n];
}

// Serves new consoles and changes of back end. The fields set before con_init are defaults that it
// may override; the sizes after it are derived from the rows and columns it leaves, so on a zeroed
// console it has to set both.
void visual_init(int n, int first)
{
	vc &c = *vc_cons[n];
	c.backend = con_driver_map[n] ? con_driver_map[n] : conswitchp;
	c.number = n;
	c.display_slot = &master_display_fg;
	c.unimap_slot = &c.unimap;
	c.unimap = 0;
	c.font_high_mask = 0;
	c.pointer_mask = 0;
	c.set_flag(VC_COLOUR_CAPABLE, false);
	c.backend->con_init(&c, first);
	if (!c.pointer_mask)
		c.pointer_mask = c.flag(VC_COLOUR_CAPABLE) ? 0x7700 : 0x0800;
	c.saved_pointer_mask = c.pointer_mask;
	c.row_bytes = 2 * c.columns;
	c.screen_buffer_bytes = c.rows * c.row_bytes;
}

void vc_init(int n, unsigned rows, unsigned columns, int clear)
{
	vc &c = *vc_cons[n];
	c.columns = columns;
	c.rows = rows;
	c.row_bytes = 2 * columns;
	c.screen_buffer_bytes = rows * c.row_bytes;
	set_origin(n);
	c.cursor_cell = c.origin;
	reset_vc(n);
	// reset_vc leaves the palette alone in an interrupt, so the colours are loaded here in any
	// case.
	set_default_palette(c);
	c.default_colour = 0x07;
	c.underline_colour = 0x0f;
	c.half_colour = 0x08;
	init_waitqueue_head(&vt_cons[n]->paste_wait);
	reset_terminal(n, clear);
}

// An existing console counts as success. con_open and the ioctls call this with the console lock
// held. visual_init has to come before the buffer, since it works out screen_buffer_bytes, and
// vc_init after it, since the origin lies in the buffer.
int vc_allocate(unsigned n)
{
	if (n >= MAX_NR_CONSOLES)
		return -ENXIO;
	if (vc_cons[n])
		return 0;
	auto *a = static_cast<vc_alloc *>(kmalloc(sizeof(vc_alloc), gfp_kernel));
	if (!a)
		return -ENOMEM;
	memset(a, 0, sizeof(*a));
	vc_cons[n] = &a->d;
	vt_cons[n] = &a->vt;
	visual_init(n, 1);
	if (!*vc_cons[n]->unimap_slot)
		con_set_default_unimap(n);
	a->d.screen_buffer = static_cast<u16 *>(kmalloc(a->d.screen_buffer_bytes, gfp_kernel));
	if (!a->d.screen_buffer) {
		con_free_unimap(n);
		kfree(a);
		vc_cons[n] = nullptr;
		vt_cons[n] = nullptr;
		return -ENOMEM;
	}
	a->d.set_flag(VC_BUFFER_OWNED, true);
	vc_init(n, a->d.rows, a->d.columns, 1);
	return 0;
}

// Works in two passes, so that running out of memory leaves every console at its old size: first a
// buffer for each console whose size differs, then the moves. Zero rows or columns stand for those
// of the foreground console.
int vc_resize(unsigned rows, unsigned columns, unsigned first, unsigned last)
{
	unsigned cc = columns ? columns : vc_cons[fg_console]->columns;
	unsigned ll = rows ? rows : vc_cons[fg_console]->rows;
	// Larger sizes would not fit the 16-bit fields that users keep of them, and the buffer
	// size must not wrap.
	if (cc > VC_MAX_SIZE || ll > VC_MAX_SIZE || (u64)cc * ll * 2 > 0x7fffffff)
		return -EINVAL;
	// Bytes per row and per screen at two bytes a cell: 80 columns by 25 rows give 160 and 4000.
	unsigned sr = 2 * cc, ss = sr * ll;
	if (last >= MAX_NR_CONSOLES)
		last = MAX_NR_CONSOLES - 1;
	u16 *newbuf[MAX_NR_CONSOLES] = {};
	bool any = false;
	for (unsigned i = first; i <= last; i++) {
		if (!vc_cons_allocated(i) || (vc_cons[i]->columns == cc && vc_cons[i]->rows == ll))
			continue;
		newbuf[i] = static_cast<u16 *>(kmalloc(ss, gfp_user));
		if (!newbuf[i]) {
			for (unsigned j = first; j < i; j++)
				kfree(newbuf[j]);
			return -ENOMEM;
		}
		any = true;
	}
	if (!any)
		return 0;
	for (unsigned i = first; i <= last; i++) {
		if (!newbuf[i])
			continue;
		if (!vc_cons_allocated(i)) {
			kfree(newbuf[i]);
			continue;
		}
		vc &c = *vc_cons[i];
		// The selection's highlight and pointer come off the cells before they move: taken
		// off after the move, at the old offsets, they would invert other cells (or cells
		// past a smaller buffer) and write into the old buffer once it is freed.
		if ((int)i == sel_cons)
			clear_selection();
		// The cell under a software cursor goes over as text: the cursor may stand on
		// another cell (or a dropped one) after the move, where hiding it would write
		// this cell's text.
		drop_softcursor(i);
		unsigned oll = c.rows, osr = c.row_bytes;
		u16 *old_origin = c.origin, *old_end = c.screen_end;
		c.rows = ll;
		c.columns = cc;
		c.row_bytes = sr;
		c.screen_buffer_bytes = ss;
		update_attr(i);
		const u8 *src = reinterpret_cast<const u8 *>(old_origin);
		// With fewer rows the top ones are dropped and the bottom ones kept: going from 50 to 25
		// rows of 160 bytes, the copy starts 25 * 160 = 4000 bytes in.
		if (oll > ll)
			src += (oll - ll) * osr;
		u8 *dst = reinterpret_cast<u8 *>(newbuf[i]);
		u8 *end = dst + ss;
		// Only the width common to both sizes is copied; erase_cell fills the rest of wider rows
		// and any rows left over at the bottom.
		unsigned rlth = osr < sr ? osr : sr;
		while (src < reinterpret_cast<const u8 *>(old_end) && dst < end) {
			memcpy(dst, src, rlth);
			for (unsigned k = rlth; k < sr; k += 2)
				*reinterpret_cast<u16 *>(dst + k) = c.erase_cell;
			src += osr;
			dst += sr;
		}
		for (; dst < end; dst += 2)
			*reinterpret_cast<u16 *>(dst) = c.erase_cell;
		// The first buffer of console 0 is boot memory, which kfree cannot take. Its replacement
		// comes from kmalloc, so the flag is set from here on.
		if (c.flag(VC_BUFFER_OWNED))
			kfree(c.screen_buffer);
		c.screen_buffer = newbuf[i];
		c.set_flag(VC_BUFFER_OWNED, true);
		set_origin(i);
		c.region_top = 0;
		c.region_bottom = c.rows;
		gotoxy(i, c.cursor_x, c.cursor_y);
		save_cur(i);
		tty_struct *tty = console_table[i];
		if (tty) {
			// The process group is told only if the size differs from the one its terminal already
			// holds.
			if ((tty->winsize.ws_row != ll || tty->winsize.ws_col != cc) && tty->pgrp > 0)
				kill_pg(tty->pgrp, SIGWINCH, 1);
			tty->winsize = {(u16)ll, (u16)cc, 0, 0};
		}
		if (con_is_visible(&c))
			redraw_screen(i, 0);
	}
	return 0;
}

// Takes the console lock itself, so the caller must not hold it, and must have made sure that the
// console is not in use. The back end and the Unicode map are released first, while the vc still
// exists.
void vc_disallocate(unsigned n)
{
	acquire_console_sem();
	if (vc_cons_allocated(n)) {
		vc *c = vc_cons[n];
		c->backend->con_deinit(c);
		// The console's share of its Unicode map goes with it, or a map of its own would
		// be lost and a shared one stay counted as shared.
		con_free_unimap(n);
		if (c->flag(VC_BUFFER_OWNED))
			kfree(c->screen_buffer);
		// The cast gives the allocated address only while the vc is the first member of vc_alloc.
		// Console 0 lies in boot memory and is not passed to kfree.
		if (n)
			kfree(reinterpret_cast<vc_alloc *>(c));
		vc_cons[n] = nullptr;
	}
	release_console_sem();
}

// Gives the consoles first to last to another back end. A null description from con_startup stops
// this before anything has changed. The map is set for consoles that do not exist yet too, so
// visual_init finds the back end when they are created.
void take_over_console(const console_switch *sw, int first, int last, int deflt)
{
	const char *desc = sw->con_startup();
	if (!desc)
		return;
	if (deflt)
		conswitchp = sw;
	int j = -1;
	for (int i = first; i <= last; i++) {
		con_driver_map[i] = sw;
		if (!vc_cons[i] || !vc_cons[i]->backend)
			continue;
		vc &c = *vc_cons[i];
		j = i;
		// The old back end has to save the visible screen before con_deinit ends its hold on the
		// display.
		if (con_is_visible(&c) && c.backend->con_save_screen)
			c.backend->con_save_screen(&c);
		bool old_colour = c.flag(VC_COLOUR_CAPABLE);
		c.backend->con_deinit(&c);
		visual_init(i, 0);
		update_attr(i);
		if (old_colour != c.flag(VC_COLOUR_CAPABLE))
			clear_buffer_attributes(i);
		if (con_is_visible(&c))
			redraw_screen(i, 0);
	}
	printk("Console: switching ");
	if (!deflt)
		printk("consoles %d-%d ", first + 1, last + 1);
	if (j >= 0)
		printk("to %s %s %dx%d\n", vc_cons[j]->flag(VC_COLOUR_CAPABLE) ? "colour" : "mono",
		       desc, vc_cons[j]->columns, vc_cons[j]->rows);
	else
		printk("to %s\n", desc);
}

// Consoles set up after this fall back on conswitchp; running ones keep their back end pointer
// until visual_init runs again.
void give_up_console(const console_switch *sw)
{
	for (auto &d : con_driver_map)
		if (d == sw)
			d = nullptr;
}

void scrollback(int lines)
{
	// Zero lines mean half a screen, 12 for 25 rows. Requests made before the callback runs add up
	// to one scroll.
	scrollback_delta -= lines ? lines : (int)vc_cons[fg_console]->rows / 2;
	schedule_console_callback();
}

void scrollfront(int lines)
{
	scrollback_delta += lines ? lines : (int)vc_cons[fg_console]->rows / 2;
	schedule_console_callback();
}

// --- deferred work, switching ---------------------------------------------------------------

void schedule_console_callback()
{
	schedule_task(&console_callback_tq);
}

void set_console(int n)
{
	want_console = n;
	schedule_console_callback();
}

namespace {
void console_callback(void *)
{
	acquire_console_sem();
	if (want_console >= 0) {
		if (want_console != fg_console && vc_cons_allocated(want_console)) {
			hide_cursor(fg_console);
			change_console(want_console);
		}
		// Cleared even if the console does not exist or the switch now waits for a process;
		// otherwise each later callback would try it again.
		want_console = -1;
	}
	if (do_poke_blanked_console) {
		do_poke_blanked_console = 0;
		poke_blanked_console();
	}
	if (scrollback_delta) {
		vc &c = *vc_cons[fg_console];
		clear_selection();
		// In graphics mode the request is thrown away, not kept for later.
		if (vt_cons[fg_console]->mode == 0)
			c.backend->con_scrolldelta(&c, scrollback_delta);
		scrollback_delta = 0;
	}
	release_console_sem();
}
} // namespace

// --- blanking -------------------------------------------------------------------------------

namespace {

void unblank_screen_t(unsigned long)
{
	unblank_screen();
}

// Second stage of blanking, run vesa_off_interval after the first. Modes 0 to 2 go on to a deeper
// level here; mode 3 was already given level 3 + 1 = 4 by timer_do_blank_screen, so nothing is
// left to do.
void vesa_powerdown_screen(unsigned long)
{
	console_timer.function = unblank_screen_t;
	vc &c = *vc_cons[fg_console];
	switch (vesa_blank_mode) {
	case 0: c.backend->con_blank(&c, 2); break;
	case 1:
	case 2: c.backend->con_blank(&c, 4); break;
	}
}

// Blanks the foreground console, once: a second call returns at the first test. Entering graphics
// saves the text and hands over the display without touching the timer; otherwise the timer is set
// up for the next stage.
void timer_do_blank_screen(int entering_gfx, int from_timer)
{
	if (console_blanked)
		return;
	int n = fg_console;
	vc &c = *vc_cons[n];
	if (entering_gfx) {
		hide_cursor(n);
		if (c.backend->con_save_screen)
			c.backend->con_save_screen(&c);
		c.backend->con_blank(&c, -1);
		// Stored plus one, so that blanking console 0 also gives a nonzero value.
		console_blanked = n + 1;
		set_origin(n);
		return;
	}
	if (vt_cons[n]->mode == 1) {
		console_blanked = n + 1;
		return;
	}
	hide_cursor(n);
	// Called from the timer, it has already expired. In other calls it may still be pending and
	// would fire on a blanked screen.
	if (!from_timer)
		del_timer(&console_timer);
	if (vesa_off_interval) {
		console_timer.function = vesa_powerdown_screen;
		mod_timer(&console_timer, jiffies + vesa_off_interval);
	} else {
		console_timer.function = unblank_screen_t;
	}
	if (c.backend->con_save_screen)
		c.backend->con_save_screen(&c);
	int r = c.backend->con_blank(&c, 1);
	console_blanked = n + 1;
	if (r)
		set_origin(n);
	// A nonzero answer from the hook means that it has dealt with the display, and the deeper
	// level is skipped.
	if (console_blank_hook && console_blank_hook(1))
		return;
	if (vesa_blank_mode)
		c.backend->con_blank(&c, vesa_blank_mode + 1);
}

void blank_screen(unsigned long)
{
	timer_do_blank_screen(0, 1);
}

} // namespace

void do_blank_screen(int entering_gfx)
{
	timer_do_blank_screen(entering_gfx, 0);
}

void unblank_screen()
{
	if (!console_blanked)
		return;
	if (!vc_cons_allocated(fg_console)) {
		printk("unblank_screen: tty %d not allocated ??\n", fg_console + 1);
		return;
	}
	// In graphics mode the screen stays marked as blanked. Callers that return to text therefore
	// have to store the new mode before they call this.
	if (vt_cons[fg_console]->mode == 1)
		return;
	console_timer.function = blank_screen;
	if (blankinterval)
		mod_timer(&console_timer, jiffies + blankinterval);
	console_blanked = 0;
	if (console_blank_hook)
		console_blank_hook(0);
	set_palette(fg_console);
	vc &c = *vc_cons[fg_console];
	if (c.backend->con_blank(&c, 0))
		redraw_screen(fg_console, 0);
	set_cursor(fg_console);
}

// Restarts the idle countdown. If the screen is blanked, the timer is made to expire at once, so
// the unblanking runs from the timer and not in the caller, which may be in the middle of printing
// a message.
void poke_blanked_console()
{
	del_timer(&console_timer);
	if (!vt_cons[fg_console] || vt_cons[fg_console]->mode == 1)
		return;
	if (console_blanked) {
		console_timer.function = unblank_screen_t;
		mod_timer(&console_timer, jiffies);
	} else if (blankinterval) {
		mod_timer(&console_timer, jiffies + blankinterval);
	}
}

namespace {
void set_vesa_blanking(unsigned long arg)
{
	s8 mode;
	if (get_user(mode, user_ptr<const s8>(arg + 1)))
		return;
	// The cast sends negative values out of range too: -1 becomes 255, which is above 3, so the
	// mode falls back to 0.
	vesa_blank_mode = (u8)mode <= 3 ? mode : 0;
}
} // namespace

// --- palette --------------------------------------------------------------------------------

void set_palette(int n)
{
	// In graphics mode the hardware colours are left to the process; unblank_screen loads the
	// palette when text returns.
	if (vt_cons[n]->mode != 1)
		vc_cons[n]->backend->con_set_palette(vc_cons[n], color_table);
}

void reset_palette(int n)
{
	set_default_palette(*vc_cons[n]);
	set_palette(n);
}

int con_set_cmap(unsigned long arg)
{
	u8 colours[48];
	// A table that cannot be read changes nothing.
	if (copy_from_user(colours, user_ptr<const void>(arg), sizeof(colours)))
		return -EFAULT;
	// The 48 bytes are red, green and blue for each of 16 colours. They become the defaults for
	// new consoles and replace the palette of every existing one.
	for (int i = 0, k = 0; i < 16; i++) {
		default_red[i] = colours[k++];
		default_grn[i] = colours[k++];
		default_blu[i] = colours[k++];
	}
	for (int i = 0; i < MAX_NR_CONSOLES; i++)
		if (vc_cons_allocated(i)) {
			set_default_palette(*vc_cons[i]);
			set_palette(i);
		}
	return 0;
}

int con_get_cmap(unsigned long arg)
{
	u8 colours[48];
	for (int i = 0, k = 0; i < 16; i++) {
		colours[k++] = default_red[i];
		colours[k++] = default_grn[i];
		colours[k++] = default_blu[i];
	}
	return copy_to_user(user_ptr<void>(arg), colours, sizeof(colours)) ? -EFAULT : 0;
}

// --- fonts ---------------------------------------------------------------------------------

int con_font_op(int n, console_font_op *op)
{
	constexpr unsigned MAX_FONT_CHARS = 512, MAX_FONT_SIZE = 65536;
	if (vt_cons[n]->mode == KD_GRAPHICS)
		return -EINVAL;
	vc *c = vc_cons[n];
	unsigned size;
	bool old_style = op->flags & 0x80000000u;
	if (op->op == KD_FONT_OP_SET) {
		if (!op->data || op->charcount > MAX_FONT_CHARS)
			return -EINVAL;
		if (!op->height) {
			if (!old_style)
				return -EINVAL;
			// Guess the height from the last row that any glyph uses.
			int h = 32;
			// Looks from row 32 upwards at one byte per row, which suits glyphs 8 wide. If no
			// glyph uses rows 17 to 32 but one uses row 16, the height is 16; an entirely blank
			// font is refused.
			for (; h > 0; h--) {
				bool used = false;
				for (unsigned i = 0; i < op->charcount && !used; i++) {
					u8 b;
					if (get_user(b, user_ptr<const u8>(op->data + 32 * i + h - 1)))
						return -EFAULT;
					used = b;
				}
				if (used)
					break;
			}
			if (!h)
				return -EINVAL;
			op->height = h;
		}
		if (op->width > 32 || op->height > 32)
			return -EINVAL;
		// Each glyph takes 32 rows whatever its height: 256 glyphs 8 wide need 1 * 32 * 256 = 8192
		// bytes.
		size = (op->width + 7) / 8 * 32 * op->charcount;
		if (size > MAX_FONT_SIZE)
			return -ENOSPC;
	} else if (op->op == KD_FONT_OP_GET) {
		// The font's size is unknown until the back end answers, so there is room for the largest:
		// 4 * 32 * 512 = 65536 bytes.
		size = MAX_FONT_SIZE;
	} else {
		// Setting the default font or copying one draws too: under the console lock, as the
		// other font paths.
		acquire_console_sem();
		int r = c->backend->con_font_op(c, op);
		release_console_sem();
		return r;
	}
	u32 user_data = op->data;
	u8 *buf = nullptr;
	if (user_data) {
		buf = static_cast<u8 *>(kmalloc(size, gfp_kernel));
		if (!buf)
			return -ENOMEM;
		if (op->op == KD_FONT_OP_SET &&
		    copy_from_user(buf, user_ptr<const void>(user_data), size)) {
			kfree(buf);
			return -EFAULT;
		}
		// A back end that fills in less than the size asked for (the placeholder fills in
		// nothing) must not hand the user what the allocator left in the buffer.
		if (op->op == KD_FONT_OP_GET)
			memset(buf, 0, size);
		// The back end works on the kernel buffer. The user's address is put back after the call,
		// because KDFONTOP copies the whole structure out again.
		op->data = (u32)(unsigned long)buf;
	}
	// The back end overwrites op with the real font's dimensions, so the caller's limits are kept
	// for the comparison below.
	console_font_op asked = *op;
	acquire_console_sem();
	int r = c->backend->con_font_op(c, op);
	release_console_sem();
	op->data = user_data;
	if (!r && op->op == KD_FONT_OP_GET) {
		unsigned got = (op->width + 7) / 8 * 32 * op->charcount;
		if (user_data && op->charcount > asked.charcount)
			r = -ENOSPC;
		else if (old_style) {
			// Old-style callers have no field for the width and so can take only fonts 8 wide. A
			// height of 0 sets no limit of their own, but 32 rows remain the maximum.
			if (op->width != 8)
				r = -EIO;
			else if ((asked.height && op->height > asked.height) || op->height > 32)
				r = -ENOSPC;
		} else if (op->width > asked.width || op->height > asked.height) {
			r = -ENOSPC;
		}
		if (!r && user_data && copy_to_user(user_ptr<void>(user_data), buf, got))
			r = -EFAULT;
	}
	kfree(buf);
	return r;
}

// --- the console-specific terminal ioctl ----------------------------------------------------

int tioctavro(tty_struct *tty, unsigned long arg)
{
	if (tty->driver.type != TTY_DRIVER_TYPE_CONSOLE)
		return -EINVAL;
	if (current->tty != tty && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	u8 type;
	// The first byte selects the function and parameters follow it; functions 6 and 7 write their
	// answer over that same byte.
	if (get_user(type, user_ptr<const u8>(arg)))
		return -EFAULT;
	int ret = 0;
	switch (type) {
	case 2:
		acquire_console_sem();
		ret = set_selection(arg, tty, 1);
		release_console_sem();
		return ret;
	case 3: return paste_selection(tty);
	case 4: unblank_screen(); return 0;
	case 5: return sel_loadlut(arg);
	case 6: {
		u8 s = shift_state;
		return put_user(s, user_ptr<u8>(arg));
	}
	case 7: {
		u8 m = mouse_reporting();
		return put_user(m, user_ptr<u8>(arg));
	}
	case 10: set_vesa_blanking(arg); return 0;
	case 11: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		s8 data;
		if (get_user(data, user_ptr<const s8>(arg + 1)))
			return -EFAULT;
		// A negative console would make every message go nowhere.
		if (data < 0)
			return -EINVAL;
		// Console number plus one, with 0 for the foreground: 3 sends the messages to index 2.
		kmsg_redirect = data;
		return 0;
	}
	case 12: return fg_console;
	default: return -EINVAL;
	}
}

// --- the console terminal driver ------------------------------------------------------------

namespace {

int con_open(tty_struct *tty, file *)
{
	unsigned n = MINOR(tty->device) - tty->driver.minor_start;
	acquire_console_sem();
	int err = vc_allocate(n);
	if (!err) {
		vt_cons[n]->number = n;
		tty->driver_data = vt_cons[n];
		// A size already set on the terminal is kept; only an empty one is filled in from the
		// console.
		if (!tty->winsize.ws_row && !tty->winsize.ws_col) {
			tty->winsize.ws_row = vc_cons[n]->rows;
			tty->winsize.ws_col = vc_cons[n]->columns;
		}
	}
	release_console_sem();
	if (!err && tty->count == 1)
		vcs_make_devfs(n, 0);
	return err;
}

// Acts on the last close, when the count is still 1. The console and its text stay allocated;
// clearing driver_data makes con_flush_chars and con_unthrottle pass it by.
void con_close(tty_struct *tty, file *)
{
	if (tty->count != 1)
		return;
	vcs_make_devfs(MINOR(tty->device) - tty->driver.minor_start, 1);
	tty->driver_data = nullptr;
}

void con_flush_chars(tty_struct *tty)
{
	// Taking the console lock can sleep, which an interrupt must not do.
	if (in_interrupt())
		return;
	acquire_console_sem();
	if (tty->driver_data)
		set_cursor(static_cast<vt_state *>(tty->driver_data)->number);
	release_console_sem();
}

int con_write(tty_struct *tty, int from_user, const u8 *buf, int count)
{
	int n = do_con_write(tty, from_user, buf, count);
	con_flush_chars(tty);
	return n;
}

void con_put_char(tty_struct *tty, u8 ch)
{
	if (in_interrupt())
		return;
	do_con_write(tty, 0, &ch, 1);
}

int con_write_room(tty_struct *tty)
{
	// Output is drawn at once and not queued, so the room is a constant unless the terminal is
	// stopped.
	return (tty->ctrl & TTY_STOPPED) ? 0 : 4096;
}

int con_chars_in_buffer(tty_struct *)
{
	return 0;
}

void con_throttle(tty_struct *) {}

void con_unthrottle(tty_struct *tty)
{
	if (tty->driver_data)
		wake_up_interruptible(&static_cast<vt_state *>(tty->driver_data)->paste_wait);
}

void vc_stop(tty_struct *tty)
{
	int n = MINOR(tty->device) - 1;
	if (vc_cons_allocated(n))
		kbd_set_scroll_led(n, true);
}

void vc_start(tty_struct *tty)
{
	int n = MINOR(tty->device) - 1;
	if (vc_cons_allocated(n))
		kbd_set_scroll_led(n, false);
}

// --- the kernel-message console ---

void vt_console_print(console *, const char *b, unsigned count)
{
	// Guards against re-entry: a message printed while one is being drawn is dropped here.
	// Interrupts are off just for the test and set, not for the drawing.
	static volatile unsigned long printing;
	{
		irq_guard g;
		if (!printable || printing)
			return;
		printing = 1;
	}
	int n = kmsg_redirect && vc_cons_allocated(kmsg_redirect - 1) ? kmsg_redirect - 1 : fg_console;
	if (vc_cons_allocated(n) && vt_cons[n]->mode == 0) {
		vc &c = *vc_cons[n];
		if (n == fg_console)
			hide_cursor(n);
		// Characters go into the buffer at once but are drawn in runs. start and pending describe
		// the run; col is the column of the next character, while cursor_x stays at the run's
		// first column until put moves it.
		u16 *start = c.cursor_cell;
		unsigned pending = 0, col = c.cursor_x;
		auto put = [&] {
			if (con_is_visible(&c))
				c.backend->con_putcs(&c, start, pending, c.cursor_y, c.cursor_x);
			c.cursor_x += pending;
			// With 80 columns, a run that ends in column 79 moves cursor_x to 80; one is taken off
			// to keep it on the last cell.
			if (c.flag(VC_WRAP_PENDING))
				c.cursor_x--;
			pending = 0;
		};
		while (count--) {
			u8 ch = *b++;
			if (ch == 10 || ch == 13 || ch == 8 || c.flag(VC_WRAP_PENDING)) {
				if (pending)
					put();
				if (ch == 8) {
					if (c.cursor_x) {
						c.cursor_x--;
						c.set_flag(VC_WRAP_PENDING, false);
					}
					c.cursor_cell = c.origin + c.cursor_y * c.columns + c.cursor_x;
					start = c.cursor_cell;
					col = c.cursor_x;
					continue;
				}
				// A newline, or a character after a full row, moves down a line; a carriage return
				// does not. The cell is then worked out again from origin and row, as the line
				// feed can change them.
				if (ch != 13)
					lf(n);
				c.cursor_x = 0;
				c.set_flag(VC_WRAP_PENDING, false);
				c.cursor_cell = c.origin + c.cursor_y * c.columns;
				start = c.cursor_cell;
				col = 0;
				if (ch == 10 || ch == 13)
					continue;
			}
			*c.cursor_cell = (c.attribute << 8) + ch;
			pending++;
			// The wrap is put off until another character comes, so a full row followed by a
			// newline does not leave an empty line.
			if (col == c.columns - 1) {
				c.set_flag(VC_WRAP_PENDING, true);
			} else {
				c.cursor_cell++;
				col++;
			}
		}
		if (pending)
			put();
		if (c.cursor_x >= c.columns) {
			c.cursor_x = c.columns - 1;
			c.set_flag(VC_WRAP_PENDING, true);
		}
		set_cursor(n);
		if (!oops_in_progress)
			poke_blanked_console();
	}
	printing = 0;
}

u16 vt_console_device(console *c)
{
	return MKDEV(TTY_MAJOR, c->index ? c->index : fg_console + 1);
}

// CON_PRINTBUFFER makes register_console replay the messages logged before this console existed.
console vt_console_driver = {
	"tty", vt_console_print, nullptr, vt_console_device, keyboard_wait_for_keypress,
	[](console *) { unblank_screen(); }, nullptr, CON_PRINTBUFFER, -1, 0, nullptr,
};

} // namespace

// Runs before kmalloc can be used, so console 0 gets its structures and buffer from boot memory.
// Without a working back end no driver is registered and no console is created.
void __init con_init()
{
	const char *desc = conswitchp ? conswitchp->con_startup() : nullptr;
	if (!desc) {
		fg_console = 0;
		return;
	}
	tty_driver &d = console_driver;
	memset(&d, 0, sizeof(d));
	d.magic = TTY_DRIVER_MAGIC;
	d.name = "vc/%d";
	d.name_base = 1;
	d.major = TTY_MAJOR;
	d.minor_start = 1;
	d.num = MAX_NR_CONSOLES;
	d.type = TTY_DRIVER_TYPE_CONSOLE;
	d.init_termios = tty_std_termios;
	d.flags = TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW | TTY_DRIVER_NO_DEVFS;
	d.refcount = &console_refcount;
	d.table = console_table;
	d.termios = console_termios;
	d.termios_locked = console_termios_locked;
	d.open = con_open;
	d.close = con_close;
	d.write = con_write;
	d.write_room = con_write_room;
	d.put_char = con_put_char;
	d.flush_chars = con_flush_chars;
	d.chars_in_buffer = con_chars_in_buffer;
	d.ioctl = vt_ioctl;
	d.stop = vc_stop;
	d.start = vc_start;
	d.throttle = con_throttle;
	d.unthrottle = con_unthrottle;
	if (tty_register_driver(&d))
		panic("Couldn't register console driver\n");

	if (blankinterval)
		mod_timer(&console_timer, jiffies + blankinterval);

	auto *a = static_cast<vc_alloc *>(__alloc_bootmem(sizeof(vc_alloc), 16, 0));
	memset(a, 0, sizeof(*a));
	vc_cons[0] = &a->d;
	vt_cons[0] = &a->vt;
	visual_init(0, 1);
	vc &c = a->d;
	c.screen_buffer = static_cast<u16 *>(__alloc_bootmem(c.screen_buffer_bytes, 16, 0));
	c.set_flag(VC_BUFFER_OWNED, false);
	// The screen is cleared only if the back end cannot save it; otherwise the text left from
	// booting is kept and taken over by con_save_screen below.
	vc_init(0, c.rows, c.columns, !c.backend->con_save_screen);

	fg_console = 0;
	master_display_fg = &c;
	set_origin(0);
	if (c.backend->con_save_screen)
		c.backend->con_save_screen(&c);
	gotoxy(0, c.cursor_x, c.cursor_y);
	csi_J(0, 0);
	redraw_screen(0, 0);
	printk("Console: %s %s %dx%d", c.flag(VC_COLOUR_CAPABLE) ? "colour" : "mono", desc,
	       c.columns, c.rows);
	// Has to be set before register_console, or vt_console_print would discard the replayed
	// messages.
	printable = 1;
	printk("\n");
	register_console(&vt_console_driver);
}

void con_init_devfs()
{
	// TTY_DRIVER_NO_DEVFS keeps tty_register_driver from making these nodes, so they are made here
	// for minors 1 upwards.
	for (int i = 0; i < MAX_NR_CONSOLES; i++)
		tty_register_devfs(&console_driver, 8, console_driver.minor_start + i);
}
