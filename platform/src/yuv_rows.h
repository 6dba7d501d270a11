// YUV rows to 0x00RRGGBB words: the work of every YUV blit onto a window.
//
// The reference path converts pixel by pixel with yuvToRgb; the vector paths
// do the same integer arithmetic on many pixels at once and give exactly its
// results. The fastest path the processor runs is chosen once, at first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::display::rows {

// Converts `pairs` pixel pairs of a YUY2 row (Y0 U Y1 V), or with uyvy of a
// UYVY row (U Y0 V Y1), into 2 * pairs words.
using PairsToRgb = void (*)(const std::uint8_t* src, std::uint32_t* dst, std::size_t pairs, bool uyvy);

void pairsToRgbReference(const std::uint8_t* src, std::uint32_t* dst, std::size_t pairs, bool uyvy);
#if defined(__x86_64__)
void pairsToRgbSse2(const std::uint8_t* src, std::uint32_t* dst, std::size_t pairs, bool uyvy);
void pairsToRgbAvx2(const std::uint8_t* src, std::uint32_t* dst, std::size_t pairs, bool uyvy);
#endif

struct Path {
    const char* name;
    PairsToRgb convert;
};

// The paths this processor can run, the reference first, the fastest last.
std::vector<Path> availablePaths();

// The fastest of them.
PairsToRgb fastest();

}  // namespace platform::display::rows
