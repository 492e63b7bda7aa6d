// A gdb remote-protocol stub over TCP on the loopback interface, so that
// `gdb-multiarch kernel.elf -ex 'target remote :PORT'` can debug the running image.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace emu {

// What the stub needs of the machine. The emulator's core implements it.
// Register numbers are gdb's for 32-bit MIPS: 0-31 general registers, 32 status, 33 lo, 34 hi,
// 35 badvaddr, 36 cause, 37 pc, 38-69 floating-point (read as 0), 70 fcsr, 71 fir (read as 0).
// The stub answers 38-71 itself: read_reg and write_reg are only asked about 0-37.
// CP0 registers beyond those are reached through the "monitor cp0" command (qRcmd): the stub
// answers "cp0" with a text listing of all CP0 registers from cp0_dump().
class GdbTarget {
 public:
  virtual ~GdbTarget() = default;
  virtual uint32_t read_reg(int n) = 0;
  virtual void write_reg(int n, uint32_t value) = 0;
  // Virtual addresses as the CPU would see them in kernel mode (KSEG0/KSEG1 direct, mapped
  // addresses through the TLB without side effects). Returns false if not readable.
  virtual bool read_mem(uint32_t vaddr, uint8_t* out, uint32_t len) = 0;
  virtual bool write_mem(uint32_t vaddr, const uint8_t* data, uint32_t len) = 0;
  virtual std::string cp0_dump() = 0;
};

// Why the machine stopped, as reported to gdb. `watchpoint`: the access that watch_hit() last
// found is about to happen (the instruction making it has not run).
enum class GdbStop { breakpoint, step, interrupted, exited, watchpoint };

class GdbStub {
 public:
  virtual ~GdbStub() = default;
  // Listens on 127.0.0.1:port and waits for gdb to connect. nullptr with err set on failure.
  static std::unique_ptr<GdbStub> listen(GdbTarget& target, int port, std::string& err);

  // The core asks this before each instruction when a stub is attached (cheap: a lookup in a
  // small sorted set, so the interpreter only calls it when has_breakpoints() or stepping).
  // Software (Z0) and hardware (Z1) breakpoints are the same thing here: memory is never patched.
  virtual bool is_breakpoint(uint32_t pc) const = 0;
  virtual bool has_breakpoints() const = 0;

  // Watchpoints (Z2 write, Z3 read, Z4 access): before each load or store the core asks whether
  // its `len` bytes at `vaddr` touch a watched range of the matching kind; when they do, it
  // stops before the instruction with GdbStop::watchpoint, and the stop reply names the kind and
  // the address (gdb then steps over the access and reads the new value itself).
  virtual bool has_watchpoints() const = 0;
  virtual bool watch_hit(uint32_t vaddr, uint32_t len, bool write) = 0;

  // Talks to gdb until it asks the machine to run on. Returns what gdb asked for:
  // resume_continue, resume_step (one instruction, then report GdbStop::step), or detach/kill.
  enum class Resume { resume_continue, resume_step, detach, kill };
  virtual Resume stopped(GdbStop why) = 0;

  // Polled by the core every few thousand instructions while running: true when gdb sent
  // an interrupt (Ctrl-C), in which case the core calls stopped(GdbStop::interrupted).
  virtual bool interrupt_requested() = 0;

  // The run ended (the exit status is passed to gdb as a W packet).
  virtual void exited(int status) = 0;
};

}  // namespace emu
