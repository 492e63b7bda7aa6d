// The interrupt control unit, in two register blocks. Unit 1 (0x0B000080): +0x00 SYSINT1
// status, +0x08 GPIO pins 0-15 status, +0x0C SYSINT1 mask, +0x14 GPIO pins 0-15 mask. Unit 2
// (0x0B000200): +0x00 SYSINT2 status, +0x02 GPIO pins 16-31 status, +0x06 SYSINT2 mask,
// +0x08 GPIO pins 16-31 mask. SYSINT1 bit 8 summarises the GPIO pins, bit 11 is the UART;
// the CPU's IP2 is raised while any unmasked SYSINT bit is set.
#pragma once
#include <cstdint>

#include "gpio.h"
#include "reg16.h"
#include "uart.h"

namespace emu {

constexpr uint32_t icu1_phys = 0x0B000080;
constexpr uint32_t icu1_span = 0x18;
constexpr uint32_t icu2_phys = 0x0B000200;
constexpr uint32_t icu2_span = 0x0A;

class Icu {
 public:
  Icu(IrqListener& irq, const Uart& uart, const Gpio& gpio);

  Device& unit1() { return unit1_; }
  Device& unit2() { return unit2_; }
  void reset();

  uint16_t sysint1() const;
  uint16_t sysint2() const { return ext2_; }
  bool ip2() const;  // the CPU line

  // Test hooks: SYSINT bits held as levels from outside (bit 8 and 11 are ORed with the
  // GPIO summary and the UART).
  void set_external(int unit, uint16_t bits);

 private:
  class Unit : public Reg16Device {
   public:
    Unit(Icu& icu, int n) : icu_(icu), n_(n) {}
    const char* name() const override { return n_ == 1 ? "interrupt unit 1" : "interrupt unit 2"; }
    void reset() override {}  // Icu::reset does it for both

   protected:
    bool reg_read(uint32_t offset, uint16_t& value) override;
    bool reg_write(uint32_t offset, uint16_t value, uint16_t mask) override;

   private:
    Icu& icu_;
    int n_;
  };

  uint16_t gpio_status(int half) const;  // pending & enabled pins of one half

  IrqListener& irq_;
  const Uart& uart_;
  const Gpio& gpio_;
  Unit unit1_, unit2_;
  uint16_t mask1_ = 0, mask2_ = 0, gmask_lo_ = 0, gmask_hi_ = 0;
  uint16_t ext1_ = 0, ext2_ = 0;
};

}  // namespace emu
