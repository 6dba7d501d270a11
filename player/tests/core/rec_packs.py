#!/usr/bin/env python3
"""Lists the video packs of a recording file, written from the byte layout
of the recording format alone: a 64-byte head, then packs one after another.
Prints one line per video pack: "<file offset> <frame number> <key 1|0>".
"""
import struct
import sys


def main(path):
    data = open(path, "rb").read()
    if data[:8] != b"TORVAQLD":
        sys.exit("not a recording")
    head_len = 24 if struct.unpack_from("<I", data, 60)[0] == 0x34333231 else 16
    pos = 64
    while pos + 8 <= len(data):
        tag = data[pos:pos + 4]
        if tag == b"00dc":
            frame, length = struct.unpack_from("<II", data, pos + 8)
            control = data[pos + head_len] if pos + head_len < len(data) else 0xFF
            key = 0 if control & 0x02 else 1
            print(pos, frame, key)
            pos += head_len + length
        elif tag == b"00db":
            (length,) = struct.unpack_from("<I", data, pos + 4)
            pos += 8 + length
        else:
            pos += 1


if __name__ == "__main__":
    main(sys.argv[1])
