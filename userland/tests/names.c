/* Names as path lookup sees them: the limits of symbolic links (nesting and the total of one walk),
   the length limits of a component and of a whole path at their boundaries, search permission
   against read permission, ".." at the root, at a chroot's root and at a mount point, the
   sticky-directory rules for the owner of the file, the owner of the directory and anyone else,
   a name removed while open or while it is the working directory, append-only and immutable
   files, the texts of /proc/sys/fs/dentry-state, inode-state and inode-nr with how they move,
   and ext2's limit on the names of one file.

   Under qemu-mipsel the host kernel answers the same calls in a directory of the host's /tmp;
   where this system differs by design (five nested links, a modern host forty; EACCES for
   writing an immutable file, EPERM there; flags a new name takes from its directory) each side
   is checked against its own figure. The mount rows, names at the top of the stack, the cache
   counters and the link count limit are checked only here. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

/* The raw call is needed because it returns the byte count including the NUL, which
   removed_while_open checks. The library's getcwd returns a pointer and would hide that count. */
#define NR_GETCWD 4203

/* Set once in main before the first check. It picks which expected figure a row is held to and
   whether the groups that need this system run or are skipped. */
static int here;
/* Absolute path of the scratch directory. The checks use names relative to it, so code that
   changes the working directory has to chdir(work) before going on. It is also the prefix of the
   texts expected from /proc and getcwd. */
static char work[64];

/* 0 for success (a descriptor is closed), minus the errno otherwise. */
static long res(long r)
{
    /* The call under test is made as the argument, so errno is read straight after it. Positive
       results collapse to 0, which is why callers that need a count, such as the readlink and
       getcwd checks, don't go through here. */
    return r < 0 ? -errno : 0;
}

static long open_res(const char *path, int flags)
{
    /* The mode matters only with O_CREAT. A file created here stays behind, and later checks rely
       on that: lengths looks for "g", attribute_flags for "apd/new". */
    int fd = open(path, flags, 0644);
    if (fd < 0)
        return -errno;
    close(fd);
    return 0;
}

static void make_file(const char *path, uid_t owner)
{
    /* A file that already exists is emptied and given the new owner, so it has the same four bytes
       either way. Giving it to another owner needs the superuser, which the parent process stays
       throughout. */
    int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0)
        bail_out("cannot create %s: errno %d", path, errno);
    write(fd, "data", 4);
    close(fd);
    chown(path, owner, owner);
}

static void make_dir(const char *path, mode_t mode, uid_t owner)
{
    /* An existing directory is accepted because owner and mode are set again below. The mode is
       left to chmod since mkdir's is cut by the umask: with 022 a request for 0777 would give
       0755, and the sticky tests need the write bits for others. */
    if (mkdir(path, 0755) && errno != EEXIST)
        bail_out("cannot make %s: errno %d", path, errno);
    chown(path, owner, owner);
    chmod(path, mode);
}

/* n copies of "s/" (s is a link to "."), then tail, in out. */
static char *dots(char *out, int n, const char *tail)
{
    /* The slash after each "s" forces the link to be followed, so n copies cost n links while the
       walk stays in the same directory. The buffer must hold 2n bytes plus the tail and its NUL:
       41 copies and "k6" take 85. */
    char *p = out;
    for (int i = 0; i < n; i++) {
        *p++ = 's';
        *p++ = '/';
    }
    strcpy(p, tail);
    return out;
}

/* A name of n copies of c, then tail. */
static char *repeated(char *out, char c, int n, const char *tail)
{
    /* With n of 0 the result is just the tail, which is how lengths makes its empty name. The
       buffer needs n bytes plus the tail and its NUL. */
    memset(out, c, n);
    strcpy(out + n, tail);
    return out;
}

/* Device and inode number of a name, following links; zeros when it cannot be stat'ed. */
static void identity(const char *path, long id[2])
{
    struct stat st;
    id[0] = id[1] = 0;
    if (stat(path, &st) == 0) {
        id[0] = (long)st.st_dev;
        id[1] = (long)st.st_ino;
    }
}

static int same_object(const char *a, const char *b)
{
    long x[2], y[2];
    identity(a, x);
    identity(b, y);
    /* Two names that both fail to stat would have equal zeros, so the inode number must be
       nonzero. The device is compared as well because inode numbers repeat between filesystems. */
    return x[1] != 0 && x[0] == y[0] && x[1] == y[1];
}

/* --- symbolic links ------------------------------------------------------------------------- */

