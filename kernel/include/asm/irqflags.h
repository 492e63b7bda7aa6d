// Exclusion on this uniprocessor: code that shares state with interrupt handlers masks
// interrupts for the length of a scope.
//
//     {
//         irq_guard g;     // Status saved, IE cleared
//         ...              // free lists, slab lists, page flags ...
//     }                    // IE back as it was: nested guards leave it masked
//
// A masked stretch that no scope holds (one that unmasks around each routine it calls, or
// that switches to another task's stack and back) uses the explicit pair instead:
//
//     u32 flags = irq_save();       // Status saved, IE cleared
//     ...                           // may unmask and mask again in between
//     irq_restore(flags);           // IE as in flags, set or cleared
//
// irq_restore(irqs_enabled) unmasks whatever the stretch was entered with: for the code that
// must always end unmasked (schedule, and the loops that unmask around each routine).
#pragma once

#include <asm/mipsregs.h>
#include <tavro/types.h>

// The flags of a stretch that ends with interrupts on.
constexpr u32 irqs_enabled = ST0_IE;

#ifndef TAVRO_HOST_TEST
// Both are always inlined: a call would cost more than the few instructions they are.

// Masks interrupts; returns Status as it was, for irq_restore.
__attribute__((always_inline)) inline u32 irq_save()
{
	u32 flags = read_c0_status();
	write_c0_status(flags & ~ST0_IE);
	return flags;
}

// Sets IE as flags has it and leaves the rest of Status as it is now: the stretch may have
// changed other bits on purpose (interrupt masks, the mode).
__attribute__((always_inline)) inline void irq_restore(u32 flags)
{
	if (flags & ST0_IE)
		write_c0_status(read_c0_status() | ST0_IE);
	else
		write_c0_status(read_c0_status() & ~ST0_IE);
}

class irq_guard {
public:
	// A guard entered masked writes Status neither on entry nor on exit (each write costs
	// its hazard nops), so a nested guard costs a read and two tests.
	irq_guard() : saved_(read_c0_status())
	{
		if (saved_ & ST0_IE)
			write_c0_status(saved_ & ~ST0_IE);
	}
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
inline u32 irq_save()
{
	return 0;
}
inline void irq_restore(u32) {}

class irq_guard {
public:
	irq_guard() {}
	~irq_guard() {}
	irq_guard(const irq_guard &) = delete;
	irq_guard &operator=(const irq_guard &) = delete;
};
#endif
