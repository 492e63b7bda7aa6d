// The interpreter: direct-threaded dispatch over pre-decoded pages (GCC's labels as values).
//
// Execution state inside run(): `ip` is the instruction being executed, `npc` the one after it
// (ip + 1, or a branch target, or the far pad that finds a target in another page). `left`
// counts the instructions still allowed; `branch_left` is the value `left` had at the last
// branch, so an instruction runs in a delay slot exactly when left + 1 == branch_left. The
// architectural pc, delay-slot flag and icount are written back (SYNC) only where something
// may look at them: before every slow path, exception raised out of line, or exit.
#include <algorithm>
#include <climits>
#include <cstring>

#include "cpu.h"
#include "decode.h"

namespace emu {

Cpu::Handlers Cpu::handlers_{};

namespace {

inline uint32_t ld32(uintptr_t a) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(a), 4);
  return v;
}
inline void st32(uintptr_t a, uint32_t v) { std::memcpy(reinterpret_cast<void*>(a), &v, 4); }

// Little-endian unaligned word access. b = address & 3.
inline uint32_t lwl_merge(uint32_t rt, uint32_t w, uint32_t b) {
  return (rt & (0x00FFFFFFu >> (8 * b))) | (w << (8 * (3 - b)));
}
inline uint32_t lwr_merge(uint32_t rt, uint32_t w, uint32_t b) {
  return (rt & ~(0xFFFFFFFFu >> (8 * b))) | (w >> (8 * b));
}
// The bytes swl/swr store: a mask of byte lanes and the value already in its lanes.
inline uint32_t swl_mask(uint32_t b) { return (2u << b) - 1; }
inline uint32_t swl_value(uint32_t rt, uint32_t b) { return rt >> (8 * (3 - b)); }
inline uint32_t swr_mask(uint32_t b) { return 15u & (15u << b); }
inline uint32_t swr_value(uint32_t rt, uint32_t b) { return rt << (8 * b); }
inline uint32_t lanes(uint32_t mask) {
  return (mask & 1 ? 0xFFu : 0) | (mask & 2 ? 0xFF00u : 0) | (mask & 4 ? 0xFF0000u : 0) |
         (mask & 8 ? 0xFF000000u : 0);
}

// Operations whose only effect is writing rd (R-type) or rt (I-type): with register 0 as the
// destination they do nothing.
bool writes_only_rd(Op op) {
  switch (op) {
    case Op::SLL: case Op::SRL: case Op::SRA: case Op::SLLV: case Op::SRLV: case Op::SRAV:
    case Op::MFHI: case Op::MFLO: case Op::ADDU: case Op::SUBU: case Op::AND: case Op::OR:
    case Op::XOR: case Op::NOR: case Op::SLT: case Op::SLTU:
      return true;
    default:
      return false;
  }
}
bool writes_only_rt(Op op) {
  switch (op) {
    case Op::ADDIU: case Op::SLTI: case Op::SLTIU: case Op::ANDI: case Op::ORI: case Op::XORI:
    case Op::LUI:
      return true;
    default:
      return false;
  }
}

constexpr int loop_max = 16;  // a loop closing branch jumps back at most this many entries

// The decoder's view of a short loop body, from memory: only operations that change
// registers, and branches that leave the loop.
bool words_pure(const uint8_t* page, int first, int branch) {
  for (int k = first; k <= branch + 1; ++k) {
    if (k == branch) continue;
    uint32_t w;
    std::memcpy(&w, page + 4 * k, 4);
    const Decoded d = decode(w);
    const OpKind kind = op_kind(d.op);
    if (kind == OpKind::pure || kind == OpKind::load) continue;
    if (kind != OpKind::branch || k == branch + 1) return false;
    const int target = k + 1 + (static_cast<int32_t>(d.imm) >> 2);
    if (target >= first && target <= branch + 1) return false;
  }
  return true;
}

}  // namespace

void Cpu::specialize(DPage* page, int idx, uint32_t word) {
  const Decoded d = decode(word);
  DInst& x = page->e[idx];
  x.rs = d.rs;
  x.rt = d.rt;
  x.rd = d.rd;
  x.imm = d.imm;
  x.op = static_cast<uint8_t>(d.op);
  Op run_op = d.op;
  switch (d.op) {
    case Op::ADD: case Op::SUB:  // may still trap
    case Op::JALR:
      if (d.rd == 0) x.rd = 32;
      break;
    case Op::ADDI: case Op::LB: case Op::LH: case Op::LWL: case Op::LW: case Op::LBU:
    case Op::LHU: case Op::LWR: case Op::MFC0:
      if (d.rt == 0) x.rt = 32;
      break;
    default:
      if ((writes_only_rd(d.op) && d.rd == 0) || (writes_only_rt(d.op) && d.rt == 0)) {
        run_op = Op::NOP;
      }
      break;
  }
  x.h = handlers_.ops[static_cast<int>(run_op)];
  if (is_branch(d.op) && idx != page_insns - 1) {
    const int target = idx + 1 + (static_cast<int32_t>(d.imm) >> 2);
    if (target >= 0 && target < page_insns) {
      x.imm = static_cast<uint32_t>(target - idx);
      x.op |= dinst_near;
      x.h = handlers_.near[static_cast<int>(d.op) - static_cast<int>(Op::BEQ)];
      if (op_kind(d.op) == OpKind::branch && target <= idx && idx - target < loop_max &&
          words_pure(ram_.data() + (size_t{page->ppn} << 12), target, idx)) {
        x.h = handlers_.loop[static_cast<int>(d.op) - static_cast<int>(Op::BEQ)];
        if (d.op == Op::BNE && d.rt == 0 && target == idx) x.h = handlers_.delay;
      }
    }
  }
}

