// Button register reads.
#include "buttons.h"

namespace emu {

bool Buttons::read(uint32_t offset, int size, uint32_t& value) {
  const uint32_t both = a_ | (uint32_t{b_} << 8);
  value = size == 1 ? (offset ? b_ : a_) : both;
  return true;
}

}  // namespace emu
