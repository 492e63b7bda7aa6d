#!/usr/bin/env python3
"""Filesystem images as the in-kernel tests carry them and hand them back.

    sparse_image.py make MKE2FS IMAGE BLOB BLOCKS OPTION...
        IMAGE gets a fresh filesystem of BLOCKS 1 KiB blocks made by MKE2FS with the options
        (its chatter is shown only when it fails), and BLOB its packed form (below).

    sparse_image.py pack IMAGE BLOB
        BLOB gets the 1 KiB blocks of IMAGE that are not all zero, with their numbers:
        "E2SP", then little-endian u32 block size (1024), block count and entry count, then
        per entry a u32 block number and the block's 1024 bytes.

    sparse_image.py unpack SERIAL NAME BASE OUT
        OUT gets BASE with the changes an in-kernel test wrote to the serial line for the image
        NAME applied (see read_dump). Exit status 1 when the dump is missing or incomplete.

The serial form, one record per line after the log level "<d>":
    e2img NAME begin BLOCKS      the image has BLOCKS 1 KiB blocks
    e2img NAME B Q HEX           bytes Q*256 .. Q*256+255 of block B (hexadecimal, 512 digits),
                                 given only where they differ from the image the test began with
    e2img NAME end
"""
import os
import re
import struct
import subprocess
import sys

BLOCK = 1024
PART = 256
LEVEL = re.compile(r"^<[0-7]>")


def pack(image_path, blob_path):
    with open(image_path, "rb") as f:
        data = f.read()
    if len(data) % BLOCK:
        raise SystemExit("%s: not a whole number of 1 KiB blocks" % image_path)
    entries = []
    for n in range(len(data) // BLOCK):
        block = data[n * BLOCK:(n + 1) * BLOCK]
        if block.count(0) != BLOCK:
            entries.append(struct.pack("<I", n) + block)
    with open(blob_path, "wb") as f:
        f.write(b"E2SP" + struct.pack("<III", BLOCK, len(data) // BLOCK, len(entries)))
        f.write(b"".join(entries))


def make(mke2fs, image_path, blob_path, blocks, options):
    if os.path.exists(image_path):
        os.remove(image_path)
    run = subprocess.run([mke2fs, "-q", "-F", "-t", "ext2"] + options + [image_path, blocks],
                         capture_output=True, text=True,
                         env=dict(os.environ, E2FSPROGS_FAKE_TIME="1700000000"))
    if run.returncode != 0:
        sys.stderr.write(run.stdout + run.stderr)
        raise SystemExit("sparse_image: %s failed with status %d" % (mke2fs, run.returncode))
    pack(image_path, blob_path)


def read_dump(text, name):
    """(blocks, [(block, part, bytes)]) of the last complete dump of `name`, or None."""
    found = None
    current = None
    for line in text.split("\n"):
        line = LEVEL.sub("", line.rstrip("\r"))
        if not line.startswith("e2img " + name + " "):
            continue
        words = line.split()
        if words[2] == "begin":
            current = (int(words[3]), [])
        elif current is None:
            continue
        elif words[2] == "end":
            found = current
            current = None
        else:
            part = bytes.fromhex(words[4])
            if len(part) != PART:
                current = None  # a cut line: this dump is not complete
                continue
            current[1].append((int(words[2]), int(words[3]), part))
    return found


def unpack(serial_path, name, base_path, out_path):
    with open(serial_path, "rb") as f:
        text = f.read().decode("latin-1")
    dump = read_dump(text, name)
    if dump is None:
        print("sparse_image: no complete dump of %s in %s" % (name, serial_path))
        return 1
    blocks, changed = dump
    with open(base_path, "rb") as f:
        data = bytearray(f.read())
    if len(data) != blocks * BLOCK:
        print("sparse_image: %s has %d bytes, the dump says %d blocks" %
              (base_path, len(data), blocks))
        return 1
    for b, q, part in changed:
        at = b * BLOCK + q * PART
        data[at:at + PART] = part
    with open(out_path, "wb") as f:
        f.write(data)
    return 0


def main():
    if len(sys.argv) >= 6 and sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6:])
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "pack":
        pack(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) == 6 and sys.argv[1] == "unpack":
        return unpack(*sys.argv[2:])
    print(__doc__.strip())
    return 2


if __name__ == "__main__":
    sys.exit(main())
