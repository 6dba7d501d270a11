#!/usr/bin/env python3
"""The play windows' rectangles of the replay window, computed from the
layout rules on their own: argv = left top right bottom; for n = 1 to 16,
one line "n left top right bottom" per rectangle."""
import sys



def layout(left, top, right, bottom, n):
    k = 1 if n == 1 else 2 if n <= 4 else 3 if n <= 9 else 4
    w, h = (right - left) // k, (bottom - top) // k


    def cell(c):
        r, col = divmod(c, k)
        return [left + col * w, top + r * h,
                right if col == k - 1 else left + (col + 1) * w,
                bottom if r == k - 1 else top + (r + 1) * h]


    def cover(*cs):
        rs = [cell(c) for c in cs]
        return [min(r[0] for r in rs), min(r[1] for r in rs), max(r[2] for r in rs), max(r[3] for r in rs)]


    if n in (5, 6):
        rects = [cover(0, 1, 3, 4)] + [cell(c) for c in (2, 5, 6, 7, 8)]
    elif n == 10:
        rects = [cover(0, 1, 4, 5), cover(2, 3, 6, 7)] + [cell(c) for c in range(8, 16)]
    elif n == 11:
        c5 = cell(5)
        x, y = c5[0] + (c5[2] - c5[0]) // 2, c5[1] + (c5[3] - c5[1]) // 2
        block = cover(0, 1, 2, 4, 5, 6, 8, 9, 10)
        rects = [[block[0], block[1], x, y], [x, block[1], block[2], y],
                 [block[0], y, x, block[3]], [x, y, block[2], block[3]]] + [cell(c) for c in (3, 7, 11, 12, 13, 14, 15)]
    elif n in (12, 13):
        rects = [cell(c) for c in range(5)] + [cover(5, 6, 9, 10)] + [cell(c) for c in (7, 8, 11, 12, 13, 14, 15)]
    else:
        rects = [cell(c) for c in range(k * k)]
    for r in rects[:n]:
        print(n, r[0], r[1], r[2], r[3] - 1)


left, top, right, bottom = map(int, sys.argv[1:5])
for count in range(1, 17):
    layout(left, top, right, bottom, count)
