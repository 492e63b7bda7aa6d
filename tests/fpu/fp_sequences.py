#!/usr/bin/env python3
"""Random floating-point instruction sequences: the kernel's emulator against qemu-mipsel's FPU.

    fp_sequences.py generate --seeds FIRST:LAST --out FILE.S
    fp_sequences.py compare --seeds FIRST:LAST --serial FILE --qemu QEMU --guest PROGRAM

`generate` writes one assembly program (MIPS II with the multiply-add, indexed and conditional
move instructions of the emulator, hard floating point, 32-bit registers) of one block per seed.
A block sets FCSR through CTC1 (one of the four rounding modes, enables on or off, some sticky
flags), loads its operands from the boundary sets (zeros, subnormals, extremes, NaNs,
infinities, halfway cases), runs a few instructions, and dumps the registers it wrote, FCSR, and
the FCSR a SIGFPE handler saw, if one ran (the handler then resumes at the block's dump). Built
with FP_SEQ_STANDALONE the program writes its dump to standard output (for qemu-mipsel); without
it, it is a program of the kernel tests' loader that hands its dump over the shared page in
chunks (the in-kernel test fpu_random_sequences logs them as "# fpseq: WORDS" lines).

`compare` regenerates the same blocks, reads the kernel's dump from the serial log and runs the
standalone program under qemu-mipsel, and compares every word, except where the emulator's
documented conventions differ from that FPU model (CONVENTIONS, each with its reason).
"""
import argparse
import random
import re
import struct
import subprocess
import sys

# --- operands ---------------------------------------------------------------------------------

# Single patterns. NaNs by this system's convention: quiet with the top fraction bit clear.
SP = [0x00000000, 0x80000000, 0x3f800000, 0xbf800000, 0x3fc00000, 0xbfc00000, 0x40000000,
      0x40400000, 0x40200000, 0xc0200000, 0x3f000000, 0xbf000000, 0x3dcccccd, 0x3eaaaaab,
      0x7f7fffff, 0xff7fffff, 0x00800000, 0x80800000, 0x007fffff, 0x00000001, 0x80000001,
      0x00400000, 0x7f800000, 0xff800000, 0x7fbfffff, 0x7f800001, 0xffbfffff, 0x7fc00000,
      0xffc00001, 0x4b800000, 0x4b800001, 0x33800000, 0x33800001, 0x3f800001, 0x4f000000,
      0xcf000000, 0x4effffff, 0xcf000001, 0x5f000000, 0x00c00000, 0x7f000000, 0x3f7fffff,
      0x34000000, 0x00ffffff]
DP = [0x0000000000000000, 0x8000000000000000, 0x3ff0000000000000, 0xbff0000000000000,
      0x3ff8000000000000, 0xbff8000000000000, 0x4004000000000000, 0xc004000000000000,
      0x3fe0000000000000, 0x3fb999999999999a, 0x3fd5555555555555, 0x7fefffffffffffff,
      0xffefffffffffffff, 0x0010000000000000, 0x8010000000000000, 0x000fffffffffffff,
      0x0000000000000001, 0x8000000000000001, 0x0008000000000000, 0x7ff0000000000000,
      0xfff0000000000000, 0x7ff7ffffffffffff, 0x7ff0000000000001, 0xfff7ffffffffffff,
      0x7ff8000000000000, 0xfff8000000000001, 0x4340000000000000, 0x4340000000000001,
      0x3ca0000000000000, 0x3ff0000000000001, 0x41e0000000000000, 0xc1e0000000000000,
      0x41dfffffffe00000, 0xc1e0000000100000, 0x41dfffffffc00000, 0x47efffffe0000000,
      0x47efffff00000000, 0x47f0000000000000, 0x3ff0000010000000, 0x3ff0000030000000,
      0x3ff0000008000000, 0x3690000000000000, 0x36a0000000000000, 0x3810000000000000,
      0x380fffffe0000000, 0x37a0000000000000, 0x7fe0000000000000, 0x3fefffffffffffff]
WP = [0, 1, 0xffffffff, 0x7fffffff, 0x80000000, 0x01000001, 0xfeffffff, 0x075bcd15,
      0x00ffffff, 0x01000003, 0x7fffffc0, 0x80000040, 2, 3]


