// Lock-step's lanes and rounds without Qt, windows or threads: the test plays
// the window threads' and the control thread's parts by calling the
// transitions as they do, and checks the states and what each round decides.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lockstep.h"

namespace {

using namespace kestrel;

constexpr std::int64_t kTen = 36000000;  // 10:00:00 as ms of the day

struct Round {
    SyncShared s;
    std::vector<std::shared_ptr<Lane>> lanes;
    bool waitedAgain = false;
    BarrierInfo info;
    std::uint32_t now = 1000;

    Lane& Add() {
        lanes.push_back(std::make_shared<Lane>());
        return *lanes.back();
    }
    // The window thread's part: a released lane parks where its window stands.
    void Arrive(Lane& l, std::int64_t pos) {
        ASSERT_EQ(StateOf(l), LaneState::Arriving);
        s.Parked(l, pos);
    }
    // A granted lane's step to its target, ending where its window stopped.
    void Step(Lane& l, std::int64_t endsAt) {
        std::int64_t target = 0, pos = 0;
        ASSERT_TRUE(s.TakeStep(l, l.holds, target, pos));
        EXPECT_EQ(StateOf(l), LaneState::Stepping);
        l.stepping = false;
        s.Parked(l, endsAt);
    }
    bool Close() { return s.CloseRound(lanes, now, waitedAgain, info); }
};

TEST(LockStepLane, PlayBarrierPauseSeekFileChangeAndEnd) {
    Round r;
    Lane& a = r.Add();
    Lane& b = r.Add();
    EXPECT_EQ(StateOf(a), LaneState::Held);
    // Play from 10:00:05: both released, the round restarted at that second.
    std::vector<Lane*> all{&a, &b};
    r.s.StartAt(kTen + 5000, r.now, all);
    EXPECT_TRUE(r.s.Release(a));
    EXPECT_FALSE(r.s.Release(a));  // released already
    EXPECT_TRUE(r.s.Release(b));
    // Held at the play time by their seeks.
    r.s.Seek(a, kTen + 5000, r.now, 200);
    r.s.Seek(b, kTen + 5000, r.now, 200);
    EXPECT_EQ(StateOf(a), LaneState::Seeking);
    EXPECT_FALSE(SyncShared::AtBarrier(a));
    a.seekTo = -1;
    r.s.Parked(a, kTen + 5000);
    b.seekTo = -1;
    r.s.Parked(b, kTen + 5040);
    EXPECT_EQ(StateOf(b), LaneState::Parked);
    // The first barrier: both in 10:00:05, granted 10:00:06.
    ASSERT_TRUE(r.Close());
    EXPECT_TRUE(r.info.firstAfterStart);
    EXPECT_EQ(r.info.commonMs, kTen + 5000);
    EXPECT_EQ(r.info.positions.size(), 2u);
    EXPECT_EQ(StateOf(a), LaneState::Granted);
    EXPECT_EQ(a.target, kTen + 6000);
    // A step each; the next barrier moves the common second on by one.
    r.Step(a, kTen + 6000);
    r.Step(b, kTen + 6040);
    ASSERT_TRUE(r.Close());
    EXPECT_FALSE(r.info.firstAfterStart);
    EXPECT_EQ(r.info.commonMs, kTen + 6000);
    EXPECT_EQ(b.target, kTen + 7000);
    // Pause: a held lane takes no step and holds no round up.
    r.Step(a, kTen + 7000);
    EXPECT_TRUE(r.s.Hold(b));
    EXPECT_FALSE(r.s.Hold(b));
    EXPECT_EQ(StateOf(b), LaneState::Held);
    EXPECT_TRUE(SyncShared::AtBarrier(b));
    ASSERT_TRUE(r.Close());
    EXPECT_EQ(r.info.positions, std::vector<std::int64_t>{kTen + 7000});
    EXPECT_FALSE(b.grant);
    // Play again: b comes back where it stands, a second behind; the
    // barrier sends it to the next common second by a seek that joins.
    r.Step(a, kTen + 8000);
    r.s.Release(b);
    r.Arrive(b, kTen + 7040);
    ASSERT_TRUE(r.Close());
    EXPECT_EQ(r.info.late, 1);
    EXPECT_EQ(StateOf(b), LaneState::Seeking);
    EXPECT_TRUE(b.seekJoins);
    EXPECT_EQ(b.seekTo, kTen + 9000);
    // Its seek lands; both meet at 10:00:09.
    b.seekTo = -1;
    r.s.Parked(b, kTen + 9000);
    r.Step(a, kTen + 9000);
    ASSERT_TRUE(r.Close());
    EXPECT_EQ(r.info.late, 0);
    EXPECT_EQ(r.info.positions.size(), 2u);
    // A file change that goes on into the next file opened ahead keeps its
    // lane: the step ends in the new file's second like any other.
    r.Step(a, kTen + 10000);
    r.Step(b, kTen + 10020);
    ASSERT_TRUE(r.Close());
    EXPECT_EQ(r.info.late, 0);
    // The end: the window no longer plays and drops out; the other goes on.
    r.s.Drop(a);
    EXPECT_EQ(StateOf(a), LaneState::Held);
    r.Step(b, kTen + 11000);
    ASSERT_TRUE(r.Close());
    EXPECT_EQ(r.info.positions, std::vector<std::int64_t>{kTen + 11000});
}

TEST(LockStepLane, AStepTakenUnderAnOlderHoldIsRefused) {
    // The window thread began its pass before the user's pause and release
    // (a speed change holds and releases in one handler): the grant it finds
    // is not its to take.
    Round r;
    Lane& a = r.Add();
    r.s.Release(a);
    r.Arrive(a, 5000);
    a.common = false;  // file mode: its own next second
    ASSERT_TRUE(r.Close());
    EXPECT_EQ(a.target, 6000);
    const std::uint64_t seen = a.holds;
    r.s.Hold(a);
    r.s.Release(a);
    r.Arrive(a, 5000);
    ASSERT_TRUE(r.Close());
    std::int64_t target = 0, pos = 0;
    EXPECT_FALSE(r.s.TakeStep(a, seen, target, pos));
    EXPECT_EQ(StateOf(a), LaneState::Granted);
    EXPECT_TRUE(r.s.TakeStep(a, a.holds, target, pos));
    // A seek asked for meanwhile wins over a grant.
    a.stepping = false;
    r.s.Parked(a, 6000);
    ASSERT_TRUE(r.Close());
    r.s.Seek(a, 3000, r.now, 0);
    EXPECT_FALSE(r.s.TakeStep(a, a.holds, target, pos));
    EXPECT_EQ(StateOf(a), LaneState::Seeking);
}

TEST(LockStepLane, PendingSeeksAreWaitedForOnceThenTheRoundGoesOn) {
    Round r;
    Lane& a = r.Add();
    Lane& b = r.Add();
    std::vector<Lane*> all{&a, &b};
    r.s.StartAt(kTen + 3000, r.now, all);
    r.s.Release(a);
    r.s.Release(b);
    r.s.Seek(a, kTen + 3000, r.now, 500);
    r.s.Seek(b, kTen + 3000, r.now, 500);
    // The bound passed with no window at the play time and both seeks
    // pending: no release, the common second stays.
    EXPECT_FALSE(r.Close());
    EXPECT_TRUE(r.waitedAgain);
    EXPECT_EQ(r.s.commonMs, kTen + 3000);
    // Only once: the next bound moves on and sends both to the next second,
    // keeping what is left of their waits.
    r.now += 300;
    EXPECT_FALSE(r.Close());  // nobody was at the barrier to release
    EXPECT_EQ(r.info.late, 2);
    EXPECT_EQ(r.s.commonMs, kTen + 4000);
    EXPECT_EQ(a.seekTo, kTen + 4000);
    EXPECT_EQ(a.seekAt, r.now + 200);
    EXPECT_FALSE(a.seekJoins);  // the play's own seek stays one: it shows the time asked for
    // Slow play widens the bound by the played second's length.
    a.rate = 0.25;
    EXPECT_EQ(SyncShared::RoundBound(r.lanes), 5000u);
    r.s.Hold(a);
    EXPECT_EQ(SyncShared::RoundBound(r.lanes), kSyncWaitMs);
}

}  // namespace
