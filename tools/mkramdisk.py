#!/usr/bin/env python3
"""Build a RAM-disk image: a staging tree turned into exactly 4194304 bytes of ext2, gzipped.

usage: mkramdisk.py --init PROGRAM --out IMAGE.gz [--bin PROGRAM]... [--tests DIR --test-list FILE]
                    [--bytes N]

The tree holds /sbin/init, the mount points and the /dev nodes; each --bin PROGRAM as /bin/NAME
(its file name); with --tests also /tests/NAME for every name in the list file and /tests/list,
the programs to run in order, one path a line, and what the swap tests need: the RAM-disk
units /dev/ram1 to /dev/ram4 and, under /tests/data, a swap header page and a small ext2 image
holding a swap file, both made by the host's mkswap, and the empty ext2 of four groups the
name-operation workload runs on. The
uncompressed image is kept beside the output (IMAGE.img). Both are checked (e2fsck -fn, gzip -t)
and two runs give the same bytes: times, owners, UUID and hash seed are fixed. --bytes makes an
image of another size, for the test build whose image is larger than a RAM disk.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

IMAGE_BYTES = 4194304
BLOCK = 1024
# 2000-01-01 00:00:00 UTC, the time the system's clock starts at on every boot.
FIXED_TIME = 946684800
UUID = "7a5f0000-0000-4000-8000-000000000001"
HASH_SEED = "7a5f0000-0000-4000-8000-000000000002"

# Directories besides the ones the files imply, with their modes.
DIRECTORIES = [
    ("bin", 0o755), ("dev", 0o755), ("dev/pts", 0o755), ("etc", 0o755), ("mnt", 0o755),
    ("proc", 0o555), ("root", 0o700), ("sbin", 0o755), ("tmp", 0o1777),
]

# Device nodes: path, kind (c or b), major, minor, permission bits.
DEVICES = [
    ("dev/mem", "c", 1, 1, 0o640),
    ("dev/kmem", "c", 1, 2, 0o640),
    ("dev/null", "c", 1, 3, 0o666),
    ("dev/zero", "c", 1, 5, 0o666),
    ("dev/full", "c", 1, 7, 0o666),
    ("dev/random", "c", 1, 8, 0o644),
    ("dev/urandom", "c", 1, 9, 0o644),
    ("dev/tty0", "c", 4, 0, 0o620),
    ("dev/tty1", "c", 4, 1, 0o620),
    ("dev/tty2", "c", 4, 2, 0o620),
    ("dev/vcs", "c", 7, 0, 0o620),
    ("dev/vcs1", "c", 7, 1, 0o620),
    ("dev/vcsa", "c", 7, 128, 0o620),
    ("dev/vcsa1", "c", 7, 129, 0o620),
    ("dev/vcsa2", "c", 7, 130, 0o620),
    ("dev/fb0", "c", 29, 0, 0o620),
    ("dev/ttyS0", "c", 4, 64, 0o620),
    ("dev/tty", "c", 5, 0, 0o666),
    ("dev/console", "c", 5, 1, 0o600),
    ("dev/ptmx", "c", 5, 2, 0o666),
    ("dev/ram0", "b", 1, 0, 0o660),
]
# The test image's further RAM-disk units: a swap partition, the ext2 holding a swap file, and
# memory the swap tests pin to make it short.
TEST_DEVICES = [(f"dev/ram{n}", "b", 1, n, 0o660) for n in range(1, 5)]

# The swap areas of the test image, made by the host's mkswap: a partition of 448
# pages of a RAM-disk unit, so that the swap tests find room for it beside what the in-kernel
# tests leave allocated (only its header page is carried; the test writes the rest), and a swap
# file inside an ext2 image of its own, every block of it allocated (a swap file with holes is
# refused).
SWAP_PAGE = 4096
SWAP_AREA_BYTES = 448 * SWAP_PAGE
SWAP_UUID = "7a5f0000-0000-4000-8000-000000000003"
SWAPFILE_UUID = "7a5f0000-0000-4000-8000-000000000004"
SWAPFS_UUID = "7a5f0000-0000-4000-8000-000000000005"
SWAPFILE_BYTES = 64 * SWAP_PAGE
SWAPFS_BYTES = 512 * BLOCK
# The ext2 the name-operation workload (/tests/ext2_work) runs on, empty but for one file:
# four groups of 512 blocks and 64 inodes, so that the spreading of directories and files over
# groups shows.
WORKFS_UUID = "7a5f0000-0000-4000-8000-000000000006"
WORKFS_BYTES = 2048 * BLOCK
WORKFS_GROUP_BLOCKS = 512
WORKFS_INODES = 256


def tool(name):
    """e2fsprogs live in /sbin or /usr/sbin, which a user's PATH may lack."""
    path = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if not path:
        sys.exit(f"mkramdisk: {name} not found (Debian package e2fsprogs)")
    return path


