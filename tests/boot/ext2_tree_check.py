#!/usr/bin/env python3
"""The host's side of the in-kernel ext2 tests: what the kernel read and wrote, checked by
tools nobody here wrote.

    ext2_tree_check.py SERIAL MANIFEST

SERIAL is the saved serial stream of the test image, MANIFEST what tools/mkext2tests.py
recorded of the staging trees (Python's os.lstat and zlib.crc32, dumpe2fs). Checked:
- every image the kernel read ("ext2-image NAME"): its "ext2-entry" lines give exactly the
  manifest's paths, modes, link counts, sizes, CRC-32s and link texts; its "ext2-summary" lines
  the manifest's summaries; its "ext2-statfs" line dumpe2fs's figures;
- the image the write test dumped ("ext2-dump", "ext2-bytes" lines) from RAM disk 1 after a
  sync, still mounted: e2fsck -fn finds no fault in it, and debugfs shows the names, link counts, contents, holes and block maps that the test's
  operations must leave (the same byte pattern as kernel/ktest/ext2_test.cpp's);
- the first revision's image the unmount test dumped after its unmount: e2fsck -fn clean,
  dumpe2fs says clean, revision 1 with large files, and debugfs shows the names, link counts,
  sizes and block counts the test's operations leave;
- the images the block-size test dumped after mounting them at a block size other than the
  one they were written at, then adding files and unmounting: e2fsck -fn clean, dumpe2fs says
  clean with the image's block size, every staged file as the manifest has it and the added
  files' bytes as written.
Exit status 0 when everything matches; every mismatch is printed.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

LEVEL = re.compile(r"^<[0-7]>")
faults = []


def fault(text):
    faults.append(text)
    print("ext2_tree_check: FAIL: " + text)


def tool(name):
    path = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if not path:
        sys.exit(f"ext2_tree_check: {name} not found (Debian package e2fsprogs)")
    return path


def lines_of(serial):
    with open(serial, "rb") as f:
        text = f.read().decode("latin-1")
    return [LEVEL.sub("", l.rstrip("\r")) for l in text.split("\n")]


def expected_entry(path, e):
    if "crc" in e:
        return f"{path} {e['mode']} {e['nlink']} {e['size']} crc {e['crc']}"
    if "target" in e:
        return f"{path} {e['mode']} {e['nlink']} {e['size']} link {e['target']}"
    return f"{path} {e['mode']} {e['nlink']}"


def check_reads(lines, manifest):
    seen_images = set()
    entries, summaries, statfs = {}, {}, {}
    for l in lines:
        w = l.split(" ", 2)
        if w[0] == "ext2-image":
            seen_images.add(w[1])
        elif w[0] == "ext2-entry":
            entries.setdefault(w[1], set()).add(w[2])
        elif w[0] == "ext2-summary":
            summaries.setdefault(w[1], set()).add(w[2])
        elif w[0] == "ext2-statfs":
            statfs[w[1]] = w[2]
    want_read = {"files", "rev0", "bs2048", "bs4096", "groups", "bigdir"}
    for image in sorted(want_read - seen_images):
        fault(f"{image}: not read by the kernel")
    for image in sorted(seen_images):
        m = manifest[image]
        want = {expected_entry(p, e) for p, e in m.items() if p.startswith("/")}
        got = entries.get(image, set())
        for x in sorted(want - got):
            fault(f"{image}: expected, not found: {x}")
        for x in sorted(got - want):
            fault(f"{image}: found, not expected: {x}")
        want_sum = {f"{p} {n} {total}" for p, (n, total) in m.get("summaries", {}).items()}
        if summaries.get(image, set()) != want_sum:
            fault(f"{image}: summaries {sorted(summaries.get(image, []))}, want {sorted(want_sum)}")
        s = m["statfs"]
        want_statfs = (f"61267 {s['Block size']} {s['Free blocks']} {s['Inode count']} "
                       f"{s['Free inodes']}")
        if statfs.get(image) != want_statfs:
            fault(f"{image}: statfs {statfs.get(image)!r}, dumpe2fs says {want_statfs!r}")
        if not faults:
            print(f"ext2_tree_check: {image}: {len(got)} entries as staged")


def dumped_image(lines, name):
    size, data, ended = None, None, False
    for l in lines:
        w = l.split(" ")
        if w[0] == "ext2-dump" and w[1] == name:
            size = int(w[2])
            data = bytearray(size)
        elif w[0] == "ext2-bytes" and w[1] == name and data is not None:
            off = int(w[2])
            piece = bytes.fromhex(w[3])
            data[off:off + len(piece)] = piece
        elif w[0] == "ext2-dump-end" and w[1] == name:
            ended = True
    if data is None or not ended:
        fault(f"{name}: no complete dump on the serial line")
        return None
    return bytes(data)


# The write test's bytes (kernel/ktest/ext2_test.cpp: pattern_byte and link_text).
def pattern(seed, start, length):
    return bytes((k * 131 + seed * 7 + (k >> 10)) & 0xFF for k in range(start, start + length))


def link_text(n):
    return "/".join(f"d{i:02d}" for i in range(n // 4 + 1))[:n]


def debugfs(image, command):
    r = subprocess.run([tool("debugfs"), "-R", command, image], capture_output=True)
    return r.stdout


def listing(image, path):
    """{name: inode} of a directory's live records, from debugfs ls (which also shows a
    removed record that starts a block, with inode 0)."""
    out = debugfs(image, f"ls {path}").decode("latin-1")
    return {m.group(3): int(m.group(1))
            for m in re.finditer(r"(\d+)\s+\((\d+)\)\s+(\S+)", out) if m.group(1) != "0"}


def stat_field(image, path, field):
    out = debugfs(image, f"stat {path}").decode("latin-1")
    m = re.search(field + r":\s*(\d+)", out)
    return int(m.group(1)) if m else None


def check_dumped(lines, name, checks, verdict):
    """The image the kernel dumped as name, written to a file: e2fsck -fn must find it clean,
    then checks(image, expect) compares what debugfs and dumpe2fs show; verdict is printed
    when nothing failed."""
    data = dumped_image(lines, name)
    if data is None:
        return
    with tempfile.TemporaryDirectory() as d:
        image = os.path.join(d, name + ".img")
        with open(image, "wb") as f:
            f.write(data)
        r = subprocess.run([tool("e2fsck"), "-fn", image], capture_output=True, text=True)
        if r.returncode != 0:
            fault(f"{name}: e2fsck -fn status {r.returncode}:\n{r.stdout}{r.stderr}")

        def expect(what, got, want):
            if got != want:
                fault(f"{name}: {what}: {str(got)[:200]!r}, want {str(want)[:200]!r}")

        checks(image, expect)
        if not faults:
            print(f"ext2_tree_check: {name}: {verdict}")


def check_write(lines):
    def checks(image, expect):
        root = listing(image, "/")
        expect("root names", sorted(root), sorted(
            [".", "..", "lost+found", "new", "newlink", "newdir", "s59", "s60", "big", "holey",
             "wide", "full", "longest", "cut", "direct", "mapped"]))
        # debugfs ls -l: every name of / with its mode and size as the calls made them.
        long_root = {}
        for l in debugfs(image, "ls -l /").decode("latin-1").splitlines():
            m = re.match(r"\s*(\d+)\s+([0-7]+)\s+\(\d+\)\s+\d+\s+\d+\s+(\d+)\s+\S+\s+\S+\s+(\S+)$", l)
            if m and m.group(1) != "0":
                long_root[m.group(4)] = (int(m.group(2), 8), int(m.group(3)))
        for name, want in {"s59": (0o120777, 59), "s60": (0o120777, 60),
                           "big": (0o100644, 307200), "new": (0o100644, 12000),
                           "newlink": (0o100644, 12000), "newdir": (0o40755, 1024),
                           "cut": (0o100644, 280000), "holey": (0o100600, 50003),
                           "wide": (0o40755, 5120), "full": (0o40755, 1024),
                           "longest": (0o120777, 1023), "direct": (0o100644, 8192),
                           "mapped": (0o100644, 8192)}.items():
            expect(f"ls -l /{name} (mode, size)", long_root.get(name), want)
        wide = listing(image, "/wide")
        expect("/wide names", sorted(wide), sorted(
            [".", ".."] + [f"link-{k:03d}" for k in range(300) if k % 3]))
        expect("/wide links to /new", {i for n, i in wide.items() if n.startswith("link")},
               {root.get("new")})
        expect("/wide size", stat_field(image, "/wide", "Size"), 5120)
        expect("/full names", sorted(listing(image, "/full")), [".", "..", "entry"])
        expect("/longest text", debugfs(image, "cat /longest"), b"a" * 1023)
        newdir = listing(image, "/newdir")
        expect("/newdir names", sorted(newdir), sorted([".", "..", "inner", "kept", "moved"]))
        moved = listing(image, "/newdir/moved")
        expect("/newdir/moved/.. (the new parent)", moved.get(".."), root.get("newdir"))
        expect("/newdir/moved names", sorted(moved), sorted([".", "..", "deep"]))
        expect("links of /", stat_field(image, "/", "Links"), 6)
        expect("links of /newdir", stat_field(image, "/newdir", "Links"), 3)
        expect("links of /newdir/moved", stat_field(image, "/newdir/moved", "Links"), 3)
        # /new, /newlink, 200 names in /wide and /full/entry.
        expect("links of /new", stat_field(image, "/new", "Links"), 203)
        expect("/new and /newlink", root.get("new"), root.get("newlink"))
        new = pattern(1, 0, 10000) + pattern(2, 0, 3000)[:2000]
        expect("/new", debugfs(image, "cat /new"), new)
        expect("/newdir/inner", debugfs(image, "cat /newdir/inner"), pattern(3, 0, 2000))
        expect("/newdir/kept", debugfs(image, "cat /newdir/kept"), b"kept\n" * 300)
        # 59 bytes in the inode, 60 in a block.
        s59 = debugfs(image, "stat /s59").decode("latin-1")
        expect("/s59 fast link", f'Fast link dest: "{link_text(59)}"' in s59, True)
        expect("/s60 blocks", stat_field(image, "/s60", "Blockcount"), 2)
        expect("/s60 text", debugfs(image, "cat /s60"), link_text(60).encode())
        big = pattern(4, 0, 8192) + bytes(299008 - 8192) + pattern(4, 299008, 8192)
        expect("/big", debugfs(image, "cat /big"), big)
        expect("/big hole", debugfs(image, "bmap /big 100").strip(), b"0")
        expect("/big block 292 mapped", debugfs(image, "bmap /big 292").strip() != b"0", True)
        # 16 data blocks, the double-indirect block and one indirect block under it.
        expect("/big sectors", stat_field(image, "/big", "Blockcount"), 36)
        expect("/cut", debugfs(image, "cat /cut"), pattern(5, 0, 8192) + bytes(280000 - 8192))
        expect("/cut sectors", stat_field(image, "/cut", "Blockcount"), 16)
        expect("/holey", debugfs(image, "cat /holey"), bytes(50000) + b"end")
        # Its only block is file block 48: the block and the single-indirect block above it.
        expect("/holey sectors", stat_field(image, "/holey", "Blockcount"), 4)
        # Written by direct transfers, and through a shared mapping synced with msync: 8 KiB in
        # 1024-byte blocks, 16 sectors each.
        expect("/direct", debugfs(image, "cat /direct"), pattern(7, 0, 8192))
        expect("/direct sectors", stat_field(image, "/direct", "Blockcount"), 16)
        expect("/mapped", debugfs(image, "cat /mapped"), pattern(6, 0, 8192))
        expect("/mapped sectors", stat_field(image, "/mapped", "Blockcount"), 16)
        expect("/mapped last block mapped", debugfs(image, "bmap /mapped 7").strip() != b"0", True)

    check_dumped(lines, "write", checks, "e2fsck -fn clean, debugfs shows what was written")


def check_unmount(lines):
    def checks(image, expect):
        head = subprocess.run([tool("dumpe2fs"), "-h", image], capture_output=True,
                              text=True).stdout
        fields = dict(l.split(":", 1) for l in head.splitlines() if ":" in l)
        expect("state", fields.get("Filesystem state", "").strip(), "clean")
        expect("revision", fields.get("Filesystem revision #", "").split()[:1], ["1"])
        expect("large_file", "large_file" in fields.get("Filesystem features", "").split(), True)
        expect("first inode", fields.get("First inode", "").strip(), "11")
        expect("inode size", fields.get("Inode size", "").strip(), "128")
        expect("root names", sorted(listing(image, "/")), sorted(
            [".", "..", "lost+found", "data", "dir", "link", "a", "b", "f2", "deep", "deep2",
             "large", "chr", "blk", "fifo"]))
        expect("/a names", sorted(listing(image, "/a")), [".", ".."])
        expect("/b names", sorted(listing(image, "/b")), [".", "..", "y"])
        expect("/a links", stat_field(image, "/a", "Links"), 2)
        expect("/b links", stat_field(image, "/b", "Links"), 3)
        expect("/b/.. is /b", listing(image, "/b/y").get(".."), listing(image, "/").get("b"))
        expect("/f2", debugfs(image, "cat /f2"), pattern(1, 0, 3000))
        # The deep file keeps its block at 70 MiB (data, single, double and triple indirect:
        # 4 blocks, 8 sectors); the other is cut to 5000 bytes of holes.
        expect("/deep size", stat_field(image, "/deep", "Size"), (70 << 20) + 200 * 1024)
        expect("/deep sectors", stat_field(image, "/deep", "Blockcount"), 8)
        expect("/deep block 71680", debugfs(image, "bmap /deep 71680").strip() != b"0", True)
        expect("/deep block 71980", debugfs(image, "bmap /deep 71980").strip(), b"0")
        expect("/deep2 size", stat_field(image, "/deep2", "Size"), 5000)
        expect("/deep2 sectors", stat_field(image, "/deep2", "Blockcount"), 0)
        expect("/large size", stat_field(image, "/large", "Size"), 0x80001000 + 5)
        expect("/large sectors", stat_field(image, "/large", "Blockcount"), 8)
        device = re.search(r"Device major/minor number: (\S+)",
                           debugfs(image, "stat /chr").decode("latin-1"))
        expect("/chr device", device and device.group(1), "04:64")

    check_dumped(lines, "unmount", checks, "e2fsck -fn clean, dumpe2fs and debugfs agree")


def check_blocksize(lines, manifest):
    # dump name, image, its block size (kernel/ktest/ext2_test.cpp's block-size test).
    for name, image, block_size in (("at512", "write", 1024), ("at1024", "bs4096", 4096)):
        def checks(path, expect, image=image, block_size=block_size):
            head = subprocess.run([tool("dumpe2fs"), "-h", path], capture_output=True,
                                  text=True).stdout
            fields = dict(l.split(":", 1) for l in head.splitlines() if ":" in l)
            expect("state", fields.get("Filesystem state", "").strip(), "clean")
            expect("block size", fields.get("Block size", "").strip(), str(block_size))
            for p, e in sorted(manifest[image].items()):
                if p.startswith("/") and "crc" in e:
                    expect(f"{p} (staged)", zlib.crc32(debugfs(path, f"cat {p}")), e["crc"])
            expect("/grown", debugfs(path, "cat /grown"), pattern(8, 0, 20000))
            expect("/made/inner", debugfs(path, "cat /made/inner"), pattern(9, 0, 5000))

        check_dumped(lines, name, checks, f"{image} mounted at another block size: e2fsck "
                     "-fn clean, staged and added files intact")


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip())
        return 2
    lines = lines_of(sys.argv[1])
    with open(sys.argv[2]) as f:
        manifest = json.load(f)
    check_reads(lines, manifest)
    check_write(lines)
    check_unmount(lines)
    check_blocksize(lines, manifest)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