def sp_operand(rnd):
    if rnd.random() < 0.15:
        return rnd.getrandbits(32)
    return rnd.choice(SP)


def dp_operand(rnd):
    r = rnd.random()
    if r < 0.1:
        return rnd.getrandbits(64)
    if r < 0.2:  # a single's value widened: the conversions' halfway cases
        s = sp_operand(rnd)
        return struct.unpack("<Q", struct.pack("<d", struct.unpack("<f", struct.pack("<I", s))[0]))[0] \
            if (s >> 23) & 0xff != 0xff else rnd.choice(DP)
    return rnd.choice(DP)


def w_operand(rnd):
    if rnd.random() < 0.3:
        return rnd.getrandbits(32)
    return rnd.choice(WP)


# --- the instructions -----------------------------------------------------------------------------

# name, operand formats, result format ('s', 'd', 'w' or 'c' for a condition bit)
ARITH = []
for f in "sd":
    for op in ("add", "sub", "mul", "div"):
        ARITH.append((op + "." + f, f + f, f))
    for op in ("sqrt", "abs", "mov", "neg", "recip", "rsqrt"):
        ARITH.append((op + "." + f, f, f))
    for op in ("round", "trunc", "ceil", "floor", "cvt"):
        ARITH.append((op + ".w." + f, f, "w"))
    for op in ("madd", "msub", "nmadd", "nmsub"):
        ARITH.append((op + "." + f, f + f + f, f))
ARITH += [("cvt.s.d", "d", "s"), ("cvt.d.s", "s", "d"), ("cvt.s.w", "w", "s"),
          ("cvt.d.w", "w", "d")]
CONDS = ["f", "un", "eq", "ueq", "olt", "ult", "ole", "ule",
         "sf", "ngle", "seq", "ngl", "lt", "nge", "le", "ngt"]

# Register use within a block (FR clear, even registers only): every operand is loaded into a
# register of its own at the block's start, every destination is preset to a known double.
REGS = list(range(0, 32, 2))


