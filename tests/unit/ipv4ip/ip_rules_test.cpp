// The datagram builder's fragment layout and ICMP's token bucket, as the kernel computes them.
#include <gtest/gtest.h>
#include <vector>

#include "ip_rules.h"

namespace {

// The payload sizes of the fragments in the order they are sent (the last piece first).
std::vector<int> layout(int payload, int mtu)
{
	int step = ((mtu - 20) & ~7);
	int offset, size;
	ip_last_fragment(payload, step, &offset, &size);
	std::vector<int> sizes;
	while (offset >= 0) {
		sizes.push_back(size);
		offset -= step;
		size = step;
	}
	return sizes;
}

TEST(IpFragmentLayout, TwoThousandBytesOverMtu1500AreTheLast520FirstThen1480)
{
	EXPECT_EQ(layout(2000, 1500), (std::vector<int>{520, 1480}));
}

TEST(IpFragmentLayout, AnEvenSplitEndsInAFullPiece)
{
	EXPECT_EQ(layout(2960, 1500), (std::vector<int>{1480, 1480}));
	EXPECT_EQ(layout(1480, 1500), (std::vector<int>{1480}));
}

TEST(IpFragmentLayout, OddMtusCutPiecesToMultiplesOfEight)
{
	// 577 - 20 = 557, cut to 552.
	EXPECT_EQ(layout(1200, 577), (std::vector<int>{96, 552, 552}));
	EXPECT_EQ(layout(1, 68), (std::vector<int>{1}));
}

TEST(IpFragmentLayout, AnEmptyPayloadIsOneEmptyPieceAtOffsetZero)
{
	int offset = -1, size = -1;
	ip_last_fragment(0, 1480, &offset, &size);
	EXPECT_EQ(offset, 0);
	EXPECT_EQ(size, 0);
	EXPECT_EQ(layout(0, 1500), (std::vector<int>{0}));
}

TEST(IcmpTokenBucket, SevenErrorsAtOnceAfterLongIdlenessSixLeave)
{
	u32 tokens = 0, last = 0;
	const u32 second = 100;
	u32 now = 10000; // idle for far more than six seconds
	int allowed = 0;
	for (int i = 0; i < 7; i++)
		allowed += icmp_bucket_allow(&tokens, &last, now, second);
	EXPECT_EQ(allowed, 6);
	// Half a second later still nothing; after a whole second one more.
	EXPECT_EQ(icmp_bucket_allow(&tokens, &last, now + 50, second), 0);
	EXPECT_EQ(icmp_bucket_allow(&tokens, &last, now + 100, second), 1);
	EXPECT_EQ(icmp_bucket_allow(&tokens, &last, now + 100, second), 0);
}

TEST(IcmpTokenBucket, CreditSurvivesTheTickCounterWrapping)
{
	u32 tokens = 0, last = 0xffffff00u;
	EXPECT_EQ(icmp_bucket_allow(&tokens, &last, 0x00000100u, 100), 1); // 512 ticks later
	EXPECT_EQ(tokens, 412u);
}

TEST(IpHeaderChecksum, AHeaderWithItsSumFoldsToZero)
{
	u8 h[20] = {0x45, 0, 0, 28, 0x12, 0x34, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
	u16 sum = ip_header_csum(h, 5);
	memcpy(h + 10, &sum, 2);
	EXPECT_EQ(ip_header_csum(h, 5), 0);
	h[8] = 63; // one field changed: no longer right
	EXPECT_NE(ip_header_csum(h, 5), 0);
}

// Sums worked out by an outside tool (Python's struct over network-order halfwords), for the
// fixed header and with options, at an even and at an odd address.
TEST(IpHeaderChecksum, MatchesAReferenceAtEitherAlignmentWithOptions)
{
	struct {
		unsigned ihl;
		std::vector<u8> header; // checksum field zero
		u8 sum_hi, sum_lo;
	} cases[] = {
		{5, {0x45, 0xb9, 0xf0, 0xf6, 0x91, 0xd5, 0x74, 0xe4, 0x02, 0xd1, 0x00, 0x00, 0x71, 0x05,
		     0x97, 0x9a, 0xab, 0x48, 0x9e, 0x0b},
		 0x6d, 0xd0},
		{6, {0x46, 0x70, 0x81, 0x0a, 0x4e, 0x0e, 0xed, 0xe9, 0x97, 0x72, 0x00, 0x00, 0x84, 0xd7,
		     0x2c, 0xb2, 0xfd, 0xd8, 0x58, 0x96, 0x16, 0x90, 0x2a, 0x03},
		 0x1c, 0x8e},
		{15, {0x4f, 0xbf, 0x78, 0xfa, 0x4f, 0x9e, 0x9b, 0xa2, 0xeb, 0xe8, 0x00, 0x00, 0xf6, 0x06,
		      0xe3, 0xfb, 0x07, 0xf3, 0x3e, 0xe8, 0x28, 0xff, 0x0b, 0x49, 0x76, 0xcf, 0xbd, 0x10,
		      0x16, 0xcc, 0xa3, 0xf4, 0x24, 0x74, 0xa3, 0x33, 0x2f, 0x3e, 0x7c, 0x04, 0xc9, 0x17,
		      0x3a, 0x18, 0xc9, 0x4e, 0x82, 0x7a, 0x5b, 0x05, 0x7a, 0x7d, 0x3b, 0x35, 0x4b, 0x89,
		      0xc6, 0xd0, 0x13, 0xcf},
		 0x23, 0x90},
	};
	alignas(4) u8 buf[64];
	for (const auto &c : cases)
		for (unsigned off : {0u, 1u, 2u}) {
			SCOPED_TRACE(testing::Message() << "ihl " << c.ihl << " offset " << off);
			u8 *h = buf + off;
			memcpy(h, c.header.data(), c.header.size());
			u16 sum = ip_header_csum(h, c.ihl);
			u8 got[2];
			memcpy(got, &sum, 2);
			EXPECT_EQ(got[0], c.sum_hi);
			EXPECT_EQ(got[1], c.sum_lo);
			memcpy(h + 10, &sum, 2);
			EXPECT_EQ(ip_header_csum(h, c.ihl), 0);
		}
}

} // namespace

// The usual sender's sum from the values it stored equals the sum over the header they make:
// sums worked out by Python's struct over network-order halfwords, with addresses whose word
// sum carries out (the carry must come round) and fields at their largest.
TEST(IpHeaderChecksum, TheSenderSumFromItsValuesMatchesAReference)
{
	struct {
		u8 tos;
		u16 tot_len, id; // host order
		u8 ttl, protocol;
		u8 saddr[4], daddr[4];
		u8 sum_hi, sum_lo;
	} cases[] = {
		{0x00, 0x0028, 0x0001, 64, 6, {127, 0, 0, 1}, {127, 0, 0, 1}, 0x3c, 0xcd},
		{0x10, 0x0034, 0xbeef, 64, 6, {10, 1, 2, 3}, {192, 168, 7, 9}, 0xa8, 0x0f},
		{0xff, 0xffff, 0xffff, 255, 255, {255, 255, 255, 255}, {255, 255, 255, 255}, 0x7a, 0x00},
		{0xff, 0xfffe, 0xff00, 255, 255, {255, 255, 0, 1}, {255, 255, 255, 254}, 0x7b, 0x00},
		{0x00, 0x0014, 0x0000, 1, 1, {0, 0, 0, 0}, {0, 0, 0, 0}, 0x79, 0xea},
		{0xb8, 0x8001, 0x7fff, 128, 17, {128, 0, 255, 255}, {127, 255, 0, 1}, 0xfa, 0x33},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "tot_len " << c.tot_len << " id " << c.id);
		u8 h[20] = {0x45,
			    c.tos,
			    (u8)(c.tot_len >> 8),
			    (u8)c.tot_len,
			    (u8)(c.id >> 8),
			    (u8)c.id,
			    0x40,
			    0,
			    c.ttl,
			    c.protocol,
			    0,
			    0};
		memcpy(h + 12, c.saddr, 4);
		memcpy(h + 16, c.daddr, 4);
		u16 tot_len, id;
		u32 saddr, daddr;
		memcpy(&tot_len, h + 2, 2); // as the sender stores them, network order
		memcpy(&id, h + 4, 2);
		memcpy(&saddr, h + 12, 4);
		memcpy(&daddr, h + 16, 4);
		u16 sum = ip_header_csum_df(c.tos, tot_len, id, c.ttl, c.protocol, saddr, daddr);
		u8 got[2];
		memcpy(got, &sum, 2);
		EXPECT_EQ(got[0], c.sum_hi);
		EXPECT_EQ(got[1], c.sum_lo);
		EXPECT_EQ(sum, ip_header_csum(h, 5));
	}
}
