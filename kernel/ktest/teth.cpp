// The test image's Ethernet device: transmit queues the frame for the test, receive injects a
// test's frame through netif_rx. Only the test image carries it.
#include "teth.h"

#include "ktest.h"

#include <tavro/mmzone.h>
#include <tavro/net/arp.h>
#include <tavro/net/rtnetlink.h>
#include <tavro/softirq.h>
#include <tavro/string.h>

namespace {

struct teth_priv {
	skb_queue sent;
};

int teth_xmit(skbuff *skb, net_device *dev)
{
	skb_queue_tail(&static_cast<teth_priv *>(dev->priv)->sent, skb);
	return 0;
}

void teth_setup(net_device *dev)
{
	ether_setup(dev);
	dev->xmit = teth_xmit;
	dev->features |= NETIF_F_DYNALLOC;
}

} // namespace

net_device *teth_create(u8 last)
{
	net_device *dev = alloc_netdev(sizeof(teth_priv), "teth%d", teth_setup);
	KT_EXPECT(dev != nullptr);
	skb_queue_head_init(&static_cast<teth_priv *>(dev->priv)->sent);
	const u8 mac[6] = {2, 0, 0, 0, 0, last};
	memcpy(dev->hw_addr, mac, 6);
	KT_EXPECT_EQ(register_netdev(dev), 0);
	rtnl_lock();
	KT_EXPECT_EQ(dev_open(dev), 0);
	rtnl_unlock();
	return dev;
}

skbuff *teth_sent(net_device *dev)
{
	return skb_dequeue(&static_cast<teth_priv *>(dev->priv)->sent);
}

int teth_sent_count(net_device *dev)
{
	return (int)skb_queue_len(&static_cast<teth_priv *>(dev->priv)->sent);
}

void teth_destroy(net_device *dev)
{
	rtnl_lock();
	// What the FIB does when IPv4 leaves a device: its ARP entries go first (they hold the
	// device and its IPv4 state's ARP parameters).
	arp_ifdown(dev);
	dev_close(dev);
	while (skbuff *skb = teth_sent(dev))
		kfree_skb(skb);
	unregister_netdevice(dev);
	rtnl_unlock();
}

void teth_receive(net_device *dev, const u8 *frame, unsigned len)
{
	skbuff *skb = alloc_skb(len + 16, gfp_kernel);
	KT_EXPECT(skb != nullptr);
	skb_reserve(skb, 2);
	memcpy(skb_put(skb, len), frame, len);
	skb->dev = dev;
	skb->protocol = eth_type_trans(skb, dev);
	local_bh_disable();
	netif_rx(skb);
	local_bh_enable();
}
