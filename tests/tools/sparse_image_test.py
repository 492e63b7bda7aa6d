#!/usr/bin/env python3
"""The image form of the in-kernel ext2 tests (tools/sparse_image.py): an image mke2fs wrote
packs into exactly its non-zero blocks, and a serial dump rebuilds the changed image from the
base, part by part; a cut or unfinished dump is refused.

    sparse_image_test.py PATH/TO/sparse_image.py
"""
import importlib.util
import os
import struct
import subprocess
import sys
import tempfile
import unittest

SBIN_PATH = os.environ.get("PATH", "") + os.pathsep + "/sbin:/usr/sbin"
sparse = None


class SparseImage(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.img = os.path.join(self.tmp.name, "fs.img")
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128",
                        "-O", "none,filetype,sparse_super", self.img, "2048"],
                       check=True, capture_output=True, env=dict(os.environ, PATH=SBIN_PATH))
        with open(self.img, "rb") as f:
            self.data = f.read()

    def tearDown(self):
        self.tmp.cleanup()

    def test_pack_holds_every_nonzero_block_and_no_other(self):
        blob = os.path.join(self.tmp.name, "fs.blob")
        sparse.pack(self.img, blob)
        with open(blob, "rb") as f:
            packed = f.read()
        self.assertEqual(packed[:4], b"E2SP")
        size, blocks, count = struct.unpack_from("<III", packed, 4)
        self.assertEqual((size, blocks), (1024, 2048))
        want = [n for n in range(blocks) if self.data[n * 1024:(n + 1) * 1024].count(0) != 1024]
        self.assertEqual(count, len(want))
        self.assertEqual(len(packed), 16 + count * 1028)
        for e, n in enumerate(want):
            at = 16 + e * 1028
            self.assertEqual(struct.unpack_from("<I", packed, at)[0], n)
            self.assertEqual(packed[at + 4:at + 1028], self.data[n * 1024:(n + 1) * 1024])

    def dump(self, lines):
        serial = os.path.join(self.tmp.name, "serial")
        with open(serial, "wb") as f:
            f.write("".join(l + "\r\n" for l in lines).encode())
        out = os.path.join(self.tmp.name, "out.img")
        return sparse.unpack(serial, "t", self.img, out), out

    def test_unpack_applies_the_changed_parts_to_the_base(self):
        part = bytes(range(256))
        rc, out = self.dump(["<6>e2img t begin 2048", "<6>e2img other 5 0 " + "ff" * 256,
                             "<6>e2img t 100 2 " + part.hex(), "<6>ok 1 - x",
                             "<6>e2img t end"])
        self.assertEqual(rc, 0)
        with open(out, "rb") as f:
            got = f.read()
        want = bytearray(self.data)
        want[100 * 1024 + 512:100 * 1024 + 768] = part
        self.assertEqual(got, bytes(want))

    def test_unpack_refuses_incomplete_dumps(self):
        for lines in (["<6>e2img t begin 2048", "<6>e2img t 3 0 " + "00" * 256],  # no end
                      ["<6>e2img t begin 2048", "<6>e2img t 3 0 " + "00" * 100,
                       "<6>e2img t end"],  # a cut line
                      ["<6>e2img t begin 4096", "<6>e2img t end"]):  # another size
            rc, _ = self.dump(lines)
            self.assertEqual(rc, 1, lines[:2])


if __name__ == "__main__":
    spec = importlib.util.spec_from_file_location("sparse_image", sys.argv.pop(1))
    sparse = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(sparse)
    unittest.main()
