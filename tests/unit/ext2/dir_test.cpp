// Directory records: the length rules and each fault of the record check, then a directory
// with hundreds of names (mke2fs -d, some removed again by debugfs) walked through the kernel's
// records and compared with debugfs's ls and ls -l, and damaged copies of it that the check
// refuses where e2fsck finds fault too.
#include "e2image.h"
#include "layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <set>

namespace {

TEST(Ext2DirRecord, MinimalLengths)
{
	const struct {
		u32 name_len, rec_len;
	} cases[] = {{1, 12}, {2, 12}, {3, 12}, {4, 12}, {5, 16}, {8, 16}, {9, 20}, {254, 264},
	             {255, 264}};
	for (auto c : cases)
		EXPECT_EQ(ext2_rec_len(c.name_len), c.rec_len) << c.name_len;
}

TEST(Ext2DirRecord, EachFault)
{
	const u32 inodes = 2048;
	const struct {
		const char *what;
		u32 offset, rec_len, name_len, inode, chunk;
		ext2_dirent_fault fault;
	} cases[] = {
		{"\".\" at the start", 0, 12, 1, 2, 1024, EXT2_DIRENT_SOUND},
		{"a record filling its chunk", 12, 1012, 2, 2, 1024, EXT2_DIRENT_SOUND},
		{"the last record of a 4096-byte chunk", 4092 - 8, 12, 4, 11, 4096, EXT2_DIRENT_SOUND},
		{"a free record", 24, 1000, 0, 0, 1024, EXT2_DIRENT_SOUND},
		{"the last inode", 0, 12, 1, inodes, 1024, EXT2_DIRENT_SOUND},
		{"length 8", 0, 8, 1, 2, 1024, EXT2_DIRENT_SHORT},
		{"length 0", 40, 0, 0, 0, 1024, EXT2_DIRENT_SHORT},
		{"length 14", 0, 14, 1, 2, 1024, EXT2_DIRENT_UNALIGNED},
		{"a 5-byte name in 12 bytes", 0, 12, 5, 2, 1024, EXT2_DIRENT_NAME_TOO_LONG},
		{"a 255-byte name in 260 bytes", 0, 260, 255, 2, 1024, EXT2_DIRENT_NAME_TOO_LONG},
		{"4 bytes into the next chunk", 1012, 16, 1, 2, 1024, EXT2_DIRENT_ACROSS_CHUNKS},
		{"from the page's end into the next", 4088, 12, 1, 2, 1024, EXT2_DIRENT_ACROSS_CHUNKS},
		{"fine in 2048-byte chunks", 1012, 16, 1, 2, 2048, EXT2_DIRENT_SOUND},
		{"one inode too many", 0, 12, 1, inodes + 1, 1024, EXT2_DIRENT_INODE_BOUNDS},
		{"short before unaligned", 0, 10, 1, inodes + 1, 1024, EXT2_DIRENT_SHORT},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(ext2_check_dirent(c.offset, c.rec_len, c.name_len, c.inode, c.chunk, inodes),
		          c.fault);
	}
	EXPECT_STREQ(ext2_dirent_fault_text[EXT2_DIRENT_SHORT], "rec_len is smaller than minimal");
	EXPECT_STREQ(ext2_dirent_fault_text[EXT2_DIRENT_UNALIGNED], "unaligned directory entry");
	EXPECT_STREQ(ext2_dirent_fault_text[EXT2_DIRENT_NAME_TOO_LONG],
	             "rec_len is too small for name_len");
	EXPECT_STREQ(ext2_dirent_fault_text[EXT2_DIRENT_ACROSS_CHUNKS],
	             "directory entry across blocks");
	EXPECT_STREQ(ext2_dirent_fault_text[EXT2_DIRENT_INODE_BOUNDS], "inode out of bounds");
}

// Hand-built chunks: the walk stops at the first fault, and a walk of sound records that stops
// short of the limit spans the page boundary.
void put_record(std::vector<u8> &page, u32 at, u32 inode, u32 rec_len, const char *name)
{
	ext2_dir_entry *de = (ext2_dir_entry *)(page.data() + at);
	de->inode = ext2_cpu_to_le32(inode);
	de->rec_len = ext2_cpu_to_le16(rec_len);
	de->name_len = strlen(name);
	de->file_type = EXT2_FT_REG_FILE;
	memcpy(de->name, name, strlen(name));
}

TEST(Ext2DirRecord, PageWalk)
{
	std::vector<u8> page(4096);
	for (u32 chunk = 0; chunk < 4096; chunk += 1024)
		put_record(page, chunk, 0, 1024, "");
	put_record(page, 0, 2, 12, ".");
	put_record(page, 12, 2, 12, "..");
	put_record(page, 24, 12, 1000, "file");
	ext2_dir_walk w = ext2_check_dir_records(page.data(), 4096, 1024, 100);
	EXPECT_EQ(w.fault, EXT2_DIRENT_SOUND);
	EXPECT_FALSE(w.spans);
	EXPECT_EQ(w.offset, 4096u);

	// Only the first two chunks belong to the directory.
	w = ext2_check_dir_records(page.data(), 2048, 1024, 100);
	EXPECT_FALSE(w.spans);
	EXPECT_EQ(w.offset, 2048u);

	std::vector<u8> bad = page;
	put_record(bad, 2048, 101, 1024, "x");
	w = ext2_check_dir_records(bad.data(), 4096, 1024, 100);
	EXPECT_EQ(w.fault, EXT2_DIRENT_INODE_BOUNDS);
	EXPECT_EQ(w.offset, 2048u);

	// The last record ends 8 bytes before the page's end: too little for another record.
	bad = page;
	put_record(bad, 3072, 0, 1016, "");
	w = ext2_check_dir_records(bad.data(), 4096, 1024, 100);
	EXPECT_EQ(w.fault, EXT2_DIRENT_SOUND);
	EXPECT_TRUE(w.spans);
	EXPECT_EQ(w.offset, 4088u);
}

// --- a directory mke2fs wrote ----------------------------------------------------------------

struct record {
	u32 offset; // in the directory
	u32 inode, rec_len;
	u8 file_type;
	std::string name;
};

class Ext2BigDirectory : public ::testing::Test {
protected:
	static constexpr int names = 420;
	void SetUp() override
	{
		std::string tree = e2::scratch() + "/dir-tree";
		e2::run("rm -rf " + e2::quote(tree) + " && mkdir -p " + e2::quote(tree + "/many"));
		std::set<std::string> unique;
		// Names of every length from 1 to 255 (each begins with its own number), with
		// regular files, directories, symbolic links and FIFOs among them.
		for (int i = 0; i < names; i++) {
			std::string name = std::to_string(i) + "n";
			size_t len = 1 + (i * 37) % 255;
			if (i < 10)
				len = i + 1; // the shortest names too
			name = name.substr(0, std::min(len, name.size()));
			name.resize(std::max(len, name.size()), 'a' + i % 26);
			std::string p = tree + "/many/" + name;
			switch (i % 9) {
			case 3:
				e2::run("mkdir " + e2::quote(p));
				break;
			case 5:
				e2::run("ln -s target" + std::to_string(i) + " " + e2::quote(p));
				break;
			case 7:
				e2::run("mkfifo " + e2::quote(p));
				break;
			default:
				std::ofstream(p) << i;
			}
			ASSERT_TRUE(unique.insert(name).second) << name;
			all.push_back(name);
		}
		path = e2::make_image("dir", "-b 1024 -I 128 -O none,filetype,sparse_super -N 1024",
		                      "8M", tree);
		// Remove every seventh name, so that records are merged into their predecessors or
		// (at the start of a block) freed in place.
		std::string rm;
		for (int i = 0; i < names; i += 7)
			if (i % 9 != 3)
				rm += "rm /many/" + all[i] + "\n";
		e2::debugfs(path, rm, true);
		img = std::make_unique<e2::image>(path);
		ASSERT_EQ(ext2_check_super(img->super(), 1, img->bytes.size() / 1024, &g).fault,
		          EXT2_SB_SANE);
		std::smatch m;
		std::string st = e2::debugfs(path, "stat /many");
		ASSERT_TRUE(std::regex_search(st, m, std::regex(R"(Inode: (\d+))")));
		dir_ino = e2::number(m[1]);
	}

