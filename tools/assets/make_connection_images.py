#!/usr/bin/env python3
"""Draws the two images of the home page's connection button into an assets directory.

Both show a power symbol (an open ring with a bar through its gap): grey on a light disc while
disconnected ("disconnect.png"), white on a green disc while connected ("connect.png"). They are
drawn with supersampling and written with the PNG writer of the tray icons, so the build needs no
image tools.
"""
import argparse
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_tray_icons import png, write  # noqa: E402

SIZE = 192
SAMPLES = 3

# file name -> (disc colour, symbol colour), RGBA.
IMAGES = {
    "disconnect.png": ((0xEC, 0xEE, 0xF2, 255), (0x6B, 0x72, 0x80, 255)),
    "connect.png": ((0x1F, 0xA8, 0x5B, 255), (0xFF, 0xFF, 0xFF, 255)),
}


def symbol(x, y):
    """Whether the power symbol covers the point (in pixels)."""
    cx = cy = SIZE / 2
    dx, dy = x - cx, y - cy
    r = math.hypot(dx, dy)
    ring = SIZE * 0.22 <= r <= SIZE * 0.29
    # The ring is open at the top, where the bar stands.
    angle = math.degrees(math.atan2(dx, -dy))
    if ring and abs(angle) > 35:
        return True
    return abs(dx) <= SIZE * 0.035 and -SIZE * 0.33 <= dy <= -SIZE * 0.04


def render(disc, mark):
    rows = []
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            acc = [0.0] * 4
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x, y = px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES
                    if symbol(x, y):
                        colour = mark
                    elif math.hypot(x - SIZE / 2, y - SIZE / 2) <= SIZE * 0.48:
                        colour = disc
                    else:
                        continue
                    a = colour[3] / 255.0
                    for i in range(3):
                        acc[i] += colour[i] * a
                    acc[3] += a
            alpha = acc[3] / (SAMPLES * SAMPLES)
            rgb = [int(round(acc[i] / acc[3])) for i in range(3)] if acc[3] else [0, 0, 0]
            row += bytes(rgb + [int(round(alpha * 255))])
        rows.append(bytes(row))
    return b"".join(rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--output-dir", required=True)
    out = parser.parse_args().output_dir
    os.makedirs(out, exist_ok=True)
    for name, (disc, mark) in IMAGES.items():
        write(os.path.join(out, name), png(render(disc, mark), SIZE))


if __name__ == "__main__":
    main()
