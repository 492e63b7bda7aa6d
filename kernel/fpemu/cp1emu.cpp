// The coprocessor-1 instruction layer of the floating-point emulator: the handler loop that
// do_cpu runs a trapped floating-point instruction through, the decoding of every instruction the
// emulator accepts against the task's fp_context, and the task's initial floating-point state.
// The arithmetic itself is the IEEE 754 library's (ieee754.h).
#include "cp1emu.h"
#include "ieee754.h"

#include <abi/signal.h>
#include <asm/branch.h>
#include <asm/mipsregs.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tavro/init.h>
#include <tavro/page.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/signal.h>

mips_fpu_emulator_private fpuemuprivate;

namespace {

// FCSR fields.
constexpr u32 fpu_csr_rm = 0x3;
constexpr u32 fpu_csr_flush = 1u << 24;
constexpr int fpu_csr_flag_shift = 2;
constexpr int fpu_csr_enable_shift = 7;
constexpr int fpu_csr_cause_shift = 12;
constexpr u32 fpu_csr_all_cause = 0x3f << fpu_csr_cause_shift; // with unimplemented operation

// The library numbers the two directed modes the other way round; indexed by FCSR's mode.
constexpr u8 ieee_rm[4] = {ieee754_rn, ieee754_rz, ieee754_ru, ieee754_rd};

// Relation masks of the compare conditions 0-7 (and 8-15): 1 less, 2 equal, 4 greater,
// 8 unordered.
constexpr u8 cmptab[8] = {0,
			  ieee754_cun,
			  ieee754_ceq,
			  ieee754_ceq | ieee754_cun,
			  ieee754_clt,
			  ieee754_clt | ieee754_cun,
			  ieee754_clt | ieee754_ceq,
			  ieee754_clt | ieee754_ceq | ieee754_cun};

bool once_banner = true;

// Instruction fields beyond those of asm/branch.h.
constexpr unsigned ir_fs(u32 ir)
{
	return (ir >> 11) & 31;
}
constexpr unsigned ir_fd(u32 ir)
{
	return (ir >> 6) & 31;
}
constexpr unsigned ir_func(u32 ir)
{
	return ir & 0x3f;
}

// Integer register n of the frame; register 0 reads 0 whatever the frame holds there.
u32 ireg(const pt_regs *regs, unsigned n)
{
	return n ? regs->regs[n] : 0;
}

// --- the register image ----------------------------------------------------------------------

u32 lo_word(const fp_context *ctx, unsigned n)
{
	return (u32)ctx->fpregs[n];
}
u32 hi_word(const fp_context *ctx, unsigned n)
{
	return (u32)(ctx->fpregs[n] >> 32);
}
void set_words(fp_context *ctx, unsigned n, u32 lo, u32 hi)
{
	ctx->fpregs[n] = (u64)hi << 32 | lo;
}

// The 32-bit word that MFC1, MTC1, LWC1, SWC1, LWXC1 and SWXC1 address: with FR clear an odd
// register is the high half of its even pair.
u32 get_word32(const fp_context *ctx, unsigned n, bool fr)
{
	if (fr || !(n & 1))
		return lo_word(ctx, n);
	return hi_word(ctx, n - 1);
}
void set_word32(fp_context *ctx, unsigned n, bool fr, u32 v)
{
	if (fr || !(n & 1))
		set_words(ctx, n, v, hi_word(ctx, n));
	else
		set_words(ctx, n - 1, lo_word(ctx, n - 1), v);
}

// The register of a double operand or result.
unsigned dreg(unsigned n, bool fr)
{
	return fr ? n : n & ~1u;
}

bool status_fr(const pt_regs *regs)
{
	return regs->cp0_status & ST0_FR;
}

// The condition bit of condition code cc in FCSR.
u32 fpucondbit(unsigned cc)
{
	return fpu_cond_bit(cc & 7);
}

// --- user memory -----------------------------------------------------------------------------

// A misaligned address is a bus error, as the unit's own load or store would raise: the
// kernel's word access would otherwise be completed byte by byte by the address-error
// routine (it serves every kernel access to user memory), whatever the task asked for.
constexpr bool misaligned(u32 addr)
{
	return addr & 3;
}

int read_user_word(u32 addr, u32 &v)
{
	if (misaligned(addr) || get_user(v, user_ptr<const u32>(addr))) {
		fpuemuprivate.errors++;
		return SIGBUS;
	}
	return 0;
}

int write_user_word(u32 addr, u32 v)
{
	if (misaligned(addr) || put_user(v, user_ptr<u32>(addr))) {
		fpuemuprivate.errors++;
		return SIGBUS;
	}
	return 0;
}

// 4 bytes into the 32-bit word of register n: with FR set the high word becomes 0, with FR
// clear the other word of the pair stays. A failed load leaves the register as it was.
int load_word(fp_context *ctx, unsigned n, bool fr, u32 addr)
{
	u32 v;
	if (int sig = read_user_word(addr, v))
		return sig;
	if (fr)
		set_words(ctx, n, v, 0);
	else
		set_word32(ctx, n, fr, v);
	return 0;
}

// 8 bytes into register n, low word first; a failed load leaves it zero.
int load_double(fp_context *ctx, unsigned n, u32 addr)
{
	u32 lo = 0, hi = 0;
	if (misaligned(addr) || !access_ok(user_ptr<const u32>(addr), 8) ||
	    __get_user(lo, user_ptr<const u32>(addr)) ||
	    __get_user(hi, user_ptr<const u32>(addr + 4))) {
		set_words(ctx, n, 0, 0);
		fpuemuprivate.errors++;
		return SIGBUS;
	}
	set_words(ctx, n, lo, hi);
	return 0;
}

// Register n to 8 bytes; a failed store writes nothing. The range is checked first; a pair that
// runs onto the next page has that page's word written back to itself before anything else, so
// that a fault there does not leave the first word stored.
int store_double(const fp_context *ctx, unsigned n, u32 addr)
{
	u32 second;
	if (misaligned(addr) || !access_ok(user_ptr<u32>(addr), 8) ||
	    ((addr & (PAGE_SIZE - 1)) == PAGE_SIZE - 4 &&
	     (__get_user(second, user_ptr<const u32>(addr + 4)) ||
	      __put_user(second, user_ptr<u32>(addr + 4)))) ||
	    __put_user(lo_word(ctx, n), user_ptr<u32>(addr)) ||
	    __put_user(hi_word(ctx, n), user_ptr<u32>(addr + 4))) {
		fpuemuprivate.errors++;
		return SIGBUS;
	}
	return 0;
}

// --- FCSR after an operation -----------------------------------------------------------------

// Puts the library's cause field into FCSR's cause and flags (the cause bits of `allowed` only):
// true when one of them is enabled, in which case the result must not be written.
[[gnu::always_inline]] inline bool update_fcsr(fp_context *ctx, unsigned allowed)
{
	unsigned cx = ieee754_getcx() & allowed;
	u32 fcr31 = ctx->fcr31;
	ctx->fcr31 = (fcr31 & ~fpu_csr_all_cause) | cx << fpu_csr_cause_shift |
		     cx << fpu_csr_flag_shift;
	// The new cause is cx; the enables are unchanged.
	return cx & (fcr31 >> fpu_csr_enable_shift);
}

// The library's status word from FCSR before an instruction: flush bit (FCSR bit 24 to bit 13),
// rounding mode through ieee_rm, cause (bits 12-16 to 14-18).
[[gnu::always_inline]] inline void load_ieee754_csr(u32 fcr31)
{
	constexpr u32 cause_field = ieee754_xcpt_mask << ieee754_cause_shift;
	static_assert(ieee754_cause_shift - fpu_csr_cause_shift == 2 &&
		      (fpu_csr_flush >> 11) == ieee754_flush);
	// ieee_rm without the table: the two directed modes swap, rm ^ (rm >> 1).
	static_assert(ieee_rm[0] == 0 && ieee_rm[1] == 1 && ieee_rm[2] == 3 && ieee_rm[3] == 2);
	u32 rm = fcr31 & fpu_csr_rm;
	ieee754_csr = (ieee754_csr & ~(ieee754_flush | 3u << ieee754_rm_shift | cause_field)) |
		      ((fcr31 >> 11) & ieee754_flush) | (rm ^ (rm >> 1)) << ieee754_rm_shift |
		      ((fcr31 << 2) & cause_field);
}

// The flush bit and the rounding mode alone, for an operation that clears the cause field first.
[[gnu::always_inline]] inline void load_ieee754_csr_mode(u32 fcr31)
{
	u32 rm = fcr31 & fpu_csr_rm;
	ieee754_csr = (ieee754_csr & ~(ieee754_flush | 3u << ieee754_rm_shift)) |
		      ((fcr31 >> 11) & ieee754_flush) | (rm ^ (rm >> 1)) << ieee754_rm_shift;
}

// --- composite operations -------------------------------------------------------------------

constexpr unsigned csr_exceptions =
	ieee754_xcpt_mask << ieee754_cause_shift | ieee754_xcpt_mask << ieee754_sticky_shift;

// Each step rounds on its own; the exceptions of the earlier steps stay in the cause field.
template <class V> V chain(V r, unsigned &acc)
{
	ieee754_csr |= acc;
	acc = ieee754_csr & csr_exceptions;
	return r;
}

template <class V, V (*mul)(V, V), V (*addsub)(V, V), V (*neg)(V), bool negate>
V multiply_add(V fr, V fs, V ft)
{
	unsigned acc = 0;
	V r = chain(mul(fs, ft), acc);
	r = chain(addsub(r, fr), acc);
	if (negate)
		r = chain(neg(r), acc);
	return r;
}

} // namespace

