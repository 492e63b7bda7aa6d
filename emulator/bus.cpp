// Physical address decoding: a short sorted list, searched only on the slow path (RAM and the
// panel are reached directly by the CPU).
#include "bus.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace emu {

bool Bus::add(uint32_t base, uint32_t size, Device* device) {
  const uint64_t end = uint64_t{base} + size;
  for (const Range& r : ranges_) {
    if (base < uint64_t{r.base} + r.size && r.base < end) return false;
  }
  ranges_.push_back({base, size, device});
  std::sort(ranges_.begin(), ranges_.end(),
            [](const Range& a, const Range& b) { return a.base < b.base; });
  return true;
}

const Bus::Range* Bus::find(uint64_t pa) const {
  for (const Range& r : ranges_) {
    if (pa >= r.base && pa - r.base < r.size) return &r;
  }
  return nullptr;
}

bool Bus::read(uint64_t pa, int size, uint32_t& value) {
  const Range* r = find(pa);
  if (!r || pa + size - r->base > r->size) return false;
  return r->device->read(static_cast<uint32_t>(pa - r->base), size, value);
}

bool Bus::write(uint64_t pa, int size, uint32_t value) {
  const Range* r = find(pa);
  if (!r || pa + size - r->base > r->size) return false;
  return r->device->write(static_cast<uint32_t>(pa - r->base), size, value);
}

void Bus::reset_devices() {
  for (const Range& r : ranges_) r.device->reset();
}

MemoryDevice::MemoryDevice(uint32_t size) : size_(size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
}

MemoryDevice::~MemoryDevice() { munmap(data_, size_); }

void MemoryDevice::clear() {
#ifdef MADV_DONTNEED
  // A private anonymous page that was given back reads as zero when touched again.
  if (madvise(data_, size_, MADV_DONTNEED) == 0) return;
#endif
  // Elsewhere a fresh mapping in the same place does the same.
  if (mmap(data_, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
      MAP_FAILED) {
    std::memset(data_, 0, size_);
  }
}

bool MemoryDevice::read(uint32_t offset, int size, uint32_t& value) {
  value = 0;
  std::memcpy(&value, data_ + offset, size);  // the host is little-endian, as the guest
  return true;
}

bool MemoryDevice::write(uint32_t offset, int size, uint32_t value) {
  std::memcpy(data_ + offset, &value, size);
  return true;
}

}  // namespace emu
