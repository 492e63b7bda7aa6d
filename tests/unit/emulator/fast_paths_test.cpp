// The interpreter's shortcuts must leave the machine exactly where running every instruction
// would: the delay loop in closed form (compared with the fast-forward switched off), the
// inline exception entry and return (against one instruction at a time, and at the edges
// where they must give way to the general path), and a boot that starts from all-zero RAM.
#include <gtest/gtest.h>

#include "elf_loader.h"
#include "rig.h"

namespace {

using namespace mips;
using emu_test::code_base;
using emu_test::Rig;

// Everything a program can observe, and where the run stands.
struct State {
  uint32_t r[35];
  uint32_t pc, delay_target, count, cause, epc, status;
  bool in_delay;
  uint64_t icount;
};

State state_of(Rig& rig) {
  emu::Cpu& c = rig.m.cpu;
  State s{};
  for (int i = 0; i < 35; ++i) s.r[i] = i == 32 ? 0 : c.r[i];
  s.pc = c.pc;
  s.in_delay = c.in_delay;
  s.delay_target = c.in_delay ? c.delay_target : 0;
  s.count = c.count();
  s.cause = c.cause;
  s.epc = c.epc;
  s.status = c.status;
  s.icount = c.icount;
  return s;
}

void expect_same(const State& a, const State& b) {
  for (int i = 0; i < 35; ++i) EXPECT_EQ(a.r[i], b.r[i]) << "register " << i;
  EXPECT_EQ(a.pc, b.pc);
  EXPECT_EQ(a.in_delay, b.in_delay);
  EXPECT_EQ(a.delay_target, b.delay_target);
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.cause, b.cause);
  EXPECT_EQ(a.epc, b.epc);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.icount, b.icount);
}

struct Shape {
  const char* name;
  int reg;        // the branch's register
  uint32_t slot;  // its delay slot
  bool fast;      // the fast-forward may take it
};

const Shape shapes[] = {
    {"bnez a0 / addiu a0,-1", a0, addiu(a0, a0, -1), true},
    {"bnez t7 / addiu t7,-1", t7, addiu(t7, t7, -1), true},
    {"bnez a0 / addiu a0,-2", a0, addiu(a0, a0, -2), false},
    {"bnez a0 / addiu a1,a0,-1", a0, addiu(a1, a0, -1), false},  // a spin after one round
    {"bnez a0 / nop", a0, nop(), false},
};

// Before the loop: the count, `pad` nops (to move the loop's phase against Count and the
// budget), `status` into Status; after it a marker and a spin, which with interrupts masked
// ends the run as a deadlock: where the idle detector finds that spin depends on its state.
std::vector<uint32_t> delay_program(const Shape& s, uint32_t n, int pad, uint32_t status = 0) {
  std::vector<uint32_t> code = {lui(s.reg, static_cast<int>(n >> 16)),
                                ori(s.reg, s.reg, static_cast<int>(n & 0xFFFF)),
                                lui(t0, static_cast<int>(status >> 16)),
                                ori(t0, t0, static_cast<int>(status & 0xFFFF)),
                                mtc0(t0, emu::cp0reg::Status)};
  code.insert(code.end(), pad, nop());
  code.insert(code.end(), {bne(s.reg, zero, -1), s.slot, addiu(s2, zero, 7),
                           beq(zero, zero, -1), nop()});
  return code;
}

// Runs to the end (the spin, or the restart from the interrupt handler's stub), the first
// slice `first` instructions long when given.
State run_delay(const Shape& s, uint32_t n, int pad, bool fast, bool strict, uint64_t first = 0,
                uint64_t* skipped = nullptr, uint32_t* why = nullptr) {
  Rig rig(strict);
  rig.m.cpu.set_delay_fast_forward(fast);
  rig.load(delay_program(s, n, pad));
  if (first) rig.m.cpu.run(first);
  const uint32_t w = rig.run(20'000'000);
  if (why) *why = w;
  if (skipped) *skipped = rig.m.cpu.stats.delay_skipped;
  return state_of(rig);
}

