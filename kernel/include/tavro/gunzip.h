// The gzip decompressor that the RAM-disk loader drives: one gzip member from an input hook to
// an output hook, inflated by zlib. The header must carry the deflate method and no
// encryption, continuation or reserved flags; the trailer's CRC-32 and length are verified.
#pragma once

#include <tavro/types.h>

KERNEL_NAMESPACE_BEGIN

struct gunzip_ops {
	void *data; // handed back to every hook
	// Fills buf with up to len bytes of input: the count, or 0 at the end of the input.
	int (*fill)(void *data, u8 *buf, unsigned len);
	// Takes len bytes of output; a negative result stops the decompression.
	int (*flush)(void *data, const u8 *buf, unsigned len);
	// Reports why the decompression failed; called once, before gunzip returns -1.
	void (*error)(void *data, const char *message);
	// zlib's working memory (about 40 KiB in a few blocks): null when none is left.
	void *(*alloc)(void *data, unsigned size);
	void (*free)(void *data, void *ptr);
	u8 *inbuf;          // input buffer of insize bytes
	unsigned insize;
	u8 *window;         // output is collected here and flushed when full and at the end
	unsigned window_size;
};

// 0 when the member was complete and its trailer matched, -1 after ops.error was called.
int gunzip(const gunzip_ops &ops);

KERNEL_NAMESPACE_END
