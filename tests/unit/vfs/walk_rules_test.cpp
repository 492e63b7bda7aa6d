// Path lookup's pure rules: how a name splits into components (repeated slashes, ".", "..",
// trailing slashes that ask for a directory), the hash made during the scan, how far getname
// may copy and what its copy's length means, the link limits and open's access masks.
#include "../../../kernel/vfs/walk_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The system's own numbers (the host's <cerrno> differs).
constexpr int enoent = 2, efault = 14, enametoolong = 78, eloop = 90;

// The walk's view of a whole name: "name:type" per component, with "!" after the last one and
// "/" after it when trailing slashes follow.
std::string split(const char *path)
{
	std::string out;
	const char *p = walk_skip_slashes(path);
	while (*p) {
		walk_component c = walk_scan(p);
		if (!out.empty())
			out += ' ';
		out.append(reinterpret_cast<const char *>(c.name.name), c.name.len);
		out += ':' + std::to_string(component_type(c.name));
		if (c.last)
			out += c.trailing_slash ? "!/" : "!";
		p = c.next;
		if (c.last) {
			EXPECT_EQ(*p, 0) << path;
		}
	}
	return out;
}

TEST(walk_rules, components_of_names)
{
	struct {
		const char *path, *expected;
	} cases[] = {
		{"a/b/c", "a:0 b:0 c:0!"},
		{"/usr//lib///x", "usr:0 lib:0 x:0!"},
		{"dir/", "dir:0!/"},
		{"dir///", "dir:0!/"},
		{"./a/../b", ".:2 a:0 ..:3 b:0!"},
		{"..", "..:3!"},
		{"../", "..:3!/"},
		{"...", "...:0!"},
		{".a/..b", ".a:0 ..b:0!"},
		{"/", ""},
		{"////", ""},
	};
	for (auto &c : cases)
		EXPECT_EQ(split(c.path), c.expected) << c.path;
}

TEST(walk_rules, the_scan_hash_is_the_name_hash_and_the_slash_stays_visible)
{
	const char *path = "lib/libc.so.6//";
	walk_component first = walk_scan(path);
	EXPECT_EQ(first.name.hash, full_name_hash(reinterpret_cast<const unsigned char *>("lib"), 3));
	EXPECT_FALSE(first.last);
	walk_component last = walk_scan(first.next);
	EXPECT_EQ(last.name.len, 9u);
	EXPECT_EQ(last.name.hash,
		  full_name_hash(reinterpret_cast<const unsigned char *>("libc.so.6"), 9));
	// A parent walk hands the component back with the slash right after it.
	EXPECT_EQ(last.name.name[last.name.len], '/');
	EXPECT_TRUE(last.trailing_slash);
}

TEST(walk_rules, link_limits)
{
	EXPECT_EQ(link_follow_allowed(0, 0), 0);
	EXPECT_EQ(link_follow_allowed(4, 0), 0);  // the fifth level
	EXPECT_EQ(link_follow_allowed(5, 0), -eloop); // a sixth
	EXPECT_EQ(link_follow_allowed(1, 39), 0);  // the fortieth link of one walk
	EXPECT_EQ(link_follow_allowed(1, 40), -eloop);
	EXPECT_EQ(MAX_TRAILING_LINKS, 32);
}

TEST(walk_rules, name_copy_limits)
{
	EXPECT_EQ(name_copy_limit(0x00400000, false), 4096);
	EXPECT_EQ(name_copy_limit(0x7fff7ff0, false), 16); // up to the top of user space
	EXPECT_EQ(name_copy_limit(0x7fff8000, false), -efault);
	EXPECT_EQ(name_copy_limit(0x80001000, false), -efault);
	EXPECT_EQ(name_copy_limit(0x80001000, true), 4096); // the kernel passing its own name
}

TEST(walk_rules, name_copy_results)
{
	EXPECT_EQ(name_copy_result(0, 4096), -enoent);
	EXPECT_EQ(name_copy_result(4095, 4096), 0);
	EXPECT_EQ(name_copy_result(4096, 4096), -enametoolong);
	EXPECT_EQ(name_copy_result(16, 16), -enametoolong); // ran into the top without a NUL
	EXPECT_EQ(name_copy_result(-efault, 4096), -efault);
}

TEST(walk_rules, open_access_masks)
{
	EXPECT_EQ(open_access_mask(1), 4);         // read
	EXPECT_EQ(open_access_mask(2), 2);         // write
	EXPECT_EQ(open_access_mask(3), 6);         // both
	EXPECT_EQ(open_access_mask(1 | 0x100), 4); // other flags do not count
}

} // namespace
