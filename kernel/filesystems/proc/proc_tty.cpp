// The terminal entries of /proc: the "tty" directory with "ldisc" and "driver", the lists of
// line disciplines and drivers, and one file under "driver" for each driver with /proc handlers.
#include <tavro/kernel.h>
#include <tavro/proc_fs.h>
#include <tavro/tty.h>
#include <tavro/tty_driver.h>

proc_entry *proc_tty_ldisc, *proc_tty_driver;

namespace {
// The window of a text built line by line: lines before the offset are dropped, and building
// stops once the text passes offset + count.
struct proc_window {
	char *page;
	long off;
	int count;
	int len = 0;
	long begin = 0;

	// Takes the line just written at page + len; false once enough is there.
	bool take(int n)
	{
		len += n;
		if (len + begin > off + count)
			return false;
		if (len + begin < off) {
			begin += len;
			len = 0;
		}
		return true;
	}
	int finish(char **start)
	{
		if (off >= len + begin)
			return 0;
		*start = page + (off - begin);
		long n = begin + len - off;
		return (int)(count < n ? count : n);
	}
};

const char *driver_type_text(const tty_driver *p, char *buf)
{
	switch (p->type) {
	case TTY_DRIVER_TYPE_SYSTEM:
		if (p->subtype == 1)
			return "system:/dev/tty";
		if (p->subtype == 3)
			return "system:console";
		if (p->subtype == 2)
			return "system:vtmaster";
		return "system";
	case TTY_DRIVER_TYPE_CONSOLE:
		return "console";
	case TTY_DRIVER_TYPE_SERIAL:
		return p->subtype == 2 ? "serial:callout" : "serial";
	case TTY_DRIVER_TYPE_PTY:
		if (p->subtype == 1)
			return "pty:master";
		if (p->subtype == 2)
			return "pty:slave";
		return "pty";
	default:
		sprintf(buf, "type:%d.%d", p->type, p->subtype);
		return buf;
	}
}
} // namespace

int tty_ldiscs_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	proc_window w{page, off, count};
	for (int i = 0; i < NR_LDISCS; i++) {
		if (!(ldiscs[i].flags & LDISC_FLAG_DEFINED))
			continue;
		int n = sprintf(page + w.len, "%-10s %2d\n",
				ldiscs[i].name ? ldiscs[i].name : "???", i);
		if (!w.take(n))
			return w.finish(start);
	}
	*eof = 1;
	return w.finish(start);
}

int tty_drivers_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	proc_window w{page, off, count};
	for (list_node *n = tty_drivers.next; n != &tty_drivers; n = n->next) {
		auto *p = reinterpret_cast<tty_driver *>(
			reinterpret_cast<char *>(n) - __builtin_offsetof(tty_driver, driver_list));
		char range[20], type[24];
		if (p->num < 2)
			sprintf(range, "%d", p->minor_start);
		else
			sprintf(range, "%d-%d", p->minor_start, p->minor_start + p->num - 1);
		int len = sprintf(page + w.len, "%-20s /dev/%-8s %3d %7s %s\n",
				  p->driver_name ? p->driver_name : "unknown", p->name, p->major,
				  range, driver_type_text(p, type));
		if (!w.take(len))
			return w.finish(start);
	}
	*eof = 1;
	return w.finish(start);
}

void proc_tty_register_driver(tty_driver *driver)
{
	if ((!driver->read_proc && !driver->write_proc) || !driver->driver_name ||
	    driver->proc_entry)
		return;
	proc_entry *ent = create_proc_entry(driver->driver_name, 0, proc_tty_driver);
	if (!ent)
		return;
	ent->read_proc = driver->read_proc;
	ent->write_proc = driver->write_proc;
	ent->data = driver;
	driver->proc_entry = ent;
}

void proc_tty_unregister_driver(tty_driver *driver)
{
	proc_entry *ent = driver->proc_entry;
	if (!ent)
		return;
	remove_proc_entry(driver->driver_name, proc_tty_driver);
	driver->proc_entry = nullptr;
}

void proc_tty_init()
{
	if (!proc_mkdir("tty", nullptr))
		return;
	proc_tty_ldisc = proc_mkdir("tty/ldisc", nullptr);
	proc_tty_driver = proc_mkdir("tty/driver", nullptr);
	create_proc_read_entry("tty/ldiscs", 0, nullptr, tty_ldiscs_read_proc, nullptr);
	create_proc_read_entry("tty/drivers", 0, nullptr, tty_drivers_read_proc, nullptr);
}
