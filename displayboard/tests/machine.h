// A simulated display station for the board library's tests: n boards in a
// fresh current folder with a stand-in program image, on a test clock that
// runs at four times real time, or only while a test's condition holds.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "boardlink.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "platform/tmman_host.h"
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
    explicit Machine(int boards, const std::string& extra = {}, int sharedVector = 0) {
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
        auto desc = sim::parseStationDesc(tmmantest::stationText(boards, true, sharedVector) + extra, &error);
        EXPECT_TRUE(desc) << error;
        booted = tmmanhost::bootStation(*desc);
        sim::clearShownPictures();
        image(sim::DisplayKnobs{});
        // Timed waits end only as the clock moves: it runs at four times
        // real time (sleeps still jump to their end).
        ticker = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::lock_guard lock(gateMutex);
                if (!clockGate || clockGate()) clock.advance(tickStep.load());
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
        clockGate = std::move(gate);
    }
    void stopClock() {
        runClockWhile([] { return false; });
    }
    std::size_t poolBlocks() { return k::machine().poolBlocks(k::makeTag("Wdm ")); }

    static inline int serial = 0;
    fs::path folder, previous;
    platform::clock::TestClock clock;
    std::unique_ptr<tmmanhost::BootedStation> booted;
    // Test milliseconds per real millisecond.
    std::atomic<std::uint32_t> tickStep{4};
    std::mutex gateMutex;
    std::function<bool()> clockGate;
    std::jthread ticker;
};

}  // namespace boardtest
