#!/usr/bin/env python3
"""Draws the application icon, TAVO.ico: a round sensor patch with a thermometer, 32 and 48 pixels.
For the desktop's icon theme it also writes PNG images of the common sizes and the same shapes as
SVG, the scalable source.

Run by the build (the icon is generated, not stored):
    make_icon.py OUTPUT.ico [--png-dir DIR --png-name NAME] [--svg FILE]
The PNG images are DIR/NAME-SIZE.png.
"""
import argparse
import math
import struct
import zlib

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


PNG_SIZES = [16, 22, 24, 32, 48, 64, 128, 256]
SUPERSAMPLE = 3  # samples per pixel and axis: the larger images get smooth edges


def png(size):
    """A PNG image (RGBA, 8 bits) of the icon, each pixel the mean of SUPERSAMPLE² samples."""
    n = SUPERSAMPLE
    raw = bytearray()
    for y in range(size):
        raw.append(0)  # filter type: none
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    # pixel() samples the centre of a cell; a grid n times finer gives sub-samples.
                    r, g, b, a = pixel(x * n + sx, y * n + sy, size * n)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / (n * n)
            if acc[3] == 0:
                raw += bytes(4)
            else:
                raw += bytes((round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(alpha)))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")


def svg():
    """The shapes pixel() draws, on the 32-unit grid it is defined on."""
    hexcolour = lambda c: "#%02x%02x%02x" % c  # noqa: E731
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 32 32">
  <circle cx="16" cy="16" r="15.5" fill="{hexcolour(TEAL)}"/>
  <rect x="13.8" y="6" width="4.4" height="15" fill="{hexcolour(WHITE)}"/>
  <circle cx="16" cy="22.5" r="4.2" fill="{hexcolour(WHITE)}"/>
  <rect x="14.8" y="12" width="2.4" height="9" fill="{hexcolour(RED)}"/>
  <circle cx="16" cy="22.5" r="2.9" fill="{hexcolour(RED)}"/>
</svg>
"""


def main():
    parser = argparse.ArgumentParser(description="Draws the application icon.")
    parser.add_argument("ico")
    parser.add_argument("--png-dir")
    parser.add_argument("--png-name", default="icon")
    parser.add_argument("--svg")
    args = parser.parse_args()
    if args.png_dir:
        for size in PNG_SIZES:
            with open(f"{args.png_dir}/{args.png_name}-{size}.png", "wb") as f:
                f.write(png(size))
    if args.svg:
        with open(args.svg, "w", encoding="utf-8") as f:
            f.write(svg())
    sizes = [32, 48]
    images = [bitmap(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, image in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    out += b"".join(images)
    with open(args.ico, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
