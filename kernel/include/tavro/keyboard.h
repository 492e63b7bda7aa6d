// The keyboard core: per-console keyboard records, the key maps, function-key strings and accent
// table the VT ioctls change, the entry for key events and the hooks a key producer supplies.
#pragma once

#include <abi/vt.h>
#include <tavro/types.h>

struct tty_struct;
struct console;

constexpr int KBD_CONSOLES = 63;

// Bits of a record's mode flags.
enum {
	KBD_FLAG_APP_KEYPAD = 0,
	KBD_FLAG_CURSOR_APP = 1,
	KBD_FLAG_REPEAT = 2,
	KBD_FLAG_CRLF = 3,
	KBD_FLAG_META = 4,
};
// Keyboard modes as the record keeps them (the ioctls number them differently).
enum { VC_XLATE = 0, VC_MEDIUMRAW = 1, VC_RAW = 2, VC_UNICODE = 3 };
// What the LEDs show.
enum { LED_SHOW_FLAGS = 0, LED_SHOW_IOCTL = 1, LED_SHOW_MEM = 2 };
// LED flag bits.
enum { VC_SCROLLOCK = 0, VC_NUMLOCK = 1, VC_CAPSLOCK = 2 };

// One console's keyboard state, one 32-bit word.
struct kbd_struct {
	u32 lockstate : 8;   // modifiers locked on, toggled by lock keys
	u32 slockstate : 8;  // modifiers latched for the next key only
	u32 ledmode : 2;     // LED_SHOW_*
	u32 ledflagstate : 3;
	u32 default_ledflagstate : 3; // restored by a terminal reset
	u32 kbdmode : 2;     // VC_XLATE ...
	u32 modeflags : 5;   // KBD_FLAG_* bits
};
static_assert(sizeof(kbd_struct) == 4);
extern kbd_struct kbd_table[KBD_CONSOLES];

// Key maps: 256 modifier combinations, each none or 128 entries indexed by key code. An entry of
// 0xF000 or more is a key of type (high byte - 0xF0) with the low byte as its value; below that it
// is a Unicode character.
constexpr int NR_KEYS = 128, MAX_NR_KEYMAPS = 256, NR_TYPES = 14, MAX_NR_FUNC = 256;
constexpr u16 K_HOLE = 0xF200;  // the empty key
constexpr u16 K_ALLOCATED = 0xF27E; // entry 0 of a map the ioctl allocated
extern u16 *key_maps[MAX_NR_KEYMAPS];
extern unsigned keymap_count;
extern const u8 max_vals[NR_TYPES];
// The maps the system starts with.
extern u16 plain_map[NR_KEYS], shift_map[NR_KEYS], altgr_map[NR_KEYS], ctrl_map[NR_KEYS],
	shift_ctrl_map[NR_KEYS], alt_map[NR_KEYS], ctrl_alt_map[NR_KEYS];

// Function-key strings: entries point into one packed buffer in increasing number order.
extern char *func_table[MAX_NR_FUNC];
extern char func_buf[];
extern char *funcbufptr;
extern int funcbufsize, funcbufleft;

// Dead-key compositions.
constexpr int MAX_DIACR = 256;
extern kbdiacr accent_table[MAX_DIACR];
extern unsigned accent_table_size;

// The modifiers of the keys down (bit 0 Shift, 1 AltGr, 2 Control, 3 Alt, 4-7 left/right Shift
// and Control).
extern int shift_state;

// A key event from the producer: scan code and press (non-zero) or release; timer bottom half.
void handle_scancode(u8 scancode, int down);
// Queues bytes for the foreground console's terminal (and wakes the key waiters).
void put_queue(int ch);
void puts_queue(const char *s);
void compute_shiftstate();

// The console emulator's and the console driver's view of a record.
void kbd_set_mode_flag(int console, int bit, bool on);
bool kbd_mode_flag(int console, int bit);
void kbd_reset_for_terminal(int console); // the terminal reset's part of the keyboard record
void kbd_set_translated(int console);
void kbd_set_scroll_led(int console, bool on);
// value below 8 shows it on the LEDs, 8 or more gives the LEDs back to the flags.
void setledstate(int console, unsigned value);
unsigned char getledstate();
void register_leds(int console, unsigned led, unsigned *addr, unsigned mask);
void kbd_schedule_leds();
// The kernel console's wait for a key: sleeps until any key is pressed; 0.
int keyboard_wait_for_keypress(console *c);

// The sound and key-repeat hooks (neither exists on this device).
extern void (*kd_mksound)(unsigned count, unsigned ticks);
extern int (*kbd_rate)(kbd_repeat *rep);

// The keyboard's VT ioctls on console n; -ENOIOCTLCMD for a command that is not one of them.
int vt_kbd_ioctl(tty_struct *tty, int n, unsigned cmd, unsigned long arg);
// The process and signal the spawn-console key signals.
extern int spawnpid, spawnsig;

void kbd_init();

// The producer's hooks (the button scanner): scan code to key code (1 on success), a release of
// a key not down (the release flag to use), the key-code table and the LEDs.
int kbd_translate(u8 scancode, u8 *keycode, char raw_mode);
char kbd_unexpected_up(u8 keycode);
int kbd_setkeycode(unsigned scancode, unsigned keycode);
int kbd_getkeycode(unsigned scancode);
void kbd_leds(u8 leds);
void kbd_init_hw();
