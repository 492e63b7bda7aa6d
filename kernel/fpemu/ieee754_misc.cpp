// The utility operations of the library: finite, frexp, modf, logb, scalb and ldexp, the double
// floor, ceil and trunc, and the debug dumps.
#include "ieee754int.h"

using namespace ieee754;

namespace {

// F::value is a non-deduced context, so every caller names the format explicitly, as in
// frexp<sp_format>(x, eptr).
template <class F>
using value_t = typename F::value;

template <class F>
bool is_special(const operand<F> &a)
{
	return a.c == ieee754_class_zero || a.c == ieee754_class_inf || is_nan_class(a.c);
}

template <class F>
int finite(value_t<F> x)
{
	clearcx();
	// An all-ones exponent field means infinity or NaN; zeros and denormals therefore count as
	// finite. The mask also drops the sign bit left above the field.
	return (unsigned(x.bits >> F::frac_bits) & F::exp_field) != F::exp_field;
}

// The fraction in [0.5, 1) with x's sign; exact.
template <class F>
value_t<F> frexp(value_t<F> x, int *eptr)
{
	clearcx();
	operand<F> a = unpack<F>(x);
	if (is_special(a)) {
		*eptr = 0;
		return x;
	}
	// Gives a denormal a leading one, so one path serves all finite nonzero values. For 8.0, a.e
	// is 3: *eptr becomes 4 and the exponent field bias - 1 makes the fraction 0.5.
	normalise(a);
	*eptr = a.e + 1;
	return pack<F>(a.s, F::bias - 1, a.m);
}

// Split into integer and fractional part, both with x's sign; exact.
template <class F>
value_t<F> modf(value_t<F> x, value_t<F> *ip)
{
	using B = typename F::bits;
	clearcx();
	operand<F> a = unpack<F>(x);
	// Indexing by the sign picks the zero of x's sign, so -3.0 splits into -3.0 and -0.0.
	const value_t<F> zero = spcval<F>(ieee754_spcval_pzero + a.s);
	if (is_special(a)) {
		*ip = x;
		return x;
	}
	if (a.e < 0) { // every denormal included
		*ip = zero;
		return x;
	}
	if (a.e >= F::frac_bits) {
		*ip = x;
		return zero;
	}
	// Masks the mantissa bits worth less than one. For the double 5.75, a.e is 2 and the low 50
	// bits are masked: *ip is 5.0 and f holds 0.75.
	const B below_one = (B(1) << (F::frac_bits - a.e)) - 1;
	*ip = {x.bits & ~below_one};
	B f = a.m & below_one;
	if (f == 0)
		return zero;
	int e = a.e;
	// Ends only because f is nonzero here. In the 5.75 example three shifts take e from 2 to -1,
	// giving 1.5 * 2^-1. At most frac_bits shifts are needed, so the packed exponent stays in the
	// normal range.
	while (!(f & hidden_bit<F>)) {
		f <<= 1;
		e--;
	}
	return pack<F>(a.s, unsigned(e + F::bias), f);
}

template <class F>
value_t<F> logb(value_t<F> x)
{
	operand<F> a = unpack_operand<F>(x);
	switch (a.c) {
	case ieee754_class_zero:
		return spcval<F>(ieee754_spcval_ninfinity);
	case ieee754_class_inf:
		return spcval<F>(ieee754_spcval_pinfinity);
	case ieee754_class_qnan:
		return x;
	case ieee754_class_snan:
		return F::nanxcpt(x, "logb", &x);
	default:
		break;
	}
	// Without this a denormal would report emin; the smallest double denormal gives -1074.
	normalise(a);
	return F::fint(a.e);
}

template <class F>
value_t<F> scalb(value_t<F> x, int n)
{
	// Keeps both arguments together so that a report can point at them; the pointer is good only
	// during this call.
	const struct {
		value_t<F> x;
		int n;
	} operands = {x, n};
	operand<F> a = unpack_operand<F>(x);
	if (a.c == ieee754_class_snan)
		return F::nanxcpt(x, "scalb", &operands);
	// a.v rather than x, so a denormal flushed by unpack_operand comes back as zero.
	if (is_special(a))
		return a.v;
	normalise(a);
	// Beyond this the result is an overflow or an underflow to the last bit anyway; the bound
	// keeps e + n inside int.
	constexpr int bound = 1 << 14;
	n = n > bound ? bound : n < -bound ? -bound : n;
	// The shift makes room for the guard, round and sticky bits, zero at first. format must run
	// before xcpt, which tests the cause bits it raises.
	return F::xcpt(F::format(a.s, a.e + n, a.m << 3), "scalb", &operands);
}

// Debug dump, each piece through printk.
template <class F>
void dump_fraction(value_t<F> x)
{
	for (int i = F::frac_bits - 1; i >= 0; i--)
		printk("%c", ((x.bits >> i) & 1) ? '1' : '0');
}

template <class F>
value_t<F> dump(value_t<F> x)
{
	// This wipes the cause field, so a dump placed after an operation loses that operation's
	// causes.
	clearcx();
	operand<F> a = unpack<F>(x);
	const char sign = a.s ? '-' : '+';
	printk("\t=");
	switch (a.c) {
	case ieee754_class_snan:
	case ieee754_class_qnan:
		printk("Nan %c", sign);
		dump_fraction<F>(x);
		printk("\n");
		return x;
	case ieee754_class_inf:
		printk("%cInfinity", sign);
		break;
	case ieee754_class_zero:
		printk("%cZero", sign);
		break;
	case ieee754_class_denormal:
		printk("%c0.", sign);
		dump_fraction<F>(x);
		printk("e%d", a.e);
		break;
	case ieee754_class_normal:
		printk("%c1.", sign);
		dump_fraction<F>(x);
		printk("e%d", a.e);
		break;
	default:
		printk("Illegal/Unknown IEEE754 value class");
		break;
	}
	printk("\n");
	return x;
}

} // namespace

