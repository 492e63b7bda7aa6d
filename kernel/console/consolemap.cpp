// The consoles' character translation: the four byte-to-Unicode maps selected by G0/G1, and the
// shared Unicode-to-glyph maps with the default map of the built-in font's code page 437 layout.
#include <asm/uaccess.h>
#include <tavro/console_struct.h>
#include <tavro/errno.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/vt_kern.h>

namespace {

// Bytes 0x80-0xFF of code page 437.
constexpr u16 cp437_high[128] = {
	0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7,
	0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,
	0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,
	0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192,
	0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba,
	0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
	0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
	0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510,
	0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
	0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,
	0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,
	0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
	0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,
	0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229,
	0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248,
	0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};
// Bytes 0x01-0x1F of the IBM PC map: the pictures code page 437 shows for the controls.
constexpr u16 ibm_low[32] = {
	0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
	0x25d8, 0x25cb, 0x25d9, 0x2642, 0x2640, 0x266a, 0x266b, 0x263c,
	0x25b6, 0x25c0, 0x2195, 0x203c, 0x00b6, 0x00a7, 0x25ac, 0x21a8,
	0x2191, 0x2193, 0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc,
};
// Bytes 0x60-0x7E of the VT100 graphics set.
constexpr u16 vt100_graphics[31] = {
	0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1,
	0x2591, 0x240b, 0x2518, 0x2510, 0x250c, 0x2514, 0x253c, 0xf800,
	0xf801, 0x2500, 0xf803, 0xf804, 0x251c, 0x2524, 0x2534, 0x252c,
	0x2502, 0x2264, 0x2265, 0x03c0, 0x2260, 0x00a3, 0x00b7,
};

// Further Unicode values of the built-in font's glyphs, besides each glyph's IBM PC value.
struct glyph_alias {
	u8 glyph;
	u16 value;
};
// The entries must stay in ascending glyph order, because con_set_default_unimap walks them once
// with a pointer that only moves forward.
constexpr glyph_alias dfont_aliases[] = {
	{0x04, 0x25c6}, {0x10, 0x25ba}, {0x11, 0x25c4}, {0x22, 0x00a8}, {0x2c, 0x00b8},
	{0x2d, 0x00ad}, {0x41, 0x00c0}, {0x41, 0x00c1}, {0x41, 0x00c2}, {0x41, 0x00c3},
	{0x43, 0x00a9}, {0x45, 0x00c8}, {0x45, 0x00ca}, {0x45, 0x00cb}, {0x49, 0x00cc},
	{0x49, 0x00cd}, {0x49, 0x00ce}, {0x49, 0x00cf}, {0x4b, 0x212a}, {0x4f, 0x00d2},
	{0x4f, 0x00d3}, {0x4f, 0x00d4}, {0x4f, 0x00d5}, {0x52, 0x00ae}, {0x55, 0x00d9},
	{0x55, 0x00da}, {0x55, 0x00db}, {0x59, 0x00dd}, {0x5f, 0xf804}, {0x61, 0x00e3},
	{0x6f, 0x00f5}, {0x78, 0x00d7}, {0x79, 0x00fd}, {0x7c, 0x00a5}, {0x8f, 0x212b},
	{0xe1, 0x00df}, {0xe6, 0x03bc}, {0xe8, 0x00d8}, {0xea, 0x2126}, {0xed, 0x00f8},
	{0xfe, 0xfffd},
};
static_assert(256 + sizeof(dfont_aliases) / sizeof(dfont_aliases[0]) == 297);

u16 translations[4][256];
// Set once the tables are filled. A second build would reset a user map loaded in the meantime.
bool translations_built;

void build_translations()
{
	for (int i = 0; i < 256; i++) {
		translations[LAT1_MAP][i] = i;
		translations[GRAF_MAP][i] = i;
		translations[USER_MAP][i] = 0xf000 + i;
		// For example, byte 0x03 gives 0x2665 from ibm_low, 0x41 stays 0x41, 0x7f gives 0x2302 and
		// 0x80 gives 0x00c7.
		u16 ibm = i < 32 ? ibm_low[i] : i < 127 ? i : i == 127 ? 0x2302 : cp437_high[i - 128];
		translations[IBMPC_MAP][i] = ibm;
	}
	// These override the identity values from the loop above, so they have to come after it.
	translations[GRAF_MAP][0x2b] = 0x2192;
	translations[GRAF_MAP][0x2c] = 0x2190;
	translations[GRAF_MAP][0x2d] = 0x2191;
	translations[GRAF_MAP][0x2e] = 0x2193;
	translations[GRAF_MAP][0x30] = 0x2588;
	translations[GRAF_MAP][0x5f] = 0x00a0;
	for (int i = 0; i < 31; i++)
		translations[GRAF_MAP][0x60 + i] = vt100_graphics[i];
	translations_built = true;
}

// A Unicode map: 32 pages of 32 rows of 64 glyph numbers (0xffff none), shared by count.
struct uni_pagedir {
	u16 **pages[32];
	// Counts the consoles whose slot points here. Code that edits a map in place first makes sure
	// the count is 1.
	int refcount;
	// Running total over inserted pairs, a cheap filter that unify_unimap checks before the full
	// comparison.
	u32 sum;
	// Glyph-to-byte tables of 512 entries, one for each translation map. An entry stays null until
	// built or if its allocation failed.
	u8 *inverse[4];
	int readonly;
};

// The map that con_set_default_unimap hands out to further consoles. It holds no reference of its
// own, so it must be cleared before that map is freed or changed.
uni_pagedir *dflt;
// The map number last selected for each console, which picks the inverse table in
// inverse_translate.
int inv_translate[MAX_NR_CONSOLES];

// Returns a reference, so callers both read and replace the console's map through it. The slot
// pointer itself must not be null.
uni_pagedir *&map_of(vc *c)
{
	return *reinterpret_cast<uni_pagedir **>(c->unimap_slot);
}

int insert_unipair(uni_pagedir *p, u16 unicode, u16 glyph)
{
	// The value splits into 5 bits of page, 5 of row and 6 of column: 0x2502 goes to page 4, row
	// 20, column 2.
	int n = unicode >> 11;
	u16 **rows = p->pages[n];
	if (!rows) {
		rows = static_cast<u16 **>(kmalloc(32 * sizeof(u16 *), gfp_kernel));
		if (!rows)
			return -ENOMEM;
		memset(rows, 0, 32 * sizeof(u16 *));
		// Attached before the row is allocated, so if that fails the empty page still belongs to
		// the map and release_unimap frees it.
		p->pages[n] = rows;
	}
	int r = (unicode >> 6) & 0x1f;
	u16 *row = rows[r];
	if (!row) {
		row = static_cast<u16 *>(kmalloc(64 * sizeof(u16), gfp_kernel));
		if (!row)
			return -ENOMEM;
		// Filling with 0xff bytes makes each entry 0xffff, the mark for no glyph.
		memset(row, 0xff, 64 * sizeof(u16));
		rows[r] = row;
	}
	row[unicode & 0x3f] = glyph;
	// An overwritten pair stays in the sum, so it reflects the insertions made and not just the
	// final contents. Overflow simply wraps.
	p->sum += ((u32)glyph << 20) + unicode;
	return 0;
}

// Frees the pages and inverse tables but not the structure, which the caller either frees or goes
// on using as an empty map.
void release_unimap(uni_pagedir *p)
{
	if (p == dflt)
		dflt = nullptr;
	for (auto &rows : p->pages) {
		if (!rows)
			continue;
		for (int r = 0; r < 32; r++)
			kfree(rows[r]);
		kfree(rows);
		rows = nullptr;
	}
	for (auto &inv : p->inverse) {
		kfree(inv);
		inv = nullptr;
	}
}

// The lookup goes through the console's slot, so p must already be installed as the map of c.
void set_inverse_transl(vc *c, uni_pagedir *p, int i)
{
	u8 *q = p->inverse[i];
	if (!q) {
		q = static_cast<u8 *>(kmalloc(512, gfp_kernel));
		if (!q)
			return;
		p->inverse[i] = q;
	}
	memset(q, 0, 512);
	for (int j = 0; j < 256; j++) {
		// Negative results mean the value has no glyph, and that byte is left out of the table.
		int glyph = conv_uni_to_pc(c, translations[i][j]);
		// The first byte from 32 up keeps the glyph; a control byte gives way to a later one. With
		// the default map, Latin-1 bytes 0x41 and 0xc0 both show glyph 0x41, which translates back
		// to 0x41.
		if (glyph >= 0 && glyph < 512 && q[glyph] < 32)
			q[glyph] = j;
	}
}

bool same_map(const uni_pagedir *a, const uni_pagedir *b)
{
	for (int i = 0; i < 32; i++) {
		// The negations compare presence only: a page held by one map and not the other makes them
		// differ, even if all its entries are empty.
		if (!a->pages[i] != !b->pages[i])
			return false;
		if (!a->pages[i])
			continue;
		for (int r = 0; r < 32; r++) {
			const u16 *x = a->pages[i][r], *y = b->pages[i][r];
			if (!x != !y)
				return false;
			if (x && memcmp(x, y, 64 * sizeof(u16)))
				return false;
		}
	}
	return true;
}

// Shares an equal map of another console instead of p: 1 when one was found.
int unify_unimap(vc *c, uni_pagedir *p)
{
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		if (!vc_cons_allocated(i) || !vc_cons[i]->unimap_slot)
			continue;
		uni_pagedir *q = map_of(vc_cons[i]);
		if (!q || q == p || q->sum != p->sum || !same_map(p, q))
			continue;
		q->refcount++;
		map_of(c) = q;
		release_unimap(p);
		kfree(p);
		return 1;
	}
	return 0;
}

