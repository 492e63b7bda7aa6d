// The record of /proc/cpuinfo. The system has one processor, so the file has one record; the
// sequence file (with /proc) walks it with cpuinfo_start/cpuinfo_next and prints it with
// cpuinfo_text.
#pragma once

#include <tavro/types.h>

// The record of processor n into buf (at most size bytes, terminated when there is room); the
// length of the whole text, as snprintf counts it.
size_t cpuinfo_text(char *buf, size_t size, long n);

// The record at a file position: the position plus one (1 for processor 0), or 0 for none.
long cpuinfo_start(s64 pos);
// Moves to the next position and returns its record.
long cpuinfo_next(s64 *pos);