TEST(DelayLoop, EndsAsIfEveryRoundHadRun) {
  for (const Shape& s : shapes) {
    for (uint32_t n : {0u, 1u, 2u, 3u, 255u, 256u, 257u, 258u, 513u, 514u, 100000u}) {
      if (s.slot == addiu(a0, a0, -2) && n % 2) continue;  // would count past zero for ever
      for (bool strict : {false, true}) {
        SCOPED_TRACE(testing::Message() << s.name << ", n = " << n << ", strict " << strict);
        uint64_t skipped_on = 0, skipped_off = 0;
        uint32_t why_on = 0, why_off = 0;
        const State off = run_delay(s, n, 0, false, strict, 0, &skipped_off, &why_off);
        const State on = run_delay(s, n, 0, true, strict, 0, &skipped_on, &why_on);
        EXPECT_EQ(why_off, emu::stop_idle);
        EXPECT_EQ(why_on, why_off);
        expect_same(on, off);
        EXPECT_EQ(skipped_off, 0u);
        EXPECT_EQ(skipped_on > 0, s.fast && n >= 2);
        if (s.fast) {
          EXPECT_EQ(off.r[s.reg], 0xFFFFFFFFu);
        }
      }
    }
  }
}

// The budget may end anywhere: at the branch, in its delay slot, in the last round. The run
// must stop at the same instruction with the same state, and go on from there the same way.
TEST(DelayLoop, StopsExactlyWhereTheBudgetEnds) {
  const Shape& s = shapes[0];
  for (bool strict : {false, true}) {
    for (uint64_t k = 1; k < 1300; ++k) {
      SCOPED_TRACE(testing::Message() << "first slice " << k << ", strict " << strict);
      Rig fast(strict), slow(strict);
      slow.m.cpu.set_delay_fast_forward(false);
      fast.load(delay_program(s, 600, 0));
      slow.load(delay_program(s, 600, 0));
      EXPECT_EQ(fast.m.cpu.run(k), slow.m.cpu.run(k));
      expect_same(state_of(fast), state_of(slow));
      EXPECT_EQ(fast.run(), emu::stop_idle);
      EXPECT_EQ(slow.run(), emu::stop_idle);
      expect_same(state_of(fast), state_of(slow));
      if (testing::Test::HasFailure()) return;
    }
  }
}

// A timer interrupt comes in the middle of the loop: it must be taken at the same instruction
// (EPC, Cause.BD, the register's value), in the branch or in its delay slot.
TEST(DelayLoop, AnInterruptIsTakenAtTheSameInstruction) {
  const Shape& s = shapes[0];
  bool seen_bd[2] = {};
  for (bool strict : {false, true}) {
    for (int pad = 0; pad < 2; ++pad) {
      for (uint32_t ticks : {20u, 21u, 100u, 333u, 1000u}) {
        SCOPED_TRACE(testing::Message() << "pad " << pad << ", Compare " << ticks << ", strict "
                                        << strict);
        State st[2];
        for (int fast = 0; fast < 2; ++fast) {
          Rig rig(strict);
          rig.m.cpu.set_delay_fast_forward(fast);
          rig.m.cpu.write_cp0(emu::cp0reg::Compare, ticks);
          rig.load(delay_program(s, 100000, pad, 0x8001));  // IM7, IE
          EXPECT_EQ(rig.run(), emu::stop_restart);
          st[fast] = state_of(rig);
        }
        expect_same(st[1], st[0]);
        EXPECT_EQ(st[0].cause & 0x7C, 0u);  // an interrupt
        EXPECT_EQ(st[0].r[k1], 2u);         // through the general vector
        EXPECT_EQ(st[0].epc, code_base + 4 * (5 + pad));  // the branch, also for its slot
        EXPECT_GT(st[0].r[a0], 90000u);                   // well inside the loop
        seen_bd[st[0].cause >> 31] = true;
      }
    }
  }
  EXPECT_TRUE(seen_bd[0] && seen_bd[1]) << "both the branch and the slot were interrupted";
}

// The same with the interrupt line raised from outside at any instruction (as a device or
// --raise-at does between two slices).
TEST(DelayLoop, AnExternalInterruptIsTakenAtTheSameInstruction) {
  const Shape& s = shapes[0];
  for (uint64_t at : {40u, 41u, 42u, 43u, 5000u, 5001u, 77777u}) {
    SCOPED_TRACE(at);
    State st[2];
    for (int fast = 0; fast < 2; ++fast) {
      Rig rig;
      rig.m.cpu.set_delay_fast_forward(fast);
      rig.load(delay_program(s, 100000, 0, 0x0401));  // IM2, IE
      EXPECT_EQ(rig.m.cpu.run(at), 0u);
      rig.m.cpu.set_ip2(true);
      EXPECT_EQ(rig.run(), emu::stop_restart);
      st[fast] = state_of(rig);
    }
    expect_same(st[1], st[0]);
    EXPECT_EQ(st[0].epc, code_base + 20);
    EXPECT_EQ(st[0].icount, at + 4);  // then the vector's four instructions
  }
}

