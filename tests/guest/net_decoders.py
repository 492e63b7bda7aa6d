#!/usr/bin/env python3
"""Decode what the kernel's network guest programs saved, with decoders nobody here wrote.

  net_decoders.py rtmon SERIAL   /tests/netlink's "# rtmon:" lines (the kernel's link dump and
                                 link notifications, as netlink messages) go into a file that the
                                 host's `ip monitor file` decodes: lo, index 1, loopback, its MTU
                                 16436; then lo up, its MTU 1500 and 16436 again; its all-zero
                                 addresses.
  net_decoders.py neigh SERIAL   /tests/neigh's "# rtmon:" lines (two dumps of the neighbour
                                 entries it made on lo) go to the host's `ip -s monitor file`:
                                 10.9.9.9 PERMANENT with its address, confirmed 0 seconds ago,
                                 then FAILED without one; 10.9.9.10 STALE with its address in
                                 both, taken for confirmed 60 seconds ago.
  net_decoders.py pcap SERIAL    /tests/packet's "# pcap:" lines (frames a packet socket captured,
                                 as a capture file) go to the host's tshark, which must decode
                                 them without an error and find the frames of the "# sent:" lines.
  net_decoders.py ipopt SERIAL   /tests/ipopt's "# pcap:" lines (the frames lo received while
                                 IP options were sent, and the ICMP parameter problems that
                                 answered faulty ones) go to the host's tshark with the IP, UDP
                                 and ICMP checksums checked: no frame malformed or with a bad
                                 sum, record-route and timestamp options among them.
  net_decoders.py raw SERIAL     /tests/raw's "# pcap:" lines (the frames lo received while raw
                                 sockets sent datagrams with headers of their own and of the
                                 kernel's, and the ICMP answers) go to the host's tshark with the
                                 IP and ICMP checksums checked: no frame malformed or with a bad
                                 sum, the built headers' fields as the program set or left them.
  net_decoders.py proc SERIAL    the "# proc: net/netlink:" and "# proc: net/packet:" lines of both
                                 programs against the files' header lines and line formats, and
                                 /tests/route's "# proc: net/route:" and "# proc: net/rt_cache:"
                                 lines and /tests/raw's "# proc: net/raw:" lines: 127 columns
                                 each, header and line formats.
  net_decoders.py tcp SERIAL DIR /tests/tcppeer's captures, one a script ("# capture: NAME", then
                                 "# pcap:" lines), go to the host's tshark with the IP, TCP and
                                 UDP checksums validated and its TCP analysis on: no bad
                                 checksum, no malformed frame, and the analysis flags
                                 (retransmission, fast retransmission, duplicate ACK, zero
                                 window, zero-window probe, keep-alive) exactly on the frames the
                                 script marked ("# analysis:" lines). The script files in DIR
                                 say what the host's `ss` must list from the script's last
                                 /proc/net/tcp dump and its last diagnostics dump ("#ss STATE
                                 RECV-Q SEND-Q LOCAL PEER", "*" for any, "!STATE" for a socket
                                 that must not be listed) and which counters `nstat` must show changed
                                 between its first and last dump of /proc/net/snmp and
                                 /proc/net/netstat ("#nstat NAME DELTA").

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


def check_neigh(serial):
    data = hex_blocks(program_lines(serial, "/tests/neigh"), "rtmon")
    if not data:
        return ["no rtmon lines in /tests/neigh's output"]
    ip = shutil.which("ip") or "/usr/sbin/ip"
    with tempfile.NamedTemporaryFile(suffix=".rtmon") as f:
        f.write(data)
        f.flush()
        r = subprocess.run([ip, "-s", "monitor", "file", f.name], capture_output=True, text=True)
    out = r.stdout
    sys.stdout.write(out)
    problems = []
    if r.returncode != 0 or r.stderr.strip():
        problems.append(f"ip monitor file: status {r.returncode}: {r.stderr.strip()}")
    # "used USED/CONFIRMED/UPDATED" in seconds, then the state.
    entry = re.compile(r"^(\S+) dev (\S+) (?:lladdr (\S+) )? *used (\d+)/(\d+)/(\d+) *([A-Z]+)\s*$")
    seen = []
    for line in out.splitlines():
        m = entry.match(line)
        if not m:
            problems.append(f"undecoded line {line!r}")
            continue
        confirmed = "-" if m.group(7) == "FAILED" else m.group(5)
        seen.append((m.group(1), m.group(2), m.group(3) or "-", confirmed, m.group(7)))
    mac = "02:00:00:00:00:01"
    wanted = [("10.9.9.9", "lo", mac, "0", "PERMANENT"), ("10.9.9.9", "lo", "-", "-", "FAILED"),
              ("10.9.9.10", "lo", mac, "60", "STALE"), ("10.9.9.10", "lo", mac, "60", "STALE")]
    if sorted(seen) != sorted(wanted):
        problems.append(f"entries decoded {sorted(seen)}, expected {sorted(wanted)}")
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


def check_raw(serial):
    data = hex_blocks(program_lines(serial, "/tests/raw"), "pcap")
    if not data:
        return ["no pcap lines in /tests/raw's output"]
    tshark = shutil.which("tshark")
    if not tshark:
        return ["no tshark (Debian package tshark)"]
    checks = ["-o", "ip.check_checksum:TRUE"]
    problems = []
    with tempfile.NamedTemporaryFile(suffix=".pcap") as f:
        f.write(data)
        f.flush()
        fields = subprocess.run(
            [tshark, "-r", f.name] + checks +
            ["-T", "fields", "-E", "separator=;", "-e", "ip.id", "-e", "ip.flags.df",
             "-e", "ip.len", "-e", "frame.len", "-e", "ip.checksum.status",
             "-e", "icmp.checksum.status", "-e", "icmp.type", "-e", "icmp.code",
             "-e", "_ws.malformed"],
            capture_output=True, text=True)
    noise = re.compile(r"^Running as user .* This could be dangerous\.$")
    errors = [l for l in fields.stderr.splitlines() if l and not noise.match(l)]
    if fields.returncode or errors:
        problems.append(f"tshark: status {fields.returncode}: {errors[:3]}")
    sys.stdout.write(fields.stdout)
    rows = [l.split(";") for l in fields.stdout.splitlines() if l.strip()]
    first = lambda v: v.split(",")[0]
    # Every frame whole, with good sums (status 1), its IP length the frame's less the 14 bytes
    # of Ethernet header: the kernel filled in what the built headers left blank.
    for i, (ident, df, ip_len, frame_len, ip_sum, icmp_sum, _, _, malformed) in enumerate(rows):
        if first(ip_sum) != "1":
            problems.append(f"frame {i + 1}: IP header checksum status {ip_sum!r}")
        if icmp_sum and first(icmp_sum) != "1":
            problems.append(f"frame {i + 1}: ICMP checksum status {icmp_sum!r}")
        if malformed:
            problems.append(f"frame {i + 1}: malformed")
        if int(first(ip_len)) != int(frame_len) - 14:
            problems.append(f"frame {i + 1}: IP length {ip_len} in a {frame_len}-byte frame")
    ids = {(int(first(r[0]), 16), first(r[1])) for r in rows}
    for want, what in (((0x1234, "0"), "identification 0x1234 kept"),
                       ((0x4321, "0"), "identification 0x4321 with its sum replaced"),
                       ((0, "1"), "identification 0 with DF")):
        if want not in ids:
            problems.append(f"no frame with {what}")
    unreachable = sum(1 for r in rows if first(r[6]) == "3" and first(r[7]) == "2")
    if unreachable < 3:
        problems.append(f"{unreachable} protocol-unreachable answers decoded, expected 3 or more")
    if len(rows) < 10:
        problems.append(f"only {len(rows)} frames")
    return problems


class LineFormat:
    """The lines a kernel printf format makes, for the conversions the /proc files use (%p, %d,
    %u, %lu, %x, %X, a %s without blanks, with widths, left justification and zero padding): a
    field padded to a width
    takes at least that many characters, its value justified as the flags say."""

    def __init__(self, fmt):
        self.widths = []
        out = ""
        for m in re.finditer(r"%(-?)(0?)(\d*)(l?)([pduxXs])|([^%]+)", fmt):
            if m.group(6) is not None:
                out += re.escape(m.group(6))
                continue
            left, zero, width, _, conv = m.groups()[:5]
            width = int(width) if width else 0
            if conv == "s":
                body = "[^\t ]+"
            elif conv == "p":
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


# The files of fixed lines: each text left-justified in 127 columns, then the line feed.
FIXED = {
    "net/route": ("/tests/route",
                  "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU"
                  "\tWindow\tIRTT",
                  "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u"),
    "net/rt_cache": ("/tests/route",
                     "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU"
                     "\tWindow\tIRTT\tTOS\tHHRef\tHHUptod\tSpecDst",
                     "%s\t%08lX\t%08lX\t%8X\t%d\t%u\t%d\t%08lX\t%d\t%u\t%u\t%02X\t%d\t%1d\t%08X"),
    "net/raw": ("/tests/raw",
                "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid"
                "  timeout inode",
                "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %ld %d %p"),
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
    for name, (program, header, fmt) in FIXED.items():
        lines = tagged(program_lines(serial, program), "proc: " + name)
        if len(lines) < 2:
            problems.append(f"/proc/{name}: {len(lines)} lines printed, expected a header and more")
            continue
        rx = LineFormat(fmt)
        for i, l in enumerate(lines):
            if len(l) != 127:
                problems.append(f"/proc/{name}: {l!r} is {len(l)} characters, not 127")
            text = l.rstrip(" ")
            if i == 0 and text != header:
                problems.append(f"/proc/{name}: header {text!r}, expected {header!r}")
            if i > 0 and not rx.match(text):
                problems.append(f"/proc/{name}: {text!r} does not match {fmt!r}")
    return problems


# The analysis flags a script may provoke, by the field tshark marks them with.
ANALYSIS = {
    "tcp.analysis.retransmission": "retransmission",
    "tcp.analysis.fast_retransmission": "fast-retransmission",
    "tcp.analysis.duplicate_ack": "dup-ack",
    "tcp.analysis.zero_window": "zero-window",
    "tcp.analysis.zero_window_probe": "zero-window-probe",
    "tcp.analysis.keep_alive": "keep-alive",
}


def tree_keys(node, out):
    """Every field name in a frame's JSON tree, with the values of the status fields."""
    if isinstance(node, dict):
        for k, v in node.items():
            out.setdefault(k, []).append(v if isinstance(v, str) else None)
            tree_keys(v, out)
    elif isinstance(node, list):
        for v in node:
            tree_keys(v, out)
    return out


