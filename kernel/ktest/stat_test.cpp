// In-kernel tests of stat in its three layouts, readlink, and directory reading on the
// test-only filesystem of namefs_fixture.h: fields and the size limit of each layout, the
// block count of a filesystem that keeps none, the old call's warning, lstat against stat, and
// the old, getdents and getdents64 records with their offsets and ends.
#include "ktest.h"
#include "namefs_fixture.h"

#include <abi/fcntl.h>
#include <abi/stat.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/namei.h>
#include <tavro/printk.h>
#include <tavro/string.h>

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

KTEST(stat_layouts_sizes_and_blocks)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mknod("/f", S_IFREG | 0640, 0), 0);
	inode *f = inode_of("/f");
	f->i_uid = 12;
	f->i_gid = 34;
	f->i_mtime = 777;
	f->i_size = 8192;
	f->i_blksize = 0; // no block size of its own (a reused inode may carry another's)
	static struct stat st;
	static stat64 st64;
	static old_stat ost;
	KT_EXPECT_EQ(sys_newstat("/f", &st), 0);
	KT_EXPECT(st.st_ino == f->i_ino && st.st_mode == (S_IFREG | 0640) && st.st_nlink == 1);
	KT_EXPECT(st.st_uid == 12 && st.st_gid == 34 && st.st_mtime == 777 && st.st_size == 8192);
	KT_EXPECT_EQ(st.st_blksize, 1024);
	KT_EXPECT_EQ(st.st_blocks, 18); // 8 data blocks and the indirect one
	f->i_size = 7168;
	KT_EXPECT_EQ(sys_newstat("/f", &st), 0);
	KT_EXPECT_EQ(st.st_blocks, 14);
	// A filesystem's own block figures are reported as they are.
	f->i_blksize = 4096;
	f->i_blocks = 40;
	KT_EXPECT_EQ(sys_stat64("/f", &st64), 0);
	KT_EXPECT(st64.st_blksize == 4096 && st64.st_blocks == 40);
	f->i_blksize = 0;
	// 3 GiB: too large for the 32-bit layouts only.
	f->i_size = 3ll << 30;
	KT_EXPECT_EQ(sys_newstat("/f", &st), -EOVERFLOW);
	KT_EXPECT_EQ(sys_stat64("/f", &st64), 0);
	KT_EXPECT(st64.st_size == (3ll << 30) && st64.st_ino == f->i_ino);
	KT_EXPECT_EQ(st64.st_blocks, 2 * (3145728 + 6144 + 12 + 1));
	f->i_size = 10;
	// The old call: a warning for the first five uses only.
	u32 start = log_end;
	for (int n = 0; n < 6; n++)
		KT_EXPECT_EQ(sys_stat("/f", &ost), 0);
	KT_EXPECT_EQ(count_in_log(start, "using old stat() call. Recompile your binary."), 5);
	KT_EXPECT(ost.st_size == 10 && ost.st_uid == 12 && ost.__reserved3[0] == 0);
	// lstat reports the link, stat what it points to; descriptors too.
	KT_EXPECT_EQ(sys_symlink("/f", "/l"), 0);
	KT_EXPECT_EQ(sys_newlstat("/l", &st), 0);
	KT_EXPECT_EQ(st.st_mode & S_IFMT, S_IFLNK);
	KT_EXPECT_EQ(st.st_size, 2);
	KT_EXPECT_EQ(sys_lstat64("/l", &st64), 0);
	KT_EXPECT_EQ(st64.st_mode & S_IFMT, S_IFLNK);
	KT_EXPECT_EQ(sys_newstat("/l", &st), 0);
	KT_EXPECT_EQ(st.st_ino, f->i_ino);
	long fd = sys_open("/l", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_fstat64((unsigned)fd, &st64), 0);
	KT_EXPECT_EQ(st64.st_ino, f->i_ino);
	sys_close((unsigned)fd);
	KT_EXPECT_EQ(sys_newfstat(99, &st), -EBADF);
	KT_EXPECT_EQ(sys_newstat("/none", &st), -ENOENT);
	// readlink: the text, cut to the buffer; not a link, or no room: EINVAL.
	static char buf[8];
	memset(buf, 'x', sizeof(buf));
	KT_EXPECT_EQ(sys_readlink("/l", buf, 1), 1);
	KT_EXPECT(buf[0] == '/' && buf[1] == 'x');
	KT_EXPECT_EQ(sys_readlink("/l", buf, 8), 2);
	KT_EXPECT_EQ(sys_readlink("/f", buf, 8), -EINVAL);
	KT_EXPECT_EQ(sys_readlink("/l", buf, 0), -EINVAL);
}

