// The debugger's view of the machine: registers in gdb's 32-bit MIPS numbering, memory as the
// CPU sees it in kernel mode, and the CP0 listing.
#pragma once
#include <cstdint>

#include "gdbstub.h"

namespace emu {

class Cpu;

// The data access that the instruction at the processor's pc is about to make, computed from
// the registers as they are (the instruction has not run): a load or store of `len` bytes at
// `vaddr` (lwl/lwr/swl/swr: the bytes of the aligned word they touch). False for any other
// instruction, and for a misaligned access, which raises an address error instead.
struct DataAccess {
  uint32_t vaddr = 0;
  uint32_t len = 0;
  bool write = false;
};
bool next_data_access(Cpu& cpu, DataAccess& out);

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
