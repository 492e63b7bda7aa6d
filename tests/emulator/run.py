#!/usr/bin/env python3
"""Runner of the emulator tests: assembles the test programs, runs them and judges the results.

  run.py diff --first S --count N      differential test: seeds S..S+N-1 under qemu-mipsel and in
                                       the emulator, register dumps compared line by line
  run.py diff --random N               the same for N random seeds (the seed base is printed)
  run.py diff --qemu-only ...          only check that the generated program runs under qemu-mipsel
  run.py bare programs/NAME.S          a bare-metal program: TAP on the serial line, exit status and
                                       the other expectations written in the program's header
  run.py bad-input                     files and options the emulator must refuse with status 2

Every command takes --emu (the emulator binary) and --work (a scratch directory).

A bare-metal program (programs/*.S, linked with lib/support.S) states its expectations in lines
"@key: value" of its header comment:
  @args: ...        emulator options (--strict-icache is added unless "@strict: no")
  @cmdline: ...     boot command-line words after the image
  @serial-in: HEX   bytes for the UART receive queue        @buttons: LINE   a button-script line
  @exit: N          expected exit status (default 10)      @tap: no         no TAP output expected
  @log: REGEX       must appear in the emulator's log      @serial-lacks: TEXT
  @png: X,Y=RGB565  pixels of the PNG written at the end
  @variant: NAME [exit=N] [insns=N] [jumped=yes|no] [assembler flags] [-- emulator options]
                    build and run once per variant (jumped: idle jumps seen in --stats)
  @runs: N          run each variant N times
  @same: serial insns stats    what must be identical over all runs
"""

import argparse
import os
import random
import re
import shlex
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
LIB = os.path.join(HERE, "lib")
sys.dont_write_bytecode = True   # keep the source tree clean
sys.path.insert(0, HERE)
import gen  # noqa: E402

CC = "mipsel-linux-gnu-gcc"
LD = "mipsel-linux-gnu-ld"
ASFLAGS = ["-c", "-Wa,--fatal-warnings", "-march=mips2", "-mabi=32", "-EL", "-mno-abicalls", "-fno-pic", "-G0", "-I", LIB]
BARE_LD = ["-nostdlib", "-static", "-T", os.path.join(LIB, "bare.ld")]
USER_LD = ["-nostdlib", "-static", "-e", "_start"]
END_LINE = re.compile(r"tavro-emu: (\w[\w ]*?) after (\d+) instructions")
TIMEOUT = 120


class Failure(Exception):
    pass


