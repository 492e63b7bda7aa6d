// In-kernel tests of the block copy and fill routines on kernel memory (memcpy, __copy_user,
// memset, __bzero, memmove) and of the page clear and copy: every source and destination
// alignment 0-7 against a byte-at-a-time reference, with guard bytes around the destination.
#include "ktest.h"

#include <asm/cacheflush.h>
#include <asm/uaccess.h>
#include <tavro/mm.h>
#include <tavro/string.h>

namespace {

constexpr u8 guard = 0xe5;

// The reference: one byte at a time, written here so that it shares nothing with the routines
// (and kept from being turned into calls of them).
#define REFERENCE __attribute__((optimize("no-tree-loop-distribute-patterns")))

REFERENCE void ref_copy(u8 *d, const u8 *s, unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		d[i] = s[i];
}

REFERENCE void ref_fill(u8 *d, u8 c, unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		d[i] = c;
}

void pattern(u8 *p, unsigned n, unsigned seed)
{
	for (unsigned i = 0; i < n; i++)
		p[i] = (u8)((i * 131 + seed * 17 + (i >> 8)) ^ 0x5a);
}

bool same(const u8 *a, const u8 *b, unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		if (a[i] != b[i])
			return false;
	return true;
}

// Four pages, split into a source and a destination area, each with room for the longest
// length plus the offsets and guards; the page test uses them as four pages.
struct copy_buffers {
	static constexpr unsigned order = 2, span = 2 * PAGE_SIZE;
	unsigned long base = __get_free_pages(gfp_kernel, order);
	~copy_buffers()
	{
		if (base)
			free_pages(base, order);
	}
	u8 *src() const { return (u8 *)base; }
	u8 *dst() const { return (u8 *)base + span; }
};

// The lengths: every one up to 300, then page sizes and their neighbours.
template <class F> void for_each_length(F f)
{
	for (unsigned n = 0; n <= 300; n++)
		f(n);
	static const unsigned big[] = {511, 512, 4095, 4096, 4097};
	for (unsigned n : big)
		f(n);
}

enum class copier { memcpy, copy_user };

// Copies n bytes from src + so to dst + 8 + d with the routine and compares the destination
// with the source byte by byte, and the 8 + d bytes before it and the 16 after it with the
// guard they were filled with (by memset, which has its own test below: a byte loop there
// would be most of this test's cost). Returns false on a mismatch.
bool check_copy(const copy_buffers &b, copier how, unsigned so, unsigned d, unsigned n)
{
	u8 *to = b.dst() + 8 + d;
	const u8 *from = b.src() + so;
	memset(b.dst(), guard, 8 + d + n + 16);
	if (how == copier::memcpy) {
		if (memcpy(to, from, n) != to)
			return false;
	} else if (__copy_user(to, from, n) != 0) {
		return false;
	}
	for (unsigned i = 0; i < 8 + d; i++)
		if (b.dst()[i] != guard)
			return false;
	for (unsigned i = 0; i < 16; i++)
		if (to[n + i] != guard)
			return false;
	return same(to, from, n);
}

KTEST(memcpy_matches_the_source_for_every_alignment_and_length)
{
	copy_buffers b;
	KT_EXPECT(b.base != 0);
	if (!b.base)
		return;
	pattern(b.src(), b.span, 1);
	static const copier copiers[] = {copier::memcpy, copier::copy_user};
	for (copier how : copiers) {
		// __copy_user is the same body: the alignments modulo 4 take all its paths.
		unsigned alignments = how == copier::memcpy ? 8 : 4;
		int bad = 0;
		for (unsigned so = 0; so < alignments; so++)
			for (unsigned d = 0; d < alignments; d++)
				for_each_length([&](unsigned n) {
					if (!check_copy(b, how, so, d, n) && bad++ < 4)
						ktest_fail(__FILE__, __LINE__,
							   "%s: source +%u, destination +%u, %u bytes",
							   how == copier::memcpy ? "memcpy" : "__copy_user",
							   so, d, n);
				});
		KT_EXPECT_EQ(bad, 0);
	}
}

// The area of check_copy after a fill of n bytes with c at dst + 8 + d: the guards around it.
bool is_filled(const u8 *area, unsigned d, unsigned n, u8 c)
{
	for (unsigned i = 0; i < 8 + d + n + 16; i++)
		if (area[i] != (i < 8 + d || i >= 8 + d + n ? guard : c))
			return false;
	return true;
}

KTEST(memset_and_bzero_match_a_byte_fill_for_every_alignment_and_length)
{
	copy_buffers b;
	KT_EXPECT(b.base != 0);
	if (!b.base)
		return;
	int bad = 0;
	for (unsigned d = 0; d < 8; d++)
		for_each_length([&](unsigned n) {
			u8 *to = b.dst() + 8 + d;
			unsigned area = 8 + d + n + 16;
			// memset takes the byte from the low eight bits of its argument.
			ref_fill(b.dst(), guard, area);
			bool ok = memset(to, 0x3c7 + (int)d, n) == to;
			ok = ok && is_filled(b.dst(), d, n, (u8)(0xc7 + d));
			ref_fill(b.dst(), guard, area);
			ok = ok && __bzero(to, 0, n) == 0;
			ok = ok && is_filled(b.dst(), d, n, 0);
			if (!ok && bad++ < 4)
				ktest_fail(__FILE__, __LINE__, "destination +%u, %u bytes", d, n);
		});
	KT_EXPECT_EQ(bad, 0);
}

// Overlapping moves in either direction give the result of a copy through a temporary buffer.
KTEST(memmove_of_overlapping_ranges_copies_through_a_temporary)
{
	struct Case {
		unsigned from, to, len;
	} cases[] = {{0, 1, 100}, {1, 0, 100}, {0, 4, 64}, {4, 0, 64}, {3, 10, 200},
		     {10, 3, 200}, {0, 0, 50}, {5, 5, 0},  {0, 100, 100}, {100, 0, 100}};
	for (const Case &c : cases) {
		u8 buf[320], want[320], tmp[320];
		pattern(buf, sizeof(buf), c.from + c.to);
		ref_copy(want, buf, sizeof(buf));
		ref_copy(tmp, want + c.from, c.len);
		ref_copy(want + c.to, tmp, c.len);
		KT_EXPECT(memmove(buf + c.to, buf + c.from, c.len) == buf + c.to);
		KT_EXPECT(same(buf, want, sizeof(buf)));
	}
}

bool is_pattern(const u8 *p, unsigned n, unsigned seed)
{
	for (unsigned i = 0; i < n; i++)
		if (p[i] != (u8)((i * 131 + seed * 17 + (i >> 8)) ^ 0x5a))
			return false;
	return true;
}

// The page routines on the second of four pages: the first and third stay as they were.
KTEST(page_clear_and_copy_touch_exactly_their_page)
{
	copy_buffers b;
	KT_EXPECT(b.base != 0);
	if (!b.base)
		return;
	u8 *before = (u8 *)b.base, *page = before + PAGE_SIZE, *after = page + PAGE_SIZE;
	u8 *source = after + PAGE_SIZE;
	pattern(before, PAGE_SIZE, 1);
	pattern(page, PAGE_SIZE, 2);
	pattern(after, PAGE_SIZE, 3);
	pattern(source, PAGE_SIZE, 4);

	clear_page(page);
	unsigned nonzero = 0;
	for (unsigned i = 0; i < PAGE_SIZE; i++)
		nonzero += page[i] != 0;
	KT_EXPECT_EQ(nonzero, 0);
	KT_EXPECT(is_pattern(before, PAGE_SIZE, 1));
	KT_EXPECT(is_pattern(after, PAGE_SIZE, 3));

	copy_page(page, source);
	KT_EXPECT(is_pattern(page, PAGE_SIZE, 4));
	KT_EXPECT(is_pattern(source, PAGE_SIZE, 4));
	KT_EXPECT(is_pattern(before, PAGE_SIZE, 1));
	KT_EXPECT(is_pattern(after, PAGE_SIZE, 3));
}
} // namespace
