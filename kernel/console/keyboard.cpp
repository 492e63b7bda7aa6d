// The keyboard core: key events from the producer (the button scanner) become bytes for the
// foreground console's terminal, console switches, lock and LED changes and special functions.
#include <asm/irqflags.h>
#include <asm/memory.h>
#include <asm/traps.h>
#include <tavro/cred.h>
#include <tavro/kernel.h>
#include <tavro/keyboard.h>
#include <tavro/printk.h>
#include <tavro/random.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/softirq.h>
#include <tavro/tqueue.h>
#include <tavro/tty.h>
#include <tavro/vt_kern.h>
#include <tavro/wait.h>

// Turns each scan code into bytes for the foreground console's terminal, or into an action such as
// a console switch. handle_scancode records the key as down or up, picks a key map from the
// modifier state and calls the handler for the symbol's type, and the handlers send their bytes
// through put_queue or puts_queue. The handlers share the current record, terminal and repeat
// flag, which handle_scancode sets afresh for every event before calling them. LED changes are
// recorded in a console's record and reach the hardware later, when the keyboard tasklet runs.
kbd_struct kbd_table[KBD_CONSOLES];
// The table is indexed by console numbers such as fg_console.
static_assert(KBD_CONSOLES == MAX_NR_CONSOLES);
// Bit n is set while k_down[n] is non-zero. It forms part of the index into key_maps.
int shift_state;
// The process to signal from spawn_console, and the signal; a spawnpid of 0 means nobody has
// asked.
int spawnpid, spawnsig;
// Largest value for each key type, in the order of the KT_ constants. The limits match the
// handlers' tables: KT_SPEC stops at 19 for the 20 entries of spec_fn_table, and KT_DEAD at 5 for
// the 6 of ret_diacr.
const u8 max_vals[NR_TYPES] = {255, 255, 19, 19, 5, 255, 3, 8, 255, 25, 7, 255, 7, 255};

