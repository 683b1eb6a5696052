#!/usr/bin/env python3
"""Draws the Updater's icon: a white arrow pointing down into a tray on a blue disc.

Writes updater.ico (32x32 and 16x16, 24 bits per pixel) and Updater.png (48x48, for the Linux
window). Run from anywhere: python3 updater/make_icon.py
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cmake"))
from icon_files import write_ico, write_png  # noqa: E402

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


if __name__ == "__main__":
    write_ico(os.path.join(HERE, "updater.ico"), pixel, [32, 16])
    write_png(os.path.join(HERE, "Updater.png"), pixel, 48)
