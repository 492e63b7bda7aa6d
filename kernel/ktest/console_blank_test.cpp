// In-kernel tests of the screen blanker's states (which function the console timer holds and
// when it is due after a poke, a blank with and without the power-saving step, an unblank, a
// blank interval of 0, the foreground console in graphics mode) and of the console queries with
// every console in use, and the blanker's sequences.
#include "ktest.h"

#include <abi/vt.h>
#include <asm/irqflags.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/tty.h>
#include <tavro/errno.h>
#include <tavro/timer.h>
#include <tavro/vt_kern.h>

namespace {

using timer_fn = void (*)(unsigned long);

// The console timer is pending and due between `from` + ticks and now + ticks.
bool due_in(unsigned long from, unsigned long ticks)
{
	return timer_pending(&console_timer) && time_after_eq(console_timer.expires, from + ticks) &&
	       time_before_eq(console_timer.expires, jiffies + ticks);
}

} // namespace

KTEST(console_blanking_states)
{
	const int saved_interval = blankinterval, saved_off = vesa_off_interval,
		  saved_mode = vesa_blank_mode;
	const int n = fg_console;
	KT_EXPECT(vt_cons[n] != nullptr);
	if (!vt_cons[n])
		return;
	acquire_console_sem();
	unblank_screen();
	KT_EXPECT_EQ(console_blanked, 0);
	vesa_blank_mode = 0;

	// Unblanked, a poke re-arms the blanker for the interval from now.
	blankinterval = 6000;
	unsigned long j = jiffies;
	poke_blanked_console();
	KT_EXPECT(due_in(j, 6000));
	const timer_fn blank_fn = console_timer.function;

	// A blank without the power-saving step leaves the unblanker in the timer, idle.
	vesa_off_interval = 0;
	do_blank_screen(0);
	KT_EXPECT_EQ(console_blanked, n + 1);
	KT_EXPECT(!timer_pending(&console_timer));
	const timer_fn unblank_fn = console_timer.function;
	KT_EXPECT(unblank_fn != blank_fn);
	// Blanking again changes nothing.
	do_blank_screen(0);
	KT_EXPECT(!timer_pending(&console_timer));
	KT_EXPECT(console_timer.function == unblank_fn);

	// A poke while blanked arms the unblanker for now (a message or a key unblanks on the
	// next tick); run here, it unblanks and re-arms the blanker.
	{
		irq_guard g;
		j = jiffies;
		poke_blanked_console();
		KT_EXPECT(due_in(j, 0));
		KT_EXPECT(console_timer.function == unblank_fn);
		del_timer(&console_timer);
	}
	KT_EXPECT_EQ(console_blanked, n + 1);
	j = jiffies;
	unblank_fn(0);
	KT_EXPECT_EQ(console_blanked, 0);
	KT_EXPECT(console_timer.function == blank_fn);
	KT_EXPECT(due_in(j, 6000));

	// With the power-saving step: the power-down is due after its interval, and once run the
	// unblanker waits, idle, for a poke.
	vesa_off_interval = 3000;
	j = jiffies;
	do_blank_screen(0);
	KT_EXPECT_EQ(console_blanked, n + 1);
	KT_EXPECT(due_in(j, 3000));
	const timer_fn powerdown_fn = console_timer.function;
	KT_EXPECT(powerdown_fn != blank_fn && powerdown_fn != unblank_fn);
	del_timer(&console_timer);
	powerdown_fn(0);
	KT_EXPECT(console_timer.function == unblank_fn);
	KT_EXPECT(!timer_pending(&console_timer));
	KT_EXPECT_EQ(console_blanked, n + 1);
	unblank_screen();
	KT_EXPECT_EQ(console_blanked, 0);
	vesa_off_interval = 0;

	// A blank interval of 0: an unblank or a poke arms nothing.
	blankinterval = 0;
	do_blank_screen(0);
	unblank_screen();
	KT_EXPECT_EQ(console_blanked, 0);
	KT_EXPECT(console_timer.function == blank_fn);
	KT_EXPECT(!timer_pending(&console_timer));
	poke_blanked_console();
	KT_EXPECT(!timer_pending(&console_timer));

	// The foreground console in graphics mode: a poke stops the timer and arms nothing, a
	// blank only marks the screen blanked, and an unblank is refused.
	blankinterval = 6000;
	poke_blanked_console();
	KT_EXPECT(timer_pending(&console_timer));
	vt_cons[n]->mode = KD_GRAPHICS;
	poke_blanked_console();
	KT_EXPECT(!timer_pending(&console_timer));
	do_blank_screen(0);
	KT_EXPECT_EQ(console_blanked, n + 1);
	KT_EXPECT(console_timer.function == blank_fn);
	unblank_screen();
	KT_EXPECT_EQ(console_blanked, n + 1);
	vt_cons[n]->mode = KD_TEXT;
	unblank_screen();
	KT_EXPECT_EQ(console_blanked, 0);

	blankinterval = saved_interval;
	vesa_off_interval = saved_off;
	vesa_blank_mode = saved_mode;
	poke_blanked_console();
	release_console_sem();
}

