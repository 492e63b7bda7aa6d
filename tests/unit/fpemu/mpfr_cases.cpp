// The library against MPFR, a second correctly rounded reference: arithmetic and square root
// (subnormal results included), the flush bit's own behaviour, and the conversions the host has
// no instruction for (unsigned 64-bit to floating point, floating point to unsigned).
#include <cstdint> // before mpfr.h: declares its intmax_t functions

#include <mpfr.h>

#include "checks.h"

namespace fptest {
namespace {

// MPFR emulating a binary format: p-bit precision for every result, and for the final rounding
// the exponent range under which mpfr_subnormalize gives the format's denormals.
template <class T>
struct mp_format;
template <>
struct mp_format<SP> {
	static constexpr int precision = 24, emin = -148, emax = 128;
	static void set(mpfr_t v, uint32_t b) { mpfr_set_flt(v, to_host<SP>(b), MPFR_RNDN); }
	static uint64_t get(const mpfr_t v) { return from_host<SP>(mpfr_get_flt(v, MPFR_RNDN)); }
};
template <>
struct mp_format<DP> {
	static constexpr int precision = 53, emin = -1073, emax = 1024;
	static void set(mpfr_t v, uint64_t b) { mpfr_set_d(v, to_host<DP>(b), MPFR_RNDN); }
	static uint64_t get(const mpfr_t v) { return from_host<DP>(mpfr_get_d(v, MPFR_RNDN)); }
};

class mp {
public:
	explicit mp(int precision) { mpfr_init2(v_, precision); }
	~mp() { mpfr_clear(v_); }
	mp(const mp &) = delete;
	mp &operator=(const mp &) = delete;
	operator mpfr_ptr() { return v_; }

private:
	mpfr_t v_;
};

mpfr_rnd_t mp_mode(int mode)
{
	static const mpfr_rnd_t modes[mode_count] = {MPFR_RNDN, MPFR_RNDZ, MPFR_RNDD, MPFR_RNDU};
	return modes[mode];
}

// The correctly rounded outcome in the format of what compute(u, rnd) puts into u (a p-bit
// variable, unbounded exponent) with its ternary value. Tininess is taken after rounding, as in
// the library: a result is tiny when, rounded to the format's precision with an unbounded
// exponent, it lies below the smallest normal; underflow is tiny and inexact.
template <class T, class Compute>
outcome round_to_format(int mode, Compute compute)
{
	using M = mp_format<T>;
	const mpfr_rnd_t rnd = mp_mode(mode);
	mp u(M::precision);
	mpfr_clear_flags();
	int ternary = compute(u, rnd);
	if (mpfr_nan_p(u))
		return {T::default_nan, ieee754_invalid};
	unsigned flags = mpfr_divby0_p() ? ieee754_zerodiv : 0;
	// MPFR exponents: |u| lies in [2^(exp-1), 2^exp).
	const bool tiny = mpfr_regular_p(u) && mpfr_get_exp(u) <= T::emin;
	const bool overflow = mpfr_regular_p(u) && mpfr_get_exp(u) > T::emax + 1;
	const mpfr_exp_t old_emin = mpfr_get_emin(), old_emax = mpfr_get_emax();
	mpfr_set_emin(M::emin);
	mpfr_set_emax(M::emax);
	ternary = mpfr_check_range(u, ternary, rnd);
	ternary = mpfr_subnormalize(u, ternary, rnd);
	mpfr_set_emin(old_emin);
	mpfr_set_emax(old_emax);
	if (ternary)
		flags |= ieee754_inexact;
	if (tiny && ternary)
		flags |= ieee754_underflow;
	if (overflow)
		flags |= ieee754_overflow;
	return {M::get(u), flags};
}

// x op y (or op x) into v, rounded by rnd; returns the ternary value.
template <class T>
int compute(op o, mpfr_ptr v, typename T::bits x, typename T::bits y, mpfr_rnd_t rnd)
{
	mp a(T::frac + 1), b(T::frac + 1);
	mp_format<T>::set(a, x);
	mp_format<T>::set(b, y);
	switch (o) {
	case op::add:
		return mpfr_add(v, a, b, rnd);
	case op::sub:
		return mpfr_sub(v, a, b, rnd);
	case op::mul:
		return mpfr_mul(v, a, b, rnd);
	case op::div:
		return mpfr_div(v, a, b, rnd);
	default:
		return mpfr_sqrt(v, a, rnd);
	}
}

template <class T>
outcome reference(op o, typename T::bits x, typename T::bits y, int mode)
{
	return round_to_format<T>(
		mode, [&](mpfr_ptr u, mpfr_rnd_t rnd) { return compute<T>(o, u, x, y, rnd); });
}

// NaN operands carry no payload in MPFR; the host comparison and its NaN rule cover them.
template <class T>
void arith(op o, rng &r, int mode, tally &t)
{
	operands<T> g(r);
	auto [x, y] = draw(o, g);
	if (is_nan<T>(x))
		x = g.denormal();
	if (is_nan<T>(y))
		y = g.denormal();
	const outcome got = lib_arith<T>(o, x, y, mode);
	const outcome want = reference<T>(o, x, y, mode);
	t.check(got == want, describe_arith<T>(o, "", mode, x, y, got, want));
}

// Rule, the flush bit (not compared with the host, whose flush-to-zero differs): a denormal
// operand reads as the zero of its sign and raises inexact; a result whose exact value is not
// zero but below the smallest normal (tininess before rounding) becomes the zero of its sign,
// or the smallest normal of its sign when rounding away from zero, with underflow and inexact;
// every other result is the correctly rounded one.
template <class T>
typename T::bits flushed(typename T::bits b, unsigned &flags)
{
	if (!is_denormal<T>(b))
		return b;
	flags |= ieee754_inexact;
	return b & sign_bit<T>;
}

template <class T>
void arith_flush(op o, rng &r, int mode, tally &t)
{
	operands<T> g(r);
	auto [x, y] = draw(o, g);
	if (has_nan<T>(o, x, y))
		return;
	const outcome got = lib_arith<T>(o, x, y, mode, true);

	unsigned pre = 0;
	typename T::bits fx = flushed<T>(x, pre), fy = is_binary(o) ? flushed<T>(y, pre) : y;
	outcome want = reference<T>(o, fx, fy, mode);
	want.flags |= pre;
	// Rounded toward zero, a non-zero value keeps its side of 2^emin (a power of two is
	// representable at any precision, and MPFR's exponent is unbounded).
	mp exact(T::frac + 1);
	compute<T>(o, exact, fx, fy, MPFR_RNDZ);
	if (mpfr_regular_p(exact) && mpfr_get_exp(exact) <= T::emin) {
		const int s = mpfr_signbit(exact) ? 1 : 0;
		const bool away = s ? mode == ieee754_rd : mode == ieee754_ru;
		const typename T::bits min_normal = typename T::bits(1) << T::frac;
		want = {(s ? sign_bit<T> : 0) | (away ? min_normal : 0),
			pre | ieee754_underflow | ieee754_inexact};
	}
	t.check(got == want, describe_arith<T>(o, " flushing", mode, x, y, got, want));
}

// Unsigned 64-bit integer to floating point: one correct rounding.
template <class T>
void from_u64(rng &r, int mode, tally &t)
{
	const uint64_t x = integer_operand(r, 64);
	set_lib_mode(mode);
	const outcome got{T::fulong(x).bits, ieee754_getcx()};
	const outcome want = round_to_format<T>(
		mode, [&](mpfr_ptr u, mpfr_rnd_t rnd) { return mpfr_set_uj(u, x, rnd); });
	t.check(got == want,
		describe(std::string(T::name) + " fulong", mode, {x}, 64, got, want, T::total));
}

// Rule, the unsigned conversions (the host has no instruction for them): a negative value
// converts as the signed conversion does (the rounded value in two's complement, invalid below
// -2^(w-1) with the largest signed value); a positive value is in range when it rounds to at most
// 2^w - 1, else invalid with all ones; a NaN is invalid with all ones.
template <class T, int W>
void to_unsigned(rng &r, int mode, tally &t)
{
	const typename T::bits x = operands<T>(r).int_operand();
	set_lib_mode(mode);
	const uint64_t lib_result = W == 32 ? T::tuns({x}) : T::tulong({x});
	const outcome got{lib_result, ieee754_getcx()};

	const uint64_t all_ones = W == 32 ? 0xffffffffu : ~uint64_t(0);
	const uint64_t signed_max = (uint64_t(1) << (W - 1)) - 1;
	const bool negative = (x & sign_bit<T>)&&!is_nan<T>(x);
	outcome want{negative ? signed_max : all_ones, ieee754_invalid};
	if (!is_nan<T>(x) && biased_exp<T>(x) != T::exp_field) {
		mp v(T::frac + 1), n(2 * W);
		mp_format<T>::set(v, x);
		const unsigned inexact = mpfr_rint(n, v, mp_mode(mode)) ? ieee754_inexact : 0;
		if (negative && mpfr_cmp_si_2exp(n, -1, W - 1) >= 0)
			want = {uint64_t(mpfr_get_sj(n, MPFR_RNDN)) & all_ones, inexact};
		else if (!negative && mpfr_cmp_ui_2exp(n, 1, W) < 0)
			want = {mpfr_get_uj(n, MPFR_RNDN), inexact};
	}
	const std::string what = std::string(T::name) + (W == 32 ? " tuns" : " tulong");
	t.check(got == want, describe(what, mode, {x}, T::total, got, want, W));
}

// Double to single, correctly rounded; under the flush bit by the flush rule above (a double
// denormal reads as zero, with inexact only).
template <bool Flush>
void narrow(rng &r, int mode, tally &t)
{
	const uint64_t x = operands<DP>(r).narrowing_operand();
	if (is_nan<DP>(x))
		return;
	set_lib_mode(mode, Flush);
	const outcome got{ieee754sp_fdp({x}).bits, ieee754_getcx()};
	outcome want = round_to_format<SP>(mode,
		[&](mpfr_ptr u, mpfr_rnd_t rnd) { return mpfr_set_d(u, to_host<DP>(x), rnd); });
	const int s = int(x >> 63);
	const bool away = s ? mode == ieee754_rd : mode == ieee754_ru;
	if (Flush && is_denormal<DP>(x)) {
		want = {uint64_t(s) << 31, ieee754_inexact};
	} else if (Flush && biased_exp<DP>(x) != 0 &&
		   int(biased_exp<DP>(x)) - DP::bias < SP::emin) {
		want = {uint64_t(s) << 31 | (away ? 0x00800000u : 0),
			ieee754_underflow | ieee754_inexact};
	}
	t.check(got == want,
		describe(Flush ? "fdp flushing" : "fdp", mode, {x}, 64, got, want, 32));
}

} // namespace

const std::vector<check_case> &mpfr_cases()
{
	static const std::vector<check_case> cases = [] {
		std::vector<check_case> v;
		for (op o : arith_ops) {
			both(v, op_name(o), [o](auto p, rng &r, int mode, tally &t) {
				arith<decltype(p)>(o, r, mode, t);
			});
			both(v, std::string(op_name(o)) + "_flush",
				[o](auto p, rng &r, int mode, tally &t) {
					arith_flush<decltype(p)>(o, r, mode, t);
				});
		}
		both(v, "fulong", [](auto p, rng &r, int mode, tally &t) {
			from_u64<decltype(p)>(r, mode, t);
		});
		both(v, "tuns", [](auto p, rng &r, int mode, tally &t) {
			to_unsigned<decltype(p), 32>(r, mode, t);
		});
		both(v, "tulong", [](auto p, rng &r, int mode, tally &t) {
			to_unsigned<decltype(p), 64>(r, mode, t);
		});
		v.push_back({"fdp", narrow<false>});
		v.push_back({"fdp_flush", narrow<true>});
		return v;
	}();
	return cases;
}

} // namespace fptest
