// The virtual-console records: a console's cells, cursor, rendition and parser state (vc), its
// switching state (vt_state) and the back end that draws it (console_switch).
#pragma once

#include <abi/vt.h>
#include <tavro/types.h>
#include <tavro/wait.h>

struct vc;

#define MAX_NR_CONSOLES 63
#define MIN_NR_CONSOLES 1
#define VC_MAX_SIZE 32767 // cells per dimension: sizes are kept in 16-bit fields by users

// The back end's operations, in slot order; slots 14-19 may be empty (the core's defaults).
struct console_switch {
	const char *(*con_startup)();
	void (*con_init)(vc *c, int first);
	void (*con_deinit)(vc *c);
	void (*con_clear)(vc *c, int row, int col, int height, int width);
	void (*con_putc)(vc *c, int cell, int row, int col);
	void (*con_putcs)(vc *c, const u16 *cells, int count, int row, int col);
	void (*con_cursor)(vc *c, int mode);
	int (*con_scroll)(vc *c, int top, int bottom, int dir, int lines);
	void (*con_bmove)(vc *c, int sy, int sx, int dy, int dx, int height, int width);
	int (*con_switch)(vc *c);
	int (*con_blank)(vc *c, int mode);
	int (*con_font_op)(vc *c, console_font_op *op);
	int (*con_set_palette)(vc *c, const u8 *table);
	int (*con_scrolldelta)(vc *c, int lines);
	int (*con_set_origin)(vc *c);
	void (*con_save_screen)(vc *c);
	u8 (*con_build_attr)(vc *c, u8 colour, u8 intensity, u8 blink, u8 underline, u8 reverse);
	void (*con_invert_region)(vc *c, u16 *p, int count);
	u16 *(*con_screen_pos)(vc *c, int offset);
	unsigned long (*con_getxy)(vc *c, unsigned long pos, int *px, int *py);
};

// Scroll directions and cursor modes of the back-end operations.
#define SM_UP 1
#define SM_DOWN 2
#define CM_DRAW 1
#define CM_ERASE 2

// mode_flags bits.
enum : u32 {
	VC_G1_ACTIVE = 1u << 0,
	VC_SAVED_G1_ACTIVE = 1u << 1,
	VC_DISPLAY_CONTROLS = 1u << 2,
	VC_TOGGLE_META = 1u << 3,
	VC_REVERSE_SCREEN = 1u << 4,
	VC_ORIGIN_MODE = 1u << 5,
	VC_AUTOWRAP = 1u << 6,
	VC_CURSOR_VISIBLE = 1u << 7,
	VC_INSERT_MODE = 1u << 8,
	VC_COLUMN_132 = 1u << 9,
	VC_INTENSITY_SHIFT = 10, // 2 bits
	VC_UNDERLINE = 1u << 12,
	VC_BLINK = 1u << 13,
	VC_REVERSE = 1u << 14,
	VC_SAVED_INTENSITY_SHIFT = 15, // 2 bits
	VC_SAVED_UNDERLINE = 1u << 17,
	VC_SAVED_BLINK = 1u << 18,
	VC_SAVED_REVERSE = 1u << 19,
	VC_PRIVATE_PARAMS = 1u << 20,
	VC_WRAP_PENDING = 1u << 21,
	VC_COLOUR_CAPABLE = 1u << 22,
	VC_MOUSE_SHIFT = 23, // 2 bits
	VC_BUFFER_OWNED = 1u << 25,
	VC_UTF8_MODE = 1u << 26,
};

#define NPAR 16

struct vc {
	u16 number;
	u32 columns;
	u32 rows;
	u32 row_bytes;
	const console_switch *backend;
	u16 *screen_buffer;
	u32 screen_buffer_bytes;
	u8 attribute;
	u8 default_colour;
	u8 colour;
	u8 saved_colour;
	u8 underline_colour;
	u8 half_colour;
	u16 pointer_mask;
	u16 font_high_mask;
	u16 erase_cell;
	u16 saved_pointer_mask;
	u32 cursor_x;
	u32 cursor_y;
	u32 region_top;
	u32 region_bottom;
	u32 parse_state;
	u32 param_count;
	u32 params[NPAR];
	u16 *origin;
	u16 *screen_end;
	u16 *visible_origin;
	u16 *cursor_cell;
	u32 saved_x, saved_y;
	u32 mode_flags;
	u8 utf8_pending;
	s32 utf8_value;
	u32 tab_stops[8];
	u8 palette[48];
	const u16 *translation;
	u8 g0_map, g1_map;
	u8 saved_g0_map, saved_g1_map;
	u32 bell_pitch;
	u32 bell_duration;
	u32 cursor_type;
	vc **display_slot;
	unsigned long unimap;
	unsigned long *unimap_slot;

	bool flag(u32 bit) const { return mode_flags & bit; }
	void set_flag(u32 bit, bool on) { mode_flags = on ? mode_flags | bit : mode_flags & ~bit; }
	u32 intensity() const { return (mode_flags >> VC_INTENSITY_SHIFT) & 3; }
	void set_intensity(u32 v)
	{
		mode_flags = (mode_flags & ~(3u << VC_INTENSITY_SHIFT)) | ((v & 3) << VC_INTENSITY_SHIFT);
	}
	u32 mouse_mode() const { return (mode_flags >> VC_MOUSE_SHIFT) & 3; }
	void set_mouse_mode(u32 v)
	{
		mode_flags = (mode_flags & ~(3u << VC_MOUSE_SHIFT)) | ((v & 3) << VC_MOUSE_SHIFT);
	}
};


struct vt_state {
	s32 number;
	u8 mode; // 0 text, 1 graphics
	vt_mode switch_mode;
	s32 switch_pid;
	s32 pending_switch;
	wait_queue paste_wait;
};

// The allocation of a console: the vc record directly followed by its vt_state.
struct vc_alloc {
	vc d;
	vt_state vt;
};

extern vc *vc_cons[MAX_NR_CONSOLES];
extern vt_state *vt_cons[MAX_NR_CONSOLES];
extern const console_switch *con_driver_map[MAX_NR_CONSOLES];
extern vc *master_display_fg;
extern int fg_console, last_console;

inline bool con_is_visible(const vc *c)
{
	return *c->display_slot == c;
}
