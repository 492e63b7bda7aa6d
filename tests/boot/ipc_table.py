#!/usr/bin/env python3
"""The System V IPC table: the kernel's results against the host's.

    ipc_table.py --serial FILE --qemu QEMU --guest PROGRAM

The test image's in-kernel test ipc_table_of_calls_and_the_identifiers_given runs the user
program ipc_table (its source is kernel/ktest/user/ipc_table.c) and logs "# ipc_table: N RESULT"
for each call. This script runs the same calls, built as the guest program PROGRAM, under
qemu-mipsel on the host's kernel, where System V IPC is the plain one, and compares the two lists
call by call. Where the host's emulator or kernel differs from this system by design, the host's
result is replaced by this system's own, listed in HOST_DIFFERENCES with the reason. The program
drops to uid 65534 for its permission cases, so it must run as root on the host too (it is
skipped with status 77 otherwise). Exit status 0 when every result agrees.
"""
import os
import sys

import call_table

EINVAL = -22
EAGAIN = -11
QEMU_MSQID = "qemu-mipsel reads and writes the queue's status record in another layout"

# Calls whose result on the host is not this system's, by label: (result here, why).
HOST_DIFFERENCES = {
    "shmat(id, 0, SHM_REMAP)": (
        EINVAL, "qemu-mipsel picks the address itself and attaches there with the replace flag"),
    # qemu-mipsel translates the queue's status record (msgctl IPC_STAT and IPC_SET) with a
    # layout of its own, not this one: the byte limit it sets and the counts it reads back are
    # not the queue's, so these rows are this system's.
    "msqid64 qbytes at 56: msgmnb": (1, QEMU_MSQID),
    "a third message under a byte limit of 2": (EAGAIN, QEMU_MSQID),
    "2 + 1 bytes under a byte limit of 2": (EAGAIN, QEMU_MSQID),
    "msqid64 qnum, cbytes, qbytes": (122, QEMU_MSQID),
    "msqid64 lspid, lrpid": (1, QEMU_MSQID),
    # GETNCNT counts every decrease of every waiting vector on the semaphore; a modern host
    # counts a waiting vector only at the operation it waits at.
    "GETNCNT of a later decrease of a waiting vector": (
        1, "the host counts a waiting vector at its blocking operation only"),
    # A message is taken off the queue before it is stored, so a buffer that cannot be written
    # loses it (a host kernel does the same); qemu-mipsel refuses the buffer before it calls
    # the host, and the message stays.
    "the message msgrcv could not store": (
        -35, "qemu-mipsel checks the buffer before the host's msgrcv takes the message"),
    # SETVAL sets a value, not the semaphore's last pid, which stays the last operation's; a
    # modern host records the setter's pid.
    "GETPID after SETVAL: the last process to operate": (
        1, "the host takes SETVAL's caller as the semaphore's last pid"),
    # The older form of a receive without its record is EINVAL (as on a host kernel).
    "msgrcv, older form, no record": (
        EINVAL, "qemu-mipsel reads the record itself and fails on the null address"),
}


def needs_root():
    if os.geteuid() != 0:
        print("the host run needs root to change its uid; skipped")
        return 77
    return None


if __name__ == "__main__":
    sys.exit(call_table.main(__doc__, "ipc_table", HOST_DIFFERENCES,
                             lambda qemu, guest, tree: [qemu, guest], before=needs_root))
