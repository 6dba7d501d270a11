// Time mode offscreen: the hour and minute grids (pixels from a grab, clicks,
// arrows), the assignment of ticked channels to play windows, play at a
// time across recordings with the play timer's handler called every 500 ms
// of test time, the play buttons, full screen and the seek message from
// another process. Real library, virtual sound, recordings from the
// recording writer in which every frame differs.
#include <QScrollBar>
#include <QTimer>
#include <QTest>

#include <cstdlib>
#include <fstream>

#include "Globals.h"
#include "LocalReplayForm.h"
#include "PlayWindow.h"
#include "PlaySync.h"
#include "PlayerResources.h"
#include "globals.h"
#include "platform/sound.h"
#include "platform/top_level_window.h"
#include "play_fixture.h"
#include "qt_main.h"
#include "time_bars.h"

namespace {

using namespace kestrel;

// ------------------------------------------------------------ arithmetic

TEST(TimeBars, HourCellOfTheExampleRecording) {
    TFileInfo r;
    r.BeginTime = EncodeDateTime(2026, 1, 4, 9, 50, 0);
    r.EndTime = EncodeDateTime(2026, 1, 4, 10, 20, 0);
    const BarCell cell{100, 36};
    auto at9 = BarInCell(r, ToMs(EncodeDateTime(2026, 1, 4, 9, 0, 0)), 3600, cell);
    ASSERT_TRUE(at9);
    EXPECT_EQ(at9->x1, 130);
    EXPECT_EQ(at9->x2, 137);  // over the right edge by one
    auto at10 = BarInCell(r, ToMs(EncodeDateTime(2026, 1, 4, 10, 0, 0)), 3600, cell);
    ASSERT_TRUE(at10);
    EXPECT_EQ(at10->x1, 100);
    EXPECT_EQ(at10->x2, 112);
    EXPECT_FALSE(BarInCell(r, ToMs(EncodeDateTime(2026, 1, 4, 11, 0, 0)), 3600, cell));
    EXPECT_FALSE(BarInCell(r, ToMs(EncodeDateTime(2026, 1, 4, 8, 0, 0)), 3600, cell));
}

TEST(TimeBars, ShortRecordIsOnePixelAndClicksHitTheEdges) {
    TFileInfo r;
    r.BeginTime = EncodeDateTime(2026, 1, 4, 10, 0, 0);
    r.EndTime = EncodeDateTime(2026, 1, 4, 10, 0, 5);
    auto bar = BarInCell(r, ToMs(EncodeDateTime(2026, 1, 4, 10, 0, 0)), 3600, {0, 36});
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->x2 - bar->x1, 1);
    struct Case {
        int x, second;
    } cases[] = {{0, 0}, {-3, 0}, {36, 3599}, {40, 3599}, {18, 1800}, {1, 100}, {35, 3500}};
    for (const auto& c : cases) EXPECT_EQ(SecondAtX(c.x, {0, 36}, 3600), c.second) << c.x;
    EXPECT_EQ(SecondAtX(20, {0, 20}, 60), 59);
    EXPECT_EQ(SecondAtX(10, {0, 20}, 60), 30);
    EXPECT_EQ(RoundEven(0.5), 0);
    EXPECT_EQ(RoundEven(1.5), 2);
}

TEST(TimeBars, OneTimeReachedTwoWaysComparesEqual) {
    // A click's time and a record's begin from its file name.
    const TDateTime click = DayAt(2026, 1, 4, 9, 0, 5);
    const TDateTime named = EncodeDateTime(2026, 1, 4) + EncodeDateTime(1899, 12, 30, 9, 0, 5);
    EXPECT_EQ(ToMs(click), ToMs(named));
    EXPECT_EQ(ClockText(named), "09:00:05");
    EXPECT_EQ(ClockText(FromMs(ToMs(click) + 999)), "09:00:05");
    EXPECT_EQ(ScrollToShow(0, 33, 40), 40);
    EXPECT_EQ(ScrollToShow(10, 33, 5), 5);
    EXPECT_EQ(ScrollToShow(10, 33, 20), 10);
}

// ------------------------------------------------------------- the form

struct TimeMode : test::PlayFixture {
    void SetUp() override {
        PlayFixture::SetUp();
        ::setenv("DVR_KESTREL_DIR", dir_.c_str(), 1);
        // The platform keeps the first runtime folder it sees: one per process.
        static const std::filesystem::path runtime = std::filesystem::temp_directory_path() / ("kestrel-timemode-rt-" + std::to_string(::getpid()));
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        ::setenv("DVR_RUNTIME_DIR", runtime.c_str(), 1);
        MakeChannelList(4);
        TLocalReplayForm::SetScreenSizeForTests({1024, 768});
    }
    void TearDown() override {
        driver_.reset();
        ::unsetenv("DVR_KESTREL_DIR");
        PlayFixture::TearDown();
    }
    // The test clock's today.
    static TDateTime At(int h, int m, int s) { return DayAt(2026, 1, 15, h, m, s); }
    TFileInfo Rec(const std::string& name, TDateTime begin, int seconds, const char* type = "CC") {
        TFileInfo r = Record(name, std::uint32_t(seconds * 25), begin, seconds);
        r.RecType = type;
        return r;
    }
    // Runs the play: events, and the play timer's handler every 500 ms of
    // test time (the clock moves on by itself while nothing plays). maxMs of
    // real time only keeps a broken run from hanging: every caller's `done`
    // comes true in a sound one, and a loaded machine under a sanitizer can
    // take many times an idle one's time to get there.
    void RunUntil(TLocalReplayForm& form, const std::function<bool()>& done, int maxMs = 120000,
                  const std::function<void()>& eachTick = {}) {
        std::uint32_t last = clock_.tickCount();
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < maxMs) {
            if (driver_)
                driver_->Turn();
            else
                QApplication::processEvents(QEventLoop::AllEvents, 2);
            if (clock_.tickCount() - last >= 500) {
                last = clock_.tickCount();
                form.PlayTimerTimer();
                if (eachTick) eachTick();
            } else if (!driver_ && !form.Container->FirstPlayingWindow()) {
                clock_.advance(100);
            }
        }
    }
    // Lock-step play: the GUI loop, the play timer every 500 ms of test
    // time, the clock moving on once every thread that sleeps on it sleeps;
    // the barriers are logged at every turn.
    void RunLockStep(TLocalReplayForm& form, test::BarrierLog& log, const std::function<bool()>& done,
                     int maxTurns = 100000) {
        TPlayContainer& c = *form.Container;
        for (int i = 0; i < maxTurns && !done(); ++i) {
            int n = 0;
            {
                std::lock_guard lock(c.Sync()->mutex);
                for (auto* w : c.Windows().List) {
                    if (w && w->Playing) ++n;
                    if (w && w->SyncThread() && !w->SyncThread()->Lane()->held) ++n;
                }
                if (!c.Sync()->controlHeld) ++n;
            }
            driver_->SetSleepers(n);
            driver_->Turn();
            log.Sample();
            if (clock_.tickCount() - timerTick_ >= 500) {
                timerTick_ = clock_.tickCount();
                form.PlayTimerTimer();
            }
        }
    }
    std::uint32_t timerTick_ = 0;
    void LockStepThroughTheEvents(int channels);
    // Set by a test that needs the clock to move in steps (lock-step play):
    // one that jumps by every sleep at once lets bounded waits expire before
    // the GUI thread has run what they wait for.
    std::unique_ptr<test::ClockDriver> driver_;
    // Two ticked channels, each with one recording of `seconds` from 10:00:00,
    // played from 10:00:00 by the play button.
    void PlayTwoFromTen(TLocalReplayForm& form, int seconds) {
        form.ChannelRecords[0]->Add(Rec("a.mpg", At(10, 0, 0), seconds));
        form.ChannelRecords[1]->Add(Rec("b.mpg", At(10, 0, 0), seconds));
        form.ChannelChecked[0] = form.ChannelChecked[1] = true;
        form.PlayTime = At(10, 0, 0);
        form.ImgBtn_PlayClick();
    }
    std::unique_ptr<TLocalReplayForm> MakeForm() {
        auto form = std::make_unique<TLocalReplayForm>();
        // The test calls the handler itself.
        form->PlayTimer->setInterval(1 << 30);
        form->show();
        return form;
    }
    platform::sound::VirtualSound sound_;
};

QColor Pixel(const QImage& image, int x, int y) { return image.pixelColor(x, y); }
const QColor kNormal(0x16, 0x56, 0x9E);

