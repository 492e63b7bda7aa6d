// Descriptor tables: how far the array and the bitmaps grow to hold a descriptor (with the
// EMFILE bound), the lowest-free search of the open bitmap against a bit-by-bit reference, and
// the extent of a table that fork copies.
#include <tavro/file.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

struct growth_case {
	int current, nr, expected;
};

TEST(fd_array_growth, steps_through_256_and_1024_then_doubles)
{
	const growth_case cases[] = {
		{32, 32, 256},       {32, 255, 256},       {32, 256, 1024},
		{32, 300, 1024},     {32, 1023, 1024},     {32, 1024, 2048},
		{256, 256, 1024},    {1024, 1024, 2048},   {1024, 5000, 8192},
		{2048, 2048, 4096},  {32, 0xfffff, 1048576}, {524288, 600000, 1048576},
		{0xfffff, 0xfffff, 1048576},
		// Beyond the bound: EMFILE.
		{32, 0x100000, 0},   {0x100000, 5, 0},
	};
	for (const growth_case &c : cases)
		EXPECT_EQ(fd_array_new_size(c.current, c.nr), c.expected)
			<< "from " << c.current << " for descriptor " << c.nr;
}

TEST(fdset_growth, jumps_to_32768_then_doubles)
{
	const growth_case cases[] = {
		{1024, 1024, 32768},   {1024, 32767, 32768},     {1024, 32768, 65536},
		{32768, 32768, 65536}, {32768, 40000, 65536},    {65536, 200000, 262144},
		{1024, 0xfffff, 1048576},
		{1024, 0x100000, 0},   {0x100000, 1, 0},
	};
	for (const growth_case &c : cases)
		EXPECT_EQ(fdset_new_size(c.current, c.nr), c.expected)
			<< "from " << c.current << " for descriptor " << c.nr;
}

TEST(fd_growth, the_new_size_always_holds_the_descriptor)
{
	for (int cur : {32, 256, 1024, 4096})
		for (int nr = cur; nr < 70000; nr += 97) {
			EXPECT_GT(fd_array_new_size(cur, nr), nr);
			EXPECT_GT(fdset_new_size(cur < 1024 ? 1024 : cur, nr), nr);
		}
}

int reference_next_zero(const std::vector<u32> &bits, int size, int start)
{
	for (int fd = start; fd < size; fd++)
		if (!((bits[fd / 32] >> (fd % 32)) & 1))
			return fd;
	return size;
}

TEST(fd_search, fixed_cases)
{
	struct search_case {
		std::vector<u32> bits;
		int size, start, expected;
	} cases[] = {
		{{0, 0}, 64, 0, 0},
		{{0x7, 0}, 64, 0, 3},
		{{0x7, 0}, 64, 1, 3},
		{{0x5, 0}, 64, 0, 1},         // a hole below a taken bit
		{{0x5, 0}, 64, 2, 3},         // a hole below start is not found
		{{0xffffffff, 0}, 64, 0, 32}, // across a word boundary
		{{0xffffffff, 0x1}, 64, 5, 33},
		{{0xffffffff, 0xffffffff}, 64, 0, 64}, // full: the size
		{{0xffffffff, 0xff}, 40, 0, 40},       // full up to a size inside a word
		{{0, 0}, 64, 64, 64},                  // starting at the end
		{{0x80000000, 0}, 64, 31, 32},
	};
	for (const search_case &c : cases)
		EXPECT_EQ(find_next_zero_fd(c.bits.data(), c.size, c.start), c.expected)
			<< "start " << c.start << " size " << c.size;
}

TEST(fd_search, agrees_with_a_bit_by_bit_search)
{
	std::mt19937 rng(7);
	for (int round = 0; round < 2000; round++) {
		std::vector<u32> bits(8);
		// Mostly dense bitmaps, where the search has to skip words.
		for (u32 &w : bits)
			w = (rng() % 3) ? 0xffffffff : rng() | rng();
		int size = 32 * (1 + rng() % 8);
		int start = rng() % (size + 1);
		EXPECT_EQ(find_next_zero_fd(bits.data(), size, start),
			  reference_next_zero(bits, size, start));
	}
}

TEST(fd_extent, up_to_the_highest_nonzero_word_and_at_least_32)
{
	struct extent_case {
		int bit; // -1: empty
		int size, expected;
	} cases[] = {
		{-1, 1024, 32}, {0, 1024, 32},     {31, 1024, 32},     {32, 1024, 64},
		{100, 1024, 128}, {1023, 1024, 1024}, {2047, 2048, 2048}, {1024, 32768, 1056},
	};
	for (const extent_case &c : cases) {
		std::vector<u32> bits(c.size / 32);
		if (c.bit >= 0)
			bits[c.bit / 32] |= 1u << (c.bit % 32);
		EXPECT_EQ(open_fds_extent(bits.data(), c.size), c.expected) << "bit " << c.bit;
	}
}

} // namespace
