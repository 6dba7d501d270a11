// A simulated display station for the board library's tests: n boards in a
// fresh current folder with a stand-in program image, on a test clock that
// runs at four times real time, only while a test's condition holds, or in
// step with the threads that wait on it.
//
// A start-up test whose programs answer every step stands that ticker
// (Machine::stopClock, runClockWhile): a step can then time out only once the
// program has gone silent (its log says "stops answering at step N", or, for
// a missing board reply, "step 12 answered without a reply"), so a busy
// machine that answers slowly cannot turn a start into a failure with an
// earlier step's code. A start whose programs let time pass before their
// first signal, or that first stops a running unit (its CRT server's end is
// waited for), runs in step (Machine::startInStep): sleeps stop jumping, and
// the ticker moves the clock only while no thread is due to wake (a sleep or
// a timed kernel wait whose time has come, a wait whose event is set) and
// every thread of the start rests, until the last program's first signal; the
// answered steps after it run on a standing clock. A late first signal then
// costs the host exactly the time-outs it would on an idle machine. The
// lengths of the waits are unchanged. A stepped call whose gate stays shut
// for a minute of real time (a thread that never rests, a program that never
// answers) lets the clock run free, so its own time-outs end it, and fails
// the test instead of hanging until ctest's time-out. The output and playback
// tests run their clock at real time for the doorbell threads, but start
// their boards in step and hold the clock during an open until the program
// has answered it (it logs "open reply sub N" once the reply is in the
// mailbox, or "no open reply"): only an open that gets no answer uses up its
// 30 reply waits.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "boardlink.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "extlib/tmman_host.h"
#include "sim/display_program.h"
#include "sim/station.h"
#include "station_text.h"

