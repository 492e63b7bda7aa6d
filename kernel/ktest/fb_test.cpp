// In-kernel tests of the frame buffer and its console: the 16-bit drawing on a display in RAM,
// drawing cut at the end of frame memory, the scroll-back ring's limits, the colour maps, the
// mode database, the "video=" option, and user fonts with their sharing and the 512-glyph
// rewrite of the cells.
#include "ktest.h"
#include "../console/fb/fbcon.h"

#include <tavro/errno.h>
#include <tavro/init.h>
#include <tavro/fb.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/vt_kern.h>

namespace {

// A display of 32x16 pixels (two rows of four cells) in RAM, 512-byte lines, the 8x8 glyphs of
// `font`, colour 0 black and 1 white.
struct ram_display {
	static constexpr unsigned LINE = 512, LINES = 16;
	u8 *mem = static_cast<u8 *>(kmalloc(LINE * LINES, gfp_kernel));
	u16 table[16] = {0x0000, 0xffff, 0xf800, 0x07e0};
	u8 font[256 * 8] = {};
	display p{};
	ram_display()
	{
		if (mem)
			memset(mem, 0xa5, LINE * LINES);
		p.screen_base = mem;
		p.line_length = LINE;
		p.var.xres = 30 * 8;
		p.var.yres = p.var.yres_virtual = LINES;
		p.var.xres_virtual = LINE / 2;
		p.var.bits_per_pixel = 16;
		p.fontwidth = p.fontheight = 8;
		p.fontdata = font;
		p.dispsw = &fbcon_cfb16;
		p.dispsw_data = table;
		p.fgshift = 8;
		p.bgshift = 12;
		p.charmask = 0xff;
		fbcon_cfb16_setup(&p);
		font[1 * 8] = 0x81;
	}
	~ram_display() { kfree(mem); }
	u32 word(unsigned line, unsigned byte) { return *reinterpret_cast<u32 *>(mem + line * LINE + byte); }
	u32 sum()
	{
		u32 s = 0;
		for (unsigned i = 0; i < LINE * LINES; i++)
			s = s * 31 + mem[i];
		return s;
	}
};

u32 frame_sum(const display &p)
{
	u32 s = 0;
	const u32 *w = reinterpret_cast<const u32 *>(p.screen_base);
	for (unsigned i = 0; i < p.next_line * p.var.yres_virtual / 4; i++)
		s = s * 31 + w[i];
	return s;
}

} // namespace

KTEST(fb_cfb16_drawing)
{
	ram_display d;
	if (!d.mem)
		return;
	// A glyph row 0x81 in white on black: the leftmost and the rightmost pixel lit.
	fbcon_cfb16.putc(nullptr, &d.p, 0x0101, 0, 0);
	KT_EXPECT_EQ(d.word(0, 0), 0x0000ffffu);
	KT_EXPECT_EQ(d.word(0, 4), 0u);
	KT_EXPECT_EQ(d.word(0, 8), 0u);
	KT_EXPECT_EQ(d.word(0, 12), 0xffff0000u);
	KT_EXPECT_EQ(d.word(1, 0), 0u);
	// The cursor inverted twice leaves the cell as it was.
	u32 before = d.sum();
	fbcon_cfb16.revc(&d.p, 0, 0);
	KT_EXPECT_EQ(d.word(1, 0), 0xffffffffu);
	fbcon_cfb16.revc(&d.p, 0, 0);
	KT_EXPECT_EQ(d.sum(), before);
	// putcs draws every cell in the first cell's colours.
	u16 cells[2] = {0x0101, 0x2301};
	fbcon_cfb16.putcs(nullptr, &d.p, cells, 2, 1, 0);
	KT_EXPECT_EQ(d.word(8, 8 * 2), 0x0000ffffu);
	// 30 columns of 8 pixels clear 480 bytes of every 512-byte line: the margin stays.
	vc c{};
	c.erase_cell = 0x2020; // background colour 2
	c.columns = 30;
	c.rows = 2;
	fbcon_cfb16.clear(&c, &d.p, 0, 0, 2, 30);
	KT_EXPECT_EQ(d.word(0, 0), 0xf800f800u);
	KT_EXPECT_EQ(d.word(15, 476), 0xf800f800u);
	KT_EXPECT_EQ(d.word(15, 480), 0xa5a5a5a5u);
	KT_EXPECT_EQ(d.word(0, 508), 0xa5a5a5a5u);
	// The margins: the right one on every line, the bottom one below the rows.
	fbcon_cfb16.clear_margins(&c, &d.p, 0);
	KT_EXPECT_EQ(d.word(0, 480), 0xa5a5a5a5u); // past the visible 240 pixels: untouched
	// A move of whole lines, and one inside a row.
	fbcon_cfb16.putc(nullptr, &d.p, 0x0101, 0, 3);
	fbcon_cfb16.bmove(&d.p, 0, 3, 0, 5, 1, 1);
	KT_EXPECT_EQ(d.word(0, 5 * 16), 0x0000ffffu);
	KT_EXPECT_EQ(d.word(0, 5 * 16 + 12), 0xffff0000u);
	fbcon_cfb16.bmove(&d.p, 0, 0, 1, 0, 1, 32);
	KT_EXPECT_EQ(d.word(8, 5 * 16), 0x0000ffffu);
	// A width the operations cannot draw is not in the mask.
	KT_EXPECT(!(fbcon_cfb16.fontwidth_mask & (1u << (10 - 1))));
	KT_EXPECT_EQ(fbcon_cfb16.fontwidth_mask, 0x8888u);
	KT_EXPECT_EQ(fbcon_dummy.fontwidth_mask, 0u);
}

