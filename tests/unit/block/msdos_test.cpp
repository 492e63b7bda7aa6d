// The partition-table reader against disk images that the host's sfdisk writes at test time:
// the partitions found must be the ones `sfdisk --json` lists for the same image (the extended
// partition itself recorded 2 sectors long), with the log text of the partition check. The
// cases sfdisk cannot write (loops, garbage entries, an old disk manager's table) are patched
// into its images by hand.
#include "msdos.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct part {
	int minor;
	u32 start, count;
	bool operator==(const part &o) const
	{
		return minor == o.minor && start == o.start && count == o.count;
	}
};
void PrintTo(const part &p, std::ostream *os)
{
	*os << "{minor " << p.minor << ", start " << p.start << ", count " << p.count << "}";
}

// A disk image file. Created sparse, `sectors` long.
struct image {
	std::string path;
	explicit image(const std::string &name, u32 sectors)
		: path(testing::TempDir() + "block_" + name + ".img")
	{
		::unlink(path.c_str());
		int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
		EXPECT_GE(fd, 0) << path;
		EXPECT_EQ(::ftruncate(fd, off_t(sectors) * 512), 0);
		::close(fd);
	}
	~image() { ::unlink(path.c_str()); }

	// Writes a table with sfdisk from its script.
	void partition(const std::string &script)
	{
		std::string cmd = std::string(SFDISK) + " -q --no-reread --no-tell-kernel " + path;
		FILE *p = ::popen(cmd.c_str(), "w");
		ASSERT_NE(p, nullptr);
		fputs(script.c_str(), p);
		ASSERT_EQ(::pclose(p), 0) << "sfdisk refused:\n" << script;
	}
	void truncate(u32 sectors) { ASSERT_EQ(::truncate(path.c_str(), off_t(sectors) * 512), 0); }
	// Puts a 16-byte table entry into sector `sector` at `offset`.
	void put_entry(u32 sector, int offset, u8 type, u32 start, u32 count)
	{
		u8 e[16] = {};
		e[4] = type;
		std::memcpy(e + 8, &start, 4); // the host is little-endian, as the table
		std::memcpy(e + 12, &count, 4);
		put_bytes(sector, offset, e, 16);
	}
	void put_bytes(u32 sector, int offset, const void *bytes, size_t n)
	{
		int fd = ::open(path.c_str(), O_RDWR);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(::pwrite(fd, bytes, n, off_t(sector) * 512 + offset), ssize_t(n));
		::close(fd);
	}

	// The partitions sfdisk lists, as the reader records them for drive `unit` of a disk
	// with minor shift `shift`: partition N at minor (unit << shift) + N, an extended
	// partition 2 sectors long, starts and counts times `factor`.
	std::vector<part> sfdisk_parts(int shift = 6, int unit = 0, u32 factor = 1) const
	{
		std::string cmd = std::string(SFDISK) + " --json " + path + " 2>/dev/null";
		FILE *p = ::popen(cmd.c_str(), "r");
		std::string json;
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof buf, p)) > 0)
			json.append(buf, n);
		EXPECT_EQ(::pclose(p), 0) << cmd;
		std::vector<part> out;
		for (size_t at = json.find("\"node\""); at != std::string::npos;
		     at = json.find("\"node\"", at + 1)) {
			size_t q1 = json.find('"', json.find(':', at)), q2 = json.find('"', q1 + 1);
			std::string node = json.substr(q1 + 1, q2 - q1 - 1);
			int number = std::atoi(node.c_str() + node.find_last_not_of("0123456789") + 1);
			auto field = [&](const char *name) {
				size_t f = json.find(std::string("\"") + name + "\"", at);
				size_t v = json.find_first_not_of(" :\"", f + strlen(name) + 2);
				return std::string(json, v, json.find_first_of(",\"}\n", v) - v);
			};
			u32 start = std::stoul(field("start")), size = std::stoul(field("size"));
			u8 type = std::stoul(field("type"), nullptr, 16);
			start *= factor;
			size *= factor;
			if (is_extended_partition(type) && size > 2)
				size = 2;
			out.push_back({(unit << shift) + number, start, size});
		}
		return out;
	}
};

// The reader's view of an image file, recording what the reader did.
struct reader {
	int fd = -1;
	std::vector<part> parts;
	std::string log;
	std::map<u32, int> reads; // sector -> times read
	int held = 0;             // sectors read and not yet released

