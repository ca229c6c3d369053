#!/usr/bin/env python3
"""Draws the picture of the installer's welcome and finish pages, installer/velmo-finish.bmp.

NSIS shows it at 164 x 314 px beside the text: the app's dark background with a soft teal glow and
the Velmo mark, drawn by the icon's own geometry (assets/icon/make_icon.py), so both stay alike.
Run: python3 assets/installer/make_finish_picture.py
"""
import importlib.util
import math
import struct
import sys
from pathlib import Path

WIDTH, HEIGHT = 164, 314
MARK = 104  # px, the mark's side
MARK_TOP = 56
BACKGROUND = (25, 26, 24)  # the receiver window's colour

here = Path(__file__).resolve()
spec = importlib.util.spec_from_file_location("make_icon", here.parents[1] / "icon" / "make_icon.py")
icon = importlib.util.module_from_spec(spec)
spec.loader.exec_module(icon)


def background(x, y):
    # A glow of the mark's teal behind it, fading into the window's colour.
    d = math.hypot(x - WIDTH / 2, y - (MARK_TOP + MARK / 2)) / 150.0
    glow = max(0.0, 1.0 - d) ** 2 * 0.35
    return tuple(c + (t - c) * glow for c, t in zip(BACKGROUND, (18, 181, 170)))


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else here.parents[2] / "installer" / "velmo-finish.bmp"
    mark = icon.render(MARK)
    left = (WIDTH - MARK) // 2
    rows = []
    for y in range(HEIGHT):
        row = bytearray()
        for x in range(WIDTH):
            r, g, b = background(x, y)
            mx, my = x - left, y - MARK_TOP
            if 0 <= mx < MARK and 0 <= my < MARK:
                mr, mg, mb, ma = mark[my][mx]
                a = ma / 255.0
                r, g, b = r + (mr - r) * a, g + (mg - g) * a, b + (mb - b) * a
            row += bytes((int(b), int(g), int(r)))
        row += bytes((4 - len(row) % 4) % 4)  # rows are padded to four bytes
        rows.append(bytes(row))
    pixels = b"".join(reversed(rows))  # bottom-up
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    out.write_bytes(header + info + pixels)
    print(f"wrote {out} ({WIDTH} x {HEIGHT} px)")


if __name__ == "__main__":
    main()
