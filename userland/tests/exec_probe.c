/* The program the in-kernel execve tests run: it reports what it was started with (its
   arguments, environment, auxiliary vector, start-up stack alignment, identities, which of
   descriptors 3 and 4 are open and the actions of SIGUSR1 and SIGUSR2) as text lines on
   descriptor 1. With the argument "segv" it stores through a null pointer instead, for the
   core-file tests; with "exec PATH ARGS..." it executes PATH with the arguments PATH ARGS...
   and its own environment; with "exit" it ends at once (the execve benchmark). */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

/* Zero, read at run time: the compiler cannot see the store below is through a null pointer. */
volatile long null_address;

/* Kept out of line: the core file's backtrace must name it. */
__attribute__((noinline)) void crash_here(volatile int *where)
{
    *where = 0x5a;
}

int main(int argc, char **argv, char **envp)
{
    if (argc > 1 && !strcmp(argv[1], "exit"))
        return 0;
    if (argc > 1 && !strcmp(argv[1], "segv")) {
        crash_here((volatile int *)null_address);
        return 1;
    }
    if (argc > 2 && !strcmp(argv[1], "exec")) {
        execve(argv[2], argv + 2, envp);
        return 99;
    }
    dprintf(1, "argc %d\n", argc);
    for (int i = 0; i < argc; i++)
        dprintf(1, "argv %d %s\n", i, argv[i]);
    int n = 0;
    for (; envp[n]; n++)
        dprintf(1, "envp %d %s\n", n, envp[n]);
    unsigned long *aux = (unsigned long *)(envp + n + 1);
    int words = 0;
    for (;; words += 2) {
        dprintf(1, "auxv %lu %lx\n", aux[words], aux[words + 1]);
        if (!aux[words])
            break;
    }
    dprintf(1, "auxwords %d\n", words + 2);
    /* The stack pointer execve gave: argc sat just below argv. */
    dprintf(1, "sp16 %d\n", (int)(((unsigned long)argv - 4) & 15) == 0);
    dprintf(1, "ids %d %d %d %d\n", (int)getuid(), (int)geteuid(), (int)getgid(), (int)getegid());
    for (int fd = 3; fd <= 4; fd++)
        dprintf(1, "fd %d %s\n", fd, fcntl(fd, F_GETFD, 0) < 0 ? "closed" : "open");
    for (int sig = SIGUSR1; sig <= SIGUSR2; sig++) {
        struct sigaction sa;
        rt_sigaction(sig, 0, &sa, sizeof(sa.sa_mask));
        dprintf(1, "sig %d %lx\n", sig, (unsigned long)sa.sa_handler);
    }
    dprintf(1, "end\n");
    return 0;
}
