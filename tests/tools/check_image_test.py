#!/usr/bin/env python3
"""The post-link image check on small images assembled with the cross binutils: instructions
the device lacks (each encoded by the assembler, not by hand), exception tables and RAM-disk
images, good and bad.

    check_image_test.py PATH/TO/check_image.py
"""
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = None
SBIN_PATH = os.environ.get("PATH", "") + os.pathsep + "/sbin:/usr/sbin"

# Instructions the device runs: the check must accept every one.
GOOD_TEXT = """
	mfc0	$t0, $12
	mtc0	$t0, $12
	tlbr
	tlbwi
	tlbwr
	tlbp
	eret
	cache	0x15, 0($a0)
	sync
	beql	$t0, $t1, 1f
	 nop
1:	bgezall	$t0, 2f
	 nop
2:	teq	$t0, $zero
	tnei	$t0, 3
	lwl	$t0, 3($a0)
	lwr	$t0, 0($a0)
	swl	$t0, 3($a0)
	swr	$t0, 0($a0)
	syscall
	break	7
	mult	$t0, $t1
	divu	$zero, $t0, $t1
	mfhi	$t2
	mtlo	$t2
	sllv	$t0, $t1, $t2
	sra	$t0, $t1, 31
	lui	$t0, 0x8000
	jalr	$t0
	 nop
	jr	$ra
	 nop
	j	_start
	 nop
"""

# Each forbidden instruction and a word of the reason the check must give.
FORBIDDEN = [
    ("ll $t0, 0($a0)", "LL/SC"), ("sc $t0, 0($a0)", "LL/SC"),
    ("lld $t0, 0($a0)", "lld"), ("scd $t0, 0($a0)", "scd"),
    ("ld $t0, 0($a0)", "ld"), ("sd $t0, 0($a0)", "sd"), ("lwu $t0, 0($a0)", "lwu"),
    ("ldl $t0, 0($a0)", "ldl"), ("sdr $t0, 0($a0)", "sdr"),
    ("daddu $t0, $t1, $t2", "daddu"), ("daddiu $t0, $t1, 4", "daddiu"),
    ("dsll32 $t0, $t1, 4", "dsll32"), ("dmultu $t0, $t1", "dmultu"),
    ("mul $t0, $t1, $t2", "SPECIAL2"), ("madd $t0, $t1", "SPECIAL2"),
    ("clz $t0, $t1", "SPECIAL2"),
    ("movn $t0, $t1, $t2", "movn"), ("movz $t0, $t1, $t2", "movz"),
    ("movt $t0, $t1, $fcc0", "movf/movt"),
    ("wait", "wait"), ("ehb", "ehb"), ("pause", "pause"), ("ssnop", "ssnop"),
    ("rdhwr $t0, $29", "SPECIAL3"), ("ext $t0, $t1, 1, 2", "SPECIAL3"),
    ("ins $t0, $t1, 1, 2", "SPECIAL3"), ("seb $t0, $t1", "SPECIAL3"),
    ("rotr $t0, $t1, 3", "rotr"), ("jr.hb $ra", "jr.hb"),
    ("mfc0 $t0, $12, 1", "select"), ("dmfc0 $t0, $12", "dmfc0"),
    ("di", "di/ei"), ("ei", "di/ei"), ("deret", "deret"),
    ("lwc1 $f0, 0($a0)", "lwc1"), ("swc1 $f0, 0($a0)", "swc1"),
    ("ldc1 $f0, 0($a0)", "ldc1"), ("sdc1 $f0, 0($a0)", "sdc1"),
    ("add.s $f0, $f1, $f2", "coprocessor 1"), ("mfc1 $t0, $f0", "coprocessor 1"),
    ("mfc2 $t0, $1", "coprocessor 2"), ("pref 0, 0($a0)", "pref"),
]


def tool(name):
    path = shutil.which(name, path=SBIN_PATH)
    if not path:
        raise RuntimeError("%s is not installed (it is a build dependency)" % name)
    return path


def small_ext2(tmp):
    img = os.path.join(tmp, "fs.img")
    with open(img, "wb") as f:
        f.truncate(256 * 1024)
    subprocess.run([tool("mke2fs"), "-q", "-F", "-t", "ext2", "-b", "1024", img],
                   check=True, stderr=subprocess.DEVNULL)
    with open(img, "rb") as f:
        return f.read()


class Fixture:
    """Assembles and links one image; the pieces default to a good image."""

    def __init__(self, tmp, blob):
        self.tmp, self.blob = tmp, blob

    def build(self, text=GOOD_TEXT, ex_table=("_start", "_start", "last", "last"),
              before_blob=".balign 4096", after_blob=".balign 4096, 0", blob=None,
              ramdisk=True):
        blob_path = os.path.join(self.tmp, "blob.gz")
        with open(blob_path, "wb") as f:
            f.write(self.blob if blob is None else blob)
        entries = "".join("\t.word %s, %s\n" % (ex_table[i], ex_table[i + 1])
                          for i in range(0, len(ex_table), 2))
        ramdisk_asm = """
	.section .ramdisk, "aw", @progbits
	%s
	.globl	_binary_ramdisk_gz_start
_binary_ramdisk_gz_start:
	.incbin	"%s"
	.globl	_binary_ramdisk_gz_end
_binary_ramdisk_gz_end:
	%s
""" % (before_blob, blob_path, after_blob) if ramdisk else ""
        src = """
	.set	noreorder
	.text
	.globl	_start
_start:
%s
last:	nop
	.section __ex_table, "a"
%s
	.data
	.word	1
%s
""" % (text, entries, ramdisk_asm)
        asm = os.path.join(self.tmp, "t.S")
        obj = os.path.join(self.tmp, "t.o")
        elf = os.path.join(self.tmp, "t.elf")
        with open(asm, "w") as f:
            f.write(src)
        subprocess.run([tool("mipsel-linux-gnu-as"), "-march=mips64r2", "-mabi=32", "-EL",
                        "-mhard-float", "-mvirt", "-mno-fix-loongson3-llsc", "-o", obj, asm], check=True)
        subprocess.run([tool("mipsel-linux-gnu-ld"), "-EL", "-Ttext=0x80001000", "-e", "_start",
                        "-o", elf, obj], check=True)
        return elf


