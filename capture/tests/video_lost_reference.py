#!/usr/bin/env python3
"""Reference model of a full grab (704 x LINES packed UYVY) of a uniform
picture with the 256 x 64 video-lost picture drawn over it at (224, Y) in D1
pixels: pixels of the video-lost picture equal to black (Y 16, U and V 128)
are its key and leave the picture; of each pixel pair the left pixel gives
U, Y0 and V (chroma of the even pixel), the right one Y1. Writes the picture
to standard output.

usage: video_lost_reference.py PLANES_FILE LINES Y_POS BACK_Y BACK_U BACK_V
"""
import sys

import numpy as np


def main():
    planes_file, lines, ypos, by, bu, bv = sys.argv[1], *map(int, sys.argv[2:7])
    w, h, x0 = 256, 64, 224
    planes = np.fromfile(planes_file, dtype=np.uint8).reshape(3, h, w)
    y, u, v = planes
    shown = ~((y == 16) & (u == 128) & (v == 128))
    out = np.zeros((lines, 352, 4), dtype=np.uint8)
    out[:, :, 0], out[:, :, 1], out[:, :, 2], out[:, :, 3] = bu, by, bv, by
    region = out[ypos:ypos + h, x0 // 2:(x0 + w) // 2]
    left, right = shown[:, 0::2], shown[:, 1::2]
    region[:, :, 0] = np.where(left, u[:, 0::2], region[:, :, 0])
    region[:, :, 1] = np.where(left, y[:, 0::2], region[:, :, 1])
    region[:, :, 2] = np.where(left, v[:, 0::2], region[:, :, 2])
    region[:, :, 3] = np.where(right, y[:, 1::2], region[:, :, 3])
    sys.stdout.buffer.write(out.tobytes())


if __name__ == "__main__":
    main()
