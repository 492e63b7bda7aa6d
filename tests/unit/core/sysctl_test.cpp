// The sysctl tree: the text handlers as the /proc/sys files call them (reads, short reads,
// integer parsing and bounds), the raw strategies, and the sysctl call's walk by numbers with
// its permission test and default copy.
#include "core_fakes.h"

// Before the kernel's headers: the start-up section marker of <tavro/init.h> is a name the
// C++ library uses too.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <tavro/binfmts.h>
#include <tavro/buffer.h>
#include <tavro/cred.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/stubs.h>
#include <tavro/sysctl.h>

#include <gtest/gtest.h>

#include <sys/mman.h>

namespace {

sysctl_table *find(sysctl_table *table, int number)
{
	for (; table->ctl_name; table++)
		if (table->ctl_name == number)
			return table;
	return nullptr;
}

sysctl_table *entry(int dir, int number)
{
	sysctl_table *d = find(root_table, dir);
	return d ? find(d->child, number) : nullptr;
}

// A text read of `count` bytes at position `pos`.
struct read_result {
	int rc;
	std::string text;
	s64 pos;
};
read_result read_text(sysctl_table *e, size_t count, s64 pos = 0)
{
	std::vector<char> buf(count + 1, '#');
	size_t len = count;
	int rc = e->proc_handler(e, 0, &pos, user_ptr<void>(buf.data()), &len);
	return {rc, std::string(buf.data(), rc ? 0 : len), pos};
}

// A text write: the handler's result and the characters it consumed (the position too).
struct write_result {
	int rc;
	size_t consumed;
};
write_result write_text(sysctl_table *e, const std::string &text)
{
	s64 pos = 0;
	size_t len = text.size();
	int rc = e->proc_handler(e, 1, &pos, user_ptr<void>((void *)text.data()), &len);
	if (rc == 0) {
		EXPECT_EQ(pos, (s64)len);
	}
	return {rc, len};
}

// The sysctl call on a name vector in (host) user memory.
int call(std::vector<int> name, void *oldval, size_t *oldlenp, const void *newval = nullptr,
	 size_t newlen = 0)
{
	return do_sysctl(user_ptr<const int>(name.data()), (int)name.size(), user_ptr<void>(oldval),
			 user_ptr<size_t>(oldlenp), user_ptr<const void>(newval), newlen);
}

// Entries of the tests' own, for the handlers no kernel entry of a suitable shape uses.
int vec2[2];
char str[8];
int ticks;
unsigned long ms[1];
sysctl_table test_table[] = {
	{1, "vec2", vec2, sizeof(vec2), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr,
	 nullptr},
	{2, "str", str, sizeof(str), 0644, nullptr, proc_dostring, sysctl_string, nullptr, nullptr,
	 nullptr},
	{3, "ticks", &ticks, sizeof(ticks), 0644, nullptr, proc_dointvec_jiffies, sysctl_jiffies,
	 nullptr, nullptr, nullptr},
	{4, "ms", ms, sizeof(ms), 0644, nullptr, proc_doulongvec_ms_jiffies_minmax, nullptr,
	 nullptr, nullptr, nullptr},
	{},
};

class sysctl : public ::testing::Test {
protected:
	void SetUp() override
	{
		core_fakes::reset();
		become(0, 0);
		vec2[0] = 10;
		vec2[1] = 20;
		std::strcpy(str, "abc");
		ticks = 0;
		ms[0] = 0;
	}
	void TearDown() override { core_fakes::release_current(); }
	// The caller's uid and gid (all four of each); root holds every capability.
	void become(int uid, int gid)
	{
		if (current->user)
			core_fakes::release_current();
		core_fakes::make_current(&host_task, uid, uid, uid, uid, uid == 0 ? 0xFFFFFEFF : 0);
		current->gid = current->egid = current->sgid = current->fsgid = gid;
		current->ngroups = 0;
	}
};

// --- text reads -------------------------------------------------------------------------------

TEST_F(sysctl, printk_reads_as_four_tab_separated_numbers)
{
	sysctl_table *e = entry(CTL_KERN, KERN_PRINTK);
	ASSERT_NE(e, nullptr);
	read_result r = read_text(e, 100);
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(r.text, "7\t4\t1\t7\n");
	EXPECT_EQ(r.pos, 8);
	// The second read, at position 8, gives nothing.
	r = read_text(e, 100, 8);
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(r.text, "");
	EXPECT_EQ(r.pos, 8);
}

TEST_F(sysctl, a_short_read_is_cut_at_the_count)
{
	sysctl_table *e = entry(CTL_KERN, KERN_PRINTK);
	const struct {
		size_t count;
		const char *text;
	} cases[] = {{1, "7"}, {3, "7\t4"}, {7, "7\t4\t1\t7"}, {8, "7\t4\t1\t7\n"}, {0, ""}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.count);
		read_result r = read_text(e, c.count);
		EXPECT_EQ(r.rc, 0);
		EXPECT_EQ(r.text, c.text);
		EXPECT_EQ(r.pos, (s64)std::strlen(c.text));
	}
}

