// In-kernel tests of the terminal layer: N_TTY's input editing, raw reads with VMIN and VTIME,
// echo and output processing, the signal characters, job control, every terminal-settings
// ioctl and hangup, all through a test terminal driver that records what it is given; and the
// device UART's line and console, whose bytes the boot test of this image reads off the
// emulator's serial output (and feeds into its receive register).
#include "ktest.h"
#include "vfs_fixture.h"

#include <abi/ioctl.h>
#include <abi/poll.h>
#include <asm/irqflags.h>
#include <tavro/devpts.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/mount.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/serial.h>
#include <tavro/signal.h>
#include <tavro/sigqueue.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/timer.h>
#include <tavro/tty.h>
#include <tavro/vmalloc.h>
#include <tavro/semaphore.h>
#include <tavro/uart16550.h>
#include <tavro/user.h>

namespace {

// --- the test driver: major 240, two lines; it keeps what it is asked to send ---------------

constexpr unsigned TEST_MAJOR = 240;

struct test_line {
	char out[8192];
	int out_len;
	int room;         // what write_room reports
	int queued;       // what chars_in_buffer reports
	int throttles, unthrottles, flushes, stops, starts, hangups;
} lines[2];

test_line &line_of(tty_struct *tty)
{
	return lines[MINOR(tty->device) & 1];
}

void record(tty_struct *tty, u8 c)
{
	test_line &l = line_of(tty);
	if (l.out_len < (int)sizeof(l.out))
		l.out[l.out_len++] = c;
}

int t_open(tty_struct *, file *)
{
	return 0;
}
int t_write(tty_struct *tty, int from_user, const u8 *buf, int count)
{
	test_line &l = line_of(tty);
	if (count > l.room)
		count = l.room;
	for (int i = 0; i < count; i++) {
		u8 c;
		if (from_user) {
			if (get_user(c, user_ptr<const u8>(buf + i)))
				return i ? i : -EFAULT;
		} else {
			c = buf[i];
		}
		record(tty, c);
	}
	return count;
}
void t_put_char(tty_struct *tty, u8 c)
{
	record(tty, c);
}
int t_write_room(tty_struct *tty)
{
	return line_of(tty).room;
}
int t_chars_in_buffer(tty_struct *tty)
{
	return line_of(tty).queued;
}
int t_ioctl(tty_struct *, file *, unsigned, unsigned long)
{
	return -ENOIOCTLCMD;
}
void t_throttle(tty_struct *tty)
{
	line_of(tty).throttles++;
}
void t_unthrottle(tty_struct *tty)
{
	line_of(tty).unthrottles++;
}
void t_flush_buffer(tty_struct *tty)
{
	line_of(tty).flushes++;
}
void t_stop(tty_struct *tty)
{
	line_of(tty).stops++;
}
void t_start(tty_struct *tty)
{
	line_of(tty).starts++;
}
void t_hangup(tty_struct *tty)
{
	line_of(tty).hangups++;
}

tty_struct *test_table[2];
termios *test_termios[2], *test_termios_locked[2];
int test_refcount;
tty_driver test_driver;
bool test_driver_registered;

void register_test_driver()
{
	if (test_driver_registered)
		return;
	tty_driver &d = test_driver;
	memset(&d, 0, sizeof(d));
	d.magic = TTY_DRIVER_MAGIC;
	d.driver_name = "test_tty";
	d.name = "ttyT%d";
	d.major = TEST_MAJOR;
	d.num = 2;
	d.type = TTY_DRIVER_TYPE_SERIAL;
	d.subtype = SERIAL_TYPE_NORMAL;
	d.init_termios = tty_std_termios;
	d.flags = TTY_DRIVER_RESET_TERMIOS;
	d.refcount = &test_refcount;
	d.table = test_table;
	d.termios = test_termios;
	d.termios_locked = test_termios_locked;
	d.open = t_open;
	d.write = t_write;
	d.put_char = t_put_char;
	d.write_room = t_write_room;
	d.chars_in_buffer = t_chars_in_buffer;
	d.ioctl = t_ioctl;
	d.throttle = t_throttle;
	d.unthrottle = t_unthrottle;
	d.flush_buffer = t_flush_buffer;
	d.stop = t_stop;
	d.start = t_start;
	d.hangup = t_hangup;
	KT_EXPECT_EQ(tty_register_driver(&d), 0);
	test_driver_registered = true;
}

// A terminal file opened on a device node of a test superblock; closed at the end.
struct term {
	super_block *sb = test_super();
	dentry *root = test_root(sb);
	dentry *node;
	file f{};
	tty_struct *tty = nullptr;
	int open_result;

