// OSD lines: building records, expanding them with the time text and the
// built-in glyphs, and drawing them into packed and planar pictures.
#include "image/osd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "helpers.h"
#include "platform/font.h"
#include "platform/text.h"

using namespace r44test;

namespace {

// 13 March 2025, a Thursday, 09:15:07.
const platform::clock::LocalTime kThursday{2025, 3, 4, 13, 9, 15, 7, 0};

std::uint16_t Wide(const char* utf8) {
    std::string cp = platform::text::toCp936(utf8);
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(cp[0]) << 8 | static_cast<std::uint8_t>(cp[1]));
}

// A record of the given codes at the small or large size, built directly.
std::unique_ptr<r44::OsdLineRecord> Record(std::initializer_list<std::uint16_t> codes, bool large = false) {
    auto rec = std::make_unique<r44::OsdLineRecord>();
    rec->cellWidth = large ? 16 : 8;
    rec->cellHeight = rec->lineHeight = large ? 32 : 16;
    int i = 0;
    for (auto c : codes) rec->codes[i++] = c;
    rec->lineWidth = static_cast<std::uint16_t>(rec->cellWidth * i);
    return rec;
}

// Cell c of a rendered line, as the rows of its glyph.
Bytes Cell(const Bytes& line, int lineWidth, int cellWidth, int cellHeight, int c) {
    Bytes out;
    const int rowBytes = lineWidth / 8, glyphRow = cellWidth / 8;
    for (int r = 0; r < cellHeight; ++r)
        for (int b = 0; b < glyphRow; ++b) out.push_back(line[static_cast<std::size_t>(r * rowBytes + c * glyphRow + b)]);
    return out;
}

Bytes Glyph(bool large, int entry) {
    return large ? Bytes(r44::kOsdGlyphsLarge[entry], r44::kOsdGlyphsLarge[entry] + 64)
                 : Bytes(r44::kOsdGlyphsSmall[entry], r44::kOsdGlyphsSmall[entry] + 16);
}

}  // namespace

TEST(OsdTime, TextInTheCLocaleWithWeekdayGlyphCodes) {
    std::uint8_t text[32];
    r44::FormatOsdTime(kThursday, text);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 21), "202503130915074ThuMar");
    EXPECT_EQ(text[21], 0);
    EXPECT_EQ(text[22], 0);
    EXPECT_EQ(text[23], 136);
    EXPECT_EQ(text[24], 137);
    for (int i = 25; i < 32; ++i) EXPECT_EQ(text[i], 0);
}

TEST(OsdLines, BuildingRecordsWithWideRuns) {
    const std::uint16_t five[5] = {Wide("日"), Wide("期"), Wide("时"), Wide("间"), Wide("龍")};
    std::uint16_t line[48] = {100, 40, 'A', five[0], five[1], five[2], five[3], five[4], 'B', 0};
    const std::uint16_t* lines[1] = {line};
    auto rec = std::make_unique<r44::OsdLineRecord>();
    ASSERT_EQ(r44::BuildOsdLines(lines, rec.get(), 0, 1), 1);
    EXPECT_EQ(rec->x, 100);
    EXPECT_EQ(rec->y, 40);
    EXPECT_EQ(rec->codes[0], 65);
    EXPECT_EQ(rec->codes[1], 140);
    EXPECT_EQ(rec->codes[2], 66);
    EXPECT_EQ(rec->codes[3], 0);
    EXPECT_EQ(rec->lineWidth, 112);
    EXPECT_EQ(rec->lineHeight, 16);
    EXPECT_EQ(rec->bitmapBytes, 192);

    // The run's bitmap is the font's drawing, its appended space blank.
    Bytes run(192, 0);
    ASSERT_TRUE(platform::font::drawCp936(platform::text::toCp936("日期时间龍"), 8, 16, true, run.data(), 96, 16));
    EXPECT_TRUE(std::equal(run.begin(), run.end(), rec->bitmap));
    for (int r = 0; r < 16; ++r) {
        EXPECT_EQ(rec->bitmap[r * 12 + 10], 0);
        EXPECT_EQ(rec->bitmap[r * 12 + 11], 0);
    }
    // Short runs get no space; a count of 0 does nothing.
    std::uint16_t two[8] = {0, 0, five[0], five[1], 0};
    const std::uint16_t* twoLines[1] = {two};
    ASSERT_EQ(r44::BuildOsdLines(twoLines, rec.get(), 2, 1), 1);
    EXPECT_EQ(rec->codes[0], 132);
    EXPECT_EQ(rec->lineWidth, 64);
    EXPECT_EQ(rec->cellHeight, 32);
    EXPECT_EQ(r44::BuildOsdLines(twoLines, nullptr, 2, 0), 1);
}

