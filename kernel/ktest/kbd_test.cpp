// In-kernel tests of the keyboard: the button scanner driven by the emulator's button script
// (kbd_buttons.script beside this file, whose presses start when a test prints its ready line),
// the keyboard core fed key events directly, and the keyboard's VT ioctls with their errors.
// A program's view throughout: the bytes a reader of the foreground console's terminal gets.
#include "ktest.h"
#include "namefs_fixture.h"
#include "user_mode.h"
#include "user_pages.h"
#include "vfs_fixture.h"

#include <abi/fcntl.h>
#include <abi/ioctl.h>
#include <abi/vt.h>
#include <tavro/dcache.h>
#include <tavro/kernel.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/keyboard.h>
#include <tavro/namei.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/timer.h>
#include <tavro/tqueue.h>
#include <tavro/tty.h>
#include <tavro/user.h>
#include <tavro/vt_kern.h>

namespace {

constexpr int KBD_CONSOLE = 9;

// Console KBD_CONSOLE's terminal, open, raw (no echo, no signals, no line editing; reads wait
// for vmin bytes, or return at once with 0) and in the foreground; console 0 is brought back
// at the end. This file never waits: it is non-blocking.
struct kbd_term {
	super_block *sb = test_super();
	dentry *root = test_root(sb);
	dentry *node;
	file f{};
	int open_result;
	tty_struct *tty = nullptr;

