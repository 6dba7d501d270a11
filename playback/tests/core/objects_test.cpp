// The stand-alone objects: the multi-window display on in-memory windows,
// the wave player on the virtual sound device, and the packed-to-planar
// converters against hand-computed pictures, each other and libswscale.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "multi_window.h"
#include "planar.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "platform/sound.h"
#include "platform/window.h"
#include "r26dec.h"
#include "recording.h"
#include "wave_player.h"

extern "C" void AddWindowsFromC(MultiWindowDisplay* display, int32_t count, int32_t* results);

namespace {

namespace pd = platform::display;
using platform::window::ScopedMemoryWindow;

// Every display and full test picture in these tests is 64 x 32 pixels; the bad-argument test
// expects odd or zero display sizes to be refused.
constexpr int32_t kWidth = 64, kHeight = 32;

// Luma of a test picture: every pixel tells its column and row apart from
// its neighbours'; chroma neutral.
uint8_t lumaAt(int32_t x, int32_t y, int base) { return static_cast<uint8_t>(base + 2 * x + 3 * y); }

// Builds a packed picture of two bytes a pixel: luma, then a chroma byte of 128. Because every
// chroma byte is the same, the picture reads alike as YUY2 whichever byte is taken for U and which
// for V.
std::vector<uint8_t> testPicture(int32_t width, int32_t height, int base) {
    std::vector<uint8_t> p(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 2);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            // The index is worked out in size_t so that width times height cannot overflow
            // int32_t.
            const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 2;
            p[i] = lumaAt(x, y, base);
            p[i + 1] = 128;
        }
    }
    return p;
}

// A part of the picture given by its top-left pixel and its size in pixels; unlike the display's
// source rectangles, it has no inclusive right or bottom edge.
struct Part {
    int32_t left, top, width, height;
};

// Whether the window shows the part of a test picture stretched over its
// whole client area (the display stretches nearest-neighbour, pixel centres
// to pixel centres).
testing::AssertionResult Shows(const ScopedMemoryWindow& w, Part part, int base) {
    // A window that has been closed has no framebuffer; this is reported as a failure rather than
    // dereferenced.
    auto fb = platform::window::framebuffer(w.handle());
    if (!fb) return testing::AssertionFailure() << "no framebuffer";
    const int32_t W = fb->width(), H = fb->height();
    for (int32_t y = 0; y < H; ++y) {
        for (int32_t x = 0; x < W; ++x) {
            // Maps the centre of client pixel x, at x + 0.5, into the part and floors it, in
            // integers as (2x + 1) * width / (2W). For the 64-wide zoom window on a 32-wide part:
            // x = 0 and x = 1 both give column 0 and x = 2 gives 1. For the right window, x = 31
            // gives 63 * 32 / 64 = 31, so the part's last column, 63, must appear.
            const int32_t sx = part.left + (2 * x + 1) * part.width / (2 * W);
            const int32_t sy = part.top + (2 * y + 1) * part.height / (2 * H);
            // The expected colour comes from the display's own YUV-to-RGB conversion with neutral
            // chroma, so the comparison can be exact.
            const uint32_t want = pd::yuvToRgb(lumaAt(sx, sy, base), 128, 128);
            if (fb->pixel(x, y) != want) {
                return testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << std::hex
                                                   << fb->pixel(x, y) << ", picture pixel (" << std::dec << sx
                                                   << ", " << sy << ") would be " << std::hex << want;
            }
        }
    }
    return testing::AssertionSuccess();
}

// Reads the framebuffer's count of changes, so a test can prove a call drew nothing. The
// framebuffer is used without a check, so pass only windows that are still open.
uint64_t changes(const ScopedMemoryWindow& w) { return platform::window::framebuffer(w.handle())->changes(); }

// The display test config is reset before and after each test so a failing-device setting from one
// test cannot reach the next. TearDown releases only a display made through make().
class Objects : public ::testing::Test {
protected:
    void SetUp() override { pd::resetTestConfig(); }
    void TearDown() override {
        if (display_) R26_ReleaseDDraw(display_);
        pd::resetTestConfig();
    }
    // Keeps the display in display_ so TearDown releases it even when an assertion ends the test
    // early; displays made by calling R26_InitDirectDraw directly must be released by the test
    // itself.
    MultiWindowDisplay* make() {
        display_ = R26_InitDirectDraw(kWidth, kHeight);
        return display_;
    }
    MultiWindowDisplay* display_ = nullptr;
    const std::vector<uint8_t> picture_ = testPicture(kWidth, kHeight, 16);
};

}  // namespace

// ------------------------------------------------------------ the display