def run_check(elf):
    r = subprocess.run([sys.executable, CHECK, elf], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    return r.returncode, r.stderr


class CheckImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmpdir = tempfile.TemporaryDirectory(prefix="check_image_test.")
        cls.tmp = cls.tmpdir.name
        cls.image = small_ext2(cls.tmp)
        cls.fixture = Fixture(cls.tmp, gzip.compress(cls.image, mtime=0))

    @classmethod
    def tearDownClass(cls):
        cls.tmpdir.cleanup()

    def assertRefused(self, elf, *words):
        rc, err = run_check(elf)
        self.assertEqual(1, rc, err)
        for w in words:
            self.assertIn(w, err)
        return err

    def test_good_image_passes(self):
        rc, err = run_check(self.fixture.build())
        self.assertEqual(0, rc, err)
        self.assertEqual("", err)

    def test_each_forbidden_instruction_is_refused_at_its_address(self):
        # One image with every forbidden instruction after a label of its own, between
        # good ones; the check names each address once, with its reason.
        text = GOOD_TEXT + "".join("f%d:\t.set push\n\t.set arch=mips64r2\n\t.set gp=64\n"
                                   "\t.set fp=64\n\t%s\n\t.set pop\n\tnop\n" % (i, insn)
                                   for i, (insn, _) in enumerate(FORBIDDEN))
        elf = self.fixture.build(text=text)
        nm = subprocess.run([tool("mipsel-linux-gnu-nm"), elf], stdout=subprocess.PIPE,
                            text=True, check=True).stdout
        where = {m.group(2): int(m.group(1), 16) & 0xffffffff  # nm sign-extends
                 for m in re.finditer(r"^([0-9a-f]+) \w (f\d+)$", nm, re.M)}
        rc, err = run_check(elf)
        self.assertEqual(1, rc)
        lines = err.splitlines()
        self.assertEqual(len(FORBIDDEN), len(lines), err)
        for i, (insn, reason) in enumerate(FORBIDDEN):
            hits = [l for l in lines if "0x%08x:" % where["f%d" % i] in l]
            self.assertEqual(1, len(hits), "%s not reported once:\n%s" % (insn, err))
            self.assertIn(reason, hits[0], insn)

    def test_exception_table(self):
        cases = [
            ("sorted with a repeated address", ("_start", "last", "_start", "last", "last", "last"), None),
            ("unsorted", ("last", "last", "_start", "last"), "not sorted"),
            ("outside the code", ("_start", "last", "0x80fff000", "last"), "not in the code"),
        ]
        for what, table, fault in cases:
            with self.subTest(what):
                elf = self.fixture.build(ex_table=table)
                if fault:
                    self.assertRefused(elf, "__ex_table", fault)
                else:
                    self.assertEqual(0, run_check(elf)[0])

    def test_ramdisk_placement(self):
        cases = [
            ("not page-aligned", dict(before_blob=".balign 4096\n\t.space 16"), "page-aligned"),
            ("data in its last page", dict(after_blob=".word 0x12345678\n\t.balign 4096, 0"), "zero padding"),
            ("a symbol in its last page",
             dict(after_blob=".globl other\nother:\n\t.word 0\n\t.balign 4096, 0"), "shared"),
            ("no image", dict(ramdisk=False), "missing"),
        ]
        for what, pieces, fault in cases:
            with self.subTest(what):
                self.assertRefused(self.fixture.build(**pieces), "RAM-disk image", fault)

    def test_ramdisk_contents(self):
        good = gzip.compress(self.image, mtime=0)
        corrupt = bytearray(good)
        corrupt[len(corrupt) // 2] ^= 0xFF
        broken_fs = bytearray(self.image)
        broken_fs[1024 + 56:1024 + 58] = b"\0\0"  # the superblock's magic
        cases = [
            ("damaged gzip stream", bytes(corrupt), "gzip -t"),
            ("truncated gzip stream", good[:len(good) - 6], "gzip -t"),
            ("not an ext2 filesystem", gzip.compress(bytes(broken_fs), mtime=0), "e2fsck -fn"),
        ]
        for what, blob, fault in cases:
            with self.subTest(what):
                self.assertRefused(self.fixture.build(blob=blob), fault)

    def test_not_an_elf(self):
        path = os.path.join(self.tmp, "junk")
        with open(path, "wb") as f:
            f.write(b"#!/bin/sh\n" * 10)
        rc, err = run_check(path)
        self.assertEqual(1, rc)
        self.assertIn("not an ELF", err)


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main(verbosity=1)
