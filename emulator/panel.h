// The panel: 163840 bytes of frame memory, 320 lines of 512 bytes, pixel (x, y) at
// y * 512 + 2x in RGB 5-6-5, x < 240 visible. No control registers.
#pragma once
#include "bus.h"
#include "png.h"

namespace emu {

class Panel : public MemoryDevice {
 public:
  Panel() : MemoryDevice(panel_bytes) {}
  const char* name() const override { return "panel"; }
};

}  // namespace emu