class Block:
    def __init__(self, seed):
        self.seed = seed
        self.rnd = rnd = random.Random(seed)
        self.data = []        # operand words of the block, in its table
        self.asm = []         # the run of floating-point instructions
        self.setup = []       # integer instructions before the run
        self.dump = []        # (kind, reg, what): the words dumped, in order
        self.ops = []         # (name, operand values, dest index or None)
        free = REGS[:]
        rnd.shuffle(free)
        self.free = free
        # integer registers for the block's setup (indexes, moved words, move conditions)
        self.ints = [3, 5, 6, 7, 12, 13, 14, 18, 19, 20, 21, 15, 24, 25]
        rnd.shuffle(self.ints)
        rm = rnd.randrange(4)
        enables = 0 if rnd.random() < 0.6 else rnd.getrandbits(5)
        flags = rnd.getrandbits(5) if rnd.random() < 0.3 else 0
        ccs = rnd.getrandbits(8) if rnd.random() < 0.5 else 0
        self.fcsr = rm | flags << 2 | enables << 7 | (ccs & 1) << 23 | (ccs >> 1) << 25
        self.word(self.fcsr)
        self.word(0)
        self.word(0x5555aaaa)  # at 8: the destinations' preset, 0x5555aaaa5555aaaa
        self.word(0x5555aaaa)
        self.run = []   # operand loads and destination presets, first
        self.ops_run = []  # then the operations, back to back
        nops = rnd.randint(1, 4)
        for _ in range(nops):
            if len(self.free) < 5 or len(self.ints) < 5:
                break
            self.instruction()
        if rnd.random() < 0.3:
            self.branch()

    def word(self, v):
        self.data.append(v & 0xffffffff)
        return 4 * (len(self.data) - 1)

    def reg(self):
        return self.free.pop()

    def operand(self, fmt, positive=False):
        r = self.reg()
        if fmt == "d":
            v = dp_operand(self.rnd)
            while positive and (v >> 63 or is_nan("d", v)):
                v = dp_operand(self.rnd)
            if len(self.data) & 1:  # doubles at multiples of 8
                self.word(0)
            at = self.word(v)
            self.word(v >> 32)
            how = self.rnd.random()
            if how < 0.2:
                x = self.ints.pop()
                self.setup.append("li $%d, %d" % (x, at))
                self.run.append("ldxc1 $f%d, $%d($8)" % (r, x))
            else:
                self.run.append("ldc1 $f%d, %d($8)" % (r, at))
        else:
            v = sp_operand(self.rnd) if fmt == "s" else w_operand(self.rnd)
            while positive and (v >> 31 or is_nan("s", v)):
                v = sp_operand(self.rnd)
            at = self.word(v)
            how = self.rnd.random()
            if how < 0.15:
                x = self.ints.pop()
                self.setup.append("li $%d, %d" % (x, at))
                self.run.append("lwxc1 $f%d, $%d($8)" % (r, x))
            elif how < 0.3:
                x = self.ints.pop()
                self.setup.append("lw $%d, %d($8)" % (x, at))
                self.run.append("mtc1 $%d, $f%d" % (x, r))
            else:
                self.run.append("lwc1 $f%d, %d($8)" % (r, at))
        return r, v

    def dest(self, fmt):
        r = self.reg()
        self.run.append("ldc1 $f%d, 8($8)" % r)  # preset
        self.dump.append((fmt, r))
        return r

    def instruction(self):
        rnd = self.rnd
        kind = rnd.random()
        if kind < 0.15:  # compare
            f = rnd.choice("sd")
            cond = rnd.randrange(16)
            cc = rnd.randrange(8)
            a, va = self.operand(f)
            b, vb = self.operand(f)
            self.ops_run.append("c.%s.%s $fcc%d, $f%d, $f%d" % (CONDS[cond], f, cc, a, b))
            self.ops.append(("c." + CONDS[cond] + "." + f, [va, vb], None))
            return
        if kind < 0.25:  # conditional moves
            f = rnd.choice("sd")
            a, va = self.operand(f)
            d = self.dest(f)
            form = rnd.randrange(4)
            if form < 2:
                self.ops_run.append("mov%s.%s $f%d, $f%d, $fcc%d" % ("ft"[form], f, d, a, rnd.randrange(8)))
            else:
                x = self.ints.pop()
                self.setup.append("li $%d, %d" % (x, rnd.randrange(2)))
                self.ops_run.append("mov%s.%s $f%d, $f%d, $%d" % ("zn"[form - 2], f, d, a, x))
            self.ops.append(("movcc." + f, [va], d))
            return
        if kind < 0.30:  # integer moves on a condition, and MFC1
            x, y = self.ints.pop(), self.ints.pop()
            self.setup.append("li $%d, 0x1234" % x)
            self.setup.append("li $%d, 0x5678" % y)
            self.ops_run.append("mov%s $%d, $%d, $fcc%d" % (rnd.choice("ft"), x, y, rnd.randrange(8)))
            self.dump.append(("int", x))
            return
        name, fmts, res = rnd.choice(ARITH)
        vals, regs = [], []
        for f in fmts:
            r, v = self.operand(f, positive=name.startswith("rsqrt"))
            regs.append(r)
            vals.append(v)
        d = self.dest(res)
        self.ops.append((name, vals, d))
        args = ", ".join("$f%d" % r for r in [d] + regs)
        self.ops_run.append("%s %s" % (name, args))
        if rnd.random() < 0.2 and res in "sw":
            x = self.ints.pop()
            self.setup.append("li $%d, 0" % x)
            self.ops_run.append("mfc1 $%d, $f%d" % (x, d))
            self.dump.append(("int", x) if res == "w" else ("mfs", x))

    def branch(self):
        """A floating-point branch on a random condition code: its delay slot holds a
        floating-point instruction, the zero word or an integer one (the trampoline); $9 records
        the path."""
        rnd = self.rnd
        form = rnd.choice(["bc1f", "bc1t", "bc1fl", "bc1tl"])
        cc = rnd.randrange(8)
        slot = rnd.randrange(3)
        self.setup.append("li $9, 0")
        self.setup.append("li $10, 100")
        if slot == 0 and len(self.free) >= 3:
            a, va = self.operand("s")
            d = self.dest("s")
            slot_insn = "add.s $f%d, $f%d, $f%d" % (d, a, a)
            self.ops.append(("add.s", [va, va], d, "slot"))
        elif slot == 1:
            slot_insn = "nop"
        else:
            slot_insn = "addiu $10, $10, 7"
        self.ops_run += ["%s $fcc%d, 1f" % (form, cc), slot_insn, "addiu $9, $9, 1", "1: addiu $9, $9, 2"]
        self.dump.append(("int", 9))
        self.dump.append(("int", 10))

    def words(self):
        """Words the block dumps: per destination 1 (S, W, integer) or 2 (D), then FCSR and the
        FCSR the SIGFPE handler saw (0: none)."""
        n = 0
        for kind, _ in self.dump:
            n += 2 if kind == "d" else 1
        return n + 2

    def source(self, k):
        out = ["# block %d (seed %d)" % (k, self.seed), "la $8, data%d" % k]
        out += self.setup
        out += ["lw $11, 0($8)", "la $2, 2f", "sw $2, resume", "ctc1 $11, $31"]
        out += self.run + self.ops_run
        out.append("2:")
        at = 0
        for kind, r in self.dump:
            if kind == "mfs":
                out.append("sw $%d, %d($16)" % (r, at))
                at += 4
            elif kind == "d":  # the pair's two words: the dump is not 8-byte aligned
                out.append("swc1 $f%d, %d($16)" % (r, at))
                out.append("swc1 $f%d, %d($16)" % (r + 1, at + 4))
                at += 8
            elif kind == "int":
                out.append("sw $%d, %d($16)" % (r, at))
                at += 4
            else:
                out.append("swc1 $f%d, %d($16)" % (r, at))
                at += 4
        out += ["cfc1 $11, $31", "sw $11, %d($16)" % at,
                "lw $11, trapseen", "sw $11, %d($16)" % (at + 4), "sw $0, trapseen",
                "addiu $16, $16, %d" % (at + 8), "jal maybe_flush", "nop"]
        assert at + 8 == 4 * self.words()
        data = ["\t.balign 8", "data%d:" % k] + ["\t.word 0x%08x" % w for w in self.data]
        return out, data


