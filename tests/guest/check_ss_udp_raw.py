#!/usr/bin/env python3
"""/proc/net/udp and /proc/net/raw as the kernel printed them, read by the host's ss.

  check_ss_udp_raw.py SERIAL

/tests/udp prints /proc/net/udp while it holds a socket bound to 127.0.0.1 ("# udp port: N"),
/tests/raw prints /proc/net/raw while it holds a raw socket of protocol 253, as "# proc: FILE:
LINE" lines. Each file goes to `ss -uan` / `ss -wan` through ss's file variables (PROC_NET_UDP,
PROC_NET_RAW; the IPv6 files empty): ss must take every line of it (one socket a line after the
header) and list the program's socket, unconnected, with empty queues.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from net_decoders import program_lines, tagged  # noqa: E402


def ss_rows(option, var, lines):
    ss = shutil.which("ss") or "/usr/bin/ss"
    with tempfile.TemporaryDirectory() as d:
        path, none = os.path.join(d, "file"), os.path.join(d, "none")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        open(none, "w").close()
        env = dict(os.environ, **{var: path, var + "6": none})
        r = subprocess.run([ss, option], capture_output=True, text=True, env=env)
    sys.stdout.write(r.stdout)
    return r, [l.split() for l in r.stdout.splitlines()[1:] if l.strip()]


def main():
    problems = []
    udp_out = program_lines(sys.argv[1], "/tests/udp")
    ports = [int(m.group(1)) for m in map(re.compile(r"^# udp port: (\d+)$").match, udp_out) if m]
    cases = [("/tests/udp", "net/udp", "-uan", "PROC_NET_UDP", udp_out,
              [f"127.0.0.1:{p}" for p in ports[:1]]),
             ("/tests/raw", "net/raw", "-wan", "PROC_NET_RAW",
              program_lines(sys.argv[1], "/tests/raw"), ["0.0.0.0:253"])]
    for prog, name, option, var, out, locals_wanted in cases:
        lines = tagged(out, "proc: " + name)
        if len(lines) < 2 or not locals_wanted:
            problems.append(f"{prog} printed no {name} with a socket in it")
            continue
        r, rows = ss_rows(option, var, lines)
        if r.returncode != 0 or r.stderr.strip():
            problems.append(f"ss {option}: status {r.returncode}: {r.stderr.strip()}")
        if len(rows) != len(lines) - 1:
            problems.append(f"ss {option} listed {len(rows)} sockets for {len(lines) - 1} lines")
        for local in locals_wanted:
            if not any(r[:5] == ["UNCONN", "0", "0", local, "0.0.0.0:*"] for r in rows):
                problems.append(f"ss {option} lists no unconnected socket at {local}")
    for p in problems:
        print("check_ss_udp_raw: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
