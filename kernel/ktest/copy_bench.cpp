// Figures of the block copies and the page clear and copy, on 4 KiB of kernel memory.
#include "kbench.h"

#include <asm/cacheflush.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/mm.h>
#include <tavro/string.h>

namespace {
// Two pages to copy between, and a third so that a misaligned destination stays in the
// block; freed when the figure is done. Interrupts stay masked while it is measured.
struct bench_pages {
	unsigned long base = __get_free_pages(gfp_kernel, 2);
	~bench_pages()
	{
		if (base)
			free_pages(base, 2);
	}
	u8 *src() const { return (u8 *)base; }
	u8 *dst() const { return (u8 *)base + 2 * PAGE_SIZE; }
};

u32 copy_figure(unsigned dst_off, unsigned src_off, void (*copy)(void *, const void *))
{
	bench_pages p;
	if (!p.base)
		return 0;
	irq_guard g;
	return kbench_calls(64, [&] { copy(p.dst() + dst_off, p.src() + src_off); });
}
} // namespace

KBENCH(memcpy_4k_aligned)
{
	return copy_figure(0, 0, [](void *d, const void *s) { memcpy(d, s, PAGE_SIZE); });
}

KBENCH(memcpy_4k_destination_misaligned)
{
	return copy_figure(1, 0, [](void *d, const void *s) { memcpy(d, s, PAGE_SIZE); });
}

KBENCH(copy_user_4k)
{
	return copy_figure(0, 0, [](void *d, const void *s) { __copy_user(d, s, PAGE_SIZE); });
}

KBENCH(clear_page)
{
	bench_pages p;
	if (!p.base)
		return 0;
	irq_guard g;
	return kbench_calls(64, [&] { clear_page(p.dst()); });
}

KBENCH(copy_page)
{
	bench_pages p;
	if (!p.base)
		return 0;
	irq_guard g;
	return kbench_calls(64, [&] { copy_page(p.dst(), p.src()); });
}
