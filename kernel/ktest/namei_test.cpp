// In-kernel tests of path lookup and the name operations on the test-only filesystem of
// namefs_fixture.h, mounted as the task's root: component walking with ".", ".." and
// trailing slashes, mount crossings both ways, link nesting and link totals, the name copy's
// limits, search and write permission, and the edge cases of mkdir, mknod, rmdir, unlink,
// link, rename and open's path half.
#include "ktest.h"
#include "namefs_fixture.h"

#include <abi/fcntl.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mount.h>
#include <tavro/namei.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/user.h>

namespace {

// The walk's result for a name: 0 and the state, or -errno.
int walk(const char *name, u32 flags, lookup_state *nd)
{
	return __user_walk(name, flags, nd);
}

bool named(dentry *d, const char *s)
{
	return d->d_name.len == strlen(s) && !memcmp(d->d_name.name, s, d->d_name.len);
}

// Where a walk of name with flags ends: the result, and for a success whether it stopped on the
// named entry (positive or not as asked) on the given mount.
struct walk_case {
	const char *name;
	u32 flags;
	int result;
	const char *at;   // the entry's name ("/" for the root)
	bool positive;
};

void check_walks(const walk_case *cases, int n, vfsmount *mnt)
{
	for (int k = 0; k < n; k++) {
		const walk_case &c = cases[k];
		lookup_state nd;
		int err = walk(c.name, c.flags, &nd);
		if (err != c.result) {
			ktest_fail(__FILE__, __LINE__, "walk %s: %d, not %d", c.name, err, c.result);
			if (!err)
				path_release(&nd);
			continue;
		}
		if (err)
			continue;
		bool at = !strcmp(c.at, "/") ? nd.dentry == nd.mnt->mnt_root && nd.mnt == mnt
					     : named(nd.dentry, c.at);
		if (!at || (nd.dentry->d_inode != nullptr) != c.positive)
			ktest_fail(__FILE__, __LINE__, "walk %s ends at %s", c.name,
				   reinterpret_cast<const char *>(nd.dentry->d_name.name));
		path_release(&nd);
	}
}

KTEST(namei_walks_components_dots_and_trailing_slashes)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mkdir("/usr", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/usr/lib", 0755), 0);
	KT_EXPECT_EQ(sys_mknod("/usr/f", S_IFREG | 0644, 0), 0);
	static const walk_case cases[] = {
		{"/usr/lib", LOOKUP_POSITIVE, 0, "lib", true},
		{"//usr///lib//", LOOKUP_POSITIVE, 0, "lib", true},
		{"usr/./lib/.", LOOKUP_POSITIVE, 0, "lib", true},
		{"/usr/lib/..", LOOKUP_POSITIVE, 0, "usr", true},
		{"/usr/f", LOOKUP_POSITIVE, 0, "f", true},
		{"/usr/f/", 0, -ENOTDIR, nullptr, false},       // a trailing slash wants a directory
		{"/usr/f/x", 0, -ENOTDIR, nullptr, false},
		{"/usr/none", LOOKUP_POSITIVE, -ENOENT, nullptr, false},
		{"/usr/none", 0, 0, "none", false},               // a negative entry
		{"/usr/none/", 0, -ENOENT, nullptr, false},
		{"/usr/none/x", 0, -ENOENT, nullptr, false},
		{"////", LOOKUP_POSITIVE, 0, "/", true},
		{"/..", LOOKUP_POSITIVE, 0, "/", true},           // ".." at the root stays there
		{"/usr/lib/../../../..", LOOKUP_POSITIVE, 0, "/", true},
	};
	check_walks(cases, sizeof(cases) / sizeof(cases[0]), ns.mnt);

	// Only slashes: the root, with last type "root".
	lookup_state nd;
	KT_EXPECT_EQ(walk("///", LOOKUP_PARENT, &nd), 0);
	KT_EXPECT_EQ(nd.last_type, LAST_ROOT);
	path_release(&nd);
	// A parent walk stops before the last component and leaves the slash after it visible.
	KT_EXPECT_EQ(walk("/usr/lib//", LOOKUP_PARENT, &nd), 0);
	KT_EXPECT(named(nd.dentry, "usr"));
	KT_EXPECT_EQ(nd.last_type, LAST_NORM);
	KT_EXPECT(nd.last.len == 3 && !memcmp(nd.last.name, "lib", 3) && nd.last.name[3] == '/');
	path_release(&nd);
	static const struct {
		const char *name;
		int type;
	} types[] = {{"/usr/.", LAST_DOT}, {"/usr/..", LAST_DOTDOT}, {"/usr/...", LAST_NORM}};
	for (auto &t : types) {
		KT_EXPECT_EQ(walk(t.name, LOOKUP_PARENT, &nd), 0);
		KT_EXPECT_EQ(nd.last_type, t.type);
		path_release(&nd);
	}
}

KTEST(namei_name_copy_limits)
{
	namespace_fixture ns;
	static char name[4097];
	memset(name, 'a', sizeof(name));
	name[0] = '/';
	name[4095] = 0; // 4095 bytes: copied, then simply not found
	lookup_state nd;
	KT_EXPECT_EQ(walk(name, LOOKUP_POSITIVE, &nd), -ENOENT);
	name[4095] = 'a';
	name[4096] = 0;
	KT_EXPECT_EQ(walk(name, LOOKUP_POSITIVE, &nd), -ENAMETOOLONG);
	KT_EXPECT_EQ(walk("", LOOKUP_POSITIVE, &nd), -ENOENT);
	// A kernel address with the user limit.
	set_fs(USER_DS);
	KT_EXPECT_EQ(walk("/", LOOKUP_POSITIVE, &nd), -EFAULT);
	set_fs(KERNEL_DS);
	char *copy = getname(reinterpret_cast<unsigned long>("/usr"));
	KT_EXPECT(!is_err(copy) && !strcmp(copy, "/usr"));
	if (!is_err(copy))
		putname(copy);
}

KTEST(namei_crosses_mounts_both_ways)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mkdir("/mnt", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/mnt/point", 0755), 0);
	lookup_state nd;
	KT_EXPECT_EQ(walk("/mnt/point", LOOKUP_POSITIVE, &nd), 0);
	vfsmount *inner = kern_mount(&mfs_type);
	{
		semaphore_guard g(&mount_sem);
		KT_EXPECT_EQ(graft_tree(inner, nd.dentry, nd.mnt), 0);
	}
	dentry *point = dget(nd.dentry);
	path_release(&nd);
	KT_EXPECT_EQ(sys_mkdir("/mnt/point/in", 0755), 0);
	// Down onto the mounted root, and ".." from it up to the directory above the mount point.
	KT_EXPECT_EQ(walk("/mnt/point", LOOKUP_POSITIVE, &nd), 0);
	KT_EXPECT(nd.mnt == inner && nd.dentry == inner->mnt_root);
	path_release(&nd);
	KT_EXPECT_EQ(walk("/mnt/point/in/..", LOOKUP_POSITIVE, &nd), 0);
	KT_EXPECT(nd.mnt == inner && nd.dentry == inner->mnt_root);
	path_release(&nd);
	KT_EXPECT_EQ(walk("/mnt/point/..", LOOKUP_POSITIVE, &nd), 0);
	KT_EXPECT(nd.mnt == ns.mnt && named(nd.dentry, "mnt"));
	path_release(&nd);
	KT_EXPECT_EQ(walk("/mnt/point/in/../../point/in", LOOKUP_POSITIVE, &nd), 0);
	KT_EXPECT(nd.mnt == inner && named(nd.dentry, "in"));
	path_release(&nd);
	// The mount point cannot go; names do not move across mounts.
	KT_EXPECT_EQ(sys_rmdir("/mnt/point"), -EBUSY);
	KT_EXPECT_EQ(sys_rename("/mnt/point/in", "/mnt/in"), -EXDEV);
	KT_EXPECT_EQ(sys_link("/mnt/point/in", "/mnt/in"), -EXDEV);
	{
		semaphore_guard g(&mount_sem);
		umount_tree(inner);
	}
	KT_EXPECT_EQ(point->d_mounted, 0);
	dput(point);
	KT_EXPECT_EQ(sys_rmdir("/mnt/point"), 0);
}

KTEST(namei_link_nesting_and_totals)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mkdir("/d", 0755), 0);
	KT_EXPECT_EQ(sys_mknod("/d/f", S_IFREG | 0644, 0), 0);
	// A chain l1 -> /d/f, l2 -> l1, ...: following lN nests N links.
	static char name[8], text[8];
	KT_EXPECT_EQ(sys_symlink("/d/f", "/d/l1"), 0);
	for (int n = 2; n <= 6; n++) {
		snprintf(name, sizeof(name), "/d/l%d", n);
		snprintf(text, sizeof(text), "l%d", n - 1);
		KT_EXPECT_EQ(sys_symlink(text, name), 0);
	}
	lookup_state nd;
	KT_EXPECT_EQ(walk("/d/l5", LOOKUP_FOLLOW | LOOKUP_POSITIVE, &nd), 0);
	KT_EXPECT(named(nd.dentry, "f"));
	path_release(&nd);
	KT_EXPECT_EQ(walk("/d/l6", LOOKUP_FOLLOW | LOOKUP_POSITIVE, &nd), -ELOOP);
	// Without following, the link itself; a relative text resolves from the link's directory.
	KT_EXPECT_EQ(walk("/d/l2", LOOKUP_POSITIVE, &nd), 0);
	KT_EXPECT(named(nd.dentry, "l2") && S_ISLNK(nd.dentry->d_inode->i_mode));
	path_release(&nd);
	// A link to a regular file followed by "/": not a directory.
	KT_EXPECT_EQ(walk("/d/l1/", LOOKUP_POSITIVE, &nd), -ENOTDIR);
	// "s" -> ".": each intermediate component is one link; one walk may follow 40.
	KT_EXPECT_EQ(sys_symlink(".", "/d/s"), 0);
	static char path[128];
	for (int links = 40; links <= 41; links++) {
		char *p = path;
		p += sprintf(p, "/d/");
		for (int k = 0; k < links; k++)
			p += sprintf(p, "s/");
		sprintf(p, "f");
		int err = walk(path, LOOKUP_FOLLOW | LOOKUP_POSITIVE, &nd);
		KT_EXPECT_EQ(err, links == 40 ? 0 : -ELOOP);
		if (!err) {
			KT_EXPECT(named(nd.dentry, "f"));
			path_release(&nd);
		}
	}
	// readlink's copy: the buffer's length, no NUL.
	KT_EXPECT_EQ(walk("/d/l1", LOOKUP_POSITIVE, &nd), 0);
	static char buf[8];
	memset(buf, 'x', sizeof(buf));
	KT_EXPECT_EQ(nd.dentry->d_inode->i_op->readlink(nd.dentry, buf, 3), 3);
	KT_EXPECT(!memcmp(buf, "/d/x", 4));
	KT_EXPECT_EQ(nd.dentry->d_inode->i_op->readlink(nd.dentry, buf, 8), 4);
	path_release(&nd);
}

