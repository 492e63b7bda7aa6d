// In-kernel tests of the raw devices: the control device's bindings with their permission and
// range checks, and transfers between user pages and RAM disk 9 that bypass the caches (the
// bytes compared with what the buffer cache reads and writes of the same unit), with the
// alignment rules and the end of the unit.
#include "ktest.h"
#include "namefs_fixture.h"
#include "user_mode.h"

#include <abi/fcntl.h>
#include <asm/uaccess.h>
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/mm.h>
#include <tavro/namei.h>
#include <tavro/raw.h>
#include <tavro/rd.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/user.h>
#include <tavro/vmalloc.h>

namespace {

constexpr unsigned unit = 9;
constexpr kdev unit_dev = MKDEV(RAMDISK_MAJOR, unit);
constexpr unsigned sector = 1024; // the RAM disk's hardware sector size
constexpr unsigned unit_sectors = 4096;

// Nodes of the control device, raw minors 1, 2 and 5, and the RAM disk unit, in the test
// filesystem.
struct raw_nodes {
	namespace_fixture ns;
	raw_nodes()
	{
		sys_mknod("/rawctl", S_IFCHR | 0600, MKDEV(RAW_MAJOR, 0));
		sys_mknod("/raw1", S_IFCHR | 0600, MKDEV(RAW_MAJOR, 1));
		sys_mknod("/raw2", S_IFCHR | 0600, MKDEV(RAW_MAJOR, 2));
		sys_mknod("/raw5", S_IFCHR | 0600, MKDEV(RAW_MAJOR, 5));
	}
	~raw_nodes()
	{
		static const char *const names[] = {"/rawctl", "/raw1", "/raw2", "/raw5"};
		for (const char *name : names)
			sys_unlink(name);
	}
};

long ctl(long fd, unsigned cmd, raw_config_request *rq)
{
	return sys_ioctl((unsigned)fd, cmd, reinterpret_cast<unsigned long>(rq));
}

long bind(long fd, int minor, u64 major, u64 bminor)
{
	raw_config_request rq = {minor, 0, major, bminor};
	return ctl(fd, RAW_SETBIND, &rq);
}

u8 pattern(unsigned offset, unsigned seed)
{
	return (u8)(offset * 13 + (offset >> 10) + seed);
}

// Writes blocks [first, first + n) of the unit through the buffer cache, with the pattern.
bool cache_write(unsigned first, unsigned n, unsigned seed, unsigned size = sector)
{
	for (unsigned s = first; s < first + n; s++) {
		buffer_head *bh = getblk(unit_dev, (int)s, size);
		if (!bh)
			return false;
		u8 *data = reinterpret_cast<u8 *>(bh->b_data);
		for (unsigned k = 0; k < size; k++)
			data[k] = pattern(s * size + k, seed);
		set_buffer_bit(bh, bh_uptodate);
		mark_buffer_dirty(bh);
		ll_rw_block(WRITE, 1, &bh);
		wait_on_buffer(bh);
		const bool ok = buffer_test(bh, bh_uptodate);
		brelse(bh);
		if (!ok)
			return false;
	}
	return true;
}

// Whether sectors [first, first + n) read through the buffer cache hold the pattern.
bool cache_matches(unsigned first, unsigned n, unsigned seed)
{
	for (unsigned s = first; s < first + n; s++) {
		buffer_head *bh = bread(unit_dev, (int)s, sector);
		if (!bh)
			return false;
		const u8 *data = reinterpret_cast<const u8 *>(bh->b_data);
		bool same = true;
		for (unsigned k = 0; k < sector && same; k++)
			same = data[k] == pattern(s * sector + k, seed);
		brelse(bh);
		if (!same)
			return false;
	}
	return true;
}

// --- transfers in a user space of their own ------------------------------------------------

struct transfer_case {
	long fd; // raw minor 1, bound to the unit
	// Reads of what the cache wrote: the count, whether the bytes match, the position after.
	long cached_read;
	bool cached_same;
	s64 pos_after;
	// Misaligned position, length and buffer, for reads and writes.
	long bad[6];
	// At and across the end of the unit.
	long past_end, past_end_empty, across_end;
	// A write of more than one chunk and its read back into a second buffer.
	long big_write, big_read;
	bool big_same;
	u8 *k; // a kernel copy of the big buffer
};

constexpr unsigned big_bytes = 640 * 1024; // a chunk of 512 sectors and a shorter one
constexpr unsigned big_first = 1024;       // sector
constexpr unsigned cached_first = 10, cached_count = 3;

long raw_pread(long fd, void *buf, size_t n, s64 pos)
{
	sys_lseek((unsigned)fd, (long)pos, 0);
	return sys_read((unsigned)fd, static_cast<char *>(buf), n);
}

long raw_pwrite(long fd, const void *buf, size_t n, s64 pos)
{
	sys_lseek((unsigned)fd, (long)pos, 0);
	return sys_write((unsigned)fd, static_cast<const char *>(buf), n);
}

unsigned long map_anon(unsigned long len, unsigned long prot)
{
	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long addr = do_mmap_pgoff(nullptr, 0, len, prot, map_private | map_anonymous, 0);
	up_write(&mm->mmap_sem);
	return (addr & ~PAGE_MASK) ? 0 : addr;
}

int transfers_in_space(void *arg)
{
	auto *c = static_cast<transfer_case *>(arg);
	const unsigned long a = map_anon(big_bytes + PAGE_SIZE, prot_read | prot_write);
	const unsigned long b = map_anon(big_bytes, prot_read | prot_write);
	u8 *k = c->k;
	if (!a || !b || !k)
		return 1;

	// Sectors the cache wrote, read raw into a buffer that starts inside a page.
	char *ubuf = reinterpret_cast<char *>(a + sector);
	c->cached_read = raw_pread(c->fd, ubuf, cached_count * sector, cached_first * sector);
	c->pos_after = sys_lseek((unsigned)c->fd, 0, 1);
	c->cached_same = !copy_from_user(k, user_ptr<const void>(ubuf), cached_count * sector);
	for (unsigned i = 0; i < cached_count * sector && c->cached_same; i++)
		c->cached_same = k[i] == pattern(cached_first * sector + i, 1);

	// Whole sectors only: position, length and the user buffer.
	c->bad[0] = raw_pread(c->fd, ubuf, sector, 512);
	c->bad[1] = raw_pread(c->fd, ubuf, 1000, 0);
	c->bad[2] = raw_pread(c->fd, ubuf + 512, sector, 0);
	c->bad[3] = raw_pwrite(c->fd, ubuf, sector, 512);
	c->bad[4] = raw_pwrite(c->fd, ubuf, 1000, 0);
	c->bad[5] = raw_pwrite(c->fd, ubuf + 512, sector, 0);

	c->past_end = raw_pread(c->fd, ubuf, sector, (s64)unit_sectors * sector);
	c->past_end_empty = raw_pread(c->fd, ubuf, 0, (s64)unit_sectors * sector);
	c->across_end = raw_pread(c->fd, ubuf, 2 * sector, (s64)(unit_sectors - 1) * sector);

	// More than one chunk each way.
	for (unsigned i = 0; i < big_bytes; i++)
		k[i] = pattern(big_first * sector + i, 2);
	char *ua = reinterpret_cast<char *>(a);
	char *ub = reinterpret_cast<char *>(b);
	c->big_same = !copy_to_user(user_ptr<void>(ua), k, big_bytes);
	c->big_write = raw_pwrite(c->fd, ua, big_bytes, (s64)big_first * sector);
	c->big_read = raw_pread(c->fd, ub, big_bytes, (s64)big_first * sector);
	memset(k, 0, big_bytes);
	c->big_same = c->big_same && !copy_from_user(k, user_ptr<const void>(ub), big_bytes);
	for (unsigned i = 0; i < big_bytes && c->big_same; i++)
		c->big_same = k[i] == pattern(big_first * sector + i, 2);
	return 0;
}

struct ctl_fault_case {
	long ctl_fd;
	long set_unreadable, get_unreadable, get_unwritable, get_readable_page;
};

int ctl_faults_in_space(void *arg)
{
	auto *c = static_cast<ctl_fault_case *>(arg);
	const unsigned long ro = map_anon(PAGE_SIZE, prot_read);
	if (!ro)
		return 1;
	const unsigned long unmapped = 0x00200000;
	c->set_unreadable = sys_ioctl((unsigned)c->ctl_fd, RAW_SETBIND, unmapped);
	c->get_unreadable = sys_ioctl((unsigned)c->ctl_fd, RAW_GETBIND, unmapped);
	// The zero page reads as raw minor 0 (a range error), which is checked before the
	// write-back: a writable copy with minor 1 in it is what reaches the write.
	c->get_readable_page = sys_ioctl((unsigned)c->ctl_fd, RAW_GETBIND, ro);
	const unsigned long rw = map_anon(PAGE_SIZE, prot_read | prot_write);
	if (!rw)
		return 1;
	const raw_config_request rq = {1, 0, 0, 0};
	copy_to_user(user_ptr<void>(rw), &rq, sizeof(rq));
	// Read-only from now on: the request can be read but the answer not stored.
	c->get_unwritable = sys_mprotect(rw, PAGE_SIZE, prot_read) ? -999
				: sys_ioctl((unsigned)c->ctl_fd, RAW_GETBIND, rw);
	return 0;
}

} // namespace

