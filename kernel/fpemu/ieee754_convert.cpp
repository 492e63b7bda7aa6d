// Conversions between the two precisions and between floating point and 32- or 64-bit integers,
// signed and unsigned.
#include "ieee754int.h"

using namespace ieee754;

ieee754dp ieee754dp_fsp(ieee754sp x)
{
	operand<sp_format> a = unpack_operand<sp_format>(x);
	switch (a.c) {
	case ieee754_class_snan:
		setcx(ieee754_invalid);
		return ieee754dp_nanxcpt(default_nan<dp_format>(), "fsp", &x);
	case ieee754_class_qnan:
		return ieee754dp_nanxcpt(pack<dp_format>(a.s, dp_format::exp_field,
						 u64(x.bits & frac_mask<sp_format>) << 29),
			"fsp", &x);
	case ieee754_class_inf:
		return spcval<dp_format>(ieee754_spcval_pinfinity + a.s);
	case ieee754_class_zero:
		return spcval<dp_format>(ieee754_spcval_pzero + a.s);
	default:
		break;
	}
	normalise(a);
	return ieee754dp_xcpt(
		pack<dp_format>(a.s, unsigned(a.e + dp_format::bias), u64(a.m) << 29), "fsp", &x);
}

ieee754sp ieee754sp_fdp(ieee754dp x)
{
	operand<dp_format> a = unpack_operand<dp_format>(x);
	switch (a.c) {
	case ieee754_class_snan:
		setcx(ieee754_invalid);
		return ieee754sp_nanxcpt(default_nan<sp_format>(), "fdp", &x);
	case ieee754_class_qnan: {
		u32 frac = u32(x.bits >> 29) & frac_mask<sp_format>;
		ieee754sp r = frac ? pack<sp_format>(a.s, sp_format::exp_field, frac)
				   : default_nan<sp_format>();
		return ieee754sp_nanxcpt(r, "fdp", &x);
	}
	case ieee754_class_inf:
		return spcval<sp_format>(ieee754_spcval_pinfinity + a.s);
	case ieee754_class_zero:
		return spcval<sp_format>(ieee754_spcval_pzero + a.s);
	case ieee754_class_denormal: {
		// Far below the single range: zero, or the smallest denormal when rounding away
		// from zero.
		setcx(ieee754_underflow | ieee754_inexact);
		int rm = ieee754_getrm();
		bool away = a.s ? rm == ieee754_rd : rm == ieee754_ru;
		return ieee754sp_xcpt(
			spcval<sp_format>(
				(away ? ieee754_spcval_pmind : ieee754_spcval_pzero) + a.s),
			"fdp", &x);
	}
	default:
		break;
	}
	// The top 27 bits of the 53-bit mantissa, the other 26 as sticky.
	u32 m = u32(a.m >> 26) | ((a.m & ((u64(1) << 26) - 1)) != 0);
	return ieee754sp_xcpt(ieee754sp_format(a.s, a.e, m), "fdp", &x);
}

