#include "platform/window.h"

#include <gtest/gtest.h>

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
