// Drawing text into packed 16-bit frame memory: two pixels per aligned 32-bit word, the pixel
// pairs of a glyph row looked up in a four-entry table, colours from the display's 16 pixel
// values.
#include <tavro/fb.h>

namespace {

// Two glyph bits (the left pixel's as bit 1) to a pair of pixels, the left one in the low half.
constexpr u32 tab_cfb16[] = {0x00000000, 0xffff0000, 0x0000ffff, 0xffffffff};

// Cells of the drawable widths start a multiple of 8 bytes into a line, so these accesses are
// aligned as long as screen_base and next_line are.
inline u32 *word_at(u8 *p)
{
	return reinterpret_cast<u32 *>(p);
}

// yy is a display row with any wrap offset already added, as fbcon_real_y gives it; nothing here
// checks the bounds.
u8 *cell_addr(display *p, int yy, int xx)
{
	return p->screen_base + yy * p->fontheight * p->next_line + xx * p->fontwidth * 2;
}

struct colours {
	u32 fg, bg, eor;
};
// Multiplying by 0x10001 copies a 16-bit pixel into both halves of a word. The shifts come from
// the display because fbcon_do_set_font moves them by one when the glyph number grows to nine
// bits.
colours cell_colours(display *p, u16 c)
{
	const u16 *table = static_cast<const u16 *>(p->dispsw_data);
	u32 fg = table[(c >> p->fgshift) & 15] * 0x10001u;
	u32 bg = table[(c >> p->bgshift) & 15] * 0x10001u;
	return {fg, bg, fg ^ bg};
}

// One glyph at dest; widths 4, 8, 12 and 16 only (the caller checked).
void draw_glyph(display *p, u8 *dest, unsigned g, const colours &k)
{
	unsigned h = p->fontheight, w = p->fontwidth;
	unsigned long b = p->next_line;
	// In each word, a set mask half gives eor ^ bg, which is fg, and a clear half leaves bg. Bits
	// 10 select 0x0000ffff, so the low pixel is fg and the high one bg.
	if (w <= 8) {
		const u8 *cdat = p->fontdata + g * h;
		for (unsigned r = 0; r < h; r++, dest += b) {
			u8 bits = *cdat++;
			u32 *d = word_at(dest);
			d[0] = (tab_cfb16[bits >> 6] & k.eor) ^ k.bg;
			d[1] = (tab_cfb16[(bits >> 4) & 3] & k.eor) ^ k.bg;
			if (w == 8) {
				d[2] = (tab_cfb16[(bits >> 2) & 3] & k.eor) ^ k.bg;
				d[3] = (tab_cfb16[bits & 3] & k.eor) ^ k.bg;
			}
		}
	} else {
		// Rows wider than 8 pixels are stored as two bytes, hence the doubled glyph offset; width
		// 12 uses only the top four bits of the second byte.
		const u8 *cdat = p->fontdata + g * h * 2;
		for (unsigned r = 0; r < h; r++, dest += b) {
			u8 b0 = *cdat++, b1 = *cdat++;
			u32 *d = word_at(dest);
			d[0] = (tab_cfb16[b0 >> 6] & k.eor) ^ k.bg;
			d[1] = (tab_cfb16[(b0 >> 4) & 3] & k.eor) ^ k.bg;
			d[2] = (tab_cfb16[(b0 >> 2) & 3] & k.eor) ^ k.bg;
			d[3] = (tab_cfb16[b0 & 3] & k.eor) ^ k.bg;
			d[4] = (tab_cfb16[b1 >> 6] & k.eor) ^ k.bg;
			d[5] = (tab_cfb16[(b1 >> 4) & 3] & k.eor) ^ k.bg;
			if (w == 16) {
				d[6] = (tab_cfb16[(b1 >> 2) & 3] & k.eor) ^ k.bg;
				d[7] = (tab_cfb16[b1 & 3] & k.eor) ^ k.bg;
			}
		}
	}
}

bool drawable_width(unsigned w)
{
	return w == 4 || w == 8 || w == 12 || w == 16;
}

// width counts pixels, stride bytes. A width of 7 takes one pass of the loop for four pixels, one
// word for two, and a half word for the last.
void rectfill(u8 *dest, int width, int height, u32 pixel, unsigned long stride)
{
	u32 v = pixel * 0x10001u;
	for (; height-- > 0; dest += stride) {
		u32 *d = word_at(dest);
		for (int i = width / 4; i > 0; i--) {
			*d++ = v;
			*d++ = v;
		}
		if (width & 2)
			*d++ = v;
		if (width & 1)
			*reinterpret_cast<u16 *>(d) = (u16)v;
	}
}

// Without a console, colour 0 of the table is used.
u32 erase_pixel(vc *c, display *p)
{
	const u16 *table = static_cast<const u16 *>(p->dispsw_data);
	return table[c ? (c->erase_cell >> p->bgshift) & 15 : 0];
}

// An overlapping-safe byte move that goes by 32-bit words when both ends share an alignment.
void move_bytes(u8 *dst, const u8 *src, unsigned long n)
{
	if (dst < src) {
		// Aligning takes at most three bytes, so requiring 8 keeps n from running below zero
		// before the word loop.
		if (n >= 8 && (((unsigned long)dst ^ (unsigned long)src) & 3) == 0) {
			if ((unsigned long)dst & 1) {
				*dst++ = *src++;
				n--;
			}
			if ((unsigned long)dst & 2) {
				*reinterpret_cast<u16 *>(dst) = *reinterpret_cast<const u16 *>(src);
				dst += 2, src += 2, n -= 2;
			}
			for (; n >= 4; n -= 4, dst += 4, src += 4)
				*word_at(dst) = *reinterpret_cast<const u32 *>(src);
		}
		while (n--)
			*dst++ = *src++;
	} else {
		// With dst at or above src the copy runs from the end down, so overlapping source bytes
		// are read before they are overwritten.
		dst += n;
		src += n;
		if (n >= 8 && (((unsigned long)dst ^ (unsigned long)src) & 3) == 0) {
			if ((unsigned long)dst & 1) {
				*--dst = *--src;
				n--;
			}
			if ((unsigned long)dst & 2) {
				dst -= 2, src -= 2, n -= 2;
				*reinterpret_cast<u16 *>(dst) = *reinterpret_cast<const u16 *>(src);
			}
			for (; n >= 4; n -= 4) {
				dst -= 4, src -= 4;
				*word_at(dst) = *reinterpret_cast<const u32 *>(src);
			}
		}
		while (n--)
			*--dst = *--src;
	}
}

void fbcon_cfb16_bmove(display *p, int sy, int sx, int dy, int dx, int height, int width)
{
	unsigned long b = p->next_line, rowbytes = b * p->fontheight;
	// Full-width rows that fill the line stride exactly are contiguous in memory, so one move does
	// them all.
	if (!sx && !dx && (unsigned long)width * p->fontwidth * 2 == b) {
		move_bytes(p->screen_base + dy * rowbytes, p->screen_base + sy * rowbytes,
			   height * rowbytes);
		return;
	}
	unsigned cw = p->fontwidth * 2;
	sx *= cw;
	dx *= cw;
	unsigned long wbytes = (unsigned long)width * cw;
	int lines = height * p->fontheight;
	// Lines go top down when moving up and bottom up when moving down, so no source line is
	// overwritten before it is copied; move_bytes handles overlap within a line.
	if (dy < sy || (dy == sy && dx < sx)) {
		u8 *src = p->screen_base + sy * rowbytes + sx, *dst = p->screen_base + dy * rowbytes + dx;
		for (; lines-- > 0; src += b, dst += b)
			move_bytes(dst, src, wbytes);
	} else {
		u8 *src = p->screen_base + (sy + height) * rowbytes + sx - b;
		u8 *dst = p->screen_base + (dy + height) * rowbytes + dx - b;
		for (; lines-- > 0; src -= b, dst -= b)
			move_bytes(dst, src, wbytes);
	}
}

void fbcon_cfb16_clear(vc *c, display *p, int sy, int sx, int height, int width)
{
	u8 *dest = cell_addr(p, sy, sx);
	int lines = height * p->fontheight;
	int pixels = width * (p->fontwidth / 4) * 4;
	u32 bg = erase_pixel(c, p);
	// When the cleared width equals the stride, the block is filled as one long line, so the
	// stride of 0 is never needed.
	if ((unsigned long)pixels * 2 == p->next_line)
		rectfill(dest, pixels * lines, 1, bg, 0);
	else
		rectfill(dest, pixels, lines, bg, p->next_line);
}

void fbcon_cfb16_putc(vc *, display *p, int c, int yy, int xx)
{
	if (!drawable_width(p->fontwidth))
		return;
	draw_glyph(p, cell_addr(p, yy, xx), c & p->charmask, cell_colours(p, (u16)c));
}

void fbcon_cfb16_putcs(vc *, display *p, const u16 *s, int count, int yy, int xx)
{
	if (!drawable_width(p->fontwidth) || count <= 0)
		return;
	// The first cell's colours serve the whole run, so callers must split text where the attribute
	// changes, as redraw_softback does.
	colours k = cell_colours(p, *s);
	u8 *dest = cell_addr(p, yy, xx);
	for (; count-- > 0; dest += p->fontwidth * 2)
		draw_glyph(p, dest, *s++ & p->charmask, k);
}

// Takes the column before the row, unlike putc. Inverting every bit means a second call restores
// the cell.
void fbcon_cfb16_revc(display *p, int xx, int yy)
{
	int words = p->fontwidth / 2;
	u8 *dest = cell_addr(p, yy, xx);
	for (unsigned r = 0; r < p->fontheight; r++, dest += p->next_line) {
		u32 *d = word_at(dest);
		for (int i = 0; i < words; i++)
			d[i] = ~d[i];
	}
}

void fbcon_cfb16_clear_margins(vc *c, display *p, int bottom_only)
{
	u32 bg = erase_pixel(c, p);
	unsigned right_start = c->columns * p->fontwidth;
	unsigned bottom_start = c->rows * p->fontheight;
	// The right strip covers the whole virtual height, so it stays clear whichever lines are
	// panned into view; the bottom strip below is placed by the current yoffset.
	if (!bottom_only && p->var.xres > right_start)
		rectfill(p->screen_base + right_start * 2, p->var.xres - right_start,
			 p->var.yres_virtual, bg, p->next_line);
	// A console wider than the display (its resize to the display's size failed for want of
	// memory) has no right margin, and its bottom margin is only as wide as the display.
	unsigned bottom_width = right_start < p->var.xres ? right_start : p->var.xres;
	if (p->var.yres > bottom_start)
		rectfill(p->screen_base + (p->var.yoffset + bottom_start) * p->next_line, bottom_width,
			 p->var.yres - bottom_start, bg, p->next_line);
}

// Accepts any argument list, so one empty template can fill each differently typed slot of
// fbcon_dummy.
template <class... A> void fbcon_dummy_op(A...) {}

} // namespace

