#!/usr/bin/env python3
"""The ext2 the guest program /tests/ext2_work changed, rebuilt and judged on the host.

    ext2_work_check.py --serial SERIAL --image RAMDISK-TEST.img --e2fsck E2FSCK --debugfs DEBUGFS
                       --dumpe2fs DUMPE2FS

The program ran a seeded workload of name operations and writes on the empty ext2
/tests/data/ext2work.img of the test image and printed every operation ("# ext2op ...") and,
after its unmount, every block that differs from that image ("# ext2work OFFSET HEX", then
"# ext2work end"). Here the image is rebuilt from the one debugfs takes out of RAMDISK-TEST.img
and those blocks; then:
- e2fsck -fn finds nothing to fix (bitmaps, free counts, link counts, block counts, dtimes);
- the operations are replayed on a model of the tree, and debugfs must show exactly its
  directories and names, with each name's type, size, link count and inode (hard links share
  one), every file's bytes and the logical blocks that hold data (written blocks below the
  size, no others), every symbolic link's text (fast ones in the inode), the sizes, flags,
  generation numbers, contiguous blocks and block maps (FIBMAP) the program expects;
- the directories made first (a chain, on the empty image) have the inodes the placement rule
  for directories gives from dumpe2fs's counts of the base image, and their blocks lie in
  their inodes' groups.
Exit status 0 when all holds; 77 when the program did not run (skipped).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

BLOCK = 1024
SKIPPED = 77
DUMP = re.compile(r"^# ext2work (?:(\d+) ([0-9a-f]+)|end)$")
faults = []


def fault(text):
    faults.append(text)
    print("ext2_work_check: FAIL: " + text)


def pattern(seed, start, length):
    return bytes((k * 131 + seed * 7 + (k >> 10)) & 0xFF for k in range(start, start + length))


class File:
    def __init__(self):
        self.data = bytearray()
        self.blocks = set()

    def put(self, off, chunk):
        if off + len(chunk) > len(self.data):
            self.data.extend(bytes(off + len(chunk) - len(self.data)))
        self.data[off:off + len(chunk)] = chunk
        self.blocks.update(range(off // BLOCK, (off + len(chunk) - 1) // BLOCK + 1))

    def truncate(self, size):
        if size < len(self.data):
            del self.data[size:]
        else:
            self.data.extend(bytes(size - len(self.data)))
        self.blocks = {b for b in self.blocks if b * BLOCK < size}


class Link:
    def __init__(self, target):
        self.target = target


def parent(path):
    return path.rsplit("/", 1)[0] or "/"


def replay(ops):
    """The model after the operations: (directories, {name: node}, expectations)."""
    dirs, names, expects = {"/"}, {}, []
    origin = {}  # a directory's path now: the path mkdir gave it
    for op in ops:
        w = op.split(" ")
        kind = w[0]
        if kind == "create":
            names[w[1]] = File()
        elif kind == "write":
            off, length, seed = int(w[2]), int(w[3]), int(w[4])
            names[w[1]].put(off, pattern(seed, off, length))
        elif kind == "zeros":
            names[w[1]].put(int(w[2]), bytes(int(w[3])))
        elif kind == "text":
            names[w[1]].put(int(w[2]), (w[3] + "\n").encode())
        elif kind == "truncate":
            names[w[1]].truncate(int(w[2]))
        elif kind == "link":
            names[w[2]] = names[w[1]]
        elif kind == "unlink":
            del names[w[1]]
        elif kind == "symlink":
            names[w[1]] = Link(op.split(" ", 2)[2])
        elif kind == "mkdir":
            dirs.add(w[1])
            origin[w[1]] = w[1]
        elif kind == "rmdir":
            dirs.remove(w[1])
            del origin[w[1]]
        elif kind == "rename":
            old, new = w[1], w[2]
            if old in dirs:
                def moved(p):
                    return new + p[len(old):] if p == old or p.startswith(old + "/") else p
                dirs = {moved(d) for d in dirs}
                names = {moved(p): n for p, n in names.items()}
                origin = {moved(p): o for p, o in origin.items()}
            else:
                names[new] = names.pop(old)
        elif kind.startswith("expect-"):
            expects.append(w)
        else:
            fault(f"unknown operation {op!r}")
    return dirs, names, expects, {o: p for p, o in origin.items()}


def dir_placement(dumpe2fs, base, ops):
    """{path mkdir gave: inode number} for the directories made before anything else, by the
    placement rule for directories: among the groups with a free inode and at least the
    average of free inodes, the one with the most free blocks (the lower on a tie); its first
    free inode; the directory's block is taken from that group."""
    text = subprocess.run([dumpe2fs, base], capture_output=True, text=True).stdout
    per_group = int(re.search(r"^Inodes per group:\s+(\d+)", text, re.M).group(1))
    counts = [[int(m.group(1)), int(m.group(2))] for m in
              re.finditer(r"(\d+) free blocks, (\d+) free inodes", text)]
    used = [per_group - c[1] for c in counts]  # a fresh image: the first inodes of each group
    placed = {}
    for op in ops:
        w = op.split(" ")
        if w[0] != "mkdir":
            break
        average = sum(c[1] for c in counts) // len(counts)
        g = max((g for g, c in enumerate(counts) if c[1] > 0 and c[1] >= average),
                key=lambda g: (counts[g][0], -g))
        counts[g][1] -= 1
        counts[g][0] -= 1
        used[g] += 1
        placed[w[1]] = g * per_group + used[g]
    return placed, per_group