ieee754sp fpemu_sp_recip(ieee754sp x)
{
	return ieee754sp_div(__ieee754sp_spcvals[ieee754_spcval_pone], x);
}
ieee754dp fpemu_dp_recip(ieee754dp x)
{
	return ieee754dp_div(__ieee754dp_spcvals[ieee754_spcval_pone], x);
}
// The division clears the cause the square root left: only its exceptions remain.
ieee754sp fpemu_sp_rsqrt(ieee754sp x)
{
	return ieee754sp_div(__ieee754sp_spcvals[ieee754_spcval_pone], ieee754sp_sqrt(x));
}
ieee754dp fpemu_dp_rsqrt(ieee754dp x)
{
	return ieee754dp_div(__ieee754dp_spcvals[ieee754_spcval_pone], ieee754dp_sqrt(x));
}

ieee754sp fpemu_sp_madd(ieee754sp r, ieee754sp s, ieee754sp t)
{
	return multiply_add<ieee754sp, ieee754sp_mul, ieee754sp_add, ieee754sp_neg, false>(r, s, t);
}
ieee754sp fpemu_sp_msub(ieee754sp r, ieee754sp s, ieee754sp t)
{
	return multiply_add<ieee754sp, ieee754sp_mul, ieee754sp_sub, ieee754sp_neg, false>(r, s, t);
}
ieee754sp fpemu_sp_nmadd(ieee754sp r, ieee754sp s, ieee754sp t)
{
	return multiply_add<ieee754sp, ieee754sp_mul, ieee754sp_add, ieee754sp_neg, true>(r, s, t);
}
ieee754sp fpemu_sp_nmsub(ieee754sp r, ieee754sp s, ieee754sp t)
{
	return multiply_add<ieee754sp, ieee754sp_mul, ieee754sp_sub, ieee754sp_neg, true>(r, s, t);
}
ieee754dp fpemu_dp_madd(ieee754dp r, ieee754dp s, ieee754dp t)
{
	return multiply_add<ieee754dp, ieee754dp_mul, ieee754dp_add, ieee754dp_neg, false>(r, s, t);
}
ieee754dp fpemu_dp_msub(ieee754dp r, ieee754dp s, ieee754dp t)
{
	return multiply_add<ieee754dp, ieee754dp_mul, ieee754dp_sub, ieee754dp_neg, false>(r, s, t);
}
ieee754dp fpemu_dp_nmadd(ieee754dp r, ieee754dp s, ieee754dp t)
{
	return multiply_add<ieee754dp, ieee754dp_mul, ieee754dp_add, ieee754dp_neg, true>(r, s, t);
}
ieee754dp fpemu_dp_nmsub(ieee754dp r, ieee754dp s, ieee754dp t)
{
	return multiply_add<ieee754dp, ieee754dp_mul, ieee754dp_sub, ieee754dp_neg, true>(r, s, t);
}

