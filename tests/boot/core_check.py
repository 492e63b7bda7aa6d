#!/usr/bin/env python3
"""Judges a core file an in-kernel test wrote to the serial line, with the host's readelf and
gdb-multiarch.

    core_check.py --serial SERIAL --name NAME --program ELF --readelf READELF
                  [--gdb GDB] [--max-size N] [--fp] [--command LINE]

The file is rebuilt from the "core NAME begin SIZE", "core NAME OFFSET HEX" and "core NAME
end" lines (parts that are all zeros are not sent; a guest program prints them after "# ").
The command line the dump must name is "prog segv" (the in-kernel tests' program), "fpprog"
with --fp, or LINE. Then:
- the layout, read with Python's struct: the ELF header's fixed fields, the note header first
  at 52 + 32 x (regions + 1) covering the notes exactly, the load headers in address order
  from the first page boundary after the notes on, each note named "CORE" with its size
  (process status 256, process information 128, floating-point registers 264 and only when
  the status says it is valid), and the status and information records agreeing with each
  other and with the program: SIGSEGV, the dumping-core flag, the command name and line (its
  strings' zero bytes as spaces), the
  saved pc and stack pointer inside the program's regions;
- readelf -h must call it a CORE file for MIPS, readelf -n must list the process status,
  process information and task notes, and readelf -l must show a load header per region: the
  read-only text with no file bytes, every writable region with all of them;
- with --gdb, gdb-multiarch in batch mode on the program and the core must report the
  SIGSEGV, the command line, and a backtrace from crash_here into main, with the pc inside
  crash_here (as the program's symbol table places it), and read the rest of the saved frame
  in its order: Cause a TLB store miss, BadVAddr and a0 the null address, Status user mode at
  exception level, ra inside main, sp in the stack region;
- with --max-size, the file must be shorter than N bytes;
- with --fp (the hard-float program kernel/ktest/user/fp_core.c, which crashes in
  set_state_and_crash), readelf -n must list the floating-point note, and gdb-multiarch must read
  back the registers and FCSR the program set (FP_REGISTERS), register 2 as the double 2.5, and
  an implementation register of 0.
Exit status 0 when all holds.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

LEVEL = re.compile(r"^<[0-7]>")


def rebuild(serial, name):
    data = None
    with open(serial, errors="replace") as f:
        for line in f:
            line = LEVEL.sub("", line.rstrip("\r\n"))
            # A guest program prints the same lines as TAP diagnostics.
            if line.startswith("# core "):
                line = line[2:]
            words = line.split(" ")
            if len(words) < 3 or words[0] != "core" or words[1] != name:
                continue
            if words[2] == "begin":
                data = bytearray(int(words[3]))
            elif words[2] == "end" and data is not None:
                return bytes(data)
            elif data is not None:
                part = bytes.fromhex(words[3])
                offset = int(words[2])
                data[offset:offset + len(part)] = part
    return None


# What fp_core.c leaves in its floating-point registers (32-bit halves: FR is clear) and FCSR;
# every other register word keeps the emulator's initial 0x7ff80000.
FP_REGISTERS = {"f0": 0x3f800000, "f1": 0xc0490fdb, "f2": 0, "f3": 0x40040000,
                "f4": 0x7ff80000, "f29": 0x7ff80000, "f30": 0x12345678, "f31": 0x9abcdef0,
                "fsr": 0x0080007e, "fir": 0}


def check_fp(gdb, program, core):
    """None when gdb-multiarch reads fp_core's floating-point state from the core, else why not."""
    cmds = []
    for reg in FP_REGISTERS:
        cmds += ["-ex", f"p/x ${reg}"]
    cmds += ["-ex", "info registers f2"]
    out = run([gdb, "-batch", "-nx"] + cmds + [program, core])
    values = re.findall(r"^\$\d+ = (\S+)$", out, re.M)
    if len(values) != len(FP_REGISTERS):
        return "gdb printed no value for every floating-point register:\n" + out
    for (reg, want), got in zip(FP_REGISTERS.items(), values):
        if got != hex(want):
            return f"gdb reads ${reg} as {got}, not {want:#x}:\n" + out
    if not re.search(r"^f2:.*dbl: 2\.5\s*$", out, re.M):
        return "gdb does not read register 2 as the double 2.5:\n" + out
    return None


