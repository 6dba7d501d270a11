/*
 * Exercises the display module through in-memory windows. Colour conversion is checked against a
 * floating-point reference. Surfaces made by a Device are filled through lock and unlock, then
 * blitted or shown as overlays onto a primary whose Clipper names a window. Results are read back
 * from the window's framebuffer in window coordinates, which are screen coordinates minus the
 * place given to moveTo. Settings go through setTestConfig, and the fixture resets them around
 * every test so that a depth, a format offer or a failure switch set by one test does not reach
 * the next.
 */
#include "platform/display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

using namespace platform::display;
using platform::window::ScopedMemoryWindow;

namespace {

// Resetting in both SetUp and TearDown keeps a configuration changed by any test, such as an 8-bit
// depth or createFails, out of the tests that follow.
class Display : public ::testing::Test {
protected:
    void SetUp() override { resetTestConfig(); }
    void TearDown() override { resetTestConfig(); }

    // A device, a primary and a clipper bound to the window.
    struct Screen {
        std::unique_ptr<Device> device;
        std::shared_ptr<Surface> primary;
        std::shared_ptr<Clipper> clipper;
    };

    // The clipper gets its window before it is attached to the primary, and blits to the primary
    // need that clipper, as the noClipper result below shows. EXPECT is used rather than ASSERT
    // because gtest's fatal assertions only compile in functions returning void.
    static Screen screenFor(Handle window) {
        Screen s{Device::create(), nullptr, nullptr};
        s.primary = s.device->createPrimary();
        s.clipper = s.device->createClipper();
        EXPECT_EQ(s.clipper->setWindow(window), Result::ok);
        EXPECT_EQ(s.primary->setClipper(s.clipper), Result::ok);
        return s;
    }

    // Writes rows of bytes (each row `rowBytes` long) through a lock.
    static void load(Surface& s, const std::vector<std::uint8_t>& bytes, std::size_t rowBytes) {
        Mapping m;
        ASSERT_EQ(s.lock(m), Result::ok);
        // Each source row goes to data + r * pitch, not r * rowBytes, because a surface's pitch
        // may be wider than its row. The loop ends once r * rowBytes reaches the vector's size, so
        // bytes is expected to hold whole rows.
        for (std::size_t r = 0; r * rowBytes < bytes.size(); ++r)
            std::memcpy(m.data + r * static_cast<std::size_t>(m.pitch), bytes.data() + r * rowBytes, rowBytes);
        ASSERT_EQ(s.unlock(), Result::ok);
    }
};

// An independent reference: the floating-point BT.601 studio-range matrix.
std::uint32_t referenceRgb(int y, int u, int v) {
    // Rounds to the nearest integer, then clamps into 0..255, so out-of-range combinations
    // saturate instead of wrapping.
    auto c = [](double x) { return static_cast<std::uint32_t>(std::clamp(std::lround(x), 0L, 255L)); };
    // Luma is stretched from the studio range 16..235: y 16 gives 0, and y 235 gives 1.164383 *
    // 219, about 255.0. Chroma is centred on 128.
    const double Y = 1.164383 * (y - 16), U = u - 128.0, V = v - 128.0;
    // Packs the channels as 0xRRGGBB, with red in bits 16-23 and blue in the low byte, the layout
    // the framebuffer pixels are compared in.
    return c(Y + 1.596027 * V) << 16 | c(Y - 0.391762 * U - 0.812968 * V) << 8 | c(Y + 2.017232 * U);
}

// Returns the largest absolute difference in any one of the three 8-bit channels and ignores the
// top byte. For 0x102030 against 0x112033 the channel gaps are 3, 0 and 1, giving 3.
int channelDistance(std::uint32_t a, std::uint32_t b) {
    int d = 0;
    for (int shift : {0, 8, 16})
        d = std::max(d, std::abs(static_cast<int>(a >> shift & 255) - static_cast<int>(b >> shift & 255)));
    return d;
}

}  // namespace

// Studio black and white must map exactly. The rest of the grid, y in steps of 5 and u, v in steps
// of 15 up to 255, may differ from the reference by at most one per channel, and the first failure
// stops the test with its y, u, v triple.
TEST(DisplayColours, YuvToRgbFollowsBt601WithinOneStep) {
    EXPECT_EQ(yuvToRgb(16, 128, 128), 0x000000u);
    EXPECT_EQ(yuvToRgb(235, 128, 128), 0xFFFFFFu);
    for (int y = 0; y < 256; y += 5)
        for (int u = 0; u < 256; u += 15)
            for (int v = 0; v < 256; v += 15)
                ASSERT_LE(channelDistance(yuvToRgb(static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(u),
                                                   static_cast<std::uint8_t>(v)),
                                          referenceRgb(y, u, v)),
                          1)
                    << y << ' ' << u << ' ' << v;
}