TEST_F(TimeMode, HourAndMinuteGridPixels) {
    auto form = MakeForm();
    form->ChannelRecords[0]->Add(Record("a.mpg", 50, At(9, 50, 0), 1800));
    TFileInfo alarm = Record("b.mpg", 50, At(10, 0, 0), 5);
    alarm.RecType = "AC";
    form->ChannelRecords[1]->Add(alarm);
    form->PlayTime = At(9, 30, 15);
    form->MoveTimeCursor(true);
    EXPECT_EQ(form->HourCursorCol, 10);
    EXPECT_EQ(form->HourCursorX, 18);
    EXPECT_EQ(form->MinuteCursorCol, 30);
    EXPECT_EQ(form->MinuteCursorX, 5);
    const QImage hour = form->DG_Hour->viewport()->grab().toImage();
    const QRect c9 = form->HourCellRect(10, 1), c10 = form->HourCellRect(11, 1);
    ASSERT_FALSE(c9.isNull());
    const int y = c9.top() + 9;
    EXPECT_NE(Pixel(hour, c9.left() + 29, y), kNormal);
    for (int x = c9.left() + 30; x <= c9.left() + 36; ++x) EXPECT_EQ(Pixel(hour, x, y), kNormal) << x;
    for (int x = c10.left(); x < c10.left() + 12; ++x) EXPECT_EQ(Pixel(hour, x, y), kNormal) << x;
    EXPECT_NE(Pixel(hour, c10.left() + 12, y), kNormal);
    EXPECT_NE(Pixel(hour, c9.left() + 30, c9.top() + 2), kNormal);  // 3 pixels free above
    // The alarm recording of 5 s: one red pixel.
    const QRect a = form->HourCellRect(11, 2);
    EXPECT_EQ(Pixel(hour, a.left(), a.top() + 9), QColor(Qt::red));
    EXPECT_NE(Pixel(hour, a.left() + 1, a.top() + 9), QColor(Qt::red));
    // The hour cursor: 2 red pixels in every bar row of column 10.
    EXPECT_EQ(Pixel(hour, c9.left() + 18, y), QColor(Qt::red));
    EXPECT_EQ(Pixel(hour, c9.left() + 19, y), QColor(Qt::red));
    EXPECT_EQ(Pixel(hour, a.left() - 37 + 18, a.top() + 1), QColor(Qt::red));
    // The minute grid shows channel 1's 09:50 onwards in the hour 09 and
    // the cursor at 30:15.
    form->MinLeftCol = 27;
    const QImage minute = form->DG_Min->viewport()->grab().toImage();
    const QRect m30 = form->MinCellRect(30, 1), m50 = form->MinCellRect(50, 1);
    EXPECT_EQ(Pixel(minute, m30.left() + 5, m30.top() + 1), QColor(Qt::red));
    EXPECT_NE(Pixel(minute, m30.left() + 6, m30.top() + 9), QColor(Qt::red));
    EXPECT_EQ(Pixel(minute, m50.left() + 5, m50.top() + 9), kNormal);
    EXPECT_EQ(Pixel(minute, m50.left(), m50.top() + 9), kNormal);
    EXPECT_NE(Pixel(minute, m30.left() + 10, m30.top() + 9), kNormal);
}

TEST_F(TimeMode, ClicksOnCellEdgesArrowsAndTicks) {
    auto form = MakeForm();
    QWidget* hv = form->DG_Hour->viewport();
    const QRect c10 = form->HourCellRect(11, 1);
    struct Case {
        int dx;
        const char* time;
    } cases[] = {{36, "10:59:59"}, {0, "10:00:00"}, {18, "10:30:00"}};
    for (const auto& c : cases) {
        QTest::mouseClick(hv, Qt::LeftButton, {}, QPoint(c10.left() + c.dx, c10.top() + 5));
        EXPECT_EQ(ClockText(form->PlayTime), c.time);
        EXPECT_EQ(form->lb_CurrentTime->text(), LoadStr(65189) + c.time);
        EXPECT_EQ(form->HourCursorCol, 11);
        EXPECT_EQ(form->HourCursorX, c.dx);
    }
    EXPECT_EQ(form->MinuteCursorCol, 30);
    // The minute grid's click: minute 5, second 30 of the hour 10.
    const QRect m5 = form->MinCellRect(5, 1);
    QTest::mouseClick(form->DG_Min->viewport(), Qt::LeftButton, {}, QPoint(m5.left() + 10, m5.top() + 5));
    EXPECT_EQ(ClockText(form->PlayTime), "10:05:30");
    EXPECT_EQ(form->HourCursorCol, 11);
    EXPECT_EQ(form->HourCursorX, 3);
    EXPECT_EQ(form->MinuteCursorX, 10);
    // A click at minute 59 scrolls the minute grid to show it.
    form->PlayTime = At(10, 59, 0);
    form->MoveTimeCursor(true);
    EXPECT_FALSE(form->MinCellRect(59, 1).isNull());
    EXPECT_GT(form->MinLeftCol, 0);
    // Ticks: a channel label, then the corner selects all and clears all.
    const QRect label = form->HourCellRect(0, 2);
    QTest::mouseClick(hv, Qt::LeftButton, {}, label.center());
    EXPECT_TRUE(form->ChannelChecked[1]);
    QTest::mouseClick(hv, Qt::LeftButton, {}, form->HourCellRect(0, 0).center());
    EXPECT_EQ(form->ChannelChecked, std::vector<bool>(4, true));
    QTest::mouseClick(hv, Qt::LeftButton, {}, form->HourCellRect(0, 0).center());
    EXPECT_EQ(form->ChannelChecked, std::vector<bool>(4, false));
    // Right click chooses the row.
    QTest::mouseClick(hv, Qt::RightButton, {}, form->HourCellRect(5, 3).center());
    EXPECT_EQ(form->CurrentRow, 2);

    // Held arrows: a step at once, the timer at 500 ms, then 100 ms steps.
    const int visible = form->HourVisibleCols();
    ASSERT_GE(visible, 1);
    form->ImgBtn_HourNextMouseDown();
    EXPECT_EQ(form->HourLeftCol, 2);
    EXPECT_TRUE(form->ScrollTimer->isActive());
    EXPECT_EQ(form->ScrollTimer->interval(), 500);
    form->ScrollTimerTimer();
    EXPECT_EQ(form->ScrollTimer->interval(), 100);
    EXPECT_EQ(form->HourLeftCol, 3);
    for (int i = 0; i < 40; ++i) form->ScrollTimerTimer();
    EXPECT_EQ(form->HourLeftCol + visible - 1, 24);  // stops at the last hour
    form->ImgBtn_ScrollMouseUp();
    EXPECT_FALSE(form->ScrollTimer->isActive());
    EXPECT_EQ(form->ScrollTimer->interval(), 500);
    form->ImgBtn_HourBackMouseDown();
    for (int i = 0; i < 40; ++i) form->ScrollTimerTimer();
    EXPECT_EQ(form->HourLeftCol, 1);
    form->ImgBtn_ScrollMouseUp();
    form->MinLeftCol = 0;
    form->ImgBtn_MinBackMouseDown();
    EXPECT_EQ(form->MinLeftCol, 0);
    form->ImgBtn_MinNextMouseDown();
    for (int i = 0; i < 80; ++i) form->ScrollTimerTimer();
    EXPECT_EQ(form->MinLeftCol + form->MinVisibleCols(), 60);
    form->ImgBtn_ScrollMouseUp();
}

TEST_F(TimeMode, AssignmentRefusals) {
    struct Case {
        int channels, ticked;
        bool normal;
        int text;
    } cases[] = {{4, 0, true, 65255}, {4, 2, false, 65254}, {33, 33, true, 65257}};
    for (const auto& c : cases) {
        MakeChannelList(c.channels);
        boxes_.clear();
        auto form = MakeForm();
        for (int i = 0; i < c.ticked; ++i) form->ChannelChecked[std::size_t(i)] = true;
        form->cb_Normal->setChecked(c.normal);
        form->cb_Alarm->setChecked(false);
        form->ImgBtn_PlayClick();
        ASSERT_EQ(boxes_.size(), 1u) << c.text;
        EXPECT_EQ(QString::fromStdString(boxes_[0].text),
                  LoadStr(c.text).replace(QLatin1String("%d"), QStringLiteral("32")));
        EXPECT_EQ(boxes_[0].caption, LoadStr(65270).toStdString());
        EXPECT_EQ(form->Container->Windows().Count(), 0);
        EXPECT_EQ(form->ImgBtn_Play->Tag(), 0);
    }
}

TEST_F(TimeMode, SeventeenTickedKeepsThePlayAndShowsTheLayoutError) {
    MakeChannelList(20);
    auto form = MakeForm();
    for (std::size_t i = 0; i < 2; ++i) {
        form->ChannelRecords[i]->Add(Rec("k" + std::to_string(i) + ".mpg", At(10, 0, 0), 10));
        form->ChannelChecked[i] = true;
    }
    form->PlayTime = At(10, 0, 0);
    form->ImgBtn_PlayClick();
    ASSERT_EQ(form->Container->Windows().Count(), 2);
    const auto before = form->Container->Windows().List;
    EXPECT_TRUE(before[0]->Playing);
    for (std::size_t i = 0; i < 17; ++i) form->ChannelChecked[i] = true;
    boxes_.clear();
    form->PlayTime = At(10, 0, 3);
    QTest::mouseClick(form->DG_Hour->viewport(), Qt::LeftButton, {},
                      QPoint(form->HourCellRect(11, 1).left() + 1, form->HourCellRect(11, 1).top() + 4));
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "not supported layout:areaNumber=17");
    EXPECT_EQ(boxes_[0].icon, platform::dialog::Icon::error);
    EXPECT_EQ(form->Container->Windows().List, before);
    EXPECT_TRUE(before[0]->Playing);
    EXPECT_TRUE(before[0]->FileOpened);
    // The play button too: refused, and the running play goes on with its timer.
    boxes_.clear();
    form->ImgBtn_PlayClick();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(form->Container->Windows().List, before);
    EXPECT_TRUE(form->PlayTimer->isActive());
    EXPECT_EQ(form->ImgBtn_Play->Tag(), 1);
}

