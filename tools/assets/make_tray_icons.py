#!/usr/bin/env python3
"""Draws the tray icons of the app into an assets directory.

The icons are simple: a ring around a key-hole shaped mark, coloured by connection status, drawn
with 4x4 supersampling so the edges are smooth at tray sizes. They are written as PNG (and the plain
icon once more as an ICO file for the menu heading) with nothing but the standard library, so the
build needs no image tools.
"""
import argparse
import math
import os
import struct
import zlib

SIZE = 64
SAMPLES = 4

# file name -> colour (RGBA): dark on light panels, light on dark ones, green when connected,
# amber while connecting, disconnecting or after a failure.
ICONS = {
    "tray_icon.png": (0x20, 0x24, 0x2B, 255),
    "tray_icon_dark.png": (0xF2, 0xF4, 0xF7, 255),
    "tray_icon_connected.png": (0x1F, 0xA8, 0x5B, 255),
    "tray_icon_disconnected.png": (0xE0, 0x8A, 0x1E, 255),
}


def coverage(x, y):
    """Whether the ring or the mark covers the point (in pixels)."""
    cx = cy = SIZE / 2
    r = math.hypot(x - cx, y - cy)
    if SIZE * 0.36 <= r <= SIZE * 0.46:
        return True
    # A key-hole: a disc with a short stem below it.
    if math.hypot(x - cx, y - (cy - SIZE * 0.06)) <= SIZE * 0.12:
        return True
    if abs(x - cx) <= SIZE * 0.05 and cy - SIZE * 0.04 <= y <= cy + SIZE * 0.2:
        return True
    return False


def render(colour):
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # PNG filter type "none"
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    if not coverage(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES):
                        continue
                    a = colour[3] / 255.0
                    for i in range(3):
                        acc[i] += colour[i] * a
                    acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [int(round(acc[i] / acc[3])) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [int(round(alpha * 255))])
        rows.append(bytes(row))
    return b"".join(rows)


def png(pixels, size=SIZE):
    """RGBA rows (each led by its filter byte) of a square image as a PNG file."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


def ico(pixels):
    # One 32-bit uncompressed image entry: a bitmap header with the height doubled (colour rows and
    # the 1-bit mask rows), BGRA rows bottom-up, then the mask (all zero: alpha decides). Readers
    # that do not take PNG-compressed entries take this form.
    colour = bytearray()
    stride = 1 + SIZE * 4
    for y in reversed(range(SIZE)):
        row = pixels[y * stride + 1:(y + 1) * stride]
        for x in range(SIZE):
            r, g, b, a = row[x * 4:x * 4 + 4]
            colour += bytes((b, g, r, a))
    mask = bytes(((SIZE + 31) // 32) * 4 * SIZE)
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(colour) + len(mask), 0, 0,
                       0, 0)
    image = info + bytes(colour) + mask
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return header + entry + image


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--output-dir", required=True)
    out = parser.parse_args().output_dir
    os.makedirs(out, exist_ok=True)
    for name, colour in ICONS.items():
        pixels = render(colour)
        write(os.path.join(out, name), png(pixels))
        if name == "tray_icon.png":
            write(os.path.join(out, "tray_icon.ico"), ico(pixels))


if __name__ == "__main__":
    main()
