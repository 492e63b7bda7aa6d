#!/usr/bin/env python3
"""Generate the system-call tables, numbers and stubs from the one table (kernel/cpu/syscalls.tbl).

usage: gen_syscalls.py TABLE [--kernel-table OUT.S] [--kernel-check OUT.cpp] [--numbers OUT.h]
                             [--guest-numbers OUT.h] [--stubs OUT.S] [--prototypes OUT.h]

  --kernel-table   sys_call_table and sys_narg_table (kernel)
  --kernel-check   static_asserts of each handler's parameters against its count (kernel)
  --numbers        SYSCALL_BASE, SYSCALL_COUNT and __NR_<name> (kernel and guest: <abi/syscall_nr.h>)
  --guest-numbers  SYS_<name> (guest: <sys/syscall.h>)
  --stubs          the guest runtime's stubs (syscalls.S)
  --prototypes     the stubs' prototypes (guest: <tavro/syscalls.h>)

A table that breaks a rule (see the table's header) is refused with "FILE:LINE: reason" and exit
status 1; nothing is written then.
"""
import argparse
import os
import re
import sys

IDENT = re.compile(r"^[A-Za-z_]\w*$")
PROTO = re.compile(r"^(?P<ret>.*?[\s*])(?P<name>[A-Za-z_]\w*)\((?P<args>.*)\)$")
NI_SYSCALL = "sys_ni_syscall"
# Parameter types of two words: an 8-byte value starts on an even argument word.
WIDE = re.compile(r"\blong\s+long\b|\b(loff_t|off64_t|u64|s64|uint64_t|int64_t)\b")


class TableError(Exception):
    pass


class Call:
    def __init__(self, number, name, handler, count, regs, proto, stub, where):
        self.number, self.name, self.handler = number, name, handler
        self.count, self.regs, self.proto, self.stub, self.where = count, regs, proto, stub, where


def stub_words(args, where):
    """The argument words of a stub's parameter list in the o32 convention."""
    args = args.strip()
    if args in ("", "void"):
        return 0
    words = 0
    for arg in args.split(","):
        arg = arg.strip()
        if arg == "...":
            raise TableError(f"{where}: a stub cannot take a variable argument list")
        if "*" in arg or "[" in arg or not WIDE.search(arg):
            words += 1
        else:
            words = (words + 1) // 2 * 2 + 2
    return words


