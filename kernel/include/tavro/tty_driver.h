// A terminal driver: a family of terminal devices on one major number, with its tables of open
// terminals and settings and the operations the terminal layer calls.
#pragma once

#include <abi/termios.h>
#include <tavro/init.h>
#include <tavro/list.h>
#include <tavro/types.h>

struct file;
struct tty_struct;
struct proc_entry;

#define TTY_DRIVER_MAGIC 0x5402

// The majors of the terminal devices.
#define TTY_MAJOR    4 // virtual consoles and serial lines
#define TTYAUX_MAJOR 5 // /dev/tty, /dev/console, /dev/ptmx, the callout lines

// type and subtype.
#define TTY_DRIVER_TYPE_SYSTEM  1
#define TTY_DRIVER_TYPE_CONSOLE 2
#define TTY_DRIVER_TYPE_SERIAL  3
#define TTY_DRIVER_TYPE_PTY     4
#define SYSTEM_TYPE_TTY     1
#define SYSTEM_TYPE_CONSOLE 2
#define SYSTEM_TYPE_SYSCONS 3
#define SYSTEM_TYPE_SYSPTMX 4
#define SERIAL_TYPE_NORMAL  1
#define SERIAL_TYPE_CALLOUT 2
#define PTY_TYPE_MASTER 1
#define PTY_TYPE_SLAVE  2

// Driver flags.
#define TTY_DRIVER_INSTALLED     0x1
#define TTY_DRIVER_RESET_TERMIOS 0x2
#define TTY_DRIVER_REAL_RAW      0x4
#define TTY_DRIVER_NO_DEVFS      0x8

// One static record per driver, filled by its start-up code and registered with
// tty_register_driver; each open terminal carries a copy. The operations, each called in
// process context unless said otherwise; what an empty slot means is said per slot:
// - open (tty, file): tty_open after init_dev; 0 or -errno. Empty: ENODEV.
// - close (tty, file): release_dev, and hangup of a console file. Empty: nothing.
// - write (tty, from-user flag, buffer, count): N_TTY output; the count taken or -errno.
//   Required for output (tty_write gives EIO without it).
// - put_char (tty, ch): one byte, N_TTY's echo and post-processing. Empty at registration:
//   tty_default_put_char (write of one byte).
// - flush_chars (tty): after a run of put_char. Empty: nothing.
// - write_room (tty): bytes write would take now. chars_in_buffer (tty): bytes still queued.
//   Empty chars_in_buffer: nothing waits for output.
// - ioctl (tty, file, command, argument): -ENOIOCTLCMD passes the command to the discipline.
// - set_termios (tty, old): after change_termios installed new settings. Empty: nothing.
// - throttle / unthrottle (tty): N_TTY's input ring is nearly full / has room again.
// - stop / start (tty): output flow control. hangup (tty): do_tty_hangup's last step.
// - break_ctl (tty, -1 on, 0 off). Empty: break ioctls go to the driver's ioctl.
// - flush_buffer (tty): discard queued output. set_ldisc (tty): after a discipline change.
// - wait_until_sent (tty, timeout): tty_wait_until_sent's last step.
// - send_prio_char (tty, ch): a character ahead of the output. Empty: stop, write, restart.
// - read_proc, write_proc: the /proc/tty handlers; none in this system.
struct tty_driver {
	u32 magic;
	const char *driver_name;
	const char *name;
	int name_base;
	u16 major;
	u16 minor_start;
	u16 num;
	u16 type;
	u16 subtype;
	::termios init_termios;
	u32 flags;
	int *refcount;
	::proc_entry *proc_entry;
	tty_driver *other;
	tty_struct **table;
	::termios **termios;
	::termios **termios_locked;
	void *driver_state;

	int (*open)(tty_struct *tty, file *f);
	void (*close)(tty_struct *tty, file *f);
	int (*write)(tty_struct *tty, int from_user, const u8 *buf, int count);
	void (*put_char)(tty_struct *tty, u8 ch);
	void (*flush_chars)(tty_struct *tty);
	int (*write_room)(tty_struct *tty);
	int (*chars_in_buffer)(tty_struct *tty);
	int (*ioctl)(tty_struct *tty, file *f, unsigned cmd, unsigned long arg);
	void (*set_termios)(tty_struct *tty, ::termios *old);
	void (*throttle)(tty_struct *tty);
	void (*unthrottle)(tty_struct *tty);
	void (*stop)(tty_struct *tty);
	void (*start)(tty_struct *tty);
	void (*hangup)(tty_struct *tty);
	void (*break_ctl)(tty_struct *tty, int state);
	void (*flush_buffer)(tty_struct *tty);
	void (*set_ldisc)(tty_struct *tty);
	void (*wait_until_sent)(tty_struct *tty, int timeout);
	void (*send_prio_char)(tty_struct *tty, char ch);
	int (*read_proc)(char *page, char **start, long off, int count, int *eof, void *data);
	int (*write_proc)(file *f, const char *buffer, unsigned long count, void *data);

	list_node driver_list; // on tty_drivers
};

// The /proc/tty registration hooks (the process filesystem).
void proc_tty_register_driver(tty_driver *driver);
void proc_tty_unregister_driver(tty_driver *driver);
