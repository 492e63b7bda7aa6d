#!/usr/bin/env python3
"""Speed of tavro-emu: emulated instructions per host second for named workloads, and the
ratio of qemu-mipsel's host time to the emulator's for the same compute loop."""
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


FIGURE = re.compile(r"# bench: (\S+) (\d+)$")


def kernel_figures(emu, image):
    """The kernel-path figures that the bench image prints as "# bench: NAME INSTRUCTIONS"
    lines on its serial log, in emulated instructions (exact: no host timing involved)."""
    p = subprocess.run([emu, "--no-window", image], capture_output=True, text=True)
    figures = [m.groups() for m in map(FIGURE.search, p.stdout.splitlines()) if m]
    if p.returncode != 11 or not figures:
        sys.exit(f"bench: {image} printed no figures or did not end in its panic:\n{p.stderr}")
    print("kernel paths (emulated instructions per round)")
    for name, n in figures:
        print(f"  {name:<36} {int(n):8d}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--qemu", default="qemu-mipsel")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--workload", nargs=2, action="append", metavar=("NAME", "ELF"), default=[])
    ap.add_argument("--compute", nargs=2, metavar=("BARE_ELF", "USER_ELF"), required=True)
    ap.add_argument("--kernel-bench", metavar="ELF", help="the bench image: kernel-path figures")
    a = ap.parse_args()

    print("tavro-emu speed (best of %d runs, host wall time including start-up)" % a.runs)
    for name, image in a.workload:
        n, dt = run_emu(a.emu, image, a.runs)
        print(f"  {name:<28} {n / dt / 1e6:8.1f} M instructions/s  ({n} in {dt:.3f} s)")
    n, t_emu = run_emu(a.emu, a.compute[0], a.runs)
    t_qemu = run_qemu(a.qemu, a.compute[1], a.runs)
    print(f"  {'compute loop':<28} {n / t_emu / 1e6:8.1f} M instructions/s  ({n} in {t_emu:.3f} s)")
    print(f"  qemu-mipsel / tavro-emu host time for the compute loop: {t_qemu / t_emu:.2f}"
          f"  (qemu {t_qemu:.3f} s, tavro-emu {t_emu:.3f} s)")
    if a.kernel_bench:
        kernel_figures(a.emu, a.kernel_bench)


if __name__ == "__main__":
    main()