	explicit reader(const image &img) : fd(::open(img.path.c_str(), O_RDONLY)) {}
	~reader()
	{
		if (fd >= 0)
			::close(fd);
	}

	static const u8 *read_sector(void *ctx, u32 n, void **handle)
	{
		reader *r = static_cast<reader *>(ctx);
		r->reads[n]++;
		u8 *buf = new u8[512];
		if (::pread(r->fd, buf, 512, off_t(n) * 512) != 512) {
			delete[] buf;
			return nullptr;
		}
		r->held++;
		*handle = buf;
		return buf;
	}
	static void put_sector(void *ctx, void *handle)
	{
		static_cast<reader *>(ctx)->held--;
		delete[] static_cast<u8 *>(handle);
	}
	static void add_partition(void *ctx, int minor, u32 start, u32 count)
	{
		static_cast<reader *>(ctx)->parts.push_back({minor, start, count});
	}
	static void print(void *ctx, const char *text) { static_cast<reader *>(ctx)->log += text; }

	int run(const msdos_disk &disk, int first_minor)
	{
		const msdos_ops ops = {read_sector, put_sector, add_partition, print, this};
		int result = msdos_partition(&disk, &ops, first_minor);
		EXPECT_EQ(held, 0) << "a sector was not released";
		for (size_t i = 0; i < parts.size(); i++)
			for (size_t j = 0; j < i; j++)
				EXPECT_NE(parts[i].minor, parts[j].minor) << "a minor recorded twice";
		return result;
	}
};

const msdos_disk hd = {3, "hd", 6, 0, 1};

// One primary, one extended, three logicals (sfdisk puts each link 2048 sectors before its
// partition).
std::string chain_script(const char *type)
{
	return std::string("label: dos\n"
			   "start=2048, size=4096, type=83\n"
			   "start=8192, size=20480, type=") +
	       type +
	       "\n"
	       "start=10240, size=2048, type=83\n"
	       "start=14336, size=1024, type=82\n"
	       "start=18432, size=512, type=83\n";
}

TEST(MsdosPartition, PrimaryOnlyWithAGap)
{
	image img("primary", 32768);
	img.partition("label: dos\n" + img.path + "1 : start=2048, size=2048, type=83\n" +
		      img.path + "2 : start=4096, size=2048, type=a5\n" + img.path +
		      "4 : start=8192, size=24576, type=82\n");
	reader r(img);
	EXPECT_EQ(r.run(hd, 1), 1);
	EXPECT_EQ(r.parts, img.sfdisk_parts());
	EXPECT_EQ(r.parts.size(), 3u);
	// The BSD type is a partition like any other: its format is not read here.
	EXPECT_EQ(r.log, " hda1 hda2 hda4\n");
	EXPECT_EQ(r.reads.size(), 1u);
}

TEST(MsdosPartition, ExtendedChainOfEachType)
{
	for (const char *type : {"5", "f", "85"}) {
		SCOPED_TRACE(type);
		image img("chain", 32768);
		img.partition(chain_script(type));
		reader r(img);
		EXPECT_EQ(r.run(hd, 1), 1);
		const std::vector<part> want = {
			{1, 2048, 4096}, {2, 8192, 2}, {5, 10240, 2048}, {6, 14336, 1024}, {7, 18432, 512}};
		EXPECT_EQ(r.parts, want);
		EXPECT_EQ(r.parts, img.sfdisk_parts());
		EXPECT_EQ(r.log, " hda1 hda2 < hda5 hda6 hda7 >\n");
	}
}

TEST(MsdosPartition, SecondDriveAndNumberedNames)
{
	image img("second", 32768);
	img.partition(chain_script("5"));
	{
		// Drive 1 of the disk: minors from 65, names of the second drive.
		reader r(img);
		EXPECT_EQ(r.run(hd, 65), 1);
		EXPECT_EQ(r.parts, img.sfdisk_parts(6, 1));
		EXPECT_EQ(r.log, " hdb1 hdb2 < hdb5 hdb6 hdb7 >\n");
	}
	{
		// A controller's disk prints partition numbers only.
		const msdos_disk ida = {72, "ida", 4, 0, 1};
		reader r(img);
		EXPECT_EQ(r.run(ida, 1), 1);
		EXPECT_EQ(r.parts, img.sfdisk_parts(4));
		EXPECT_EQ(r.log, " p1 p2 < p5 p6 p7 >\n");
	}
}