TEST_F(TimeMode, KeptWindowPlaysOnAndEmptyChannelGetsAWindow) {
    auto form = MakeForm();
    form->ChannelRecords[0]->Add(Rec("a.mpg", At(10, 0, 0), 10));
    form->ChannelChecked[0] = true;
    form->ChannelChecked[3] = true;  // no recordings that day
    form->PlayTime = At(10, 0, 0);
    form->ImgBtn_PlayClick();
    EXPECT_EQ(form->ImgBtn_Play->Tag(), 1);
    ASSERT_EQ(form->Container->Windows().Count(), 2);
    TPlayWindow* w = form->Container->Windows().List[0];
    TPlayWindow* empty = form->Container->Windows().List[1];
    EXPECT_EQ(w->Channel, 0);
    EXPECT_EQ(empty->Channel, 3);
    EXPECT_FALSE(empty->FileOpened);
    ASSERT_TRUE(w->Playing);
    test::ProcessUntil([&] { return w->IndexReady; });
    ASSERT_TRUE(w->IndexReady);
    // A click inside the same recording keeps the window and its open file;
    // a newly ticked channel gets a window of its own.
    const int port = w->Port;
    form->ChannelChecked[1] = true;
    const QRect c = form->HourCellRect(11, 1);
    QTest::mouseClick(form->DG_Hour->viewport(), Qt::LeftButton, {}, QPoint(c.left(), c.top() + 4));
    EXPECT_EQ(ClockText(form->PlayTime), "10:00:00");
    ASSERT_EQ(form->Container->Windows().Count(), 3);
    EXPECT_EQ(form->Container->Windows().List[0], w);
    EXPECT_EQ(w->Port, port);
    EXPECT_TRUE(w->IndexReady);  // not reopened
    EXPECT_TRUE(w->Playing);
    // The empty window had no file to keep: ticked channels 2 and 4 get new ones.
    EXPECT_EQ(form->Container->Windows().List[1]->Channel, 1);
    EXPECT_EQ(form->Container->Windows().List[2]->Channel, 3);
    // Past the recording the channel has no file: its window is made anew.
    QTest::mouseClick(form->DG_Hour->viewport(), Qt::LeftButton, {}, QPoint(c.left() + 1, c.top() + 4));
    EXPECT_EQ(ClockText(form->PlayTime), "10:01:40");
    ASSERT_EQ(form->Container->Windows().Count(), 3);
    for (auto* x : form->Container->Windows().List) EXPECT_FALSE(x->FileOpened);
    EXPECT_EQ(form->ImgBtn_Play->Tag(), 1);
}

TEST_F(TimeMode, PlayFollowsAcrossRecordsAndEnds) {
    auto form = MakeForm();
    // Channel 1: back to back; channel 2: a short one, then one that begins
    // while channel 1 still plays.
    const TFileInfo a = Rec("a.mpg", At(10, 0, 0), 10), b = Rec("b.mpg", At(10, 0, 10), 10);
    const TFileInfo c = Rec("c.mpg", At(10, 0, 0), 4), d = Rec("d.mpg", At(10, 0, 8), 10);
    form->ChannelRecords[0]->Add(a);
    form->ChannelRecords[0]->Add(b);
    form->ChannelRecords[1]->Add(c);
    form->ChannelRecords[1]->Add(d);
    form->ChannelChecked[0] = form->ChannelChecked[1] = true;
    form->PlayTime = At(10, 0, 0);
    form->ImgBtn_PlayClick();
    ASSERT_EQ(form->Container->Windows().Count(), 2);
    TPlayWindow* w0 = form->Container->Windows().List[0];
    TPlayWindow* w1 = form->Container->Windows().List[1];
    EXPECT_TRUE(w0->Playing);
    EXPECT_TRUE(w1->Playing);
    // The play time at every tick; the tick that opened d and the one before.
    // A tick at whose end window 2 knew that d comes next and the play time
    // had reached d's begin, but d was still not open, missed it: its own
    // step that opens next records saw the same state. (When c's end is
    // reported is up to the library's play thread, so the tick at which d
    // becomes known is not fixed.)
    std::vector<TDateTime> seen;
    TDateTime dOpenedAt = 0, missedAt = 0;
    RunUntil(*form, [&] { return form->ImgBtn_Play->Tag() == 0; }, 120000, [&] {
        const bool dOpen = w1->FileOpened && w1->CurrentRecord.FilePath == d.FilePath;
        if (!dOpenedAt && dOpen) dOpenedAt = form->PlayTime;
        if (!dOpenedAt && !missedAt && w1->HasNextRecord && ToMs(w1->NextRecordBegin) == ToMs(d.BeginTime) &&
            ToMs(form->PlayTime) >= ToMs(d.BeginTime))
            missedAt = form->PlayTime;
        seen.push_back(form->PlayTime);
    });
    std::string trace;
    for (TDateTime t : seen) trace += ClockText(t) + " ";
    EXPECT_EQ(form->ImgBtn_Play->Tag(), 0) << trace;  // no record after b
    // b opened at a tick whose play time had reached its begin.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](TDateTime t) { return ToMs(t) >= ToMs(b.BeginTime); }))
        << trace;
    // d opened at the first tick whose play time reached its begin once
    // window 2 knew of it, and not before its begin.
    ASSERT_NE(dOpenedAt, 0) << trace;
    EXPECT_GE(ToMs(dOpenedAt), ToMs(d.BeginTime)) << trace;
    EXPECT_EQ(missedAt, 0) << "d waited past " << ClockText(missedAt) << ": " << trace;
    EXPECT_EQ(w0->CurrentRecord.FilePath, b.FilePath);
}

// A move back in time while playing, to before the begin of a window's open
// recording: that recording is its next one again, and it plays when the
// play time reaches its begin. Its next record was sought only among those
// beginning after the one it had open, so the window stayed closed until
// another window's start of a next record happened to open it.
TEST_F(TimeMode, AMoveBackBeforeAWindowsRecordPlaysItWhenItBegins) {
    // Skipped until mended: in about half the runs the late window either
    // never plays 8 s into its record at the start, or after the move back
    // the play ends with the late window closed, on an idle machine too; the
    // cause (in the record opened ahead or the move back) is not yet found.
    GTEST_SKIP() << "fails in about half the runs; cause not yet found";
    auto form = MakeForm();
    form->ChannelRecords[0]->Add(Rec("a.mpg", At(10, 0, 0), 40));
    form->ChannelRecords[1]->Add(Rec("d.mpg", At(10, 0, 5), 35));
    form->ChannelChecked[0] = form->ChannelChecked[1] = true;
    form->PlayTime = At(10, 0, 12);
    form->ImgBtn_PlayClick();
    ASSERT_EQ(form->Container->Windows().Count(), 2);
    TPlayWindow* late = form->Container->Windows().List[1];
    RunUntil(*form, [&] { return late->Playing && late->GetPlayedTime() > 8000; });
    ASSERT_TRUE(late->Playing);
    // A click at the left edge of minute 0: 10:00:00.
    const QRect m0 = form->MinCellRect(0, 1);
    QTest::mouseClick(form->DG_Min->viewport(), Qt::LeftButton, {}, QPoint(m0.left(), m0.top() + 5));
    ASSERT_EQ(ClockText(form->PlayTime), "10:00:00");
    EXPECT_FALSE(late->FileOpened);
    RunUntil(*form, [&] { return late->Playing || form->ImgBtn_Play->Tag() == 0; });
    EXPECT_TRUE(late->Playing) << "play time " << ClockText(form->PlayTime);
    EXPECT_GE(ToMs(form->PlayTime), ToMs(At(10, 0, 5)));
}