TEST_F(Objects, SixteenSlotsAndAWindowAddedAgainKeepsItsSlot) {
    MultiWindowDisplay* d = make();
    ASSERT_NE(d, nullptr);
    std::array<int32_t, 17> results{};
    // Registers handles 1 to 17 through the C function, so the C linkage is exercised along with
    // the slot count.
    AddWindowsFromC(d, 17, results.data());
    for (int i = 0; i < 16; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)], 1) << "window " << i + 1;
    // The display has 16 slots, so the 17th distinct handle is refused.
    EXPECT_EQ(results[16], 0) << "a 17th window";
    // Handle 5 is already in a slot, so adding it again only moves its rectangle and succeeds even
    // though every slot is full.
    EXPECT_EQ(R26_AddWindow(d, 5, 10, 4, 8, 6), 1) << "a known window moves";
    EXPECT_EQ(R26_DelWindow(d, 99), 0) << "an unknown window";
    EXPECT_EQ(R26_DelWindow(d, 3), 1);
    EXPECT_EQ(R26_DelWindow(d, 3), 0) << "deleted twice";
    // Deleting handle 3 freed one slot, so 17 fits and 18 is refused again.
    EXPECT_EQ(R26_AddWindow(d, 17, 0, 0, 2, 2), 1) << "the freed slot is taken";
    EXPECT_EQ(R26_AddWindow(d, 18, 0, 0, 2, 2), 0);

    // The same on the object: slots keep their order, rectangles are inclusive.
    r26::MultiWindowDisplay o(kWidth, kHeight);
    // A slot with no window covers the whole picture, with inclusive edges: {0, 0, 63, 31}.
    EXPECT_EQ(o.slotRect(0), (r26::MultiWindowDisplay::SourceRect{0, 0, kWidth - 1, kHeight - 1}));
    ASSERT_TRUE(o.addWindow(7, 0, 0, 4, 4));
    ASSERT_TRUE(o.addWindow(8, 2, 2, 4, 4));
    ASSERT_TRUE(o.addWindow(7, 10, 4, 8, 6));
    EXPECT_EQ(o.slotWindow(0), 7u);
    // Left 10 and width 8 give an inclusive right edge of 10 + 8 - 1 = 17; top 4 and height 6 give
    // a bottom edge of 9.
    EXPECT_EQ(o.slotRect(0), (r26::MultiWindowDisplay::SourceRect{10, 4, 17, 9}));
    EXPECT_EQ(o.slotWindow(1), 8u);
    ASSERT_TRUE(o.delWindow(7));
    ASSERT_TRUE(o.addWindow(9, 0, 0, 2, 2));
    // The new window takes slot 0, which handle 7 freed, while 8 stays in slot 1, so slots are not
    // compacted.
    EXPECT_EQ(o.slotWindow(0), 9u);
}

TEST_F(Objects, ShowPictureExDrawsEachWindowsPart) {
    MultiWindowDisplay* d = make();
    ASSERT_NE(d, nullptr);
    // The windows differ in client size: zoom shows a 32 x 16 part in 64 x 64, which stretches it
    // twice across and four times down.
    ScopedMemoryWindow left(32, 32), right(32, 32), zoom(64, 64);
    ASSERT_EQ(R26_AddWindow(d, left.handle(), 0, 0, 32, 32), 1);
    ASSERT_EQ(R26_AddWindow(d, right.handle(), 32, 0, 32, 32), 1);
    ASSERT_EQ(R26_AddWindow(d, zoom.handle(), 32, 16, 32, 16), 1);
    ASSERT_EQ(R26_ShowPictureEx(d, picture_.data(), kWidth, kHeight), 1);
    EXPECT_TRUE(Shows(left, {0, 0, 32, 32}, 16));
    EXPECT_TRUE(Shows(right, {32, 0, 32, 32}, 16)) << "the part's last column and row are shown";
    EXPECT_TRUE(Shows(zoom, {32, 16, 32, 16}, 16));

    // Adding left's handle again moves its part. The next picture uses base 18, so pixels left
    // over from the first show would fail the checks.
    ASSERT_EQ(R26_AddWindow(d, left.handle(), 16, 8, 32, 16), 1);
    const auto next = testPicture(kWidth, kHeight, 18);
    ASSERT_EQ(R26_ShowPictureEx(d, next.data(), kWidth, kHeight), 1);
    EXPECT_TRUE(Shows(left, {16, 8, 32, 16}, 18));
    EXPECT_TRUE(Shows(right, {32, 0, 32, 32}, 18));
}

// The window is never registered: ShowPicture draws into whatever window it is given.
TEST_F(Objects, ShowPictureDrawsTheRowsGivenInAnyWindow) {
    MultiWindowDisplay* d = make();
    ASSERT_NE(d, nullptr);
    ScopedMemoryWindow w(kWidth, kHeight);
    ASSERT_EQ(R26_ShowPicture(d, w.handle(), picture_.data(), kWidth, kHeight), 1);
    EXPECT_TRUE(Shows(w, {0, 0, kWidth, kHeight}, 16));
    // A smaller picture: its rows are packed at its own width.
    const auto small = testPicture(32, 16, 18);
    // A 32 x 16 picture is read at its own row length and stretched over the 64 x 32 window.
    ASSERT_EQ(R26_ShowPicture(d, w.handle(), small.data(), 32, 16), 1);
    EXPECT_TRUE(Shows(w, {0, 0, 32, 16}, 18));
    // Drawing failures are not reported.
    R26_HWND gone = 0;
    {
        ScopedMemoryWindow closed;
        gone = closed.handle();
    }
    // The handle belongs to a window destroyed when the block above ended; the call still returns
    // 1.
    EXPECT_EQ(R26_ShowPicture(d, gone, picture_.data(), kWidth, kHeight), 1);
}

