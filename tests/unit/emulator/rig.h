// A machine for tests: programs are written straight into RAM (kernel addresses), and run
// until they jump to the reset vector. The general exception vector and the refill vector
// hold a stub that also ends the run, leaving k1 = 1 (refill) or 2 (general) to say which.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "machine.h"
#include "mips_asm.h"

namespace emu_test {

constexpr uint32_t code_base = 0x80001000;

class Rig {
 public:
  explicit Rig(bool strict_icache = false) : m(log) {
    log.open("/dev/null", err_);
    m.cpu.set_strict_icache(strict_icache);
    m.cpu.reset(code_base);
    m.cpu.write_cp0(emu::cp0reg::Status, 0);  // kernel mode, BEV = 0, interrupts off
    put(0x80000000, ending(1));
    put(0x80000180, ending(2));
  }

  // The words that end a run: k1 = marker, then a jump to the reset vector.
  static std::vector<uint32_t> ending(int marker) {
    using namespace mips;
    return {addiu(k1, zero, marker), lui(k0, 0xBFC0), jr(k0), nop()};
  }

  // A program at code_base that ends the run after its last instruction.
  void load(std::vector<uint32_t> code) {
    const std::vector<uint32_t> end = ending(0);
    code.insert(code.end(), end.begin(), end.end());
    put(code_base, code);
  }

  void put(uint32_t vaddr, const std::vector<uint32_t>& words) {
    std::memcpy(m.ram.data() + (vaddr & 0x1FFFFFFF), words.data(), 4 * words.size());
    m.cpu.memory_changed();
  }
  // Writes RAM behind the processor's back, as a DMA would (no cache effects).
  void poke(uint32_t vaddr, uint32_t value) {
    std::memcpy(m.ram.data() + (vaddr & 0x1FFFFFFF), &value, 4);
  }
  uint32_t peek(uint32_t vaddr) const {
    uint32_t v;
    std::memcpy(&v, m.ram.data() + (vaddr & 0x1FFFFFFF), 4);
    return v;
  }

  // Runs until a stop other than the budget (or max instructions), firing the timer on time
  // and making idle jumps to it as the front end would. Returns the stop bits.
  uint32_t run(uint64_t max = 10'000'000) {
    emu::Cpu& cpu = m.cpu;
    const uint64_t end = cpu.icount + max;
    while (cpu.icount < end) {
      if (cpu.icount >= cpu.timer_at()) cpu.fire_timer();
      const uint32_t why = cpu.run(std::min(end, cpu.timer_at()) - cpu.icount);
      if (why & emu::stop_idle) {
        idle_stops++;
        if (!cpu.interrupts_enabled() || !(cpu.status & emu::cause_ip7)) return why;
        const uint64_t n = (cpu.timer_at() - cpu.icount) / cpu.idle_period;
        if (n) cpu.skip(n * cpu.idle_period);
        continue;
      }
      if (why & ~emu::stop_replan) return why;
    }
    return 0;
  }

  emu::Log log;
  emu::Machine m;
  int idle_stops = 0;

 private:
  std::string err_;
};

}  // namespace emu_test
