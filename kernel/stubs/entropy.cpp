// Stand-ins for the entropy pool, which is not in the kernel yet: interrupts that sample for it
// feed nothing.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/stubs.h>

void rand_initialize_irq(int) {}

void add_interrupt_randomness(int) {}
