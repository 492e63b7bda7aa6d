// GPIO unit registers: status +0x08/+0x0A (write 1 to clear), enable +0x0C/+0x0E, trigger
// type +0x10/+0x12, level +0x14/+0x16, hold +0x18/+0x1A; the first of each pair holds pins
// 0-15, the second pins 16-31.
#include "gpio.h"

namespace emu {

void Gpio::reset() {
  status_ = enable_ = type_ = level_ = hold_ = 0;
  irq_.irq_changed();
}

void Gpio::latch(int pin) {
  status_ |= 1u << (pin & 31);
  irq_.irq_changed();
}

namespace {
uint32_t* pick(uint32_t offset, uint32_t& status, uint32_t& enable, uint32_t& type,
               uint32_t& level, uint32_t& hold) {
  switch (offset & ~2u) {
    case 0x08: return &status;
    case 0x0C: return &enable;
    case 0x10: return &type;
    case 0x14: return &level;
    case 0x18: return &hold;
    default: return nullptr;
  }
}
}  // namespace

bool Gpio::reg_read(uint32_t offset, uint16_t& value) {
  uint32_t* r = pick(offset, status_, enable_, type_, level_, hold_);
  if (!r) return false;
  value = static_cast<uint16_t>(*r >> ((offset & 2) ? 16 : 0));
  return true;
}

bool Gpio::reg_write(uint32_t offset, uint16_t value, uint16_t mask) {
  uint32_t* r = pick(offset, status_, enable_, type_, level_, hold_);
  if (!r) return false;
  const int shift = (offset & 2) ? 16 : 0;
  const uint32_t bits = uint32_t{static_cast<uint16_t>(value & mask)} << shift;
  if (r == &status_) {
    status_ &= ~bits;
  } else {
    const uint32_t m = uint32_t{mask} << shift;
    *r = (*r & ~m) | bits;
  }
  irq_.irq_changed();
  return true;
}

}  // namespace emu