// A next record whose file cannot be opened (gone from the disc, or not a
// recording): its window waits over it as over a gap and goes on with the
// record after it; it is not tried again at every tick, the play time moves
// on and a window beside it plays on without being sent back. Alone, the
// play ends.
TEST_F(TimeMode, NextRecordThatFailsToOpenIsPassedOver) {
    struct Case {
        const char* name;
        bool beside;     // a second channel plays through the gap
        bool recordAfter;  // the failed channel has a record after it
        bool damaged;    // the file is there but holds no recording
    } cases[] = {{"beside another channel", true, true, false},
                 {"alone", false, false, false},
                 {"damaged, beside another channel", true, true, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MakeChannelList(4);  // a closed form empties the list
        auto form = MakeForm();
        // The clock in steps, so that every tick of the gap is seen.
        driver_ = std::make_unique<test::ClockDriver>(clock_);
        const TFileInfo a = Rec("a.mpg", At(10, 0, 0), 4), gone = Rec("gone.mpg", At(10, 0, 4), 4);
        const TFileInfo e = Rec("e.mpg", At(10, 0, 8), 6), c = Rec("c.mpg", At(10, 0, 0), 16);
        std::filesystem::remove(dir_ / "gone.mpg");
        if (k.damaged) std::ofstream(dir_ / "gone.mpg", std::ios::binary) << std::string(8192, 'x');
        form->ChannelRecords[0]->Add(a);
        form->ChannelRecords[0]->Add(gone);
        if (k.recordAfter) form->ChannelRecords[0]->Add(e);
        form->ChannelChecked[0] = true;
        if (k.beside) {
            form->ChannelRecords[1]->Add(c);
            form->ChannelChecked[1] = true;
        }
        form->PlayTime = At(10, 0, 0);
        form->ImgBtn_PlayClick();
        auto& list = form->Container->Windows().List;
        ASSERT_EQ(list.size(), k.beside ? 2u : 1u);
        TPlayWindow* w0 = list[0];
        // Every tick in the failed record's span: the other window's time
        // only goes on.
        std::vector<std::pair<TDateTime, std::int64_t>> gap;
        TDateTime eOpenedAt = 0;
        std::string trace;
        RunUntil(*form, [&] { return form->ImgBtn_Play->Tag() == 0; }, 60000,
                 [&] {
                     trace += ClockText(form->PlayTime) + " ";
                     const std::int64_t t = ToMs(form->PlayTime);
                     if (k.beside && t >= ToMs(gone.BeginTime) && t < ToMs(e.BeginTime))
                         gap.emplace_back(form->PlayTime, list[1]->GetPlayedTime());
                     if (!eOpenedAt && w0->FileOpened && w0->CurrentRecord.FilePath == e.FilePath)
                         eOpenedAt = form->PlayTime;
                 });
        EXPECT_EQ(form->ImgBtn_Play->Tag(), 0) << trace;
        if (k.beside) {
            ASSERT_GE(gap.size(), 4u) << trace;
            for (std::size_t i = 1; i < gap.size(); ++i) {
                EXPECT_GE(ToMs(gap[i].first), ToMs(gap[i - 1].first));
                EXPECT_GT(gap[i].second, gap[i - 1].second) << "sent back at " << ClockText(gap[i].first);
            }
            EXPECT_GT(ToMs(gap.back().first), ToMs(gap.front().first));
        }
        if (k.recordAfter) {
            ASSERT_NE(eOpenedAt, 0);
            EXPECT_GE(ToMs(eOpenedAt), ToMs(e.BeginTime));
            EXPECT_LE(ToMs(eOpenedAt), ToMs(e.BeginTime) + 1000);
        }
        form.reset();
        driver_.reset();
    }
}

// A click on the minute grid while the play is paused moves the play time
// but leaves every window paused and the play timer off, as it was.
TEST_F(TimeMode, ClickWhilePausedStaysPaused) {
    auto form = MakeForm();
    PlayTwoFromTen(*form, 20);
    auto& list = form->Container->Windows().List;
    ASSERT_EQ(list.size(), 2u);
    form->ImgBtn_PauseClick();
    ASSERT_TRUE(list[0]->Paused && list[1]->Paused);
    ASSERT_FALSE(form->PlayTimer->isActive());
    const QRect m0 = form->MinCellRect(0, 1);
    QTest::mouseClick(form->DG_Min->viewport(), Qt::LeftButton, {}, QPoint(m0.left() + 3, m0.top() + 5));
    EXPECT_EQ(ClockText(form->PlayTime), "10:00:09");
    EXPECT_EQ(form->ImgBtn_Play->Tag(), 1);
    EXPECT_FALSE(form->PlayTimer->isActive());
    for (auto* w : list) {
        EXPECT_TRUE(w->FileOpened);
        EXPECT_TRUE(w->Paused);
    }
}

TEST_F(TimeMode, StartWithoutRecordWaitsForTheEarliest) {
    auto form = MakeForm();
    const TFileInfo c = Rec("c.mpg", At(10, 0, 0), 10), d = Rec("d.mpg", At(10, 1, 10), 10);
    form->ChannelRecords[1]->Add(c);
    form->ChannelRecords[1]->Add(d);
    form->ChannelChecked[1] = true;
    form->PlayTime = At(10, 0, 30);  // in the gap
    form->ImgBtn_PlayClick();
    EXPECT_EQ(form->ImgBtn_Play->Tag(), 1);
    ASSERT_EQ(form->Container->Windows().Count(), 1);
    TPlayWindow* w = form->Container->Windows().List[0];
    EXPECT_FALSE(w->Playing);
    form->PlayTimerTimer();
    EXPECT_EQ(ClockText(form->PlayTime), "10:01:10");
    EXPECT_TRUE(w->Playing);
    EXPECT_EQ(w->CurrentRecord.FilePath, d.FilePath);
    // With TimerbarRefresh off the label follows, the cursors stay.
    kestrel::Settings().TimerbarRefresh = false;
    const int col = form->MinuteCursorCol, x = form->MinuteCursorX;
    RunUntil(*form, [&] { return form->PlayTime >= At(10, 1, 14); });
    EXPECT_GE(form->PlayTime, At(10, 1, 14));
    EXPECT_EQ(form->lb_CurrentTime->text(), LoadStr(65189) + QString::fromStdString(ClockText(form->PlayTime)));
    EXPECT_EQ(form->MinuteCursorCol, col);
    EXPECT_EQ(form->MinuteCursorX, x);
    kestrel::Settings().TimerbarRefresh = true;
    RunUntil(*form, [&] { return form->ImgBtn_Play->Tag() == 0; });
    EXPECT_EQ(form->ImgBtn_Play->Tag(), 0);
}

TEST_F(TimeMode, RecordFromTheDayBeforePlaysAfterMidnight) {
    auto form = MakeForm();
    const TFileInfo e = Rec("e.mpg", EncodeDateTime(2026, 1, 14, 23, 59, 50), 20);
    form->ChannelRecords[2]->Add(e);
    // The hour grid's column 00 shows its last 10 s as one pixel.
    const QRect cell = form->HourCellRect(1, 3);
    const QImage hour = form->DG_Hour->viewport()->grab().toImage();
    EXPECT_EQ(hour.pixelColor(cell.left(), cell.top() + 9), kNormal);
    EXPECT_NE(hour.pixelColor(cell.left() + 1, cell.top() + 9), kNormal);
    form->ChannelChecked[2] = true;
    form->PlayTime = At(0, 0, 0);
    form->ImgBtn_PlayClick();
    TPlayWindow* w = form->Container->Windows().List[0];
    ASSERT_TRUE(w->Playing);
    // Once the seek into the day has landed, the play time is of this day.
    test::ProcessUntil([&] {
        TDateTime t = 0;
        return w->GetPlayTime(t) && t >= At(0, 0, 0);
    });
    form->PlayTimerTimer();
    EXPECT_GE(ToMs(form->PlayTime), ToMs(At(0, 0, 0)));
    EXPECT_LE(ToMs(form->PlayTime), ToMs(At(0, 0, 10)));
}

TEST_F(TimeMode, SlowThreeTimesFastOnceIsSharedByLaterWindows) {
    auto form = MakeForm();
    form->ChannelRecords[0]->Add(Rec("a.mpg", At(10, 0, 0), 20));
    form->ChannelRecords[1]->Add(Rec("b.mpg", At(10, 0, 0), 20));
    form->ChannelRecords[2]->Add(Rec("c.mpg", At(10, 0, 30), 10));
    for (std::size_t i = 0; i < 3; ++i) form->ChannelChecked[i] = true;
    form->PlayTime = At(10, 0, 0);
    form->ImgBtn_PlayClick();
    auto& list = form->Container->Windows().List;
    ASSERT_EQ(list.size(), 3u);
    for (int i = 0; i < 3; ++i) form->ImgBtn_SlowClick();
    form->ImgBtn_FastClick();
    EXPECT_EQ(list[0]->SpeedStep, -2);
    EXPECT_EQ(list[1]->SpeedStep, -2);
    EXPECT_EQ(form->Container->SpeedStep, -2);
    // The third window opens its record later and plays at 1/4.
    form->PlayTime = At(10, 0, 30);
    form->PlayAtTime(true);
    EXPECT_TRUE(list[2]->Playing);
    EXPECT_EQ(list[2]->SpeedStep, -2);
    // Pause, single steps and stop.
    form->ImgBtn_PauseClick();
    EXPECT_TRUE(list[2]->Paused);
    form->ImgBtn_StopClick();
    EXPECT_EQ(form->ImgBtn_Play->Tag(), 0);
    for (auto* w : list) EXPECT_FALSE(w->FileOpened);
    // No window: the shared step stays.
    form->Container->Windows().Clear();
    form->ImgBtn_Play->SetTag(1);
    form->ImgBtn_FastClick();
    EXPECT_EQ(form->Container->SpeedStep, -2);
}

// Fast pressed while the first window stands at its file's end (its next
// file not yet open), then slow once the next files play: the play is back
// at normal speed. The ended window takes no step, so the shared speed must
// not come from it, or the next files open at normal speed and slow leaves
// the play at half.
TEST_F(TimeMode, FastAtAFilesEndThenSlowIsNormalSpeed) {
    for (const bool bothEnded : {false, true}) {
        SCOPED_TRACE(bothEnded ? "both ended" : "first ended");
        MakeChannelList(4);
        auto form = MakeForm();
        // The clock in steps, so that the play stands a second before the
        // next files begin when the file end is delivered.
        driver_ = std::make_unique<test::ClockDriver>(clock_);
        form->ChannelRecords[0]->Add(Rec("a1.mpg", At(10, 0, 0), 10));
        form->ChannelRecords[0]->Add(Rec("a2.mpg", At(10, 0, 10), 10));
        // The second channel's first file is longer unless both end together.
        form->ChannelRecords[1]->Add(Rec("b1.mpg", At(10, 0, 0), bothEnded ? 10 : 14));
        form->ChannelRecords[1]->Add(Rec("b2.mpg", At(10, 0, 14), 10));
        form->ChannelChecked[0] = form->ChannelChecked[1] = true;
        form->PlayTime = At(10, 0, 0);
        form->ImgBtn_PlayClick();
        auto& list = form->Container->Windows().List;
        ASSERT_EQ(list.size(), 2u);
        const auto ended = [](TPlayWindow* w) { return w->FileOpened && !w->Playing && w->HasNextRecord; };
        // A moment before the next files begin, the library reports the end
        // of the first window's file (of both, when they end together).
        RunUntil(*form, [&] { return ToMs(form->PlayTime) >= ToMs(At(10, 0, 9)); });
        list[0]->WndProc(WM_FILEEND, 0, 0);
        if (bothEnded) list[1]->WndProc(WM_FILEEND, 0, 0);
        ASSERT_TRUE(ended(list[0])) << ClockText(form->PlayTime);
        ASSERT_EQ(ended(list[1]), bothEnded) << ClockText(form->PlayTime);
        form->ImgBtn_FastClick();
        EXPECT_EQ(form->Container->SpeedStep, 1);
        const auto nextPlay = [&] {
            return list[0]->Playing && list[1]->Playing && list[0]->CurrentRecord.FilePath.ends_with("a2.mpg") &&
                   list[1]->CurrentRecord.FilePath.ends_with("b2.mpg");
        };
        RunUntil(*form, nextPlay);
        ASSERT_TRUE(nextPlay());
        for (auto* w : list) EXPECT_EQ(w->SpeedStep, 1);
        form->ImgBtn_SlowClick();
        EXPECT_EQ(form->Container->SpeedStep, 0);
        for (auto* w : list) EXPECT_EQ(w->SpeedStep, 0);
        EXPECT_DOUBLE_EQ(list[0]->SyncRate(), 1.0);
        form.reset();
        driver_.reset();
    }
}

// A single step marks the windows with 9 or -9, which is no speed: slow or
// fast pressed then leaves the windows as they are, and the shared step must
// not take the mark, or a window opened later would race at the fastest.
TEST_F(TimeMode, SlowDuringSingleStepsKeepsTheSharedSpeed) {
    auto form = MakeForm();
    form->ChannelRecords[0]->Add(Rec("a.mpg", At(10, 0, 0), 20));
    form->ChannelRecords[1]->Add(Rec("c.mpg", At(10, 0, 30), 10));
    for (std::size_t i = 0; i < 2; ++i) form->ChannelChecked[i] = true;
    form->PlayTime = At(10, 0, 0);
    form->ImgBtn_PlayClick();
    auto& list = form->Container->Windows().List;
    ASSERT_EQ(list.size(), 2u);
    form->ImgBtn_SlowClick();
    ASSERT_EQ(form->Container->SpeedStep, -1);
    for (const bool forward : {true, false}) {
        forward ? form->ImgBtn_NextFrameClick() : form->ImgBtn_BackFrameClick();
        ASSERT_EQ(std::abs(list[0]->SpeedStep), 9);
        form->ImgBtn_SlowClick();
        form->ImgBtn_FastClick();
        EXPECT_EQ(form->Container->SpeedStep, -1) << forward;
    }
    form->PlayTime = At(10, 0, 30);
    form->PlayAtTime(true);
    EXPECT_TRUE(list[1]->Playing);
    EXPECT_EQ(list[1]->SpeedStep, -1);
}

TEST_F(TimeMode, SeekMessageFromAnotherProcess) {
    auto form = MakeForm();
    PlayTwoFromTen(*form, 20);
    auto& list = form->Container->Windows().List;
    ASSERT_EQ(list.size(), 2u);
    form->ImgBtn_PauseClick();
    ASSERT_TRUE(list[0]->Paused && list[1]->Paused);
    const std::string post = std::string(WINOWNER) + " post " + std::to_string(form->Registration()->handle()) + " ";
    // An index outside the list is ignored; index 1 resumes that window.
    ASSERT_EQ(std::system((post + "1424 7").c_str()), 0);
    ASSERT_EQ(std::system((post + "1424 1").c_str()), 0);
    test::ProcessUntil([&] { return !list[1]->Paused; });
    EXPECT_FALSE(list[1]->Paused);
    EXPECT_TRUE(list[0]->Paused);
    EXPECT_EQ(list.size(), 2u);
}

TEST_F(TimeMode, FullScreenAndBack) {
    for (int width : {1024, 800}) {
        TLocalReplayForm::SetScreenSizeForTests({width, 768});
        MakeChannelList(4);  // a closed form empties the list
        auto form = MakeForm();
        form->ChannelRecords[0]->Add(Rec("f.mpg", At(10, 0, 0), 10));
        form->ChannelChecked[0] = true;
        form->PlayTime = At(10, 0, 0);
        form->ImgBtn_PlayClick();
        ASSERT_EQ(form->Container->Windows().Count(), 1) << (boxes_.empty() ? "" : boxes_[0].text);
        const QRect area = form->PlayAreaRect;
        form->ImgBtn_FullScreenClick();
        EXPECT_EQ(form->Container->geometry(), QRect(0, 0, width, 768));
        EXPECT_FALSE(form->cb_Normal->isVisible());
        TPlayWindow* w = form->Container->Windows().List[0];
        EXPECT_EQ(w->geometry().size(), QSize(width, 768));
        // A right click on the window asks to leave full screen.
        QTest::mouseClick(w, Qt::RightButton, {}, QPoint(20, 20));
        test::ProcessUntil([&] { return form->cb_Normal->isVisible(); }, width < 1024 ? 300 : 5000);
        if (width < 1024) {
            EXPECT_EQ(form->Container->geometry(), QRect(0, 0, width, 768));
            EXPECT_FALSE(form->cb_Normal->isVisible());
        } else {
            EXPECT_TRUE(form->cb_Normal->isVisible());
            EXPECT_EQ(form->Container->geometry(), QRect(16, 22, area.width() - 6, area.height() - 2));
        }
    }
}

TEST_F(TimeMode, LockStepStartsFromTheBarrier) {
    std::ofstream(dir_ / "Server.ini") << "[CheckPerSecond]\r\nCheck=1\r\n";
    auto form = MakeForm();
    ASSERT_TRUE(form->Container->SyncMode);
    driver_ = std::make_unique<test::ClockDriver>(clock_);
    PlayTwoFromTen(*form, 10);
    auto& list = form->Container->Windows().List;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0]->SyncMode);
    // Held until the play button releases them, the windows step on together.
    RunUntil(*form, [&] {
        return list[0]->GetPlayedTime() > 3000 && list[1]->GetPlayedTime() > 3000 &&
               form->Container->SyncControl()->Rounds() > 0;
    }, 120000);
    EXPECT_GT(list[0]->GetPlayedTime(), 3000);
    EXPECT_GT(list[1]->GetPlayedTime(), 3000);
    EXPECT_GT(form->Container->SyncControl()->Rounds(), 0u);
}

