#!/usr/bin/env python3
"""The terminal sequence comparison on small logs: what must agree and each way two runs differ."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tty_sequence_check import compare, steps  # noqa: E402

HOST = ["1.0 t2:610a w2 s2:610a m3:610d0a",
        "1.1 setf 0 i100 o5 l3b got i100 o5 l3b",
        "1.2 t1:09 w1 s-11 m8:2020202020202020",
        "1.2 set 0 i100 o5 l33 got i100 o5 l33",
        "1.3 o1:0a w1 s-11 m2:0d0a"]


class Compare(unittest.TestCase):
    def test_the_same_runs_agree(self):
        self.assertEqual(compare(list(HOST), HOST), [])

    def test_a_step_that_differs_is_named_with_its_settings(self):
        kernel = list(HOST)
        kernel[2] = "1.2 t1:09 w1 s-11 m7:20202020202020"
        faults = compare(kernel, HOST)
        self.assertEqual(len(faults), 3)
        self.assertIn("line 2, under 1.1 setf", faults[0])
        self.assertIn("m7:", faults[1])
        kernel = list(HOST)
        kernel[4] = "1.3 o1:0a w1 s-11 m1:0a"
        self.assertIn("under 1.2 set 0", compare(kernel, HOST)[0])

    def test_a_run_cut_short_or_missing_fails(self):
        self.assertTrue(compare(HOST[:3], HOST))
        self.assertTrue(compare(HOST, HOST + ["1.4 t1:61 w1 s1:61 m1:61"]))
        self.assertTrue(compare([], []))

    def test_steps_are_the_seq_lines_only(self):
        lines = ["ok 1 - a pair", "# seq 1.0 t1:61 w1", "# other", "seq 1.1 t1:62", "1..2"]
        self.assertEqual(steps(lines), ["1.0 t1:61 w1"])


if __name__ == "__main__":
    unittest.main()
