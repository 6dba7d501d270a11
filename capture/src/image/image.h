// Host image processing: overlays drawn into pictures (OSD text lines, logos,
// mosaic), the converters from planar 4:2:2 to the packed form the video
// surface takes (levels kept: the surface shows video range), and the shrinking of pictures and bitmaps for small
// previews. Plain memory only: no locks, no log, no state but the kernel
// choice made from the processor probe.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace r44 {

struct PictureDescriptor {
    std::int32_t kind = 1;  // 1 packed 4:2:2 (UYVY); other values planar 4:2:2
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint8_t* pixels = nullptr;  // packed data, or the Y plane
    std::uint8_t* uPlane = nullptr;
    std::uint8_t* vPlane = nullptr;
    std::int32_t pitch = 0;  // bytes a row of the packed data or the Y plane
    std::int32_t uPitch = 0;
    std::int32_t vPitch = 0;
};

inline constexpr int kOsdCodes = 44;
inline constexpr int kOsdBitmapBytes = 2816;

// One OSD line ready for drawing.
struct OsdLineRecord {
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint8_t textColour[3] = {};  // Y, Cb, Cr
    std::uint8_t invert = 0;
    std::uint8_t backgroundMode = 0;  // 0 black box, 1..3 luma x 1/4, 1/2, 3/4, other: unchanged
    std::uint16_t lineWidth = 0;      // pixels, a multiple of 8
    std::uint16_t lineHeight = 0;
    std::uint16_t cellWidth = 0;
    std::uint16_t cellHeight = 0;
    std::uint16_t codes[kOsdCodes] = {};
    std::uint16_t bitmapBytes = 0;
    std::uint8_t bitmap[kOsdBitmapBytes] = {};
};

std::uint32_t PackBytePair(std::uint32_t a, std::uint32_t b);
std::uint32_t PackWordPair(std::uint32_t a, std::uint32_t b);
// Bytes b0, b2, a0, a2, from low to high.
std::uint32_t PickEvenBytes(std::uint32_t a, std::uint32_t b);
// Per byte min(a + b, 255) and (a + b + 1) >> 1, through the chosen kernels.
std::uint32_t AddSaturate8(std::uint32_t a, std::uint32_t b);
std::uint32_t Average8(std::uint32_t a, std::uint32_t b);

// Windows colour word (red in bits 0-7) to video-range Y, Cb, Cr; 0 for a
// null destination.
int ColorRefToYCbCr(std::uint32_t colour, std::uint8_t* destination);

// A 4:4:4 logo into the picture layout (packed: U, Y, V, Y per pair; planar:
// Y, then U and V of the even pixels) followed by its mask plane (one byte a
// pixel at 2 x width x height: 0 where Y, U and V all equal the key's).
int PrepareKeyedLogo(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint32_t keyColour,
                     int width, int height, bool packed, std::uint8_t* destination);
// Draws a prepared logo at x | y << 16 of size width | height << 16.
int DrawLogoOnPicture(std::uint32_t position, std::uint32_t size, std::uint32_t translucent, const std::uint8_t* logo,
                      const PictureDescriptor& picture, bool masked);
// Pixelates the rectangle at x | y << 16 of size width | height << 16 in
// blocks of blockWidth | blockHeight << 16.
int DrawMosaicOnPicture(std::uint32_t position, std::uint32_t size, std::uint32_t block,
                        const PictureDescriptor& picture);

// Planar 4:2:2 (U at width x height, V at width x height x 3 / 2) to packed
// 4:2:2, the samples as they are.
int ConvertPlanar422ToUyvy(std::uint8_t* destination, const std::uint8_t* source, int width, int height);
// 720-wide planar rows to 704-wide packed rows: rows averaged
// with the next (blended) or odd rows interpolated from their neighbours.
int ConvertD1ToUyvyBlended(std::uint8_t* destination, const std::uint8_t* source, int lines);
int ConvertD1ToUyvyInterpolated(std::uint8_t* destination, const std::uint8_t* source, int lines);

// Drop the rows and columns whose keep flag is 0, emitting the kept ones
// densely; the smooth form blends dropped samples into their neighbours
// first (it changes the source).
void ScaleDownSmooth(std::uint8_t* source, std::uint8_t* destination, int width, int height, int pitch,
                     const std::uint8_t* columnKeep, const std::uint8_t* rowKeep);
void ScaleDownDecimate(const std::uint8_t* source, std::uint8_t* destination, int width, int height, int pitch,
                       const std::uint8_t* columnKeep, const std::uint8_t* rowKeep);

// Scales a 1-bit bitmap (rows of width / 8 bytes) down to newWidth x
// newHeight in place (rows of (newWidth + 7) / 8 bytes).
int ShrinkBitmap(std::uint8_t* bitmap, int width, int height, int newWidth, int newHeight);

// Kernels with a plain and a vector form; the vector one is chosen when the
// processor has SSE2.
struct ImageKernels {
    const char* name;
    std::uint32_t (*addSaturate8)(std::uint32_t, std::uint32_t);
    std::uint32_t (*average8)(std::uint32_t, std::uint32_t);
    // `pixels` (even) pixels of planar rows to packed; with y2/u2/v2
    // the rounded average of both rows is converted.
    void (*rowToUyvy)(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, const std::uint8_t* y2,
                      const std::uint8_t* u2, const std::uint8_t* v2, std::uint8_t* out, int pixels);
    // One OSD bitmap row over `pixels` (even) packed pixels: each pair gets
    // the background mode, then the text (or the inversion) where its bits
    // (most significant first, from bit 0 of bits[0]) are set.
    void (*osdPackedSpan)(std::uint8_t* picture, const std::uint8_t* bits, int pixels, std::uint32_t textWord,
                          int backgroundMode, bool invert);
};
const ImageKernels& PlainImageKernels();
// The vector sets; nullptr where the processor lacks them.
const ImageKernels* Sse2ImageKernels();
const ImageKernels* Avx2ImageKernels();
// For the vector OSD rows: the masks of the four pixel pairs of each bitmap
// byte (16 bytes an entry, 16-byte aligned).
const std::uint32_t (*OsdPairMasks())[4];
// The widest vector set the processor runs (nullptr: none).
const ImageKernels* VectorImageKernels();
// The kernels in use (the probe runs once, at first use).
const ImageKernels& ActiveImageKernels();
// Tests run the converters with a given set.
void UseImageKernels(const ImageKernels* kernels);

}  // namespace r44
