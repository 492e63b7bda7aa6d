// The arithmetic of descriptor tables, kept apart from the tables themselves so that it can be
// checked on the host: how far a table grows to hold a descriptor, the lowest free descriptor
// of a bitmap, and how much of a table fork must copy.
#include <tavro/file.h>

namespace {
// Growth past this descriptor (or from a table this large) fails with EMFILE.
constexpr int max_descriptor = NR_OPEN - 1;
} // namespace

int fd_array_new_size(int current_size, int nr)
{
	if (current_size > max_descriptor || nr > max_descriptor)
		return 0;
	int size = current_size;
	do {
		if (size < 256)
			size = 256;
		else if (size < 1024)
			size = 1024;
		else
			size *= 2;
	} while (size <= nr);
	return size > NR_OPEN ? NR_OPEN : size;
}

int fdset_new_size(int current_size, int nr)
{
	if (current_size > max_descriptor || nr > max_descriptor)
		return 0;
	int size = current_size;
	do {
		if (size <= 32767)
			size = 32768;
		else
			size *= 2;
	} while (size <= nr);
	return size > NR_OPEN ? NR_OPEN : size;
}

namespace {

// The word-by-word scan, kept out of line so that the usual case below needs no frame.
__attribute__((noinline)) int scan_next_zero_fd(const u32 *bits, int size, int start)
{
	for (int fd = start; fd < size;) {
		u32 word = bits[fd / 32] | ((1u << (fd % 32)) - 1); // bits below fd count as taken
		if (word != ~0u) {
			int found = (fd & ~31) + __builtin_ctz(~word);
			return found < size ? found : size;
		}
		fd = (fd & ~31) + 32;
	}
	return size;
}

} // namespace

int find_next_zero_fd(const u32 *bits, int size, int start)
{
	// The usual case first: the search starts at the next-free hint, which is free.
	unsigned at = (unsigned)start;
	if (start >= 0 && start < size && !((bits[at / 32] >> (at % 32)) & 1))
		return start;
	return scan_next_zero_fd(bits, size, start);
}

int open_fds_extent(const u32 *bits, int size)
{
	int words = size / 32;
	while (words > 0 && !bits[words - 1])
		words--;
	int count = words * 32;
	return count < NR_OPEN_DEFAULT ? NR_OPEN_DEFAULT : count;
}
