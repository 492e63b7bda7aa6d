/* The frame-buffer devices as programs see them (character major 29): the ioctl numbers and
   the records they copy (variable and fixed screen information, colour maps, the console map). */
#ifndef _ABI_FB_H
#define _ABI_FB_H

#include <abi/types.h>

#define FB_MAJOR 29

#define FB_GET_VAR    0x4600
#define FB_PUT_VAR    0x4601
#define FB_GET_FIX    0x4602
#define FB_GET_CMAP   0x4604
#define FB_PUT_CMAP   0x4605
#define FB_PAN        0x4606
#define FB_GET_CON2FB 0x460F
#define FB_PUT_CON2FB 0x4610
#define FB_BLANK      0x4611

/* fb_var_info.activate: when to apply (mask 15) and to whom. */
#define FB_ACTIVATE_NOW     0
#define FB_ACTIVATE_TEST    2
#define FB_ACTIVATE_MASK    15
#define FB_ACTIVATE_ALL     0x40
/* fb_var_info.vmode */
#define FB_VMODE_NONINTERLACED 0
#define FB_VMODE_INTERLACED    1
#define FB_VMODE_DOUBLE        2
#define FB_VMODE_MASK          255
#define FB_VMODE_YWRAP         0x100
#define FB_VMODE_CONUPDATE     0x200
/* fb_fix_info.type and .visual */
#define FB_TYPE_PACKED_PIXELS 0
#define FB_TYPE_TEXT          3
#define FB_VISUAL_MONO01             0
#define FB_VISUAL_TRUECOLOR          2
#define FB_VISUAL_PSEUDOCOLOR        3
#define FB_VISUAL_DIRECTCOLOR        4
#define FB_VISUAL_STATIC_PSEUDOCOLOR 5

struct fb_colour_field {
	__abi_u32 offset;
	__abi_u32 length;
	__abi_u32 msb_right;
};
ABI_SIZE(struct fb_colour_field, 12);

struct fb_var_info {
	__abi_u32 xres, yres;
	__abi_u32 xres_virtual, yres_virtual;
	__abi_u32 xoffset, yoffset;
	__abi_u32 bits_per_pixel;
	__abi_u32 grayscale;
	struct fb_colour_field red, green, blue, transp;
	__abi_u32 nonstd;
	__abi_u32 activate;
	__abi_u32 height, width; /* mm; all ones = not given */
	__abi_u32 accel_flags;
	__abi_u32 pixclock;
	__abi_u32 left_margin, right_margin, upper_margin, lower_margin;
	__abi_u32 hsync_len, vsync_len;
	__abi_u32 sync;
	__abi_u32 vmode;
	__abi_u32 reserved[6];
};
ABI_SIZE(struct fb_var_info, 160);
ABI_AT(struct fb_var_info, red, 32);
ABI_AT(struct fb_var_info, transp, 68);
ABI_AT(struct fb_var_info, activate, 84);
ABI_AT(struct fb_var_info, accel_flags, 96);
ABI_AT(struct fb_var_info, vmode, 132);

struct fb_fix_info {
	char id[16];
	__abi_u32 smem_start; /* as passed to the page-range mapper by mmap */
	__abi_u32 smem_len;
	__abi_u32 type;
	__abi_u32 type_aux;
	__abi_u32 visual;
	__abi_u16 xpanstep, ypanstep, ywrapstep;
	__abi_u16 reserved0;
	__abi_u32 line_length;
	__abi_u32 mmio_start;
	__abi_u32 mmio_len;
	__abi_u32 accel;
	__abi_u16 reserved[3];
	__abi_u16 reserved1;
};
ABI_SIZE(struct fb_fix_info, 68);
ABI_AT(struct fb_fix_info, smem_start, 16);
ABI_AT(struct fb_fix_info, visual, 32);
ABI_AT(struct fb_fix_info, line_length, 44);
ABI_AT(struct fb_fix_info, mmio_start, 48);
ABI_AT(struct fb_fix_info, accel, 56);

/* Intensities 0x0000-0xFFFF, one 16-bit value per entry; transp may be 0 (none). */
struct fb_colormap {
	__abi_u32 start;
	__abi_u32 len;
	__abi_u32 red, green, blue, transp; /* addresses of the arrays */
};
ABI_SIZE(struct fb_colormap, 24);

struct fb_con2fb_entry {
	__abi_u32 console; /* 1-63; 0 = every console (set only) */
	__abi_u32 framebuffer;
};
ABI_SIZE(struct fb_con2fb_entry, 8);

#endif