int ieee754sp_finite(ieee754sp x) { return finite<sp_format>(x); }
int ieee754dp_finite(ieee754dp x) { return finite<dp_format>(x); }
ieee754sp ieee754sp_frexp(ieee754sp x, int *eptr) { return frexp<sp_format>(x, eptr); }
ieee754dp ieee754dp_frexp(ieee754dp x, int *eptr) { return frexp<dp_format>(x, eptr); }
ieee754sp ieee754sp_modf(ieee754sp x, ieee754sp *ip) { return modf<sp_format>(x, ip); }
ieee754dp ieee754dp_modf(ieee754dp x, ieee754dp *ip) { return modf<dp_format>(x, ip); }
ieee754sp ieee754sp_logb(ieee754sp x) { return logb<sp_format>(x); }
ieee754dp ieee754dp_logb(ieee754dp x) { return logb<dp_format>(x); }
ieee754sp ieee754sp_scalb(ieee754sp x, int n) { return scalb<sp_format>(x, n); }
ieee754dp ieee754dp_scalb(ieee754dp x, int n) { return scalb<dp_format>(x, n); }
// Being scalb itself, ldexp is also reported under the name "scalb".
ieee754sp ieee754sp_ldexp(ieee754sp x, int n) { return scalb<sp_format>(x, n); }
ieee754dp ieee754dp_ldexp(ieee754dp x, int n) { return scalb<dp_format>(x, n); }

ieee754dp ieee754dp_trunc(ieee754dp x)
{
	ieee754dp ip;
	ieee754dp_modf(x, &ip);
	return ip;
}

ieee754dp ieee754dp_floor(ieee754dp x)
{
	ieee754dp ip;
	ieee754dp f = ieee754dp_modf(x, &ip);
	// For -2.5, ip is -2 and f is -0.5, giving -3. A nonzero f implies |ip| < 2^52, so subtracting
	// one is exact. An integer leaves a signed zero in f, which is not less than zero.
	if (ieee754dp_cmp(f, spcval<dp_format>(ieee754_spcval_pzero), ieee754_clt, true))
		return ieee754dp_sub(ip, spcval<dp_format>(ieee754_spcval_pone));
	return ip;
}

ieee754dp ieee754dp_ceil(ieee754dp x)
{
	ieee754dp ip;
	ieee754dp f = ieee754dp_modf(x, &ip);
	// The mirror of floor: 2.5 gives 3, while -0.5 keeps ip, which is -0.0.
	if (ieee754dp_cmp(f, spcval<dp_format>(ieee754_spcval_pzero), ieee754_cgt, true))
		return ieee754dp_add(ip, spcval<dp_format>(ieee754_spcval_pone));
	return ip;
}

ieee754sp ieee754sp_dump(const char *label, ieee754sp x)
{
	printk("%s=", label);
	printk("<%08x>\n", x.bits);
	return dump<sp_format>(x);
}

ieee754dp ieee754dp_dump(const char *label, ieee754dp x)
{
	printk("%s", label);
	// Printed as two 32-bit words, high word first, to suit %x.
	printk("<%08x,%08x>\n", unsigned(x.bits >> 32), unsigned(x.bits));
	return dump<dp_format>(x);
}
