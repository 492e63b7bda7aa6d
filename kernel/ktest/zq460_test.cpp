// In-kernel tests of the device UART's registers as its driver leaves them: no interrupt source
// enabled after start-up, and a divisor change that never touches the enable register.
#include "ktest.h"

#include <asm/irqflags.h>
#include <tavro/irq.h>
#include <tavro/printk.h>
#include <tavro/serial.h>
#include <tavro/string.h>
#include <tavro/uart16550.h>

namespace {

inline volatile u8 &uart(unsigned offset)
{
	return *(volatile u8 *)(UART_BASE + offset);
}

constexpr u8 ier_rx = 0x01, ier_thre = 0x02;
constexpr u8 iir_none = 0x01; // IIR bit 0: no interrupt pending

// The divisor latch, read with DLAB set and LCR put back. Interrupts masked by the caller, so
// that no console write meets the latch selected.
unsigned read_divisor()
{
	u8 lcr = uart(UART_LCR);
	uart(UART_LCR) = lcr | LCR_DLAB;
	unsigned d = uart(UART_DATA) | (unsigned)uart(UART_IER) << 8;
	uart(UART_LCR) = lcr;
	return d;
}

void write_divisor(unsigned d)
{
	u8 lcr = uart(UART_LCR);
	uart(UART_LCR) = lcr | LCR_DLAB;
	uart(UART_DATA) = (u8)d;
	uart(UART_IER) = (u8)(d >> 8);
	uart(UART_LCR) = lcr;
}

} // namespace

// After start-up no source is enabled and none is pending; with receive and transmit enabled
// (as a boot loader may leave them) the transmitter's interrupt is raised, and the driver's
// quieting step disables both and leaves nothing pending.
KTEST(uart_interrupts_disabled_after_start_up)
{
	irq_guard g;
	KT_EXPECT_EQ(uart(UART_LCR) & LCR_DLAB, 0);
	KT_EXPECT_EQ(uart(UART_IER), 0);
	KT_EXPECT_EQ(uart(UART_IIR) & iir_none, iir_none);
	uart(UART_IER) = ier_rx | ier_thre;
	KT_EXPECT_EQ(uart(UART_IIR) & iir_none, 0);
	zq460_quiet_interrupts();
	KT_EXPECT_EQ(uart(UART_IER), 0);
	KT_EXPECT_EQ(uart(UART_IIR) & iir_none, iir_none);
}

// A speed whose divisor has a high byte (300 bit/s: 3840) goes into the latch, not into the
// enable register, and the line is left at 8 data bits with the latch deselected.
KTEST(uart_baud_change_leaves_interrupts_disabled)
{
	irq_guard g;
	unsigned saved = read_divisor();
	zq460_set_baud(300);
	KT_EXPECT_EQ(uart(UART_LCR), 0x03);
	KT_EXPECT_EQ(uart(UART_IER), 0);
	KT_EXPECT_EQ(read_divisor(), 3840u);
	zq460_set_baud(12345); // not in the table: nothing changes
	KT_EXPECT_EQ(read_divisor(), 3840u);
	write_divisor(saved);
	KT_EXPECT_EQ(uart(UART_IER), 0);
}

// The handler of line 19 as registered (fast, named "ZQ460Uart", no device data), called by
// hand with interrupts masked: it always says it was called, and names a pending transmitter
// empty condition, which the identification register shows in its bit 0x20.
KTEST(uart_interrupt_handler_names_the_transmitter_empty_condition)
{
	irq_guard g;
	irqaction *a = irq_desc[ZQ460_UART_IRQ].action;
	KT_EXPECT(a && !strcmp(a->name, "ZQ460Uart") && a->flags == SA_INTERRUPT && !a->dev_id);
	if (!a)
		return;
	static const char thre[] = "* Transmitter holding register empty *\n";
	u32 before = log_end;
	a->handler(ZQ460_UART_IRQ, nullptr, nullptr); // nothing pending
	KT_EXPECT_EQ(count_in_log(before, "<4>zq460_uart_interrupt called\n"), 1u);
	KT_EXPECT(!logged_since(before, thre));
	uart(UART_IER) = ier_thre; // the transmitter is empty: pending at once
	KT_EXPECT_EQ(uart(UART_IIR) & 0x21, 0x20);
	uart(UART_IER) = ier_thre; // the register read acknowledged it; a new byte raises it again
	before = log_end;
	printk("\n");
	a->handler(ZQ460_UART_IRQ, nullptr, nullptr);
	KT_EXPECT_EQ(count_in_log(before, thre), 1u);
	zq460_quiet_interrupts();
	KT_EXPECT_EQ(uart(UART_IER), 0);
	KT_EXPECT_EQ(uart(UART_IIR) & iir_none, iir_none);
}
