// The 32-entry joint TLB: entry format, matching and the even/odd page choice. Pure logic: the
// CPU feeds it the CP0 register values and turns its answers into exceptions.
#pragma once
#include <cstdint>

namespace emu {

constexpr int tlb_entries = 32;

// Writable bits of the CP0 registers that make up an entry.
constexpr uint32_t entryhi_mask = 0xFFFFE0FF;   // VPN2 bits 13-31, ASID bits 0-7
constexpr uint32_t entrylo_mask = 0x3FFFFFFF;   // PFN bits 6-29 (1 KiB units), C 3-5, D 2, V 1, G 0
constexpr uint32_t pagemask_mask = 0x01FFF800;  // bits 11-24

constexpr uint32_t entrylo_g = 1, entrylo_v = 2, entrylo_d = 4;

struct TlbEntry {
  uint32_t pagemask = 0;
  uint32_t hi = 0;   // VPN2 | ASID
  uint32_t lo0 = 0;  // without G: the entry's G is `global`
  uint32_t lo1 = 0;
  bool global = false;
};

struct TlbMatch {
  int index = -1;  // -1: no entry matches
  uint32_t lo = 0;  // EntryLo of the selected (even or odd) page
  uint64_t pa = 0;  // physical address (valid when the page is valid)
  bool valid() const { return lo & entrylo_v; }
  bool dirty() const { return lo & entrylo_d; }
};

class Tlb {
 public:
  Tlb() { reset(); }
  // Every entry gets a distinct VPN2 in KSEG0, which never matches.
  void reset();

  // Translation and probe: the lowest-numbered entry whose VPN2 (outside its page mask)
  // equals the address's and that is global or has the given ASID. Entries whose VPN2 lies in
  // KSEG0/KSEG1 never match. Pages are at least 4 KiB: mask bits 11-12 do not matter, so the
  // address bit just above the page offset (bit 12 for 4 KiB) picks the even or odd page.
  TlbMatch lookup(uint32_t vaddr, uint8_t asid) const;
  int probe(uint32_t entryhi) const;

  void write(int index, uint32_t pagemask, uint32_t entryhi, uint32_t lo0, uint32_t lo1);
  // What tlbr loads: G in both EntryLo values.
  void read(int index, uint32_t& pagemask, uint32_t& entryhi, uint32_t& lo0, uint32_t& lo1) const;

  const TlbEntry& entry(int index) const { return e_[index & (tlb_entries - 1)]; }

  // The virtual range [first, last] an entry covers (both pages), for invalidating caches of
  // translations.
  static void span(const TlbEntry& e, uint32_t& first, uint32_t& last);

 private:
  static uint32_t match_mask(const TlbEntry& e) { return ~((e.pagemask & 0x01FFE000) | 0x1FFF); }
  static bool never_matches(const TlbEntry& e) { return (e.hi >> 30) == 2; }
  TlbEntry e_[tlb_entries];
};

}  // namespace emu
