// Operation codes of the `cache` instruction. Index operations take a KSEG0 address
// (0x80000000 + index), hit operations the virtual address itself.
#pragma once

#define Index_Invalidate_I          0x00
#define Index_Writeback_Inv_D       0x01
#define Index_Writeback_Inv_SD      0x03
#define Index_Load_Tag_SD           0x07
#define Index_Store_Tag_I           0x08
#define Index_Store_Tag_D           0x09
#define Index_Store_Tag_SD          0x0b
#define Hit_Invalidate_I            0x10
#define Hit_Writeback_Inv_D         0x15
#define Hit_Writeback_Inv_SD        0x17
#define Hit_Writeback_D             0x19