	const ext2_inode *inode(u32 ino) const
	{
		ext2_inode_place at = ext2_inode_location(g, ino);
		ext2_desc_place dp = ext2_desc_location(g, at.group);
		const ext2_group_desc *d =
			(const ext2_group_desc *)(img->block(dp.disk_block) + dp.offset);
		return (const ext2_inode *)(img->block(ext2_le32_to_cpu(d->bg_inode_table) +
		                                      at.table_block) +
		                            at.offset);
	}

	// The directory's bytes, block by block through the block map.
	std::vector<u8> contents() const
	{
		const ext2_inode *di = inode(dir_ino);
		u32 size = ext2_le32_to_cpu(di->i_size);
		std::vector<u8> data;
		for (u32 b = 0; b * g.block_size < size; b++) {
			u32 off[4];
			ext2_path_fault fault;
			int depth = ext2_map_path(g.addr_per_block_bits, b, off, &fault);
			EXPECT_GT(depth, 0);
			u32 key = ext2_le32_to_cpu(di->i_block[off[0]]);
			for (int l = 1; l < depth && key; l++)
				key = ext2_le32_to_cpu(((const le32 *)img->block(key))[off[l]]);
			EXPECT_NE(key, 0u) << "a directory has no holes";
			const u8 *blk = img->block(key);
			data.insert(data.end(), blk, blk + g.block_size);
		}
		return data;
	}

