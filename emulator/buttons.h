// The button registers: A at 0x0A00A042, B at 0x0A00A043, a set bit meaning pressed. Read-only:
// writes are ignored. The front end sets the state (scripted presses, the window).
#pragma once
#include <cstdint>

#include "bus.h"

namespace emu {

constexpr uint32_t buttons_phys = 0x0A00A042;

class Buttons : public Device {
 public:
  const char* name() const override { return "buttons"; }
  bool read(uint32_t offset, int size, uint32_t& value) override;
  bool write(uint32_t, int, uint32_t) override { return true; }
  void set(uint8_t a, uint8_t b) {
    a_ = a;
    b_ = b;
  }
  uint8_t a() const { return a_; }
  uint8_t b() const { return b_; }

 private:
  uint8_t a_ = 0, b_ = 0;
};

}  // namespace emu
