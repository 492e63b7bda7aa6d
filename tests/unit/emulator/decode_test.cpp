// The decoder: operations and fields for the MIPS II set, and every encoding the device lacks
// classed as reserved or as coprocessor-unusable with the right unit.
#include <gtest/gtest.h>

#include "decode.h"
#include "mips_asm.h"

namespace {

using emu::Op;
using namespace mips;

struct Case {
  uint32_t word;
  Op op;
  int rs, rt, rd;
  uint32_t imm;
};

TEST(Decode, FieldsOfTheIntegerSet) {
  const Case cases[] = {
      {0x00000000, Op::SLL, 0, 0, 0, 0},
      {sll(t0, t1, 31), Op::SLL, 0, t1, t0, 31},
      {addiu(v0, sp, -4), Op::ADDIU, sp, v0, 0, 0xFFFFFFFC},
      {andi(t0, t1, 0x8001), Op::ANDI, t1, t0, 0, 0x8001},  // zero-extended
      {ori(t0, t1, 0xFFFF), Op::ORI, t1, t0, 0, 0xFFFF},
      {lui(t0, 0x8001), Op::LUI, 0, t0, 0, 0x80010000},
      {beq(a0, a1, -1), Op::BEQ, a0, a1, 0, 0xFFFFFFFC},     // byte offset
      {bnel(a0, zero, 3), Op::BNEL, a0, 0, 0, 12},
      {bltzal(s0, 2), Op::BLTZAL, s0, 16, 0, 8},
      {bgezall(s0, -2), Op::BGEZALL, s0, 19, 0, 0xFFFFFFF8},
      {j(0x80401234 & 0x0FFFFFFC), Op::J, 0, 0, 0, 0x00401234},
      {jalr(ra, t9), Op::JALR, t9, 0, ra, 0},
      {lw(t0, -8, sp), Op::LW, sp, t0, 0, 0xFFFFFFF8},
      {swr(t0, 3, a0), Op::SWR, a0, t0, 0, 3},
      {teq(a0, zero), Op::TEQ, a0, 0, 0, 0},
      {i_type(1, a0, 12, 5), Op::TEQI, a0, 12, 0, 5},
      {i_type(1, a0, 9, -1), Op::TGEIU, a0, 9, 0, 0xFFFFFFFF},
      {syscall() | (0x12345 << 6), Op::SYSCALL, 0, 0, 0, 0x12345},
      {0x0000000F, Op::NOP, 0, 0, 0, 0},  // sync
      {mfc0(t0, 12), Op::MFC0, 0, t0, 12, 0},
      {mtc0(t0, 11), Op::MTC0, 4, t0, 11, 0},
      {cache(0x15, 16, a0), Op::CACHE, a0, 0x15, 0, 16},
      {tlbwr(), Op::TLBWR, 16, 0, 0, 0},
      {eret(), Op::ERET, 16, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << c.word);
    const emu::Decoded d = emu::decode(c.word);
    EXPECT_EQ(d.op, c.op) << emu::op_name(d.op);
    EXPECT_EQ(d.rs, c.rs);
    EXPECT_EQ(d.rt, c.rt);
    EXPECT_EQ(d.rd, c.rd);
    EXPECT_EQ(d.imm, c.imm);
  }
}

TEST(Decode, EncodingsTheDeviceLacksAreReserved) {
  const uint32_t reserved[] = {
      0xC0850000,  // ll
      0xE0850000,  // sc
      0xD0850000,  // lld
      0xF0850000,  // scd
      0xDC850000,  // ld
      0xFC850000,  // sd
      0x9C850000,  // lwu
      0x64850001,  // daddiu
      0x60850001,  // daddi
      0x68850000,  // ldl
      0xB0850000,  // sdl
      0x0000003C,  // dsll32
      0x0085202D,  // daddu
      0x0085200B,  // movn
      0x00000028,  // the VR4121's madd16
      0x70851002,  // mul (MIPS32)
      0x74000000,  // jalx
      0x7C000000,  // special3
      0x04A50000,  // regimm rt 5
      0x00000005,  // special funct 5
  };
  for (uint32_t w : reserved) {
    EXPECT_EQ(emu::decode(w).op, Op::RI) << std::hex << w;
  }
  // Coprocessor 0 encodings other than mfc0/mtc0/tlb*/eret: reserved in kernel mode.
  const uint32_t cp0_reserved[] = {0x42000020 /* wait */, 0x42000021 /* standby */,
                                   0x40200000 /* dmfc0 */, 0x41000000 /* bc0f */};
  for (uint32_t w : cp0_reserved) EXPECT_EQ(emu::decode(w).op, Op::CP0_RI) << std::hex << w;
}

TEST(Decode, CoprocessorInstructionsNameTheirUnit) {
  const struct {
    uint32_t word;
    int unit;
  } cases[] = {
      {0x44020000, 1},  // mfc1
      {0x46000000, 1},  // add.s
      {0xC4A00000, 1},  // lwc1
      {0xD4A00000, 1},  // ldc1
      {0xE4A00000, 1},  // swc1
      {0xF4A00000, 1},  // sdc1
      {0x48000000, 2},  // cop2
      {0xC8A00000, 2},  // lwc2
      {0xD8A00000, 2},  // ldc2
      {0xE8A00000, 2},  // swc2
      {0xF8A00000, 2},  // sdc2
      {0x4C000000, 3},  // cop3
      {0xCCA00000, 3},  // lwc3
      {0xECA00000, 3},  // swc3
  };
  for (const auto& c : cases) {
    const emu::Decoded d = emu::decode(c.word);
    EXPECT_EQ(d.op, Op::CPU) << std::hex << c.word;
    EXPECT_EQ(d.rt, c.unit) << std::hex << c.word;
  }
}

TEST(Decode, DisassemblyNamesOperandsAndTargets) {
  EXPECT_EQ(emu::disassemble(addiu(sp, sp, -32), 0x80001000), "addiu sp,sp,-32");
  EXPECT_EQ(emu::disassemble(beq(a0, zero, -1), 0x80001010), "beq a0,zero,0x80001010");
  EXPECT_EQ(emu::disassemble(jal(0x80002000), 0x80001000), "jal 0x80002000");
  EXPECT_EQ(emu::disassemble(lw(ra, 28, sp), 0), "lw ra,28(sp)");
  EXPECT_EQ(emu::disassemble(0, 0), "nop");
  EXPECT_EQ(emu::disassemble(0xC0850000, 0), "(reserved)");
}

}  // namespace
