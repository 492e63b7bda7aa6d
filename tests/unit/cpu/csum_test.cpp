// The checksum arithmetic: the model of the assembly against a plain RFC 1071 sum for every
// start alignment and the lengths around each step's threshold, and the hand-worked values.
#include "csum_model.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {
// RFC 1071: the ones'-complement sum of the little-endian halfwords at even offsets from the
// buffer's start, a last odd byte as the low byte of a halfword.
uint32_t rfc1071(const uint8_t *p, int len)
{
	uint64_t sum = 0;
	for (int i = 0; i + 1 < len; i += 2)
		sum += p[i] | p[i + 1] << 8;
	if (len & 1)
		sum += p[len - 1];
	return (uint32_t)(sum % 0xffff);
}

// Ones'-complement values compare modulo 0xffff (0 and 0xffff are the same number).
uint32_t mod(uint32_t v)
{
	return v % 0xffff;
}

TEST(CsumPartial, HandWorkedShortBuffers)
{
	const uint8_t abc[] = {'a', 'b', 'c'};
	// "ab" is the halfword 0x6261; "c" adds 0x63 in the low byte: 0x6261 + 0x0063.
	EXPECT_EQ(csum_model::csum_partial(abc, 0x1000, 3, 0), 0x62c4u);
	EXPECT_EQ(csum_model::csum_partial(abc, 0x1000, 2, 0), 0x6261u);
	// A short buffer is read byte by byte: the address makes no difference.
	EXPECT_EQ(csum_model::csum_partial(abc, 0x1001, 3, 0), 0x62c4u);
	EXPECT_EQ(csum_model::csum_partial(abc, 0x1001, 2, 0), 0x6261u);
}

TEST(CsumPartial, PartialSumIsAddedWithEndAroundCarry)
{
	const uint8_t ab[] = {'a', 'b'};
	// 0x6261 + 0xffffa000 = 0x1_00000261: the carry comes back in as 1.
	EXPECT_EQ(csum_model::csum_partial(ab, 0, 2, 0xffffa000u), 0x262u);
}

TEST(CsumPartial, MatchesRfc1071ForEveryAlignmentAndLength)
{
	std::mt19937 rng(1071);
	std::vector<uint8_t> buf(600);
	for (auto &b : buf)
		b = rng();
	// Lengths around the short-buffer limit (8), the block threshold (56), the 32/64-byte
	// block bits and whole 128-byte blocks.
	for (int len = 0; len <= 300; len++) {
		for (uint32_t align = 0; align < 32; align++) {
			uint32_t got = csum_model::csum_partial(buf.data(), 0x2000 + align, len, 0);
			uint32_t want = rfc1071(buf.data(), len);
			ASSERT_EQ(mod(got), want) << "len " << len << " align " << align;
		}
	}
}

TEST(CsumPartial, AllOnesDataFoldsWithoutOverflow)
{
	// Every addition carries: the fold must keep the value within 16 bits.
	std::vector<uint8_t> ones(257, 0xff);
	for (uint32_t align = 0; align < 4; align++) {
		uint32_t got = csum_model::csum_partial(ones.data(), 0x3000 + align, 257, 0);
		EXPECT_LE(got, 0xffffu);
		EXPECT_EQ(mod(got), rfc1071(ones.data(), 257));
	}
}
} // namespace
