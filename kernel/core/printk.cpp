// The kernel log's output path to the serial line. The log ring, syslog and the consoles
// build on emit_log_char when they arrive.
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/uart16550.h>

namespace {
char printk_buf[1024];
// Set when the next character logged starts a line; carried across calls, so a message that
// continues an unfinished line keeps that line's level.
bool log_level_unknown = true;

void emit_log_char(char c)
{
	if (c == '\n')
		Uart16550Put('\r');
	Uart16550Put(c);
}

bool has_level_prefix(const char *p)
{
	return p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>';
}
} // namespace

int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int printed_len = vsnprintf(printk_buf, sizeof(printk_buf), fmt, args);
	va_end(args);

	for (const char *p = printk_buf; *p; ++p) {
		if (log_level_unknown) {
			if (!has_level_prefix(p)) {
				emit_log_char('<');
				emit_log_char('0' + DEFAULT_MESSAGE_LOGLEVEL);
				emit_log_char('>');
			}
			log_level_unknown = false;
		}
		emit_log_char(*p);
		if (*p == '\n')
			log_level_unknown = true;
	}
	return printed_len;
}
