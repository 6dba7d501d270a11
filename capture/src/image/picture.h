// Picture format work that is not drawing: logo plane forms for the DSPs,
// 24-bit BMP files read into and written from YUV pictures, moves between
// the planar and packed 4:2:2 layouts, and the processor feature probe.
//
// Layouts: packed 4:2:2 is UYVY (U, Y0, V, Y1 per pixel pair); planar 4:2:2
// is a Y plane and U and V planes of half width; planar 4:4:4 three full
// planes; planar 4:2:0 a Y plane and U and V planes of half width and half
// height.
#pragma once

#include <cstdint>
#include <string>

namespace r44 {

// Planar 4:4:4 (Y, U, V planes one after another) to planar 4:2:2: Y copied,
// U and V of the even pixels.
void PackLogo444To422(const std::uint8_t* planes, int width, int height, std::uint8_t* destination);

// A 4:4:4 picture at twice the width in `work` (3 planes of 2w x h), then at
// twice both sizes in `destination` (3 planes of 2w x 2h); the new samples
// are rounded means of their neighbours.
void DoubleLogo444(const std::uint8_t* planes, std::uint8_t* work, std::uint8_t* destination, int width,
                   int height);

inline constexpr int kBmpHeadLength = 54;
// The file and information heads of a bottom-up BMP; returns 54.
int CreateBmpHead(int width, int height, int bitsPerPixel, std::uint8_t* destination);

// Planar 4:2:2 (U plane at lumaPitch x height, V plane chromaPitch x height
// after it) to 24-bit B, G, R pixels, top row first.
void ConvertPlanar422ToBgr(const std::uint8_t* picture, int width, int height, int lumaPitch, int chromaPitch,
                           std::uint8_t* destination);
// Packed 4:2:2 to 24-bit B, G, R pixels, bottom row first (BMP order).
void ConvertUyvyToBgr(const std::uint8_t* picture, int width, int height, std::uint8_t* destination);
// Writes a packed picture as a BMP file with one write. 1 written, 0 not (no
// partial file is left).
int WriteUyvyBmpFile(const std::string& nativePath, const std::uint8_t* picture, int width, int height);

// Planar 4:2:2 to packed and back, in the same buffer of 2 x width x height
// bytes. Without memory for the work copy the buffer is left unchanged.
void PackPlanar422InPlace(std::uint8_t* buffer, int width, int height);
void UnpackUyvyInPlace(std::uint8_t* buffer, int width, int height);
// Packed rows of `width` pixels from a planar source with luma rows of
// sourcePitch bytes (chroma rows sourcePitch / 2, U plane at height x
// sourcePitch, V plane height x sourcePitch / 2 later); output rows are
// destinationPitch bytes apart. The field form takes source rows 0, 2, 4, ...
// and writes height / 2 rows.
void PackPlanar422Strided(const std::uint8_t* source, std::uint8_t* destination, int width, int height,
                          int sourcePitch, int destinationPitch);
void PackPlanar422Field(const std::uint8_t* source, std::uint8_t* destination, int width, int height,
                        int sourcePitch, int destinationPitch);

// Processor feature bits.
inline constexpr std::uint32_t kCpuMmx = 0x01;
inline constexpr std::uint32_t kCpuMmxExt = 0x02;  // SSE, or the vendor's MMX extensions
inline constexpr std::uint32_t kCpuSse = 0x04;
inline constexpr std::uint32_t kCpuSse2 = 0x08;
inline constexpr std::uint32_t kCpu3DNow = 0x10;
inline constexpr std::uint32_t kCpu3DNowExt = 0x20;
inline constexpr std::uint32_t kCpuTsc = 0x40;

// The raw identification words the feature word is built from.
struct CpuIdWords {
    bool present = false;      // the identification instruction exists
    std::uint32_t maxLeaf = 0;
    char vendor[13] = {};
    std::uint32_t leaf1Edx = 0;
    std::uint32_t maxExtendedLeaf = 0;
    std::uint32_t extendedEdx = 0;  // leaf 0x80000001, read only for "AuthenticAMD"
};
std::uint32_t CpuFeaturesFrom(const CpuIdWords& words);
// The feature word of this processor, probed once.
std::uint32_t GetCpuFeatures();

// The exported picture file operations: 0 success, 1 failure (with a log
// line). File names are Windows or native paths.
int LoadYuv444FromBmpFile(const char* fileName, std::uint8_t* buffer, int bufferLength, int* width, int* height);
int LoadYuv420FromBmpFile(const char* fileName, std::uint8_t* buffer, int bufferLength);
int SaveYuvToBmpFile(const char* fileName, const std::uint8_t* picture, int width, int height, int mode);

}  // namespace r44
