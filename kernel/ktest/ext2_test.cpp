// In-kernel tests of ext2: images made on the host by mke2fs -d from staging trees
// (tools/mkext2tests.py, carried in the test image as one blob), written into RAM disk 1 through
// its block device node and mounted from there through the mount call, then read through the
// VFS; what is found is printed as "ext2-entry" lines that tests/boot/ext2_tree_check.py
// compares with the staging trees (digests by zlib's CRC-32 on both sides). Images that must be
// refused are refused with their message; a device shorter than its filesystem is a test-only
// device of major 61, which serves an image unpacked in memory and fails reads past a cut.
// The torture changes an image on RAM disk 1 in every way the calls allow, syncs and prints
// the unit's bytes, which the host hands to e2fsck -fn and debugfs. The errno table runs the
// user program fs_errno on an empty image in RAM disk 2.
#include "ext2_image_fixture.h"
#include "ktest.h"
#include "namefs_fixture.h"
#include "user_mode.h"

#include "../filesystems/ext2/ext2.h"

#include <abi/fcntl.h>
#include <abi/stat.h>
#include <asm/uaccess.h>
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/ext2_fs.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/mount.h>
#include <tavro/namei.h>
#include <tavro/printk.h>
#include <tavro/rd.h>
#include <tavro/slab.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/user.h>
#include <tavro/vmalloc.h>

extern "C" char ktest_user_map_write[], ktest_user_map_write_end[];
// zlib's, linked for the decompressor: the same CRC-32 the host's Python computes.
extern "C" unsigned long crc32(unsigned long crc, const unsigned char *buf, unsigned len);