KTEST(namei_search_and_write_permission)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mkdir("/closed", 0755), 0);
	KT_EXPECT_EQ(sys_mknod("/closed/f", S_IFREG | 0644, 0), 0);
	lookup_state nd;
	KT_EXPECT_EQ(walk("/closed", LOOKUP_POSITIVE, &nd), 0);
	nd.dentry->d_inode->i_mode = S_IFDIR | 0644; // no search for anyone
	path_release(&nd);
	{
		as_user u(0);
		KT_EXPECT_EQ(walk("/closed/f", LOOKUP_POSITIVE, &nd), -EACCES);
		// The parent of the last component is searched too.
		KT_EXPECT_EQ(walk("/closed/new", LOOKUP_PARENT, &nd), -EACCES);
		KT_EXPECT_EQ(sys_mkdir("/closed/new", 0755), -EACCES);
		KT_EXPECT_EQ(sys_mkdir("/x", 0755), -EACCES); // the root is not theirs to write
	}
	{
		as_user u(1u << CAP_DAC_READ_SEARCH);
		current->flags &= ~PF_SUPERPRIV;
		KT_EXPECT_EQ(walk("/closed/f", LOOKUP_POSITIVE, &nd), 0);
		path_release(&nd);
		KT_EXPECT(current->flags & PF_SUPERPRIV);
		KT_EXPECT_EQ(sys_mkdir("/x", 0755), -EACCES); // search override is not write
	}
	// Read-only: regular files refuse writing, device files do not.
	KT_EXPECT_EQ(sys_mknod("/tty", S_IFCHR | 0666, 0x0500), 0);
	ns.mnt->mnt_sb->s_flags |= MS_RDONLY;
	KT_EXPECT_EQ(open_namei("/closed/f", 2, 0, &nd), -EROFS);
	KT_EXPECT_EQ(open_namei("/tty", 2, 0, &nd), 0);
	path_release(&nd);
	KT_EXPECT_EQ(sys_mkdir("/ro", 0755), -EROFS);
	ns.mnt->mnt_sb->s_flags &= ~MS_RDONLY;
	// Sticky directory: another user's file in a third user's directory.
	KT_EXPECT_EQ(sys_mkdir("/tmp", 01777), 0);
	KT_EXPECT_EQ(walk("/tmp", LOOKUP_POSITIVE, &nd), 0);
	nd.dentry->d_inode->i_mode = S_IFDIR | 01777; // past the umask
	nd.dentry->d_inode->i_uid = 7;
	path_release(&nd);
	KT_EXPECT_EQ(sys_mknod("/tmp/theirs", S_IFREG | 0666, 0), 0);
	{
		as_user u(0);
		KT_EXPECT_EQ(sys_unlink("/tmp/theirs"), -EPERM);
		KT_EXPECT_EQ(sys_mknod("/tmp/mine", S_IFREG | 0644, 0), 0);
		KT_EXPECT_EQ(sys_unlink("/tmp/mine"), 0);
	}
}

