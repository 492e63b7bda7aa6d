// Stepping over a trapped delay slot (every branch and jump form, taken and not) and the
// decisions of the misaligned-access emulation (which instructions, how many bytes, the loaded
// value, the address check).
#include <asm/branch.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {
// Address of the branch itself, not of its delay slot. A case that expects EPC back as the target
// means the instruction was not taken for a branch.
constexpr u32 EPC = 0x00400100;

// Encodings written out by hand.
constexpr u32 itype(unsigned op, unsigned rs, unsigned rt, u16 imm)
{
	// Fields are not masked, so each argument must fit its field. The u16 immediate keeps a
	// negative offset such as 0xfffe from spilling into rt.
	return op << 26 | rs << 21 | rt << 16 | imm;
}
// Opcode 0 needs no term, and the shift-amount field (bits 6-10) stays 0.
constexpr u32 special(unsigned rs, unsigned rt, unsigned rd, unsigned funct)
{
	return rs << 21 | rt << 16 | rd << 11 | funct;
}
// The target is a word index: 0x0123456 stands for byte address 0x0123456 * 4 = 0x048d158.
constexpr u32 jtype(unsigned op, u32 target)
{
	return op << 26 | (target & 0x03ffffff);
}
// bc1f/bc1t: COP1 (17), rs 8 (BC), cc at bits 18-20, nd/tf in rt bits 0-1.
constexpr u32 bc1(unsigned cc, unsigned ndtf, u16 imm)
{
	return 17u << 26 | 8u << 21 | cc << 18 | ndtf << 16 | imm;
}

// Used both as register fields in the encodings and as indexes into the register array.
constexpr unsigned T0 = 8, T1 = 9, RA = 31;

struct branch_case {
	const char *name;
	u32 insn;
	u32 t0, t1;   // registers 8 and 9
	// Condition 0 is bit 23, but condition cc from 1 up is bit 24 + cc, so cc 2 is bit 26.
	u32 fcr31;
	u32 target;   // expected next EPC
	// Register 0 cannot hold a link, so jalr with rd 0 expects the same value as a jump that does
	// not link.
	unsigned link; // expected link register, 0: none
};

// Offset 0x10 words: a taken branch goes to EPC + 4 + 0x40; untaken to EPC + 8.
constexpr u32 TAKEN = EPC + 4 + 0x40, NOT = EPC + 8;
// Offset -2 words (0xfffe): EPC + 4 - 8.
constexpr u32 BACK = EPC - 4;

