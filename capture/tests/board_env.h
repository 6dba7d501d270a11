// What the tests against the simulated capture board share: the library's
// log in a temporary folder, a private IPC folder, an in-memory registry, the
// test clock moved on by a ticker thread (one millisecond of test time per
// `tick` of real time, held while `paused_`), and the board registered as the
// device provider. Each test's TearDown ends the library first, then calls
// this one.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "helpers.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/registry.h"
#include "sim_capture.h"

namespace r44test {

class BoardEnv : public ::testing::Test {
protected:
    // `stepped`: the clock moves on only once every thread whose wake-up
    // time has come has woken, so a thread a busy machine leaves unscheduled
    // does not see the library's bounded waits run out meanwhile.
    explicit BoardEnv(std::chrono::microseconds tick, bool stepped = false) : tick_(tick), stepped_(stepped) {}

    void SetUp() override {
        ipcDir_ = log_.file("ipc");
        setenv("DVR_IPC_DIR", ipcDir_.c_str(), 1);
        registry_ = platform::registry::Registry::inMemory();
        platform::registry::install(registry_);
        platform::clock::install(&clock_);
        ticker_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                // In lockstep the threads' own pace is the clock's.
                const int lockstep = lockstep_;
                if (!lockstep || paused_) std::this_thread::sleep_for(tick_);
                if (paused_) continue;
                const int resting = lockstep ? lockstep : stepped_ ? 1 : 0;
                if (resting && !clock_.waitForSleepers(resting, 50)) continue;
                clock_.advance(1);
            }
        });
    }
    void TearDown() override {
        if (board_) platform::devices::unregisterProvider(board_);
        board_.reset();
        ticker_ = {};
        platform::clock::install(nullptr);
        platform::registry::reset();
        unsetenv("DVR_IPC_DIR");
    }

    // A board of `dsps` DSPs of one type with the four DSP programs, no
    // heartbeats and the stream memory the library needs.
    static sim::capture::Knobs knobs(int dsps, std::uint32_t type = 0x352) {
        sim::capture::Knobs k;
        k.dspCount = dsps;
        k.heartbeatMs = 0;
        k.boardTypes.assign(static_cast<std::size_t>(dsps), type);
        k.streamMemoryBytes = 0x400000;
        for (auto v : {"DspProgram352", "DspProgram704", "DspProgram1352", "DspProgramF704"})
            k.images.push_back(ReadBytes(std::string(DSP_IMAGES_DIR) + "/" + v + ".out"));
        return k;
    }
    void board(sim::capture::Knobs k) {
        board_ = std::make_shared<sim::capture::Board>(std::move(k));
        platform::devices::registerProvider(board_);
    }

    TempFolder log_;
    std::string ipcDir_;
    std::shared_ptr<platform::registry::Registry> registry_;
    platform::clock::TestClock clock_;
    std::shared_ptr<sim::capture::Board> board_;
    std::atomic<bool> paused_{false};
    // When not 0: every thread that sleeps on the clock, all of which rest
    // before each step, so that none of them runs behind the clock however
    // long the machine leaves it waiting. Too high, the clock stands still.
    std::atomic<int> lockstep_{0};

private:
    std::chrono::microseconds tick_;
    bool stepped_;
    std::jthread ticker_;
};

}  // namespace r44test
