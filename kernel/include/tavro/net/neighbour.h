// The neighbour cache: entries that map a protocol address on a device to a link-layer address,
// with their reachability state machine and timers, the queue of packets waiting for
// resolution, the cached link-layer headers shared with destination entries, the output
// functions, and the tables' parameter sets, proxy entries, netlink messages and sysctl
// directories. A family owns one table (IPv4's arp_tbl) and supplies its hash, constructor and
// method tables.
#pragma once

#include <asm/irqflags.h>
#include <tavro/net/skbuff.h>
#include <tavro/timer.h>
#include <tavro/types.h>

struct net_device;
struct neigh_table;
struct neighbour;
struct kmem_cache;
struct dst;
struct sysctl_table;
struct sysctl_table_header;

// NUD states: one value at a time, tested through the group masks.
enum : u8 {
	NUD_NONE = 0x00,
	NUD_INCOMPLETE = 0x01,
	NUD_REACHABLE = 0x02,
	NUD_STALE = 0x04,
	NUD_DELAY = 0x08,
	NUD_PROBE = 0x10,
	NUD_FAILED = 0x20,
	NUD_NOARP = 0x40,
	NUD_PERMANENT = 0x80,
};
constexpr u8 NUD_IN_TIMER = NUD_INCOMPLETE | NUD_DELAY | NUD_PROBE; // the timer runs, holds a ref
constexpr u8 NUD_VALID = 0xde;     // the address is usable
constexpr u8 NUD_CONNECTED = 0xc2; // PERMANENT, NOARP, REACHABLE

constexpr u8 NTF_PROXY = 0x08;
constexpr u8 NTF_ROUTER = 0x80;

// A family's methods for one kind of neighbour, called from the packet paths (softirq or
// process context, bottom halves on). destructor: release the family's part of an entry;
// solicit: send a resolution request (skb: a packet that waits, or null); error_report: a
// waiting packet whose resolution failed; output: the output while not connected;
// connected_output; header_cache_output: what a cached header sends through while connected;
// queue_xmit: hand a finished frame to the device. Empty destructor/solicit/error_report:
// nothing to do.
struct neigh_output_ops {
	int family;
	void (*destructor)(neighbour *n);
	void (*solicit)(neighbour *n, skbuff *skb);
	void (*error_report)(neighbour *n, skbuff *skb);
	int (*output)(skbuff *skb);
	int (*connected_output)(skbuff *skb);
	int (*header_cache_output)(skbuff *skb);
	int (*queue_xmit)(skbuff *skb);
};

// A cached link-layer header of one neighbour and protocol (atomic allocation). The header
// occupies the last len bytes of data; the Ethernet one starts 2 bytes in.
struct header_cache {
	header_cache *next;
	s32 refcount; // the neighbour's chain holds one, each dst holding it one more
	u16 type;     // network order
	s32 len;
	int (*output)(skbuff *skb);
	unsigned long data[16 / sizeof(unsigned long)];
};

void kfree_header_cache(header_cache *hh);
inline void hh_release(header_cache *hh)
{
	bool last;
	{
		irq_guard g;
		last = --hh->refcount == 0;
	}
	if (last)
		kfree_header_cache(hh);
}

// A parameter set: the table's default (embedded) or a device's copy.
struct neigh_parms {
	neigh_parms *next;
	int (*entry_setup)(neighbour *n); // negative refuses the entry
	neigh_table *tbl;
	s32 entries;
	void *priv;
	void *sysctl_table;
	s32 base_reachable_time;
	s32 retrans_time;
	s32 gc_stale_time;
	s32 reachable_time;
	s32 delay_first_probe_time;
	s32 unres_qlen;
	s32 ucast_solicit;
	s32 app_solicit;
	s32 mcast_solicit;
	s32 anycast_delay;
	s32 proxy_delay;
	s32 proxy_qlen;
	s32 locktime;
};

struct neighbour {
	neighbour *next;
	neigh_table *tbl;
	neigh_parms *parms;
	net_device *dev; // a reference is held
	u32 used;
	u32 confirmed;
	u32 updated;
	u8 flags;
	u8 nud_state;
	u8 type;
	u8 dead; // 1 while not linked in the table
	s32 probes;
	u8 ha[8];
	header_cache *hh;
	s32 refcount; // the table's chain holds one
	int (*output)(skbuff *skb);
	skb_queue arp_queue;
	struct timer timer; // the state timer: data = the entry
	neigh_output_ops *ops;
	u8 primary_key[0];
};

