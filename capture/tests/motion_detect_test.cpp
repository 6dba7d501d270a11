// Motion detection: the precision words, rectangles in blocks and the
// analysis of handed-out motion data, with the scene-change rule.
#include "channel/motion_detect.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Motion data as the stream hands it out: format, columns, rows, n, values.
std::vector<std::uint8_t> Data(std::uint32_t format, std::uint32_t columns, std::uint32_t rows,
                               const std::vector<std::pair<std::uint32_t, std::uint16_t>>& set) {
    std::vector<std::uint8_t> d(16 + 2 * columns * rows, 0);
    const std::uint32_t head[4] = {format, columns, rows, columns * rows};
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b) d[4 * i + b] = static_cast<std::uint8_t>(head[i] >> (8 * b));
    for (auto [block, value] : set) {
        d[16 + 2 * block] = static_cast<std::uint8_t>(value);
        d[17 + 2 * block] = static_cast<std::uint8_t>(value >> 8);
    }
    return d;
}

TEST(MotionDetect, PrecisionClampsTable) {
    struct Row {
        int grade, fast, slow;
        std::uint32_t interval, step;
    } rows[] = {
        {2, 3, 9, 3, 5},  {1, 0, 9, 9, 12}, {0, 0, 0, 5, 7}, {6, 26, 1, 5, 1},
        {7, 4, 0, 4, 5},  {-1, 0, 30, 5, 5}, {3, 25, 0, 25, 4},
    };
    for (const Row& r : rows) {
        std::uint32_t interval = 0, step = 0;
        r44::MotionSettings::Precision(r.grade, r.fast, r.slow, &interval, &step);
        EXPECT_EQ(interval, r.interval) << r.grade << " " << r.fast << " " << r.slow;
        EXPECT_EQ(step, r.step) << r.grade;
    }
}

TEST(MotionDetect, RectanglesInBlocksAndTheCountLimit) {
    r44::MotionSettings m;
    std::vector<r44::MotionRect> many(100);
    EXPECT_FALSE(m.Setup(many.data(), 100));
    EXPECT_FALSE(m.Setup(many.data(), -1));
    EXPECT_TRUE(m.Setup(many.data(), 99));
    // (17, 33)-(40, 48): blocks 1..3 x 2..3 (right and bottom rounded up).
    const r44::MotionRect r[] = {{17, 33, 40, 48}, {0, 0, 0, 0}};
    ASSERT_TRUE(m.Setup(r, 2));
    int results[2] = {-1, -1};
    ASSERT_TRUE(m.Analyze(Data(0, 22, 18, {{2 * 22 + 2, 30}}).data(), 16 + 2 * 396, 20, results));
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 0);  // an empty rectangle
    // Block (3, 2) is outside columns 1..2 of the rectangle: nothing.
    ASSERT_TRUE(m.Analyze(Data(0, 22, 18, {{2 * 22 + 3, 30}}).data(), 16 + 2 * 396, 20, results));
    EXPECT_EQ(results[0], 0);
    // Below the threshold: nothing; at it: motion.
    ASSERT_TRUE(m.Analyze(Data(0, 22, 18, {{2 * 22 + 1, 19}}).data(), 16 + 2 * 396, 20, results));
    EXPECT_EQ(results[0], 0);
    ASSERT_TRUE(m.Analyze(Data(0, 22, 18, {{2 * 22 + 1, 20}}).data(), 16 + 2 * 396, 20, results));
    EXPECT_EQ(results[0], 1);
}

TEST(MotionDetect, MotionInFourteenZonesIsASceneChange) {
    r44::MotionSettings m;
    const r44::MotionRect r[] = {{0, 0, 352, 288}};
    ASSERT_TRUE(m.Setup(r, 1));
    // One moving block in the middle of each of the first n inner zones.
    auto zones = [](int n) {
        std::vector<std::pair<std::uint32_t, std::uint16_t>> set;
        for (int z = 0; z < n; ++z) {
            const std::uint32_t row = 1 + static_cast<std::uint32_t>(z / 4) * 4 + 1, column = 1 + static_cast<std::uint32_t>(z % 4) * 5 + 2;
            set.push_back({row * 22 + column, 50});
        }
        return set;
    };
    int result = -1;
    ASSERT_TRUE(m.Analyze(Data(0, 22, 18, zones(13)).data(), 16 + 2 * 396, 10, &result));
    EXPECT_EQ(result, 1);
    ASSERT_TRUE(m.Analyze(Data(0, 22, 18, zones(14)).data(), 16 + 2 * 396, 10, &result));
    EXPECT_EQ(result, 0);
}

TEST(MotionDetect, FormatsScaleTheRectanglesAndBadHeadsAreRefused) {
    r44::MotionSettings m;
    const r44::MotionRect r[] = {{32, 32, 48, 48}};  // block (2, 2)
    ASSERT_TRUE(m.Setup(r, 1));
    int result = -1;
    // Format 3 (D1, 44 x 36): the rectangle doubles to blocks 4..5 x 4..5.
    ASSERT_TRUE(m.Analyze(Data(3, 44, 36, {{5 * 44 + 5, 60}}).data(), 16 + 2 * 44 * 36, 10, &result));
    EXPECT_EQ(result, 1);
    ASSERT_TRUE(m.Analyze(Data(3, 44, 36, {{2 * 44 + 2, 60}}).data(), 16 + 2 * 44 * 36, 10, &result));
    EXPECT_EQ(result, 0);
    // Format 2 (44 x 18): only the columns double.
    ASSERT_TRUE(m.Analyze(Data(2, 44, 18, {{2 * 44 + 5, 60}}).data(), 16 + 2 * 44 * 18, 10, &result));
    EXPECT_EQ(result, 1);
    // A D1 grid under format 0 does not fit the zone table; a count that
    // disagrees with the grid, or a short buffer, is refused.
    EXPECT_FALSE(m.Analyze(Data(0, 44, 36, {}).data(), 16 + 2 * 44 * 36, 10, &result));
    auto bad = Data(0, 22, 18, {});
    bad[12] = 1;
    EXPECT_FALSE(m.Analyze(bad.data(), bad.size(), 10, &result));
    EXPECT_FALSE(m.Analyze(Data(0, 22, 18, {}).data(), 100, 10, &result));
}

}  // namespace
