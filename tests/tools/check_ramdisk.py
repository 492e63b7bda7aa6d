#!/usr/bin/env python3
"""Check a RAM-disk image with tools nobody here wrote: e2fsck, debugfs, gzip and qemu-mipsel.

usage: check_ramdisk.py --qemu QEMU IMAGE.gz [--test-list FILE]

IMAGE.gz and IMAGE.img (beside it) must hold the same 4194304-byte ext2 filesystem, clean for
e2fsck -fn, with the device nodes and mount points the kernel needs and an /sbin/init that is a
static MIPS II executable which runs. Every program must consist of instructions the device
has (the kernel image's own check decides which those are). With --test-list, /tests must hold each listed program and
/tests/list must name them in order.
"""
import argparse
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

# The device's instruction set, as the kernel image's post-link check defines it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import check_image  # noqa: E402

IMAGE_BYTES = 4194304
# The nodes the kernel opens or mounts from: (path, kind, major, minor).
DEVICES = [
    ("/dev/console", "character special", 5, 1),
    ("/dev/tty", "character special", 5, 0),
    ("/dev/null", "character special", 1, 3),
    ("/dev/zero", "character special", 1, 5),
    ("/dev/ram0", "block special", 1, 0),
    ("/dev/fb0", "character special", 29, 0),
    ("/dev/vcsa1", "character special", 7, 129),
]
DIRECTORIES = ["/proc", "/dev/pts", "/tmp", "/sbin"]

failures = []


def check(cond, what):
    print(f"{'ok' if cond else 'FAIL'}: {what}")
    if not cond:
        failures.append(what)
    return cond


