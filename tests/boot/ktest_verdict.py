#!/usr/bin/env python3
"""The verdict of one in-kernel test in a saved serial stream of the test image.

    ktest_verdict.py SERIAL NAME

Passes when the stream holds the TAP line "ok N - NAME" (after the level prefix "<d>"; lines
without one are the guest programs' and are not read).
A "not ok N - NAME" fails, with the test's diagnostics (the "#" lines since the test line
before it); a stream without a line for NAME fails too (the test did not run, or the boot
ended before it). Exit status 0 when the test passed.
"""
import re
import sys

LEVEL = re.compile(r"^<[0-7]>")
TAP_TEST = re.compile(r"^(not )?ok (\d+) - (.*)$")


def verdict(text, name):
    """(passed, message) for the test `name` in the serial text."""
    notes = []
    for line in text.split("\n"):
        # The kernel's lines only: the guest programs after them print TAP without a level.
        if not LEVEL.match(line):
            continue
        line = LEVEL.sub("", line.rstrip("\r"))
        m = TAP_TEST.match(line)
        if not m:
            if line.startswith("#"):
                notes.append(line)
            continue
        if m.group(3) == name:
            if m.group(1):
                return False, "\n".join(notes + [line])
            return True, line
        notes = []
    return False, "no TAP line for %s" % name


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip())
        return 2
    with open(sys.argv[1], "rb") as f:
        text = f.read().decode("latin-1")
    passed, message = verdict(text, sys.argv[2])
    print(("ktest_verdict: " if passed else "ktest_verdict: FAIL: ") + message)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