TEST_F(Objects, BadArgumentsAreRefusedAndDrawNothing) {
    MultiWindowDisplay* d = make();
    ASSERT_NE(d, nullptr);
    ScopedMemoryWindow w(kWidth, kHeight);
    ASSERT_EQ(R26_AddWindow(d, w.handle(), 0, 0, kWidth, kHeight), 1);
    const uint64_t before = changes(w);
    struct Rows {
        const uint8_t* rows;
        int32_t pixels, count;
    } rows[] = {{nullptr, kWidth, kHeight}, {picture_.data(), 0, kHeight},      {picture_.data(), -2, kHeight},
                {picture_.data(), 63, kHeight}, {picture_.data(), 66, kHeight}, {picture_.data(), kWidth, 0},
                {picture_.data(), kWidth, kHeight + 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.pixels << " x " << r.count);
        EXPECT_EQ(R26_ShowPicture(d, w.handle(), r.rows, r.pixels, r.count), 0);
        EXPECT_EQ(R26_ShowPictureEx(d, r.rows, r.pixels, r.count), 0);
    }
    // None of the refused calls changed the window.
    EXPECT_EQ(changes(w), before);

    struct Add {
        R26_HWND window;
        int32_t left, top, width, height;
    } adds[] = {{0, 0, 0, 2, 2},   {9, 0, 0, 0, 2},  {9, 0, 0, 2, -1},  {9, -1, 0, 2, 2},
                {9, 0, -1, 2, 2}, {9, 33, 0, 32, 2}, {9, 0, 1, 2, 32}, {9, 0, 0, INT32_MAX, 2}};
    for (const auto& a : adds) {
        SCOPED_TRACE(testing::Message() << a.window << ": " << a.left << ", " << a.top << ", " << a.width << " x "
                                        << a.height);
        EXPECT_EQ(R26_AddWindow(d, a.window, a.left, a.top, a.width, a.height), 0);
    }
    EXPECT_EQ(R26_DelWindow(d, 0), 0);

    // A size that is zero, negative or has an odd width gives no display at all.
    for (auto size : {std::array{0, 32}, std::array{64, 0}, std::array{-64, 32}, std::array{63, 32}}) {
        EXPECT_EQ(R26_InitDirectDraw(size[0], size[1]), nullptr) << size[0] << " x " << size[1];
    }

    // Every entry point returns 0 for a null display.
    EXPECT_EQ(R26_AddWindow(nullptr, w.handle(), 0, 0, 2, 2), 0);
    EXPECT_EQ(R26_DelWindow(nullptr, w.handle()), 0);
    EXPECT_EQ(R26_ShowPicture(nullptr, w.handle(), picture_.data(), kWidth, kHeight), 0);
    EXPECT_EQ(R26_ShowPictureEx(nullptr, picture_.data(), kWidth, kHeight), 0);
    EXPECT_EQ(R26_RestoreSurface(nullptr), 0);
    EXPECT_EQ(R26_ReleaseDDraw(nullptr), 0);
}

TEST_F(Objects, ADisplayThatCouldNotBeSetUpShowsNothingAndSaysSo) {
    // One config makes device creation fail and the other gives no YUY2 surfaces. In both cases
    // the display object is still created.
    pd::TestConfig noDevice, noYuy2;
    noDevice.createFails = true;
    noYuy2.yuy2 = false;
    for (const auto& config : {noDevice, noYuy2}) {
        SCOPED_TRACE(config.createFails ? "no device" : "no YUY2 surfaces");
        // setTestConfig returns whether the config was taken; the fixture's TearDown resets it
        // afterwards.
        ASSERT_TRUE(pd::setTestConfig(config));
        MultiWindowDisplay* d = R26_InitDirectDraw(kWidth, kHeight);
        ASSERT_NE(d, nullptr);
        ScopedMemoryWindow w(kWidth, kHeight);
        const uint64_t before = changes(w);
        // Windows can still be registered on a display with no working surfaces, but no picture
        // reaches them.
        EXPECT_EQ(R26_AddWindow(d, w.handle(), 0, 0, kWidth, kHeight), 1);
        EXPECT_EQ(R26_ShowPicture(d, w.handle(), picture_.data(), kWidth, kHeight), 0);
        EXPECT_EQ(R26_ShowPictureEx(d, picture_.data(), kWidth, kHeight), 0);
        EXPECT_EQ(changes(w), before);
        EXPECT_EQ(R26_ShowPictureEx(d, picture_.data(), kWidth + 2, kHeight), 0) << "bad sizes still are";
        EXPECT_EQ(R26_RestoreSurface(d), 0);
        // This display was not made through make(), so it is released here on each pass of the
        // loop.
        EXPECT_EQ(R26_ReleaseDDraw(d), 1);
    }
}

