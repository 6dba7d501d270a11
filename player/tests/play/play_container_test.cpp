// TPlayContainer: layouts, outlines, selection, double click and zoom,
// offscreen; windows play real recordings through the real library.
#include <QImage>
#include <QTest>

#include <memory>

#include "PlaySync.h"
#include "play_fixture.h"

namespace {

using namespace kestrel;
using namespace kestrel::test;

const TDateTime kBegin = EncodeDateTime(2026, 1, 4, 10, 0, 0);

class PlayContainerTest : public PlayFixture {
protected:
    void SetUp() override {
        PlayFixture::SetUp();
        main_ = std::make_unique<platform::window::ScopedMemoryWindow>(10, 10);
        container_ = std::make_unique<TPlayContainer>(nullptr, main_->handle(), false);
        container_->resize(731, 581);
    }
    void TearDown() override {
        container_.reset();
        main_.reset();
        PlayFixture::TearDown();
    }
    void AddWindows(int n) {
        for (int i = 0; i < n; ++i) ASSERT_NE(container_->Windows().AddWindow(), nullptr);
    }
    std::vector<TLayoutArea> Cells() {
        std::vector<TLayoutArea> cells;
        for (auto* w : container_->Windows().List) cells.push_back({w->x(), w->y(), w->width(), w->height()});
        return cells;
    }
    std::vector<std::uint32_t> MainMessages() {
        std::vector<std::uint32_t> out;
        for (auto& m : main_->window().takeAll()) out.push_back(m.message);
        return out;
    }

