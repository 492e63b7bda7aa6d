// In-kernel tests of read, write and seek on files of the test-only filesystem given a memory
// file's operations: mode checks, the vectored length rules and short transfers, positioned
// transfers that leave the position alone, and lseek's limits, with the 32-bit overflow that
// leaves the position unchanged.
#include "ktest.h"
#include "namefs_fixture.h"

#include <abi/fcntl.h>
#include <abi/uio.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/namei.h>
#include <tavro/string.h>

namespace {

// A memory file of 64 bytes; reads are cut to `read_limit` bytes per call when it is set.
char data[64];
int reads;
size_t read_limit;

long mem_read(file *, char *buf, size_t count, s64 *pos)
{
	reads++;
	if (*pos >= (s64)sizeof(data))
		return 0;
	size_t n = sizeof(data) - (size_t)*pos;
	if (n > count)
		n = count;
	if (read_limit && n > read_limit)
		n = read_limit;
	if (copy_to_user(user_ptr<void>(buf), data + *pos, n))
		return -EFAULT;
	*pos += n;
	return (long)n;
}

long mem_write(file *, const char *buf, size_t count, s64 *pos)
{
	if (*pos + (s64)count > (s64)sizeof(data))
		return -ENOSPC;
	if (copy_from_user(data + *pos, user_ptr<const void>(buf), count))
		return -EFAULT;
	*pos += count;
	return (long)count;
}

const file_operations mem_fops = {.llseek = generic_file_llseek, .read = mem_read, .write = mem_write};
const file_operations dir_fops = {.read = generic_read_dir};

inode *make_file(const char *name, const file_operations *fops)
{
	sys_mknod(name, S_IFREG | 0644, 0);
	lookup_state nd;
	if (user_path_walk(name, &nd))
		return nullptr;
	inode *i = nd.dentry->d_inode;
	path_release(&nd);
	i->i_fop = fops;
	return i;
}

struct setup {
	namespace_fixture ns;
	inode *i;
	setup()
	{
		for (unsigned n = 0; n < sizeof(data); n++)
			data[n] = (char)('a' + n % 26);
		reads = 0;
		read_limit = 0;
		i = make_file("/m", &mem_fops);
		i->i_size = sizeof(data);
	}
};

KTEST(rw_modes_positions_and_directories)
{
	setup s;
	long wr = sys_open("/m", O_WRONLY, 0);
	static char buf[80];
	KT_EXPECT_EQ(sys_read((unsigned)wr, buf, 4), -EBADF);
	KT_EXPECT_EQ(sys_write((unsigned)wr, "XY", 2), 2);
	sys_close((unsigned)wr);
	long fd = sys_open("/m", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_write((unsigned)fd, "XY", 2), -EBADF);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 4), 4);
	KT_EXPECT(!memcmp(buf, "XYcd", 4));
	// pread at its own position: the file's stays at 4.
	KT_EXPECT_EQ(sys_pread((unsigned)fd, buf, 3, 0, 10), 3);
	KT_EXPECT(!memcmp(buf, "klm", 3));
	KT_EXPECT_EQ(sys_pread((unsigned)fd, buf, 3, 0, -1), -EINVAL);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 2), 2);
	KT_EXPECT(!memcmp(buf, "ef", 2));
	KT_EXPECT_EQ(sys_read(99, buf, 2), -EBADF);
	sys_close((unsigned)fd);
	// A directory read as a file.
	KT_EXPECT_EQ(sys_mkdir("/d", 0755), 0);
	lookup_state nd;
	KT_EXPECT_EQ(user_path_walk("/d", &nd), 0);
	nd.dentry->d_inode->i_fop = &dir_fops;
	path_release(&nd);
	long dfd = sys_open("/d", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_read((unsigned)dfd, buf, 4), -EISDIR);
	sys_close((unsigned)dfd);
	// No read operation at all.
	make_file("/plain", nullptr);
	long pfd = sys_open("/plain", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_read((unsigned)pfd, buf, 4), -EINVAL);
	KT_EXPECT_EQ(sys_readv((unsigned)pfd, nullptr, 1), -EBADF);
	sys_close((unsigned)pfd);
}

