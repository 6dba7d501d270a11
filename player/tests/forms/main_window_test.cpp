// The main window offscreen: start-up effects, settings, texts, calendar
// handlers, the day's records and closing at awkward moments.
#include <QApplication>
#include <QPointer>
#include <QFileDialog>
#include <QTimer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "BurnForm.h"
#include "Globals.h"
#include "HintPause.h"
#include "LocalReplayForm.h"
#include "Snapshots.h"
#include "PlayerResources.h"
#include "Volume.h"
#include "fixture.h"
#include "platform/dialog.h"
#include "platform/sound.h"
#include "platform/text.h"
#include "platform/top_level_window.h"
#include "platform/window.h"
#include "qt_main.h"
#include "settings.h"
#include "skintools.h"

namespace {

using kestrel::test::Drives;
using kestrel::test::makeFile;
using kestrel::test::localSeconds;
namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Binary mode keeps line endings as written, so the expected file texts compare byte for byte.
void writeAll(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The program's folder, the drives (today 2026-01-15 on the test clock), the
// virtual sound device and a recorder of message boxes.
struct Player {
    Drives drives;
    kestrel::test::TempDir home;
    platform::sound::VirtualSound sound;
    std::vector<platform::dialog::MessageBox> boxes;

    // Points the program's folder at a fresh temporary directory, so Server.ini is created there,
    // and sets the channel count and screen size the form will read.
    explicit Player(int channels = 32, QSize screen = {1024, 768}) {
        ::setenv("DVR_KESTREL_DIR", home.path.c_str(), 1);
        kestrel::MakeChannelList(channels);
        TLocalReplayForm::SetScreenSizeForTests(screen);
        // Message boxes are recorded in boxes instead of being shown, so tests can check their
        // text, caption and icon.
        platform::dialog::setPresenter([this](const platform::dialog::MessageBox& b) { boxes.push_back(b); });
    }
    // Removes the presenter, whose lambda captures this object, before the vector it fills is
    // destroyed.
    ~Player() {
        platform::dialog::setPresenter({});
        ::unsetenv("DVR_KESTREL_DIR");
    }
    fs::path ini() const { return home.path / "Server.ini"; }
    // A recording of the demo's kind: CC or AC of a channel on drive C.
    void record(int channel, const char* type, int h, int mi, int s, std::time_t end, std::uint64_t size = 8192) {
        // Builds a name such as 0-0-20260115095000.MPG for channel 0, type CC, at 09:50:00; AC
        // puts 1 in the second place, and the folder uses the channel plus one, so channel 0 goes
        // under 1/CC.
        char name[64];
        std::snprintf(name, sizeof name, "%d-%d-20260115%02d%02d%02d.MPG", channel,
                      std::string(type) == "AC" ? 1 : 0, h, mi, s);
        makeFile(drives.c.path / "DVRDat" / "20260115" / std::to_string(channel + 1) / type / name, size, end);
    }
};

// With no Server.ini, building and destroying the form writes exactly these five keys, in this
// order, with CRLF line ends; WaitTime is only read and falls back to 200.
TEST(MainWindow, FirstStartWritesTheFiveKeysInOrderAndNeverTheReadOnlyOnes) {
    Player setup;
    {
        TLocalReplayForm form;
    }
    EXPECT_EQ(readAll(setup.ini()),
              "[Time]\r\nUseCreateTime=0\r\n[Timerbar]\r\nRefresh=1\r\n[Embed]\r\nUseEmbed=0\r\n"
              "[Playback]\r\nDefault Open Sound=1\r\n[CheckPerSecond]\r\nCheck=0\r\n")
        << readAll(setup.ini());
    EXPECT_EQ(kestrel::Settings().WaitTime, 200);  // no [WaitTime] value
}

TEST(MainWindow, SettingsReadersFollowTheirWriteBackRules) {
    // Each case gives a starting file, the file expected afterwards (nullptr when it must stay as
    // it was) and the values the form reads.
    struct Case {
        const char* file;      // nullptr: no file
        const char* expected;  // the file afterwards
        bool refresh, sound;
        int waitTime;
    } cases[] = {
        // 5 is not 0/1: the default goes back; 0 for the sound stays.
        {"[Timerbar]\nRefresh=5\n[Playback]\nDefault Open Sound=0\n[Time]\nUseCreateTime=1\n[Embed]\nUseEmbed=0\n"
         "[CheckPerSecond]\nCheck=1\n",
         "[Timerbar]\nRefresh=1\n[Playback]\nDefault Open Sound=0\n[Time]\nUseCreateTime=1\n[Embed]\nUseEmbed=0\n"
         "[CheckPerSecond]\nCheck=1\n",
         true, false, 200},
        // Everything in place: nothing written; WaitTime read; 7 is true for the sound.
        {"[Timerbar]\nRefresh=0\n[Playback]\nDefault Open Sound=7\n[Time]\nUseCreateTime=0\n[Embed]\nUseEmbed=0\n"
         "[CheckPerSecond]\nCheck=0\n[WaitTime]\nvalue=350\n[system]\nMainHandle=\n",
         nullptr, false, true, 350},
        // A WaitTime that is not a number counts as 200 and stays as it is.
        {"[Timerbar]\nRefresh=1\n[Playback]\nDefault Open Sound=1\n[Time]\nUseCreateTime=0\n[Embed]\nUseEmbed=0\n"
         "[CheckPerSecond]\nCheck=0\n[WaitTime]\nvalue=abc\n",
         nullptr, true, true, 200},
    };
    for (const auto& c : cases) {
        Player setup;
        if (c.file) writeAll(setup.ini(), c.file);
        // Set to -1 so that the value checked is the one this form read, not one left by a
        // previous case.
        kestrel::Settings().WaitTime = -1;
        {
            TLocalReplayForm form;
            EXPECT_EQ(kestrel::Settings().TimerbarRefresh, c.refresh);
            EXPECT_EQ(form.SoundOn, c.sound);
            EXPECT_EQ(form.ImgBtn_SoundOpen->isVisibleTo(&form), c.sound);
            EXPECT_EQ(form.ImgBtn_SoundClose->isVisibleTo(&form), !c.sound);
            EXPECT_EQ(kestrel::Settings().WaitTime, c.waitTime);
        }
        // Files are compared whole; a nullptr expected text means the starting file must be
        // unchanged.
        EXPECT_EQ(readAll(setup.ini()), c.expected ? c.expected : c.file);
    }
}

// A missing file gives false, is not created and leaves value as it was; section and key match
// without regard to case, [A] for a and b for B, and the value is trimmed of the spaces around it.
TEST(MainWindow, ReadIniStringNeverCreatesAndLeavesTheValue) {
    Player setup;
    QString value = QStringLiteral("kept");
    EXPECT_FALSE(ReadIniString(setup.ini(), "a", "b", value));
    EXPECT_FALSE(fs::exists(setup.ini()));
    EXPECT_EQ(value, "kept");
    writeAll(setup.ini(), "[A]\nb = x y \n");
    EXPECT_TRUE(ReadIniString(setup.ini(), "a", "B", value));
    EXPECT_EQ(value, "x y");
    EXPECT_FALSE(ReadIniString(setup.ini(), "a", "c", value));
    EXPECT_EQ(value, "x y");
}

TEST(MainWindow, ChannelArgumentGivesRowsItemsAndLists) {
    struct Case {
        std::vector<const char*> args;
        int channels;
    } cases[] = {
        {{"Kestrel", "16"}, 16}, {{"Kestrel", "0"}, 32},  {{"Kestrel", "-3"}, 32}, {{"Kestrel", "abc"}, 32},
        {{"Kestrel"}, 32},       {{"Kestrel", "1"}, 1},   {{"Kestrel", "99999999999"}, 32},
        {{"Kestrel", "16x"}, 32},  {{"Kestrel", "+16"}, 16}, {{"Kestrel", "+"}, 32}, {{"Kestrel", "+-3"}, 32},
    };
    // Only a whole decimal number above zero, with an optional leading plus, is taken: 16 and +16
    // give 16, while 0, -3, abc, 16x, a lone +, +-3, a value too large for int and no argument all
    // give 32.
    for (const auto& c : cases) {
        EXPECT_EQ(ChannelCountArgument(static_cast<int>(c.args.size()), c.args.data()), c.channels)
            << (c.args.size() > 1 ? c.args[1] : "(none)");
    }
    Player setup(16);
    TLocalReplayForm form;
    // With 16 channels, the hour grid has one row more than the channels and 25 columns, one more
    // than the hours in a day.
    EXPECT_EQ(form.DG_Hour->rowCount(), 17);
    EXPECT_EQ(form.DG_Hour->columnCount(), 25);
    ASSERT_EQ(form.clb_Channel->count(), 16);
    EXPECT_EQ(form.clb_Channel->item(0)->text(), QStringLiteral("通道  1"));
    EXPECT_EQ(form.clb_Channel->item(15)->text(), QStringLiteral("通道  16"));
    // Both per-channel lists are sized to the channel count.
    EXPECT_EQ(form.ChannelRecords.size(), 16u);
    EXPECT_EQ(form.ChannelChecked.size(), 16u);
}

TEST(MainWindow, StartUpShowsTodayTheTextsAndAScreenSizedWindow) {
    Player setup;
    TLocalReplayForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // The window is frameless and fills the 1024 by 768 screen from the top-left corner.
    EXPECT_TRUE(form.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(form.size(), QSize(1024, 768));
    EXPECT_EQ(form.pos(), QPoint(0, 0));
    EXPECT_EQ(form.pgc1->currentIndex(), 0);
    EXPECT_EQ(form.windowTitle(), "Kestrel");
    // The title is also published under the handle of the form's registration.
    EXPECT_EQ(platform::window::publishedTitle(form.Registration()->handle()), "Kestrel");
    // Today on the test clock.
    EXPECT_EQ(form.lb_Year->text(), "2026");
    EXPECT_EQ(form.lb_Month->text(), "1");
    EXPECT_EQ(form.lb_Day->text(), "15");
    // The labels and the calendar both start on the test clock's today, 15 January 2026.
    EXPECT_EQ(form.MyCalendar->SelectedDate(), QDate(2026, 1, 15));
    // The server box stays hidden unless the settings turn embedding on, as the server test below
    // does.
    EXPECT_FALSE(form.cbx_Server->isVisibleTo(&form));
    // Texts of the table.
    const std::pair<QString, QString> texts[] = {
        {form.lb_NormalRec->text(), QStringLiteral("普通录像  ")},
        {form.lb_AlarmRec->text(), QStringLiteral("报警录像  ")},
        {form.lb_WindowIndex->text(), QStringLiteral(" 窗口号：  ")},
        {form.lb_CurrentTime->text(), QStringLiteral("时间：  ")},
        {form.lb_Min->text(), QStringLiteral("分钟")},
        {form.lb_Year_Ex->text(), QStringLiteral("年")},
        {form.ImgBtn_SoundOpen->toolTip(), QStringLiteral("关闭声音")},
        {form.ImgBtn_Exit->toolTip(), QStringLiteral("退出程序")},
        {form.btn_ClearFile->text(), QStringLiteral("清除列表")},
        {form.lb_BeginTime->text(), QStringLiteral("开始时间  ")},
        {form.cb_concatenation->text(), QStringLiteral("连续播放同一通道内的录像")},
        {form.lv_ReplayFileList->headerItem()->text(5), QStringLiteral("长度")},
    };
    // Each pair is the text shown against the text expected.
    for (const auto& [shown, expected] : texts) EXPECT_EQ(shown, expected);
    // The calendar header's layout numbers.
    EXPECT_EQ(form.lb_Year->x(), 74);
    EXPECT_EQ(form.lb_Day_Ex->x(), 168);
    EXPECT_EQ(form.Edit_Month->x(), form.lb_Month->x());
    // Fixed design numbers, checked so that layout changes show up here.
    EXPECT_EQ(form.DG_Hour->columnWidth(0), 80);
    // Non-visual parts.
    EXPECT_FALSE(form.PlayTimer->isActive());
    EXPECT_EQ(form.PlayTimer->interval(), 500);
    EXPECT_FALSE(form.ScrollTimer->isActive());
    // The open dialog picks several existing .MPG files; the save dialog adds the MPG suffix.
    EXPECT_EQ(form.od_File->defaultSuffix(), "MPG");
    EXPECT_EQ(form.od_File->nameFilters(), QStringList{"*.MPG"});
    EXPECT_EQ(form.od_File->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(form.sd_File->defaultSuffix(), "MPG");
    EXPECT_EQ(form.ImgList_TimeBar.size(), 2u);
    // The play area follows the background picture.
    EXPECT_EQ(form.PlayAreaRect, QRect(11, 19, form.ImgBack->width() - 15, form.ImgBack->geometry().bottom() + 1 - 25));
    form.close();
}

TEST(MainWindow, PlayAreaMatchesTheDesignOnTheDesignScreen) {
    Player setup(32, {1024, 769});
    TLocalReplayForm form;
    // On a 769-row screen, the play area is the design's 731 by 581 at (11, 19).
    EXPECT_EQ(form.PlayAreaRect, QRect(11, 19, 731, 581));
    // The right bar keeps its design picture on a 769-row screen.
    EXPECT_EQ(form.ImgRightBar->pixmap().toImage().convertToFormat(QImage::Format_RGB888),
              TLocalReplayForm::DesignPicture("ImgRightBar").convertToFormat(QImage::Format_RGB888));
}

TEST(MainWindow, SkinPicturesFitTheScreen) {
    Player setup(32, {1024, 768});
    TLocalReplayForm form;
    const QImage right = form.ImgRightBar->pixmap().toImage().convertToFormat(QImage::Format_RGB888);
    const QImage design = TLocalReplayForm::DesignPicture("ImgRightBar").convertToFormat(QImage::Format_RGB888);
    // On 768 rows, the right bar picture is rebuilt at the screen's size, 1024 by 768.
    EXPECT_EQ(right.size(), QSize(1024, 768));
    // Top band as designed, bottom band the design's last 300 rows.
    EXPECT_EQ(right.copy(0, 0, 280, 314), design.copy(0, 0, 280, 314));
    // The design is one row taller, so its bottom 300 rows, starting at 469, land at 468, and the
    // middle band loses one row.
    EXPECT_EQ(right.copy(0, 468, 280, 300), design.copy(0, 469, 280, 300));
    const QImage bottom = form.ImgBottomBar->pixmap().toImage();
    EXPECT_EQ(bottom.width(), 1024);
    // The bottom bar is 1024 wide and 169 rows high.
    EXPECT_EQ(bottom.height(), 169);
}

TEST(SkinTools, PartsAreCopiedStretchedOrRepeated) {
    // A 6 x 6 picture whose every pixel is distinct.
    QImage pic(6, 6, QImage::Format_RGB888);
    // Each pixel's red and green come from x and y times 40, so every pixel is distinct and its
    // source position can be told.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) pic.setPixelColor(x, y, QColor(x * 40, y * 40, 7));
    QImage nine(10, 8, QImage::Format_RGB888);
    nine.fill(Qt::black);
    // Stretches to 10 by 8 with 2-pixel corners: the four corners are copied as they are, and the
    // edges and centre come from the middle columns and rows 2 to 3.
    SkinStretch9(nine, pic, 10, 8);
    EXPECT_EQ(nine.copy(0, 0, 2, 2), pic.copy(0, 0, 2, 2));  // corners unscaled
    EXPECT_EQ(nine.copy(8, 6, 2, 2), pic.copy(4, 4, 2, 2));
    // The top edge band comes from the picture's middle columns 2..3 of row 0.
    const QColor top = nine.pixelColor(5, 0);
    // Scaling may pick either source column, so both are accepted.
    EXPECT_TRUE(top == pic.pixelColor(2, 0) || top == pic.pixelColor(3, 0));
    const QColor centre = nine.pixelColor(5, 4);
    EXPECT_TRUE(centre == pic.pixelColor(2, 2) || centre == pic.pixelColor(3, 3) || centre == pic.pixelColor(2, 3) ||
                centre == pic.pixelColor(3, 2));

    QImage tiled(6, 11, QImage::Format_RGB888);
    tiled.fill(Qt::black);
    SkinTileVertical(tiled, pic, 6, 11, 1, 1);  // middle band rows 1..4 repeated from row 1 to 9
    // Rows 0 and 5 are the fixed top and bottom bands; rows 1 to 4 repeat as 1 to 4, then 5 to 8,
    // then one row cut to fit, leaving row 10 for the bottom band.
    EXPECT_EQ(tiled.copy(0, 0, 6, 1), pic.copy(0, 0, 6, 1));
    EXPECT_EQ(tiled.copy(0, 1, 6, 4), pic.copy(0, 1, 6, 4));
    EXPECT_EQ(tiled.copy(0, 5, 6, 4), pic.copy(0, 1, 6, 4));
    EXPECT_EQ(tiled.copy(0, 9, 6, 1), pic.copy(0, 1, 6, 1));  // the last copy cut to fit
    EXPECT_EQ(tiled.copy(0, 10, 6, 1), pic.copy(0, 5, 6, 1));

    QImage three(12, 6, QImage::Format_RGB888);
    three.fill(Qt::black);
    // The left band of 2 columns and the right band of 1 are kept; the middle columns 2 to 4 are
    // stretched over columns 2 to 10, so the ends of the stretch match source columns 2 and 4.
    SkinStretch3(three, pic, 12, 6, 2, 1);
    EXPECT_EQ(three.copy(0, 0, 2, 6), pic.copy(0, 0, 2, 6));
    EXPECT_EQ(three.copy(11, 0, 1, 6), pic.copy(5, 0, 1, 6));
    EXPECT_EQ(three.pixelColor(2, 3), pic.pixelColor(2, 3));
    EXPECT_EQ(three.pixelColor(10, 3), pic.pixelColor(4, 3));
}

TEST(Volume, HalvesAreSetAndRangeErrorsChangeNothing) {
    platform::sound::VirtualSound sound;
    // The device volume packs two 16-bit halves; the constructor reads it into Value.
    sound.setDeviceVolume(0x12345678);
    TVolume v;
    EXPECT_EQ(v.Value, 0x12345678u);
    v.SetLeft(255);
    // SetLeft(255) writes 255 times 256, 0xFF00, into the low half and keeps the high half:
    // 0x12345678 becomes 0x1234FF00, which is written to the device too.
    EXPECT_EQ(v.Value, 0x1234FF00u);
    EXPECT_EQ(sound.deviceVolume(), 0x1234FF00u);
    sound.setDeviceVolume(0x00000001);  // changed by someone else meanwhile
    v.SetRight(1);
    // SetRight reads the device again first, so the low half is the 0x0001 set meanwhile, and the
    // high half becomes 1 times 256: 0x01000001.
    EXPECT_EQ(v.Value, 0x01000001u);
    try {
        v.SetLeft(256);
        ADD_FAILURE();
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "Range error of the left channel [0 to 255].");
    }
    EXPECT_THROW(v.SetRight(-1), std::range_error);
    // Out-of-range values throw std::range_error before anything is written, so the device keeps
    // 0x01000001.
    EXPECT_EQ(sound.deviceVolume(), 0x01000001u);
}

TEST(MainWindow, ShowInfoBoxes) {
    Player setup;
    TLocalReplayForm form;
    // An empty text shows no box, with or without a caption.
    form.ShowInfo("");
    form.ShowInfo("", "caption");
    EXPECT_TRUE(setup.boxes.empty());
    form.ShowInfo("plain");
    form.ShowInfo("with caption", "提示");
    ASSERT_EQ(setup.boxes.size(), 2u);
    // Without a caption, the box takes the application name and no icon; with this caption, it
    // shows the information icon.
    EXPECT_EQ(setup.boxes[0].caption, QApplication::applicationName().toStdString());
    EXPECT_EQ(setup.boxes[0].icon, platform::dialog::Icon::none);
    EXPECT_EQ(setup.boxes[1].text, "with caption");
    EXPECT_EQ(setup.boxes[1].caption, "提示");
    EXPECT_EQ(setup.boxes[1].icon, platform::dialog::Icon::information);
}

// A top-level window of the given form name that is shown, or null.
QWidget* shownForm(const char* name) {
    // Returns the first visible top-level widget with that object name.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(name) && w->isVisible()) return w;
    return nullptr;
}

// The burn button opens the burning dialog modally on the recorders of the
// setting, and frees it once closed.
TEST(MainWindow, BurnButtonOpensTheBurningDialog) {
    Player setup;
    const fs::path disc = setup.home.path / "disc.img";
    ::setenv("DVR_RECORDERS", ("stdio:" + disc.string()).c_str(), 1);
    TLocalReplayForm form;
    // Set to 1 beforehand, so a tag of 0 afterwards shows the click reset it.
    form.ImgBtn_BurnCD->SetTag(1);
    QPointer<QWidget> seen;
    QString drive;
    bool wasModal = false;
    QTimer::singleShot(0, &form, [&] {  // runs inside the dialog's own loop
        seen = shownForm("BurnForm");
        if (!seen) return;
        wasModal = seen->isModal();
        // The dialog's first drive entry is read before closing it, to compare with the recorder
        // set above.
        if (auto* dialog = dynamic_cast<TBurnForm*>(seen.data())) drive = dialog->cbDrives->itemText(0);
        seen->close();
    });
    // Returns only once the timer above has closed the modal dialog.
    form.ImgBtn_BurnCDClick();
    ::unsetenv("DVR_RECORDERS");
    ASSERT_FALSE(drive.isEmpty()) << "the dialog was not shown";
    EXPECT_TRUE(wasModal);
    EXPECT_EQ(drive.toStdString(), "stdio:" + disc.string());
    EXPECT_EQ(form.ImgBtn_BurnCD->Tag(), 0);  // a device layer started
    EXPECT_TRUE(seen.isNull());                // freed after closing
    EXPECT_TRUE(setup.boxes.empty());
}

// The browse button disables the main window and marks it (tag 100) while
// the snapshot browser is shown modally; afterwards both are undone and the
// browser is freed.
TEST(MainWindow, BrowseButtonShowsTheSnapshotBrowserWhileTheWindowIsDisabled) {
    Player setup(4);
    TLocalReplayForm form;
    form.show();
    QPointer<QWidget> seen;
    bool shown = false, disabled = false;
    int tag = -1;
    // Fires inside the browser's modal loop, while the main window is still disabled and tagged.
    QTimer::singleShot(0, &form, [&] {
        seen = shownForm("ShowBMPForm");
        shown = seen && seen->isModal();
        disabled = !form.isEnabled();
        tag = form.property("Tag").toInt();
        if (seen) seen->close();
    });
    // Blocks until the timer closes the browser.
    form.Snapshots->ImgBtn_BrowsePicClick();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(disabled);
    EXPECT_EQ(tag, 100);
    EXPECT_TRUE(seen.isNull());  // freed after closing
    EXPECT_EQ(shownForm("ShowBMPForm"), nullptr);
    EXPECT_TRUE(form.isEnabled());
    EXPECT_EQ(form.property("Tag").toInt(), 0);
}

TEST(MainWindow, VolumeBarSetsBothHalves) {
    Player setup;
    TLocalReplayForm form;
    form.VolumeBar->setValue(16);
    // A bar value of 16 becomes 16 times 256, 0x1000, in both halves of the device volume.
    EXPECT_EQ(setup.sound.deviceVolume(), 0x10001000u);
}

TEST(MainWindow, StatusTextsOfAWindow) {
    struct Case {
        StatusOfWindow w;
        QString channel, status, frame;
        bool changed;
    } cases[] = {
        {{3, -1, 0, true, 77}, "通道号：未知", "状态：常速  ", "当前帧：77  ", true},
        {{1, 4, 2, true, 5}, "通道号：5", "状态：4 X  ", "当前帧：5  ", true},
        {{1, 0, -4, false, 5}, "通道号：1", "状态：1/16 X  ", "当前帧：0  ", true},
        {{1, 0, 9, true, 1}, "通道号：1", "状态：单帧前进  ", "当前帧：1  ", true},
        {{1, 0, -9, true, 1}, "通道号：1", "状态：单帧后退  ", "当前帧：1  ", true},
        {{1, 0, 5, true, 1}, "通道号：1", "", "当前帧：1  ", false},
    };
    // The table shows the mapping: the second field is displayed as the channel plus one, or as a
    // fixed text for -1; the third gives the speed, 2 showing 4 X and -4 showing 1/16 X, with 0, 9
    // and -9 each shown as their own text; a false fourth field shows frame 0 in place of the
    // fifth.
    for (const auto& c : cases) {
        const StatusTexts t = StatusTextsOf(c.w);
        EXPECT_EQ(t.windowIndex, QStringLiteral("  窗口号：%1  ").arg(c.w.number));
        EXPECT_EQ(t.channelNum, c.channel);
        EXPECT_EQ(t.statusChanged, c.changed);
        // A speed value such as 5 leaves the status unchanged, so its text is not compared.
        if (c.changed) EXPECT_EQ(t.status, c.status);
        EXPECT_EQ(t.currentFrame, c.frame);
    }
}

TEST(MainWindow, CloseNotifiesTheOwnerWindowOnlyForAValidHandle) {
    platform::window::ScopedMemoryWindow owner;
    // Only a MainHandle holding exactly the decimal handle of an existing window notifies it;
    // empty, non-numeric, trailing letters, zero and the number of no window send nothing.
    const std::string cases[] = {"", "abc", "12abc", "0", std::to_string(owner.handle() + 2),
                                 std::to_string(owner.handle())};
    for (const auto& handle : cases) {
        Player setup;
        writeAll(setup.ini(), "[system]\nMainHandle=" + handle + "\n");
        {
            TLocalReplayForm form;
            form.close();
            EXPECT_TRUE(form.Closed());
        }
        const auto got = owner.window().takeAll();
        if (handle == std::to_string(owner.handle())) {
            // The valid handle gets one message on closing, with the values listed.
            EXPECT_EQ(got, (std::vector<platform::window::Message>{{owner.handle(), 2026, 0, 0}}));
        } else {
            EXPECT_TRUE(got.empty()) << handle;
        }
        EXPECT_TRUE(setup.boxes.empty());
        // The [system] section stays as written at the start of the file.
        EXPECT_EQ(readAll(setup.ini()).find("[system]\nMainHandle=" + handle + "\n"), 0u);
    }
}

TEST(MainWindow, DayRecordsFollowTheTypeBoxes) {
    Player setup;
    setup.record(0, "CC", 9, 50, 0, localSeconds(2026, 1, 15, 10, 20, 0));
    setup.record(0, "AC", 11, 0, 0, localSeconds(2026, 1, 15, 11, 5, 0));
    setup.record(2, "CC", 12, 0, 0, localSeconds(2026, 1, 15, 12, 30, 0));
    setup.record(2, "CC", 13, 0, 0, localSeconds(2026, 1, 15, 13, 30, 0), 4095);  // too small to list
    TLocalReplayForm form;
    // Channel 0 lists its normal and alarm recordings; channel 2 lists one, because the 4095-byte
    // file is left out.
    EXPECT_EQ(form.ChannelRecords[0]->Count(), 2);
    EXPECT_EQ(form.ChannelRecords[1]->Count(), 0);
    EXPECT_EQ(form.ChannelRecords[2]->Count(), 1);
    form.cb_Normal->click();  // unticks: alarms only
    EXPECT_EQ(form.ChannelRecords[0]->Count(), 1);
    EXPECT_EQ(form.ChannelRecords[0]->Items[0].RecType, "AC");
    EXPECT_EQ(form.ChannelRecords[2]->Count(), 0);
    form.cb_Alarm->click();  // nothing ticked: empty lists
    EXPECT_EQ(form.ChannelRecords[0]->Count(), 0);
}

TEST(MainWindow, ServerListNamesFromTheSettingsInCodePage936) {
    Player setup;
    for (const char* server : {"srvA", "srvB"}) {
        // Each server folder holds a channel-1 normal recording; only srvB also has a channel-2
        // alarm one.
        makeFile(setup.drives.c.path / "DVRDat" / "20260115" / server / "1" / "CC" / "0-0-20260115080000.MPG", 8192,
                 localSeconds(2026, 1, 15, 8, 30, 0));
    }
    makeFile(setup.drives.c.path / "DVRDat" / "20260115" / "srvB" / "2" / "AC" / "1-1-20260115090000.MPG", 8192,
             localSeconds(2026, 1, 15, 9, 30, 0));
    // "一号服务器" in code page 936, as the recording server writes it.
    writeAll(setup.ini(), "[Embed]\nUseEmbed=1\n[server.setting.server.info-srvB]\nServerName=" +
                              platform::text::toCp936("一号服务器") + "\n[server.setting.server.info-srvA]\nServerName=\n");
    // UseEmbed=1 shows the server box; srvB's name is read from code page 936, and srvA's empty
    // name falls back to its folder name.
    TLocalReplayForm form;
    EXPECT_TRUE(form.cbx_Server->isVisibleTo(&form));
    ASSERT_EQ(form.cbx_Server->count(), 2);
    EXPECT_EQ(form.cbx_Server->itemText(0), "srvA");  // an empty name shows the folder
    EXPECT_EQ(form.cbx_Server->itemText(1), QStringLiteral("一号服务器"));
    EXPECT_EQ(form.ChannelRecords[0]->Count(), 1);  // srvA only
    EXPECT_EQ(form.ChannelRecords[1]->Count(), 0);
    form.cbx_Server->setCurrentIndex(1);
    // The change handler is called directly after choosing srvB, and searches that server's folder
    // instead.
    form.cbx_ServerChange();
    EXPECT_EQ(form.ChannelRecords[0]->Count(), 1);
    EXPECT_EQ(form.ChannelRecords[1]->Count(), 1);
    EXPECT_EQ(form.ChannelRecords[1]->Items[0].Server, "srvB");
}

TEST(MainWindow, CalendarPicksDaysAndStepsMonthsWithoutSearching) {
    Player setup;
    setup.record(0, "CC", 9, 0, 0, localSeconds(2026, 1, 15, 9, 30, 0));
    TLocalReplayForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // Today's recording is found at start-up.
    EXPECT_EQ(form.ChannelRecords[0]->Count(), 1);
    // 1 January 2026 was a Thursday: the 3rd is in row 1, column 6.
    QTest::mouseClick(form.MyCalendar, Qt::LeftButton, {}, form.MyCalendar->CellRect(6, 1).center());
    // The click selects and searches 3 January, which has no recordings, and the calendar stays
    // enabled after the search.
    EXPECT_EQ(form.SelDay, 3);
    EXPECT_EQ(form.lb_Day->text(), "3");
    EXPECT_EQ(form.ChannelRecords[0]->Count(), 0);  // another day searched
    EXPECT_TRUE(form.MyCalendar->isEnabled());

    // Stepping the month only moves the calendar display; SelMonth and the month label keep the
    // chosen day's month.
    QTest::mouseClick(form.ImgBtn_MonthNext, Qt::LeftButton);
    EXPECT_EQ(form.MyCalendar->Month(), 2);
    EXPECT_EQ(form.SelMonth, 1);  // the chosen day stays until a day is picked
    EXPECT_EQ(form.lb_Month->text(), "1");

    // The month editor opens on a click on the month: up at 12 and down at
    // 1 do nothing.
    QTest::mouseClick(form.lb_Month, Qt::LeftButton);
    EXPECT_TRUE(form.Edit_Month->isVisible());
    form.Edit_Month->setText("12");
    // The editor's up arrow at 12 leaves both the text and the calendar as they are.
    form.ud_MonthClick(true);
    EXPECT_EQ(form.Edit_Month->text(), "12");
    EXPECT_EQ(form.MyCalendar->Month(), 2);
    form.Edit_Month->setText("2");
    // Down from 2 gives 1 in the editor, the label and the calendar; another down at 1 does
    // nothing.
    form.ud_MonthClick(false);
    EXPECT_EQ(form.Edit_Month->text(), "1");
    EXPECT_EQ(form.lb_Month->text(), "1");
    EXPECT_EQ(form.MyCalendar->Month(), 1);
    form.ud_MonthClick(false);
    EXPECT_EQ(form.MyCalendar->Month(), 1);
    // The year editor.
    QTest::mouseClick(form.lb_Year, Qt::LeftButton);
    EXPECT_TRUE(form.Edit_Year->isVisible());
    // Opening the year editor hides the month editor.
    EXPECT_FALSE(form.Edit_Month->isVisible());
    form.ud_YearClick(true);
    EXPECT_EQ(form.lb_Year->text(), "2027");
    EXPECT_EQ(form.MyCalendar->Year(), 2027);
    // The year step moves the label and the calendar to 2027, but not the chosen year.
    EXPECT_EQ(form.SelYear, 2026);
    QTest::mouseClick(form.Image1, Qt::LeftButton, {}, {200, 25});  // the panel's header picture
    // A click elsewhere on the panel closes the editor.
    EXPECT_FALSE(form.Edit_Year->isVisible());
    form.close();
}

TEST(MainWindow, ModeSwitchTogglesTheTagAndThePage) {
    Player setup;
    TLocalReplayForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_EQ(form.ImgBtn_ChangeMode->Tag(), 0);
    form.tbx_PlayPos->setValue(1234);
    QTest::mouseClick(form.ImgBtn_ChangeMode, Qt::LeftButton);
    // Each click flips the tag between 0 and 1 and swaps between the file page and the time page.
    EXPECT_EQ(form.ImgBtn_ChangeMode->Tag(), 1);
    EXPECT_EQ(form.tbx_PlayPos->value(), 1234);  // only the selection is cleared
    EXPECT_EQ(form.pgc1->currentWidget(), form.tsFileMode);
    // The file list's header is shown on the file page.
    EXPECT_TRUE(form.lv_ReplayFileList->header()->isVisible());
    QTest::mouseClick(form.ImgBtn_ChangeMode, Qt::LeftButton);
    EXPECT_EQ(form.ImgBtn_ChangeMode->Tag(), 0);
    EXPECT_EQ(form.pgc1->currentWidget(), form.tsTimeControl);
    form.close();
}

TEST(MainWindow, CalendarMarksDaysWithRecordings) {
    Player setup;
    setup.record(0, "CC", 9, 0, 0, localSeconds(2026, 1, 15, 9, 30, 0));
    makeFile(setup.drives.c.path / "DVRDat" / "20260110" / "1" / "CC" / "0-0-20260110090000.MPG", 8192,
             localSeconds(2026, 1, 10, 9, 30, 0));
    TLocalReplayForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // The date listing thread hands its days over through the event loop.
    QElapsedTimer t;
    // The date listing runs on a thread and reports through the event loop, so events are pumped
    // for up to 10 seconds until it has listed.
    t.start();
    while (!form.SearchDate->Listed() && t.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(form.SearchDate->Listed());
    // Day 10 has a folder with a recording and is listed; day 11 has none.
    EXPECT_NE(form.SearchDate->IndexOfDay(10), -1);
    EXPECT_EQ(form.SearchDate->IndexOfDay(11), -1);
    // Day 10 (Saturday, row 2, column 6) is drawn in yellow, day 11 not.
    const QImage image = form.MyCalendar->grab().toImage();
    auto hasYellow = [&](QRect r) {
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Any pixel with strong red and green and weak blue counts as yellow.
                if (c.red() > 200 && c.green() > 200 && c.blue() < 80) return true;
            }
        return false;
    };
    EXPECT_TRUE(hasYellow(form.MyCalendar->CellRect(6, 2)));
    // Day 11, a Sunday, is in row 3, column 0.
    EXPECT_FALSE(hasYellow(form.MyCalendar->CellRect(0, 3)));
    form.close();
}

TEST(MainWindow, CloseDuringTheDateListingHandsNothingToTheFreedForm) {
    Player setup;
    // Twenty-eight day folders give the listing thread enough work that it may still be running
    // when the form closes.
    for (int d = 1; d <= 28; ++d)
        makeFile(setup.drives.c.path / "DVRDat" / QStringLiteral("202601%1").arg(d, 2, 10, QLatin1Char('0')).toStdString() /
                     "1" / "CC" / "0-0-20260101090000.MPG",
                 8192, localSeconds(2026, 1, 1, 9, 30, 0));
    // Five rounds, each building, showing, closing and deleting a form.
    for (int round = 0; round < 5; ++round) {
        auto* form = new TLocalReplayForm;
        QPointer<TLocalReplayForm> alive(form);
        form->setAttribute(Qt::WA_DeleteOnClose);
        form->show();
        form->close();  // deleted at the next turn of the event loop
        QApplication::processEvents();
        // Runs the deferred delete now, so the form is gone before the next processEvents.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(alive.isNull());
        // The form's end joined the listing thread: a hand-over it made is
        // queued by now, and this turn delivers it to the freed form's place.
        QApplication::processEvents();
    }
}

TEST(MainWindow, CloseDuringAWalkCompletesAfterTheWalkUnwinds) {
    Player setup;
    // Forty recordings over channels 0 to 7 and hours 1 to 5, so today's walk gives the pump
    // several turns.
    for (int i = 0; i < 40; ++i) setup.record(i % 8, "CC", 1 + i / 8, i % 60, 0, localSeconds(2026, 1, 15, 23, 0, 0));
    auto* form = new TLocalReplayForm;
    form->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<TLocalReplayForm> alive(form);
    form->show();
    int pumps = 0;
    bool closedDuringWalk = false;
    // The hook replaces the message pump; it is called during the day's walk, acts on its second
    // and third calls, and processes events on every call.
    kestrel::SetMessagePump([&] {
        ++pumps;
        if (pumps == 2 && alive) {
            // A second search while this one walks: the user is asked to wait.
            alive->RefreshDayRecords();
            ASSERT_EQ(setup.boxes.size(), 1u);
            EXPECT_EQ(setup.boxes[0].text, "正在搜索...2026-01-03\r请稍候！");
            EXPECT_EQ(setup.boxes[0].caption, "提示");
        }
        if (pumps == 3 && alive) {
            alive->close();  // the user closes the window while the day is walked
            // The close is accepted, but the form is not yet closed while the walk runs.
            closedDuringWalk = alive && !alive->Closed();
        }
        QApplication::processEvents();
    });
    // Pick another day with recordings: 3 January gets a walk of its own.
    for (int i = 0; i < 40; ++i)
        makeFile(setup.drives.c.path / "DVRDat" / "20260103" / std::to_string(i % 8 + 1) / "CC" /
                     ("0-0-202601030" + std::to_string(i % 10) + "0000.MPG"),
                 8192, localSeconds(2026, 1, 3, 23, 0, 0));
    // Clicking 3 January starts that day's walk, during which the pump hook runs.
    QTest::mouseClick(form->MyCalendar, Qt::LeftButton, {}, form->MyCalendar->CellRect(6, 1).center());
    // Unhooked so that no later pump reaches the lambda, whose captured locals end with the test.
    kestrel::SetMessagePump({});
    EXPECT_GE(pumps, 3);
    EXPECT_TRUE(closedDuringWalk);  // the close waited for the walk
    QElapsedTimer t;
    t.start();
    // Pumps events and deferred deletes for up to 10 seconds until the form closed during the walk
    // is deleted.
    while (alive && t.elapsed() < 10000) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_TRUE(alive.isNull());  // and then completed
}


// Clicks on the arrows of an up-down control, as the user makes them.
void clickArrow(QScrollBar* ud, bool up) {
    // Fills the style option from the scroll bar itself, so the style returns the same arrow
    // rectangles it paints.
    QStyleOptionSlider option;
    option.initFrom(ud);
    option.orientation = ud->orientation();
    option.minimum = ud->minimum();
    option.maximum = ud->maximum();
    option.sliderPosition = ud->sliderPosition();
    option.sliderValue = ud->value();
    option.singleStep = ud->singleStep();
    option.pageStep = ud->pageStep();
    option.upsideDown = ud->invertedAppearance();
    const QRect arrow = ud->style()->subControlRect(QStyle::CC_ScrollBar, &option,
                                                    up ? QStyle::SC_ScrollBarSubLine : QStyle::SC_ScrollBarAddLine, ud);
    // Clicks the centre of the sub-line arrow for up and of the add-line arrow for down.
    QTest::mouseClick(ud, Qt::LeftButton, {}, arrow.center());
}

TEST(MainWindow, UpDownArrowsStepOnEveryClick) {
    Player setup;
    TLocalReplayForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QTest::mouseClick(form.lb_Year, Qt::LeftButton);
    ASSERT_TRUE(form.ud_Year->isVisible());
    for (int i = 0; i < 3; ++i) clickArrow(form.ud_Year, true);
    // Three up clicks from 2026 give 2029, one step per click.
    EXPECT_EQ(form.Edit_Year->text(), "2029");
    EXPECT_EQ(form.MyCalendar->Year(), 2029);
    for (int i = 0; i < 5; ++i) clickArrow(form.ud_Year, false);
    // Five down clicks from 2029 give 2024, which is also shown in the label.
    EXPECT_EQ(form.Edit_Year->text(), "2024");
    EXPECT_EQ(form.lb_Year->text(), "2024");
    QTest::mouseClick(form.lb_Month, Qt::LeftButton);
    ASSERT_TRUE(form.ud_Month->isVisible());
    for (int i = 0; i < 3; ++i) clickArrow(form.ud_Month, true);
    // Three up clicks from January give April.
    EXPECT_EQ(form.Edit_Month->text(), "4");
    EXPECT_EQ(form.MyCalendar->Month(), 4);
    form.close();
}

TEST(MainWindow, TypeBoxesAfterAMonthStepKeepTheChosenDay) {
    Player setup;
    setup.record(0, "CC", 9, 0, 0, localSeconds(2026, 1, 15, 9, 30, 0));
    setup.record(0, "AC", 10, 0, 0, localSeconds(2026, 1, 15, 10, 30, 0));
    TLocalReplayForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    ASSERT_EQ(form.ChannelRecords[0]->Count(), 2);
    QTest::mouseClick(form.ImgBtn_MonthNext, Qt::LeftButton);
    ASSERT_EQ(form.MyCalendar->Month(), 2);
    ASSERT_EQ(form.SelMonth, 1);
    // The refresh searches the chosen day, 15 January, not the February on display, and keeps only
    // its CC recording.
    form.cb_Alarm->click();  // normal recordings only, of the chosen day
    ASSERT_EQ(form.ChannelRecords[0]->Count(), 1);
    EXPECT_EQ(form.ChannelRecords[0]->Items[0].RecType, "CC");
    form.close();
}

TEST(MainWindow, CloseStopsThePlayTimer) {
    Player setup;
    TLocalReplayForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.PlayTimer->start();
    form.close();
    // Closing stops a running play timer.
    EXPECT_FALSE(form.PlayTimer->isActive());
}


TEST(MainWindow, HintsShowAfterAPauseOf100Ms) {
    // Set before the form is built; the form then uses it as the tooltip delay of its buttons'
    // style.
    SetHintPause(100);
    Player setup;
    TLocalReplayForm form;
    EXPECT_EQ(form.ImgBtn_Play->style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay, nullptr, form.ImgBtn_Play), 100);
}


TEST(MainWindow, CalendarCirclesTodayAndTheChosenDay) {
    Player setup;
    TLocalReplayForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // 1 January 2026 was a Thursday: the 3rd lies in row 1, column 6, the
    // 15th (today) in row 3, column 4, the 20th in row 4, column 2.
    QTest::mouseClick(form.MyCalendar, Qt::LeftButton, {}, form.MyCalendar->CellRect(6, 1).center());
    ASSERT_EQ(form.SelDay, 3);
    const QImage image = form.MyCalendar->grab().toImage();
    auto count = [&](QRect r, QColor want) {
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) n += image.pixelColor(x, y) == want;
        return n;
    };
    // The plain cell colour, the chosen-day fill and the red of today's circle, matched exactly.
    const QColor cell(0x16, 0x56, 0x9E), chosen(0x14, 0x2A, 0x51), red(Qt::red);
    const QRect today = form.MyCalendar->CellRect(4, 3), third = form.MyCalendar->CellRect(6, 1),
                plain = form.MyCalendar->CellRect(2, 4);
    // Today has red circle pixels and no chosen fill; the chosen 3rd has the fill and no red; a
    // plain day has neither.
    EXPECT_GT(count(today, red), 10);
    EXPECT_EQ(count(today, chosen), 0);
    EXPECT_GT(count(third, chosen), 50);
    EXPECT_EQ(count(third, red), 0);
    EXPECT_EQ(count(plain, red) + count(plain, chosen), 0);
    EXPECT_GT(count(plain, cell), 300);
    // The header row is filled with the cell colour too.
    EXPECT_GT(count(form.MyCalendar->CellRect(0, 0), cell), 300);
    form.close();
}


TEST(MainWindow, TheSameDayNumberInAnotherMonthCanBePicked) {
    Player setup;
    makeFile(setup.drives.c.path / "DVRDat" / "20260215" / "1" / "CC" / "0-0-20260215090000.MPG", 8192,
             localSeconds(2026, 2, 15, 9, 30, 0));
    TLocalReplayForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QTest::mouseClick(form.ImgBtn_MonthNext, Qt::LeftButton);
    // The month step keeps day 15, so the display shows 15 February while SelMonth stays 1.
    ASSERT_EQ(form.MyCalendar->SelectedDate(), QDate(2026, 2, 15));
    ASSERT_EQ(form.SelMonth, 1);
    // February 2026 fills rows 1 to 4 exactly: a click below them picks nothing.
    QTest::mouseClick(form.MyCalendar, Qt::LeftButton, {}, form.MyCalendar->CellRect(0, 5).center());
    // The cell below February's last row is empty, so nothing is picked, but focus still moves to
    // the calendar panel.
    EXPECT_EQ(form.SelMonth, 1);
    EXPECT_EQ(QApplication::focusWidget(), form.pn_Calendar);  // MyCalendarMouseUp
    // 1 February 2026 was a Sunday: the 15th lies in row 3, column 0.
    QTest::mouseClick(form.MyCalendar, Qt::LeftButton, {}, form.MyCalendar->CellRect(0, 3).center());
    // The 15th of another month differs from the chosen 15 January, so the click picks and
    // searches it.
    EXPECT_EQ(form.SelMonth, 2);
    EXPECT_EQ(form.SelDay, 15);
    EXPECT_EQ(form.lb_Month->text(), "2");
    EXPECT_EQ(form.ChannelRecords[0]->Count(), 1);
    form.close();
}


TEST(MainWindow, APastDaySearchedAgainKeepsItsRecords) {
    Player setup;
    makeFile(setup.drives.c.path / "DVRDat" / "20260110" / "1" / "CC" / "0-0-20260110090000.MPG", 8192,
             localSeconds(2026, 1, 10, 9, 30, 0));
    makeFile(setup.drives.c.path / "DVRDat" / "20260110" / "1" / "AC" / "0-1-20260110100000.MPG", 8192,
             localSeconds(2026, 1, 10, 10, 30, 0));
    TLocalReplayForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // 10 January 2026: row 2, column 6.
    QTest::mouseClick(form.MyCalendar, Qt::LeftButton, {}, form.MyCalendar->CellRect(6, 2).center());
    ASSERT_EQ(form.SelDay, 10);
    // Picking 10 January finds both of its records.
    EXPECT_EQ(form.ChannelRecords[0]->Count(), 2);
    form.cb_Alarm->click();
    EXPECT_EQ(form.ChannelRecords[0]->Count(), 1);
    form.cb_Alarm->click();
    // Turning the alarm box off and on searches the past day again and brings back both records,
    // with no box shown.
    EXPECT_EQ(form.ChannelRecords[0]->Count(), 2);
    EXPECT_TRUE(setup.boxes.empty());
    form.close();
}

}  // namespace

KESTREL_QT_TEST_MAIN
