#!/usr/bin/env python3
"""Judges an ext2 image an in-kernel test changed and wrote to the serial line.

    ext2_image_check.py --serial SERIAL --name NAME --base BASE.img [--same-counts]
                        --e2fsck E2FSCK --dumpe2fs DUMPE2FS --debugfs DEBUGFS

The image NAME is rebuilt from BASE (the image the test began with) and the changed blocks
of its dump (tools/sparse_image.py). Then:
- e2fsck -fn must find nothing to fix (exit status 0);
- dumpe2fs: every group's free block and free inode counts must be the number of blocks and
  inodes its bitmaps list as free, and the superblock's free counts their sums;
- with --same-counts, every one of those counts must be the base image's (all that the test
  took was given back);
- each "e2img NAME expect blockcount PATH N" line of the serial stream: debugfs's stat of
  PATH must report "Blockcount: N".
Exit status 0 when all holds.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import sparse_image  # noqa: E402

LEVEL = re.compile(r"^<[0-7]>")
GROUP = re.compile(r"^Group (\d+):")
COUNTS = re.compile(r"(\d+) free blocks, (\d+) free inodes, (\d+) directories")
FREE_LIST = re.compile(r"^\s+Free (blocks|inodes): ?(.*)$")


def listed(ranges):
    """The number of blocks or inodes in a dumpe2fs list like "26-1024, 1030"."""
    total = 0
    for item in ranges.split(","):
        item = item.strip()
        if not item:
            continue
        first, _, last = item.partition("-")
        total += int(last or first) - int(first) + 1
    return total


def counts_of(dumpe2fs, image):
    """({'blocks': n, 'inodes': n} of the superblock, [per group (blocks, inodes, dirs, listed
    blocks, listed inodes)])."""
    text = subprocess.run([dumpe2fs, image], capture_output=True, text=True, check=True).stdout
    sb = {}
    groups = []
    for line in text.split("\n"):
        if line.startswith("Free blocks:") and not groups:
            sb["blocks"] = int(line.split(":")[1])
        elif line.startswith("Free inodes:") and not groups:
            sb["inodes"] = int(line.split(":")[1])
        elif GROUP.match(line):
            groups.append({})
        elif groups and COUNTS.search(line):
            m = COUNTS.search(line)
            groups[-1].update(blocks=int(m.group(1)), inodes=int(m.group(2)),
                              dirs=int(m.group(3)))
        elif groups and FREE_LIST.match(line):
            m = FREE_LIST.match(line)
            groups[-1]["listed_" + m.group(1)] = listed(m.group(2))
    return sb, groups


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--serial", required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--base", required=True)
    p.add_argument("--same-counts", action="store_true")
    p.add_argument("--e2fsck", required=True)
    p.add_argument("--dumpe2fs", required=True)
    p.add_argument("--debugfs", required=True)
    args = p.parse_args()

    faults = []
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, args.name + ".img")
        if sparse_image.unpack(args.serial, args.name, args.base, image):
            return 1

        fsck = subprocess.run([args.e2fsck, "-fn", image], capture_output=True, text=True)
        if fsck.returncode != 0:
            faults.append("e2fsck -fn exit status %d:\n%s%s" %
                          (fsck.returncode, fsck.stdout, fsck.stderr))

        sb, groups = counts_of(args.dumpe2fs, image)
        for g, c in enumerate(groups):
            for kind in ("blocks", "inodes"):
                if c.get(kind) != c.get("listed_" + kind):
                    faults.append("group %d: %s free blocks in the descriptor, %s in the bitmap"
                                  .replace("blocks", kind) % (g, c.get(kind),
                                                              c.get("listed_" + kind)))
        for kind in ("blocks", "inodes"):
            total = sum(c.get(kind, 0) for c in groups)
            if sb.get(kind) != total:
                faults.append("superblock: %s free %s, the groups' sum %d" %
                              (sb.get(kind), kind, total))
        if args.same_counts:
            base_sb, base_groups = counts_of(args.dumpe2fs, args.base)
            if (sb, groups) != (base_sb, base_groups):
                faults.append("counts differ from the base image:\n%s\n%s\nbase:\n%s\n%s" %
                              (sb, groups, base_sb, base_groups))

        with open(args.serial, "rb") as f:
            text = f.read().decode("latin-1")
        prefix = "e2img %s expect " % args.name
        for line in text.split("\n"):
            line = LEVEL.sub("", line.rstrip("\r"))
            if not line.startswith(prefix):
                continue
            kind, path, want = line[len(prefix):].split()
            if kind != "blockcount":
                faults.append("unknown expectation: " + line)
                continue
            out = subprocess.run([args.debugfs, "-R", "stat " + path, image],
                                 capture_output=True, text=True).stdout
            m = re.search(r"Blockcount: (\d+)", out)
            if not m or m.group(1) != want:
                faults.append("%s: Blockcount %s, expected %s" %
                              (path, m.group(1) if m else "(none)", want))

    for fault in faults:
        print("ext2_image_check: %s: %s" % (args.name, fault))
    if not faults:
        print("ext2_image_check: %s: e2fsck, bitmaps and counts agree" % args.name)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
