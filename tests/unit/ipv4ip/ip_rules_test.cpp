// The datagram builder's fragment layout and ICMP's token bucket, as the kernel computes them.
#include <gtest/gtest.h>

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

} // namespace
