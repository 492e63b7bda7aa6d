// The swap-area records the swap code shares among its files: the area table, the priority
// list and the slot use counts. Other subsystems use the calls of <tavro/swap.h>.
#pragma once

#include <tavro/pgtable.h>
#include <tavro/types.h>

struct dentry;
struct inode;
struct vfsmount;

// swap_info_struct::flags
constexpr u32 swp_used = 1;    // in use: being set up or switched off; no slot handed out
constexpr u32 swp_writeok = 3; // in use and writable

constexpr unsigned max_swapfiles = 32;
// Slot use counts: 0 free, 1 .. 0x7ffe references, 0x7fff saturated, 0x8000 bad.
constexpr u16 swap_map_max = 0x7fff;
constexpr u16 swap_map_bad_slot = 0x8000;
constexpr unsigned swapfile_cluster = 256;

struct swap_info_struct {
	u32 flags;
	kdev swap_device;  // the partition's device, 0 for a swap file
	dentry *swap_file; // the device node or file
	vfsmount *swap_vfsmnt;
	u16 *swap_map;   // one count per slot (vmalloc)
	u32 lowest_bit;  // lowest slot that may be free
	u32 highest_bit; // highest slot that may be free
	u32 cluster_next;
	u32 cluster_nr;
	s32 prio;  // higher is used first
	s32 pages; // good slots
	u32 max;   // slots (map length)
	s32 next;  // next area on the priority list, -1 at the end
};

extern swap_info_struct swap_info[max_swapfiles];
extern unsigned nr_swapfiles;
struct swap_list_t {
	int head; // highest priority
	int next; // area to try next
};
extern swap_list_t swap_list;

// The slot of an entry and the device or swap-file inode it lies on; false after reporting a
// bad entry.
bool get_swaphandle_info(swp_entry entry, unsigned long *offset, kdev *dev, inode **swapf);
// Reads (rw 0) or writes one slot of a locked page that is not in any mapping, and waits.
void rw_swap_page_nolock(int rw, swp_entry entry, char *buf);
