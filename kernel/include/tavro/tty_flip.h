// The flip buffer of a terminal: two halves of received characters and their flag bytes; a
// driver fills the current half (also from interrupt context) while the other is delivered to
// the line discipline.
#pragma once

#include <tavro/semaphore.h>
#include <tavro/tqueue.h>
#include <tavro/types.h>

struct tty_struct;

#define TTY_FLIPBUF_SIZE 512

// Flag values.
#define TTY_NORMAL  0
#define TTY_BREAK   1
#define TTY_FRAME   2
#define TTY_PARITY  3
#define TTY_OVERRUN 4

struct tty_flip_buffer {
	tq_entry tqueue;   // flush_to_ldisc with the terminal
	semaphore pty_sem; // serialises pseudo-terminal writers, who stage data in the halves
	u8 *char_buf_ptr;
	char *flag_buf_ptr;
	int count;
	int buf_num;       // the half being filled
	// The character bytes directly followed by the flag bytes: a 2048-byte staging area too.
	u8 char_buf[2 * TTY_FLIPBUF_SIZE];
	char flag_buf[2 * TTY_FLIPBUF_SIZE];
};

// Queues delivery on the timer task queue (at once with the low-latency bit).
void tty_flip_buffer_push(tty_struct *tty);
void flush_to_ldisc(void *tty);

// Stores one character and its flag in the current half; nothing when the half is full.
void tty_insert_flip_char(tty_struct *tty, u8 ch, char flag);