TEST_F(Objects, AWindowThatCannotBeDrawnEndsShowPictureEx) {
    MultiWindowDisplay* d = make();
    ASSERT_NE(d, nullptr);
    ScopedMemoryWindow first(32, 32), last(32, 32);
    R26_HWND gone = 0;
    {
        ScopedMemoryWindow closed;
        gone = closed.handle();
    }
    ASSERT_EQ(R26_AddWindow(d, first.handle(), 0, 0, 32, 32), 1);
    // The stale handle sits in the middle slot, between two windows that can be drawn.
    ASSERT_EQ(R26_AddWindow(d, gone, 0, 0, 32, 32), 1);
    ASSERT_EQ(R26_AddWindow(d, last.handle(), 32, 0, 32, 32), 1);
    const uint64_t before = changes(last);
    // ShowPictureEx draws the slots in order and stops at the first window it cannot draw,
    // returning 0. The window before it has been drawn and the one after it has not; a failed draw
    // in ShowPicture, by contrast, is not reported.
    EXPECT_EQ(R26_ShowPictureEx(d, picture_.data(), kWidth, kHeight), 0);
    EXPECT_TRUE(Shows(first, {0, 0, 32, 32}, 16));
    EXPECT_EQ(changes(last), before) << "windows after the failing one are not drawn";
    // With the stale slot removed, every remaining window is drawn and the call succeeds.
    ASSERT_EQ(R26_DelWindow(d, gone), 1);
    EXPECT_EQ(R26_ShowPictureEx(d, picture_.data(), kWidth, kHeight), 1);
    EXPECT_TRUE(Shows(last, {32, 0, 32, 32}, 16));
}

TEST_F(Objects, LostSurfacesAreRestored) {
    MultiWindowDisplay* d = make();
    ASSERT_NE(d, nullptr);
    ScopedMemoryWindow w(kWidth, kHeight);
    ASSERT_EQ(R26_AddWindow(d, w.handle(), 0, 0, kWidth, kHeight), 1);
    // RestoreSurface returns 1 only when something was lost and had to be restored, so a second
    // call right after one returns 0.
    EXPECT_EQ(R26_RestoreSurface(d), 0) << "not lost";
    pd::loseAllSurfaces();
    EXPECT_EQ(R26_RestoreSurface(d), 1);
    EXPECT_EQ(R26_RestoreSurface(d), 0);
    // A show restores the picture and the screen itself.
    pd::loseAllSurfaces();
    ASSERT_EQ(R26_ShowPictureEx(d, picture_.data(), kWidth, kHeight), 1);
    EXPECT_TRUE(Shows(w, {0, 0, kWidth, kHeight}, 16));
    pd::loseAllSurfaces();
    // The second picture uses a different base so that a correct result cannot be a leftover of
    // the first show.
    const auto next = testPicture(kWidth, kHeight, 18);
    ASSERT_EQ(R26_ShowPicture(d, w.handle(), next.data(), kWidth, kHeight), 1);
    EXPECT_TRUE(Shows(w, {0, 0, kWidth, kHeight}, 18));
}

// ------------------------------------------------------------ the wave player

namespace {

// Gives the same bytes for the same seed; each 32-bit output of the generator is cut down to its
// low byte.
std::vector<uint8_t> randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

// The clock advances on its own, so waits inside the player cost simulated ticks that the tests
// can measure exactly. It is installed for each test and removed afterwards.
class Wave : public ::testing::Test {
protected:
    void SetUp() override {
        clock_.setAutoAdvance(true);
        platform::clock::install(&clock_);
    }
    void TearDown() override { platform::clock::install(nullptr); }
    platform::sound::VirtualSound device_;
    platform::clock::TestClock clock_;
};

// A device that takes blocks and never plays them.
class StuckWaveOut final : public platform::sound::WaveOut {
public:
    bool write(platform::sound::WaveHeader& header) override {
        if (!done(header)) return false;
        setDone(header, false);
        ++writes;
        return true;
    }
    void reset() override {}
    std::size_t pending() override { return 0; }
    bool setVolume(std::uint32_t v) override {
        volume_ = v;
        return true;
    }
    std::uint32_t volume() const override { return volume_; }
    int writes = 0;

private:
    // Starts at full volume on both channels.
    std::uint32_t volume_ = 0xFFFFFFFF;
};

}  // namespace