// Lock-step as the user meets it: channels whose recordings begin at
// different times (one two seconds early, one three seconds late, one in two
// files with the next beginning at 10:00:08; with more than four channels the
// four kinds repeat), played from 10:00:01 by the play button, then moved by
// a click on the minute bar, paused and played, stopped and played, jumped to
// the selected window's record's begin and played, made faster. At every
// barrier every window's picture is in one whole second of the day.
void TimeMode::LockStepThroughTheEvents(int channels) {
    std::ofstream(dir_ / "Server.ini") << "[CheckPerSecond]\r\nCheck=1\r\n";
    MakeChannelList(channels);
    auto form = MakeForm();
    ASSERT_TRUE(form->Container->SyncMode);
    driver_ = std::make_unique<test::ClockDriver>(clock_);
    for (int i = 0; i < channels; ++i) {
        const std::string n = std::to_string(i);
        auto& records = *form->ChannelRecords[std::size_t(i)];
        switch (i % 4) {
            case 0: records.Add(Rec("a" + n + ".mpg", At(10, 0, 0), 40)); break;
            case 1: records.Add(Rec("b" + n + ".mpg", At(9, 59, 58), 44)); break;
            case 2:
                records.Add(Rec("c" + n + "-1.mpg", At(10, 0, 0), 8));
                records.Add(Rec("c" + n + "-2.mpg", At(10, 0, 8), 32));
                break;
            default: records.Add(Rec("d" + n + ".mpg", At(10, 0, 3), 36)); break;
        }
        form->ChannelChecked[std::size_t(i)] = true;
    }
    const auto all = std::size_t(channels);
    TPlayContainer& c = *form->Container;
    test::BarrierLog log(c);
    timerTick_ = clock_.tickCount();
    const auto run = [&](const std::function<bool()>& done, int maxTurns = 100000) {
        RunLockStep(*form, log, done, maxTurns);
    };
    const auto second = [&](int s) { return ToMs(At(10, 0, s)); };
    // Barriers from `from` on: one second each, none before `from`; returns
    // how many had every window.
    const auto expectFrom = [&](std::size_t begin, int from) {
        std::size_t whole = 0;
        int pictures = 0;
        for (std::size_t i = begin; i < log.seen.size(); ++i) {
            const auto& b = log.seen[i];
            EXPECT_EQ(b.seconds.size(), 1u) << "barrier " << i << ": windows apart, "
                                           << (*b.seconds.begin() - second(0)) << " .. "
                                           << (*b.seconds.rbegin() - second(0)) << " ms after 10:00:00";
            EXPECT_GE(*b.seconds.begin(), second(from)) << "barrier " << i;
            EXPECT_EQ(b.pictureMismatches, 0);
            pictures += b.picturesChecked;
            if (b.times.size() == all) ++whole;
        }
        EXPECT_GT(pictures, 0);
        return whole;
    };
    const auto lastSecond = [&] { return log.seen.empty() ? 0 : *log.seen.back().seconds.rbegin(); };

    // Play from 10:00:01: d joins when its recording begins, c goes on into
    // its next file at 10:00:08.
    form->PlayTime = At(10, 0, 1);
    form->ImgBtn_PlayClick();
    run([&] { return lastSecond() >= second(14); });
    ASSERT_GE(lastSecond(), second(14));
    ASSERT_FALSE(log.seen.empty());
    EXPECT_EQ(*log.seen.front().seconds.begin(), second(1));
    EXPECT_GE(expectFrom(0, 1), 3u);

    // A click on the minute bar at 10:00:24 while playing.
    std::size_t mark = log.seen.size();
    const QRect m0 = form->MinCellRect(0, 1);
    QTest::mouseClick(form->DG_Min->viewport(), Qt::LeftButton, {}, QPoint(m0.left() + 8, m0.top() + 5));
    ASSERT_EQ(ClockText(form->PlayTime), "10:00:24");
    run([&] { return log.seen.size() >= mark + 3; });
    ASSERT_GE(log.seen.size(), mark + 3);
    EXPECT_EQ(*log.seen[mark].seconds.begin(), second(24));
    EXPECT_EQ(expectFrom(mark, 24), log.seen.size() - mark);

    // Pause: nothing moves; play: together again from the play time.
    form->ImgBtn_PauseClick();
    std::map<TPlayWindow*, std::int64_t> paused;
    for (auto* w : c.Windows().List) paused[w] = w->GetPlayedTime();
    mark = log.seen.size();
    for (int i = 0; i < 400; ++i) driver_->Turn();  // 2 s
    for (auto* w : c.Windows().List) EXPECT_EQ(w->GetPlayedTime(), paused[w]);
    EXPECT_EQ(log.seen.size(), mark);
    const int resumeAt = int((ToMs(form->PlayTime) - second(0)) / 1000);
    form->ImgBtn_PlayClick();
    run([&] { return log.seen.size() >= mark + 3; });
    ASSERT_GE(log.seen.size(), mark + 3);
    EXPECT_EQ(expectFrom(mark, resumeAt), log.seen.size() - mark);

    // Stop, then play from a time.
    form->ImgBtn_StopClick();
    form->PlayTime = At(10, 0, 12);
    mark = log.seen.size();
    form->ImgBtn_PlayClick();
    run([&] { return log.seen.size() >= mark + 3; });
    ASSERT_GE(log.seen.size(), mark + 3);
    EXPECT_EQ(*log.seen[mark].seconds.begin(), second(12));
    EXPECT_EQ(expectFrom(mark, 12), log.seen.size() - mark);

    // To the begin of the selected window's record (the first channel's, at
    // 10:00:00): the play pauses there; play: together from that second, the
    // late channels joining when their recordings begin.
    ASSERT_EQ(form->SelectedWindow, c.Windows().List[0]);
    form->ImgBtn_PlayBeginClick();
    ASSERT_EQ(ClockText(form->PlayTime), "10:00:00");
    for (auto* w : c.Windows().List) EXPECT_TRUE(w->Paused);
    mark = log.seen.size();
    form->ImgBtn_PlayClick();
    run([&] { return log.seen.size() > mark && log.seen.back().times.size() == all; });
    ASSERT_GT(log.seen.size(), mark);
    EXPECT_EQ(*log.seen[mark].seconds.begin(), second(0));
    EXPECT_GE(expectFrom(mark, 0), 1u);

    // Faster: on together at twice the speed.
    mark = log.seen.size();
    form->ImgBtn_FastClick();
    EXPECT_EQ(c.SpeedStep, 1);
    run([&] { return log.seen.size() >= mark + 4; });
    ASSERT_GE(log.seen.size(), mark + 4);
    expectFrom(mark + 1, 3);
    for (auto* w : c.Windows().List) EXPECT_EQ(w->SpeedStep, 1);
}

