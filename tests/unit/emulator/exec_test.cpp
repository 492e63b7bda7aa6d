// Executing instructions: results that differential testing pins down (unaligned words,
// division by zero), branch-likely and links, and the exception rules: codes, vectors, EPC and
// BD in delay slots, EXL nesting, TLB exception registers, user-mode restrictions, bus errors,
// interrupt gating.
#include <gtest/gtest.h>

#include "rig.h"

namespace {

using namespace mips;
using emu::Cpu;
using emu_test::code_base;
using emu_test::Rig;

// An unmapped KSEG0 address, so programs reach it without a TLB entry. Its low half has bit 15
// set, so it must be built with lui and ori: addiu would sign-extend 0x8000 and give 0x7FFF8000.
constexpr uint32_t data_base = 0x80008000;

// What an exception left behind, gathered after the run so that the tests can compare plain
// values. code is the exception code field of Cause, and epc names the branch, not the slot, when
// bd is true.
struct Outcome {
  int code;
  uint32_t epc;
  bool bd;
  uint32_t badvaddr;
  int vector;  // 1 refill, 2 general
};

// The vector comes from k1, not from a CP0 register: the code at each vector leaves its number
// there before it ends the run. Programs under test must therefore keep k1 untouched, and 0 in it
// means that no exception was taken.
Outcome outcome(const Cpu& cpu) {
  return {static_cast<int>((cpu.cause >> 2) & 31), cpu.epc, (cpu.cause & emu::cause_bd) != 0,
          cpu.badvaddr, static_cast<int>(cpu.r[k1])};
}

TEST(Exec, UnalignedWordAccessesAsQemuDoes) {
  // Expected words from qemu-mipsel: memory word 0x44332211, register 0xAABBCCDD.
  const uint32_t lwl_want[] = {0x11BBCCDD, 0x2211CCDD, 0x332211DD, 0x44332211};
  // In little-endian order, lwl at offset b fills the top of the register with bytes 0 to b, and
  // lwr fills the bottom with bytes b to 3. With b = 1, lwl puts 0x2211 above the old 0xCCDD,
  // while lwr puts 0x443322 below the old 0xAA.
  const uint32_t lwr_want[] = {0x44332211, 0xAA443322, 0xAABB4433, 0xAABBCC44};
  const uint32_t swl_want[] = {0x443322AA, 0x4433AABB, 0x44AABBCC, 0xAABBCCDD};
  // The stores mirror the loads: swl writes the register's top b + 1 bytes to bytes 0 to b, and
  // swr writes its low 4 - b bytes from byte b upwards. With b = 1, swr stores 0xBBCCDD and keeps
  // the memory byte 0x11, giving 0xBBCCDD11.
  const uint32_t swr_want[] = {0xAABBCCDD, 0xBBCCDD11, 0xCCDD2211, 0xDD332211};
  for (int b = 0; b < 4; ++b) {
    Rig rig;
    rig.poke(data_base, 0x44332211);
    // Each store gets a word of its own, at +16 and +32, so that neither sees the other's result
    // and the loads at +0 read the original pattern.
    for (int k = 1; k <= 2; ++k) rig.poke(data_base + 16 * k, 0x44332211);
    // t0 and t1 are preset from s0 because lwl and lwr replace just part of the register; the
    // bytes that survive are half of what is checked.
    rig.load({lui(a0, data_base >> 16), ori(a0, a0, data_base & 0xFFFF), lui(s0, 0xAABB),
              ori(s0, s0, 0xCCDD), or_(t0, s0, zero), lwl(t0, b, a0), or_(t1, s0, zero),
              lwr(t1, b, a0), swl(s0, 16 + b, a0), swr(s0, 32 + b, a0)});
    ASSERT_EQ(rig.run(), emu::stop_restart);
    EXPECT_EQ(rig.m.cpu.r[t0], lwl_want[b]) << "lwl at +" << b;
    EXPECT_EQ(rig.m.cpu.r[t1], lwr_want[b]) << "lwr at +" << b;
    EXPECT_EQ(rig.peek(data_base + 16), swl_want[b]) << "swl at +" << b;
    EXPECT_EQ(rig.peek(data_base + 32), swr_want[b]) << "swr at +" << b;
  }
}

TEST(Exec, DivisionByZeroLeavesWhatQemuLeaves) {
  Rig rig;
  // Dividing by zero gives the dividend as quotient and 0 as remainder, for div and divu alike. HI
  // is preset to a nonzero value, so the 0 read back shows that the division wrote it. The last
  // pair is the signed overflow case: 0x80000000 / -1 does not fit, and leaves LO = 0x80000000 and
  // HI = 0.
  rig.load({lui(t0, 0x1234), ori(t0, t0, 0x5678), mthi(t0), mtlo(t0), div_(t0, zero), mfhi(s0),
            mflo(s1), addiu(t1, zero, -7), divu(t1, zero), mfhi(s2), mflo(s3), lui(t2, 0x8000),
            addiu(t3, zero, -1), div_(t2, t3), mfhi(s4), mflo(s5)});
  ASSERT_EQ(rig.run(), emu::stop_restart);
  const Cpu& cpu = rig.m.cpu;
  EXPECT_EQ(cpu.r[s0], 0u);
  EXPECT_EQ(cpu.r[s1], 0x12345678u);
  EXPECT_EQ(cpu.r[s2], 0u);
  EXPECT_EQ(cpu.r[s3], 0xFFFFFFF9u);
  EXPECT_EQ(cpu.r[s4], 0u);
  EXPECT_EQ(cpu.r[s5], 0x80000000u);
}

TEST(Exec, BranchLikelyAnnulsTheDelaySlotOnlyWhenNotTaken) {
  Rig rig;
  // Offsets count words from the delay slot. The beql at index 2 with offset 2 lands on index 5,
  // the bltzal, and so skips the write to t2. The bgezall at index 7 lands on index 10, just past
  // this program, and skips the write to t4.
  rig.load({bnel(zero, zero, 1), addiu(t0, zero, 1),  // not taken: slot annulled
            beql(zero, zero, 2), addiu(t1, zero, 1),  // taken: slot runs
            addiu(t2, zero, 1),                       // skipped by the taken branch
            bltzal(zero, 1), addiu(t3, zero, 1),      // not taken, links, slot runs
            bgezall(zero, 2), nop(), addiu(t4, zero, 1)});
  ASSERT_EQ(rig.run(), emu::stop_restart);
  const Cpu& cpu = rig.m.cpu;
  EXPECT_EQ(cpu.r[t0], 0u);
  EXPECT_EQ(cpu.r[t1], 1u);
  EXPECT_EQ(cpu.r[t2], 0u);
  EXPECT_EQ(cpu.r[t3], 1u);
  EXPECT_EQ(cpu.r[t4], 0u);
  // The untaken bltzal also linked, with index 7 as its return address, and bgezall then overwrote
  // that. A link points past the delay slot, hence the 8.
  EXPECT_EQ(cpu.r[ra], code_base + 7 * 4 + 8);  // the last link: bgezall at index 7
}

TEST(Exec, EpcAndBdInAndOutOfDelaySlots) {
  std::vector<uint32_t> page_end(1023, nop());  // a branch in the last word of its page
  // The jal is word 1023, at the page's last address, so its slot has to be fetched from the
  // following page. The trap in the slot ends the run before the jump target is reached, so
  // nothing needs to be placed there.
  page_end.insert(page_end.end(), {jal(code_base + 0x2000), teq(zero, zero)});
  const struct {
    const char* what;
    std::vector<uint32_t> code;
    // Codes used here: 8 is a system call, 9 a breakpoint and 13 a trap.
    int code_expected;
    uint32_t epc;
    bool bd;
  } cases[] = {
      {"not in a delay slot", {nop(), syscall()}, 8, code_base + 4, false},
      {"a not-taken branch's slot", {nop(), bne(zero, zero, 5), break_(7)}, 9, code_base + 4, true},
      {"slot in the next page", page_end, 13, code_base + 1023 * 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.load(c.code);
    ASSERT_EQ(rig.run(), emu::stop_restart);
    const Outcome o = outcome(rig.m.cpu);
    EXPECT_EQ(o.code, c.code_expected);
    EXPECT_EQ(o.epc, c.epc);
    EXPECT_EQ(o.bd, c.bd);
    EXPECT_EQ(o.vector, 2);
    if (c.code_expected == 13) {
      // The jal writes its link before the slot executes, so ra is set although the slot trapped:
      // index 1023 plus two words is 1025.
      EXPECT_EQ(rig.m.cpu.r[ra], code_base + 1025 * 4);
    }
  }
}

TEST(Exec, ExceptionWithExlSetKeepsEpcAndTakesTheGeneralVector) {
  Rig rig;
  // A recognisable EPC is planted first. With EXL already set, the TLB miss must not overwrite it,
  // nor set BD despite the delay slot.
  rig.m.cpu.epc = 0x12345678;
  rig.load({addiu(t0, zero, 0x2 /* EXL */), mtc0(t0, emu::cp0reg::Status), lui(t1, 0x0040),
            bne(zero, zero, 0), lw(t2, 0, t1)});  // a TLB miss in a delay slot
  ASSERT_EQ(rig.run(), emu::stop_restart);
  const Outcome o = outcome(rig.m.cpu);
  EXPECT_EQ(o.code, 2);
  // With EXL clear the same miss would take the refill vector, 1. BadVAddr is still updated below,
  // unlike EPC.
  EXPECT_EQ(o.vector, 2);
  EXPECT_EQ(o.epc, 0x12345678u);
  EXPECT_FALSE(o.bd);
  EXPECT_EQ(o.badvaddr, 0x00400000u);
}

TEST(Exec, TlbRefillInvalidAndModified) {
  // Entry 0 maps 0x00400000 (valid, clean) and 0x00401000 (invalid), ASID 5, non-global.
  const std::vector<uint32_t> setup = {
      lui(t0, 0x0040), ori(t0, t0, 5), mtc0(t0, emu::cp0reg::EntryHi),
      lui(t1, 0), ori(t1, t1, (0x9000 >> 10) << 6 | 0x1A),  // PFN of 0x9000, C=3, V
      mtc0(t1, emu::cp0reg::EntryLo0), mtc0(zero, emu::cp0reg::EntryLo1),
      addiu(t2, zero, 0x1800), mtc0(t2, emu::cp0reg::PageMask), mtc0(zero, emu::cp0reg::Index),
      tlbwi(), lui(t3, 0xFE00), mtc0(t3, emu::cp0reg::Context)};
  const struct {
    const char* what;
    uint32_t insn;
    uint32_t vaddr;
    // A miss, where no entry matches, goes to the refill vector. An entry that matches but is
    // invalid, or is clean on a store, goes to the general one. Code 1 is a store to a clean page,
    // 2 a failed load and 3 a failed store.
    int code, vector;
  } cases[] = {
      {"refill on load", lw(t5, 0, s0), 0x00402000, 2, 1},
      {"refill on store", sw(t5, 0, s0), 0x7FFFE000, 3, 1},
      {"invalid odd page", lw(t5, 4, s0), 0x00401000, 2, 2},
      {"store to a clean page", sw(t5, 8, s0), 0x00400000, 1, 2},
      {"mapped kernel segment", lw(t5, 0, s0), 0xC0001000, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    std::vector<uint32_t> code = setup;
    // Takes the instruction's own offset off the wanted address, so that the access lands exactly
    // on vaddr. For the invalid odd page, 0x00401000 - 4 gives a base of 0x00400FFC, which lies in
    // the even page: translation must use the sum, not the base. The offsets must be non-negative,
    // since the low 16 bits are subtracted unsigned.
    const uint32_t base = c.vaddr - (c.insn & 0xFFFF);
    code.insert(code.end(), {lui(s0, base >> 16), ori(s0, s0, base & 0xFFFF), c.insn});
    rig.load(code);
    ASSERT_EQ(rig.run(), emu::stop_restart);
    const Cpu& cpu = rig.m.cpu;
    const Outcome o = outcome(cpu);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.vector, c.vector);
    EXPECT_EQ(o.badvaddr, c.vaddr);
    // The access under test is the last word of the program, so EPC must name it.
    EXPECT_EQ(o.epc, code_base + 4 * (code.size() - 1));
    // Context: PTEBase kept, BadVAddr bits 11-31 in bits 4-24. EntryHi: VPN2 and the ASID.
    EXPECT_EQ(cpu.context, 0xFE000000u | ((c.vaddr >> 11) << 4));
    // Both pages of a pair share one VPN2: a fault at 0x00401000 leaves 0x00400005 in EntryHi. For
    // 0x00402000, Context becomes 0xFE008040.
    EXPECT_EQ(cpu.entryhi, (c.vaddr & 0xFFFFE000u) | 5u);
  }
}

// Kernel code that maps VA 0x00400000 (ASID 0) to the user code at 0x80003000 and data at
// 0x80004000 on the odd page, then erets to it in user mode.
void run_user(Rig& rig, std::vector<uint32_t> user) {
  // The low bits 0x1E mark each page valid and writable, with cache attribute 3 and not global, so
  // ASID 0 in EntryHi has to match. Status gets user mode together with EXL: EXL keeps the
  // processor in kernel mode until eret clears it, so the eret itself is still permitted.
  rig.load({lui(t0, 0x0040), mtc0(t0, emu::cp0reg::EntryHi), ori(t1, zero, (0x3000 >> 10) << 6 | 0x1E),
            mtc0(t1, emu::cp0reg::EntryLo0), ori(t1, zero, (0x4000 >> 10) << 6 | 0x1E),
            mtc0(t1, emu::cp0reg::EntryLo1), addiu(t2, zero, 0x1800),
            mtc0(t2, emu::cp0reg::PageMask), mtc0(zero, emu::cp0reg::Index), tlbwi(),
            mtc0(t0, emu::cp0reg::EPC), addiu(t3, zero, 0x12 /* KSU user, EXL */),
            mtc0(t3, emu::cp0reg::Status), eret()});
  const std::vector<uint32_t> end = Rig::ending(0);
  user.insert(user.end(), end.begin(), end.end());
  // Written through KSEG0, but executed through the TLB: word i of the user code runs at
  // 0x00400000 + 4 * i, which is the address the tests expect in EPC.
  rig.put(0x80003000, user);
}

TEST(Exec, UserModeRestrictions) {
  const struct {
    const char* what;
    std::vector<uint32_t> code;
    // ce is the coprocessor unit reported in Cause, compared just for code 11; badvaddr is
    // compared just for the address errors, 4 and 5. Elsewhere the table's 0 is a filler.
    int code_expected, ce;
    uint32_t epc;
    bool bd;
    uint32_t badvaddr;
  } cases[] = {
      {"kernel segment load", {lui(t0, 0x8000), lw(t1, 0, t0)}, 4, 0, 0x00400004, false, 0x80000000},
      {"kernel segment store", {lui(t0, 0xA000), sb(t1, 3, t0)}, 5, 0, 0x00400004, false, 0xA0000003},
      {"mfc0", {mfc0(t0, 12)}, 11, 0, 0x00400000, false, 0},
      {"cache", {cache(0x10, 0, zero)}, 11, 0, 0x00400000, false, 0},
      {"eret", {eret()}, 11, 0, 0x00400000, false, 0},
      {"unknown cp0 operation", {0x42000020}, 11, 0, 0x00400000, false, 0},
      {"cop1 in a delay slot", {beq(zero, zero, 3), 0x44020000}, 11, 1, 0x00400000, true, 0},
      {"lwc1", {0xC4A00000}, 11, 1, 0x00400000, false, 0},
      {"sdc1", {nop(), 0xF4A00000}, 11, 1, 0x00400004, false, 0},
      {"swc2", {0xE8A00000}, 11, 2, 0x00400000, false, 0},
      {"lwc3", {0xCCA00000}, 11, 3, 0x00400000, false, 0},
      {"ll", {0xC0850000}, 10, 0, 0x00400000, false, 0},
      {"misaligned jump target", {lui(t0, 0x0040), ori(t0, t0, 0x0102), jr(t0), nop()}, 4, 0,
       0x00400102, false, 0x00400102},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    run_user(rig, c.code);
    ASSERT_EQ(rig.run(), emu::stop_restart);
    const Cpu& cpu = rig.m.cpu;
    const Outcome o = outcome(cpu);
    EXPECT_EQ(o.code, c.code_expected);
    EXPECT_EQ(o.epc, c.epc);
    EXPECT_EQ(o.bd, c.bd);
    // The user page is mapped, so even the failed fetch from a misaligned target is an address
    // error and not a refill. In that case EPC is the bad target itself, not the jr.
    EXPECT_EQ(o.vector, 2);
    if (c.code_expected == 11) {
      EXPECT_EQ((cpu.cause >> 28) & 3, static_cast<uint32_t>(c.ce));
    }
    if (c.code_expected == 4 || c.code_expected == 5) {
      EXPECT_EQ(o.badvaddr, c.badvaddr);
    }
  }
}

TEST(Exec, UserDataThroughTheTlb) {
  Rig rig;
  rig.poke(0x80004010, 41);
  // Offsets 0x1010 and 0x1014 fall in the odd page at 0x00401000, which maps to physical 0x4000.
  // The kernel-side poke and peek at 0x80004010 and 0x80004014 therefore see the same memory.
  run_user(rig, {lui(t0, 0x0040), lw(t1, 0x1010, t0), addiu(t1, t1, 1), sw(t1, 0x1014, t0),
                 syscall()});
  ASSERT_EQ(rig.run(), emu::stop_restart);
  EXPECT_EQ(rig.peek(0x80004014), 42u);
  EXPECT_EQ(outcome(rig.m.cpu).code, 8);
  EXPECT_EQ(rig.m.cpu.status & 0x1F, 0x12u);  // still user mode, EXL set by the exception
}

TEST(Exec, ArithmeticTraps) {
  const struct {
    const char* what;
    std::vector<uint32_t> code;
    int code_expected;  // -1: no exception
  } cases[] = {
      {"add overflows", {lui(t0, 0x7FFF), ori(t0, t0, 0xFFFF), addiu(t2, zero, 9), add(t2, t0, t0)}, 12},
      {"addi overflows", {lui(t0, 0x7FFF), ori(t0, t0, 0xFFFF), addiu(t2, zero, 9), addi(t2, t0, 1)}, 12},
      {"sub overflows", {lui(t0, 0x8000), addiu(t1, zero, 1), addiu(t2, zero, 9), sub(t2, t0, t1)}, 12},
      {"addu wraps", {lui(t0, 0x7FFF), ori(t0, t0, 0xFFFF), addiu(t2, zero, 9), addu(t3, t0, t0)}, -1},
      {"add to register 0 still traps", {lui(t0, 0x7FFF), addiu(t2, zero, 9), add(zero, t0, t0)}, 12},
      {"teq equal", {addiu(t2, zero, 9), teq(t2, t2)}, 13},
      {"teq different", {addiu(t2, zero, 9), teq(t2, zero)}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.load(c.code);
    ASSERT_EQ(rig.run(), emu::stop_restart);
    const Cpu& cpu = rig.m.cpu;
    if (c.code_expected < 0) {
      // The program ran through to its own ending, which leaves k1 at 0.
      EXPECT_EQ(cpu.r[k1], 0u);
      continue;
    }
    EXPECT_EQ(outcome(cpu).code, c.code_expected);
    // An overflowing add must trap before it writes its result, so t2 keeps the 9 loaded earlier.
    // The cases that do not target t2 pass through the same check.
    EXPECT_EQ(cpu.r[t2], 9u);  // the destination is untouched
    EXPECT_EQ(cpu.epc, code_base + 4 * (c.code.size() - 1));
  }
}

TEST(Exec, ExceptionWithBevIsFatal) {
  Rig rig;
  // With BEV set, an exception ends the run as fatal instead of entering a vector, so the message
  // is the place to learn what happened.
  rig.m.cpu.write_cp0(emu::cp0reg::Status, emu::st_bev);
  rig.load({nop(), syscall()});
  EXPECT_EQ(rig.run(), emu::stop_fatal);
  EXPECT_NE(rig.m.cpu.fatal_message.find("BEV"), std::string::npos);
  // The message must give the address of the system call, code_base + 4.
  EXPECT_NE(rig.m.cpu.fatal_message.find("80001004"), std::string::npos);
}

TEST(Exec, EretPrefersErrorEpc) {
  Rig rig;
  rig.put(0x80002000, {addiu(s0, zero, 1)});
  rig.put(0x80002004, Rig::ending(0));
  rig.put(0x80002100, {addiu(s1, zero, 1)});
  rig.put(0x80002104, Rig::ending(0));
  // Status has both EXL and ERL set, and the two return addresses lead to different stubs: s0
  // marks a return through ErrorEPC, s1 one through EPC. ERL takes precedence, and one eret clears
  // just that bit.
  rig.load({lui(t0, 0x8000), ori(t1, t0, 0x2000), mtc0(t1, emu::cp0reg::ErrorEPC),
            ori(t1, t0, 0x2100), mtc0(t1, emu::cp0reg::EPC), addiu(t2, zero, 0x6 /* EXL ERL */),
            mtc0(t2, emu::cp0reg::Status), eret()});
  ASSERT_EQ(rig.run(), emu::stop_restart);
  EXPECT_EQ(rig.m.cpu.r[s0], 1u);
  EXPECT_EQ(rig.m.cpu.r[s1], 0u);
  EXPECT_EQ(rig.m.cpu.status & 0x6, 0x2u);  // ERL cleared, EXL kept
}

TEST(Exec, PhysicalAccessesOutsideTheDevicesAreBusErrors) {
  const struct {
    const char* what;
    std::vector<uint32_t> code;
    // 6 is a bus error on an instruction fetch, 7 one on a data access.
    int code_expected;
  } cases[] = {
      {"load from a hole", {lui(t0, 0xAA30), lw(t1, 0, t0)}, 7},
      {"store past RAM", {lui(t0, 0x80FF), ori(t0, t0, 0xF000), sw(t1, 0, t0)}, 7},
      {"fetch from the panel", {lui(t0, 0xAA20), jr(t0), nop()}, 6},
      {"the reset vector as data", {lui(t0, 0xBFC0), lw(t1, 0, t0)}, 7},
      // A TLB entry naming 0xAA200000 as physical: KSEG1 is not an alias of the panel.
      {"kseg1 address as physical",
       {lui(t0, 0x0040), mtc0(t0, emu::cp0reg::EntryHi), lui(t1, (0xAA200000 >> 10 << 6) >> 16),
        ori(t1, t1, ((0xAA200000 >> 10 << 6) & 0xFFFF) | 0x16), mtc0(t1, emu::cp0reg::EntryLo0),
        mtc0(zero, emu::cp0reg::EntryLo1), addiu(t2, zero, 0x1800),
        mtc0(t2, emu::cp0reg::PageMask), tlbwi(), lw(t3, 0, t0)},
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.load(c.code);
    ASSERT_EQ(rig.run(), emu::stop_restart);
    EXPECT_EQ(outcome(rig.m.cpu).code, c.code_expected);
    // One failed access must be counted exactly once.
    EXPECT_EQ(rig.m.cpu.stats.bus_errors, 1u);
  }
}

TEST(Exec, InterruptGating) {
  // SYSINT1 bit 3 is held; the ICU mask, IM2, IE and EXL decide whether IP2 interrupts.
  const struct {
    const char* what;
    uint16_t icu_mask;
    uint32_t status;
    bool taken;
  } cases[] = {
      {"all open", 1 << 3, 0x0401, true},
      {"masked at the unit", 1 << 4, 0x0401, false},
      {"IM2 clear", 1 << 3, 0x0801, false},
      {"IE clear", 1 << 3, 0x0400, false},
      {"EXL set", 1 << 3, 0x0403, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    // The source is raised before the program starts and stays high, so the interrupt becomes
    // possible at whichever gate opens last.
    rig.m.icu.set_external(1, 1 << 3);
    // 0xAB000000 is the uncached KSEG1 view of the interrupt unit: 0x8C is the SYSINT1 mask and
    // 0x80 its status. The status is read into s0 before Status is written, since a taken
    // interrupt ends the run at once.
    rig.load({lui(t0, 0xAB00), addiu(t1, zero, c.icu_mask), sh(t1, 0x8C, t0), lhu(s0, 0x80, t0),
              lui(t2, c.status >> 16), ori(t2, t2, c.status & 0xFFFF), mtc0(t2, emu::cp0reg::Status),
              addiu(s1, zero, 1)});
    ASSERT_EQ(rig.run(), emu::stop_restart);
    const Cpu& cpu = rig.m.cpu;
    EXPECT_EQ(cpu.r[s0] & (1 << 3), 1u << 3);  // the status register shows the level
    if (c.taken) {
      EXPECT_EQ(outcome(cpu).code, 0);
      EXPECT_TRUE(cpu.cause & emu::cause_ip2);
      // Index 6 is the mtc0, so the interrupt must come before index 7 executes; s1 still being 0
      // confirms that.
      EXPECT_EQ(cpu.epc, code_base + 7 * 4);  // right after the enabling mtc0
      EXPECT_EQ(cpu.r[s1], 0u);
    } else {
      EXPECT_EQ(cpu.r[k1], 0u);
      EXPECT_EQ(cpu.r[s1], 1u);
    }
  }
}

}  // namespace