// --- integer writes ---------------------------------------------------------------------------

TEST_F(sysctl, integer_writes_parse_signs_bases_and_stop_at_bad_text)
{
	const struct {
		const char *text;
		int rc;
		size_t consumed;
		int first, second;
	} cases[] = {
		{"5 6", 0, 3, 5, 6},
		{"-3 4", 0, 4, -3, 4},
		{"x", -K_EINVAL, 0, 10, 20},
		{"12x", -K_EINVAL, 0, 10, 20},
		{"5 7x", 0, 2, 5, 20}, // the second number is not one: it stays
		{"  9\n", 0, 4, 9, 20},
		{"0x10 010", 0, 8, 16, 8}, // hexadecimal and octal
		{"-", -K_EINVAL, 0, 10, 20}, // a sign alone is no number
		{"-7", 0, 2, -7, 20},
		{"1 2 3", 0, 4, 1, 2}, // two elements, then the white space after them
		{"", 0, 0, 10, 20},    // nothing to do
	};
	sysctl_table *e = &test_table[0];
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		vec2[0] = 10;
		vec2[1] = 20;
		write_result w = write_text(e, c.text);
		EXPECT_EQ(w.rc, c.rc);
		if (c.rc == 0) {
			EXPECT_EQ(w.consumed, c.consumed);
		}
		EXPECT_EQ(vec2[0], c.first);
		EXPECT_EQ(vec2[1], c.second);
	}
}

TEST_F(sysctl, writing_part_of_printk_leaves_the_rest)
{
	sysctl_table *e = entry(CTL_KERN, KERN_PRINTK);
	write_result w = write_text(e, "5 6");
	EXPECT_EQ(w.rc, 0);
	EXPECT_EQ(w.consumed, 3u);
	EXPECT_EQ(read_text(e, 100).text, "5\t6\t1\t7\n");
}

TEST_F(sysctl, bounded_text_writes_drop_values_out_of_range)
{
	sysctl_table *uid = entry(CTL_FS, FS_OVERFLOWUID);
	ASSERT_NE(uid, nullptr);
	write_result w = write_text(uid, "70000");
	EXPECT_EQ(w.rc, 0);
	EXPECT_EQ(w.consumed, 5u);
	EXPECT_EQ(fs_overflowuid, 65534);
	EXPECT_EQ(write_text(uid, "-1").rc, 0);
	EXPECT_EQ(fs_overflowuid, 65534);
	EXPECT_EQ(write_text(uid, "65535").rc, 0);
	EXPECT_EQ(fs_overflowuid, 65535);
	EXPECT_EQ(write_text(uid, "0").rc, 0);
	EXPECT_EQ(fs_overflowuid, 0);

	// Each element has its own bounds; a dropped value does not end the parsing.
	sysctl_table *bdflush = entry(CTL_VM, VM_BDFLUSH);
	ASSERT_NE(bdflush, nullptr);
	EXPECT_EQ(write_text(bdflush, "50 5 20000").rc, 0);
	EXPECT_EQ(bdf_prm[0], 50);
	EXPECT_EQ(bdf_prm[1], 0);     // below its minimum of 10
	EXPECT_EQ(bdf_prm[2], 20000); // its maximum
}

