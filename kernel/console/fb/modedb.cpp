// The database of standard video timings offered to frame-buffer drivers, and the choice of a
// mode from a text such as 640x480-16@60. No driver of this system uses it.
#include <abi/fb.h>
#include <tavro/fb.h>
#include <tavro/string.h>

// refresh, width, height, pixel clock, margins left/right/upper/lower, sync lengths, sync, vmode
const fb_mode_entry modedb[] = {
	{nullptr, 70, 640, 400, 39721, 40, 24, 39, 9, 96, 2, 0, 0},
	{nullptr, 60, 640, 480, 39721, 40, 24, 32, 11, 96, 2, 0, 0},
	{nullptr, 56, 800, 600, 27777, 128, 24, 22, 1, 72, 2, 0, 0},
	{nullptr, 87, 1024, 768, 22271, 56, 24, 33, 8, 160, 8, 0, 1},
	{nullptr, 85, 640, 400, 31746, 96, 32, 41, 1, 64, 3, 2, 0},
	{nullptr, 72, 640, 480, 31746, 144, 40, 30, 8, 40, 3, 0, 0},
	{nullptr, 75, 640, 480, 31746, 120, 16, 16, 1, 64, 3, 0, 0},
	{nullptr, 60, 800, 600, 25000, 88, 40, 23, 1, 128, 4, 3, 0},
	{nullptr, 85, 640, 480, 27777, 80, 56, 25, 1, 56, 3, 0, 0},
	{nullptr, 69, 1152, 864, 15384, 96, 16, 110, 1, 216, 10, 0, 1},
	{nullptr, 72, 800, 600, 20000, 64, 56, 23, 37, 120, 6, 3, 0},
	{nullptr, 60, 1024, 768, 15384, 168, 8, 29, 3, 144, 6, 0, 0},
	{nullptr, 100, 640, 480, 21834, 96, 32, 36, 8, 96, 6, 0, 0},
	{nullptr, 60, 1152, 864, 11123, 208, 64, 16, 4, 256, 8, 0, 0},
	{nullptr, 85, 800, 600, 16460, 160, 64, 36, 16, 64, 5, 0, 0},
	{nullptr, 70, 1024, 768, 13333, 144, 24, 29, 3, 136, 6, 0, 0},
	{nullptr, 87, 1280, 1024, 12500, 56, 16, 128, 1, 216, 12, 0, 1},
	{nullptr, 100, 800, 600, 14357, 160, 64, 30, 4, 64, 6, 0, 0},
	{nullptr, 76, 1024, 768, 11764, 208, 8, 36, 16, 120, 3, 0, 0},
	{nullptr, 70, 1152, 864, 10869, 106, 56, 20, 1, 160, 10, 0, 0},
	{nullptr, 61, 1280, 1024, 9090, 200, 48, 26, 1, 184, 3, 0, 0},
	{nullptr, 85, 1024, 768, 10111, 192, 32, 34, 14, 160, 6, 0, 0},
	{nullptr, 78, 1152, 864, 9090, 228, 88, 32, 0, 84, 12, 0, 0},
	{nullptr, 70, 1280, 1024, 7905, 224, 32, 28, 8, 160, 8, 0, 0},
	{nullptr, 60, 1600, 1200, 6172, 304, 64, 46, 1, 192, 3, 3, 0},
	{nullptr, 84, 1152, 864, 7407, 184, 312, 32, 0, 128, 12, 0, 0},
	{nullptr, 74, 1280, 1024, 7407, 256, 32, 34, 3, 144, 3, 0, 0},
	{nullptr, 100, 1024, 768, 8658, 192, 32, 21, 3, 192, 10, 0, 0},
	{nullptr, 76, 1280, 1024, 7407, 248, 32, 34, 3, 104, 3, 0, 0},
	{nullptr, 70, 1600, 1200, 5291, 304, 64, 46, 1, 192, 3, 0, 0},
	{nullptr, 100, 1152, 864, 7264, 224, 32, 17, 2, 128, 19, 0, 0},
	{nullptr, 85, 1280, 1024, 6349, 224, 64, 44, 1, 160, 3, 3, 0},
	{nullptr, 75, 1600, 1200, 4938, 304, 64, 46, 1, 192, 3, 3, 0},
	{nullptr, 85, 1600, 1200, 4545, 272, 16, 37, 4, 192, 3, 3, 0},
	{nullptr, 100, 1280, 1024, 5502, 256, 32, 26, 7, 128, 15, 0, 0},
	{nullptr, 64, 1800, 1440, 4347, 304, 96, 46, 1, 192, 3, 3, 0},
	{nullptr, 70, 1800, 1440, 4000, 304, 96, 46, 1, 192, 3, 3, 0},
	{nullptr, 78, 512, 384, 49603, 48, 16, 16, 1, 64, 3, 0, 0},
	{nullptr, 85, 512, 384, 45454, 48, 16, 16, 1, 64, 3, 0, 0},
	{nullptr, 70, 320, 200, 79440, 16, 16, 20, 4, 48, 1, 0, 2},
	{nullptr, 60, 320, 240, 79440, 16, 16, 16, 5, 48, 1, 0, 2},
	{nullptr, 72, 320, 240, 63492, 16, 16, 16, 4, 48, 2, 0, 2},
	{nullptr, 56, 400, 300, 55555, 64, 16, 10, 1, 32, 1, 0, 2},
	{nullptr, 60, 400, 300, 50000, 48, 16, 11, 1, 64, 2, 0, 2},
	{nullptr, 72, 400, 300, 40000, 32, 24, 11, 19, 64, 3, 0, 2},
	{nullptr, 56, 480, 300, 46176, 80, 16, 10, 1, 40, 1, 0, 2},
	{nullptr, 60, 480, 300, 41858, 56, 16, 11, 1, 80, 2, 0, 2},
	{nullptr, 63, 480, 300, 40000, 56, 16, 11, 1, 80, 2, 0, 2},
	{nullptr, 72, 480, 300, 33386, 40, 24, 11, 19, 80, 3, 0, 2},
};
const int modedb_size = sizeof(modedb) / sizeof(modedb[0]);
static_assert(sizeof(modedb) / sizeof(modedb[0]) == 49, "49 standard modes");

