// Decoding the code of break and trap instructions into the signal they raise.
#include <asm/traps.h>

#include <gtest/gtest.h>

namespace {
// Encodings written out by hand: SPECIAL (opcode 0) with rs, rt, the 10-bit code at bit 6 and
// the function; REGIMM (opcode 1) immediate traps with rs, the operation in rt and a 16-bit
// immediate.
constexpr u32 reg_trap(unsigned funct, unsigned rs, unsigned rt, unsigned code)
{
	return rs << 21 | rt << 16 | code << 6 | funct;
}
constexpr u32 imm_trap(unsigned op, unsigned rs, u16 imm)
{
	return 1u << 26 | rs << 21 | op << 16 | imm;
}
constexpr u32 brk(unsigned code)
{
	return code << 16 | 0x0d;
}
constexpr unsigned TEQ = 0x34, TNE = 0x36, TGE = 0x30;
constexpr unsigned TEQI = 12, TNEI = 14;
constexpr unsigned T0 = 8, T1 = 9, ZERO = 0;

TEST(TrapCode, RegisterFormsCarryTheirCode)
{
	// The compiler's divide-by-zero check: teq $t0, $zero, 7.
	u32 insn = reg_trap(TEQ, T0, ZERO, 7);
	ASSERT_EQ(insn, 0x010001f4u);
	EXPECT_EQ(trap_code(insn), 7);
	trap_signal s = break_trap_signal(trap_code(insn));
	EXPECT_EQ(s.signo, 8);
	EXPECT_EQ(s.si_code, 0x30001);

	// Overflow check with registers other than zero: the registers do not enter the code.
	insn = reg_trap(TNE, T0, T1, 6);
	EXPECT_EQ(trap_code(insn), 6);
	s = break_trap_signal(trap_code(insn));
	EXPECT_EQ(s.signo, 8);
	EXPECT_EQ(s.si_code, 0x30002);

	EXPECT_EQ(trap_code(reg_trap(TGE, T0, T1, 0x3ff)), 0x3ff);
	EXPECT_EQ(break_trap_signal(trap_code(reg_trap(TGE, T0, T1, 0))).signo, 5);
}

TEST(TrapCode, ImmediateFormsGiveSigtrap)
{
	// An immediate of 7 is not a code.
	for (u32 insn : {imm_trap(TEQI, T0, 7), imm_trap(TNEI, T1, 6)}) {
		trap_signal s = break_trap_signal(trap_code(insn));
		EXPECT_EQ(s.signo, 5) << std::hex << insn;
		EXPECT_EQ(s.si_code, 0);
	}
}

TEST(BreakCode, CodesSixAndSevenAreArithmeticErrors)
{
	struct Case {
		unsigned code;
		int signo, si_code;
	} cases[] = {{6, 8, 0x30002}, {7, 8, 0x30001}, {0, 5, 0}, {5, 5, 0}, {0x3ff, 5, 0}};
	for (const Case &c : cases) {
		trap_signal s = break_trap_signal((int)break_code(brk(c.code)));
		EXPECT_EQ(s.signo, c.signo) << "break " << c.code;
		EXPECT_EQ(s.si_code, c.si_code) << "break " << c.code;
	}
}
} // namespace
