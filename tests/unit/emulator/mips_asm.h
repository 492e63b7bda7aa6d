// A few MIPS instruction encoders for hand-written test programs.
#pragma once
#include <cstdint>

namespace mips {

// The position is the hardware register number, from zero = 0 through t0 = 8 and s0 = 16 to ra =
// 31, so the order must not change. The enum is unscoped so that names convert to the encoders'
// int parameters.
enum Reg : int {
  zero, at, v0, v1, a0, a1, a2, a3, t0, t1, t2, t3, t4, t5, t6, t7,
  s0, s1, s2, s3, s4, s5, s6, s7, t8, t9, k0, k1, gp, sp, s8, ra,
};

// The opcode field is left at 0, and fn selects the operation. Fields are not masked, so a value
// too wide for its field would spill into its neighbour. For example, addu(t0, t1, t2) gives
// 0x012A4021.
constexpr uint32_t r_type(int rs, int rt, int rd, int sa, int fn) {
  return uint32_t(rs) << 21 | uint32_t(rt) << 16 | uint32_t(rd) << 11 | uint32_t(sa) << 6 | uint32_t(fn);
}
// The mask keeps a negative immediate from overwriting the upper fields: addiu(t0, t0, -1) gives
// 0x2508FFFF.
constexpr uint32_t i_type(int op, int rs, int rt, int imm) {
  return uint32_t(op) << 26 | uint32_t(rs) << 21 | uint32_t(rt) << 16 | (uint32_t(imm) & 0xFFFF);
}

constexpr uint32_t nop() { return 0; }
constexpr uint32_t sll(int rd, int rt, int sa) { return r_type(0, rt, rd, sa, 0); }
constexpr uint32_t jr(int rs) { return r_type(rs, 0, 0, 0, 8); }
constexpr uint32_t jalr(int rd, int rs) { return r_type(rs, 0, rd, 0, 9); }
constexpr uint32_t syscall() { return 12; }
// The trailing underscore is needed because break is a keyword, as or is an operator token.
constexpr uint32_t break_(int code = 0) { return uint32_t(code) << 16 | 13; }
constexpr uint32_t mfhi(int rd) { return r_type(0, 0, rd, 0, 16); }
constexpr uint32_t mflo(int rd) { return r_type(0, 0, rd, 0, 18); }
constexpr uint32_t mthi(int rs) { return r_type(rs, 0, 0, 0, 17); }
constexpr uint32_t mtlo(int rs) { return r_type(rs, 0, 0, 0, 19); }
constexpr uint32_t div_(int rs, int rt) { return r_type(rs, rt, 0, 0, 26); }
constexpr uint32_t divu(int rs, int rt) { return r_type(rs, rt, 0, 0, 27); }
// Unlike addu, this raises an exception on signed overflow.
constexpr uint32_t add(int rd, int rs, int rt) { return r_type(rs, rt, rd, 0, 32); }
constexpr uint32_t addu(int rd, int rs, int rt) { return r_type(rs, rt, rd, 0, 33); }
constexpr uint32_t sub(int rd, int rs, int rt) { return r_type(rs, rt, rd, 0, 34); }
constexpr uint32_t or_(int rd, int rs, int rt) { return r_type(rs, rt, rd, 0, 37); }
constexpr uint32_t teq(int rs, int rt) { return r_type(rs, rt, 0, 0, 52); }
// Only 26 bits of the word address fit; the processor takes the top four from the delay slot's
// address, so a jump stays within its 256 MB region. jal(0x80002000) encodes as 0x0C000800.
constexpr uint32_t j(uint32_t target) { return 2u << 26 | ((target >> 2) & 0x3FFFFFF); }
constexpr uint32_t jal(uint32_t target) { return 3u << 26 | ((target >> 2) & 0x3FFFFFF); }
// Branch offsets are in instructions from the delay slot.
constexpr uint32_t beq(int rs, int rt, int off) { return i_type(4, rs, rt, off); }
// An offset of -1 is the branch itself, and -3 is two instructions before it.
constexpr uint32_t bne(int rs, int rt, int off) { return i_type(5, rs, rt, off); }
// The likely forms skip the delay slot when the branch is not taken.
constexpr uint32_t beql(int rs, int rt, int off) { return i_type(20, rs, rt, off); }
constexpr uint32_t bnel(int rs, int rt, int off) { return i_type(21, rs, rt, off); }
// Opcode 1 is shared by several branches, and the rt field (16 here, 19 below) picks which one.
constexpr uint32_t bltzal(int rs, int off) { return i_type(1, rs, 16, off); }
constexpr uint32_t bgezall(int rs, int off) { return i_type(1, rs, 19, off); }
constexpr uint32_t addi(int rt, int rs, int imm) { return i_type(8, rs, rt, imm); }
constexpr uint32_t addiu(int rt, int rs, int imm) { return i_type(9, rs, rt, imm); }
constexpr uint32_t andi(int rt, int rs, int imm) { return i_type(12, rs, rt, imm); }
// The immediate is zero-extended, so ori after lui joins two halves without a carry; addiu would
// sign-extend a low half of 0x8000 or more.
constexpr uint32_t ori(int rt, int rs, int imm) { return i_type(13, rs, rt, imm); }
constexpr uint32_t lui(int rt, int imm) { return i_type(15, 0, rt, imm); }
// The argument order follows the assembler's rt, off(base). Loads and stores share this signature,
// so a test can keep them in one table of function pointers.
constexpr uint32_t lb(int rt, int off, int base) { return i_type(32, base, rt, off); }
constexpr uint32_t lh(int rt, int off, int base) { return i_type(33, base, rt, off); }
constexpr uint32_t lwl(int rt, int off, int base) { return i_type(34, base, rt, off); }
constexpr uint32_t lw(int rt, int off, int base) { return i_type(35, base, rt, off); }
constexpr uint32_t lbu(int rt, int off, int base) { return i_type(36, base, rt, off); }
constexpr uint32_t lhu(int rt, int off, int base) { return i_type(37, base, rt, off); }
constexpr uint32_t lwr(int rt, int off, int base) { return i_type(38, base, rt, off); }
constexpr uint32_t sb(int rt, int off, int base) { return i_type(40, base, rt, off); }
constexpr uint32_t sh(int rt, int off, int base) { return i_type(41, base, rt, off); }
constexpr uint32_t swl(int rt, int off, int base) { return i_type(42, base, rt, off); }
constexpr uint32_t sw(int rt, int off, int base) { return i_type(43, base, rt, off); }
constexpr uint32_t swr(int rt, int off, int base) { return i_type(46, base, rt, off); }
// The operation number takes the place of the rt register.
constexpr uint32_t cache(int op, int off, int base) { return i_type(47, base, op, off); }
constexpr uint32_t mfc0(int rt, int rd) { return 0x10u << 26 | uint32_t(rt) << 16 | uint32_t(rd) << 11; }
// The general register comes first here too, although it is the source; the 4 in the rs field is
// what turns the move towards coprocessor 0.
constexpr uint32_t mtc0(int rt, int rd) { return 0x10u << 26 | 4u << 21 | uint32_t(rt) << 16 | uint32_t(rd) << 11; }
// These have no operands, so each is one fixed word whose low six bits select the operation.
constexpr uint32_t tlbr() { return 0x42000001; }
constexpr uint32_t tlbwi() { return 0x42000002; }
constexpr uint32_t tlbwr() { return 0x42000006; }
constexpr uint32_t tlbp() { return 0x42000008; }
constexpr uint32_t eret() { return 0x42000018; }

}  // namespace mips
