// How a logo picture is cut to what a channel shows, the same for the
// encoder's upload and the preview's copy: at most the picture's size and
// 9,216 pixels, a position outside the picture taken as 0, x and the width
// down to multiples of 8. The caller's rows and planes keep their own length
// whatever is cut, so the cut picture is not sheared.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace r44 {

struct LogoCut {
    int x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    std::size_t pixels() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height); }
};

// `width` and `height` are positive.
inline LogoCut CutLogo(int x, int y, int width, int height, int limitW, int limitH) {
    int w = std::min(width, limitW), h = std::min(height, limitH);
    if (w > 0 && w * h > 9216) h = 9216 / w;
    if (x < 0 || x >= limitW) x = 0;
    if (y < 0 || y >= limitH) y = 0;
    return LogoCut{x & ~7, y, w & ~7, h};
}

// The cut part of the caller's three planes of width x height into `out`
// (three planes of cut.width x cut.height).
inline void CopyCutLogo(const std::uint8_t* picture, int width, int height, const LogoCut& cut, std::uint8_t* out) {
    const std::size_t stride = static_cast<std::size_t>(width);
    const std::size_t plane = stride * static_cast<std::size_t>(height);
    const std::size_t n = cut.pixels(), w = static_cast<std::size_t>(cut.width);
    for (std::size_t p = 0; p < 3; ++p)
        for (std::size_t r = 0; r < static_cast<std::size_t>(cut.height); ++r)
            std::memcpy(out + p * n + r * w, picture + p * plane + r * stride, w);
}

}  // namespace r44
