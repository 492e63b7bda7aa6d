#!/usr/bin/env python3
"""The /proc texts the guest program /tests/proc printed on the kernel, parsed by the format
strings the process files are written with: stat's 39 fields (each conversion's type and range),
status's lines in their order (with the Vm lines only for a task with an address space), and
statm's seven counters; and the figures that must agree between them.

    proc_text_check.py SERIAL

The program prints each text as "# proc-text NAME HEX": stat, status, statm and maps of itself,
stat-linefeed (a process whose command name holds a line feed) and status-kthread (kswapd's).
maps is parsed by its line format (start, end, permissions, offset, device, inode, and the path
from column 49 for a file mapping) and status's Vm figures are summed again from its lines.
tty-drivers and devices (/proc/tty/drivers and /proc/devices) are parsed by their line formats
and each terminal driver's major must be a registered character major.
"""
import re
import sys

TEXT = re.compile(r"^# proc-text (\S+) ([0-9a-f]*)\r?$")
STAT_FORMAT = ("%d (%s) %c %d %d %d %d %d %lu %lu %lu %lu %lu %lu %lu %ld %ld %ld %ld %ld %ld %lu "
               "%lu %ld %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d\n")
STATES = ["R (running)", "S (sleeping)", "D (disk sleep)", "Z (zombie)", "T (stopped)"]
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def signed(text):
    v = int(text)
    return -2**31 <= v < 2**31


def unsigned(text):
    return not text.startswith("-") and 0 <= int(text) < 2**32


def parse_stat(text):
    """The fields by the format, or None: the command is everything between the first "(" and the
    last ")", as a reader must take it (the name may hold spaces, parentheses and line feeds)."""
    if not text.endswith("\n"):
        return None
    head, sep, tail = text[:-1].partition(" (")
    name, sep2, rest = tail.rpartition(") ")
    if not sep or not sep2:
        return None
    values = [head, name] + rest.split(" ")
    convs = re.findall(r"%(\w+)", STAT_FORMAT)
    if len(values) != len(convs):
        return None
    for v, c in zip(values, convs):
        if c == "s":
            continue
        if c == "c":
            if len(v) != 1:
                return None
        elif not re.fullmatch(r"-?\d+", v) or not (unsigned(v) if c == "lu" else signed(v)):
            return None
    return values


def status_pattern(with_vm):
    num = r"-?\d+"
    lines = [r"Name:\t(?:[^\\\n]|\\\\|\\n){0,16}",
             r"State:\t(?:%s)" % "|".join(re.escape(s) for s in STATES),
             r"Tgid:\t%s" % num, r"Pid:\t%s" % num, r"PPid:\t%s" % num, r"TracerPid:\t0",
             r"Uid:\t%s\t%s\t%s\t%s" % ((num,) * 4), r"Gid:\t%s\t%s\t%s\t%s" % ((num,) * 4),
             r"FDSize:\t%s" % num, r"Groups:\t(?:%s )*" % num]
    if with_vm:
        lines += [r"%s:\t[ \d]{7}\d kB" % n for n in
                  ("VmSize", "VmLck", "VmRSS", "VmData", "VmStk", "VmExe", "VmLib")]
    lines += [r"Sig%s:\t[0-9a-f]{32}" % n for n in ("Pnd", "Blk", "Ign", "Cgt")]
    lines += [r"Cap%s:\t[0-9a-f]{16}" % n for n in ("Inh", "Prm", "Eff")]
    return re.compile("".join(l + r"\n" for l in lines))


def field(status, name):
    m = re.search(r"^%s:\t *(\d+)" % name, status, re.M)
    return int(m.group(1)) if m else None


# "%08lx-%08lx %s %08lx %02x:%02x %lu": a file mapping pads the line with spaces to 49 characters
# and then names its path; an anonymous one (device 00:00, inode 0) ends after the inode.
MAPS_LINE = re.compile(r"([0-9a-f]{8})-([0-9a-f]{8}) ([r-][w-][x-][sp]) ([0-9a-f]{8}) "
                       r"([0-9a-f]{2}:[0-9a-f]{2}) (\d+)(.*)")


def parse_maps(text):
    """The lines as (start, end, permissions, device, inode, path or None), or a fault text."""
    if not text.endswith("\n"):
        return "maps does not end with a line feed"
    lines = []
    for line in text[:-1].split("\n"):
        m = MAPS_LINE.fullmatch(line)
        if not m:
            return f"maps line {line!r} does not follow the format"
        start, end, perms, _, dev, ino, rest = m.groups()
        path = rest.lstrip(" ") or None
        if path is not None and (not rest.startswith(" ") or len(line) - len(path) != 49):
            return f"maps line {line!r}: the path does not start at column 49"
        if path is None and (rest or dev != "00:00" or ino != "0"):
            return f"maps line {line!r}: an anonymous mapping ends after its inode 0"
        lines.append((int(start, 16), int(end, 16), perms, dev, int(ino), path))
    return lines


# "%-20s /dev/%-8s %3d %7s %s\n": driver name, device name, major, range, type text.
TTY_TYPES = ("system:/dev/tty", "system:console", "system:vtmaster", "system", "console",
             "serial:callout", "serial", "pty:master", "pty:slave", "pty")
