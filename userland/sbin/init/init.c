/* The first program of every image. It greets on the console that the kernel opened as
   descriptors 0-2, then runs programs: with /tests/list (the test image) every program named
   there in turn, each between two delimiter lines that the host's TAP runner cuts the serial log
   at; without it a short demonstration of fork, exec, wait and a pipe. Then it writes the
   filesystems back and halts the machine, since process 1 must not exit; an argument (a word of
   the boot command line that no kernel option took) may choose another end (end_of_run). Run
   as any other process (on the host, say) it exits after the greeting. */
#include <abi/reboot.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define TEST_LIST "/tests/list"
/* A test program that has not ended after this long is killed, so that one that hangs costs
   its own result and not the rest of the suite's. */
#define TEST_SECONDS 20

/* Programs that wait on purpose for long stretches of virtual time (which costs little, the
   idle spin jumping to the next timer), and their limits: the scripted TCP peer waits out a
   connection's whole retransmission back-off, keepalive probes and TIME-WAIT; the neighbour
   program waits for the tables' periodic pass to age its entries. */
static const struct {
    const char *path;
    unsigned seconds;
} long_tests[] = {
    { "/tests/tcppeer", 2400 },
    { "/tests/neigh", 300 },
};

static unsigned test_seconds(const char *path)
{
    for (unsigned i = 0; i < sizeof long_tests / sizeof long_tests[0]; i++)
        if (!strcmp(long_tests[i].path, path))
            return long_tests[i].seconds;
    return TEST_SECONDS;
}

static char **init_envp;
static volatile int timed_out;

static void on_alarm(int sig)
{
    (void)sig;
    timed_out = 1;
}

static void set_alarm_action(void)
{
    struct sigaction sa;

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = (unsigned long)on_alarm;
    rt_sigaction(SIGALRM, &sa, NULL, sizeof(sigset_t));
}

/* Starts argv[0] with descriptor in_fd as its standard input and out_fd as its standard
   output (-1: the console's, as init has them); closes close_fd in the child. */
static pid_t start(char **argv, int in_fd, int out_fd, int close_fd)
{
    pid_t pid = fork();

    if (pid < 0) {
        printf("init: cannot fork for %s: error %d\n", argv[0], errno);
        return -1;
    }
    if (pid > 0)
        return pid;
    if (close_fd >= 0)
        close(close_fd);
    if (in_fd >= 0 && in_fd != 0) {
        dup2(in_fd, 0);
        close(in_fd);
    }
    if (out_fd >= 0 && out_fd != 1) {
        dup2(out_fd, 1);
        close(out_fd);
    }
    execve(argv[0], argv, init_envp);
    printf("init: cannot execute %s: error %d\n", argv[0], errno);
    _exit(127);
}

/* Waits for pid, killing it once `seconds` have passed (0: no limit), and prints how it ended.
   Returns the status word, or -1 when there was nothing to wait for. */
static int finish(pid_t pid, const char *name, unsigned seconds)
{
    int status = 0;
    pid_t got;

    timed_out = 0;
    if (seconds)
        alarm(seconds);
    for (;;) {
        got = waitpid(pid, &status, 0);
        if (got == pid || errno != EINTR)
            break;
        if (timed_out) {
            printf("init: %s did not end in %u seconds: killed\n", name, seconds);
            kill(pid, SIGKILL);
            timed_out = 0;
        }
    }
    alarm(0);
    if (got != pid) {
        printf("init: %s: wait failed: error %d\n", name, errno);
        return -1;
    }
    if (WIFEXITED(status))
        printf("init: %s exit %d\n", name, WEXITSTATUS(status));
    else
        printf("init: %s signal %d%s\n", name, WTERMSIG(status),
               WCOREDUMP(status) ? " (core dumped)" : "");
    return status;
}