KTEST(rw_vector_lengths_and_short_transfers)
{
	setup s;
	long fd = sys_open("/m", O_RDONLY, 0);
	static char a[8], b[8], c[8];
	static iovec vec[1025];
	KT_EXPECT_EQ(sys_readv((unsigned)fd, vec, 0), 0);
	KT_EXPECT_EQ(reads, 0);
	KT_EXPECT_EQ(sys_readv((unsigned)fd, vec, 1025), -EINVAL);
	// Two elements of 0x7fffffff bytes pass the length rule (the first read then stops short);
	// one of 0x80000000 does not, nor a total that wraps.
	vec[0] = {(u32)(unsigned long)a, 0x7fffffff};
	vec[1] = {(u32)(unsigned long)b, 0x7fffffff};
	read_limit = 8;
	KT_EXPECT_EQ(sys_readv((unsigned)fd, vec, 2), 8);
	KT_EXPECT_EQ(reads, 1);
	vec[0].iov_len = 0x80000000u;
	KT_EXPECT_EQ(sys_readv((unsigned)fd, vec, 1), -EINVAL);
	vec[0].iov_len = 0x7fffffff;
	vec[1].iov_len = 0x7fffffff;
	vec[2] = {(u32)(unsigned long)c, 2};
	KT_EXPECT_EQ(sys_readv((unsigned)fd, vec, 3), -EINVAL);
	// Three elements, the first read short: its count, and no further read.
	reads = 0;
	read_limit = 5;
	vec[0] = {(u32)(unsigned long)a, 8};
	vec[1] = {(u32)(unsigned long)b, 8};
	vec[2] = {(u32)(unsigned long)c, 8};
	KT_EXPECT_EQ(sys_readv((unsigned)fd, vec, 3), 5);
	KT_EXPECT_EQ(reads, 1);
	KT_EXPECT(!memcmp(a, "ijklm", 5));
	// Whole elements: each filled in turn.
	read_limit = 0;
	KT_EXPECT_EQ(sys_readv((unsigned)fd, vec, 3), 24);
	KT_EXPECT(!memcmp(a, "nopqrstu", 8) && !memcmp(c, "defghijk", 8));
	// A bad vector address.
	set_fs(USER_DS);
	KT_EXPECT_EQ(sys_readv((unsigned)fd, vec, 2), -EFAULT);
	set_fs(KERNEL_DS);
	sys_close((unsigned)fd);
	long wr = sys_open("/m", O_WRONLY, 0);
	vec[0] = {(u32)(unsigned long)"12", 2};
	vec[1] = {(u32)(unsigned long)"345", 3};
	KT_EXPECT_EQ(sys_writev((unsigned)wr, vec, 2), 5);
	KT_EXPECT(!memcmp(data, "12345", 5));
	KT_EXPECT_EQ(sys_readv((unsigned)wr, vec, 2), -EBADF);
	sys_close((unsigned)wr);
}

KTEST(rw_seek_limits_and_32_bit_overflow)
{
	setup s;
	s.i->i_size = 0x100000000ll; // past what the 32-bit call can report
	s.i->i_sb->s_maxbytes = 0x7fffffffffffll;
	long fd = sys_open("/m", O_RDONLY | O_LARGEFILE, 0);
	file *f = fget((unsigned)fd);
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 100, 0), 100);
	u32 version = f->f_version;
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 0, 1), 100); // no move: the same version
	KT_EXPECT_EQ(f->f_version, version);
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, -200, 1), -EINVAL);
	KT_EXPECT_EQ(f->f_pos, 100);
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 0, 3), -EINVAL);
	// 2^31 does not fit the 32-bit result: refused, and the position stays.
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 0x7fffffff, 0), 0x7fffffff);
	version = f->f_version;
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 1, 1), -EOVERFLOW);
	KT_EXPECT_EQ(f->f_pos, 0x7fffffff);
	KT_EXPECT_EQ(f->f_version, version);
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 0, 2), -EOVERFLOW);
	KT_EXPECT_EQ(f->f_pos, 0x7fffffff);
	// _llseek reaches it.
	static s64 result;
	KT_EXPECT_EQ(sys_llseek((unsigned)fd, 0, 0x80000000ul, &result, 0), 0);
	KT_EXPECT_EQ(result, 0x80000000ll);
	KT_EXPECT_EQ(f->f_pos, 0x80000000ll);
	KT_EXPECT_EQ(sys_llseek((unsigned)fd, 1, 0, &result, 0), 0);
	KT_EXPECT(result == 0x100000000ll);
	KT_EXPECT_EQ(sys_llseek((unsigned)fd, 0, 0, &result, 4), -EINVAL);
	KT_EXPECT_EQ(sys_llseek((unsigned)fd, 0xffffffff, 0xffffffff, &result, 1), 0); // back one
	KT_EXPECT(result == 0xffffffffll);
	// Past the filesystem's largest file.
	KT_EXPECT_EQ(sys_llseek((unsigned)fd, 0x8000, 0, &result, 0), -EINVAL);
	set_fs(USER_DS);
	KT_EXPECT_EQ(sys_llseek((unsigned)fd, 0, 5, &result, 0), -EFAULT);
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(no_llseek(f, 0, 0), -ESPIPE);
	fput(f);
	sys_close((unsigned)fd);
	s.i->i_sb->s_maxbytes = 0x7fffffff;
}

} // namespace
