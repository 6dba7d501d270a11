// The parallel DSP boots on the test clock: failed boots end too, so the
// boots after them and the start-up go on; a boot that never ends is stopped
// and joined at the limit.
#include "manager/boot_group.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

class BootGroupTest : public ::testing::Test {
protected:
    void SetUp() override { platform::clock::install(&clock_); }
    // Runs waitAll on its own thread and moves the clock 1 ms at a time, each
    // time only once every live thread (the waiter and the boots that have not
    // ended) sleeps: the boots keep pace with the clock however loaded the
    // machine is.
    bool waitAllInStep(r44::BootGroup& group, int boots, std::uint32_t limitMs) {
        std::atomic<int> result{-1};
        std::thread waiter([&] { result = group.waitAll(limitMs) ? 1 : 0; });
        while (result < 0) {
            int live = 1;
            for (int i = 0; i < boots; ++i) live += group.ended(i) ? 0 : 1;
            if (clock_.waitForSleepers(live, 50)) clock_.advance(1);
        }
        waiter.join();
        return result == 1;
    }
    void TearDown() override { platform::clock::install(nullptr); }
    platform::clock::TestClock clock_;
};

TEST_F(BootGroupTest, FailedBootsEndAndLaterBootsCountOnlyStartedOnes) {
    r44::BootGroup group;
    constexpr int kChannels = 4;
    std::array<std::atomic<int>, 4> first{};
    for (auto& f : first) f = -1;
    group.start(4, [&](int dsp, std::stop_token stop) {
        platform::clock::sleepFor(static_cast<std::uint32_t>(10 * (4 - dsp)), stop);  // later DSPs come up first
        if (dsp == 1) return false;
        if (dsp == 2) throw std::runtime_error("boot fault");
        int channel = 0;
        for (int earlier = 0; earlier < dsp; ++earlier)
            if (group.waitEnded(earlier, stop)) channel += kChannels;
        first[static_cast<std::size_t>(dsp)] = channel;
        return true;
    });
    // Within the limit although two boots failed.
    ASSERT_TRUE(waitAllInStep(group, 4, 120000));
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(first[1], -1);
    EXPECT_EQ(first[2], -1);
    EXPECT_EQ(first[3], kChannels);
    EXPECT_TRUE(group.waitEnded(0));
    EXPECT_FALSE(group.waitEnded(1));
    EXPECT_FALSE(group.waitEnded(2));
    EXPECT_TRUE(group.waitEnded(3));
    EXPECT_FALSE(group.waitEnded(4));  // no such boot
}

TEST_F(BootGroupTest, AHungBootIsStoppedAndJoinedAtTheLimit) {
    clock_.setAutoAdvance(true);  // only the limit matters here: let the sleeps cost no time
    r44::BootGroup group;
    std::atomic<bool> sawStop{false};
    std::uint32_t t0 = platform::clock::tickCount();
    group.start(2, [&](int dsp, std::stop_token stop) {
        if (dsp == 0) return true;
        while (platform::clock::sleepFor(5, stop)) {
        }
        sawStop = true;
        return false;
    });
    EXPECT_FALSE(group.waitAll(120000));
    EXPECT_GE(platform::clock::tickCount() - t0, 120000u);
    EXPECT_TRUE(sawStop);  // it was stopped and joined before the wait returned
    EXPECT_TRUE(group.ended(0));
    EXPECT_TRUE(group.ended(1));
}

}  // namespace
