// Every row conversion path against the display's own conversion, yuvToRgb:
// each must give exactly its words.
#include "yuv_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/display.h"

using platform::display::yuvToRgb;
namespace rows = platform::display::rows;

namespace platform::display::rows {
// Names the path in failure messages.
void PrintTo(const Path& path, std::ostream* out) { *out << path.name; }
}  // namespace platform::display::rows

namespace {

class YuvRows : public ::testing::TestWithParam<rows::Path> {};

// Both byte orders of a row whose pairs are (Y0, U, Y1, V).
struct Row {
    std::vector<std::uint8_t> yuy2, uyvy;
};

void addPair(Row& row, std::uint8_t y0, std::uint8_t u, std::uint8_t y1, std::uint8_t v) {
    row.yuy2.insert(row.yuy2.end(), {y0, u, y1, v});
    row.uyvy.insert(row.uyvy.end(), {u, y0, v, y1});
}

}  // namespace

TEST_P(YuvRows, EveryYuvTripleGivesTheReferenceWord) {
    const auto convert = GetParam().convert;
    // For each U one row holding, for every V, the 128 pairs that carry
    // Y = 0 .. 255.
    constexpr std::size_t kPairs = 256 * 128;
    std::vector<std::uint8_t> yuy2(4 * kPairs), uyvy(4 * kPairs);
    std::vector<std::uint32_t> expected(2 * kPairs), fromYuy2(2 * kPairs), fromUyvy(2 * kPairs);
    for (int u = 0; u < 256; ++u) {
        for (std::size_t i = 0; i < 2 * kPairs; ++i) {
            const auto y = static_cast<std::uint8_t>(i), v = static_cast<std::uint8_t>(i >> 8);
            const auto cb = static_cast<std::uint8_t>(u);
            std::uint8_t* a = &yuy2[2 * i];
            std::uint8_t* b = &uyvy[2 * i];
            a[0] = y, a[1] = (i & 1) == 0 ? cb : v;
            b[1] = y, b[0] = (i & 1) == 0 ? cb : v;
            expected[i] = yuvToRgb(y, cb, v);
        }
        convert(yuy2.data(), fromYuy2.data(), kPairs, false);
        convert(uyvy.data(), fromUyvy.data(), kPairs, true);
        const auto firstWrong = [&](const std::vector<std::uint32_t>& got) {
            return std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
        };
        const auto wrongYuy2 = firstWrong(fromYuy2), wrongUyvy = firstWrong(fromUyvy);
        ASSERT_EQ(wrongYuy2, std::ssize(expected)) << "YUY2, U " << u << " V " << (wrongYuy2 >> 8) << " Y " << (wrongYuy2 & 255);
        ASSERT_EQ(wrongUyvy, std::ssize(expected)) << "UYVY, U " << u << " V " << (wrongUyvy >> 8) << " Y " << (wrongUyvy & 255);
    }
}

// Rows of every length up to a few blocks, from unaligned addresses, with
// chroma differing per pair: the words are the reference's and nothing past
// the row is written.
TEST_P(YuvRows, AnyLengthAndAlignmentConvertsExactlyTheRow) {
    const auto convert = GetParam().convert;
    std::mt19937 random(26);
    std::uniform_int_distribution<int> byte(0, 255);
    constexpr std::uint32_t kGuard = 0xDEADBEEF;
    for (std::size_t pairs = 0; pairs <= 40; ++pairs) {
        for (std::size_t shift : {0, 1, 3}) {
            Row row;
            row.yuy2.assign(shift, 0);
            row.uyvy.assign(shift, 0);
            std::vector<std::uint32_t> expected;
            for (std::size_t i = 0; i < pairs; ++i) {
                const auto y0 = static_cast<std::uint8_t>(byte(random)), u = static_cast<std::uint8_t>(byte(random)),
                           y1 = static_cast<std::uint8_t>(byte(random)), v = static_cast<std::uint8_t>(byte(random));
                addPair(row, y0, u, y1, v);
                expected.push_back(yuvToRgb(y0, u, v));
                expected.push_back(yuvToRgb(y1, u, v));
            }
            expected.push_back(kGuard);
            for (bool uyvy : {false, true}) {
                std::vector<std::uint32_t> out(2 * pairs + 1, kGuard);
                convert((uyvy ? row.uyvy : row.yuy2).data() + shift, out.data(), pairs, uyvy);
                ASSERT_EQ(out, expected) << pairs << " pairs, shifted by " << shift << (uyvy ? ", UYVY" : ", YUY2");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, YuvRows, ::testing::ValuesIn(rows::availablePaths()),
                         [](const ::testing::TestParamInfo<rows::Path>& path) { return std::string(path.param.name); });

TEST(YuvRowPaths, TheFastestIsTheLastTheProcessorRuns) {
    const auto paths = rows::availablePaths();
    ASSERT_FALSE(paths.empty());
    EXPECT_STREQ(paths.front().name, "reference");
    EXPECT_EQ(rows::fastest(), paths.back().convert);
#if defined(__x86_64__)
    EXPECT_EQ(paths.size(), __builtin_cpu_supports("avx2") ? 3u : 2u);
#endif
}
