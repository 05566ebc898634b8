#!/usr/bin/env python3
"""Draws the program's icon: a rounded shield in blue fading to green, with a white letter A.

Writes atrivo-16.png ... atrivo-256.png (8-bit RGBA) and atrivo.ico (the same seven PNGs, in order
of size) next to this script. Only the standard library is used, so the artwork can be redrawn on
any machine:  python3 resources/make_icons.py
"""
import math
import os
import struct
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
HERE = os.path.dirname(os.path.abspath(__file__))

TOP = (36, 112, 196)      # calm blue
BOTTOM = (30, 158, 128)   # calm green
RIM = (18, 70, 110)       # the shield's darker edge
LETTER = (255, 255, 255)


def shield_half_width(v):
    """Half width of the shield at height v (0 top, 1 bottom tip), in units of the full half width."""
    if v < 0.0 or v > 1.0:
        return -1.0
    if v < 0.5:
        return 1.0
    t = (v - 0.5) / 0.5           # 0 where the sides start to curve, 1 at the tip
    return math.cos(t * math.pi / 2) ** 0.8


def inside_shield(x, y, inset):
    """x, y in [0, 1]; inset shrinks the shield towards its centre."""
    cx, top, bottom, half = 0.5, 0.07 + inset, 0.95 - inset * 1.4, 0.40 - inset
    if y < top or y > bottom:
        return False
    v = (y - top) / (bottom - top)
    # The two upper corners are rounded.
    r = 0.10
    dx = abs(x - cx)
    if dx > half:
        return False
    if y < top + r and dx > half - r:
        return math.hypot(dx - (half - r), y - (top + r)) <= r
    return dx <= half * shield_half_width(v)


def segment_distance(px, py, ax, ay, bx, by):
    abx, aby = bx - ax, by - ay
    t = ((px - ax) * abx + (py - ay) * aby) / (abx * abx + aby * aby)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * abx), py - (ay + t * aby))


def inside_letter(x, y, size):
    # Thicker strokes at small sizes keep the letter readable.
    w = 0.085 if size >= 48 else 0.105
    apex, foot_y, foot_dx, bar_y = (0.5, 0.27), 0.72, 0.17, 0.56
    left = segment_distance(x, y, apex[0], apex[1], apex[0] - foot_dx, foot_y)
    right = segment_distance(x, y, apex[0], apex[1], apex[0] + foot_dx, foot_y)
    bar_half = foot_dx * (bar_y - apex[1]) / (foot_y - apex[1])
    bar = segment_distance(x, y, 0.5 - bar_half, bar_y, 0.5 + bar_half, bar_y)
    return min(left, right) <= w / 2 or bar <= w * 0.4


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def sample(x, y, size):
    """Colour and coverage of one sample point."""
    if not inside_shield(x, y, 0.0):
        return (0.0, 0.0, 0.0), 0.0
    rim = 0.035 if size >= 32 else 0.05
    if not inside_shield(x, y, rim):
        return RIM, 1.0
    if inside_letter(x, y, size):
        return LETTER, 1.0
    return mix(TOP, BOTTOM, min(1.0, max(0.0, (y - 0.1) / 0.8))), 1.0


def draw(size):
    n = 4 if size >= 64 else 6     # samples per pixel edge
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(n):
                for sx in range(n):
                    colour, cover = sample((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size, size)
                    r += colour[0] * cover
                    g += colour[1] * cover
                    b += colour[2] * cover
                    a += cover
            if a > 0:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / (n * n))))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + row for row in rows)   # filter type 0 on every row
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)   # 8 bits, RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    """An icon file whose entries are PNG images; 256 is written as 0."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        edge = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    images = []
    for size in SIZES:
        data = png(size, draw(size))
        with open(os.path.join(HERE, "atrivo-%d.png" % size), "wb") as f:
            f.write(data)
        images.append((size, data))
    with open(os.path.join(HERE, "atrivo.ico"), "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