// After the user map changed: inverse table 3 of every distinct map in use.
void update_user_maps()
{
	uni_pagedir *last = nullptr;
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		if (!vc_cons_allocated(i))
			continue;
		uni_pagedir *p = map_of(vc_cons[i]);
		// Skips only a repeat of the map handled just before. Maps in the order A, B, A rebuild A
		// twice, with the same result.
		if (p && p != last) {
			set_inverse_transl(vc_cons[i], p, USER_MAP);
			last = p;
		}
	}
}

} // namespace

const u16 *set_translate(int map, int n)
{
	if (!translations_built)
		build_translations();
	inv_translate[n] = map;
	return translations[map];
}

int conv_uni_to_pc(vc *c, long ucs)
{
	// Values beyond 16 bits cannot index the pages and are looked up as the replacement character
	// 0xfffd.
	if (ucs > 0xffff)
		ucs = 0xfffd;
	if (ucs < 0x20 || ucs >= 0xfffe)
		return -1;
	if (ucs == 0xfeff || (ucs >= 0x200a && ucs <= 0x200f))
		return -2;
	// Values 0xf000 to 0xf1ff name a glyph directly and bypass the console's map: 0xf041 is glyph
	// 0x41.
	if ((ucs & ~0x1ff) == 0xf000)
		return ucs & 0x1ff;
	uni_pagedir *p = c->unimap_slot ? map_of(c) : nullptr;
	if (!p)
		return -3;
	u16 **rows = p->pages[ucs >> 11];
	if (rows) {
		u16 *row = rows[(ucs >> 6) & 0x1f];
		if (row && row[ucs & 0x3f] < 512)
			return row[ucs & 0x3f];
	}
	return -4;
}