TTY_LINE = re.compile(r"(.{20,}) /dev/(.{8,}) ([ \d]{2}\d|\d{4,}) ([ \d-]{6}[\d]|[\d-]{8,}) "
                      r"(%s|type:\d+\.\d+)" % "|".join(re.escape(s) for s in TTY_TYPES))
DEVICE_LINE = re.compile(r"([ \d]{2}\d) (\S.*)")


def check_tty_drivers(drivers, devices):
    """A fault text, or None."""
    sections = devices.split("\n\nBlock devices:\n")
    if len(sections) != 2 or not sections[0].startswith("Character devices:\n") \
            or not devices.endswith("\n"):
        return f"devices is not the two sections ({devices!r})"
    majors = set()
    for line in sections[0].split("\n")[1:] + sections[1][:-1].split("\n"):
        m = DEVICE_LINE.fullmatch(line)
        if not m:
            return f"devices line {line!r} does not follow the format"
        majors.add(int(m.group(1)))
    char_majors = {int(l[:3]) for l in sections[0].split("\n")[1:]}
    if not drivers.endswith("\n"):
        return "tty/drivers does not end with a line feed"
    for line in drivers[:-1].split("\n"):
        m = TTY_LINE.fullmatch(line)
        if not m:
            return f"tty/drivers line {line!r} does not follow the format"
        name, dev, major, rng, kind = m.groups()
        if len(name) > 20 and name.endswith(" ") or len(dev) > 8 and dev.endswith(" "):
            return f"tty/drivers line {line!r}: a column padded past its width"
        first, sep, last = rng.strip().partition("-")
        if sep and int(last) <= int(first):
            return f"tty/drivers line {line!r}: a range of fewer than two minors"
        if int(major) not in char_majors:
            return f"tty/drivers line {line!r}: major {int(major)} is not a character major"
    return None


def main():
    texts = {}
    with open(sys.argv[1], encoding="latin-1") as f:
        for line in f:
            m = TEXT.match(line.rstrip("\n"))
            if m:
                texts[m.group(1)] = bytes.fromhex(m.group(2)).decode("latin-1")
    for name in ("stat", "status", "statm", "maps", "stat-linefeed", "status-kthread",
                 "tty-drivers", "devices"):
        check(name in texts, f"the log holds /tests/proc's {name} text")
    if failures:
        sys.exit(1)

    stat = parse_stat(texts["stat"])
    check(stat is not None, f"stat follows its format, 39 fields ({texts['stat']!r})")
    status = texts["status"]
    check(status_pattern(True).fullmatch(status) is not None,
          f"status follows its format, Vm lines included ({status!r})")
    if stat:
        check(stat[1] == "proc" and stat[2] in "RSDZT", "stat: the command and a state letter")
        check(int(stat[0]) == field(status, "Pid") and int(stat[3]) == field(status, "PPid"),
              "stat's process and parent ids are status's")
        check(int(stat[22]) == 1024 * field(status, "VmSize"),
              "stat's virtual size in bytes is status's VmSize in kB")
    maps = parse_maps(texts["maps"])
    check(isinstance(maps, list), f"maps follows its line format ({maps if isinstance(maps, str) else 'ok'})")
    if isinstance(maps, list):
        kb = lambda rows: sum(end - start for start, end, *_ in rows) // 1024
        anon = [r for r in maps if r[5] is None]
        code = [r for r in maps if r[5] is not None and r[2][1] == "-" and r[2][2] == "x"]
        check(field(status, "VmSize") == kb(maps), "status's VmSize is the sum of the maps ranges")
        check(field(status, "VmData") + field(status, "VmStk") == kb(anon),
              "VmData and VmStk together are the anonymous mappings")
        check(field(status, "VmStk") == kb([r for r in anon if r[1] == 0x7fff8000]),
              "VmStk is the stack mapping, which ends at 0x7fff8000")
        check(field(status, "VmExe") + field(status, "VmLib") == kb(code),
              "VmExe and VmLib together are the read-only executable file mappings")
        check(maps[0][5] == "/tests/proc" and field(status, "VmExe") >= (maps[0][1] - maps[0][0]) // 1024,
              "the program's text is its first mapping and counts in VmExe")
    check(re.fullmatch(r"(?:\d+ ){6}\d+\n", texts["statm"]) is not None,
          f"statm is seven counters ({texts['statm']!r})")
    fault = check_tty_drivers(texts["tty-drivers"], texts["devices"])
    check(fault is None, f"tty/drivers and devices follow their formats ({fault or 'ok'})")
    check(re.search(r"^pty_master {10} /dev/ptm {6}128   0-255 pty:master$",
                    texts["tty-drivers"], re.M) is not None,
          "the pseudo-terminal masters read pty_master, /dev/ptm, 128, 0-255, pty:master")
    check(re.search(r"^serial_zq460 {9}/dev/ttyS {7}4 {6}64 serial$",
                    texts["tty-drivers"], re.M) is not None,
          "the serial driver of one line shows its single minor as its range")
    lf = parse_stat(texts["stat-linefeed"])
    check(lf is not None and lf[1] == "a\nb", "a command name with a line feed is written as it is")
    kt = texts["status-kthread"]
    check(status_pattern(False).fullmatch(kt) is not None and kt.startswith("Name:\tkswapd\n"),
          f"a kernel thread's status follows the format without the Vm lines ({kt!r})")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
