#!/usr/bin/env python3
"""Compare the pipe program's seeded run on the kernel with the same run under qemu-mipsel.

  pipe_diff.py --kernel SERIAL --qemu QEMU PROGRAM
        the run /tests/pipe made in the test image's saved serial log, against PROGRAM under QEMU
  pipe_diff.py --kernel IMAGE --emu EMU --seeds 5,6,7 [--steps N] --qemu QEMU PROGRAM
        other seeds, by hand: boots the test image (its guest programs, without the in-kernel
        tests, the serial line the console) with PIPE_SEEDS and PIPE_STEPS on the boot command
        line, which init hands to every program it runs in its environment

The program prints one line "# pd: SEED STEP what = result" for each step; the steps follow from
the seed alone, so both lists must be equal line for line. The first differences are shown with
the steps before them. Exit status: 0 equal, 1 different (or no run to compare).
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tap_runner  # noqa: E402

PREFIX = "# pd: "
SHOWN = 5
CONTEXT = 4


def steps(lines):
    return [l[len(PREFIX):].rstrip() for l in lines if l.startswith(PREFIX)]


def kernel_lines(args):
    if args.emu:
        words = ["console=ttyS0", "ktest=none"]
        if args.seeds:
            words.append("PIPE_SEEDS=" + args.seeds)
        if args.steps:
            words.append("PIPE_STEPS=%d" % args.steps)
        with tempfile.TemporaryDirectory() as work:
            serial = os.path.join(work, "serial")
            subprocess.run([args.emu, "--no-window", "--serial-out", serial, "--max-insns",
                            str(args.max_insns), "--append", " ".join(words), args.kernel],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            data = open(serial, "rb").read() if os.path.exists(serial) else b""
    else:
        data = open(args.kernel, "rb").read()
    lines, status = tap_runner.cut_serial(data.decode("latin-1"), "/tests/pipe")
    if status is None:
        sys.exit("pipe_diff: " + "\n".join(lines))
    return lines, status


def host_lines(args):
    env = dict(os.environ)
    if args.seeds:
        env["PIPE_SEEDS"] = args.seeds
    if args.steps:
        env["PIPE_STEPS"] = str(args.steps)
    r = subprocess.run([args.qemu, args.program], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=300, env=env)
    return r.stdout.decode("utf-8", "replace").splitlines(), r.returncode


def compare(kernel, host, statuses):
    """Text lines describing the differences; empty when the runs agree. A run that did not
    end with status 0 (a crash, say, or a failed check of its own) counts as one."""
    out = ["the %s's run ended with status %d" % (side, status)
           for side, status in zip(("kernel", "host"), statuses) if status != 0]
    if not host:
        return ["the host's run logged no steps"]
    if not kernel:
        return ["the kernel's run logged no steps"]
    shown = 0
    for i in range(max(len(kernel), len(host))):
        k = kernel[i] if i < len(kernel) else "(nothing)"
        h = host[i] if i < len(host) else "(nothing)"
        if k == h:
            continue
        if shown == SHOWN:
            out.append("... and more")
            break
        shown += 1
        for j in range(max(0, i - CONTEXT), i):
            out.append("   same   " + host[j])
        out.append(" - kernel " + k)
        out.append(" + host   " + h)
    if len(kernel) != len(host):
        out.append("%d steps logged on the kernel, %d on the host" % (len(kernel), len(host)))
    return out


def main():
    p = argparse.ArgumentParser(description="Compare the seeded pipe run with the host's.")
    p.add_argument("--kernel", required=True, metavar="LOG|IMAGE",
                   help="the test image's saved serial log (with --emu: the image to boot)")
    p.add_argument("--emu", help="boot --kernel's image in this emulator")
    p.add_argument("--seeds", help="seeds separated by commas (with --emu)")
    p.add_argument("--steps", type=int, help="steps of each seed (with --emu)")
    p.add_argument("--max-insns", type=int, default=400_000_000_000)
    p.add_argument("--qemu", required=True, help="the user-mode emulator for the host's run")
    p.add_argument("program", help="the pipe program, built for the guest")
    args = p.parse_args()
    if (args.seeds or args.steps) and not args.emu:
        p.error("other seeds need a boot of their own (--emu)")
    kernel, kernel_status = kernel_lines(args)
    host, host_status = host_lines(args)
    problems = compare(steps(kernel), steps(host), (kernel_status, host_status))
    for line in problems:
        print(line)
    print("pipe_diff: %d steps %s" % (len(steps(host)), "DIFFER" if problems else "agree"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
