// Host image processing: worked cases, every vector kernel against its plain
// form on random inputs, the converters against ffmpeg.
#include "image/image.h"

#include <gtest/gtest.h>

#include <cstring>

#include "helpers.h"

using namespace r44test;

namespace {

// Runs the test body with each kernel set in turn.
std::vector<const r44::ImageKernels*> AllKernels() {
    // The plain set comes first and is always present, so index 0 is the reference the vector test
    // compares against, and a list of one means the processor offers no vector set.
    std::vector<const r44::ImageKernels*> all{&r44::PlainImageKernels()};
    // A getter that answers null marks a set this processor cannot run; that set is left out
    // rather than called.
    for (const auto* k : {r44::Sse2ImageKernels(), r44::Avx2ImageKernels()})
        if (k) all.push_back(k);
    return all;
}

// Chooses the kernel set that the library's converters and drawing calls use for the life of the
// object; the destructor's call with null also runs when an ASSERT leaves the loop body early.
struct KernelScope {
    explicit KernelScope(const r44::ImageKernels* k) { r44::UseImageKernels(k); }
    ~KernelScope() { r44::UseImageKernels(nullptr); }
};

// Reads n bits most significant first, so a row starting 0xA0 with n 4 gives "1010", the same
// order in which the ShrinkBitmap cases write their rows.
std::string Bits(const std::uint8_t* row, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (row[i / 8] >> (7 - i % 8) & 1) ? '1' : '0';
    return s;
}

}  // namespace

TEST(ImageWords, WorkedCases) {
    struct Colour {
        std::uint32_t ref;
        std::uint8_t y, cb, cr;
    };
    // Black and white land on the video-range ends 16 and 235, with chroma at its middle, 128.
    for (Colour c : {Colour{0, 16, 128, 128}, Colour{0xFFFFFF, 235, 128, 128}, Colour{0x0000FF, 81, 90, 240}}) {
        std::uint8_t out[3];
        ASSERT_EQ(r44::ColorRefToYCbCr(c.ref, out), 1);
        EXPECT_EQ(out[0], c.y) << std::hex << c.ref;
        EXPECT_EQ(out[1], c.cb) << std::hex << c.ref;
        EXPECT_EQ(out[2], c.cr) << std::hex << c.ref;
    }
    // A null output array makes the call answer 0 instead of 1.
    EXPECT_EQ(r44::ColorRefToYCbCr(0, nullptr), 0);

    // Each packer keeps the low part of both arguments, with the first argument high: 0x1234 and
    // 0x5678 give low bytes 34 and 78, so 0x3478; PackWordPair keeps the low 16 bits of each,
    // 0x1234 and 0xCDEF.
    EXPECT_EQ(r44::PackBytePair(0x1234, 0x5678), 0x3478u);
    EXPECT_EQ(r44::PackWordPair(0x1234, 0xABCDEF), 0x1234CDEFu);
    // Takes bytes 2 and 0 of each word, with the first word's in the high half: A2 A0, then B2 B0.
    EXPECT_EQ(r44::PickEvenBytes(0xA3A2A1A0, 0xB3B2B1B0), 0xA2A0B2B0u);
}

