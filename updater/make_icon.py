#!/usr/bin/env python3
"""Draws the Updater's icon: a white arrow pointing down into a tray on a blue disc.

Writes updater.ico (32x32 and 16x16, 24 bits per pixel) and Updater.png (48x48, for the Linux
window). Run from anywhere: python3 updater/make_icon.py
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

BLUE = (28, 96, 184)
EDGE = (14, 56, 120)
WHITE = (255, 255, 255)


def pixel(x, y, size):
    """Colour at the pixel centre (x, y) of a size x size picture, or None outside the disc."""
    u = (x + 0.5) / size * 2 - 1  # -1..1, left to right
    v = (y + 0.5) / size * 2 - 1  # -1..1, top to bottom
    r = (u * u + v * v) ** 0.5
    if r > 1.0:
        return None
    if r > 0.86:
        return EDGE
    # Arrow: a shaft and a head pointing down.
    if abs(u) < 0.14 and -0.62 < v < 0.12:
        return WHITE
    if 0.0 <= v < 0.42 and abs(u) < (0.42 - v) * 1.05:
        return WHITE
    # Tray under the arrow.
    if 0.5 < v < 0.62 and abs(u) < 0.5:
        return WHITE
    return BLUE


def ico_image(size):
    """BITMAPINFOHEADER, bottom-up 24-bit pixels and a 1-bit transparency mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 24, 0, 0, 0, 0, 0, 0)
    row_bytes = (size * 3 + 3) & ~3
    mask_row_bytes = ((size + 31) // 32) * 4
    colours = bytearray()
    mask = bytearray()
    for y in reversed(range(size)):
        row = bytearray()
        bits = bytearray(mask_row_bytes)
        for x in range(size):
            c = pixel(x, y, size)
            if c is None:
                bits[x // 8] |= 0x80 >> (x % 8)
                c = (0, 0, 0)
            row += bytes((c[2], c[1], c[0]))
        row += bytes(row_bytes - len(row))
        colours += row
        mask += bits
    return header + bytes(colours) + bytes(mask)


def write_ico(path, sizes):
    images = [ico_image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 24, len(data), offset)
        offset += len(data)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))


def write_png(path, size):
    raw = bytearray()
    for y in range(size):
        raw.append(0)
        for x in range(size):
            c = pixel(x, y, size)
            raw += bytes((0, 0, 0, 0)) if c is None else bytes((*c, 255))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    write_ico(os.path.join(HERE, "updater.ico"), [32, 16])
    write_png(os.path.join(HERE, "Updater.png"), 48)