// The names and offsets of a getdents buffer, "name@next" separated by spaces.
void parse_dirents(const char *buf, long len, char *out)
{
	out[0] = 0;
	for (long pos = 0; pos < len;) {
		u32 off;
		u16 reclen;
		memcpy(&off, buf + pos + 4, 4);
		memcpy(&reclen, buf + pos + 8, 2);
		sprintf(out + strlen(out), "%s%s@%u", out[0] ? " " : "", buf + pos + 10, off);
		pos += reclen;
	}
}

KTEST(stat_directory_records)
{
	namespace_fixture ns;
	KT_EXPECT_EQ(sys_mkdir("/d", 0755), 0);
	KT_EXPECT_EQ(sys_mknod("/d/a", S_IFREG | 0644, 0), 0);
	KT_EXPECT_EQ(sys_mkdir("/d/bb", 0755), 0);
	long fd = sys_open("/d", O_RDONLY | O_DIRECTORY, 0);
	static char buf[256], text[128];
	// Smaller than the first record.
	KT_EXPECT_EQ(sys_getdents((unsigned)fd, buf, 11), -EINVAL);
	long n = sys_getdents((unsigned)fd, buf, sizeof(buf));
	KT_EXPECT_EQ(n, 12 + 16 + 16 + 12); // ".", "..", "bb", "a"
	parse_dirents(buf, n, text);
	// Newest child first in the dentry cache's list.
	if (strcmp(text, ".@1 ..@2 bb@3 a@4"))
		ktest_fail(__FILE__, __LINE__, "records: %s", text);
	KT_EXPECT_EQ(sys_getdents((unsigned)fd, buf, sizeof(buf)), 0); // the end
	// From the start with room for two records: the rest comes next time.
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 0, 0), 0);
	KT_EXPECT_EQ(sys_getdents((unsigned)fd, buf, 28), 28);
	parse_dirents(buf, 28, text);
	KT_EXPECT(!strcmp(text, ".@1 ..@2"));
	n = sys_getdents((unsigned)fd, buf, sizeof(buf));
	parse_dirents(buf, n, text);
	KT_EXPECT(!strcmp(text, "bb@3 a@4"));
	// getdents64: 64-bit fields, the type byte, records of 8-byte multiples.
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 0, 0), 0);
	n = sys_getdents64((unsigned)fd, buf, sizeof(buf));
	KT_EXPECT_EQ(n, 24 + 24 + 24 + 24);
	u64 ino, off;
	memcpy(&ino, buf, 8);
	memcpy(&off, buf + 8, 8);
	KT_EXPECT(ino == inode_of("/d")->i_ino && off == 1 && buf[18] == 4 && !strcmp(buf + 19, "."));
	memcpy(&off, buf + 72 + 8, 8);
	KT_EXPECT(off == 4 && buf[72 + 18] == 0 && !strcmp(buf + 72 + 19, "a"));
	// The old call: one record per call, then 0.
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 0, 0), 0);
	int records = 0;
	while (old_readdir((unsigned)fd, buf, 1) == 1)
		records++;
	KT_EXPECT_EQ(records, 4);
	u16 namlen;
	memcpy(&namlen, buf + 8, 2);
	KT_EXPECT(namlen == 1 && !strcmp(buf + 10, "a"));
	// A file is not a directory; a removed directory still open lists nothing.
	long ffd = sys_open("/d/a", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_getdents((unsigned)ffd, buf, sizeof(buf)), -ENOTDIR);
	sys_close((unsigned)ffd);
	long sub = sys_open("/d/bb", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_rmdir("/d/bb"), 0);
	KT_EXPECT_EQ(sys_getdents((unsigned)sub, buf, sizeof(buf)), -ENOENT);
	sys_close((unsigned)sub);
	sys_close((unsigned)fd);
}

} // namespace