def check_fault_registers(gdb, program, core, symbols):
    """None when gdb-multiarch reads the saved frame of the null store in crash_here from the
    status note in the frame's order: Cause says a TLB store miss (code 3), BadVAddr the null
    address, Status user mode with the exception level set, ra inside main, sp in the stack
    region and a0 the address stored through, else why not."""
    names = ["cause", "bad", "sr", "ra", "sp", "a0"]
    cmds = []
    for reg in names:
        cmds += ["-ex", f"p/x ${reg}"]
    out = run([gdb, "-batch", "-nx"] + cmds + [program, core])
    values = [int(v, 16) for v in re.findall(r"^\$\d+ = (0x[0-9a-f]+)$", out, re.M)]
    if len(values) != len(names):
        return "gdb printed no value for every frame register:\n" + out
    reg = dict(zip(names, values))
    m = re.search(r":\s+([0-9a-f]+)\s+(\d+)\s+FUNC\s+\S+\s+\S+\s+\S+\s+main$", symbols, re.M)
    if not m:
        return "the program has no symbol main"
    main_start, main_size = int(m.group(1), 16), int(m.group(2))
    if (reg["cause"] >> 2) & 0x1f != 3:
        return f"$cause {reg['cause']:#x}: not a TLB store miss\n" + out
    if reg["bad"] != 0 or reg["a0"] != 0:
        return f"$badvaddr {reg['bad']:#x}, $a0 {reg['a0']:#x}: not the null store\n" + out
    if reg["sr"] & 0x1a != 0x12:
        return f"$sr {reg['sr']:#x}: not user mode at exception level\n" + out
    if not main_start <= reg["ra"] < main_start + main_size:
        return f"$ra {reg['ra']:#x} not inside main\n" + out
    if not 0x7ffd8000 <= reg["sp"] < 0x7fff8000 or reg["sp"] % 8:
        return f"$sp {reg['sp']:#x} not in the stack region\n" + out
    return None


NT_PRSTATUS, NT_FPREGSET, NT_PRPSINFO, NT_TASKSTRUCT = 1, 2, 3, 4
NOTE_SIZES = {NT_PRSTATUS: 256, NT_PRPSINFO: 128, NT_FPREGSET: 264}
SIGSEGV = 11
PF_DUMPCORE = 0x200
# Words of the saved register frame within the status record's register area.
EF_REG29, EF_EPC = 6 + 29, 40