void Cpu::decode_line(DInst* at) {
  DPage* p = cur_page_;
  const int line = static_cast<int>(at - p->e) & ~3;
  const uint8_t* mem = ram_.data() + (size_t{p->ppn} << 12);
  for (int k = 0; k < 4; ++k) {
    uint32_t w;
    std::memcpy(&w, mem + 4 * (line + k), 4);
    specialize(p, line + k, w);
  }
  p->line_gen[line >> 2] = icache_gen_;
}

bool Cpu::body_pure(const DInst* first, const DInst* last) const {
  const void* decode_h = handlers_.ops[static_cast<int>(Op::DECODE)];
  for (const DInst* e = first; e <= last; ++e) {
    if (e == last - 1) continue;  // the closing branch
    if (e->h == decode_h) return false;
    const OpKind kind = op_kind(static_cast<Op>(e->op & ~dinst_near));
    if (kind == OpKind::pure || kind == OpKind::load) continue;
    if (kind != OpKind::branch || !(e->op & dinst_near) || e == last) return false;
    const DInst* t = e + static_cast<int32_t>(e->imm);
    if (t >= first && t <= last) return false;
  }
  return true;
}

// Called every few hundred taken loop-closing branches, and once more right after taking a
// snapshot. The loop is a spin when one whole iteration went by (exactly its length in
// instructions, so no exception came in between) without changing any register or touching
// a device, and its body cannot store: then every further iteration is the same. A loop in
// one page is known by its branch's entry, any other (crossing a page, or closed by a jump or
// by a branch in a page's last word) by its branch's address.
bool Cpu::spin_repeats(const DInst* branch, uint32_t branch_pc, uint32_t length) {
  if (snap_valid_) {
    snap_valid_ = false;
    spin_tick_ = 256;
    return snap_branch_ == branch && snap_pc_ == branch_pc && icount - snap_icount_ == length &&
           io_accesses_ == snap_io_ && std::memcmp(snap_regs_, r, 32 * sizeof(uint32_t)) == 0 &&
           snap_regs_[33] == r[33] && snap_regs_[34] == r[34] && idle_detect_;
  }
  snap_valid_ = true;
  snap_branch_ = branch;
  snap_pc_ = branch_pc;
  snap_icount_ = icount;
  snap_io_ = io_accesses_;
  std::memcpy(snap_regs_, r, sizeof snap_regs_);
  spin_tick_ = 1;
  return false;
}

// What `rounds` taken rounds of a delay loop do to the detector above, without running them:
// each taken branch counts spin_tick_ down, and at zero either takes a snapshot or compares
// with the one it has. The comparison always fails (the loop's register went down by one), so
// the detector goes snapshot, failure, 256 rounds, snapshot... The round that closes the loop
// (not taken) is left to the interpreter. `first_value` and `first_icount` are the register
// and icount at the branch of the first round.
void Cpu::delay_rounds(const DInst* branch, int reg, uint32_t first_value, uint64_t rounds,
                       uint64_t first_icount) {
  constexpr uint64_t cycle = 257;  // from a failed comparison to the next one
  uint64_t done = 0;
  uint64_t snap_round = 0;
  while (rounds - done >= spin_tick_) {
    done += spin_tick_;
    if (snap_valid_) {
      snap_valid_ = false;
      spin_tick_ = 256;
      done += (rounds - done) / cycle * cycle;  // whole cycles end where this one did
    } else {
      snap_valid_ = true;
      spin_tick_ = 1;
      snap_round = done - 1;
    }
  }
  spin_tick_ -= static_cast<uint32_t>(rounds - done);
  if (snap_valid_ && done) {  // a snapshot of the last round but one is still to be compared
    snap_branch_ = branch;
    snap_pc_ = 0;
    snap_icount_ = first_icount + 2 * snap_round;
    snap_io_ = io_accesses_;
    std::memcpy(snap_regs_, r, sizeof snap_regs_);
    snap_regs_[reg] = first_value - static_cast<uint32_t>(snap_round);
  }
}

bool Cpu::spin_check(const DInst* branch) {
  const DInst* target = branch + static_cast<int32_t>(branch->imm);
  const uint32_t length = static_cast<uint32_t>(branch - target) + 2;
  if (!spin_repeats(branch, 0, length) || !body_pure(target, branch + 1)) return false;
  idle_period = length;
  return true;
}