TEST_F(Display, Yuy2BlitStretchesIntoTheWindowsClientAreaAndIsClipped) {
    // The 100 x 80 window sits at screen (200, 100), so screen rectangles here are offset by that
    // corner when read back from the framebuffer.
    ScopedMemoryWindow win(100, 80);
    win.window().moveTo(200, 100);
    Screen s = screenFor(win.handle());
    // 4 x 2 pixels: Y differs per pixel, chroma per pair and row.
    auto picture = s.device->createOffscreen(4, 2, PixelFormat::yuy2);
    ASSERT_TRUE(picture);
    EXPECT_GE(picture->pitch(), 8);
    const std::vector<std::uint8_t> yuy2 = {
        60, 90, 80, 200, 100, 160, 120, 60,  // row 0: Y0 U Y1 V, Y2 U Y3 V
        140, 128, 160, 128, 180, 50, 200, 220,
    };
    load(*picture, yuy2, 8);
    auto expect = [&](int sx, int sy) {
        // Row sy starts at byte sy * 8 and the pixel's pair at (sx / 2) * 4. Y is at byte 0 or 2
        // by the pixel's parity, and U, V are at bytes 1 and 3. For (3, 1) that is offset 12,
        // giving Y 200, U 50, V 220.
        const std::uint8_t* p = yuy2.data() + sy * 8 + (sx / 2) * 4;
        return yuvToRgb(p[(sx & 1) * 2], p[1], p[3]);
    };

    // 8 x 4 on screen: every source pixel becomes 2 x 2.
    const Rect dst{210, 110, 218, 114};
    // Screen rectangle (210, 110)-(218, 114) is window (10, 10)-(18, 14), so every source pixel
    // fills a 2 x 2 block.
    ASSERT_EQ(s.primary->blit(&dst, *picture, nullptr), Result::ok);
    auto& fb = *win.window().framebuffer();
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(fb.pixel(10 + x, 10 + y), expect(x / 2, y / 2)) << x << ',' << y;
    // The pixels just left of, right of and below the destination must stay at 0.
    EXPECT_EQ(fb.pixel(9, 10), 0u);
    EXPECT_EQ(fb.pixel(18, 10), 0u);
    EXPECT_EQ(fb.pixel(10, 14), 0u);

    // Over the bottom-right corner: only the part inside lands, mapped as
    // for the whole rectangle.
    const auto before = fb.changes();
    // This rectangle covers window columns 96..103 and rows 76..83, but the window ends at 99 and
    // 79. The 8 x 8 destination scales x by 2 and y by 4, so window (99, 79), offset (3, 3), still
    // names source (1, 0): the clipped part keeps the whole rectangle's mapping.
    const Rect corner{296, 176, 304, 184};
    ASSERT_EQ(s.primary->blit(&corner, *picture, nullptr), Result::ok);
    // changes() counts framebuffer updates, and its growth shows the partly visible blit was
    // written at all.
    EXPECT_GT(fb.changes(), before);
    EXPECT_EQ(fb.pixel(96, 76), expect(0, 0));
    EXPECT_EQ(fb.pixel(99, 79), expect(1, 0));
    // A source rectangle: the right half of row 1, shrunk onto one pixel.
    const Rect one{200, 100, 201, 101};
    const Rect part{2, 1, 4, 2};
    // Screen (200, 100) is the window's top-left pixel. The source keeps columns 2 and 3 of row 1,
    // and the one destination pixel takes the source pixel under its centre, 2 + 1 * 2 / 2 = 3,
    // hence source (3, 1).
    ASSERT_EQ(s.primary->blit(&one, *picture, &part), Result::ok);
    EXPECT_EQ(fb.pixel(0, 0), expect(3, 1));
}

