/* wc: counts the lines, words and bytes of its standard input and prints them on one line. */
#include <stdio.h>
#include <unistd.h>

int main(void)
{
    char buf[512];
    unsigned long lines = 0, words = 0, bytes = 0;
    int in_word = 0;
    ssize_t n;

    while ((n = read(0, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; i++) {
            char c = buf[i];
            int space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
            lines += c == '\n';
            words += !space && !in_word;
            in_word = !space;
        }
        bytes += n;
    }
    if (n < 0)
        return 1;
    printf("%lu %lu %lu\n", lines, words, bytes);
    return 0;
}
