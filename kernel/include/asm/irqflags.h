// Exclusion on this uniprocessor: code that shares state with interrupt handlers masks
// interrupts for the length of a scope.
//
//     {
//         irq_guard g;     // Status saved, IE cleared
//         ...              // free lists, slab lists, page flags ...
//     }                    // IE back as it was: nested guards leave it masked
#pragma once

#include <tavro/types.h>

#ifndef TAVRO_HOST_TEST
#include <asm/mipsregs.h>

class irq_guard {
public:
	irq_guard() : saved_(read_c0_status()) { write_c0_status(saved_ & ~ST0_IE); }
	// Only IE is restored: the rest of Status may have been changed on purpose inside.
	~irq_guard()
	{
		if (saved_ & ST0_IE)
			write_c0_status(read_c0_status() | ST0_IE);
	}
	irq_guard(const irq_guard &) = delete;
	irq_guard &operator=(const irq_guard &) = delete;

private:
	u32 saved_;
};
#else
// Host unit tests run single-threaded without interrupts: nothing to mask.
class irq_guard {
public:
	irq_guard() {}
	~irq_guard() {}
	irq_guard(const irq_guard &) = delete;
	irq_guard &operator=(const irq_guard &) = delete;
};
#endif