TEST_F(Display, UyvyAndYuy2OfOnePictureLookAlike) {
    ScopedMemoryWindow a(8, 2), b(8, 2);
    // YUY2 orders a pair as Y0 U Y1 V and UYVY as U Y0 V Y1, so the second vector is the first
    // with each byte pair swapped. Both 4 x 1 pictures, stretched onto 8 x 2 windows, must compose
    // to the same pixels.
    const std::vector<std::uint8_t> yuy2 = {30, 70, 200, 180, 120, 250, 90, 10};
    std::vector<std::uint8_t> uyvy = {70, 30, 180, 200, 250, 120, 10, 90};
    for (auto [w, format, bytes] : {std::tuple{a.handle(), PixelFormat::yuy2, yuy2},
                                    std::tuple{b.handle(), PixelFormat::uyvy, uyvy}}) {
        Screen s = screenFor(w);
        auto surface = s.device->createOffscreen(4, 1, format);
        ASSERT_TRUE(surface);
        load(*surface, bytes, 8);
        const Rect dst{0, 0, 8, 2};
        ASSERT_EQ(s.primary->blit(&dst, *surface, nullptr), Result::ok);
    }
    auto pa = a.window().framebuffer()->composed(), pb = b.window().framebuffer()->composed();
    EXPECT_EQ(pa.pixels, pb.pixels);
    // Window pixel 0 comes from source pixel 0: Y 30 with the first pair's U 70 and V 180. Pixel 7
    // comes from source pixel 3: the odd Y 90 of the second pair with U 250 and V 10.
    EXPECT_EQ(pa.pixels[0], yuvToRgb(30, 70, 180));
    EXPECT_EQ(pa.pixels[7], yuvToRgb(90, 250, 10));
}

TEST_F(Display, RgbSurfacesInTheDisplaysFormatReachTheWindow) {
    // For each display depth, the primary and the only RGB offscreen format offered follow the
    // display mode. One pixel of 0xFF8040 in that format must then appear at the window's far
    // corner.
    struct Case {
        int depth;
        PixelFormat format;
        std::vector<std::uint8_t> pixel;  // 0xFF8040 in the format
        std::uint32_t shown;
    };
    // In 5-6-5, 0xFF, 0x80 and 0x40 become 31, 32 and 8, the word 0xFC08 stored low byte first.
    // Widening copies the top bits into the low ones: 31 becomes 0xFF, 32 becomes 0x82 and 8
    // becomes 0x42, hence 0xFF8242. The 24- and 32-bit forms store blue, green and red in that
    // order.
    const Case cases[] = {
        {16, PixelFormat::rgb565, {0x08, 0xFC}, 0xFF8242},  // 5-6-5 widened by replication
        {24, PixelFormat::rgb24, {0x40, 0x80, 0xFF}, 0xFF8040},
        {32, PixelFormat::rgb32, {0x40, 0x80, 0xFF, 0x00}, 0xFF8040},
    };
    for (const Case& c : cases) {
        // A fresh TestConfig each round, so only the depth differs from the defaults.
        TestConfig config;
        config.bitsPerPixel = c.depth;
        ASSERT_TRUE(setTestConfig(config));
        ScopedMemoryWindow win(4, 4);
        Screen s = screenFor(win.handle());
        EXPECT_EQ(s.device->displayMode().bitsPerPixel, c.depth);
        EXPECT_EQ(s.device->displayMode().format, c.format);
        EXPECT_EQ(s.primary->format(), c.format);
        auto surface = s.device->createOffscreen(1, 1, c.format);
        ASSERT_TRUE(surface) << c.depth;
        load(*surface, c.pixel, c.pixel.size());
        // The single source pixel is stretched over the whole screen, so the clipped 4 x 4 window
        // shows it at (3, 3) too.
        ASSERT_EQ(s.primary->blit(nullptr, *surface, nullptr), Result::ok);  // the whole screen, clipped
        EXPECT_EQ(win.window().framebuffer()->pixel(3, 3), c.shown) << c.depth;
        // Other RGB formats than the display's are not offered.
        for (PixelFormat other : {PixelFormat::rgb565, PixelFormat::rgb24, PixelFormat::rgb32}) {
            if (other != c.format) {
                EXPECT_FALSE(s.device->createOffscreen(4, 4, other));
            }
        }
    }
}

