#!/usr/bin/env python3
"""Judges /proc/kcore and /proc/mounts as an in-kernel test wrote them to the serial line.

    proc_check.py --serial SERIAL --kernel KERNEL.elf --readelf READELF --gdb GDB
                  --findmnt FINDMNT

The test writes "procdump NAME OFFSET HEX" lines (the bytes of NAME at OFFSET) and
"procdump jiffies BEFORE AFTER". From them:
- kcore: a sparse core file with the header area and the page of jiffies at their offsets.
  readelf -l -n must read it as a MIPS core file with a note segment holding the three notes
  (process status, process information, task record) and a load segment of the direct map at
  0x80000000; gdb with the kernel's symbols must print jiffies from it as a value between the
  two the test saw around its read, and the 16 bytes at the banner's symbol (x/4xw) as the
  banner's known start. Python's struct reads the header area field by field: the ELF header,
  each program header's offset against its address, and the three notes' names, types, sizes
  (the task record's as gdb gives it from the kernel's symbols) and contents (the process
  information's state letter, file name and the boot command line of the log).
- mounts: findmnt --tab-file must parse the text and list /proc with type proc.
- stat and status of a task: parsed field by field after their format strings (39 fields of
  stat with their signedness; the lines of status in order with their value shapes).
Exit status 0 when all holds.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

DUMP = re.compile(r"^(?:<[0-7]>)?procdump (\S+) ([0-9a-f]+) ([0-9a-f]+)$")
# The version banner's first 16 bytes (the system's name and release).
BANNER_START = b"Tavro version 2."
JIFFIES = re.compile(r"^(?:<[0-7]>)?procdump jiffies (\d+) (\d+)$")
CMDLINE = re.compile(r"^(?:<[0-7]>)?Kernel command line: (.*)$")


def read_dumps(serial):
    dumps, jiffies = {}, None
    with open(serial, encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\r\n")
            m = CMDLINE.match(line)
            if m and "cmdline" not in dumps:
                dumps["cmdline"] = m.group(1)
                continue
            m = JIFFIES.match(line)
            if m:
                jiffies = (int(m.group(1)), int(m.group(2)))
                continue
            m = DUMP.match(line)
            if m:
                dumps.setdefault(m.group(1), []).append((int(m.group(2), 16),
                                                         bytes.fromhex(m.group(3))))
    return dumps, jiffies


def build(pieces, path):
    with open(path, "wb") as f:
        for offset, data in pieces:
            f.seek(offset)
            f.write(data)


# stat: "%d (%s) %c" and then 36 numbers; the %ld fields may be negative.
STAT_SIGNED = {4, 5, 6, 7, 8, 16, 17, 18, 19, 20, 21, 24, 38, 39}

# status: each line's key and the shape of its value, in order (the Vm lines only with an
# address space).
NUM = r"-?\d+"
STATUS_LINES = [
    ("Name", r".{0,32}"), ("State", r"[RSDZT] \([a-z ]+\)"), ("Tgid", NUM), ("Pid", NUM),
    ("PPid", NUM), ("TracerPid", NUM), ("Uid", r"\d+\t\d+\t\d+\t\d+"),
    ("Gid", r"\d+\t\d+\t\d+\t\d+"), ("FDSize", NUM), ("Groups", r"(\d+ )*"),
]
VM_LINES = [(k, r" *\d+ kB") for k in
            ("VmSize", "VmLck", "VmRSS", "VmData", "VmStk", "VmExe", "VmLib")]
SIG_LINES = [(k, r"[0-9a-f]{32}") for k in ("SigPnd", "SigBlk", "SigIgn", "SigCgt")]
CAP_LINES = [(k, r"[0-9a-f]{16}") for k in ("CapInh", "CapPrm", "CapEff")]


def check_stat(text):
    if not text.endswith("\n") or text.count("\n") != 1:
        return "stat is not one line"
    head, _, rest = text[:-1].partition(" (")
    comm, _, rest = rest.rpartition(") ")
    if not head.isdigit() or len(comm) > 16:
        return "stat: bad pid or name"
    fields = [head, comm] + rest.split(" ")
    if len(fields) != 39:
        return "stat has %d fields" % len(fields)
    if fields[2] not in "RSDZT":
        return "stat: state %r" % fields[2]
    for n, value in enumerate(fields[3:], start=4):
        if not re.fullmatch(r"-?\d+" if n in STAT_SIGNED else r"\d+", value):
            return "stat field %d is %r" % (n, value)
        if int(value) >= 1 << 32 or int(value) < -(1 << 31):
            return "stat field %d out of 32 bits: %s" % (n, value)
    return None


def check_status(text):
    lines = text.split("\n")
    if lines[-1] != "":
        return "status does not end with a line feed"
    lines = lines[:-1]
    want = STATUS_LINES + (VM_LINES if any(l.startswith("VmSize:") for l in lines) else [])
    want += SIG_LINES + CAP_LINES
    if len(lines) != len(want):
        return "status has %d lines, %d expected" % (len(lines), len(want))
    for line, (key, shape) in zip(lines, want):
        k, sep, value = line.partition(":\t")
        if k != key or not sep or not re.fullmatch(shape, value):
            return "status line %r, expected %s" % (line, key)
    return None


def round4(n):
    return (n + 3) & ~3


def check_kcore_header(head, cmdline, task_size):
    """The header area's first page as the core file's fields; None when all is as it must be."""
    ehdr = struct.unpack_from("<16sHHIIIIIHHHHHH", head, 0)
    (ident, e_type, machine, version, entry, phoff, shoff, flags, ehsize, phentsize, phnum,
     shentsize, shnum, shstrndx) = ehdr
    if ident != b"\x7fELF\x01\x01\x01" + bytes(9):
        return "ELF ident %r" % ident
    want = (4, 8, 1, 0, 52, 0, 0, 52, 32)
    if (e_type, machine, version, entry, phoff, shoff, flags, ehsize, phentsize) != want:
        return "ELF header fields %r" % (ehdr[1:10],)
    if (shentsize, shnum, shstrndx) != (0, 0, 0) or phnum < 2:
        return "ELF header: %d program headers, section fields %r" % (
            phnum, (shentsize, shnum, shstrndx))
    notes_at = 52 + 32 * phnum
    phdrs = [struct.unpack_from("<8I", head, 52 + 32 * i) for i in range(phnum)]
    note, direct = phdrs[0], phdrs[1]
    sizes = (256, 128, task_size)
    total = sum(12 + 4 + round4(n) for n in sizes)
    if note != (4, notes_at, 0, 0, total, 0, 0, 0):
        return "note header %r, expected offset %d and size %d" % (note, notes_at, total)
    header = direct[1]
    if header % 4096 or header < notes_at + total:
        return "the direct map at file offset %d" % header
    if direct[0] != 1 or direct[2:4] != (0x80000000, 0) or direct[4] != direct[5] or \
       direct[6:] != (7, 4096):
        return "direct-map header %r" % (direct,)
    for ph in phdrs[2:]:
        if ph[0] != 1 or ph[1] != ph[2] - 0x80000000 + header or ph[3] != ph[2] - 0x80000000 \
           or ph[4] != ph[5] or ph[6:] != (7, 4096):
            return "area header %r" % (ph,)
    at, descs = notes_at, []
    for n_type, size in zip((1, 3, 4), sizes):
        namesz, descsz, got_type = struct.unpack_from("<3I", head, at)
        if (namesz, descsz, got_type) != (4, size, n_type) or head[at + 12:at + 16] != b"CORE":
            return "note at %d: %r %r" % (at, (namesz, descsz, got_type), head[at + 12:at + 16])
        descs.append(head[at + 16:at + 16 + descsz])
        at += 16 + round4(descsz)
    if any(descs[0]):
        return "the process status note is not all zeros"
    ps = descs[1]
    args = cmdline.encode("latin-1")[:80]
    want = bytes([0, ord("R")]) + bytes(30) + b"vmtavro".ljust(16, b"\0") + args.ljust(80, b"\0")
    if ps != want:
        return "process information %r, expected %r" % (ps, want)
    if any(head[at:min(header, len(head))]):
        return "bytes after the notes are not zeros"
    return None


def fail(text):
    print("FAIL:", text)
    return 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--serial", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--readelf", required=True)
    ap.add_argument("--gdb", required=True)
    ap.add_argument("--findmnt", required=True)
    args = ap.parse_args()
    dumps, jiffies = read_dumps(args.serial)
    if "kcore" not in dumps or "mounts" not in dumps or jiffies is None:
        return fail("no procdump lines in %s" % args.serial)
    with tempfile.TemporaryDirectory() as tmp:
        core = os.path.join(tmp, "kcore")
        build(dumps["kcore"], core)
        out = subprocess.run([args.readelf, "-h", "-l", "-n", "-W", core], capture_output=True,
                             text=True).stdout
        print(out)
        for want in (r"Type:\s+CORE", r"Machine:\s+MIPS", r"NOTE\s+0x", 
                     r"LOAD\s+0x[0-9a-f]+ 0x80000000 0x00000000",
                     r"CORE\s+0x00000100\s+NT_PRSTATUS", r"CORE\s+0x00000080\s+NT_PRPSINFO",
                     # the system's task record is 1048 bytes
                     r"CORE\s+0x00000418\s+NT_TASKSTRUCT"):
            if not re.search(want, out):
                return fail("readelf output lacks %r" % want)
        gdb = subprocess.run([args.gdb, "-batch", "-nx", "-ex", "p sizeof(struct task)",
                              args.kernel], capture_output=True, text=True)
        m = re.search(r"^\$1 = (\d+)$", gdb.stdout, re.M)
        if not m:
            return fail("gdb gave no size of the task record")
        head = open(core, "rb").read(4096)
        error = check_kcore_header(head, dumps.get("cmdline", ""), int(m.group(1)))
        if error:
            return fail("kcore: " + error)
        gdb = subprocess.run([args.gdb, "-batch", "-nx", "-ex", "set architecture mips",
                              "-ex", "p/u jiffies", args.kernel, core],
                             capture_output=True, text=True)
        print(gdb.stdout, gdb.stderr)
        m = re.search(r"^\$1 = (\d+)$", gdb.stdout, re.M)
        if not m:
            return fail("gdb printed no value of jiffies")
        value = int(m.group(1))
        if not jiffies[0] <= value <= jiffies[1]:
            return fail("jiffies %d from the core, %d..%d in the kernel" % (value, *jiffies))
        # The version banner at its symbol's address, read by gdb out of the core's load
        # segment: the words of its first 16 bytes.
        gdb = subprocess.run([args.gdb, "-batch", "-nx", "-ex", "set architecture mips",
                              "-ex", "x/4xw tavro_banner", args.kernel, core],
                             capture_output=True, text=True)
        print(gdb.stdout, gdb.stderr)
        m = re.search(r"^0x[0-9a-f]+ <tavro_banner>:\s+((?:0x[0-9a-f]{8}\s*){4})$",
                      gdb.stdout, re.M)
        if not m:
            return fail("gdb printed no words at tavro_banner")
        words = b"".join(struct.pack("<I", int(w, 16)) for w in m.group(1).split())
        if words != BANNER_START:
            return fail("the banner's bytes in the core are %r, expected %r"
                        % (words, BANNER_START))
        mounts = os.path.join(tmp, "mounts")
        build(dumps["mounts"], mounts)
        with open(mounts, encoding="latin-1") as f:
            print(f.read())
        fm = subprocess.run([args.findmnt, "--tab-file", mounts, "-n", "-r", "-o",
                             "TARGET,FSTYPE"], capture_output=True, text=True)
        print(fm.stdout, fm.stderr)
        if fm.returncode != 0 or "/proc proc" not in fm.stdout.splitlines():
            return fail("findmnt does not list /proc of type proc")
    for name, check in (("stat", check_stat), ("status", check_status)):
        if name not in dumps:
            return fail("no %s text" % name)
        text = b"".join(d for _, d in sorted(dumps[name])).decode("latin-1")
        print(text)
        error = check(text)
        if error:
            return fail(error)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
