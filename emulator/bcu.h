// The bus control unit: only its clock-speed register, 16 bits, read-only. 0x2509 is decoded
// by the kernel as PClock 131072000 Hz, VTClock 26214400 Hz, TClock 65536000 Hz.
#pragma once
#include <cstdint>

#include "reg16.h"

namespace emu {

constexpr uint32_t bcu_clock_phys = 0x0B000014;
constexpr uint16_t bcu_clock_speed = 0x2509;
constexpr uint32_t pclock_hz = 131072000;  // one instruction per PClock cycle

class Bcu : public Reg16Device {
 public:
  const char* name() const override { return "bus control unit"; }

 protected:
  bool reg_read(uint32_t offset, uint16_t& value) override {
    value = bcu_clock_speed;
    return offset == 0;
  }
  bool reg_write(uint32_t offset, uint16_t, uint16_t) override { return offset == 0; }
};

}  // namespace emu
