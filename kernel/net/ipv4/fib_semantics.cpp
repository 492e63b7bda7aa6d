// FIB route information: the shared attribute records of routes with their nexthop, made and
// checked from routing requests, matched for lookup and deletion, marked dead when devices and
// addresses go, and formatted as route messages and /proc/net/route lines.
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/netlink.h>
#include <tavro/net/rtnetlink.h>
#include <tavro/net/route.h>
#include <tavro/net/skbuff.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/string.h>

#include "fib_internal.h"

// By route type: the error a lookup that finds such a route answers, and the narrowest scope a
// route of the type may have. The last row is the spare.
const fib_prop fib_props[RTN_MAX + 2] = {
	{0, RT_SCOPE_NOWHERE},     // UNSPEC
	{0, RT_SCOPE_UNIVERSE},    // UNICAST
	{0, RT_SCOPE_HOST},        // LOCAL
	{0, RT_SCOPE_LINK},        // BROADCAST
	{0, RT_SCOPE_LINK},        // ANYCAST
	{0, RT_SCOPE_UNIVERSE},    // MULTICAST
	{-EINVAL, 0},              // BLACKHOLE
	{-EHOSTUNREACH, 0},        // UNREACHABLE
	{-EACCES, 0},              // PROHIBIT
	{-EAGAIN, 0},              // THROW
	{-EINVAL, RT_SCOPE_NOWHERE}, // NAT
	{-EINVAL, RT_SCOPE_NOWHERE}, // XRESOLVE
	{0, 0},
};

// Records still used by routing tables, newest first; each route that shares a record adds one to
// its treeref. fib_info_cnt counts allocated records rather than listed ones, so it includes a
// record that has left the list but is still held by a lookup result.
fib_info *fib_info_list;
s32 fib_info_cnt;

// Final destruction, for a record already marked dead. A live one is reported and kept, since
// tables could still point to it. The record's device reference goes with it, which is why callers
// must not drop that reference themselves.
void free_fib_info(fib_info *fi)
{
	if (!fi->dead) {
		printk("Freeing alive fib_info %p\n", fi);
		return;
	}
	if (fi->nh.dev)
		dev_unref(fi->nh.dev);
	fib_info_cnt--;
	kfree(fi);
}

// Gives up one table's use. The last use unlinks the record so that fib_find_info can't hand it
// out again, marks it dead so that free_fib_info will accept it, and then puts the reference that
// fib_create_info took for the tables. Lookup results may keep the memory alive after that.
void fib_release_info(fib_info *fi)
{
	if (--fi->treeref)
		return;
	if (fi->fib_next)
		fi->fib_next->fib_prev = fi->fib_prev;
	if (fi->fib_prev)
		fi->fib_prev->fib_next = fi->fib_next;
	if (fi == fib_info_list)
		fib_info_list = fi->fib_next;
	fi->fib_next = fi->fib_prev = nullptr;
	fi->dead = 1;
	fib_info_put(fi);
}

// Walks the entries nested in an RTA_METRICS attribute and stores type t in metrics[t - 1], so the
// array needs RTAX_MAX slots. When a type repeats, the last value stays. A malformed tail ends the
// walk without an error, and slots filled before an -EINVAL stay filled, so the caller must
// discard them.
int fib_parse_metrics(const rtattr *nest, u32 *metrics)
{
	int left = (int)nest->length - (int)sizeof(rtattr);
	const u8 *p = reinterpret_cast<const u8 *>(nest + 1);
	while (left >= (int)sizeof(rtattr)) {
		rtattr a;
		// The header is copied out because the entry may be unaligned.
		memcpy(&a, p, sizeof a);
		// A length below the header size must stop the walk: length 0 would give a step of 0 and
		// loop forever.
		if (a.length < sizeof(rtattr) || a.length > left)
			break;
		if (a.type) {
			if (a.type > RTAX_MAX)
				return -EINVAL;
			// A metric carries a u32; a shorter entry is refused rather than read past.
			if (a.length < sizeof(rtattr) + sizeof(u32))
				return -EINVAL;
			memcpy(&metrics[a.type - 1], p + sizeof(rtattr), sizeof(u32));
		}
		// Entries start on 4-byte boundaries, so a length of 9 advances by 12. That can take left
		// below zero on the last entry, which is why left is signed.
		int step = (int)RTA_ALIGN(a.length);
		left -= step;
		p += step;
	}
	return 0;
}

