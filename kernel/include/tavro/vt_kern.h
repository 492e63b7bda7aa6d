// The virtual-console core's operations: allocation and resizing, the terminal emulator, the
// screen-buffer primitives, the console terminal driver's helpers, the palette and blanking.
#pragma once

#include <tavro/console_struct.h>
#include <tavro/semaphore.h>

struct tty_struct;
struct file;
struct timer;

extern const console_switch *conswitchp;
extern const console_switch dummy_con;

// --- records (vt.cpp) ---
bool vc_cons_allocated(unsigned n);
int vc_allocate(unsigned n);
int vc_resize(unsigned rows, unsigned columns, unsigned first, unsigned last);
void vc_disallocate(unsigned n);
void visual_init(int n, int first);
void vc_init(int n, unsigned rows, unsigned columns, int clear);
void take_over_console(const console_switch *sw, int first, int last, int deflt);
void give_up_console(const console_switch *sw);
void con_init();
void con_init_devfs();
void scrollback(int lines);
void scrollfront(int lines);

// --- the emulator ---
int do_con_write(tty_struct *tty, int from_user, const u8 *buf, int count);
void reset_terminal(int n, int clear);
void save_cur(int n);
void restore_cur(int n);
void respond_string(const char *p, tty_struct *tty);
void mouse_report(tty_struct *tty, int butt, int mrx, int mry);
int mouse_reporting();
void csi_J(int n, int vpar);
void default_attr(int n);

// The user-data write buffer, shared with the screen-memory devices.
constexpr unsigned CON_BUF_SIZE = 4096;
extern u8 con_buf[CON_BUF_SIZE];
extern semaphore con_buf_sem;

// --- the screen buffer ---
void update_attr(int n);
void set_origin(int n);
void gotoxy(int n, int x, int y);
void gotoxay(int n, int x, int y);
void lf(int n);
void ri(int n);
void scrup(int n, unsigned t, unsigned b, int nr);
void scrdown(int n, unsigned t, unsigned b, int nr);
void insert_char(int n, unsigned nr);
void delete_char(int n, unsigned nr);
void do_update_region(int n, u16 *start, int count);
void update_region(int n, u16 *start, int count);
void add_softcursor(int n);
// The text under the software cursor back in the cell, undrawn (nothing else is told), before
// the buffer is moved: the next set_cursor draws it again.
void drop_softcursor(int n);
void hide_cursor(int n);
void set_cursor(int n);
void invert_screen(int n, int offset, int count, int viewed);
void complement_pos(int n, int offset);
void redraw_screen(int n, int is_switch);
void clear_buffer_attributes(int n);
u16 *screen_pos(int n, int w_offset, int viewed);
u16 screen_glyph(int n, int offset);
void getconsxy(int n, u8 *p);
void putconsxy(int n, const u8 *p);
u16 vcs_scr_readw(int n, const u16 *addr);
void vcs_scr_writew(int n, u16 val, u16 *addr);

// --- the console terminal driver, blanking, palette ---
extern int printable, kmsg_redirect, console_blanked;
extern int blankinterval, vesa_off_interval, vesa_blank_mode;
extern int want_console, scrollback_delta, do_poke_blanked_console;
extern timer console_timer;
extern const u8 color_table[16];
extern int default_red[16], default_grn[16], default_blu[16];
void schedule_console_callback();
void set_console(int n);
void do_blank_screen(int entering_gfx);
void unblank_screen();
void poke_blanked_console();
void set_palette(int n);
void reset_palette(int n);
int con_set_cmap(unsigned long arg);
int con_get_cmap(unsigned long arg);
int tioctavro(tty_struct *tty, unsigned long arg);

// --- character translation (consolemap.cpp) ---
enum { LAT1_MAP, GRAF_MAP, IBMPC_MAP, USER_MAP };
const u16 *set_translate(int map, int n);
int conv_uni_to_pc(vc *c, long ucs);
int con_set_default_unimap(int n);
int con_copy_unimap(int dst, int src);
void con_free_unimap(int n);
void console_map_init();
int con_set_trans_old(unsigned long arg);
int con_get_trans_old(unsigned long arg);
int con_set_trans_new(unsigned long arg);
int con_get_trans_new(unsigned long arg);
u16 inverse_translate(vc *c, int glyph);
int con_clear_unimap(int n);
int con_set_unimap(int n, unsigned count, unsigned long list);
int con_get_unimap(int n, unsigned count, unsigned long count_out, unsigned long list);

// --- fonts and the VT ioctls (vt.cpp, vt_ioctl.cpp) ---
int con_font_op(int n, console_font_op *op);
int vt_ioctl(tty_struct *tty, file *f, unsigned cmd, unsigned long arg);
void change_console(int n);
void complete_change_console(int n);
void reset_vc(int n);
int vt_waitactive(int n);
extern u8 vt_dont_switch;

// --- the selection (selection.cpp) ---
extern int sel_cons;
void clear_selection();
int set_selection(unsigned long arg, tty_struct *tty, int user);
int paste_selection(tty_struct *tty);
int sel_loadlut(unsigned long arg);

// --- screen-memory devices (vc_screen.cpp) ---
int vcs_init();
void vcs_make_devfs(unsigned index, int unregister);
