// Coprocessor 0: the system registers, exception entry and return, the TLB instructions and
// the Count/Compare timer.
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "cpu.h"
#include "log.h"

namespace emu {

namespace {

// Carries out the system side of the processor: register access, exception entry and return, TLB
// updates and the timer. Changes to the mode, the ASID or the TLB also switch or drop the cached
// translations, and where the running code may be affected they set boundary_req so that the
// interpreter leaves its direct path. Exceptions go through raise, which records the cause and
// return address before moving pc to a vector, and eret goes back. Count is derived from icount
// and a bias, so a write to Count or Compare recomputes the deadline.
const char* const exc_names[32] = {
    "Int", "Mod", "TLBL", "TLBS", "AdEL", "AdES", "IBE", "DBE", "Sys", "Bp", "RI",
    "CpU", "Ov",  "Tr",   "14",   "15",   "16",   "17",  "18",  "19",  "20", "21",
    "22",  "23",  "24",   "25",   "26",   "27",   "28",  "29",  "30",  "31"};

// False only for 0x80000000 to 0xBFFFFFFF, the two kernel segments that bypass the TLB.
bool is_mapped(uint32_t vaddr) { return vaddr < 0x80000000u || vaddr >= 0xC0000000u; }

}  // namespace

const char* exc_name(int code) { return exc_names[code & 31]; }

Cpu::Cpu(Bus& bus, MemoryDevice& ram, MemoryDevice& panel, Log& log)
    : bus_(bus), ram_(ram), panel_(panel), log_(log) {
  // run(0) exports the static handler table, so only the first Cpu needs it; far_pad_ below
  // already reads from it.
  if (!handlers_.ops) run(0);
  // One block of 256 entries per processor mode; mode_changed picks the block, so supervisor mode
  // (2) starts at entry 512.
  dtc_all_ = std::make_unique<XlateEntry[]>(4 * xlate_entries);
  itc_all_ = std::make_unique<FetchEntry[]>(4 * xlate_entries);
  pages_.resize(ram_size >> 12);
  page_has_code_.assign(ram_size >> 12, 0);
  upages_.resize(ram_size >> 12);
  page_has_ucode_.assign(ram_size >> 12, 0);
  far_pad_.h = handlers_.ops[static_cast<int>(Op::FARJUMP)];
  far_pad_.op = static_cast<uint8_t>(Op::FARJUMP);
  using namespace cp0reg;
  for (auto [reg, field] : {std::pair{Index, &index}, {Random, &random_}, {EntryLo0, &entrylo0},
                            {EntryLo1, &entrylo1}, {Context, &context}, {PageMask, &pagemask},
                            {Wired, &wired}, {BadVAddr, &badvaddr}, {EntryHi, &entryhi},
                            {Compare, &compare}, {Status, &status}, {Cause, &cause}, {EPC, &epc},
                            {Config, &config}, {TagLo, &taglo}, {TagHi, &taghi},
                            {ErrorEPC, &errorepc}}) {
    // Count and PRId get no field: one is computed from icount, the other is a constant.
    cp0_field_[reg] = field;
  }
  reset(0);
}

Cpu::~Cpu() = default;

void Cpu::reset(uint32_t entry) {
  for (uint32_t& v : r) v = 0;
  pc = entry;
  in_delay = false;
  delay_target = 0;
  status = st_bev;
  cause &= cause_ip2;  // the interrupt line keeps its level
  epc = errorepc = badvaddr = 0;
  index = entrylo0 = entrylo1 = context = pagemask = wired = entryhi = 0;
  compare = 0;
  config = config_value;
  taglo = taghi = 0;
  random_ = 31;
  tlb_.reset();
  flush_xlate();
  mode_changed();
  memory_changed();
  exit_req = 0;
  boundary_req = false;
  snap_valid_ = false;
  // Compare is now 0 while icount and the bias run on, so the old deadline no longer holds.
  update_timer();
}

uint32_t Cpu::count() const { return static_cast<uint32_t>(icount >> 3) + count_bias_; }

// Count advances once per 8 instructions. At icount 800 with bias 0 the tick is 100; Compare 150
// gives d = 50 and a deadline of 1200. The 32-bit subtraction also handles a Compare behind Count,
// and d = 0 means a full turn of 2^32 ticks, not a match now.
void Cpu::update_timer() {
  const uint64_t tick = icount >> 3;
  const uint32_t d = compare - (static_cast<uint32_t>(tick) + count_bias_);
  timer_at_ = (tick + (d ? d : (uint64_t{1} << 32))) << 3;
}

void Cpu::fire_timer() {
  // Stays pending until the guest writes Compare.
  cause |= cause_ip7;
  timer_at_ += uint64_t{1} << 35;  // the next match is a full turn of Count later
  boundary_req = true;
}

void Cpu::set_ip2(bool level) {
  cause = level ? (cause | cause_ip2) : (cause & ~cause_ip2);
  boundary_req = true;
}

// timer_at_ is an absolute icount, so it stays valid; the caller must not skip past it without
// firing the timer.
void Cpu::skip(uint64_t instructions) {
  icount += instructions;
  stats.idle_jumps++;
  stats.idle_skipped += instructions;
  snap_valid_ = false;
}

uint32_t Cpu::read_cp0(int reg) {
  switch (reg) {
    case cp0reg::Index: return index;
    case cp0reg::Random: return random();
    case cp0reg::EntryLo0: return entrylo0;
    case cp0reg::EntryLo1: return entrylo1;
    case cp0reg::Context: return context;
    case cp0reg::PageMask: return pagemask;
    case cp0reg::Wired: return wired;
    case cp0reg::BadVAddr: return badvaddr;
    case cp0reg::Count: return count();
    case cp0reg::EntryHi: return entryhi;
    case cp0reg::Compare: return compare;
    case cp0reg::Status: return status;
    case cp0reg::Cause: return cause;
    case cp0reg::EPC: return epc;
    case cp0reg::PRId: return prid_value;
    case cp0reg::Config: return config;
    case cp0reg::TagLo: return taglo;
    case cp0reg::TagHi: return taghi;
    case cp0reg::ErrorEPC: return errorepc;
    default:
      // One bit per register keeps a guest that polls it from flooding the log.
      if (!(cp0_logged_ & (1u << reg))) {
        cp0_logged_ |= 1u << reg;
        log_.printf("CP0 register %d is not implemented: reads 0, writes are ignored (pc 0x%08x)",
                    reg, pc);
      }
      return 0;
  }
}

void Cpu::write_cp0(int reg, uint32_t v) {
  switch (reg) {
    case cp0reg::Index: index = v & (tlb_entries - 1); break;
    case cp0reg::EntryLo0: entrylo0 = v & entrylo_mask; break;
    case cp0reg::EntryLo1: entrylo1 = v & entrylo_mask; break;
    // Software sets only the top 7 bits; the rest is filled in by raise_tlb.
    case cp0reg::Context: context = (context & 0x01FFFFF0) | (v & 0xFE000000); break;
    case cp0reg::PageMask: pagemask = v & pagemask_mask; break;
    case cp0reg::Wired:
      wired = v & (tlb_entries - 1);
      random_ = 31;
      break;
    case cp0reg::Count:
      // At icount 800, writing 5000 stores a bias of 4900, so Count reads 5000 and goes on from
      // there.
      count_bias_ = v - static_cast<uint32_t>(icount >> 3);
      update_timer();
      // Makes run() return, so that the caller drops times planned from the old deadline.
      exit_req |= stop_replan;
      break;
    case cp0reg::EntryHi: {
      const uint32_t old = entryhi;
      entryhi = v & entryhi_mask;
      entryhi_changed(old);
      break;
    }
    case cp0reg::Compare:
      compare = v;
      // Writing Compare acknowledges the timer interrupt, even when the value is unchanged.
      cause &= ~cause_ip7;
      update_timer();
      exit_req |= stop_replan;
      break;
    case cp0reg::Status: {
      const uint32_t old = status;
      status = v & status_mask;
      if ((old ^ status) & (st_exl | st_erl | st_ksu)) mode_changed();
      boundary_req = true;  // interrupts may now be taken, or the mode changed
      break;
    }
    case cp0reg::Cause:
      // Only the two software interrupt bits are writable; the hardware lines and the exception
      // code keep their state.
      cause = (cause & ~cause_ip_sw) | (v & cause_ip_sw);
      boundary_req = true;
      break;
    case cp0reg::EPC: epc = v; break;
    case cp0reg::Config: {
      const uint32_t old = config;
      config = (config & ~7u) | (v & 7u);
      if (strict_icache_ && ((old ^ config) & 7)) {  // KSEG0 fetches may now bypass the cache
        flush_xlate();
        boundary_req = true;
      }
      break;
    }
    case cp0reg::TagLo: taglo = v; break;
    case cp0reg::TagHi: taghi = v; break;
    case cp0reg::ErrorEPC: errorepc = v; break;
    case cp0reg::Random: case cp0reg::BadVAddr: case cp0reg::PRId: break;  // read-only
    default: read_cp0(reg); break;  // reports the register once
  }
}

void Cpu::raise(Exc code, bool refill, int ce) {
  const int c = static_cast<int>(code);
  // With BEV set the exception is not delivered: pc, EPC and Cause stay as they are, and the run
  // loop is asked to stop.
  if (status & st_bev) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "%s exception (code %d) with BEV = 1 at pc 0x%08x (BadVAddr 0x%08x)",
                  exc_name(c), c, pc, badvaddr);
    fatal_message = buf;
    exit_req |= stop_fatal;
    return;
  }
  stats.exceptions[c]++;
  uint32_t vector = general_vector;
  // With EXL already set, EPC and the BD bit keep describing the first exception, and even a TLB
  // refill goes to the general vector.
  if (!(status & st_exl)) {
    // A fault in a delay slot must restart at the branch: for pc 0x80001004 EPC becomes 0x80001000
    // and BD is set.
    epc = in_delay ? pc - 4 : pc;
    cause = in_delay ? (cause | cause_bd) : (cause & ~cause_bd);
    if (refill) {
      vector = refill_vector;
      stats.refills++;
    }
  }
  // Replaces the code in bits 2 to 6 and the coprocessor number in bits 28 and 29; code 11 with ce
  // 1 gives 0x1000002C.
  cause = (cause & ~(0x7Cu | cause_ce)) | (static_cast<uint32_t>(c) << 2) |
          (static_cast<uint32_t>(ce) << 28);
  status |= st_exl;
  mode_changed();
  pc = vector;
  in_delay = false;
}

