// The Internet checksum (the 16-bit ones'-complement sum of little-endian halfwords) as
// 32-bit partial sums, and the copy routines that checksum while they copy. All are assembly
// (cpu/csum_partial.S).
#pragma once

#include <tavro/types.h>

extern "C" {
// The partial sum of len bytes at buf added to sum (with end-around carry).
u32 csum_partial(const void *buf, int len, u32 sum);
// Copies len bytes and returns their partial sum added to sum, in one pass (the value
// csum_partial gives for either buffer).
u32 csum_partial_copy(const void *src, void *dst, int len, u32 sum);
// The same from user memory (with the range check); bytes that could not be copied are
// zeroed in the destination and *err_ptr gets -EFAULT (left alone on success). The sum is
// that of the destination.
u32 csum_partial_copy_from_user(unsigned long src, void *dst, int len, u32 sum, int *err_ptr);
}
