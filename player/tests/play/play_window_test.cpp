// TPlayWindow on real recordings through the real library, offscreen.
#include <QPointer>
#include <QImage>
#include <QProcess>

#include <memory>
#include <cstdlib>
#include <optional>

#include "play_fixture.h"
#include "qt_main.h"

namespace {

using namespace kestrel;
using namespace kestrel::test;

const TDateTime kBegin = EncodeDateTime(2026, 1, 4, 10, 0, 0);
constexpr double kSecond = 1.0 / 86400.0;

class PlayWindowTest : public PlayFixture {
protected:
    void SetUp() override {
        PlayFixture::SetUp();
        container_ = std::make_unique<TPlayContainer>(nullptr, 0, false);
        container_->resize(731, 581);
    }
    void TearDown() override {
        container_.reset();
        PlayFixture::TearDown();
    }
    TPlayWindow* NewWindow(const std::vector<TFileInfo>& records) {
        TPlayWindow* w = container_->Windows().AddWindow();
        TRecordList list;
        for (const auto& r : records) list.Add(r);
        w->SetRecords(list);
        w->setGeometry(0, 0, 352, 288);
        w->show();
        return w;
    }
    // Opens record i, plays it paused and waits for the index.
    void OpenPlaying(TPlayWindow* w, int i) {
        ASSERT_TRUE(w->OpenRecord(i));
        ASSERT_TRUE(w->Play(true, 0));
        ASSERT_TRUE(w->Pause(true));
        ProcessUntil([&] { return w->IndexReady; });
        ASSERT_TRUE(w->IndexReady);
    }
    // The frame the window shows, by its centre pixel's grey level.
    int ShownFrame(TPlayWindow* w, std::uint32_t frames) {
        return NearestFrame(w->framebuffer()->pixel(w->width() / 2, w->height() / 2), frames);
    }

