#!/usr/bin/env python3
"""A numeric program's text: the kernel's run against qemu-mipsel's.

    numeric_output.py --serial FILE --qemu QEMU --guest PROGRAM

The test image's in-kernel test fpu_numeric_program logs the text of the hard-float program
fp_mandel (kernel/ktest/user/fp_mandel.c) as "# mandel: LINE" lines; the same program, built
standalone as PROGRAM, writes it to standard output under qemu-mipsel. The two must be the same
bytes. Exit status 0 when they are.
"""
import argparse
import re
import subprocess
import sys

LINE = re.compile(r"^(?:<[0-7]>)?# mandel: (.*)$")


def main():
    ap = argparse.ArgumentParser(description=__doc__.strip().split("\n")[0])
    ap.add_argument("--serial", required=True)
    ap.add_argument("--qemu", required=True)
    ap.add_argument("--guest", required=True)
    args = ap.parse_args()
    with open(args.serial, "rb") as f:
        lines = [m.group(1) for m in (LINE.match(l) for l in
                 f.read().decode("latin-1").replace("\r", "").split("\n")) if m]
    kernel = "".join(l + "\n" for l in lines)
    out = subprocess.run([args.qemu, args.guest], capture_output=True, timeout=120)
    host = out.stdout.decode("latin-1")
    if out.returncode != 0 or not kernel or kernel != host:
        print("kernel:\n%s\nqemu (status %d):\n%s" % (kernel, out.returncode, host))
        return 1
    print("%d lines agree" % len(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
