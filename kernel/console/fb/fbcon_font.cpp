// The frame-buffer console's fonts: reading a console's font, loading a user font (shared by
// reference count, identical loads detected), choosing a built-in font by name, copying another
// console's font, and the cell rewrite between 256- and 512-glyph fonts.
#include "fbcon.h"

#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/slab.h>
#include <tavro/string.h>

namespace {

// Bytes per stored glyph row: 1 up to 8 pixels, 2 up to 16, 4 beyond.
unsigned stored_row_bytes(unsigned w)
{
	return w <= 8 ? 1 : w <= 16 ? 2 : 4;
}

void free_block(u8 *data)
{
	kfree(data - FONT_EXTRA_WORDS * sizeof(s32));
}

int fbcon_get_font(vc *c, console_font_op *op)
{
	display &p = fb_display_of(c);
	op->width = p.fontwidth;
	op->height = p.fontheight;
	op->charcount = p.charmask == 0x1ff ? 512 : 256;
	if (!op->data)
		return 0;
	u8 *data = reinterpret_cast<u8 *>(static_cast<unsigned long>(op->data));
	const u8 *src = p.fontdata;
	unsigned h = p.fontheight, w = p.fontwidth;
	unsigned out_row = (w + 7) / 8, rb = stored_row_bytes(w);
	for (unsigned i = 0; i < op->charcount; i++) {
		u8 *g = data + i * 32 * out_row;
		memset(g, 0, 32 * out_row);
		for (unsigned r = 0; r < h; r++)
			memcpy(g + r * out_row, src + r * rb, out_row);
		src += h * rb;
	}
	return 0;
}

// Installs font data on one console; the console keeps its old font when the width cannot be
// drawn.
int fbcon_do_set_font(int unit, console_font_op *op, u8 *data, int userfont)
{
	display &p = fb_display[unit];
	vc *c = p.conp;
	unsigned w = op->width, h = op->height;
	if (!(p.dispsw->fontwidth_mask & (1u << (w - 1)))) {
		// Only a block this request made and nobody uses: an identical font found loaded
		// elsewhere is that console's.
		if (userfont && op->op != KD_FONT_OP_COPY && !FNTREFCOUNT(data))
			free_block(data);
		return -ENXIO;
	}
	if (con_is_visible(c) && softback_lines)
		fbcon_set_origin(c);
	bool resize = w != p.fontwidth || h != p.fontheight;
	u8 *old = p.userfont ? p.fontdata : nullptr;
	int cnt = userfont ? FNTCHARCNT(data) : 256;
	p.fontdata = data;
	if ((p.userfont = userfont))
		FNTREFCOUNT(data)++;
	p.fontwidth = w;
	p.fontheight = h;
	bool colour = c->flag(VC_COLOUR_CAPABLE);
	if (c->font_high_mask == 0x100 && cnt == 256) {
		c->font_high_mask = 0;
		if (colour)
			c->pointer_mask >>= 1;
		p.fgshift--;
		p.bgshift--;
		p.charmask = 0xff;
		if (colour) {
			u16 *q = c->origin;
			for (unsigned i = 0; i < c->screen_buffer_bytes / 2; i++, q++)
				*q = ((*q & 0xfe00) >> 1) | (*q & 0xff);
			c->erase_cell = ((c->erase_cell & 0xfe00) >> 1) | (c->erase_cell & 0xff);
			c->attribute >>= 1;
		}
	} else if (!c->font_high_mask && cnt == 512) {
		c->font_high_mask = 0x100;
		if (colour)
			c->pointer_mask <<= 1;
		p.fgshift++;
		p.bgshift++;
		p.charmask = 0x1ff;
		u16 *q = c->origin;
		for (unsigned i = 0; i < c->screen_buffer_bytes / 2; i++, q++)
			*q = colour ? ((*q & 0xff00) << 1) | (*q & 0xff) : *q & 0xfeff;
		c->erase_cell = colour ? ((c->erase_cell & 0xff00) << 1) | (c->erase_cell & 0xff)
				       : c->erase_cell & 0xfeff;
		if (colour)
			c->attribute <<= 1;
	}
	fbcon_font_widths(&p);
	if (resize) {
		p.var.xoffset = p.var.yoffset = 0;
		p.yscroll = 0;
		p.vrows = p.var.yres_virtual / h;
		if ((p.var.yres % h) && (p.var.yres_virtual % h < p.var.yres % h))
			p.vrows--;
		if (!(p.scrollmode & SCROLL_YFIXED)) {
			auto divides = [](unsigned a, unsigned b) { return a && !(b % a); };
			u16 m;
			if (divides(p.ywrapstep, h) && divides(h, p.var.yres_virtual))
				m = SCROLL_YWRAP;
			else if (divides(p.ypanstep, h) && p.var.yres_virtual >= p.var.yres + h)
				m = SCROLL_YPAN;
			else if (p.scrollmode & SCROLL_YNOMOVE)
				m = SCROLL_YREDRAW;
			else
				m = SCROLL_YMOVE;
			p.scrollmode = (p.scrollmode & ~SCROLL_YMASK) | m;
		}
		vc_resize(p.var.yres / h, p.var.xres / w, unit, unit);
		if (con_is_visible(c) && softback_buf)
			fbcon_softback_fix_end(c);
	} else if (con_is_visible(c) && fbcon_text_mode(c)) {
		if (p.dispsw->clear_margins)
			p.dispsw->clear_margins(c, &p, 0);
		redraw_screen(unit, 0);
	}
	if (old && --FNTREFCOUNT(old) == 0)
		free_block(old);
	return 0;
}

int fbcon_set_font(vc *c, console_font_op *op)
{
	unsigned w = op->width, h = op->height, cnt = op->charcount;
	if (w < 1 || w > 32 || (cnt != 256 && cnt != 512))
		return -EINVAL;
	if (h < 1 || h > 32)
		return -EINVAL;
	unsigned rb = stored_row_bytes(w);
	unsigned size = cnt * h * rb;
	u8 *block = static_cast<u8 *>(kmalloc(size + FONT_EXTRA_WORDS * sizeof(s32), gfp_kernel));
	if (!block)
		return -ENOMEM;
	u8 *data = block + FONT_EXTRA_WORDS * sizeof(s32);
	FNTSIZE(data) = size;
	FNTCHARCNT(data) = cnt;
	FNTREFCOUNT(data) = 0;
	const u8 *in = reinterpret_cast<const u8 *>(static_cast<unsigned long>(op->data));
	unsigned in_row = (w + 7) / 8;
	u8 *out = data;
	for (unsigned i = 0; i < cnt; i++) {
		const u8 *g = in + i * 32 * in_row;
		for (unsigned r = 0; r < h; r++) {
			memcpy(out, g + r * in_row, in_row);
			if (rb > in_row)
				memset(out + in_row, 0, rb - in_row);
			out += rb;
		}
	}
	u32 sum = 0;
	for (unsigned i = 0; i < size / 4; i++)
		sum += reinterpret_cast<const u32 *>(data)[i];
	FNTCHKSUM(data) = (s32)sum;
	// An identical font already loaded is shared instead.
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		display &q = fb_display[i];
		if (!q.conp || !q.userfont || !q.fontdata)
			continue;
		// The same bytes make the same font only at the same height (and so the same
		// glyph count): 512 glyphs of 8 lines are 256 of 16 as data.
		if (FNTCHKSUM(q.fontdata) == (s32)sum && FNTSIZE(q.fontdata) == (s32)size &&
		    q.fontwidth == w && q.fontheight == h && FNTCHARCNT(q.fontdata) == (s32)cnt &&
		    !memcmp(q.fontdata, data, size)) {
			kfree(block);
			data = q.fontdata;
			break;
		}
	}
	return fbcon_do_set_font(c->number, op, data, 1);
}

