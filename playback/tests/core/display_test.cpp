// Pictures shown in windows: the set-up on the display's formats, the draw
// with the levels expansion, regions, and the colour settings.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "platform/clock.h"
#include "platform/display.h"
#include "platform/drives.h"
#include "platform/window.h"
#include "r26dec.h"
#include "recording.h"

namespace {

// The message number the tests ask a window to receive at the end of a file; waitFor looks for it
// in the window's queue.
constexpr std::uint32_t kFileEnd = 0x501;

// Every test starts with no decode callback, an auto-advancing test clock and the default display
// settings. TearDown closes port 0, so a test that stops at a failed assertion does not leave its
// file open for the next one.
class Display : public ::testing::Test {
protected:
    void SetUp() override {
        R26_SetDecCallBack(0, nullptr, 0);  // a decode callback would take the pictures instead
        clock_.setAutoAdvance(true);
        platform::clock::install(&clock_);
        platform::display::resetTestConfig();
    }
    void TearDown() override {
        R26_CloseFile(0);
        platform::display::resetTestConfig();
        platform::clock::install(nullptr);
    }
    // Writes 100 frames of one grey, with a key frame at every 25th (0, 25, 50, 75), and saves
    // them as g.mpg. Each call therefore replaces the file written by the call before.
    std::string record(std::uint8_t grey) {
        recwriter::Writer w;
        for (std::uint32_t i = 0; i < 100; ++i) w.videoPack(i, recwriter::greyFrame(i % 25 == 0, 64, grey));
        return testrec::save(w, dir_, "g.mpg");
    }
    platform::clock::TestClock clock_;
    testrec::TempDir dir_;
};

}  // namespace

// Port 0 plays into main, and region 1 draws the same picture into corner as well. Region 4 is
// refused as a bad parameter. After the end message, both windows must show the expanded grey at
// (10, 10) and at their far corners.
TEST_F(Display, PlayDrawsTheExpandedPictureIntoEveryRegion) {
    platform::window::ScopedMemoryWindow main(352, 288), corner(176, 144);
    ASSERT_EQ(R26_OpenFile(0, record(119).c_str()), 1);
    // Endless streaming is off, so playback stops at the end of the file and the end message is
    // sent to main.
    R26_SetEndlessStream(0, 0);
    R26_SetFileEndMsg(0, main.handle(), kFileEnd);
    const int32_t quarter[4] = {0, 0, 176, 144};
    // Region 1 covers the 176 x 144 picture area given by quarter; the last argument 1 is accepted
    // here.
    ASSERT_EQ(R26_SetDisplayRegion(0, 1, quarter, corner.handle(), 1), 1);
    ASSERT_EQ(R26_SetDisplayRegion(0, 4, nullptr, corner.handle(), 1), 0);
    EXPECT_EQ(R26_GetLastError(0), uint32_t{R26_ERR_PARA});
    ASSERT_EQ(R26_Play(0, main.handle()), 1);
    ASSERT_TRUE(main.window().waitFor(kFileEnd, testrec::kFileEndWaitMs));
    // Y 119 expands to (119 - 16) x 255 / 219 = 119; chroma 128 stays.
    const std::uint32_t expected = platform::display::yuvToRgb(119, 128, 128);
    for (auto* w : {&main, &corner}) {
        auto fb = platform::window::framebuffer(w->handle());
        ASSERT_TRUE(fb);
        EXPECT_EQ(fb->pixel(10, 10), expected);
        EXPECT_EQ(fb->pixel(fb->width() - 1, fb->height() - 1), expected);
    }
    // A refresh after the end of the file still succeeds.
    EXPECT_EQ(R26_RefreshPlay(0), 1);
}