// Reads digits up to the first other character, so "480-16@60" gives 480. Text with no leading
// digit gives 0.
int my_atoi(const char *s)
{
	int v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

namespace {

// 1 when the driver accepts the mode at the depth (tested only, nothing changes).
int try_mode(fb_var_info *var, fb_info *info, const fb_mode_entry *mode, unsigned bpp)
{
	// var is overwritten on every try. After a success it holds the mode as the driver accepted
	// it, which is how fb_find_mode hands back its result.
	var->xres = var->xres_virtual = mode->xres;
	var->yres = var->yres_virtual = mode->yres;
	var->xoffset = var->yoffset = 0;
	var->bits_per_pixel = bpp;
	var->activate |= FB_ACTIVATE_TEST;
	var->pixclock = mode->pixclock;
	var->left_margin = mode->left_margin;
	var->right_margin = mode->right_margin;
	var->upper_margin = mode->upper_margin;
	var->lower_margin = mode->lower_margin;
	var->hsync_len = mode->hsync_len;
	var->vsync_len = mode->vsync_len;
	var->sync = mode->sync;
	var->vmode = mode->vmode;
	int err = info->fbops->fb_set_var(var, fb_proc_console(info), info);
	// The test bit is cleared whatever the answer, so that the caller can pass var to fb_set_var
	// to set the mode for real.
	var->activate &= ~FB_ACTIVATE_TEST;
	return !err;
}

} // namespace

int fb_find_mode(fb_var_info *var, fb_info *info, const char *mode_option,
		 const fb_mode_entry *db, unsigned dbsize, const fb_mode_entry *default_mode,
		 unsigned default_bpp)
{
	if (!db) {
		db = modedb;
		dbsize = modedb_size;
	}
	// The fallback is the first built-in entry, 640x400 at 70 Hz, even if the caller supplied
	// another database.
	if (!default_mode)
		default_mode = &modedb[0];
	if (!default_bpp)
		default_bpp = 8;
	const char *name = mode_option ? mode_option : global_mode_option;
	if (name) {
		unsigned namelen = strlen(name);
		int res_specified = 0, bpp_specified = 0, refresh_specified = 0;
		unsigned xres = 0, yres = 0, bpp = default_bpp, refresh = 0;
		int yres_specified = 0;
		int i;
		// The text is read from the end, as each number follows its marker. In "640x480-16@60",
		// '@' gives refresh 60, '-' gives 16 bits and 'x' gives height 480; the loop then ends
		// with i at -1. Another letter or a marker out of order breaks out earlier, and the text
		// can then match only as a name.
		for (i = (int)namelen - 1; i >= 0; i--) {
			char c = name[i];
			if (c == '@') {
				// The suffix is cut from the length, so a named mode can carry a refresh rate or
				// depth and still match.
				namelen = i;
				if (!refresh_specified && !bpp_specified && !yres_specified) {
					refresh = my_atoi(&name[i + 1]);
					refresh_specified = 1;
				} else {
					break;
				}
			} else if (c == '-') {
				namelen = i;
				if (!bpp_specified && !yres_specified) {
					bpp = my_atoi(&name[i + 1]);
					bpp_specified = 1;
				} else {
					break;
				}
			} else if (c == 'x') {
				if (!yres_specified) {
					yres = my_atoi(&name[i + 1]);
					yres_specified = 1;
				} else {
					break;
				}
			} else if (c < '0' || c > '9') {
				break;
			}
		}
		// Only digits and markers were found, so the leading number is the width. Digits without
		// an 'x' are not taken as a resolution.
		if (i < 0 && yres_specified) {
			xres = my_atoi(name);
			res_specified = 1;
		}
		// With a refresh rate the first pass demands it and the second drops it. "1024x768@71"
		// matches nothing in the built-in table at first, then the second pass tries the 87 Hz
		// entry before the others of that size.
		for (int r = refresh_specified; r >= 0; r--) {
			for (unsigned j = 0; j < dbsize; j++) {
				const fb_mode_entry &m = db[j];
				// The lengths are compared too, or the text would match a longer name that starts
				// the same way. Built-in entries have null names and match by size only.
				bool named = m.name && !strncmp(name, m.name, namelen) &&
					     strlen(m.name) == namelen;
				bool sized = res_specified && m.xres == xres && m.yres == yres;
				// try_mode stands last so that the driver is asked only about matching entries.
				// The result is 1 with the requested refresh rate and 2 without regard to it.
				if ((named || sized) && (!r || m.refresh == refresh) &&
				    try_mode(var, info, &m, bpp))
					return 2 - r;
			}
		}
	}
	// Both fallbacks use default_bpp, not the depth from the text. 3 reports the default mode, 4
	// the first database entry the driver accepts.
	if (try_mode(var, info, default_mode, default_bpp))
		return 3;
	for (unsigned i = 0; i < dbsize; i++)
		if (try_mode(var, info, &db[i], default_bpp))
			return 4;
	// Nothing was accepted, and var may still hold the last mode tried instead of the caller's
	// values.
	return 0;
}
