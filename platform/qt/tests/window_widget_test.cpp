/*
 * Runs WindowWidget headless on the offscreen platform. It covers messages posted from another
 * thread, repaints after drawing through the display module, partial paints against a framebuffer
 * narrower than the widget, and removal from the window table.
 */
#include "platform/window_widget.h"

#include <QApplication>
#include <QImage>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

#include "event_loop.h"
#include "platform/display.h"

using platform::qt::WindowWidget;

namespace {

// Counts its paints.
class CountingWidget : public WindowWidget {
public:
    int paints = 0;

protected:
    // Counted before the base paint, so a test can wait for the paint that a framebuffer change
    // queued.
    void paintEvent(QPaintEvent* e) override {
        ++paints;
        WindowWidget::paintEvent(e);
    }
};

}  // namespace

TEST(WindowWidget, PostedMessagesArriveOnTheGuiThreadInOrder) {
    WindowWidget w;
    w.resize(64, 48);
    w.show();
    EXPECT_TRUE(platform::window::isWindow(w.handle()));
    // The client rectangle is the widget's size at the origin.
    EXPECT_EQ(platform::window::clientRect(w.handle()), (platform::window::Rect{0, 0, 64, 48}));
    std::vector<quint32> got;
    bool onGuiThread = true;
    QObject::connect(&w, &WindowWidget::messageReceived, [&](quint32 m, quint32 wp, quint32 lp) {
        onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
        got.insert(got.end(), {m, wp, lp});
    });
    std::jthread poster([h = w.handle()] {
        platform::window::postMessage(h, 1178, 1, 2);
        platform::window::postMessage(h, 1176, 3, 4);
    });
    // Both posts are queued before the event loop runs, so the order checked is the queue's.
    poster.join();
    ASSERT_TRUE(processUntil([&] { return got.size() == 6; }));
    EXPECT_EQ(got, (std::vector<quint32>{1178, 1, 2, 1176, 3, 4}));
    EXPECT_TRUE(onGuiThread);
}

TEST(WindowWidget, RepaintsWhatIsBlittedFromAnotherThread) {
    CountingWidget w;
    w.resize(40, 30);
    w.show();
    // The resize reaches the framebuffer only through resizeEvent, so the test waits for the new
    // width and a first paint; paintsBefore then excludes that paint.
    processUntil([&] { return w.framebuffer()->width() == 40 && w.paints > 0; });
    const int paintsBefore = w.paints;
    std::jthread drawer([h = w.handle()] {
        using namespace platform::display;
        auto device = Device::create();
        auto primary = device->createPrimary();
        auto clipper = device->createClipper();
        // The clipper ties the primary surface to this window, so the blit lands in its
        // framebuffer.
        clipper->setWindow(h);
        primary->setClipper(clipper);
        auto picture = device->createOffscreen(2, 1, PixelFormat::yuy2);
        picture->fill(0xF0515A51);  // red
        const auto client = *device->clientScreenRect(h);
        // A 10×10 target at (10, 5) in client coordinates. Right and bottom are exclusive, so x
        // runs from 10 to 19 and y from 5 to 14.
        const Rect dst{client.left + 10, client.top + 5, client.left + 20, client.top + 15};
        primary->blit(&dst, *picture, nullptr);
    });
    drawer.join();
    // The change queued a repaint on the GUI thread.
    ASSERT_TRUE(processUntil([&] { return w.paints > paintsBefore; }));
    // The expected colour is the display module's own conversion of the fill, made opaque.
    const QRgb red = platform::display::yuvToRgb(81, 90, 240) | 0xFF000000u;
    const QImage shot = w.grab().toImage();
    EXPECT_EQ(shot.pixel(15, 10), red);
    // Column 9 lies just left of the target and column 20 on its exclusive right edge: both keep
    // the black of an untouched framebuffer.
    EXPECT_EQ(shot.pixel(9, 10), 0xFF000000u);
    EXPECT_EQ(shot.pixel(10, 5), red);
    EXPECT_EQ(shot.pixel(19, 14), red);
    EXPECT_EQ(shot.pixel(20, 14), 0xFF000000u);
    // The stored words are opaque too (pixel() would add the alpha byte of a
    // 32-bit RGB image itself): grabs saved or drawn elsewhere keep the picture.
    ASSERT_EQ(shot.depth(), 32);
    const auto* row = reinterpret_cast<const quint32*>(shot.constScanLine(10));
    EXPECT_EQ(row[15] >> 24, 0xFFu);
}

TEST(WindowWidget, APaintDrawsTheAreaAskedForAndBlackWhereTheFramebufferEnds) {
    WindowWidget w;
    w.resize(40, 30);
    w.show();
    processUntil([&] { return w.framebuffer()->width() == 40; });
    auto fb = w.framebuffer();
    // Every pixel its own colour; then the framebuffer lags a grown widget.
    auto colourOf = [](int x, int y) { return static_cast<std::uint32_t>(0x102030 + x * 0x010000 + y * 0x000101); };
    auto paintColours = [&] {
        fb->modify([&](platform::window::Framebuffer::Pixels& p) {
            for (int y = 0; y < p.height; ++y)
                for (int x = 0; x < p.width; ++x) p.data[y * p.width + x] = colourOf(x, y);
        });
    };
    paintColours();
    struct Case {
        const char* name;
        QRect area;
    };
    const Case cases[] = {
        {"inside", {5, 4, 12, 9}},
        {"across the framebuffer's right edge", {30, 10, 10, 5}},
        {"the whole widget", {0, 0, 40, 30}},
    };
    for (const Case& c : cases) {
        // Only the edge-crossing case, whose right is 39, shrinks the framebuffer to 35 columns;
        // the whole-widget case after it finds it already at 35.
        if (c.area.right() >= 35 && fb->width() != 35) {
            fb->resize(35, 30);  // clears
            paintColours();
        }
        QImage target(40, 30, QImage::Format_RGB32);
        target.fill(0xFF0000FFu);
        // Renders only the area, at its own position, onto a blue image, so blue outside the area
        // shows nothing else was drawn.
        w.render(&target, c.area.topLeft(), QRegion(c.area));
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) {
                // Columns 35 to 39 lie beyond the shrunk framebuffer and must come out black.
                const QRgb expected = !c.area.contains(x, y)         ? 0xFF0000FFu
                                      : x < fb->width()              ? colourOf(x, y) | 0xFF000000u
                                                                     : 0xFF000000u;
                ASSERT_EQ(target.pixel(x, y), expected) << c.name << " at " << x << "," << y;
            }
    }
}

TEST(WindowWidget, ClosedWidgetLeavesTheWindowTable) {
    platform::window::Handle h;
    {
        WindowWidget w;
        h = w.handle();
        EXPECT_TRUE(platform::window::isWindow(h));
    }
    EXPECT_FALSE(platform::window::isWindow(h));
    // The handle is gone, so a post to it fails.
    EXPECT_FALSE(platform::window::postMessage(h, 1, 0, 0));
}

int main(int argc, char** argv) {
    // Headless, also when listed at build time.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
