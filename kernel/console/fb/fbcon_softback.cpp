// The frame-buffer console's scroll-back: a ring of the rows that left the top of the
// foreground console, shown by redrawing the screen from the ring; or, on a device that scrolls
// by hardware wrap or pan, by moving the visible window back over frame memory.
#include "fbcon.h"

#include <tavro/errno.h>
#include <tavro/slab.h>
#include <tavro/string.h>

int fbcon_softback_size = 32768;
unsigned long softback_buf, softback_curr, softback_in, softback_top, softback_end;
int softback_lines;

namespace {

unsigned long origin_of(vc *c)
{
	return reinterpret_cast<unsigned long>(c->origin);
}

bool in_ring(unsigned long a)
{
	return a >= softback_buf && a < softback_end;
}

// A view address: softback_in stands for the live screen's first row.
unsigned long view_start(vc *c, unsigned long a)
{
	return a == softback_in ? origin_of(c) : a;
}

// The next row of a view: through the ring, wrapping at its end, and on into the live buffer.
unsigned long view_step(vc *c, unsigned long a)
{
	bool ring = in_ring(a);
	a += c->row_bytes;
	if (ring) {
		if (a == softback_end)
			a = softback_buf;
		if (a == softback_in)
			a = origin_of(c);
	}
	return a;
}

// Redraws the screen for the view that now starts at softback_curr, drawing only the runs of
// cells that differ from the old view's (which started at old); nothing is written to a buffer.
void redraw_softback(vc *c, display &p, unsigned long old)
{
	unsigned long s = view_start(c, softback_curr), d = view_start(c, old);
	int rows = c->rows, cols = c->columns;
	int fit = p.fontwidth ? (int)(p.next_line / (p.fontwidth * 2)) : 0;
	for (int line = 0; line < rows; line++, s = view_step(c, s), d = view_step(c, d)) {
		const u16 *sp = reinterpret_cast<const u16 *>(s);
		const u16 *dp = reinterpret_cast<const u16 *>(d);
		int start = 0;
		u16 attr = 1;
		int yy = fbcon_real_y(p, line);
		auto flush = [&](int to) {
			int n = to - start;
			if (start + n > fit)
				n = fit - start;
			if (n > 0 && line < p.vrows)
				p.dispsw->putcs(c, &p, sp + start, n, yy, start);
		};
		for (int x = 0; x < cols; x++) {
			u16 cell = sp[x];
			if (attr != (cell & 0xff00)) {
				flush(x);
				start = x;
				attr = cell & 0xff00;
			}
			if (cell == dp[x]) {
				flush(x);
				start = x + 1;
			}
		}
		flush(cols);
	}
}

} // namespace

void fbcon_softback_setup(vc *c)
{
	if (fbcon_softback_size) {
		if (!softback_buf) {
			softback_buf = reinterpret_cast<unsigned long>(kmalloc(fbcon_softback_size,
										gfp_kernel));
			if (!softback_buf) {
				fbcon_softback_size = 0;
				softback_top = 0;
			}
		}
	} else {
		if (softback_buf)
			kfree(reinterpret_cast<void *>(softback_buf));
		softback_buf = 0;
		softback_top = 0;
	}
	if (softback_buf)
		softback_in = softback_top = softback_curr = softback_buf;
	softback_lines = 0;
}

void fbcon_softback_fix_end(vc *c)
{
	int l = fbcon_softback_size / c->row_bytes;
	if (l > 5)
		softback_end = softback_buf + l * c->row_bytes;
	else
		softback_top = 0; // a ring of five rows or fewer is not used
}

void fbcon_softback_reset(vc *c)
{
	if (softback_lines)
		fbcon_set_origin(c);
	softback_top = softback_curr = softback_in = softback_buf;
	softback_lines = 0;
	fbcon_softback_fix_end(c);
}

void fbcon_softback_note(vc *c, int t, int count)
{
	u16 *p = c->origin + t * c->columns;
	while (count--) {
		memcpy(reinterpret_cast<void *>(softback_in), p, c->row_bytes);
		p += c->columns;
		softback_in += c->row_bytes;
		if (softback_in == softback_end)
			softback_in = softback_buf;
		if (softback_in == softback_top) {
			softback_top += c->row_bytes;
			if (softback_top == softback_end)
				softback_top = softback_buf;
		}
	}
	softback_curr = softback_in;
}

