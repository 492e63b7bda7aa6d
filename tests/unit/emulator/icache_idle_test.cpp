// Coherent versus strict instruction-cache mode, and the idle jump: skipping a spin must leave
// the machine exactly where running it would have.
#include <gtest/gtest.h>

#include "rig.h"

namespace {

using namespace mips;
using emu_test::code_base;
using emu_test::Rig;

// Runs "addiu s0, zero, 1" at 0x80002000, overwrites it with "addiu s0, zero, 2", optionally
// invalidates the instruction cache line, and runs it again; the result is s1*16 + s0.
uint32_t rewrite_and_rerun(bool strict, int cache_op) {
  Rig rig(strict);
  rig.put(0x80002000, {addiu(s0, zero, 1), jr(ra), nop()});
  std::vector<uint32_t> code = {
      jal(0x80002000), nop(), or_(s1, s0, zero),
      lui(t0, 0x8000), ori(t0, t0, 0x2000), lui(t1, addiu(s0, zero, 2) >> 16),
      ori(t1, t1, addiu(s0, zero, 2) & 0xFFFF), sw(t1, 0, t0)};
  if (cache_op >= 0) code.push_back(cache(cache_op, 0, t0));
  code.insert(code.end(), {jal(0x80002000), nop()});
  rig.load(code);
  EXPECT_EQ(rig.run(), emu::stop_restart);
  return rig.m.cpu.r[s1] * 16 + rig.m.cpu.r[s0];
}

TEST(ICache, CoherentModeSeesStoresAtOnce) { EXPECT_EQ(rewrite_and_rerun(false, -1), 0x12u); }

TEST(ICache, StrictModeKeepsTheOldInstructionUntilInvalidated) {
  EXPECT_EQ(rewrite_and_rerun(true, -1), 0x11u);
  EXPECT_EQ(rewrite_and_rerun(true, 0x10), 0x12u);  // hit invalidate
  EXPECT_EQ(rewrite_and_rerun(true, 0x00), 0x12u);  // index invalidate (a KSEG0 address)
  EXPECT_EQ(rewrite_and_rerun(true, 0x15), 0x11u);  // a data-cache operation does not help
}

TEST(ICache, CoherentModeFollowsAStoreIntoTheRunningPage) {
  // The store rewrites the instruction two words after itself.
  Rig rig;
  rig.load({lui(t0, 0x8000), ori(t0, t0, 0x1014), lui(t1, addiu(s0, zero, 7) >> 16),
            ori(t1, t1, addiu(s0, zero, 7) & 0xFFFF), sw(t1, 0, t0), addiu(s0, zero, 3)});
  ASSERT_EQ(rig.run(), emu::stop_restart);
  EXPECT_EQ(rig.m.cpu.r[s0], 7u);
}

TEST(ICache, CoherentModeAfterManyDataStoresIntoTheCodePage) {
  // 200 stores to a data word in the code's own page, then a store over an instruction that
  // runs right after: it must run as rewritten.
  Rig rig;
  rig.load({lui(t0, 0x8000), ori(t0, t0, 0x1800), addiu(t2, zero, 200),
            sw(t2, 0, t0), addiu(t2, t2, -1), bne(t2, zero, -3), nop(),
            lui(t0, 0x8000), ori(t0, t0, 0x1034), lui(t1, addiu(s0, zero, 7) >> 16),
            ori(t1, t1, addiu(s0, zero, 7) & 0xFFFF), sw(t1, 0, t0), nop(), addiu(s0, zero, 3)});
  ASSERT_EQ(rig.run(), emu::stop_restart);
  EXPECT_EQ(rig.m.cpu.r[s0], 7u);
}

// A timer program: each interrupt counts, records Count and EPC, re-arms Compare 1000 counts
// ahead; after 12 ticks it ends. The main loop first spins on the tick count, which only the
// handler writes, then on a plain branch to itself.
void load_timer_program(Rig& rig) {
  rig.put(0x80000180, {
      lui(k0, 0x8000), lw(k1, 0x3000, k0), addiu(k1, k1, 1), sw(k1, 0x3000, k0),
      mfc0(t8, emu::cp0reg::Count), sw(t8, 0x3004, k0), mfc0(t9, emu::cp0reg::EPC),
      sw(t9, 0x3008, k0), addiu(t8, t8, 1000), mtc0(t8, emu::cp0reg::Compare),
      addiu(t9, zero, 12), beq(k1, t9, 2), nop(), eret(),
      lui(k0, 0xBFC0), jr(k0), nop()});
  rig.load({mfc0(t0, emu::cp0reg::Count), addiu(t0, t0, 300), mtc0(t0, emu::cp0reg::Compare),
            lui(t1, 0x1000), ori(t1, t1, 0x8001), mtc0(t1, emu::cp0reg::Status),  // CU0 IM7 IE
            lui(s0, 0x8000),
            lw(t2, 0x3000, s0), beq(t2, zero, -2), nop(),  // spin until the first tick
            beq(zero, zero, -1), nop()});
}

TEST(Idle, JumpingOverTheSpinChangesNothingButHostTime) {
  Rig fast, slow;
  load_timer_program(fast);
  load_timer_program(slow);
  slow.m.cpu.set_idle_detection(false);
  ASSERT_EQ(fast.run(100'000'000), emu::stop_restart);
  ASSERT_EQ(slow.run(100'000'000), emu::stop_restart);
  EXPECT_GT(fast.m.cpu.stats.idle_jumps, 0u);
  EXPECT_EQ(slow.m.cpu.stats.idle_jumps, 0u);
  EXPECT_EQ(fast.m.cpu.icount, slow.m.cpu.icount);
  EXPECT_EQ(fast.peek(0x80003000), 12u);
  for (uint32_t a = 0x80003000; a < 0x80003010; a += 4) EXPECT_EQ(fast.peek(a), slow.peek(a));
  for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                23, 24, 25, 26, 27, 28, 29, 30, 31, 33, 34}) {
    EXPECT_EQ(fast.m.cpu.r[i], slow.m.cpu.r[i]) << "register " << i;
  }
  EXPECT_EQ(fast.m.cpu.read_cp0(emu::cp0reg::Random), slow.m.cpu.read_cp0(emu::cp0reg::Random));
}