    std::unique_ptr<TPlayContainer> container_;
};

TEST_F(PlayWindowTest, CreatedClosedOnItsNumber) {
    TPlayWindow* w0 = container_->Windows().AddWindow();
    TPlayWindow* w1 = container_->Windows().AddWindow();
    EXPECT_EQ(w1->objectName(), "PlayWindow_1");
    EXPECT_EQ(w1->WindowNo, 1);
    EXPECT_EQ(w1->Port, 1);
    EXPECT_EQ(w0->Channel, -1);
    EXPECT_FALSE(w0->FileOpened);
    EXPECT_EQ(w0->Volume, 50000);
    // Nothing opened: every operation that needs a file refuses.
    EXPECT_FALSE(w0->Play(true, 0));
    EXPECT_FALSE(w0->Pause(true));
    EXPECT_FALSE(w0->Stop());
    EXPECT_FALSE(w0->CloseRecord());
    EXPECT_FALSE(w0->OpenRecord(0));
    EXPECT_EQ(w0->GetPlayedTime(), 0);
}

TEST_F(PlayWindowTest, FileOfOneSecondIsDroppedTwoSecondsKept) {
    // The library counts whole seconds and leaves out the last frames:
    // 75 frames play 2 s, 50 frames 1 s.
    TPlayWindow* w = NewWindow({Record("short.mpg", 50, kBegin, 2), Record("two.mpg", 75, kBegin, 3)});
    EXPECT_FALSE(w->OpenRecord(0));
    EXPECT_FALSE(w->FileOpened);
    ASSERT_EQ(w->Records.Count(), 1);
    EXPECT_EQ(w->Records.Items[0].FilePath, "D:\\two.mpg");
    EXPECT_TRUE(w->OpenRecord(0));
    EXPECT_EQ(w->FileTimeMs, 2000);
    EXPECT_EQ(w->Records.Count(), 1);
}

TEST_F(PlayWindowTest, DurationCorrectionsAndTimeOffset) {
    // The file plays 9 s (250 frames).
    struct Case {
        std::int64_t listed, duration, offset;
    } cases[] = {
        {10, 10, 500},  // a second longer: kept, half of it before the start
        {6, 10, 500},   // shorter than the file: the file's length plus one
        {13, 10, 500},  // 2 s or more longer: the same
        {9, 9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listed);
        TPlayWindow* w = NewWindow({Record("r.mpg", 250, kBegin, c.listed)});
        ASSERT_TRUE(w->OpenRecord(0));
        EXPECT_EQ(w->Records.Items[0].Duration, c.duration);
        EXPECT_NEAR(w->Records.Items[0].EndTime, kBegin + double(c.duration) * kSecond, 1e-9);
        EXPECT_EQ(w->CurrentRecord.Duration, c.duration);
        EXPECT_EQ(w->TimeOffsetMs, c.offset);
        container_->Windows().FreeWindow(0);
        container_->Windows().Pack();
    }
}

TEST_F(PlayWindowTest, SeekToTimeShowsTheReferenceFrame) {
    TPlayWindow* w = NewWindow({Record("r.mpg", 250, kBegin, 10)});  // TimeOffsetMs 500
    OpenPlaying(w, 0);
    ASSERT_EQ(w->TimeOffsetMs, 500);
    ASSERT_TRUE(w->SetPlayedTime(4000));
    // 2 s after the begin is 1500 ms played: the start; the window is shown.
    w->hide();
    EXPECT_TRUE(w->SeekToTime(kBegin + 2 * kSecond));
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->GetPlayedTime(), 4000);
    // 3 s after the begin: 2500 ms, which is within frame 62 (2480 ms).
    debug_.clear();
    EXPECT_TRUE(w->SeekToTime(kBegin + 3 * kSecond));
    EXPECT_EQ(w->GetPlayedTime(), 2480);
    ASSERT_FALSE(debug_.empty());
    EXPECT_EQ(debug_.back(), "Port 0 MSec: 2500");
    ProcessUntil([&] { return ShownFrame(w, 250) == 62; });
    EXPECT_EQ(ShownFrame(w, 250), 62);
    TDateTime t = 0;
    ASSERT_TRUE(w->GetPlayTime(t));
    EXPECT_NEAR(t, kBegin + 3 * kSecond, 1e-9);
    // Within 1500 ms of the end: the last key frame first, then the seek.
    EXPECT_TRUE(w->SeekToTime(kBegin + 9 * kSecond));
    EXPECT_EQ(w->GetPlayedTime(), 8480);
    // The queued form runs on the GUI thread.
    w->SeekToTimeAsync(kBegin + 5 * kSecond);
    ProcessUntil([&] { return w->GetPlayedTime() == 4480; });
    EXPECT_EQ(w->GetPlayedTime(), 4480);
    ProcessUntil([&] { return ShownFrame(w, 250) == 112; });
    EXPECT_EQ(ShownFrame(w, 250), 112);
}

TEST_F(PlayWindowTest, QueuedSeekForAFreedWindowDoesNothing) {
    TPlayWindow* w = NewWindow({Record("r.mpg", 250, kBegin, 10)});
    OpenPlaying(w, 0);
    w->SeekToTimeAsync(kBegin + 5 * kSecond);
    container_->Windows().FreeWindow(0);
    container_->Windows().Pack();
    debug_.clear();
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_TRUE(debug_.empty());
}

TEST_F(PlayWindowTest, GoToEndSearchesKeyFramesBack) {
    // 200 frames, so that every frame's grey is its own (the fixture's
    // levels repeat every 220 frames).
    TPlayWindow* w = NewWindow({Record("r.mpg", 200, kBegin, 8)});
    OpenPlaying(w, 0);
    // At the file's whole-second end (8000 ms) the library finds no key
    // frame at or before; the search ends on the last one, frame 175 at 7000.
    EXPECT_TRUE(w->GoToEnd());
    EXPECT_EQ(w->GetPlayedTime(), 7000);
    ProcessUntil([&] { return ShownFrame(w, 200) == 175; });
    EXPECT_EQ(ShownFrame(w, 200), 175);
    EXPECT_TRUE(w->GoToStart());
    EXPECT_LE(w->GetPlayedTime(), 40);  // the first frame
}

