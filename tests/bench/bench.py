#!/usr/bin/env python3
"""Speed of tavro-emu: emulated instructions per host second for named workloads, the host
time of a default kernel boot, and the ratio of qemu-mipsel's host time to the emulator's for
the same compute loop."""
import argparse
import re
import subprocess
import sys
import time

END = re.compile(r"tavro-emu: restart after (\d+) instructions")


def run_emu(emu, image, runs):
    """Best of `runs`: (instructions, seconds)."""
    best = None
    for _ in range(runs):
        t0 = time.perf_counter()
        p = subprocess.run([emu, "--no-window", image], capture_output=True, text=True)
        dt = time.perf_counter() - t0
        m = END.search(p.stderr)
        if p.returncode != 10 or not m:
            sys.exit(f"bench: {image} did not end with a restart:\n{p.stderr}")
        if best is None or dt < best[1]:
            best = (int(m.group(1)), dt)
    return best


BOOT_END = re.compile(r"tavro-emu: (halt|restart|panic) after (\d+) instructions")


def run_boot(emu, kernel, runs):
    """A default boot of the kernel as `make run` does it, serial output discarded. Best of
    `runs`: (instructions, seconds)."""
    best = None
    for _ in range(runs):
        t0 = time.perf_counter()
        p = subprocess.run([emu, "--no-window", kernel, "--serial-out", "/dev/null"],
                           capture_output=True, text=True)
        dt = time.perf_counter() - t0
        m = BOOT_END.search(p.stderr)
        if p.returncode not in (0, 10, 11) or not m:
            sys.exit(f"bench: booting {kernel} did not end with a halt, restart or panic:\n{p.stderr}")
        if best is None or dt < best[1]:
            best = (int(m.group(2)), dt)
    return best


def run_qemu(qemu, image, runs):
    best = None
    for _ in range(runs):
        t0 = time.perf_counter()
        p = subprocess.run([qemu, image], capture_output=True)
        dt = time.perf_counter() - t0
        if p.returncode != 0:
            sys.exit(f"bench: {qemu} {image} failed with status {p.returncode}")
        best = dt if best is None else min(best, dt)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--qemu", default="qemu-mipsel")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--workload", nargs=2, action="append", metavar=("NAME", "ELF"), default=[])
    ap.add_argument("--compute", nargs=2, metavar=("BARE_ELF", "USER_ELF"), required=True)
    ap.add_argument("--boot", metavar="KERNEL_ELF", help="also time a default boot of this kernel")
    a = ap.parse_args()

    print("tavro-emu speed (best of %d runs, host wall time including start-up)" % a.runs)
    for name, image in a.workload:
        n, dt = run_emu(a.emu, image, a.runs)
        print(f"  {name:<28} {n / dt / 1e6:8.1f} M instructions/s  ({n} in {dt:.3f} s)")
    if a.boot:
        n, dt = run_boot(a.emu, a.boot, a.runs)
        print(f"  {'default boot host time':<28} {dt:8.3f} s  ({n} instructions)")
    n, t_emu = run_emu(a.emu, a.compute[0], a.runs)
    t_qemu = run_qemu(a.qemu, a.compute[1], a.runs)
    print(f"  {'compute loop':<28} {n / t_emu / 1e6:8.1f} M instructions/s  ({n} in {t_emu:.3f} s)")
    print(f"  qemu-mipsel / tavro-emu host time for the compute loop: {t_qemu / t_emu:.2f}"
          f"  (qemu {t_qemu:.3f} s, tavro-emu {t_emu:.3f} s)")


if __name__ == "__main__":
    main()
