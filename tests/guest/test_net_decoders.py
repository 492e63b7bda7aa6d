#!/usr/bin/env python3
"""The scripted peer's host check (net_decoders.py tcp) on serial logs made here: a clean capture
passes, and each fault the check exists for fails it: a bad TCP checksum, a malformed header, a
retransmission the script did not mark or a mark tshark does not confirm, a socket ss does not
list, a counter nstat shows changed by another amount. The frames are built with struct and
checksummed here, independently of the guest's code."""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DECODERS = os.path.join(HERE, "net_decoders.py")

A, B = bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def segment(src, dst, sport, dport, seq, ack, flags, payload=b"", win=5840, bad_sum=False,
            offset=5):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, offset << 4, flags, win, 0, 0)
    body = tcp + payload
    s = csum(src + dst + struct.pack("!BBH", 0, 6, len(body)) + body)
    if bad_sum:
        s ^= 0x1234
    body = body[:16] + struct.pack("!H", s) + body[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 1, 0, 64, 6, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    return b"\0" * 12 + b"\x08\x00" + ip + body


def pcap(frames):
    out = struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1)
    for i, f in enumerate(frames):
        out += struct.pack("<IIII", 1, 10000 * i, len(f), len(f)) + f
    return out


SYN, ACK, PSH, FIN = 0x02, 0x10, 0x08, 0x01


def conversation(retransmit=True, bad_sum=False, malformed=False):
    """A handshake, 100 bytes sent, then (optionally) the same 100 bytes again."""
    k, p = 5000, 9000
    frames = [
        segment(A, B, 3072, 40001, k, 0, SYN),
        segment(B, A, 40001, 3072, p, k + 1, SYN | ACK, win=65535),
        segment(A, B, 3072, 40001, k + 1, p + 1, ACK, bad_sum=bad_sum,
                offset=15 if malformed else 5),
        segment(A, B, 3072, 40001, k + 1, p + 1, PSH | ACK, b"x" * 100),
    ]
    if retransmit:
        frames.append(segment(A, B, 3072, 40001, k + 1, p + 1, PSH | ACK, b"x" * 100))
    frames.append(segment(B, A, 40001, 3072, p + 1, k + 101, ACK, win=65535))
    return pcap(frames)


PROC_TCP = [
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode",
    "   0: 0100000A:0C00 0200000A:9C41 01 00000000:00000000 00:00000000 00000000     0        "
    "0 78 2 c0a00100 21 4 0 2 -1",
]


def snmp(active_opens):
    return ["Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails "
            "EstabResets CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts",
            "Tcp: 1 200 120000 -1 %d 0 0 0 0 0 0 0 0 0" % active_opens]


NETSTAT = ["TcpExt: DelayedACKLost", "TcpExt: 0"]


def diag_message(state, sport, dport, src, dst, rqueue=0, wqueue=0):
    """One reply of the diagnostics dump: the 72-byte socket record after the netlink header."""
    body = (struct.pack("<BBBB", 2, state, 0, 0) + struct.pack("!HH", sport, dport) + src +
            b"\0" * 12 + dst + b"\0" * 12 + struct.pack("<8I", 0, 0x1234, 0, 0, rqueue, wqueue,
                                                        0, 77))
    return struct.pack("<IHHII", 16 + len(body), 18, 2, 1, 0) + body


DIAG = (diag_message(1, 3072, 40001, A, B) + diag_message(10, 8001, 0, A, bytes(4)) +
        struct.pack("<IHHIIi", 20, 3, 2, 1, 0, 0))


def serial(data, analysis, proc_active=(0, 1), diag=None):
    lines = ["init: run /tests/tcppeer", "ok 1 - t: a script", "1..1", "# capture: t"]
    h = data.hex()
    lines += ["# pcap: " + h[i:i + 192] for i in range(0, len(h), 192)]
    if analysis:
        lines.append("# analysis: t " + analysis)
    for dump, opens in ((1, proc_active[0]), (3, proc_active[1])):
        lines += ["# proc t %d: net/snmp: %s" % (dump, l) for l in snmp(opens)]
        lines += ["# proc t %d: net/netstat: %s" % (dump + 1, l) for l in NETSTAT]
    lines += ["# proc t 5: net/tcp: " + l for l in PROC_TCP]
    if diag:
        h = diag.hex()
        lines += ["# diag t 6: " + h[i:i + 192] for i in range(0, len(h), 192)]
    lines.append("init: /tests/tcppeer exit 0")
    return "\r\n".join(lines) + "\r\n"


def run(text, script):
    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "serial")
        open(log, "w").write(text)
        open(os.path.join(d, "t.pkt"), "w").write(script)
        r = subprocess.run([sys.executable, DECODERS, "tcp", log, d], capture_output=True,
                           text=True)
    return r.returncode, r.stdout


SCRIPT = "# a script\n#ss ESTAB 0 0 10.0.0.1:3072 10.0.0.2:*\n#nstat TcpActiveOpens 1\n"

CASES = [
    # (what, serial, script, passes, words of the expected complaint)
    ("a clean capture with its retransmission marked", serial(conversation(), "5:retransmission"),
     SCRIPT, True, None),
    ("a retransmission the script did not mark", serial(conversation(), ""), SCRIPT, False,
     "frame 5: tshark's analysis ['retransmission']"),
    ("a mark on a frame tshark finds nothing on",
     serial(conversation(retransmit=False), "4:retransmission"), SCRIPT, False,
     "frame 4: tshark's analysis []"),
    ("a bad TCP checksum", serial(conversation(bad_sum=True), "5:retransmission"), SCRIPT, False,
     "frame 3: bad checksum"),
    ("a data offset beyond the segment", serial(conversation(malformed=True), "5:retransmission"),
     SCRIPT, False, "frame 3: malformed"),
    ("a socket ss does not list", serial(conversation(), "5:retransmission"),
     SCRIPT.replace("ESTAB", "LISTEN"), False, "ss lists no socket LISTEN"),
    ("both dumps list the connection", serial(conversation(), "5:retransmission", diag=DIAG),
     SCRIPT, True, "ss -tan on the diagnostics dump"),
    ("a listener the diagnostics dump lists and /proc/net/tcp does not",
     serial(conversation(), "5:retransmission", diag=DIAG),
     SCRIPT + "#ss LISTEN 0 0 10.0.0.1:8001 *\n", False,
     "ss lists no socket LISTEN 0 0 10.0.0.1:8001 * from /proc/net/tcp\n"),
    ("a socket only the diagnostics dump lacks",
     serial(conversation(), "5:retransmission", diag=DIAG[88:]),
     SCRIPT, False, "ss lists no socket ESTAB 0 0 10.0.0.1:3072 10.0.0.2:* from the diagnostics"),
    ("a socket listed that must not be", serial(conversation(), "5:retransmission"),
     SCRIPT + "#ss !ESTAB * * 10.0.0.1:3072 *\n", False,
     "ss lists a socket ESTAB * * 10.0.0.1:3072 * from /proc/net/tcp"),
    ("a counter changed by another amount",
     serial(conversation(), "5:retransmission", proc_active=(0, 2)), SCRIPT, False,
     "TcpActiveOpens changed by 2, expected 1"),
]


def main():
    failed = 0
    print("1..%d" % len(CASES))
    for n, (what, text, script, passes, words) in enumerate(CASES, 1):
        status, out = run(text, script)
        good = (status == 0) == passes and (words is None or words in out)
        if not good:
            failed += 1
            sys.stdout.write("".join("# " + l + "\n" for l in out.splitlines()))
        print("%sok %d - %s" % ("" if good else "not ", n, what))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