	explicit kbd_term(int vmin = 0)
	{
		node = test_child(root, "tty", S_IFCHR | 0600);
		node->d_inode->i_rdev = MKDEV(TTY_MAJOR, KBD_CONSOLE + 1);
		f.f_list.init();
		f.f_dentry = node;
		f.f_flags = O_NOCTTY | O_NONBLOCK | 2;
		f.f_op = &tty_fops;
		open_result = tty_open(node->d_inode, &f);
		KT_EXPECT_EQ(open_result, 0);
		if (open_result)
			return;
		tty = static_cast<tty_struct *>(f.private_data);
		termios t;
		KT_EXPECT_EQ(ioctl(TCGETS, (unsigned long)&t), 0);
		t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
		t.c_iflag &= ~(ICRNL | IXON | ISTRIP);
		t.c_cc[VMIN] = vmin;
		t.c_cc[VTIME] = 0;
		KT_EXPECT_EQ(ioctl(TCSETS, (unsigned long)&t), 0);
		KT_EXPECT_EQ(ioctl(VT_ACTIVATE, KBD_CONSOLE + 1), 0);
		KT_EXPECT_EQ(ioctl(VT_WAITACTIVE, KBD_CONSOLE + 1), 0);
		KT_EXPECT_EQ(fg_console, KBD_CONSOLE);
		reset_keyboard();
		u8 drain[64];
		while (take(drain, sizeof(drain)) > 0) {
		}
	}
	~kbd_term()
	{
		reset_keyboard();
		set_console(0);
		flush_scheduled_tasks();
		KT_EXPECT_EQ(fg_console, 0);
		if (!open_result)
			f.f_op->release(node->d_inode, &f);
		{
			irq_guard g;
			f.f_list.unlink();
			f.f_list.init();
		}
		dput(node);
		shrink_dcache_parent(root);
		dput(root);
		free_test_super(sb);
	}
	int ioctl(unsigned cmd, unsigned long arg)
	{
		return f.f_op->ioctl(node->d_inode, &f, cmd, arg);
	}
	// The record as the system starts it, and no modifier down.
	static void reset_keyboard()
	{
		kbd_struct &k = kbd_table[KBD_CONSOLE];
		k = {};
		k.modeflags = (1u << KBD_FLAG_REPEAT) | (1u << KBD_FLAG_META);
		compute_shiftstate();
	}
	// What has reached the reader: the keyboard's bytes go through keventd and the line
	// discipline first.
	int take(u8 *buf, int size)
	{
		flush_scheduled_tasks();
		run_task_queue(&tq_timer);
		flush_scheduled_tasks();
		long n = f.f_op->read(&f, (char *)buf, size, &f.f_pos);
		return n < 0 ? 0 : n;
	}
};

// A printable form of a byte string for the diagnostics: ESC as "^[", others below 32 or
// above 126 as \xNN.
const char *shown(const u8 *p, int n)
{
	static char out[256];
	int k = 0;
	for (int i = 0; i < n && k < (int)sizeof(out) - 5; i++) {
		if (p[i] == 27) {
			out[k++] = '^';
			out[k++] = '[';
		} else if (p[i] < 32 || p[i] > 126) {
			k += snprintf(out + k, sizeof(out) - k, "\\x%02x", p[i]);
		} else {
			out[k++] = p[i];
		}
	}
	out[k] = 0;
	return out;
}

void expect_bytes(const char *name, const u8 *got, int n, const char *want, int want_len)
{
	if (n == want_len && !memcmp(got, want, n))
		return;
	ktest_fail(__FILE__, __LINE__, "%s: got \"%s\"", name, shown(got, n));
	ktest_fail(__FILE__, __LINE__, "%s: want \"%s\"", name, shown((const u8 *)want, want_len));
}

void sleep_ticks(long n)
{
	current->state = TASK_INTERRUPTIBLE;
	schedule_timeout(n);
}

// --- the scanner, driven by the script --------------------------------------------------------

extern "C" char ktest_user_kbd_reader[], ktest_user_kbd_reader_end[];
constexpr unsigned READER_BYTES = 0x100, READER_STAMPS = 0x200;

// What a program reading the console got for one case of the script: the program is started,
// and once it reads, the ready line the script's marker looks for is printed; the program ends
// when it has `want` bytes, or is killed when `ticks` pass first. Anything after those bytes,
// up to one more scan period, is taken here and added.
struct reading {
	u8 bytes[256];
	unsigned long stamps[256];
	int n = 0;
};

void read_as_program(kbd_term &t, const char *name, int want, long ticks, reading &r)
{
	const u32 args[1] = {(u32)want};
	user_image img = {ktest_user_kbd_reader, ktest_user_kbd_reader_end};
	img.args = args;
	img.nargs = 1;
	user_process up;
	KT_EXPECT(up.start(img));
	if (!up.tsk())
		return;
	volatile u32 *sh = up.shared();
	for (int i = 0; i < 100 && !sh[2] && (s32)sh[1] >= 0; i++)
		sleep_ticks(1);
	KT_EXPECT_EQ(sh[2], 1);
	printk(KERN_INFO "kbd-buttons ready: %s\n", name);
	unsigned long start = jiffies;
	while (!sh[5] && (long)(jiffies - start) < ticks && !up.signal().sig)
		sleep_ticks(1);
	if (!sh[5])
		send_sig(SIGKILL, up.tsk(), 1);
	unsigned status = up.wait_exit();
	KT_EXPECT_EQ(status, sh[5] ? 0u : (unsigned)SIGKILL);
	// The program shares this task's descriptors: its terminal is still open here.
	if ((s32)sh[1] >= 0)
		KT_EXPECT_EQ(sys_close(sh[1]), 0);
	KT_EXPECT_EQ((s32)sh[4], 0);
	r.n = sh[3];
	for (int i = 0; i < r.n && i < 256; i++) {
		r.bytes[i] = ((volatile u8 *)sh)[READER_BYTES + i];
		r.stamps[i] = sh[READER_STAMPS / 4 + i];
	}
	sleep_ticks(25);
	r.n += t.take(r.bytes + r.n, sizeof(r.bytes) - r.n);
}

// Each case: its name in the script, the bytes the reader must get, how long its presses take
// in ticks (the case waits a little longer), and for a button held, the keys it repeats (which
// must come one scan period apart, each key's bytes together).
struct button_case {
	const char *name;
	const char *want;
	int want_len;
	long ticks;
	int repeats;
};
#define S(text) text, sizeof(text) - 1
#define RM "\033[3~"
#define CL "\033[D"
const button_case button_cases[] = {
	// Up held for four scan periods: cursor up every 200 ms.
	{"cursor_up_held", S("\033[A\033[A\033[A\033[A"), 80, 4},
	// Without the mode button every button held acts, in the scanner's order.
	{"all_buttons_at_once", S("\r\t\033[A\033[B\033[C\033[D"), 60, 0},
	// The first character step of the boot: Remove, the ring's first character, cursor left.
	{"mode_first_step_is_a", S(RM "a" CL), 60, 0},
	// Backward from position 1: b, then a at position 0, which wraps to 47 and latches Shift;
	// so 47 (slash) comes as "?", 46 (period) as ">"; passing 47 forward releases the latch,
	// and a is small again.
	{"mode_shift_latch_at_47",
	 S(RM "b" CL RM "a" CL RM "?" CL RM ">" CL RM "?" CL RM "a" CL), 200, 0},
	// With the mode button, the forward step wins over cursor right held with it.
	{"mode_both_buttons_forward_only", S(RM "b" CL), 60, 0},
	// The other buttons with the mode button: tab deletes back, enter, Control-C, cursors.
	{"mode_editing_buttons", S("\033[D\033[3~\r\x03\033[D\033[C"), 220, 0},
};
#undef S

KTEST(kbd_buttons_scripted_keys)
{
	// The program opens the console through a node of the test's name space.
	namespace_fixture ns;
	kbd_term t(1);
	if (t.open_result)
		return;
	KT_EXPECT_EQ(sys_mknod("/kbd-console", S_IFCHR | 0600, MKDEV(TTY_MAJOR, KBD_CONSOLE + 1)), 0);
	for (const button_case &c : button_cases) {
		static reading r;
		r.n = 0;
		read_as_program(t, c.name, c.want_len, c.ticks + 60, r);
		expect_bytes(c.name, r.bytes, r.n, c.want, c.want_len);
		if (!c.repeats || r.n != c.want_len)
			continue;
		int key = r.n / c.repeats;
		for (int i = key; i < r.n; i += key) {
			KT_EXPECT_EQ(r.stamps[i - 1], r.stamps[i - key]);
			KT_EXPECT_EQ(r.stamps[i] - r.stamps[i - key], 20);
		}
	}
	sys_unlink("/kbd-console");
}

// --- the keyboard core, fed directly ---------------------------------------------------------

// Key events: k presses key k, -k releases it; 0 ends the list.
struct key_case {
	const char *name;
	void (*setup)(kbd_term &t);
	short keys[16];
	const char *want;
	int want_len;
};

void set_flag(int bit)
{
	kbd_set_mode_flag(KBD_CONSOLE, bit, true);
}

// Keys 89-91 are empty in every default map; a case may give one of them an entry in every
// map (so that it acts whatever the modifiers), and the table puts them back afterwards.
constexpr int SPARE_KEYS[] = {89, 90, 91};
void spare_key(int key, u16 entry)
{
	for (u16 *map : key_maps)
		if (map)
			map[key] = entry;
}

#define S(text) text, sizeof(text) - 1
const key_case key_cases[] = {
	{"cursor up", nullptr, {103, -103}, S("\033[A")},
	{"cursor up, application mode", [](kbd_term &) { set_flag(KBD_FLAG_CURSOR_APP); },
	 {103, -103}, S("\033OA")},
	{"cursor keys down, left, right", nullptr, {108, -108, 105, -105, 106, -106},
	 S("\033[B\033[D\033[C")},
	{"keypad 5 without num lock", nullptr, {76, -76}, S("\033[G")},
	{"keypad 5, application keypad", [](kbd_term &) { set_flag(KBD_FLAG_APP_KEYPAD); },
	 {76, -76}, S("\033Ou")},
	{"keypad 5, application keypad and Shift",
	 [](kbd_term &) { set_flag(KBD_FLAG_APP_KEYPAD); }, {42, 76, -76, -42}, S("\033OG")},
	{"keypad period is Remove", nullptr, {83, -83}, S("\033[3~")},
	{"keypad period with num lock", [](kbd_term &t) { t.ioctl(KDSKBLED, 2); }, {83, -83},
	 S(".")},
	{"caps lock gives capitals", [](kbd_term &t) { t.ioctl(KDSKBLED, 4); }, {30, -30}, S("A")},
	{"caps lock and Shift give small letters", [](kbd_term &t) { t.ioctl(KDSKBLED, 4); },
	 {42, 30, -30, -42}, S("a")},
	{"overlapping Shift keys", nullptr, {42, 54, -42, 30, -30, -54, 30, -30}, S("Aa")},
	{"Enter", nullptr, {28, -28}, S("\r")},
	{"Enter sends CR LF", [](kbd_term &) { set_flag(KBD_FLAG_CRLF); }, {28, -28}, S("\r\n")},
	{"Control-C", nullptr, {29, 46, -46, -29}, S("\x03")},
	{"Alt gives ESC before the character", nullptr, {56, 30, -30, -56}, S("\033a")},
	{"Alt with Meta as the high bit", [](kbd_term &t) { t.ioctl(KDSKBMETA, 3); },
	 {56, 30, -30, -56}, S("\xe1")},
	{"Alt and keypad digits 6, 5", nullptr, {56, 77, -77, 76, -76, -56}, S("A")},
	{"AltGr hexadecimal digits", nullptr, {100, 33, -33, 18, -18, -100}, S("\xfe")},
	{"function key F1", nullptr, {59, -59}, S("\033[[A")},
	{"a held key repeats", nullptr, {103, 103, -103}, S("\033[A\033[A")},
	{"no repeat without auto-repeat", [](kbd_term &) {
		 kbd_set_mode_flag(KBD_CONSOLE, KBD_FLAG_REPEAT, false);
	 }, {103, 103, -103}, S("\033[A")},
	{"a release of a key not down", nullptr, {-30, 31, -31}, S("s")},
	{"raw mode: scan codes, Shift still acts", [](kbd_term &t) { t.ioctl(KDSKBMODE, 0); },
	 {42, 30, -30, -42}, S("\x2a\x1e\x9e\xaa")},
	{"medium raw mode: key codes", [](kbd_term &t) { t.ioctl(KDSKBMODE, 2); }, {103, -103},
	 S("\x67\xe7")},
	{"Shift Lock shifts every key; with Shift held, small letters",
	 [](kbd_term &) { spare_key(89, 0xFA00); },
	 {89, -89, 30, -30, 3, -3, 42, 30, -30, -42, 89, -89, 30, -30}, S("A@aa")},
	{"Caps Lock shifts the letters only", [](kbd_term &t) { t.ioctl(KDSKBLED, 4); },
	 {30, -30, 3, -3}, S("A2")},
	{"Caps Lock with Shift Lock: small letters, shifted digits",
	 [](kbd_term &t) {
		 t.ioctl(KDSKBLED, 4);
		 spare_key(89, 0xFA00);
	 },
	 {89, -89, 30, -30, 3, -3, 89, -89}, S("a@")},
	{"a caps-shift key acts as Shift and turns Caps Lock off",
	 [](kbd_term &t) {
		 t.ioctl(KDSKBLED, 4);
		 spare_key(89, 0xF708);
	 },
	 {89, 30, -30, -89, 30, -30}, S("Aa")},
	{"a sticky Shift applies to the next key only", [](kbd_term &) { spare_key(89, 0xFC00); },
	 {89, -89, 30, -30, 30, -30}, S("Aa")},
	{"a sticky key pressed twice is off again", [](kbd_term &) { spare_key(89, 0xFC00); },
	 {89, -89, 89, -89, 30, -30}, S("a")},
	{"sticky Control and sticky Alt combine",
	 [](kbd_term &) {
		 spare_key(89, 0xFC02);
		 spare_key(90, 0xFC03);
	 },
	 {89, -89, 90, -90, 30, -30}, S("\033\x01")},
	{"a sticky AltGr after sticky Control, with no map for both, is AltGr alone",
	 [](kbd_term &) {
		 spare_key(89, 0xFC02);
		 spare_key(91, 0xFC01);
	 },
	 {89, -89, 91, -91, 3, -3}, S("@")},
	{"Compose (Control-period), apostrophe, e", nullptr,
	 {29, 52, -52, -29, 40, -40, 18, -18}, S("\xe9")},
	{"Compose with no accent row gives both characters", nullptr,
	 {29, 52, -52, -29, 40, -40, 45, -45}, S("'x")},
	{"a dead key twice stays pending, then a", [](kbd_term &) { spare_key(89, 0xF400); },
	 {89, -89, 89, -89, 30, -30}, S("\xe0")},
	{"Enter sends a pending dead key first", [](kbd_term &) { spare_key(89, 0xF400); },
	 {89, -89, 28, -28}, S("`\r")},
	{"a dead key of type 13 gives its own character as the accent",
	 [](kbd_term &) { spare_key(89, 0xFD22); }, {89, -89, 22, -22}, S("\xfc")},
	{"keypad with Num Lock: digits, operators, Enter with CR LF",
	 [](kbd_term &t) {
		 t.ioctl(KDSKBLED, 2);
		 set_flag(KBD_FLAG_CRLF);
	 },
	 {79, -79, 96, -96, 78, -78, 83, -83}, S("1\r\n+.")},
	{"keypad without Num Lock: the editing keys", nullptr,
	 {71, -71, 73, -73, 81, -81, 82, -82, 79, -79},
	 S("\033[1~\033[5~\033[6~\033[2~\033[4~")},
	{"keypad in application mode", [](kbd_term &) { set_flag(KBD_FLAG_APP_KEYPAD); },
	 {82, -82, 96, -96, 78, -78, 98, -98, 55, -55}, S("\033Op\033OM\033Ol\033OQ\033OR")},
	{"Num Lock in application keypad mode sends ESC O P",
	 [](kbd_term &) { set_flag(KBD_FLAG_APP_KEYPAD); }, {69, -69, 79, -79},
	 S("\033OP\033Oq")},
	{"Alt and keypad digits in Unicode mode give UTF-8", [](kbd_term &t) { t.ioctl(KDSKBMODE, 3); },
	 {56, 80, -80, 81, -81, 81, -81, -56}, S("\xc3\xa9")},
	{"Alt and keypad digits above 255 give the low byte", nullptr,
	 {56, 81, -81, 82, -82, 82, -82, -56}, S(",")},
};
#undef S

void run_keys(const short *keys)
{
	for (int i = 0; i < 16 && keys[i]; i++)
		handle_scancode(keys[i] > 0 ? keys[i] : -keys[i], keys[i] > 0);
}

KTEST(kbd_core_key_bytes)
{
	kbd_term t;
	if (t.open_result)
		return;
	for (const key_case &c : key_cases) {
		kbd_term::reset_keyboard();
		t.ioctl(KDSKBMODE, 1);
		if (c.setup)
			c.setup(t);
		run_keys(c.keys);
		u8 buf[64];
		int n = t.take(buf, sizeof(buf));
		expect_bytes(c.name, buf, n, c.want, c.want_len);
		KT_EXPECT_EQ(shift_state, 0);
		for (int k : SPARE_KEYS)
			spare_key(k, K_HOLE);
	}
	t.ioctl(KDSKBMODE, 1);
	// The overlapping Shift keys keep bit 0 until both are up.
	handle_scancode(42, 1);
	handle_scancode(54, 1);
	handle_scancode(42, 0);
	KT_EXPECT_EQ(shift_state & 1, 1);
	handle_scancode(54, 0);
	KT_EXPECT_EQ(shift_state, 0);
}

KTEST(kbd_core_dead_keys_and_unicode_entries)
{
	kbd_term t;
	if (t.open_result)
		return;
	// A grave dead key on key 89 (empty in the default maps).
	kbentry e = {0, 89, 0x0400};
	KT_EXPECT_EQ(t.ioctl(KDSKBENT, (unsigned long)&e), 0);
	const short keys[] = {89, -89, 30, -30, 89, -89, 45, -45, 89, -89, 57, -57, 0};
	for (int i = 0; keys[i]; i++)
		handle_scancode(keys[i] > 0 ? keys[i] : -keys[i], keys[i] > 0);
	u8 buf[32];
	int n = t.take(buf, sizeof(buf));
	expect_bytes("dead grave then a, x, space", buf, n, "\xe0`x`", 4);
	// A Unicode entry is accepted in Unicode mode only and is queued as UTF-8.
	e = {0, 89, 0x20ac ^ 0xf000};
	KT_EXPECT_EQ(t.ioctl(KDSKBENT, (unsigned long)&e), -EINVAL);
	KT_EXPECT_EQ(t.ioctl(KDSKBMODE, 3), 0);
	KT_EXPECT_EQ(t.ioctl(KDSKBENT, (unsigned long)&e), 0);
	handle_scancode(89, 1);
	handle_scancode(89, 0);
	n = t.take(buf, sizeof(buf));
	expect_bytes("euro sign", buf, n, "\xe2\x82\xac", 3);
	KT_EXPECT_EQ(t.ioctl(KDSKBMODE, 1), 0);
	// Outside Unicode mode such an entry reads back as the empty key.
	e = {0, 89, 0};
	KT_EXPECT_EQ(t.ioctl(KDGKBENT, (unsigned long)&e), 0);
	KT_EXPECT_EQ(e.kb_value, 0x0200);
	e = {0, 89, 0x0200};
	KT_EXPECT_EQ(t.ioctl(KDSKBENT, (unsigned long)&e), 0);
	KT_EXPECT_EQ(key_maps[0][89], K_HOLE);
}

KTEST(kbd_core_console_switch_keys)
{
	kbd_term t;
	if (t.open_result)
		return;
	// Alt-F1 switches to console 0; Alt-right-arrow goes to the next allocated console after
	// it, which is this one when no console between them exists.
	handle_scancode(56, 1);
	handle_scancode(59, 1);
	handle_scancode(59, 0);
	handle_scancode(56, 0);
	flush_scheduled_tasks();
	KT_EXPECT_EQ(fg_console, 0);
	int next = 1;
	while (!vc_cons_allocated(next))
		next++;
	handle_scancode(56, 1);
	handle_scancode(106, 1);
	handle_scancode(106, 0);
	handle_scancode(56, 0);
	flush_scheduled_tasks();
	KT_EXPECT_EQ(fg_console, next);
	set_console(KBD_CONSOLE);
	flush_scheduled_tasks();
	KT_EXPECT_EQ(fg_console, KBD_CONSOLE);
}

// Lock keys: Scroll Lock holds the terminal's output (its LED flag follows), Caps Lock and Num
// Lock toggle their LED flags; the repeat of a held lock key (a second press before the
// release) changes nothing more.
KTEST(kbd_core_lock_keys)
{
	kbd_term t;
	if (t.open_result)
		return;
	struct {
		short key;
		bool repeat;
		bool stopped;
		u8 leds;
	} steps[] = {{70, false, true, 1}, {70, true, false, 0}, {58, false, false, 4},
		     {58, true, false, 0},  {69, false, false, 2}, {58, false, false, 6},
		     {69, true, false, 4},  {58, false, false, 0}};
	for (auto &s : steps) {
		handle_scancode(s.key, 1);
		if (s.repeat)
			handle_scancode(s.key, 1);
		handle_scancode(s.key, 0);
		KT_EXPECT_EQ(!!(t.tty->ctrl & TTY_STOPPED), s.stopped);
		u8 leds = 0xee;
		KT_EXPECT_EQ(t.ioctl(KDGKBLED, (unsigned long)&leds), 0);
		KT_EXPECT_EQ(leds, s.leds);
	}
	u8 buf[8];
	KT_EXPECT_EQ(t.take(buf, sizeof(buf)), 0);
}

// The kernel console's wait for a key: a sleeper wakes at the next key pressed.
bool waiter_started, waiter_woken;
int key_waiter(void *)
{
	waiter_started = true;
	int r = keyboard_wait_for_keypress(nullptr);
	waiter_woken = true;
	return r;
}

KTEST(kbd_core_key_wakes_the_console_wait)
{
	kbd_term t;
	if (t.open_result)
		return;
	waiter_started = waiter_woken = false;
	int pid = kernel_thread(key_waiter, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT(pid > 0);
	for (int i = 0; i < 100 && !waiter_started; i++)
		sleep_ticks(1);
	sleep_ticks(2);
	KT_EXPECT(waiter_started && !waiter_woken);
	// A release wakes nobody; a press does.
	handle_scancode(30, 0);
	sleep_ticks(2);
	KT_EXPECT(!waiter_woken);
	handle_scancode(30, 1);
	handle_scancode(30, 0);
	for (int i = 0; i < 100 && !waiter_woken; i++)
		sleep_ticks(1);
	KT_EXPECT(waiter_woken);
	unsigned status = 1;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 0);
	u8 buf[8];
	int n = t.take(buf, sizeof(buf));
	expect_bytes("the key", buf, n, "a", 1);
}

// --- the keyboard ioctls ------------------------------------------------------------------

// Runs the scope as an ordinary user: no privilege, no capability (the test's task has no
// controlling terminal, so the basic right is not held either).
struct unprivileged {
	int euid = current->euid;
	u32 caps = current->cap_effective;
	tty_struct *ctty = current->tty;
	unprivileged()
	{
		current->euid = 1000;
		current->cap_effective = 0;
		current->tty = nullptr;
	}
	~unprivileged()
	{
		current->euid = euid;
		current->cap_effective = caps;
		current->tty = ctty;
	}
};

unsigned sound_count, sound_ticks, sound_calls;
void record_sound(unsigned count, unsigned ticks)
{
	sound_count = count;
	sound_ticks = ticks;
	sound_calls++;
}

KTEST(kbd_ioctl_modes_leds_meta_and_sound)
{
	kbd_term t;
	if (t.open_result)
		return;
	int v = -1;
	KT_EXPECT_EQ(t.ioctl(KDGKBMODE, (unsigned long)&v), 0);
	KT_EXPECT_EQ(v, 1);
	// Mode: what the call gives, what reads back after it.
	struct {
		unsigned long arg;
		int result, mode;
	} modes[] = {{0, 0, 0}, {2, 0, 2}, {3, 0, 3}, {4, -EINVAL, 3}, {1, 0, 1},
		     {0xffffffff, -EINVAL, 1}};
	for (auto &m : modes) {
		KT_EXPECT_EQ(t.ioctl(KDSKBMODE, m.arg), m.result);
		KT_EXPECT_EQ(t.ioctl(KDGKBMODE, (unsigned long)&v), 0);
		KT_EXPECT_EQ(v, m.mode);
	}
	// The LED flags and their defaults.
	struct {
		unsigned long arg;
		int result;
		u8 reads;
	} leds[] = {{0x77, 0, 0x77}, {0x08, -EINVAL, 0x77}, {0x80, -EINVAL, 0x77}, {0x15, 0, 0x15},
		    {0, 0, 0}};
	for (auto &l : leds) {
		KT_EXPECT_EQ(t.ioctl(KDSKBLED, l.arg), l.result);
		u8 b = 0xee;
		KT_EXPECT_EQ(t.ioctl(KDGKBLED, (unsigned long)&b), 0);
		KT_EXPECT_EQ(b, l.reads);
	}
	// The LED value: an ioctl value below 8 shows on the LEDs, 8 gives them back to the
	// flags; the tasklet applies it.
	struct {
		unsigned long set, flags;
		u8 shown;
	} shown[] = {{5, 0, 5}, {2, 4, 2}, {8, 4, 4}, {0xff, 1, 1}};
	for (auto &s : shown) {
		t.ioctl(KDSKBLED, s.flags);
		KT_EXPECT_EQ(t.ioctl(KDSETLED, s.set), 0);
		sleep_ticks(1);
		u8 b = 0xee;
		KT_EXPECT_EQ(t.ioctl(KDGETLED, (unsigned long)&b), 0);
		KT_EXPECT_EQ(b, s.shown);
	}
	t.ioctl(KDSETLED, 8);
	t.ioctl(KDSKBLED, 0);
	// Meta.
	KT_EXPECT_EQ(t.ioctl(KDGKBMETA, (unsigned long)&v), 0);
	KT_EXPECT_EQ(v, 4);
	KT_EXPECT_EQ(t.ioctl(KDSKBMETA, 3), 0);
	KT_EXPECT_EQ(t.ioctl(KDGKBMETA, (unsigned long)&v), 0);
	KT_EXPECT_EQ(v, 3);
	KT_EXPECT_EQ(t.ioctl(KDSKBMETA, 5), -EINVAL);
	KT_EXPECT_EQ(t.ioctl(KDSKBMETA, 4), 0);
	u8 type = 0;
	KT_EXPECT_EQ(t.ioctl(KDGKBTYPE, (unsigned long)&type), 0);
	KT_EXPECT_EQ(type, 2);
	// The tone and sound ioctls hand the hook a counter of the 1193180 Hz clock and ticks.
	void (*hook)(unsigned, unsigned) = kd_mksound;
	kd_mksound = record_sound;
	struct {
		unsigned cmd;
		unsigned long arg;
		unsigned count, ticks;
	} sounds[] = {{KIOCSOUND, 440, 2711, 0},
		      {KIOCSOUND, 0, 0, 0},
		      {KDMKTONE, (500ul << 16) | 1000, 1193, 50},
		      {KDMKTONE, (5ul << 16) | 1000, 0, 0},
		      {KDMKTONE, (500ul << 16) | 0, 0, 50}};
	for (auto &s : sounds) {
		sound_calls = 0;
		KT_EXPECT_EQ(t.ioctl(s.cmd, s.arg), 0);
		KT_EXPECT_EQ(sound_calls, 1);
		KT_EXPECT_EQ(sound_count, s.count);
		KT_EXPECT_EQ(sound_ticks, s.ticks);
	}
	// The bell of the console calls it too, with its pitch and length.
	sound_calls = 0;
	t.tty->driver.write(t.tty, 0, (const u8 *)"\a", 1);
	KT_EXPECT_EQ(sound_calls, 1);
	KT_EXPECT_EQ(sound_count, 750);
	KT_EXPECT_EQ(sound_ticks, 12);
	kd_mksound = hook;
	// The spawn signal.
	struct {
		unsigned long sig;
		int result;
	} sigs[] = {{0, -EINVAL}, {9, -EINVAL}, {129, -EINVAL}, {128, 0}, {10, 0}};
	for (auto &s : sigs)
		KT_EXPECT_EQ(t.ioctl(KDSIGACCEPT, s.sig), s.result);
	KT_EXPECT_EQ(spawnpid, current->pid);
	KT_EXPECT_EQ(spawnsig, 10);
	spawnpid = spawnsig = 0;
	// The repeat rate: this device has no such control.
	kbd_repeat rep = {250, 33};
	KT_EXPECT_EQ(t.ioctl(KDKBDREP, (unsigned long)&rep), -EINVAL);
	KT_EXPECT_EQ(t.ioctl(KDKBDREP, 0), -EFAULT);
	// Key codes are the scan codes.
	kbkeycode kc = {30, 0};
	KT_EXPECT_EQ(t.ioctl(KDGETKEYCODE, (unsigned long)&kc), 0);
	KT_EXPECT_EQ(kc.keycode, 30);
	kc = {30, 30};
	KT_EXPECT_EQ(t.ioctl(KDSETKEYCODE, (unsigned long)&kc), 0);
	kc = {30, 31};
	KT_EXPECT_EQ(t.ioctl(KDSETKEYCODE, (unsigned long)&kc), -EINVAL);
}

// Faults, rights and unknown commands of the whole table.
KTEST(kbd_ioctl_faults_and_rights)
{
	kbd_term t;
	if (t.open_result)
		return;
	const unsigned faulting[] = {KDGETLED,   KDGKBTYPE,    KDGKBMODE,    KDGKBENT,
				     KDSKBENT,   KDGKBSENT,    KDSKBSENT,    KDGKBDIACR,
				     KDSKBDIACR, KDGETKEYCODE, KDSETKEYCODE, KDGKBMETA, KDGKBLED};
	for (unsigned cmd : faulting)
		KT_EXPECT_EQ(t.ioctl(cmd, 0), -EFAULT);
	// Needing the basic right (a caller whose terminal it is not, and not privileged) or a
	// capability.
	struct {
		unsigned cmd;
		unsigned long arg;
	} guarded[] = {{KDSETLED, 1},     {KDSKBMODE, 1},    {KDSKBENT, 0},    {KDSKBSENT, 0},
		       {KDSKBDIACR, 0},   {KDSETKEYCODE, 0}, {KDSIGACCEPT, 10}, {KDKBDREP, 0},
		       {KDSKBLED, 0},     {KIOCSOUND, 0},    {KDMKTONE, 0}};
	{
		unprivileged u;
		for (auto &g : guarded)
			KT_EXPECT_EQ(t.ioctl(g.cmd, g.arg), -EPERM);
		// The queries and the Meta mode need no right.
		int v;
		KT_EXPECT_EQ(t.ioctl(KDGKBMODE, (unsigned long)&v), 0);
		KT_EXPECT_EQ(t.ioctl(KDSKBMETA, 4), 0);
		kbentry e = {0, 30, 0};
		KT_EXPECT_EQ(t.ioctl(KDGKBENT, (unsigned long)&e), 0);
		KT_EXPECT_EQ(e.kb_value, 0x0b61);
	}
	// The secure-attention key: storing it or replacing it needs the administration
	// capability even with the basic right.
	{
		current->cap_effective &= ~(1u << CAP_SYS_ADMIN);
		kbentry e = {0, 89, 0x020f};
		KT_EXPECT_EQ(t.ioctl(KDSKBENT, (unsigned long)&e), -EPERM);
		current->cap_effective |= 1u << CAP_SYS_ADMIN;
		KT_EXPECT_EQ(t.ioctl(KDSKBENT, (unsigned long)&e), 0);
		e.kb_value = 0x0200;
		current->cap_effective &= ~(1u << CAP_SYS_ADMIN);
		KT_EXPECT_EQ(t.ioctl(KDSKBENT, (unsigned long)&e), -EPERM);
		current->cap_effective |= 1u << CAP_SYS_ADMIN;
		KT_EXPECT_EQ(t.ioctl(KDSKBENT, (unsigned long)&e), 0);
	}
	KT_EXPECT_EQ(t.ioctl(0x4B4F, 0), -EINVAL);
}

KTEST(kbd_ioctl_key_map_entries)
{
	kbd_term t;
	if (t.open_result)
		return;
	// Reads: map, key, value.
	struct {
		u8 map, key;
		int result;
		u16 value;
	} gets[] = {{0, 30, 0, 0x0b61},  {1, 30, 0, 0x0b41},  {2, 48, 0, 0x0915}, {4, 46, 0, 0x0003},
		    {12, 83, 0, 0x020c}, {0, 103, 0, 0x0603}, {0, 127, 0, 0x0200}, {3, 30, 0, 0x0200},
		    {3, 0, 0, 0x027f},   {0, 128, -EINVAL, 0xffff}, {255, 255, -EINVAL, 0xffff}};
	for (auto &g : gets) {
		kbentry e = {g.map, g.key, 0xffff};
		KT_EXPECT_EQ(t.ioctl(KDGKBENT, (unsigned long)&e), g.result);
		KT_EXPECT_EQ(e.kb_value, g.value);
	}
	// Stores: map, key, value, result, what reads back (the old value stays after a refusal).
	struct {
		u8 map, key;
		u16 value;
		int result;
		u16 reads;
	} sets[] = {
		{0, 89, 0x01ff, 0, 0x01ff},       // type 1 accepts 255
		{0, 89, 0x0214, -EINVAL, 0x01ff}, // type 2 only up to 19
		{0, 89, 0x0406, -EINVAL, 0x01ff}, // dead keys 0-5
		{0, 89, 0x0e00, -EINVAL, 0x01ff}, // a Unicode value outside Unicode mode
		{0, 89, 0x0200, 0, 0x0200},
		{0, 128, 0x0200, -EINVAL, 0},
		{0, 0, 0x0b61, 0, 0x0200},        // entry 0: only checked, never stored
		{0, 0, 0x027f, 0, 0x0200},        // the plain map is never removed
	};
	for (auto &s : sets) {
		kbentry e = {s.map, s.key, s.value};
		KT_EXPECT_EQ(t.ioctl(KDSKBENT, (unsigned long)&e), s.result);
		if (s.key >= 128)
			continue;
		e.kb_value = 0xffff;
		KT_EXPECT_EQ(t.ioctl(KDGKBENT, (unsigned long)&e), 0);
		KT_EXPECT_EQ(e.kb_value, s.reads);
	}
	KT_EXPECT(key_maps[0] != nullptr);
	// A store into a missing map allocates it: its other keys are empty and its entry 0 is
	// the mark of an allocated map; removing it frees it.
	unsigned count = keymap_count;
	kbentry e = {3, 30, 0x0b41};
	KT_EXPECT_EQ(t.ioctl(KDSKBENT, (unsigned long)&e), 0);
	KT_EXPECT_EQ(keymap_count, count + 1);
	struct {
		u8 key;
		u16 value;
	} reads[] = {{30, 0x0b41}, {31, 0x0200}, {0, 0x027e}};
	for (auto &r : reads) {
		e = {3, r.key, 0};
		KT_EXPECT_EQ(t.ioctl(KDGKBENT, (unsigned long)&e), 0);
		KT_EXPECT_EQ(e.kb_value, r.value);
	}
	// Map 3 is Shift+AltGr: those two keys now reach it.
	handle_scancode(42, 1);
	handle_scancode(100, 1);
	handle_scancode(30, 1);
	handle_scancode(30, 0);
	handle_scancode(100, 0);
	handle_scancode(42, 0);
	u8 buf[8];
	int n = t.take(buf, sizeof(buf));
	expect_bytes("Shift+AltGr+a through the new map", buf, n, "A", 1);
	e = {3, 0, 0x027f};
	KT_EXPECT_EQ(t.ioctl(KDSKBENT, (unsigned long)&e), 0);
	KT_EXPECT(key_maps[3] == nullptr);
	KT_EXPECT_EQ(keymap_count, count);
	e = {3, 0, 0};
	KT_EXPECT_EQ(t.ioctl(KDGKBENT, (unsigned long)&e), 0);
	KT_EXPECT_EQ(e.kb_value, 0x027f);
	// Without a map, a modifier combination sends nothing.
	handle_scancode(42, 1);
	handle_scancode(100, 1);
	handle_scancode(30, 1);
	handle_scancode(30, 0);
	handle_scancode(100, 0);
	handle_scancode(42, 0);
	KT_EXPECT_EQ(t.take(buf, sizeof(buf)), 0);
	KT_EXPECT_EQ(shift_state, 0);
}

// The string of function f as the get ioctl gives it, and its result.
int get_string(kbd_term &t, u8 f, kbsentry *r)
{
	memset(r, 0x55, sizeof(*r));
	r->kb_func = f;
	return t.ioctl(KDGKBSENT, (unsigned long)r);
}

KTEST(kbd_ioctl_function_key_strings)
{
	kbd_term t;
	if (t.open_result)
		return;
	static kbsentry r;
	struct {
		u8 func;
		const char *text;
	} initial[] = {{0, "\033[[A"}, {5, "\033[17~"}, {6, "\033[18~"}, {20, "\033[1~"},
		       {26, "\033[M"},  {27, ""},       {29, "\033[P"},  {255, ""}};
	for (auto &i : initial) {
		KT_EXPECT_EQ(get_string(t, i.func, &r), 0);
		KT_EXPECT(!strcmp(r.kb_string, i.text));
	}
	// A 300-byte string for function 5 outgrows the 153-byte buffer: the strings move to a
	// 512-byte one, those after 5 with them.
	memset(r.kb_string, 'x', 300);
	r.kb_string[300] = 0;
	r.kb_func = 5;
	KT_EXPECT_EQ(t.ioctl(KDSKBSENT, (unsigned long)&r), 0);
	KT_EXPECT_EQ(funcbufsize, 512);
	KT_EXPECT_EQ(funcbufleft, 512 - (153 + 300 - 5));
	KT_EXPECT_EQ(get_string(t, 5, &r), 0);
	KT_EXPECT_EQ(strlen(r.kb_string), 300);
	for (auto &i : initial) {
		if (i.func == 5)
			continue;
		KT_EXPECT_EQ(get_string(t, i.func, &r), 0);
		KT_EXPECT(!strcmp(r.kb_string, i.text));
	}
	// A string for an empty function fits the free tail; the ones after it move up.
	strcpy(r.kb_string, "new27");
	r.kb_func = 27;
	KT_EXPECT_EQ(t.ioctl(KDSKBSENT, (unsigned long)&r), 0);
	KT_EXPECT_EQ(get_string(t, 27, &r), 0);
	KT_EXPECT(!strcmp(r.kb_string, "new27"));
	KT_EXPECT_EQ(get_string(t, 29, &r), 0);
	KT_EXPECT(!strcmp(r.kb_string, "\033[P"));
	// The string as the key sends it.
	handle_scancode(59, 1); // F1 is function 0
	handle_scancode(59, 0);
	u8 buf[16];
	int n = t.take(buf, sizeof(buf));
	expect_bytes("F1", buf, n, "\033[[A", 4);
	// The last byte of the record is forced to 0: a string of 512 non-zero bytes is cut to 511.
	memset(r.kb_string, 'y', 512);
	r.kb_func = 200;
	KT_EXPECT_EQ(t.ioctl(KDSKBSENT, (unsigned long)&r), 0);
	KT_EXPECT_EQ(get_string(t, 200, &r), 0);
	KT_EXPECT_EQ(strlen(r.kb_string), 511);
	// A string longer than the record holds (only the kernel makes one) is cut with
	// EOVERFLOW.
	char *saved = func_table[201];
	static char longer[600];
	memset(longer, 'z', 599);
	func_table[201] = longer;
	KT_EXPECT_EQ(get_string(t, 201, &r), -EOVERFLOW);
	KT_EXPECT_EQ(strlen(r.kb_string), 511);
	func_table[201] = saved;
	// Back to the strings the system starts with (the buffer stays larger).
	struct {
		u8 func;
		const char *text;
	} restore[] = {{5, "\033[17~"}, {27, ""}, {200, ""}};
	for (auto &s : restore) {
		r.kb_func = s.func;
		strcpy(r.kb_string, s.text);
		KT_EXPECT_EQ(t.ioctl(KDSKBSENT, (unsigned long)&r), 0);
	}
	KT_EXPECT_EQ(get_string(t, 6, &r), 0);
	KT_EXPECT(!strcmp(r.kb_string, "\033[18~"));
}

KTEST(kbd_ioctl_accent_table_whole_or_not_at_all)
{
	kbd_term t;
	if (t.open_result)
		return;
	static u8 rec[4 + 3 * 256], saved[4 + 3 * 256];
	KT_EXPECT_EQ(t.ioctl(KDGKBDIACR, (unsigned long)saved), 0);
	unsigned count;
	memcpy(&count, saved, 4);
	KT_EXPECT_EQ(count, 68);
	KT_EXPECT(!memcmp(saved + 4, "\x60\x41\xc0", 3));
	KT_EXPECT(!memcmp(saved + 4 + 67 * 3, "\x69\x6a\xff", 3));
	// Counts: 256 is too many, 255 and 0 are taken.
	struct {
		unsigned count;
		int result;
		unsigned size;
	} counts[] = {{256, -EINVAL, 68}, {0xffffffff, -EINVAL, 68}, {255, 0, 255}, {0, 0, 0}};
	for (auto &c : counts) {
		memcpy(rec, saved, sizeof(rec));
		memcpy(rec, &c.count, 4);
		KT_EXPECT_EQ(t.ioctl(KDSKBDIACR, (unsigned long)rec), c.result);
		KT_EXPECT_EQ(accent_table_size, c.size);
	}
	// Two rows of one's own: the dead key uses them.
	u8 two[4 + 6] = {2, 0, 0, 0, '^', 'x', 'X', '^', 'a', '!'};
	memcpy(rec, two, sizeof(two));
	KT_EXPECT_EQ(t.ioctl(KDSKBDIACR, (unsigned long)rec), 0);
	KT_EXPECT_EQ(accent_table_size, 2);
	kbentry e = {0, 89, 0x0402}; // dead circumflex
	KT_EXPECT_EQ(t.ioctl(KDSKBENT, (unsigned long)&e), 0);
	const short keys[] = {89, -89, 45, -45, 89, -89, 30, -30, 0};
	for (int i = 0; keys[i]; i++)
		handle_scancode(keys[i] > 0 ? keys[i] : -keys[i], keys[i] > 0);
	u8 buf[8];
	int n = t.take(buf, sizeof(buf));
	expect_bytes("circumflex x, circumflex a", buf, n, "X!", 2);
	e.kb_value = 0x0200;
	t.ioctl(KDSKBENT, (unsigned long)&e);
	// A load whose rows run into an unmapped page faults: the table keeps its two rows and
	// its size, not the new count over old rows.
	user_window w;
	if (w.ok()) {
		unsigned bad = 10;
		unsigned off = PAGE_SIZE - 4 - 3 * 5; // five rows fit before the boundary
		memcpy(w.kernel_view() + off, &bad, 4);
		memset(w.kernel_view() + off + 4, 'q', 3 * 5);
		KT_EXPECT_EQ(t.ioctl(KDSKBDIACR, user_window::user_base + off), -EFAULT);
		KT_EXPECT_EQ(accent_table_size, 2);
		KT_EXPECT(!memcmp(accent_table, "^xX^a!", 6));
		KT_EXPECT_EQ(accent_table[2].diacr, saved[4 + 6]);
		// The read of the table into that page faults as well.
		KT_EXPECT_EQ(t.ioctl(KDGKBDIACR, user_window::user_base + PAGE_SIZE - 8), -EFAULT);
	}
	KT_EXPECT_EQ(t.ioctl(KDSKBDIACR, (unsigned long)saved), 0);
	KT_EXPECT_EQ(accent_table_size, 68);
}

} // namespace
