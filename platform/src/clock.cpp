#include "platform/clock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace platform::clock {
namespace {

class SteadyClock final : public Clock {
public:
    std::uint32_t tickCount() override {
        auto now = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    }

    LocalTime localTime() override {
        auto now = std::chrono::system_clock::now();
        std::time_t t = std::chrono::system_clock::to_time_t(now);
        std::tm tm{};
        localtime_r(&t, &tm);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_wday, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms)};
    }

    bool sleepFor(std::uint32_t ms, std::stop_token stop) override {
        if (stop.stop_requested()) return false;
        if (ms == 0) {
            std::this_thread::yield();
            return true;
        }
        // One futex wait on a word that only a stop request sets, until a
        // deadline on the monotonic clock: a play thread sleeps once a frame,
        // and a wait on a condition variable took a second system call (the
        // mutex taken back after a timed-out wait is marked contended) and
        // an allocation each time.
        timespec until{};
        ::clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += static_cast<time_t>(ms / 1000);
        until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_nsec -= 1000000000L;
            ++until.tv_sec;
        }
        std::atomic<std::uint32_t> stopped{0};
        // The callback's end is awaited by its destructor, so the word
        // outlives the wake.
        std::stop_callback wake(stop, [&stopped] {
            stopped.store(1);
            ::syscall(SYS_futex, &stopped, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        });
        while (stopped.load() == 0) {
            const long r = ::syscall(SYS_futex, &stopped, FUTEX_WAIT_BITSET_PRIVATE, 0u, &until, nullptr,
                                     FUTEX_BITSET_MATCH_ANY);
            if (r != 0 && errno == ETIMEDOUT) break;
        }
        return stopped.load() == 0 && !stop.stop_requested();
    }
};

SteadyClock steadyClock;
std::atomic<Clock*> installed{nullptr};

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(int y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153u * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2u) / 5u + static_cast<unsigned>(d) - 1u;
    const unsigned doe = yoe * 365u + yoe / 4u - yoe / 100u + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

LocalTime civilFromMillis(std::int64_t ms) {
    std::int64_t days = ms / 86400000;
    std::int64_t rem = ms % 86400000;
    if (rem < 0) {
        rem += 86400000;
        --days;
    }
    std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    LocalTime t;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2));
    t.dayOfWeek = static_cast<int>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
    t.hour = static_cast<int>(rem / 3600000);
    t.minute = static_cast<int>(rem / 60000 % 60);
    t.second = static_cast<int>(rem / 1000 % 60);
    t.millisecond = static_cast<int>(rem % 1000);
    return t;
}

std::int64_t millisFromCivil(const LocalTime& t) {
    return daysFromCivil(t.year, t.month, t.day) * 86400000 +
           ((t.hour * 60 + t.minute) * 60 + t.second) * 1000LL + t.millisecond;
}

}  // namespace

Clock& current() {
    Clock* c = installed.load(std::memory_order_acquire);
    return c ? *c : steadyClock;
}

void install(Clock* clock) { installed.store(clock, std::memory_order_release); }

std::uint32_t tickCount() { return current().tickCount(); }
LocalTime localTime() { return current().localTime(); }
bool sleepFor(std::uint32_t ms, std::stop_token stop) { return current().sleepFor(ms, std::move(stop)); }

TestClock::TestClock(std::uint32_t startTick, LocalTime start)
    : now_(startTick), local_(start), localBase_(startTick) {}

std::uint32_t TestClock::tickCount() {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint32_t>(now_);
}

LocalTime TestClock::localTime() {
    std::lock_guard lock(mutex_);
    return civilFromMillis(millisFromCivil(local_) + static_cast<std::int64_t>(now_ - localBase_));
}

void TestClock::setLocalTime(const LocalTime& t) {
    std::lock_guard lock(mutex_);
    local_ = t;
    localBase_ = now_;
}

bool TestClock::sleepFor(std::uint32_t ms, std::stop_token stop) {
    // From the moment a stop is requested the sleeper counts as due until it
    // has left, so that waitForSleepers never takes a thread that is being
    // woken for one at rest. Made before the lock: it runs at once when the
    // stop came already.
    bool left = false, stopping = false;
    std::stop_callback onStop(stop, [&] {
        std::lock_guard lock(mutex_);
        if (left || stopping) return;
        stopping = true;
        ++stopping_;
    });
    std::unique_lock lock(mutex_);
    const std::uint64_t until = now_ + ms;
    const auto leave = [&] {
        left = true;
        if (stopping) --stopping_;
        changed_.notify_all();
    };
    if (autoAdvance_) {
        now_ = until;
        leave();
        return !stop.stop_requested();
    }
    ++sleepers_;
    const auto wake = wakeTimes_.insert(until);
    changed_.notify_all();
    bool reached = changed_.wait(lock, stop, [&] { return now_ >= until; });
    wakeTimes_.erase(wake);
    --sleepers_;
    leave();
    return reached;
}

void TestClock::advance(std::uint32_t ms) {
    {
        std::lock_guard lock(mutex_);
        now_ += ms;
    }
    changed_.notify_all();
}

void TestClock::setAutoAdvance(bool on) {
    std::lock_guard lock(mutex_);
    autoAdvance_ = on;
}

int TestClock::sleepers() {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

bool TestClock::waitForSleepers(int n, int timeoutMs) {
    std::unique_lock lock(mutex_);
    std::stop_token none;
    return changed_.wait_for(lock, none, std::chrono::milliseconds(timeoutMs), [&] {
        return sleepers_ >= n && stopping_ == 0 && (wakeTimes_.empty() || *wakeTimes_.begin() > now_);
    });
}

}  // namespace platform::clock
