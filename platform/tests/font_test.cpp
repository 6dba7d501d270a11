// OSD glyphs drawn through FreeType, held against ImageMagick drawing the
// same characters with the same font file.
#include "platform/font.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "platform/text.h"

namespace {

std::vector<std::uint8_t> CommandOutput(const std::string& command) {
    std::vector<std::uint8_t> out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    std::array<std::uint8_t, 4096> chunk{};
    std::size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), p)) > 0) out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    ::pclose(p);
    return out;
}

bool Pixel(const std::vector<std::uint8_t>& bitmap, int width, int x, int y) {
    return bitmap[static_cast<std::size_t>(y * ((width + 7) / 8) + x / 8)] >> (7 - x % 8) & 1;
}

}  // namespace

TEST(Font, WideCharactersMatchImageMagickDrawingTheSameFont) {
    ASSERT_FALSE(platform::font::fontFile().empty()) << "no OSD font installed";
    for (int cell : {16, 32}) {
        for (const char* utf8 : {"字", "日", "四", "龍"}) {
            SCOPED_TRACE(std::string(utf8) + " at " + std::to_string(cell));
            const int width = cell;  // one character: two cells of cell / 2
            std::string cp936 = platform::text::toCp936(utf8);
            ASSERT_EQ(cp936.size(), 2u);
            std::vector<std::uint8_t> ours(static_cast<std::size_t>((width + 7) / 8 * cell));
            ASSERT_TRUE(platform::font::drawCp936(cp936, cell / 2, cell, false, ours.data(), width, cell));

            // ImageMagick: white text on black at the same pixel size, baseline and
            // left edge (the character fills its two cells), thresholded.
            std::string command = "convert -size " + std::to_string(width) + "x" + std::to_string(cell) +
                                  " xc:black -font '" + platform::font::fontFile() + "' -pointsize " +
                                  std::to_string(cell) + " -fill white -annotate +0+" + std::to_string(platform::font::baseline(cell)) + " '" + utf8 +
                                  "' -threshold 50% -depth 8 gray:- 2>/dev/null";
            auto theirs = CommandOutput(command);
            ASSERT_EQ(theirs.size(), static_cast<std::size_t>(width * cell));
            // The two rasterisers may place the glyph a pixel apart: take the
            // best of the shifts by at most one pixel each way.
            int ink = 0;
            for (auto v : theirs) ink += v > 127;
            int differing = width * cell;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    int d = 0;
                    for (int y = 0; y < cell; ++y)
                        for (int x = 0; x < width; ++x) {
                            const int sx = x + dx, sy = y + dy;
                            const bool a = sx >= 0 && sx < width && sy >= 0 && sy < cell && Pixel(ours, width, sx, sy);
                            d += a != (theirs[static_cast<std::size_t>(y * width + x)] > 127);
                        }
                    differing = std::min(differing, d);
                }
            EXPECT_GT(ink, cell);  // the character is really there
            EXPECT_LE(differing, ink / 8 + 4) << "of " << ink << " ink pixels";
        }
    }
}

TEST(Font, HeavyStrokesCoverTheNormalOnesAndRunsKeepTheirCells) {
    std::string text = "A" + platform::text::toCp936("日") + "B";
    const int width = 8 * 4, height = 16;
    std::vector<std::uint8_t> normal(static_cast<std::size_t>(width / 8 * height)), heavy(normal.size());
    ASSERT_TRUE(platform::font::drawCp936(text, 8, 16, false, normal.data(), width, height));
    ASSERT_TRUE(platform::font::drawCp936(text, 8, 16, true, heavy.data(), width, height));
    int normalInk = 0, heavyInk = 0;
    for (std::size_t i = 0; i < normal.size(); ++i) {
        normalInk += __builtin_popcount(normal[i]);
        heavyInk += __builtin_popcount(heavy[i]);
    }
    EXPECT_GT(heavyInk, normalInk);
    // Each character keeps to its cells: 'A' in cell 0, the wide one in 1-2, 'B' in 3.
    for (int cell = 0; cell < 4; ++cell) {
        int inkInCell = 0;
        for (int y = 0; y < height; ++y)
            for (int x = cell * 8; x < cell * 8 + 8; ++x) inkInCell += Pixel(normal, width, x, y);
        EXPECT_GT(inkInCell, 0) << cell;
    }
    // A bitmap too narrow cuts the text.
    std::vector<std::uint8_t> narrow(16);
    EXPECT_TRUE(platform::font::drawCp936(text, 8, 16, false, narrow.data(), 8, 16));
    for (int y = 0; y < 16; ++y) EXPECT_EQ(narrow[static_cast<std::size_t>(y)], normal[static_cast<std::size_t>(y * 4)]);
}
