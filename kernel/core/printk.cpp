// The kernel log: printk formats a message, gives its lines a level prefix, sends every
// character to the polled UART and appends it to the ring; the registered consoles get the
// lines below the console level. Also the "console=" choices, the syslog call and panic.
#include <asm/irqflags.h>
#include <asm/memory.h>
#include <asm/uaccess.h>
#include <tavro/board.h>
#include <tavro/buffer.h>
#include <tavro/errno.h>
#include <tavro/init.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/semaphore.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/uart16550.h>
#include <tavro/wait.h>

int console_printk[4] = {DEFAULT_CONSOLE_LOGLEVEL, DEFAULT_MESSAGE_LOGLEVEL,
			 MINIMUM_CONSOLE_LOGLEVEL, DEFAULT_CONSOLE_LOGLEVEL};

char log_buf[LOG_BUF_LEN];
u32 log_start, con_start, log_end, logged_chars;

console *console_drivers;
struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
int preferred_console = -1;
int console_may_schedule;

int printk_polled_uart = 1;

int panic_timeout;
int tainted;
int oops_in_progress;

DECLARE_WAIT_QUEUE_HEAD(log_wait);
// Owns the consoles and console_drivers.
DECLARE_MUTEX(console_sem);

namespace {
char printk_buf[1024];
// Set when the next character logged starts a line; carried across calls, so a message that
// continues an unfinished line keeps that line's level.
bool log_level_unknown = true;
// The level of the console line in progress, -1 when none.
int msg_level = -1;

inline char &LOG_BUF(u32 idx)
{
	return log_buf[idx & LOG_BUF_MASK];
}

// Interrupts are masked by the caller.
void emit_log_char(char c)
{
	if (printk_polled_uart) {
		if (c == '\n')
			Uart16550Put('\r');
		Uart16550Put(c);
	}
	LOG_BUF(log_end) = c;
	log_end++;
	if (log_end - log_start > LOG_BUF_LEN)
		log_start = log_end - LOG_BUF_LEN;
	if (log_end - con_start > LOG_BUF_LEN)
		con_start = log_end - LOG_BUF_LEN;
	if (logged_chars < LOG_BUF_LEN)
		logged_chars++;
}

bool is_level_prefix(char a, char b, char c)
{
	return a == '<' && b >= '0' && b <= '7' && c == '>';
}

// Writes [start, end) of the ring, at most one wrap, to every enabled console.
void write_consoles(u32 start, u32 end)
{
	for (console *con = console_drivers; con; con = con->next)
		if ((con->flags & CON_ENABLED) && con->write)
			con->write(con, &LOG_BUF(start), end - start);
}

void call_console_piece(u32 start, u32 end, int level)
{
	if (level >= console_loglevel || !console_drivers || start == end)
		return;
	if ((start & LOG_BUF_MASK) > ((end - 1) & LOG_BUF_MASK)) {
		u32 wrap = (start | LOG_BUF_MASK) + 1;
		write_consoles(start, wrap);
		write_consoles(wrap, end);
	} else {
		write_consoles(start, end);
	}
}

// Hands [start, end) to the consoles line by line, without the level prefixes.
void call_console_drivers(u32 start, u32 end)
{
	if ((s32)(start - end) > 0)
		panic("call_console_drivers: start after end");
	u32 cur = start, start_print = start;
	while (cur != end) {
		if (msg_level < 0 && end - cur > 2 &&
		    is_level_prefix(LOG_BUF(cur), LOG_BUF(cur + 1), LOG_BUF(cur + 2))) {
			msg_level = LOG_BUF(cur + 1) - '0';
			cur += 3;
			start_print = cur;
		}
		while (cur != end) {
			char c = LOG_BUF(cur++);
			if (c == '\n') {
				if (msg_level < 0)
					msg_level = default_message_loglevel;
				call_console_piece(start_print, cur, msg_level);
				msg_level = -1;
				start_print = cur;
				break;
			}
		}
	}
	call_console_piece(start_print, end, msg_level);
}
} // namespace

int printk(const char *fmt, ...)
{
	if (oops_in_progress)
		init_MUTEX(&console_sem); // the holder may never come back

	bool locked;
	int printed_len;
	{
		irq_guard g;
		va_list args;
		va_start(args, fmt);
		printed_len = vsnprintf(printk_buf, sizeof(printk_buf), fmt, args);
		va_end(args);

		for (const char *p = printk_buf; *p; p++) {
			if (log_level_unknown) {
				if (!is_level_prefix(p[0], p[0] ? p[1] : 0, p[0] && p[1] ? p[2] : 0)) {
					emit_log_char('<');
					emit_log_char('0' + default_message_loglevel);
					emit_log_char('>');
				}
				log_level_unknown = false;
			}
			emit_log_char(*p);
			if (*p == '\n')
				log_level_unknown = true;
		}
		locked = !down_trylock(&console_sem);
		if (locked)
			console_may_schedule = 0;
	}
	// Otherwise the holder prints this text when it releases the consoles.
	if (locked)
		release_console_sem();
	return printed_len;
}

