// The device UART as terminal line ttyS0 (4,64, with its callout twin cua0 at 5,64) and as the
// kernel-log console "ttyS". All output is polled; there is no receive path into the terminal
// layer, and the interrupt handler only logs.
#include <abi/ioctl.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/irq.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/serial.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/tty.h>
#include <tavro/uart16550.h>

namespace {

// The serial-line commands of this driver's messages.
constexpr unsigned TIOCGSERIAL = 0x5484;
constexpr unsigned TIOCSSERIAL = 0x5485;
constexpr unsigned TIOCMGET = 0x741d, TIOCMBIS = 0x741b, TIOCMBIC = 0x741c, TIOCMSET = 0x741a;

// The volatile reference makes each use a real register access, so the polling loops see the
// status change and a read done only for its side effect is kept.
inline volatile u8 &uart_reg(unsigned offset)
{
	return *(volatile u8 *)(UART_BASE + offset);
}

void send_byte(u8 c)
{
	// THRE means the holding register can take another byte. Waiting before the write keeps the
	// previous byte from being overwritten, and the function returns once the byte is handed over,
	// not once it has left the line.
	while (!(uart_reg(UART_LSR) & LSR_THRE))
		;
	uart_reg(UART_DATA) = c;
}

tty_driver zq460_driver, zq460_callout;
int zq460_refcount;
tty_struct **zq460_tty;
termios **zq460_termios, **zq460_termios_locked;
// Set as the last step of zq460_serial_init; until then zq460_serial_open answers -EIO.
int zq460_initialized;

int zq460_serial_open(tty_struct *tty, file *)
{
	printk("* open *\n");
	if (!zq460_initialized)
		return -EIO;
	if (MINOR(tty->device) != tty->driver.minor_start)
		return -ENODEV;
	return 0;
}

void zq460_serial_close(tty_struct *, file *) {}

int zq460_serial_write(tty_struct *, int from_user, const u8 *buf, int count)
{
	for (int i = 0; i < count; i++) {
		u8 c;
		// Kernel callers such as tty_default_put_char and tty_write_message pass 0 and a kernel
		// buffer; a user buffer has to be fetched through get_user, byte by byte.
		if (from_user) {
			if (get_user(c, user_ptr<const u8>(buf + i)))
				return -EFAULT;
		} else {
			c = buf[i];
		}
		// The added carriage return is not counted: "a\nb" puts four bytes on the line but returns
		// 3, the number taken from the caller.
		if (c == '\n')
			send_byte('\r');
		send_byte(c);
	}
	return count;
}

void zq460_serial_put_char(tty_struct *, u8 ch)
{
	// Unlike zq460_serial_write this adds no carriage return before a newline.
	send_byte(ch);
}

void zq460_serial_flush_chars(tty_struct *) {}

// Writes are synchronous and take any count; a page is as much as N_TTY asks for at once.
int zq460_serial_write_room(tty_struct *)
{
	return 4096;
}

int zq460_serial_chars_in_buffer(tty_struct *)
{
	// send_byte waits for the hardware and no software queue exists, so nothing is ever left to
	// report.
	return 0;
}

int zq460_serial_ioctl(tty_struct *, file *, unsigned cmd, unsigned long)
{
	switch (cmd) {
	case TIOCGSOFTCAR:
		printk("* ioctl: TIOCGSOFTCAR *\n");
		break;
	case TIOCSSOFTCAR:
		printk("* ioctl: TIOCSSOFTCAR *\n");
		break;
	case TIOCGSERIAL:
		printk("* ioctl: TIOCGSERIAL *\n");
		break;
	case TIOCSSERIAL:
		printk("* ioctl: TIOCSSERIAL *\n");
		break;
	case TCSBRK:
	case TCSBRKP:
	case TIOCMGET:
	case TIOCMBIS:
	case TIOCMBIC:
	case TIOCMSET:
		break;
	default:
		printk("* ioctl: default *\n");
		break;
	}
	// Every command ends here, so tty_ioctl goes on to the line discipline. As this driver sets no
	// break_ctl, tty_ioctl turns the code into 0 for TCSBRK and TCSBRKP and into -EINVAL for
	// TIOCSBRK and TIOCCBRK.
	return -ENOIOCTLCMD;
}

void zq460_serial_set_termios(tty_struct *, termios *) {}
void zq460_serial_throttle(tty_struct *) {}
void zq460_serial_unthrottle(tty_struct *) {}
void zq460_serial_stop(tty_struct *) {}
void zq460_serial_start(tty_struct *) {}
void zq460_serial_hangup(tty_struct *) {}
void zq460_serial_flush_buffer(tty_struct *) {}

void zq460_uart_interrupt(int, void *, pt_regs *)
{
	printk("zq460_uart_interrupt called\n");
	u8 iir = uart_reg(UART_IIR);
	// Bit 0 of this register is inverted: set means that no interrupt is pending.
	if (iir & 0x01)
		return;
	if (iir & 0x20)
		printk("* Transmitter holding register empty *\n");
	else if (iir & 0x04)
		printk("* Receiver data ready *\n");
}

void zq460_serial_console_write(console *, const char *s, unsigned count)
{
	// The kernel log already reaches this line character by character from printk; sending it
	// here as well would put every line on the line twice.
	if (printk_polled_uart)
		return;
	for (unsigned i = 0; i < count; i++) {
		if (s[i] == '\n')
			send_byte('\r');
		send_byte(s[i]);
	}
}

u16 zq460_serial_console_device(console *c)
{
	// Index 0 gives 4,64, the minor that zq460_driver registers, so tty_open can turn /dev/console
	// into this line.
	return MKDEV(TTY_MAJOR, 64 + c->index);
}

int zq460_serial_console_wait_key(console *)
{
	// Polls without a time limit and needs no interrupt; reading the data register afterwards
	// takes the byte out of the UART.
	while (!(uart_reg(UART_LSR) & LSR_DR))
		;
	return uart_reg(UART_DATA);
}

int zq460_serial_console_setup(console *, char *)
{
	return 0;
}

console zq460_sercons = {
	.name = "ttyS",
	.write = zq460_serial_console_write,
	.reserved3 = nullptr,
	.device = zq460_serial_console_device,
	.wait_key = zq460_serial_console_wait_key,
	.unblank = nullptr,
	.setup = zq460_serial_console_setup,
	.flags = CON_PRINTBUFFER,
	.index = -1,
	.cflag = 0,
	.next = nullptr,
};

// Each divisor is 1152000 / speed, rounded to the nearest whole number: 1152000 / 9600 = 120, and
// 1152000 / 110 = 10472.7 becomes 10473.
const struct {
	int speed;
	int divisor;
} zq460_baud_table[] = {{110, 10473}, {300, 3840},  {600, 1920},  {1200, 960},
			{2400, 480},  {4800, 240},  {9600, 120},  {19200, 60},
			{38400, 30},  {57600, 20},  {115200, 10}};

} // namespace

