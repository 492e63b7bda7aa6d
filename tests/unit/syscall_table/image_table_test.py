#!/usr/bin/env python3
"""The system-call tables in a built kernel image against the table they were made from.

usage: image_table_test.py TABLE KERNEL.ELF

Read with the cross binutils (nm for the symbols, readelf for where .rodata lies in the file):
every slot of sys_call_table holds the address of its line's handler, sys_ni_syscall for the
numbers without a call; every byte of sys_narg_table holds the line's count; both symbols stand
SYSCALL_BASE entries before the first slot, and the tables cover the o32 numbers 4000 to 4235.
"""
import struct
import subprocess
import sys

O32_FIRST, O32_LAST = 4000, 4235


def read_table(path):
    """(number, handler, count) of every line, read without the generator."""
    rows = []
    for line in open(path):
        line = line.split("#", 1)[0].split()
        if line:
            rows.append((int(line[0]), line[2], int(line[3].rstrip("r"))))
    return rows


def symbols(elf):
    out = subprocess.run(["mipsel-linux-gnu-nm", "-S", elf], check=True, text=True,
                         stdout=subprocess.PIPE).stdout
    addr, size = {}, {}
    for line in out.splitlines():
        f = line.split()
        if len(f) == 4:
            addr[f[3]] = int(f[0], 16) & 0xffffffff
            size[f[3]] = int(f[1], 16)
        elif len(f) == 3:
            addr[f[2]] = int(f[0], 16) & 0xffffffff
    return addr, size


def rodata(elf):
    """(address, bytes) of the .rodata section."""
    out = subprocess.run(["mipsel-linux-gnu-readelf", "-S", "-W", elf], check=True, text=True,
                         stdout=subprocess.PIPE).stdout
    for line in out.splitlines():
        f = line.replace("[ ", "[").split()
        if len(f) > 5 and f[1] == ".rodata":
            vaddr, off, size = int(f[3], 16), int(f[4], 16), int(f[5], 16)
            with open(elf, "rb") as fh:
                fh.seek(off)
                return vaddr, fh.read(size)
    sys.exit(f"{elf}: no .rodata section")


def main():
    table, elf = sys.argv[1], sys.argv[2]
    rows = read_table(table)
    addr, size = symbols(elf)
    base, data = rodata(elf)
    failures = []

    def expect(cond, what):
        if not cond:
            failures.append(what)

    first, count = rows[0][0], len(rows)
    expect(first == O32_FIRST and rows[-1][0] == O32_LAST,
           f"the table covers {first} to {rows[-1][0]}, not {O32_FIRST} to {O32_LAST}")
    calls, nargs = addr["sys_call_table_entries"], addr["sys_narg_table_entries"]
    expect(size.get("sys_call_table_entries") == 4 * count,
           f"sys_call_table_entries is {size.get('sys_call_table_entries')} bytes, not {4 * count}")
    expect(size.get("sys_narg_table_entries") == count,
           f"sys_narg_table_entries is {size.get('sys_narg_table_entries')} bytes, not {count}")
    expect(addr["sys_call_table"] == (calls - 4 * first) & 0xffffffff,
           "sys_call_table does not stand 4 * first bytes before its first slot")
    expect(addr["sys_narg_table"] == (nargs - first) & 0xffffffff,
           "sys_narg_table does not stand first bytes before its first slot")
    for i, (number, handler, n) in enumerate(rows):
        word = struct.unpack_from("<I", data, calls - base + 4 * i)[0]
        byte = data[nargs - base + i]
        expect(handler in addr, f"{number}: no symbol {handler}")
        expect(word == addr.get(handler), f"{number}: slot holds {word:#x}, {handler} is at "
                                          f"{addr.get(handler, 0):#x}")
        expect(byte == n, f"{number}: count {byte}, the table says {n}")
    for f in failures:
        print(f"{elf}: {f}")
    print(f"{elf}: {count} slots checked, {len(failures)} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
