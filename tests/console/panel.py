#!/usr/bin/env python3
"""The panel as it must look, rendered on the host, against the emulator's picture of it.

    panel.py vcsa (--serial SERIAL --png PNG | --emu EMU --image IMAGE --append TEXT --keep DIR)
             [--font builtin|mirror] [--blank] [--attrs CASE] [--no-cursor] [--text-row N:TEXT]...
             [--emu-arg ARG]...
    panel.py bootlog (...the same...) [--cursor] [--either-blink] [--user-line TEXT]...

With --emu the image is booted first (no window, --max-insns N), its serial stream and its
panel at the end kept in DIR (serial, panel.png); the run must end in a halt.

vcsa: the screen is the foreground console's cells that tests/console's guest program
panel_shot printed ("panel-vcsa" lines: the /dev/vcsa image in hex), with the cursor shown at
the image's cursor position; --blank expects the blanked screen instead (every pixel the black
of colour 0); --attrs CASE also checks the attributes the console gave the case's renditions.
bootlog: the screen is the kernel log on console 0 of a boot with the panel as the console and
init's output kept off it (console=tty0 console=ttyS0): the log lines of the serial stream (their
"<N>" level dropped), written first to the 80x25 placeholder console, then handed over with the
room for the boot logo at the top, then on 30x40 cells below the logo (rows 10-39 scroll, the
logo's rows stay), as the console does. With the panel as the only console the log is still on
the serial line (the kernel's own output), but init's output is not: --user-line gives it, the
lines init writes before it halts the machine (they come before "System halted.").

The glyphs are the same generated font data as the kernel's (tools/gen_fontdata.py, from
Debian's console fonts); colours are the console's 16-colour palette as the panel's driver
stores it (5-6-5) and as the emulator widens it to 8 bits. Every pixel is compared, the cursor
(the inverted cell) and the margins included; a mismatch writes the expected picture beside
PNG (PNG.expected.png) and names the first differing cells.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import gen_fontdata  # noqa: E402

WIDTH, HEIGHT, COLS, ROWS = 240, 320, 30, 40

# The console's default palette (red, green, blue bytes) and the order in which the console
# loads it into the driver's registers: entry i goes to register COLOR_TABLE[i].
DEFAULT_RGB = [(0, 0, 0), (170, 0, 0), (0, 170, 0), (170, 85, 0), (0, 0, 170), (170, 0, 170),
               (0, 170, 170), (170, 170, 170), (85, 85, 85), (255, 85, 85), (85, 255, 85),
               (255, 255, 85), (85, 85, 255), (255, 85, 255), (85, 255, 255), (255, 255, 255)]
COLOR_TABLE = [0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15]


def register_pixels():
    """The 5-6-5 pixel value of each of the 16 colour registers."""
    regs = [0] * 16
    for i, (r, g, b) in enumerate(DEFAULT_RGB):
        r, g, b = r & 0xF8, g & 0xFC, b & 0xF8
        regs[COLOR_TABLE[i]] = (r << 8) | (g << 3) | (b >> 3)
    return regs


def widen(px):
    """The emulator's 8-bit RGB of a 5-6-5 pixel."""
    r, g, b = px >> 11, (px >> 5) & 0x3F, px & 0x1F
    return ((r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2))


