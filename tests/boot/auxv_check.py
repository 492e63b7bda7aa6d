#!/usr/bin/env python3
"""Compares the auxiliary vector a static program saw on the kernel with the host readelf's
view of the same file.

    auxv_check.py --serial SERIAL --program ELF --readelf READELF

The program's report is the "exec_probe auxv TYPE VALUE" lines (hexadecimal values) and the
"exec_probe auxwords N" line of the serial stream (kernel/ktest/file_exec_test.cpp). The
vector must be the 28 words hardware capabilities 0, page size 4096, clock ticks 100, the
program headers' address (the first load segment's address less its file offset, plus
e_phoff), their entry size and number, interpreter base 0, flags 0, the entry point, the four
identities 0, and the terminating pair, in that order. Exit status 0 when it is.
"""
import argparse
import re
import subprocess
import sys

LEVEL = re.compile(r"^<[0-7]>")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--serial", required=True)
    ap.add_argument("--program", required=True)
    ap.add_argument("--readelf", required=True)
    args = ap.parse_args()

    seen, words = [], None
    with open(args.serial, errors="replace") as f:
        for line in f:
            line = LEVEL.sub("", line.rstrip("\r\n"))
            m = re.match(r"^exec_probe auxv (\d+) ([0-9a-f]+)$", line)
            if m:
                seen.append((int(m.group(1)), int(m.group(2), 16)))
            m = re.match(r"^exec_probe auxwords (\d+)$", line)
            if m:
                words = int(m.group(1))
    if not seen:
        print("auxv_check: no auxiliary vector in the serial stream")
        return 1

    text = subprocess.run([args.readelf, "-h", "-l", "-W", args.program], capture_output=True,
                          text=True, check=True).stdout
    entry = int(re.search(r"Entry point address:\s+(0x[0-9a-f]+)", text).group(1), 16)
    phoff = int(re.search(r"Start of program headers:\s+(\d+)", text).group(1))
    phent = int(re.search(r"Size of program headers:\s+(\d+)", text).group(1))
    phnum = int(re.search(r"Number of program headers:\s+(\d+)", text).group(1))
    load = re.search(r"^\s+LOAD\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)", text, re.M)
    load_addr = int(load.group(2), 16) - int(load.group(1), 16)

    want = [(16, 0), (6, 4096), (17, 100), (3, load_addr + phoff), (4, phent), (5, phnum),
            (7, 0), (8, 0), (9, entry), (11, 0), (12, 0), (13, 0), (14, 0), (0, 0)]
    if seen != want or words != 28:
        print("auxv_check: the program saw", seen, f"({words} words)")
        print("auxv_check: readelf gives ", want, "(28 words)")
        return 1
    print(f"auxv: {len(seen)} pairs as readelf gives them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
