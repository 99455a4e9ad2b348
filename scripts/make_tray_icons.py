#!/usr/bin/env python3
"""Draws the ten tray images into icons/tray/: idle, listening, processing, attention and paused,
each in black (for light panels) and white (for dark panels). 44 x 44 RGBA PNG, one colour on a
transparent background, anti-aliased by 8 x 8 supersampling. Only the standard library is used,
and the output is byte-for-byte the same on every run."""
import math
import os
import struct
import sys
import zlib

SIZE = 44
SUB = 8  # samples per pixel along each axis

# The microphone, in pixel coordinates of the 44 x 44 square.
CAPSULE = (16.0, 3.5, 28.0, 26.5)  # left, top, right, bottom of the capsule's outer edge
CAPSULE_STROKE = 2.6
BAR_LEFT, BAR_RIGHT = 19.6, 24.4
BAR_BOTTOM = 23.0
BAR_TOP_SHORT, BAR_TOP_TALL = 19.0, 7.0
HOLDER_CENTRE, HOLDER_RADIUS, HOLDER_TOP = (22.0, 20.0), 11.0, 15.0
STROKE = 2.6
STAND = ((22.0, 31.0), (22.0, 37.5))
BASE = ((15.0, 38.5), (29.0, 38.5))


def segment_distance(px, py, a, b):
    (ax, ay), (bx, by) = a, b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def rounded_box_distance(px, py, box, radius):
    """Signed distance to a rounded rectangle (negative inside)."""
    left, top, right, bottom = box
    cx, cy = (left + right) / 2, (top + bottom) / 2
    hx, hy = (right - left) / 2 - radius, (bottom - top) / 2 - radius
    qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def in_rect(px, py, left, top, right, bottom):
    return left <= px <= right and top <= py <= bottom


def microphone(px, py, bar_top):
    left, top, right, bottom = CAPSULE
    radius = (right - left) / 2
    if abs(rounded_box_distance(px, py, CAPSULE, radius) + CAPSULE_STROKE / 2) <= CAPSULE_STROKE / 2:
        return True
    if in_rect(px, py, BAR_LEFT, bar_top, BAR_RIGHT, BAR_BOTTOM):
        return True
    # The U-shaped holder: two short uprights joined by the lower half of a circle.
    cx, cy = HOLDER_CENTRE
    for x in (cx - HOLDER_RADIUS, cx + HOLDER_RADIUS):
        if segment_distance(px, py, (x, HOLDER_TOP), (x, cy)) <= STROKE / 2:
            return True
    if py >= cy and abs(math.hypot(px - cx, py - cy) - HOLDER_RADIUS) <= STROKE / 2:
        return True
    return (segment_distance(px, py, *STAND) <= STROKE / 2
            or segment_distance(px, py, *BASE) <= STROKE / 2)


def idle(px, py):
    return microphone(px, py, BAR_TOP_SHORT)


def listening(px, py):
    return microphone(px, py, BAR_TOP_TALL)


def processing(px, py):
    dots = any(in_rect(px, py, 36.0, top, 40.5, top + 4.5) for top in (3.0, 10.0, 17.0))
    return idle(px, py) or dots


def attention(px, py):
    return idle(px, py) or in_rect(px, py, 33.0, 1.0, 43.0, 11.0)


def paused(px, py):
    return idle(px, py) or segment_distance(px, py, (4.0, 4.0), (40.0, 40.0)) <= 1.8


SHAPES = {"idle": idle, "listening": listening, "processing": processing,
          "attention": attention, "paused": paused}
COLOURS = {"black": (0, 0, 0), "white": (255, 255, 255)}


def coverage(shape):
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            hits = sum(shape(x + (i + 0.5) / SUB, y + (j + 0.5) / SUB)
                       for j in range(SUB) for i in range(SUB))
            row.append(round(255 * hits / (SUB * SUB)))
        rows.append(row)
    return rows


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filtered(raw, prev, kind):
    out = bytearray()
    for i, v in enumerate(raw):
        a = raw[i - 4] if i >= 4 else 0
        b = prev[i]
        c = prev[i - 4] if i >= 4 else 0
        pred = (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]
        out.append((v - pred) & 0xFF)
    return bytes(out)


def png(rows, colour):
    r, g, b = colour
    prev = bytes(SIZE * 4)
    data = bytearray()
    for alpha_row in rows:
        raw = bytes(v for a in alpha_row for v in (r, g, b, a))
        # The filter with the smallest sum of magnitudes, as the PNG specification suggests.
        best = min(range(5), key=lambda k: sum(min(v, 256 - v) for v in filtered(raw, prev, k)))
        data.append(best)
        data += filtered(raw, prev, best)
        prev = raw

    def chunk(tag, body):
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(data), 9)) + chunk(b"IEND", b""))


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "icons", "tray")
    os.makedirs(out_dir, exist_ok=True)
    for name, shape in SHAPES.items():
        rows = coverage(shape)
        for colour_name, colour in COLOURS.items():
            body = png(rows, colour)
            if len(body) >= 1024:
                sys.exit("%s-%s.png is %d bytes, over the 1 KB limit" % (name, colour_name, len(body)))
            with open(os.path.join(out_dir, "%s-%s.png" % (name, colour_name)), "wb") as f:
                f.write(body)
            print("%s-%s.png %d bytes" % (name, colour_name, len(body)))


if __name__ == "__main__":
    main()
