#!/usr/bin/env python3
"""The address and route dumps /tests/route printed, decoded by the host's `ip monitor file`.

  check_route_dumps.py SERIAL

The program prints the routing-netlink messages of its route dump (while 10.0.0.0/8 has two
routes through lo, the second of priority 5) and of its address dump (while 192.168.7.1/24 and
its secondary 192.168.7.2/24 are on lo) as "# rtmon:" lines. The host's ip must decode every
message without a complaint and show those routes and addresses as such, with lo's own local
routes and 127.0.0.1/8 beside them.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from net_decoders import hex_blocks, program_lines  # noqa: E402

EXPECTED = [
    r"^10\.0\.0\.0/8 dev lo\s*$",
    r"^10\.0\.0\.0/8 dev lo metric 5\s*$",
    r"^local 127\.0\.0\.1 dev lo table local proto kernel scope host src 127\.0\.0\.1\s*$",
    r"^1: lo\s+inet 127\.0\.0\.1/8 scope host lo$",
    r"^1: lo\s+inet 192\.168\.7\.1/24 scope global lo$",
    r"^1: lo\s+inet 192\.168\.7\.2/24 scope global secondary lo$",
]


def main():
    data = hex_blocks(program_lines(sys.argv[1], "/tests/route"), "rtmon")
    if not data:
        print("check_route_dumps: no rtmon lines in /tests/route's output")
        return 1
    ip = shutil.which("ip") or "/usr/sbin/ip"
    with tempfile.NamedTemporaryFile(suffix=".rtmon") as f:
        f.write(data)
        f.flush()
        r = subprocess.run([ip, "monitor", "file", f.name], capture_output=True, text=True)
    sys.stdout.write(r.stdout)
    problems = []
    if r.returncode != 0 or r.stderr.strip():
        problems.append(f"ip monitor file: status {r.returncode}: {r.stderr.strip()}")
    for pattern in EXPECTED:
        if not re.search(pattern, r.stdout, re.M):
            problems.append(f"no line matches {pattern}")
    for p in problems:
        print("check_route_dumps: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
