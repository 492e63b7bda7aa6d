// Stand-ins for the keyboard and the keyboard ioctls, neither of which is in the kernel yet: no
// key is ever pressed and no keyboard ioctl is answered.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/errno.h>
#include <tavro/printk.h>
#include <tavro/stubs.h>
#include <tavro/sysctl.h>
#include <tavro/tty.h>
#include <tavro/vt_kern.h>

// The keyboard records keep only the mode flags the emulator sets and reads.
namespace {
u8 kbd_modes[MAX_NR_CONSOLES];
constexpr u8 KBD_DEFAULT_MODES = (1 << KBD_FLAG_REPEAT) | (1 << 4);
} // namespace
int shift_state;

void kbd_init()
{
	for (u8 &m : kbd_modes)
		m = KBD_DEFAULT_MODES;
}
void kbd_set_mode_flag(int console, int bit, bool on)
{
	kbd_modes[console] = on ? kbd_modes[console] | (1 << bit) : kbd_modes[console] & ~(1 << bit);
}
bool kbd_mode_flag(int console, int bit)
{
	return kbd_modes[console] & (1 << bit);
}
void kbd_reset_for_terminal(int console)
{
	kbd_modes[console] = (kbd_modes[console] & (1 << 4)) | (1 << KBD_FLAG_REPEAT);
}
void kbd_set_translated(int) {}
void kbd_set_scroll_led(int, bool) {}
void setledstate(int, unsigned) {}
void kbd_schedule_leds() {}
void compute_shiftstate() {}
void kd_mksound(unsigned, unsigned) {}
int keyboard_wait_for_keypress(console *)
{
	return 0;
}

// The keyboard's ioctls (modes, key maps, strings, accents, LEDs, key codes): none yet.
int vt_kbd_ioctl(tty_struct *, int, unsigned, unsigned long)
{
	return -ENOIOCTLCMD;
}

