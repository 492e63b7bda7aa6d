// The long run: every oracle case with a random seed, many operations per rounding mode. Prints
// the operations checked and the mismatches per case and in total; exits non-zero on a mismatch.
//   fpemu_long [operations per case and mode] [seed]
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "fptest.h"

int main(int argc, char **argv)
{
	using namespace fptest;
	const uint64_t iterations = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 1000000;
	const uint64_t seed =
		argc > 2 ? std::strtoull(argv[2], nullptr, 0)
			 : (uint64_t(std::random_device{}()) << 32) | std::random_device{}();
	std::printf("fp-long: seed %" PRIu64 ", %" PRIu64
		    " operations per case and rounding mode\n",
		seed, iterations);
	uint64_t checked = 0, mismatches = 0;
	auto run_all = [&](const char *oracle, const std::vector<check_case> &cases, uint64_t n) {
		for (const check_case &c : cases) {
			tally t;
			run_case(c, seed, n, t);
			std::printf("%-5s %-14s checked %12" PRIu64 "  mismatches %" PRIu64 "\n",
				oracle, c.name.c_str(), t.checked, t.mismatches);
			for (const std::string &s : t.samples)
				std::printf("    %s\n", s.c_str());
			std::fflush(stdout);
			checked += t.checked;
			mismatches += t.mismatches;
		}
	};
	run_all("host", host_cases(), iterations);
	run_all("mpfr", mpfr_cases(), iterations / 4);
	std::printf("fp-long: %" PRIu64 " operations checked, %" PRIu64 " mismatches\n", checked,
		mismatches);
	return mismatches ? 1 : 0;
}
