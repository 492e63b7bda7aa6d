// TLB matching: ASID and global entries, the even/odd page, page masks, the lowest matching
// entry, KSEG0 entries that never match, and what tlbr gives back.
#include <gtest/gtest.h>

#include "tlb.h"

namespace {

using emu::Tlb;

constexpr uint32_t lo(uint32_t pa, bool v, bool d, bool g) {
  return (pa >> 10) << 6 | (3u << 3) | (d ? 4u : 0) | (v ? 2u : 0) | (g ? 1u : 0);
}

TEST(Tlb, AsidOrGlobalDecides) {
  Tlb tlb;
  tlb.write(3, 0x1800, 0x00400000 | 5, lo(0x10000, true, true, false), lo(0x11000, true, true, false));
  tlb.write(4, 0x1800, 0x00600000 | 5, lo(0x20000, true, false, true), lo(0x21000, true, false, true));
  EXPECT_EQ(tlb.lookup(0x00400010, 5).index, 3);
  EXPECT_EQ(tlb.lookup(0x00400010, 6).index, -1);  // another address space
  EXPECT_EQ(tlb.lookup(0x00600010, 6).index, 4);   // global: any ASID
  EXPECT_EQ(tlb.probe(0x00400000 | 6), -1);
  EXPECT_EQ(tlb.probe(0x00401000 | 5), 3);         // probe ignores the page within the pair
}

TEST(Tlb, Bit12PicksTheOddPage) {
  Tlb tlb;
  tlb.write(0, 0x1800, 0x00400000, lo(0x10000, true, true, false), lo(0x37000, true, false, false));
  const emu::TlbMatch even = tlb.lookup(0x00400abc, 0);
  const emu::TlbMatch odd = tlb.lookup(0x00401abc, 0);
  EXPECT_EQ(even.pa, 0x10abcu);
  EXPECT_TRUE(even.dirty());
  EXPECT_EQ(odd.pa, 0x37abcu);
  EXPECT_FALSE(odd.dirty());
  EXPECT_TRUE(odd.valid());
  EXPECT_EQ(tlb.lookup(0x00402000, 0).index, -1);
}

TEST(Tlb, PageMaskWidensThePages) {
  Tlb tlb;
  // 16 KiB pages: VPN2 from bit 15, bit 14 picks the page.
  tlb.write(1, 0x7800, 0x00408000, lo(0x100000, true, true, false), lo(0x200000, true, true, false));
  EXPECT_EQ(tlb.lookup(0x0040b004, 0).pa, 0x103004u);
  EXPECT_EQ(tlb.lookup(0x0040c008, 0).pa, 0x200008u);
  EXPECT_EQ(tlb.lookup(0x00410000, 0).index, -1);
  uint32_t pm, hi, lo0, lo1;
  tlb.read(1, pm, hi, lo0, lo1);
  EXPECT_EQ(pm, 0x7800u);
}

TEST(Tlb, LowestMatchingEntryWins) {
  Tlb tlb;
  tlb.write(9, 0x1800, 0x00400000, lo(0x90000, true, true, true), lo(0x91000, true, true, true));
  tlb.write(2, 0x1800, 0x00400000, lo(0x20000, true, true, true), lo(0x21000, true, true, true));
  EXPECT_EQ(tlb.lookup(0x00400000, 0).index, 2);
}

TEST(Tlb, Kseg0EntriesNeverMatch) {
  Tlb tlb;  // after reset every entry lies in KSEG0
  for (uint32_t a : {0x00000000u, 0x7FFFF000u, 0xC0000000u, 0xFFFFE000u}) {
    EXPECT_EQ(tlb.lookup(a, 0).index, -1) << std::hex << a;
  }
  EXPECT_EQ(tlb.probe(0x80000000), -1);
  tlb.write(0, 0x1800, 0x80002000, lo(0, true, true, true), lo(0, true, true, true));
  EXPECT_EQ(tlb.probe(0x80002000), -1);
}

TEST(Tlb, GlobalIsBothHalvesAndReadsBackInBoth) {
  Tlb tlb;
  tlb.write(7, 0x1800, 0x00400003, lo(0x1000, true, true, true), lo(0x2000, true, true, false));
  EXPECT_EQ(tlb.lookup(0x00400000, 4).index, -1);  // G only in one half: not global
  uint32_t pm, hi, lo0, lo1;
  tlb.read(7, pm, hi, lo0, lo1);
  EXPECT_EQ(lo0 & 1, 0u);
  EXPECT_EQ(lo1 & 1, 0u);
  EXPECT_EQ(hi, 0x00400003u);
  tlb.write(7, 0x1800, 0x00401FFF, lo(0x1000, true, true, true), lo(0x2000, true, true, true));
  tlb.read(7, pm, hi, lo0, lo1);
  EXPECT_EQ(lo0 & 1, 1u);
  EXPECT_EQ(lo1 & 1, 1u);
  EXPECT_EQ(hi, 0x004000FFu);  // VPN2 and ASID only
  EXPECT_EQ(tlb.lookup(0x00400000, 9).index, 7);
}

}  // namespace
