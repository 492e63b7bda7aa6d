// The device's physical address map.
#include "machine.h"

namespace emu {

// Maps RAM at physical 0 and the devices at their own addresses, and gives the processor direct
// access to RAM and panel besides the bus.
Machine::Machine(Log& l)
    : log(l), uart(*this), gpio(*this), icu(*this, uart, gpio), cpu(bus, ram, panel, l) {
  bus.add(0, ram_size, &ram);
  bus.add(uart_phys, uart_span, &uart);
  bus.add(buttons_phys, 2, &buttons);
  bus.add(panel_phys, panel_size, &panel);
  bus.add(bcu_clock_phys, 2, &bcu);
  bus.add(icu1_phys, icu1_span, &icu.unit1());
  bus.add(gpio_phys, gpio_span, &gpio);
  bus.add(icu2_phys, icu2_span, &icu.unit2());
}

void Machine::reset_devices() {
  bus.reset_devices();
  // The bus holds only the icu's two units, so the icu itself is reset here.
  icu.reset();
}

}  // namespace emu