KTEST(fb_fonts_by_name_and_size)
{
	const builtin_font *f = fbcon_get_default_font(240, 320);
	KT_EXPECT(f == &font_vga_8x8);
	KT_EXPECT(!strcmp(f->name, "VGA8x8") && f->width == 8 && f->height == 8);
	KT_EXPECT(fbcon_find_font("VGA8x8") == &font_vga_8x8);
	KT_EXPECT(fbcon_find_font("vga8x8") == nullptr);
	KT_EXPECT(fbcon_find_font("") == nullptr);
	// Code page 437's shapes: the full block, the vertical line's column, the face's outline.
	bool block = true;
	for (int r = 0; r < 8; r++)
		block &= fontdata_8x8[0xdb * 8 + r] == 0xff;
	KT_EXPECT(block);
	KT_EXPECT_EQ(fontdata_8x8[0xb3 * 8 + 3], 0x18);
	KT_EXPECT_EQ(fontdata_8x8[0x01 * 8], 0x7e);
	KT_EXPECT_EQ(fontdata_8x8[' ' * 8 + 4], 0);
}

// A console taller and wider than the panel draws only what lies in frame memory.
KTEST(fbcon_draws_nothing_past_frame_memory)
{
	int n = fg_console;
	vc *c = vc_cons[n];
	if (!c || c->backend != &fb_con)
		return;
	display &p = fb_display[n];
	acquire_console_sem();
	KT_EXPECT_EQ(vc_resize(60, 100, n, n), 0);
	// The cursor's blink, from the timer, would draw in frame memory meanwhile.
	int blink = cursor_on;
	cursor_on = 0;
	u32 before = frame_sum(p);
	fb_con.con_putc(c, 0x0741, 45, 0);   // below the last row that fits
	fb_con.con_putc(c, 0x0741, 0, 40);   // right of the last column that fits
	fb_con.con_putc(c, 0x0741, 59, 99);  // the last cell
	u16 row[100];
	for (u16 &x : row)
		x = 0x0742;
	fb_con.con_putcs(c, row, 60, 50, 40);
	fb_con.con_clear(c, 41, 33, 19, 67);
	fb_con.con_bmove(c, 41, 33, 50, 40, 10, 60);
	KT_EXPECT_EQ(frame_sum(p), before);
	cursor_on = blink;
	// The part that fits is drawn: a run from column 30 into the margin stops at column 32.
	fb_con.con_putcs(c, row, 60, 0, 30);
	KT_EXPECT(frame_sum(p) != before);
	// A console wider than the display but shorter (a boot that had no memory to resize it
	// keeps 80x25): its bottom margin is cleared only as wide as the display, and the redraw
	// ends inside frame memory (a store past it is a bus error).
	KT_EXPECT_EQ(vc_resize(25, 80, n, n), 0);
	redraw_screen(n, 0);
	KT_EXPECT_EQ(c->columns, 80u);
	KT_EXPECT_EQ(vc_resize(40, 30, n, n), 0);
	redraw_screen(n, 0);
	release_console_sem();
}

KTEST(fbcon_scrollback_ring_limits)
{
	int n = fg_console;
	vc *c = vc_cons[n];
	if (!c || c->backend != &fb_con || c->columns != 30 || !softback_buf)
		return;
	acquire_console_sem();
	// The first look back takes the boot logo away (giving its rows back to the text) and
	// the logo's region with it.
	if (logo_shown == n) {
		fbcon_scrolldelta(c, -1);
		KT_EXPECT_EQ(logo_shown, -1);
		KT_EXPECT_EQ(c->region_top, 0u);
		fbcon_scrolldelta(c, 1);
	}
	fbcon_softback_reset(c);
	// 32768 bytes of 60-byte rows: 546 slots.
	KT_EXPECT_EQ(fbcon_softback_size, 32768);
	KT_EXPECT_EQ(softback_end - softback_buf, 546u * 60);
	// 600 rows leave the top; the ring keeps the newest 545 (one slot stays free).
	for (int i = 0; i < 600; i++) {
		char label[8];
		snprintf(label, sizeof(label), "R%03d", i);
		for (int k = 0; k < 4; k++)
			c->origin[k] = 0x0700 | (u8)label[k];
		scrup(n, 0, c->rows, 1);
	}
	KT_EXPECT_EQ(softback_curr, softback_in);
	fbcon_scrolldelta(c, -1000);
	KT_EXPECT_EQ(softback_lines, 545);
	u16 *first = screen_pos(n, 0, 1);
	KT_EXPECT((unsigned long)first >= softback_buf && (unsigned long)first < softback_end);
	char got[5] = {};
	for (int k = 0; k < 4; k++)
		got[k] = first[k] & 0xff;
	KT_EXPECT(!memcmp(got, "R055", 4));
	// Offsets past the scrolled-back rows are in the live buffer.
	KT_EXPECT(screen_pos(n, 545 * 30, 1) == c->origin);
	// Forward past the live screen stops there.
	fbcon_scrolldelta(c, 2000);
	KT_EXPECT_EQ(softback_lines, 0);
	KT_EXPECT_EQ(softback_curr, softback_in);
	// Output while scrolled back brings the view back first.
	fbcon_scrolldelta(c, -5);
	KT_EXPECT_EQ(softback_lines, 5);
	scrup(n, 0, c->rows, 1);
	KT_EXPECT_EQ(softback_lines, 0);
	KT_EXPECT_EQ(softback_curr, softback_in);
	redraw_screen(n, 0);
	release_console_sem();
}

