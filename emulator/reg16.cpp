// Splitting and merging accesses to 16-bit registers.
#include "reg16.h"

namespace emu {

// Registers combine in little-endian order: a byte at offset 3 is the high half of register 2. On
// a refusal value is left untouched.
bool Reg16Device::read(uint32_t offset, int size, uint32_t& value) {
  uint16_t lo = 0, hi = 0;
  const uint32_t reg = offset & ~1u;
  if (!reg_read(reg, lo)) return false;
  if (size == 4) {
    if (!reg_read(reg + 2, hi)) return false;
    value = lo | (uint32_t{hi} << 16);
  } else if (size == 2) {
    value = lo;
  } else {
    value = (offset & 1) ? (lo >> 8) : (lo & 0xFF);
  }
  return true;
}

bool Reg16Device::write(uint32_t offset, int size, uint32_t value) {
  const uint32_t reg = offset & ~1u;
  if (size == 4) {
    uint16_t probe;
    // Both halves are probed by reading before either is written, so a word reaching past the last
    // register fails without changing the first one.
    if (!reg_read(reg, probe) || !reg_read(reg + 2, probe)) return false;
    return reg_write(reg, static_cast<uint16_t>(value), 0xFFFF) &&
           reg_write(reg + 2, static_cast<uint16_t>(value >> 16), 0xFFFF);
  }
  if (size == 2) return reg_write(reg, static_cast<uint16_t>(value), 0xFFFF);
  // Byte 0xAB at offset 5 becomes value 0xAB00 with mask 0xFF00 on register 4.
  const int shift = (offset & 1) ? 8 : 0;
  return reg_write(reg, static_cast<uint16_t>((value & 0xFF) << shift),
                   static_cast<uint16_t>(0xFF << shift));
}

}  // namespace emu
