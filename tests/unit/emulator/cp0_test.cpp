// CP0 register rules: what reads back, Random, Count/Compare, and the TLB instructions.
#include <gtest/gtest.h>

#include "rig.h"

namespace {

using namespace mips;
using emu::cp0reg::Cause;
using emu::cp0reg::Compare;
using emu::cp0reg::Config;
using emu::cp0reg::Context;
using emu::cp0reg::EntryHi;
using emu::cp0reg::EntryLo0;
using emu::cp0reg::Index;
using emu::cp0reg::PRId;
using emu::cp0reg::Random;
using emu::cp0reg::Status;
using emu::cp0reg::Wired;
using emu_test::code_base;
using emu_test::Rig;

TEST(Cp0, WritableBitsReadBack) {
  Rig rig;
  emu::Cpu& cpu = rig.m.cpu;
  const struct {
    int reg;
    uint32_t written, read;
  } cases[] = {
      {Status, 0xFFFFFFFF, 0xF440FFFF},  // IE EXL ERL KSU UX SX KX IM BEV FR CU0-3
      {Cause, 0xFFFFFFFF, 0x00000300},   // only the software interrupt bits
      {Config, 0xFFFFFFF8, 0x000208C0},  // only K0
      {Config, 0x00000002, 0x000208C2},
      {EntryHi, 0xFFFFFFFF, 0xFFFFE0FF},
      {EntryLo0, 0xFFFFFFFF, 0x3FFFFFFF},
      {Context, 0xFFFFFFFF, 0xFE000000},  // BadVPN2 is the hardware's
      {Index, 0xFFFFFFFF, 0x0000001F},
      {PRId, 0x12345678, 0x00000C60},
  };
  for (const auto& c : cases) {
    cpu.write_cp0(c.reg, c.written);
    EXPECT_EQ(cpu.read_cp0(c.reg), c.read) << "register " << c.reg;
  }
}

TEST(Cp0, RandomStaysBetweenWiredAnd31) {
  // Each tlbwr uses Random and steps it down; below Wired it starts at 31 again.
  Rig rig;
  std::vector<uint32_t> code = {addiu(t0, zero, 29), mtc0(t0, Wired)};
  for (int reg = s0; reg <= s6; ++reg) code.insert(code.end(), {mfc0(reg, Random), tlbwr()});
  code.insert(code.end(), {mtc0(t0, Wired), mfc0(s7, Random), mtc0(zero, Wired)});
  for (int i = 0; i < 40; ++i) code.push_back(tlbwr());
  code.push_back(mfc0(t1, Random));
  rig.load(code);
  ASSERT_EQ(rig.run(), emu::stop_restart);
  const emu::Cpu& cpu = rig.m.cpu;
  const uint32_t want[] = {31, 30, 29, 31, 30, 29, 31};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(cpu.r[s0 + i], want[i]) << i;
  EXPECT_EQ(cpu.r[s7], 31u);  // a Wired write resets it
  EXPECT_EQ(cpu.r[t1], 31u - 40u % 32u);
}

TEST(Cp0, CountIsAnEighthOfTheInstructions) {
  Rig rig;
  // Count := 50 by the instruction at icount 1001, read by the one at icount 1039.
  std::vector<uint32_t> code(1000, nop());
  code.push_back(addiu(t1, zero, 50));
  code.push_back(mtc0(t1, 9));
  code.insert(code.end(), 37, nop());
  code.push_back(mfc0(t0, 9));
  rig.load(code);
  ASSERT_EQ(rig.run(), emu::stop_restart);
  EXPECT_EQ(rig.m.cpu.r[t0], 50u + (1039u >> 3) - (1001u >> 3));
}

TEST(Cp0, CompareMatchRaisesIp7AndAWriteClearsIt) {
  Rig rig;
  emu::Cpu& cpu = rig.m.cpu;
  cpu.write_cp0(emu::cp0reg::Count, 100);
  cpu.write_cp0(Compare, 103);
  EXPECT_EQ(cpu.timer_at() - cpu.icount, 3u * 8);
  cpu.icount = cpu.timer_at();
  cpu.fire_timer();
  EXPECT_EQ(cpu.read_cp0(emu::cp0reg::Count), 103u);
  EXPECT_TRUE(cpu.read_cp0(Cause) & emu::cause_ip7);
  cpu.write_cp0(Compare, 0);
  EXPECT_FALSE(cpu.read_cp0(Cause) & emu::cause_ip7);
  // Compare equal to Count matches only after Count wraps.
  cpu.write_cp0(Compare, cpu.read_cp0(emu::cp0reg::Count));
  EXPECT_EQ(cpu.timer_at() - cpu.icount, uint64_t{1} << 35);
}

TEST(Cp0, TlbInstructions) {
  Rig rig;
  emu::Cpu& cpu = rig.m.cpu;
  rig.load({
      lui(t0, 0x0040), ori(t0, t0, 0x0007), mtc0(t0, EntryHi),
      lui(t1, 0x0001), mtc0(t1, EntryLo0), mtc0(t1, 3),  // PFN 0x400 (physical 0x100000)
      addiu(t2, zero, 0x1800), mtc0(t2, 5),
      addiu(t3, zero, 12), mtc0(t3, Index), tlbwi(),
      mtc0(zero, EntryHi), tlbp(), mfc0(s0, Index),        // miss: ASID 0, not global
      mtc0(t0, EntryHi), tlbp(), mfc0(s1, Index),          // hit: entry 12
      mtc0(zero, EntryHi), mtc0(zero, EntryLo0), tlbr(),   // read entry 12 back
      mfc0(s2, EntryHi), mfc0(s3, EntryLo0), mfc0(s4, 5),
  });
  ASSERT_EQ(rig.run(), emu::stop_restart);
  EXPECT_EQ(cpu.r[s0], 0x80000000u);
  EXPECT_EQ(cpu.r[s1], 12u);
  EXPECT_EQ(cpu.r[s2], 0x00400007u);
  EXPECT_EQ(cpu.r[s3], 0x00010000u);
  EXPECT_EQ(cpu.r[s4], 0x1800u);
}

}  // namespace
