// Base for the on-chip units: 16-bit registers at even offsets, reached with byte, halfword or
// word accesses (a word covers two registers). An offset that names no register is refused,
// which the bus turns into a bus error.
#pragma once
#include <cstdint>

#include "bus.h"

namespace emu {

class Reg16Device : public Device {
 public:
  bool read(uint32_t offset, int size, uint32_t& value) override;
  bool write(uint32_t offset, int size, uint32_t value) override;

 protected:
  virtual bool reg_read(uint32_t offset, uint16_t& value) = 0;
  // Only the bits in `mask` are written (a byte access writes one half).
  virtual bool reg_write(uint32_t offset, uint16_t value, uint16_t mask) = 0;
};

}  // namespace emu
