// In-kernel tests of the checksum routines (csum_partial.S) against a sum written from the
// definition of the Internet checksum, for every start alignment and length around each of
// the routine's steps, and the copy from user memory that checksums what it copied.
#include "ktest.h"
#include "user_pages.h"

#include <asm/checksum.h>
#include <tavro/errno.h>
#include <tavro/string.h>

namespace {

// --- checksums -----------------------------------------------------------------------------

// The Internet checksum from its definition (RFC 1071): adjacent bytes paired into 16-bit
// integers (little-endian here; the sum does not depend on the order), an odd last byte padded
// with a zero byte, the integers added in ones' complement, folded to 16 bits. 0 and 0xffff are
// the same ones'-complement number: both are given as 0.
u32 rfc1071(const u8 *p, int len)
{
	u32 sum = 0;
	for (int i = 0; i + 1 < len; i += 2)
		sum += p[i] | p[i + 1] << 8;
	if (len & 1)
		sum += p[len - 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return sum == 0xffff ? 0 : sum;
}

// A 32-bit partial sum folded to the same 16-bit form.
u32 fold(u32 sum)
{
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return sum == 0xffff ? 0 : sum;
}

KTEST(csum_partial_hand_worked_values)
{
	// "ab" is the halfword 0x6261; "c" adds 0x63 in the low byte: 0x6261 + 0x0063.
	char buf[8] = {'a', 'b', 'c', 0, 'a', 'b', 'c', 0};
	KT_EXPECT_EQ(csum_partial(buf, 3, 0), 0x62c4);
	KT_EXPECT_EQ(csum_partial(buf, 2, 0), 0x6261);
	// A short buffer at an odd address gives the same sum.
	char odd[8] = {0, 'a', 'b', 'c'};
	KT_EXPECT_EQ(csum_partial(odd + 1, 3, 0), 0x62c4);
	KT_EXPECT_EQ(csum_partial(odd + 1, 2, 0), 0x6261);
}

KTEST(csum_partial_adds_the_partial_sum_with_end_around_carry)
{
	// 0x6261 + 0xffffa000 = 0x1_00000261: the carry comes back in as 1.
	char ab[4] = {'a', 'b'};
	KT_EXPECT_EQ(csum_partial(ab, 2, 0xffffa000u), 0x262);
}

// Every start alignment within 32 bytes and every length up to 300: the short-buffer limit
// (8), the block threshold (56), the 16/32/64-byte steps and whole 128-byte blocks.
KTEST(csum_partial_matches_rfc1071_for_every_alignment_and_length)
{
	static u8 buf[400];
	u32 x = 1071;
	for (u8 &b : buf) {
		x = x * 1103515245 + 12345;
		b = (u8)(x >> 16);
	}
	for (int len = 0; len <= 300; len++)
		for (int align = 0; align < 32; align++) {
			u32 got = fold(csum_partial(buf + align, len, 0));
			u32 want = rfc1071(buf + align, len);
			if (got != want) {
				ktest_fail(__FILE__, __LINE__, "len %d align %d: %x != %x", len, align,
					   got, want);
				return;
			}
		}
}

KTEST(csum_partial_folds_all_ones_data_to_16_bits)
{
	// Every addition carries: with no partial sum the result still fits in 16 bits.
	static u8 ones[264];
	memset(ones, 0xff, sizeof(ones));
	for (int align = 0; align < 4; align++) {
		u32 got = csum_partial(ones + align, 257, 0);
		KT_EXPECT(got <= 0xffff);
		KT_EXPECT_EQ(fold(got), rfc1071(ones + align, 257));
	}
}

KTEST(csum_partial_copy_from_user_zeroes_what_it_could_not_read)
{
	user_window w;
	if (!w.ok())
		return;
	fill(w.kernel_view(), PAGE_SIZE, 5);
	u8 dst[100];
	memset(dst, 0xaa, sizeof(dst));
	int err = 0;
	u32 sum = csum_partial_copy_from_user(user_window::boundary - 40, dst, 100, 0, &err);
	KT_EXPECT_EQ(err, -EFAULT);
	KT_EXPECT(memcmp(dst, w.kernel_view() + PAGE_SIZE - 40, 40) == 0);
	KT_EXPECT_EQ(count_not(dst + 40, 60, 0), 0);
	KT_EXPECT_EQ(fold(sum), rfc1071(dst, 40));

	err = 0;
	sum = csum_partial_copy_from_user(user_window::boundary - 100, dst, 100, 0, &err);
	KT_EXPECT_EQ(err, 0);
	KT_EXPECT_EQ(fold(sum), rfc1071(w.kernel_view() + PAGE_SIZE - 100, 100));
}
} // namespace