    std::unique_ptr<platform::window::ScopedMemoryWindow> main_;
    std::unique_ptr<TPlayContainer> container_;
};

TEST_F(PlayContainerTest, WindowsTakeTheLayoutsCells) {
    const std::vector<TLayoutArea> six{{0, 0, 485, 385},     {486, 0, 242, 192},   {486, 193, 242, 192},
                                       {0, 386, 242, 192},   {243, 386, 242, 192}, {486, 386, 242, 192}};
    AddWindows(5);
    container_->ArrangeWindows();
    EXPECT_EQ(container_->AreaCount, 6);
    EXPECT_EQ(Cells(), std::vector<TLayoutArea>(six.begin(), six.begin() + 5));
    AddWindows(6);
    container_->ArrangeWindows();
    EXPECT_EQ(container_->AreaCount, 11);
    EXPECT_EQ(Cells()[1], (TLayoutArea{273, 0, 273, 216}));
    EXPECT_EQ(Cells()[10], (TLayoutArea{546, 435, 181, 144}));
    container_->Windows().FreeWindow(10);
    container_->Windows().Pack();
    container_->ArrangeWindows();
    EXPECT_EQ(Cells()[0], (TLayoutArea{0, 0, 363, 289}));
    EXPECT_EQ(Cells()[1], (TLayoutArea{364, 0, 363, 289}));
    AddWindows(3);
    container_->ArrangeWindows();
    EXPECT_EQ(container_->AreaCount, 13);
    EXPECT_EQ(Cells()[5], (TLayoutArea{182, 145, 363, 289}));
}

TEST_F(PlayContainerTest, SeventeenWindowsAreRefusedAndNothingMoves) {
    AddWindows(16);
    container_->ArrangeWindows();
    const auto before = Cells();
    AddWindows(1);
    try {
        container_->ArrangeWindows();
        FAIL() << "no error";
    } catch (const LayoutFactoryException& e) {
        EXPECT_STREQ(e.what(), "not supported layout:areaNumber=17");
    }
    EXPECT_EQ(container_->AreaCount, 16);
    auto after = Cells();
    after.pop_back();
    EXPECT_EQ(after, before);
}

TEST_F(PlayContainerTest, ANewSizeLaysTheWindowsOutAgain) {
    AddWindows(4);
    container_->ArrangeWindows();
    TPlayWindow* w1 = container_->Windows().GetWindow(1);
    QTest::mouseClick(w1, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_EQ(container_->SelectedWindow, w1);
    container_->resize(1000, 800);
    QApplication::processEvents();
    ASSERT_EQ(container_->size(), QSize(1000, 800));
    EXPECT_EQ(Cells(), (std::vector<TLayoutArea>{
                           {0, 0, 499, 399}, {500, 0, 499, 399}, {0, 400, 499, 399}, {500, 400, 499, 399}}));
    EXPECT_EQ(container_->Areas[3], (TLayoutArea{500, 400, 499, 399}));
    // The selection frame lies on the selected window's new edges.
    EXPECT_EQ(container_->FramePanels[2]->geometry(), QRect(498, 0, 1, 399));
    EXPECT_EQ(container_->FramePanels[3]->geometry(), QRect(0, 398, 499, 1));
    EXPECT_TRUE(container_->FramePanels[0]->isVisibleTo(w1));

    // More than 16 windows: a new size leaves everything as it was.
    AddWindows(12);
    container_->ArrangeWindows();
    const auto before = Cells();
    AddWindows(1);
    container_->resize(731, 581);
    QApplication::processEvents();
    auto after = Cells();
    after.pop_back();
    EXPECT_EQ(after, before);
    EXPECT_EQ(container_->AreaCount, 16);
}

TEST_F(PlayContainerTest, TheSoleWindowGoesIntoItsCellWhenOthersJoin) {
    // One window fills the container; a second one makes it a 4-cell
    // layout, in which both lie in their cells.
    AddWindows(1);
    container_->ArrangeWindows();
    TPlayWindow* w0 = container_->Windows().GetWindow(0);
    EXPECT_TRUE(w0->Maximized);
    EXPECT_EQ(w0->geometry(), container_->rect());
    AddWindows(1);
    container_->ArrangeWindows();
    EXPECT_FALSE(w0->Maximized);
    EXPECT_EQ(Cells(), (std::vector<TLayoutArea>{{0, 0, 364, 289}, {365, 0, 364, 289}}));
    // A window maximised by a double click stays so when the layout grows.
    TRecordList list;
    list.Add(Record("r.mpg", 250, kBegin, 10));
    w0->SetRecords(list);
    ASSERT_TRUE(w0->OpenRecord(0));
    ASSERT_TRUE(w0->Play(true, 0));
    QTest::mouseDClick(w0, Qt::LeftButton, {}, QPoint(20, 20));
    ASSERT_TRUE(w0->Maximized);
    AddWindows(3);
    container_->ArrangeWindows();
    EXPECT_TRUE(w0->Maximized);
    EXPECT_EQ(w0->geometry(), container_->rect());
}

TEST_F(PlayContainerTest, LowestFreeNumberAfterAFreedWindow) {
    AddWindows(3);
    container_->Windows().FreeWindow(1);
    container_->Windows().Pack();
    TPlayWindow* w = container_->Windows().AddWindow();
    EXPECT_EQ(w->WindowNo, 1);
    EXPECT_EQ(w->Port, 1);
    EXPECT_EQ(container_->Windows().NextByNumber(0), w);
    EXPECT_EQ(container_->Windows().NextByNumber(2), nullptr);
}

TEST_F(PlayContainerTest, ThreeWindowsLeaveTheFourthOutlineDrawn) {
    AddWindows(3);
    container_->ArrangeWindows();
    const QImage shot = container_->grab().toImage();
    const QColor teal(0, 128, 128);
    // The fourth cell (366, 291, 364, 289): its outline is drawn, its inside
    // is black.
    EXPECT_EQ(shot.pixelColor(365 + 100, 290), teal);
    EXPECT_EQ(shot.pixelColor(365, 290 + 100), teal);
    EXPECT_EQ(shot.pixelColor(365 + 364, 290 + 100), teal);
    EXPECT_EQ(shot.pixelColor(365 + 100, 290 + 100), QColor(Qt::black));
    // Between cells 0 and 1 the outline shows in the free pixel.
    EXPECT_EQ(shot.pixelColor(364, 100), teal);
}

TEST_F(PlayContainerTest, SelectionFrameAndDoubleClick) {
    AddWindows(4);
    container_->ArrangeWindows();
    TPlayWindow* w2 = container_->Windows().GetWindow(2);
    // The first window is taken as selected without a message: the play
    // paths that ask hand it to the main window themselves.
    MainMessages();
    EXPECT_EQ(container_->GetSelectedWindow(), container_->Windows().GetWindow(0));
    EXPECT_TRUE(MainMessages().empty());
    QTest::mouseClick(w2, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(container_->SelectedWindow, w2);
    EXPECT_EQ(MainMessages(), std::vector<std::uint32_t>{WM_WINDOWSELECTED});
    for (auto* p : container_->FramePanels) {
        EXPECT_EQ(p->parentWidget(), w2);
        EXPECT_TRUE(p->isVisibleTo(w2));
    }
    EXPECT_EQ(container_->FramePanels[2]->geometry(), QRect(w2->width() - 1, 0, 1, w2->height()));
    // The same window again: no message.
    QTest::mouseClick(w2, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_TRUE(MainMessages().empty());
    // A window that does not play keeps its place on a double click.
    const QRect cell = w2->geometry();
    QTest::mouseDClick(w2, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(w2->geometry(), cell);
    EXPECT_FALSE(w2->Maximized);
    // A right-button release asks the main window to leave full screen.
    QTest::mouseRelease(w2, Qt::RightButton, {}, QPoint(20, 20));
    EXPECT_EQ(MainMessages(), std::vector<std::uint32_t>{WM_EXITFULLSCREEN});

    // A playing window is maximised by a double click and goes back by the
    // next one, framed again.
    TRecordList list;
    list.Add(Record("r.mpg", 250, kBegin, 10));
    w2->SetRecords(list);
    ASSERT_TRUE(w2->OpenRecord(0));
    ASSERT_TRUE(w2->Play(true, 0));
    QTest::mouseDClick(w2, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_TRUE(w2->Maximized);
    EXPECT_EQ(w2->geometry(), container_->rect());
    EXPECT_TRUE(w2->HighQuality);
    EXPECT_FALSE(container_->FramePanels[0]->isVisibleTo(container_.get()));
    QTest::mouseDClick(w2, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_FALSE(w2->Maximized);
    EXPECT_EQ(w2->geometry(), cell);
    EXPECT_FALSE(w2->HighQuality);
    EXPECT_EQ(container_->FramePanels[0]->parentWidget(), w2);
}

TEST_F(PlayContainerTest, ZoomBandMapsToThePictureRegion) {
    AddWindows(1);
    container_->ArrangeWindows();
    QWidget host;
    TAreaRect band(&host);
    TZoomForm zoom;
    container_->SetZoom(&band, &zoom);
    zoom.move(900, 0);  // beside the container on the screen
    zoom.show();
    TPlayWindow* w = container_->Windows().GetWindow(0);
    ASSERT_TRUE(w->Maximized);
    w->setGeometry(0, 0, 704, 576);  // twice the picture: easy arithmetic
    TRecordList list;
    list.Add(Record("r.mpg", 250, kBegin, 10));
    w->SetRecords(list);
    ASSERT_TRUE(w->OpenRecord(0));
    ASSERT_TRUE(w->Play(true, 0));
    ASSERT_TRUE(w->Pause(true));
    ProcessUntil([&] { return w->IndexReady; });
    ASSERT_TRUE(w->SetPlayedTime(2000));  // frame 50

    // A band of 40 x 100 picture pixels is not shown.
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint(100, 100));
    EXPECT_EQ(band.Host(), w);
    EXPECT_TRUE(band.Visible);
    QTest::mouseMove(w, QPoint(180, 300));
    QMouseEvent move(QEvent::MouseMove, QPointF(180, 300), w->mapToGlobal(QPointF(180, 300)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &move);
    EXPECT_EQ(container_->ZoomRect, (ZoomRect{100, 100, 180, 300}));
    QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(180, 300));
    EXPECT_FALSE(band.Visible);
    EXPECT_EQ(zoom.Port, -1);

    // The end point stays 5 pixels inside; the region rounds to picture pixels.
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint(101, 61));
    QMouseEvent move2(QEvent::MouseMove, QPointF(900, 401), w->mapToGlobal(QPointF(900, 401)), Qt::NoButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &move2);
    EXPECT_EQ(container_->ZoomRect, (ZoomRect{101, 61, 699, 401}));
    QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(699, 401));
    EXPECT_EQ(zoom.Port, 0);
    EXPECT_EQ(zoom.Region, (ZoomRect{51, 31, 350, 201}));  // 50.5, 30.5 round up; 349.5 up; 200.5 up
    // The zoom window shows the region of frame 50's picture.
    ASSERT_TRUE(w->StepForward());  // a new picture after the region was set
    ProcessUntil([&] { return NearestFrame(zoom.framebuffer()->pixel(176, 144), 250) == 51; });
    EXPECT_EQ(NearestFrame(zoom.framebuffer()->pixel(176, 144), 250), 51)
        << std::hex << zoom.framebuffer()->pixel(176, 144) << " frame " << std::dec << w->GetCurrentFrame();
    zoom.StopZoom();
    container_->SetZoom(nullptr, nullptr);
}

}  // namespace