// Each display format either plays or is refused. In the table, only an 8-bit display without YUY2
// support cannot show the picture.
TEST_F(Display, DisplayFormatsDecideThePictureFormat) {
    struct Case {
        int bits;
        bool yuy2;
        bool plays;
    } cases[] = {{32, true, true}, {32, false, true}, {16, false, true}, {24, false, true}, {8, false, false},
                 {8, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, yuy2 " << c.yuy2);
        platform::display::TestConfig config;
        config.bitsPerPixel = c.bits;
        config.yuy2 = c.yuy2;
        ASSERT_TRUE(platform::display::setTestConfig(config));
        // A fresh window for each case, made after the display settings have changed.
        platform::window::ScopedMemoryWindow w;
        ASSERT_EQ(R26_OpenFile(0, record(200).c_str()), 1);
        EXPECT_EQ(R26_Play(0, w.handle()), c.plays ? 1 : 0);
        // Closing at the end of each pass frees port 0 for the next open.
        EXPECT_EQ(R26_CloseFile(0), 1);
    }
}

// Colour settings go through their stored form and come back as they were set. The last argument 2
// is accepted by both calls.
TEST_F(Display, ColourSettingsMapBackAndNeutralLeavesPicturesAlone) {
    ASSERT_EQ(R26_OpenFile(0, record(100).c_str()), 1);
    struct Case {
        int32_t in[4];
        int32_t out[4];
    } cases[] = {
        {{64, 64, 64, 64}, {64, 64, 64, 64}},
        {{0, 128, 96, 0}, {0, 128, 96, 0}},
        {{127, 65, 63, 128}, {127, 65, 63, 128}},  // stored as 64 / 1 and 64 / -1
    };
    for (const auto& c : cases) {
        // The four values are set in the order brightness, contrast, saturation, hue, as the
        // adjustment tests store them.
        ASSERT_EQ(R26_SetVideoColor(0, c.in[0], c.in[1], c.in[2], c.in[3], 2), 1);
        int32_t b = 0, ct = 0, s = 0, h = 0;
        ASSERT_EQ(R26_GetVideoColor(0, &b, &ct, &s, &h, 2), 1);
        EXPECT_EQ((std::array<int32_t, 4>{b, ct, s, h}), (std::array<int32_t, 4>{c.out[0], c.out[1], c.out[2], c.out[3]}));
    }
    // The last argument 4 is refused by both the setter and the getter, which return 0.
    EXPECT_EQ(R26_SetVideoColor(0, 64, 64, 64, 64, 4), 0);
    int32_t v = 0;
    EXPECT_EQ(R26_GetVideoColor(0, &v, &v, &v, &v, 4), 0);
}

// Plays the same file once on a display with overlay support and once on a display without it.
// Either way the overlay request is accepted, the colour key is kept and the picture is drawn.
// Afterwards the mode reads 0 where the display has no overlay, and one line is logged for that
// case.
TEST_F(Display, OverlayShowsThePictureAndIsDroppedWhereTheDisplayHasNone) {
    platform::drives::DriveMap drives;
    // Drive C is mapped to the temporary folder, so the declog.txt read at the end is found in
    // dir_.
    drives.set('C', dir_.path());
    platform::drives::install(drives);
    const auto path = record(119);
    for (bool overlay : {true, false}) {
        SCOPED_TRACE(overlay ? "display with overlay" : "display without overlay");
        platform::display::TestConfig config;
        config.overlay = overlay;
        ASSERT_TRUE(platform::display::setTestConfig(config));
        platform::window::ScopedMemoryWindow w(352, 288);
        ASSERT_EQ(R26_OpenFile(0, path.c_str()), 1);
        // Asks for overlay with colour key 0x00FF00FF before playing; the key must read back
        // unchanged.
        ASSERT_EQ(R26_SetOverlayMode(0, 1, 0x00FF00FF), 1);
        EXPECT_EQ(R26_GetColorKey(0), 0x00FF00FFu);
        R26_SetEndlessStream(0, 0);
        R26_SetFileEndMsg(0, w.handle(), kFileEnd);
        ASSERT_EQ(R26_Play(0, w.handle()), 1);
        ASSERT_TRUE(w.window().waitFor(kFileEnd, testrec::kFileEndWaitMs));
        // The mode is read only after playback, by which time an overlay the display cannot give
        // has been dropped.
        EXPECT_EQ(R26_GetOverlayMode(0), overlay ? 1 : 0);
        auto fb = platform::window::framebuffer(w.handle());
        ASSERT_TRUE(fb);
        EXPECT_EQ(fb->pixel(100, 100), platform::display::yuvToRgb(119, 128, 128));
        EXPECT_EQ(R26_CloseFile(0), 1);
        // Turns overlay off again before the next pass; its result is not checked.
        R26_SetOverlayMode(0, 0, 0xFF00FF);
    }
    std::ifstream log(dir_.path() / "declog.txt");
    std::string line;
    ASSERT_TRUE(std::getline(log, line));
    // The log holds exactly one line, from the pass without overlay.
    EXPECT_TRUE(line.ends_with("  disable overlay!")) << line;
    EXPECT_FALSE(std::getline(log, line));  // once: the display with overlays logged nothing
    // Removes the drive mapping so later tests do not see it.
    platform::drives::reset();
}

namespace {

// Counts the pictures handed to countPicture. It is atomic because the decode callback may run on
// a playback thread.
std::atomic<int> decodedPictures{0};
void countPicture(std::int32_t, const std::uint8_t*, std::int32_t, const DecFrameInfo*, std::int32_t, std::int32_t) {
    ++decodedPictures;
}

}  // namespace

// With a decode callback set, each refresh hands one picture to the callback and draws nothing, so
// the framebuffer's change count stays where playback left it.
TEST_F(Display, RefreshWithADecodeCallbackHandsThePictureOverAndDrawsNothing) {
    platform::window::ScopedMemoryWindow main(352, 288);
    ASSERT_EQ(R26_OpenFile(0, record(119).c_str()), 1);
    R26_SetEndlessStream(0, 0);
    R26_SetFileEndMsg(0, main.handle(), kFileEnd);
    decodedPictures = 0;
    ASSERT_EQ(R26_SetDecCallBack(0, countPicture, 0), 1);
    // Unsets the callback when the test leaves, even after a failed assertion, since TearDown does
    // not reset it.
    struct CallbackOff {
        ~CallbackOff() { R26_SetDecCallBack(0, nullptr, 0); }
    } callbackOff;
    ASSERT_EQ(R26_Play(0, main.handle()), 1);
    ASSERT_TRUE(main.window().waitFor(kFileEnd, testrec::kFileEndWaitMs));
    auto fb = platform::window::framebuffer(main.handle());
    ASSERT_TRUE(fb);
    // Both counts are read after the end message, so only the two refreshes below should move
    // them.
    const std::uint64_t drawn = fb->changes();
    const int handed = decodedPictures.load();
    EXPECT_EQ(R26_RefreshPlay(0), 1);
    EXPECT_EQ(R26_RealtimeRefreshPlay(0), 1);
    EXPECT_EQ(decodedPictures.load(), handed + 2);
    EXPECT_EQ(fb->changes(), drawn);
}

// A refresh redraws only when the window no longer shows the picture: after a foreign pixel, a
// move or a resize. A refresh of an untouched window adds no change. After every case, (10, 10)
// and the far corner must show the picture.
TEST_F(Display, ARefreshDrawsOnlyWhereTheWindowNoLongerShowsThePicture) {
    platform::window::ScopedMemoryWindow main(352, 288);
    ASSERT_EQ(R26_OpenFile(0, record(119).c_str()), 1);
    R26_SetEndlessStream(0, 0);
    R26_SetFileEndMsg(0, main.handle(), kFileEnd);
    ASSERT_EQ(R26_Play(0, main.handle()), 1);
    ASSERT_TRUE(main.window().waitFor(kFileEnd, testrec::kFileEndWaitMs));
    const std::uint32_t picture = platform::display::yuvToRgb(119, 128, 128);
    auto fb = platform::window::framebuffer(main.handle());
    ASSERT_TRUE(fb);
    // Writes one foreign colour at (10, 10) straight into the framebuffer, which the next refresh
    // has to notice.
    auto paintOver = [&] {
        fb->modify([](platform::window::Framebuffer::Pixels& p) { p.data[10 * p.width + 10] = 0x123456; });
    };
    struct Case {
        const char* name;
        std::function<void()> change;  // what happens to the window before the refresh
        bool redrawn;
    };
    // The cases run in order and depend on each other: each untouched case follows a redraw and
    // checks that a second refresh adds nothing.
    const Case cases[] = {
        {"untouched window", [] {}, false},
        {"another drawing over the picture", paintOver, true},
        {"untouched again", [] {}, false},
        {"window moved on the screen", [&] { main.window().moveTo(40, 30); }, true},
        {"window resized (cleared)", [&] { main.window().resize(176, 144); }, true},
        {"untouched after the resize", [] {}, false},
    };
    for (const Case& c : cases) {
        c.change();
        const std::uint64_t before = fb->changes();
        EXPECT_EQ(R26_RefreshPlay(0), 1) << c.name;
        // changes() counts draws into the framebuffer. The snapshot is taken after the case's own
        // change, so a redraw shows as exactly one more.
        EXPECT_EQ(fb->changes(), before + (c.redrawn ? 1 : 0)) << c.name;
        EXPECT_EQ(fb->pixel(10, 10), picture) << c.name;
        EXPECT_EQ(fb->pixel(fb->width() - 1, fb->height() - 1), picture) << c.name;
    }
}
