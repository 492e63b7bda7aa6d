// The VR41xx processor core: registers, CP0, TLB, exceptions, and a pre-decoding interpreter.
//
// Speed comes from three caches, all invisible to the guest:
// - decoded pages: for every physical RAM page that has been executed, 1024 pre-decoded
//   instructions plus two sentinels; execution moves through them by pointer, and a branch
//   whose target lies in the same page jumps there without any lookup;
// - data translations: per processor mode, 256 direct-mapped entries from a virtual page to a
//   host pointer, with separate tags for reading and writing (the tag also checks alignment);
// - fetch translations: the same for instruction pages.
// The translation caches are dropped whenever what they were derived from changes (a TLB
// write, an ASID change); decoded pages follow the memory (or, in strict instruction-cache
// mode, the cache instructions). System calls, breakpoints and eret from an exception, the
// mfc0 of a plain register and the mtc0 of EPC stay on the direct path: the vector and the
// return address are found through the fetch translations like any jump target.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bus.h"
#include "ops.h"
#include "tlb.h"

namespace emu {

class Log;

constexpr uint32_t ram_size = 0xFFF000;  // 16 MiB less 4 KiB
constexpr uint32_t panel_phys = 0x0A200000;
constexpr uint32_t panel_size = 0x28000;
constexpr uint32_t reset_vector = 0xBFC00000;
constexpr uint32_t reset_phys = 0x1FC00000;
constexpr uint32_t general_vector = 0x80000180;
constexpr uint32_t refill_vector = 0x80000000;
constexpr uint32_t prid_value = 0x00000C60;    // VR4121
constexpr uint32_t config_value = 0x000208C3;  // 16 KiB I, 8 KiB D, 16-byte lines, no L2

enum class Exc : uint8_t {
  Int = 0, Mod = 1, TLBL = 2, TLBS = 3, AdEL = 4, AdES = 5, IBE = 6, DBE = 7,
  Sys = 8, Bp = 9, RI = 10, CpU = 11, Ov = 12, Tr = 13,
};
const char* exc_name(int code);

namespace cp0reg {
enum : int {
  Index = 0, Random = 1, EntryLo0 = 2, EntryLo1 = 3, Context = 4, PageMask = 5, Wired = 6,
  BadVAddr = 8, Count = 9, EntryHi = 10, Compare = 11, Status = 12, Cause = 13, EPC = 14,
  PRId = 15, Config = 16, TagLo = 28, TagHi = 29, ErrorEPC = 30,
};
}

// Status and Cause bits.
constexpr uint32_t st_ie = 1u << 0, st_exl = 1u << 1, st_erl = 1u << 2, st_ksu = 3u << 3;
constexpr uint32_t st_im = 0xFF00, st_bev = 1u << 22, st_cu0 = 1u << 28;
// Writable: IE EXL ERL KSU UX SX KX IM BEV FR CU0-3.
constexpr uint32_t status_mask = 0xF440FFFF;
constexpr uint32_t cause_bd = 1u << 31, cause_ce = 3u << 28, cause_ip_sw = 0x0300;
constexpr uint32_t cause_ip2 = 1u << 10, cause_ip7 = 1u << 15;

// One pre-decoded instruction. `op` is the architectural operation; bit 7 marks a branch
// whose imm was turned into an offset in entries (its target lies in the same page).
struct DInst {
  const void* h;
  uint32_t imm;
  uint8_t rs, rt, rd, op;
};
static_assert(sizeof(DInst) == 16);
constexpr uint8_t dinst_near = 0x80;

constexpr int page_insns = 1024;
constexpr int icache_line_count = 256;  // 16-byte lines per 4 KiB page

struct DPage {
  DInst e[page_insns + 2];  // the two extra entries continue into the next page
  uint32_t ppn = 0;
  uint32_t checked_gen = 0;  // strict mode: the invalidation generation last applied
  uint32_t write_hits = 0;   // coherent mode: stores that hit this page since it was decoded
  bool uncached = false;     // strict mode: the decoding for uncached fetches, kept coherent
  uint32_t line_gen[icache_line_count] = {};  // strict mode: when each line was decoded
};

struct XlateEntry {
  uint32_t tag_r;  // page address for reads, or xlate_none
  uint32_t tag_w;  // page address for writes, or xlate_none
  uintptr_t addend;  // host address - virtual address
};
struct FetchEntry {
  uint32_t tag;
  DPage* page;
};
constexpr uint32_t xlate_none = 0xFFFFFFFF;  // never equals an address masked to a page
constexpr int xlate_entries = 256;

// Why run() returned. Several reasons can be pending; run() reports them in `pending`.
enum : uint32_t {
  stop_restart = 1,   // fetch from the reset vector
  stop_fatal = 2,     // fatal machine state (fatal_message says what)
  stop_idle = 4,      // a spin that only an interrupt can end (idle_period instructions long)
  stop_request = 8,   // something outside asked (a device, the front end)
  stop_replan = 16,   // the timer was reprogrammed: scheduled times changed
};

struct CpuStats {
  std::array<uint64_t, 32> exceptions{};
  uint64_t refills = 0;      // exceptions through the refill vector (also counted above)
  uint64_t idle_jumps = 0;
  uint64_t idle_skipped = 0;  // instructions skipped by idle jumps
  uint64_t delay_skipped = 0;  // instructions of delay loops run in closed form
  uint64_t bus_errors = 0;
};

class Cpu {
 public:
  Cpu(Bus& bus, MemoryDevice& ram, MemoryDevice& panel, Log& log);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // The state the boot loader leaves: pc = entry, kernel mode, BEV = 1, IE = EXL = ERL = 0,
  // TLB entries that match nothing, all general registers 0. icount and Count run on.
  void reset(uint32_t entry);

