// Picture files and plane forms. BMP files come from ImageMagick and by hand;
// loaded pictures are held against ffmpeg's own RGB to YUV conversion, saved
// files are read back by ImageMagick and ffmpeg.
#include "image/picture.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

#include "helpers.h"
#include "r4400.h"

using namespace r44test;

namespace {

// A P6 picture of random colours; with blocks > 1 each blocks x blocks square
// is one colour.
Bytes RandomRgb(int w, int h, std::uint32_t seed, int blocks = 1) {
    Bytes colours = RandomBytes(static_cast<std::size_t>(w * h * 3), seed);
    Bytes rgb(colours.size());
    // Each pixel takes the colour of the top-left pixel of its blocks x blocks square, so with
    // blocks = 2 pixel (3, 5) copies pixel (2, 4); a partial square at the right or bottom edge
    // still reads its own top-left pixel, which always lies inside the picture, and blocks = 1
    // copies every pixel as drawn.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[static_cast<std::size_t>((y * w + x) * 3 + c)] =
                    colours[static_cast<std::size_t>(((y / blocks * blocks) * w + x / blocks * blocks) * 3 + c)];
    return rgb;
}

void WritePpm(const std::string& path, int w, int h, const Bytes& rgb) {
    // A binary PPM head: magic, width and height, maximum sample 255, then the RGB bytes top row
    // first; for an 8 x 5 picture the head is "P6\n8 5\n255\n".
    std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    Bytes file(head.begin(), head.end());
    file.insert(file.end(), rgb.begin(), rgb.end());
    WriteBytes(path, file);
}

// A 24-bit BMP written by ImageMagick (format "BMP3" with the 40-byte head,
// "BMP" with its larger one).
std::string MagickBmp(const TempFolder& dir, const std::string& name, int w, int h, const Bytes& rgb,
                      const std::string& format = "BMP3") {
    WritePpm(dir.file(name + ".ppm"), w, h, rgb);
    std::string bmp = dir.file(name + ".bmp");
    // "-type truecolor" keeps 24 bits a pixel, and the format prefix picks the BMP head form;
    // error text is folded into the captured output and dropped, so a failed conversion shows up
    // only when a loader opens the file.
    std::string cmd = "convert '" + dir.file(name + ".ppm") + "' -type truecolor " + format + ":'" + bmp + "' 2>&1";
    CommandOutput(cmd);
    return bmp;
}

// ffmpeg's conversion of a picture file into raw planes.
Bytes FfmpegPlanes(const std::string& path, const std::string& pixFmt) {
    // Nearest-neighbour scaling with accurate rounding and full chroma input gives one fixed
    // reference; raw planes come back in pix_fmt order, e.g. yuv444p as the whole Y plane, then U,
    // then V, top row first.
    return CommandOutput("ffmpeg -v error -i '" + path + "' -sws_flags neighbor+accurate_rnd+full_chroma_inp -f rawvideo -pix_fmt " +
                         pixFmt + " - 2>/dev/null");
}

// A hand-made bottom-up BMP: rows of w x 3 bytes padded to 4, after a head of
// `gap` extra bytes.
Bytes HandBmp(int w, int h, int bits, const Bytes& pixels, std::uint32_t gap = 0) {
    // 54 bytes hold the 14-byte file head and the 40-byte info head, followed by `gap` zero bytes
    // before the pixels; compression and image size stay zero.
    Bytes file(54 + gap, 0);
    auto le32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) file[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    file[0] = 'B';
    file[1] = 'M';
    // The file size counts heads, gap and pixels: 8 x 4 at 24 bits with 96 pixel bytes and no gap
    // gives 150.
    le32(2, static_cast<std::uint32_t>(file.size() + pixels.size()));
    le32(10, 54 + gap);
    le32(14, 40);
    le32(18, static_cast<std::uint32_t>(w));
    // Height goes in as its two's-complement bits, so a negative height marks a top-down file.
    le32(22, static_cast<std::uint32_t>(h));
    file[26] = 1;
    file[28] = static_cast<std::uint8_t>(bits);
    file.insert(file.end(), pixels.begin(), pixels.end());
    return file;
}

}  // namespace