def tool(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin") or name


def debugfs(img, request):
    r = subprocess.run([tool("debugfs"), "-R", request, img], capture_output=True, text=True)
    return r.stdout + r.stderr


def stat(img, path):
    """(type text, major, minor, mode, uid) of path in the image, or None when it is missing."""
    out = debugfs(img, f"stat {path}")
    m = re.search(r"Type: (.+?)\s+Mode:\s+(\d+)", out)
    if not m:
        return None
    dev = re.search(r"Device major/minor number: (\d+):(\d+)", out)
    uid = re.search(r"User:\s+(\d+)", out)
    return (m.group(1), int(dev.group(1)) if dev else None, int(dev.group(2)) if dev else None,
            int(m.group(2), 8), int(uid.group(1)))


def elf_problem(path):
    """None for a static little-endian ELF32 MIPS II executable, else what is wrong."""
    data = open(path, "rb").read() if os.path.exists(path) else b""
    if len(data) < 52 or data[:4] != b"\x7fELF":
        return "no ELF header"
    ei_class, ei_data = data[4], data[5]
    e_type, e_machine, _, _, e_phoff, _, e_flags = struct.unpack_from("<HHIIIII", data, 16)
    if (ei_class, ei_data, e_type, e_machine) != (1, 1, 2, 8):
        return f"class {ei_class}, data {ei_data}, type {e_type}, machine {e_machine}"
    if e_flags & 0xf0000000 != 0x10000000:
        return f"architecture field {e_flags >> 28:#x}, not MIPS II"
    phnum = struct.unpack_from("<H", data, 44)[0]
    for i in range(phnum):
        p_type = struct.unpack_from("<I", data, e_phoff + 32 * i)[0]
        if p_type == 3:
            return "has a program interpreter"
    faults = []
    check_image.check_code(check_image.read_elf(path), faults)
    return faults[0] + (f" (and {len(faults) - 1} more)" if len(faults) > 1 else "") \
        if faults else None


def dump(img, path, dest):
    debugfs(img, f"dump {path} {dest}")
    return dest


def swap_header(page):
    """(signature, version, last page, bad slots) of a swap area's first page."""
    version, last, nbad = struct.unpack_from("<III", page, 1024)
    return page[4086:4096], version, last, nbad


def check_swap_data(img, tmp):
    """The test image's swap units and the swap data the host's mkswap made for them."""
    for n in range(1, 5):
        s = stat(img, f"/dev/ram{n}")
        check(s is not None and s[:3] == ("block special", 1, n), f"/dev/ram{n} is block 1,{n}")
    header = open(dump(img, "/tests/data/swap-header", os.path.join(tmp, "hdr")), "rb").read()
    check(len(header) == 4096 and swap_header(header) == (b"SWAPSPACE2", 1, 447, 0),
          "/tests/data/swap-header: a header page for an area of 448 pages")
    fs = dump(img, "/tests/data/swapfs.img", os.path.join(tmp, "swapfs.img"))
    r = subprocess.run([tool("e2fsck"), "-fn", fs], capture_output=True, text=True)
    check(r.returncode == 0, "/tests/data/swapfs.img is a clean ext2")
    cmds = os.path.join(tmp, "bmap")
    with open(cmds, "w") as f:
        f.writelines(f"bmap /swapfile {k}\n" for k in range(256))
    r = subprocess.run([tool("debugfs"), "-f", cmds, fs], capture_output=True, text=True)
    blocks = [int(l) for l in r.stdout.splitlines() if l.strip().isdigit()]
    check(len(blocks) == 256 and 0 not in blocks, "its swap file's 256 blocks are all allocated")
    swapfile = open(dump(fs, "/swapfile", os.path.join(tmp, "swapfile")), "rb").read()
    check(len(swapfile) == 262144 and swap_header(swapfile[:4096]) == (b"SWAPSPACE2", 1, 63, 0),
          "the swap file: 64 pages with its header")
    work = dump(img, "/tests/data/ext2work.img", os.path.join(tmp, "ext2work.img"))
    r = subprocess.run([tool("e2fsck"), "-fn", work], capture_output=True, text=True)
    head = subprocess.run([tool("dumpe2fs"), "-h", work], capture_output=True, text=True).stdout
    check(r.returncode == 0 and os.path.getsize(work) == 2097152 and
          re.search(r"^Blocks per group:\s+512$", head, re.M) is not None,
          "/tests/data/ext2work.img: a clean ext2 of 2048 blocks, 512 a group")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--qemu", required=True)
    p.add_argument("--test-list")
    p.add_argument("image")
    args = p.parse_args()
    img = args.image[:-3] + ".img"

    check(os.path.getsize(img) == IMAGE_BYTES, f"{img} is {IMAGE_BYTES} bytes")
    with gzip.open(args.image) as f:
        check(f.read() == open(img, "rb").read(), "the gzip file holds exactly the image")
    r = subprocess.run([tool("e2fsck"), "-fn", img], capture_output=True, text=True)
    check(r.returncode == 0, "e2fsck -fn finds nothing to fix" + ("" if r.returncode == 0 else
                                                                  ":\n" + r.stdout + r.stderr))
    out = debugfs(img, "stats")
    # The superblock at byte 1024: the creator-OS field (offset 72) is 0, what this system
    # writes, and the block size is 1024.
    with open(img, "rb") as f:
        f.seek(1024)
        sb = f.read(1024)
    check(struct.unpack_from("<I", sb, 72)[0] == 0 and "Block size:               1024" in out,
          "ext2 with 1024-byte blocks and creator OS 0")

    for path, kind, major, minor in DEVICES:
        s = stat(img, path)
        check(s is not None and s[:3] == (kind, major, minor) and s[4] == 0,
              f"{path}: {kind} {major},{minor} owned by root (found {s})")
    for path in DIRECTORIES:
        s = stat(img, path)
        check(s is not None and s[0] == "directory", f"{path} is a directory")

    with tempfile.TemporaryDirectory() as tmp:
        init = os.path.join(tmp, "init")
        s = stat(img, "/sbin/init")
        check(s is not None and s[0] == "regular" and s[3] & 0o111, "/sbin/init is executable")
        problem = elf_problem(dump(img, "/sbin/init", init))
        check(problem is None, f"/sbin/init is a static MIPS II executable ({problem})")
        if problem is None:
            os.chmod(init, 0o755)
            r = subprocess.run([args.qemu, init], capture_output=True, text=True, timeout=60)
            check(r.returncode == 0 and r.stdout == "init: started\n",
                  f"/sbin/init runs and says it started (status {r.returncode}, {r.stdout!r})")

        if args.test_list:
            names = [l.strip() for l in open(args.test_list)
                     if l.strip() and not l.startswith("#")]
            listed = debugfs(img, "cat /tests/list").splitlines()
            listed = [l for l in listed if not l.startswith("debugfs ")]
            check(listed == [f"/tests/{n}" for n in names], "/tests/list names the tests in order")
            for n in names:
                problem = elf_problem(dump(img, f"/tests/{n}", os.path.join(tmp, n)))
                check(problem is None, f"/tests/{n} is a static MIPS II executable ({problem})")
            check_swap_data(img, tmp)
        else:
            check(stat(img, "/dev/ram1") is None and stat(img, "/tests") is None,
                  "the default image carries no test units or data")

    print(f"{len(failures)} problems" if failures else "image is sound")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
