// Window numbers and the zoom band's arithmetic.
#include <gtest/gtest.h>

#include "container_rules.h"

namespace {

using namespace kestrel;

TEST(ContainerRules, LowestFreeWindowNumber) {
    EXPECT_EQ(LowestFreeNumber({}), 0);
    EXPECT_EQ(LowestFreeNumber({0, 1, 2}), 3);
    EXPECT_EQ(LowestFreeNumber({0, 2}), 1);  // window 1 freed of 0, 1, 2
    EXPECT_EQ(LowestFreeNumber({3, 1, 0}), 2);
}

TEST(ContainerRules, ZoomBandStaysInsideAndNormalises) {
    EXPECT_EQ(ClampZoomEnd({2, 300}, 352, 288).X, 5);
    EXPECT_EQ(ClampZoomEnd({2, 300}, 352, 288).Y, 283);
    EXPECT_EQ(ClampZoomEnd({400, 100}, 352, 288).X, 347);
    EXPECT_EQ(ClampZoomEnd({100, 100}, 352, 288).X, 100);
    EXPECT_EQ(NormaliseZoom({200, 50}, {20, 150}), (ZoomRect{20, 50, 200, 150}));
}

TEST(ContainerRules, ZoomRegionRoundingAndTheSmallestRegion) {
    struct Case {
        ZoomRect band;
        std::int32_t w, h, pw, ph;
        std::optional<ZoomRect> region;
    } cases[] = {
        // A 176 x 144 window over a 352 x 288 picture: doubled.
        {{10, 20, 60, 60}, 176, 144, 352, 288, ZoomRect{20, 40, 120, 120}},
        // 731 x 581 over 704 x 576: 704 * 100 / 731 = 96.3, 576 * 33 / 581 = 32.7.
        {{100, 33, 300, 200}, 731, 581, 704, 576, ZoomRect{96, 33, 289, 198}},
        // 40 x 100 picture pixels: refused.
        {{0, 0, 40, 100}, 352, 288, 352, 288, std::nullopt},
        // 45 x 37 is the smallest shown; 44 or 36 is refused.
        {{0, 0, 45, 37}, 352, 288, 352, 288, ZoomRect{0, 0, 45, 37}},
        {{0, 0, 44, 100}, 352, 288, 352, 288, std::nullopt},
        {{0, 0, 100, 36}, 352, 288, 352, 288, std::nullopt},
        {{0, 0, 100, 100}, 0, 288, 352, 288, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.band.Left << "," << c.band.Top << " " << c.w << "x" << c.h);
        EXPECT_EQ(ZoomRegion(c.band, c.w, c.h, c.pw, c.ph), c.region);
    }
}

}  // namespace
