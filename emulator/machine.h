// The whole device: the bus with its devices and the processor, wired together.
#pragma once
#include <cstdint>

#include "bcu.h"
#include "bus.h"
#include "buttons.h"
#include "cpu.h"
#include "gpio.h"
#include "icu.h"
#include "log.h"
#include "panel.h"
#include "ram.h"
#include "uart.h"

namespace emu {

class Machine : public IrqListener {
 public:
  explicit Machine(Log& log);
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  void irq_changed() override { cpu.set_ip2(icu.ip2()); }
  // Registers of every device back to their power-on values (RAM and panel keep theirs).
  void reset_devices();

  Log& log;
  Bus bus;
  Ram ram;
  Panel panel;
  Uart uart;
  Buttons buttons;
  Bcu bcu;
  Gpio gpio;
  Icu icu;
  Cpu cpu;
};

}  // namespace emu
