// The output operations of sequence files. None writes past the buffer: text that does not fit
// sets count to size, which tells the reader to format the record again in a larger buffer.
#include <tavro/kernel.h>
#include <tavro/seq_file.h>
#include <tavro/string.h>

#include <stdarg.h>

int seq_printf(seq_file *m, const char *fmt, ...)
{
	if (m->count < m->size) {
		va_list args;
		va_start(args, fmt);
		int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
		va_end(args);
		if (m->count + len < m->size) {
			m->count += len;
			return 0;
		}
	}
	m->count = m->size;
	return -1;
}

int seq_escape(seq_file *m, const char *s, const char *esc)
{
	char *end = m->buf + m->size;
	char *p = m->buf + m->count;
	for (char c; (c = *s) != 0 && p < end; s++) {
		if (!strchr(esc, c)) {
			*p++ = c;
			continue;
		}
		// Backslash and three octal digits, with room for one more byte after them.
		if (p + 4 < end) {
			unsigned char u = c;
			*p++ = '\\';
			*p++ = '0' + (u >> 6);
			*p++ = '0' + ((u >> 3) & 7);
			*p++ = '0' + (u & 7);
			continue;
		}
		m->count = m->size;
		return -1;
	}
	m->count = p - m->buf;
	return 0;
}

void seq_putc(seq_file *m, char c)
{
	if (m->count < m->size)
		m->buf[m->count++] = c;
}

void seq_puts(seq_file *m, const char *s)
{
	size_t len = strlen(s);
	if (m->count + len < m->size) {
		memcpy(m->buf + m->count, s, len);
		m->count += len;
	} else {
		m->count = m->size;
	}
}
