// Inet peers: a small long-lived record per remote IPv4 address, kept in an AVL tree, carrying
// the next IP identification for that destination and the last TCP timestamp seen from it.
// Unreferenced records wait on the unused list until the periodic cleanup ages them out.
#pragma once

#include <asm/irqflags.h>
#include <tavro/types.h>

struct inet_peer {
	inet_peer *left;  // smaller addresses; peer_fake_node when empty
	inet_peer *right; // larger addresses
	inet_peer *unused_next;
	inet_peer **unused_prevp; // the link pointing here on the unused list; null: not on it
	s32 refcount;             // changed with interrupts masked
	u32 unused_since;         // ticks: when the last reference went
	u32 addr;                 // network order; the tree compares it as a native unsigned value
	u16 height;               // of the subtree: the sentinel 0, a leaf 1
	u16 ip_id_next;
	u32 ts_recent;
	s32 ts_recent_stamp; // seconds; 0 = nothing remembered
};

extern inet_peer peer_fake_node;
extern inet_peer *peer_root;
extern s32 peer_total;
extern inet_peer *inet_peer_unused_head;
extern inet_peer **inet_peer_unused_tailp;

// The sysctl settings (ticks, except the threshold, a record count).
extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;
extern int inet_peer_gc_mintime;
extern int inet_peer_gc_maxtime;

// The record of `daddr` with one reference taken (off the unused list), created when absent and
// `create` is nonzero; null when absent and not to be created, or out of memory.
inet_peer *inet_getpeer(u32 daddr, int create);
// Drops one reference; the last puts the record at the tail of the unused list.
void inet_putpeer(inet_peer *p);
void inet_initpeers();
void peer_check_expire(unsigned long data);

// The cleanup's ttl and the timer's next period for a pool of `total` records (ticks). A
// threshold below 1 is treated as a full pool: the shortest ttl and period.
int inet_peer_ttl(int total, int threshold, int minttl, int maxttl);
int inet_peer_gc_period(int total, int threshold, int gc_mintime, int gc_maxtime);