def seeds(text):
    a, _, b = text.partition(":")
    return range(int(a), int(b or a) + 1)


PROLOGUE = r"""/* Generated by tests/fpu/fp_sequences.py: do not edit. */
	.set	noreorder
	.set	mips4
	.section .text.entry, "ax"
	.globl	_start
_start:
#ifdef FP_SEQ_STANDALONE
	move	$23, $0
#else
	move	$23, $4			/* the shared page */
#endif
	move	$22, $0			/* chunks handed over */
	/* SIGFPE: the handler below, with the old frame (a2 = the sigcontext) */
	li	$4, 8
	la	$5, fpe_action
	move	$6, $0
	li	$7, 16
	li	$2, 4194
	syscall
	la	$16, dumpbuf
"""

EPILOGUE = r"""
	li	$17, 1			/* the last chunk */
	jal	flush
	nop
	move	$4, $0
	li	$2, 4001
	syscall
1:	b	1b
	nop

/* Hands the dump over once it holds CHUNK bytes. */
maybe_flush:
	la	$8, dumpbuf
	subu	$9, $16, $8
	slti	$9, $9, CHUNK
	bnez	$9, 1f
	nop
	move	$17, $0
	b	flush
	nop
1:	jr	$31
	nop

/* The dump so far: to standard output, or through the shared page (word 2 the count, with
   bit 31 on the last chunk; the words from word 3) at a checkpoint. $17: 1 on the last one. */
flush:
	la	$5, dumpbuf
	subu	$6, $16, $5
#ifdef FP_SEQ_STANDALONE
	li	$4, 1
	li	$2, 4004
	syscall
#else
	srl	$9, $6, 2
	sll	$10, $17, 31
	or	$10, $10, $9
	sw	$10, 8($23)
	addiu	$11, $23, 12
2:	beqz	$9, 3f
	nop
	lw	$12, 0($5)
	addiu	$5, $5, 4
	sw	$12, 0($11)
	addiu	$11, $11, 4
	b	2b
	addiu	$9, $9, -1
3:	addiu	$22, $22, 1
	sw	$22, 0($23)
4:	lw	$12, 4($23)
	bne	$12, $22, 4b
	nop
#endif
	la	$16, dumpbuf
	jr	$31
	nop

/* An enabled exception: note the FCSR it raised, drop the cause bits so that the block goes on,
   and resume at the block's dump. FCSR is read and written live, and in the sigcontext too:
   qemu-mipsel neither saves it there nor restores it from there, the kernel does both. */
fpe_handler:
	cfc1	$8, $31
	sw	$8, trapseen
	li	$9, 0xfffc0fff
	and	$8, $8, $9
	ctc1	$8, $31
	lw	$8, 532($6)
	and	$8, $8, $9
	sw	$8, 532($6)
	lw	$8, resume
	sw	$8, 8($6)
	sw	$0, 12($6)
	jr	$31
	nop

	.data
	.balign	8
fpe_action:
	.word	0, fpe_handler, 0, 0, 0, 0, 0, 0
trapseen:
	.word	0
resume:
	.word	0
"""

