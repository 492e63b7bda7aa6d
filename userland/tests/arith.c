/* The runtime's 64-bit division helpers (the compiler calls them for long long / and %): C's
   truncating division, both signs, divisors above 32 bits and the 32-bit fast path. */
#include <stdint.h>
#include <tap.h>

static const struct {
    int64_t n, d, q, r;
} sdiv[] = {
    { 100, 7, 14, 2 },
    { -100, 7, -14, -2 },
    { 100, -7, -14, 2 },
    { -100, -7, 14, -2 },
    { INT64_MIN, 1, INT64_MIN, 0 },
    { INT64_MIN, 3, -3074457345618258602LL, -2 },
    { INT64_MAX, -2, -4611686018427387903LL, 1 },
    { 1099511627776LL, 8589934593LL, 127, 8589934465LL },
    { -1099511627771LL, 1048576, -1048575, -1048571 },
    { 5, 1099511627776LL, 0, 5 },
    { -5, 1099511627776LL, 0, -5 },
};

static const struct {
    uint64_t n, d, q, r;
} udiv[] = {
    { UINT64_MAX, 1, UINT64_MAX, 0 },
    { UINT64_MAX, 10, 1844674407370955161ULL, 5 },
    { UINT64_MAX, 4294967297ULL, 4294967295ULL, 0 },
    { UINT64_MAX, UINT64_MAX, 1, 0 },
    { UINT64_MAX - 1, UINT64_MAX, 0, UINT64_MAX - 1 },
    { 1ULL << 63, 3, 3074457345618258602ULL, 2 },
    { 0x123456789abcdef0ULL, 74565, 17592281465349ULL, 42135 },
    { 4294967295ULL, 7, 613566756, 3 },
    { 12345678901234567890ULL, 987654321987ULL, 12499999, 864051389877ULL },
};

int main(void)
{
    for (unsigned i = 0; i < sizeof sdiv / sizeof sdiv[0]; i++) {
        /* volatile: the compiler must not fold the division away */
        volatile int64_t n = sdiv[i].n, d = sdiv[i].d;
        ok(n / d == sdiv[i].q && n % d == sdiv[i].r, "signed %lld / %lld", sdiv[i].n, sdiv[i].d);
    }
    for (unsigned i = 0; i < sizeof udiv / sizeof udiv[0]; i++) {
        volatile uint64_t n = udiv[i].n, d = udiv[i].d;
        ok(n / d == udiv[i].q && n % d == udiv[i].r, "unsigned %llu / %llu", udiv[i].n, udiv[i].d);
    }
    return done_testing();
}
