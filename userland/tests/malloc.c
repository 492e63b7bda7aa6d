/* malloc, free, calloc and realloc: sizes across the heap and the mapped range, reuse, contents
   kept by realloc, zeroing, and the paths where the break cannot grow or memory runs out. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <tap.h>
#include <unistd.h>

#define COUNT 64

static unsigned char pattern(size_t block, size_t i)
{
    return (unsigned char)(block * 31 + i * 7 + 3);
}

/* Blocks of many sizes, each filled with its own pattern; none may overlap another. */
static void sizes(void)
{
    static const size_t size[] = { 0, 1, 7, 8, 9, 15, 16, 17, 100, 1000, 4095, 4096, 4097,
                                   65536, 131072, 200000, 1 << 20 };
    enum { N = sizeof size / sizeof size[0] };
    unsigned char *p[N];
    int aligned = 1, intact = 1, all = 1;

    for (size_t b = 0; b < N; b++) {
        p[b] = malloc(size[b]);
        all &= p[b] != NULL;
        if (!p[b])
            continue;
        aligned &= ((uintptr_t)p[b] & 7) == 0;
        for (size_t i = 0; i < size[b]; i++)
            p[b][i] = pattern(b, i);
    }
    ok(all, "malloc gives a block for every size from 0 to 1 MiB");
    ok(aligned, "every block is 8-byte aligned");
    for (size_t b = 0; b < N; b++)
        for (size_t i = 0; p[b] && i < size[b]; i++)
            intact &= p[b][i] == pattern(b, i);
    ok(intact, "no block overlaps another");
    for (size_t b = 0; b < N; b++)
        free(p[b]);
}

static void reuse(void)
{
    void *a = malloc(100), *b = malloc(100), *c;

    free(a);
    c = malloc(100);
    ok(c == a, "a freed block is handed out again");
    free(b);
    free(c);

    /* Freed neighbours merge: after freeing a run of small blocks, one block of their total size
       fits where they were. */
    char *run[COUNT];
    for (int i = 0; i < COUNT; i++)
        run[i] = malloc(56);
    char *lo = run[0];
    for (int i = 0; i < COUNT; i++)
        free(run[i]);
    char *big = malloc(56 * COUNT);
    ok(big == lo, "adjacent free blocks merge into one");
    free(big);
    free(NULL);
    ok(1, "free(NULL) does nothing");
}

static void grow_with_realloc(void)
{
    size_t len = 1;
    unsigned char *p = malloc(len);
    int kept = 1;

    p[0] = pattern(0, 0);
    /* Doubling passes the heap, the in-place growth and the separately mapped range. */
    while (len < (2u << 20)) {
        size_t n = len * 2;
        p = realloc(p, n);
        if (!p)
            break;
        for (size_t i = 0; i < len; i++)
            kept &= p[i] == pattern(0, i);
        for (size_t i = len; i < n; i++)
            p[i] = pattern(0, i);
        len = n;
    }
    ok(p != NULL && kept, "realloc growth to 2 MiB keeps the contents");
    p = realloc(p, 10);
    ok(p && p[9] == pattern(0, 9), "realloc shrinking keeps the head");
    free(p);

    char *q = realloc(NULL, 5);
    ok(q != NULL, "realloc(NULL, n) allocates");
    free(q);
}

/* realloc into a free neighbour: in place when it is big enough, never past it when it is not. */
static void neighbours(void)
{
    for (int fits = 1; fits >= 0; fits--) {
        char *a = malloc(100), *b = malloc(100), *c = malloc(100);
        memset(a, 0xaa, 100);
        memset(c, 0xcc, 100);
        free(b);
        /* 100 bytes take a 112-byte block: a and b together hold 216 bytes of payload. */
        char *grown = realloc(a, fits ? 216 : 224);
        int kept = grown != NULL, untouched = 1;
        for (int i = 0; grown && i < 100; i++)
            kept &= (unsigned char)grown[i] == 0xaa;
        for (int i = 0; i < 100; i++)
            untouched &= (unsigned char)c[i] == 0xcc;
        if (fits)
            ok(grown == a && kept && untouched, "realloc grows in place into a free neighbour");
        else
            ok(grown != a && kept && untouched, "realloc moves when the neighbour is too small");
        memset(grown, 0, fits ? 216 : 224);
        ok(memchr(c, 0, 100) == NULL, "... and the next block is left alone");
        free(grown);
        free(c);
    }
}

static void zeroing(void)
{
    /* Dirty a block, free it, and make calloc hand out the same memory. */
    unsigned char *d = malloc(4000);
    memset(d, 0xa5, 4000);
    free(d);
    unsigned char *z = calloc(1000, 4);
    int zero = z != NULL;
    for (int i = 0; z && i < 4000; i++)
        zero &= z[i] == 0;
    ok(z == d, "calloc reuses the freed block");
    ok(zero, "calloc returns zeroed memory");
    free(z);

    errno = 0;
    ok(calloc(0x10000, 0x10001) == NULL && errno == ENOMEM, "calloc whose size overflows fails");
}

static void exhaustion(void)
{
    /* Put a mapping right behind the break: the kernel will not move the break into it, so the
       heap has to continue in a mapping of its own. */
    char *brk_end = sbrk(0);
    void *wall = (void *)(((uintptr_t)brk_end + 4095) & ~4095u);
    void *got = mmap(wall, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (got != wall) {
        skip(3, "no mapping behind the break");
    } else {
        ok(sbrk(65536) == (void *)-1 && errno == ENOMEM, "the break cannot grow into a mapping");
        char *p[8];
        int all = 1;
        for (int i = 0; i < 8; i++) {
            p[i] = malloc(60000);
            all &= p[i] != NULL;
            if (p[i])
                memset(p[i], i, 60000);
        }
        int beyond = 0;
        for (int i = 0; i < 8; i++)
            beyond |= p[i] && (void *)p[i] > wall;
        ok(all && beyond, "malloc goes on in mappings when the break is stuck");
        int intact = 1;
        for (int i = 0; i < 8; i++)
            for (int j = 0; p[i] && j < 60000; j++)
                intact &= p[i][j] == i;
        ok(intact, "those blocks hold their contents");
        for (int i = 0; i < 8; i++)
            free(p[i]);
    }

    errno = 0;
    ok(malloc(0xf0000000u) == NULL && errno == ENOMEM, "a request larger than the address space fails");
    errno = 0;
    ok(malloc(SIZE_MAX) == NULL && errno == ENOMEM, "malloc(SIZE_MAX) fails");
    errno = 0;
    void *p = malloc(8);
    ok(realloc(p, SIZE_MAX - 4) == NULL && errno == ENOMEM, "a failed realloc ...");
    ok(p && ((char *)memset(p, 1, 8))[7] == 1, "... leaves the block in place");
    free(p);
}

int main(void)
{
    /* These two first, while the heap is one free block and where blocks go is certain. */
    zeroing();
    neighbours();
    sizes();
    reuse();
    grow_with_realloc();
    exhaustion();
    return done_testing();
}