int zq460_calc_divider(int speed)
{
	for (const auto &e : zq460_baud_table)
		if (e.speed == speed)
			return e.divisor;
	// No entry has divisor 0, so 0 can stand for an unknown speed; zq460_set_baud then leaves the
	// line as it is.
	return 0;
}

void zq460_set_baud(int speed)
{
	int divisor = zq460_calc_divider(speed);
	if (!divisor)
		return;
	// While DLAB is set, the data and interrupt-enable offsets address the low and high divisor
	// bytes. For 110 baud, 10473 is 0x28e9, so 0xe9 goes to the first and 0x28 to the second.
	uart_reg(UART_LCR) = LCR_DLAB;
	uart_reg(UART_DATA) = divisor & 0xff;
	uart_reg(UART_IER) = divisor >> 8;
	// Back to the data registers with 8 data bits, no parity, one stop bit.
	uart_reg(UART_LCR) = 0x03;
}

void zq460_quiet_interrupts()
{
	// The handler acknowledges nothing: with every source disabled none stays raised,
	// whatever the boot loader left enabled.
	uart_reg(UART_IER) = 0;
	// Reading these registers drops what they hold: line errors, a received byte, a
	// transmitter-empty interrupt and modem-line changes.
	static const unsigned clear_order[] = {UART_LSR, UART_DATA, UART_IIR, UART_MSR};
	for (unsigned reg : clear_order) {
		[[maybe_unused]] u8 cleared = uart_reg(reg);
	}
}

