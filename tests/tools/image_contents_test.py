#!/usr/bin/env python3
"""A built kernel image: passes the post-link check, is entered at kernel_entry at 0x80001000,
and really carries zlib's inflate (the RAM-disk loader's decompressor).

    image_contents_test.py PATH/TO/check_image.py IMAGE.elf
"""
import re
import shutil
import subprocess
import sys
import unittest

CHECK = IMAGE = None


def tool_output(*argv):
    exe = shutil.which(argv[0])
    if not exe:
        raise RuntimeError("%s is not installed (it is a build dependency)" % argv[0])
    return subprocess.run([exe, *argv[1:]], stdout=subprocess.PIPE, text=True,
                          check=True).stdout


class ImageContents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        nm = tool_output("mipsel-linux-gnu-nm", IMAGE)
        cls.symbols = {m.group(2): int(m.group(1), 16) & 0xffffffff
                       for m in re.finditer(r"^([0-9a-f]+) \w (\S+)$", nm, re.M)}

    def test_passes_the_check(self):
        r = subprocess.run([sys.executable, CHECK, IMAGE], stderr=subprocess.PIPE, text=True)
        self.assertEqual(0, r.returncode, r.stderr)

    def test_entry_and_layout(self):
        header = tool_output("mipsel-linux-gnu-readelf", "-h", IMAGE)
        self.assertRegex(header, r"Entry point address:\s+0x80001000\n")
        self.assertEqual(0x80001000, self.symbols["kernel_entry"])
        self.assertEqual(0, self.symbols["init_task_union"] % 8192)
        self.assertLess(self.symbols["__bss_start"], self.symbols["__bss_stop"])
        # kernelsp is set before the zero-initialised data is cleared, so it must lie outside.
        self.assertFalse(self.symbols["__bss_start"] <= self.symbols["kernelsp"]
                         < self.symbols["__bss_stop"])

    def test_carries_zlib_inflate(self):
        for name in ("inflate", "inflateInit2_", "inflate_fast", "inflate_table", "crc32",
                     "adler32", "_binary_ramdisk_gz_start"):
            self.assertIn(name, self.symbols)
        self.assertTrue(any("gunzip" in s for s in self.symbols))


if __name__ == "__main__":
    CHECK, IMAGE = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=1)