// The dead bit is left out of the comparison because fib_sync_down sets it later, on records that
// were created without it.
static bool fib_nh_equal(const fib_nh &a, const fib_nh &b)
{
	return a.nh_oif == b.nh_oif && a.nh_gw == b.nh_gw && a.nh_scope == b.nh_scope &&
	       ((a.nh_flags ^ b.nh_flags) & ~(u32)RTNH_F_DEAD) == 0;
}

// Finds a listed record with the same attributes for sharing. Comparing metrics bytewise works
// because fib_create_info zeroes the record before filling it.
static fib_info *fib_find_info(const fib_info *nfi)
{
	for (fib_info *fi = fib_info_list; fi; fi = fi->fib_next) {
		if (fi->nhs != nfi->nhs || fi->protocol != nfi->protocol ||
		    fi->prefsrc != nfi->prefsrc || fi->priority != nfi->priority ||
		    memcmp(fi->metrics, nfi->metrics, sizeof fi->metrics) != 0 ||
		    ((fi->flags ^ nfi->flags) & ~(u32)RTNH_F_DEAD) != 0)
			continue;
		if (fib_nh_equal(fi->nh, nfi->nh))
			return fi;
	}
	return nullptr;
}

// Resolves the nexthop's device and scope. On success nh->dev carries a reference that belongs to
// the record; on every error nh->dev is still unset, so the caller's cleanup has nothing to drop.
int fib_check_nh(const rtmsg *r, fib_info *, fib_nh *nh)
{
	if (nh->nh_gw) {
		// On-link: the sender vouches that the gateway is directly reachable, so no route lookup
		// is made, but the device must be named and up.
		if (nh->nh_flags & RTNH_F_ONLINK) {
			if (r->rtm_scope >= RT_SCOPE_LINK)
				return -EINVAL;
			if (inet_addr_type(nh->nh_gw) != RTN_UNICAST)
				return -EINVAL;
			net_device *dev = __dev_get_by_index(nh->nh_oif);
			if (!dev)
				return -ENODEV;
			if (!(dev->flags & IFF_UP))
				return -ENETDOWN;
			nh->dev = dev;
			dev_ref(dev);
			nh->nh_scope = RT_SCOPE_LINK;
			return 0;
		}
		// The gateway must be reachable by a route nearer than this one.
		u8 scope = (u8)(r->rtm_scope + 1);
		// Scope numbers grow as the reach narrows. A universe route (0) would ask for scope 1,
		// which is raised to link (253), so the gateway can't itself be found through another
		// gatewayed universe route. A link route asks for host scope (254).
		if (scope < RT_SCOPE_LINK)
			scope = RT_SCOPE_LINK;
		route_key key = {nh->nh_gw, 0, 0, nh->nh_oif, 0, scope};
		fib_result res = {};
		int err = fib_lookup_route(&key, &res);
		if (err)
			return err;
		nh->nh_scope = res.scope;
		nh->nh_oif = res.fi->nh.nh_oif;
		nh->dev = res.fi->nh.dev;
		// Take our own device reference before fib_res_put, since the result's record may be what
		// keeps the device alive.
		if (nh->dev)
			dev_ref(nh->dev);
		fib_res_put(&res);
		return 0;
	}
	if (nh->nh_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK))
		return -EINVAL;
	net_device *dev = __dev_get_by_index(nh->nh_oif);
	// Without a gateway the device itself is the nexthop, and it needs its IPv4 state.
	if (!dev || !dev->ip_ptr)
		return -ENODEV;
	if (!(dev->flags & IFF_UP))
		return -ENETDOWN;
	nh->dev = dev;
	dev_ref(dev);
	nh->nh_scope = RT_SCOPE_HOST;
	return 0;
}

