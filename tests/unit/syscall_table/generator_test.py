#!/usr/bin/env python3
"""tools/gen_syscalls.py: the table rules, the outputs, and the compile-time arity check.

usage: generator_test.py GEN_SYSCALLS.PY TABLE KERNEL_CPU_DIR

A table that breaks a rule is refused with its file and line and nothing is written; the real
table is accepted. The generated check, compiled with the cross compiler against fixture
handler declarations and the kernel's syscall_arity.h, accepts a handler that fits its count
and refuses one that does not.
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

GEN = TABLE = CPU_DIR = None
CXX = "mipsel-linux-gnu-g++"


def read(path):
    with open(path) as f:
        return f.read()


def run_gen(table_text, tmp, *outputs):
    path = os.path.join(tmp, "calls.tbl")
    with open(path, "w") as f:
        f.write(table_text)
    args = [sys.executable, GEN, path]
    for opt in outputs:
        args += [f"--{opt}", os.path.join(tmp, "out", opt)]
    return subprocess.run(args, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class Refused(unittest.TestCase):
    # (what, table lines, line number reported, words of the message)
    CASES = [
        ("a repeated number", ["10 a sys_a 1 -", "10 b sys_b 1 -"], 2, "repeated"),
        ("a missing number", ["10 a sys_a 1 -", "12 b sys_b 1 -"], 2, "follows 10"),
        ("numbers out of order", ["11 a sys_a 1 -", "10 b sys_b 1 -"], 2, "follows 11"),
        ("a count above 6", ["10 a sys_a 7 -"], 1, "bad argument count"),
        ("a count that is no number", ["10 a sys_a x -"], 1, "bad argument count"),
        ("the r mark on a count above 3", ["10 a sys_a 4r -"], 1, "only a count of 0 to 3"),
        ("a named call on sys_ni_syscall", ["10 a sys_ni_syscall 0 -"], 1, "needs a handler"),
        ("a nameless number with a handler", ["10 - sys_a 0 -"], 1, "without a name"),
        ("a nameless number with a stub", ["10 - sys_ni_syscall 0 int a(void)"], 1,
         "without a name"),
        ("a repeated name", ["10 a sys_a 1 -", "11 a sys_b 1 -"], 2, "name a repeated"),
        ("a repeated handler", ["10 a sys_a 1 -", "11 b sys_a 1 -"], 2, "handler sys_a repeated"),
        ("a bad handler name", ["10 a 9sys 1 -"], 1, "bad handler"),
        ("an unparsable prototype", ["10 a sys_a 1 int a("], 1, "cannot parse"),
        ("a short line", ["10 a sys_a 1"], 1, "expected number"),
        ("a stub with a 5th word the kernel does not fetch",
         ["10 a sys_a 4 int a(int p, int q, int r, int s, int t)"], 1, "passes 5"),
        ("a 64-bit argument pushed past the count",
         ["10 a sys_a 5 int a(int fd, void *b, unsigned n, long long off)"], 1, "passes 6"),
        ("a stub with a variable argument list", ["10 a sys_a 6 int a(int p, ...)"], 1,
         "variable"),
        ("no lines at all", ["# only a comment"], None, "no system calls"),
    ]

    def test_each_broken_table_is_refused_and_nothing_is_written(self):
        for what, lines, lineno, words in self.CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                r = run_gen("# header\n" + "\n".join(lines) + "\n", tmp, "numbers", "stubs")
                self.assertEqual(r.returncode, 1, r.stderr)
                where = "calls.tbl" + (f":{lineno + 1}:" if lineno else ":")
                self.assertIn(where, r.stderr)
                self.assertIn(words, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(tmp, "out")))


class Accepted(unittest.TestCase):
    def test_the_real_table(self):
        with tempfile.TemporaryDirectory() as tmp:
            r = subprocess.run([sys.executable, GEN, TABLE, "--numbers", f"{tmp}/nr.h",
                                "--guest-numbers", f"{tmp}/sys.h"],
                               text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertEqual(r.returncode, 0, r.stderr)
            nr = read(f"{tmp}/nr.h")
            self.assertIn("#define SYSCALL_BASE  4000", nr)
            self.assertIn("#define SYSCALL_COUNT 236", nr)
            # The names that programs and the kernel use, and none for a number without a call.
            self.assertIn("#define __NR_mmap 4090\n", nr)
            self.assertIn("#define __NR_execve 4011\n", nr)
            self.assertNotIn(" 4017\n", nr)
            self.assertIn("#define SYS_mmap __NR_mmap\n", read(f"{tmp}/sys.h"))

    def test_range_and_counts_come_from_the_table(self):
        table = ("7 first sys_first 0r int first(int a)\n8 - sys_ni_syscall 2 -\n"
                 "9 last sys_last 6 long last(int fd, void *b, unsigned n, long long off)\n")
        with tempfile.TemporaryDirectory() as tmp:
            r = run_gen(table, tmp, "numbers", "kernel-table", "stubs")
            self.assertEqual(r.returncode, 0, r.stderr)
            nr = read(f"{tmp}/out/numbers")
            self.assertIn("#define SYSCALL_BASE  7 ", nr)
            self.assertIn("#define SYSCALL_COUNT 3 ", nr)
            asm = read(f"{tmp}/out/kernel-table")
            self.assertIn("sys_call_table, sys_call_table_entries - 4 * 7", asm)
            self.assertIn("sys_narg_table, sys_narg_table_entries - 7", asm)
            self.assertEqual(re.findall(r"\.word\t(\w+)", asm),
                             ["sys_first", "sys_ni_syscall", "sys_last"])
            self.assertEqual(re.findall(r"\.byte\t(\d)", asm), ["0", "2", "6"])
            stubs = read(f"{tmp}/out/stubs")
            self.assertEqual(re.findall(r"li\t\$v0, (\d+)", stubs), ["7", "9"])


# Fixture declarations for the arity check: one handler of each shape.
HANDLERS = """
struct pt_regs { unsigned long regs[44]; };
struct twelve { char b[12]; };
template <class T> class user_ptr { unsigned long addr_; };
extern "C" {
long h_none();
long h_frame(pt_regs);
long h_frame_address(pt_regs *);
long h_frame_reference(pt_regs &);
long h_frame_and_more(pt_regs, int);
long h_one(int);
long h_user(user_ptr<char>);
long h_three(int, char *, unsigned);
long h_pread(int, void *, unsigned, long long);
long h_wide_first(long long, int);
long h_six(int, int, int, int, int, int);
long h_struct(twelve);
int h_int(int);
}
"""


class ArityCheck(unittest.TestCase):
    # (handler, count, accepted)
    CASES = [
        ("h_none", "0", True), ("h_none", "3", True), ("h_none", "0r", True),
        ("h_frame", "0", True), ("h_frame", "1", False), ("h_frame", "0r", False),
        ("h_frame_address", "0", False), ("h_frame_address", "1", False),
        ("h_frame_reference", "0", False), ("h_frame_and_more", "0", False),
        ("h_one", "0", False), ("h_one", "0r", True), ("h_one", "1", True), ("h_one", "3", True),
        ("h_user", "1", True),
        ("h_three", "2", False), ("h_three", "3", True),
        ("h_pread", "5", False), ("h_pread", "6", True),
        ("h_wide_first", "2", False), ("h_wide_first", "3", True),
        ("h_six", "5", False), ("h_six", "6", True), ("h_six", "0r", False),
        ("h_struct", "3", False), ("h_int", "1", False),
    ]

    def compile_check(self, handler, count, tmp):
        r = run_gen(f"4000 x {handler} {count} -\n", tmp, "kernel-check")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(tmp, "syscall_handlers.h"), "w") as f:
            f.write(HANDLERS)
        return subprocess.run([CXX, "-std=c++20", "-fsyntax-only", "-nostdinc", "-x", "c++",
                               "-I", tmp, "-I", CPU_DIR, os.path.join(tmp, "out", "kernel-check")],
                              text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def test_handlers_against_counts(self):
        for handler, count, ok in self.CASES:
            with self.subTest(handler=handler, count=count), tempfile.TemporaryDirectory() as tmp:
                r = self.compile_check(handler, count, tmp)
                if ok:
                    self.assertEqual(r.returncode, 0, r.stderr)
                else:
                    self.assertNotEqual(r.returncode, 0)
                    self.assertRegex(r.stderr, rf"static assertion failed: {handler} \(4000\)")

    def test_an_undeclared_handler_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            r = self.compile_check("h_nowhere", "1", tmp)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("h_nowhere", r.stderr)


if __name__ == "__main__":
    GEN, TABLE, CPU_DIR = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()