TEST_F(sysctl, tick_and_millisecond_entries_convert)
{
	sysctl_table *t = &test_table[2];
	EXPECT_EQ(write_text(t, "3").rc, 0);
	EXPECT_EQ(ticks, 300);
	ticks = 250;
	EXPECT_EQ(read_text(t, 100).text, "2\n");

	sysctl_table *m = &test_table[3];
	EXPECT_EQ(write_text(m, "1000").rc, 0);
	EXPECT_EQ(ms[0], 100u);
	EXPECT_EQ(read_text(m, 100).text, "1000\n");
	EXPECT_EQ(write_text(m, "-20").rc, 0); // a negative number is dropped
	EXPECT_EQ(ms[0], 100u);
}

TEST_F(sysctl, the_bounding_set_needs_a_capability_and_only_process_1_sets_bits)
{
	sysctl_table *e = entry(CTL_KERN, KERN_CAP_BSET);
	ASSERT_NE(e, nullptr);
	cap_bset = 0xff;
	current->cap_effective = 0;
	EXPECT_EQ(write_text(e, "0x1ff").rc, -K_EPERM);
	current->cap_effective = 1u << 16;
	current->pid = 2;
	EXPECT_EQ(write_text(e, "0x10f").rc, 0);
	EXPECT_EQ(cap_bset, 0x0f); // an AND
	current->pid = 1;
	EXPECT_EQ(write_text(e, "0x10f").rc, 0);
	EXPECT_EQ(cap_bset, 0x10f);
}

// --- strings --------------------------------------------------------------------------------

TEST_F(sysctl, string_text_writes_stop_at_a_newline_and_fit_the_variable)
{
	sysctl_table *e = &test_table[1];
	write_result w = write_text(e, "hello\nrest");
	EXPECT_EQ(w.rc, 0);
	EXPECT_EQ(w.consumed, 10u); // the whole count
	EXPECT_STREQ(str, "hello");
	EXPECT_EQ(write_text(e, "abcdefghij").rc, 0);
	EXPECT_STREQ(str, "abcdefg"); // 7 characters and the terminator

	EXPECT_EQ(read_text(e, 100).text, "abcdefg\n");
	EXPECT_EQ(read_text(e, 3).text, "abc");
	EXPECT_EQ(read_text(e, 7).text, "abcdefg");
	EXPECT_EQ(read_text(e, 100, 1).text, "");
}

TEST_F(sysctl, ostype_through_the_call_never_writes_past_the_old_length)
{
	using namespace std::string_literals;
	const struct {
		size_t oldlen;
		std::string bytes; // the buffer after the call, '#' where it was left
		size_t oldlen_after;
	} cases[] = {
		{3, "Tav#######", 3},
		{5, "Tavro#####", 5},
		{6, "Tavro\0####"s, 5}, // room for the terminator
		{64, "Tavro\0####"s, 5},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.oldlen);
		char buf[64];
		std::memset(buf, '#', sizeof(buf));
		size_t oldlen = c.oldlen;
		EXPECT_EQ(call({CTL_KERN, KERN_OSTYPE}, buf, &oldlen), 0);
		EXPECT_EQ(oldlen, c.oldlen_after);
		EXPECT_EQ(std::string(buf, 10), c.bytes);
	}
}

TEST_F(sysctl, a_string_written_through_the_call_is_cut_and_terminated)
{
	EXPECT_EQ(call({CTL_KERN, KERN_NODENAME}, nullptr, nullptr, "abc", 3), 0);
	EXPECT_STREQ(system_utsname.nodename, "abc");
	std::string longer(70, 'n');
	EXPECT_EQ(call({CTL_KERN, KERN_NODENAME}, nullptr, nullptr, longer.data(), longer.size()),
		  0);
	EXPECT_EQ(std::string(system_utsname.nodename), std::string(64, 'n'));
}

