// The polled UART of the kernel log: every byte waits for an empty transmit holding register.
#include <tavro/uart16550.h>

namespace {
inline volatile u8 &uart_reg(unsigned offset)
{
	return *(volatile u8 *)(UART_BASE + offset);
}
} // namespace

// The port keeps the line set-up of the boot loader: nothing initialises it again.
int serialPortInitialized = 1;

void Uart16550Init(u32 baud, u8 data, u8 parity, u8 stop)
{
	uart_reg(UART_LCR) = 0;
	uart_reg(UART_IER) = 0;
	u32 divisor = 9600 / baud;
	uart_reg(UART_LCR) = LCR_DLAB;
	uart_reg(UART_DATA) = (u8)divisor;
	uart_reg(UART_IER) = (u8)(divisor >> 8);
	uart_reg(UART_LCR) = data | parity | stop;
}

void Uart16550Put(u8 c)
{
	if (!serialPortInitialized)
		Uart16550Init(9600, 3, 0, 0);
	while (!(uart_reg(UART_LSR) & LSR_THRE))
		;
	uart_reg(UART_DATA) = c;
}

u8 Uart16550GetPoll()
{
	if (!serialPortInitialized)
		Uart16550Init(9600, 3, 0, 0);
	while (!(uart_reg(UART_LSR) & LSR_DR))
		;
	return uart_reg(UART_DATA);
}
