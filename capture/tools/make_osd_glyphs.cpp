// Writes the built-in OSD glyph tables (osd_glyphs.cpp) from the OSD font:
// printable ASCII and the seven weekday numerals (Sunday first), the wide
// ones in a left and a right half, at 8 x 16 and 16 x 32. Run once when the
// tables are to change; the library keeps them as constant data.
//   r44_make_osd_glyphs > capture/src/image/osd_glyphs.cpp
#include <cstdio>
#include <string>
#include <vector>

#include "platform/font.h"
#include "platform/text.h"

namespace {

constexpr int kGlyphs = 110;

// The glyph rows of one table entry: cellWidth / 8 bytes a row.
std::vector<std::uint8_t> Entry(int index, int cellWidth, int cellHeight) {
    const int rowBytes = cellWidth / 8;
    std::vector<std::uint8_t> glyph(static_cast<std::size_t>(rowBytes * cellHeight));
    if (index < 96) {
        // Small glyphs stay thin, large ones take the heavy stroke.
        std::string text(1, static_cast<char>(32 + index));
        platform::font::drawCp936(text, cellWidth, cellHeight, cellHeight > 16, glyph.data(), cellWidth, cellHeight);
        return glyph;
    }
    static const char* const kWeekdays[7] = {"日", "一", "二", "三", "四", "五", "六"};
    const int day = (index - 96) / 2;
    const int half = (index - 96) % 2;
    std::vector<std::uint8_t> wide(static_cast<std::size_t>(rowBytes * 2 * cellHeight));
    platform::font::drawCp936(platform::text::toCp936(kWeekdays[day]), cellWidth, cellHeight, cellHeight > 16,
                              wide.data(), cellWidth * 2, cellHeight);
    for (int r = 0; r < cellHeight; ++r)
        for (int b = 0; b < rowBytes; ++b)
            glyph[static_cast<std::size_t>(r * rowBytes + b)] = wide[static_cast<std::size_t>(r * rowBytes * 2 + half * rowBytes + b)];
    return glyph;
}

void Table(const char* name, int cellWidth, int cellHeight) {
    const int bytes = cellWidth / 8 * cellHeight;
    std::printf("const std::uint8_t %s[%d][%d] = {\n", name, kGlyphs, bytes);
    for (int i = 0; i < kGlyphs; ++i) {
        auto g = Entry(i, cellWidth, cellHeight);
        if (i < 96)
            std::printf("    // '%c'\n    {", 32 + i == '\\' ? '/' : 32 + i);
        else
            std::printf("    // weekday %d, %s half\n    {", (i - 96) / 2, (i - 96) % 2 ? "right" : "left");
        for (std::size_t k = 0; k < g.size(); ++k) std::printf("%s0x%02X", k ? (k % 16 ? ", " : ",\n     ") : "", g[k]);
        std::printf("},\n");
    }
    std::printf("};\n\n");
}

}  // namespace

int main() {
    if (platform::font::fontFile().empty()) {
        std::fprintf(stderr, "r44_make_osd_glyphs: no OSD font installed\n");
        return 1;
    }
    std::printf("// The built-in OSD glyphs: printable ASCII (entries 0..95) and the seven\n"
                "// weekday numerals in two halves each (96..109, Sunday first), one bit a\n"
                "// pixel, most significant bit leftmost, rows top-down. Made by\n"
                "// r44_make_osd_glyphs from WenQuanYi Zen Hei; do not edit by hand.\n"
                "#include \"osd.h\"\n\nnamespace r44 {\n\n");
    Table("kOsdGlyphsSmall", 8, 16);
    Table("kOsdGlyphsLarge", 16, 32);
    std::printf("}  // namespace r44\n");
    return 0;
}