	// Every page checked, then every record that is live or has a name.
	std::vector<record> walk(const std::vector<u8> &data, ext2_dir_walk *first_bad = nullptr)
	{
		std::vector<record> out;
		for (u32 page = 0; page < data.size(); page += 4096) {
			u32 limit = std::min<size_t>(4096, data.size() - page);
			ext2_dir_walk w = ext2_check_dir_records(data.data() + page, limit, g.block_size,
			                                         g.inodes_count);
			if (w.fault != EXT2_DIRENT_SOUND || w.spans) {
				if (first_bad) {
					*first_bad = w;
					first_bad->offset += page;
				}
				return out;
			}
			for (u32 at = 0; at < limit;) {
				const ext2_dir_entry *de = (const ext2_dir_entry *)(data.data() + page + at);
				// A freed record that begins a block keeps its name (only its inode is
				// cleared): listings that show free records show it too.
				if (de->inode || de->name_len)
					out.push_back({page + at, ext2_le32_to_cpu(de->inode),
					               ext2_le16_to_cpu(de->rec_len), de->file_type,
					               std::string(de->name, de->name_len)});
				at += ext2_le16_to_cpu(de->rec_len);
			}
		}
		return out;
	}

	std::string path;
	std::unique_ptr<e2::image> img;
	ext2_geometry g;
	u32 dir_ino = 0;
	std::vector<std::string> all;
};

TEST_F(Ext2BigDirectory, RecordsMatchDebugfs)
{
	std::vector<u8> data = contents();
	EXPECT_GT(data.size(), 12u * g.block_size) << "the directory reaches its indirect block";
	ext2_dir_walk bad = {EXT2_DIRENT_SOUND, false, 0};
	std::vector<record> recs = walk(data, &bad);
	ASSERT_EQ(bad.fault, EXT2_DIRENT_SOUND);
	ASSERT_FALSE(bad.spans);

	// ls: "inode (rec_len) name" for each record, in order.
	std::string ls = e2::debugfs(path, "ls /many");
	static const std::regex item(R"((\d+)\s+\((\d+)\)\s+(\S+))");
	size_t i = 0;
	for (std::sregex_iterator m(ls.begin(), ls.end(), item), end; m != end; ++m, ++i) {
		ASSERT_LT(i, recs.size());
		SCOPED_TRACE(recs[i].name);
		EXPECT_EQ(recs[i].inode, e2::number((*m)[1]));
		EXPECT_EQ(recs[i].rec_len, e2::number((*m)[2]));
		EXPECT_EQ(recs[i].name, (*m)[3]);
		EXPECT_GE(recs[i].rec_len, ext2_rec_len(recs[i].name.size()));
	}
	EXPECT_EQ(i, recs.size());
	size_t removed = 0, live = 0;
	for (int k = 0; k < names; k += 7)
		removed += k % 9 != 3;
	for (const record &r : recs)
		live += r.inode != 0;
	EXPECT_EQ(live, 2 + names - removed);

	// ls -l: the mode, and the file-type byte in parentheses, which the record carries and
	// the mode gives.
	std::string ll = e2::debugfs(path, "ls -l /many");
	static const std::regex line(R"(^\s*(\d+)\s+([0-7]+)\s+\((\d+)\).*\s(\S+)\s*$)");
	std::map<std::string, std::pair<u32, u32>> modes; // name -> mode, type byte
	std::stringstream lines(ll);
	std::string l;
	std::smatch m;
	while (std::getline(lines, l))
		if (std::regex_search(l, m, line))
			modes[m[4]] = {(u32)std::strtoul(m[2].str().c_str(), nullptr, 8),
			               (u32)e2::number(m[3])};
	for (const record &r : recs) {
		if (!r.inode)
			continue;
		SCOPED_TRACE(r.name);
		ASSERT_TRUE(modes.count(r.name));
		EXPECT_EQ(r.file_type, modes[r.name].second);
		EXPECT_EQ(r.file_type, ext2_file_type_of_mode(modes[r.name].first));
		EXPECT_EQ(ext2_le16_to_cpu(inode(r.inode)->i_mode), modes[r.name].first);
	}
}

// One field of one record damaged at a time: the walk names the fault at that record, and
// e2fsck agrees that the directory is damaged.
TEST_F(Ext2BigDirectory, DamagedRecordsAreRefused)
{
	std::vector<u8> data = contents();
	std::vector<record> recs = walk(data);
	ASSERT_GT(recs.size(), 40u);
	ASSERT_EQ(e2::status_of(std::string(E2_E2FSCK) + " -fn " + e2::quote(path)), 0);

	// A record in the middle of a block, not the last of it.
	const record *mid = nullptr;
	for (const record &r : recs)
		if (r.offset % g.block_size > 0 && (r.offset + r.rec_len) % g.block_size != 0 &&
		    r.name.size() > 8 && r.name.size() < 200 && r.offset > 4096) {
			mid = &r;
			break;
		}
	ASSERT_NE(mid, nullptr);
	// The disk block that holds it.
	u32 file_block = mid->offset / g.block_size;
	u32 off[4];
	ext2_path_fault fault;
	int depth = ext2_map_path(g.addr_per_block_bits, file_block, off, &fault);
	const ext2_inode *di = inode(dir_ino);
	u32 disk = ext2_le32_to_cpu(di->i_block[off[0]]);
	for (int l = 1; l < depth; l++)
		disk = ext2_le32_to_cpu(((const le32 *)img->block(disk))[off[l]]);
	size_t at = (size_t)disk * g.block_size + mid->offset % g.block_size;

	const struct {
		const char *what;
		size_t field;
		int width;
		u32 value;
		ext2_dirent_fault fault;
	} damage[] = {
		{"length 8", 4, 2, 8, EXT2_DIRENT_SHORT},
		{"unaligned length", 4, 2, mid->rec_len + 2, EXT2_DIRENT_UNALIGNED},
		{"name longer than the record", 6, 1, mid->rec_len - 8 + 1, EXT2_DIRENT_NAME_TOO_LONG},
		{"into the next block", 4, 2, mid->rec_len + g.block_size, EXT2_DIRENT_ACROSS_CHUNKS},
		{"inode past the count", 0, 4, g.inodes_count + 1, EXT2_DIRENT_INODE_BOUNDS},
	};
	int serial = 0;
	for (auto &d : damage) {
		SCOPED_TRACE(d.what);
		ASSERT_LT((u64)d.value >> 8 * d.width, 1u) << "the damage fits its field";
		e2::image copy = *img;
		u8 *p = copy.bytes.data() + at + d.field;
		for (int k = 0; k < d.width; k++)
			p[k] = (u8)(d.value >> 8 * k);
		std::vector<u8> damaged = data;
		memcpy(damaged.data() + mid->offset + d.field, p, d.width);
		ext2_dir_walk w = {EXT2_DIRENT_SOUND, false, 0};
		walk(damaged, &w);
		EXPECT_EQ(w.fault, d.fault);
		EXPECT_EQ(w.offset, mid->offset);

		std::string out = e2::scratch() + "/damaged-" + std::to_string(serial++);
		std::ofstream(out, std::ios::binary)
			.write((const char *)copy.bytes.data(), copy.bytes.size());
		EXPECT_NE(e2::status_of(std::string(E2_E2FSCK) + " -fn " + e2::quote(out)), 0)
			<< "e2fsck finds the directory sound";
	}
}

} // namespace
