// In-kernel tests of the virtual consoles: the terminal emulator's screens for a table of byte
// streams, printed as "vt-" lines that tests/boot/vt_emulator_check.py replays through an outside
// VT102 model; allocation and resizing with their limits; the console writes' results; the
// screen-memory devices; the console ioctl; and the placeholder back end.
#include "ktest.h"
#include "user_pages.h"
#include "vfs_fixture.h"

#include <abi/ioctl.h>
#include <abi/vt.h>
#include <asm/uaccess.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/fb.h>
#include <tavro/kernel.h>
#include <tavro/keyboard.h>
#include <abi/fcntl.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/signal.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/tqueue.h>
#include <tavro/tty.h>
#include <tavro/vt_kern.h>

// The console lock (kernel/core/printk.cpp), read by a test back end.
extern semaphore console_sem;

namespace {

// The console the emulator tests write to, sized as the panel's 30 columns by 40 rows.
constexpr int TEST_CONSOLE = 5;
constexpr int COLS = 30, ROWS = 40;

// A file opened on a device node of a test superblock; closed at the end.
struct devfile {
	super_block *sb = test_super();
	dentry *root = test_root(sb);
	dentry *node;
	file f{};
	int open_result;

	devfile(kdev dev, const file_operations *fops, int (*open)(inode *, file *))
	{
		node = test_child(root, "dev", S_IFCHR | 0600);
		node->d_inode->i_rdev = dev;
		f.f_list.init();
		f.f_dentry = node;
		f.f_flags = O_NOCTTY | 2;
		f.f_op = fops;
		open_result = open ? open(node->d_inode, &f) : 0;
	}
	~devfile()
	{
		if (!open_result && f.f_op->release)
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
	long write(const void *s, size_t n) { return f.f_op->write(&f, (const char *)s, n, &f.f_pos); }
	long read(void *buf, size_t n) { return f.f_op->read(&f, (char *)buf, n, &f.f_pos); }
	s64 seek(s64 off, int whence) { return f.f_op->llseek(&f, off, whence); }
	int ioctl(unsigned cmd, unsigned long arg)
	{
		return f.f_op->ioctl(node->d_inode, &f, cmd, arg);
	}
};

// The console's terminal, raw (no echo of the replies, no output processing), on a 30x40
// console in its reset state.
struct console_term : devfile {
	tty_struct *tty = nullptr;
	explicit console_term(int n = TEST_CONSOLE)
		: devfile(MKDEV(TTY_MAJOR, n + 1), &tty_fops, tty_open)
	{
		KT_EXPECT_EQ(open_result, 0);
		if (open_result)
			return;
		tty = static_cast<tty_struct *>(f.private_data);
		termios t;
		KT_EXPECT_EQ(ioctl(TCGETS, (unsigned long)&t), 0);
		t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
		t.c_oflag &= ~OPOST;
		t.c_iflag &= ~ICRNL;
		t.c_cc[VMIN] = 0;
		t.c_cc[VTIME] = 0;
		KT_EXPECT_EQ(ioctl(TCSETS, (unsigned long)&t), 0);
		acquire_console_sem();
		KT_EXPECT_EQ(vc_resize(ROWS, COLS, n, n), 0);
		reset_terminal(n, 1);
		release_console_sem();
	}
	vc &con() { return *vc_cons[TEST_CONSOLE]; }
	long put(const char *s, int len = -1)
	{
		return tty->driver.write(tty, 0, (const u8 *)s, len < 0 ? (int)strlen(s) : len);
	}
	// What the console answered: the replies reach the line discipline through the flip
	// buffer's task.
	int replies(char *buf, int size)
	{
		flush_scheduled_tasks();
		run_task_queue(&tq_timer);
		flush_scheduled_tasks();
		long n = read(buf, size);
		return n < 0 ? 0 : n;
	}
	char glyph(int x, int y) { return con().origin[y * COLS + x] & 0xff; }
};

void print_hex(const char *tag, const char *name, const u8 *p, int len)
{
	static const char digits[] = "0123456789abcdef";
	for (int off = 0; off == 0 || off < len; off += 32) {
		char line[65];
		int k = 0;
		for (int i = off; i < len && i < off + 32; i++) {
			line[k++] = digits[p[i] >> 4];
			line[k++] = digits[p[i] & 15];
		}
		line[k] = 0;
		printk(KERN_INFO "vt-%s %s %s\n", tag, name, k ? line : "-");
	}
}

// The emulator's cases: each stream is written to a reset console; its screen text, cursor and
// replies are printed for the host's replay of the same stream.
struct emulator_case {
	const char *name;
	const char *stream;
};
const emulator_case emulator_cases[] = {
	{"cursor_movement", "abc\033[5;10Hx\033[2Ay\033[3Bz\033[4Cw\033[2Dv\033[Hh\033[1;1Hi"
			    "\033[0;0Hj\033[20Gg\033[3Ee\033[2Ff\033[12dd\033[99;99Hc\033[0Gq"},
	{"erase_in_line_and_display",
	 "0123456789012345678901234567890123456789\r\n"
	 "line two is long enough here\r\nthree\033[1;5H\033[K\033[2;10H\033[1K"
	 "\033[3;3H\033[2K\033[5;1Hfive\033[5;3H\033[X\033[5;1H\033[4X"
	 "\r\n\r\nbelow\033[7;2H\033[0J\033[1;1Habove\033[1;3H\033[1J"},
	{"erase_whole_screen", "top\r\nmiddle\r\n\033[2Jafter\033[20;20Hthere"},
	{"scroll_region",
	 "\033[5;10r\033[5;1Hr5\r\nr6\r\nr7\r\nr8\r\nr9\r\nr10\r\nmore\r\nstill\033[4;1Hout"
	 "\033[10;1H\nbottom\033[5;1H\033Mup\033Dn\033[1;40r\033[40;1H\nlast"},
	{"scroll_whole_screen", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n11\r\n12\r\n"
				"13\r\n14\r\n15\r\n16\r\n17\r\n18\r\n19\r\n20\r\n21\r\n22\r\n23\r\n"
				"24\r\n25\r\n26\r\n27\r\n28\r\n29\r\n30\r\n31\r\n32\r\n33\r\n34\r\n"
				"35\r\n36\r\n37\r\n38\r\n39\r\n40\r\n41\r\n42\033[Hreverse\033M\033M"},
	{"insert_delete", "abcdefghij\033[1;3H\033[2@\033[1;1H\033[P\r\nline2\r\nline3\r\nline4"
			  "\033[2;1H\033[L\033[4;1H\033[2M\033[6;1Hxyz\033[6;2H\033[4hINS\033[4l"
			  "o\033[1;28H\033[5@\033[7;1H123\033[7;2H\033[40P"},
	{"tabs", "\tA\tB\r\n\033[3g\tC\033[3;6H\033H\r\tD\033[3;14H\033H\r\t\tE\033[0g\r\t\tF"
		 "\r\n\r\n\r\n\033[5;27H\tG"},
	{"character_sets", "\033(0lqqk\r\nx  x\r\nmqqj`afg~\033(B abc\r\n\016lqk\017 qx\r\n"
			   "\033)0\016jklm\017jklm\r\n\033(0\033)B\016q\017q"},
	{"wrap_at_the_last_column",
	 "123456789012345678901234567890next\r\n\033[3;28Habcdef\033[5;28Hxyz\r\r\nok"
	 "\033[?7l\033[7;25Hnowrapping\033[?7h\033[40;29Hwxyz"},
	{"save_and_restore_cursor", "\033[3;4H\033[1m\0337\033[10;10Hmoved\0338here"
				    "\033[20;5H\0337\033(0\033[H\0338q\033(B"},
	{"reports", "ab\033[5n\033[3;7H\033[6n\033[c\033[?5n\033[1c"},
	{"origin_mode", "\033[10;20r\033[?6h\033[3;4Ho\033[6n\033[?6l\033[3;4Hp\033[r"},
	{"reset", "junk\033[5;5r\033[1m\033(0\033cafter"},
	{"backspace_and_controls", "abcd\b\bX\b\b\b\b\bY\a\x0bZ\x0c!\x7f\x18\033[1;1H\033[2\bJ"},
	{"aliases_and_region_edits",
	 "\033[2e\033[3ax\033[5;8r\033[6;1Hab\r\ncd\r\nef\033[6;1H\033[2L\033[7;1H\033[M"
	 "\033[1;40r\033[20;1Hwxy\033[20;1H\033[3@z"},
	{"erase_characters_and_deletes",
	 "abcdefghijklmnopqrstuvwxyz0123\033[2;1Hline\033[1;5H\033[3X\033[1;20H\033[5P"
	 "\033[2;2H\033[99X\033[3;1Hqrs\033[3;2H\033[99@\033[4;1Htuv\033[4;2H\033[99P"},
	{"tabs_at_the_end", "\033[1;25H\t\tx\033[2;1H\033[3g\tT\033[3;1H\033[5;9H\033H\r\tu"},
	{"index_and_reverse_index_in_the_region",
	 "\033[3;6r\033[6;1Hx\033Dy\033[3;1H\033Mz\033[1;40r"},
	{"insert_mode_at_the_last_column", "\033[4h\033[1;28Habcd\033[4l\033[3;1Hxyz\033[3;1H\033[4hQ"},
};

KTEST(console_emulator_screens)
{
	console_term t;
	if (t.open_result)
		return;
	for (const emulator_case &c : emulator_cases) {
		acquire_console_sem();
		reset_terminal(TEST_CONSOLE, 1);
		release_console_sem();
		char drain[64];
		t.replies(drain, sizeof(drain));
		int len = strlen(c.stream);
		KT_EXPECT_EQ(t.put(c.stream, len), len);
		printk(KERN_INFO "vt-case %s\n", c.name);
		print_hex("input", c.name, (const u8 *)c.stream, len);
		// Only the rows that are not blank, to keep the serial output short.
		for (int y = 0; y < ROWS; y++) {
			u8 row[COLS];
			bool blank = true;
			for (int x = 0; x < COLS; x++) {
				row[x] = t.glyph(x, y);
				blank &= row[x] == ' ';
			}
			if (blank)
				continue;
			char tag[8];
			snprintf(tag, sizeof(tag), "row%d", y);
			print_hex(tag, c.name, row, COLS);
		}
		vc &v = t.con();
		printk(KERN_INFO "vt-cursor %s %u %u\n", c.name, v.cursor_x, v.cursor_y);
		char reply[128];
		int n = t.replies(reply, sizeof(reply));
		print_hex("reply", c.name, (const u8 *)reply, n);
	}
	printk(KERN_INFO "vt-end\n");
}

// Where this console intentionally differs from a VT102 model, checked here directly.
KTEST(console_emulator_differences)
{
	console_term t;
	if (t.open_result)
		return;
	// The cursor stays on the last column with the wrap pending; BS then moves it one left.
	t.put("\033[1;29Hab\b");
	KT_EXPECT_EQ(t.con().cursor_x, 28u);
	// A report while the wrap is pending gives the last column.
	t.put("\033[2;29Hab\033[6n");
	char r[32];
	int n = t.replies(r, sizeof(r));
	r[n] = 0;
	KT_EXPECT(!strcmp(r, "\033[2;30R"));
	// ESC Z answers the identification.
	t.put("\033Z");
	n = t.replies(r, sizeof(r));
	r[n] = 0;
	KT_EXPECT(!strcmp(r, "\033[?6c"));
	// ESC [ 3 J erases nothing; ESC [ r takes the whole screen as the region.
	t.put("\033[Hk\033[3J\033[5;9r\033[r");
	KT_EXPECT_EQ(t.glyph(0, 0), 'k');
	KT_EXPECT_EQ(t.con().region_bottom, (unsigned)ROWS);
	// A character after HT with the wrap pending goes to the next line.
	t.put("\033[3;30Ha\tb");
	KT_EXPECT_EQ(t.glyph(0, 3), 'b');
	// Deleting lines leaves the cursor in its column.
	t.put("\033[5;7H\033[M");
	KT_EXPECT_EQ(t.con().cursor_x, 6u);
	// Outside the scrolling region a line feed moves down to the last row and never scrolls;
	// a reverse index above it moves up to row 0.
	t.put("\033[H\033[2J\033[5;10r\033[40;1Hend\n\nx\033[2;1Htop\033M\033M\033My");
	KT_EXPECT_EQ(t.glyph(0, ROWS - 1), 'e');
	KT_EXPECT_EQ(t.glyph(3, ROWS - 1), 'x');
	KT_EXPECT_EQ(t.glyph(3, 0), 'y');
	KT_EXPECT_EQ(t.glyph(0, 1), 't');
	t.put("\033[r");
	// ESC [ 3 g clears only the stops of columns 0-159; ESC # 8 fills the screen with E.
	t.put("\033#8");
	KT_EXPECT_EQ(t.glyph(0, 0), 'E');
	KT_EXPECT_EQ(t.glyph(COLS - 1, ROWS - 1), 'E');
	// A 17th parameter ends the sequence as an unknown final: "m" is then written.
	t.put("\033[H\033[2J\033[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1mx");
	KT_EXPECT_EQ(t.glyph(0, 0), '1');
}

// Sequence edges an outside VT102 model reads otherwise, each checked by the glyphs it leaves
// on a cleared console (two cells per stream; a space is a cell that must stay blank).
KTEST(console_emulator_sequence_edges)
{
	console_term t;
	if (t.open_result)
		return;
	static const struct {
		const char *stream;
		struct {
			int x, y;
			char ch;
		} cell[2];
	} cases[] = {
		// a final other than h, l, c, m and n after "?" does nothing
		{"\033[?1;2Hx\033[?5Xy", {{0, 0, 'x'}, {1, 0, 'y'}}},
		// DEL inside a sequence does nothing; CAN ends it
		{"\033[2\x7f;5Hx", {{4, 1, 'x'}, {0, 0, ' '}}},
		{"\033[5;5\x18Hx", {{0, 0, 'H'}, {1, 0, 'x'}}},
		// ESC inside ESC starts afresh; a byte that is neither digit nor ";" is the final
		{"\033\033[3;3Hx", {{2, 2, 'x'}, {0, 0, ' '}}},
		{"\033[1;5H\033[ 5Hx", {{4, 0, '5'}, {6, 0, 'x'}}},
		// outside origin mode the cursor movements clamp to the screen, not the region
		{"\033[5;10r\033[7;1H\033[10Ax\033[7;5H\033[10By", {{0, 0, 'x'}, {4, 16, 'y'}}},
		// grave accent: column p0 - 1 of the same row
		{"\033[2;2H\033[5`x", {{4, 1, 'x'}, {1, 1, ' '}}},
		// ESC E is carriage return and line feed, here scrolling at the bottom
		{"\033[40;1HA\033EB", {{0, 39, 'B'}, {0, 38, 'A'}}},
		// a line feed keeps the column and cancels the pending wrap
		{"\033[1;30Hx\nz", {{29, 1, 'z'}, {0, 2, ' '}}},
		// deleting more lines than the region holds below the cursor keeps its last line
		{"\033[3;1Hc\r\nd\r\ne\r\nf\r\ng\r\nh\033[3;8r\033[3;1H\033[9M", {{0, 2, 'h'}, {0, 3, ' '}}},
	};
	for (const auto &c : cases) {
		acquire_console_sem();
		reset_terminal(TEST_CONSOLE, 1);
		release_console_sem();
		t.put(c.stream);
		for (const auto &e : c.cell)
			KT_EXPECT_EQ(t.glyph(e.x, e.y), e.ch);
	}
}

KTEST(console_utf8_and_unicode_map)
{
	console_term t;
	if (t.open_result)
		return;
	// U+00E9 in UTF-8 is glyph 0x82 of the built-in layout; U+2500 is 0xC4; an unknown
	// character shows U+FFFD's glyph 0xFE.
	t.put("\033%G\xc3\xa9\xe2\x94\x80\xe2\x82\xac\033%@\xe9");
	KT_EXPECT_EQ((u8)t.glyph(0, 0), 0x82);
	KT_EXPECT_EQ((u8)t.glyph(1, 0), 0xc4);
	KT_EXPECT_EQ((u8)t.glyph(2, 0), 0xfe);
	KT_EXPECT_EQ((u8)t.glyph(3, 0), 0x82);
	KT_EXPECT_EQ(t.con().cursor_x, 4u);
	KT_EXPECT_EQ(conv_uni_to_pc(&t.con(), 0xf041), 0x41);
	KT_EXPECT_EQ(conv_uni_to_pc(&t.con(), 0x10000), 0xfe);
	KT_EXPECT_EQ(conv_uni_to_pc(&t.con(), 0x200b), -2);
	KT_EXPECT_EQ(conv_uni_to_pc(&t.con(), 0x1f), -1);
	// The consoles share one default map.
	KT_EXPECT(vc_cons[0]->unimap && vc_cons[0]->unimap == t.con().unimap);
}

KTEST(console_rendition_and_palette)
{
	console_term t;
	if (t.open_result)
		return;
	struct {
		const char *seq;
		u8 attr;
	} cases[] = {
		{"\033[0m", 0x07},  {"\033[31m", 0x04}, {"\033[1;32m", 0x0a}, {"\033[44m", 0x17},
		{"\033[7m", 0x70},  {"\033[4m", 0x0f},  {"\033[2m", 0x08},    {"\033[5m", 0x87},
		{"\033[33;46m", 0x36}, {"\033[1;7m", 0x78}, {"\033[36;49m", 0x03}, {"\033[41;39m", 0x47},
	};
	for (auto &c : cases) {
		t.put("\033[0m");
		t.put(c.seq);
		t.put("\033[Hx");
		KT_EXPECT_EQ(t.con().origin[0] >> 8, c.attr);
	}
	// ESC ] P sets a palette entry from 7 hex digits; a non-hex byte abandons it.
	t.put("\033]P1ff0000\033]P2zz");
	KT_EXPECT_EQ(t.con().palette[3], 255);
	KT_EXPECT_EQ(t.con().palette[4], 0);
	KT_EXPECT_EQ(t.con().palette[6], 0);
	KT_EXPECT_EQ(t.con().palette[7], 170);
	t.put("\033]R");
	KT_EXPECT_EQ(t.con().palette[3], 170);
}

KTEST(console_allocation_and_resize_limits)
{
	KT_EXPECT_EQ(vc_allocate(63), -ENXIO);
	KT_EXPECT_EQ(vc_allocate(0), 0);
	KT_EXPECT(vc_cons_allocated(0) && !vc_cons_allocated(63));
	// The boot console, on the panel's frame-buffer console: 30x40 cells of the 8x8 font.
	KT_EXPECT_EQ(vc_cons[0]->columns, 30u);
	KT_EXPECT_EQ(vc_cons[0]->rows, 40u);
	KT_EXPECT(vc_cons[0]->flag(VC_COLOUR_CAPABLE));
	KT_EXPECT_EQ(vc_allocate(7), 0);
	acquire_console_sem();
	// Sizes beyond 32767 cells, or whose buffer size would wrap, change nothing.
	struct {
		unsigned rows, cols;
		int result;
	} cases[] = {{32768, 10, -EINVAL}, {10, 32768, -EINVAL}, {32767, 32767, -ENOMEM},
		     {0x10000, 0x10000, -EINVAL}, {40, 30, 0}};
	for (auto &c : cases) {
		KT_EXPECT_EQ(vc_resize(c.rows, c.cols, 7, 7), c.result);
		KT_EXPECT_EQ(vc_cons[7]->rows, 40u);
		KT_EXPECT_EQ(vc_cons[7]->columns, 30u);
	}
	// Shrinking keeps the bottom rows; growing keeps the top and fills with erase cells.
	vc &c = *vc_cons[7];
	for (unsigned y = 0; y < 40; y++)
		c.origin[y * 30] = 0x0700 | ('A' + y);
	KT_EXPECT_EQ(vc_resize(20, 40, 7, 7), 0);
	KT_EXPECT_EQ(c.origin[0] & 0xff, 'A' + 20);
	KT_EXPECT_EQ(c.origin[19 * 40] & 0xff, 'A' + 39);
	KT_EXPECT_EQ(vc_resize(30, 40, 7, 7), 0);
	KT_EXPECT_EQ(c.origin[0] & 0xff, 'A' + 20);
	KT_EXPECT_EQ(c.origin[25 * 40], c.erase_cell);
	KT_EXPECT_EQ(c.screen_buffer_bytes, 2400u);
	// 0 stands for the foreground console's size.
	KT_EXPECT_EQ(vc_resize(0, 0, 7, 7), 0);
	KT_EXPECT_EQ(c.columns, 30u);
	release_console_sem();
	vc_disallocate(7);
	KT_EXPECT(!vc_cons_allocated(7));
}

// A resize tells the console's open terminal: the new window size is stored with pixel sizes 0,
// and SIGWINCH goes to the terminal's process group when the window size it had differs and
// the group is above 0; the cursor is kept, clamped into the new size, and the scrolling region
// becomes the whole screen. The signal is blocked here so that it stays pending to be seen.
KTEST(console_resize_tells_the_terminal)
{
	console_term t;
	if (t.open_result)
		return;
	task *me = current;
	int old_pgrp = me->pgrp;
	sigset old_blocked = me->blocked;
	{
		irq_guard g;
		sigaddset(&me->blocked, SIGWINCH);
		recalc_sigpending(me);
	}
	flush_signals(me);
	me->pgrp = 9107;
	vc &c = t.con();
	// A window size set on the terminal leaves the console's size alone.
	winsize set = {20, 10, 0, 0};
	KT_EXPECT_EQ(t.ioctl(TIOCSWINSZ, (unsigned long)&set), 0);
	KT_EXPECT(c.rows == ROWS && c.columns == COLS);
	KT_EXPECT(t.tty->winsize.ws_row == 20 && t.tty->winsize.ws_col == 10);
	flush_signals(me);
	const struct {
		unsigned rows, cols; // the new size
		winsize before;	     // the terminal's window size before
		int pgrp;	     // the terminal's group
		bool signal;
		winsize after;
	} cases[] = {
		{20, 30, {40, 30, 0, 0}, 9107, true, {20, 30, 0, 0}},
		{20, 30, {7, 7, 1, 1}, 9107, false, {7, 7, 1, 1}}, // no console changes size
		{25, 30, {25, 30, 3, 4}, 9107, false, {25, 30, 0, 0}},
		{40, 30, {25, 30, 0, 0}, 0, false, {40, 30, 0, 0}},
		{30, 28, {40, 30, 0, 0}, 9107, true, {30, 28, 0, 0}},
	};
	acquire_console_sem();
	gotoxy(TEST_CONSOLE, 29, 39);
	csi_J(TEST_CONSOLE, 2);
	release_console_sem();
	unsigned x = 29, y = 39;
	for (const auto &k : cases) {
		x = x < k.cols ? x : k.cols - 1;
		y = y < k.rows ? y : k.rows - 1;
		t.tty->winsize = k.before;
		t.tty->pgrp = k.pgrp;
		acquire_console_sem();
		int r = vc_resize(k.rows, k.cols, TEST_CONSOLE, TEST_CONSOLE);
		release_console_sem();
		bool sent = sigismember(&me->pending.signal, SIGWINCH);
		flush_signals(me);
		const winsize &w = t.tty->winsize;
		if (r || sent != k.signal || w.ws_row != k.after.ws_row || w.ws_col != k.after.ws_col ||
		    w.ws_xpixel != k.after.ws_xpixel || w.ws_ypixel != k.after.ws_ypixel)
			ktest_fail(__FILE__, __LINE__, "resize to %ux%u: %d, signal %d, window %ux%u %u %u",
				   k.cols, k.rows, r, sent, w.ws_col, w.ws_row, w.ws_xpixel,
				   w.ws_ypixel);
		if (c.rows != k.rows || c.region_top != 0 || c.region_bottom != k.rows ||
		    c.cursor_x != x || c.cursor_y != y || c.cursor_cell != c.origin + y * c.columns + x)
			ktest_fail(__FILE__, __LINE__, "resize to %ux%u: cursor %u,%u region %u-%u",
				   k.cols, k.rows, c.cursor_x, c.cursor_y, c.region_top,
				   c.region_bottom);
	}
	t.tty->pgrp = 0;
	me->pgrp = old_pgrp;
	{
		irq_guard g;
		me->blocked = old_blocked;
		recalc_sigpending(me);
	}
	acquire_console_sem();
	KT_EXPECT_EQ(vc_resize(ROWS, COLS, TEST_CONSOLE, TEST_CONSOLE), 0);
	release_console_sem();
}

KTEST(console_write_results)
{
	console_term t;
	if (t.open_result)
		return;
	user_window w;
	if (!w.ok())
		return;
	// From user memory: the bytes before the unmapped page are written, and a write that
	// starts on it gives EFAULT, never 0.
	memset(w.kernel_view() + PAGE_SIZE - 4, 'u', 4);
	acquire_console_sem();
	gotoxy(TEST_CONSOLE, 0, 0);
	release_console_sem();
	KT_EXPECT_EQ(do_con_write(t.tty, 1, (const u8 *)(user_window::boundary - 4), 10), 4);
	KT_EXPECT_EQ(t.glyph(3, 0), 'u');
	KT_EXPECT_EQ(do_con_write(t.tty, 1, (const u8 *)user_window::boundary, 10), -EFAULT);
	// From a bottom half nothing is written, and nothing is reported as written.
	acquire_console_sem();
	gotoxy(TEST_CONSOLE, 0, 1);
	release_console_sem();
	local_bh_disable();
	KT_EXPECT_EQ(do_con_write(t.tty, 0, (const u8 *)"irq", 3), 0);
	local_bh_enable();
	KT_EXPECT_EQ(t.glyph(0, 1), ' ');
	// A stopped terminal takes nothing and has no room.
	t.tty->ctrl |= TTY_STOPPED;
	KT_EXPECT_EQ(t.tty->driver.write_room(t.tty), 0);
	KT_EXPECT_EQ(do_con_write(t.tty, 0, (const u8 *)"abc", 3), 0);
	t.tty->ctrl &= ~TTY_STOPPED;
	KT_EXPECT_EQ(t.tty->driver.write_room(t.tty), 4096);
}

KTEST(console_screen_memory_devices)
{
	console_term t;
	if (t.open_result)
		return;
	const file_operations *fops = get_chrfops(7, TEST_CONSOLE + 1);
	KT_EXPECT(fops != nullptr);
	if (!fops)
		return;
	t.put("\033[H\033[2Jhello\033[2;3H\033[31mred");
	devfile text(MKDEV(7, TEST_CONSOLE + 1), fops, fops->open);
	devfile attr(MKDEV(7, 128 + TEST_CONSOLE + 1), fops, fops->open);
	KT_EXPECT_EQ(text.open_result, 0);
	KT_EXPECT_EQ(attr.open_result, 0);
	// Sizes on 30x40, and the seek limits.
	KT_EXPECT_EQ(text.seek(0, 2), 1200);
	KT_EXPECT_EQ(attr.seek(0, 2), 2404);
	KT_EXPECT_EQ(attr.seek(2405, 0), -EINVAL);
	KT_EXPECT_EQ(attr.seek(-1, 1), 2403);
	KT_EXPECT_EQ(attr.seek(0, 3), -EINVAL);
	text.seek(0, 0);
	char buf[64];
	KT_EXPECT_EQ(text.read(buf, 5), 5);
	KT_EXPECT(!memcmp(buf, "hello", 5));
	text.seek(1200 - 2, 0);
	KT_EXPECT_EQ(text.read(buf, 10), 2);
	KT_EXPECT_EQ(text.read(buf, 10), 0);
	// The header: rows, columns, cursor column and row.
	attr.seek(0, 0);
	u8 h[8];
	KT_EXPECT_EQ(attr.read(h, 8), 8);
	KT_EXPECT_EQ(h[0], ROWS);
	KT_EXPECT_EQ(h[1], COLS);
	KT_EXPECT_EQ(h[2], 5);
	KT_EXPECT_EQ(h[3], 1);
	KT_EXPECT_EQ(h[4], 'h');
	KT_EXPECT_EQ(h[5], 0x07);
	attr.seek(4 + 2 * (COLS + 2) + 1, 0);
	KT_EXPECT_EQ(attr.read(h, 1), 1);
	KT_EXPECT_EQ(h[0], 0x04);
	// Writing: a byte at offset 5 changes only the attribute of cell 0; the header moves the
	// cursor of a numbered console.
	attr.seek(5, 0);
	KT_EXPECT_EQ(attr.write("\x1e", 1), 1);
	KT_EXPECT_EQ(t.con().origin[0], 0x1e00 | 'h');
	attr.seek(0, 0);
	KT_EXPECT_EQ(attr.write("\x00\x00\x07\x09", 4), 4);
	KT_EXPECT_EQ(t.con().cursor_x, 7u);
	KT_EXPECT_EQ(t.con().cursor_y, 9u);
	KT_EXPECT_EQ(t.con().rows, (unsigned)ROWS);
	text.seek(1, 0);
	KT_EXPECT_EQ(text.write("EL", 2), 2);
	KT_EXPECT_EQ(t.con().origin[1], 0x0700 | 'E');
	KT_EXPECT_EQ(t.con().origin[0], 0x1e00 | 'h');
	KT_EXPECT_EQ(text.write("x", 1), 1);
	text.seek(1200, 0);
	KT_EXPECT_EQ(text.write("x", 1), 0);
	// A read into memory that faults after a chunk keeps the earlier bytes.
	user_window w;
	if (w.ok()) {
		text.seek(0, 0);
		KT_EXPECT_EQ(text.read((void *)(user_window::boundary - 3), 10), 3);
		KT_EXPECT(!memcmp(w.kernel_view() + PAGE_SIZE - 3, "hEL", 3));
		KT_EXPECT_EQ(text.read((void *)user_window::boundary, 10), -EFAULT);
	}
	// A console that does not exist.
	devfile missing(MKDEV(7, 40), fops, fops->open);
	KT_EXPECT_EQ(missing.open_result, -ENXIO);
	missing.open_result = -1;
	devfile fg(MKDEV(7, 0), fops, fops->open);
	KT_EXPECT_EQ(fg.open_result, 0);
	KT_EXPECT_EQ(fg.seek(0, 2), 30 * 40);
}

// The screen-memory devices at each kind of offset: reads starting inside the header, on a
// character or an attribute byte, and at or past the end; writes of the header (the cursor of a
// numbered console moves, the foreground view's does not, rows and columns are ignored), of
// cells from an odd offset with a single last byte; positions beyond the image; a console freed
// after the open; and an image larger than the 4096-byte working buffer, read and written
// whole, from an odd offset, and into user memory that ends after the first chunk.
KTEST(console_screen_memory_device_offsets)
{
	console_term t;
	if (t.open_result)
		return;
	const file_operations *fops = get_chrfops(7, TEST_CONSOLE + 1);
	if (!fops)
		return;
	vc &c = t.con();
	// A console of w x h cells: glyph i mod 256, attribute 7i mod 256, cursor at (12, 34); its
	// attribute image as the layout is: rows, columns, cursor column and row, then for each
	// cell its character byte and its attribute byte.
	auto fill_console = [&](unsigned w, unsigned h, u8 *image) {
		acquire_console_sem();
		KT_EXPECT_EQ(vc_resize(h, w, TEST_CONSOLE, TEST_CONSOLE), 0);
		for (unsigned i = 0; i < w * h; i++)
			c.origin[i] = (u16)((((i * 7) & 0xff) << 8) | (i & 0xff));
		gotoxy(TEST_CONSOLE, 12, 34);
		release_console_sem();
		image[0] = (u8)h;
		image[1] = (u8)w;
		image[2] = 12;
		image[3] = 34;
		for (unsigned i = 0; i < w * h; i++) {
			image[4 + 2 * i] = (u8)i;
			image[5 + 2 * i] = (u8)(i * 7);
		}
	};
	static u8 image[4 + 2 * 80 * 60], got[4 + 2 * 80 * 60];
	fill_console(COLS, ROWS, image);
	devfile text(MKDEV(7, TEST_CONSOLE + 1), fops, fops->open);
	devfile attr(MKDEV(7, 128 + TEST_CONSOLE + 1), fops, fops->open);
	const struct {
		s64 pos;
		unsigned count;
		long result;
	} reads[] = {
		{0, 4, 4},	  {2, 2, 2},	     {3, 3, 3},		{1, 2404, 2403}, {5, 4, 4},
		{6, 1, 1},	  {2403, 5, 1},	     {2404, 5, 0},	{2405, 5, 0},	 {1 << 20, 1, 0},
		{-1, 1, -EINVAL}, {0, 0, 0},
	};
	for (const auto &r : reads) {
		memset(got, 0xee, sizeof got);
		attr.f.f_pos = r.pos;
		long n = attr.read(got, r.count);
		s64 after = r.result > 0 ? r.pos + r.result : r.pos;
		if (n != r.result || (n > 0 && memcmp(got, image + r.pos, n)) || attr.f.f_pos != after)
			ktest_fail(__FILE__, __LINE__, "read of %u at %d: %ld, position %d", r.count,
				   (int)r.pos, n, (int)attr.f.f_pos);
	}
	// Writes beyond the image, or before it, are refused; at its end nothing is written.
	const struct {
		devfile *dev;
		s64 pos;
		long result;
	} ends[] = {{&attr, 2405, -EINVAL}, {&attr, -1, -EINVAL}, {&attr, 2404, 0},
		    {&text, 1201, -EINVAL}, {&text, 1200, 0}};
	for (const auto &e : ends) {
		e.dev->f.f_pos = e.pos;
		long n = e.dev->write("zz", 2);
		if (n != e.result || e.dev->f.f_pos != e.pos)
			ktest_fail(__FILE__, __LINE__, "write at %d: %ld", (int)e.pos, n);
	}
	// The header: one byte at offset 3 moves the cursor's row only; the rows and columns bytes
	// change nothing; through the foreground view the cursor stays.
	attr.f.f_pos = 3;
	KT_EXPECT_EQ(attr.write("\x05", 1), 1);
	KT_EXPECT(c.cursor_x == 12 && c.cursor_y == 5);
	attr.f.f_pos = 0;
	KT_EXPECT_EQ(attr.write("\x09\x09\x02", 3), 3);
	KT_EXPECT(c.rows == ROWS && c.columns == COLS && c.cursor_x == 2 && c.cursor_y == 5);
	{
		devfile view(MKDEV(7, 128), fops, fops->open);
		vc &f = *vc_cons[fg_console];
		unsigned x = f.cursor_x, y = f.cursor_y;
		KT_EXPECT_EQ(view.write("\x00\x00\x01\x01", 4), 4);
		KT_EXPECT(f.cursor_x == x && f.cursor_y == y);
	}
	// Cells: from an odd offset the first byte is cell 3's attribute, then whole cells, and a
	// last single byte is cell 5's character; the header and a cell in one write.
	attr.f.f_pos = 4 + 2 * 3 + 1;
	KT_EXPECT_EQ(attr.write("\x1a" "b\x1c" "d", 4), 4);
	KT_EXPECT_EQ(c.origin[3], 0x1a03);
	KT_EXPECT_EQ(c.origin[4], 0x1c62);
	KT_EXPECT_EQ(c.origin[5], ((5 * 7) << 8) | 'd');
	KT_EXPECT_EQ(attr.f.f_pos, 4 + 2 * 3 + 1 + 4);
	attr.f.f_pos = 0;
	KT_EXPECT_EQ(attr.write("\x00\x00\x1d\x27" "x\x4f", 6), 6);
	KT_EXPECT(c.cursor_x == 29 && c.cursor_y == 39);
	KT_EXPECT_EQ(c.origin[0], 0x4f78);
	// Larger than the working buffer: 80x60 is 4800 and 9604 bytes.
	fill_console(80, 60, image);
	KT_EXPECT_EQ(attr.seek(0, 2), 9604);
	attr.f.f_pos = 0;
	KT_EXPECT_EQ(attr.read(got, 9604), 9604);
	KT_EXPECT(!memcmp(got, image, 9604));
	attr.f.f_pos = 4097;
	KT_EXPECT_EQ(attr.read(got, 5000), 5000);
	KT_EXPECT(!memcmp(got, image + 4097, 5000));
	text.f.f_pos = 0;
	KT_EXPECT_EQ(text.read(got, 9999), 4800);
	bool same = true;
	for (unsigned i = 0; i < 4800; i++)
		same &= got[i] == image[4 + 2 * i];
	KT_EXPECT(same);
	for (unsigned i = 0; i < 4800; i++)
		got[i] = (u8)(i * 3);
	text.f.f_pos = 0;
	KT_EXPECT_EQ(text.write(got, 4800), 4800);
	same = true;
	for (unsigned i = 0; i < 4800; i++)
		same &= c.origin[i] == (u16)((((i * 7) & 0xff) << 8) | ((i * 3) & 0xff));
	KT_EXPECT(same);
	user_window w;
	if (w.ok()) {
		// The first chunk fills the user page; the second faults at once.
		text.f.f_pos = 0;
		KT_EXPECT_EQ(text.read((void *)user_window::user_base, 4800), 4096);
		KT_EXPECT_EQ(text.f.f_pos, 4096);
		KT_EXPECT_EQ(w.kernel_view()[4095], (u8)(4095 * 3));
		memset(w.kernel_view(), 'w', PAGE_SIZE);
		text.f.f_pos = 0;
		KT_EXPECT_EQ(text.write((const void *)user_window::user_base, 4800), 4096);
		KT_EXPECT_EQ(c.origin[4095] & 0xff, 'w');
		KT_EXPECT_EQ(c.origin[4096] & 0xff, (4096 * 3) & 0xff);
		text.f.f_pos = 0;
		KT_EXPECT_EQ(text.write((const void *)(user_window::boundary - 3), 10), 3);
		KT_EXPECT_EQ(text.write((const void *)user_window::boundary, 10), -EFAULT);
		KT_EXPECT_EQ(text.f.f_pos, 3);
	}
	acquire_console_sem();
	KT_EXPECT_EQ(vc_resize(ROWS, COLS, TEST_CONSOLE, TEST_CONSOLE), 0);
	reset_terminal(TEST_CONSOLE, 1);
	release_console_sem();
	// A console freed after the open: reads and writes ENXIO (before a bad position), every
	// seek EINVAL.
	constexpr int FREED = 13;
	KT_EXPECT_EQ(vc_allocate(FREED), 0);
	devfile gone(MKDEV(7, 128 + FREED + 1), fops, fops->open);
	KT_EXPECT_EQ(gone.open_result, 0);
	KT_EXPECT_EQ(gone.seek(0, 2), 2404);
	vc_disallocate(FREED);
	gone.f.f_pos = 0;
	KT_EXPECT_EQ(gone.read(got, 4), -ENXIO);
	KT_EXPECT_EQ(gone.write("abcd", 4), -ENXIO);
	gone.f.f_pos = -1;
	KT_EXPECT_EQ(gone.read(got, 4), -ENXIO);
	gone.f.f_pos = 0;
	for (int whence = 0; whence < 3; whence++)
		KT_EXPECT_EQ(gone.seek(0, whence), -EINVAL);
	KT_EXPECT_EQ(gone.f.f_pos, 0);
	// The minors: 1-63 and 129-191 are consoles 0-62 (the one just freed and one never made
	// refused), 0 and 128 the foreground view; 64-127 and 192-255 name no console.
	KT_EXPECT(!vc_cons_allocated(40));
	const struct {
		unsigned minor;
		int result;
	} minors[] = {{0, 0},	       {128, 0},	   {1, 0},	      {129, 0},
		      {FREED + 1, -ENXIO}, {128 + FREED + 1, -ENXIO}, {41, -ENXIO}, {169, -ENXIO},
		      {64, -ENXIO},	   {127, -ENXIO},	   {192, -ENXIO}, {255, -ENXIO}};
	for (const auto &m : minors) {
		devfile d(MKDEV(7, m.minor), fops, fops->open);
		if (d.open_result != m.result)
			ktest_fail(__FILE__, __LINE__, "open of minor %u: %d", m.minor, d.open_result);
	}
}

KTEST(console_tioctavro)
{
	console_term t;
	if (t.open_result)
		return;
	u8 arg[4] = {12, 0, 0, 0};
	// Not the caller's controlling terminal: the privileged caller may still ask.
	KT_EXPECT_EQ(tioctavro(t.tty, (unsigned long)arg), fg_console);
	struct {
		u8 sub;
		s8 byte1;
		int result;
	} cases[] = {{11, -1, -EINVAL}, {11, -128, -EINVAL}, {8, 0, -EINVAL}, {9, 0, -EINVAL},
		     {99, 0, -EINVAL},  {4, 0, 0},           {10, 2, 0},       {11, 0, 0}};
	for (auto &c : cases) {
		arg[0] = c.sub;
		arg[1] = c.byte1;
		KT_EXPECT_EQ(tioctavro(t.tty, (unsigned long)arg), c.result);
	}
	KT_EXPECT_EQ(kmsg_redirect, 0);
	KT_EXPECT_EQ(vesa_blank_mode, 2);
	arg[0] = 10;
	arg[1] = (u8)-1;
	tioctavro(t.tty, (unsigned long)arg);
	KT_EXPECT_EQ(vesa_blank_mode, 0);
	arg[0] = 7;
	t.put("\033[?1000h");
	KT_EXPECT_EQ(tioctavro(t.tty, (unsigned long)arg), 0);
	// The mouse mode of the foreground console, not of this one.
	KT_EXPECT_EQ(arg[0], vc_cons[fg_console]->mouse_mode());
	KT_EXPECT_EQ(t.con().mouse_mode(), 2u);
	KT_EXPECT_EQ(tioctavro(t.tty, 0), -EFAULT);
}

KTEST(console_blank_interval_sequence)
{
	console_term t;
	if (t.open_result)
		return;
	int saved = blankinterval;
	t.put("\033[9;0]");
	KT_EXPECT_EQ(blankinterval, 0);
	t.put("\033[9;1]");
	KT_EXPECT_EQ(blankinterval, 6000);
	t.put("\033[9;99]");
	KT_EXPECT_EQ(blankinterval, 360000);
	blankinterval = saved;
	poke_blanked_console();
	// The power-saving delay: minutes, at most 60.
	int saved_vesa = vesa_off_interval;
	t.put("\033[14;2]");
	KT_EXPECT_EQ(vesa_off_interval, 12000);
	t.put("\033[14;61]");
	KT_EXPECT_EQ(vesa_off_interval, 360000);
	t.put("\033[14]");
	KT_EXPECT_EQ(vesa_off_interval, 0);
	vesa_off_interval = saved_vesa;
}


// The bell: BEL sounds with the console's pitch and duration (CSI 10 ] and CSI 11 ]), not at
// all with a duration of 0, and not while display controls are on (BEL is then a character).
unsigned bell_calls, bell_pitch_heard, bell_ticks_heard;
void hear_bell(unsigned pitch, unsigned ticks)
{
	bell_calls++;
	bell_pitch_heard = pitch;
	bell_ticks_heard = ticks;
}

KTEST(console_bell_sequences)
{
	console_term t;
	if (t.open_result)
		return;
	void (*hook)(unsigned, unsigned) = kd_mksound;
	kd_mksound = hear_bell;
	static const struct {
		const char *stream;
		unsigned calls, pitch, ticks;
	} cases[] = {
		{"\a", 1, 750, 12},
		{"\033[10;440]\033[11;250]\a", 1, 440, 25},
		{"\033[11;0]\a", 0, 0, 0},
		{"\033[11;1999]\a", 1, 750, 199},
		{"\033[3h\a\033[3l", 0, 0, 0},
		{"\033[11m\a\033[10m", 0, 0, 0},
		{"\033(U\a", 1, 750, 12},
		{"\033[2\a;5H", 1, 750, 12},
	};
	for (const auto &c : cases) {
		acquire_console_sem();
		reset_terminal(TEST_CONSOLE, 1);
		release_console_sem();
		bell_calls = bell_pitch_heard = bell_ticks_heard = 0;
		t.put(c.stream);
		if (bell_calls != c.calls || bell_pitch_heard != c.pitch || bell_ticks_heard != c.ticks)
			ktest_fail(__FILE__, __LINE__, "bell after %s: %u calls, %u, %u", c.stream + 1,
				   bell_calls, bell_pitch_heard, bell_ticks_heard);
	}
	// A BEL in the middle of a sequence sounds and the sequence still completes.
	KT_EXPECT_EQ(t.con().cursor_y, 1u);
	KT_EXPECT_EQ(t.con().cursor_x, 4u);
	kd_mksound = hook;
}

// Counts and positions far beyond the screen clamp to its edges, up to the largest parameter,
// and in origin mode to the region's.
KTEST(console_cursor_movement_with_huge_parameters)
{
	console_term t;
	if (t.open_result)
		return;
	static const struct {
		const char *stream;
		unsigned x, y;
	} cases[] = {
		{"\033[10;10H\033[2147483647B", 9, 39},	 {"\033[10;10H\033[4294967295A", 9, 0},
		{"\033[10;10H\033[2147483648A", 9, 0},	 {"\033[10;10H\033[4294967295B", 9, 39},
		{"\033[10;10H\033[4294967295C", 29, 9},	 {"\033[10;10H\033[2147483647a", 29, 9},
		{"\033[10;10H\033[4294967295D", 0, 9},	 {"\033[10;10H\033[2147483648D", 0, 9},
		{"\033[10;10H\033[4294967295E", 0, 39},	 {"\033[10;10H\033[4294967295F", 0, 0},
		{"\033[10;10H\033[4294967295G", 29, 9},	 {"\033[10;10H\033[2147483649`", 29, 9},
		{"\033[10;10H\033[4294967295d", 9, 39},	 {"\033[4294967295;4294967295H", 29, 39},
		{"\033[2147483649;2147483649f", 29, 39}, {"\033[99999999999;5H", 4, 39},
		{"\033[5;20r\033[?6h\033[4294967295;1H", 0, 19},
		// In origin mode rows count from the region's top and movements stop at its edges;
		// the saved position is absolute and clamped to the region when restored.
		{"\033[5;20r\033[?6h\033[3d", 0, 6},
		{"\033[5;20r\033[?6h\033[3;4H\033[10A", 3, 4},
		{"\033[5;20r\033[?6h\033[99B", 0, 19},
		{"\033[5;20r\033[3;2H\0337\033[?6h\0338", 1, 4},
		{"\033[5;20r\033[30;2H\0337\033[?6h\0338", 1, 19},
	};
	for (const auto &c : cases) {
		acquire_console_sem();
		reset_terminal(TEST_CONSOLE, 1);
		release_console_sem();
		t.put(c.stream);
		if (t.con().cursor_x != c.x || t.con().cursor_y != c.y)
			ktest_fail(__FILE__, __LINE__, "%s: cursor %u,%u, not %u,%u", c.stream + 1,
				   t.con().cursor_x, t.con().cursor_y, c.x, c.y);
	}
	acquire_console_sem();
	reset_terminal(TEST_CONSOLE, 1);
	release_console_sem();
}

// The test console to the foreground through its terminal's switch sequence (run by keventd):
// whether it got there.
bool to_test_console(console_term &t)
{
	t.put("\033[12;6]");
	flush_scheduled_tasks();
	KT_EXPECT_EQ(fg_console, TEST_CONSOLE);
	return fg_console == TEST_CONSOLE;
}

// Back to console 0 in the foreground after a test that switched.
void back_to_console_0()
{
	set_console(0);
	flush_scheduled_tasks();
	KT_EXPECT_EQ(fg_console, 0);
}

// CSI 12 ; n ] switches to console n - 1 when it exists; 0 and consoles that do not exist
// change nothing.
KTEST(console_switch_sequence)
{
	console_term t;
	if (t.open_result)
		return;
	int before = fg_console;
	KT_EXPECT(!vc_cons_allocated(40));
	t.put("\033[12;0]\033[12;41]\033[12;64]\033[12;4294967295]");
	flush_scheduled_tasks();
	KT_EXPECT_EQ(fg_console, before);
	to_test_console(t);
	back_to_console_0();
}

// The software cursor of CSI ? c on the foreground console: the OR and XOR masks on the cursor
// cell's attribute, the background changed when it would not be (bit 5), foreground and
// background made to differ (bit 6); the screen-memory readers see the text cell, and hiding
// the cursor puts the cell back.
KTEST(console_software_cursor)
{
	console_term t;
	if (t.open_result)
		return;
	if (!to_test_console(t))
		return;
	vc &v = t.con();
	static const struct {
		const char *stream;
		u16 text, shown;
	} cases[] = {
		{"\033[?16;0;112c", 0x0761, 0x7761}, {"\033[?16;119c", 0x0761, 0x7061},
		{"\033[?16;7;112c", 0x0761, 0x7061}, {"\033[?48c", 0x0761, 0x7761},
		{"\033[?48;0;16c", 0x0761, 0x1761}, {"\033[47;37m\033[?80c", 0x7761, 0x7061},
		{"\033[47;37m\033[?16c", 0x7761, 0x7761}, {"\033[?1c", 0x0761, 0x0761},
	};
	for (const auto &c : cases) {
		acquire_console_sem();
		reset_terminal(TEST_CONSOLE, 1);
		release_console_sem();
		t.put(c.stream);
		t.put("a\033[H");
		u16 seen = vcs_scr_readw(TEST_CONSOLE, v.origin);
		if (v.origin[0] != c.shown || seen != c.text)
			ktest_fail(__FILE__, __LINE__, "%s: cell %04x read %04x, not %04x read %04x",
				   c.stream + 1, v.origin[0], seen, c.shown, c.text);
		acquire_console_sem();
		hide_cursor(TEST_CONSOLE);
		release_console_sem();
		KT_EXPECT_EQ(v.origin[0], c.text);
	}
	acquire_console_sem();
	reset_terminal(TEST_CONSOLE, 1);
	release_console_sem();
	back_to_console_0();
}

// The software cursor is the foreground console's alone: the screen-memory device of another
// console reads and writes that console's own cursor cell, and leaves the foreground console's
// cursor to be put back by hiding it; a write at the cursor cell of a foreground console whose
// cursor is hidden draws no cursor.
KTEST(console_software_cursor_and_the_screen_memory_of_another_console)
{
	constexpr int OTHER = 8;
	console_term t;
	if (t.open_result)
		return;
	const file_operations *fops = get_chrfops(7, 128 + OTHER + 1);
	KT_EXPECT_EQ(vc_allocate(OTHER), 0);
	if (!fops || !vc_cons_allocated(OTHER))
		return;
	if (to_test_console(t)) {
		vc &v = t.con(), &o = *vc_cons[OTHER];
		t.put("\033[?16;0;112ca\033[H");
		KT_EXPECT_EQ(v.origin[0], 0x7761);
		acquire_console_sem();
		gotoxy(OTHER, 0, 0);
		o.origin[0] = 0x0762;
		release_console_sem();
		devfile other(MKDEV(7, 128 + OTHER + 1), fops, fops->open);
		KT_EXPECT_EQ(other.open_result, 0);
		u8 cell[2];
		other.seek(4, 0);
		KT_EXPECT_EQ(other.read(cell, 2), 2);
		KT_EXPECT(cell[0] == 'b' && cell[1] == 0x07);
		other.seek(4, 0);
		KT_EXPECT_EQ(other.write("c\x1f", 2), 2);
		KT_EXPECT_EQ(o.origin[0], 0x1f63);
		KT_EXPECT_EQ(v.origin[0], 0x7761);
		acquire_console_sem();
		hide_cursor(TEST_CONSOLE);
		release_console_sem();
		KT_EXPECT_EQ(v.origin[0], 0x0761);
		// The cursor hidden: the foreground console's own device writes its cell plainly.
		t.put("\033[?25l");
		devfile own(MKDEV(7, 128 + TEST_CONSOLE + 1), fops, fops->open);
		own.seek(4, 0);
		KT_EXPECT_EQ(own.write("d\x02", 2), 2);
		KT_EXPECT_EQ(v.origin[0], 0x0264);
		t.put("\033[?25h");
	}
	acquire_console_sem();
	reset_terminal(TEST_CONSOLE, 1);
	release_console_sem();
	back_to_console_0();
	vc_disallocate(OTHER);
}

// A resize of the foreground console while its software cursor is drawn: the cell under the
// cursor goes into the new buffer as text, and the cursor is drawn again where the resize put
// it. Shrinking by ten rows keeps rows 10-39 and the cursor at row 5 now stands on old row 15;
// shrinking to 20 columns clamps a cursor at column 25 to column 19.
KTEST(console_resize_under_the_software_cursor)
{
	console_term t;
	if (t.open_result)
		return;
	if (to_test_console(t)) {
		vc &v = t.con();
		const struct {
			unsigned rows, cols, x, y;
		} cases[] = {{30, 30, 3, 5}, {40, 20, 25, 7}};
		for (const auto &k : cases) {
			acquire_console_sem();
			KT_EXPECT_EQ(vc_resize(ROWS, COLS, TEST_CONSOLE, TEST_CONSOLE), 0);
			hide_cursor(TEST_CONSOLE); // drawn again by the resize's redraw
			reset_terminal(TEST_CONSOLE, 1);
			for (unsigned i = 0; i < ROWS * COLS; i++)
				v.origin[i] = (u16)(0x0700 | (33 + i % 90));
			release_console_sem();
			t.put("\033[?16;0;112c");
			acquire_console_sem();
			hide_cursor(TEST_CONSOLE);
			gotoxy(TEST_CONSOLE, k.x, k.y);
			set_cursor(TEST_CONSOLE);
			KT_EXPECT_EQ(*v.cursor_cell, 0x7000 | (0x0700 | (33 + (k.y * COLS + k.x) % 90)));
			KT_EXPECT_EQ(vc_resize(k.rows, k.cols, TEST_CONSOLE, TEST_CONSOLE), 0);
			hide_cursor(TEST_CONSOLE);
			release_console_sem();
			unsigned wrong = 0, drop = ROWS - k.rows, first = 0;
			for (unsigned y = 0; y < k.rows; y++)
				for (unsigned x = 0; x < k.cols; x++)
					if (v.origin[y * k.cols + x] !=
					    (u16)(0x0700 | (33 + ((y + drop) * COLS + x) % 90)))
						first = wrong++ ? first : y * k.cols + x;
			if (wrong)
				ktest_fail(__FILE__, __LINE__,
					   "resize to %ux%u: %u cells changed, the first cell %u: %04x",
					   k.cols, k.rows, wrong, first, v.origin[first]);
		}
	}
	acquire_console_sem();
	KT_EXPECT_EQ(vc_resize(ROWS, COLS, TEST_CONSOLE, TEST_CONSOLE), 0);
	reset_terminal(TEST_CONSOLE, 1);
	release_console_sem();
	back_to_console_0();
}

KTEST(vt_ioctl_modes_and_queries)
{
	console_term t;
	if (t.open_result)
		return;
	int v = -1;
	KT_EXPECT_EQ(t.ioctl(KDGETMODE, (unsigned long)&v), 0);
	KT_EXPECT_EQ(v, KD_TEXT);
	struct {
		unsigned long mode;
		int result, stored;
	} modes[] = {{KD_GRAPHICS, 0, 1}, {4, -EINVAL, 1}, {2, 0, 0}, {KD_GRAPHICS, 0, 1},
		     {3, 0, 0}, {0x100, -EINVAL, 0}};
	for (auto &m : modes) {
		KT_EXPECT_EQ(t.ioctl(KDSETMODE, m.mode), m.result);
		KT_EXPECT_EQ(t.ioctl(KDGETMODE, (unsigned long)&v), 0);
		KT_EXPECT_EQ(v, m.stored);
	}
	KT_EXPECT_EQ(t.ioctl(KDMAPDISP, 0), -EINVAL);
	KT_EXPECT_EQ(t.ioctl(KDGETMODE, 0), -EFAULT);
	// The first console not in use: 0, which no terminal holds open here.
	KT_EXPECT_EQ(t.ioctl(VT_OPENQRY, (unsigned long)&v), 0);
	KT_EXPECT(v >= 1 && v != TEST_CONSOLE + 1);
	vt_stat st = {0, 0x5555, 0};
	KT_EXPECT_EQ(t.ioctl(VT_GETSTATE, (unsigned long)&st), 0);
	KT_EXPECT_EQ(st.v_active, fg_console + 1);
	KT_EXPECT_EQ(st.v_signal, 0x5555);
	KT_EXPECT(st.v_state & 1);
	KT_EXPECT(st.v_state & (1 << (TEST_CONSOLE + 1)));
	// Out-of-range consoles, busy ones, and resizes beyond the limit.
	struct {
		unsigned cmd;
		unsigned long arg;
		int result;
	} errors[] = {{VT_ACTIVATE, 0, -ENXIO},    {VT_ACTIVATE, 64, -ENXIO},
		      {VT_WAITACTIVE, 0, -ENXIO},  {VT_WAITACTIVE, 64, -ENXIO},
		      {VT_DISALLOCATE, 64, -ENXIO}, {VT_DISALLOCATE, TEST_CONSOLE + 1, -EBUSY},
		      {VT_DISALLOCATE, 1, -EBUSY},  {VT_RELDISP, 1, -EINVAL},
		      {VT_SETMODE, 0, -EFAULT},     {GIO_CMAP, 0, -EFAULT},
		      {PIO_CMAP, 0, -EFAULT},       {0x5604, 0, -EINVAL}};
	for (auto &e : errors)
		KT_EXPECT_EQ(t.ioctl(e.cmd, e.arg), e.result);
	vt_sizes big = {40000, 30, 0};
	KT_EXPECT_EQ(t.ioctl(VT_RESIZE, (unsigned long)&big), -EINVAL);
	KT_EXPECT_EQ(t.con().rows, (unsigned)ROWS);
	vt_mode bad = {2, 0, 0, 0, 0};
	KT_EXPECT_EQ(t.ioctl(VT_SETMODE, (unsigned long)&bad), -EINVAL);
	// The colour map round trip, and the deallocation of a console not in use.
	u8 cmap[48], back[48];
	KT_EXPECT_EQ(t.ioctl(GIO_CMAP, (unsigned long)cmap), 0);
	KT_EXPECT_EQ(cmap[3 * 3 + 1], 85);
	cmap[3] = 1;
	KT_EXPECT_EQ(t.ioctl(PIO_CMAP, (unsigned long)cmap), 0);
	KT_EXPECT_EQ(t.con().palette[3], 1);
	KT_EXPECT_EQ(t.ioctl(GIO_CMAP, (unsigned long)back), 0);
	KT_EXPECT(!memcmp(cmap, back, 48));
	cmap[3] = 170;
	t.ioctl(PIO_CMAP, (unsigned long)cmap);
	KT_EXPECT_EQ(vc_allocate(20), 0);
	KT_EXPECT_EQ(t.ioctl(VT_DISALLOCATE, 21), 0);
	KT_EXPECT(!vc_cons_allocated(20));
}

KTEST(vt_activate_and_wait)
{
	console_term t;
	if (t.open_result)
		return;
	KT_EXPECT_EQ(t.ioctl(VT_ACTIVATE, TEST_CONSOLE + 1), 0);
	KT_EXPECT_EQ(t.ioctl(VT_WAITACTIVE, TEST_CONSOLE + 1), 0);
	KT_EXPECT_EQ(fg_console, TEST_CONSOLE);
	KT_EXPECT_EQ(last_console, 0);
	KT_EXPECT(con_is_visible(&t.con()));
	// Switching is refused while locked.
	KT_EXPECT_EQ(t.ioctl(VT_LOCKSWITCH, 0), 0);
	KT_EXPECT_EQ(t.ioctl(VT_ACTIVATE, 1), 0);
	flush_scheduled_tasks();
	KT_EXPECT_EQ(fg_console, TEST_CONSOLE);
	KT_EXPECT_EQ(t.ioctl(VT_UNLOCKSWITCH, 0), 0);
	// A wait for a console not in the foreground ends with a pending signal.
	flush_signals(current);
	send_sig(SIGUSR2, current, 1);
	KT_EXPECT_EQ(t.ioctl(VT_WAITACTIVE, 1), -EINTR);
	flush_signals(current);
	back_to_console_0();
}

KTEST(vt_process_controlled_switching)
{
	console_term t;
	if (t.open_result)
		return;
	flush_signals(current);
	KT_EXPECT_EQ(t.ioctl(VT_ACTIVATE, TEST_CONSOLE + 1), 0);
	KT_EXPECT_EQ(t.ioctl(VT_WAITACTIVE, TEST_CONSOLE + 1), 0);
	vt_mode m = {VT_PROCESS, 1, SIGUSR1, SIGUSR2, 7};
	KT_EXPECT_EQ(t.ioctl(VT_SETMODE, (unsigned long)&m), 0);
	vt_mode got = {};
	KT_EXPECT_EQ(t.ioctl(VT_GETMODE, (unsigned long)&got), 0);
	KT_EXPECT_EQ(got.mode, VT_PROCESS);
	KT_EXPECT_EQ(got.relsig, SIGUSR1);
	KT_EXPECT_EQ(got.frsig, 0);
	KT_EXPECT_EQ(vt_cons[TEST_CONSOLE]->switch_pid, current->pid);
	// A switch away asks the controlling process to release the display, and waits.
	set_console(0);
	flush_scheduled_tasks();
	KT_EXPECT_EQ(fg_console, TEST_CONSOLE);
	KT_EXPECT(sigismember(&current->pending.signal, SIGUSR1));
	KT_EXPECT_EQ(vt_cons[TEST_CONSOLE]->pending_switch, 0);
	flush_signals(current);
	// Refused, then asked again and released.
	KT_EXPECT_EQ(t.ioctl(VT_RELDISP, 0), 0);
	KT_EXPECT_EQ(fg_console, TEST_CONSOLE);
	KT_EXPECT_EQ(t.ioctl(VT_RELDISP, 1), -EINVAL);
	KT_EXPECT_EQ(t.ioctl(VT_RELDISP, VT_ACKACQ), 0);
	set_console(0);
	flush_scheduled_tasks();
	KT_EXPECT_EQ(fg_console, TEST_CONSOLE);
	KT_EXPECT_EQ(t.ioctl(VT_RELDISP, 1), 0);
	KT_EXPECT_EQ(fg_console, 0);
	flush_signals(current);
	// Switching back: the controlled console is told it acquired the display.
	set_console(TEST_CONSOLE);
	flush_scheduled_tasks();
	KT_EXPECT_EQ(fg_console, TEST_CONSOLE);
	KT_EXPECT(sigismember(&current->pending.signal, SIGUSR2));
	flush_signals(current);
	m.mode = VT_AUTO;
	KT_EXPECT_EQ(t.ioctl(VT_SETMODE, (unsigned long)&m), 0);
	back_to_console_0();
}

KTEST(vt_font_operation_errors)
{
	console_term t;
	if (t.open_result)
		return;
	// From the heap: the test image's memory is tight when booted with mem=8M.
	u8 *font = static_cast<u8 *>(kmalloc(32 * 256, gfp_kernel));
	KT_EXPECT(font != nullptr);
	if (!font)
		return;
	memset(font, 0, 32 * 256);
	struct {
		console_font_op op;
		int result;
	} cases[] = {
		{{KD_FONT_OP_SET, 0, 8, 8, 256, 0}, -EINVAL},
		{{KD_FONT_OP_SET, 0, 8, 8, 513, (u32)(unsigned long)font}, -EINVAL},
		{{KD_FONT_OP_SET, 0, 8, 0, 256, (u32)(unsigned long)font}, -EINVAL},
		{{KD_FONT_OP_SET, 0x80000000u, 8, 0, 256, (u32)(unsigned long)font}, -EINVAL},
		{{KD_FONT_OP_SET, 0, 33, 8, 256, (u32)(unsigned long)font}, -EINVAL},
		{{KD_FONT_OP_SET, 0, 8, 33, 256, (u32)(unsigned long)font}, -EINVAL},
		{{KD_FONT_OP_GET, 0, 8, 8, 256, 0}, 0},
		{{KD_FONT_OP_SET, 0, 8, 8, 256, (u32)user_window::boundary}, -EFAULT},
		{{KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0, 0}, 0},
		{{KD_FONT_OP_COPY, 0, 0, 0, 0, 0}, 0},
	};
	user_window w;
	for (auto &c : cases) {
		console_font_op op = c.op;
		KT_EXPECT_EQ(t.ioctl(KDFONTOP, (unsigned long)&op), c.result);
	}
	// A height guessed from the last row any glyph uses.
	font[32 * 65 + 6] = 0x18;
	console_font_op op = {KD_FONT_OP_SET, 0x80000000u, 8, 0, 256, (u32)(unsigned long)font};
	KT_EXPECT_EQ(con_font_op(TEST_CONSOLE, &op), 0);
	KT_EXPECT_EQ(op.height, 7u);
	// No font operation in graphics mode.
	t.ioctl(KDSETMODE, KD_GRAPHICS);
	op = {KD_FONT_OP_GET, 0, 8, 8, 256, 0};
	KT_EXPECT_EQ(t.ioctl(KDFONTOP, (unsigned long)&op), -EINVAL);
	t.ioctl(KDSETMODE, KD_TEXT);
	kfree(font);
}

KTEST(vt_translation_maps)
{
	console_term t;
	if (t.open_result)
		return;
	u8 map[256];
	for (int i = 0; i < 256; i++)
		map[i] = i;
	KT_EXPECT_EQ(t.ioctl(PIO_SCRNMAP, (unsigned long)map), 0);
	// In user-map mode the byte is the glyph (direct font positions).
	t.put("\033(K\033[H\xc4\x01\033(B");
	KT_EXPECT_EQ((u8)t.glyph(0, 0), 0xc4);
	u16 unimap[256];
	KT_EXPECT_EQ(t.ioctl(GIO_UNISCRNMAP, (unsigned long)unimap), 0);
	KT_EXPECT_EQ(unimap[0x41], 0xf041);
	u8 back[256];
	KT_EXPECT_EQ(t.ioctl(GIO_SCRNMAP, (unsigned long)back), 0);
	KT_EXPECT_EQ(back[0x41], 0x41);
	KT_EXPECT_EQ(t.ioctl(GIO_SCRNMAP, 0), -EFAULT);
	KT_EXPECT_EQ(t.ioctl(PIO_UNISCRNMAP, 0), -EFAULT);
	// Latin-1 on the default map: glyph 0x2D goes back to "-", not the soft hyphen.
	KT_EXPECT_EQ(inverse_translate(&t.con(), 0x2d), 0x2d);
	for (int i = 0; i < 256; i++)
		unimap[i] = 0xf000 + i;
	t.ioctl(PIO_UNISCRNMAP, (unsigned long)unimap);
}

// Copy on write of a shared Unicode map, a read of part of a map, and a console whose map was
// cleared: a character not in the map and no U+FFFD either is shown as its own byte, and a
// UTF-8 character above 255 is then dropped.
KTEST(vt_unicode_map_copy_on_write_and_an_empty_map)
{
	console_term t;
	if (t.open_result)
		return;
	int saved_fg = fg_console;
	// The first two pairs of the default map in page, row and cell order; the full count.
	unipair two[3] = {{0xeeee, 0xeeee}, {0xeeee, 0xeeee}, {0xeeee, 0xeeee}};
	unimapdesc part = {2, 0, (u32)(unsigned long)two};
	KT_EXPECT_EQ(t.ioctl(GIO_UNIMAP, (unsigned long)&part), -ENOMEM);
	KT_EXPECT_EQ(part.entry_ct, 296);
	KT_EXPECT_EQ(two[0].unicode, 0x0000);
	KT_EXPECT_EQ(two[0].fontpos, 0x00);
	KT_EXPECT_EQ(two[1].unicode, 0x0020);
	KT_EXPECT_EQ(two[1].fontpos, 0x20);
	KT_EXPECT_EQ(two[2].unicode, 0xeeee);
	// Pairs added to the shared default map go to a private copy of it.
	KT_EXPECT_EQ(vc_allocate(8), 0);
	unsigned long shared = vc_cons[0]->unimap;
	KT_EXPECT(vc_cons[8]->unimap == shared);
	unipair more[2] = {{0x263a, 0x41}, {0x20ac, 0x45}};
	unimapdesc set = {2, 0, (u32)(unsigned long)more};
	fg_console = 8;
	KT_EXPECT_EQ(t.ioctl(PIO_UNIMAP, (unsigned long)&set), 0);
	unimapdesc count = {0, 0, 0};
	KT_EXPECT_EQ(t.ioctl(GIO_UNIMAP, (unsigned long)&count), -ENOMEM);
	fg_console = saved_fg;
	KT_EXPECT_EQ(count.entry_ct, 297);
	KT_EXPECT(vc_cons[8]->unimap != shared);
	KT_EXPECT(vc_cons[0]->unimap == shared);
	KT_EXPECT_EQ(conv_uni_to_pc(vc_cons[8], 0x263a), 0x41);
	KT_EXPECT_EQ(conv_uni_to_pc(vc_cons[8], 0x20ac), 0x45);
	KT_EXPECT_EQ(conv_uni_to_pc(vc_cons[8], 0xe9), 0x82);
	KT_EXPECT_EQ(conv_uni_to_pc(vc_cons[0], 0x263a), 0x01);
	KT_EXPECT_EQ(conv_uni_to_pc(vc_cons[0], 0x20ac), -4);
	// The default map again: shared, as before.
	KT_EXPECT_EQ(con_set_default_unimap(8), 0);
	KT_EXPECT(vc_cons[8]->unimap == shared);
	vc_disallocate(8);
	// An empty map on the emulator's console.
	fg_console = TEST_CONSOLE;
	KT_EXPECT_EQ(t.ioctl(PIO_UNIMAPCLR, (unsigned long)more), 0);
	fg_console = saved_fg;
	KT_EXPECT(t.con().unimap != shared);
	KT_EXPECT(vc_cons[0]->unimap == shared);
	t.put("\033[HA\xe9\033%G\xe2\x82\xac\xc3\xa8" "b\033%@");
	KT_EXPECT_EQ((u8)t.glyph(0, 0), 'A');
	KT_EXPECT_EQ((u8)t.glyph(1, 0), 0xe9);
	KT_EXPECT_EQ((u8)t.glyph(2, 0), 0xe8);
	KT_EXPECT_EQ((u8)t.glyph(3, 0), 'b');
	KT_EXPECT_EQ(conv_uni_to_pc(&t.con(), 0xf041), 0x41);
	KT_EXPECT_EQ(con_set_default_unimap(TEST_CONSOLE), 0);
	KT_EXPECT(t.con().unimap == shared);
}

// The selection argument: sub-command 2, then start column and row, end column and row
// (1-based) and the mode, as 16-bit values from byte 1.
struct selection_arg {
	u8 b[11];
	selection_arg(u16 xs, u16 ys, u16 xe, u16 ye, u16 mode)
	{
		b[0] = 2;
		u16 v[5] = {xs, ys, xe, ye, mode};
		for (int i = 0; i < 5; i++) {
			b[1 + 2 * i] = v[i] & 0xff;
			b[2 + 2 * i] = v[i] >> 8;
		}
	}
};

KTEST(console_selection_and_paste)
{
	console_term t;
	if (t.open_result)
		return;
	flush_signals(current);
	KT_EXPECT_EQ(t.ioctl(VT_ACTIVATE, TEST_CONSOLE + 1), 0);
	KT_EXPECT_EQ(t.ioctl(VT_WAITACTIVE, TEST_CONSOLE + 1), 0);
	t.put("\033[H\033[2Jfoo_bar baz\r\n  two words");
	char got[64];
	struct {
		u16 xs, ys, xe, ye, mode;
		const char *text;
	} cases[] = {
		{1, 1, 1, 1, 0, "f"},
		{6, 1, 6, 1, 1, "foo_bar"},
		{10, 1, 10, 1, 1, "baz"},
		{2, 2, 1, 2, 1, "  "},
		{5, 1, 5, 2, 2, "foo_bar baz\r  two words\r"},
		{30, 1, 30, 1, 0, "\r"},
		{9, 1, 12, 1, 0, "baz\r"},
		{0, 0, 0, 0, 0, "\r"},
		{500, 500, 500, 500, 0, "\r"},
	};
	for (auto &c : cases) {
		selection_arg a(c.xs, c.ys, c.xe, c.ye, c.mode);
		acquire_console_sem();
		KT_EXPECT_EQ(set_selection((unsigned long)a.b, t.tty, 0), 0);
		release_console_sem();
		t.replies(got, sizeof(got));
		KT_EXPECT_EQ(paste_selection(t.tty), 0);
		int n = t.replies(got, sizeof(got) - 1);
		got[n] = 0;
		if (strcmp(got, c.text))
			ktest_fail(__FILE__, __LINE__, "selection (%u,%u)-(%u,%u) mode %u: \"%s\"", c.xs,
				   c.ys, c.xe, c.ye, c.mode, got);
	}
	// The highlight inverts the selected cells and goes with clear_selection.
	u16 before = t.con().origin[0];
	selection_arg word(2, 1, 2, 1, 1);
	acquire_console_sem();
	KT_EXPECT_EQ(set_selection((unsigned long)word.b, t.tty, 0), 0);
	KT_EXPECT_EQ(t.con().origin[0], (before & 0x88ff) | ((before & 0x7000) >> 4) |
						((before & 0x0700) << 4));
	clear_selection();
	KT_EXPECT_EQ(t.con().origin[0], before);
	// An unknown mode, an unreadable argument, and mouse reports.
	selection_arg bad(1, 1, 1, 1, 5);
	KT_EXPECT_EQ(set_selection((unsigned long)bad.b, t.tty, 0), -EINVAL);
	KT_EXPECT_EQ(set_selection(0x10, t.tty, 1), -EFAULT);
	selection_arg report(5, 3, 5, 3, 17);
	KT_EXPECT_EQ(set_selection((unsigned long)report.b, t.tty, 0), -EINVAL);
	release_console_sem();
	t.put("\033[?1000h");
	acquire_console_sem();
	KT_EXPECT_EQ(set_selection((unsigned long)report.b, t.tty, 0), 0);
	release_console_sem();
	int n = t.replies(got, sizeof(got));
	KT_EXPECT_EQ(n, 6);
	KT_EXPECT(!memcmp(got, "\033[M\x21\x25\x23", 6));
	t.put("\033[?1000l");
	// A paste into a throttled terminal ends when the pasting task has a signal pending.
	tty_set_flag(t.tty, TTY_THROTTLED);
	send_sig(SIGUSR2, current, 1);
	KT_EXPECT_EQ(paste_selection(t.tty), 0);
	KT_EXPECT_EQ(t.replies(got, sizeof(got)), 0);
	flush_signals(current);
	tty_clear_flag(t.tty, TTY_THROTTLED);
	// The word table is loaded from byte 4 of the argument.
	u8 lut[36] = {};
	KT_EXPECT_EQ(sel_loadlut((unsigned long)lut), 0);
	acquire_console_sem();
	KT_EXPECT_EQ(set_selection((unsigned long)word.b, t.tty, 0), 0);
	release_console_sem();
	KT_EXPECT_EQ(paste_selection(t.tty), 0);
	n = t.replies(got, sizeof(got) - 1);
	got[n] = 0;
	KT_EXPECT(!strcmp(got, "o"));
	lut[4 + 6] = 0xff;  // digits
	lut[4 + 7] = 0x03;
	lut[4 + 8] = 0xfe; lut[4 + 9] = 0xff; lut[4 + 10] = 0xff; lut[4 + 11] = 0x87;
	lut[4 + 12] = 0xfe; lut[4 + 13] = 0xff; lut[4 + 14] = 0xff; lut[4 + 15] = 0x07;
	lut[4 + 24] = 0xff; lut[4 + 25] = 0xff; lut[4 + 26] = 0x7f; lut[4 + 27] = 0xff;
	lut[4 + 28] = 0xff; lut[4 + 29] = 0xff; lut[4 + 30] = 0x7f; lut[4 + 31] = 0xff;
	KT_EXPECT_EQ(sel_loadlut((unsigned long)lut), 0);
	KT_EXPECT_EQ(sel_loadlut(0x10), -EFAULT);
	acquire_console_sem();
	clear_selection();
	release_console_sem();
	back_to_console_0();
}

// A resize of the console that holds the selection takes the highlight (and the pointer) off
// its cells before they move: hidden at the old offsets after the move, it inverted the cells
// now there, left the moved highlighted cells inverted, and put the pointer's saved cell back
// into the freed buffer. Shrinking by twenty rows drops the selected rows 10-12, and rows 10-12
// of the new buffer are the old rows 30-32.
KTEST(console_resize_with_a_selection_shown)
{
	console_term t;
	if (t.open_result)
		return;
	if (to_test_console(t)) {
		vc &v = t.con();
		const struct {
			u16 xs, ys, xe, ye, mode;
		} marks[] = {{1, 11, 30, 13, 0}, {5, 12, 5, 12, 3}};
		for (const auto &m : marks) {
			acquire_console_sem();
			KT_EXPECT_EQ(vc_resize(ROWS, COLS, TEST_CONSOLE, TEST_CONSOLE), 0);
			for (unsigned i = 0; i < ROWS * COLS; i++)
				v.origin[i] = (u16)(0x0700 | ('A' + (i / COLS) % 26));
			selection_arg a(m.xs, m.ys, m.xe, m.ye, m.mode);
			KT_EXPECT_EQ(set_selection((unsigned long)a.b, t.tty, 0), 0);
			KT_EXPECT_EQ(v.origin[11 * COLS + 4], 0x7000 | ('A' + 11));
			KT_EXPECT_EQ(vc_resize(ROWS - 20, COLS, TEST_CONSOLE, TEST_CONSOLE), 0);
			clear_selection();
			release_console_sem();
			unsigned wrong = 0, first = 0;
			for (unsigned i = 0; i < (ROWS - 20) * COLS; i++)
				if (v.origin[i] != (u16)(0x0700 | ('A' + (i / COLS + 20) % 26)))
					first = wrong++ ? first : i;
			if (wrong)
				ktest_fail(__FILE__, __LINE__, "mode %u: %u cells changed, the first %u: %04x",
					   m.mode, wrong, first, v.origin[first]);
		}
	}
	acquire_console_sem();
	KT_EXPECT_EQ(vc_resize(ROWS, COLS, TEST_CONSOLE, TEST_CONSOLE), 0);
	reset_terminal(TEST_CONSOLE, 1);
	release_console_sem();
	back_to_console_0();
}

KTEST(vt_unicode_map_ioctls)
{
	console_term t;
	if (t.open_result)
		return;
	// The default map: 296 pairs (U+00A5 is given twice; the later glyph stays).
	unimapdesc ud = {0, 0, 0};
	KT_EXPECT_EQ(t.ioctl(GIO_UNIMAP, (unsigned long)&ud), -ENOMEM);
	KT_EXPECT_EQ(ud.entry_ct, 296);
	KT_EXPECT_EQ(conv_uni_to_pc(vc_cons[fg_console], 0xa5), 0x9d);
	// Two consoles that load the same pairs share one map; the others keep the default.
	KT_EXPECT_EQ(vc_allocate(8), 0);
	KT_EXPECT_EQ(vc_allocate(9), 0);
	unipair pairs[2] = {{0x41, 0x61}, {0x263a, 0x01}};
	unimapdesc set = {2, 0, (u32)(unsigned long)pairs};
	int saved_fg = fg_console;
	for (int n = 8; n <= 9; n++) {
		fg_console = n;
		KT_EXPECT_EQ(t.ioctl(PIO_UNIMAPCLR, (unsigned long)pairs), 0);
		KT_EXPECT_EQ(t.ioctl(PIO_UNIMAP, (unsigned long)&set), 0);
	}
	fg_console = saved_fg;
	KT_EXPECT(vc_cons[8]->unimap == vc_cons[9]->unimap);
	KT_EXPECT(vc_cons[8]->unimap != vc_cons[0]->unimap);
	KT_EXPECT_EQ(conv_uni_to_pc(vc_cons[8], 0x41), 0x61);
	KT_EXPECT_EQ(conv_uni_to_pc(vc_cons[8], 0x42), -4);
	KT_EXPECT_EQ(conv_uni_to_pc(vc_cons[0], 0x41), 0x41);
	unipair back[4] = {};
	unimapdesc get = {4, 0, (u32)(unsigned long)back};
	fg_console = 8;
	KT_EXPECT_EQ(t.ioctl(GIO_UNIMAP, (unsigned long)&get), 0);
	fg_console = saved_fg;
	KT_EXPECT_EQ(get.entry_ct, 2);
	KT_EXPECT_EQ(back[0].unicode, 0x41);
	KT_EXPECT_EQ(back[0].fontpos, 0x61);
	KT_EXPECT_EQ(t.ioctl(GIO_UNIMAP, 0), -EFAULT);
	// Console 9 freed takes its share of the map along: console 8 holds the map alone, and
	// clearing it clears it in place instead of copying it.
	vc_disallocate(9);
	auto shared = vc_cons[8]->unimap;
	fg_console = 8;
	KT_EXPECT_EQ(t.ioctl(PIO_UNIMAPCLR, (unsigned long)pairs), 0);
	fg_console = saved_fg;
	KT_EXPECT(vc_cons[8]->unimap == shared);
	con_set_default_unimap(8);
	vc_disallocate(8);
}

// A mono back end of 20x10 that records its drawing and reports a 16-pixel-wide font.
int test_putcs_cells;
const char *testcon_startup()
{
	return "test device";
}
void testcon_init(vc *c, int first)
{
	if (first) {
		c->columns = 20;
		c->rows = 10;
	} else {
		vc_resize(10, 20, c->number, c->number);
	}
}
void testcon_putcs(vc *, const u16 *, int count, int, int)
{
	test_putcs_cells += count;
}
// Whether the console lock was held by each font operation the back end was given (by op):
// 1 held, -1 free.
int font_op_locked[4];
int testcon_font_op(vc *, console_font_op *op)
{
	if (op->op < 4)
		font_op_locked[op->op] = console_sem.count <= 0 ? 1 : -1;
	if (op->op == KD_FONT_OP_GET) {
		op->width = 16;
		op->height = 16;
		op->charcount = 256;
	}
	return 0;
}
template <class... A> void testcon_void(A...) {}
template <class... A> int testcon_zero(A...)
{
	return 0;
}
const console_switch test_con = {
	testcon_startup, testcon_init, testcon_void<vc *>, testcon_void<vc *, int, int, int, int>,
	testcon_void<vc *, int, int, int>, testcon_putcs, testcon_void<vc *, int>,
	testcon_zero<vc *, int, int, int, int>, testcon_void<vc *, int, int, int, int, int, int>,
	testcon_zero<vc *>, testcon_zero<vc *, int>, testcon_font_op,
	testcon_zero<vc *, const u8 *>, testcon_zero<vc *, int>, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr,
};

KTEST(console_take_over_by_another_back_end)
{
	KT_EXPECT_EQ(vc_allocate(10), 0);
	vc &c = *vc_cons[10];
	acquire_console_sem();
	for (int i = 0; i < 3; i++)
		c.origin[39 * 30 + i] = 0x1e00 | ('a' + i);
	take_over_console(&test_con, 10, 10, 0);
	release_console_sem();
	// Now mono and 20x10; the bottom rows of the 30x40 buffer are kept, every attribute
	// byte becomes the erase cell's.
	KT_EXPECT(c.backend == &test_con);
	KT_EXPECT(!c.flag(VC_COLOUR_CAPABLE));
	KT_EXPECT_EQ(c.columns, 20u);
	KT_EXPECT_EQ(c.rows, 10u);
	KT_EXPECT_EQ(c.pointer_mask, 0x0800);
	bool same = true;
	for (unsigned i = 0; i < 200; i++)
		same &= (c.origin[i] & 0xff00) == (c.erase_cell & 0xff00);
	KT_EXPECT(same);
	KT_EXPECT_EQ(c.origin[9 * 20] & 0xff, 'a');
	KT_EXPECT_EQ(c.origin[9 * 20 + 2] & 0xff, 'c');
	// Not visible: nothing was drawn.
	KT_EXPECT_EQ(test_putcs_cells, 0);
	// A get of an old-style font needs 8-pixel glyphs.
	console_font_op op = {KD_FONT_OP_GET, 0x80000000u, 8, 32, 256, 0};
	KT_EXPECT_EQ(con_font_op(10, &op), -EIO);
	op = {KD_FONT_OP_GET, 0, 8, 8, 256, 0};
	KT_EXPECT_EQ(con_font_op(10, &op), -ENOSPC);
	op = {KD_FONT_OP_GET, 0, 16, 16, 256, 0};
	KT_EXPECT_EQ(con_font_op(10, &op), 0);
	// Every font operation reaches the back end under the console lock, so that none races
	// the drawing: setting the default font and copying one too.
	static u8 glyphs[32 * 256];
	const console_font_op ops[] = {
		{KD_FONT_OP_SET, 0, 8, 8, 256, (u32)(unsigned long)glyphs},
		{KD_FONT_OP_GET, 0, 16, 16, 256, 0},
		{KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0, 0},
		{KD_FONT_OP_COPY, 0, 0, 0, 0, 0},
	};
	KT_EXPECT_EQ(console_sem.count, 1);
	for (const auto &o : ops) {
		font_op_locked[o.op] = 0;
		op = o;
		int r = con_font_op(10, &op);
		if (r || font_op_locked[o.op] != 1)
			ktest_fail(__FILE__, __LINE__, "font operation %u: %d, lock %d", o.op, r,
				   font_op_locked[o.op]);
	}
	KT_EXPECT_EQ(console_sem.count, 1);
	// Back to the placeholder, which resizes it to 80x25.
	acquire_console_sem();
	take_over_console(&dummy_con, 10, 10, 0);
	release_console_sem();
	give_up_console(&dummy_con);
	KT_EXPECT_EQ(c.columns, 80u);
	KT_EXPECT_EQ(c.rows, 25u);
	KT_EXPECT(c.flag(VC_COLOUR_CAPABLE));
	// The placeholder fills in no font: a get gives the user zeros, not what the font
	// buffer's memory held before (a block of that size just freed with a pattern in it).
	u8 *old = static_cast<u8 *>(kmalloc(65536, gfp_kernel));
	u8 *got = static_cast<u8 *>(kmalloc(8192, gfp_kernel));
	if (old && got) {
		memset(old, 0x5a, 65536);
		kfree(old);
		old = nullptr;
		memset(got, 0xee, 8192);
		op = {KD_FONT_OP_GET, 0, 8, 8, 256, (u32)(unsigned long)got};
		KT_EXPECT_EQ(con_font_op(10, &op), 0);
		bool zero = true;
		for (int i = 0; i < 8192; i++)
			zero &= got[i] == 0;
		KT_EXPECT(zero);
	}
	kfree(old);
	kfree(got);
	vc_disallocate(10);
}

// A back end whose consoles would need a cell buffer larger than memory (4000x4000 cells), and
// one that cannot run (no description).
void hugecon_init(vc *c, int)
{
	c->columns = 4000;
	c->rows = 4000;
}
const char *nocon_startup()
{
	return nullptr;
}
const console_switch huge_con = {
	testcon_startup, hugecon_init, testcon_void<vc *>, testcon_void<vc *, int, int, int, int>,
	testcon_void<vc *, int, int, int>, testcon_putcs, testcon_void<vc *, int>,
	testcon_zero<vc *, int, int, int, int>, testcon_void<vc *, int, int, int, int, int, int>,
	testcon_zero<vc *>, testcon_zero<vc *, int>, testcon_font_op,
	testcon_zero<vc *, const u8 *>, testcon_zero<vc *, int>, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr,
};
const console_switch no_con = {
	nocon_startup, testcon_init, testcon_void<vc *>, testcon_void<vc *, int, int, int, int>,
	testcon_void<vc *, int, int, int>, testcon_putcs, testcon_void<vc *, int>,
	testcon_zero<vc *, int, int, int, int>, testcon_void<vc *, int, int, int, int, int, int>,
	testcon_zero<vc *>, testcon_zero<vc *, int>, testcon_font_op,
	testcon_zero<vc *, const u8 *>, testcon_zero<vc *, int>, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr,
};

// The newest characters of the kernel log end with text.
bool log_ends_with(const char *text)
{
	u32 n = strlen(text);
	for (u32 i = 0; i < n; i++)
		if (log_buf[(log_end - n + i) & LOG_BUF_MASK] != text[i])
			return false;
	return true;
}

// The hand-over's log line (the range named unless the back end becomes the default, the size
// of the last console handed over, or the description alone when none exists), a back end that
// cannot run changing nothing; allocation that finds no memory for the cells leaving the console
// absent; allocating an existing console leaving it as it is.
KTEST(console_hand_over_lines_and_allocation_failure)
{
	constexpr int A = 16, B = 17;
	KT_EXPECT_EQ(vc_allocate(A), 0);
	KT_EXPECT(!vc_cons_allocated(B) && !vc_cons_allocated(B + 1));
	if (!vc_cons_allocated(A) || vc_cons_allocated(B) || vc_cons_allocated(B + 1))
		return;
	vc *a = vc_cons[A];
	a->origin[0] = 0x1e41;
	KT_EXPECT_EQ(vc_allocate(A), 0);
	KT_EXPECT(vc_cons[A] == a && a->origin[0] == 0x1e41);
	const console_switch *saved_default = conswitchp, *saved_map[3];
	for (int i = 0; i < 3; i++)
		saved_map[i] = con_driver_map[A + i];
	acquire_console_sem();
	u32 end = log_end;
	take_over_console(&no_con, A, A, 1);
	KT_EXPECT(log_end == end && a->backend == saved_default && conswitchp == saved_default &&
		  con_driver_map[A] == saved_map[0]);
	take_over_console(&test_con, A, B + 1, 0);
	KT_EXPECT(log_ends_with("<4>Console: switching consoles 17-19 to mono test device 20x10\n"));
	KT_EXPECT(a->backend == &test_con && a->columns == 20 && a->rows == 10);
	take_over_console(&test_con, B, B + 1, 0);
	KT_EXPECT(log_ends_with("<4>Console: switching consoles 18-19 to test device\n"));
	// Made the default: no range named.
	take_over_console(&huge_con, B, B, 1);
	KT_EXPECT(log_ends_with("<4>Console: switching to test device\n"));
	KT_EXPECT(conswitchp == &huge_con);
	// On the huge back end console 17 finds no memory for its cells: absent again.
	KT_EXPECT_EQ(vc_allocate(B), -ENOMEM);
	KT_EXPECT(!vc_cons_allocated(B) && vt_cons[B] == nullptr);
	conswitchp = saved_default;
	// The console handed over goes back to the default back end.
	take_over_console(saved_default, A, A, 0);
	release_console_sem();
	for (int i = 0; i < 3; i++)
		con_driver_map[A + i] = saved_map[i];
	KT_EXPECT(a->backend == saved_default);
	vc_disallocate(A);
}

// Renditions, character sets, modes and their resets as the cells show them: each stream is
// written to a reset console and up to four cells are checked, glyph and attribute byte (-1: any
// attribute). The attribute bytes follow the colour console's rules: display colours through the
// ANSI colour table, blink bit 7, bold as the bright bit, the erase cell in the normal-intensity
// colours without underline or reverse.
KTEST(console_modes_and_renditions_in_the_cells)
{
	console_term t;
	if (t.open_result)
		return;
	struct cell {
		int x, y, glyph, attr;
	};
	static const struct {
		const char *what;
		const char *stream;
		cell cells[4];
	} cases[] = {
		{"SGR 11 shows controls through the IBM PC map, SGR 10 goes back",
		 "\033[11m\x01\x07\x7f\033[10m\x01z",
		 {{0, 0, 0x01, 0x07}, {1, 0, 0x07, -1}, {2, 0, 0x7f, -1}, {3, 0, 'z', -1}}},
		{"SGR 12 sets the high bit before the IBM PC map", "\033[12mA\033[10mA",
		 {{0, 0, 0xc1, -1}, {1, 0, 'A', -1}, {2, 0, ' ', -1}, {0, 0, 0xc1, 0x07}}},
		{"ESC ( U: the IBM PC map as G0, its pictures for controls",
		 "\033(U\x01\x80\033(B\x80",
		 {{0, 0, 0x01, -1}, {1, 0, 0x80, -1}, {2, 0, 0xfe, -1}, {3, 0, ' ', -1}}},
		{"ESC ( K: the user map, direct font positions", "\033(K\xe9\033(B\xe9",
		 {{0, 0, 0xe9, -1}, {1, 0, 0x82, -1}, {2, 0, ' ', -1}, {0, 1, ' ', -1}}},
		{"ESC 7 and ESC 8 keep the colour and the rendition", "\033[31;1m\0337\033[0m\0338x",
		 {{0, 0, 'x', 0x0c}, {1, 0, ' ', 0x07}, {0, 0, 'x', 0x0c}, {0, 0, 'x', 0x0c}}},
		{"CSI s and CSI u keep the position and the colour",
		 "\033[3;3H\033[44m\033[s\033[0m\033[Hab\033[uy",
		 {{2, 2, 'y', 0x17}, {0, 0, 'a', 0x07}, {3, 2, ' ', -1}, {1, 0, 'b', 0x07}}},
		{"ESC c resets the rendition, the character set and insert mode",
		 "\033[5;10H\033[32m\033(0\033[4hab\033cq\033[Hc",
		 {{0, 0, 'c', 0x07}, {1, 0, ' ', 0x07}, {9, 4, ' ', 0x07}, {10, 4, ' ', 0x07}}},
		{"the erase cell keeps the colours, not bold or underline", "\033[1;4;44m\033[2J",
		 {{0, 0, ' ', 0x17}, {29, 39, ' ', 0x17}, {5, 5, ' ', 0x17}, {0, 0, ' ', 0x17}}},
		{"the erase cell keeps blink", "x\033[5;41m\033[K",
		 {{1, 0, ' ', 0xc7}, {29, 0, ' ', 0xc7}, {0, 0, 'x', 0x07}, {0, 1, ' ', 0x07}}},
		{"the erase cell is not reversed by SGR 7", "\033[7;42mx\033[X",
		 {{0, 0, 'x', 0x72}, {1, 0, ' ', 0x27}, {2, 0, ' ', 0x07}, {1, 0, ' ', 0x27}}},
		{"DECSCNM inverts the screen once; text and erase follow it", "ab\033[?5hc\033[?5h\033[K",
		 {{0, 0, 'a', 0x70}, {2, 0, 'c', 0x70}, {3, 0, ' ', 0x70}, {0, 1, ' ', 0x70}}},
		{"DECSCNM off inverts back; reverse text then shows reversed", "\033[?5h\033[7mx\033[?5ly",
		 {{0, 0, 'x', 0x70}, {1, 0, 'y', 0x70}, {2, 0, ' ', 0x07}, {0, 1, ' ', 0x07}}},
		{"SGR 38 is the default foreground with underline", "\033[31;38mx\033[39my",
		 {{0, 0, 'x', 0x0f}, {1, 0, 'y', 0x07}, {2, 0, ' ', 0x07}, {0, 0, 'x', 0x0f}}},
		{"SGR 21 and 22 are normal intensity; an empty parameter is 0",
		 "\033[1;21mx\033[2;22my\033[31m\033[;1mz",
		 {{0, 0, 'x', 0x07}, {1, 0, 'y', 0x07}, {2, 0, 'z', 0x0f}, {3, 0, ' ', 0x07}}},
		{"blink, bold and reverse combined", "\033[5;1;45mw\033[0;1;7;31mx\033[0;4;7;32my"
						      "\033[0;2;7mz",
		 {{0, 0, 'w', 0xdf}, {1, 0, 'x', 0x48}, {2, 0, 'y', 0x78}, {3, 0, 'z', 0x08}}},
		{"colours 90-97 are not known", "\033[91;101mx",
		 {{0, 0, 'x', 0x07}, {1, 0, ' ', 0x07}, {0, 0, 'x', 0x07}, {0, 0, 'x', 0x07}}},
		{"CSI 1 ] and CSI 2 ] set the underline and half colours",
		 "\033[1;2]\033[4mu\033[2;4]\033[0;2mh\033[1;16]\033[0;4mv\033[0m\033[1;15]\033[2;8]",
		 {{0, 0, 'u', 0x02}, {1, 0, 'h', 0x01}, {2, 0, 'v', 0x02}, {3, 0, ' ', 0x07}}},
		{"CSI 8 ] makes the current colours the default",
		 "\033[34;43m\033[8]\033[0mx\033[37;40m\033[8]\033[0my",
		 {{0, 0, 'x', 0x61}, {1, 0, 'y', 0x07}, {2, 0, ' ', 0x07}, {0, 0, 'x', 0x61}}},
		{"a region below the screen's end is refused", "\033[3;41r\033[40;1Hx\n",
		 {{0, 38, 'x', -1}, {0, 39, ' ', -1}, {0, 0, ' ', -1}, {0, 0, ' ', -1}}},
		{"a region of one row is refused and the old one stays",
		 "\033[2;5r\033[5;5r\033[5;1Hx\n",
		 {{0, 3, 'x', -1}, {0, 4, ' ', -1}, {0, 39, ' ', -1}, {0, 0, ' ', -1}}},
		{"IL inside the region moves the rest of the region only",
		 "\033[1;3r\033[2;1Hx\033[3;1Hy\033[4;1Hz\033[2;1H\033[L",
		 {{0, 2, 'x', -1}, {0, 1, ' ', -1}, {0, 3, 'z', -1}, {0, 0, ' ', -1}}},
		{"IL below the region does nothing", "\033[1;3r\033[5;1Hv\033[5;1H\033[L\033[M",
		 {{0, 4, 'v', -1}, {0, 5, ' ', -1}, {0, 3, ' ', -1}, {0, 0, ' ', -1}}},
		{"CSI S and CSI T are not known", "\033[2Hab\033[2S\033[T",
		 {{0, 1, 'a', -1}, {1, 1, 'b', -1}, {0, 0, ' ', -1}, {0, 2, ' ', -1}}},
		{"insert mode after a pending wrap inserts on the next line", "\033[1;29Hab\033[4hc",
		 {{29, 0, 'b', -1}, {0, 1, 'c', -1}, {1, 1, ' ', -1}, {28, 0, 'a', -1}}},
		{"insert mode pushes the row right", "abc\033[4h\033[Hxy",
		 {{0, 0, 'x', -1}, {1, 0, 'y', -1}, {2, 0, 'a', -1}, {4, 0, 'c', -1}}},
		{"CSI e and CSI a move down and right", "\033[2e\033[3ax",
		 {{3, 2, 'x', -1}, {0, 0, ' ', -1}, {0, 0, ' ', -1}, {0, 0, ' ', -1}}},
		{"ESC [ [ drops the next byte", "\033[[Ax",
		 {{0, 0, 'x', -1}, {1, 0, ' ', -1}, {0, 0, 'x', -1}, {0, 0, 'x', -1}}},
		{"the byte 155 starts a sequence, in UTF-8 too as U+009B",
		 "\x9b" "3Cx\033%G\r\n\xc2\x9b" "2Cy",
		 {{3, 0, 'x', -1}, {2, 1, 'y', -1}, {0, 0, ' ', -1}, {0, 1, ' ', -1}}},
		{"CSI 20 h: a line feed also returns the carriage", "\033[20hab\ncd\033[20l\nef",
		 {{0, 1, 'c', -1}, {2, 1, ' ', -1}, {2, 2, 'e', -1}, {0, 2, ' ', -1}}},
		{"UTF-8: stray, abandoned and overlong forms", "\033%G\x80" "a\xc3" "b\xc1\x81\xfe\xff" "c",
		 {{0, 0, 'a', -1}, {1, 0, 'b', -1}, {2, 0, 'A', -1}, {3, 0, 'c', -1}}},
		{"UTF-8: no glyph, zero width, beyond 16 bits and a new lead byte",
		 "\033%G\xed\xa0\x80\xef\xbb\xbf" "d\xf0\x9f\x98\x80\xe2\xc3\xa9",
		 {{0, 0, 0xfe, -1}, {1, 0, 'd', -1}, {2, 0, 0xfe, -1}, {3, 0, 0x82, -1}}},
		{"UTF-8: five- and six-byte forms are beyond 16 bits",
		 "\033%G\xf8\x88\x80\x80\x80\xfc\x84\x80\x80\x80\x80" "e",
		 {{0, 0, 0xfe, -1}, {1, 0, 0xfe, -1}, {2, 0, 'e', -1}, {3, 0, ' ', -1}}},
	};
	for (const auto &c : cases) {
		acquire_console_sem();
		reset_terminal(TEST_CONSOLE, 1);
		release_console_sem();
		t.put(c.stream);
		for (const cell &e : c.cells) {
			u16 w = t.con().origin[e.y * COLS + e.x];
			if ((w & 0xff) != e.glyph || (e.attr >= 0 && (w >> 8) != e.attr))
				ktest_fail(__FILE__, __LINE__, "%s: cell %d,%d is %04x, not glyph %02x attr %02x",
					   c.what, e.x, e.y, w, e.glyph, e.attr);
		}
	}
	acquire_console_sem();
	reset_terminal(TEST_CONSOLE, 1);
	release_console_sem();
}

// The modes that only change state: keyboard flags, mouse mode, cursor, bell and the resets.
KTEST(console_mode_sequences_and_reset)
{
	console_term t;
	if (t.open_result)
		return;
	vc &v = t.con();
	const int n = TEST_CONSOLE;
	t.put("\033[?1h\033=\033[?8l\033[?9h\033[?25l\033[?3h");
	KT_EXPECT(kbd_mode_flag(n, KBD_FLAG_CURSOR_APP));
	KT_EXPECT(kbd_mode_flag(n, KBD_FLAG_APP_KEYPAD));
	KT_EXPECT(!kbd_mode_flag(n, KBD_FLAG_REPEAT));
	KT_EXPECT_EQ(v.mouse_mode(), 1u);
	KT_EXPECT(!v.flag(VC_CURSOR_VISIBLE));
	// 132-column mode is stored only.
	KT_EXPECT(v.flag(VC_COLUMN_132));
	KT_EXPECT_EQ(v.columns, (unsigned)COLS);
	t.put("\033[?1000h");
	KT_EXPECT_EQ(v.mouse_mode(), 2u);
	t.put("\033[?9l\033>");
	KT_EXPECT_EQ(v.mouse_mode(), 0u);
	KT_EXPECT(!kbd_mode_flag(n, KBD_FLAG_APP_KEYPAD));
	// Several modes in one sequence, private and not.
	t.put("\033[?1;6;7l\033[3;4;20h");
	KT_EXPECT(!kbd_mode_flag(n, KBD_FLAG_CURSOR_APP));
	KT_EXPECT(!v.flag(VC_AUTOWRAP));
	KT_EXPECT(v.flag(VC_DISPLAY_CONTROLS) && v.flag(VC_INSERT_MODE));
	KT_EXPECT(kbd_mode_flag(n, KBD_FLAG_CRLF));
	// Cursor type and the pointer mask.
	t.put("\033[?17;2;3c");
	KT_EXPECT_EQ(v.cursor_type, 17u | 2u << 8 | 3u << 16);
	t.put("\033[?7;112m");
	KT_EXPECT_EQ(v.pointer_mask, 0x0770);
	// Bell pitch and duration: the values, their defaults without a second parameter and a
	// duration of 2000 ms or more meaning none.
	t.put("\033[10;500]\033[11;300]");
	KT_EXPECT_EQ(v.bell_pitch, 500u);
	KT_EXPECT_EQ(v.bell_duration, 30u);
	t.put("\033[10]\033[11;2000]");
	KT_EXPECT_EQ(v.bell_pitch, 750u);
	KT_EXPECT_EQ(v.bell_duration, 0u);
	t.put("\033[10;100]\033[11]");
	KT_EXPECT_EQ(v.bell_duration, 12u);
	// CSI q: the LEDs show the value given (Caps Lock is 4) instead of the LED flags.
	kbd_struct saved_kbd = kbd_table[n];
	t.put("\033[3q");
	KT_EXPECT_EQ(kbd_table[n].ledmode, 1u);
	t.put("\033[4q");
	KT_EXPECT_EQ(kbd_table[n].ledmode, 1u);
	// ESC c: everything above back, the Meta flag left as it was, the locks released and the
	// LED flags the default ones again.
	kbd_table[n].lockstate = 1;
	kbd_table[n].slockstate = 4;
	kbd_table[n].ledflagstate = 7;
	kbd_table[n].default_ledflagstate = 2;
	kbd_set_mode_flag(n, KBD_FLAG_META, false);
	t.put("\033[?1h\033=\033[5;9r\033[?6h\033%G\016\033c");
	KT_EXPECT_EQ(kbd_table[n].lockstate, 0u);
	KT_EXPECT_EQ(kbd_table[n].slockstate, 0u);
	KT_EXPECT_EQ(kbd_table[n].ledmode, 0u);
	KT_EXPECT_EQ(kbd_table[n].ledflagstate, 2u);
	kbd_table[n].ledflagstate = saved_kbd.ledflagstate;
	kbd_table[n].default_ledflagstate = saved_kbd.default_ledflagstate;
	KT_EXPECT(!kbd_mode_flag(n, KBD_FLAG_CURSOR_APP));
	KT_EXPECT(!kbd_mode_flag(n, KBD_FLAG_APP_KEYPAD));
	KT_EXPECT(!kbd_mode_flag(n, KBD_FLAG_CRLF));
	KT_EXPECT(kbd_mode_flag(n, KBD_FLAG_REPEAT));
	KT_EXPECT(!kbd_mode_flag(n, KBD_FLAG_META));
	kbd_set_mode_flag(n, KBD_FLAG_META, true);
	KT_EXPECT(v.flag(VC_AUTOWRAP) && v.flag(VC_CURSOR_VISIBLE));
	KT_EXPECT(!v.flag(VC_DISPLAY_CONTROLS) && !v.flag(VC_INSERT_MODE) &&
		  !v.flag(VC_ORIGIN_MODE) && !v.flag(VC_UTF8_MODE) && !v.flag(VC_G1_ACTIVE));
	KT_EXPECT_EQ(v.mouse_mode(), 0u);
	KT_EXPECT_EQ(v.region_top, 0u);
	KT_EXPECT_EQ(v.region_bottom, (unsigned)ROWS);
	KT_EXPECT_EQ(v.cursor_type, 2u);
	KT_EXPECT_EQ(v.pointer_mask, v.saved_pointer_mask);
	KT_EXPECT_EQ(v.bell_pitch, 750u);
	KT_EXPECT_EQ(v.bell_duration, 12u);
	KT_EXPECT_EQ(v.g0_map, 0);
	KT_EXPECT_EQ(v.g1_map, 1);
	// The default stops every eighth column from 8.
	KT_EXPECT_EQ(v.tab_stops[0], 0x01010100u);
	KT_EXPECT_EQ(v.tab_stops[4], 0x01010101u);
	// Replies: the identification for CSI c and CSI 0 c, none for a private status request.
	char r[32];
	t.replies(r, sizeof(r));
	t.put("\033[0c\033[?6n\033[?5n\033[2c\033[5n");
	int len = t.replies(r, sizeof(r));
	r[len] = 0;
	KT_EXPECT(!strcmp(r, "\033[?6c\033[0n"));
}

// The attribute byte where the console has no colour (the test back end): intensity in bits
// 0-1, underline bit 2, reverse bit 3, blink bit 7, the colours ignored; and the cells of a
// 512-glyph font, where the attribute is stored shifted left by one (its blink bit lost) and bit
// 8 of the cell is bit 8 of the glyph.
KTEST(console_cells_without_colour_and_with_512_glyphs)
{
	constexpr int MONO = 11;
	KT_EXPECT_EQ(vc_allocate(MONO), 0);
	if (!vc_cons_allocated(MONO))
		return;
	vc &m = *vc_cons[MONO];
	acquire_console_sem();
	take_over_console(&test_con, MONO, MONO, 0);
	release_console_sem();
	KT_EXPECT(!m.flag(VC_COLOUR_CAPABLE));
	{
		devfile d(MKDEV(TTY_MAJOR, MONO + 1), &tty_fops, tty_open);
		KT_EXPECT_EQ(d.open_result, 0);
		if (!d.open_result) {
			tty_struct *tty = static_cast<tty_struct *>(d.f.private_data);
			static const struct {
				const char *seq;
				u8 attr;
			} cases[] = {
				{"", 0x01},	   {"\033[1m", 0x02},	  {"\033[2m", 0x00},
				{"\033[4m", 0x05},  {"\033[7m", 0x09},	  {"\033[5m", 0x81},
				{"\033[1;4;5;7m", 0x8e}, {"\033[31;44m", 0x01}, {"\033[2;4m", 0x04},
			};
			for (const auto &c : cases) {
				const char *pre = "\033c";
				tty->driver.write(tty, 0, (const u8 *)pre, 2);
				tty->driver.write(tty, 0, (const u8 *)c.seq, strlen(c.seq));
				tty->driver.write(tty, 0, (const u8 *)"x", 1);
				if (m.origin[0] != ((c.attr << 8) | 'x'))
					ktest_fail(__FILE__, __LINE__, "mono %s: cell %04x, attribute %02x wanted",
						   c.seq + 1, m.origin[0], c.attr);
			}
			// The erase cell keeps blink only; screen reversal flips bit 3 of every cell.
			const char *erase = "\033c\033[1;4;5;7m\033[2J";
			tty->driver.write(tty, 0, (const u8 *)erase, strlen(erase));
			KT_EXPECT_EQ(m.origin[5], 0x8120);
			const char *rev = "\033cx\033[?5hy";
			tty->driver.write(tty, 0, (const u8 *)rev, strlen(rev));
			KT_EXPECT_EQ(m.origin[0], 0x0900 | 'x');
			KT_EXPECT_EQ(m.origin[1], 0x0900 | 'y');
			KT_EXPECT_EQ(m.origin[2], 0x0920);
			tty->driver.write(tty, 0, (const u8 *)"\033c", 2);
		}
	}
	acquire_console_sem();
	take_over_console(&dummy_con, MONO, MONO, 0);
	release_console_sem();
	give_up_console(&dummy_con);
	vc_disallocate(MONO);

	// A 512-glyph font on the emulator's console: U+F181 is glyph 0x181 (direct font position).
	console_term t;
	if (t.open_result)
		return;
	vc &v = t.con();
	auto with_high_mask = [&](u16 mask) {
		acquire_console_sem();
		v.font_high_mask = mask;
		update_attr(TEST_CONSOLE);
		reset_terminal(TEST_CONSOLE, 1);
		release_console_sem();
	};
	// Without it glyph 0x181 does not fit the glyph mask: nothing is written.
	t.put("\033%G\xef\x86\x81");
	KT_EXPECT_EQ(v.cursor_x, 0u);
	KT_EXPECT_EQ(v.origin[0], 0x0720);
	with_high_mask(0x100);
	KT_EXPECT_EQ(v.attribute, 0x0e);
	KT_EXPECT_EQ(v.erase_cell, 0x0e20);
	t.put("\033%G\xef\x86\x81" "A\033[5;31mb\033[0;1;44mc");
	KT_EXPECT_EQ(v.origin[0], 0x0f81);
	KT_EXPECT_EQ(v.origin[1], 0x0e41);
	// Blink (0x84) is lost in the shift: red is 0x04 << 1.
	KT_EXPECT_EQ(v.origin[2], 0x0862);
	// Bold on blue (0x1f) shifted.
	KT_EXPECT_EQ(v.origin[3], 0x3e63);
	// Screen reversal exchanges the shifted colour fields and keeps bit 8 of the glyph.
	t.put("\033[?5h");
	KT_EXPECT_EQ(v.origin[0], 0xe181);
	KT_EXPECT_EQ(v.origin[1], 0xe041);
	t.put("\033[?5l");
	KT_EXPECT_EQ(v.origin[0], 0x0f81);
	// CSI 8 ] takes the default colour back out of the shifted attribute.
	t.put("\033[0;34;43m\033[8]");
	KT_EXPECT_EQ(v.default_colour, 0x61);
	t.put("\033[37;40m\033[8]");
	KT_EXPECT_EQ(v.default_colour, 0x07);
	with_high_mask(0);
	KT_EXPECT_EQ(v.attribute, 0x07);
}

// A write through the screen-memory devices shows at once on the visible console: the cells
// written are drawn as the back end draws them one by one (a mark in their frame memory goes),
// a cell beside them is not drawn again (its mark stays); a write to a console in the background
// draws nothing.
KTEST(console_screen_memory_writes_show_on_the_panel)
{
	int n = fg_console;
	vc *c = vc_cons[n];
	const file_operations *fops = get_chrfops(7, 128);
	if (!fops || !c || c->backend != &fb_con || c->columns != COLS || c->rows != ROWS)
		return;
	display &p = fb_display[n];
	auto line = [&p](int row, int col, int l) {
		return reinterpret_cast<u32 *>(p.screen_base + (row * 8 + l) * p.next_line + col * 16);
	};
	constexpr u32 MARK = 0x12345678;
	acquire_console_sem();
	int blink = cursor_on;
	cursor_on = 0;
	unsigned cx = c->cursor_x, cy = c->cursor_y;
	gotoxy(n, 29, 39); // the cursor away from the cells looked at
	u16 saved[4];
	memcpy(saved, c->origin + 3, sizeof saved);
	release_console_sem();
	for (int col = 3; col <= 6; col++)
		*line(0, col, 2) = MARK;
	{
		devfile attr(MKDEV(7, 128), fops, fops->open);
		attr.seek(4 + 2 * 3, 0);
		KT_EXPECT_EQ(attr.write("A\x1f" "B\x2e", 4), 4);
		devfile text(MKDEV(7, 0), fops, fops->open);
		text.seek(6, 0);
		KT_EXPECT_EQ(text.write("Z", 1), 1);
	}
	KT_EXPECT_EQ(c->origin[3], 0x1f41);
	KT_EXPECT_EQ(c->origin[4], 0x2e42);
	KT_EXPECT_EQ(*line(0, 5, 2), MARK);
	// Cells 3, 4 and 6 as they were drawn, then as the back end draws each alone (each cell
	// is 16 bytes of each of its 8 pixel lines).
	u32 shown[3][8][4];
	const int cols[3] = {3, 4, 6};
	for (int i = 0; i < 3; i++)
		for (int l = 0; l < 8; l++)
			memcpy(shown[i][l], line(0, cols[i], l), 16);
	acquire_console_sem();
	bool same = true;
	for (int i = 0; i < 3; i++) {
		same &= shown[i][2][0] != MARK;
		for (int l = 0; l < 8; l++)
			memset(line(0, cols[i], l), 0x5a, 16);
		fb_con.con_putc(c, c->origin[cols[i]], 0, cols[i]);
		for (int l = 0; l < 8; l++)
			same &= !memcmp(shown[i][l], line(0, cols[i], l), 16);
	}
	release_console_sem();
	KT_EXPECT(same);
	// A console in the background: its cells change, frame memory does not (rows 0-38: the
	// cursor's blink may draw in row 39 meanwhile).
	KT_EXPECT_EQ(vc_allocate(TEST_CONSOLE), 0);
	auto rows_sum = [&p] {
		u32 sum = 0;
		for (unsigned i = 0; i < p.next_line * 39 * 8 / 4; i++)
			sum = sum * 31 + reinterpret_cast<const u32 *>(p.screen_base)[i];
		return sum;
	};
	if (n != TEST_CONSOLE && vc_cons_allocated(TEST_CONSOLE)) {
		u32 before = rows_sum();
		devfile other(MKDEV(7, 128 + TEST_CONSOLE + 1), fops, fops->open);
		other.seek(4, 0);
		KT_EXPECT_EQ(other.write("Q\x1fR\x1fS\x1f", 6), 6);
		KT_EXPECT_EQ(rows_sum(), before);
		KT_EXPECT_EQ(vc_cons[TEST_CONSOLE]->origin[2], 0x1f53);
	}
	acquire_console_sem();
	memcpy(c->origin + 3, saved, sizeof saved);
	gotoxy(n, (int)cx, (int)cy);
	redraw_screen(n, 0);
	cursor_on = blink;
	release_console_sem();
}

// The placeholder back end, on a kernel booted with the panel's driver off (video=sfb:off, by
// tests/boot, which looks for the line printed at the end; on the panel the test has nothing
// to do): consoles of 80x25 colour cells, kept in their buffers and never drawn. Scrolling moves
// the buffer (the back end's scroll answers 0), a switch redraws nothing, every other operation
// answers 0 and fills in nothing, and re-initialising a console gives it 80x25 again.
KTEST(dummy_console_without_a_frame_buffer)
{
	constexpr int N = 14;
	vc *boot = vc_cons[0];
	if (!boot || boot->backend != &dummy_con)
		return;
	KT_EXPECT(boot->columns == 80 && boot->rows == 25 && boot->flag(VC_COLOUR_CAPABLE));
	KT_EXPECT_EQ(boot->pointer_mask, 0x7700);
	KT_EXPECT_EQ(boot->screen_buffer_bytes, 4000u);
	KT_EXPECT(!strcmp(dummy_con.con_startup(), "dummy device"));
	const volatile u32 *frame = reinterpret_cast<const volatile u32 *>(0xAA200000ul);
	auto frame_memory_sum = [&] {
		u32 sum = 0;
		for (unsigned i = 0; i < 0x28000 / 4; i++)
			sum = sum * 31 + frame[i];
		return sum;
	};
	u32 before = frame_memory_sum();
	{
		devfile term(MKDEV(TTY_MAJOR, N + 1), &tty_fops, tty_open);
		KT_EXPECT_EQ(term.open_result, 0);
		if (term.open_result)
			return;
		tty_struct *tty = static_cast<tty_struct *>(term.f.private_data);
		vc &c = *vc_cons[N];
		KT_EXPECT(c.backend == &dummy_con && c.columns == 80 && c.rows == 25);
		KT_EXPECT(c.default_colour == 0x07 && c.underline_colour == 0x0f &&
			  c.half_colour == 0x08 && c.attribute == 0x07 && c.erase_cell == 0x0720);
		KT_EXPECT(tty->winsize.ws_row == 25 && tty->winsize.ws_col == 80);
		// 26 lines: the first scrolled out of the buffer.
		char line[8];
		for (int i = 0; i < 26; i++) {
			int k = snprintf(line, sizeof line, i < 25 ? "L%02d\r\n" : "L%02d", i);
			KT_EXPECT_EQ(tty->driver.write(tty, 0, (const u8 *)line, k), k);
		}
		KT_EXPECT_EQ(c.origin[0], 0x0700 | 'L');
		KT_EXPECT_EQ(c.origin[2] & 0xff, '1');
		KT_EXPECT_EQ(c.origin[24 * 80 + 1] & 0xff, '2');
		KT_EXPECT_EQ(c.origin[24 * 80 + 2] & 0xff, '5');
		KT_EXPECT(c.cursor_x == 3 && c.cursor_y == 24);
		// The screen-memory devices see 80x25.
		const file_operations *fops = get_chrfops(7, N + 1);
		if (fops) {
			devfile text(MKDEV(7, N + 1), fops, fops->open);
			devfile attr(MKDEV(7, 128 + N + 1), fops, fops->open);
			KT_EXPECT_EQ(text.seek(0, 2), 2000);
			KT_EXPECT_EQ(attr.seek(0, 2), 4004);
			u8 h[4];
			attr.seek(0, 0);
			KT_EXPECT_EQ(attr.read(h, 4), 4);
			KT_EXPECT(h[0] == 25 && h[1] == 80 && h[2] == 3 && h[3] == 24);
		}
		// The operations answer 0 and fill in nothing.
		console_font_op op = {KD_FONT_OP_GET, 0, 3, 5, 7, 0};
		acquire_console_sem();
		KT_EXPECT_EQ(dummy_con.con_switch(&c), 0);
		KT_EXPECT_EQ(dummy_con.con_blank(&c, 1), 0);
		KT_EXPECT_EQ(dummy_con.con_blank(&c, 0), 0);
		KT_EXPECT_EQ(dummy_con.con_scroll(&c, 0, 25, 1, 1), 0);
		KT_EXPECT_EQ(dummy_con.con_scrolldelta(&c, -5), 0);
		KT_EXPECT_EQ(dummy_con.con_set_palette(&c, color_table), 0);
		KT_EXPECT_EQ(dummy_con.con_font_op(&c, &op), 0);
		release_console_sem();
		KT_EXPECT(op.width == 3 && op.height == 5 && op.charcount == 7 && op.data == 0);
		KT_EXPECT_EQ(c.origin[24 * 80 + 2] & 0xff, '5');
		// Shown and hidden again: the text stays in the buffer.
		set_console(N);
		flush_scheduled_tasks();
		KT_EXPECT_EQ(fg_console, N);
		back_to_console_0();
		KT_EXPECT_EQ(c.origin[24 * 80 + 2] & 0xff, '5');
		// Re-initialised on the placeholder: 80x25 again. Growing to 40 rows kept the top
		// rows; shrinking back keeps the bottom 25 of the 40.
		acquire_console_sem();
		KT_EXPECT_EQ(vc_resize(40, 30, N, N), 0);
		KT_EXPECT_EQ(c.origin[24 * 30 + 2] & 0xff, '5');
		visual_init(N, 0);
		release_console_sem();
		KT_EXPECT(c.columns == 80 && c.rows == 25 && c.screen_buffer_bytes == 4000);
		KT_EXPECT_EQ(c.origin[9 * 80 + 2] & 0xff, '5');
		KT_EXPECT_EQ(c.origin[24 * 80], c.erase_cell);
	}
	vc_disallocate(N);
	KT_EXPECT_EQ(frame_memory_sum(), before);
	printk(KERN_INFO "dummy-console: consoles of 80x25 kept in their buffers\n");
}

} // namespace
