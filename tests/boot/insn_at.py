#!/usr/bin/env python3
"""Finds the instruction count at which a boot first reaches an address (or a symbol).

    insn_at.py --emu EMU --image IMAGE.elf (--addr HEX | --symbol NAME) [--nth K]
               [--append TEXT]

Prints N: the K-th execution of the address is the N-th instruction the machine retires
(kernel_entry is instruction 1). The emulator's trace lines carry no instruction count, so the
count is found by bisection on --max-insns: a run stopped after n instructions has traced the
address K times exactly when n >= N. Symbols are looked up with the cross nm.
"""
import argparse
import os
import subprocess
import sys
import tempfile


def symbol_address(image, name):
    out = subprocess.run(["mipsel-linux-gnu-nm", image], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16) & 0xFFFFFFFF
    sys.exit("insn_at: no symbol %s in %s" % (name, image))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--emu", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--addr")
    p.add_argument("--symbol")
    p.add_argument("--nth", type=int, default=1)
    p.add_argument("--append")
    args = p.parse_args()
    addr = int(args.addr, 16) if args.addr else symbol_address(args.image, args.symbol)

    with tempfile.TemporaryDirectory(prefix="insn_at.") as tmp:
        log = os.path.join(tmp, "log")

        def hits(n):
            argv = [args.emu, "--no-window", "--serial-out", os.devnull, "--log", log,
                    "--max-insns", str(n), "--trace", "%08x-%08x" % (addr, addr)]
            if args.append:
                argv += ["--append", args.append]
            subprocess.run(argv + [args.image], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(log, errors="replace") as f:
                return sum(1 for line in f if line.startswith("trace:"))

        lo, hi = 0, 1
        while hits(hi) < args.nth:
            lo, hi = hi, hi * 2
            if hi > 1 << 36:
                sys.exit("insn_at: 0x%08x is never reached %d times" % (addr, args.nth))
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if hits(mid) >= args.nth:
                hi = mid
            else:
                lo = mid
    print(hi)


if __name__ == "__main__":
    main()