TEST(BmpHead, WorkedExample) {
    std::uint8_t head[54];
    // For 10 x 2 at 24 bits a row is 30 bytes padded to 32, so the image is 64 bytes and the file
    // 54 + 64 = 118.
    ASSERT_EQ(r44::CreateBmpHead(10, 2, 24, head), 54);
    auto le32 = [&](int at) { return head[at] | head[at + 1] << 8 | head[at + 2] << 16 | head[at + 3] << 24; };
    EXPECT_EQ(head[0], 'B');
    EXPECT_EQ(head[1], 'M');
    EXPECT_EQ(le32(2), 118);
    EXPECT_EQ(le32(10), 54);
    EXPECT_EQ(le32(14), 40);
    EXPECT_EQ(le32(18), 10);
    EXPECT_EQ(le32(22), 2);
    EXPECT_EQ(head[26], 1);
    EXPECT_EQ(head[28], 24);
    // Compression is zero, and every field after the image size (resolutions and colour counts)
    // stays zero.
    EXPECT_EQ(le32(30), 0);
    EXPECT_EQ(le32(34), 64);
    for (int i = 38; i < 54; ++i) EXPECT_EQ(head[i], 0) << i;
}

TEST(LogoPlanes, DoublingAndPacking) {
    // 2 x 1 picture: Y [10, 21], U [100, 201], V [0, 255].
    const std::uint8_t planes[] = {10, 21, 100, 201, 0, 255};
    std::uint8_t work[12];
    std::uint8_t out[24];
    // Width and height both double; work is sized at twice the input planes. Each new sample
    // between two originals is their mean rounded up, (10 + 21 + 1) / 2 = 16, the last column
    // repeats its sample and the single row is repeated below.
    r44::DoubleLogo444(planes, work, out, 2, 1);
    const std::uint8_t expected[24] = {10, 16, 21, 21, 10, 16, 21, 21, 100, 151, 201, 201,
                                       100, 151, 201, 201, 0, 128, 255, 255, 0, 128, 255, 255};
    EXPECT_TRUE(std::equal(out, out + 24, expected));

    // 2 x 2 rows average downwards too.
    const std::uint8_t square[] = {0, 100, 51, 200, 0, 0, 0, 0, 0, 0, 0, 0};
    std::uint8_t work2[24], out2[48];
    // Vertical doubling works on the already widened rows: the middle row is (0 + 51 + 1) / 2 =
    // 26, (50 + 126 + 1) / 2 = 88 and (100 + 200 + 1) / 2 = 150, and the last row is a copy.
    r44::DoubleLogo444(square, work2, out2, 2, 2);
    const std::uint8_t luma[16] = {0, 50, 100, 100, 26, 88, 150, 150, 51, 126, 200, 200, 51, 126, 200, 200};
    EXPECT_TRUE(std::equal(out2, out2 + 16, luma));

    // 4 x 1 packed to planar 4:2:2: U and V of the even pixels.
    const std::uint8_t four[] = {1, 2, 3, 4, 10, 20, 30, 40, 50, 60, 70, 80};
    std::uint8_t packed[8];
    // Y passes through unchanged, and U and V keep the samples of even columns without averaging:
    // U 10, 30 and V 50, 70.
    r44::PackLogo444To422(four, 4, 1, packed);
    const std::uint8_t packedExpected[8] = {1, 2, 3, 4, 10, 30, 50, 70};
    EXPECT_TRUE(std::equal(packed, packed + 8, packedExpected));
}

