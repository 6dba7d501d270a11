#!/usr/bin/env python3
"""Independent reader of recording files, used to check what recwrite writes.

Parses a recording file from its documented layout (64-byte file head, video
packs "00dc" with 16- or 24-byte heads, sound packs "00db" with 8-byte heads,
little-endian numbers), walks the packs from the data offset, prints what it
found as key=value lines and compares them with --expect key=value pairs.
Exit status 0 when every expectation holds, 1 otherwise.
"""
import argparse
import struct
import sys

VIDEO_TAG = b"00dc"
SOUND_TAG = b"00db"
PACK_TIME_FLAG = 0x34333231  # the bytes "1234"


def parse_head(data):
    if len(data) < 64:
        raise ValueError("shorter than the 64-byte file head")
    (data_offset, _reserved, frame_rate, standard, width, height, audio) = struct.unpack_from("<IIIIiiI", data, 8)
    (flag,) = struct.unpack_from("<I", data, 60)
    return {
        "tag": data[0:8].decode("latin-1"),
        "data_offset": data_offset,
        "frame_rate": frame_rate,
        "video_standard": standard,
        "width": width,
        "height": height,
        "audio_type": audio,
        "pack_time": int(flag == PACK_TIME_FLAG),
        "head_zero_fill": int(data[12:16] == bytes(4) and data[36:60] == bytes(24)),
    }


def pack_time_text(raw):
    year, month, dow, day, hour, minute, second, hundredths = raw
    return "%04d-%02d-%02d/%dT%02d:%02d:%02d.%02d" % (2000 + year, month, day, dow, hour, minute, second, hundredths)


def check_video_payload(payload, length, problems, offset):
    """Checks a grey or coded frame's control word against the pack Length."""
    if len(payload) < 8:
        problems.append("video payload at %d shorter than 8 bytes" % offset)
        return None
    (word, quant) = struct.unpack_from("<II", payload, 0)
    if word & 1 != 1:
        problems.append("control word at %d lacks the word-order marker" % offset)
    if word >> 18:
        problems.append("control word at %d has bits above 17 set" % offset)
    return {
        "key": (word >> 1) & 1 == 0,
        "count": word & 0x3FFFC,
        "slack": word - length,
        "quantiser": quant >> 27,
        "grey": (quant >> 16) & 0xFF if quant >> 27 == 0 else None,
        "zero_padded": payload[8:] == bytes(len(payload) - 8),
    }


def walk(data, head):
    """Walks packs from the data offset; bytes that are no pack are garbage."""
    head_len = 24 if head["pack_time"] else 16
    pos = max(head["data_offset"], 64)
    out = {"head_len": head_len, "video": [], "sound": [], "garbage": [], "truncated_tail": 0, "problems": []}
    if head["data_offset"] > 64 and data[64:head["data_offset"]] != bytes(head["data_offset"] - 64):
        out["problems"].append("bytes between the head and the data offset are not zero")
    while pos < len(data):
        tag = data[pos:pos + 4]
        if tag == VIDEO_TAG:
            if pos + head_len > len(data):
                out["truncated_tail"] = len(data) - pos
                break
            stamp, frame_num, length = struct.unpack_from("<III", data, pos + 4)
            end = pos + head_len + length
            if end > len(data):
                out["truncated_tail"] = len(data) - pos
                break
            info = check_video_payload(data[pos + head_len:end], length, out["problems"], pos)
            entry = {"offset": pos, "frame_num": frame_num, "stamp": stamp, "length": length, "frame": info}
            if head_len == 24:
                entry["time"] = pack_time_text(data[pos + 16:pos + 24])
            out["video"].append(entry)
            pos = end
        elif tag == SOUND_TAG:
            (length,) = struct.unpack_from("<I", data, pos + 4)
            end = pos + 8 + length
            if end > len(data):
                out["truncated_tail"] = len(data) - pos
                break
            out["sound"].append({"offset": pos, "length": length})
            pos = end
        else:
            nexts = [i for i in (data.find(VIDEO_TAG, pos), data.find(SOUND_TAG, pos)) if i >= 0]
            end = min(nexts) if nexts else len(data)
            out["garbage"].append((pos, end - pos))
            pos = end
    return out


def summarise(path):
    data = open(path, "rb").read()
    head = parse_head(data)
    packs = walk(data, head)
    video = packs["video"]
    frames = [v["frame"] for v in video if v["frame"]]
    keys = [v for v in video if v["frame"] and v["frame"]["key"]]
    s = dict(head)
    s.update({
        "file_size": len(data),
        "head_len": packs["head_len"],
        "video_packs": len(video),
        "key_frames": len(keys),
        "key_offsets": ",".join(str(v["offset"]) for v in keys),
        "key_frame_nums": ",".join(str(v["frame_num"]) for v in keys),
        "first_video_offset": video[0]["offset"] if video else "",
        "first_frame_num": video[0]["frame_num"] if video else "",
        "last_frame_num": video[-1]["frame_num"] if video else "",
        "frame_nums_consecutive": int(all(b["frame_num"] == a["frame_num"] + 1 for a, b in zip(video, video[1:]))),
        "video_lengths": ",".join(sorted({str(v["length"]) for v in video})),
        "control_slack": ",".join(sorted({str(f["slack"]) for f in frames})),
        "grey_levels": ",".join(sorted({str(f["grey"]) for f in frames if f["grey"] is not None})),
        "zero_padded": int(all(f["zero_padded"] for f in frames if f["grey"] is not None)),
        "first_time": video[0].get("time", "") if video else "",
        "last_time": video[-1].get("time", "") if video else "",
        "sound_packs": len(packs["sound"]),
        "sound_lengths": ",".join(sorted({str(p["length"]) for p in packs["sound"]})),
        "garbage": ",".join("%d:%d" % g for g in packs["garbage"]),
        "truncated_tail": packs["truncated_tail"],
        "problems": "; ".join(packs["problems"]),
    })
    return s


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--expect", action="append", default=[], metavar="KEY=VALUE")
    args = parser.parse_args()
    summary = summarise(args.file)
    for key, value in summary.items():
        print("%s=%s" % (key, value))
    failures = 0
    for expectation in args.expect:
        key, _, want = expectation.partition("=")
        if key not in summary:
            print("MISMATCH %s: no such key" % key, file=sys.stderr)
            failures += 1
        elif str(summary[key]) != want:
            print("MISMATCH %s: found %r, expected %r" % (key, str(summary[key]), want), file=sys.stderr)
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
