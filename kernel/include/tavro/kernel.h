// Formatted output, number parsing and boot-option helpers: the kernel's own text routines,
// used by the log, /proc, sysctl and the option handlers. Variadic arguments follow the o32
// convention of 32-bit slots; a 64-bit value ("%Ld", "%lld") takes an aligned pair.
#pragma once

#include <tavro/types.h>

KERNEL_NAMESPACE_BEGIN

// Each returns the length the full output has (without the NUL), also when it was cut.
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vsprintf(char *buf, const char *fmt, va_list args);
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Base 0 takes the usual prefixes ("0x" hexadecimal, "0" octal); *endp (when given) is set to
// the first character not used.
u32 simple_strtoul(const char *cp, char **endp, unsigned base);
s32 simple_strtol(const char *cp, char **endp, unsigned base);
u64 simple_strtoull(const char *cp, char **endp, unsigned base);
s64 simple_strtoll(const char *cp, char **endp, unsigned base);

// The number of conversions stored.
int vsscanf(const char *buf, const char *fmt, va_list args);
int sscanf(const char *buf, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));

// Reads one integer of a comma-separated list at *str: 0 when there is none, 1 for the last,
// 2 when a comma followed (and was skipped).
int get_option(char **str, int *pint);
// Reads up to nints - 1 integers into ints[1...]; ints[0] = the number stored. Returns the text
// position reached.
char *get_options(const char *str, int nints, int *ints);
// A byte count with an optional K, M or G suffix.
u64 memparse(const char *ptr, char **retptr);

KERNEL_NAMESPACE_END
