// In-kernel tests of the open and attribute calls on the test-only filesystem of
// namefs_fixture.h: descriptors from open and creat, the access masks open asks for, truncation
// by name and descriptor, chmod and chown with their set-id rules, utime, access with the real
// ids, chdir, fchdir and chroot, and statfs.
#include "ktest.h"
#include "namefs_fixture.h"

#include <abi/fcntl.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/namei.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/user.h>

namespace {

inode *inode_of(const char *name)
{
	lookup_state nd;
	if (user_path_walk_link(name, &nd))
		return nullptr;
	inode *i = nd.dentry->d_inode;
	path_release(&nd);
	return i;
}

KTEST(open_descriptors_modes_and_creat)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mknod("/f", S_IFREG | 0644, 0), 0);
	inode *f = inode_of("/f");
	long fd = sys_open("/f", O_RDWR, 0);
	KT_EXPECT(fd >= 0);
	file *filp = fget((unsigned)fd);
	KT_EXPECT(filp && filp->f_mode == (FMODE_READ | FMODE_WRITE) && filp->f_pos == 0);
	KT_EXPECT_EQ(f->i_writecount, 1); // a writer
	if (filp)
		fput(filp);
	KT_EXPECT_EQ(sys_close((unsigned)fd), 0);
	KT_EXPECT_EQ(f->i_writecount, 0);
	KT_EXPECT_EQ(sys_close((unsigned)fd), -EBADF);
	// A failed open leaves no descriptor behind: the next one is the same number.
	long next = sys_open("/none", O_RDONLY, 0);
	KT_EXPECT_EQ(next, -ENOENT);
	long again = sys_open("/f", O_RDONLY, 0);
	KT_EXPECT_EQ(again, fd);
	sys_close((unsigned)again);
	// creat truncates an existing file and opens it write-only, without creation-only flags.
	f->i_size = 500;
	fd = sys_creat("/f", 0644);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(f->i_size, 0);
	filp = fget((unsigned)fd);
	KT_EXPECT(filp && filp->f_mode == FMODE_WRITE &&
		  !(filp->f_flags & (O_CREAT | O_TRUNC | O_EXCL | O_NOCTTY)));
	if (filp)
		fput(filp);
	sys_close((unsigned)fd);
	// Access masks: a reader of a file only its owner may read; O_TRUNC asks for writing.
	f->i_mode = S_IFREG | 0604;
	f->i_uid = 7;
	{
		as_user u(0);
		long r = sys_open("/f", O_RDONLY, 0);
		KT_EXPECT(r >= 0);
		sys_close((unsigned)r);
		KT_EXPECT_EQ(sys_open("/f", O_RDWR, 0), -EACCES);
		KT_EXPECT_EQ(sys_open("/f", O_RDONLY | O_TRUNC, 0), -EACCES);
	}
	KT_EXPECT_EQ(sys_mkdir("/pub", 0777), 0);
	inode_of("/pub")->i_mode = S_IFDIR | 0777;
	{
		as_user u(0);
		// A new file is not checked for writing, whatever its mode.
		long c = sys_open("/pub/new", O_WRONLY | O_CREAT | O_TRUNC, 0444);
		KT_EXPECT(c >= 0);
		sys_close((unsigned)c);
		KT_EXPECT_EQ(inode_of("/pub/new")->i_mode, S_IFREG | 0444);
		KT_EXPECT_EQ(inode_of("/pub/new")->i_uid, 1000);
	}
}

namespace {
// A system call with four register arguments through the trap: the result, or -errno.
long trap4(long nr, long a0, long a1, long a2, long a3)
{
	register long v0_ __asm__("$2") = nr;
	register long a0_ __asm__("$4") = a0;
	register long a1_ __asm__("$5") = a1;
	register long a2_ __asm__("$6") = a2;
	register long a3_ __asm__("$7") = a3;
	__asm__ volatile("syscall"
			 : "+r"(v0_), "+r"(a3_), "+r"(a0_), "+r"(a1_), "+r"(a2_)
			 :
			 : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24",
			   "$25", "hi", "lo", "memory");
	return a3_ ? -v0_ : v0_;
}
} // namespace

