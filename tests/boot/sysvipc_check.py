#!/usr/bin/env python3
"""Judges the /proc/sysvipc/msg, sem and shm texts as an in-kernel test wrote them to the serial
line ("sysvipc msg LINE", "sysvipc sem LINE", "sysvipc shm LINE", and
"sysvipc pid P sem S shm M msg Q" for the objects it made).

    sysvipc_check.py SERIAL

Each listing: its header exactly, then one line per object that Python's own printf formatting
reproduces byte for byte from the numbers read back out of it, with the line's format string
    msg "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10lu %10lu %10lu\\n"
    sem "%10d %10d  %4o %10lu %5u %5u %5u %5u %10lu %10lu\\n"
    shm "%10d %10d  %4o %10u %5u %5u  %5d %5u %5u %5u %5u %10lu %10lu %10lu\\n"
(the mode is octal); and the test's own objects with the values it gave them: the array (key
0x5e3, mode 0600, 3 semaphores, never operated on) and the segment (key 0x5e4, 5000 bytes,
mode 0644 with the locked flag 0x400, created by the test's pid, never attached) and the queue
(key 0x5e5, mode 0620, two messages of 300 and 45 bytes sent by the test's pid, never
received), all by root.
Exit status 0 when all holds.
"""
import re
import sys

KINDS = {
    "msg": ("       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid"
            "      stime      rtime      ctime",
            "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10lu %10lu %10lu",
            ["key", "id", "perms", "cbytes", "qnum", "lspid", "lrpid", "uid", "gid", "cuid", "cgid",
             "stime", "rtime", "ctime"]),
    "sem": ("       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime",
            "%10d %10d  %4o %10lu %5u %5u %5u %5u %10lu %10lu",
            ["key", "id", "perms", "nsems", "uid", "gid", "cuid", "cgid", "otime", "ctime"]),
    "shm": ("       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid"
            "      atime      dtime      ctime",
            "%10d %10d  %4o %10u %5u %5u  %5d %5u %5u %5u %5u %10lu %10lu %10lu",
            ["key", "id", "perms", "size", "cpid", "lpid", "nattch", "uid", "gid", "cuid", "cgid",
             "atime", "dtime", "ctime"]),
}
LINE = re.compile(r"^(?:<[0-7]>)?sysvipc (msg|sem|shm) (.*)$")
OBJECTS = re.compile(r"^(?:<[0-7]>)?sysvipc pid (\d+) sem (\d+) shm (\d+) msg (\d+)$")


def python_format(fmt):
    """The C format as Python's % operator takes it (no length modifiers)."""
    return fmt.replace("%lu", "%u").replace("%ld", "%d")


def parse(kind, lines, errors):
    """The records of a listing, each a dict by field name, the format checked."""
    header, fmt, names = KINDS[kind]
    if not lines or lines[0] != header:
        errors.append("%s: header differs: %r" % (kind, lines[:1]))
        return []
    records = []
    convs = re.findall(r"%\d*(\w+)", fmt)
    for line in lines[1:]:
        fields = line.split()
        if len(fields) != len(convs):
            errors.append("%s: %d fields instead of %d: %r" % (kind, len(fields), len(convs), line))
            continue
        try:
            values = [int(f, 8) if c == "o" else int(f) for f, c in zip(fields, convs)]
        except ValueError:
            errors.append("%s: not numbers: %r" % (kind, line))
            continue
        again = python_format(fmt) % tuple(values)
        if again != line:
            errors.append("%s: format differs:\n  got  %r\n  want %r" % (kind, line, again))
        records.append(dict(zip(names, values)))
    return records


def expect(kind, records, ident, want, errors):
    mine = [r for r in records if r["id"] == ident]
    if len(mine) != 1:
        errors.append("%s: %d lines for identifier %d, expected one" % (kind, len(mine), ident))
        return
    for name, value in want.items():
        if mine[0][name] != value:
            errors.append("%s: %s is %r, expected %r" % (kind, name, mine[0][name], value))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    found = {"msg": [], "sem": [], "shm": []}
    objects = None
    with open(sys.argv[1], encoding="latin-1") as f:
        for raw in f:
            line = raw.rstrip("\r\n")
            m = OBJECTS.match(line)
            if m:
                objects = [int(g) for g in m.groups()]
                continue
            m = LINE.match(line)
            if m:
                found[m.group(1)].append(m.group(2))
    errors = []
    if objects is None:
        errors.append("no \"sysvipc pid\" line in the serial stream")
        objects = [-1, -1, -1, -1]
    pid, sem_id, shm_id, msg_id = objects
    msgs = parse("msg", found["msg"], errors)
    sems = parse("sem", found["sem"], errors)
    shms = parse("shm", found["shm"], errors)
    root = {"uid": 0, "gid": 0, "cuid": 0, "cgid": 0}
    expect("sem", sems, sem_id, dict(key=0x5e3, perms=0o600, nsems=3, otime=0, **root), errors)
    expect("shm", shms, shm_id, dict(key=0x5e4, perms=0x400 | 0o644, size=5000, cpid=pid, lpid=0,
                                     nattch=0, atime=0, dtime=0, **root), errors)
    expect("msg", msgs, msg_id, dict(key=0x5e5, perms=0o620, cbytes=345, qnum=2, lspid=pid, lrpid=0,
                                     rtime=0, **root), errors)
    for e in errors:
        print(e)
    if not errors:
        print("/proc/sysvipc/msg: %d lines, sem: %d lines, shm: %d lines, as formatted"
              % (len(found["msg"]), len(found["sem"]), len(found["shm"])))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
