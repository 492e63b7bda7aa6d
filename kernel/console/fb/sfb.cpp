// The driver of the device's panel: 240x320 visible in 256x320 of frame memory at 0xAA200000,
// RGB 5-6-5. The panel needs no programming: the driver keeps the geometry per console,
// emulates 16 colour registers in memory and has the console draw with the 16-bit operations.
#include <tavro/errno.h>
#include <tavro/fb.h>
#include <tavro/init.h>
#include <tavro/printk.h>
#include <tavro/string.h>

namespace {

constexpr unsigned long videomemory = 0xAA200000;
constexpr unsigned long videomemorysize = 0x28000;
const char sfb_name[] = "Simple FB";

fb_info fb_info_rec;
display disp;
int currcon;

// The emulated colour registers: the bits the pixel format keeps of each component.
struct { u8 red, green, blue, unused; } palette[256];

// The pixel value of each register: the drawing data of every console on the panel.
u16 fbcon_cmap[16];

constexpr fb_var_info make_default()
{
	fb_var_info v{};
	v.xres = 240;
	v.yres = 320;
	v.xres_virtual = 256;
	v.yres_virtual = 320;
	v.bits_per_pixel = 16;
	v.height = v.width = 0xffffffff;
	v.pixclock = 20000;
	v.left_margin = v.right_margin = 64;
	v.upper_margin = v.lower_margin = 32;
	v.hsync_len = 64;
	v.vsync_len = 2;
	return v;
}
const fb_var_info sfb_default = make_default();
static_assert(256 * 2 * 320 == videomemorysize, "the default geometry fills frame memory");

unsigned get_line_length(unsigned xres_virtual, unsigned bpp)
{
	return (xres_virtual * bpp + 7) >> 3;
}

void set_color_bitfields(fb_var_info *var)
{
	auto set = [var](unsigned ro, unsigned rl, unsigned go, unsigned gl, unsigned bo,
			 unsigned bl, unsigned to, unsigned tl) {
		var->red = {ro, rl, 0};
		var->green = {go, gl, 0};
		var->blue = {bo, bl, 0};
		var->transp = {to, tl, 0};
	};
	switch (var->bits_per_pixel) {
	case 1:
	case 2:
	case 4:
	case 8: set(5, 3, 2, 3, 0, 2, 0, 0); break;
	case 16: set(11, 5, 5, 6, 0, 5, 0, 0); break;
	case 24: set(16, 8, 8, 8, 0, 8, 0, 0); break;
	case 32: set(16, 8, 8, 8, 0, 8, 24, 8); break;
	}
}

void sfb_encode_fix(fb_fix_info *fix, const fb_var_info *var)
{
	memset(fix, 0, sizeof(*fix));
	strcpy(fix->id, sfb_name);
	fix->smem_start = videomemory;
	fix->smem_len = videomemorysize;
	fix->type = FB_TYPE_PACKED_PIXELS;
	switch (var->bits_per_pixel) {
	case 2:
	case 4: fix->visual = FB_VISUAL_STATIC_PSEUDOCOLOR; break;
	case 8:
	case 16:
	case 24:
	case 32: fix->visual = FB_VISUAL_TRUECOLOR; break;
	default: fix->visual = FB_VISUAL_MONO01; break;
	}
	fix->xpanstep = fix->ypanstep = fix->ywrapstep = 1;
	fix->line_length = get_line_length(var->xres_virtual, var->bits_per_pixel);
}

// A console's colour map has an entry for every pixel value: 2 to the bits per pixel. From 31
// bits on that is more than any map can have (and no shift of a 32-bit value).
int cmap_entries(const fb_var_info &var)
{
	return var.bits_per_pixel < 31 ? 1 << var.bits_per_pixel : 0x7fffffff;
}

display &disp_of(int con)
{
	return con >= 0 ? fb_display[con] : disp;
}

int sfb_getcolreg(unsigned regno, unsigned *red, unsigned *green, unsigned *blue,
		  unsigned *transp, fb_info *)
{
	if (regno > 15)
		return 1;
	*red = palette[regno].red * 257;
	*green = palette[regno].green * 257;
	*blue = palette[regno].blue * 257;
	*transp = 0;
	return 0;
}

int sfb_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned,
		  fb_info *)
{
	if (regno > 15)
		return 1;
	u8 r = (red >> 8) & 0xf8, g = (green >> 8) & 0xfc, b = (blue >> 8) & 0xf8;
	fbcon_cmap[regno] = (u16)((r << 8) | (g << 3) | (b >> 3));
	palette[regno] = {r, g, b, 0};
	return 0;
}