KTEST(fb_colour_maps)
{
	fb_colormap m{};
	KT_EXPECT_EQ(fb_alloc_cmap(&m, 16, 0), 0);
	KT_EXPECT(m.len == 16 && !m.transp);
	KT_EXPECT(cmap_array(m.red)[1] == 0 && cmap_array(m.green)[1] == 0 &&
		  cmap_array(m.blue)[1] == 0xaaaa);
	KT_EXPECT(cmap_array(m.red)[15] == 0xffff && cmap_array(m.blue)[15] == 0xffff);
	// The same length keeps the arrays and reloads the defaults.
	u32 red = m.red;
	cmap_array(m.red)[1] = 0x1234;
	KT_EXPECT_EQ(fb_alloc_cmap(&m, 16, 0), 0);
	KT_EXPECT(m.red == red && cmap_array(m.red)[1] == 0);
	// A map from register 8 takes the source's entries 8-15.
	fb_colormap to{};
	KT_EXPECT_EQ(fb_alloc_cmap(&to, 16, 0), 0);
	to.start = 8;
	cmap_array(m.blue)[8] = 0x4321;
	KT_EXPECT_EQ(fb_copy_cmap(&m, &to, 0), 0);
	KT_EXPECT_EQ(cmap_array(to.blue)[0], 0x4321);
	KT_EXPECT_EQ(cmap_array(to.blue)[7], 0xffff);
	KT_EXPECT_EQ(cmap_array(to.blue)[8], 0x5555); // beyond the source: unchanged
	// A copy from user memory that faults is a fault, not a success.
	fb_colormap bad = {0, 16, 16, 16, 16, 0};
	KT_EXPECT_EQ(fb_copy_cmap(&bad, &to, 1), -EFAULT);
	KT_EXPECT_EQ(fb_copy_cmap(&m, &bad, 2), -EFAULT);
	// The default maps by length.
	KT_EXPECT_EQ(fb_default_cmap(2)->len, 2u);
	KT_EXPECT_EQ(fb_default_cmap(3)->len, 4u);
	KT_EXPECT_EQ(fb_default_cmap(9)->len, 16u);
	KT_EXPECT_EQ(fb_default_cmap(256)->len, 16u);
	KT_EXPECT_EQ(cmap_array(fb_default_cmap(8)->green)[6], 0x5555);
	// Arrays the allocator cannot give: ENOMEM, not a bare -1.
	fb_colormap huge{};
	KT_EXPECT_EQ(fb_alloc_cmap(&huge, 0x100000, 0), -ENOMEM);
	KT_EXPECT_EQ(huge.len, 0u);
	KT_EXPECT_EQ(fb_alloc_cmap(&huge, 0, 0), 0);
	KT_EXPECT(!huge.red && !huge.green && !huge.blue);
	fb_alloc_cmap(&m, 0, 0);
	fb_alloc_cmap(&to, 0, 0);
}

namespace {
// A driver that accepts 640x480 at 16 bits and 320x200 at 8, nothing else.
int picky_set_var(fb_var_info *v, int, fb_info *)
{
	bool a = v->xres == 640 && v->yres == 480 && v->bits_per_pixel == 16;
	bool b = v->xres == 320 && v->yres == 200 && v->bits_per_pixel == 8;
	return a || b ? 0 : -EINVAL;
}
const fb_ops picky_ops = {.fb_set_var = picky_set_var};
} // namespace