TEST_F(Wave, WritesPlayInPiecesOfTheBufferInOrder) {
    WavePlayer* p = R26_WaveOpen();
    ASSERT_NE(p, nullptr);
    // Opening the player creates exactly one wave on the virtual device, read below as wave 0.
    ASSERT_EQ(device_.waveCount(), 1u);
    const auto bytes = randomBytes(2500, 1);
    const uint32_t start = clock_.tickCount();
    // 2,500 bytes go out as pieces of 1,024, 1,024 and 452.
    ASSERT_EQ(R26_WaveWrite(p, bytes.data(), 2500), 1);
    // One piece is queued at a time, each after the one before has played
    // (8 bytes a millisecond): the call returns once the third is queued,
    // when two pieces of 1,024 bytes have played.
    EXPECT_EQ(clock_.tickCount() - start, 256u);
    EXPECT_EQ(device_.wavePlayed(0), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 2048));
    clock_.advance(56);  // the last piece, 452 bytes, needs 56.5 ms
    // After 56 ms, 56 * 8 = 448 bytes of the last piece have played: 2,048 + 448 = 2,496.
    EXPECT_EQ(device_.wavePlayed(0).size(), 2496u);
    clock_.advance(1);
    EXPECT_EQ(device_.wavePlayed(0), bytes);
    clock_.advance(100);
    EXPECT_EQ(device_.wavePlayed(0).size(), 2500u) << "nothing more";
    // A write of zero bytes succeeds and queues nothing.
    EXPECT_EQ(R26_WaveWrite(p, bytes.data(), 0), 1);
    EXPECT_EQ(R26_WaveClose(p), 1);
}

TEST_F(Wave, ResetDropsWhatIsQueued) {
    WavePlayer* p = R26_WaveOpen();
    ASSERT_NE(p, nullptr);
    const auto bytes = randomBytes(1000, 2);
    // 1,000 bytes fit in one piece, so the call returns without a wait.
    ASSERT_EQ(R26_WaveWrite(p, bytes.data(), 1000), 1);
    clock_.advance(10);
    EXPECT_EQ(R26_WaveReset(p), 1);
    clock_.advance(200);
    // 10 ms at 8 bytes a millisecond played 80 bytes; the reset dropped the other 920, so 200 ms
    // later nothing more has played.
    EXPECT_EQ(device_.wavePlayed(0), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 80));
    ASSERT_EQ(R26_WaveWrite(p, bytes.data(), 8), 1) << "the header is free again";
    clock_.advance(1);
    // The 8 new bytes play in 1 ms: 80 + 8 = 88.
    EXPECT_EQ(device_.wavePlayed(0).size(), 88u);
    EXPECT_EQ(R26_WaveClose(p), 1);
}

TEST_F(Wave, VolumeIsSetForBothChannels) {
    WavePlayer* p = R26_WaveOpen();
    ASSERT_NE(p, nullptr);
    uint32_t v = 7;
    // The volume is 16 bits, starting at 0xFFFF. It is both returned and stored through the
    // pointer, which overwrites the 7.
    EXPECT_EQ(R26_WaveGetVolume(p, &v), 0xFFFFu);
    EXPECT_EQ(v, 0xFFFFu);
    EXPECT_EQ(R26_WaveSetVolume(p, 0x1234), 1);
    EXPECT_EQ(R26_WaveGetVolume(p, &v), 0x1234u);
    EXPECT_EQ(v, 0x1234u);
    // 0x10000 does not fit in 16 bits, so it is refused and the old volume stays.
    EXPECT_EQ(R26_WaveSetVolume(p, 0x10000), 0);
    EXPECT_EQ(R26_WaveGetVolume(p, &v), 0x1234u) << "unchanged";
    // With a null pointer the call returns 0 rather than the volume.
    EXPECT_EQ(R26_WaveGetVolume(p, nullptr), 0u);
    EXPECT_EQ(R26_WaveClose(p), 1);

    // The device holds the left channel in the low half, the right in the high.
    auto out = std::make_unique<StuckWaveOut>();
    StuckWaveOut& device = *out;
    r26::WavePlayer player(std::move(out));
    ASSERT_TRUE(player.setVolume(0x8001));
    // One 16-bit value is copied into both halves: 0x8001 becomes 0x80018001.
    EXPECT_EQ(device.volume(), 0x80018001u);
}

TEST_F(Wave, ADeviceThatNeverFinishesEndsTheWriteAfterABoundedWait) {
    auto out = std::make_unique<StuckWaveOut>();
    StuckWaveOut& device = *out;
    r26::WavePlayer player(std::move(out));
    const auto bytes = randomBytes(3000, 3);
    // The first piece takes the free header, so no wait is needed.
    EXPECT_TRUE(player.write(bytes.data(), 1024)) << "the first piece needs no wait";
    const uint32_t start = clock_.tickCount();
    // The second write must wait for the header to be done again, which this device never does. It
    // gives up after kMaxWaitMs and returns false.
    EXPECT_FALSE(player.write(bytes.data(), 3000));
    EXPECT_EQ(clock_.tickCount() - start, r26::WavePlayer::kMaxWaitMs);
    // Nothing from the second write reached the device.
    EXPECT_EQ(device.writes, 1);
}

