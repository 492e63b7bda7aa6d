#!/usr/bin/env python3
"""Builds the frame-buffer console's built-in 8x8 font and boot logo as C++ source.

    gen_fontdata.py [--fonts DIR] OUT.cpp      write fontdata_8x8 and the logo tables
    gen_fontdata.py --dump [--fonts DIR]       print the 256 glyphs as text, for a look

The glyphs come from Debian's 8x8 console fonts (/usr/share/consolefonts): each of the 256
positions of code page 437 is given the Unicode character that Python's cp437 codec names for it
(for 0x01-0x1F and 0x7F, which the codec leaves as control characters, the graphic that code
page 437 shows there), and the glyph is looked up through the fonts' PSF Unicode tables, in the
order of FONTS. Uni2-VGA8 (console-setup's fonts) has all but seven; the two pointers
0x10 and 0x11 come from iso01.f08 (package console-data); five are in neither and are drawn by
hand below (HAND_DRAWN): 0x9E peseta sign, 0xA9 reversed not sign, 0xEC infinity, 0xEF
intersection, 0xF0 identical-to. Position 0x00 is an empty glyph (code page 437 shows a blank
there).

The logo is an 80x80 picture made here: a dark blue tile with a rounded frame and a large T,
in 208 colour entries (colours 32-239) of which a handful are used; the 16-colour form maps
each pixel to the nearest console colour and the one-bit form thresholds its brightness.
tests/console/panel.py imports this module for the same font and logo.
"""
import argparse
import gzip
import os
import sys

FONT_DIR = "/usr/share/consolefonts"
FONTS = ["Uni2-VGA8.psf.gz", "iso01.f08.psf.gz"]

# Glyphs that no font of FONTS has, as rows of 8 pixels ("#" set).
HAND_DRAWN = {
    0x9E: ["###.....", "#..#....", "#..#.#..", "###.###.", "#....#..", "#....#.#", "#.....#.",
           "........"],
    0xA9: ["........", "........", "######..", "#.......", "#.......", "........", "........",
           "........"],
    0xEC: ["........", "........", ".##.##..", "#..#..#.", "#..#..#.", ".##.##..", "........",
           "........"],
    0xEF: ["..###...", ".#...#..", "#.....#.", "#.....#.", "#.....#.", "#.....#.", "........",
           "........"],
    0xF0: ["........", "#######.", "........", "#######.", "........", "#######.", "........",
           "........"],
}

# The graphics that code page 437 shows at the control positions.
CONTROL_GRAPHICS = [
    None, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC]
HOUSE = 0x2302


def cp437_unicode(b):
    if b < 0x20:
        return CONTROL_GRAPHICS[b]
    if b == 0x7F:
        return HOUSE
    return ord(bytes([b]).decode("cp437"))


def read_psf(path):
    """(height, glyph bytes list, {unicode: glyph index}) of an 8-pixel-wide PSF 1 or 2 font."""
    data = gzip.open(path).read() if path.endswith(".gz") else open(path, "rb").read()
    uni = {}
    if data[:2] == b"\x36\x04":
        mode, height = data[2], data[3]
        count = 512 if mode & 1 else 256
        glyphs = [data[4 + i * height:4 + (i + 1) * height] for i in range(count)]
        if mode & 2:
            pos = 4 + count * height
            for i in range(count):
                while True:
                    v = data[pos] | data[pos + 1] << 8
                    pos += 2
                    if v == 0xFFFF:
                        break
                    if v != 0xFFFE:
                        uni.setdefault(v, i)
        return height, glyphs, uni
    if data[:4] == b"\x72\xb5\x4a\x86":
        words = [int.from_bytes(data[i:i + 4], "little") for i in range(4, 32, 4)]
        _, hdr, flags, count, size, height, width = words
        assert width == 8, path
        glyphs = [data[hdr + i * size:hdr + (i + 1) * size] for i in range(count)]
        if flags & 1:
            pos, i = hdr + count * size, 0
            while i < count and pos < len(data):
                if data[pos] == 0xFF:
                    pos, i = pos + 1, i + 1
                    continue
                if data[pos] == 0xFE:  # sequences: skip to the glyph's end
                    while data[pos] != 0xFF:
                        pos += 1
                    continue
                n = 1
                while n < 4 and (data[pos] << n) & 0x80:
                    n += 1
                ch = data[pos:pos + n].decode("utf-8")
                uni.setdefault(ord(ch), i)
                pos += n
        return height, glyphs, uni
    raise ValueError("%s: not a PSF font" % path)


