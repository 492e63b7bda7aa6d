// Operand generation where the hard cases dominate: zeros, denormals, the extreme normals,
// infinities and NaNs, values a few units in the last place apart, patterns that put a result
// exactly on or next to a rounding boundary, and results near the overflow and underflow
// thresholds and near the integer limits.
#pragma once

#include <utility>

#include "fptest.h"

namespace fptest {

template <class T>
class operands {
public:
	using B = typename T::bits;
	explicit operands(rng &r) : r_(r) {}

	// A k-bit tail that sits on or next to a rounding boundary at its top: 0, one half, just
	// below and just above one half, all ones, one unit, or random.
	B tail(int k)
	{
		if (k <= 0)
			return 0;
		const B ones = k >= int(sizeof(B) * 8) ? ~B(0) : (B(1) << k) - 1;
		const B half = B(1) << (k - 1);
		const B patterns[] = {0, half, half - 1, half | 1, ones, 1, B(r_.next()) & ones};
		return patterns[r_.below(7)];
	}

	// A fraction: a random, sparse, solid or empty head over a boundary tail of random length.
	B fraction()
	{
		int k = r_.range(0, T::frac);
		B head;
		switch (r_.below(4)) {
		case 0:
			head = B(r_.next());
			break;
		case 1:
			head = B(1) << r_.below(T::frac);
			break;
		case 2:
			head = ~B(0);
			break;
		default:
			head = 0;
			break;
		}
		return ((head << k) | tail(k)) & frac_mask<T>;
	}

	B make(int sign, unsigned biased, B frac)
	{
		return (sign ? sign_bit<T> : 0) | B(biased) << T::frac | (frac & frac_mask<T>);
	}
	// A normal value of unbiased exponent e (clamped to the normal range).
	B normal(int e, int sign)
	{
		e = e < T::emin ? T::emin : e > T::emax ? T::emax : e;
		return make(sign, unsigned(e + T::bias), fraction());
	}
	B normal(int e) { return normal(e, sign()); }
	int sign() { return int(r_.below(2)); }

	B denormal()
	{
		B f = fraction();
		return make(sign(), 0, f ? f : 1);
	}

	// A NaN of either kind (by this system's convention or the host's) with a random payload.
	B nan()
	{
		B f = B(r_.next()) & frac_mask<T>;
		if (r_.chance(50))
			f &= ~quiet_bit<T>;
		if (r_.chance(30))
			f = (f & quiet_bit<T>) | (B(1) << r_.below(T::frac - 1));
		return make(sign(), T::exp_field, f ? f : 1);
	}

	B special()
	{
		static constexpr int count = 11;
		const B magnitudes[count] = {
			0,                                               // zero
			1,                                               // smallest denormal
			frac_mask<T>,                                    // largest denormal
			B(1) << T::frac,                                 // smallest normal
			(B(T::exp_field - 1) << T::frac) | frac_mask<T>, // largest finite
			B(T::exp_field) << T::frac,                      // infinity
			B(T::bias) << T::frac,                           // one
			B(T::bias + 1) << T::frac,                       // two
			B(T::bias - 1) << T::frac,                       // one half
			(B(T::bias) << T::frac) | 1,                     // one plus an ulp
			(B(T::bias - 1) << T::frac) | frac_mask<T>,      // one minus an ulp
		};
		return magnitudes[r_.below(count)] | (sign() ? sign_bit<T> : 0);
	}

	// Any value, hard cases weighted.
	B value()
	{
		unsigned p = unsigned(r_.below(100));
		if (p < 12)
			return special();
		if (p < 17)
			return nan();
		if (p < 30)
			return denormal();
		if (p < 40)
			return normal(r_.range(T::emin, T::emin + T::frac + 2));
		if (p < 50)
			return normal(r_.range(T::emax - T::frac - 2, T::emax));
		if (p < 80)
			return normal(r_.range(-40, 40));
		return normal(r_.range(T::emin, T::emax));
	}

	// A value moved by up to 'ulps' units of its pattern, staying on its side of zero.
	B nudge(B x, int ulps)
	{
		int d = r_.range(-ulps, ulps);
		B mag = x & ~sign_bit<T>;
		if (d < 0 && mag < B(-d))
			return x;
		mag += B(int64_t(d));
		if (biased_exp<T>(mag) == T::exp_field)
			return x;
		return (x & sign_bit<T>) | mag;
	}

	int exp_of(B x)
	{
		unsigned b = biased_exp<T>(x);
		return b ? int(b) - T::bias : T::emin;
	}

	// A mantissa of few significant bits: products of two with exact_bits fraction bits are
	// exact.
	static constexpr int exact_bits = (T::frac - 1) / 2;
	B short_normal(int e, int bits)
	{
		B f = fraction();
		f &= ~((B(1) << (T::frac - bits)) - 1);
		return make(sign(), unsigned(e + T::bias), f);
	}

	std::pair<B, B> maybe_swap(B a, B b)
	{
		if (r_.chance(50))
			return {b, a};
		return {a, b};
	}

