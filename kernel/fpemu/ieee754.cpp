// The core of the IEEE 754 library: the status word, the special values, classification,
// rounding and packing of results, and the exception hooks with their report.
#include "ieee754int.h"

using namespace ieee754;

// Static storage starts it at zero: round to nearest, no flushing, no exception enabled and an
// empty cause field.
unsigned ieee754_csr;

// The order must match the ieee754_spcval_ indices, here and in the double table. The default NaN
// has bit 22 clear and the other fraction bits set, which makes it quiet under this system's
// convention.
const ieee754sp __ieee754sp_spcvals[ieee754_spcval_count] = {
	{0x00000000}, {0x80000000}, // +0, -0
	{0x3f800000}, {0xbf800000}, // +1, -1
	{0x41200000}, {0xc1200000}, // +10, -10
	{0x7f800000}, {0xff800000}, // +infinity, -infinity
	{0x7fbfffff},               // default NaN
	{0x7f7fffff}, {0xff7fffff}, // largest finite
	{0x00800000}, {0x80800000}, // smallest normal
	{0x00000001}, {0x80000001}, // smallest denormal
	{0x4f000000},               // 2^31
	{0x5f000000},               // 2^63
};

const ieee754dp __ieee754dp_spcvals[ieee754_spcval_count] = {
	{0x0000000000000000}, {0x8000000000000000}, // +0, -0
	{0x3ff0000000000000}, {0xbff0000000000000}, // +1, -1
	{0x4024000000000000}, {0xc024000000000000}, // +10, -10
	{0x7ff0000000000000}, {0xfff0000000000000}, // +infinity, -infinity
	{0x7ff7ffffffffffff},                       // default NaN
	{0x7fefffffffffffff}, {0xffefffffffffffff}, // largest finite
	{0x0010000000000000}, {0x8010000000000000}, // smallest normal
	{0x0000000000000001}, {0x8000000000000001}, // smallest denormal
	{0x41e0000000000000},                       // 2^31
	{0x43e0000000000000},                       // 2^63
};

int ieee754sp_class(ieee754sp x) { return classify<sp_format>(x.bits); }
int ieee754dp_class(ieee754dp x) { return classify<dp_format>(x.bits); }
int ieee754sp_isnan(ieee754sp x) { return is_nan_class(ieee754sp_class(x)); }
int ieee754dp_isnan(ieee754dp x) { return is_nan_class(ieee754dp_class(x)); }
// Tests the fraction bit alone without looking at the exponent: 1.5 (0x3fc00000) gives 1 too, so
// establish first that x is a NaN.
int ieee754sp_issnan(ieee754sp x) { return (x.bits >> 22) & 1; }
int ieee754dp_issnan(ieee754dp x) { return (x.bits >> 51) & 1; }