// --- the call's walk, permissions and the raw copy -------------------------------------------

TEST_F(sysctl, names_that_match_nothing_give_enotdir)
{
	size_t oldlen = 4;
	int value;
	EXPECT_EQ(call(std::vector<int>(10, CTL_KERN), &value, &oldlen), -K_ENOTDIR);
	EXPECT_EQ(call({}, &value, &oldlen), -K_ENOTDIR);
	EXPECT_EQ(call({CTL_KERN}, &value, &oldlen), -K_ENOTDIR); // a directory is no value
	EXPECT_EQ(call({99, 1}, &value, &oldlen), -K_ENOTDIR);
	EXPECT_EQ(call({CTL_KERN, 999}, &value, &oldlen), -K_ENOTDIR);
	EXPECT_EQ(call({CTL_KERN, KERN_PRINTK, 1}, &value, &oldlen), 0); // a leaf ends the walk
	// Nine numbers are allowed: the walk, not the length, refuses them.
	EXPECT_EQ(call(std::vector<int>(9, 99), &value, &oldlen), -K_ENOTDIR);
}

// The call's 40-byte block holds 32-bit user addresses: on the host it lives in memory mapped
// below 4 GiB.
TEST_F(sysctl, the_call_reads_its_argument_block)
{
	void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
			  MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
	ASSERT_NE(page, MAP_FAILED);
	auto *low = static_cast<char *>(page);
	auto addr = [&](const void *p) { return (u32) reinterpret_cast<unsigned long>(p); };
	int *name = reinterpret_cast<int *>(low);
	name[0] = CTL_KERN;
	name[1] = KERN_OSTYPE;
	auto *oldlen = reinterpret_cast<size_t *>(low + 16);
	*oldlen = 16;
	char *old = low + 32;
	std::memset(old, '#', 16);
	u32 *block = reinterpret_cast<u32 *>(low + 64);
	const u32 words[10] = {addr(name), 2, addr(old), addr(oldlen), 0, 0, 0, 0, 0, 0};
	std::memcpy(block, words, sizeof(words));

	EXPECT_EQ(sys_sysctl(reinterpret_cast<unsigned long>(block)), 0);
	EXPECT_EQ(*oldlen, 5u);
	EXPECT_EQ(std::string(old, 7), std::string("Tavro\0#", 7));

	// The block's last word lies on an unmapped page.
	host::user_fault_at = reinterpret_cast<unsigned long>(block) + 36;
	EXPECT_EQ(sys_sysctl(reinterpret_cast<unsigned long>(block)), -K_EFAULT);
	munmap(page, 4096);
}

TEST_F(sysctl, an_old_value_needs_a_readable_old_length)
{
	int value;
	EXPECT_EQ(call({CTL_KERN, KERN_PRINTK}, &value, nullptr), -K_EFAULT);
	size_t oldlen = 4;
	host::user_fault_at = reinterpret_cast<unsigned long>(&oldlen);
	EXPECT_EQ(call({CTL_KERN, KERN_PRINTK}, &value, &oldlen), -K_EFAULT);
}

TEST_F(sysctl, the_default_copy_gives_at_most_the_variable)
{
	int out[6] = {-1, -1, -1, -1, -1, -1};
	size_t oldlen = 8;
	EXPECT_EQ(call({CTL_KERN, KERN_PRINTK}, out, &oldlen), 0);
	EXPECT_EQ(oldlen, 8u);
	EXPECT_EQ(out[0], 7);
	EXPECT_EQ(out[1], 4);
	EXPECT_EQ(out[2], -1);
	oldlen = sizeof(out);
	EXPECT_EQ(call({CTL_KERN, KERN_PRINTK}, out, &oldlen), 0);
	EXPECT_EQ(oldlen, 16u);
	EXPECT_EQ(out[3], 7);
	EXPECT_EQ(out[4], -1);
	oldlen = 0;
	out[0] = -1;
	EXPECT_EQ(call({CTL_KERN, KERN_PRINTK}, out, &oldlen), 0);
	EXPECT_EQ(oldlen, 0u);
	EXPECT_EQ(out[0], -1);

	// A raw write of one integer changes the first element only.
	const int level = 3;
	EXPECT_EQ(call({CTL_KERN, KERN_PRINTK}, nullptr, nullptr, &level, sizeof(level)), 0);
	EXPECT_EQ(console_printk[0], 3);
	EXPECT_EQ(console_printk[1], 4);
}

