// Lock-step play on real recordings: windows advance one second of played
// time at a time and wait for each other, on a clock that a driver moves on
// 5 ms after each turn of the GUI loop.
#include <QApplication>
#include <QEvent>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "PlaySync.h"
#include "play_fixture.h"
#include "qt_main.h"

namespace {

using namespace kestrel;
using namespace kestrel::test;

const TDateTime kBegin = EncodeDateTime(2026, 1, 4, 10, 0, 0);

// Calls `fn` before each event that the GUI thread's loop delivers, while it
// lives.
class EventWatch : public QObject {
public:
    explicit EventWatch(std::function<void()> fn) : fn_(std::move(fn)) { qApp->installEventFilter(this); }
    ~EventWatch() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject*, QEvent*) override {
        if (!busy_) {
            busy_ = true;
            fn_();
            busy_ = false;
        }
        return false;
    }

private:
    std::function<void()> fn_;
    bool busy_ = false;
};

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

    // n windows, each on its own recording of 20 s, opened and started as
    // the main window starts them.
    void Start(int n) {
        const TFileInfo r = Record("r.mpg", 500, kBegin, 20);
        for (int i = 0; i < n; ++i) {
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
        // All from the start of their files, as a time-mode start seeks them
        // to one time.
        for (auto* w : container_->Windows().List) {
            ASSERT_TRUE(w->Play(true, 0));
            ASSERT_TRUE(w->Pause(true));
            ASSERT_TRUE(w->GoToStart());
        }
        for (auto* w : container_->Windows().List) EXPECT_FALSE(w->SyncHeld());
        // Play, window and control threads: the clock waits for all asleep.
        driver_->SetSleepers(2 * n + 1);
        container_->GrantSteps();
        container_->ResumeSync();
    }

    void Turn() { driver_->Turn(); }

    // The played seconds whenever every window of `ws` stands paused between
    // two steps, once per distinct set. The windows change only on the GUI
    // thread, and one turn of its loop may run a step's last pause and the
    // next step's plays together: so the state is read before every event
    // the loop delivers as well as after the turn, and no pause between two
    // steps goes unseen, however the threads' calls fall into the turns.
    std::vector<std::set<std::int64_t>> RunRounds(const std::vector<TPlayWindow*>& ws, std::uint64_t rounds,
                                                  int maxTurns = 200000) {
        std::vector<std::set<std::int64_t>> seen;
        const std::uint64_t start = container_->SyncControl()->Rounds();
        std::map<TPlayWindow*, std::int64_t> last;
        const auto sample = [&] {
            for (auto* w : ws)
                if (!w->Paused) return;
            std::map<TPlayWindow*, std::int64_t> now;
            std::set<std::int64_t> seconds;
            for (auto* w : ws) {
                now[w] = w->GetPlayedTime();
                seconds.insert(now[w] / 1000);
            }
            if (now != last) seen.push_back(seconds);
            last = now;
        };
        EventWatch watch(sample);
        for (int i = 0; i < maxTurns && container_->SyncControl()->Rounds() < start + rounds; ++i) {
            Turn();
            sample();
        }
        EXPECT_GE(container_->SyncControl()->Rounds(), start + rounds);
        return seen;
    }

    std::unique_ptr<ClockDriver> driver_;
    std::unique_ptr<TPlayContainer> container_;
};

TEST_F(LockStep, TwoWindowsStepTogether) {
    ASSERT_NO_FATAL_FAILURE(Start(2));
    const auto seen = RunRounds(container_->Windows().List, 5);
    ASSERT_GE(seen.size(), 3u);
    for (const auto& s : seen) EXPECT_EQ(s.size(), 1u) << "windows apart: " << *s.begin() << " .. " << *s.rbegin();
    // They did advance, a second at a time.
    EXPECT_GE(*seen.back().begin(), 3);
}

TEST_F(LockStep, SixteenWindowsStepTogether) {
    ASSERT_NO_FATAL_FAILURE(Start(16));
    const auto seen = RunRounds(container_->Windows().List, 3);
    ASSERT_GE(seen.size(), 2u);
    for (const auto& s : seen) EXPECT_EQ(s.size(), 1u);
}

TEST_F(LockStep, ASharedSpeedOnStartKeepsTheStepsTogether) {
    // Time mode at twice the speed: the windows are started playing (not
    // paused), so the first step starts them again, which takes the shared
    // speed step anew. That must not count as a finished step, or the
    // barrier falls one round behind and a window runs a second ahead.
    container_->SpeedStep = 1;
    const TFileInfo r = Record("r.mpg", 500, kBegin, 20);
    for (int i = 0; i < 2; ++i) {
        TPlayWindow* w = container_->Windows().AddWindow();
        TRecordList list;
        list.Add(r);
        w->SetRecords(list);
        ASSERT_TRUE(w->OpenRecord(0));
        ProcessUntil([&] { return w->IndexReady; });
        ASSERT_TRUE(w->IndexReady);
    }
    container_->ArrangeWindows();
    TPlayWindow* a = container_->Windows().GetWindow(0);
    TPlayWindow* b = container_->Windows().GetWindow(1);
    // a half a second further than b.
    for (auto* w : {a, b}) {
        ASSERT_TRUE(w->Play(true, 0));
        ASSERT_EQ(w->SpeedStep, 1);
        ASSERT_TRUE(w->Pause(true));
    }
    ASSERT_TRUE(a->SetPlayedTime(500));
    ASSERT_TRUE(b->GoToStart());
    for (auto* w : {a, b}) ASSERT_TRUE(w->Pause(false));
    // Play, window and control threads: the clock waits for all asleep.
    driver_->SetSleepers(2 * 2 + 1);
    container_->GrantSteps();
    container_->ResumeSync();
    const auto seen = RunRounds({a, b}, 4);
    ASSERT_GE(seen.size(), 2u);
    for (const auto& s : seen) EXPECT_EQ(s.size(), 1u) << "windows apart: " << *s.begin() << " .. " << *s.rbegin();
}

