// Address translation, the slow paths of loads, stores and instruction fetch, the decoded-page
// store and the cache instruction.
#include <cinttypes>
#include <cstring>

#include "cpu.h"
#include "log.h"

namespace emu {

namespace {

constexpr uint32_t page_of(uint32_t a) { return a & 0xFFFFF000u; }

}  // namespace

// --- translation caches -----------------------------------------------------------------

void Cpu::flush_xlate() {
  for (int i = 0; i < 4 * xlate_entries; ++i) {
    dtc_all_[i] = {xlate_none, xlate_none, 0};
    itc_all_[i] = {xlate_none, nullptr};
  }
}

void Cpu::flush_xlate_range(uint32_t first, uint32_t last) {
  if (last - first >= (uint32_t{xlate_entries} << 12)) {
    flush_xlate();
    return;
  }
  for (uint64_t a = page_of(first); a <= last; a += 0x1000) {
    const uint32_t page = static_cast<uint32_t>(a);
    const int idx = (page >> 12) & (xlate_entries - 1);
    for (int m = 0; m < 4; ++m) {
      XlateEntry& d = dtc_all_[m * xlate_entries + idx];
      if (d.tag_r == page || d.tag_w == page) d = {xlate_none, xlate_none, 0};
      FetchEntry& f = itc_all_[m * xlate_entries + idx];
      if (f.tag == page) f = {xlate_none, nullptr};
    }
  }
}

uint8_t* Cpu::host_page(uint64_t pa) {
  if (pa < ram_size) return ram_.data() + (pa & ~uint64_t{0xFFF});
  if (pa - panel_phys < panel_size) return panel_.data() + ((pa - panel_phys) & ~uint64_t{0xFFF});
  return nullptr;
}

void Cpu::fill_xlate(uint32_t vaddr, uint64_t pa, bool writable) {
  uint8_t* host = host_page(pa);
  XlateEntry& e = dtc_[(vaddr >> 12) & (xlate_entries - 1)];
  const uint32_t page = page_of(vaddr);
  const bool code = pa < ram_size && ((page_has_code_[pa >> 12] && !strict_icache_) ||
                                      page_has_ucode_[pa >> 12]);
  e.tag_r = page;
  e.tag_w = writable && !code ? page : xlate_none;
  e.addend = reinterpret_cast<uintptr_t>(host) - page;
}

// --- translation --------------------------------------------------------------------------

bool Cpu::translate(uint32_t vaddr, Access access, uint64_t& pa, bool& writable) {
  const bool store = access == Access::store;
  const Exc address_error = store ? Exc::AdES : Exc::AdEL;
  writable = true;
  if (vaddr < 0x80000000u) {
    if (status & st_erl) {  // KUSEG is unmapped while ERL is set
      pa = vaddr;
      return true;
    }
  } else if (vaddr < 0xC0000000u) {
    if (!kernel_mode()) {
      raise_address_error(address_error, vaddr);
      return false;
    }
    pa = vaddr & 0x1FFFFFFFu;
    return true;
  } else if (mode_ == 3 || (mode_ == 2 && vaddr >= 0xE0000000u)) {
    raise_address_error(address_error, vaddr);
    return false;
  }
  const TlbMatch m = tlb_.lookup(vaddr, static_cast<uint8_t>(entryhi));
  const Exc miss = store ? Exc::TLBS : Exc::TLBL;
  if (m.index < 0) {
    raise_tlb(miss, vaddr, true);
    return false;
  }
  if (!m.valid()) {
    raise_tlb(miss, vaddr, false);
    return false;
  }
  if (store && !m.dirty()) {
    raise_tlb(Exc::Mod, vaddr, false);
    return false;
  }
  writable = m.dirty();
  pa = m.pa;
  return true;
}

void Cpu::bus_error(Exc code, uint64_t pa, int size, bool write) {
  stats.bus_errors++;
  if (bus_errors_logged_ < 100) {
    const char* what = code == Exc::IBE ? "instruction fetch" : write ? "data store" : "data load";
    log_.printf("bus error: %s of %d byte%s at physical 0x%08" PRIx64 " (pc 0x%08x)", what, size,
                size == 1 ? "" : "s", pa, pc);
    if (++bus_errors_logged_ == 100) log_.printf("bus error: further bus errors are not logged");
  }
  raise(code);
}

bool Cpu::physical_read(uint64_t pa, int size, uint32_t& value, bool fetch) {
  if (uint8_t* h = host_page(pa)) {
    value = 0;
    std::memcpy(&value, h + (pa & 0xFFF), size);
    return true;
  }
  io_accesses_++;
  if (bus_.read(pa, size, value)) return true;
  bus_error(fetch ? Exc::IBE : Exc::DBE, pa, size, false);
  return false;
}

bool Cpu::physical_write(uint64_t pa, int size, uint32_t value) {
  if (uint8_t* h = host_page(pa)) {
    std::memcpy(h + (pa & 0xFFF), &value, size);
    if (pa < ram_size) {
      if (page_has_code_[pa >> 12] && !strict_icache_) note_code_write(pages_[pa >> 12].get(), pa, size);
      if (page_has_ucode_[pa >> 12]) note_code_write(upages_[pa >> 12].get(), pa, size);
    }
    return true;
  }
  io_accesses_++;
  if (bus_.write(pa, size, value)) return true;
  bus_error(Exc::DBE, pa, size, true);
  return false;
}

// Translates a data access and, for memory, caches the translation.
bool Cpu::translate_data(uint32_t vaddr, Access access, uint64_t& pa) {
  bool writable;
  if (!translate(vaddr, access, pa, writable)) return false;
  if (host_page(pa)) fill_xlate(vaddr, pa, writable || access == Access::store);
  return true;
}

bool Cpu::load_slow(uint32_t vaddr, int size, uint32_t& value) {
  uint64_t pa;
  if (vaddr & (size - 1)) {
    raise_address_error(Exc::AdEL, vaddr);
    return false;
  }
  return translate_data(vaddr, Access::load, pa) && physical_read(pa, size, value, false);
}

bool Cpu::load_word_slow(uint32_t vaddr, uint32_t& word) {
  uint64_t pa;
  return translate_data(vaddr, Access::load, pa) &&
         physical_read(pa & ~uint64_t{3}, 4, word, false);
}

bool Cpu::store_slow(uint32_t vaddr, int size, uint32_t value) {
  uint64_t pa;
  if (vaddr & (size - 1)) {
    raise_address_error(Exc::AdES, vaddr);
    return false;
  }
  return translate_data(vaddr, Access::store, pa) && physical_write(pa, size, value);
}

bool Cpu::store_bytes(uint32_t vaddr, uint32_t byte_mask, uint32_t value) {
  uint64_t pa;
  if (!translate_data(vaddr, Access::store, pa)) return false;
  for (int b = 0; b < 4; ++b) {
    if ((byte_mask & (1u << b)) &&
        !physical_write((pa & ~uint64_t{3}) + b, 1, (value >> (8 * b)) & 0xFF)) {
      return false;
    }
  }
  return true;
}

// --- decoded pages --------------------------------------------------------------------------

void Cpu::reset_line(DPage* p, int line) {
  const DInst fresh{handlers_.ops[static_cast<int>(Op::DECODE)], 0, 0, 0, 0,
                    static_cast<uint8_t>(Op::DECODE)};
  for (int k = 0; k < 4; ++k) p->e[line * 4 + k] = fresh;
}

void Cpu::reset_page(DPage* p) {
  for (int line = 0; line < icache_line_count; ++line) reset_line(p, line);
  const DInst end{handlers_.ops[static_cast<int>(Op::SENTINEL)], 0, 0, 0, 0,
                  static_cast<uint8_t>(Op::SENTINEL)};
  p->e[page_insns] = end;
  p->e[page_insns + 1] = end;
  p->write_hits = 0;
}

void Cpu::memory_changed() {
  for (auto& p : pages_) {
    if (p) reset_page(p.get());
  }
  for (auto& p : upages_) {
    if (p) reset_page(p.get());
  }
}

DPage* Cpu::code_page(uint32_t ppn, bool uncached) {
  uncached = uncached && strict_icache_;
  std::unique_ptr<DPage>& slot = (uncached ? upages_ : pages_)[ppn];
  if (!slot) {
    slot = std::make_unique<DPage>();
    slot->ppn = ppn;
    slot->uncached = uncached;
    reset_page(slot.get());
    slot->checked_gen = icache_gen_;
  }
  uint8_t& has_code = (uncached ? page_has_ucode_ : page_has_code_)[ppn];
  if (!has_code) {
    has_code = 1;
    if (!strict_icache_ || uncached) {
      // Stores to this page must now see the slow path, which keeps the decoding current.
      const uintptr_t host = reinterpret_cast<uintptr_t>(ram_.data()) + (uintptr_t{ppn} << 12);
      for (int i = 0; i < 4 * xlate_entries; ++i) {
        XlateEntry& e = dtc_all_[i];
        if (e.tag_w != xlate_none && e.addend + e.tag_w == host) e.tag_w = xlate_none;
      }
    }
  }
  return slot.get();
}

// A store hit a page that holds decoded instructions: forget the lines it touched. A page
// that keeps being written is most likely data now; it goes back to plain memory and is
// decoded again if it is ever executed.
void Cpu::note_code_write(DPage* p, uint64_t pa, int size) {
  const int first = static_cast<int>((pa & 0xFFF) >> 4);
  const int last = static_cast<int>(((pa + size - 1) & 0xFFF) >> 4);
  for (int line = first; line <= last; ++line) reset_line(p, line);
  if (++p->write_hits > 64) drop_code_page(p);
}

// The page becomes plain memory again: its write tags come back with the next stores' slow
// paths. Executing it again must go through fetch_slow, which marks it as code once more, so
// the fetch translations that lead to it go, and the interpreter leaves it if it runs there.
void Cpu::drop_code_page(DPage* p) {
  reset_page(p);
  (p->uncached ? page_has_ucode_ : page_has_code_)[p->ppn] = 0;
  for (int i = 0; i < 4 * xlate_entries; ++i) {
    if (itc_all_[i].page == p) itc_all_[i] = {xlate_none, nullptr};
  }
  if (cur_page_ == p) boundary_req = true;
}

void Cpu::refresh_page(DPage* p) {
  for (int line = 0; line < icache_line_count; ++line) {
    if (line_inval_gen_[line] > p->line_gen[line]) reset_line(p, line);
  }
  p->checked_gen = icache_gen_;
}

DPage* Cpu::fetch_slow(uint32_t vaddr) {
  if (vaddr & 3) {
    raise_address_error(Exc::AdEL, vaddr);
    return nullptr;
  }
  uint64_t pa;
  bool writable;
  if (!translate(vaddr, Access::fetch, pa, writable)) return nullptr;
  if (pa == reset_phys) {
    exit_req |= stop_restart;
    return nullptr;
  }
  if (pa >= ram_size) {
    bus_error(Exc::IBE, pa, 4, false);
    return nullptr;
  }
  DPage* p = code_page(static_cast<uint32_t>(pa >> 12), fetch_uncached(vaddr));
  if (p->checked_gen != icache_gen_) refresh_page(p);
  FetchEntry& f = itc_[(vaddr >> 12) & (xlate_entries - 1)];
  f.tag = page_of(vaddr);
  f.page = p;
  return p;
}

// Whether a fetch from vaddr (already translated) bypasses the cache: KSEG1, KSEG0 when
// Config.K0 says uncached, KUSEG while ERL makes it unmapped, or a TLB page with C = 2.
bool Cpu::fetch_uncached(uint32_t vaddr) const {
  constexpr uint32_t c_uncached = 2;
  if (vaddr >= 0xA0000000u && vaddr < 0xC0000000u) return true;
  if (vaddr >= 0x80000000u && vaddr < 0xA0000000u) return (config & 7) == c_uncached;
  if (vaddr < 0x80000000u && (status & st_erl)) return true;
  const TlbMatch m = tlb_.lookup(vaddr, static_cast<uint8_t>(entryhi));
  return ((m.lo >> 3) & 7) == c_uncached;
}

uint32_t Cpu::addr_of(const DInst* p) const {
  if (p == &far_pad_) return far_target_;
  return cur_vbase_ + static_cast<uint32_t>((p - cur_page_->e) << 2);
}

void Cpu::set_pc(uint32_t value) {
  pc = value;
  in_delay = false;
}

// --- the cache instruction ----------------------------------------------------------------

bool Cpu::cache_op(uint32_t op, uint32_t vaddr) {
  const uint32_t unit = op & 3;  // 0 instruction, 1 data, 2-3 secondary (absent: no effect)
  const uint32_t type = op >> 2;
  if (type == 1) {  // index load tag: every line reads as invalid
    taglo = taghi = 0;
    return true;
  }
  if (type >= 3) {  // hit operations translate like a load
    uint64_t pa;
    bool writable;
    if (!translate(vaddr, Access::cache, pa, writable)) return false;
    if (strict_icache_ && unit == 0 && (type == 4 || type == 5) && pa < ram_size) {
      if (DPage* p = pages_[pa >> 12].get()) {
        reset_line(p, static_cast<int>((pa >> 4) & (icache_line_count - 1)));
        boundary_req = true;
      }
    }
    return true;
  }
  if (strict_icache_ && unit == 0) {  // index invalidate or index store tag
    // The cache is indexed by virtual address bits 4-13; bits 12-13 are ignored here, which
    // invalidates a little more than the hardware would, never less.
    line_inval_gen_[(vaddr >> 4) & (icache_line_count - 1)] = ++icache_gen_;
    boundary_req = true;
  }
  return true;
}

// --- the debugger's view of memory -------------------------------------------------------

namespace {

bool debug_translate(const Tlb& tlb, uint32_t entryhi, uint32_t vaddr, uint64_t& pa) {
  if (vaddr >= 0x80000000u && vaddr < 0xC0000000u) {
    pa = vaddr & 0x1FFFFFFFu;
    return true;
  }
  const TlbMatch m = tlb.lookup(vaddr, static_cast<uint8_t>(entryhi));
  if (m.index < 0 || !m.valid()) return false;
  pa = m.pa;
  return true;
}

}  // namespace

bool Cpu::debug_read(uint32_t vaddr, uint8_t* out, uint32_t len) {
  for (uint32_t i = 0; i < len; ++i) {
    uint64_t pa;
    if (!debug_translate(tlb_, entryhi, vaddr + i, pa)) return false;
    const uint8_t* h = host_page(pa);
    if (!h) return false;
    out[i] = h[pa & 0xFFF];
  }
  return true;
}

bool Cpu::debug_write(uint32_t vaddr, const uint8_t* data, uint32_t len) {
  for (uint32_t i = 0; i < len; ++i) {
    uint64_t pa;
    if (!debug_translate(tlb_, entryhi, vaddr + i, pa)) return false;
    uint8_t* h = host_page(pa);
    if (!h) return false;
    h[pa & 0xFFF] = data[i];
    // A debugger's write (a breakpoint) takes effect at once, strict cache mode or not.
    if (pa < ram_size && pages_[pa >> 12]) reset_line(pages_[pa >> 12].get(), (pa >> 4) & 0xFF);
    if (pa < ram_size && upages_[pa >> 12]) reset_line(upages_[pa >> 12].get(), (pa >> 4) & 0xFF);
  }
  return true;
}

}  // namespace emu