void console_print(const char *s)
{
	printk(KERN_EMERG "%s", s);
}

void acquire_console_sem()
{
	if (in_interrupt())
		panic("acquire_console_sem in interrupt context");
	down(&console_sem);
	console_may_schedule = 1;
}

void release_console_sem()
{
	bool unread;
	for (;;) {
		u32 start, end;
		{
			irq_guard g;
			unread = log_start != log_end;
			if (con_start == log_end)
				break;
			start = con_start;
			end = log_end;
			con_start = log_end;
		}
		call_console_drivers(start, end);
	}
	console_may_schedule = 0;
	up(&console_sem);
	if (unread && !oops_in_progress && waitqueue_active(&log_wait))
		wake_up_interruptible(&log_wait);
}

void console_conditional_schedule()
{
	// A yield, not a sleep: the holder may be in the middle of a wait loop (a terminal write
	// sets its sleeping state before it calls the driver), and must stay runnable.
	if (console_may_schedule && current->need_resched) {
		current->state = TASK_RUNNING;
		schedule();
	}
}

void console_unblank()
{
	acquire_console_sem();
	for (console *c = console_drivers; c; c = c->next)
		if ((c->flags & CON_ENABLED) && c->unblank)
			c->unblank(c);
	release_console_sem();
}

void register_console(console *con)
{
	if (preferred_console < 0) {
		if (con->index < 0)
			con->index = 0;
		if (!con->setup || !con->setup(con, nullptr)) {
			con->flags |= CON_ENABLED | CON_CONSDEV;
			preferred_console = 0;
		}
	}

	for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++) {
		const struct console_cmdline &c = console_cmdline[i];
		if (strcmp(c.name, con->name))
			continue;
		if (con->index >= 0 && con->index != c.index)
			continue;
		if (con->index < 0)
			con->index = c.index;
		if (con->setup && con->setup(con, c.options))
			break;
		con->flags |= CON_ENABLED;
		con->index = c.index;
		if (i == preferred_console)
			con->flags |= CON_CONSDEV;
		break;
	}

	if (!(con->flags & CON_ENABLED))
		return;

	acquire_console_sem();
	if ((con->flags & CON_CONSDEV) || !console_drivers) {
		con->next = console_drivers;
		console_drivers = con;
	} else {
		con->next = console_drivers->next;
		console_drivers->next = con;
	}
	if (con->flags & CON_PRINTBUFFER) {
		irq_guard g;
		con_start = log_start;
	}
	release_console_sem();
}

int unregister_console(console *con)
{
	int res = 1;
	acquire_console_sem();
	for (console **p = &console_drivers; *p; p = &(*p)->next) {
		if (*p == con) {
			*p = con->next;
			res = 0;
			break;
		}
	}
	if (!console_drivers)
		preferred_console = -1;
	release_console_sem();
	return res;
}

// "console=NAME[N][,OPTIONS]"; a text starting with a digit names a serial port ("ttyS").
// A comma ends the name, so options never become part of the name or the index.
int __init console_setup(char *str)
{
	char name[sizeof(console_cmdline[0].name)] = {};
	if (str[0] >= '0' && str[0] <= '9') {
		strcpy(name, "ttyS");
		strncpy(name + 4, str, sizeof(name) - 5);
	} else {
		strncpy(name, str, sizeof(name) - 1);
	}
	name[sizeof(name) - 1] = '\0';
	if (char *comma = strchr(name, ','))
		*comma = '\0';

	char *options = strchr(str, ',');
	if (options)
		*options++ = '\0';

	char *s = name;
	while (*s && !(*s >= '0' && *s <= '9'))
		s++;
	int idx = simple_strtoul(s, nullptr, 10);
	*s = '\0';

	int i;
	for (i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++) {
		if (!strcmp(console_cmdline[i].name, name) && console_cmdline[i].index == idx) {
			preferred_console = i;
			return 1;
		}
	}
	if (i == MAX_CMDLINECONSOLES)
		return 1;
	preferred_console = i;
	memcpy(console_cmdline[i].name, name, sizeof(name));
	console_cmdline[i].options = options;
	console_cmdline[i].index = idx;
	return 1;
}

int __init panic_setup(char *str)
{
	panic_timeout = simple_strtoul(str, nullptr, 0);
	return 1;
}

// ---- syslog ----------------------------------------------------------------------------------

