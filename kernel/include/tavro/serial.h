// The device UART's terminal driver and serial console, and the generic serial-driver library.
#pragma once

#include <tavro/types.h>

// The UART's interrupt (SYSINT1 bit 11).
#define ZQ460_UART_IRQ 19

// The divisor of a speed in bit/s (1152000 / speed), 0 for a speed the table lacks; and its
// programming into the divisor latch. Nothing in the system calls them.
int zq460_calc_divider(int speed);
void zq460_set_baud(int speed);
