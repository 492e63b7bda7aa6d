// A small in-memory machine behind the gdb stub, and a core loop that drives the stub the way
// the emulator's core does. Every instruction of the fake is "addiu v0, v0, 1", except that a
// test may say that the one at some pc also makes a data access (for watchpoints).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/gdbstub.h"

namespace emufront_test {

constexpr uint32_t ram_base = 0x80001000;
constexpr uint32_t ram_size = 0x4000;
constexpr uint32_t insn_word = 0x24420001;  // addiu v0, v0, 1
constexpr uint32_t initial_sp = 0x80ff0000;
constexpr uint32_t initial_v0 = 0x100;
constexpr uint32_t initial_a0 = 0x12345678;
constexpr uint32_t initial_status = 0x1000ff01;
constexpr uint32_t poison = 0xbad0bad0;  // what a register the target does not have reads as

inline const std::string cp0_text =
    "Index    00000003\nRandom   0000001f\nEntryLo0 00000000\nStatus   1000ff01\n"
    "Cause    00008000\nEPC      80001234\nPRId     00000c60\nConfig   00017b33\n";

class FakeMachine : public emu::GdbTarget {
 public:
  FakeMachine() : ram_(ram_size) {
    for (uint32_t i = 0; i < ram_size; i += 4) std::memcpy(&ram_[i], &insn_word, 4);
    for (int n = 1; n < 32; ++n) regs_[n] = 0x01010101u * static_cast<uint32_t>(n);
    regs_[2] = initial_v0;
    regs_[4] = initial_a0;
    regs_[29] = initial_sp;
    regs_[32] = initial_status;
    regs_[33] = 0x10203040;  // lo
    regs_[34] = 0x50607080;  // hi
    regs_[35] = 0x00000400;  // badvaddr
    regs_[36] = 0x00008000;  // cause
    regs_[37] = ram_base;    // pc
  }

  uint32_t read_reg(int n) override {
    std::lock_guard g(m_);
    if (n < 0 || n >= 38) return poison;
    return regs_[n];
  }
  void write_reg(int n, uint32_t v) override {
    std::lock_guard g(m_);
    if (n > 0 && n < 38) regs_[n] = v;
  }
  bool read_mem(uint32_t vaddr, uint8_t* out, uint32_t len) override {
    std::lock_guard g(m_);
    if (!in_ram(vaddr, len)) return false;
    std::memcpy(out, &ram_[vaddr - ram_base], len);
    return true;
  }
  bool write_mem(uint32_t vaddr, const uint8_t* data, uint32_t len) override {
    std::lock_guard g(m_);
    if (!in_ram(vaddr, len)) return false;
    std::memcpy(&ram_[vaddr - ram_base], data, len);
    return true;
  }
  std::string cp0_dump() override { return cp0_text; }

  struct Access {
    uint32_t addr, len;
    bool write;
  };
  void set_access(uint32_t pc, Access a) {
    std::lock_guard g(m_);
    accesses_[pc] = a;
  }
  std::optional<Access> access_at(uint32_t pc) {
    std::lock_guard g(m_);
    auto it = accesses_.find(pc);
    if (it == accesses_.end()) return std::nullopt;
    return it->second;
  }

  void execute() {
    std::lock_guard g(m_);
    regs_[37] += 4;
    regs_[2] += 1;
  }
  uint32_t reg(int n) { return read_reg(n); }
  std::vector<uint8_t> ram() {
    std::lock_guard g(m_);
    return ram_;
  }

 private:
  static bool in_ram(uint32_t vaddr, uint32_t len) {
    return vaddr >= ram_base && uint64_t(vaddr) + len <= uint64_t(ram_base) + ram_size;
  }

  std::mutex m_;
  std::map<uint32_t, Access> accesses_;
  uint32_t regs_[38] = {};
  std::vector<uint8_t> ram_;
};

// What the run loop saw when it ended.
struct RunResult {
  emu::GdbStub::Resume how = emu::GdbStub::Resume::resume_continue;
  bool breakpoints_left = false;
  uint64_t instructions = 0;
};

// The core's side of the stub contract: stop before the first instruction, check breakpoints
// and (but for the first instruction after a resume) watchpoints before each instruction, poll
// for Ctrl-C every 1000, end with exited() at the limit.
inline RunResult run_machine(emu::GdbStub& stub, FakeMachine& m, uint64_t limit) {
  using Resume = emu::GdbStub::Resume;
  RunResult res;
  Resume r = stub.stopped(emu::GdbStop::breakpoint);
  for (;;) {
    if (r == Resume::detach || r == Resume::kill) break;
    if (r == Resume::resume_step) {
      m.execute();
      ++res.instructions;
      r = stub.stopped(emu::GdbStop::step);
      continue;
    }
    for (bool first = true;; first = false) {
      if (stub.has_breakpoints() && stub.is_breakpoint(m.reg(37))) {
        r = stub.stopped(emu::GdbStop::breakpoint);
        break;
      }
      if (stub.has_watchpoints() && !first) {
        const std::optional<FakeMachine::Access> a = m.access_at(m.reg(37));
        if (a && stub.watch_hit(a->addr, a->len, a->write)) {
          r = stub.stopped(emu::GdbStop::watchpoint);
          break;
        }
      }
      m.execute();
      if (++res.instructions >= limit) {
        stub.exited(13);
        res.how = Resume::kill;
        return res;
      }
      if (res.instructions % 1000 == 0 && stub.interrupt_requested()) {
        r = stub.stopped(emu::GdbStop::interrupted);
        break;
      }
    }
  }
  res.how = r;
  res.breakpoints_left = stub.has_breakpoints();
  return res;
}

// A loopback port that was free a moment ago.
inline int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  close(s);
  return port;
}

}  // namespace emufront_test