TEST(Layouts, PackAndUnpackInPlaceAndFromWiderSources) {
    const int w = 8, h = 4;
    Bytes planar = RandomBytes(w * h * 2, 7);
    Bytes buffer = planar;
    // Planar 4:2:2 holds Y (w x h), then U and V (w/2 x h each); packing turns each pixel pair
    // into U, Y0, V, Y1, and the loop checks pair k of row r against those plane offsets before
    // unpacking restores the input byte for byte.
    r44::PackPlanar422InPlace(buffer.data(), w, h);
    for (int r = 0; r < h; ++r)
        for (int k = 0; k < w / 2; ++k) {
            const std::uint8_t* p = &buffer[static_cast<std::size_t>(r * w * 2 + 4 * k)];
            EXPECT_EQ(p[0], planar[static_cast<std::size_t>(w * h + r * w / 2 + k)]);
            EXPECT_EQ(p[1], planar[static_cast<std::size_t>(r * w + 2 * k)]);
            EXPECT_EQ(p[2], planar[static_cast<std::size_t>(w * h * 3 / 2 + r * w / 2 + k)]);
            EXPECT_EQ(p[3], planar[static_cast<std::size_t>(r * w + 2 * k + 1)]);
        }
    r44::UnpackUyvyInPlace(buffer.data(), w, h);
    EXPECT_EQ(buffer, planar);

    // A 12-wide planar source packed 8 pixels a row into rows of 20 bytes;
    // the field form takes rows 0 and 2.
    const int pitch = 12;
    Bytes wide = RandomBytes(pitch * h * 2, 8);
    Bytes all(20 * h, 0xEE), field(20 * h / 2, 0xEE);
    // With a pitch of 12 the source planes are 12 luma and 6 chroma bytes a row, U starting at 48
    // and V at 72; only 8 pixels (16 bytes) of each 20-byte destination row are written.
    r44::PackPlanar422Strided(wide.data(), all.data(), w, h, pitch, 20);
    r44::PackPlanar422Field(wide.data(), field.data(), w, h, pitch, 20);
    for (int r = 0; r < h; ++r)
        for (int k = 0; k < w / 2; ++k) {
            const std::uint8_t* p = &all[static_cast<std::size_t>(r * 20 + 4 * k)];
            EXPECT_EQ(p[0], wide[static_cast<std::size_t>(pitch * h + r * pitch / 2 + k)]);
            EXPECT_EQ(p[1], wide[static_cast<std::size_t>(r * pitch + 2 * k)]);
            EXPECT_EQ(p[2], wide[static_cast<std::size_t>(pitch * h * 3 / 2 + r * pitch / 2 + k)]);
            EXPECT_EQ(p[3], wide[static_cast<std::size_t>(r * pitch + 2 * k + 1)]);
        }
    for (int r = 0; r < h / 2; ++r)
        EXPECT_TRUE(std::equal(&field[static_cast<std::size_t>(r * 20)], &field[static_cast<std::size_t>(r * 20 + 16)],
                               &all[static_cast<std::size_t>(2 * r * 20)]));
    EXPECT_EQ(all[16], 0xEE);  // beyond the row's pixels nothing is written
}

TEST(CpuFeatures, AgreeWithProcCpuinfo) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) == 0) {
            // Only the first "flags" line is read, the first processor's.
            std::istringstream words(line.substr(line.find(':') + 1));
            for (std::string f; words >> f;) flags.insert(f);
            break;
        }
    }
    ASSERT_FALSE(flags.empty());
    std::uint32_t f = r44::GetCpuFeatures();
    EXPECT_EQ((f & r44::kCpuMmx) != 0, flags.count("mmx") == 1);
    EXPECT_EQ((f & r44::kCpuSse) != 0, flags.count("sse") == 1);
    EXPECT_EQ((f & r44::kCpuSse2) != 0, flags.count("sse2") == 1);
    EXPECT_EQ((f & r44::kCpuTsc) != 0, flags.count("tsc") == 1);
    EXPECT_EQ((f & r44::kCpu3DNow) != 0, flags.count("3dnow") == 1);
    EXPECT_EQ((f & r44::kCpu3DNowExt) != 0, flags.count("3dnowext") == 1);
    // MMX-ext counts as present when the processor lists either sse or mmxext.
    EXPECT_EQ((f & r44::kCpuMmxExt) != 0, flags.count("sse") == 1 || flags.count("mmxext") == 1);
    EXPECT_EQ(r44::GetCpuFeatures(), f);
}