namespace {

// --- the arithmetic layer ---------------------------------------------------------------------

// What an operation produces: a value of one format for fd, or a condition bit.
enum class rkind { s, d, w, cond };
struct result {
	rkind kind;
	u64 bits; // S and W: the low word
};

// Inlined into fpu_emu, whose every path ends here.
[[gnu::always_inline]] inline int commit_result(fp_context *ctx, u32 ir, bool fr, result r)
{
	if (update_fcsr(ctx, ieee754_xcpt_mask))
		return SIGFPE;
	unsigned fd = ir_fd(ir);
	switch (r.kind) {
	case rkind::s:
		set_words(ctx, fd, (u32)r.bits, 0);
		break;
	case rkind::w:
		set_words(ctx, fd, (u32)r.bits, (s32)r.bits < 0 ? 0xffffffffu : 0);
		break;
	case rkind::d:
		ctx->fpregs[dreg(fd, fr)] = r.bits;
		break;
	case rkind::cond: {
		u32 bit = fpucondbit(ir >> 8);
		if (r.bits)
			ctx->fcr31 |= bit;
		else
			ctx->fcr31 &= ~bit;
		break;
	}
	}
	return 0;
}

// The condition of movf/movt (bits 18-20, sense bit 16), movz and movn; false: no move at all.
bool move_condition(const pt_regs *regs, const fp_context *ctx, u32 ir)
{
	switch (ir_func(ir)) {
	case 17:
		return ((ctx->fcr31 & fpucondbit(ir >> 18)) != 0) == ((ir >> 16) & 1);
	case 18:
		return ireg(regs, insn_rt(ir)) == 0;
	default:
		return ireg(regs, insn_rt(ir)) != 0;
	}
}

// The rounding-mode field replaced for round.w, trunc.w, ceil.w and floor.w and put back
// afterwards; the exceptions the conversion raised stay.
template <class V> int tint_rounded(int (*tint)(V), V x, unsigned func)
{
	int rm = ieee754_getrm();
	ieee754_setrm(ieee_rm[func & 3]);
	int r = tint(x);
	ieee754_setrm(rm);
	return r;
}

int single_op(fp_context *ctx, u32 ir, bool fr, result &r)
{
	ieee754sp fs = {lo_word(ctx, ir_fs(ir))}, ft = {lo_word(ctx, insn_rt(ir))};
	unsigned func = ir_func(ir);
	auto s = [&](ieee754sp v) { r = {rkind::s, v.bits}; };
	switch (func) {
	case 0: s(ieee754sp_add(fs, ft)); break;
	case 1: s(ieee754sp_sub(fs, ft)); break;
	case 2: s(ieee754sp_mul(fs, ft)); break;
	case 3: s(ieee754sp_div(fs, ft)); break;
	case 4: s(ieee754sp_sqrt(fs)); break;
	case 5: s(ieee754sp_abs(fs)); break;
	case 6: s(fs); break;
	case 7: s(ieee754sp_neg(fs)); break;
	case 12: case 13: case 14: case 15:
		r = {rkind::w, (u32)tint_rounded(ieee754sp_tint, fs, func)};
		break;
	case 21: s(fpemu_sp_recip(fs)); break;
	case 22: s(fpemu_sp_rsqrt(fs)); break;
	case 33: r = {rkind::d, ieee754dp_fsp(fs).bits}; break;
	case 36: r = {rkind::w, (u32)ieee754sp_tint(fs)}; break;
	default:
		if (func < 48)
			return SIGILL;
		// Conditions 8-15 take the masks of 0-7: the mask alone decides which NaNs signal.
		r = {rkind::cond, (u64)ieee754sp_cmp(fs, ft, cmptab[func & 7])};
	}
	return 0;
}

int double_op(fp_context *ctx, u32 ir, bool fr, result &r)
{
	ieee754dp fs = {ctx->fpregs[dreg(ir_fs(ir), fr)]}, ft = {ctx->fpregs[dreg(insn_rt(ir), fr)]};
	unsigned func = ir_func(ir);
	auto d = [&](ieee754dp v) { r = {rkind::d, v.bits}; };
	switch (func) {
	case 0: d(ieee754dp_add(fs, ft)); break;
	case 1: d(ieee754dp_sub(fs, ft)); break;
	case 2: d(ieee754dp_mul(fs, ft)); break;
	case 3: d(ieee754dp_div(fs, ft)); break;
	case 4: d(ieee754dp_sqrt(fs)); break;
	case 5: d(ieee754dp_abs(fs)); break;
	case 6: d(fs); break;
	case 7: d(ieee754dp_neg(fs)); break;
	case 12: case 13: case 14: case 15:
		r = {rkind::w, (u32)tint_rounded(ieee754dp_tint, fs, func)};
		break;
	case 21: d(fpemu_dp_recip(fs)); break;
	case 22: d(fpemu_dp_rsqrt(fs)); break;
	case 32: r = {rkind::s, ieee754sp_fdp(fs).bits}; break;
	case 36: r = {rkind::w, (u32)ieee754dp_tint(fs)}; break;
	default:
		if (func < 48)
			return SIGILL;
		r = {rkind::cond, (u64)ieee754dp_cmp(fs, ft, cmptab[func & 7])};
	}
	return 0;
}

// The library's add.d, sub.d, mul.d and div.d, by function.
constexpr u64 (*const dp_arith[4])(u64, u64) = {ieee754dp_add_bits, ieee754dp_sub_bits,
						  ieee754dp_mul_bits, ieee754dp_div_bits};

// add.d, sub.d, mul.d and div.d, the most frequent: what double_op and commit_result do for
// them, without the switch and the result record. Inlined into the trap handler's loop too.
[[gnu::always_inline]] inline int double_arith(fp_context *ctx, u32 ir, bool fr)
{
	// dreg for all three registers at once: with FR clear a double is an even pair.
	unsigned pair = fr ? 31 : 30;
	u64 v = dp_arith[ir_func(ir)](ctx->fpregs[ir_fs(ir) & pair], ctx->fpregs[insn_rt(ir) & pair]);
	if (update_fcsr(ctx, ieee754_xcpt_mask))
		return SIGFPE;
	ctx->fpregs[ir_fd(ir) & pair] = v;
	return 0;
}

} // namespace

