#!/usr/bin/env python3
"""The TAP runner's verdicts on small outputs: what must pass and each way a run can fail."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tap_runner import judge  # noqa: E402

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


if __name__ == "__main__":
    unittest.main()