TEST(CpuFeatures, BitsFromIdentificationWords) {
    struct Case {
        const char* vendor;
        std::uint32_t edx, maxExt, extEdx, expected;
    };
    // Standard leaf-1 EDX bits: 23 MMX, 25 SSE, 26 SSE2 and 4 TSC; the extended set is AMD's bit
    // 22 (MMX extensions), 31 (3DNow!) and 30 (3DNow! extensions).
    const std::uint32_t kAllStd = 1u << 23 | 1u << 25 | 1u << 26 | 1u << 4;
    const std::uint32_t kAmdExt = 1u << 22 | 1u << 31 | 1u << 30;
    // The cases pin the values: MMX alone gives 0x01, extended bit 31 alone 0x10, and with AMD's
    // bits 22 and 30 MMX becomes 0x33; a maximum of 0x80000000 means leaf 0x80000001 is absent, so
    // its word is ignored.
    const Case cases[] = {
        {"GenuineIntel", kAllStd, 0x80000008, kAmdExt, 0x4F},  // the extended leaf counts for AMD only
        {"AuthenticAMD", 1u << 23, 0x80000008, kAmdExt, 0x33},
        {"AuthenticAMD", 1u << 23, 0x80000000, kAmdExt, 0x01},  // no extended range
        {"AuthenticAMD", 0, 0x80000001, 1u << 31, 0x10},
    };
    for (const Case& c : cases) {
        r44::CpuIdWords w;
        w.present = true;
        w.maxLeaf = 1;
        std::snprintf(w.vendor, sizeof w.vendor, "%s", c.vendor);
        w.leaf1Edx = c.edx;
        w.maxExtendedLeaf = c.maxExt;
        w.extendedEdx = c.extEdx;
        EXPECT_EQ(r44::CpuFeaturesFrom(w), c.expected) << c.vendor << " " << std::hex << c.edx;
    }
    r44::CpuIdWords none;
    // Default words give 0, and once marked present with no standard leaf even an all-ones leaf-1
    // word is ignored.
    EXPECT_EQ(r44::CpuFeaturesFrom(none), 0u);
    none.present = true;  // no standard leaf
    none.leaf1Edx = ~0u;
    EXPECT_EQ(r44::CpuFeaturesFrom(none), 0u);
}

// ImageMagick's files of several widths and head forms through both loaders,
// against ffmpeg's BT.601 conversion of the same files.
TEST(BmpLoaders, AgreeWithFfmpeg) {
    struct Case {
        int w, h;
        const char* format;
    };
    // Heights 5 and 7 are odd; rows of 6, 10 and 34 pixels need padding (18 to 20, 30 to 32, 102
    // to 104 bytes); "BMP" writes a larger head, so the pixels start beyond byte 54.
    for (const Case& c : {Case{8, 5, "BMP3"}, Case{6, 4, "BMP3"}, Case{10, 7, "BMP"}, Case{34, 18, "BMP3"}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.format);
        TempFolder dir;
        // Flat 2 x 2 blocks, so that 4:2:0 chroma has one right value.
        std::string bmp = MagickBmp(dir, "p", c.w, c.h, RandomRgb(c.w, c.h, static_cast<std::uint32_t>(c.w), 2), c.format);
        // The loaders round the height down to even: 5 rows give 4 and 7 give 6.
        const int he = c.h / 2 * 2;
        const std::size_t n = static_cast<std::size_t>(c.w * he);

        Bytes yuv444(n * 3);
        int w = 0, h = 0;
        ASSERT_EQ(R44_LoadYUV444FromBmpFile(bmp.c_str(), yuv444.data(), static_cast<int>(yuv444.size()), &w, &h), 0)
            << dir.lastLogMessage();
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, he);
        Bytes ref444 = FfmpegPlanes(bmp, "yuv444p");
        ASSERT_EQ(ref444.size(), static_cast<std::size_t>(c.w * c.h * 3));
        // An odd height leaves the top row out: drop ffmpeg's first row.
        const std::size_t skip = static_cast<std::size_t>((c.h - he) * c.w);
        const std::size_t plane = static_cast<std::size_t>(c.w * c.h);
        Bytes cut;
        for (int p = 0; p < 3; ++p)
            cut.insert(cut.end(), ref444.begin() + static_cast<long>(p * plane + skip),
                       ref444.begin() + static_cast<long>((p + 1) * plane));
        // Conversion terms may differ from ffmpeg's by rounding; 3 is the allowed gap per sample.
        EXPECT_LE(MaxDifference(yuv444, cut), 3);

        Bytes yuv420(n * 3 / 2);
        ASSERT_EQ(R44_LoadYUVFromBmpFile(bmp.c_str(), yuv420.data(), static_cast<int>(yuv420.size()), nullptr, nullptr), 0)
            << dir.lastLogMessage();
        // The 4:2:0 loader's Y plane is the 4:4:4 loader's Y plane, exactly.
        EXPECT_TRUE(std::equal(yuv420.begin(), yuv420.begin() + static_cast<long>(n), yuv444.begin()));
        // Only even heights are compared, since ffmpeg keeps a row the loader drops.
        if (c.h % 2 == 0) {
            Bytes ref420 = FfmpegPlanes(bmp, "yuv420p");
            ASSERT_EQ(ref420.size(), yuv420.size());
            EXPECT_LE(MaxDifference(yuv420, ref420), 3);
        }
        // Chroma: the rounded mean of each 2 x 2 block of the 4:4:4 samples.
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < he / 2; ++y)
                for (int x = 0; x < c.w / 2; ++x) {
                    auto at = [&](int yy, int xx) {
                        return yuv444[static_cast<std::size_t>(p) * n + static_cast<std::size_t>(yy * c.w + xx)];
                    };
                    int sum = at(2 * y, 2 * x) + at(2 * y, 2 * x + 1) + at(2 * y + 1, 2 * x) + at(2 * y + 1, 2 * x + 1);
                    // U starts at n and V at n + n/4; for 8 x 4 that is bytes 32..39 and 40..47. A
                    // block summing to 5 gives (5 + 2) >> 2 = 1.
                    EXPECT_EQ(yuv420[n + static_cast<std::size_t>(p - 1) * n / 4 + static_cast<std::size_t>(y * c.w / 2 + x)],
                              (sum + 2) >> 2);
                }
    }
}

