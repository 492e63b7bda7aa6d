// The general-purpose I/O unit's interrupt half: per pin a latched status (a level until
// software writes 1 to clear it), an enable, and the trigger/level/hold selections, which are
// stored. No pin is wired on this board; the test hooks latch pins.
#pragma once
#include <cstdint>

#include "reg16.h"

namespace emu {

constexpr uint32_t gpio_phys = 0x0B000100;
constexpr uint32_t gpio_span = 0x1C;

class Gpio : public Reg16Device {
 public:
  explicit Gpio(IrqListener& irq) : irq_(irq) {}
  const char* name() const override { return "GPIO unit"; }
  void reset() override;

  void latch(int pin);                    // test hook
  uint32_t pending() const { return status_ & enable_; }  // pins 0-31

 protected:
  bool reg_read(uint32_t offset, uint16_t& value) override;
  bool reg_write(uint32_t offset, uint16_t value, uint16_t mask) override;

 private:
  IrqListener& irq_;
  uint32_t status_ = 0, enable_ = 0, type_ = 0, level_ = 0, hold_ = 0;
};

}  // namespace emu
