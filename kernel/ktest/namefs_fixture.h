// A test-only filesystem for the in-kernel tests of path lookup and the file calls: names live
// only in the dentry cache, each positive entry pinned by one reference (as a memory filesystem
// keeps them), and an instance of it is mounted as the task's root and working directory.
#pragma once

#include <asm/processor.h>
#include <tavro/dcache.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/mount.h>

// The type ("namefs"); its directories support every name operation, its links keep their
// text in memory.
extern fs_type mfs_type;

// An instance of the test filesystem as the task's root and working directory, names passed
// from kernel memory; everything is put back at the end.
struct namespace_fixture {
	vfsmount *mnt;
	fs_struct saved;
	mm_segment_t saved_ds;

	namespace_fixture();
	~namespace_fixture();
	dentry *root() { return mnt->mnt_root; }
};

// Another identity for a while: user and group 1000, no groups, the given capabilities.
struct as_user {
	int fsuid, fsgid, ngroups;
	u32 caps;
	explicit as_user(u32 with_caps);
	~as_user();
};

