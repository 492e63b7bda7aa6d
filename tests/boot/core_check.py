#!/usr/bin/env python3
"""Judges a core file an in-kernel test wrote to the serial line, with the host's readelf and
gdb-multiarch.

    core_check.py --serial SERIAL --name NAME --program ELF --readelf READELF
                  [--gdb GDB] [--max-size N] [--fp]

The file is rebuilt from the "core NAME begin SIZE", "core NAME OFFSET HEX" and "core NAME
end" lines (parts that are all zeros are not sent). Then:
- readelf -h must call it a CORE file for MIPS, readelf -n must list the process status,
  process information and task notes, and readelf -l must show a load header per region: the
  read-only text with no file bytes, every writable region with all of them;
- with --gdb, gdb-multiarch in batch mode on the program and the core must report the
  SIGSEGV, the command line, and a backtrace from crash_here into main, with the pc inside
  crash_here (as the program's symbol table places it);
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
import subprocess
import sys
import tempfile

LEVEL = re.compile(r"^<[0-7]>")


def rebuild(serial, name):
    data = None
    with open(serial, errors="replace") as f:
        for line in f:
            line = LEVEL.sub("", line.rstrip("\r\n"))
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
    args = ap.parse_args()

    data = rebuild(args.serial, args.name)
    if data is None:
        return fail(f"no complete dump of core {args.name} in {args.serial}")
    with tempfile.TemporaryDirectory() as tmp:
        core = os.path.join(tmp, "core")
        with open(core, "wb") as f:
            f.write(data)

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
                        (r"Core was generated by `prog segv'", r"#0\s+0x[0-9a-f]+ in crash_here",
                         r"#1\s+0x[0-9a-f]+ in main"))
            for want in (r"Program terminated with signal SIGSEGV",) + expected:
                if not re.search(want, out):
                    return fail(f"gdb does not report /{want}/:\n" + out)
            pc = re.search(r"^pc\s*:?\s+(0x[0-9a-f]+)", out, re.M)
            if not pc or not start <= int(pc.group(1), 16) < start + size:
                return fail(f"pc not inside {crash} ({start:#x}, {size} bytes):\n" + out)
            if args.fp:
                why = check_fp(args.gdb, args.program, core)
                if why:
                    return fail(why)
    print(f"core {args.name}: {len(data)} bytes, judged")
    return 0


if __name__ == "__main__":
    sys.exit(main())
