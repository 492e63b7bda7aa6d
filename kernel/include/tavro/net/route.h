// The IPv4 route cache: the cached route (a destination-cache entry with IPv4's fields), its
// lookup key, the flag bits, the cache's hash and counters, and the routing entry points that
// receive, output, ICMP and the protocols call.
#pragma once

#include <abi/route.h>
#include <tavro/net/dst.h>
#include <tavro/types.h>

struct inet_peer;
struct net_device;
struct skbuff;
struct iphdr;
struct fib_result;
struct netlink_dump_callback;
struct netlink_header;
struct rtattr;
struct in_device;

// The key of a cached route and of a FIB lookup. Input keys: iif set, oif 0; output keys: iif 0.
// scope is used only by FIB lookups (routes of a smaller scope number are skipped), 0 in the
// cache. Two keys are equal when all six fields are.
struct route_key {
	u32 dst; // network order
	u32 src; // network order
	s32 iif;
	s32 oif;
	u8 tos;
	u8 scope;
};

constexpr u8 ROUTE_TOS_MASK = 0x1c;   // the TOS bits input keys keep
constexpr u8 ROUTE_TOS_ONLINK = 0x01; // output: the caller knows the destination is on link
constexpr u8 ROUTE_OUT_TOS_MASK = ROUTE_TOS_MASK | ROUTE_TOS_ONLINK;

// One cached route: the destination-cache record, then IPv4's part.
struct rt_cache_entry {
	struct dst u;
	u32 route_flags;
	u32 route_type;
	u32 path_dst; // network order
	u32 path_src; // network order
	s32 path_iif; // input: the receiving interface; output: the key's oif, else the device's
	u32 gateway;  // network order; path_dst when on link
	route_key key;
	u32 specific_dst; // the local address replies on this route use as source
	inet_peer *peer;  // attached on first need, kept until the entry is destroyed
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(rt_cache_entry) == 152, "the ip_dst_cache entry size");
#endif

inline rt_cache_entry *rt_entry(dst *d)
{
	return reinterpret_cast<rt_cache_entry *>(d);
}
inline rt_cache_entry *rt_next(rt_cache_entry *rt)
{
	return rt_entry(rt->u.next);
}
inline void ip_rt_put(rt_cache_entry *rt)
{
	if (rt)
		dst_release(&rt->u);
}

// Route flags; the upper 16 bits reach user space in route messages.
constexpr u32 ROUTE_F_NOTIFY = 0x00010000;
constexpr u32 ROUTE_F_REDIRECTED = 0x00040000;
constexpr u32 ROUTE_F_DOREDIRECT = 0x01000000;
constexpr u32 ROUTE_F_DIRECTSRC = 0x04000000;
constexpr u32 ROUTE_F_BROADCAST = 0x10000000;
constexpr u32 ROUTE_F_MULTICAST = 0x20000000;
constexpr u32 ROUTE_F_LOCAL = 0x80000000;

// The cache's counters, in the order /proc/net/rt_cache_stat prints them.
struct rt_cache_stats {
	u32 in_hit;
	u32 in_slow_tot;
	u32 in_slow_mc;
	u32 in_no_route;
	u32 in_brd;
	u32 in_martian_dst;
	u32 in_martian_src;
	u32 out_hit;
	u32 out_slow_tot;
	u32 out_slow_mc;
};
extern rt_cache_stats rt_cache_stat;

// The hash table: rt_hash_mask + 1 buckets; chains change with bottom halves disabled. A bucket
// is 8 bytes, the size the table's sizing counts with.
struct rt_hash_bucket {
	rt_cache_entry *chain;
	u32 spare;
};
extern rt_hash_bucket *rt_hash_table;
extern unsigned rt_hash_mask;
extern int rt_hash_log;
extern dst_ops ipv4_dst_ops;

