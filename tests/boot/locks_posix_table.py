#!/usr/bin/env python3
"""The lock table: the kernel's results against the host's.

    locks_posix_table.py --serial FILE --qemu QEMU --guest PROGRAM

The test image's in-kernel test locks_posix_table_for_the_host runs the user program locks_posix
(its source is kernel/ktest/user/locks_posix.c) and logs "# locks_posix: N RESULT" for each
result. This script runs the same program, built as the guest program PROGRAM, under qemu-mipsel
in an empty temporary directory of the host, and compares the two lists one by one. Exit status
0 when every result agrees.
"""
import argparse
import re
import subprocess
import sys
import tempfile

KERNEL_LINE = re.compile(r"^(?:<[0-7]>)?# locks_posix: (\d+) (-?\d+)\s*$")
HOST_LINE = re.compile(r"^(\d+) (-?\d+) (.*)$")


def host_results(qemu, guest):
    with tempfile.TemporaryDirectory(prefix="locks_posix.") as tree:
        out = subprocess.run([qemu, guest], cwd=tree, capture_output=True, text=True,
                             timeout=120)
    if out.returncode != 0:
        raise SystemExit("%s under %s ended with status %d\n%s" %
                         (guest, qemu, out.returncode, out.stderr))
    results = []
    for line in out.stdout.splitlines():
        m = HOST_LINE.match(line)
        if not m or int(m.group(1)) != len(results):
            raise SystemExit("unexpected line from the host run: %r" % line)
        results.append((int(m.group(2)), m.group(3)))
    return results


def kernel_results(serial):
    with open(serial, "rb") as f:
        text = f.read().decode("latin-1")
    results = []
    for line in text.replace("\r", "").split("\n"):
        m = KERNEL_LINE.match(line)
        if m:
            if int(m.group(1)) != len(results):
                raise SystemExit("kernel results out of order at %r" % line)
            results.append(int(m.group(2)))
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__.strip().split("\n")[0])
    ap.add_argument("--serial", required=True)
    ap.add_argument("--qemu", required=True)
    ap.add_argument("--guest", required=True)
    args = ap.parse_args()
    kernel = kernel_results(args.serial)
    if not kernel:
        print("no locks_posix lines in %s" % args.serial)
        return 1
    host = host_results(args.qemu, args.guest)
    faults = []
    if len(kernel) != len(host):
        faults.append("%d results from the kernel, %d from the host" % (len(kernel), len(host)))
    for i, (got, (want, label)) in enumerate(zip(kernel, host)):
        if got != want:
            faults.append("result %d [%s]: kernel %d, host %d" % (i, label, got, want))
    for f in faults:
        print(f)
    print("%d results compared, %d disagreements" % (len(kernel), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