def sh(cmd, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if p.returncode != 0:
        raise Failure(f"command failed: {shlex.join(cmd)}\n{p.stdout}{p.stderr}")
    return p


def assemble(src, obj, flags=()):
    sh([CC, *ASFLAGS, *flags, src, "-o", obj])


def link(objs, out, ldflags):
    sh([LD, *ldflags, *objs, "-o", out])


class EmuRun:
    """One run of the emulator with the serial stream and the log in files."""

    def __init__(self, emu, elf, args, work, tag, tail=()):
        if not os.access(emu, os.X_OK):
            raise Failure(f"no emulator at {emu}")
        self.serial_path = os.path.join(work, tag + ".serial")
        self.log_path = os.path.join(work, tag + ".log")
        self.cmd = [emu, "--no-window", "--serial-out", self.serial_path, "--log", self.log_path,
                    *args, elf, *tail]
        for path in (self.serial_path, self.log_path):
            if os.path.exists(path):
                os.remove(path)
        p = subprocess.run(self.cmd, capture_output=True, timeout=TIMEOUT)
        self.status = p.returncode
        self.stdout = p.stdout.decode(errors="replace")
        self.stderr = p.stderr.decode(errors="replace")
        self.serial = open(self.serial_path, "rb").read() if os.path.exists(self.serial_path) else b""
        self.log = open(self.log_path, errors="replace").read() if os.path.exists(self.log_path) else ""
        m = END_LINE.findall(self.log + self.stderr)
        self.end, self.insns = (m[-1][0], int(m[-1][1])) if m else (None, None)

    def describe(self):
        return (f"$ {shlex.join(self.cmd)}\nexit status {self.status}\n--- serial\n"
                f"{self.serial.decode(errors='replace')}\n--- log\n{self.log}{self.stderr}")


# --- differential tests ------------------------------------------------------------------------
REG_NAMES = [f"r{r}" for r in gen.DUMP_REGS] + ["hi", "lo", "buffer-sum"]


def parse_dump(text):
    records = {}
    for line in text.splitlines():
        words = line.split()
        if words and words[0].startswith("S") and len(words) == len(REG_NAMES) + 1:
            records[int(words[0][1:], 16)] = words[1:]
    return records


def run_qemu(elf, count, body_src):
    q = subprocess.run(["qemu-mipsel", elf], capture_output=True, timeout=TIMEOUT)
    records = parse_dump(q.stdout.decode(errors="replace"))
    if q.returncode != 0 or len(records) != count:
        raise Failure(f"qemu-mipsel run failed (status {q.returncode}, {len(records)} of {count} "
                      f"records): {q.stderr.decode(errors='replace')}\nprogram: {body_src}")
    return records


def cmd_diff(a):
    if a.random:
        base = random.SystemRandom().randrange(10**6, 10**9)
        print(f"random seed base {base} (repeat with --first {base} --count {a.random})")
        seeds = list(range(base, base + a.random))
    else:
        seeds = list(range(a.first, a.first + a.count))
    os.makedirs(a.work, exist_ok=True)
    tag = f"diff-{seeds[0]}-{len(seeds)}"
    body_s, seqs = gen.program(seeds, a.items)
    body_src = os.path.join(a.work, tag + ".S")
    with open(body_src, "w") as f:
        f.write(body_s)
    objs = {}
    for name in ("body", "diff_qemu", "diff_bare"):
        src = body_src if name == "body" else os.path.join(LIB, name + ".S")
        objs[name] = os.path.join(a.work, f"{tag}.{name}.o")
        assemble(src, objs[name])
    user_elf = os.path.join(a.work, tag + ".user.elf")
    bare_elf = os.path.join(a.work, tag + ".bare.elf")
    link([objs["diff_qemu"], objs["body"]], user_elf, USER_LD)
    link([objs["diff_bare"], objs["body"]], bare_elf, BARE_LD)

    want = run_qemu(user_elf, len(seeds), body_src)
    if a.qemu_only:
        # The generator's own check: the dumps must not depend on where the program is linked.
        moved_elf = os.path.join(a.work, tag + ".moved.elf")
        link([objs["diff_qemu"], objs["body"]], moved_elf,
             USER_LD + ["-Ttext=0x12340000", "-Tdata=0x23450000"])
        if run_qemu(moved_elf, len(seeds), body_src) != want:
            raise Failure(f"the dumps depend on the link address: {body_src}")
        print(f"qemu-mipsel: {len(want)} sequences ran, independent of the link address")
        return
    run = EmuRun(a.emu, bare_elf, ["--max-insns", str(200 * a.items * len(seeds) + 10**6)], a.work, tag)
    got = parse_dump(run.serial.decode(errors="replace"))
    bad = []
    for seed in seeds:
        if seed not in got:
            bad.append(f"seed {seed}: no record from the emulator")
            continue
        diffs = [f"{n}: qemu {w} emulator {g}" for n, w, g in zip(REG_NAMES, want[seed], got[seed]) if w != g]
        if diffs:
            bad.append(f"seed {seed}: " + "; ".join(diffs))
    if run.status != 10:
        bad.append(f"emulator exit status {run.status}, expected 10 (restart); last log line: "
                   f"{(run.log + run.stderr).strip().splitlines()[-1:]}")
    if bad:
        first = next((s for s in seeds if s not in got or got[s] != want[s]), None)
        if first is not None:
            one = os.path.join(a.work, f"seed-{first}.S")
            with open(one, "w") as f:
                f.write(next(s.text for s in seqs if s.seed == first))
            bad.append(f"first differing sequence: {one} "
                       f"(alone: run.py diff --first {first} --count 1)")
        raise Failure("\n".join(bad[:20] + ([f"... {len(bad) - 20} more"] if len(bad) > 20 else [])))
    print(f"{len(seeds)} sequences agree ({run.insns} instructions)")


# --- bare-metal programs -----------------------------------------------------------------------
DIRECTIVE = re.compile(r"^\s*\*?\s*@([a-z-]+):\s*(.*?)\s*$")


def directives(src):
    d = {}
    for line in open(src):
        m = DIRECTIVE.match(line)
        if m:
            d.setdefault(m.group(1), []).append(m.group(2))
    return d


def build_bare(src, work, tag, flags=()):
    obj = os.path.join(work, tag + ".o")
    sup = os.path.join(work, tag + ".support.o")
    elf = os.path.join(work, tag + ".elf")
    assemble(src, obj, flags)
    assemble(os.path.join(LIB, "support.S"), sup)
    link([sup, obj], elf, BARE_LD)
    return elf


def check_tap(run):
    """All tests ok, a plan at the end that matches the count, no bail-out."""
    lines = run.serial.decode(errors="replace").replace("\r", "").splitlines()
    oks = [l for l in lines if re.match(r"(not )?ok \d+", l)]
    problems = [l for l in lines if l.startswith("not ok") or l.startswith("Bail out!")]
    plans = [l for l in lines if re.fullmatch(r"1\.\.\d+", l)]
    if not plans:
        problems.append("no TAP plan line (the program did not reach its end)")
    elif int(plans[-1][3:]) != len(oks) or not oks:
        problems.append(f"plan {plans[-1]} but {len(oks)} results")
    return problems


def read_png(path):
    """Width, height and rows of RGB triples of an 8-bit RGB or RGBA PNG (no interlace)."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Failure(f"{path}: not a PNG")
    pos, idat, ihdr = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if zlib.crc32(kind + chunk) != struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]:
            raise Failure(f"{path}: bad CRC in chunk {kind!r}")
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    width, height, depth, ctype, _, _, interlace = ihdr
    if depth != 8 or ctype not in (2, 6) or interlace:
        raise Failure(f"{path}: unsupported PNG (depth {depth}, colour type {ctype}, interlace {interlace})")
    bpp = 3 if ctype == 2 else 4
    raw, stride = zlib.decompress(idat), width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        ftype, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up, ul = prev[i], prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + left) & 0xFF
            elif ftype == 2:
                line[i] = (line[i] + up) & 0xFF
            elif ftype == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif ftype == 4:
                p = left + up - ul
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - ul)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else ul)) & 0xFF
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def check_png(path, specs):
    """specs: 'X,Y=RGB565' words; the PNG's pixel must carry the same 5-6-5 colour."""
    if not os.path.exists(path):
        return [f"no PNG written at {path}"]
    width, height, rows = read_png(path)
    problems = [] if (width, height) == (240, 320) else [f"PNG is {width}x{height}, expected 240x320"]
    for spec in " ".join(specs).split():
        where, colour = spec.split("=")
        x, y = map(int, where.split(","))
        c = int(colour, 16)
        want = (c >> 11, (c >> 5) & 0x3F, c & 0x1F)
        r, g, b = rows[y][x]
        if (r >> 3, g >> 2, b >> 3) != want:
            problems.append(f"pixel ({x},{y}) is #{r:02x}{g:02x}{b:02x}, expected 5-6-5 colour {c:04x}")
    return problems


END_OF_STATUS = {0: "halt", 10: "restart", 11: "panic", 12: "deadlock", 13: "instruction limit"}


def check_end(run):
    """The last log line says how the run ended, in agreement with the exit status."""
    lines = (run.log + run.stderr).strip().splitlines()
    last = lines[-1] if lines else ""
    if run.status in END_OF_STATUS:
        want = f"tavro-emu: {END_OF_STATUS[run.status]} after {run.insns} instructions"
        if run.end != END_OF_STATUS[run.status] or want not in last:
            return [f"last log line {last!r} does not say {END_OF_STATUS[run.status]!r}"]
    elif run.status in (2, 3):
        word = "error" if run.status == 2 else "fatal"
        if not last.startswith(f"tavro-emu: {word}:"):
            return [f"last log line {last!r} is not a 'tavro-emu: {word}:' line"]
    return []


IDLE_STATS = re.compile(r"(\d+) skipped in \d+ idle jumps")


def parse_variant(text):
    """'NAME [exit=N] [insns=N] [jumped=yes|no] [assembler flags] [-- emulator args]'"""
    words = shlex.split(text)
    asm, emu = (words[1:words.index("--")], words[words.index("--") + 1:]) if "--" in words \
        else (words[1:], [])
    key = re.compile(r"(exit|insns|jumped)=(\w+)")
    keys = {m.group(1): m.group(2) for m in map(key.fullmatch, asm) if m}
    return words[0], [w for w in asm if not key.fullmatch(w)], emu, keys


# What "@same:" compares between the runs of a program: the serial bytes, the instruction count,
# and the --stats counters (all but the host time).
SAME = {
    "serial": lambda r: r.serial,
    "insns": lambda r: r.insns,
    "stats": lambda r: tuple(l for l in r.log.splitlines() if l.startswith("tavro-emu: stats:") and "host time" not in l) or None,
}


def cmd_bare(a):
    src = os.path.abspath(a.program)
    name = os.path.splitext(os.path.basename(src))[0]
    d = directives(src)
    os.makedirs(a.work, exist_ok=True)
    args = [] if d.get("strict", ["yes"])[0] == "no" else ["--strict-icache"]
    for extra in d.get("args", []):
        args += shlex.split(extra)
    if "serial-in" in d:
        path = os.path.join(a.work, name + ".in")
        with open(path, "wb") as f:
            f.write(bytes.fromhex(" ".join(d["serial-in"])))
        args += ["--serial-in", path]
    if "buttons" in d:
        path = os.path.join(a.work, name + ".buttons")
        with open(path, "w") as f:
            f.write("\n".join(d["buttons"]) + "\n")
        args += ["--buttons", path]
    png = os.path.join(a.work, name + ".png")
    if "png" in d:
        args += ["--png", png]
    tail = shlex.split(" ".join(d.get("cmdline", [])))
    tap = d.get("tap", ["yes"])[0] != "no"
    variants = [parse_variant(v) for v in d.get("variant", [])] or [(name, [], [], {})]
    repeats = int(d.get("runs", ["1"])[0])

    problems, runs = [], []
    for vname, vflags, vargs, keys in variants:
        elf = build_bare(src, a.work, f"{name}.{vname}", vflags)
        want_status = int(keys.get("exit", d.get("exit", ["10"])[0]))
        for k in range(repeats):
            run = EmuRun(a.emu, elf, args + vargs, a.work, f"{name}.{vname}.{k}", tail)
            runs.append((f"{vname}#{k}", run))
            mine = [] if run.status == want_status else [f"exit status {run.status}, expected {want_status}"]
            mine += check_end(run)
            if "insns" in keys and run.insns != int(keys["insns"]):
                mine.append(f"ended after {run.insns} instructions, expected {keys['insns']}")
            if "jumped" in keys:
                m = IDLE_STATS.search(run.log)
                if not m or (int(m.group(1)) > 0) != (keys["jumped"] == "yes"):
                    mine.append(f"idle jumps: {m.group(0) if m else 'no --stats line'}, expected "
                                f"{'some' if keys['jumped'] == 'yes' else 'none'}")
            if tap:
                mine += check_tap(run)
            for pattern in d.get("log", []):
                if not re.search(pattern, run.log + run.stderr):
                    mine.append(f"log lacks /{pattern}/")
            for text in d.get("serial-lacks", []):
                if text.encode() in run.serial:
                    mine.append(f"serial stream contains {text!r}")
            if mine:
                problems += [f"[{vname} run {k}] {p}" for p in mine] + [run.describe()]
    for what in " ".join(d.get("same", [])).split():
        values = {tag: SAME[what](r) for tag, r in runs}
        if len(set(values.values())) != 1 or None in values.values():
            problems.append(f"{what} differ between runs: " +
                            "; ".join(f"{t}: {v!r:.300}" for t, v in values.items()))
    if "png" in d:
        problems += check_png(png, d["png"])
    if problems:
        raise Failure("\n".join(problems))
    for tag, run in runs:
        print(f"--- {name} {tag}: exit {run.status}, {run.insns} instructions")
        print(run.serial.decode(errors="replace"))


# --- bad input ---------------------------------------------------------------------------------
def cmd_bad_input(a):
    os.makedirs(a.work, exist_ok=True)
    if not os.access(a.emu, os.X_OK):
        raise Failure(f"no emulator at {a.emu}")
    good = build_bare(os.path.join(HERE, "programs", "boot.S"), a.work, "bad-input.good")
    image = open(good, "rb").read()

    def variant(tag, data):
        path = os.path.join(a.work, tag)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def patched(offset, fmt, value):
        data = bytearray(image)
        struct.pack_into(fmt, data, offset, value)
        return bytes(data)

    outside = os.path.join(a.work, "bad-input.outside.elf")
    obj = os.path.join(a.work, "bad-input.outside.o")
    assemble(os.path.join(HERE, "programs", "boot.S"), obj)
    sup = os.path.join(a.work, "bad-input.outside.support.o")
    assemble(os.path.join(LIB, "support.S"), sup)
    link([sup, obj], outside, ["-nostdlib", "-static", "-T", os.path.join(LIB, "bare.ld"),
                               "--section-start=.text=0x81000000"])
    buttons = variant("bad-input.buttons", b"100 press enter+jump 50\n")
    late_press = variant("bad-input.late-press", b"18446744073709551615 press enter 2\n")
    big = variant("bad-input.big.elf", image)     # a good image, then zeros up to 65 MiB
    os.truncate(big, 65 << 20)
    cases = [
        ("text file", [variant("bad-input.txt", b"this is not an ELF file\n")]),
        ("truncated ELF", [variant("bad-input.short", image[:40])]),
        ("64-bit ELF", [variant("bad-input.elf64", patched(4, "B", 2))]),
        ("big-endian ELF", [variant("bad-input.be", patched(5, "B", 2))]),
        ("not a MIPS ELF", [variant("bad-input.x86", patched(18, "<H", 3))]),
        ("segment outside RAM", [outside]),
        ("missing image", [os.path.join(a.work, "no-such-image.elf")]),
        ("unknown option", ["--no-such-option", good]),
        ("missing button script", ["--buttons", os.path.join(a.work, "no-such-script"), good]),
        ("unknown button", ["--buttons", buttons, good]),
        ("bad instruction limit", ["--max-insns", "lots", good]),
        ("instruction limit after a space", ["--max-insns", " 5", good]),
        ("negative instruction limit", ["--max-insns", " -5", good]),
        ("raised level after a space", ["--raise-at", " 5:sysint1:3", good]),
        ("raised level ending past the last count", ["--raise-at", "18446744073709551615:sysint1:3:2", good]),
        ("raised level (default length) ending past the last count",
         ["--raise-at", "18446744073709551614:sysint2:1", good]),
        ("button press ending past the last count", ["--buttons", late_press, good]),
        ("image larger than 64 MiB", [big]),
        ("endless image", ["/dev/zero"]),
        ("endless serial input", ["--serial-in", "/dev/zero", good]),
        ("endless button script", ["--buttons", "/dev/zero", good]),
    ]
    problems = []
    for what, argv in cases:
        log = os.path.join(a.work, "bad-input.log")
        if os.path.exists(log):
            os.remove(log)
        p = subprocess.run([a.emu, "--no-window", "--log", log, *argv], capture_output=True, timeout=TIMEOUT)
        text = (open(log, errors="replace").read() if os.path.exists(log) else "") + \
            p.stderr.decode(errors="replace")
        if p.returncode != 2 or "tavro-emu: error:" not in text:
            problems.append(f"{what}: exit status {p.returncode}, expected 2 with a "
                            f"'tavro-emu: error:' line; got: {text.strip()[-300:]!r}")
        else:
            print(f"ok - {what}: {text.strip().splitlines()[-1]}")
    if problems:
        raise Failure("\n".join(problems))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--emu", default=os.environ.get("TAVRO_EMU", "tavro-emu"))
    ap.add_argument("--work", default=os.path.join(os.getcwd(), "emutest-work"))
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("diff")
    p.add_argument("--first", type=int, default=1)
    p.add_argument("--count", type=int, default=100)
    p.add_argument("--random", type=int, metavar="N", default=0)
    p.add_argument("--items", type=int, default=60, help="items per sequence")
    p.add_argument("--qemu-only", action="store_true")
    p = sub.add_parser("bare")
    p.add_argument("program")
    sub.add_parser("bad-input")
    a = ap.parse_args()
    try:
        {"diff": cmd_diff, "bare": cmd_bare, "bad-input": cmd_bad_input}[a.cmd](a)
    except Failure as e:
        print(f"FAIL: {e}")
        sys.exit(1)
    except subprocess.TimeoutExpired as e:
        print(f"FAIL: timed out: {e}")
        sys.exit(1)


if __name__ == "__main__":
    main()