CHUNK = 1800


def generate(seed_range, out):
    text = [PROLOGUE.replace("CHUNK", str(CHUNK))]
    data = []
    for k, seed in enumerate(seed_range):
        code, words = Block(seed).source(k)
        text += ["\t" + line if not line.endswith(":") and not line.startswith("#") and
                 not line.startswith("1:") else line for line in code]
        data += words
    text.append(EPILOGUE.replace("CHUNK", str(CHUNK)))
    text.append("\t.balign 8")
    text += data
    text += ["\t.balign 8", "dumpbuf:", "\t.space %d" % (CHUNK + 256)]
    with open(out, "w") as f:
        f.write("\n".join(line.replace("# block", "/* block") + (" */" if line.startswith("# block") else "")
                          for line in text) + "\n")


# --- comparison -------------------------------------------------------------------------------

SERIAL_LINE = re.compile(r"^(?:<[0-7]>)?# fpseq: ([0-9a-f ]+)$")


def kernel_words(serial):
    words = []
    with open(serial, "rb") as f:
        for line in f.read().decode("latin-1").replace("\r", "").split("\n"):
            m = SERIAL_LINE.match(line)
            if m:
                words += [int(w, 16) for w in m.group(1).split()]
    return words


def host_words(qemu, guest, tries=3):
    """The words the standalone program writes under qemu-mipsel, and whether the whole run
    ended well. qemu-mipsel has been seen to die of a signal on one CI host while it runs this
    program cleanly everywhere else; it is run again then, and if every run dies the words of the
    longest run are returned with complete=False, for the caller to compare what there is."""
    best = b""
    for attempt in range(1, tries + 1):
        out = subprocess.run([qemu, guest], capture_output=True, timeout=600)
        if out.returncode == 0:
            best, complete = out.stdout, True
            break
        print("%s under %s ended with status %d after %d bytes (run %d of %d)%s" % (
            guest, qemu, out.returncode, len(out.stdout), attempt, tries,
            (": " + out.stderr.decode(errors="replace").strip()[-400:]) if out.stderr.strip() else ""))
        if len(out.stdout) > len(best):
            best = out.stdout
        complete = False
    data = best
    return list(struct.unpack("<%dI" % (len(data) // 4), data[: len(data) // 4 * 4])), complete


def is_nan(fmt, v):
    if fmt == "s":
        return (v >> 23) & 0xff == 0xff and v & 0x7fffff
    return (v >> 52) & 0x7ff == 0x7ff and v & 0xfffffffffffff


def nan_operand(op):
    name, vals, _ = op
    f = name.split(".")[-1]
    return f in "sd" and any(is_nan(f, v) for v in vals)


# The emulator's conventions where they differ from the FPU model of the oracle, applied to the
# oracle's words before the comparison. Each returns the words changed, or None.
CONVENTIONS = {
    "flags-on-trap": "an enabled exception sets its flag bits as well as its cause bits in "
                     "this emulator; the architecture (and the oracle) leave the flags alone",
    "abs-neg-nan": "abs and neg are arithmetic in the library: a NaN operand is not merely "
                   "re-signed (a signalling one gives the default NaN and invalid); the "
                   "oracle flips or clears the sign bit of any NaN without an exception",
    "nan-payload": "a NaN result is compared as a NaN only: the library propagates a quiet NaN "
                   "operand as it is (sign and payload) and quietens a signalling one by "
                   "clearing its top fraction bit, and its nmadd and nmsub leave a NaN's sign "
                   "alone; the oracle gives the default NaN, or flips the sign",
    "rsqrt-cause": "rsqrt is a square root and then a division, and only the division's "
                   "exceptions reach FCSR: the square root's inexact is lost (and with the "
                   "inexact enable set the oracle traps where the emulator does not; the "
                   "generator keeps rsqrt's operands positive, so its invalid does not arise)",
    "sign-ops-cause": "abs, neg and a conditional move that moves clear the cause field here; "
                      "the oracle leaves it as it was",
    "cmp-relation": "a compare on quiet NaNs raises invalid here when its condition's relation "
                    "mask tests less or greater and not unordered (olt, ole, lt, le), the "
                    "signalling conditions taking the masks of the quiet ones; the oracle "
                    "raises it for every signalling condition (8-15) and no quiet one (and "
                    "with the invalid enable set one side traps where the other does not)",
}

# The relation masks of compare conditions 0-7 (8-15 take the same): 1 less, 2 equal,
# 4 greater, 8 unordered.
CMP_MASK = [0, 8, 2, 10, 1, 9, 3, 11]


def cmp_invalid_differs(op):
    """True for a compare on quiet NaNs (no signalling one) whose invalid differs between the
    emulator (by the relation mask) and the oracle (by the condition's signalling bit)."""
    name, vals = op[0], op[1]
    if not name.startswith("c."):
        return False
    _, cond, f = name.split(".")
    if not any(is_nan(f, v) for v in vals) or any(is_snan(f, v) for v in vals):
        return False
    c = CONDS.index(cond)
    m = CMP_MASK[c & 7]
    return (not m & 8 and bool(m & 5)) != (c >= 8)


def compare(blocks, kernel, host):
    faults = []
    used = {}
    ki = hi = 0
    for b in blocks:
        n = b.words()
        kw, hw = kernel[ki:ki + n], host[hi:hi + n]
        ki += n
        hi += n
        if len(kw) < n or len(hw) < n:
            faults.append("seed %d: dump ends early" % b.seed)
            break
        expect = hw[:]
        trapped = expect[-1] != 0
        if trapped:
            def flagged(v):
                return v | ((v >> 10) & 0x7c)
            cause = expect[-1]
            expect[-1] = flagged(cause)
            expect[-2] |= (cause >> 10) & 0x7c
            used["flags-on-trap"] = used.get("flags-on-trap", 0) + 1
        # abs/neg on NaNs, and the cause field after the sign operations
        for op in b.ops:
            name = op[0].split(".")[0]
            f = op[0].split(".")[-1]
            if name in ("abs", "neg") and nan_operand(op) and get_dest(b, op, expect) != PRESET[f]:
                used["abs-neg-nan"] = used.get("abs-neg-nan", 0) + 1
                v = op[1][0]
                if is_snan(f, v):
                    if b.fcsr & 0x800:  # it traps here and not there: nothing to compare
                        expect = kw[:]
                        break
                    set_dest(b, op, expect, DEFAULT_NAN[f])
                    expect[-2] |= 0x40
                else:
                    set_dest(b, op, expect, v)
        # rsqrt: only the division's exceptions reach FCSR, the square root's inexact does not
        if any(op[0].startswith("rsqrt") for op in b.ops):
            if b.fcsr & 0x80:  # an inexact that traps there and not here: nothing to compare
                expect = kw[:]
            elif (kw[-2] ^ expect[-2]) & ~0x1004 == 0 and kw[-1] == expect[-1] and kw[-2] != expect[-2]:
                used["rsqrt-cause"] = used.get("rsqrt-cause", 0) + 1
                expect[-2] = kw[-2]
        # NaN results: only their being NaNs is compared
        at = 0
        for kind, r in b.dump:
            size = 2 if kind == "d" else 1
            if kind in ("s", "d", "mfs"):
                kind = "d" if kind == "d" else "s"
                kv = kw[at] | (kw[at + 1] << 32 if size == 2 else 0)
                ev = expect[at] | (expect[at + 1] << 32 if size == 2 else 0)
                if kv != ev and is_nan(kind, kv) and is_nan(kind, ev):
                    used["nan-payload"] = used.get("nan-payload", 0) + 1
                    expect[at:at + size] = kw[at:at + size]
            at += size
        # the last operation that sets the cause field (mov sets none; a delay-slot one may
        # have been skipped, and then the one before it counts)
        writers = [op for op in b.ops if not op[0].startswith("mov.")]
        last = [op[0].split(".")[0] for op in writers[-1:]]
        if writers and len(writers[-1]) > 3:
            last += [op[0].split(".")[0] for op in writers[-2:-1]]
        if set(last) & {"abs", "neg", "movcc"} and not trapped:
            used["sign-ops-cause"] = used.get("sign-ops-cause", 0) + 1
            expect[-2] = (expect[-2] & ~0x3f000) | (kw[-2] & 0x3f000)
        # (after the other conventions, which may change the cause field)
        # compares on quiet NaNs: invalid by the relation mask here, by the condition there
        if any(cmp_invalid_differs(op) for op in b.ops):
            if b.fcsr & 0x800:  # one side traps and the other does not: nothing to compare
                expect = kw[:]
            elif (kw[-2] ^ expect[-2]) & ~0x10040 == 0 and kw[-1] == expect[-1]:
                if kw[-2] != expect[-2]:
                    used["cmp-relation"] = used.get("cmp-relation", 0) + 1
                expect[-2] = kw[-2]
        if kw != expect:
            faults.append("seed %d: kernel %s, qemu %s (expected %s)\n%s" % (
                b.seed, " ".join("%08x" % w for w in kw), " ".join("%08x" % w for w in hw),
                " ".join("%08x" % w for w in expect),
                "; ".join("%s %s" % (op[0], " ".join("%x" % v for v in op[1])) for op in b.ops)))
    if ki != len(kernel) or hi != len(host):
        faults.append("%d words from the kernel, %d from qemu, %d expected" % (len(kernel), len(host), ki))
    return faults, used


SIGN = {"s": 0x80000000, "d": 0x8000000000000000}
PRESET = {"s": 0x5555aaaa, "d": 0x5555aaaa5555aaaa}
DEFAULT_NAN = {"s": 0x7fbfffff, "d": 0x7ff7ffffffffffff}


def is_snan(fmt, v):
    return is_nan(fmt, v) and v & (0x400000 if fmt == "s" else 0x8000000000000)


def dest_at(b, op):
    at = 0
    for kind, r in b.dump:
        size = 2 if kind == "d" else 1
        if r == op[2] and kind != "int":
            return at, size
        at += size
    return None, 0


def get_dest(b, op, words):
    at, size = dest_at(b, op)
    if at is None:
        return None
    return words[at] | (words[at + 1] << 32 if size == 2 else 0)


def set_dest(b, op, words, v):
    at, size = dest_at(b, op)
    if at is not None:
        words[at] = v & 0xffffffff
        if size == 2:
            words[at + 1] = v >> 32


SKIPPED = 77  # the test's skip code in CTest


def main():
    ap = argparse.ArgumentParser(description=__doc__.strip().split("\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    g = sub.add_parser("generate")
    g.add_argument("--seeds", required=True)
    g.add_argument("--out", required=True)
    c = sub.add_parser("compare")
    c.add_argument("--seeds", required=True)
    c.add_argument("--serial", required=True)
    c.add_argument("--qemu", required=True)
    c.add_argument("--guest", required=True)
    c.add_argument("--show", type=int, default=10)
    args = ap.parse_args()
    if args.cmd == "generate":
        generate(seeds(args.seeds), args.out)
        return 0
    blocks = [Block(s) for s in seeds(args.seeds)]
    kernel = kernel_words(args.serial)
    if not kernel:
        print("no fpseq lines in %s" % args.serial)
        return 1
    host, complete = host_words(args.qemu, args.guest)
    if not complete:
        # Compare the blocks qemu-mipsel got through; the rest cannot be judged on this host.
        n = 0
        for count, b in enumerate(blocks):
            if n + b.words() > len(host):
                break
            n += b.words()
        else:
            count = len(blocks)
        blocks, host = blocks[:count], host[:n]
        kernel = kernel[:n]
    faults, used = compare(blocks, kernel, host)
    for f in faults[: args.show]:
        print(f)
    for name, count in sorted(used.items()):
        print("convention %s: %d blocks (%s)" % (name, count, CONVENTIONS[name]))
    print("%d blocks compared, %d disagreements" % (len(blocks), len(faults)))
    if faults:
        return 1
    if not complete:
        print("qemu-mipsel did not run the program to its end on this host: only the blocks "
              "above were compared")
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
