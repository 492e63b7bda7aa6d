/* A seeded random workload of name operations and writes on an empty ext2 of four groups on a
   RAM-disk unit: creates, hard links, renames across directories (over other files too),
   unlinks of open files, truncates up and down across the indirect boundaries, sparse writes,
   a directory grown past one block and emptied, fast and slow symbolic links, a deep chain of
   directories; two files growing in turns (their preallocated runs, and what is charged for
   them while open); the inode flags and generation ioctls with their effects and permission
   rules; and the filesystem filled to its last block (ENOSPC, nothing left past a file's end). Every operation that changed the filesystem is printed ("# ext2op ..." lines; "text
   PATH OFFSET WORD" is WORD and a newline written there, "zeros PATH OFFSET LENGTH" zero
   bytes); after
   the unmount every block that differs from /tests/data/ext2work.img is printed ("# ext2work
   OFFSET HEX", then "# ext2work end") for the host to rebuild the image and judge it with
   e2fsck -fn and debugfs (tests/boot/ext2_work_check.py). Under another kernel it skips. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

#define BASE "/tests/data/ext2work.img"
#define UNIT "/tmp/ext2work-unit" /* RAM disk 5 */
#define MNT "/mnt"
#define FS_BYTES (2048 * 1024)
#define BLKFLSBUF _IO(0x12, 97)
#define MS_RDONLY 0x1
#define MS_REMOUNT 0x20
/* The program's paths start at the mount point, its working directory: "/a/b" is "a/b". */
#define P(path) ((path) + 1)
#define PATH_MAX_HERE 256
#define PATH_ROOM 200

#define FIBMAP 0x20000001
#define FIGETBSZ 0x20000002
#define EXT2_IOC_GETFLAGS 0x40046601
#define EXT2_IOC_SETFLAGS 0x80046602
#define EXT2_IOC_GETVERSION 0x40047601
#define EXT2_IOC_SETVERSION 0x80047602
#define FL_SYNC 0x08
#define FL_IMMUTABLE 0x10
#define FL_APPEND 0x20
#define FL_NODUMP 0x40
#define FL_NOATIME 0x80

#define SEED 0x5eed2e72u
#define OPS 700
#define MAX_NAMES 96
#define MAX_DIRS 40
#define MAX_NODES 96
#define MAX_FILE (300 * 1024)
#define BUDGET (900 * 1024)

static unsigned rng = SEED;
static unsigned rnd(unsigned n)
{
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return n ? rng % n : 0;
}

/* The bytes a write puts at file position pos: the host computes the same. */
static unsigned char pattern_byte(unsigned seed, unsigned pos)
{
    return (unsigned char)(pos * 131 + seed * 7 + (pos >> 10));
}

static char page[8192];
static int faults;

/* What the program keeps of the tree: directory paths, and the names of files and links. */
struct name {
    char path[PATH_MAX_HERE];
    int node; /* regular file: its node; symbolic link: -1 */
};
static char dirs[MAX_DIRS][PATH_MAX_HERE];
static int ndirs;
static struct name names[MAX_NAMES];
static int nnames;
static long node_size[MAX_NODES];
static int node_links[MAX_NODES];
static int nnodes, counter;

static void fault(const char *what, const char *path)
{
    faults++;
    diag("%s %s failed: errno %d", what, path, errno);
}

static long total_size(void)
{
    long t = 0;
    for (int n = 0; n < nnodes; n++)
        if (node_links[n])
            t += node_size[n];
    return t;
}

/* A new name in dir; 0 when the path would be too long for the program's records. */
static int new_name(char *out, const char *dir, const char *stem, int pad)
{
    if (strlen(dir) + pad + 12 > PATH_ROOM)
        return 0;
    return snprintf(out, PATH_MAX_HERE, "%s/%s%d%.*s", dir, stem, counter++, pad,
             "-a-long-name-that-fills-directory-records-quickly-xxxxxxxxxxxxxxxx");
}

static int write_at(const char *path, int fd, long off, int len)
{
    unsigned seed = rnd(250) + 1;
    int done = 0;
    while (done < len) {
        int n = len - done > (int)sizeof page ? (int)sizeof page : len - done;
        for (int k = 0; k < n; k++)
            page[k] = pattern_byte(seed, off + done + k);
        if (pwrite(fd, page, n, off + done) != n) {
            fault("write", path);
            return -1;
        }
        done += n;
    }
    printf("# ext2op write %s %ld %d %u\n", path, off, len, seed);
    return 0;
}

static void op_create(void)
{
    if (nnames >= MAX_NAMES || nnodes >= MAX_NODES)
        return;
    struct name *m = &names[nnames];
    if (!new_name(m->path, dirs[rnd(ndirs)], "f", rnd(4) ? 0 : 40))
        return;
    int fd = open(P(m->path), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        fault("create", m->path);
        return;
    }
    printf("# ext2op create %s\n", m->path);
    m->node = nnodes++;
    node_links[m->node] = 1;
    node_size[m->node] = 0;
    nnames++;
    int len = rnd(3) ? (int)rnd(20000) : 0;
    if (len && write_at(m->path, fd, 0, len) == 0)
        node_size[m->node] = len;
    close(fd);
}