TEST_F(PlayWindowTest, SharedSpeedStepOnStart) {
    for (int shared : {-2, 3}) {
        SCOPED_TRACE(shared);
        container_->SpeedStep = shared;
        TPlayWindow* w = NewWindow({Record("r.mpg", 250, kBegin, 10)});
        ASSERT_TRUE(w->OpenRecord(0));
        ASSERT_TRUE(w->Play(true, 0));
        EXPECT_EQ(w->SpeedStep, shared);
        container_->Windows().FreeWindow(0);
        container_->Windows().Pack();
    }
    // File mode takes none.
    container_->FileMode = true;
    container_->SpeedStep = 3;
    TPlayWindow* w = NewWindow({Record("r.mpg", 250, kBegin, 10)});
    ASSERT_TRUE(w->OpenRecord(0));
    ASSERT_TRUE(w->Play(true, 0));
    EXPECT_EQ(w->SpeedStep, 0);
}

TEST_F(PlayWindowTest, SpeedLimitsAndSingleSteps) {
    TPlayWindow* w = NewWindow({Record("r.mpg", 250, kBegin, 10)});
    ASSERT_TRUE(w->OpenRecord(0));
    // Before the index: no step back.
    ASSERT_TRUE(w->Play(true, 0));
    EXPECT_FALSE(w->IndexReady);
    EXPECT_FALSE(w->StepBack());
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(w->Faster());
    EXPECT_EQ(w->SpeedStep, 4);
    EXPECT_FALSE(w->Faster());
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(w->Slower());
    EXPECT_EQ(w->SpeedStep, -4);
    EXPECT_FALSE(w->Slower());
    ProcessUntil([&] { return w->IndexReady; });
    ASSERT_TRUE(w->SetPlayedTime(2000));
    ASSERT_TRUE(w->StepForward());
    EXPECT_TRUE(w->Paused);
    EXPECT_EQ(w->SpeedStep, 9);
    EXPECT_FALSE(w->Faster());
    EXPECT_FALSE(w->Slower());
    EXPECT_TRUE(w->RefreshFrame());
    ASSERT_TRUE(w->StepBack());
    EXPECT_EQ(w->SpeedStep, -9);
    EXPECT_FALSE(w->Faster());
    // Play resumes at normal speed; then the steps work again.
    EXPECT_TRUE(w->Play(true, 0));
    EXPECT_FALSE(w->Paused);
    EXPECT_EQ(w->SpeedStep, 0);
    EXPECT_TRUE(w->Faster());
    // Paused without the resume flag: refused.
    ASSERT_TRUE(w->Pause(true));
    EXPECT_FALSE(w->Pause(true));
    EXPECT_FALSE(w->Play(false, 0));
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(PlayWindowTest, IndexMessageForms) {
    struct Case {
        int port;
        std::uint32_t wParam, lParam;
        bool ready;
    } cases[] = {
        {0, 0, 1, true},  {0, 1, 0, true},  {0, 0, 0, false},  // (0, port): not built
        {1, 1, 1, true},  {1, 0, 1, false}, {1, 1, 0, false},
        {5, 5, 1, true},  {5, 1, 5, true},  {5, 0, 5, false},  {5, 4, 1, false},
    };
    std::vector<TPlayWindow*> windows;
    for (int i = 0; i < 6; ++i) windows.push_back(container_->Windows().AddWindow());
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.port << " " << c.wParam << " " << c.lParam);
        TPlayWindow* w = windows[std::size_t(c.port)];
        w->IndexReady = false;
        ASSERT_TRUE(platform::window::postMessage(w->handle(), WM_FILEINDEXREADY, c.wParam, c.lParam));
        bool seen = false;
        QMetaObject::Connection conn =
            QObject::connect(w, &platform::qt::WindowWidget::messageReceived, [&] { seen = true; });
        ProcessUntil([&] { return seen; });
        QObject::disconnect(conn);
        EXPECT_EQ(w->IndexReady, c.ready);
    }
}

