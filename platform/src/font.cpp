/*
 * Renders code page 936 text into a one-bit-per-pixel bitmap with FreeType. One face is loaded
 * lazily by Face() and shared by all callers. Each public function takes the lock before touching
 * it. The font comes from DVR_OSD_FONT or the first existing file in a fixed list. drawCp936 walks
 * the text: single-byte characters fill one cell, double-byte characters fill two. Each character
 * is converted to a code point and drawn clipped to its own cells.
 */
#include "platform/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_SYNTHESIS_H

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/text.h"

namespace platform::font {
namespace {

// FreeType objects are not safe across threads: one lock over the face.
std::mutex mutex;
FT_Library library = nullptr;
FT_Face face = nullptr;
std::string loadedFile;
// Set on the first call to Face, so a missing font or a FreeType failure is not retried; Face then
// keeps returning null.
bool tried = false;

std::string FindFontFile() {
    if (const char* env = std::getenv("DVR_OSD_FONT"); env && *env) return env;
    for (const char* candidate : {"/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
                                  "/usr/share/fonts/opentype/unifont/unifont.otf",
                                  "/usr/share/fonts/truetype/unifont/unifont.ttf"}) {
        std::error_code ec;
        if (std::filesystem::exists(candidate, ec)) return candidate;
    }
    return {};
}

// Opens the font once; the fixed-pitch face of a collection when it has one.
FT_Face Face() {
    if (tried) return face;
    tried = true;
    std::string file = FindFontFile();
    if (file.empty() || FT_Init_FreeType(&library) != 0) return nullptr;
    FT_Face first = nullptr;
    if (FT_New_Face(library, file.c_str(), 0, &first) != 0) return nullptr;
    const FT_Long faces = first->num_faces;
    face = first;
    // Index 0 is already open as first. The search stops at the first fixed-width face, and if
    // none is found the first face stays.
    for (FT_Long i = 0; i < faces && !FT_IS_FIXED_WIDTH(face); ++i) {
        FT_Face other = nullptr;
        if (i == 0 || FT_New_Face(library, file.c_str(), i, &other) != 0) continue;
        if (FT_IS_FIXED_WIDTH(other)) {
            FT_Done_Face(face);
            face = other;
        } else {
            FT_Done_Face(other);
        }
    }
    loadedFile = file;
    return face;
}

int BaselineOf(FT_Face f, int cellHeight) {
    const double ascender = f->ascender;
    const double descender = -static_cast<double>(f->descender);
    if (ascender + descender <= 0) return cellHeight * 7 / 8;
    // Font units are scaled to the cell. With cellHeight 16, ascender 800 and descender -200, the
    // result is 16 * 800 / 1000 = 12.8, rounded to 13.
    return static_cast<int>(cellHeight * ascender / (ascender + descender) + 0.5);
}

// The Unicode code point of one CP936 character; 0 when there is none.
char32_t CodePoint(std::string_view character) {
    std::string utf8 = text::fromCp936(character);
    if (utf8.empty()) return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    if (s[0] < 0x80) return s[0];
    int extra = s[0] >= 0xF0 ? 3 : s[0] >= 0xE0 ? 2 : 1;
    // Only the first UTF-8 sequence is decoded. For E4 B8 AD: extra is 2 and the lead gives 4.
    // Then 4 << 6 | 0x38 = 0x138, and 0x138 << 6 | 0x2D = 0x4E2D.
    char32_t cp = s[0] & (0x3F >> extra);
    for (int i = 1; i <= extra && i < static_cast<int>(utf8.size()); ++i) cp = cp << 6 | (s[i] & 0x3F);
    return cp;
}

// Draws one character into the cells [x, x + span) of the bitmap.
void DrawCharacter(FT_Face f, char32_t cp, int x, int span, int cellHeight, bool heavy, std::uint8_t* bitmap,
                   int width, int height) {
    // Light hinting keeps strokes on whole pixels vertically only, as other
    // text renderers on this system draw the same font. A font's own bitmap
    // strikes are taken where it has them.
    if (FT_Load_Char(f, cp, FT_LOAD_TARGET_LIGHT) != 0) return;
    FT_GlyphSlot slot = f->glyph;
    // Slots already in bitmap format, from embedded strikes, are used as they are. Outlines are
    // rendered to 8-bit grey, where values of 128 and above count as set.
    if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return;
    if (heavy) FT_GlyphSlot_Embolden(slot);
    const FT_Bitmap& g = slot->bitmap;
    const bool mono = g.pixel_mode == FT_PIXEL_MODE_MONO;
    const int rowBytes = (width + 7) / 8;
    const int top = BaselineOf(f, cellHeight) - slot->bitmap_top;
    const int advance = static_cast<int>(slot->advance.x >> 6);
    // Centre the glyph's advance in its cells.
    const int left = x + (span - advance) / 2 + slot->bitmap_left;
    for (unsigned r = 0; r < g.rows; ++r) {
        const int py = top + static_cast<int>(r);
        if (py < 0 || py >= height) continue;
        for (unsigned c = 0; c < g.width; ++c) {
            const int px = left + static_cast<int>(c);
            if (px < x || px >= x + span || px >= width) continue;
            const unsigned char* row = g.buffer + static_cast<int>(r) * g.pitch;
            const bool on = mono ? (row[c / 8] >> (7 - c % 8) & 1) != 0 : row[c] >= 128;
            if (!on) continue;
            // Bits run most significant first: pixel x 10 sets bit 0x20 of byte 1 in its row.
            bitmap[py * rowBytes + px / 8] = static_cast<std::uint8_t>(bitmap[py * rowBytes + px / 8] | 0x80 >> (px % 8));
        }
    }
}

}  // namespace

bool drawCp936(std::string_view text, int cellWidth, int cellHeight, bool heavy, std::uint8_t* bitmap, int width,
               int height) {
    if (!bitmap || width <= 0 || height <= 0 || cellWidth <= 0 || cellHeight <= 0) return false;
    std::lock_guard lock(mutex);
    FT_Face f = Face();
    if (!f || FT_Set_Pixel_Sizes(f, 0, static_cast<FT_UInt>(cellHeight)) != 0) return false;
    // Rows are (width + 7) / 8 bytes, so the buffer must hold that many bytes times height. It is
    // cleared even where no glyph is drawn.
    std::memset(bitmap, 0, static_cast<std::size_t>((width + 7) / 8) * static_cast<std::size_t>(height));
    int x = 0;
    for (std::size_t i = 0; i < text.size() && x < width;) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // A lead byte from 0x81 to 0xFE with a byte after it starts a double-width character. A
        // lead byte at the very end of the text is taken alone.
        const bool wide = lead >= 0x81 && lead <= 0xFE && i + 1 < text.size();
        const std::size_t length = wide ? 2 : 1;
        const int span = cellWidth * (wide ? 2 : 1);
        // Spaces, control characters and bytes that do not convert stay blank but still advance x.
        if (char32_t cp = CodePoint(text.substr(i, length)); cp > 0x20 && cp != 0xFFFD)
            DrawCharacter(f, cp, x, span, cellHeight, heavy, bitmap, width, height);
        x += span;
        i += length;
    }
    // True once a face is loaded, even if single glyphs failed to load.
    return true;
}

std::string fontFile() {
    std::lock_guard lock(mutex);
    Face();
    return loadedFile;
}

int baseline(int cellHeight) {
    std::lock_guard lock(mutex);
    FT_Face f = Face();
    // Without a font the baseline sits at seven eighths of the cell: 14 for a height of 16.
    return f ? BaselineOf(f, cellHeight) : cellHeight * 7 / 8;
}

}  // namespace platform::font
