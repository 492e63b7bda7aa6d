// The decisions behind stepping over a branch delay slot and emulating a misaligned access, as
// pure functions of the instruction word and the saved registers: unaligned.cpp only fetches the
// words, moves the bytes and sends the signals.
#pragma once

#include <tavro/types.h>

// Instruction fields.
constexpr unsigned insn_op(u32 insn)
{
	return insn >> 26;
}
constexpr unsigned insn_rs(u32 insn)
{
	return (insn >> 21) & 31;
}
constexpr unsigned insn_rt(u32 insn)
{
	return (insn >> 16) & 31;
}
constexpr unsigned insn_rd(u32 insn)
{
	return (insn >> 11) & 31;
}
// The sign-extended 16-bit immediate.
constexpr s32 insn_simm(u32 insn)
{
	return (s32)(s16)(u16)insn;
}

// The floating-point condition bit that coprocessor-1 branches test: bit 23 for condition code 0,
// bit 24 + c for the others.
constexpr u32 fpu_cond_bit(unsigned cc)
{
	return cc == 0 ? 1u << 23 : 1u << (24 + cc);
}

// Where execution goes after the branch or jump at `epc` whose delay slot trapped. `link` is the
// register that receives epc + 8 before the target is read (0: none); `target` the next EPC.
// An instruction that is no branch leaves EPC where it is.
struct branch_outcome {
	u32 target;
	unsigned link;
};

// `regs` are the 32 saved general registers, `fcr31` the floating-point control/status word.
constexpr branch_outcome branch_target(u32 insn, u32 epc, const u32 *regs, u32 fcr31)
{
	const u32 taken = epc + 4 + (u32)(insn_simm(insn) * 4);
	const u32 untaken = epc + 8;
	const s32 rs = (s32)regs[insn_rs(insn)];
	const u32 rt = regs[insn_rt(insn)];
	auto cond = [&](bool t) { return t ? taken : untaken; };

	switch (insn_op(insn)) {
	case 0: // SPECIAL: jr, jalr
		switch (insn & 0x3f) {
		case 8:
			return {(u32)rs, 0};
		case 9: {
			// The link register is written first: jalr with rd == rs jumps to the return
			// address.
			// Register 0 stays 0.
			unsigned rd = insn_rd(insn);
			u32 dest = rd != 0 && rd == insn_rs(insn) ? untaken : (u32)rs;
			return {dest, rd};
		}
		}
		return {epc, 0};
	case 1: // REGIMM: bltz, bgez and their likely and linking forms
		switch (insn_rt(insn)) {
		case 0:
		case 2:
			return {cond(rs < 0), 0};
		case 1:
		case 3:
			return {cond(rs >= 0), 0};
		case 16:
		case 18:
			return {cond(rs < 0), 31};
		case 17:
		case 19:
			return {cond(rs >= 0), 31};
		}
		return {epc, 0};
	case 2: // j
		return {((epc + 4) & 0xf0000000) | ((insn & 0x03ffffff) << 2), 0};
	case 3: // jal
		return {((epc + 4) & 0xf0000000) | ((insn & 0x03ffffff) << 2), 31};
	case 4: // beq, beql
	case 20:
		return {cond((u32)rs == rt), 0};
	case 5: // bne, bnel
	case 21:
		return {cond((u32)rs != rt), 0};
	case 6: // blez, blezl
	case 22:
		return {cond(rs <= 0), 0};
	case 7: // bgtz, bgtzl
	case 23:
		return {cond(rs > 0), 0};
	case 17: // COP1: bc1f, bc1t and their likely forms
		if (insn_rs(insn) == 8) {
			bool set = fcr31 & fpu_cond_bit((insn >> 18) & 7);
			switch (insn_rt(insn) & 3) {
			case 0:
			case 2:
				return {cond(!set), 0};
			case 1:
			case 3:
				return {cond(set), 0};
			}
		}
		return {epc, 0};
	}
	return {epc, 0};
}

// What the address-error routine does with the instruction at the faulting EPC.
enum class ade_op {
	load_half,          // lh: sign-extended halfword
	load_half_unsigned, // lhu
	load_word,          // lw
	store_half,         // sh: the low 16 bits
	store_word,         // sw
	bus_error,          // a load or store it does not emulate
	illegal,            // not a load or store
};

constexpr ade_op classify_ade(u32 insn)
{
	switch (insn_op(insn)) {
	case 33:
		return ade_op::load_half;
	case 37:
		return ade_op::load_half_unsigned;
	case 35:
		return ade_op::load_word;
	case 41:
		return ade_op::store_half;
	case 43:
		return ade_op::store_word;
	case 26: case 27: case 32: case 34: case 36: case 38: case 40: case 42: case 44: case 45:
	case 46: case 48: case 49: case 52: case 53: case 56: case 57: case 60: case 61:
		return ade_op::bus_error;
	}
	return ade_op::illegal;
}

// Bytes of the access.
constexpr unsigned ade_size(ade_op op)
{
	return op == ade_op::load_word || op == ade_op::store_word ? 4 : 2;
}

// The register value a load gives from the little-endian bytes it read.
constexpr u32 ade_load_value(ade_op op, const u8 *b)
{
	switch (op) {
	case ade_op::load_half:
		return (u32)(s32)(s16)(u16)(b[0] | b[1] << 8);
	case ade_op::load_half_unsigned:
		return (u32)(b[0] | b[1] << 8);
	default:
		return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
	}
}

// User code reaches only addresses whose first and last byte lie below 0x80000000; kernel code
// (EPC at or above it) any address.
constexpr bool ade_access_ok(u32 epc, u32 addr, unsigned size)
{
	if (epc >= 0x80000000u)
		return true;
	return addr < 0x80000000u && addr + size - 1 < 0x80000000u && addr + size - 1 >= addr;
}