def parse(path):
    calls = []
    numbers, names, handlers = set(), set(), set()
    with open(path) as f:
        lines = f.readlines()
    for lineno, line in enumerate(lines, 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        where = f"{path}:{lineno}"
        fields = line.split(None, 4)
        if len(fields) != 5:
            raise TableError(f"{where}: expected number, name, handler, count and stub")
        number, name, handler, count, proto = fields
        if not number.isdigit():
            raise TableError(f"{where}: bad number {number!r}")
        number = int(number)
        if number in numbers:
            raise TableError(f"{where}: number {number} repeated")
        if calls and number != calls[-1].number + 1:
            raise TableError(f"{where}: number {number} follows {calls[-1].number}: every number "
                             "has a line, in order")
        m = re.fullmatch(r"([0-6])(r?)", count)
        if not m:
            raise TableError(f"{where}: bad argument count {count!r} (0 to 6, or 0r to 3r)")
        count, regs = int(m.group(1)), bool(m.group(2))
        if regs and count > 3:
            raise TableError(f"{where}: only a count of 0 to 3 takes the r mark")
        if not IDENT.match(handler):
            raise TableError(f"{where}: bad handler {handler!r}")
        if name == "-":
            if handler != NI_SYSCALL or proto != "-":
                raise TableError(f"{where}: a number without a name has {NI_SYSCALL} and no stub")
            name = None
        else:
            if not IDENT.match(name):
                raise TableError(f"{where}: bad name {name!r}")
            if name in names:
                raise TableError(f"{where}: name {name} repeated")
            if handler == NI_SYSCALL:
                raise TableError(f"{where}: a named call needs a handler other than {NI_SYSCALL}")
            if handler in handlers:
                raise TableError(f"{where}: handler {handler} repeated")
            names.add(name)
            handlers.add(handler)
        stub = None
        if proto != "-":
            m = PROTO.match(proto)
            if not m:
                raise TableError(f"{where}: cannot parse prototype {proto!r}")
            stub = m.group("name")
            # The kernel reads no more than max(count, 4) words: a0-a3 always, the user
            # stack's words only up to the count.
            words = stub_words(m.group("args"), where)
            if words > max(count, 4):
                raise TableError(f"{where}: the stub {stub} passes {words} argument words, the "
                                 f"kernel takes {max(count, 4)}")
        numbers.add(number)
        calls.append(Call(number, name, handler, count, regs, proto, stub, where))
    if not calls:
        raise TableError(f"{path}: no system calls")
    return calls


def origin(table):
    return f"Generated by tools/gen_syscalls.py from {os.path.basename(table)}: do not edit."


def write_kernel_table(calls, table, out):
    base = calls[0].number
    out.write(f"""/*
 * {origin(table)}
 * The handler and argument count of every number from {base} to {calls[-1].number}. Both
 * tables are indexed by the full call number; as numbers below {base} have no handler, the
 * symbols sys_call_table and sys_narg_table stand {base} entries before the first real entry
 * instead of carrying {base} empty slots, and every reader checks the range first.
 *
 * The count is the number of argument words; 0 also marks a handler that takes the register
 * frame itself. Only counts 5 and 6 change what the dispatcher does (stack arguments).
 * Numbers without a call go to sys_ni_syscall, which fails with ENOSYS.
 */

	.section .rodata
	.align	2
	.globl	sys_call_table_entries
	.globl	sys_call_table
	.type	sys_call_table_entries, @object
sys_call_table_entries:
	.set	sys_call_table, sys_call_table_entries - 4 * {base}
""")
    for c in calls:
        out.write(f"\t.word\t{c.handler}\t\t/* {c.number} */\n")
    out.write("""	.size	sys_call_table_entries, . - sys_call_table_entries

	.globl	sys_narg_table_entries
	.globl	sys_narg_table
	.type	sys_narg_table_entries, @object
sys_narg_table_entries:
""")
    out.write(f"\t.set\tsys_narg_table, sys_narg_table_entries - {base}\n")
    for c in calls:
        out.write(f"\t.byte\t{c.count}\t\t/* {c.number} {c.name or '-'} */\n")
    out.write("\t.size\tsys_narg_table_entries, . - sys_narg_table_entries\n")


def write_kernel_check(calls, table, out):
    out.write(f"""// {origin(table)}
// Each handler's declared type against the table's argument count, by the rules of
// syscall_arity.h. A handler without a declaration fails here too: syscall_handlers.h names
// every header that declares one.
#include "syscall_handlers.h"
#include "syscall_arity.h"

""")
    for c in calls:
        f = f"decltype(&{c.handler})"
        what = f"{c.handler} ({c.number})"
        out.write(f'static_assert(syscall_arity::returns_long<{f}>, "{what} returns long");\n')
        if c.regs:
            out.write(f'static_assert(syscall_arity::fits_registers<{f}>, "{what}, count '
                      f'{c.count}r, takes at most four words in registers and not the frame");\n')
        elif c.count == 0:
            out.write(f'static_assert(syscall_arity::frame_or_nothing<{f}>, "{what}, count 0, '
                      'takes the register frame (pt_regs by value) or nothing");\n')
        else:
            out.write(f'static_assert(syscall_arity::fits_words<{f}>({c.count}), "{what} takes '
                      f'at most its {c.count} argument words and not the frame");\n')


def write_numbers(calls, table, out):
    base = calls[0].number
    out.write(f"""/* {origin(table)}
   The system-call numbers of the o32 ABI, shared by the kernel and the guest runtime. Only
   #defines: assembly sources include it too. */
#ifndef _ABI_SYSCALL_NR_H
#define _ABI_SYSCALL_NR_H

#define SYSCALL_BASE  {base} /* the first number */
#define SYSCALL_COUNT {len(calls)} /* {base} to {calls[-1].number} */

""")
    for c in calls:
        if c.name:
            out.write(f"#define __NR_{c.name} {c.number}\n")
    out.write("\n#endif\n")


def write_guest_numbers(calls, table, out):
    out.write(f"/* {origin(table)} */\n"
              "#ifndef _SYS_SYSCALL_H\n#define _SYS_SYSCALL_H\n\n#include <abi/syscall_nr.h>\n\n")
    for c in calls:
        if c.name:
            out.write(f"#define SYS_{c.name} __NR_{c.name}\n")
    out.write("\n#endif\n")


STUB = """
\t.section .text.{stub},"ax",@progbits
\t.globl {stub}
\t.type {stub}, @function
\t.ent {stub}
{stub}:
\tli\t$v0, {number}
\tsyscall
\tbnez\t$a3, 1f
\tnop
\tjr\t$ra
\tnop
1:\tj\t__syscall_error
\tnop
\t.end {stub}
\t.size {stub}, . - {stub}
"""


def write_stubs(calls, table, out):
    out.write(f"/* {origin(table)}\n"
              "   Each stub leaves the arguments where the caller put them (a0-a3, then sp + 16 and\n"
              "   sp + 20 in the caller's argument area, as the kernel reads them) and traps. On\n"
              "   failure (a3 != 0) v0 holds the positive error number: __syscall_error stores it\n"
              "   in errno and returns -1. Clobbers what a call may: v0, v1, a0-a3, t0-t9. */\n"
              "\t.set noreorder\n\t.set noat\n")
    for c in calls:
        if c.stub:
            out.write(STUB.format(stub=c.stub, number=c.number))


def write_prototypes(calls, table, out):
    protos = [c.proto for c in calls if c.stub]
    structs = sorted({s for p in protos for s in re.findall(r"\bstruct\s+(\w+)", p)})
    out.write(f"/* {origin(table)}\n"
              "   The system-call stubs; each returns -1 and sets errno on failure. */\n"
              "#ifndef _TAVRO_SYSCALLS_H\n#define _TAVRO_SYSCALLS_H\n\n"
              "#include <sys/types.h>\n#include <tavro/cdefs.h>\n\n"
              "/* The 128-signal set of the rt_ calls (16 bytes; <abi/signal.h>). */\n"
              "typedef struct sigset sigset_t;\n"
              "typedef struct sigaltstack stack_t;\n\n__BEGIN_DECLS\n\n")
    for s in structs:
        out.write(f"struct {s};\n")
    out.write("\n")
    for p in protos:
        out.write(p + ";\n")
    out.write("\n__END_DECLS\n\n#endif\n")


OUTPUTS = [("kernel_table", write_kernel_table), ("kernel_check", write_kernel_check),
           ("numbers", write_numbers), ("guest_numbers", write_guest_numbers),
           ("stubs", write_stubs), ("prototypes", write_prototypes)]


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("table")
    for opt, _ in OUTPUTS:
        ap.add_argument("--" + opt.replace("_", "-"))
    args = ap.parse_args()
    try:
        calls = parse(args.table)
    except TableError as e:
        sys.exit(str(e))
    except OSError as e:
        sys.exit(f"cannot read {args.table}: {e.strerror}")
    for opt, write in OUTPUTS:
        path = getattr(args, opt)
        if path:
            os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
            with open(path, "w") as f:
                write(calls, args.table, f)


if __name__ == "__main__":
    main()