u16 inverse_translate(vc *c, int glyph)
{
	if (glyph < 0 || glyph >= 512)
		return 0;
	uni_pagedir *p = c->unimap_slot ? map_of(c) : nullptr;
	// Without a table the low byte of the glyph number stands in for the character.
	if (!p || !p->inverse[inv_translate[c->number]])
		return glyph & 0xff;
	return p->inverse[inv_translate[c->number]][glyph];
}

void con_free_unimap(int n)
{
	vc *c = vc_cons[n];
	uni_pagedir *p = map_of(c);
	if (!p)
		return;
	map_of(c) = nullptr;
	if (--p->refcount)
		return;
	release_unimap(p);
	kfree(p);
}

// Leaves the console with an empty map that it alone holds, except on error, when its old map
// stays in place.
int con_clear_unimap(int n)
{
	vc *c = vc_cons[n];
	uni_pagedir *p = map_of(c);
	if (p && p->readonly)
		return -EIO;
	if (!p || p->refcount > 1) {
		// Allocated before the shared count drops, so a failure changes nothing.
		auto *q = static_cast<uni_pagedir *>(kmalloc(sizeof(uni_pagedir), gfp_kernel));
		if (!q)
			return -ENOMEM;
		memset(q, 0, sizeof(*q));
		q->refcount = 1;
		if (p)
			p->refcount--;
		map_of(c) = q;
	} else {
		if (p == dflt)
			dflt = nullptr;
		p->sum = 0;
		release_unimap(p);
	}
	return 0;
}

