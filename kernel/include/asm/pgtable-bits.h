// The bits of a page-table entry, for the TLB handlers in assembly and the page-table code in
// C++ (<tavro/pgtable.h> pins them against the EntryLo fields). The low bits are software's;
// the refill handler shifts an entry right by 6 to form EntryLo, so the bits from 6 up are
// EntryLo's, and the 4 KiB frame number stands at bit 14 (EntryLo counts 1 KiB units).
#pragma once

#define _PAGE_PRESENT  0x001 // maps a page frame
#define _PAGE_READ     0x002
#define _PAGE_WRITE    0x004
#define _PAGE_ACCESSED 0x008 // software young
#define _PAGE_MODIFIED 0x010 // software dirty
#define _PAGE_GLOBAL   0x040 // kernel mappings only
#define _PAGE_VALID    0x080 // the hardware may read without a fault
#define _PAGE_DIRTY    0x100 // the hardware may write without a fault
#define _CACHE_MASK    0x600
#define _CACHE_CACHABLE_NONCOHERENT 0x600 // cache mode 3, the mode of all memory

#define _PTE_ENTRYLO_SHIFT 6  // entry >> 6 is the EntryLo value
#define _PFN_SHIFT         14 // the frame number's place in an entry