// The decoded entry that runs at vaddr now, when its page is in the fetch cache.
const DInst* Cpu::entry_at(uint32_t vaddr) const {
  const FetchEntry& f = itc_[(vaddr >> 12) & (xlate_entries - 1)];
  if (f.tag != (vaddr & 0xFFFFF003u) || !f.page || f.page->checked_gen != icache_gen_) {
    return nullptr;
  }
  return &f.page->e[(vaddr >> 2) & (page_insns - 1)];
}

// body_pure for a loop known by addresses: first .. the delay slot after `branch`.
bool Cpu::body_pure_at(uint32_t first, uint32_t branch) const {
  const void* decode_h = handlers_.ops[static_cast<int>(Op::DECODE)];
  const uint32_t span = branch + 4 - first;
  for (uint32_t a = first; a != branch + 8; a += 4) {
    if (a == branch) continue;
    const DInst* e = entry_at(a);
    if (!e || e->h == decode_h) return false;
    const OpKind kind = op_kind(static_cast<Op>(e->op & ~dinst_near));
    if (kind == OpKind::pure || kind == OpKind::load) continue;
    if (kind != OpKind::branch || a == branch + 4) return false;
    const uint32_t t = (e->op & dinst_near) ? a + 4 * e->imm : a + 4 + e->imm;
    if (t - first <= span) return false;
  }
  return true;
}

bool Cpu::spin_check_at(uint32_t branch, uint32_t target) {
  const uint32_t length = (branch - target) / 4 + 2;
  if (!spin_repeats(nullptr, branch, length) || !body_pure_at(target, branch)) return false;
  idle_period = length;
  return true;
}

