// Boot-option helpers: integer lists and byte counts.
#include <gtest/gtest.h>

#include <tavro/kernel.h>

namespace {

// Checks through tables and short lists both the parsed values and how far each helper moves
// through the text, since callers continue from there.
struct option_case {
	const char *text;
	int result;
	int value;      // stored when result != 0
	int advanced;   // characters the pointer moved
};

TEST(GetOption, Table)
{
	const option_case cases[] = {
		{"12,34", 2, 12, 3}, {"12", 1, 12, 2}, {"-3,", 2, -3, 3}, {"0x10 x", 1, 16, 4},
		{"", 0, 0, 0}, {"abc", 0, 0, 0}, {",5", 0, 0, 0},
	};
	for (const option_case &c : cases) {
		char *p = (char *)c.text;
		// A marker value: where no number is found it must still be there, so the helper may not
		// store anything on failure.
		int v = 777;
		EXPECT_EQ(c.result, kernel::get_option(&p, &v)) << c.text;
		EXPECT_EQ(c.result ? c.value : 777, v) << c.text;
		EXPECT_EQ(c.advanced, p - c.text) << c.text;
	}
	char *null_text = nullptr;
	int v;
	EXPECT_EQ(0, kernel::get_option(&null_text, &v));
}

TEST(GetOptions, Lists)
{
	const char *text = "1,2,3";
	int ints[10] = {};
	// Slot 0 receives the count, so an array of n holds at most n - 1 numbers; three slots take 1
	// and 2.
	EXPECT_EQ(text + 5, kernel::get_options(text, 10, ints));
	EXPECT_EQ(3, ints[0]);
	EXPECT_EQ(1, ints[1]);
	EXPECT_EQ(3, ints[3]);

	int three[3] = {};
	EXPECT_EQ(text + 4, kernel::get_options(text, 3, three)); // stops at the 3
	EXPECT_EQ(2, three[0]);
	EXPECT_EQ(2, three[2]);

	// The comma after 1 is consumed before x fails to parse, so the result points at the x.
	const char *bad = "1,x";
	EXPECT_EQ(bad + 2, kernel::get_options(bad, 10, ints));
	EXPECT_EQ(1, ints[0]);

	EXPECT_EQ(text, kernel::get_options(text, 1, ints));
	EXPECT_EQ(0, ints[0]);
}

struct memparse_case {
	const char *text;
	uint64_t value;
	int used;
};

TEST(Memparse, Suffixes)
{
	const memparse_case cases[] = {
		{"64k", 65536, 3}, {"2M", 2097152, 2}, {"1G", 1073741824, 2}, {"8g", 8ull << 30, 2},
		{"0x10K", 16384, 5}, {"100", 100, 3}, {"4q", 4, 1}, {"16M@1M", 16u << 20, 3},
	};
	// An unknown suffix is left unread: "4q" uses one character, and "16M@1M" stops at the @.
	for (const memparse_case &c : cases) {
		char *end;
		EXPECT_EQ(c.value, kernel::memparse(c.text, &end)) << c.text;
		EXPECT_EQ(c.used, end - c.text) << c.text;
	}
}

} // namespace
