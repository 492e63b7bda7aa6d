// Stand-ins for the consoles on the panel, the keyboard, the screen-memory and frame-buffer
// devices and the /proc/tty files, none of which is in the kernel yet: nothing of theirs starts,
// there is no foreground console and no console ioctl, and the screen has nothing to unblank.
// New virtual consoles would use the placeholder back end dummy_con.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/errno.h>
#include <tavro/printk.h>
#include <tavro/stubs.h>
#include <tavro/sysctl.h>
#include <tavro/tty.h>

// No console character maps: nothing to load for the consoles.
void console_map_init() {}

// The frame-buffer devices that chr_dev_init starts after the memory devices: nothing to start.
void fbmem_init() {}

void unblank_screen() {}

struct console_switch {
	int unused;
};
const console_switch dummy_con = {};
const console_switch *conswitchp;

void con_init() {}
void con_init_devfs() {}
void kbd_init() {}
void vcs_init() {}
int fg_console;
int tioctavro(tty_struct *, unsigned long)
{
	return -EINVAL;
}

void proc_tty_register_driver(tty_driver *) {}
void proc_tty_unregister_driver(tty_driver *) {}
