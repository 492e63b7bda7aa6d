#!/usr/bin/env python3
"""The terminal program's seeded random sequence on the kernel against the host's terminals.

  tty_sequence_check.py SERIAL QEMU TTY-PROGRAM

/tests/tty ends with a random run on one pseudo-terminal pair (settings changes, bytes typed into
the master, bytes written by the slave, and the non-blocking reads of both ends after each), one
"# seq N ..." line of hexadecimal results per step. Its run on the kernel is cut from the test
image's serial log; the same program runs under qemu-mipsel as `tty sequence`, on the host's own
pseudo-terminals, from the same seed. The two lists must agree line for line: the first
disagreements are printed with the settings in force at each. What the host does differently by
design is kept out of the sequence by the program itself (its comment says what and why).
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tap_runner import cut_serial  # noqa: E402

PREFIX = "# seq "


def steps(lines):
    return [l[len(PREFIX):] for l in lines if l.startswith(PREFIX)]


def compare(kernel, host, shown=8):
    """The disagreements as text lines, each with the settings line before it."""
    faults = []
    settings = "(the first settings)"
    for i, (k, h) in enumerate(zip(kernel, host)):
        if " set " in h or " setf " in h:
            settings = h
        if k != h:
            if len(faults) < shown * 3:
                faults += [f"line {i}, under {settings}:", f"  kernel {k}", f"  host   {h}"]
            else:
                faults.append(f"line {i} differs as well")
    if len(kernel) != len(host):
        faults.append(f"{len(kernel)} steps on the kernel, {len(host)} on the host")
    if not host:
        faults.append("the host run printed no steps")
    return faults


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    serial, qemu, program = sys.argv[1:]
    with open(serial, "rb") as f:
        lines, status = cut_serial(f.read().decode("latin-1"), "/tests/tty")
    if status is None:
        print("\n".join(lines))
        return 1
    r = subprocess.run([qemu, program, "sequence"], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=120)
    if r.returncode != 0:
        print(r.stdout.decode("latin-1") + r.stderr.decode("latin-1"))
        print(f"{program} sequence ended with status {r.returncode} under {qemu}")
        return 1
    kernel, host = steps(lines), steps(r.stdout.decode("latin-1").splitlines())
    faults = compare(kernel, host)
    for fault in faults:
        print(fault)
    print(f"{len(kernel)} steps compared: {'FAIL' if faults else 'PASS'}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