  // Executes up to `max` instructions (max >= 1). Returns 0 when the budget ran out, else the
  // stop_* bits that made it return (also left in `pending`, which the caller clears).
  uint32_t run(uint64_t max);

  // Marks the next instruction boundary for the front end; run() returns there.
  void request_stop() { exit_req |= stop_request; }

  // Idle jump: the caller found the spin of the last stop_idle harmless to skip; advances time
  // by whole loop iterations, so the machine is exactly where it would have been.
  void skip(uint64_t instructions);

  // The timer: icount at which Count next equals Compare, and what happens then.
  uint64_t timer_at() const { return timer_at_; }
  void fire_timer();

  // Hardware interrupt line IP2 (the interrupt control unit).
  void set_ip2(bool level);
  bool interrupts_enabled() const { return (status & (st_ie | st_exl | st_erl)) == st_ie; }

  // Options.
  void set_strict_icache(bool on) { strict_icache_ = on; }
  bool strict_icache() const { return strict_icache_; }
  void set_idle_detection(bool on) { idle_detect_ = on; }
  // Delay loops (`bnez REG, .` with `addiu REG, REG, -1` in its slot) run in closed form up to
  // the end of the budget; the machine ends exactly as if every round had run. On by default.
  void set_delay_fast_forward(bool on) { delay_ff_ = on; }

  // Debugger access: kernel-mode view of memory, no exceptions, no side effects on devices.
  bool debug_read(uint32_t vaddr, uint8_t* out, uint32_t len);
  bool debug_write(uint32_t vaddr, const uint8_t* data, uint32_t len);
  // Called after memory was changed behind the CPU's back (boot loader, debugger).
  void memory_changed();
  // Sets pc (debugger); leaves any delay slot.
  void set_pc(uint32_t value);

  // CP0 access as mfc0/mtc0 would do it (the debugger and tests use these too).
  uint32_t read_cp0(int reg);
  void write_cp0(int reg, uint32_t value);
  std::string cp0_dump();
  const Tlb& tlb() const { return tlb_; }
  uint32_t random() const { return random_; }
  uint32_t count() const;

