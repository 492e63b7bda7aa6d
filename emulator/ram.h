// The RAM: 16 MiB less 4 KiB from physical address 0.
#pragma once
#include "bus.h"
#include "cpu.h"

namespace emu {

class Ram : public MemoryDevice {
 public:
  Ram() : MemoryDevice(ram_size) {}
  const char* name() const override { return "RAM"; }
};

}  // namespace emu
