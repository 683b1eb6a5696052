#!/usr/bin/env python3
"""Draws Start's icon and writes it as a Windows icon (32x32 and 16x16, 24 bits per pixel) and
as a PNG for the Linux desktop file.

usage: make_icon.py OUT.ico OUT.png
"""
import struct
import sys
import zlib


def pixel(x, y, size):
    """A light play triangle on a round dark-blue badge, on a white square."""
    c = (size - 1) / 2.0
    dx, dy = (x - c) / (size / 2.0), (y - c) / (size / 2.0)
    if dx * dx + dy * dy > 0.96:
        return (255, 255, 255)
    # Triangle pointing right: left edge at -0.35, tip at 0.5.
    if -0.35 <= dx <= 0.5 and abs(dy) <= (0.5 - dx) * 0.62:
        return (250, 210, 60)
    return (30, 60, 140)


def rows(size):
    return [[pixel(x, y, size) for x in range(size)] for y in range(size)]


def bmp_image(size):
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 24, 0, 0, 0, 0, 0, 0)
    stride = (size * 3 + 3) & ~3
    xor = b''
    for row in reversed(rows(size)):  # bottom-up
        line = b''.join(bytes((b, g, r)) for (r, g, b) in row)
        xor += line + b'\0' * (stride - len(line))
    mask_stride = ((size + 31) // 32) * 4
    and_mask = b'\0' * (mask_stride * size)  # every pixel opaque
    return header + xor + and_mask


def ico(sizes):
    images = [bmp_image(s) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', s, s, 0, 0, 1, 24, len(data), offset)
        offset += len(data)
    return out + b''.join(images)


def png(size):
    raw = b''.join(b'\0' + b''.join(bytes(p) for p in row) for row in rows(size))

    def chunk(kind, data):
        return (struct.pack('>I', len(data)) + kind + data +
                struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b'\x89PNG\r\n\x1a\n' +
            chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


if __name__ == '__main__':
    with open(sys.argv[1], 'wb') as f:
        f.write(ico([32, 16]))
    with open(sys.argv[2], 'wb') as f:
        f.write(png(48))
