// The levels expansion and colour adjustment of YUY2 pictures, against
// figures worked by hand from their formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "play_port.h"

namespace {

struct Case {
    const char* what;
    std::array<std::uint8_t, 4> in;  // Y0, U, Y1, V
    std::array<std::int32_t, 4> adjust;  // stored brightness, contrast, saturation, hue
    std::array<std::uint8_t, 4> out;
};

}  // namespace

TEST(PictureAdjust, LevelsAndColourAsTheFormulasGive) {
    const Case cases[] = {
        // Y(v) = (v - 16) x 255 / 219 inside 17..235; C(v) = 127 x (v - 128) / 112 + 128 inside 17..240.
        {"black and white ends", {16, 16, 235, 240}, {0, 0, 0, 0}, {0, 0, 255, 255}},
        {"just inside", {17, 17, 236, 241}, {0, 0, 0, 0}, {1, 3, 255, 255}},
        {"middle", {126, 128, 0, 100}, {0, 0, 0, 0}, {128, 128, 0, 97}},
        // Contrast 96 is stored as 64 / 32 = 2: Y + Y / 2, chroma 128 + d + d / 2.
        {"contrast", {126, 100, 235, 150}, {0, 2, 0, 0}, {192, 82, 255, 164}},
        // Saturation 32 is stored as 64 / -32 = -2: chroma 128 + d + d / -2 (toward zero).
        {"saturation", {126, 100, 126, 150}, {0, 0, -2, 0}, {128, 112, 128, 140}},
        // Brightness 80 is stored as 2 x 80 - 128 = 32.
        {"brightness", {126, 128, 240, 128}, {32, 0, 0, 0}, {160, 128, 255, 128}},
        // Hue 74 is stored as 10: V + 20; hue 54 as -10: U + 20.
        {"hue up", {126, 128, 126, 128}, {0, 0, 0, 10}, {128, 128, 128, 148}},
        {"hue down", {126, 128, 126, 128}, {0, 0, 0, -10}, {128, 148, 128, 128}},
        // Only the low byte counts, as a signed byte: 0x102 acts as 2.
        {"low byte", {126, 100, 235, 150}, {0, 0x102, 0, 0}, {192, 82, 255, 164}},
    };
    for (const auto& c : cases) {
        auto px = c.in;
        r26::expandLevelsAndAdjust(px.data(), 2, c.adjust.data());
        EXPECT_EQ(px, c.out) << c.what;
    }
}

// Every (Y, U) and (Y, V) sample pair in one long picture, its length not a
// multiple of any block: without adjustment each sample follows the levels
// formulas; with any adjustment the picture comes out as its pixel pairs
// adjusted one at a time.
TEST(PictureAdjust, LongPicturesGiveWhatEachPairGivesAlone) {
    auto luma = [](int v) { return v <= 16 ? 0 : v <= 235 ? (v - 16) * 255 / 219 : 255; };
    auto chroma = [](int v) { return v <= 16 ? 0 : v <= 240 ? 127 * (v - 128) / 112 + 128 : 255; };
    // Pixel j holds Y = j / 2 % 256 and C = j / 512 % 256, so each pair of
    // values stands once as (Y, U) and once as (Y, V).
    std::vector<std::uint8_t> picture;
    for (std::uint32_t j = 0; j < 2 * 65536 + 5; ++j) {
        picture.push_back(static_cast<std::uint8_t>(j >> 1));
        picture.push_back(static_cast<std::uint8_t>(j >> 9));
    }
    const std::array<std::int32_t, 4> adjustments[] = {
        {0, 0, 0, 0}, {32, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, -2, 0}, {0, 0, 0, 10}, {-40, -3, 5, -7},
    };
    for (const auto& adjust : adjustments) {
        auto whole = picture;
        r26::expandLevelsAndAdjust(whole.data(), whole.size() / 2, adjust.data());
        auto alone = picture;
        for (std::size_t pair = 0; pair < alone.size(); pair += 4)
            r26::expandLevelsAndAdjust(alone.data() + pair, std::min<std::size_t>(2, (alone.size() - pair) / 2),
                                       adjust.data());
        const auto differ = std::mismatch(whole.begin(), whole.end(), alone.begin()).first - whole.begin();
        ASSERT_EQ(differ, std::ssize(whole)) << "byte " << differ << " of " << int{picture[static_cast<std::size_t>(differ)]}
                                             << ", adjustment " << adjust[0] << ' ' << adjust[1] << ' ' << adjust[2]
                                             << ' ' << adjust[3];
        if (adjust != std::array<std::int32_t, 4>{}) continue;
        for (std::size_t i = 0; i < whole.size(); i += 2) {
            ASSERT_EQ(whole[i], luma(picture[i])) << "Y " << int{picture[i]};
            ASSERT_EQ(whole[i + 1], chroma(picture[i + 1])) << "C " << int{picture[i + 1]};
        }
    }
}
