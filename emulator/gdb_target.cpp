// gdb register numbers: 0-31 general registers, 32 status, 33 lo, 34 hi, 35 badvaddr,
// 36 cause, 37 pc, 38-69 floating point, 70 fcsr, 71 fir (no FPU: read as 0).
#include "gdb_target.h"

#include "cpu.h"
#include "decode.h"

namespace emu {

// Serves the debugger's register and memory requests from the one Cpu held by reference, and
// predicts the bytes that the instruction at pc will touch. Numbers outside the switch read as 0
// and writes to them are dropped, as are writes to register 0. Status, Cause and pc are written
// through the Cpu's own setters, not assigned directly. The prediction must be made before the
// instruction runs, since a load may overwrite its own base register.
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

bool next_data_access(Cpu& cpu, DataAccess& out) {
  uint8_t w[4];
  if (!cpu.debug_read(cpu.pc, w, 4)) return false;  // the fetch itself fails
  const Decoded d = decode(w[0] | w[1] << 8 | w[2] << 16 | uint32_t{w[3]} << 24);
  // Unsigned wraparound applies the signed offset: 0x80001000 + 0xFFFFFFFC gives 0x80000FFC.
  const uint32_t va = cpu.r[d.rs] + d.imm;
  uint32_t size = 0;
  switch (d.op) {
    case Op::LB: case Op::LBU: case Op::SB: size = 1; break;
    case Op::LH: case Op::LHU: case Op::SH: size = 2; break;
    case Op::LW: case Op::SW: size = 4; break;
    // For va 0x80001002 this gives 3 bytes from 0x80001000, while the LWR case gives 2 bytes from
    // 0x80001002.
    case Op::LWL: case Op::SWL:  // the word's bytes up to va (little-endian)
      out = {va & ~3u, (va & 3) + 1, d.op == Op::SWL};
      return true;
    case Op::LWR: case Op::SWR:  // the word's bytes from va on
      out = {va, 4 - (va & 3), d.op == Op::SWR};
      return true;
    default:
      return false;
  }
  // size is a power of two here, so the mask keeps the misaligned part: a word access at
  // 0x80001002 leaves 2 and is refused.
  if (va & (size - 1)) return false;
  out = {va, size, op_kind(d.op) == OpKind::store};
  return true;
}

}  // namespace emu
