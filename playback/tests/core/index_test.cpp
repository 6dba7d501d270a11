// The key-frame index thread, its message and callback, the lookups and the
// direct pack reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <semaphore>

#include "platform/clock.h"
#include "platform/window.h"
#include "play_port.h"
#include "recording.h"

using namespace r26;
using platform::window::ScopedMemoryWindow;

namespace {

// Index sleeps (1 ms a key frame) take no real time.
class IndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_.setAutoAdvance(true);
        platform::clock::install(&clock_);
    }
    void TearDown() override { platform::clock::install(nullptr); }

    std::string record(const testrec::Recording& r, std::vector<std::uint64_t>* keys = nullptr,
                       recwriter::FileHeadSpec head = {}) {
        recwriter::Writer w(head);
        auto k = testrec::writeFrames(w, r);
        if (keys) *keys = k;
        return testrec::save(w, dir_, "r" + std::to_string(files_++) + ".mpg");
    }

    platform::clock::TestClock clock_;
    testrec::TempDir dir_;
    int files_ = 0;
};

std::atomic<int> callbackCalls{0};
std::atomic<std::int32_t> callbackPort{-1};
std::atomic<std::uint32_t> callbackUser{0};
void onIndex(std::int32_t port, std::uint32_t user) {
    callbackPort = port;
    callbackUser = user;
    ++callbackCalls;
}

}  // namespace

TEST_F(IndexTest, GrowsPastItsFirstCapacityKeepingEveryEntry) {
    testrec::Recording r;
    r.frames = 2 * 2048 + 100;
    r.gop = 1;
    r.frameBytes = 8;
    r.soundEvery = 500;
    std::vector<std::uint64_t> keys;
    const auto path = record(r, &keys);

    ScopedMemoryWindow win;
    PlayPort port;
    port.setPortNum(7);
    port.setMsgWindow(win.handle());
    callbackCalls = 0;
    port.setIndexCallback(onIndex, 0xBEEF);
    ASSERT_TRUE(port.openFile(path));
    auto msg = win.window().waitFor(WM_FILEINDEXREADY);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->wParam, 1u);
    EXPECT_EQ(msg->lParam, 7u);
    port.waitForIndex();
    EXPECT_EQ(callbackCalls.load(), 1);
    EXPECT_EQ(callbackPort.load(), 7);
    EXPECT_EQ(callbackUser.load(), 0xBEEFu);

    std::uint32_t bytes = 0;
    ASSERT_TRUE(port.indexInfo(nullptr, bytes));
    ASSERT_EQ(bytes, keys.size() * 12);
    std::vector<KeyFrameIndexEntry> entries(keys.size());
    ASSERT_TRUE(port.indexInfo(entries.data(), bytes));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(entries[i].FilePos, keys[i]) << i;
        ASSERT_EQ(entries[i].Reserved, 0u);
        ASSERT_EQ(entries[i].FrameNum, i) << i;
    }
    // A smaller request copies only what was asked for.
    std::vector<KeyFrameIndexEntry> two(3, KeyFrameIndexEntry{9, 9, 9});
    std::uint32_t small = 24;
    ASSERT_TRUE(port.indexInfo(two.data(), small));
    EXPECT_EQ(two[2].FilePos, 9u);
    EXPECT_EQ(two[1].FilePos, keys[1]);
}

