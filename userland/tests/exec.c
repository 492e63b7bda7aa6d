/* execve's refusals as programs see them: a file without an execute bit is refused with EACCES
   even for uid 0 (a copy of this program with the bit runs), and the argument and environment
   limits: at most 32767 entries in either vector and at most 131068 bytes of strings with the
   file name, beyond them E2BIG. Under qemu-mipsel the host's permission rule is the same, but
   its limits are larger and its kernel cannot run the copies (they are MIPS programs): the
   rows that need a copy to run or the limits run only when /proc/version shows this system.
   Started with the argument "exit", the program ends at once with status 0 (the copies run
   so). The command name execve gives is checked on this system only, by copies that read
   their own from /proc/self/stat.
   Interpreter scripts: a table of first lines, each run with a copy of this program as the
   interpreter ("@" in a line), which reports the arguments it got. Every row is printed as
   "# script ROW LINE-HEX RESULT" for tests/guest/script_host_check.py, which runs the same
   lines through the host's execve and must get the same results (the rows marked "own" are
   where a modern host differs: it reads a longer first line and lets a script interpret
   another). */
#include <abi/ipc.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

static char self_copy[64];
/* Zero, read at run time: the compiler cannot see the accesses through it are at address 0. */
volatile long zero_address;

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

/* The result of a call, or minus errno. */
static long res(long r)
{
    return r == -1 ? -errno : r;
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

/* As an interpreter (the environment holds SCRIPT_ARGV): the arguments, each in hexadecimal,
   on one line. */
static int report_argv(int argc, char **argv)
{
    for (int i = 0; i < argc; i++) {
        printf("%s", i ? " " : "argv ");
        for (const char *c = argv[i]; *c; c++)
            printf("%02x", (unsigned char)*c);
        if (!*argv[i])
            printf("-");
    }
    printf("\n");
    return 0;
}

/* Hexadecimal of a string, for the host's copy of a row. */
static void hex(char *out, const char *in)
{
    for (; *in; in++, out += 2)
        snprintf(out, 3, "%02x", (unsigned char)*in);
    *out = 0;
}

/* Replaces every `from` in s (at most `size` bytes with the terminator) by `to`. */
static void replace(char *s, int size, const char *from, const char *to)
{
    static char out[1024];
    int n = 0, lf = (int)strlen(from), lt = (int)strlen(to);
    for (const char *c = s; *c && n < (int)sizeof out - lt - 1;) {
        if (!strncmp(c, from, lf)) {
            memcpy(out + n, to, lt);
            n += lt;
            c += lf;
        } else {
            out[n++] = *c++;
        }
    }
    out[n] = 0;
    snprintf(s, size, "%s", out);
}

/* What a script whose first line is `line` ("@" naming the interpreter, this program's copy)
   gives: "errno N", or the interpreter's argument line with the copy's name as "@" and the
   script's as "$" in hexadecimal (40 and 24). */
static void run_script(int row, const char *line, char *result, int size)
{
    char path[64], text[512];
    snprintf(path, sizeof path, "/tmp/script-%d-%d", getpid(), row);
    snprintf(text, sizeof text, "%s", line);
    replace(text, sizeof text, "@", self_copy);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    int good = fd >= 0 && write(fd, text, strlen(text)) == (int)strlen(text);
    close(fd);
    int p[2];
    if (!good || pipe(p) < 0) {
        snprintf(result, size, "no script");
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        dup2(p[1], 1);
        char *args[] = { "name", "one", "two words", "", NULL };
        char *env[] = { "SCRIPT_ARGV=1", NULL };
        execve(path, args, env);
        dprintf(1, "errno %d\n", errno);
        _exit(0);
    }
    close(p[1]);
    int n = 0, r;
    while (n < size - 1 && (r = read(p[0], result + n, size - 1 - n)) > 0)
        n += r;
    result[n] = 0;
    close(p[0]);
    waitpid(pid, NULL, 0);
    if (n && result[n - 1] == '\n')
        result[n - 1] = 0;
    char name[160], script[160];
    hex(name, self_copy);
    hex(script, path);
    replace(result, size, name, "40");
    replace(result, size, script, "24");
    unlink(path);
}

static void scripts(void)
{
    /* The expected results: hexadecimal of "@", "$", "name"... as the interpreter sees them. */
#define AT "40"
#define SCRIPT " 24 6f6e65 74776f20776f726473 -"
    static char long_line[200];
    memcpy(long_line, "#!@ ", 4);
    memset(long_line + 4, 'x', 150);
    long_line[154] = '\n';
    static const struct {
        const char *line, *result, *what;
        int own;
    } rows[] = {
        { "#!@\n", "argv " AT SCRIPT, "the interpreter, the script's path, then argv[1] on", 0 },
        { "#! @ -f -v x=1 \nrest\n", "argv " AT " 2d66202d7620783d31" SCRIPT,
          "one interpreter argument with its inner blanks, the trailing one cut", 0 },
        { "#!\t@\targ\t\n", "argv " AT " 617267" SCRIPT, "tabs around the name and the argument", 0 },
        { "#!@ \t \n", "argv " AT SCRIPT, "only blanks after the name: no argument", 0 },
        { "#!@ a  b\n", "argv " AT " 61202062" SCRIPT, "two inner spaces kept", 0 },
        { "#!@", "argv " AT SCRIPT, "a first line without its newline", 0 },
        { "#!@ x\r\n", "argv " AT " 780d" SCRIPT, "a carriage return belongs to the argument", 0 },
        { "#!   \t \n", "errno 8", "no interpreter named: ENOEXEC", 0 },
        { "# !@\n", "errno 8", "not the marker: ENOEXEC", 0 },
        { "#!/nosuch\n", "errno 2", "an interpreter that does not exist: ENOENT", 0 },
        { long_line, NULL, "a first line cut after its 127th byte", 1 },
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        static char result[1024], line_hex[512];
        static char want[1024];
        if (rows[i].result) {
            snprintf(want, sizeof want, "%s", rows[i].result);
        } else {
            /* The long line: what is left of the x's in 127 bytes after "#!", the name, " ". */
            int n = snprintf(want, sizeof want, "argv " AT " ");
            for (int k = 0; k < 127 - 3 - (int)strlen(self_copy); k++)
                n += snprintf(want + n, sizeof want - n, "78");
            snprintf(want + n, sizeof want - n, SCRIPT);
        }
        run_script((int)i, rows[i].line, result, sizeof result);
        hex(line_hex, rows[i].line);
        printf("# script %u %s %s%s\n", i, line_hex, rows[i].own ? "own " : "", result);
        is_str(result, want, "script: %s", rows[i].what);
    }
    /* A script cannot interpret a script (a modern host allows it). */
    char inner[64], outer[64];
    snprintf(inner, sizeof inner, "/tmp/script-%d-inner", getpid());
    snprintf(outer, sizeof outer, "#!%s\n", inner);
    int fd = open(inner, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    write(fd, "#!@\n", 4);
    close(fd);
    static char r[256];
    run_script(100, outer, r, sizeof r);
    is_str(r, "errno 8", "script: a script as the interpreter of a script: ENOEXEC");
    unlink(inner);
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

/* Refusals before anything runs, which the host's execve makes the same: the kind of the file,
   its content, a writer holding it open, and the walk to it. A script's interpreter goes
   through the same checks. */
static void refusals(int here)
{
    char plain[64], loop_a[64], loop_b[64], under[80], script[64], line[80];
    int pid = getpid();
    snprintf(plain, sizeof plain, "/tmp/exec-%d-plain", pid);
    snprintf(loop_a, sizeof loop_a, "/tmp/exec-%d-la", pid);
    snprintf(loop_b, sizeof loop_b, "/tmp/exec-%d-lb", pid);
    snprintf(under, sizeof under, "%s/x", plain);
    snprintf(script, sizeof script, "/tmp/exec-%d-script", pid);
    snprintf(line, sizeof line, "#!%s\n", loop_a);
    unlink(loop_a);
    unlink(loop_b);
    symlink(loop_b, loop_a);
    symlink(loop_a, loop_b);
    int fd = open(script, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    write(fd, line, strlen(line));
    close(fd);
    char *argv[] = { "name", NULL };
    char *no_env[] = { NULL };
    static const struct {
        const char *content; /* of the plain file, NULL for none */
        int mode, keep_writer, status;
        const char *path, *what;
    } rows[] = {
        { NULL, 0, 0, EACCES, "/tmp", "a directory: EACCES" },
        { "hello, world\n", 0755, 0, ENOEXEC, NULL, "a file of no known format: ENOEXEC" },
        { "", 0755, 0, ENOEXEC, NULL, "an empty file: ENOEXEC" },
        { "\177ELF", 0755, 0, ENOEXEC, NULL, "a file of only the ELF magic: ENOEXEC" },
        { "hello, world\n", 0755, 1, ETXTBSY, NULL, "a file open for writing: ETXTBSY" },
        { "hello, world\n", 0644, 1, EACCES, NULL, "no execute bit wins over a writer: EACCES" },
        { NULL, 0, 0, ELOOP, "la", "a loop of symbolic links: ELOOP" },
        { "x", 0755, 0, ENOTDIR, "under", "a path through a regular file: ENOTDIR" },
        { NULL, 0, 0, ENOENT, "/tmp/exec-no-such-file", "a missing file: ENOENT" },
        { NULL, 0, 0, ELOOP, "script", "a script whose interpreter is a loop: ELOOP" },
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        int writer = -1;
        if (rows[i].content) {
            unlink(plain);
            writer = open(plain, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            write(writer, rows[i].content, strlen(rows[i].content));
            chmod(plain, rows[i].mode);
            if (!rows[i].keep_writer) {
                close(writer);
                writer = -1;
            }
        }
        const char *path = rows[i].path ? rows[i].path : plain;
        if (!strcmp(path, "la"))
            path = loop_a;
        else if (!strcmp(path, "under"))
            path = under;
        else if (!strcmp(path, "script"))
            path = script;
        is_int(exec_status(path, argv, no_env), rows[i].status, "execve of %s", rows[i].what);
        if (writer >= 0)
            close(writer);
    }

    /* Unreadable vectors and strings are EFAULT. The file is opened before the vectors are
       counted, so a file that cannot be run is refused first (the host's kernel does the same,
       but qemu-mipsel copies the vectors before it passes the call on: those rows run here
       only). */
    char *fault = (char *)0x10;
    char *bad_string[] = { "name", fault, NULL };
    static const struct {
        int exists, mode, which, status, own;
        const char *what;
    } faults[] = {
        { 1, 0755, 0, EFAULT, 0, "an unreadable argument vector: EFAULT" },
        { 1, 0755, 1, EFAULT, 0, "an unreadable environment vector: EFAULT" },
        { 1, 0755, 2, EFAULT, 0, "an unreadable argument string: EFAULT" },
        { 1, 0755, 3, EFAULT, 0, "an unreadable environment string: EFAULT" },
        { 0, 0, 0, ENOENT, 1, "a missing file before an unreadable vector: ENOENT" },
        { 1, 0644, 2, EACCES, 1, "no execute bit before an unreadable string: EACCES" },
    };
    for (unsigned i = 0; i < sizeof faults / sizeof faults[0]; i++) {
        if (faults[i].own && !here) {
            skip(1, "qemu-mipsel copies the vectors before the file is opened");
            continue;
        }
        unlink(plain);
        if (faults[i].exists) {
            int w = open(plain, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            write(w, "hello, world\n", 13);
            close(w);
            chmod(plain, faults[i].mode);
        }
        char **v = faults[i].which == 0 ? (char **)fault : faults[i].which == 2 ? bad_string : argv;
        char **e = faults[i].which == 1 ? (char **)fault : faults[i].which == 3 ? bad_string : no_env;
        is_int(exec_status(plain, v, e), faults[i].status, "execve with %s", faults[i].what);
    }
    unlink(plain);
    unlink(loop_a);
    unlink(loop_b);
    unlink(script);
}

/* As "comm": 0 when the command name in /proc/self/stat is `want`, else 1. */
static int command_name_is(const char *want)
{
    char buf[256];
    int fd = open("/proc/self/stat", O_RDONLY, 0);
    int n = fd < 0 ? -1 : (int)read(fd, buf, sizeof buf - 1);
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    char *open_paren = strchr(buf, '('), *close_paren = strrchr(buf, ')');
    if (!open_paren || !close_paren)
        return 1;
    *close_paren = 0;
    return strcmp(open_paren + 1, want) ? 1 : 0;
}

/* The command name execve gives: the last component of the name it was given, at most 15
   characters; a script's own name, not its interpreter's. */
static void command_names(void)
{
    char long_copy[96], script[64], want[3][32], line[96];
    int pid = getpid();
    snprintf(long_copy, sizeof long_copy, "/tmp/exec-%d-0123456789abcdefghij", pid);
    snprintf(script, sizeof script, "/tmp/exec-%d-sc", pid);
    snprintf(want[0], sizeof want[0], "%.15s", long_copy + 5);
    snprintf(want[1], sizeof want[1], "exec-%d", pid);
    snprintf(want[2], sizeof want[2], "exec-%d-sc", pid);
    snprintf(line, sizeof line, "#!%s comm\n", self_copy);
    copy_file(self_copy, long_copy, 0755);
    int fd = open(script, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    write(fd, line, strlen(line));
    close(fd);
    char *no_env[] = { NULL };
    char *long_args[] = { long_copy, "comm", want[0], NULL };
    char *relative_args[] = { "x", "comm", want[1], NULL };
    char *script_args[] = { "x", want[2], NULL };
    is_int(exec_status(long_copy, long_args, no_env), 0,
           "the command name is the file name's first 15 characters (%s)", want[0]);
    chdir("/tmp");
    snprintf(line, sizeof line, "exec-%d", pid);
    is_int(exec_status(line, relative_args, no_env), 0,
           "a name without a slash is the command name whole, whatever argv[0] says");
    chdir("/");
    is_int(exec_status(script, script_args, no_env), 0, "a script's command name is its own");
    unlink(long_copy);
    unlink(script);
}

int main(int argc, char **argv)
{
    if (getenv("SCRIPT_ARGV"))
        return report_argv(argc, argv);
    if (argc > 1 && !strcmp(argv[1], "exit"))
        return 0;
    if (argc > 1 && !strcmp(argv[1], "page0"))
        return *(volatile int *)zero_address == 0 ? 3 : 4;
    if (argc > 1 && !strcmp(argv[1], "page0-write")) {
        *(volatile int *)zero_address = 1;
        return 5;
    }
    if (argc > 1 && !strcmp(argv[1], "altstack")) {
        stack_t old = { 1, 1, 0 };
        return sigaltstack(NULL, &old) == 0 && old.ss_flags == SS_DISABLE && !old.ss_size ? 0 : 1;
    }
    if (argc > 2 && !strcmp(argv[1], "ready")) {
        write(argv[2][0] - '0', "x", 1); /* a one-digit descriptor */
        for (;;)
            pause();
    }
    if (argc > 1 && !strcmp(argv[1], "persona"))
        return personality(0xffffffff) >> 16;
    if (argc > 2 && !strcmp(argv[1], "comm"))
        return command_name_is(argv[argc - 1]);
    int here = on_this_system();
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
    refusals(here);
    copy_file(argv[0], self_copy, 0755);
    if (!here) {
        skip(36, "the host cannot run the copies, its argument limits are larger, and it lets the running program be written");
        unlink(self_copy);
        return done_testing();
    }

    /* The running program's own file is mapped with writers denied (the host's emulator maps
       it without). */
    struct stat self_st;
    int wfd = open(argv[0], O_WRONLY, 0);
    is_int(wfd < 0 ? errno : 0, ETXTBSY, "the running program's file opened for writing: ETXTBSY");
    if (wfd >= 0)
        close(wfd);
    is_int(stat(argv[0], &self_st) == 0 && truncate(argv[0], self_st.st_size) < 0 ? errno : 0,
           ETXTBSY, "the running program's file truncated: ETXTBSY");

    scripts();
    command_names();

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

    /* The personality bit that asks for page 0: the program executed with it finds a page of
       zeros at address 0, readable but not writable; without it address 0 is unmapped. */
    static const struct {
        unsigned long persona;
        const char *mode;
        int status;
        const char *what;
    } page0[] = {
        { 0x100000, "page0", 3, "with personality 0x100000 page 0 is mapped and reads 0" },
        { 0x100000, "page0-write", 255, "and is not writable" },
        { 0x100000, "persona", 0x10, "the personality stays over execve (no interpreter named)" },
        { 0, "page0", 255, "without it address 0 is unmapped" },
    };
    for (unsigned i = 0; i < sizeof page0 / sizeof page0[0]; i++) {
        char *args[] = { self_copy, (char *)page0[i].mode, NULL };
        int status = 255;
        pid_t pid = fork();
        if (pid == 0) {
            if (personality(page0[i].persona) < 0)
                _exit(250);
            execve(self_copy, args, no_env);
            _exit(251);
        }
        if (pid > 0 && waitpid(pid, &status, 0) == pid)
            status = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
        is_int(status, page0[i].status, "%s", page0[i].what);
    }

    /* What execve leaves behind: an alternate signal stack is forgotten, and a child that has
       executed a program can no longer be moved to another process group by its parent. */
    int altstack = 255;
    pid_t pid = fork();
    if (pid == 0) {
        static char stack[8192];
        stack_t ss = { (unsigned long)stack, sizeof stack, 0 };
        char *args[] = { self_copy, "altstack", NULL };
        if (sigaltstack(&ss, NULL) != 0)
            _exit(250);
        execve(self_copy, args, no_env);
        _exit(251);
    }
    if (pid > 0 && waitpid(pid, &altstack, 0) == pid)
        altstack = WIFEXITED(altstack) ? WEXITSTATUS(altstack) : 255;
    is_int(altstack, 0, "execve forgets the alternate signal stack");
    int ready[2];
    pipe(ready);
    pid = fork();
    if (pid == 0) {
        char *args[] = { self_copy, "ready", "9", NULL };
        close(ready[0]);
        dup2(ready[1], 9);
        execve(self_copy, args, no_env);
        _exit(251);
    }
    close(ready[1]);
    char c = 0;
    int got = read(ready[0], &c, 1);
    close(ready[0]);
    is_int(got == 1 ? res(setpgid(pid, pid)) : -1000, -EACCES, "setpgid of a child that has executed a program: EACCES");
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    is_int(res(setpgid(pid, pid)), 0, "setpgid of a child that has not: done");
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);

    /* execve detaches the caller's System V segments and keeps its semaphore undo records,
       which the exit of the program it executed applies. */
    int shmid = ipc(SHMGET, IPC_PRIVATE, 4096, 0600, NULL, 0);
    int semid = ipc(SEMGET, IPC_PRIVATE, 1, 0600, NULL, 0);
    pipe(ready);
    pid = fork();
    if (pid == 0) {
        unsigned long at = 0;
        struct sembuf up = { 0, 1, SEM_UNDO };
        char *args[] = { self_copy, "ready", "9", NULL };
        if (ipc(SHMAT, shmid, 0, (int)&at, NULL, 0) < 0 || ipc(SEMOP, semid, 1, 0, &up, 0) < 0)
            _exit(250);
        close(ready[0]);
        dup2(ready[1], 9);
        execve(self_copy, args, no_env);
        _exit(251);
    }
    close(ready[1]);
    got = read(ready[0], &c, 1);
    close(ready[0]);
    struct shmid64_ds shm;
    long word = 0;
    is_int(got == 1 && ipc(SHMCTL, shmid, IPC_STAT | IPC_64, 0, &shm, 0) == 0 ? (int)shm.shm_nattch : -1,
           0, "a segment attached before execve is detached by it");
    is_int(got == 1 ? ipc(SEMCTL, semid, 0, GETVAL, &word, 0) : -1, 1,
           "a semaphore undo record stays over execve");
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    is_int(ipc(SEMCTL, semid, 0, GETVAL, &word, 0), 0, "the executed program's exit applies it");
    ipc(SHMCTL, shmid, IPC_RMID, 0, NULL, 0);
    ipc(SEMCTL, semid, 0, IPC_RMID, &word, 0);

    /* The loader holds the program's file in a descriptor while it works: with every
       descriptor taken, execve fails with EMFILE and the caller runs on. */
    pid = fork();
    if (pid == 0) {
        while (open("/", O_RDONLY, 0) >= 0)
            ;
        if (errno != EMFILE)
            _exit(250);
        char *args[] = { self_copy, "exit", NULL };
        execve(self_copy, args, no_env);
        _exit(errno == EMFILE ? 7 : 251);
    }
    int full = -1;
    waitpid(pid, &full, 0);
    is_int(full, 7 << 8, "execve with every descriptor taken: EMFILE, the caller runs on");
    unlink(self_copy);
    return done_testing();
}
