/* echo: writes its arguments to the standard output, separated by spaces, with a newline. */
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (i > 1)
            write(1, " ", 1);
        write(1, argv[i], strlen(argv[i]));
    }
    return write(1, "\n", 1) == 1 ? 0 : 1;
}
