#!/usr/bin/env python3
"""The swap areas the guest program /tests/swap used, judged on the host after its run.

    swap_areas_check.py --serial LOG --image RAMDISK-TEST.img --e2fsck E2FSCK --debugfs DEBUGFS
                        --blkid BLKID --file FILE

The program prints the swap partition's header page and every 1 kB block of the swap file's
ext2 that differs from the image's /tests/data/swapfs.img ("# swapdump NAME OFFSET HEX" lines,
then "# swapdump NAME end"), or one "# swapdump skipped REASON" line when memory was too
short for its swap areas (exit status 77: skipped). Rebuilt here: the partition's header must
still be the one the host's mkswap wrote (read with struct, and recognised by blkid and file);
the ext2 must be clean for e2fsck -fn, its swap file's header intact, and the pages the kernel
swapped out must have landed inside the swap file's own blocks and nowhere else but the
filesystem's records.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

PAGE = 4096
BLOCK = 1024
SKIPPED = 77
DUMP = re.compile(r"^# swapdump (\S+) (?:(\d+) ([0-9a-f]+)|end)\r?$")
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def dumps(serial):
    """{name: {offset: bytes}} of the areas whose dump ended."""
    blocks, ended = {}, set()
    with open(serial, encoding="latin-1") as f:
        for line in f:
            m = DUMP.match(line.rstrip("\n"))
            if not m:
                continue
            name = m.group(1)
            if m.group(2) is None:
                ended.add(name)
            else:
                blocks.setdefault(name, {})[int(m.group(2))] = bytes.fromhex(m.group(3))
    return {n: blocks.get(n, {}) for n in ended}


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True)


def header_fields(page):
    """version, last page, bad-slot count, UUID, label and signature of a new-format header."""
    version, last, nbad = struct.unpack_from("<III", page, 1024)
    uuid = page[1036:1052]
    label = page[1052:1068].rstrip(b"\0").decode("latin-1")
    return version, last, nbad, uuid, label, page[PAGE - 10:PAGE]


def uuid_bytes(text):
    return bytes.fromhex(text.replace("-", ""))


def judge_header(page, path, last, uuid, label, args):
    version, got_last, nbad, got_uuid, got_label, magic = header_fields(page)
    check(magic == b"SWAPSPACE2", f"{label}: the signature SWAPSPACE2 ends the first page")
    check((version, got_last, nbad) == (1, last, 0),
          f"{label}: version 1, last page {last}, no bad slots (got {version}, {got_last}, {nbad})")
    check(got_uuid == uuid_bytes(uuid) and got_label == label, f"{label}: UUID and label kept")
    b = run([args.blkid, "-p", "-o", "export", path])
    check(b.returncode == 0 and "TYPE=swap" in b.stdout and f"LABEL={label}" in b.stdout,
          f"{label}: blkid finds a swap area ({b.stdout.split()})")
    f = run([args.file, "-b", path])
    check(re.search(rf"swap file.*version 1.*size {last} pages.*LABEL={label}", f.stdout) is not None,
          f"{label}: file reads the header ({f.stdout.strip()})")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--serial", required=True)
    p.add_argument("--image", required=True, help="the test RAM-disk image (uncompressed)")
    for tool in ("e2fsck", "debugfs", "blkid", "file"):
        p.add_argument("--" + tool, required=True)
    args = p.parse_args()

    found = dumps(args.serial)
    # A run whose memory was too short for the areas says so instead of dumping them: nothing to
    # judge, and CTest shows the test as skipped (its SKIP_RETURN_CODE), not passed.
    with open(args.serial, encoding="latin-1") as f:
        skipped = [l.rstrip() for l in f if l.startswith("# swapdump skipped")]
    if skipped and not found:
        print(skipped[0])
        sys.exit(SKIPPED)
    check("partition" in found and "swapfs" in found,
          "the serial log holds both dumps of /tests/swap")
    if failures:
        sys.exit(1)

    with tempfile.TemporaryDirectory() as work:
        # The partition: its header page, the rest of the area as the program wrote it (zeros).
        part = os.path.join(work, "partition")
        page = b"".join(found["partition"].get(o, b"") for o in range(0, PAGE, BLOCK))
        check(len(page) == PAGE, "the partition's header page was dumped whole")
        with open(part, "wb") as f:
            f.write(page.ljust(PAGE, b"\0"))
            f.truncate(448 * PAGE)
        judge_header(page, part, 447, "7a5f0000-0000-4000-8000-000000000003", "tavro-swap", args)

        # The ext2: the image's copy with the changed blocks applied.
        fs = os.path.join(work, "swapfs.img")
        r = run([args.debugfs, "-R", f"dump /tests/data/swapfs.img {fs}", args.image])
        check(os.path.exists(fs), f"the base image comes out of {args.image} {r.stderr.strip()}")
        if failures:
            sys.exit(1)
        base = open(fs, "rb").read()
        changed = found["swapfs"]
        with open(fs, "r+b") as f:
            for off, data in changed.items():
                f.seek(off)
                f.write(data)
        r = run([args.e2fsck, "-fn", fs])
        check(r.returncode == 0, "e2fsck -fn finds the swap file's filesystem clean" +
              ("" if r.returncode == 0 else "\n" + r.stdout))
        cmds = os.path.join(work, "bmap")
        with open(cmds, "w") as f:
            f.writelines(f"bmap /swapfile {k}\n" for k in range(64 * PAGE // BLOCK))
        file_blocks = {int(l) for l in run([args.debugfs, "-f", cmds, fs]).stdout.splitlines()
                       if l.strip().isdigit()}
        check(len(file_blocks) == 256, "the swap file still has its 256 blocks")
        swapfile = os.path.join(work, "swapfile")
        run([args.debugfs, "-R", f"dump /swapfile {swapfile}", fs])
        data = open(swapfile, "rb").read() if os.path.exists(swapfile) else b""
        check(len(data) == 64 * PAGE, "the swap file reads back whole")
        judge_header(data[:PAGE], swapfile, 63, "7a5f0000-0000-4000-8000-000000000004",
                     "tavro-swapfile", args)
        inside = [o for o in changed if o // BLOCK in file_blocks]
        outside = sorted(o // BLOCK for o in changed if o // BLOCK not in file_blocks)
        written = [k for k in range(1, 64) if data[k * PAGE:(k + 1) * PAGE] != b"\xa5" * PAGE]
        check(len(inside) >= 4 and written,
              f"swapped pages landed in the swap file ({len(written)} slots written)")
        check(all(base[o:o + BLOCK] != changed[o] for o in changed), "only changed blocks dumped")
        # Mounting and unmounting rewrite the superblock, the group records and an inode
        # block at most.
        check(len(outside) <= 4,
              f"outside the swap file only the filesystem's records changed (blocks {outside})")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
