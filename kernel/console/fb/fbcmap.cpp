// Colour maps of the frame-buffer drivers: allocation with the default palettes of 2, 4, 8 and
// 16 colours, copies between kernel and user arrays, and the walk through a driver's colour
// registers.
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/fb.h>
#include <tavro/mmzone.h>
#include <tavro/slab.h>
#include <tavro/string.h>

namespace {

u16 red2[] = {0x0000, 0xaaaa};
u16 green2[] = {0x0000, 0xaaaa};
u16 blue2[] = {0x0000, 0xaaaa};

u16 red4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
u16 green4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
u16 blue4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};

u16 red8[] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa};
u16 green8[] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa};
u16 blue8[] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa};

u16 red16[] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa,
	       0x5555, 0x5555, 0x5555, 0x5555, 0xffff, 0xffff, 0xffff, 0xffff};
u16 green16[] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa,
		 0x5555, 0x5555, 0xffff, 0xffff, 0x5555, 0x5555, 0xffff, 0xffff};
u16 blue16[] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa,
		0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff};

// The default maps; their array addresses are filled in at first use (an address is no
// constant initialiser).
fb_colormap default_2_colors = {0, 2, 0, 0, 0, 0};
fb_colormap default_4_colors = {0, 4, 0, 0, 0, 0};
fb_colormap default_8_colors = {0, 8, 0, 0, 0, 0};
fb_colormap default_16_colors = {0, 16, 0, 0, 0, 0};

void init_defaults()
{
	if (default_2_colors.red)
		return;
	auto set = [](fb_colormap &m, u16 *r, u16 *g, u16 *b) {
		m.red = cmap_addr(r);
		m.green = cmap_addr(g);
		m.blue = cmap_addr(b);
	};
	set(default_2_colors, red2, green2, blue2);
	set(default_4_colors, red4, green4, blue4);
	set(default_8_colors, red8, green8, blue8);
	set(default_16_colors, red16, green16, blue16);
}

// Copies n 16-bit values: direction 0 kernel to kernel, 1 user to kernel, 2 kernel to user.
// A fault in a user copy is -EFAULT: a colour map half read is not a success.
int copy_entries(u32 to, u32 from, int n, int fsfromto)
{
	unsigned long bytes = (unsigned long)n * 2;
	switch (fsfromto) {
	case 0: memcpy(cmap_array(to), cmap_array(from), bytes); return 0;
	case 1: return copy_from_user(cmap_array(to), user_ptr<const void>(from), bytes) ? -EFAULT : 0;
	default: return copy_to_user(user_ptr<void>(to), cmap_array(from), bytes) ? -EFAULT : 0;
	}
}

} // namespace

// -ENOMEM when an array cannot be had (without sleeping); what was allocated stays attached
// and the length stays 0, so the next call frees it.
int fb_alloc_cmap(fb_colormap *cmap, int len, int transp)
{
	unsigned long size = (unsigned long)len * 2; // a length near 2^31 must not wrap
	if ((int)cmap->len != len) {
		u32 *all[] = {&cmap->red, &cmap->green, &cmap->blue, &cmap->transp};
		for (u32 *a : all) {
			if (*a)
				kfree(cmap_array(*a));
			*a = 0;
		}
		cmap->len = 0;
		if (!len)
			return 0;
		for (int i = 0; i < 3; i++)
			if (!(*all[i] = cmap_addr(static_cast<u16 *>(kmalloc(size, gfp_atomic)))))
				return -ENOMEM;
		if (transp && !(cmap->transp = cmap_addr(static_cast<u16 *>(kmalloc(size, gfp_atomic)))))
			return -ENOMEM;
	}
	cmap->start = 0;
	cmap->len = len;
	fb_copy_cmap(fb_default_cmap(len), cmap, 0);
	return 0;
}