KTEST(open_truncation_by_name_and_descriptor)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mknod("/f", S_IFREG | 0644, 0), 0);
	KT_EXPECT_EQ(sys_mkdir("/d", 0755), 0);
	KT_EXPECT_EQ(sys_mknod("/p", S_IFIFO | 0644, 0), 0);
	inode *f = inode_of("/f");
	// Sizes beyond 2 GiB need a filesystem that allows them (vmtruncate checks its limit).
	f->i_sb->s_maxbytes = 0x7fffffffffffffffll;
	struct {
		const char *what;
		long result, expected;
	} cases[] = {
		{"truncate a directory", sys_truncate("/d", 0), -EISDIR},
		{"truncate a FIFO", sys_truncate("/p", 0), -EINVAL},
		{"truncate to a negative length", sys_truncate("/f", -1), -EINVAL},
		{"truncate a missing name", sys_truncate("/none", 0), -ENOENT},
		{"truncate a file", sys_truncate("/f", 1234), 0},
	};
	for (auto &c : cases)
		if (c.result != c.expected)
			ktest_fail(__FILE__, __LINE__, "%s: %ld, not %ld", c.what, c.result,
				   c.expected);
	KT_EXPECT_EQ(f->i_size, 1234);
	KT_EXPECT_EQ(f->i_writecount, 0);
	f->i_flags |= S_APPEND;
	KT_EXPECT_EQ(sys_truncate("/f", 0), -EPERM);
	f->i_flags &= ~S_APPEND;
	long rd = sys_open("/f", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_ftruncate((unsigned)rd, 0), -EINVAL); // not open for writing
	sys_close((unsigned)rd);
	long wr = sys_open("/f", O_WRONLY, 0);
	KT_EXPECT_EQ(sys_ftruncate((unsigned)wr, 0x80000000ul), -EINVAL); // needs large files
	KT_EXPECT_EQ(sys_ftruncate((unsigned)wr, 10), 0);
	KT_EXPECT_EQ(f->i_size, 10);
	sys_close((unsigned)wr);
	long big = sys_open("/f", O_WRONLY | O_LARGEFILE, 0);
	KT_EXPECT_EQ(sys_ftruncate((unsigned)big, 0x80000000ul), 0);
	KT_EXPECT_EQ(f->i_size, 0x80000000ll);
	sys_close((unsigned)big);
	KT_EXPECT_EQ(sys_ftruncate(77, 0), -EBADF);
	// Too large for an open without the large-file flag (the open operation of regular files).
	static file probe;
	probe.f_flags = O_RDONLY;
	KT_EXPECT_EQ(generic_file_open(f, &probe), -EFBIG);
	probe.f_flags = O_LARGEFILE;
	KT_EXPECT_EQ(generic_file_open(f, &probe), 0);
	// The 64-bit calls, through the trap: the length in the register pair a2/a3, a1 unused.
	KT_EXPECT_EQ(trap4(4211, (long)"/f", 0x5a5a5a5a, 0x1000, 1), 0);
	KT_EXPECT_EQ(f->i_size, 0x100001000ll);
	KT_EXPECT_EQ(trap4(4211, (long)"/f", 0, -1, -1), -EINVAL);
	big = sys_open("/f", O_WRONLY, 0);
	KT_EXPECT_EQ(trap4(4212, big, 0x5a5a5a5a, 0x2000, 0), 0); // no large-file flag needed
	KT_EXPECT_EQ(f->i_size, 0x2000);
	sys_close((unsigned)big);
	f->i_size = 0x7fffffff;
	probe.f_flags = O_RDONLY;
	KT_EXPECT_EQ(generic_file_open(f, &probe), 0);
}

KTEST(open_chmod_chown_and_set_id_bits)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mknod("/f", S_IFREG | 0644, 0), 0);
	KT_EXPECT_EQ(sys_mkdir("/d", 0755), 0);
	inode *f = inode_of("/f"), *d = inode_of("/d");
	KT_EXPECT_EQ(sys_chmod("/f", 04755), 0);
	KT_EXPECT_EQ(f->i_mode, S_IFREG | 04755);
	KT_EXPECT_EQ(sys_chmod("/f", 0xffffffff), 0); // the current mode
	KT_EXPECT_EQ(f->i_mode, S_IFREG | 04755);
	// chown of a set-user-id file clears the bit even for the superuser; set-group-id goes
	// only with group execute.
	KT_EXPECT_EQ(sys_chown("/f", 5, 6), 0);
	KT_EXPECT(f->i_uid == 5 && f->i_gid == 6);
	KT_EXPECT_EQ(f->i_mode, S_IFREG | 0755);
	KT_EXPECT_EQ(sys_chmod("/f", 02755), 0);
	KT_EXPECT_EQ(sys_chown("/f", 0xffffffff, 0xffffffff), 0);
	KT_EXPECT_EQ(f->i_mode, S_IFREG | 0755);
	KT_EXPECT(f->i_uid == 5 && f->i_gid == 6);
	KT_EXPECT_EQ(sys_chmod("/f", 02745), 0); // set-group-id without group execute: kept
	KT_EXPECT_EQ(sys_chown("/f", 5, 6), 0);
	KT_EXPECT_EQ(f->i_mode, S_IFREG | 02745);
	KT_EXPECT_EQ(sys_chmod("/d", 06755), 0);
	KT_EXPECT_EQ(sys_chown("/d", 5, 6), 0);
	KT_EXPECT_EQ(d->i_mode, S_IFDIR | 06755); // a directory keeps them
	// Not the owner: no mode change, no giving away.
	{
		as_user u(0);
		KT_EXPECT_EQ(sys_chmod("/f", 0777), -EPERM);
		KT_EXPECT_EQ(sys_chown("/f", 1000, 1000), -EPERM);
	}
	f->i_uid = 1000;
	f->i_gid = 6;
	{
		as_user u(0);
		// The owner outside the file's group loses set-group-id on chmod.
		KT_EXPECT_EQ(sys_chmod("/f", 02755), 0);
		KT_EXPECT_EQ(f->i_mode, S_IFREG | 0755);
		KT_EXPECT_EQ(sys_chown("/f", 0xffffffff, 1000), 0); // to a group of its own
		KT_EXPECT_EQ(f->i_gid, 1000);
		KT_EXPECT_EQ(sys_chown("/f", 0xffffffff, 9), -EPERM);
	}
	f->i_flags |= S_IMMUTABLE;
	KT_EXPECT_EQ(sys_chmod("/f", 0644), -EPERM);
	f->i_flags &= ~S_IMMUTABLE;
	ns.mnt->mnt_sb->s_flags |= MS_RDONLY;
	KT_EXPECT_EQ(sys_chown("/f", 0, 0), -EROFS);
	ns.mnt->mnt_sb->s_flags &= ~MS_RDONLY;
}

