#!/usr/bin/env python3
"""Reads the control's picture settings (the registry value `Preview`, 49
TPreviewInfo records of 76 bytes) out of a registry database and checks each
record against its byte table.

Usage: read_preview.py DATABASE OUT
Writes one line per stored record to OUT:
  record <i> bright=<n> contrast=<n> saturation=<n> hue=<n> caption=<hex cp936> idle=<0|1>
Exits 1 when the value breaks its table: not binary, longer than 49 records,
no whole number of records, a reserved field away from its stored default,
a caption length beyond its field or bytes after it not zero.
"""
import sqlite3
import struct
import sys

from registry_db import Reader

# u32 Bright, Contrast, Saturation, Hue; string[20] Caption; byte reserved
# (0); 16 reserved bytes (0); two reserved bytes (1, 1); byte ShowIdlePicture;
# byte reserved (0); u32 reserved 7, 1, 8, 23; two reserved bytes (0).
RECORD = struct.Struct("<IIII21sB16sBBBBIIII2s")
assert RECORD.size == 76

def main(db_path, out_path):
    reader = Reader(sqlite3.connect(db_path))
    problems = reader.problems
    data = reader.value("SOFTWARE\\CNKPE\\Preview", "Preview")
    lines = []
    if data is None:
        lines.append("missing Preview")
        data = b""
    if len(data) > 49 * RECORD.size:
        problems.append(f"Preview: {len(data)} bytes, more than 49 records")
    if len(data) % RECORD.size:
        problems.append(f"Preview: {len(data)} bytes is no whole number of records")
    for i in range(min(len(data) // RECORD.size, 49)):
        (bright, contrast, saturation, hue, caption, r37, r38, r54, r55, idle, r57, r58, r62, r66, r70,
         r74) = RECORD.unpack_from(data, i * RECORD.size)
        what = f"record {i}"
        n = caption[0]
        if n > 20:
            problems.append(f"{what}: caption length {n} beyond its field")
            n = 20
        if any(caption[1 + n:]):
            problems.append(f"{what}: bytes after the caption are not zero")
        if (r37, r38, r54, r55, r57, r58, r62, r66, r70, r74) != (0, bytes(16), 1, 1, 0, 7, 1, 8, 23, bytes(2)):
            problems.append(f"{what}: reserved fields away from their defaults")
        lines.append("record %d bright=%d contrast=%d saturation=%d hue=%d caption=%s idle=%d" % (
            i, bright, contrast, saturation, hue, caption[1:1 + n].hex(), idle))
    return reader.finish(out_path, lines)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
