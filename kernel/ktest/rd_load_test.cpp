// In-kernel tests of the initial RAM disk loader's decisions, between a source and a
// destination that are files over memory: the built-in image (gzip -9 on the host wrote it)
// whole and with a damaged body; a small stored-block stream whole, cut short, with a damaged
// trailer, header or block, larger than the unit and written to a destination that fills up;
// plain images of each kind, too large, short, and at a start block. What reached the
// destination is compared with what the image holds.
#include "ktest.h"

#include <asm/uaccess.h>
#include <tavro/blkdev.h>
#include <tavro/board.h>
#include <tavro/dcache.h>
#include <tavro/ext2_fs.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/initrd.h>
#include <tavro/printk.h>
#include <tavro/rd.h>
#include <tavro/slab.h>
#include <tavro/string.h>

namespace {

// --- files over memory -------------------------------------------------------------------------

// A source: size bytes at data; the byte at flip_at (when not negative) reads inverted.
struct mem_source {
	const u8 *data;
	u32 size;
	s64 flip_at;
};

long source_read(file *f, char *buf, size_t count, s64 *pos)
{
	auto *m = static_cast<mem_source *>(f->private_data);
	if (*pos >= m->size)
		return 0;
	u32 n = (u32)count;
	if (n > m->size - *pos)
		n = m->size - (u32)*pos;
	memcpy(buf, m->data + *pos, n);
	if (m->flip_at >= *pos && m->flip_at < *pos + n)
		buf[m->flip_at - *pos] ^= 0xFF;
	*pos += n;
	return n;
}

const file_operations source_fops = {.read = source_read};

// A destination: keeps the first keep bytes written (when data is set), refuses writes past
// room bytes (a write across that limit is cut short there), and records the ext2 superblock's
// magic and block count wherever the output passes them.
struct mem_dest {
	u8 *data;
	u32 keep;
	u64 room;
	u64 written;
	u16 magic;
	u32 blocks;
};

long dest_write(file *f, const char *buf, size_t count, s64 *pos)
{
	auto *m = static_cast<mem_dest *>(f->private_data);
	u64 n = count;
	if ((u64)*pos + n > m->room)
		n = (u64)*pos >= m->room ? 0 : m->room - (u64)*pos;
	for (u64 i = 0; i < n; i++) {
		u64 at = (u64)*pos + i;
		u8 c = (u8)buf[i];
		if (m->data && at < m->keep)
			m->data[at] = c;
		u64 magic_at = EXT2_SUPERBLOCK_OFFSET + offsetof(ext2_super_block, s_magic);
		u64 count_at = EXT2_SUPERBLOCK_OFFSET + offsetof(ext2_super_block, s_blocks_count);
		if (at == magic_at || at == magic_at + 1)
			m->magic |= (u16)(c << 8 * (at - magic_at));
		if (at >= count_at && at < count_at + 4)
			m->blocks |= (u32)c << 8 * (at - count_at);
	}
	*pos += (s64)n;
	m->written += n;
	return (long)n;
}

const file_operations dest_fops = {.write = dest_write};

struct load_result {
	int result;
	mem_dest dest;
	u32 log_start;
};

// One load of the source into a destination of unit_bytes bytes (room: where its writes stop),
// from block start.
load_result load(mem_source src, s64 unit_bytes, u64 room, int start = 0, u8 *keep = nullptr,
		 u32 keep_bytes = 0)
{
	static dentry d_in, d_out;
	static file in, out;
	in = {};
	out = {};
	in.f_dentry = &d_in;
	out.f_dentry = &d_out;
	in.f_op = &source_fops;
	out.f_op = &dest_fops;
	in.private_data = &src;
	load_result r = {};
	r.dest = {keep, keep_bytes, room, 0, 0, 0};
	out.private_data = &r.dest;
	r.log_start = log_end;
	r.result = rd_load_files(&in, MKDEV(1, INITRD_MINOR), &out, unit_bytes, start);
	return r;
}

constexpr s64 unit = 4096 * 1024;
constexpr u64 unlimited = ~0ull;

mem_source builtin()
{
	return {reinterpret_cast<const u8 *>(_binary_ramdisk_gz_start),
		(u32)(_binary_ramdisk_gz_end - _binary_ramdisk_gz_start), -1};
}

} // namespace

// The built-in image is a whole ext2 filesystem of 4096 blocks: all of it arrives.
KTEST(initrd_builtin_image_unpacks_whole)
{
	load_result r = load(builtin(), unit, unlimited);
	KT_EXPECT_EQ(r.result, 0);
	KT_EXPECT_EQ(r.dest.written, 4194304);
	KT_EXPECT_EQ(r.dest.magic, EXT2_SUPER_MAGIC);
	KT_EXPECT_EQ(r.dest.blocks, 4096);
	KT_EXPECT_EQ(count_in_log(r.log_start, "<5>RAMDISK: Compressed image found at block 0\n"), 1);
}