void do_install_cmap(int con, fb_info *info)
{
	if (con != currcon)
		return;
	display &d = disp_of(con);
	if (d.cmap.len)
		fb_set_cmap(&d.cmap, 1, sfb_setcolreg, info);
	else
		fb_set_cmap(const_cast<fb_colormap *>(fb_default_cmap(cmap_entries(d.var))), 1,
			    sfb_setcolreg, info);
}

int sfb_open(fb_info *, int)
{
	return 0;
}
int sfb_release(fb_info *, int)
{
	return 0;
}

int sfb_get_fix(fb_fix_info *fix, int con, fb_info *)
{
	sfb_encode_fix(fix, con == -1 ? &sfb_default : &fb_display[con].var);
	return 0;
}

int sfb_get_var(fb_var_info *var, int con, fb_info *)
{
	*var = con == -1 ? sfb_default : fb_display[con].var;
	set_color_bitfields(var);
	return 0;
}

int sfb_set_var(fb_var_info *var, int con, fb_info *info)
{
	display &d = disp_of(con);
	if (var->vmode & FB_VMODE_CONUPDATE) {
		var->vmode |= FB_VMODE_YWRAP;
		var->xoffset = d.var.xoffset;
		var->yoffset = d.var.yoffset;
	}
	if (!var->xres)
		var->xres = 1;
	if (!var->yres)
		var->yres = 1;
	if (var->xres > var->xres_virtual)
		var->xres_virtual = var->xres;
	if (var->yres > var->yres_virtual)
		var->yres_virtual = var->yres;
	unsigned &bpp = var->bits_per_pixel;
	if (bpp <= 1)
		bpp = 1;
	else if (bpp <= 2)
		bpp = 2;
	else if (bpp <= 4)
		bpp = 4;
	else if (bpp <= 8)
		bpp = 8;
	else if (bpp <= 16)
		bpp = 16;
	else if (bpp <= 24)
		bpp = 24;
	else if (bpp <= 32)
		bpp = 32;
	else
		return -EINVAL;
	// In 64 bits: a huge virtual size must not wrap into an accepted one.
	if ((u64)get_line_length(var->xres_virtual, bpp) * var->yres_virtual > videomemorysize ||
	    (u64)var->xres_virtual * bpp > 0xffffffffu)
		return -ENOMEM;
	set_color_bitfields(var);
	if ((var->activate & FB_ACTIVATE_MASK) != FB_ACTIVATE_NOW)
		return 0;
	unsigned oldxres = d.var.xres, oldyres = d.var.yres, oldvxres = d.var.xres_virtual,
		 oldvyres = d.var.yres_virtual, oldbpp = d.var.bits_per_pixel;
	d.var = *var;
	if (oldxres != var->xres || oldyres != var->yres || oldvxres != var->xres_virtual ||
	    oldvyres != var->yres_virtual || oldbpp != var->bits_per_pixel) {
		fb_fix_info fix;
		sfb_encode_fix(&fix, var);
		d.screen_base = reinterpret_cast<u8 *>(videomemory);
		d.visual = fix.visual;
		d.type = fix.type;
		d.type_aux = fix.type_aux;
		d.ypanstep = fix.ypanstep;
		d.ywrapstep = fix.ywrapstep;
		d.line_length = fix.line_length;
		d.can_soft_blank = 0;
		d.inverse = 0;
		d.scrollmode = SCROLL_YFIXED | SCROLL_YREDRAW;
		if (var->bits_per_pixel == 16) {
			d.dispsw = &fbcon_cfb16;
			d.dispsw_data = fbcon_cmap;
		} else {
			d.dispsw = &fbcon_dummy;
		}
		if (info->changevar)
			info->changevar(con);
	}
	if (oldbpp != var->bits_per_pixel) {
		int err = fb_alloc_cmap(&d.cmap, 0, 0);
		if (err)
			return err;
		do_install_cmap(con, info);
	}
	return 0;
}