namespace {

// Key types.
enum {
	// The order is fixed: the type is the high byte of a symbol less 0xf0, and it indexes both
	// key_handler and max_vals.
	KT_LATIN, KT_FN, KT_SPEC, KT_PAD, KT_DEAD, KT_CONS, KT_CUR, KT_SHIFT,
	KT_META, KT_ASCII, KT_LOCK, KT_LETTER, KT_SLOCK, KT_DEAD2,
};
constexpr int KVAL_SHIFT = 0, KVAL_CAPSSHIFT = 8;
// Function strings the keypad uses with num lock off.
enum { FN_FIND = 20, FN_INSERT = 21, FN_REMOVE = 22, FN_SELECT = 23, FN_PRIOR = 24, FN_NEXT = 25 };
constexpr u8 RELEASE = 0x80;

kbd_struct *kbd = &kbd_table[0]; // the foreground console's record
tty_struct *tty;                 // its terminal while open
tty_struct **ttytab;             // the console driver's terminals
// One bit per key code, set while the key is held.
u32 key_down[256 / 32];
// How many held keys give each modifier, so that two Shift keys can overlap. Index 8 is unused by
// do_shift, which turns KVAL_CAPSSHIFT into KVAL_SHIFT first.
u8 k_down[9];
// Non-zero while the event being handled is a repeat of a key already down.
int rep;
// The accent waiting for its base character, 0 if none.
int diacr;
bool dead_key_next;
// The number being typed with a modifier held, -1 if none; 0 is a valid number.
int npadch = -1;
u8 ledstate = 0xff; // so that the first tasklet run applies a value
u8 ledioctl;
struct ledptr {
	unsigned *addr;
	unsigned mask;
	bool valid;
} ledptrs[3];
void (*kbd_ledfunc)(unsigned leds);
pt_regs *kbd_pt_regs; // never recorded on this system: show_ptregs prints nothing
DECLARE_WAIT_QUEUE_HEAD(keypress_wait);

void kbd_bh(unsigned long);
// Starts disabled, so LED requests made before kbd_init has finished wait until it enables the
// tasklet.
DECLARE_TASKLET_DISABLED(keyboard_tasklet, kbd_bh, 0);

const u8 ret_diacr[6] = {'`', '\'', '^', '~', '"', ','};
const char pad_chars[] = "0123456789+-*/\r,.?()";
// Final letters of the keypad's application-mode sequences, indexed like pad_chars; both have 20
// characters to match the limit in max_vals.
const char app_map[] = "pqrstuvwxylSRQMnnmPQ";
// Down, left, right, up: the order in which do_pad passes 0 to 3 for keypad 2, 4, 6 and 8.
const char cur_chars[] = "BDCA";

bool flag(int bit)
{
	return kbd->modeflags & (1u << bit);
}
bool led(int bit)
{
	return kbd->ledflagstate & (1u << bit);
}

// A 16-bit value needs at most three bytes: 0x20ac becomes e2 82 ac.
void to_utf8(u16 c)
{
	if (c < 0x80) {
		put_queue(c);
	} else if (c < 0x800) {
		put_queue(0xc0 | (c >> 6));
		put_queue(0x80 | (c & 0x3f));
	} else {
		put_queue(0xe0 | (c >> 12));
		put_queue(0x80 | ((c >> 6) & 0x3f));
		put_queue(0x80 | (c & 0x3f));
	}
}

// Sends ESC O key in application mode and ESC [ key otherwise. The static buffer's last byte stays
// 0 and ends the string.
void applkey(int key, bool mode)
{
	static char buf[4] = {'\033', 0, 0, 0};
	buf[1] = mode ? 'O' : '[';
	buf[2] = key;
	puts_queue(buf);
}

// --- the key types' handlers (value, release flag) -----------------------------------------

int handle_diacr(int ch)
{
	int d = diacr;
	diacr = 0;
	for (unsigned i = 0; i < accent_table_size; i++)
		if (accent_table[i].diacr == d && accent_table[i].base == ch)
			return accent_table[i].result;
	if (ch == ' ' || ch == d)
		return d;
	put_queue(d);
	return ch;
}

void do_self(u8 value, u8 up)
{
	if (up)
		return;
	int ch = value;
	if (diacr)
		ch = handle_diacr(ch);
	// After compose, this character isn't sent but becomes the pending accent for the next one.
	if (dead_key_next) {
		dead_key_next = false;
		diacr = ch;
		return;
	}
	put_queue(ch);
}

void do_dead2(u8 value, u8 up)
{
	if (up)
		return;
	// A second accent is first combined with the pending one, and the result stays pending.
	diacr = diacr ? handle_diacr(value) : value;
}

void do_dead(u8 value, u8 up)
{
	do_dead2(ret_diacr[value], up);
}

void do_fn(u8 value, u8 up)
{
	if (up)
		return;
	if (func_table[value])
		puts_queue(func_table[value]);
}

void do_cur(u8 value, u8 up)
{
	if (up)
		return;
	applkey(cur_chars[value], flag(KBD_FLAG_CURSOR_APP));
}

void do_pad(u8 value, u8 up)
{
	if (up)
		return;
	// Holding Shift gets past application mode to the digits or cursor functions below.
	if (flag(KBD_FLAG_APP_KEYPAD) && !k_down[KVAL_SHIFT]) {
		applkey(app_map[value], true);
		return;
	}
	// With num lock off, keys 0 to 9, comma and period act as cursor and editing keys. The other
	// values match no case and fall through to pad_chars.
	if (!led(VC_NUMLOCK)) {
		switch (value) {
		case 15: // keypad comma
		case 16: do_fn(FN_REMOVE, 0); return; // keypad period
		case 0: do_fn(FN_INSERT, 0); return;
		case 1: do_fn(FN_SELECT, 0); return;
		case 2: do_cur(0, 0); return;
		case 3: do_fn(FN_NEXT, 0); return;
		case 4: do_cur(1, 0); return;
		case 5: applkey('G', flag(KBD_FLAG_APP_KEYPAD)); return;
		case 6: do_cur(2, 0); return;
		case 7: do_fn(FN_FIND, 0); return;
		case 8: do_cur(3, 0); return;
		case 9: do_fn(FN_PRIOR, 0); return;
		}
	}
	put_queue(pad_chars[value]);
	if (value == 14 && flag(KBD_FLAG_CRLF))
		put_queue(10);
}

void do_cons(u8 value, u8 up)
{
	if (up)
		return;
	set_console(value);
}

// With both Shift keys down the count is 2, so releasing one leaves Shift active. Repeats return
// early, as counting them would leave the modifier stuck after release.
void do_shift(u8 value, u8 up)
{
	int old_state = shift_state;
	if (rep)
		return;
	if (value == KVAL_CAPSSHIFT) {
		value = KVAL_SHIFT;
		if (!up)
			kbd->ledflagstate &= ~(1u << VC_CAPSLOCK);
	}
	if (up) {
		// Stops at zero: a u8 that wrapped to 255 would keep the modifier on.
		if (k_down[value])
			k_down[value]--;
	} else {
		k_down[value]++;
	}
	if (k_down[value])
		shift_state |= 1 << value;
	else
		shift_state &= ~(1 << value);
	// Releasing the modifier held for number entry sends the number.
	if (up && shift_state != old_state && npadch != -1) {
		// The number 233 is sent as c3 a9 in Unicode mode and as the single byte e9 otherwise.
		if (kbd->kbdmode == VC_UNICODE)
			to_utf8(npadch & 0xffff);
		else
			put_queue(npadch & 0xff);
		npadch = -1;
	}
}

void do_meta(u8 value, u8 up)
{
	if (up)
		return;
	// For 'a' this sends ESC a with the flag set, and the single byte 0xe1 without it.
	if (flag(KBD_FLAG_META)) {
		put_queue('\033');
		put_queue(value);
	} else {
		put_queue(value | 0x80);
	}
}

// Values 0 to 9 are decimal digits and 10 to 25 hexadecimal ones, so value 20 adds digit 10 in
// base 16. do_shift sends the number when a modifier is released.
void do_ascii(u8 value, u8 up)
{
	if (up)
		return;
	int base = 10, digit = value;
	if (value >= 10) {
		base = 16;
		digit = value - 10;
	}
	npadch = npadch == -1 ? digit : npadch * base + digit;
}

void do_lock(u8 value, u8 up)
{
	if (up || rep)
		return;
	kbd->lockstate ^= 1u << value;
}

// A sticky modifier acts as held while down and also latches for the next key. If the latched
// combination has no map, just the newest modifier is kept.
void do_slock(u8 value, u8 up)
{
	do_shift(value, up);
	if (up || rep)
		return;
	kbd->slockstate ^= 1u << value;
	if (!key_maps[kbd->lockstate ^ kbd->slockstate])
		kbd->slockstate = 1u << value;
}

// handle_scancode turns KT_LETTER into KT_LATIN before dispatch, so this entry fills a slot that
// isn't reached.
void do_lowercase(u8, u8)
{
	printk(KERN_ERR "keyboard: do_lowercase was called - impossible\n");
}

void do_ignore(u8, u8) {}

// --- special functions (on a press only) -----------------------------------------------------

void do_null()
{
	compute_shiftstate();
}

void enter()
{
	// An accent still waiting is sent before the line ends, so it can't attach to the next line's
	// first character.
	if (diacr) {
		put_queue(diacr);
		diacr = 0;
	}
	put_queue(13);
	if (flag(KBD_FLAG_CRLF))
		put_queue(10);
}

void show_ptregs()
{
	if (kbd_pt_regs)
		show_regs(kbd_pt_regs);
}

void do_show_mem()
{
	show_mem();
}

void do_show_state()
{
	show_state();
}

void send_intr()
{
	if (!tty)
		return;
	if (tty->flip.count < TTY_FLIPBUF_SIZE)
		tty_insert_flip_char(tty, 0, TTY_BREAK);
	schedule_task(&tty->flip.tqueue);
}

void lastcons()
{
	set_console(last_console);
}

void caps_toggle()
{
	if (!rep)
		kbd->ledflagstate ^= 1u << VC_CAPSLOCK;
}

void caps_on()
{
	if (!rep)
		kbd->ledflagstate |= 1u << VC_CAPSLOCK;
}

void bare_num()
{
	if (!rep)
		kbd->ledflagstate ^= 1u << VC_NUMLOCK;
}

void num()
{
	if (flag(KBD_FLAG_APP_KEYPAD))
		applkey('P', true);
	else
		bare_num();
}

void hold()
{
	if (rep || !tty)
		return;
	// The console driver's stop and start set and clear the scroll-lock LED flag.
	if (tty->ctrl & TTY_STOPPED)
		start_tty(tty);
	else
		stop_tty(tty);
}

void scroll_forw()
{
	scrollfront(0);
}

void scroll_back()
{
	scrollback(0);
}

void boot_it()
{
	ctrl_alt_del();
}

void compose()
{
	dead_key_next = true;
}

void SAK()
{
	if (tty)
		do_SAK(tty);
	reset_vc(fg_console);
}

// The next allocated console from the foreground one in the direction step, wrapping; the
// foreground console itself when no other is allocated.
void step_console(int step)
{
	int i = fg_console;
	for (;;) {
		// Adding the console count keeps the left side of % from going negative when stepping back
		// from console 0.
		i = (i + step + MAX_NR_CONSOLES) % MAX_NR_CONSOLES;
		if (i == fg_console || vc_cons_allocated(i))
			break;
	}
	set_console(i);
}

void decr_console()
{
	step_console(-1);
}

void incr_console()
{
	step_console(1);
}

void spawn_console()
{
	// If the signal can't be sent, the process is forgotten and later presses do nothing until
	// another registers.
	if (spawnpid && kill_proc(spawnpid, spawnsig, 1))
		spawnpid = 0;
}

using spec_fn = void (*)();
// Indexed by the value of a KT_SPEC symbol, so the positions are part of the key-map format.
// Position 15 must remain SAK: do_spec and set_entry single out that number.
const spec_fn spec_fn_table[20] = {
	do_null,     enter,        show_ptregs,  do_show_mem,   do_show_state,
	send_intr,   lastcons,     caps_toggle,  num,           hold,
	scroll_forw, scroll_back,  boot_it,      caps_on,       compose,
	SAK,         decr_console, incr_console, spawn_console, bare_num,
};

void do_spec(u8 value, u8 up)
{
	if (up || value >= 20)
		return;
	// In the raw modes the program handles the keys itself; SAK alone still works.
	if ((kbd->kbdmode == VC_RAW || kbd->kbdmode == VC_MEDIUMRAW) && value != 15)
		return;
	spec_fn_table[value]();
}

using key_fn = void (*)(u8 value, u8 up);
// Has 16 entries because the high byte of a typed symbol runs from 0xf0 to 0xff.
const key_fn key_handler[16] = {
	do_self,  do_fn,    do_spec,  do_pad,       do_dead,  do_cons,  do_cur,    do_shift,
	do_meta,  do_ascii, do_lock,  do_lowercase, do_slock, do_dead2, do_ignore, do_ignore,
};

// The key-down set changes as one critical section each: the ioctl path reads it too.
bool key_test_and_set(u8 k)
{
	irq_guard g;
	bool was = key_down[k / 32] & (1u << (k % 32));
	key_down[k / 32] |= 1u << (k % 32);
	return was;
}

bool key_test_and_clear(u8 k)
{
	irq_guard g;
	bool was = key_down[k / 32] & (1u << (k % 32));
	key_down[k / 32] &= ~(1u << (k % 32));
	return was;
}

// Works out the foreground console's LEDs and touches the hardware only on a change. In
// LED_SHOW_MEM mode each registered memory word overrides its own LED, and the others keep their
// flags.
void kbd_bh(unsigned long)
{
	const kbd_struct &k = kbd_table[fg_console];
	u8 leds;
	if (k.ledmode == LED_SHOW_IOCTL) {
		leds = ledioctl;
	} else {
		leds = k.ledflagstate;
		if (k.ledmode == LED_SHOW_MEM)
			for (int i = 0; i < 3; i++)
				if (ledptrs[i].valid) {
					if (*ledptrs[i].addr & ledptrs[i].mask)
						leds |= 1u << i;
					else
						leds &= ~(1u << i);
				}
	}
	if (leds != ledstate) {
		ledstate = leds;
		kbd_leds(leds);
		if (kbd_ledfunc)
			kbd_ledfunc(leds);
	}
}

} // namespace

