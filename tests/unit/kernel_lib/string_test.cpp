// The kernel's string and memory routines against the host C library's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <tavro/string.h>

namespace {

// Every length and alignment of source and destination that reaches the word paths.
TEST(Memory, CopyAndFillMatchHost)
{
	// The 8-byte alignment makes the offsets 0 to 3 real misalignments. The furthest write ends at
	// 3 + 70 = 73, so at least 23 guard bytes follow it.
	alignas(8) unsigned char src[96], k[96], h[96];
	for (int i = 0; i < 96; ++i)
		src[i] = (unsigned char)(i * 37 + 11);
	for (int so = 0; so < 4; ++so)
		for (int d = 0; d < 4; ++d)
			for (size_t n = 0; n <= 70; ++n) {
				// Whole arrays are compared, so a write before or after the target range shows
				// against this filler.
				memset(k, 0xAA, sizeof k);
				memset(h, 0xAA, sizeof h);
				EXPECT_EQ(k + d, kernel::memcpy(k + d, src + so, n));
				memcpy(h + d, src + so, n);
				ASSERT_EQ(0, memcmp(k, h, sizeof k)) << "memcpy " << so << " " << d << " " << n;

				// Only the low byte of the value counts: 0x1C0 must fill with 0xC0.
				EXPECT_EQ(k + d, kernel::memset(k + d, 0x1C0 + so, n));
				memset(h + d, 0xC0 + so, n);
				ASSERT_EQ(0, memcmp(k, h, sizeof k)) << "memset " << d << " " << n;
			}
}

// Overlap in both directions gives what a copy through a temporary buffer gives.
TEST(Memory, MemmoveOverlaps)
{
	// The larger offset bounds n: from 23 to 23, n goes up to 35.
	for (int from = 0; from < 24; ++from)
		for (int to = 0; to < 24; ++to)
			for (size_t n = 0; n + (from > to ? from : to) <= 64; n += 7) {
				alignas(4) unsigned char buf[64], want[64], tmp[64];
				for (int i = 0; i < 64; ++i)
					buf[i] = want[i] = (unsigned char)i;
				// The host's memcpy is undefined on overlap, so the expected result takes two
				// copies.
				memcpy(tmp, want + from, n);
				memcpy(want + to, tmp, n);
				kernel::memmove(buf + to, buf + from, n);
				ASSERT_EQ(0, memcmp(buf, want, 64)) << from << "->" << to << " n " << n;
			}
}

// The comparison functions promise only the sign of their result, not its size.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(Strings, CompareAndSearchMatchHost)
{
	// "\xff" must sort above "a": bytes compare as unsigned.
	const char *words[] = {"", "a", "abc", "abd", "ab", "\xff", "abcabc"};
	for (const char *a : words)
		for (const char *b : words) {
			EXPECT_EQ(sign(strcmp(a, b)), sign(kernel::strcmp(a, b))) << a << "|" << b;
			EXPECT_EQ(sign(strncmp(a, b, 2)), sign(kernel::strncmp(a, b, 2))) << a << "|" << b;
			// One byte is all that "" has, its NUL.
			EXPECT_EQ(sign(memcmp(a, b, 1)), sign(kernel::memcmp(a, b, 1)));
			// Both results point into a, so equal pointers mean the same match position, or null
			// for both.
			EXPECT_EQ(strstr(a, b), kernel::strstr(a, b)) << a << "|" << b;
			EXPECT_EQ(strpbrk(a, b), kernel::strpbrk(a, b)) << a << "|" << b;
			EXPECT_EQ(strspn(a, b), kernel::strspn(a, b)) << a << "|" << b;
		}
	const char *s = "a/b/c";
	// Searching for 0 finds the terminator; '/' occurs twice, so first and last differ.
	for (int c : {(int)'a', (int)'/', (int)'c', (int)'x', 0}) {
		EXPECT_EQ(strchr(s, c), kernel::strchr(s, c));
		EXPECT_EQ(strrchr(s, c), kernel::strrchr(s, c));
		EXPECT_EQ(memchr(s, c, 6), kernel::memchr(s, c, 6));
	}
	EXPECT_EQ(3u, kernel::strlen("abc"));
	EXPECT_EQ(2u, kernel::strnlen("abc", 2));
	EXPECT_EQ(3u, kernel::strnlen("abc", 9));
}

TEST(Strings, CopiesAndTokens)
{
	char k[8], h[8];
	// Length 2 cuts the text, 3 leaves no NUL, 4 adds one and 7 pads with NULs; k[7] stays 'x'.
	for (size_t n : {0u, 2u, 3u, 4u, 7u}) {
		memset(k, 'x', sizeof k);
		memset(h, 'x', sizeof h);
		kernel::strncpy(k, "abc", n);
		strncpy(h, "abc", n);
		EXPECT_EQ(0, memcmp(k, h, sizeof k)) << n;
	}
	char buf[16] = "ab";
	kernel::strcat(buf, "cd");
	kernel::strncat(buf, "efgh", 2);
	EXPECT_STREQ("abcdef", buf);
	EXPECT_STREQ("xy", kernel::strcpy(buf, "xy"));

	// A writable array, since strsep overwrites each delimiter with a NUL. Two adjacent commas
	// give an empty token, and the last token sets p to null.
	char line[] = "a,b,,c";
	char *p = line;
	std::string seen;
	while (char *t = kernel::strsep(&p, ","))
		seen += std::string("[") + t + "]";
	EXPECT_EQ("[a][b][][c]", seen);
	EXPECT_EQ(nullptr, p);
}

} // namespace