  // --- architectural state, public for the front end, the debugger and the tests ---
  // r[0..31] general registers, r[32] the write sink for register 0, r[33] HI, r[34] LO.
  alignas(64) uint32_t r[36] = {};
  uint32_t& hi() { return r[33]; }
  uint32_t& lo() { return r[34]; }
  uint32_t pc = 0;           // the next instruction
  bool in_delay = false;     // it is the delay slot of the previous (a branch)
  uint32_t delay_target = 0; // then: where execution goes after it
  uint64_t icount = 0;       // retired instructions

  uint32_t pending = 0;  // stop_* bits of the last run()
  uint32_t idle_period = 0;  // instructions per iteration of the spin that stop_idle found
  std::string fatal_message;

  uint32_t status = 0, cause = 0, epc = 0, errorepc = 0, badvaddr = 0;
  uint32_t index = 0, entrylo0 = 0, entrylo1 = 0, context = 0, pagemask = 0, wired = 0;
  uint32_t entryhi = 0, compare = 0, config = config_value, taglo = 0, taghi = 0;

  CpuStats stats;

 private:
  enum class Access : uint8_t { load, store, fetch, cache };

  // Raises an exception for the instruction at `pc` (in_delay as set); pc becomes the vector.
  void raise(Exc code, bool refill = false, int ce = 0);
  void raise_address_error(Exc code, uint32_t vaddr);
  void raise_tlb(Exc code, uint32_t vaddr, bool refill);
  void take_interrupt();
  bool irq_pending() const { return interrupts_enabled() && (cause & status & st_im) != 0; }
  bool cp0_usable() const { return (status & st_cu0) || kernel_mode(); }
  bool kernel_mode() const { return (status & (st_exl | st_erl)) || (status & st_ksu) == 0; }

  void eret();
  void tlb_write(int idx);
  void tlb_write_random();
  void tlb_read();
  void tlb_probe();
  bool cache_op(uint32_t op, uint32_t vaddr);

  // Translation: returns false after raising an exception. `writable`: a store may be cached.
  bool translate(uint32_t vaddr, Access access, uint64_t& pa, bool& writable);
  bool translate_data(uint32_t vaddr, Access access, uint64_t& pa);
  bool load_slow(uint32_t vaddr, int size, uint32_t& value);
  bool load_word_slow(uint32_t vaddr, uint32_t& word);  // the aligned word holding vaddr
  bool store_slow(uint32_t vaddr, int size, uint32_t value);
  bool store_bytes(uint32_t vaddr, uint32_t byte_mask, uint32_t value);  // swl/swr
  bool physical_read(uint64_t pa, int size, uint32_t& value, bool fetch);
  bool physical_write(uint64_t pa, int size, uint32_t value);
  uint8_t* host_page(uint64_t pa);  // RAM or panel page, else nullptr
  void bus_error(Exc code, uint64_t pa, int size, bool write);
  void fill_xlate(uint32_t vaddr, uint64_t pa, bool writable);
  void note_code_write(DPage* p, uint64_t pa, int size);
  void drop_code_page(DPage* p);

  DPage* fetch_slow(uint32_t vaddr);
  // The decoded entry for a fetch from vaddr when the fetch cache has its page, else nullptr.
  DInst* fetch_cached(uint32_t vaddr) {
    const FetchEntry& f = itc_[(vaddr >> 12) & (xlate_entries - 1)];
    if (f.tag != (vaddr & 0xFFFFF003u) || f.page->checked_gen != icache_gen_) return nullptr;
    cur_page_ = f.page;
    cur_vbase_ = vaddr & 0xFFFFF000u;
    return &f.page->e[(vaddr >> 2) & (page_insns - 1)];
  }
  DPage* code_page(uint32_t ppn, bool uncached);
  bool fetch_uncached(uint32_t vaddr) const;
  void reset_page(DPage* p);
  void reset_line(DPage* p, int line);
  void refresh_page(DPage* p);
  void decode_line(DInst* at);
  void specialize(DPage* page, int idx, uint32_t word);
  bool body_pure(const DInst* first, const DInst* last) const;
  bool spin_check(const DInst* branch);
  const DInst* entry_at(uint32_t vaddr) const;
  bool body_pure_at(uint32_t first, uint32_t branch) const;
  bool spin_check_at(uint32_t branch, uint32_t target);
  bool spin_repeats(const DInst* branch, uint32_t branch_pc, uint32_t length);
  void delay_rounds(const DInst* branch, int reg, uint32_t first_value, uint64_t rounds,
                    uint64_t first_icount);

