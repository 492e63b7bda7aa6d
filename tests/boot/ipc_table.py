#!/usr/bin/env python3
"""The System V IPC table: the kernel's results against the host's.

    ipc_table.py --serial FILE --qemu QEMU --guest PROGRAM

The test image's in-kernel test ipc_table_of_calls_and_the_identifiers_given runs the user
program ipc_table (its source is kernel/ktest/user/ipc_table.c) and logs "# ipc_table: N RESULT"
for each call. This script runs the same calls, built as the guest program PROGRAM, under
qemu-mipsel on the host's kernel, where System V IPC is the plain one, and compares the two lists
call by call. Where the host's emulator or kernel differs from this system by design, the host's
result is replaced by this system's own, listed in HOST_DIFFERENCES with the reason. The program
drops to uid 65534 for its permission cases, so it must run as root on the host too (it is
skipped with status 77 otherwise). Exit status 0 when every result agrees.
"""
import argparse
import os
import re
import subprocess
import sys

KERNEL_LINE = re.compile(r"^(?:<[0-7]>)?# ipc_table: (\d+) (-?\d+)\s*$")
HOST_LINE = re.compile(r"^(\d+) (-?\d+) (.*)$")
EINVAL = -22

# Calls whose result on the host is not this system's, by label: (result here, why).
HOST_DIFFERENCES = {
    "shmat(id, 0, SHM_REMAP)": (
        EINVAL, "qemu-mipsel picks the address itself and attaches there with the replace flag"),
}


def host_results(qemu, guest):
    out = subprocess.run([qemu, guest], capture_output=True, text=True, timeout=120)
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
    if os.geteuid() != 0:
        print("the host run needs root to change its uid; skipped")
        return 77
    kernel = kernel_results(args.serial)
    if not kernel:
        print("no ipc_table lines in %s" % args.serial)
        return 1
    faults = compare(kernel, host_results(args.qemu, args.guest))
    for f in faults:
        print(f)
    print("%d calls compared, %d disagreements" % (len(kernel), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
