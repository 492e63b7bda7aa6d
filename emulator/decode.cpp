// The MIPS II integer decoder of the VR41xx core: everything else is reserved (64-bit and later
// operations, load-linked/store-conditional) or a coprocessor-unusable case.
#include "decode.h"

#include <cstdio>

namespace emu {

namespace {

// Turns a 32-bit instruction word into an operation, three register numbers and a ready-to-use
// immediate, and turns the same result back into assembly text. decode switches on the top six
// bits and hands opcodes 0, 1 and 16 to special, regimm and cop0, which switch on a second field.
// Sign extension, zero extension and scaling are settled here, so a user of the immediate adds or
// compares it as it stands. The word alone decides the result: branch and jump targets stay
// relative until disassemble combines them with a pc. A pattern without an operation still yields
// a result, one of the reserved operations, so decoding has no failure return.
struct OpInfo {
  const char* name;
  OpKind kind;
};

// Indexed by the numeric value of Op, so entries must stand in the enum's order. The stringized
// names also serve as the mnemonics that disassemble lowers.
constexpr OpInfo op_info[] = {
#define EMU_OP_INFO(name, kind) {#name, OpKind::kind},
    EMU_OPS(EMU_OP_INFO)
#undef EMU_OP_INFO
};

// Cuts out all three register fields whether or not the operation uses them. For example
// 0x00851021 (addu v0,a0,a1) gives rs 4, rt 5, rd 2.
Decoded make(Op op, uint32_t w, uint32_t imm = 0) {
  Decoded d;
  d.op = op;
  d.rs = (w >> 21) & 31;
  d.rt = (w >> 16) & 31;
  d.rd = (w >> 11) & 31;
  d.imm = imm;
  return d;
}

// I-type: bits 11-15 belong to the immediate. J-type: no register fields.
Decoded make_i(Op op, uint32_t w, uint32_t imm) {
  Decoded d = make(op, w, imm);
  // Without this, immediate bits would pass for a destination register: an immediate of 0xFFFF
  // would leave rd = 31.
  d.rd = 0;
  return d;
}
Decoded make_j(Op op, uint32_t w) {
  Decoded d;
  d.op = op;
  // A byte offset inside a 256 MiB region, not an address: the top four bits must come from the
  // pc. 0x0C000010 gives 0x40.
  d.imm = (w & 0x3FFFFFF) << 2;
  return d;
}

Decoded special(uint32_t w) {
  // Indexed by the funct field, eight per row: 0x21 is row 4, column 1, ADDU. The mask to six bits
  // keeps the index inside the 64 entries.
  static constexpr Op table[64] = {
      Op::SLL,  Op::RI,    Op::SRL,  Op::SRA,  Op::SLLV,    Op::RI,    Op::SRLV, Op::SRAV,
      Op::JR,   Op::JALR,  Op::RI,   Op::RI,   Op::SYSCALL, Op::BREAK, Op::RI,   Op::NOP,
      Op::MFHI, Op::MTHI,  Op::MFLO, Op::MTLO, Op::RI,      Op::RI,    Op::RI,   Op::RI,
      Op::MULT, Op::MULTU, Op::DIV,  Op::DIVU, Op::RI,      Op::RI,    Op::RI,   Op::RI,
      Op::ADD,  Op::ADDU,  Op::SUB,  Op::SUBU, Op::AND,     Op::OR,    Op::XOR,  Op::NOR,
      Op::RI,   Op::RI,    Op::SLT,  Op::SLTU, Op::RI,      Op::RI,    Op::RI,   Op::RI,
      Op::TGE,  Op::TGEU,  Op::TLT,  Op::TLTU, Op::TEQ,     Op::RI,    Op::TNE,  Op::RI,
      Op::RI,   Op::RI,    Op::RI,   Op::RI,   Op::RI,      Op::RI,    Op::RI,   Op::RI,
  };
  const Op op = table[w & 63];  // funct 15 is SYNC: a no-op on this uniprocessor
  switch (op) {
    // The constant shift amount sits in bits 6-10 and travels as the immediate: 0x00021080 is sll
    // v0,v0,2 with imm 2.
    case Op::SLL: case Op::SRL: case Op::SRA: return make(op, w, (w >> 6) & 31);
    case Op::SYSCALL: case Op::BREAK: {  // bits 6-25 are a code, not registers
      Decoded d;
      d.op = op;
      d.imm = (w >> 6) & 0xFFFFF;
      return d;
    }
    default: return make(op, w);
  }
}

// The rt field selects the operation here, yet make_i still stores it in d.rt. For these
// operations it is a selector, not a register number.
Decoded regimm(uint32_t w) {
  const uint32_t simm = static_cast<uint32_t>(static_cast<int16_t>(w & 0xFFFF));
  switch ((w >> 16) & 31) {
    case 0: return make_i(Op::BLTZ, w, simm << 2);
    case 1: return make_i(Op::BGEZ, w, simm << 2);
    case 2: return make_i(Op::BLTZL, w, simm << 2);
    case 3: return make_i(Op::BGEZL, w, simm << 2);
    case 8: return make_i(Op::TGEI, w, simm);
    case 9: return make_i(Op::TGEIU, w, simm);
    case 10: return make_i(Op::TLTI, w, simm);
    case 11: return make_i(Op::TLTIU, w, simm);
    case 12: return make_i(Op::TEQI, w, simm);
    case 14: return make_i(Op::TNEI, w, simm);
    case 16: return make_i(Op::BLTZAL, w, simm << 2);
    case 17: return make_i(Op::BGEZAL, w, simm << 2);
    case 18: return make_i(Op::BLTZALL, w, simm << 2);
    case 19: return make_i(Op::BGEZALL, w, simm << 2);
    default: return make(Op::RI, w);
  }
}

Decoded cop0(uint32_t w) {
  const uint32_t rs = (w >> 21) & 31;
  // With rs 0 or 4 the word moves a register and rd holds the CP0 register number. From 16 up, the
  // low six bits name the operation instead.
  if (rs == 0) return make(Op::MFC0, w);
  if (rs == 4) return make(Op::MTC0, w);
  if (rs >= 16) {
    switch (w & 63) {
      case 1: return make(Op::TLBR, w);
      case 2: return make(Op::TLBWI, w);
      case 6: return make(Op::TLBWR, w);
      case 8: return make(Op::TLBP, w);
      case 24: return make(Op::ERET, w);
      default: break;
    }
  }
  return make(Op::CP0_RI, w);
}

Decoded unusable(uint32_t w, uint8_t unit) {
  Decoded d = make(Op::CPU, w);
  // Replaces the rt field with the coprocessor number, 1 to 3, which disassemble prints from
  // there.
  d.rt = unit;
  return d;
}

}  // namespace

OpKind op_kind(Op op) { return op_info[static_cast<int>(op)].kind; }

const char* op_name(Op op) { return op_info[static_cast<int>(op)].name; }

// A range test, so it depends on the order of Op: every conditional branch must lie between BEQ
// and BGEZALL.
bool is_branch(Op op) { return op >= Op::BEQ && op <= Op::BGEZALL; }

// JAL and JALR also write a return address but give false here, as only conditional branches are
// meant.
bool branch_links(Op op) {
  return op == Op::BLTZAL || op == Op::BGEZAL || op == Op::BLTZALL || op == Op::BGEZALL;
}

// The likely forms must be contiguous and end the branch range. They differ in that an untaken one
// cancels its delay slot.
bool branch_likely(Op op) { return op >= Op::BEQL && op <= Op::BGEZALL; }

Decoded decode(uint32_t w) {
  const uint32_t simm = static_cast<uint32_t>(static_cast<int16_t>(w & 0xFFFF));
  const uint32_t zimm = w & 0xFFFF;
  switch (w >> 26) {
    case 0: return special(w);
    case 1: return regimm(w);
    case 2: return make_j(Op::J, w);
    case 3: return make_j(Op::JAL, w);
    case 4: return make_i(Op::BEQ, w, simm << 2);
    // Branch offsets count instructions from the delay slot, hence the shift to bytes. An offset
    // field of 0xFFFF becomes -4, and pc + 4 - 4 is the branch itself.
    case 5: return make_i(Op::BNE, w, simm << 2);
    case 6: return make_i(Op::BLEZ, w, simm << 2);
    case 7: return make_i(Op::BGTZ, w, simm << 2);
    case 8: return make_i(Op::ADDI, w, simm);
    case 9: return make_i(Op::ADDIU, w, simm);
    case 10: return make_i(Op::SLTI, w, simm);
    // Sign-extended although the comparison is unsigned, as MIPS defines it: 0xFFFF compares
    // against 0xFFFFFFFF.
    case 11: return make_i(Op::SLTIU, w, simm);
    // Logical immediates are zero-extended: 0xFFFF stays 0x0000FFFF here, where ADDIU would get
    // 0xFFFFFFFF.
    case 12: return make_i(Op::ANDI, w, zimm);
    case 13: return make_i(Op::ORI, w, zimm);
    case 14: return make_i(Op::XORI, w, zimm);
    case 15: return make_i(Op::LUI, w, zimm << 16);
    case 16: return cop0(w);
    case 17: case 49: case 53: case 57: case 61: return unusable(w, 1);  // COP1, its loads/stores
    case 18: case 50: case 54: case 58: case 62: return unusable(w, 2);
    case 19: case 51: case 59: return unusable(w, 3);
    // Opcodes 55 and 63 do not join this row as their neighbours do above: they are the 64-bit LD
    // and SD and fall to the reserved case.
    case 20: return make_i(Op::BEQL, w, simm << 2);
    case 21: return make_i(Op::BNEL, w, simm << 2);
    case 22: return make_i(Op::BLEZL, w, simm << 2);
    case 23: return make_i(Op::BGTZL, w, simm << 2);
    case 32: return make_i(Op::LB, w, simm);
    case 33: return make_i(Op::LH, w, simm);
    case 34: return make_i(Op::LWL, w, simm);
    case 35: return make_i(Op::LW, w, simm);
    case 36: return make_i(Op::LBU, w, simm);
    case 37: return make_i(Op::LHU, w, simm);
    case 38: return make_i(Op::LWR, w, simm);
    case 40: return make_i(Op::SB, w, simm);
    case 41: return make_i(Op::SH, w, simm);
    case 42: return make_i(Op::SWL, w, simm);
    case 43: return make_i(Op::SW, w, simm);
    case 46: return make_i(Op::SWR, w, simm);
    case 47: return make_i(Op::CACHE, w, simm);
    default: return make(Op::RI, w);  // 64-bit operations, LL/SC, LWU, SDL/SDR, LD/SD, ...
  }
}

namespace {

// Position is the register number, and the decoder's five-bit fields cannot index past the end.
const char* const reg_names[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3",
                                   "t0",   "t1", "t2", "t3", "t4", "t5", "t6", "t7",
                                   "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7",
                                   "t8",   "t9", "k0", "k1", "gp", "sp", "s8", "ra"};

// Converts ASCII letters only, independent of the locale.
std::string lower(const char* s) {
  std::string out;
  for (; *s; ++s) out += static_cast<char>(*s >= 'A' && *s <= 'Z' ? *s - 'A' + 'a' : *s);
  return out;
}

}  // namespace

// pc is the address of the instruction itself; it matters only for branch and jump targets.
std::string disassemble(uint32_t w, uint32_t pc) {
  const Decoded d = decode(w);
  const char* rs = reg_names[d.rs];
  const char* rt = reg_names[d.rt];
  const char* rd = reg_names[d.rd];
  const std::string name = lower(op_name(d.op));
  char buf[96];
  const int32_t simm = static_cast<int32_t>(d.imm);
  switch (d.op) {
    case Op::RI: case Op::CP0_RI:
      std::snprintf(buf, sizeof buf, "(reserved)");
      break;
    case Op::CPU:
      std::snprintf(buf, sizeof buf, "(coprocessor %d)", d.rt);
      break;
    case Op::NOP: case Op::TLBR: case Op::TLBWI: case Op::TLBWR: case Op::TLBP: case Op::ERET:
      // NOP is what SYNC decodes to, so it prints as sync. The all-zero word arrives as SLL and is
      // handled below.
      std::snprintf(buf, sizeof buf, "%s", d.op == Op::NOP ? "sync" : name.c_str());
      break;
    case Op::SLL: case Op::SRL: case Op::SRA:
      if (w == 0) std::snprintf(buf, sizeof buf, "nop");
      else std::snprintf(buf, sizeof buf, "%s %s,%s,%u", name.c_str(), rd, rt, d.imm);
      break;
    case Op::SLLV: case Op::SRLV: case Op::SRAV:
      // The value comes from rt and the amount from rs, so the operands print in the reverse of
      // the usual rs, rt order.
      std::snprintf(buf, sizeof buf, "%s %s,%s,%s", name.c_str(), rd, rt, rs);
      break;
    case Op::JR: case Op::MTHI: case Op::MTLO:
      std::snprintf(buf, sizeof buf, "%s %s", name.c_str(), rs);
      break;
    case Op::JALR:
      std::snprintf(buf, sizeof buf, "jalr %s,%s", rd, rs);
      break;
    case Op::MFHI: case Op::MFLO:
      std::snprintf(buf, sizeof buf, "%s %s", name.c_str(), rd);
      break;
    case Op::SYSCALL: case Op::BREAK:
      std::snprintf(buf, sizeof buf, "%s 0x%x", name.c_str(), d.imm);
      break;
    case Op::MULT: case Op::MULTU: case Op::DIV: case Op::DIVU: case Op::TGE: case Op::TGEU:
    case Op::TLT: case Op::TLTU: case Op::TEQ: case Op::TNE:
      std::snprintf(buf, sizeof buf, "%s %s,%s", name.c_str(), rs, rt);
      break;
    case Op::TGEI: case Op::TGEIU: case Op::TLTI: case Op::TLTIU: case Op::TEQI: case Op::TNEI:
      std::snprintf(buf, sizeof buf, "%s %s,%d", name.c_str(), rs, simm);
      break;
    case Op::J: case Op::JAL:
      // The region is that of the delay slot: a jump at 0x8FFFFFFC lands in 0x9xxxxxxx.
      std::snprintf(buf, sizeof buf, "%s 0x%08x", name.c_str(), ((pc + 4) & 0xF0000000) | d.imm);
      break;
    case Op::BEQ: case Op::BNE: case Op::BEQL: case Op::BNEL:
      // Unsigned wraparound makes negative offsets work: at pc 0x80001000 an imm of 0xFFFFFFFC
      // gives 0x80001000.
      std::snprintf(buf, sizeof buf, "%s %s,%s,0x%08x", name.c_str(), rs, rt, pc + 4 + d.imm);
      break;
    case Op::BLEZ: case Op::BGTZ: case Op::BLTZ: case Op::BGEZ: case Op::BLTZAL: case Op::BGEZAL:
    case Op::BLEZL: case Op::BGTZL: case Op::BLTZL: case Op::BGEZL: case Op::BLTZALL:
    case Op::BGEZALL:
      std::snprintf(buf, sizeof buf, "%s %s,0x%08x", name.c_str(), rs, pc + 4 + d.imm);
      break;
    case Op::ADDI: case Op::ADDIU: case Op::SLTI: case Op::SLTIU:
      std::snprintf(buf, sizeof buf, "%s %s,%s,%d", name.c_str(), rt, rs, simm);
      break;
    case Op::ANDI: case Op::ORI: case Op::XORI:
      std::snprintf(buf, sizeof buf, "%s %s,%s,0x%x", name.c_str(), rt, rs, d.imm);
      break;
    case Op::LUI:
      // Undoes the shift made in decode, so the text shows the 16-bit operand as encoded.
      std::snprintf(buf, sizeof buf, "lui %s,0x%x", rt, d.imm >> 16);
      break;
    case Op::LB: case Op::LH: case Op::LWL: case Op::LW: case Op::LBU: case Op::LHU: case Op::LWR:
    case Op::SB: case Op::SH: case Op::SWL: case Op::SW: case Op::SWR:
      std::snprintf(buf, sizeof buf, "%s %s,%d(%s)", name.c_str(), rt, simm, rs);
      break;
    case Op::CACHE:
      // rt holds the cache operation code here, so it prints as a number.
      std::snprintf(buf, sizeof buf, "cache 0x%x,%d(%s)", d.rt, simm, rs);
      break;
    case Op::MFC0: case Op::MTC0:
      // rd is a CP0 register number, so it prints as a number: EPC appears as $14.
      std::snprintf(buf, sizeof buf, "%s %s,$%d", name.c_str(), rt, d.rd);
      break;
    default:
      // What remains is the three-register arithmetic, logic and compare group, so a new operation
      // with other operands needs its own case.
      std::snprintf(buf, sizeof buf, "%s %s,%s,%s", name.c_str(), rd, rs, rt);
      break;
  }
  return buf;
}

}  // namespace emu
