#!/usr/bin/env python3
"""Turns the capture library's output into a recording file.

This is the recording server's job (outside the system); the tests and the
demo use it to play what the library handed out. Input: an item dump as
r44_read_output.py reads it (u32 frame type, u32 length, the item). The
main-stream video frames become the recording's video packs, in order; the
sound items its sound packs. The picture size and standard come from the
first video head. The file is written by recwrite.

usage: r44_to_recording.py DUMP OUT.MPG --recwrite PATH [--audio N]
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import r44_read_output as reader  # noqa: E402

MAIN_VIDEO = {reader.FRAME_I, reader.FRAME_P, reader.FRAME_FIRST_I}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dump")
    ap.add_argument("out")
    ap.add_argument("--recwrite", required=True)
    ap.add_argument("--audio", type=int, default=1, help="audio type of the file head when sound is present")
    args = ap.parse_args()
    blob = open(args.dump, "rb").read()
    frames, sounds, size = [], [], None
    try:
        for item in reader.read_items(blob):
            t = item["frame_type"]
            if t in MAIN_VIDEO:
                if item["cut"]:
                    raise reader.BadItem("a cut frame cannot be recorded")
                if not frames and t not in (reader.FRAME_I, reader.FRAME_FIRST_I):
                    continue  # a recording starts at a key frame
                frames.append(item["payload"])
                size = size or (item["width"], item["height"])
            elif t == reader.FRAME_AUDIO and frames:
                sounds.append(item["payload"])
    except reader.BadItem as e:
        print("r44_to_recording: bad item: %s" % e, file=sys.stderr)
        return 1
    if not frames:
        print("r44_to_recording: no key frame", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        frame_list = os.path.join(tmp, "video.frames")
        with open(frame_list, "wb") as f:
            for fr in frames:
                f.write(struct.pack("<I", len(fr)))
                f.write(fr)
        width, height = size
        cmd = [args.recwrite, args.out, "--video-from", frame_list, "--width", str(width), "--height", str(height)]
        if height in (480, 240):
            cmd.append("--ntsc")
        if sounds:
            lengths = {len(s) for s in sounds}
            if len(lengths) != 1:
                print("r44_to_recording: sound packs of different lengths", file=sys.stderr)
                return 1
            every = max(1, round(len(frames) / len(sounds)))
            sound_file = os.path.join(tmp, "sound.bin")
            with open(sound_file, "wb") as f:
                for s in sounds:
                    f.write(s)
            cmd += ["--audio", str(args.audio), "--sound-every", str(every), "--sound-bytes", str(lengths.pop()),
                    "--sound-from", sound_file]
        r = subprocess.run(cmd)
        return r.returncode


if __name__ == "__main__":
    sys.exit(main())
