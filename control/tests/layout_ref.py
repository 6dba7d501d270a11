#!/usr/bin/env python3
"""Computes the control's split-screen layouts from the layout rules alone and
compares them with the lines a test wrote: "n k" then k rectangles
"left top right bottom" per line (the first n of them), for every n."""
import sys

COUNTS = [1, 4, 6, 9, 10, 11, 13, 16, 19, 22, 25, 27, 30, 33, 36, 40, 43, 46, 49]


def grid(k):
    for g, top in ((1, 1), (2, 4), (3, 9), (4, 16), (5, 25), (6, 36), (7, 49)):
        if k <= top:
            return g
    raise ValueError(k)


def layout(area, n):
    if n < 1 or n > 49:
        return 0, []
    k = min(c for c in COUNTS if c >= n)
    g = grid(k)
    left, top, right, bottom = area
    w, h = (right - left) // g, (bottom - top) // g
    col = lambda c: (left + c * w, right if c == g - 1 else left + (c + 1) * w)
    row = lambda r: (top + r * h, bottom if r == g - 1 else top + (r + 1) * h)
    cell = lambda c, r: (col(c)[0], row(r)[0], col(c)[1], row(r)[1])
    wins = []
    if k == 11:
        mx = col(1)[0] + (col(1)[1] - col(1)[0]) // 2
        my = row(1)[0] + (row(1)[1] - row(1)[0]) // 2
        wins += [(left, top, mx, my), (mx, top, col(3)[0], my),
                 (left, my, mx, row(3)[0]), (mx, my, col(3)[0], row(3)[0])]
        wins += [cell(3, 0), cell(3, 1), cell(3, 2)]
        wins += [cell(c, 3) for c in range(4)]
    else:
        big = (g * g - k) // 3
        for j in range(big):
            wins.append((col(2 * j)[0], row(0)[0], col(2 * j + 1)[1], row(1)[1]))
        for r in range(g):
            for c in range(2 * big if r < 2 else 0, g):
                wins.append(cell(c, r))
    assert len(wins) == k, (k, len(wins))
    return k, [(a, b, c - 1, d - 1) for a, b, c, d in wins[:n]]


def main(path, area):
    lines = open(path).read().split("\n")
    i, errors = 0, 0
    while i < len(lines) and lines[i]:
        n, k = map(int, lines[i].split())
        got = [tuple(map(int, lines[i + 1 + j].split())) for j in range(n if k else 0)]
        i += 1 + len(got)
        want_k, want = layout(area, n)
        if (k, got) != (want_k, want):
            print(f"layout for {n}: got {k} {got}, want {want_k} {want}")
            errors += 1
    return 1 if errors or i == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], tuple(map(int, sys.argv[2:6]))))
