// Filesystem images for the ext2 layout tests, made and read back by the host's own tools:
// mke2fs writes them (optionally from a staging tree), dumpe2fs and debugfs say what is in
// them, Python's struct patches bytes of them. The tests read the same bytes through the
// kernel's records and arithmetic and compare.
#pragma once

#include <tavro/ext2_fs.h>

#include <map>
#include <string>
#include <vector>

namespace e2 {

// A scratch directory of the test process, removed at exit.
const std::string &scratch();

// Runs a shell command; returns its standard output (standard error is dropped), and fails the
// current test when the command's exit status is not `want_status`.
std::string run(const std::string &command, int want_status = 0);
// Its exit status only (output dropped).
int status_of(const std::string &command);

std::string quote(const std::string &s);

// A fresh image file `name` in the scratch directory: mke2fs -q -F -t ext2 <options> <file>
// <size>; with a staging tree, -d <tree> is added.
std::string make_image(const std::string &name, const std::string &options,
                       const std::string &size, const std::string &tree = "");

// The whole image file.
std::vector<u8> read_file(const std::string &path);

// dumpe2fs -h as key -> value (the text after "Key:", trimmed).
std::map<std::string, std::string> dumpe2fs_header(const std::string &image);
// One dumpe2fs group paragraph: everything up to the next "Group".
struct dumped_group {
	u32 first, last;          // "Group N: (Blocks first-last)"
	bool has_super;           // "Primary superblock at" or "Backup superblock at"
	u32 super_at;             // where, when it has one
	u32 desc_first, desc_last; // "Group descriptors at a-b", when it has a superblock
	u32 block_bitmap, inode_bitmap, table_first, table_last;
	u32 free_blocks, free_inodes, dirs;
	std::vector<std::pair<u32, u32>> free_block_ranges, free_inode_ranges;
};
std::vector<dumped_group> dumpe2fs_groups(const std::string &image);

// The output of debugfs running `commands` (one per line) on the image, read-only.
std::string debugfs(const std::string &image, const std::string &commands, bool writable = false);

// Replaces fields of the superblock (at 1024 bytes into the file) with Python's struct:
// each patch is {byte offset in the superblock, struct format, value}.
struct patch {
	unsigned offset;
	const char *format;
	unsigned long long value;
};
std::string patched_copy(const std::string &image, const std::string &name,
                         const std::vector<patch> &patches);

// Field readers through the kernel's records, from an image held in memory.
struct image {
	std::vector<u8> bytes;
	u32 block_size = 0;
	explicit image(const std::string &path);
	const ext2_super_block *super() const
	{
		return (const ext2_super_block *)(bytes.data() + EXT2_SUPERBLOCK_OFFSET);
	}
	const u8 *block(u32 n) const;
};

// Numbers in dumpe2fs/debugfs texts: decimal, or hexadecimal with 0x.
unsigned long long number(const std::string &text);

} // namespace e2