int fbcon_scrolldelta(vc *c, int lines)
{
	int unit = c->number;
	display &p = fb_display[unit];
	if (softback_top) {
		if (unit != fg_console || !fbcon_text_mode(c) || !lines)
			return 0;
		if (logo_shown >= 0) {
			vc *l = vc_cons[logo_shown];
			if (l && (int)l->region_top == logo_lines && l->region_bottom == l->rows)
				l->region_top = 0;
			if (logo_shown == unit) {
				// The rows the logo pushed into the ring come back to the top.
				unsigned long q = softback_in;
				int i;
				for (i = 0; i < logo_lines; i++) {
					if (q == softback_top)
						break;
					if (q == softback_buf)
						q = softback_end;
					q -= c->row_bytes;
					memcpy(c->origin + (logo_lines - 1 - i) * c->columns,
					       reinterpret_cast<void *>(q), c->row_bytes);
				}
				softback_in = softback_curr = q;
				update_region(unit, c->origin, logo_lines * c->columns);
			}
			logo_shown = -1;
		}
		fbcon_cursor(c, CM_ERASE | CM_SOFTBACK);
		// Never further back than the ring holds, so that the target address cannot wrap
		// around the address space for a huge request.
		int ring_rows = (softback_end - softback_buf) / c->row_bytes;
		if (lines < -ring_rows)
			lines = -ring_rows;
		unsigned long old = softback_curr;
		long delta = lines;
		unsigned long n = softback_curr + delta * (long)c->row_bytes;
		softback_lines -= lines;
		if (delta < 0) {
			if (softback_curr < softback_top && n < softback_buf) {
				n += softback_end - softback_buf;
				if (n < softback_top) {
					softback_lines -= (softback_top - n) / c->row_bytes;
					n = softback_top;
				}
			} else if (softback_curr >= softback_top && n < softback_top) {
				softback_lines -= (softback_top - n) / c->row_bytes;
				n = softback_top;
			}
		} else {
			if (softback_curr > softback_in && n >= softback_end) {
				n += softback_buf - softback_end;
				if (n > softback_in) {
					n = softback_in;
					softback_lines = 0;
				}
			} else if (softback_curr <= softback_in && n > softback_in) {
				n = softback_in;
				softback_lines = 0;
			}
		}
		if (n != softback_curr) {
			softback_curr = n;
			redraw_softback(c, p, old);
		}
		fbcon_cursor(c, CM_DRAW | CM_SOFTBACK);
		return 0;
	}
	if (!scrollback_phys_max)
		return -ENOSYS;
	int old = scrollback_current;
	scrollback_current -= lines;
	if (scrollback_current < 0)
		scrollback_current = 0;
	else if (scrollback_current > scrollback_max)
		scrollback_current = scrollback_max;
	if (scrollback_current == old)
		return 0;
	if (!p.can_soft_blank && (console_blanked || !fbcon_text_mode(c) || !lines))
		return 0;
	fbcon_cursor(c, CM_ERASE);
	int offset = p.yscroll - scrollback_current;
	int limit = p.vrows;
	switch (p.scrollmode & SCROLL_YMASK) {
	case SCROLL_YWRAP: p.var.vmode |= FB_VMODE_YWRAP; break;
	case SCROLL_YPAN:
		limit -= c->rows;
		p.var.vmode &= ~FB_VMODE_YWRAP;
		break;
	}
	if (offset < 0)
		offset += limit;
	else if (offset >= limit)
		offset -= limit;
	p.var.xoffset = 0;
	p.var.yoffset = offset * p.fontheight;
	p.fb->updatevar(unit, p.fb);
	if (!scrollback_current)
		fbcon_cursor(c, CM_DRAW);
	return 0;
}

u16 *fbcon_screen_pos(vc *c, int offset)
{
	if (c->number != fg_console || !softback_lines)
		return reinterpret_cast<u16 *>(reinterpret_cast<u8 *>(c->origin) + offset);
	int line = offset / c->row_bytes;
	if (line >= softback_lines)
		return reinterpret_cast<u16 *>(reinterpret_cast<u8 *>(c->origin) + offset -
					       softback_lines * c->row_bytes);
	unsigned long p = softback_curr + offset;
	if (p >= softback_end)
		p += softback_buf - softback_end;
	return reinterpret_cast<u16 *>(p);
}

unsigned long fbcon_getxy(vc *c, unsigned long pos, int *px, int *py)
{
	int x, y;
	unsigned long ret;
	unsigned long org = origin_of(c), end = reinterpret_cast<unsigned long>(c->screen_end);
	if (pos >= org && pos < end) {
		unsigned long offset = (pos - org) / 2;
		x = offset % c->columns;
		y = offset / c->columns;
		if (c->number == fg_console)
			y += softback_lines;
		ret = pos + (c->columns - x) * 2;
	} else if (c->number == fg_console && softback_lines) {
		unsigned long offset = pos - softback_curr;
		if (pos < softback_curr)
			offset += softback_end - softback_buf;
		offset /= 2;
		x = offset % c->columns;
		y = offset / c->columns;
		ret = pos + (c->columns - x) * 2;
		if (ret == softback_end)
			ret = softback_buf;
		if (ret == softback_in)
			ret = org;
	} else {
		x = y = 0;
		ret = org;
	}
	if (px)
		*px = x;
	if (py)
		*py = y;
	return ret;
}

void fbcon_invert_region(vc *c, u16 *p, int count)
{
	while (count--) {
		u16 a = *p;
		if (!c->flag(VC_COLOUR_CAPABLE))
			a ^= 0x0800;
		else if (c->font_high_mask == 0x100)
			a = (a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4);
		else
			a = (a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4);
		*p++ = a;
		unsigned long q = reinterpret_cast<unsigned long>(p);
		if (q == softback_end)
			p = reinterpret_cast<u16 *>(softback_buf);
		if (q == softback_in)
			p = c->origin;
	}
}
