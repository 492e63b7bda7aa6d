// The stand-ins of host_net.h, and the calls of skbuff.cpp into the slab and page allocators,
// the checksum routines and the stand-ins for the destination cache and devices.
#include "host_net.h"

#include <cstdlib>
#include <cstring>

#include <tavro/mmzone.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/net/layers.h>

irq_cpustat irq_stat[1];
volatile unsigned long jiffies;

namespace host {
extern bool kmalloc_fails; // host_kernel.h
}

namespace hostnet {
int cache_allocs, cache_frees, pages_made, pages_freed;
std::vector<unsigned char> last_cache_free;

void reset()
{
	cache_allocs = cache_frees = pages_made = pages_freed = 0;
}

page *new_page(uint8_t fill)
{
	page *p = static_cast<page *>(std::calloc(1, sizeof(page)));
	auto *bytes = static_cast<uint8_t *>(std::malloc(4096));
	for (int i = 0; i < 4096; i++)
		bytes[i] = (uint8_t)(fill + i);
	p->virtual_address = bytes;
	p->count = 1;
	pages_made++;
	return p;
}

int page_refs(const page *p)
{
	return p->count;
}

uint16_t fold(uint32_t sum)
{
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)sum;
}

uint16_t rfc1071_sum(const uint8_t *b, size_t n)
{
	uint64_t sum = 0;
	for (size_t i = 0; i + 1 < n; i += 2)
		sum += (uint32_t)b[i] | ((uint32_t)b[i + 1] << 8);
	if (n & 1)
		sum += b[n - 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)sum;
}
} // namespace hostnet

// The kernel's cache record, of which only the object size and constructor are used.
kmem_cache *kmem_cache_create(const char *, u32 size, u32, u32, kmem_ctor ctor, kmem_ctor)
{
	auto *c = static_cast<kmem_cache *>(std::calloc(1, sizeof(kmem_cache)));
	c->objsize = size;
	c->ctor = ctor;
	return c;
}

void *kmem_cache_alloc(kmem_cache *c, u32)
{
	if (host::kmalloc_fails)
		return nullptr;
	void *p = std::malloc(c->objsize);
	std::memset(p, 0xa5, c->objsize); // what a fresh object holds before its constructor
	if (c->ctor)
		c->ctor(p, c, 0);
	hostnet::cache_allocs++;
	return p;
}

void kmem_cache_free(kmem_cache *c, void *p)
{
	hostnet::cache_frees++;
	const unsigned char *b = static_cast<const unsigned char *>(p);
	hostnet::last_cache_free.assign(b, b + c->objsize);
	std::free(p);
}

void get_page(page *p)
{
	p->count++;
}

void put_page(page *p)
{
	if (--p->count == 0) {
		std::free(p->virtual_address);
		std::free(p);
		hostnet::pages_freed++;
	}
}

extern "C" u32 csum_partial(const void *buf, int len, u32 sum)
{
	const auto *b = static_cast<const uint8_t *>(buf);
	uint64_t s = sum;
	for (int i = 0; i + 1 < len; i += 2)
		s += (uint32_t)b[i] | ((uint32_t)b[i + 1] << 8);
	if (len & 1)
		s += b[len - 1];
	while (s >> 32)
		s = (s & 0xffffffff) + (s >> 32);
	return (u32)s;
}

extern "C" u32 csum_partial_copy(const void *src, void *dst, int len, u32 sum)
{
	sum = csum_partial(src, len, sum);
	std::memcpy(dst, src, (size_t)len);
	return sum;
}

// No device in these tests.
const char *net_device_name(const net_device *)
{
	return "<NULL>";
}
