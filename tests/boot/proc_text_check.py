#!/usr/bin/env python3
"""The /proc texts the guest program /tests/proc printed on the kernel, parsed by the format
strings the process files are written with: stat's 39 fields (each conversion's type and range),
status's lines in their order (with the Vm lines only for a task with an address space), and
statm's seven counters; and the figures that must agree between them.

    proc_text_check.py SERIAL

The program prints each text as "# proc-text NAME HEX": stat, status and statm of itself,
stat-linefeed (a process whose command name holds a line feed) and status-kthread (kswapd's).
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


def main():
    texts = {}
    with open(sys.argv[1], encoding="latin-1") as f:
        for line in f:
            m = TEXT.match(line.rstrip("\n"))
            if m:
                texts[m.group(1)] = bytes.fromhex(m.group(2)).decode("latin-1")
    for name in ("stat", "status", "statm", "stat-linefeed", "status-kthread"):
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
    check(re.fullmatch(r"(?:\d+ ){6}\d+\n", texts["statm"]) is not None,
          f"statm is seven counters ({texts['statm']!r})")
    lf = parse_stat(texts["stat-linefeed"])
    check(lf is not None and lf[1] == "a\nb", "a command name with a line feed is written as it is")
    kt = texts["status-kthread"]
    check(status_pattern(False).fullmatch(kt) is not None and kt.startswith("Name:\tkswapd\n"),
          f"a kernel thread's status follows the format without the Vm lines ({kt!r})")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
