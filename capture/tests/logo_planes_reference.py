#!/usr/bin/env python3
"""Reference model of the three logo planes a DSP receives: the logo cut
from the caller's planar 4:4:4 picture (rows and planes keep the caller's
length), plane 0 packed to planar 4:2:2 (Y, then U and V of the even
pixels), plane 1 the picture widened to twice its width (odd columns the
rounded mean of their neighbours, the last column repeated), plane 2 the
picture doubled both ways the same way and packed. Writes the three planes
one after another to standard output.

usage: logo_planes_reference.py PLANES_FILE CALLER_WIDTH CALLER_HEIGHT WIDTH HEIGHT
"""
import sys

import numpy as np


def pack(planes):
    y, u, v = planes
    return np.concatenate([y.ravel(), u[:, 0::2].ravel(), v[:, 0::2].ravel()])


def double_across(p):
    a = p.astype(np.uint16)
    nxt = np.concatenate([a[:, 1:], a[:, -1:]], axis=1)
    out = np.empty((p.shape[0], 2 * p.shape[1]), dtype=np.uint16)
    out[:, 0::2] = a
    out[:, 1::2] = (a + nxt + 1) >> 1
    return out.astype(np.uint8)


def main():
    path, cw, ch, w, h = sys.argv[1], *map(int, sys.argv[2:6])
    planes = np.fromfile(path, dtype=np.uint8).reshape(3, ch, cw)[:, :h, :w]
    wide = np.stack([double_across(p) for p in planes])
    both = np.stack([double_across(p.T).T for p in wide])
    out = np.concatenate([pack(planes), wide.ravel(), pack(both)])
    sys.stdout.buffer.write(out.tobytes())


if __name__ == "__main__":
    main()
