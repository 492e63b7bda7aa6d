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
  two the test saw around its read.
- mounts: findmnt --tab-file must parse the text and list /proc with type proc.
Exit status 0 when all holds.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

DUMP = re.compile(r"^(?:<[0-7]>)?procdump (\S+) ([0-9a-f]+) ([0-9a-f]+)$")
JIFFIES = re.compile(r"^(?:<[0-7]>)?procdump jiffies (\d+) (\d+)$")


def read_dumps(serial):
    dumps, jiffies = {}, None
    with open(serial, encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\r\n")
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
                     r"CORE\s+0x[0-9a-f]+\s+NT_TASKSTRUCT"):
            if not re.search(want, out):
                return fail("readelf output lacks %r" % want)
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
        mounts = os.path.join(tmp, "mounts")
        build(dumps["mounts"], mounts)
        with open(mounts, encoding="latin-1") as f:
            print(f.read())
        fm = subprocess.run([args.findmnt, "--tab-file", mounts, "-n", "-r", "-o",
                             "TARGET,FSTYPE"], capture_output=True, text=True)
        print(fm.stdout, fm.stderr)
        if fm.returncode != 0 or "/proc proc" not in fm.stdout.splitlines():
            return fail("findmnt does not list /proc of type proc")
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