KTEST(raw_control_binds_and_refuses_by_range_permission_and_use)
{
	raw_nodes nodes;
	long ctl_fd = sys_open("/rawctl", O_RDWR, 0);
	KT_EXPECT(ctl_fd >= 0);
	if (ctl_fd < 0)
		return;

	// Nothing bound yet: minor 5 reads back as 0:0 and cannot be opened.
	raw_config_request rq = {5, 0, 77, 77};
	KT_EXPECT_EQ(ctl(ctl_fd, RAW_GETBIND, &rq), 0);
	KT_EXPECT(rq.block_major == 0 && rq.block_minor == 0 && rq.raw_minor == 5);
	KT_EXPECT_EQ(sys_open("/raw5", O_RDONLY, 0), -ENODEV);

	struct {
		int minor;
		u64 major, bminor;
		long want;
	} static const cases[] = {
		{0, 1, unit, -EINVAL},   {256, 1, unit, -EINVAL}, {-1, 1, unit, -EINVAL},
		{2, 0, 5, -EINVAL},      {2, 256, 0, -EINVAL},    {2, 1, 256, -EINVAL},
		{2, 1ull << 32, 0, -EINVAL},
	};
	for (const auto &t : cases) {
		long got = bind(ctl_fd, t.minor, t.major, t.bminor);
		if (got != t.want)
			ktest_fail(__FILE__, __LINE__, "bind %d to %llu:%llu: %ld, want %ld", t.minor,
				   t.major, t.bminor, got, t.want);
	}
	rq = {0, 0, 0, 0};
	KT_EXPECT_EQ(ctl(ctl_fd, RAW_GETBIND, &rq), -EINVAL);
	KT_EXPECT_EQ(ctl(ctl_fd, RAW_GETBIND + 2, &rq), -EINVAL);
	// Only the control device takes the ioctls.
	KT_EXPECT_EQ(ctl(ctl_fd, 0x5401, &rq), -EINVAL);

	// Binding needs capability 21; reading a binding does not. A range error comes first.
	{
		as_user u(0);
		current->flags &= ~PF_SUPERPRIV;
		KT_EXPECT_EQ(bind(ctl_fd, 2, 1, unit), -EPERM);
		KT_EXPECT_EQ(bind(ctl_fd, 0, 1, unit), -EINVAL);
		rq = {2, 0, 0, 0};
		KT_EXPECT_EQ(ctl(ctl_fd, RAW_GETBIND, &rq), 0);
		KT_EXPECT(!(current->flags & PF_SUPERPRIV));
	}
	{
		as_user u(1u << CAP_SYS_ADMIN);
		current->flags &= ~PF_SUPERPRIV;
		KT_EXPECT_EQ(bind(ctl_fd, 2, 1, unit), 0);
		KT_EXPECT(current->flags & PF_SUPERPRIV);
	}
	rq = {2, 0, 0, 0};
	KT_EXPECT_EQ(ctl(ctl_fd, RAW_GETBIND, &rq), 0);
	KT_EXPECT(rq.block_major == 1 && rq.block_minor == unit);

	// An open raw device keeps its binding; its last close frees it again.
	long fd = sys_open("/raw2", O_RDONLY, 0);
	long fd2 = sys_open("/raw2", O_RDONLY, 0);
	KT_EXPECT(fd >= 0 && fd2 >= 0);
	KT_EXPECT_EQ(bind(ctl_fd, 2, 1, 3), -EBUSY);
	sys_close((unsigned)fd);
	KT_EXPECT_EQ(bind(ctl_fd, 2, 1, 3), -EBUSY);
	sys_close((unsigned)fd2);
	KT_EXPECT_EQ(bind(ctl_fd, 2, 1, 3), 0);
	rq = {2, 0, 0, 0};
	KT_EXPECT_EQ(ctl(ctl_fd, RAW_GETBIND, &rq), 0);
	KT_EXPECT(rq.block_major == 1 && rq.block_minor == 3);

	// 0:0 is accepted and reads back as unbound; no driver serves it, so opens fail.
	KT_EXPECT_EQ(bind(ctl_fd, 2, 0, 0), 0);
	rq = {2, 0, 9, 9};
	KT_EXPECT_EQ(ctl(ctl_fd, RAW_GETBIND, &rq), 0);
	KT_EXPECT(rq.block_major == 0 && rq.block_minor == 0);
	KT_EXPECT(sys_open("/raw2", O_RDONLY, 0) < 0);

	// Request addresses of user space that cannot be read, or written back.
	ctl_fault_case fc = {ctl_fd, 0, 0, 0, 0};
	KT_EXPECT_EQ(run_in_new_space(ctl_faults_in_space, &fc), 0);
	KT_EXPECT_EQ(fc.set_unreadable, -EFAULT);
	KT_EXPECT_EQ(fc.get_unreadable, -EFAULT);
	KT_EXPECT_EQ(fc.get_readable_page, -EINVAL);
	KT_EXPECT_EQ(fc.get_unwritable, -EFAULT);
	sys_close((unsigned)ctl_fd);
}

