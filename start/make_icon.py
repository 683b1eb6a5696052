#!/usr/bin/env python3
"""Draws Start's icon and writes it as a Windows icon (32x32 and 16x16, 24 bits per pixel) and
as a PNG for the Linux desktop file.

usage: make_icon.py OUT.ico OUT.png
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake"))
from icon_files import write_ico, write_png  # noqa: E402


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


if __name__ == '__main__':
    write_ico(sys.argv[1], pixel, [32, 16])
    write_png(sys.argv[2], pixel, 48)
