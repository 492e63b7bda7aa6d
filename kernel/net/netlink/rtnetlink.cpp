// The routing service, netlink unit 0: the configuration lock, the request queue served under
// it with its acceptance rules and dispatch by family and type, the attribute helpers, and the
// link messages, dumps and notifications.
#include <abi/socket.h>
#include <tavro/cred.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/neighbour.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/netlink.h>
#include <tavro/net/pkt_sched.h>
#include <tavro/net/rtnetlink.h>
#include <tavro/printk.h>
#include <tavro/string.h>

#include "netlink_rules.h"

// Serves routing requests sent to the kernel's netlink socket and announces link changes to its
// listeners. Queued buffers are worked off under rtnl_sem: the input callback gives up if the
// semaphore is taken, and rtnl_unlock triggers it again when buffers are waiting. Messages are
// judged by rtnl_classify, then go to a dump or a handler looked up by family and type, with table
// 0 as the fallback. Dumps and device event notifications share one builder for link messages.
// rtnetlink_init creates the socket before it hooks device events, because the notifications
// broadcast on that socket.
DECLARE_MUTEX(rtnl_sem);
sock *rtnl;
// Indexed by address family; an entry points to an array indexed by message type less 16. The 32
// slots match rtnl_classify, which rejects families of 32 and above, so v.family can index this
// without a further check.
rtnetlink_link *rtnetlink_links[32];

void rtnl_lock()
{
	down(&rtnl_sem);
}

// The queue is looked at after up(), because the input callback takes the semaphore with a
// trylock: called before the release, it would find the lock held and leave the buffers waiting.
void rtnl_unlock()
{
	up(&rtnl_sem);
	if (rtnl && !skb_queue_empty(&rtnl->receive_queue))
		rtnl->data_ready(rtnl, 0);
}

void rtnl_assert_failed(const char *file, int line)
{
	printk("RTNL: assertion failed at %s(%d)\n", file, line);
}

// --- attributes ------------------------------------------------------------------------------------

void __rta_fill(skbuff *skb, int type, int len, const void *data)
{
	// Five data bytes make 5 + 4 = 9, padded to 12: the length field says 9 and the last 3 bytes
	// are zeroed, so no stale buffer content goes out. Room is not checked here; the caller must
	// have made sure of the padded size.
	u32 size = RTA_ALIGN((u32)len + 4);
	auto *rta = reinterpret_cast<rtattr *>(skb_put(skb, size));
	rta->length = (u16)(len + 4);
	rta->type = (u16)type;
	memcpy(rta + 1, data, (size_t)len);
	memset(reinterpret_cast<u8 *>(rta + 1) + len, 0, size - 4 - (u32)len);
}

// Slot i receives the last attribute of type i + 1. Types above max are skipped, whereas
// rtnl_parse_attrs refuses them. The slots point into the caller's buffer and are valid only as
// long as it is.
int rtattr_parse(rtattr **tb, int max, rtattr *rta, int len)
{
	memset(tb, 0, sizeof(rtattr *) * (size_t)max);
	while (len >= (int)sizeof(rtattr) && rta->length >= sizeof(rtattr) && rta->length <= len) {
		if (rta->type && rta->type <= max)
			tb[rta->type - 1] = rta;
		int step = (int)RTA_ALIGN(rta->length);
		// The last attribute may lack its padding: with 6 bytes left and a length of 6, the step
		// is 8 and len becomes -2. The signed comparison then ends the loop before rta is read
		// again.
		len -= step;
		rta = reinterpret_cast<rtattr *>(reinterpret_cast<u8 *>(rta) + step);
	}
	return 0;
}

// Nests the nonzero metrics in one attribute, metric i as type i + 1. A metric that does not fit
// removes the whole attribute and gives -1; metrics that are all zero leave nothing behind and
// give 0.
int rtnetlink_put_metrics(skbuff *skb, const u32 *metrics)
{
	u8 *start = skb->tail;
	if (skb_tailroom(skb) < 4)
		return -1;
	auto *mx = reinterpret_cast<rtattr *>(skb_put(skb, 4));
	mx->type = ROUTE_ATTR_METRICS;
	mx->length = 4;
	for (int i = 0; i < ROUTE_METRICS; i++) {
		if (!metrics[i])
			continue;
		if (!rta_put(skb, i + 1, sizeof(u32), &metrics[i])) {
			skb_trim(skb, (unsigned)(start - skb->data));
			return -1;
		}
	}
	// Known only once the nested attributes are in: two metrics of 8 bytes each make 4 + 16 = 20.
	mx->length = (u16)(skb->tail - start);
	if (mx->length == 4)
		skb_trim(skb, (unsigned)(start - skb->data));
	return 0;
}

