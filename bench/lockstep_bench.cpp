// Lock-step play under load: 16 D1 recordings in 16 play windows of one
// container, lock-step on, on the real clock, for a fixed time (offscreen
// Qt). Reports the frames each window showed per second and the processor
// time of this process per shown frame, against the time per frame of the
// playback library's own port benchmark (decode_bench's port/ row, read from
// its JSON output). A shown frame is a draw into a window's framebuffer,
// counted by the framebuffer itself: a display callback would count them
// too, but the library then decodes every picture in full for its consumer,
// where the player's windows, smaller than the picture, take it without
// the post filter. Everything is counted over the timed run only, which
// begins once the windows have been opened and have played for a moment:
// frames shown while the later windows were still being opened would
// otherwise count for the earlier ones. The context switches per shown frame
// tell how often the threads wait (sleeps, queued calls) and are preempted.
// The length of a lock-step round (one second of played time) is timed by a
// sampler thread that reads the control thread's round count every 2 ms: a
// round longer than 1000 ms is what the barrier costs, and a window shows
// 25 frames in every round, so 25000 / round length is its frames per second
// whatever part of a round the timed run begins and ends in.
//
// Usage: lockstep_bench --recording FILE [--seconds 60] [--port-json FILE]
//                       [--port-benchmark port/d1_q3] [--table FILE] [--sync 0|1]
// --sync 0 plays the same windows without lock-step, to show its share.
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "PlayContainer.h"
#include "PlaySync.h"
#include "PlayWindow.h"
#include "U_PlayFun.h"
#include "bench_options.h"
#include "platform/drives.h"
#include "r26dec.h"

namespace {

constexpr int kWindows = 16;
// Start-up left out of the figures: the windows' first steps in lock-step.
constexpr int kSettleMs = 2000;

std::string processorName() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown processor";
}

}  // namespace