TEST_F(PlayWindowTest, FileEndContinuesInFileMode) {
    container_->FileMode = true;
    TPlayWindow* w = NewWindow({Record("a.mpg", 75, kBegin, 3), Record("b.mpg", 100, kBegin + 3 * kSecond, 4)});
    w->ContinuousPlay = true;
    ASSERT_TRUE(w->OpenRecord(0));
    ASSERT_TRUE(w->Play(true, 0));
    ASSERT_TRUE(w->Faster());
    // What the window is after each file's end (handled before this sees it).
    struct After {
        int index;
        bool opened, playing;
        int speed;
    };
    std::vector<After> ends;
    QObject::connect(w, &platform::qt::WindowWidget::messageReceived, [&](quint32 m, quint32, quint32) {
        if (m == WM_FILEEND) ends.push_back({w->RecordIndex, w->FileOpened, w->Playing, w->SpeedStep});
    });
    // Until the last file has ended too (the ends the library posted again
    // before the window stopped it are left alone).
    ProcessUntil([&] { return !ends.empty() && !ends.back().opened; }, 30000);
    ASSERT_GE(ends.size(), 2u);
    // The first end opens the next file and plays it at the same speed.
    EXPECT_EQ(ends[0].index, 1);
    EXPECT_TRUE(ends[0].opened);
    EXPECT_TRUE(ends[0].playing);
    EXPECT_EQ(ends[0].speed, 1);
    // At the end of the last file the window stays stopped, no file open.
    EXPECT_EQ(ends.back().index, 1);
    EXPECT_FALSE(ends.back().opened);
    EXPECT_FALSE(ends.back().playing);
}

TEST_F(PlayWindowTest, FileEndWhileSteppingContinuesAtNormalSpeed) {
    // A single step is no speed: the next file plays at normal speed, and
    // the speed buttons work on it.
    container_->FileMode = true;
    for (bool forward : {true, false}) {
        SCOPED_TRACE(forward);
        const std::string tag = forward ? "f" : "b";
        TPlayWindow* w = NewWindow({Record(tag + "1.mpg", 75, kBegin, 3),
                                    Record(tag + "2.mpg", 100, kBegin + 3 * kSecond, 4)});
        w->ContinuousPlay = true;
        OpenPlaying(w, 0);
        ASSERT_TRUE(w->SetPlayedTime(1000));
        ASSERT_TRUE(forward ? w->StepForward() : w->StepBack());
        ASSERT_EQ(w->SpeedStep, forward ? 9 : -9);
        // What the window is once the end is handled; paused at once so
        // that the next file does not run to its own end meanwhile.
        struct After {
            int index = -1;
            bool playing = false;
            int speed = 0;
        };
        std::optional<After> after;
        QObject::connect(w, &platform::qt::WindowWidget::messageReceived, [&](quint32 m, quint32, quint32) {
            if (m != WM_FILEEND || after) return;
            after = After{w->RecordIndex, w->Playing, w->SpeedStep};
            w->Pause(true);
        });
        ASSERT_TRUE(platform::window::postMessage(w->handle(), WM_FILEEND, 0, std::uint32_t(w->Port)));
        ProcessUntil([&] { return after.has_value(); });
        ASSERT_TRUE(after);
        EXPECT_EQ(after->index, 1);
        EXPECT_TRUE(after->playing);
        EXPECT_EQ(after->speed, 0);
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(w->Faster());
        EXPECT_EQ(w->SpeedStep, 4);
        EXPECT_FALSE(w->Faster());
        container_->Windows().FreeWindow(0);
        container_->Windows().Pack();
    }
}

TEST_F(PlayWindowTest, FileEndsQueuedBeforeTheEndWasHandledSkipNoFile) {
    // The library posts the end on every pass of its play thread until the
    // window has stopped it; those queued meanwhile are one end, not three.
    container_->FileMode = true;
    TPlayWindow* w = NewWindow({Record("a.mpg", 75, kBegin, 3), Record("b.mpg", 100, kBegin + 3 * kSecond, 4),
                                Record("c.mpg", 100, kBegin + 7 * kSecond, 4)});
    w->ContinuousPlay = true;
    ASSERT_TRUE(w->OpenRecord(0));
    ASSERT_TRUE(w->Play(true, 0));
    for (int i = 0; i < 3; ++i) platform::window::postMessage(w->handle(), WM_FILEEND, 0, std::uint32_t(w->Port));
    bool handled = false;
    QMetaObject::invokeMethod(w, [&] { handled = true; }, Qt::QueuedConnection);
    ProcessUntil([&] { return handled; });
    ASSERT_TRUE(handled);
    EXPECT_EQ(w->RecordIndex, 1);
    EXPECT_TRUE(w->FileOpened);
    EXPECT_TRUE(w->Playing);
    // An end posted after that is the next file's.
    platform::window::postMessage(w->handle(), WM_FILEEND, 0, std::uint32_t(w->Port));
    handled = false;
    QMetaObject::invokeMethod(w, [&] { handled = true; }, Qt::QueuedConnection);
    ProcessUntil([&] { return handled; });
    EXPECT_EQ(w->RecordIndex, 2);
    EXPECT_TRUE(w->Playing);
}

