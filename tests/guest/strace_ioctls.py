#!/usr/bin/env python3
"""The terminal program's ioctl request numbers, confirmed by an outside decoder: qemu-mipsel
-strace names every request the program makes, and each of the settings, job-control and pty
requests the tests rely on must be among them by name (a number qemu does not know is printed
raw, and fails).

    strace_ioctls.py QEMU PROGRAM
"""
import re
import subprocess
import sys

# The requests /tests/tty makes, by the names qemu-mipsel's decoder gives the MIPS numbers.
REQUIRED = {"TCGETS", "TCSETS", "TCSETSW", "TCSETSF", "TCFLSH", "TCXONC", "TIOCPKT",
            "TIOCSPGRP", "TIOCGPGRP", "TIOCGPTN", "TIOCSPTLCK", "TIOCSCTTY", "TIOCNOTTY",
            "TIOCSTI", "TIOCGWINSZ", "TIOCSWINSZ", "FIONREAD"}
IOCTL = re.compile(r"\bioctl\((\d+),([^,)]+)")


def main():
    qemu, program = sys.argv[1:3]
    r = subprocess.run([qemu, "-strace", program], capture_output=True, timeout=120)
    text = (r.stdout + r.stderr).decode("latin-1")
    seen = {m.group(2) for m in IOCTL.finditer(text)}
    raw = sorted(s for s in seen if re.match(r"^(0x)?[0-9a-f]+$", s))
    missing = sorted(REQUIRED - seen)
    for name in sorted(seen):
        print(("ok   " if name not in raw else "FAIL ") + name)
    if raw or missing or r.returncode != 0:
        print(f"unnamed requests {raw}, missing {missing}, exit status {r.returncode}")
        sys.exit(1)


if __name__ == "__main__":
    main()