TEST_F(Wave, NoDeviceNoPlayerAndNullArgumentsAreRefused) {
    // While the virtual device refuses to open waves, no player is made.
    device_.setWaveFails(true);
    EXPECT_EQ(R26_WaveOpen(), nullptr);
    device_.setWaveFails(false);
    WavePlayer* p = R26_WaveOpen();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(R26_WaveWrite(p, nullptr, 10), 0);
    const uint8_t byte = 0xD5;
    uint32_t v = 0;
    EXPECT_EQ(R26_WaveWrite(nullptr, &byte, 1), 0);
    EXPECT_EQ(R26_WaveReset(nullptr), 0);
    EXPECT_EQ(R26_WaveClose(nullptr), 0);
    EXPECT_EQ(R26_WaveSetVolume(nullptr, 1), 0);
    EXPECT_EQ(R26_WaveGetVolume(nullptr, &v), 0u);
    EXPECT_EQ(R26_WaveClose(p), 1);
}

// ------------------------------------------------------------ the converters

namespace {

using r26::PackedOrder;

// A planar picture in one block, with the chroma planes at half the Y stride.
struct Planar {
    // Builds a Y plane of stride times height bytes and chroma planes of half that stride times
    // half the height, rounded up. Every byte starts as 0xEE, so bytes a converter should leave
    // alone can be seen. For Planar(3, 3), cStride is 1 and each chroma plane is 2 bytes.
    Planar(int32_t height, int32_t stride)
        : yStride(stride), cStride(stride / 2),
          y(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height), 0xEE),
          u(static_cast<std::size_t>(cStride) * static_cast<std::size_t>((height + 1) / 2), 0xEE),
          v(u.size(), 0xEE) {}
    int32_t yStride, cStride;
    std::vector<uint8_t> y, u, v;
    // Compares both strides and all three planes. This lets a test prove that a call wrote
    // nothing, or that two converters wrote the same.
    friend bool operator==(const Planar&, const Planar&) = default;
};

// Reorders YUY2 bytes into UYVY.
std::vector<uint8_t> toUyvy(const std::vector<uint8_t>& yuy2) {
    std::vector<uint8_t> out(yuy2.size());
    // Turns Y0 U Y1 V into U Y0 V Y1 in each 4-byte group; a shorter group at the end would stay
    // zero.
    for (std::size_t i = 0; i + 3 < yuy2.size(); i += 4) {
        out[i] = yuy2[i + 1];
        out[i + 1] = yuy2[i];
        out[i + 2] = yuy2[i + 3];
        out[i + 3] = yuy2[i + 2];
    }
    return out;
}

// The converters take only the Y stride; Planar places each chroma row at half that stride, which
// is the layout the expected values assume.
bool convert(PackedOrder order, Planar& p, const std::vector<uint8_t>& packed, int32_t width, int32_t height) {
    return order == PackedOrder::yuyv
               ? r26::Yuy2ToPlanar420(p.y.data(), p.u.data(), p.v.data(), packed.data(), width, height, p.yStride)
               : r26::UyvyToPlanar420(p.y.data(), p.u.data(), p.v.data(), packed.data(), width, height, p.yStride);
}

}  // namespace

TEST(Planar, HandComputedPicture) {
    // 4 x 2 pixels, YUY2: Y0 U Y1 V per pair.
    const std::vector<uint8_t> yuy2 = {10, 100, 11, 200, 12, 101, 13, 201,   //
                                       20, 103, 21, 203, 22, 50,  23, 0};
    for (PackedOrder order : {PackedOrder::yuyv, PackedOrder::uyvy}) {
        SCOPED_TRACE(order == PackedOrder::yuyv ? "YUY2" : "UYVY");
        Planar p(2, 6);  // Y rows 6 bytes apart, chroma rows 3
        ASSERT_TRUE(convert(order, p, order == PackedOrder::yuyv ? yuy2 : toUyvy(yuy2), 4, 2));
        // The Y rows are copied 6 bytes apart, and the two padding bytes after each row are left
        // at 0xEE.
        EXPECT_EQ(p.y, (std::vector<uint8_t>{10, 11, 12, 13, 0xEE, 0xEE, 20, 21, 22, 23, 0xEE, 0xEE}));
        // (100 + 103) / 2 and (200 + 203) / 2 truncate.
        EXPECT_EQ(p.u, (std::vector<uint8_t>{101, 75, 0xEE}));
        // The second V is (201 + 0) / 2 = 100.5, truncated to 100; the second U is (101 + 50) / 2
        // = 75.
        EXPECT_EQ(p.v, (std::vector<uint8_t>{201, 100, 0xEE}));
    }
}

