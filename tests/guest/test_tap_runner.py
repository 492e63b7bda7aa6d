#!/usr/bin/env python3
"""The TAP runner's verdicts on small outputs: what must pass and each way a run can fail."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tap_runner import cut_serial, judge  # noqa: E402

CASES = [
    # name, output, exit status, passes
    ("plan first", "1..2\nok 1 - a\nok 2 - b", 0, True),
    ("plan last, comments, skip", "ok 1\n# note\nok 2 # skip no device\n1..2", 0, True),
    ("a failed test", "1..2\nok 1\nnot ok 2 - b", 1, False),
    ("a failed test, status 0", "1..2\nok 1\nnot ok 2 - b", 0, False),
    ("no plan", "ok 1\nok 2", 0, False),
    ("two plans", "1..1\nok 1\n1..1", 0, False),
    ("fewer tests than planned", "1..3\nok 1\nok 2", 0, False),
    ("more tests than planned", "1..1\nok 1\nok 2", 0, False),
    ("plan in the middle", "ok 1\n1..2\nok 2", 0, False),
    ("numbers out of order", "1..2\nok 2\nok 1", 0, False),
    ("missing number", "1..1\nok", 0, False),
    ("bail out", "1..2\nok 1\nBail out! no pipe", 0, False),
    ("stray output", "1..1\nhello\nok 1", 0, False),
    ("non-zero exit", "1..1\nok 1", 3, False),
    ("crash after the tests", "1..1\nok 1", -11, False),
    ("empty plan, no tests", "1..0", 0, False),
    ("nothing at all", "", 0, False),
]


class Judge(unittest.TestCase):
    def test_cases(self):
        for name, text, status, passes in CASES:
            with self.subTest(name):
                problems = judge(text.splitlines(), status)
                self.assertEqual(problems == [], passes, problems)


# A test image's serial log: kernel lines, then init's runs with CR LF newlines.
LOG = ("<6>ok 1 - a_kernel_test\r\n<6>1..1\r\ninit: started\r\n"
       "init: run /tests/a\r\n1..1\r\nok 1 - one\r\ninit: /tests/a exit 0\r\n"
       "init: run /tests/b\r\n1..2\r\nok 1\r\ninit: /tests/b signal 11 (core dumped)\r\n"
       "init: run /tests/f\r\n1..1\r\n<6>Adding Swap: 248k swap-space (priority 10)\r\n"
       "ok 1\r\ninit: /tests/f exit 0\r\n"
       "init: run /tests/g\r\n1..1\r\n<4>Oops in fault.cpp, line 42:\r\nok 1\r\n"
       "init: /tests/g exit 0\r\n"
       "init: run /tests/c\r\nok 1\r\ninit: run /tests/d\r\n1..1\r\n")


class Cut(unittest.TestCase):
    def test_cases(self):
        for path, lines, status in [
            ("/tests/a", ["1..1", "ok 1 - one"], 0),        # CR stripped, delimiters left out
            ("/tests/b", ["1..2", "ok 1"], -11),            # a death by signal: status -N
            ("/tests/f", ["1..1", "ok 1"], 0),              # the kernel's message left out
            ("/tests/c", None, None),                       # the next run began: c never ended
            ("/tests/d", None, None),                       # the log ends inside d
            ("/tests/e", None, None),                       # never started
            ("/tests/", None, None),                        # a prefix of a path is not the path
        ]:
            with self.subTest(path):
                got, st = cut_serial(LOG, path)
                self.assertEqual(st, status, got)
                if lines is not None:
                    self.assertEqual(got, lines)
                    self.assertEqual(judge(got, st) == [], status == 0)

    def test_a_kernel_fault_fails_the_run(self):
        got, st = cut_serial(LOG, "/tests/g")
        self.assertEqual(st, 0)
        self.assertIn("<4>Oops in fault.cpp, line 42:", got)
        self.assertNotEqual(judge(got, st), [])

    def test_started_twice(self):
        got, st = cut_serial(LOG + "init: run /tests/a\r\n", "/tests/a")
        self.assertIsNone(st)
        self.assertIn("2 times", got[0])


if __name__ == "__main__":
    unittest.main()