TEST_F(PlayWindowTest, FileEndInTimeModeFindsTheNextRecord) {
    TPlayWindow* w = NewWindow({Record("a.mpg", 75, kBegin, 3), Record("b.mpg", 100, kBegin + 10 * kSecond, 4)});
    ASSERT_TRUE(w->OpenRecord(0));
    ASSERT_TRUE(w->Play(true, 0));
    ProcessUntil([&] { return !w->Playing; }, 30000);
    EXPECT_FALSE(w->Playing);
    EXPECT_TRUE(w->FileOpened);
    EXPECT_TRUE(w->HasNextRecord);
    EXPECT_NEAR(w->NextRecordBegin, kBegin + 10 * kSecond, 1e-9);
    // Waiting for its next record, the window refuses to play.
    EXPECT_FALSE(w->Play(true, 0));
}

TEST_F(PlayWindowTest, FileEndQueuedBeforeAMoveToTheNextRecordLeavesItPlaying) {
    // The window reached its file's end, and before the end was handled the
    // play time moved it on into its next record (a play at the time). The
    // end queued is the old file's: the new file plays on, it does not stop
    // on its first picture waiting for the record after it.
    TPlayWindow* w = NewWindow({Record("a.mpg", 75, kBegin, 3), Record("b.mpg", 100, kBegin + 3 * kSecond, 4),
                                Record("c.mpg", 100, kBegin + 7 * kSecond, 4)});
    const auto handleQueued = [&] {
        bool handled = false;
        QMetaObject::invokeMethod(w, [&] { handled = true; }, Qt::QueuedConnection);
        ProcessUntil([&] { return handled; });
        return handled;
    };
    // Moved by a new open (the stop a close makes), and by an explicit stop
    // before it.
    for (bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst);
        ASSERT_TRUE(w->OpenRecord(0));
        ASSERT_TRUE(w->Play(true, 0));
        ASSERT_TRUE(platform::window::postMessage(w->handle(), WM_FILEEND, 0, std::uint32_t(w->Port)));
        if (stopFirst) {
            ASSERT_TRUE(w->Stop());
        }
        ASSERT_TRUE(w->OpenRecord(1));
        ASSERT_TRUE(w->Play(true, 0));
        ASSERT_TRUE(w->Pause(true));  // so that b does not reach its own end meanwhile
        ASSERT_TRUE(handleQueued());
        EXPECT_EQ(w->RecordIndex, 1);
        EXPECT_TRUE(w->FileOpened);
        EXPECT_TRUE(w->Playing);
        EXPECT_FALSE(w->HasNextRecord);
        ProcessUntil([&] { return w->IndexReady; });
        ASSERT_TRUE(w->SetPlayedTime(2000));
        // An end posted after the move is the new file's own: it stops the
        // window, which then waits for its next record.
        ASSERT_TRUE(platform::window::postMessage(w->handle(), WM_FILEEND, 0, std::uint32_t(w->Port)));
        ASSERT_TRUE(handleQueued());
        EXPECT_FALSE(w->Playing);
        EXPECT_TRUE(w->HasNextRecord);
        EXPECT_NEAR(w->NextRecordBegin, kBegin + 7 * kSecond, 1e-9);
        ASSERT_TRUE(w->CloseRecord() || !w->FileOpened);
    }
}

