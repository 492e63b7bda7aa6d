// The kernel's formatted output against the host C library's snprintf for the formats both
// define alike, and the kernel's own rules where they differ.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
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

// A seeded random set of conversions (flags in any order and number, widths and precisions
// given or taken from arguments, every qualifier and integer base, characters and strings),
// each printed in full and into a buffer cut at a random size, against the host. The cases
// where the kernel's rules are its own (KernelRules below) are left out of the draw.
struct random_spec {
	std::string flags;
	int width = -1;		// -1 none
	bool width_star = false;
	int star_width = 0;
	bool dot = false;
	int precision = -1;	// -1: '.' without digits
	bool precision_star = false;
	int star_precision = 0;
	std::string qualifier;	// "", "h", "l", "ll"
	char conv = 'd';
	uint64_t value = 0;
	const char *text = "";

	bool has(char f) const { return flags.find(f) != std::string::npos; }
	bool numeric() const { return conv != 'c' && conv != 's'; }
	// The precision the conversion sees: none (-1), or 0 and up.
	int effective_precision() const
	{
		if (!dot)
			return -1;
		if (precision_star)
			return star_precision < 0 ? 0 : star_precision;
		return precision < 0 ? 0 : precision;
	}
	// The number as the conversion reads it: qualifier width and signedness.
	uint64_t shown() const
	{
		bool sign = conv == 'd' || conv == 'i';
		if (qualifier == "ll")
			return value;
		if (qualifier == "h")
			return sign ? (uint64_t)(int64_t)(int16_t)value : (uint16_t)value;
		return sign ? (uint64_t)(int64_t)(int32_t)value : (uint32_t)value;
	}
	// Where the kernel's output differs from the host's by its own rules.
	bool kernel_rule() const
	{
		int prec = effective_precision();
		if (!numeric())
			return has('0'); // the host may pad a character or string with zeros
		if (shown() == 0 && (prec == 0 || has('#')))
			return true;	// 0 with precision 0 prints "0"; "#" prefixes a zero too
		if (has('0') && prec >= 0)
			return true;	// zero padding stays with a precision
		if (has('#') && conv == 'o' && prec > 0)
			return true;	// the octal prefix comes on top of the precision's zeros
		return false;
	}
	std::string format() const
	{
		std::string f = "%" + flags;
		if (width_star)
			f += '*';
		else if (width >= 0)
			f += std::to_string(width);
		if (dot)
			f += precision_star ? ".*" : precision >= 0 ? "." + std::to_string(precision) : ".";
		return f + qualifier + conv;
	}
	// A negative precision argument is 0 for the kernel, absent for the host: for a number
	// the two print alike, a string needs the host to be handed the 0.
	int star_precision_for(bool host) const
	{
		return host && conv == 's' && star_precision < 0 ? 0 : star_precision;
	}
};

random_spec draw_spec(std::mt19937 &rng)
{
	auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
	random_spec s;
	for (int i = pick(4); i > 0; --i)
		s.flags += "-+ #0"[pick(5)];
	switch (pick(3)) {
	case 0: break;
	case 1: s.width = pick(21); break;
	case 2: s.width_star = true; s.star_width = pick(41) - 20; break;
	}
	if (pick(2)) {
		s.dot = true;
		switch (pick(3)) {
		case 0: break;
		case 1: s.precision = pick(22); break;
		case 2: s.precision_star = true; s.star_precision = pick(30) - 6; break;
		}
	}
	s.conv = "diuxXocs"[pick(8)];
	if (s.numeric())
		s.qualifier = pick(2) ? "" : (const char *[]){"h", "l", "ll"}[pick(3)];
	static const char *const texts[] = {"", "a", "abc", "hello, world", "tab\there"};
	s.text = texts[pick(5)];
	// Small, edge and full-range values alike.
	static const uint64_t edges[] = {0, 1, 7, 8, 9, 10, 15, 16, 255, 256, 32767, 32768, 65535,
					 0x7fffffff, 0x80000000, 0xffffffff, 0x100000000ull,
					 0x7fffffffffffffffull, 0x8000000000000000ull, ~0ull};
	switch (pick(3)) {
	case 0: s.value = edges[pick(20)]; break;
	case 1: s.value = (uint64_t)(int64_t)(pick(2001) - 1000); break;
	case 2: s.value = ((uint64_t)rng() << 32) | rng(); break;
	}
	if (s.conv == 'c')
		s.value = 32 + pick(95);
	return s;
}

