// The UART: 16550-style byte registers 4 bytes apart. Every transmitted byte goes to the host
// at once, so the transmitter is always empty; received bytes come from a host queue.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "bus.h"

namespace emu {

constexpr uint32_t uart_phys = 0x0A008680;
constexpr uint32_t uart_span = 0x20;

class Uart : public Device {
 public:
  explicit Uart(IrqListener& irq) : irq_(irq) {}
  const char* name() const override { return "UART"; }
  bool read(uint32_t offset, int size, uint32_t& value) override;
  bool write(uint32_t offset, int size, uint32_t value) override;
  void reset() override;

  void set_output(std::function<void(uint8_t)> out) { out_ = std::move(out); }
  // Bytes for the receive register, in order.
  void set_input(std::vector<uint8_t> bytes) { input_ = std::move(bytes); }
  // Reads further bytes from this descriptor (non-blocking) whenever the queue is empty.
  void set_input_fd(int fd) { input_fd_ = fd; }
  // A look at that descriptor from outside the guest's accesses, so that typed bytes can raise
  // the receive interrupt of a guest that waits for it.
  void poll_input() { rx_ready(); }
  // More bytes may still come from the descriptor, at times the guest cannot know.
  bool input_live() const { return input_fd_ >= 0; }

  // The interrupt request (SYSINT1 bit 11): a condition that IER enables is pending.
  bool irq_line() const;

 private:
  bool rx_ready();
  void changed();

  IrqListener& irq_;
  std::function<void(uint8_t)> out_;
  std::vector<uint8_t> input_;
  size_t input_pos_ = 0;
  int input_fd_ = -1;
  uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, dll_ = 0, dlm_ = 0;
  bool thre_pending_ = false;  // "transmitter empty" interrupt not yet acknowledged
  bool line_ = false;
};

}  // namespace emu
