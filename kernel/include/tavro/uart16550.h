// The device UART driven by polling: what the kernel log writes to before any console exists.
#pragma once

#include <tavro/types.h>

// Registers one byte each, 4 bytes apart, in uncached I/O space.
#define UART_BASE 0xAA008680u
#define UART_DATA 0x00 // receive buffer / transmit holding; divisor low with LCR_DLAB
#define UART_IER  0x04 // interrupt enable; divisor high with LCR_DLAB
#define UART_IIR  0x08
#define UART_LCR  0x0C
#define UART_LSR  0x14
#define UART_MSR  0x18

#define LCR_DLAB     0x80
#define LSR_DR       0x01 // data ready
#define LSR_THRE     0x20 // transmit holding register empty

extern "C" {
extern int serialPortInitialized;
void Uart16550Init(u32 baud, u8 data, u8 parity, u8 stop);
void Uart16550Put(u8 c);
u8 Uart16550GetPoll();
}