	// Addition: exponent distances around the guard, round and sticky positions, cancellation,
	// sums near overflow, tiny sums.
	std::pair<B, B> add_pair()
	{
		unsigned p = unsigned(r_.below(100));
		if (p < 6)
			return {special(), special()};
		if (p < 25)
			return {value(), value()};
		if (p < 60) {
			B x = r_.chance(70) ? normal(r_.range(-60, 60)) : value();
			int e = exp_of(x) - r_.range(0, T::frac + 4);
			return maybe_swap(x, e < T::emin ? denormal() : normal(e));
		}
		if (p < 75) {
			B x = r_.chance(80) ? normal(r_.range(T::emin, T::emax)) : denormal();
			return {x, nudge(x ^ (r_.chance(50) ? sign_bit<T> : 0), 4)};
		}
		if (p < 85) {
			int s = sign();
			return {normal(T::emax - int(r_.below(2)), s),
				normal(T::emax - int(r_.below(T::frac)), s)};
		}
		return {r_.chance(50) ? denormal() : normal(T::emin),
			r_.chance(50) ? denormal() : normal(T::emin)};
	}

	// Multiplication: products near the overflow and underflow thresholds, exact and halfway
	// products of short mantissas, multipliers next to one.
	std::pair<B, B> mul_pair()
	{
		unsigned p = unsigned(r_.below(100));
		if (p < 6)
			return {special(), special()};
		if (p < 20)
			return {value(), value()};
		int ex = r_.range(T::emin, T::emax);
		if (p < 40)
			return maybe_swap(normal(ex), normal(T::emax - ex + r_.range(-2, 1)));
		if (p < 65) {
			B x = r_.chance(20) ? denormal() : normal(ex);
			int ey = T::emin - exp_of(x) + r_.range(-T::frac - 3, 2);
			return maybe_swap(x, ey < T::emin ? denormal() : normal(ey));
		}
		if (p < 85) {
			int h = (T::frac + 1) / 2;
			return {short_normal(r_.range(-20, 20), h + int(r_.below(3))),
				short_normal(r_.range(-20, 20), h)};
		}
		return maybe_swap(value(), nudge(make(sign(), unsigned(T::bias), 0), 3));
	}

	// Division: quotients near the thresholds and quotients that are exact or one unit off.
	std::pair<B, B> div_pair()
	{
		unsigned p = unsigned(r_.below(100));
		if (p < 6)
			return {special(), special()};
		if (p < 20)
			return {value(), value()};
		int ey = r_.range(T::emin, T::emax);
		if (p < 35)
			return {normal(T::emax + ey + r_.range(-1, 1)), normal(ey)};
		if (p < 60) {
			B y = r_.chance(20) ? denormal() : normal(ey);
			int ex = T::emin + exp_of(y) + r_.range(-T::frac - 3, 2);
			return {ex < T::emin ? denormal() : normal(ex), y};
		}
		if (p < 85) {
			B y = short_normal(r_.range(-30, 30), exact_bits),
			  z = short_normal(r_.range(-30, 30), exact_bits);
			B x = from_host<T>(to_host<T>(y) * to_host<T>(z)); // exact: short mantissas
			return {nudge(x, 1), y};
		}
		B y = normal(r_.range(-30, 30));
		return {nudge(y, 3), y};
	}

	// Square root: exact squares and their neighbours, denormals, both exponent parities.
	B sqrt_operand()
	{
		unsigned p = unsigned(r_.below(100));
		if (p < 35)
			return value();
		if (p < 70) {
			B z = short_normal(r_.range(T::emin / 2 + 1, T::emax / 2 - 1), exact_bits) &
			      ~sign_bit<T>;
			return nudge(from_host<T>(to_host<T>(z) * to_host<T>(z)), 2);
		}
		if (p < 85)
			return denormal() & ~sign_bit<T>;
		return normal(r_.range(T::emin, T::emax), 0);
	}

	// Conversion to an integer: values whose exponent is near the integer widths and the
	// fraction width, with the bits below the binary point on or next to one half.
	B int_operand()
	{
		if (r_.chance(15))
			return value();
		static constexpr int centres[] = {0, 15, 31, 32, 63, 64, T::frac};
		int e = centres[r_.below(7)] + r_.range(-3, 2);
		if (e < 0 && r_.chance(50))
			e = r_.range(-3, 0);
		B x = normal(e);
		if (e >= 0 && e < T::frac && r_.chance(60)) {
			int below = T::frac - e;
			B mask = (B(1) << below) - 1;
			x = (x & ~mask) | tail(below);
		}
		return x;
	}

	// Double to single (T is the double): exponents near the single thresholds, and fractions
	// on or next to a single rounding boundary.
	B narrowing_operand()
	{
		unsigned p = unsigned(r_.below(100));
		if (p < 25)
			return value();
		if (p < 50)
			return normal(r_.range(-152, -124));
		if (p < 65)
			return normal(r_.range(125, 129));
		B x = normal(r_.range(-40, 40));
		constexpr int dropped = T::frac - 23;
		return (x & ~((B(1) << dropped) - 1)) | tail(dropped);
	}

private:
	rng &r_;
};

// Integers of 'width' bits for conversion to floating point: lengths across the whole range, low
// bits on or next to the rounding boundaries of both precisions, and the extreme values.
inline uint64_t integer_operand(rng &r, int width)
{
	if (r.chance(10)) {
		const uint64_t top = uint64_t(1) << (width - 1);
		const uint64_t extremes[] = {
			0, 1, ~uint64_t(0), 10, ~uint64_t(9), top, top - 1, top + 1};
		return extremes[r.below(8)];
	}
	int length = r.range(1, width);
	uint64_t m = uint64_t(1) << (length - 1);
	int k = r.range(0, length - 1);
	uint64_t head = r.next() & (m - 1);
	if (k > 0) {
		operands<DP> tails(r);
		head = (head >> k << k) | (tails.tail(k) & ((uint64_t(1) << k) - 1));
	}
	uint64_t v = m | head;
	return r.chance(50) ? 0 - v : v;
}

} // namespace fptest
