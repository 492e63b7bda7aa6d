/* The program the in-kernel execve tests run: it reports what it was started with (its
   arguments, environment, auxiliary vector, start-up stack alignment, identities, which of
   descriptors 3 and 4 are open and the actions of SIGUSR1 and SIGUSR2) as text lines on
   descriptor 1. With the argument "segv" it stores through a null pointer instead, for the
   core-file tests; with "lost-args" it first unmaps the page its argument strings lie on (which
   may hold its stack too), so that its core file cannot show them; with "exec PATH ARGS..." it executes PATH with the arguments PATH ARGS...
   and its own environment; with "exit" it ends at once (the execve benchmark). With "helper
   PATH" it runs as a user-mode helper, which starts with no descriptors: it notes which of 0-4
   were open, opens PATH for its report (descriptor 1 from then on), adds its process ids,
   session, group, umask and blocked signals to the usual lines, and ends with status 42. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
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
    if (argc > 1 && !strcmp(argv[1], "lost-args")) {
        munmap((void *)((unsigned long)argv[0] & ~4095ul), 4096);
        crash_here((volatile int *)null_address);
        return 1;
    }
    if (argc > 2 && !strcmp(argv[1], "exec")) {
        execve(argv[2], argv + 2, envp);
        return 99;
    }
    int helper = argc > 2 && !strcmp(argv[1], "helper");
    if (helper) {
        int open_at_start = 0;
        for (int fd = 0; fd <= 4; fd++)
            if (fcntl(fd, F_GETFD, 0) >= 0)
                open_at_start |= 1 << fd;
        int out = open(argv[2], O_WRONLY | O_TRUNC, 0);
        if (out < 0)
            return 98;
        if (out != 1 && dup2(out, 1) != 1)
            return 97;
        dprintf(1, "helper open %x out %d\n", open_at_start, out);
        dprintf(1, "pid %d ppid %d\n", (int)getpid(), (int)getppid());
        dprintf(1, "sid %d pgrp %d\n", (int)getsid(0), (int)getpgrp());
        mode_t mask = umask(0);
        dprintf(1, "umask %o\n", (unsigned)mask);
        sigset_t blocked;
        rt_sigprocmask(SIG_BLOCK, 0, &blocked, sizeof(blocked));
        dprintf(1, "blocked %lx\n", (unsigned long)blocked.sig[0]);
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
    return helper ? 42 : 0;
}
