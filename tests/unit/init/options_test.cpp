// The boot command line: option splitting, the boot-option table, the root device names and
// the start-up code's own handlers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include <tavro/bootopt.h>
#include <tavro/init.h>
#include <tavro/printk.h>

namespace {

// The tests send boot command lines through parse_options, which sorts words into init's
// arguments, init's environment and options that a handler consumes, and also call checksetup and
// name_to_kdev_t directly. These write global tables and settings, which the Options fixture
// resets before each test. parse copies its text into a writable member buffer; args and envs then
// read the tables through vec, which stops at the first null pointer or at the table's size.
std::vector<std::string> vec(const char *const *v, int size)
{
	std::vector<std::string> out;
	for (int i = 0; i < size && v[i]; i++)
		out.push_back(v[i]);
	return out;
}

class Options : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Each slot is cleared because vec takes the first null as the end; a leftover from an
		// earlier test would appear as an extra word.
		for (auto &a : argv_init)
			a = nullptr;
		for (auto &e : envp_init)
			e = nullptr;
		argv_init[0] = "init";
		envp_init[0] = "HOME=/";
		envp_init[1] = "TERM=tavro";
		execute_command = nullptr;
		root_mountflags = 1;
		ROOT_DEV = 0;
		prof_shift = 0;
		panic_timeout = 0;
		console_loglevel = 7;
		fakes::handler_calls().clear();
		fakes::reset_log();
	}

	// parse_options works in place on a line of its own.
	void parse(const char *text)
	{
		// The buffer is a member so that it outlives the call, should the tables point into it. A
		// second parse in the same test overwrites it.
		snprintf(line, sizeof(line), "%s", text);
		parse_options(line);
	}
	std::vector<std::string> args() { return vec(argv_init, MAX_INIT_ARGS + 2); }
	std::vector<std::string> envs() { return vec(envp_init, MAX_INIT_ENVS + 2); }

	char line[COMMAND_LINE_SIZE];
};

using V = std::vector<std::string>;

TEST(NameToKdev, Table)
{
	// The high byte is the major number and the low byte the minor. /dev/hdb2 is 0x0340 plus 2,
	// and /dev/hda10 ends in 0x0a because the trailing number is decimal. After "/dev/", text that
	// matches no row, such as 0302, is read as hexadecimal.
	const struct {
		const char *text;
		kdev dev;
	} cases[] = {
		{"/dev/hda1", 0x0301},  {"/dev/sda", 0x0800},    {"301", 0x0301},
		{"/dev/0302", 0x0302},  {"/dev/hdb2", 0x0342},   {"/dev/sdb1", 0x0811},
		{"/dev/ram", 0x0100},   {"/dev/ram1", 0x0101},   {"/dev/nfs", 0x00ff},
		{"/dev/mtdblock3", 0x1f03}, {"/dev/ftld", 0x2c18}, {"/dev/hda10", 0x030a},
		// no "/dev/": hexadecimal, cut to 16 bits
		{"12345", 0x2345},      {"hda1", 0x0000},        {"/dev/", 0x0000},
		// the first row that is a prefix wins: "sonycd" is not reached through "sda"
		{"/dev/sonycd", 0x1800}, {"/dev/cdu535", 0x1800},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.dev, name_to_kdev_t(c.text)) << c.text;
}

TEST_F(Options, ParseInitAndArguments)
{
	// "init=" takes no argument slot and argv_init[0] stays "init". Other words go to the
	// arguments, or to the environment when they contain "=".
	parse("init=/bin/sh a b");
	EXPECT_STREQ("/bin/sh", execute_command);
	EXPECT_EQ((V{"init", "a", "b"}), args());
	EXPECT_EQ((V{"HOME=/", "TERM=tavro"}), envs());
}

TEST_F(Options, ArgumentsBeforeInitAreDropped)
{
	// "init=" discards the arguments collected so far, so "a" is lost and "b" in the second line
	// takes slot 1.
	parse("a init=/bin/sh");
	EXPECT_STREQ("/bin/sh", execute_command);
	EXPECT_EQ((V{"init"}), args());
	parse("a init=/x b");
	EXPECT_EQ((V{"init", "b"}), args());
}

TEST_F(Options, NineEnvironmentStringsStopParsing)
{
	// HOME and TERM count towards the nine: x=1 to x=7 fill slots 2 to 8, and x=8 ends the
	// parsing. Slot 9 stays null to close the list.
	parse("x=1 x=2 x=3 x=4 x=5 x=6 x=7 x=8 x=9 tail");
	EXPECT_EQ((V{"HOME=/", "TERM=tavro", "x=1", "x=2", "x=3", "x=4", "x=5", "x=6", "x=7"}),
		  envs());
	EXPECT_EQ(nullptr, envp_init[9]);
	EXPECT_EQ((V{"init"}), args()); // "tail" comes after the stop
}

