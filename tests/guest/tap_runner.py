#!/usr/bin/env python3
"""Run a guest test program and judge its TAP output strictly.

  tap_runner.py --qemu QEMU PROGRAM [ARG...]       run PROGRAM under qemu-mipsel on the host
  tap_runner.py --kernel SERIAL /tests/NAME         judge /tests/NAME's run in a saved serial log
  tap_runner.py --kernel IMAGE --emu EMU [--emu-arg ARG]... /tests/NAME
                                                    boot the test image first and read its log

On the kernel, the test image's init runs every program of /tests/list in turn between the lines
"init: run PATH" and "init: PATH exit N" (or "init: PATH signal N"); the program's output is what
the serial line carried between them, its newlines sent as CR LF, less the kernel's own messages
("<N>text", which a program's work may cause, a swap area added, say), except those of a kernel
fault, which fail the run. A saved log is the one the boot
tests keep of the test image (--kernel names the file); with --emu, --kernel names the kernel
image and it is booted once.

A run passes when the output has exactly one plan ("1..N"), N test lines numbered 1 to N in order,
every one of them "ok", no "Bail out!", nothing else but "#" comments, and the program exits with
status 0. Exit status: 0 pass, 1 fail.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

PLAN = re.compile(r"^1\.\.(\d+)(\s+#.*)?$")
TEST = re.compile(r"^(not )?ok\b(?:\s+(\d+))?\s*(.*)$")


def judge(lines, status):
    """Return the list of problems with one program's TAP output and exit status (empty: pass)."""
    problems = []
    plans = []
    count = 0
    for n, line in enumerate(lines, 1):
        if line.startswith("Bail out!"):
            problems.append(f"line {n}: {line}")
        elif PLAN.match(line):
            plans.append((n, int(PLAN.match(line).group(1))))
        elif TEST.match(line):
            m = TEST.match(line)
            count += 1
            if m.group(2) is None or int(m.group(2)) != count:
                problems.append(f"line {n}: test number {m.group(2)}, expected {count}: {line}")
            if m.group(1):
                problems.append(f"line {n}: {line}")
        elif line.startswith("#") or not line.strip():
            continue
        else:
            problems.append(f"line {n}: not TAP: {line}")
    if not plans:
        problems.append("no plan")
    elif len(plans) > 1:
        problems.append(f"{len(plans)} plans (lines {', '.join(str(n) for n, _ in plans)})")
    elif plans[0][1] != count:
        problems.append(f"plan of {plans[0][1]} tests, {count} ran")
    elif plans[0][0] != 1 and plans[0][0] != len(lines):
        problems.append(f"plan on line {plans[0][0]}: it must come first or last")
    if count == 0 and not problems:
        problems.append("no tests")
    if status != 0:
        problems.append(f"exit status {status}")
    return problems


RUN_LINE = "init: run "
END_LINE = re.compile(r"^init: (\S+) (exit|signal) (\d+)")
KERNEL_LINE = re.compile(r"^<[0-7]>")
KERNEL_FAULT = re.compile(r"Oops|kernel BUG|Unable to handle kernel|Kernel panic")


def cut_serial(text, path):
    """(lines, status) of the program `path` in the serial text of the test image, or a list of
    problems when the log holds no complete run of it. A death by signal N is status -N, as a
    subprocess reports it."""
    lines = [l[:-1] if l.endswith("\r") else l for l in text.split("\n")]
    starts = [i for i, l in enumerate(lines) if l == RUN_LINE + path]
    if not starts:
        return [f"the serial log holds no line {RUN_LINE + path!r} (init did not start it)"], None
    if len(starts) > 1:
        return [f"init started {path} {len(starts)} times"], None
    out = []
    for line in lines[starts[0] + 1:]:
        m = END_LINE.match(line)
        if m and m.group(1) == path:
            n = int(m.group(3))
            return out, n if m.group(2) == "exit" else -n
        if line.startswith(RUN_LINE):
            break
        if KERNEL_LINE.match(line) and not KERNEL_FAULT.search(line):
            continue
        out.append(line)
    return [f"the serial log ends before {path} did (the boot ended or init lost it)"] + \
        out[-20:], None


def run_kernel(args):
    if args.emu:
        with tempfile.TemporaryDirectory() as work:
            serial = os.path.join(work, "serial")
            argv = [args.emu, "--no-window", "--serial-out", serial,
                    "--max-insns", str(args.max_insns)] + args.emu_arg + [args.kernel]
            subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            data = open(serial, "rb").read() if os.path.exists(serial) else b""
    else:
        try:
            data = open(args.kernel, "rb").read()
        except OSError as e:
            sys.exit(f"tap_runner: cannot read the serial log: {e}")
    return cut_serial(data.decode("latin-1"), args.program[0])


def run_qemu(qemu, argv):
    try:
        r = subprocess.run([qemu] + argv, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=120)
    except FileNotFoundError:
        sys.exit(f"tap_runner: cannot run {qemu} (Debian package qemu-user)")
    except subprocess.TimeoutExpired:
        return ["(no result: the program did not end)"], -1, b""
    out = r.stdout.decode("utf-8", "replace")
    sys.stdout.write(out)
    return out.splitlines(), r.returncode, r.stderr


def main():
    p = argparse.ArgumentParser(description="Run a guest test program and check its TAP output.")
    mode = p.add_mutually_exclusive_group(required=True)
    mode.add_argument("--qemu", metavar="QEMU", help="user-mode emulator to run the program with")
    mode.add_argument("--kernel", metavar="LOG|IMAGE",
                      help="the test image's saved serial log (with --emu: the image to boot)")
    p.add_argument("--emu", help="boot --kernel's image in this emulator instead")
    p.add_argument("--emu-arg", action="append", default=[], help="an argument for the emulator")
    p.add_argument("--max-insns", type=int, default=12_000_000_000,
                   help="the instruction limit of the boot")
    p.add_argument("program", nargs=argparse.REMAINDER, help="program and its arguments")
    args = p.parse_args()

    if not args.program:
        p.error("no program given")

    if args.kernel:
        if len(args.program) != 1:
            p.error("on the kernel init runs the program without arguments")
        lines, status = run_kernel(args)
        if status is None:
            problems = lines
        else:
            sys.stdout.write("".join(l + "\n" for l in lines))
            problems = judge(lines, status)
    else:
        lines, status, err = run_qemu(args.qemu, args.program)
        problems = judge(lines, status)
        if err:
            sys.stdout.write(err.decode("utf-8", "replace"))
    for problem in problems:
        print(f"tap_runner: {problem}")
    print(f"tap_runner: {args.program[0]}: {'FAIL' if problems else 'PASS'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
