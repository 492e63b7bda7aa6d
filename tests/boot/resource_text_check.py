#!/usr/bin/env python3
"""The resource texts /tests/proc printed on the kernel (/proc/iomem, /proc/ioports and
/proc/dma), parsed by their line formats, and the boot log's figures of the kernel image,
both against the image's own symbols as readelf gives them.

    resource_text_check.py SERIAL IMAGE READELF

iomem and ioports: one line per range, depth first, "%08lx-%08lx : %s" for the memory tree and
"%04lx-%04lx : %s" for the port tree, two blanks more for each level down (at most eight); each
range inside its parent's and after its elder sibling's. iomem is the RAM the boot loader reports
(16 MiB less 4 KiB, the last frame's end the low-memory limit) with the kernel's code (text up to
the end of the exception table) and initialised data inside it; no driver claims ports, so ioports
is empty (the format is checked all the same). dma is "%2d: %s" of the one
channel in use at boot, 4 "cascade". The log's "Initial ramdisk at:" names the built-in image's
address and length, and "Freeing unused kernel memory:" the size of the boot-time sections.
"""
import re
import subprocess
import sys

TEXT = re.compile(r"^# proc-text (\S+) ([0-9a-f]*)\r?$")
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def symbols(readelf, image):
    out = subprocess.run([readelf, "-sW", image], check=True, stdout=subprocess.PIPE,
                         universal_newlines=True).stdout
    table = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 8 and f[0][:-1].isdigit():
            table[f[7]] = int(f[1], 16)
    return table


def parse_tree(text, width, root_end):
    """The ranges as (depth, start, end, name), or a text saying what is wrong."""
    line_re = re.compile(r"^( *)([0-9a-f]{%d})-([0-9a-f]{%d}) : (.*)$" % (width, width))
    if text and not text.endswith("\n"):
        return "the text does not end in a line feed"
    rows = []
    parents = [(0, root_end)]  # the open ranges, the root first
    elder = [None]  # per open level: the end of the last range seen at that level
    for line in text.split("\n")[:-1]:
        m = line_re.match(line)
        if not m or len(m.group(1)) % 2 or len(m.group(1)) > 8:
            return f"line {line!r} is not of the format"
        depth = len(m.group(1)) // 2
        if depth >= len(parents):
            return f"line {line!r} is indented past its parent"
        del parents[depth + 1:]
        del elder[depth + 1:]
        start, end = int(m.group(2), 16), int(m.group(3), 16)
        lo, hi = parents[depth]
        if not (lo <= start <= end <= hi):
            return f"{line!r} lies outside its parent {lo:x}-{hi:x}"
        if elder[depth] is not None and start <= elder[depth]:
            return f"{line!r} overlaps or precedes its elder sibling"
        elder[depth] = end
        parents.append((start, end))
        elder.append(None)
        rows.append((depth, start, end, m.group(4)))
    return rows


def main():
    serial, image, readelf = sys.argv[1:4]
    texts, log = {}, []
    with open(serial, encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\n").rstrip("\r")
            log.append(line)
            m = TEXT.match(line)
            if m:
                texts[m.group(1)] = bytes.fromhex(m.group(2)).decode("latin-1")
    for name in ("iomem", "ioports", "dma"):
        check(name in texts, f"the log holds /tests/proc's {name} text")
    if failures:
        sys.exit(1)
    sym = symbols(readelf, image)
    phys = lambda name: sym[name] & 0x1fffffff

    iomem = parse_tree(texts["iomem"], 8, 0xffffffff)
    check(isinstance(iomem, list), f"iomem follows its format and nesting ({iomem if isinstance(iomem, str) else 'ok'})")
    ram_end = 0xfff000 - 1  # the boot loader's one region of 0xfff000 bytes, whole frames
    want = "%08x-%08x : %s\n" % (0, ram_end, "System RAM")
    want += "  %08x-%08x : %s\n" % (phys("_stext"), phys("__stop___ex_table") - 1, "Kernel code")
    want += "  %08x-%08x : %s\n" % (phys("_fdata"), phys("_edata") - 1, "Kernel data")
    check(texts["iomem"] == want, f"iomem is the RAM with the kernel's code and data inside "
          f"({texts['iomem']!r}, the image gives {want!r})")

    ioports = parse_tree(texts["ioports"], 4, 0xffff)
    check(isinstance(ioports, list), f"ioports follows its format and nesting ({ioports if isinstance(ioports, str) else 'ok'})")
    check(texts["ioports"] == "", f"no driver here claims I/O ports: ioports is empty ({texts['ioports']!r})")

    check(texts["dma"] == "%2d: %s\n" % (4, "cascade"),
          f"dma shows channel 4, cascade, alone ({texts['dma']!r})")

    start, end = sym["_binary_ramdisk_gz_start"], sym["_binary_ramdisk_gz_end"]
    line = "<4>Initial ramdisk at: 0x%08x (%d bytes)" % (start, end - start)
    check(line in log, f"the log has {line!r}")
    freed = (sym["__init_end"] - sym["__init_begin"]) >> 10
    line = "<4>Freeing unused kernel memory: %dk freed" % freed
    check(line in log, f"the log has {line!r} (the boot-time sections)")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
