// The device UART's terminal driver and serial console, and the generic serial-driver library.
#pragma once

#include <tavro/types.h>

// The UART's interrupt (SYSINT1 bit 11).
#define ZQ460_UART_IRQ 19

// The divisor of a speed in bit/s (1152000 / speed), 0 for a speed the table lacks; and its
// programming into the divisor latch. Nothing in the system calls them.
int zq460_calc_divider(int speed);
void zq460_set_baud(int speed);
// Disables every interrupt source of the UART and reads away what is pending: the driver's
// start-up does it, because its interrupt handler acknowledges nothing. Interrupts masked.
void zq460_quiet_interrupts();

// --- the generic serial-driver library ------------------------------------------------------

#include <tavro/tty.h>
#include <tavro/wait.h>

struct gs_line;

// The hardware operations a driver of the library supplies, each given its line. The library
// calls them with interrupts masked where it changes the ring or the flags; none may be empty.
// - disable/enable_tx_interrupts, disable/enable_rx_interrupts: the UART's interrupt sources;
// - get_CD: non-zero while carrier is present (gs_block_til_ready);
// - shutdown_port: the line is no longer initialised (gs_shutdown_port);
// - set_real_termios: program the hardware from the terminal's settings; 0 or -errno;
// - chars_in_buffer: bytes the hardware still holds beyond the ring;
// - close, hungup: the last close (gs_close) and a close of a hung-up file;
// - getserial: may fill more of the serial information record (gs_getserial).
struct serial_struct;
struct gs_hw_ops {
	void (*disable_tx_interrupts)(gs_line *line);
	void (*enable_tx_interrupts)(gs_line *line);
	void (*disable_rx_interrupts)(gs_line *line);
	void (*enable_rx_interrupts)(gs_line *line);
	int (*get_CD)(gs_line *line);
	void (*shutdown_port)(gs_line *line);
	int (*set_real_termios)(gs_line *line);
	int (*chars_in_buffer)(gs_line *line);
	void (*close)(gs_line *line);
	void (*hungup)(gs_line *line);
	void (*getserial)(gs_line *line, serial_struct *ss);
};

#define GS_XMIT_SIZE 4096

// Line flags (gs_line::flags).
#define ASYNC_HUP_NOTIFY       0x0001 // a hang-up is reported as EAGAIN
#define ASYNC_SAK              0x0004 // a break runs the secure attention key
#define ASYNC_SPD_MASK         0x1030 // the speed used in place of 38400
#define ASYNC_SPD_HI           0x0010 // 57600
#define ASYNC_SPD_VHI          0x0020 // 115200
#define ASYNC_SPD_SHI          0x1000 // 230400
#define ASYNC_SPD_WARP         0x1010 // 460800
#define ASYNC_SPD_CUST         0x0030 // base rate / custom divisor
#define ASYNC_SESSION_LOCKOUT  0x0100
#define ASYNC_PGRP_LOCKOUT     0x0200
#define ASYNC_USR_MASK         0x3430 // what an unprivileged gs_setserial may change
#define GS_ACTIVE              0x00200000u
#define GS_TX_INTEN            0x00800000u
#define ASYNC_CLOSING          0x08000000u
#define ASYNC_NORMAL_ACTIVE    0x20000000u
#define ASYNC_CALLOUT_ACTIVE   0x40000000u
#define ASYNC_INITIALIZED      0x80000000u

#define RS_EVENT_WRITE_WAKEUP 1 // gs_line::event bit: a write wake-up is due
#define GS_CLOSING_WAIT_NONE 0xffff

// One serial line of a driver that uses the library; the terminal's driver_data points at it.
// The ring (head, tail, count) and the flags change with interrupts masked: the driver's
// transmit interrupt takes bytes at the tail.
struct gs_line {
	u32 magic;
	u8 *xmit_buf;
	int xmit_head, xmit_tail, xmit_cnt;
	u32 flags;
	termios normal_termios, callout_termios;
	wait_queue open_wait, close_wait;
	int session, pgrp;
	int count;
	int blocked_open;
	tty_struct *tty;
	unsigned long event;
	u16 closing_wait;
	int close_delay;
	const gs_hw_ops *rd;
	int wakeup_chars;
	int baud_base;
	int baud;
	int custom_divisor;
};

// The serial information record of TIOCGSERIAL and TIOCSSERIAL.
struct serial_struct {
	s32 type;
	s32 line;
	u32 port;
	s32 irq;
	s32 flags;
	s32 xmit_fifo_size;
	s32 custom_divisor;
	s32 baud_base;
	u16 close_delay;
	u8 reserved_char[2];
	s32 hub6;
	u16 closing_wait;
	u8 reserved[18];
};
static_assert(sizeof(serial_struct) == 60);
static_assert(offsetof(serial_struct, close_delay) == 32);
static_assert(offsetof(serial_struct, hub6) == 36);
static_assert(offsetof(serial_struct, closing_wait) == 40);

// The trace switches of the library (bits: 0x01 wait for drain, 0x02 blocking open, 0x04 set
// termios, 0x10 close, 0x20 every operation's entry and exit).
extern int gs_debug;
// Speeds by settings speed code 0-20.
extern const int gs_baudrates[21];

// Terminal-driver operations.
void gs_put_char(tty_struct *tty, u8 ch);
int gs_write(tty_struct *tty, int from_user, const u8 *buf, int count);
int gs_write_room(tty_struct *tty);
int gs_chars_in_buffer(tty_struct *tty);
void gs_flush_buffer(tty_struct *tty);
void gs_flush_chars(tty_struct *tty);
void gs_stop(tty_struct *tty);
void gs_start(tty_struct *tty);
void gs_hangup(tty_struct *tty);
void gs_close(tty_struct *tty, file *f);
void gs_set_termios(tty_struct *tty, termios *old);

// Line operations for the driver.
int gs_init_port(gs_line *line);
int gs_block_til_ready(gs_line *line, file *f);
void gs_shutdown_port(gs_line *line);
int gs_real_chars_in_buffer(tty_struct *tty);
int gs_wait_tx_flushed(gs_line *line, int timeout);
void gs_do_softint(gs_line *line);
void gs_got_break(gs_line *line);
int gs_getserial(gs_line *line, user_ptr<serial_struct> sp);
int gs_setserial(gs_line *line, user_ptr<const serial_struct> sp);
