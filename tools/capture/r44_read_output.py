#!/usr/bin/env python3
"""Reads the capture library's output form and checks every item.

Input: a dump of items as the library's reader handed them out, each as a
little-endian u32 frame type, a u32 length and that many bytes. Output: one
JSON line per item with its decoded fields; the exit status is 1 when an item
breaks the form (the reason is printed to stderr).

Written from the output form's byte tables alone: SystemHeader (64 bytes,
little-endian), VideoPackHead (bit-packed, big-endian 32-bit words),
AudioPackHead (12 bytes, bit-packed) and the motion data.
"""
import json
import struct
import sys

FRAME_I, FRAME_P, FRAME_AUDIO, FRAME_MOTION = 1, 2, 8, 16
FRAME_SYSTEM_HEADER, FRAME_FIRST_I = 128, 512
SUB = 0x100000
VIDEO_TYPES = {FRAME_I, FRAME_P, FRAME_FIRST_I, SUB | FRAME_I, SUB | FRAME_P, SUB | FRAME_FIRST_I}


class BadItem(Exception):
    pass


class Bits:
    """Most significant bit first over big-endian 32-bit words."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def get(self, n):
        v = 0
        for _ in range(n):
            byte = self.pos // 8
            if byte >= len(self.data):
                raise BadItem("head runs past the item")
            v = (v << 1) | ((self.data[byte] >> (7 - self.pos % 8)) & 1)
            self.pos += 1
        return v


def head_length(c):
    if (c + 31) % 32 == 0:
        return (c + 31) // 8
    return (c - ((c + 31) % 32) + 63) // 8


def system_header(data):
    if len(data) != 64:
        raise BadItem("SystemHeader of %d bytes" % len(data))
    tag, mark1, mark2, hl = struct.unpack_from("<8sIII", data, 0)
    if tag != b"ZRNTQLD " or (mark1, mark2, hl) != (1, 2, 20) or any(data[20:]):
        raise BadItem("SystemHeader fields")
    return {"tag": tag.decode()}


def video(ftype, data):
    b = Bits(data)
    tag = bytes(b.get(8) for _ in range(4))
    if tag != b"00dc":
        raise BadItem("video tag %r" % tag)
    f = {"mark1": b.get(2), "mark2": b.get(2), "head_length": b.get(14), "type": b.get(4), "extension": b.get(2)}
    sub = bool(ftype & SUB)
    if f["mark1"] != (3 if sub else 1) or f["mark2"] != 2:
        raise BadItem("marks %d %d" % (f["mark1"], f["mark2"]))
    key = (ftype & ~SUB) in (FRAME_I, FRAME_FIRST_I)
    if f["type"] != (0 if key else 1):
        raise BadItem("type field %d for frame type %#x" % (f["type"], ftype))
    c = 186
    if f["extension"] == 1:
        b.get(64)
        c = 250
    elif f["extension"] != 0:
        raise BadItem("extension flag %d" % f["extension"])
    f["year"] = b.get(8) + 2000
    f["weekday"] = b.get(4)
    f["month"] = b.get(4)
    f["day"] = b.get(5)
    f["hour"] = b.get(5)
    f["minute"] = b.get(6)
    f["second"] = b.get(6)
    f["millisecond"] = b.get(10)
    if not (f["weekday"] <= 6 and 1 <= f["month"] <= 12 and 1 <= f["day"] <= 31 and f["hour"] <= 23
            and f["minute"] <= 59 and f["second"] <= 59 and f["millisecond"] <= 999):
        raise BadItem("time fields")
    f["stamp"] = b.get(32)
    f["frame_num"] = b.get(32)
    f["width"] = b.get(8) * 16
    f["height"] = b.get(8) * 16
    f["item_flag"] = b.get(2)
    items = []
    if f["item_flag"] == 1:
        c += 6
        count = b.get(6)
        if count > 8 or (count and not key):
            raise BadItem("item count %d" % count)
        for _ in range(count):
            it = {"colours": [b.get(8) for _ in range(6)], "mode": b.get(4), "char_size": b.get(4),
                  "x": b.get(10) * 4, "y": b.get(10), "line_width": b.get(8) * 8, "glyph_height": b.get(10),
                  "char_width": b.get(5) * 4, "cell_height": b.get(5) * 4}
            if it["char_width"] == 0:
                raise BadItem("item character width 0")
            n = it["line_width"] // it["char_width"]
            it["codes"] = [b.get(16) for _ in range(n)]
            g = b.get(16)
            it["glyphs"] = bytes(b.get(8) for _ in range(g)).hex()
            c += 120 + 16 * n + 8 * g
            items.append(it)
    elif f["item_flag"] != 0:
        raise BadItem("item flag %d" % f["item_flag"])
    f["items"] = items
    f["length"] = b.get(24)
    if head_length(c) != f["head_length"]:
        raise BadItem("head length %d, fields make %d" % (f["head_length"], head_length(c)))
    if any(data[(b.pos + 7) // 8:f["head_length"]]) or b.pos % 8 and data[b.pos // 8] & (0xFF >> (b.pos % 8)):
        raise BadItem("padding not zero")
    payload = len(data) - f["head_length"]
    if payload < 0 or payload > f["length"]:
        raise BadItem("payload of %d bytes for length %d" % (payload, f["length"]))
    f["cut"] = payload < f["length"]
    f["payload"] = data[f["head_length"]:]
    return f


def audio(data):
    if len(data) < 12:
        raise BadItem("audio item of %d bytes" % len(data))
    b = Bits(data)
    tag = bytes(b.get(8) for _ in range(4))
    f = {"mark1": b.get(4), "mark2": b.get(4), "head_length": b.get(8), "time": b.get(32), "length": b.get(16)}
    if tag != b"00db" or (f["mark1"], f["mark2"], f["head_length"]) != (1, 2, 12):
        raise BadItem("audio head")
    if len(data) - 12 > f["length"]:
        raise BadItem("audio payload longer than its length")
    f["cut"] = len(data) - 12 < f["length"]
    f["payload"] = data[12:]
    return f


def motion(data):
    if len(data) < 16:
        raise BadItem("motion item of %d bytes" % len(data))
    fmt, cols, rows, n = struct.unpack_from("<IIII", data, 0)
    if n != cols * rows or len(data) != 16 + 2 * n:
        raise BadItem("motion grid %d x %d, n %d, %d bytes" % (cols, rows, n, len(data)))
    values = list(struct.unpack_from("<%dH" % n, data, 16))
    if any(v > 100 or 80 < v < 100 for v in values):
        raise BadItem("motion value out of range")
    return {"format": fmt, "columns": cols, "rows": rows, "values": values}


def read_items(blob):
    pos = 0
    while pos < len(blob):
        if len(blob) - pos < 8:
            raise BadItem("truncated item record")
        ftype, length = struct.unpack_from("<II", blob, pos)
        data = blob[pos + 8:pos + 8 + length]
        if len(data) != length:
            raise BadItem("truncated item")
        pos += 8 + length
        if ftype == FRAME_SYSTEM_HEADER:
            f = system_header(data)
        elif ftype in VIDEO_TYPES:
            f = video(ftype, data)
        elif ftype == FRAME_AUDIO:
            f = audio(data)
        elif ftype == FRAME_MOTION:
            f = motion(data)
        else:
            raise BadItem("frame type %#x" % ftype)
        f["frame_type"] = ftype
        yield f


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print("usage: r44_read_output.py [DUMP]   (standard input without DUMP)")
        print(__doc__.strip())
        return 0
    blob = open(sys.argv[1], "rb").read() if len(sys.argv) > 1 else sys.stdin.buffer.read()
    try:
        for f in read_items(blob):
            if "payload" in f:
                f["payload"] = f["payload"].hex()
            print(json.dumps(f, sort_keys=True))
    except BadItem as e:
        print("bad item: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
