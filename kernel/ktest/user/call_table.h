/* The record of a table of calls that runs twice, as a user program of the kernel's test loader
   and, built with the program's standalone switch, as a guest program under qemu-mipsel: each
   result with the label that names its call. The standalone run prints "N RESULT LABEL" lines
   (call_table_print); the test-loader run copies the results to the page it shares with its
   test. Define CALL_TABLE_MAX (the most results kept) before including this. */
#pragma once

#include "user_sys.h"

static long results[CALL_TABLE_MAX];
static const char *labels[CALL_TABLE_MAX];
static int nresults;

static void record_as(long v, const char *label)
{
	if (nresults < CALL_TABLE_MAX) {
		results[nresults] = v;
		labels[nresults] = label;
	}
	nresults++;
}

static unsigned text_length(const char *s)
{
	unsigned n = 0;
	while (s[n])
		n++;
	return n;
}

/* Every result on standard output, one "N RESULT LABEL" line each; nonzero when some did not fit. */
static __attribute__((unused)) int call_table_print(void)
{
	for (int i = 0; i < nresults && i < CALL_TABLE_MAX; i++) {
		char line[32];
		int k = sizeof line;
		long v = results[i];
		line[--k] = ' ';
		unsigned long u = v < 0 ? -(unsigned long)v : (unsigned long)v;
		do {
			line[--k] = (char)('0' + u % 10);
			u /= 10;
		} while (u);
		if (v < 0)
			line[--k] = '-';
		line[--k] = ' ';
		unsigned m = (unsigned)i;
		do {
			line[--k] = (char)('0' + m % 10);
			m /= 10;
		} while (m);
		user_syscall_checked(4004, 1, (long)(line + k), sizeof line - k, 0);
		user_syscall_checked(4004, 1, (long)labels[i], text_length(labels[i]), 0);
		user_syscall_checked(4004, 1, (long)"\n", 1, 0);
	}
	return nresults > CALL_TABLE_MAX;
}

/* The results into the page shared with the kernel's test: word 0 the count, then at most
   `room` results. */
static __attribute__((unused)) void call_table_share(volatile long *shared, int room)
{
	shared[0] = nresults;
	for (int i = 0; i < nresults && i < CALL_TABLE_MAX && i < room; i++)
		shared[1 + i] = results[i];
}
