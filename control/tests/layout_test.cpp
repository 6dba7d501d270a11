/*
 * Tests TArithmetic::CalcLayout, which splits one area into window rectangles for a window count
 * and returns the count of the layout it used, and TSystemInfo, which builds its WindowRects that
 * way from the channel count. The full rules for counts 0 to 50 are checked against an external
 * Python script.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "arithmetic.h"
#include "net_client_set.h"
#include "system_info.h"
#include "test_env.h"

using control::Rect;
using control::TArithmetic;

namespace {

// Windows end one short of the area's right and bottom edges, at 769 and 570.
const Rect kArea{13, 12, 770, 571};

std::vector<Rect> layout(int n) {
    std::vector<Rect> r(static_cast<std::size_t>(n));
    TArithmetic::CalcLayout(kArea, r);
    return r;
}

TEST(CalcLayout, FourWindowsOfTheExample) {
    // Four windows make a 2 x 2 grid, with the 757-pixel width split at 390/391.
    EXPECT_EQ(layout(4), (std::vector<Rect>{{13, 12, 390, 290}, {391, 12, 769, 290}, {13, 291, 390, 570},
                                            {391, 291, 769, 570}}));
}

TEST(CalcLayout, CountsAndTheirShapes) {
    std::vector<Rect> five(5), fifty(50, Rect{1, 2, 3, 4}), none;
    // Five windows return six, the layout that holds them. Fifty have no layout, so the result is
    // 0 and the rectangles are left as they were.
    EXPECT_EQ(TArithmetic::CalcLayout(kArea, five), 6);
    EXPECT_EQ(TArithmetic::CalcLayout(kArea, fifty), 0);
    EXPECT_EQ(fifty[0], (Rect{1, 2, 3, 4}));  // untouched
    EXPECT_EQ(TArithmetic::CalcLayout(kArea, none), 0);
    // 6: one 2 x 2 window top left, then five single cells.
    const auto six = layout(6);
    EXPECT_EQ(six[0], (Rect{13, 12, 516, 383}));
    EXPECT_EQ(six[1], (Rect{517, 12, 769, 197}));
    EXPECT_EQ(six[5], (Rect{517, 384, 769, 570}));
    // 11: four windows of one and a half cells in the top-left 3 x 3 cells,
    // three cells down the right column, four along the bottom row.
    const auto eleven = layout(11);
    EXPECT_EQ(eleven[0], (Rect{13, 12, 295, 219}));
    EXPECT_EQ(eleven[3], (Rect{296, 220, 579, 428}));
    // In a 4 x 4 grid, three of four columns of the 757-pixel width end at 13 + 567 = 580, where
    // the right column starts.
    EXPECT_EQ(eleven[4], (Rect{580, 12, 769, 150}));
    EXPECT_EQ(eleven[10], (Rect{580, 429, 769, 570}));
}

// Every count 0..50, with every window, against a Python computation of the
// same rules.
TEST(CalcLayout, MatchesTheRulesForEveryCount) {
    // The process id in the name keeps parallel runs from sharing a file.
    const auto path = std::filesystem::temp_directory_path() / ("dvr-layout-" + std::to_string(::getpid()) + ".txt");
    {
        std::ofstream out(path);
        for (int n = 0; n <= 50; ++n) {
            std::vector<Rect> rects(static_cast<std::size_t>(n));
            const int k = TArithmetic::CalcLayout(kArea, rects);
            out << n << ' ' << k << '\n';
            if (k)
                for (const auto& r : rects) out << r.left << ' ' << r.top << ' ' << r.right << ' ' << r.bottom << '\n';
        }
    }
    // The script gets the file and the area, and its exit code must be 0.
    EXPECT_EQ(control::testing::python("layout_ref.py", path.string() + " 13 12 770 571"), 0);
    std::filesystem::remove(path);
}

class SystemInfoTest : public control::testing::ControlEnv {};

TEST_F(SystemInfoTest, WindowRectsFillTheWholeLayout) {
    control::TNetClientSet set;
    set.ChannelCount = 7;
    control::TSystemInfo info(set);
    // Seven channels give nine rectangles, the count of the layout that holds seven.
    EXPECT_EQ(info.WindowRects.size(), 9u);
    EXPECT_EQ(info.WindowRects, layout(9));
    set.ChannelCount = 0;
    // RefreshWindowRects recomputes from the changed ChannelCount, and zero channels give no
    // rectangles.
    info.RefreshWindowRects();
    EXPECT_TRUE(info.WindowRects.empty());
    EXPECT_EQ(info.InstallDir, "C:\\Corvane\\");
    EXPECT_FALSE(info.HostName.empty());
    ASSERT_FALSE(info.IPList.empty());
    EXPECT_EQ(info.LocalIP, info.IPList.front());
    EXPECT_TRUE(TArithmetic::IsValidIPv4(info.LocalIP));
}

}  // namespace