void Cpu::raise_address_error(Exc code, uint32_t vaddr) {
  badvaddr = vaddr;
  raise(code);
}

void Cpu::raise_tlb(Exc code, uint32_t vaddr, bool refill) {
  badvaddr = vaddr;
  // Leaves the top 7 bits to software and adds an offset made from the address: 0x00403000 gives
  // 0x8060.
  context = (context & 0xFE000000) | ((vaddr >> 7) & 0x01FFFFF0);
  // The ASID is kept, so no cached translation has to be dropped here.
  entryhi = (vaddr & 0xFFFFE000) | (entryhi & 0xFF);
  raise(code, refill);
}

void Cpu::take_interrupt() { raise(Exc::Int); }

void Cpu::eret() {
  // ERL takes precedence: if both levels are set, this return clears ERL alone and EXL stays set.
  if (status & st_erl) {
    pc = errorepc;
    status &= ~st_erl;
  } else {
    pc = epc;
    status &= ~st_exl;
  }
  in_delay = false;
  mode_changed();
}

void Cpu::tlb_write(int idx) {
  uint32_t first, last;
  // The old entry's range is flushed before it is overwritten, since its span is lost afterwards;
  // the new range is flushed after the write.
  Tlb::span(tlb_.entry(idx), first, last);
  flush_xlate_range(first, last);
  tlb_.write(idx, pagemask, entryhi, entrylo0, entrylo1);
  Tlb::span(tlb_.entry(idx), first, last);
  flush_xlate_range(first, last);
  if (is_mapped(cur_vbase_)) boundary_req = true;  // the running code may have moved
}