TEST(BmpLoaders, WhiteAndBlackInVideoRange) {
    TempFolder dir;
    for (int level : {0, 255}) {
        std::string bmp = MagickBmp(dir, "flat" + std::to_string(level), 8, 4, Bytes(8 * 4 * 3, static_cast<std::uint8_t>(level)));
        Bytes yuv444(8 * 4 * 3), yuv420(8 * 4 * 3 / 2);
        // 96 and 48 are exactly the needed sizes, 8 x 4 x 3 and 8 x 4 x 3 / 2; black maps to luma
        // 16, white to 235, and both chroma planes stay at 128.
        ASSERT_EQ(R44_LoadYUV444FromBmpFile(bmp.c_str(), yuv444.data(), 96, nullptr, nullptr), 0);
        ASSERT_EQ(R44_LoadYUVFromBmpFile(bmp.c_str(), yuv420.data(), 48, nullptr, nullptr), 0);
        const std::uint8_t y = level ? 235 : 16;
        for (std::size_t i = 0; i < 32; ++i) {
            EXPECT_EQ(yuv444[i], y);
            EXPECT_EQ(yuv444[32 + i], 128);
            EXPECT_EQ(yuv444[64 + i], 128);
            EXPECT_EQ(yuv420[i], y);
        }
        for (std::size_t i = 32; i < 48; ++i) EXPECT_EQ(yuv420[i], 128);
    }
}

