// gdb register numbers: 0-31 general registers, 32 status, 33 lo, 34 hi, 35 badvaddr,
// 36 cause, 37 pc, 38-69 floating point, 70 fcsr, 71 fir (no FPU: read as 0).
#include "gdb_target.h"

#include "cpu.h"

namespace emu {

uint32_t CpuGdbTarget::read_reg(int n) {
  if (n >= 0 && n < 32) return cpu_.r[n];
  switch (n) {
    case 32: return cpu_.status;
    case 33: return cpu_.lo();
    case 34: return cpu_.hi();
    case 35: return cpu_.badvaddr;
    case 36: return cpu_.cause;
    case 37: return cpu_.pc;
    default: return 0;
  }
}

void CpuGdbTarget::write_reg(int n, uint32_t value) {
  if (n > 0 && n < 32) {
    cpu_.r[n] = value;
    return;
  }
  switch (n) {
    case 32: cpu_.write_cp0(cp0reg::Status, value); break;
    case 33: cpu_.lo() = value; break;
    case 34: cpu_.hi() = value; break;
    case 35: cpu_.badvaddr = value; break;
    case 36: cpu_.write_cp0(cp0reg::Cause, value); break;
    case 37: cpu_.set_pc(value); break;
    default: break;
  }
}

bool CpuGdbTarget::read_mem(uint32_t vaddr, uint8_t* out, uint32_t len) {
  return cpu_.debug_read(vaddr, out, len);
}

bool CpuGdbTarget::write_mem(uint32_t vaddr, const uint8_t* data, uint32_t len) {
  return cpu_.debug_write(vaddr, data, len);
}

std::string CpuGdbTarget::cp0_dump() { return cpu_.cp0_dump(); }

}  // namespace emu
