// The terminal layer: the open terminal (tty_struct), its line-discipline record, the standard
// settings, and what the rest of the kernel calls (open, release, job control, hangup).
#pragma once

#include <abi/termios.h>
#include <asm/uaccess.h>
#include <tavro/file.h>
#include <tavro/list.h>
#include <tavro/semaphore.h>
#include <tavro/tqueue.h>
#include <tavro/tty_driver.h>
#include <tavro/tty_flip.h>
#include <tavro/types.h>
#include <tavro/wait.h>

struct file;
struct inode;
struct fasync_struct;
struct poll_wait_table;
struct tty_struct;

#define TTY_MAGIC        0x5401
#define TTY_LDISC_MAGIC  0x5403

// Line-discipline numbers; only N_TTY exists in this system.
#define NR_LDISCS 16
#define N_TTY     0

// The -515 a driver's or discipline's ioctl gives to pass a command on.
#define ENOIOCTLCMD 515

// A line discipline. Who calls each slot, and what an empty slot means:
// - open (tty): init_dev, tty_set_ldisc, hangup; 0 or -errno. Empty: nothing to set up.
// - close (tty): release_dev, tty_set_ldisc, hangup. Empty: nothing.
// - flush_buffer (tty): TCFLSH, hangup, SAK, ISIG. Empty: skipped.
// - chars_in_buffer (tty): the pseudo-terminal peer. Empty: 0.
// - read / write (tty, file, user buffer, count): tty_read, tty_write; bytes or -errno. Empty:
//   the file operation gives EIO.
// - ioctl (tty, file, command, argument): tty_ioctl's last try; -ENOIOCTLCMD passes.
// - set_termios (tty, old settings): change_termios after the driver. Empty: skipped.
// - poll (tty, file, table): tty_poll; the mask. Empty: 0.
// - receive_buf (tty, characters, flags or null, count): flip delivery, pseudo-terminal
//   writers, TIOCSTI; never sleeps. receive_room (tty): how much receive_buf would take.
// - write_wakeup (tty): the driver has room again, for disciplines that asked (TTY_DO_WRITE_WAKEUP).
struct tty_ldisc {
	u32 magic;
	const char *name;
	int num;
	int flags; // LDISC_FLAG_DEFINED
	int (*open)(tty_struct *tty);
	void (*close)(tty_struct *tty);
	void (*flush_buffer)(tty_struct *tty);
	long (*chars_in_buffer)(tty_struct *tty);
	long (*read)(tty_struct *tty, file *f, user_ptr<u8> buf, size_t nr);
	long (*write)(tty_struct *tty, file *f, user_ptr<const u8> buf, size_t nr);
	int (*ioctl)(tty_struct *tty, file *f, unsigned cmd, unsigned long arg);
	void (*set_termios)(tty_struct *tty, termios *old);
	unsigned (*poll)(tty_struct *tty, file *f, poll_wait_table *wait);
	void (*receive_buf)(tty_struct *tty, const u8 *cp, const char *fp, int count);
	int (*receive_room)(tty_struct *tty);
	void (*write_wakeup)(tty_struct *tty);
};
#define LDISC_FLAG_DEFINED 0x1

extern tty_ldisc ldiscs[NR_LDISCS];
extern tty_ldisc tty_ldisc_N_TTY;

// Bits of tty_struct::flags (set and cleared with interrupts masked).
#define TTY_THROTTLED        0
#define TTY_IO_ERROR         1
#define TTY_OTHER_CLOSED     2
#define TTY_EXCLUSIVE        3
#define TTY_DO_WRITE_WAKEUP  5
#define TTY_PUSH             6
#define TTY_CLOSING          7
#define TTY_DONT_FLIP        8
#define TTY_HW_COOK_OUT      14
#define TTY_HW_COOK_IN       15
#define TTY_PTY_LOCK         16
#define TTY_NO_WRITE_SPLIT   17

// Bits of tty_struct::ctrl (the byte of stop and mode bits).
#define TTY_STOPPED     0x01
#define TTY_HW_STOPPED  0x02
#define TTY_FLOW_STOPPED 0x04
#define TTY_PACKET      0x08
#define TTY_LOW_LATENCY 0x10
#define TTY_WARNED      0x20

// Packet status bits (tty_struct::ctrl_status, read by a master in packet mode).
#define TIOCPKT_DATA       0x00
#define TIOCPKT_FLUSHREAD  0x01
#define TIOCPKT_FLUSHWRITE 0x02
#define TIOCPKT_STOP       0x04
#define TIOCPKT_START      0x08
#define TIOCPKT_NOSTOP     0x10
#define TIOCPKT_DOSTOP     0x20

// Bits of the N_TTY state byte (tty_struct::nflags).
#define NTTY_LNEXT   0x01
#define NTTY_ERASING 0x02
#define NTTY_RAW     0x04
#define NTTY_REAL_RAW 0x08
#define NTTY_ICANON  0x10
#define NTTY_CLOSING 0x20

#define N_TTY_BUF_SIZE 4096