TEST_F(IndexTest, IndexSurvivesDamageBetweenPacks) {
    recwriter::Writer w;
    std::vector<std::uint64_t> keys;
    for (std::uint32_t i = 0; i < 200; ++i) {
        auto at = w.videoPack(i, recwriter::greyFrame(i % 10 == 0, 64));
        if (i % 10 == 0) keys.push_back(at);
        if (i % 9 == 4) w.garbage(3 + i % 17, i);
    }
    const auto path = testrec::save(w, dir_, "damaged.mpg");
    PlayPort port;
    ASSERT_TRUE(port.openFile(path));
    port.waitForIndex();
    std::uint32_t bytes = 0;
    ASSERT_TRUE(port.indexInfo(nullptr, bytes));
    std::vector<KeyFrameIndexEntry> entries(bytes / 12);
    ASSERT_TRUE(port.indexInfo(entries.data(), bytes));
    ASSERT_EQ(entries.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(entries[i].FilePos, keys[i]);
}

TEST_F(IndexTest, LookupsAnswerFromTheIndex) {
    testrec::Recording r;
    r.frames = 200;
    r.gop = 50;
    r.firstFrameNum = 1000;
    std::vector<std::uint64_t> keys;
    const auto path = record(r, &keys);
    PlayPort port;
    ASSERT_TRUE(port.openFile(path));
    port.waitForIndex();

    struct Case {
        std::uint32_t value, mode;
        bool prior;
        bool found;
        std::uint32_t frame;  // from the first frame
    } cases[] = {
        {0, 2, true, true, 0},         // ms 0: the first key frame
        {49, 1, true, true, 0},        // frame 49: still the first
        {50, 1, true, true, 50},       // a key frame itself
        {4000, 2, true, true, 100},    // 4 s = frame 100
        {150, 1, true, false, 0},      // at the last key frame: none after it, so 0
        {190, 1, true, false, 0},      // after the last key frame
        {0, 2, false, true, 50},       // next after the start: the second key frame
        {99, 1, false, true, 100},
        {150, 1, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << "/" << c.mode << (c.prior ? " prior" : " next"));
        KeyFramePos pos{};
        bool ok = c.prior ? port.priorKeyFrame(c.value, c.mode, pos) : port.nextKeyFrame(c.value, c.mode, pos);
        ASSERT_EQ(ok, c.found);
        if (!ok) continue;
        EXPECT_EQ(pos.FrameNum, c.frame);
        EXPECT_EQ(pos.FrameTime, c.frame * 40);
        EXPECT_EQ(pos.FilePos, keys[c.frame / 50]);
    }
}

TEST_F(IndexTest, SwitchedOffThereIsNoMessageAndNoLookup) {
    const auto path = record({});
    ScopedMemoryWindow win;
    PlayPort port;
    port.setMsgWindow(win.handle());
    port.setIndexThread(false, std::nullopt);
    ASSERT_TRUE(port.openFile(path));
    port.waitForIndex();
    EXPECT_TRUE(win.window().takeAll().empty());
    KeyFramePos pos{};
    EXPECT_FALSE(port.priorKeyFrame(0, 2, pos));
    std::uint32_t bytes = 77;
    EXPECT_FALSE(port.indexInfo(nullptr, bytes));
    EXPECT_EQ(bytes, 77u);
}

TEST_F(IndexTest, CloseDuringTheWalkReportsNotBuilt) {
    clock_.setAutoAdvance(false);  // the walk now waits in its first sleep
    testrec::Recording r;
    r.gop = 1;
    const auto path = record(r);
    ScopedMemoryWindow win;
    PlayPort port;
    port.setPortNum(2);
    port.setMsgWindow(win.handle());
    ASSERT_TRUE(port.openFile(path));
    ASSERT_TRUE(clock_.waitForSleepers(1));
    port.closeFile();
    auto msg = win.window().waitFor(WM_FILEINDEXREADY);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->wParam, 0u);
    EXPECT_FALSE(port.indexReady());
}

namespace {
PlayPort* closingPort = nullptr;
std::binary_semaphore closedFromCallback{0};
void closeFromCallback(std::int32_t, std::uint32_t) {
    closingPort->closeFile();
    closedFromCallback.release();
}
}  // namespace

TEST_F(IndexTest, TheCallbackMayCloseThePort) {
    const auto path = record({});
    PlayPort port;
    closingPort = &port;
    port.setIndexCallback(closeFromCallback, 0);
    ASSERT_TRUE(port.openFile(path));
    // The bound only keeps a callback that never comes from hanging the run.
    ASSERT_TRUE(closedFromCallback.try_acquire_for(std::chrono::seconds(60)));
    EXPECT_FALSE(port.fileOpen());
    port.setIndexCallback(nullptr, 0);
    EXPECT_TRUE(port.openFile(path));  // the port is usable again
}

TEST_F(IndexTest, DirectReaderWithAndWithoutIndex) {
    testrec::Recording r;
    r.frames = 100;
    r.gop = 25;
    r.soundEvery = 1;
    r.soundBytes = 33;
    std::vector<std::uint64_t> keys;
    const auto path = record(r, &keys);
    for (bool indexed : {true, false}) {
        SCOPED_TRACE(indexed ? "indexed" : "walked");
        PlayPort port;
        port.setIndexThread(indexed, std::nullopt);
        ASSERT_TRUE(port.openFile(path));
        port.waitForIndex();
        std::uint32_t offset = 0, length = 0, kind = 0;
        EXPECT_FALSE(port.nextFramePosQV(offset, length, kind));  // not in direct read mode yet
        // 1,960 ms is frame 49: the key frame at 25 (indexed: the last at or
        // before; walked: the nearer of 25 and 50, which is 50).
        ASSERT_TRUE(port.keyFramePosQV(1960, offset, length));
        EXPECT_EQ(offset, indexed ? keys[1] : keys[2]);
        EXPECT_EQ(length, 16u + 64u);
        EXPECT_TRUE(port.directRead());
        // Then the packs follow one by one: the frame's sound pack, then the next frame.
        ASSERT_TRUE(port.nextFramePosQV(offset, length, kind));
        EXPECT_EQ(kind, 2u);
        EXPECT_EQ(length, 8u + 33u);
        ASSERT_TRUE(port.nextFramePosQV(offset, length, kind));
        EXPECT_EQ(kind, 1u);
        EXPECT_EQ(length, 16u + 64u);
        // To the end of the file, then 0.
        int packs = 0;
        while (port.nextFramePosQV(offset, length, kind)) ++packs;
        EXPECT_GT(packs, 0);
    }
}