static void link_limits(void)
{
    static char path[512], text[512];
    /* Following "s" leads back to the same directory, so it uses up a link without moving the
       walk. "f" made below is also used by lengths, which therefore has to run after this
       function. */
    symlink(".", "s");
    make_file("f", 0);
    make_dir("d", 0755, 0);
    make_file("d/x", 0);
    /* kN -> k(N+1), k6 -> f; jN -> j(N+1), j6 -> d: a name through kN or jN nests 7 - N links. */
    for (int k = 1; k <= 6; k++) {
        /* For k = 1 this gives the name "k1" and the target "k2". At k = 6 the computed target is
           unused, since the last link points at "f" or "d" instead. */
        char name[4] = { 'k', (char)('0' + k), 0 }, target[4] = { 'k', (char)('1' + k), 0 };
        symlink(k < 6 ? target : "f", name);
        name[0] = target[0] = 'j';
        symlink(k < 6 ? target : "d", name);
    }
    struct stat st;
    /* follow chooses stat or lstat. The two expected results differ where the nesting passes five
       levels, because that limit belongs to this system; the count over one walk, tested further
       down, is the same on both sides. */
    static const struct {
        const char *path;
        int follow;
        int host, this_system;
        const char *what;
    } nesting[] = {
        { "k2", 1, 0, 0, "a name through five nested links" },
        { "k1", 1, 0, -ELOOP, "a name through six nested links" },
        { "k1", 0, 0, 0, "lstat of the sixth level's link itself" },
        { "j2/x", 1, 0, 0, "a directory five nested links down, then a name in it" },
        { "j1/x", 1, 0, -ELOOP, "a directory six nested links down, then a name in it" },
        { "j1/x", 0, 0, -ELOOP, "the same with lstat: the links are not the last component" },
    };
    for (unsigned i = 0; i < sizeof nesting / sizeof nesting[0]; i++)
        is_int(res(nesting[i].follow ? stat(nesting[i].path, &st) : lstat(nesting[i].path, &st)),
               here ? nesting[i].this_system : nesting[i].host, "%s (%s): %s", nesting[i].what,
               nesting[i].path, here ? "five levels here" : "forty levels on a modern host");
    is_int(open_res("k1", O_RDONLY), here ? -ELOOP : 0, "open of the six-level chain");
    is_int(open_res("k2", O_RDONLY), 0, "open of the five-level chain");

    /* t39 -> s/ x 38 then f: 39 links in all, one level of nesting inside another. */
    symlink(dots(text, 38, "f"), "t39");
    /* t20 -> s/ x 19 then f (20 links); u -> s/ x 19 then t20 (40 links, two levels). */
    symlink(dots(text, 19, "f"), "t20");
    /* Following "u" counts 1 for itself, 19 for the "s" links in its text, 1 for "t20" and 19 more
       in that text: 40 altogether, exactly the limit. */
    symlink(dots(text, 19, "t20"), "u");
    /* The path is dots copies of "s/" and then tail. The count runs over the whole walk: 2 copies
       before "t39" give 2 + 1 + 38 = 41 and fail, while 40 copies before "k6" pass under lstat,
       which leaves the 41st link unfollowed. */
    static const struct {
        int dots;
        const char *tail;
        int follow, want;
        const char *what;
    } total[] = {
        { 40, "f", 1, 0, "40 links in one walk" },
        { 41, "f", 1, -ELOOP, "41 links in one walk" },
        { 0, "t39", 1, 0, "a link whose text follows 38 more: 39" },
        { 1, "t39", 1, 0, "one more before it: 40" },
        { 2, "t39", 1, -ELOOP, "two more before it: 41, counted across the nesting" },
        { 0, "u", 1, 0, "links inside links inside links: 40" },
        { 1, "u", 1, -ELOOP, "one more before them: 41" },
        { 40, "k6", 0, 0, "after 40 links: the last one is not followed" },
        { 41, "k6", 0, -ELOOP, "after 41 links" },
        { 39, "k6", 1, 0, "39 links then a trailing link: 40" },
        { 40, "k6", 1, -ELOOP, "40 links then a trailing link: 41" },
    };
    for (unsigned i = 0; i < sizeof total / sizeof total[0]; i++) {
        dots(path, total[i].dots, total[i].tail);
        is_int(res(total[i].follow ? stat(path, &st) : lstat(path, &st)), total[i].want,
               "%s %s: %s", total[i].follow ? "stat" : "lstat", total[i].what,
               total[i].want ? "ELOOP" : "resolves");
    }
    /* The text of "k6" is the single byte "f", hence the result 1. readlink adds no NUL, and the
       prefix has already used up all 40 links, so this shows that reading a link does not count as
       following it. */
    char got[8] = "";
    is_int(readlink(dots(path, 40, "k6"), got, sizeof got), 1, "readlink after 40 links reads the last link");
    /* The last row of the table fails with ELOOP, so without the reset the errno check below could
       pass on that old value. */
    errno = 0;
    is_int(readlink(dots(path, 41, "k6"), got, sizeof got), -1, "readlink after 41 links fails");
    is_int(errno, ELOOP, "with ELOOP");

    /* O_CREAT | O_EXCL does not follow a dangling link: EEXIST, and the target is not made. */
    symlink("nowhere", "dangling");
    /* The name itself exists even though its target does not, and O_EXCL judges the name. The
       lstat that follows must come before anything else could create "nowhere". */
    is_int(open_res("dangling", O_CREAT | O_EXCL | O_WRONLY), -EEXIST, "O_CREAT | O_EXCL on a dangling link: EEXIST");
    is_int(res(lstat("nowhere", &st)), -ENOENT, "and its target was not created");
    is_int(open_res("s", O_CREAT | O_EXCL | O_WRONLY), -EEXIST, "O_CREAT | O_EXCL on a link to a directory: EEXIST");
    is_int(open_res("k6", O_CREAT | O_EXCL | O_WRONLY), -EEXIST, "O_CREAT | O_EXCL on a link to a file: EEXIST");
    /* A trailing slash asks for a directory, which open cannot create, so the slash decides the
       error here and not the existing link. */
    is_int(open_res("dangling/", O_CREAT | O_EXCL | O_WRONLY), -EISDIR, "O_CREAT | O_EXCL on a dangling link and a slash: EISDIR");
}

/* --- lengths -------------------------------------------------------------------------------- */