def run(cmd, **kw):
    """Run a tool; on failure show what it printed and stop."""
    env = dict(os.environ, E2FSPROGS_FAKE_TIME=str(FIXED_TIME), LC_ALL="C", TZ="UTC")
    r = subprocess.run([tool(cmd[0])] + cmd[1:], env=env, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        sys.stderr.write(r.stdout + r.stderr)
        sys.exit(f"mkramdisk: {cmd[0]} failed with status {r.returncode}")
    return r.stdout


def mkswap(path, uuid, label):
    run(["mkswap", "-f", "-p", str(SWAP_PAGE), "-U", uuid, "-L", label, path])


def swap_data(workdir, datadir):
    """The swap header page of a partition of 448 pages, and the ext2 image with the swap file."""
    area = os.path.join(workdir, "swap-area")
    with open(area, "wb") as f:
        f.truncate(SWAP_AREA_BYTES)
    mkswap(area, SWAP_UUID, "tavro-swap")
    with open(area, "rb") as f:
        header = f.read(SWAP_PAGE)
    with open(os.path.join(datadir, "swap-header"), "wb") as f:
        f.write(header)

    # mke2fs -d leaves blocks of zeros out of a file (holes): the file is staged with a
    # pattern in every block, and its header page is written into its first blocks afterwards.
    tree = os.path.join(workdir, "swapfs")
    os.makedirs(tree)
    swapfile = os.path.join(tree, "swapfile")
    with open(swapfile, "wb") as f:
        f.write(b"\xa5" * SWAPFILE_BYTES)
    os.chmod(swapfile, 0o600)
    alone = os.path.join(workdir, "swapfile-alone")
    with open(alone, "wb") as f:
        f.write(b"\xa5" * SWAPFILE_BYTES)
    mkswap(alone, SWAPFILE_UUID, "tavro-swapfile")
    with open(alone, "rb") as f:
        file_header = f.read(SWAP_PAGE)
    img = os.path.join(datadir, "swapfs.img")
    run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", str(BLOCK), "-I", "128",
         "-O", "none,filetype,sparse_super", "-U", SWAPFS_UUID,
         "-E", f"hash_seed={HASH_SEED},root_owner=0:0", "-d", tree, img,
         str(SWAPFS_BYTES // BLOCK)])
    fix = os.path.join(workdir, "swapfs.cmds")
    with open(fix, "w") as f:
        for p in ("/", "/lost+found", "/swapfile"):
            for field in ("atime", "mtime", "ctime"):
                f.write(f"set_inode_field {p} {field} @{FIXED_TIME}\n")
            f.write(f"set_inode_field {p} uid 0\nset_inode_field {p} gid 0\n")
    run(["debugfs", "-w", "-f", fix, img])
    # The disk block of every file block (0 for a hole).
    bmap = os.path.join(workdir, "swapfs.bmap")
    with open(bmap, "w") as f:
        f.writelines(f"bmap /swapfile {k}\n" for k in range(SWAPFILE_BYTES // BLOCK))
    blocks = [int(l) for l in run(["debugfs", "-f", bmap, img]).split("\n")
              if l.strip().isdigit()]
    if len(blocks) != SWAPFILE_BYTES // BLOCK or 0 in blocks:
        sys.exit("mkramdisk: the swap file's blocks are not all allocated")
    with open(img, "r+b") as f:
        for k in range(SWAP_PAGE // BLOCK):
            f.seek(blocks[k] * BLOCK)
            f.write(file_header[k * BLOCK:(k + 1) * BLOCK])
    run(["e2fsck", "-fn", img])


def work_data(workdir, datadir):
    """An ext2 of several groups made by the host's mke2fs, with fixed times and owners, holding
    only /kept."""
    img = os.path.join(datadir, "ext2work.img")
    run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", str(BLOCK), "-I", "128",
         "-g", str(WORKFS_GROUP_BLOCKS), "-N", str(WORKFS_INODES),
         "-O", "none,filetype,sparse_super", "-U", WORKFS_UUID,
         "-E", f"hash_seed={HASH_SEED},root_owner=0:0", img, str(WORKFS_BYTES // BLOCK)])
    # One file whose stored flags have bits the flag calls must keep: 0x400 inside the bits
    # reported to programs, 0x4000 outside them.
    kept = os.path.join(workdir, "ext2work-kept")
    with open(kept, "w") as f:
        f.write("kept\n")
    fix = os.path.join(workdir, "ext2work.cmds")
    with open(fix, "w") as f:
        f.write(f"write {kept} kept\nset_inode_field /kept flags 0x4400\n"
                "set_inode_field /kept mode 0100644\n"
                "set_inode_field /kept uid 0\nset_inode_field /kept gid 0\n")
        for p in ("/", "/lost+found", "/kept"):
            for field in ("atime", "mtime", "ctime"):
                f.write(f"set_inode_field {p} {field} @{FIXED_TIME}\n")
        f.write(f"set_super_value mtime @{FIXED_TIME}\nset_super_value wtime @{FIXED_TIME}\n"
                f"set_super_value mkfs_time @{FIXED_TIME}\nset_super_value lastcheck @{FIXED_TIME}\n")
    run(["debugfs", "-w", "-f", fix, img])
    run(["e2fsck", "-fn", img])


def stage(root, init, bins, tests, test_names, workdir=None):
    """Lay out the tree; returns every path in it (relative, '/'-separated)."""
    paths = []
    os.chmod(root, 0o755)  # becomes the filesystem's root directory
    for d, mode in DIRECTORIES:
        os.makedirs(os.path.join(root, d), exist_ok=True)
        os.chmod(os.path.join(root, d), mode)
        paths.append(d)

    def install(src, dst, mode):
        shutil.copyfile(src, os.path.join(root, dst))
        os.chmod(os.path.join(root, dst), mode)
        paths.append(dst)

    install(init, "sbin/init", 0o755)
    for program in bins:
        install(program, "bin/" + os.path.basename(program), 0o755)
    if tests is not None:
        os.makedirs(os.path.join(root, "tests"))
        os.chmod(os.path.join(root, "tests"), 0o755)
        paths.append("tests")
        for name in test_names:
            install(os.path.join(tests, name), f"tests/{name}", 0o755)
        with open(os.path.join(root, "tests/list"), "w") as f:
            f.writelines(f"/tests/{name}\n" for name in test_names)
        os.chmod(os.path.join(root, "tests/list"), 0o644)
        paths.append("tests/list")
        datadir = os.path.join(root, "tests/data")
        os.makedirs(datadir)
        os.chmod(datadir, 0o755)
        paths.append("tests/data")
        swap_data(workdir, datadir)
        work_data(workdir, datadir)
        for name in ("swap-header", "swapfs.img", "ext2work.img"):
            os.chmod(os.path.join(datadir, name), 0o644)
            paths.append(f"tests/data/{name}")
    return paths


def debugfs_script(paths, devices):
    """mknod for the devices, then the same owner and times on every inode. mke2fs -d copies the
    staging tree's owners and times, which depend on who built it and when; this makes them 0."""
    lines = []
    for path, kind, major, minor, mode in devices:
        # mknod takes the name literally, slashes included: create it inside its directory.
        directory, name = os.path.split(path)
        lines.append(f"cd /{directory}")
        lines.append(f"mknod {name} {kind} {major} {minor}")
        type_bits = 0o020000 if kind == "c" else 0o060000
        lines.append(f"set_inode_field /{path} mode 0{type_bits | mode:o}")
    lines.append("cd /")
    every = ["/", "/lost+found"] + ["/" + p for p in paths] + ["/" + d[0] for d in devices]
    for p in every:
        for field, value in (("uid", 0), ("gid", 0), ("atime", f"@{FIXED_TIME}"),
                             ("mtime", f"@{FIXED_TIME}"), ("ctime", f"@{FIXED_TIME}")):
            lines.append(f"set_inode_field {p} {field} {value}")
    return "\n".join(lines) + "\n"


def build(args, workdir):
    staging = os.path.join(workdir, "staging")
    os.makedirs(staging)
    names = None
    if args.tests is not None:
        with open(args.test_list) as f:
            names = [l.strip() for l in f if l.strip() and not l.startswith("#")]
    paths = stage(staging, args.init, args.bin, args.tests, names, workdir)
    devices = DEVICES + (TEST_DEVICES if args.tests is not None else [])

    img = os.path.join(workdir, "image")
    run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", str(BLOCK), "-I", "128",
         "-O", "none,filetype,sparse_super", "-U", UUID,
         "-E", f"hash_seed={HASH_SEED},root_owner=0:0", "-d", staging,
         img, str(args.bytes // BLOCK)])
    script = os.path.join(workdir, "debugfs.cmds")
    with open(script, "w") as f:
        f.write(debugfs_script(paths, devices))
    out = run(["debugfs", "-w", "-f", script, img])
    # debugfs reports a failed command on its output but still exits 0.
    errors = [l for l in out.splitlines()
              if l.strip() and not l.startswith(("debugfs", "Allocated inode"))]
    if errors:
        sys.exit("mkramdisk: debugfs: " + "; ".join(errors))

    if os.path.getsize(img) != args.bytes:
        sys.exit(f"mkramdisk: image is {os.path.getsize(img)} bytes, not {args.bytes}")
    run(["e2fsck", "-fn", img])

    gz = os.path.join(workdir, "image.gz")
    with open(gz, "wb") as f:
        r = subprocess.run(["gzip", "-9", "-n", "-c", img], stdout=f)
    if r.returncode != 0:
        sys.exit("mkramdisk: gzip failed")
    run(["gzip", "-t", gz])
    return img, gz


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--init", required=True, help="the program to install as /sbin/init")
    p.add_argument("--out", required=True, help="the gzipped image to write (NAME.gz)")
    p.add_argument("--bin", action="append", default=[], metavar="PROGRAM",
                   help="a program to install as /bin/NAME (may be given again)")
    p.add_argument("--tests", help="directory holding the guest test programs")
    p.add_argument("--test-list", help="file naming the test programs, one a line")
    p.add_argument("--bytes", type=int, default=IMAGE_BYTES,
                   help=f"the image's size (default {IMAGE_BYTES}), a multiple of {BLOCK}")
    args = p.parse_args()
    if (args.tests is None) != (args.test_list is None):
        p.error("--tests and --test-list go together")
    names = [os.path.basename(b) for b in args.bin]
    if len(set(names)) != len(names):
        p.error("two --bin programs have the same name")
    if args.bytes <= 0 or args.bytes % BLOCK:
        p.error(f"--bytes must be a positive multiple of {BLOCK}")
    if not args.out.endswith(".gz"):
        p.error("--out must name a .gz file")

    outdir = os.path.dirname(os.path.abspath(args.out))
    os.makedirs(outdir, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=outdir) as workdir:
        img, gz = build(args, workdir)
        # Replace the outputs only when done, so a failed build leaves no half-made image.
        os.replace(img, args.out[:-3] + ".img")
        os.replace(gz, args.out)


if __name__ == "__main__":
    main()