// Random replaces entries round robin over [Wired, 31]: deterministic, and the entry written
// last is the last to go.
void Cpu::tlb_write_random() {
  tlb_write(static_cast<int>(random_));
  random_ = random_ <= wired ? 31 : random_ - 1;
}

void Cpu::tlb_read() {
  const uint32_t old = entryhi;
  tlb_.read(static_cast<int>(index), pagemask, entryhi, entrylo0, entrylo1);
  // The entry read brings its own ASID into EntryHi, which may change the current address space.
  entryhi_changed(old);
}

// Translations were made for the old address space; the running code may have moved.
void Cpu::entryhi_changed(uint32_t old) {
  if ((old ^ entryhi) & 0xFF) {
    flush_xlate();
    boundary_req = true;
  }
}

void Cpu::tlb_probe() {
  const int i = tlb_.probe(entryhi);
  // A miss sets bit 31, which a guest can test as a negative number.
  index = i < 0 ? 0x80000000u : static_cast<uint32_t>(i);
}

std::string Cpu::cp0_dump() {
  struct Row {
    const char* name;
    int reg;
  };
  static constexpr Row rows[] = {
      {"Index", 0},     {"Random", 1},  {"EntryLo0", 2}, {"EntryLo1", 3}, {"Context", 4},
      {"PageMask", 5},  {"Wired", 6},   {"BadVAddr", 8}, {"Count", 9},    {"EntryHi", 10},
      {"Compare", 11},  {"Status", 12}, {"Cause", 13},   {"EPC", 14},     {"PRId", 15},
      {"Config", 16},   {"TagLo", 28},  {"TagHi", 29},   {"ErrorEPC", 30},
  };
  std::string out;
  char buf[96];
  for (const Row& row : rows) {
    std::snprintf(buf, sizeof buf, "%-9s ($%-2d) 0x%08x\n", row.name, row.reg, read_cp0(row.reg));
    out += buf;
  }
  for (int i = 0; i < tlb_entries; ++i) {
    uint32_t pm, hi, lo0, lo1;
    // Read into locals, so that the dump leaves PageMask, EntryHi and EntryLo untouched.
    tlb_.read(i, pm, hi, lo0, lo1);
    std::snprintf(buf, sizeof buf, "TLB %2d: PageMask 0x%08x EntryHi 0x%08x Lo0 0x%08x Lo1 0x%08x\n",
                  i, pm, hi, lo0, lo1);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "instructions retired: %" PRIu64 "\n", icount);
  out += buf;
  return out;
}

}  // namespace emu