TEST_F(PlayWindowTest, WatermarkFailureDropsTheRecordOnce) {
    TPlayWindow* w = NewWindow({Record("a.mpg", 75, kBegin, 3), Record("b.mpg", 100, kBegin, 4)});
    ASSERT_TRUE(w->OpenRecord(1));
    ASSERT_TRUE(w->Play(true, 0));
    // Another port's message is not this window's.
    platform::window::postMessage(w->handle(), WM_WATERMARKFAILED, 3, 0);
    platform::window::postMessage(w->handle(), WM_WATERMARKFAILED, 0, 0);
    platform::window::postMessage(w->handle(), WM_WATERMARKFAILED, 0, 0);
    ProcessUntil([&] { return !boxes_.empty(); });
    QApplication::processEvents();
    EXPECT_FALSE(w->FileOpened);
    ASSERT_EQ(w->Records.Count(), 1);
    EXPECT_EQ(w->Records.Items[0].FilePath, "D:\\a.mpg");
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Watermark checkout false!\rFilePath: D:\\b.mpg");
    EXPECT_EQ(boxes_[0].caption, "Information");
    // An OK box with no icon (unlike the refresh failure's information icon).
    EXPECT_EQ(boxes_[0].icon, platform::dialog::Icon::none);
}

TEST_F(PlayWindowTest, SnapshotDuringPlayLandsInTodaysReplayFolder) {
    clock_.setLocalTime({2026, 3, 1, 2, 17, 5, 6, 0});
    TPlayWindow* w = NewWindow({Record("12-0-20260104100000.mpg", 250, kBegin, 10)});
    ASSERT_TRUE(w->OpenRecord(0));
    ASSERT_TRUE(w->Play(true, 0));
    w->StartSnapshot();
    EXPECT_TRUE(w->SnapshotPending());
    ProcessUntil([&] { return !LastSnapshotPath(w->Port).empty(); });
    EXPECT_FALSE(w->SnapshotPending());  // one picture a request
    const std::string path = LastSnapshotPath(w->Port);
    EXPECT_EQ(path, "C:\\DVRDat\\20260302\\13\\RB\\12-3-20260302170506.BMP");
    const fs::path file = dir_ / "C" / "DVRDat" / "20260302" / "13" / "RB" / "12-3-20260302170506.BMP";
    ASSERT_TRUE(fs::exists(file));
    QProcess identify;
    identify.start("identify", {"-format", "%w %h %z", QString::fromStdString(file.string())});
    if (!identify.waitForFinished(20000) || identify.exitCode() != 0) GTEST_SKIP() << "ImageMagick missing";
    EXPECT_EQ(identify.readAllStandardOutput().trimmed().toStdString(), "352 288 8");
}