def build_font(font_dir=FONT_DIR):
    """The 2048 bytes of fontdata_8x8 and, per position, the font file it came from."""
    fonts = []
    for name in FONTS:
        path = os.path.join(font_dir, name)
        if not os.path.exists(path):
            raise SystemExit("gen_fontdata: %s is missing: Debian's console-setup and console-data "
                             "font packages carry it (tools/deps.sh installs them)" % path)
        height, glyphs, uni = read_psf(path)
        assert height == 8, name
        fonts.append((name, glyphs, uni))
    out, source = bytearray(), []
    for b in range(256):
        u = cp437_unicode(b)
        if u is None:
            out += bytes(8)
            source.append("blank")
            continue
        if b in HAND_DRAWN:
            out += bytes(int(r.replace("#", "1").replace(".", "0"), 2) for r in HAND_DRAWN[b])
            source.append("hand")
            continue
        for name, glyphs, uni in fonts:
            if u in uni:
                out += glyphs[uni[u]][:8]
                source.append(name)
                break
        else:
            raise SystemExit("gen_fontdata: no font has U+%04X (position 0x%02X)" % (u, b))
    return bytes(out), source


# --- the logo -----------------------------------------------------------------------------
LOGO_COLOURS = [  # (red, green, blue) of colours 32, 33, ...
    (0x00, 0x00, 0x00), (0x10, 0x20, 0x60), (0x30, 0x60, 0xC0), (0xE0, 0xE0, 0xF0),
    (0xF0, 0xC0, 0x20)]


def logo_pixel(x, y):
    """Colour number (32-36) of the logo pixel at x, y."""
    inside = 4 <= x < 76 and 4 <= y < 76
    corner = min(x - 4, 75 - x) < 6 and min(y - 4, 75 - y) < 6
    if corner:
        cx = 10 if x < 40 else 69
        cy = 10 if y < 40 else 69
        inside = (x - cx) ** 2 + (y - cy) ** 2 <= 36
    if not inside:
        return 32
    if 4 <= x < 76 and (y < 8 or y >= 72 or x < 8 or x >= 72) or not (
            8 <= x < 72 and 8 <= y < 72):
        return 34
    if 18 <= y < 28 and 16 <= x < 64 or 28 <= y < 66 and 35 <= x < 45:
        return 35 if (x + y) % 16 else 36
    return 33


def logo_tables():
    """(logo 8-bit, logo 4-bit, logo 1-bit, red, green, blue) as byte strings."""
    pix = [[logo_pixel(x, y) for x in range(80)] for y in range(80)]
    logo = bytes(v for row in pix for v in row)
    # Nearest console colour for the 16-colour form.
    con = [(0, 0, 0), (0, 0, 170), (0, 170, 0), (0, 170, 170), (170, 0, 0), (170, 0, 170),
           (170, 85, 0), (170, 170, 170), (85, 85, 85), (85, 85, 255), (85, 255, 85),
           (85, 255, 255), (255, 85, 85), (255, 85, 255), (255, 255, 85), (255, 255, 255)]

    def near(c):
        r, g, b = LOGO_COLOURS[c - 32]
        return min(range(16), key=lambda i: sum((p - q) ** 2 for p, q in zip((r, g, b), con[i])))
    logo16 = bytes(near(row[x]) << 4 | near(row[x + 1]) for row in pix for x in range(0, 80, 2))
    bw = bytearray()
    for row in pix:
        for x in range(0, 80, 8):
            byte = 0
            for k in range(8):
                r, g, b = LOGO_COLOURS[row[x + k] - 32]
                byte = byte << 1 | (r + g + b > 300)
            bw.append(byte)
    cols = LOGO_COLOURS + [(0, 0, 0)] * (208 - len(LOGO_COLOURS))
    return (logo, logo16, bytes(bw), bytes(c[0] for c in cols), bytes(c[1] for c in cols),
            bytes(c[2] for c in cols))


def c_array(name, data, kind="const u8"):
    lines = ["%s %s[%d] = {" % (kind, name, len(data))]
    for i in range(0, len(data), 16):
        lines.append("\t" + " ".join("0x%02x," % b for b in data[i:i + 16]))
    lines.append("};")
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--fonts", default=FONT_DIR)
    p.add_argument("--dump", action="store_true")
    p.add_argument("out", nargs="?")
    a = p.parse_args()
    font, source = build_font(a.fonts)
    if a.dump:
        for g in range(256):
            print("0x%02x %s" % (g, source[g]))
            for r in font[g * 8:g * 8 + 8]:
                print("  " + "".join("#" if r & (0x80 >> k) else "." for k in range(8)))
        return
    if not a.out:
        p.error("the output file is missing")
    logo, logo16, bw, red, green, blue = logo_tables()
    text = ["// Generated by tools/gen_fontdata.py from the console-setup 8x8 VGA fonts: do not edit.",
            "#include <tavro/fb.h>", "",
            c_array("fontdata_8x8", font), "",
            c_array("tavro_logo", logo), "",
            c_array("tavro_logo16", logo16), "",
            c_array("tavro_logo_bw", bw), "",
            c_array("tavro_logo_red", red), "",
            c_array("tavro_logo_green", green), "",
            c_array("tavro_logo_blue", blue), ""]
    tmp = a.out + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(text))
    os.replace(tmp, a.out)


if __name__ == "__main__":
    main()
