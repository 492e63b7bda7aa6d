#!/usr/bin/env python3
"""Build the ext2 images of the in-kernel ext2 tests, and what each must be found to hold.

usage: mkext2tests.py --out-blob IMAGES.bin --out-manifest MANIFEST.json

Every image is made by the host's mke2fs -d from a staging tree defined here (or, for the
write test, an almost empty one, and for the errno table an empty one), checked with e2fsck
-fn, gzipped, and put into one blob that the test kernel carries:

    "E2TI", count (u32), then count records {name (16 bytes, NUL-padded), offset, gzip size,
    image size (u32 each)}, then the gzip members at their offsets (4-byte aligned).

The manifest gives, per image, every path below the root (lost+found excepted) with its mode,
size, link count and CRC-32 (regular files) or link text (symbolic links), as the staging tree
has them; directories with more than DIR_SUMMARY names are summarised by their name count and
the sum (modulo 2^32) of the names' CRC-32s. Under "summaries" are those directories' figures, under "statfs" the block size, free blocks,
inode count and free inodes that dumpe2fs reports. The test kernel prints what it reads through its VFS in the same
terms and tests/boot/ext2_tree_check.py compares the two.
"""
import argparse
import json
import os
import random
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import zlib

FIXED_TIME = 946684800
DIR_SUMMARY = 100


def tool(name):
    path = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if not path:
        sys.exit(f"mkext2tests: {name} not found (Debian package e2fsprogs)")
    return path


def run(cmd):
    env = dict(os.environ, E2FSPROGS_FAKE_TIME=str(FIXED_TIME), LC_ALL="C", TZ="UTC")
    r = subprocess.run([tool(cmd[0])] + cmd[1:], env=env, capture_output=True, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stdout + r.stderr)
        sys.exit(f"mkext2tests: {' '.join(cmd)} failed with status {r.returncode}")
    return r.stdout