// A store that rewrites the delay slot (coherent mode) is seen by the next round: the loop
// with the new slot is no longer a delay loop.
TEST(DelayLoop, FollowsARewrittenSlot) {
  State st[2];
  for (int fast = 0; fast < 2; ++fast) {
    Rig rig;
    rig.m.cpu.set_delay_fast_forward(fast);
    const uint32_t other = addiu(a0, a0, -2);
    rig.put(0x80002000, {bne(a0, zero, -1), addiu(a0, a0, -1), jr(ra), nop()});
    rig.load({addiu(a0, zero, 1000), jal(0x80002000), nop(), or_(s1, a0, zero),
              lui(t0, 0x8000), lui(t1, other >> 16), ori(t1, t1, other & 0xFFFF),
              sw(t1, 0x2004, t0), addiu(a0, zero, 1000), jal(0x80002000), nop(),
              beq(zero, zero, -1), nop()});
    EXPECT_EQ(rig.run(), emu::stop_idle);
    st[fast] = state_of(rig);
    EXPECT_EQ(rig.m.cpu.stats.delay_skipped > 0, fast == 1);
  }
  expect_same(st[1], st[0]);
  EXPECT_EQ(st[0].r[s1], 0xFFFFFFFFu);
  EXPECT_EQ(st[0].r[a0], 0xFFFFFFFEu);
}

// A system-call handler that steps over the call and counts it in s3; any other exception
// ends the run (k1 = 2).
void put_syscall_handler(Rig& rig) {
  std::vector<uint32_t> h = {mfc0(k0, emu::cp0reg::Cause), andi(k0, k0, 0x7C),
                             addiu(k1, zero, 8 << 2), bne(k0, k1, 6), nop(),
                             mfc0(k0, emu::cp0reg::EPC), addiu(k0, k0, 4),
                             mtc0(k0, emu::cp0reg::EPC), addiu(s3, s3, 1), eret()};
  const std::vector<uint32_t> end = Rig::ending(2);
  h.insert(h.end(), end.begin(), end.end());
  rig.put(emu::general_vector, h);
}

// 40 calls in a loop, then a call in a taken branch's delay slot (EPC is the branch; stepping
// over it returns to the slot, which calls again outside a delay slot).
void load_syscall_program(Rig& rig) {
  put_syscall_handler(rig);
  rig.load({addiu(s0, zero, 40), syscall(), addiu(s0, s0, -1), bne(s0, zero, -3),
            addu(s1, s1, s0), addiu(s2, zero, 5), addiu(s2, s2, -1), bne(s2, zero, -2),
            syscall()});
}

// Stepped one instruction at a time, then in slices of every length up to 25: each slice
// must end at the instruction (and delay-slot state) the stepped run had there.
TEST(ExceptionPath, EverySliceEndsWhereSteppingDoes) {
  struct Point {
    uint32_t pc;
    bool in_delay;
    uint32_t delay_target;
  };
  std::vector<Point> trace;  // by icount
  Rig stepped;
  load_syscall_program(stepped);
  trace.push_back({stepped.m.cpu.pc, false, 0});
  uint32_t why = 0;
  while (why == 0 && stepped.m.cpu.icount < 10000) {
    why = stepped.m.cpu.run(1);
    const emu::Cpu& c = stepped.m.cpu;
    trace.resize(c.icount + 1);
    trace[c.icount] = {c.pc, c.in_delay, c.in_delay ? c.delay_target : 0};
  }
  ASSERT_EQ(why, emu::stop_restart);
  const State end = state_of(stepped);
  EXPECT_EQ(end.r[s3], 42u);
  EXPECT_EQ(end.r[s2], 4u);
  EXPECT_EQ(end.r[k1], 0u);  // the program's own end, not an unexpected exception
  EXPECT_EQ(stepped.m.cpu.stats.exceptions[8], 42u);

  for (uint64_t slice = 2; slice <= 25; ++slice) {
    SCOPED_TRACE(testing::Message() << "slices of " << slice);
    Rig rig;
    load_syscall_program(rig);
    emu::Cpu& c = rig.m.cpu;
    uint32_t w = 0;
    while (w == 0 && c.icount < 10000) {
      w = c.run(slice);
      if (w) break;
      ASSERT_LT(c.icount, trace.size());
      const Point& p = trace[c.icount];
      ASSERT_EQ(c.pc, p.pc) << "at instruction " << c.icount;
      ASSERT_EQ(c.in_delay, p.in_delay) << "at instruction " << c.icount;
      if (p.in_delay) {
        ASSERT_EQ(c.delay_target, p.delay_target) << "at instruction " << c.icount;
      }
    }
    EXPECT_EQ(w, emu::stop_restart);
    expect_same(state_of(rig), end);
  }
  Rig whole;
  load_syscall_program(whole);
  EXPECT_EQ(whole.run(), emu::stop_restart);
  expect_same(state_of(whole), end);
}