TEST_F(sysctl, bounded_raw_writes_are_checked_whole)
{
	const int too_big = 70000, ok = 65535;
	EXPECT_EQ(call({CTL_FS, FS_OVERFLOWUID}, nullptr, nullptr, &too_big, sizeof(int)),
		  -K_EINVAL);
	EXPECT_EQ(fs_overflowuid, 65534);
	EXPECT_EQ(call({CTL_FS, FS_OVERFLOWUID}, nullptr, nullptr, &ok, 3), -K_EINVAL);
	EXPECT_EQ(fs_overflowuid, 65534);
	EXPECT_EQ(call({CTL_FS, FS_OVERFLOWUID}, nullptr, nullptr, &ok, sizeof(int)), 0);
	EXPECT_EQ(fs_overflowuid, 65535);

	// One bad element of nine refuses the write; nothing is stored.
	int values[9] = {50, 10, 5, 25, 0, 100, 0, 0, 0};
	values[6] = 101; // above its maximum of 100
	EXPECT_EQ(call({CTL_VM, VM_BDFLUSH}, nullptr, nullptr, values, sizeof(values)), -K_EINVAL);
	EXPECT_EQ(bdf_prm[0], 40);
	values[6] = 100;
	EXPECT_EQ(call({CTL_VM, VM_BDFLUSH}, nullptr, nullptr, values, sizeof(values)), 0);
	EXPECT_EQ(bdf_prm[0], 50);
	EXPECT_EQ(bdf_prm[6], 100);
}

TEST_F(sysctl, the_tick_strategy_wants_one_integer)
{
	std::vector<int> name = {CTL_KERN, 3};
	sysctl_table dir[] = {{CTL_KERN, "kernel", nullptr, 0, 0555, test_table, nullptr, nullptr,
			       nullptr, nullptr, nullptr},
			      {}};
	sysctl_table_header *h = register_sysctl_table(dir, 1);
	ASSERT_NE(h, nullptr);
	ticks = 250;
	int out = -1;
	size_t oldlen = 4;
	EXPECT_EQ(call(name, &out, &oldlen), 0);
	EXPECT_EQ(out, 2);
	oldlen = 2;
	EXPECT_EQ(call(name, &out, &oldlen), -K_EINVAL);
	const int secs = 5;
	EXPECT_EQ(call(name, nullptr, nullptr, &secs, 4), 0);
	EXPECT_EQ(ticks, 500);
	EXPECT_EQ(call(name, nullptr, nullptr, &secs, 2), -K_EINVAL);
	EXPECT_EQ(ticks, 500);
	unregister_sysctl_table(h);
}

// Two tables of the tests, each with a kernel.ostype of its own and a number the kernel's
// table does not know.
struct extra_table {
	char text[16];
	sysctl_table leaf[3];
	sysctl_table dir[2];
	explicit extra_table(const char *t)
	{
		std::strcpy(text, t);
		leaf[0] = {KERN_OSTYPE, "ostype", text, sizeof(text), 0444, nullptr, proc_dostring,
			   sysctl_string, nullptr, nullptr, nullptr};
		leaf[1] = {200, "extra", text, sizeof(text), 0444, nullptr, proc_dostring,
			   sysctl_string, nullptr, nullptr, nullptr};
		leaf[2] = {};
		dir[0] = {CTL_KERN, "kernel", nullptr, 0, 0555, leaf, nullptr,
			  nullptr, nullptr, nullptr, nullptr};
		dir[1] = {};
	}
};

