// The frame-buffer records shared by the frame-buffer core (/dev/fb), the device driver and the
// frame-buffer console: the device record and its operations, the per-console display, the
// drawing operations, the built-in fonts, the colour maps and the video-mode database.
#pragma once

#include <abi/fb.h>
#include <tavro/console_struct.h>
#include <tavro/types.h>

struct inode;
struct file;
struct vm_area_struct;
struct fb_info;
struct display;

#define FB_MAX 32
#define FB_MODENAME_LEN 40
#define FB_FONTNAME_LEN 40

// A colour map's arrays: kernel arrays for a map the kernel owns (allocated by fb_alloc_cmap),
// user addresses for a header copied in by an ioctl. The record keeps 32-bit addresses as the
// user sees them; these turn them into the kernel's arrays.
inline u16 *cmap_array(u32 addr)
{
	return reinterpret_cast<u16 *>(static_cast<unsigned long>(addr));
}
inline u32 cmap_addr(u16 *array)
{
	return static_cast<u32>(reinterpret_cast<unsigned long>(array));
}

// A driver's operations. Every slot is called in task context from the core's file operations
// or under the console lock from the frame-buffer console; `con` is a 0-based console number,
// -1 meaning the driver's default (start-up) state. An empty slot means "not supported" (the
// core answers as its callers say).
struct fb_ops {
	void *owner = nullptr; // module reference: always empty here
	int (*fb_open)(fb_info *info, int user) = nullptr;    // user 1 for a file open, 0 for a console
	int (*fb_release)(fb_info *info, int user) = nullptr;
	void *reserved3 = nullptr, *reserved4 = nullptr, *reserved5 = nullptr;
	int (*fb_get_fix)(fb_fix_info *fix, int con, fb_info *info) = nullptr;
	int (*fb_get_var)(fb_var_info *var, int con, fb_info *info) = nullptr;
	// Checks and rounds *var, writes the rounded values back, applies them unless the
	// activation says test only.
	int (*fb_set_var)(fb_var_info *var, int con, fb_info *info) = nullptr;
	int (*fb_get_cmap)(fb_colormap *cmap, int kspc, int con, fb_info *info) = nullptr;
	int (*fb_set_cmap)(fb_colormap *cmap, int kspc, int con, fb_info *info) = nullptr;
	int (*fb_pan_display)(fb_var_info *var, int con, fb_info *info) = nullptr;
	int (*fb_ioctl)(inode *ino, file *f, unsigned cmd, unsigned long arg, int con, fb_info *info) = nullptr;
	int (*fb_mmap)(fb_info *info, file *f, vm_area_struct *vma) = nullptr; // replaces the core's mapping
	void (*fb_direct_draw)(fb_info *info, int start) = nullptr; // around direct writes of the boot logo
};

// One registered device.
struct fb_info {
	char modename[FB_MODENAME_LEN];
	u16 node; // major 29, minor = index
	int flags; // bit 0: no boot logo on this device
	int reserved;
	fb_var_info var;
	fb_fix_info fix;
	u8 monspecs[16];
	fb_colormap cmap;
	const fb_ops *fbops;
	display *disp; // the driver's initial display, copied into each console's
	vc *display_fg; // the console shown on this device
	char fontname[FB_FONTNAME_LEN];
	int (*changevar)(int con);
	int (*switch_con)(int con, fb_info *info);
	int (*updatevar)(int con, fb_info *info);
	void (*blank)(int level, fb_info *info);
};

// The drawing operations of one pixel format. The frame-buffer console calls them under the
// console lock (revc also from the cursor blink timer); rows are display rows (already mapped
// through the wrap offset), sizes are in character cells. An empty slot is not called.
struct display_ops {
	void (*setup)(display *p) = nullptr;
	void (*bmove)(display *p, int sy, int sx, int dy, int dx, int height, int width) = nullptr;
	void (*clear)(vc *c, display *p, int sy, int sx, int height, int width) = nullptr;
	void (*putc)(vc *c, display *p, int cell, int yy, int xx) = nullptr;
	// count cells of one row, all in the colours of the first
	void (*putcs)(vc *c, display *p, const u16 *s, int count, int yy, int xx) = nullptr;
	void (*revc)(display *p, int xx, int yy) = nullptr;
	void (*cursor)(display *p, int mode, int xx, int yy) = nullptr; // hardware cursor
	int (*set_font)(display *p, int width, int height) = nullptr;
	void (*clear_margins)(vc *c, display *p, int bottom_only) = nullptr;
	unsigned fontwidth_mask = 0; // bit w-1 for each drawable font width w
};

// Scroll modes of the display (method in bits 0-3, then the driver's preferences).
enum : u16 {
	SCROLL_YPAN = 1,
	SCROLL_YWRAP = 2,
	SCROLL_YMOVE = 3,
	SCROLL_YREDRAW = 4,
	SCROLL_YMASK = 0x0f,
	SCROLL_YFIXED = 0x10,
	SCROLL_YNOMOVE = 0x20,
	SCROLL_YPANREDRAW = 0x40,
	SCROLL_YNOPARTIAL = 0x80,
};

