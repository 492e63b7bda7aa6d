// The runner and the formatting helpers shared by the bounded tests and the long run.
#include "fptest.h"

#include <cfenv>
#include <cstdio>

namespace fptest {

const char *mode_name(int mode)
{
	static const char *const names[mode_count] = {"nearest", "toward-zero", "down", "up"};
	// The mask keeps the index inside the four-entry table, so 5 reads as 1.
	return names[mode & 3];
}

void set_host_mode(int mode)
{
	// Entries follow the library's mode numbers, since the host's FE_ constants have their own
	// values.
	static const int host_modes[mode_count] = {
		FE_TONEAREST, FE_TOWARDZERO, FE_DOWNWARD, FE_UPWARD};
	std::fesetround(host_modes[mode & 3]);
}

std::string flag_names(unsigned flags)
{
	static const char *const names[] = {
		"inexact", "underflow", "overflow", "divzero", "invalid"};
	std::string s;
	for (int i = 0; i < 5; i++) {
		// Bit i selects names[i], so 0x05 gives "inexact|overflow".
		if (!(flags & (1u << i)))
			continue;
		if (!s.empty())
			s += '|';
		s += names[i];
	}
	return s.empty() ? "none" : s;
}

std::string hex(uint64_t v, int width_bits)
{
	char buf[24];
	// One digit per four bits, zero-padded: 32 gives 8 digits. The longest 64-bit result takes 19
	// bytes with prefix and terminator.
	std::snprintf(buf, sizeof buf, "0x%0*llx", width_bits / 4, (unsigned long long)v);
	return buf;
}

std::string describe(const std::string &what, int mode, std::initializer_list<uint64_t> in,
	int in_bits, const outcome &got, const outcome &want, int out_bits)
{
	std::string s = what;
	s.append(" (").append(mode_name(mode)).append(")");
	for (uint64_t v : in)
		s.append(" ").append(hex(v, in_bits));
	s.append(": got ")
		.append(hex(got.bits, out_bits))
		.append(" ")
		.append(flag_names(got.flags));
	s.append(", want ")
		.append(hex(want.bits, out_bits))
		.append(" ")
		.append(flag_names(want.flags));
	return s;
}

void run_case(const check_case &c, uint64_t seed, uint64_t iterations, tally &t)
{
	for (int mode = 0; mode < mode_count; mode++) {
		// Each mode gets its own repeatable stream, and neighbouring seeds never share one: seed 5
		// uses 20 to 23, seed 6 starts at 24.
		rng r(seed * 4 + uint64_t(mode));
		set_host_mode(mode);
		for (uint64_t i = 0; i < iterations; i++)
			c.run(r, mode, t);
	}
	// Without this, the caller would keep rounding up, the last mode run.
	set_host_mode(0);
}

} // namespace fptest