TEST_F(sysctl, the_root_table_comes_first_then_the_registration_order)
{
	extra_table first("first"), second("second");
	auto read = [&](int number) {
		char buf[16] = {};
		size_t oldlen = sizeof(buf);
		int rc = call({CTL_KERN, number}, buf, &oldlen);
		return rc ? std::to_string(rc) : std::string(buf);
	};

	sysctl_table_header *a = register_sysctl_table(first.dir, 0);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(read(KERN_OSTYPE), "Tavro"); // the kernel's own cannot be shadowed
	EXPECT_EQ(read(200), "first");         // a name the root table lacks goes on

	sysctl_table_header *b = register_sysctl_table(second.dir, 1); // at the head
	EXPECT_EQ(read(200), "second");
	EXPECT_EQ(read(KERN_OSTYPE), "Tavro");
	unregister_sysctl_table(b);
	b = register_sysctl_table(second.dir, 0); // at the tail
	EXPECT_EQ(read(200), "first");
	unregister_sysctl_table(a);
	EXPECT_EQ(read(200), "second");
	unregister_sysctl_table(b);
	EXPECT_EQ(read(200), std::to_string(-K_ENOTDIR));

	host::kmalloc_fails = true;
	EXPECT_EQ(register_sysctl_table(first.dir, 1), nullptr);
	EXPECT_EQ(read(200), std::to_string(-K_ENOTDIR)); // not searched
}

TEST_F(sysctl, permissions_follow_the_owner_group_and_other_bits)
{
	const char name[] = "x";
	char buf[80];
	size_t oldlen;
	auto read_host = [&](std::vector<int> n) {
		oldlen = sizeof(buf);
		return call(n, buf, &oldlen);
	};

	become(500, 500); // neither root nor in group 0
	EXPECT_EQ(call({CTL_KERN, KERN_NODENAME}, nullptr, nullptr, name, 1), -K_EPERM);
	EXPECT_STREQ(system_utsname.nodename, "(none)");
	EXPECT_EQ(read_host({CTL_KERN, KERN_NODENAME}), 0);
	EXPECT_EQ(read_host({CTL_KERN, KERN_CADPID}), -K_EPERM); // 0600

	current->groups[0] = 0; // a supplementary member of group 0: the group bits
	current->ngroups = 1;
	EXPECT_EQ(call({CTL_KERN, KERN_NODENAME}, nullptr, nullptr, name, 1), -K_EPERM);
	EXPECT_EQ(read_host({CTL_KERN, KERN_CADPID}), -K_EPERM);

	become(0, 500); // root: the owner bits
	EXPECT_EQ(call({CTL_KERN, KERN_NODENAME}, nullptr, nullptr, name, 1), 0);
	EXPECT_STREQ(system_utsname.nodename, "x");
	EXPECT_EQ(read_host({CTL_KERN, KERN_CADPID}), 0);
	// Nobody writes a 0444 entry, root included.
	EXPECT_EQ(call({CTL_KERN, KERN_OSTYPE}, nullptr, nullptr, name, 1), -K_EPERM);

	EXPECT_EQ(test_perm(0644, 4), 0);
	EXPECT_EQ(test_perm(0644, 6), 0);
	EXPECT_EQ(test_perm(0444, 2), -K_EACCES);
	become(500, 0); // effective gid 0: the group bits
	EXPECT_EQ(test_perm(0640, 4), 0);
	EXPECT_EQ(test_perm(0604, 4), -K_EACCES);
	EXPECT_EQ(test_perm(0555, 1), 0);
	// The effective gid counts, not the filesystem gid.
	become(500, 500);
	current->fsgid = 0;
	EXPECT_EQ(test_perm(0640, 4), -K_EACCES);
	EXPECT_EQ(test_perm(0604, 4), 0);
}

} // namespace