// Sleepers are woken even when no terminal is open. A byte that finds the flip buffer full is
// dropped, but the task that empties the buffer is still scheduled.
void put_queue(int ch)
{
	wake_up_all(&keypress_wait);
	if (tty) {
		if (tty->flip.count < TTY_FLIPBUF_SIZE)
			tty_insert_flip_char(tty, ch, TTY_NORMAL);
		schedule_task(&tty->flip.tqueue);
	}
}

void puts_queue(const char *s)
{
	wake_up_all(&keypress_wait);
	if (!tty)
		return;
	for (; *s; s++)
		if (tty->flip.count < TTY_FLIPBUF_SIZE)
			tty_insert_flip_char(tty, *s, TTY_NORMAL);
	schedule_task(&tty->flip.tqueue);
}

// Handles one key event from start to finish. Every path ends at out, so even a dropped key
// unblanks the screen.
void handle_scancode(u8 scancode, int down)
{
	u8 up = down ? 0 : RELEASE;
	add_keyboard_randomness(scancode | up);
	// Looked up on every event, since the foreground console may have changed since the last one.
	tty = ttytab ? ttytab[fg_console] : nullptr;
	if (tty && !tty->driver_data)
		tty = nullptr; // the console is not open
	kbd = &kbd_table[fg_console];
	bool raw = kbd->kbdmode == VC_RAW;
	if (raw)
		put_queue(scancode | up); // the rest still runs, so that the key-down set stays right

	u8 keycode;
	if (!kbd_translate(scancode, &keycode, raw))
		goto out;
	if (up) {
		rep = 0;
		// A release for a key not marked as down goes to kbd_unexpected_up, whose result replaces
		// the release flag.
		if (!key_test_and_clear(keycode))
			up = kbd_unexpected_up(keycode);
	} else {
		rep = key_test_and_set(keycode);
	}
	if (kbd->kbdmode == VC_MEDIUMRAW) {
		// Key code 30 is sent as 30 when pressed and 158 when released.
		put_queue(keycode + up);
		raw = true;
	}
	// A repeat is dropped while the terminal has echo off and its output is not yet drained.
	if (rep && (!(kbd->modeflags & (1u << KBD_FLAG_REPEAT)) || !tty ||
		    (!(tty->termios->c_lflag & ECHO) && tty->driver.chars_in_buffer &&
		     tty->driver.chars_in_buffer(tty))))
		goto out;
	{
		// Held and latched modifiers add up, and locked ones invert: Shift held while bit 0 is
		// locked gives 0, the plain map.
		int shift_final = ((shift_state | kbd->slockstate) ^ kbd->lockstate) & 0xff;
		u16 *map = key_maps[shift_final];
		// No map for this combination: the key is dropped, and the modifiers are rebuilt so that a
		// stale state can't block later keys.
		if (!map) {
			compute_shiftstate();
			kbd->slockstate = 0;
			goto out;
		}
		// The maps have 128 entries; this producer sends no larger code, another might.
		if (keycode >= NR_KEYS)
			goto out;
		u16 sym = map[keycode];
		// Symbols from 0xf000 up carry a type and a value; lower ones are plain Unicode
		// characters.
		if (sym >= 0xf000) {
			int type = (sym >> 8) - 0xf0;
			// In the raw modes modifiers still reach their handler to keep the counts right, and
			// special keys do so for SAK.
			if (raw && type != KT_SPEC && type != KT_SHIFT)
				goto out;
			if (type == KT_LETTER) {
				type = KT_LATIN;
				// Caps lock acts as Shift for letters.
				if (led(VC_CAPSLOCK) && key_maps[shift_final ^ 1])
					sym = key_maps[shift_final ^ 1][keycode];
			}
			key_handler[type](sym & 0xff, up);
			// A latched modifier lasts until the next typed symbol that isn't itself a sticky
			// modifier.
			if (type != KT_SLOCK)
				kbd->slockstate = 0;
		} else if (!up && !raw) {
			to_utf8(sym);
		}
	}
out:
	// Every key event unblanks the screen.
	do_poke_blanked_console = 1;
	schedule_console_callback();
}

