// Tick counts, sleeps and local time.
//
// Every library thread that paces itself or waits goes through this module,
// so that a test can install a TestClock and drive time by hand. Sleeps take
// a stop token: a stop request ends a sleep at once.
//
// With a TestClock installed, the sleeps and timed waits that go through this
// module run on that clock: sleepFor and the waits built on it
// (devices::Event::wait, the simulated kernel's waits for events with a time-
// out) end when the test moves the clock to their end, when their stop is
// requested or their event is set, and a sleep returns at once, the clock
// jumping to its end, while setAutoAdvance(true) is on. Waits that do not go
// through it run on real time, their limits in real milliseconds whatever
// clock is installed: the waits a test makes for what it checks
// (MemoryWindow::waitFor, TestClock::waitForSleepers itself) and
// ipc::NamedMutex::lock's limit.
//
// A test that moves the clock in step with the threads asks who rests:
// TestClock::sleepers and waitForSleepers count the threads asleep on it and
// whether any is due to wake, and the simulated kernel's timedWaits() counts
// its waits for events with a time-out, resting or due (an awaited event set,
// or the time come). A clock moved only while none is due and every thread
// the test expects rests cannot run out a wait before the thread it waits for
// has run, however busy the machine. A sleeper whose stop was requested
// counts as due until it has left its sleep, so a thread being woken is never
// taken for one at rest; devices::Event::wait runs its limit on the clock,
// its waiter one of the sleepers, a set ending its sleep (one set releases
// one waiter; any other waits out the rest of its limit).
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