KTEST(open_utime_and_access)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mknod("/f", S_IFREG | 0444, 0), 0);
	inode *f = inode_of("/f");
	f->i_mode = S_IFREG | 0444;
	f->i_uid = 1000;
	static const u32 times[2] = {1000, 2000};
	{
		as_user u(0);
		// The owner may stamp the current time without write permission.
		KT_EXPECT_EQ(sys_utime("/f", nullptr), 0);
		KT_EXPECT_EQ(sys_utime("/f", times), 0);
		KT_EXPECT(f->i_atime == 1000 && f->i_mtime == 2000);
	}
	f->i_uid = 7;
	{
		as_user u(0);
		KT_EXPECT_EQ(sys_utime("/f", nullptr), -EACCES);
		KT_EXPECT_EQ(sys_utime("/f", times), -EPERM); // explicit times need the owner
	}
	// access tests with the real ids, whatever the filesystem ids say.
	int uid = current->uid, gid = current->gid;
	current->uid = current->gid = 1000;
	KT_EXPECT_EQ(sys_access("/f", 4), 0);       // the other bits allow reading
	KT_EXPECT_EQ(sys_access("/f", 2), -EACCES); // though fsuid 0 could write
	KT_EXPECT_EQ(sys_access("/f", 8), -EINVAL);
	current->uid = uid;
	current->gid = gid;
	KT_EXPECT_EQ(current->fsuid, 0);
	// Writing on a read-only filesystem: refused for a file, not for a device.
	KT_EXPECT_EQ(sys_mknod("/tty", S_IFCHR | 0666, 0x0500), 0);
	ns.mnt->mnt_sb->s_flags |= MS_RDONLY;
	KT_EXPECT_EQ(sys_access("/f", 2), -EROFS);
	KT_EXPECT_EQ(sys_access("/tty", 2), 0);
	KT_EXPECT_EQ(sys_utime("/f", nullptr), -EROFS);
	ns.mnt->mnt_sb->s_flags &= ~MS_RDONLY;
}

KTEST(open_chdir_fchdir_chroot)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mkdir("/a", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/a/b", 0755), 0);
	KT_EXPECT_EQ(sys_mknod("/a/b/f", S_IFREG | 0644, 0), 0);
	KT_EXPECT_EQ(sys_chdir("/a/f"), -ENOENT);
	KT_EXPECT_EQ(sys_chdir("/a/b/f"), -ENOTDIR);
	KT_EXPECT_EQ(sys_chdir("/a"), 0);
	KT_EXPECT(inode_of("b/f") != nullptr); // relative to the new directory
	long fd = sys_open("/a/b", O_RDONLY | O_DIRECTORY, 0);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(sys_chdir("/"), 0);
	KT_EXPECT_EQ(sys_fchdir((unsigned)fd), 0);
	KT_EXPECT(inode_of("f") != nullptr);
	sys_close((unsigned)fd);
	long ffd = sys_open("/a/b/f", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_fchdir((unsigned)ffd), -ENOTDIR);
	sys_close((unsigned)ffd);
	{
		as_user u(0);
		KT_EXPECT_EQ(sys_chroot("/a"), -EPERM);
	}
	KT_EXPECT_EQ(sys_chroot("/a"), 0);
	// The new root: "/b/f" is what was "/a/b/f", and ".." stays inside.
	KT_EXPECT(inode_of("/b/f") != nullptr);
	KT_EXPECT(inode_of("/../../b/f") != nullptr);
	KT_EXPECT(inode_of("/a") == nullptr);
}

KTEST(open_statfs_errors)
{
	namespace_fixture ns;
	static ::statfs buf;
	// The test filesystem has no statistics operation.
	KT_EXPECT_EQ(sys_statfs("/", &buf), -ENOSYS);
	KT_EXPECT_EQ(sys_statfs("/none", &buf), -ENOENT);
	KT_EXPECT_EQ(sys_fstatfs(99, &buf), -EBADF);
}

} // namespace
