#!/usr/bin/env python3
"""Post-link check of a kernel image.

Refuses (exit status 1, one line per fault on standard error):
  - a word of an executable section that is not a MIPS II instruction the device has: MIPS III
    and later operations, LL/SC, multiply-add and the other SPECIAL2/SPECIAL3 operations,
    conditional moves, coprocessor 1/2/3 instructions (the kernel has no FPU), and CP0
    operations other than mfc0, mtc0, tlbr, tlbwi, tlbwr, tlbp, eret and cache;
  - an exception table (__ex_table) whose {fault address, continuation} pairs are not sorted
    by fault address, or whose addresses lie outside the code;
  - a RAM-disk image (_binary_ramdisk_gz_start .. _binary_ramdisk_gz_end) that is not
    page-aligned and page-padded, is not a sound gzip stream (gzip -t), or does not unpack to
    a clean ext2 filesystem (e2fsck -fn).

    check_image.py [--damaged-ramdisk] IMAGE.elf

--damaged-ramdisk: the image is a test build whose built-in RAM-disk image is damaged on
purpose; its placement is still checked, its contents are not.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

PAGE = 4096
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR = 0x1, 0x2, 0x4
SHT_PROGBITS, SHT_SYMTAB, SHT_NOBITS = 1, 2, 8


class BadImage(Exception):
    pass


# ---------------------------------------------------------------------------- ELF reading
class Section:
    def __init__(self, name, type_, flags, addr, offset, size, data):
        self.name, self.type, self.flags = name, type_, flags
        self.addr, self.offset, self.size, self.data = addr, offset, size, data

    def contains(self, addr, length=1):
        return self.addr <= addr and addr + length <= self.addr + self.size


def read_elf(path):
    with open(path, "rb") as f:
        blob = f.read()
    if len(blob) < 52 or blob[:4] != b"\x7fELF":
        raise BadImage("not an ELF file")
    if blob[4] != 1 or blob[5] != 1:
        raise BadImage("not a 32-bit little-endian ELF file")
    (e_type, e_machine, _, _, _, e_shoff, _, _, _, _, e_shentsize, e_shnum,
     e_shstrndx) = struct.unpack_from("<HHIIIIIHHHHHH", blob, 16)
    if e_machine != 8:
        raise BadImage("not a MIPS ELF file")
    if e_shoff == 0 or e_shnum == 0:
        raise BadImage("no section headers")
    raw = []
    for i in range(e_shnum):
        raw.append(struct.unpack_from("<IIIIIIIIII", blob, e_shoff + i * e_shentsize))
    strtab = raw[e_shstrndx]
    names = blob[strtab[4]:strtab[4] + strtab[5]]

    def name_at(off):
        return names[off:names.index(b"\0", off)].decode()

    sections = []
    for (nm, typ, flags, addr, off, size, link, _, _, entsize) in raw:
        data = b"" if typ == SHT_NOBITS else blob[off:off + size]
        sec = Section(name_at(nm), typ, flags, addr, off, size, data)
        sec.link, sec.entsize = link, entsize
        sections.append(sec)
    return sections


def read_symbols(sections):
    """{name: (value, section index)} of the symbol table."""
    symbols = {}
    for sec in sections:
        if sec.type != SHT_SYMTAB:
            continue
        strs = sections[sec.link].data
        for i in range(0, len(sec.data), 16):
            st_name, value, _, _, _, shndx = struct.unpack_from("<IIIBBH", sec.data, i)
            if st_name:
                name = strs[st_name:strs.index(b"\0", st_name)].decode()
                symbols[name] = (value, shndx)
    return symbols


# ------------------------------------------------------------------- instruction decoding
# Opcodes (bits 31-26) that are MIPS II instructions in every form; the others are decoded
# further below or refused.
PLAIN_OPCODES = {
    2: "j", 3: "jal", 4: "beq", 5: "bne", 8: "addi", 9: "addiu", 10: "slti", 11: "sltiu",
    12: "andi", 13: "ori", 14: "xori", 20: "beql", 21: "bnel", 32: "lb", 33: "lh",
    34: "lwl", 35: "lw", 36: "lbu", 37: "lhu", 38: "lwr", 40: "sb", 41: "sh", 42: "swl",
    43: "sw", 46: "swr", 47: "cache",
}
REFUSED_OPCODES = {
    17: "coprocessor 1 operation (no FPU)", 18: "coprocessor 2 operation",
    19: "coprocessor 3 / COP1X operation",
    24: "daddi (MIPS III)", 25: "daddiu (MIPS III)", 26: "ldl (MIPS III)", 27: "ldr (MIPS III)",
    28: "SPECIAL2 operation (mul, madd, clz ...: MIPS32)", 29: "jalx", 30: "MSA operation",
    31: "SPECIAL3 operation (ext, ins, rdhwr ...: MIPS32r2)", 39: "lwu (MIPS III)",
    44: "sdl (MIPS III)", 45: "sdr (MIPS III)", 48: "ll (the VR41xx has no LL/SC)",
    49: "lwc1 (no FPU)", 50: "lwc2", 51: "pref (MIPS IV)", 52: "lld (MIPS III)",
    53: "ldc1 (no FPU)", 54: "ldc2", 55: "ld (MIPS III)", 56: "sc (the VR41xx has no LL/SC)",
    57: "swc1 (no FPU)", 58: "swc2", 59: "reserved opcode 59", 60: "scd (MIPS III)",
    61: "sdc1 (no FPU)", 62: "sdc2", 63: "sd (MIPS III)",
}
# SPECIAL (opcode 0) functions of MIPS II, with the fields that must be zero.
RS, RT, RD, SA = "rs", "rt", "rd", "sa"
SPECIAL_OK = {
    0: ("sll", {RS}), 2: ("srl", {RS}), 3: ("sra", {RS}),
    4: ("sllv", {SA}), 6: ("srlv", {SA}), 7: ("srav", {SA}),
    8: ("jr", {RT, RD, SA}), 9: ("jalr", {RT, SA}),
    12: ("syscall", set()), 13: ("break", set()), 15: ("sync", {RS, RT, RD}),
    16: ("mfhi", {RS, RT, SA}), 17: ("mthi", {RT, RD, SA}),
    18: ("mflo", {RS, RT, SA}), 19: ("mtlo", {RT, RD, SA}),
    24: ("mult", {RD, SA}), 25: ("multu", {RD, SA}), 26: ("div", {RD, SA}),
    27: ("divu", {RD, SA}),
    32: ("add", {SA}), 33: ("addu", {SA}), 34: ("sub", {SA}), 35: ("subu", {SA}),
    36: ("and", {SA}), 37: ("or", {SA}), 38: ("xor", {SA}), 39: ("nor", {SA}),
    42: ("slt", {SA}), 43: ("sltu", {SA}),
    48: ("tge", set()), 49: ("tgeu", set()), 50: ("tlt", set()), 51: ("tltu", set()),
    52: ("teq", set()), 54: ("tne", set()),
}
SPECIAL_NAMES = {
    1: "movf/movt (MIPS IV)", 10: "movz (MIPS IV)", 11: "movn (MIPS IV)",
    20: "dsllv (MIPS III)", 22: "dsrlv (MIPS III)", 23: "dsrav (MIPS III)",
    28: "dmult (MIPS III)", 29: "dmultu (MIPS III)", 30: "ddiv (MIPS III)",
    31: "ddivu (MIPS III)", 44: "dadd (MIPS III)", 45: "daddu (MIPS III)",
    46: "dsub (MIPS III)", 47: "dsubu (MIPS III)", 56: "dsll (MIPS III)",
    58: "dsrl (MIPS III)", 59: "dsra (MIPS III)", 60: "dsll32 (MIPS III)",
    62: "dsrl32 (MIPS III)", 63: "dsra32 (MIPS III)",
}
# sll $0, $0, n: superscalar no-ops and hazard barriers of later architectures.
SLL_HINTS = {1: "ssnop (MIPS32)", 3: "ehb (MIPS32r2)", 5: "pause (MIPS32r2)"}
REGIMM_OK = {0: "bltz", 1: "bgez", 2: "bltzl", 3: "bgezl", 8: "tgei", 9: "tgeiu", 10: "tlti",
             11: "tltiu", 12: "teqi", 14: "tnei", 16: "bltzal", 17: "bgezal",
             18: "bltzall", 19: "bgezall"}
COP0_CO_OK = {1: "tlbr", 2: "tlbwi", 6: "tlbwr", 8: "tlbp", 24: "eret"}


def refusal(word):
    """None for an instruction the device runs, else why it is refused."""
    op = word >> 26
    rs, rt, rd, sa, funct = (word >> 21) & 31, (word >> 16) & 31, (word >> 11) & 31, \
        (word >> 6) & 31, word & 63
    fields = {RS: rs, RT: rt, RD: rd, SA: sa}
    if op in PLAIN_OPCODES:
        return None
    if op in REFUSED_OPCODES:
        return REFUSED_OPCODES[op]
    if op == 0:
        if funct in SPECIAL_OK:
            name, zero = SPECIAL_OK[funct]
            if funct == 0 and rd == 0 and rt == 0 and sa in SLL_HINTS:
                return SLL_HINTS[sa]
            nonzero = sorted(f for f in zero if fields[f])
            if nonzero:
                extra = {2: "rotr (MIPS32r2)", 6: "rotrv (MIPS32r2)", 8: "jr.hb (MIPS32r2)",
                         9: "jalr.hb (MIPS32r2)"}.get(funct)
                return extra or "%s with nonzero %s field" % (name, "/".join(nonzero))
            return None
        return SPECIAL_NAMES.get(funct, "reserved SPECIAL function %d" % funct)
    if op == 1:
        return None if rt in REGIMM_OK else "reserved REGIMM operation %d" % rt
    if op in (6, 7, 22, 23):  # blez, bgtz, blezl, bgtzl
        return None if rt == 0 else "branch with nonzero rt field"
    if op == 15:  # lui
        return None if rs == 0 else "lui with nonzero rs field"
    if op == 16:  # COP0
        if rs in (0, 4):  # mfc0, mtc0
            if word & 0x7ff:
                return "mfc0/mtc0 with a select field (MIPS32)"
            return None
        if rs & 0x10:
            if word & 0x01ffffc0:
                return "CP0 operation with nonzero code field"
            if funct in COP0_CO_OK:
                return None
            return {32: "wait (MIPS III)", 31: "deret (EJTAG)"}.get(
                funct, "CP0 operation %d the device lacks" % funct)
        return {1: "dmfc0 (MIPS III)", 5: "dmtc0 (MIPS III)", 11: "di/ei (MIPS32r2)",
                10: "rdpgpr (MIPS32r2)", 14: "wrpgpr (MIPS32r2)"}.get(
            rs, "CP0 move %d the device lacks" % rs)
    return "reserved opcode %d" % op


def check_code(sections, faults):
    for sec in sections:
        if not (sec.flags & SHF_EXECINSTR) or sec.type != SHT_PROGBITS:
            continue
        data = sec.data[:len(sec.data) & ~3]
        for i, (word,) in enumerate(struct.iter_unpack("<I", data)):
            why = refusal(word)
            if why:
                faults.append("%s 0x%08x: 0x%08x is not an instruction of the device: %s"
                              % (sec.name, sec.addr + 4 * i, word, why))


# -------------------------------------------------------------------- exception table
def check_ex_table(sections, faults):
    code = [s for s in sections if s.flags & SHF_EXECINSTR]
    for sec in sections:
        if sec.name != "__ex_table":
            continue
        if sec.size % 8:
            faults.append("__ex_table: size %d is not a whole number of pairs" % sec.size)
            return
        pairs = list(struct.iter_unpack("<II", sec.data))
        for i, (insn, fixup) in enumerate(pairs):
            for what, addr in (("faulting instruction", insn), ("continuation", fixup)):
                if not any(c.contains(addr, 4) for c in code):
                    faults.append("__ex_table entry %d: %s 0x%08x is not in the code"
                                  % (i, what, addr))
            if i and pairs[i - 1][0] > insn:
                faults.append("__ex_table is not sorted: entry %d (0x%08x) follows 0x%08x"
                              % (i, insn, pairs[i - 1][0]))


# ------------------------------------------------------------------- RAM-disk image
def find_tool(name):
    path = os.environ.get("PATH", "") + os.pathsep + "/sbin:/usr/sbin"
    tool = shutil.which(name, path=path)
    if not tool:
        raise BadImage("the check needs '%s' (Debian packages gzip, e2fsprogs)" % name)
    return tool


def run_tool(argv, what, faults):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        out = r.stdout.decode(errors="replace").strip().splitlines()
        faults.append("RAM-disk image: %s failed (status %d)%s" % (
            what, r.returncode, (": " + " / ".join(out[-4:])) if out else ""))
        return False
    return True


def check_ramdisk(sections, symbols, faults, contents=True):
    names = ("_binary_ramdisk_gz_start", "_binary_ramdisk_gz_end")
    missing = [n for n in names if n not in symbols]
    if missing:
        faults.append("RAM-disk image: symbol %s missing" % " and ".join(missing))
        return
    (start, shndx), (end, _) = symbols[names[0]], symbols[names[1]]
    if shndx >= len(sections):
        faults.append("RAM-disk image: _binary_ramdisk_gz_start is not in a section")
        return
    sec = sections[shndx]
    if start % PAGE:
        faults.append("RAM-disk image: start 0x%08x is not page-aligned" % start)
    if end < start:
        faults.append("RAM-disk image: end 0x%08x lies before its start" % end)
        return
    if sec.type != SHT_PROGBITS or (sec.flags & (SHF_ALLOC | SHF_WRITE)) != (SHF_ALLOC | SHF_WRITE):
        faults.append("RAM-disk image: section %s is not initialised data" % sec.name)
        return
    padded = (end + PAGE - 1) & ~(PAGE - 1)
    if not sec.contains(start, padded - start):
        faults.append("RAM-disk image: the padding up to 0x%08x lies outside %s"
                      % (padded, sec.name))
        return
    tail = sec.data[end - sec.addr:padded - sec.addr]
    if tail.strip(b"\0"):
        faults.append("RAM-disk image: the last page after the image (0x%08x-0x%08x) is not "
                      "zero padding" % (end, padded))
    others = sorted(n for n, (v, ndx) in symbols.items()
                    if ndx == shndx and start < v < padded and n not in names)
    if others:
        faults.append("RAM-disk image: its pages are shared with %s" % ", ".join(others[:3]))

    if not contents:
        return
    gz = sec.data[start - sec.addr:end - sec.addr]
    with tempfile.TemporaryDirectory(prefix="check_image.") as tmp:
        gz_path = os.path.join(tmp, "ramdisk.gz")
        with open(gz_path, "wb") as f:
            f.write(gz)
        if not run_tool([find_tool("gzip"), "-t", gz_path], "gzip -t", faults):
            return
        img_path = os.path.join(tmp, "ramdisk.img")
        try:
            image = zlib.decompress(gz, wbits=31)
        except zlib.error as e:
            faults.append("RAM-disk image: does not unpack: %s" % e)
            return
        with open(img_path, "wb") as f:
            f.write(image)
        run_tool([find_tool("e2fsck"), "-fn", img_path], "e2fsck -fn", faults)


def check(path, ramdisk_contents=True):
    sections = read_elf(path)
    symbols = read_symbols(sections)
    faults = []
    check_code(sections, faults)
    check_ex_table(sections, faults)
    check_ramdisk(sections, symbols, faults, ramdisk_contents)
    return faults


def main(argv):
    damaged = len(argv) == 3 and argv[1] == "--damaged-ramdisk"
    if damaged:
        argv = argv[:1] + argv[2:]
    if len(argv) != 2:
        print("usage: check_image.py [--damaged-ramdisk] IMAGE.elf", file=sys.stderr)
        return 2
    try:
        faults = check(argv[1], ramdisk_contents=not damaged)
    except (OSError, BadImage, struct.error) as e:
        print("check_image: %s: %s" % (argv[1], e), file=sys.stderr)
        return 1
    for fault in faults[:50]:
        print("check_image: %s: %s" % (argv[1], fault), file=sys.stderr)
    if len(faults) > 50:
        print("check_image: %s: ... and %d more" % (argv[1], len(faults) - 50), file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