TEST(Planar, OddSizesGiveYForTheUnpairedColumnAndRow) {
    // 3 x 3: the last column has no V and the last row no partner row.
    const std::vector<uint8_t> yuy2 = {1, 10, 2, 20, 3, 30,  //
                                       4, 13, 5, 23, 6, 33,  //
                                       7, 90, 8, 90, 9, 90};
    Planar p(3, 3);
    // Y stride 3 gives a chroma stride of 1, so each chroma row holds one value.
    ASSERT_TRUE(convert(PackedOrder::yuyv, p, yuy2, 3, 3));
    EXPECT_EQ(p.y, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // U = (10 + 13) / 2 = 11 and V = (20 + 23) / 2 = 21 come from the only full pair in rows 0 and
    // 1. The third column's chroma bytes and all of the last row's are not read, so the chroma row
    // after them stays 0xEE.
    EXPECT_EQ(p.u, (std::vector<uint8_t>{11, 0xEE}));
    EXPECT_EQ(p.v, (std::vector<uint8_t>{21, 0xEE}));
}

TEST(Planar, BadArgumentsWriteNothing) {
    const std::vector<uint8_t> packed(64, 7);
    struct Case {
        int32_t width, height, stride;
    } cases[] = {{0, 2, 8}, {8, 0, 8}, {-8, 2, 8}, {8, -2, 8}, {8, 2, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", stride " << c.stride);
        Planar p(2, 8);
        const Planar untouched = p;
        p.yStride = c.stride;
        EXPECT_FALSE(convert(PackedOrder::yuyv, p, packed, c.width, c.height));
        EXPECT_FALSE(convert(PackedOrder::uyvy, p, packed, c.width, c.height));
        // yStride is part of the comparison, so it is set back before the planes are checked
        // against the copy.
        p.yStride = 8;
        EXPECT_EQ(p, untouched);
    }
    Planar p(2, 8);
    // A null output plane or a null packed picture is refused.
    EXPECT_FALSE(r26::Yuy2ToPlanar420(nullptr, p.u.data(), p.v.data(), packed.data(), 8, 2, 8));
    EXPECT_FALSE(r26::UyvyToPlanar420(p.y.data(), p.u.data(), p.v.data(), nullptr, 8, 2, 8));
}

TEST(Planar, Sse2MatchesTheReferenceOnRandomPictures) {
    std::mt19937 gen(26);
    for (PackedOrder order : {PackedOrder::yuyv, PackedOrder::uyvy}) {
        // The widths fall on and either side of multiples of 16, include odd ones and run up to
        // 704. The heights include 1 and odd counts, so both the unpaired column and the unpaired
        // row are covered.
        for (int32_t width : {1, 2, 6, 8, 14, 15, 16, 18, 30, 32, 33, 46, 64, 350, 352, 704}) {
            for (int32_t height : {1, 2, 3, 6, 7, 288}) {
                for (int32_t pad : {0, 5, 32}) {
                    SCOPED_TRACE(testing::Message() << (order == PackedOrder::yuyv ? "YUY2 " : "UYVY ") << width
                                                    << " x " << height << " + " << pad);
                    std::vector<uint8_t> packed(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 2);
                    for (auto& b : packed) b = static_cast<uint8_t>(gen());
                    const int32_t stride = width + pad;
                    // Both pictures get the same stride and the 0xEE fill, so a write into the
                    // padding by either one makes them differ.
                    Planar ref(height, stride), fast(height, stride);
                    r26::PackedToPlanar420Reference(order, ref.y.data(), ref.u.data(), ref.v.data(), packed.data(),
                                                    width, height, stride);
                    r26::PackedToPlanar420Sse2(order, fast.y.data(), fast.u.data(), fast.v.data(), packed.data(),
                                               width, height, stride);
                    // ASSERT stops at the first size that differs, and the trace names it.
                    ASSERT_EQ(fast, ref);
                }
            }
        }
    }
}

// libswscale filters chroma its own way (and rounds where the converters
// truncate): on a picture whose chroma changes smoothly it must agree within
// one step, and exactly on Y.
TEST(Planar, AgreesWithSwscale) {
    constexpr int32_t w = 352, h = 288;
    std::vector<uint8_t> yuy2(static_cast<std::size_t>(w) * h * 2);
    std::mt19937 gen(7);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 2;
            // Luma is random in 16..235 and must match swscale exactly.
            yuy2[i] = static_cast<uint8_t>(16 + gen() % 220);
            // Even columns, which are U in YUY2, rise with x / 4 and y / 3; odd columns, V, fall
            // with x / 4 and y / 4. The values stay within a byte (U at most 222, V at least 42)
            // and change by small steps, so filtering differences stay within one.
            yuy2[i + 1] = static_cast<uint8_t>(x % 2 == 0 ? 40 + x / 4 + y / 3 : 200 - x / 4 - y / 4);
        }
    }
    for (PackedOrder order : {PackedOrder::yuyv, PackedOrder::uyvy}) {
        SCOPED_TRACE(order == PackedOrder::yuyv ? "YUY2" : "UYVY");
        const auto packed = order == PackedOrder::yuyv ? yuy2 : toUyvy(yuy2);
        Planar ours(h, w);
        ASSERT_TRUE(convert(order, ours, packed, w, h));

        // The source and destination are the same size, so swscale only repacks and subsamples
        // chroma.
        SwsContext* sws = sws_getContext(w, h, order == PackedOrder::yuyv ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_UYVY422,
                                         w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR | SWS_ACCURATE_RND, nullptr,
                                         nullptr, nullptr);
        ASSERT_NE(sws, nullptr);
        Planar theirs(h, w);
        const uint8_t* src[4] = {packed.data(), nullptr, nullptr, nullptr};
        // The packed rows are 2 * w bytes apart; the planar strides w and w / 2 match Planar(h,
        // w).
        const int srcStride[4] = {2 * w, 0, 0, 0};
        uint8_t* dst[4] = {theirs.y.data(), theirs.u.data(), theirs.v.data(), nullptr};
        const int dstStride[4] = {w, w / 2, w / 2, 0};
        // sws_scale returns the number of output rows written, which must be the full height.
        ASSERT_EQ(sws_scale(sws, src, srcStride, 0, h, dst, dstStride), h);
        sws_freeContext(sws);

        EXPECT_EQ(ours.y, theirs.y);
        for (const auto& [a, b] : {std::pair{&ours.u, &theirs.u}, std::pair{&ours.v, &theirs.v}}) {
            int worst = 0;
            // The bytes are promoted to int before subtracting, so the difference can be negative
            // and std::abs gives its size.
            for (std::size_t i = 0; i < a->size(); ++i) worst = std::max(worst, std::abs((*a)[i] - (*b)[i]));
            EXPECT_LE(worst, 1);
        }
    }
}