TEST_F(LockStep, HeldOnStopSpeedChangeAndSingleStep) {
    ASSERT_NO_FATAL_FAILURE(Start(3));
    RunRounds(container_->Windows().List, 1);
    TPlayWindow* a = container_->Windows().GetWindow(0);
    TPlayWindow* b = container_->Windows().GetWindow(1);
    TPlayWindow* c = container_->Windows().GetWindow(2);
    ASSERT_TRUE(a->Faster());
    EXPECT_TRUE(a->SyncHeld());
    ASSERT_TRUE(b->StepForward());
    EXPECT_TRUE(b->SyncHeld());
    ASSERT_TRUE(c->Stop());
    EXPECT_TRUE(c->SyncHeld());
    // Playing again releases; closing holds.
    ASSERT_TRUE(a->Play(true, 0));
    EXPECT_FALSE(a->SyncHeld());
    ASSERT_TRUE(c->CloseRecord());
    EXPECT_TRUE(c->SyncHeld());
    ASSERT_TRUE(c->OpenRecord(0));
    EXPECT_TRUE(c->SyncHeld());
}

TEST_F(LockStep, AStalledWindowDelaysTheOthersAtMostTwoSeconds) {
    ASSERT_NO_FATAL_FAILURE(Start(3));
    RunRounds(container_->Windows().List, 1);
    // Paused by hand (no hold): its played time stands still.
    TPlayWindow* stalled = container_->Windows().GetWindow(2);
    for (int i = 0; i < 100000 && !stalled->Paused; ++i) Turn();
    ASSERT_TRUE(stalled->Paused);
    std::vector<TPlayWindow*> others{container_->Windows().GetWindow(0), container_->Windows().GetWindow(1)};
    std::uint64_t rounds = container_->SyncControl()->Rounds();
    std::uint32_t at = clock_.tickCount();
    std::vector<std::uint32_t> gaps;
    for (int i = 0; i < 200000 && gaps.size() < 3; ++i) {
        Turn();
        if (!stalled->Paused) stalled->Pause(true);
        if (container_->SyncControl()->Rounds() != rounds) {
            rounds = container_->SyncControl()->Rounds();
            gaps.push_back(clock_.tickCount() - at);
            at = clock_.tickCount();
        }
    }
    ASSERT_EQ(gaps.size(), 3u);
    // A round: at most the 2000 ms bound, plus a poll and the loop's step.
    for (auto g : gaps) EXPECT_LE(g, 2000u + kSyncPollMs + 20u);
    EXPECT_GE(*std::max_element(gaps.begin(), gaps.end()), 1900u);
}

TEST_F(LockStep, AWindowReleasedAfterTheGrantsTakesPartInTheNextRound) {
    ASSERT_NO_FATAL_FAILURE(Start(2));
    RunRounds(container_->Windows().List, 1);
    TPlayWindow* a = container_->Windows().GetWindow(0);
    TPlayWindow* b = container_->Windows().GetWindow(1);
    // Held mid-step, well after the round took it in, and released only
    // once the round has handed out its grants without it.
    std::uint64_t rounds = container_->SyncControl()->Rounds();
    for (int i = 0; i < 100000 && container_->SyncControl()->Rounds() == rounds; ++i) Turn();
    const std::uint32_t roundStart = clock_.tickCount();
    const auto midStep = [&] {
        return clock_.tickCount() - roundStart >= 400 && a->SyncThread()->Stepping() && b->SyncThread()->Stepping();
    };
    for (int i = 0; i < 100000 && !midStep(); ++i) Turn();
    ASSERT_TRUE(midStep());
    rounds = container_->SyncControl()->Rounds();
    ASSERT_TRUE(b->Faster());
    ASSERT_TRUE(b->SyncHeld());
    for (int i = 0; i < 100000 && container_->SyncControl()->Rounds() == rounds; ++i) Turn();
    ASSERT_GT(container_->SyncControl()->Rounds(), rounds);
    ASSERT_TRUE(b->Play(true, 0));
    ASSERT_FALSE(b->SyncHeld());
    // The next rounds take it in at once: none waits out the 2000 ms bound
    // for a window that has no step to take, and it plays with the other.
    rounds = container_->SyncControl()->Rounds();
    const std::int64_t bStart = b->GetPlayedTime();
    std::uint32_t at = clock_.tickCount();
    std::vector<std::uint32_t> gaps;
    for (int i = 0; i < 200000 && gaps.size() < 3; ++i) {
        Turn();
        if (container_->SyncControl()->Rounds() != rounds) {
            rounds = container_->SyncControl()->Rounds();
            gaps.push_back(clock_.tickCount() - at);
            at = clock_.tickCount();
        }
    }
    ASSERT_EQ(gaps.size(), 3u);
    for (auto g : gaps) EXPECT_LT(g, 1000u + 2 * kSyncPollMs) << "a round waited for a window without a step";
    EXPECT_GE(b->GetPlayedTime() - bStart, 1500);
}