// Must run before any drawing, since every cell address and line step uses next_line. Without a
// line_length, 640 virtual pixels give 1280 bytes.
void fbcon_cfb16_setup(display *p)
{
	p->next_line = p->line_length ? p->line_length : p->var.xres_virtual * 2;
	p->next_plane = 0;
}

// Bit w - 1 of fontwidth_mask stands for width w; fbcon_do_set_font tests it before installing a
// font, and it must agree with drawable_width.
const display_ops fbcon_cfb16 = {
	.setup = fbcon_cfb16_setup,
	.bmove = fbcon_cfb16_bmove,
	.clear = fbcon_cfb16_clear,
	.putc = fbcon_cfb16_putc,
	.putcs = fbcon_cfb16_putcs,
	.revc = fbcon_cfb16_revc,
	.cursor = nullptr,
	.set_font = nullptr,
	.clear_margins = fbcon_cfb16_clear_margins,
	.fontwidth_mask = 0x8888, // widths 4, 8, 12 and 16
};

// The zero width mask makes fbcon_do_set_font refuse every font with -ENXIO, and the null
// clear_margins has to be tested before a call.
const display_ops fbcon_dummy = {
	.setup = fbcon_dummy_op<display *>,
	.bmove = fbcon_dummy_op<display *, int, int, int, int, int, int>,
	.clear = fbcon_dummy_op<vc *, display *, int, int, int, int>,
	.putc = fbcon_dummy_op<vc *, display *, int, int, int>,
	.putcs = fbcon_dummy_op<vc *, display *, const u16 *, int, int, int>,
	.revc = fbcon_dummy_op<display *, int, int>,
	.cursor = nullptr,
	.set_font = nullptr,
	.clear_margins = nullptr,
	.fontwidth_mask = 0,
};