TEST(OsdLines, RunsNeverOverflowTheBitmapArea) {
    // 42 wide characters at the large size need 43 x 128 bytes; 22 fit.
    std::uint16_t line[48] = {0, 0};
    for (int i = 0; i < 42; ++i) line[2 + i] = Wide("龍");
    const std::uint16_t* lines[2] = {line, line};
    auto recs = std::make_unique<r44::OsdLineRecord[]>(2);
    recs[1].x = 77;
    ASSERT_EQ(r44::BuildOsdLines(lines, recs.get(), 3, 1), 1);
    EXPECT_EQ(recs[0].bitmapBytes, 2816);
    EXPECT_EQ(recs[0].codes[0], 128 + 44);
    EXPECT_EQ(recs[0].codes[1], 0);
    EXPECT_EQ(recs[0].lineWidth, 704);
    EXPECT_EQ(recs[1].x, 77);  // the next record is untouched

    // Two runs: the second gets what is left, without its space.
    std::uint16_t split[48] = {0, 0};
    for (int i = 0; i < 20; ++i) split[2 + i] = Wide("日");
    split[22] = 'x';
    for (int i = 0; i < 5; ++i) split[23 + i] = Wide("日");
    const std::uint16_t* splitLines[1] = {split};
    ASSERT_EQ(r44::BuildOsdLines(splitLines, recs.get(), 2, 1), 1);
    EXPECT_EQ(recs[0].codes[0], 128 + 42);  // 20 and a space
    EXPECT_EQ(recs[0].codes[1], 'x');
    EXPECT_EQ(recs[0].codes[2], 128 + 2);   // one character fits
    EXPECT_EQ(recs[0].bitmapBytes, 2816);
}

TEST(OsdLines, ExpandingPlaceholdersAndGlyphs) {
    struct Case {
        const char* name;
        std::initializer_list<std::uint16_t> codes;
        bool large;
        std::vector<int> entries;  // the glyph entry of each cell, -1 blank
    };
    const Case cases[] = {
        {"year placeholders", {1, 2, 3, 4}, false, {'2' - 32, '0' - 32, '2' - 32, '5' - 32}},
        {"weekday halves on a Thursday", {24, 25}, false, {104, 105}},
        {"weekday halves, large", {24, 25}, true, {104, 105}},
        {"characters", {'1', ':', '~'}, true, {'1' - 32, ':' - 32, '~' - 32}},
        {"positions without a character draw blank", {22, 'A', 23}, false, {-1, 'A' - 32, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = Record(c.codes, c.large);
        Bytes line(static_cast<std::size_t>(rec->lineWidth / 8 * rec->lineHeight), 0xEE);
        ASSERT_EQ(r44::RenderOsdLine(*rec, line.data(), kThursday), 1);
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const int e = c.entries[i];
            Bytes expected = e < 0 ? Bytes(c.large ? 64 : 16, 0) : Glyph(c.large, e);
            EXPECT_EQ(Cell(line, rec->lineWidth, rec->cellWidth, rec->cellHeight, static_cast<int>(i)), expected) << i;
        }
    }
    // A run's bitmap lands after the glyph cells; a code of 128 draws nothing.
    auto rec = Record({'A', 128, 132});
    rec->lineWidth = 8 + 32;
    for (int i = 0; i < 64; ++i) rec->bitmap[i] = static_cast<std::uint8_t>(i + 1);
    Bytes line(5 * 16);
    r44::RenderOsdLine(*rec, line.data(), kThursday);
    for (int r = 0; r < 16; ++r)
        for (int b = 0; b < 4; ++b) EXPECT_EQ(line[static_cast<std::size_t>(r * 5 + 1 + b)], r * 4 + b + 1);
}

namespace {

struct PackedPicture {
    PackedPicture(int w, int h, std::uint8_t luma = 200) : data(static_cast<std::size_t>(w * h * 2)) {
        for (std::size_t i = 0; i < data.size(); i += 2) {
            data[i] = 100;  // chroma
            data[i + 1] = luma;
        }
        d.kind = 1;
        d.width = w;
        d.height = h;
        d.pixels = data.data();
        d.pitch = w * 2;
    }
    std::uint8_t luma(int x, int y) const { return data[static_cast<std::size_t>((y * d.width + x) * 2 + 1)]; }
    Bytes data;
    r44::PictureDescriptor d;
};

// The bounding box of the pixels a drawing changed.
struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
};
Box Changed(const PackedPicture& p, std::uint8_t original) {
    Box b;
    for (int y = 0; y < p.d.height; ++y)
        for (int x = 0; x < p.d.width; ++x)
            if (p.luma(x, y) != original) {
                b.left = std::min(b.left, x);
                b.top = std::min(b.top, y);
                b.right = std::max(b.right, x);
                b.bottom = std::max(b.bottom, y);
            }
    return b;
}

}  // namespace