static void lengths(void)
{
    static char path[4200], name[300], other[300];
    struct stat st;
    /* 2047 times "./" then f: 4095 bytes; ".//" first makes it 4096. */
    is_int(res(stat(repeated(path, '.', 0, ""), &st)), -ENOENT, "an empty name: ENOENT");
    /* p moves along as the write position, 2 bytes a turn: 2047 x 2 + 1 = 4095 bytes. With the NUL
       that fills 4096, the most a path may take. */
    char *p = path;
    for (int i = 0; i < 2047; i++)
        p = strcpy(p, "./") + 2;
    strcpy(p, "f");
    is_int((long)strlen(path), 4095, "the long path has 4095 bytes");
    is_int(res(stat(path, &st)), 0, "a path of 4095 bytes resolves");
    /* Index 4094 is the final "f". Everything before it is "./", so the new file "g" lands in the
       work directory, where the short name finds it. */
    path[4094] = 'g';
    is_int(open_res(path, O_CREAT | O_WRONLY), 0, "and open with O_CREAT creates its last name");
    is_int(res(stat("g", &st)), 0, "which is there");
    /* The doubled slash adds one byte without changing what the path means: 3 + 2046 x 2 + 1 =
       4096. The length alone must therefore cause the refusals below, since "f" exists. */
    p = strcpy(path, ".//") + 3;
    for (int i = 0; i < 2046; i++)
        p = strcpy(p, "./") + 2;
    strcpy(p, "f");
    is_int((long)strlen(path), 4096, "the longer path has 4096 bytes");
    is_int(res(stat(path, &st)), -ENAMETOOLONG, "a path of 4096 bytes: ENAMETOOLONG");
    is_int(res(mkdir(path, 0755)), -ENAMETOOLONG, "mkdir of it: ENAMETOOLONG");
    /* A link's text is not resolved when the link is made, so this refusal comes from the length
       limit on the text. The next check puts the same string in the place of the new name. */
    is_int(res(symlink(path, "long")), -ENAMETOOLONG, "a link text of 4096 bytes: ENAMETOOLONG");
    is_int(res(symlink("f", path)), -ENAMETOOLONG, "a link named by 4096 bytes: ENAMETOOLONG");

    /* A name that runs into an unmapped page before its NUL: EFAULT. */
    char *pages = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    /* Unmapping the second page leaves a hole directly after the first. If that fails, two results
       are skipped so that the number reported stays the same. */
    if (ok(pages != MAP_FAILED && munmap(pages + 4096, 4096) == 0, "a page with nothing mapped after it")) {
        memset(pages, 'a', 4096);
        /* From offset 4000 there are 96 bytes of "a" and no NUL before the page ends, so the copy
           has to read the first unmapped byte. With a NUL put at 4095 the name is 95 bytes long
           and merely missing. */
        is_int(res(stat(pages + 4000, &st)), -EFAULT, "a name running into the unmapped page: EFAULT");
        pages[4095] = 0;
        is_int(res(stat(pages + 4000, &st)), -ENOENT, "the same name ending in the page's last byte: ENOENT");
        munmap(pages, 4096);
    } else {
        skip(2, "no page");
    }
    /* Names are copied from below 0x7fff8000, the top of the stack: at most the bytes left
       there, so a name whose NUL would lie at the top is too long, and one at the top is not
       the program's. */
    if (here) {
        /* Two bytes below the top: last[0] is at 0x7fff7ffe, last[1] at 0x7fff7fff and last + 2 is
           the top itself. Reading the address from a volatile keeps the compiler from treating it
           as a known constant. */
        static volatile unsigned long below_top = 0x7fff7ffe;
        char *last = (char *)below_top;
        /* These bytes are part of the running program's own stack, so they are kept here and put
           back after the three checks. */
        char saved[2] = { last[0], last[1] };
        last[0] = 'f';
        last[1] = 0;
        is_int(res(stat(last, &st)), 0, "a name whose NUL is the last byte below the top");
        /* Both remaining bytes now hold "f", so no NUL is found before the top. The space left
           runs out first, which gives ENAMETOOLONG and not EFAULT. */
        last[1] = 'f';
        is_int(res(stat(last, &st)), -ENAMETOOLONG, "one whose NUL would be at the top: ENAMETOOLONG");
        is_int(res(stat(last + 2, &st)), -EFAULT, "a name at the top: EFAULT");
        last[0] = saved[0];
        last[1] = saved[1];
    } else {
        skip(3, "the top of the stack is this system's own");
    }

    repeated(name, 'n', 255, "");
    repeated(other, 'n', 256, "");
    is_int(res(mkdir(name, 0755)), 0, "mkdir of a 255-byte name");
    /* In a and b, "=" stands for the 255-byte name and "+" for the 256-byte one. Components are
       checked from left to right, so a missing directory or a plain file in front is reported
       before the long name. The last two rows depend on order: the rename moves the link made just
       before it. */
    static const struct {
        int op;
        const char *a, *b;
        int want;
        const char *what;
    } rows[] = {
        { 0, "+", 0, -ENAMETOOLONG, "stat of a 256-byte name" },
        { 0, "+/x", 0, -ENAMETOOLONG, "stat through a 256-byte directory name" },
        { 0, "=/+", 0, -ENAMETOOLONG, "stat of a 256-byte name in a 255-byte directory" },
        { 0, "=/missing", 0, -ENOENT, "stat of a missing name in the 255-byte directory" },
        { 0, "missing/+", 0, -ENOENT, "a missing directory before a 256-byte name: ENOENT first" },
        { 0, "f/+", 0, -ENOTDIR, "a file before a 256-byte name: ENOTDIR first" },
        { 1, "+", 0, -ENAMETOOLONG, "mkdir of a 256-byte name" },
        { 2, "+", 0, -ENAMETOOLONG, "rmdir of a 256-byte name" },
        { 3, "+", 0, -ENAMETOOLONG, "unlink of a 256-byte name" },
        { 4, "f", "+", -ENAMETOOLONG, "symlink named by 256 bytes" },
        { 5, "f", "+", -ENAMETOOLONG, "link named by 256 bytes" },
        { 6, "f", "+", -ENAMETOOLONG, "rename to 256 bytes" },
        { 6, "+", "x", -ENAMETOOLONG, "rename from 256 bytes" },
        { 7, "+", 0, -ENAMETOOLONG, "open with O_CREAT of 256 bytes" },
        { 5, "f", "=/x", 0, "link into the 255-byte directory" },
        { 6, "=/x", "=/y", 0, "rename inside it" },
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        static char a[600], b[600];
        const char *src[2] = { rows[i].a, rows[i].b };
        char *dst[2] = { a, b };
        /* Expands the row's strings one character at a time; a null b becomes an empty string. The
           longest, "=/+", takes 255 + 1 + 256 bytes and a NUL, 513 of the 600. */
        for (int k = 0; k < 2; k++) {
            dst[k][0] = 0;
            for (const char *s = src[k]; s && *s; s++)
                strcat(dst[k], *s == '+' ? other : *s == '=' ? name : (char[2]){ *s, 0 });
        }
        long r;
        switch (rows[i].op) {
        case 0: r = res(stat(a, &st)); break;
        case 1: r = res(mkdir(a, 0755)); break;
        case 2: r = res(rmdir(a)); break;
        case 3: r = res(unlink(a)); break;
        case 4: r = res(symlink(a, b)); break;
        case 5: r = res(link(a, b)); break;
        case 6: r = res(rename(a, b)); break;
        default: r = open_res(a, O_CREAT | O_WRONLY); break;
        }
        is_int(r, rows[i].want, "%s", rows[i].what);
    }
}

/* --- permission ----------------------------------------------------------------------------- */

/* Each row's result as uid and gid 1000, sent back through a pipe from a child. */
struct perm_row {
    /* Selects the call in perm_call. b is used by the rename rows (6) alone, and want is 0 or
       minus an errno except for op 3, where 1 means that entries were read. */
    int op;
    const char *a, *b;
    int want;
    const char *what;
};

/* Runs in the child after it has given up its privileges. Its effects last from row to row: a
   chdir that succeeds changes what later relative names mean, and a removed file stays removed. */
