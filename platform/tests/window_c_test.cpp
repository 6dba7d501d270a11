// The C interface of windows: what a C program hands the libraries, seen
// through the platform as the libraries see it.
#include <gtest/gtest.h>

#include <vector>

#include "dvr_window.h"
#include "platform/window.h"

namespace {

namespace w = platform::window;

// Both width and height must lie in 1 to 8192; zero, negative and 8193 are each refused with
// handle 0, whichever side is wrong.
TEST(WindowC, SizesOutsideOneTo8192AreRefused) {
    for (auto [width, height] : {std::pair{0, 10}, {10, 0}, {-1, 10}, {8193, 10}, {10, 8193}}) {
        EXPECT_EQ(dvr_window_create(width, height), 0u) << width << "x" << height;
    }
    const std::uint32_t h = dvr_window_create(8192, 1);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(dvr_window_resize(h, 0, 1), -1);
    EXPECT_EQ(dvr_window_resize(h, 1, 8193), -1);
    // The two refused resizes leave the size exactly as created, so a failed resize changes
    // nothing.
    EXPECT_EQ(w::clientRect(h), (w::Rect{0, 0, 8192, 1}));
    EXPECT_EQ(dvr_window_destroy(h), 0);
}

TEST(WindowC, WhatTheLibrariesDrawIsReadBackAndCounted) {
    const std::uint32_t h = dvr_window_create(4, 2);
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(w::isWindow(h));
    EXPECT_EQ(w::clientRect(h), (w::Rect{0, 0, 4, 2}));
    // The change counter is only compared before and after, so its starting value does not matter.
    const std::uint64_t before = dvr_window_changes(h);
    auto fb = w::framebuffer(h);
    ASSERT_TRUE(fb);
    fb->modify([](w::Framebuffer::Pixels& p) {
        p.data[0] = 0x112233;
        p.data[7] = 0x445566;
        // Read back, pixel 1 is 0x00FF00: the overlay pixel replaces the drawn one, and its top
        // byte is not part of what is read.
        p.overlay[1] = 0xFF00FF00;  // an overlay without a key shows where it lies
    });
    // One modify call counts as one change, even though it wrote three pixels.
    EXPECT_EQ(dvr_window_changes(h), before + 1);
    std::vector<std::uint32_t> out(8, 0xDEADBEEF);
    ASSERT_EQ(dvr_window_read(h, out.data(), 4, 2), 0);
    EXPECT_EQ(out, (std::vector<std::uint32_t>{0x112233, 0x00FF00, 0, 0, 0, 0, 0, 0x445566}));
    // The requested size must match the window's width and height exactly; 2x4 has the same eight
    // pixels as 4x2 but is still refused.
    EXPECT_EQ(dvr_window_read(h, out.data(), 2, 4), -1);
    EXPECT_EQ(dvr_window_read(h, nullptr, 4, 2), -1);

    // A resize clears, and the reader asks for the new size.
    ASSERT_EQ(dvr_window_resize(h, 3, 3), 0);
    EXPECT_EQ(w::clientRect(h), (w::Rect{0, 0, 3, 3}));
    std::vector<std::uint32_t> small(9, 1);
    // The old 4x2 size no longer matches after the resize, so the old reader's call fails.
    EXPECT_EQ(dvr_window_read(h, out.data(), 4, 2), -1);
    ASSERT_EQ(dvr_window_read(h, small.data(), 3, 3), 0);
    // Every pixel, including those drawn before, reads as 0 after the resize, and the 1s that
    // filled the buffer are overwritten.
    EXPECT_EQ(small, std::vector<std::uint32_t>(9, 0));
    EXPECT_EQ(dvr_window_destroy(h), 0);
}

// A move places the client area on the screen, where the libraries look
// for it (a preview lays its windows out by their screen places).
TEST(WindowC, AMovePlacesTheWindowOnTheScreen) {
    const std::uint32_t h = dvr_window_create(352, 288);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(w::clientScreenRect(h), (w::Rect{0, 0, 352, 288}));
    ASSERT_EQ(dvr_window_move(h, 400, -20), 0);
    // The screen rectangle is left, top, right, bottom with right = left + width: 400 + 352 = 752
    // and -20 + 288 = 268.
    EXPECT_EQ(w::clientScreenRect(h), (w::Rect{400, -20, 752, 268}));
    EXPECT_EQ(w::clientRect(h), (w::Rect{0, 0, 352, 288}));
    // Coordinates of 65536 or -65536 are refused, and the refused moves leave the earlier place
    // untouched.
    EXPECT_EQ(dvr_window_move(h, 65536, 0), -1);
    EXPECT_EQ(dvr_window_move(h, 0, -65536), -1);
    EXPECT_EQ(w::clientScreenRect(h), (w::Rect{400, -20, 752, 268}));
    EXPECT_EQ(dvr_window_destroy(h), 0);
    EXPECT_EQ(dvr_window_move(h, 0, 0), -1);
}

TEST(WindowC, MessagesComeInOrderAndAFullQueueRefusesPosts) {
    const std::uint32_t h = dvr_window_create(8, 8);
    ASSERT_NE(h, 0u);
    std::uint32_t m = 0, wp = 0, lp = 0;
    // An empty queue gives 0, which is kept apart from the -1 given for a bad handle.
    EXPECT_EQ(dvr_window_take_message(h, &m, &wp, &lp), 0);
    for (std::uint32_t i = 0; i < 1024; ++i) ASSERT_TRUE(w::postMessage(h, 1178, i, i + 1)) << i;
    // The queue holds exactly 1024 messages; the 1025th post is refused.
    EXPECT_FALSE(w::postMessage(h, 1178, 1024, 1025));
    ASSERT_EQ(dvr_window_take_message(h, &m, &wp, &lp), 1);
    EXPECT_EQ(m, 1178u);
    EXPECT_EQ(wp, 0u);
    EXPECT_EQ(lp, 1u);
    // Taking one message frees one slot at once.
    EXPECT_TRUE(w::postMessage(h, 2026, 7, 8));  // room again
    for (std::uint32_t i = 1; i < 1024; ++i) ASSERT_EQ(dvr_window_take_message(h, &m, &wp, &lp), 1);
    // The last of the first 1024 comes out with wp 1023, so messages leave in the order they were
    // posted.
    EXPECT_EQ(wp, 1023u);
    ASSERT_EQ(dvr_window_take_message(h, &m, &wp, &lp), 1);
    EXPECT_EQ(m, 2026u);
    EXPECT_EQ(dvr_window_take_message(h, &m, &wp, &lp), 0);
    EXPECT_EQ(dvr_window_destroy(h), 0);
}

TEST(WindowC, ADestroyedOrUnknownWindowIsRefusedEverywhere) {
    const std::uint32_t h = dvr_window_create(8, 8);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(dvr_window_destroy(h), 0);
    EXPECT_FALSE(w::isWindow(h));
    EXPECT_FALSE(w::postMessage(h, 1, 2, 3));
    std::uint32_t px = 0, m = 0;
    // Handle 0 is treated like a destroyed one by every call.
    for (std::uint32_t gone : {h, 0u}) {
        EXPECT_EQ(dvr_window_destroy(gone), -1);
        EXPECT_EQ(dvr_window_resize(gone, 8, 8), -1);
        EXPECT_EQ(dvr_window_read(gone, &px, 1, 1), -1);
        EXPECT_EQ(dvr_window_take_message(gone, &m, nullptr, nullptr), -1);
        // The change count gives 0 for an unknown window rather than an error value.
        EXPECT_EQ(dvr_window_changes(gone), 0u);
    }
    // A window registered by other code is not this interface's to end.
    w::ScopedMemoryWindow other;
    // Only windows made by dvr_window_create can be destroyed here, and the refusal leaves the
    // other window registered.
    EXPECT_EQ(dvr_window_destroy(other.handle()), -1);
    EXPECT_TRUE(w::isWindow(other.handle()));
}

}  // namespace