	explicit term(kdev dev = MKDEV(TEST_MAJOR, 0), u32 flags = O_NOCTTY | 2)
	{
		register_test_driver();
		if (MAJOR(dev) == TEST_MAJOR) {
			test_line &l = lines[MINOR(dev) & 1];
			memset(&l, 0, sizeof(l));
			l.room = 4096;
		}
		node = test_child(root, "tty", S_IFCHR | 0600);
		node->d_inode->i_rdev = dev;
		f.f_list.init();
		f.f_dentry = node;
		f.f_flags = flags;
		f.f_op = &tty_fops;
		open_result = tty_open(node->d_inode, &f);
		if (!open_result)
			tty = static_cast<tty_struct *>(f.private_data);
	}
	// Releases the file now (the destructor then has nothing to release).
	void close()
	{
		if (!open_result)
			f.f_op->release(node->d_inode, &f);
		open_result = -EBADF;
		// Off the terminal's list of files, as the file table does with a released file.
		irq_guard g;
		f.f_list.unlink();
		f.f_list.init();
	}
	~term()
	{
		close();
		dput(node);
		shrink_dcache_parent(root);
		dput(root);
		free_test_super(sb);
	}
	test_line &out() { return line_of(tty); }
	long write(const char *s, size_t n) { return f.f_op->write(&f, s, n, &f.f_pos); }
	long write(const char *s) { return write(s, strlen(s)); }
	long read(char *buf, size_t n) { return f.f_op->read(&f, buf, n, &f.f_pos); }
	int ioctl(unsigned cmd, unsigned long arg = 0)
	{
		return f.f_op->ioctl(node->d_inode, &f, cmd, arg);
	}
	template <class T> int ioctl(unsigned cmd, T *arg) { return ioctl(cmd, (unsigned long)arg); }
	unsigned poll() { return f.f_op->poll(&f, nullptr); }
	void input(const char *s, int n = -1)
	{
		tty->ldisc.receive_buf(tty, (const u8 *)s, nullptr, n < 0 ? (int)strlen(s) : n);
	}
	termios get()
	{
		termios t;
		KT_EXPECT_EQ(ioctl(TCGETS, &t), 0);
		return t;
	}
	void set(const termios &t) { KT_EXPECT_EQ(ioctl(TCSETS, &t), 0); }
	void lflag(u32 on, u32 off)
	{
		termios t = get();
		t.c_lflag = (t.c_lflag | on) & ~off;
		set(t);
	}
	void oflag(u32 on, u32 off)
	{
		termios t = get();
		t.c_oflag = (t.c_oflag | on) & ~off;
		set(t);
	}
	// Non-canonical with the given VMIN and VTIME.
	void raw(u8 vmin, u8 vtime)
	{
		termios t = get();
		t.c_lflag &= ~(ICANON | ECHO);
		t.c_cc[VMIN] = vmin;
		t.c_cc[VTIME] = vtime;
		set(t);
	}
	// Whether the driver was asked to send exactly this, and forgets it.
	bool sent(const char *s, int n = -1)
	{
		test_line &l = out();
		if (n < 0)
			n = strlen(s);
		bool same = l.out_len == n && !memcmp(l.out, s, n);
		if (!same) {
			l.out[l.out_len < (int)sizeof(l.out) ? l.out_len : sizeof(l.out) - 1] = 0;
			printk(KERN_INFO "# driver got %d bytes: \"%s\"\n", l.out_len, l.out);
		}
		l.out_len = 0;
		return same;
	}
};

// A read of at most 64 bytes compared with the expected text.
bool reads(term &t, const char *want, int want_len = -1)
{
	char buf[64];
	long n = t.read(buf, sizeof(buf));
	if (want_len < 0)
		want_len = strlen(want);
	if (n != want_len || memcmp(buf, want, want_len)) {
		printk(KERN_INFO "# read gave %ld\n", n);
		return false;
	}
	return true;
}

bool pending(int sig)
{
	return sigismember(&current->pending.signal, sig);
}

// The caller's job-control identity for one test, put back afterwards; signals it raised at
// itself are dropped.
struct identity {
	int pgrp = current->pgrp, session = current->session, leader = current->leader;
	tty_struct *tty = current->tty;
	identity(int pgrp, int session)
	{
		current->pgrp = pgrp;
		current->session = session;
	}
	~identity()
	{
		flush_signals(current);
		current->pgrp = pgrp;
		current->session = session;
		current->leader = leader;
		current->tty = tty;
	}
};

// --- registration ------------------------------------------------------------------------

KTEST(tty_registration_rules)
{
	tty_ldisc none = {};
	KT_EXPECT_EQ(tty_register_ldisc(16, &none), -EINVAL);
	KT_EXPECT_EQ(tty_register_ldisc(15, &none), 0);
	KT_EXPECT(ldiscs[15].flags & LDISC_FLAG_DEFINED);
	KT_EXPECT_EQ(ldiscs[15].num, 15);
	KT_EXPECT_EQ(tty_register_ldisc(15, nullptr), 0);
	KT_EXPECT(!(ldiscs[15].flags & LDISC_FLAG_DEFINED));
	KT_EXPECT(!strcmp(ldiscs[N_TTY].name, "n_tty"));

	tty_driver *serial = get_tty_driver(MKDEV(4, 64));
	KT_EXPECT(serial && !strcmp(serial->driver_name, "serial_zq460"));
	tty_driver *callout = get_tty_driver(MKDEV(5, 64));
	KT_EXPECT(callout && callout->subtype == SERIAL_TYPE_CALLOUT && !strcmp(callout->name, "cua"));
	tty_driver *vc0 = get_tty_driver(MKDEV(4, 0));
	KT_EXPECT(vc0 && !strcmp(vc0->driver_name, "/dev/vc/0") && !strcmp(vc0->name, "vc/0"));
	tty_driver *tty = get_tty_driver(MKDEV(5, 0));
	KT_EXPECT(tty && tty->subtype == SYSTEM_TYPE_TTY && !strcmp(tty->name, "tty"));
	KT_EXPECT(get_tty_driver(MKDEV(4, 65)) == nullptr);

	// Major 0 asks for one.
	static int refs;
	static tty_struct *table[1];
	static termios *tios[1], *locked[1];
	tty_driver dyn = {};
	dyn.magic = TTY_DRIVER_MAGIC;
	dyn.name = "dyn";
	dyn.num = 1;
	dyn.refcount = &refs;
	dyn.table = table;
	dyn.termios = tios;
	dyn.termios_locked = locked;
	int major = tty_register_driver(&dyn);
	KT_EXPECT(major > 0);
	KT_EXPECT_EQ(dyn.major, major);
	KT_EXPECT(dyn.put_char != nullptr);
	KT_EXPECT(get_tty_driver(MKDEV(major, 0)) == &dyn);
	refs = 1;
	KT_EXPECT_EQ(tty_unregister_driver(&dyn), -EBUSY);
	refs = 0;
	KT_EXPECT_EQ(tty_unregister_driver(&dyn), 0);
	KT_EXPECT_EQ(tty_unregister_driver(&dyn), -ENOENT);
	KT_EXPECT(get_tty_driver(MKDEV(major, 0)) == nullptr);
}

KTEST(tty_standard_settings_and_a_fresh_line)
{
	term t;
	KT_EXPECT_EQ(t.open_result, 0);
	termios s = t.get();
	static const u8 cc[NCCS] = {0x03, 0x1c, 0x7f, 0x15, 0x01, 0x00, 0x00, 0x00,
				    0x11, 0x13, 0x1a, 0x00, 0x12, 0x0f, 0x17, 0x16, 0x04};
	KT_EXPECT_EQ(s.c_iflag, 0x500);
	KT_EXPECT_EQ(s.c_oflag, 0x5);
	KT_EXPECT_EQ(s.c_cflag, 0x4bf);
	KT_EXPECT_EQ(s.c_lflag, 0xb3b);
	KT_EXPECT_EQ(s.c_line, 0);
	KT_EXPECT(!memcmp(s.c_cc, cc, NCCS));
	KT_EXPECT_EQ(t.tty->pgrp, -1);
	KT_EXPECT_EQ(t.tty->session, 0);
	KT_EXPECT_EQ(t.tty->count, 1);
	char name[64];
	KT_EXPECT(!strcmp(tty_name(t.tty, name), "ttyT0"));
	// A second file on the line shares the record.
	term u;
	KT_EXPECT(u.tty == t.tty);
	KT_EXPECT_EQ(t.tty->count, 2);
	KT_EXPECT_EQ(check_tty_count(t.tty, "test"), 0);
}

KTEST(tty_settings_are_reset_after_the_last_close)
{
	{
		term t;
		t.lflag(0, ICANON);
		KT_EXPECT(!(t.get().c_lflag & ICANON));
	}
	term t;
	KT_EXPECT(t.get().c_lflag & ICANON); // the driver resets its settings
	KT_EXPECT(test_table[0] == t.tty);
}

// --- canonical input ---------------------------------------------------------------------

KTEST(n_tty_canonical_editing)
{
	static const struct {
		const char *in, *want;
	} cases[] = {
		{"ab\x04", "ab"},             // EOF ends a line without itself
		{"abc\x7f" "d\n", "abd\n"},   // erase
		{"abc\x15xy\n", "xy\n"},      // kill
		{"foo bar\x17\n", "foo \n"},  // word erase keeps "foo "
		{"a\x16\x7f\n", "a\x7f\n"},   // literal next
		{"\r", "\n"},                 // ICRNL
	};
	for (const auto &c : cases) {
		term t;
		t.input(c.in);
		if (!reads(t, c.want))
			ktest_fail(__FILE__, __LINE__, "input \"%s\"", c.in);
	}
	// An EOF alone reads as the end of input; the line before it is not lost.
	term t;
	t.input("ab\n\x04");
	KT_EXPECT(reads(t, "ab\n"));
	KT_EXPECT(reads(t, ""));
	// A read shorter than the line leaves the rest for the next one.
	t.input("hello\n");
	char buf[3];
	KT_EXPECT_EQ(t.read(buf, 3), 3);
	KT_EXPECT(!memcmp(buf, "hel", 3));
	KT_EXPECT(reads(t, "lo\n"));
}

// The discipline's steps that mask interrupts for a moment put the caller's state back: a
// caller running masked (the flip buffer's delivery, a driver's interrupt path) stays masked,
// one running unmasked is unmasked again.
KTEST(n_tty_leaves_the_interrupt_state_as_it_found_it)
{
	static const u32 states[] = {0, irqs_enabled};
	for (u32 state : states) {
		term t;
		termios raw = t.get();
		raw.c_lflag &= ~ICANON;
		const termios canon = t.get();
		char buf[16];
		const struct {
			const char *what;
			void (*step)(term &, const termios &, const termios &, char *);
		} steps[] = {
			{"input with erase, kill, word erase and echo",
			 [](term &t, const termios &, const termios &, char *) {
				 t.input("ab\x7f" "c\x15" "de f\x17" "g\n");
			 }},
			{"a read of a complete line",
			 [](term &t, const termios &, const termios &, char *buf) { t.read(buf, 16); }},
			{"settings leaving canonical mode",
			 [](term &t, const termios &, const termios &raw, char *) {
				 change_termios(t.tty, &raw);
			 }},
			{"settings entering canonical mode",
			 [](term &t, const termios &canon, const termios &, char *) {
				 change_termios(t.tty, &canon);
			 }},
			{"the discipline's buffer flush",
			 [](term &t, const termios &, const termios &, char *) {
				 t.input("xyz");
				 t.tty->ldisc.flush_buffer(t.tty);
			 }},
		};
		for (const auto &st : steps) {
			u32 before = irq_save();
			irq_restore(state);
			st.step(t, canon, raw, buf);
			const u32 after = read_c0_status() & ST0_IE;
			irq_restore(before);
			if (after != state)
				ktest_fail(__FILE__, __LINE__, "%s called %s left them %s", st.what,
					   state ? "unmasked" : "masked", after ? "unmasked" : "masked");
		}
	}
}

KTEST(n_tty_echo_and_echoctl)
{
	term t;
	t.input("ab\x7f\n");
	KT_EXPECT(t.sent("ab\b \b\r\n")); // ECHOE erases the cell, ONLCR expands the newline
	t.input("\x01");
	KT_EXPECT(t.sent("^A"));
	t.input("\x01\x7f");              // an erased control character takes its two cells
	KT_EXPECT(t.sent("^A\b \b\b \b"));
	t.input("\x15");
	t.out().out_len = 0;
	t.lflag(0, ECHOCTL);
	t.input("\x01");
	KT_EXPECT(t.sent("\x01"));
	t.lflag(0, ECHOE);
	t.input("x\x7f");
	KT_EXPECT(t.sent("x\x7f")); // without ECHOE the erase character itself
	t.lflag(0, ECHO);
	t.input("quiet\n");
	KT_EXPECT(t.sent(""));
	t.lflag(ECHONL, 0);
	t.input("q\n");
	KT_EXPECT(t.sent("\r\n"));
}

KTEST(n_tty_output_processing)
{
	static const struct {
		u32 oflag;
		const char *write, *sent;
	} cases[] = {
		{OPOST | ONLCR, "a\nb", "a\r\nb"},
		{0, "a\nb", "a\nb"},
		{OPOST, "a\nb", "a\nb"},
		{OPOST | ONLCR | XTABS, "abc\tx", "abc     x"},
		{OPOST | OLCUC, "Hi\n", "HI\n"},
		// Latin-1 small letters are raised; sharp s and y with diaeresis have no capital.
		{OPOST | OLCUC, "\xe9\xfe\xdf\xff\xf7", "\xc9\xde\xdf\xff\xf7"},
		{OPOST | OCRNL, "a\rb", "a\nb"},
		{OPOST | ONOCR, "\rab\r", "ab\r"},
	};
	term t;
	for (const auto &c : cases) {
		termios s = t.get();
		s.c_oflag = c.oflag;
		t.set(s);
		t.tty->column = 0;
		KT_EXPECT_EQ(t.write(c.write), (long)strlen(c.write));
		if (!t.sent(c.sent))
			ktest_fail(__FILE__, __LINE__, "oflag %x, \"%s\"", c.oflag, c.write);
	}
	// A driver without room takes nothing: a non-blocking writer hears EAGAIN.
	t.out().room = 0;
	t.f.f_flags |= O_NONBLOCK;
	KT_EXPECT_EQ(t.write("x"), -EAGAIN);
}

// --- raw input with VMIN and VTIME ---------------------------------------------------------

tty_struct *late_tty;
void feed_late(unsigned long byte)
{
	u8 c = byte;
	late_tty->ldisc.receive_buf(late_tty, &c, nullptr, 1);
}

KTEST(n_tty_vmin_vtime)
{
	term t;
	char buf[16];
	// VMIN 0, VTIME 0: at once, with what there is.
	t.raw(0, 0);
	KT_EXPECT_EQ(t.read(buf, sizeof(buf)), 0);
	t.input("xy");
	KT_EXPECT_EQ(t.read(buf, sizeof(buf)), 2);

	// VMIN 0, VTIME 5: 0 after 50 ticks of nothing.
	t.raw(0, 5);
	unsigned long start = jiffies;
	KT_EXPECT_EQ(t.read(buf, sizeof(buf)), 0);
	unsigned long waited = jiffies - start;
	KT_EXPECT(waited >= 50 && waited <= 52);

	// VMIN 3, VTIME 0: returns only when the third byte is there.
	t.raw(3, 0);
	t.f.f_flags |= O_NONBLOCK;
	KT_EXPECT_EQ(t.read(buf, sizeof(buf)), -EAGAIN);
	t.f.f_flags &= ~O_NONBLOCK;
	t.input("ab");
	timer tm;
	init_timer(&tm);
	late_tty = t.tty;
	tm.function = feed_late;
	tm.data = 'c';
	tm.expires = jiffies + 10;
	start = jiffies;
	add_timer(&tm);
	KT_EXPECT_EQ(t.read(buf, sizeof(buf)), 3);
	KT_EXPECT(jiffies - start >= 10);
	KT_EXPECT(!memcmp(buf, "abc", 3));

	// VMIN 2, VTIME 2: the inter-byte timer ends a read that has one byte.
	t.raw(2, 2);
	t.input("q");
	start = jiffies;
	KT_EXPECT_EQ(t.read(buf, sizeof(buf)), 1);
	waited = jiffies - start;
	KT_EXPECT(waited >= 20 && waited <= 22);
}

KTEST(n_tty_throttles_a_full_ring_and_unthrottles_after_reads)
{
	term t;
	t.raw(1, 0);
	static char bulk[4096];
	memset(bulk, 'z', sizeof(bulk));
	t.input(bulk, 3967);
	KT_EXPECT_EQ(t.out().throttles, 0);
	t.input(bulk, 1);
	KT_EXPECT_EQ(t.out().throttles, 1);
	t.input(bulk, 500); // the ring keeps 4096 at most
	KT_EXPECT_EQ(t.tty->read_cnt, 4096);
	static char sink[4096];
	KT_EXPECT_EQ(t.read(sink, 3900), 3900);
	KT_EXPECT_EQ(t.out().unthrottles, 0);
	KT_EXPECT_EQ(t.read(sink, 100), 100);
	KT_EXPECT_EQ(t.out().unthrottles, 1);
}

// A canonical line holds 4095 characters: without echo the rest is dropped and the line's end
// still fits, so the line is read whole with its end; with echo each character beyond, and the
// end too, is answered with a bell and dropped.
KTEST(n_tty_canonical_line_limit)
{
	// Allocated here: a static buffer of the test image takes its pages from every later test.
	char *bulk = static_cast<char *>(vmalloc(5000 + 4200));
	KT_EXPECT(bulk);
	if (!bulk)
		return;
	char *line = bulk + 5000;
	memset(bulk, 'x', 5000);
	{
		term t;
		t.lflag(0, ECHO);
		t.input(bulk, 5000);
		t.input("\n");
		long n = t.read(line, 4200);
		KT_EXPECT_EQ(n, 4096);
		KT_EXPECT_EQ(line[0], 'x');
		KT_EXPECT_EQ(line[4094], 'x');
		KT_EXPECT_EQ(line[4095], '\n');
		KT_EXPECT_EQ(t.tty->read_cnt, 0);
		// An end of file is a line end too.
		t.input(bulk, 5000);
		t.input("\x04");
		KT_EXPECT_EQ(t.read(line, 4200), 4095);
		KT_EXPECT_EQ(t.tty->read_cnt, 0);
		// A ring filled before canonical mode began takes no line end at all.
		t.lflag(0, ICANON);
		t.input(bulk, 4096);
		t.lflag(ICANON, 0);
		t.input("\n");
		KT_EXPECT_EQ(t.tty->canon_data, 0);
		KT_EXPECT_EQ(t.tty->read_cnt, 4096);
	}
	term t;
	t.input(bulk, 4095);
	KT_EXPECT_EQ(t.out().out_len, 4095); // each echoed
	t.out().out_len = 0;
	t.input("y\n");
	KT_EXPECT(t.sent("\a\a"));
	KT_EXPECT_EQ(t.tty->read_cnt, 4095);
	KT_EXPECT_EQ(t.tty->canon_data, 0);
	vfree(bulk);
}

// A sequence of several characters (a 0xFF doubled under PARMRK, a break or a parity mark) is
// queued whole or not at all, and never takes the place a canonical line keeps for its end:
// a part of one would read as another sequence, and a line whose end was lost would never be
// read.
KTEST(n_tty_marks_and_doubled_bytes_are_queued_whole)
{
	char *bulk = static_cast<char *>(vmalloc(2 * 4096));
	KT_EXPECT(bulk);
	if (!bulk)
		return;
	char *line = bulk + 4096;
	memset(bulk, 'x', 4096);
	termios s;
	{
		// A canonical line of 4094: the doubled 0xFF has no room, the line's end has.
		term t;
		s = t.get();
		s.c_iflag |= PARMRK;
		s.c_lflag &= ~ECHO;
		t.set(s);
		t.input(bulk, 4094);
		t.input("\xff\n");
		KT_EXPECT_EQ(t.tty->canon_data, 1);
		if (t.tty->canon_data) { // (a read would wait for ever for a line end that was lost)
			KT_EXPECT_EQ(t.read(line, 4096), 4095);
			KT_EXPECT_EQ(line[4093], 'x');
			KT_EXPECT_EQ(line[4094], '\n');
		}
		t.ioctl(TCFLSH, TCIFLUSH);
		// An end-of-line character 0xFF is doubled too: at 4095 there is no place for it.
		s.c_cc[VEOL] = 0xff;
		t.set(s);
		t.input(bulk, 4095);
		t.input("\xff");
		KT_EXPECT_EQ(t.tty->canon_data, 0);
		t.input("\n");
		KT_EXPECT_EQ(t.tty->canon_data, 1);
		if (t.tty->canon_data) {
			KT_EXPECT_EQ(t.read(line, 4096), 4096);
			KT_EXPECT_EQ(line[4095], '\n');
		}
		t.input(bulk, 4094);
		t.input("\xff");
		KT_EXPECT_EQ(t.tty->canon_data, 1);
		if (t.tty->canon_data) {
			KT_EXPECT_EQ(t.read(line, 4096), 4096);
			KT_EXPECT_EQ(line[4094], '\xff');
			KT_EXPECT_EQ(line[4095], '\xff');
		}
		s.c_cc[VEOL] = 0;
		t.set(s);
		t.ioctl(TCFLSH, TCIFLUSH);
		// With echo the character that does not fit is answered with a bell.
		t.lflag(ECHO, 0);
		t.input(bulk, 4094);
		t.out().out_len = 0;
		t.input("\xff");
		KT_EXPECT(t.sent("\a"));
		KT_EXPECT_EQ(t.tty->read_cnt, 4094);
	}
	static const struct {
		int filled;
		char c, flag;
		int queued; // after the character
	} cases[] = {
		{4095, '\xff', TTY_NORMAL, 4095}, {4094, '\xff', TTY_NORMAL, 4096},
		{4094, 'p', TTY_PARITY, 4094},     {4093, 'p', TTY_PARITY, 4096},
		{4094, 0, TTY_BREAK, 4094},        {4093, 0, TTY_BREAK, 4096},
	};
	for (const auto &c : cases) {
		term t;
		s = t.get();
		s.c_iflag |= PARMRK;
		s.c_lflag &= ~(ECHO | ICANON);
		t.set(s);
		t.input(bulk, c.filled);
		t.tty->ldisc.receive_buf(t.tty, (const u8 *)&c.c, &c.flag, 1);
		if (t.tty->read_cnt != c.queued)
			ktest_fail(__FILE__, __LINE__, "flag %d after %d: %d queued", c.flag, c.filled,
				   t.tty->read_cnt);
	}
	vfree(bulk);
}

// What N_TTY makes of each receive flag a serial driver gives, under each input flag that
// decides it: a break is dropped, ends the pending input with the interrupt signal, or is
// queued as 0 (0xFF 0 0 marked); a parity or framing error is dropped, marked 0xFF 0 and the
// character, replaced by 0 under input checking, or kept; an overrun is only counted and
// reported; an unknown flag is reported. "ab" is already queued, non-canonical.
KTEST(n_tty_receive_flags_by_input_flag)
{
	static const struct {
		char flag;
		u32 iflag;
		const char *queued;
		int len;
		const char *said; // nullptr: nothing logged
	} cases[] = {
		{TTY_BREAK, IGNBRK | BRKINT | PARMRK, "ab", 2, nullptr},
		{TTY_BREAK, BRKINT | PARMRK, "", 0, nullptr},
		{TTY_BREAK, PARMRK | INPCK, "ab\xff\0\0", 5, nullptr},
		{TTY_BREAK, 0, "ab\0", 3, nullptr},
		{TTY_PARITY, IGNPAR | PARMRK, "ab", 2, nullptr},
		{TTY_PARITY, PARMRK | INPCK, "ab\xff\0c", 5, nullptr},
		{TTY_PARITY, INPCK, "ab\0", 3, nullptr},
		{TTY_PARITY, 0, "abc", 3, nullptr},
		{TTY_FRAME, IGNPAR, "ab", 2, nullptr},
		{TTY_FRAME, PARMRK, "ab\xff\0c", 5, nullptr},
		{TTY_FRAME, INPCK, "ab\0", 3, nullptr},
		{TTY_FRAME, 0, "abc", 3, nullptr},
		{TTY_OVERRUN, PARMRK | INPCK, "ab", 2, " input overrun(s)\n"},
		{9, 0, "ab", 2, ": unknown flag 9\n"},
	};
	for (const auto &c : cases) {
		term t;
		termios s = t.get();
		s.c_iflag = (s.c_iflag & ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK)) | c.iflag;
		s.c_lflag &= ~(ECHO | ICANON);
		s.c_cc[VMIN] = 0;
		t.set(s);
		t.input("ab");
		t.tty->overrun_time = jiffies - 101; // the last overrun report is old
		u32 before = log_end;
		const u8 ch = 'c';
		t.tty->ldisc.receive_buf(t.tty, &ch, &c.flag, 1);
		char got[16] = {};
		long n = t.read(got, sizeof(got));
		bool said = c.said ? logged_since(before, c.said) : !logged_since(before, "flag") &&
								      !logged_since(before, "overrun");
		if (n != c.len || memcmp(got, c.queued, c.len) || !said)
			ktest_fail(__FILE__, __LINE__, "flag %d iflag %#x: read %ld, logged %d", c.flag,
				   c.iflag, n, (int)said);
	}
}

