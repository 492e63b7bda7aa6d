// Stand-ins for what /proc takes from work that is not in the kernel yet: the terminal layer's
// records, a task's controlling terminal and the lists of line disciplines and drivers.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work
// that builds the real code deletes the stand-in.
#include <tavro/proc_fs.h>
#include <tavro/stubs.h>

// No terminal records yet: no task has a controlling terminal.
void task_tty_figures(task *, int *device, int *pgrp)
{
	*device = 0;
	*pgrp = -1;
}

// No line discipline or terminal driver is registered: both lists are empty.
int tty_ldiscs_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	return proc_calc_metrics(page, start, off, count, eof, 0);
}

int tty_drivers_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	return proc_calc_metrics(page, start, off, count, eof, 0);
}
