#!/usr/bin/env python3
"""The random walk of file and name calls: the kernel's log against the host's.

    fs_random_walk.py --serial FILE --qemu QEMU --guest PROGRAM
    fs_random_walk.py --qemu QEMU --guest PROGRAM --seeds FIRST:LAST [--steps N]

The test image's in-kernel test fs_random_walk runs the user program fs_random (its source is
kernel/ktest/user/fs_random.c) once per seed on an empty ext2 directory and logs its lines as
"# fs_random: LINE". This script runs the same seeds, with the same number of steps, built as the
guest program PROGRAM, under qemu-mipsel in an empty temporary directory of the host, and compares
the logs line by line; at the first difference of a seed it prints both lines and the seed. Exit
status 0 when every line agrees.

With --seeds and no --serial, only the host runs: each seed's log is checked to run to its end,
and printed with --print (for looking at a seed by hand, or for comparing with a kernel built
with other seeds in kernel/ktest/ext2_test.cpp). The cases where a modern host differs by design
(link depths, a directory renamed onto an ancestor, the superuser's overrides, O_CREAT with
O_DIRECTORY, O_EXCL of "." or "..") are left out by the program itself, not patched here.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

KERNEL_LINE = re.compile(r"^(?:<[0-7]>)?# fs_random: (.*)$")
SEED_LINE = re.compile(r"^seed (\d+) steps (\d+)$")


def kernel_runs(serial):
    """{seed: (steps, [lines])} of the in-kernel test's log, each run from its "seed" line."""
    with open(serial, "rb") as f:
        text = f.read().decode("latin-1")
    runs = {}
    current = None
    for line in text.replace("\r", "").split("\n"):
        m = KERNEL_LINE.match(line)
        if not m:
            continue
        body = m.group(1).rstrip()
        s = SEED_LINE.match(body)
        if s:
            current = []
            runs[int(s.group(1))] = (int(s.group(2)), current)
        if current is None:
            raise SystemExit("a fs_random line before any seed line: %r" % line)
        current.append(body)
    return runs


def host_run(qemu, guest, seed, steps):
    """The host's lines for one seed, run in an empty temporary directory."""
    with tempfile.TemporaryDirectory(prefix="fs_random.") as tree:
        # Searchable by the program's user, as the kernel's directory is: a link to "../f"
        # looks there.
        os.chmod(tree, 0o755)
        out = subprocess.run([qemu, guest, str(seed), str(steps)], cwd=tree,
                             capture_output=True, text=True, timeout=300)
        # The walk may leave directories its user cannot enter: open them for the clean-up.
        for root, dirs, _ in os.walk(tree, topdown=True):
            for d in dirs:
                path = os.path.join(root, d)
                if not os.path.islink(path):
                    os.chmod(path, 0o755)
    if out.returncode != 0:
        raise SystemExit("%s %s %d %d ended with status %d\n%s" %
                         (qemu, guest, seed, steps, out.returncode, out.stderr))
    return out.stdout.splitlines()


def compare(seed, kernel, host):
    """None when the logs agree, else the text of their first difference."""
    for i, (k, h) in enumerate(zip(kernel, host)):
        if k != h:
            return ("seed %d, line %d:\n  kernel: %s\n  host:   %s" % (seed, i, k, h))
    if len(kernel) != len(host):
        return "seed %d: %d lines from the kernel, %d from the host" % (seed, len(kernel),
                                                                      len(host))
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.strip().split("\n")[0])
    ap.add_argument("--serial")
    ap.add_argument("--qemu", required=True)
    ap.add_argument("--guest", required=True)
    ap.add_argument("--seeds", help="FIRST:LAST, host runs only")
    ap.add_argument("--steps", type=int, default=3000)
    ap.add_argument("--print", action="store_true", help="print the host's lines")
    args = ap.parse_args()
    guest = os.path.abspath(args.guest)
    if args.serial is None:
        if not args.seeds:
            ap.error("--serial or --seeds is needed")
        first, _, last = args.seeds.partition(":")
        status = 0
        for seed in range(int(first), int(last or first) + 1):
            lines = host_run(args.qemu, guest, seed, args.steps)
            if args.print:
                print("\n".join(lines))
            if not lines or lines[-1] != "end" or len(lines) != args.steps + 2:
                print("seed %d: the host's run stopped after %d lines" % (seed, len(lines)))
                status = 1
        return status
    runs = kernel_runs(args.serial)
    if not runs:
        print("no fs_random lines in %s" % args.serial)
        return 1
    faults = 0
    for seed, (steps, kernel) in sorted(runs.items()):
        host = host_run(args.qemu, guest, seed, steps)
        fault = compare(seed, kernel, host)
        if fault is None and (not kernel or kernel[-1] != "end"):
            fault = "seed %d: the kernel's run stopped after %d lines" % (seed, len(kernel))
        if fault:
            print(fault)
            faults += 1
        else:
            print("seed %d: %d lines agree" % (seed, len(kernel)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
