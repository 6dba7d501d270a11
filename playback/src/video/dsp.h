// The pixel kernels of the video decoder, kept apart from the bitstream and
// macroblock logic. InitVideoDsp first installs the plain reference kernel
// of every operation (written from the arithmetic, for reading and for
// tests), then replaces entries with vector kernels that the processor
// supports. Every vector kernel gives exactly the reference's result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "video_decoder.h"

namespace r26::video {

// Inverse transform of one 8x8 block of coefficients (row-major, index
// 8 x vertical frequency + horizontal frequency), every input first
// saturated to -2048..2047. Put writes the result saturated to 0..255; Add
// adds it to the prediction already in dst. The block is left as it was.
using IdctFn = void (*)(std::uint8_t* dst, std::ptrdiff_t stride, const std::int16_t* block);

// The same for a block whose only coefficient is its DC (`dc`, any 16-bit
// value): the macroblock layer knows such blocks from what it read and
// skips the transform. The result is the IdctFn's for that block.
using IdctDcFn = void (*)(std::uint8_t* dst, std::ptrdiff_t stride, int dc);

// Motion-compensated prediction of an area 16 (or 8) samples wide and
// `height` rows: dst and src share the stride. src points at the area's
// whole-sample position; the half-sample kernels also read the sample right
// of and/or below each one.
using PredictFn = void (*)(std::uint8_t* dst, const std::uint8_t* src, std::ptrdiff_t stride, int height);

enum HalfSample : int { kFullSample = 0, kHalfRight = 1, kHalfDown = 2, kHalfDiagonal = 3 };

// Post filter of one plane: Vertical copies the width x height plane from
// src into dst and filters every vertical block edge on the way (reading the
// unfiltered samples); Horizontal then filters every horizontal block edge
// of dst in place, from the top down. quantiser is 1..31; width and height
// are multiples of 8.
using DeblockVerticalFn = void (*)(std::uint8_t* dst, const std::uint8_t* src, std::ptrdiff_t stride,
                                   int width, int height, int quantiser);
using DeblockHorizontalFn = void (*)(std::uint8_t* plane, std::ptrdiff_t stride, int width, int height,
                                     int quantiser);

// Converts `width` pixels of one picture row: y holds the row's luma, cb and
// cr the chroma row that covers it (sample x / 2 for pixel x).
using ConvertRowFn = void (*)(std::uint8_t* out, const std::uint8_t* y, const std::uint8_t* cb,
                              const std::uint8_t* cr, int width);

// The same for the two picture rows that share one chroma row (rows 2r and
// 2r + 1): the result is that of ConvertRowFn on each, and a kernel may work
// out the chroma terms once for both.
using ConvertRowPairFn = void (*)(std::uint8_t* out0, std::uint8_t* out1, const std::uint8_t* y0,
                                  const std::uint8_t* y1, const std::uint8_t* cb, const std::uint8_t* cr, int width);

// The pair form of a row converter that has no pair kernel of its own.
template <ConvertRowFn Row>
void ConvertEachRowOfPair(std::uint8_t* out0, std::uint8_t* out1, const std::uint8_t* y0, const std::uint8_t* y1,
                          const std::uint8_t* cb, const std::uint8_t* cr, int width) {
    Row(out0, y0, cb, cr, width);
    Row(out1, y1, cb, cr, width);
}

enum OutputFormat : int { kYuy2, kRgb32, kRgb24, kRgb565, kRgb555, kOutputFormatCount };

struct VideoDsp {
    IdctFn idctPut;
    IdctFn idctAdd;
    IdctDcFn idctPutDc;
    IdctDcFn idctAddDc;
    PredictFn predict16[4];  // indexed by HalfSample
    PredictFn predict8[4];
    DeblockVerticalFn deblockVertical;
    DeblockHorizontalFn deblockHorizontal;
    ConvertRowFn convertRow[kOutputFormatCount];
    ConvertRowPairFn convertRowPair[kOutputFormatCount];  // each set installs both forms of a converter
};

// The instruction sets whose kernels InitVideoDsp may install. Tests pass
// each subset the processor has, to check every kernel set against the
// reference.
struct CpuFeatures {
    bool sse2 = false;
    bool avx2 = false;
    bool avx512 = false;  // AVX-512 BW and VL
};

CpuFeatures DetectCpuFeatures();

// `cpu` with the instruction sets above `cap` taken away: cap "reference"
// leaves none, "sse2" SSE2 alone, "avx2" up to AVX2, "avx512" everything.
// No cap (null or empty) or a value not among these changes nothing.
CpuFeatures CapCpuFeatures(CpuFeatures cpu, const char* cap);

// What the library's decoders use: the processor's instruction sets capped
// by the environment variable DVR_SIMD, read once when the library loads, so
// that every kernel set can be measured on one machine and a faulty one can
// be left out in the field.
CpuFeatures LibraryCpuFeatures();

// The highest instruction set of `cpu`: "reference", "sse2", "avx2" or
// "avx512".
const char* CpuFeaturesName(CpuFeatures cpu);

// Installs the kernels of `path`; with a default CpuFeatures only the
// reference kernels. Each instruction set replaces entries of the one
// before it (AVX2 only with SSE2, AVX-512 only with AVX2).
void InitVideoDsp(VideoDsp& dsp, VideoPath path, CpuFeatures cpu);

// The per-instruction-set parts of InitVideoDsp.
void InitReferenceDsp(VideoDsp& dsp, VideoPath path);
void InitSse2Dsp(VideoDsp& dsp, VideoPath path);
void InitAvx2Dsp(VideoDsp& dsp, VideoPath path);
void InitAvx512Dsp(VideoDsp& dsp, VideoPath path);

// Every sample of the transform of a block whose only coefficient is `dc`:
// (DC + 4) >> 3, the DC saturated to -2048..2047 first.
inline int DcOnlyValue(int dc) { return ((dc < -2048 ? -2048 : dc > 2047 ? 2047 : dc) + 4) >> 3; }

// The reference converter of a path and format.
ConvertRowFn ReferenceConverter(VideoPath path, OutputFormat format);

// Colour of one pixel as each path computes it (used by the reference
// converters and by tests).
struct Bgr {
    std::uint8_t b, g, r, fourth;  // fourth: the fourth byte of an RGB32 pixel
};
Bgr ConvertPixelSsePath(int y, int cb, int cr);
Bgr ConvertPixelMmxPath(int y, int cb, int cr);

}  // namespace r26::video