// Prints s with the kernel's and the host's snprintf into buffers of `size` (and in full);
// the kernel is handed what it reads ('l' is 32 bits for it), the host its own widths.
struct printed {
	std::string full;
	int ret;
	std::string cut; // the whole buffer, to see bytes past the size untouched
};

template <typename V, typename... S>
printed print_with(bool host, const random_spec &s, size_t size, V v, S... stars)
{
	char full[512], cut[512]; // sizes stay below 512 (widths and precisions of at most 21)
	memset(cut, 0x55, sizeof cut);
	std::string f = s.format();
	int n = host ? snprintf(full, sizeof full, f.c_str(), stars..., v)
		     : kernel::snprintf(full, sizeof full, f.c_str(), stars..., v);
	int r = host ? snprintf(cut, size, f.c_str(), stars..., v)
		     : kernel::snprintf(cut, size, f.c_str(), stars..., v);
	EXPECT_EQ(n, r);
	return {std::string(full), r, std::string(cut, sizeof cut)};
}

template <typename V> printed print_value(bool host, const random_spec &s, size_t size, V v)
{
	if (s.width_star && s.precision_star && s.dot)
		return print_with(host, s, size, v, s.star_width, s.star_precision_for(host));
	if (s.width_star)
		return print_with(host, s, size, v, s.star_width);
	if (s.precision_star && s.dot)
		return print_with(host, s, size, v, s.star_precision_for(host));
	return print_with(host, s, size, v);
}

printed print_spec(bool host, const random_spec &s, size_t size)
{
	bool sign = s.conv == 'd' || s.conv == 'i';
	if (s.conv == 's')
		return print_value(host, s, size, s.text);
	if (s.conv == 'c')
		return print_value(host, s, size, (int)s.value);
	if (s.qualifier == "ll")
		return print_value(host, s, size, (unsigned long long)s.value);
	if (s.qualifier == "l" && host)
		return sign ? print_value(host, s, size, (long)(int32_t)s.value)
			    : print_value(host, s, size, (unsigned long)(uint32_t)s.value);
	return print_value(host, s, size, (uint32_t)s.value);
}

