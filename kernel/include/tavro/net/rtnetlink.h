// The routing service (netlink unit 0): the configuration lock rtnl_sem, the handler tables by
// family and message type, the attribute helpers and the link messages and notifications.
#pragma once

#include <abi/netlink.h>
#include <tavro/net/netlink.h>
#include <tavro/semaphore.h>

struct net_device;

// Whoever holds it may change devices, addresses, routes and neighbours.
extern semaphore rtnl_sem;
void rtnl_lock();
// Releases rtnl_sem, then serves the requests that queued on rtnl meanwhile.
void rtnl_unlock();
// The unit-0 kernel sock.
extern sock *rtnl;

// Code that needs rtnl_sem checks that someone holds it (a free semaphore is a caller's bug,
// reported and then taken back).
void rtnl_assert_failed(const char *file, int line);
#define ASSERT_RTNL()                                    \
	do {                                             \
		if (!down_trylock(&rtnl_sem)) {          \
			up(&rtnl_sem);                   \
			rtnl_assert_failed(__FILE__, __LINE__); \
		}                                        \
	} while (0)

// One entry of a family's table, by message type - 16. handle(request, header, attributes)
// runs with rtnl_sem held and answers 0 or -errno; dump is a netlink dump function. Either may
// be empty: family 0's entry is then used.
struct rtnetlink_link {
	int (*handle)(skbuff *skb, netlink_header *nlh, rtattr **attrs);
	int (*dump)(skbuff *skb, netlink_dump_callback *cb);
};
// 32 pointers by family, each to 32 entries, or null.
extern rtnetlink_link *rtnetlink_links[32];

// Appends an attribute; the caller has checked the tailroom for (len + 4) padded to 4.
void __rta_fill(skbuff *skb, int type, int len, const void *data);
// The checked form the builders use: false (nothing appended) when there is no room.
inline bool rta_put(skbuff *skb, int type, int len, const void *data)
{
	if ((u32)skb_tailroom(skb) < RTA_ALIGN((u32)len + 4))
		return false;
	__rta_fill(skb, type, len, data);
	return true;
}
int rtattr_parse(rtattr **tb, int max, rtattr *rta, int len);
int rtnetlink_put_metrics(skbuff *skb, const u32 *metrics);
int rtnetlink_send(skbuff *skb, u32 pid, u32 group, int echo);

int rtnetlink_fill_ifinfo(skbuff *skb, net_device *dev, int type, u32 pid, u32 seq,
			  unsigned change);
int rtnetlink_dump_ifinfo(skbuff *skb, netlink_dump_callback *cb);
int rtnetlink_dump_all(skbuff *skb, netlink_dump_callback *cb);
int rtnetlink_done(netlink_dump_callback *cb);
void rtmsg_ifinfo(int type, net_device *dev, unsigned change);
void rtnetlink_init();

// The netlink character devices of major 36.
int init_netlink();
