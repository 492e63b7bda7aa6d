// What the files of the virtual filesystem share among themselves and no other subsystem uses.
#pragma once

#include <tavro/init.h>
#include <tavro/list.h>
#include <tavro/types.h>

struct file;
struct kmem_cache;
struct super_block;

extern kmem_cache *filp_cachep;
extern kmem_cache *names_cachep;
extern kmem_cache *bh_cachep;

// The file-record lists besides each superblock's s_files.
extern list_node anon_list, free_list, kill_list;

// Waits for the first locked buffer of the device (0: any) on LRU list `index`, refiling the
// unlocked ones it passes when asked: -EAGAIN when it waited (the list may have changed), 0
// when there was none.
int wait_for_buffers(kdev dev, unsigned index, bool refile);

// 1 when no file open on the superblock stands in the way of a read-only remount.
int fs_may_remount_ro(super_block *sb);
