#!/usr/bin/env python3
"""Draws the Velmo mark and writes app/velmo.ico (16-256 px, 32-bit BGRA images).

The mark is described here as geometry so it can be redrawn at any size: a rounded tile with a
teal-to-indigo gradient, a white lens ring and a red "live" dot. Run: python3 assets/icon/make_icon.py
"""
import math
import struct
import sys
from pathlib import Path

SIZES = [16, 24, 32, 48, 64, 128, 256]
SUPERSAMPLE = 4


def coverage_rounded_square(x, y, radius):
    # Unit square [0,1]^2 with rounded corners of the given radius.
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 and 0 <= x <= 1 and 0 <= y <= 1


def shade(x, y):
    """Colour (r, g, b, a) of the mark at a point of the unit square."""
    if not coverage_rounded_square(x, y, 0.22):
        return (0, 0, 0, 0)
    t = (x + y) / 2
    r = int(18 + (72 - 18) * t)
    g = int(181 + (86 - 181) * t)
    b = int(170 + (224 - 170) * t)
    colour = (r, g, b, 255)
    d = math.hypot(x - 0.5, y - 0.53)
    if 0.19 <= d <= 0.29:
        colour = (255, 255, 255, 255)  # lens ring
    elif d < 0.105:
        colour = (255, 255, 255, 235)  # lens centre
    if math.hypot(x - 0.77, y - 0.23) < 0.075:
        colour = (244, 67, 54, 255)  # live dot
    return colour


def render(size):
    pixels = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SUPERSAMPLE):
                for sx in range(SUPERSAMPLE):
                    x = (px + (sx + 0.5) / SUPERSAMPLE) / size
                    y = (py + (sy + 0.5) / SUPERSAMPLE) / size
                    r, g, b, a = shade(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SUPERSAMPLE * SUPERSAMPLE
            alpha = acc[3] / n
            if alpha > 0:
                row.append((acc[0] / acc[3], acc[1] / acc[3], acc[2] / acc[3], alpha))
            else:
                row.append((0, 0, 0, 0))
        pixels.append(row)
    return pixels


def bmp_entry(size, pixels):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = bytearray()
    for row in reversed(pixels):  # bottom-up
        for r, g, b, a in row:
            xor += bytes((int(b), int(g), int(r), int(a)))
    mask_row = ((size + 31) // 32) * 4
    and_mask = bytes(mask_row * size)  # alpha decides; the mask stays clear
    return header + bytes(xor) + and_mask


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2] / "app" / "velmo.ico"
    images = [bmp_entry(s, render(s)) for s in SIZES]
    directory = struct.pack("<HHH", 0, 1, len(SIZES))
    offset = 6 + 16 * len(SIZES)
    entries = b""
    for s, data in zip(SIZES, images):
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out.write_bytes(directory + entries + b"".join(images))
    print(f"wrote {out} ({', '.join(map(str, SIZES))} px)")


if __name__ == "__main__":
    main()
