// The output operations of sequence files: what fits is appended, what does not marks the
// buffer full (count = size) so that the reader formats the record again in a larger buffer;
// nothing is ever written past the buffer.
#include <tavro/seq_file.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A buffer of `size` bytes with guard bytes after it, `count` bytes already used.
struct fixture {
	std::vector<char> storage;
	seq_file m{};

	fixture(unsigned size, unsigned count) : storage(size + 16, '#')
	{
		m.buf = storage.data();
		m.size = size;
		m.count = count;
		std::memset(m.buf, '.', count);
	}
	std::string text() const { return std::string(m.buf, m.count < m.size ? m.count : m.size); }
	bool guard_intact() const
	{
		for (unsigned i = m.size; i < storage.size(); i++)
			if (storage[i] != '#')
				return false;
		return true;
	}
};

TEST(seq_printf, appends_while_the_text_and_one_byte_fit)
{
	struct printf_case {
		unsigned size, count;
		const char *arg;
		int result;
		unsigned count_after;
	} cases[] = {
		{16, 0, "abc", 0, 3},
		{16, 0, "123456789012345", 0, 15},   // 15 + 0 < 16
		{16, 0, "1234567890123456", -1, 16}, // 16 does not fit
		{16, 10, "12345", 0, 15},
		{16, 10, "123456", -1, 16},
		{16, 16, "", -1, 16}, // already full
		{16, 15, "", 0, 15},  // nothing to add
	};
	for (const printf_case &c : cases) {
		fixture fx(c.size, c.count);
		EXPECT_EQ(seq_printf(&fx.m, "%s", c.arg), c.result) << c.arg;
		EXPECT_EQ(fx.m.count, c.count_after) << c.arg;
		EXPECT_TRUE(fx.guard_intact());
		if (c.result == 0) {
			EXPECT_EQ(fx.text(), std::string(c.count, '.') + c.arg);
		}
	}
}

TEST(seq_printf, formats_its_arguments)
{
	fixture fx(64, 0);
	EXPECT_EQ(seq_printf(&fx.m, "%s %d %04x|", "rootfs", -5, 0x1f), 0);
	EXPECT_EQ(fx.text(), "rootfs -5 001f|");
}

TEST(seq_puts, same_rule_as_printf)
{
	fixture fits(8, 3);
	seq_puts(&fits.m, "abcd");
	EXPECT_EQ(fits.text(), "...abcd");
	fixture full(8, 3);
	seq_puts(&full.m, "abcde"); // 3 + 5 is not below 8
	EXPECT_EQ(full.m.count, 8u);
	EXPECT_TRUE(full.guard_intact());
}

TEST(seq_putc, appends_up_to_the_last_byte_without_an_overflow_mark)
{
	fixture fx(4, 2);
	seq_putc(&fx.m, 'a');
	seq_putc(&fx.m, 'b'); // the last byte of the buffer
	EXPECT_EQ(fx.text(), "..ab");
	seq_putc(&fx.m, 'c');
	EXPECT_EQ(fx.m.count, 4u);
	EXPECT_TRUE(fx.guard_intact());
}

TEST(seq_escape, writes_octal_escapes)
{
	fixture fx(64, 0);
	EXPECT_EQ(seq_escape(&fx.m, "a\tb c\\d\n", " \t\n\\"), 0);
	EXPECT_EQ(fx.text(), "a\\011b\\040c\\134d\\012");
	fixture high(64, 0);
	EXPECT_EQ(seq_escape(&high.m, "\xe9x", "\xe9"), 0);
	EXPECT_EQ(high.text(), "\\351x");
}

TEST(seq_escape, an_escape_needs_room_for_one_more_byte)
{
	struct escape_case {
		unsigned size, count;
		const char *s;
		int result;
		unsigned count_after;
	} cases[] = {
		{10, 5, "\t", 0, 9},   // four bytes, and the tenth byte is still free
		{10, 6, "\t", -1, 10}, // would end at the buffer's end
		{10, 8, "ab", 0, 10},  // plain bytes up to the end: full, no error
		{10, 8, "abc", 0, 10}, // copying stops at the end
		{10, 3, "ab\t", 0, 9},
		{10, 4, "ab\t", -1, 10},
	};
	for (const escape_case &c : cases) {
		fixture fx(c.size, c.count);
		EXPECT_EQ(seq_escape(&fx.m, c.s, "\t"), c.result) << c.size << " " << c.count;
		EXPECT_EQ(fx.m.count, c.count_after) << c.size << " " << c.count;
		EXPECT_TRUE(fx.guard_intact());
	}
}

} // namespace
