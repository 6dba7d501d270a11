// Play windows on real recordings through the real library: every frame of
// a fixture has its own grey level (16 + n mod 220), a key frame each
// second, 25 frames a second; drive C: is a temporary folder; the platform
// clock is a test clock.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "PlayContainer.h"
#include "PlayWindow.h"
#include "U_PlayFun.h"
#include "datetime.h"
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

inline void ProcessUntil(const std::function<bool()>& done, int maxMs = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < maxMs) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Moves a test clock on 5 ms after each turn of the GUI loop, once the
// sleeping threads have settled (none is due to wake); while the GUI thread
// itself waits inside a call that sleeps on the clock, it moves the clock on
// every 20 ms of standing still. Unlike a clock that jumps by every sleep at
// once, no bounded wait expires before the threads it waits for have run.
class ClockDriver {
public:
    explicit ClockDriver(platform::clock::TestClock& clock) : clock_(clock) {
        clock_.setAutoAdvance(false);
        thread_ = std::jthread([this](std::stop_token stop) {
            std::uint64_t seen = 0;
            while (!stop.stop_requested()) {
                for (int i = 0; i < 20 && turns_.load() == seen && !stop.stop_requested(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                seen = turns_.load();
                clock_.waitForSleepers(1, 50);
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

private:
    platform::clock::TestClock& clock_;
    std::atomic<std::uint64_t> turns_{0};
    std::jthread thread_;
};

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