TEST_F(Display, ConfiguredAbilitiesAndEightBitMode) {
    TestConfig config;
    // With depth 8 and both YUY2 and the overlay switched off, the device offers only UYVY and
    // reports no capabilities. It refuses offscreen surfaces in YUY2 and even in its own palette8
    // format, and it refuses any overlay.
    config.bitsPerPixel = 8;
    config.yuy2 = false;
    config.overlay = false;
    ASSERT_TRUE(setTestConfig(config));
    auto device = Device::create();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->displayMode().bitsPerPixel, 8);
    EXPECT_EQ(device->displayMode().format, PixelFormat::palette8);
    EXPECT_EQ(device->fourCCs(), std::vector<std::uint32_t>{kFourCCUyvy});
    EXPECT_EQ(device->capabilities(), 0u);
    EXPECT_FALSE(device->createOffscreen(352, 288, PixelFormat::yuy2));
    EXPECT_FALSE(device->createOffscreen(352, 288, PixelFormat::palette8));
    EXPECT_FALSE(device->createOverlay(1024, 768, PixelFormat::uyvy));
    EXPECT_TRUE(device->createOffscreen(352, 288, PixelFormat::uyvy));

    // Resetting the configuration changes what the already created device reports, so
    // capabilities() and fourCCs() follow the current settings rather than those in force at
    // Device::create.
    resetTestConfig();
    EXPECT_EQ(device->capabilities(), kCapOverlay | kCapOverlayColorKey | kCapOverlayStretch);
    EXPECT_EQ(device->fourCCs(), (std::vector<std::uint32_t>{kFourCCYuy2, kFourCCUyvy}));
    // The FourCC packs the characters Y, U, Y, 2 with the first in the lowest byte.
    EXPECT_EQ(kFourCCYuy2, 0x32595559u);

    config = {};
    config.bitsPerPixel = 15;
    // A depth of 15 is refused by setTestConfig itself. createFails with a valid depth is
    // accepted, and then Device::create returns nothing.
    EXPECT_FALSE(setTestConfig(config));
    config.createFails = true;
    config.bitsPerPixel = 32;
    ASSERT_TRUE(setTestConfig(config));
    EXPECT_FALSE(Device::create());
}

TEST_F(Display, BadWindowsSizesAndRectanglesAreRefused) {
    auto device = Device::create();
    auto clipper = device->createClipper();
    Handle gone;
    {
        ScopedMemoryWindow w;
        gone = w.handle();
    }
    // A handle of a destroyed window and an arbitrary number are both refused and leave the
    // clipper with no window, 0. setCooperativeLevel accepts 0 but not the stale handle, and zero
    // or huge sizes yield no surface.
    EXPECT_EQ(clipper->setWindow(gone), Result::invalid);
    EXPECT_EQ(clipper->setWindow(0x1234567), Result::invalid);
    EXPECT_EQ(clipper->window(), 0u);
    EXPECT_EQ(device->setCooperativeLevel(gone), Result::invalid);
    EXPECT_EQ(device->setCooperativeLevel(0), Result::ok);
    EXPECT_FALSE(device->createOffscreen(0, 288, PixelFormat::yuy2));
    EXPECT_FALSE(device->createOffscreen(100000, 100000, PixelFormat::yuy2));

    auto primary = device->createPrimary();
    auto picture = device->createOffscreen(16, 16, PixelFormat::yuy2);
    // A primary without a clipper cannot be blitted to and answers noClipper.
    EXPECT_EQ(primary->blit(nullptr, *picture, nullptr), Result::noClipper);
    {
        ScopedMemoryWindow w;
        ASSERT_EQ(clipper->setWindow(w.handle()), Result::ok);
        primary->setClipper(clipper);
        // outside is 17 wide against a 16-wide picture, and inverted has its left edge past its
        // right. Each is refused whether used as source or destination, with an offscreen
        // destination too.
        const Rect outside{0, 0, 17, 16}, inverted{4, 0, 2, 16};
        EXPECT_EQ(primary->blit(nullptr, *picture, &outside), Result::invalid);
        EXPECT_EQ(primary->blit(&inverted, *picture, nullptr), Result::invalid);
        EXPECT_EQ(picture->blit(&outside, *picture, nullptr), Result::invalid);
        Mapping m;
        // The primary cannot be locked for direct access.
        EXPECT_EQ(primary->lock(m), Result::unsupported);
    }
    // The window closed under the clipper.
    EXPECT_EQ(primary->blit(nullptr, *picture, nullptr), Result::invalid);
    // RGB does not convert to YUV.
    auto rgb = device->createOffscreen(16, 16, PixelFormat::rgb32);
    // A YUV destination refuses an RGB source with unsupported rather than invalid.
    EXPECT_EQ(picture->blit(nullptr, *rgb, nullptr), Result::unsupported);
}