// Builds a record from a checked request and returns it with one table use counted, either new or
// an existing equal one. The caller gives that use back with fib_release_info. *errp is written
// only when the result is null.
fib_info *fib_create_info(const rtmsg *r, rtattr **rta, const netlink_header *, int *errp)
{
	if (r->rtm_type > RTN_MAX) {
		*errp = -EINVAL;
		return nullptr;
	}
	// Example: a LOCAL route needs at least host scope, so one sent with link scope fails because
	// 254 > 253.
	if (fib_props[r->rtm_type].scope > r->rtm_scope) {
		*errp = -EINVAL;
		return nullptr;
	}
	auto *fi = static_cast<fib_info *>(kmalloc(sizeof(fib_info), (int)gfp_kernel));
	if (!fi) {
		*errp = -ENOBUFS;
		return nullptr;
	}
	// The zeroes matter later: a null nh.dev tells free_fib_info there is no device to release.
	memset(fi, 0, sizeof *fi);
	// Counted at once, because each way out through free_fib_info subtracts one.
	fib_info_cnt++;
	fi->protocol = r->rtm_protocol;
	fi->nhs = 1;
	fi->flags = r->rtm_flags;
	if (fib_attr(rta, RTA_PRIORITY))
		fi->priority = fib_attr_u32(rta, RTA_PRIORITY);
	if (fib_attr(rta, RTA_PREFSRC))
		fi->prefsrc = fib_attr_u32(rta, RTA_PREFSRC);

	int err = 0;
	fib_nh *nh = &fi->nh;
	if (fib_attr(rta, RTA_METRICS)) {
		err = fib_parse_metrics(rta[RTA_METRICS - 1], fi->metrics);
		if (err)
			goto failure;
	}
	if (fib_attr(rta, RTA_MULTIPATH)) {
		err = -EINVAL;
		goto failure;
	}
	if (fib_attr(rta, RTA_OIF))
		nh->nh_oif = (s32)fib_attr_u32(rta, RTA_OIF);
	if (fib_attr(rta, RTA_GATEWAY))
		nh->nh_gw = fib_attr_u32(rta, RTA_GATEWAY);
	nh->nh_flags = r->rtm_flags;

	if (fib_props[r->rtm_type].error) {
		// Error routes have no nexthop at all.
		if (fib_attr(rta, RTA_GATEWAY) || fib_attr(rta, RTA_OIF)) {
			err = -EINVAL;
			goto failure;
		}
		goto link_it;
	}
	if (r->rtm_scope > RT_SCOPE_HOST) {
		err = -EINVAL;
		goto failure;
	}
	if (r->rtm_scope == RT_SCOPE_HOST) {
		// A local address: no gateway, the device itself.
		if (nh->nh_gw) {
			err = -EINVAL;
			goto failure;
		}
		// The nowhere scope makes fib_sync_down spare this nexthop when its device goes down,
		// unless it is called with force.
		nh->nh_scope = RT_SCOPE_NOWHERE;
		nh->dev = __dev_get_by_index(nh->nh_oif);
		if (!nh->dev) {
			err = -ENODEV;
			goto failure;
		}
		dev_ref(nh->dev);
	} else {
		err = fib_check_nh(r, fi, nh);
		if (err)
			goto failure;
	}
	if (fi->prefsrc) {
		// A preferred source must be a local address. The exception is the local route for that
		// same address, which is what makes the address local and so can't be required to exist
		// already.
		bool own = r->rtm_type == RTN_LOCAL && fib_attr(rta, RTA_DST) &&
			   fib_attr_u32(rta, RTA_DST) == fi->prefsrc;
		if (!own && inet_addr_type(fi->prefsrc) != RTN_LOCAL) {
			err = -EINVAL;
			goto failure;
		}
	}

link_it:
	// An equal record exists: the new one is discarded, with the device reference it took, and the
	// old one gains a use. dead is set first because free_fib_info refuses live records.
	if (fib_info *ofi = fib_find_info(fi)) {
		fi->dead = 1;
		free_fib_info(fi);
		ofi->treeref++;
		return ofi;
	}
	fi->treeref = 1;
	fi->clntref = 1;
	fi->fib_next = fib_info_list;
	fi->fib_prev = nullptr;
	if (fib_info_list)
		fib_info_list->fib_prev = fi;
	fib_info_list = fi;
	return fi;

failure:
	*errp = err;
	fi->dead = 1;
	free_fib_info(fi);
	return nullptr;
}

