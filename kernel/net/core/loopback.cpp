// The loopback device "lo": every frame it transmits goes straight back to the receive path,
// counted in its statistics. It is first on the device list and gets index 1.
#include "dev_internal.h"
#include "net_rules.h"
#include "sock_wfree.h"

#include <tavro/kernel.h>
#include <tavro/slab.h>
#include <tavro/string.h>

static netdev_stats *get_stats(net_device *dev)
{
	return static_cast<netdev_stats *>(dev->priv);
}

// A frame of its own, detached from any sock, back to the receive path. Inline in the usual
// transmit, whose frame the stamp's call then shares with the destructor's. With `stamped`,
// the transmit took the receive's stamp already; with `masked` too, its masked stretch (which
// wrote back `saved`) is still open: the receive goes on in it, and its enqueue ends it.
template <bool stamped, bool masked>
[[gnu::always_inline]] inline int loopback_rx_inline(skbuff *skb, net_device *dev, u32 saved = 0)
{
	static_assert(stamped || !masked);
	auto *stats = static_cast<netdev_stats *>(dev->priv);
	// A frame shorter than the link-layer header has no protocol to be classified by.
	if (skb_headlen(skb) < dev->header_len) {
		stats->rx_dropped++;
		if (masked && (saved & ST0_IE))
			write_c0_status(saved);
		kfree_skb(skb);
		return 0;
	}
	skb->protocol = eth_type_trans_inline(skb, dev);
	// The length is read once: the stores below could alias it for all the compiler knows.
	u32 len = skb->len;
	skb->dev = dev;
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	dev->last_rx = (u32)jiffies;
	stats->rx_bytes += len;
	stats->tx_bytes += len;
	stats->tx_packets++;
	stats->rx_packets++;
	// netif_rx's steps.
	if (!stamped && skb->stamp.tv_sec == 0)
		do_gettimeofday(&skb->stamp);
	netif_rx_masked(skb, masked ? saved : leaf_mask());
	return 0;
}

[[gnu::noinline]] static int loopback_rx(skbuff *skb, net_device *dev)
{
	return loopback_rx_inline<false, false>(skb, dev);
}

// A shared frame is received as a clone.
[[gnu::noinline]] static int loopback_xmit_shared(skbuff *skb, net_device *dev)
{
	skbuff *c = skb_clone(skb, gfp_atomic);
	kfree_skb(skb);
	if (!c)
		return 0; // lost; the loopback never refuses
	return loopback_rx(c, dev);
}

// The usual frame, the transmitter's own, keeps only itself and the device across the
// destructor's call, and is received in the same frame: the receive half needs one for the
// stamp's call anyway.
[[gnu::flatten]] static int loopback_xmit(skbuff *skb, net_device *dev)
{
	if (skb_shared(skb))
		return loopback_xmit_shared(skb, dev);
	// Detach it from the sending sock: the receiver charges it anew.
	void (*destructor)(skbuff *) = skb->destructor;
	if (destructor && destructor == sock_wfree) {
		// sock_wfree's masked half begins the receive half's masked stretch: when the rest
		// of sock_wfree has nothing to do (the protocol tells its writers itself and the
		// sock keeps other references), as for every TCP segment, the receive goes on in
		// it and the two stretches are one. The receive's stamp is taken first, so that
		// no Status is kept across its call.
		if (skb->stamp.tv_sec == 0)
			do_gettimeofday(&skb->stamp);
		sock *sk = skb->sk;
		skb->destructor = nullptr;
		skb->sk = nullptr;
		u32 saved = leaf_mask();
		bool last;
		if (!sock_wfree_masked(skb, sk, last))
			return loopback_rx_inline<true, true>(skb, dev, saved);
		if (saved & ST0_IE)
			write_c0_status(saved);
		// sock_wfree's rest: the writers are told here, the protocol does not (no call
		// more than sock_wfree's own tail call), or the last reference went.
		if (last)
			sock_wfree_rest(sk, true);
		else
			sk->write_space(sk);
		return loopback_rx_inline<true, false>(skb, dev);
	}
	if (destructor)
		destructor(skb);
	skb->destructor = nullptr;
	skb->sk = nullptr;
	return loopback_rx_inline<false, false>(skb, dev);
}

int loopback_init(net_device *dev)
{
	dev->mtu = 16436;
	dev->xmit = loopback_xmit;
	dev->header = eth_header;
	dev->build_header_cache = eth_header_cache;
	dev->header_cache_update = eth_header_cache_update;
	dev->header_len = ETH_HLEN;
	dev->addr_len = ETH_ALEN;
	dev->type = ARPHRD_LOOPBACK;
	dev->rebuild_header = eth_rebuild_header;
	dev->flags = IFF_LOOPBACK;
	dev->features = NETIF_F_SG | NETIF_F_NO_CSUM | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST;
	dev->tx_queue_len = 0; // no queue: the noqueue discipline
	dev->priv = kmalloc(sizeof(netdev_stats), gfp_kernel);
	if (!dev->priv)
		return -ENOMEM;
	memset(dev->priv, 0, sizeof(netdev_stats));
	dev->get_stats = get_stats;
	return 0;
}

// The static records name only what differs from zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
net_device loopback_dev = {.name = "lo", .next = &eth0_dev, .init = loopback_init};
