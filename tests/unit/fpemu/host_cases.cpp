// The library against the host FPU: arithmetic, square root, the conversions between precisions
// and to and from integers, and compare, result bits and all five flags in each rounding mode;
// and the scaling and exact utility operations against the host's library. Where this system
// differs from the host by design, the rule is stated once, at the comparison it relaxes.
#include <cmath>
#include <tuple>
#include <type_traits>

#include "checks.h"
#include "host_fpu.h"

namespace fptest {
namespace {

template <class T>
using bits_t = typename T::bits;

// Rule, NaN operands of the arithmetic: this system's NaN convention is the opposite of the
// host's (here a set top fraction bit signals), so NaN operands are not compared with the host.
// A signalling operand gives the default NaN with invalid; otherwise the first NaN operand comes
// back unchanged (sign and payload) with no exception.
template <class T>
outcome nan_operand_rule(op o, bits_t<T> x, bits_t<T> y)
{
	if (is_snan<T>(x) || (is_binary(o) && is_snan<T>(y)))
		return {T::default_nan, ieee754_invalid};
	return {is_nan<T>(x) ? x : y, 0};
}

template <class T>
outcome host_arith(op o, bits_t<T> x, bits_t<T> y)
{
	auto hx = to_host<T>(x), hy = to_host<T>(y), hr = hx;
	host::clear_flags();
	switch (o) {
	case op::add:
		hr = host::add(hx, hy);
		break;
	case op::sub:
		hr = host::sub(hx, hy);
		break;
	case op::mul:
		hr = host::mul(hx, hy);
		break;
	case op::div:
		hr = host::div(hx, hy);
		break;
	case op::sqrt:
		hr = host::sqrt(hx);
		break;
	}
	return {from_host<T>(hr), host::read_flags()};
}

template <class T>
void arith(op o, rng &r, int mode, tally &t)
{
	operands<T> g(r);
	const auto [x, y] = draw(o, g);
	const outcome got = lib_arith<T>(o, x, y, mode);
	outcome want;
	if (has_nan<T>(o, x, y)) {
		want = nan_operand_rule<T>(o, x, y);
	} else {
		want = host_arith<T>(o, x, y);
		// Rule, invalid operations: the NaN they produce is this system's default NaN
		// (0x7fbfffff / 0x7ff7ffffffffffff), not the host's; the flags are compared as they
		// are.
		if (is_nan<T>(bits_t<T>(want.bits)))
			want.bits = T::default_nan;
	}
	t.check(got == want, describe_arith<T>(o, "", mode, x, y, got, want));
}

// Rule, the flush bit against the host's denormals-are-zero mode: both read a denormal operand
// as the zero of its sign, but here that raises inexact (the host raises nothing for it), except
// in compare, which clears the cause field after the flush. Under the flag the operand is a
// denormal much of the time.
template <class T>
bits_t<T> flush_operand(rng &r, operands<T> &g, bits_t<T> x, bool flush)
{
	return flush && r.chance(40) ? g.denormal() : x;
}

template <class T>
unsigned flush_inexact(bool flush, std::initializer_list<bits_t<T>> xs)
{
	for (bits_t<T> x : xs)
		if (flush && is_denormal<T>(x))
			return ieee754_inexact;
	return 0;
}

// A run of arithmetic operations on one status word, as the instruction layer leaves it between
// instructions: the sticky field must hold what the host's flags accumulated over the run, the
// cause field only the last operation's exceptions, and the rounding mode must survive every
// operation, the square root's internal ones included. NaN operands are replaced (their rule is
// the arithmetic's above).
template <class T>
void sticky_run(rng &r, int mode, tally &t)
{
	operands<T> g(r);
	set_lib_mode(mode);
	constexpr int length = 6;
	struct {
		op o;
		bits_t<T> x, y;
	} run[length];
	unsigned accumulated = 0, last = 0;
	for (auto &[o, x, y] : run) {
		o = arith_ops[r.below(5)];
		std::tie(x, y) = draw(o, g);
		if (is_nan<T>(x))
			x = g.denormal();
		if (is_nan<T>(y))
			y = g.denormal();
		last = host_arith<T>(o, x, y).flags;
		accumulated |= last;
		switch (o) {
		case op::add:
			T::add({x}, {y});
			break;
		case op::sub:
			T::sub({x}, {y});
			break;
		case op::mul:
			T::mul({x}, {y});
			break;
		case op::div:
			T::div({x}, {y});
			break;
		case op::sqrt:
			T::sqrt({x});
			break;
		}
	}
	const unsigned sticky = (ieee754_csr >> ieee754_sticky_shift) & ieee754_xcpt_mask;
	const unsigned got_mode = unsigned(ieee754_getrm()), cause = ieee754_getcx();
	const bool ok = got_mode == unsigned(mode) && sticky == accumulated && cause == last;
	std::string what;
	if (!ok) {
		what.append(T::name).append(" run (").append(mode_name(mode)).append(")");
		for (const auto &[o, x, y] : run) {
			what.append(" ").append(op_name(o)).append(" ").append(hex(x, T::total));
			if (is_binary(o))
				what.append(" ").append(hex(y, T::total));
		}
		what.append(": got mode ").append(std::to_string(got_mode));
		what.append(" sticky ").append(flag_names(sticky));
		what.append(" cause ").append(flag_names(cause));
		what.append(", want sticky ").append(flag_names(accumulated));
		what.append(" cause ").append(flag_names(last));
	}
	t.check(ok, what);
}

// Single to double.
template <bool Flush>
void widen(rng &r, int mode, tally &t)
{
	operands<SP> g(r);
	const uint32_t x = flush_operand<SP>(r, g, g.value(), Flush);
	set_lib_mode(mode, Flush);
	const outcome got{ieee754dp_fsp({x}).bits, ieee754_getcx()};
	outcome want;
	if (is_nan<SP>(x)) {
		// Rule, NaN operand (the host's NaN convention is the opposite): a signalling NaN
		// gives the default double NaN with invalid, a quiet one keeps its sign and its
		// fraction, moved to the top of the double fraction, with no exception.
		const uint64_t quiet = uint64_t(x >> 31) << 63 | uint64_t(0x7ff) << 52 |
				       uint64_t(x & frac_mask<SP>) << 29;
		want = is_snan<SP>(x) ? outcome{DP::default_nan, ieee754_invalid}
				      : outcome{quiet, 0};
	} else {
		host::clear_flags();
		double h;
		if (Flush) {
			host::denormals_are_zero daz;
			h = host::widen(to_host<SP>(x));
		} else {
			h = host::widen(to_host<SP>(x));
		}
		want = {from_host<DP>(h), host::read_flags() | flush_inexact<SP>(Flush, {x})};
	}
	t.check(got == want,
		describe(Flush ? "fsp flushing" : "fsp", mode, {x}, 32, got, want, 64));
}

// Double to single.
void narrow(rng &r, int mode, tally &t)
{
	const uint64_t x = operands<DP>(r).narrowing_operand();
	set_lib_mode(mode);
	const outcome got{ieee754sp_fdp({x}).bits, ieee754_getcx()};
	outcome want;
	if (is_nan<DP>(x)) {
		// Rule, NaN operand: a signalling NaN gives the default single NaN with invalid; a
		// quiet one keeps its sign and the top 23 bits of its fraction, or becomes the
		// default single NaN when those are all zero; no exception.
		const uint32_t frac = uint32_t(x >> 29) & frac_mask<SP>;
		const uint32_t quiet =
			frac ? uint32_t(x >> 63) << 31 | 0x7f800000 | frac : SP::default_nan;
		want = is_snan<DP>(x) ? outcome{SP::default_nan, ieee754_invalid}
				      : outcome{quiet, 0};
	} else {
		host::clear_flags();
		const float h = host::narrow(to_host<DP>(x));
		want = {from_host<SP>(h), host::read_flags()};
	}
	t.check(got == want, describe("fdp", mode, {x}, 64, got, want, 32));
}

// Floating point to a signed integer of I's width, in the current rounding mode.
template <class T, class I, bool Flush = false>
void to_integer(rng &r, int mode, tally &t)
{
	operands<T> g(r);
	const bits_t<T> x = flush_operand<T>(r, g, g.int_operand(), Flush);
	set_lib_mode(mode, Flush);
	I lib_result;
	if constexpr (sizeof(I) == 4)
		lib_result = T::tint({x});
	else
		lib_result = T::tlong({x});
	const outcome got{uint64_t(lib_result), ieee754_getcx()};
	host::clear_flags();
	I h;
	if (Flush) {
		host::denormals_are_zero daz;
		h = host::to_int<I>(to_host<T>(x));
	} else {
		h = host::to_int<I>(to_host<T>(x));
	}
	outcome want{uint64_t(h), host::read_flags() | flush_inexact<T>(Flush, {x})};
	// Rule, invalid conversions (NaN, infinity, out of range): the host returns the most
	// negative integer, this system the largest one; the flags are compared as they are.
	if (want.flags & ieee754_invalid)
		want.bits = uint64_t(I(~(uint64_t(1) << (sizeof(I) * 8 - 1))));
	const std::string what = std::string(T::name) + (sizeof(I) == 4 ? " tint" : " tlong") +
				 (Flush ? " flushing" : "");
	t.check(got == want, describe(what, mode, {x}, T::total, got, want, 64));
}

// A signed or unsigned integer of I's width to floating point.
template <class T, class I>
void from_integer(rng &r, int mode, tally &t)
{
	const I x = I(integer_operand(r, sizeof(I) * 8));
	set_lib_mode(mode);
	typename T::lib lr;
	if constexpr (std::is_same_v<I, int32_t>)
		lr = T::fint(x);
	else if constexpr (std::is_same_v<I, int64_t>)
		lr = T::flong(x);
	else
		lr = T::funs(x);
	const outcome got{lr.bits, ieee754_getcx()};
	host::clear_flags();
	// An unsigned 32-bit value goes to the host as a 64-bit signed one: the same value, one
	// rounding.
	using H = typename T::host;
	const H h =
		std::is_same_v<I, uint32_t> ? host::from_int<H>(int64_t(x)) : host::from_int<H>(x);
	const outcome want{from_host<T>(h), host::read_flags()};
	const char *kind = std::is_same_v<I, int32_t>   ? " fint"
			   : std::is_same_v<I, int64_t> ? " flong"
							: " funs";
	t.check(got == want, describe(std::string(T::name) + kind, mode, {uint64_t(x)}, 64, got,
				     want, T::total));
}

// Compare with a random relation mask, quiet or signalling. ByMask: the form without the
// instruction's condition, where the mask decides: it signals any NaN when it has the less or the
// greater bit and not the unordered one (the host's signalling compare), else only a signalling
// NaN.
template <class T, bool Flush = false, bool ByMask = false>
void compare(rng &r, int mode, tally &t)
{
	operands<T> g(r);
	auto [x, y] = g.add_pair();
	x = flush_operand<T>(r, g, x, Flush);
	y = flush_operand<T>(r, g, y, Flush);
	if (r.chance(15))
		y = g.nudge(x, 1); // equal a third of the time
	if (r.chance(3))
		y = x ^ sign_bit<T>; // +0 against -0 among them
	const int relations = int(r.below(16));
	const bool sig = ByMask ? !(relations & ieee754_cun) && (relations & 5) : r.chance(50);
	set_lib_mode(mode, Flush);
	const int lib_result =
		ByMask ? T::cmp_by_mask({x}, {y}, relations) : T::cmp({x}, {y}, relations, sig);
	const outcome got{uint64_t(lib_result), ieee754_getcx()};
	outcome want;
	if (is_nan<T>(x) || is_nan<T>(y)) {
		// Rule, NaN operands: unordered, as on the host, but which NaNs signal follows this
		// system's convention (the host's is the opposite): the signalling form raises
		// invalid for any NaN, the quiet form only when an operand has its top fraction bit
		// set.
		want = {uint64_t((relations & ieee754_cun) != 0),
			sig || is_snan<T>(x) || is_snan<T>(y) ? ieee754_invalid : 0};
	} else {
		host::clear_flags();
		int relation;
		if (Flush) {
			host::denormals_are_zero daz;
			relation = host::compare(to_host<T>(x), to_host<T>(y), sig);
		} else {
			relation = host::compare(to_host<T>(x), to_host<T>(y), sig);
		}
		want = {uint64_t((relations & relation) != 0), host::read_flags()};
	}
	const std::string what = std::string(T::name) + " cmp " + std::to_string(relations) +
				 (ByMask ? " by mask" : sig ? " signalling" : " quiet") +
				 (Flush ? " flushing" : "");
	t.check(got == want, describe(what, mode, {x, y}, T::total, got, want, 8));
}

// Scaling by a power of two against the host library's scalbn: the exponent lands near the
// overflow and underflow thresholds most of the time.
template <class T>
void scale(rng &r, int mode, tally &t)
{
	operands<T> g(r);
	bits_t<T> x = g.value();
	if (is_nan<T>(x))
		x = g.denormal(); // NaN operands: the tables
	const int e = g.exp_of(x);
	int n;
	switch (r.below(3)) {
	case 0:
		n = T::emax - e + r.range(-2, 2);
		break;
	case 1:
		n = T::emin - e - r.range(-2, T::frac + 2);
		break;
	default:
		n = r.range(-3 * T::emax, 3 * T::emax);
		break;
	}
	set_lib_mode(mode);
	const outcome got{T::scalb({x}, n).bits, ieee754_getcx()};
	host::clear_flags();
	volatile typename T::host hx = to_host<T>(x);
	const outcome want{from_host<T>(std::scalbn(hx, n)), host::read_flags()};
	t.check(got == want, describe(std::string(T::name) + " scalb " + std::to_string(n), mode,
				     {x}, T::total, got, want, T::total));
}

// The exact utility operations against the host library, by value, in both precisions (floor,
// ceil and trunc exist for the double only). Rule: this system's logb of zero raises nothing (the
// host's raises divide by zero), none of these raises anything for a number, and modf of an
// infinity gives the infinity as its fractional part too (the host's gives a zero); NaN operands
// are left to the tables.
template <class T>
void exact_utilities(rng &r, int mode, tally &t)
{
	using H = typename T::host;
	using L = typename T::lib;
	constexpr bool dp = std::is_same_v<T, DP>;
	operands<T> g(r);
	bits_t<T> x = r.chance(50) ? g.int_operand() : g.value();
	if (is_nan<T>(x))
		x = g.denormal();
	const H hx = to_host<T>(x);
	int e = 0, host_e = 0;
	L ip{};
	H host_ip = 0;
	const H host_frac = std::modf(hx, &host_ip);
	set_lib_mode(mode);
	L frac, logb, frexp;
	if constexpr (dp) {
		logb = ieee754dp_logb({x});
		frexp = ieee754dp_frexp({x}, &e);
		frac = ieee754dp_modf({x}, &ip);
	} else {
		logb = ieee754sp_logb({x});
		frexp = ieee754sp_frexp({x}, &e);
		frac = ieee754sp_modf({x}, &ip);
	}
	struct result {
		const char *name;
		uint64_t got, want;
	};
	std::vector<result> results = {
		{"logb", logb.bits, from_host<T>(std::logb(hx))},
		{"frexp", frexp.bits, from_host<T>(std::frexp(hx, &host_e))},
		{"frexp exponent", uint64_t(e), uint64_t(host_e)},
		{"modf", frac.bits, std::isinf(hx) ? x : from_host<T>(host_frac)},
		{"modf integer part", ip.bits, from_host<T>(host_ip)},
	};
	if constexpr (dp) {
		results.push_back({"floor", ieee754dp_floor({x}).bits, from_host<DP>(std::floor(hx))});
		results.push_back({"ceil", ieee754dp_ceil({x}).bits, from_host<DP>(std::ceil(hx))});
		results.push_back({"trunc", ieee754dp_trunc({x}).bits, from_host<DP>(std::trunc(hx))});
	}
	const unsigned sticky = (ieee754_csr >> ieee754_sticky_shift) & ieee754_xcpt_mask;
	for (const auto &c : results)
		t.check(c.got == c.want && sticky == 0,
			describe(std::string(T::name) + " " + c.name, mode, {x}, T::total,
				{c.got, sticky}, {c.want, 0}, T::total));
}

} // namespace

const std::vector<check_case> &host_cases()
{
	static const std::vector<check_case> cases = [] {
		std::vector<check_case> v;
		for (op o : arith_ops)
			both(v, op_name(o), [o](auto p, rng &r, int mode, tally &t) {
				arith<decltype(p)>(o, r, mode, t);
			});
		v.push_back({"fsp", widen<false>});
		v.push_back({"fdp", narrow});
		both(v, "tint", [](auto p, rng &r, int mode, tally &t) {
			to_integer<decltype(p), int32_t>(r, mode, t);
		});
		both(v, "tlong", [](auto p, rng &r, int mode, tally &t) {
			to_integer<decltype(p), int64_t>(r, mode, t);
		});
		both(v, "fint", [](auto p, rng &r, int mode, tally &t) {
			from_integer<decltype(p), int32_t>(r, mode, t);
		});
		both(v, "flong", [](auto p, rng &r, int mode, tally &t) {
			from_integer<decltype(p), int64_t>(r, mode, t);
		});
		both(v, "funs", [](auto p, rng &r, int mode, tally &t) {
			from_integer<decltype(p), uint32_t>(r, mode, t);
		});
		both(v, "cmp", [](auto p, rng &r, int mode, tally &t) {
			compare<decltype(p)>(r, mode, t);
		});
		both(v, "scalb",
			[](auto p, rng &r, int mode, tally &t) { scale<decltype(p)>(r, mode, t); });
		v.push_back({"dp_utilities", exact_utilities<DP>});
		v.push_back({"sp_utilities", exact_utilities<SP>});
		v.push_back({"fsp_flush", widen<true>});
		both(v, "tint_flush", [](auto p, rng &r, int mode, tally &t) {
			to_integer<decltype(p), int32_t, true>(r, mode, t);
		});
		both(v, "tlong_flush", [](auto p, rng &r, int mode, tally &t) {
			to_integer<decltype(p), int64_t, true>(r, mode, t);
		});
		both(v, "cmp_flush", [](auto p, rng &r, int mode, tally &t) {
			compare<decltype(p), true>(r, mode, t);
		});
		both(v, "cmp_by_mask", [](auto p, rng &r, int mode, tally &t) {
			compare<decltype(p), false, true>(r, mode, t);
		});
		both(v, "sticky_run", [](auto p, rng &r, int mode, tally &t) {
			sticky_run<decltype(p)>(r, mode, t);
		});
		return v;
	}();
	return cases;
}

} // namespace fptest
