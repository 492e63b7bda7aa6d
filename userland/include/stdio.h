/* Formatted output straight to file descriptors. There is no buffering: each call writes its whole
   text with as few write calls as it can (one per 256 bytes), so output from several programs on one
   console interleaves only at call boundaries. */
#ifndef _STDIO_H
#define _STDIO_H

#include <stdarg.h>
#include <stddef.h>
#include <tavro/cdefs.h>

#define EOF (-1)

__BEGIN_DECLS

typedef struct __file {
    int fd;
} FILE;

extern FILE *const stdin;
extern FILE *const stdout;
extern FILE *const stderr;

int printf(const char *fmt, ...) __printf_like(1, 2);
int fprintf(FILE *f, const char *fmt, ...) __printf_like(2, 3);
int dprintf(int fd, const char *fmt, ...) __printf_like(2, 3);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf_like(3, 4);
int vprintf(const char *fmt, va_list ap);
int vfprintf(FILE *f, const char *fmt, va_list ap);
int vdprintf(int fd, const char *fmt, va_list ap);
int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);

int fputs(const char *s, FILE *f);
int puts(const char *s);

__END_DECLS

#endif