int rtnetlink_send(skbuff *skb, u32 pid, u32 group, int echo)
{
	nl_cb(skb)->dst_groups = group;
	// The broadcast uses up one reference, so the extra one keeps the buffer alive for the unicast
	// back to pid.
	if (echo)
		skb_get(skb);
	netlink_broadcast(rtnl, skb, pid, group, (int)gfp_kernel);
	if (echo)
		return netlink_unicast(rtnl, skb, pid, MSG_DONTWAIT);
	return 0;
}

// --- link messages -----------------------------------------------------------------------------------

int rtnetlink_fill_ifinfo(skbuff *skb, net_device *dev, int type, u32 pid, u32 seq,
			  unsigned change)
{
	// The place to cut back to if the message does not fit, so that messages already in the buffer
	// stay whole.
	u8 *start = skb->tail;
	netlink_header *h = netlink_put_header(skb, pid, seq, type, sizeof(link_message));
	if (!h)
		return -1;
	// Dumps pass the requester's pid and get the multi-part flag; rtmsg_ifinfo passes 0 and sends
	// a single message.
	if (pid)
		h->flags |= NETLINK_F_MULTI;
	auto *lm = reinterpret_cast<link_message *>(h + 1);
	lm->family = 0;
	lm->reserved = 0;
	lm->type = dev->type;
	lm->ifindex = dev->ifindex;
	lm->flags = dev->flags;
	// Derived from the device's present state, overriding whatever dev->flags holds for this bit.
	if (netif_running(dev) && netif_carrier_ok(dev))
		lm->flags |= IFF_RUNNING;
	else
		lm->flags &= ~(u32)IFF_RUNNING;
	lm->change = change;

	u32 mtu = dev->mtu;
	bool fits = rta_put(skb, LINK_ATTR_NAME, (int)strlen(dev->name) + 1, dev->name);
	if (fits && dev->addr_len)
		fits = rta_put(skb, LINK_ATTR_ADDRESS, dev->addr_len, dev->hw_addr) &&
		       rta_put(skb, LINK_ATTR_BROADCAST, dev->addr_len, dev->broadcast);
	fits = fits && rta_put(skb, LINK_ATTR_MTU, sizeof mtu, &mtu);
	if (fits && dev->iflink != dev->ifindex)
		fits = rta_put(skb, LINK_ATTR_UNDERLYING, sizeof(s32), &dev->iflink);
	if (fits && dev->qdisc_attached) {
		const char *id = dev->qdisc_attached->ops->id;
		fits = rta_put(skb, LINK_ATTR_QDISC, (int)strlen(id) + 1, id);
	}
	if (fits && dev->master)
		fits = rta_put(skb, LINK_ATTR_MASTER, sizeof(s32), &dev->master->ifindex);
	if (fits && dev->get_stats) {
		netdev_stats *stats = dev->get_stats(dev);
		if (stats)
			fits = rta_put(skb, LINK_ATTR_STATS, sizeof *stats, stats);
	}
	if (!fits) {
		skb_trim(skb, (unsigned)(start - skb->data));
		return -1;
	}
	h->length = (u32)(skb->tail - start);
	// The length of the whole buffer, so success is positive and the dump loop can stop at
	// anything from 0 down.
	return (int)skb->len;
}

// args[0] holds the position in dev_base to resume from. If device 7 does not fit, the break skips
// the increment, 7 is stored and the next call begins with that device.
int rtnetlink_dump_ifinfo(skbuff *skb, netlink_dump_callback *cb)
{
	int idx = 0;
	int s_idx = cb->args[0];
	for (net_device *dev = dev_base; dev; dev = dev->next, idx++) {
		if (idx < s_idx)
			continue;
		if (rtnetlink_fill_ifinfo(skb, dev, RTNL_NEW_LINK, nl_cb(cb->request)->pid,
					  cb->header->sequence, 0) <= 0)
			break;
	}
	cb->args[0] = idx;
	return (int)skb->len;
}