// Files the loaders refuse, each with its log line and nothing written.
TEST(BmpLoaders, RefuseWhatTheyCannotRead) {
    TempFolder dir;
    const Bytes pixels8x4 = RandomBytes(8 * 4 * 3, 3);
    Bytes truncated = HandBmp(8, 4, 24, pixels8x4);
    truncated.resize(truncated.size() - 1);
    struct Case {
        const char* name;
        Bytes file;  // empty: no file at all
        int bufferLength;
        const char* log444;
        const char* log420;
    };
    const Case cases[] = {
        {"missing", {}, 1000, "File Not Exist, FileName = ", "CreateFile fail!"},
        {"short head", Bytes(30, 'B'), 1000, "Length of BmpFile is invaild.", "Length of File is invaild."},
        {"truncated pixels", truncated, 1000, "Length of BmpFile is invaild.", "Length of File is invaild."},
        {"16 bit", HandBmp(8, 4, 16, Bytes(8 * 4 * 2)), 1000, "R44_LoadYUV444FromBmpFile: Color is not 24 bit.",
         "LoadYUVFromBmpFile: Color is not 24 bit."},
        {"top-down", HandBmp(8, -4, 24, pixels8x4), 1000,
         "R44_LoadYUV444FromBmpFile: size is not supported(Width=8,Height=-4)",
         "LoadYUVFromBmpFile: size is not supported(Width=8,Height=-4)"},
        {"zero width", HandBmp(0, 4, 24, {}), 1000, "R44_LoadYUV444FromBmpFile: size is not supported(Width=0,Height=4)",
         "LoadYUVFromBmpFile: size is not supported(Width=0,Height=4)"},
        {"one row", HandBmp(8, 1, 24, Bytes(24)), 1000,
         "R44_LoadYUV444FromBmpFile: size is not supported(Width=8,Height=1)",
         "LoadYUVFromBmpFile: size is not supported(Width=8,Height=1)"},
        {"absurd", HandBmp(0x40000000, 0x40000000, 24, {}), 1000,
         "R44_LoadYUV444FromBmpFile: size is not supported(Width=1073741824,Height=1073741824)",
         "LoadYUVFromBmpFile: size is not supported(Width=1073741824,Height=1073741824)"},
        {"small buffer", HandBmp(8, 4, 24, pixels8x4), 40,
         "R44_LoadYUV444FromBmpFile: BufLen(40) is too small(Width=8,Height=4,size>=96)",
         "LoadYUVFromBmpFile: BufLen is too small."},
        {"negative buffer length", HandBmp(8, 4, 24, pixels8x4), -1,
         "R44_LoadYUV444FromBmpFile: BufLen(-1) is too small(Width=8,Height=4,size>=96)",
         "LoadYUVFromBmpFile: BufLen is too small."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(std::string(c.name) + ".bmp");
        if (!c.file.empty()) WriteBytes(path, c.file);
        // The 0xA5 fill and w = -1 show that a refused file writes neither pixels nor sizes.
        Bytes buffer(1000, 0xA5);
        int w = -1, h = -1;
        EXPECT_EQ(R44_LoadYUV444FromBmpFile(path.c_str(), buffer.data(), c.bufferLength, &w, &h), 1);
        // Only the start of the 4:4:4 message is compared, because some messages end with the file
        // name.
        EXPECT_EQ(dir.lastLogMessage().rfind(c.log444, 0), 0u) << dir.lastLogMessage();
        EXPECT_EQ(R44_LoadYUVFromBmpFile(path.c_str(), buffer.data(), c.bufferLength, nullptr, nullptr), 1);
        EXPECT_EQ(dir.lastLogMessage(), c.log420);
        EXPECT_EQ(w, -1);
        EXPECT_EQ(buffer, Bytes(1000, 0xA5));
    }
    // The 4:2:0 loader names the bytes it needs first.
    auto lines = dir.logMessages();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "BufLen is less than Length of Buffer need by yuv (48).");

    // ImageMagick's own 16-bit file.
    WritePpm(dir.file("deep.ppm"), 8, 4, RandomBytes(8 * 4 * 3, 4));
    CommandOutput("convert '" + dir.file("deep.ppm") + "' -define bmp:subtype=RGB565 BMP3:'" + dir.file("deep.bmp") +
                  "' 2>&1");
    {
        Bytes deep = ReadBytes(dir.file("deep.bmp"));
        ASSERT_GT(deep.size(), 30u);
        // The 16 at byte 28 makes sure ImageMagick really wrote a 16-bit file before the loader is
        // asked to refuse it.
        ASSERT_EQ(deep[28], 16);
        Bytes buffer(1000);
        EXPECT_EQ(R44_LoadYUV444FromBmpFile(dir.file("deep.bmp").c_str(), buffer.data(), 1000, nullptr, nullptr), 1);
        EXPECT_EQ(dir.lastLogMessage(), "R44_LoadYUV444FromBmpFile: Color is not 24 bit.");
    }

    // Odd widths have no 4:2:0 form; the 4:4:4 loader takes them.
    std::string odd = dir.file("odd.bmp");
    // 5 pixels of 3 bytes make 15, padded to 16 a row, hence 16 x 2 pixel bytes.
    WriteBytes(odd, HandBmp(5, 2, 24, Bytes(16 * 2, 9)));
    Bytes buffer(1000);
    EXPECT_EQ(R44_LoadYUVFromBmpFile(odd.c_str(), buffer.data(), 1000, nullptr, nullptr), 1);
    EXPECT_EQ(dir.lastLogMessage(), "LoadYUVFromBmpFile: size is not supported(Width=5,Height=2)");
    EXPECT_EQ(R44_LoadYUV444FromBmpFile(odd.c_str(), buffer.data(), 1000, nullptr, nullptr), 0);
}

