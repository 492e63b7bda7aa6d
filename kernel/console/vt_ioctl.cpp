// The virtual-console ioctls of the console terminal driver (display mode, translation maps,
// fonts, colour maps, switching under process control, waiting, allocation and resizing) and
// the console switch itself.
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/keyboard.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/softirq.h>
#include <tavro/stubs.h>
#include <tavro/task.h>
#include <tavro/tty.h>
#include <tavro/user.h>
#include <tavro/vt_kern.h>
#include <tavro/wait.h>

// Carries out the console ioctls and the switch between consoles. A switch starts in
// change_console: if the foreground console is under process control, its process is signalled and
// the target noted in pending_switch until VT_RELDISP answers; otherwise complete_change_console
// runs at once. That redraws the screen, adjusts blanking to the new mode, signals the new
// console's process and wakes those in vt_waitactive. vt_ioctl checks rights command by command
// and passes what it does not know to the keyboard code.
u8 vt_dont_switch;

namespace {

DECLARE_WAIT_QUEUE_HEAD(vt_activate_queue);
// The scan lines last given to VT_RESIZEX serve as the default for later calls that leave them
// out.
unsigned video_scan_lines, video_font_height;
constexpr unsigned CLOCK_TICK_RATE = 1193180;

// A console is in use while its terminal exists and is open.
bool vt_in_use(int i, tty_driver *d)
{
	tty_struct *t = d->table[i];
	return t && t->count;
}

// A closed console must also stay while it is shown or holds the selection.
bool vt_busy(int i, tty_driver *d)
{
	return vt_in_use(i, d) || i == fg_console || i == sel_cons;
}

// Takes op by value, for callers that have no use for what the back end writes into it.
int font_op_user(int n, console_font_op op)
{
	return con_font_op(n, &op);
}

} // namespace

// Returns a console to text mode and automatic switching and forgets a pending switch. The switch
// code also uses it when the controlling process can no longer be signalled.
void reset_vc(int n)
{
	vt_state *vt = vt_cons[n];
	vt->mode = KD_TEXT;
	kbd_set_translated(n);
	vt->switch_mode = {VT_AUTO, 0, 0, 0, 0};
	vt->switch_pid = -1;
	vt->pending_switch = -1;
	if (!in_interrupt())
		reset_palette(n);
}

int vt_waitactive(int n)
{
	wait_queue_entry wait = wait_queue_entry::of(current);
	add_wait_queue(&vt_activate_queue, &wait);
	int r;
	for (;;) {
		// The state is set before the test: a wake-up that comes between the test and schedule
		// then makes the task runnable again and is not lost.
		current->state = TASK_INTERRUPTIBLE;
		if (n == fg_console) {
			r = 0;
			break;
		}
		if (signal_pending(current)) {
			r = -EINTR;
			break;
		}
		schedule();
	}
	remove_wait_queue(&vt_activate_queue, &wait);
	current->state = TASK_RUNNING;
	return r;
}

namespace {
void blank_for_mode(u8 mode)
{
	if (mode == KD_GRAPHICS)
		do_blank_screen(1);
	else
		unblank_screen();
}
} // namespace

void complete_change_console(int n)
{
	// Both values have to be read before redraw_screen, which makes n the foreground console.
	last_console = fg_console;
	u8 old_mode = vt_cons[fg_console]->mode;
	redraw_screen(n, 1);
	if (vt_cons[n]->mode != old_mode)
		blank_for_mode(vt_cons[n]->mode);
	vt_state *vt = vt_cons[n];
	if (vt->switch_mode.mode == VT_PROCESS &&
	    kill_proc(vt->switch_pid, vt->switch_mode.acqsig, 1) != 0) {
		reset_vc(n);
		if (vt_cons[n]->mode != old_mode)
			blank_for_mode(vt_cons[n]->mode);
	}
	wake_up_interruptible_all(&vt_activate_queue);
}

