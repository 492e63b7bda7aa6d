// In-kernel tests of the dentry cache on a hand-made filesystem instance: names inline and
// external, the unused list and lookups that take entries back from it, roots that are never
// hashed, pruning with the second chance, d_delete, d_move's exchange of names in all four
// inline/external combinations, the path of a dentry, getcwd with its errors, and the unused
// count after pinned entries are pruned.
#include "ktest.h"
#include "vfs_fixture.h"

#include <asm/processor.h>
#include <asm/uaccess.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/mount.h>
#include <tavro/sched.h>
#include <tavro/string.h>

namespace {

hashed_name name_of(const char *s)
{
	auto *p = reinterpret_cast<const unsigned char *>(s);
	u32 len = strlen(s);
	return {p, len, full_name_hash(p, len)};
}

dentry *lookup(dentry *parent, const char *s)
{
	hashed_name n = name_of(s);
	return d_lookup(parent, &n);
}

bool named(dentry *d, const char *s)
{
	return d->d_name.len == strlen(s) && !strcmp(reinterpret_cast<const char *>(d->d_name.name), s);
}

struct tree {
	super_block *sb = test_super();
	dentry *root = test_root(sb);

	~tree()
	{
		shrink_dcache_parent(root);
		dput(root);
		free_test_super(sb);
	}
};

KTEST(dcache_names_inline_below_16_bytes)
{
	tree t;
	dentry *a = test_child(t.root, "fifteen-bytes..");
	dentry *b = test_child(t.root, "sixteen-bytes...");
	KT_EXPECT(a->name_inline());
	KT_EXPECT(!b->name_inline());
	KT_EXPECT(named(a, "fifteen-bytes.."));
	KT_EXPECT(named(b, "sixteen-bytes..."));
	KT_EXPECT(a->d_sb == t.sb && a->d_parent == t.root);
	KT_EXPECT_EQ(t.root->d_count, 3); // its own and one per child
	dput(a);
	dput(b);
}

KTEST(dcache_released_names_stay_cached_and_come_back)
{
	tree t;
	int nr = dentry_stat[DSTAT_NR];
	dentry *d = test_child(t.root, "bin");
	KT_EXPECT_EQ(dentry_stat[DSTAT_NR], nr + 1);
	int unused = dentry_stat[DSTAT_UNUSED];
	dput(d);
	KT_EXPECT_EQ(d->d_count, 0);
	KT_EXPECT_EQ(dentry_stat[DSTAT_UNUSED], unused + 1);
	dentry *again = lookup(t.root, "bin");
	KT_EXPECT(again == d);
	KT_EXPECT_EQ(d->d_count, 1);
	KT_EXPECT_EQ(dentry_stat[DSTAT_UNUSED], unused);
	KT_EXPECT(d->d_vfs_flags & DCACHE_REFERENCED);
	// Same name elsewhere, other names here: misses.
	dentry *other = test_child(t.root, "usr");
	KT_EXPECT(lookup(other, "bin") == nullptr);
	KT_EXPECT(lookup(t.root, "bi") == nullptr);
	KT_EXPECT(lookup(t.root, "binx") == nullptr);
	dput(other);
	dput(again);
}

KTEST(dcache_root_is_never_hashed_and_its_last_put_frees_it)
{
	super_block *sb = test_super();
	int nr = dentry_stat[DSTAT_NR], inodes = inodes_stat[0];
	dentry *root = test_root(sb);
	KT_EXPECT(root->is_root() && !root->hashed());
	KT_EXPECT(named(root, "/"));
	KT_EXPECT_EQ(dentry_stat[DSTAT_NR], nr + 1);
	int unused = dentry_stat[DSTAT_UNUSED];
	dput(root);
	KT_EXPECT_EQ(dentry_stat[DSTAT_NR], nr);
	KT_EXPECT_EQ(dentry_stat[DSTAT_UNUSED], unused);
	KT_EXPECT_EQ(inodes_stat[0], inodes); // its unhashed inode went with it
	KT_EXPECT(d_alloc_root(nullptr) == nullptr);
	free_test_super(sb);
}

KTEST(dcache_prune_all_gives_referenced_entries_a_second_pass)
{
	tree t;
	dentry *a = test_child(t.root, "a");
	dentry *b = test_child(t.root, "b");
	dentry *c = test_child(a, "c");
	dput(c);
	dput(b);
	dput(a);
	dput(lookup(t.root, "b")); // b is referenced
	int nr = dentry_stat[DSTAT_NR];
	prune_dcache(0);
	KT_EXPECT_EQ(dentry_stat[DSTAT_NR], nr - 3);
	KT_EXPECT_EQ(dentry_stat[DSTAT_UNUSED], 0);
	KT_EXPECT(lookup(t.root, "a") == nullptr);
	KT_EXPECT(lookup(t.root, "b") == nullptr);
	KT_EXPECT_EQ(t.root->d_count, 1);
}

KTEST(dcache_prune_count_takes_the_oldest_first)
{
	tree t;
	dentry *a = test_child(t.root, "a");
	dentry *b = test_child(t.root, "b");
	dput(a); // older
	dput(b);
	prune_dcache(1);
	KT_EXPECT(lookup(t.root, "a") == nullptr);
	dentry *kept = lookup(t.root, "b");
	KT_EXPECT(kept == b);
	dput(kept);
}

KTEST(dcache_delete_makes_a_sole_holder_negative_else_unhashes)
{
	tree t;
	dentry *d = test_child(t.root, "f", S_IFREG | 0644);
	d_delete(d);
	KT_EXPECT(d->d_inode == nullptr);
	KT_EXPECT(d->hashed());
	dput(d);
	dentry *neg = lookup(t.root, "f");
	KT_EXPECT(neg == d && !neg->d_inode);
	dput(neg);

	dentry *g = test_child(t.root, "g", S_IFREG | 0644);
	dentry *g2 = dget(g);
	d_delete(g);
	KT_EXPECT(g->d_inode != nullptr);
	KT_EXPECT(!g->hashed());
	KT_EXPECT(lookup(t.root, "g") == nullptr);
	int nr = dentry_stat[DSTAT_NR];
	dput(g2);
	dput(g); // unhashed: freed at the last put
	KT_EXPECT_EQ(dentry_stat[DSTAT_NR], nr - 1);
}

KTEST(dcache_invalidate_refuses_a_busy_directory)
{
	tree t;
	dentry *dir = test_child(t.root, "dir");
	dentry *held = dget(dir);
	KT_EXPECT_EQ(d_invalidate(dir), -EBUSY);
	KT_EXPECT(dir->hashed());
	dput(held);
	KT_EXPECT_EQ(d_invalidate(dir), 0);
	KT_EXPECT(!dir->hashed());
	KT_EXPECT_EQ(d_invalidate(dir), 0);
	dput(dir);
}

// d_move with every combination of inline and external names: each entry ends with the other's
// text, NUL-terminated, and only the moved entry is found, under its new name and parent.
KTEST(dcache_move_exchanges_names_inline_and_external)
{
	const char *short_a = "old", *short_b = "new";
	const char *long_a = "an-old-name-of-twenty", *long_b = "a-new-name-that-is-long";
	struct move_case {
		const char *from, *to;
	} cases[] = {{short_a, short_b}, {short_a, long_b}, {long_a, short_b}, {long_a, long_b}};
	for (const move_case &c : cases) {
		tree t;
		dentry *src_dir = test_child(t.root, "src");
		dentry *dst_dir = test_child(t.root, "dst");
		dentry *moved = test_child(src_dir, c.from, S_IFREG | 0644);
		dentry *target = test_child(dst_dir, c.to, S_IFREG | 0644);
		// The inline buffer of an external name holds nothing: make sure it holds no
		// earlier record's name either.
		dentry *pair[] = {moved, target};
		for (dentry *d : pair)
			if (!d->name_inline())
				memset(d->d_iname, '#', DNAME_INLINE_LEN);
		d_move(moved, target);
		KT_EXPECT(named(moved, c.to));
		KT_EXPECT(named(target, c.from));
		KT_EXPECT(moved->d_parent == dst_dir && target->d_parent == src_dir);
		// Neither name points into the other record.
		KT_EXPECT(moved->name_inline() == (strlen(c.to) < DNAME_INLINE_LEN));
		KT_EXPECT(target->name_inline() == (strlen(c.from) < DNAME_INLINE_LEN));
		KT_EXPECT(!target->hashed());
		KT_EXPECT(lookup(src_dir, c.from) == nullptr);
		dentry *found = lookup(dst_dir, c.to);
		KT_EXPECT(found == moved);
		if (found)
			dput(found);
		dput(target); // unhashed: freed, its name with it
		dput(moved);
		dput(src_dir);
		dput(dst_dir);
	}
}

KTEST(dcache_path_of_entries_and_mounts)
{
	tree t;
	vfsmount *mnt = test_mount(t.root);
	dentry *a = test_child(t.root, "a");
	dentry *b = test_child(a, "bb");
	static char buf[256];
	KT_EXPECT(!strcmp(__d_path(b, mnt, t.root, mnt, buf, sizeof(buf)), "/a/bb"));
	KT_EXPECT(!strcmp(__d_path(t.root, mnt, t.root, mnt, buf, sizeof(buf)), "/"));
	// A root of its own (the caller's root elsewhere): the walk stops at the top.
	KT_EXPECT(!strcmp(__d_path(b, mnt, nullptr, nullptr, buf, sizeof(buf)), "/a/bb"));
	// Removed: the suffix.
	d_drop(b);
	KT_EXPECT(!strcmp(__d_path(b, mnt, t.root, mnt, buf, sizeof(buf)), "/a/bb (deleted)"));
	// Too deep for the buffer: the tail that fits, from a slash.
	bool truncated;
	char *p = d_path_walk(a, mnt, t.root, mnt, buf, 2, &truncated);
	KT_EXPECT(truncated && !strcmp(p, "/"));
	p = d_path_walk(b, mnt, t.root, mnt, buf, 16, &truncated); // 15 bytes and the NUL
	KT_EXPECT(!strcmp(p, "/a/bb (deleted)") && !truncated);
	p = d_path_walk(b, mnt, t.root, mnt, buf, 15, &truncated);
	KT_EXPECT(!strcmp(p, "/bb (deleted)") && truncated);
	dput(b);
	dput(a);
	mntput(mnt);
}

struct cwd_case {
	dentry *root, *pwd;
	vfsmount *mnt;
	unsigned long size;
	long result;
	const char *text;
};

int getcwd_child(void *arg)
{
	auto *c = static_cast<cwd_case *>(arg);
	fs_struct *fs = current->fs;
	fs->root = dget(c->root);
	fs->rootmnt = mntget(c->mnt);
	fs->pwd = dget(c->pwd);
	fs->pwdmnt = mntget(c->mnt);
	static char buf[4096];
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	c->result = sys_getcwd(buf, c->size);
	set_fs(old);
	if (c->result > 0 && c->text && strcmp(buf, c->text))
		c->result = -1000; // the wrong text
	return 0;
}

long getcwd_in_child(cwd_case &c)
{
	int pid = kernel_thread(getcwd_child, &c, CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
	unsigned status;
	sys_wait4(pid, &status, 0, nullptr);
	return c.result;
}

KTEST(dcache_getcwd_lengths_and_errors)
{
	tree t;
	vfsmount *mnt = test_mount(t.root);
	dentry *a = test_child(t.root, "usr");
	dentry *b = test_child(a, "lib");
	cwd_case exact{t.root, b, mnt, 9, 0, "/usr/lib"};
	KT_EXPECT_EQ(getcwd_in_child(exact), 9); // the NUL counted
	cwd_case small{t.root, b, mnt, 8, 0, nullptr};
	KT_EXPECT_EQ(getcwd_in_child(small), -ERANGE);
	cwd_case at_root{t.root, t.root, mnt, 100, 0, "/"};
	KT_EXPECT_EQ(getcwd_in_child(at_root), 2);
	// A path longer than the page: not the tail, an error.
	dentry *deep[20];
	char name[250];
	memset(name, 'x', sizeof(name) - 1);
	name[sizeof(name) - 1] = 0;
	deep[0] = test_child(b, name);
	for (int i = 1; i < 20; i++)
		deep[i] = test_child(deep[i - 1], name);
	cwd_case too_deep{t.root, deep[19], mnt, 4096, 0, nullptr};
	KT_EXPECT_EQ(getcwd_in_child(too_deep), -ENAMETOOLONG);
	cwd_case fits{t.root, deep[14], mnt, 4096, 0, nullptr};
	KT_EXPECT_EQ(getcwd_in_child(fits), 9 + 15 * 250);
	for (int i = 19; i >= 0; i--)
		dput(deep[i]);
	// A removed working directory.
	d_drop(b);
	cwd_case removed{t.root, b, mnt, 100, 0, nullptr};
	KT_EXPECT_EQ(getcwd_in_child(removed), -ENOENT);
	dput(b);
	dput(a);
	mntput(mnt);
}

// Entries a pinned filesystem kept (their own reference dropped by d_genocide, not on the unused
// list) are counted as they join it, so that pruning them leaves the count of unused entries
// where it was.
KTEST(dcache_genocide_then_shrink_keeps_the_unused_count)
{
	tree t;
	dentry *a = test_child(t.root, "a"); // pinned, and held by its child
	test_child(a, "b");                  // pinned
	int nr = dentry_stat[DSTAT_NR], unused = dentry_stat[DSTAT_UNUSED];
	d_genocide(t.root);
	KT_EXPECT_EQ(a->d_count, 1);
	shrink_dcache_parent(t.root);
	KT_EXPECT_EQ(dentry_stat[DSTAT_NR], nr - 2);
	KT_EXPECT_EQ(dentry_stat[DSTAT_UNUSED], unused);
	KT_EXPECT_EQ(t.root->d_count, 1);
}

} // namespace
