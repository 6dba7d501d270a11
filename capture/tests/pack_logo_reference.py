#!/usr/bin/env python3
"""Reference packing of a planar 4:4:4 logo into planar 4:2:2 for the DSP:
the Y plane as it is, then the U and V planes of the even pixels of every
row (width / 2 samples a row). Reads the three planes from a file, writes
the packed bytes to standard output.

usage: pack_logo_reference.py PLANES_FILE WIDTH HEIGHT
"""
import sys

import numpy as np


def main():
    path, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    planes = np.fromfile(path, dtype=np.uint8).reshape(3, height, width)
    y, u, v = planes
    packed = np.concatenate([y.ravel(), u[:, 0::2].ravel(), v[:, 0::2].ravel()])
    sys.stdout.buffer.write(packed.tobytes())


if __name__ == "__main__":
    main()
