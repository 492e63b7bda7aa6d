// Stand-ins for the terminals and consoles, which are not in the kernel yet: no console driver
// registers, there is no terminal to write to, to drop or to hang up, and the screen
// has nothing to unblank. New virtual consoles would use the placeholder back end dummy_con.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/printk.h>
#include <tavro/stubs.h>
#include <tavro/sysctl.h>

void console_init() {}
// No console character maps: nothing to load for the consoles.
void console_map_init() {}

// The terminal layer and the frame-buffer devices that chr_dev_init starts after the memory
// devices: nothing to start yet.
void tty_init() {}
void fbmem_init() {}

void tty_write_message(tty_struct *, char *) {}

void disassociate_ctty(int) {}

// No terminal exists, so none can be anyone's controlling terminal to hang up.
void tty_vhangup(tty_struct *) {}

void unblank_screen() {}

struct console_switch {
	int unused;
};
const console_switch dummy_con = {};
const console_switch *conswitchp;
