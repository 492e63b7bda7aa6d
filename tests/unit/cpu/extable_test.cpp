// The binary search of the exception table.
#include <asm/uaccess.h>

#include <gtest/gtest.h>

namespace {
const exception_table_entry table[] = {
	{0x80001000, 0x80002000}, {0x80001010, 0x80002010}, {0x80001020, 0x80002020},
	{0x80001020, 0x80002030}, {0x80004000, 0x80005000}, {0x8000fffc, 0x80006000},
};
constexpr int n = sizeof(table) / sizeof(table[0]);

TEST(SearchExceptionTable, FindsEveryEntryAndNothingElse)
{
	for (const auto &e : table) {
		u32 fixup = search_one_table(table, table + n - 1, e.insn);
		if (e.insn == 0x80001020) // listed twice: either continuation will do
			EXPECT_TRUE(fixup == 0x80002020 || fixup == 0x80002030);
		else
			EXPECT_EQ(fixup, e.nextinsn) << std::hex << e.insn;
	}
	for (u32 addr : {0x80000ffcu, 0x80001004u, 0x80003ffcu, 0x80010000u, 0x00400000u})
		EXPECT_EQ(search_one_table(table, table + n - 1, addr), 0u) << std::hex << addr;
}

TEST(SearchExceptionTable, EmptyTableFindsNothing)
{
	// An empty range (the last entry before the first) inside the array: a pointer before
	// its start would not be a valid pointer.
	EXPECT_EQ(search_one_table(table + 1, table, 0x80001000), 0u);
}
} // namespace