// Decides whether a route found by prefix can be used: 0 fills res and takes a reference, 1 tells
// the search to go on, and a negative value is the final answer for types such as unreachable.
int fib_semantic_match(int type, fib_info *fi, const route_key *key, fib_result *res)
{
	int err = fib_props[type].error;
	if (err)
		return err;
	if (fi->flags & RTNH_F_DEAD)
		return 1;
	switch (type) {
	case RTN_UNICAST:
	case RTN_LOCAL:
	case RTN_BROADCAST:
	case RTN_ANYCAST:
	case RTN_MULTICAST:
		if (!(fi->nh.nh_flags & RTNH_F_DEAD) && (!key->oif || key->oif == fi->nh.nh_oif)) {
			res->nh_sel = 0;
			res->fi = fi;
			// This reference belongs to the caller, who releases it as fib_check_nh does with
			// fib_res_put.
			irq_guard g;
			fi->clntref++;
			return 0;
		}
		res->fi = nullptr;
		return 1;
	default:
		res->fi = nullptr;
		printk("<7>impossible 102\n");
		return -EINVAL;
	}
}

// Returns 0 for a match. Attributes missing from the request match anything, so a deletion naming
// neither device nor gateway fits any record of the right priority.
int fib_nh_match(const rtmsg *, const netlink_header *, rtattr **rta, const fib_info *fi)
{
	if (fib_attr(rta, RTA_PRIORITY) && fib_attr_u32(rta, RTA_PRIORITY) != fi->priority)
		return 1;
	bool oif = fib_attr(rta, RTA_OIF), gw = fib_attr(rta, RTA_GATEWAY);
	if (!oif && !gw)
		return 0;
	if ((!oif || (s32)fib_attr_u32(rta, RTA_OIF) == fi->nh.nh_oif) &&
	    (!gw || fib_attr_u32(rta, RTA_GATEWAY) == fi->nh.nh_gw))
		return 0;
	return 1;
}

// Returns 0 if a live record already uses this gateway on this device, otherwise -1.
int ip_fib_check_default(u32 gw, net_device *dev)
{
	for (fib_info *fi = fib_info_list; fi; fi = fi->fib_next) {
		if (fi->flags & RTNH_F_DEAD)
			continue;
		if (fi->nh.dev == dev && fi->nh.nh_gw == gw && !(fi->nh.nh_flags & RTNH_F_DEAD))
			return 0;
	}
	return -1;
}

u32 __fib_res_prefsrc(const fib_result *res)
{
	return inet_select_addr(res->fi->nh.dev, res->fi->nh.nh_gw, res->scope);
}

// Marks records dead when a preferred source address (local) or a device goes away, and returns
// how many became dead in this call. Nothing is unlinked here; a positive result tells the caller
// there are routes to flush.
int fib_sync_down(u32 local, net_device *dev, int force)
{
	int ret = 0;
	for (fib_info *fi = fib_info_list; fi; fi = fi->fib_next) {
		if (local && fi->prefsrc == local) {
			if (!(fi->flags & RTNH_F_DEAD))
				ret++;
			fi->flags |= RTNH_F_DEAD;
		} else if (dev) {
			int dead = 0;
			fib_nh *nh = &fi->nh;
			if (nh->nh_flags & RTNH_F_DEAD)
				dead++;
			else if (nh->dev == dev && (force || nh->nh_scope != RT_SCOPE_NOWHERE)) {
				nh->nh_flags |= RTNH_F_DEAD;
				dead++;
			}
			// A record dies once all its nexthops are dead; with nhs at 1, its single nexthop
			// decides.
			if (dead == fi->nhs) {
				if (!(fi->flags & RTNH_F_DEAD))
					ret++;
				fi->flags |= RTNH_F_DEAD;
			}
		}
	}
	return ret;
}

