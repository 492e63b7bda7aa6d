/* 64-bit division for the compiler (it calls these for long long / and %). The processor divides
   32 by 32 bits only; the toolchain's own helpers are built for a newer ISA and must not be linked. */
#include <stdint.h>

uint64_t __udivdi3(uint64_t n, uint64_t d);
uint64_t __umoddi3(uint64_t n, uint64_t d);
int64_t __divdi3(int64_t n, int64_t d);
int64_t __moddi3(int64_t n, int64_t d);

static int clz64(uint64_t x)
{
    int n = 0;

    for (int step = 32; step; step >>= 1)
        if (!(x >> (64 - step))) {
            n += step;
            x <<= step;
        }
    return n;
}

/* Binary long division; the remainder is left in *rem. Division by zero traps, as the compiler's
   own check does for 32-bit divisions. */
static uint64_t udivmod(uint64_t n, uint64_t d, uint64_t *rem)
{
    uint64_t q = 0;
    int shift;

    if (d == 0)
        __builtin_trap();
    if (!(n >> 32) && !(d >> 32)) {
        *rem = (uint32_t)n % (uint32_t)d;
        return (uint32_t)n / (uint32_t)d;
    }
    if (d > n) {
        *rem = n;
        return 0;
    }
    shift = clz64(d) - clz64(n);
    d <<= shift;
    for (; shift >= 0; shift--) {
        q <<= 1;
        if (n >= d) {
            n -= d;
            q |= 1;
        }
        d >>= 1;
    }
    *rem = n;
    return q;
}

uint64_t __udivdi3(uint64_t n, uint64_t d)
{
    uint64_t r;

    return udivmod(n, d, &r);
}

uint64_t __umoddi3(uint64_t n, uint64_t d)
{
    uint64_t r;

    udivmod(n, d, &r);
    return r;
}

/* Magnitudes as unsigned values, so INT64_MIN needs no special case. */
static uint64_t magnitude(int64_t v)
{
    return v < 0 ? -(uint64_t)v : (uint64_t)v;
}

int64_t __divdi3(int64_t n, int64_t d)
{
    uint64_t r, q = udivmod(magnitude(n), magnitude(d), &r);

    return (int64_t)((n < 0) != (d < 0) ? -q : q);
}

int64_t __moddi3(int64_t n, int64_t d)
{
    uint64_t r;

    udivmod(magnitude(n), magnitude(d), &r);
    return (int64_t)(n < 0 ? -r : r);
}
