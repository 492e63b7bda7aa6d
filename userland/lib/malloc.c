/* malloc over the break, with anonymous mappings as the fallback when the break cannot grow and
 * for large blocks.
 *
 * Every block starts with an 8-byte header {size, tag}; the payload follows, 8-byte aligned. Free
 * blocks of the heap are on one list sorted by address, so that free() merges a block with its
 * neighbours in memory by looking at the list entries beside it. Allocation is first fit; the rest
 * of a block that is too big stays on the list. Blocks of MAP_THRESHOLD bytes or more get their
 * own mapping and are unmapped on free(). Single-threaded, as every program here is.
 */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

enum {
    TAG_USED = 0x55534544,   /* a heap block handed out */
    TAG_FREE = 0x46524545,   /* a heap block on the free list */
    TAG_MAPPED = 0x4d415050, /* a block with a mapping of its own */
};

#define HEADER 8u
#define MIN_BLOCK 16u            /* header and the free list's next pointer */
#define PAGE 4096u
#define GROW_STEP (64u * 1024)   /* the heap grows by at least this much */
#define MAP_THRESHOLD (128u * 1024)
#define MAX_REQUEST (SIZE_MAX - 2 * PAGE)

struct block {
    size_t size; /* whole block in bytes, header included; a multiple of 8 */
    uint32_t tag;
    struct block *next; /* free blocks only: next higher free block */
};

static struct block *free_list;

static size_t round_up(size_t n, size_t to)
{
    return (n + to - 1) & ~(to - 1);
}

static char *end_of(struct block *b)
{
    return (char *)b + b->size;
}

/* Put b on the free list and merge it with the free blocks that touch it. */
static void insert_free(struct block *b)
{
    struct block **link = &free_list, *prev = NULL;

    while (*link && *link < b) {
        prev = *link;
        link = &(*link)->next;
    }
    b->tag = TAG_FREE;
    b->next = *link;
    *link = b;
    if (b->next && end_of(b) == (char *)b->next) {
        b->size += b->next->size;
        b->next = b->next->next;
    }
    if (prev && end_of(prev) == (char *)b) {
        prev->size += b->size;
        prev->next = b->next;
    }
}

/* Cut b down to size bytes when the rest can be a block of its own; the rest becomes free. */
static void trim(struct block *b, size_t size)
{
    if (b->size - size >= MIN_BLOCK) {
        struct block *rest = (struct block *)((char *)b + size);
        rest->size = b->size - size;
        b->size = size;
        insert_free(rest);
    }
}

/* Give the free list at least need more bytes: from the break, or, when the break cannot move,
   from a new mapping. */
static int grow(size_t need)
{
    size_t len = round_up(need > GROW_STEP ? need : GROW_STEP, PAGE);
    char *p = sbrk(len), *start, *end;

    if (p == (char *)-1) {
        p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return -1;
    }
    /* The first break may be unaligned (it follows the program's data). */
    start = (char *)round_up((uintptr_t)p, 8);
    end = (char *)((uintptr_t)(p + len) & ~7u);
    struct block *b = (struct block *)start;
    b->size = end - start;
    insert_free(b);
    return 0;
}

static void *map_block(size_t size)
{
    size_t len = round_up(size, PAGE);
    struct block *b = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

    if (b == MAP_FAILED) {
        errno = ENOMEM;
        return NULL;
    }
    b->size = len;
    b->tag = TAG_MAPPED;
    return (char *)b + HEADER;
}

static size_t block_size(size_t n)
{
    size_t size = round_up(n + HEADER, 8);

    return size < MIN_BLOCK ? MIN_BLOCK : size;
}

void *malloc(size_t n)
{
    size_t size;

    if (n > MAX_REQUEST) {
        errno = ENOMEM;
        return NULL;
    }
    size = block_size(n);
    if (size >= MAP_THRESHOLD)
        return map_block(size);
    for (;;) {
        for (struct block **link = &free_list; *link; link = &(*link)->next) {
            struct block *b = *link;
            if (b->size < size)
                continue;
            *link = b->next;
            b->tag = TAG_USED;
            trim(b, size);
            return (char *)b + HEADER;
        }
        if (grow(size) < 0) {
            errno = ENOMEM;
            return NULL;
        }
    }
}

static struct block *header_of(void *p)
{
    struct block *b = (struct block *)((char *)p - HEADER);

    if (b->tag != TAG_USED && b->tag != TAG_MAPPED) {
        static const char msg[] = "malloc: bad or repeated free\n";
        write(2, msg, sizeof msg - 1);
        abort();
    }
    return b;
}

void free(void *p)
{
    struct block *b;

    if (!p)
        return;
    b = header_of(p);
    if (b->tag == TAG_MAPPED) {
        b->tag = 0;
        munmap(b, b->size);
    } else {
        insert_free(b);
    }
}

void *calloc(size_t count, size_t size)
{
    void *p;

    if (size && count > MAX_REQUEST / size) {
        errno = ENOMEM;
        return NULL;
    }
    p = malloc(count * size);
    return p ? memset(p, 0, count * size) : NULL;
}

/* Take the free block that starts right at the end of b, when there is one. */
static int absorb_next(struct block *b, size_t size)
{
    for (struct block **link = &free_list; *link; link = &(*link)->next) {
        struct block *n = *link;
        if ((char *)n > end_of(b))
            return 0;
        if ((char *)n == end_of(b)) {
            if (b->size + n->size < size)
                return 0;
            *link = n->next;
            b->size += n->size;
            return 1;
        }
    }
    return 0;
}

void *realloc(void *p, size_t n)
{
    struct block *b;
    size_t size;
    void *q;

    if (!p)
        return malloc(n);
    if (n == 0) {
        free(p);
        return NULL;
    }
    if (n > MAX_REQUEST) {
        errno = ENOMEM;
        return NULL;
    }
    b = header_of(p);
    size = block_size(n);
    if (b->tag == TAG_USED && (size <= b->size || absorb_next(b, size))) {
        trim(b, size);
        return p;
    }
    if (b->tag == TAG_MAPPED && size <= b->size)
        return p;
    q = malloc(n);
    if (!q)
        return NULL;
    memcpy(q, p, (b->size - HEADER) < n ? b->size - HEADER : n);
    free(p);
    return q;
}
