/* Checks the guest printf test's case table against the host's C library: each expected text
   there must be what standard C prints, so the guest test compares the runtime with C itself. */
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
    char buf[128];
    int cases = 0, differ = 0;

#define CASE(expected, ...)                                                                       \
    cases++;                                                                                       \
    snprintf(buf, sizeof buf, __VA_ARGS__);                                                        \
    if (strcmp(buf, expected) != 0) {                                                              \
        printf("%s: the host prints \"%s\", the table says \"%s\"\n", #__VA_ARGS__, buf, expected); \
        differ++;                                                                                  \
    }
#include "printf_cases.h"
#undef CASE

    printf("%d cases, %d differ from the host C library\n", cases, differ);
    return differ != 0;
}
