#!/usr/bin/env python3
"""Instructions per function from the emulator's --profile files.

  profile_symbols.py ELF PROFILE [--base PROFILE] [--per N] [--top K]

Each PROFILE line is "ADDRESS COUNT" (the emulator's --profile). Addresses are attributed to the
function symbols of ELF (read with nm, names demangled), summed per function and printed most
first. --base subtracts a second run's counts (the same image run without the workload), so
what is left is the workload's own; --per divides by the number of rounds it ran.
"""
import argparse
import bisect
import shutil
import subprocess
import sys


def symbols(elf):
    nm = shutil.which("mipsel-linux-gnu-nm") or shutil.which("nm")
    out = subprocess.run([nm, "-C", "-n", "--defined-only", elf], capture_output=True,
                         text=True, check=True).stdout
    starts, names = [], []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "tTwW":
            starts.append(int(parts[0], 16) & 0xffffffff)  # nm may print them sign-extended
            names.append(parts[2])
    return starts, names


def load(path):
    counts = {}
    with open(path) as f:
        for line in f:
            a, n = line.split()
            counts[int(a, 16)] = int(n)
    return counts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("elf")
    ap.add_argument("profile")
    ap.add_argument("--base")
    ap.add_argument("--per", type=float, default=1)
    ap.add_argument("--top", type=int, default=40)
    args = ap.parse_args()
    starts, names = symbols(args.elf)
    counts = load(args.profile)
    if args.base:
        for a, n in load(args.base).items():
            counts[a] = counts.get(a, 0) - n
    per = {}
    for a, n in counts.items():
        i = bisect.bisect_right(starts, a) - 1
        name = names[i] if i >= 0 else f"{a:08x}"
        per[name] = per.get(name, 0) + n
    rows = sorted(per.items(), key=lambda kv: -kv[1])
    total = sum(n for _, n in rows)
    print(f"{'total':<60} {total / args.per:12.1f}")
    for name, n in rows[:args.top]:
        print(f"{name[:60]:<60} {n / args.per:12.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
