// Clearing a small record of known size with word stores in place: for a record of a few dozen
// words the stores cost less than memset's call and set-up, and the compiler drops the ones
// that later stores of the caller overwrite.
#pragma once

#include <tavro/types.h>

using zero_word = u32 __attribute__((may_alias)); // any record's words, not only u32 ones

template <unsigned N>
__attribute__((always_inline)) inline void zero_words(zero_word *p)
{
	if constexpr (N >= 4) {
		p[0] = 0;
		p[1] = 0;
		p[2] = 0;
		p[3] = 0;
		zero_words<N - 4>(p + 4);
	} else if constexpr (N > 0) {
		p[0] = 0;
		zero_words<N - 1>(p + 1);
	}
}

// *r set to all zero bytes, as memset(r, 0, sizeof(*r)) would; the record is word-aligned and
// a whole number of words long.
template <typename T>
__attribute__((always_inline)) inline void zero_record(T *r)
{
	static_assert(sizeof(T) % sizeof(u32) == 0 && alignof(T) >= alignof(u32));
	zero_words<sizeof(T) / sizeof(u32)>(reinterpret_cast<zero_word *>(r));
}