def read_png(path):
    """(width, height, rows of RGB byte strings) of an 8-bit RGB, non-interlaced PNG."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit("%s: not a PNG" % path)
    pos, idat, w, h = 8, b"", 0, 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or ctype != 2 or interlace:
                raise SystemExit("%s: not 8-bit RGB" % path)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride, rows, prev = w * 3, [], bytearray(w * 3)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b = prev[i]
            c = prev[i - 3] if i >= 3 else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pr = a if pa <= pb and pa <= pc else b if pb <= pc else c
                line[i] = (line[i] + pr) & 255
        rows.append(bytes(line))
        prev = line
    return w, h, rows


def write_png(path, pixels):
    raw = b"".join(b"\x00" + bytes(v for px in row for v in widen(px)) for row in pixels)
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(
            ">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2,
                                                                      0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def render(cells, font, cursor=None, logo=False):
    """The panel's 5-6-5 pixels: cells[row][col] = (glyph, attribute) of 30x40 cells."""
    regs = register_pixels()
    pix = [[0] * WIDTH for _ in range(HEIGHT)]
    for r in range(ROWS):
        for c in range(COLS):
            g, a = cells[r][c]
            fg, bg = regs[a & 15], regs[a >> 4]
            for y in range(8):
                bits = font[g * 8 + y]
                line = pix[r * 8 + y]
                for x in range(8):
                    line[c * 8 + x] = fg if bits & (0x80 >> x) else bg
    if logo:
        tables = gen_fontdata.logo_tables()
        picture, red, green, blue = tables[0], tables[3], tables[4], tables[5]
        for y in range(80):
            for x in range(80):
                v = picture[y * 80 + x] - 32
                pix[y][x] = ((red[v] & 0xF8) << 8) | ((green[v] & 0xFC) << 3) | (blue[v] >> 3)
    if cursor:
        cx, cy = cursor
        for y in range(8):
            for x in range(8):
                pix[cy * 8 + y][cx * 8 + x] ^= 0xFFFF
    return pix


