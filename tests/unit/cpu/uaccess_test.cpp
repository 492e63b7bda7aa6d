// The user-access range check and the system-call stack-argument rule.
#include <asm/uaccess.h>
#include <asm/syscall.h>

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

TEST(SyscallStackArgs, OnlyWordsBelowKernelSpaceOfAnAlignedStack)
{
	struct Case {
		u32 sp;
		unsigned count;
		bool ok;
	} cases[] = {
		{0x7fff7f00, 6, true},
		{0x7fffffe8, 5, true},  // reads 0x7ffffff8..0x7ffffffb
		{0x7fffffe8, 6, true},  // reads up to 0x7fffffff
		{0x7fffffec, 6, false}, // the 6th word would be 0x80000000
		{0x7ffffffc, 5, false}, // the 5th word would be 0x8000000c
		{0x7fff7f02, 5, false}, // misaligned
		{0x80001f00, 5, false}, // a kernel stack
		{0xfffffff0, 5, false}, // wraps into user space
		{0x7ffffffc, 4, true},  // nothing read from the stack
	};
	for (const Case &c : cases)
		EXPECT_EQ(o32_stack_args_ok(c.sp, c.count), c.ok)
			<< std::hex << c.sp << " count " << std::dec << c.count;
}
} // namespace
