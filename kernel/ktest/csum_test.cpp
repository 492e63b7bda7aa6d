// In-kernel tests of the checksum routines (csum_partial.S) against a sum written from the
// definition of the Internet checksum, for every start alignment and length around each of
// the routine's steps, and the copies that sum what they copy in one pass (the kernel's own and
// the one from user memory), against csum_partial of the result and that definition.
#include "ktest.h"
#include "user_pages.h"

#include <asm/checksum.h>
#include <asm/uaccess.h>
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

// --- the copies that sum -----------------------------------------------------------------------

constexpr u32 partial = 0x9abc1234; // a caller's partial sum, so that its addition is seen too
constexpr u8 guard = 0xa5;

void pseudo_random(u8 *p, unsigned n, u32 x)
{
	for (unsigned i = 0; i < n; i++) {
		x = x * 1103515245 + 12345;
		p[i] = (u8)(x >> 16);
	}
}

// One copy of len bytes from src to dst + dst_align (the buffer dst holds len + 8 bytes of
// guard): the bytes arrive, nothing around them changes, and the result is what csum_partial
// gives for them, which folds to the definition's sum. Reports the first difference.
bool check_copy(const char *what, u32 got, const u8 *src, u8 *dst, int dst_align, int len,
		int src_align)
{
	u8 *d = dst + dst_align;
	const char *fault = nullptr;
	if (memcmp(d, src, len) != 0)
		fault = "bytes";
	else if (count_not(dst, dst_align, guard) || count_not(d + len, 8 - dst_align, guard))
		fault = "guard";
	else if (got != csum_partial(d, len, partial))
		fault = "sum";
	else if (fold(got) != fold(rfc1071(d, len) + fold(partial)))
		fault = "fold";
	if (fault)
		ktest_fail(__FILE__, __LINE__, "%s len %d src %d dst %d: %s (sum %x)", what, len,
			   src_align, dst_align, fault, got);
	return !fault;
}

// Every pair of source and destination alignments with every length up to 70 (the short
// path below 8, the words and the tail, one 32-byte block and two), and a whole page (the
// 128-byte steps).
KTEST(csum_partial_copy_copies_and_sums_at_every_alignment)
{
	static u8 src[PAGE_SIZE + 8];
	static u8 dst[PAGE_SIZE + 8];
	pseudo_random(src, sizeof(src), 1071);
	for (int len = 0; len <= 71; len++) {
		int n = len == 71 ? (int)PAGE_SIZE : len;
		for (int sa = 0; sa < 4; sa++)
			for (int da = 0; da < 4; da++) {
				memset(dst, guard, n + 8);
				u32 got = csum_partial_copy(src + sa, dst + da, n, partial);
				if (!check_copy("kernel", got, src + sa, dst, da, n, sa))
					return;
			}
	}
}

KTEST(csum_partial_copy_from_user_copies_and_sums_at_every_alignment)
{
	user_window w;
	if (!w.ok())
		return;
	pseudo_random(w.kernel_view(), PAGE_SIZE, 1122);
	static u8 dst[PAGE_SIZE + 8];
	for (int len = 0; len <= 71; len++) {
		int n = len == 71 ? (int)PAGE_SIZE - 4 : len;
		for (int sa = 0; sa < 4; sa++)
			for (int da = 0; da < 4; da++) {
				memset(dst, guard, n + 8);
				int err = 7;
				u32 got = csum_partial_copy_from_user(user_window::user_base + sa, dst + da,
								      n, partial, &err);
				if (err != 7) {
					ktest_fail(__FILE__, __LINE__, "len %d src %d dst %d: err %d", n,
						   sa, da, err);
					return;
				}
				if (!check_copy("user", got, w.kernel_view() + sa, dst, da, n, sa))
					return;
			}
	}
}

// A user buffer whose second page is missing, the boundary at every offset from 1 to 260
// bytes in (the head, the words, the tail, and each word of the 32-byte blocks of the 256- and
// 128-byte steps, aligned and not), for every destination alignment and with 1 to 300 bytes
// beyond it: the bytes before the boundary arrive, the rest of the destination is zeroed, the
// error word gets -EFAULT and the sum is that of the destination.
KTEST(csum_partial_copy_from_user_stops_at_a_fault_in_the_middle)
{
	user_window w;
	if (!w.ok())
		return;
	pseudo_random(w.kernel_view(), PAGE_SIZE, 2233);
	static u8 dst[576];
	static const int beyond[] = {1, 3, 37, 300};
	for (int k = 1; k <= 260; k++)
		for (int b : beyond)
			for (int da = 0; da < 4; da++) {
				int n = k + b;
				memset(dst, guard, sizeof(dst));
				int err = 0;
				u32 got = csum_partial_copy_from_user(user_window::boundary - k, dst + da,
								      n, partial, &err);
				const u8 *user = w.kernel_view() + PAGE_SIZE - k;
				u8 *d = dst + da;
				bool good = err == -EFAULT && memcmp(d, user, k) == 0 &&
					    count_not(d + k, b, 0) == 0 &&
					    count_not(dst, da, guard) == 0 &&
					    count_not(d + n, sizeof(dst) - da - n, guard) == 0 &&
					    got == csum_partial(d, n, partial) &&
					    fold(got) == fold(rfc1071(user, k) + fold(partial));
				if (!good) {
					ktest_fail(__FILE__, __LINE__, "fault %d in, %d beyond, dst %d: err %d sum %x",
						   k, b, da, err, got);
					return;
				}
			}
}

// A range the user-access check refuses is not read at all: all zeros, and the fault.
KTEST(csum_partial_copy_from_user_refuses_a_kernel_address)
{
	static const u8 secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	u8 dst[16];
	memset(dst, guard, sizeof(dst));
	int err = 0;
	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	u32 got = csum_partial_copy_from_user((unsigned long)secret, dst, 16, partial, &err);
	set_fs(old);
	KT_EXPECT_EQ(err, -EFAULT);
	KT_EXPECT_EQ(count_not(dst, 16, 0), 0);
	KT_EXPECT_EQ(got, partial);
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
