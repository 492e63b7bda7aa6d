#!/usr/bin/env python3
"""Run a guest test program and judge its TAP output strictly.

  tap_runner.py --qemu QEMU PROGRAM [ARG...]   run PROGRAM under qemu-mipsel on the host
  tap_runner.py --kernel ...                    boot the test image and read TAP from the serial log

A run passes when the output has exactly one plan ("1..N"), N test lines numbered 1 to N in order,
every one of them "ok", no "Bail out!", nothing else but "#" comments, and the program exits with
status 0. Exit status: 0 pass, 1 fail, 77 when the mode cannot run yet (CTest's skip code).
"""
import argparse
import re
import subprocess
import sys

SKIP = 77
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
    mode.add_argument("--kernel", metavar="KERNEL", help="kernel image carrying the test RAM disk")
    p.add_argument("program", nargs=argparse.REMAINDER, help="program and its arguments")
    args = p.parse_args()

    if args.kernel:
        print("tap_runner: --kernel needs a kernel that runs user programs; "
              "until then the guest tests run under --qemu")
        return SKIP
    if not args.program:
        p.error("no program given")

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
