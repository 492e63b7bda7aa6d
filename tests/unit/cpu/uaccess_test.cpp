// The user-access range check.
#include <asm/uaccess.h>

#include <gtest/gtest.h>

namespace {
constexpr u32 user_limit = 0xffffffff;
constexpr u32 kernel_limit = 0;

TEST(AccessOk, UserLimitRefusesRangesThatTouchKernelSpace)
{
	struct Case {
		u32 addr, size;
		bool ok;
	} cases[] = {
		{0x00400000, 4096, true},
		{0x7ffffff8, 4, true},
		{0x7ffffffc, 4, false},  // the end address 0x80000000 itself is checked
		{0x7ffffffd, 4, false},  // last byte at 0x80000000
		{0x80000000, 1, false},
		{0x00001000, 0x80000000, false}, // a size of 2 GiB
		{0xfffffff0, 0x20, false},       // wraps around to a user address
		{0, 0, true},
	};
	for (const Case &c : cases)
		EXPECT_EQ(__access_ok(user_limit, c.addr, c.size), c.ok)
			<< std::hex << c.addr << " + " << c.size;
}

TEST(AccessOk, KernelLimitAllowsEverything)
{
	EXPECT_TRUE(__access_ok(kernel_limit, 0x80001000, 4096));
	EXPECT_TRUE(__access_ok(kernel_limit, 0xfffffff0, 0x20));
}

} // namespace