// One open terminal: created by init_dev on the first open of a line, freed by release_mem
// after the last release. The settings records belong to the driver's tables.
struct tty_struct {
	u32 magic;
	tty_driver driver; // a copy of the registered record, refreshed at every open
	tty_ldisc ldisc;   // a copy of the current discipline
	::termios *termios, *termios_locked;
	int pgrp;          // foreground group; -1 none
	int session;       // 0: nobody's controlling terminal
	kdev device;
	unsigned long flags;
	int count;         // open files (and the master's hold on a slave)
	::winsize winsize;
	u8 ctrl;           // TTY_STOPPED ...
	u8 ctrl_status;    // packet status
	tty_struct *link;  // the other side of a pseudo-terminal pair
	fasync_struct *fasync;
	tty_flip_buffer flip;
	int alt_speed;
	wait_queue write_wait, read_wait;
	tq_entry tq_hangup;
	void *disc_data, *driver_data;
	list_node tty_files; // the files open on it, through file::f_list

	// N_TTY's state.
	u32 column;
	u8 nflags;           // NTTY_*
	u16 minimum_to_wake;
	unsigned long overrun_time;
	int num_overrun;
	u32 process_char_map[256 / 32];
	u8 *read_buf;        // one page, a ring
	int read_head, read_tail, read_cnt;
	u32 read_flags[N_TTY_BUF_SIZE / 32]; // line ends
	int canon_data;      // complete lines
	u32 canon_head;
	u32 canon_column;

	semaphore atomic_read, atomic_write;
	tq_entry SAK_tq;
};

// Bit helpers for the flags word and the bitmaps (interrupts masked for the word).
inline bool tty_test_bit(int nr, const unsigned long *w)
{
	return (*w >> nr) & 1;
}
void tty_set_flag(tty_struct *tty, int nr);
void tty_clear_flag(tty_struct *tty, int nr);
// Clears the bit and says whether it was set.
bool tty_test_and_clear_flag(tty_struct *tty, int nr);
inline bool tty_flag(const tty_struct *tty, int nr)
{
	return tty_test_bit(nr, &tty->flags);
}

// The standard settings of a new line (console_init builds them).
extern termios tty_std_termios;
// The speed codes in bit/s.
extern const int baud_table[];
extern const int n_baud_table;

// The registered drivers, newest first.
extern list_node tty_drivers;
extern const file_operations tty_fops;
extern const file_operations hung_up_tty_fops;
extern tty_struct *redirect;

// Registration (tty_io.cpp).
int tty_register_ldisc(unsigned disc, const tty_ldisc *new_ldisc);
int tty_register_driver(tty_driver *driver);
int tty_unregister_driver(tty_driver *driver);
void tty_register_devfs(tty_driver *driver, unsigned flags, unsigned minor);
void tty_unregister_devfs(tty_driver *driver, unsigned minor);
tty_driver *get_tty_driver(kdev device);
int tty_paranoia_check(const tty_struct *tty, kdev device, const char *routine);
char *tty_name(const tty_struct *tty, char *buf);
int check_tty_count(tty_struct *tty, const char *routine);
void console_init();
void tty_init();

// Open and release.
int tty_open(inode *i, file *f);
int tty_release(inode *i, file *f);
int init_dev(kdev device, tty_struct **ret_tty);
void release_dev(file *f);
int tty_set_ldisc(tty_struct *tty, int ldisc);

// Read, write, ioctl, job control, hangup.
long tty_read(file *f, char *buf, size_t count, s64 *ppos);
long tty_write(file *f, const char *buf, size_t count, s64 *ppos);
unsigned tty_poll(file *f, poll_wait_table *wait);
int tty_ioctl(inode *i, file *f, unsigned cmd, unsigned long arg);
int tty_fasync(int fd, file *f, int on);
int tty_check_change(tty_struct *tty);
bool is_ignored(int sig);
void stop_tty(tty_struct *tty);
void start_tty(tty_struct *tty);
void tty_hangup(tty_struct *tty);
void tty_vhangup(tty_struct *tty);
void do_tty_hangup(void *data);
bool tty_hung_up_p(const file *f);
void disassociate_ctty(int on_exit);
void do_SAK(tty_struct *tty);
int tty_get_baud_rate(tty_struct *tty);
int wait_for_keypress();
// The privilege test of the terminal code: effective uid 0 unless the secure bit forbids it.
bool tty_suser();

// N_TTY (n_tty.cpp).
int n_tty_open(tty_struct *tty);
void n_tty_flush_buffer(tty_struct *tty);
long n_tty_chars_in_buffer(tty_struct *tty);
int n_tty_receive_room(tty_struct *tty);

// Settings (tty_ioctl.cpp).
int n_tty_ioctl(tty_struct *tty, file *f, unsigned cmd, unsigned long arg);
void change_termios(tty_struct *tty, const termios *new_termios);
void tty_wait_until_sent(tty_struct *tty, long timeout);
void send_prio_char(tty_struct *tty, char ch);
int inq_canon(tty_struct *tty);

// Pseudo-terminals (pty.cpp): the Unix98 drivers that /dev/ptmx opens through.
void pty_init();
extern tty_driver *ptm_driver, *pts_driver;

// The device UART's driver (serial/zq460.cpp).
void zq460_console_init();
void zq460_serial_init();

// vhangup: hangs up the caller's controlling terminal (the terminal-configuration capability).
extern "C" long sys_vhangup();

// Writes a message through the terminal's driver, when it has one (printk.h declares it too).
void tty_write_message(tty_struct *tty, char *msg);
