// Page size and the kernel's view of RAM: physical address p is reached at p | 0x80000000
// (KSEG0, cached, unmapped). Every conversion goes through phys_to_virt/virt_to_phys, so a host
// unit test can redirect them into a simulated RAM array and run the allocators unchanged.
#pragma once

#include <tavro/types.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE  (1UL << PAGE_SHIFT)
#define PAGE_MASK  (~(PAGE_SIZE - 1))

inline unsigned long page_align(unsigned long addr)
{
	return (addr + PAGE_SIZE - 1) & PAGE_MASK;
}

#ifndef TAVRO_HOST_TEST
#include <asm/addrspace.h>

inline unsigned long phys_to_virt(unsigned long phys)
{
	// The top three bits cleared, bit 31 set.
	return (phys & 0x1fffffff) | KSEG0;
}
inline unsigned long virt_to_phys(unsigned long addr)
{
	return addr & 0x1fffffff;
}
#else
// Host tests: physical address 0 is host_ram[0].
extern unsigned char *host_ram;

inline unsigned long phys_to_virt(unsigned long phys)
{
	return reinterpret_cast<unsigned long>(host_ram) + phys;
}
inline unsigned long virt_to_phys(unsigned long addr)
{
	return addr - reinterpret_cast<unsigned long>(host_ram);
}
#endif

// The start of the kernel segment, where physical address 0 appears.
inline unsigned long kernel_segment_start()
{
	return phys_to_virt(0);
}
