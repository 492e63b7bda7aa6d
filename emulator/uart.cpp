// The UART's registers. Only what the kernel's driver and console use has an effect; the line
// format and the divisor are stored and read back.
#include "uart.h"

#include <poll.h>
#include <unistd.h>

namespace emu {

namespace {
enum Reg { rbr_thr = 0, ier_dlm = 1, iir_fcr = 2, lcr = 3, mcr = 4, lsr = 5, msr = 6, scr = 7 };
constexpr uint8_t lcr_dlab = 0x80;
constexpr uint8_t ier_rx = 0x01, ier_thre = 0x02;
}  // namespace

void Uart::reset() {
  ier_ = lcr_ = mcr_ = scr_ = dll_ = dlm_ = 0;
  thre_pending_ = false;
  changed();
}

bool Uart::rx_ready() {
  if (input_pos_ < input_.size()) return true;
  if (input_fd_ < 0) return false;
  pollfd p{input_fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;  // nothing typed yet
  uint8_t buf[256];
  const ssize_t n = ::read(input_fd_, buf, sizeof buf);
  if (n > 0) {
    input_.assign(buf, buf + n);
    input_pos_ = 0;
    changed();  // data ready: the interrupt line may rise
    return true;
  }
  if (n == 0) input_fd_ = -1;  // end of input
  return false;
}

bool Uart::irq_line() const {
  const bool rx = input_pos_ < input_.size();
  return ((ier_ & ier_rx) && rx) || ((ier_ & ier_thre) && thre_pending_);
}

void Uart::changed() {
  const bool now = irq_line();
  if (now != line_) {
    line_ = now;
    irq_.irq_changed();
  }
}

// Each register is one byte at the start of its 4-byte slot; the other bytes read as 0.
bool Uart::read(uint32_t offset, int size, uint32_t& value) {
  (void)size;
  value = 0;
  if (offset & 3) return true;
  switch (offset >> 2) {
    case rbr_thr:
      if (lcr_ & lcr_dlab) {
        value = dll_;
      } else if (rx_ready()) {
        value = input_[input_pos_++];
        changed();
      }
      break;
    case ier_dlm: value = (lcr_ & lcr_dlab) ? dlm_ : ier_; break;
    case iir_fcr:
      if ((ier_ & ier_rx) && rx_ready()) {
        value = 0x04;
      } else if ((ier_ & ier_thre) && thre_pending_) {
        value = 0x22;  // the 16550 code 0x02 with this chip's transmitter-empty bit 0x20
        thre_pending_ = false;  // reading the identification acknowledges it
        changed();
      } else {
        value = 0x01;
      }
      break;
    case lcr: value = lcr_; break;
    case mcr: value = mcr_; break;
    case lsr: value = 0x60 | (rx_ready() ? 0x01 : 0x00); break;
    case msr: value = 0xB0; break;  // carrier, data set ready, clear to send
    case scr: value = scr_; break;
  }
  return true;
}

bool Uart::write(uint32_t offset, int size, uint32_t value) {
  (void)size;
  if (offset & 3) return true;
  const uint8_t v = static_cast<uint8_t>(value);
  switch (offset >> 2) {
    case rbr_thr:
      if (lcr_ & lcr_dlab) {
        dll_ = v;
      } else {
        if (out_) out_(v);
        thre_pending_ = true;
      }
      break;
    case ier_dlm:
      if (lcr_ & lcr_dlab) {
        dlm_ = v;
      } else {
        if ((v & ier_thre) && !(ier_ & ier_thre)) thre_pending_ = true;
        ier_ = v & 0x0F;
      }
      break;
    case iir_fcr: break;  // no FIFO
    case lcr: lcr_ = v; break;
    case mcr: mcr_ = v; break;
    case scr: scr_ = v; break;
    default: break;  // the status registers are read-only
  }
  changed();
  return true;
}

}  // namespace emu
