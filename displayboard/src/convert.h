// Packed 4:2:2 to planar 4:2:0: each pair of source rows gives two luma rows
// and one chroma row whose samples are (upper + lower) >> 1. Width must be a
// positive multiple of 8 and height a positive even number (the callers check).
#pragma once

#include <cstdint>

namespace boardlink {

// yPitch is the Y row pitch; the chroma rows are yPitch / 2 apart.
void ConvertYuyvToI420(std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, const std::uint8_t* packed, int width,
                       int height, int yPitch);
void ConvertUyvyToI420(std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, const std::uint8_t* packed, int width,
                       int height, int yPitch);

// The plain reference the vector forms above equal byte for byte; lumaFirst
// is true for YUYV (Y0 Cb Y1 Cr), false for UYVY (Cb Y0 Cr Y1).
void ConvertPackedToI420Reference(std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, const std::uint8_t* packed,
                                  int width, int height, int yPitch, bool lumaFirst);

}  // namespace boardlink