struct op_case {
	const char *what;
	long result, expected;
};

KTEST(namei_name_operation_edge_cases)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mkdir("/a", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/a/sub", 0755), 0);
	KT_EXPECT_EQ(sys_mknod("/a/f", S_IFREG | 0644, 0), 0);
	const op_case cases[] = {
		{"mkdir existing", sys_mkdir("/a", 0755), -EEXIST},
		{"mkdir with a trailing slash", sys_mkdir("/b/", 0755), 0},
		{"mknod of a directory mode", sys_mknod("/c", S_IFDIR | 0755, 0), -EPERM},
		{"mknod of mode 0", sys_mknod("/plain", 0, 0), 0},
		{"mknod of a bad type", sys_mknod("/bad", 0xe000 | 0644, 0), -EINVAL},
		{"rmdir .", sys_rmdir("/a/."), -EINVAL},
		{"rmdir ..", sys_rmdir("/a/sub/.."), -ENOTEMPTY},
		{"rmdir /", sys_rmdir("/"), -EBUSY},
		{"rmdir not empty", sys_rmdir("/a"), -ENOTEMPTY},
		{"rmdir a file", sys_rmdir("/a/f"), -ENOTDIR},
		{"unlink a directory", sys_unlink("/a/sub"), -EISDIR},
		{"unlink file/", sys_unlink("/a/f/"), -ENOTDIR},
		{"unlink missing/", sys_unlink("/a/none/"), -ENOENT},
		{"unlink ..", sys_unlink("/a/.."), -EISDIR},
		{"rename into its own subdirectory", sys_rename("/a", "/a/sub/a"), -EINVAL},
		{"rename of a missing name", sys_rename("/a/none", "/a/x"), -ENOENT},
		{"rename file with slash", sys_rename("/a/f/", "/a/g"), -ENOTDIR},
		{"rename onto a non-empty directory", sys_rename("/b", "/a"), -ENOTEMPTY},
		{"link of a directory name over an existing one", sys_link("/a/f", "/plain"), -EEXIST},
	};
	for (auto &c : cases)
		if (c.result != c.expected)
			ktest_fail(__FILE__, __LINE__, "%s: %ld, not %ld", c.what, c.result,
				   c.expected);
	lookup_state nd;
	KT_EXPECT_EQ(walk("/plain", LOOKUP_POSITIVE, &nd), 0);
	KT_EXPECT_EQ(nd.dentry->d_inode->i_mode, S_IFREG | 0);
	path_release(&nd);
	KT_EXPECT_EQ(walk("/b", LOOKUP_POSITIVE | LOOKUP_DIRECTORY, &nd), 0);
	KT_EXPECT_EQ(nd.dentry->d_inode->i_mode, S_IFDIR | 0755);
	path_release(&nd);

	// Two links of one file: renaming one onto the other changes nothing.
	KT_EXPECT_EQ(sys_link("/a/f", "/a/g"), 0);
	KT_EXPECT_EQ(walk("/a/f", LOOKUP_POSITIVE, &nd), 0);
	inode *f = nd.dentry->d_inode;
	path_release(&nd);
	KT_EXPECT_EQ(f->i_nlink, 2);
	KT_EXPECT_EQ(sys_rename("/a/f", "/a/g"), 0);
	KT_EXPECT_EQ(walk("/a/f", LOOKUP_POSITIVE, &nd), 0);
	path_release(&nd);
	KT_EXPECT_EQ(f->i_nlink, 2);
	// A real move, across directories, then an rmdir that leaves the directory dead.
	KT_EXPECT_EQ(sys_rename("/a/g", "/b/g"), 0);
	KT_EXPECT_EQ(walk("/a/g", LOOKUP_POSITIVE, &nd), -ENOENT);
	KT_EXPECT_EQ(walk("/b/g", LOOKUP_POSITIVE, &nd), 0);
	KT_EXPECT(nd.dentry->d_inode == f);
	path_release(&nd);
	KT_EXPECT_EQ(sys_rename("/a/sub", "/b/sub"), 0);
	KT_EXPECT_EQ(sys_unlink("/b/g"), 0);
	KT_EXPECT_EQ(f->i_nlink, 1);
	KT_EXPECT_EQ(walk("/b/sub", LOOKUP_POSITIVE, &nd), 0);
	fs_struct *fs = current->fs;
	dentry *old_pwd = fs->pwd;
	fs->pwd = dget(nd.dentry); // working inside the directory about to go
	path_release(&nd);
	KT_EXPECT_EQ(sys_rmdir("/b/sub"), 0);
	KT_EXPECT(fs->pwd->d_inode->i_flags & S_DEAD);
	KT_EXPECT_EQ(sys_mkdir("x", 0755), -ENOENT);
	KT_EXPECT_EQ(sys_mknod("y", S_IFREG | 0644, 0), -ENOENT);
	dput(fs->pwd);
	fs->pwd = old_pwd;
	KT_EXPECT_EQ(sys_rmdir("/b"), 0);
}

