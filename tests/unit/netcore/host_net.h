// What the packet-buffer tests see of the rest of the kernel (host_net.cpp): a slab cache that
// counts, pages of host memory that count their references, and a checksum as RFC 1071 has it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct page;

namespace hostnet {
// Objects the "skbuff_head_cache" stand-in handed out and took back.
extern int cache_allocs, cache_frees;
// The bytes of the object the cache took back last, as they were when it was freed.
extern std::vector<unsigned char> last_cache_free;
// Pages made by new_page and freed by their last put_page.
extern int pages_made, pages_freed;
// Clears the counts (and frees nothing: each test frees what it made).
void reset();
// A page of host memory with one reference, its bytes set to fill + i.
page *new_page(uint8_t fill);
int page_refs(const page *p);
// The 16-bit ones'-complement sum of little-endian halfwords (a lone last byte is the low half),
// folded to 16 bits: the reference the partial sums are checked against.
uint16_t fold(uint32_t sum);
uint16_t rfc1071_sum(const uint8_t *bytes, size_t n);
} // namespace hostnet