def peer_runs(lines):
    """{script: {"pcap": bytes, "analysis": {frame: set}, "proc": [(dump, file, line)]}}."""
    runs = {}
    cur = None
    for l in lines:
        if l.startswith("# capture: "):
            cur = runs.setdefault(l[len("# capture: "):].strip(), {"pcap": b"", "analysis": {},
                                                                     "proc": []})
        elif l.startswith("# pcap: ") and cur is not None:
            cur["pcap"] += bytes.fromhex(l[len("# pcap: "):])
        elif l.startswith("# analysis: "):
            name, *marks = l[len("# analysis: "):].split()
            run = runs.setdefault(name, {"pcap": b"", "analysis": {}, "proc": []})
            for m in marks:
                frame, flags = m.split(":", 1)
                run["analysis"][int(frame)] = set(flags.split(","))
        elif l.startswith("# diag "):
            m = re.match(r"^# diag (\S+) (\d+): ([0-9a-f]+)$", l)
            if m:
                run = runs.setdefault(m.group(1), {"pcap": b"", "analysis": {}, "proc": []})
                run.setdefault("diag", {}).setdefault(int(m.group(2)), []).append(
                    bytes.fromhex(m.group(3)))
        else:
            m = re.match(r"^# proc (\S+) (\d+): (\S+?)(\+?): (.*)$", l)
            if m:
                run = runs.setdefault(m.group(1), {"pcap": b"", "analysis": {}, "proc": []})
                entry = (int(m.group(2)), m.group(3), m.group(5))
                if m.group(4) and run["proc"] and run["proc"][-1][:2] == entry[:2]:
                    # The rest of a long line.
                    last = run["proc"].pop()
                    entry = (last[0], last[1], last[2] + m.group(5))
                run["proc"].append(entry)
    return runs


