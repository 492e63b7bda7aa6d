#!/usr/bin/env python3
"""Interpreter scripts on the kernel against the host's execve.

  script_host_check.py SERIAL

The exec guest program runs a table of first lines ("#!" lines naming a copy of itself as the
interpreter, written "@") and prints each as "# script ROW LINE-HEX RESULT": "errno N", or
"argv" and the interpreter's arguments in hexadecimal with its own name as 40 ("@") and the
script's path as 24 ("$"). Here each line is written to a script again, naming a small Python
program as the interpreter, and run through the host's execve with the same arguments ("name",
"one", "two words", ""); the host's result must be the kernel's, row for row. Rows printed with
"own" are left out: a modern host reads a first line of up to 256 bytes (the system cuts it
after 127), so it gives a different answer there by design.
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tap_runner import cut_serial  # noqa: E402

ROW = re.compile(r"^# script (\d+) ([0-9a-f]+) (own )?(.*)$")
PRINTER = """#!{python} -S
import sys
print("argv " + " ".join(a.encode("latin-1").hex() or "-" for a in sys.argv))
"""


def host_result(work, row, line, printer):
    path = os.path.join(work, f"script-{row}")
    with open(path, "wb") as f:
        f.write(line.replace(b"@", printer.encode()))
    os.chmod(path, 0o755)
    try:
        r = subprocess.run(["name", "one", "two words", ""], executable=path,
                           capture_output=True, timeout=30)
    except OSError as e:
        return f"errno {e.errno}"
    out = r.stdout.decode("latin-1").strip()
    return out.replace(printer.encode().hex(), "40").replace(path.encode().hex(), "24")


def main():
    text = open(sys.argv[1], "rb").read().decode("latin-1")
    lines, status = cut_serial(text, "/tests/exec")
    if status is None:
        print("script_host_check: " + "; ".join(lines[:3]))
        return 1
    rows = [m.groups() for m in map(ROW.match, lines) if m]
    if len(rows) < 10:
        print(f"script_host_check: only {len(rows)} script rows in the log")
        return 1
    problems, compared = [], 0
    with tempfile.TemporaryDirectory() as work:
        printer = os.path.join(work, "printer")
        with open(printer, "w") as f:
            f.write(PRINTER.format(python=sys.executable))
        os.chmod(printer, 0o755)
        for row, line_hex, own, kernel in rows:
            if own:
                continue
            compared += 1
            host = host_result(work, row, bytes.fromhex(line_hex), printer)
            if host != kernel:
                problems.append(f"row {row} {bytes.fromhex(line_hex)!r}: kernel {kernel!r}, "
                                f"host {host!r}")
    for p in problems:
        print(p)
    print(f"script_host_check: {compared} rows compared, {len(problems)} differ")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
