// Interrupt control unit: status is computed from its sources on every read; masks are
// stored.
#include "icu.h"

namespace emu {

// Derives the CPU interrupt line on demand from UART, GPIO and externally held levels, filtered by
// stored masks. Both register blocks are thin views onto one shared Icu, and whatever changes a
// mask or external level here then notifies the listener.
Icu::Icu(IrqListener& irq, const Uart& uart, const Gpio& gpio)
    : irq_(irq), uart_(uart), gpio_(gpio), unit1_(*this, 1), unit2_(*this, 2) {}

void Icu::reset() {
  // The external levels in ext1_ and ext2_ survive a reset.
  mask1_ = mask2_ = gmask_lo_ = gmask_hi_ = 0;
  irq_.irq_changed();
}

uint16_t Icu::gpio_status(int half) const {
  return static_cast<uint16_t>(gpio_.pending() >> (half ? 16 : 0));
}

// A pin passes two masks before ip2(): pending pin 17 gives gpio_status(1) = 0x0002, gmask_hi_ bit
// 1 turns that into 0x0100 here, and mask1_ must also have bit 8.
uint16_t Icu::sysint1() const {
  const bool gpio = (gpio_status(0) & gmask_lo_) || (gpio_status(1) & gmask_hi_);
  return static_cast<uint16_t>(ext1_ | (gpio ? 1u << 8 : 0) | (uart_.irq_line() ? 1u << 11 : 0));
}

bool Icu::ip2() const { return (sysint1() & mask1_) || (sysint2() & mask2_); }

void Icu::set_external(int unit, uint16_t bits) {
  (unit == 1 ? ext1_ : ext2_) = bits;
  irq_.irq_changed();
}

bool Icu::Unit::reg_read(uint32_t offset, uint16_t& value) {
  Icu& u = icu_;
  if (n_ == 1) {
    switch (offset) {
      case 0x00: value = u.sysint1(); return true;
      case 0x08: value = u.gpio_status(0); return true;
      case 0x0C: value = u.mask1_; return true;
      case 0x14: value = u.gmask_lo_; return true;
      default: return false;
    }
  }
  // Offset 0x08 is a mask here but a pin status in unit 1.
  switch (offset) {
    case 0x00: value = u.sysint2(); return true;
    case 0x02: value = u.gpio_status(1); return true;
    case 0x06: value = u.mask2_; return true;
    case 0x08: value = u.gmask_hi_; return true;
    default: return false;
  }
}

bool Icu::Unit::reg_write(uint32_t offset, uint16_t value, uint16_t mask) {
  Icu& u = icu_;
  uint16_t* reg = nullptr;
  bool status = false;
  if (n_ == 1) {
    switch (offset) {
      case 0x00: case 0x08: status = true; break;
      case 0x0C: reg = &u.mask1_; break;
      case 0x14: reg = &u.gmask_lo_; break;
      default: return false;
    }
  } else {
    switch (offset) {
      case 0x00: case 0x02: status = true; break;
      case 0x06: reg = &u.mask2_; break;
      case 0x08: reg = &u.gmask_hi_; break;
      default: return false;
    }
  }
  // reg is still null for these offsets, so this must return before the store.
  if (status) return true;  // status registers are read-only
  *reg = static_cast<uint16_t>((*reg & ~mask) | (value & mask));
  // A new mask can raise or drop ip2() with no source changing.
  u.irq_.irq_changed();
  return true;
}

}  // namespace emu