TEST(ImageKernels, VectorFormsEqualThePlainOnes) {
    auto sets = AllKernels();
    // AllKernels put the plain set at index 0, so the loop below starts at 1 and compares each
    // vector set with it.
    if (sets.size() == 1) GTEST_SKIP() << "no vector kernels on this processor";
    const r44::ImageKernels& plain = r44::PlainImageKernels();
    for (std::size_t set = 1; set < sets.size(); ++set) {
    const r44::ImageKernels* vec = sets[set];
    SCOPED_TRACE(vec->name);
    // Each 8-byte step gives the pair a, b through memcpy, so the reads keep clear of alignment
    // and aliasing rules; 4096 pairs in all.
    Bytes words = RandomBytes(8 * 4096, 5);
    for (std::size_t i = 0; i + 8 <= words.size(); i += 8) {
        std::uint32_t a, b;
        std::memcpy(&a, &words[i], 4);
        std::memcpy(&b, &words[i + 4], 4);
        ASSERT_EQ(vec->addSaturate8(a, b), plain.addSaturate8(a, b));
        ASSERT_EQ(vec->average8(a, b), plain.average8(a, b));
    }
    // Rows of every length up to a few steps, alone and averaged, over the
    // whole byte range (values outside video range included).
    for (int pixels = 2; pixels <= 134; pixels += 2) {
        // One buffer holds two planar rows back to back, each of them pixels luma, then pixels/2 U
        // and pixels/2 V; for 6 pixels, y is bytes 0-5, u 6-8 and v 9-11, and the second row
        // repeats this from 12, filling all 24 bytes.
        Bytes in = RandomBytes(static_cast<std::size_t>(pixels) * 4, static_cast<std::uint32_t>(pixels));
        const std::uint8_t* y = in.data();
        const std::uint8_t* u = y + pixels;
        const std::uint8_t* v = u + pixels / 2;
        const std::uint8_t* y2 = v + pixels / 2;
        const std::uint8_t* u2 = y2 + pixels;
        const std::uint8_t* v2 = u2 + pixels / 2;
        for (bool blend : {false, true}) {
            Bytes a(static_cast<std::size_t>(pixels) * 2), b(a.size());
            // Null second-row pointers ask for the row alone; with them, the output is the two
            // rows averaged, which the D1 test's averaged rows also rely on. The output takes two
            // bytes per pixel.
            plain.rowToUyvy(y, u, v, blend ? y2 : nullptr, blend ? u2 : nullptr, blend ? v2 : nullptr, a.data(), pixels);
            vec->rowToUyvy(y, u, v, blend ? y2 : nullptr, blend ? u2 : nullptr, blend ? v2 : nullptr, b.data(), pixels);
            ASSERT_EQ(a, b) << pixels << (blend ? " blended" : "");
        }
    }
    // OSD rows: every background mode (4: none), plain and inverted text.
    for (int pixels = 2; pixels <= 70; pixels += 2) {
        // Two bytes of packed picture per pixel and one bit per pixel, rounded up to whole bytes:
        // 10 pixels take 20 picture bytes and 2 bit bytes.
        const Bytes picture = RandomBytes(static_cast<std::size_t>(pixels) * 2, static_cast<std::uint32_t>(100 + pixels));
        const Bytes bits = RandomBytes(static_cast<std::size_t>((pixels + 7) / 8), static_cast<std::uint32_t>(200 + pixels));
        for (int mode = 0; mode <= 4; ++mode)
            for (bool invert : {false, true}) {
                Bytes a = picture, b = picture;
                // Each form draws on its own copy of the same picture, so any byte where the
                // vector form differs shows up in the compare.
                plain.osdPackedSpan(a.data(), bits.data(), pixels, 0xF0337744u, mode, invert);
                vec->osdPackedSpan(b.data(), bits.data(), pixels, 0xF0337744u, mode, invert);
                ASSERT_EQ(a, b) << pixels << " pixels, mode " << mode << (invert ? " inverted" : "");
            }
    }
    }
}

// The converter against ffmpeg's planar to packed 4:2:2: the levels stay as
// they are (the video surface shows them as video range, as the playback
// library's pictures), over the whole byte range.
TEST(ImageConverters, Planar422ToUyvyAgreesWithFfmpeg) {
    TempFolder dir;
    const int w = 64, h = 8;
    // Planar 4:2:2 is w*h luma plus w*h/2 each of U and V, 2*w*h bytes in all, here 1024.
    Bytes planar = RandomBytes(static_cast<std::size_t>(w * h * 2), 21);
    WriteBytes(dir.file("in.yuv"), planar);
    // The error stream goes to /dev/null, so a missing or failing ffmpeg leaves the output empty,
    // and the size check below stops the test before the comparison.
    Bytes reference = CommandOutput("ffmpeg -v error -f rawvideo -pix_fmt yuv422p -color_range tv -s " +
                                    std::to_string(w) + "x" + std::to_string(h) + " -i '" + dir.file("in.yuv") +
                                    "' -vf scale=in_range=tv:out_range=tv -sws_flags neighbor+accurate_rnd -f rawvideo "
                                    "-pix_fmt uyvy422 - 2>/dev/null");
    // Packed UYVY also takes two bytes per pixel, so a full conversion has exactly the input's
    // size.
    ASSERT_EQ(reference.size(), planar.size());
    for (const auto* k : AllKernels()) {
        KernelScope scope(k);
        Bytes out(planar.size());
        ASSERT_EQ(r44::ConvertPlanar422ToUyvy(out.data(), planar.data(), w, h), 1);
        EXPECT_EQ(out, reference) << k->name;
    }
}

