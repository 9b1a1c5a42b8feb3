#!/usr/bin/env python3
"""Draws the factory_reset icon and writes resources/factory_reset.ico.

A teal rounded square with a white anticlockwise "reset" arrow, rendered from
signed distance functions with one-pixel anti-aliasing. Six images: 16, 24 and
32 px as 32-bit DIBs (read by every icon loader), 48, 64 and 256 px as PNG
(the file stays small). Only the standard library is used and no clock, random
source or environment value is read, so each run writes the same bytes; the
PNG data relies on zlib's deflate, whose output is stable across releases.

Usage: python3 resources/gen_icon.py [OUTPUT]   (default: factory_reset.ico
beside this script)
"""

import math
import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 256)
PNG_MIN_SIZE = 48

# Background: a vertical teal gradient, lighter at the top.
TOP = (56, 150, 168)
BOTTOM = (30, 104, 126)
WHITE = (255, 255, 255)

SQRT3_2 = math.sqrt(3.0) / 2.0
# The arrowhead rises above the ring, so the glyph sits a little low to look centred.
CENTRE_Y = 0.54


def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


def rounded_square_sdf(x, y, half, radius):
    qx = abs(x) - (half - radius)
    qy = abs(y) - (half - radius)
    ox = max(qx, 0.0)
    oy = max(qy, 0.0)
    return math.sqrt(ox * ox + oy * oy) + min(max(qx, qy), 0.0) - radius


def arrow_sdf(x, y, stroke):
    """Distance to the reset arrow; (x, y) relative to the circle centre, y up.

    The ring is open between 90 degrees (top) and 150 degrees; the arrowhead
    sits on the top end and points left, into the opening (anticlockwise).
    """
    radius = 0.25
    ring = abs(math.sqrt(x * x + y * y) - radius) - stroke / 2.0
    # Opening: x <= 0 and left of the 150-degree ray (normal (1/2, sqrt3/2)).
    opening = max(x, -(0.5 * x + SQRT3_2 * y))
    arc = max(ring, -opening)
    # Arrowhead: base on the vertical line x = 0, centred on the ring at the
    # top, tip `length` to the left.
    half_base = 0.15
    length = 0.17
    hx = x
    hy = y - radius
    # Edges from the tip (-length, 0) to (0, +-half_base); outward normals.
    norm = math.sqrt(half_base * half_base + length * length)
    nx = -half_base / norm
    ny = length / norm
    edge_upper = nx * (hx + length) + ny * hy
    edge_lower = nx * (hx + length) - ny * hy
    head = max(hx, edge_upper, edge_lower)
    return min(arc, head)


def render(size):
    """Straight-alpha RGBA rows, top row first."""
    px = 1.0 / size
    # Small icons fill the square and get a bolder stroke so the arrow stays legible.
    half = 0.5 - (0.0 if size < 32 else 0.03)
    corner = 0.2
    stroke = max(0.095, 1.7 * px)
    rows = []
    for j in range(size):
        row = bytearray()
        v = (j + 0.5) * px
        t = v
        base = tuple(TOP[k] + (BOTTOM[k] - TOP[k]) * t for k in range(3))
        for i in range(size):
            u = (i + 0.5) * px
            bg = clamp01(0.5 - rounded_square_sdf(u - 0.5, v - 0.5, half, corner) / px)
            if bg <= 0.0:
                row += b"\0\0\0\0"
                continue
            fg = clamp01(0.5 - arrow_sdf(u - 0.5, CENTRE_Y - v, stroke) / px)
            for k in range(3):
                row.append(int(round(base[k] + (WHITE[k] - base[k]) * fg)))
            row.append(int(round(255.0 * bg)))
        rows.append(bytes(row))
    return rows


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def filter_rows(rows, ftype):
    out = bytearray()
    prev = bytes(len(rows[0]))
    for row in rows:
        out.append(ftype)
        if ftype == 0:
            out += row
        else:
            for n, cur in enumerate(row):
                a = row[n - 4] if n >= 4 else 0
                b = prev[n]
                c = prev[n - 4] if n >= 4 else 0
                if ftype == 1:
                    pred = a
                elif ftype == 2:
                    pred = b
                elif ftype == 3:
                    pred = (a + b) // 2
                else:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
                out.append((cur - pred) & 0xFF)
        prev = row
    return bytes(out)


def encode_png(size, rows):
    # The smallest of the five uniform filter choices; ties go to the lower type.
    best = min((zlib.compress(filter_rows(rows, f), 9) for f in range(5)), key=len)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr)
            + png_chunk(b"IDAT", best) + png_chunk(b"IEND", b""))


def encode_dib(size, rows):
    # BITMAPINFOHEADER with doubled height (colour + AND mask), rows bottom-up, BGRA.
    mask_stride = ((size + 31) // 32) * 4
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for i in range(size):
            r, g, b, a = row[4 * i:4 * i + 4]
            pixels += bytes((b, g, r, a))
            if a == 0:
                bits[i // 8] |= 0x80 >> (i % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask)


def build_ico():
    images = []
    for size in SIZES:
        rows = render(size)
        data = encode_png(size, rows) if size >= PNG_MIN_SIZE else encode_dib(size, rows)
        images.append((size, data))
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    return bytes(out)


def main(argv):
    target = argv[1] if len(argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "factory_reset.ico")
    data = build_ico()
    with open(target, "wb") as f:
        f.write(data)
    print(f"{target}: {len(data)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
