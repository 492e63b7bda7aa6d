#!/usr/bin/env python3
"""Decodes the ARP frames the kernel sent in the in-kernel ARP tests with the host's tshark.

    arp_frames_check.py SERIAL

Each "arpcap HEX FIELD=VALUE ..." line of the serial log (kernel/ktest/arp_test.cpp) is one
Ethernet frame the kernel transmitted, followed by what it must decode to (the Ethernet
addresses and type, and every field of the ARP packet). The frames go into one capture file;
tshark must read it without an error or a malformed frame and give each field its value.
Exit status 0 when all holds.
"""
import re
import shutil
import struct
import subprocess
import sys
import tempfile

LINE = re.compile(r"^(?:<[0-7]>)?arpcap ([0-9a-f]+) (.*)$")
# Fewer frames than the tests send means they did not run.
MIN_FRAMES = 23


def frames(serial):
    text = open(serial, "rb").read().decode("latin-1")
    out = []
    for raw in text.splitlines():
        m = LINE.match(raw.rstrip("\r"))
        if m:
            want = dict(f.split("=", 1) for f in m.group(2).split())
            out.append((bytes.fromhex(m.group(1)), want))
    return out


def pcap(data):
    blob = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
    for i, frame in enumerate(data):
        blob += struct.pack("<IIII", i, 0, len(frame), len(frame)) + frame
    return blob


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    got = frames(sys.argv[1])
    if len(got) < MIN_FRAMES:
        print(f"only {len(got)} arpcap lines in the serial log (at least {MIN_FRAMES} expected)")
        return 1
    tshark = shutil.which("tshark")
    if not tshark:
        print("no tshark (Debian package tshark)")
        return 1
    names = list(got[0][1])
    problems = []
    with tempfile.NamedTemporaryFile(suffix=".pcap") as f:
        f.write(pcap([fr for fr, _ in got]))
        f.flush()
        cmd = [tshark, "-r", f.name, "-T", "fields", "-E", "separator=/t"]
        for n in names:
            cmd += ["-e", n]
        fields = subprocess.run(cmd, capture_output=True, text=True)
        verbose = subprocess.run([tshark, "-r", f.name, "-V"], capture_output=True, text=True)
    noise = re.compile(r"^Running as user .* This could be dangerous\.$")
    errors = [l for l in (fields.stderr + verbose.stderr).splitlines() if l and not noise.match(l)]
    if fields.returncode or verbose.returncode or errors:
        problems.append(f"tshark: status {fields.returncode}/{verbose.returncode}: {errors[:3]}")
    if re.search(r"Malformed|Expert Info \(Error", verbose.stdout):
        problems.append("tshark reports a malformed frame")
    rows = [l.split("\t") for l in fields.stdout.splitlines() if l.strip()]
    if len(rows) != len(got):
        problems.append(f"tshark decoded {len(rows)} frames of {len(got)}")
    for i, (row, (_, want)) in enumerate(zip(rows, got)):
        decoded = dict(zip(names, row))
        for name, value in want.items():
            if decoded.get(name, "").lower() != value.lower():
                problems.append(f"frame {i + 1}: {name} is {decoded.get(name)!r}, not {value!r}")
    for p in problems:
        print(p)
    if not problems:
        print(f"{len(got)} ARP frames decoded as expected")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
