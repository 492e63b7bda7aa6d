// Shared pieces of the floating-point library tests: the two precisions as the tests see them,
// the random source, outcomes (result bits and the five exception flags) and the tally of checks.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "ieee754int.h"

namespace fptest {

// The two precisions as the tests see them: the library's description, the host type of the
// same format, and the library's operations by name. The host's float and double have the same
// formats as ieee754sp and ieee754dp.
#define FPTEST_LIBRARY_OPS(p)                                                                      \
	static constexpr auto add = ieee754##p##_add;                                              \
	static constexpr auto sub = ieee754##p##_sub;                                              \
	static constexpr auto mul = ieee754##p##_mul;                                              \
	static constexpr auto div = ieee754##p##_div;                                              \
	static constexpr auto sqrt = ieee754##p##_sqrt;                                            \
	static constexpr auto cmp =                                                                \
		static_cast<int (*)(ieee754##p, ieee754##p, int, bool)>(ieee754##p##_cmp);         \
	static constexpr auto cmp_by_mask =                                                        \
		static_cast<int (*)(ieee754##p, ieee754##p, int)>(ieee754##p##_cmp);               \
	static constexpr auto tint = ieee754##p##_tint;                                            \
	static constexpr auto tlong = ieee754##p##_tlong;                                          \
	static constexpr auto tuns = ieee754##p##_tuns;                                            \
	static constexpr auto tulong = ieee754##p##_tulong;                                        \
	static constexpr auto fint = ieee754##p##_fint;                                            \
	static constexpr auto flong = ieee754##p##_flong;                                          \
	static constexpr auto funs = ieee754##p##_funs;                                            \
	static constexpr auto fulong = ieee754##p##_fulong;                                        \
	static constexpr auto scalb = ieee754##p##_scalb;                                          \
	static constexpr const char *name = #p;

template <class Lib, class Host, int FracBits, int ExpBits, uint64_t DefaultNan>
struct precision {
	using lib = Lib;
	using host = Host;
	using bits = decltype(Lib::bits);
	static constexpr int frac = FracBits, total = 1 + ExpBits + FracBits;
	static constexpr bits exp_field = (bits(1) << ExpBits) - 1;
	static constexpr int bias = int(exp_field >> 1), emin = 1 - bias, emax = bias;
	static constexpr bits default_nan = bits(DefaultNan);
};

struct SP : precision<ieee754sp, float, 23, 8, 0x7fbfffff> {
	FPTEST_LIBRARY_OPS(sp)
};
struct DP : precision<ieee754dp, double, 52, 11, 0x7ff7ffffffffffff> {
	FPTEST_LIBRARY_OPS(dp)
};
#undef FPTEST_LIBRARY_OPS

template <class T>
constexpr typename T::bits sign_bit = typename T::bits(1) << (T::total - 1);
template <class T>
constexpr typename T::bits frac_mask = (typename T::bits(1) << T::frac) - 1;
template <class T>
constexpr typename T::bits quiet_bit = typename T::bits(1) << (T::frac - 1); // set: signalling here

template <class T>
unsigned biased_exp(typename T::bits b)
{
	return unsigned(b >> T::frac) & T::exp_field;
}
template <class T>
bool is_nan(typename T::bits b)
{
	return biased_exp<T>(b) == T::exp_field && (b & frac_mask<T>);
}
// By this system's convention (the opposite of the host's): the top fraction bit set signals.
template <class T>
bool is_snan(typename T::bits b)
{
	return is_nan<T>(b) && (b & quiet_bit<T>);
}
template <class T>
bool is_denormal(typename T::bits b)
{
	return biased_exp<T>(b) == 0 && (b & frac_mask<T>);
}

template <class T>
typename T::host to_host(typename T::bits b)
{
	typename T::host h;
	std::memcpy(&h, &b, sizeof h);
	return h;
}
template <class T>
typename T::bits from_host(typename T::host h)
{
	typename T::bits b;
	std::memcpy(&b, &h, sizeof b);
	return b;
}

// xoshiro256** seeded through splitmix64: fast, and the same sequence on every host.
class rng {
public:
	explicit rng(uint64_t seed)
	{
		for (auto &w : s_) {
			seed += 0x9e3779b97f4a7c15;
			uint64_t z = seed;
			z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
			z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
			w = z ^ (z >> 31);
		}
	}
	uint64_t next()
	{
		uint64_t r = rotl(s_[1] * 5, 7) * 9, t = s_[1] << 17;
		s_[2] ^= s_[0];
		s_[3] ^= s_[1];
		s_[1] ^= s_[2];
		s_[0] ^= s_[3];
		s_[2] ^= t;
		s_[3] = rotl(s_[3], 45);
		return r;
	}
	// Uniform in [0, n).
	uint64_t below(uint64_t n) { return n ? next() % n : 0; }
	// Uniform in [lo, hi].
	int range(int lo, int hi) { return lo + int(below(uint64_t(hi - lo) + 1)); }
	bool chance(unsigned percent) { return below(100) < percent; }

private:
	static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
	uint64_t s_[4];
};

// Rounding modes as the library numbers them: 0 nearest, 1 toward zero, 2 down, 3 up.
constexpr int mode_count = 4;
const char *mode_name(int mode);
void set_host_mode(int mode);

// The library's status word for one operation in that mode, flush bit as asked, nothing enabled.
inline void set_lib_mode(int mode, bool flush = false)
{
	ieee754_csr = unsigned(mode) << ieee754_rm_shift | (flush ? ieee754_flush : 0);
}

// A result and its exception flags, in the library's bit order (1 inexact, 2 underflow,
// 4 overflow, 8 divide by zero, 16 invalid).
struct outcome {
	uint64_t bits;
	unsigned flags;
	bool operator==(const outcome &) const = default;
};
std::string flag_names(unsigned flags);
std::string hex(uint64_t v, int width_bits);

// Checks counted per case, with the first few mismatches kept for the report.
struct tally {
	uint64_t checked = 0;
	uint64_t mismatches = 0;
	std::vector<std::string> samples;
	void check(bool ok, const std::string &what)
	{
		checked++;
		if (ok)
			return;
		mismatches++;
		if (samples.size() < 8)
			samples.push_back(what);
	}
};

// One random check of one behaviour in one rounding mode; the runner sets both modes first.
struct check_case {
	std::string name;
	std::function<void(rng &r, int mode, tally &t)> run;
};

// Registers a check for both precisions, as sp_<name> and dp_<name>; check is called with an SP
// or a DP value first.
template <class Check>
void both(std::vector<check_case> &cases, const std::string &name, Check check)
{
	cases.push_back(
		{"sp_" + name, [check](rng &r, int mode, tally &t) { check(SP{}, r, mode, t); }});
	cases.push_back(
		{"dp_" + name, [check](rng &r, int mode, tally &t) { check(DP{}, r, mode, t); }});
}

// The text of a mismatch: what was checked, the mode, the operands, both outcomes.
std::string describe(const std::string &what, int mode, std::initializer_list<uint64_t> in,
	int in_bits, const outcome &got, const outcome &want, int out_bits);

const std::vector<check_case> &host_cases();
const std::vector<check_case> &mpfr_cases();

// Runs a case 'iterations' times in each rounding mode.
void run_case(const check_case &c, uint64_t seed, uint64_t iterations, tally &t);

} // namespace fptest