namespace boardtest {

namespace fs = std::filesystem;
namespace k = platform::kernel;

inline int threadCount() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

struct Machine {
    // `extra`: further lines of the station's description; `sharedVector`:
    // every board on that one interrupt line.
    explicit Machine(int boardCount, const std::string& extra = {}, int sharedVector = 0) : boards(boardCount) {
        folder = fs::temp_directory_path() / ("boardlink-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
        // A fresh folder: an earlier process of the same number may have
        // left its log behind.
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::create_directories(folder);
        previous = fs::current_path();
        fs::current_path(folder);
        clock.setAutoAdvance(true);
        platform::clock::install(&clock);
        std::string error;
        auto desc = sim::parseStationDesc(tmmantest::stationText(boardCount, true, sharedVector) + extra, &error);
        EXPECT_TRUE(desc) << error;
        booted = tmmanhost::bootStation(*desc);
        sim::clearShownPictures();
        image(sim::DisplayKnobs{});
        // Timed waits end only as the clock moves: it runs at four times
        // real time (sleeps still jump to their end).
        ticker = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // The gate is asked outside the lock (it takes the kernel's
                // and the programs' locks); a gate replaced meanwhile
                // moves nothing.
                std::shared_ptr<std::function<bool()>> gate;
                std::uint64_t seen = 0;
                {
                    std::lock_guard lock(gateMutex);
                    gate = clockGate;
                    seen = gateSerial;
                }
                const bool open = !gate || (*gate)();
                std::lock_guard lock(gateMutex);
                if (open && seen == gateSerial) clock.advance(tickStep.load());
            }
        });
    }
    ~Machine() {
        runClockWhile(nullptr);
        ZR26_ReleaseCards();
        ticker.request_stop();
        ticker.join();
        booted.reset();
        fs::current_path(previous);
        std::error_code ec;
        fs::remove_all(folder, ec);
        platform::clock::install(nullptr);
    }
    sim::DisplayBoard& board(int i) { return booted->station().board(std::size_t(i)); }
    void image(const sim::DisplayKnobs& knobs, std::size_t bytes = 4096) {
        writeFile(sim::makeDisplayImage(knobs, bytes));
    }
    void writeFile(const std::vector<std::uint8_t>& bytes) {
        std::ofstream(folder / "r2600de.img", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // hwlog.txt's messages, without their time prefix.
    std::vector<std::string> hwlog() {
        std::vector<std::string> out;
        std::ifstream in(folder / "hwlog.txt");
        for (std::string line; std::getline(in, line);) out.push_back(line.size() >= 24 ? line.substr(24) : line);
        return out;
    }
    int count(const std::string& message) {
        const auto lines = hwlog();
        return int(std::count(lines.begin(), lines.end(), message));
    }
    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The ticker moves the clock only while `gate` holds (nullptr: always).
    // A start whose program answers every step then cannot time out however
    // long a busy machine keeps the program from answering: its waits end
    // only at the answers, or once the gate lets time run.
    void runClockWhile(std::function<bool()> gate) {
        std::lock_guard lock(gateMutex);
        clockGate = gate ? std::make_shared<std::function<bool()>>(std::move(gate)) : nullptr;
        ++gateSerial;
    }
    void stopClock() {
        runClockWhile([] { return false; });
    }
    // Like runClockWhile, for a call that waits on the clock: a gate shut
    // for `stallBound` of real time means a thread the gate waits for never
    // rests or never answers. The clock then runs free from there, so the
    // call's own time-outs end it instead of a hang, and stalled() says so.
    void runClockInStep(std::function<bool()> gate) {
        stalled_ = false;
        runClockWhile([this, gate = std::move(gate), open = std::chrono::steady_clock::now()]() mutable {
            if (stalled_) return true;
            const auto now = std::chrono::steady_clock::now();
            if (gate()) {
                open = now;
                return true;
            }
            if (now - open < stallBound) return false;
            stalled_ = true;
            return true;
        });
    }
    bool stalled() const { return stalled_; }
    // Back to the free-running clock of `freeTickStep` and `freeAutoAdvance`.
    void runClockFree() {
        clock.setAutoAdvance(freeAutoAdvance);
        tickStep = freeTickStep;
        runClockWhile(nullptr);
    }
    // Runs `start` (a call that starts the boards) with the clock in step
    // with the threads that wait on it, for starts whose programs let time
    // pass before their first signal: the clock moves only while no thread
    // is due to wake (a sleep or a timed wait whose time has come, a wait
    // whose event is set) and every thread of the start rests (the caller in
    // its wait; each board's start thread until the board's last step, and
    // its program from its core's start until its first signal), and only
    // until every program has sent it. Sleeps no longer jump meanwhile, so a
    // host a busy machine leaves unscheduled misses none of its time-outs,
    // and a program left unscheduled gets no time-out it would not get on an
    // idle one. The answered steps after the last first signal run on a
    // standing clock; the clock runs free again once `start` returned. A
    // start whose threads never all rest fails the test after `stallBound`
    // instead of hanging.
    template <class Start>
    auto startInStep(Start start) {
        std::vector<int> starts, signals, ends;
        for (int i = 0; i < boards; ++i) {
            starts.push_back(board(i).coreStarts());
            signals.push_back(programCount(i, "first signal"));
            ends.push_back(programCount(i, "step 24: DecoderEvent found"));
        }
        clock.setAutoAdvance(false);
        tickStep = 10;  // a program's and a host's waits are whole tens of milliseconds
        runClockInStep([this, starts, signals, ends] {
            bool waiting = false;
            for (int i = 0; i < boards; ++i) waiting = waiting || programCount(i, "first signal") == signals[i];
            if (!waiting) return false;
            // None due, then the rest counted: a thread asleep on the clock
            // cannot wake meanwhile (only this thread moves it), and a wait
            // for events that ends meanwhile changes the second count.
            if (!clock.waitForSleepers(0, 0)) return false;
            const int sleepers = clock.sleepers();
            const k::TimedWaits waits = k::timedWaits();
            if (waits.due) return false;
            int expected = 1;
            for (int i = 0; i < boards; ++i) {
                if (programCount(i, "step 24: DecoderEvent found") == ends[i]) ++expected;
                if (board(i).coreStarts() != starts[i] && programCount(i, "first signal") == signals[i]) ++expected;
            }
            const k::TimedWaits again = k::timedWaits();
            return again.due == 0 && again.resting == waits.resting && waits.resting + sleepers >= expected;
        });
        auto result = start();
        runClockFree();
        EXPECT_FALSE(stalled()) << "the start's clock stood " << stallBound.count()
                                << " ms of real time: a thread of the start never rested";
        return result;
    }
    // Opens a channel whose DSP runs, with the clock held until its program
    // has answered (its reply is in the mailbox, or it has said it gives
    // none): the open's 30 reply waits then run out only for a program that
    // does not answer, never for one a busy machine keeps from answering.
    int open(int channel) {
        const int i = channel / 2;
        const int answers = openAnswers(i);
        runClockInStep([this, i, answers] { return openAnswers(i) != answers; });
        const int r = ZR26_OpenChannel(channel);
        runClockFree();
        EXPECT_FALSE(stalled()) << "no answer to the open of channel " << channel;
        return r;
    }
    int openAnswers(int i) {
        int n = 0;
        for (const auto& l : sim::displayProgramLog(board(i)))
            n += l.rfind("open reply sub ", 0) == 0 || l == "no open reply";
        return n;
    }
    // From here on the clock runs at real time with sleeps included, for the
    // doorbell threads' 1 ms sleeps: sleeps that jumped to their end ran the
    // clock thousands of times faster than real time.
    void runAtRealTime() {
        freeTickStep = 1;
        freeAutoAdvance = false;
        runClockFree();
    }
    int programCount(int i, const std::string& line) {
        const auto log = sim::displayProgramLog(board(i));
        return int(std::count(log.begin(), log.end(), line));
    }
    std::size_t poolBlocks() { return k::machine().poolBlocks(k::makeTag("Wdm ")); }

    static inline int serial = 0;
    const int boards;
    fs::path folder, previous;
    platform::clock::TestClock clock;
    std::unique_ptr<tmmanhost::BootedStation> booted;
    // Test milliseconds per real millisecond.
    std::atomic<std::uint32_t> tickStep{4};
    // The clock's pace outside the stepped calls.
    std::uint32_t freeTickStep = 4;
    bool freeAutoAdvance = true;
    // Real time a stepped call's gate may stay shut before it counts as a hang.
    std::chrono::milliseconds stallBound{60000};
    std::atomic<bool> stalled_{false};
    std::mutex gateMutex;
    std::shared_ptr<std::function<bool()>> clockGate;  // nullptr: always open
    std::uint64_t gateSerial = 0;
    std::jthread ticker;
};

}  // namespace boardtest
