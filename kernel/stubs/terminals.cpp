// Stand-ins for the frame-buffer devices, which are not in the kernel yet: nothing of theirs
// starts; the panel's kernel console is not registered while nothing draws on the panel.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/errno.h>
#include <tavro/printk.h>
#include <tavro/stubs.h>
#include <tavro/sysctl.h>
#include <tavro/tty.h>
#include <tavro/vt_kern.h>

// The frame-buffer devices that chr_dev_init starts after the memory devices: nothing to start.
void fbmem_init() {}

void register_vt_console(console *) {}