TEST(MsdosPartition, EmptyMissingAndUnreadableTables)
{
	image empty("empty", 2048);
	empty.partition("label: dos\n");
	reader r(empty);
	EXPECT_EQ(r.run(hd, 1), 1);
	EXPECT_TRUE(r.parts.empty());
	EXPECT_EQ(r.parts, empty.sfdisk_parts());
	EXPECT_EQ(r.log, "\n");
	EXPECT_STREQ(check_partition_result_text(1), "");

	image blank("blank", 2048); // no signature
	reader b(blank);
	EXPECT_EQ(b.run(hd, 1), 0);
	EXPECT_TRUE(b.parts.empty());
	EXPECT_EQ(b.log, "");
	EXPECT_STREQ(check_partition_result_text(0), " unknown partition table\n");

	image none("none", 0); // sector 0 cannot be read
	reader n(none);
	EXPECT_EQ(n.run(hd, 1), -1);
	EXPECT_TRUE(n.parts.empty());
	EXPECT_EQ(n.log, "");
	EXPECT_STREQ(check_partition_result_text(-1), " unable to read partition table\n");
}

TEST(MsdosPartition, ChainLoopingOnItselfEndsAfterAHundredLinks)
{
	image img("loop", 32768);
	img.partition(chain_script("5"));
	// The second link (sector 12288) loses its partition and points at itself.
	img.put_entry(12288, 446, 0, 0, 0);
	img.put_entry(12288, 462, 0x05, 12288 - 8192, 8);
	reader r(img);
	EXPECT_EQ(r.run(hd, 1), 1);
	const std::vector<part> want = {{1, 2048, 4096}, {2, 8192, 2}, {5, 10240, 2048}};
	EXPECT_EQ(r.parts, want);
	EXPECT_EQ(r.parts, img.sfdisk_parts());
	EXPECT_EQ(r.reads[12288], 100);
	EXPECT_EQ(r.log, " hda1 hda2 < hda5 >\n");
}

TEST(MsdosPartition, ChainLoopingWithADataPartitionEndsAtTheLastMinor)
{
	image img("loopdata", 32768);
	img.partition(chain_script("5"));
	img.put_entry(12288, 462, 0x05, 12288 - 8192, 8); // keeps its partition at 14336
	reader r(img);
	EXPECT_EQ(r.run(hd, 1), 1);
	// Every pass records the link's partition again, until the drive's 63 minors are used.
	ASSERT_EQ(r.parts.size(), 2u + 59u);
	EXPECT_EQ(r.parts[2], (part{5, 10240, 2048}));
	for (int minor = 6; minor <= 63; minor++)
		EXPECT_EQ(r.parts[minor - 3], (part{minor, 14336, 1024}));
	EXPECT_EQ(r.reads[12288], 58);
}

TEST(MsdosPartition, LogicalsStopAtTheDrivesMinors)
{
	// A drive of 16 minors holds logicals 5 to 15 only.
	image img("many", 65536);
	std::string script = "label: dos\nstart=2048, size=63488, type=5\n";
	for (int i = 0; i < 14; i++)
		script += "size=2048, type=83\n";
	img.partition(script);
	const msdos_disk small = {3, "hd", 4, 0, 1};
	reader r(img);
	EXPECT_EQ(r.run(small, 1), 1);
	std::vector<part> want;
	for (const part &p : img.sfdisk_parts(4))
		if (p.minor <= 15)
			want.push_back(p);
	EXPECT_EQ(img.sfdisk_parts(4).size(), 15u);
	EXPECT_EQ(r.parts, want);
	EXPECT_EQ(r.parts.back().minor, 15);
	EXPECT_TRUE(r.log.ends_with(" hda14 hda15 >\n")) << r.log;
}