static int pick_file(void)
{
    for (int tries = 0; tries < 20; tries++) {
        int i = rnd(nnames);
        if (nnames && names[i].node >= 0)
            return i;
    }
    return -1;
}

static void op_write(void)
{
    int i = pick_file();
    if (i < 0)
        return;
    struct name *m = &names[i];
    long size = node_size[m->node], off;
    static const long boundaries[] = { 12 * 1024, 268 * 1024, 0, 1024, 11 * 1024 + 500,
                                       267 * 1024 + 700, 100 * 1024 };
    switch (rnd(3)) {
    case 0:
        off = size; /* append */
        break;
    case 1:
        off = size ? rnd(size) : 0;
        break;
    default:
        off = boundaries[rnd(sizeof boundaries / sizeof boundaries[0])] + rnd(64) - 32;
        if (off < 0)
            off = 0;
    }
    int len = 1 + rnd(rnd(4) ? 3000 : 12000);
    if (off + len > MAX_FILE || total_size() - size + off + len > BUDGET)
        return;
    int fd = open(P(m->path), O_WRONLY, 0);
    if (fd < 0) {
        fault("open", m->path);
        return;
    }
    if (write_at(m->path, fd, off, len) == 0 && off + len > size)
        node_size[m->node] = off + len;
    close(fd);
}

static void op_truncate(void)
{
    int i = pick_file();
    if (i < 0)
        return;
    struct name *m = &names[i];
    long size = node_size[m->node];
    static const long cuts[] = { 0, 5000, 12 * 1024, 12 * 1024 + 1, 13000, 268 * 1024,
                                 268 * 1024 + 100, 280000, -1, -2 };
    long to = cuts[rnd(sizeof cuts / sizeof cuts[0])];
    if (to == -1)
        to = size / 2;
    else if (to == -2)
        to = size + 7000;
    if (to > MAX_FILE || total_size() - size + to > BUDGET)
        return;
    if (truncate(P(m->path), to) != 0) {
        fault("truncate", m->path);
        return;
    }
    printf("# ext2op truncate %s %ld\n", m->path, to);
    node_size[m->node] = to;
}

static void op_link(void)
{
    int i = pick_file();
    if (i < 0 || nnames >= MAX_NAMES)
        return;
    struct name *m = &names[nnames];
    if (!new_name(m->path, dirs[rnd(ndirs)], "l", 0))
        return;
    if (link(P(names[i].path), P(m->path)) != 0) {
        fault("link", m->path);
        return;
    }
    printf("# ext2op link %s %s\n", names[i].path, m->path);
    m->node = names[i].node;
    node_links[m->node]++;
    nnames++;
}

static void drop_name(int i)
{
    if (names[i].node >= 0)
        node_links[names[i].node]--;
    names[i] = names[--nnames];
}

static void op_unlink(void)
{
    if (!nnames)
        return;
    int i = rnd(nnames);
    struct name *m = &names[i];
    /* Now and then a file's last name goes while it is open, and it is written after. */
    int fd = m->node >= 0 && node_links[m->node] == 1 && rnd(3) == 0
                 ? open(P(m->path), O_RDWR, 0) : -1;
    if (unlink(P(m->path)) != 0) {
        fault("unlink", m->path);
        close(fd);
        return;
    }
    printf("# ext2op unlink %s\n", m->path);
    if (fd >= 0) {
        for (int k = 0; k < (int)sizeof page; k++)
            page[k] = (char)k;
        if (pwrite(fd, page, sizeof page, 20000) != (ssize_t)sizeof page)
            fault("write after unlink", m->path);
        close(fd);
    }
    drop_name(i);
}

static void op_rename_file(void)
{
    if (!nnames)
        return;
    int i = rnd(nnames);
    char to[PATH_MAX_HERE];
    int over = -1;
    if (rnd(4) == 0) {
        over = pick_file();
        if (over == i || (over >= 0 && names[over].node == names[i].node) || names[i].node < 0)
            over = -1;
    }
    if (over >= 0)
        strcpy(to, names[over].path);
    else if (!new_name(to, dirs[rnd(ndirs)], "r", rnd(3) ? 0 : 30))
        return;
    if (rename(P(names[i].path), P(to)) != 0) {
        fault("rename", names[i].path);
        return;
    }
    printf("# ext2op rename %s %s\n", names[i].path, to);
    strcpy(names[i].path, to);
    if (over >= 0)
        drop_name(over);
}

