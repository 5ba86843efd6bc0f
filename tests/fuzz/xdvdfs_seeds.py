#!/usr/bin/env python3
"""Writes seed inputs of xdvdfs_fuzz into the corpus folder given as the argument.

An input is the root's sector and size (little-endian 32-bit words), then the bytes
placed from sector 33 on, over 0xFF filler that reaches 72 MiB (see xdvdfs_fuzz.cpp).
"""
import os
import struct
import sys

SECTOR = 2048
FIRST_SECTOR = 33


def directory_entry(left, right, sector, size, attributes, name):
    entry = struct.pack("<HHIIBB", left, right, sector, size, attributes, len(name)) + name
    return entry + b"\xff" * (-len(entry) % 4)


def overlapping_tables(count=256, table_size=0x3F00000):
    """A root that lists folders at consecutive sectors, each table nearly 64 MiB long."""
    root = b""
    for i in range(count):
        right = (i + 1) * 32 // 4 if i + 1 < count else 0
        root += directory_entry(0, right, 40 + i, table_size, 0x10, b"d%02d" % i).ljust(32, b"\xff")
    return struct.pack("<II", FIRST_SECTOR, len(root)) + root


def main():
    corpus = sys.argv[1]
    os.makedirs(corpus, exist_ok=True)
    with open(os.path.join(corpus, "seed-overlapping-tables"), "wb") as seed:
        seed.write(overlapping_tables())


if __name__ == "__main__":
    main()
