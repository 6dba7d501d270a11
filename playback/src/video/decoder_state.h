// The inside of a VideoDecoder: everything lies in the one block that
// CreateVideoDecoder allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bit_reader.h"
#include "dsp.h"
#include "video_decoder.h"

namespace r26::video {

// The copy buffer holds a frame of up to kMaxFrameBytes as a big-endian
// byte stream with zero padding for the reader.

// Picture geometry. A picture keeps a border of 16 luma and 8 chroma samples
// on every side; luma and chroma rows have the same stride (W16 + 32), a
// chroma row holding Cb (with its borders) in its first half and Cr in its
// second.
struct Geometry {
    int width = 0, height = 0;  // the caller's size
    int w16 = 0, h16 = 0;       // rounded up to multiples of 16
    int mbColumns = 0, mbRows = 0;
    std::ptrdiff_t stride = 0;  // W16 + 32
    std::size_t lumaBytes = 0;    // stride x (H16 + 32)
    std::size_t chromaBytes = 0;  // stride x (H16 / 2 + 16)

    std::size_t PictureBytes() const { return lumaBytes + chromaBytes; }
    // The internal planar layout handed out by DECODE_RAW_PLANAR.
    std::size_t RawBytes() const { return static_cast<std::size_t>(stride) * static_cast<std::size_t>(h16) * 3 / 2; }
};

Geometry MakeGeometry(int width, int height);

// The three planes of a picture, each pointing at its sample (0, 0).
struct Planes {
    std::uint8_t* y;
    std::uint8_t* cb;
    std::uint8_t* cr;
};

Planes PicturePlanes(std::uint8_t* picture, const Geometry& g);

// What intra prediction keeps of a decoded intra block for its neighbours.
struct IntraBlock {
    int level;  // quantised DC
    int value;  // DC level x scaler
    std::int16_t row[8];     // coefficients 1..7 of the first row (index 0 unused)
    std::int16_t column[8];  // coefficients 8, 16, ..., 56 (index 0 unused)
};

struct OutputSettings {
    bool set = false;
    int code = 0;
    OutputFormat format = kYuy2;
    int bytesPerPixel = 0;
    std::ptrdiff_t stride = 0;
};

struct DecoderState : VideoDecoder {
    VideoPath path;
    VideoDsp dsp;
    Geometry geometry;
    OutputSettings output;
    int lastQuantiser = 0;  // 0 until a frame has been decoded: no post filter

    std::uint8_t* frameBuffer;  // kMaxFrameBytes + reader padding
    std::uint8_t* pictures[3];  // current, reference, post-filtered
    int current = 0, reference = 1;
    // Macroblock map: one entry per macroblock in rows of (columns + 2), with
    // a border row above the first; 0 intra, else 256 + (v << 9) + (h & 255).
    std::int16_t* mapStorage;
    std::ptrdiff_t mapStride;
    IntraBlock* intraRows[2];  // 6 blocks per macroblock column: this row, the row above
    std::int16_t* blocks;      // 64 coefficients, 16-byte aligned

    std::int16_t& MapEntry(int mbx, int mby) { return mapStorage[(mby + 1) * mapStride + mbx + 1]; }
};

// CreateVideoDecoder with a chosen kernel set (tests decode with each set
// the processor has).
VideoDecoder* CreateVideoDecoder(int width, int height, VideoPath path, CpuFeatures cpu);

// Decodes the macroblocks of a frame whose quantiser has been read; the
// reference's borders are already extended for a predicted frame.
void DecodeMacroblocks(DecoderState& d, BitReader& bits, bool predicted, int quantiser);

}  // namespace r26::video
