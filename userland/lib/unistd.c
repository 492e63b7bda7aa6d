/* The break and working-directory wrappers over their raw system calls. */
#include <errno.h>
#include <stdint.h>
#include <unistd.h>

/* The kernel's break call cannot fail as such: it returns the break in effect, unchanged when
   the request was refused. The first call (with 0) learns the initial break. */
static char *cur_brk;

int brk(void *addr)
{
    char *got = __brk(addr);

    cur_brk = got;
    if (got != (char *)addr) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

void *sbrk(ssize_t increment)
{
    char *old;

    if (!cur_brk)
        cur_brk = __brk(0);
    old = cur_brk;
    if (increment == 0)
        return old;
    /* The new break must stay on the same side of the address space, no wrap-around. */
    if (increment > 0 ? (uintptr_t)old + increment < (uintptr_t)old
                      : (uintptr_t)old < (uintptr_t)-increment) {
        errno = ENOMEM;
        return (void *)-1;
    }
    if (brk(old + increment) < 0)
        return (void *)-1;
    return old;
}

char *getcwd(char *buf, size_t size)
{
    return __getcwd(buf, size) < 0 ? NULL : buf;
}