TEST(Idle, ASpinWithInterruptsMaskedIsReported) {
  Rig rig;
  rig.load({lui(s0, 0x8000), lw(t2, 0x3010, s0), beq(t2, zero, -2), nop()});
  EXPECT_EQ(rig.run(), emu::stop_idle);
  EXPECT_EQ(rig.m.cpu.idle_period, 3u);
  EXPECT_LT(rig.m.cpu.icount, 2000u);
}

TEST(Idle, LoopsThatChangeSomethingAreNotSpins) {
  const std::vector<std::vector<uint32_t>> loops = {
      {addiu(t0, t0, 1), beq(zero, zero, -2), nop()},             // a register changes
      {sw(t0, 0x3010, s0), beq(zero, zero, -2), nop()},           // a store
      {lw(t2, 0, s1), beq(zero, zero, -2), nop()},                // a device read (UART RBR)
      {mfc0(t0, emu::cp0reg::Count), beq(zero, zero, -2), nop()}, // the clock
  };
  for (size_t i = 0; i < loops.size(); ++i) {
    SCOPED_TRACE(i);
    Rig rig;
    std::vector<uint32_t> code = {lui(s0, 0x8000), lui(s1, 0xAA00), ori(s1, s1, 0x8680)};
    code.insert(code.end(), loops[i].begin(), loops[i].end());
    rig.load(code);
    EXPECT_EQ(rig.run(200'000), 0u);
    EXPECT_EQ(rig.idle_stops, 0);
  }
}

}  // namespace