uint32_t Cpu::run(uint64_t max) {
  static const void* const op_labels[op_count] = {
#define EMU_OP_LABEL(name, kind) &&L_##name,
      EMU_OPS(EMU_OP_LABEL)
#undef EMU_OP_LABEL
  };
  static const void* const near_labels[16] = {
      &&N_BEQ,  &&N_BNE,  &&N_BLEZ,  &&N_BGTZ,  &&N_BLTZ,  &&N_BGEZ,    &&N_BLTZAL,  &&N_BGEZAL,
      &&N_BEQL, &&N_BNEL, &&N_BLEZL, &&N_BGTZL, &&N_BLTZL, &&N_BGEZL, &&N_BLTZALL, &&N_BGEZALL};
  static const void* const loop_labels[6] = {&&P_BEQ,  &&P_BNE,  &&P_BLEZ,
                                            &&P_BGTZ, &&P_BLTZ, &&P_BGEZ};
  if (max == 0) {
    handlers_ = {op_labels, near_labels, loop_labels, &&D_BNE};
    return 0;
  }

  uint32_t* const R = r;
  int64_t left = static_cast<int64_t>(max);
  const uint64_t icount_end = icount + max;
  int64_t branch_left = -1;
  uint32_t spin_to = 0;  // the target of a loop-closing jump or far branch being checked
  DInst* ip;
  DInst* npc;

#define DISPATCH() goto* ip->h
#define NEXT()                                              \
  do {                                                      \
    ip = npc;                                               \
    npc = ip + 1;                                           \
    if (__builtin_expect(--left == 0, 0)) goto exit_ipnpc;  \
    DISPATCH();                                             \
  } while (0)
#define PCNOW (cur_vbase_ + static_cast<uint32_t>((ip - cur_page_->e) << 2))
#define SYNC()                             \
  do {                                     \
    pc = PCNOW;                            \
    in_delay = (left + 1 == branch_left);  \
    icount = icount_end - left;            \
  } while (0)
#define RAISE(...)       \
  do {                   \
    SYNC();              \
    raise(__VA_ARGS__);  \
    goto after_exc;      \
  } while (0)
  // After a slow path that may have asked for an exit or an interrupt check.
#define SLOW_DONE()                                                                        \
  do {                                                                                     \
    if (__builtin_expect(exit_req != 0 || boundary_req, 0)) goto slow_boundary;            \
    NEXT();                                                                                \
  } while (0)
  // A branch: the delay slot is the next entry, then `to`.
#define BRANCH(to)                                            \
  do {                                                        \
    DInst* to_ = (to);                                        \
    branch_left = left;                                       \
    ip = ip + 1;                                              \
    npc = to_;                                                \
    if (__builtin_expect(--left == 0, 0)) goto exit_ipnpc;    \
    DISPATCH();                                               \
  } while (0)
  // A jump to a computed address: in this page when it is there (and the delay slot too).
#define JUMP(addr)                                                                          \
  do {                                                                                      \
    const uint32_t t_ = (addr);                                                             \
    DInst* n_;                                                                              \
    if (((t_ ^ cur_vbase_) & 0xFFFFF003u) == 0 && ip != cur_page_->e + (page_insns - 1)) {   \
      n_ = cur_page_->e + ((t_ >> 2) & (page_insns - 1));                                   \
    } else {                                                                                \
      far_target_ = t_;                                                                     \
      n_ = &far_pad_;                                                                       \
    }                                                                                       \
    BRANCH(n_);                                                                             \
  } while (0)
#define BR_NEAR(cond) BRANCH((cond) ? ip + static_cast<int32_t>(ip->imm) : ip + 2)
#define BR_NEAR_LIKELY(cond)                                   \
  do {                                                         \
    if (cond) BRANCH(ip + static_cast<int32_t>(ip->imm));      \
    ip = ip + 2; /* the delay slot is annulled */              \
    npc = ip + 1;                                              \
    if (__builtin_expect(--left == 0, 0)) goto exit_ipnpc;     \
    DISPATCH();                                                \
  } while (0)
// Linking branches link whether taken or not; the condition is read first (rs may be ra).
#define LINKED(cond, branch)      \
  do {                            \
    const bool c_ = (cond);       \
    R[31] = PCNOW + 8;            \
    branch(c_);                   \
  } while (0)
#define RS R[ip->rs]
#define RT R[ip->rt]
#define RD R[ip->rd]
#define IMM (ip->imm)
#define XLATE(va) dtc_[((va) >> 12) & (xlate_entries - 1)]

  if (in_delay) {
    // Resuming in a delay slot: an interrupt here returns to the branch.
    branch_left = left + 1;
    boundary_req = false;
    if (exit_req) goto exit_arch;
    if (irq_pending()) {
      take_interrupt();
      goto resolve;
    }
    DPage* p = fetch_slow(pc);
    if (!p) goto resolve;
    cur_page_ = p;
    cur_vbase_ = pc & 0xFFFFF000u;
    ip = &p->e[(pc >> 2) & (page_insns - 1)];
    if (((delay_target ^ pc) & 0xFFFFF003u) == 0) {
      npc = &p->e[(delay_target >> 2) & (page_insns - 1)];
    } else {
      far_target_ = delay_target;
      npc = &far_pad_;
    }
    DISPATCH();
  }

resolve:
  // Start at the architectural pc (never a delay slot): exits, interrupts, then the fetch.
  for (;;) {
    if (exit_req) goto exit_arch;
    boundary_req = false;
    if (irq_pending()) {
      take_interrupt();
      continue;
    }
    const FetchEntry& f = itc_[(pc >> 12) & (xlate_entries - 1)];
    DPage* p = f.page;
    if (f.tag != (pc & 0xFFFFF003u) || p->checked_gen != icache_gen_) {
      p = fetch_slow(pc);
      if (!p) continue;
    }
    cur_page_ = p;
    cur_vbase_ = pc & 0xFFFFF000u;
    ip = &p->e[(pc >> 2) & (page_insns - 1)];
    npc = ip + 1;
    break;
  }
  DISPATCH();

after_exc:  // the instruction at the old pc raised an exception; pc is the vector now
  if (--left == 0) goto exit_arch;
  if (exit_req) goto exit_arch;
  // EXL is set (or the exception was fatal, which asked for the exit): no interrupt can come
  // before the vector's first instruction.
  boundary_req = false;
  if ((ip = fetch_cached(pc)) != nullptr) {
    npc = ip + 1;
    DISPATCH();
  }
  goto resolve;

general_exc:  // the inline exception entry: what after_exc does, for the general vector
  pc = general_vector;
  in_delay = false;
  if (--left == 0) goto exit_arch;
  if (exit_req) goto exit_arch;
  boundary_req = false;
  if ((ip = fetch_cached(general_vector)) != nullptr) {
    npc = ip + 1;
    DISPATCH();
  }
  goto resolve;

slow_boundary:  // a slow instruction finished and something wants a look at the boundary
  ip = npc;
  pc = addr_of(ip);
  in_delay = false;
  if (--left == 0) goto exit_arch;
  goto resolve;

exit_ipnpc:
  pc = addr_of(ip);
  in_delay = (left + 1 == branch_left);
  if (in_delay) delay_target = addr_of(npc);
exit_arch:
  icount = icount_end - static_cast<uint64_t>(left);
  pending = exit_req;
  exit_req = 0;
  return pending;

  // --- internal entries ------------------------------------------------------------------
L_DECODE:
  decode_line(ip);
  DISPATCH();

L_SENTINEL: {  // fell (or branched into a delay slot) off the end of the page
  const bool fall = npc == ip + 1;
  pc = PCNOW;
  in_delay = (left + 1 == branch_left);
  const FetchEntry& f = itc_[(pc >> 12) & (xlate_entries - 1)];
  DPage* p = f.page;
  if (f.tag != (pc & 0xFFFFF003u) || p->checked_gen != icache_gen_) {
    p = fetch_slow(pc);
    if (!p) goto resolve;  // the fetch raised an exception (or hit the reset vector)
  }
  cur_page_ = p;
  cur_vbase_ = pc & 0xFFFFF000u;
  ip = &p->e[(pc >> 2) & (page_insns - 1)];
  if (fall) npc = ip + 1;
  DISPATCH();
}

L_FARJUMP: {
  pc = far_target_;
  in_delay = false;
  const FetchEntry& f = itc_[(pc >> 12) & (xlate_entries - 1)];
  DPage* p = f.page;
  if (f.tag == (pc & 0xFFFFF003u) && p->checked_gen == icache_gen_) {
    cur_page_ = p;
    cur_vbase_ = pc & 0xFFFFF000u;
    ip = &p->e[(pc >> 2) & (page_insns - 1)];
    npc = ip + 1;
    DISPATCH();
  }
  goto resolve;
}

L_RI: RAISE(Exc::RI);
L_CPU:
  if (status & (st_cu0 << ip->rt)) RAISE(Exc::RI);  // usable, but there is no such unit
  RAISE(Exc::CpU, false, ip->rt);
L_CP0_RI:
  if (!cp0_usable()) RAISE(Exc::CpU, false, 0);
  RAISE(Exc::RI);
L_NOP: NEXT();

  // --- ALU ------------------------------------------------------------------------------
L_SLL: RD = RT << IMM; NEXT();
L_SRL: RD = RT >> IMM; NEXT();
L_SRA: RD = static_cast<uint32_t>(static_cast<int32_t>(RT) >> IMM); NEXT();
L_SLLV: RD = RT << (RS & 31); NEXT();
L_SRLV: RD = RT >> (RS & 31); NEXT();
L_SRAV: RD = static_cast<uint32_t>(static_cast<int32_t>(RT) >> (RS & 31)); NEXT();
L_MFHI: RD = R[33]; NEXT();
L_MTHI: R[33] = RS; NEXT();
L_MFLO: RD = R[34]; NEXT();
L_MTLO: R[34] = RS; NEXT();
L_MULT: {
  const int64_t p = int64_t{static_cast<int32_t>(RS)} * static_cast<int32_t>(RT);
  R[34] = static_cast<uint32_t>(p);
  R[33] = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
  NEXT();
}
L_MULTU: {
  const uint64_t p = uint64_t{RS} * RT;
  R[34] = static_cast<uint32_t>(p);
  R[33] = static_cast<uint32_t>(p >> 32);
  NEXT();
}
L_DIV: {
  const int32_t a = static_cast<int32_t>(RS), b = static_cast<int32_t>(RT);
  if (b == 0 || (a == INT32_MIN && b == -1)) {  // what qemu-mipsel leaves
    R[34] = static_cast<uint32_t>(a);
    R[33] = 0;
  } else {
    R[34] = static_cast<uint32_t>(a / b);
    R[33] = static_cast<uint32_t>(a % b);
  }
  NEXT();
}
L_DIVU: {
  const uint32_t a = RS, b = RT;
  if (b == 0) {
    R[34] = a;
    R[33] = 0;
  } else {
    R[34] = a / b;
    R[33] = a % b;
  }
  NEXT();
}
L_ADD: {
  int32_t v;
  if (__builtin_add_overflow(static_cast<int32_t>(RS), static_cast<int32_t>(RT), &v)) {
    RAISE(Exc::Ov);
  }
  RD = static_cast<uint32_t>(v);
  NEXT();
}
L_ADDU: RD = RS + RT; NEXT();
L_SUB: {
  int32_t v;
  if (__builtin_sub_overflow(static_cast<int32_t>(RS), static_cast<int32_t>(RT), &v)) {
    RAISE(Exc::Ov);
  }
  RD = static_cast<uint32_t>(v);
  NEXT();
}
L_SUBU: RD = RS - RT; NEXT();
L_AND: RD = RS & RT; NEXT();
L_OR: RD = RS | RT; NEXT();
L_XOR: RD = RS ^ RT; NEXT();
L_NOR: RD = ~(RS | RT); NEXT();
L_SLT: RD = static_cast<int32_t>(RS) < static_cast<int32_t>(RT); NEXT();
L_SLTU: RD = RS < RT; NEXT();
L_ADDI: {
  int32_t v;
  if (__builtin_add_overflow(static_cast<int32_t>(RS), static_cast<int32_t>(IMM), &v)) {
    RAISE(Exc::Ov);
  }
  RT = static_cast<uint32_t>(v);
  NEXT();
}
L_ADDIU: RT = RS + IMM; NEXT();
L_SLTI: RT = static_cast<int32_t>(RS) < static_cast<int32_t>(IMM); NEXT();
L_SLTIU: RT = RS < IMM; NEXT();
L_ANDI: RT = RS & IMM; NEXT();
L_ORI: RT = RS | IMM; NEXT();
L_XORI: RT = RS ^ IMM; NEXT();
L_LUI: RT = IMM; NEXT();

  // --- traps ----------------------------------------------------------------------------
L_TGE: if (static_cast<int32_t>(RS) >= static_cast<int32_t>(RT)) RAISE(Exc::Tr); NEXT();
L_TGEU: if (RS >= RT) RAISE(Exc::Tr); NEXT();
L_TLT: if (static_cast<int32_t>(RS) < static_cast<int32_t>(RT)) RAISE(Exc::Tr); NEXT();
L_TLTU: if (RS < RT) RAISE(Exc::Tr); NEXT();
L_TEQ: if (RS == RT) RAISE(Exc::Tr); NEXT();
L_TNE: if (RS != RT) RAISE(Exc::Tr); NEXT();
L_TGEI: if (static_cast<int32_t>(RS) >= static_cast<int32_t>(IMM)) RAISE(Exc::Tr); NEXT();
L_TGEIU: if (RS >= IMM) RAISE(Exc::Tr); NEXT();
L_TLTI: if (static_cast<int32_t>(RS) < static_cast<int32_t>(IMM)) RAISE(Exc::Tr); NEXT();
L_TLTIU: if (RS < IMM) RAISE(Exc::Tr); NEXT();
L_TEQI: if (RS == IMM) RAISE(Exc::Tr); NEXT();
L_TNEI: if (RS != IMM) RAISE(Exc::Tr); NEXT();
  // The common exception entry, inline: from EXL = 0 and BEV = 0 to the general vector (what
  // raise() does, without leaving the direct path).
#define EXCEPTION(code)                                                                     \
  do {                                                                                      \
    if (__builtin_expect(status & (st_bev | st_exl), 0)) RAISE(code);                      \
    const bool bd_ = left + 1 == branch_left;                                               \
    epc = PCNOW - (bd_ ? 4 : 0);                                                            \
    cause = (cause & ~(cause_bd | 0x7Cu | cause_ce)) | (bd_ ? cause_bd : 0) |               \
            (static_cast<uint32_t>(code) << 2);                                             \
    status |= st_exl;                                                                       \
    stats.exceptions[static_cast<int>(code)]++;                                             \
    mode_changed();                                                                         \
    goto general_exc;                                                                       \
  } while (0)
L_SYSCALL: EXCEPTION(Exc::Sys);
L_BREAK: EXCEPTION(Exc::Bp);

  // --- jumps and branches -----------------------------------------------------------------
L_J: {
  const uint32_t here = PCNOW;
  const uint32_t t = ((here + 4) & 0xF0000000u) | IMM;
  if (here - t < 4u * loop_max && --spin_tick_ == 0) {
    spin_to = t;
    goto far_spin;
  }
  JUMP(t);
}
L_JAL: {
  const uint32_t here = PCNOW;
  R[31] = here + 8;
  JUMP(((here + 4) & 0xF0000000u) | IMM);
}
L_JR: JUMP(RS);
L_JALR: {
  const uint32_t t = RS;
  RD = PCNOW + 8;
  JUMP(t);
}
  // A branch whose target (or delay slot) is in another page.
L_BEQ: L_BNE: L_BLEZ: L_BGTZ: L_BLTZ: L_BGEZ: L_BLTZAL: L_BGEZAL: L_BEQL: L_BNEL: L_BLEZL:
L_BGTZL: L_BLTZL: L_BGEZL: L_BLTZALL: L_BGEZALL: {
  const Op op = static_cast<Op>(ip->op);
  const uint32_t here = PCNOW;
  const bool taken = branch_taken(op, RS, RT);
  if (branch_links(op)) R[31] = here + 8;
  if (!taken && branch_likely(op)) {
    ip = ip + 2;
    npc = ip + 1;
    if (--left == 0) goto exit_ipnpc;
    DISPATCH();
  }
  const uint32_t t = taken ? here + 4 + IMM : here + 8;
  if (taken && here - t < 4u * loop_max && --spin_tick_ == 0) {
    spin_to = t;
    goto far_spin;
  }
  JUMP(t);
}
N_BEQ: BR_NEAR(RS == RT);
N_BNE: BR_NEAR(RS != RT);
N_BLEZ: BR_NEAR(static_cast<int32_t>(RS) <= 0);
N_BGTZ: BR_NEAR(static_cast<int32_t>(RS) > 0);
N_BLTZ: BR_NEAR(static_cast<int32_t>(RS) < 0);
N_BGEZ: BR_NEAR(static_cast<int32_t>(RS) >= 0);
N_BLTZAL: LINKED(static_cast<int32_t>(RS) < 0, BR_NEAR);
N_BGEZAL: LINKED(static_cast<int32_t>(RS) >= 0, BR_NEAR);
N_BEQL: BR_NEAR_LIKELY(RS == RT);
N_BNEL: BR_NEAR_LIKELY(RS != RT);
N_BLEZL: BR_NEAR_LIKELY(static_cast<int32_t>(RS) <= 0);
N_BGTZL: BR_NEAR_LIKELY(static_cast<int32_t>(RS) > 0);
N_BLTZL: BR_NEAR_LIKELY(static_cast<int32_t>(RS) < 0);
N_BGEZL: BR_NEAR_LIKELY(static_cast<int32_t>(RS) >= 0);
N_BLTZALL: LINKED(static_cast<int32_t>(RS) < 0, BR_NEAR_LIKELY);
N_BGEZALL: LINKED(static_cast<int32_t>(RS) >= 0, BR_NEAR_LIKELY);
P_BEQ: {
  const bool c = RS == RT;
  if (c && --spin_tick_ == 0) goto spin;
  BR_NEAR(c);
}
D_BNE: {  // bnez REG, . : with `addiu REG, REG, -1` in its slot, rounds go in closed form
  const uint32_t n = RS;
  const DInst* slot = ip + 1;
  if (n > 1 && left > 4 && delay_ff_ && slot->h == op_labels[static_cast<int>(Op::ADDIU)] &&
      slot->rs == ip->rs && slot->rt == ip->rs && slot->imm == 0xFFFFFFFFu) {
    // Whole rounds while the branch is taken, leaving at least the branch to the budget.
    const uint64_t k = std::min(uint64_t{n}, static_cast<uint64_t>(left - 1) / 2);
    delay_rounds(ip, ip->rs, n, k, icount_end - static_cast<uint64_t>(left));
    RS = n - static_cast<uint32_t>(k);
    left -= static_cast<int64_t>(2 * k);
    stats.delay_skipped += 2 * k;
  }
  goto P_BNE;  // the rest, one instruction at a time
}
P_BNE: {
  const bool c = RS != RT;
  if (c && --spin_tick_ == 0) goto spin;
  BR_NEAR(c);
}
P_BLEZ: {
  const bool c = static_cast<int32_t>(RS) <= 0;
  if (c && --spin_tick_ == 0) goto spin;
  BR_NEAR(c);
}
P_BGTZ: {
  const bool c = static_cast<int32_t>(RS) > 0;
  if (c && --spin_tick_ == 0) goto spin;
  BR_NEAR(c);
}
P_BLTZ: {
  const bool c = static_cast<int32_t>(RS) < 0;
  if (c && --spin_tick_ == 0) goto spin;
  BR_NEAR(c);
}
P_BGEZ: {
  const bool c = static_cast<int32_t>(RS) >= 0;
  if (c && --spin_tick_ == 0) goto spin;
  BR_NEAR(c);
}
spin:  // a taken loop-closing branch, time to look for a spin
  SYNC();
  if (spin_check(ip)) {
    exit_req |= stop_idle;
    branch_left = left;
    npc = ip + static_cast<int32_t>(ip->imm);
    ip = ip + 1;
    --left;
    goto exit_ipnpc;
  }
  BR_NEAR(true);
far_spin:  // the same for a taken jump or far branch back to at most loop_max entries before it
  SYNC();
  if (spin_check_at(pc, spin_to)) {
    exit_req |= stop_idle;
    branch_left = left;
    far_target_ = spin_to;
    npc = &far_pad_;
    ip = ip + 1;
    --left;
    goto exit_ipnpc;
  }
  JUMP(spin_to);

  // --- loads and stores -------------------------------------------------------------------
  // Loads and stores: the translation cache's tag also checks the alignment (the low bits of
  // `mask`), so a misaligned, unmapped or device access takes the slow path.
#define LOAD(size, mask, T, slow_conv)                                                      \
  do {                                                                                      \
    const uint32_t va = RS + IMM;                                                           \
    const XlateEntry& e = XLATE(va);                                                        \
    if (__builtin_expect((va & (mask)) == e.tag_r, 1)) {                                    \
      T v_;                                                                                 \
      std::memcpy(&v_, reinterpret_cast<const void*>(e.addend + va), sizeof v_);            \
      RT = static_cast<uint32_t>(v_);                                                       \
      NEXT();                                                                               \
    }                                                                                       \
    SYNC();                                                                                 \
    uint32_t v;                                                                             \
    if (!load_slow(va, size, v)) goto after_exc;                                            \
    RT = static_cast<uint32_t>(static_cast<slow_conv>(v));                                  \
    SLOW_DONE();                                                                            \
  } while (0)
#define STORE(size, mask, T)                                                                \
  do {                                                                                      \
    const uint32_t va = RS + IMM;                                                           \
    const XlateEntry& e = XLATE(va);                                                        \
    const T v_ = static_cast<T>(RT);                                                        \
    if (__builtin_expect((va & (mask)) == e.tag_w, 1)) {                                    \
      std::memcpy(reinterpret_cast<void*>(e.addend + va), &v_, sizeof v_);                  \
      NEXT();                                                                               \
    }                                                                                       \
    SYNC();                                                                                 \
    if (!store_slow(va, size, v_)) goto after_exc;                                          \
    SLOW_DONE();                                                                            \
  } while (0)
L_LB: LOAD(1, 0xFFFFF000u, int8_t, int8_t);
L_LBU: LOAD(1, 0xFFFFF000u, uint8_t, uint8_t);
L_LH: LOAD(2, 0xFFFFF001u, int16_t, int16_t);
L_LHU: LOAD(2, 0xFFFFF001u, uint16_t, uint16_t);
L_LW: LOAD(4, 0xFFFFF003u, uint32_t, uint32_t);
L_SB: STORE(1, 0xFFFFF000u, uint8_t);
L_SH: STORE(2, 0xFFFFF001u, uint16_t);
L_SW: STORE(4, 0xFFFFF003u, uint32_t);
  // The unaligned forms reach the aligned word holding the address.
#define LOAD_PART(merge)                                                                    \
  do {                                                                                      \
    const uint32_t va = RS + IMM;                                                           \
    const XlateEntry& e = XLATE(va);                                                        \
    if (__builtin_expect((va & 0xFFFFF000u) == e.tag_r, 1)) {                               \
      RT = merge(RT, ld32(e.addend + (va & ~3u)), va & 3);                                  \
      NEXT();                                                                               \
    }                                                                                       \
    SYNC();                                                                                 \
    uint32_t w;                                                                             \
    if (!load_word_slow(va, w)) goto after_exc;                                             \
    RT = merge(RT, w, va & 3);                                                              \
    SLOW_DONE();                                                                            \
  } while (0)
#define STORE_PART(mask_of, value_of)                                                       \
  do {                                                                                      \
    const uint32_t va = RS + IMM;                                                           \
    const uint32_t b = va & 3;                                                              \
    const XlateEntry& e = XLATE(va);                                                        \
    if (__builtin_expect((va & 0xFFFFF000u) == e.tag_w, 1)) {                               \
      const uintptr_t a = e.addend + (va & ~3u);                                            \
      const uint32_t m = lanes(mask_of(b));                                                 \
      st32(a, (ld32(a) & ~m) | (value_of(RT, b) & m));                                      \
      NEXT();                                                                               \
    }                                                                                       \
    SYNC();                                                                                 \
    if (!store_bytes(va, mask_of(b), value_of(RT, b))) goto after_exc;                      \
    SLOW_DONE();                                                                            \
  } while (0)
L_LWL: LOAD_PART(lwl_merge);
L_LWR: LOAD_PART(lwr_merge);
L_SWL: STORE_PART(swl_mask, swl_value);
L_SWR: STORE_PART(swr_mask, swr_value);

  // --- coprocessor 0 ----------------------------------------------------------------------
L_CACHE:
  if (!cp0_usable()) RAISE(Exc::CpU, false, 0);
  SYNC();
  if (!cache_op(ip->rt, RS + IMM)) goto after_exc;
  SLOW_DONE();
L_MFC0:
  if (!cp0_usable()) RAISE(Exc::CpU, false, 0);
  if (const uint32_t* f = cp0_field_[ip->rd]) {  // a plain register: no side effects
    RT = *f;
    NEXT();
  }
  SYNC();
  RT = read_cp0(ip->rd);
  NEXT();
L_MTC0:
  if (!cp0_usable()) RAISE(Exc::CpU, false, 0);
  if (ip->rd == cp0reg::EPC) {  // what an exception handler writes: nothing else changes
    epc = RT;
    SLOW_DONE();
  }
  SYNC();
  write_cp0(ip->rd, RT);
  SLOW_DONE();
L_TLBR:
  if (!cp0_usable()) RAISE(Exc::CpU, false, 0);
  SYNC();
  tlb_read();
  SLOW_DONE();
L_TLBWI:
  if (!cp0_usable()) RAISE(Exc::CpU, false, 0);
  SYNC();
  tlb_write(static_cast<int>(index));
  SLOW_DONE();
L_TLBWR:
  if (!cp0_usable()) RAISE(Exc::CpU, false, 0);
  SYNC();
  tlb_write_random();
  SLOW_DONE();
L_TLBP:
  if (!cp0_usable()) RAISE(Exc::CpU, false, 0);
  SYNC();
  tlb_probe();
  NEXT();
L_ERET:
  if (!cp0_usable()) RAISE(Exc::CpU, false, 0);
  if (status & st_erl) {
    SYNC();
    eret();
    if (--left == 0) goto exit_arch;
    goto resolve;
  }
  // From an exception (EXL): straight on to EPC when nothing wants a look at the boundary
  // and the fetch cache has the page (what resolve would find).
  pc = epc;
  in_delay = false;
  status &= ~st_exl;
  mode_changed();
  if (--left == 0) goto exit_arch;
  if (exit_req || irq_pending()) goto resolve;
  boundary_req = false;
  if ((ip = fetch_cached(pc)) != nullptr) {
    npc = ip + 1;
    DISPATCH();
  }
  goto resolve;

#undef DISPATCH
#undef NEXT
#undef PCNOW
#undef SYNC
#undef RAISE
#undef SLOW_DONE
#undef BRANCH
#undef JUMP
#undef BR_NEAR
#undef BR_NEAR_LIKELY
#undef LINKED
#undef RS
#undef RT
#undef RD
#undef IMM
#undef XLATE
#undef EXCEPTION
#undef LOAD
#undef STORE
#undef LOAD_PART
#undef STORE_PART
}

}  // namespace emu
