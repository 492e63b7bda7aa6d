// printk and the kernel log: a 16 KiB ring of text, every character sent at once on the polled
// UART (a newline as carriage return and line feed), and the registered consoles, which get
// each line whose level is below the console level. Also panic and the syslog call.
#pragma once

#include <tavro/types.h>

// Level prefixes: a line that starts with one of these carries that level.
#define KERN_EMERG   "<0>"
#define KERN_ALERT   "<1>"
#define KERN_CRIT    "<2>"
#define KERN_ERR     "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE  "<5>"
#define KERN_INFO    "<6>"
#define KERN_DEBUG   "<7>"

#define DEFAULT_MESSAGE_LOGLEVEL 4
#define DEFAULT_CONSOLE_LOGLEVEL 7
#define MINIMUM_CONSOLE_LOGLEVEL 1

#define LOG_BUF_LEN 16384
#define LOG_BUF_MASK (LOG_BUF_LEN - 1)

// Console level (messages below it reach the consoles), default message level, minimum
// console level, default console level.
extern int console_printk[4];
#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

// The number of characters the formatting produced (it may exceed the 1023 that are kept).
// Safe in any context, with interrupts on or off.
extern "C" int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void console_print(const char *s);

// A kernel-log console. Slots are called with the console semaphore held:
// - write: prints len bytes of text (no level prefixes, newlines as "\n"); required for output;
// - reserved3: never set or called;
// - device: the device number of the console's terminal (terminal layer), may be empty;
// - wait_key: waits for a key (terminal layer), may be empty;
// - unblank: wakes a blanked screen (console_unblank), may be empty;
// - setup: called by register_console with the options of the matching "console=" entry (or
//   null); nonzero refuses the console; empty means always accepted.
struct console {
	char name[8];
	void (*write)(console *, const char *, unsigned);
	void *reserved3;
	u16 (*device)(console *);
	int (*wait_key)(console *);
	void (*unblank)(console *);
	int (*setup)(console *, char *);
	s16 flags;
	s16 index; // -1: any
	u32 cflag;
	console *next;
};
#define CON_PRINTBUFFER 0x1 // replay the whole ring when registered
#define CON_CONSDEV     0x2 // the preferred device
#define CON_ENABLED     0x4

struct console_cmdline {
	char name[8];
	int index;
	char *options; // into the boot command line, or null
};
#define MAX_CMDLINECONSOLES 8
extern struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
extern int preferred_console;
extern console *console_drivers;

void register_console(console *con);
int unregister_console(console *con);
void acquire_console_sem();
void release_console_sem();
void console_conditional_schedule();
void console_unblank();
extern int console_may_schedule;

// 1 while printk sends every logged character (level prefixes included) to the UART itself, from
// the first line of the boot on; a console on that same UART then leaves its write to this path.
extern int printk_polled_uart;

struct tty_struct;
void tty_write_message(tty_struct *tty, char *msg);

// The ring: free-running indices, a character's place is index & LOG_BUF_MASK.
extern char log_buf[LOG_BUF_LEN];
extern u32 log_start, con_start, log_end, logged_chars;

// syslog commands 0-9; sys_syslog checks the capability, do_syslog does the work. The buffer
// is user memory (<asm/uaccess.h>).
template <class T> class user_ptr;
int do_syslog(int type, user_ptr<char> buf, int len);
extern "C" long sys_syslog(int type, user_ptr<char> buf, int len);

// Stops the system after a fatal error: logs "Kernel panic: <message>", then restarts after
// panic_timeout seconds when that is positive, else spins with interrupts enabled.
extern "C" [[noreturn]] void panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
const char *print_tainted();
extern int panic_timeout;
extern int tainted;
extern int oops_in_progress;

int panic_setup(char *);
int console_setup(char *);
