#!/usr/bin/env python3
"""Judges the /proc/net texts of the device layer as an in-kernel test wrote them to the serial
line ("netproc dev LINE" for each line of /proc/net/dev, "netproc softnet_stat LINE").

    netproc_check.py SERIAL

/proc/net/dev: the two header lines exactly; then one line per device that Python's own printf
formatting reproduces byte for byte from the numbers read back out of it, with the device
line's format string
    "%6s:%8lu %7lu %4lu %4lu %4lu %5lu %10lu %9lu %8lu %7lu %4lu %4lu %4lu %5lu %7lu %10lu\\n"
(or "%6s: No statistics available.\\n"); "lo" is present, has seen traffic, and its receive and
transmit byte and packet counts are equal (everything it sends comes back).
softnet_stat: nine fields of "%08x" separated by spaces, the last five zero, the first (packets
offered) not below the second (dropped).
Exit status 0 when all holds.
"""
import re
import sys

HEADER = [
    "Inter-|   Receive                                                |  Transmit",
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
    "fifo colls carrier compressed",
]
DEV_FORMAT = ("%6s:%8lu %7lu %4lu %4lu %4lu %5lu %10lu %9lu %8lu %7lu %4lu %4lu %4lu %5lu %7lu "
              "%10lu")
NO_STATS = "%6s: No statistics available."
SOFTNET_FORMAT = " ".join(["%08x"] * 9)
LINE = re.compile(r"^(?:<[0-7]>)?netproc (dev|softnet_stat) (.*)$")


def python_format(fmt):
    """The C format as Python's % operator takes it (no length modifiers)."""
    return fmt.replace("%lu", "%u").replace("%ld", "%d")


def check_dev(lines, errors):
    if lines[:2] != HEADER:
        errors.append("header differs: %r" % lines[:2])
    devices = {}
    for line in lines[2:]:
        name, _, rest = line.partition(":")
        name = name.strip()
        if rest == " No statistics available.":
            if python_format(NO_STATS) % name != line:
                errors.append("bad no-statistics line %r" % line)
            continue
        try:
            nums = [int(f) for f in rest.split()]
        except ValueError:
            errors.append("not numbers: %r" % line)
            continue
        if len(nums) != 16:
            errors.append("%d fields instead of 16: %r" % (len(nums), line))
            continue
        again = python_format(DEV_FORMAT) % tuple([name] + nums)
        if again != line:
            errors.append("format differs:\n  got  %r\n  want %r" % (line, again))
        devices[name] = nums
    lo = devices.get("lo")
    if lo is None:
        errors.append("no line for lo")
        return
    rx_bytes, rx_packets, tx_bytes, tx_packets = lo[0], lo[1], lo[8], lo[9]
    if rx_packets == 0:
        errors.append("lo has seen no traffic")
    if (rx_bytes, rx_packets) != (tx_bytes, tx_packets):
        errors.append("lo received %d bytes in %d packets but sent %d in %d" %
                      (rx_bytes, rx_packets, tx_bytes, tx_packets))


def check_softnet(lines, errors):
    if len(lines) != 1:
        errors.append("%d softnet_stat lines instead of 1" % len(lines))
        return
    fields = lines[0].split(" ")
    try:
        values = [int(f, 16) for f in fields]
    except ValueError:
        errors.append("softnet_stat is not hexadecimal: %r" % lines[0])
        return
    if len(values) != 9 or SOFTNET_FORMAT % tuple(values) != lines[0]:
        errors.append("softnet_stat format differs: %r" % lines[0])
        return
    if values[4:] != [0] * 5:
        errors.append("softnet_stat's last five columns are not zero: %r" % lines[0])
    if values[0] < values[1]:
        errors.append("softnet_stat: more dropped than offered: %r" % lines[0])


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    found = {"dev": [], "softnet_stat": []}
    with open(sys.argv[1], encoding="latin-1") as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\r\n"))
            if m:
                found[m.group(1)].append(m.group(2))
    errors = []
    if not found["dev"]:
        errors.append("no /proc/net/dev lines in the serial stream")
    else:
        check_dev(found["dev"], errors)
    check_softnet(found["softnet_stat"], errors)
    for e in errors:
        print(e)
    if not errors:
        print("/proc/net/dev: %d lines, softnet_stat: 1 line, as formatted" % len(found["dev"]))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