int fb_copy_cmap(const fb_colormap *from, fb_colormap *to, int fsfromto)
{
	// In 64 bits: first registers far apart (a user's map may start anywhere) must not give
	// an offset that wraps to before an array.
	s64 fromoff = 0, tooff = 0;
	if (to->start > from->start)
		fromoff = (s64)to->start - from->start;
	else
		tooff = (s64)from->start - to->start;
	s64 size = (s64)to->len - tooff;
	if (size > (s64)from->len - fromoff)
		size = (s64)from->len - fromoff;
	if (size <= 0)
		return 0;
	u32 to_at = (u32)tooff * 2, from_at = (u32)fromoff * 2;
	int n = (int)size;
	int err = copy_entries(to->red + to_at, from->red + from_at, n, fsfromto);
	err = err ?: copy_entries(to->green + to_at, from->green + from_at, n, fsfromto);
	err = err ?: copy_entries(to->blue + to_at, from->blue + from_at, n, fsfromto);
	if (!err && from->transp && to->transp)
		err = copy_entries(to->transp + to_at, from->transp + from_at, n, fsfromto);
	return err;
}

int fb_get_cmap(fb_colormap *cmap, int kspc, fb_getcolreg_t getcolreg, fb_info *info)
{
	if ((s32)cmap->start < 0)
		return -EINVAL;
	u32 red = cmap->red, green = cmap->green, blue = cmap->blue, transp = cmap->transp;
	for (u32 i = 0; i < cmap->len; i++, red += 2, green += 2, blue += 2, transp += 2) {
		unsigned hred, hgreen, hblue, htransp;
		if (getcolreg(cmap->start + i, &hred, &hgreen, &hblue, &htransp, info))
			return 0;
		if (kspc) {
			*cmap_array(red) = (u16)hred;
			*cmap_array(green) = (u16)hgreen;
			*cmap_array(blue) = (u16)hblue;
			if (cmap->transp)
				*cmap_array(transp) = (u16)htransp;
		} else if (put_user((u16)hred, user_ptr<u16>(red)) ||
			   put_user((u16)hgreen, user_ptr<u16>(green)) ||
			   put_user((u16)hblue, user_ptr<u16>(blue)) ||
			   (cmap->transp && put_user((u16)htransp, user_ptr<u16>(transp)))) {
			return -EFAULT;
		}
	}
	return 0;
}

int fb_set_cmap(fb_colormap *cmap, int kspc, fb_setcolreg_t setcolreg, fb_info *info)
{
	if ((s32)cmap->start < 0)
		return -EINVAL;
	u32 red = cmap->red, green = cmap->green, blue = cmap->blue, transp = cmap->transp;
	for (u32 i = 0; i < cmap->len; i++, red += 2, green += 2, blue += 2, transp += 2) {
		u16 hred, hgreen, hblue, htransp = 0;
		if (kspc) {
			hred = *cmap_array(red);
			hgreen = *cmap_array(green);
			hblue = *cmap_array(blue);
			if (cmap->transp)
				htransp = *cmap_array(transp);
		} else if (get_user(hred, user_ptr<const u16>(red)) ||
			   get_user(hgreen, user_ptr<const u16>(green)) ||
			   get_user(hblue, user_ptr<const u16>(blue)) ||
			   (cmap->transp && get_user(htransp, user_ptr<const u16>(transp)))) {
			return -EFAULT;
		}
		if (setcolreg(cmap->start + i, hred, hgreen, hblue, htransp, info))
			return 0;
	}
	return 0;
}

const fb_colormap *fb_default_cmap(int len)
{
	init_defaults();
	if (len <= 2)
		return &default_2_colors;
	if (len <= 4)
		return &default_4_colors;
	if (len <= 8)
		return &default_8_colors;
	return &default_16_colors;
}

void fb_invert_cmaps()
{
	init_defaults();
	const fb_colormap *maps[] = {&default_2_colors, &default_4_colors, &default_8_colors,
				     &default_16_colors};
	for (const fb_colormap *m : maps)
		for (u32 i = 0; i < m->len; i++) {
			cmap_array(m->red)[i] = ~cmap_array(m->red)[i];
			cmap_array(m->green)[i] = ~cmap_array(m->green)[i];
			cmap_array(m->blue)[i] = ~cmap_array(m->blue)[i];
		}
}