TEST(ImageConverters, D1RowsBlendedAndInterpolated) {
    const int lines = 6;
    // The source is lines rows of 720 luma, then 360 U per row for all rows, then 360 V per row:
    // 720*lines*2 bytes.
    Bytes src = RandomBytes(720 * lines * 2, 33);
    auto rowOf = [&](int r) {
        // One row converted by the plain row kernel from source row r.
        Bytes out(704 * 2);
        const std::uint8_t* u = src.data() + 720 * lines;
        const std::uint8_t* v = u + 360 * lines;
        // The row helpers take the first 704 of each row's 720 luma samples and 352 of its 360
        // chroma samples, so the converters are held to keeping the left 704 columns of the
        // source.
        r44::PlainImageKernels().rowToUyvy(src.data() + 720 * r, u + 360 * r, v + 360 * r, nullptr, nullptr, nullptr,
                                           out.data(), 704);
        return out;
    };
    auto averaged = [&](int a, int b) {
        Bytes out(704 * 2);
        const std::uint8_t* u = src.data() + 720 * lines;
        const std::uint8_t* v = u + 360 * lines;
        r44::PlainImageKernels().rowToUyvy(src.data() + 720 * a, u + 360 * a, v + 360 * a, src.data() + 720 * b,
                                           u + 360 * b, v + 360 * b, out.data(), 704);
        return out;
    };
    // Blended: the first and last rows stand alone, and each row between them is averaged with the
    // row below it.
    std::vector<Bytes> blended = {rowOf(0), averaged(1, 2), averaged(2, 3), averaged(3, 4), averaged(4, 5),
                                  rowOf(5)};
    // Interpolated: even rows are kept, rows 1 and 3 are the averages of their neighbours above
    // and below, and row 5, with no row 6 below it, is copied.
    std::vector<Bytes> interpolated = {rowOf(0), averaged(0, 2), rowOf(2), averaged(2, 4),
                                       rowOf(4), rowOf(5)};
    for (const auto* k : AllKernels()) {
        KernelScope scope(k);
        Bytes b(704 * 2 * lines), i(b.size());
        ASSERT_EQ(r44::ConvertD1ToUyvyBlended(b.data(), src.data(), lines), 1);
        ASSERT_EQ(r44::ConvertD1ToUyvyInterpolated(i.data(), src.data(), lines), 1);
        for (int r = 0; r < lines; ++r) {
            // Each output row is 704 pixels of two bytes, so it starts 1408 bytes after the row
            // above.
            EXPECT_TRUE(std::equal(blended[static_cast<std::size_t>(r)].begin(), blended[static_cast<std::size_t>(r)].end(),
                                   b.begin() + r * 1408)) << k->name << " blended row " << r;
            EXPECT_TRUE(std::equal(interpolated[static_cast<std::size_t>(r)].begin(),
                                   interpolated[static_cast<std::size_t>(r)].end(), i.begin() + r * 1408))
                << k->name << " interpolated row " << r;
        }
    }
}

TEST(ShrinkBitmap, DropsOddMembersOfPairsAndKeepsStrokes) {
    struct Case {
        const char* name;
        std::string in;  // one row
        int newWidth;
        std::string out;
    };
    const Case cases[] = {
        {"16 to 8 drops every odd column", "1010101010101010", 8, "11111111"},
        {"16 to 8, odd bits carried when the even neighbour is clear", "0101010101010101", 8, "01111111"},
        {"16 to 12 drops 3, 7, 11, 15", "0011001100110011", 12, "001001001001"},
        {"16 to 12, a stroke only in a dropped column moves right", "0001000100010001", 12, "000100100100"},
        {"16 to 12 keeps the others", "1110111011101110", 12, "111111111111"},
    };
    // A dropped column's set bit moves into the next kept column only when the kept column before
    // it is clear. In "0001..." column 3 goes to column 4, which is output index 3; in "0011..."
    // column 2 already shows the stroke, and column 3 is lost. Column 15 has no column after it
    // and is lost in these cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t row[2] = {};
        for (int i = 0; i < 16; ++i)
            if (c.in[static_cast<std::size_t>(i)] == '1') row[i / 8] = static_cast<std::uint8_t>(row[i / 8] | 0x80 >> (i % 8));
        // The row is shrunk in place; the widths are counted in bits and the heights in rows.
        ASSERT_EQ(r44::ShrinkBitmap(row, 16, 1, c.newWidth, 1), 1);
        EXPECT_EQ(Bits(row, c.newWidth), c.out);
        if (c.newWidth == 12) {
            EXPECT_EQ(row[1] & 0x0F, 0);  // the last byte's bits start at the top
        }
    }
    // Rows: 4 to 2 drops rows 1 and 3; a stroke only in row 1 moves to row 2.
    std::uint8_t rows[4] = {0x80, 0x40, 0x00, 0x01};
    // The same rule works per bit across rows: row 1's 0x40 finds bit 6 clear in row 0 and lands
    // in row 2, which becomes the new row 1; row 3's 0x01 has no row after it and vanishes.
    ASSERT_EQ(r44::ShrinkBitmap(rows, 8, 4, 8, 2), 1);
    EXPECT_EQ(rows[0], 0x80);
    EXPECT_EQ(rows[1], 0x40);
}

