// The debugger's view of the machine: registers in gdb's 32-bit MIPS numbering, memory as the
// CPU sees it in kernel mode, and the CP0 listing.
#pragma once
#include "gdbstub.h"

namespace emu {

class Cpu;

class CpuGdbTarget final : public GdbTarget {
 public:
  explicit CpuGdbTarget(Cpu& cpu) : cpu_(cpu) {}
  uint32_t read_reg(int n) override;
  void write_reg(int n, uint32_t value) override;
  bool read_mem(uint32_t vaddr, uint8_t* out, uint32_t len) override;
  bool write_mem(uint32_t vaddr, const uint8_t* data, uint32_t len) override;
  std::string cp0_dump() override;

 private:
  Cpu& cpu_;
};

}  // namespace emu
