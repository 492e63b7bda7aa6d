// The RAM-disk loader's decompressor on gzip streams made by the host's zlib, whole and
// damaged, through small buffers so that refills and window flushes fall everywhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include <tavro/gunzip.h>

namespace {

using bytes = std::vector<unsigned char>;

bytes sample(size_t n)
{
	// Fixed arithmetic, so each run gets the same bytes. Bytes 0 to 511 repeat 0 to 6, bytes 512
	// to 1535 are noise, and the pattern repeats every 1536 bytes.
	bytes b(n);
	uint32_t x = 12345;
	for (size_t i = 0; i < n; ++i) {
		x = x * 1103515245 + 12345;
		// Runs and noise, so that both literals and long matches occur.
		b[i] = (i / 512) % 3 ? (unsigned char)(x >> 24) : (unsigned char)(i % 7);
	}
	return b;
}

bytes gzip(const bytes &data, const char *name = nullptr)
{
	z_stream zs{};
	// Window bits 31 is 15 (a 32 KiB window) plus 16, which makes zlib write a gzip header and
	// trailer. EXPECT is used because ASSERT cannot return from a non-void function.
	EXPECT_EQ(Z_OK, deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY));
	gz_header head{};
	if (name) {
		head.name = (Bytef *)name;
		// One extra subfield: two id bytes, the length 2 in little-endian order, two data bytes.
		// It holds a NUL, so the length is given separately.
		head.extra = (Bytef *)"XY\2\0ab";
		head.extra_len = 6;
		EXPECT_EQ(Z_OK, deflateSetHeader(&zs, &head));
	}
	// A single deflate call with Z_FINISH reaches Z_STREAM_END only if the whole output fits.
	bytes out(deflateBound(&zs, data.size()) + 64);
	zs.next_in = (Bytef *)data.data();
	zs.avail_in = data.size();
	zs.next_out = out.data();
	zs.avail_out = out.size();
	EXPECT_EQ(Z_STREAM_END, deflate(&zs, Z_FINISH));
	out.resize(zs.total_out);
	deflateEnd(&zs);
	return out;
}

struct run {
	explicit run(const bytes &input) : in(input) {}
	// A reference, so the input must outlive the run.
	const bytes &in;
	size_t pos = 0;
	bytes out;
	std::string error;
	int errors = 0;
	// Allocations that still succeed before alloc starts returning null.
	int allocs_left = 100;
	int live_allocs = 0;
	bool fail_flush = false;
};

int fill(void *d, u8 *buf, unsigned len)
{
	run &r = *(run *)d;
	// At the end of the input this gives 0, which the truncation cases rely on.
	size_t n = std::min<size_t>(len, r.in.size() - r.pos);
	memcpy(buf, r.in.data() + r.pos, n);
	r.pos += n;
	return (int)n;
}

int flush(void *d, const u8 *buf, unsigned len)
{
	run &r = *(run *)d;
	if (r.fail_flush)
		return -1;
	r.out.insert(r.out.end(), buf, buf + len);
	return 0;
}

void error(void *d, const char *message)
{
	run &r = *(run *)d;
	r.error = message;
	r.errors++;
}

void *alloc(void *d, unsigned size)
{
	run &r = *(run *)d;
	if (r.allocs_left-- <= 0)
		return nullptr;
	r.live_allocs++;
	return malloc(size);
}

void release(void *d, void *p)
{
	((run *)d)->live_allocs--;
	free(p);
}

int decompress(run &r, unsigned insize = 7, unsigned window = 4096)
{
	bytes inbuf(insize), win(window);
	kernel::gunzip_ops ops{&r, fill, flush, error, alloc, release, inbuf.data(), insize,
			       win.data(), window};
	int rc = kernel::gunzip(ops);
	// Checked on failing runs too, so each error path must release what it allocated.
	EXPECT_EQ(0, r.live_allocs) << "zlib's memory is given back";
	EXPECT_EQ(rc ? 1 : 0, r.errors) << "one message per failure";
	return rc;
}

TEST(Gunzip, UnpacksWholeStreams)
{
	const bytes data = sample(100000);
	// The cast gives both list elements the same type, which the loop's deduction needs.
	for (const char *name : {(const char *)nullptr, "image.ext2"}) {
		const bytes gz = gzip(data, name);
		for (unsigned insize : {1u, 7u, 4096u})
			for (unsigned window : {4096u, 32768u}) {
				run r{gz};
				ASSERT_EQ(0, decompress(r, insize, window)) << r.error;
				EXPECT_TRUE(r.out == data) << insize << " " << window;
			}
	}
	const bytes empty;
	bytes gz = gzip(empty);
	run e{gz};
	EXPECT_EQ(0, decompress(e));
	EXPECT_TRUE(e.out.empty());
}

struct damage {
	const char *what;
	size_t offset; // from the start, or from the end when from_end
	bool from_end;
	unsigned char value;
	const char *message;
};

TEST(Gunzip, RefusesDamagedStreams)
{
	const bytes data = sample(20000);
	const bytes good = gzip(data);
	const damage cases[] = {
		{"magic", 1, false, 0x8C, "bad gzip magic numbers"},
		{"method", 2, false, 7, "internal error, invalid method"},
		{"encrypted", 3, false, 0x20, "Input is encrypted"},
		{"multi part", 3, false, 0x02, "Multi part input"},
		{"reserved flags", 3, false, 0x40, "Input has invalid flags"},
		{"crc", 8, true, 0x5A, "crc error"},
		{"length", 4, true, 0x77, "length error"},
		{"deflate block type", 10, false, 0xFF, "invalid compressed format"},
	};
	for (const damage &c : cases) {
		bytes gz = good;
		size_t at = c.from_end ? gz.size() - c.offset : c.offset;
		// If the byte already has the value, its low bit is flipped, so 0x5A becomes 0x5B and the
		// stream is still damaged.
		gz[at] = gz[at] == c.value ? c.value ^ 1 : c.value;
		run r{gz};
		EXPECT_EQ(-1, decompress(r)) << c.what;
		EXPECT_EQ(c.message, r.error) << c.what;
	}
	// The cuts fall in the header, just inside the deflate data, halfway, and after the first
	// length byte.
	for (size_t cut : {size_t(5), size_t(12), good.size() / 2, good.size() - 3}) {
		bytes gz(good.begin(), good.begin() + cut);
		run r{gz};
		EXPECT_EQ(-1, decompress(r)) << cut;
		EXPECT_EQ("ran out of input data", r.error) << cut;
	}
}

TEST(Gunzip, OldMagicAndHookFailures)
{
	const bytes data = sample(5000);
	bytes gz = gzip(data);
	// The second magic byte is normally 0x8B; 0x9E must be accepted too. The later cases reuse
	// this stream.
	gz[1] = 0x9E;
	run old{gz};
	EXPECT_EQ(0, decompress(old)) << old.error;
	EXPECT_TRUE(old.out == data);

	// With 0 the first allocation fails; with 1 the second does, and the first must still be
	// released.
	for (int allocs : {0, 1}) {
		run r{gz};
		r.allocs_left = allocs;
		EXPECT_EQ(-1, decompress(r));
		EXPECT_EQ("out of memory", r.error);
	}
	run w{gz};
	w.fail_flush = true;
	EXPECT_EQ(-1, decompress(w));
	EXPECT_EQ("write error", w.error);
}

} // namespace