TEST_F(Display, LostSurfacesRefuseWorkUntilRestoredAndKeepTheirAddress) {
    ScopedMemoryWindow win(8, 8);
    Screen s = screenFor(win.handle());
    auto picture = s.device->createOffscreen(8, 8, PixelFormat::yuy2);
    Mapping before;
    ASSERT_EQ(picture->lock(before), Result::ok);
    // A locked surface is busy for blits and fills.
    EXPECT_EQ(s.primary->blit(nullptr, *picture, nullptr), Result::busy);
    EXPECT_EQ(picture->fill(0), Result::busy);
    ASSERT_EQ(picture->unlock(), Result::ok);
    EXPECT_EQ(picture->unlock(), Result::invalid);

    EXPECT_EQ(loseAllSurfaces(), 2) << "the primary and the picture";
    EXPECT_TRUE(picture->isLost());
    EXPECT_TRUE(s.primary->isLost());
    Mapping m;
    // While lost, lock, fill and blit all answer lost. Restoring the primary alone is not enough,
    // because the blit also checks its source.
    EXPECT_EQ(picture->lock(m), Result::lost);
    EXPECT_EQ(picture->fill(0x80108010), Result::lost);
    EXPECT_EQ(s.primary->blit(nullptr, *picture, nullptr), Result::lost);
    ASSERT_EQ(s.primary->restore(), Result::ok);
    EXPECT_EQ(s.primary->blit(nullptr, *picture, nullptr), Result::lost);  // the source still is
    ASSERT_EQ(picture->restore(), Result::ok);
    EXPECT_FALSE(picture->isLost());
    ASSERT_EQ(picture->lock(m), Result::ok);
    // Restoring keeps the buffer: the mapping has the same address and pitch as before the loss.
    EXPECT_EQ(m.data, before.data);
    EXPECT_EQ(m.pitch, before.pitch);
    ASSERT_EQ(picture->unlock(), Result::ok);
    // YUY2 black as a fill word: Y 0x10, U and V 0x80.
    ASSERT_EQ(picture->fill(0x80108010), Result::ok);
    // Painting the window white first makes the later 0 prove that the blit wrote black. 64 is the
    // 8 x 8 pixel count.
    win.window().framebuffer()->modify([](auto& p) { std::fill_n(p.data, 64, 0xFFFFFFu); });
    ASSERT_EQ(s.primary->blit(nullptr, *picture, nullptr), Result::ok);
    EXPECT_EQ(win.window().framebuffer()->pixel(7, 7), 0u);
}

TEST_F(Display, ASurfaceOverTheCallersMemoryBlitsItWhereItLiesAndGoesBackToItsOwn) {
    ScopedMemoryWindow win(4, 2);
    Screen s = screenFor(win.handle());
    const Rect whole{0, 0, 4, 2};  // the window's place on the screen
    auto picture = s.device->createOffscreen(4, 2, PixelFormat::yuy2);
    Mapping own;
    // The surface's own mapping is recorded first so the return to it can be checked, and the fill
    // then makes its own pixels black.
    ASSERT_EQ(picture->lock(own), Result::ok);
    ASSERT_EQ(picture->unlock(), Result::ok);
    ASSERT_EQ(picture->fill(0x80108010), Result::ok);  // its own pixels: black
    // Rows of 8 bytes with a pitch of 12: white, then a YUY2 pair of Y 82
    // with U 90 and V 240 (red) beside white.
    std::vector<std::uint8_t> memory = {235, 128, 235, 128, 235, 128, 235, 128, 1, 2, 3, 4,
                                        82, 90, 82, 240, 235, 128, 235, 128, 5, 6, 7, 8};
    // One 4-pixel YUY2 row needs 8 bytes. A pitch of 12 leaves four padding bytes per row, which
    // the blit must skip.
    EXPECT_EQ(picture->useMemory(memory.data(), 7), Result::invalid) << "shorter than a row";
    ASSERT_EQ(picture->useMemory(memory.data(), 12), Result::ok);
    Mapping m;
    ASSERT_EQ(picture->lock(m), Result::ok);
    // While the caller's memory is in use, lock hands out that pointer and pitch.
    EXPECT_EQ(m.data, memory.data());
    EXPECT_EQ(m.pitch, 12);
    EXPECT_EQ(picture->useMemory(nullptr, 0), Result::busy) << "locked";
    ASSERT_EQ(picture->unlock(), Result::ok);
    ASSERT_EQ(s.primary->blit(&whole, *picture, nullptr), Result::ok);
    const auto fb = win.window().framebuffer();
    // Row 0 is Y 235 with neutral chroma, so white. In row 1, pixels 0 and 1 share Y 82, U 90 and
    // V 240, and pixels 2 and 3 are white again.
    EXPECT_EQ(fb->pixel(0, 0), 0xFFFFFFu);
    EXPECT_EQ(fb->pixel(3, 0), 0xFFFFFFu);
    EXPECT_EQ(fb->pixel(0, 1), yuvToRgb(82, 90, 240));
    EXPECT_EQ(fb->pixel(2, 1), 0xFFFFFFu);
    // Given back its own memory, it shows its own black again, untouched.
    ASSERT_EQ(picture->useMemory(nullptr, 0), Result::ok);
    ASSERT_EQ(picture->lock(m), Result::ok);
    EXPECT_EQ(m.data, own.data);
    EXPECT_EQ(m.pitch, own.pitch);
    ASSERT_EQ(picture->unlock(), Result::ok);
    ASSERT_EQ(s.primary->blit(&whole, *picture, nullptr), Result::ok);
    // Row 1 pixel 0 is black again, so the surface's own buffer kept its fill while the caller's
    // memory was shown.
    EXPECT_EQ(fb->pixel(0, 1), 0u);
    // Only off-screen surfaces take the caller's memory.
    EXPECT_EQ(s.primary->useMemory(memory.data(), 12), Result::unsupported);
}

