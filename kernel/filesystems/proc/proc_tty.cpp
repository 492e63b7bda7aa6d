// The terminal entries of /proc: the "tty" directory with "ldisc" and "driver", and the lists of
// line disciplines and drivers, whose texts the terminal layer's records give.
#include <tavro/proc_fs.h>

proc_entry *proc_tty_ldisc, *proc_tty_driver;

void proc_tty_init()
{
	if (!proc_mkdir("tty", nullptr))
		return;
	proc_tty_ldisc = proc_mkdir("tty/ldisc", nullptr);
	proc_tty_driver = proc_mkdir("tty/driver", nullptr);
	create_proc_read_entry("tty/ldiscs", 0, nullptr, tty_ldiscs_read_proc, nullptr);
	create_proc_read_entry("tty/drivers", 0, nullptr, tty_drivers_read_proc, nullptr);
}