// A read whose buffer faults reports it and leaves the input unread: a canonical line, and a
// master's packet status byte and its data.
KTEST(n_tty_read_into_a_bad_buffer_keeps_the_input)
{
	{
		term t;
		t.input("line\n");
		KT_EXPECT_EQ(t.read(nullptr, 16), -EFAULT);
		KT_EXPECT(reads(t, "line\n"));
	}
	term m(MKDEV(2, 5));
	term s(MKDEV(3, 5));
	int on = 1;
	KT_EXPECT_EQ(m.ioctl(TIOCPKT, &on), 0);
	KT_EXPECT_EQ(s.ioctl(TCFLSH, TCOFLUSH), 0);
	KT_EXPECT_EQ(m.read(nullptr, 16), -EFAULT);
	KT_EXPECT(reads(m, "\x02", 1));
	KT_EXPECT_EQ(s.write("d"), 1);
	KT_EXPECT_EQ(m.read(nullptr, 16), -EFAULT);
	KT_EXPECT(reads(m, "\0d", 2));
}

// --- signals from the keyboard and job control ----------------------------------------------

KTEST(n_tty_signal_characters_reach_the_foreground_group)
{
	static const struct {
		char c;
		int sig;
	} cases[] = {{0x03, SIGINT}, {0x1c, SIGQUIT}, {0x1a, SIGTSTP}};
	for (const auto &c : cases) {
		identity id(31001, 0);
		term t;
		t.tty->pgrp = 31001;
		t.input("pending");
		t.input(&c.c, 1);
		if (!pending(c.sig))
			ktest_fail(__FILE__, __LINE__, "signal %d not raised", c.sig);
		KT_EXPECT_EQ(t.tty->read_cnt, 0); // flushed
		KT_EXPECT(t.out().flushes >= 1);
	}
	// NOFLSH keeps the input; without ISIG the character is data.
	identity id(31001, 0);
	term t;
	t.tty->pgrp = 31001;
	t.lflag(NOFLSH, 0);
	t.input("ab\x03");
	KT_EXPECT(pending(SIGINT));
	KT_EXPECT_EQ(t.tty->read_cnt, 2);
	flush_signals(current);
	t.lflag(0, ISIG | ECHO);
	t.input("\x03\n");
	KT_EXPECT(!pending(SIGINT));
	KT_EXPECT(reads(t, "ab\x03\n"));
	// No foreground group: nobody is signalled.
	t.lflag(ISIG, 0);
	t.tty->pgrp = -1;
	t.input("\x03");
	KT_EXPECT(!pending(SIGINT));
}

KTEST(tty_background_writer_gets_sigttou_with_tostop)
{
	identity id(31002, 0);
	term t;
	current->tty = t.tty;
	t.tty->pgrp = 31003; // another group in the foreground
	KT_EXPECT_EQ(t.write("x"), 1); // TOSTOP off: background writes go through
	current->tty = nullptr;        // (a background TCSETS would be stopped too)
	t.lflag(TOSTOP, 0);
	current->tty = t.tty;
	KT_EXPECT_EQ(t.write("x"), -ERESTARTSYS);
	KT_EXPECT(pending(SIGTTOU));
	flush_signals(current);
	// Ignored, the signal is not sent and the write goes through.
	u32 old = current->sig->action[SIGTTOU - 1].sa_handler;
	current->sig->action[SIGTTOU - 1].sa_handler = SIG_IGN;
	KT_EXPECT_EQ(t.write("y"), 1);
	current->sig->action[SIGTTOU - 1].sa_handler = old;
	// In the foreground: no test.
	t.tty->pgrp = 31002;
	KT_EXPECT_EQ(t.write("z"), 1);
	// An orphaned group gets EIO instead of a signal that would stop it for good.
	t.tty->pgrp = 31003;
	current->session = 31004;
	KT_EXPECT_EQ(t.write("w"), -EIO);
	KT_EXPECT(!pending(SIGTTOU));
	KT_EXPECT(t.sent("xyz"));
}

KTEST(tty_background_reader_gets_sigttin)
{
	identity id(31005, 0);
	term t;
	current->tty = t.tty;
	t.tty->pgrp = 31006;
	char buf[4];
	KT_EXPECT_EQ(t.read(buf, 4), -ERESTARTSYS);
	KT_EXPECT(pending(SIGTTIN));
	flush_signals(current);
	current->session = 31007; // orphaned
	KT_EXPECT_EQ(t.read(buf, 4), -EIO);
	KT_EXPECT(!pending(SIGTTIN));
	// The settings change of a background process is job-controlled too.
	current->session = 0;
	termios s = t.get();
	KT_EXPECT_EQ(t.ioctl(TCSETS, &s), -ERESTARTSYS);
	KT_EXPECT(pending(SIGTTOU));
}

