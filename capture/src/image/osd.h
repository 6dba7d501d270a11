// OSD text lines: records built from the caller's lines (wide-character runs
// rendered through the OSD font), expanded into 1-bit bitmaps with the time
// text and the built-in glyph tables, and drawn into pictures.
#pragma once

#include <cstdint>

#include "image/image.h"
#include "platform/clock.h"

namespace r44 {

inline constexpr int kOsdGlyphCount = 110;
// Built-in glyphs, indexed by character - 32 (see osd_glyphs.cpp).
extern const std::uint8_t kOsdGlyphsSmall[kOsdGlyphCount][16];  // 8 x 16
extern const std::uint8_t kOsdGlyphsLarge[kOsdGlyphCount][64];  // 16 x 32

inline constexpr int kOsdLineCodes = 42;

// The 32-byte time text: "%Y%m%d%H%M%S%w%a%b" in the "C" locale, position
// 23 = 128 + 2 x weekday, 24 = 129 + 2 x weekday, other positions zero.
void FormatOsdTime(const platform::clock::LocalTime& t, std::uint8_t text[32]);

// Fills the glyph part of `count` records from lines of 16-bit x, y and up to
// 42 codes ending with 0 (codes of 128 or more are CP936 characters, high
// byte first). Size modes 2 and 3 give 16 x 32 cells, others 8 x 16. 1.
int BuildOsdLines(const std::uint16_t* const* lines, OsdLineRecord* records, int sizeMode, int count);
// Renders n wide characters (each two cells) into a bitmap of cellWidth x
// n x 2 by cellHeight; 1, or 0 with the destination untouched when the font
// cannot draw.
int RenderOsdGlyphRun(const std::uint16_t* codes, int n, std::uint8_t* destination, int cellWidth, int cellHeight);
// Expands a record into a 1-bit bitmap of lineWidth x lineHeight (rows of
// lineWidth / 8 bytes). 1.
int RenderOsdLine(const OsdLineRecord& record, std::uint8_t* destination, const platform::clock::LocalTime& t);
// Draws `count` records laid out for standard type 0..3 (352 x 288, 352 x
// 240, 704 x 576, 704 x 480) into the picture; 1 (nothing drawn when the
// picture is larger than the standard), 0 for another type or without memory.
int DrawOsdOnPicture(const OsdLineRecord* records, const PictureDescriptor& picture, int count, int standardType,
                     const platform::clock::LocalTime& t);

}  // namespace r44