// The console queries with every console in use, which the device's memory could not hold for
// real: a console terminal whose driver's table names a stand-in terminal, held open, for each
// console.
KTEST(vt_queries_with_every_console_in_use)
{
	auto *ttys = static_cast<tty_struct *>(kmalloc(2 * sizeof(tty_struct), gfp_kernel));
	auto **table = static_cast<tty_struct **>(kmalloc(MAX_NR_CONSOLES * sizeof(tty_struct *),
							  gfp_kernel));
	KT_EXPECT(ttys && table);
	if (!ttys || !table) {
		kfree(ttys);
		kfree(table);
		return;
	}
	memset(ttys, 0, 2 * sizeof(tty_struct));
	tty_struct &caller = ttys[0], &held = ttys[1];
	held.count = 1;
	for (int i = 0; i < MAX_NR_CONSOLES; i++)
		table[i] = &held;
	caller.driver.table = table;
	caller.driver.type = TTY_DRIVER_TYPE_CONSOLE;
	caller.driver_data = vt_cons[fg_console];
	int allocated = 0;
	for (int i = 0; i < MAX_NR_CONSOLES; i++)
		allocated += vc_cons_allocated(i);

	int v = -1;
	KT_EXPECT_EQ(vt_ioctl(&caller, nullptr, VT_OPENQRY, (unsigned long)&v), 0);
	KT_EXPECT_EQ(v, 255);
	vt_stat st = {0, 0x5555, 0};
	KT_EXPECT_EQ(vt_ioctl(&caller, nullptr, VT_GETSTATE, (unsigned long)&st), 0);
	KT_EXPECT_EQ(st.v_active, fg_console + 1);
	KT_EXPECT_EQ(st.v_signal, 0x5555);
	KT_EXPECT_EQ(st.v_state, 0xffff);
	// Nothing is free to go, and a console in use is busy.
	KT_EXPECT_EQ(vt_ioctl(&caller, nullptr, VT_DISALLOCATE, 0), 0);
	int still = 0;
	for (int i = 0; i < MAX_NR_CONSOLES; i++)
		still += vc_cons_allocated(i);
	KT_EXPECT_EQ(still, allocated);
	KT_EXPECT_EQ(vt_ioctl(&caller, nullptr, VT_DISALLOCATE, 40), -EBUSY);

	// A terminal that exists but is not open is not in use; the state has bits for consoles
	// 0-14 only.
	tty_struct &closed = caller;
	struct {
		int free_console, query;
		u16 state;
	} cases[] = {{62, 63, 0xffff}, {20, 21, 0xffff}, {15, 16, 0xffff}, {14, 15, 0x7fff},
		     {0, 1, 0xfffd}};
	for (auto &c : cases) {
		table[c.free_console] = c.free_console == 20 ? &closed : nullptr;
		v = -1;
		KT_EXPECT_EQ(vt_ioctl(&caller, nullptr, VT_OPENQRY, (unsigned long)&v), 0);
		KT_EXPECT_EQ(v, c.query);
		st.v_state = 0;
		KT_EXPECT_EQ(vt_ioctl(&caller, nullptr, VT_GETSTATE, (unsigned long)&st), 0);
		KT_EXPECT_EQ(st.v_state, c.state);
		table[c.free_console] = &held;
	}
	kfree(table);
	kfree(ttys);
}

// The blanker's sequences on the foreground console: CSI 9;0 ] never blanks (no timer), CSI
// 9;1 ] arms the blanker for 6000 ticks, CSI 14;n ] sets the power-down delay, CSI 13 ] pokes.
KTEST(console_blank_sequences_arm_the_timer)
{
	const int saved_interval = blankinterval, saved_off = vesa_off_interval;
	auto *t = static_cast<tty_struct *>(kmalloc(sizeof(tty_struct), gfp_kernel));
	KT_EXPECT(t != nullptr);
	if (!t)
		return;
	memset(t, 0, sizeof(*t));
	t->driver_data = vt_cons[fg_console];
	auto put = [t](const char *s) { return do_con_write(t, 0, (const u8 *)s, strlen(s)); };
	KT_EXPECT_EQ(put("\033[9;0]"), 6);
	KT_EXPECT_EQ(blankinterval, 0);
	KT_EXPECT(!timer_pending(&console_timer));
	KT_EXPECT_EQ(put("\033[13]"), 5);
	KT_EXPECT(!timer_pending(&console_timer));
	unsigned long j = jiffies;
	KT_EXPECT_EQ(put("\033[9;1]"), 6);
	KT_EXPECT_EQ(blankinterval, 6000);
	KT_EXPECT(due_in(j, 6000));
	KT_EXPECT_EQ(put("\033[14;2]"), 7);
	KT_EXPECT_EQ(vesa_off_interval, 12000);
	KT_EXPECT_EQ(put("\033[14;61]"), 8);
	KT_EXPECT_EQ(vesa_off_interval, 360000);
	kfree(t);
	blankinterval = saved_interval;
	vesa_off_interval = saved_off;
	acquire_console_sem();
	poke_blanked_console();
	release_console_sem();
}
