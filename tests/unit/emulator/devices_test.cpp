// The devices through the physical bus: the interrupt unit's view of the GPIO pins and the
// UART, the IP2 line, and accesses that name no register.
#include <gtest/gtest.h>
#include <unistd.h>

#include "machine.h"

namespace {

struct Board {
  Board() : m(log) { log.open("/dev/null", err); }
  uint32_t rd(uint32_t pa, int size = 2) {
    uint32_t v = 0xDEAD;
    EXPECT_TRUE(m.bus.read(pa, size, v)) << std::hex << pa;
    return v;
  }
  void wr(uint32_t pa, uint32_t v, int size = 2) { EXPECT_TRUE(m.bus.write(pa, size, v)) << std::hex << pa; }
  bool ip2() const { return m.cpu.cause & emu::cause_ip2; }

  emu::Log log;
  std::string err;
  emu::Machine m;
};

constexpr uint32_t icu1 = 0x0B000080, icu2 = 0x0B000200, gpio = 0x0B000100, uart = 0x0A008680;

TEST(Devices, GpioPinReachesIp2ThroughBothMasks) {
  Board b;
  b.m.gpio.latch(20);
  EXPECT_EQ(b.rd(icu2 + 0x02), 0u);  // not enabled at the GPIO unit yet
  b.wr(gpio + 0x0E, 1 << 4);         // enable pin 20
  EXPECT_EQ(b.rd(icu2 + 0x02), 1u << 4);
  EXPECT_EQ(b.rd(icu1 + 0x00) & 0x100, 0u);  // the summary needs the unit's pin mask
  b.wr(icu2 + 0x08, 1 << 4);
  EXPECT_EQ(b.rd(icu1 + 0x00) & 0x100, 0x100u);
  EXPECT_FALSE(b.ip2());  // SYSINT1 bit 8 still masked
  b.wr(icu1 + 0x0C, 0x100);
  EXPECT_TRUE(b.ip2());
  b.wr(gpio + 0x0A, 1 << 4);  // write 1 to clear
  EXPECT_EQ(b.rd(gpio + 0x0A), 0u);
  EXPECT_FALSE(b.ip2());
}

TEST(Devices, UartRaisesSysint1Bit11OnlyForEnabledConditions) {
  Board b;
  b.m.uart.set_input({'q'});
  b.wr(icu1 + 0x0C, 1 << 11);
  EXPECT_EQ(b.rd(uart + 0x14, 1), 0x61u);  // data ready, transmitter empty
  EXPECT_FALSE(b.ip2());                   // IER starts at 0
  b.wr(uart + 0x04, 0x01, 1);              // received data
  EXPECT_TRUE(b.ip2());
  EXPECT_EQ(b.rd(uart + 0x08, 1), 0x04u);
  EXPECT_EQ(b.rd(uart + 0x00, 1), uint32_t{'q'});
  EXPECT_FALSE(b.ip2());
  EXPECT_EQ(b.rd(uart + 0x08, 1), 0x01u);
  b.wr(uart + 0x04, 0x02, 1);  // transmitter empty: pending until IIR reports it
  EXPECT_TRUE(b.ip2());
  EXPECT_EQ(b.rd(uart + 0x08, 1), 0x22u);  // the chip shows it in bit 0x20 as well
  EXPECT_FALSE(b.ip2());
  b.wr(uart + 0x0C, 0x80, 1);  // divisor latch
  b.wr(uart + 0x00, 0x0C, 1);
  EXPECT_EQ(b.rd(uart + 0x00, 1), 0x0Cu);
}

// Bytes from a descriptor (a terminal, here a pipe) raise the line as soon as they are taken in,
// whether a register read or the runner's periodic look takes them.
TEST(Devices, UartInputFromADescriptorRaisesTheLineWhenItArrives) {
  Board b;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  b.m.uart.set_input_fd(fds[0]);
  b.wr(icu1 + 0x0C, 1 << 11);
  b.wr(uart + 0x04, 0x01, 1);  // received data
  EXPECT_EQ(b.rd(uart + 0x14, 1), 0x60u);
  EXPECT_FALSE(b.ip2());
  ASSERT_EQ(write(fds[1], "a", 1), 1);
  EXPECT_EQ(b.rd(uart + 0x14, 1), 0x61u);  // the status read takes the byte in
  EXPECT_TRUE(b.ip2());
  EXPECT_EQ(b.rd(icu1 + 0x00) & 0x800, 0x800u);
  EXPECT_EQ(b.rd(uart + 0x00, 1), uint32_t{'a'});
  EXPECT_FALSE(b.ip2());
  ASSERT_EQ(write(fds[1], "b", 1), 1);
  EXPECT_FALSE(b.ip2());
  b.m.uart.poll_input();
  EXPECT_TRUE(b.ip2());
  EXPECT_EQ(b.rd(icu1 + 0x00) & 0x800, 0x800u);
  EXPECT_EQ(b.rd(uart + 0x00, 1), uint32_t{'b'});
  EXPECT_FALSE(b.ip2());
  close(fds[1]);
  close(fds[0]);
}

TEST(Devices, AccessesThatNameNoRegisterAreRefused) {
  Board b;
  EXPECT_EQ(b.rd(0x0B000014), 0x2509u);
  uint32_t v;
  const struct {
    uint32_t pa;
    int size;
  } refused[] = {
      {0x0B000014, 4},  // the clock register is 16 bits wide, nothing follows it
      {0x0B000010, 2},  // the rest of the bus control unit
      {icu1 + 0x02, 2}, {icu1 + 0x0E, 2}, {icu2 + 0x04, 2}, {gpio + 0x00, 2}, {gpio + 0x1C, 2},
      {0x0A00A040, 2},  // next to the buttons
      {0x0A228000, 1},  // past the panel
      {0x00FFF000, 4},  // past RAM
      {0xAA200000, 4},  // a KSEG1 address is no physical address
  };
  for (const auto& r : refused) EXPECT_FALSE(b.m.bus.read(r.pa, r.size, v)) << std::hex << r.pa;
  b.m.buttons.set(0x14, 0x80);
  EXPECT_EQ(b.rd(0x0A00A042, 1), 0x14u);
  EXPECT_EQ(b.rd(0x0A00A043, 1), 0x80u);
  EXPECT_EQ(b.rd(0x0A00A042, 2), 0x8014u);
}

}  // namespace
