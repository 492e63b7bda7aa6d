#!/usr/bin/env python3
"""Decode what the kernel's network guest programs saved, with decoders nobody here wrote.

  net_decoders.py rtmon SERIAL   /tests/netlink's "# rtmon:" lines (the kernel's link dump and
                                 link notifications, as netlink messages) go into a file that the
                                 host's `ip monitor file` decodes: lo, index 1, loopback, its MTU
                                 16436; then lo up, its MTU 1500 and 16436 again; its all-zero
                                 addresses.
  net_decoders.py pcap SERIAL    /tests/packet's "# pcap:" lines (frames a packet socket captured,
                                 as a capture file) go to the host's tshark, which must decode
                                 them without an error and find the frames of the "# sent:" lines.
  net_decoders.py ipopt SERIAL   /tests/ipopt's "# pcap:" lines (the frames lo received while
                                 IP options were sent, and the ICMP parameter problems that
                                 answered faulty ones) go to the host's tshark with the IP, UDP
                                 and ICMP checksums checked: no frame malformed or with a bad
                                 sum, record-route and timestamp options among them.
  net_decoders.py proc SERIAL    the "# proc: net/netlink:" and "# proc: net/packet:" lines of both
                                 programs against the files' header lines and line formats.

SERIAL is the test image's saved serial log (the boot tests keep it). Exit status 0 pass, 1 fail.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tap_runner import cut_serial  # noqa: E402


def program_lines(serial, path):
    text = open(serial, "rb").read().decode("latin-1")
    lines, status = cut_serial(text, path)
    if status is None:
        sys.exit("net_decoders: " + "; ".join(lines[:3]))
    return lines


def tagged(lines, tag):
    """The payloads of the "# TAG: ..." lines, in order."""
    prefix = "# " + tag + ": "
    return [l[len(prefix):] for l in lines if l.startswith(prefix)]


def hex_blocks(lines, tag):
    return bytes.fromhex("".join(tagged(lines, tag)))


def check_rtmon(serial):
    data = hex_blocks(program_lines(serial, "/tests/netlink"), "rtmon")
    if not data:
        return ["no rtmon lines in /tests/netlink's output"]
    ip = shutil.which("ip") or "/usr/sbin/ip" or "/sbin/ip"
    with tempfile.NamedTemporaryFile(suffix=".rtmon") as f:
        f.write(data)
        f.flush()
        r = subprocess.run([ip, "monitor", "file", f.name], capture_output=True, text=True)
    out = r.stdout
    sys.stdout.write(out)
    problems = []
    if r.returncode != 0 or r.stderr.strip():
        problems.append(f"ip monitor file: status {r.returncode}: {r.stderr.strip()}")
    mtus = [int(m.group(1)) for m in
            re.finditer(r"^1: lo: <[A-Z_,]*LOOPBACK[A-Z_,]*> mtu (\d+) ", out, re.M)]
    # The dump's message, then the notifications: lo brought up, its MTU set to 1500 and back.
    if len(mtus) < 3 or mtus[0] != 16436 or mtus[-2:] != [1500, 16436]:
        problems.append(f"lo's MTUs decoded {mtus}: expected the dump's 16436 first and the "
                        "notifications' 1500, 16436 last")
    if not re.search(r"^1: lo: <[A-Z_,]*\bUP\b[A-Z_,]*>", out, re.M):
        problems.append("no message shows lo up")
    links = re.findall(r"^\s+link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00", out, re.M)
    if len(links) != len(mtus):
        problems.append(f"{len(links)} link/loopback lines with zero addresses for {len(mtus)} "
                        "messages")
    return problems


def check_pcap(serial):
    lines = program_lines(serial, "/tests/packet")
    data = hex_blocks(lines, "pcap")
    sent = [bytes.fromhex(s) for s in tagged(lines, "sent")]
    if not data or not sent:
        return ["no pcap or sent lines in /tests/packet's output"]
    tshark = shutil.which("tshark")
    if not tshark:
        return ["no tshark (Debian package tshark)"]
    problems = []
    with tempfile.NamedTemporaryFile(suffix=".pcap") as f:
        f.write(data)
        f.flush()
        fields = subprocess.run(
            [tshark, "-r", f.name, "-T", "fields", "-e", "frame.len", "-e", "eth.dst",
             "-e", "eth.src", "-e", "eth.type", "-e", "data.data"],
            capture_output=True, text=True)
        verbose = subprocess.run([tshark, "-r", f.name, "-V"], capture_output=True, text=True)
    noise = re.compile(r"^Running as user .* This could be dangerous\.$")
    errors = [l for l in (fields.stderr + verbose.stderr).splitlines() if l and not noise.match(l)]
    if fields.returncode or verbose.returncode or errors:
        problems.append(f"tshark: status {fields.returncode}/{verbose.returncode}: {errors[:3]}")
    if re.search(r"Malformed|Expert Info \(Error", verbose.stdout):
        problems.append("tshark reports a malformed frame")
    sys.stdout.write(fields.stdout)
    got = [l.split("\t") for l in fields.stdout.splitlines() if l.strip()]
    want = [[str(len(s)), "00:00:00:00:00:00", "00:00:00:00:00:00",
             "0x%04x" % int.from_bytes(s[12:14], "big"), s[14:].hex()] for s in sent]
    if got != want:
        problems.append(f"tshark decoded {got}, the program sent {want}")
    return problems


def check_ipopt(serial):
    data = hex_blocks(program_lines(serial, "/tests/ipopt"), "pcap")
    if not data:
        return ["no pcap lines in /tests/ipopt's output"]
    tshark = shutil.which("tshark")
    if not tshark:
        return ["no tshark (Debian package tshark)"]
    checks = ["-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE"]
    problems = []
    with tempfile.NamedTemporaryFile(suffix=".pcap") as f:
        f.write(data)
        f.flush()
        fields = subprocess.run(
            [tshark, "-r", f.name] + checks +
            ["-T", "fields", "-E", "separator=;", "-e", "ip.id", "-e", "ip.checksum.status",
             "-e", "udp.checksum.status", "-e", "icmp.checksum.status", "-e", "ip.opt.type",
             "-e", "icmp.type", "-e", "_ws.malformed"],
            capture_output=True, text=True)
    noise = re.compile(r"^Running as user .* This could be dangerous\.$")
    errors = [l for l in fields.stderr.splitlines() if l and not noise.match(l)]
    if fields.returncode or errors:
        problems.append(f"tshark: status {fields.returncode}: {errors[:3]}")
    sys.stdout.write(fields.stdout)
    rows = [l.split(";") for l in fields.stdout.splitlines() if l.strip()]
    # The program's deliberately faulty datagrams (identifications 0x5100 to 0x51ff) are not
    # judged, nor the copies of them that the parameter problems quote; everything else must
    # decode whole with good sums (tshark's status 1; 0 is bad, 2 unverified).
    first = lambda v: v.split(",")[0]
    judged = 0
    for i, (ident, ip_sum, udp_sum, icmp_sum, opts, icmp_type, malformed) in enumerate(rows):
        if 0x5100 <= int(first(ident), 16) <= 0x51ff:
            continue
        judged += 1
        if first(ip_sum) != "1":
            problems.append(f"frame {i + 1}: IP header checksum status {ip_sum!r}")
        if udp_sum and udp_sum != "1":
            problems.append(f"frame {i + 1}: UDP checksum status {udp_sum!r}")
        if icmp_sum and first(icmp_sum) != "1":
            problems.append(f"frame {i + 1}: ICMP checksum status {icmp_sum!r}")
        if malformed and first(icmp_type) != "12":
            problems.append(f"frame {i + 1}: malformed")
    types = {t for r in rows for t in r[4].split(",")}
    if not {"7", "68"} <= types:
        problems.append(f"no record-route and timestamp options decoded ({sorted(types)})")
    if sum(1 for r in rows if first(r[5]) == "12") < 6:
        problems.append("fewer than six ICMP parameter problems decoded")
    if judged < 9:
        problems.append(f"only {judged} frames judged")
    return problems


class LineFormat:
    """The lines a kernel printf format makes, for the conversions the /proc files use (%p, %d,
    %u, %lu, %x with widths, left justification and zero padding): a field padded to a width
    takes at least that many characters, its value justified as the flags say."""

    def __init__(self, fmt):
        self.widths = []
        out = ""
        for m in re.finditer(r"%(-?)(0?)(\d*)(l?)([pduxX])|([^%]+)", fmt):
            if m.group(6) is not None:
                out += re.escape(m.group(6))
                continue
            left, zero, width, _, conv = m.groups()[:5]
            width = int(width) if width else 0
            if conv == "p":
                body = "[0-9a-f]{8}"
                width = 0
            elif conv in "xX":
                body = "[0-9a-fA-F]{%d}" % width if zero else "[0-9a-fA-F]+"
            else:
                body = "-?[0-9]+" if conv == "d" else "[0-9]+"
            if width and not zero:
                body = body + " *" if left else " *" + body
            out += "(" + body + ")"
            self.widths.append(width)
        self.rx = re.compile("^" + out + "$")

    def match(self, line):
        m = self.rx.match(line)
        return bool(m) and all(len(g) >= w for g, w in zip(m.groups(), self.widths))


PROC = {
    "net/netlink": ("/tests/netlink",
                    "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks",
                    "%p %-3d %-6d %08x %-8d %-8d %p %d"),
    "net/packet": ("/tests/packet",
                   "sk       RefCnt Type Proto  Iface R Rmem   User   Inode",
                   "%p %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu"),
}


def check_proc(serial):
    problems = []
    for name, (program, header, fmt) in PROC.items():
        lines = tagged(program_lines(serial, program), "proc: " + name)
        if len(lines) < 2:
            problems.append(f"/proc/{name}: {len(lines)} lines printed, expected a header and more")
            continue
        if lines[0] != header:
            problems.append(f"/proc/{name}: header {lines[0]!r}, expected {header!r}")
        rx = LineFormat(fmt)
        for l in lines[1:]:
            if not rx.match(l):
                problems.append(f"/proc/{name}: {l!r} does not match {fmt!r}")
    return problems


def main():
    checks = {"rtmon": check_rtmon, "pcap": check_pcap, "ipopt": check_ipopt,
              "proc": check_proc}
    if len(sys.argv) != 3 or sys.argv[1] not in checks:
        sys.exit(__doc__)
    problems = checks[sys.argv[1]](sys.argv[2])
    for p in problems:
        print("net_decoders: " + p)
    print("net_decoders: " + sys.argv[1] + ": " + ("FAIL" if problems else "PASS"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