def debugfs_batch(debugfs, image, commands):
    """{command: its output} of one debugfs run over all the commands."""
    with tempfile.NamedTemporaryFile("w", suffix=".cmds", delete=False) as f:
        f.write("".join(c + "\n" for c in commands))
        script = f.name
    env = dict(os.environ, DEBUGFS_PAGER="__none__", PAGER="__none__")
    out = subprocess.run([debugfs, "-f", script, image], capture_output=True, env=env).stdout
    os.unlink(script)
    result, current = {}, None
    for line in out.decode("latin-1").split("\n"):
        if line.startswith("debugfs: "):
            current = line[len("debugfs: "):]
            result[current] = ""
        elif current is not None:
            result[current] += line + "\n"
    return result


def ls_entries(text):
    """{name: (inode, mode, size)} of an "ls -p" output's live entries."""
    entries = {}
    for line in text.splitlines():
        f = line.split("/")
        if len(f) >= 7 and f[1].isdigit() and f[1] != "0":
            entries[f[5]] = (int(f[1]), int(f[2], 8), int(f[6]) if f[6] else 0)
    return entries


def stat_field(text, field):
    m = re.search(field + r":\s*(0x[0-9a-fA-F]+|\d+)", text)
    return int(m.group(1), 0) if m else None


def data_blocks(text):
    """{logical block: disk block} from a stat's BLOCKS list (the indirect blocks left out)."""
    mapped = {}
    body = text.split("BLOCKS:", 1)[1] if "BLOCKS:" in text else ""
    for m in re.finditer(r"\((\d+)(?:-(\d+))?\):(\d+)(?:-(\d+))?", body.split("TOTAL")[0]):
        first, last = int(m.group(1)), int(m.group(2) or m.group(1))
        disk = int(m.group(3))
        for k in range(last - first + 1):
            mapped[first + k] = disk + k
    return mapped


