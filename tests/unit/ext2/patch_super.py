#!/usr/bin/env python3
"""Copy an ext2 image and overwrite fields of its superblock, with Python's struct.

usage: patch_super.py IMAGE OUT OFFSET:FORMAT:VALUE ...

OFFSET is the field's byte offset inside the superblock (which starts 1024 bytes into the
image), FORMAT a little-endian struct format ('<I', '<H', 'B') and VALUE a number.
"""
import shutil
import struct
import sys

SUPERBLOCK = 1024

image, out, *patches = sys.argv[1:]
shutil.copyfile(image, out)
with open(out, "r+b") as f:
    for p in patches:
        offset, fmt, value = p.split(":")
        f.seek(SUPERBLOCK + int(offset))
        f.write(struct.pack(fmt, int(value, 0)))
