// The library's stated edge cases, one table per behaviour: rounding and packing, the NaN
// convention and hooks, the arithmetic and conversion corners, compare with quiet and signalling
// conditions, the flush bit, the utility operations, the exception report and the dumps.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>

#include "fptest.h"
#include "printk_capture.h"

namespace fptest {
namespace {

// Checks the software floating-point library against results written out by hand, as exact bit
// patterns plus the exception flags of the operation. Most tests wrap library calls in closures
// (through bin, un, to_int, cmp or a local lambda) and list them in a table; check_all hands each
// row to run, which sets the rounding mode, executes the closure and reads the cause field. Mode,
// enables, cause and sticky flags share the global word ieee754_csr, so the mode must be set
// before an operation and the cause read before the next one. Results travel as uint64_t, which
// lets single, double and integer cases share a table.
constexpr int rn = ieee754_rn, rz = ieee754_rz, rd = ieee754_rd, ru = ieee754_ru;
constexpr unsigned none = 0, inexact = ieee754_inexact, underflow = ieee754_underflow,
		   overflow = ieee754_overflow, zerodiv = ieee754_zerodiv,
		   invalid = ieee754_invalid;

// Gives the bit pattern of a host double. Adding to it steps through neighbouring values, away
// from zero: D(1.0) + 2 is two units in the last place above 1, and D(-0x1p63) + 1 is the next
// value below -2^63.
uint64_t D(double d) { return from_host<DP>(d); }
uint32_t F(float f) { return from_host<SP>(f); }

// The payload sits in the low 29 fraction bits, which a conversion to single drops, so this NaN
// also serves for the case where no payload survives.
constexpr uint64_t dp_qnan = 0x7ff0000000000123; // quiet here: top fraction bit clear
constexpr uint64_t dp_snan = 0x7ff8000000000000; // signalling here: top fraction bit set
// The same convention in single precision, where the deciding fraction bit is bit 22.
constexpr uint32_t sp_qnan = 0x7f800123, sp_snan = 0x7fc00000;
// The default NaN that invalid operations return: each fraction bit set except the top one, which
// makes it quiet in this convention.
constexpr uint64_t dp_indef = 0x7ff7ffffffffffff;
constexpr uint32_t sp_indef = 0x7fbfffff;
constexpr uint64_t dp_pinf = 0x7ff0000000000000, dp_ninf = 0xfff0000000000000;
constexpr uint64_t dp_max = 0x7fefffffffffffff;
// 2^-1022 and 2^-1074, the ends of the range where results lose precision gradually.
constexpr uint64_t dp_min_normal = 0x0010000000000000, dp_min_denormal = 1;

// One operation on the library in a rounding mode (flush and enables as the test sets them),
// with the cause field it left.
outcome run(int mode, const std::function<uint64_t()> &f, unsigned extra_csr = 0)
{
	// The extra bits are ORed in after the mode is set, so that they are in force while f runs.
	set_lib_mode(mode);
	ieee754_csr |= extra_csr;
	// The result is stored first because the cause field describes the latest operation, so it has
	// to be read after f and before anything else calls the library.
	uint64_t bits = f();
	return {bits, ieee754_getcx()};
}

std::string show(const outcome &o) { return hex(o.bits, 64) + " " + flag_names(o.flags); }

// One table row. The tables fill it by position, so the order of the fields matters; csr comes
// last with a default so that rows needing only a rounding mode can leave it out.
struct expect_case {
	const char *what;
	int mode;
	std::function<uint64_t()> f;
	outcome want;
	unsigned csr = 0; // flush bit or enables on top of the mode
};

// Uses EXPECT rather than ASSERT, so a failing row does not hide the ones after it. Several rows
// share a name and differ only in mode, which is why the message prints both.
void check_all(const std::vector<expect_case> &cases)
{
	for (const expect_case &c : cases) {
		outcome got = run(c.mode, c.f, c.csr);
		EXPECT_EQ(got, c.want) << c.what << " (" << mode_name(c.mode) << "): got "
				       << show(got) << ", want " << show(c.want);
	}
}

// The class is decided by the top fraction bit, opposite to the common convention: set means
// signalling, clear with a nonzero fraction means quiet. The sign plays no part, as the last row's
// negative signalling NaN shows.
TEST(Ieee754Core, ClassesFollowThisSystemsNanConvention)
{
	struct {
		uint64_t bits;
		int dp_class;
	} dp[] = {
		{D(1.0), ieee754_class_normal},
		{D(-0.0), ieee754_class_zero},
		{1, ieee754_class_denormal},
		{dp_ninf, ieee754_class_inf},
		{dp_snan, ieee754_class_snan},
		{dp_qnan, ieee754_class_qnan},
		{dp_indef, ieee754_class_qnan},
		{0xfff8000000000001, ieee754_class_snan},
	};
	for (auto &c : dp) {
		EXPECT_EQ(ieee754dp_class({c.bits}), c.dp_class) << hex(c.bits, 64);
		// Derives the expected answer from the numbering of the classes, so it holds only while
		// the two NaN classes are numbered from ieee754_class_snan upwards and the others below
		// it.
		EXPECT_EQ(ieee754dp_isnan({c.bits}), c.dp_class >= ieee754_class_snan)
			<< hex(c.bits, 64);
	}
	EXPECT_EQ(ieee754sp_class({sp_snan}), ieee754_class_snan);
	EXPECT_EQ(ieee754sp_class({sp_indef}), ieee754_class_qnan);
	EXPECT_EQ(ieee754sp_class({0x00000001}), ieee754_class_denormal);
	EXPECT_TRUE(ieee754sp_issnan({sp_snan}));
	EXPECT_FALSE(ieee754sp_issnan({sp_indef}));
	EXPECT_TRUE(ieee754dp_issnan({dp_snan}));
}

TEST(Ieee754Core, SpecialValuesAreTheValuesTheyName)
{
	// Listed in the order of the library's special value indexes. Both arrays must have an entry
	// for each index below ieee754_spcval_count, or the loop reads past their end.
	const double dp_values[] = {0.0, -0.0, 1.0, -1.0, 10.0, -10.0, INFINITY, -INFINITY, NAN,
		DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN, DBL_TRUE_MIN, -DBL_TRUE_MIN, 0x1p31, 0x1p63};
	const float sp_values[] = {0.0f, -0.0f, 1.0f, -1.0f, 10.0f, -10.0f, INFINITY, -INFINITY,
		NAN, FLT_MAX, -FLT_MAX, FLT_MIN, -FLT_MIN, FLT_TRUE_MIN, -FLT_TRUE_MIN, 0x1p31f,
		0x1p63f};
	for (int i = 0; i < ieee754_spcval_count; i++) {
		// NAN only fills the slot in the arrays. The host's own NaN pattern need not match the
		// library's default one, so that entry is compared with the indef constants after the
		// loop.
		if (i == ieee754_spcval_indef)
			continue;
		EXPECT_EQ(__ieee754dp_spcvals[i].bits, D(dp_values[i])) << i;
		EXPECT_EQ(__ieee754sp_spcvals[i].bits, F(sp_values[i])) << i;
	}
	EXPECT_EQ(__ieee754dp_spcvals[ieee754_spcval_indef].bits, dp_indef);
	EXPECT_EQ(__ieee754sp_spcvals[ieee754_spcval_indef].bits, sp_indef);
}

TEST(Ieee754Core, FormatRoundsAndPacks)
{
	// The 52 fraction bits sit above three rounding bits, so the leading 1 is at bit 52 + 3 = 55.
	// In the low bits 0x4 is exactly half a unit in the last place and 0x8 is one whole unit.
	const uint64_t one = uint64_t(1) << 55; // 1.0 with the three extra bits
	// Takes sign, unbiased exponent and the widened significand.
	auto fmt = [](int s, int e, uint64_t m) {
		return [=] { return ieee754dp_format(s, e, m).bits; };
	};
	// With 0xc the value is 1 plus one and a half units, a tie that goes to the even neighbour,
	// D(1.0) + 2. Overflow gives infinity only when the mode rounds away from zero for that sign,
	// or to nearest; otherwise the largest finite value. 2^-1030 is 2^44 units of 2^-1074, hence
	// the bit at 44. The value just below 2^-1022 rounds up to a normal number, so it is inexact
	// without underflow. With the flush bit a tiny result becomes zero or the smallest normal, by
	// mode and sign. An exact tiny result reports underflow only when that exception is enabled.
	check_all({
		{"halfway, even below", rn, fmt(0, 0, one | 0x4), {D(1.0), inexact}},
		{"halfway, odd below", rn, fmt(0, 0, one | 0xc), {D(1.0) + 2, inexact}},
		{"2^1024", rz, fmt(0, 1024, one), {dp_max, overflow | inexact}},
		{"2^1024", rd, fmt(0, 1024, one), {dp_max, overflow | inexact}},
		{"-2^1024", rd, fmt(1, 1024, one), {dp_ninf, overflow | inexact}},
		{"-2^1024", ru, fmt(1, 1024, one), {dp_max | sign_bit<DP>, overflow | inexact}},
		{"2^1024", rn, fmt(0, 1024, one), {dp_pinf, overflow | inexact}},
		{"tiny inexact", rn, fmt(0, -1030, one | 0x1),
			{uint64_t(1) << 44, underflow | inexact}},
		{"tiny exact", rn, fmt(0, -1030, one), {uint64_t(1) << 44, none}},
		{"just below the smallest normal", rn, fmt(0, -1023, (one << 1) - 1),
			{dp_min_normal, inexact}},
		{"flushed tiny", rn, fmt(0, -1030, one), {0, underflow | inexact}, ieee754_flush},
		{"flushed tiny", rz, fmt(1, -1030, one), {sign_bit<DP>, underflow | inexact},
			ieee754_flush},
		{"flushed tiny", ru, fmt(0, -1030, one), {dp_min_normal, underflow | inexact},
			ieee754_flush},
		{"flushed tiny", rd, fmt(1, -1030, one),
			{dp_min_normal | sign_bit<DP>, underflow | inexact}, ieee754_flush},
		{"exact tiny, underflow enabled", rn, fmt(0, -1030, one),
			{uint64_t(1) << 44, underflow}, ieee754_underflow << ieee754_enable_shift},
	});
	// get_rounding takes the mode from the global word, so it has to be set before these direct
	// calls.
	set_lib_mode(rd);
	EXPECT_EQ(get_rounding(0, 0x1234u << 3), 0x1234u << 3);
	// Rounding down moves a negative value away from zero, so 5 units plus a remainder become 6.
	// The remainder bit stays in place: the function adjusts the significand but does not strip
	// the three extra bits.
	EXPECT_EQ(get_rounding(1, (5ull << 3) | 1), (6ull << 3) | 1) << "down, negative";
	EXPECT_EQ(get_rounding(0, (5ull << 3) | 1), (5ull << 3) | 1) << "down, positive";
}

// A signalling NaN is made quiet by clearing its top fraction bit, keeping sign and payload:
// 0xffc00010 becomes 0xff800010. If nothing else is set in the fraction, clearing that bit would
// leave the pattern of infinity, so the default NaN is returned instead. Quiet NaNs and ordinary
// numbers pass through without a flag.
TEST(Ieee754Core, NanHookQuietensSignallingNans)
{
	auto hook = [](uint64_t x) {
		return [=] { return ieee754dp_nanxcpt({x}, "test", nullptr).bits; };
	};
	check_all({
		{"payload kept", rn, hook(0x7ff8000000000001), {0x7ff0000000000001, invalid}},
		{"payload empty", rn, hook(0x7ff8000000000000), {dp_indef, invalid}},
		{"quiet NaN passes", rn, hook(dp_qnan), {dp_qnan, none}},
		{"number passes", rn, hook(D(2.0)), {D(2.0), none}},
		{"single", rn,
			[] { return uint64_t(ieee754sp_nanxcpt({0xffc00010}, "t", nullptr).bits); },
			{0xff800010, invalid}},
	});
	// The NaN with the larger fraction wins and keeps its own sign; the sign bit takes no part in
	// the comparison, so fraction 2 beats fraction 1 although the second operand is the larger
	// word.
	EXPECT_EQ(ieee754dp_bestnan({0x7ff0000000000002}, {0xfff0000000000001}).bits,
		0x7ff0000000000002u);
	EXPECT_EQ(ieee754sp_bestnan({0x7f800001}, {0xff800003}).bits, 0xff800003u);
}

// Wraps a two-operand library function. The operands are captured by value, so the closure stays
// valid in a table after this call returns. The explicit cast to the format's own bit type is what
// allows a uint64_t to initialise a single inside braces.
template <class L>
std::function<uint64_t()> bin(L (*f)(L, L), uint64_t x, uint64_t y)
{
	return [=] { return uint64_t(f({decltype(L::bits)(x)}, {decltype(L::bits)(y)}).bits); };
}
// Result and operand types are deduced separately, so the same wrapper serves conversions between
// single and double as well as the square root and sign operations.
template <class R, class A>
std::function<uint64_t()> un(R (*f)(A), uint64_t x)
{
	return [=] { return uint64_t(f({decltype(A::bits)(x)}).bits); };
}

TEST(Ieee754Arith, StatedCorners)
{
	// An exact zero sum of opposite signs is +0 except when rounding down, where it is -0.
	// Subtraction does not flip the sign of a NaN operand, and of two quiet NaNs the first is
	// returned even when the second has the larger fraction. Infinity over zero is exact, so it
	// does not raise the division flag. Half of 2^-1074 is a tie that goes to even, zero, but
	// rounding up keeps 2^-1074. The nearest double to the root of 2 lies above it, so truncation
	// gives one unit less. The root of 2^-149 is 2^-75 times the root of 2, hence the added
	// fraction bits.
	check_all({
		{"1 + -1", rn, bin(ieee754dp_add, D(1), D(-1)), {0, none}},
		{"1 + -1", ru, bin(ieee754dp_add, D(1), D(-1)), {0, none}},
		{"1 + -1", rd, bin(ieee754dp_add, D(1), D(-1)), {D(-0.0), none}},
		{"-0 + -0", rn, bin(ieee754dp_add, D(-0.0), D(-0.0)), {D(-0.0), none}},
		{"-0 + -0", ru, bin(ieee754dp_add, D(-0.0), D(-0.0)), {D(-0.0), none}},
		{"+0 - +0", rd, bin(ieee754dp_sub, 0, 0), {D(-0.0), none}},
		{"0 - 3", rn, bin(ieee754dp_sub, 0, D(3)), {D(-3), none}},
		{"inf - inf", rn, bin(ieee754dp_sub, dp_pinf, dp_pinf), {dp_indef, invalid}},
		{"inf + -inf", rn, bin(ieee754dp_add, dp_pinf, dp_ninf), {dp_indef, invalid}},
		{"inf + inf", rn, bin(ieee754dp_add, dp_pinf, dp_pinf), {dp_pinf, none}},
		{"qNaN - 1", rn, bin(ieee754dp_sub, dp_qnan, D(1)), {dp_qnan, none}},
		{"1 - -qNaN", rn, bin(ieee754dp_sub, D(1), dp_qnan | sign_bit<DP>),
			{dp_qnan | sign_bit<DP>, none}},
		{"qNaN + other qNaN", rn, bin(ieee754dp_add, dp_qnan, dp_qnan + 1),
			{dp_qnan, none}},
		{"inf + qNaN", rn, bin(ieee754dp_add, dp_pinf, dp_qnan), {dp_qnan, none}},
		{"qNaN + sNaN", rn, bin(ieee754dp_add, dp_qnan, dp_snan), {dp_indef, invalid}},
		{"0 x inf", rn, bin(ieee754dp_mul, 0, dp_pinf), {dp_indef, invalid}},
		{"-0 x 5", rn, bin(ieee754dp_mul, D(-0.0), D(5)), {D(-0.0), none}},
		{"0 / 0", rn, bin(ieee754dp_div, 0, 0), {dp_indef, invalid}},
		{"inf / inf", rn, bin(ieee754dp_div, dp_pinf, dp_ninf), {dp_indef, invalid}},
		{"1 / 0", rn, bin(ieee754dp_div, D(1), 0), {dp_pinf, zerodiv}},
		{"-1 / +0", rn, bin(ieee754dp_div, D(-1), 0), {dp_ninf, zerodiv}},
		{"inf / 0", rn, bin(ieee754dp_div, dp_pinf, 0), {dp_pinf, none}},
		{"2^-1074 / 2", rn, bin(ieee754dp_div, dp_min_denormal, D(2)),
			{0, underflow | inexact}},
		{"2^-1074 / 2", ru, bin(ieee754dp_div, dp_min_denormal, D(2)),
			{dp_min_denormal, underflow | inexact}},
		{"sqrt -0", rn, un(ieee754dp_sqrt, D(-0.0)), {D(-0.0), none}},
		{"sqrt -1", rn, un(ieee754dp_sqrt, D(-1)), {dp_indef, invalid}},
		{"sqrt -inf", rn, un(ieee754dp_sqrt, dp_ninf), {dp_indef, invalid}},
		{"sqrt -qNaN", rn, un(ieee754dp_sqrt, dp_qnan | sign_bit<DP>),
			{dp_qnan | sign_bit<DP>, none}},
		{"sqrt 4", rn, un(ieee754dp_sqrt, D(4)), {D(2), none}},
		{"sqrt 2", rn, un(ieee754dp_sqrt, D(2)), {D(1.4142135623730951), inexact}},
		{"sqrt 2", rz, un(ieee754dp_sqrt, D(2)), {D(1.4142135623730951) - 1, inexact}},
		{"sqrt 2^1022", rn, un(ieee754dp_sqrt, D(0x1p1022)), {D(0x1p511), none}},
		{"sqrt 2^-1074", rn, un(ieee754dp_sqrt, dp_min_denormal), {D(0x1p-537), none}},
		{"sp sqrt 4", rn, un(ieee754sp_sqrt, F(4)), {0x40000000, none}},
		{"sp sqrt 2", rn, un(ieee754sp_sqrt, F(2)), {F(1.41421354f), inexact}},
		{"sp sqrt 2^-149", rn, un(ieee754sp_sqrt, 1), {F(0x1p-75f) + 0x3504f3, inexact}},
	});
}

// Here payload 5 is dropped and the result is the default NaN, unlike a direct call of the NaN
// hook, which would keep it. Both operand positions are tried because each operand is examined
// separately.
TEST(Ieee754Arith, SignallingNanOperandGivesTheDefaultNan)
{
	using dp_op = ieee754dp (*)(ieee754dp, ieee754dp);
	using sp_op = ieee754sp (*)(ieee754sp, ieee754sp);
	for (dp_op f : {ieee754dp_add, ieee754dp_sub, ieee754dp_mul, ieee754dp_div}) {
		EXPECT_EQ(run(rn, bin(f, dp_snan | 5, D(1))), (outcome{dp_indef, invalid}));
		EXPECT_EQ(run(rn, bin(f, D(1), dp_snan | 5)), (outcome{dp_indef, invalid}));
	}
	for (sp_op f : {ieee754sp_add, ieee754sp_sub, ieee754sp_mul, ieee754sp_div}) {
		EXPECT_EQ(run(rn, bin(f, sp_snan | 5, F(1))), (outcome{sp_indef, invalid}));
		// The zero in first place checks that the NaN is noticed before the shortcuts for zero:
		// neither 0 times a NaN nor 0 divided by one may come out as zero.
		EXPECT_EQ(run(rn, bin(f, 0, sp_snan | 5)), (outcome{sp_indef, invalid}));
	}
	EXPECT_EQ(run(rn, un(ieee754dp_sqrt, dp_snan | 5)), (outcome{dp_indef, invalid}));
	EXPECT_EQ(run(rn, un(ieee754sp_sqrt, sp_snan | 5)), (outcome{sp_indef, invalid}));
}

TEST(Ieee754Status, CauseIsPerOperationStickyAccumulates)
{
	set_lib_mode(rn);
	// Fills the cause field beforehand, so that the exact add has something to clear; starting
	// from an empty field the check would pass even if the add left it alone.
	ieee754_csr |= ieee754_xcpt_mask << ieee754_cause_shift;
	ieee754dp_add({D(1)}, {D(2)});
	EXPECT_EQ(ieee754_getcx(), none) << "an exact add leaves no cause behind";
	// The first division is inexact and the second divides by zero. The cause then shows only the
	// second, while the sticky field holds both. The flags planted in the cause above must not
	// have leaked into the sticky field either.
	ieee754dp_div({D(1)}, {D(3)});
	ieee754dp_div({D(1)}, {0});
	EXPECT_EQ(ieee754_getcx(), zerodiv);
	EXPECT_EQ((ieee754_csr >> ieee754_sticky_shift) & ieee754_xcpt_mask, inexact | zerodiv);

	// The square root's own internal operations leave nothing in the sticky field.
	set_lib_mode(ru);
	// An older sticky flag that the square root must preserve while adding its own.
	ieee754_csr |= overflow << ieee754_sticky_shift;
	ieee754dp_sqrt({D(2)});
	// Comparing the whole word also proves that the rounding mode is still the caller's afterwards
	// and that no enable or flush bit was left set.
	EXPECT_EQ(ieee754_csr, (unsigned(ru) << ieee754_rm_shift) |
				       (inexact << ieee754_cause_shift) |
				       ((inexact | overflow) << ieee754_sticky_shift));
}

TEST(Ieee754Convert, PrecisionCorners)
{
	// Here fdp narrows a double and fsp widens a single. A quiet NaN keeps the part of its payload
	// that fits: 0x20000000 shifted down by 29 bits is 1, giving 0xff800001. dp_qnan's 0x123
	// shifts out entirely, which would leave infinity, so the default NaN is used. Widening shifts
	// up instead, and 0x123 becomes 0x2460000000. With the flush bit a denormal operand is
	// replaced by a zero of the same sign before conversion, raising inexact alone; even rounding
	// up then gives 0, where the unflushed 2^-1074 gives the smallest single denormal.
	check_all({
		{"fdp 1e300", rn, un(ieee754sp_fdp, D(1e300)), {F(INFINITY), overflow | inexact}},
		{"fdp 1e300", rz, un(ieee754sp_fdp, D(1e300)), {0x7f7fffff, overflow | inexact}},
		{"fdp 2^-1074", rn, un(ieee754sp_fdp, dp_min_denormal), {0, underflow | inexact}},
		{"fdp 2^-1074", ru, un(ieee754sp_fdp, dp_min_denormal),
			{0x00000001, underflow | inexact}},
		{"fdp -2^-1074", rd, un(ieee754sp_fdp, dp_min_denormal | sign_bit<DP>),
			{0x80000001, underflow | inexact}},
		{"fdp quiet NaN", rn, un(ieee754sp_fdp, 0xfff0000020000000), {0xff800001, none}},
		{"fdp quiet NaN, low payload", rn, un(ieee754sp_fdp, dp_qnan), {sp_indef, none}},
		{"fdp sNaN", rn, un(ieee754sp_fdp, dp_snan), {sp_indef, invalid}},
		{"fsp denormal", rn, un(ieee754dp_fsp, 0x00000001), {D(0x1p-149), none}},
		{"fsp quiet NaN", rn, un(ieee754dp_fsp, 0xff800123), {0xfff0002460000000, none}},
		{"fsp sNaN", rn, un(ieee754dp_fsp, sp_snan), {dp_indef, invalid}},
		{"fsp flushed denormal", rn, un(ieee754dp_fsp, 0x80000001), {D(-0.0), inexact},
			ieee754_flush},
		{"fdp flushed denormal", ru, un(ieee754sp_fdp, dp_min_denormal), {0, inexact},
			ieee754_flush},
	});
}

// Widening to uint64_t follows the function's own return type: an int of -1 becomes all ones
// across 64 bits, whereas an unsigned 32-bit 0xffffffff keeps its upper half clear.
template <class I, class L>
std::function<uint64_t()> to_int(I (*f)(L), uint64_t x)
{
	return [=] { return uint64_t(f({decltype(L::bits)(x)})); };
}
// int_min is written sign-extended to match what to_int returns for a negative int.
constexpr uint64_t int_max = 0x7fffffff, int_min = 0xffffffff80000000;

TEST(Ieee754Convert, ToIntegerCorners)
{
	// The range is checked after rounding: 2147483647.6 rounds to 2^31 and is invalid, yet
	// truncates to a valid 2147483647. Invalid inputs, negative ones included, give the largest
	// positive integer. Ties go to even, so 2.5 gives 2 and 3.5 gives 4. 8388609 is 2^23 + 1,
	// where a single has no fraction bits left, so no mode may change it. Adding 1 to a pattern
	// moves by one unit in the last place: 256 at 2^31 in single, 2048 at 2^63 in double.
	check_all({
		{"2147483647.4", rn, to_int(ieee754dp_tint, D(2147483647.4)), {int_max, inexact}},
		{"2147483647.6", rn, to_int(ieee754dp_tint, D(2147483647.6)), {int_max, invalid}},
		{"2147483647.6", rz, to_int(ieee754dp_tint, D(2147483647.6)), {int_max, inexact}},
		{"-2147483648.0", rn, to_int(ieee754dp_tint, D(-2147483648.0)), {int_min, none}},
		{"NaN", rn, to_int(ieee754dp_tint, dp_qnan), {int_max, invalid}},
		{"-inf", rn, to_int(ieee754dp_tint, dp_ninf), {int_max, invalid}},
		{"2^31", rn, to_int(ieee754dp_tint, D(0x1p31)), {int_max, invalid}},
		{"2.5", rn, to_int(ieee754dp_tint, D(2.5)), {2, inexact}},
		{"3.5", rn, to_int(ieee754dp_tint, D(3.5)), {4, inexact}},
		{"-0.5", rn, to_int(ieee754dp_tint, D(-0.5)), {0, inexact}},
		{"-0.5", rd, to_int(ieee754dp_tint, D(-0.5)), {~uint64_t(0), inexact}},
		{"-0.5", ru, to_int(ieee754dp_tint, D(-0.5)), {0, inexact}},
		{"2^-1074", ru, to_int(ieee754dp_tint, dp_min_denormal), {1, inexact}},
		{"flushed denormal", ru, to_int(ieee754dp_tint, dp_min_denormal), {0, inexact},
			ieee754_flush},
		{"sp 8388609", rn, to_int(ieee754sp_tint, F(8388609.0f)), {8388609, none}},
		{"sp 8388609", rd, to_int(ieee754sp_tint, F(8388609.0f)), {8388609, none}},
		{"sp 8388609", ru, to_int(ieee754sp_tint, F(8388609.0f)), {8388609, none}},
		{"sp -2^31", rn, to_int(ieee754sp_tint, F(-0x1p31f)), {int_min, none}},
		{"sp -2^31 - 256", rn, to_int(ieee754sp_tint, F(-0x1p31f) + 1), {int_max, invalid}},
		{"sp -2^63", rn, to_int(ieee754sp_tlong, F(-0x1p63f)), {uint64_t(1) << 63, none}},
		{"dp 2^63", rn, to_int(ieee754dp_tlong, D(0x1p63)), {~uint64_t(0) >> 1, invalid}},
		{"dp -2^63 - 2048", rz, to_int(ieee754dp_tlong, D(-0x1p63) + 1),
			{~uint64_t(0) >> 1, invalid}},
	});
}

// Mended: a value that rounds to exactly -2^31 (-2^63) is representable, not invalid.
TEST(Ieee754Convert, ValuesRoundingToTheMostNegativeIntegerAreInRange)
{
	// What counts is the rounded value. -2147483648.4 becomes -2^31 in three modes but -2^31 - 1
	// when rounding down, which does not fit. The .5 case is a tie that goes to the even -2^31. In
	// the last row the pattern minus 1 is the next double towards zero; below 2^63 doubles are
	// 1024 apart, so the result is -2^63 + 1024.
	check_all({
		{"-2147483648.4", rn, to_int(ieee754dp_tint, D(-2147483648.4)), {int_min, inexact}},
		{"-2147483648.4", rz, to_int(ieee754dp_tint, D(-2147483648.4)), {int_min, inexact}},
		{"-2147483648.4", ru, to_int(ieee754dp_tint, D(-2147483648.4)), {int_min, inexact}},
		{"-2147483648.4", rd, to_int(ieee754dp_tint, D(-2147483648.4)), {int_max, invalid}},
		{"-2147483648.5", rn, to_int(ieee754dp_tint, D(-2147483648.5)), {int_min, inexact}},
		{"-2147483648.6", rn, to_int(ieee754dp_tint, D(-2147483648.6)), {int_max, invalid}},
		{"-2147483648.6", rz, to_int(ieee754dp_tint, D(-2147483648.6)), {int_min, inexact}},
		{"-2147483647.6", rd, to_int(ieee754dp_tint, D(-2147483647.6)), {int_min, inexact}},
		{"dp tlong -2^63", rn, to_int(ieee754dp_tlong, D(-0x1p63)),
			{uint64_t(1) << 63, none}},
		{"dp tlong -(2^63 - 1024)", rd, to_int(ieee754dp_tlong, D(-0x1p63) - 1),
			{0x8000000000000400, none}},
	});
}

// The unsigned conversions: a negative value converts as the signed one; a positive one is in
// range up to all ones, including a value just below 2^31 that rounds up to it (mended).
TEST(Ieee754Convert, UnsignedConversions)
{
	// A negative input takes the signed path, so -1 gives 0xffffffff without a flag and -2^31 - 1
	// gives the signed overflow answer. Positive overflow and NaN give all ones, and a set sign
	// bit on a NaN does not send it down the signed path. The double just below 2^64 is 2^64 -
	// 2048, which is all ones shifted left by 11.
	check_all({
		{"tuns 2147483647.6", rn, to_int(ieee754dp_tuns, D(2147483647.6)),
			{0x80000000, inexact}},
		{"tuns 3e9", rn, to_int(ieee754dp_tuns, D(3e9)), {3000000000u, none}},
		{"tuns 4294967295.4", rn, to_int(ieee754dp_tuns, D(4294967295.4)),
			{0xffffffff, inexact}},
		{"tuns 4294967295.6", rn, to_int(ieee754dp_tuns, D(4294967295.6)),
			{0xffffffff, invalid}},
		{"tuns -1", rn, to_int(ieee754dp_tuns, D(-1)), {0xffffffff, none}},
		{"tuns -2^31 - 1", rn, to_int(ieee754dp_tuns, D(-2147483649.0)),
			{int_max, invalid}},
		{"tuns -NaN", rn, to_int(ieee754dp_tuns, dp_qnan | sign_bit<DP>),
			{0xffffffff, invalid}},
		{"tuns +inf", rn, to_int(ieee754sp_tuns, 0x7f800000), {0xffffffff, invalid}},
		{"tulong 2^64 - 2048", rn, to_int(ieee754dp_tulong, D(0x1p64) - 1),
			{~uint64_t(0) << 11, none}},
		{"tulong 2^64", rn, to_int(ieee754sp_tulong, F(0x1p64f)), {~uint64_t(0), invalid}},
		{"tulong 2^63", rn, to_int(ieee754sp_tulong, F(0x1p63f)),
			{uint64_t(1) << 63, none}},
	});
}

TEST(Ieee754Convert, FromIntegerCorners)
{
	auto fint = [](int x) { return [=] { return uint64_t(ieee754sp_fint(x).bits); }; };
	// 16777217 is 2^24 + 1, the first integer a single cannot hold; it lies midway between its
	// neighbours, so nearest takes the even 16777216. The most negative integers have a magnitude
	// their own type cannot represent, so a plain signed negation would overflow. For 0xc000016c
	// singles are 256 apart and the remainder 0x6c is under half of that, so it rounds down. In
	// the fulong row singles are 2^40 apart: 2^39 alone would be a tie, and the final 1 tips it
	// upwards, which shows that the lowest bit is not lost.
	check_all({
		{"16777217", rn, fint(16777217), {F(16777216.0f), inexact}},
		{"16777217", ru, fint(16777217), {F(16777218.0f), inexact}},
		{"-10", rn, fint(-10), {F(-10.0f), none}},
		{"INT_MIN", rn, fint(INT_MIN), {F(-0x1p31f), none}},
		{"dp INT_MIN", rn, [] { return ieee754dp_fint(INT_MIN).bits; }, {D(-0x1p31), none}},
		{"dp LLONG_MIN", rn, [] { return ieee754dp_flong(LLONG_MIN).bits; },
			{D(-0x1p63), none}},
		{"dp LLONG_MAX", rz, [] { return ieee754dp_flong(LLONG_MAX).bits; },
			{D(0x1p63) - 1, inexact}},
		// Mended: one rounding. Added to 2^31 after a first rounding this would give
		// 0x4f400002.
		{"sp funs 0xc000016c", rn, [] { return uint64_t(ieee754sp_funs(0xc000016c).bits); },
			{0x4f400001, inexact}},
		// ... and the inexact of that first rounding would be lost.
		{"sp funs 0xc0000001", rn, [] { return uint64_t(ieee754sp_funs(0xc0000001).bits); },
			{0x4f400000, inexact}},
		{"dp funs 0xffffffff", rn, [] { return ieee754dp_funs(0xffffffff).bits; },
			{D(4294967295.0), none}},
		{"dp fulong all ones", rn, [] { return ieee754dp_fulong(~0ull).bits; },
			{D(0x1p64), inexact}},
		{"sp fulong 2^63 + 2^39 + 1", rn,
			[] {
				return uint64_t(
					ieee754sp_fulong((1ull << 63) | (1ull << 39) | 1).bits);
			},
			{F(0x1p63f) + 1, inexact}},
	});
}

// relations is a mask of the outcomes that count as true; sig chooses whether a quiet NaN signals
// too. The answer is 0 or 1.
std::function<uint64_t()> cmp(uint64_t x, uint64_t y, int relations, bool sig)
{
	return [=] { return uint64_t(ieee754dp_cmp({x}, {y}, relations, sig)); };
}

// Mended: the quiet conditions signal only a signalling NaN, the signalling ones any NaN.
TEST(Ieee754Compare, QuietAndSignallingConditions)
{
	// ole and ule differ only in the unordered bit, which is what decides the answer when an
	// operand is a NaN.
	const int ole = ieee754_clt | ieee754_ceq, ule = ole | ieee754_cun, eq = ieee754_ceq;
	// The answer and the flag are independent: an empty mask answers 0 but still raises invalid
	// for a signalling NaN, and an unordered match answers 1 while raising it. Zeros compare equal
	// whatever their signs. With the flush bit a denormal compares as zero, and unlike in the
	// conversions this raises no inexact.
	check_all({
		{"ole 1, qNaN, quiet", rn, cmp(D(1), dp_qnan, ole, false), {0, none}},
		{"ole 1, qNaN, signalling", rn, cmp(D(1), dp_qnan, ole, true), {0, invalid}},
		{"ule 1, qNaN, quiet", rn, cmp(D(1), dp_qnan, ule, false), {1, none}},
		{"ule 1, qNaN, signalling", rn, cmp(D(1), dp_qnan, ule, true), {1, invalid}},
		{"eq qNaN, 1, quiet", rn, cmp(dp_qnan, D(1), eq, false), {0, none}},
		{"un sNaN, quiet", rn, cmp(dp_snan, D(1), ieee754_cun, false), {1, invalid}},
		{"f sNaN, quiet", rn, cmp(D(1), dp_snan, 0, false), {0, invalid}},
		{"-0 eq +0", rn, cmp(D(-0.0), 0, eq, false), {1, none}},
		{"-1 lt -0", rn, cmp(D(-1), D(-0.0), ieee754_clt, true), {1, none}},
		{"-inf lt -max", rn, cmp(dp_ninf, dp_max | sign_bit<DP>, ieee754_clt, true),
			{1, none}},
		{"flushed denormal eq 0", rn, cmp(dp_min_denormal, D(-0.0), eq, true), {1, none},
			ieee754_flush},
	});
	// Called directly rather than through run, so the mode and flush bit of the last row are still
	// in force; no operand here is a denormal or needs rounding, so they do not affect the result.
	// The flag check relies on the compare clearing the cause itself.
	EXPECT_EQ(ieee754sp_cmp({sp_qnan}, {F(1)}, ieee754_cgt, false), 0);
	EXPECT_EQ(ieee754_getcx(), none);
	EXPECT_EQ(ieee754sp_cmp({F(2)}, {F(1)}, ieee754_cgt, false), 1);
}

// Without the instruction's condition the relation mask decides which NaNs signal: a mask with
// the unordered bit answers 1 and signals only a signalling NaN; one with the less or the greater
// bit and not the unordered one signals any NaN; any other answers 0 and signals only a
// signalling NaN.
TEST(Ieee754Compare, ByMaskTheMaskDecidesWhichNansSignal)
{
	const int ole = ieee754_clt | ieee754_ceq, ule = ole | ieee754_cun, eq = ieee754_ceq;
	// Leaves out the fourth argument, which selects the form where the mask alone decides about
	// signalling.
	auto dp = [](uint64_t x, uint64_t y, int relations) {
		return [=] { return uint64_t(ieee754dp_cmp({x}, {y}, relations)); };
	};
	auto sp = [](uint32_t x, uint32_t y, int relations) {
		return [=] { return uint64_t(ieee754sp_cmp({x}, {y}, relations)); };
	};
	// Pairs such as ole and ule against the same quiet NaN isolate the effect of the unordered
	// bit; in the ult row it outweighs the less bit, so nothing is raised. In the flushed row the
	// negative denormal becomes -0, which equals 0 and is therefore not less than it.
	check_all({
		{"ole 1, qNaN", rn, dp(D(1), dp_qnan, ole), {0, invalid}},
		{"ule 1, qNaN", rn, dp(D(1), dp_qnan, ule), {1, none}},
		{"eq 1, qNaN", rn, dp(D(1), dp_qnan, eq), {0, none}},
		{"gt qNaN, 1", rn, dp(dp_qnan, D(1), ieee754_cgt), {0, invalid}},
		{"ult qNaN, qNaN", rn, dp(dp_qnan, dp_qnan, ieee754_clt | ieee754_cun), {1, none}},
		{"eq sNaN, 1", rn, dp(dp_snan, D(1), eq), {0, invalid}},
		{"ule 1, sNaN", rn, dp(D(1), dp_snan, ule), {1, invalid}},
		{"f sNaN", rn, dp(dp_snan, dp_snan, 0), {0, invalid}},
		{"-0 eq +0", rn, dp(D(-0.0), 0, eq), {1, none}},
		{"ole 1, 1", rn, dp(D(1), D(1), ole), {1, none}},
		{"flushed denormal lt 0", rn, dp(0x8000000000000001, 0, ieee754_clt), {0, none},
			ieee754_flush},
		{"sp olt 1, qNaN", rn, sp(F(1), sp_qnan, ieee754_clt), {0, invalid}},
		{"sp un qNaN, 1", rn, sp(sp_qnan, F(1), ieee754_cun), {1, none}},
		{"sp eq sNaN, sNaN", rn, sp(sp_snan, sp_snan, eq), {0, invalid}},
		{"sp lt 1, 2", rn, sp(F(1), F(2), ieee754_clt), {1, none}},
	});
}

TEST(Ieee754Sign, NegAbsCopysign)
{
	// Negation and absolute value leave a quiet NaN untouched, sign included, but treat a
	// signalling one as an invalid operation. They also honour the flush bit, so 5 units of
	// denormal become -0 with inexact. copysign only moves the sign bit: it returns a signalling
	// NaN still signalling and raises nothing.
	check_all({
		{"neg -qNaN", rn, un(ieee754dp_neg, dp_qnan | sign_bit<DP>),
			{dp_qnan | sign_bit<DP>, none}},
		{"abs -qNaN", rn, un(ieee754dp_abs, dp_qnan | sign_bit<DP>),
			{dp_qnan | sign_bit<DP>, none}},
		{"abs -0", rn, un(ieee754dp_abs, D(-0.0)), {0, none}},
		{"neg sNaN", rn, un(ieee754dp_neg, dp_snan), {dp_indef, invalid}},
		{"abs sNaN", rn, un(ieee754sp_abs, sp_snan), {sp_indef, invalid}},
		{"neg inf", rn, un(ieee754dp_neg, dp_pinf), {dp_ninf, none}},
		{"neg flushed denormal", rn, un(ieee754sp_neg, 0x00000005), {0x80000000, inexact},
			ieee754_flush},
		{"copysign", rn, bin(ieee754dp_copysign, dp_snan, D(-1)),
			{dp_snan | sign_bit<DP>, none}},
	});
}

TEST(Ieee754Misc, UtilityOperations)
{
	// Starts at a value no case expects, so a frexp that failed to store the exponent would show.
	int e = 99;
	ieee754dp ip{0};
	// The fraction is scaled into [0.5, 1), so 8 is 0.5 times 2^4. The same holds for a denormal,
	// which has to be normalised first: 2^-1074 is 0.5 times 2^-1073.
	EXPECT_EQ(ieee754dp_frexp({D(8.0)}, &e).bits, D(0.5));
	EXPECT_EQ(e, 4);
	EXPECT_EQ(ieee754dp_frexp({dp_min_denormal}, &e).bits, D(0.5));
	EXPECT_EQ(e, -1073);
	// Infinity has no such split; it comes back unchanged with exponent 0, overwriting the
	// previous one.
	EXPECT_EQ(ieee754dp_frexp({dp_pinf}, &e).bits, dp_pinf);
	EXPECT_EQ(e, 0);
	EXPECT_EQ(ieee754sp_frexp({F(-3.0f)}, &e).bits, F(-0.75f));
	EXPECT_EQ(e, 2);

	// Both parts take the operand's sign, so -0.25 has the integer part -0 rather than +0.
	EXPECT_EQ(ieee754dp_modf({D(-2.75)}, &ip).bits, D(-0.75));
	EXPECT_EQ(ip.bits, D(-2.0));
	EXPECT_EQ(ieee754dp_modf({D(-0.25)}, &ip).bits, D(-0.25));
	EXPECT_EQ(ip.bits, D(-0.0));
	// Above 2^52 a double has no fraction bits, so the whole value is the integer part and the
	// fraction is +0.
	EXPECT_EQ(ieee754dp_modf({D(0x1p60)}, &ip).bits, 0u);
	EXPECT_EQ(ip.bits, D(0x1p60));
	EXPECT_EQ(ieee754dp_modf({D(3.0)}, &ip).bits, 0u);
	ieee754sp sip{0};
	EXPECT_EQ(ieee754sp_modf({F(5.125f)}, &sip).bits, F(0.125f));
	EXPECT_EQ(sip.bits, F(5.0f));

	// logb gives the exponent of the normalised value: 0.1 is 1.6 times 2^-4, and a denormal
	// counts by its leading bit, so 2^-1074 gives -1074. For 0 it gives minus infinity without the
	// division flag. floor, ceil and trunc do not raise inexact although they change the value,
	// and ceil of -0.5 keeps the sign as -0. floor hands back a quiet NaN unchanged but does raise
	// invalid.
	check_all({
		{"logb 0", rn, un(ieee754dp_logb, 0), {dp_ninf, none}},
		{"logb -inf", rn, un(ieee754dp_logb, dp_ninf), {dp_pinf, none}},
		{"logb 0.1", rn, un(ieee754dp_logb, D(0.1)), {D(-4.0), none}},
		{"logb 2^-1074", rn, un(ieee754dp_logb, dp_min_denormal), {D(-1074.0), none}},
		{"logb sp 1e30", rn, un(ieee754sp_logb, F(1e30f)), {F(99.0f), none}},
		{"logb sNaN", rn, un(ieee754dp_logb, 0x7ff8000000000001),
			{0x7ff0000000000001, invalid}},
		{"floor -0.5", rn, un(ieee754dp_floor, D(-0.5)), {D(-1.0), none}},
		{"floor -0", rn, un(ieee754dp_floor, D(-0.0)), {D(-0.0), none}},
		{"floor 2.5", rn, un(ieee754dp_floor, D(2.5)), {D(2.0), none}},
		{"ceil 0.5", rn, un(ieee754dp_ceil, D(0.5)), {D(1.0), none}},
		{"ceil -0.5", rn, un(ieee754dp_ceil, D(-0.5)), {D(-0.0), none}},
		{"trunc -1.9", rn, un(ieee754dp_trunc, D(-1.9)), {D(-1.0), none}},
		{"floor qNaN", rn, un(ieee754dp_floor, dp_qnan), {dp_qnan, invalid}},
	});
	EXPECT_TRUE(ieee754dp_finite({dp_max}));
	// Finite is not simply the opposite of infinite: a NaN is not finite either.
	EXPECT_FALSE(ieee754dp_finite({dp_qnan}));
	EXPECT_FALSE(ieee754sp_finite({0xff800000}));
}

TEST(Ieee754Misc, ScalbRoundsAndSaturates)
{
	auto scalb = [](uint64_t x, int n) { return [=] { return ieee754dp_scalb({x}, n).bits; }; };
	// The extreme counts check that adding n to the exponent does not wrap round: INT_MAX must
	// overflow and INT_MIN must end as the smallest denormal when rounding up. 3 times 2^-1075 is
	// one and a half units of 2^-1074, a tie that goes to the even 2. A denormal operand is
	// normalised before scaling, so 2^-1074 can be brought back to exactly 1.
	check_all({
		{"1 x 2^1024", rn, scalb(D(1), 1024), {dp_pinf, overflow | inexact}},
		{"1 x 2^INT_MAX", rz, scalb(D(1), INT_MAX), {dp_max, overflow | inexact}},
		{"1 x 2^INT_MIN", ru, scalb(D(1), INT_MIN), {dp_min_denormal, underflow | inexact}},
		{"smallest normal / 2", rn, scalb(dp_min_normal, -1), {uint64_t(1) << 51, none}},
		{"3 x 2^-1075", rn, scalb(D(3), -1075), {2, underflow | inexact}},
		{"2^-1074 x 2^1074", rn, scalb(dp_min_denormal, 1074), {D(1), none}},
		{"-0", rn, scalb(D(-0.0), 5), {D(-0.0), none}},
		{"sNaN", rn, scalb(0x7ff8000000000001, 5), {0x7ff0000000000001, invalid}},
		{"sp ldexp", rn, [] { return uint64_t(ieee754sp_ldexp({F(1.5f)}, -130).bits); },
			{F(0x1.8p-130f), none}},
	});
}

// The report hook: with an enable bit set the trapped operation is reported by name and result
// type, and the default result is still returned. With the enables clear nothing is printed.
TEST(Ieee754Report, EnabledExceptionIsReported)
{
	// Moves the flag from its plain position to the enable field of the control word.
	const unsigned invalid_enable = invalid << ieee754_enable_shift;
	// In the last row the result differs from the untrapped one: with invalid enabled the NaN hook
	// returns dp_snan as it came, where the same input gives dp_indef while the enables are clear.
	struct {
		std::function<uint64_t()> f;
		uint64_t want;
		const char *text;
	} cases[] = {
		{bin(ieee754dp_add, dp_pinf, dp_ninf), dp_indef,
			"floating point exception in \"add\", type=dp\n"},
		{bin(ieee754sp_sub, F(INFINITY), F(INFINITY)), sp_indef,
			"floating point exception in \"sub\", type=sp\n"},
		{to_int(ieee754dp_tint, dp_pinf), int_max,
			"floating point exception in \"dp_tint\", type=si\n"},
		{to_int(ieee754sp_tlong, F(INFINITY)), ~uint64_t(0) >> 1,
			"floating point exception in \"sp_tlong\", type=di\n"},
		{cmp(D(1), dp_qnan, ieee754_clt, true), 0,
			"floating point exception in \"fcmpf\", type=si\n"},
		{[] { return ieee754dp_nanxcpt({dp_snan}, "logb", nullptr).bits; }, dp_snan,
			"floating point exception in \"logb\", type=dp\n"},
	};
	for (auto &c : cases) {
		// The log accumulates, so it is emptied before each case; comparing the whole text
		// afterwards also shows that exactly one report was printed.
		printk_log().clear();
		outcome got = run(rn, c.f, invalid_enable);
		EXPECT_EQ(got.bits, c.want) << c.text;
		EXPECT_EQ(printk_log(), c.text);
	}

	// These raise zerodiv, overflow and inexact, and invalid in turn, with no enable bit set.
	printk_log().clear();
	run(rn, bin(ieee754dp_div, D(1), 0));
	run(rn, bin(ieee754dp_mul, dp_max, dp_max));
	run(rn, to_int(ieee754dp_tint, dp_qnan));
	EXPECT_EQ(printk_log(), "");

	printk_log().clear();
	// 1/3 raises only inexact while just invalid is enabled.
	run(rn, bin(ieee754dp_div, D(1), D(3)), invalid_enable);
	EXPECT_EQ(printk_log(), "") << "only an enabled exception is reported";

	// A compare reports only the invalid of the ordered test (less or greater, without the
	// unordered bit): a NaN answered through the unordered bit, or by a mask of neither, is not
	// reported even when it signals.
	const struct {
		const char *what;
		std::function<uint64_t()> f;
		outcome want;
	} unreported[] = {
		{"ule 1, sNaN", cmp(D(1), dp_snan, ieee754_clt | ieee754_ceq | ieee754_cun, false),
			{1, invalid}},
		{"un qNaN, signalling", cmp(dp_qnan, D(1), ieee754_cun, true), {1, invalid}},
		{"eq sNaN", cmp(dp_snan, D(1), ieee754_ceq, false), {0, invalid}},
	};
	for (const auto &c : unreported) {
		printk_log().clear();
		// The expected flags include invalid, so an empty log means the report was withheld, not
		// that the condition went unnoticed.
		EXPECT_EQ(run(rn, c.f, invalid_enable), c.want) << c.what;
		EXPECT_EQ(printk_log(), "") << c.what;
	}
}

TEST(Ieee754Dump, PrintsClassSignFractionAndExponent)
{
	// Normal numbers print in binary: -1.5 is -1.1 with exponent 0 and 0.75 is 1.1 with exponent
	// -1. A denormal shows a leading 0 and the fixed exponent -126, so pattern 3 ends in two 1
	// bits. A NaN prints its raw fraction bits after the sign. The double form differs in layout:
	// its pattern is split into two 32-bit halves and no equals sign follows the label.
	struct {
		std::function<void()> dump;
		const char *text;
	} cases[] = {
		{[] { ieee754sp_dump("x", {F(-1.5f)}); },
			"x=<bfc00000>\n\t=-1.10000000000000000000000e0\n"},
		{[] { ieee754sp_dump("n", {0x7fc00001}); },
			"n=<7fc00001>\n\t=Nan +10000000000000000000001\n"},
		{[] { ieee754sp_dump("z", {0x80000000}); }, "z=<80000000>\n\t=-Zero\n"},
		{[] { ieee754sp_dump("d", {0x00000003}); },
			"d=<00000003>\n\t=+0.00000000000000000000011e-126\n"},
		{[] { ieee754dp_dump("y", {dp_ninf}); }, "y<fff00000,00000000>\n\t=-Infinity\n"},
		{[] { ieee754dp_dump("y", {D(0.75)}); },
			"y<3fe80000,00000000>\n\t=+1."
			"1000000000000000000000000000000000000000000000000000e-1\n"},
	};
	for (auto &c : cases) {
		// Each dump is compared as a complete text, so output from the previous one must not
		// remain in the log.
		printk_log().clear();
		c.dump();
		EXPECT_EQ(printk_log(), c.text);
	}
}

} // namespace
} // namespace fptest