// A proxy entry: the host answers for this address.
struct pneigh_entry {
	pneigh_entry *next;
	net_device *dev; // null: any device
	u8 key[0];
};

constexpr int NEIGH_HASHMASK = 31;
constexpr int PNEIGH_HASHMASK = 15;

struct neigh_table {
	neigh_table *next;
	int family;
	int entry_size;
	int key_len;
	u32 (*hash)(const void *pkey, const net_device *dev); // within 0..31
	int (*constructor)(neighbour *n);
	int (*pconstructor)(pneigh_entry *n);
	void (*pdestructor)(pneigh_entry *n);
	void (*proxy_redo)(skbuff *skb);
	const char *id;
	neigh_parms parms;
	int gc_interval;
	int gc_thresh1;
	int gc_thresh2;
	int gc_thresh3;
	u32 last_flush;
	timer gc_timer;
	timer proxy_timer;
	skb_queue proxy_queue;
	int entries;
	u32 last_rand;
	neigh_parms *parms_list;
	kmem_cache *entry_cache;
	u32 allocs;
	u32 res_failed;
	u32 rcv_probes_mcast;
	u32 rcv_probes_ucast;
	neighbour *hash_buckets[NEIGH_HASHMASK + 1];
	pneigh_entry *phash_buckets[PNEIGH_HASHMASK + 1];
};

extern neigh_table *neigh_tables;
extern s32 neigh_glbl_allocs;

void neigh_table_init(neigh_table *tbl);
int neigh_table_clear(neigh_table *tbl);
neighbour *neigh_lookup(neigh_table *tbl, const void *pkey, net_device *dev);
neighbour *neigh_create(neigh_table *tbl, const void *pkey, net_device *dev);
neighbour *neigh_event_ns(neigh_table *tbl, const u8 *lladdr, const void *saddr, net_device *dev);
int neigh_update(neighbour *n, const u8 *lladdr, u8 new_state, int override, int arp);
int __neigh_event_send(neighbour *n, skbuff *skb);
void neigh_destroy(neighbour *n);
int neigh_ifdown(neigh_table *tbl, net_device *dev);
int neigh_resolve_output(skbuff *skb);
int neigh_connected_output(skbuff *skb);
int neigh_compat_output(skbuff *skb);
int neigh_blackhole(skbuff *skb);
unsigned long neigh_rand_reach_time(unsigned long base);
void neigh_hh_init(neighbour *n, dst *d, u16 protocol);

neigh_parms *neigh_parms_alloc(net_device *dev, neigh_table *tbl);
void neigh_parms_release(neigh_table *tbl, neigh_parms *parms);
pneigh_entry *pneigh_lookup(neigh_table *tbl, const void *key, net_device *dev, int create);
int pneigh_delete(neigh_table *tbl, const void *key, net_device *dev);
void pneigh_enqueue(neigh_table *tbl, neigh_parms *p, skbuff *skb);
int neigh_sysctl_register(net_device *dev, neigh_parms *p, int p_id, int pdev_id,
			  const char *p_name);
void neigh_sysctl_unregister(neigh_parms *p);

// The routing-netlink neighbour messages. fill_info appends one message of `type` about n
// (the buffer's length, or -1 with the partial message cut off when it does not fit);
// dump_tables appends type-28 messages of every table of the family (0: all) from the
// progress words args[0..3] (table, chain, position in the chain) and saves them again, the
// buffer's length its result. add and delete serve requests: header is the request's 16-byte
// message header followed by its body; attrs its 12 attribute slots. 0 or a negative errno.
int neigh_fill_info(skbuff *skb, neighbour *n, u32 pid, u32 seq, int type);
int neigh_dump_table(neigh_table *tbl, skbuff *skb, u32 pid, u32 seq, s32 *args);
int neigh_dump_tables(skbuff *skb, u8 family, u32 pid, u32 seq, s32 *args);
int neigh_add(skbuff *skb, const void *header, void *const *attrs);
int neigh_delete(skbuff *skb, const void *header, void *const *attrs);

inline void neigh_release(neighbour *n)
{
	bool last;
	{
		irq_guard g;
		last = --n->refcount == 0;
	}
	if (last)
		neigh_destroy(n);
}
inline neighbour *neigh_clone(neighbour *n)
{
	if (n) {
		irq_guard g;
		n->refcount++;
	}
	return n;
}
// The caller's inline test before __neigh_event_send: only an entry neither connected nor
// waiting for its first probe needs it.
inline int neigh_event_send(neighbour *n, skbuff *skb)
{
	n->used = (u32)jiffies;
	if (!(n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
		return __neigh_event_send(n, skb);
	return 0;
}
