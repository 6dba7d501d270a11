// Play windows on real recordings through the real library: every frame of
// a fixture has its own grey level (16 + n mod 220), a key frame each
// second, 25 frames a second; drive C: is a temporary folder; the platform
// clock is a test clock.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "PlayContainer.h"
#include "PlaySync.h"
#include "PlayWindow.h"
#include "U_PlayFun.h"
#include "datetime.h"
#include "play_window_rules.h"
#include "platform/clock.h"
#include "platform/dialog.h"
#include "platform/drives.h"
#include "platform/window.h"
#include "recwriter/recwriter.h"

namespace kestrel::test {

namespace fs = std::filesystem;

inline std::uint8_t GreyOf(std::uint32_t frame) { return std::uint8_t(16 + frame % 220); }

// What the window shows of frame n: the coded grey level decodes to a luma
// of about 1.16 n, which the display turns into RGB as video-range luma
// (1.164 (Y - 16)). Frames 14 to 204 give distinct levels.
inline double PixelOfFrame(std::uint32_t n) {
    return std::clamp(1.164 * (1.16 * double(n) - 16.0), 0.0, 255.0);
}

// The frame whose expected level is nearest to a grey pixel's.
inline int NearestFrame(std::uint32_t pixel, std::uint32_t frames) {
    const double g = double((pixel >> 8) & 0xFF);
    int best = -1;
    double bestDiff = 1e9;
    for (std::uint32_t n = 0; n < frames && n < 220; ++n) {
        const double d = std::abs(PixelOfFrame(n) - g);
        if (d < bestDiff) {
            bestDiff = d;
            best = int(n);
        }
    }
    return best;
}

class ClockDriver;

// The driver that moves the test clock, while one lives (GUI thread).
inline ClockDriver*& LiveClockDriver() {
    static ClockDriver* live = nullptr;
    return live;
}

// Runs the GUI loop until `done`; says whether it came. The bound only ends
// a wait for something that will not come: a busy machine may take many
// seconds for what an idle one does at once, so a caller checks the state it
// waited for, never that the bound passed. While a ClockDriver lives, each
// pass is one of its turns.
inline bool ProcessUntil(const std::function<bool()>& done, int maxMs = 60000);

// How often each thread of this process but `except` has run, read when
// every one of them is blocked (asleep, or waiting for a lock, an event or
// input); nothing when one can run or is in a disk wait. Two equal readings
// with something between them say that every thread was blocked throughout:
// each one's reading in the second came after every reading of the first.
inline std::optional<std::map<long, std::string>> BlockedThreads(long except) {
    auto readSmall = [](const std::string& path) {
        std::string text;
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            char buf[1024];
            const std::size_t n = std::fread(buf, 1, sizeof buf, f);
            text.assign(buf, n);
            std::fclose(f);
        }
        return text;
    };
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return std::nullopt;
    std::map<long, std::string> runs;
    bool blocked = true;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const long tid = std::strtol(e->d_name, nullptr, 10);
        if (tid == except) continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        const std::string stat = readSmall(task + "/stat");
        if (stat.empty()) continue;  // it ended meanwhile
        const auto name = stat.rfind(')');
        const char state = name != std::string::npos && name + 2 < stat.size() ? stat[name + 2] : 'R';
        if (state != 'S' && state != 'T' && state != 't' && state != 'Z' && state != 'X') {
            blocked = false;
            break;
        }
        // Time on a processor, wait and slices: any run changes them.
        std::string sched = readSmall(task + "/schedstat");
        if (sched.empty()) {
            // Without scheduler statistics: the thread's context switches.
            const std::string status = readSmall(task + "/status");
            const auto at = status.find("voluntary_ctxt_switches");
            sched = at == std::string::npos ? status : status.substr(at);
        }
        runs[tid] = std::move(sched);
    }
    ::closedir(dir);
    if (!blocked) return std::nullopt;
    return runs;
}