KTEST(namei_open_path_half)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mkdir("/e", 0755), 0);
	KT_EXPECT_EQ(sys_mknod("/e/f", S_IFREG | 0644, 0), 0);
	KT_EXPECT_EQ(sys_symlink("/e/target", "/e/dangling"), 0);
	KT_EXPECT_EQ(sys_symlink("f", "/e/tof"), 0);
	lookup_state nd;
	const int rd = 1, wr = 2;
	const op_case cases[] = {
		{"O_CREAT of name/", open_namei("/e/new/", rd | O_CREAT, 0644, &nd), -EISDIR},
		{"O_CREAT|O_EXCL existing", open_namei("/e/f", rd | O_CREAT | O_EXCL, 0644, &nd), -EEXIST},
		{"O_CREAT|O_EXCL dangling link",
		 open_namei("/e/dangling", rd | O_CREAT | O_EXCL, 0644, &nd), -EEXIST},
		{"O_NOFOLLOW on a link", open_namei("/e/tof", rd | O_NOFOLLOW, 0, &nd), -ELOOP},
		{"O_CREAT|O_NOFOLLOW on a link", open_namei("/e/tof", rd | O_CREAT | O_NOFOLLOW, 0, &nd),
		 -ELOOP},
		{"write a directory", open_namei("/e", wr, 0, &nd), -EISDIR},
		{"O_CREAT on a directory", open_namei("/e", rd | O_CREAT, 0, &nd), -EISDIR},
		{"missing", open_namei("/e/none", rd, 0, &nd), -ENOENT},
		{"O_DIRECTORY on a file", open_namei("/e/f", rd | O_DIRECTORY, 0, &nd), -ENOTDIR},
	};
	for (auto &c : cases)
		if (c.result != c.expected)
			ktest_fail(__FILE__, __LINE__, "%s: %ld, not %ld", c.what, c.result,
				   c.expected);
	// O_CREAT through a dangling link makes its target, with the mode less the umask.
	KT_EXPECT_EQ(open_namei("/e/dangling", rd | O_CREAT, 0666, &nd), 0);
	KT_EXPECT(named(nd.dentry, "target") && nd.dentry->d_inode);
	KT_EXPECT_EQ(nd.dentry->d_inode->i_mode, S_IFREG | 0644);
	path_release(&nd);
	// Through a link without O_CREAT: the file.
	KT_EXPECT_EQ(open_namei("/e/tof", rd, 0, &nd), 0);
	KT_EXPECT(named(nd.dentry, "f"));
	path_release(&nd);
	// O_TRUNC truncates an existing file.
	KT_EXPECT_EQ(walk("/e/f", LOOKUP_POSITIVE, &nd), 0);
	inode *f = nd.dentry->d_inode;
	path_release(&nd);
	f->i_size = 100;
	KT_EXPECT_EQ(open_namei("/e/f", wr | O_TRUNC, 0, &nd), 0);
	path_release(&nd);
	KT_EXPECT_EQ(f->i_size, 0);
	// A writer is refused while the file is being run, and the other way round.
	f->i_writecount = -1;
	f->i_size = 100;
	KT_EXPECT_EQ(open_namei("/e/f", wr | O_TRUNC, 0, &nd), -ETXTBSY);
	KT_EXPECT_EQ(f->i_size, 100);
	f->i_writecount = 0;
	KT_EXPECT_EQ(get_write_access(f), 0);
	KT_EXPECT_EQ(f->i_writecount, 1);
	put_write_access(f);
	// Append-only: writing needs O_APPEND and no O_TRUNC.
	f->i_flags |= S_APPEND;
	KT_EXPECT_EQ(open_namei("/e/f", wr, 0, &nd), -EPERM);
	KT_EXPECT_EQ(open_namei("/e/f", wr | O_APPEND | O_TRUNC, 0, &nd), -EPERM);
	KT_EXPECT_EQ(open_namei("/e/f", wr | O_APPEND, 0, &nd), 0);
	path_release(&nd);
	f->i_flags &= ~S_APPEND;
	// A chain of trailing links under O_CREAT: 32 are followed, 33 are too many.
	static char name[16], text[16];
	for (int n = 1; n <= 33; n++) {
		snprintf(name, sizeof(name), "/e/c%d", n);
		snprintf(text, sizeof(text), n == 1 ? "end%d" : "c%d", n - 1);
		KT_EXPECT_EQ(sys_symlink(text, name), 0);
	}
	KT_EXPECT_EQ(open_namei("/e/c32", rd | O_CREAT, 0644, &nd), 0);
	KT_EXPECT(named(nd.dentry, "end0") && nd.dentry->d_inode);
	path_release(&nd);
	KT_EXPECT_EQ(open_namei("/e/c33", rd | O_CREAT, 0644, &nd), -ELOOP);
}

} // namespace