// The old-style setters and the carrier setter are job-controlled like TCSETS: from the
// background SIGTTOU and a restart, from an orphaned group EIO; the settings stay as they were
// either way, and with SIGTTOU ignored the change goes through.
KTEST(tty_background_old_style_setters_get_sigttou)
{
	ltchars l = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
	sgttyb g = {0, 0, 0x7f, 0x15, SG_RAW};
	int soft = 0;
	static const struct {
		const char *name;
		unsigned cmd;
	} setters[] = {{"TIOCSLTC", TIOCSLTC}, {"TIOCSETP", TIOCSETP}, {"TIOCSSOFTCAR", TIOCSSOFTCAR}};
	for (const auto &c : setters) {
		void *arg = c.cmd == TIOCSLTC ? (void *)&l : c.cmd == TIOCSETP ? (void *)&g : (void *)&soft;
		identity id(31008, 0);
		term t;
		current->tty = t.tty;
		t.tty->pgrp = 31009; // another group in the foreground
		termios before = t.get();
		long r = t.ioctl(c.cmd, arg);
		if (r != -ERESTARTSYS || !pending(SIGTTOU))
			ktest_fail(__FILE__, __LINE__, "%s from the background: %ld, SIGTTOU %d", c.name,
				   r, pending(SIGTTOU));
		flush_signals(current);
		current->session = 31012; // orphaned
		r = t.ioctl(c.cmd, arg);
		if (r != -EIO || pending(SIGTTOU))
			ktest_fail(__FILE__, __LINE__, "%s from an orphaned group: %ld", c.name, r);
		termios after = t.get();
		if (memcmp(&before, &after, sizeof(termios)))
			ktest_fail(__FILE__, __LINE__, "%s refused but the settings changed", c.name);
		u32 old = current->sig->action[SIGTTOU - 1].sa_handler;
		current->sig->action[SIGTTOU - 1].sa_handler = SIG_IGN;
		r = t.ioctl(c.cmd, arg);
		current->sig->action[SIGTTOU - 1].sa_handler = old;
		if (r != 0)
			ktest_fail(__FILE__, __LINE__, "%s with SIGTTOU ignored: %ld", c.name, r);
	}
}

// A task of group 31070 in session 31071 until released.
volatile int other_session_done;
int other_session_member(void *)
{
	current->pgrp = 31070;
	current->session = 31071;
	while (!other_session_done) {
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout(1);
	}
	return 0;
}

KTEST(tty_foreground_group_ioctls)
{
	identity id(31010, 31011);
	term t;
	int pgrp = 0;
	KT_EXPECT_EQ(t.ioctl(TIOCGPGRP, &pgrp), -ENOTTY); // not the controlling terminal
	int g = 31010;
	KT_EXPECT_EQ(t.ioctl(TIOCSPGRP, &g), -ENOTTY);
	// Acquire it as a session leader.
	current->leader = 1;
	current->tty = nullptr;
	KT_EXPECT_EQ(t.ioctl(TIOCSCTTY, 0), 0);
	KT_EXPECT(current->tty == t.tty);
	KT_EXPECT_EQ(t.tty->session, 31011);
	KT_EXPECT_EQ(t.tty->pgrp, 31010);
	KT_EXPECT_EQ(t.ioctl(TIOCGPGRP, &pgrp), 0);
	KT_EXPECT_EQ(pgrp, 31010);
	int sid = 0;
	KT_EXPECT_EQ(t.ioctl(TIOCGSID, &sid), 0);
	KT_EXPECT_EQ(sid, 31011);
	g = -1;
	KT_EXPECT_EQ(t.ioctl(TIOCSPGRP, &g), -EINVAL);
	g = 31099; // a group of no task of this session
	KT_EXPECT_EQ(t.ioctl(TIOCSPGRP, &g), -EPERM);
	// A group of another session.
	other_session_done = 0;
	int pid = kernel_thread(other_session_member, nullptr, CLONE_FS | CLONE_FILES | SIGCHLD);
	KT_EXPECT(pid > 0);
	for (int i = 0; i < 100 && session_of_pgrp(31070) != 31071; i++) {
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout(1);
	}
	KT_EXPECT_EQ(session_of_pgrp(31070), 31071);
	g = 31070;
	KT_EXPECT_EQ(t.ioctl(TIOCSPGRP, &g), -EPERM);
	other_session_done = 1;
	unsigned status;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	g = 31010;
	KT_EXPECT_EQ(t.ioctl(TIOCSPGRP, &g), 0);
	KT_EXPECT_EQ(t.ioctl(TIOCSPGRP, (int *)nullptr), -EFAULT);
	// Giving it up.
	KT_EXPECT_EQ(t.ioctl(TIOCNOTTY), 0);
	KT_EXPECT(current->tty == nullptr);
	KT_EXPECT_EQ(t.tty->session, 0);
	KT_EXPECT_EQ(t.tty->pgrp, -1);
	KT_EXPECT_EQ(t.ioctl(TIOCNOTTY), -ENOTTY);
	KT_EXPECT_EQ(t.ioctl(TIOCGSID, &sid), -ENOTTY);
}

KTEST(tty_open_gives_a_session_leader_its_controlling_terminal)
{
	identity id(31012, 31013);
	current->leader = 1;
	current->tty = nullptr;
	{
		term noctty(MKDEV(TEST_MAJOR, 1), O_NOCTTY | 2);
		KT_EXPECT(current->tty == nullptr);
	}
	term t(MKDEV(TEST_MAJOR, 1), 2);
	KT_EXPECT(current->tty == t.tty);
	KT_EXPECT_EQ(t.tty->session, 31013);
	KT_EXPECT_EQ(t.tty->pgrp, 31012);
	// /dev/tty opens it again; without one it is ENXIO.
	term again(MKDEV(TTYAUX_MAJOR, 0), 2);
	KT_EXPECT_EQ(again.open_result, 0);
	KT_EXPECT(again.tty == t.tty);
	current->tty = nullptr;
	term none(MKDEV(TTYAUX_MAJOR, 0), 2);
	KT_EXPECT_EQ(none.open_result, -ENXIO);
}

// --- the settings ioctls -------------------------------------------------------------------

KTEST(tty_termios_ioctls)
{
	term t;
	termios s = t.get();
	s.c_lflag &= ~ICANON;
	s.c_cc[VMIN] = 7;
	KT_EXPECT_EQ(t.ioctl(TCSETS, &s), 0);
	termios r = t.get();
	KT_EXPECT(!memcmp(&r, &s, sizeof(s)));
	KT_EXPECT(!(t.tty->nflags & NTTY_ICANON));

	// TCSETSF discards unread input.
	t.input("abc");
	KT_EXPECT_EQ(t.ioctl(TCSETSF, &s), 0);
	KT_EXPECT_EQ(t.tty->read_cnt, 0);
	// TCSETSW waits for output; a signal ends the wait with EINTR and nothing changes.
	t.out().queued = 5;
	send_sig(SIGUSR1, current, 1);
	s.c_cc[VMIN] = 9;
	KT_EXPECT_EQ(t.ioctl(TCSETSW, &s), -EINTR);
	KT_EXPECT_EQ(t.get().c_cc[VMIN], 7);
	flush_signals(current);
	t.out().queued = 0;
	KT_EXPECT_EQ(t.ioctl(TCSETSW, &s), 0);
	KT_EXPECT_EQ(t.get().c_cc[VMIN], 9);

	// termio: the low halves of the flags and the first 8 characters.
	s.c_cflag |= 0x10000000;
	t.set(s);
	termio o;
	memset(&o, 0xee, sizeof(o));
	KT_EXPECT_EQ(t.ioctl(TCGETA, &o), 0);
	KT_EXPECT_EQ(o.c_cflag, s.c_cflag & 0xffff);
	KT_EXPECT_EQ(o.c_cc[VMIN], 9);
	KT_EXPECT_EQ(o.c_unused, 0xee);
	o.c_cflag = B1200 | CS7 | CREAD;
	o.c_cc[VINTR] = 0x05;
	KT_EXPECT_EQ(t.ioctl(TCSETA, &o), 0);
	r = t.get();
	KT_EXPECT_EQ(r.c_cflag, 0x10000000u | B1200 | CS7 | CREAD);
	KT_EXPECT_EQ(r.c_cc[VINTR], 0x05);
	KT_EXPECT_EQ(r.c_cc[VEOF], s.c_cc[VEOF]);
	KT_EXPECT_EQ(t.ioctl(TCSETAF, &o), 0);
	KT_EXPECT_EQ(t.ioctl(TCSETAW, &o), 0);
	KT_EXPECT_EQ(t.ioctl(TCGETS, (termios *)nullptr), -EFAULT);
	KT_EXPECT_EQ(t.ioctl(TCSETS, (termios *)nullptr), -EFAULT);
}

KTEST(tty_locked_settings_hold)
{
	term t;
	termios lock = {};
	lock.c_lflag = ECHO;
	lock.c_cc[VINTR] = 1;
	KT_EXPECT_EQ(t.ioctl(TIOCSLCKTRMIOS, &lock), 0);
	termios back;
	KT_EXPECT_EQ(t.ioctl(TIOCGLCKTRMIOS, &back), 0);
	KT_EXPECT(!memcmp(&back, &lock, sizeof(lock)));
	termios s = t.get();
	s.c_lflag &= ~(ECHO | ICANON);
	s.c_cc[VINTR] = 0x05;
	s.c_cc[VQUIT] = 0x06;
	t.set(s);
	termios r = t.get();
	KT_EXPECT(r.c_lflag & ECHO);     // locked
	KT_EXPECT(!(r.c_lflag & ICANON)); // not locked
	KT_EXPECT_EQ(r.c_cc[VINTR], 0x03);
	KT_EXPECT_EQ(r.c_cc[VQUIT], 0x06);
	// The old character setter obeys the lock too.
	lock.c_cc[VSUSP] = 1;
	KT_EXPECT_EQ(t.ioctl(TIOCSLCKTRMIOS, &lock), 0);
	ltchars l = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
	KT_EXPECT_EQ(t.ioctl(TIOCSLTC, &l), 0);
	r = t.get();
	KT_EXPECT_EQ(r.c_cc[VSUSP], 0x1a);
	KT_EXPECT_EQ(r.c_cc[VREPRINT], 0x03);
	// Without the administration capability the lock cannot be changed.
	u32 caps = current->cap_effective;
	current->cap_effective &= ~(1u << CAP_SYS_ADMIN);
	KT_EXPECT_EQ(t.ioctl(TIOCSLCKTRMIOS, &lock), -EPERM);
	current->cap_effective = caps;
	memset(&lock, 0, sizeof(lock));
	KT_EXPECT_EQ(t.ioctl(TIOCSLCKTRMIOS, &lock), 0);
}