// With the EPC above, TAKEN is 0x00400144, NOT is 0x00400108 and BACK is 0x004000fc. In the rd==rs
// case the link value replaces the jump address in T0 before it is used, hence NOT instead of
// 0x00402000. The jal case lands on 0x0100040 * 4 = 0x00400100, which equals EPC, so only its link
// tells it from a non-branch.
const branch_case branch_cases[] = {
	{"jr", special(T0, 0, 0, 8), 0x00401234, 0, 0, 0x00401234, 0},
	{"jalr ra", special(T0, 0, RA, 9), 0x00402000, 0, 0, 0x00402000, RA},
	{"jalr rd==rs jumps to the return address", special(T0, 0, T0, 9), 0x00402000, 0, 0, NOT, T0},
	{"jalr rd 0 keeps register 0", special(T0, 0, 0, 9), 0x00402000, 0, 0, 0x00402000, 0},
	{"other SPECIAL function", special(T0, T1, 0, 0x21), 1, 2, 0, EPC, 0},
	{"bltz negative", itype(1, T0, 0, 0x10), 0x80000000, 0, 0, TAKEN, 0},
	{"bltz zero", itype(1, T0, 0, 0x10), 0, 0, 0, NOT, 0},
	{"bltzl negative", itype(1, T0, 2, 0x10), 0xffffffff, 0, 0, TAKEN, 0},
	{"bgez zero", itype(1, T0, 1, 0x10), 0, 0, 0, TAKEN, 0},
	{"bgez negative", itype(1, T0, 1, 0x10), 0xfffffffe, 0, 0, NOT, 0},
	{"bgezl positive", itype(1, T0, 3, 0x10), 5, 0, 0, TAKEN, 0},
	{"bltzal taken links", itype(1, T0, 16, 0x10), 0xffffffff, 0, 0, TAKEN, RA},
	{"bltzal untaken links too", itype(1, T0, 16, 0x10), 1, 0, 0, NOT, RA},
	{"bltzall", itype(1, T0, 18, 0x10), 0xffffffff, 0, 0, TAKEN, RA},
	{"bgezal", itype(1, T0, 17, 0x10), 0, 0, 0, TAKEN, RA},
	{"bgezall untaken", itype(1, T0, 19, 0x10), 0x80000000, 0, 0, NOT, RA},
	{"REGIMM trap form is no branch", itype(1, T0, 12, 0x10), 0, 0, 0, EPC, 0},
	{"j keeps the top bits of EPC + 4", jtype(2, 0x0123456), 0, 0, 0, 0x048d158, 0},
	{"jal links", jtype(3, 0x0100040), 0, 0, 0, 0x00400100, RA},
	{"beq equal", itype(4, T0, T1, 0x10), 7, 7, 0, TAKEN, 0},
	{"beq differ", itype(4, T0, T1, 0x10), 7, 8, 0, NOT, 0},
	{"beq backwards", itype(4, T0, T1, 0xfffe), 3, 3, 0, BACK, 0},
	{"beql equal", itype(20, T0, T1, 0x10), 7, 7, 0, TAKEN, 0},
	{"bne differ", itype(5, T0, T1, 0x10), 1, 2, 0, TAKEN, 0},
	{"bnel equal", itype(21, T0, T1, 0x10), 2, 2, 0, NOT, 0},
	{"blez zero", itype(6, T0, 0, 0x10), 0, 0, 0, TAKEN, 0},
	{"blez positive", itype(6, T0, 0, 0x10), 1, 0, 0, NOT, 0},
	{"blezl negative", itype(22, T0, 0, 0x10), 0x80000000, 0, 0, TAKEN, 0},
	{"bgtz positive", itype(7, T0, 0, 0x10), 0x7fffffff, 0, 0, TAKEN, 0},
	{"bgtz zero", itype(7, T0, 0, 0x10), 0, 0, 0, NOT, 0},
	{"bgtzl negative", itype(23, T0, 0, 0x10), 0xffffffff, 0, 0, NOT, 0},
	{"bc1f condition clear", bc1(0, 0, 0x10), 0, 0, 0, TAKEN, 0},
	{"bc1f condition set", bc1(0, 0, 0x10), 0, 0, 1u << 23, NOT, 0},
	{"bc1t condition set", bc1(0, 1, 0x10), 0, 0, 1u << 23, TAKEN, 0},
	{"bc1fl", bc1(0, 2, 0x10), 0, 0, 0, TAKEN, 0},
	{"bc1tl clear", bc1(0, 3, 0x10), 0, 0, 0, NOT, 0},
	{"bc1t cc 2 reads bit 26", bc1(2, 1, 0x10), 0, 0, 1u << 26, TAKEN, 0},
	{"bc1t cc 2 ignores bit 23", bc1(2, 1, 0x10), 0, 0, 1u << 23, NOT, 0},
	{"other COP1 is no branch", itype(17, 4, T0, 0), 0, 0, 0, EPC, 0},
	{"an ALU instruction is no branch", itype(9, T0, T1, 4), 0, 0, 0, EPC, 0},
};

class BranchTarget : public testing::TestWithParam<branch_case> {};

TEST_P(BranchTarget, NextEpcAndLink)
{
	const branch_case &c = GetParam();
	// All other registers are zero, including register 0, which the compare-with-zero encodings
	// name in rt.
	u32 regs[32] = {};
	regs[T0] = c.t0;
	regs[T1] = c.t1;
	branch_outcome b = branch_target(c.insn, EPC, regs, c.fcr31);
	EXPECT_EQ(b.target, c.target);
	EXPECT_EQ(b.link, c.link);
}

// googletest accepts only letters, digits and underscores in parameter names and requires them to
// be unique, so two case names must not differ in punctuation alone.
std::string case_name(const testing::TestParamInfo<branch_case> &info)
{
	std::string s = info.param.name;
	// The cast to unsigned char matters because isalnum is undefined for negative char values.
	for (char &ch : s)
		if (!isalnum((unsigned char)ch))
			ch = '_';
	return s;
}

INSTANTIATE_TEST_SUITE_P(AllForms, BranchTarget, testing::ValuesIn(branch_cases), case_name);

// A plain TEST can share the fixture's name because the parameterized suite is registered with the
// AllForms prefix.
TEST(BranchTarget, JumpAtTheEndOfASegmentUsesTheNextSegment)
{
	// The delay slot of a jump in the last word of a 256 MiB segment lies in the next one.
	u32 regs[32] = {};
	// EPC + 4 is 0x10000000, which supplies the top four bits; 0x40 * 4 adds 0x100. Taking the
	// bits from EPC itself would give 0x00000100.
	branch_outcome b = branch_target(jtype(2, 0x40), 0x0ffffffc, regs, 0);
	EXPECT_EQ(b.target, 0x10000100u);
}

