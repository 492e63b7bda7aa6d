// The keyboard's VT ioctls: keyboard modes, key-map entries, function-key strings, the accent
// table, key codes, LEDs, the Meta mode, the spawn signal and the repeat-rate hook, with the
// sound hook the console's bell and the tone ioctls call.
#include <abi/vt.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/keyboard.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/tty.h>
#include <tavro/user.h>

namespace {

// The device has no tone generator and no key-repeat controller.
void _kd_mksound(unsigned, unsigned) {}
int _kbd_rate(kbd_repeat *)
{
	return -EINVAL;
}

constexpr u8 KEYBOARD_TYPE = 2;
// These are in the form user space sees, before the XOR with 0xf000. K_SAK is type 2, value 15,
// the slot of SAK in spec_fn_table. K_NOSUCHMAP is type 2, value 127, above the limit of 19 in
// max_vals, so it can't be taken for a real entry.
constexpr u16 K_NOSUCHMAP = 0x027F, K_HOLE_VALUE = 0x0200, K_SAK = 0x020F;
// Must keep the value KT_SHIFT has in the key-type enum of keyboard.cpp.
constexpr int KT_SHIFT = 7;
constexpr unsigned NSIG = 128, SIGKILL_NR = 9;

constexpr unsigned KBDIACRS_SIZE = sizeof(kbdiacrs);
// set_accents sizes its temporary table by MAX_DIACR but checks the user range by the size of
// kbdiacrs, so the two must agree.
static_assert(MAX_DIACR == sizeof(kbdiacrs::kbdiacr) / sizeof(kbdiacr));

// The entry is returned in the kb_value field, two bytes into the caller's structure. A missing
// map is no error: index 0 reports K_NOSUCHMAP and other indexes report a hole.
int get_entry(const kbd_struct &kbd, unsigned long arg)
{
	kbentry e;
	if (copy_from_user(&e, user_ptr<const void>(arg), sizeof(e)))
		return -EFAULT;
	if (e.kb_index >= NR_KEYS)
		return -EINVAL;
	u16 v;
	if (const u16 *map = key_maps[e.kb_table]) {
		// Maps hold typed symbols with 0xf000 flipped in: a stored 0xfb61 is reported as 0x0b61,
		// type 11, value 0x61.
		v = map[e.kb_index] ^ 0xf000;
		// A stored Unicode value such as 0x20ac comes out as 0xd0ac, whose high byte is no key
		// type. Outside Unicode mode it is shown as a hole.
		if (kbd.kbdmode != VC_UNICODE && (v >> 8) >= NR_TYPES)
			v = K_HOLE_VALUE;
	} else {
		v = e.kb_index ? K_HOLE_VALUE : K_NOSUCHMAP;
	}
	return put_user(v, user_ptr<u16>(arg + 2));
}

// Writes one entry, creating the map on first use. Index 0 with K_NOSUCHMAP removes the map
// instead.
int set_entry(const kbd_struct &kbd, unsigned long arg)
{
	kbentry e;
	if (copy_from_user(&e, user_ptr<const void>(arg), sizeof(e)))
		return -EFAULT;
	unsigned s = e.kb_table, i = e.kb_index, v = e.kb_value;
	if (i >= NR_KEYS)
		return -EINVAL;
	if (i == 0 && v == K_NOSUCHMAP) {
		// Removes the map; the plain map stays.
		u16 *map = key_maps[s];
		if (s && map) {
			key_maps[s] = nullptr;
			// K_ALLOCATED in entry 0 marks a map that came from kmalloc below. A map without the
			// mark is unlinked but must not be passed to kfree.
			if (map[0] == K_ALLOCATED) {
				kfree(map);
				keymap_count--;
			}
		}
		return 0;
	}
	// Typed symbols are limited by max_vals because the handlers index their tables with the value
	// unchecked. For example, 0x0413 is refused: type 4 allows values up to 5.
	if ((v >> 8) < NR_TYPES) {
		if ((v & 0xff) > max_vals[v >> 8])
			return -EINVAL;
	} else if (kbd.kbdmode != VC_UNICODE) {
		return -EINVAL;
	}
	if (i == 0) // entry 0 of a map is its mark: only the arguments are checked
		return 0;
	u16 *map = key_maps[s];
	if (!map) {
		if (keymap_count >= MAX_NR_KEYMAPS && !capable(CAP_SYS_RESOURCE))
			return -EPERM;
		map = static_cast<u16 *>(kmalloc(NR_KEYS * sizeof(u16), gfp_kernel));
		if (!map)
			return -ENOMEM;
		map[0] = K_ALLOCATED;
		// The new map is filled with holes before it is published in key_maps, since a key event
		// may look it up from then on.
		for (int j = 1; j < NR_KEYS; j++)
			map[j] = K_HOLE;
		key_maps[s] = map;
		keymap_count++;
	}
	unsigned ov = map[i] ^ 0xf000;
	if (v == ov)
		return 0;
	// Both adding and overwriting the secure attention key need privilege. An unchanged value has
	// already returned, so rewriting the same entry needs none.
	if ((ov == K_SAK || v == K_SAK) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	map[i] = v ^ 0xf000;
	// compute_shiftstate reads modifiers from the plain map, so a Shift entry gained or lost there
	// makes the held-key counts stale.
	if (!s && ((ov >> 8) == KT_SHIFT || (v >> 8) == KT_SHIFT))
		compute_shiftstate();
	return 0;
}

// A function without a string yields an empty one. A string too long for kb_string is still copied
// out, cut and terminated, but the call returns -EOVERFLOW.
int get_string(unsigned long arg)
{
	// The structure is put on the heap to spare the kernel stack, and both outcomes reach the
	// kfree at the end.
	auto *kbs = static_cast<kbsentry *>(kmalloc(sizeof(kbsentry), gfp_kernel));
	if (!kbs)
		return -ENOMEM;
	int r = 0;
	if (copy_from_user(kbs, user_ptr<const void>(arg), sizeof(*kbs))) {
		r = -EFAULT;
	} else {
		const char *p = func_table[kbs->kb_func];
		size_t len = 0;
		if (p)
			while (p[len] && len < sizeof(kbs->kb_string) - 1) {
				kbs->kb_string[len] = p[len];
				len++;
			}
		kbs->kb_string[len] = 0;
		if (copy_to_user(user_ptr<void>(arg + 1), kbs->kb_string, len + 1))
			r = -EFAULT;
		else if (p && p[len])
			r = -EOVERFLOW;
	}
	kfree(kbs);
	return r;
}

// The strings are packed in number order in one buffer; a longer string moves the ones after
// it up, into a larger buffer when the free tail is too short.
int set_string(int i, const char *s)
{
	// first_free is the end of the used part, and j is the next function that has a string, so fj
	// is where the text after string i begins.
	char *q = func_table[i];
	char *first_free = funcbufptr + (funcbufsize - funcbufleft);
	int j = i + 1;
	while (j < MAX_NR_FUNC && !func_table[j])
		j++;
	char *fj = j < MAX_NR_FUNC ? func_table[j] : first_free;
	// Change in used bytes. Replacing "abc" by "hello" gives -3 + 5 = 2, the terminator being
	// there already; a new "hello" needs 1 + 5 = 6.
	int delta = (q ? -(int)strlen(q) : 1) + (int)strlen(s);
	if (delta <= funcbufleft) {
		if (j < MAX_NR_FUNC) {
			memmove(fj + delta, fj, first_free - fj);
			for (int k = j; k < MAX_NR_FUNC; k++)
				if (func_table[k])
					func_table[k] += delta;
		}
		// fj still holds the old start of the following string, which is now the gap that was
		// opened for this one.
		if (!q)
			func_table[i] = fj;
		funcbufleft -= delta;
	} else {
		int size = 256;
		// Doubles from 256 until the used bytes plus delta fit: 500 used and a delta of 20 give
		// 1024.
		while (size < funcbufsize - funcbufleft + delta)
			size <<= 1;
		auto *fnw = static_cast<char *>(kmalloc(size, gfp_kernel));
		if (!fnw)
			return -ENOMEM;
		if (!q)
			func_table[i] = fj;
		if (fj > funcbufptr)
			memmove(fnw, funcbufptr, fj - funcbufptr);
		// Strings before j keep their offsets in the new buffer, while those from j on also shift
		// by delta. Entry i is below j, so it is relocated here as well.
		for (int k = 0; k < j; k++)
			if (func_table[k])
				func_table[k] = fnw + (func_table[k] - funcbufptr);
		if (first_free > fj) {
			memmove(fnw + (fj - funcbufptr) + delta, fj, first_free - fj);
			for (int k = j; k < MAX_NR_FUNC; k++)
				if (func_table[k])
					func_table[k] = fnw + (func_table[k] - funcbufptr) + delta;
		}
		// The initial func_buf was not allocated, so it must not be freed.
		if (funcbufptr != func_buf)
			kfree(funcbufptr);
		funcbufptr = fnw;
		// New free space is the new size less the new used bytes. From size 512 with 12 free, a
		// delta of 20 and a size of 1024 leave 12 - 20 + 1024 - 512 = 504.
		funcbufleft = funcbufleft - delta + size - funcbufsize;
		funcbufsize = size;
	}
	strcpy(func_table[i], s);
	return 0;
}

int set_string_user(unsigned long arg)
{
	auto *kbs = static_cast<kbsentry *>(kmalloc(sizeof(kbsentry), gfp_kernel));
	if (!kbs)
		return -ENOMEM;
	int r;
	if (copy_from_user(kbs, user_ptr<const void>(arg), sizeof(*kbs))) {
		r = -EFAULT;
	} else {
		// Forces a terminator, as set_string measures the text with strlen.
		kbs->kb_string[sizeof(kbs->kb_string) - 1] = 0;
		r = set_string(kbs->kb_func, kbs->kb_string);
	}
	kfree(kbs);
	return r;
}

int get_accents(unsigned long arg)
{
	// One check covers the whole structure, which is why the unchecked __put_user and
	// __copy_to_user may follow.
	if (!access_ok(user_ptr<void>(arg), KBDIACRS_SIZE))
		return -EFAULT;
	if (__put_user(accent_table_size, user_ptr<unsigned>(arg)) ||
	    __copy_to_user(user_ptr<void>(arg + 4), accent_table,
			   accent_table_size * sizeof(kbdiacr)))
		return -EFAULT;
	return 0;
}

// The table is replaced whole or not at all: the keyboard's timer reads it, and a copy that
// faults half-way must not leave the new size over old or half-copied rows.
int set_accents(unsigned long arg)
{
	if (!access_ok(user_ptr<const void>(arg), KBDIACRS_SIZE))
		return -EFAULT;
	unsigned count;
	if (__get_user(count, user_ptr<const unsigned>(arg)))
		return -EFAULT;
	// The count must stay below MAX_DIACR, so a full table is refused too. A count of 0 is
	// accepted and empties the table.
	if (count >= MAX_DIACR)
		return -EINVAL;
	auto *rows = static_cast<kbdiacr *>(kmalloc(MAX_DIACR * sizeof(kbdiacr), gfp_kernel));
	if (!rows)
		return -ENOMEM;
	int r = 0;
	if (__copy_from_user(rows, user_ptr<const void>(arg + 4), count * sizeof(kbdiacr))) {
		r = -EFAULT;
	} else {
		memcpy(accent_table, rows, count * sizeof(kbdiacr));
		accent_table_size = count;
	}
	kfree(rows);
	return r;
}

int user_mode(const kbd_struct &k)
{
	switch (k.kbdmode) {
	case VC_RAW: return K_RAW;
	case VC_MEDIUMRAW: return K_MEDIUMRAW;
	case VC_UNICODE: return K_UNICODE;
	default: return K_XLATE;
	}
}

} // namespace

void (*kd_mksound)(unsigned count, unsigned ticks) = _kd_mksound;
// Called through the pointer by KDKBDREP; with this default the request fails with -EINVAL.
int (*kbd_rate)(kbd_repeat *rep) = _kbd_rate;

// The console number n indexes kbd_table unchecked, so the caller must pass a valid one. An
// unknown command gives -ENOIOCTLCMD, which is distinct from the -EINVAL of a bad argument.
int vt_kbd_ioctl(tty_struct *tty, int n, unsigned cmd, unsigned long arg)
{
	kbd_struct &kbd = kbd_table[n];
	// The basic right (the test marks the caller as having used privilege).
	auto right = [tty] { return current->tty == tty || tty_suser(); };

	switch (cmd) {
	case KDGETLED: return put_user(getledstate(), user_ptr<u8>(arg));
	case KDSETLED:
		if (!right())
			return -EPERM;
		setledstate(n, arg);
		return 0;
	case KDGKBTYPE: return put_user(KEYBOARD_TYPE, user_ptr<u8>(arg));
	case KDGKBMODE: return put_user(user_mode(kbd), user_ptr<int>(arg));
	case KDSKBMODE:
		if (!right())
			return -EPERM;
		switch (arg) {
		case K_RAW: kbd.kbdmode = VC_RAW; break;
		case K_MEDIUMRAW: kbd.kbdmode = VC_MEDIUMRAW; break;
		case K_XLATE:
			kbd.kbdmode = VC_XLATE;
			// In the raw modes handle_scancode withholds sticky-shift keys from their handler, so
			// the modifier state is rebuilt from the keys held now.
			compute_shiftstate();
			break;
		case K_UNICODE:
			kbd.kbdmode = VC_UNICODE;
			compute_shiftstate();
			break;
		default: return -EINVAL;
		}
		// Drops input queued under the old mode, which a reader would misread under the new one.
		if (tty->ldisc.flush_buffer)
			tty->ldisc.flush_buffer(tty);
		return 0;
	case KDGKBENT: return get_entry(kbd, arg);
	case KDSKBENT: return right() ? set_entry(kbd, arg) : -EPERM;
	case KDGKBSENT: return get_string(arg);
	case KDSKBSENT: return right() ? set_string_user(arg) : -EPERM;
	case KDGKBDIACR: return get_accents(arg);
	case KDSKBDIACR: return right() ? set_accents(arg) : -EPERM;
	case KDGETKEYCODE: {
		kbkeycode kc;
		if (copy_from_user(&kc, user_ptr<const void>(arg), sizeof(kc)))
			return -EFAULT;
		int k = kbd_getkeycode(kc.scancode);
		if (k < 0)
			return k;
		// The key code goes into the second 32-bit field; negative results were returned above as
		// errors.
		return put_user((u32)k, user_ptr<u32>(arg + 4));
	}
	case KDSETKEYCODE: {
		if (!right() || !capable(CAP_SYS_ADMIN))
			return -EPERM;
		kbkeycode kc;
		if (copy_from_user(&kc, user_ptr<const void>(arg), sizeof(kc)))
			return -EFAULT;
		return kbd_setkeycode(kc.scancode, kc.keycode);
	}
	case KDSIGACCEPT:
		if (!right() || !capable(CAP_KILL))
			return -EPERM;
		if (arg < 1 || arg > NSIG || arg == SIGKILL_NR)
			return -EINVAL;
		// Recorded for spawn_console, which sends the signal when its key is pressed. A later
		// caller replaces the earlier one.
		spawnpid = current->pid;
		spawnsig = arg;
		return 0;
	case KDKBDREP: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		kbd_repeat rep;
		if (copy_from_user(&rep, user_ptr<const void>(arg), sizeof(rep)))
			return -EFAULT;
		if (int r = kbd_rate(&rep))
			return r;
		// kbd_rate gets a pointer to the copy and may change it, so the values are handed back to
		// the caller.
		return copy_to_user(user_ptr<void>(arg), &rep, sizeof(rep)) ? -EFAULT : 0;
	}
	case KDGKBMETA:
		return put_user(kbd_mode_flag(n, KBD_FLAG_META) ? (int)K_ESCPREFIX : (int)K_METABIT,
				user_ptr<int>(arg));
	case KDSKBMETA:
		if (arg != K_METABIT && arg != K_ESCPREFIX)
			return -EINVAL;
		kbd_set_mode_flag(n, KBD_FLAG_META, arg == K_ESCPREFIX);
		return 0;
	case KDGKBLED: {
		// Current flags are in the low half and defaults in the high half: flags 2 and defaults 4
		// read as 0x42.
		u8 v = kbd.ledflagstate | (kbd.default_ledflagstate << 4);
		return put_user(v, user_ptr<u8>(arg));
	}
	case KDSKBLED:
		if (!right())
			return -EPERM;
		// Three LEDs per half leave bits 3 and 7 without meaning, and a value that sets them or
		// higher bits is refused.
		if (arg & ~0x77ul)
			return -EINVAL;
		kbd.ledflagstate = arg & 7;
		kbd.default_ledflagstate = (arg >> 4) & 7;
		kbd_schedule_leds();
		return 0;
	default: return -ENOIOCTLCMD;
	}
}