KTEST(tty_old_style_settings)
{
	term t;
	sgttyb g;
	KT_EXPECT_EQ(t.ioctl(TIOCGETP, &g), 0);
	KT_EXPECT_EQ(g.sg_erase, 0x7f);
	KT_EXPECT_EQ(g.sg_kill, 0x15);
	KT_EXPECT_EQ(g.sg_flags, SG_ECHO | SG_CRMOD);
	g.sg_flags = SG_RAW;
	KT_EXPECT_EQ(t.ioctl(TIOCSETP, &g), 0);
	termios r = t.get();
	KT_EXPECT(!(r.c_lflag & (ISIG | ICANON)));
	KT_EXPECT_EQ(r.c_cc[VMIN], 1);
	KT_EXPECT_EQ(r.c_cc[VTIME], 0);
	KT_EXPECT_EQ(r.c_iflag, 0);
	KT_EXPECT_EQ(t.ioctl(TIOCGETP, &g), 0);
	KT_EXPECT_EQ(g.sg_flags, SG_RAW);
	g.sg_flags = SG_CBREAK | SG_ECHO;
	KT_EXPECT_EQ(t.ioctl(TIOCSETN, &g), 0);
	r = t.get();
	KT_EXPECT_EQ(r.c_lflag, ISIG | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN);
	KT_EXPECT_EQ(r.c_oflag, 0);

	ltchars l;
	KT_EXPECT_EQ(t.ioctl(TIOCGLTC, &l), 0);
	KT_EXPECT_EQ(l.t_suspc, 0x1a);
	KT_EXPECT_EQ(l.t_dsuspc, 0x1a);
	KT_EXPECT_EQ(l.t_rprntc, 0x12);
	KT_EXPECT_EQ(l.t_werasc, 0x17);
	KT_EXPECT_EQ(l.t_lnextc, 0x16);
	ltchars n = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
	KT_EXPECT_EQ(t.ioctl(TIOCSLTC, &n), 0);
	r = t.get();
	KT_EXPECT_EQ(r.c_cc[VSUSP], 0x01);
	KT_EXPECT_EQ(r.c_cc[VREPRINT], 0x03);
	KT_EXPECT_EQ(r.c_cc[VEOL2], 0x04);
	KT_EXPECT_EQ(r.c_cc[VWERASE], 0x05);
	KT_EXPECT_EQ(r.c_cc[VLNEXT], 0x06);
}

KTEST(tty_flow_flush_and_queue_ioctls)
{
	term t;
	// TCXONC: output off and on by request; STOP and START sent ahead even while stopped.
	KT_EXPECT_EQ(t.ioctl(TCXONC, TCOOFF), 0);
	KT_EXPECT(t.tty->ctrl & TTY_STOPPED);
	KT_EXPECT_EQ(t.out().stops, 1);
	t.input("\x11"); // START does not override a stop by request
	KT_EXPECT(t.tty->ctrl & TTY_STOPPED);
	KT_EXPECT_EQ(t.ioctl(TCXONC, TCIOFF), 0);
	KT_EXPECT(t.sent("\x13"));
	KT_EXPECT(t.tty->ctrl & TTY_STOPPED);
	KT_EXPECT_EQ(t.ioctl(TCXONC, TCOON), 0);
	KT_EXPECT(!(t.tty->ctrl & TTY_STOPPED));
	KT_EXPECT_EQ(t.out().starts, 1); // the STOP character went out without a restart
	KT_EXPECT_EQ(t.ioctl(TCXONC, TCION), 0);
	KT_EXPECT(t.sent("\x11"));
	KT_EXPECT_EQ(t.ioctl(TCXONC, 4), -EINVAL);
	// STOP and START from the input.
	t.input("\x13");
	KT_EXPECT(t.tty->ctrl & TTY_STOPPED);
	t.input("\x11");
	KT_EXPECT(!(t.tty->ctrl & TTY_STOPPED));

	// TCFLSH.
	t.input("abc");
	int flushes = t.out().flushes;
	KT_EXPECT_EQ(t.ioctl(TCFLSH, TCOFLUSH), 0);
	KT_EXPECT_EQ(t.tty->read_cnt, 3);
	KT_EXPECT_EQ(t.out().flushes, flushes + 1);
	KT_EXPECT_EQ(t.ioctl(TCFLSH, TCIFLUSH), 0);
	KT_EXPECT_EQ(t.tty->read_cnt, 0);
	KT_EXPECT_EQ(t.out().flushes, flushes + 1);
	t.input("abc");
	KT_EXPECT_EQ(t.ioctl(TCFLSH, TCIOFLUSH), 0);
	KT_EXPECT_EQ(t.tty->read_cnt, 0);
	KT_EXPECT_EQ(t.out().flushes, flushes + 2);
	KT_EXPECT_EQ(t.ioctl(TCFLSH, 3), -EINVAL);

	// TIOCOUTQ and FIONREAD.
	int n = -1;
	t.out().queued = 17;
	KT_EXPECT_EQ(t.ioctl(TIOCOUTQ, &n), 0);
	KT_EXPECT_EQ(n, 17);
	t.out().queued = 0;
	t.input("ab\x04" "cd");
	KT_EXPECT_EQ(t.ioctl(FIONREAD, &n), 0);
	KT_EXPECT_EQ(n, 2); // the pending line without its EOF; "cd" is no line yet
	t.input("\n");
	KT_EXPECT_EQ(t.ioctl(FIONREAD, &n), 0);
	KT_EXPECT_EQ(n, 5);
	t.raw(1, 0);
	t.input("xyz");
	KT_EXPECT_EQ(t.ioctl(FIONREAD, &n), 0);
	KT_EXPECT_EQ(n, t.tty->read_cnt);
}

KTEST(tty_window_size_and_misc_ioctls)
{
	identity id(31020, 0);
	term t;
	winsize w = {};
	KT_EXPECT_EQ(t.ioctl(TIOCGWINSZ, &w), 0);
	KT_EXPECT_EQ(w.ws_row, 0);
	winsize n = {24, 80, 240, 320};
	t.tty->pgrp = 31020;
	// Blocked, so that the signal that is ignored by default stays pending to be seen.
	sigset blocked = current->blocked;
	sigaddset(&current->blocked, SIGWINCH);
	KT_EXPECT_EQ(t.ioctl(TIOCSWINSZ, &n), 0);
	KT_EXPECT(pending(SIGWINCH));
	flush_signals(current);
	KT_EXPECT_EQ(t.ioctl(TIOCGWINSZ, &w), 0);
	KT_EXPECT(!memcmp(&w, &n, sizeof(w)));
	KT_EXPECT_EQ(t.ioctl(TIOCSWINSZ, &n), 0); // the same size again: no signal
	KT_EXPECT(!pending(SIGWINCH));
	current->blocked = blocked;

	int on = 0;
	KT_EXPECT_EQ(t.ioctl(TIOCGSOFTCAR, &on), 0);
	KT_EXPECT_EQ(on, 0);
	on = 1;
	KT_EXPECT_EQ(t.ioctl(TIOCSSOFTCAR, &on), 0);
	KT_EXPECT(t.get().c_cflag & CLOCAL);
	KT_EXPECT_EQ(t.ioctl(TIOCGSOFTCAR, &on), 0);
	KT_EXPECT_EQ(on, 1);

	int d = -1;
	KT_EXPECT_EQ(t.ioctl(TIOCGETD, &d), 0);
	KT_EXPECT_EQ(d, N_TTY);
	d = 5;
	KT_EXPECT_EQ(t.ioctl(TIOCSETD, &d), -EINVAL); // not registered: N_TTY stays
	KT_EXPECT(!strcmp(t.tty->ldisc.name, "n_tty"));

	on = 1;
	KT_EXPECT_EQ(t.ioctl(FIONBIO, &on), 0);
	KT_EXPECT(t.f.f_flags & O_NONBLOCK);
	on = 0;
	KT_EXPECT_EQ(t.ioctl(FIONBIO, &on), 0);
	KT_EXPECT(!(t.f.f_flags & O_NONBLOCK));

	// TIOCSTI injects input on the caller's controlling terminal, or for a privileged caller.
	u8 c = 'q';
	KT_EXPECT_EQ(t.ioctl(TIOCSTI, &c), 0);
	KT_EXPECT_EQ(t.tty->read_cnt, 1);
	int euid = current->euid;
	current->euid = 100;
	KT_EXPECT_EQ(t.ioctl(TIOCSTI, &c), -EPERM);
	current->euid = euid;

	KT_EXPECT_EQ(t.ioctl(TIOCPKT, &on), -ENOTTY); // no pseudo-terminal master
	KT_EXPECT_EQ(t.ioctl(0x54ff), -EINVAL);
	// No break control: the driver's answer, never the internal pass-on code.
	KT_EXPECT_EQ(t.ioctl(TIOCSBRK), -EINVAL);
	KT_EXPECT_EQ(t.ioctl(TIOCCBRK), -EINVAL);
	KT_EXPECT_EQ(t.ioctl(TCSBRK, 1), 0);
	KT_EXPECT_EQ(t.ioctl(TCSBRKP, 0), 0);

	// The record holds kernel pointers: administrators only.
	static tty_struct copy;
	KT_EXPECT_EQ(t.ioctl(TIOCTTYGSTRUCT, &copy), 0);
	KT_EXPECT_EQ(copy.magic, TTY_MAGIC);
	u32 caps = current->cap_effective;
	current->cap_effective &= ~(1u << CAP_SYS_ADMIN);
	KT_EXPECT_EQ(t.ioctl(TIOCTTYGSTRUCT, &copy), -EPERM);
	current->cap_effective = caps;
}

KTEST(tty_exclusive_line)
{
	term t;
	KT_EXPECT_EQ(t.ioctl(TIOCEXCL), 0);
	int euid = current->euid;
	current->euid = 100;
	{
		term u;
		KT_EXPECT_EQ(u.open_result, -EBUSY);
	}
	current->euid = euid;
	term root_opens;
	KT_EXPECT_EQ(root_opens.open_result, 0);
	KT_EXPECT_EQ(t.ioctl(TIOCNXCL), 0);
	current->euid = 100;
	{
		term u;
		KT_EXPECT_EQ(u.open_result, 0);
	}
	current->euid = euid;
	KT_EXPECT_EQ(t.tty->count, 2);
}

// --- hangup ----------------------------------------------------------------------------------

KTEST(tty_hangup_leaves_dead_files)
{
	identity id(31030, 31031);
	current->leader = 1;
	current->tty = nullptr;
	term t(MKDEV(TEST_MAJOR, 0), 2);
	KT_EXPECT(current->tty == t.tty);
	t.input("unread\n");
	sigset blocked = current->blocked;
	sigaddset(&current->blocked, SIGCONT); // ignored by default: kept pending to be seen
	tty_vhangup(t.tty);
	KT_EXPECT(tty_hung_up_p(&t.f));
	KT_EXPECT(current->tty == nullptr);
	KT_EXPECT(pending(SIGHUP)); // the session leader
	KT_EXPECT(pending(SIGCONT));
	flush_signals(current);
	current->blocked = blocked;
	KT_EXPECT_EQ(current->tty_old_pgrp, 31030);
	KT_EXPECT_EQ(t.tty->session, 0);
	KT_EXPECT_EQ(t.tty->pgrp, -1);
	KT_EXPECT_EQ(t.out().hangups, 1);
	char buf[8];
	KT_EXPECT_EQ(t.read(buf, sizeof(buf)), 0);
	KT_EXPECT_EQ(t.write("x"), -EIO);
	KT_EXPECT_EQ(t.poll(), POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM);
	KT_EXPECT_EQ(t.poll(), 0x5du);
	int g = 1;
	KT_EXPECT_EQ(t.ioctl(TIOCSPGRP, &g), -ENOTTY);
	KT_EXPECT_EQ(t.ioctl(TCGETS, &g), -EIO);
	// A new open gets a working file on the same record.
	term again(MKDEV(TEST_MAJOR, 0));
	KT_EXPECT(again.tty == t.tty);
	KT_EXPECT_EQ(again.write("ok"), 2);
	current->tty_old_pgrp = 0;
}

