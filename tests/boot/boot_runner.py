#!/usr/bin/env python3
"""Boots a kernel image in the emulator and judges the serial log.

    boot_runner.py --emu EMU --image IMAGE.elf [--append TEXT] [--console NAME] [--max-insns N]
                   [--status N[,N...]] [--expect REGEX]... [--reject REGEX]...
                   [--once REGEX]... [--log-expect REGEX]... [--crlf]
                   [--tap] [--runs N] [--serial-copy FILE] [--png FILE] [--emu-arg ARG]...
                   [--mem-above-end KIB --readelf READELF]

The command line starts with "console=NAME" (ttyS0 by default), so that the serial line is
the system's console and carries init's output too; --console "" leaves it out, and the console
is then the panel's (the serial line still carries the kernel log). --png FILE keeps the panel
as it is at the end of the (first) run.
The serial stream is cut into lines (a carriage return before the newline is dropped).
--expect patterns must match lines in the order given (each a later line than the one
before); no line may match a --reject pattern; a --once pattern must match exactly one line;
each --log-expect pattern must match a line of the emulator's own log. --status is the exit
status the run must end with (10, restart, by default; a comma-separated list admits each of
them). --tap judges the
in-kernel tests of a test image: the TAP lines of the kernel log (those with a level prefix
"<d>", which is removed; the guest programs' own TAP has none) must
hold one plan "1..N", N test lines numbered 1 to N and all "ok". --crlf requires every
newline on the line to be sent as carriage return and line feed. With --runs N the image is
booted N times and every run must give the same serial bytes and the same instruction count.
--serial-copy keeps the first run's serial bytes in FILE for later judges. --mem-above-end
puts "mem=NK" before the --append text, N being the image's end (its _end symbol, read with
READELF) rounded up to a KiB, plus KIB: a memory size that follows the kernel as it grows. Exit
status 0 when all holds.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

END_LINE = re.compile(r"^tavro-emu: (.+?) after (\d+) instructions")
LEVEL = re.compile(r"^<[0-7]>")
TAP_PLAN = re.compile(r"^1\.\.(\d+)$")
TAP_TEST = re.compile(r"^(not )?ok (\d+) - (.*)$")


class Run:
    def __init__(self, status, serial, log):
        self.status, self.serial, self.log = status, serial, log
        self.end, self.count = None, None
        for line in log.splitlines():
            m = END_LINE.match(line)
            if m:
                self.end, self.count = m.group(1), int(m.group(2))

    def lines(self):
        text = self.serial.decode("latin-1")
        return [l[:-1] if l.endswith("\r") else l for l in text.split("\n")]


def boot(args, workdir, index):
    serial = os.path.join(workdir, "serial.%d" % index)
    log = os.path.join(workdir, "log.%d" % index)
    argv = [args.emu, "--no-window", "--serial-out", serial, "--log", log,
            "--max-insns", str(args.max_insns)]
    words = ["console=" + args.console] if args.console else []
    if args.append is not None:
        words.append(args.append)
    if words:
        argv += ["--append", " ".join(words)]
    if args.png and index == 1:
        argv += ["--png", args.png]
    argv += args.emu_arg + [args.image]
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    serial_bytes = open(serial, "rb").read() if os.path.exists(serial) else b""
    log_text = open(log, errors="replace").read() if os.path.exists(log) else ""
    log_text += r.stdout.decode(errors="replace")
    return Run(r.returncode, serial_bytes, log_text)


def mem_above_end(readelf, image, kib):
    """The option "mem=NK" for KIB KiB of memory above the image's end."""
    out = subprocess.run([readelf, "-sW", image], check=True, stdout=subprocess.PIPE,
                         universal_newlines=True).stdout
    # Symbol lines: Num: Value Size Type Bind Vis Ndx Name
    ends = [int(f[1], 16) for f in (line.split() for line in out.splitlines())
            if len(f) == 8 and f[7] == "_end"]
    if len(ends) != 1:
        raise SystemExit("boot_runner: %d symbols _end in %s" % (len(ends), image))
    physical = ends[0] & 0x1FFFFFFF  # KSEG0 address to physical
    return "mem=%dK" % (-(-physical // 1024) + kib)


def judge_tap(lines):
    """The faults of the TAP lines among the kernel log's lines."""
    faults, plans, count = [], [], 0
    for n, line in enumerate(lines, 1):
        # Only the kernel's lines: the guest programs that init runs print TAP of their own.
        if not LEVEL.match(line):
            continue
        line = LEVEL.sub("", line)
        m = TAP_PLAN.match(line)
        if m:
            plans.append(int(m.group(1)))
            continue
        m = TAP_TEST.match(line)
        if not m:
            continue
        count += 1
        if int(m.group(2)) != count:
            faults.append("line %d: test number %s, expected %d" % (n, m.group(2), count))
        if m.group(1):
            faults.append("line %d: %s" % (n, line))
    if len(plans) != 1:
        faults.append("%d TAP plans, expected one" % len(plans))
    elif plans[0] != count:
        faults.append("plan of %d tests, %d ran" % (plans[0], count))
    elif count == 0:
        faults.append("no in-kernel tests")
    return faults


def judge(args, run):
    faults = []
    if run.status not in args.status:
        faults.append("exit status %d (%s), expected %s"
                      % (run.status, run.end or "no end line",
                         " or ".join(str(s) for s in args.status)))
    lines = run.lines()
    at = 0
    for pattern in args.expect:
        rx = re.compile(pattern)
        for i in range(at, len(lines)):
            if rx.search(lines[i]):
                at = i + 1
                break
        else:
            faults.append("no line after line %d matches %r" % (at, pattern))
    for pattern in args.reject:
        rx = re.compile(pattern)
        for i, line in enumerate(lines):
            if rx.search(line):
                faults.append("line %d matches the forbidden %r: %r" % (i + 1, pattern, line))
    for pattern in args.once:
        rx = re.compile(pattern)
        hits = [i + 1 for i, line in enumerate(lines) if rx.search(line)]
        if len(hits) != 1:
            faults.append("%d lines match %r, expected one (lines %s)"
                          % (len(hits), pattern, hits[:5]))
    log_lines = run.log.splitlines()
    for pattern in args.log_expect:
        rx = re.compile(pattern)
        if not any(rx.search(line) for line in log_lines):
            faults.append("no line of the emulator log matches %r" % pattern)
    if args.tap:
        faults += judge_tap(lines)
    if args.crlf:
        for i in range(len(run.serial)):
            if run.serial[i] == 0x0A and (i == 0 or run.serial[i - 1] != 0x0D):
                faults.append("byte %d: a newline without carriage return" % i)
                break
    return faults


def compare(first, other, index):
    faults = []
    if other.serial != first.serial:
        n = min(len(first.serial), len(other.serial))
        diff = next((i for i in range(n) if first.serial[i] != other.serial[i]), n)
        faults.append("run %d: serial bytes differ from run 1 at byte %d" % (index, diff))
    if other.count != first.count:
        faults.append("run %d: %s instructions, run 1 %s" % (index, other.count, first.count))
    if other.status != first.status:
        faults.append("run %d: exit status %d, run 1 %d" % (index, other.status, first.status))
    return faults


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--emu", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--append")
    p.add_argument("--console", default="ttyS0")
    p.add_argument("--png")
    p.add_argument("--max-insns", type=int, default=100_000_000)
    p.add_argument("--status", type=lambda v: [int(x) for x in v.split(",")], default=[10])
    p.add_argument("--expect", action="append", default=[])
    p.add_argument("--reject", action="append", default=[])
    p.add_argument("--once", action="append", default=[])
    p.add_argument("--log-expect", action="append", default=[])
    p.add_argument("--crlf", action="store_true")
    p.add_argument("--tap", action="store_true")
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--serial-copy")
    p.add_argument("--emu-arg", action="append", default=[])
    p.add_argument("--mem-above-end", type=int)
    p.add_argument("--readelf")
    args = p.parse_args()
    if args.mem_above_end is not None and not args.readelf:
        p.error("--mem-above-end needs --readelf")

    for path, what in ((args.emu, "emulator"), (args.image, "kernel image")):
        if not os.path.exists(path):
            print("boot_runner: the %s %s does not exist (not built?)" % (what, path))
            return 1
    if args.mem_above_end is not None:
        mem = mem_above_end(args.readelf, args.image, args.mem_above_end)
        print("boot_runner: %s" % mem)
        args.append = mem if args.append is None else mem + " " + args.append

    with tempfile.TemporaryDirectory(prefix="boot_runner.") as workdir:
        runs = [boot(args, workdir, i) for i in range(args.runs)]
    if args.serial_copy:
        with open(args.serial_copy, "wb") as f:
            f.write(runs[0].serial)
    faults = judge(args, runs[0])
    for i, run in enumerate(runs[1:], start=2):
        faults += compare(runs[0], run, i)

    first = runs[0]
    print("boot_runner: %s: %s after %s instructions, status %d, %d serial bytes"
          % (os.path.basename(args.image), first.end or "no end line", first.count,
             first.status, len(first.serial)))
    if faults:
        for f in faults:
            print("boot_runner: FAIL: " + f)
        print("---- serial (last 40 lines) ----")
        print("\n".join(first.lines()[-40:]))
        print("---- emulator log (last 10 lines) ----")
        print("\n".join(first.log.splitlines()[-10:]))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
