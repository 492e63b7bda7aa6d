// The swap header reader against headers the host's mkswap wrote at build time (an area of 1001
// pages, slot count 1000) and variants patched with Python's struct (make_swap_headers.py).
#include "../../../kernel/memory/swap_header.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<u8> header(const char *name)
{
	std::ifstream in(std::string(SWAP_HEADERS) + "/" + name, std::ios::binary);
	std::vector<u8> h(swap_header_size);
	in.read(reinterpret_cast<char *>(h.data()), h.size());
	EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(swap_header_size)) << name;
	return h;
}

TEST(swap_header, mkswap_new_format)
{
	auto h = header("new_1000.hdr");
	swap_header_info info = swap_header_parse(h.data(), 1001);
	ASSERT_EQ(info.error, swap_header_error::none);
	EXPECT_FALSE(info.old_format);
	EXPECT_EQ(info.good, 999u);
	EXPECT_EQ(info.max, 1000u);
	EXPECT_EQ(info.lowest, 1u);
	EXPECT_EQ(info.highest, 999u);
	std::vector<u16> map(info.max, 0x1234);
	EXPECT_TRUE(swap_header_fill_map(h.data(), info, map.data()));
	EXPECT_EQ(map[0], swap_map_bad);
	for (unsigned long i = 1; i < info.max; i++)
		ASSERT_EQ(map[i], 0) << i;
	// An area smaller than the header says is refused; an unknown size is not.
	EXPECT_EQ(swap_header_parse(h.data(), 999).error, swap_header_error::too_short);
	EXPECT_EQ(swap_header_parse(h.data(), 0).error, swap_header_error::none);
}

TEST(swap_header, bad_slot_lists)
{
	struct row {
		const char *file;
		swap_header_error error;
		bool map_ok;
		unsigned long good;
	} rows[] = {
		{"new_637_bad.hdr", swap_header_error::none, true, 999 - 637},
		{"new_638_bad.hdr", swap_header_error::too_many_bad, true, 0},
		{"new_bad_zero.hdr", swap_header_error::none, false, 999 - 3},
		{"new_bad_n.hdr", swap_header_error::none, false, 999 - 3},
		{"new_bad_last.hdr", swap_header_error::none, true, 998},
	};
	for (const row &r : rows) {
		auto h = header(r.file);
		swap_header_info info = swap_header_parse(h.data(), 1001);
		EXPECT_EQ(info.error, r.error) << r.file;
		if (info.error != swap_header_error::none)
			continue;
		EXPECT_EQ(info.good, r.good) << r.file;
		std::vector<u16> map(info.max);
		EXPECT_EQ(swap_header_fill_map(h.data(), info, map.data()), r.map_ok) << r.file;
	}
	// The listed slots are the bad ones, and only they.
	auto h = header("new_637_bad.hdr");
	swap_header_info info = swap_header_parse(h.data(), 1001);
	std::vector<u16> map(info.max);
	swap_header_fill_map(h.data(), info, map.data());
	for (unsigned long i = 0; i < info.max; i++)
		EXPECT_EQ(map[i], i <= 637 ? swap_map_bad : 0) << i;
	// The valid entries around a refused one are still applied.
	h = header("new_bad_zero.hdr");
	info = swap_header_parse(h.data(), 1001);
	map.assign(info.max, 0);
	swap_header_fill_map(h.data(), info, map.data());
	EXPECT_EQ(map[5], swap_map_bad);
	EXPECT_EQ(map[7], swap_map_bad);
	EXPECT_EQ(map[6], 0);
}

TEST(swap_header, bad_slots_bounded_by_the_headers_count)
{
	// Slot count 0x1000000, above the largest map (0xfffffe slots): slot 0xfffffe is below
	// the header's count and so a valid entry, though the map does not reach it.
	auto h = header("new_huge_bad_above_cap.hdr");
	swap_header_info info = swap_header_parse(h.data(), 0);
	ASSERT_EQ(info.error, swap_header_error::none);
	EXPECT_EQ(info.max, swap_new_max_slots);
	EXPECT_EQ(info.highest, swap_new_max_slots - 1);
	std::vector<u16> map(info.max);
	EXPECT_TRUE(swap_header_fill_map(h.data(), info, map.data()));
	EXPECT_EQ(map[3], swap_map_bad);
	EXPECT_EQ(map[info.max - 1], 0);
}

TEST(swap_header, old_format)
{
	auto h = header("old_1_100.hdr");
	swap_header_info info = swap_header_parse(h.data(), 0);
	ASSERT_EQ(info.error, swap_header_error::none);
	EXPECT_TRUE(info.old_format);
	EXPECT_EQ(info.good, 100u);
	EXPECT_EQ(info.max, 101u);
	EXPECT_EQ(info.lowest, 1u);
	EXPECT_EQ(info.highest, 100u);
	std::vector<u16> map(info.max);
	EXPECT_TRUE(swap_header_fill_map(h.data(), info, map.data()));
	EXPECT_EQ(map[0], swap_map_bad);
	EXPECT_EQ(map[1], 0);
	EXPECT_EQ(map[100], 0);

	// Every bit set: slots 1 .. 32687 (the signature's bytes and slot 0 never count).
	h = header("old_full.hdr");
	info = swap_header_parse(h.data(), 0);
	ASSERT_EQ(info.error, swap_header_error::none);
	EXPECT_EQ(info.good, 32687u);
	EXPECT_EQ(info.max, 32688u);
}

TEST(swap_header, refusals)
{
	auto h = header("none.hdr");
	EXPECT_EQ(swap_header_parse(h.data(), 0).error, swap_header_error::no_signature);
	h = header("new_version2.hdr");
	swap_header_info info = swap_header_parse(h.data(), 0);
	EXPECT_EQ(info.error, swap_header_error::bad_version);
	EXPECT_EQ(info.version, 2u);
}

} // namespace