// eret with an interrupt pending that only EXL held off: the interrupt comes before the first
// instruction at EPC, whether that page is already in the fetch cache or not.
TEST(ExceptionPath, EretTakesAPendingInterruptFirst) {
  for (bool same_page : {true, false}) {
    SCOPED_TRACE(same_page ? "target in the running page" : "target in a page not run yet");
    Rig rig;
    const uint32_t target = same_page ? code_base + 4 * 12 : 0x80002000;
    rig.put(0x80002000, {addiu(s0, zero, 1)});
    rig.put(0x80002004, Rig::ending(0));
    rig.load({lui(t1, target >> 16), ori(t1, t1, target & 0xFFFF), mtc0(t1, emu::cp0reg::EPC),
              addiu(t2, zero, 0x0103 /* IM0 EXL IE */), mtc0(t2, emu::cp0reg::Status),
              addiu(t3, zero, 0x100), mtc0(t3, emu::cp0reg::Cause),  // software interrupt 0
              addiu(s1, zero, 1), eret(), nop(), nop(), nop(),
              addiu(s0, zero, 1)});  // code_base + 48
    ASSERT_EQ(rig.run(), emu::stop_restart);
    const emu::Cpu& c = rig.m.cpu;
    EXPECT_EQ(c.r[s1], 1u);  // EXL held the interrupt off until eret
    EXPECT_EQ(c.r[s0], 0u);
    EXPECT_EQ(c.r[k1], 2u);
    EXPECT_EQ((c.cause >> 2) & 31, 0u);
    EXPECT_EQ(c.epc, target);
  }
}

// A system call with EXL already set leaves EPC and BD alone (the inline entry gives way).
TEST(ExceptionPath, SyscallWithExlSetKeepsEpcAndBd) {
  Rig rig;
  rig.m.cpu.epc = 0x12345678;
  rig.load({addiu(t0, zero, 0x2 /* EXL */), mtc0(t0, emu::cp0reg::Status),
            bne(zero, zero, 0), syscall()});
  ASSERT_EQ(rig.run(), emu::stop_restart);
  const emu::Cpu& c = rig.m.cpu;
  EXPECT_EQ((c.cause >> 2) & 31, 8u);
  EXPECT_EQ(c.r[k1], 2u);
  EXPECT_EQ(c.epc, 0x12345678u);
  EXPECT_EQ(c.cause & emu::cause_bd, 0u);
  EXPECT_EQ(c.stats.exceptions[8], 1u);
}

// A boot starts from all-zero RAM, also after the RAM was written (the --reboot path).
TEST(Boot, StartsFromZeroedRam) {
  emu::Log log;
  std::string err;
  log.open("/dev/null", err);
  emu::Machine m(log);
  emu::BootImage image;
  image.entry = code_base;
  image.segments.push_back({code_base & 0x1FFFFFFF, 16, std::vector<uint8_t>(16, 0xAB)});
  ASSERT_TRUE(emu::boot(m, image, {}, err)) << err;
  const uint32_t spots[] = {0, 0x1010, 0x400000, 0xFFEFFC};
  for (uint32_t pa : spots) EXPECT_EQ(m.ram.data()[pa], 0) << pa;
  EXPECT_EQ(m.ram.data()[0x1000], 0xAB);
  for (uint32_t pa : spots) m.ram.data()[pa] = 0x5A;
  ASSERT_TRUE(emu::boot(m, image, {}, err)) << err;
  for (uint32_t pa : spots) EXPECT_EQ(m.ram.data()[pa], 0) << pa;
  EXPECT_EQ(m.ram.data()[0x1000], 0xAB);
}

}  // namespace
