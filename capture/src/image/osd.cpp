/*
 * Builds OSD line records from the caller's code lines and turns them into pixels. BuildOsdLines
 * copies plain codes and renders each run of wide characters through the CP936 font into the
 * record's bitmap area, leaving one marker code of 128 + 2 x cells for each run.
 * RenderOsdLineWithTime then expands a record into a 1-bit line bitmap. It takes plain codes from
 * the glyph tables, with codes below 32 read from the time text, and takes markers from the bitmap
 * area in the order they were stored. DrawOsdOnPicture scales those bitmaps from a standard size
 * and draws them into packed or planar 4:2:2 pictures.
 */
#include "image/osd.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/font.h"

namespace r44 {

// Positions 0..20 hold year, month, day, hour, minute, second, the weekday digit and the English
// day and month names, and 21 and 22 stay zero. For weekday 3, positions 23 and 24 hold 134 and
// 135, which RenderOsdLineWithTime finds at glyph rows 102 and 103. Each field is clamped first,
// so the text never outgrows 21 characters.
void FormatOsdTime(const platform::clock::LocalTime& t, std::uint8_t text[32]) {
    // Written by hand rather than through strftime, so that the process's
    // locale can never change the names or the positions.
    static const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::memset(text, 0, 32);
    // The clamp keeps the kDays index inside the table. The month name uses its own 1..12 clamp.
    const int weekday = std::clamp(t.dayOfWeek, 0, 6);
    char buf[32] = {};
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%d%s%s", std::clamp(t.year, 0, 9999),
                  std::clamp(t.month, 0, 99), std::clamp(t.day, 0, 99), std::clamp(t.hour, 0, 99),
                  std::clamp(t.minute, 0, 99), std::clamp(t.second, 0, 99), weekday, kDays[weekday],
                  kMonths[std::clamp(t.month, 1, 12) - 1]);
    std::memcpy(text, buf, std::min<std::size_t>(std::strlen(buf), 21));
    text[23] = static_cast<std::uint8_t>(128 + 2 * weekday);
    text[24] = static_cast<std::uint8_t>(129 + 2 * weekday);
}

