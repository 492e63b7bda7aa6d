// Stand-ins for the consoles on the panel, the keyboard, the screen-memory devices, the
// /proc/tty files and the character devices other than the terminals, none of which is in the
// kernel yet: nothing of theirs starts, there is no foreground console and no console ioctl,
// and the screen has nothing to unblank. New virtual consoles would use the placeholder back
// end dummy_con.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/errno.h>
#include <tavro/printk.h>
#include <tavro/stubs.h>
#include <tavro/sysctl.h>
#include <tavro/tty.h>

// The terminals are real; the memory, random, frame-buffer and misc devices come later.
int chr_dev_init()
{
	tty_init();
	return 0;
}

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

// No entropy-pool entries yet.
sysctl_table random_table[] = {{}};
