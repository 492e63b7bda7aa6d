// Comparison and the sign operations: neg, abs, copysign.
#include "ieee754int.h"

using namespace ieee754;

namespace {

// The exponent field sits above the fraction, so a larger pattern without its sign means a larger
// magnitude. Negating it for negative values restores their order: -2 gives -0x40000000, below -1
// at -0x3f800000.
template <class F>
long long ordering_key(const operand<F> &a)
{
	long long magnitude = (long long)(a.v.bits & ~sign_bit<F>);
	return a.s ? -magnitude : magnitude;
}

template <class F>
int cmp(typename F::value x, typename F::value y, int relations, bool sig)
{
	operand<F> a = unpack<F>(x), b = unpack<F>(y);
	// With the flush bit set, denormals become zeros before the keys are taken, and so compare
	// equal to zero.
	flush_operand(a);
	flush_operand(b);
	clearcx(); // the flush raises nothing here
	if (is_nan_class(a.c) || is_nan_class(b.c)) {
		// Unordered. The quiet conditions signal only a signalling NaN, the signalling ones
		// any NaN.
		if (sig || a.c == ieee754_class_snan || b.c == ieee754_class_snan)
			setcx(ieee754_invalid);
		if (relations & ieee754_cun)
			return 1;
		// A mask of equal alone answers 0 without a report, even if invalid was just raised.
		if (!(relations & (ieee754_clt | ieee754_cgt)))
			return 0;
		// Only the ordered test's answer goes through the report hook.
		const typename F::value operands[2] = {x, y};
		return ieee754si_xcpt(0, "fcmpf", operands);
	}
	// Patterns mapped to integers ordered like the values; +0 and -0 map to the same one.
	long long kx = ordering_key(a), ky = ordering_key(b);
	// The less bit is bit 0, so the masked value is already 0 or 1; the other two are shifted
	// down. For less-or-equal (3), equal keys give (3 >> 1) & 1 = 1 and a greater x gives (3 >> 2)
	// & 1 = 0.
	if (kx < ky)
		return relations & ieee754_clt;
	if (kx == ky)
		return (relations >> 1) & 1;
	return (relations >> 2) & 1;
}

template <class F>
typename F::value sign_op(typename F::value x, bool negate, const char *op)
{
	operand<F> a = unpack_operand<F>(x);
	if (a.c == ieee754_class_snan) {
		setcx(ieee754_invalid);
		return F::nanxcpt(default_nan<F>(), op, &x);
	}
	// A quiet NaN keeps its sign, even for abs.
	if (a.c == ieee754_class_qnan)
		return x;
	typename F::value r = a.v;
	if (negate)
		r.bits ^= sign_bit<F>;
	else
		r.bits &= ~sign_bit<F>;
	return F::xcpt(r, op, &x);
}

// Works on the bits alone: no class is looked at, so a signalling NaN passes through and the cause
// field stays empty.
template <class F>
typename F::value copysign(typename F::value x, typename F::value y)
{
	clearcx();
	return {(x.bits & ~sign_bit<F>) | (y.bits & sign_bit<F>)};
}

} // namespace

// The parameter is not called cmp because that would hide the template called here.
int ieee754sp_cmp(ieee754sp x, ieee754sp y, int cmp_relations, bool sig)
{
	return cmp<sp_format>(x, y, cmp_relations, sig);
}
int ieee754dp_cmp(ieee754dp x, ieee754dp y, int cmp_relations, bool sig)
{
	return cmp<dp_format>(x, y, cmp_relations, sig);
}

namespace {
// Less-or-equal (3) signals any NaN; equal alone (2) and unordered-or-less (9) do not.
constexpr bool mask_signals(int relations)
{
	return !(relations & ieee754_cun) && (relations & (ieee754_clt | ieee754_cgt));
}
} // namespace

int ieee754sp_cmp(ieee754sp x, ieee754sp y, int cmp_relations)
{
	return cmp<sp_format>(x, y, cmp_relations, mask_signals(cmp_relations));
}
int ieee754dp_cmp(ieee754dp x, ieee754dp y, int cmp_relations)
{
	return cmp<dp_format>(x, y, cmp_relations, mask_signals(cmp_relations));
}

ieee754sp ieee754sp_neg(ieee754sp x) { return sign_op<sp_format>(x, true, "neg"); }
ieee754dp ieee754dp_neg(ieee754dp x) { return sign_op<dp_format>(x, true, "neg"); }
ieee754sp ieee754sp_abs(ieee754sp x) { return sign_op<sp_format>(x, false, "abs"); }
ieee754dp ieee754dp_abs(ieee754dp x) { return sign_op<dp_format>(x, false, "abs"); }

ieee754sp ieee754sp_copysign(ieee754sp x, ieee754sp y) { return copysign<sp_format>(x, y); }
ieee754dp ieee754dp_copysign(ieee754dp x, ieee754dp y) { return copysign<dp_format>(x, y); }
