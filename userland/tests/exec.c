/* execve's refusals as programs see them: a file without an execute bit is refused with EACCES
   even for uid 0 (a copy of this program with the bit runs), and the argument and environment
   limits: at most 32767 entries in either vector and at most 131068 bytes of strings with the
   file name, beyond them E2BIG. Under qemu-mipsel the host's permission rule is the same, but
   its limits are larger and its kernel cannot run the copies (they are MIPS programs): the
   rows that need a copy to run or the limits run only when /proc/version shows this system.
   Started with the argument "exit", the program ends at once with status 0 (the copies run
   so). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

static char self_copy[64];

/* The status of a child that executes path with these vectors: the program's exit status
   (0 for "exit"), the error number of a failed execve, or 255 when the child did not end. */
static int exec_status(const char *path, char **argv, char **envp)
{
    pid_t pid = fork();
    if (pid == 0) {
        execve(path, argv, envp);
        _exit(errno & 0x7f);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return 255;
    return WEXITSTATUS(status);
}

/* A copy of the file `from` at `to` with the given mode; 0 or -1. */
static int copy_file(const char *from, const char *to, int mode)
{
    static char buf[4096];
    int in = open(from, O_RDONLY, 0);
    unlink(to);
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n, good = in >= 0 && out >= 0;
    while (good && (n = read(in, buf, sizeof buf)) > 0)
        good = write(out, buf, n) == n;
    close(in);
    close(out);
    return good && chmod(to, mode) == 0 ? 0 : -1;
}

/* A vector of `count` entries: the file name, "exit", then empty strings. */
static char **vector(int count)
{
    char **v = malloc((count + 1) * sizeof *v);
    if (!v)
        return NULL;
    for (int i = 0; i < count; i++)
        v[i] = "";
    v[0] = self_copy;
    if (count > 1)
        v[1] = "exit";
    v[count] = NULL;
    return v;
}

int main(int argc, char **argv)
{
    if (argc > 1 && !strcmp(argv[1], "exit"))
        return 0;
    char version[32] = "";
    int fd = open("/proc/version", O_RDONLY, 0);
    int here = fd >= 0 && read(fd, version, sizeof version) > 14 &&
               !strncmp(version, "Tavro version ", 14);
    close(fd);
    snprintf(self_copy, sizeof self_copy, "/tmp/exec-%d", getpid());
    char *no_env[] = { NULL };
    char *run[] = { self_copy, "exit", NULL };

    /* The execute bit: with it the copy runs; without it, EACCES whoever asks. */
    diag("uid %d", getuid());
    static const struct {
        int mode, status;
        const char *what;
    } modes[] = {
        { 0755, 0, "a copy with the execute bits runs" },
        { 0644, EACCES, "a copy without an execute bit is refused with EACCES" },
        { 0, EACCES, "a copy with no permission bits is refused with EACCES" },
        { 0744, 0, "the owner's execute bit alone is enough for its owner" },
    };
    for (unsigned i = 0; i < sizeof modes / sizeof modes[0]; i++) {
        if (!here && modes[i].status == 0) {
            skip(1, "the host cannot run a copy of a MIPS program");
            continue;
        }
        int made = copy_file(argv[0], self_copy, modes[i].mode);
        is_int(made == 0 ? exec_status(self_copy, run, no_env) : -1, modes[i].status,
               "%s (mode %04o)", modes[i].what, modes[i].mode);
    }
    copy_file(argv[0], self_copy, 0755);
    if (!here) {
        skip(8, "the host cannot run the copies, and its argument limits are larger");
        unlink(self_copy);
        return done_testing();
    }

    /* 32767 entries are allowed in each vector. */
    char **limit = vector(32767);
    is_int(limit ? exec_status(self_copy, limit, no_env) : -1, 0, "32767 arguments are taken");
    if (limit)
        limit[0] = limit[1] = "";
    is_int(limit ? exec_status(self_copy, run, limit) : -1, 0,
           "32767 environment strings are taken");
    free(limit);

    char **many = vector(32768);
    is_int(many ? exec_status(self_copy, many, no_env) : -1, E2BIG,
           "32768 arguments: E2BIG");
    if (many)
        many[0] = many[1] = "";
    is_int(many ? exec_status(self_copy, run, many) : -1, E2BIG,
           "32768 environment strings: E2BIG");
    free(many);
    /* 131068 bytes of strings with the file name: 3 strings of 43690 bytes and their
       terminators are 131073 bytes, over it; two of them in the environment and one
       argument too. */
    char *big = malloc(43690 + 1);
    if (big) {
        memset(big, 'a', 43690);
        big[43690] = 0;
    }
    char *three[] = { self_copy, "exit", big, big, big, NULL };
    is_int(big ? exec_status(self_copy, three, no_env) : -1, E2BIG,
           "arguments of more than 131068 bytes: E2BIG");
    char *one[] = { self_copy, "exit", big, NULL };
    char *two[] = { big, big, NULL };
    is_int(big ? exec_status(self_copy, one, two) : -1, E2BIG,
           "arguments and environment of more than 131068 bytes together: E2BIG");
    free(big);
    /* At the edge: the file name, argv[0], "exit" and one more argument of exactly 131068
       bytes with their terminators are taken; one byte more is E2BIG. */
    int fixed = 2 * ((int)strlen(self_copy) + 1) + 5;
    char *edge = malloc(131068 - fixed + 1);
    for (int extra = 0; extra <= 1; extra++) {
        int len = 131068 - fixed - 1 + extra;
        if (edge) {
            memset(edge, 'b', len);
            edge[len] = 0;
        }
        char *args[] = { self_copy, "exit", edge, NULL };
        is_int(edge ? exec_status(self_copy, args, no_env) : -1, extra ? E2BIG : 0,
               "strings of %d bytes with the file name: %s", 131068 + extra,
               extra ? "E2BIG" : "taken");
    }
    free(edge);
    unlink(self_copy);
    return done_testing();
}
