/* Test Anything Protocol output for guest test programs.
 *
 *   int main() { plan(2); ok(1 + 1 == 2, "addition"); is_str(s, "x", "name"); return done_testing(); }
 *
 * Lines go to fd 1: "1..N", "ok 3 - description", "not ok 4 - description", "# diagnostics",
 * "ok 5 # skip reason", "Bail out! reason". done_testing() prints the plan when none was given and
 * returns the exit status: 0 only when every test passed and the count matches the plan. */
#ifndef _TAP_H
#define _TAP_H

#include <tavro/cdefs.h>

__BEGIN_DECLS

void plan(int count);
/* Report one test; returns cond so a caller can add diagnostics on failure. */
int ok(int cond, const char *fmt, ...) __printf_like(2, 3);
/* Compare and report; on a mismatch print both values as diagnostics. */
int is_int(long long got, long long expected, const char *fmt, ...) __printf_like(3, 4);
int is_str(const char *got, const char *expected, const char *fmt, ...) __printf_like(3, 4);
void diag(const char *fmt, ...) __printf_like(1, 2);
/* Bytes for a host-side decoder: "# TAG: HEX" lines of at most 96 bytes each. */
void diag_hex(const char *tag, const void *data, int len);
/* A text, line by line, as "# TAG: LINE" diagnostics. */
void diag_lines(const char *tag, const char *text);
void skip(int count, const char *fmt, ...) __printf_like(2, 3);
__noreturn void bail_out(const char *fmt, ...) __printf_like(1, 2);
int done_testing(void);
/* Whether the program runs on this system (its /proc/version says so) rather than on a host:
   rows where a modern host answers otherwise by design are checked only then. */
int on_this_system(void);
/* A whole small file (a /proc text) read into buf, as many reads as it takes, NUL-terminated
   within size bytes; its length, or -1 (and an empty text) when it cannot be opened. */
int read_text(const char *path, char *buf, int size);
/* One counter of /proc/net/snmp: the value under `name` in the pair of lines of `group` ("Ip",
   "Icmp", ...); -1 when there is none. */
long snmp_counter(const char *group, const char *name);
/* Runs body in a child that has given up root (uid 1000) and exits with body's result; the
   child's wait status. */
int in_child_as_user(int (*body)(void));
/* The figure of /proc/meminfo's line `key` ("MemFree", "SwapTotal", ...) in kB; -1 when there
   is none. free_memory_pages: MemFree in pages. */
long meminfo_kb(const char *key);
long free_memory_pages(void);
/* Has the caches give back what earlier programs left in them (file pages, free slabs: not free,
   but to be had): a child touches `pages` anonymous pages, which reclaim makes room for, and its
   exit frees them all. */
void reclaim_into_free_memory(long pages);

__END_DECLS

#endif