int main(int argc, char** argv) {
    bench::BenchOptions options;
    options.portBenchmark = "port/d1_q3";
    bool sync = true;
    if (!bench::ParseBenchOptions("lockstep_bench", argc, argv, options, "--sync", sync)) return 2;
    const std::string& recording = options.recording;
    const std::string& portJson = options.portJson;
    const std::string& portName = options.portBenchmark;
    const int seconds = options.seconds;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const auto dir = std::filesystem::temp_directory_path() / ("dvr-lockstep-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    platform::drives::DriveMap drives;
    drives.set('C', dir);
    platform::drives::install(drives);
    kestrel::PF_SetDebugOutput([](std::string_view) {});

    // File mode, the recording listed often enough for the whole run: each
    // window goes on with the next entry at the end of a file.
    const int copies = seconds / 9 + 2;
    kestrel::TRecordList list;
    for (int i = 0; i < copies; ++i) {
        kestrel::TFileInfo r;
        r.FilePath = std::filesystem::absolute(recording).string();
        r.Duration = 10;
        list.Add(r);
    }
    // The process's counters at the start and at the end of the timed run.
    struct Mark {
        double cpu = 0;
        bench::Switches switches;
        std::array<std::uint64_t, kWindows> shown{};
        std::uint64_t rounds = 0;
    };
    Mark start, end;
    // The round sampler: when each round ended (to 2 ms), its own processor
    // time and context switches, which are left out of the process's.
    std::vector<std::chrono::steady_clock::time_point> roundEnds;
    bench::Switches samplerSwitches;
    double samplerCpu = 0;
    std::atomic<bool> sampling{false};
    std::thread sampler;
    double fileSeconds = 0;  // the recording's length
    {
        TPlayContainer container(nullptr, 0, sync);
        container.FileMode = true;
        container.resize(1408, 1152);  // 16 D1 cells
        for (int i = 0; i < kWindows; ++i) {
            TPlayWindow* w = container.Windows().AddWindow();
            w->SetRecords(list);
            w->ContinuousPlay = true;
            if (!w->OpenRecord(0)) {
                std::cerr << "lockstep_bench: cannot open " << recording << "\n";
                return 1;
            }
            fileSeconds = double(w->FileTimeMs) / 1000.0;
        }
        container.ArrangeWindows();
        container.show();
        for (auto* w : container.Windows().List) w->Play(true, 0);
        container.ResumeSync();
        auto mark = [&container] {
            Mark m;
            m.cpu = bench::ProcessSeconds();
            m.switches = bench::ProcessSwitches();
            for (int i = 0; i < kWindows; ++i)
                m.shown[std::size_t(i)] = container.Windows().List[std::size_t(i)]->framebuffer()->changes();
            m.rounds = container.SyncControl() ? container.SyncControl()->Rounds() : 0;
            return m;
        };
        // Precise timers: Qt's default for intervals of 2 s and more is a
        // coarse timer, which may fire up to 5 % early or late, and the
        // frames counted are divided by the nominal run length (a "15 s" run
        // measured 14.45 s, 24.1 frames/s for windows that showed 25).
        QTimer::singleShot(kSettleMs, Qt::PreciseTimer, &app, [&] {
            start = mark();
            if (!container.SyncControl()) return;
            sampling = true;
            sampler = std::thread([&, control = container.SyncControl()] {
                std::uint64_t last = control->Rounds();
                while (sampling) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    const std::uint64_t now = control->Rounds();
                    if (now != last) roundEnds.push_back(std::chrono::steady_clock::now());
                    last = now;
                }
                rusage u{};
                ::getrusage(RUSAGE_THREAD, &u);
                samplerSwitches = {u.ru_nvcsw, u.ru_nivcsw};
                samplerCpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                             double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
            });
        });
        QTimer::singleShot(kSettleMs + seconds * 1000, Qt::PreciseTimer, &app, [&] {
            sampling = false;
            if (sampler.joinable()) sampler.join();
            end = mark();
            app.quit();
        });
        app.exec();
    }
    std::uint64_t total = 0;
    double worstFps = 1e9;
    for (int i = 0; i < kWindows; ++i) {
        const std::uint64_t s = end.shown[std::size_t(i)] - start.shown[std::size_t(i)];
        total += s;
        worstFps = std::min(worstFps, double(s) / double(seconds));
    }
    const double cpu = end.cpu - start.cpu - samplerCpu;
    const std::uint64_t rounds = end.rounds - start.rounds;
    const double msPerFrame = total ? cpu * 1000.0 / double(total) : 0;
    const double perFrame = total ? 1.0 / double(total) : 0;
    const double waits =
        double(end.switches.voluntary - start.switches.voluntary - samplerSwitches.voluntary) * perFrame;
    const double preemptions =
        double(end.switches.involuntary - start.switches.involuntary - samplerSwitches.involuntary) * perFrame;
    // A round that ends a poll later (a window whose played time lagged
    // under load sees the next second 200 ms later) weighs on the average;
    // the median tells the cost of an ordinary round.
    std::vector<double> roundLengths;
    for (std::size_t i = 1; i < roundEnds.size(); ++i)
        roundLengths.push_back(std::chrono::duration<double, std::milli>(roundEnds[i] - roundEnds[i - 1]).count());
    std::sort(roundLengths.begin(), roundLengths.end());
    double roundMs = 0;
    if (!roundLengths.empty())
        roundMs = std::chrono::duration<double, std::milli>(roundEnds.back() - roundEnds.front()).count() /
                  double(roundLengths.size());
    const long longRounds = std::count_if(roundLengths.begin(), roundLengths.end(), [](double ms) { return ms > 1100; });
    const double fps = portJson.empty() ? 0 : bench::PortFigure(portJson, portName, "fps");
    const double portsPerCore = portJson.empty() ? 0 : bench::PortFigure(portJson, portName, "ports");
    const double portMs = fps > 0 ? 1000.0 / fps : 0;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // 25 frames/s is due in every window when the 16 windows need less than
    // 0.8 of the machine's cores at the port benchmark's speed.
    const bool fpsDue = portsPerCore > 0 && kWindows / portsPerCore < 0.8 * cores;
    char roundsText[200] = "";
    if (roundMs > 0)
        std::snprintf(roundsText, sizeof roundsText,
                      "rounds of %.1f ms on average (%.2f frames/s in lock-step), median %.1f ms, %ld of %zu over 1100 ms\n",
                      roundMs, 25000.0 / roundMs, roundLengths[roundLengths.size() / 2], longRounds, roundLengths.size());
    char text[1536];
    std::snprintf(text, sizeof text,
                  "\n%s: 16 D1 windows in one container, real clock, %d s, %u cores (%s)\n"
                  "recording %s of %.1f s%s\n"
                  "frames shown %llu in %llu rounds; per window %.1f frames/s on average, %.1f at the least%s\n"
                  "%s"
                  "processor time per shown frame %.3f ms; %s %s ms per frame; ratio %s (needs at most 1.25)\n"
                  "context switches per shown frame: %.1f waits, %.1f preemptions; load average %s\n",
                  sync ? "Lock-step play" : "Play without lock-step", seconds, cores, processorName().c_str(),
                  std::filesystem::path(recording).filename().c_str(), fileSeconds,
                  fileSeconds < seconds + kSettleMs / 1000 ? ", each window goes on with the next file at its end" : "",
                  static_cast<unsigned long long>(total),
                  static_cast<unsigned long long>(rounds), double(total) / kWindows / seconds, worstFps,
                  fpsDue ? " (needs 25: 16 / ports per core < 0.8 x cores)" : " (25 not due on this machine)",
                  roundsText,
                  msPerFrame, portName.c_str(), portMs > 0 ? std::to_string(portMs).c_str() : "-",
                  portMs > 0 ? std::to_string(msPerFrame / portMs).c_str() : "-", waits, preemptions, bench::LoadAverage().c_str());
    std::cout << text;
    if (!options.table.empty()) std::ofstream(options.table, std::ios::app) << text;
    std::filesystem::remove_all(dir);
    const bool timeOk = portMs == 0 || msPerFrame <= 1.25 * portMs;
    const bool fpsOk = !fpsDue || worstFps >= 25.0;
    return timeOk && fpsOk ? 0 : 1;
}