TEST(Overlays, LogoPreparationAndDrawing) {
    // 4 x 1 logo whose pixel 1 is the key colour (black: 16, 128, 128).
    const std::uint8_t y[4] = {200, 16, 90, 100}, u[4] = {10, 128, 30, 40}, v[4] = {50, 128, 70, 80};
    std::uint8_t packed[12], planar[12];
    r44::PrepareKeyedLogo(y, u, v, 0, 4, 1, true, packed);
    r44::PrepareKeyedLogo(y, u, v, 0, 4, 1, false, planar);
    // Packed output is U Y V Y, with chroma from the even pixel of each pair (u[0], u[2]) and the
    // odd pixels' chroma dropped, followed by one mask byte per pixel: 0 for the key and 255
    // otherwise. That is 8 + 4 = 12 bytes. The planar form holds Y, then even-pixel U, then
    // even-pixel V, with the same mask.
    const std::uint8_t packedExpected[12] = {10, 200, 50, 16, 30, 90, 70, 100, 255, 0, 255, 255};
    const std::uint8_t planarExpected[12] = {200, 16, 90, 100, 10, 30, 50, 70, 255, 0, 255, 255};
    EXPECT_TRUE(std::equal(packed, packed + 12, packedExpected));
    EXPECT_TRUE(std::equal(planar, planar + 12, planarExpected));
    // Transparent only when all three samples match the key.
    const std::uint8_t y2[2] = {16, 16}, u2[2] = {128, 129}, v2[2] = {128, 128};
    std::uint8_t m[6];
    r44::PrepareKeyedLogo(y2, u2, v2, 0, 2, 1, false, m);
    // For 2 pixels, the planar form has 2 luma, 1 U and 1 V, so the mask starts at byte 4: pixel 0
    // matches the key, while pixel 1's U of 129 does not.
    EXPECT_EQ(m[4], 0);
    EXPECT_EQ(m[5], 255);

    struct Case {
        bool masked, translucent;
        std::uint8_t expected[8];  // the picture's first two pairs after drawing
    };
    // Translucent drawing halves each sum of picture and logo, e.g. the first U is (60 + 10) / 2 =
    // 35. Masking spares only the key pixel's luma (60 masked, against 16, or (60 + 16) / 2 = 38
    // when translucent), while the V it shares with pixel 0 still changes.
    const Case cases[] = {
        {true, false, {10, 200, 50, 60, 30, 90, 70, 100}},
        {false, false, {10, 200, 50, 16, 30, 90, 70, 100}},
        {true, true, {35, 150, 75, 60, 45, 75, 85, 80}},
        {false, true, {35, 150, 75, 38, 45, 75, 85, 80}},
    };
    for (const auto* k : AllKernels()) {
        KernelScope scope(k);
        for (const Case& c : cases) {
            Bytes pic = {60, 100, 100, 60, 60, 60, 100, 60, 1, 2, 3, 4};
            r44::PictureDescriptor d;
            d.kind = 1;
            d.width = 6;
            d.height = 1;
            d.pixels = pic.data();
            d.pitch = 12;
            // The size argument packs the width in its low 16 bits and the height above them, so 4
            // | 1 << 16 is 4 x 1.
            ASSERT_EQ(r44::DrawLogoOnPicture(0, 4 | 1 << 16, c.translucent, packed, d, c.masked), 1);
            EXPECT_TRUE(std::equal(c.expected, c.expected + 8, pic.begin()))
                << k->name << " masked " << c.masked << " translucent " << c.translucent;
            EXPECT_EQ(pic[8], 1);  // the third pair lies beyond the logo
        }
    }
    // A logo that reaches past the picture stops at its edges.
    Bytes small(8, 7);
    r44::PictureDescriptor d;
    d.width = 2;
    d.height = 1;
    d.pixels = small.data();
    d.pitch = 4;
    // The picture row is 2 pixels, 4 bytes, so only the logo's first pair is drawn, with its key
    // pixel unmasked as 16; the buffer's bytes 4-7 lie outside the one-row picture and keep 7.
    r44::DrawLogoOnPicture(0, 4 | 1 << 16, 0, packed, d, false);
    EXPECT_EQ(small, (Bytes{10, 200, 50, 16, 7, 7, 7, 7}));
}