// The frame-buffer console's state of one console on one device.
struct display {
	fb_var_info var;
	fb_colormap cmap; // the console's own colour map (len 0 = none yet)
	u8 *screen_base;
	int visual, type, type_aux;
	u16 ypanstep, ywrapstep;
	unsigned long line_length;
	u16 can_soft_blank;
	u16 inverse;
	const display_ops *dispsw;
	void *dispsw_data; // the 16 pixel values at 16 bits per pixel
	vc *conp;
	fb_info *fb; // the device
	int vrows;
	u16 cursor_x, cursor_y;
	int fgcol, bgcol;
	unsigned long next_line;
	unsigned long next_plane;
	u8 *fontdata;
	u16 fontheightlog, fontwidthlog;
	u16 fontheight, fontwidth;
	int userfont;
	u16 scrollmode;
	s16 yscroll; // wrap offset, in rows
	u8 fgshift, bgshift;
	u16 charmask;
};

// --- the frame-buffer core (fbmem.cpp) ---
extern fb_info *registered_fb[FB_MAX];
extern int num_registered_fb;
extern s8 con2fb_map[MAX_NR_CONSOLES];
extern display fb_display[MAX_NR_CONSOLES];
extern int first_fb_vc, last_fb_vc, fbcon_is_default;
extern char *global_mode_option;
void fbmem_init();
int register_framebuffer(fb_info *info);
int unregister_framebuffer(fb_info *info);
int fb_proc_console(fb_info *info); // PROC_CONSOLE
int fb_get_idx(u16 device);         // GET_FB_IDX
void set_con2fb_map(int unit, int newidx);
int set_all_vcs(int fbidx, const fb_ops *fb, fb_var_info *var, fb_info *info);
int video_setup(char *options);

// --- colour maps (fbcmap.cpp) ---
int fb_alloc_cmap(fb_colormap *cmap, int len, int transp);
// fsfromto: 0 kernel to kernel, 1 user to kernel, 2 kernel to user; -EFAULT on a fault.
int fb_copy_cmap(const fb_colormap *from, fb_colormap *to, int fsfromto);
using fb_getcolreg_t = int (*)(unsigned regno, unsigned *red, unsigned *green, unsigned *blue,
                               unsigned *transp, fb_info *info);
using fb_setcolreg_t = int (*)(unsigned regno, unsigned red, unsigned green, unsigned blue,
                               unsigned transp, fb_info *info);
int fb_get_cmap(fb_colormap *cmap, int kspc, fb_getcolreg_t getcolreg, fb_info *info);
int fb_set_cmap(fb_colormap *cmap, int kspc, fb_setcolreg_t setcolreg, fb_info *info);
const fb_colormap *fb_default_cmap(int len);
void fb_invert_cmaps();

// --- the video-mode database (modedb.cpp) ---
struct fb_mode_entry {
	const char *name;
	u32 refresh, xres, yres, pixclock, left_margin, right_margin, upper_margin, lower_margin,
		hsync_len, vsync_len, sync, vmode;
};
extern const fb_mode_entry modedb[];
extern const int modedb_size;
int fb_find_mode(fb_var_info *var, fb_info *info, const char *mode_option,
                 const fb_mode_entry *db, unsigned dbsize, const fb_mode_entry *default_mode,
                 unsigned default_bpp);
int my_atoi(const char *s);

// --- the frame-buffer console (fbcon.cpp, fbcon_softback.cpp, fbcon_font.cpp) ---
extern const console_switch fb_con;
extern int fbcon_softback_size;
extern int logo_shown, logo_lines;
int fbcon_changevar(int con);
// For drawing operations that cannot clear or move cells themselves.
void fbcon_redraw_clear(vc *c, display *p, int sy, int sx, int height, int width);
void fbcon_redraw_bmove(display *p, int sy, int sx, int dy, int dx, int height, int width);
// Part of the console's scroll state, kept for the scroll-back.
extern int scrollback_phys_max, scrollback_max, scrollback_current;
extern int cursor_drawn, vbl_cursor_cnt, cursor_on;

// --- drawing (fbcon_cfb16.cpp, fbcon_dummy in fbcon.cpp) ---
extern const display_ops fbcon_cfb16;
extern const display_ops fbcon_dummy;
void fbcon_cfb16_setup(display *p);

// --- the built-in fonts (fonts.cpp; the data generated at build time) ---
struct builtin_font {
	int idx;
	const char *name;
	int width, height;
	const u8 *data;
	int pref;
};
extern const u8 fontdata_8x8[2048];
extern const builtin_font font_vga_8x8;
const builtin_font *fbcon_find_font(const char *name);
const builtin_font *fbcon_get_default_font(int xres, int yres);

// --- the boot logo (generated beside the font) ---
extern const u8 tavro_logo[6400], tavro_logo16[3200], tavro_logo_bw[800];
extern const u8 tavro_logo_red[208], tavro_logo_green[208], tavro_logo_blue[208];

// --- the device frame buffer (sfb.cpp) ---
int sfb_init();
int sfb_setup(char *options);