TEST_F(Display, OverlayShowsWhereTheDrawnPixelsMatchTheDestinationKey) {
    TestConfig config;
    // Depth 16 makes the key an rgb565 word, 0xF81F being full red and blue with no green. The
    // second window, at (600, 50), has no keyed pixels and shows how far the overlay reaches.
    config.bitsPerPixel = 16;
    ASSERT_TRUE(setTestConfig(config));
    ScopedMemoryWindow win(8, 4), other(8, 4);
    win.window().moveTo(100, 50);
    other.window().moveTo(600, 50);
    Screen s = screenFor(win.handle());
    // The left half of the window is magenta, the key.
    auto rgb = s.device->createOffscreen(8, 4, PixelFormat::rgb565);
    const Rect left{0, 0, 4, 4};
    ASSERT_EQ(rgb->fill(0xF81F, &left), Result::ok);
    const Rect client{100, 50, 108, 54};
    ASSERT_EQ(s.primary->blit(&client, *rgb, nullptr), Result::ok);
    // The key is set on the primary and read back unchanged, then passed to showOverlay.
    ASSERT_EQ(s.primary->setColorKey(0xF81F), Result::ok);
    EXPECT_EQ(s.primary->colorKey(), 0xF81Fu);

    // The overlay is larger than either window and is placed over the whole 1024 x 768 screen.
    auto overlay = s.device->createOverlay(1024, 768, PixelFormat::yuy2);
    ASSERT_TRUE(overlay);
    // Red in YUY2: Y 81, U 90, V 240.
    ASSERT_EQ(overlay->fill(0xF0515A51), Result::ok);
    const Rect screen{0, 0, 1024, 768};
    // With the key, only window pixels drawn in magenta show the overlay. The left half turns red,
    // while the black right half and the other window stay as drawn.
    ASSERT_EQ(overlay->showOverlay(nullptr, screen, s.primary->colorKey()), Result::ok);
    auto& fb = *win.window().framebuffer();
    const std::uint32_t red = yuvToRgb(81, 90, 240);
    EXPECT_EQ(fb.pixel(0, 0), red);
    EXPECT_EQ(fb.pixel(3, 3), red);
    EXPECT_EQ(fb.pixel(4, 0), 0u);  // black does not match the key
    EXPECT_EQ(other.window().framebuffer()->pixel(0, 0), 0u);

    // The picture follows changes of the overlay surface.
    ASSERT_EQ(overlay->fill(0x80EB80EB), Result::ok);  // white
    // Filled with 0x80EB80EB, which is Y 235 with neutral chroma, the overlay shows white at once
    // without another showOverlay.
    EXPECT_EQ(fb.pixel(0, 0), 0xFFFFFFu);
    // A held surface is not read while its holder writes it (a move meanwhile
    // shows what was there): its unlock lays the new picture on.
    {
        Mapping map;
        ASSERT_EQ(overlay->lock(map), Result::ok);
        const std::uint8_t redPair[4] = {0x51, 0x5A, 0x51, 0xF0};
        // Writes the red pair over every pitch-wide row of all 768 rows, four bytes at a time.
        for (std::size_t i = 0; i + 4 <= static_cast<std::size_t>(map.pitch) * 768; i += 4)
            std::memcpy(map.data + i, redPair, 4);
        ASSERT_EQ(overlay->showOverlay(nullptr, screen, s.primary->colorKey()), Result::ok);
        // Showing again while locked keeps the old white picture, and only the unlock puts the red
        // on screen.
        EXPECT_EQ(fb.pixel(0, 0), 0xFFFFFFu);
        ASSERT_EQ(overlay->unlock(), Result::ok);
        EXPECT_EQ(fb.pixel(0, 0), red);
        // Back to white, so the keyless checks below expect 0xFFFFFF.
        ASSERT_EQ(overlay->fill(0x80EB80EB), Result::ok);
    }
    // Without a key the overlay covers all it lies on; then it is hidden.
    ASSERT_EQ(overlay->showOverlay(nullptr, screen, std::nullopt), Result::ok);
    // Without a key, the overlay covers the black half and the other window as well.
    EXPECT_EQ(fb.pixel(4, 0), 0xFFFFFFu);
    EXPECT_EQ(other.window().framebuffer()->pixel(0, 0), 0xFFFFFFu);
    ASSERT_EQ(overlay->hideOverlay(), Result::ok);
    EXPECT_EQ(fb.pixel(4, 0), 0u);
    // Hiding brings back what the window drew: black on the right and magenta, widened to
    // 0xFF00FF, on the left.
    EXPECT_EQ(fb.pixel(0, 0), 0xFF00FFu);
    EXPECT_EQ(other.window().framebuffer()->pixel(0, 0), 0u);
    // The primary is not an overlay surface and answers unsupported.
    EXPECT_EQ(s.primary->showOverlay(nullptr, screen, std::nullopt), Result::unsupported);
}

