// Play windows on real recordings through the real library: every frame of
// a fixture has its own grey level (16 + n mod 220), a key frame each
// second, 25 frames a second; drive C: is a temporary folder; the platform
// clock is a test clock.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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

// Runs the GUI loop until `done`; says whether it came. The bound only ends
// a wait for something that will not come: a busy machine may take many
// seconds for what an idle one does at once, so a caller checks the state it
// waited for, never that the bound passed.
inline bool ProcessUntil(const std::function<bool()>& done, int maxMs = 60000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() >= maxMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Moves a test clock on 5 ms after each turn of the GUI loop, and only once
// the threads have settled: at least as many asleep on the clock as
// SetSleepers says, none of them due to wake, however long a busy machine
// takes to run them.
// While the GUI thread gives no turns (it waits inside a call that sleeps on
// the clock, or runs the loop by itself), it moves the clock on after every
// 20 ms without a turn, once no thread is due to wake. Unlike a clock that
// jumps by every sleep at once, no bounded wait expires before the threads
// it waits for have run.
class ClockDriver {
public:
    explicit ClockDriver(platform::clock::TestClock& clock) : clock_(clock) {
        clock_.setAutoAdvance(false);
        thread_ = std::jthread([this](std::stop_token stop) {
            std::uint64_t seen = 0;
            while (!stop.stop_requested()) {
                for (int i = 0; i < 20 && turns_.load() == seen && !stop.stop_requested(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // A turn's count of sleepers holds while turns come; without
                // them no count is known, and every thread whose time has
                // come having woken is the least the clock waits for.
                const std::uint64_t turns = turns_.load();
                const int sleepers = turns != seen ? sleepers_.load() : 0;
                seen = turns;
                // Every thread that sleeps on the clock asleep, so that no
                // play thread falls behind it while it decodes: until they
                // are, the clock stands.
                if (!clock_.waitForSleepers(sleepers, 50)) continue;
                clock_.advance(5);
            }
        });
    }
    ~ClockDriver() {
        thread_.request_stop();
        thread_.join();
    }
    // One turn of the GUI loop (the threads' queued calls), then the clock
    // moves on.
    void Turn() {
        QApplication::processEvents();
        const std::uint32_t at = clock_.tickCount();
        ++turns_;
        for (int i = 0; i < 1000 && clock_.tickCount() == at; ++i) std::this_thread::yield();
    }

    // How many threads the clock waits to see asleep before it moves (none
    // at first: then only for those due to wake to have woken).
    void SetSleepers(int n) { sleepers_ = n > 0 ? n : 0; }

private:
    platform::clock::TestClock& clock_;
    std::atomic<std::uint64_t> turns_{0};
    std::atomic<int> sleepers_{0};
    std::jthread thread_;
};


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
            seen.back() = std::move(*b);
            return;
        }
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

    // A recording of `frames` frames; its record claims `durationS` seconds
    // from `begin`.
    TFileInfo Record(const std::string& name, std::uint32_t frames, TDateTime begin, std::int64_t durationS) {
        recwriter::Writer w;
        for (std::uint32_t n = 0; n < frames; ++n) w.videoPack(n, recwriter::greyFrame(n % 25 == 0, 400, GreyOf(n)));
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
