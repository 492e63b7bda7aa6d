// Stand-ins for networking, which is not in the kernel yet: the socket layer has nothing to set
// up, and no protocol family registers.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/stubs.h>
#include <tavro/net/skbuff.h>
#include <tavro/semaphore.h>
#include <tavro/sysctl.h>

void sock_init() {}
// No socket exists: no file reaches the socket side of fcntl.
long sock_fcntl(file *, unsigned, unsigned long)
{
	return -EINVAL;
}

// The initcalls: nothing to register.
int netlink_proto_init() { return 0; }
int inet_init() { return 0; }
int af_unix_init() { return 0; }
int packet_init() { return 0; }

// No network entries yet.
sysctl_table net_table[] = {{}};

// Routing netlink: no netlink socket exists, so releasing the semaphore has no queued request to
// serve and a link change has no listener.
DECLARE_MUTEX(rtnl_sem);
void rtnl_lock()
{
	down(&rtnl_sem);
}
void rtnl_unlock()
{
	up(&rtnl_sem);
}
void rtmsg_ifinfo(int, net_device *, unsigned) {}

// No IPv4: no next hop can be resolved, and the packet is dropped.
int arp_find(u8 *, skbuff *skb)
{
	kfree_skb(skb);
	return 1;
}

// --- the packet buffers and helpers of the socket core, until its code is on this branch ---
// Linear buffers only, each head and data area from the general allocator; no pool, no page
// fragments, no fragment lists (so nothing is ever non-linear and linearising has no work).
#include <asm/checksum.h>
#include <tavro/kernel.h>
#include <tavro/net/dst.h>
#include <tavro/net/net.h>
#include <tavro/net/netdevice.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/string.h>

void net_assert_failed(const char *cond, const char *where, int line)
{
	printk("KERNEL: assertion (%s) failed at %s(%d)\n", cond, where, line);
}
// Every message is allowed.
int net_ratelimit()
{
	return 1;
}
// A fixed generator: the same sequence every boot.
u32 net_random()
{
	static u32 seed = 152L;
	seed = seed * 69069 + 1;
	return seed;
}
skbuff *alloc_skb(unsigned size, int priority)
{
	auto *skb = static_cast<skbuff *>(kmalloc(sizeof(skbuff), priority & ~0x1));
	if (!skb)
		return nullptr;
	size = SKB_DATA_ALIGN(size);
	auto *data = static_cast<u8 *>(kmalloc(size + sizeof(skbuff_data_info), priority));
	if (!data) {
		kfree(skb);
		return nullptr;
	}
	memset(skb, 0, sizeof *skb);
	skb->truesize = size + sizeof(skbuff);
	skb->head = skb->data = skb->tail = data;
	skb->end = data + size;
	skb->users = 1;
	skbuff_data_info *info = skb_shinfo(skb);
	info->dataref = 1;
	info->nr_frags = 0;
	info->frag_list = nullptr;
	return skb;
}
void __kfree_skb(skbuff *skb)
{
	dst_release(skb->dst);
	if (skb->destructor)
		skb->destructor(skb);
	bool last;
	{
		irq_guard g;
		last = --skb_shinfo(skb)->dataref == 0;
	}
	if (last)
		kfree(skb->head);
	kfree(skb);
}
skbuff *skb_clone(skbuff *skb, int priority)
{
	auto *n = static_cast<skbuff *>(kmalloc(sizeof(skbuff), priority & ~0x1));
	if (!n)
		return nullptr;
	memcpy(n, skb, sizeof *n);
	n->next = n->prev = nullptr;
	n->list = nullptr;
	n->sk = nullptr;
	n->users = 1;
	n->destructor = nullptr;
	n->cloned = skb->cloned = 1;
	dst_clone(n->dst);
	irq_guard g;
	skb_shinfo(skb)->dataref++;
	return n;
}
int skb_linearize(skbuff *, int)
{
	return 0;
}
u32 skb_checksum(const skbuff *skb, int offset, int len, u32 csum)
{
	return csum_partial(skb->data + offset, len, csum);
}
void skb_over_panic(skbuff *skb, int len, void *here)
{
	panic("skput:over: %p:%d put:%d dev:%s", here, skb->len, len, skb->dev ? skb->dev->name : "<NULL>");
}
void skb_under_panic(skbuff *skb, int len, void *here)
{
	panic("skput:under: %p:%d put:%d dev:%s", here, skb->len, len, skb->dev ? skb->dev->name : "<NULL>");
}
void skb_bug(int line)
{
	panic("kernel BUG at skbuff.h:%d!", line);
}