int con_set_default_unimap(int n)
{
	if (!translations_built)
		build_translations();
	vc *c = vc_cons[n];
	uni_pagedir *p = map_of(c);
	if (dflt) {
		if (p == dflt)
			return 0;
		dflt->refcount++;
		map_of(c) = dflt;
		// The console's reference to its former map ends here, and the last holder frees it.
		if (p && !--p->refcount) {
			release_unimap(p);
			kfree(p);
		}
		return 0;
	}
	int err = con_clear_unimap(n);
	if (err)
		return err;
	p = map_of(c);
	err = 0;
	// Glyph by glyph, as the font's table lists them: a value given for two glyphs keeps the
	// later glyph.
	const glyph_alias *a = dfont_aliases;
	for (int i = 0; i < 256; i++) {
		// Glyph 0xe1 gets 0x03b2 here and its code page value 0x00df from the alias table, so both
		// reach it. Where glyphs compete, as 0x7c and 0x9d do for 0x00a5, 0x9d wins by coming
		// later.
		int e = insert_unipair(p, i == 0xe1 ? 0x03b2 : translations[IBMPC_MAP][i], i);
		if (e)
			err = e;
		for (; a != dfont_aliases + sizeof(dfont_aliases) / sizeof(dfont_aliases[0]) && a->glyph == i; a++) {
			e = insert_unipair(p, a->value, a->glyph);
			if (e)
				err = e;
		}
	}
	if (unify_unimap(c, p)) {
		// The new map was freed in favour of an equal one, so the default has to be taken from the
		// slot.
		dflt = map_of(c);
		return err;
	}
	for (int i = 0; i < 4; i++)
		set_inverse_transl(c, p, i);
	dflt = p;
	return err;
}

void console_map_init()
{
	// The first console without a map normally builds the default, and the following ones share it
	// through dflt.
	for (int i = 0; i < MAX_NR_CONSOLES; i++)
		if (vc_cons_allocated(i) && !*vc_cons[i]->unimap_slot)
			con_set_default_unimap(i);
}

// --- the user translation map ---

int con_set_trans_old(unsigned long arg)
{
	u8 map[256];
	if (copy_from_user(map, user_ptr<const void>(arg), sizeof(map)))
		return -EFAULT;
	if (!translations_built)
		build_translations();
	// Each byte becomes a direct glyph value, so 0x41 is stored as 0xf041 and needs no Unicode
	// map.
	for (int i = 0; i < 256; i++)
		translations[USER_MAP][i] = 0xf000 | map[i];
	update_user_maps();
	return 0;
}

int con_get_trans_old(unsigned long arg)
{
	u8 map[256];
	if (!translations_built)
		build_translations();
	for (int i = 0; i < 256; i++) {
		int glyph = conv_uni_to_pc(vc_cons[fg_console], translations[USER_MAP][i]);
		// Reads back as glyph numbers under the foreground console's map; anything that does not
		// fit a byte is reported as 0.
		map[i] = glyph >= 0 && glyph < 256 ? glyph : 0;
	}
	return copy_to_user(user_ptr<void>(arg), map, sizeof(map)) ? -EFAULT : 0;
}