def compare(png, pixels, cells_hint=""):
    """Faults of the PNG against the expected pixels (none when every pixel is the same)."""
    w, h, rows = read_png(png)
    if (w, h) != (WIDTH, HEIGHT):
        return ["%s is %dx%d, not %dx%d" % (png, w, h, WIDTH, HEIGHT)]
    bad = {}
    for y in range(HEIGHT):
        got = rows[y]
        for x in range(WIDTH):
            want = widen(pixels[y][x])
            if tuple(got[3 * x:3 * x + 3]) != want:
                bad.setdefault((y // 8, x // 8), (x, y, tuple(got[3 * x:3 * x + 3]), want))
    if not bad:
        return []
    write_png(png + ".expected.png", pixels)
    faults = ["%d cells differ (expected picture: %s.expected.png)%s" % (len(bad), png, cells_hint)]
    for (r, c), (x, y, got, want) in sorted(bad.items())[:10]:
        faults.append("row %d column %d: pixel (%d, %d) is %s, expected %s" % (r, c, x, y, got,
                                                                              want))
    return faults


def serial_lines(path):
    return [l.rstrip("\r") for l in open(path, "rb").read().decode("latin-1").split("\n")]


def vcsa_image(lines):
    data = bytes.fromhex("".join(l.split(" ", 1)[1] for l in lines if l.startswith("panel-vcsa ")))
    if len(data) < 4:
        raise SystemExit("panel.py: no panel-vcsa lines in the serial log")
    rows, cols, x, y = data[0], data[1], data[2], data[3]
    if (rows, cols) != (ROWS, COLS) or len(data) != 4 + 2 * rows * cols:
        raise SystemExit("panel.py: a %dx%d console image of %d bytes" % (cols, rows, len(data)))
    cells = [[(data[4 + 2 * (r * cols + c)], data[5 + 2 * (r * cols + c)]) for c in range(cols)]
             for r in range(rows)]
    return cells, (x, y)


def text_of(cells, r):
    return "".join(chr(g) if 32 <= g < 127 else "?" for g, _ in cells[r]).rstrip()


# --- the renditions' attributes, as the console builds them -----------------------------------
def build_attr(colour, intensity=1, underline=False, reverse=False, blink=False):
    a = colour
    if underline:
        a = (a & 0xF0) | 0x0F
    elif intensity == 0:
        a = (a & 0xF0) | 0x08
    if reverse:
        a = (a & 0x88) | (((a >> 4) | (a << 4)) & 0x77)
    if blink:
        a ^= 0x80
    if intensity == 2:
        a ^= 0x08
    return a


def check_colour_attrs(cells):
    """The colours case of panel_shot: each rendition's cells carry the attribute expected."""
    faults = []

    def expect(r, c, want, what):
        g, a = cells[r][c]
        if a != want:
            faults.append("%s at row %d column %d: attribute %02x, expected %02x" % (what, r, c, a,
                                                                                    want))
    for i in range(8):
        fg = COLOR_TABLE[i]
        expect(i, 0, build_attr(fg), "foreground %d" % i)
        expect(i, 4, build_attr(fg, intensity=2), "bold foreground %d" % i)
        expect(i, 10, build_attr(7 | fg << 4), "background %d" % i)
    expect(8, 0, build_attr(7, reverse=True), "reverse")
    expect(8, 8, build_attr(7, underline=True), "underline")
    expect(8, 18, build_attr(7, intensity=2), "bold")
    expect(9, 0, build_attr(7, intensity=2, underline=True, reverse=True), "all three")
    expect(9, 10, build_attr(7, intensity=0), "half")
    expect(9, 15, build_attr(7, blink=True), "blink")
    expect(10, 0, build_attr(COLOR_TABLE[3] | COLOR_TABLE[4] << 4), "yellow on blue")
    expect(10, 1, build_attr(COLOR_TABLE[3] | COLOR_TABLE[4] << 4, reverse=True), "its reverse")
    expect(10, 4, build_attr(COLOR_TABLE[7] | COLOR_TABLE[1] << 4, intensity=2), "white on red")
    return faults


# --- the boot log -----------------------------------------------------------------------------
class Screen:
    """The console's text as the kernel console writes it: autowrap with the wrap pending in
    the last column, line feeds scrolling the region [top, rows)."""

    def __init__(self, cols, rows, erase):
        self.cols, self.rows, self.erase = cols, rows, erase
        self.cells = [[erase] * cols for _ in range(rows)]
        self.x = self.y = 0
        self.top = 0
        self.pending = False

    def lf(self):
        if self.y + 1 == self.rows:
            del self.cells[self.top]
            self.cells.append([self.erase] * self.cols)
        else:
            self.y += 1

    def write(self, text, attr):
        for ch in text:
            if ch == "\n":
                self.lf()
                self.x, self.pending = 0, False
                continue
            if self.pending:
                self.lf()
                self.x, self.pending = 0, False
            self.cells[self.y][self.x] = (ord(ch), attr)
            if self.x == self.cols - 1:
                self.pending = True
            else:
                self.x += 1


def boot_screen(lines, user_lines):
    """The cells and cursor of console 0 at the end of the boot's log."""
    log = [l for l in lines if re.match(r"^<[0-7]>", l)]
    if user_lines:
        halt = next(i for i, l in enumerate(log) if l[3:] == "System halted.")
        log[halt:halt] = ["<4>" + l for l in user_lines]
    erase = (32, 0x07)
    old = Screen(80, 25, erase)
    switch = "Console: switching to colour frame buffer device 30x40"
    at = next((i for i, l in enumerate(log) if l[3:] == switch), None)
    if at is None:
        raise SystemExit("panel.py: the log has no %r line" % switch)
    # The console registers with the whole log printed (from the first line), on the 80x25
    # placeholder until the take-over.
    for l in log[:at]:
        old.write(l[3:] + "\n", 0x07)
    # The take-over: room for the logo (10 rows of 8 pixels) at the top, the bottom rows saved
    # when they hold text and the 40 new rows have room for them below the old 25.
    logo_lines = 10
    bottom = [row[:] for row in old.cells[25 - logo_lines:]]
    blank = all(c == erase for row in bottom for c in row)
    saved = not blank and 40 >= 25 + logo_lines
    cells = old.cells
    cy = old.y
    if blank or saved:
        cells = [[erase] * 80 for _ in range(logo_lines)] + cells[:25 - logo_lines]
        if not saved:
            cy += logo_lines
    else:
        cells = [[erase] * 80 for _ in range(logo_lines)] + cells[logo_lines:]
    new = Screen(COLS, ROWS, erase)
    for r in range(25):
        new.cells[r] = cells[r][:COLS]
    if saved:
        for i in range(logo_lines):
            new.cells[25 + i] = bottom[i][:COLS]
        cy += logo_lines
    new.y, new.x = cy, 0
    new.top = logo_lines
    for l in log[at:]:
        new.write(l[3:] + "\n", 0x07)
    return new.cells, (new.x, new.y)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("mode", choices=["vcsa", "bootlog"])
    p.add_argument("--serial")
    p.add_argument("--png")
    p.add_argument("--emu")
    p.add_argument("--image")
    p.add_argument("--append", default="")
    p.add_argument("--max-insns", default="400000000")
    p.add_argument("--keep")
    p.add_argument("--font", choices=["builtin", "mirror"], default="builtin")
    p.add_argument("--blank", action="store_true")
    p.add_argument("--cursor", action="store_true", help="bootlog: the cursor is shown")
    p.add_argument("--either-blink", action="store_true",
                   help="bootlog: the cursor may be in either phase of its blink at the halt")
    p.add_argument("--attrs")
    p.add_argument("--no-cursor", action="store_true",
                   help="vcsa: the cursor is not drawn (it lies outside a scrolled-back view)")
    p.add_argument("--text-row", action="append", default=[], metavar="N:TEXT",
                   help="vcsa: row N of the image begins with TEXT")
    p.add_argument("--emu-arg", action="append", default=[], help="one more emulator argument")
    p.add_argument("--user-line", action="append", default=[])
    a = p.parse_args()
    if a.emu:
        os.makedirs(a.keep, exist_ok=True)
        a.serial, a.png = os.path.join(a.keep, "serial"), os.path.join(a.keep, "panel.png")
        argv = [a.emu, "--no-window", "--serial-out", a.serial, "--png", a.png, "--max-insns",
                a.max_insns, "--append", a.append] + a.emu_arg + [a.image]
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if r.returncode != 0:
            print("panel: %s ended with status %d, not a halt: %s" % (a.image, r.returncode,
                                                                     r.stderr.strip()[-300:]))
            return 1
    elif not (a.serial and a.png):
        p.error("--serial and --png, or --emu")
    font, _ = gen_fontdata.build_font()
    if a.font == "mirror":
        font = bytes(int("{:08b}".format(b)[::-1], 2) for b in font)
    lines = serial_lines(a.serial)
    faults = []
    if a.mode == "vcsa":
        cells, cursor = vcsa_image(lines)
        if a.attrs == "colours":
            faults += check_colour_attrs(cells)
        for want in a.text_row:
            r, text = want.split(":", 1)
            if not text_of(cells, int(r)).startswith(text):
                faults.append("row %s is %r, not %r..." % (r, text_of(cells, int(r)), text))
        if a.blank:
            pixels = [[0] * WIDTH for _ in range(HEIGHT)]
        else:
            pixels = render(cells, font, None if a.no_cursor else cursor)
    else:
        cells, cursor = boot_screen(lines, a.user_line)
        pixels = render(cells, font, cursor if a.cursor else None, logo=True)
    hint = "\n" + "\n".join("  %2d|%s" % (r, text_of(cells, r)) for r in range(ROWS))
    found = compare(a.png, pixels, hint)
    if found and a.mode != "vcsa" and a.either_blink:
        # The halt's moment against the blink's: the other phase of the cursor is as right.
        if not compare(a.png, render(cells, font, None if a.cursor else cursor, logo=True), hint):
            found = []
    faults += found
    for f in faults:
        print("panel: " + f)
    if not faults:
        print("panel: %s matches pixel for pixel" % a.png)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
