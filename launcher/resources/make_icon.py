#!/usr/bin/env python3
"""Writes the launcher's program icon (16 and 32 pixels, 32-bit) to the given path."""
import math
import struct
import sys

ORANGE = (0xF2, 0x9E, 0x40)
DARK = (0x1A, 0x1A, 0x1C)


def pixel(x, y, size):
    """Colour and alpha of one pixel: a dark rounded square holding an orange ring with a tail."""
    s = size / 32.0
    cx = cy = size / 2.0
    px, py = x + 0.5, y + 0.5
    corner = 6 * s
    inside_x = min(max(px, corner), size - corner)
    inside_y = min(max(py, corner), size - corner)
    if math.hypot(px - inside_x, py - inside_y) > corner:
        return (0, 0, 0, 0)
    distance = math.hypot(px - cx, py - cy)
    ring = 7.5 * s <= distance <= 11.5 * s
    tail = abs((px - cx) - (py - cy)) <= 2.0 * s and 4 * s <= px - cx <= 12 * s
    r, g, b = ORANGE if ring or tail else DARK
    return (r, g, b, 255)


def image(size):
    rows = []
    for y in reversed(range(size)):
        for x in range(size):
            r, g, b, a = pixel(x, y, size)
            rows.append(struct.pack("<BBBB", b, g, r, a))
    colour = b"".join(rows)
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(colour) + len(mask), 0, 0, 0, 0)
    return header + colour + mask


def main(path):
    sizes = (16, 32)
    images = [image(size) for size in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1])
