// Lock-step play as the user meets it: the player's main window in time mode,
// 16 channels of D1 recordings ticked, a click of the play button at a time
// on the bars, [CheckPerSecond] Check=1, on the real clock, offscreen Qt.
// Each channel's day holds the recording back to back from 10:00:00 for the
// whole run, so that with a 10-s recording every window changes files every
// 10 s (the play timer's next-record starts, which hold every window at the
// play time again).
//
// What it reports:
// - at every barrier (the control thread's release of a step), the spread of
//   the windows' times (the day times of their pictures): median, 99th
//   percentile and largest, and whether every barrier had all windows in one
//   whole second; the windows that joined late by a seek;
// - the time from the play click to the first common step, and the longest
//   from any start (a next-record start included) to its first common step;
// - frames shown per window per second (counted by each window's
//   framebuffer, which changes once per picture drawn) and the processor time
//   of the process per shown frame, against the playback library's own port
//   row (decode_bench's JSON output) of the same minutes;
// - the length of the rounds (one second of play each) and the context
//   switches per shown frame.
// Everything is counted over the timed run only, which begins 2 s after the
// click: frames shown while the windows were being opened are left out.
//
// Usage: lockstep_bench --recording FILE [--seconds 60] [--port-json FILE]
//                       [--port-benchmark port/d1_q3] [--table FILE] [--sync 0|1]
// --sync 0 plays the same windows without lock-step (Check=0), to show its share.
#include <unistd.h>

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "LocalReplayForm.h"
#include "PlayContainer.h"
#include "PlaySync.h"
#include "PlayWindow.h"
#include "U_PlayFun.h"
#include "bench_options.h"
#include "globals.h"
#include "play_window_rules.h"
#include "platform/clock.h"
#include "time_bars.h"

namespace {

constexpr int kWindows = 16;
// Start-up left out of the frame counts: the windows' opening and first steps.
constexpr int kSettleMs = 2000;

std::string processorName() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown processor";
}

