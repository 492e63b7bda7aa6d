// TLB matching as the VR41xx core does it, for pages of 4 KiB and more.
#include "tlb.h"

namespace emu {

void Tlb::reset() {
  for (int i = 0; i < tlb_entries; ++i) {
    e_[i] = TlbEntry{};
    // Bits 11-12 are the ones match_mask ignores, so this still means 4 KiB pages.
    e_[i].pagemask = 0x1800;
    e_[i].hi = 0x80000000u + static_cast<uint32_t>(i) * 0x2000u;
  }
}

// A match whose V bit is clear is still returned, so the caller must test valid() and dirty()
// itself; index -1 means no match.
TlbMatch Tlb::lookup(uint32_t vaddr, uint8_t asid) const {
  TlbMatch m;
  for (int i = 0; i < tlb_entries; ++i) {
    const TlbEntry& e = e_[i];
    const uint32_t mask = match_mask(e);
    if (((vaddr ^ e.hi) & mask) != 0 || never_matches(e)) continue;
    if (!e.global && (e.hi & 0xFF) != asid) continue;
    const uint32_t offset_mask = ~mask >> 1;  // 0xFFF for 4 KiB pages
    const bool odd = vaddr & (offset_mask + 1);
    m.index = i;
    m.lo = (odd ? e.lo1 : e.lo0) | (e.global ? entrylo_g : 0);
    // 64 bits wide because a 24-bit frame number shifted by 10 needs 34.
    const uint64_t base = static_cast<uint64_t>(m.lo >> 6) << 10;
    // Frame bits below the page size are dropped: with 4 KiB pages, lo >> 6 = 0x7 gives base
    // 0x1C00, used as 0x1000.
    m.pa = (base & ~static_cast<uint64_t>(offset_mask)) | (vaddr & offset_mask);
    return m;
  }
  return m;
}

int Tlb::probe(uint32_t entryhi) const {
  const TlbMatch m = lookup(entryhi & 0xFFFFE000, static_cast<uint8_t>(entryhi));
  return m.index;
}

void Tlb::write(int index, uint32_t pagemask, uint32_t entryhi, uint32_t lo0, uint32_t lo1) {
  TlbEntry& e = e_[index & (tlb_entries - 1)];
  e.pagemask = pagemask & pagemask_mask;
  e.global = (lo0 & lo1 & entrylo_g) != 0;
  // Needs the new pagemask stored first, since match_mask reads it; VPN2 bits under the mask are
  // cleared, the ASID kept.
  e.hi = entryhi & entryhi_mask & (match_mask(e) | 0xFF);
  e.lo0 = lo0 & entrylo_mask & ~entrylo_g;
  e.lo1 = lo1 & entrylo_mask & ~entrylo_g;
}

void Tlb::read(int index, uint32_t& pagemask, uint32_t& entryhi, uint32_t& lo0,
               uint32_t& lo1) const {
  const TlbEntry& e = entry(index);
  const uint32_t g = e.global ? entrylo_g : 0;
  pagemask = e.pagemask;
  entryhi = e.hi;
  lo0 = e.lo0 | g;
  lo1 = e.lo1 | g;
}

// Ignores the ASID. With 4 KiB pages, VPN2 0x00402000 spans 0x00402000 to 0x00403FFF.
void Tlb::span(const TlbEntry& e, uint32_t& first, uint32_t& last) {
  const uint32_t mask = match_mask(e);
  first = e.hi & mask;
  last = first | ~mask;
}

}  // namespace emu