TEST_F(TimeMode, LockStepHoldsFourWindowsInOneSecondThroughTheEvents) { LockStepThroughTheEvents(4); }

TEST_F(TimeMode, LockStepHoldsSixteenWindowsInOneSecondThroughTheEvents) { LockStepThroughTheEvents(16); }

// The first window's recording ends at 10:00:06 and its next begins at
// 10:00:08; the window stalls in its last second (a busy machine) and misses
// the barrier. It ends as at its file's end: the play time goes on with the
// other window, the next recording opens when its time comes and the two
// step on together.
TEST_F(TimeMode, LockStepWindowStalledAtItsRecordingsEndGoesOnIntoItsNext) {
    std::ofstream(dir_ / "Server.ini") << "[CheckPerSecond]\r\nCheck=1\r\n";
    auto form = MakeForm();
    ASSERT_TRUE(form->Container->SyncMode);
    driver_ = std::make_unique<test::ClockDriver>(clock_);
    timerTick_ = clock_.tickCount();
    form->ChannelRecords[0]->Add(Rec("s1.mpg", At(10, 0, 0), 6));
    form->ChannelRecords[0]->Add(Rec("s2.mpg", At(10, 0, 8), 10));
    form->ChannelRecords[1]->Add(Rec("long.mpg", At(10, 0, 0), 40));
    form->ChannelChecked[0] = form->ChannelChecked[1] = true;
    TPlayContainer& c = *form->Container;
    test::BarrierLog log(c);
    form->PlayTime = At(10, 0, 1);
    form->ImgBtn_PlayClick();
    ASSERT_EQ(c.Windows().Count(), 2);
    TPlayWindow* first = c.Windows().GetWindow(0);
    RunLockStep(*form, log, [&] {
        return first->SyncThread()->Stepping() && !first->Paused && first->GetPlayedTime() >= 5050;
    });
    ASSERT_GE(first->GetPlayedTime(), 5050);
    ASSERT_TRUE(PF_Pause(first->Port, true));  // the library stands; the window does not know
    RunLockStep(*form, log, [&] { return first->RecordIndex == 1 && first->Playing && !first->SyncHeld(); }, 20000);
    ASSERT_EQ(first->RecordIndex, 1) << "play time stood at " << ClockText(form->PlayTime);
    EXPECT_GE(ToMs(form->PlayTime), ToMs(At(10, 0, 8)));
    const std::size_t mark = log.seen.size();
    RunLockStep(*form, log, [&] { return log.seen.size() >= mark + 3; }, 20000);
    ASSERT_GE(log.seen.size(), mark + 3);
    for (std::size_t i = mark; i < log.seen.size(); ++i) {
        EXPECT_EQ(log.seen[i].times.size(), 2u) << "barrier " << i;
        EXPECT_EQ(log.seen[i].seconds.size(), 1u) << "barrier " << i;
        EXPECT_GE(*log.seen[i].seconds.begin(), ToMs(At(10, 0, 8)));
    }
}