TEST(BmpLoaders, HonourThePixelOffsetAndRowPadding) {
    TempFolder dir;
    // 6 x 2: rows of 18 bytes padded to 20, pixel data 10 bytes after the heads.
    Bytes pixels(40, 0);
    for (int r = 0; r < 2; ++r)
        for (int i = 0; i < 18; ++i) pixels[static_cast<std::size_t>(r * 20 + i)] = static_cast<std::uint8_t>(r ? 255 : 0);
    std::string path = dir.file("gap.bmp");
    WriteBytes(path, HandBmp(6, 2, 24, pixels, 10));
    Bytes yuv(36);
    // 36 = 6 x 2 x 3; the top picture row (white) comes out at luma 235, the bottom (black) at 16.
    ASSERT_EQ(R44_LoadYUV444FromBmpFile(path.c_str(), yuv.data(), 36, nullptr, nullptr), 0);
    // The bottom file row (black) is the lower picture row.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(yuv[static_cast<std::size_t>(i)], 235);
        EXPECT_EQ(yuv[static_cast<std::size_t>(6 + i)], 16);
    }

    // A head whose pixel offset field lies inside the heads (0 here, as some
    // writers leave it) loads from directly behind the 54 head bytes.
    Bytes noOffset = HandBmp(6, 2, 24, pixels);
    // Zeroing the offset field makes the loader fall back to byte 54, where HandBmp without a gap
    // puts the pixels.
    for (int i = 10; i < 14; ++i) noOffset[static_cast<std::size_t>(i)] = 0;
    WriteBytes(path, noOffset);
    std::fill(yuv.begin(), yuv.end(), 0);
    ASSERT_EQ(R44_LoadYUV444FromBmpFile(path.c_str(), yuv.data(), 36, nullptr, nullptr), 0) << dir.lastLogMessage();
    EXPECT_EQ(yuv[0], 235);
    EXPECT_EQ(yuv[6], 16);
    Bytes yuv420(18);
    ASSERT_EQ(R44_LoadYUVFromBmpFile(path.c_str(), yuv420.data(), 18, nullptr, nullptr), 0) << dir.lastLogMessage();
    EXPECT_EQ(yuv420[0], 235);
    EXPECT_EQ(yuv420[6], 16);
}

namespace {

// A random packed picture with chroma near grey: the saver's colour terms
// are close to, not equal to, BT.601's, and agree within 2 there.
Bytes RandomUyvy(int w, int h, std::uint32_t seed) {
    Bytes luma = RandomBytes(static_cast<std::size_t>(w * h), seed, 16, 235);
    // Bytes at even indexes are chroma, alternating U and V over pixel pairs; odd indexes are
    // luma.
    Bytes chroma = RandomBytes(static_cast<std::size_t>(w * h), seed + 1, 108, 148);
    Bytes p(static_cast<std::size_t>(w * h * 2));
    for (std::size_t i = 0; i < p.size(); i += 2) {
        p[i] = chroma[i / 2];
        p[i + 1] = luma[i / 2];
    }
    return p;
}

}  // namespace