static long perm_call(const struct perm_row *r)
{
    struct stat st;
    char buf[512];
    switch (r->op) {
    case 0: return res(stat(r->a, &st));
    case 1: return open_res(r->a, O_RDONLY);
    case 2: return res(chdir(r->a));
    case 3: {
        int fd = open(r->a, O_RDONLY | O_DIRECTORY, 0);
        if (fd < 0)
            return -errno;
        long n = getdents64(fd, (void *)buf, sizeof buf);
        close(fd);
        /* The byte count depends on the directory and the filesystem, so a positive count is
           reduced to 1 to compare with the table. */
        return n > 0 ? 1 : n < 0 ? -errno : 0;
    }
    case 4: return res(mkdir(r->a, 0755));
    case 5: return res(unlink(r->a));
    case 6: return res(rename(r->a, r->b));
    case 7: return res(rmdir(r->a));
    case 8: return open_res(r->a, O_CREAT | O_WRONLY);
    /* Mode 0 asks whether the name exists, so a refusal comes from searching the directories on
       the way and not from the file's own mode. */
    default: return res(access(r->a, 0));
    }
}

static void as_user(const struct perm_row *rows, unsigned n, const char *title)
{
    /* Bounds the tables: n must not exceed 64, in the child that fills the array as well as in the
       parent that reads into it. */
    long got[64];
    int p[2];
    pipe(p);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        /* The group has to go first, because after setuid(1000) the process may no longer change
           it. The switch cannot be undone, which is why a child makes it and the parent remains
           the superuser. */
        if (setgid(1000) || setuid(1000))
            _exit(1);
        for (unsigned i = 0; i < n; i++)
            got[i] = perm_call(&rows[i]);
        write(p[1], got, n * sizeof got[0]);
        _exit(0);
    }
    /* The parent must not keep a write end open. Otherwise, if the child exited without writing,
       the read below would wait forever and never see the end of the pipe. */
    close(p[1]);
    long len = 0, r;
    /* A pipe may deliver fewer bytes than asked for, so the pieces are collected until all n
       results are in. End of file or an error stops the loop early, and the length check below
       catches that. */
    while (len < (long)(n * sizeof got[0]) && (r = read(p[0], (char *)got + len, n * sizeof got[0] - len)) > 0)
        len += r;
    close(p[0]);
    /* Starts as a failure so that a waitpid that does not fill it in cannot pass for a clean exit. */
    int status = -1;
    waitpid(pid, &status, 0);
    if (!ok(status == 0 && len == (long)(n * sizeof got[0]), "%s: the user's child ran", title)) {
        skip(n, "no results");
        return;
    }
    for (unsigned i = 0; i < n; i++)
        is_int(got[i], rows[i].want, "%s: %s", title, rows[i].what);
}

static void search_permission(void)
{
    make_dir("rdir", 0744, 0); /* read without search for others */
    /* User 1000 is neither the owner nor in group 0, so the last octal digit applies: 4 in 0744 is
       read alone, 1 in 0711 search alone, 6 in 0776 read and write without search. Files can still
       be made inside because the superuser passes these modes. */
    make_file("rdir/x", 0);
    make_dir("xdir", 0711, 0); /* search without read */
    make_file("xdir/x", 0);
    make_dir("wdir", 0776, 0); /* write without search */
    make_file("wdir/x", 0);
    make_dir("zdir", 0000, 0);
    make_file("zdir/x", 0);
    static const struct perm_row rows[] = {
        { 0, "rdir/x", 0, -EACCES, "stat of a name in a directory readable but not searchable" },
        { 0, "rdir/missing", 0, -EACCES, "a missing name there: EACCES before ENOENT" },
        { 0, "rdir/.", 0, -EACCES, "its \".\": EACCES" },
        { 0, "rdir/x/y", 0, -EACCES, "through a file there: EACCES before ENOTDIR" },
        { 0, "rdir", 0, 0, "stat of the directory itself" },
        { 3, "rdir", 0, 1, "reading its entries" },
        { 2, "rdir", 0, -EACCES, "chdir into it" },
        { 1, "rdir/x", 0, -EACCES, "open of a name in it" },
        { 9, "rdir/x", 0, -EACCES, "access of a name in it" },
        { 0, "xdir/x", 0, 0, "stat of a name in a directory searchable but not readable" },
        { 1, "xdir/x", 0, 0, "open of that name" },
        { 3, "xdir", 0, -EACCES, "reading its entries" },
        { 4, "wdir/new", 0, -EACCES, "mkdir in a directory writable but not searchable" },
        { 8, "wdir/new", 0, -EACCES, "open with O_CREAT there" },
        { 5, "wdir/x", 0, -EACCES, "unlink there" },
        { 6, "wdir/x", "x2", -EACCES, "rename from there" },
        { 0, "zdir/x", 0, -EACCES, "a directory of mode 0: EACCES for a user" },
        /* Last: it moves the child's working directory. */
        { 2, "xdir", 0, 0, "chdir into the directory searchable but not readable" },
    };
    as_user(rows, sizeof rows / sizeof rows[0], "as a user");
    struct stat st;
    /* The parent never changed its ids, so the directory that refused the user with EACCES must
       let it through. */
    is_int(res(stat("zdir/x", &st)), 0, "the superuser searches a directory of mode 0");
    is_int(open_res("zdir/x", O_RDONLY), 0, "and opens a name in it");
    is_int(res(mkdir("zdir/new", 0755)), 0, "and creates a name in it");
}