namespace {
// Copies the `count` newest characters so that the newest ends the buffer; when printk
// overwrote the older part meanwhile, what was copied is moved to the start. Returns the number
// of characters copied.
int read_last(user_ptr<char> buf, u32 count)
{
	u32 limit, i;
	{
		irq_guard g;
		limit = log_end;
	}
	for (i = 0; i < count; i++) {
		char c;
		{
			irq_guard g;
			u32 j = limit - 1 - i;
			if (j + LOG_BUF_LEN < log_end)
				break;
			c = LOG_BUF(j);
		}
		if (copy_to_user(buf + count - 1 - i, &c, 1))
			return -EFAULT;
	}
	if (i != count) {
		u32 offset = count - i;
		for (u32 k = 0; k < i; k++) {
			char c;
			if (copy_from_user(&c, buf + k + offset, 1) || copy_to_user(buf + k, &c, 1))
				return -EFAULT;
		}
	}
	return (int)i;
}

int check_read_buffer(user_ptr<char> buf, int len)
{
	if (!buf || len < 0)
		return -EINVAL;
	if (len && !access_ok(buf, len))
		return -EFAULT;
	return 0;
}
} // namespace

int do_syslog(int type, user_ptr<char> buf, int len)
{
	int error;
	switch (type) {
	case 0: // close
	case 1: // open
		return 0;
	case 2: { // read, consuming
		if ((error = check_read_buffer(buf, len)) || !len)
			return error;
		for (;;) {
			irq_guard g;
			if (log_start != log_end)
				break;
			if (current->sigpending)
				return -ERESTARTSYS;
			interruptible_sleep_on(&log_wait);
		}
		// A character is consumed only once it reached the buffer: a fault ends the read with
		// what was delivered (EFAULT when nothing was) and leaves the rest unread.
		int i = 0;
		for (;;) {
			char c;
			u32 at;
			{
				irq_guard g;
				if (log_start == log_end || i >= len)
					break;
				at = log_start;
				c = LOG_BUF(at);
			}
			if (copy_to_user(buf + i, &c, 1))
				return i ? i : -EFAULT;
			{
				// The copy may have slept: another reader may have taken it meanwhile.
				irq_guard g;
				if (log_start == at)
					log_start++;
			}
			i++;
		}
		return i;
	}
	case 3: // read the last messages
	case 4: { // and clear
		if ((error = check_read_buffer(buf, len)) || !len)
			return error;
		u32 count = (u32)len;
		if (count > LOG_BUF_LEN)
			count = LOG_BUF_LEN;
		{
			irq_guard g;
			if (count > logged_chars)
				count = logged_chars;
			if (type == 4)
				logged_chars = 0;
		}
		return read_last(buf, count);
	}
	case 5: // clear
		logged_chars = 0;
		return 0;
	case 6: // console off
		console_loglevel = minimum_console_loglevel;
		return 0;
	case 7: // console on
		console_loglevel = default_console_loglevel;
		return 0;
	case 8: // set the console level
		if (len < 1 || len > 8)
			return -EINVAL;
		if (len < minimum_console_loglevel)
			len = minimum_console_loglevel;
		console_loglevel = len;
		return 0;
	case 9: { // unread characters
		irq_guard g;
		return (int)(log_end - log_start);
	}
	default:
		return -EINVAL;
	}
}

// Reading the last messages (3) is open to everyone; the rest needs system administration.
long sys_syslog(int type, user_ptr<char> buf, int len)
{
	if (type != 3 && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return do_syslog(type, buf, len);
}

// ---- panic -----------------------------------------------------------------------------------

const char *print_tainted()
{
	static char buf[20];
	if (tainted)
		snprintf(buf, sizeof(buf), "Tainted: %c%c", tainted & 1 ? 'P' : 'G',
			 tainted & 2 ? 'F' : ' ');
	else
		snprintf(buf, sizeof(buf), "Not tainted");
	return buf;
}

void panic(const char *fmt, ...)
{
	static char buf[1024];
	bust_spinlocks(1);
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	printk(KERN_EMERG "Kernel panic: %s\n", buf);
	if (in_interrupt())
		printk(KERN_EMERG "In interrupt handler - not syncing\n");
	else if (current->pid == 0)
		printk(KERN_EMERG "In idle task - not syncing\n");
	else
		sys_sync();
	bust_spinlocks(0);
	notifier_call_chain(&panic_notifier_list, 0, nullptr);

	if (panic_timeout > 0) {
		// The delay loop needs no interrupts: this also works from a fault handler.
		printk(KERN_EMERG "Rebooting in %d seconds..", panic_timeout);
		mdelay(panic_timeout * 1000);
		machine_restart(nullptr);
	}
	irq_restore(irqs_enabled);
	for (;;)
		;
}
