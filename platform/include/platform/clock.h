// Tick counts, sleeps and local time.
//
// Every library thread that paces itself or waits goes through this module,
// so that a test can install a TestClock and drive time by hand. Sleeps take
// a stop token: a stop request ends a sleep at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>

namespace platform::clock {

// The fields of a calendar time as the libraries report it (the shape of the
// 16-byte time records they hand out).
struct LocalTime {
    int year = 0;
    int month = 0;      // 1..12
    int dayOfWeek = 0;  // 0 Sunday .. 6 Saturday
    int day = 0;        // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary origin; wraps round like a 32-bit
    // tick count.
    virtual std::uint32_t tickCount() = 0;
    virtual LocalTime localTime() = 0;
    // Sleeps for ms milliseconds. Returns false when the sleep was ended by a
    // stop request, true when the time passed.
    virtual bool sleepFor(std::uint32_t ms, std::stop_token stop) = 0;
};

// The clock of the process: the steady clock unless a test installed one.
Clock& current();
// Installs a clock (nullptr restores the steady clock). The caller keeps the
// clock alive until it is replaced.
void install(Clock* clock);

std::uint32_t tickCount();
LocalTime localTime();
bool sleepFor(std::uint32_t ms, std::stop_token stop = {});

// A clock that moves only when the test advances it. Sleepers wake when the
// time they wait for is reached or when they are stopped.
class TestClock final : public Clock {
public:
    explicit TestClock(std::uint32_t startTick = 0, LocalTime start = {2026, 1, 4, 15, 8, 30, 0, 0});

    std::uint32_t tickCount() override;
    LocalTime localTime() override;
    bool sleepFor(std::uint32_t ms, std::stop_token stop) override;

    void advance(std::uint32_t ms);
    // When on, a sleep does not wait: the clock jumps to the end of it. For
    // tests that need the sleeps to happen but not to take time.
    void setAutoAdvance(bool on);
    void setLocalTime(const LocalTime& t);
    // Threads currently inside sleepFor.
    int sleepers();
    // Blocks until at least n threads sleep and none of them is due to wake
    // (for at most timeoutMs of real time); returns whether they did. A
    // sleeper whose stop was requested is due until it has left. A test
    // that waits for every thread this way before each advance runs them in
    // step with the clock.
    bool waitForSleepers(int n, int timeoutMs = 10000);

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::uint64_t now_;
    LocalTime local_;
    std::uint64_t localBase_;
    int sleepers_ = 0;
    std::multiset<std::uint64_t> wakeTimes_;  // of the threads inside sleepFor
    int stopping_ = 0;                         // sleepers stopped and not yet left
    bool autoAdvance_ = false;
};

}  // namespace platform::clock