def only_transport_config(tshark, work):
    """A tshark configuration that dissects nothing above TCP and UDP: the scripts' payloads are
    filler, which a dissector chosen by port number would call malformed."""
    keep = {"frame", "eth", "ethertype", "ip", "icmp", "tcp", "udp", "data"}
    r = subprocess.run([tshark, "-G", "protocols"], capture_output=True, text=True)
    names = [l.split("\t")[2] for l in r.stdout.splitlines() if l.count("\t") >= 2]
    with open(os.path.join(work, "disabled_protos"), "w") as f:
        f.writelines(n + "\n" for n in names if n not in keep and not n.startswith("_ws."))
    return work


def tshark_frames(tshark, data, config):
    import json
    with tempfile.NamedTemporaryFile(suffix=".pcap") as f:
        f.write(data)
        f.flush()
        r = subprocess.run([tshark, "-r", f.name, "-o", "ip.check_checksum:TRUE",
                            "-o", "tcp.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE",
                            "-o", "tcp.analyze_sequence_numbers:TRUE", "-T", "json"],
                           capture_output=True, text=True,
                           env=dict(os.environ, WIRESHARK_CONFIG_DIR=config))
    noise = re.compile(r"^Running as user .* This could be dangerous\.$")
    errors = [l for l in r.stderr.splitlines() if l and not noise.match(l)]
    if r.returncode or errors:
        return None, f"tshark: status {r.returncode}: {errors[:3]}"
    return [tree_keys(p["_source"]["layers"], {}) for p in json.loads(r.stdout or "[]")], None


