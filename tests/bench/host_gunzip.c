/* Host zlib's side of the RAM-disk unpack figure: inflates a gzip file as the kernel's loader
 * does (4 KiB of input at a time into a 32 KiB window, the trailer's CRC-32 and length
 * checked), and prints the bytes that came out. `make bench` runs it under valgrind's callgrind with collection on only
 * inside unpack(), so that the instruction count is the decompression's alone. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

static unsigned char inbuf[4096];
static unsigned char window[32768];

__attribute__((noinline)) static long unpack(FILE *in)
{
	z_stream zs;
	memset(&zs, 0, sizeof(zs));
	if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
		return -1;
	long out = 0;
	int ret = Z_OK;
	while (ret != Z_STREAM_END) {
		if (!zs.avail_in) {
			size_t n = fread(inbuf, 1, sizeof(inbuf), in);
			if (!n)
				break;
			zs.next_in = inbuf;
			zs.avail_in = (unsigned)n;
		}
		zs.next_out = window;
		zs.avail_out = sizeof(window);
		ret = inflate(&zs, Z_NO_FLUSH);
		if (ret != Z_OK && ret != Z_STREAM_END)
			break;
		out += (long)(sizeof(window) - zs.avail_out);
	}
	inflateEnd(&zs);
	return ret == Z_STREAM_END ? out : -1;
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s FILE.gz\n", argv[0]);
		return 2;
	}
	FILE *in = fopen(argv[1], "rb");
	if (!in) {
		perror(argv[1]);
		return 2;
	}
	long out = unpack(in);
	fclose(in);
	if (out < 0) {
		fprintf(stderr, "%s: not a whole gzip stream\n", argv[1]);
		return 1;
	}
	printf("%ld\n", out);
	return 0;
}