// Rebuilds the counts and shift_state from the keys held now, looking each one up in the plain
// map. That map can't be removed by set_entry, so it is used without a null check.
void compute_shiftstate()
{
	shift_state = 0;
	for (u8 &c : k_down)
		c = 0;
	for (int w = 0; w < 256 / 32; w++) {
		if (!key_down[w])
			continue;
		for (int b = 0; b < 32; b++) {
			int k = w * 32 + b;
			if (!(key_down[w] & (1u << b)) || k >= NR_KEYS)
				continue;
			u16 sym = key_maps[0][k];
			if (sym < 0xf000)
				continue;
			int type = (sym >> 8) - 0xf0;
			if (type != KT_SHIFT && type != KT_SLOCK)
				continue;
			int val = sym & 0xff;
			// Same mapping as in do_shift, so that the later release lowers the count raised here.
			if (val == KVAL_CAPSSHIFT)
				val = KVAL_SHIFT;
			k_down[val]++;
			shift_state |= 1 << val;
		}
	}
}

// --- the records as the console and the ioctls see them ------------------------------------

void kbd_set_mode_flag(int n, int bit, bool on)
{
	if (on)
		kbd_table[n].modeflags |= 1u << bit;
	else
		kbd_table[n].modeflags &= ~(1u << bit);
}