KTEST(fb_find_mode_table)
{
	fb_info info{};
	info.fbops = &picky_ops;
	struct {
		const char *text;
		int result;
		unsigned xres, refresh_entry;
	} cases[] = {
		{"640x480-16@60", 1, 640, 1},  // the named mode at its rate
		{"640x480-16@61", 2, 640, 1},  // no such rate: the mode without it
		{"640x480-16", 2, 640, 1},     // no rate given
		{"800x600-16@60", 4, 320, 39}, // refused: the default (640x400 at 8) neither, then 320x200
		{"1x2x3", 4, 320, 39},         // two "x": no resolution taken
		{"garbage", 4, 320, 39},
	};
	for (auto &c : cases) {
		fb_var_info var{};
		int r = fb_find_mode(&var, &info, c.text, nullptr, 0, nullptr, 0);
		KT_EXPECT_EQ(r, c.result);
		KT_EXPECT_EQ(var.xres, c.xres);
		KT_EXPECT_EQ(var.pixclock, modedb[c.refresh_entry].pixclock);
		KT_EXPECT_EQ(var.activate & FB_ACTIVATE_TEST, 0u);
	}
	KT_EXPECT_EQ(modedb_size, 49);
	KT_EXPECT_EQ(my_atoi("12ab"), 12);
	KT_EXPECT_EQ(my_atoi("x1"), 0);
}

KTEST(fb_device_index_of_a_minor)
{
	// Minors 0-31 are the index; above, the old numbering by 32: device minor / 32.
	KT_EXPECT_EQ(fb_get_idx(MKDEV(FB_MAJOR, 0)), 0);
	KT_EXPECT_EQ(fb_get_idx(MKDEV(FB_MAJOR, 31)), 31);
	KT_EXPECT_EQ(fb_get_idx(MKDEV(FB_MAJOR, 32)), 1);
	KT_EXPECT_EQ(fb_get_idx(MKDEV(FB_MAJOR, 64)), 2);
	KT_EXPECT_EQ(fb_get_idx(MKDEV(FB_MAJOR, 255)), 7);
	// The device the panel registered, and the console its requests apply to.
	fb_info *info = registered_fb[0];
	KT_EXPECT(info && MINOR(info->node) == 0 && !strcmp(info->modename, "Simple FB"));
	KT_EXPECT_EQ(num_registered_fb, 1);
	if (info)
		KT_EXPECT_EQ(fb_proc_console(info), info->display_fg->number);
	// A second registration takes the next index; leaving needs no console on it.
	fb_info other{};
	other.fbops = info ? info->fbops : nullptr;
	KT_EXPECT_EQ(register_framebuffer(&other), 0);
	KT_EXPECT_EQ(MINOR(other.node), 1);
	KT_EXPECT_EQ(unregister_framebuffer(&other), 0);
	KT_EXPECT_EQ(unregister_framebuffer(&other), -EINVAL);
	if (info)
		KT_EXPECT_EQ(unregister_framebuffer(info), -EBUSY);
	KT_EXPECT_EQ(num_registered_fb, 1);
}

KTEST(fb_video_option)
{
	fb_info *info = registered_fb[0];
	if (!info)
		return;
	char a[] = "scrollback:16k";
	video_setup(a);
	KT_EXPECT_EQ(fbcon_softback_size, 16384);
	char b[] = "scrollback:0x100,map:01";
	video_setup(b);
	KT_EXPECT_EQ(fbcon_softback_size, 256);
	KT_EXPECT(con2fb_map[0] == 0 && con2fb_map[1] == 1 && con2fb_map[2] == 0 &&
		  con2fb_map[62] == 0);
	KT_EXPECT_EQ(con2fb_map[61], 1);
	char c[] = "map:/";
	video_setup(c);
	bool all_valid = true;
	for (s8 m : con2fb_map)
		all_valid &= m >= 0 && m < FB_MAX;
	KT_EXPECT(all_valid);
	for (s8 &m : con2fb_map)
		m = 0;
	fbcon_softback_size = 32768;
	int first = first_fb_vc, last = last_fb_vc, dflt = fbcon_is_default;
	char d[] = "vc:2-5";
	video_setup(d);
	KT_EXPECT(first_fb_vc == 1 && last_fb_vc == 4 && fbcon_is_default == 0);
	// A last console past the 63 is the last there is.
	char d2[] = "vc:0-100";
	video_setup(d2);
	KT_EXPECT(first_fb_vc == 0 && last_fb_vc == MAX_NR_CONSOLES - 1);
	first_fb_vc = first, last_fb_vc = last, fbcon_is_default = dflt;
	char e[] = "sfb:font:VGA8x8";
	video_setup(e);
	KT_EXPECT(!strcmp(info->fontname, "VGA8x8"));
	char f[] = "sfb:x,font:A,font:B";
	video_setup(f);
	KT_EXPECT(!strcmp(info->fontname, "B"));
	char g[] = "sfb:font:0123456789012345678901234567890123456789";
	video_setup(g);
	KT_EXPECT_EQ(strlen(info->fontname), (size_t)FB_FONTNAME_LEN - 1);
	info->fontname[0] = '\0';
	char h[] = "640x480-16@60";
	video_setup(h);
	KT_EXPECT(global_mode_option == h);
	global_mode_option = nullptr;
}

namespace {
struct font_console {
	int n;
	vc *c = nullptr;
	explicit font_console(int num) : n(num)
	{
		if (vc_allocate(n) == 0 && vc_cons[n]->backend == &fb_con)
			c = vc_cons[n];
	}
	~font_console() { vc_disallocate(n); }
	int op(unsigned what, unsigned w, unsigned h, unsigned count, void *data)
	{
		console_font_op o = {what, 0, w, h, count, (u32)(unsigned long)data};
		acquire_console_sem();
		int r = fb_con.con_font_op(c, &o);
		release_console_sem();
		return r;
	}
};
} // namespace