/* Runs every program that the list names, one absolute path a line, in order. */
static void run_test_list(int fd)
{
    static char list[4096];
    ssize_t len = 0, n;
    int programs = 0, failed = 0;

    while (len < (ssize_t)sizeof list - 1 && (n = read(fd, list + len, sizeof list - 1 - len)) > 0)
        len += n;
    close(fd);
    list[len] = '\0';
    set_alarm_action();
    for (char *line = list, *next; *line; line = next) {
        next = strchr(line, '\n');
        if (next)
            *next++ = '\0';
        else
            next = line + strlen(line);
        if (line[0] != '/')
            continue;
        char *argv[] = { line, NULL };
        printf("init: run %s\n", line);
        pid_t pid = start(argv, -1, -1, -1);
        int status = pid < 0 ? -1 : finish(pid, line, test_seconds(line));
        programs++;
        failed += status != 0;
    }
    printf("init: %d test programs run, %d failed\n", programs, failed);
}

/* What the default image shows: programs started one after the other, then two joined by a
   pipe, each waited for. */
static void demonstrate(void)
{
    char *greeting[] = { "/bin/echo", "hello", "from", "/bin/echo", NULL };
    printf("init: run /bin/echo hello from /bin/echo\n");
    pid_t pid = start(greeting, -1, -1, -1);
    if (pid > 0)
        finish(pid, "/bin/echo", 0);

    char *words[] = { "/bin/echo", "one", "two", "three", NULL };
    char *count[] = { "/bin/wc", NULL };
    int fd[2];
    printf("init: run /bin/echo one two three | /bin/wc\n");
    if (pipe(fd) < 0) {
        printf("init: cannot make a pipe: error %d\n", errno);
        return;
    }
    pid_t writer = start(words, -1, fd[1], fd[0]);
    pid_t reader = start(count, fd[0], -1, fd[1]);
    close(fd[0]);
    close(fd[1]);
    if (writer > 0)
        finish(writer, "/bin/echo", 0);
    if (reader > 0)
        finish(reader, "/bin/wc", 0);
}

static volatile int interrupted;

static void on_interrupt(int sig)
{
    (void)sig;
    interrupted = 1;
}

/* Waits for ctrl-alt-del with the policy given: on, the kernel restarts the machine by itself;
   off, it sends process 1 SIGINT, and init halts. */
static void wait_for_ctrl_alt_del(int restart)
{
    struct sigaction sa;
    sigset_t block, none;

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = (unsigned long)on_interrupt;
    rt_sigaction(SIGINT, &sa, NULL, sizeof(sigset_t));
    memset(&block, 0, sizeof block);
    memset(&none, 0, sizeof none);
    block.sig[0] = 1u << (SIGINT - 1);
    rt_sigprocmask(SIG_BLOCK, &block, NULL, sizeof(sigset_t));
    if (reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, restart ? REBOOT_CMD_CAD_ON : REBOOT_CMD_CAD_OFF, 0) < 0)
        printf("init: ctrl-alt-del %s refused: error %d\n", restart ? "on" : "off", errno);
    printf("init: waiting for ctrl-alt-del\n");
    while (!interrupted)
        rt_sigsuspend(&none, sizeof(sigset_t));
    printf("init: SIGINT from ctrl-alt-del\n");
}

/* The end of the run, from the first argument that names one: "poweroff", "restart",
   "restart:TEXT" (a restart with that command text), "cad-on" or "cad-off" (wait for
   ctrl-alt-del under that policy, then halt if the machine is still running); else a halt. */
static void end_of_run(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "poweroff")) {
            reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, 0);
            break;
        }
        if (!strcmp(argv[i], "restart")) {
            reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_RESTART, 0);
            break;
        }
        if (!strncmp(argv[i], "restart:", 8)) {
            reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_RESTART2, argv[i] + 8);
            break;
        }
        if (!strcmp(argv[i], "cad-on") || !strcmp(argv[i], "cad-off")) {
            wait_for_ctrl_alt_del(!strcmp(argv[i], "cad-on"));
            break;
        }
    }
    reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_HALT, 0);
}

int main(int argc, char **argv, char **envp)
{
    init_envp = envp;
    printf("init: started\n");
    /* Elsewhere the paths name the host's programs, not the image's. */
    if (getpid() != 1)
        return 0;
    int list = open(TEST_LIST, O_RDONLY, 0);
    if (list >= 0)
        run_test_list(list);
    else
        demonstrate();
    sync();
    end_of_run(argc, argv);
    printf("init: the halt failed\n");
    for (;;)
        pause();
}
