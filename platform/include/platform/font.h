// Text drawn into 1-bit bitmaps: the on-screen-display glyphs of the capture
// library, which the original drew with a fixed-pitch system font.
//
// The font is a free CJK font read through FreeType: DVR_OSD_FONT names a
// font file (a collection's fixed-pitch face is taken), else WenQuanYi Zen
// Hei Mono (fonts-wqy-zenhei), else GNU Unifont (fonts-unifont).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::font {

// Draws a code page 936 text into `bitmap` (width x height pixels, rows of
// (width + 7) / 8 bytes, top row first, most significant bit leftmost,
// 1 = text), clearing it first. Each single-byte character takes one cell of
// cellWidth x cellHeight, each double-byte character two; the character
// height is cellHeight; heavy draws a bold stroke. Characters beyond the
// bitmap are cut. False, with the bitmap untouched, when no font can be
// loaded.
bool drawCp936(std::string_view text, int cellWidth, int cellHeight, bool heavy, std::uint8_t* bitmap, int width,
               int height);

// The font file in use (empty when none is found) and the row of the text's
// baseline in a cell of the given height.
std::string fontFile();
int baseline(int cellHeight);

}  // namespace platform::font
