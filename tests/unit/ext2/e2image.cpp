// The image helpers of e2image.h: running the host's e2fsprogs and Python in a scratch
// directory and parsing what they print.
#include "e2image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace e2 {

namespace {
// Shells out to the host's filesystem tools and turns what they print into values a test can
// compare. Commands that produce or read an image go through run(), which records a test failure
// on an unexpected exit status but still returns the output, so callers carry on with whatever
// text came back. Files are created under one process-wide directory from scratch(), and paths are
// wrapped by quote() before they reach the shell. The image class skips the tools' view and reads
// the raw bytes, so both views of one file can be compared.
struct scratch_dir {
	std::string path;
	scratch_dir()
	{
		char pattern[] = "/tmp/ext2_layout_XXXXXX";
		const char *made = mkdtemp(pattern);
		path = made ? made : "/tmp";
	}
	~scratch_dir()
	{
		if (path != "/tmp")
			std::system(("rm -rf " + quote(path)).c_str());
	}
};

std::string trim(const std::string &s)
{
	size_t a = s.find_first_not_of(" \t");
	size_t b = s.find_last_not_of(" \t\r\n");
	return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Parses a list such as "12-20, 30" into {12,20} and {30,30}: both ends are inclusive, and a
// single number becomes a range of one. An empty list gives no ranges.
std::vector<std::pair<u32, u32>> ranges(const std::string &list)
{
	std::vector<std::pair<u32, u32>> out;
	std::stringstream in(list);
	std::string item;
	while (std::getline(in, item, ',')) {
		item = trim(item);
		if (item.empty())
			continue;
		size_t dash = item.find('-');
		u32 a = number(item.substr(0, dash));
		u32 b = dash == std::string::npos ? a : number(item.substr(dash + 1));
		out.push_back({a, b});
	}
	return out;
}
} // namespace

const std::string &scratch()
{
	// Built on the first call and destroyed at normal process exit, so the returned reference
	// stays valid throughout the tests.
	static scratch_dir dir;
	return dir.path;
}

std::string quote(const std::string &s)
{
	// A single quote cannot be escaped inside single quotes, so each one closes the string, adds
	// an escaped quote and reopens it: it's becomes 'it'\''s'.
	std::string q = "'";
	for (char c : s)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

std::string run(const std::string &command, int want_status)
{
	std::string out;
	FILE *p = popen((command + " 2>/dev/null").c_str(), "r");
	if (!p) {
		ADD_FAILURE() << "cannot run " << command;
		return out;
	}
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	int st = pclose(p);
	// A command that did not exit by itself, for example one killed by a signal, counts as -1 and
	// so never equals a real exit status.
	int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	EXPECT_EQ(code, want_status) << command;
	return out;
}

int status_of(const std::string &command)
{
	int st = std::system((command + " >/dev/null 2>&1").c_str());
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string make_image(const std::string &name, const std::string &options,
                       const std::string &size, const std::string &tree)
{
	std::string path = scratch() + "/" + name;
	// The options and the size go in unquoted, so that the shell splits the options into separate
	// arguments.
	std::string cmd = std::string(E2_MKE2FS) + " -q -F -t ext2 " + options;
	if (!tree.empty())
		cmd += " -d " + quote(tree);
	run(cmd + " " + quote(path) + " " + size);
	return path;
}

std::vector<u8> read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, std::string> dumpe2fs_header(const std::string &image)
{
	std::map<std::string, std::string> fields;
	std::stringstream in(run(std::string(E2_DUMPE2FS) + " -h " + quote(image)));
	std::string line;
	while (std::getline(in, line)) {
		// Splits at the first colon only, so a value that itself contains colons, such as a time,
		// stays whole.
		size_t colon = line.find(':');
		if (colon != std::string::npos)
			fields[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
	}
	return fields;
}

std::vector<dumped_group> dumpe2fs_groups(const std::string &image)
{
	std::vector<dumped_group> groups;
	std::stringstream in(run(std::string(E2_DUMPE2FS) + " " + quote(image)));
	std::string line;
	std::smatch m;
	static const std::regex head(R"(^Group (\d+): \(Blocks (\d+)-(\d+)\))");
	static const std::regex super(R"((Primary|Backup) superblock at (\d+), Group descriptors at (\d+)-(\d+))");
	static const std::regex bb(R"(Block bitmap at (\d+))");
	static const std::regex ib(R"(Inode bitmap at (\d+))");
	static const std::regex it(R"(Inode table at (\d+)-(\d+))");
	static const std::regex counts(R"((\d+) free blocks, (\d+) free inodes, (\d+) directories)");
	while (std::getline(in, line)) {
		if (std::regex_search(line, m, head)) {
			dumped_group g = {};
			EXPECT_EQ(number(m[1]), groups.size());
			g.first = number(m[2]);
			g.last = number(m[3]);
			groups.push_back(g);
			continue;
		}
		// Text before the first group heading is skipped; the superblock summary there has its own
		// "Free blocks:" line, which must not be taken for a group's list.
		if (groups.empty())
			continue;
		dumped_group &g = groups.back();
		if (std::regex_search(line, m, super)) {
			g.has_super = true;
			g.super_at = number(m[2]);
			g.desc_first = number(m[3]);
			g.desc_last = number(m[4]);
		} else if (std::regex_search(line, m, bb)) {
			g.block_bitmap = number(m[1]);
		} else if (std::regex_search(line, m, ib)) {
			g.inode_bitmap = number(m[1]);
		} else if (std::regex_search(line, m, it)) {
			g.table_first = number(m[1]);
			g.table_last = number(m[2]);
		} else if (std::regex_search(line, m, counts)) {
			g.free_blocks = number(m[1]);
			g.free_inodes = number(m[2]);
			g.dirs = number(m[3]);
		} else if (trim(line).rfind("Free blocks:", 0) == 0) {
			// Both "Free blocks:" and "Free inodes:" are 12 characters long; the rest of the line
			// is the list.
			g.free_block_ranges = ranges(trim(line).substr(12));
		} else if (trim(line).rfind("Free inodes:", 0) == 0) {
			g.free_inode_ranges = ranges(trim(line).substr(12));
		}
	}
	return groups;
}

std::string debugfs(const std::string &image, const std::string &commands, bool writable)
{
	static int serial;
	std::string file = scratch() + "/debugfs-" + std::to_string(getpid()) + "-" +
	                   std::to_string(serial++) + ".cmd";
	// The temporary stream closes at the end of this statement, so the commands are on disk before
	// debugfs opens the file.
	std::ofstream(file) << commands << "\n";
	return run(std::string(E2_DEBUGFS) + (writable ? " -w" : "") + " -f " + quote(file) + " " +
	           quote(image));
}

std::string patched_copy(const std::string &image, const std::string &name,
                         const std::vector<patch> &patches)
{
	std::string out = scratch() + "/" + name;
	std::string cmd = std::string(E2_PYTHON) + " " + quote(E2_PATCH_SUPER) + " " + quote(image) +
	                  " " + quote(out);
	for (const patch &p : patches)
		cmd += " " + quote(std::to_string(p.offset) + ":" + p.format + ":" + std::to_string(p.value));
	run(cmd);
	return out;
}

image::image(const std::string &path) : bytes(read_file(path))
{
	if (bytes.size() < 2 * EXT2_SUPERBLOCK_OFFSET) {
		ADD_FAILURE() << path << " holds no superblock";
		// Padding with zeros keeps super() inside the buffer after the failure is recorded.
		bytes.resize(2 * EXT2_SUPERBLOCK_OFFSET);
	}
	u32 log = ext2_log_block_field(super());
	// A shift of 2 gives 1024 << 2 = 4096; a larger field than allowed leaves 0, which makes
	// block() refuse every number.
	block_size = log <= EXT2_MAX_LOG_BLOCK_FIELD ? EXT2_MIN_BLOCK_SIZE << log : 0;
}

const u8 *image::block(u32 n) const
{
	// Stands in for a block outside the image, so callers can go on reading through the pointer
	// after the recorded failure.
	static const std::vector<u8> zeros(EXT2_MAX_BLOCK_SIZE);
	if (!block_size || (u64)(n + 1) * block_size > bytes.size()) {
		ADD_FAILURE() << "block " << n << " is outside the image";
		return zeros.data();
	}
	return bytes.data() + (size_t)n * block_size;
}

unsigned long long number(const std::string &text)
{
	// Base 0 lets the prefix choose: 0x1f is 31, 0755 is octal 493. Parsing stops at the first
	// character that does not fit, so "1 (dynamic)" gives 1, and text without digits gives 0.
	return std::strtoull(trim(text).c_str(), nullptr, 0);
}

} // namespace e2
