"""Writes a picture as a Windows icon (24 bits per pixel, with a transparency mask) and as a PNG.

A picture is a function pixel(x, y, size) giving an (r, g, b) colour, or None where the picture
is transparent. Used by the programs' make_icon.py scripts.
"""
import struct
import zlib


def _ico_image(pixel, size):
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


def write_ico(path, pixel, sizes):
    images = [_ico_image(pixel, s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 24, len(data), offset)
        offset += len(data)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))


def write_png(path, pixel, size):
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
