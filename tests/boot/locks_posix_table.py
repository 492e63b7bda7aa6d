#!/usr/bin/env python3
"""The lock table: the kernel's results against the host's.

    locks_posix_table.py --serial FILE --qemu QEMU --guest PROGRAM

The test image's in-kernel test locks_posix_table_for_the_host runs the user program locks_posix
(its source is kernel/ktest/user/locks_posix.c) and logs "# locks_posix: N RESULT" for each
result. This script runs the same program, built as the guest program PROGRAM, under qemu-mipsel
in an empty temporary directory of the host, and compares the two lists one by one. Exit status
0 when every result agrees.
"""
import sys

import call_table

if __name__ == "__main__":
    sys.exit(call_table.main(__doc__, "locks_posix", {},
                             lambda qemu, guest, tree: [qemu, guest]))