// Each code gives its high byte and then its low byte to the font text. A zero byte ends the text
// early, but the bitmap keeps the full size of n characters.
int RenderOsdGlyphRun(const std::uint16_t* codes, int n, std::uint8_t* destination, int cellWidth, int cellHeight) {
    if (n <= 0) return 1;
    const int width = cellWidth * n * 2;
    std::string text;
    for (int i = 0; i < n; ++i) {
        const char high = static_cast<char>(codes[i] >> 8);
        const char low = static_cast<char>(codes[i] & 0xFF);
        if (high == 0) break;
        text += high;
        if (low == 0) break;
        text += low;
    }
    std::vector<std::uint8_t> bitmap;
    try {
        // For 4 small characters the bitmap is 8 x 4 x 2 = 64 pixels wide, so 8 bytes a row and
        // 128 bytes in all.
        bitmap.resize(static_cast<std::size_t>(width / 8 * cellHeight));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    // On allocation or font failure the function returns 0 before the copy, so the destination
    // keeps its old bytes.
    if (!platform::font::drawCp936(text, cellWidth, cellHeight, true, bitmap.data(), width, cellHeight)) return 0;
    std::memcpy(destination, bitmap.data(), bitmap.size());
    return 1;
}

// Each line is x, y and then codes. lineWidth counts cellWidth pixels for each plain code and
// twice that for each wide character or appended space.
int BuildOsdLines(const std::uint16_t* const* lines, OsdLineRecord* records, int sizeMode, int count) {
    if (count <= 0) return 1;
    const bool large = sizeMode == 2 || sizeMode == 3;
    const int cellWidth = large ? 16 : 8;
    const int cellHeight = large ? 32 : 16;
    for (int l = 0; l < count; ++l) {
        OsdLineRecord& rec = records[l];
        const std::uint16_t* line = lines[l];
        rec.bitmapBytes = 0;
        rec.lineWidth = 0;
        // x and y are reinterpreted as signed, so values from 0x8000 up become negative.
        // DrawOsdOnPicture then skips such a line.
        rec.x = static_cast<std::int16_t>(line[0]);
        rec.y = static_cast<std::int16_t>(line[1]);
        rec.lineHeight = static_cast<std::uint16_t>(cellHeight);
        rec.cellWidth = static_cast<std::uint16_t>(cellWidth);
        rec.cellHeight = static_cast<std::uint16_t>(cellHeight);
        const std::uint16_t* codes = line + 2;
        int out = 0;
        int width = 0;
        for (int i = 0; i < kOsdLineCodes && codes[i] != 0;) {
            if (codes[i] < 128) {
                rec.codes[out++] = codes[i++];
                width += cellWidth;
                continue;
            }
            // j finds the end of the run of wide characters that starts at i.
            int j = i;
            while (j < kOsdLineCodes && codes[j] >= 128) ++j;
            int n = j - i;
            // A run longer than three characters gets a trailing space cell, code 32, rendered
            // with it.
            bool space = n > 3;
            // A run never writes past the bitmap area: the appended space goes
            // first, then characters from the end of the run.
            const int perCharacter = cellWidth * 2 * cellHeight / 8;
            const int room = (kOsdBitmapBytes - rec.bitmapBytes) / perCharacter;
            // When the run just fits, its space is dropped first. If it does not fit, n is cut to
            // room, and because i jumps to j the cut characters are lost rather than moved to a
            // later run.
            if (n + (space ? 1 : 0) > room) space = false;
            n = std::min(n, room);
            if (n > 0) {
                std::uint16_t run[kOsdLineCodes + 1] = {};
                std::copy(codes + i, codes + i + n, run);
                const int total = n + (space ? 1 : 0);
                if (space) run[n] = 32;
                RenderOsdGlyphRun(run, total, rec.bitmap + rec.bitmapBytes, cellWidth, cellHeight);
                // For example, 4 characters plus a space give total 5, marker 138, and 8 x 5 x 2 =
                // 80 more pixels of width in small cells.
                rec.codes[out++] = static_cast<std::uint16_t>(128 + 2 * total);
                rec.bitmapBytes = static_cast<std::uint16_t>(rec.bitmapBytes + total * perCharacter);
                width += cellWidth * total * 2;
            }
            i = j;
        }
        rec.codes[out] = 0;
        rec.lineWidth = static_cast<std::uint16_t>(width);
    }
    return 1;
}

namespace {

// RenderOsdLine with the time text formatted already.
void RenderOsdLineWithTime(const OsdLineRecord& record, std::uint8_t* destination, const std::uint8_t* timeText) {
    // The destination must hold lineWidth / 8 x lineHeight bytes. It is cleared first, so cells
    // without a glyph stay 0.
    const int rowBytes = record.lineWidth / 8;
    const int rows = record.lineHeight;
    std::memset(destination, 0, static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(rows));
    const std::uint8_t* table = nullptr;
    int glyphBytes = 0;
    // The glyph table is chosen by cellHeight. With any other height the table stays null, and
    // plain codes only move the position.
    if (record.cellHeight == 16) {
        table = &kOsdGlyphsSmall[0][0];
        glyphBytes = 16;
    } else if (record.cellHeight == 32) {
        table = &kOsdGlyphsLarge[0][0];
        glyphBytes = 64;
    }
    const int cellHeight = std::min<int>(record.cellHeight, rows);
    int p = 0;          // pixel position in the line
    int areaUsed = 0;   // bytes of the bitmap area taken so far
    for (int i = 0; i < kOsdCodes && record.codes[i] != 0; ++i) {
        const int code = record.codes[i];
        if (code < 128) {
            // Codes 1..31 read timeText[code - 1]. Codes 1 to 4 give the year digits and 24 and 25
            // give the weekday glyphs, while 22 and 23 read zero bytes and leave blank cells.
            const int character = code < 32 ? timeText[code - 1] : code;
            const int glyphRowBytes = record.cellWidth / 8;
            // The glyph row bytes must match cellWidth / 8: 16 / 16 = 1 = 8 / 8 for small cells
            // and 64 / 32 = 2 = 16 / 8 for large. A mismatched record draws no plain glyphs but
            // still advances.
            if (table && character >= 32 && character < 32 + kOsdGlyphCount && glyphBytes / record.cellHeight == glyphRowBytes) {
                const std::uint8_t* glyph = table + (character - 32) * glyphBytes;
                for (int r = 0; r < cellHeight; ++r)
                    for (int b = 0; b < glyphRowBytes && p / 8 + b < rowBytes; ++b)
                        destination[r * rowBytes + p / 8 + b] = glyph[r * glyphRowBytes + b];
            }
            p += record.cellWidth;
        } else if (code > 128) {
            // n counts cells. Marker 138 gives 5, and so 10 run bytes a row in small cells.
            const int n = (code - 128) / 2;
            const int runRowBytes = record.cellWidth * n * 2 / 8;
            for (int r = 0; r < cellHeight; ++r) {
                for (int b = 0; b < runRowBytes; ++b) {
                    // Run rows are runRowBytes apart from areaUsed. Bytes past the area or the
                    // line are skipped, not wrapped.
                    const int from = areaUsed + r * runRowBytes + b;
                    if (from >= kOsdBitmapBytes || p / 8 + b >= rowBytes) continue;
                    destination[r * rowBytes + p / 8 + b] = record.bitmap[from];
                }
            }
            // The area advances by full cellHeight rows even when fewer rows are drawn, keeping in
            // step with BuildOsdLines's bitmapBytes.
            areaUsed += runRowBytes * record.cellHeight;
            p += runRowBytes * 8;
        }
    }
}

}  // namespace

int RenderOsdLine(const OsdLineRecord& record, std::uint8_t* destination, const platform::clock::LocalTime& t) {
    std::uint8_t timeText[32];
    FormatOsdTime(t, timeText);
    RenderOsdLineWithTime(record, destination, timeText);
    return 1;
}

namespace {

struct StandardSize {
    int width, height;
};

// Bits are read most significant first. For example, i = 9 reads byte 1 shifted right by 6.
bool Bit(const std::uint8_t* row, int i) { return row[i / 8] >> (7 - i % 8) & 1; }

void DrawPacked(const OsdLineRecord& rec, const std::uint8_t* bitmap, int rowBytes, int m, int t, int x0, int y0,
                const PictureDescriptor& pic, const ImageKernels& k) {
    // The word is laid out U, Y, V, Y from colours 1, 0, 2, 0, which matches a UYVY pixel pair, so
    // one word colours two pixels.
    const std::uint32_t text = rec.textColour[1] | static_cast<std::uint32_t>(rec.textColour[0]) << 8 |
                               static_cast<std::uint32_t>(rec.textColour[2]) << 16 |
                               static_cast<std::uint32_t>(rec.textColour[0]) << 24;
    // Whole pixel pairs inside both the drawn width and the picture.
    const int pixels = std::min(m, pic.width - x0) & ~1;
    if (pixels <= 0) return;
    for (int r = 0; r < t && y0 + r < pic.height; ++r) {
        // Rows are pitch bytes apart, and packed pixels take 2 bytes each, hence x0 x 2.
        std::uint8_t* row = pic.pixels + static_cast<std::size_t>(y0 + r) * static_cast<std::size_t>(pic.pitch);
        k.osdPackedSpan(row + static_cast<std::size_t>(x0) * 2, bitmap + r * rowBytes, pixels, text, rec.backgroundMode,
                        rec.invert != 0);
    }
}

void DrawPlanar(const OsdLineRecord& rec, const std::uint8_t* bitmap, int rowBytes, int m, int t, int x0, int y0,
                const PictureDescriptor& pic) {
    for (int r = 0; r < t && y0 + r < pic.height; ++r) {
        const std::uint8_t* bits = bitmap + r * rowBytes;
        const std::size_t row = static_cast<std::size_t>(y0 + r);
        std::uint8_t* py = pic.pixels + row * static_cast<std::size_t>(pic.pitch);
        std::uint8_t* pu = pic.uPlane + row * static_cast<std::size_t>(pic.uPitch);
        std::uint8_t* pv = pic.vPlane + row * static_cast<std::size_t>(pic.vPitch);
        for (int i = 0; i < m && x0 + i < pic.width; ++i) {
            const int x = x0 + i;
            std::uint8_t& y = py[x];
            if (Bit(bits, i)) {
                if (rec.invert) {
                    y = static_cast<std::uint8_t>(~y);
                } else {
                    y = rec.textColour[0];
                    // Chroma is half width, so text sets it once for each pixel pair, at the even
                    // x. Inverted text flips only the luma.
                    if (x % 2 == 0) {
                        pu[x / 2] = rec.textColour[1];
                        pv[x / 2] = rec.textColour[2];
                    }
                }
                continue;
            }
            // Background modes: 0 is black (16, 128, 128), 1 keeps a quarter of the luma, 2 keeps
            // half, and 3 keeps three quarters (200 becomes 50 + 100 = 150). Other modes leave the
            // picture as it is.
            switch (rec.backgroundMode) {
            case 0:
                y = 16;
                pu[x / 2] = 128;
                pv[x / 2] = 128;
                break;
            case 1:
                y = static_cast<std::uint8_t>(y / 4);
                break;
            case 2:
                y = static_cast<std::uint8_t>(y / 2);
                break;
            case 3:
                y = static_cast<std::uint8_t>(y / 4 + y / 2);
                break;
            default:
                break;
            }
        }
    }
}

}  // namespace

int DrawOsdOnPicture(const OsdLineRecord* records, const PictureDescriptor& picture, int count, int standardType,
                     const platform::clock::LocalTime& t) {
    static constexpr StandardSize kStandards[4] = {{352, 288}, {352, 240}, {704, 576}, {704, 480}};
    if (standardType < 0 || standardType > 3) return 0;
    const ImageKernels& k = ActiveImageKernels();
    const StandardSize s = kStandards[standardType];
    // The usual scratch bitmap lives on the stack; a line wider than it gets
    // room of its own.
    std::uint8_t ownScratch[kOsdBitmapBytes];
    std::vector<std::uint8_t> bigScratch;
    // A picture larger than the standard in either side returns 1 before anything is drawn.
    if (picture.width > s.width || picture.height > s.height) return 1;
    std::uint8_t timeText[32];
    // The time is formatted once and used for every line.
    FormatOsdTime(t, timeText);
    for (int i = 0; i < count; ++i) {
        const OsdLineRecord& rec = records[i];
        // lineWidth is rounded down to whole bytes.
        const int n = rec.lineWidth / 8 * 8;
        const int h = rec.lineHeight;
        if (n == 0 || h == 0) continue;
        const std::size_t need = static_cast<std::size_t>(n / 8) * static_cast<std::size_t>(h);
        std::uint8_t* scratch = ownScratch;
        if (need > sizeof ownScratch) {
            try {
                bigScratch.resize(need);
            } catch (const std::bad_alloc&) {
                return 0;
            }
            scratch = bigScratch.data();
        }
        RenderOsdLineWithTime(rec, scratch, timeText);
        // Scaling happens only when the picture is more than 9 pixels smaller. Against 704 x 576,
        // a 352 x 288 picture gives m = n / 2 and th = h / 2, while a 700-wide picture (4 smaller)
        // keeps n.
        const int m = s.width - picture.width > 9 ? n * picture.width / s.width : n;
        const int th = s.height - picture.height > 9 ? h * picture.height / s.height : h;
        int rowBytes = n / 8;
        if (m != n || th != h) {
            ShrinkBitmap(scratch, n, h, m, th);
            // After shrinking, the rows are read (m + 7) / 8 bytes apart.
            rowBytes = (m + 7) / 8;
        }
        const int y0 = picture.height * rec.y / s.height;
        // x is rounded to even so that a line starts on a pixel pair sharing chroma. For example,
        // x 101 at 352 against 704 gives 50.
        const int x0 = (rec.x * picture.width / s.width) & ~1;
        if (y0 < 0 || x0 < 0) continue;
        if (picture.kind == 1)
            DrawPacked(rec, scratch, rowBytes, m, th, x0, y0, picture, k);
        else
            DrawPlanar(rec, scratch, rowBytes, m, th, x0, y0, picture);
    }
    return 1;
}

}  // namespace r44