// Arithmetic, conversions, compares and conditional moves of formats S, D and W; does not touch
// EPC.
int fpu_emu(pt_regs *regs, fp_context *ctx, u32 ir)
{
	fpuemuprivate.cp1ops++;
	bool fr = status_fr(regs);
	unsigned fmt = insn_rs(ir), func = ir_func(ir);
	if (fmt == 17 && func < 4)
		return double_arith(ctx, ir, fr);
	result r;
	if ((fmt == 16 || fmt == 17) && func >= 17 && func <= 19) {
		// A move whose condition fails writes nothing and leaves FCSR exactly as it was.
		if (!move_condition(regs, ctx, ir))
			return 0;
		ieee754_csr &= ~(ieee754_xcpt_mask << ieee754_cause_shift);
		if (fmt == 16)
			r = {rkind::s, lo_word(ctx, ir_fs(ir))};
		else
			r = {rkind::d, ctx->fpregs[dreg(ir_fs(ir), fr)]};
		return commit_result(ctx, ir, fr, r);
	}
	int sig;
	switch (fmt) {
	case 16:
		sig = single_op(ctx, ir, fr, r);
		break;
	case 17:
		sig = double_op(ctx, ir, fr, r);
		break;
	case 20: {
		int w = (int)lo_word(ctx, ir_fs(ir));
		if (func == 32)
			r = {rkind::s, ieee754sp_fint(w).bits};
		else if (func == 33)
			r = {rkind::d, ieee754dp_fint(w).bits};
		else
			return SIGILL;
		sig = 0;
		break;
	}
	default:
		return SIGILL;
	}
	if (sig)
		return sig;
	return commit_result(ctx, ir, fr, r);
}

