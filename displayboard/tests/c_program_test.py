"""Real pictures through the C interface onto the simulated outputs.

ffmpeg's testsrc2 frames at 704x576, 720x576 and 352x288 are put on the
outputs of a simulated two-board machine by a plain C program
(put_pictures) as I420, YUYV and UYVY. What each output shows must equal
ffmpeg's I420 frames byte for byte, and for the packed inputs a numpy form
of the row-pair conversion, and come close to ffmpeg's own conversion.
Usage: c_program_test.py PUT_PICTURES IMAGE_WRITER
"""
import glob
import os
import subprocess
import sys
import tempfile

import numpy as np

put_pictures, image_writer = sys.argv[1:3]
# Two boards, the second behind a bridge; the driver is told of both.
STATION = """machine ram=96M buses=2
board bus=0 device=4 vector=11 sdram=0xC0000000:4M mmio=0xD0000000:2M
board bus=1 device=5 vector=10 sdram=0xC1000000:4M mmio=0xD1000000:2M bridge=dec access=0x10000
registry key=\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Varnholt\\Parameters name=ZRDecDspCount dword=2
"""
FRAMES = 3


def ffmpeg_frames(path, size, pix_fmt):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25",
                    "-frames:v", str(FRAMES), "-pix_fmt", pix_fmt, "-f", "rawvideo", path], check=True)
    return open(path, "rb").read()


def row_pairs(packed, w, h, luma_first):
    """The conversion as a numpy program: luma copied, chroma (upper + lower) >> 1."""
    p = np.frombuffer(packed, np.uint8).reshape(h, w * 2)
    luma = p[:, 0::2] if luma_first else p[:, 1::2]
    chroma = (p[:, 1::2] if luma_first else p[:, 0::2]).astype(np.uint16)
    avg = ((chroma[0::2] + chroma[1::2]) >> 1).astype(np.uint8)
    return luma.tobytes() + avg[:, 0::2].tobytes() + avg[:, 1::2].tobytes()


def psnr(a, b):
    x = np.frombuffer(a, np.uint8).astype(np.float64)
    y = np.frombuffer(b, np.uint8).astype(np.float64)
    mse = np.mean((x - y) ** 2)
    return 99.0 if mse == 0 else 10 * np.log10(255 ** 2 / mse)


def shown(folder, output):
    files = sorted(glob.glob(os.path.join(folder, f"output{output}-*.yuv")))
    return [open(f, "rb").read() for f in files]


failures = []
with tempfile.TemporaryDirectory() as tmp:
    os.chdir(tmp)
    open("station.txt", "w").write(STATION)
    subprocess.run([image_writer, "r2600de.img"], check=True)
    outputs = os.path.join(tmp, "outputs")
    os.mkdir(outputs)
    # channel, size, type (1 planar, 2 YUYV, 3 UYVY)
    cases = [(0, "704x576", 1), (1, "720x576", 1), (2, "352x288", 1), (3, "704x576", 2), (0, "352x288", 3)]
    expected = {}
    args = []
    for n, (ch, size, typ) in enumerate(cases):
        w, h = map(int, size.split("x"))
        i420 = ffmpeg_frames(f"in{n}.i420", size, "yuv420p")
        frame = w * h * 3 // 2
        if typ == 1:
            path, want = f"in{n}.i420", [i420[k * frame:(k + 1) * frame] for k in range(FRAMES)]
            ref = want
        else:
            fmt = "yuyv422" if typ == 2 else "uyvy422"
            packed = ffmpeg_frames(f"in{n}.{fmt}", size, fmt)
            path = f"in{n}.{fmt}"
            want = [row_pairs(packed[k * w * h * 2:(k + 1) * w * h * 2], w, h, typ == 2) for k in range(FRAMES)]
            ref = [i420[k * frame:(k + 1) * frame] for k in range(FRAMES)]
        expected.setdefault(ch, []).append((size, typ, want, ref))
        args += [str(ch), str(w), str(h), str(typ), path]
    env = dict(os.environ, DVR_DISPLAY_STATION=os.path.join(tmp, "station.txt"), DVR_DISPLAY_OUTPUTS=outputs)
    run = subprocess.run([put_pictures] + args, env=env, capture_output=True, text=True, timeout=300)
    if run.returncode != 0:
        sys.exit(f"put_pictures failed ({run.returncode}):\n{run.stdout}\n{run.stderr}")
    for ch, runs in expected.items():
        pictures = shown(outputs, ch)
        at = 0
        for size, typ, want, ref in runs:
            got = pictures[at:at + FRAMES]
            # The three repeats of the last frame that follow each run.
            at += FRAMES + 3
            if got != want:
                failures.append(f"output {ch}: {size} type {typ} shown differs from what was put")
                continue
            if typ != 1:
                worst = min(psnr(g, r) for g, r in zip(got, ref))
                if worst < 30:
                    failures.append(f"output {ch}: {size} type {typ}: PSNR {worst:.1f} dB against ffmpeg's conversion")
                print(f"output {ch}: {size} type {typ}: {FRAMES} frames equal, {worst:.1f} dB against ffmpeg")
            else:
                print(f"output {ch}: {size} I420: {FRAMES} frames equal to ffmpeg's")
if failures:
    sys.exit("\n".join(failures))