TEST(BmpSaver, FilesReadBackByImageMagickAndFfmpeg) {
    TempFolder dir;
    const int w = 16, h = 6;
    Bytes uyvy = RandomUyvy(w, h, 11);
    WriteBytes(dir.file("in.uyvy"), uyvy);
    // ffmpeg's rgb24 of the same packed input, with the same neighbour and full-chroma flags, is
    // the colour reference.
    Bytes reference = CommandOutput("ffmpeg -v error -f rawvideo -pix_fmt uyvy422 -s " + std::to_string(w) + "x" +
                                    std::to_string(h) + " -i '" + dir.file("in.uyvy") +
                                    "' -sws_flags neighbor+accurate_rnd+full_chroma_int -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    ASSERT_EQ(reference.size(), static_cast<std::size_t>(w * h * 3));

    std::string packedFile = dir.file("packed.bmp");
    ASSERT_EQ(R44_SaveYUVToBmpFile(packedFile.c_str(), uyvy.data(), w, h, 1), 0);
    Bytes planar = uyvy;
    r44::UnpackUyvyInPlace(planar.data(), w, h);
    std::string planarFile = dir.file("planar.bmp");
    ASSERT_EQ(R44_SaveYUVToBmpFile(planarFile.c_str(), planar.data(), w, h, 0), 0);
    // Mode 1 reads packed pixels and mode 0 planar, so the same picture must save to identical
    // files.
    EXPECT_EQ(ReadBytes(packedFile), ReadBytes(planarFile));
    // 16 x 3 = 48 bytes a row is already a multiple of 4, so there is no padding and the file is
    // 54 + 288 bytes.
    EXPECT_EQ(ReadBytes(packedFile).size(), 54u + w * h * 3);

    Bytes magick = CommandOutput("convert '" + packedFile + "' -depth 8 rgb:- 2>/dev/null");
    Bytes ffmpeg = CommandOutput("ffmpeg -v error -i '" + packedFile + "' -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    EXPECT_LE(MaxDifference(magick, reference), 2);
    // ImageMagick stays within 2 of the reference and must match ffmpeg's decoding of the saved
    // file byte for byte.
    EXPECT_EQ(magick, ffmpeg);
}

TEST(BmpSaver, RefusesBadSizesAndLeavesNoPartialFile) {
    TempFolder dir;
    Bytes picture(64 * 4 * 2, 128);
    std::string path = dir.file("x.bmp");
    // A width of 6 is refused although even, while 8, 16 and 64 are accepted; zero and negative
    // sizes are refused too.
    for (auto [w, h] : {std::pair{6, 4}, std::pair{0, 4}, std::pair{8, 0}, std::pair{-8, 4}}) {
        EXPECT_EQ(R44_SaveYUVToBmpFile(path.c_str(), picture.data(), w, h, 1), 1);
        EXPECT_EQ(dir.lastLogMessage(), "R44_SaveYUVToBmpFile: size is not supported(Width=" + std::to_string(w) +
                                            ",Height=" + std::to_string(h) + ")");
    }
    // None of these refusals creates the file.
    EXPECT_FALSE(std::filesystem::exists(path));
    std::string noFolder = dir.file("none/x.bmp");
    EXPECT_EQ(R44_SaveYUVToBmpFile(noFolder.c_str(), picture.data(), 8, 4, 0), 1);
    EXPECT_EQ(dir.lastLogMessage(), "R44_SaveYUVToBmpFile: write fail, FileName = " + noFolder);
    // A device that takes nothing: failure, and the device is left alone.
    EXPECT_EQ(R44_SaveYUVToBmpFile("/dev/full", picture.data(), 8, 4, 1), 1);
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));

    // A short write (the file size limit of a child process) removes the file.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child process, ignoring SIGXFSZ turns a write past the 100-byte limit into an error
    // instead of a kill; the 64 x 4 file of 54 + 768 bytes exceeds it, and the child exits 0 only
    // when the saver returned 1 and removed the file. The threadsafe style runs each child as a
    // fresh process.
    for (int mode : {0, 1}) {
        EXPECT_EXIT(
            {
                std::signal(SIGXFSZ, SIG_IGN);
                rlimit limit{};
                limit.rlim_cur = limit.rlim_max = 100;
                setrlimit(RLIMIT_FSIZE, &limit);
                int result = R44_SaveYUVToBmpFile(path.c_str(), picture.data(), 64, 4, mode);
                std::_Exit(result == 1 && !std::filesystem::exists(path) ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}