// The COP1X instructions: indexed loads and stores, multiply-add; does not touch EPC.
int fpux_emu(pt_regs *regs, fp_context *ctx, u32 ir)
{
	fpuemuprivate.cp1xops++;
	bool fr = status_fr(regs);
	unsigned func = ir_func(ir), fmt = func & 3;
	if (fmt > 1)
		return SIGILL;
	u32 addr = ireg(regs, insn_rs(ir)) + ireg(regs, insn_rt(ir));
	unsigned fd = ir_fd(ir), fs = ir_fs(ir), frr = insn_rs(ir), ft = insn_rt(ir);
	switch (func) {
	case 0:
		return load_word(ctx, fd, fr, addr);
	case 8:
		return write_user_word(addr, get_word32(ctx, fs, fr));
	case 1:
		return load_double(ctx, fd, addr);
	case 9:
		return store_double(ctx, fs, addr);
	}
	result r;
	if (fmt == 0) {
		ieee754sp (*op)(ieee754sp, ieee754sp, ieee754sp);
		switch (func) {
		case 32: op = fpemu_sp_madd; break;
		case 40: op = fpemu_sp_msub; break;
		case 48: op = fpemu_sp_nmadd; break;
		case 56: op = fpemu_sp_nmsub; break;
		default: return SIGILL;
		}
		r = {rkind::s,
		     op({lo_word(ctx, frr)}, {lo_word(ctx, fs)}, {lo_word(ctx, ft)}).bits};
	} else {
		ieee754dp (*op)(ieee754dp, ieee754dp, ieee754dp);
		switch (func) {
		case 33: op = fpemu_dp_madd; break;
		case 41: op = fpemu_dp_msub; break;
		case 49: op = fpemu_dp_nmadd; break;
		case 57: op = fpemu_dp_nmsub; break;
		default: return SIGILL;
		}
		r = {rkind::d, op({ctx->fpregs[dreg(frr, fr)]}, {ctx->fpregs[dreg(fs, fr)]},
				  {ctx->fpregs[dreg(ft, fr)]})
				       .bits};
	}
	// A multiply-add never divides by zero. The enables are checked before the destination is
	// written, as for every other operation: a trapping multiply-add leaves fd as it was.
	constexpr unsigned allowed =
		ieee754_inexact | ieee754_underflow | ieee754_overflow | ieee754_invalid;
	if (update_fcsr(ctx, allowed))
		return SIGFPE;
	if (r.kind == rkind::s)
		set_words(ctx, fd, (u32)r.bits, 0);
	else
		ctx->fpregs[dreg(fd, fr)] = r.bits;
	return 0;
}

bool isBranchInstr(u32 ir)
{
	unsigned op = insn_op(ir);
	switch (op) {
	case 0:
		return ir_func(ir) == 8 || ir_func(ir) == 9;
	case 1: {
		unsigned rt = insn_rt(ir);
		return rt <= 3 || (rt >= 16 && rt <= 19);
	}
	case 2: case 3: case 4: case 5: case 6: case 7:
	case 20: case 21: case 22: case 23:
	case 29:
		return true;
	case 16: case 17: case 18: case 19:
		return insn_rs(ir) == 8;
	}
	return false;
}

