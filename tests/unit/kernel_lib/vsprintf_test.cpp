// The kernel's formatted output against the host C library's snprintf for the formats both
// define alike, and the kernel's own rules where they differ.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <tavro/kernel.h>

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-truncation"

namespace {

template <typename... A> std::string kfmt(const char *fmt, A... args)
{
	char buf[256];
	memset(buf, 0x55, sizeof buf);
	int n = kernel::snprintf(buf, sizeof buf, fmt, args...);
	EXPECT_EQ(n, (int)strlen(buf)) << fmt;
	return buf;
}

template <typename... A> std::string hfmt(const char *fmt, A... args)
{
	char buf[256];
	snprintf(buf, sizeof buf, fmt, args...);
	return buf;
}

const char *const int_formats[] = {
	"%d", "%i", "%u", "%x", "%X", "%o", "%5d", "%-5d", "%05d", "%+d", "% d", "%+5d",
	"%-+6d", "% 05d", "%.3d", "%8.3d", "%-8.3x", "%#10x", "%#-10x", "%#010x",
	"%#X", "%#8o", "%hd", "%hu", "%hx", "%ld", "%lu", "%lx", "%lX", "%12lo", "[%0-5d]",
	"%1d", "%.12u", "%+u", "% x",
};
const int32_t int_values[] = {1, -1, 7, 42, -42, 255, 32767, -32768, 65535, 65536,
			      INT32_MAX, INT32_MIN, 123456789, (int32_t)0xdeadbeef};

TEST(Vsnprintf, IntegersMatchHost)
{
	for (const char *f : int_formats)
		for (int32_t v : int_values) {
			// 'l' is 32 bits for the kernel; the host's long is wider.
			bool is_long = strchr(f, 'l'), is_signed = strpbrk(f, "di");
			std::string host = !is_long ? hfmt(f, v)
					   : is_signed ? hfmt(f, (long)v)
						       : hfmt(f, (unsigned long)(uint32_t)v);
			EXPECT_EQ(kfmt(f, v), host) << f << " of " << v;
		}
	// Zero prints like the host's except with precision 0 or the alternate form (below).
	for (const char *f : {"%d", "%5d", "%-3u", "%05x", "%.3d", "%+d", "% d"})
		EXPECT_EQ(kfmt(f, 0), hfmt(f, 0)) << f;
}

TEST(Vsnprintf, SixtyFourBitMatchesHost)
{
	const int64_t values[] = {0, 1, -1, INT64_MIN, INT64_MAX, 0x123456789abcdef0,
				  1000000000000000000, -4294967296, 4294967296};
	for (const char *f : {"%lld", "%llu", "%llx", "%llX", "%llo", "%20lld", "%-22lld|",
			      "%+lld", "%.25lld", "%#llx"})
		for (int64_t v : values) {
			if (v || !strchr(f, '#')) {
				EXPECT_EQ(kfmt(f, v), hfmt(f, v)) << f << " of " << v;
			}
		}
}

TEST(Vsnprintf, StringsCharsAndMixesMatchHost)
{
	for (const char *f : {"%s", "%10s", "%-10s|", "%.2s", "%10.2s", "%-10.2s|", "%.0s",
			      "%.10s", "<%s>"})
		for (const char *s : {"", "abc", "hello world"})
			EXPECT_EQ(kfmt(f, s), hfmt(f, s)) << f << " of " << s;
	for (const char *f : {"%c", "%5c", "%-5c|", "%1c"})
		for (int c : {'a', 'Z', ' '})
			EXPECT_EQ(kfmt(f, c), hfmt(f, c)) << f;
	EXPECT_EQ(kfmt("a%%b%d%s%c", 5, "x", 'y'), hfmt("a%%b%d%s%c", 5, "x", 'y'));
	EXPECT_EQ(kfmt("%*d|%-*d|%.*d", 6, 42, 6, 42, 4, 42), hfmt("%*d|%-*d|%.*d", 6, 42, 6, 42, 4, 42));
	EXPECT_EQ(kfmt("%*d", -6, 42), hfmt("%*d", -6, 42));
	EXPECT_EQ(kfmt("%u %lld %s", 1u, (long long)-2, "z"), hfmt("%u %lld %s", 1u, (long long)-2, "z"));
}

TEST(Vsnprintf, TruncationMatchesHost)
{
	const char *fmt = "%s=%5d|%#x";
	const std::string full = hfmt(fmt, "key", -17, 0xbeef);
	for (size_t size = 0; size <= full.size() + 2; ++size) {
		char k[64], h[64];
		memset(k, 0x55, sizeof k);
		memset(h, 0x55, sizeof h);
		int kn = kernel::snprintf(k, size, fmt, "key", -17, 0xbeef);
		int hn = snprintf(h, size, fmt, "key", -17, 0xbeef);
		EXPECT_EQ(kn, hn) << "size " << size;
		EXPECT_EQ(0, memcmp(k, h, sizeof k)) << "size " << size; // bytes past size untouched too
	}
}

struct difference {
	std::string want;
	std::string got;
};

// The kernel's rules where they are its own (the host prints otherwise or leaves them open).
TEST(Vsnprintf, KernelRules)
{
	const difference cases[] = {
		{"  007", kfmt("%5.3d", 7)},
		{"7    ", kfmt("%-05d", 7)},
		{"+5", kfmt("%+d", 5)},
		{" 5", kfmt("% d", 5)},
		{"0xff", kfmt("%#x", 255)},
		{"0XFF", kfmt("%#X", 255)},
		{"010", kfmt("%#o", 8)},
		{"0x0", kfmt("%#x", 0)},     // the host prints 0
		{"00", kfmt("%#o", 0)},      // the host prints 0
		{"0010", kfmt("%#.3o", 8)},  // the prefix is added to the precision's zeros
		{"0", kfmt("%.0d", 0)},      // the host prints nothing
		{"00000007", kfmt("%08.3d", 7)},  // zero padding stays with a precision
		{"-0000042", kfmt("%08.3d", -42)},
		{"00001234", kfmt("%p", (void *)0x1234)},
		{"    1234", kfmt("%8p", (void *)0x1234)},
		{"<NULL>", kfmt("%s", (const char *)nullptr)},
		{"  <NU", kfmt("%5.3s|", (const char *)nullptr).substr(0, 5)},
		{"ab", kfmt("%.2s", "abc")},
		{"", kfmt("%.*s", -1, "abc")},  // a negative precision is 0, not absent
		{"-1", kfmt("%lld", (long long)-1)},
		{"-1", kfmt("%Ld", (long long)-1)},
		{"-1", kfmt("%hd", 65535)},
		{"9029", kfmt("%hu", 0x12345)},
		{"4294967295", kfmt("%Zd", (uint32_t)0xFFFFFFFF)},
		{"4294967295", kfmt("%Zu", (uint32_t)0xFFFFFFFF)},
		{"-1", kfmt("%ld", (uint32_t)0xFFFFFFFF)},   // 'l' is 32 bits here
		{"%y", kfmt("%y")},
		{"%y", kfmt("%5y")},
		{"abc%", kfmt("abc%")},
		{"A", kfmt("%c", 0x141)},
		{"x    |", kfmt("%-5c|", 'x')},
		{"    x", kfmt("%5c", 'x')},
	};
	for (const difference &c : cases)
		EXPECT_EQ(c.want, c.got);
}

TEST(Vsnprintf, CountsAndSizes)
{
	char buf[8];
	memset(buf, 'x', sizeof buf);
	EXPECT_EQ(5, kernel::snprintf(buf, 4, "%d", 12345));
	EXPECT_STREQ("123", buf);
	memset(buf, 'x', sizeof buf);
	EXPECT_EQ(5, kernel::snprintf(buf, 0, "%d", 12345));
	EXPECT_EQ('x', buf[0]);
	// Measuring with no buffer at all stores nothing.
	EXPECT_EQ(5, kernel::snprintf(nullptr, 0, "%d", 12345));

	int n = -1;
	EXPECT_EQ("abc", kfmt("abc%n", &n));
	EXPECT_EQ(3, n);
	kernel::snprintf(buf, 2, "abcdef%n", &n); // counts what the full output has
	EXPECT_EQ(6, n);

	char big[64];
	EXPECT_EQ(11, kernel::sprintf(big, "%s-%04d", "abcdef", 7));
	EXPECT_STREQ("abcdef-0007", big);
}

struct strtoul_case {
	const char *text;
	unsigned base;
	uint32_t value;
	int used;
};

TEST(SimpleStrtoul, Table)
{
	const strtoul_case cases[] = {
		{"0x1f", 0, 31, 4}, {"0X1f", 0, 0, 1}, {"017", 0, 15, 3}, {"0x", 0, 0, 1},
		{"0", 0, 0, 1}, {"123abc", 0, 123, 3}, {"09", 0, 0, 1}, {"0xg", 0, 0, 1},
		{"ff", 16, 255, 2}, {"FfZ", 16, 255, 2}, {"0x1f", 16, 0, 1}, {"19", 8, 1, 1},
		{"", 10, 0, 0}, {"z", 36, 0, 0}, {"4294967295", 10, 4294967295u, 10},
		{"4294967296", 10, 0, 10}, {" 5", 10, 0, 0}, {"101", 2, 5, 3},
	};
	for (const strtoul_case &c : cases) {
		char *end = nullptr;
		EXPECT_EQ(c.value, kernel::simple_strtoul(c.text, &end, c.base)) << c.text;
		EXPECT_EQ(c.used, end - c.text) << c.text;
	}
	EXPECT_EQ(31u, kernel::simple_strtoul("0x1f", nullptr, 0));
}

TEST(SimpleStrtoul, SignedAndSixtyFourBit)
{
	char *end;
	EXPECT_EQ(-5, kernel::simple_strtol("-5", &end, 0));
	EXPECT_EQ(-16, kernel::simple_strtol("-0x10", &end, 0));
	EXPECT_EQ(0, kernel::simple_strtol("+5", &end, 10)); // no '+'
	EXPECT_EQ(0, *end - '+');
	EXPECT_EQ(INT32_MIN, kernel::simple_strtol("-2147483648", &end, 10));
	EXPECT_EQ(UINT64_MAX, kernel::simple_strtoull("18446744073709551615", &end, 10));
	EXPECT_EQ(0x123456789abcdef0ull, kernel::simple_strtoull("0x123456789abcdef0", &end, 0));
	EXPECT_EQ(0u, *end);
	EXPECT_EQ(INT64_MIN, kernel::simple_strtoll("-9223372036854775808", &end, 10));
	EXPECT_EQ(-8, kernel::simple_strtoll("-010", &end, 0));
}

TEST(Vsscanf, Conversions)
{
	int a = 99, b = 99;
	EXPECT_EQ(0, kernel::sscanf("-5", "%d", &a)); // a digit must start the field
	EXPECT_EQ(99, a);
	EXPECT_EQ(2, kernel::sscanf("  12   34", "%d %d", &a, &b));
	EXPECT_EQ(12, a);
	EXPECT_EQ(34, b);
	unsigned u = 0;
	EXPECT_EQ(1, kernel::sscanf("1f", "%x", &u));
	EXPECT_EQ(0x1fu, u);
	// Every numeric field starts with a decimal digit, a hexadecimal one too.
	u = 7;
	EXPECT_EQ(0, kernel::sscanf("ff", "%x", &u));
	EXPECT_EQ(7u, u);
	EXPECT_EQ(2, kernel::sscanf("0ff 3", "%x %X", &u, &b));
	EXPECT_EQ(0xffu, u);
	EXPECT_EQ(3, b);
	EXPECT_EQ(1, kernel::sscanf("1 a", "%x %x", &u, &b));
	EXPECT_EQ(1, kernel::sscanf("17", "%o", &u));
	EXPECT_EQ(15u, u);
	EXPECT_EQ(1, kernel::sscanf("4294967295", "%u", &u));
	EXPECT_EQ(4294967295u, u);

	struct {
		short h;
		short guard;
	} pair = {0, 0x1234};
	EXPECT_EQ(1, kernel::sscanf("70000", "%hd", &pair.h)); // stored in 16 bits
	EXPECT_EQ((short)70000, pair.h);
	EXPECT_EQ(0x1234, pair.guard);
	long long ll = 0;
	EXPECT_EQ(1, kernel::sscanf("123456789012", "%Ld", &ll));
	EXPECT_EQ(123456789012ll, ll);
}

TEST(Vsscanf, StringsCharsAndControl)
{
	char s1[16], s2[16];
	EXPECT_EQ(2, kernel::sscanf("hello world", "%s %s", s1, s2));
	EXPECT_STREQ("hello", s1);
	EXPECT_STREQ("world", s2);
	// Each conversion has its own width.
	EXPECT_EQ(2, kernel::sscanf("abcdef", "%2s%s", s1, s2));
	EXPECT_STREQ("ab", s1);
	EXPECT_STREQ("cdef", s2);

	char c[4] = {'-', '-', '-', '-'};
	EXPECT_EQ(1, kernel::sscanf("xyz", "%c", c));
	EXPECT_EQ('x', c[0]);
	EXPECT_EQ('-', c[1]); // no NUL
	EXPECT_EQ(1, kernel::sscanf("xyz", "%3c", c));
	EXPECT_EQ(0, memcmp(c, "xyz-", 4));

	int n = -1, v = 0;
	EXPECT_EQ(1, kernel::sscanf("ab 42;", "ab %d%n", &v, &n));
	EXPECT_EQ(42, v);
	EXPECT_EQ(5, n);
	n = -1; // conversions end with the input: a %n there stores nothing
	EXPECT_EQ(1, kernel::sscanf("42", "%d%n", &v, &n));
	EXPECT_EQ(-1, n);
	EXPECT_EQ(1, kernel::sscanf("skip 5", "%*s %d", &v));
	EXPECT_EQ(5, v);
	EXPECT_EQ(1, kernel::sscanf("%7", "%%%d", &v));
	EXPECT_EQ(7, v);
	EXPECT_EQ(0, kernel::sscanf("b5", "a%d", &v));
	EXPECT_EQ(1, kernel::sscanf("1 2", "%d %q", &v));
	EXPECT_EQ(0, kernel::sscanf("x", "%d", &v));
}

} // namespace
