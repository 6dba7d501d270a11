#!/usr/bin/env python3
"""Writes the stand-in DSP program images of the capture board.

The board's real DSP programs are firmware we do not have. These images have
the shape the loader must handle -- TI COFF, version 0x00C2, target 0x0099
(C6000), a 28-byte optional header -- with sections placed to exercise it:
one section crosses a 4 MB DSP page, one carries data but is skipped by its
flags (NOLOAD), one is empty. The bytes are a pattern seeded by the variant,
so that each image is distinct and a wrong placement shows.

Writes <name>.out next to this script and, with --cpp FILE, the C++ source
that holds them as data in the capture library.

Layout written from the COFF byte table: file header (22 bytes), optional
header (28), section headers (48 each), then raw data.
"""
import os
import random
import struct
import sys

VARIANTS = ["DspProgram352", "DspProgram704", "DspProgram1352", "DspProgramF704"]

STYP_DSECT, STYP_NOLOAD, STYP_COPY = 0x01, 0x02, 0x10
STYP_TEXT, STYP_DATA, STYP_BSS = 0x20, 0x40, 0x80


def sections(seed):
    rng = random.Random(seed)

    def blob(n):
        return bytes(rng.randrange(256) for _ in range(n))

    return [
        # name, physical address, flags, data (None: no raw data)
        (b".text", 0x00010000, STYP_TEXT, blob(3000 + seed)),
        (b".cinit", 0x00020000, STYP_DATA, blob(256)),
        # crosses from page 0x200 (0x80000000) into page 0x201 (0x80400000)
        (b".far", 0x803FF800, STYP_DATA, blob(0x1000)),
        (b".noload", 0x00030000, STYP_DATA | STYP_NOLOAD, blob(512)),
        (b".bss", 0x00040000, STYP_BSS, None),
    ]


def image(seed):
    secs = sections(seed)
    n = len(secs)
    head = 22 + 28 + 48 * n
    raw = b""
    headers = b""
    for name, addr, flags, data in secs:
        size = len(data) if data is not None else 0x400
        offset = head + len(raw) if data is not None else 0
        headers += struct.pack("<8sIIIIIIIIIHH", name, addr, addr, size, offset, 0, 0, 0, 0, flags, 0, 0)
        if data is not None:
            raw += data
    file_header = struct.pack("<HHIIIHHH", 0x00C2, n, 0x5F000000 + seed, 0, 0, 28, 0x0103, 0x0099)
    # optional header: magic, version, text/data/bss sizes, entry, text and data start
    optional = struct.pack("<HHIIIIII", 0x0108, 1, 3000 + seed, 0x1100, 0x400, 0x00010000, 0x00010000, 0x00020000)
    assert len(file_header) == 22 and len(optional) == 28
    return file_header + optional + headers + raw


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print("usage: make_dsp_images.py [--cpp FILE]")
        print(__doc__.strip())
        return 0
    here = os.path.dirname(os.path.abspath(__file__))
    images = {name: image(i + 1) for i, name in enumerate(VARIANTS)}
    for name, data in images.items():
        with open(os.path.join(here, name + ".out"), "wb") as f:
            f.write(data)
    if len(sys.argv) == 3 and sys.argv[1] == "--cpp":
        with open(sys.argv[2], "w") as f:
            f.write("// Written by tools/dspimages/make_dsp_images.py; do not edit.\n")
            f.write("// The DSP program images the library loads, held as data.\n")
            f.write('#include "dsp_images.h"\n\nnamespace r44 {\n\nnamespace {\n\n')
            for name, data in images.items():
                f.write("const unsigned char k%s[] = {\n" % name)
                for i in range(0, len(data), 16):
                    f.write("    " + ", ".join("0x%02X" % b for b in data[i:i + 16]) + ",\n")
                f.write("};\n\n")
            f.write("}  // namespace\n\n")
            f.write("std::span<const unsigned char> DspProgramImage(DspProgram program) {\n")
            f.write("    switch (program) {\n")
            for name in VARIANTS:
                f.write("    case DspProgram::%s: return k%s;\n" % (name[len("DspProgram"):].join(["P", ""]), name))
            f.write("    }\n    return {};\n}\n\n}  // namespace r44\n")


if __name__ == "__main__":
    main()