int sfb_get_cmap(fb_colormap *cmap, int kspc, int con, fb_info *info)
{
	if (con == currcon)
		return fb_get_cmap(cmap, kspc, sfb_getcolreg, info);
	// A negative first register is refused for a console in the background as for the one
	// in the registers.
	if ((s32)cmap->start < 0)
		return -EINVAL;
	display &d = disp_of(con);
	if (d.cmap.len)
		return fb_copy_cmap(&d.cmap, cmap, kspc ? 0 : 2);
	return fb_copy_cmap(fb_default_cmap(cmap_entries(d.var)), cmap, kspc ? 0 : 2);
}

int sfb_set_cmap(fb_colormap *cmap, int kspc, int con, fb_info *info)
{
	display &d = disp_of(con);
	if (!d.cmap.len) {
		int err = fb_alloc_cmap(&d.cmap, cmap_entries(d.var), 0);
		if (err)
			return err;
	}
	if (con == currcon)
		return fb_set_cmap(cmap, kspc, sfb_setcolreg, info);
	if ((s32)cmap->start < 0)
		return -EINVAL;
	return fb_copy_cmap(cmap, &d.cmap, kspc ? 0 : 1);
}

int sfb_pan_display(fb_var_info *, int, fb_info *)
{
	return -EINVAL;
}

int sfb_ioctl(inode *, file *, unsigned, unsigned long, int, fb_info *)
{
	return -EINVAL;
}

int sfbcon_switch(int con, fb_info *info)
{
	if (fb_display[currcon].cmap.len)
		fb_get_cmap(&fb_display[currcon].cmap, 1, sfb_getcolreg, info);
	currcon = con;
	do_install_cmap(con, info);
	return 0;
}

int sfbcon_updatevar(int, fb_info *)
{
	return 0;
}

void sfbcon_blank(int, fb_info *) {}

const fb_ops sfb_ops = {
	.fb_open = sfb_open,
	.fb_release = sfb_release,
	.fb_get_fix = sfb_get_fix,
	.fb_get_var = sfb_get_var,
	.fb_set_var = sfb_set_var,
	.fb_get_cmap = sfb_get_cmap,
	.fb_set_cmap = sfb_set_cmap,
	.fb_pan_display = sfb_pan_display,
	.fb_ioctl = sfb_ioctl,
};

} // namespace

// "video=sfb:...": the pieces between commas; "font:NAME" names the console font (the last
// such piece wins; a name is cut to the field's 39 characters).
int sfb_setup(char *options)
{
	fb_info_rec.fontname[0] = '\0';
	for (char *p = options; p && *p;) {
		char *comma = strchr(p, ',');
		size_t len = comma ? (size_t)(comma - p) : strlen(p);
		if (len >= 5 && !strncmp(p, "font:", 5)) {
			size_t n = len - 5;
			if (n > FB_FONTNAME_LEN - 1)
				n = FB_FONTNAME_LEN - 1;
			memcpy(fb_info_rec.fontname, p + 5, n);
			fb_info_rec.fontname[n] = '\0';
		}
		p = comma ? comma + 1 : nullptr;
	}
	return 0;
}

int sfb_init()
{
	fb_info &info = fb_info_rec;
	strcpy(info.modename, sfb_name);
	info.node = 0xffff;
	info.fbops = &sfb_ops;
	info.disp = &disp;
	info.switch_con = sfbcon_switch;
	info.updatevar = sfbcon_updatevar;
	info.blank = sfbcon_blank;
	info.changevar = nullptr;
	info.flags = 0;
	fb_var_info var = sfb_default;
	sfb_set_var(&var, -1, &info);
	if (register_framebuffer(&info) < 0)
		return -EINVAL;
	printk("<6>fb%d: Simple frame buffer device, using %ldK of video memory\n", MINOR(info.node),
	       videomemorysize >> 10);
	return 0;
}
