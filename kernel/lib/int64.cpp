// 64-bit division, multiplication, shifts and bit counts in 32-bit halves. The bodies use only
// 32-bit operations so the compiler never turns them into calls to themselves. Division by zero
// gives the all-ones quotient and the dividend as remainder (the processor's divide raises
// nothing either).
#include <tavro/int64.h>

KERNEL_C_BEGIN

namespace {
inline u32 hi(u64 v) { return (u32)(v >> 32); }
inline u32 lo(u64 v) { return (u32)v; }
inline u64 join(u32 h, u32 l) { return ((u64)h << 32) | l; }

int clz32(u32 a)
{
	if (!a)
		return 32;
	int n = 0;
	if (!(a & 0xffff0000u)) { n += 16; a <<= 16; }
	if (!(a & 0xff000000u)) { n += 8; a <<= 8; }
	if (!(a & 0xf0000000u)) { n += 4; a <<= 4; }
	if (!(a & 0xc0000000u)) { n += 2; a <<= 2; }
	if (!(a & 0x80000000u)) { n += 1; }
	return n;
}

// Shifts of the (h, l) pair by 0..63 without the compiler's double-word shift.
inline void shl_pair(u32 &h, u32 &l, int s)
{
	if (s >= 32) { h = l << (s - 32); l = 0; }
	else if (s) { h = (h << s) | (l >> (32 - s)); l <<= s; }
}
} // namespace

u64 __udivmoddi4(u64 a, u64 b, u64 *rem)
{
	u32 ah = hi(a), al = lo(a), bh = hi(b), bl = lo(b);
	if (!bh && !ah) {
		// Both fit in 32 bits: one hardware divide.
		if (!bl) {
			if (rem) *rem = a;
			return ~(u64)0;
		}
		if (rem) *rem = al % bl;
		return al / bl;
	}
	if (!bh && !bl) {
		if (rem) *rem = a;
		return ~(u64)0;
	}
	// Restoring division from the highest quotient bit the operands allow.
	int shift = (bh ? clz32(bh) : 32 + clz32(bl)) - (ah ? clz32(ah) : 32 + clz32(al));
	if (shift < 0) {
		if (rem) *rem = a;
		return 0;
	}
	u32 dh = bh, dl = bl;
	shl_pair(dh, dl, shift);
	u32 qh = 0, ql = 0, rh = ah, rl = al;
	for (int i = 0; i <= shift; ++i) {
		shl_pair(qh, ql, 1);
		if (rh > dh || (rh == dh && rl >= dl)) {
			u32 borrow = rl < dl;
			rl -= dl;
			rh -= dh + borrow;
			ql |= 1;
		}
		dl = (dl >> 1) | (dh << 31);
		dh >>= 1;
	}
	if (rem) *rem = join(rh, rl);
	return join(qh, ql);
}

u64 __udivdi3(u64 a, u64 b) { return __udivmoddi4(a, b, nullptr); }

u64 __umoddi3(u64 a, u64 b)
{
	u64 r;
	__udivmoddi4(a, b, &r);
	return r;
}

// Signed division truncates toward zero; the remainder takes the dividend's sign. The signs
// are applied while unsigned: a quotient of 2^63 (the most negative dividend over 1 or -1) has
// no positive signed value to negate.
s64 __divdi3(s64 a, s64 b)
{
	bool neg = (a < 0) != (b < 0);
	u64 q = __udivmoddi4(a < 0 ? -(u64)a : (u64)a, b < 0 ? -(u64)b : (u64)b, nullptr);
	return (s64)(neg ? -q : q);
}

s64 __moddi3(s64 a, s64 b)
{
	u64 r;
	__udivmoddi4(a < 0 ? -(u64)a : (u64)a, b < 0 ? -(u64)b : (u64)b, &r);
	return a < 0 ? -(s64)r : (s64)r;
}

s64 __muldi3(s64 a, s64 b)
{
	u32 al = lo(a), ah = hi(a), bl = lo(b), bh = hi(b);
	// The 32x32 -> 64 product of the low halves, by 16-bit pieces.
	u32 a0 = al & 0xffff, a1 = al >> 16, b0 = bl & 0xffff, b1 = bl >> 16;
	u32 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
	u32 mid = (p00 >> 16) + (p01 & 0xffff) + (p10 & 0xffff);
	u32 l = (p00 & 0xffff) | (mid << 16);
	u32 h = p11 + (p01 >> 16) + (p10 >> 16) + (mid >> 16);
	h += al * bh + ah * bl;
	return (s64)join(h, l);
}

s64 __ashldi3(s64 a, int s)
{
	u32 h = hi(a), l = lo(a);
	shl_pair(h, l, s & 63);
	return (s64)join(h, l);
}

s64 __lshrdi3(s64 a, int s)
{
	u32 h = hi(a), l = lo(a);
	s &= 63;
	if (s >= 32) { l = h >> (s - 32); h = 0; }
	else if (s) { l = (l >> s) | (h << (32 - s)); h >>= s; }
	return (s64)join(h, l);
}

s64 __ashrdi3(s64 a, int s)
{
	u32 h = hi(a), l = lo(a);
	s &= 63;
	if (s >= 32) { l = (u32)((s32)h >> (s - 32)); h = (u32)((s32)h >> 31); }
	else if (s) { l = (l >> s) | (h << (32 - s)); h = (u32)((s32)h >> s); }
	return (s64)join(h, l);
}

int __clzsi2(u32 a) { return clz32(a); }
int __ctzsi2(u32 a) { return a ? 31 - clz32(a & -a) : 32; }
int __clzdi2(u64 a) { return hi(a) ? clz32(hi(a)) : 32 + clz32(lo(a)); }
int __ctzdi2(u64 a) { return lo(a) ? __ctzsi2(lo(a)) : 32 + __ctzsi2(hi(a)); }

KERNEL_C_END