TEST_F(Display, BlitsBetweenYuvSurfacesKeepTheSamples) {
    auto device = Device::create();
    auto from = device->createOffscreen(4, 2, PixelFormat::yuy2);
    auto to = device->createOffscreen(2, 1, PixelFormat::uyvy);
    // Source row 1 holds the pairs (Y 1, U 2, Y 3, V 4) and (Y 5, U 6, Y 7, V 8). Halving 4 x 2 to
    // 2 x 1 samples columns (2i + 1) * 4 / 4, that is 1 and 3, of row 1 * 2 / 2 = 1, giving Y 3
    // and Y 7. The destination pair takes its chroma from the pair of pixel 0's source, U 2 and V
    // 4.
    load(*from, {10, 20, 30, 40, 50, 60, 70, 80, 1, 2, 3, 4, 5, 6, 7, 8}, 8);
    // Halved both ways, each destination pixel takes the source pixel under
    // its centre: pixels 1 and 3 of row 1.
    ASSERT_EQ(to->blit(nullptr, *from, nullptr), Result::ok);
    Mapping m;
    ASSERT_EQ(to->lock(m), Result::ok);
    // UYVY: U Y0 V Y1, the pair's chroma from its even pixel.
    EXPECT_EQ(std::vector<std::uint8_t>(m.data, m.data + 4), (std::vector<std::uint8_t>{2, 3, 4, 7}));
    ASSERT_EQ(to->unlock(), Result::ok);
}

