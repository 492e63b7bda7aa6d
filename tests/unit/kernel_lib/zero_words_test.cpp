// Clearing records in place: every byte of records of one to twenty-seven words becomes zero,
// and nothing on either side of the record is touched.
#include <tavro/zero_words.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

template <unsigned Words>
struct record {
	u32 w[Words];
};

// The record between two guard words of 0xff bytes, itself filled with 0xa5 bytes first.
template <unsigned Words>
void expect_cleared()
{
	struct {
		u32 before;
		record<Words> r;
		u32 after;
	} box;
	std::memset(&box, 0xff, sizeof(box));
	std::memset(&box.r, 0xa5, sizeof(box.r));
	zero_record(&box.r);
	const unsigned char *b = reinterpret_cast<const unsigned char *>(&box.r);
	for (unsigned i = 0; i < sizeof(box.r); i++)
		ASSERT_EQ(b[i], 0) << Words << " words, byte " << i;
	EXPECT_EQ(box.before, 0xffffffffu) << Words << " words";
	EXPECT_EQ(box.after, 0xffffffffu) << Words << " words";
}

template <unsigned... Sizes>
void expect_all_cleared()
{
	(expect_cleared<Sizes>(), ...);
}

TEST(ZeroWords, ClearsEveryByteOfRecordsOfEachRemainderAndNothingAround)
{
	// Every remainder of four, small and large, and the sizes of the records cleared this
	// way (a file is 26 words).
	expect_all_cleared<1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 25, 26, 27>();
}

} // namespace