def proc_file(run, name, which):
    """The lines of the first (which 0) or last (-1) dump of /proc/NAME in a script's run."""
    dumps = sorted({d for d, f, _ in run["proc"] if f == name})
    if not dumps:
        return None
    d = dumps[which]
    return [l for k, f, l in run["proc"] if k == d and f == name]


def diag_messages(blocks):
    """The netlink messages of a dump, each printed over one or more hex lines."""
    data = b"".join(blocks)
    out, at = [], 0
    while at + 16 <= len(data):
        length = int.from_bytes(data[at:at + 4], "little")
        if length < 16:
            break
        out.append(data[at:at + length] + b"\0" * ((-length) % 4))
        at += length
    return out


def check_ss(name, run, wanted):
    """`ss -tan` lists every wanted line, from the script's last /proc/net/tcp dump and from its
    last diagnostics dump (given to ss as a file of netlink messages), whichever it made."""
    sources = []
    lines = proc_file(run, "net/tcp", -1)
    if lines is not None:
        sources.append(("/proc/net/tcp", "PROC_NET_TCP", ("\n".join(lines) + "\n").encode()))
    diag = run.get("diag")
    if diag:
        sources.append(("the diagnostics dump", "TCPDIAG_FILE",
                        b"".join(diag_messages(diag[max(diag)]))))
    if not sources:
        return [f"{name}: no /proc/net/tcp or diagnostics dump for ss"]
    ss = shutil.which("ss") or "/usr/bin/ss"
    problems = []
    for what, var, data in sources:
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "dump")
            open(path, "wb").write(data)
            env = dict(os.environ, PROC_NET_TCP6=os.path.join(d, "none"))
            env[var] = path
            r = subprocess.run([ss, "-tan"], capture_output=True, text=True, env=env)
        sys.stdout.write(f"{name}: ss -tan on {what}:\n{r.stdout}")
        if r.returncode:
            problems.append(f"{name}: ss on {what}: status {r.returncode}: {r.stderr.strip()}")
            continue
        got = [l.split() for l in r.stdout.splitlines()[1:] if l.strip()]
        for want in wanted:
            absent = want[0].startswith("!")
            row = [want[0].lstrip("!")] + want[1:]
            if any(ss_fits(row, g) for g in got) == absent:
                problems.append(f"{name}: ss lists {'a' if absent else 'no'} socket "
                                f"{' '.join(row)} from {what}")
    return problems


def ss_fits(want, row):
    """One `ss -tan` row against STATE RECV-Q SEND-Q LOCAL PEER: "*" any, ADDR:* any port."""
    if len(row) < 5:
        return False
    for w, g in zip(want, row[:5]):
        if w == "*":
            continue
        if w.endswith(":*"):
            if not g.startswith(w[:-1]):
                return False
        elif w != g:
            return False
    return True