static void op_symlink(void)
{
    if (nnames >= MAX_NAMES)
        return;
    static const int lengths[] = { 1, 30, 58, 59, 60, 61, 200, 900, 1023 };
    int len = lengths[rnd(sizeof lengths / sizeof lengths[0])];
    char target[1024];
    for (int k = 0; k < len; k++)
        target[k] = (k % 9 == 8) ? '/' : (char)('a' + rnd(26));
    target[len] = 0;
    struct name *m = &names[nnames];
    if (!new_name(m->path, dirs[rnd(ndirs)], "s", 0))
        return;
    if (symlink(target, P(m->path)) != 0) {
        fault("symlink", m->path);
        return;
    }
    printf("# ext2op symlink %s %s\n", m->path, target);
    m->node = -1;
    nnames++;
}

static int depth(const char *p)
{
    int d = 0;
    for (; *p; p++)
        d += *p == '/';
    return d;
}

static void op_mkdir(void)
{
    if (ndirs >= MAX_DIRS)
        return;
    const char *parent = dirs[rnd(ndirs)];
    if (depth(parent) > 12)
        return;
    if (!new_name(dirs[ndirs], parent, "d", 0))
        return;
    if (mkdir(P(dirs[ndirs]), 0755) != 0) {
        fault("mkdir", dirs[ndirs]);
        return;
    }
    printf("# ext2op mkdir %s\n", dirs[ndirs]);
    ndirs++;
}

static int under(const char *path, const char *dir)
{
    size_t n = strlen(dir);
    return !strncmp(path, dir, n) && path[n] == '/';
}

static void op_rmdir(void)
{
    if (ndirs < 2)
        return;
    int i = 1 + rnd(ndirs - 1);
    for (int k = 0; k < ndirs; k++)
        if (under(dirs[k], dirs[i]))
            return;
    for (int k = 0; k < nnames; k++)
        if (under(names[k].path, dirs[i]))
            return;
    if (rmdir(P(dirs[i])) != 0) {
        fault("rmdir", dirs[i]);
        return;
    }
    printf("# ext2op rmdir %s\n", dirs[i]);
    strcpy(dirs[i], dirs[--ndirs]);
}

static void move_prefix(char *path, const char *from, const char *to)
{
    char rest[PATH_MAX_HERE];
    strcpy(rest, path + strlen(from));
    snprintf(path, PATH_MAX_HERE, "%s%s", to, rest);
}

static void op_rename_dir(void)
{
    if (ndirs < 2)
        return;
    int i = 1 + rnd(ndirs - 1), p = rnd(ndirs);
    if (p == i || under(dirs[p], dirs[i]))
        return;
    char to[PATH_MAX_HERE], from[PATH_MAX_HERE];
    if (!new_name(to, dirs[p], "m", 0))
        return;
    strcpy(from, dirs[i]);
    /* Every path under it must still fit once moved. */
    for (int k = 0; k < nnames; k++)
        if (under(names[k].path, from) &&
            strlen(names[k].path) - strlen(from) + strlen(to) > PATH_ROOM)
            return;
    for (int k = 0; k < ndirs; k++)
        if (under(dirs[k], from) && strlen(dirs[k]) - strlen(from) + strlen(to) > PATH_ROOM)
            return;
    if (rename(P(from), P(to)) != 0) {
        fault("rename", from);
        return;
    }
    printf("# ext2op rename %s %s\n", from, to);
    for (int k = 0; k < ndirs; k++)
        if (k == i || under(dirs[k], from))
            move_prefix(dirs[k], from, to);
    for (int k = 0; k < nnames; k++)
        if (under(names[k].path, from))
            move_prefix(names[k].path, from, to);
}

/* A directory grown past one block by long names, then emptied: it keeps its blocks. */
static void grown_and_emptied(void)
{
    char path[128];
    if (mkdir(MNT "/wide", 0755) != 0)
        fault("mkdir", "/wide");
    printf("# ext2op mkdir /wide\n");
    for (int k = 0; k < 40; k++) {
        snprintf(path, sizeof path, MNT "/wide/%02d-%.60s", k,
                 "a-long-name-that-fills-directory-records-quickly-xxxxxxxxxxxx");
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            fault("create", path);
        close(fd);
        printf("# ext2op create %s\n", path + strlen(MNT));
    }
    struct stat st;
    ok(stat(MNT "/wide", &st) == 0 && st.st_size > 1024,
       "a directory of 40 names of 63 bytes is past one block (%ld bytes)", (long)st.st_size);
    for (int k = 39; k >= 0; k--) {
        snprintf(path, sizeof path, MNT "/wide/%02d-%.60s", k,
                 "a-long-name-that-fills-directory-records-quickly-xxxxxxxxxxxx");
        if (unlink(path) != 0)
            fault("unlink", path);
        printf("# ext2op unlink %s\n", path + strlen(MNT));
    }
    errno = 0;
    ok(rmdir(MNT "/wide/.") == -1, "rmdir of the emptied directory's \".\" is refused");
    printf("# ext2op expect-size /wide %ld\n", (long)st.st_size);
}

