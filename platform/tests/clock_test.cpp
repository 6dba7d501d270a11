/*
 * Tests the clock module: a TestClock whose time moves only when a test advances it, wakes each
 * sleeper once its deadline is reached and tracks a calendar time. The module-wide functions go to
 * whichever clock is installed, or to the real steady clock when none is. Before moving time, the
 * tests block in waitForSleepers until the sleeping thread has really entered sleepFor, so every
 * advance lands on a registered sleeper. sleepFor returns true when its time passes and false when
 * its stop token fires.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using platform::clock::LocalTime;
using platform::clock::TestClock;

TEST(TestClock, SleeperWakesOnlyWhenTimeIsReached) {
    TestClock clock(1000);
    std::atomic<bool> woke{false};
    std::jthread t([&] {
        EXPECT_TRUE(clock.sleepFor(40, {}));
        woke = true;
    });
    // Without this wait the advances below could happen before the thread sleeps, and the test
    // would not be checking a wake-up at the deadline.
    ASSERT_TRUE(clock.waitForSleepers(1));
    // At 1039 the sleeper is one tick short of 1040, so it must still be asleep and counted.
    clock.advance(39);
    EXPECT_FALSE(woke.load());
    EXPECT_EQ(clock.sleepers(), 1);
    // This tick reaches 1040 exactly, so the sleeper returns and the join completes.
    clock.advance(1);
    t.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(clock.tickCount(), 1040u);
}

TEST(TestClock, StopEndsSleepAtOnce) {
    TestClock clock;
    bool result = true;
    std::jthread t([&](std::stop_token st) { result = clock.sleepFor(1000000, st); });
    ASSERT_TRUE(clock.waitForSleepers(1));
    t.request_stop();
    t.join();
    EXPECT_FALSE(result);
}

// A sleeper being woken by a stop counts as due from the request until it
// has left: a test stepping the clock never takes it for one at rest.
TEST(TestClock, AStoppedSleeperIsDueUntilItHasLeft) {
    TestClock clock;
    std::jthread resting([&](std::stop_token st) { clock.sleepFor(1000000, st); });
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::jthread woken([&](std::stop_token st) { clock.sleepFor(1000000, st); });
        ASSERT_TRUE(clock.waitForSleepers(2));
        woken.request_stop();
        // A limit of 0 asks without waiting. The stopped thread is not yet joined but already
        // counts as due, so two sleepers at rest must not be reported.
        EXPECT_FALSE(clock.waitForSleepers(2, 0));
        woken.join();
        // Once it has left, only the resting thread remains.
        EXPECT_TRUE(clock.waitForSleepers(1, 0));
    }
    // No test step ever advanced the clock, so time is still at its start.
    EXPECT_EQ(clock.tickCount(), 0u);
}

TEST(TestClock, LocalTimeFollowsTicksAcrossMidnightAndMonths) {
    // Start is 23:59:59.500 on day 29 of month 2. Adding 600 ms gives 60.100 seconds, which
    // carries through minute, hour and day; day 29 is the last of a leap February, so the result
    // is March 1 at 00:00:00.100, and the weekday moves from 4 to 5.
    TestClock clock(0, {2024, 2, 4, 29, 23, 59, 59, 500});  // leap day, a Thursday
    clock.advance(600);
    LocalTime t = clock.localTime();
    EXPECT_EQ(t.year, 2024);
    EXPECT_EQ(t.month, 3);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.dayOfWeek, 5);
    EXPECT_EQ(t.hour, 0);
    EXPECT_EQ(t.second, 0);
    EXPECT_EQ(t.millisecond, 100);
}

TEST(InstalledClock, ModuleFunctionsUseTheInstalledClock) {
    TestClock clock(77);
    // While installed, the module functions read this clock's 77 ticks; installing nullptr returns
    // them to the steady clock.
    platform::clock::install(&clock);
    EXPECT_EQ(platform::clock::tickCount(), 77u);
    platform::clock::install(nullptr);
    // The steady clock's real sleep returns promptly when already stopped.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(platform::clock::sleepFor(100000, stop.get_token()));
}

TEST(SteadyClock, ASleepLastsItsTimeOrEndsAtAStopRequest) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(platform::clock::sleepFor(30, {}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    // A sleeper of some thirty hours is woken by the stop and says so.
    std::atomic<int> result{-1};
    std::atomic<bool> asleep{false};
    std::jthread sleeper([&](std::stop_token st) {
        // The flag is set before sleepFor, so the stop may come just before or during the sleep;
        // either way the result must be 0.
        asleep = true;
        result = platform::clock::sleepFor(100000000, st) ? 1 : 0;
    });
    while (!asleep) std::this_thread::yield();
    sleeper.request_stop();
    sleeper.join();
    EXPECT_EQ(result, 0);
}

TEST(TestClock, AutoAdvanceJumpsOverSleeps) {
    TestClock clock(5);
    clock.setAutoAdvance(true);
    // With auto-advance a sleep completes at once by moving time itself: 5 + 40 + 1 gives 46, and
    // no sleeper is ever left waiting.
    EXPECT_TRUE(clock.sleepFor(40, {}));
    EXPECT_TRUE(clock.sleepFor(1, {}));
    EXPECT_EQ(clock.tickCount(), 46u);
    EXPECT_EQ(clock.sleepers(), 0);
}
