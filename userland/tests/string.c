/* String and memory routines: results, the bytes they must not touch, overlap and alignment. */
#include <stdlib.h>
#include <string.h>
#include <tap.h>

/* Runs the C library's string and memory routines on small fixed inputs and compares results and
   surrounding bytes. The comparison tests pass return values through this helper, which reduces
   them to -1, 0 or 1, since the standard promises only the sign. The block tests count wrong bytes
   over many alignments and lengths and report each routine once. */
static int sign(int v)
{
    return (v > 0) - (v < 0);
}

static void compare(void)
{
    /* cmp is the expected sign for the whole strings, ncmp for the first n bytes: "abd" against
       "abc" with n = 2 gives 1 and 0, because only "ab" is compared. */
    static const struct {
        const char *a, *b;
        size_t n;
        int cmp, ncmp;
    } t[] = {
        { "abc", "abc", 3, 0, 0 },
        { "abc", "abd", 3, -1, -1 },
        { "abd", "abc", 2, 1, 0 },
        { "ab", "abc", 3, -1, -1 },
        { "", "", 5, 0, 0 },
        { "\x80", "\x01", 1, 1, 1 }, /* bytes compare as unsigned */
        { "abc", "xyz", 0, -1, 0 },
    };
    for (size_t i = 0; i < sizeof t / sizeof t[0]; i++) {
        ok(sign(strcmp(t[i].a, t[i].b)) == t[i].cmp, "strcmp(\"%s\", \"%s\")", t[i].a, t[i].b);
        ok(sign(strncmp(t[i].a, t[i].b, t[i].n)) == t[i].ncmp, "strncmp(\"%s\", \"%s\", %u)", t[i].a,
           t[i].b, t[i].n);
    }
    ok(sign(memcmp("\x01\xff", "\x01\x00", 2)) == 1, "memcmp compares unsigned bytes");
    ok(memcmp("abc", "abd", 2) == 0, "memcmp stops at n");
}

static void search(void)
{
    const char *s = "hello, world";

    ok(strlen("") == 0 && strlen(s) == 12, "strlen");
    ok(strnlen(s, 5) == 5 && strnlen(s, 50) == 12, "strnlen stops at max or the NUL");
    ok(strchr(s, 'o') == s + 4 && strrchr(s, 'o') == s + 8, "strchr and strrchr find first and last");
    ok(strchr(s, '\0') == s + 12 && strrchr(s, '\0') == s + 12, "the terminating NUL can be found");
    ok(strchr(s, 'z') == NULL && strrchr(s, 'z') == NULL, "a missing character gives NULL");
    ok(strstr(s, "world") == s + 7 && strstr(s, "worlds") == NULL, "strstr");
    ok(strstr(s, "") == s, "strstr of the empty needle is the haystack");
    /* With n = 7 the search covers indexes 0 to 6, one short of the 'w' at 7. */
    ok(memchr(s, 'w', 12) == s + 7 && memchr(s, 'w', 7) == NULL, "memchr honours n");
    ok(strspn("aabbc", "ab") == 4 && strcspn("xyz,abc", ",") == 3, "strspn and strcspn");
}

static void copy(void)
{
    char buf[16];

    memset(buf, 'x', sizeof buf);
    strncpy(buf, "ab", 5);
    ok(memcmp(buf, "ab\0\0\0x", 6) == 0, "strncpy pads with NULs up to n and no further");
    memset(buf, 'x', sizeof buf);
    strncpy(buf, "abcdef", 3);
    ok(memcmp(buf, "abcx", 4) == 0, "strncpy of a long source adds no NUL");
    strcpy(buf, "ab");
    strcat(buf, "cd");
    is_str(buf, "abcd", "strcpy and strcat");
    /* Takes only "ef" and puts the NUL at buf[6]. */
    strncat(buf, "efgh", 2);
    is_str(buf, "abcdef", "strncat appends at most n and a NUL");
    char *d = strdup("dup");
    ok(d && strcmp(d, "dup") == 0 && d != (char *)"dup", "strdup makes a copy");
    free(d);
}

/* Every offset and length combination around word size, with guard bytes on both sides. */
static void blocks(void)
{
    unsigned char src[64], dst[64], ref[64];
    /* Mismatches are summed over 4 x 4 x 21 = 336 combinations, length 0 included. */
    int bad_copy = 0, bad_fill = 0, bad_move = 0;

    /* The 64 values all differ and none is 0xee, so a misplaced or missing byte can't pass for a
       right one. */
    for (int i = 0; i < 64; i++)
        src[i] = (unsigned char)(i * 7 + 1);
    for (int so = 0; so < 4; so++)
        for (int dof = 0; dof < 4; dof++)
            for (int n = 0; n <= 20; n++) {
                memset(dst, 0xee, sizeof dst);
                memcpy(dst + 8 + dof, src + so, n);
                for (int i = 0; i < 64; i++) {
                    /* True inside the n bytes written. With so = 1, dof = 2 and n = 3 that is
                       dst[10] to dst[12], which must equal src[1] to src[3]. */
                    int in = i >= 8 + dof && i < 8 + dof + n;
                    if (dst[i] != (in ? src[so + i - 8 - dof] : 0xee))
                        bad_copy++;
                }
                memset(dst, 0xee, sizeof dst);
                memset(dst + 8 + dof, so, n);
                for (int i = 0; i < 64; i++) {
                    int in = i >= 8 + dof && i < 8 + dof + n;
                    if (dst[i] != (in ? so : 0xee))
                        bad_fill++;
                }
            }
    ok(!bad_copy, "memcpy at every alignment copies exactly n bytes");
    ok(!bad_fill, "memset at every alignment fills exactly n bytes");
    ok(memset(dst, 0x1ff, 4) == dst && dst[0] == 0xff, "memset returns s and stores (unsigned char)c");

    for (int shift = -5; shift <= 5; shift++) {
        memcpy(dst, src, 64);
        memcpy(ref, src, 64);
        /* Source and destination share at least 12 of the 17 bytes; a plain forward copy would
           overwrite unread source bytes for a positive shift, a backward one for a negative shift. */
        memmove(dst + 20 + shift, dst + 20, 17);
        /* The reference: copy through a separate buffer. */
        unsigned char tmp[17];
        memcpy(tmp, ref + 20, 17);
        memcpy(ref + 20 + shift, tmp, 17);
        /* All 64 bytes are compared, so a write outside the moved range counts too. */
        if (memcmp(dst, ref, 64))
            bad_move++;
    }
    ok(!bad_move, "memmove with overlap in both directions");
}

int main(void)
{
    compare();
    search();
    copy();
    blocks();
    return done_testing();
}
