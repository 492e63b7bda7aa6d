// The bounded oracle run of `make test`: every case of the host and MPFR comparisons, in every
// rounding mode, with fixed seeds.
#include <gtest/gtest.h>

#include "fptest.h"

namespace fptest {

void PrintTo(const check_case &c, std::ostream *os) { *os << c.name; }

namespace {

constexpr uint64_t seed = 20240611;

std::string samples(const tally &t)
{
	std::string s;
	for (const std::string &m : t.samples)
		s += "\n  " + m;
	return s;
}

std::string case_name(const testing::TestParamInfo<check_case> &info) { return info.param.name; }

class HostOracle : public testing::TestWithParam<check_case> {};
class MpfrOracle : public testing::TestWithParam<check_case> {};

TEST_P(HostOracle, AgreesInEveryRoundingMode)
{
	tally t;
	run_case(GetParam(), seed, 20000, t);
	EXPECT_EQ(t.mismatches, 0u) << t.mismatches << " of " << t.checked << samples(t);
}

TEST_P(MpfrOracle, AgreesInEveryRoundingMode)
{
	tally t;
	run_case(GetParam(), seed, 5000, t);
	EXPECT_EQ(t.mismatches, 0u) << t.mismatches << " of " << t.checked << samples(t);
}

INSTANTIATE_TEST_SUITE_P(Fpemu, HostOracle, testing::ValuesIn(host_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Fpemu, MpfrOracle, testing::ValuesIn(mpfr_cases()), case_name);

} // namespace
} // namespace fptest
