#!/usr/bin/env python3
"""Writes seed inputs of font_fuzz into the corpus folder given as the argument.

DejaVu Sans (Debian's fonts-dejavu-core) as it is, and a small TrueType font made here:
the tables the drawing reads (head, hhea, maxp, cmap with a format 4 subtable, loca,
glyf, hmtx) and three glyphs (none, a square for "A", a triangle for "B").
"""
import os
import shutil
import struct
import sys

DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
UNITS_PER_EM = 1000


def simple_glyph(points):
    """One closed contour through `points` (on-curve), with its bounding box."""
    xs = [x for x, _ in points]
    ys = [y for _, y in points]
    glyph = struct.pack(">hhhhh", 1, min(xs), min(ys), max(xs), max(ys))
    glyph += struct.pack(">H", len(points) - 1) + struct.pack(">H", 0)
    glyph += bytes([0x01] * len(points))
    last = (0, 0)
    deltas_x = b""
    deltas_y = b""
    for x, y in points:
        deltas_x += struct.pack(">h", x - last[0])
        deltas_y += struct.pack(">h", y - last[1])
        last = (x, y)
    glyph += deltas_x + deltas_y
    return glyph + b"\0" * (-len(glyph) % 4)


def cmap_format4(mapping):
    """A format 4 subtable mapping each character to its glyph, one segment each."""
    segments = sorted(mapping.items()) + [(0xFFFF, 0)]
    count = len(segments)
    ends = b"".join(struct.pack(">H", c) for c, _ in segments)
    starts = b"".join(struct.pack(">H", c) for c, _ in segments)
    deltas = b"".join(struct.pack(">H", (g - c) & 0xFFFF if c != 0xFFFF else 1) for c, g in segments)
    offsets = b"\0\0" * count
    body = ends + b"\0\0" + starts + deltas + offsets
    power = 1 << (count.bit_length() - 1)
    header = struct.pack(">HHHHHHH", 4, 14 + len(body), 0, count * 2, power * 2, power.bit_length() - 1,
                         count * 2 - power * 2)
    return header + body


def small_font():
    glyphs = [b"", simple_glyph([(100, 0), (100, 700), (600, 700), (600, 0)]),
              simple_glyph([(50, 0), (350, 700), (650, 0)])]
    loca = b""
    offset = 0
    for glyph in glyphs:
        loca += struct.pack(">I", offset)
        offset += len(glyph)
    loca += struct.pack(">I", offset)
    subtable = cmap_format4({0x41: 1, 0x42: 2})
    tables = {
        b"cmap": struct.pack(">HHHHI", 0, 1, 3, 1, 12) + subtable,
        b"glyf": b"".join(glyphs),
        b"head": struct.pack(">IIIIHHQQhhhhHHhhh", 0x10000, 0x10000, 0, 0x5F0F3CF5, 0, UNITS_PER_EM, 0, 0,
                             0, 0, 700, 700, 0, 8, 2, 1, 0),
        b"hhea": struct.pack(">IhhhHhhhhhhhhhhhH", 0x10000, 800, -200, 0, 700, 0, 0, 700, 1, 0, 0, 0, 0, 0, 0, 0,
                             len(glyphs)),
        b"hmtx": b"".join(struct.pack(">Hh", 700, 0) for _ in glyphs),
        b"loca": loca,
        b"maxp": struct.pack(">IHHHHHHHHHHHHHH", 0x10000, len(glyphs), 4, 1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0),
    }
    directory_size = 12 + 16 * len(tables)
    font = struct.pack(">IHHHH", 0x10000, len(tables), 64, 2, len(tables) * 16 - 64)
    data = b""
    for tag, table in sorted(tables.items()):
        font += struct.pack(">4sIII", tag, 0, directory_size + len(data), len(table))
        data += table + b"\0" * (-len(table) % 4)
    return font + data


def main():
    corpus = sys.argv[1]
    os.makedirs(corpus, exist_ok=True)
    with open(os.path.join(corpus, "seed-small.ttf"), "wb") as out:
        out.write(small_font())
    if os.path.exists(DEJAVU):
        shutil.copyfile(DEJAVU, os.path.join(corpus, "seed-dejavu-sans.ttf"))


if __name__ == "__main__":
    main()
