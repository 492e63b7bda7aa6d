// Square root: bit by bit on the pattern for single precision; for double precision an initial
// approximation refined with this library's own double operations, with a final correction done
// in rounding toward zero.
#include "ieee754int.h"

using namespace ieee754;

namespace {

// The special cases, common to both precisions. Returns true with the result in r when x is
// settled without computing.
template <class F>
bool sqrt_special(typename F::value x, typename F::value &r)
{
	operand<F> a = unpack_operand<F>(x);
	if (a.c == ieee754_class_zero || a.c == ieee754_class_qnan ||
		(a.c == ieee754_class_inf && !a.s)) {
		r = a.v;
		return true;
	}
	if (a.s || a.c == ieee754_class_snan) {
		setcx(ieee754_invalid);
		r = F::nanxcpt(default_nan<F>(), "sqrt", &x);
		return true;
	}
	return false;
}

// Corrections of the initial approximation, indexed by (k >> 15) & 31.
constexpr u32 table[32] = {0, 1204, 3062, 5746, 9193, 13348, 18162, 23592, 29598, 36145, 43202,
	50740, 58733, 67158, 75992, 85215, 83599, 71378, 60428, 50647, 41945, 34246, 27478, 21581,
	16499, 12183, 8588, 5674, 3403, 1742, 661, 130};

constexpr u64 exp_one = u64(1) << 52; // one in the exponent field

u32 hi(ieee754dp x) { return u32(x.bits >> 32); }
ieee754dp with_hi(u32 h, u32 lo) { return {u64(h) << 32 | lo}; }

} // namespace

ieee754sp ieee754sp_sqrt(ieee754sp x)
{
	ieee754sp r;
	if (sqrt_special<sp_format>(x, r))
		return r;

	u32 ix = x.bits;
	int m = int(ix >> 23);
	if (m == 0) {
		int i = 0;
		while (!(ix & 0x00800000)) {
			ix <<= 1;
			i++;
		}
		m = 1 - i;
	}
	m -= 127;
	ix = (ix & 0x007fffff) | 0x00800000;
	if (m & 1)
		ix += ix;
	m >>= 1;
	ix += ix;

	u32 q = 0, s = 0;
	for (u32 bit = 0x01000000; bit; bit >>= 1) {
		u32 t = s + bit;
		if (ix >= t) {
			s = t + bit;
			ix -= t;
			q += bit;
		}
		ix += ix;
	}
	if (ix != 0) {
		setcx(ieee754_inexact);
		int rm = ieee754_getrm();
		if (rm == ieee754_rn)
			q += q & 1;
		else if (rm == ieee754_ru)
			q += 2;
	}
	r.bits = (q >> 1) + 0x3f000000 + (u32(m) << 23);
	return ieee754sp_xcpt(r, "sqrt", &x);
}

ieee754dp ieee754dp_sqrt(ieee754dp x)
{
	ieee754dp r;
	if (sqrt_special<dp_format>(x, r))
		return r;

	operand<dp_format> a = unpack<dp_format>(x);
	normalise(a);

	// The internal operations run to nearest with no inexact trap; their exceptions never reach
	// the caller, who sees the saved word plus inexact when the root is inexact.
	const unsigned saved = ieee754_csr;
	constexpr unsigned inexact_enable = ieee754_inexact << ieee754_enable_shift;
	constexpr unsigned inexact_sticky = ieee754_inexact << ieee754_sticky_shift;
	ieee754_csr &= ~(inexact_enable | inexact_sticky);
	ieee754_setrm(ieee754_rn);

	// Scale into a range where the intermediate squares cannot overflow or underflow.
	int e = a.e, scale = 0;
	if (e > 512) {
		e -= 512;
		scale = 256;
	} else if (e < -512) {
		e += 512;
		scale = -256;
	}
	const ieee754dp xs = pack<dp_format>(0, unsigned(e + 1023), a.m);

	// An approximation to about 8 bits, then to about 17.
	u32 k = (hi(xs) >> 1) + 0x1ff80000;
	ieee754dp y = with_hi(k - table[(k >> 15) & 31], u32(xs.bits));
	ieee754dp t = ieee754dp_div(xs, y);
	y = ieee754dp_add(y, t);
	y = with_hi(hi(y) - 0x00100006, 0);

	// One more step to about 53 bits: y + 2(x - y^2)y / (3y^2 + x).
	t = ieee754dp_mul(y, y);
	ieee754dp t3 = ieee754dp_add({t.bits + exp_one}, t);
	ieee754dp u = ieee754dp_mul(ieee754dp_sub(xs, t), y);
	ieee754dp w = ieee754dp_add(t3, xs);
	ieee754dp q = ieee754dp_div(u, w);
	q.bits += exp_one;
	y = ieee754dp_add(y, q);

	// Final correction from the chopped quotient x / y.
	ieee754_setrm(ieee754_rz);
	ieee754_csr &= ~inexact_sticky;
	t = ieee754dp_div(xs, y);
	unsigned status = saved;
	if (!(ieee754_csr & inexact_sticky)) {
		if (t.bits == y.bits) {
			ieee754_csr = saved;
			r.bits = y.bits + (u64(scale) << 52);
			return ieee754dp_xcpt(r, "sqrt", &x);
		}
		t.bits -= 1;
	}
	status |= ieee754_inexact << ieee754_cause_shift | inexact_sticky;
	switch (saved >> ieee754_rm_shift & 3) {
	case ieee754_rn:
		t.bits += 1;
		break;
	case ieee754_ru:
		y.bits += 1;
		t.bits += 1;
		break;
	default:
		break;
	}
	y = ieee754dp_add(y, t); // still rounding toward zero
	ieee754_csr = status;
	r.bits = y.bits + (u64(scale - 1) << 52);
	return ieee754dp_xcpt(r, "sqrt", &x);
}
