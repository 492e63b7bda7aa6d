#!/usr/bin/env python3
"""The file-system errno table: the kernel's results against the host's.

    fs_errno_table.py --serial FILE --qemu QEMU --guest PROGRAM

The test image's in-kernel test fs_errno_table runs the user program fs_errno (its source is
kernel/ktest/user/fs_errno.c) on an empty ext2 filesystem and logs "# fs_errno: N RESULT" for
each call. This script runs the same calls, built as the guest program PROGRAM, under qemu-mipsel
in an empty temporary directory of the host, and compares the two lists call by call. Where a
modern host differs from this system by design, the host's result is replaced by this system's
own, listed in HOST_DIFFERENCES with the reason. Exit status 0 when every result agrees.
"""
import os
import sys

import call_table

EPERM = -1
EBADF = -9
EINVAL = -22
EMFILE = -24
EACCES = -13
ELOOP = -90

# Calls whose result on a modern host is not this system's, by label: (result here, why).
HOST_DIFFERENCES = {
    'NR_NEWSTAT, "c1", buf': (
        ELOOP, "six nested symbolic links: this system resolves five levels, a modern host 40"),
    '"o01", O_CREAT | O_WRONLY, 0644': (
        ELOOP, "33 trailing symbolic links under O_CREAT: this system follows 32, a modern host 40"),
    'NR_RENAME, "d/sub", "d"': (
        EINVAL, "a directory renamed onto its own parent: EINVAL here, ENOTEMPTY on a modern host"),
    'NR_ACCESS, "f1", 7': (
        0, "the superuser's override covers execute with read or write asked, even on a file "
           "without an execute bit; a modern host grants execute only with an execute bit"),
    'NR_FCNTL, fd, F_SETSIG, 128': (
        0, "signal 128 is this system's last; the emulator's host has fewer signals"),
    'NR_FCNTL, fd, F_GETSIG, 0': (128, "the signal 128 set just before"),
    '"rootf", 3, 0': (
        EACCES, "access mode 3 asks for read and write permission; the emulator hands its host "
                "mode 3 as read-only"),
    'NR_MKNOD, "rootf", S_IFCHR | 0644, 0x101': (
        EPERM, "a device node asked for without the capability is refused before the name is "
               "looked at; a modern host reports the existing name first"),
    'NR_READV, closed fd, iov, 0': (
        EBADF, "a closed descriptor is refused first; the emulator answers an empty vector "
               "itself before its host sees the descriptor"),
    'notification descriptor': (
        1, "the notification's information names the watching descriptor; the emulator hands "
           "a real-time signal's information to its guest without it"),
    'NR_FCNTL, fd, F_DUPFD, 2000': (
        EMFILE, "a start at or above the descriptor limit finds no descriptor: EMFILE here, "
                "EINVAL on a modern host"),
}


def other_filesystem(directory):
    """A directory on another filesystem than `directory`, where a rename or link gives EXDEV
    before anything is written. /proc comes last: its lookup of a missing name fails first."""
    here = os.stat(directory).st_dev
    for candidate in ("/sys", "/dev/shm", "/dev", "/run", "/proc"):
        try:
            if os.stat(candidate).st_dev != here:
                return candidate
        except OSError:
            continue
    raise SystemExit("no directory on another filesystem than %s" % directory)


if __name__ == "__main__":
    sys.exit(call_table.main(__doc__, "fs_errno", HOST_DIFFERENCES,
                             lambda qemu, guest, tree: [qemu, guest, other_filesystem(tree)]))