KTEST(tty_poll_reports_input_and_room)
{
	term t;
	KT_EXPECT_EQ(t.poll(), POLLOUT | POLLWRNORM);
	t.input("par");
	KT_EXPECT_EQ(t.poll(), POLLOUT | POLLWRNORM); // no complete line
	t.input("t\n");
	KT_EXPECT_EQ(t.poll(), POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM);
	t.out().queued = 300;
	KT_EXPECT_EQ(t.poll(), POLLIN | POLLRDNORM);
	t.out().queued = 0;
	t.raw(4, 0);
	KT_EXPECT_EQ(t.poll(), POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM); // 5 bytes there
}

KTEST(tty_flip_buffer_delivers_to_the_discipline)
{
	term t;
	for (const char *p = "flip\n"; *p; p++)
		tty_insert_flip_char(t.tty, *p, TTY_NORMAL);
	KT_EXPECT_EQ(t.tty->flip.count, 5);
	KT_EXPECT_EQ(t.tty->read_cnt, 0);
	tty_flip_buffer_push(t.tty); // on the timer queue
	run_task_queue(&tq_timer);
	KT_EXPECT_EQ(t.tty->flip.count, 0);
	KT_EXPECT(reads(t, "flip\n"));
	// A break with BRKINT off and PARMRK on is queued as 0xFF 0 0.
	termios s = t.get();
	s.c_iflag |= PARMRK;
	s.c_lflag &= ~ICANON;
	t.set(s);
	t.tty->ctrl |= TTY_LOW_LATENCY; // delivered at once
	tty_insert_flip_char(t.tty, 0, TTY_BREAK);
	tty_flip_buffer_push(t.tty);
	KT_EXPECT(reads(t, "\xff\0\0", 3));
	t.tty->ctrl &= ~TTY_LOW_LATENCY;
}

KTEST(tty_vhangup_call_needs_the_terminal_capability)
{
	identity id(31040, 0);
	term t;
	current->tty = t.tty;
	u32 caps = current->cap_effective;
	current->cap_effective &= ~(1u << CAP_SYS_TTY_CONFIG);
	KT_EXPECT_EQ(sys_vhangup(), -EPERM);
	KT_EXPECT(!tty_hung_up_p(&t.f));
	current->cap_effective = caps;
	KT_EXPECT_EQ(sys_vhangup(), 0);
	KT_EXPECT(tty_hung_up_p(&t.f));
	KT_EXPECT(current->tty == nullptr);
	KT_EXPECT_EQ(sys_vhangup(), 0); // no controlling terminal: nothing to do
}

KTEST(disassociate_ctty_signals_the_foreground_group)
{
	identity id(31041, 31042);
	term t;
	current->tty = t.tty;
	t.tty->session = 31042;
	t.tty->pgrp = 31041;
	sigset blocked = current->blocked;
	sigaddset(&current->blocked, SIGCONT);
	disassociate_ctty(0);
	KT_EXPECT(pending(SIGHUP));
	KT_EXPECT(pending(SIGCONT)); // not exiting: the group may go on
	KT_EXPECT(current->tty == nullptr);
	KT_EXPECT_EQ(t.tty->session, 0);
	KT_EXPECT_EQ(t.tty->pgrp, -1);
	KT_EXPECT(!tty_hung_up_p(&t.f)); // only an exiting leader hangs the line up
	flush_signals(current);
	// Without a terminal, the group of the terminal lost earlier is told.
	current->tty_old_pgrp = 31041;
	disassociate_ctty(0);
	KT_EXPECT(pending(SIGHUP));
	current->tty_old_pgrp = 0;
	current->blocked = blocked;
}

// A discipline that takes every write whole and records the sizes it was given.
int ld_calls, ld_sizes[4], ld_opens, ld_closes;
long ld_write(tty_struct *, file *, user_ptr<const u8>, size_t nr)
{
	if (ld_calls < 4)
		ld_sizes[ld_calls] = nr;
	ld_calls++;
	return nr;
}
int ld_open(tty_struct *)
{
	ld_opens++;
	return 0;
}
void ld_close(tty_struct *)
{
	ld_closes++;
}

KTEST(tty_write_reaches_the_discipline_in_pieces_of_16384)
{
	tty_ldisc ld = {};
	ld.magic = TTY_LDISC_MAGIC;
	ld.name = "sizes";
	ld.open = ld_open;
	ld.close = ld_close;
	ld.write = ld_write;
	KT_EXPECT_EQ(tty_register_ldisc(14, &ld), 0);
	term t;
	int d = 14;
	KT_EXPECT_EQ(t.ioctl(TIOCSETD, &d), 0);
	KT_EXPECT_EQ(ld_opens, 1);
	KT_EXPECT_EQ(t.tty->termios->c_line, 14);
	static char big[40000];
	KT_EXPECT_EQ(t.write(big, sizeof(big)), 40000);
	KT_EXPECT_EQ(ld_calls, 3);
	KT_EXPECT_EQ(ld_sizes[0], 16384);
	KT_EXPECT_EQ(ld_sizes[1], 16384);
	KT_EXPECT_EQ(ld_sizes[2], 7232);
	// The no-split bit hands it over at once.
	ld_calls = 0;
	tty_set_flag(t.tty, TTY_NO_WRITE_SPLIT);
	KT_EXPECT_EQ(t.write(big, sizeof(big)), 40000);
	KT_EXPECT_EQ(ld_calls, 1);
	KT_EXPECT_EQ(ld_sizes[0], 40000);
	tty_clear_flag(t.tty, TTY_NO_WRITE_SPLIT);
	// A hangup puts N_TTY back.
	tty_vhangup(t.tty);
	KT_EXPECT_EQ(ld_closes, 1);
	KT_EXPECT(!strcmp(t.tty->ldisc.name, "n_tty"));
	KT_EXPECT_EQ(t.tty->termios->c_line, 0);
	tty_register_ldisc(14, nullptr);
}

KTEST(tty_console_redirection)
{
	term a(MKDEV(TEST_MAJOR, 0)), b(MKDEV(TEST_MAJOR, 1));
	KT_EXPECT_EQ(a.ioctl(TIOCCONS), 0);
	KT_EXPECT(redirect == a.tty);
	KT_EXPECT_EQ(b.ioctl(TIOCCONS), -EBUSY);
	{
		term console(MKDEV(TTYAUX_MAJOR, 1));
		KT_EXPECT_EQ(console.write("to a\n"), 5);
		KT_EXPECT(a.sent("to a\r\n"));
		int euid = current->euid;
		current->euid = 100;
		KT_EXPECT_EQ(console.ioctl(TIOCCONS), -EPERM);
		current->euid = euid;
		KT_EXPECT_EQ(console.ioctl(TIOCCONS), 0); // root on /dev/console clears it
		KT_EXPECT(redirect == nullptr);
	}
	KT_EXPECT_EQ(b.ioctl(TIOCCONS), 0);
	KT_EXPECT(redirect == b.tty);
	redirect = nullptr;
}

KTEST(tty_soft_carrier_setter_is_job_controlled)
{
	identity id(31060, 0);
	term t;
	current->tty = t.tty;
	t.tty->pgrp = 31061;
	int on = 1;
	KT_EXPECT_EQ(t.ioctl(TIOCSSOFTCAR, &on), -ERESTARTSYS);
	KT_EXPECT(pending(SIGTTOU));
	KT_EXPECT(!(t.tty->termios->c_cflag & CLOCAL));
	flush_signals(current);
	current->tty = nullptr;
	// A locked CLOCAL holds.
	termios lock = {};
	lock.c_cflag = CLOCAL;
	KT_EXPECT_EQ(t.ioctl(TIOCSLCKTRMIOS, &lock), 0);
	KT_EXPECT_EQ(t.ioctl(TIOCSSOFTCAR, &on), 0);
	KT_EXPECT(!(t.tty->termios->c_cflag & CLOCAL));
	memset(&lock, 0, sizeof(lock));
	KT_EXPECT_EQ(t.ioctl(TIOCSLCKTRMIOS, &lock), 0);
}

KTEST(tty_baud_rate_from_the_settings)
{
	static const struct {
		u32 code;
		int alt, baud;
		u32 code_after;
	} cases[] = {
		{B9600, 0, 9600, B9600},         {B38400, 0, 38400, B38400},
		{B115200, 0, 115200, B115200},   {B4000000, 0, 4000000, B4000000},
		{CBAUDEX, 0, 0, 0},              {B0, 0, 0, B0},
		{B38400, 57600, 57600, B38400},
	};
	term t;
	for (const auto &c : cases) {
		t.tty->termios->c_cflag = c.code | CS8 | CREAD;
		t.tty->alt_speed = c.alt;
		int baud = tty_get_baud_rate(t.tty);
		if (baud != c.baud || (t.tty->termios->c_cflag & CBAUD) != c.code_after)
			ktest_fail(__FILE__, __LINE__, "code %x: %d bit/s", c.code, baud);
	}
	KT_EXPECT(t.tty->ctrl & TTY_WARNED); // the alternate speed was warned about once
	t.tty->alt_speed = 0;
}

tty_struct *sak_tty;
int sak_victim(void *)
{
	current->tty = sak_tty;
	while (!sigismember(&current->pending.signal, SIGKILL)) {
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout(1);
	}
	current->tty = nullptr;
	flush_signals(current);
	return 0;
}

KTEST(tty_secure_attention_key_kills_the_terminal_users)
{
	term t;
	sak_tty = t.tty;
	t.input("typed ahead");
	int pid = kernel_thread(sak_victim, nullptr, CLONE_FS | CLONE_FILES | SIGCHLD);
	KT_EXPECT(pid > 0);
	for (int i = 0; i < 100; i++) {
		task *p;
		{
			irq_guard g;
			p = task_by_pid(pid);
		}
		if (p && p->tty == t.tty)
			break;
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout(1);
	}
	int flushes = t.out().flushes;
	do_SAK(t.tty);
	flush_scheduled_tasks();
	KT_EXPECT_EQ(t.tty->read_cnt, 0);
	KT_EXPECT_EQ(t.out().flushes, flushes + 1);
	unsigned status = 0;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT(!pending(SIGKILL)); // the caller does not use the terminal
}

// --- pseudo-terminals ----------------------------------------------------------------------

constexpr unsigned TIOCGPTN = 0x40045430, TIOCSPTLCK = 0x80045431;

KTEST(pty_pair_carries_data_both_ways)
{
	term m(MKDEV(2, 0));
	KT_EXPECT_EQ(m.open_result, 0);
	term s(MKDEV(3, 0));
	KT_EXPECT_EQ(s.open_result, 0);
	KT_EXPECT(s.tty->link == m.tty && m.tty->link == s.tty);
	KT_EXPECT_EQ(m.tty->termios->c_cflag, 0xbf);
	KT_EXPECT_EQ(m.tty->termios->c_lflag, 0);
	// The settings ioctls of a master act on its slave.
	KT_EXPECT_EQ(m.get().c_lflag, 0xb3b);
	KT_EXPECT_EQ(s.get().c_cflag, 0xbf);
	// The master's writes are the slave's typed input, echoed back to the master.
	KT_EXPECT_EQ(m.write("hello\n"), 6);
	KT_EXPECT(reads(s, "hello\n"));
	KT_EXPECT(reads(m, "hello\r\n"));
	// The slave's output, post-processed, is the master's input.
	KT_EXPECT_EQ(s.write("a\nb"), 3);
	KT_EXPECT(reads(m, "a\r\nb"));
	// A second master open of the pair fails; so does a slave of a closed master.
	term m2(MKDEV(2, 0));
	KT_EXPECT_EQ(m2.open_result, -EIO);
	term lone(MKDEV(3, 1));
	KT_EXPECT_EQ(lone.open_result, -EIO);
	// The slave's format is always CS8 and CREAD.
	termios t = s.get();
	t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
	s.set(t);
	KT_EXPECT_EQ(s.get().c_cflag & (CSIZE | PARENB | CREAD), CS8 | CREAD);
	// The master's own settings are held to it too.
	*m.tty->termios = t;
	change_termios(m.tty, &t);
	KT_EXPECT_EQ(m.tty->termios->c_cflag & (CSIZE | PARENB | CREAD), CS8 | CREAD);
}