KTEST(raw_transfers_move_whole_sectors_past_the_caches)
{
	{
		raw_nodes nodes;
		long ctl_fd = sys_open("/rawctl", O_RDWR, 0);
		KT_EXPECT(ctl_fd >= 0);
		KT_EXPECT_EQ(bind(ctl_fd, 1, RAMDISK_MAJOR, unit), 0);
		long fd = sys_open("/raw1", O_RDWR, 0);
		KT_EXPECT(fd >= 0);
		if (fd < 0) {
			sys_close((unsigned)ctl_fd);
			return;
		}
		KT_EXPECT(cache_write(cached_first, cached_count, 1));

		transfer_case c = {};
		c.fd = fd;
		c.k = static_cast<u8 *>(vmalloc(big_bytes));
		KT_EXPECT_EQ(run_in_new_space(transfers_in_space, &c), 0);
		vfree(c.k);
		KT_EXPECT_EQ(c.cached_read, cached_count * sector);
		KT_EXPECT(c.cached_same);
		KT_EXPECT_EQ(c.pos_after, (cached_first + cached_count) * sector);
		for (long got : c.bad)
			KT_EXPECT_EQ(got, -EINVAL);
		KT_EXPECT_EQ(c.past_end, -ENXIO);
		KT_EXPECT_EQ(c.past_end_empty, 0);
		KT_EXPECT_EQ(c.across_end, sector);
		KT_EXPECT_EQ(c.big_write, big_bytes);
		KT_EXPECT_EQ(c.big_read, big_bytes);
		KT_EXPECT(c.big_same);
		// What went past the cache is on the unit: a fresh read through the cache sees it,
		// at both ends and across the chunk boundary.
		KT_EXPECT(cache_matches(big_first, 2, 2));
		KT_EXPECT(cache_matches(big_first + 511, 2, 2));
		KT_EXPECT(cache_matches(big_first + big_bytes / sector - 2, 2, 2));
		// The sectors beyond the write were left alone.
		KT_EXPECT(!cache_matches(big_first + big_bytes / sector, 1, 2));

		sys_close((unsigned)fd);
		KT_EXPECT_EQ(bind(ctl_fd, 1, 0, 0), 0);
		sys_close((unsigned)ctl_fd);
	}
	KT_EXPECT_EQ(rd_drop_unit(unit), 0);
}

