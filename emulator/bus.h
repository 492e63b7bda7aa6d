// The physical bus: each device registers the address range it answers; an access that no
// device takes (or that a device refuses) is a bus error.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

// A device on the bus. Offsets are relative to the start of its range; size is 1, 2 or 4 and
// the access is naturally aligned. Returning false makes the access a bus error.
class Device {
 public:
  virtual ~Device() = default;
  virtual const char* name() const = 0;
  virtual bool read(uint32_t offset, int size, uint32_t& value) = 0;
  virtual bool write(uint32_t offset, int size, uint32_t value) = 0;
  // Memory-like devices hand out their storage so that the CPU reaches it without a call.
  virtual uint8_t* direct() { return nullptr; }
  virtual void reset() {}
};

// Something that wants to know when an interrupt line may have changed.
class IrqListener {
 public:
  virtual ~IrqListener() = default;
  virtual void irq_changed() = 0;
};

class Bus {
 public:
  struct Range {
    uint32_t base;
    uint32_t size;
    Device* device;
  };

  // Ranges must not overlap. Returns false (and leaves the bus unchanged) if they do.
  bool add(uint32_t base, uint32_t size, Device* device);

  // The range holding the address, or nullptr.
  const Range* find(uint64_t pa) const;

  bool read(uint64_t pa, int size, uint32_t& value);
  bool write(uint64_t pa, int size, uint32_t value);

  const std::vector<Range>& ranges() const { return ranges_; }
  void reset_devices();

 private:
  std::vector<Range> ranges_;  // sorted by base
};

// Plain little-endian storage that the CPU may also reach directly (RAM, the panel). It is an
// anonymous mapping, so a page costs host memory and time only once it is touched: a run that
// uses a little of the 16 MiB pays for that little.
class MemoryDevice : public Device {
 public:
  explicit MemoryDevice(uint32_t size);
  ~MemoryDevice() override;
  MemoryDevice(const MemoryDevice&) = delete;
  MemoryDevice& operator=(const MemoryDevice&) = delete;
  bool read(uint32_t offset, int size, uint32_t& value) override;
  bool write(uint32_t offset, int size, uint32_t value) override;
  uint8_t* direct() override { return data_; }
  uint32_t size() const { return size_; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  // Every byte zero again; the pages go back to the host until they are touched anew.
  void clear();

 private:
  uint8_t* data_;
  uint32_t size_;
};

}  // namespace emu
