"""Seeded generator of random MIPS II integer instruction sequences.

Each sequence is self-contained assembly: it sets every register it uses and HI/LO, runs a random
body over its own 64-byte data buffer, then stores the registers and calls `dump_record` (provided
by the wrapper). The same body object is linked into a user program for qemu-mipsel and into a
bare-metal program for the emulator, so both execute the very same machine code.

Nothing in the output depends on where the program is linked: the buffer's base register is only
used as a base, and every register that receives an address (a link register, a jump target) is
reduced to a link-independent value before the sequence continues.
"""

import random

BODY_REGS = [r for r in range(1, 32) if r not in (26, 27, 28, 29)]   # no k0/k1/gp/sp
DUMP_REGS = BODY_REGS                                                 # what dump_record prints
BUF_BYTES = 64

R3_OPS = ["addu", "subu", "and", "or", "xor", "nor", "slt", "sltu"]
SHIFTV_OPS = ["sllv", "srlv", "srav"]
SHIFT_OPS = ["sll", "srl", "sra"]
IMM_SIGNED = ["addiu", "slti", "sltiu"]
IMM_UNSIGNED = ["andi", "ori", "xori"]
LOADS = [("lb", 1), ("lbu", 1), ("lh", 2), ("lhu", 2), ("lw", 4), ("lwl", 1), ("lwr", 1)]
STORES = [("sb", 1), ("sh", 2), ("sw", 4), ("swl", 1), ("swr", 1)]
BRANCH2 = ["beq", "bne"]
BRANCH1 = ["blez", "bgtz", "bltz", "bgez"]
LINK_BRANCHES = ["bltzal", "bgezal", "bltzall", "bgezall"]

INTERESTING = [0, 1, 2, 0xFFFFFFFF, 0xFFFFFFFE, 0x7FFFFFFF, 0x80000000, 0x80000001, 0x0000FFFF,
               0x00008000, 0x00007FFF, 0xFFFF8000, 0xFFFF7FFF, 0x00010000, 31, 32, 33]
INTERESTING_IMM = [0, 1, -1, 0x7FFF, -0x8000, 31, 32, -32]


