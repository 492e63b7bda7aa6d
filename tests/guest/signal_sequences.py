#!/usr/bin/env python3
"""The signal program's seeded random sequences of signal calls, on the kernel and under
qemu-mipsel, compared step by step.

  signal_sequences.py --serial LOG --qemu QEMU --guest PROGRAM
        the sequences of the test image's run (its kept serial log) against the same program
        run by qemu-mipsel with the same seeds
  signal_sequences.py --kernel IMAGE --emu EMU --seeds FIRST[:LAST] [--steps N] --qemu QEMU
        --guest PROGRAM
        boot the test image with SIGNAL_SEEDS (and SIGNAL_STEPS) on its command line, which init
        hands to every program, and compare those seeds (by hand: the in-kernel tests are left
        out, the guest programs all run)

Each step is one "# sigseq SEED STEP ..." line (userland/tests/signal.c says what it holds and
what the sequence leaves out because a modern host differs by design). The first differing step
of each seed is shown with the steps before it. Exit status: 0 the same, 1 a difference.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tap_runner import cut_serial  # noqa: E402

STEP = re.compile(r"^# sigseq (\d+) (\d+) (.*)$")


def steps(lines):
    """{seed: [step text, ...]} of the sequence lines, in order."""
    seqs = {}
    for line in lines:
        m = STEP.match(line.rstrip("\r"))
        if not m:
            continue
        seed, step = int(m.group(1)), int(m.group(2))
        seq = seqs.setdefault(seed, [])
        if step != len(seq):
            raise SystemExit(f"seed {seed}: step {step} where {len(seq)} was due")
        seq.append(m.group(3))
    return seqs


def boot_lines(args, seeds):
    """The signal program's lines of one boot of the test image with these seeds."""
    words = [f"SIGNAL_SEEDS={seeds}"] + ([f"SIGNAL_STEPS={args.steps}"] if args.steps else [])
    with tempfile.TemporaryDirectory() as work:
        serial = os.path.join(work, "serial")
        subprocess.run([args.emu, "--no-window", "--serial-out", serial, "--max-insns",
                        str(args.max_insns), "--append", "console=ttyS0 ktest=none " + " ".join(words),
                        args.kernel], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        text = open(serial, "rb").read().decode("latin-1") if os.path.exists(serial) else ""
    return program_lines(text)


def program_lines(text):
    lines, status = cut_serial(text, "/tests/signal")
    if status is None:
        raise SystemExit("no complete run of /tests/signal in the serial log:\n" + "\n".join(lines))
    return lines


# Seeds a boot runs: init gives a program 20 seconds.
SEEDS_A_BOOT = 8


def kernel_lines(args):
    if not args.emu:
        return program_lines(open(args.serial, "rb").read().decode("latin-1"))
    first, _, last = args.seeds.partition(":")
    first, last = int(first), int(last or first)
    lines = []
    for start in range(first, last + 1, SEEDS_A_BOOT):
        lines += boot_lines(args, f"{start}:{min(last, start + SEEDS_A_BOOT - 1)}")
    return lines


def host_lines(args):
    env = dict(os.environ)
    env.pop("SIGNAL_SEEDS", None)
    env.pop("SIGNAL_STEPS", None)
    if args.seeds:
        env["SIGNAL_SEEDS"] = args.seeds
    if args.steps:
        env["SIGNAL_STEPS"] = str(args.steps)
    r = subprocess.run([args.qemu, args.guest], env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, errors="replace", timeout=300)
    if r.returncode != 0:
        raise SystemExit(f"the host run ended with status {r.returncode}")
    return r.stdout.splitlines()


def compare(kernel, host, context=3):
    """Text lines describing the differences (empty: the same)."""
    faults = []
    if sorted(kernel) != sorted(host):
        faults.append(f"seeds on the kernel {sorted(kernel)}, on the host {sorted(host)}")
    for seed in sorted(set(kernel) & set(host)):
        k, h = kernel[seed], host[seed]
        if len(k) != len(h):
            faults.append(f"seed {seed}: {len(k)} steps on the kernel, {len(h)} on the host")
        for i, (a, b) in enumerate(zip(k, h)):
            if a != b:
                faults.append(f"seed {seed}: first difference at step {i}")
                for j in range(max(0, i - context), i):
                    faults.append(f"    step {j}: {k[j]}")
                faults.append(f"  kernel {i}: {a}")
                faults.append(f"  host   {i}: {b}")
                break
    return faults


def main():
    ap = argparse.ArgumentParser(description=__doc__.strip().split("\n")[0])
    ap.add_argument("--serial", help="the test image's kept serial log")
    ap.add_argument("--kernel", help="the test image to boot (with --emu)")
    ap.add_argument("--emu", help="the emulator to boot it with")
    ap.add_argument("--max-insns", type=int, default=400_000_000_000)
    ap.add_argument("--seeds", help="FIRST or FIRST:LAST (default: the program's own)")
    ap.add_argument("--steps", type=int, help="steps of each seed (default: the program's own)")
    ap.add_argument("--qemu", required=True)
    ap.add_argument("--guest", required=True)
    args = ap.parse_args()
    if bool(args.serial) == bool(args.emu and args.kernel):
        ap.error("give --serial, or --kernel with --emu")
    if args.emu and not args.seeds:
        ap.error("a boot by hand needs --seeds")
    if args.serial and (args.seeds or args.steps):
        ap.error("the kept log holds the program's own seeds: --seeds needs --kernel and --emu")
    kernel_run = kernel_lines(args)
    kernel = steps(kernel_run)
    host = steps(host_lines(args))
    if not kernel:
        print("no sequence steps in the kernel's run")
        return 1
    faults = compare(kernel, host)
    faults += [f"the kernel's run: {l}" for l in kernel_run if l.startswith("not ok")]
    for f in faults:
        print(f)
    print(f"{len(kernel)} seeds, {sum(len(s) for s in kernel.values())} steps compared, "
          f"{'the same' if not faults else 'different'}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
