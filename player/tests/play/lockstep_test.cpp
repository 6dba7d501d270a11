// Lock-step play on real recordings: windows played from a time are held
// there until every one has its picture at it, then advance one common second
// of the day at a time and wait for each other; on a clock that a driver
// moves on 5 ms after each turn of the GUI loop. Window i plays a recording
// that begins i seconds before the others, so that the windows' played times
// differ while the times of their pictures agree; every frame has its own
// grey level, so what a window shows tells its time too.
#include <QApplication>
#include <QEvent>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <thread>

#include "PlaySync.h"
#include "play_fixture.h"
#include "play_window_rules.h"
#include "qt_main.h"

namespace {

using namespace kestrel;
using namespace kestrel::test;

const TDateTime kBegin = EncodeDateTime(2026, 1, 4, 10, 0, 10);

TDateTime After(int seconds) { return kBegin + double(seconds) / 86400.0; }

class LockStep : public PlayFixture {
protected:
    void SetUp() override {
        PlayFixture::SetUp();
        driver_ = std::make_unique<ClockDriver>(clock_);
        container_ = std::make_unique<TPlayContainer>(nullptr, 0, true);
        container_->resize(731, 581);
    }
    void TearDown() override {
        container_.reset();
        driver_.reset();
        PlayFixture::TearDown();
    }

    // n windows; window i on a recording of `seconds` + i s that begins i s
    // before kBegin, opened with its index ready.
    void Open(int n, int seconds = 20) {
        for (int i = 0; i < n; ++i) {
            const TFileInfo r = Record("r" + std::to_string(i) + ".mpg", std::uint32_t((seconds + i) * 25),
                                       After(-i), seconds + i);
            TPlayWindow* w = container_->Windows().AddWindow();
            ASSERT_NE(w, nullptr);
            ASSERT_TRUE(w->SyncHeld());  // held until it plays
            TRecordList list;
            list.Add(r);
            w->SetRecords(list);
            ASSERT_TRUE(w->OpenRecord(0));
        }
        for (auto* w : container_->Windows().List) {
            ProcessUntil([&] { return w->IndexReady; });
            ASSERT_TRUE(w->IndexReady);
        }
        container_->ArrangeWindows();
    }

    // As the main window plays from a time: play, seek, release.
    void PlayAt(TDateTime t, bool resume = true) {
        container_->SyncStartAt(t);
        for (auto* w : container_->Windows().List)
            if (w && w->FileOpened) w->Play(resume, t);
        for (auto* w : container_->Windows().List)
            if (w && w->FileOpened && w->Playing) w->SeekToTimeAsync(t);
        container_->ResumeSync();
    }

    // One turn of the GUI loop, the clock moving on once every thread that
    // sleeps on it sleeps: the library's play threads, the released window
    // threads and the control thread while it runs.
    void Turn() {
        int n = 0;
        {
            std::lock_guard lock(container_->Sync()->mutex);
            for (auto* w : container_->Windows().List) {
                if (!w) continue;
                if (w->Playing) ++n;
                if (w->SyncThread() && !w->SyncThread()->Lane()->held) ++n;
            }
            if (!container_->Sync()->controlHeld) ++n;
        }
        driver_->SetSleepers(n);
        driver_->Turn();
    }
    void TurnUntil(const std::function<bool()>& done, int maxTurns = 200000) {
        for (int i = 0; i < maxTurns && !done(); ++i) Turn();
    }

    // The windows in lock-step (their threads released).
    std::vector<TPlayWindow*> Taking() {
        std::vector<TPlayWindow*> ws;
        for (auto* w : container_->Windows().List)
            if (w && !w->SyncHeld()) ws.push_back(w);
        return ws;
    }

    std::optional<SyncBarrier> AtBarrier() { return ReadBarrier(*container_); }

    // Runs until `count` barriers more have been seen.
    std::vector<SyncBarrier> RunBarriers(std::size_t count, int maxTurns = 200000) {
        BarrierLog log(*container_);
        for (int i = 0; i < maxTurns && log.seen.size() < count; ++i) {
            Turn();
            log.Sample();
        }
        EXPECT_GE(log.seen.size(), count);
        return log.seen;
    }