KTEST(fbcon_user_fonts)
{
	font_console a(11), b(12);
	if (!a.c || !b.c)
		return;
	u8 *glyphs = static_cast<u8 *>(kmalloc(512 * 32, gfp_kernel));
	if (!glyphs)
		return;
	for (int i = 0; i < 512 * 32; i++)
		glyphs[i] = (u8)(i * 7 + (i >> 5));
	// The same font on two consoles is one block with two users.
	KT_EXPECT_EQ(a.op(KD_FONT_OP_SET, 8, 8, 256, glyphs), 0);
	KT_EXPECT_EQ(b.op(KD_FONT_OP_SET, 8, 8, 256, glyphs), 0);
	u8 *data = fb_display[11].fontdata;
	KT_EXPECT(data == fb_display[12].fontdata && fb_display[11].userfont);
	KT_EXPECT_EQ(FNTREFCOUNT(data), 2);
	KT_EXPECT_EQ(FNTCHARCNT(data), 256);
	KT_EXPECT_EQ(data[5], glyphs[5]);
	KT_EXPECT_EQ(data[8], glyphs[32]); // rows 8-31 of the exchange format are not stored
	glyphs[0] ^= 1;
	KT_EXPECT_EQ(b.op(KD_FONT_OP_SET, 8, 8, 256, glyphs), 0);
	KT_EXPECT(fb_display[12].fontdata != data);
	KT_EXPECT_EQ(FNTREFCOUNT(data), 1);
	// Copying from itself changes nothing; from another console shares its font.
	KT_EXPECT_EQ(a.op(KD_FONT_OP_COPY, 0, 11, 0, nullptr), 0);
	KT_EXPECT_EQ(b.op(KD_FONT_OP_COPY, 0, 11, 0, nullptr), 0);
	KT_EXPECT_EQ(FNTREFCOUNT(data), 2);
	KT_EXPECT_EQ(a.op(KD_FONT_OP_COPY, 0, (unsigned)-1, 0, nullptr), -ENOTTY);
	// A width the panel cannot draw is refused and the old font stays.
	KT_EXPECT_EQ(a.op(KD_FONT_OP_SET, 10, 8, 256, glyphs), -ENXIO);
	KT_EXPECT(fb_display[11].fontdata == data && fb_display[11].fontwidth == 8);
	KT_EXPECT_EQ(a.op(KD_FONT_OP_SET, 33, 8, 256, glyphs), -EINVAL);
	KT_EXPECT_EQ(a.op(KD_FONT_OP_SET, 8, 8, 128, glyphs), -EINVAL);
	KT_EXPECT_EQ(a.op(9, 8, 8, 256, glyphs), -ENOSYS);
	// 512 glyphs on a colour console: the background bits move up by one.
	a.c->origin[0] = 0x1741;
	KT_EXPECT_EQ(a.op(KD_FONT_OP_SET, 8, 8, 512, glyphs), 0);
	KT_EXPECT_EQ(a.c->origin[0], 0x2e41);
	KT_EXPECT_EQ(a.c->font_high_mask, 0x100);
	KT_EXPECT_EQ(fb_display[11].charmask, 0x1ff);
	KT_EXPECT_EQ(FNTREFCOUNT(data), 1); // console 11 let go of the 256-glyph font
	console_font_op got = {KD_FONT_OP_GET, 0, 0, 0, 0, 0};
	acquire_console_sem();
	KT_EXPECT_EQ(fb_con.con_font_op(a.c, &got), 0);
	release_console_sem();
	KT_EXPECT(got.width == 8 && got.height == 8 && got.charcount == 512);
	// Back to the built-in font of 256: the cells as they were.
	KT_EXPECT_EQ(a.op(KD_FONT_OP_SET_DEFAULT, 0, 0, 0, nullptr), 0);
	KT_EXPECT_EQ(a.c->origin[0], 0x1741);
	KT_EXPECT(fb_display[11].fontdata == fontdata_8x8 && !fb_display[11].userfont);
	kfree(glyphs);
}

// The redraw clear offered to drawing operations without a clear of their own: spaces written
// cell by cell, in the erase colour.
KTEST(fbcon_redraw_clear_writes_spaces)
{
	font_console a(13);
	if (!a.c)
		return;
	display &p = fb_display[13];
	const u16 *regs = static_cast<const u16 *>(p.dispsw_data);
	acquire_console_sem();
	// A full block in white on blue at the top left, then cleared.
	fb_con.con_putc(a.c, 0x17db, 0, 0);
	u32 *w = reinterpret_cast<u32 *>(p.screen_base);
	KT_EXPECT_EQ(w[0], regs[7] * 0x10001u);
	fbcon_redraw_clear(a.c, &p, 0, 0, 1, 2);
	// A bare space (attribute 0): colour 0 over the whole cell.
	KT_EXPECT_EQ(w[0], regs[0] * 0x10001u);
	KT_EXPECT_EQ(w[3 * p.next_line / 4 + 3], regs[0] * 0x10001u);
	redraw_screen(fg_console, 0);
	release_console_sem();
}

