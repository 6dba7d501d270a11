/*
 * Tests the window module. Memory windows get unique handles that the free functions look up:
 * posting, taking and waiting for messages, the client and screen rectangles, and the framebuffer.
 * Each ScopedMemoryWindow's handle stops being a window once its scope ends. Framebuffers count
 * their changes and tell a listener, and they compose into a caller's image, clipped, with an
 * optional overlay key.
 */
#include "platform/window.h"

#include <gtest/gtest.h>

#include <random>

#include <algorithm>
#include <thread>

using namespace platform::window;

TEST(Window, PostsReachTheRegisteredWindowOnly) {
    // b takes the default size, and a's client rectangle must match its 640 x 480 size.
    ScopedMemoryWindow a(640, 480), b;
    EXPECT_NE(a.handle(), b.handle());
    EXPECT_NE(a.handle(), 0u);
    EXPECT_TRUE(postMessage(a.handle(), 1178, 1, 5));
    EXPECT_TRUE(postMessage(a.handle(), 1176, 1, 6));
    // Messages come back in posting order, each with its handle, number and both parameters.
    EXPECT_EQ(a.window().takeAll(), (std::vector<Message>{{a.handle(), 1178, 1, 5}, {a.handle(), 1176, 1, 6}}));
    EXPECT_TRUE(b.window().takeAll().empty());
    EXPECT_EQ(clientRect(a.handle()), (Rect{0, 0, 640, 480}));
}

TEST(Window, UnknownAndClosedHandlesAreRefused) {
    Handle gone;
    {
        ScopedMemoryWindow w;
        gone = w.handle();
        EXPECT_TRUE(isWindow(gone));
    }
    EXPECT_FALSE(isWindow(gone));
    EXPECT_FALSE(postMessage(gone, 1, 0, 0));
    EXPECT_FALSE(clientRect(gone));
    EXPECT_FALSE(isWindow(0));
    ScopedMemoryWindow next;
    EXPECT_NE(next.handle(), gone);  // handles are not reused
}

TEST(Window, WaitForTakesAMessagePostedFromAnotherThread) {
    ScopedMemoryWindow w;
    // t is declared after w, so the jthread joins before w's handle is closed.
    std::jthread t([h = w.handle()] { postMessage(h, 2026, 3, 4); });
    // waitFor must return the message even when it is posted after the wait has begun.
    auto m = w.window().waitFor(2026);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->wParam, 3u);
    EXPECT_EQ(m->lParam, 4u);
}

TEST(Window, MemoryWindowsHaveAFramebufferAndAScreenPlace) {
    ScopedMemoryWindow w(4, 2);
    w.window().moveTo(30, 40);
    // The screen rectangle is the position plus the size: 30 + 4 = 34 and 40 + 2 = 42.
    EXPECT_EQ(clientScreenRect(w.handle()), (Rect{30, 40, 34, 42}));
    auto fb = framebuffer(w.handle());
    ASSERT_TRUE(fb);
    int heard = 0;
    fb->setChangeListener([&] { ++heard; });
    const auto before = fb->changes();
    // Index p.width * 2 - 1 = 7 is x 3, y 1 in a row 4 wide.
    fb->modify([](Framebuffer::Pixels& p) { p.data[p.width * 2 - 1] = 0x123456; });
    EXPECT_EQ(fb->pixel(3, 1), 0x123456u);
    EXPECT_EQ(fb->pixel(4, 1), 0u);  // outside
    w.window().resize(6, 3);
    EXPECT_EQ(fb->width(), 6);
    EXPECT_EQ(fb->pixel(3, 1), 0u);  // cleared
    // modify and resize each count one change and call the listener once.
    EXPECT_EQ(fb->changes(), before + 2);
    EXPECT_EQ(heard, 2);
    const auto windowsNow = windows();
    EXPECT_NE(std::find(windowsNow.begin(), windowsNow.end(), w.handle()), windowsNow.end());
}

TEST(Framebuffer, ComposingIntoAnImageGivesThePixelsOfThePartAskedFor) {
    using platform::window::Framebuffer;
    using platform::window::Rect;
    Framebuffer fb(37, 11);
    std::mt19937 random(16);
    // Drawn pixels with junk in the top byte; overlay on about half of them,
    // and about half of the drawn pixels matching the key.
    const std::pair<std::uint32_t, std::uint32_t> key{0xF8FCF8, 0xF800F8};
    fb.modify([&](Framebuffer::Pixels& p) {
        for (std::int32_t i = 0; i < p.width * p.height; ++i) {
            // Half the words are fully random. The other half clear the bits of key.first, set
            // those of key.second and put junk in the top byte.
            p.data[i] = random() % 2 ? random() : (random() & ~key.first) | key.second | 0x5A000000u;
            // Overlay words are zero on half the pixels and opaque random colours on the rest.
            p.overlay[i] = random() % 2 ? 0u : 0xFF000000u | (random() & 0xFFFFFF);
        }
    });
    struct Case {
        const char* name;
        Rect area;
        std::int32_t imageWidth, imageHeight;
        Rect expected;
    };
    const Case cases[] = {
        {"all of it", {0, 0, 37, 11}, 37, 11, {0, 0, 37, 11}},
        {"an inner part", {3, 2, 30, 9}, 37, 11, {3, 2, 30, 9}},
        {"beyond the framebuffer", {-5, -1, 60, 20}, 64, 32, {0, 0, 37, 11}},
        {"beyond a smaller image", {0, 0, 37, 11}, 20, 6, {0, 0, 20, 6}},
        {"outside", {40, 0, 50, 11}, 64, 32, {}},
    };
    for (const bool keyed : {false, true}) {
        fb.setOverlayKey(keyed ? std::optional(key) : std::nullopt);
        for (const Case& c : cases) {
            // The stride is 3 words wider than the image, so the padding words must keep
            // 0xDEADBEEF.
            const std::ptrdiff_t stride = c.imageWidth + 3;
            std::vector<std::uint32_t> image(static_cast<std::size_t>(stride * c.imageHeight), 0xDEADBEEF);
            // The result is the area clipped to both the framebuffer and the image; {-5, -1, 60,
            // 20} against 37 x 11 gives {0, 0, 37, 11}. Each written word is the pixel ORed with
            // the last argument.
            const Rect got = fb.composeInto(image.data(), stride, c.imageWidth, c.imageHeight, c.area, 0xFF000000u);
            EXPECT_EQ(got, c.expected) << c.name;
            for (std::int32_t y = 0; y < c.imageHeight; ++y)
                for (std::int32_t x = 0; x < c.imageWidth; ++x) {
                    const bool in = x >= got.left && x < got.right && y >= got.top && y < got.bottom;
                    ASSERT_EQ(image[static_cast<std::size_t>(y * stride + x)],
                              in ? fb.pixel(x, y) | 0xFF000000u : 0xDEADBEEFu)
                        << c.name << (keyed ? " keyed" : "") << " at " << x << "," << y;
                }
        }
        // composed() must give every pixel as pixel() reports it, with no top byte forced, keyed
        // or not.
        const auto whole = fb.composed();
        for (std::int32_t y = 0; y < 11; ++y)
            for (std::int32_t x = 0; x < 37; ++x) ASSERT_EQ(whole.pixels[std::size_t(y * 37 + x)], fb.pixel(x, y));
    }
}