namespace {

constexpr unsigned disk_major = 61;
constexpr kdev disk_dev = MKDEV(disk_major, 0);
constexpr kdev ram1_dev = MKDEV(RAMDISK_MAJOR, 1);
constexpr kdev ram2_dev = MKDEV(RAMDISK_MAJOR, 2);

u8 *disk;
u32 disk_bytes;   // what the image holds
u32 device_bytes; // what the device reports and serves (a truncated image is shorter)
int disk_kib[256], disk_blksize[256];

int disk_make_request(blk_queue *, int rw, buffer_head *bh)
{
	u64 start = (u64)bh->b_rsector * 512;
	bool ok = start + bh->b_size <= device_bytes;
	if (ok) {
		if (rw & 1)
			memcpy(disk + start, bh->b_data, bh->b_size);
		else
			memcpy(bh->b_data, disk + start, bh->b_size);
	}
	bh->b_end_io(bh, ok);
	return 0;
}

const bd_op disk_ops = {};

// The namespace of one test: the test filesystem in the tree as root, block-device nodes /disk
// for the test device and /ram1, /ram2 for RAM disks 1 and 2, and the mount point /mnt.
struct in_tree {
	namespace_fixture ns;
	in_tree()
	{
		{
			semaphore_guard g(&mount_sem);
			graft_tree(ns.mnt, root_vfsmnt->mnt_root, root_vfsmnt);
		}
		sys_mknod("/disk", S_IFBLK | 0600, disk_dev);
		sys_mknod("/ram1", S_IFBLK | 0600, ram1_dev);
		sys_mknod("/ram2", S_IFBLK | 0600, ram2_dev);
		sys_mkdir("/mnt", 0755);
	}
	~in_tree()
	{
		semaphore_guard g(&mount_sem);
		umount_tree(ns.mnt);
	}
};

// One image unpacked on the test device for the duration of a test.
struct test_disk {
	bool ok = false;
	explicit test_disk(const char *name)
	{
		const image_record *r = find_image(name);
		if (!r)
			return;
		disk_bytes = device_bytes = r->size;
		disk = static_cast<u8 *>(vmalloc(r->size));
		if (!disk)
			return;
		u32 out = 0;
		auto into_memory = [](void *data, const u8 *buf, unsigned len) {
			u32 *at = static_cast<u32 *>(data);
			if (*at + len > disk_bytes)
				return -1;
			memcpy(disk + *at, buf, len);
			*at += len;
			return 0;
		};
		ok = unpack_image(r, into_memory, &out) && out == r->size;
		disk_kib[0] = (int)(r->size / 1024);
		disk_blksize[0] = 0;
		blk_size[disk_major] = disk_kib;
		blksize_size[disk_major] = disk_blksize;
		blk_queue_make_request(BLK_DEFAULT_QUEUE(disk_major), disk_make_request);
		register_blkdev(disk_major, "ktestext2", &disk_ops);
	}
	~test_disk()
	{
		bdev *bd = bdget(disk_dev);
		if (bd) {
			kill_bdev(bd);
			bdput(bd);
		}
		unregister_blkdev(disk_major, "ktestext2");
		blk_queue_make_request(BLK_DEFAULT_QUEUE(disk_major), nullptr);
		blk_size[disk_major] = nullptr;
		blksize_size[disk_major] = nullptr;
		if (disk)
			vfree(disk);
		disk = nullptr;
	}
	// The device is cut to `kib` KiB: reads past it fail.
	void truncate_to(u32 kib)
	{
		device_bytes = kib * 1024;
		disk_kib[0] = (int)kib;
	}
	void patch(u32 offset, u32 size, u32 value)
	{
		memcpy(disk + 1024 + offset, &value, size); // little-endian, as the disk is
	}
};

long mount_on(const char *source, unsigned long flags, const char *options = nullptr)
{
	static char data[256];
	if (options)
		strcpy(data, options);
	return sys_mount(source, "/mnt", "ext2", MS_MGC_VAL | flags, options ? data : nullptr);
}

long mount_disk(unsigned long flags, const char *options = nullptr)
{
	return mount_on("/disk", flags, options);
}

// --- walking a mounted image --------------------------------------------------------------------

constexpr unsigned dir_summary = 100; // as tools/mkext2tests.py summarises

struct listing {
	unsigned count; // names other than "." and ".." (and lost+found at the top)
	u32 sum;        // of their CRC-32s
	bool top;
	char names[dir_summary][EXT2_NAME_LEN + 1];
};

int collect(void *buf, const char *name, int len, s64, u32, unsigned)
{
	auto *l = static_cast<listing *>(buf);
	if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
		return 0;
	if (l->top && len == 10 && !memcmp(name, "lost+found", 10))
		return 0;
	if (l->count < dir_summary) {
		memcpy(l->names[l->count], name, (size_t)len);
		l->names[l->count][len] = 0;
	}
	l->count++;
	l->sum += (u32)crc32(0, reinterpret_cast<const unsigned char *>(name), (unsigned)len);
	return 0;
}

u32 file_crc(const char *path, bool *ok)
{
	static char buf[4096];
	long fd = sys_open(path, O_RDONLY, 0);
	*ok = fd >= 0;
	if (fd < 0)
		return 0;
	u32 crc = 0;
	long n;
	while ((n = sys_read((unsigned)fd, buf, sizeof(buf))) > 0)
		crc = (u32)crc32(crc, reinterpret_cast<unsigned char *>(buf), (unsigned)n);
	if (n < 0)
		*ok = false;
	sys_close((unsigned)fd);
	return crc;
}

// Prints every name below `dir` (a path under /mnt) as the host's manifest has it; false when
// something could not be read.
bool walk(const char *image, const char *dir, bool top)
{
	auto *l = static_cast<listing *>(vmalloc(sizeof(listing)));
	if (!l)
		return false;
	l->count = 0;
	l->sum = 0;
	l->top = top;
	bool ok = true;
	file *f = filp_open(dir, O_RDONLY | O_DIRECTORY, 0);
	if (is_err(f)) {
		vfree(l);
		return false;
	}
	unsigned before;
	do {
		before = l->count;
		if (vfs_readdir(f, collect, l) < 0)
			ok = false;
	} while (ok && l->count != before);
	fput(f);
	const char *rel = dir + 4; // below "/mnt"
	if (l->count > dir_summary) {
		printk(KERN_INFO "ext2-summary %s %s %u %u\n", image, *rel ? rel : "/", l->count,
		       l->sum);
		vfree(l);
		return ok;
	}
	static char path[512], target[512];
	for (unsigned k = 0; k < l->count; k++) {
		snprintf(path, sizeof(path), "%s/%s", dir, l->names[k]);
		stat64 st;
		if (sys_lstat64(path, &st)) {
			printk(KERN_INFO "ext2-entry %s %s unreadable\n", image, path + 4);
			ok = false;
			continue;
		}
		unsigned mode = st.st_mode, nlink = st.st_nlink;
		unsigned long size = (unsigned long)st.st_size;
		if (S_ISREG(mode)) {
			bool read_ok;
			u32 crc = file_crc(path, &read_ok);
			ok &= read_ok;
			printk(KERN_INFO "ext2-entry %s %s %u %u %lu crc %u\n", image, path + 4, mode,
			       nlink, size, crc);
		} else if (S_ISLNK(mode)) {
			long n = sys_readlink(path, target, sizeof(target) - 1);
			target[n > 0 ? n : 0] = 0;
			ok &= n >= 0;
			printk(KERN_INFO "ext2-entry %s %s %u %u %lu link %s\n", image, path + 4, mode,
			       nlink, size, target);
		} else {
			printk(KERN_INFO "ext2-entry %s %s %u %u\n", image, path + 4, mode, nlink);
		}
		if (S_ISDIR(mode)) {
			// The recursion reuses the static path: walk a copy.
			char *sub = static_cast<char *>(kmalloc(strlen(path) + 1, gfp_kernel));
			if (!sub) {
				ok = false;
				continue;
			}
			strcpy(sub, path);
			ok &= walk(image, sub, false);
			kfree(sub);
		}
	}
	vfree(l);
	return ok;
}

void print_statfs(const char *image)
{
	::statfs sf;
	if (sys_statfs("/mnt", &sf) == 0)
		printk(KERN_INFO "ext2-statfs %s %d %d %d %d %d\n", image, sf.f_type, sf.f_bsize,
		       sf.f_bfree, sf.f_files, sf.f_ffree);
}

// Writes image into RAM disk 1, mounts it read-only from there, prints what it holds, runs the
// image's own checks and unmounts it.
void read_image(const char *image, void (*more)() = nullptr, u32 blocksize = 1024)
{
	in_tree t;
	ram_image d(1, "/ram1", image, ~0u, blocksize);
	KT_EXPECT(d.ok);
	if (!d.ok)
		return;
	long err = mount_on("/ram1", MS_RDONLY);
	KT_EXPECT_EQ(err, 0);
	if (err)
		return;
	printk(KERN_INFO "ext2-image %s\n", image);
	KT_EXPECT(walk(image, "/mnt", true));
	print_statfs(image);
	if (more)
		more();
	KT_EXPECT_EQ(sys_umount("/mnt", 0), 0);
}

// Names of the mounted "bigdir" image found by lookup.
void check_big_directory()
{
	stat64 st;
	// The first, a middle and the last name, in pages far apart; a name that is not there.
	static const char *const names[] = {"/mnt/many/name-00000", "/mnt/many/name-01500",
					    "/mnt/many/name-02999"};
	for (const char *name : names)
		KT_EXPECT_EQ(sys_lstat64(name, &st), 0);
	KT_EXPECT_EQ(sys_lstat64("/mnt/many/name-03000", &st), -ENOENT);
	KT_EXPECT_EQ(sys_lstat64("/mnt/after", &st), 0);
	KT_EXPECT_EQ(sys_lstat64("/mnt/many/name-02999", &st), 0);
	KT_EXPECT_EQ(st.st_nlink, 3000);
	// Listed through a buffer of a few records at a time: each call resumes at the record
	// that did not fit, so every name comes exactly once.
	static char name[32];
	u32 want = 0;
	for (int k = 0; k < 3000; k++) {
		int len = snprintf(name, sizeof(name), "name-%05d", k);
		want += (u32)crc32(0, reinterpret_cast<unsigned char *>(name), (unsigned)len);
	}
	long fd = sys_open("/mnt/many", O_RDONLY | O_DIRECTORY, 0);
	KT_EXPECT(fd >= 0);
	static char buf[100];
	unsigned count = 0, calls = 0;
	u32 sum = 0;
	long n;
	while ((n = sys_getdents64((unsigned)fd, buf, sizeof(buf))) > 0) {
		calls++;
		for (long off = 0; off < n;) {
			u16 reclen;
			memcpy(&reclen, buf + off + 16, 2);
			const char *entry = buf + off + 19;
			if (strcmp(entry, ".") && strcmp(entry, "..")) {
				count++;
				sum += (u32)crc32(0, reinterpret_cast<const unsigned char *>(entry),
						  strlen(entry));
			}
			off += reclen;
		}
	}
	KT_EXPECT_EQ(n, 0);
	KT_EXPECT_EQ(count, 3000);
	KT_EXPECT_EQ(sum, want);
	KT_EXPECT(calls > 1000);
	sys_close((unsigned)fd);
}

// Links on the mounted "files" image: fast and slow ones and the bounds of a fast one.
void check_links()
{
	static char buf[400];
	stat64 st;
	// 59 bytes live in the inode (no space allocated), 60 and more in a block.
	KT_EXPECT_EQ(sys_lstat64("/mnt/link59", &st), 0);
	KT_EXPECT_EQ(st.st_blocks, 0);
	KT_EXPECT_EQ(sys_lstat64("/mnt/link60", &st), 0);
	KT_EXPECT_EQ(st.st_blocks, 2);
	// A short buffer gets the first bytes and no terminator.
	memset(buf, 'x', sizeof(buf));
	KT_EXPECT_EQ(sys_readlink("/mnt/link59", buf, 10), 10);
	KT_EXPECT(!memcmp(buf, "d00/d01/d0x", 11));
	KT_EXPECT_EQ(sys_readlink("/mnt/link300", buf, sizeof(buf)), 300);
	// Following a relative link inside a subdirectory, and a fast link's size bounding its
	// text: the inode's block area is made to hold more than its size says.
	KT_EXPECT_EQ(sys_lstat64("/mnt/sub/rel", &st), 0);
	KT_EXPECT_EQ(sys_stat64("/mnt/sub/rel", &st), 0);
	KT_EXPECT_EQ(st.st_size, 3000);
	lookup_state nd;
	int walked = user_path_walk_link("/mnt/link1", &nd);
	KT_EXPECT_EQ(walked, 0);
	if (!walked) {
		inode *i = nd.dentry->d_inode;
		u8 *area = reinterpret_cast<u8 *>(i->u.bytes);
		memset(area + 1, 'y', EXT2_FAST_LINK_BYTES - 1); // no terminator anywhere
		KT_EXPECT_EQ(sys_readlink("/mnt/link1", buf, sizeof(buf)), 1);
		i->i_size = 100; // beyond the area: still only its 60 bytes
		KT_EXPECT_EQ(sys_readlink("/mnt/link1", buf, sizeof(buf)), EXT2_FAST_LINK_BYTES);
		memset(area + 1, 0, EXT2_FAST_LINK_BYTES - 1);
		i->i_size = 1;
		path_release(&nd);
	}
}

KTEST(ext2_reads_every_file_of_an_image)
{
	read_image("files", check_links);
}

KTEST(ext2_reads_images_of_other_shapes)
{
	// The first revision (no file-type bytes), larger blocks, many groups, and a directory
	// of thousands of names over many pages.
	static const struct {
		const char *name;
		u32 blocksize;
	} images[] = {{"rev0", 1024}, {"bs2048", 2048}, {"bs4096", 4096}, {"groups", 1024}};
	for (const auto &image : images)
		read_image(image.name, nullptr, image.blocksize);
	read_image("bigdir", check_big_directory);
}

// --- refused images --------------------------------------------------------------------------

struct refusal {
	const char *what;
	const char *image;
	u32 offset, size, value; // a superblock field replaced (size 0: none)
	u32 device_kib;          // the device cut short (0: the whole image)
	const char *message;     // %s: the device's name
};

const refusal refusals[] = {
	{"incompatible feature 0x40", "files", 96, 4, 0x42, 0,
	 "EXT2-fs: %s: couldn't mount because of unsupported optional features (40).\n"},
	{"bad magic", "files", 56, 2, 0xEF54, 0, "VFS: Can't find ext2 filesystem on dev %s.\n"},
	{"inode size 256", "inode256", 0, 0, 0, 0, "EXT2-fs: unsupported inode size: 256\n"},
	{"log block size 3", "files", 24, 4, 3, 0,
	 "EXT2-fs: %s: log block size 3 too big (at most 2)\n"},
	{"log block size 40", "files", 24, 4, 40, 0,
	 "EXT2-fs: %s: log block size 40 too big (at most 2)\n"},
	{"fragment size", "files", 28, 4, 1, 0,
	 "EXT2-fs: fragsize 2048 != blocksize 1024 (not supported yet)\n"},
	{"fragment size 0", "files", 28, 4, 22, 0,
	 "VFS: Can't find an ext2 filesystem on dev %s.\n"},
	{"no blocks per group", "files", 32, 4, 0, 0, "EXT2-fs: %s: no blocks per group\n"},
	{"blocks per group", "files", 32, 4, 8193, 0, "EXT2-fs: #blocks per group too big: 8193\n"},
	{"fragments per group", "files", 36, 4, 8193, 0,
	 "EXT2-fs: #fragments per group too big: 8193\n"},
	{"no inodes per group", "files", 40, 4, 0, 0, "EXT2-fs: %s: no inodes per group\n"},
	{"inodes per group", "files", 40, 4, 8200, 0, "EXT2-fs: #inodes per group too big: 8200\n"},
	{"inodes per group alignment", "files", 40, 4, 129, 0,
	 "EXT2-fs: %s: #inodes per group 129 not a multiple of #inodes per block 8\n"},
	{"first data block", "files", 20, 4, 512, 0,
	 "EXT2-fs: %s: first data block 512 not below block count 512\n"},
	{"descriptors past the device", "files", 0, 0, 0, 2,
	 "EXT2-fs: %s: group descriptors end at block 2, past the last block 1\n"},
	{"truncated image", "files", 0, 0, 0, 5, "<3>EXT2-fs: corrupt root inode, run e2fsck\n"},
};

// Mounts the image on the device as it is: whether it was refused with the message.
void expect_refusal(const refusal &r, kdev dev, const char *source)
{
	static char expected[256];
	snprintf(expected, sizeof(expected), r.message, bdevname(dev));
	u32 start = log_end;
	long err = mount_on(source, MS_RDONLY);
	if (err != -EINVAL)
		ktest_fail(__FILE__, __LINE__, "%s: mounted (%ld)", r.what, err);
	if (!logged_since(start, expected))
		ktest_fail(__FILE__, __LINE__, "%s: no \"%s\"", r.what, expected);
	if (!err)
		sys_umount("/mnt", 0);
}

KTEST(ext2_refuses_insane_and_unsupported_images)
{
	in_tree t;
	static const char *const images[] = {"files", "inode256"};
	for (const char *image : images) {
		// One image in RAM disk 1 for all its cases, each field put back after its case.
		ram_image d(1, "/ram1", image);
		KT_EXPECT(d.ok);
		for (const refusal &r : refusals) {
			if (strcmp(r.image, image) || r.device_kib)
				continue;
			u32 saved = 0;
			if (r.size) {
				saved = d.field(r.offset, r.size);
				KT_EXPECT(d.patch(r.offset, r.size, r.value));
			}
			expect_refusal(r, d.dev(), "/ram1");
			if (r.size)
				KT_EXPECT(d.patch(r.offset, r.size, saved));
		}
	}
	// A unit that holds only the first 5 KiB of an image: the root inode reads as zeros.
	{
		ram_image cut(1, "/ram1", "files", 5 * 1024);
		KT_EXPECT(cut.ok);
		const refusal r = {"image cut short", "files", 0, 0, 0, 0,
				   "<3>EXT2-fs: corrupt root inode, run e2fsck\n"};
		expect_refusal(r, cut.dev(), "/ram1");
	}
	// A device shorter than the filesystem on it: the test device, whose reads past the cut
	// fail (a RAM disk unit has one size for every image).
	test_disk d("files");
	KT_EXPECT(d.ok);
	for (const refusal &r : refusals) {
		if (!r.device_kib)
			continue;
		d.truncate_to(r.device_kib);
		expect_refusal(r, disk_dev, "/disk");
		d.truncate_to(disk_bytes / 1024);
	}
}

KTEST(ext2_mount_options_and_their_messages)
{
	in_tree t;
	test_disk d("rev0");
	static const struct {
		const char *options, *message;
	} bad[] = {
		{"errors", "EXT2-fs: the errors option requires an argument\n"},
		{"errors=sometimes", "EXT2-fs: Invalid errors option: sometimes\n"},
		{"resuid=12x", "EXT2-fs: Invalid resuid option: x\n"},
		{"resgid=", "EXT2-fs: the resgid option requires an argument\n"},
		{"sb", "EXT2-fs: the sb option requires an argument\n"},
		{"nosuchoption", "EXT2-fs: Unrecognized mount option nosuchoption\n"},
	};
	for (const auto &b : bad) {
		u32 start = log_end;
		KT_EXPECT_EQ(mount_disk(MS_RDONLY, b.options), -EINVAL);
		if (!logged_since(start, b.message))
			ktest_fail(__FILE__, __LINE__, "%s: no \"%s\"", b.options, b.message);
	}
	// Accepted options (the summary line is printed by a read-write mount); then a superblock
	// location past the end of the device.
	u32 start = log_end;
	KT_EXPECT_EQ(mount_disk(0, "check=none,nogrpid,minixdf,debug,quota"), 0);
	KT_EXPECT(logged_since(start, "[EXT II FS 0.5b, 95/08/09, bs=1024, fs=1024, gc=1, "));
	::statfs sf;
	KT_EXPECT_EQ(sys_statfs("/mnt", &sf), 0);
	KT_EXPECT_EQ(sf.f_blocks, 256); // minixdf: no overhead
	KT_EXPECT_EQ(sf.f_namelen, 255);
	KT_EXPECT_EQ(sys_umount("/mnt", 0), 0);
	start = log_end;
	KT_EXPECT_EQ(mount_disk(MS_RDONLY, "sb=8193"), -EINVAL);
	KT_EXPECT(logged_since(start, "EXT2-fs: unable to read superblock\n"));
}

} // namespace

