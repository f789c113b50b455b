#!/usr/bin/env python3
"""Draws the launcher's icon (a rounded tile with a bold "K") and writes it as
a multi-size .ico: 16 to 64 pixels as 32-bit DIBs, 256 pixels as PNG.

    python3 tools/make-icon/make_icon.py src/app/resources/kaldo.ico
"""
import argparse
import math
import struct
import sys
import zlib

TOP = (0xFF, 0x9A, 0x3C)     # warm orange
BOTTOM = (0xC2, 0x3B, 0x8F)  # berry
INK = (0xFF, 0xFF, 0xFF)


def seg_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def coverage(x, y):
    """(tile alpha, letter alpha) at a point of the unit square."""
    r = 0.22
    cx, cy = min(max(x, r), 1 - r), min(max(y, r), 1 - r)
    tile = 1.0 if math.hypot(x - cx, y - cy) <= r else 0.0
    w = 0.085  # half stroke width
    strokes = [
        (0.34, 0.22, 0.34, 0.78),  # stem
        (0.36, 0.54, 0.68, 0.22),  # upper arm
        (0.45, 0.46, 0.70, 0.78),  # lower leg
    ]
    letter = 1.0 if min(seg_distance(x, y, *s) for s in strokes) <= w else 0.0
    return tile, letter


def render(size):
    """Rows of RGBA bytes, top row first, 4x4 supersampled."""
    rows = []
    n = 4
    for j in range(size):
        row = bytearray()
        for i in range(size):
            tile_sum = letter_sum = 0.0
            for sj in range(n):
                for si in range(n):
                    t, l = coverage((i + (si + 0.5) / n) / size, (j + (sj + 0.5) / n) / size)
                    tile_sum += t
                    letter_sum += l * t
            tile_a, letter_a = tile_sum / (n * n), letter_sum / (n * n)
            k = j / max(1, size - 1)
            base = [TOP[c] * (1 - k) + BOTTOM[c] * k for c in range(3)]
            mix = letter_a / tile_a if tile_a else 0.0
            rgb = [round(base[c] * (1 - mix) + INK[c] * mix) for c in range(3)]
            row += bytes(rgb + [round(255 * tile_a)])
        rows.append(bytes(row))
    return rows


def dib(size, rows):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):  # bottom-up
        for i in range(size):
            r, g, b, a = row[4 * i:4 * i + 4]
            pixels += bytes([b, g, r, a])
    mask_stride = ((size + 31) // 32) * 4
    mask = bytes(mask_stride * size)  # alpha decides; the AND mask stays clear
    return header + bytes(pixels) + mask


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main(out_path):
    images = []
    for size in (16, 24, 32, 48, 64, 256):
        rows = render(size)
        images.append((size, png(size, rows) if size == 256 else dib(size, rows)))
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    directory = b""
    for size, data in images:
        dim = 0 if size == 256 else size
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out_path, "wb") as f:
        f.write(header + directory + b"".join(data for _, data in images))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Draw the launcher's icon into a multi-size .ico file.")
    parser.add_argument("out_path", metavar="ICO_FILE", help="icon file to write")
    main(parser.parse_args().out_path)