void zq460_console_init()
{
	// Called from console_init, apart from zq460_serial_init, so console output depends on neither
	// the terminal tables nor zq460_initialized.
	register_console(&zq460_sercons);
}

void zq460_serial_init()
{
	printk("Morva Averlune ZQ-460 Serial Driver version 0.01\n");

	// One pointer is enough for each table because d.num is 1 and the only index is 0.
	zq460_tty = static_cast<tty_struct **>(kmalloc(sizeof(tty_struct *), gfp_kernel));
	zq460_termios = static_cast<termios **>(kmalloc(sizeof(termios *), gfp_kernel));
	zq460_termios_locked = static_cast<termios **>(kmalloc(sizeof(termios *), gfp_kernel));
	// On failure nothing is registered and zq460_initialized stays 0; kfree is relied on to accept
	// the pointers that are null.
	if (!zq460_tty || !zq460_termios || !zq460_termios_locked) {
		kfree(zq460_tty);
		kfree(zq460_termios);
		kfree(zq460_termios_locked);
		zq460_tty = nullptr;
		zq460_termios = zq460_termios_locked = nullptr;
		return;
	}
	*zq460_tty = nullptr;
	*zq460_termios = *zq460_termios_locked = nullptr;

	tty_driver &d = zq460_driver;
	memset(&d, 0, sizeof(d));
	memset(&zq460_callout, 0, sizeof(zq460_callout));
	d.magic = TTY_DRIVER_MAGIC;
	d.driver_name = "serial_zq460";
	d.name = "ttyS";
	d.major = TTY_MAJOR;
	d.minor_start = 64;
	d.num = 1;
	d.type = TTY_DRIVER_TYPE_SERIAL;
	d.subtype = SERIAL_TYPE_NORMAL;
	d.init_termios = tty_std_termios;
	// init_dev copies these settings into the terminal's first termios. zq460_serial_set_termios
	// is empty, so they do not program the UART.
	d.init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
	d.flags = TTY_DRIVER_REAL_RAW;
	d.refcount = &zq460_refcount;
	d.table = zq460_tty;
	d.termios = zq460_termios;
	d.termios_locked = zq460_termios_locked;
	d.open = zq460_serial_open;
	d.close = zq460_serial_close;
	d.write = zq460_serial_write;
	d.put_char = zq460_serial_put_char;
	d.flush_chars = zq460_serial_flush_chars;
	d.write_room = zq460_serial_write_room;
	d.chars_in_buffer = zq460_serial_chars_in_buffer;
	d.ioctl = zq460_serial_ioctl;
	d.set_termios = zq460_serial_set_termios;
	d.throttle = zq460_serial_throttle;
	d.unthrottle = zq460_serial_unthrottle;
	d.stop = zq460_serial_stop;
	d.start = zq460_serial_start;
	d.hangup = zq460_serial_hangup;
	d.flush_buffer = zq460_serial_flush_buffer;

	// The copy shares the reference count and the three tables, so ttyS0 and cua0 reach the same
	// tty_struct. It has to be taken before registration, which links the driver into a list and
	// may fill in fields.
	zq460_callout = d;
	zq460_callout.name = "cua";
	zq460_callout.major = TTYAUX_MAJOR;
	zq460_callout.subtype = SERIAL_TYPE_CALLOUT;

	if (tty_register_driver(&zq460_driver))
		panic("Unable to register serial driver\n");
	if (tty_register_driver(&zq460_callout))
		panic("Unable to register callout driver\n");

	{
		// Interrupts stay off from the request until the sources are disabled; otherwise one left
		// raised could enter the handler, which does not acknowledge it.
		irq_guard g;
		if (request_irq(ZQ460_UART_IRQ, zq460_uart_interrupt, SA_INTERRUPT, "ZQ460Uart",
				nullptr))
			panic("Cannot allocate IRQ for UART.\n");
		printk("ttyS0 at 0xAA008680 (irq = %d) is a NEC D89041F1001 UART\n", ZQ460_UART_IRQ);
		zq460_quiet_interrupts();
	}
	zq460_initialized = 1;
}
