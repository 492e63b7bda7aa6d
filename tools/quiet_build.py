#!/usr/bin/env python3
"""The quiet build's filter: passes the build's output through, line by line as it comes, without
its progress chatter (make's directory changes, CMake's progress, status and step lines), so
that what is left is what needs reading: compiler warnings and errors, failed commands and the
fetches' outcomes. `make V=1` shows everything instead."""
import re
import sys

CHATTER = re.compile(
    r"^(?:g?make(?:\[\d+\])?: (?:Entering|Leaving) directory"
    r"|\[\s*\d+%\] "                       # progress: Building, Linking, Built target, steps
    r"|-- "                                # configure status lines
    r"|Consolidate compiler generated dependencies of target"
    r"|Scanning dependencies of target"
    r"|g?make(?:\[\d+\])?: Nothing to be done for)")


def main():
    for line in sys.stdin.buffer:
        text = line.decode("utf-8", errors="replace")
        if CHATTER.match(text):
            continue
        sys.stdout.write(text)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