namespace {
// The standard CRC-32 (reflected polynomial 0xEDB88320), bit by bit: the trailer's checksum
// worked out apart from the decompressor's own.
u32 crc32_of(const u8 *p, u32 n)
{
	u32 crc = 0xFFFFFFFF;
	for (u32 i = 0; i < n; i++) {
		crc ^= p[i];
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
	}
	return ~crc;
}

void put_le32(u8 *p, u32 v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (u8)(v >> 8 * i);
}

// A gzip member holding data in stored deflate blocks of up to block bytes (the kernel carries
// no compressor; zlib's inflate judges the result). Returns its size; out has room for
// n + 18 + 5 per block.
u32 make_stored_gzip(u8 *out, const u8 *data, u32 n, u32 block)
{
	static const u8 head[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
	memcpy(out, head, sizeof(head));
	u32 at = sizeof(head);
	for (u32 done = 0; done < n || n == 0;) {
		u32 len = n - done < block ? n - done : block;
		out[at++] = done + len == n ? 1 : 0; // the last block is final; type 00 stored
		out[at++] = (u8)len;
		out[at++] = (u8)(len >> 8);
		out[at++] = (u8)~len;
		out[at++] = (u8)(~len >> 8);
		memcpy(out + at, data + done, len);
		at += len;
		done += len;
		if (n == 0)
			break;
	}
	put_le32(out + at, crc32_of(data, n));
	put_le32(out + at + 4, n);
	return at + 8;
}

constexpr u32 stored_bytes = 40000;
constexpr u32 stored_block = 16384;
} // namespace

// A stream that decodes whole: every byte arrives, in order.
KTEST(initrd_stored_stream_unpacks_exactly)
{
	auto *data = static_cast<u8 *>(kmalloc(stored_bytes, gfp_kernel));
	auto *gz = static_cast<u8 *>(kmalloc(stored_bytes + 64, gfp_kernel));
	auto *copy = static_cast<u8 *>(kmalloc(stored_bytes, gfp_kernel));
	KT_EXPECT(data && gz && copy);
	if (data && gz && copy) {
		for (u32 i = 0; i < stored_bytes; i++)
			data[i] = (u8)(i * 31 + (i >> 9));
		memset(copy, 0, stored_bytes);
		u32 size = make_stored_gzip(gz, data, stored_bytes, stored_block);
		load_result r = load({gz, size, -1}, unit, unlimited, 0, copy, stored_bytes);
		KT_EXPECT_EQ(r.result, 0);
		KT_EXPECT_EQ(r.dest.written, stored_bytes);
		KT_EXPECT(memcmp(copy, data, stored_bytes) == 0);
	}
	kfree(data);
	kfree(gz);
	kfree(copy);
}

// Each damage of the stream is refused with the decompressor's own message at level 3, and
// output beyond the unit is never written.
KTEST(initrd_damaged_or_oversized_images_are_refused)
{
	auto *data = static_cast<u8 *>(kmalloc(stored_bytes, gfp_kernel));
	auto *gz = static_cast<u8 *>(kmalloc(stored_bytes + 64, gfp_kernel));
	KT_EXPECT(data && gz);
	if (!data || !gz) {
		kfree(data);
		kfree(gz);
		return;
	}
	for (u32 i = 0; i < stored_bytes; i++)
		data[i] = (u8)(i * 7);
	u32 size = make_stored_gzip(gz, data, stored_bytes, stored_block);
	s64 first_len = 10 + 1; // the first block's LEN field
	struct {
		const char *what;
		mem_source src;
		s64 unit_bytes;
		u64 room;
		const char *message;
		u64 written_at_most;
	} cases[] = {
		{"cut in half", {gz, size / 2, -1}, unit, unlimited, "<3>ran out of input data\n",
		 stored_bytes},
		{"trailer cut off", {gz, size - 4, -1}, unit, unlimited, "<3>ran out of input data\n",
		 stored_bytes},
		{"CRC damaged", {gz, size, (s64)size - 8}, unit, unlimited, "<3>crc error\n",
		 stored_bytes},
		{"length damaged", {gz, size, (s64)size - 4}, unit, unlimited, "<3>length error\n",
		 stored_bytes},
		{"a data byte damaged", {gz, size, 20000}, unit, unlimited, "<3>crc error\n",
		 stored_bytes},
		{"a block length damaged", {gz, size, first_len}, unit, unlimited,
		 "<3>invalid compressed format\n", stored_bytes},
		{"method damaged", {gz, size, 2}, unit, unlimited,
		 "<3>internal error, invalid method\n", 0},
		{"one block too many", {gz, size, -1}, 39 * 1024, unlimited,
		 "RAMDISK: image too big! (40/39 blocks)\n", 39 * 1024},
		{"destination fills up", {gz, size, -1}, unit, 32768 + 100, "<3>write error\n",
		 32768 + 100},
	};
	for (auto &c : cases) {
		load_result r = load(c.src, c.unit_bytes, c.room);
		if (r.result != -1)
			ktest_fail(__FILE__, __LINE__, "%s: result %d", c.what, r.result);
		if (count_in_log(r.log_start, c.message) != 1)
			ktest_fail(__FILE__, __LINE__, "%s: no \"%s\"", c.what, c.message);
		if (r.dest.written > c.written_at_most)
			ktest_fail(__FILE__, __LINE__, "%s: %ld bytes written", c.what,
				   (long)r.dest.written);
	}
	kfree(data);
	kfree(gz);
}

// A damaged byte inside the built-in image's compressed body: never success.
KTEST(initrd_damaged_body_is_refused)
{
	mem_source src = builtin();
	src.flip_at = src.size / 2;
	load_result r = load(src, unit, unlimited);
	KT_EXPECT_EQ(r.result, -1);
	KT_EXPECT(count_in_log(r.log_start, "<3>") >= 1);
}

namespace {
// A plain image of the given kind in a buffer of size bytes: its header, then block i filled
// with the byte i (after the header's bytes).
enum plain_kind { plain_ext2, plain_romfs, plain_minix, plain_nothing };

u8 *make_plain(plain_kind kind, u32 image_blocks, u32 size, u32 offset)
{
	auto *b = static_cast<u8 *>(kmalloc(size, gfp_kernel));
	if (!b)
		return nullptr;
	for (u32 i = 0; i < size; i++)
		b[i] = (u8)((i / 1024) * 7 + 1);
	u8 *img = b + offset;
	switch (kind) {
	case plain_ext2: {
		u8 *sb = img + EXT2_SUPERBLOCK_OFFSET;
		memset(sb, 0, 512);
		sb[offsetof(ext2_super_block, s_magic)] = 0x53;
		sb[offsetof(ext2_super_block, s_magic) + 1] = 0xEF;
		for (int i = 0; i < 4; i++)
			sb[offsetof(ext2_super_block, s_blocks_count) + i] = (u8)(image_blocks >> 8 * i);
		break;
	}
	case plain_romfs: {
		memcpy(img, "-rom1fs-", 8);
		u32 bytes = image_blocks * 1024 - 1000; // rounds up to image_blocks
		for (int i = 0; i < 4; i++)
			img[8 + i] = (u8)(bytes >> (24 - 8 * i));
		break;
	}
	case plain_minix: {
		u8 *sb = img + 1024;
		memset(sb, 0, 32);
		sb[2] = (u8)(image_blocks / 2); // zones of two blocks
		sb[10] = 1;
		sb[16] = 0x8F;
		sb[17] = 0x13;
		break;
	}
	case plain_nothing:
		break;
	}
	return b;
}
} // namespace

// A plain image is copied block by block, exactly, from its start block on.
KTEST(initrd_plain_images_are_copied)
{
	struct {
		plain_kind kind;
		u32 blocks;
		int start;
		const char *found;
	} cases[] = {
		{plain_ext2, 20, 0, "<5>RAMDISK: ext2 filesystem found at block 0\n"},
		{plain_romfs, 3, 0, "<5>RAMDISK: romfs filesystem found at block 0\n"},
		{plain_minix, 6, 0, "<5>RAMDISK: Minix filesystem found at block 0\n"},
		{plain_ext2, 17, 5, "<5>RAMDISK: ext2 filesystem found at block 5\n"},
	};
	for (auto &c : cases) {
		u32 size = (c.blocks + c.start) * 1024;
		u8 *src = make_plain(c.kind, c.blocks, size, c.start * 1024);
		auto *copy = static_cast<u8 *>(kmalloc(size, gfp_kernel));
		KT_EXPECT(src && copy);
		if (!src || !copy) {
			kfree(src);
			kfree(copy);
			continue;
		}
		memset(copy, 0, size);
		load_result r = load({src, size, -1}, unit, unlimited, c.start, copy, size);
		if (r.result != 0)
			ktest_fail(__FILE__, __LINE__, "%s: result %d", c.found, r.result);
		KT_EXPECT_EQ(r.dest.written, c.blocks * 1024);
		KT_EXPECT(memcmp(copy, src + c.start * 1024, c.blocks * 1024) == 0);
		KT_EXPECT_EQ(count_in_log(r.log_start, c.found), 1);
		// One spinner character every 16 blocks, and the end of the line.
		KT_EXPECT_EQ(count_in_log(r.log_start, "|\b"), 1 + (c.blocks > 64 ? 1 : 0));
		KT_EXPECT_EQ(count_in_log(r.log_start, "/\b"), c.blocks > 16 ? 1 : 0);
		KT_EXPECT_EQ(count_in_log(r.log_start, "disk] into ram disk... "), 1);
		KT_EXPECT_EQ(count_in_log(r.log_start, "done.\n"), 1);
		kfree(src);
		kfree(copy);
	}
}

// What must not become a root: no image, one larger than the unit (nothing is copied), and one
// whose source ends before the image does.
KTEST(initrd_plain_images_refused)
{
	struct {
		plain_kind kind;
		u32 blocks;      // the size the header claims
		u32 have_blocks; // the source's size
		s64 unit_bytes;
		const char *message;
	} cases[] = {
		{plain_nothing, 0, 8, unit,
		 "<5>RAMDISK: Couldn't find valid RAM disk image starting at 0.\n"},
		{plain_ext2, 9, 9, 8 * 1024, "RAMDISK: image too big! (9/8 blocks)\n"},
		{plain_ext2, 4097, 8, unit, "RAMDISK: image too big! (4097/4096 blocks)\n"},
		{plain_ext2, 8, 6, unit, "<3>RAMDISK: I/O error at block 6\n"},
	};
	for (auto &c : cases) {
		u32 size = c.have_blocks * 1024;
		u8 *src = make_plain(c.kind, c.blocks, size, 0);
		KT_EXPECT(src);
		if (!src)
			continue;
		load_result r = load({src, size, -1}, c.unit_bytes, unlimited);
		if (r.result != -1)
			ktest_fail(__FILE__, __LINE__, "%s: result %d", c.message, r.result);
		if (count_in_log(r.log_start, c.message) != 1)
			ktest_fail(__FILE__, __LINE__, "no \"%s\"", c.message);
		if (c.kind == plain_nothing || c.blocks > c.unit_bytes / 1024)
			KT_EXPECT_EQ(r.dest.written, 0);
		kfree(src);
	}
}

// A source that cannot be read or a destination that cannot be written loads nothing.
KTEST(initrd_devices_without_transfer_operations)
{
	static const file_operations none = {};
	static dentry d_in, d_out;
	static file in, out;
	static mem_dest dest;
	mem_source src = builtin();
	for (int which = 0; which < 2; which++) {
		in = {};
		out = {};
		dest = {nullptr, 0, unlimited, 0, 0, 0};
		in.f_dentry = &d_in;
		out.f_dentry = &d_out;
		in.f_op = which ? &source_fops : &none;
		out.f_op = which ? &none : &dest_fops;
		in.private_data = &src;
		out.private_data = &dest;
		u32 start = log_end;
		KT_EXPECT_EQ(rd_load_files(&in, MKDEV(1, INITRD_MINOR), &out, unit, 0), -1);
		KT_EXPECT_EQ(count_in_log(start, "<3>RAMDISK: the image cannot be read or the ram "
						"disk written\n"),
			     1);
		KT_EXPECT_EQ(dest.written, 0);
	}
}

// --- the whole load between RAM disk units -----------------------------------------------------

namespace {
// A RAM disk unit opened as a block-device file, read and written with kernel buffers.
struct unit_file {
	inode *i = nullptr;
	dentry d = {};
	file f = {};
	bool open(unsigned unit)
	{
		i = get_empty_inode();
		if (!i)
			return false;
		init_special_inode(i, S_IFBLK | 0600, MKDEV(RAMDISK_MAJOR, unit));
		d.d_inode = i;
		f.f_mode = FMODE_READ | FMODE_WRITE;
		f.f_dentry = &d;
		f.f_op = &def_blk_fops;
		if (blkdev_open(i, &f)) {
			iput(i);
			i = nullptr;
			return false;
		}
		return true;
	}
	long transfer(bool write, u8 *buf, u32 n, s64 at)
	{
		mm_segment_t fs = get_fs();
		set_fs(KERNEL_DS);
		f.f_pos = at;
		long r = write ? f.f_op->write(&f, (const char *)buf, n, &f.f_pos)
			       : f.f_op->read(&f, (char *)buf, n, &f.f_pos);
		set_fs(fs);
		return r;
	}
	~unit_file()
	{
		if (i) {
			blkdev_close(i, &f);
			iput(i);
		}
	}
};

// Whether the unit's first n bytes are data (or all zero, for data null).
bool unit_holds(unsigned unit, const u8 *data, u32 n)
{
	unit_file u;
	auto *buf = static_cast<u8 *>(kmalloc(4096, gfp_kernel));
	bool same = buf && u.open(unit);
	for (u32 at = 0; same && at < n; at += 4096) {
		u32 len = n - at < 4096 ? n - at : 4096;
		same = u.transfer(false, buf, len, at) == (long)len;
		for (u32 k = 0; same && k < len; k++)
			same = buf[k] == (data ? data[at + k] : 0);
	}
	kfree(buf);
	return same;
}

constexpr unsigned source_unit = 2, target_unit = 1;
} // namespace

// A stream on RAM disk 2 loaded into RAM disk 1: whole, RAM disk 1 becomes the root device and
// holds the data; damaged (after all of it was written), RAM disk 1 is left empty and the root
// device as it was.
KTEST(initrd_load_between_units_drops_a_failed_load)
{
	auto *data = static_cast<u8 *>(kmalloc(stored_bytes, gfp_kernel));
	auto *gz = static_cast<u8 *>(kmalloc(stored_bytes + 64, gfp_kernel));
	KT_EXPECT(data && gz);
	if (!data || !gz) {
		kfree(data);
		kfree(gz);
		return;
	}
	for (u32 i = 0; i < stored_bytes; i++)
		data[i] = (u8)(i * 13 + 5);
	u32 size = make_stored_gzip(gz, data, stored_bytes, stored_block);
	kdev saved_root = ROOT_DEV;
	for (int damaged = 0; damaged < 2; damaged++) {
		if (damaged)
			gz[size - 8] ^= 0xFF; // the CRC: every byte is written before the check fails
		{
			unit_file src;
			KT_EXPECT(src.open(source_unit));
			KT_EXPECT_EQ(src.transfer(true, gz, size, 0), size);
		}
		ROOT_DEV = MKDEV(2, 0);
		u32 start = log_end;
		rd_load_image(MKDEV(RAMDISK_MAJOR, source_unit), 0, target_unit);
		if (damaged) {
			KT_EXPECT_EQ(ROOT_DEV, MKDEV(2, 0));
			KT_EXPECT_EQ(count_in_log(start, "<3>crc error\n"), 1);
			KT_EXPECT(unit_holds(target_unit, nullptr, stored_bytes));
		} else {
			KT_EXPECT_EQ(ROOT_DEV, MKDEV(RAMDISK_MAJOR, target_unit));
			KT_EXPECT(unit_holds(target_unit, data, stored_bytes));
		}
	}
	ROOT_DEV = saved_root;
	KT_EXPECT_EQ(rd_drop_unit(source_unit), 0);
	KT_EXPECT_EQ(rd_drop_unit(target_unit), 0);
	kfree(data);
	kfree(gz);
}

// A plain ext2 image on RAM disk 2 copied into RAM disk 1 block by block, the source's size
// taken from its driver's table: one disk, the whole image, and RAM disk 1 becomes the root.
KTEST(initrd_plain_image_between_units)
{
	constexpr u32 blocks = 40;
	u8 *image = make_plain(plain_ext2, blocks, blocks * 1024, 0);
	KT_EXPECT(image != nullptr);
	if (!image)
		return;
	{
		unit_file src;
		KT_EXPECT(src.open(source_unit));
		KT_EXPECT_EQ(src.transfer(true, image, blocks * 1024, 0), blocks * 1024);
	}
	const kdev saved_root = ROOT_DEV;
	ROOT_DEV = MKDEV(2, 0);
	const u32 start = log_end;
	rd_load_image(MKDEV(RAMDISK_MAJOR, source_unit), 0, target_unit);
	KT_EXPECT_EQ(ROOT_DEV, MKDEV(RAMDISK_MAJOR, target_unit));
	KT_EXPECT_EQ(count_in_log(start, "<5>RAMDISK: ext2 filesystem found at block 0\n"), 1);
	KT_EXPECT_EQ(count_in_log(start, "<5>RAMDISK: Loading 40 blocks [1 disk] into ram disk... "
					 "|\b/\b-\bdone.\n"),
		     1);
	KT_EXPECT(unit_holds(target_unit, image, blocks * 1024));
	ROOT_DEV = saved_root;
	KT_EXPECT_EQ(rd_drop_unit(source_unit), 0);
	KT_EXPECT_EQ(rd_drop_unit(target_unit), 0);
	kfree(image);
}