class Sequence:
    """One generated sequence: `text` is its assembly, `buf` its buffer's initial bytes."""

    def __init__(self, seed, items=60):
        self.seed = seed
        self.r = random.Random(seed)
        self.n = 0            # label counter
        self.out = []
        self.base = self.r.choice([r for r in BODY_REGS if r != 31])
        self.buf = bytes(self.r.getrandbits(8) for _ in range(BUF_BYTES))
        self._generate(items)
        self.text = "\n".join(self.out) + "\n"

    # --- helpers ---------------------------------------------------------------------------
    def label(self, what):
        self.n += 1
        return f"L{self.seed}_{what}{self.n}"

    def value(self):
        r = self.r
        if r.random() < 0.4:
            return r.choice(INTERESTING)
        if r.random() < 0.3:
            return r.getrandbits(16) | (0xFFFF0000 if r.random() < 0.5 else 0)
        return r.getrandbits(32)

    def simm(self):
        return self.r.choice(INTERESTING_IMM) if self.r.random() < 0.3 else self.r.randint(-0x8000, 0x7FFF)

    def uimm(self):
        return self.r.choice([0, 0xFFFF, 0x8000, 1]) if self.r.random() < 0.3 else self.r.getrandbits(16)

    def reg(self, avoid=()):
        """A register the body may read and write: never $0, the buffer base or `avoid`."""
        return self.r.choice([x for x in BODY_REGS if x != self.base and x not in avoid])

    def src(self, avoid=()):
        return 0 if self.r.random() < 0.06 else self.reg(avoid)

    def dst(self, avoid=()):
        return 0 if self.r.random() < 0.03 else self.reg(avoid)

    def li(self, reg, value):
        self.out.append(f"\tli\t${reg}, 0x{value & 0xFFFFFFFF:08x}")

    def la(self, reg, label):
        self.out.append(f"\tlui\t${reg}, %hi({label})")
        self.out.append(f"\taddiu\t${reg}, ${reg}, %lo({label})")

    def mem_offset(self, width):
        lo, hi = -BUF_BYTES // 2, BUF_BYTES // 2 - width
        return self.r.randrange(lo // width, hi // width + 1) * width if width > 1 \
            else self.r.randint(lo, hi + width - 1)

    # --- one instruction that neither branches, traps nor touches HI/LO ----------------------
    def simple(self, avoid=()):
        r = self.r
        d, s, t = self.dst(avoid), self.src(avoid), self.src(avoid)
        forms = [
            (25, lambda: f"\t{r.choice(R3_OPS)}\t${d}, ${s}, ${t}"),
            (10, lambda: f"\t{r.choice(SHIFTV_OPS)}\t${d}, ${t}, ${s}"),
            (10, lambda: f"\t{r.choice(SHIFT_OPS)}\t${d}, ${t}, {r.randint(0, 31)}"),
            (10, lambda: f"\t{r.choice(IMM_SIGNED)}\t${d}, ${s}, {self.simm()}"),
            (8, lambda: f"\t{r.choice(IMM_UNSIGNED)}\t${d}, ${s}, 0x{self.uimm():x}"),
            (4, lambda: f"\tlui\t${d}, 0x{self.uimm():x}"),
            (16, lambda: self.memory(LOADS, d)),
            (15, lambda: self.memory(STORES, t)),
            (2, lambda: r.choice(["\tsync", "\tnop"])),
        ]
        weights, makers = zip(*forms)
        return r.choices(makers, weights)[0]()

    def memory(self, table, reg):
        op, width = self.r.choice(table)
        return f"\t{op}\t${reg}, {self.mem_offset(width)}(${self.base})"

    # --- items -------------------------------------------------------------------------------
    def item_simple(self):
        self.out.append(self.simple())

    def item_trapping_alu(self):
        # add/addi/sub on halved operands cannot overflow, so neither side traps.
        a, b = self.dst(), self.dst()
        self.out.append(f"\tsra\t${a}, ${self.src()}, 1")
        self.out.append(f"\tsra\t${b}, ${self.src()}, 1")
        op = self.r.choice(["add", "sub", "addi"])
        if op == "addi":
            self.out.append(f"\taddi\t${self.dst()}, ${a}, {self.simm()}")
        else:
            self.out.append(f"\t{op}\t${self.dst()}, ${a}, ${b}")

    def hilo_write(self, line):
        # Two instructions since the last mfhi/mflo, as the architecture requires.
        self.out += ["\tnop", "\tnop", line]

    def item_muldiv(self):
        op = self.r.choice(["mult", "multu", "div", "divu"])
        prefix = "$0, " if op.startswith("div") else ""
        self.hilo_write(f"\t{op}\t{prefix}${self.src()}, ${self.src()}")
        if self.r.random() < 0.6:   # read a half back now, before later writes hide it
            self.item_mfhilo()

    def item_div_edge(self):
        op = self.r.choice(["div", "divu"])
        if self.r.random() < 0.5:                      # divide by zero
            self.hilo_write(f"\t{op}\t$0, ${self.src()}, $0")
        else:                                          # INT_MIN / -1 (and its unsigned twin)
            a = self.reg()
            b = self.reg(avoid=(a,))
            self.li(a, 0x80000000)
            self.li(b, 0xFFFFFFFF)
            self.hilo_write(f"\t{op}\t$0, ${a}, ${b}")

    def item_mfhilo(self):
        self.out.append(f"\t{self.r.choice(['mfhi', 'mflo'])}\t${self.dst()}")

    def item_mthilo(self):
        self.hilo_write(f"\tmthi\t${self.src()}")
        self.out.append(f"\tmtlo\t${self.src()}")

    def branch_condition(self, likely):
        r = self.r
        if r.random() < 0.5:
            s = self.src()
            t = s if r.random() < 0.3 else self.src()
            return f"\t{r.choice(BRANCH2)}{'l' if likely else ''}\t${s}, ${t}, "
        return f"\t{r.choice(BRANCH1)}{'l' if likely else ''}\t${self.src()}, "

    def item_branch(self, pending, index, likely=False, jump=False):
        target = self.label("f")
        skip = self.r.randint(0, 3)
        pending.setdefault(index + 1 + skip, []).append(target)
        self.out.append("\tj\t" + target if jump else self.branch_condition(likely) + target)
        self.out.append(self.simple())

    def item_jr(self):
        t = self.reg()
        target = self.label("jr")
        self.la(t, target)
        self.out.append(f"\tjr\t${t}")
        self.out.append(self.simple(avoid=(t,)))
        self.out += [self.simple() for _ in range(self.r.randint(1, 3))]
        self.out.append(f"{target}:")
        self.li(t, self.value())

    def item_call(self):
        """A call and its return; afterwards the link register holds (link - return address)."""
        r = self.r
        kind = r.choice(["jal", "jalr", "jalr", "regimm"])
        sub, ret, after = self.label("sub"), self.label("ret"), self.label("after")
        target = None
        if kind == "jal":
            link = 31
            call = [f"\tjal\t{sub}"]
        elif kind == "jalr":
            link = self.reg()
            target = self.reg(avoid=(link,))
            self.la(target, sub)
            call = [f"\tjalr\t${link}, ${target}" if link != 31 or r.random() < 0.5 else f"\tjalr\t${target}"]
        else:
            link = 31
            call = [f"\t{r.choice(LINK_BRANCHES)}\t${self.src(avoid=(31,))}, {sub}"]
        tainted = (link,) if target is None else (link, target)
        self.out += call
        self.out.append(self.simple(avoid=tainted))
        self.out.append(f"{ret}:")
        self.out.append(f"\tb\t{after}")
        self.out.append(self.simple(avoid=tainted))
        self.out.append(f"{sub}:")
        self.out += [self.simple(avoid=tainted) for _ in range(r.randint(0, 3))]
        self.out.append(f"\tjr\t${link}")
        self.out.append(self.simple(avoid=tainted))
        self.out.append(f"{after}:")
        tmp = self.reg(avoid=tainted)
        self.la(tmp, ret)
        self.out.append(f"\tsubu\t${link}, ${link}, ${tmp}")
        self.li(tmp, self.value())
        if target is not None:
            self.li(target, self.value())

    def item_loop(self):
        r = self.r
        c = self.reg()
        top = self.label("loop")
        self.li(c, r.randint(1, 4))
        self.out.append(f"{top}:")
        self.out += [self.simple(avoid=(c,)) for _ in range(r.randint(1, 4))]
        self.out.append(f"\taddiu\t${c}, ${c}, -1")
        br = r.choice(["bgtz", "bgtzl", "bne", "bnel"])
        self.out.append(f"\t{br}\t${c}, {'$0, ' if br.startswith('bne') else ''}{top}")
        self.out.append(self.simple(avoid=(c,)))

    def _generate(self, items):
        r = self.r
        self.li(1, self.value())
        self.out.append("\tmthi\t$1")
        self.li(1, self.value())
        self.out.append("\tmtlo\t$1")
        for reg in BODY_REGS:
            if reg != self.base:
                self.li(reg, self.value())
        self.la(self.base, f"buf_{self.seed}+{BUF_BYTES // 2}")
        pending = {}
        table = [(self.item_simple, 50), (self.item_trapping_alu, 5), (self.item_muldiv, 6),
                 (self.item_div_edge, 2), (self.item_mfhilo, 5), (self.item_mthilo, 2),
                 (lambda: self.item_branch(pending, i), 8),
                 (lambda: self.item_branch(pending, i, likely=True), 5),
                 (lambda: self.item_branch(pending, i, jump=True), 1),
                 (self.item_jr, 1), (self.item_call, 4), (self.item_loop, 2)]
        funcs, weights = zip(*table)
        for i in range(items):
            for lab in pending.pop(i, []):
                self.out.append(f"{lab}:")
            r.choices(funcs, weights)[0]()
        for i in sorted(pending):
            for lab in pending[i]:
                self.out.append(f"{lab}:")
        # Epilogue: the base register's value is an address; store a fixed value in its place.
        self.out.append(f"\tmove\t${self.base}, $0")
        self.out.append("\tlui\t$26, %hi(save_area)")
        self.out.append("\taddiu\t$26, $26, %lo(save_area)")
        for reg in DUMP_REGS:
            self.out.append(f"\tsw\t${reg}, {4 * reg}($26)")
        self.out += ["\tmfhi\t$27", "\tsw\t$27, 128($26)", "\tmflo\t$27", "\tsw\t$27, 132($26)"]
        self.out.append(f"\tlui\t$27, %hi(buf_{self.seed})")
        self.out.append(f"\taddiu\t$27, $27, %lo(buf_{self.seed})")
        self.out.append("\tsw\t$27, 136($26)")
        self.li(27, self.seed)
        self.out += ["\tsw\t$27, 140($26)", "\tjal\tdump_record", "\tnop"]


def program(seeds, items=60):
    """The assembly of one body object holding the sequences of `seeds`, run one after another."""
    seqs = [Sequence(s, items) for s in seeds]
    parts = ["# generated by gen.py; do not edit", "\t.set\tnoreorder", "\t.set\tnoat",
             "\t.text", "\t.globl\tbody_start", "body_start:"]
    for s in seqs:
        parts.append(f"# --- seed {s.seed} (buffer base ${s.base})")
        parts.append(s.text)
    parts += ["\tj\tbody_end", "\tnop", "\t.data"]
    for s in seqs:
        parts.append("\t.align\t4")
        parts.append(f"buf_{s.seed}:")
        for k in range(0, BUF_BYTES, 16):
            parts.append("\t.byte\t" + ", ".join(f"0x{b:02x}" for b in s.buf[k:k + 16]))
    return "\n".join(parts) + "\n", seqs