// Moves a test clock on 5 ms at a time, and only while every thread rests:
// every thread of the process blocked at one instant (a thread merely
// waiting for a processor on a busy machine counts as running), none asleep
// on the clock due to wake. After each turn of the GUI loop it moves once,
// when besides at least as many threads sleep on the clock as the turn
// says; while the GUI thread gives no turns it moves whenever all rest, so
// that the GUI thread asleep on the clock inside a call, or blocked on
// another thread that is, goes on. Unlike a clock that jumps by every sleep
// at once, no bounded wait expires before the threads it waits for have run.
class ClockDriver {
public:
    explicit ClockDriver(platform::clock::TestClock& clock) : clock_(clock) {
        clock_.setAutoAdvance(false);
        LiveClockDriver() = this;
        thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    ~ClockDriver() {
        thread_.request_stop();
        {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        }
        thread_.join();
        if (LiveClockDriver() == this) LiveClockDriver() = nullptr;
    }
    // One turn of the GUI loop (the threads' queued calls), then the clock
    // moves on once the threads rest with as many asleep on it as
    // SetSleepers says; the turn ends without a move when they rest with
    // fewer (one waits for the GUI thread, or is held).
    void Turn() { Turn(sleepers_); }
    void Turn(int sleepers) {
        QApplication::processEvents();
        std::unique_lock lock(mutex_);
        const std::uint64_t turn = ++turns_;
        turnSleepers_ = sleepers;
        changed_.notify_all();
        // The bound only ends a turn that a thread which never rests (one
        // that spins) would hold for ever.
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return answered_ >= turn; });
    }

    // How many threads the clock waits to see asleep on it after a turn
    // (none at first: then only for every thread to rest).
    void SetSleepers(int n) { sleepers_ = n > 0 ? n : 0; }

private:
    void Run(std::stop_token stop) {
        const long self = static_cast<long>(::gettid());
        while (!stop.stop_requested()) {
            std::uint64_t turn;
            int need = 0;
            {
                std::lock_guard lock(mutex_);
                turn = turns_;
                if (turn != answered_) need = turnSleepers_;
            }
            enum { Busy, Ready, Short } rest = Busy;
            if (const auto before = BlockedThreads(self)) {
                const bool enough = clock_.waitForSleepers(need, 0);
                const auto after = BlockedThreads(self);
                if (after && *after == *before) rest = enough ? Ready : Short;
            }
            if (rest == Ready) clock_.advance(5);
            std::unique_lock lock(mutex_);
            if (rest != Busy && turn != answered_) {
                answered_ = turn;
                changed_.notify_all();
            }
            if (rest != Ready)
                changed_.wait_for(lock, std::chrono::microseconds(200), [&] { return stop.stop_requested(); });
        }
    }

    platform::clock::TestClock& clock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t turns_ = 0;
    std::uint64_t answered_ = 0;
    int turnSleepers_ = 0;
    int sleepers_ = 0;
    std::jthread thread_;
};

inline bool ProcessUntil(const std::function<bool()>& done, int maxMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() >= maxMs) return false;
        if (ClockDriver* driver = LiveClockDriver()) {
            driver->Turn(0);
        } else {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
    return true;
}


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

// One lock-step barrier as the windows show it: the time of each window in
// lock-step (ms of the day count of its picture) and the whole seconds they
// are in. Frame n of a fixture shows grey 16 + n mod 220: where that level is
// told apart (frames 20 to 200 of each 220), the picture must be the frame of
// the window's played time, give or take one.
struct SyncBarrier {
    std::map<TPlayWindow*, std::int64_t> times;
    std::set<std::int64_t> seconds;
    int picturesChecked = 0;
    int pictureMismatches = 0;
    std::uint32_t seenAt = 0;  // the clock when the barrier was first seen
};

// Every window in lock-step paused by the barrier (waiting, granted but not
// yet played on, or paused at the end of its step), no seek pending, all
// with the same step (a window that joined by a seek waits at the next
// second for the others to leave the barrier before); nothing otherwise.
// GUI thread.
inline std::optional<SyncBarrier> ReadBarrier(TPlayContainer& c) {
    std::vector<TPlayWindow*> ws;
    for (auto* w : c.Windows().List)
        if (w && w->SyncThread() && !w->SyncHeld()) ws.push_back(w);
    if (ws.empty()) return std::nullopt;
    {
        std::lock_guard lock(c.Sync()->mutex);
        // A play from a time is under way: the windows are on their way to
        // it (a paused one is given back to the barrier a moment before its
        // seek is asked for) and meet first where its first step is granted.
        if (c.Sync()->startPending) return std::nullopt;
        const std::int64_t target = ws.front()->SyncThread()->Lane()->target;
        for (auto* w : ws) {
            const auto& l = *w->SyncThread()->Lane();
            if (!w->Paused || l.seekTo >= 0 || !(l.parked || l.grant || l.stepping) || l.target != target)
                return std::nullopt;
        }
    }
    SyncBarrier b;
    for (auto* w : ws) {
        const std::int64_t ms = w->SyncTimeMs();
        b.times[w] = ms;
        b.seconds.insert(WholeSecondMs(ms));
        const std::int64_t frame = w->GetPlayedTime() / 40;
        if (frame % 220 >= 20 && frame % 220 <= 200 && w->isVisible()) {
            const int shown = NearestFrame(w->framebuffer()->pixel(w->width() / 2, w->height() / 2), 220);
            ++b.picturesChecked;
            if (std::abs(shown - int(frame % 220)) > 1) ++b.pictureMismatches;
        }
    }
    return b;
}

