#!/usr/bin/env python3
"""Checks a screenshot of the control: its size, and that each given panel
holds a picture (not one flat colour).

Usage: png_panels.py FILE WIDTH HEIGHT X,Y,W,H ...
Reads the PNG itself (8-bit RGB or RGBA, not interlaced: the five row
filters of the PNG format). Exits 0 when every panel shows a picture.
"""
import struct
import sys
import zlib


def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG")
    pos, idat, head = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = head
    if depth != 8 or colour not in (2, 6) or interlace:
        sys.exit(f"{path}: depth {depth} colour type {colour} interlace {interlace} not read here")
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        rows.append(line)
        prev = line
    return width, height, bpp, rows


def main():
    path, want_w, want_h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    width, height, bpp, rows = read_png(path)
    ok = True
    if (width, height) != (want_w, want_h):
        print(f"size {width}x{height}, expected {want_w}x{want_h}")
        ok = False
    for panel in sys.argv[4:]:
        x, y, w, h = map(int, panel.split(","))
        lumas = []
        for yy in range(y, y + h, 4):
            row = rows[yy]
            for xx in range(x, x + w, 4):
                r, g, b = row[xx * bpp:xx * bpp + 3]
                lumas.append((299 * r + 587 * g + 114 * b) // 1000)
        mean = sum(lumas) / len(lumas)
        spread = (sum((v - mean) ** 2 for v in lumas) / len(lumas)) ** 0.5
        distinct = len(set(lumas))
        shows = spread > 8 and distinct > 16
        print(f"panel {panel}: mean {mean:.1f} spread {spread:.1f} levels {distinct} -> "
              f"{'picture' if shows else 'blank'}")
        ok = ok and shows
    sys.exit(0 if ok else 1)


main()
