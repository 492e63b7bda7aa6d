// gzip member parsing around zlib's raw inflate. The header is read here rather than by zlib
// because the loader also accepts the old magic 0x1F 0x9E, and the trailer is checked here so
// that each failure has its own message.
#include <tavro/gunzip.h>

#include <zlib.h>

KERNEL_NAMESPACE_BEGIN

namespace {
// Header flag bits.
enum : u8 {
	GZ_CONTINUATION = 0x02, // part of a multi-part archive
	GZ_EXTRA = 0x04,
	GZ_NAME = 0x08,
	GZ_COMMENT = 0x10,
	GZ_ENCRYPTED = 0x20,
	GZ_RESERVED = 0xC0,
};

struct reader {
	const gunzip_ops &ops;
	z_stream zs; // next_in/avail_in are the unread part of ops.inbuf
	const char *failure = nullptr;

	// Refills the input buffer once it is used up; false at the end of the input.
	bool more()
	{
		if (zs.avail_in)
			return true;
		int n = ops.fill(ops.data, ops.inbuf, ops.insize);
		if (n <= 0)
			return false;
		zs.next_in = ops.inbuf;
		zs.avail_in = (unsigned)n;
		return true;
	}

	int byte()
	{
		if (!more()) {
			failure = "ran out of input data";
			return -1;
		}
		zs.avail_in--;
		return *zs.next_in++;
	}

	u32 le32()
	{
		u32 v = 0;
		for (int i = 0; i < 4; ++i)
			v |= (u32)(byte() & 0xff) << (8 * i);
		return v;
	}

	void skip_text()
	{
		int c;
		while ((c = byte()) > 0)
			;
	}

	bool header()
	{
		int m0 = byte(), m1 = byte();
		if (failure)
			return false;
		if (m0 != 0x1F || (m1 != 0x8B && m1 != 0x9E)) {
			failure = "bad gzip magic numbers";
			return false;
		}
		int method = byte(), flags = byte();
		if (failure)
			return false;
		if (method != Z_DEFLATED) {
			failure = "internal error, invalid method";
			return false;
		}
		if (flags & GZ_ENCRYPTED) {
			failure = "Input is encrypted";
			return false;
		}
		if (flags & GZ_CONTINUATION) {
			failure = "Multi part input";
			return false;
		}
		if (flags & GZ_RESERVED) {
			failure = "Input has invalid flags";
			return false;
		}
		for (int i = 0; i < 6; ++i) // modification time, extra flags, system
			byte();
		if (flags & GZ_EXTRA) {
			int len = byte();
			len |= byte() << 8;
			while (len-- > 0 && !failure)
				byte();
		}
		if (flags & GZ_NAME)
			skip_text();
		if (flags & GZ_COMMENT)
			skip_text();
		return !failure;
	}
};

voidpf zlib_alloc(voidpf opaque, uInt items, uInt size)
{
	const gunzip_ops *ops = (const gunzip_ops *)opaque;
	if (size && items > 0xFFFFFFFFu / size)
		return Z_NULL;
	return ops->alloc(ops->data, items * size);
}

void zlib_free(voidpf opaque, voidpf ptr)
{
	const gunzip_ops *ops = (const gunzip_ops *)opaque;
	ops->free(ops->data, ptr);
}

// Inflates the deflate data after the header; the output's CRC-32 and length come back
// through crc and length.
const char *inflate_body(reader &in, u32 &crc, u32 &length)
{
	z_stream &zs = in.zs;
	const gunzip_ops &ops = in.ops;
	crc = crc32(0, Z_NULL, 0);
	length = 0;
	for (;;) {
		zs.next_out = ops.window;
		zs.avail_out = ops.window_size;
		int ret = Z_OK;
		while (zs.avail_out && ret != Z_STREAM_END) {
			// With the input used up inflate may still have output pending: it says
			// Z_BUF_ERROR only when it can make no progress at all.
			bool have_input = in.more();
			ret = inflate(&zs, Z_NO_FLUSH);
			if (ret == Z_BUF_ERROR)
				return have_input ? "invalid compressed format" : "ran out of input data";
			if (ret == Z_MEM_ERROR)
				return "out of memory";
			if (ret != Z_OK && ret != Z_STREAM_END)
				return "invalid compressed format";
		}
		unsigned n = ops.window_size - zs.avail_out;
		if (n) {
			if (ops.flush(ops.data, ops.window, n) < 0)
				return "write error";
			crc = crc32(crc, ops.window, n);
			length += n;
		}
		if (ret == Z_STREAM_END)
			return nullptr;
	}
}
} // namespace

int gunzip(const gunzip_ops &ops)
{
	reader in{ops, {}};
	in.zs.zalloc = zlib_alloc;
	in.zs.zfree = zlib_free;
	in.zs.opaque = (voidpf)&ops;

	const char *failure = nullptr;
	if (!in.header()) {
		failure = in.failure;
	} else if (inflateInit2(&in.zs, -MAX_WBITS) != Z_OK) {
		failure = "out of memory";
	} else {
		u32 crc, length;
		failure = inflate_body(in, crc, length);
		inflateEnd(&in.zs);
		if (!failure) {
			u32 want_crc = in.le32();
			u32 want_length = in.le32();
			if (in.failure)
				failure = in.failure;
			else if (want_crc != crc)
				failure = "crc error";
			else if (want_length != length)
				failure = "length error";
		}
	}
	if (failure) {
		ops.error(ops.data, failure);
		return -1;
	}
	return 0;
}

KERNEL_NAMESPACE_END