// A console's own colour map (of 16 bits a pixel: 3 arrays of 128 kB) goes with the console:
// consoles that come and go on a slot keep none.
KTEST(fbcon_colour_map_goes_with_its_console)
{
	fb_colormap m{};
	if (fb_alloc_cmap(&m, 16, 0))
		return;
	for (int round = 0; round < 3; round++) {
		font_console a(13);
		KT_EXPECT(a.c != nullptr);
		if (!a.c)
			break;
		fb_info *info = fb_display[13].fb;
		KT_EXPECT_EQ(info->fbops->fb_set_cmap(&m, 1, 13, info), 0);
		KT_EXPECT(fb_display[13].cmap.len != 0 && fb_display[13].cmap.red != 0);
		vc_disallocate(13);
		KT_EXPECT(fb_display[13].cmap.len == 0 && fb_display[13].cmap.red == 0 &&
			  fb_display[13].cmap.green == 0 && fb_display[13].cmap.blue == 0);
	}
	fb_alloc_cmap(&m, 0, 0);
}

// The console map of "video=map:" may name a device that never registered (map:01 on a system
// of one device): such a console goes on the device there is, and the map says so.
KTEST(fbcon_console_mapped_to_an_absent_device)
{
	if (!registered_fb[0] || registered_fb[5])
		return;
	con2fb_map[14] = 5;
	font_console a(14);
	KT_EXPECT(a.c != nullptr);
	KT_EXPECT_EQ(con2fb_map[14], 0);
	KT_EXPECT(fb_display[14].fb == registered_fb[0]);
	con2fb_map[14] = 0;
}

// Colour maps whose first registers lie far apart: nothing overlaps, nothing is copied (an
// offset that wrapped wrote before the arrays); and a negative first register is refused for a
// console in the background as for the one in the registers.
KTEST(fb_colour_maps_far_apart)
{
	u16 src[16], dst[3][17];
	for (int i = 0; i < 16; i++)
		src[i] = (u16)(0x100 + i);
	for (auto &a : dst)
		for (u16 &v : a)
			v = 0xeeee;
	fb_colormap from = {0xffffffffu, 16, cmap_addr(src), cmap_addr(src), cmap_addr(src), 0};
	fb_colormap to = {0, 16, cmap_addr(&dst[0][1]), cmap_addr(&dst[1][1]), cmap_addr(&dst[2][1]), 0};
	KT_EXPECT_EQ(fb_copy_cmap(&from, &to, 0), 0);
	from.start = 0x80000000u;
	KT_EXPECT_EQ(fb_copy_cmap(&from, &to, 0), 0);
	from.start = 0;
	to.start = 0xffffffffu;
	KT_EXPECT_EQ(fb_copy_cmap(&from, &to, 0), 0);
	bool untouched = true;
	for (auto &a : dst)
		for (u16 v : a)
			untouched &= v == 0xeeee;
	KT_EXPECT(untouched);
	// Register 15 of the source lands in entry 0 of a map from 15.
	to.start = 15;
	KT_EXPECT_EQ(fb_copy_cmap(&from, &to, 0), 0);
	KT_EXPECT(dst[0][1] == 0x10f && dst[0][2] == 0xeeee && dst[0][0] == 0xeeee);

	font_console a(13);
	if (!a.c || a.n == fg_console)
		return;
	fb_info *info = fb_display[13].fb;
	u16 r[16], g[16], b[16];
	fb_colormap m = {0x80000000u, 16, cmap_addr(r), cmap_addr(g), cmap_addr(b), 0};
	acquire_console_sem();
	KT_EXPECT_EQ(info->fbops->fb_set_cmap(&m, 1, 13, info), -EINVAL);
	KT_EXPECT_EQ(info->fbops->fb_get_cmap(&m, 1, 13, info), -EINVAL);
	m.start = 0xffffffffu;
	KT_EXPECT_EQ(info->fbops->fb_set_cmap(&m, 1, 13, info), -EINVAL);
	// From register 1: the console's own map (the default of 16 colours) read from there.
	m.start = 1;
	KT_EXPECT_EQ(info->fbops->fb_get_cmap(&m, 1, 13, info), 0);
	KT_EXPECT(r[0] == 0 && g[0] == 0 && b[0] == 0xaaaa && r[14] == 0xffff);
	release_console_sem();
}