bool kbd_mode_flag(int n, int bit)
{
	return kbd_table[n].modeflags & (1u << bit);
}

void kbd_reset_for_terminal(int n)
{
	kbd_struct &k = kbd_table[n];
	// The Meta setting survives a terminal reset, key repeat is switched on and the other mode
	// flags are cleared.
	k.modeflags = (k.modeflags & (1u << KBD_FLAG_META)) | (1u << KBD_FLAG_REPEAT);
	k.lockstate = 0;
	k.slockstate = 0;
	k.ledmode = LED_SHOW_FLAGS;
	k.ledflagstate = k.default_ledflagstate;
	kbd_schedule_leds();
}

void kbd_set_translated(int n)
{
	kbd_table[n].kbdmode = VC_XLATE;
}

void kbd_set_scroll_led(int n, bool on)
{
	if (on)
		kbd_table[n].ledflagstate |= 1u << VC_SCROLLOCK;
	else
		kbd_table[n].ledflagstate &= ~(1u << VC_SCROLLOCK);
	kbd_schedule_leds();
}

// Values 0 to 7 show those LEDs directly; a larger one returns the console to its own flags.
// ledioctl is shared by all consoles, while the mode belongs to console n.
void setledstate(int n, unsigned value)
{
	if (value < 8) {
		ledioctl = value;
		kbd_table[n].ledmode = LED_SHOW_IOCTL;
	} else {
		kbd_table[n].ledmode = LED_SHOW_FLAGS;
	}
	kbd_schedule_leds();
}