namespace {

// A value rounded to an integer by the status word's rounding mode, as sign and magnitude.
struct rounded {
	bool in_range; // false for an infinity, a NaN, or a magnitude of 2^width or more
	bool inexact;
	int sign;
	u64 magnitude;
};

template <class F>
rounded round_to_integer(typename F::value x, int width)
{
	operand<F> a = unpack_operand<F>(x);
	rounded r{true, false, a.s, 0};
	if (a.c == ieee754_class_zero)
		return r;
	if (a.c == ieee754_class_inf || is_nan_class(a.c) || a.e >= width) {
		r.in_range = false;
		return r;
	}
	normalise(a);
	u64 m = a.m;
	if (a.e >= F::frac_bits) {
		r.magnitude = m << (a.e - F::frac_bits);
		return r;
	}
	bool round, sticky;
	if (a.e < -1) {
		round = false;
		sticky = true;
	} else {
		int shift = F::frac_bits - a.e;
		r.magnitude = m >> shift;
		round = (m >> (shift - 1)) & 1;
		sticky = (m & ((u64(1) << (shift - 1)) - 1)) != 0;
	}
	bool up;
	switch (ieee754_getrm()) {
	case ieee754_rn:
		up = round && (sticky || (r.magnitude & 1));
		break;
	case ieee754_rz:
		up = false;
		break;
	case ieee754_rd:
		up = r.sign && (round || sticky);
		break;
	default:
		up = !r.sign && (round || sticky);
		break;
	}
	r.magnitude += up;
	r.inexact = round || sticky;
	return r;
}

// Signed conversion to 'width' bits; invalid gives 2^(width-1) - 1. The most negative value is
// representable: a value that rounds to exactly -2^(width-1) gives it, with inexact when it was
// not exact.
template <class F>
u64 to_signed(typename F::value x, int width)
{
	const u64 limit = u64(1) << (width - 1);
	rounded r = round_to_integer<F>(x, width);
	if (!r.in_range || r.magnitude > limit || (r.magnitude == limit && !r.sign)) {
		setcx(ieee754_invalid);
		return limit - 1;
	}
	if (r.inexact)
		setcx(ieee754_inexact);
	return r.sign ? 0 - r.magnitude : r.magnitude;
}

// Unsigned conversion to 'width' bits. A negative value converts as the signed conversion does;
// a NaN or a positive value that rounds to 2^width or more is invalid and gives all ones. (A
// positive value just below 2^31 that rounds up to 2^31 is in range.)
template <class F>
u64 to_unsigned(typename F::value x, int width)
{
	if (x.bits & sign_bit<F> && !is_nan_class(classify<F>(x.bits)))
		return to_signed<F>(x, width);
	const u64 all_ones = width == 64 ? ~u64(0) : (u64(1) << width) - 1;
	rounded r = round_to_integer<F>(x, width);
	if (!r.in_range || r.magnitude > all_ones) {
		setcx(ieee754_invalid);
		return all_ones;
	}
	if (r.inexact)
		setcx(ieee754_inexact);
	return r.magnitude;
}

template <class F>
int tint(typename F::value x)
{
	return ieee754si_xcpt(int(u32(to_signed<F>(x, 32))), F::tint_name, &x);
}

template <class F>
long long tlong(typename F::value x)
{
	return ieee754di_xcpt((long long)to_signed<F>(x, 64), F::tlong_name, &x);
}

template <class F>
unsigned tuns(typename F::value x)
{
	return unsigned(ieee754si_xcpt(int(u32(to_unsigned<F>(x, 32))), F::tint_name, &x));
}

template <class F>
unsigned long long tulong(typename F::value x)
{
	return (unsigned long long)ieee754di_xcpt(
		(long long)to_unsigned<F>(x, 64), F::tlong_name, &x);
}

// An integer given as sign and magnitude, rounded once to the precision: the magnitude is brought
// to the leading bit of a mantissa with its three extra bits, sticky on the way down.
template <class F>
typename F::value from_integer(int sign, u64 magnitude, const char *op, const void *operand)
{
	clearcx();
	if (magnitude == 0)
		return spcval<F>(ieee754_spcval_pzero);
	if (magnitude == 1)
		return spcval<F>(ieee754_spcval_pone + sign);
	if (magnitude == 10)
		return spcval<F>(ieee754_spcval_pten + sign);
	int e = lead_bit<F>;
	while (magnitude >> carry_bit<F>) {
		magnitude = (magnitude >> 1) | (magnitude & 1);
		e++;
	}
	while (!(magnitude >> lead_bit<F>)) {
		magnitude <<= 1;
		e--;
	}
	return F::xcpt(F::format(sign, e, typename F::mant(magnitude)), op, operand);
}

u64 magnitude_of(long long x) { return x < 0 ? 0 - (unsigned long long)x : (unsigned long long)x; }

} // namespace

int ieee754sp_tint(ieee754sp x) { return tint<sp_format>(x); }
int ieee754dp_tint(ieee754dp x) { return tint<dp_format>(x); }
long long ieee754sp_tlong(ieee754sp x) { return tlong<sp_format>(x); }
long long ieee754dp_tlong(ieee754dp x) { return tlong<dp_format>(x); }
unsigned ieee754sp_tuns(ieee754sp x) { return tuns<sp_format>(x); }
unsigned ieee754dp_tuns(ieee754dp x) { return tuns<dp_format>(x); }
unsigned long long ieee754sp_tulong(ieee754sp x) { return tulong<sp_format>(x); }
unsigned long long ieee754dp_tulong(ieee754dp x) { return tulong<dp_format>(x); }

ieee754sp ieee754sp_fint(int x)
{
	return from_integer<sp_format>(x < 0, magnitude_of(x), "fint", &x);
}
ieee754dp ieee754dp_fint(int x)
{
	return from_integer<dp_format>(x < 0, magnitude_of(x), "fint", &x);
}
ieee754sp ieee754sp_flong(long long x)
{
	return from_integer<sp_format>(x < 0, magnitude_of(x), "sp_flong", &x);
}
ieee754dp ieee754dp_flong(long long x)
{
	return from_integer<dp_format>(x < 0, magnitude_of(x), "dp_flong", &x);
}
// Unsigned inputs round once too, top bit set or not, so the result and its inexact are those of
// the exact value.
ieee754sp ieee754sp_funs(unsigned x) { return from_integer<sp_format>(0, x, "fint", &x); }
ieee754dp ieee754dp_funs(unsigned x) { return from_integer<dp_format>(0, x, "fint", &x); }
ieee754sp ieee754sp_fulong(unsigned long long x)
{
	return from_integer<sp_format>(0, x, "sp_flong", &x);
}
ieee754dp ieee754dp_fulong(unsigned long long x)
{
	return from_integer<dp_format>(0, x, "dp_flong", &x);
}