TEST_F(Options, NineArgumentsStopParsing)
{
	// "init" is the first of the nine, so a9 is the word that does not fit. The stop covers the
	// whole line, which is why e=1 does not reach the environment.
	parse("a1 a2 a3 a4 a5 a6 a7 a8 a9 e=1");
	EXPECT_EQ((V{"init", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8"}), args());
	EXPECT_EQ(nullptr, argv_init[9]);
	EXPECT_EQ((V{"HOME=/", "TERM=tavro"}), envs());
}

TEST_F(Options, QuotedBlanksStayInOneOption)
{
	// The quotes only keep the blank from splitting the word; they stay in the stored string. Each
	// later parse in this test reuses slot 2 instead of adding after the previous entry.
	parse("foo=\"a b\" c");
	EXPECT_EQ((V{"HOME=/", "TERM=tavro", "foo=\"a b\""}), envs());
	EXPECT_EQ((V{"init", "c"}), args());
	// Two quoted stretches before the blank.
	parse("x=\"1 2\"\"3 4\" y");
	EXPECT_EQ((V{"HOME=/", "TERM=tavro", "x=\"1 2\"\"3 4\""}), envs());
	// A quote that is never closed runs to the end of the line.
	parse("z=\"p q r");
	EXPECT_EQ((V{"HOME=/", "TERM=tavro", "z=\"p q r"}), envs());
}

TEST_F(Options, EmptyOptionsAreSkipped)
{
	parse("a  b ");
	EXPECT_EQ((V{"init", "a", "b"}), args());
	char empty[] = "";
	parse_options(empty);
	EXPECT_EQ((V{"init", "a", "b"}), args()); // an empty line changes nothing
}

TEST_F(Options, ConsumedOptionsReachNoProgram)
{
	// "debugx" begins like the "debug" option, but that handler refuses it because text follows,
	// so it goes on to init as an argument.
	parse("ro debug rootflags=x ether=1,eth0 debugx quiet");
	EXPECT_EQ((V{"init", "debugx"}), args());
	EXPECT_EQ((V{"HOME=/", "TERM=tavro"}), envs());
	EXPECT_EQ("root_data_setup:x;netdev_boot_setup:1,eth0;", fakes::handler_calls());
	EXPECT_EQ(4, console_loglevel); // quiet came last
}

TEST_F(Options, ChecksetupRows)
{
	struct {
		const char *text;
		int consumed;
	} cases[] = {
		{"ro", 1}, {"rw", 1}, {"roxx", 0}, {"debug", 1}, {"debugx", 0}, {"quiet", 1},
		{"quietly", 0}, {"nofpu", 1}, {"foo=1", 0}, {"", 0}, {"rootfstype=ext2", 1},
		{"ramdisk_size=4096", 1}, {"video=fb:1", 1}, {"memfrac=1", 1},
	};
	for (auto &c : cases) {
		// checksetup takes a writable string, so each literal is copied first.
		char buf[64];
		snprintf(buf, sizeof(buf), "%s", c.text);
		EXPECT_EQ(c.consumed, checksetup(buf)) << c.text;
	}
	// "ramdisk_size=" reaches its own row, not "ramdisk=".
	EXPECT_NE(std::string::npos, fakes::handler_calls().find("ramdisk_size2:4096;"));
	EXPECT_EQ(std::string::npos, fakes::handler_calls().find("ramdisk_size:"));
}

TEST_F(Options, RootReadOnlyAndLevels)
{
	char a[] = "rw", b[] = "ro", c[] = "debug", d[] = "rootflags=x";
	checksetup(a);
	EXPECT_EQ(0u, root_mountflags);
	checksetup(b);
	EXPECT_EQ(1u, root_mountflags);
	checksetup(c);
	EXPECT_EQ(10, console_loglevel);
	// "rootflags=x" also begins with "ro". When that handler refuses, the search goes on to the
	// handler for "rootflags=", which consumes it.
	EXPECT_EQ(1, checksetup(d));
	EXPECT_EQ(1u, root_mountflags); // "ro" refused it: text followed
}

TEST_F(Options, RootDevice)
{
	char a[] = "root=/dev/hda1";
	EXPECT_EQ(1, checksetup(a));
	EXPECT_EQ(0x0301, ROOT_DEV);
	EXPECT_STREQ("hda1", root_device_name);
	// The name is kept without "/dev/" and ends at the comma; the number is 0x0810 plus 2.
	char b[] = "root=/dev/sdb2,x";
	checksetup(b);
	EXPECT_EQ(0x0812, ROOT_DEV);
	EXPECT_STREQ("sdb2", root_device_name);
	char c[] = "root=301";
	checksetup(c);
	EXPECT_EQ(0x0301, ROOT_DEV);
	EXPECT_STREQ("301", root_device_name);
	// At most 63 characters are kept.
	std::string lng = "root=" + std::string(100, 'z');
	std::vector<char> buf(lng.begin(), lng.end());
	// The vector was filled from the string's characters alone, so the NUL has to be added.
	buf.push_back('\0');
	checksetup(buf.data());
	EXPECT_EQ(std::string(63, 'z'), root_device_name);
}

TEST_F(Options, ProfileShiftOnlyOneToThirtyOne)
{
	const struct {
		const char *text;
		int shift;
	} cases[] = {
		{"profile=2", 2}, {"profile=31", 31}, {"profile=1", 1}, {"profile=0", 0},
		{"profile=32", 0}, {"profile=-1", 0}, {"profile=x", 0}, {"profile=", 0},
		{"profile=0x4", 4},
	};
	for (const auto &c : cases) {
		// Without this reset, the 1 set by "profile=1" could remain for the "profile=0" row. An
		// option with a value out of range is still consumed, hence the fixed 1 below.
		prof_shift = 0;
		char buf[32];
		snprintf(buf, sizeof(buf), "%s", c.text);
		EXPECT_EQ(1, checksetup(buf)) << c.text;
		EXPECT_EQ(c.shift, prof_shift) << c.text;
	}
}

TEST_F(Options, PanicTimeoutBaseZero)
{
	const struct {
		const char *text;
		int timeout;
	} cases[] = {{"panic=5", 5}, {"panic=0x10", 16}, {"panic=010", 8}, {"panic=", 0}};
	// The prefix picks the base: 0x10 is 16 and 010 is octal 8. panic_timeout is not reset between
	// rows, so the last row shows that an empty value stores 0 over the 8.
	for (const auto &c : cases) {
		char buf[32];
		snprintf(buf, sizeof(buf), "%s", c.text);
		EXPECT_EQ(1, checksetup(buf));
		EXPECT_EQ(c.timeout, panic_timeout) << c.text;
	}
}

} // namespace