// Pause, snapshot, step, snapshot, all in one second: two files, the second
// under a name of its own, each written at once with the picture shown when
// it was asked for. The reference is the library's decode of that frame
// without play (R26_SearchPicture); neighbouring frames of this recording
// lie far apart in grey, so a picture off by a frame shows.
TEST_F(PlayWindowTest, PausedSnapshotsKeepEachPictureOnDisplay) {
    const platform::clock::LocalTime second{2026, 3, 1, 2, 17, 5, 6, 0};
    const std::string name = "12-0-20260104100000.mpg";
    TFileInfo record = Record(name, 250, kBegin, 10);
    recwriter::Writer writer;
    for (std::uint32_t n = 0; n < 250; ++n)
        writer.videoPack(n, recwriter::greyFrame(n % 25 == 0, 400, std::uint8_t(40 + (n * 53) % 170)));
    ASSERT_TRUE(writer.save(dir_ / name));
    TPlayWindow* w = NewWindow({record});
    OpenPlaying(w, 0);
    std::int32_t width = 0, height = 0;
    ASSERT_TRUE(w->GetPictureSize(width, height));
    // One step on: the frame number moves (the library drops a step asked
    // for while it decodes the one before).
    auto step = [&] {
        const std::int64_t before = w->GetCurrentFrame();
        ProcessUntil([&] {
            if (w->GetCurrentFrame() != before) return true;
            w->StepForward();
            return false;
        });
        return w->GetCurrentFrame() != before;
    };
    auto centre = [&] { return qGray(w->framebuffer()->pixel(w->width() / 2, w->height() / 2)); };
    // The frame as the library decodes it alone: B, G, R rows top-down.
    auto meanDiff = [&](const QImage& shot, std::int64_t frame) {
        std::vector<std::uint8_t> bgr(std::size_t(width) * std::size_t(height) * 3);
        EXPECT_NE(R26_SearchPicture((dir_ / name).c_str(), bgr.data(), std::uint32_t(frame - 1), 0), 0);
        double sum = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const QRgb p = shot.pixel(x, y);
                const std::uint8_t* r = &bgr[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3];
                sum += std::abs(qBlue(p) - r[0]) + std::abs(qGreen(p) - r[1]) + std::abs(qRed(p) - r[2]);
            }
        return sum / (3.0 * width * height);
    };
    ASSERT_TRUE(step());
    ASSERT_TRUE(w->Paused);
    std::vector<std::string> paths;
    std::vector<std::int64_t> frames;
    for (int i = 0; i < 2; ++i) {
        if (i == 1) ASSERT_TRUE(step());
        clock_.setLocalTime(second);  // both in one second, however long the steps took
        w->StartSnapshot();
        // Written before the call returns: nothing waits for a next picture.
        EXPECT_FALSE(w->SnapshotPending());
        paths.push_back(LastSnapshotPath(w->Port));
        frames.push_back(w->GetCurrentFrame());
        const auto native = platform::drives::toNative(paths.back());
        ASSERT_TRUE(native);
        const QImage shot(QString::fromStdString(native->string()), "BMP");
        ASSERT_EQ(shot.size(), QSize(width, height)) << paths.back();
        // The picture the window shows (paused, it shows no other).
        const int shotCentre = qGray(shot.pixel(width / 2, height / 2));
        EXPECT_TRUE(ProcessUntil([&] { return std::abs(centre() - shotCentre) <= 3; }))
            << paths.back() << ": " << shotCentre << ", shown " << centre();
        // Frame f of the recording, not a neighbour (neighbours lie 50 or
        // more grey levels apart).
        const double own = meanDiff(shot, frames.back());
        for (std::int64_t other : {frames.back() - 1, frames.back() + 1})
            if (other >= 1) EXPECT_LT(own * 3, meanDiff(shot, other)) << paths.back() << " frame " << other;
        EXPECT_LT(own, 20.0) << paths.back();
    }
    EXPECT_EQ(paths[0], "C:\\DVRDat\\20260302\\13\\RB\\12-3-20260302170506.BMP");
    EXPECT_EQ(paths[1], "C:\\DVRDat\\20260302\\13\\RB\\12-3-20260302170506 (2).BMP");
    EXPECT_NE(frames[0], frames[1]);
    // Both files are kept.
    for (const auto& p : paths) EXPECT_TRUE(fs::exists(*platform::drives::toNative(p))) << p;
}

TEST_F(PlayWindowTest, ASpeedStepThatResumesPlayClearsThePause) {
    // A step away from normal speed (faster from normal or fast, slower
    // from normal or slow) makes the library play on; a step back towards
    // normal leaves it paused. The window says what the library does, so
    // that the pause button works again.
    TPlayWindow* w = NewWindow({Record("r.mpg", 250, kBegin, 10)});
    OpenPlaying(w, 0);
    const struct Case {
        int from;
        bool faster;
        bool pausedAfter;
    } cases[] = {{0, true, false}, {1, true, false}, {0, false, false},
                 {-1, false, false}, {1, false, true}, {-1, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << (c.faster ? " faster" : " slower"));
        ASSERT_TRUE(w->Play(true, 0));
        ASSERT_EQ(w->SpeedStep, 0);
        ASSERT_TRUE(c.from > 0 ? w->Faster() : c.from < 0 ? w->Slower() : true);
        ASSERT_TRUE(w->Pause(true));
        ASSERT_TRUE(w->SetPlayedTime(1000));
        ASSERT_TRUE(c.faster ? w->Faster() : w->Slower());
        EXPECT_EQ(w->Paused, c.pausedAfter);
        const std::int64_t t0 = w->GetPlayedTime();
        // Playing: until it has played on, however busy the machine; paused:
        // a second in which it would have played on.
        ProcessUntil([&] { return w->GetPlayedTime() > t0 + 200; }, c.pausedAfter ? 1000 : 60000);
        EXPECT_EQ(w->GetPlayedTime() > t0 + 200, !c.pausedAfter) << t0 << " " << w->GetPlayedTime();
        // Paused or not, the pause button acts as the window says.
        EXPECT_EQ(w->Pause(true), !c.pausedAfter);
        EXPECT_TRUE(w->Paused);
    }
}