TEST_F(LockStep, RepeatedReleasesNeverLetAWindowRunAhead) {
    ASSERT_NO_FATAL_FAILURE(Start(2));
    std::vector<std::set<std::int64_t>> seen;
    for (int k = 0; k < 6; ++k) {
        for (int i = 0; i < 10; ++i) {
            container_->GrantSteps();
            Turn();
        }
        auto part = RunRounds(container_->Windows().List, 1);
        seen.insert(seen.end(), part.begin(), part.end());
    }
    ASSERT_FALSE(seen.empty());
    for (const auto& s : seen) EXPECT_EQ(s.size(), 1u);
}

TEST_F(LockStep, AWindowThatWaitedTooLongIsTakenBackByTheNextRound) {
    // The control thread is held at first: after their first step the
    // windows wait 2000 ms for the next one and hold themselves.
    container_->SyncControl()->HoldSync();
    ASSERT_NO_FATAL_FAILURE(Start(2));
    container_->SyncControl()->HoldSync();
    const auto selfHeld = [&] {
        std::lock_guard lock(container_->Sync()->mutex);
        for (auto* w : container_->Windows().List)
            if (!w->SyncThread()->Lane()->selfHeld) return false;
        return true;
    };
    for (int i = 0; i < 200000 && !selfHeld(); ++i) Turn();
    ASSERT_TRUE(selfHeld());
    // Not held by the window: they still take part.
    for (auto* w : container_->Windows().List) EXPECT_FALSE(w->SyncHeld());
    container_->ResumeSync();
    const auto seen = RunRounds(container_->Windows().List, 3);
    ASSERT_GE(seen.size(), 2u);
    for (const auto& s : seen) EXPECT_EQ(s.size(), 1u);
    EXPECT_GE(*seen.back().begin(), 3);
}

TEST_F(LockStep, AWindowReleasedAfterARoundWithoutLanesWakesTheControlThread) {
    ASSERT_NO_FATAL_FAILURE(Start(1));
    RunRounds(container_->Windows().List, 1);
    TPlayWindow* w = container_->Windows().GetWindow(0);
    // Stopped, the only window leaves the control thread without lanes: it
    // holds itself.
    ASSERT_TRUE(w->Stop());
    for (int i = 0; i < 5000 && !container_->SyncControl()->Held(); ++i) Turn();
    ASSERT_TRUE(container_->SyncControl()->Held());
    // Played again (as a file end's continuation or a step's resume does,
    // with no start from the main window), the window's release wakes the
    // control thread: the steps go on rather than leave the window paused
    // after its first second for good.
    ASSERT_TRUE(w->Play(true, 0));
    const auto seen = RunRounds({w}, 3, 5000);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_GE(*seen.back().begin(), 2);
    EXPECT_FALSE(container_->SyncControl()->Held());
}

TEST_F(LockStep, AStepQueuedBeforeAStopLeavesTheWindowStopped) {
    ASSERT_NO_FATAL_FAILURE(Start(1));
    TPlayWindow* w = container_->Windows().GetWindow(0);
    // The round has just handed out its grants; without the GUI loop the
    // window thread takes its grant and queues the step's Play, while the
    // window still stands paused from the last step.
    RunRounds({w}, 1);
    ASSERT_TRUE(w->Paused);
    for (int i = 0; i < 2000 && !w->SyncThread()->Stepping(); ++i)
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

TEST_F(LockStep, FreeingTheContainerMidStepNeitherHangsNorLeaks) {
    ASSERT_NO_FATAL_FAILURE(Start(4));
    // Into a step: the windows play, the threads poll.
    for (int i = 0; i < 3000 && container_->SyncControl()->Rounds() == 0; ++i) Turn();
    container_.reset();
    // Queued calls of the threads find nothing.
    QApplication::processEvents();
    SUCCEED();
}

TEST_F(LockStep, FreeingAWindowMidStep) {
    ASSERT_NO_FATAL_FAILURE(Start(2));
    for (int i = 0; i < 3000 && container_->SyncControl()->Rounds() == 0; ++i) Turn();
    container_->Windows().FreeWindow(1);
    container_->Windows().Pack();
    TPlayWindow* w = container_->Windows().GetWindow(0);
    const auto seen = RunRounds({w}, 2);
    EXPECT_FALSE(seen.empty());
}

}  // namespace

KESTREL_QT_TEST_MAIN
