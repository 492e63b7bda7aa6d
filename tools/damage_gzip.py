#!/usr/bin/env python3
"""Copy a gzip file with one byte of its trailer's CRC-32 inverted, for the test build whose
built-in RAM-disk image must be refused after it has been unpacked whole.

usage: damage_gzip.py IN.gz OUT.gz

Every byte of the compressed data stays as it is, so the whole image still comes out; only the
checksum no longer matches. The copy is checked with gzip -t, which must refuse it for its CRC.
"""
import os
import subprocess
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-3])
    src, dst = sys.argv[1], sys.argv[2]
    data = bytearray(open(src, "rb").read())
    if len(data) < 18 or data[:2] != b"\x1f\x8b":
        sys.exit(f"damage_gzip: {src} is not a gzip file")
    data[-8] ^= 0xFF  # the trailer: CRC-32, then the length, both little-endian
    tmp = dst + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    r = subprocess.run(["gzip", "-t", tmp], capture_output=True, text=True)
    if r.returncode == 0 or "crc error" not in r.stderr:
        os.unlink(tmp)
        sys.exit(f"damage_gzip: gzip -t did not refuse the copy for its CRC: {r.stderr.strip()}")
    os.replace(tmp, dst)


if __name__ == "__main__":
    main()
