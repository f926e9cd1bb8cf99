#!/usr/bin/env python3
"""Draws the Windows icon, cmake/zivra.ico, from the shapes of zivra.svg.

The Windows build has no SVG renderer, so the icon file is kept in the tree;
run this again after the picture changes:
    python3 packaging/zivra-icon.py cmake/zivra.ico
The tile, the bubble (its body as an ellipse, its tail as a triangle) and the
Z are drawn on the SVG's 128-unit grid, sampled 4 x 4 per pixel, at the sizes
the shell asks for (16 to 32 in the notification area, 48 and 64 elsewhere).
"""
import math
import struct
import sys

TILE_TOP = (0x2b, 0xb5, 0x8f)
TILE_BOTTOM = (0x16, 0x73, 0x5e)
WHITE = (0xff, 0xff, 0xff)
Z_POINTS = [(47, 44), (81, 44), (47, 76), (81, 76)]
Z_HALF_WIDTH = 4.5
SIZES = [16, 24, 32, 48, 64]
SAMPLES = 4


def in_tile(x, y):
    lo, hi, r = 4.0, 124.0, 26.0
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_triangle(p, a, b, c):
    def side(u, v, w):
        return (u[0] - w[0]) * (v[1] - w[1]) - (v[0] - w[0]) * (u[1] - w[1])
    d1, d2, d3 = side(p, a, b), side(p, b, c), side(p, c, a)
    negative = d1 < 0 or d2 < 0 or d3 < 0
    positive = d1 > 0 or d2 > 0 or d3 > 0
    return not (negative and positive)


def in_bubble(x, y):
    if ((x - 64) / 44) ** 2 + ((y - 59) / 35) ** 2 <= 1:
        return True
    return in_triangle((x, y), (36.4, 82), (32, 104), (56, 90))


def near_segment(x, y, a, b, r):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy)) <= r


def in_z(x, y):
    return any(near_segment(x, y, a, b, Z_HALF_WIDTH) for a, b in zip(Z_POINTS, Z_POINTS[1:]))


def colour_at(x, y):
    """The colour at a point of the 128 grid, or None outside the tile."""
    if not in_tile(x, y):
        return None
    if in_z(x, y):
        return TILE_BOTTOM
    if in_bubble(x, y):
        return WHITE
    t = (y - 4) / 120
    return tuple(round(a + (b - a) * t) for a, b in zip(TILE_TOP, TILE_BOTTOM))


def pixels(size):
    """Rows of (b, g, r, a), bottom row first, as a DIB keeps them."""
    scale = 128 / size
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES) * scale, (py + (sy + 0.5) / SAMPLES) * scale)
                    if c is None:
                        continue
                    hits += 1
                    for i in range(3):
                        acc[i] += c[i]
            if hits == 0:
                row.append((0, 0, 0, 0))
            else:
                r, g, b = (round(v / hits) for v in acc)
                row.append((b, g, r, round(255 * hits / (SAMPLES * SAMPLES))))
        rows.append(row)
    rows.reverse()
    return rows


def image(size):
    header = struct.pack('<IiiHHIIiiII', 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b''.join(bytes(p) for row in pixels(size) for p in row)
    mask_row = ((size + 31) // 32) * 4
    return header + colour + bytes(mask_row * size)  # the alpha channel decides; the mask shows everything


def main(out):
    images = [image(s) for s in SIZES]
    offset = 6 + 16 * len(images)
    head = struct.pack('<HHH', 0, 1, len(images))
    entries = b''
    for size, data in zip(SIZES, images):
        edge = size if size < 256 else 0  # 0 stands for 256
        entries += struct.pack('<BBBBHHII', edge, edge, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out, 'wb') as f:
        f.write(head + entries + b''.join(images))


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'cmake/zivra.ico')
