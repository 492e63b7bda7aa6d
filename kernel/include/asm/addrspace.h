// The kernel segments: KSEG0 is physical memory through the cache, KSEG1 the same uncached.
#pragma once

#define KSEG0 0x80000000
#define KSEG1 0xa0000000

// The processor's reset address (KSEG1 view of physical 0x1fc00000).
#define RESET_VECTOR 0xbfc00000
