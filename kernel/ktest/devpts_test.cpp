// In-kernel tests of devpts: the names its root finds, the nodes that /dev/ptmx opens make and
// the close of the pair removes, the mount options, the listing and the statistics.
#include "ktest.h"

#include <abi/stat.h>
#include <tavro/dcache.h>
#include <tavro/devpts.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/mount.h>
#include <tavro/printk.h>
#include <tavro/string.h>
#include <tavro/task.h>

namespace {

// Exercises the one mounted devpts instance directly, calling its inode and file operations
// instead of going through system calls. The helpers reach the superblock through devpts_mnt, and
// a test that finds it null stops before touching the rest. The tests share that mount's option
// fields and its table of nodes, so each one removes the nodes it made and puts changed options
// back to their defaults. The checks of mode 0600 and of absent names rely on this.
super_block *devpts_sb()
{
	return devpts_mnt ? devpts_mnt->mnt_sb : nullptr;
}
// Like root(), dereferences the superblock unchecked, so callers must first have seen that
// devpts_mnt is not null.
devpts_mount_info *info()
{
	return static_cast<devpts_mount_info *>(devpts_sb()->u.generic_sbp);
}
dentry *root()
{
	return devpts_sb()->s_root;
}

// A fresh entry of the root for the name, looked up by devpts; the caller drops it.
dentry *lookup(const char *name)
{
	hashed_name q = {(const unsigned char *)name, (u32)strlen(name),
			 full_name_hash((const unsigned char *)name, strlen(name))};
	dentry *d = d_alloc(root(), &q);
	if (!d)
		return nullptr;
	inode *dir = root()->d_inode;
	// Null here means the entry passed in was used; whether a node exists shows only in its
	// d_inode.
	KT_EXPECT(dir->i_op->lookup(dir, d) == nullptr);
	return d;
}

// Whether the name finds a node, dropping the entry again.
bool finds(const char *name)
{
	dentry *d = lookup(name);
	bool found = d && d->d_inode;
	if (d) {
		// Unhashed before the reference goes, so no entry stays cached under this name for later
		// lookups.
		d_drop(d);
		dput(d);
	}
	return found;
}

KTEST(devpts_mount_and_statistics)
{
	KT_EXPECT(devpts_mnt != nullptr);
	if (!devpts_mnt)
		return;
	super_block *sb = devpts_sb();
	KT_EXPECT_EQ(sb->s_magic, 0x1cd1u);
	KT_EXPECT_EQ(sb->s_blocksize, 1024u);
	KT_EXPECT_EQ(info()->magic, 0x01da1d02u);
	KT_EXPECT_EQ(info()->max_ptys, 256u);
	KT_EXPECT_EQ(info()->mode, 0600);
	inode *r = root()->d_inode;
	KT_EXPECT_EQ(r->i_ino, 1u);
	KT_EXPECT_EQ(r->i_mode, S_IFDIR | 0755);
	KT_EXPECT_EQ(r->i_nlink, 2);
	::statfs st;
	KT_EXPECT_EQ(vfs_statfs(sb, &st), 0);
	KT_EXPECT_EQ(st.f_type, 0x1cd1);
	KT_EXPECT_EQ(st.f_bsize, 1024);
	KT_EXPECT_EQ(st.f_namelen, 255);
	KT_EXPECT_EQ(st.f_blocks, 0);
	KT_EXPECT_EQ(st.f_files, 0);
}

KTEST(devpts_names_and_nodes)
{
	if (!devpts_mnt)
		return;
	devpts_pty_new(0, MKDEV(136, 0));
	inode *node = info()->inodes[0];
	KT_EXPECT(node != nullptr);
	if (!node)
		return;
	// Inode numbers are the pty index plus 2, as the root has 1: pty 0 gets 2, pty 5 gets 7.
	KT_EXPECT_EQ(node->i_ino, 2u);
	KT_EXPECT_EQ(node->i_mode, S_IFCHR | 0600);
	KT_EXPECT_EQ(node->i_rdev, MKDEV(136, 0));
	// With no uid option, the node belongs to whoever creates it.
	KT_EXPECT_EQ(node->i_uid, (u32)current->fsuid);
	devpts_pty_new(0, MKDEV(136, 9)); // occupied: nothing changes
	KT_EXPECT(info()->inodes[0] == node && node->i_rdev == MKDEV(136, 0));

	// Node 0 exists during this loop, so a lax parse of "00", or of 4294967296 (2^32, which wraps
	// to 0 in 32 bits), would wrongly find it. 256 is the first index past max_ptys, and "1" is
	// well formed but has no node.
	static const char *const nothing[] = {"00", "01", "-1", "1a", "", "256", "4294967296", "1"};
	for (const char *name : nothing)
		if (finds(name))
			ktest_fail(__FILE__, __LINE__, "\"%s\" found a node", name);
	KT_EXPECT(finds("0"));

	// A cached entry of a removed node is invalid; a new lookup finds nothing.
	devpts_pty_new(3, MKDEV(136, 3));
	dentry *d = lookup("3");
	KT_EXPECT(d && d->d_inode == info()->inodes[3]);
	KT_EXPECT_EQ(d->d_op->d_revalidate(d, 0), 1);
	devpts_pty_kill(3);
	KT_EXPECT(info()->inodes[3] == nullptr);
	KT_EXPECT_EQ(d->d_op->d_revalidate(d, 0), 0);
	d_drop(d);
	dput(d);
	KT_EXPECT(!finds("3"));
	devpts_pty_kill(0);
	KT_EXPECT(!finds("0"));
	devpts_pty_kill(0); // nothing there: nothing happens
}

KTEST(devpts_mount_options)
{
	if (!devpts_mnt)
		return;
	char good[] = "uid=5,gid=6,mode=620";
	KT_EXPECT_EQ(devpts_parse_options(good, info()), 0);
	devpts_pty_new(7, MKDEV(136, 7));
	inode *node = info()->inodes[7];
	// The mode is read as octal without a leading 0: "620" gives 0620.
	KT_EXPECT(node && node->i_uid == 5 && node->i_gid == 6 && node->i_mode == (S_IFCHR | 0620));
	devpts_pty_kill(7);
	char wide[] = "mode=0777777";
	KT_EXPECT_EQ(devpts_parse_options(wide, info()), 0);
	// Only the low twelve bits are kept: 0777777 becomes 07777.
	KT_EXPECT_EQ(info()->mode, 07777);
	KT_EXPECT_EQ(info()->setuid, 0); // options not given go back to their defaults
	// In order: empty value, no value, unknown option, trailing letter, a digit that is not octal,
	// and a good option followed by an unknown one.
	static const char *const bad[] = {"uid=", "uid", "foo=1", "uid=5x", "mode=9", "gid=1,x=2"};
	for (const char *b : bad) {
		char text[32];
		strcpy(text, b);
		if (devpts_parse_options(text, info()) != 1)
			ktest_fail(__FILE__, __LINE__, "\"%s\" accepted", b);
	}
	KT_EXPECT_EQ(info()->mode, 07777); // bad options store nothing
	// Ids follow their prefix, so 0x10 is 16 and 010 is octal 8.
	char hex[] = "uid=0x10,gid=010";
	KT_EXPECT_EQ(devpts_parse_options(hex, info()), 0);
	KT_EXPECT_EQ(info()->uid, 16u);
	KT_EXPECT_EQ(info()->gid, 8u);
	// Null options restore the defaults, which also cleans up for the other tests.
	KT_EXPECT_EQ(devpts_parse_options(nullptr, info()), 0);
	KT_EXPECT_EQ(info()->mode, 0600);
}

// A later mount reuses the one superblock and only remounts it with its options.
KTEST(devpts_remount_applies_or_refuses_options)
{
	if (!devpts_mnt)
		return;
	super_block *sb = devpts_sb();
	char bad[] = "mode=abc";
	// Taken before the remount, so the search covers only what that call logs.
	u32 start = log_end;
	KT_EXPECT_EQ(do_remount_sb(sb, sb->s_flags, bad), -EINVAL);
	bool said = false;
	for (u32 i = start; i + 9 < log_end && !said; i++)
		said = !memcmp(&log_buf[i & LOG_BUF_MASK], "devpts: c", 9);
	KT_EXPECT(said);
	KT_EXPECT_EQ(info()->mode, 0600); // the earlier options stay
	char good[] = "gid=9,mode=640";
	KT_EXPECT_EQ(do_remount_sb(sb, sb->s_flags, good), 0);
	KT_EXPECT_EQ(info()->gid, 9u);
	KT_EXPECT_EQ(info()->setgid, 1);
	KT_EXPECT_EQ(info()->mode, 0640);
	KT_EXPECT_EQ(do_remount_sb(sb, sb->s_flags, nullptr), 0);
	KT_EXPECT_EQ(info()->mode, 0600);
	KT_EXPECT_EQ(info()->setgid, 0);
}

// Room for 8 entries with names of at most 7 characters and a terminator; limit must not exceed 8.
struct listing {
	char names[8][8];
	u32 inos[8];
	unsigned types[8];
	int n, limit;
};
// Called by readdir for each entry; a nonzero return refuses the entry and leaves the listing
// unchanged.
int fill(void *buf, const char *name, int len, s64, u32 ino, unsigned type)
{
	auto *l = static_cast<listing *>(buf);
	if (l->n >= l->limit)
		return -1;
	memcpy(l->names[l->n], name, len);
	l->names[l->n][len] = 0;
	l->inos[l->n] = ino;
	l->types[l->n] = type;
	l->n++;
	return 0;
}

KTEST(devpts_listing_resumes_where_it_was_refused)
{
	if (!devpts_mnt)
		return;
	devpts_pty_new(0, MKDEV(136, 0));
	devpts_pty_new(5, MKDEV(136, 5));
	file f{};
	f.f_dentry = root();
	listing l = {};
	l.limit = 3;
	// The fourth entry, "5", is refused, yet readdir still returns 0.
	KT_EXPECT_EQ(root()->d_inode->i_fop->readdir(&f, &l, fill), 0);
	KT_EXPECT_EQ(l.n, 3);
	KT_EXPECT(!strcmp(l.names[0], ".") && !strcmp(l.names[1], "..") && !strcmp(l.names[2], "0"));
	KT_EXPECT_EQ(l.inos[2], 2u);
	KT_EXPECT_EQ(l.types[0], 4u);
	KT_EXPECT_EQ(l.types[2], 2u);
	l.limit = 8;
	// The same file is used again, so its f_pos makes the listing go on at "5" without repeating
	// the first three.
	KT_EXPECT_EQ(root()->d_inode->i_fop->readdir(&f, &l, fill), 0);
	KT_EXPECT_EQ(l.n, 4);
	KT_EXPECT(!strcmp(l.names[3], "5"));
	KT_EXPECT_EQ(l.inos[3], 7u);
	// Two dot entries plus 256 pty slots: the position has passed them all.
	KT_EXPECT_EQ(f.f_pos, 258);
	devpts_pty_kill(0);
	devpts_pty_kill(5);
}

} // namespace