TEST(Overlays, MosaicStopsBeforeBlocksThatCrossTheEdge) {
    // Packed 10 x 4 picture, rectangle over all of it, blocks 4 x 2: the
    // block at x 8 would cross the right edge and is not drawn.
    Bytes pic(10 * 4 * 2);
    // Each byte holds its own index, so every moved group of four shows where it came from.
    for (std::size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<std::uint8_t>(i);
    const Bytes before = pic;
    r44::PictureDescriptor d;
    d.width = 10;
    d.height = 4;
    d.pixels = pic.data();
    d.pitch = 20;
    ASSERT_EQ(r44::DrawMosaicOnPicture(0, 10 | 4 << 16, 4 | 2 << 16, d), 1);
    for (int r = 0; r < 4; ++r)
        for (int x = 0; x < 10; x += 2) {
            const std::size_t at = static_cast<std::size_t>(r * 20 + x * 2);
            // Each pair should hold the top-left pair of its 4 x 2 block: for row 3, x 6, that is
            // block row 2 and the pair at x 4, byte 2 * 20 + 4 * 2 = 48.
            std::size_t from = static_cast<std::size_t>((r / 2 * 2) * 20 + (x / 4 * 4) * 2);
            if (x >= 8) from = at;  // untouched
            EXPECT_TRUE(std::equal(pic.begin() + static_cast<long>(at), pic.begin() + static_cast<long>(at) + 4,
                                   before.begin() + static_cast<long>(from)))
                << r << "," << x;
        }

    // Planar: each block row repeats the top row's first four luma samples.
    Bytes y(8 * 2), u(4 * 2), v(4 * 2);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(100 + i), v[i] = static_cast<std::uint8_t>(200 + i);
    r44::PictureDescriptor p;
    p.kind = 0;
    p.width = 8;
    p.height = 2;
    p.pixels = y.data();
    p.uPlane = u.data();
    p.vPlane = v.data();
    p.pitch = 8;
    p.uPitch = p.vPitch = 4;
    // The chroma planes are 4 wide: each one's second row takes the first row's values, and the
    // first row stays as it was.
    r44::DrawMosaicOnPicture(0, 8 | 2 << 16, 8 | 2 << 16, p);
    EXPECT_EQ(y, (Bytes{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}));
    EXPECT_EQ(u, (Bytes{100, 101, 102, 103, 100, 101, 102, 103}));
    EXPECT_EQ(v, (Bytes{200, 201, 202, 203, 200, 201, 202, 203}));
}

TEST(ScaleDown, SmoothAndDecimate) {
    // 4 x 3, dropping column 2 and row 1.
    Bytes src = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    // A 1 keeps that column or row and a 0 drops it, so the 4 x 3 source gives 3 x 2, six samples.
    const std::uint8_t cols[4] = {1, 1, 0, 1}, rows[3] = {1, 0, 1};
    Bytes dec(6);
    r44::ScaleDownDecimate(src.data(), dec.data(), 4, 3, 4, cols, rows);
    EXPECT_EQ(dec, (Bytes{10, 20, 40, 90, 100, 120}));

    Bytes smooth(6);
    r44::ScaleDownSmooth(src.data(), smooth.data(), 4, 3, 4, cols, rows);
    // Rows 0 and 2 become (10+50+1)>>1 ... and (50+90+1)>>1 ...; then column 2
    // folds into column 1 and the last emitted sample, column 3 takes half.
    // Row 0: 30 40 50 60 -> c = 50/2 + 40/2 = 45; s[3] = 25 + 30 = 55.
    // Row 2: 70 80 90 100 -> c = 45 + 40 = 85; s[3] = 45 + 50 = 95.
    EXPECT_EQ(smooth, (Bytes{30, 45, 55, 70, 85, 95}));
}
