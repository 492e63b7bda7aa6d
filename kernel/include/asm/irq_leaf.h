// Masking interrupts for a short stretch that changes no other Status bit (queue and count
// updates, slab lists; nested guards inside write nothing): the exit writes back the Status the
// entry read instead of reading it again and setting IE. Where a stretch may change Status on
// purpose (interrupt masks, the mode), irq_guard is the one to use.
//
//     {
//         irq_leaf_guard g;   // Status saved, IE cleared
//         ...                 // pointers and counters only
//     }                       // Status as it was
#pragma once

#include <asm/irqflags.h>

#ifndef TAVRO_HOST_TEST
class irq_leaf_guard {
public:
	irq_leaf_guard() : saved_(read_c0_status())
	{
		if (saved_ & ST0_IE)
			write_c0_status(saved_ & ~ST0_IE);
	}
	~irq_leaf_guard()
	{
		if (saved_ & ST0_IE)
			write_c0_status(saved_);
	}
	irq_leaf_guard(const irq_leaf_guard &) = delete;
	irq_leaf_guard &operator=(const irq_leaf_guard &) = delete;

private:
	u32 saved_;
};
#else
// Host unit tests run without interrupts.
using irq_leaf_guard = irq_guard;
#endif