// ------------------------------------------- planar pictures of a playing port

namespace {

// The message the port posts to the window at the end of the file; the test waits for it.
constexpr uint32_t kFileEnd = 0x503;
// The callbacks write these and the test reads them after the port is closed. Each holds only the
// latest picture.
std::vector<uint8_t> lastYuy2, lastPlanar;
DecFrameInfo lastInfo{};

void keepYuy2(int32_t, const uint8_t* picture, int32_t size, int32_t, int32_t, uint32_t, int32_t, int32_t) {
    // The display callback's size counts pixels at two bytes each, as the later 352 * 288 * 2
    // check implies.
    lastYuy2.assign(picture, picture + size * 2);
}

// The decode callback's size is in bytes: a full 4:2:0 picture is 352 * 288 * 3 / 2.
void keepPlanar(int32_t, const uint8_t* data, int32_t size, const DecFrameInfo* info, int32_t, int32_t) {
    lastPlanar.assign(data, data + size);
    lastInfo = *info;
}

}  // namespace

TEST(PlanarCallback, ThePortHandsOverTheConvertedPicture) {
    platform::clock::TestClock clock;
    clock.setAutoAdvance(true);
    platform::clock::install(&clock);
    testrec::TempDir dir;
    recwriter::Writer w;
    // 100 video packs, each grey frame one level brighter than the last, so consecutive pictures
    // differ.
    for (uint32_t i = 0; i < 100; ++i) w.videoPack(i, recwriter::greyFrame(i % 25 == 0, 64, static_cast<uint8_t>(60 + i)));
    const auto path = testrec::save(w, dir, "p.mpg");
    ScopedMemoryWindow win;
    ASSERT_EQ(R26_OpenFile(1, path.c_str()), 1) << R26_GetLastError(1);
    // With endless streaming off, playback reaches the end of the file and posts kFileEnd.
    R26_SetEndlessStream(1, 0);
    R26_SetFileEndMsg(1, win.handle(), kFileEnd);
    ASSERT_EQ(R26_SetDisplayCallBack(1, keepYuy2), 1);
    ASSERT_EQ(R26_SetDecCallBack(1, keepPlanar, 1), 1);
    ASSERT_EQ(R26_Play(1, win.handle()), 1);
    // The wait is bounded, so a port that never ends fails the test rather than hanging it.
    ASSERT_TRUE(win.window().waitFor(kFileEnd, testrec::kFileEndWaitMs));
    // Closing the port before reading the globals stops the callbacks from changing them during
    // the checks.
    R26_CloseFile(1);
    platform::clock::install(nullptr);

    EXPECT_EQ(lastInfo.Type, R26_FORMAT_PLANAR420);
    ASSERT_EQ(lastYuy2.size(), 352u * 288 * 2);
    ASSERT_EQ(lastPlanar.size(), 352u * 288 * 3 / 2);
    std::vector<uint8_t> expected(lastPlanar.size());
    // Rebuilds the planar picture from the last YUY2 picture with the reference converter: Y at 0,
    // U after 352 * 288 bytes, V 352 * 288 / 4 bytes later, stride 352. This assumes both
    // callbacks last saw the same frame.
    r26::PackedToPlanar420Reference(PackedOrder::yuyv, expected.data(), expected.data() + 352 * 288,
                                    expected.data() + 352 * 288 * 5 / 4, lastYuy2.data(), 352, 288, 352);
    EXPECT_EQ(lastPlanar, expected);
}