TEST_F(PlayWindowTest, APlayThatFailsLeavesTheWindowShown) {
    // A play with a seek to follow hides the window until the seek; when
    // the play itself fails no seek follows, and the window stays shown.
    TPlayWindow* w = NewWindow({Record("r.mpg", 250, kBegin, 10)});
    ASSERT_TRUE(w->OpenRecord(0));
    ASSERT_NE(ZR_PLAY_CloseFile(w->Port), 0);  // the port lost its file
    EXPECT_FALSE(w->Play(true, kBegin + 3 * kSecond));
    EXPECT_FALSE(w->Playing);
    EXPECT_FALSE(w->isHidden());
    // A play that succeeds hides it until the seek shows it.
    ASSERT_TRUE(w->OpenRecord(0));
    ASSERT_TRUE(w->CloseRecord());
    ASSERT_TRUE(w->OpenRecord(0));
    ASSERT_TRUE(w->Play(true, kBegin + 3 * kSecond));
    EXPECT_TRUE(w->isHidden());
    EXPECT_TRUE(w->SeekToTime(kBegin + 3 * kSecond));
    EXPECT_FALSE(w->isHidden());
}

// Windows started together end as each one's Play leaves it: started ones
// play at the shared speed, hidden until their seeks show them;
// one whose start fails stays shown and does not play; one without a file is
// left alone. The clock moves in small steps, so that no window plays to its
// file's end meanwhile.
TEST_F(PlayWindowTest, PlayTogetherEndsAsEachPlayWould) {
    ClockDriver driver(clock_);
    std::vector<TPlayWindow*> ws;
    for (int i = 0; i < 5; ++i) ws.push_back(NewWindow({Record("r" + std::to_string(i) + ".mpg", 250, kBegin, 10)}));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(ws[std::size_t(i)]->OpenRecord(0));
    ASSERT_NE(ZR_PLAY_CloseFile(ws[2]->Port), 0);  // the port lost its file
    container_->SpeedStep = 1;
    const TDateTime at = kBegin + 3 * kSecond;
    EXPECT_EQ(TPlayWindow::PlayTogether(ws, true, at), (std::vector<char>{1, 1, 0, 1, 0}));
    for (std::size_t i = 0; i < ws.size(); ++i) {
        SCOPED_TRACE(i);
        const bool started = i != 2 && i != 4;
        EXPECT_EQ(ws[i]->Playing, started);
        EXPECT_EQ(ws[i]->SpeedStep, started ? 1 : 0);
        EXPECT_EQ(ws[i]->isHidden(), started);
    }
    for (std::size_t i : {0u, 1u, 3u}) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(ws[i]->SeekToTime(at));
        EXPECT_FALSE(ws[i]->isHidden());
    }
}

TEST_F(PlayWindowTest, CloseAndDestroyWhilePlaying) {
    TPlayWindow* w = NewWindow({Record("r.mpg", 250, kBegin, 10)});
    OpenPlaying(w, 0);
    ASSERT_TRUE(w->Play(true, 0));
    w->Clip.BeginFrame = 5;
    EXPECT_TRUE(w->CloseRecord());
    EXPECT_FALSE(w->FileOpened);
    EXPECT_FALSE(w->Playing);
    EXPECT_FALSE(w->IndexReady);
    EXPECT_EQ(w->Clip.BeginFrame, 0);
    ASSERT_TRUE(w->OpenRecord(0));
    ASSERT_TRUE(w->Play(true, 0));
    container_->Windows().FreeWindow(0);  // stops and closes on the way
    container_->Windows().Pack();
    EXPECT_EQ(container_->Windows().Count(), 0);
}

}  // namespace


KESTREL_QT_TEST_MAIN