TEST(OsdDrawing, ScalesToThePictureAgainstItsStandard) {
    // A blank black box of 8 cells (64 x 16) at (100, 50) laid out for D1.
    auto rec = Record({' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '});
    rec->x = 100;
    rec->y = 50;
    rec->backgroundMode = 0;
    struct Case {
        int width, height;
        Box box;
    };
    const Case cases[] = {
        {704, 576, {100, 50, 163, 65}},
        {352, 288, {50, 25, 81, 32}},    // positions, width and height halved
        {700, 576, {98, 50, 161, 65}},   // 4 narrower: positions scale, the bitmap keeps its size
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        PackedPicture p(c.width, c.height);
        ASSERT_EQ(r44::DrawOsdOnPicture(rec.get(), p.d, 1, 2, kThursday), 1);
        Box b = Changed(p, 200);
        EXPECT_EQ(b.left, c.box.left);
        EXPECT_EQ(b.top, c.box.top);
        EXPECT_EQ(b.right, c.box.right);
        EXPECT_EQ(b.bottom, c.box.bottom);
        EXPECT_EQ(p.luma(c.box.left, c.box.top), 16);
    }
    // Larger than the standard: untouched; no standard: refused.
    PackedPicture big(720, 576);
    EXPECT_EQ(r44::DrawOsdOnPicture(rec.get(), big.d, 1, 2, kThursday), 1);
    EXPECT_EQ(Changed(big, 200).right, -1);
    EXPECT_EQ(r44::DrawOsdOnPicture(rec.get(), big.d, 1, 4, kThursday), 0);
    EXPECT_EQ(r44::DrawOsdOnPicture(rec.get(), big.d, 1, -1, kThursday), 0);
    // A line reaching past the picture's edges is cut there.
    PackedPicture edge(352, 288);
    rec->x = 340;
    rec->y = 280;
    EXPECT_EQ(r44::DrawOsdOnPicture(rec.get(), edge.d, 1, 0, kThursday), 1);
    Box b = Changed(edge, 200);
    EXPECT_EQ(b.right, 351);
    EXPECT_EQ(b.bottom, 287);
}

TEST(OsdDrawing, PixelPairsTakeTextOrBackground) {
    // A run of one wide character whose bitmap has only pixel 0 of row 0 set.
    auto rec = Record({});
    rec->textColour[0] = 235;
    rec->textColour[1] = 10;
    rec->textColour[2] = 20;
    struct Case {
        const char* name;
        int background;
        bool invert;
        std::uint8_t pair[4];  // U, Y0, V, Y1 of the first pair after drawing
    };
    const Case cases[] = {
        {"text over an unchanged picture", 9, false, {10, 235, 20, 200}},
        {"inverted", 9, true, {155, 55, 155, 200}},
        {"black box", 0, false, {10, 235, 20, 16}},
        {"luma quarter", 1, false, {10, 235, 20, 50}},
        {"luma half", 2, false, {10, 235, 20, 100}},
        {"luma three quarters", 3, false, {10, 235, 20, 150}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rec->backgroundMode = static_cast<std::uint8_t>(c.background);
        rec->invert = c.invert;
        rec->codes[0] = 130;
        rec->codes[1] = 0;
        rec->lineWidth = 16;
        std::memset(rec->bitmap, 0, 32);
        rec->bitmap[0] = 0x80;
        PackedPicture p(352, 288);
        ASSERT_EQ(r44::DrawOsdOnPicture(rec.get(), p.d, 1, 0, kThursday), 1);
        EXPECT_EQ(Bytes(p.data.begin(), p.data.begin() + 4), Bytes(c.pair, c.pair + 4));
    }
}

TEST(OsdDrawing, PlanarPicturesPerPixel) {
    const int w = 352, h = 288;
    Bytes y(static_cast<std::size_t>(w * h), 200), u(static_cast<std::size_t>(w / 2 * h), 100), v(u.size(), 100);
    r44::PictureDescriptor d;
    d.kind = 0;
    d.width = w;
    d.height = h;
    d.pixels = y.data();
    d.uPlane = u.data();
    d.vPlane = v.data();
    d.pitch = w;
    d.uPitch = d.vPitch = w / 2;
    auto rec = Record({});
    rec->codes[0] = 130;
    rec->lineWidth = 16;
    rec->bitmap[0] = 0xA0;  // pixels 0 and 2 of row 0
    rec->textColour[0] = 235;
    rec->textColour[1] = 10;
    rec->textColour[2] = 20;
    rec->backgroundMode = 2;
    ASSERT_EQ(r44::DrawOsdOnPicture(rec.get(), d, 1, 0, kThursday), 1);
    EXPECT_EQ(Bytes(y.begin(), y.begin() + 4), (Bytes{235, 100, 235, 100}));
    EXPECT_EQ(Bytes(u.begin(), u.begin() + 2), (Bytes{10, 10}));
    EXPECT_EQ(y[static_cast<std::size_t>(w)], 100);   // row 1: background only
    EXPECT_EQ(y[16], 200);                            // beyond the line
    EXPECT_EQ(y[static_cast<std::size_t>(16 * w)], 200);
}