  // Every exception entry and return changes the mode: inline, for the interpreter's fast paths.
  void mode_changed() {
    int m;
    if (status & st_erl) m = 1;
    else if ((status & st_exl) || (status & st_ksu) == 0) m = 0;
    else if ((status & st_ksu) == (1u << 3)) m = 2;
    else m = 3;
    mode_ = m;
    dtc_ = &dtc_all_[m * xlate_entries];
    itc_ = &itc_all_[m * xlate_entries];
  }
  void entryhi_changed(uint32_t old);
  void flush_xlate();
  void flush_xlate_range(uint32_t first, uint32_t last);
  void update_timer();
  uint32_t addr_of(const DInst* p) const;

  // The handler table of the interpreter, exported by run(0) at construction.
  struct Handlers {
    const void* const* ops;   // per Op
    const void* const* near;  // near variants of the sixteen conditional branches
    const void* const* loop;  // BEQ, BNE, BLEZ, BGTZ, BLTZ, BGEZ closing a short pure loop
    const void* delay;        // BNE rs, zero to itself: a delay loop when its slot counts rs down
  };
  static Handlers handlers_;

  Bus& bus_;
  MemoryDevice& ram_;
  MemoryDevice& panel_;
  Log& log_;
  Tlb tlb_;

  // Current mode's caches: 0 kernel, 1 kernel with ERL (KUSEG unmapped), 2 supervisor, 3 user.
  int mode_ = 0;
  XlateEntry* dtc_ = nullptr;
  FetchEntry* itc_ = nullptr;
  std::unique_ptr<XlateEntry[]> dtc_all_;
  std::unique_ptr<FetchEntry[]> itc_all_;

  std::vector<std::unique_ptr<DPage>> pages_;  // by physical page number, RAM only
  std::vector<uint8_t> page_has_code_;
  // Strict mode: uncached fetches read memory, so they have their own decoded pages, which
  // stores keep current as in the coherent mode.
  std::vector<std::unique_ptr<DPage>> upages_;
  std::vector<uint8_t> page_has_ucode_;
  DPage* cur_page_ = nullptr;
  uint32_t cur_vbase_ = 0;
  DInst far_pad_{};
  uint32_t far_target_ = 0;

  bool strict_icache_ = false;
  uint32_t icache_gen_ = 0;
  std::array<uint32_t, icache_line_count> line_inval_gen_{};

  uint32_t exit_req = 0;
  bool boundary_req = false;  // leave the direct path at the next instruction boundary

  // Timer: Count = icount / 8 + count_bias_.
  uint32_t count_bias_ = 0;
  uint64_t timer_at_ = 0;
  uint32_t random_ = 31;  // the next tlbwr's entry: 31 down to Wired, then 31 again

  // Idle detection.
  bool idle_detect_ = true;
  bool delay_ff_ = true;
  uint32_t spin_tick_ = 256;
  bool snap_valid_ = false;
  const DInst* snap_branch_ = nullptr;  // in-page loops are keyed by entry, others by pc
  uint32_t snap_pc_ = 0;
  uint64_t snap_icount_ = 0;
  uint64_t snap_io_ = 0;
  uint32_t snap_regs_[35] = {};
  uint64_t io_accesses_ = 0;  // device accesses: a spin that makes one is not idle

  // CP0 registers that mfc0 reads straight from their field (nullptr: read_cp0 computes it).
  uint32_t* cp0_field_[32] = {};

  uint32_t cp0_logged_ = 0;  // unknown CP0 registers already reported (bit per register)
  uint32_t bus_errors_logged_ = 0;
};

}  // namespace emu