namespace {

struct half_case {
	long fd;
	long read;
	u8 bytes[512];
};

int half_sector_in_space(void *arg)
{
	auto *c = static_cast<half_case *>(arg);
	const unsigned long u = map_anon(PAGE_SIZE, prot_read | prot_write);
	if (!u)
		return 1;
	char *ubuf = reinterpret_cast<char *>(u + 512);
	c->read = raw_pread(c->fd, ubuf, 512, 3 * 512);
	return copy_from_user(c->bytes, user_ptr<const void>(ubuf), 512) ? 2 : 0;
}

} // namespace

KTEST(raw_sector_size_comes_from_the_device_table_at_the_first_open)
{
	// With the unit's table entry at 0 the raw device works in 512-byte sectors (and the
	// device's blocks become 512 bytes, which drops what the unit held): block 3 of 512 bytes
	// written through the cache reads back raw, at an offset and length the unit's own
	// sector size refuses.
	int *entry = &hardsect_size[RAMDISK_MAJOR][unit];
	const int saved = *entry;
	{
		raw_nodes nodes;
		long ctl_fd = sys_open("/rawctl", O_RDWR, 0);
		KT_EXPECT_EQ(bind(ctl_fd, 1, RAMDISK_MAJOR, unit), 0);
		*entry = 0;
		long fd = sys_open("/raw1", O_RDWR, 0);
		KT_EXPECT(fd >= 0);
		KT_EXPECT(cache_write(3, 1, 3, 512));
		half_case c = {};
		c.fd = fd;
		KT_EXPECT_EQ(run_in_new_space(half_sector_in_space, &c), 0);
		KT_EXPECT_EQ(c.read, 512);
		bool same = true;
		for (unsigned i = 0; i < 512 && same; i++)
			same = c.bytes[i] == pattern(3 * 512 + i, 3);
		KT_EXPECT(same);
		sys_close((unsigned)fd);
		*entry = saved;
		// The next first open reads the table again.
		fd = sys_open("/raw1", O_RDWR, 0);
		c = {};
		c.fd = fd;
		KT_EXPECT_EQ(run_in_new_space(half_sector_in_space, &c), 0);
		KT_EXPECT_EQ(c.read, -EINVAL);
		sys_close((unsigned)fd);
		KT_EXPECT_EQ(bind(ctl_fd, 1, 0, 0), 0);
		sys_close((unsigned)ctl_fd);
	}
	*entry = saved;
	set_blocksize(unit_dev, sector);
	KT_EXPECT_EQ(rd_drop_unit(unit), 0);
}