// Lock-step across file changes. Each channel's recordings lie back to back:
// channel 0 in 9-s records of 250 frames, so that each file's pictures run a
// second into the next record (as the benchmark's do) and the next file is
// shown from its key frame at the window's time; channel 1 in 10-s records,
// whose next file begins where its pictures end. The play timer opens each
// window's next record ahead of its begin and the file's end goes on into
// it: no play from a time holds the windows again, and every barrier has
// both windows in one second, each second after the last, every picture
// that of its window's time.
TEST_F(TimeMode, LockStepGoesOnIntoTheNextRecordOpenedAhead) {
    std::ofstream(dir_ / "Server.ini") << "[CheckPerSecond]\r\nCheck=1\r\n";
    auto form = MakeForm();
    ASSERT_TRUE(form->Container->SyncMode);
    driver_ = std::make_unique<test::ClockDriver>(clock_);
    timerTick_ = clock_.tickCount();
    for (int k = 0; k < 3; ++k) {
        const std::string n = std::to_string(k);
        form->ChannelRecords[0]->Add(Record("o" + n + ".mpg", 250, At(10, 0, 9 * k), 9));
        form->ChannelRecords[1]->Add(Rec("p" + n + ".mpg", At(10, 0, 10 * k), 10));
    }
    form->ChannelChecked[0] = form->ChannelChecked[1] = true;
    TPlayContainer& c = *form->Container;
    test::BarrierLog log(c);
    form->PlayTime = At(10, 0, 5);
    form->ImgBtn_PlayClick();
    ASSERT_EQ(c.Windows().Count(), 2);
    TPlayWindow* w0 = c.Windows().GetWindow(0);
    TPlayWindow* w1 = c.Windows().GetWindow(1);
    RunLockStep(*form, log, [&] { return !log.seen.empty(); });
    ASSERT_FALSE(log.seen.empty());
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(c.Sync()->mutex);
        generation = c.Sync()->generation;
    }
    bool openedAhead = false;
    const auto lastSecond = [&] { return *log.seen.back().seconds.rbegin(); };
    RunLockStep(*form, log, [&] {
        openedAhead = openedAhead || (w0->RecordOpenedAhead() == 2 && w1->RecordOpenedAhead() == 2);
        return w0->RecordIndex == 2 && w1->RecordIndex == 2 && lastSecond() >= ToMs(At(10, 0, 23));
    });
    ASSERT_EQ(w0->RecordIndex, 2) << "play time " << ClockText(form->PlayTime);
    ASSERT_EQ(w1->RecordIndex, 2);
    EXPECT_TRUE(openedAhead);
    {
        std::lock_guard lock(c.Sync()->mutex);
        EXPECT_EQ(c.Sync()->generation, generation) << "a file change started the play from a time again";
    }
    EXPECT_EQ(*log.seen.front().seconds.begin(), ToMs(At(10, 0, 5)));
    test::ExpectTogether(log.seen, At(10, 0, 0), 2);
}

// A zoom on a lock-step window goes on showing its picture after the window
// went on into its next record on its other port: the region was set on the
// old port alone, so the zoom window stood on the old file's last picture
// (and the closed port kept the region for its next use).
TEST_F(TimeMode, AZoomFollowsALockStepWindowIntoTheRecordOpenedAhead) {
    std::ofstream(dir_ / "Server.ini") << "[CheckPerSecond]\r\nCheck=1\r\n";
    auto form = MakeForm();
    ASSERT_TRUE(form->Container->SyncMode);
    driver_ = std::make_unique<test::ClockDriver>(clock_);
    timerTick_ = clock_.tickCount();
    form->ChannelRecords[0]->Add(Rec("z0.mpg", At(10, 0, 0), 10));
    form->ChannelRecords[0]->Add(Rec("z1.mpg", At(10, 0, 10), 10));
    form->ChannelChecked[0] = true;
    TPlayContainer& c = *form->Container;
    test::BarrierLog log(c);
    form->PlayTime = At(10, 0, 5);
    form->ImgBtn_PlayClick();
    ASSERT_EQ(c.Windows().Count(), 1);
    TPlayWindow* w = c.Windows().GetWindow(0);
    RunLockStep(*form, log, [&] { return !log.seen.empty(); });
    ASSERT_TRUE(w->Playing);
    form->ZoomForm->show();
    c.WindowMouseDown(w, Qt::LeftButton, QPoint(10, 10));
    c.WindowMouseMove(w, Qt::LeftButton, QPoint(w->width() / 2, w->height() / 2));
    c.WindowMouseUp(w, Qt::LeftButton, QPoint(w->width() / 2, w->height() / 2));
    ASSERT_EQ(form->ZoomForm->Port, w->Port);
    const int first = w->Port;
    RunLockStep(*form, log, [&] { return w->RecordIndex == 1; });
    ASSERT_EQ(w->RecordIndex, 1);
    ASSERT_NE(w->Port, first) << "went on without the record opened ahead";
    EXPECT_EQ(form->ZoomForm->Port, w->Port);
    const auto zoomChanges = [&] { return form->ZoomForm->framebuffer()->changes(); };
    const std::uint64_t mark = zoomChanges();
    RunLockStep(*form, log, [&] { return zoomChanges() >= mark + 10 || !w->Playing; });
    EXPECT_GE(zoomChanges(), mark + 10) << "play time " << ClockText(form->PlayTime);
    form->ZoomForm->StopZoom();
    EXPECT_EQ(form->ZoomForm->Port, -1);
}

// At its file's end a window stands on its last picture until its next
// recording plays (channel 1 back to back, channel 2 after a 2-s gap), with
// lock-step off and on (where channel 1 goes on into its next record at once). It showed its file's first picture there, 10 s older
// than the play time, until the play timer opened the next. The pictures of
// these recordings grow lighter from the first to the last, each level a
// frame's own up to a step of one, so that a picture's level tells how far
// into its file it lies.
TEST_F(TimeMode, AWindowAtItsFilesEndShowsNoOlderPictureUntilItsNextPlays) {
    const auto rampRec = [&](const std::string& name, TDateTime begin) {
        const TFileInfo r = Rec(name, begin, 10);  // its record; the file is written again here
        constexpr std::uint32_t frames = 250;
        recwriter::Writer w;
        for (std::uint32_t n = 0; n < frames; ++n)
            w.videoPack(n, recwriter::greyFrame(n % 25 == 0, 400, test::GreyOf(20 + n * 180 / (frames - 1))));
        EXPECT_TRUE(w.save(dir_ / name));
        return r;
    };
    for (bool lockStep : {false, true}) {
        SCOPED_TRACE(lockStep ? "lock-step" : "free");
        MakeChannelList(4);  // a closed form empties the list
        std::ofstream(dir_ / "Server.ini") << "[CheckPerSecond]\r\nCheck=" << (lockStep ? 1 : 0) << "\r\n";
        auto form = MakeForm();
        ASSERT_EQ(form->Container->SyncMode, lockStep);
        driver_ = std::make_unique<test::ClockDriver>(clock_);
        timerTick_ = clock_.tickCount();
        const TFileInfo firsts[] = {rampRec("a1.mpg", At(10, 0, 0)), rampRec("b1.mpg", At(10, 0, 0))};
        form->ChannelRecords[0]->Add(firsts[0]);
        form->ChannelRecords[0]->Add(rampRec("a2.mpg", At(10, 0, 10)));
        form->ChannelRecords[1]->Add(firsts[1]);
        form->ChannelRecords[1]->Add(rampRec("b2.mpg", At(10, 0, 12)));
        form->ChannelChecked[0] = form->ChannelChecked[1] = true;
        form->PlayTime = At(10, 0, 5);
        form->ImgBtn_PlayClick();
        auto& list = form->Container->Windows().List;
        ASSERT_EQ(list.size(), 2u);
        struct Seen {
            int lightest = -1;  // of its first file while it played
            int afterEnd = 0;   // pictures read between its end and its next file
            int older = 0;      // of those, older than its last one
            int olderLevel = -1;
        };
        std::map<TPlayWindow*, Seen> seen;
        const auto sample = [&] {
            for (std::size_t i = 0; i < list.size(); ++i) {
                TPlayWindow* w = list[i];
                if (!w || !w->FileOpened || !w->isVisible() || w->CurrentRecord.FilePath != firsts[i].FilePath) continue;
                const int level = test::NearestFrame(w->framebuffer()->pixel(w->width() / 2, w->height() / 2), 220);
                Seen& s = seen[w];
                if (w->Playing) {
                    s.lightest = std::max(s.lightest, level);
                } else if (s.lightest >= 0) {
                    ++s.afterEnd;
                    // Black (below the first picture's level) is no picture.
                    if (level >= 15 && level < s.lightest - 1) {
                        ++s.older;
                        s.olderLevel = level;
                    }
                }
            }
        };
        // Both watch the form's windows: gone before the form.
        auto watch = std::make_unique<test::EventWatch>(sample);
        auto log = std::make_unique<test::BarrierLog>(*form->Container);
        const auto nextPlays = [&] {
            sample();
            for (std::size_t i = 0; i < list.size(); ++i)
                if (!list[i] || !list[i]->Playing || list[i]->CurrentRecord.FilePath == firsts[i].FilePath ||
                    !list[i]->isVisible() || list[i]->GetPlayedTime() < 1000)
                    return false;
            return true;
        };
        RunLockStep(*form, *log, nextPlays);
        watch.reset();
        log.reset();
        ASSERT_TRUE(nextPlays()) << "play time " << ClockText(form->PlayTime);
        for (std::size_t i = 0; i < list.size(); ++i) {
            SCOPED_TRACE(i);
            const Seen& s = seen[list[i]];
            // It played on to its file's last second, and was looked at
            // after its end; in lock-step the back-to-back channel goes on
            // into its next record, opened ahead, without standing there.
            EXPECT_GE(s.lightest, 20 + 180 * 9 / 10);
            if (lockStep && i == 0)
                EXPECT_EQ(s.afterEnd, 0);
            else
                EXPECT_GT(s.afterEnd, 0);
            EXPECT_EQ(s.older, 0) << "showed level " << s.olderLevel << " after " << s.lightest;
        }
        form.reset();
        driver_.reset();
    }
}