/* Two files written a block at a time in turns: preallocation keeps each one's blocks in
   runs, so neither interleaves with the other. The preallocated blocks are charged to the
   file while it is open for writing and given back at its close. */
static void turns(void)
{
    int a = open(MNT "/turn-a", O_WRONLY | O_CREAT | O_EXCL, 0644);
    int b = open(MNT "/turn-b", O_WRONLY | O_CREAT | O_EXCL, 0644);
    printf("# ext2op create /turn-a\n# ext2op create /turn-b\n");
    struct stat st;
    for (int k = 0; k < 6; k++) {
        if (write_at("/turn-a", a, k * 1024L, 1024) || write_at("/turn-b", b, k * 1024L, 1024))
            break;
        fsync(a);
        fsync(b);
        if (k == 0)
            ok(fstat(a, &st) == 0 && st.st_blocks == 16,
               "one block written: it and the seven preallocated after it are charged (%ld "
               "sectors)", (long)st.st_blocks);
    }
    close(a);
    close(b);
    ok(stat(MNT "/turn-a", &st) == 0 && st.st_blocks == 12,
       "closed after six blocks: only those are charged (%ld sectors)", (long)st.st_blocks);
    int fd = open(MNT "/turn-a", O_RDONLY, 0);
    close(fd);
    ok(stat(MNT "/turn-a", &st) == 0 && st.st_blocks == 12,
       "a reader's open and close change nothing (%ld sectors)", (long)st.st_blocks);
    printf("# ext2op expect-contiguous /turn-a\n# ext2op expect-contiguous /turn-b\n");

    /* The block-map and block-size ioctls of a regular file: each block of /turn-a as the host
       reads it from the image (expect-bmap PATH BLOCK DEVICE-BLOCK, 0 for none past the end),
       the filesystem's block size; the map needs the raw-I/O capability. */
    fd = open(MNT "/turn-a", O_RDONLY, 0);
    int bsize = -1;
    ok(ioctl(fd, FIGETBSZ, &bsize) == 0 && bsize == 1024, "FIGETBSZ: 1024 (%d)", bsize);
    for (int k = 0; k <= 6; k++) {
        int block = k;
        if (ioctl(fd, FIBMAP, &block) != 0) {
            fault("FIBMAP", "/turn-a");
            break;
        }
        printf("# ext2op expect-bmap /turn-a %d %d\n", k, block);
    }
    int pid = fork();
    if (pid == 0) {
        setuid(1000);
        int block = 0;
        _exit(ioctl(fd, FIBMAP, &block) == -1 && errno == EPERM ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    is_int(status, 0, "FIBMAP without the raw-I/O capability: EPERM");
    close(fd);
}

static void is_errno(int r, int want, const char *what);

/* The filesystem filled to its last block by one growing file: the write that finds no room
   stops short or fails with ENOSPC, and what it could not finish leaves no block behind; a
   directory or a slow link that needs a block is then refused with ENOSPC. */
static void filled(void)
{
    int fd = open(MNT "/fill", O_WRONLY | O_CREAT | O_EXCL, 0644);
    printf("# ext2op create /fill\n");
    long size = 0;
    int full = 0;
    /* Zeros, which the dump leaves out as the empty image's own bytes. */
    memset(page, 0, sizeof page);
    for (int k = 0; k < 4096 && !full; k++) {
        /* An odd length, so that the last write ends inside a page. */
        int want = sizeof page - 1000;
        ssize_t n = pwrite(fd, page, want, size);
        if (n > 0) {
            printf("# ext2op zeros /fill %ld %ld\n", size, (long)n);
            size += n;
        }
        full = n != want;
        if (full && n < 0 && errno != ENOSPC)
            ok(0, "the write that fills the filesystem fails with ENOSPC, not errno %d", errno);
    }
    ok(full, "a file grew by pages until a page found no room (%ld bytes)", size);
    /* A page needs up to four blocks: what is left goes a block at a time, the last few to
       a second file's direct blocks, which need no indirect block. */
    for (int k = 0; k < 64; k++) {
        long off = (size + 1023) / 1024 * 1024;
        if (pwrite(fd, page, 1024, off) != 1024)
            break;
        printf("# ext2op zeros /fill %ld 1024\n", off);
        size = off + 1024;
    }
    int last = open(MNT "/fill-last", O_WRONLY | O_CREAT | O_EXCL, 0644);
    printf("# ext2op create /fill-last\n");
    int k = 0;
    for (; k < 12 && pwrite(last, page, 1024, k * 1024L) == 1024; k++)
        printf("# ext2op zeros /fill-last %d 1024\n", k * 1024);
    close(last);
    struct statfs sf;
    ok(k < 12 && statfs(MNT, &sf) == 0 && sf.f_bfree == 0,
       "then no block is free (%d more blocks written, %ld free)", k, (long)sf.f_bfree);
    errno = 0;
    ok(pwrite(fd, page, 1, size + 8192) == -1 && errno == ENOSPC,
       "a byte that needs a block of its own: ENOSPC (errno %d)", errno);
    struct stat st;
    ok(fstat(fd, &st) == 0 && st.st_size == size, "its size is what was written (%ld, %ld)",
       (long)st.st_size, size);
    close(fd);
    is_errno(mkdir(MNT "/no-room", 0755), ENOSPC, "mkdir on a full filesystem");
    char target[200];
    memset(target, 'x', sizeof target - 1);
    target[sizeof target - 1] = 0;
    is_errno(symlink(target, MNT "/no-room-link"), ENOSPC, "a slow link on a full filesystem");
}

static int getflags(const char *path, unsigned *flags)
{
    int fd = open(path, O_RDONLY, 0);
    int r = fd < 0 ? -1 : ioctl(fd, EXT2_IOC_GETFLAGS, flags);
    close(fd);
    return r;
}

static int setflags(const char *path, unsigned flags)
{
    int fd = open(path, O_RDONLY, 0);
    int r = fd < 0 ? -1 : ioctl(fd, EXT2_IOC_SETFLAGS, &flags);
    int e = errno;
    close(fd);
    errno = e;
    return r;
}

static void is_errno(int r, int want, const char *what)
{
    int e = errno;
    if (want == 0)
        ok(r == 0, "%s: 0 (errno %d)", what, r ? e : 0);
    else
        ok(r == -1 && e == want, "%s: errno %d (%d, errno %d)", what, want, r, e);
}

struct cap_header {
    unsigned version;
    int pid;
};
struct cap_data {
    unsigned effective, permitted, inheritable;
};

/* In a child: drop to user 1000, or keep root without the immutable-flags capability (9);
   then try the flag changes; its exit status is the number of wrong results. */
static int in_child(int as_user)
{
    pid_t pid = fork();
    if (pid == 0) {
        int wrong = 0;
        if (as_user) {
            if (setuid(1000) != 0)
                _exit(100);
            /* A file of another owner: refused before the value is looked at. */
            wrong += !(setflags(MNT "/flags/plain", FL_NODUMP) == -1 && errno == EPERM);
            wrong += !(setflags(MNT "/flags/plain", 0x12345678u) == -1 && errno == EPERM);
            int bad = open(MNT "/flags/plain", O_RDONLY, 0);
            wrong += !(ioctl(bad, EXT2_IOC_SETFLAGS, (void *)0x7ffff000) == -1 && errno == EPERM);
            close(bad);
            /* Its own file: the no-dump flag yes, append-only not. */
            wrong += !(setflags(MNT "/flags/mine", FL_NODUMP) == 0);
            wrong += !(setflags(MNT "/flags/mine", FL_NODUMP | FL_APPEND) == -1 && errno == EPERM);
            int fd = open(MNT "/flags/mine", O_RDONLY, 0);
            unsigned gen = 77;
            wrong += !(ioctl(fd, EXT2_IOC_SETVERSION, &gen) == 0);
            close(fd);
            fd = open(MNT "/flags/plain", O_RDONLY, 0);
            wrong += !(ioctl(fd, EXT2_IOC_SETVERSION, &gen) == -1 && errno == EPERM);
            wrong += !(ioctl(fd, EXT2_IOC_GETVERSION, &gen) == 0 && gen == 1234);
            close(fd);
        } else {
            struct cap_header h = { 0x19980330, 0 };
            struct cap_data d;
            if (capget(&h, &d) != 0)
                _exit(100);
            d.effective &= ~(1u << 9);
            if (capset(&h, &d) != 0)
                _exit(101);
            /* The owner override still lets it past the owner test: only the two flags fail. */
            wrong += !(setflags(MNT "/flags/plain", FL_NODUMP | FL_NOATIME) == 0);
            wrong += !(setflags(MNT "/flags/plain", FL_APPEND) == -1 && errno == EPERM);
            wrong += !(setflags(MNT "/flags/immutable", 0) == -1 && errno == EPERM);
            unsigned f = 0;
            wrong += !(getflags(MNT "/flags/immutable", &f) == 0 && f == FL_IMMUTABLE);
            /* A value that leaves both flags as they are passes. */
            wrong += !(setflags(MNT "/flags/immutable", FL_IMMUTABLE | FL_SYNC) == 0);
        }
        _exit(wrong);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

static void flags_and_generation(void)
{
    static const char *const files[] = { "plain", "immutable", "append", "mine" };
    char path[128];
    mkdir(MNT "/flags", 0755);
    printf("# ext2op mkdir /flags\n");
    for (unsigned i = 0; i < 4; i++) {
        snprintf(path, sizeof path, MNT "/flags/%s", files[i]);
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
        printf("# ext2op create /flags/%s\n", files[i]);
        write(fd, "data\n", 5);
        printf("# ext2op text /flags/%s 0 data\n", files[i]);
        close(fd);
    }
    chown(MNT "/flags/mine", 1000, 1000);
    /* A new inode's generation is the next number of the counter that directory and file
       versions also take from: four files made the same way in a row have rising
       generations, equally far apart. */
    unsigned gens[4] = { 0 };
    for (unsigned i = 0; i < 4; i++) {
        snprintf(path, sizeof path, MNT "/flags/%s", files[i]);
        int fd = open(path, O_RDONLY, 0);
        if (ioctl(fd, EXT2_IOC_GETVERSION, &gens[i]) != 0)
            gens[i] = 0;
        close(fd);
    }
    ok(gens[1] > gens[0] && gens[1] - gens[0] == gens[2] - gens[1] &&
           gens[2] - gens[1] == gens[3] - gens[2],
       "four files made in a row have evenly rising generations (%u %u %u %u)", gens[0], gens[1],
       gens[2], gens[3]);

    /* The empty image's one file has stored flags 0x4400: 0x4000 is not reported, and
       neither bit is changed by a flag change. */
    printf("# ext2op create /kept\n# ext2op text /kept 0 kept\n");
    unsigned f = 0;
    ok(getflags(MNT "/kept", &f) == 0 && f == 0x400, "the stored flags 0x4400 read as 0x%x", f);
    is_errno(setflags(MNT "/kept", FL_NODUMP), 0, "SETFLAGS no-dump on it");
    ok(getflags(MNT "/kept", &f) == 0 && f == (0x400 | FL_NODUMP),
       "the bits outside the changeable byte stay (0x%x)", f);
    printf("# ext2op expect-flags /kept 0x%x\n", 0x4400 | FL_NODUMP);
    f = 0xdeadbeef;
    is_errno(getflags(MNT "/flags/plain", &f), 0, "GETFLAGS of a new file");
    ok(f == 0, "a new file in a directory without flags has none (0x%x)", f);
    is_errno(setflags(MNT "/flags/immutable", FL_IMMUTABLE), 0, "SETFLAGS immutable");
    is_errno(setflags(MNT "/flags/append", FL_APPEND), 0, "SETFLAGS append-only");
    /* Only the low byte is taken from the value. */
    is_errno(setflags(MNT "/flags/plain", 0xffff0000u | FL_NODUMP), 0, "SETFLAGS with high bits");
    ok(getflags(MNT "/flags/plain", &f) == 0 && f == FL_NODUMP,
       "only the changeable byte of the value is kept (0x%x)", f);

    int fd = open(MNT "/flags/plain", O_RDONLY, 0);
    unsigned gen = 0;
    is_errno(ioctl(fd, EXT2_IOC_SETVERSION, (void *)0x7ffff000), EFAULT,
             "SETVERSION from an address that cannot be read");
    is_errno(ioctl(fd, EXT2_IOC_GETFLAGS, (void *)0x7ffff000), EFAULT,
             "GETFLAGS to an address that cannot be written");
    gen = 1234;
    is_errno(ioctl(fd, EXT2_IOC_SETVERSION, &gen), 0, "SETVERSION 1234");
    gen = 0;
    ok(ioctl(fd, EXT2_IOC_GETVERSION, &gen) == 0 && gen == 1234, "GETVERSION reads it back (%u)",
       gen);
    is_errno(ioctl(fd, 0x40046603, &gen), ENOTTY, "another command of the flags' type");
    close(fd);

    /* The effects of the two flags. */
    /* Write permission is refused to an immutable file (EACCES) before the flag checks of the
       calls that change names (EPERM). */
    is_errno(open(MNT "/flags/immutable", O_WRONLY, 0) < 0 ? -1 : 0, EACCES,
             "an immutable file is not opened for writing");
    is_errno(unlink(MNT "/flags/immutable"), EPERM, "an immutable file is not unlinked");
    is_errno(rename(MNT "/flags/immutable", MNT "/flags/moved"), EPERM,
             "an immutable file is not renamed");
    is_errno(link(MNT "/flags/immutable", MNT "/flags/linked"), EPERM,
             "an immutable file gets no other name");
    is_errno(truncate(MNT "/flags/immutable", 0), EACCES, "an immutable file is not truncated");
    is_errno(chmod(MNT "/flags/immutable", 0600), EPERM, "an immutable file keeps its mode");
    is_errno(open(MNT "/flags/append", O_WRONLY, 0) < 0 ? -1 : 0, EPERM,
             "an append-only file is not opened for writing without O_APPEND");
    fd = open(MNT "/flags/append", O_WRONLY | O_APPEND, 0);
    ok(fd >= 0 && write(fd, "more\n", 5) == 5, "an append-only file takes appended bytes");
    /* F_SETFL cannot take O_APPEND from a file that is append-only, and changes nothing when
       it refuses; with O_APPEND kept the other flags change. */
    is_errno(fcntl(fd, F_SETFL, O_NONBLOCK), EPERM, "F_SETFL without O_APPEND, append-only file");
    is_int(fcntl(fd, F_GETFL, 0) & (O_APPEND | O_NONBLOCK), O_APPEND,
           "the refused F_SETFL left the flags as they were");
    is_errno(fcntl(fd, F_SETFL, O_APPEND | O_NONBLOCK), 0, "F_SETFL keeping O_APPEND");
    is_int(fcntl(fd, F_GETFL, 0) & (O_APPEND | O_NONBLOCK), O_APPEND | O_NONBLOCK,
           "and its O_NONBLOCK is taken");
    close(fd);
    printf("# ext2op text /flags/append 5 more\n");
    is_errno(unlink(MNT "/flags/append"), EPERM, "an append-only file is not unlinked");
    is_errno(truncate(MNT "/flags/append", 0), EPERM, "an append-only file is not truncated");

    ok(in_child(1) == 0, "as user 1000: another's file refused, its own only without append-only");
    ok(in_child(0) == 0, "as root without the immutable-flags capability: those two refused");

    /* A new file inherits its directory's flags; a symbolic link not its append-only flag. */
    mkdir(MNT "/flags/nodump", 0755);
    printf("# ext2op mkdir /flags/nodump\n");
    is_errno(setflags(MNT "/flags/nodump", FL_NODUMP | FL_APPEND), 0, "SETFLAGS on a directory");
    fd = open(MNT "/flags/nodump/child", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ok(fd >= 0, "a file is created in an append-only directory");
    close(fd);
    printf("# ext2op create /flags/nodump/child\n");
    ok(getflags(MNT "/flags/nodump/child", &f) == 0 && f == (FL_NODUMP | FL_APPEND),
       "the new file has its directory's flags (0x%x)", f);
    ok(symlink("child", MNT "/flags/nodump/link") == 0, "a symbolic link there");
    printf("# ext2op symlink /flags/nodump/link child\n");
    is_errno(unlink(MNT "/flags/nodump/link"), EPERM,
             "nothing is removed from an append-only directory");
    printf("# ext2op expect-flags /flags/nodump/link 0x%x\n", FL_NODUMP);
    printf("# ext2op expect-flags /flags/nodump/child 0x%x\n", FL_NODUMP | FL_APPEND);
    printf("# ext2op expect-flags /flags/nodump 0x%x\n", FL_NODUMP | FL_APPEND);
    printf("# ext2op expect-flags /flags/immutable 0x%x\n", FL_IMMUTABLE | FL_SYNC);
    printf("# ext2op expect-flags /flags/append 0x%x\n", FL_APPEND);
    printf("# ext2op expect-flags /flags/plain 0x%x\n", FL_NODUMP | FL_NOATIME);
    printf("# ext2op expect-flags /flags/mine 0x%x\n", FL_NODUMP);
    printf("# ext2op expect-generation /flags/plain 1234\n");
    printf("# ext2op expect-generation /flags/mine 77\n");
}

/* After a remount the flags are read back from the disk with their effects. */
static void flags_after_remount(void)
{
    unsigned f = 0;
    ok(getflags(MNT "/flags/immutable", &f) == 0 && f == (FL_IMMUTABLE | FL_SYNC),
       "after a remount the immutable file's flags read back (0x%x)", f);
    is_errno(unlink(MNT "/flags/immutable"), EPERM, "and it is still not unlinked");
    is_errno(open(MNT "/flags/append", O_WRONLY, 0) < 0 ? -1 : 0, EPERM,
             "the append-only file still wants O_APPEND");
    int fd = open(MNT "/flags/plain", O_RDONLY, 0);
    unsigned gen = 0;
    ok(ioctl(fd, EXT2_IOC_GETVERSION, &gen) == 0 && gen == 1234,
       "the generation number was stored (%u)", gen);
    close(fd);
    /* A read-only mount refuses a flag change before anything else (even a bad address). */
    ok(mount(UNIT, MNT, "ext2", MS_REMOUNT | MS_RDONLY, NULL) == 0, "remounted read-only");
    fd = open(MNT "/flags/plain", O_RDONLY, 0);
    is_errno(ioctl(fd, EXT2_IOC_SETFLAGS, (void *)0x7ffff000), EROFS,
             "SETFLAGS on a read-only mount");
    gen = 5;
    is_errno(ioctl(fd, EXT2_IOC_SETVERSION, &gen), EROFS, "SETVERSION on a read-only mount");
    close(fd);
    /* Another user: the flags look at the mount first, the generation at the owner first. */
    pid_t pid = fork();
    if (pid == 0) {
        if (setuid(1000) != 0)
            _exit(100);
        int wrong = 0;
        unsigned v = 0;
        fd = open(MNT "/flags/plain", O_RDONLY, 0);
        wrong += !(ioctl(fd, EXT2_IOC_SETFLAGS, &v) == -1 && errno == EROFS);
        wrong += !(ioctl(fd, EXT2_IOC_SETVERSION, &v) == -1 && errno == EPERM);
        _exit(wrong);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    ok(WIFEXITED(status) && WEXITSTATUS(status) == 0,
       "another user on the read-only mount: SETFLAGS EROFS, SETVERSION EPERM (status %d)",
       status);
}

static void dump(void)
{
    static const char hex[] = "0123456789abcdef";
    static char line[2 * 1024 + 1];
    int fd = open(UNIT, O_RDONLY, 0), bfd = open(BASE, O_RDONLY, 0);
    for (int off = 0; fd >= 0 && off < FS_BYTES; off += 1024) {
        char block[1024], was[1024];
        if (read(fd, block, sizeof block) != (ssize_t)sizeof block)
            break;
        if (read(bfd, was, sizeof was) == (ssize_t)sizeof was && !memcmp(block, was, sizeof block))
            continue;
        for (int k = 0; k < 1024; k++) {
            line[2 * k] = hex[(unsigned char)block[k] >> 4];
            line[2 * k + 1] = hex[block[k] & 15];
        }
        line[2048] = 0;
        printf("# ext2work %d %s\n", off, line);
    }
    printf("# ext2work end\n");
    close(fd);
    close(bfd);
}

/* The unit's pages stay in memory until the end, and a program killed on the way cannot give
   them back: the next program would find memory full. So the workload starts only with room
   for the whole unit and its caches, had back first from what earlier programs left in caches. */
#define ROOM_PAGES (FS_BYTES / 4096 + 160)
static int room_for_the_unit(void)
{
    long free = free_memory_pages();
    diag("free %ld pages at the start", free);
    if (free < ROOM_PAGES) {
        /* A margin over the need: the pages it frees are what is free afterwards. */
        reclaim_into_free_memory(ROOM_PAGES + 64);
        free = free_memory_pages();
    }
    return ok(free >= ROOM_PAGES, "room for the unit and its caches: %ld pages free, %d needed",
              free, (int)ROOM_PAGES);
}

int main(void)
{
    if (!on_this_system() || access(BASE, R_OK) != 0) {
        plan(1);
        skip(1, "the workload needs this system's test image and RAM disk");
        return done_testing();
    }
    if (!room_for_the_unit())
        return done_testing();
    unlink(UNIT);
    int in = open(BASE, O_RDONLY, 0), out = -1, len = 0, n;
    if (mknod(UNIT, S_IFBLK | 0600, (1 << 8) | 5) == 0)
        out = open(UNIT, O_RDWR, 0);
    while (in >= 0 && out >= 0 && (n = read(in, page, sizeof page)) > 0 && write(out, page, n) == n)
        len += n;
    close(in);
    close(out);
    if (!ok(len == FS_BYTES && mount(UNIT, MNT, "ext2", 0, NULL) == 0,
            "the empty ext2 is on RAM disk 5 and mounted (errno %d)", errno))
        return done_testing();

    strcpy(dirs[0], "");
    ndirs = 1;
    chdir(MNT);
    /* A deep chain, half of it taken down again. */
    for (int k = 0; k < 12; k++) {
        snprintf(dirs[ndirs], PATH_MAX_HERE, "%s/deep%d", dirs[ndirs - 1], k);
        if (mkdir(P(dirs[ndirs]), 0700) == 0)
            printf("# ext2op mkdir %s\n", dirs[ndirs]);
        else
            fault("mkdir", dirs[ndirs]);
        ndirs++;
    }
    for (int k = 0; k < 6; k++) {
        if (rmdir(P(dirs[ndirs - 1])) == 0)
            printf("# ext2op rmdir %s\n", dirs[ndirs - 1]);
        else
            fault("rmdir", dirs[ndirs - 1]);
        ndirs--;
    }
    for (int op = 0; op < OPS; op++) {
        int kind = rnd(100);
        if (kind < 18)
            op_create();
        else if (kind < 40)
            op_write();
        else if (kind < 52)
            op_truncate();
        else if (kind < 58)
            op_link();
        else if (kind < 68)
            op_unlink();
        else if (kind < 76)
            op_rename_file();
        else if (kind < 82)
            op_symlink();
        else if (kind < 90)
            op_mkdir();
        else if (kind < 95)
            op_rmdir();
        else
            op_rename_dir();
    }
    grown_and_emptied();
    turns();
    flags_and_generation();
    filled();
    ok(faults == 0, "every operation of the workload succeeded (%d failed)", faults);
    chdir("/");

    ok(umount(MNT) == 0, "unmounted (errno %d)", errno);
    ok(mount(UNIT, MNT, "ext2", 0, NULL) == 0, "mounted again (errno %d)", errno);
    flags_after_remount();
    ok(umount(MNT) == 0, "unmounted again (errno %d)", errno);
    dump();
    int fd = open(UNIT, O_RDONLY, 0);
    ok(fd >= 0 && ioctl(fd, BLKFLSBUF, NULL) == 0, "RAM disk 5 is emptied");
    close(fd);
    unlink(UNIT);
    return done_testing();
}