def judge(image, args, dirs, names, expects, workdir, now_at, placed, per_group):
    def child_path(d, n):
        return (d.rstrip("/") + "/" + n) if d != "/" else "/" + n

    nodes = {}
    for p, n in names.items():
        nodes.setdefault(id(n), (n, []))[1].append(p)
    cmds = [f"ls -p {d}" for d in sorted(dirs)]
    cmds += [f"stat {d}" for d in sorted(dirs)]
    cmds += [f"stat {p}" for p in sorted(names)]
    for n, paths in nodes.values():
        if isinstance(n, File):
            cmds.append(f"dump {paths[0]} {os.path.join(workdir, 'f%d' % len(cmds))}")
    cmds += [f"stat {w[1]}" for w in expects]
    out = debugfs_batch(args.debugfs, image, cmds)

    inode_of = {}
    for d in sorted(dirs):
        got = ls_entries(out.get(f"ls -p {d}", ""))
        want = {".", ".."} | {p.rsplit("/", 1)[1] for p in names if parent(p) == d}
        want |= {s.rsplit("/", 1)[1] for s in dirs if s != "/" and parent(s) == d}
        if d == "/":
            want.add("lost+found")
        if set(got) != want:
            fault(f"{d}: names {sorted(set(got) - want)} not expected, "
                  f"{sorted(want - set(got))} missing")
        for name, (ino, mode, size) in got.items():
            if name in (".", ".."):
                continue
            p = child_path(d, name)
            inode_of[p] = ino
            if p in dirs:
                kind = 0o040000
            elif isinstance(names.get(p), File):
                kind = 0o100000
                if size != len(names[p].data):
                    fault(f"{p}: size {size}, the writes and truncates make {len(names[p].data)}")
            elif isinstance(names.get(p), Link):
                kind = 0o120000
                if size != len(names[p].target):
                    fault(f"{p}: link size {size}, its text has {len(names[p].target)} bytes")
            else:
                continue
            if mode & 0o170000 != kind:
                fault(f"{p}: mode {mode:o}, want type {kind:o}")
        subdirs = sum(1 for s in dirs if s != "/" and parent(s) == d) + (d == "/")
        links = stat_field(out.get(f"stat {d}", ""), "Links")
        if links != 2 + subdirs:
            fault(f"{d}: {links} links, want {2 + subdirs} (two and its subdirectories)")
        if d != "/":
            # The parent was listed before (sorted paths), so its inode is known.
            dotdot = got.get("..", (None,))[0]
            up = 2 if parent(d) == "/" else inode_of.get(parent(d))
            if dotdot != up:
                fault(f"{d}: '..' is inode {dotdot}, its parent is {up}")

    for made, ino in placed.items():
        p = now_at.get(made)
        if p is None:
            continue
        if inode_of.get(p) != ino:
            fault(f"{p} (made as {made}): inode {inode_of.get(p)}, the placement rule gives {ino}")
        first = data_blocks(out.get(f"stat {p}", "")).get(0)
        group = (ino - 1) // per_group
        if first is None or (first - 1) // 512 != group:
            fault(f"{p}: first block {first}, not in its inode's group {group}")

    seen_inodes = {}
    for n, paths in nodes.values():
        inos = {inode_of.get(p) for p in paths}
        if len(inos) != 1 or None in inos:
            fault(f"{paths}: one file under inodes {sorted(map(str, inos))}")
            continue
        ino = inos.pop()
        if ino in seen_inodes:
            fault(f"{paths} and {seen_inodes[ino]}: two files on inode {ino}")
        seen_inodes[ino] = paths
        st = out.get(f"stat {paths[0]}", "")
        if isinstance(n, Link):
            fast = re.search(r'Fast link dest: "(.*)"', st)
            if len(n.target) < 60:
                if not fast or fast.group(1) != n.target:
                    fault(f"{paths[0]}: fast link text {fast and fast.group(1)!r}, want "
                          f"{n.target!r}")
                if stat_field(st, "Blockcount") != 0:
                    fault(f"{paths[0]}: a fast link with blocks")
            elif fast or stat_field(st, "Blockcount") != 2:
                fault(f"{paths[0]}: a link of {len(n.target)} bytes not in one block")
            continue
        if stat_field(st, "Links") != len(paths):
            fault(f"{paths}: {stat_field(st, 'Links')} links, want {len(paths)}")
        mapped = data_blocks(st)
        if set(mapped) != n.blocks:
            fault(f"{paths[0]}: data in blocks {sorted(set(mapped) - n.blocks)[:20]} not written, "
                  f"written blocks {sorted(n.blocks - set(mapped))[:20]} without data")
    for c in cmds:
        if c.startswith("dump "):
            _, path, host = c.split(" ")
            got = open(host, "rb").read() if os.path.exists(host) else None
            if got != bytes(names[path].data):
                first = next((i for i in range(min(len(got or b""), len(names[path].data)))
                              if got[i] != names[path].data[i]), None)
                fault(f"{path}: {len(got or b'')} bytes read, {len(names[path].data)} written, "
                      f"first difference at {first}")
    for w in expects:
        st = out.get(f"stat {w[1]}", "")
        if w[0] == "expect-size":
            if stat_field(st, "Size") != int(w[2]):
                fault(f"{w[1]}: size {stat_field(st, 'Size')}, want {w[2]}")
        elif w[0] == "expect-flags":
            if stat_field(st, "Flags") != int(w[2], 0):
                fault(f"{w[1]}: flags {stat_field(st, 'Flags')}, want {w[2]}")
        elif w[0] == "expect-generation":
            if stat_field(st, "Generation") != int(w[2]):
                fault(f"{w[1]}: generation {stat_field(st, 'Generation')}, want {w[2]}")
        elif w[0] == "expect-bmap":
            got = data_blocks(st).get(int(w[2]), 0)
            if got != int(w[3]):
                fault(f"{w[1]}: block {w[2]} is device block {got}, FIBMAP said {w[3]}")
        elif w[0] == "expect-contiguous":
            mapped = data_blocks(st)
            disk = [mapped[b] for b in sorted(mapped)]
            if not disk or disk != list(range(disk[0], disk[0] + len(disk))):
                fault(f"{w[1]}: blocks {disk} not one run")
    return len(dirs), len(names)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--serial", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--e2fsck", required=True)
    p.add_argument("--debugfs", required=True)
    p.add_argument("--dumpe2fs", required=True)
    args = p.parse_args()

    ops, blocks, ended, skipped = [], {}, False, False
    with open(args.serial, encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\r\n")
            if line.startswith("# ext2op "):
                ops.append(line[len("# ext2op "):])
            elif line.startswith("ok 1 # skip the workload needs"):
                skipped = True
            else:
                m = DUMP.match(line)
                if m and m.group(1) is None:
                    ended = True
                elif m:
                    blocks[int(m.group(1))] = bytes.fromhex(m.group(2))
    if not ended:
        if skipped:
            print("ext2_work_check: the program skipped")
            return SKIPPED
        print("ext2_work_check: FAIL: no complete dump of the workload's image")
        return 1
    with tempfile.TemporaryDirectory() as work:
        image = os.path.join(work, "ext2work.img")
        r = subprocess.run([args.debugfs, "-R", f"dump /tests/data/ext2work.img {image}",
                            args.image], capture_output=True, text=True)
        if r.returncode != 0 or not os.path.exists(image):
            print("ext2_work_check: FAIL: no /tests/data/ext2work.img in " + args.image)
            return 1
        base = os.path.join(work, "base.img")
        shutil.copyfile(image, base)
        with open(image, "r+b") as f:
            for off, data in sorted(blocks.items()):
                f.seek(off)
                f.write(data)
        r = subprocess.run([args.e2fsck, "-fn", image], capture_output=True, text=True)
        if r.returncode != 0:
            fault(f"e2fsck -fn status {r.returncode}:\n{r.stdout}{r.stderr}")
        placed, per_group = dir_placement(args.dumpe2fs, base, ops)
        dirs, names, expects, now_at = replay(ops)
        nd, nn = judge(image, args, dirs, names, expects, work, now_at, placed, per_group)
    if faults:
        return 1
    print(f"ext2_work_check: {len(ops)} operations, {len(blocks)} blocks changed: e2fsck -fn "
          f"clean, debugfs shows the {nd} directories and {nn} names the program made")
    return 0


if __name__ == "__main__":
    sys.exit(main())