// --- writing ---------------------------------------------------------------------------------

namespace {

// The bytes the write test puts in its files; tests/boot/ext2_tree_check.py makes the same.
u8 pattern_byte(u32 seed, u32 k)
{
	return (u8)(k * 131 + seed * 7 + (k >> 10));
}

long write_pattern(const char *path, int flags, u32 seed, u32 length, u32 chunk)
{
	u8 *buf = static_cast<u8 *>(vmalloc(length ? length : 1));
	if (!buf)
		return -ENOMEM;
	for (u32 k = 0; k < length; k++)
		buf[k] = pattern_byte(seed, k);
	long fd = sys_open(path, flags, 0644);
	long total = fd;
	if (fd >= 0) {
		total = 0;
		for (u32 done = 0; done < length;) {
			u32 n = length - done < chunk ? length - done : chunk;
			long w = sys_write((unsigned)fd, reinterpret_cast<char *>(buf + done), n);
			if (w <= 0) {
				total = w;
				break;
			}
			done += (u32)w;
			total += w;
		}
		sys_close((unsigned)fd);
	}
	vfree(buf);
	return total;
}

// The pattern's bytes [offset, offset + length) written at that offset of an existing file.
long write_pattern_at(const char *path, u32 seed, u32 offset, u32 length)
{
	static u8 buf[8192];
	if (length > sizeof(buf))
		return -EINVAL;
	for (u32 k = 0; k < length; k++)
		buf[k] = pattern_byte(seed, offset + k);
	long fd = sys_open(path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long w = sys_lseek((unsigned)fd, (long)offset, 0);
	if (w == (long)offset)
		w = sys_write((unsigned)fd, reinterpret_cast<char *>(buf), length);
	sys_close((unsigned)fd);
	return w;
}

// 59 and 60 bytes: the longest link text kept in the inode, and the shortest one that is not.
void link_text(char *out, unsigned n)
{
	static char all[128];
	unsigned len = 0;
	for (unsigned i = 0; len < n; i++)
		len += (unsigned)snprintf(all + len, sizeof(all) - len, i ? "/d%02u" : "d%02u", i);
	memcpy(out, all, n);
	out[n] = 0;
}

// Prints the first `bytes` bytes of a RAM disk unit, read through its device node, as the
// host rebuilds them: 256 bytes a line, lines of zeros left out.
void dump_unit(const char *image, const char *node, u32 bytes)
{
	static const char hex[] = "0123456789abcdef";
	static char line[2 * 256 + 1];
	static u8 chunk[4096];
	long fd = sys_open(node, O_RDONLY, 0);
	KT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	printk(KERN_INFO "ext2-dump %s %u\n", image, bytes);
	for (u32 at = 0; at < bytes; at += sizeof(chunk)) {
		if (sys_read((unsigned)fd, reinterpret_cast<char *>(chunk), sizeof(chunk)) !=
		    (long)sizeof(chunk)) {
			ktest_fail(__FILE__, __LINE__, "%s: short read at %u", node, at);
			break;
		}
		for (u32 off = 0; off < sizeof(chunk); off += 256) {
			bool zero = true;
			for (u32 k = 0; k < 256 && zero; k++)
				zero = !chunk[off + k];
			if (zero)
				continue;
			for (u32 k = 0; k < 256; k++) {
				line[2 * k] = hex[chunk[off + k] >> 4];
				line[2 * k + 1] = hex[chunk[off + k] & 15];
			}
			line[512] = 0;
			printk(KERN_INFO "ext2-bytes %s %u %s\n", image, at + off, line);
		}
	}
	sys_close((unsigned)fd);
	printk(KERN_INFO "ext2-dump-end %s\n", image);
}

file *file_of(long fd)
{
	return current->files->fd[fd];
}

// Direct transfers between a user buffer and an ext2 file: 8192 bytes of the pattern of seed 7
// written at offset 0, then read back into another part of the buffer.
struct direct_case {
	file *f;
	long written, read;
	bool same;
};

int direct_transfers(void *arg)
{
	auto *c = static_cast<direct_case *>(arg);
	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long u = do_mmap_pgoff(nullptr, 0, 4 * PAGE_SIZE, prot_read | prot_write,
					map_private | map_anonymous, 0);
	up_write(&mm->mmap_sem);
	if (u & ~PAGE_MASK)
		return 1;
	static u8 k[8192];
	for (u32 j = 0; j < sizeof(k); j++)
		k[j] = pattern_byte(7, j);
	if (copy_to_user(user_ptr<void>(u), k, sizeof(k)))
		return 2;
	s64 pos = 0;
	c->written = c->f->f_op->write(c->f, reinterpret_cast<char *>(u), sizeof(k), &pos);
	pos = 0;
	c->read = c->f->f_op->read(c->f, reinterpret_cast<char *>(u + 8192), sizeof(k), &pos);
	memset(k, 0, sizeof(k));
	c->same = !copy_from_user(k, user_ptr<const void>(u + 8192), sizeof(k));
	for (u32 j = 0; j < sizeof(k) && c->same; j++)
		c->same = k[j] == pattern_byte(7, j);
	return 0;
}

} // namespace

KTEST(ext2_writes_an_image_that_e2fsck_accepts)
{
	in_tree t;
	ram_image d(1, "/ram1", "write");
	KT_EXPECT(d.ok);
	KT_EXPECT_EQ(mount_on("/ram1", 0), 0);
	constexpr int create = O_CREAT | O_WRONLY | O_TRUNC;
	// A file written in pieces, appended to, cut back into its last block and linked twice.
	KT_EXPECT_EQ(write_pattern("/mnt/new", create, 1, 10000, 3000), 10000);
	KT_EXPECT_EQ(write_pattern("/mnt/new", O_WRONLY | O_APPEND, 2, 3000, 3000), 3000);
	KT_EXPECT_EQ(sys_truncate("/mnt/new", 12000), 0);
	KT_EXPECT_EQ(sys_link("/mnt/new", "/mnt/newlink"), 0);
	// Names moved across directories, a directory among them.
	KT_EXPECT_EQ(sys_mkdir("/mnt/newdir", 0755), 0);
	KT_EXPECT_EQ(write_pattern("/mnt/newdir/inner", create, 3, 2000, 2000), 2000);
	KT_EXPECT_EQ(sys_rename("/mnt/keep", "/mnt/newdir/kept"), 0);
	KT_EXPECT_EQ(sys_rename("/mnt/olddir", "/mnt/newdir/moved"), 0);
	KT_EXPECT_EQ(sys_unlink("/mnt/doomed"), 0);
	KT_EXPECT_EQ(sys_mkdir("/mnt/gone", 0700), 0);
	KT_EXPECT_EQ(sys_rmdir("/mnt/gone"), 0);
	KT_EXPECT_EQ(sys_mkdir("/mnt/newdir/moved/deep", 0755), 0);
	KT_EXPECT_EQ(sys_rmdir("/mnt/newdir"), -ENOTEMPTY);
	// Links on both sides of the inode's 60 bytes.
	static char text[64];
	link_text(text, 59);
	KT_EXPECT_EQ(sys_symlink(text, "/mnt/s59"), 0);
	link_text(text, 60);
	KT_EXPECT_EQ(sys_symlink(text, "/mnt/s60"), 0);
	// A file that needs the double-indirect block (its first 8 KiB, a hole, and 8 KiB from
	// file block 292 on), and one with a hole before its only block.
	KT_EXPECT_EQ(write_pattern("/mnt/big", create, 4, 8192, 8192), 8192);
	KT_EXPECT_EQ(write_pattern_at("/mnt/big", 4, 299008, 8192), 8192);
	// The same shape cut back into the hole (the double-indirect branch goes whole), and once
	// more removed.
	static const char *const shaped[] = {"/mnt/cut", "/mnt/gone2"};
	for (const char *name : shaped) {
		KT_EXPECT_EQ(write_pattern(name, create, 5, 8192, 8192), 8192);
		KT_EXPECT_EQ(write_pattern_at(name, 5, 299008, 8192), 8192);
	}
	KT_EXPECT_EQ(sys_truncate("/mnt/cut", 280000), 0);
	KT_EXPECT_EQ(sys_unlink("/mnt/gone2"), 0);
	long fd = sys_open("/mnt/holey", create, 0600);
	KT_EXPECT(fd >= 0);
	if (fd >= 0) {
		KT_EXPECT_EQ(sys_lseek((unsigned)fd, 50000, 0), 50000);
		KT_EXPECT_EQ(sys_write((unsigned)fd, "end", 3), 3);
		sys_close((unsigned)fd);
	}
	// A file unlinked while open goes when it is closed.
	fd = sys_open("/mnt/open-unlinked", create, 0600);
	KT_EXPECT_EQ(sys_unlink("/mnt/open-unlinked"), 0);
	if (fd >= 0) {
		KT_EXPECT_EQ(sys_write((unsigned)fd, "gone", 4), 4);
		sys_close((unsigned)fd);
	}
	// A directory grown past its first page (300 records of 16 bytes: 254 fill page 0, the
	// rest take one more chunk) by hard links of one file, then every third name removed.
	KT_EXPECT_EQ(sys_mkdir("/mnt/wide", 0755), 0);
	static char name[32];
	for (int k = 0; k < 300; k++) {
		snprintf(name, sizeof(name), "/mnt/wide/link-%03d", k);
		if (sys_link("/mnt/new", name))
			ktest_fail(__FILE__, __LINE__, "link %s", name);
	}
	stat64 wide;
	KT_EXPECT_EQ(sys_lstat64("/mnt/wide", &wide), 0);
	KT_EXPECT_EQ(wide.st_size, 5120);
	KT_EXPECT_EQ(sys_lstat64("/mnt/wide/link-299", &wide), 0);
	KT_EXPECT_EQ(sys_link("/mnt/new", "/mnt/wide/link-299"), -EEXIST);
	for (int k = 0; k < 300; k += 3) {
		snprintf(name, sizeof(name), "/mnt/wide/link-%03d", k);
		if (sys_unlink(name))
			ktest_fail(__FILE__, __LINE__, "unlink %s", name);
	}
	// Refusals that change nothing: a directory onto a non-empty one, a link to a directory,
	// a link text that does not fit a block with its zero.
	KT_EXPECT_EQ(sys_mkdir("/mnt/full", 0755), 0);
	KT_EXPECT_EQ(sys_link("/mnt/newlink", "/mnt/full/entry"), 0);
	KT_EXPECT_EQ(sys_rename("/mnt/newdir/moved", "/mnt/full"), -ENOTEMPTY);
	KT_EXPECT_EQ(sys_link("/mnt/newdir", "/mnt/dirlink"), -EPERM);
	static char long_text[1025];
	memset(long_text, 'a', 1024);
	KT_EXPECT_EQ(sys_symlink(long_text, "/mnt/toolong"), -ENAMETOOLONG);
	long_text[1023] = 0; // 1023 bytes and the zero: exactly one block
	KT_EXPECT_EQ(sys_symlink(long_text, "/mnt/longest"), 0);
	// Direct transfers from and to a user buffer, past the cache.
	fd = sys_open("/mnt/direct", O_CREAT | O_RDWR | O_DIRECT, 0644);
	KT_EXPECT(fd >= 0);
	if (fd >= 0) {
		direct_case c = {file_of(fd), 0, 0, false};
		KT_EXPECT_EQ(run_in_new_space(direct_transfers, &c), 0);
		KT_EXPECT_EQ(c.written, 8192);
		KT_EXPECT_EQ(c.read, 8192);
		KT_EXPECT(c.same);
		sys_close((unsigned)fd);
	}
	// A hole of 8 KiB filled through a shared mapping of a user program and synced with
	// msync: the write-out allocates its blocks.
	fd = sys_open("/mnt/mapped", O_CREAT | O_RDWR | O_TRUNC, 0644);
	KT_EXPECT(fd >= 0);
	if (fd >= 0) {
		KT_EXPECT_EQ(sys_ftruncate((unsigned)fd, 8192), 0);
		const u32 args[] = {(u32)fd, 8192, 6};
		user_image img = {ktest_user_map_write, ktest_user_map_write_end};
		img.args = args;
		img.nargs = 3;
		user_process prog;
		KT_EXPECT(prog.start(img));
		KT_EXPECT_EQ(prog.wait_exit(), 0);
		KT_EXPECT_EQ(prog.shared()[3], 0);
		KT_EXPECT_EQ(prog.shared()[4], 0);
		sys_close((unsigned)fd);
	}
	// st_blocks is the inode's own count: 8 KiB in 1024-byte blocks, 16 sectors.
	static const char *const eight_kib[] = {"/mnt/direct", "/mnt/mapped"};
	for (const char *name : eight_kib) {
		stat64 st;
		KT_EXPECT_EQ(sys_lstat64(name, &st), 0);
		KT_EXPECT_EQ(st.st_size, 8192);
		KT_EXPECT_EQ(st.st_blocks, 16);
	}
	// Synced while mounted, the unit alone must be a sound filesystem.
	KT_EXPECT_EQ(sys_sync(), 0);
	dump_unit("write", "/ram1", d.size);
	KT_EXPECT_EQ(sys_umount("/mnt", 0), 0);

	// Read back from the disk alone: a fresh mount has nothing cached.
	KT_EXPECT_EQ(mount_on("/ram1", MS_RDONLY), 0);
	bool ok;
	u32 crc = file_crc("/mnt/big", &ok);
	// The pattern where written, zeros in the hole.
	u32 want = 0;
	constexpr u32 big_size = 299008 + 8192;
	for (u32 k = 0; k < big_size; k += 4096) {
		static u8 piece[4096];
		for (u32 j = 0; j < 4096; j++)
			piece[j] = k < 8192 || k >= 299008 ? pattern_byte(4, k + j) : 0;
		want = (u32)crc32(want, piece, 4096);
	}
	KT_EXPECT(ok);
	KT_EXPECT_EQ(crc, want);
	stat64 st;
	KT_EXPECT_EQ(sys_lstat64("/mnt/newdir/moved", &st), 0);
	KT_EXPECT_EQ(st.st_nlink, 3);
	KT_EXPECT_EQ(sys_lstat64("/mnt/new", &st), 0);
	KT_EXPECT_EQ(st.st_nlink, 2 + 200 + 1);
	KT_EXPECT_EQ(st.st_size, 12000);
	KT_EXPECT_EQ(sys_umount("/mnt", 0), 0);
}

// The first revision's image changed where the block map is deepest and past 2 GiB, with names
// renamed over others and special files, then unmounted: the unit alone is printed, and the
// host's e2fsck, dumpe2fs and debugfs judge it (tests/boot/ext2_tree_check.py).
KTEST(ext2_unmounts_an_image_that_e2fsck_accepts)
{
	in_tree t;
	ram_image d(1, "/ram1", "rev0");
	KT_EXPECT(d.ok);
	u32 mounts = d.field(52, 2);
	KT_EXPECT_EQ(mount_on("/ram1", 0), 0);
	constexpr int create = O_CREAT | O_WRONLY | O_TRUNC;
	// A directory renamed over an empty one in another parent; a file over a file.
	KT_EXPECT_EQ(sys_mkdir("/mnt/a", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/mnt/b", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/mnt/a/x", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/mnt/b/y", 0755), 0);
	KT_EXPECT_EQ(sys_rename("/mnt/a/x", "/mnt/b/y"), 0);
	KT_EXPECT_EQ(write_pattern("/mnt/f1", create, 1, 3000, 3000), 3000);
	KT_EXPECT_EQ(write_pattern("/mnt/f2", create, 2, 5000, 5000), 5000);
	KT_EXPECT_EQ(sys_rename("/mnt/f1", "/mnt/f2"), 0);
	// Blocks in the triple-indirect range (file blocks 71680, 71980 and 204800), then cut
	// back between the first two, and, in a second file, to a direct block.
	static const u32 at[] = {70u << 20, (70u << 20) + 300 * 1024, 200u << 20};
	static const struct {
		const char *path;
		u32 cut;
	} deep[] = {{"/mnt/deep", (70u << 20) + 200 * 1024}, {"/mnt/deep2", 5000}};
	for (const auto &f : deep) {
		long fd = sys_open(f.path, create, 0644);
		KT_EXPECT(fd >= 0);
		if (fd < 0)
			continue;
		for (u32 off : at) {
			KT_EXPECT_EQ(sys_lseek((unsigned)fd, (long)off, 0), (long)off);
			KT_EXPECT_EQ(sys_write((unsigned)fd, "deep", 4), 4);
		}
		sys_close((unsigned)fd);
		KT_EXPECT_EQ(sys_truncate(f.path, f.cut), 0);
	}
	// A file whose size passes 2^31 - 1: the filesystem becomes revision 1 with large files.
	long fd = sys_open("/mnt/large", create | O_LARGEFILE, 0644);
	KT_EXPECT(fd >= 0);
	if (fd >= 0) {
		s64 pos = 0;
		KT_EXPECT_EQ(sys_llseek((unsigned)fd, 0, 0x80001000u, &pos, 0), 0);
		KT_EXPECT_EQ(sys_write((unsigned)fd, "large", 5), 5);
		sys_close((unsigned)fd);
	}
	KT_EXPECT_EQ(sys_mknod("/mnt/chr", S_IFCHR | 0600, MKDEV(4, 64)), 0);
	KT_EXPECT_EQ(sys_mknod("/mnt/blk", S_IFBLK | 0600, MKDEV(1, 3)), 0);
	KT_EXPECT_EQ(sys_mknod("/mnt/fifo", S_IFIFO | 0600, 0), 0);
	static char text[64];
	link_text(text, 60);
	KT_EXPECT_EQ(sys_symlink(text, "/mnt/s60"), 0);
	KT_EXPECT_EQ(sys_unlink("/mnt/s60"), 0);
	KT_EXPECT_EQ(sys_umount("/mnt", 0), 0);
	// Unmounted: clean again, one mount more.
	KT_EXPECT_EQ(d.field(58, 2), EXT2_VALID_FS);
	KT_EXPECT_EQ(d.field(52, 2), mounts + 1);
	dump_unit("unmount", "/ram1", d.size);
}

// Images mounted at a block size other than the one they were written at: "write" (1024-byte
// blocks) into a unit of 512-byte blocks, its superblock first read through the buffer cache
// at 512, and "bs4096" into a unit of the default 1024. The mount's changes of the unit's block
// size keep what was written; files are added, the filesystem unmounted, and the unit alone is
// printed for the host's e2fsck and debugfs (tests/boot/ext2_tree_check.py).
KTEST(ext2_mounts_an_image_written_at_another_block_size)
{
	static const struct {
		const char *image, *dump;
		u32 unit_blocksize;
	} cases[] = {{"write", "at512", 512}, {"bs4096", "at1024", 1024}};
	constexpr int create = O_CREAT | O_WRONLY | O_TRUNC;
	for (const auto &c : cases) {
		{
			in_tree t;
			ram_image d(1, "/ram1", c.image, ~0u, c.unit_blocksize);
			KT_EXPECT(d.ok);
			const int size = (int)c.unit_blocksize;
			buffer_head *bh = bread(ram1_dev, 1024 / size, size);
			u16 magic = 0;
			if (bh) {
				memcpy(&magic, bh->b_data + 56, 2);
				brelse(bh);
			}
			KT_EXPECT_EQ(magic, EXT2_SUPER_MAGIC);
			const long mounted = mount_on("/ram1", 0);
			if (mounted) {
				ktest_fail(__FILE__, __LINE__, "%s at %u: mount %ld", c.image,
					   c.unit_blocksize, mounted);
			} else {
				KT_EXPECT_EQ(write_pattern("/mnt/grown", create, 8, 20000, 3000),
					     20000);
				KT_EXPECT_EQ(sys_mkdir("/mnt/made", 0755), 0);
				KT_EXPECT_EQ(write_pattern("/mnt/made/inner", create, 9, 5000, 5000),
					     5000);
				KT_EXPECT_EQ(sys_umount("/mnt", 0), 0);
				KT_EXPECT_EQ(d.field(58, 2), EXT2_VALID_FS);
				dump_unit(c.dump, "/ram1", d.size);
			}
		}
		// The mount left the unit at the filesystem's block size: back to the default.
		set_unit_blocksize(1, (u32)rd_blocksize);
	}
}

// --- state, remounting, errors and ioctls ----------------------------------------------------

namespace {

u16 disk_state()
{
	u16 v;
	memcpy(&v, disk + 1024 + 58, 2);
	return v;
}

u16 disk_mount_count()
{
	u16 v;
	memcpy(&v, disk + 1024 + 52, 2);
	return v;
}

inode *inode_at(const char *path)
{
	lookup_state nd;
	if (user_path_walk_link(path, &nd))
		return nullptr;
	inode *i = nd.dentry->d_inode;
	path_release(&nd);
	return i;
}

} // namespace

KTEST(ext2_state_remount_ioctls_and_a_damaged_directory)
{
	in_tree t;
	test_disk d("rev0");
	KT_EXPECT(d.ok);
	u16 count = disk_mount_count();
	KT_EXPECT(disk_state() & EXT2_VALID_FS);
	// Mounted read-write the disk says "not cleanly unmounted"; read-only again it is clean.
	KT_EXPECT_EQ(mount_disk(0, "errors=remount-ro"), 0);
	KT_EXPECT(!(disk_state() & EXT2_VALID_FS));
	KT_EXPECT_EQ(disk_mount_count(), count + 1);
	KT_EXPECT_EQ(sys_mount("/disk", "/mnt", "ext2", MS_MGC_VAL | MS_REMOUNT | MS_RDONLY, nullptr),
		     0);
	KT_EXPECT(disk_state() & EXT2_VALID_FS);
	KT_EXPECT_EQ(sys_mkdir("/mnt/ro", 0755), -EROFS);
	// Read-write again: the state is taken from the disk anew (its next write clears VALID).
	KT_EXPECT_EQ(sys_mount("/disk", "/mnt", "ext2", MS_MGC_VAL | MS_REMOUNT, nullptr), 0);
	KT_EXPECT_EQ(sys_mkdir("/mnt/rw", 0755), 0);
	KT_EXPECT_EQ(sys_rmdir("/mnt/rw"), 0);

	// The flag and generation ioctls.
	long fd = sys_open("/mnt/data", O_RDONLY, 0);
	KT_EXPECT(fd >= 0);
	inode *i = inode_at("/mnt/data");
	u32 v = 0;
	KT_EXPECT_EQ(sys_ioctl((unsigned)fd, 0x40046601, (unsigned long)&v), 0);
	KT_EXPECT_EQ(v, 0);
	v = 0x80; // no access-time updates
	KT_EXPECT_EQ(sys_ioctl((unsigned)fd, 0x80046602, (unsigned long)&v), 0);
	KT_EXPECT(i && (i->i_flags & S_NOATIME));
	if (i)
		EXT2_I(i)->i_flags |= 0x80000; // a bit user space never sees
	KT_EXPECT_EQ(sys_ioctl((unsigned)fd, 0x40046601, (unsigned long)&v), 0);
	KT_EXPECT_EQ(v, 0x80);
	{
		// The owner override alone may not make a file append-only.
		as_user u(1u << CAP_FOWNER);
		v = 0x20;
		KT_EXPECT_EQ(sys_ioctl((unsigned)fd, 0x80046602, (unsigned long)&v), -EPERM);
		KT_EXPECT_EQ(sys_ioctl((unsigned)fd, 0x80047602, (unsigned long)&v), 0);
	}
	{
		as_user u(0);
		KT_EXPECT_EQ(sys_ioctl((unsigned)fd, 0x80047602, (unsigned long)&v), -EPERM);
	}
	KT_EXPECT_EQ(sys_ioctl((unsigned)fd, 0x40047601, (unsigned long)&v), 0);
	KT_EXPECT_EQ(v, 0x20);
	KT_EXPECT_EQ(sys_ioctl((unsigned)fd, 0x40046699, (unsigned long)&v), -ENOTTY);
	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	KT_EXPECT_EQ(sys_ioctl((unsigned)fd, 0x40046601, 0x80000000), -EFAULT);
	set_fs(old);
	if (i)
		EXT2_I(i)->i_flags &= ~0x80000u;
	sys_close((unsigned)fd);

	// A regular file's size past 2^31 - 1 on a revision-0 filesystem: written as revision 1
	// with the large-file feature, after the warning.
	if (i) {
		u32 start = log_end;
		s64 saved = i->i_size;
		i->i_size = 0x80000000ll;
		KT_EXPECT_EQ(ext2_sync_inode(i), 0);
		i->i_size = saved;
		KT_EXPECT_EQ(ext2_sync_inode(i), 0);
		fsync_dev(disk_dev);
		u32 rev, ro_compat;
		memcpy(&rev, disk + 1024 + 76, 4);
		memcpy(&ro_compat, disk + 1024 + 100, 4);
		KT_EXPECT_EQ(rev, 1);
		KT_EXPECT(ro_compat & EXT2_FEATURE_RO_COMPAT_LARGE_FILE);
		KT_EXPECT(logged_since(start, "ext2_update_dynamic_rev: updating to rev 1 because of "
					      "new feature flag, running e2fsck is recommended"));
	}

	// A directory block whose first record has length 0, read for the first time: reported
	// once, the lookup finds nothing, and errors=remount-ro makes the filesystem read-only.
	inode *dir = inode_at("/mnt/dir");
	KT_EXPECT(dir != nullptr);
	if (dir) {
		u32 block = ext2_le32_to_cpu(EXT2_I(dir)->i_data[0]);
		memset(disk + block * 1024 + 4, 0, 2);
		static char expected[160];
		snprintf(expected, sizeof(expected),
			 "ext2_check_page: bad entry in directory #%lu: rec_len is smaller than "
			 "minimal - offset=0, inode=%lu, rec_len=0, name_len=1",
			 (unsigned long)dir->i_ino, (unsigned long)dir->i_ino);
		u32 start = log_end;
		stat64 st;
		KT_EXPECT_EQ(sys_lstat64("/mnt/dir/inner", &st), -ENOENT);
		KT_EXPECT(logged_since(start, expected));
		KT_EXPECT(logged_since(start, "Remounting filesystem read-only\n"));
		KT_EXPECT(disk_state() & EXT2_ERROR_FS);
		KT_EXPECT_EQ(sys_mkdir("/mnt/new", 0755), -EROFS);
	}
	KT_EXPECT_EQ(sys_umount("/mnt", 0), 0);
}

namespace {

// The superblock block as the next mount reads it: from the disk, not from the cache.
void forget_cached_disk()
{
	bdev *bd = bdget(disk_dev);
	if (bd) {
		kill_bdev(bd);
		bdput(bd);
	}
}

bool any_mount_warning(u32 start)
{
	static const char *const warnings[] = {
		"EXT2-fs warning: mounting unchecked fs",
		"EXT2-fs warning: mounting fs with errors",
		"EXT2-fs warning: maximal mount count reached",
		"EXT2-fs warning: checktime reached",
	};
	for (const char *w : warnings)
		if (logged_since(start, w))
			return true;
	return false;
}

} // namespace

// What a read-write mount says about the state it finds (at most one warning, the first that
// applies), and a revision the code does not know: mounted read-only, and kept so by a remount
// that asks for read-write.
KTEST(ext2_mount_warnings_and_a_revision_too_high)
{
	in_tree t;
	test_disk d("files");
	KT_EXPECT(d.ok);
	static const struct {
		const char *what;
		u16 state, mount_count;
		s16 max_mount_count;
		u32 interval;
		const char *warning; // none: no warning at all
	} cases[] = {
		{"clean", EXT2_VALID_FS, 3, 20, 0, nullptr},
		{"unchecked", 0, 3, 20, 0, "EXT2-fs warning: mounting unchecked fs, running e2fsck is "
					   "recommended\n"},
		{"unchecked before errors", EXT2_ERROR_FS, 25, 20, 1,
		 "EXT2-fs warning: mounting unchecked fs, running e2fsck is recommended\n"},
		{"errors", EXT2_VALID_FS | EXT2_ERROR_FS, 25, 20, 1,
		 "EXT2-fs warning: mounting fs with errors, running e2fsck is recommended\n"},
		{"mount count", EXT2_VALID_FS, 20, 20, 1,
		 "EXT2-fs warning: maximal mount count reached, running e2fsck is recommended\n"},
		{"no mount count check", EXT2_VALID_FS, 60000, -1, 0, nullptr},
		{"check time", EXT2_VALID_FS, 3, 20, 1,
		 "EXT2-fs warning: checktime reached, running e2fsck is recommended\n"},
	};
	for (const auto &c : cases) {
		d.patch(58, 2, c.state);
		d.patch(52, 2, c.mount_count);
		d.patch(54, 2, (u16)c.max_mount_count);
		d.patch(64, 4, 1); // last checked at the start of 1970
		d.patch(68, 4, c.interval);
		forget_cached_disk();
		u32 start = log_end;
		KT_EXPECT_EQ(mount_disk(0), 0);
		if (c.warning ? !logged_since(start, c.warning) : any_mount_warning(start))
			ktest_fail(__FILE__, __LINE__, "%s: not the expected warning", c.what);
		KT_EXPECT_EQ(sys_umount("/mnt", 0), 0);
		// Unmounted, the disk holds the state found at mount again and the count of mounts.
		KT_EXPECT_EQ(disk_state(), c.state);
		KT_EXPECT_EQ(disk_mount_count(), (u16)(c.mount_count + 1));
	}

	// A revision above 1 is mounted read-only, and a remount to read-write keeps it so; the
	// superblock is not written (still clean, not counted).
	d.patch(58, 2, EXT2_VALID_FS);
	d.patch(52, 2, 3);
	d.patch(68, 4, 0);
	d.patch(76, 4, 2);
	forget_cached_disk();
	u32 start = log_end;
	KT_EXPECT_EQ(mount_disk(0), 0);
	KT_EXPECT(logged_since(start, "EXT2-fs warning: revision level too high, forcing "
				      "read-only mode\n"));
	KT_EXPECT_EQ(sys_mkdir("/mnt/new", 0755), -EROFS);
	KT_EXPECT_EQ(sys_mount("/disk", "/mnt", "ext2", MS_MGC_VAL | MS_REMOUNT, nullptr), 0);
	KT_EXPECT_EQ(sys_mkdir("/mnt/new", 0755), -EROFS);
	inode *root = inode_at("/mnt");
	KT_EXPECT(root && (root->i_sb->s_flags & MS_RDONLY));
	KT_EXPECT_EQ(sys_umount("/mnt", 0), 0);
	KT_EXPECT_EQ(disk_state(), EXT2_VALID_FS);
	KT_EXPECT_EQ(disk_mount_count(), 3);
	d.patch(76, 4, 1);
	forget_cached_disk();

	// Options: the last errors= wins alone; an unknown check= value is reported and ignored.
	start = log_end;
	KT_EXPECT_EQ(mount_disk(MS_RDONLY, "errors=remount-ro,errors=panic,check=strict"), 0);
	KT_EXPECT(logged_since(start, "EXT2 Check option not supported\n"));
	root = inode_at("/mnt");
	KT_EXPECT(root != nullptr);
	if (root)
		KT_EXPECT_EQ(EXT2_SB(root->i_sb)->s_mount_opt &
				     (EXT2_MOUNT_ERRORS_CONT | EXT2_MOUNT_ERRORS_RO |
				      EXT2_MOUNT_ERRORS_PANIC),
			     EXT2_MOUNT_ERRORS_PANIC);
	KT_EXPECT_EQ(sys_umount("/mnt", 0), 0);
}

// User and group ids past 16 bits: kept in the inode's high words, unless the filesystem is
// mounted with nouid32, which stores 65534 for them and reads only the low words.
KTEST(ext2_ids_past_16_bits_and_nouid32)
{
	in_tree t;
	test_disk d("files");
	KT_EXPECT(d.ok);
	static const struct {
		const char *options; // of the mount that changes the owner
		unsigned uid, gid;
		const char *read_options; // of the mount that reads it back
		unsigned want_uid, want_gid;
	} cases[] = {
		{nullptr, 70000, 70001, nullptr, 70000, 70001},
		{nullptr, 70000, 70001, "nouid32", 70000 & 0xffff, 70001 & 0xffff},
		{"nouid32", 70000, 70001, nullptr, 65534, 65534},
		{"nouid32", 1000, 65535, nullptr, 1000, 65535},
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(mount_disk(0, c.options), 0);
		KT_EXPECT_EQ(sys_chown("/mnt/one", c.uid, c.gid), 0);
		KT_EXPECT_EQ(sys_umount("/mnt", 0), 0);
		forget_cached_disk();
		KT_EXPECT_EQ(mount_disk(MS_RDONLY, c.read_options), 0);
		stat64 st;
		KT_EXPECT_EQ(sys_lstat64("/mnt/one", &st), 0);
		if (st.st_uid != c.want_uid || st.st_gid != c.want_gid)
			ktest_fail(__FILE__, __LINE__, "%s/%s: ids %u %u, want %u %u",
				   c.options ? c.options : "-", c.read_options ? c.read_options : "-",
				   (unsigned)st.st_uid, (unsigned)st.st_gid, c.want_uid, c.want_gid);
		KT_EXPECT_EQ(sys_umount("/mnt", 0), 0);
		forget_cached_disk();
	}
}

// --- the errno table ---------------------------------------------------------------------------

extern "C" char ktest_user_fs_errno[], ktest_user_fs_errno_end[];

namespace {

// Where the program finds the other filesystem's directory in the shared page; the results
// take the words below it.
constexpr unsigned fs_errno_path_offset = 0xe00;
constexpr u32 fs_errno_room = fs_errno_path_offset / 4 - 1;

// The program's other filesystem: the test filesystem at "/", where /mnt is a mount point.
void name_the_other_filesystem(user_process *up)
{
	static const char other[] = "/";
	volatile char *at = reinterpret_cast<volatile char *>(up->shared_) + fs_errno_path_offset;
	for (unsigned k = 0; k < sizeof(other); k++)
		at[k] = other[k];
}

} // namespace

// The user program fs_errno builds its tree in an empty ext2 filesystem in RAM disk 2 (its
// working directory) and records each call's result; the results go to the log, where
// tests/boot/fs_errno_table.py compares them with the same program's run on the host. Then
// the filesystem is remounted read-only and every call that would change it gets EROFS (the
// host cannot remount).
KTEST(fs_errno_table)
{
	in_tree t;
	ram_image d(2, "/ram2", "empty");
	KT_EXPECT(d.ok);
	KT_EXPECT_EQ(mount_on("/ram2", 0), 0);
	KT_EXPECT_EQ(sys_chdir("/mnt"), 0); // the program shares the test's working directory
	user_image img = {ktest_user_fs_errno, ktest_user_fs_errno_end};
	img.setup = name_the_other_filesystem;
	{
		user_process prog;
		KT_EXPECT(prog.start(img));
		KT_EXPECT_EQ(prog.wait_exit(), 0);
		u32 count = prog.shared()[0];
		KT_EXPECT(count > 0 && count <= fs_errno_room);
		for (u32 k = 0; k < count && k < fs_errno_room; k++)
			printk(KERN_INFO "# fs_errno: %u %ld\n", k, (long)prog.shared()[1 + k]);
	}
	KT_EXPECT_EQ(sys_mount("/ram2", "/mnt", "ext2", MS_MGC_VAL | MS_REMOUNT | MS_RDONLY, nullptr),
		     0);
	static char link_buf[16];
	stat64 st;
	const struct {
		const char *what;
		long got, want;
	} ro[] = {
		{"mkdir", sys_mkdir("x", 0755), -EROFS},
		{"rmdir", sys_rmdir("e"), -EROFS},
		{"unlink", sys_unlink("f1"), -EROFS},
		{"rename", sys_rename("f1", "d/f9"), -EROFS},
		{"link", sys_link("f1", "f9"), -EROFS},
		{"symlink", sys_symlink("f1", "l9"), -EROFS},
		{"truncate", sys_truncate("f1", 0), -EROFS},
		{"open for writing", sys_open("f1", O_WRONLY, 0), -EROFS},
		{"open to create", sys_open("f9", O_CREAT | O_WRONLY, 0644), -EROFS},
		{"chmod", sys_chmod("f1", 0600), -EROFS},
		{"mknod", sys_mknod("p9", S_IFIFO | 0600, 0), -EROFS},
		{"utime", sys_utime("f1", nullptr), -EROFS},
		{"chown", sys_chown("f1", 0, 0), -EROFS},
		{"access for writing a file", sys_access("f1", 2), -EROFS},
		// A FIFO stays writable on a read-only filesystem.
		{"access for writing a FIFO", sys_access("fifo", 2), 0},
		{"access for reading a file", sys_access("f1", 4), 0},
		// What only reads still works; a missing parent is still ENOENT.
		{"readlink", sys_readlink("l_ok", link_buf, sizeof(link_buf)), 2},
		{"stat", sys_stat64("d/sub/g", &st), 0},
		{"mkdir in a missing directory", sys_mkdir("missing/x", 0755), -ENOENT},
	};
	for (const auto &c : ro)
		if (c.got != c.want)
			ktest_fail(__FILE__, __LINE__, "read-only %s: %ld, want %ld", c.what, c.got,
				   c.want);
	KT_EXPECT_EQ(sys_chdir("/"), 0);
	KT_EXPECT_EQ(sys_umount("/mnt", 0), 0);
}