def nstat_values(snmp, netstat):
    nstat = shutil.which("nstat") or "/usr/bin/nstat"
    with tempfile.TemporaryDirectory() as d:
        env = dict(os.environ, NSTAT_HISTORY=os.path.join(d, "history"))
        for var, lines in (("PROC_NET_SNMP", snmp), ("PROC_NET_NETSTAT", netstat)):
            path = os.path.join(d, var)
            open(path, "w").write("\n".join(lines or []) + "\n")
            env[var] = path
        env["PROC_NET_SNMP6"] = os.path.join(d, "none")
        r = subprocess.run([nstat, "-a", "-z"], capture_output=True, text=True, env=env)
    values = {}
    for l in r.stdout.splitlines():
        f = l.split()
        if len(f) >= 2 and f[1].isdigit():
            values[f[0]] = int(f[1])
    return values, r


def check_nstat(name, run, wanted):
    first = nstat_values(proc_file(run, "net/snmp", 0), proc_file(run, "net/netstat", 0))
    last = nstat_values(proc_file(run, "net/snmp", -1), proc_file(run, "net/netstat", -1))
    problems = []
    for (values, r) in (first, last):
        if r.returncode or not values:
            problems.append(f"{name}: nstat: status {r.returncode}, {len(values)} counters: "
                            f"{r.stderr.strip()}")
    if problems:
        return problems
    for counter, delta in wanted:
        got = last[0].get(counter, 0) - first[0].get(counter, 0)
        print(f"{name}: nstat {counter} {got}")
        if got != delta:
            problems.append(f"{name}: nstat shows {counter} changed by {got}, expected {delta}")
    return problems


def check_tcp(serial, script_dir):
    lines = program_lines(serial, "/tests/tcppeer")
    runs = peer_runs(lines)
    if not runs:
        return ["no capture lines in /tests/tcppeer's output"]
    tshark = shutil.which("tshark")
    if not tshark:
        return ["no tshark (Debian package tshark)"]
    problems = []
    config = tempfile.TemporaryDirectory()
    only_transport_config(tshark, config.name)
    for name, run in runs.items():
        frames, err = tshark_frames(tshark, run["pcap"], config.name)
        if err:
            problems.append(f"{name}: {err}")
            continue
        print(f"{name}: {len(frames)} frames")
        # A real-socket program's capture ("program:NAME") keeps only the headers of long
        # frames, and provokes no analysis flag on purpose: only checksums and form count.
        program = name.startswith("program:")
        for n, keys in enumerate(frames, 1):
            cut = keys.get("frame.cap_len") != keys.get("frame.len")
            bad = [k for k, v in keys.items() if k.endswith(".checksum.status") and "0" in v]
            if bad:
                problems.append(f"{name}: frame {n}: bad checksum ({', '.join(bad)})")
            # The segment an ICMP error quotes is only its first 8 bytes: no checksum to check.
            quoted = "icmp" in keys
            if ("tcp" in keys and not cut and not quoted
                    and "1" not in keys.get("tcp.checksum.status", [])):
                problems.append(f"{name}: frame {n}: its TCP checksum was not validated")
            malformed = "_ws.malformed" in keys or "8388608" in keys.get("_ws.expert.severity", [])
            if malformed and not cut:
                problems.append(f"{name}: frame {n}: malformed")
            if program:
                continue
            flags = {v for k, v in ANALYSIS.items() if k in keys}
            want = run["analysis"].get(n, set())
            if flags != want:
                problems.append(f"{name}: frame {n}: tshark's analysis {sorted(flags)}, the "
                                f"script provoked {sorted(want)}")
        path = os.path.join(script_dir, name + ".pkt")
        if not os.path.exists(path):
            continue
        ss_want, nstat_want = [], []
        for l in open(path):
            f = l.split()
            if f and f[0] == "#ss":
                ss_want.append(f[1:6])
            elif f and f[0] == "#nstat":
                nstat_want.append((f[1], int(f[2])))
        if ss_want:
            problems += check_ss(name, run, ss_want)
        if nstat_want:
            problems += check_nstat(name, run, nstat_want)
    return problems


def main():
    checks = {"rtmon": check_rtmon, "pcap": check_pcap, "ipopt": check_ipopt,
              "proc": check_proc, "neigh": check_neigh, "raw": check_raw}
    if len(sys.argv) == 4 and sys.argv[1] == "tcp":
        problems = check_tcp(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] in checks:
        problems = checks[sys.argv[1]](sys.argv[2])
    else:
        sys.exit(__doc__)
    for p in problems:
        print("net_decoders: " + p)
    print("net_decoders: " + sys.argv[1] + ": " + ("FAIL" if problems else "PASS"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
