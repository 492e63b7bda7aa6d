// A step-by-step model of csum_partial (kernel/cpu/csum_partial.S) over host memory: the same
// additions with end-around carry, the same alignment steps and block sizes, the same tail,
// fold and odd-start swap. `addr` is the address the buffer has on the device (only its low
// bits choose the path), so every alignment can be modelled from one host buffer.
#pragma once

#include <cstdint>

namespace csum_model {

inline uint32_t addc(uint32_t sum, uint32_t v)
{
	sum += v;
	return sum + (sum < v);
}

inline uint32_t word(const uint8_t *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

inline uint32_t csum_partial(const uint8_t *buf, uint32_t addr, int len, uint32_t partial)
{
	uint32_t sum = 0;
	bool odd = false;
	const uint8_t *p = buf;
	auto words = [&](int n) {
		for (int i = 0; i < n; i++, p += 4, addr += 4)
			sum = addc(sum, word(p));
	};
	if (len >= 8) {
		odd = addr & 1;
		if (odd) {
			sum = addc(sum, (uint32_t)p[0] << 8);
			p++, addr++, len--;
		}
		if (addr & 2) {
			sum = addc(sum, p[0] | p[1] << 8);
			p += 2, addr += 2, len -= 2;
		}
		int word_bytes = len;
		if (len >= 56) {
			if (addr & 4)
				words(1), len -= 4;
			if (addr & 8)
				words(2), len -= 8;
			if (addr & 16)
				words(4), len -= 16;
			for (int blocks = len >> 7; blocks; blocks--)
				words(32);
			if (len & 0x40)
				words(16);
			if (len & 0x20)
				words(8);
			word_bytes = len & 0x1c;
		}
		words(word_bytes >> 2);
		len &= 3;
	}
	if (len & 4)
		words(1);
	uint32_t h = 0;
	if (len & 2) {
		h = p[0] | p[1] << 8;
		p += 2;
	}
	h <<= 16;
	if (len & 1)
		h |= p[0];
	sum = addc(sum, h);

	uint32_t shifted = sum << 16;
	uint32_t folded = sum + shifted;
	sum = (folded >> 16) + (folded < shifted);
	if (odd)
		sum = ((sum >> 8) | (sum << 8)) & 0xffff;
	return addc(sum, partial);
}

} // namespace csum_model