// A console that cannot draw 8-pixel glyphs (its mode has no drawing operations) refuses a font
// identical to one another console has loaded, and that console keeps its font: the shared
// block is not freed.
KTEST(fbcon_refused_font_leaves_the_shared_one)
{
	font_console a(11), b(12);
	if (!a.c || !b.c)
		return;
	constexpr unsigned SIZE = 256 * 8;
	u8 *glyphs = static_cast<u8 *>(kmalloc(256 * 32, gfp_kernel));
	if (!glyphs)
		return;
	for (int i = 0; i < 256 * 32; i++)
		glyphs[i] = (u8)(i * 13 + 1);
	KT_EXPECT_EQ(a.op(KD_FONT_OP_SET, 8, 8, 256, glyphs), 0);
	u8 *data = fb_display[11].fontdata;
	fb_display[12].dispsw = &fbcon_dummy;
	KT_EXPECT_EQ(b.op(KD_FONT_OP_SET, 8, 8, 256, glyphs), -ENXIO);
	fb_display[12].dispsw = &fbcon_cfb16;
	KT_EXPECT(fb_display[11].fontdata == data);
	KT_EXPECT_EQ(FNTREFCOUNT(data), 1);
	// A block of the same size taken now is not console 11's font.
	u8 *next = static_cast<u8 *>(kmalloc(SIZE + FONT_EXTRA_WORDS * 4, gfp_kernel));
	if (next)
		memset(next, 0, SIZE + FONT_EXTRA_WORDS * 4);
	bool same = true;
	for (unsigned g = 0; g < 256; g++)
		for (unsigned r = 0; r < 8; r++)
			same &= data[g * 8 + r] == glyphs[g * 32 + r];
	KT_EXPECT(same);
	kfree(next);
	kfree(glyphs);
}

// A console's own colour map has 2 to the bits per pixel entries: at 24 and 32 bits more than
// can be had, so the first colour-map write fails with ENOMEM and leaves no map (32 bits made a
// map of one entry: the shift by 32 wrapped).
KTEST(fb_colour_map_of_a_deep_console)
{
	font_console a(13);
	if (!a.c || a.n == fg_console)
		return;
	display &d = fb_display[13];
	fb_info *info = d.fb;
	fb_colormap m{};
	if (fb_alloc_cmap(&m, 16, 0))
		return;
	acquire_console_sem();
	const unsigned depths[] = {24, 32};
	for (unsigned bpp : depths) {
		fb_alloc_cmap(&d.cmap, 0, 0);
		d.var.bits_per_pixel = bpp;
		KT_EXPECT_EQ(info->fbops->fb_set_cmap(&m, 1, 13, info), -ENOMEM);
		KT_EXPECT_EQ(d.cmap.len, 0u);
		// Read without a map of its own: the 16-colour default.
		u16 r[16] = {}, g[16] = {}, b[16] = {};
		fb_colormap got = {0, 16, cmap_addr(r), cmap_addr(g), cmap_addr(b), 0};
		KT_EXPECT_EQ(info->fbops->fb_get_cmap(&got, 1, 13, info), 0);
		KT_EXPECT(b[1] == 0xaaaa && r[12] == 0xffff && g[6] == 0x5555);
	}
	d.var.bits_per_pixel = 16;
	release_console_sem();
	fb_alloc_cmap(&m, 0, 0);
}

// A copy from a console whose display holds no font (its back end is not the frame-buffer
// console: here its display let go of it) is refused, and the copying console keeps its font.
KTEST(fbcon_font_copy_from_a_console_without_one)
{
	font_console a(11), b(15);
	if (!a.c || !b.c)
		return;
	acquire_console_sem();
	fb_con.con_deinit(b.c);
	release_console_sem();
	u8 *had = fb_display[11].fontdata;
	KT_EXPECT_EQ(a.op(KD_FONT_OP_COPY, 0, 15, 0, nullptr), -ENOTTY);
	KT_EXPECT(fb_display[11].fontdata == had && had != nullptr);
	KT_EXPECT(fb_display[11].fontwidth == 8 && fb_display[11].fontheight == 8);
}

// Scrolling the panel's console up by a line redraws only the cells that differ from the ones
// they replace: a cell whose new content equals the old is not drawn again (the mark put in its
// frame memory stays), a changed one is.
KTEST(fbcon_scroll_redraws_only_changed_cells)
{
	int n = fg_console;
	vc *c = vc_cons[n];
	if (!c || c->backend != &fb_con || c->columns != 30 || c->rows != 40)
		return;
	display &p = fb_display[n];
	acquire_console_sem();
	int blink = cursor_on;
	cursor_on = 0;
	KT_EXPECT_EQ(p.scrollmode & SCROLL_YMASK, SCROLL_YREDRAW);
	// The cursor (inverted where it is drawn) away from the cells looked at.
	unsigned cx = c->cursor_x, cy = c->cursor_y;
	gotoxy(n, 29, 39);
	for (unsigned i = 0; i < 40 * 30; i++)
		c->origin[i] = 0x0741;
	c->origin[20 * 30 + 7] = 0x0742;
	redraw_screen(n, 0);
	auto pixel = [&p](int row, int col, int line) {
		return reinterpret_cast<u32 *>(p.screen_base + (row * 8 + line) * p.next_line +
					       col * 16);
	};
	*pixel(5, 3, 2) = 0x12345678;  // row 5 gets row 6's cells: all the same, not redrawn
	*pixel(19, 7, 2) = 0x12345678; // row 19 gets the 'B' of row 20: redrawn
	u32 b_line2 = *pixel(20, 7, 2);
	scrup(n, 0, c->rows, 1);
	KT_EXPECT_EQ(*pixel(5, 3, 2), 0x12345678u);
	KT_EXPECT_EQ(*pixel(19, 7, 2), b_line2);
	KT_EXPECT_EQ(c->origin[19 * 30 + 7], 0x0742);
	// Row 20 now holds an 'A' where the 'B' was: drawn as the 'A' beside it.
	KT_EXPECT_EQ(*pixel(20, 7, 2), *pixel(20, 6, 2));
	for (unsigned i = 0; i < 40 * 30; i++)
		c->origin[i] = c->erase_cell;
	gotoxy(n, (int)cx, (int)cy);
	redraw_screen(n, 0);
	cursor_on = blink;
	release_console_sem();
}