int con_set_trans_new(unsigned long arg)
{
	u16 map[256];
	if (copy_from_user(map, user_ptr<const void>(arg), sizeof(map)))
		return -EFAULT;
	if (!translations_built)
		build_translations();
	memcpy(translations[USER_MAP], map, sizeof(map));
	update_user_maps();
	return 0;
}

int con_get_trans_new(unsigned long arg)
{
	if (!translations_built)
		build_translations();
	// 512 bytes are the 256 entries of two bytes each.
	return copy_to_user(user_ptr<void>(arg), translations[USER_MAP], 512) ? -EFAULT : 0;
}

// --- the Unicode map ioctls (their callers checked the user lists) ---

int con_set_unimap(int n, unsigned count, unsigned long list)
{
	vc *c = vc_cons[n];
	uni_pagedir *p = map_of(c);
	if (p && p->readonly)
		return -EIO;
	if (!count)
		return 0;
	if (!p || p->refcount > 1) {
		// Copy on write: the console gets a private map with the shared one's pairs.
		uni_pagedir *old = p;
		int err = con_clear_unimap(n);
		if (err)
			return err;
		// The old map is still alive here: its count was above 1, so other consoles hold it.
		p = map_of(c);
		for (int i = 0; old && i < 32; i++) {
			if (!old->pages[i])
				continue;
			for (int r = 0; r < 32; r++) {
				const u16 *row = old->pages[i][r];
				for (int k = 0; row && k < 64; k++) {
					if (row[k] == 0xffff)
						continue;
					err = insert_unipair(p, i * 2048 + r * 64 + k, row[k]);
					if (err) {
						// Takes back the reference that con_clear_unimap dropped, then discards
						// the partial copy.
						old->refcount++;
						map_of(c) = old;
						release_unimap(p);
						kfree(p);
						return err;
					}
				}
			}
		}
	} else if (p == dflt) {
		// This map is about to change in place and can no longer serve as the default; the next
		// request for one builds it anew.
		dflt = nullptr;
	}
	int err = 0;
	for (unsigned i = 0; i < count; i++) {
		u16 pair[2];
		if (copy_from_user(pair, user_ptr<const void>(list + 4 * i), sizeof(pair))) {
			err = -EFAULT;
			// An unreadable pair is skipped and the rest are still loaded; the last error is
			// returned.
			continue;
		}
		int e = insert_unipair(p, pair[0], pair[1]);
		if (e)
			err = e;
	}
	if (unify_unimap(c, p))
		return err;
	for (int i = 0; i < 4; i++)
		set_inverse_transl(c, p, i);
	return err;
}

int con_get_unimap(int n, unsigned count, unsigned long count_out, unsigned long list)
{
	uni_pagedir *p = map_of(vc_cons[n]);
	unsigned total = 0;
	for (int i = 0; p && i < 32; i++) {
		if (!p->pages[i])
			continue;
		for (int r = 0; r < 32; r++) {
			const u16 *row = p->pages[i][r];
			for (int k = 0; row && k < 64; k++) {
				if (row[k] >= 512)
					continue;
				// Counting goes on past the caller's room, so a call with count 0 learns the size
				// needed and gets -ENOMEM if there are pairs.
				if (total < count) {
					u16 pair[2] = {(u16)(i * 2048 + r * 64 + k), row[k]};
					if (copy_to_user(user_ptr<void>(list + 4 * total), pair, 4))
						return -EFAULT;
				}
				total++;
			}
		}
	}
	u16 t = total;
	if (put_user(t, user_ptr<u16>(count_out)))
		return -EFAULT;
	return total > count ? -ENOMEM : 0;
}

// Console dst shares the Unicode map of console src (the frame-buffer console's consoles on one
// device share their font and with it its map).
int con_copy_unimap(int dst, int src)
{
	if (!vc_cons_allocated(src) || !vc_cons_allocated(dst) || !map_of(vc_cons[src]))
		return -EINVAL;
	uni_pagedir *q = map_of(vc_cons[src]);
	// Covers dst equal to src too, where freeing first could destroy the map about to be shared.
	if (map_of(vc_cons[dst]) == q)
		return 0;
	con_free_unimap(dst);
	q->refcount++;
	map_of(vc_cons[dst]) = q;
	return 0;
}
