// Figures of the panel's console: drawing a whole 30x40 screen of text, scrolling it by one
// line of changed text, and the plain copy of the visible frame memory they are measured against.
#include "kbench.h"

#include <tavro/fb.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/vt_kern.h>

namespace {

// Console 0, the one the panel shows, filled with 40 lines of text that each differ from the
// next in their line number, with a second attribute in every fourth line.
void fill_screen(vc &c, unsigned first)
{
	for (unsigned r = 0; r < c.rows; r++) {
		char line[31];
		snprintf(line, sizeof(line), "line %04u of the bench text..", first + r);
		for (unsigned x = 0; x < c.columns; x++) {
			u16 attr = (r % 4 == 0 && x >= 10 && x < 20) ? 0x1e00 : 0x0700;
			c.origin[r * c.columns + x] = attr | (u8)line[x];
		}
	}
}

bool panel_console(vc *&c)
{
	c = vc_cons[0];
	return c && c->backend == &fb_con && c->columns == 30 && c->rows == 40;
}

} // namespace

KBENCH(fbcon_draw_screen)
{
	vc *c;
	if (!panel_console(c))
		return 0;
	acquire_console_sem();
	fill_screen(*c, 0);
	u32 n = kbench_calls(8, [&] { do_update_region(0, c->origin, c->rows * c->columns); });
	release_console_sem();
	return n;
}

// A scroll by one line of the whole screen (redrawn: only the cells that differ from the line
// below), less the refill of the buffer that each round needs.
KBENCH(fbcon_scroll_line)
{
	vc *c;
	if (!panel_console(c))
		return 0;
	acquire_console_sem();
	fill_screen(*c, 0);
	do_update_region(0, c->origin, c->rows * c->columns);
	unsigned first = 0;
	u32 both = kbench_calls(16, [&] {
		fill_screen(*c, ++first);
		scrup(0, 0, c->rows, 1);
	});
	u32 refill = kbench_calls(16, [&] { fill_screen(*c, ++first); });
	release_console_sem();
	return both > refill ? both - refill : 0;
}

// The yardstick: the visible 240x320 pixels copied line by line from RAM into frame memory,
// one word load and one word store per two pixels.
KBENCH(fb_copy_visible)
{
	vc *c;
	if (!panel_console(c))
		return 0;
	display &p = fb_display[0];
	u32 *src = static_cast<u32 *>(kmalloc(p.var.xres * 2, gfp_kernel));
	if (!src)
		return 0;
	memset(src, 0x5a, p.var.xres * 2);
	unsigned words = p.var.xres / 2;
	u32 n = kbench_calls(8, [&] {
		for (unsigned y = 0; y < p.var.yres; y++) {
			volatile u32 *d = reinterpret_cast<u32 *>(p.screen_base + y * p.next_line);
			for (unsigned i = 0; i < words; i++)
				d[i] = src[i];
		}
	});
	kfree(src);
	return n;
}