TEST(MsdosPartition, PartitionsPastTheDiskEnd)
{
	image img("past", 32768);
	img.partition("label: dos\n"
		      "start=2048, size=4096, type=83\n"
		      "start=8192, size=20480, type=5\n"
		      "start=30720, size=2048, type=83\n"
		      "start=10240, size=2048, type=83\n"
		      "start=14336, size=1024, type=82\n");
	// The disk ends at sector 12288, where the second link lies: the chain stops there,
	// and the primary partition past the end is recorded as the table says.
	img.truncate(12288);
	reader r(img);
	EXPECT_EQ(r.run(hd, 1), 1);
	const std::vector<part> want = {{1, 2048, 4096}, {2, 8192, 2}, {5, 10240, 2048},
					{3, 30720, 2048}};
	EXPECT_EQ(r.parts, want);
	EXPECT_EQ(r.log, " hda1 hda2 < hda5 > hda3\n");
	std::vector<part> listed = img.sfdisk_parts();
	std::sort(listed.begin(), listed.end(),
		  [](const part &a, const part &b) { return a.minor < b.minor; });
	std::vector<part> found = r.parts;
	std::sort(found.begin(), found.end(),
		  [](const part &a, const part &b) { return a.minor < b.minor; });
	EXPECT_EQ(found, listed);
}

TEST(MsdosPartition, ThirdAndFourthEntriesOfALinkMustLieInside)
{
	image img("garbage", 32768);
	img.partition(chain_script("5"));
	// The first link (sector 8192, extended partition 8192..28671) gets two more entries:
	// entry 3 outside the extended partition, entry 4 inside.
	img.put_entry(8192, 446 + 32, 0x83, 30000 - 8192, 100);
	img.put_entry(8192, 446 + 48, 0x83, 9000 - 8192, 100);
	// The second link (12288): a third entry whose unsigned sums wrap round to start below
	// the extended partition, and a fourth one past its own link's extent.
	img.put_entry(12288, 446 + 32, 0x83, 0xffffe000, 0x200a);
	img.put_entry(12288, 446 + 48, 0x83, 8192, 100);
	// The last link (16384), reached through a link that claims 20000 sectors: a third entry
	// inside that claim but past the end of the extended partition.
	img.put_entry(12288, 446 + 16, 0x05, 16384 - 8192, 20000);
	img.put_entry(16384, 446 + 32, 0x83, 2560, 15000);
	reader r(img);
	EXPECT_EQ(r.run(hd, 1), 1);
	const std::vector<part> want = {{1, 2048, 4096}, {2, 8192, 2},     {5, 10240, 2048},
					{6, 9000, 100},  {7, 14336, 1024}, {8, 18432, 512}};
	EXPECT_EQ(r.parts, want);
}

TEST(MsdosPartition, LargeSectorsScaleStartsAndCounts)
{
	image img("scaled", 32768);
	img.partition("label: dos\nstart=2048, size=2048, type=83\nstart=4096, size=4096, type=83\n");
	const msdos_disk big = {3, "hd", 6, 0, 2};
	reader r(img);
	EXPECT_EQ(r.run(big, 1), 1);
	EXPECT_EQ(r.parts, img.sfdisk_parts(6, 0, 2));
	EXPECT_EQ(r.parts[1], (part{2, 8192, 8192}));

	// A drive that starts further on offsets the primary partitions by its start.
	const msdos_disk offset = {3, "hd", 6, 1000, 1};
	reader o(img);
	EXPECT_EQ(o.run(offset, 1), 1);
	EXPECT_EQ(o.parts, (std::vector<part>{{1, 3048, 2048}, {2, 5096, 4096}}));
}

TEST(MsdosPartition, OldDiskManagerTable)
{
	image img("dm6", 32768);
	img.partition("label: dos\nstart=2048, size=2048, type=83\n");
	const u8 sig[2] = {0x55, 0xaa};
	img.put_bytes(0, 252, sig, 2);
	// Entries go downwards from byte 430, absolute and unscaled; one without a count is
	// skipped but uses its minor.
	img.put_entry(0, 430, 0x83, 5000, 300);
	img.put_entry(0, 430 - 16, 0x83, 6000, 0);
	img.put_entry(0, 430 - 32, 0x83, 7000, 200);
	const msdos_disk big = {3, "hd", 6, 0, 2};
	reader r(img);
	EXPECT_EQ(r.run(big, 1), 1);
	const std::vector<part> want = {{1, 4096, 4096}, {5, 5000, 300}, {7, 7000, 200}};
	EXPECT_EQ(r.parts, want);
	EXPECT_EQ(r.log, " hda1 hda5 hda7\n");
}

} // namespace
