// The kernel's 64-bit helpers against the host's native 64-bit arithmetic.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <tavro/int64.h>

namespace {

std::vector<uint64_t> operands()
{
	std::vector<uint64_t> v = {0, 1, 2, 3, 7, 10, 0xffffffff, 0x100000000, 0x100000001,
				   0x7fffffffffffffff, 0x8000000000000000, 0xffffffffffffffff,
				   0xfffffffe00000001, 1000000007, 0x123456789abcdef0};
	uint64_t x = 0x9e3779b97f4a7c15;
	for (int i = 0; i < 200; ++i) {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		// Mixed magnitudes: the division paths depend on where the top bits are.
		v.push_back(x >> (i % 64));
	}
	return v;
}

TEST(Int64, DivisionMatchesNative)
{
	const auto ops = operands();
	for (uint64_t a : ops)
		for (uint64_t b : ops) {
			if (!b)
				continue;
			ASSERT_EQ(a / b, kernel::__udivdi3(a, b)) << a << " / " << b;
			ASSERT_EQ(a % b, kernel::__umoddi3(a, b)) << a << " % " << b;
			int64_t sa = (int64_t)a, sb = (int64_t)b;
			if (sa == INT64_MIN && sb == -1)
				continue;
			ASSERT_EQ(sa / sb, kernel::__divdi3(sa, sb)) << sa << " / " << sb;
			ASSERT_EQ(sa % sb, kernel::__moddi3(sa, sb)) << sa << " % " << sb;
		}
}

// A quotient of 2^63 has no positive signed value: the most negative dividend over 1 keeps its
// value, and over -1 it wraps to itself (the native division is undefined there, so the loop
// above skips it).
TEST(Int64, QuotientOfTwoToTheSixtyThree)
{
	EXPECT_EQ(INT64_MIN, kernel::__divdi3(INT64_MIN, 1));
	EXPECT_EQ(INT64_MIN, kernel::__divdi3(INT64_MIN, -1));
	EXPECT_EQ(0, kernel::__moddi3(INT64_MIN, -1));
	EXPECT_EQ(INT64_MIN / 2, kernel::__divdi3(INT64_MIN, 2));
}

TEST(Int64, MultiplyShiftAndCountMatchNative)
{
	const auto ops = operands();
	for (uint64_t a : ops) {
		for (uint64_t b : ops)
			ASSERT_EQ((int64_t)(a * b), kernel::__muldi3((int64_t)a, (int64_t)b));
		for (int s = 0; s < 64; ++s) {
			ASSERT_EQ((int64_t)(a << s), kernel::__ashldi3((int64_t)a, s));
			ASSERT_EQ((int64_t)(a >> s), kernel::__lshrdi3((int64_t)a, s));
			ASSERT_EQ((int64_t)a >> s, kernel::__ashrdi3((int64_t)a, s));
		}
		if (a) {
			ASSERT_EQ(__builtin_clzll(a), kernel::__clzdi2(a));
			ASSERT_EQ(__builtin_ctzll(a), kernel::__ctzdi2(a));
		}
		if ((uint32_t)a) {
			ASSERT_EQ(__builtin_clz((uint32_t)a), kernel::__clzsi2((uint32_t)a));
			ASSERT_EQ(__builtin_ctz((uint32_t)a), kernel::__ctzsi2((uint32_t)a));
		}
	}
}

} // namespace
