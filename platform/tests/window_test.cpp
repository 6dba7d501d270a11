#include "platform/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace platform::window;

TEST(Window, PostsReachTheRegisteredWindowOnly) {
    ScopedMemoryWindow a(640, 480), b;
    EXPECT_NE(a.handle(), b.handle());
    EXPECT_NE(a.handle(), 0u);
    EXPECT_TRUE(postMessage(a.handle(), 1178, 1, 5));
    EXPECT_TRUE(postMessage(a.handle(), 1176, 1, 6));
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
    std::jthread t([h = w.handle()] { postMessage(h, 2026, 3, 4); });
    auto m = w.window().waitFor(2026);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->wParam, 3u);
    EXPECT_EQ(m->lParam, 4u);
}

TEST(Window, MemoryWindowsHaveAFramebufferAndAScreenPlace) {
    ScopedMemoryWindow w(4, 2);
    w.window().moveTo(30, 40);
    EXPECT_EQ(clientScreenRect(w.handle()), (Rect{30, 40, 34, 42}));
    auto fb = framebuffer(w.handle());
    ASSERT_TRUE(fb);
    int heard = 0;
    fb->setChangeListener([&] { ++heard; });
    const auto before = fb->changes();
    fb->modify([](Framebuffer::Pixels& p) { p.data[p.width * 2 - 1] = 0x123456; });
    EXPECT_EQ(fb->pixel(3, 1), 0x123456u);
    EXPECT_EQ(fb->pixel(4, 1), 0u);  // outside
    w.window().resize(6, 3);
    EXPECT_EQ(fb->width(), 6);
    EXPECT_EQ(fb->pixel(3, 1), 0u);  // cleared
    EXPECT_EQ(fb->changes(), before + 2);
    EXPECT_EQ(heard, 2);
    const auto windowsNow = windows();
    EXPECT_NE(std::find(windowsNow.begin(), windowsNow.end(), w.handle()), windowsNow.end());
}
