// The dentry cache: one record per name that path lookup resolved, positive (bound to an inode)
// or negative (known not to exist), found by (parent, name) through one hash table and kept on
// the unused list while nobody holds it. Also the name record that lookups pass around.
#pragma once

#include <tavro/list.h>
#include <tavro/types.h>

struct inode;
struct super_block;
struct vfsmount;

// A name as lookups pass it: the bytes (not necessarily NUL-terminated), their length and their
// hash by full_name_hash, or what a filesystem's hash operation made of it.
struct hashed_name {
	const unsigned char *name;
	u32 len;
	u32 hash;
};

// The standard name hash, one byte at a time: h = (h + (c << 4) + (c >> 4)) * 11, no final
// mixing. Path lookup, find_inode_number and every caller that builds a hashed_name use it.
inline u32 partial_name_hash(u32 c, u32 h)
{
	return (h + (c << 4) + (c >> 4)) * 11;
}
inline u32 full_name_hash(const unsigned char *name, u32 len)
{
	u32 h = 0;
	while (len--)
		h = partial_name_hash(*name++, h);
	return h;
}

#define DNAME_INLINE_LEN 16 // names shorter than this live inside the record
#define DCACHE_REFERENCED 0x0008 // d_vfs_flags: looked up since the last pruning pass

struct dentry;

// The operations a filesystem sets on the dentries it creates; any slot may be empty.
// - d_revalidate: path lookup, on every cache hit, with the lookup flags; non-zero: still valid;
//   0: invalid, the walk tries d_invalidate and looks the name up again. Process context, may
//   sleep. Empty: always valid.
// - d_hash: path lookup for each component under a directory whose dentry has the slot, and
//   find_inode_number, after the standard hash was stored; may rewrite hash or name; a negative
//   result is an error the walk returns (find_inode_number gives up on any non-zero result).
//   Empty: the standard hash stands.
// - d_compare: d_lookup, slot of the PARENT, for entries whose hash and parent match, with the
//   cached name and the wanted one; 0 means equal. Must not sleep. Empty: equal length, equal
//   bytes.
// - d_delete: dput, when the count reaches 0; non-zero frees the entry now instead of caching
//   it. Must not sleep. Empty: a hashed entry is cached.
// - d_release: just before the record is freed. Empty: nothing.
// - d_iput: whenever an entry drops its inode (dput, pruning, d_delete); takes over the inode
//   reference. May sleep. Empty: the cache calls iput.
struct dentry_operations {
	int (*d_revalidate)(dentry *dentry, int flags) = nullptr;
	int (*d_hash)(dentry *dir, hashed_name *name) = nullptr;
	int (*d_compare)(dentry *dir, hashed_name *cached, hashed_name *wanted) = nullptr;
	int (*d_delete)(dentry *dentry) = nullptr;
	void (*d_release)(dentry *dentry) = nullptr;
	void (*d_iput)(dentry *dentry, inode *inode) = nullptr;
};

// One cached name. The count and the lists change with interrupts masked; an update of the
// lists is never interrupted by a sleep (the kernel does not preempt itself), so there is no
// lock of the cache beyond that.
struct dentry {
	s32 d_count;          // holders; 0: cached on dentry_unused
	u32 d_flags;          // the filesystem's; 0 at allocation, never read by the cache
	inode *d_inode;       // null for a negative entry
	dentry *d_parent;     // a root entry points to itself
	list_node d_hash;     // a chain of dentry_hashtable; points to itself when unhashed
	list_node d_lru;      // on dentry_unused; points to itself while in use
	list_node d_child;    // on the parent's d_subdirs
	list_node d_subdirs;  // the children
	list_node d_alias;    // on the inode's i_dentry
	s32 d_mounted;        // mounts whose mount point this is (the mount code keeps it)
	hashed_name d_name;   // d_name.name is d_iname or a kmalloc block, always NUL-terminated
	u32 d_time;           // the filesystem's; the cache neither sets nor reads it
	const dentry_operations *d_op;
	super_block *d_sb;    // inherited from the parent at allocation
	u32 d_vfs_flags;      // DCACHE_REFERENCED
	void *d_fsdata;       // the filesystem's
	unsigned char d_iname[DNAME_INLINE_LEN];

	bool hashed() const { return !d_hash.empty(); }
	bool is_root() const { return d_parent == this; }
	bool name_inline() const { return d_name.name == d_iname; }
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(dentry) == 108); // d_validate's bound on a plausible record address
#endif

// The six words of /proc/sys/fs/dentry-state: records allocated, records on dentry_unused, the
// age limit (45, unused), pages wanted, two spare words.
enum { DSTAT_NR = 0, DSTAT_UNUSED = 1, DSTAT_AGE_LIMIT = 2, DSTAT_WANT_PAGES = 3 };
extern int dentry_stat[6];

// Takes a reference on a live entry (the caller already holds one, or the entry is someone's
// root or working directory): a count of 0 here is a fatal error.
dentry *dget(dentry *d);
void dput(dentry *d);
dentry *dget_locked(dentry *d);

dentry *d_alloc(dentry *parent, const hashed_name *name);
dentry *d_alloc_root(inode *root);
void d_instantiate(dentry *d, inode *i);
dentry *d_lookup(dentry *parent, hashed_name *name);
void d_rehash(dentry *d);
void d_drop(dentry *d); // off the hash; an unused unhashed entry is freed by its last dput
void d_delete(dentry *d);
void d_move(dentry *d, dentry *target);
int d_invalidate(dentry *d);
dentry *d_find_alias(inode *i);
void d_prune_aliases(inode *i);
int d_validate(dentry *d, dentry *parent);
void d_genocide(dentry *root);
int have_submounts(dentry *parent);
int is_subdir(dentry *new_dentry, dentry *old_dentry);
u32 find_inode_number(dentry *dir, hashed_name *name);

void prune_dcache(int count);
void shrink_dcache_sb(super_block *sb);
void shrink_dcache_parent(dentry *parent);
int shrink_dcache_memory(int priority, unsigned gfp_mask);

// The absolute path of (dentry, mount) as seen from (root, rootmnt), built at the end of buf:
// returns a pointer into buf. A path that does not fit gives the tail that did, starting with
// "/"; d_path_walk says so through *truncated (getcwd then fails with ENAMETOOLONG).
char *__d_path(dentry *d, vfsmount *mnt, dentry *root, vfsmount *rootmnt, char *buf, int buflen);
char *d_path_walk(dentry *d, vfsmount *mnt, dentry *root, vfsmount *rootmnt, char *buf,
		  int buflen, bool *truncated);

// The working directory's path (the path length with its NUL), or -errno.
extern "C" long sys_getcwd(char *buf, unsigned long size);

// Start-up: the slab caches of the VFS records and the dentry hash table.
void vfs_caches_init(unsigned long mempages);
void dcache_init(unsigned long mempages);
