// Packed 4:2:2 pictures (YUY2: Y0 U Y1 V; UYVY: U Y0 V Y1) to planar 4:2:0.
//
// The planar picture is a Y plane of width x height bytes with rows
// yStride bytes apart, and a U and a V plane of (width / 2) x (height / 2)
// bytes with rows yStride / 2 apart. The packed source has rows of
// width x 2 bytes one after another. Each chroma sample is the truncating
// average (a + b) / 2 of the same sample in two consecutive source rows; a
// last column or row without a partner (odd width or height) gives Y only.
//
// Each conversion has a plain reference kernel and an SSE2 kernel that
// handles 16 pixels a step and the rest of a row as the reference does; the
// two give identical bytes.
#pragma once

#include <cstdint>

namespace r26 {

enum class PackedOrder { yuyv, uyvy };

// Convert after checking: false, and nothing written, for a null pointer,
// a non-positive width or height, or a Y stride smaller than the width.
bool Yuy2ToPlanar420(std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, const std::uint8_t* packed,
                     std::int32_t width, std::int32_t height, std::int32_t yStride);
bool UyvyToPlanar420(std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, const std::uint8_t* packed,
                     std::int32_t width, std::int32_t height, std::int32_t yStride);

// The kernels, unchecked: the arguments must be valid as above.
void PackedToPlanar420Reference(PackedOrder order, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v,
                                const std::uint8_t* packed, std::int32_t width, std::int32_t height,
                                std::int32_t yStride);
void PackedToPlanar420Sse2(PackedOrder order, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v,
                           const std::uint8_t* packed, std::int32_t width, std::int32_t height,
                           std::int32_t yStride);

}  // namespace r26
