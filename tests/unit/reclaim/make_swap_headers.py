#!/usr/bin/env python3
"""Swap headers for the host tests: the host's mkswap writes a new-format area of 1001 pages
(slot count 1000); the variants patch that header's fields with struct, and the old format,
which mkswap no longer writes, is built from its description (a bitmap of usable slots)."""
import os
import struct
import subprocess
import sys

mkswap, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
area = os.path.join(out, "area.img")
with open(area, "wb") as f:
    f.truncate(1001 * 4096)
subprocess.run([mkswap, "-f", "-p", "4096", area], check=True, stdout=subprocess.DEVNULL,
               stderr=subprocess.DEVNULL)
with open(area, "rb") as f:
    header = bytearray(f.read(4096))
os.remove(area)


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes(data))


def variant(bad, slots=None, count=None):
    h = bytearray(header)
    if slots is not None:
        struct.pack_into("<I", h, 1028, slots)
    struct.pack_into("<I", h, 1032, len(bad) if count is None else count)
    for i, s in enumerate(bad):
        struct.pack_into("<I", h, 1536 + 4 * i, s)
    return h


write("new_1000.hdr", header)
write("new_637_bad.hdr", variant(list(range(1, 638))))
# A 638th entry would lie on the signature: the count alone says 638.
write("new_638_bad.hdr", variant(list(range(1, 638)), count=638))
write("new_bad_zero.hdr", variant([5, 0, 7]))
write("new_bad_n.hdr", variant([5, 1000, 7]))
write("new_bad_last.hdr", variant([999]))
# A slot count above the largest map: a bad slot between the cap and the count is in range.
write("new_huge_bad_above_cap.hdr", variant([0xfffffe, 3], slots=0x1000000))
h = bytearray(header)
struct.pack_into("<I", h, 1024, 2)
write("new_version2.hdr", h)

old = bytearray(4096)
for i in range(1, 101):
    old[i // 8] |= 1 << (i % 8)
old[4086:4096] = b"SWAP-SPACE"
write("old_1_100.hdr", old)
# Every bit set: the signature's own bytes never count, nor does slot 0.
full = bytearray(b"\xff" * 4086) + bytearray(b"SWAP-SPACE")
write("old_full.hdr", full)
write("none.hdr", bytearray(4096))