KTEST(pty_signal_character_from_the_master)
{
	identity id(31050, 0);
	term m(MKDEV(2, 1));
	term s(MKDEV(3, 1));
	s.tty->pgrp = 31050;
	KT_EXPECT_EQ(m.write("\x03"), 1);
	KT_EXPECT(pending(SIGINT));
}

KTEST(pty_master_close_hangs_the_slave_up)
{
	term m(MKDEV(2, 2));
	term s(MKDEV(3, 2));
	KT_EXPECT_EQ(s.open_result, 0);
	m.close(); // the master goes first
	char buf[4];
	KT_EXPECT_EQ(s.read(buf, 4), 0);
	KT_EXPECT_EQ(s.write("x"), -EIO);
	KT_EXPECT_EQ(s.poll(), 0x5du);
}

KTEST(pty_unix98_master_through_ptmx)
{
	term m(MKDEV(TTYAUX_MAJOR, 2));
	KT_EXPECT_EQ(m.open_result, 0);
	KT_EXPECT_EQ(m.tty->device, MKDEV(128, 0));
	// Its slave's node in devpts, until the pair is closed (below).
	devpts_mount_info *pts = static_cast<devpts_mount_info *>(devpts_mnt->mnt_sb->u.generic_sbp);
	KT_EXPECT(pts->inodes[0] && pts->inodes[0]->i_rdev == MKDEV(136, 0));
	unsigned n = 99;
	KT_EXPECT_EQ(m.ioctl(TIOCGPTN, &n), 0);
	KT_EXPECT_EQ(n, 0u);
	{
		term locked(MKDEV(136, 0));
		KT_EXPECT_EQ(locked.open_result, -EIO);
	}
	int lock = 0;
	KT_EXPECT_EQ(m.ioctl(TIOCSPTLCK, &lock), 0);
	term s(MKDEV(136, 0));
	KT_EXPECT_EQ(s.open_result, 0);
	// The next /dev/ptmx gets the next pair.
	term m2(MKDEV(TTYAUX_MAJOR, 2));
	KT_EXPECT_EQ(m2.ioctl(TIOCGPTN, &n), 0);
	KT_EXPECT_EQ(n, 1u);
	// TIOCPKT is a master's command.
	int on = 1;
	KT_EXPECT_EQ(s.ioctl(TIOCPKT, &on), -ENOTTY);
	KT_EXPECT(pts->inodes[1] != nullptr);
	m2.close();
	KT_EXPECT(pts->inodes[1] == nullptr);
}

KTEST(pty_packet_mode)
{
	term m(MKDEV(2, 3));
	term s(MKDEV(3, 3));
	int on = 1;
	KT_EXPECT_EQ(m.ioctl(TIOCPKT, &on), 0);
	KT_EXPECT_EQ(s.write("d"), 1);
	KT_EXPECT(reads(m, "\0d", 2)); // data follows
	KT_EXPECT_EQ(s.ioctl(TCFLSH, TCOFLUSH), 0);
	KT_EXPECT(m.poll() & POLLPRI);
	KT_EXPECT(reads(m, "\x02", 1));
	KT_EXPECT(!(m.poll() & POLLPRI));
	KT_EXPECT_EQ(s.ioctl(TCXONC, TCOOFF), 0);
	KT_EXPECT(reads(m, "\x04", 1));
	KT_EXPECT_EQ(s.ioctl(TCXONC, TCOON), 0);
	KT_EXPECT(reads(m, "\x08", 1));
	termios t = s.get();
	t.c_iflag &= ~IXON;
	s.set(t);
	KT_EXPECT(reads(m, "\x10", 1));
	on = 0;
	KT_EXPECT_EQ(m.ioctl(TIOCPKT, &on), 0);
	KT_EXPECT_EQ(s.write("e"), 1);
	KT_EXPECT(reads(m, "e"));
}

KTEST(pty_master_queue_and_full_slave)
{
	term m(MKDEV(2, 4));
	term s(MKDEV(3, 4));
	s.raw(1, 0);
	static char bulk[4096];
	memset(bulk, 'q', sizeof(bulk));
	KT_EXPECT_EQ(m.write(bulk, 2047), 2047);
	int n = -1;
	KT_EXPECT_EQ(m.ioctl(TIOCOUTQ, &n), 0);
	KT_EXPECT_EQ(n, 0); // below 2048 the master reports nothing
	KT_EXPECT_EQ(m.write(bulk, 1), 1);
	KT_EXPECT_EQ(m.ioctl(TIOCOUTQ, &n), 0);
	KT_EXPECT_EQ(n, 2048);
	KT_EXPECT_EQ(s.ioctl(TIOCOUTQ, &n), 0);
	KT_EXPECT_EQ(n, 0); // nothing unread on the master
	// Filled to 4095, the slave takes nothing more.
	KT_EXPECT_EQ(m.write(bulk, 2047), 2047);
	KT_EXPECT_EQ(s.tty->read_cnt, 4095);
	m.f.f_flags |= O_NONBLOCK;
	KT_EXPECT_EQ(m.write("z"), -EAGAIN);
}

// --- the device UART -------------------------------------------------------------------------

KTEST(serial_line_settings_and_ioctls)
{
	term t(MKDEV(TTY_MAJOR, 64));
	KT_EXPECT_EQ(t.open_result, 0);
	termios s = t.get();
	KT_EXPECT_EQ(s.c_cflag, 0xcbd);
	int on = 0;
	KT_EXPECT_EQ(t.ioctl(TIOCGSOFTCAR, &on), 0);
	KT_EXPECT_EQ(on, 1);
	KT_EXPECT_EQ(t.ioctl(TIOCSBRK), -EINVAL);
	KT_EXPECT_EQ(t.ioctl(TCSBRK, 0), 0);
	// The callout twin shares the record.
	term cua(MKDEV(TTYAUX_MAJOR, 64));
	KT_EXPECT_EQ(cua.open_result, 0);
	KT_EXPECT(cua.tty == t.tty);
	KT_EXPECT_EQ(t.tty->count, 2);
	KT_EXPECT_EQ(zq460_calc_divider(9600), 120);
	KT_EXPECT_EQ(zq460_calc_divider(115200), 10);
	KT_EXPECT_EQ(zq460_calc_divider(14400), 0);
	// /dev/console opens the console's line.
	term console(MKDEV(TTYAUX_MAJOR, 1));
	KT_EXPECT_EQ(console.open_result, 0);
	KT_EXPECT(console.tty == t.tty);
}

// The first opener of the callout device is warned, five times in the life of the system.
KTEST(serial_callout_open_warns_the_first_opener)
{
	int warnings = 0;
	for (int i = 0; i < 6; i++) {
		u32 before = log_end;
		term cua(MKDEV(TTYAUX_MAJOR, 64));
		KT_EXPECT_EQ(cua.open_result, 0);
		// The driver's name has no number in it: the line is named "cua".
		static const char text[] = "used obsolete /dev/cua - update software to use /dev/ttyS0";
		char seen[256];
		u32 n = log_end - before < sizeof(seen) - 1 ? log_end - before : sizeof(seen) - 1;
		for (u32 k = 0; k < n; k++)
			seen[k] = log_buf[(before + k) & LOG_BUF_MASK];
		seen[n] = 0;
		if (strstr(seen, text))
			warnings++;
	}
	KT_EXPECT_EQ(warnings, 5);
}

// The boot test of this image expects these lines on the emulator's serial output, each once
// and with carriage return and line feed.
KTEST(serial_line_output_reaches_the_uart)
{
	term t(MKDEV(TTY_MAJOR, 64));
	KT_EXPECT_EQ(t.write("ttyS0 says: one\nttyS0 says: two\n"), 32);
	t.oflag(0, OPOST); // the driver still sends a newline as CR LF
	KT_EXPECT_EQ(t.write("ttyS0 raw: three\n"), 17);
	// The console's own write sends only when printk is not mirroring the log.
	console *c = console_drivers;
	KT_EXPECT(c && !strcmp(c->name, "ttyS"));
	if (c) {
		c->write(c, "console twice?\n", 15);
		irq_guard g;
		printk_polled_uart = 0;
		c->write(c, "console write: once\n", 20);
		printk_polled_uart = 1;
	}
}

// The driver's own trace of its opens and ioctls, and what each command then answers: the
// soft-carrier commands and TCGETS reach N_TTY, the serial-information and modem-line commands
// are known to nobody (EINVAL), the break commands find no break operation (TCSBRK and TCSBRKP
// succeed without a break; TIOCSBRK and TIOCCBRK are refused with EINVAL, since the internal
// "no such ioctl" code is not for user space).
KTEST(serial_line_driver_messages_and_ioctl_results)
{
	u32 before = log_end;
	term t(MKDEV(TTY_MAJOR, 64));
	KT_EXPECT_EQ(t.open_result, 0);
	KT_EXPECT_EQ(count_in_log(before, "<4>* open *\n"), 1u);
	static const struct {
		unsigned cmd;
		int result;
		const char *said; // nullptr: no message
	} cases[] = {
		{TIOCGSOFTCAR, 0, "* ioctl: TIOCGSOFTCAR *\n"},
		{TIOCSSOFTCAR, 0, "* ioctl: TIOCSSOFTCAR *\n"},
		{0x5484, -EINVAL, "* ioctl: TIOCGSERIAL *\n"},
		{0x5485, -EINVAL, "* ioctl: TIOCSSERIAL *\n"},
		{TCGETS, 0, "* ioctl: default *\n"},
		{TIOCOUTQ, 0, "* ioctl: default *\n"},
		{0x5427, -EINVAL, "* ioctl: default *\n"}, // TIOCSBRK
		{0x5428, -EINVAL, "* ioctl: default *\n"}, // TIOCCBRK
		{TCSBRK, 0, nullptr},
		{TCSBRKP, 0, nullptr},
		{0x741a, -EINVAL, nullptr}, // TIOCMSET
		{0x741b, -EINVAL, nullptr}, // TIOCMBIS
		{0x741c, -EINVAL, nullptr}, // TIOCMBIC
		{0x741d, -EINVAL, nullptr}, // TIOCMGET
	};
	for (const auto &c : cases) {
		static union {
			termios tios;
			u8 bytes[64];
		} arg;
		memset(&arg, 0, sizeof(arg));
		arg.bytes[0] = 1; // soft carrier on, as the line starts
		before = log_end;
		int r = t.ioctl(c.cmd, &arg);
		unsigned said = count_in_log(before, "* ioctl");
		bool right = c.said ? said == 1 && count_in_log(before, c.said) == 1 : said == 0;
		if (r != c.result || !right)
			ktest_fail(__FILE__, __LINE__, "ioctl %#x: %d, %u messages", c.cmd, r, said);
	}
	int on = 0;
	KT_EXPECT_EQ(t.ioctl(TIOCGSOFTCAR, &on), 0);
	KT_EXPECT_EQ(on, 1);
}

// The boot test feeds "@K7\n" into the receive register. The driver's start-up read of the
// receive buffer (which clears what is pending) took the "@"; the console's key wait reads
// the rest.
int key()
{
	if (!(*(volatile u8 *)(UART_BASE + UART_LSR) & LSR_DR))
		return -1; // nothing to wait for: the key wait would spin for ever
	return wait_for_keypress();
}

