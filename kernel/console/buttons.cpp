// The device's button scanner: polls the two button registers every 20 ticks and turns the
// buttons held into key presses of the default key maps (cursor and editing keys, or with the
// mode button held a ring of characters stepped through in place), and the keyboard core's
// hardware hooks.
#include <tavro/cred.h>
#include <tavro/errno.h>
#include <tavro/keyboard.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/timer.h>

namespace {

// The registers, read through the uncached segment; a set bit is a button held.
constexpr unsigned long BUTTONS_A = 0xAA00A042, BUTTONS_B = 0xAA00A043;
constexpr u8 B_MODE = 1u << 4, B_RESTART = 1u << 7;

// Key codes of the default maps.
enum : u8 {
	KEY_ENTER = 28, KEY_TAB = 15, KEY_UP = 103, KEY_DOWN = 108, KEY_RIGHT = 106, KEY_LEFT = 105,
	KEY_KP_PERIOD = 83, // Remove with num lock off
	KEY_SHIFT = 42, KEY_CTRL = 29, KEY_C = 46,
};

constexpr unsigned long SCAN_PERIOD = 20;
constexpr int RING = 48;

// The ring of characters of the entry scheme: a-z, space, 1-9 and 0, then punctuation.
const u8 scan_codes[RING] = {
	0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19,
	0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x39, 0x02, 0x03, 0x04, 0x05, 0x06,
	0x07, 0x08, 0x09, 0x0A, 0x0B, 0x29, 0x0C, 0x0D, 0x1A, 0x1B, 0x27, 0x28, 0x2B, 0x33, 0x34, 0x35,
};

u8 read_buttons(unsigned long reg)
{
	return *(volatile u8 *)reg;
}

void scan_kbd(unsigned long data);
timer scan_timer = TIMER_INITIALIZER(scan_kbd, 0, 0);
int pos;
int caps; // the Shift latch: key 42 held in the keyboard core's view

void tap(u8 key)
{
	handle_scancode(key, 1);
	handle_scancode(key, 0);
}

void toggle_caps()
{
	handle_scancode(KEY_SHIFT, !caps);
	caps = !caps;
}

// One character step: Remove, the ring's character, cursor left, so that a line editor shows
// the character in place of the one at the cursor.
void send_ring_char()
{
	tap(KEY_KP_PERIOD);
	tap(scan_codes[pos]);
	tap(KEY_LEFT);
}

void scan_kbd(unsigned long data)
{
	u8 a = read_buttons(BUTTONS_A);
	u8 b = read_buttons(BUTTONS_B);
	auto bit = [](u8 reg, int n) { return reg & (1u << n); };
	if (!(b & B_MODE)) {
		if (bit(a, 2))
			tap(KEY_ENTER);
		if (bit(a, 3))
			tap(KEY_TAB);
		if (bit(a, 4))
			tap(KEY_UP);
		if (bit(a, 5))
			tap(KEY_DOWN);
		if (bit(a, 6))
			tap(KEY_RIGHT);
		if (bit(a, 7))
			tap(KEY_LEFT);
		if (b & B_RESTART)
			ctrl_alt_del();
	} else if (bit(a, 4)) { // character forward
		send_ring_char();
		if (pos < RING - 1) {
			pos++;
		} else {
			pos = 0;
			toggle_caps();
		}
	} else if (bit(a, 5)) { // character backward
		send_ring_char();
		if (pos > 0) {
			pos--;
		} else {
			pos = RING - 1;
			toggle_caps();
		}
	} else if (bit(a, 6)) {
		tap(KEY_RIGHT);
	} else if (bit(a, 7)) {
		tap(KEY_LEFT);
	} else if (bit(a, 2)) {
		tap(KEY_ENTER);
	} else if (bit(a, 3)) {
		tap(KEY_LEFT);
		tap(KEY_KP_PERIOD);
	} else if (b & B_RESTART) { // Control-C
		handle_scancode(KEY_CTRL, 1);
		tap(KEY_C);
		handle_scancode(KEY_CTRL, 0);
	}
	scan_timer.expires = jiffies + SCAN_PERIOD;
	scan_timer.function = scan_kbd;
	scan_timer.data = data;
	add_timer(&scan_timer);
}

} // namespace

void kbd_init_hw()
{
	scan_timer.expires = jiffies + SCAN_PERIOD;
	scan_timer.function = scan_kbd;
	scan_timer.data = 0;
	add_timer(&scan_timer);
	printk(KERN_INFO "Generic scan keyboard driver initialized\n");
}

// The buttons send key codes directly: translation is the identity.
int kbd_translate(u8 scancode, u8 *keycode, char)
{
	*keycode = scancode;
	return 1;
}

char kbd_unexpected_up(u8)
{
	return 0x80;
}

int kbd_setkeycode(unsigned scancode, unsigned keycode)
{
	return scancode == keycode ? 0 : -EINVAL;
}

int kbd_getkeycode(unsigned scancode)
{
	return scancode;
}

// The device has no keyboard LEDs.
void kbd_leds(u8) {}