unsigned char getledstate()
{
	return ledstate;
}

// kbd_bh reads through addr whenever it runs in this mode, so the word must stay valid while
// registered. A led of 3 or more leaves the mode but keeps the registrations.
void register_leds(int n, unsigned led, unsigned *addr, unsigned mask)
{
	if (led < 3) {
		ledptrs[led] = {addr, mask, true};
		kbd_table[n].ledmode = LED_SHOW_MEM;
	} else {
		kbd_table[n].ledmode = LED_SHOW_FLAGS;
	}
}

// Requests made before the tasklet has run are merged into one run.
void kbd_schedule_leds()
{
	tasklet_schedule(&keyboard_tasklet);
}

// Woken by the next byte or string queued, even with no terminal open.
int keyboard_wait_for_keypress(console *)
{
	sleep_on(&keypress_wait);
	return 0;
}

void kbd_init()
{
	for (kbd_struct &k : kbd_table) {
		k = {};
		k.kbdmode = VC_XLATE;
		k.modeflags = (1u << KBD_FLAG_REPEAT) | (1u << KBD_FLAG_META);
	}
	// Fetched before kbd_init_hw, so that events arriving once the hardware is set up find the
	// terminals. Without a driver ttytab stays null and keys have no terminal.
	tty_driver *d = get_tty_driver(MKDEV(TTY_MAJOR, 1));
	ttytab = d ? d->table : nullptr;
	kbd_init_hw();
	tasklet_enable(&keyboard_tasklet);
	kbd_schedule_leds();
}