int rtnetlink_dump_all(skbuff *skb, netlink_dump_callback *cb)
{
	int s_idx = cb->family ? cb->family : 1;
	int type = cb->header->type - NETLINK_MSG_MIN_TYPE;
	int idx;
	for (idx = 1; idx < 32; idx++) {
		// Family 17 shares the link table, whose address and route dumps are this very function;
		// calling it from here would recurse. Family 0 is left out by starting at 1.
		if (idx < s_idx || idx == AF_PACKET)
			continue;
		rtnetlink_link *tab = rtnetlink_links[idx];
		if (!tab || !tab[type].dump)
			continue;
		// A family reached for the first time starts with cleared args; the one being resumed (idx
		// == s_idx) keeps its position.
		if (idx > s_idx)
			memset(cb->args, 0, sizeof cb->args);
		// Nonzero stops the round with this family remembered, so the next call returns to it.
		if (tab[type].dump(skb, cb))
			break;
	}
	cb->family = idx;
	return (int)skb->len;
}

int rtnetlink_done(netlink_dump_callback *)
{
	return 0;
}

void rtmsg_ifinfo(int type, net_device *dev, unsigned change)
{
	skbuff *skb = alloc_skb(NLMSG_GOODSIZE, (int)gfp_kernel);
	if (!skb)
		return;
	if (rtnetlink_fill_ifinfo(skb, dev, type, 0, 0, change) < 0) {
		kfree_skb(skb);
		return;
	}
	nl_cb(skb)->dst_groups = RTNL_GROUP_LINK;
	netlink_broadcast(rtnl, skb, 0, RTNL_GROUP_LINK, (int)gfp_kernel);
}

// --- the request queue -------------------------------------------------------------------------------

// Handles one message. Nonzero asks to stop (a dump started: err 0) or to answer with err.
static int rtnetlink_rcv_msg(skbuff *skb, netlink_header *nlh, int *err)
{
	// A bare 16-byte header has no byte 16 to read. The 0 put in its place is not used as a
	// family, since rtnl_classify returns before storing it.
	u8 family_byte = nlh->length > NETLINK_HDRLEN ? reinterpret_cast<u8 *>(nlh)[16] : 0;
	rtnl_verdict v = rtnl_classify(nlh, family_byte, nl_cb(skb)->eff_caps);
	*err = 0;
	if (v.action == RTNL_IGNORE)
		return 0;
	if (v.action == RTNL_REJECT) {
		*err = v.error;
		return -1;
	}
	rtnetlink_link *tab = rtnetlink_links[v.family];
	if (!tab)
		tab = rtnetlink_links[0];
	rtnetlink_link *fallback = rtnetlink_links[0];
	if (!tab) {
		*err = -EINVAL;
		return -1;
	}
	if (v.action == RTNL_DUMP) {
		// The fallback works entry by entry: a family's table may leave out a dump that table 0
		// supplies.
		auto dump = tab[v.index].dump;
		if (!dump && fallback)
			dump = fallback[v.index].dump;
		if (!dump) {
			*err = -EINVAL;
			return -1;
		}
		*err = netlink_dump_start(rtnl, skb, nlh, dump, rtnetlink_done);
		if (*err)
			return -1;
		// The caller does not advance past a message that started a dump, so it is removed here. A
		// 17-byte message pads to 20, but if it ends the buffer only 17 bytes are pulled.
		u32 rlen = NETLINK_ALIGN(nlh->length);
		if (rlen > skb->len)
			rlen = skb->len;
		skb_pull(skb, rlen);
		return -1;
	}
	rtattr *attrs[RTNL_ATTR_SLOTS];
	*err = rtnl_parse_attrs(nlh, v.group, const_cast<const rtattr **>(attrs));
	if (*err)
		return -1;
	auto handle = tab[v.index].handle;
	if (!handle && fallback)
		handle = fallback[v.index].handle;
	if (!handle) {
		*err = -EINVAL;
		return -1;
	}
	*err = handle(skb, nlh, attrs);
	return *err;
}

// The messages of one buffer in order; nonzero when a dump started and the rest is to wait.
static int rtnetlink_rcv_skb(skbuff *skb)
{
	while (skb->len >= NETLINK_HDRLEN) {
		auto *nlh = reinterpret_cast<netlink_header *>(skb->data);
		u32 step = nl_msg_step(nlh, skb->len);
		if (!step)
			return 0; // malformed: the rest is dropped without a reply
		int err;
		if (rtnetlink_rcv_msg(skb, nlh, &err)) {
			if (err == 0)
				return -1;
			// Errors are answered even without the ack flag; success is acknowledged only on
			// request.
			netlink_ack(skb, nlh, err);
		} else if (nlh->flags & NETLINK_F_ACK) {
			netlink_ack(skb, nlh, 0);
		}
		skb_pull(skb, step);
	}
	return 0;
}

