// printk: the kernel's logging path. The text is formatted, a line without a level prefix
// ("<0>" to "<7>") gets the default message level's, and every character goes out on the
// polled UART at once (a newline as carriage return and line feed).
#pragma once

#include <tavro/types.h>

#define DEFAULT_MESSAGE_LOGLEVEL 4

// The number of characters the formatting produced (it may exceed the 1023 that are kept).
extern "C" int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