namespace {

// The instructions this layer emulates, by opcode (a delay slot holding one is emulated here
// rather than through the trampoline).
[[gnu::always_inline]] inline bool emulated_opcode(u32 ir)
{
	// COP1 17, COP1X 19, LWC1 49, LDC1 53, SWC1 57, SDC1 61 as bits of the opcode's half.
	constexpr u32 low = 1u << 17 | 1u << 19, high = 1u << (49 - 32) | 1u << (53 - 32) |
							 1u << (57 - 32) | 1u << (61 - 32);
	unsigned op = insn_op(ir);
	if (op == 0)
		return ir_func(ir) == 1;
	return ((op < 32 ? low : high) >> (op & 31)) & 1;
}

void commit(pt_regs *regs, u32 contpc)
{
	regs->cp0_cause &= ~CAUSEF_BD;
	regs->cp0_epc = contpc;
}

int emulate_insn(pt_regs *regs, fp_context *ctx, u32 ir, u32 contpc);

// BC1F, BC1T and their likely forms at EPC.
int emulate_branch(pt_regs *regs, fp_context *ctx, u32 ir, u32 contpc)
{
	if (regs->cp0_cause & CAUSEF_BD)
		return SIGILL;
	bool taken = ((ctx->fcr31 & fpucondbit(ir >> 18)) != 0) == ((ir >> 16) & 1);
	regs->cp0_cause |= CAUSEF_BD;
	if (!taken) {
		commit(regs, (ir >> 17) & 1 ? regs->cp0_epc + 8 : contpc);
		return 0;
	}
	u32 branch = regs->cp0_epc;
	regs->cp0_epc += 4;
	u32 slot = regs->cp0_epc, ds;
	int sig = read_user_word(slot, ds);
	if (!sig) {
		u32 target = slot + (u32)(insn_simm(ir) * 4);
		if (emulated_opcode(ds)) {
			fpuemuprivate.emulated++;
			sig = emulate_insn(regs, ctx, ds, target);
		} else {
			sig = mips_dsemul(regs, ds, target);
		}
	}
	// A delay slot that ends in a signal leaves EPC at the branch with the branch-delay bit
	// set, as a trap taken in the slot would: the caller then moves EPC to the branch's
	// outcome. Left at the slot, it would resume after the slot once a handler returns, as if
	// the branch had not been taken. SIGILL (the trampoline, or a slot the processor is to run
	// itself) keeps EPC where it is.
	if (sig && sig != SIGILL)
		regs->cp0_epc = branch;
	return sig;
}

// One instruction that goes on at contpc when it succeeds.
int emulate_insn(pt_regs *regs, fp_context *ctx, u32 ir, u32 contpc)
{
	bool fr = status_fr(regs);
	u32 addr = ireg(regs, insn_rs(ir)) + (u32)insn_simm(ir);
	unsigned rt = insn_rt(ir), fs = ir_fs(ir);
	int sig = 0;
	switch (insn_op(ir)) {
	case 0: // MOVF, MOVT on integer registers: completes whether or not it moves
		if (ir_func(ir) != 1)
			return SIGILL;
		if (((ctx->fcr31 & fpucondbit(ir >> 18)) != 0) == ((ir >> 16) & 1) && insn_rd(ir))
			regs->regs[insn_rd(ir)] = ireg(regs, insn_rs(ir));
		break;
	case 19:
		sig = fpux_emu(regs, ctx, ir);
		break;
	case 49: // LWC1
		fpuemuprivate.loads++;
		sig = load_word(ctx, rt, fr, addr);
		break;
	case 53: // LDC1
		fpuemuprivate.loads++;
		sig = load_double(ctx, dreg(rt, fr), addr);
		break;
	case 57: // SWC1
		fpuemuprivate.stores++;
		sig = write_user_word(addr, get_word32(ctx, rt, fr));
		break;
	case 61: // SDC1
		fpuemuprivate.stores++;
		sig = store_double(ctx, dreg(rt, fr), addr);
		break;
	case 17: // COP1
		switch (insn_rs(ir)) {
		case 0: // MFC1
			if (rt)
				regs->regs[rt] = get_word32(ctx, fs, fr);
			break;
		case 2: // CFC1: only the control/status register reads as anything
			if (rt)
				regs->regs[rt] = fs == 31 ? ctx->fcr31 : 0;
			break;
		case 4: // MTC1
			set_word32(ctx, fs, fr, ireg(regs, rt));
			break;
		case 6: // CTC1: a write to any other control register is ignored
			if (fs == 31) {
				ctx->fcr31 = ireg(regs, rt);
				u32 keep = ieee754_csr & ~(ieee754_flush | 3u << ieee754_rm_shift);
				ieee754_csr = keep | (ctx->fcr31 & fpu_csr_flush ? ieee754_flush : 0) |
					      (u32)ieee_rm[ctx->fcr31 & fpu_csr_rm] << ieee754_rm_shift;
			}
			break;
		case 8:
			return emulate_branch(regs, ctx, ir, contpc);
		default:
			if (insn_rs(ir) < 16)
				return SIGILL;
			sig = fpu_emu(regs, ctx, ir);
		}
		break;
	default:
		return SIGILL;
	}
	if (sig)
		return sig;
	commit(regs, contpc);
	return 0;
}

} // namespace