KTEST(serial_console_reads_the_receive_register)
{
	KT_EXPECT_EQ(key(), 'K');
	KT_EXPECT_EQ(key(), '7');
	KT_EXPECT_EQ(key(), '\n');
	KT_EXPECT_EQ(key(), -1);
}

// Input editing and echo under each local and input flag: what the reader gets and what the
// driver is asked to send, by the table the guest terminal program also runs.
KTEST(n_tty_editing_and_echo_by_flag)
{
	static const struct {
		u32 lon, loff, ion, ioff, oon;
		const char *in, *echo, *line;
	} cases[] = {
#define EDIT(lon, loff, ion, ioff, oon, in, echo, line) {lon, loff, ion, ioff, oon, in, echo, line},
#include "tty_edit_cases.h"
#undef EDIT
	};
	for (const auto &c : cases) {
		term t;
		termios s = t.get();
		s.c_lflag = (s.c_lflag | c.lon) & ~c.loff;
		s.c_iflag = (s.c_iflag | c.ion) & ~c.ioff;
		s.c_oflag |= c.oon;
		t.set(s);
		t.input(c.in);
		if (!t.sent(c.echo))
			ktest_fail(__FILE__, __LINE__, "input \"%s\": echo", c.in);
		if (!reads(t, c.line))
			ktest_fail(__FILE__, __LINE__, "input \"%s\": line", c.in);
	}
}

} // namespace

namespace {

// A second test driver, major 241, that can send breaks: each change of the break state is
// recorded with the tick it happened at.
struct break_event {
	int state;
	unsigned long at;
} breaks[8];
int nr_breaks;
void t_break_ctl(tty_struct *, int state)
{
	if (nr_breaks < 8)
		breaks[nr_breaks++] = {state, jiffies};
}
tty_struct *brk_table[2];
termios *brk_termios[2], *brk_termios_locked[2];
tty_driver brk_driver;

// The break commands on a line whose driver can send a break: TCSBRK with 0 and TCSBRKP
// hold it for their ticks, TCSBRK with any other argument sends none, TIOCSBRK and TIOCCBRK
// turn it on and off; output is drained first, and a pending signal ends the command with
// EINTR before any break.
KTEST(tty_break_commands_with_a_break_capable_driver)
{
	register_test_driver();
	if (!brk_driver.magic) {
		brk_driver = test_driver;
		brk_driver.driver_name = "test_break";
		brk_driver.name = "ttyB%d";
		brk_driver.major = TEST_MAJOR + 1;
		brk_driver.table = brk_table;
		brk_driver.termios = brk_termios;
		brk_driver.termios_locked = brk_termios_locked;
		brk_driver.break_ctl = t_break_ctl;
		brk_driver.flags &= ~TTY_DRIVER_INSTALLED;
		brk_driver.driver_list.init();
		KT_EXPECT_EQ(tty_register_driver(&brk_driver), 0);
	}
	memset(&lines[1], 0, sizeof(lines[1]));
	lines[1].room = 4096;
	term t(MKDEV(TEST_MAJOR + 1, 1));
	KT_EXPECT_EQ(t.open_result, 0);
	if (t.open_result)
		return;
	static const struct {
		unsigned cmd;
		unsigned long arg;
		int ticks; // of the break; -1: none
	} cases[] = {
		{TCSBRK, 0, 25}, {TCSBRK, 1, -1}, {TCSBRK, 7, -1},
		{TCSBRKP, 0, 25}, {TCSBRKP, 3, 30},
	};
	for (const auto &c : cases) {
		nr_breaks = 0;
		int r = t.ioctl(c.cmd, c.arg);
		bool good = r == 0;
		if (c.ticks < 0) {
			good = good && nr_breaks == 0;
		} else {
			unsigned long held = breaks[1].at - breaks[0].at;
			good = good && nr_breaks == 2 && breaks[0].state == -1 && breaks[1].state == 0 &&
			       held >= (unsigned long)c.ticks && held <= (unsigned long)c.ticks + 1;
		}
		if (!good)
			ktest_fail(__FILE__, __LINE__, "cmd %x arg %lu: %d, %d changes", c.cmd, c.arg, r,
				   nr_breaks);
	}
	nr_breaks = 0;
	KT_EXPECT_EQ(t.ioctl(TIOCSBRK), 0);
	KT_EXPECT_EQ(t.ioctl(TIOCCBRK), 0);
	KT_EXPECT(nr_breaks == 2 && breaks[0].state == -1 && breaks[1].state == 0);
	// A signal pending: the wait for output ends at once and no break is sent.
	nr_breaks = 0;
	t.out().queued = 3;
	send_sig(SIGUSR1, current, 1);
	KT_EXPECT_EQ(t.ioctl(TCSBRK, 0), -EINTR);
	KT_EXPECT_EQ(t.ioctl(TIOCSBRK), -EINTR);
	KT_EXPECT_EQ(t.ioctl(TIOCCBRK), 0); // the break's end does not wait
	KT_EXPECT_EQ(nr_breaks, 1);
	flush_signals(current);
	t.out().queued = 0;
	// From the background: SIGTTOU first.
	identity id(31090, 0);
	current->tty = t.tty;
	t.tty->pgrp = 31091;
	nr_breaks = 0;
	KT_EXPECT_EQ(t.ioctl(TCSBRKP, 1), -ERESTARTSYS);
	KT_EXPECT(pending(SIGTTOU));
	KT_EXPECT_EQ(nr_breaks, 0);
}

// Every /dev/ptmx open takes the first free pair: 256 of them, then EIO; a pair closed is
// the next one given.
KTEST(pty_ptmx_gives_256_pairs_then_eio)
{
	super_block *sb = test_super();
	dentry *root = test_root(sb);
	dentry *node = test_child(root, "ptmx", S_IFCHR | 0666);
	node->d_inode->i_rdev = MKDEV(TTYAUX_MAJOR, 2);
	static file fs[257];
	auto open_one = [&](file &f) {
		memset(&f, 0, sizeof(f));
		f.f_list.init();
		f.f_dentry = node;
		f.f_flags = O_NOCTTY | 2;
		f.f_op = &tty_fops;
		return tty_open(node->d_inode, &f);
	};
	auto release = [&](file &f) {
		f.f_op->release(node->d_inode, &f);
		irq_guard g;
		f.f_list.unlink();
		f.f_list.init();
	};
	int opened = 0;
	while (opened < 257 && open_one(fs[opened]) == 0)
		opened++;
	KT_EXPECT_EQ(opened, 256);
	KT_EXPECT_EQ(open_one(fs[256]), -EIO);
	if (opened > 200) {
		release(fs[200]);
		KT_EXPECT_EQ(open_one(fs[200]), 0);
		unsigned n = 0;
		KT_EXPECT_EQ(fs[200].f_op->ioctl(node->d_inode, &fs[200], TIOCGPTN,
						 (unsigned long)&n),
			     0);
		KT_EXPECT_EQ(n, 200u);
	}
	for (int k = 0; k < opened; k++)
		release(fs[k]);
	dput(node);
	shrink_dcache_parent(root);
	dput(root);
	free_test_super(sb);
	// Every cache gives its free slabs back (the pages of 512 records among them): the guest
	// programs after the in-kernel tests (the swap areas' hogs) need them free.
	down(&cache_chain_sem);
	for (list_node *n = cache_cache.next.next; n != &cache_cache.next; n = n->next)
		kmem_cache_shrink(reinterpret_cast<kmem_cache *>(reinterpret_cast<char *>(n) -
								  offsetof(kmem_cache, next)));
	kmem_cache_shrink(&cache_cache);
	up(&cache_chain_sem);
}


// Raw reads against bytes that come later, at known ticks: when the read returns and with how
// many. VTIME's timer runs from the read's start only with VMIN 0; with VMIN above 0 it starts
// at the first byte and restarts at each one; VMIN alone waits for its count.
struct late_byte {
	timer tm;
	tty_struct *tty;
	u8 c;
};
void feed_one(unsigned long data)
{
	auto *b = reinterpret_cast<late_byte *>(data);
	b->tty->ldisc.receive_buf(b->tty, &b->c, nullptr, 1);
}

KTEST(n_tty_vmin_vtime_against_bytes_that_come_later)
{
	static const struct {
		u8 vmin, vtime;
		int at[3]; // ticks after the read starts at which a byte comes; 0 ends the list
		long got;
		int returns_at; // tick
	} cases[] = {
		{0, 5, {20, 0, 0}, 1, 20},   // the first byte ends it
		{0, 2, {30, 0, 0}, 0, 20},   // the timer runs from the start
		{2, 2, {30, 40, 0}, 2, 40},  // no timer before the first byte; the second in time
		{2, 2, {30, 0, 0}, 1, 50},   // the timer from the first byte
		{3, 2, {5, 20, 38}, 3, 38},  // restarted at each byte
		{3, 1, {5, 20, 0}, 1, 15},   // a gap longer than the timer ends it with one
		{3, 0, {10, 20, 30}, 3, 30}, // VMIN alone waits for its count
		{1, 0, {15, 0, 0}, 1, 15},
	};
	for (const auto &c : cases) {
		term t;
		t.raw(c.vmin, c.vtime);
		static late_byte bytes[3];
		unsigned long start = jiffies;
		int n = 0;
		for (; n < 3 && c.at[n]; n++) {
			late_byte &b = bytes[n];
			init_timer(&b.tm);
			b.tty = t.tty;
			b.c = 'a' + n;
			b.tm.function = feed_one;
			b.tm.data = reinterpret_cast<unsigned long>(&b);
			b.tm.expires = start + c.at[n];
			add_timer(&b.tm);
		}
		char buf[8];
		long got = t.read(buf, sizeof(buf));
		long took = jiffies - start;
		for (int k = 0; k < n; k++)
			del_timer(&bytes[k].tm);
		if (got != c.got || took < c.returns_at || took > c.returns_at + 1)
			ktest_fail(__FILE__, __LINE__, "VMIN %d VTIME %d: %ld bytes after %ld ticks",
				   c.vmin, c.vtime, got, took);
	}
}

// IXANY: any character restarts output stopped by STOP and is consumed by it; output stopped
// by request (TCXONC) does not restart that way and the character is input.
KTEST(n_tty_ixany_restarts_with_any_character)
{
	term t;
	termios s = t.get();
	s.c_iflag |= IXANY;
	s.c_lflag &= ~ECHO;
	t.set(s);
	t.input("\x13");
	KT_EXPECT(t.tty->ctrl & TTY_STOPPED);
	t.input("x");
	KT_EXPECT(!(t.tty->ctrl & TTY_STOPPED));
	KT_EXPECT_EQ(t.tty->read_cnt, 0);
	t.input("\x13\x13"); // the second STOP restarts it as any character would
	KT_EXPECT(!(t.tty->ctrl & TTY_STOPPED));
	KT_EXPECT_EQ(t.ioctl(TCXONC, TCOOFF), 0);
	t.input("y\n");
	KT_EXPECT(t.tty->ctrl & TTY_STOPPED);
	KT_EXPECT(reads(t, "y\n"));
	KT_EXPECT_EQ(t.ioctl(TCXONC, TCOON), 0);
	// Without IXON, IXANY does nothing.
	s.c_iflag &= ~IXON;
	t.set(s);
	KT_EXPECT_EQ(t.ioctl(TCXONC, TCOOFF), 0);
	KT_EXPECT_EQ(t.ioctl(TCXONC, TCOON), 0);
	t.tty->ctrl |= TTY_STOPPED;
	t.input("z\n");
	KT_EXPECT(t.tty->ctrl & TTY_STOPPED);
	KT_EXPECT(reads(t, "z\n"));
	t.tty->ctrl &= ~TTY_STOPPED;
}
} // namespace
