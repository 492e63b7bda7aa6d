// The host FPU (x86-64 SSE) as an oracle. Each operation is one instruction in an asm statement,
// so the compiler can neither fold it nor move it away from the flag reads around it; the
// rounding mode and the flags go through <cfenv>.
#pragma once

#include <cfenv>
#include <cstdint>

#if !defined(__x86_64__)
#error "the host oracle is x86-64 SSE"
#endif

namespace fptest::host {

inline void clear_flags() { std::feclearexcept(FE_ALL_EXCEPT); }

// The operand side of the library's flush bit on the host: MXCSR's denormals-are-zero bit, under
// which every SSE instruction reads a denormal source as the zero of its sign and raises nothing
// for it. Set for the life of the guard.
class denormals_are_zero {
public:
	denormals_are_zero() { set(true); }
	~denormals_are_zero() { set(false); }
	denormals_are_zero(const denormals_are_zero &) = delete;
	denormals_are_zero &operator=(const denormals_are_zero &) = delete;

private:
	static constexpr unsigned daz = 1u << 6;
	static void set(bool on)
	{
		unsigned csr;
		asm volatile("stmxcsr %0" : "=m"(csr));
		csr = on ? csr | daz : csr & ~daz;
		asm volatile("ldmxcsr %0" : : "m"(csr) : "memory");
	}
};

// The five flags in the library's bit order.
inline unsigned read_flags()
{
	int f = std::fetestexcept(FE_ALL_EXCEPT);
	return (f & FE_INEXACT ? 0x01 : 0) | (f & FE_UNDERFLOW ? 0x02 : 0) |
	       (f & FE_OVERFLOW ? 0x04 : 0) | (f & FE_DIVBYZERO ? 0x08 : 0) |
	       (f & FE_INVALID ? 0x10 : 0);
}

#define FPTEST_BINARY(name, insn_s, insn_d)                                                        \
	inline float name(float a, float b)                                                        \
	{                                                                                          \
		asm volatile(insn_s " %1, %0" : "+x"(a) : "x"(b) : "memory");                      \
		return a;                                                                          \
	}                                                                                          \
	inline double name(double a, double b)                                                     \
	{                                                                                          \
		asm volatile(insn_d " %1, %0" : "+x"(a) : "x"(b) : "memory");                      \
		return a;                                                                          \
	}
FPTEST_BINARY(add, "addss", "addsd")
FPTEST_BINARY(sub, "subss", "subsd")
FPTEST_BINARY(mul, "mulss", "mulsd")
FPTEST_BINARY(div, "divss", "divsd")
#undef FPTEST_BINARY

#define FPTEST_UNARY(name, to, from, insn)                                                         \
	inline to name(from a)                                                                     \
	{                                                                                          \
		to r;                                                                              \
		asm volatile(insn " %1, %0" : "=x"(r) : "x"(a) : "memory");                        \
		return r;                                                                          \
	}
FPTEST_UNARY(sqrt, float, float, "sqrtss")
FPTEST_UNARY(sqrt, double, double, "sqrtsd")
FPTEST_UNARY(widen, double, float, "cvtss2sd")
FPTEST_UNARY(narrow, float, double, "cvtsd2ss")
#undef FPTEST_UNARY

// Conversions to integers in the current rounding mode (not the truncating forms).
template <class I, class F>
inline I to_int(F a)
{
	I r;
	if constexpr (sizeof(F) == 4)
		asm volatile("cvtss2si %1, %0" : "=r"(r) : "x"(a) : "memory");
	else
		asm volatile("cvtsd2si %1, %0" : "=r"(r) : "x"(a) : "memory");
	return r;
}

template <class F, class I>
inline F from_int(I a)
{
	F r = 0;
	if constexpr (sizeof(F) == 4)
		asm volatile("cvtsi2ss %1, %0" : "+x"(r) : "r"(a) : "memory");
	else
		asm volatile("cvtsi2sd %1, %0" : "+x"(r) : "r"(a) : "memory");
	return r;
}

// The relation of a to b as a mask bit: 1 less, 2 equal, 4 greater, 8 unordered. The signalling
// form (comis) raises invalid for any NaN, the quiet form (ucomis) only for the host's
// signalling NaNs.
template <class F>
inline int compare(F a, F b, bool signalling)
{
	bool z, p, c;
#define FPTEST_COMPARE(insn)                                                                       \
	asm volatile(insn " %[b], %[a]"                                                            \
		     : "=@ccz"(z), "=@ccp"(p), "=@ccc"(c)                                          \
		     : [a] "x"(a), [b] "x"(b)                                                      \
		     : "memory")
	if constexpr (sizeof(F) == 4) {
		if (signalling)
			FPTEST_COMPARE("comiss");
		else
			FPTEST_COMPARE("ucomiss");
	} else {
		if (signalling)
			FPTEST_COMPARE("comisd");
		else
			FPTEST_COMPARE("ucomisd");
	}
#undef FPTEST_COMPARE
	if (p)
		return 8;
	if (c)
		return 1;
	if (z)
		return 2;
	return 4;
}

} // namespace fptest::host