namespace {

// Expects the leading one of m at lead_bit and an unbiased e; the low three bits of m lie below
// the result's precision. The order matters: denormalise first so that rounding happens at the
// final bit position, then round, and test for overflow last because a rounding carry can raise e.
template <class F>
typename F::value format(int s, int e, typename F::mant m)
{
	using M = typename F::mant;
	constexpr int width = carry_bit<F>;
	if (e < F::emin) {
		if (flushing()) {
			// Tiny results go to zero, or to the smallest normal when rounding away
			// from zero.
			setcx(ieee754_underflow | ieee754_inexact);
			int rm = ieee754_getrm();
			if ((rm == ieee754_rd && s) || (rm == ieee754_ru && !s))
				return spcval<F>(ieee754_spcval_pmin + s);
			return spcval<F>(ieee754_spcval_pzero + s);
		}
		if (e == F::emin - 1 && (round_step(s, m) >> carry_bit<F>)) {
			// Rounds up to exactly the smallest normal: not tiny after rounding, so no
			// underflow.
			setcx(ieee754_inexact);
			// The carry moves back to lead_bit, and clearing the low three bits keeps the rounding
			// block below from rounding again or raising underflow.
			m = (round_step(s, m) >> 1) & ~M(7);
			e = F::emin;
		} else {
			int shift = F::emin - e;
			// A shift of width or more leaves only the sticky bit. M(1) stands for that and avoids
			// a shift beyond the size of the type; m stays nonzero, so the result still counts as
			// inexact.
			m = shift >= width ? M(1) : shift_right_sticky(m, shift);
			e = F::emin;
		}
	}
	if (m & 7) {
		setcx(ieee754_inexact);
		// Only a value denormalised above lacks the leading bit here, so this is tiny and inexact
		// together.
		if (!(m >> lead_bit<F>))
			setcx(ieee754_underflow);
		m = round_step(s, m);
		// An all-ones mantissa rounds up to the next power of two; halving it loses nothing and e
		// takes the factor. A denormal that rounds up needs no such step: it reaches lead_bit and
		// is packed below as the smallest normal.
		if (m >> carry_bit<F>) {
			m >>= 1;
			e++;
		}
	}
	m >>= 3;
	if (e > F::emax) {
		setcx(ieee754_overflow | ieee754_inexact);
		// Each mode picks the neighbour it rounds towards: toward minus infinity, a positive
		// overflow stops at the largest finite value while a negative one becomes -infinity.
		switch (ieee754_getrm()) {
		case ieee754_rn:
			return spcval<F>(ieee754_spcval_pinfinity + s);
		case ieee754_rz:
			return spcval<F>(ieee754_spcval_pmax + s);
		case ieee754_rd:
			return spcval<F>(s ? ieee754_spcval_ninfinity : ieee754_spcval_pmax);
		default:
			return spcval<F>(s ? ieee754_spcval_nmax : ieee754_spcval_pinfinity);
		}
	}
	if (m & hidden_bit<F>)
		return pack<F>(s, unsigned(e + F::bias), m);
	// Denormal or zero. An enabled underflow trap is taken even for an exact tiny result.
	if (enabled(ieee754_underflow))
		setcx(ieee754_underflow);
	return pack<F>(s, 0, m);
}

// The overload follows the result type, so report can be one template for all four kinds. Unsigned
// results have to be cast to the signed type of the same width first.
void store(ieee754_xcpt_record &rec, ieee754sp r) { rec.rv.sp = r; }
void store(ieee754_xcpt_record &rec, ieee754dp r) { rec.rv.dp = r; }
void store(ieee754_xcpt_record &rec, int r) { rec.rv.si = r; }
void store(ieee754_xcpt_record &rec, long long r) { rec.rv.di = r; }

template <class V>
void report(V r, int rt, const char *op, const void *operands)
{
	// The record lives on this stack frame, so ieee754_xcpt must not keep the pointer after it
	// returns.
	ieee754_xcpt_record rec{};
	rec.op = op;
	rec.rt = rt;
	store(rec, r);
	rec.operands = operands;
	ieee754_xcpt(&rec);
}

template <class V>
V result_hook(V r, int rt, const char *op, const void *operands)
{
	// The shift brings the enable field down to bit 0 with the sticky bits and rounding mode above
	// it; getcx is masked to five bits, so the AND drops those.
	if ((ieee754_csr >> ieee754_enable_shift) & ieee754_getcx())
		report(r, rt, op, operands);
	return r;
}

// Acts on a signalling x only. A caller that has already substituted the default NaN gets it
// straight back, without a report.
template <class F>
typename F::value nan_hook(typename F::value x, int rt, const char *op, const void *operands)
{
	if (classify<F>(x.bits) != ieee754_class_snan)
		return x;
	setcx(ieee754_invalid);
	if (enabled(ieee754_invalid)) {
		report(x, rt, op, operands);
		return x;
	}
	// Clearing the top fraction bit makes the NaN quiet. If no other fraction bit is set, the
	// pattern would turn into an infinity: 0x7fc00000 would become 0x7f800000, so the default NaN
	// is returned instead.
	x.bits &= ~(hidden_bit<F> >> 1);
	if (!(x.bits & frac_mask<F>))
		return default_nan<F>();
	return x;
}

template <class F>
typename F::value best_nan(typename F::value x, typename F::value y)
{
	// Signs are ignored and a tie gives y. A signalling NaN beats a quiet one because its top
	// fraction bit is set.
	return (x.bits & frac_mask<F>) > (y.bits & frac_mask<F>) ? x : y;
}

} // namespace

unsigned get_rounding(int sign, unsigned m) { return round_step(sign, m); }
unsigned long long get_rounding(int sign, unsigned long long m) { return round_step(sign, m); }

ieee754sp ieee754sp_format(int sign, int e, unsigned m) { return format<sp_format>(sign, e, m); }
ieee754dp ieee754dp_format(int sign, int e, unsigned long long m)
{
	return format<dp_format>(sign, e, m);
}

ieee754sp ieee754sp_xcpt(ieee754sp r, const char *op, const void *operands)
{
	return result_hook(r, ieee754_rt_sp, op, operands);
}
ieee754dp ieee754dp_xcpt(ieee754dp r, const char *op, const void *operands)
{
	return result_hook(r, ieee754_rt_dp, op, operands);
}
int ieee754si_xcpt(int r, const char *op, const void *operands)
{
	return result_hook(r, ieee754_rt_si, op, operands);
}
long long ieee754di_xcpt(long long r, const char *op, const void *operands)
{
	return result_hook(r, ieee754_rt_di, op, operands);
}

ieee754sp ieee754sp_nanxcpt(ieee754sp x, const char *op, const void *operands)
{
	return nan_hook<sp_format>(x, ieee754_rt_sp, op, operands);
}
ieee754dp ieee754dp_nanxcpt(ieee754dp x, const char *op, const void *operands)
{
	return nan_hook<dp_format>(x, ieee754_rt_dp, op, operands);
}

ieee754sp ieee754sp_bestnan(ieee754sp x, ieee754sp y) { return best_nan<sp_format>(x, y); }
ieee754dp ieee754dp_bestnan(ieee754dp x, ieee754dp y) { return best_nan<dp_format>(x, y); }

// Indexed by the record's rt with no range check, so the order must follow the ieee754_rt_
// numbering.
static const char *const rtnames[] = {"sp", "dp", "xp", "si", "di"};

// Only logs; the record is const and the hooks return their own value, so nothing here can change
// a result.
void ieee754_xcpt(const ieee754_xcpt_record *r)
{
	printk("floating point exception in \"%s\", type=%s\n", r->op, rtnames[r->rt]);
}
