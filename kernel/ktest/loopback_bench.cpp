// The cost of one frame through the loopback device: a 64-byte payload given its link-layer
// header, handed to dev_queue_xmit, looped back by "lo" onto the backlog and delivered by the
// receive softirq to one handler, which frees it; buffer allocation included.
#include "kbench.h"

#include <tavro/net/netdevice.h>
#include <tavro/net/skbuff.h>
#include <tavro/semaphore.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/net/layers.h>

namespace {

unsigned delivered;

int sink(skbuff *skb, net_device *, packet_type *)
{
	delivered++;
	kfree_skb(skb);
	return 0;
}

packet_type bench_pt = {0xb688, nullptr, sink, &bench_pt, nullptr}; // 0x88b6, network order

} // namespace

KBENCH(loopback_frame)
{
	rtnl_lock();
	bool was_up = loopback_dev.flags & IFF_UP;
	dev_open(&loopback_dev);
	rtnl_unlock();
	dev_add_pack(&bench_pt);
	u32 cost = kbench_slope(16, 144, [](unsigned n) {
		for (unsigned i = 0; i < n; i++) {
			skbuff *skb = alloc_skb(64 + 16, gfp_kernel);
			if (!skb)
				return;
			skb_reserve(skb, 16);
			memset(skb_put(skb, 64), 0x5a, 64);
			skb->nh = skb->data;
			skb->dev = &loopback_dev;
			skb->protocol = bench_pt.type;
			loopback_dev.header(skb, &loopback_dev, 0x88b6, nullptr, nullptr, 64);
			dev_queue_xmit(skb);
		}
	});
	dev_remove_pack(&bench_pt);
	if (!was_up) {
		rtnl_lock();
		dev_close(&loopback_dev);
		rtnl_unlock();
	}
	return cost;
}
