// Pictures as BMP files: the writer for the 16-, 24- and 32-bit layouts, the
// YUY2 to 24-bit RGB conversion of snapshots and the enlargement of
// half-size pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace r26::bmp {

constexpr std::uint32_t kFileHeaderBytes = 14;
constexpr std::uint32_t kInfoHeaderBytes = 40;
constexpr std::uint32_t kMaskBytes = 12;

// A picture in memory: rows top-down, `pitch` bytes apart.
struct Picture {
    const std::uint8_t* pixels = nullptr;
    std::int32_t width = 0, height = 0;
    std::size_t pitch = 0;
};

// The whole BMP file for the picture at `bits` per pixel (16: RGB 5-6-5 with
// its masks; 24: B, G, R; 32: B, G, R, X), rows bottom-up, each padded to a
// multiple of 4 bytes. Empty for another depth or an empty picture.
std::vector<std::uint8_t> encode(const Picture& picture, int bits);

// Writes the file at a Windows or native path. False when it cannot be
// created or written in full; a partly written file is removed.
bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

// YUY2 (Y0 U Y1 V per pixel pair) to 24-bit B, G, R, rows top-down.
std::vector<std::uint8_t> yuy2ToBgr24(const Picture& yuy2);

// Enlarges 24-bit B, G, R rows (top-down, no padding) to outWidth x
// outHeight: each source pixel lands on its scaled place, the places between
// take the mean of their neighbours; the edges, which have one neighbour
// only, take that one. A side larger than its target is reduced the same
// way: source pixels that land on one place leave the last of them there.
std::vector<std::uint8_t> enlargeBgr24(const std::vector<std::uint8_t>& bgr, std::int32_t width,
                                       std::int32_t height, std::int32_t outWidth, std::int32_t outHeight);

}  // namespace r26::bmp