def check_layout(data, fp, command):
    """None when the file's headers and notes have the layout of this system's core files."""
    if len(data) < 52:
        return "shorter than an ELF header"
    ident = data[:16]
    if ident != b"\x7fELF\x01\x01\x01" + bytes(9):
        return f"e_ident {ident.hex()}"
    (e_type, e_machine, e_version, e_entry, e_phoff, e_shoff, e_flags, e_ehsize, e_phentsize,
     e_phnum, e_shentsize, e_shnum, e_shstrndx) = struct.unpack_from("<HHIIIIIHHHHHH", data, 16)
    want = (4, 8, 1, 0, 52, 0, 0, 52, 32, e_phnum, 0, 0, 0)
    got = (e_type, e_machine, e_version, e_entry, e_phoff, e_shoff, e_flags, e_ehsize,
           e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx)
    if got != want:
        return f"ELF header fields {got}, want {want}"
    if e_phnum < 2 or len(data) < 52 + 32 * e_phnum:
        return f"{e_phnum} program headers"
    phdrs = [struct.unpack_from("<IIIIIIII", data, 52 + 32 * k) for k in range(e_phnum)]
    note = phdrs[0]
    notes_at = 52 + 32 * e_phnum
    if note[0] != 4 or note[1] != notes_at or note[2:4] != (0, 0) or note[5:] != (0, 0, 0):
        return f"first program header {note}, want a note at {notes_at}"
    # The notes, in order, each with the name "CORE" (no terminating zero).
    pos, end, found = notes_at, notes_at + note[4], []
    while pos < end:
        namesz, descsz, ntype = struct.unpack_from("<III", data, pos)
        if namesz != 4 or data[pos + 12:pos + 16] != b"CORE":
            return f"note at {pos}: name size {namesz}, name {data[pos + 12:pos + 16]!r}"
        desc = data[pos + 16:pos + 16 + descsz]
        found.append((ntype, desc))
        pos += 16 + (descsz + 3) // 4 * 4
    if pos != end:
        return f"the notes end at {pos}, the note header says {end}"
    types = [t for t, _ in found]
    if types not in ([NT_PRSTATUS, NT_PRPSINFO, NT_TASKSTRUCT],
                     [NT_PRSTATUS, NT_PRPSINFO, NT_TASKSTRUCT, NT_FPREGSET]):
        return f"note types {types}"
    if (NT_FPREGSET in types) != fp:
        return f"floating-point note {'missing' if fp else 'present'}: {types}"
    for ntype, desc in found:
        if ntype in NOTE_SIZES and len(desc) != NOTE_SIZES[ntype]:
            return f"note {ntype}: {len(desc)} bytes, want {NOTE_SIZES[ntype]}"
    status, info = found[0][1], found[1][1]
    # Loads: address order, offsets running from the page after the notes, no paddr, page
    # alignment, file bytes either all or none.
    loads = phdrs[1:]
    offset = (end + 4095) // 4096 * 4096
    last = -1
    for p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align in loads:
        if p_type != 1 or p_paddr != 0 or p_align != 4096 or p_flags & ~7:
            return f"load header {(p_type, p_paddr, p_flags, p_align)} at {p_vaddr:#x}"
        if p_vaddr <= last or p_vaddr % 4096 or p_memsz % 4096:
            return f"region {p_vaddr:#x} size {p_memsz:#x} out of order or unaligned"
        if p_offset != offset or p_filesz not in (0, p_memsz):
            return f"region {p_vaddr:#x}: offset {p_offset:#x} (want {offset:#x}), " \
                   f"file bytes {p_filesz:#x} of {p_memsz:#x}"
        offset += p_filesz
        last = p_vaddr
    # The process status: signal, pending and blocked words, ids, times, registers, FP valid.
    signo, code, errno, cursig = struct.unpack_from("<iiih", status, 0)
    pid, ppid, pgrp, sid = struct.unpack_from("<iiii", status, 24)
    times = struct.unpack_from("<8i", status, 40)
    regs = struct.unpack_from("<45I", status, 72)
    fpvalid, = struct.unpack_from("<i", status, 252)
    if (signo, code, errno, cursig) != (SIGSEGV, 0, 0, SIGSEGV):
        return f"status signal words {(signo, code, errno, cursig)}"
    if pid <= 0 or ppid <= 0 or pid == ppid:
        return f"status pid {pid}, parent {ppid}"
    if any(t < 0 for t in times) or any(times[k] >= 1000000 for k in range(1, 8, 2)):
        return f"status times {times}"
    if regs[44] != 0 or bool(fpvalid) != fp:
        return f"register word 44 {regs[44]:#x}, FP valid {fpvalid}"
    def inside(addr):
        return any(v <= addr < v + m for _, _, v, _, _, m, _, _ in loads)
    if not inside(regs[EF_EPC]) or not inside(regs[EF_REG29]):
        return f"saved pc {regs[EF_EPC]:#x} or sp {regs[EF_REG29]:#x} outside every region"
    # The process information: state byte and letter, flags, ids as in the status, names.
    state, sname, zomb, nice, flag, uid, gid, ipid, ippid, ipgrp, isid = \
        struct.unpack_from("<bcbbIIIiiii", info, 0)
    fname = info[32:48].split(b"\0")[0].decode("latin-1")
    psargs = info[48:128].split(b"\0")[0].decode("latin-1")
    letters = "RSDZTD"
    want_letter = letters[state] if 0 <= state < len(letters) else "."
    if sname.decode("latin-1") != want_letter or zomb != (want_letter == "Z"):
        return f"state {state}, letter {sname!r}, zombie {zomb}"
    if not flag & PF_DUMPCORE:
        return f"task flags {flag:#x} without the dumping-core flag"
    if (ipid, ippid, ipgrp, isid) != (pid, ppid, pgrp, sid):
        return f"information ids {(ipid, ippid, ipgrp, isid)}, status {(pid, ppid, pgrp, sid)}"
    # The argument strings with every zero byte a space, the last string's one included.
    if psargs != command + " " or fname != command.split(" ")[0]:
        return f"command {fname!r}, line {psargs!r}, want {command!r}"
    return None


