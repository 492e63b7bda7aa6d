// The IPv4 forwarding information base: the local and main route tables, the shared route
// information records with their nexthop, the lookup answer, the table of route types, and the
// front end that routing, addresses and the route ioctls call.
#pragma once

#include <abi/netlink.h>
#include <abi/route.h>
#include <tavro/net/inetdevice.h>
#include <tavro/types.h>

struct net_device;
struct skbuff;
struct netlink_dump_callback;
struct netlink_buffer_info;
struct route_key;
struct inet_ifa;

// The nexthop of a route. dev: one device reference held (none for error routes).
struct fib_nh {
	net_device *dev;
	u32 nh_flags; // RTNH_F_*
	u8 nh_scope;
	s32 nh_oif;
	u32 nh_gw; // network order; 0 = directly attached
};

// Attributes shared by identical routes. treeref counts the FIB nodes using it; clntref the
// list's reference while live plus one per lookup answer. Freed when the last client reference
// goes, and only when dead.
struct fib_info {
	fib_info *fib_next;
	fib_info *fib_prev;
	s32 treeref;
	s32 clntref;
	s32 dead;
	u32 flags; // rtm_flags; RTNH_F_DEAD once no nexthop is live
	s32 protocol;
	u32 prefsrc; // network order; 0 none
	u32 priority;
	u32 metrics[RTAX_MAX]; // by metric type - 1; 0 unset
	s32 nhs;               // always 1
	fib_nh nh;
};

// The answer of a lookup: fi holds one client reference the caller drops with fib_res_put.
struct fib_result {
	u8 prefixlen;
	u8 nh_sel;
	u8 type;
	u8 scope;
	fib_info *fi;
};

// The attributes of a route request, by type - 1. RTA_METRICS and RTA_MULTIPATH point at the
// attribute itself, the others at their payload.
typedef rtattr *route_attrs[RTA_MAX];

// One route table. Every slot is filled by fib_hash_init; they run under rtnl_sem except lookup
// and select_default, which the packet paths call with bottom halves disabled or in softirq.
//  - lookup: 0 found (result filled), 1 not found, or the route type's negative error.
//  - insert/remove: a routing request (rtmsg, attributes, header, the requester's netlink data or
//    null for kernel routes): 0 or -errno.
//  - dump: appends route messages, -1 when the buffer filled, else the buffer's length.
//  - flush: removes zombies and routes whose information is dead; the count removed.
//  - get_info: writes count 128-byte /proc/net/route lines from line first; the count written.
//  - select_default: picks among equal default routes (main table only).
struct fib_route_table {
	u8 id;
	int (*lookup)(fib_route_table *tb, const route_key *key, fib_result *res);
	int (*insert)(fib_route_table *tb, rtmsg *r, rtattr **rta, netlink_header *n,
		      netlink_buffer_info *req);
	int (*remove)(fib_route_table *tb, rtmsg *r, rtattr **rta, netlink_header *n,
		      netlink_buffer_info *req);
	int (*dump)(fib_route_table *tb, skbuff *skb, netlink_dump_callback *cb);
	int (*flush)(fib_route_table *tb);
	int (*get_info)(fib_route_table *tb, char *buf, int first, int count);
	void (*select_default)(fib_route_table *tb, const route_key *key, fib_result *res);
	void *data; // the hash's zones (fn_hash)
};

// The lookup error and the narrowest scope of each route type; one spare row.
struct fib_prop {
	s32 error;
	u8 scope;
};
extern const fib_prop fib_props[RTN_MAX + 2];

extern fib_route_table *local_table;
extern fib_route_table *main_table;
extern fib_info *fib_info_list;
extern s32 fib_info_cnt;

// FIB tables (fib_hash.cpp).
fib_route_table *fib_hash_init(int id);
extern s32 fib_hash_zombies;

// Route information (fib_semantics.cpp).
fib_info *fib_create_info(const rtmsg *r, rtattr **rta, const netlink_header *n, int *errp);
void fib_release_info(fib_info *fi);
void free_fib_info(fib_info *fi);
int fib_check_nh(const rtmsg *r, fib_info *fi, fib_nh *nh);
int fib_semantic_match(int type, fib_info *fi, const route_key *key, fib_result *res);
int fib_nh_match(const rtmsg *r, const netlink_header *n, rtattr **rta, const fib_info *fi);
int ip_fib_check_default(u32 gw, net_device *dev);
u32 __fib_res_prefsrc(const fib_result *res);
int fib_sync_down(u32 local, net_device *dev, int force);
int fib_dump_info(skbuff *skb, u32 pid, u32 seq, int event, int tb_id, int type, int scope,
		  u32 dst, int dst_len, u8 tos, const fib_info *fi);
void rtmsg_fib(int event, u32 key, int type, int scope, int dst_len, u8 tos, fib_info *fi,
	       int tb_id, const netlink_header *n, const netlink_buffer_info *req);
void fib_node_get_info(int type, int dead, const fib_info *fi, u32 prefix, u32 mask, char *buf);
// The metrics nest of a request into metrics[9]: 0, or -EINVAL for a metric type above 9 or an
// entry shorter than its 4-byte payload.
int fib_parse_metrics(const rtattr *nest, u32 *metrics);

inline void fib_info_put(fib_info *fi)
{
	if (--fi->clntref == 0)
		free_fib_info(fi);
}
inline void fib_res_put(fib_result *res)
{
	if (res->fi)
		fib_info_put(res->fi);
	res->fi = nullptr;
}
// The preferred source of an answer: the route's own, else one chosen on the nexthop device.
inline u32 fib_res_prefsrc(const fib_result *res)
{
	return res->fi->prefsrc ? res->fi->prefsrc : __fib_res_prefsrc(res);
}

// Front end (fib_frontend.cpp).
int fib_lookup_route(const route_key *key, fib_result *res);
int fib_validate_source(u32 src, u32 dst, u8 tos, int oif, net_device *dev, u32 *spec_dst,
			u32 *itag);
int inet_addr_type(u32 addr);
net_device *ip_dev_find(u32 addr);
int ip_rt_ioctl(unsigned cmd, unsigned long arg);
int fib_convert_rtentry(int cmd, netlink_header *nl, rtmsg *rtm, rtattr **rta,
			route_ioctl_record *r);
int inet_rtm_newroute(skbuff *skb, netlink_header *nlh, rtattr **attrs);
int inet_rtm_delroute(skbuff *skb, netlink_header *nlh, rtattr **attrs);
int inet_dump_fib(skbuff *skb, netlink_dump_callback *cb);
void fib_add_ifaddr(inet_ifa *ifa);
void fib_del_ifaddr(inet_ifa *ifa);
void fib_magic(int cmd, int type, u32 dst, int dst_len, inet_ifa *ifa);
void fib_disable_ip(net_device *dev, int force);
int fib_flush();
int fib_get_procinfo(char *buffer, char **start, long offset, int length);
void ip_fib_init();

inline fib_route_table *fib_get_table(int id)
{
	return id == RT_TABLE_LOCAL ? local_table : main_table;
}
