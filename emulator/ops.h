// The operations the decoder produces and the interpreter dispatches on, with what the idle
// detector and the trace need to know about each.
#pragma once
#include <cstdint>

namespace emu {

// Kinds, for the idle detector: a loop body made only of `pure` and `load` operations (and
// plain conditional branches leaving the loop) cannot change anything but registers. `jump`
// covers every other transfer of control (jumps, linking and likely branches).
enum class OpKind : uint8_t { internal, pure, load, store, branch, jump, system, cp0 };

// X(name, kind). The interpreter has one handler per name; the branch families also have
// near variants (target in the same page, see interp.cpp) that the decoder never produces.
#define EMU_OPS(X)                                                                          \
  X(DECODE, internal) X(SENTINEL, internal) X(FARJUMP, internal) X(RI, system)              \
  X(CPU, system) X(CP0_RI, cp0) X(NOP, pure)                                                \
  X(SLL, pure) X(SRL, pure) X(SRA, pure) X(SLLV, pure) X(SRLV, pure) X(SRAV, pure)          \
  X(JR, jump) X(JALR, jump) X(SYSCALL, system) X(BREAK, system)                             \
  X(MFHI, pure) X(MTHI, pure) X(MFLO, pure) X(MTLO, pure)                                   \
  X(MULT, pure) X(MULTU, pure) X(DIV, pure) X(DIVU, pure)                                   \
  X(ADD, pure) X(ADDU, pure) X(SUB, pure) X(SUBU, pure)                                     \
  X(AND, pure) X(OR, pure) X(XOR, pure) X(NOR, pure) X(SLT, pure) X(SLTU, pure)             \
  X(TGE, system) X(TGEU, system) X(TLT, system) X(TLTU, system) X(TEQ, system)              \
  X(TNE, system) X(TGEI, system) X(TGEIU, system) X(TLTI, system) X(TLTIU, system)          \
  X(TEQI, system) X(TNEI, system)                                                           \
  X(J, jump) X(JAL, jump)                                                                   \
  X(BEQ, branch) X(BNE, branch) X(BLEZ, branch) X(BGTZ, branch) X(BLTZ, branch)             \
  X(BGEZ, branch) X(BLTZAL, jump) X(BGEZAL, jump) X(BEQL, jump) X(BNEL, jump)               \
  X(BLEZL, jump) X(BGTZL, jump) X(BLTZL, jump) X(BGEZL, jump) X(BLTZALL, jump)              \
  X(BGEZALL, jump)                                                                          \
  X(ADDI, pure) X(ADDIU, pure) X(SLTI, pure) X(SLTIU, pure) X(ANDI, pure) X(ORI, pure)      \
  X(XORI, pure) X(LUI, pure)                                                                \
  X(LB, load) X(LH, load) X(LWL, load) X(LW, load) X(LBU, load) X(LHU, load) X(LWR, load)   \
  X(SB, store) X(SH, store) X(SWL, store) X(SW, store) X(SWR, store)                        \
  X(CACHE, cp0) X(MFC0, cp0) X(MTC0, cp0) X(TLBR, cp0) X(TLBWI, cp0) X(TLBWR, cp0)          \
  X(TLBP, cp0) X(ERET, cp0)

enum class Op : uint8_t {
#define EMU_OP_ENUM(name, kind) name,
  EMU_OPS(EMU_OP_ENUM)
#undef EMU_OP_ENUM
      count
};

constexpr int op_count = static_cast<int>(Op::count);

OpKind op_kind(Op op);
const char* op_name(Op op);  // lower case mnemonic ("addiu"); internal ones in capitals

// Conditional branches in one place: the condition, whether it links and whether it is a
// "likely" one (its delay slot is annulled when not taken).
bool is_branch(Op op);         // the sixteen conditional branches
bool branch_links(Op op);      // BLTZAL, BGEZAL, BLTZALL, BGEZALL
bool branch_likely(Op op);     // the *L forms
inline bool branch_taken(Op op, uint32_t s, uint32_t t) {
  const int32_t si = static_cast<int32_t>(s);
  switch (op) {
    case Op::BEQ: case Op::BEQL: return s == t;
    case Op::BNE: case Op::BNEL: return s != t;
    case Op::BLEZ: case Op::BLEZL: return si <= 0;
    case Op::BGTZ: case Op::BGTZL: return si > 0;
    case Op::BLTZ: case Op::BLTZL: case Op::BLTZAL: case Op::BLTZALL: return si < 0;
    default: return si >= 0;  // BGEZ, BGEZL, BGEZAL, BGEZALL
  }
}

}  // namespace emu