// rtnl's input: serves the queue when the configuration lock is free, else leaves it to the
// holder's rtnl_unlock.
static void rtnetlink_rcv(sock *sk, int)
{
	do {
		if (down_trylock(&rtnl_sem))
			return;
		while (skbuff *skb = skb_dequeue(&sk->receive_queue)) {
			if (rtnetlink_rcv_skb(skb)) {
				// Back to the head, so the rest of this buffer is served before later ones.
				if (skb->len)
					skb_queue_head(&sk->receive_queue, skb);
				else
					kfree_skb(skb);
				break;
			}
			kfree_skb(skb);
		}
		// A buffer queued while the semaphore was held may have had its own callback turned away
		// by the trylock; the check after the release picks it up.
		up(&rtnl_sem);
	} while (rtnl && !skb_queue_empty(&rtnl->receive_queue));
}

// --- device events -----------------------------------------------------------------------------------

static int rtnetlink_event(notifier_block *, unsigned long event, void *ptr)
{
	auto *dev = static_cast<net_device *>(ptr);
	switch (event) {
	case NETDEV_UP:
	case NETDEV_DOWN:
		rtmsg_ifinfo(RTNL_NEW_LINK, dev, IFF_UP | IFF_RUNNING);
		break;
	case NETDEV_CHANGE:
	case NETDEV_GOING_DOWN:
		break;
	case NETDEV_REGISTER:
		rtmsg_ifinfo(RTNL_NEW_LINK, dev, 0xffffffffu);
		break;
	case NETDEV_UNREGISTER:
		rtmsg_ifinfo(RTNL_DEL_LINK, dev, 0xffffffffu);
		break;
	default:
		rtmsg_ifinfo(RTNL_NEW_LINK, dev, 0);
		break;
	}
	return NOTIFY_DONE;
}

static notifier_block rtnetlink_dev_notifier = {rtnetlink_event, nullptr, 0};

// The neighbour tables' requests and dump, in the table's shapes.
static int rtnetlink_neigh_add(skbuff *skb, netlink_header *nlh, rtattr **attrs)
{
	return neigh_add(skb, nlh, reinterpret_cast<void *const *>(attrs));
}
static int rtnetlink_neigh_delete(skbuff *skb, netlink_header *nlh, rtattr **attrs)
{
	return neigh_delete(skb, nlh, reinterpret_cast<void *const *>(attrs));
}
// The request's first body byte is the family, 0 for all tables.
static int rtnetlink_neigh_dump(skbuff *skb, netlink_dump_callback *cb)
{
	u8 family = cb->header->length > NETLINK_HDRLEN ? reinterpret_cast<u8 *>(cb->header)[16] : 0;
	return neigh_dump_tables(skb, family, nl_cb(cb->request)->pid, cb->header->sequence,
				 cb->args);
}

// Families 0 and 17: links, and the multi-family dumps of addresses and routes; by type - 16.
static rtnetlink_link link_rtnetlink_table[32] = {
	{}, {}, {nullptr, rtnetlink_dump_ifinfo}, {},         // 16..19 links
	{}, {}, {nullptr, rtnetlink_dump_all}, {},            // 20..23 addresses
	{}, {}, {nullptr, rtnetlink_dump_all}, {},            // 24..27 routes
	{rtnetlink_neigh_add, nullptr},                       // 28 neighbours
	{rtnetlink_neigh_delete, nullptr},                    // 29
	{nullptr, rtnetlink_neigh_dump}, {},                  // 30, 31
};
// The table is positional: type 28 must sit at index 12. A renumbered constant fails here instead
// of reaching the wrong handler.
static_assert(RTNL_GET_LINK == 18 && RTNL_NEW_NEIGHBOUR == 28 && RTNL_GET_NEIGHBOUR == 30);

void rtnetlink_init()
{
	printk("Initializing RT netlink socket\n");
	rtnl = netlink_kernel_create(NETLINK_ROUTE, rtnetlink_rcv);
	if (!rtnl)
		panic("rtnetlink_init: cannot initialize rtnetlink\n");
	register_netdevice_notifier(&rtnetlink_dev_notifier);
	rtnetlink_links[AF_PACKET] = link_rtnetlink_table;
	rtnetlink_links[0] = link_rtnetlink_table;
}