def fail(msg):
    print("core_check: " + msg)
    return 1


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True, check=False).stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--serial", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--program", required=True)
    ap.add_argument("--readelf", required=True)
    ap.add_argument("--gdb")
    ap.add_argument("--max-size", type=int)
    ap.add_argument("--fp", action="store_true")
    ap.add_argument("--command", help="the command line the dump must name (without --fp: "
                    "\"prog segv\")")
    args = ap.parse_args()
    command = args.command or ("fpprog" if args.fp else "prog segv")

    data = rebuild(args.serial, args.name)
    if data is None:
        return fail(f"no complete dump of core {args.name} in {args.serial}")
    with tempfile.TemporaryDirectory() as tmp:
        core = os.path.join(tmp, "core")
        with open(core, "wb") as f:
            f.write(data)

        why = check_layout(data, args.fp, command)
        if why:
            return fail("layout: " + why)
        header = run([args.readelf, "-h", core])
        if not re.search(r"Type:\s+CORE", header) or not re.search(r"Machine:\s+MIPS", header):
            return fail("readelf -h does not see a MIPS core file:\n" + header)
        notes = run([args.readelf, "-n", core])
        for note in ("NT_PRSTATUS", "NT_PRPSINFO", "NT_TASKSTRUCT") + (
                ("NT_FPREGSET",) if args.fp else ()):
            if note not in notes:
                return fail(f"readelf -n lists no {note}:\n" + notes)
        if args.max_size is not None and len(data) >= args.max_size:
            return fail(f"{len(data)} bytes, not below {args.max_size}")

        loads = re.findall(r"LOAD\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+0x[0-9a-f]+\s+(0x[0-9a-f]+)"
                           r"\s+(0x[0-9a-f]+)\s+([RWE ]+?)\s+0x", run([args.readelf, "-lW", core]))
        if not loads:
            return fail("readelf -l lists no load headers")
        for offset, vaddr, filesz, memsz, flags in loads:
            want = int(memsz, 16) if "W" in flags else 0
            if int(filesz, 16) != want:
                return fail(f"region {vaddr} ({flags.strip()}): {filesz} file bytes of {memsz}")

        if args.gdb:
            crash = "set_state_and_crash" if args.fp else "crash_here"
            symbols = run([args.readelf, "-sW", args.program])
            m = re.search(r":\s+([0-9a-f]+)\s+(\d+)\s+FUNC\s+\S+\s+\S+\s+\S+\s+" + crash + "$",
                          symbols, re.M)
            if not m:
                return fail(f"the program has no symbol {crash}")
            start, size = int(m.group(1), 16), int(m.group(2))
            out = run([args.gdb, "-batch", "-nx", "-ex", "info registers pc", "-ex", "bt",
                       args.program, core])
            expected = ((r"Core was generated by `fpprog'", r"#0\s+0x[0-9a-f]+ in set_state_and_crash")
                        if args.fp else
                        (r"Core was generated by `" + re.escape(command) + "'",
                         r"#0\s+0x[0-9a-f]+ in crash_here", r"#1\s+0x[0-9a-f]+ in main"))
            for want in (r"Program terminated with signal SIGSEGV",) + expected:
                if not re.search(want, out):
                    return fail(f"gdb does not report /{want}/:\n" + out)
            pc = re.search(r"^pc\s*:?\s+(0x[0-9a-f]+)", out, re.M)
            if not pc or not start <= int(pc.group(1), 16) < start + size:
                return fail(f"pc not inside {crash} ({start:#x}, {size} bytes):\n" + out)
            if not args.fp:
                why = check_fault_registers(args.gdb, args.program, core, symbols)
                if why:
                    return fail(why)
            if args.fp:
                why = check_fp(args.gdb, args.program, core)
                if why:
                    return fail(why)
    print(f"core {args.name}: {len(data)} bytes, judged")
    return 0


if __name__ == "__main__":
    sys.exit(main())