TEST(Ade, InstructionClasses)
{
	// Loads and stores such as 34 (lwl), 49 (lwc1) and 32 (lb) are expected to end as bus_error
	// instead of being emulated.
	struct {
		unsigned op;
		ade_op want;
	} cases[] = {
		{33, ade_op::load_half},  {37, ade_op::load_half_unsigned}, {35, ade_op::load_word},
		{41, ade_op::store_half}, {43, ade_op::store_word},         {34, ade_op::bus_error},
		{38, ade_op::bus_error},  {42, ade_op::bus_error},          {46, ade_op::bus_error},
		{49, ade_op::bus_error},  {57, ade_op::bus_error},          {61, ade_op::bus_error},
		{26, ade_op::bus_error},  {32, ade_op::bus_error},          {36, ade_op::bus_error},
		{0, ade_op::illegal},     {4, ade_op::illegal},             {15, ade_op::illegal},
		{47, ade_op::illegal},    {50, ade_op::illegal},            {63, ade_op::illegal},
	};
	// Only the opcode varies; registers and immediate stay fixed.
	for (auto &c : cases)
		EXPECT_EQ(classify_ade(itype(c.op, T0, T1, 1)), c.want) << "opcode " << c.op;
	EXPECT_EQ(ade_size(ade_op::load_half), 2u);
	EXPECT_EQ(ade_size(ade_op::load_half_unsigned), 2u);
	EXPECT_EQ(ade_size(ade_op::store_half), 2u);
	EXPECT_EQ(ade_size(ade_op::load_word), 4u);
	EXPECT_EQ(ade_size(ade_op::store_word), 4u);
}

TEST(Ade, LoadedValuesAreLittleEndianWithTheRightExtension)
{
	// Bit 15 of the first halfword, 0x9234, is set, so signed and unsigned loads must differ. The
	// whole word is 0xf6789234.
	const u8 bytes[4] = {0x34, 0x92, 0x78, 0xf6};
	// The same bytes through a host load: the host is little-endian like the device.
	u16 h;
	u32 w;
	memcpy(&h, bytes, 2);
	memcpy(&w, bytes, 4);
	// The s16 step makes the widening to s32 copy the sign bit; the final u32 matches the unsigned
	// result.
	EXPECT_EQ(ade_load_value(ade_op::load_half, bytes), (u32)(s32)(s16)h);
	EXPECT_EQ(ade_load_value(ade_op::load_half, bytes), 0xffff9234u);
	EXPECT_EQ(ade_load_value(ade_op::load_half_unsigned, bytes), 0x00009234u);
	EXPECT_EQ(ade_load_value(ade_op::load_word, bytes), w);
	// The largest positive halfword, whose clear sign bit must leave the upper half zero. The
	// array has just two bytes, so a halfword load must not read further.
	const u8 positive[2] = {0xff, 0x7f};
	EXPECT_EQ(ade_load_value(ade_op::load_half, positive), 0x00007fffu);
}

TEST(Ade, UserCodeReachesOnlyUserAddresses)
{
	// The program counter tells who made the access: one below 0x80000000 is user code, and the
	// same addresses are judged differently for each.
	const u32 user_pc = 0x00400000, kernel_pc = 0x80001000;
	EXPECT_TRUE(ade_access_ok(user_pc, 0x7ffffffb, 4));  // last byte 0x7ffffffe
	EXPECT_TRUE(ade_access_ok(user_pc, 0x7ffffffc, 4));  // last byte 0x7fffffff
	EXPECT_FALSE(ade_access_ok(user_pc, 0x7ffffffd, 4)); // last byte 0x80000000
	EXPECT_FALSE(ade_access_ok(user_pc, 0x7fffffff, 2));
	EXPECT_FALSE(ade_access_ok(user_pc, 0x80000001, 4));
	EXPECT_FALSE(ade_access_ok(user_pc, 0xffffffff, 2)); // wraps to 0
	// Kernel code may reach both halves of the address space, so the address refused to user code
	// above passes here.
	EXPECT_TRUE(ade_access_ok(kernel_pc, 0x80000001, 4));
	EXPECT_TRUE(ade_access_ok(kernel_pc, 0x00000003, 4));
}
} // namespace