int fbcon_set_def_font(vc *c, console_font_op *op)
{
	display &p = fb_display_of(c);
	const builtin_font *f;
	if (!op->data) {
		f = fbcon_get_default_font(p.var.xres, p.var.yres);
	} else {
		char name[32];
		long n = strncpy_from_user(name, user_ptr<const char>(op->data), sizeof(name) - 1);
		if (n < 0)
			return -EFAULT;
		name[n] = '\0';
		if (!(f = fbcon_find_font(name)))
			return -ENOENT;
	}
	op->width = f->width;
	op->height = f->height;
	return fbcon_do_set_font(c->number, op, const_cast<u8 *>(f->data), 0);
}

int fbcon_copy_font(vc *c, console_font_op *op)
{
	int h = (int)op->height;
	if (h < 0 || !vc_cons_allocated(h))
		return -ENOTTY;
	if (h == c->number)
		return 0;
	display &src = fb_display[h], &p = fb_display_of(c);
	// A console that is not on a frame-buffer display (another back end has it) has no font
	// here to copy: its display holds none, and installing none would draw from address 0.
	if (!src.conp || !src.fontdata)
		return -ENOTTY;
	if (src.fontdata == p.fontdata)
		return 0;
	op->width = src.fontwidth;
	op->height = src.fontheight;
	return fbcon_do_set_font(c->number, op, src.fontdata, src.userfont);
}

} // namespace

int fbcon_font_op(vc *c, console_font_op *op)
{
	switch (op->op) {
	case KD_FONT_OP_SET: return fbcon_set_font(c, op);
	case KD_FONT_OP_GET: return fbcon_get_font(c, op);
	case KD_FONT_OP_SET_DEFAULT: return fbcon_set_def_font(c, op);
	case KD_FONT_OP_COPY: return fbcon_copy_font(c, op);
	default: return -ENOSYS;
	}
}

void fbcon_free_font(display *p)
{
	if (p->userfont && p->fontdata && --FNTREFCOUNT(p->fontdata) == 0)
		free_block(p->fontdata);
	p->fontdata = nullptr;
	p->userfont = 0;
}

void fbcon_font_widths(display *p)
{
	auto lg = [](unsigned v) -> u16 {
		for (u16 i = 2; i <= 6; i++)
			if (v == 1u << i)
				return i;
		return 0;
	};
	p->fontwidthlog = lg(p->fontwidth);
	p->fontheightlog = lg(p->fontheight);
}