def link_text(n):
    """A link target of exactly n bytes, a path made of numbered components."""
    s = "/".join(f"d{i:02d}" for i in range(n // 4 + 1))
    return s[:n]


def content(rnd, name, size):
    """Bytes in which every 1024-byte piece differs (a block read from the wrong place changes
    the digest) but which compress well: each piece starts with a line naming the file and the
    offset and eight random bytes, and is filled up with dots."""
    out = bytearray()
    while len(out) < size:
        piece = f"{name} at {len(out):08d}: ".encode() + bytes(rnd.getrandbits(8) for _ in range(8))
        out += piece + b"." * (1024 - len(piece))
    return bytes(out[:size])


def stage_files(root):
    """Files of every size class the block map has, links fast and slow, modes and hard links."""
    rnd = random.Random(9)

    def put(path, size, mode=0o644):
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content(rnd, path, size))
        os.chmod(full, mode)

    put("empty", 0)
    put("one", 1, 0o600)
    put("block", 1024)
    put("odd", 4097, 0o755)
    put("indirect", 12 * 1024 + 5)       # file block 12: the single-indirect pointer
    put("double", 280000, 0o640)         # file block 268 on: the double-indirect pointer
    put("setuid", 100, 0o4755)
    put("sub/deeper/file", 3000)
    put("sub/hard", 777)
    os.link(os.path.join(root, "sub/hard"), os.path.join(root, "hardlink"))
    os.makedirs(os.path.join(root, "private"))
    os.chmod(os.path.join(root, "private"), 0o700)
    # 59 bytes fit in the inode with their zero; 60 and more take a block.
    for n in (1, 59, 60, 61, 300):
        os.symlink(link_text(n), os.path.join(root, f"link{n}"))
    os.symlink("deeper/file", os.path.join(root, "sub/rel"))
    os.mkfifo(os.path.join(root, "fifo"), 0o620)


def stage_small(root):
    with open(os.path.join(root, "data"), "wb") as f:
        f.write(bytes((i * 7) & 0xFF for i in range(5000)))
    os.makedirs(os.path.join(root, "dir/inner"))
    os.symlink("dir/inner", os.path.join(root, "link"))


def stage_groups(root):
    """A file that runs through eight groups, so that what comes after it (a directory and a
    file) lives in the ninth."""
    rnd = random.Random(5)
    with open(os.path.join(root, "long"), "wb") as f:
        f.write(content(rnd, "long", 2000 * 1024))
    os.makedirs(os.path.join(root, "zlast"))
    with open(os.path.join(root, "zlast/file"), "wb") as f:
        f.write(content(rnd, "zlast/file", 20 * 1024 + 3))


def stage_bigdir(root):
    """Thousands of names in one directory (hard links of one file, so that they need no
    inodes of their own)."""
    many = os.path.join(root, "many")
    os.makedirs(many)
    first = os.path.join(many, "name-00000")
    with open(first, "wb") as f:
        f.write(b"one file, many names\n")
    for i in range(1, 3000):
        os.link(first, os.path.join(many, f"name-{i:05d}"))
    with open(os.path.join(root, "after"), "wb") as f:
        f.write(b"the file after the big directory\n")


def stage_write(root):
    with open(os.path.join(root, "keep"), "wb") as f:
        f.write(b"kept\n" * 300)
    with open(os.path.join(root, "doomed"), "wb") as f:
        f.write(b"d" * 5000)
    os.makedirs(os.path.join(root, "olddir"))


def stage_nothing(root):
    """An empty filesystem (lost+found only): the errno table's program builds its own tree."""


# name, staging function, mke2fs options, image KiB.
IMAGES = [
    ("files", stage_files, ["-b", "1024", "-O", "none,filetype,sparse_super"], 512),
    ("rev0", stage_small, ["-b", "1024", "-r", "0"], 256),
    ("bs2048", stage_files, ["-b", "2048", "-O", "none,filetype,sparse_super"], 512),
    ("bs4096", stage_files, ["-b", "4096", "-O", "none,filetype,sparse_super"], 512),
    # 9 groups: one more than the bitmap caches hold.
    ("groups", stage_groups, ["-b", "1024", "-g", "256", "-N", "144",
                              "-O", "none,filetype,sparse_super"], 2304),
    ("bigdir", stage_bigdir, ["-b", "1024", "-N", "64", "-O", "none,filetype,sparse_super"], 256),
    ("inode256", stage_small, ["-b", "1024", "-I", "256", "-O", "none,filetype"], 128),
    ("empty", stage_nothing, ["-b", "1024", "-N", "128", "-O", "none,filetype,sparse_super"], 512),
    ("write", stage_write, ["-b", "1024", "-N", "64", "-O", "none,filetype,sparse_super"], 256),
]


def manifest_of(root):
    """Every path below root as the kernel test reports it."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        names = sorted(dirnames + filenames)
        rel_dir = os.path.relpath(dirpath, root)
        rel_dir = "" if rel_dir == "." else rel_dir + "/"
        if len(names) > DIR_SUMMARY:
            x = sum(zlib.crc32(n.encode()) for n in names) & 0xFFFFFFFF
            entries.setdefault("summaries", {})["/" + rel_dir.rstrip("/")] = [len(names), x]
            dirnames[:] = []
            continue
        for n in names:
            path = os.path.join(dirpath, n)
            st = os.lstat(path)
            e = {"mode": st.st_mode, "nlink": st.st_nlink}
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    e["crc"] = zlib.crc32(f.read())
                e["size"] = st.st_size
            elif stat.S_ISLNK(st.st_mode):
                e["target"] = os.readlink(path)
                e["size"] = len(e["target"])
            entries["/" + rel_dir + n] = e
    return entries


def build(workdir):
    blobs, manifest = [], {}
    for name, stage, options, kib in IMAGES:
        staging = os.path.join(workdir, name)
        os.makedirs(staging)
        os.chmod(staging, 0o755)
        stage(staging)
        img = os.path.join(workdir, name + ".img")
        run(["mke2fs", "-q", "-F", "-t", "ext2", "-I", "128"] + options +
            ["-E", "root_owner=0:0", "-d", staging, img, f"{kib}k"])
        run(["e2fsck", "-fn", img])
        if name == "groups":
            # mke2fs drops a last group it finds too small: make sure the ninth is there.
            groups = sum(1 for l in run(["dumpe2fs", img]).splitlines() if l.startswith("Group "))
            if groups <= 8:
                sys.exit(f"mkext2tests: {name} has {groups} groups, not more than 8")
        with open(img, "rb") as f:
            data = f.read()
        blobs.append((name, zlib_gzip(data), len(data)))
        manifest[name] = manifest_of(staging)
        header = {}
        for line in run(["dumpe2fs", "-h", img]).splitlines():
            key, _, value = line.partition(":")
            header[key.strip()] = value.strip()
        manifest[name]["statfs"] = {k: int(header[k]) for k in
                                    ("Block size", "Free blocks", "Inode count", "Free inodes")}
    return blobs, manifest


def zlib_gzip(data):
    """A gzip member with no name and no time, so that two runs give the same bytes."""
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    body = c.compress(data) + c.flush()
    # zlib's gzip header carries time 0 and no name already.
    return body


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--out-blob", required=True)
    p.add_argument("--out-manifest", required=True)
    args = p.parse_args()
    outdir = os.path.dirname(os.path.abspath(args.out_blob))
    os.makedirs(outdir, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=outdir) as workdir:
        blobs, manifest = build(workdir)
        header = struct.pack("<4sI", b"E2TI", len(blobs))
        offset = len(header) + 28 * len(blobs)
        table, body = b"", b""
        for name, gz, size in blobs:
            table += struct.pack("<16sIII", name.encode(), offset + len(body), len(gz), size)
            body += gz + b"\0" * (-len(gz) % 4)
        tmp_blob = os.path.join(workdir, "blob")
        with open(tmp_blob, "wb") as f:
            f.write(header + table + body)
        tmp_manifest = os.path.join(workdir, "manifest")
        with open(tmp_manifest, "w") as f:
            json.dump(manifest, f, indent=1, sort_keys=True)
        os.replace(tmp_blob, args.out_blob)
        os.replace(tmp_manifest, args.out_manifest)


if __name__ == "__main__":
    main()