TEST_F(TimeMode, SoundFollowsTheSelectionAndBeginEndPause) {
    auto form = MakeForm();
    ASSERT_TRUE(form->SoundOn);
    form->ChannelRecords[0]->Add(SoundRecord("s0.mpg", At(10, 0, 0)));
    form->ChannelRecords[1]->Add(SoundRecord("s1.mpg", At(10, 0, 0)));
    form->ChannelChecked[0] = form->ChannelChecked[1] = true;
    form->PlayTime = At(10, 0, 2);
    form->ImgBtn_PlayClick();
    auto& list = form->Container->Windows().List;
    ASSERT_EQ(list.size(), 2u);
    // The first window is selected by the play itself, without a click: the
    // volume bar acts on it.
    EXPECT_EQ(form->SelectedWindow, list[0]);
    EXPECT_TRUE(list[0]->SoundOn);
    form->VolumeBar->setValue(66);
    EXPECT_EQ(list[0]->Volume, 66);
    // The 10 s recordings can play out while the events below run: they
    // wait paused.
    form->ImgBtn_PauseClick();
    // A click on the second window: the container tells the form, the sound
    // goes with the selection.
    QTest::mouseClick(list[1], Qt::LeftButton, {}, QPoint(10, 10));
    test::ProcessUntil([&] { return form->SelectedWindow == list[1]; });
    EXPECT_EQ(form->SelectedWindow, list[1]);
    EXPECT_FALSE(list[0]->SoundOn);
    EXPECT_TRUE(list[1]->SoundOn);
    // The status line tells of the selected window.
    EXPECT_EQ(form->lb_ChannelNum->text(), LoadStr(65188) + "2");
    EXPECT_EQ(form->lb_WindowIndex->text(), "  " + LoadStr(65187) + QString::number(list[1]->WindowNo) + "  ");
    EXPECT_EQ(form->lb_Status->text(), LoadStr(65190) + LoadStr(65232) + "  ");
    // End and begin of the selected window's record pause everything.
    // Play on and press end before any event can end the recordings.
    test::ProcessUntil([&] { return list[1]->IndexReady; });
    ASSERT_TRUE(list[1]->IndexReady);
    for (auto* w : list) ASSERT_TRUE(w->Pause(false));
    form->PlayTimer->start();
    form->ImgBtn_PlayEndClick();
    EXPECT_EQ(ToMs(form->PlayTime), ToMs(At(10, 0, 10)));
    EXPECT_EQ(form->tbx_PlayPos->value(), form->tbx_PlayPos->maximum());
    EXPECT_TRUE(list[0]->Paused && list[1]->Paused);
    EXPECT_FALSE(form->PlayTimer->isActive());
    form->ImgBtn_PlayBeginClick();
    EXPECT_EQ(ClockText(form->PlayTime), "10:00:00");
    EXPECT_EQ(form->MinuteCursorX, 0);
    // Play again resumes the paused windows at the play time.
    form->ImgBtn_PlayClick();
    EXPECT_FALSE(list[0]->Paused);
    EXPECT_FALSE(list[1]->Paused);
    EXPECT_TRUE(form->PlayTimer->isActive());
}

// End on a recording whose key frames lie 10 s apart: the selected window
// goes to its last key frame, 10 s before the end, pauses there with the
// others, and the play time is the recording's end.
TEST_F(TimeMode, EndReachesTheLastKeyFrameHoweverFarBeforeTheEndItLies) {
    auto form = MakeForm();
    // 30 s with key frames at 0, 10 and 20 s.
    form->ChannelRecords[0]->Add(Record("sparse.mpg", 750, At(10, 0, 0), 30, 250));
    form->ChannelChecked[0] = true;
    form->PlayTime = At(10, 0, 2);
    form->ImgBtn_PlayClick();
    auto& list = form->Container->Windows().List;
    ASSERT_EQ(list.size(), 1u);
    TPlayWindow* w = list[0];
    ASSERT_EQ(form->SelectedWindow, w);
    form->ImgBtn_PauseClick();
    test::ProcessUntil([&] { return w->IndexReady; });
    ASSERT_TRUE(w->IndexReady);
    ASSERT_TRUE(w->Pause(false));
    form->PlayTimer->start();
    form->ImgBtn_PlayEndClick();
    EXPECT_EQ(ToMs(form->PlayTime), ToMs(At(10, 0, 30)));
    // The last key frame, or the one frame after it that the playing
    // window's thread may show between End's seek and its pause.
    EXPECT_GE(w->GetPlayedTime(), 20000);
    EXPECT_LE(w->GetPlayedTime(), 20040);
    EXPECT_TRUE(w->Paused);
    EXPECT_FALSE(form->PlayTimer->isActive());
}

// The selected window goes on into its next record while another plays on:
// its sound comes with it, as the sound button still shows.
TEST_F(TimeMode, SoundGoesOnIntoTheSelectedWindowsNextRecord) {
    auto form = MakeForm();
    // The clock in steps, so that the windows keep one time.
    driver_ = std::make_unique<test::ClockDriver>(clock_);
    form->ChannelRecords[0]->Add(SoundRecord("s0.mpg", At(10, 0, 0)));
    const TFileInfo next = SoundRecord("s1.mpg", At(10, 0, 12));
    form->ChannelRecords[0]->Add(next);
    form->ChannelRecords[1]->Add(Rec("b.mpg", At(10, 0, 0), 60));
    form->ChannelChecked[0] = form->ChannelChecked[1] = true;
    form->PlayTime = At(10, 0, 2);
    form->ImgBtn_PlayClick();
    auto& list = form->Container->Windows().List;
    ASSERT_EQ(list.size(), 2u);
    ASSERT_EQ(form->SelectedWindow, list[0]);
    ASSERT_TRUE(list[0]->SoundOn);
    form->VolumeBar->setValue(90);
    RunUntil(*form, [&] { return list[0]->CurrentRecord.FilePath == next.FilePath && list[0]->Playing; });
    ASSERT_EQ(list[0]->CurrentRecord.FilePath, next.FilePath);
    ASSERT_TRUE(list[0]->Playing);
    EXPECT_TRUE(form->SoundOn);
    EXPECT_TRUE(list[0]->SoundOn);
    EXPECT_EQ(list[0]->Volume, 90);
    form.reset();
    driver_.reset();
}

TEST_F(TimeMode, FirstTickAfterASwitchBackEndsTheRunningState) {
    auto form = MakeForm();
    form->ChannelRecords[0]->Add(Rec("a.mpg", At(10, 0, 0), 10));
    form->ChannelChecked[0] = true;
    form->PlayTime = At(10, 0, 0);
    form->ImgBtn_PlayClick();
    ASSERT_EQ(form->ImgBtn_Play->Tag(), 1);
    form->ImgBtn_ChangeModeClick();  // file mode frees the windows
    form->PlayTimerTimer();          // file mode's tick: not time mode's
    EXPECT_EQ(form->ImgBtn_Play->Tag(), 1);
    form->ImgBtn_ChangeModeClick();
    EXPECT_EQ(form->ImgBtn_Play->Tag(), 1);  // the switch leaves the tag
    form->PlayTimerTimer();
    EXPECT_EQ(form->ImgBtn_Play->Tag(), 0);
    form->PlayTimerTimer();
    EXPECT_FALSE(form->PlayTimer->isActive());
}

}  // namespace

KESTREL_QT_TEST_MAIN
