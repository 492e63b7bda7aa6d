/* printf family: the case table, truncation by snprintf and output through a descriptor. */
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <tap.h>
#include <unistd.h>

/* Checks both the text and the return value of formatted output and reports through TAP. Table
   cases go through one comparison helper, while truncation and pipe output are checked directly on
   local buffers. The groups share no state. */
static void check(const char *expected, int n, const char *got, const char *what)
{
    if (!ok(strcmp(got, expected) == 0 && n == (int)strlen(expected), "format %s", what))
        diag("got \"%s\" (returned %d), expected \"%s\"", got, n, expected);
}

static void cases(void)
{
    char buf[128];

/* The buffer is passed as an address, so check reads it only after snprintf has filled it,
   whatever order the arguments are evaluated in. */
#define CASE(expected, ...) check(expected, snprintf(buf, sizeof buf, __VA_ARGS__), buf, #__VA_ARGS__);
#include "printf_cases.h"
#undef CASE
}

static void truncation(void)
{
    char buf[8];

    /* The filler makes a stray write visible: size 6 may touch only indexes 0 to 5. */
    memset(buf, 'x', sizeof buf);
    is_int(snprintf(buf, 6, "%s", "abcdefghij"), 10, "snprintf returns the full length");
    is_str(buf, "abcde", "snprintf keeps size - 1 bytes and a NUL");
    ok(buf[6] == 'x', "snprintf writes nothing past size");
    /* The size 6 call left 'a' here. */
    buf[0] = 'x';
    is_int(snprintf(buf, 0, "%d", 12345), 5, "snprintf with size 0 counts only");
    ok(buf[0] == 'x', "snprintf with size 0 writes nothing");
    is_int(snprintf(buf, 1, "abc"), 3, "snprintf with size 1 ...");
    is_str(buf, "", "... leaves the empty string");
}

static void descriptor(void)
{
    char big[700], back[720];
    int fds[2], n;

    if (pipe(fds) < 0)
        bail_out("pipe failed");
    memset(big, 'y', sizeof big - 1);
    big[sizeof big - 1] = '\0';
    /* Longer than the formatter's 256-byte pieces. */
    n = dprintf(fds[1], "<%s|%d>", big, -7);
    /* '<', 699 y's, '|', "-7" and '>' make 704, with '|' at index 700. */
    is_int(n, 699 + 5, "dprintf returns the bytes written");
    n = read(fds[0], back, sizeof back);
    back[n > 0 ? n : 0] = '\0';
    ok(n == 704 && back[0] == '<' && back[700] == '|' && strcmp(back + 700, "|-7>") == 0,
       "dprintf output arrives whole and in order");
    close(fds[0]);
    close(fds[1]);
}

int main(void)
{
    cases();
    truncation();
    descriptor();
    return done_testing();
}