// Appends one route message. It returns the buffer's total length, or -1 when the message doesn't
// fit, in which case the buffer is cut back to where it began and earlier messages stay whole.
int fib_dump_info(skbuff *skb, u32 pid, u32 seq, int event, int tb_id, int type, int scope,
		  u32 dst, int dst_len, u8 tos, const fib_info *fi)
{
	u8 *start = skb->tail;
	netlink_header *h = netlink_put_header(skb, pid, seq, event, sizeof(rtmsg));
	if (!h)
		return -1;
	auto *rtm = reinterpret_cast<rtmsg *>(h + 1);
	rtm->rtm_family = 2;
	rtm->rtm_dst_len = (u8)dst_len;
	rtm->rtm_src_len = 0;
	rtm->rtm_tos = tos;
	rtm->rtm_table = (u8)tb_id;
	rtm->rtm_type = (u8)type;
	rtm->rtm_flags = fi->flags;
	rtm->rtm_scope = (u8)scope;
	rtm->rtm_protocol = (u8)fi->protocol;
	bool fits = true;
	if (dst_len)
		fits = rta_put(skb, RTA_DST, 4, &dst);
	if (fits && fi->priority)
		fits = rta_put(skb, RTA_PRIORITY, 4, &fi->priority);
	if (fits)
		fits = rtnetlink_put_metrics(skb, fi->metrics) == 0;
	if (fits && fi->prefsrc)
		fits = rta_put(skb, RTA_PREFSRC, 4, &fi->prefsrc);
	if (fits && fi->nh.nh_gw)
		fits = rta_put(skb, RTA_GATEWAY, 4, &fi->nh.nh_gw);
	if (fits && fi->nh.nh_oif)
		fits = rta_put(skb, RTA_OIF, 4, &fi->nh.nh_oif);
	if (!fits) {
		skb_trim(skb, (unsigned)(start - skb->data));
		return -1;
	}
	// The final length is known only after the optional attributes have been appended.
	h->length = (u32)(skb->tail - start);
	return (int)skb->len;
}

// The IPv4 route notification group.
constexpr u32 RTMGRP_IPV4_ROUTE = 0x40;

// Announces a route change to the multicast group. It is best effort: without memory or room the
// notice is dropped and the change itself stands.
void rtmsg_fib(int event, u32 key, int type, int scope, int dst_len, u8 tos, fib_info *fi,
	       int tb_id, const netlink_header *n, const netlink_buffer_info *req)
{
	u32 pid = req ? req->pid : 0;
	skbuff *skb = alloc_skb(284, (int)gfp_kernel);
	if (!skb)
		return;
	if (fib_dump_info(skb, pid, n->sequence, event, tb_id, type, scope, key, dst_len, tos, fi) <
	    0) {
		kfree_skb(skb);
		return;
	}
	rtnetlink_send(skb, pid, RTMGRP_IPV4_ROUTE, n->flags & NETLINK_F_ECHO);
}

// Fills one record without a terminating null. With len 100, bytes 100 to 126 become spaces and
// byte 127 the newline.
void fib_pad_line(char *buf, int len)
{
	if (len < 0)
		len = 0;
	if (len > FIB_LINE - 1)
		len = FIB_LINE - 1;
	memset(buf + len, ' ', (size_t)(FIB_LINE - 1 - len));
	buf[FIB_LINE - 1] = '\n';
}

// Route types that forbid traffic show as reject routes.
static unsigned fib_flag_trans(int type, int dead, u32 mask, const fib_info *fi)
{
	unsigned flags = (type == RTN_UNREACHABLE || type == RTN_PROHIBIT) ? RTF_REJECT : 0;
	if (fi && fi->nh.nh_gw)
		flags |= RTF_GATEWAY;
	if (mask == 0xFFFFFFFFu)
		flags |= RTF_HOST;
	if (!dead)
		flags |= RTF_UP;
	return flags;
}

// Writes one FIB_LINE record into buf. fi may be null, and then the device shows as * and the
// numbers as zero.
void fib_node_get_info(int type, int dead, const fib_info *fi, u32 prefix, u32 mask, char *buf)
{
	unsigned flags = fib_flag_trans(type, dead, mask, fi);
	char line[FIB_LINE + 64];
	int len;
	// The MTU column is the advertised MSS plus 40 bytes of headers, so 1460 prints as 1500 and an
	// unset metric as 40. The round-trip metric is divided by 8.
	if (fi)
		len = snprintf(line, sizeof line, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
			       fi->nh.dev ? fi->nh.dev->name : "*", prefix, fi->nh.nh_gw, flags, 0,
			       0u, (int)fi->priority, mask, (int)(fi->metrics[RTAX_ADVMSS - 1] + 40),
			       fi->metrics[RTAX_WINDOW - 1], fi->metrics[RTAX_RTT - 1] >> 3);
	else
		len = snprintf(line, sizeof line, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
			       prefix, 0u, flags, 0, 0u, 0, mask, 0, 0u, 0u);
	// snprintf returns the length it wanted to write, which can exceed what belongs in the record.
	if (len > FIB_LINE - 1)
		len = FIB_LINE - 1;
	memcpy(buf, line, (size_t)len);
	fib_pad_line(buf, len);
}
