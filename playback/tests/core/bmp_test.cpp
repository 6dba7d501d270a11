// The BMP writer checked by readers of its own: ImageMagick and ffmpeg read
// each layout back to 8-bit RGB; the snapshot conversions against worked
// figures.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "bmp.h"
#include "recording.h"

namespace {

using r26::bmp::Picture;

// The output of a command line, read whole.
std::vector<std::uint8_t> commandOutput(const std::string& command) {
    std::vector<std::uint8_t> out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    std::array<std::uint8_t, 4096> chunk{};
    std::size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), p)) > 0) out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    ::pclose(p);
    return out;
}

std::vector<std::uint8_t> readWithImageMagick(const std::string& path) {
    return commandOutput("convert '" + path + "' -depth 8 rgb:- 2>/dev/null");
}

std::vector<std::uint8_t> readWithFfmpeg(const std::string& path) {
    return commandOutput("ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
}

std::string identify(const std::string& path) {
    auto out = commandOutput("identify -format '%w %h %z' '" + path + "' 2>/dev/null");
    return {out.begin(), out.end()};
}

std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A 6 x 3 picture (an odd row length in 24 bits, so rows are padded) whose
// every pixel differs, as top-down R, G, B and in the layout written.
struct TestPicture {
    static constexpr std::int32_t kWidth = 6, kHeight = 3;
    std::vector<std::uint8_t> rgb;     // what a reader gives back
    std::vector<std::uint8_t> layout;  // what the writer is handed
    int bits;
};

TestPicture makePicture(int bits) {
    TestPicture t{{}, {}, bits};
    for (int y = 0; y < TestPicture::kHeight; ++y) {
        for (int x = 0; x < TestPicture::kWidth; ++x) {
            // Levels that 5- and 6-bit channels carry exactly.
            const auto r = static_cast<std::uint8_t>((x * 5 + y * 3) << 3);
            const auto g = static_cast<std::uint8_t>((x * 9 + y * 7) << 2);
            const auto b = static_cast<std::uint8_t>((31 - x * 4 - y) << 3);
            t.rgb.insert(t.rgb.end(), {r, g, b});
            if (bits == 16) {
                const auto v = static_cast<std::uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
                t.layout.insert(t.layout.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
            } else {
                t.layout.insert(t.layout.end(), {b, g, r});
                if (bits == 32) t.layout.push_back(0);
            }
        }
    }
    return t;
}

// Readers widen 5- and 6-bit channels by repeating their high bits, or by
// scaling: either way within 7 of the level shifted up.
void expectPixelsNear(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want, int tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tolerance) << "byte " << i;
}

class BmpLayout : public ::testing::TestWithParam<int> {};

TEST_P(BmpLayout, IndependentReadersGetTheSizeDepthAndPixels) {
    const TestPicture t = makePicture(GetParam());
    const auto rowBytes = static_cast<std::size_t>(TestPicture::kWidth * t.bits / 8);
    testrec::TempDir dir;
    const std::string path = dir.file("p.bmp");
    ASSERT_TRUE(r26::bmp::writeFile(
        path, r26::bmp::encode({t.layout.data(), TestPicture::kWidth, TestPicture::kHeight, rowBytes}, t.bits)));

    const auto bytes = fileBytes(path);
    const std::uint32_t dataAt = t.bits == 16 ? 66 : 54;
    const std::uint32_t stride = (static_cast<std::uint32_t>(rowBytes) + 3) & ~3u;
    EXPECT_EQ(le32(bytes, 2), bytes.size());
    EXPECT_EQ(le32(bytes, 10), dataAt);
    EXPECT_EQ(le32(bytes, 34), stride * TestPicture::kHeight);
    EXPECT_EQ(le32(bytes, 30), t.bits == 16 ? 3u : 0u);
    EXPECT_EQ(bytes.size(), dataAt + stride * TestPicture::kHeight);

    EXPECT_EQ(identify(path), "6 3 8");
    const int tolerance = t.bits == 16 ? 7 : 0;
    expectPixelsNear(readWithImageMagick(path), t.rgb, tolerance);
    expectPixelsNear(readWithFfmpeg(path), t.rgb, tolerance);
}

INSTANTIATE_TEST_SUITE_P(Depths, BmpLayout, ::testing::Values(16, 24, 32));

TEST(Bmp, FullPictureSizesAndOffsets) {
    std::vector<std::uint8_t> pixels(352 * 288 * 4, 0x40);
    struct Case {
        int bits;
        std::size_t size;
        std::uint32_t dataAt;
    };
    for (const Case c : {Case{16, 202818, 66}, Case{24, 304182, 54}, Case{32, 405558, 54}}) {
        const auto bytes = r26::bmp::encode({pixels.data(), 352, 288, 352u * 4}, c.bits);
        EXPECT_EQ(bytes.size(), c.size) << c.bits;
        EXPECT_EQ(le32(bytes, 10), c.dataAt) << c.bits;
    }
    EXPECT_TRUE(r26::bmp::encode({pixels.data(), 352, 288, 352u * 2}, 8).empty());
}

TEST(Bmp, AFileThatCannotBeWrittenIsNotLeftBehind) {
    testrec::TempDir dir;
    std::vector<std::uint8_t> pixels(12, 1);
    const auto bytes = r26::bmp::encode({pixels.data(), 2, 2, 6}, 24);
    EXPECT_FALSE(r26::bmp::writeFile(dir.file("missing/p.bmp"), bytes));
    EXPECT_FALSE(r26::bmp::writeFile("", bytes));
    // A folder in the way of the name: nothing is written beside it either.
    std::filesystem::create_directory(dir.file("taken.bmp"));
    EXPECT_FALSE(r26::bmp::writeFile(dir.file("taken.bmp"), bytes));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    // A file written replaces an older one whole.
    ASSERT_TRUE(r26::bmp::writeFile(dir.file("p.bmp"), bytes));
    EXPECT_EQ(fileBytes(dir.file("p.bmp")), bytes);
}

TEST(Bmp, Yuy2ToRgbWorkedFigures) {
    struct Case {
        std::array<std::uint8_t, 4> yuy2;  // Y0 U Y1 V
        std::array<std::uint8_t, 6> bgr;   // both pixels
    };
    const Case cases[] = {
        {{16, 128, 235, 128}, {0, 0, 0, 254, 254, 254}},
        // Y' = 130.368; R + 112.392, G - 57.168
        {{128, 128, 128, 200}, {130, 73, 242, 130, 73, 242}},
        // Y' = 81.48 and 116.4; B + 1.972 x 100 limited, G - 38.2
        {{86, 228, 116, 128}, {255, 43, 81, 255, 78, 116}},
        // Y' = 278.196 and -18.624: both ends limited
        {{255, 0, 0, 255}, {25, 226, 255, 0, 0, 179}},
    };
    for (const Case& c : cases) {
        const auto bgr = r26::bmp::yuy2ToBgr24({c.yuy2.data(), 2, 1, 4});
        EXPECT_EQ(std::vector<std::uint8_t>(c.bgr.begin(), c.bgr.end()), bgr) << int(c.yuy2[0]);
    }
}

TEST(Bmp, EnlargementPlacesPixelsAndFillsBetweenWithinThePicture) {
    // 2 x 2 to 4 x 4: source columns and rows land on 1 and 3; 0 takes its
    // only neighbour inside the picture, 2 the halves of both sides.
    const std::vector<std::uint8_t> src = {10, 10, 10, 101, 101, 101,  // row 0
                                           50, 50, 50, 201, 201, 201};  // row 1
    const auto out = r26::bmp::enlargeBgr24(src, 2, 2, 4, 4);
    ASSERT_EQ(out.size(), 4u * 4 * 3);
    auto at = [&](int x, int y) { return int(out[static_cast<std::size_t>((y * 4 + x) * 3)]); };
    const int rows[4][4] = {
        {10, 10, 55, 101},   // row 0 takes row 1
        {10, 10, 55, 101},   // 10/2 + 101/2 = 5 + 50
        {30, 30, 90, 151},   // (above + below + 1) / 2
        {50, 50, 125, 201},  // 25 + 100
    };
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(at(x, y), rows[y][x]) << x << "," << y;
    // The half-size picture of the system doubles its rows only.
    const std::vector<std::uint8_t> half(352 * 144 * 3, 77);
    const auto full = r26::bmp::enlargeBgr24(half, 352, 144, 352, 288);
    EXPECT_EQ(full, std::vector<std::uint8_t>(352 * 288 * 3, 77));
}

TEST(Bmp, ReductionKeepsTheLastPixelOfEachPlace) {
    // One row, column i of grey 10 x i: 8 columns to 4 put columns 2c and
    // 2c + 1 on place c; 9 to 2 put columns 0..5 on place 0 (the first two
    // would land before it) and 6..8 on place 1.
    struct Case {
        std::int32_t width, outWidth;
        std::vector<int> kept;  // the source column each place keeps
    };
    for (const Case& c : {Case{8, 4, {1, 3, 5, 7}}, Case{9, 2, {5, 8}}}) {
        std::vector<std::uint8_t> src;
        for (std::int32_t i = 0; i < c.width; ++i) src.insert(src.end(), 3, static_cast<std::uint8_t>(10 * i));
        const auto out = r26::bmp::enlargeBgr24(src, c.width, 1, c.outWidth, 1);
        ASSERT_EQ(out.size(), static_cast<std::size_t>(c.outWidth) * 3) << c.width;
        for (std::size_t p = 0; p < c.kept.size(); ++p) EXPECT_EQ(out[p * 3], 10 * c.kept[p]) << c.width << " place " << p;
    }
}

}  // namespace