static void sticky(void)
{
    /* a: sticky, owned by the user; b: sticky, owned by 2000; c: sticky, not writable by the
       user; n: not sticky. 3000 is a third user. */
    make_dir("sa", 01777, 1000);
    make_file("sa/theirs", 2000);
    make_dir("sa/theirdir", 0755, 2000);
    make_dir("sb", 01777, 2000);
    /* The rows on sb that name a third user's file use different ones, and "sb/t4" serves as a
       rename's target, so a call that wrongly succeeded would not spoil the next row. */
    static const char *const theirs[] = { "sb/t1", "sb/t2", "sb/t3", "sb/t4" };
    for (unsigned i = 0; i < 4; i++)
        make_file(theirs[i], 3000);
    static const char *const mine[] = { "sb/m1", "sb/m2", "sb/m3" };
    for (unsigned i = 0; i < 3; i++)
        make_file(mine[i], 1000);
    make_file("sb/dirs", 2000);
    make_dir("sb/td", 0755, 3000);
    make_dir("sb/md", 0755, 1000);
    /* Others have no write permission here, so the ordinary check refuses with EACCES before file
       ownership matters. That holds for "sc/m" too, though the user owns it. */
    make_dir("sc", 01755, 2000);
    make_file("sc/m", 1000);
    make_file("sc/t", 3000);
    make_dir("sn", 0777, 2000);
    make_file("sn/t", 3000);
    /* In a sticky directory a name may be removed or renamed by the owner of the file, the owner
       of the directory or the superuser. Renaming over an existing name removes that name, so
       "sb/m1" onto "sb/t4" fails because of the target although the source is the user's own. */
    static const struct perm_row rows[] = {
        { 5, "sa/theirs", 0, 0, "unlink of another's file in the user's sticky directory" },
        { 7, "sa/theirdir", 0, 0, "rmdir of another's directory there" },
        { 5, "sb/t1", 0, -EPERM, "unlink of a third user's file in another's sticky directory" },
        { 5, "sb/dirs", 0, -EPERM, "unlink of the directory owner's file there" },
        { 6, "sb/t2", "sb/new", -EPERM, "rename of a third user's file there" },
        { 6, "sb/t3", "sa/new", -EPERM, "rename of it to the user's own directory" },
        { 6, "sb/m1", "sb/t4", -EPERM, "rename of the user's file over a third user's" },
        { 7, "sb/td", 0, -EPERM, "rmdir of a third user's directory there" },
        { 5, "sb/missing", 0, -ENOENT, "unlink of a missing name there" },
        { 5, "sb/m2", 0, 0, "unlink of the user's own file there" },
        { 6, "sb/m3", "sb/m3n", 0, "rename of the user's own file there" },
        { 7, "sb/md", 0, 0, "rmdir of the user's own directory there" },
        { 5, "sc/t", 0, -EACCES, "a sticky directory the user cannot write: EACCES first" },
        { 5, "sc/m", 0, -EACCES, "even for the user's own file" },
        { 5, "sn/t", 0, 0, "unlink of a third user's file without the sticky bit" },
    };
    as_user(rows, sizeof rows / sizeof rows[0], "sticky");
    struct stat st;
    is_int(res(lstat("sb/t1", &st)), 0, "the refused name is still there");
    is_int(res(unlink("sb/t1")), 0, "the superuser removes it");
}

/* --- ".." ------------------------------------------------------------------------------------ */