    std::unique_ptr<ClockDriver> driver_;
    std::unique_ptr<TPlayContainer> container_;
};

TEST_F(LockStep, WindowsPlayedFromATimeStepTogetherFromThatSecond) {
    for (int n : {2, 4, 16}) {
        SCOPED_TRACE(n);
        container_->Windows().Clear();
        ASSERT_NO_FATAL_FAILURE(Open(n));
        PlayAt(After(3));
        const auto seen = RunBarriers(4);
        ASSERT_FALSE(seen.empty());
        // The first barrier is the play time itself: every window held there.
        EXPECT_EQ(*seen.front().seconds.begin(), DayMs(After(3)));
        ExpectTogether(seen, kBegin, std::size_t(n));
    }
}

TEST_F(LockStep, EveryStepLastsTheSecondItPlays) {
    // Windows that reach each barrier together are played on only once the
    // picture they paused on has had its frame's time: the library shows the
    // next picture at once on a resume, and a release at once left each
    // second's last picture on the screen for a few milliseconds and played
    // every second in 960 ms.
    ASSERT_NO_FATAL_FAILURE(Open(2));
    PlayAt(After(3));
    const auto seen = RunBarriers(7);
    ASSERT_GE(seen.size(), 7u);
    ExpectTogether(seen, kBegin, 2);
    // From the first step's end on: the first step starts from the held
    // start, where the windows have stood for their seeks' time already.
    const std::int64_t played = *seen.back().seconds.begin() - *seen[1].seconds.begin();
    const auto took = static_cast<std::int32_t>(seen.back().seenAt - seen[1].seenAt);
    EXPECT_EQ(played, 1000 * std::int64_t(seen.size() - 2));
    EXPECT_GE(took, played - 20) << "a step shorter than the second it played";
    EXPECT_LE(took, played + 40) << "a step longer than the second it played";
}

TEST_F(LockStep, AWindowThatJumpsAheadWithinAStepHoldsNoOneForTheJump) {
    // File mode: the play-end button sends a window to its end while the
    // windows play, without leaving the lock-step. The time it jumped is no
    // time its picture stood: the other window plays on at its pace.
    container_->FileMode = true;
    ASSERT_NO_FATAL_FAILURE(Open(2, 40));
    TPlayWindow* jumper = container_->Windows().GetWindow(0);
    TPlayWindow* other = container_->Windows().GetWindow(1);
    for (auto* w : container_->Windows().List) ASSERT_TRUE(w->Play(true, 0));
    container_->ResumeSync();
    TurnUntil([&] { return other->SyncTimeMs() >= 3000; });
    ASSERT_GE(other->SyncTimeMs(), 3000);
    ASSERT_TRUE(jumper->GoToEnd());
    const std::uint32_t at = clock_.tickCount();
    const std::int64_t from = other->SyncTimeMs();
    TurnUntil([&] { return other->SyncTimeMs() >= from + 8000; });
    ASSERT_GE(other->SyncTimeMs(), from + 8000);
    EXPECT_LT(clock_.tickCount() - at, 9000u) << "8 s of play held up by the jump";
}

TEST_F(LockStep, SeeksSlowerThanTheBoundStillMeetAtThePlayTime) {
    // The windows' seeks to the play time land only after more than one
    // bound (a busy machine; here the configured wait before a seek): the
    // round finds no window at the common second and waits once more,
    // rather than move it on a second, which would make every window jump
    // ahead when its seek landed.
    ASSERT_NO_FATAL_FAILURE(Open(3));
    container_->WaitTime = int(kSyncWaitMs + 500);
    PlayAt(After(3));
    const auto seen = RunBarriers(3);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(*seen.front().seconds.begin(), DayMs(After(3)));
    ExpectTogether(seen, kBegin, 3);
}

TEST_F(LockStep, AWindowThatStallsWhileAnotherStandsAheadHoldsTheRoundsNoLongerThanTheBound) {
    // One window stands outside the common second (ahead of it), the other
    // stalls on its way there with no seek pending: the rounds go on at the
    // bound, as for any window that stops playing, instead of waiting for
    // the stalled one for ever.
    ASSERT_NO_FATAL_FAILURE(Open(2, 40));
    PlayAt(After(2));
    RunBarriers(2);
    TPlayWindow* a = container_->Windows().GetWindow(0);
    TPlayWindow* b = container_->Windows().GetWindow(1);
    TurnUntil([&] { return a->SyncThread()->Stepping() && !a->Paused && b->SyncThread()->Stepping() && !b->Paused; });
    ASSERT_TRUE(PF_SetPlayedTime(a->Port, std::uint32_t(a->GetPlayedTime() + 2500)));
    ASSERT_TRUE(PF_Pause(b->Port, true));
    const std::uint64_t rounds = container_->SyncControl()->Rounds();
    const std::uint32_t at = clock_.tickCount();
    while (container_->SyncControl()->Rounds() < rounds + 3 && clock_.tickCount() - at < 30000) Turn();
    EXPECT_GE(container_->SyncControl()->Rounds(), rounds + 3)
        << "no round in " << clock_.tickCount() - at << " ms of play";
}

TEST_F(LockStep, WindowsHiddenUntilTheirSeekStayHiddenWhenArranged) {
    ASSERT_NO_FATAL_FAILURE(Open(2));
    TPlayWindow* a = container_->Windows().GetWindow(0);
    TPlayWindow* b = container_->Windows().GetWindow(1);
    container_->SyncStartAt(After(5));
    ASSERT_TRUE(a->Play(true, After(5)));
    ASSERT_TRUE(b->Play(true, After(5)));
    EXPECT_TRUE(a->isHidden());
    container_->ArrangeWindows();
    EXPECT_TRUE(a->isHidden()) << "shown before its picture is at the play time";
    EXPECT_TRUE(a->AwaitingSeek());
    // Stopped before its seek: shown again, as a stopped window.
    ASSERT_TRUE(b->Stop());
    EXPECT_FALSE(b->isHidden());
    EXPECT_FALSE(b->AwaitingSeek());
    a->SeekToTimeAsync(After(5));
    container_->ResumeSync();
    TurnUntil([&] { return !a->AwaitingSeek(); });
    EXPECT_FALSE(a->isHidden());
    // Its picture is the one at the play time.
    EXPECT_EQ(WholeSecondMs(a->SyncTimeMs()), DayMs(After(5)));
}

TEST_F(LockStep, AWindowPausedBeforeItsSeekShowsItsPictureAtThePlayTime) {
    ASSERT_NO_FATAL_FAILURE(Open(2));
    TPlayWindow* a = container_->Windows().GetWindow(0);
    TPlayWindow* b = container_->Windows().GetWindow(1);
    PlayAt(After(5));
    ASSERT_TRUE(a->AwaitingSeek());
    ASSERT_TRUE(a->SyncThread()->SeekPending());
    // The user pauses while the seek still waits: the pause holds the window
    // out of lock-step, and the window shows the play time, paused there,
    // not nothing (hidden) or its file's start.
    ASSERT_TRUE(a->Pause(true));
    EXPECT_TRUE(a->SyncHeld());
    EXPECT_FALSE(a->AwaitingSeek());
    EXPECT_FALSE(a->isHidden());
    EXPECT_TRUE(a->Paused);
    EXPECT_EQ(WholeSecondMs(a->SyncTimeMs()), DayMs(After(5)));
    // The other plays on from the play time.
    const auto seen = RunBarriers(2);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(*seen.front().seconds.begin(), DayMs(After(5)));
    EXPECT_FALSE(b->isHidden());
    EXPECT_EQ(WholeSecondMs(a->SyncTimeMs()), DayMs(After(5)));
}

TEST_F(LockStep, AWindowWhoseSpeedChangesBeforeItsSeekIsShownWhenItPlaysOn) {
    for (const int step : {1, -1}) {
        SCOPED_TRACE(step);
        ASSERT_NO_FATAL_FAILURE(Open(1));
        TPlayWindow* w = container_->Windows().GetWindow(0);
        // Its recording begins at the play time, as a window's next one does
        // when its recordings follow one another.
        PlayAt(After(0));
        ASSERT_TRUE(w->AwaitingSeek());
        ASSERT_TRUE(w->SyncThread()->SeekPending());
        ASSERT_TRUE(step > 0 ? w->Faster() : w->Slower());
        container_->SpeedStep = step;
        container_->SyncRejoin(After(0));
        const auto seen = RunBarriers(2);
        ASSERT_FALSE(seen.empty());
        EXPECT_FALSE(w->AwaitingSeek());
        EXPECT_FALSE(w->isHidden()) << "plays on unseen";
        container_->Windows().Clear();
    }
}

TEST_F(LockStep, WindowsStartedApartMeetAtTheSecondOfTheFurthest) {
    // Played from where they stand (no play from a time): window 0 two
    // seconds into its picture time's day ahead of the others.
    ASSERT_NO_FATAL_FAILURE(Open(3));
    for (auto* w : container_->Windows().List) {
        ASSERT_TRUE(w->Play(true, 0));
        ASSERT_TRUE(w->Pause(true));
    }
    for (auto* w : container_->Windows().List) ASSERT_TRUE(w->SetPlayedTime(1000 * w->WindowNo + 500));
    ASSERT_TRUE(container_->Windows().GetWindow(0)->SetPlayedTime(2500));
    for (auto* w : container_->Windows().List) ASSERT_TRUE(w->Pause(false));
    container_->ResumeSync();
    auto seen = RunBarriers(5);
    // At most the first barrier finds them apart; from then on one second.
    ASSERT_GE(seen.size(), 3u);
    if (seen.front().seconds.size() > 1) seen.erase(seen.begin());
    ExpectTogether(seen, kBegin, 3);
}

TEST_F(LockStep, AWindowThrownBackJoinsAtTheNextCommonSecondBySeek) {
    ASSERT_NO_FATAL_FAILURE(Open(3));
    PlayAt(After(2));
    RunBarriers(2);
    // Behind the others by three seconds, behind the window's back (the
    // library moved, not the window): the barrier waits for it at most the
    // bound, then it joins by a seek rather than run loose.
    TPlayWindow* w = container_->Windows().GetWindow(1);
    TurnUntil([&] { return w->SyncThread()->Stepping() && !w->Paused; });
    ASSERT_TRUE(PF_SetPlayedTime(w->Port, std::uint32_t(std::max<std::int64_t>(0, w->GetPlayedTime() - 3000))));
    const std::uint64_t rounds = container_->SyncControl()->Rounds();
    const std::uint32_t at = clock_.tickCount();
    auto seen = RunBarriers(4);
    ASSERT_GE(seen.size(), 2u);
    // The barrier it missed (the others alone) is not one of all three.
    ExpectTogether(seen, kBegin, 3);
    EXPECT_GT(container_->SyncControl()->Rounds(), rounds);
    // No round waited longer than the bound.
    EXPECT_LT(clock_.tickCount() - at, 4 * (kSyncWaitMs + kSyncPollMs));
}

TEST_F(LockStep, AWindowSentToTheCommonSecondNeverGoesBackWithinIt) {
    // The barrier sends a window that missed it to the common second; by the
    // time the seek runs, the window may have played into that second: it
    // waits there rather than show an older picture. A user's seek (a play
    // from a time) shows the time asked for, and a window ahead by a whole
    // second or more is still set back to the common second, never below it.
    ASSERT_NO_FATAL_FAILURE(Open(1));
    TPlayWindow* w = container_->Windows().GetWindow(0);
    ASSERT_TRUE(w->Play(true, 0));
    ASSERT_TRUE(w->Pause(true));
    ASSERT_TRUE(w->SetPlayedTime(5000));
    const std::int64_t second = WholeSecondMs(w->SyncTimeMs()) + 1000;
    struct Case {
        std::int64_t from;  // ms past the common second where the window stands
        bool joins;
        bool stays;
    };
    for (const Case c : {Case{300, true, true}, Case{60, true, true}, Case{990, true, true},
                         Case{300, false, false}, Case{-700, true, false}, Case{1300, true, false}}) {
        SCOPED_TRACE(c.from);
        SCOPED_TRACE(c.joins);
        ASSERT_TRUE(w->SetPlayedTime(w->GetPlayedTime() + (second + c.from - w->SyncTimeMs())));
        const std::int64_t before = w->SyncTimeMs();
        ASSERT_EQ(WholeSecondMs(before), WholeSecondMs(second + c.from));
        bool wait = true;
        const std::int64_t after = w->SyncSeek(second, true, wait, c.joins);
        EXPECT_FALSE(wait);
        EXPECT_TRUE(w->Paused);
        EXPECT_EQ(after, w->SyncTimeMs());
        EXPECT_EQ(WholeSecondMs(after), second);
        if (c.stays)
            EXPECT_EQ(after, before);
        else
            EXPECT_LT(after, second + 100) << "not the first picture of the second";
    }
}

TEST_F(LockStep, ASeekToASecondPastItsFileEndsTheWindow) {
    // A 6-s recording (150 frames): its length counts 5 whole seconds, its
    // pictures run on to 5.96 s, shown 0.5 s later in the day (the record's
    // second left over, split before and after). A next record follows
    // after a gap.
    TPlayWindow* w = container_->Windows().AddWindow();
    TRecordList list;
    list.Add(Record("six.mpg", 6 * 25, kBegin, 6));
    list.Add(Record("next.mpg", 10 * 25, After(8), 10));
    w->SetRecords(list);
    ASSERT_TRUE(w->OpenRecord(0));
    ProcessUntil([&] { return w->IndexReady; });
    ASSERT_TRUE(w->IndexReady);
    ASSERT_EQ(w->FileTimeMs, 5000);
    ASSERT_TRUE(w->Play(true, 0));
    ASSERT_TRUE(w->Pause(true));
    struct Case {
        int second;   // the common second it is sent to, from kBegin
        bool joins;   // the barrier's seek of a window that missed it
        int lands;    // the second it then stands in; -1: it has ended
    };
    // A user's seek past the end stays at the file's length, as it always
    // has; the barrier's lands in the file's last, partial second, and past
    // it ends the window.
    for (const Case c : {Case{9, false, 5}, Case{6, true, 6}, Case{7, true, -1}}) {
        SCOPED_TRACE(c.second);
        bool wait = true;
        debug_.clear();
        const std::int64_t after = w->SyncSeek(DayMs(After(c.second)), true, wait, c.joins);
        EXPECT_FALSE(wait);
        // Past the end is no failed seek.
        for (const auto& line : debug_) EXPECT_EQ(line.find("定位到时间点错误"), std::string::npos) << line;
        if (c.lands < 0) {
            EXPECT_EQ(after, -1);
            EXPECT_FALSE(w->Playing);
            EXPECT_TRUE(w->FileOpened);
            // Its next record is noted, as at the file's end.
            EXPECT_TRUE(w->HasNextRecord);
            EXPECT_EQ(DayMs(w->NextRecordBegin), DayMs(After(8)));
        } else {
            EXPECT_TRUE(w->Playing);
            EXPECT_TRUE(w->Paused);
            EXPECT_EQ(WholeSecondMs(after), DayMs(After(c.lands)));
        }
    }
}

TEST_F(LockStep, ASeekRefusedWithinItsFileWritesTheDebugLine) {
    // The library refuses the move (its port no longer plays under the
    // window; the error it told last stands): the line a user's seek writes
    // for such a failure, and the window stays in its file.
    TPlayWindow* w = container_->Windows().AddWindow();
    TRecordList list;
    list.Add(Record("ten.mpg", 10 * 25, kBegin, 10));
    w->SetRecords(list);
    ASSERT_TRUE(w->OpenRecord(0));
    ASSERT_TRUE(w->Play(true, 0));
    ProcessUntil([&] { return w->IndexReady; });
    ASSERT_TRUE(w->IndexReady);
    ASSERT_TRUE(w->Pause(true));
    ASSERT_FALSE(PF_SetPlayedTime(w->Port, 60000));  // leaves its error behind
    ASSERT_FALSE(w->LastErrorText().empty());
    ASSERT_TRUE(PF_Stop(w->Port));
    debug_.clear();
    for (bool joins : {false, true}) {
        SCOPED_TRACE(joins);
        bool wait = true;
        w->SyncSeek(DayMs(After(4)), true, wait, joins);
        EXPECT_FALSE(wait);
        EXPECT_TRUE(w->Playing);
        EXPECT_TRUE(w->FileOpened);
        ASSERT_FALSE(debug_.empty());
        EXPECT_EQ(debug_.back(), "Port: " + std::to_string(w->Port) + " 定位到时间点错误");
        debug_.clear();
    }
}

TEST_F(LockStep, AWindowStalledInItsLastSecondEndsAndTheOthersGoOn) {
    // Window 0 (the first, whose picture time the play follows) on a 6-s
    // recording; window 1 on 40 s. Window 0 stalls in its last second (a
    // busy machine) and misses the barrier: sent to a second its file does
    // not reach, it ends as at its file's end, rather than stand at its end
    // in lock-step for ever.
    TPlayWindow* a = container_->Windows().AddWindow();
    TPlayWindow* b = container_->Windows().AddWindow();
    TRecordList la, lb;
    la.Add(Record("short.mpg", 6 * 25, kBegin, 6));
    lb.Add(Record("long.mpg", 40 * 25, kBegin, 40));
    a->SetRecords(la);
    b->SetRecords(lb);
    ASSERT_TRUE(a->OpenRecord(0));
    ASSERT_TRUE(b->OpenRecord(0));
    ProcessUntil([&] { return a->IndexReady && b->IndexReady; });
    container_->ArrangeWindows();
    PlayAt(After(1));
    RunBarriers(3);
    TurnUntil([&] { return a->SyncThread()->Stepping() && !a->Paused && a->GetPlayedTime() >= 5050; });
    ASSERT_GE(a->GetPlayedTime(), 5050);
    ASSERT_TRUE(PF_Pause(a->Port, true));  // the library stands; the window does not know
    TurnUntil([&] { return !a->Playing; }, 20000);
    EXPECT_FALSE(a->Playing) << "still at its end in lock-step";
    EXPECT_TRUE(a->SyncHeld());
    EXPECT_EQ(container_->FirstPlayingWindow(), b);
    // The other goes on, a second at a time.
    auto seen = RunBarriers(3, 20000);
    ExpectTogether(seen, kBegin, 1);
    EXPECT_GE(*seen.back().seconds.begin(), DayMs(After(8)));
}

TEST_F(LockStep, PauseAndPlayAgainStepTogetherFromThePlayTime) {
    ASSERT_NO_FATAL_FAILURE(Open(4));
    PlayAt(After(1));
    RunBarriers(2);
    // The user's pause holds every window where it stands, mid-step or not.
    TurnUntil([&] { return container_->Windows().GetWindow(2)->SyncThread()->Stepping(); });
    for (auto* w : container_->Windows().List) w->Pause(true);
    for (auto* w : container_->Windows().List) {
        EXPECT_TRUE(w->Paused);
        EXPECT_TRUE(w->SyncHeld());
    }
    // Nothing plays them on while they are paused.
    std::map<TPlayWindow*, std::int64_t> paused;
    for (auto* w : container_->Windows().List) paused[w] = w->GetPlayedTime();
    for (int i = 0; i < 600; ++i) Turn();  // 3 s of test time
    for (auto* w : container_->Windows().List) EXPECT_EQ(w->GetPlayedTime(), paused[w]);
    // Play again at a time: together from there.
    PlayAt(After(6));
    const auto seen = RunBarriers(3);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(*seen.front().seconds.begin(), DayMs(After(6)));
    ExpectTogether(seen, kBegin, 4);
}

TEST_F(LockStep, SpeedStepsAndSingleStepsThenPlayKeepThemTogether) {
    ASSERT_NO_FATAL_FAILURE(Open(3));
    PlayAt(After(1));
    RunBarriers(2);
    // Twice the speed for every window (as the fast button does), then back
    // into lock-step at the play's common second.
    for (auto* w : container_->Windows().List) {
        ASSERT_TRUE(w->Faster());
        EXPECT_TRUE(w->SyncHeld());
    }
    container_->SpeedStep = 1;
    container_->SyncRejoin(After(1));
    auto seen = RunBarriers(4);
    ExpectTogether(seen, kBegin, 3);
    for (auto* w : container_->Windows().List) EXPECT_EQ(w->SpeedStep, 1);
    // A second of play took half a second of the clock.
    const std::uint32_t at = clock_.tickCount();
    seen = RunBarriers(4);
    ExpectTogether(seen, kBegin, 3);
    EXPECT_LT(clock_.tickCount() - at, 4u * 700u);
    // Back to normal speed while the windows stand paused at a barrier: a
    // step towards normal leaves the barrier's pause as it was, and the
    // rejoin must take that pause for the barrier's, not the user's.
    TurnUntil([&] {
        for (auto* w : container_->Windows().List)
            if (!w->Paused) return false;
        return true;
    });
    for (auto* w : container_->Windows().List) {
        ASSERT_TRUE(w->Paused);
        ASSERT_TRUE(w->Slower());
    }
    container_->SpeedStep = 0;
    container_->SyncRejoin(After(1));
    seen = RunBarriers(3);
    ExpectTogether(seen, kBegin, 3);
    for (auto* w : container_->Windows().List) {
        EXPECT_EQ(w->SpeedStep, 0);
        EXPECT_FALSE(w->SyncHeld());
    }
    // Single steps, then play at a time.
    for (auto* w : container_->Windows().List) ASSERT_TRUE(w->StepForward());
    for (auto* w : container_->Windows().List) EXPECT_TRUE(w->SyncHeld());
    PlayAt(After(8));
    seen = RunBarriers(3);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(*seen.front().seconds.begin(), DayMs(After(8)));
    ExpectTogether(seen, kBegin, 3);
}

TEST_F(LockStep, ASpeedChangeMidStepPlaysOnFromWhereTheWindowsStand) {
    // Faster, then slower again, each while the windows play through a
    // second: they go on from where they stand at the new speed and meet at
    // the end of that second, rather than skip the rest of it.
    ASSERT_NO_FATAL_FAILURE(Open(3));
    const auto& list = container_->Windows().List;
    PlayAt(After(2));
    RunBarriers(2);
    for (const int step : {1, 0}) {
        SCOPED_TRACE(step);
        // Every window playing, 300 to 700 ms into the same second.
        TurnUntil([&] {
            std::set<std::int64_t> seconds;
            for (auto* w : list) {
                const std::int64_t t = w->SyncTimeMs();
                if (!w->SyncThread()->Stepping() || w->Paused || t % 1000 < 300 || t % 1000 > 700) return false;
                seconds.insert(WholeSecondMs(t));
            }
            return seconds.size() == 1;
        });
        std::map<TPlayWindow*, std::int64_t> from;
        for (auto* w : list) {
            ASSERT_FALSE(w->Paused);
            from[w] = w->SyncTimeMs();
        }
        const std::int64_t second = WholeSecondMs(from.begin()->second);
        for (auto* w : list) ASSERT_TRUE(step > 0 ? w->Faster() : w->Slower());
        container_->SpeedStep = step;
        BarrierLog log(*container_);
        container_->SyncRejoin(After(2));
        // Until they meet past that second, each window's times as the turns
        // see them.
        std::map<TPlayWindow*, std::vector<std::int64_t>> shown;
        const auto past = [&] { return !log.seen.empty() && *log.seen.back().seconds.rbegin() > second; };
        for (int i = 0; i < 20000 && !past(); ++i) {
            Turn();
            log.Sample();
            for (auto* w : list) shown[w].push_back(w->SyncTimeMs());
        }
        ASSERT_TRUE(past());
        // Where they stood, then the end of that second: one second at each.
        for (const auto& b : log.seen) EXPECT_EQ(b.seconds.size(), 1u);
        EXPECT_EQ(*log.seen.back().seconds.begin(), second + 1000) << "not the second they were heading to";
        for (auto* w : list) {
            const auto& t = shown[w];
            EXPECT_TRUE(std::any_of(t.begin(), t.end(), [&](std::int64_t ms) { return ms > from[w] && ms < second + 900; }))
                << "window " << w->WindowNo << " skipped from " << from[w] - second << " ms to the end of its second";
            EXPECT_TRUE(std::none_of(t.begin(), t.end(), [&](std::int64_t ms) { return ms >= 0 && ms < from[w] - 40; }))
                << "window " << w->WindowNo << " went back";
        }
        ExpectTogether(RunBarriers(3), kBegin, 3);
        for (auto* w : list) EXPECT_EQ(w->SpeedStep, step);
    }
}

TEST_F(LockStep, AWindowJoiningARunningPlayMeetsTheOthersAtTheirSecond) {
    ASSERT_NO_FATAL_FAILURE(Open(3));
    TPlayWindow* late = container_->Windows().GetWindow(2);
    ASSERT_TRUE(late->CloseRecord());
    container_->SyncStartAt(After(2));
    for (int i = 0; i < 2; ++i) {
        TPlayWindow* w = container_->Windows().GetWindow(i);
        ASSERT_TRUE(w->Play(true, After(2)));
        w->SeekToTimeAsync(After(2));
    }
    container_->ResumeSync();
    RunBarriers(3);
    // Opened and played in the running play, as the seek message does.
    ASSERT_TRUE(late->OpenRecord(0));
    ProcessUntil([&] { return late->IndexReady; });
    ASSERT_TRUE(late->Play(true, 0));
    container_->SyncJoin(late, After(2));
    container_->ResumeSync();
    TurnUntil([&] { return Taking().size() == 3 && AtBarrier().has_value(); });
    auto seen = RunBarriers(4);
    // It waits at the next common second while the others leave the
    // barrier it came too late for; from there on they meet.
    ASSERT_GE(seen.size(), 3u);
    if (seen.front().seconds.size() > 1) seen.erase(seen.begin());
    ExpectTogether(seen, kBegin, 3);
}

TEST_F(LockStep, ClosingAWindowAndAShorterRecordingLeaveTheOthersTogether) {
    // Window 0's recording is 8 s, the others' 20 s and more.
    ASSERT_NO_FATAL_FAILURE(Open(4));
    TPlayWindow* shorter = container_->Windows().GetWindow(0);
    TRecordList list;
    list.Add(Record("short.mpg", 8 * 25, kBegin, 8));
    ASSERT_TRUE(shorter->CloseRecord());
    shorter->SetRecords(list);
    ASSERT_TRUE(shorter->OpenRecord(0));
    ProcessUntil([&] { return shorter->IndexReady; });
    PlayAt(After(4));
    RunBarriers(2);
    // Closed in the running play.
    container_->Windows().FreeWindow(3);
    container_->Windows().Pack();
    // The short one reaches its end and stops; the others go on together.
    auto seen = RunBarriers(6);
    EXPECT_FALSE(shorter->Playing);
    while (!seen.empty() && seen.front().times.size() != 2) seen.erase(seen.begin());
    ASSERT_GE(seen.size(), 2u);
    ExpectTogether(seen, kBegin, 2);
}

TEST_F(LockStep, HeldOnPauseStopSpeedChangeAndSingleStep) {
    ASSERT_NO_FATAL_FAILURE(Open(4));
    PlayAt(After(1));
    RunBarriers(1);
    TPlayWindow* a = container_->Windows().GetWindow(0);
    TPlayWindow* b = container_->Windows().GetWindow(1);
    TPlayWindow* c = container_->Windows().GetWindow(2);
    TPlayWindow* d = container_->Windows().GetWindow(3);
    ASSERT_TRUE(a->Faster());
    EXPECT_TRUE(a->SyncHeld());
    ASSERT_TRUE(b->StepForward());
    EXPECT_TRUE(b->SyncHeld());
    ASSERT_TRUE(c->Stop());
    EXPECT_TRUE(c->SyncHeld());
    ASSERT_TRUE(d->Pause(true));
    EXPECT_TRUE(d->SyncHeld());
    // Playing again releases; closing holds.
    ASSERT_TRUE(d->Play(true, 0));
    EXPECT_FALSE(d->SyncHeld());
    ASSERT_TRUE(c->CloseRecord());
    EXPECT_TRUE(c->SyncHeld());
    ASSERT_TRUE(c->OpenRecord(0));
    EXPECT_TRUE(c->SyncHeld());
}

TEST_F(LockStep, AStepQueuedBeforeAStopLeavesTheWindowStopped) {
    ASSERT_NO_FATAL_FAILURE(Open(1));
    TPlayWindow* w = container_->Windows().GetWindow(0);
    PlayAt(After(1));
    RunBarriers(1);
    // The round hands out its grant; without the GUI loop the window thread
    // takes it and queues the step's play, while the window stands paused.
    // (A bound only for a thread that never comes: a busy machine may take
    // long to run it.)
    for (int i = 0; i < 30000 && !w->SyncThread()->Stepping(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(w->SyncThread()->Stepping());
    ASSERT_TRUE(w->Paused);
    // The user stops it before the queued call runs: it stays stopped.
    ASSERT_TRUE(w->Stop());
    for (int i = 0; i < 400; ++i) Turn();
    EXPECT_FALSE(w->Playing);
    EXPECT_TRUE(w->SyncHeld());
    EXPECT_FALSE(w->SyncThread()->Stepping());
}

TEST_F(LockStep, AWindowPlayedAgainAfterARoundWithoutLanesWakesTheControlThread) {
    ASSERT_NO_FATAL_FAILURE(Open(1));
    PlayAt(After(1));
    RunBarriers(1);
    TPlayWindow* w = container_->Windows().GetWindow(0);
    // Stopped, the only window leaves the control thread without lanes: it
    // holds itself.
    ASSERT_TRUE(w->Stop());
    TurnUntil([&] { return container_->SyncControl()->Held(); }, 5000);
    ASSERT_TRUE(container_->SyncControl()->Held());
    // Played again (as a file end's continuation does, with no start from
    // the main window), the window's release wakes the control thread.
    ASSERT_TRUE(w->Play(true, 0));
    const auto seen = RunBarriers(3, 5000);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_FALSE(container_->SyncControl()->Held());
}

TEST_F(LockStep, FreeingTheContainerMidStepNeitherHangsNorLeaks) {
    ASSERT_NO_FATAL_FAILURE(Open(4));
    PlayAt(After(1));
    TurnUntil([&] { return container_->SyncControl()->Rounds() > 0; }, 3000);
    // Freed with steps handed out, not before the first round.
    ASSERT_GT(container_->SyncControl()->Rounds(), 0u);
    container_.reset();
    // Queued calls of the threads find nothing.
    QApplication::processEvents();
    SUCCEED();
}

TEST_F(LockStep, WithoutLockStepWindowsPlayFreely) {
    // Check=0: no threads; a play from a time plays at once, as it always has.
    container_ = std::make_unique<TPlayContainer>(nullptr, 0, false);
    container_->resize(731, 581);
    clock_.setAutoAdvance(true);
    driver_.reset();
    const TFileInfo r = Record("free.mpg", 250, kBegin, 10);
    TPlayWindow* w = container_->Windows().AddWindow();
    TRecordList list;
    list.Add(r);
    w->SetRecords(list);
    ASSERT_TRUE(w->OpenRecord(0));
    EXPECT_EQ(w->SyncThread(), nullptr);
    ASSERT_TRUE(w->Play(true, After(3)));
    EXPECT_FALSE(w->Paused);
    EXPECT_TRUE(w->isHidden());
    w->SeekToTimeAsync(After(3));
    ProcessUntil([&] { return !w->AwaitingSeek(); });
    EXPECT_FALSE(w->isHidden());
    EXPECT_FALSE(w->Paused);
}

}  // namespace

namespace {

// The driver moves the clock only while every thread rests: never while one
// computes (however long the GUI thread gives no turn), and whenever the GUI
// thread waits for a thread that sleeps on the clock.
TEST(ClockDriverTest, MovesOnlyWhileEveryThreadRests) {
    platform::clock::TestClock clock;
    ClockDriver driver(clock);
    std::atomic<bool> done{false};
    std::atomic<std::uint32_t> moved{0};
    std::thread busy([&] {
        const std::uint32_t at = clock.tickCount();
        while (!done) moved = std::max(moved.load(), clock.tickCount() - at);
    });
    // No turn and no sleep on the clock: a GUI thread kept from its turns
    // (here by a sleep of its own) while another thread works.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done = true;
    busy.join();
    EXPECT_EQ(moved, 0u);
    // The GUI thread waits for a thread asleep on the clock: the clock moves
    // until the sleep ends.
    const std::uint32_t before = clock.tickCount();
    std::thread sleeper([&] { clock.sleepFor(100, {}); });
    sleeper.join();
    EXPECT_GE(clock.tickCount() - before, 100u);
}

}  // namespace

KESTREL_QT_TEST_MAIN