void change_console(int n)
{
	if (n == fg_console || vt_dont_switch || !vc_cons_allocated(n))
		return;
	vt_state *fg = vt_cons[fg_console];
	if (fg->switch_mode.mode == VT_PROCESS) {
		// If the signal goes out, the switch waits for the process. If not, reset_vc puts the
		// console back to text and automatic mode, so the graphics test below no longer holds it
		// back.
		if (kill_proc(fg->switch_pid, fg->switch_mode.relsig, 1) == 0) {
			fg->pending_switch = n;
			return;
		}
		reset_vc(fg_console);
	}
	if (fg->mode == KD_GRAPHICS)
		return;
	complete_change_console(n);
}

int vt_ioctl(tty_struct *tty, file *, unsigned cmd, unsigned long arg)
{
	int n = static_cast<vt_state *>(tty->driver_data)->number;
	if (!vc_cons_allocated(n))
		return -ENOIOCTLCMD;
	vt_state *vt = vt_cons[n];
	// The basic right, tested only by the commands that need it (the test marks the caller as
	// having used privilege).
	auto right = [tty] { return current->tty == tty || tty_suser(); };
	tty_driver *d = &tty->driver;

	switch (cmd) {
	case KIOCSOUND:
		if (!right())
			return -EPERM;
		// arg divides the timer clock: 1193 gives 1193180 / 1193 = 1000 Hz. Zero stops the sound,
		// and a duration of 0 leaves it on until the next call.
		kd_mksound(arg ? CLOCK_TICK_RATE / arg : 0, 0);
		return 0;
	case KDMKTONE: {
		if (!right())
			return -EPERM;
		// The upper half is in milliseconds, at 100 ticks a second: 125 ms become 12 ticks. Below
		// 10 ms there are 0 ticks, which would mean an endless tone, so the count is made 0 as
		// well.
		unsigned ticks = (arg >> 16) * 100 / 1000;
		unsigned count = ticks ? arg & 0xffff : 0;
		if (count)
			count = CLOCK_TICK_RATE / count;
		kd_mksound(count, ticks);
		return 0;
	}
	case KDSETMODE: {
		if (!right())
			return -EPERM;
		if (arg == 2 || arg == 3)
			arg = KD_TEXT;
		if (arg != KD_TEXT && arg != KD_GRAPHICS)
			return -EINVAL;
		if (vt->mode == arg)
			return 0;
		// Stored before the call below, because unblank_screen does nothing while the mode is
		// still graphics.
		vt->mode = arg;
		if (n != fg_console)
			return 0;
		acquire_console_sem();
		if (arg == KD_TEXT)
			unblank_screen();
		else
			do_blank_screen(1);
		release_console_sem();
		return 0;
	}
	case KDGETMODE: return put_user((int)vt->mode, user_ptr<int>(arg));
	case KDMAPDISP:
	case KDUNMAPDISP: return -EINVAL;
	case GIO_SCRNMAP: return con_get_trans_old(arg);
	case PIO_SCRNMAP: return right() ? con_set_trans_old(arg) : -EPERM;
	case GIO_UNISCRNMAP: return con_get_trans_new(arg);
	case PIO_UNISCRNMAP: return right() ? con_set_trans_new(arg) : -EPERM;
	case GIO_UNIMAP:
	case PIO_UNIMAP: {
		unimapdesc ud;
		if (copy_from_user(&ud, user_ptr<const void>(arg), sizeof(ud)))
			return -EFAULT;
		if (ud.entries && !access_ok(user_ptr<const void>(ud.entries), 4 * ud.entry_ct))
			return -EFAULT;
		if (cmd == GIO_UNIMAP)
			return con_get_unimap(fg_console, ud.entry_ct, arg, ud.entries);
		if (!right())
			return -EPERM;
		return con_set_unimap(fg_console, ud.entry_ct, ud.entries);
	}
	case PIO_UNIMAPCLR: {
		if (!right())
			return -EPERM;
		u8 ui[6];
		if (copy_from_user(ui, user_ptr<const void>(arg), sizeof(ui)))
			return -EFAULT;
		con_clear_unimap(fg_console);
		return 0;
	}
	case GIO_CMAP: return con_get_cmap(arg);
	case PIO_CMAP: return right() ? con_set_cmap(arg) : -EPERM;
	case GIO_FONT:
		return font_op_user(fg_console, {KD_FONT_OP_GET, 0x80000000u, 8, 32, 256, (u32)arg});
	case PIO_FONT:
		if (!right())
			return -EPERM;
		// The old call carries no height, so 0 is passed and con_font_op finds it from the glyphs.
		return font_op_user(fg_console, {KD_FONT_OP_SET, 0x80000001u, 8, 0, 256, (u32)arg});
	case GIO_FONTX:
	case PIO_FONTX: {
		consolefontdesc desc;
		if (copy_from_user(&desc, user_ptr<const void>(arg), sizeof(desc)))
			return -EFAULT;
		if (cmd == PIO_FONTX)
			return right() ? font_op_user(fg_console, {KD_FONT_OP_SET, 0x80000000u, 8,
								desc.charheight, desc.charcount,
								desc.chardata})
				    : -EPERM;
		// A variable of its own, as the height and count found by the back end go back to the
		// user.
		console_font_op op = {KD_FONT_OP_GET, 0x80000000u, 8, desc.charheight, desc.charcount,
				      desc.chardata};
		int r = con_font_op(fg_console, &op);
		if (r)
			return r;
		desc.charheight = op.height;
		desc.charcount = op.charcount;
		return copy_to_user(user_ptr<void>(arg), &desc, sizeof(desc)) ? -EFAULT : 0;
	}
	case PIO_FONTRESET: {
		if (!right())
			return -EPERM;
		console_font_op op = {KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0, 0};
		int r = con_font_op(fg_console, &op);
		if (r)
			return r;
		// The default glyphs need the default Unicode map, so it is restored too, but only once
		// the font is in place.
		con_set_default_unimap(fg_console);
		return 0;
	}
	case KDFONTOP: {
		console_font_op op;
		if (copy_from_user(&op, user_ptr<const void>(arg), sizeof(op)))
			return -EFAULT;
		if (!right() && op.op != KD_FONT_OP_GET)
			return -EPERM;
		int r = con_font_op(n, &op);
		if (r)
			return r;
		return copy_to_user(user_ptr<void>(arg), &op, sizeof(op)) ? -EFAULT : 0;
	}
	case VT_OPENQRY: {
		int i = 0;
		// Looks for a terminal that is not open; its console may still be allocated.
		while (i < MAX_NR_CONSOLES && vt_in_use(i, d))
			i++;
		return put_user(i < MAX_NR_CONSOLES ? i + 1 : 255, user_ptr<int>(arg));
	}
	case VT_GETMODE:
		return copy_to_user(user_ptr<void>(arg), &vt->switch_mode, sizeof(vt_mode)) ? -EFAULT
											     : 0;
	case VT_SETMODE: {
		if (!right())
			return -EPERM;
		vt_mode m;
		if (copy_from_user(&m, user_ptr<const void>(arg), sizeof(m)))
			return -EFAULT;
		if (m.mode != VT_AUTO && m.mode != VT_PROCESS)
			return -EINVAL;
		acquire_console_sem();
		vt->switch_mode = m;
		vt->switch_mode.frsig = 0;
		vt->switch_pid = current->pid;
		vt->pending_switch = -1;
		release_console_sem();
		return 0;
	}
	case VT_GETSTATE: {
		vt_stat st = {};
		st.v_active = fg_console + 1;
		st.v_state = 1;
		// Bit 0 is set in any case and bit i + 1 stands for console i, so 16 bits have room for
		// 15. With consoles 0 and 2 open the result is 1 + 2 + 8 = 11.
		for (int i = 0; i < 15; i++)
			if (vt_in_use(i, d))
				st.v_state |= 1 << (i + 1);
		if (put_user(st.v_active, user_ptr<u16>(arg)) ||
		    put_user(st.v_state, user_ptr<u16>(arg + 4)))
			return -EFAULT;
		return 0;
	}
	case VT_RELDISP: {
		if (!right())
			return -EPERM;
		if (vt->switch_mode.mode != VT_PROCESS)
			return -EINVAL;
		if (vt->pending_switch >= 0) {
			// Zero refuses the switch and any other value allows it. With no switch pending, only
			// VT_ACKACQ is accepted.
			if (arg == 0) {
				vt->pending_switch = -1;
				return 0;
			}
			int target = vt->pending_switch;
			vt->pending_switch = -1;
			acquire_console_sem();
			// The target may have been freed while the process was making up its mind.
			int r = vc_allocate(target);
			if (!r)
				complete_change_console(target);
			release_console_sem();
			return r;
		}
		return arg == VT_ACKACQ ? 0 : -EINVAL;
	}
	case VT_ACTIVATE: {
		if (!right())
			return -EPERM;
		if (arg == 0 || arg > MAX_NR_CONSOLES)
			return -ENXIO;
		acquire_console_sem();
		// Has to exist first, as console_callback ignores a switch to a missing console. The
		// switch itself comes later; VT_WAITACTIVE waits for it.
		int r = vc_allocate(arg - 1);
		release_console_sem();
		if (r)
			return r;
		set_console(arg - 1);
		return 0;
	}
	case VT_WAITACTIVE:
		if (!right())
			return -EPERM;
		if (arg == 0 || arg > MAX_NR_CONSOLES)
			return -ENXIO;
		return vt_waitactive(arg - 1);
	case VT_DISALLOCATE:
		if (arg > MAX_NR_CONSOLES)
			return -ENXIO;
		if (arg == 0) {
			for (int i = 1; i < MAX_NR_CONSOLES; i++)
				if (!vt_busy(i, d))
					vc_disallocate(i);
			return 0;
		}
		if (vt_busy(arg - 1, d))
			return -EBUSY;
		// Console 0 is never freed: the request succeeds without doing anything, and the loop
		// above starts at 1.
		if (arg > 1)
			vc_disallocate(arg - 1);
		return 0;
	case VT_RESIZE: {
		if (!right())
			return -EPERM;
		vt_sizes s;
		if (copy_from_user(&s, user_ptr<const void>(arg), sizeof(s)))
			return -EFAULT;
		acquire_console_sem();
		int r = vc_resize(s.v_rows, s.v_cols, 0, MAX_NR_CONSOLES - 1);
		release_console_sem();
		return r;
	}
	case VT_RESIZEX: {
		if (!right())
			return -EPERM;
		vt_consize s;
		if (copy_from_user(&s, user_ptr<const void>(arg), sizeof(s)))
			return -EFAULT;
		unsigned vlin = s.v_vlin ? s.v_vlin : video_scan_lines;
		// Rows follow from scan lines and character height, 400 / 16 = 25, and must agree with a
		// row count given as well. Columns are treated the same way, 720 / 9 = 80.
		if (s.v_clin) {
			unsigned rows = vlin / s.v_clin;
			if (!s.v_rows)
				s.v_rows = rows;
			else if (s.v_rows != rows)
				return -EINVAL;
		}
		if (s.v_vcol && s.v_ccol) {
			unsigned cols = s.v_vcol / s.v_ccol;
			if (!s.v_cols)
				s.v_cols = cols;
			else if (s.v_cols != cols)
				return -EINVAL;
		}
		if (s.v_clin > 32)
			return -EINVAL;
		// Remembered only after all the checks, so a refused request leaves the earlier values.
		if (s.v_vlin)
			video_scan_lines = s.v_vlin;
		if (s.v_clin)
			video_font_height = s.v_clin;
		acquire_console_sem();
		int r = vc_resize(s.v_rows, s.v_cols, 0, MAX_NR_CONSOLES - 1);
		release_console_sem();
		return r;
	}
	case VT_LOCKSWITCH:
	case VT_UNLOCKSWITCH:
		// Owning the terminal is not enough here, since the lock affects every console. It stops
		// new switches in change_console; one already pending can still be completed by
		// VT_RELDISP.
		if (!tty_suser())
			return -EPERM;
		vt_dont_switch = cmd == VT_LOCKSWITCH;
		return 0;
	default: return vt_kbd_ioctl(tty, n, cmd, arg);
	}
}