static void dot_dot(void)
{
    ok(same_object("/..", "/"), "\"/..\" is the root");
    ok(same_object("/../../..", "/"), "\"/../../..\" is the root");
    ok(same_object("/proc/..", "/"), "\"..\" of the root of a mounted filesystem (/proc) is the directory holding the mount point");
    /* The walk goes from /proc up to the root, down into /proc again, through the "self" link into
       the process's directory, and up once more. */
    ok(same_object("/proc/../proc/self/..", "/proc"), "and back down into it");
    chdir("/proc");
    ok(same_object("..", "/"), "\"..\" from inside /proc as the working directory");
    /* The names that follow are relative, so the work directory has to be restored first. */
    chdir(work);

    /* In a chroot, ".." of the new root stays there. */
    make_dir("cr", 0755, 0);
    make_dir("cr/in", 0755, 0);
    long want[2];
    /* Taken from outside, before the fork. Device and inode numbers do not change with the root,
       so the child's answers can be compared with these. */
    identity("cr", want);
    int p[2];
    pipe(p);
    pid_t pid = fork();
    if (pid == 0) {
        long got[3][2];
        /* chroot does not move the working directory. Without the chdir, ".." would start outside
           the new root and could climb past it. A child does this because the parent still needs
           its own root. */
        if (chroot("cr") || chdir("/in"))
            _exit(1);
        identity("/..", got[0]);
        /* The first ".." goes from /in to the new root, and the other two have to stay there. */
        identity("../../..", got[1]);
        identity("/in/../..", got[2]);
        write(p[1], got, sizeof got);
        _exit(0);
    }
    close(p[1]);
    /* If the child sends nothing, the zeros remain and do not match the real inode number of "cr",
       so the checks fail and do not pass by accident. */
    long got[3][2] = { { 0 } };
    read(p[0], got, sizeof got);
    close(p[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    is_int(status, 0, "the chroot child ran");
    static const char *const what[] = { "\"/..\"", "\"../../..\" from /in", "\"/in/../..\"" };
    for (int i = 0; i < 3; i++)
        ok(got[i][0] == want[0] && got[i][1] == want[1], "in a chroot, %s is the new root", what[i]);

    if (!here) {
        skip(8, "mounts are made on this system only");
        return;
    }
    make_dir("mnt", 0755, 0);
    if (!ok(mount("none", "mnt", "proc", 0, NULL) == 0, "proc mounted on mnt")) {
        skip(7, "no mount");
        return;
    }
    ok(same_object("mnt/..", "."), "\"mnt/..\" is the directory holding the mount point");
    struct stat st;
    stat("mnt", &st);
    /* Shows that the walk crosses from the directory underneath to the root of the mounted proc; a
       stat of the plain directory would report its own inode number. */
    is_int((long)st.st_ino, 1, "\"mnt\" is the mounted root");
    /* "self" leads to the process's directory in this mount. The first ".." reaches the mount's
       root, and the second has to cross to the directory holding the mount point. */
    ok(same_object("mnt/self/../..", "."), "up twice from inside the mount");
    chdir("mnt");
    ok(same_object("..", work), "\"..\" from inside the mount as the working directory");
    /* A working directory inside the mount would keep it busy, so it is left before the umount.
       The mount must be gone by the end, as remove_tree would otherwise descend into proc. */
    chdir(work);
    is_int(res(rmdir("mnt")), -EBUSY, "rmdir of the mount point: EBUSY");
    is_int(res(rename("mnt", "mnt2")), -EBUSY, "rename of the mount point: EBUSY");
    is_int(res(umount("mnt")), 0, "unmounted");
}

/* --- removed names -------------------------------------------------------------------------- */

static void removed_while_open(void)
{
    struct stat st;
    int fd = open("gone", O_CREAT | O_RDWR, 0644);
    write(fd, "abc", 3);
    is_int(res(unlink("gone")), 0, "unlink of an open file");
    fstat(fd, &st);
    is_int((long)st.st_nlink, 0, "fstat's link count is 0");
    char fd_link[64], want[96], text[96] = "";
    snprintf(fd_link, sizeof fd_link, "/proc/self/fd/%d", fd);
    snprintf(want, sizeof want, "%s/gone (deleted)", work);
    long n = readlink(fd_link, text, sizeof text - 1);
    /* readlink does not terminate the text. One byte was kept back for the NUL, and a failed call
       leaves an empty string that cannot equal the expected one. */
    text[n > 0 ? n : 0] = 0;
    is_str(text, want, "its descriptor's link in /proc names it with \" (deleted)\"");
    is_int(write(fd, "de", 2), 2, "it can still be written");
    char buf[8] = "";
    /* The two writes left the offset at 5, the end of the file. The read asks for 8 bytes and gets
       5, and the zeroed rest of buf ends the string. */
    lseek(fd, 0, SEEK_SET);
    is_int(read(fd, buf, sizeof buf), 5, "and read");
    is_str(buf, "abcde", "all its bytes");
    close(fd);

    make_file("h1", 0);
    link("h1", "h2");
    /* The descriptor refers to the file and not to the name "h1", so fstat can follow the link
       count down after both names are gone. */
    fd = open("h1", O_RDONLY, 0);
    unlink("h1");
    fstat(fd, &st);
    is_int((long)st.st_nlink, 1, "one of two names removed: link count 1");
    unlink("h2");
    fstat(fd, &st);
    is_int((long)st.st_nlink, 0, "both removed: 0");
    close(fd);

    make_file("over", 0);
    make_file("by", 0);
    fd = open("over", O_RDONLY, 0);
    rename("by", "over");
    fstat(fd, &st);
    is_int((long)st.st_nlink, 0, "a file renamed over an open file leaves it with link count 0");
    close(fd);

    /* A working directory that was removed. */
    make_dir("cwd", 0755, 0);
    chdir("cwd");
    int dfd = open(".", O_RDONLY, 0);
    /* The directory is named through its parent because rmdir refuses ".". The descriptor opened
       above is what lets fstat look at it afterwards. */
    is_int(res(rmdir("../cwd")), 0, "rmdir of the working directory");
    char path[256];
    errno = 0;
    ok(getcwd(path, sizeof path) == NULL && errno == ENOENT, "getcwd then: ENOENT");
    is_int(open_res("x", O_CREAT | O_WRONLY), -ENOENT, "creating a file in it: ENOENT");
    is_int(res(mkdir("y", 0755)), -ENOENT, "mkdir in it: ENOENT");
    is_int(res(symlink("f", "z")), -ENOENT, "symlink in it: ENOENT");
    fstat(dfd, &st);
    is_int((long)st.st_nlink, 0, "fstat of the removed directory: link count 0");
    snprintf(want, sizeof want, "%s/cwd (deleted)", work);
    n = readlink("/proc/self/cwd", text, sizeof text - 1);
    text[n > 0 ? n : 0] = 0;
    is_str(text, want, "/proc/self/cwd names it with \" (deleted)\"");
    close(dfd);
    chdir(work);

    /* getcwd's size: the path, its NUL, and one byte less. */
    long len = (long)strlen(work) + 1;
    /* For a work path of 14 characters len is 15, which the raw call must accept and return. With
       14 the NUL has no room, so the call must fail with ERANGE. */
    is_int(syscall(NR_GETCWD, path, len), len, "getcwd with the exact size returns it");
    is_str(path, work, "and the path");
    errno = 0;
    ok(syscall(NR_GETCWD, path, len - 1) == -1 && errno == ERANGE, "getcwd one byte short: ERANGE");
}

/* --- the cache counters --------------------------------------------------------------------- */

/* The words of a /proc/sys/fs file, or -1 when its text is not "N\tN...\tN\n". */
static int words_of(const char *name, long *w, int max)
{
    char text[256], path[64];
    snprintf(path, sizeof path, "/proc/sys/fs/%s", name);
    int fd = open(path, O_RDONLY, 0);
    int n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    close(fd);
    /* The final newline is what stops the loop below. Requiring it also rejects a text cut off by
       the buffer. */
    if (n <= 0 || text[n - 1] != '\n')
        return -1;
    text[n] = 0;
    int count = 0;
    for (char *p = text; *p != '\n'; count++) {
        /* The count is tested first so that nothing is stored past max. From the second number on,
           exactly one tab is stepped over and a digit must follow, so a minus sign, a double tab
           or a trailing tab gives -1. "45\t0\n" gives the words 45 and 0 and returns 2. */
        if (count == max || (count && *p++ != '\t') || *p < '0' || *p > '9') {
            diag("%s: %s", name, text);
            return -1;
        }
        long v = 0;
        while (*p >= '0' && *p <= '9')
            v = v * 10 + *p++ - '0';
        w[count] = v;
    }
    return count;
}

static void counters(void)
{
    /* The first index is the moment of the snapshot and the second the word in the file. Of the
       words compared, 0 is the number allocated and 1 the number unused. */
    long d[3][8], i[3][8], nr[2];
    is_int(words_of("dentry-state", d[0], 8), 6, "dentry-state: six numbers, tab-separated, one line");
    is_int(words_of("inode-state", i[0], 8), 7, "inode-state: seven numbers");
    is_int(words_of("inode-nr", nr, 8), 2, "inode-nr: two numbers");
    is_int(d[0][2], 45, "dentry-state's age limit is 45");
    ok(!i[0][2] && !i[0][3] && !i[0][4] && !i[0][5] && !i[0][6], "inode-state's last five are 0");
    if (!here) {
        skip(6, "the counters are followed on this system only");
        return;
    }
    ok(!d[0][3] && !d[0][4] && !d[0][5], "dentry-state's last three are 0");
    ok(d[0][1] >= 0 && d[0][1] <= d[0][0] && i[0][1] >= 0 && i[0][1] <= i[0][0],
       "the unused are among the allocated");
    char name[16];
    make_dir("many", 0755, 0);
    /* Read again after "many" is made, so the directory's own entry and inode are in the starting
       figures and the growth below comes from the files. */
    words_of("dentry-state", d[0], 8);
    words_of("inode-state", i[0], 8);
    for (int k = 0; k < 40; k++) {
        snprintf(name, sizeof name, "many/%d", k);
        make_file(name, 0);
    }
    words_of("dentry-state", d[1], 8);
    words_of("inode-state", i[1], 8);
    ok(d[1][0] - d[0][0] >= 40, "40 new names: dentry-state's first word up by at least 40 (%ld)", d[1][0] - d[0][0]);
    /* The directory leaves the unused list: its children hold it. */
    ok(d[1][1] - d[0][1] >= 39, "closed, they are unused and their directory is held: its second word up by at least 39 (%ld)",
       d[1][1] - d[0][1]);
    ok(i[1][0] - i[0][0] >= 40, "inode-state's first word up by at least 40 (%ld)", i[1][0] - i[0][0]);
    int fds[40];
    for (int k = 0; k < 40; k++) {
        snprintf(name, sizeof name, "many/%d", k);
        fds[k] = open(name, O_RDONLY, 0);
    }
    /* Read while all 40 descriptors are open, because closing them would put the names back on the
       unused list. */
    words_of("dentry-state", d[2], 8);
    words_of("inode-state", i[2], 8);
    for (int k = 0; k < 40; k++)
        close(fds[k]);
    ok(d[1][1] - d[2][1] >= 40, "the names opened again are taken off the unused list (%ld)", d[1][1] - d[2][1]);
    /* A new starting figure for the removal, taken after the descriptors are closed. With no
       descriptor or second name left, each unlink should free its inode. */
    words_of("inode-state", i[1], 8);
    for (int k = 0; k < 40; k++) {
        snprintf(name, sizeof name, "many/%d", k);
        unlink(name);
    }
    words_of("inode-state", i[2], 8);
    ok(i[1][0] - i[2][0] >= 40, "their names removed, the 40 inodes are freed (%ld)", i[1][0] - i[2][0]);
}

/* --- the link count limit ------------------------------------------------------------------ */

/* ext2 keeps at most 32000 names of one file (a modern host's filesystem allows more): the
   names are spread over directories of 500 so that no directory grows long. */
#define LINK_MAX 32000
static void link_name(char *out, int k)
{
    /* Name 499 is "ln/0/499", 500 is "ln/1/0" and 32000 is "ln/64/0". The buffer passed in must
       have 24 bytes. */
    snprintf(out, 24, "ln/%d/%d", k / 500, k % 500);
}

static void link_limit(void)
{
    struct statfs fs;
    /* The order matters: statfs is called on this system alone, and its figures are used only if
       it succeeded. The free space is compared in KiB, so blocks of 1024 bytes need 1200 free and
       blocks of 4096 need 300. Extra names take no inodes, but their 65 directories do. */
    if (!here || statfs(".", &fs) || fs.f_bavail * (fs.f_bsize / 1024) < 1200 || fs.f_ffree < 100) {
        skip(7, "the link count limit is checked on this system's ext2 only, with room for 32000 names");
        return;
    }
    char name[24];
    make_file("lm", 0);
    mkdir("ln", 0755);
    /* The bound is inclusive because name 32000 belongs in "ln/64", the 65th directory. */
    for (int d = 0; d * 500 <= LINK_MAX; d++) {
        snprintf(name, sizeof name, "ln/%d", d);
        mkdir(name, 0755);
    }
    int made = 0;
    /* Makes names 1 to 31998; with "lm" itself that is 31999, one below the limit. Failures are
       counted and do not end the loop, so the message shows how many links were made. */
    for (int k = 1; k < LINK_MAX - 1; k++) {
        link_name(name, k);
        made += link("lm", name) == 0;
    }
    struct stat st;
    stat("lm", &st);
    is_int((long)st.st_nlink, LINK_MAX - 1, "31998 more names: link count 31999 (%d made)", made);
    link_name(name, LINK_MAX - 1);
    is_int(res(link("lm", name)), 0, "the 32000th name is made");
    link_name(name, LINK_MAX);
    is_int(res(link("lm", name)), -EMLINK, "a 32001st: EMLINK");
    is_int(res(lstat(name, &st)), -ENOENT, "and that name is not there");
    stat("lm", &st);
    is_int((long)st.st_nlink, LINK_MAX, "the link count stays 32000");
    /* Removing one name brings the count to 31999, so the link that was just refused must now
       succeed. */
    link_name(name, 1);
    unlink(name);
    link_name(name, LINK_MAX);
    is_int(res(link("lm", name)), 0, "one name removed, another can be made");
    /* Covers every number used, 32000 included. Name 1 is already gone, so its unlink fails and is
       ignored. */
    for (int k = 1; k <= LINK_MAX; k++) {
        link_name(name, k);
        unlink(name);
    }
    stat("lm", &st);
    is_int((long)st.st_nlink, 1, "all removed again: link count 1");
}

/* --- append-only and immutable files ---------------------------------------------------------- */

#define IOC_GETFLAGS 0x40046601
#define IOC_SETFLAGS 0x80046602
#define FL_IMMUTABLE 0x10
#define FL_APPEND 0x20

static int set_flags(const char *path, int flags)
{
    /* Opened for reading since a write open is refused on an immutable file and, without O_APPEND,
       on an append-only one; flags can thus be cleared through here too. The value replaces the
       whole set, so 0 clears everything. */
    int fd = open(path, O_RDONLY, 0);
    int r = fd >= 0 ? ioctl(fd, IOC_SETFLAGS, &flags) : -1;
    close(fd);
    return r;
}

static void attribute_flags(void)
{
    make_file("ap", 0);
    make_file("im", 0);
    make_dir("apd", 0755, 0);
    /* Made before "apd" gets its flag, so it has none of its own and the refusals to unlink or
       rename it come from the directory. */
    make_file("apd/x", 0);
    if (set_flags("ap", FL_APPEND) || set_flags("im", FL_IMMUTABLE) || set_flags("apd", FL_APPEND)) {
        diag("errno %d", errno);
        skip(23, "the filesystem of %s keeps no append-only or immutable flag", work);
        return;
    }
    int got = -1, fd = open("ap", O_RDONLY, 0);
    ioctl(fd, IOC_GETFLAGS, &got);
    close(fd);
    /* Other flag bits may be set by the filesystem, so the two of interest are masked out for the
       comparison. */
    is_int(got & (FL_APPEND | FL_IMMUTABLE), FL_APPEND, "the append-only flag reads back");
    /* Writing an immutable file is refused by the permission check here (EACCES), by a check
       of its own on a modern host (EPERM). */
    int immutable_write = here ? -EACCES : -EPERM;
    static const struct {
        int op;
        const char *a;
        int flags;
        int want; /* 1: immutable_write */
        const char *what;
    } rows[] = {
        { 0, "ap", O_WRONLY, -EPERM, "append-only: open for writing without O_APPEND" },
        { 0, "ap", O_RDWR, -EPERM, "append-only: open for reading and writing" },
        { 0, "ap", O_WRONLY | O_APPEND, 0, "append-only: open with O_APPEND" },
        { 0, "ap", O_WRONLY | O_APPEND | O_TRUNC, -EPERM, "append-only: O_TRUNC even with O_APPEND" },
        { 0, "ap", O_RDONLY, 0, "append-only: open for reading" },
        { 1, "ap", 0, -EPERM, "append-only: unlink" },
        { 2, "ap", 0, -EPERM, "append-only: rename" },
        { 3, "ap", 0, -EPERM, "append-only: link" },
        { 4, "ap", 0, -EPERM, "append-only: chmod" },
        { 5, "ap", 0, -EPERM, "append-only: truncate" },
        { 0, "im", O_RDONLY, 0, "immutable: open for reading" },
        { 0, "im", O_WRONLY, 1, "immutable: open for writing" },
        { 1, "im", 0, -EPERM, "immutable: unlink" },
        { 2, "im", 0, -EPERM, "immutable: rename" },
        { 3, "im", 0, -EPERM, "immutable: link" },
        { 4, "im", 0, -EPERM, "immutable: chmod" },
        { 5, "im", 0, 1, "immutable: truncate" },
        { 1, "apd/x", 0, -EPERM, "unlink in an append-only directory" },
        { 2, "apd/x", 0, -EPERM, "rename out of it" },
        { 0, "apd/new", O_CREAT | O_WRONLY, 0, "creating a name in it" },
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        const char *a = rows[i].a;
        long r;
        switch (rows[i].op) {
        case 0: r = open_res(a, rows[i].flags); break;
        case 1: r = res(unlink(a)); break;
        case 2: r = res(rename(a, "renamed")); break;
        case 3: r = res(link(a, "linked")); break;
        case 4: r = res(chmod(a, 0600)); break;
        default: r = res(truncate(a, 0)); break;
        }
        /* 1 can serve as the marker because res and open_res return 0 or a negative number, so no
           real result equals it. */
        is_int(r, rows[i].want == 1 ? immutable_write : rows[i].want, "%s", rows[i].what);
    }
    /* A new name takes its directory's flags here (a modern host's filesystem leaves out
       append-only and immutable). */
    got = -1;
    fd = open("apd/new", O_RDONLY, 0);
    ioctl(fd, IOC_GETFLAGS, &got);
    close(fd);
    is_int(got & (FL_APPEND | FL_IMMUTABLE), here ? FL_APPEND : 0, "the new name's flags: %s",
           here ? "append-only, as its directory" : "none on a modern host");
    /* The flags bind the superuser too, so they have to be cleared or remove_tree could not delete
       these names. "apd/new" needs its own call because here it took the flag from its directory. */
    set_flags("ap", 0);
    set_flags("im", 0);
    set_flags("apd", 0);
    set_flags("apd/new", 0);
    is_int(res(unlink("im")), 0, "the flag cleared, the name goes");
}

/* Removes a tree this program made (as the superuser, whatever the modes); 1 when the name
   is gone. */
static int remove_tree(const char *path)
{
    char buf[1024], sub[600];
    struct stat st;
    /* lstat is essential: "s" points to its own directory, and following it would send the
       recursion round in circles. Links and files are just unlinked, and a name that does not
       exist returns 0. */
    if (lstat(path, &st) || !S_ISDIR(st.st_mode))
        return unlink(path) == 0;
    chmod(path, 0755);
    int fd = open(path, O_RDONLY | O_DIRECTORY, 0);
    /* Passes over the entries while a pass removes some. */
    for (int removed = 1; removed && fd >= 0;) {
        /* A pass that removes nothing ends the loop, so an entry that cannot be deleted does not
           keep it running. */
        removed = 0;
        int n;
        while ((n = getdents64(fd, (void *)buf, sizeof buf)) > 0) {
            for (int at = 0; at < n;) {
                /* In a getdents64 record the length is at bytes 16 and 17, low byte first, and the
                   name starts at 19. Bytes 24 and 0 give 24; 24 and 1 give 280. The unsigned casts
                   stop a byte above 127 from turning negative. */
                int reclen = (unsigned char)buf[at + 16] | (unsigned char)buf[at + 17] << 8;
                const char *name = buf + at + 19;
                /* Skipping "." and ".." keeps the recursion inside the tree. The bound leaves room
                   for the slash and the NUL, so a path that would not fit is passed over and not
                   cut short to some other name. */
                if (strcmp(name, ".") && strcmp(name, "..") && strlen(path) + strlen(name) < sizeof sub - 2) {
                    snprintf(sub, sizeof sub, "%s/%s", path, name);
                    removed |= remove_tree(sub);
                }
                /* A record length of 0 would never advance, so the rest of the buffer is given up
                   in that case. */
                at += reclen ? reclen : n;
            }
        }
        /* Removing entries while reading can make the listing miss some, so the next pass starts
           from the beginning. */
        lseek(fd, 0, SEEK_SET);
    }
    close(fd);
    return rmdir(path) == 0;
}

int main(void)
{
    here = on_this_system();
    diag("%s", here ? "on this system" : "on a host");
    /* The process id gives each run its own directory. mkdir below does not accept an existing
       one, so leftovers of an earlier run cannot affect the results. */
    snprintf(work, sizeof work, "/tmp/names.%d", (int)getpid());
    /* Fixes the umask whatever the caller had, so files created with 0644 really get that mode. */
    umask(022);
    if (mkdir(work, 0755) || chdir(work))
        bail_out("cannot make %s", work);
    link_limits();
    lengths();
    search_permission();
    sticky();
    dot_dot();
    removed_while_open();
    counters();
    attribute_flags();
    link_limit();
    /* Leaves the tree before deleting it. The result of remove_tree is not looked at; the lstat
       below decides whether the directory is gone. */
    chdir("/");
    remove_tree(work);
    struct stat st;
    is_int(res(lstat(work, &st)), -ENOENT, "the work directory is removed again");
    return done_testing();
}