// The bucket of a key: input routes pass saddr ^ (iif << 5) and tos & 0x1c, output routes
// src ^ (oif << 5) and tos & 0x1d.
inline unsigned route_hash_mask(u32 daddr, u32 saddr_mix, u8 tos, unsigned mask)
{
	u32 h = ((daddr >> 4) & 0x0F0F0F0Fu) | ((daddr & 0x0F0F0F0Fu) << 4);
	h ^= saddr_mix ^ tos;
	h ^= h >> 16;
	return (h ^ (h >> 8)) & mask;
}
inline unsigned route_hash(u32 daddr, u32 saddr_mix, u8 tos)
{
	return route_hash_mask(daddr, saddr_mix, tos, rt_hash_mask);
}

// Tunables of the cache's maintenance (ticks unless noted).
extern int ip_rt_min_delay;
extern int ip_rt_max_delay;
extern int ip_rt_max_size;
extern int ip_rt_gc_min_interval;
extern int ip_rt_gc_timeout;
extern int ip_rt_gc_interval;
extern int ip_rt_redirect_load;
extern int ip_rt_redirect_number;
extern int ip_rt_redirect_silence;
extern int ip_rt_error_cost;
extern int ip_rt_error_burst;
extern int ip_rt_gc_elasticity;
extern int ip_rt_mtu_expires;
extern int ip_rt_min_pmtu;
extern int ip_rt_min_advmss;

// Lookups (route.cpp). Input: bottom-half context; output: process or bottom-half context.
int ip_route_input(skbuff *skb, u32 daddr, u32 saddr, u8 tos, net_device *dev);
int ip_route_input_slow(skbuff *skb, u32 daddr, u32 saddr, u8 tos, net_device *dev);
int ip_route_input_mc(skbuff *skb, u32 daddr, u32 saddr, u8 tos, net_device *dev, int our);
int ip_route_output_key(rt_cache_entry **rp, const route_key *key);
int ip_route_output_slow(rt_cache_entry **rp, const route_key *key);
inline int ip_route_output(rt_cache_entry **rp, u32 daddr, u32 saddr, u8 tos, int oif)
{
	route_key key = {daddr, saddr, 0, oif, tos, 0};
	return ip_route_output_key(rp, &key);
}
int rt_intern_hash(unsigned hash, rt_cache_entry *rt, rt_cache_entry **rp);
void rt_set_nexthop(rt_cache_entry *rt, const fib_result *res);
void rt_bind_peer(rt_cache_entry *rt, int create);
void __ip_select_ident(iphdr *iph, dst *d);
void ip_select_fb_ident(iphdr *iph);
void ip_rt_get_source(u8 *addr, rt_cache_entry *rt);
int ip_rt_bug(skbuff *skb);

// Maintenance (route.cpp). The timers' functions: the periodic expiry, the delayed flush.
void rt_check_expire(unsigned long data);
void rt_run_flush(unsigned long data);
void rt_cache_flush(int delay);
int rt_garbage_collect();
void rt_del(unsigned hash, rt_cache_entry *rt);
void ip_rt_redirect(u32 old_gw, u32 daddr, u32 new_gw, u32 saddr, u8 tos, net_device *dev);
void ip_rt_send_redirect(skbuff *skb);
int ip_error(skbuff *skb);
unsigned short ip_rt_frag_needed(const iphdr *iph, unsigned short new_mtu);
void ip_rt_update_pmtu(dst *d, unsigned mtu);
// The gap before the next redirect of a route that sent `tokens` already: redirect_load <<
// tokens, saturated instead of overflowing for large sysctl values.
u32 ip_rt_redirect_gap(u32 load, u32 tokens);

// Views and start-up (route.cpp).
int rt_fill_info(skbuff *skb, u32 pid, u32 seq, int event, int nowait);
int inet_rtm_getroute(skbuff *skb, netlink_header *nlh, rtattr **attrs);
int ip_rt_dump(skbuff *skb, netlink_dump_callback *cb);
void ip_rt_init();
int rt_cache_get_info(char *buffer, char **start, long offset, int length);
int rt_cache_stat_get_info(char *buffer, char **start, long offset, int length);
// The route directory under net/ipv4 (its parent registers it).
extern struct sysctl_table ipv4_route_table[];
void ip_rt_multicast_event(in_device *in_dev);
