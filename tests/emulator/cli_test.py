#!/usr/bin/env python3
"""The emulator's front end, end to end: how runs end (status and last log line), the serial
stream, scripted inputs, PNG output, determinism and bad input.

usage: cli_test.py EMULATOR WORK-DIR [unittest arguments]

The programs are those of frontend/ (entered directly, see lib/support.h) and the panel
program of programs/, built into WORK-DIR with run.py's assembler and link steps."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True   # keep the source tree clean
sys.path.insert(0, HERE)
import run  # noqa: E402

EMU = None
PROGRAMS = None
PCLOCK = 131072000

# name: (source in frontend/, assembler flags)
FRONTEND = {
    "hello": ("hello", []), "halt": ("halt", []), "bev": ("bev", []), "echo": ("echo", []),
    "panic": ("panic", []), "panic_restart": ("panic", ["-DRESTART_LATER"]),
    "spin": ("spin", []), "spin_enabled": ("spin", ["-DENABLED"]),
    "count": ("count", []), "count_forever": ("count", ["-DFOREVER"]),
}


def build(work):
    os.makedirs(work, exist_ok=True)
    for name, (src, flags) in FRONTEND.items():
        obj, elf = os.path.join(work, name + ".o"), os.path.join(work, name + ".elf")
        run.assemble(os.path.join(HERE, "frontend", src + ".S"), obj, flags)
        run.link([obj], elf, run.BARE_LD)
    # Drawn by test_main after the support code's start-up, then a restart.
    run.build_bare(os.path.join(HERE, "programs", "panel.S"), work, "panel")


class Run:
    def __init__(self, args, stdin=None, close_stdout=False):
        if close_stdout:
            # The emulator starts with descriptor 1 closed, as under `cmd >&-`.
            self.proc = subprocess.run([EMU, "--no-window"] + args, stderr=subprocess.PIPE,
                                       stdin=subprocess.DEVNULL, timeout=120,
                                       preexec_fn=lambda: os.close(1))
            self.proc.stdout = b""
        else:
            self.proc = subprocess.run([EMU, "--no-window"] + args, capture_output=True,
                                       input=stdin, timeout=120)
        self.status = self.proc.returncode
        self.serial = self.proc.stdout
        lines = self.proc.stderr.decode(errors="replace").splitlines()
        self.log = lines
        self.last = lines[-1] if lines else ""

    def count(self):
        m = re.search(r"after (\d+) instructions$", self.last)
        return int(m.group(1)) if m else None


def prog(name):
    return os.path.join(PROGRAMS, name + ".elf")


class Ends(unittest.TestCase):
    def check(self, run, status, reason):
        self.assertEqual(run.status, status, run.log)
        self.assertRegex(run.last, r"^tavro-emu: %s after \d+ instructions$" % re.escape(reason))

    def test_restart(self):
        r = Run([prog("hello")])
        self.check(r, 10, "restart")
        self.assertEqual(r.serial, b"hello from tavro\n")

    def test_halt_needs_the_line_then_a_spin(self):
        r = Run([prog("halt")])
        self.check(r, 0, "halt")
        self.assertIn(b"** You can safely turn off the power", r.serial)

    def test_panic_without_a_delay_ends_soon(self):
        r = Run([prog("panic")])
        self.check(r, 11, "panic")
        self.assertEqual(r.serial, b"Kernel panic: test\r\nIn idle task - not syncing\r\n")
        self.assertLess(r.count(), PCLOCK // 10)

    def test_panic_delay_waits_for_the_restart(self):
        self.check(Run([prog("panic_restart"), "panic=1"]), 10, "restart")
        # Without one, the run ends about panic + 1 s after the panic line.
        r = Run([prog("panic"), "--append", "console=ttyS0 panic=0x1"])
        self.check(r, 11, "panic")
        self.assertGreater(r.count(), 2 * PCLOCK)
        self.assertLess(r.count(), 2 * PCLOCK + PCLOCK // 10)

    def test_deadlock(self):
        self.check(Run([prog("spin")]), 12, "deadlock")
        self.check(Run([prog("spin_enabled")]), 12, "deadlock")

    def test_instruction_limit(self):
        r = Run(["--max-insns", "12345", prog("count_forever")])
        self.check(r, 13, "instruction limit")
        self.assertEqual(r.count(), 12345)

    def test_reboot_boots_again(self):
        r = Run(["--reboot", "--max-insns", "40000", prog("count")])
        self.check(r, 13, "instruction limit")
        self.assertGreater(r.serial.count(b"boot\n"), 3)

    def test_fatal(self):
        r = Run([prog("bev")])
        self.assertEqual(r.status, 3, r.log)
        self.assertRegex(r.last, r"^tavro-emu: fatal: Sys exception .*BEV = 1 at pc 0x80001004")

    def test_profile_counts_each_address(self):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "profile")
            r = Run(["--profile", path, "--max-insns", "50000", prog("count_forever")])
            self.check(r, 13, "instruction limit")
            rows = [(int(a, 16), int(n)) for a, n in (l.split() for l in open(path))]
        # Every instruction run is counted once, at its own address, most run first.
        self.assertEqual(sum(n for _, n in rows), 50000)
        self.assertEqual([n for _, n in rows], sorted((n for _, n in rows), reverse=True))
        # The count-down loop's three instructions ran 3000 times each; the endless loop's
        # two take the rest between them.
        counts = sorted(n for _, n in rows)
        self.assertEqual(counts[-5:-2], [3000, 3000, 3000], rows[:6])
        self.assertEqual(abs(counts[-1] - counts[-2]) <= 1, True, rows[:6])

    def test_an_unwritable_profile_is_bad_input(self):
        r = Run(["--profile", "/nonexistent/dir/profile", prog("hello")])
        self.assertEqual(r.status, 2, r.log)

    def test_stats_come_before_the_end_line(self):
        r = Run(["--stats", prog("hello")])
        self.assertTrue(any("stats:" in l for l in r.log[:-1]), r.log)
        self.check(r, 10, "restart")


class Inputs(unittest.TestCase):
    def test_serial_input_and_buttons(self):
        with tempfile.TemporaryDirectory() as d:
            rx = os.path.join(d, "rx")
            with open(rx, "wb") as f:
                f.write(b"abc\x00\xff")
            script = os.path.join(d, "buttons")
            with open(script, "w") as f:
                f.write("# comment\n200000 press up+enter 1000\n")
            out = os.path.join(d, "out")
            r = Run(["--serial-in", rx, "--buttons", script, "--serial-out", out, prog("echo")])
            self.assertEqual(r.status, 10, r.log)
            with open(out, "rb") as f:
                self.assertEqual(f.read(), b"abc\x00\xff14")
            self.assertEqual(r.serial, b"")

    def test_serial_input_from_standard_input(self):
        r = Run(["--serial-in", "-", "--buttons", "/dev/null", "--max-insns", "300000",
                 prog("echo")], stdin=b"xyz")
        self.assertEqual(r.serial, b"xyz")

    def test_png_at_and_at_the_end(self):
        with tempfile.TemporaryDirectory() as d:
            first, end = os.path.join(d, "first.png"), os.path.join(d, "end.png")
            r = Run(["--png-at", "1:" + first, "--png", end, prog("panel")])
            self.assertEqual(r.status, 10, r.log)
            pictures = []
            for path in (first, end):
                with open(path, "rb") as f:
                    pictures.append(f.read())
                self.assertEqual(pictures[-1][:8], b"\x89PNG\r\n\x1a\n")
            self.assertNotEqual(pictures[0], pictures[1])

    def test_png_at_never_reached_is_reported_before_the_end_line(self):
        with tempfile.TemporaryDirectory() as d:
            early, late = os.path.join(d, "early.png"), os.path.join(d, "late.png")
            r = Run(["--png-at", "1:" + early, "--png-at", "0x10000000:" + late, prog("hello")])
            self.assertEqual(r.status, 10, r.log)
            self.assertRegex(r.log[-2], r"^tavro-emu: --png-at 268435456:%s: not written, the "
                             r"run ended at instruction %d$" % (re.escape(late), r.count()))
            self.assertEqual(sum("--png-at" in l for l in r.log), 1, r.log)
            self.assertTrue(os.path.exists(early))
            self.assertFalse(os.path.exists(late), "the check before the run left a file")

    def test_numbers_are_decimal_or_0x_hex(self):
        for text, count in (("010", 10), ("09", 9), ("0x10", 16), ("0X1f", 31), ("1000", 1000)):
            r = Run(["--max-insns", text, prog("count_forever")])
            self.assertEqual((r.status, r.count()), (13, count), (text, r.log))
        for text in ("0o7", "1e3", "+5", " 5", "0x", "10k", "0b11"):
            r = Run(["--max-insns", text, prog("count_forever")])
            self.assertEqual(r.status, 2, (text, r.log))
            self.assertIn("--max-insns: expected a positive number", r.last)

    def test_same_inputs_same_run(self):
        a = Run([prog("panic"), "panic=1"])
        b = Run([prog("panic"), "panic=1"])
        self.assertEqual((a.serial, a.last), (b.serial, b.last))


class Window(unittest.TestCase):
    @staticmethod
    def env(**extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER")}
        env.update(extra)
        return env

    def test_a_run_without_a_window_loads_no_window_library(self):
        # The dynamic loader's own account of what it mapped, for the default with no display
        # (or an empty DISPLAY, which names none) and for --no-window.
        for args, extra in (([], {}), ([], {"DISPLAY": ""}), (["--no-window"], {})):
            p = subprocess.run([EMU] + args + [prog("hello")], capture_output=True, timeout=60,
                               env=self.env(LD_DEBUG="libs", **extra))
            self.assertEqual(p.returncode, 10, p.stderr[-2000:])
            loaded = re.findall(rb"calling init: (\S+)", p.stderr)
            self.assertTrue(loaded, "LD_DEBUG=libs printed nothing")
            self.assertFalse([l for l in loaded if b"SDL" in l or b"libX11" in l], loaded)

    def test_the_window_stays_open_after_the_run_until_stopped(self):
        # Under the sanitizer build the leak check is off here: what the window library's back
        # ends leave at exit lies in libraries already unloaded (see test-asan in the Makefile).
        with subprocess.Popen([EMU, "--window", prog("hello")], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE,
                              env=self.env(SDL_VIDEODRIVER="offscreen",
                                           SDL_RENDER_DRIVER="software",
                                           ASAN_OPTIONS="detect_leaks=0")) as proc:
            self.wait_for_close(proc)

    def wait_for_close(self, proc):
        try:
            lines = []
            for raw in proc.stderr:
                lines.append(raw.decode().rstrip("\n"))
                if re.search(r"no window \((built without SDL2|.*not available)\)", lines[-1]):
                    self.skipTest("no SDL, or it has no off-screen driver: " + lines[-1])
                if " after " in lines[-1]:
                    break
            self.assertRegex(lines[-1], r"^tavro-emu: restart after \d+ instructions$")
            # The end line is out and the picture is still up: the process waits to be closed.
            with self.assertRaises(subprocess.TimeoutExpired):
                proc.wait(timeout=1.0)
            proc.terminate()
            self.assertEqual(proc.wait(timeout=30), 10, "the run's status, not the stop's")
            self.assertEqual(proc.stderr.read(), b"", "nothing after the end line")
            self.assertEqual(proc.stdout.read(), b"hello from tavro\n")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


class BadInput(unittest.TestCase):
    def bad(self, args, pattern):
        r = Run(args)
        self.assertEqual(r.status, 2, r.log)
        self.assertRegex(r.last, r"^tavro-emu: error: " + pattern)

    def test_bad_input(self):
        with tempfile.TemporaryDirectory() as d:
            text = os.path.join(d, "text")
            with open(text, "w") as f:
                f.write("not an image\n")
            bad_script = os.path.join(d, "script")
            with open(bad_script, "w") as f:
                f.write("10 tap up\n20 jump up\n")
            self.bad([text], r".*not an ELF file")
            self.bad([os.path.join(d, "missing.elf")], r"cannot read")
            self.bad(["--frobnicate", prog("hello")], r"unknown option --frobnicate")
            self.bad(["--buttons", os.path.join(d, "none"), prog("hello")], r"cannot read")
            self.bad(["--buttons", bad_script, prog("hello")], r".*line 2: expected press or tap")
            self.bad(["--serial-out", d, prog("hello")], r"cannot write")
            self.bad(["--serial-in", os.path.join(d, "none"), prog("hello")], r"cannot read")
            self.bad([prog("hello"), "x" * 5000],
                     r"boot command line too long: its words and pointers take 5019 bytes, "
                     r"more than the 4096-byte argument page$")
            # The reason comes with the file name.
            self.bad(["--buttons", d, prog("hello")], r"cannot read %s: Is a directory$" %
                     re.escape(d))
            self.bad([d], r"cannot read %s: Is a directory$" % re.escape(d))

    def test_unwritable_pictures_are_refused_before_the_run(self):
        with tempfile.TemporaryDirectory() as d:
            missing = os.path.join(d, "no", "such", "dir", "x.png")
            for args in (["--png", missing], ["--png-at", "100:" + missing],
                         ["--png-at", "5:" + d]):
                # count_forever never ends by itself: only a refusal before the run returns.
                r = Run(args + [prog("count_forever")])
                self.assertEqual(r.status, 2, (args, r.log))
                self.assertRegex(r.last, r"^tavro-emu: error: cannot write .*: (No such file or "
                                 r"directory|Is a directory)$")
                self.assertEqual(len(r.log), 1, r.log)
            # A picture that is already there is neither truncated nor removed by the check.
            kept = os.path.join(d, "kept.png")
            with open(kept, "wb") as f:
                f.write(b"old picture")
            r = Run(["--png-at", "0x10000000:" + kept, prog("hello")])
            self.assertEqual(r.status, 10, r.log)
            with open(kept, "rb") as f:
                self.assertEqual(f.read(), b"old picture")

    def test_a_failed_serial_write_ends_the_run_as_bad_input(self):
        # The panic program would end with status 11; a lost serial stream outranks that.
        for args, kwargs, where in (
                (["--serial-out", "/dev/full"], {}, "/dev/full: No space left on device"),
                ([], {"close_stdout": True}, "standard output: Bad file descriptor")):
            r = Run(args + [prog("panic")], **kwargs)
            self.assertEqual(r.status, 2, r.log)
            self.assertEqual(r.log, ["tavro-emu: error: cannot write the serial output to " +
                                     where], r.log)
        # The log file opened first must not take the closed descriptor's place.
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "log")
            r = Run(["--log", log, prog("hello")], close_stdout=True)
            self.assertEqual(r.status, 2)
            with open(log) as f:
                self.assertEqual(f.read(), "tavro-emu: error: cannot write the serial output to "
                                 "standard output: Bad file descriptor\n")
        # A stream larger than the output buffer fails during the run, not only at the end.
        r = Run(["--stats", "--serial-out", "/dev/full", "--serial-in", "-", "--max-insns",
                 "50000000", prog("echo")], stdin=b"z" * 20000)
        self.assertEqual(r.status, 2, r.log)
        self.assertIn("No space left on device", r.last)
        ran = int(re.search(r"stats: (\d+) instructions", "\n".join(r.log)).group(1))
        self.assertLess(ran, 20000 * 20, "the run went on after the failed write")


if __name__ == "__main__":
    EMU, PROGRAMS = sys.argv[1], sys.argv[2]
    build(PROGRAMS)
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
