// The main window's side of the play windows, offscreen: the container in
// the play area, the zoom toggle, the sound buttons and the volume bar on
// the selected window (virtual sound, real library).
#include <QTest>

#include "Globals.h"
#include "LocalReplayForm.h"
#include "PlayWindow.h"
#include "fixture.h"
#include "platform/sound.h"
#include "platform/top_level_window.h"
#include "play_fixture.h"
#include "qt_main.h"

namespace {

using namespace kestrel;

struct MainWindowPlay : kestrel::test::PlayFixture {
    void SetUp() override {
        PlayFixture::SetUp();
        ::setenv("DVR_KESTREL_DIR", dir_.c_str(), 1);
        MakeChannelList(4);
        TLocalReplayForm::SetScreenSizeForTests({1024, 768});
    }
    void TearDown() override {
        ::unsetenv("DVR_KESTREL_DIR");
        PlayFixture::TearDown();
    }
    platform::sound::VirtualSound sound_;
};

TEST_F(MainWindowPlay, ContainerLiesInThePlayArea) {
    TLocalReplayForm form;
    ASSERT_NE(form.Container, nullptr);
    EXPECT_EQ(form.Container->parentWidget(), &form);
    EXPECT_EQ(form.Container->geometry(), form.PlayAreaRect);
    EXPECT_EQ(form.Container->MainHandle(), form.Registration()->handle());
    EXPECT_FALSE(form.Container->SyncMode);  // [CheckPerSecond] Check 0
    EXPECT_FALSE(form.Container->FileMode);
    form.ImgBtn_ChangeModeClick();
    EXPECT_TRUE(form.Container->FileMode);
}

TEST_F(MainWindowPlay, ContainerFollowsThePlayAreaOnResize) {
    TLocalReplayForm form;
    form.show();
    TPlayWindow* w = form.Container->Windows().AddWindow();
    form.Container->ArrangeWindows();
    form.resize(1280, 1024);
    QApplication::processEvents();
    ASSERT_EQ(form.size(), QSize(1280, 1024));
    // The play area keeps its left and top and grows with the window.
    EXPECT_EQ(form.PlayAreaRect, QRect(11, 19, 1280 - 280 + 2 - 15, 1024 - 163 - 25));
    EXPECT_EQ(form.Container->geometry(), form.PlayAreaRect);
    // The sole window fills the container again.
    EXPECT_EQ(w->geometry(), form.Container->rect());
    // A container covering the whole window (full screen) keeps doing so.
    form.Container->setGeometry(form.rect());
    form.resize(1200, 900);
    QApplication::processEvents();
    ASSERT_EQ(form.size(), QSize(1200, 900));
    EXPECT_EQ(form.Container->geometry(), form.rect());
    EXPECT_EQ(w->geometry(), form.Container->rect());
}

TEST_F(MainWindowPlay, ZoomToggle) {
    TLocalReplayForm form;
    form.show();
    QTest::mouseClick(form.ImgBtn_ImgInImg, Qt::LeftButton);
    EXPECT_TRUE(form.ZoomShown);
    EXPECT_TRUE(form.ZoomForm->isVisible());
    EXPECT_EQ(form.ZoomForm->windowTitle(), "Zoom Window");
    EXPECT_EQ(form.ZoomForm->size(), QSize(352, 288));
    QTest::mouseClick(form.ImgBtn_ImgInImg, Qt::LeftButton);
    EXPECT_FALSE(form.ZoomShown);
    EXPECT_FALSE(form.ZoomForm->isVisible());
    EXPECT_EQ(form.ZoomAreaRect->Host(), nullptr);
    EXPECT_FALSE(form.ZoomAreaRect->Visible);
}

TEST_F(MainWindowPlay, SoundButtonsAndVolumeActOnTheSelectedWindow) {
    TLocalReplayForm form;
    form.show();
    form.Container->Windows().AddWindow();  // the first, selected by default
    TPlayWindow* w = form.Container->Windows().AddWindow();
    form.Container->ArrangeWindows();
    TRecordList list;
    list.Add(SoundRecord("s.mpg", EncodeDateTime(2026, 1, 4, 10, 0, 0)));
    w->SetRecords(list);
    ASSERT_TRUE(w->OpenRecord(0));
    ASSERT_TRUE(w->Play(true, 0));
    // Nothing selected: the buttons do nothing.
    ASSERT_TRUE(form.SoundOn);
    form.ImgBtn_SoundOpenClick();
    EXPECT_TRUE(form.SoundOn);
    // A click on the window selects it; the form learns it by message.
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(10, 10));
    test::ProcessUntil([&] { return form.SelectedWindow == w; });
    ASSERT_EQ(form.SelectedWindow, w);
    ASSERT_TRUE(w->OpenSound());
    QTest::mouseClick(form.ImgBtn_SoundOpen, Qt::LeftButton);
    EXPECT_FALSE(form.SoundOn);
    EXPECT_FALSE(w->SoundOn);
    EXPECT_FALSE(form.ImgBtn_SoundOpen->isVisible());
    EXPECT_TRUE(form.ImgBtn_SoundClose->isVisible());
    form.VolumeBar->setValue(120);
    QTest::mouseClick(form.ImgBtn_SoundClose, Qt::LeftButton);
    EXPECT_TRUE(form.SoundOn);
    EXPECT_TRUE(w->SoundOn);
    EXPECT_EQ(w->Volume, 120);
    EXPECT_TRUE(form.ImgBtn_SoundOpen->isVisible());
    form.VolumeBar->setValue(77);
    EXPECT_EQ(w->Volume, 77);
    // The window's sound reached a device of the virtual back end.
    EXPECT_GT(sound_.pcmCount() + sound_.waveCount(), 0u);
    // The bar also set the wave device's volume.
    EXPECT_NE(sound_.deviceVolume(), 0xFFFFFFFFu);
}

// A click on the first window while nothing is selected yet tells the form
// too, although the container would take that window as selected anyway.
TEST_F(MainWindowPlay, AClickOnTheFirstWindowWithNothingSelectedTellsTheForm) {
    TLocalReplayForm form;
    form.show();
    TPlayWindow* w = form.Container->Windows().AddWindow();
    form.Container->Windows().AddWindow();
    form.Container->ArrangeWindows();
    TRecordList list;
    list.Add(SoundRecord("s.mpg", EncodeDateTime(2026, 1, 4, 10, 0, 0)));
    w->SetRecords(list);
    ASSERT_TRUE(w->OpenRecord(0));
    ASSERT_TRUE(w->Play(true, 0));
    ASSERT_EQ(form.Container->SelectedWindow, nullptr);
    ASSERT_EQ(form.SelectedWindow, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(10, 10));
    test::ProcessUntil([&] { return form.SelectedWindow == w; });
    ASSERT_EQ(form.SelectedWindow, w);
    form.VolumeBar->setValue(66);
    EXPECT_EQ(w->Volume, 66);
}

}  // namespace

KESTREL_QT_TEST_MAIN
