#!/usr/bin/env python3
"""The host's side of the console emulator test: every byte stream the in-kernel test
console_emulator_screens wrote to a 30x40 console is replayed through pyte (Debian package
python3-pyte), an outside VT102 model, and the screens must agree.

    vt_emulator_check.py SERIAL

SERIAL is the saved serial stream of the test image. For each "vt-case NAME" the "vt-input"
lines give the stream, the 40 "vt-row" lines the kernel's glyphs (built-in code page 437 layout),
"vt-cursor" the cursor column and row and "vt-reply" what the console answered. Compared: the
screen text (pyte's characters turned into the same glyphs), the cursor and the replies.

Where this console intentionally differs from a VT102 (checked by the in-kernel test
console_emulator_differences instead, and kept out of the streams here):
- After a character in the last column with autowrap, the cursor stays on that column with the
  wrap pending; a VT102 model reports the column past the end. The cursor is compared clamped
  to the last column, and BS or a position report right after such a character are not used.
- ESC # 8 fills the screen with "E" through the erase cell; ESC [ 3 g clears only the stops of
  columns 0-159 (room for 256 columns is kept); neither is visible on 30 columns.
- A 17th parameter ends a sequence as an unknown final (at most 16 are kept).
- ESC Z answers the identification ESC [ ? 6 c, which pyte does not implement.
- ESC [ 3 J erases nothing (pyte erases the screen); ESC [ r without parameters makes the whole
  screen the scrolling region (pyte keeps the old bottom margin).
- HT with the wrap pending leaves it pending, so the next character goes to the next line.
- A line feed with the cursor below the scrolling region moves it down to the last row, a
  reverse index above the region up to row 0 (as a VT102 does); pyte pulls the cursor into the
  region.
- Deleting lines (ESC [ M) leaves the cursor in its column; pyte returns it to column 0.
  Streams position the cursor again after it.
"""
import re
import sys

sys.path.append("/usr/lib/python3/dist-packages")  # the Debian package beside another Python
try:
    import pyte
except ImportError:
    sys.exit("vt_emulator_check: pyte not found (Debian package python3-pyte)")

COLS, ROWS = 30, 40
LINE = re.compile(r"^<[0-7]>vt-(case|input|row\d+|cursor|reply|end) ?(\S*) ?(.*)$")

# Further Unicode values of the built-in font's glyphs beyond code page 437.
ALIASES = {0x25c6: 0x04, 0x25ba: 0x10, 0x25c4: 0x11, 0xa8: 0x22, 0xb8: 0x2c, 0xad: 0x2d,
           0xc0: 0x41, 0xc1: 0x41, 0xc2: 0x41, 0xc3: 0x41, 0xa9: 0x43, 0xc8: 0x45, 0xca: 0x45,
           0xcb: 0x45, 0xcc: 0x49, 0xcd: 0x49, 0xce: 0x49, 0xcf: 0x49, 0x212a: 0x4b,
           0xd2: 0x4f, 0xd3: 0x4f, 0xd4: 0x4f, 0xd5: 0x4f, 0xae: 0x52, 0xd9: 0x55, 0xda: 0x55,
           0xdb: 0x55, 0xdd: 0x59, 0xe3: 0x61, 0xf5: 0x6f, 0xd7: 0x78, 0xfd: 0x79,
           0xa5: 0x9d, 0x212b: 0x8f, 0x3b2: 0xe1, 0x3bc: 0xe6, 0xd8: 0xe8, 0x2126: 0xea,
           0xf8: 0xed, 0xfffd: 0xfe}


def glyph(ch):
    code = ord(ch)
    if code in ALIASES:
        return ALIASES[code]
    try:
        return ch.encode("cp437")[0] if code >= 0x20 else 0xfe
    except UnicodeEncodeError:
        return 0xfe  # not in the map: U+FFFD's glyph


class Screen(pyte.Screen):
    def __init__(self):
        super().__init__(COLS, ROWS)
        self.replies = ""

    def write_process_input(self, data):
        self.replies += data

    # "?5n" and "?6n" are not status requests: no reply.
    def report_device_status(self, mode, private=False, **kwargs):
        if not private:
            super().report_device_status(mode)

    # pyte keeps rows sparsely and leaves a row in place when the one moving onto it was
    # never written: every row is made present first, which changes nothing on the screen.
    def delete_lines(self, count=None):
        for y in range(self.lines):
            self.buffer[y]
        super().delete_lines(count)

    def insert_lines(self, count=None):
        for y in range(self.lines):
            self.buffer[y]
        super().insert_lines(count)


def replay(stream):
    screen = Screen()
    feed = pyte.Stream(screen)
    feed.use_utf8 = False  # the console's bytes are Latin-1; pyte then honours ESC ( and ESC )
    feed.feed(stream.decode("latin-1"))
    rows = []
    for y in range(ROWS):
        line = screen.buffer[y]
        rows.append(bytes(glyph(line[x].data or " ") for x in range(COLS)))
    return rows, (min(screen.cursor.x, COLS - 1), screen.cursor.y), screen.replies.encode("latin-1")


def main():
    cases = {}
    order = []
    ended = False
    with open(sys.argv[1], "rb") as f:
        for raw in f.read().decode("latin-1").splitlines():
            m = LINE.match(raw.strip("\r"))
            if not m:
                continue
            kind, name, rest = m.groups()
            if kind == "end":
                ended = True
                continue
            if kind == "case":
                rest, name = name, name
                cases[name] = {"input": b"", "rows": [b" " * COLS] * ROWS, "cursor": None,
                               "reply": b""}
                order.append(name)
                continue
            c = cases[name]
            if kind in ("input", "reply"):
                c[kind] += b"" if rest == "-" else bytes.fromhex(rest)
            elif kind.startswith("row"):
                c["rows"][int(kind[3:])] = bytes.fromhex(rest)
            else:
                x, y = rest.split()
                c["cursor"] = (int(x), int(y))
    faults = 0
    if not ended or not order:
        print("vt_emulator_check: FAIL: the test's screens are missing or cut short")
        return 1
    for name in order:
        c = cases[name]
        rows, cursor, replies = replay(c["input"])
        bad = []
        if any(len(r) != COLS for r in c["rows"]):
            bad.append("a row is not 30 cells")
        for y, (mine, theirs) in enumerate(zip(c["rows"], rows)):
            if mine != theirs:
                bad.append(f"row {y}: kernel {mine.decode('cp437')!r} pyte {theirs.decode('cp437')!r}")
        if c["cursor"] != cursor:
            bad.append(f"cursor: kernel {c['cursor']} pyte {cursor}")
        if c["reply"] != replies:
            bad.append(f"replies: kernel {c['reply']!r} pyte {replies!r}")
        for b in bad:
            print(f"vt_emulator_check: FAIL: {name}: {b}")
        faults += bool(bad)
        if not bad:
            print(f"vt_emulator_check: {name}: same screen")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
