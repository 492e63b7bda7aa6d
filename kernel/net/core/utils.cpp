// The network code's small shared services: a cheap pseudo-random source for spread (not
// secrecy), the token bucket that keeps network warnings from flooding the log, and the
// non-fatal assertion report.
#include <asm/irqflags.h>
#include <tavro/net/net.h>
#include <tavro/net/skbuff.h>
#include <tavro/printk.h>
#include <tavro/timer.h>

int net_msg_cost = 500;   // 5 seconds
int net_msg_burst = 5000; // 50 seconds: ten messages in a burst

namespace {

u32 net_rand_seed = 152;

// The bucket starts full. Changed with interrupts masked: callers run in every context.
u32 ratelimit_toks = 5000;
unsigned long ratelimit_last;
int ratelimit_missed;

} // namespace

u32 net_random()
{
	net_rand_seed = net_rand_seed * 69069 + 1;
	return net_rand_seed ^ (u32)jiffies;
}

void net_srandom(u32 entropy)
{
	net_rand_seed ^= entropy;
	net_random();
}

int net_ratelimit()
{
	int missed;
	{
		irq_guard g;
		unsigned long now = jiffies;
		ratelimit_toks += (u32)(now - ratelimit_last);
		ratelimit_last = now;
		if (ratelimit_toks > (u32)net_msg_burst)
			ratelimit_toks = (u32)net_msg_burst;
		if (ratelimit_toks < (u32)net_msg_cost) {
			ratelimit_missed++;
			return 0;
		}
		ratelimit_toks -= (u32)net_msg_cost;
		missed = ratelimit_missed;
		ratelimit_missed = 0;
	}
	if (missed)
		printk("<4>NET: %d messages suppressed.\n", missed);
	return 1;
}

void net_assert_failed(const char *cond, const char *where, int line)
{
	printk("KERNEL: assertion (%s) failed at %s(%d)\n", cond, where, line);
}
