#!/usr/bin/env python3
"""Draws the application icon, TAVO.ico: a round sensor patch with a thermometer, 32 and 48 pixels.

Run by the build (the icon is generated, not stored): make_icon.py OUTPUT
"""
import math
import struct
import sys

TEAL = (0x0F, 0x76, 0x6E)
WHITE = (0xFF, 0xFF, 0xFF)
RED = (0xDC, 0x26, 0x26)


def pixel(x, y, size):
    """RGBA of the pixel whose centre is (x + 0.5, y + 0.5); y grows downwards."""
    s = size / 32.0
    cx = cy = size / 2.0
    px, py = x + 0.5, y + 0.5
    r = math.hypot(px - cx, py - cy)
    if r > 15.5 * s:
        return (0, 0, 0, 0)
    colour = TEAL
    # The thermometer: a stem and a bulb, white, the bulb and the lower stem red inside.
    stem_half = 2.2 * s
    top, bottom = 6.0 * s, 21.0 * s
    bulb_y, bulb_r = 22.5 * s, 4.2 * s
    in_stem = abs(px - cx) <= stem_half and top <= py <= bottom
    in_bulb = math.hypot(px - cx, py - bulb_y) <= bulb_r
    if in_stem or in_bulb:
        colour = WHITE
        if (abs(px - cx) <= stem_half - 1.0 * s and 12.0 * s <= py <= bottom) or math.hypot(px - cx, py - bulb_y) <= bulb_r - 1.3 * s:
            colour = RED
    return colour + (0xFF,)


def bitmap(size):
    rows = []
    for y in reversed(range(size)):  # bottom-up
        row = b""
        for x in range(size):
            r, g, b, a = pixel(x, y, size)
            row += bytes((b, g, r, a))
        rows.append(row)
    mask_row = b"\x00" * (((size + 31) // 32) * 4)  # the alpha channel decides; the mask is empty
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + b"".join(rows) + mask_row * size


def main():
    sizes = [32, 48]
    images = [bitmap(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, image in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