// Blits of a random picture onto a window, and overlays of one over it,
// stretched and clipped every way: each window pixel is the source pixel the
// stretch formula names, converted by yuvToRgb (or read from the RGB word),
// and nothing outside the destination changes.
TEST_F(Display, StretchedAndClippedPicturesShowTheSourcePixelsTheFormulaNames) {
    // Each case names a source rectangle in the picture and a destination in screen coordinates.
    // Cases reaching past the window test clipping.
    struct Case {
        const char* name;
        PixelFormat format;
        Rect src;  // in the 40 x 24 picture
        Rect dst;  // on the screen; the 64 x 48 window lies at (100, 200)
        bool overlay = false;
    };
    const Case cases[] = {
        {"kept size, odd edges", PixelFormat::yuy2, {3, 1, 36, 20}, {111, 203, 144, 222}},
        {"kept size, UYVY", PixelFormat::uyvy, {1, 0, 40, 24}, {101, 210, 140, 234}},
        {"enlarged, cut by the window's top left", PixelFormat::yuy2, {5, 2, 29, 17}, {90, 190, 151, 231}},
        {"shrunk, cut by the window's bottom right", PixelFormat::uyvy, {0, 0, 40, 24}, {140, 230, 171, 261}},
        {"narrower and taller", PixelFormat::yuy2, {2, 3, 39, 13}, {103, 201, 120, 247}},
        {"far shrunk", PixelFormat::uyvy, {1, 0, 40, 24}, {150, 240, 157, 243}},
        {"halved", PixelFormat::yuy2, {0, 0, 40, 24}, {110, 210, 130, 222}},
        {"halved from an odd column, cut by the window's left", PixelFormat::uyvy, {3, 2, 39, 22}, {95, 205, 113, 215}},
        {"a third, cut by the window's right", PixelFormat::yuy2, {1, 0, 37, 24}, {158, 201, 170, 209}},
        {"display format", PixelFormat::rgb32, {1, 1, 39, 23}, {99, 199, 160, 230}},
        {"overlay, enlarged and cut", PixelFormat::yuy2, {5, 2, 29, 17}, {90, 190, 151, 231}, true},
        {"overlay, shrunk", PixelFormat::uyvy, {1, 1, 40, 23}, {103, 205, 130, 226}, true},
    };
    constexpr int kWidth = 40, kHeight = 24, kWindowX = 100, kWindowY = 200;
    // A fixed seed gives the same random picture on every run, so failures repeat.
    std::mt19937 random(5);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedMemoryWindow win(64, 48);
        win.window().moveTo(kWindowX, kWindowY);
        Screen s = screenFor(win.handle());
        auto picture = c.overlay ? s.device->createOverlay(kWidth, kHeight, c.format)
                                 : s.device->createOffscreen(kWidth, kHeight, c.format);
        ASSERT_TRUE(picture);
        const std::size_t rowBytes = kWidth * static_cast<std::size_t>(bytesPerPixel(c.format));
        // bytes keeps the picture unpadded, rowBytes per row, as the reference the expectations
        // are read from. load copies it into the surface at the surface's own pitch.
        std::vector<std::uint8_t> bytes(rowBytes * kHeight);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(random));
        load(*picture, bytes, rowBytes);
        // rgb32 stores blue, green and red, then an unused byte. For YUV, pixel x belongs to the
        // pair starting at byte (x & ~1) * 2, so x = 5 reads the pair at byte 8 and takes its
        // second Y.
        auto sourcePixel = [&](int x, int y) {
            const std::uint8_t* row = bytes.data() + static_cast<std::size_t>(y) * rowBytes;
            if (c.format == PixelFormat::rgb32)
                return std::uint32_t{row[4 * x + 2]} << 16 | std::uint32_t{row[4 * x + 1]} << 8 | row[4 * x];
            const std::uint8_t* pair = row + (x & ~1) * 2;
            return c.format == PixelFormat::yuy2 ? yuvToRgb(pair[(x & 1) * 2], pair[1], pair[3])
                                                 : yuvToRgb(pair[1 + (x & 1) * 2], pair[0], pair[2]);
        };
        // Centre sampling in integers: destination pixel i maps to srcStart + floor((2i + 1) *
        // srcLen / (2 * dstLen)). In the enlarged case, source 5..29 onto screen 90..151, window
        // column 0 is screen x 100, so i = 10, and 21 * 24 / 122 = 4 gives source column 9.
        auto sourceOf = [](int i, int srcStart, int srcLen, int dstLen) {
            return srcStart + (2 * i + 1) * srcLen / (2 * dstLen);
        };
        // The overlay is shown without a key, so it is compared the same way as a blit.
        if (c.overlay) {
            ASSERT_EQ(picture->showOverlay(&c.src, c.dst, std::nullopt), Result::ok);
        } else {
            ASSERT_EQ(s.primary->blit(&c.dst, *picture, &c.src), Result::ok);
        }
        const auto shown = win.window().framebuffer()->composed();
        for (int wy = 0; wy < 48; ++wy) {
            for (int wx = 0; wx < 64; ++wx) {
                const int x = wx + kWindowX, y = wy + kWindowY;
                // Coverage is judged on the unclipped destination, so the formula keeps its
                // offsets where the window cuts the rectangle. Every other window pixel must still
                // be black.
                const bool covered = x >= c.dst.left && x < c.dst.right && y >= c.dst.top && y < c.dst.bottom;
                const std::uint32_t expected =
                    covered ? sourcePixel(sourceOf(x - c.dst.left, c.src.left, c.src.width(), c.dst.width()),
                                          sourceOf(y - c.dst.top, c.src.top, c.src.height(), c.dst.height()))
                            : 0u;
                // composed() is a snapshot of the window's pixels in rows of 64, and ASSERT ends
                // the test at the first wrong pixel.
                ASSERT_EQ(shown.pixels[static_cast<std::size_t>(wy * 64 + wx)], expected) << wx << ',' << wy;
            }
        }
    }
}
