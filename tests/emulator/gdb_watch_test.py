#!/usr/bin/env python3
"""The gdb stub's watchpoints and hardware breakpoints, end to end: tavro-emu runs the watch
program under a real gdb-multiarch in batch mode, which sets a write, a read and an access
watchpoint, a write watchpoint on a store in a delay slot and a hardware breakpoint; what gdb
prints must show each stop where the program made the access, with the values gdb read itself.
Exits 77 (skipped) when gdb-multiarch is not installed.

usage: gdb_watch_test.py EMULATOR WORK-DIR (frontend/watch.S is built there)"""
import os
import re
import shutil
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True   # keep the source tree clean
sys.path.insert(0, HERE)
import run  # noqa: E402

SKIP = 77


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    emu, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    obj, image = os.path.join(work, "watch.o"), os.path.join(work, "watch.elf")
    run.assemble(os.path.join(HERE, "frontend", "watch.S"), obj, [])
    run.link([obj], image, run.BARE_LD)
    gdb = shutil.which("gdb-multiarch")
    if not gdb:
        print("SKIP: gdb-multiarch is not installed (Debian package gdb-multiarch)")
        return SKIP
    port = free_port()
    proc = subprocess.Popen([emu, "--no-window", "--gdb", str(port), image],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    script = [
        "set architecture mips", "set endian little", "set remotetimeout 30",
        "set tcp connect-timeout 30",
        f"target remote 127.0.0.1:{port}",
        "watch *(int*)&record", "continue", "delete",          # the store at `store`
        "rwatch *((int*)&record + 1)", "continue", "delete",   # the load at `load`
        "awatch *((char*)&record + 10)", "continue", "delete",  # swr at `part` writes bytes 9-11
        "watch *(int*)&record", "continue", "delete",          # the store in the slot
        "hbreak *0x80001038", "continue",
        "continue",
    ]
    argv = [gdb, "-nx", "-batch", image]
    for cmd in script:
        argv += ["-ex", cmd]
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=90,
                             stdin=subprocess.DEVNULL)
        serial, log = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    text = out.stdout + out.stderr
    print(text)
    log = log.decode(errors="replace")
    print(log)

    # What gdb must have printed, in this order: each stop is just after the access (gdb steps
    # over it itself), and for the slot, after the branch and its slot.
    expected = [
        "Hardware watchpoint 1: *(int*)&record", "Old value = 0", "New value = 5",
        "0x80001010 in store ()",
        "Hardware read watchpoint 2: *((int*)&record + 1)", "Value = 4660",
        "0x80001018 in load ()",
        "Hardware access (read/write) watchpoint 3: *((char*)&record + 10)", "Value = 0 '\\000'",
        "0x80001020 in part ()",
        "Hardware watchpoint 4: *(int*)&record", "Old value = 5", "New value = 7",
        "0x80001034 in hw ()",
        "Hardware assisted breakpoint 5 at 0x80001038",
        "Breakpoint 5, 0x80001038 in hw ()",
        "[Inferior 1 (Remote target) exited with code 012]",
    ]
    failures, at = 0, 0
    for want in expected:
        found = text.find(want, at)
        if found < 0:
            print(f"FAIL: gdb output lacks (after offset {at}): {want}")
            failures += 1
        else:
            at = found + len(want)
    for unwanted in ("not supported", "No hardware", "Could not insert", "software watchpoint"):
        if unwanted.lower() in text.lower():
            print(f"FAIL: gdb said {unwanted!r}")
            failures += 1
    ended = re.search(r"tavro-emu: restart after \d+ instructions\s*$", log)
    if proc.returncode != 10 or not ended:
        print(f"FAIL: the run did not end with its restart (status {proc.returncode})")
        failures += 1
    print(f"{len(expected) + 5 - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
