// The network's random numbers and log rate limit on the host: the generator's sequence and the
// token bucket's burst, refill and suppressed-message report.
#include <string>

#include <gtest/gtest.h>

#include <tavro/net/net.h>
#include <tavro/timer.h>

#include "host_kernel.h"

namespace {

TEST(NetRandom, FollowsThe69069SequenceFrom152MixedWithTheTicks)
{
	jiffies = 0;
	u32 seed = 152;
	for (int i = 0; i < 5; i++) {
		seed = seed * 69069 + 1;
		EXPECT_EQ(net_random(), seed);
	}
	jiffies = 0x55;
	seed = seed * 69069 + 1;
	EXPECT_EQ(net_random(), seed ^ 0x55); // the stored seed does not keep the mix
	seed = seed * 69069 + 1;
	EXPECT_EQ(net_random(), seed ^ 0x55);
	net_srandom(0x1234);
	seed = (seed ^ 0x1234) * 69069 + 1;
	seed = seed * 69069 + 1;
	EXPECT_EQ(net_random(), seed ^ 0x55);
}

// One test: the bucket is the limiter's own state, shared by every call.
TEST(NetRatelimit, TenPassInABurstThenOneEveryFiveSeconds)
{
	host::reset();
	jiffies = 100000;
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(net_ratelimit(), 1) << i;
	EXPECT_EQ(net_ratelimit(), 0);
	EXPECT_EQ(net_ratelimit(), 0);
	EXPECT_EQ(net_ratelimit(), 0);
	jiffies = jiffies + 499;
	EXPECT_EQ(net_ratelimit(), 0);
	EXPECT_EQ(host::log, "");
	jiffies = jiffies + 1;
	EXPECT_EQ(net_ratelimit(), 1);
	EXPECT_EQ(host::log, "<4>NET: 4 messages suppressed.\n");
	EXPECT_EQ(net_ratelimit(), 0);

	// A cost of 0 lets every message pass.
	int cost = net_msg_cost;
	net_msg_cost = 0;
	for (int i = 0; i < 50; i++)
		EXPECT_EQ(net_ratelimit(), 1);
	net_msg_cost = cost;

	// A long quiet time fills the bucket to the burst, not beyond.
	host::log.clear();
	jiffies = jiffies + 1000000;
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(net_ratelimit(), 1);
	EXPECT_EQ(net_ratelimit(), 0);
	EXPECT_EQ(host::log, "");
	jiffies = jiffies + 500;
	EXPECT_EQ(net_ratelimit(), 1);
	EXPECT_EQ(host::log, "<4>NET: 1 messages suppressed.\n");
}

} // namespace
