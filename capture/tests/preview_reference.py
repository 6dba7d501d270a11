#!/usr/bin/env python3
"""Reference model of a preview picture made from a DSP's full picture (720
wide planar 4:2:2: Y rows of 720 bytes, then U and V rows of 360) on a DSP
without a D1 partner, as packed UYVY bytes on standard output.

Rows: with filter mode 0, row 0 and the last row are taken alone and every
other row r is the rounded average ((a + b + 1) >> 1) of rows r and r + 1;
with mode 1, even rows and the last row alone and each odd row the average
of the rows above and below. Columns 0..703 of each row. The levels stay as
the DSP delivered them. Packed: U, Y0, V, Y1 per pixel pair.

"full": the 704 x LINES picture. "scaled": reduced to B = WIDTH & ~3
columns and H = HEIGHT rounded up to even rows (at most LINES) by the
tables: luma column (704 i + B/2) / B - 1 for i = 1..B, chroma column
(352 i + n/2) / n - 1 for i = 1..n with n = B/2, row (LINES i + H/2) / H - 1
for i = 1..H; pair k takes U and V of chroma column k and the luma of
columns 2k and 2k + 1.

usage: preview_reference.py SOURCE LINES MODE full|scaled [WIDTH HEIGHT]
"""
import sys

import numpy as np


def main():
    source, lines, mode, kind = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    raw = np.fromfile(source, dtype=np.uint8)
    y = raw[:720 * 576].reshape(576, 720)[:lines].astype(np.int32)
    u = raw[720 * 576:720 * 576 * 3 // 2].reshape(576, 360)[:lines].astype(np.int32)
    v = raw[720 * 576 * 3 // 2:720 * 576 * 2].reshape(576, 360)[:lines].astype(np.int32)

    def filtered(plane):
        out = plane.copy()
        for r in range(lines):
            if mode == 0:
                if r == 0 or r == lines - 1:
                    continue
                out[r] = (plane[r] + plane[r + 1] + 1) >> 1
            else:
                if r % 2 == 0 or r == lines - 1:
                    continue
                out[r] = (plane[r - 1] + plane[r + 1] + 1) >> 1
        return out

    fy, fu, fv = filtered(y)[:, :704], filtered(u)[:, :352], filtered(v)[:, :352]
    if kind == "full":
        cols = list(range(704))
        chroma_cols = list(range(352))
        rows = list(range(lines))
    else:
        width, height = int(sys.argv[5]), int(sys.argv[6])
        b = width & ~3
        h = min((height + 1) & ~1, lines)
        n = b // 2
        cols = [(704 * i + b // 2) // b - 1 for i in range(1, b + 1)]
        chroma_cols = [(352 * i + n // 2) // n - 1 for i in range(1, n + 1)]
        rows = [(lines * i + h // 2) // h - 1 for i in range(1, h + 1)]
    out = np.zeros((len(rows), len(chroma_cols), 4), dtype=np.uint8)
    for i, r in enumerate(rows):
        out[i, :, 0] = fu[r, chroma_cols]
        out[i, :, 1] = fy[r, cols[0::2]]
        out[i, :, 2] = fv[r, chroma_cols]
        out[i, :, 3] = fy[r, cols[1::2]]
    sys.stdout.buffer.write(out.tobytes())


if __name__ == "__main__":
    main()
