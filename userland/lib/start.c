/* Start-up after crt0: the environment, the auxiliary vector, main and exit. */
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

/* Finds the environment and the auxiliary vector once, in __start_main, for getenv and getauxval
   to search later, and ends the process with main's result. */
int errno;
char **environ;
static unsigned long *auxv;

int main(int argc, char **argv, char **envp);
__noreturn void __start_main(int argc, char **argv, char **envp);

__noreturn void __start_main(int argc, char **argv, char **envp)
{
    char **p = envp;

    environ = envp;
    while (*p)
        p++;
    /* The auxiliary vector starts right after the null pointer that ends envp. */
    auxv = (unsigned long *)(p + 1);
    exit(main(argc, argv, envp));
}

unsigned long getauxval(unsigned long type)
{
    for (unsigned long *a = auxv; a && a[0] != AT_NULL; a += 2)
        if (a[0] == type)
            return a[1];
    return 0;
}

char *getenv(const char *name)
{
    size_t n = strlen(name);

    /* PATH matches PATH=/bin but not PATHX=1, as '=' must follow the name. */
    for (char **e = environ; e && *e; e++)
        if (strncmp(*e, name, n) == 0 && (*e)[n] == '=')
            return *e + n + 1;
    return NULL;
}

__noreturn void exit(int status)
{
    /* Output is unbuffered, so there is nothing to flush. */
    _exit(status);
}

__noreturn void abort(void)
{
    kill(getpid(), SIGABRT);
    /* Reached when SIGABRT is caught or ignored. */
    _exit(127);
}
