#!/usr/bin/env python3
"""Draws the program icon, web/icon.png: 256 x 256 RGBA, a rounded tile with a keep.

Run it again after changing the drawing; the PNG is committed, so building needs no Python.
Usage: scripts/make-icon.py [OUT]
"""
import struct
import sys
import zlib

N = 256
SS = 4  # samples per axis per pixel, for smooth edges


def inside_rounded(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def in_keep(x, y):
    """A small keep: a body with three merlons and an arched door cut out."""
    if 76 <= x <= 180 and 104 <= y <= 196:
        door = 112 <= x <= 144 and y >= 150 and ((y >= 166) or (x - 128) ** 2 + (y - 166) ** 2 <= 16 * 16)
        window = (94 <= x <= 106 or 150 <= x <= 162) and 122 <= y <= 138
        return not door and not window
    if 76 <= x <= 180 and 80 <= y < 104:
        return (76 <= x <= 100) or (116 <= x <= 140) or (156 <= x <= 180)
    return False


def pixel(px, py):
    tile = keep = 0
    for sy in range(SS):
        for sx in range(SS):
            x = px + (sx + 0.5) / SS
            y = py + (sy + 0.5) / SS
            if inside_rounded(x, y, 8, 8, 248, 248, 48):
                tile += 1
                if in_keep(x, y):
                    keep += 1
    n = SS * SS
    if tile == 0:
        return (0, 0, 0, 0)
    t = py / (N - 1)
    bg = (round(28 + 10 * t), round(120 - 40 * t), round(140 - 30 * t))
    fg = (246, 241, 226)
    k = keep / tile
    rgb = tuple(round(b * (1 - k) + f * k) for b, f in zip(bg, fg))
    return rgb + (round(255 * tile / n),)


def png(width, height, rows):
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "web/icon.png"
    rows = [[pixel(x, y) for x in range(N)] for y in range(N)]
    with open(out, "wb") as f:
        f.write(png(N, N, rows))


if __name__ == "__main__":
    main()