namespace {

// cop1Emulate on the word ir already read from EPC.
int cop1_emulate_word(pt_regs *regs, fp_context *ctx, u32 ir)
{
	u32 contpc = regs->cp0_epc + 4;
	if (regs->cp0_cause & CAUSEF_BD) {
		if (!isBranchInstr(ir)) {
			regs->cp0_cause &= ~CAUSEF_BD;
		} else {
			// The trap hit the delay slot of the branch at EPC: emulate the slot, then go
			// where the branch goes.
			u32 branch = regs->cp0_epc;
			if (__compute_return_epc(regs))
				return SIGILL;
			if (int sig = read_user_word(branch + 4, ir))
				return sig;
			contpc = regs->cp0_epc;
			regs->cp0_epc = branch;
		}
	}
	fpuemuprivate.emulated++;
	return emulate_insn(regs, ctx, ir, contpc);
}

} // namespace

int cop1Emulate(pt_regs *regs, fp_context *ctx)
{
	u32 ir;
	if (int sig = read_user_word(regs->cp0_epc, ir))
		return sig;
	return cop1_emulate_word(regs, ctx, ir);
}

namespace {

// The handler loop's instruction fetch: the word at addr, or false when the range check refuses
// the address or the load faults. A load of its own rather than get_user: its exception-table
// entry continues at the caller's own failure path, so a fetch costs no call and no error word
// to test. The emulator's only user access of this kind; every other one goes through the copy
// routines.
[[gnu::always_inline]] inline bool fetch_insn(u32 addr, u32 &ir)
{
	if (!__access_ok(get_fs(), addr, 4))
		return false;
	__asm__ goto("1:	lw	%0, 0(%1)\n"
		     "	.section __ex_table, \"a\"\n"
		     "	.word	1b, %l[fault]\n"
		     "	.previous\n"
		     : "=r"(ir)
		     : "r"(addr)
		     :
		     : fault);
	return true;
fault:
	return false;
}

// add.d, sub.d, mul.d and div.d: COP1, format D, function 0-3.
constexpr bool is_double_arith(u32 ir)
{
	return (ir & (0x3fu << 26 | 31u << 21 | 0x3c)) == (17u << 26 | 17u << 21);
}

// Every word of a run but the arithmetic and the word that ends the run: what steps 3 and 4 of
// the loop do with it.
[[gnu::noinline]] int cop1_step(pt_regs *regs, u32 ir)
{
	if (ir == 0) {
		regs->cp0_epc += 4;
		return 0;
	}
	fp_context *ctx = &current->thread.fpu;
	load_ieee754_csr(ctx->fcr31);
	// The word just read is the one cop1Emulate reads at EPC.
	return cop1_emulate_word(regs, ctx, ir);
}

// The handler loop from the word ir at EPC (already read), start the EPC at the handler's entry.
template <bool may_have_unit> [[gnu::noinline]] int cop1_run(pt_regs *regs, u32 start, u32 ir)
{
	// With a unit (do_fpe's call) only the one instruction is emulated.
	const bool run = !may_have_unit || !(mips_cpu.options & CPU_OPT_FPU);
	for (;;) {
		u32 prev = regs->cp0_epc;
		bool in_delay_slot = regs->cp0_cause & CAUSEF_BD;
		int sig;
		if (insn_op(ir) == 17 && insn_rs(ir) >= 16 && !in_delay_slot) {
			// Arithmetic outside a delay slot, the common case: what cop1_emulate_word and
			// emulate_insn do with it, without their decoding of the other instructions.
			fp_context *ctx = &current->thread.fpu;
			fpuemuprivate.emulated++;
			if (is_double_arith(ir)) {
				// These four clear the cause field before anything else: only the flush
				// bit and the rounding mode need loading.
				load_ieee754_csr_mode(ctx->fcr31);
				fpuemuprivate.cp1ops++;
				sig = double_arith(ctx, ir, status_fr(regs));
			} else {
				load_ieee754_csr(ctx->fcr31);
				sig = fpu_emu(regs, ctx, ir);
			}
			if (!sig)
				regs->cp0_epc = prev + 4;
		} else if (!in_delay_slot && ir != 0 && !emulated_opcode(ir)) {
			// What cop1Emulate would make of it, without reading it again: the run ends at
			// the first instruction that is not the emulator's.
			fpuemuprivate.emulated++;
			sig = SIGILL;
		} else {
			sig = cop1_step(regs, ir);
		}
		if (sig) {
			// The run stopped at an instruction that is not the emulator's (or at the
			// trampoline): the processor runs it.
			if (sig == SIGILL && regs->cp0_epc != start)
				return 0;
			return sig;
		}
		if (!run)
			return 0;
		if (current->need_resched)
			schedule();
		// A taken branch backwards, or an instruction that left EPC in place, ends the run.
		if (regs->cp0_epc <= prev)
			return 0;
		if (!fetch_insn(regs->cp0_epc, ir)) {
			fpuemuprivate.errors++;
			return SIGBUS;
		}
	}
}

// The handler, inlined into both of its entry points. The common run, one add.d, sub.d, mul.d
// or div.d outside a delay slot and then a word that is not the emulator's, is straight-line
// code here that keeps little across the library call; every other run goes on in cop1_run
// from the first word that is not this case.
template <bool may_have_unit> [[gnu::always_inline]] inline int cop1_handler(pt_regs *regs)
{
	u32 start = regs->cp0_epc, ir;
	if (!fetch_insn(start, ir)) {
		fpuemuprivate.errors++;
		return SIGBUS;
	}
	if (!is_double_arith(ir) || (regs->cp0_cause & CAUSEF_BD))
		return cop1_run<may_have_unit>(regs, start, ir);

	// What cop1_emulate_word, emulate_insn and fpu_emu (double_arith) do with it, in an order
	// that keeps little across the call. These four clear the cause field before anything
	// else: only the flush bit and the rounding mode need loading.
	fp_context *ctx = &current->thread.fpu;
	load_ieee754_csr_mode(ctx->fcr31);
	// dreg for all three registers at once: with FR clear a double is an even pair.
	unsigned pair = status_fr(regs) ? 31 : 30;
	u64 *fd = &ctx->fpregs[ir_fd(ir) & pair];
	// The destination's address is what the call keeps (in one saved register), not the
	// context and the register number.
	__asm__("" : "+r"(fd));
	u64 v = dp_arith[ir_func(ir)](ctx->fpregs[ir_fs(ir) & pair], ctx->fpregs[insn_rt(ir) & pair]);
	// The counters after the call, which does not read them, so that their address is not
	// kept across it.
	fpuemuprivate.emulated++;
	fpuemuprivate.cp1ops++;
	// The task's context found again from current (the global register).
	if (update_fcsr(&current->thread.fpu, ieee754_xcpt_mask))
		return SIGFPE; // not SIGILL: it stands, with EPC at the instruction
	*fd = v;
	// EPC read again rather than kept: nothing above changed it.
	regs->cp0_epc += 4;

	// Step 5 of the loop: with a unit the run is this one instruction.
	if (may_have_unit && (mips_cpu.options & CPU_OPT_FPU))
		return 0;
	if (current->need_resched)
		schedule();
	// The next word, outside a delay slot (the cause bit marked the trap's word, which is
	// done): one that is not the emulator's ends the run here, as it would in cop1_run, and
	// the processor runs it.
	u32 next = regs->cp0_epc;
	if (!fetch_insn(next, ir)) {
		fpuemuprivate.errors++;
		return SIGBUS;
	}
	if (ir != 0 && !emulated_opcode(ir)) {
		fpuemuprivate.emulated++;
		return 0;
	}
	return cop1_run<may_have_unit>(regs, next - 4, ir); // next - 4: the run's start
}

// Before a task's first floating-point instruction: its initial state. Out of line, as the rest
// of the trap path's rare work, so that the path saves few registers.
[[gnu::noinline]] void first_fp_instruction()
{
	fpu_emulator_init_fpu();
	current->used_math = 1;
}

// The run ended with a signal: past the instruction, then the signal.
[[gnu::noinline]] void signal_after_run(pt_regs *regs, int sig)
{
	compute_return_epc(regs);
	force_sig(sig, current);
}

} // namespace

int fpu_emulator_cop1Handler(pt_regs *regs)
{
	return cop1_handler<true>(regs);
}

void fpu_emulator_do_cpu(pt_regs *regs)
{
	if (last_task_used_math != current && !current->used_math)
		first_fp_instruction();
	int sig = cop1_handler<false>(regs);
	last_task_used_math = current;
	if (sig)
		signal_after_run(regs, sig);
}

void fpu_emulator_init_fpu()
{
	if (once_banner) {
		once_banner = false;
		printk("Veltrana/MIPS FPU Emulator v1.5\n");
	}
	fp_context *ctx = &current->thread.fpu;
	ctx->fcr31 = 0;
	for (unsigned i = 0; i < 32; i++)
		set_words(ctx, i, 0x7ff80000, 0x7ff80000);
}
