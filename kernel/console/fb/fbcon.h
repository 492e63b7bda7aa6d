// What the frame-buffer console's files (the console, its scroll-back, its fonts) share among
// themselves. Everything here runs under the console lock, except the blink timer's cursor.
#pragma once

#include <tavro/fb.h>
#include <tavro/vt_kern.h>

// Cursor modes beyond the core's draw and erase: move, and the scroll-back-aware bit.
#define CM_MOVE 3
#define CM_SOFTBACK 8

inline display &fb_display_of(const vc *c)
{
	return fb_display[c->number];
}

// A logical text row's display row: the wrap offset added, once wrapped at the virtual rows.
inline int fbcon_real_y(const display &p, int y)
{
	int rows = p.vrows;
	y += p.yscroll;
	return y < rows ? y : y - rows;
}

inline bool fbcon_text_mode(const vc *c)
{
	return vt_cons[c->number] && vt_cons[c->number]->mode == 0;
}

void fbcon_cursor(vc *c, int mode);
void fbcon_setup(int con, int init, int logo);
int fbcon_set_origin(vc *c);

// --- the soft scroll-back (fbcon_softback.cpp) ---
extern unsigned long softback_buf, softback_curr, softback_in, softback_top, softback_end;
extern int softback_lines;
void fbcon_softback_setup(vc *c);   // ring set-up at a foreground console's set-up
void fbcon_softback_fix_end(vc *c); // the end rule for the console's row size
void fbcon_softback_reset(vc *c);   // at a switch
void fbcon_softback_note(vc *c, int t, int count);
int fbcon_scrolldelta(vc *c, int lines);
u16 *fbcon_screen_pos(vc *c, int offset);
unsigned long fbcon_getxy(vc *c, unsigned long pos, int *px, int *py);
void fbcon_invert_region(vc *c, u16 *p, int count);

// --- fonts (fbcon_font.cpp) ---
int fbcon_font_op(vc *c, console_font_op *op);
void fbcon_free_font(display *p);
void fbcon_font_widths(display *p);
// A user font's block: four words before the data.
#define FNTCHKSUM(fd) (reinterpret_cast<s32 *>(fd)[-4])
#define FNTCHARCNT(fd) (reinterpret_cast<s32 *>(fd)[-3])
#define FNTSIZE(fd) (reinterpret_cast<s32 *>(fd)[-2])
#define FNTREFCOUNT(fd) (reinterpret_cast<s32 *>(fd)[-1])
#define FONT_EXTRA_WORDS 4
