#!/usr/bin/env python3
"""Decodes the datagrams ip_datagram_dump builds with Python's struct and checks them with
sums of its own (RFC 1071): version and header length, total length against the bytes, the
header checksum, and the UDP length and checksum over the pseudo-header (0 never sent)."""
import struct
import subprocess
import sys


def ones_sum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def main():
    out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
    lines = out.split()
    assert len(lines) == 200, len(lines)
    for n, line in enumerate(lines):
        d = bytes.fromhex(line)
        ver_ihl, tos, tot_len, ident, frag, ttl, proto, check, src, dst = struct.unpack(
            "!BBHHHBBH4s4s", d[:20])
        assert ver_ihl == 0x45, (n, ver_ihl)
        assert tot_len == len(d), (n, tot_len, len(d))
        assert tos & ~0x1E == 0 and ttl >= 1 and proto == 17, n
        assert frag in (0, 0x4000), (n, frag)
        assert ones_sum(d[:20]) == 0xFFFF, ("header checksum", n)
        sport, dport, ulen, ucheck = struct.unpack("!HHHH", d[20:28])
        assert ulen == len(d) - 20, (n, ulen)
        assert ucheck != 0, ("a computed 0 is sent as 0xffff", n)
        pseudo = src + dst + struct.pack("!BBH", 0, 17, ulen)
        assert ones_sum(pseudo + d[20:]) == 0xFFFF, ("UDP checksum", n)
    print("ip_struct_test: %d datagrams: PASS" % len(lines))


if __name__ == "__main__":
    main()