// The barriers of a container, read on the GUI thread before every event
// the loop delivers and whenever Sample() is called, so that no barrier goes
// unseen however the threads' calls fall into the turns. A window paused at
// a barrier may still show one more picture (the library's play thread ends
// the frame under way): one barrier for as long as the seconds stay.
class BarrierLog {
public:
    explicit BarrierLog(TPlayContainer& c) : c_(c), watch_([this] { Sample(); }) {}
    void Sample() {
        auto b = ReadBarrier(c_);
        if (!b) return;
        if (!seen.empty() && seen.back().seconds == b->seconds && seen.back().times.size() == b->times.size()) {
            b->seenAt = seen.back().seenAt;
            seen.back() = std::move(*b);
            return;
        }
        b->seenAt = platform::clock::tickCount();
        seen.push_back(std::move(*b));
    }
    std::vector<SyncBarrier> seen;

private:
    TPlayContainer& c_;
    EventWatch watch_;
};

// Every barrier in one whole second, advancing second by second, `windows`
// windows at each, every picture at its window's time.
inline void ExpectTogether(const std::vector<SyncBarrier>& seen, TDateTime origin, std::size_t windows) {
    std::int64_t previous = -1;
    int pictures = 0;
    for (const auto& b : seen) {
        pictures += b.picturesChecked;
        EXPECT_EQ(b.times.size(), windows);
        EXPECT_EQ(b.seconds.size(), 1u) << "windows apart: " << (*b.seconds.begin() - DayMs(origin)) << " .. "
                                       << (*b.seconds.rbegin() - DayMs(origin)) << " ms after " << DayMs(origin);
        EXPECT_EQ(b.pictureMismatches, 0);
        if (previous >= 0) EXPECT_EQ(*b.seconds.begin(), previous + 1000);
        previous = *b.seconds.rbegin();
    }
    EXPECT_GT(pictures, 0);
}

class PlayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        clock_.setAutoAdvance(true);
        platform::clock::install(&clock_);
        static int serial = 0;
        dir_ = fs::temp_directory_path() /
               ("kestrel-playwin-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        fs::create_directories(dir_ / "C");
        platform::drives::DriveMap map;
        map.set('C', dir_ / "C");
        map.set('D', dir_);
        platform::drives::install(map);
        PF_SetDebugOutput([this](std::string_view l) { debug_.emplace_back(l); });
        platform::dialog::setPresenter([this](const platform::dialog::MessageBox& b) { boxes_.push_back(b); });
    }
    void TearDown() override {
        PF_SetDebugOutput({});
        platform::dialog::setPresenter({});
        platform::drives::reset();
        platform::clock::install(nullptr);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A recording of `frames` frames, a key frame every `keyEvery`; its
    // record claims `durationS` seconds from `begin`.
    TFileInfo Record(const std::string& name, std::uint32_t frames, TDateTime begin, std::int64_t durationS,
                     std::uint32_t keyEvery = 25) {
        recwriter::Writer w;
        for (std::uint32_t n = 0; n < frames; ++n)
            w.videoPack(n, recwriter::greyFrame(n % keyEvery == 0, 400, GreyOf(n)));
        EXPECT_TRUE(w.save(dir_ / name));
        TFileInfo r;
        r.Drive = "D";
        r.FilePath = "D:\\" + name;
        r.BeginTime = begin;
        r.EndTime = begin + double(durationS) / 86400.0;
        r.Duration = durationS;
        r.RecType = "CC";
        return r;
    }
    // 10 s (250 frames) with A-law sound after every frame.
    TFileInfo SoundRecord(const std::string& name, TDateTime begin) {
        recwriter::FileHeadSpec spec;
        spec.audioType = recwriter::AUDIO_G711_ALAW;
        recwriter::Writer w(spec);
        const std::vector<std::uint8_t> sound(320, 0xD5);
        for (std::uint32_t n = 0; n < 250; ++n) {
            w.videoPack(n, recwriter::greyFrame(n % 25 == 0, 400, GreyOf(n)));
            w.soundPack(sound);
        }
        EXPECT_TRUE(w.save(dir_ / name));
        TFileInfo r;
        r.Drive = "D";
        r.FilePath = "D:\\" + name;
        r.BeginTime = begin;
        r.EndTime = begin + 10.0 / 86400.0;
        r.Duration = 10;
        r.RecType = "CC";
        return r;
    }

    platform::clock::TestClock clock_;
    fs::path dir_;
    std::vector<std::string> debug_;
    std::vector<platform::dialog::MessageBox> boxes_;
};

}  // namespace kestrel::test
