// The boot loader's arguments, the physical memory map and the "mem=" options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include <tavro/init.h>

namespace {

// The fixture empties the memory map, the boot command line and the captured UART text, then the
// tests drive prom_init, add_memory_region, print_memory_map and parse_mem_options. prom hands
// over an argument vector, rebuild a saved command line, and regions turns the map into pairs that
// compare in one expression. All of this state is global, so a test that wants a second fresh
// start calls SetUp itself.
class MemMap : public ::testing::Test {
protected:
	void SetUp() override
	{
		boot_mem_map.nr_map = 0;
		memset(arcs_cmdline, 0, sizeof(arcs_cmdline));
		fakes::reset_log();
	}
	void prom(std::vector<const char *> words)
	{
		// No null pointer closes the vector, so prom_init has to go by the count.
		std::vector<char *> argv;
		for (const char *w : words)
			argv.push_back(const_cast<char *>(w));
		prom_init((int)argv.size(), argv.data(), 0, 0);
	}
	std::string rebuild(const char *saved)
	{
		char out[COMMAND_LINE_SIZE];
		// The fill makes a missing NUL visible: the returned string would run on into the Z's.
		memset(out, 'Z', sizeof(out));
		used = parse_mem_options(out, saved);
		return out;
	}
	// The map as {start, size} pairs of usable RAM.
	static std::vector<std::pair<u32, u32>> regions()
	{
		std::vector<std::pair<u32, u32>> out;
		for (int i = 0; i < boot_mem_map.nr_map; i++) {
			// A region of another type fails the test here but still enters the list.
			EXPECT_EQ((u32)BOOT_MEM_RAM, boot_mem_map.map[i].type);
			out.emplace_back(boot_mem_map.map[i].addr, boot_mem_map.map[i].size);
		}
		return out;
	}
	using R = std::vector<std::pair<u32, u32>>;
	int used = 0;
};

TEST_F(MemMap, PromJoinsArgumentsAfterTheFirst)
{
	// The first word is skipped. prom_init also adds the RAM itself: 0xfff000 is 16 MiB less 4
	// KiB.
	prom({"x", "root=301", "rw"});
	EXPECT_STREQ("root=301 rw", arcs_cmdline);
	EXPECT_EQ(MACH_GROUP_NEC_VR41XX, mips_machgroup);
	EXPECT_EQ(6, mips_machtype);
	EXPECT_EQ((R{{0, 0xfff000}}), regions());
}

TEST_F(MemMap, PromStopsAt255Characters)
{
	std::string a(200, 'a'), b(100, 'b');
	memset(arcs_cmdline + 255, 'X', 1); // must become the NUL
	prom({"tavro", a.c_str(), b.c_str()});
	std::string line = arcs_cmdline;
	EXPECT_EQ(255u, line.size());
	// The a's and the blank take 201 of the 255 characters, which leaves room for 54 b's.
	EXPECT_EQ(a + " " + std::string(54, 'b'), line);
	// Exactly 255: the blank before a further string does not fit.
	SetUp();
	std::string c(255, 'c');
	prom({"tavro", c.c_str(), "more"});
	EXPECT_EQ(c, std::string(arcs_cmdline));
	SetUp();
	prom({"tavro"});
	EXPECT_STREQ("", arcs_cmdline);
}

TEST_F(MemMap, ThirtyThirdRegionIsDropped)
{
	// The regions touch each other yet stay separate entries, so the last one, at 32 MiB, finds
	// the table full and only causes the warning.
	for (u32 i = 0; i < 33; i++)
		add_memory_region(i << 20, 1 << 20, BOOT_MEM_RAM);
	EXPECT_EQ(32, boot_mem_map.nr_map);
	EXPECT_EQ("<4>Ooops! Too many entries in the memory map!\r\n", fakes::uart());
}

TEST_F(MemMap, PrintedMap)
{
	// Entries print in the order they were added, not by address, and a type without a name prints
	// as its number.
	add_memory_region(0, 0xfff000, BOOT_MEM_RAM);
	add_memory_region(0x1fc00000, 0x400000, BOOT_MEM_ROM_DATA);
	add_memory_region(0x1000000, 0x1000, BOOT_MEM_RESERVED);
	add_memory_region(0x2000000, 0x10, 9);
	print_memory_map();
	EXPECT_EQ("<4> memory: 00fff000 @ 00000000 (usable)\r\n"
		  "<4> memory: 00400000 @ 1fc00000 (ROM data)\r\n"
		  "<4> memory: 00001000 @ 01000000 (reserved)\r\n"
		  "<4> memory: 00000010 @ 02000000 type 9\r\n",
		  fakes::uart());
}

TEST_F(MemMap, MemOptionReplacesTheMap)
{
	add_memory_region(0, 0xfff000, BOOT_MEM_RAM);
	EXPECT_EQ(" console=ttyS0", rebuild("mem=8M console=ttyS0"));
	EXPECT_EQ(1, used);
	EXPECT_EQ((R{{0, 0x800000}}), regions());
}

TEST_F(MemMap, MemOptionWithStart)
{
	add_memory_region(0, 0xfff000, BOOT_MEM_RAM);
	// The size comes before the "@" and the start after it: 4M is 0x400000 and 16M is 0x1000000.
	// The option takes its leading blank with it.
	EXPECT_EQ("a b", rebuild("a mem=4M@16M b"));
	EXPECT_EQ((R{{0x1000000, 0x400000}}), regions());
}

TEST_F(MemMap, SeveralMemOptionsAddRegions)
{
	add_memory_region(0, 0xfff000, BOOT_MEM_RAM);
	// The blank after a leading option stays; the one before a later option goes.
	EXPECT_EQ(" x y", rebuild("mem=1M x mem=64k@0x200000 y mem=0x1000@2M"));
	EXPECT_EQ(3, used);
	// Only the first option throws the old map away; the later ones append. Two regions with the
	// same start are both kept.
	EXPECT_EQ((R{{0, 0x100000}, {0x200000, 0x10000}, {0x200000, 0x1000}}), regions());
}

TEST_F(MemMap, OnlyWholeOptionsCount)
{
	add_memory_region(0, 0xfff000, BOOT_MEM_RAM);
	// "mem=" inside another option, or right after a number, is text.
	EXPECT_EQ("xmem=4M foo=mem=2M", rebuild("xmem=4M foo=mem=2M"));
	EXPECT_EQ(0, used);
	EXPECT_EQ((R{{0, 0xfff000}}), regions());
	EXPECT_EQ("", rebuild(""));
	EXPECT_EQ("abc", rebuild("abc"));
}

TEST_F(MemMap, RebuiltLineStopsAt255)
{
	// The last 45 characters are dropped so that the NUL still fits.
	std::string saved(300, 'q');
	EXPECT_EQ(std::string(255, 'q'), rebuild(saved.c_str()));
}

} // namespace