std::string today() {
    const std::time_t t = std::time(nullptr);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", std::gmtime(&t));
    return text;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(std::ceil(p * double(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    bench::BenchOptions options;
    options.portBenchmark = "port/d1_q3";
    bool sync = true;
    if (!bench::ParseBenchOptions("lockstep_bench", argc, argv, options, "--sync", sync)) return 2;
    const std::string recording = std::filesystem::absolute(options.recording).string();
    const int seconds = options.seconds;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const auto dir = std::filesystem::temp_directory_path() / ("dvr-lockstep-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    std::ofstream(dir / "Server.ini") << "[CheckPerSecond]\r\nCheck=" << (sync ? 1 : 0) << "\r\n";
    ::setenv("DVR_KESTREL_DIR", dir.c_str(), 1);
    ::setenv("DVR_RUNTIME_DIR", (dir / "run").c_str(), 1);
    QApplication app(argc, argv);
    kestrel::PF_SetDebugOutput([](std::string_view) {});

    // The recording's length, as the play windows will find it.
    std::int64_t fileMs = 0;
    if (kestrel::PF_OpenFile(127, recording)) {
        fileMs = kestrel::PF_GetFileTimeMs(127);
        kestrel::PF_CloseFile(127);
    }
    if (fileMs <= 1000) {
        std::cerr << "lockstep_bench: cannot open " << recording << "\n";
        return 1;
    }
    const int recordS = int((fileMs + 999) / 1000);

    kestrel::MakeChannelList(kWindows);
    int result = 0;
    {
        TLocalReplayForm form;
        form.SoundOn = false;
        form.show();
        TPlayContainer& container = *form.Container;
        container.resize(1408, 1152);  // 16 D1 cells
        const kestrel::TDateTime begin = kestrel::DayAt(form.SelYear, form.SelMonth, form.SelDay, 10, 0, 0);
        const int files = (kSettleMs / 1000 + seconds + 5) / recordS + 2;
        for (int c = 0; c < kWindows; ++c) {
            for (int k = 0; k < files; ++k) {
                kestrel::TFileInfo r;
                r.Drive = "D";
                r.FilePath = recording;
                r.BeginTime = begin + double(k * recordS) / 86400.0;
                r.EndTime = r.BeginTime + double(recordS) / 86400.0;
                r.Duration = recordS;
                r.RecType = "CC";
                form.ChannelRecords[std::size_t(c)]->Add(r);
            }
            form.ChannelChecked[std::size_t(c)] = true;
        }

        // The barriers, as the control thread releases them.
        struct Seen {
            std::vector<double> spreads;  // ms
            std::vector<std::uint32_t> ticks;
            long apart = 0, late = 0, barriers = 0;
            std::uint32_t clickTick = 0;
            long clickToFirst = -1;  // ms
            std::uint32_t longestStart = 0;
            bool counting = false;
        } seen;
        std::mutex seenMutex;
        // Called by the control thread under the barrier's mutex. The main
        // window frees its container when the application quits: the shared
        // part stays.
        const std::shared_ptr<kestrel::SyncShared> shared = container.Sync();
        std::unique_lock hook(shared->mutex);
        shared->onBarrier = [&](const kestrel::BarrierInfo& b) {
            std::lock_guard lock(seenMutex);
            if (b.firstAfterStart) {
                if (seen.clickToFirst < 0) seen.clickToFirst = long(b.tick - seen.clickTick);
                seen.longestStart = std::max(seen.longestStart, b.sinceStartMs);
            }
            if (!seen.counting || b.positions.empty()) return;
            const auto [lo, hi] = std::minmax_element(b.positions.begin(), b.positions.end());
            ++seen.barriers;
            seen.spreads.push_back(double(*hi - *lo));
            seen.ticks.push_back(b.tick);
            if (kestrel::WholeSecondMs(*lo) != kestrel::WholeSecondMs(*hi)) ++seen.apart;
            seen.late += b.late;
        };
        hook.unlock();

        struct Mark {
            double cpu = 0;
            bench::Switches switches;
            std::array<std::uint64_t, kWindows> shown{};
        };
        auto mark = [&container] {
            Mark m;
            m.cpu = bench::ProcessSeconds();
            m.switches = bench::ProcessSwitches();
            for (int i = 0; i < kWindows && i < container.Windows().Count(); ++i)
                if (auto* w = container.Windows().GetWindow(i)) m.shown[std::size_t(i)] = w->framebuffer()->changes();
            return m;
        };
        Mark start, end;
        // The play click at 10:00:01 (precise timers: Qt's coarse default for
        // 2 s and more may fire 5 % early or late).
        QTimer::singleShot(0, &app, [&] {
            form.PlayTime = begin + 1.0 / 86400.0;
            {
                std::lock_guard lock(seenMutex);
                seen.clickTick = platform::clock::tickCount();
            }
            form.ImgBtn_PlayClick();
        });
        QTimer::singleShot(kSettleMs, Qt::PreciseTimer, &app, [&] {
            start = mark();
            std::lock_guard lock(seenMutex);
            seen.counting = true;
        });
        QTimer::singleShot(kSettleMs + seconds * 1000, Qt::PreciseTimer, &app, [&] {
            {
                std::lock_guard lock(seenMutex);
                seen.counting = false;
            }
            end = mark();
            app.quit();
        });
        app.exec();
        hook.lock();
        shared->onBarrier = nullptr;
        hook.unlock();

        std::uint64_t total = 0;
        double worstFps = 1e9;
        for (int i = 0; i < kWindows; ++i) {
            const std::uint64_t s = end.shown[std::size_t(i)] - start.shown[std::size_t(i)];
            total += s;
            worstFps = std::min(worstFps, double(s) / double(seconds));
        }
        const double cpu = end.cpu - start.cpu;
        const double msPerFrame = total ? cpu * 1000.0 / double(total) : 0;
        const double perFrame = total ? 1.0 / double(total) : 0;
        const double waits = double(end.switches.voluntary - start.switches.voluntary) * perFrame;
        const double preemptions = double(end.switches.involuntary - start.switches.involuntary) * perFrame;
        std::lock_guard lock(seenMutex);
        std::vector<double> rounds;
        for (std::size_t i = 1; i < seen.ticks.size(); ++i) rounds.push_back(double(seen.ticks[i] - seen.ticks[i - 1]));
        const long longRounds = std::count_if(rounds.begin(), rounds.end(), [](double ms) { return ms > 1100; });
        const double spreadMedian = percentile(seen.spreads, 0.5);
        const double spreadP99 = percentile(seen.spreads, 0.99);
        const double spreadMax = seen.spreads.empty() ? 0 : *std::max_element(seen.spreads.begin(), seen.spreads.end());
        const double fps = options.portJson.empty() ? 0 : bench::PortFigure(options.portJson, options.portBenchmark, "fps");
        const double portsPerCore =
            options.portJson.empty() ? 0 : bench::PortFigure(options.portJson, options.portBenchmark, "ports");
        const double portMs = fps > 0 ? 1000.0 / fps : 0;
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        // 25 frames/s is due in every window when the 16 windows need less
        // than 0.8 of the machine's cores at the port benchmark's speed.
        const bool fpsDue = portsPerCore > 0 && kWindows / portsPerCore < 0.8 * cores;
        char barrierText[600] = "";
        if (sync)
            std::snprintf(barrierText, sizeof barrierText,
                          "barriers %ld: spread of the windows' times median %.0f ms, 99th percentile %.0f ms, largest "
                          "%.0f ms (target 250); %ld with windows in two seconds; %ld windows joined late by a seek\n"
                          "rounds: median %.1f ms, %ld of %zu over 1100 ms; play click to first common step %ld ms, "
                          "longest start to first common step %u ms\n",
                          seen.barriers, spreadMedian, spreadP99, spreadMax, seen.apart, seen.late,
                          percentile(rounds, 0.5), longRounds, rounds.size(), seen.clickToFirst, seen.longestStart);
        char text[2048];
        std::snprintf(text, sizeof text,
                      "\n%s: 16 D1 windows from the time bars, real clock, %d s, %u cores (%s), %s\n"
                      "recording %s of %.2f s, back to back in every channel%s\n"
                      "%s"
                      "frames shown %llu; per window %.2f frames/s on average, %.2f at the least%s\n"
                      "processor time per shown frame %.3f ms; %s %s ms per frame; ratio %s (needs at most 1.25)\n"
                      "context switches per shown frame: %.1f waits, %.1f preemptions; load average %s\n",
                      sync ? "Lock-step play" : "Play without lock-step", seconds, cores, processorName().c_str(),
                      today().c_str(), std::filesystem::path(recording).filename().c_str(), double(fileMs) / 1000.0,
                      recordS < seconds + kSettleMs / 1000 ? " (every window changes files during the run)" : "",
                      barrierText, static_cast<unsigned long long>(total), double(total) / kWindows / seconds,
                      worstFps,
                      fpsDue ? " (needs 24.9: 16 / ports per core < 0.8 x cores)" : " (25 not due on this machine)",
                      msPerFrame, options.portBenchmark.c_str(), portMs > 0 ? std::to_string(portMs).c_str() : "-",
                      portMs > 0 ? std::to_string(msPerFrame / portMs).c_str() : "-", waits, preemptions,
                      bench::LoadAverage().c_str());
        const bool timeOk = portMs > 0 && msPerFrame <= 1.25 * portMs;
        // 25 frames/s counted over whole seconds of a run that starts and
        // ends between pictures: 24.9 at the least.
        const bool fpsOk = !fpsDue || worstFps >= 24.9;
        const bool barriersOk = !sync || (seen.apart == 0 && spreadMax <= 250 && seen.barriers > 0);
        result = timeOk && fpsOk && barriersOk ? 0 : 1;
        char verdict[320];
        std::snprintf(verdict, sizeof verdict,
                      "target %s on %s: frames/s %s, processor time <= 1.25 x the port row %s%s: %s\n",
                      sync ? "lock-step" : "play without lock-step", std::filesystem::path(recording).filename().c_str(),
                      fpsOk ? "ok" : "short", portMs == 0 ? "(no port row)" : timeOk ? "ok" : "over", sync ? (barriersOk ? ", barriers ok" : ", barriers off") : "",
                      result == 0 ? "PASS" : "FAIL");
        std::cout << text << verdict;
        if (!options.table.empty()) std::ofstream(options.table, std::ios::app) << text << verdict;
    }
    std::filesystem::remove_all(dir);
    return result;
}