// The same bytes as another console's font are that font only at the same height and glyph
// count: 256 glyphs of 16 lines stored like 512 of 8 are a font of their own (sharing the other
// made the console draw 512 glyphs of 16 lines from a block of 4096 bytes).
KTEST(fbcon_identical_bytes_of_another_height_are_not_shared)
{
	font_console a(11), b(12);
	if (!a.c || !b.c)
		return;
	u8 *in = static_cast<u8 *>(kmalloc(512 * 32, gfp_kernel));
	if (!in)
		return;
	auto stored = [](unsigned k) { return (u8)(k * 29 + (k >> 7) + 1); };
	memset(in, 0, 512 * 32);
	for (unsigned g = 0; g < 512; g++)
		for (unsigned r = 0; r < 8; r++)
			in[g * 32 + r] = stored(g * 8 + r);
	KT_EXPECT_EQ(a.op(KD_FONT_OP_SET, 8, 8, 512, in), 0);
	memset(in, 0, 512 * 32);
	for (unsigned g = 0; g < 256; g++)
		for (unsigned r = 0; r < 16; r++)
			in[g * 32 + r] = stored(g * 16 + r);
	KT_EXPECT_EQ(b.op(KD_FONT_OP_SET, 8, 16, 256, in), 0);
	u8 *fa = fb_display[11].fontdata, *fbd = fb_display[12].fontdata;
	KT_EXPECT(fa != fbd);
	KT_EXPECT_EQ(FNTCHARCNT(fbd), 256);
	KT_EXPECT_EQ(fb_display[12].charmask, 0xff);
	KT_EXPECT_EQ(FNTREFCOUNT(fa), 1);
	console_font_op got = {KD_FONT_OP_GET, 0, 0, 0, 0, 0};
	acquire_console_sem();
	KT_EXPECT_EQ(fb_con.con_font_op(b.c, &got), 0);
	release_console_sem();
	KT_EXPECT(got.width == 8 && got.height == 16 && got.charcount == 256);
	kfree(in);
}

// Without a soft scroll-back ring in use (video=scrollback:0, or a ring of five rows or fewer:
// video=scrollback:100 holds one 60-byte row) the panel, which scrolls by redrawing, has no
// scroll-back at all: looking back is -ENOSYS and the view stays live. Booted so by
// tests/boot (boot_video_scrollback_too_small); with the default ring there is nothing to see.
KTEST(fbcon_scrollback_without_a_ring)
{
	int n = fg_console;
	vc *c = vc_cons[n];
	if (!c || c->backend != &fb_con || softback_top)
		return;
	KT_EXPECT(fbcon_softback_size < 6 * (int)c->row_bytes);
	acquire_console_sem();
	KT_EXPECT_EQ(fbcon_scrolldelta(c, -1), -ENOSYS);
	KT_EXPECT_EQ(softback_lines, 0);
	scrup(n, 0, c->rows, 1);
	KT_EXPECT_EQ(fbcon_scrolldelta(c, -1), -ENOSYS);
	release_console_sem();
}

// The cursor's blink may come while a font change has set the new height but not yet worked out
// the rows again: the cursor cell of an old row past what frame memory holds at the new height
// is not drawn (at 16 lines a glyph, row 39 lies past the end of frame memory).
KTEST(fbcon_cursor_in_a_font_change_stays_in_frame_memory)
{
	int n = fg_console;
	vc *c = vc_cons[n];
	if (!c || c->backend != &fb_con || c->rows != 40)
		return;
	display &p = fb_display[n];
	acquire_console_sem();
	int blink = cursor_on;
	cursor_on = 0;
	unsigned cx = c->cursor_x, cy = c->cursor_y;
	gotoxy(n, 0, 39);
	fbcon_cursor(c, CM_DRAW); // to be shown at row 39: the blink shows it
	KT_EXPECT(cursor_on && p.cursor_y == 39);
	u32 before = frame_sum(p);
	cursor_drawn = 1; // as the blink leaves it (the cell's inversion itself left out)
	u16 height = p.fontheight;
	p.fontheight = 16; // the rows (p.vrows) still those of 8 lines
	fbcon_cursor(c, CM_ERASE);
	p.fontheight = height;
	KT_EXPECT_EQ(frame_sum(p), before);
	gotoxy(n, (int)cx, (int)cy);
	redraw_screen(n, 0);
	cursor_on = blink;
	release_console_sem();
}