TEST(Vsnprintf, RandomConversionsMatchHost)
{
	std::mt19937 rng(20261227);
	int compared = 0;
	for (int i = 0; i < 20000; ++i) {
		random_spec s = draw_spec(rng);
		if (s.kernel_rule())
			continue;
		printed h = print_spec(true, s, 512);
		size_t size = rng() % (h.full.size() + 3);
		h = print_spec(true, s, size);
		printed k = print_spec(false, s, size);
		ASSERT_EQ(k.full, h.full) << s.format() << " of " << s.value << " / " << s.text;
		ASSERT_EQ(k.ret, h.ret) << s.format();
		ASSERT_EQ(k.cut, h.cut) << s.format() << " into " << size;
		++compared;
	}
	EXPECT_GT(compared, 12000);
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
		// Characters and strings are padded with blanks, zero flag or not.
		{"    x", kfmt("%05c", 'x')},
		{"  abc", kfmt("%05s", "abc")},
		// The prefix of the alternate form and the zeros of the precision add up.
		{"   00010", kfmt("%#8.4o", 8)},
		{"  0x0007", kfmt("%#8.4x", 7)},
		{"0x0", kfmt("%#.0x", 0)},
		{"0", kfmt("%.0x", 0)},
		// Zero padding and a sign with a precision.
		{"+0000007", kfmt("%+08.3d", 7)},
		{" 0000007", kfmt("% 08.3d", 7)},
		// A pointer with the left flag and no width: eight columns, blank-padded.
		{"1234    |", kfmt("%-p|", (void *)0x1234)},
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

// A seeded random set of texts converted by the kernel and by the host's strtoul/strtoull, in
// the bases up to 16, where the two agree by definition: no leading blanks or sign (the kernel takes
// neither), no upper-case X in a prefix and no prefix in an explicit base 16 (the kernel reads
// its 0 and stops), and no value past the width (the kernel wraps, the host saturates).
TEST(SimpleStrtoul, RandomTextsMatchHost)
{
	std::mt19937 rng(1227);
	const char alphabet[] = "0123456789abcdefxyzABCDEF.-";
	int compared = 0;
	for (int i = 0; i < 20000; ++i) {
		std::string text;
		if (rng() % 3 == 0)
			text = rng() % 2 ? "0x" : "0";
		for (int n = (int)(rng() % 12); n > 0; --n)
			text += alphabet[rng() % (sizeof alphabet - 1)];
		// The kernel takes only hexadecimal digits, so bases up to 16.
		static const unsigned bases[] = {0, 2, 8, 10, 16};
		unsigned base = bases[rng() % 5];
		if (base == 16 && text.compare(0, 2, "0x") == 0)
			continue;
		char *hend;
		errno = 0;
		unsigned long long h = strtoull(text.c_str(), &hend, (int)base);
		if (errno == ERANGE || text[0] == '-')
			continue;
		char *kend;
		uint64_t k64 = kernel::simple_strtoull(text.c_str(), &kend, base);
		ASSERT_EQ(k64, h) << text << " base " << base;
		ASSERT_EQ(kend, hend) << text << " base " << base;
		if (h <= UINT32_MAX) {
			ASSERT_EQ(kernel::simple_strtoul(text.c_str(), &kend, base), (uint32_t)h) << text;
			ASSERT_EQ(kend, hend) << text;
		}
		++compared;
	}
	EXPECT_GT(compared, 15000);
}

// vsscanf against the host's sscanf on random inputs of numbers, words and separators, with
// formats drawn from the conversions both read alike: unsigned fields in bases 8, 10 and 16
// that start with a decimal digit and carry no 0x, words (with widths), characters, %n and
// literal text.
TEST(Vsscanf, RandomInputsMatchHost)
{
	std::mt19937 rng(20261227);
	int compared = 0;
	for (int i = 0; i < 5000; ++i) {
		std::string input, fmt;
		int fields = 1 + (int)(rng() % 4);
		char kinds[4];
		for (int f = 0; f < fields; ++f) {
			if (f) {
				// A word runs up to white space.
				const char *sep = rng() % 2 || (kinds[f - 1] & 0x7f) == 's' ? " " : ",";
				input += sep;
				// More blanks where the format's blank takes any number.
				input += *sep == ' ' && rng() % 3 == 0 ? "  " : "";
				fmt += sep;
			}
			char kind = "duoxsc"[rng() % 6];
			kinds[f] = kind;
			// A word's width, if any, takes the whole word (what is left of a longer
			// one would be read by the next conversion, where the two differ).
			int width = kind == 's' && rng() % 3 == 0 ? 1 + (int)(rng() % 8) : 0;
			if (kind == 's' || kind == 'c') {
				// A character field is one character, a word up to six.
				int len = kind == 'c' ? 1 : 1 + (int)(rng() % 6);
				if (width && len > width)
					len = width;
				for (int n = len; n > 0; --n)
					input += "abcxyz19"[rng() % 8];
			} else {
				const char *digits = kind == 'o' ? "01234567" : kind == 'x' ? "0123456789abcdef" : "0123456789";
				input += "123456789"[rng() % (kind == 'o' ? 7 : 9)];
				for (int n = (int)(rng() % 8); n > 0; --n)
					input += digits[rng() % strlen(digits)];
			}
			fmt += '%';
			if (width)
				fmt += std::to_string(width);
			if (rng() % 3 == 0 && kind != 'c' && kind != 's')
				fmt += "hl"[rng() % 2];
			fmt += kind;
			// The count of characters read so far, where input is left (at the end of
			// the input the kernel stops before the %n).
			if (f + 1 < fields && rng() % 3 == 0)
				fmt += "%n", kinds[f] |= 0x80;
		}
		uint32_t kv[8] = {}, hv[8] = {};
		char ks[4][16] = {}, hs[4][16] = {};
		void *kp[8] = {}, *hp[8] = {};
		int slot = 0;
		for (int f = 0; f < fields; ++f) {
			char kind = (char)(kinds[f] & 0x7f);
			bool text = kind == 's' || kind == 'c';
			kp[slot] = text ? (void *)ks[f] : (void *)&kv[slot];
			hp[slot] = text ? (void *)hs[f] : (void *)&hv[slot];
			++slot;
			if (kinds[f] & 0x80) {
				kp[slot] = &kv[slot];
				hp[slot] = &hv[slot];
				++slot;
			}
		}
		int kn = kernel::sscanf(input.c_str(), fmt.c_str(), kp[0], kp[1], kp[2], kp[3], kp[4],
					kp[5], kp[6], kp[7]);
		int hn = sscanf(input.c_str(), fmt.c_str(), hp[0], hp[1], hp[2], hp[3], hp[4], hp[5],
				hp[6], hp[7]);
		ASSERT_EQ(kn, hn) << fmt << " of " << input;
		ASSERT_EQ(0, memcmp(kv, hv, sizeof kv)) << fmt << " of " << input;
		ASSERT_EQ(0, memcmp(ks, hs, sizeof ks)) << fmt << " of " << input;
		++compared;
	}
	EXPECT_EQ(compared, 5000);
}

} // namespace
