#!/usr/bin/env python3
"""The file-system errno table: the kernel's results against the host's.

    fs_errno_table.py --serial FILE --qemu QEMU --guest PROGRAM

The test image's in-kernel test fs_errno_table runs the user program fs_errno (its source is
kernel/ktest/user/fs_errno.c) on an empty ext2 filesystem and logs "# fs_errno: N RESULT" for
each call. This script runs the same calls, built as the guest program PROGRAM, under qemu-mipsel
in an empty temporary directory of the host, and compares the two lists call by call. Where a
modern host differs from this system by design, the host's result is replaced by this system's
own, listed in HOST_DIFFERENCES with the reason. Exit status 0 when every result agrees.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

KERNEL_LINE = re.compile(r"^(?:<[0-7]>)?# fs_errno: (\d+) (-?\d+)\s*$")
HOST_LINE = re.compile(r"^(\d+) (-?\d+) (.*)$")
ELOOP = -90

# Calls whose result on a modern host is not this system's, by label: (result here, why).
HOST_DIFFERENCES = {
    'NR_NEWSTAT, "c1", buf': (
        ELOOP, "six nested symbolic links: this system resolves five levels, a modern host 40"),
    '"o01", O_CREAT | O_WRONLY, 0644': (
        ELOOP, "33 trailing symbolic links under O_CREAT: this system follows 32, a modern host 40"),
}


def other_filesystem(directory):
    """A directory on another filesystem than `directory`, where a rename or link gives EXDEV
    before anything is written. /proc comes last: its lookup of a missing name fails first."""
    here = os.stat(directory).st_dev
    for candidate in ("/sys", "/dev/shm", "/dev", "/run", "/proc"):
        try:
            if os.stat(candidate).st_dev != here:
                return candidate
        except OSError:
            continue
    raise SystemExit("no directory on another filesystem than %s" % directory)


def host_results(qemu, guest):
    with tempfile.TemporaryDirectory(prefix="fs_errno.") as tree:
        out = subprocess.run([qemu, guest, other_filesystem(tree)], cwd=tree,
                             capture_output=True, text=True, timeout=120)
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


def compare(kernel, host):
    """The list of disagreements, as text lines."""
    faults = []
    if len(kernel) != len(host):
        faults.append("%d results from the kernel, %d from the host" % (len(kernel), len(host)))
    used = set()
    for i, (got, (want, label)) in enumerate(zip(kernel, host)):
        why = ""
        if label in HOST_DIFFERENCES:
            used.add(label)
            want, why = HOST_DIFFERENCES[label]
            why = " (%s)" % why
        if got != want:
            faults.append("call %d [%s]: kernel %d, expected %d%s" % (i, label, got, want, why))
    for label in HOST_DIFFERENCES:
        if label not in used:
            faults.append("listed difference [%s] matches no call" % label)
    return faults


def main():
    ap = argparse.ArgumentParser(description=__doc__.strip().split("\n")[0])
    ap.add_argument("--serial", required=True)
    ap.add_argument("--qemu", required=True)
    ap.add_argument("--guest", required=True)
    args = ap.parse_args()
    kernel = kernel_results(args.serial)
    if not kernel:
        print("no fs_errno lines in %s" % args.serial)
        return 1
    faults = compare(kernel, host_results(args.qemu, args.guest))
    for f in faults:
        print(f)
    print("%d calls compared, %d disagreements" % (len(kernel), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
