// Playing files and streams through the exported interface: every frame in
// order, the end of the data, damage, the ring's wrap, speeds, stepping and
// stopping from other threads. Time is a test clock whose sleeps take no
// real time; pictures are read through the decode callback.
#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "platform/clock.h"
#include "platform/display.h"
#include "platform/window.h"
#include "r26dec.h"
#include "recording.h"

namespace {

constexpr std::uint32_t kFileEnd = 0x500;
// How long a test waits for the play thread to rest on the clock it moves by
// hand: long enough for a machine under heavy load.
constexpr int kSleepersWaitMs = 60000;

// Frame i of a test recording is grey at a level that names it.
std::uint8_t greyOf(std::uint32_t frame) { return static_cast<std::uint8_t>(20 + frame % 200); }

struct Seen {
    std::int32_t frameNum;
    std::uint8_t luma;
    std::int32_t type;
};

std::mutex seenMutex;
std::vector<Seen> seen;

void onPicture(std::int32_t, const std::uint8_t* data, std::int32_t, const DecFrameInfo* info, std::int32_t,
               std::int32_t) {
    std::lock_guard lock(seenMutex);
    seen.push_back({info->FrameNum, data[0], info->Type});
}

std::size_t seenCount() {
    std::lock_guard lock(seenMutex);
    return seen.size();
}

std::vector<Seen> takeSeen() {
    std::lock_guard lock(seenMutex);
    return std::exchange(seen, {});
}

// Waits for a state another thread brings about; the bound only ends a test
// that hangs.
template <typename Pred>
bool waitUntil(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testrec::kFileEndWaitMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

class Play : public ::testing::Test {
protected:
    void SetUp() override {
        clock_.setAutoAdvance(true);
        platform::clock::install(&clock_);
        takeSeen();
    }
    void TearDown() override {
        // A test that stopped while it moved the clock by hand may leave the
        // play thread asleep on it; the close would wait for it for ever.
        letClockRun();
        // Callbacks outlive a close; a decode callback left set would take
        // the next test's pictures and A-law sound.
        for (int p = 0; p < 8; ++p) {
            R26_CloseFile(p);
            R26_CloseStream(p);
            R26_SetDecCallBack(p, nullptr, 0);
            R26_SetDisplayCallBack(p, nullptr);
            R26_SetSourceBufferCB(p, 0, nullptr, 0, 0);
            R26_SetStreamOpenMode(p, STREAM_REALTIME);
            R26_SetIndexThread(1, -2, p);
        }
        platform::clock::install(nullptr);
    }

    // Back from a clock moved by hand to one that jumps through every sleep.
    // A thread that went to sleep on the hand-moved clock (after its last
    // move) would sleep on for ever: the clock moves on once more to wake it.
    void letClockRun() {
        clock_.setAutoAdvance(true);
        clock_.advance(60000);
    }

    std::string record(std::uint32_t frames, std::uint32_t gop, std::uint32_t bytes = 64,
                       std::function<void(recwriter::Writer&)> tail = {}) {
        recwriter::Writer w;
        for (std::uint32_t i = 0; i < frames; ++i)
            w.videoPack(i, recwriter::greyFrame(i % gop == 0, bytes, greyOf(i)));
        if (tail) tail(w);
        return testrec::save(w, dir_, "p" + std::to_string(files_++) + ".mpg");
    }

    // Opens the file on port 0 and plays it into a test window until the
    // file end message arrives.
    std::vector<Seen> playToEnd(const std::string& path, bool endless = false) {
        EXPECT_EQ(R26_OpenFile(0, path.c_str()), 1) << R26_GetLastError(0);
        R26_SetEndlessStream(0, endless ? 1 : 0);
        R26_SetFileEndMsg(0, win_.handle(), kFileEnd);
        R26_SetDecCallBack(0, onPicture, 0);
        EXPECT_EQ(R26_Play(0, win_.handle()), 1);
        EXPECT_TRUE(win_.window().waitFor(kFileEnd, testrec::kFileEndWaitMs));
        auto frames = takeSeen();
        return frames;
    }

    // Opens a file-mode stream on the port, its pictures to onPicture, fed
    // by the source-low callback alone, and plays it into the test window.
    void playFedStream(std::int32_t port, SourceBufferCallBackProc feed) {
        const auto head = recwriter::fileHeadBytes({});
        ASSERT_EQ(R26_SetStreamOpenMode(port, STREAM_FILE), 1);
        ASSERT_EQ(R26_OpenStream(port, head.data(), 64, 0), 1);
        R26_SetDecCallBack(port, onPicture, 0);
        ASSERT_EQ(R26_SetSourceBufferCB(port, 8192, feed, 0, 0), 1);
        ASSERT_EQ(R26_Play(port, win_.handle()), 1);
    }

    platform::clock::TestClock clock_;
    platform::window::ScopedMemoryWindow win_;
    testrec::TempDir dir_;
    int files_ = 0;
};

void expectInOrder(const std::vector<Seen>& frames, std::uint32_t first, std::uint32_t count) {
    ASSERT_EQ(frames.size(), count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // As R26_GetCurrFrameNum counts: from the first frame, plus 1 once a
        // frame was decoded (which the first picture is shown before).
        ASSERT_EQ(frames[i].frameNum, static_cast<std::int32_t>(i == 0 ? 0 : i + 1)) << i;
        ASSERT_EQ(frames[i].luma, greyOf(first + i)) << i;
        ASSERT_EQ(frames[i].type, R26_FORMAT_YUY2);
    }
}

}  // namespace

TEST_F(Play, EveryFrameInOrderThenTheEnd) {
    const auto frames = playToEnd(record(100, 10));
    expectInOrder(frames, 0, 100);
    EXPECT_EQ(R26_GetPlayedFrameNum(0), 100u);
    EXPECT_EQ(R26_GetCurrFrameNum(0), 100u);
    EXPECT_EQ(R26_GetPlayTime(0), 99u * 40);
    EXPECT_FLOAT_EQ(R26_GetPlayPos(0), 99.0f / 98.5f);
    EXPECT_GT(R26_GetAverageBPS(0), 0.0f);
    // Announced once: the end is not announced again.
    EXPECT_FALSE(win_.window().waitFor(kFileEnd, 50));
    EXPECT_EQ(R26_Stop(0), 1);
    EXPECT_EQ(R26_GetPlayedFrameNum(0), 0u);
    // Play again from the start after a stop.
    EXPECT_EQ(R26_Play(0, win_.handle()), 1);
    EXPECT_TRUE(win_.window().waitFor(kFileEnd, testrec::kFileEndWaitMs));
    expectInOrder(takeSeen(), 0, 100);
}

TEST_F(Play, EndlessAnnouncesTheEndAgainOnEachPass) {
    playToEnd(record(100, 10), true);
    EXPECT_TRUE(win_.window().waitFor(kFileEnd, testrec::kFileEndWaitMs));
    EXPECT_TRUE(win_.window().waitFor(kFileEnd, testrec::kFileEndWaitMs));
}

TEST_F(Play, TruncatedLastPackEndsPlayAfterTwoEmptyRefills) {
    const auto path = record(80, 10, 64, [](recwriter::Writer& w) {
        w.cutPack(80, recwriter::greyFrame(false, 400, greyOf(80)), 100);
    });
    const auto frames = playToEnd(path, true);
    expectInOrder(frames, 0, 80);
    // The end detector announces once even in endless play.
    EXPECT_FALSE(win_.window().waitFor(kFileEnd, 50));
}

TEST_F(Play, DamageWaitsForTheNextKeyFrame) {
    const auto path = [&] {
        recwriter::Writer w;
        for (std::uint32_t i = 0; i < 100; ++i) {
            w.videoPack(i, recwriter::greyFrame(i % 10 == 0, 64, greyOf(i)));
            if (i == 23) w.garbage(37, 5);
        }
        return testrec::save(w, dir_, "damaged.mpg");
    }();
    const auto frames = playToEnd(path);
    // Frames 0..22 play; 23, whose pack is not followed by a tag, is dropped
    // with 24..29, which wait for a key frame; play resumes at key frame 30.
    ASSERT_EQ(frames.size(), 23u + 70u);
    for (std::uint32_t i = 0; i < 23; ++i) EXPECT_EQ(frames[i].luma, greyOf(i));
    for (std::uint32_t i = 23; i < frames.size(); ++i) EXPECT_EQ(frames[i].luma, greyOf(i + 7));
}

TEST_F(Play, PacksWrappingRoundTheSourceRingPlayInOrder) {
    // 600 frames of 4,000 bytes: well over the 1 MB ring, with packs across
    // its end.
    const auto frames = playToEnd(record(600, 25, 4000));
    expectInOrder(frames, 0, 600);
}

TEST_F(Play, SpeedSteps) {
    ASSERT_EQ(R26_OpenFile(0, record(3000, 25).c_str()), 1);
    R26_SetDecCallBack(0, onPicture, 0);
    ASSERT_EQ(R26_Play(0, win_.handle()), 1);
    // The steps are visible in the played time: fast play runs ahead of the
    // clock by its factor.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(R26_Fast(0), 1);
    const std::uint32_t t0 = clock_.tickCount();
    const std::uint32_t p0 = R26_GetPlayTime(0);
    while (clock_.tickCount() - t0 < 2000) std::this_thread::yield();
    const std::uint32_t rate = (R26_GetPlayTime(0) - p0) / (clock_.tickCount() - t0);
    EXPECT_GE(rate, 10u);  // about 16 times real time
    EXPECT_EQ(R26_Slow(0), 1);
    EXPECT_EQ(R26_SetPlaySpeed(0, 99, 1), 1);
    EXPECT_EQ(R26_SetPlaySpeed(0, 1, 0), 1);
    EXPECT_EQ(R26_Stop(0), 1);
}

TEST_F(Play, ASpeedChangeIsTakenWithinAFrameHoweverLongThePlayThreadsWait) {
    // At a sixteenth of normal speed a frame is due every 640 ms and the
    // play thread waits long between looks; back at normal speed the next
    // frame must come within a frame or two, not when that wait ends (in a
    // lock-step play the window would stand that long behind the others).
    R26_SetIndexThread(0, -2, 0);  // only the play thread rests on the clock; on again at tear-down
    ASSERT_EQ(R26_OpenFile(0, record(200, 10).c_str()), 1);
    R26_SetDecCallBack(0, onPicture, 0);
    ASSERT_EQ(R26_Play(0, win_.handle()), 1);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(R26_Slow(0), 1);
    clock_.setAutoAdvance(false);
    auto pass = [&](std::uint32_t ms) {
        ASSERT_TRUE(clock_.waitForSleepers(1, kSleepersWaitMs));
        clock_.advance(ms);
    };
    // A second of slow play, then until a frame has just been shown: the
    // thread then waits for the next, 640 ms away.
    for (int i = 0; i < 100; ++i) ASSERT_NO_FATAL_FAILURE(pass(10));
    const std::uint32_t first = R26_GetPlayedFrameNum(0);
    for (int i = 0; i < 200 && R26_GetPlayedFrameNum(0) == first; ++i) ASSERT_NO_FATAL_FAILURE(pass(10));
    const std::uint32_t shown = R26_GetPlayedFrameNum(0);
    ASSERT_NE(shown, first);
    ASSERT_NO_FATAL_FAILURE(pass(10));
    ASSERT_TRUE(clock_.waitForSleepers(1, kSleepersWaitMs));
    ASSERT_EQ(R26_GetPlayedFrameNum(0), shown);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(R26_Fast(0), 1);
    for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(pass(10));
    EXPECT_GE(R26_GetPlayedFrameNum(0), shown + 2) << "100 ms at normal speed";
    letClockRun();
    EXPECT_EQ(R26_Stop(0), 1);
}

TEST_F(Play, StepOneFrameWhilePaused) {
    R26_SetIndexThread(0, -2, 0);  // only the play thread rests on the clock; on again at tear-down
    ASSERT_EQ(R26_OpenFile(0, record(200, 10).c_str()), 1);
    EXPECT_EQ(R26_OneByOne(0), 0);  // not playing
    R26_SetDecCallBack(0, onPicture, 0);
    ASSERT_EQ(R26_Play(0, win_.handle()), 1);
    ASSERT_EQ(R26_Pause(0), 1);
    // Passes of the play thread, one clock step each: the thread sleeps at
    // most a few milliseconds between looks at the pause, so after these it
    // has seen it.
    clock_.setAutoAdvance(false);
    auto passes = [&](int n, std::uint32_t ms) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(clock_.waitForSleepers(1, kSleepersWaitMs));
            clock_.advance(ms);
        }
    };
    passes(50, 10);
    const std::uint32_t before = R26_GetPlayedFrameNum(0);
    passes(50, 10);  // two seconds of play time in all: 50 frames, had play gone on
    ASSERT_EQ(R26_GetPlayedFrameNum(0), before);
    takeSeen();
    ASSERT_EQ(R26_OneByOne(0), 1);
    // The step comes at the thread's next pass; each pass is awaited.
    for (int i = 0; i < 100 && R26_GetPlayedFrameNum(0) == before; ++i) passes(1, 1);
    EXPECT_EQ(R26_GetPlayedFrameNum(0), before + 1);
    // The next frame in order was shown.
    const auto frames = takeSeen();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().luma, greyOf(before));
    passes(100, 10);
    EXPECT_EQ(R26_GetPlayedFrameNum(0), before + 1);  // paused again after the step
}

TEST_F(Play, StopAndCloseFromOtherThreadsWhilePlaying) {
    const auto path = record(400, 10, 400);
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(R26_OpenFile(round % 4, path.c_str()), 1);
        R26_SetDecCallBack(round % 4, onPicture, 1);
        ASSERT_EQ(R26_Play(round % 4, win_.handle()), 1);
        std::jthread a([&] { R26_Pause(round % 4); R26_Stop(round % 4); });
        std::jthread b([&] { R26_Fast(round % 4); R26_CloseFile(round % 4); });
        std::jthread c([&] { R26_Play(round % 4, 0); R26_GetPlayTime(round % 4); });
    }
    // Planar pictures were handed out while it ran.
    for (const auto& s : takeSeen()) ASSERT_EQ(s.type, R26_FORMAT_PLANAR420);
}

namespace {

std::vector<std::uint8_t> streamPacks(std::uint32_t first, std::uint32_t count, bool startWithPredicted) {
    recwriter::Writer w;
    for (std::uint32_t i = 0; i < count; ++i) {
        const bool key = startWithPredicted ? (i % 10 == 3) : (i % 10 == 0);
        w.videoPack(first + i, recwriter::greyFrame(key, 1000, greyOf(i)));
    }
    const auto& all = w.bytes();
    return {all.begin() + 64, all.end()};
}

}  // namespace

TEST_F(Play, RealtimeStreamStartsAtAKeyFrameAfterPrebuffering) {
    auto head = recwriter::fileHeadBytes({});
    ASSERT_EQ(R26_OpenStream(1, head.data(), 64, 0), 1);
    R26_SetDecCallBack(1, onPicture, 0);
    ASSERT_EQ(R26_Play(1, win_.handle()), 1);
    const auto packs = streamPacks(7000, 60, true);
    // Fed 10,240 bytes at a time, as a network source would.
    for (std::size_t at = 0; at < packs.size(); at += 10240) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(std::size_t{10240}, packs.size() - at));
        while (R26_InputData(1, packs.data() + at, n, 0) == 0) std::this_thread::yield();
    }
    std::vector<Seen> frames;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (frames.size() < 40 && std::chrono::steady_clock::now() < deadline) {
        auto more = takeSeen();
        frames.insert(frames.end(), more.begin(), more.end());
        std::this_thread::yield();
    }
    ASSERT_GE(frames.size(), 40u);
    // The three predicted frames before the first key frame are never shown.
    EXPECT_EQ(frames[0].luma, greyOf(3));
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].luma, greyOf(static_cast<std::uint32_t>(3 + i))) << i;
    // A stream counts as open: its play time runs from its first key frame
    // (40 pictures shown: at least 39 frames on from it).
    EXPECT_GE(R26_GetPlayTime(1), 39u * 40);
    EXPECT_GE(R26_GetPlayedTimeEx(1), 39u * 40);
    EXPECT_GT(R26_GetPlayPos(1), 0.0f);
    EXPECT_EQ(R26_CloseStream(1), 1);
}

TEST_F(Play, ResetsDuringPlayNeverStopAStream) {
    auto head = recwriter::fileHeadBytes({});
    ASSERT_EQ(R26_OpenStream(2, head.data(), 64, 0), 1);
    R26_SetDecCallBack(2, onPicture, 0);
    ASSERT_EQ(R26_Play(2, win_.handle()), 1);
    std::mt19937 random(27);
    std::uint32_t frameNum = 0;
    std::uint8_t lastGrey = 0;
    for (int round = 0; round < 300; ++round) {
        // Each round's pictures have a grey of their own, so that a picture
        // fed before a reset is known if it shows after it.
        const auto grey = static_cast<std::uint8_t>(30 + round % 2 * 100);
        recwriter::Writer w;
        for (std::uint32_t i = 0; i < 40; ++i) w.videoPack(frameNum++, recwriter::greyFrame(i % 8 == 0, 1000, grey));
        const std::vector<std::uint8_t> packs(w.bytes().begin() + 64, w.bytes().end());
        // Fed in chunks while play goes on, as a network source would.
        for (std::size_t at = 0; at < packs.size(); at += 4096) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(4096, packs.size() - at));
            while (R26_InputData(2, packs.data() + at, n, 0) == 0) std::this_thread::yield();
        }
        // Then reset after a number of pictures drawn at random, somewhere
        // in the decode of a later one.
        const std::size_t want = 1 + random() % 25;
        std::vector<Seen> frames;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (frames.size() < want && std::chrono::steady_clock::now() < deadline) {
            auto more = takeSeen();
            frames.insert(frames.end(), more.begin(), more.end());
            std::this_thread::yield();
        }
        ASSERT_GE(frames.size(), want) << "round " << round << ": the stream stopped after a reset";
        for (const Seen& s : frames) ASSERT_EQ(s.luma, grey) << "round " << round;
        lastGrey = grey;
        ASSERT_EQ(round % 2 ? R26_ResetSourceBuffer(2) : ZR_PLAY_ResetSourceBuffer(2), 1);
        // What was decoded up to the reset belongs to this round.
        for (const Seen& s : takeSeen()) ASSERT_EQ(s.luma, lastGrey) << "round " << round;
    }
    EXPECT_EQ(R26_CloseStream(2), 1);
}

// ------------------------------------------------------------- snapshots

namespace {

std::vector<std::uint8_t> bmpBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

}  // namespace

TEST_F(Play, SnapShotsOfHalfSizeFilesAreWrittenFullSize) {
    const std::string bmp = dir_.file("snap.bmp");
    EXPECT_EQ(R26_SnapShot(0, bmp.c_str()), 0);  // not playing
    EXPECT_FALSE(std::filesystem::exists(bmp));

    // The heads' odd widths mark half-size pictures of width - 101: 352 x 144
    // pictures are enlarged, 704 x 288 ones reduced.
    struct Case {
        std::int32_t headWidth, headHeight, width;
    };
    for (const Case c : {Case{453, 245, 352}, Case{805, 389, 704}}) {
        SCOPED_TRACE(c.width);
        recwriter::FileHeadSpec half;
        half.width = c.headWidth;
        half.height = c.headHeight;
        recwriter::Writer w(half);
        for (std::uint32_t i = 0; i < 100; ++i) w.videoPack(i, recwriter::greyFrame(i % 10 == 0, 64, greyOf(i)));
        playToEnd(testrec::save(w, dir_, "half" + std::to_string(c.width) + ".mpg"));
        std::int32_t width = 0, height = 0;
        ASSERT_EQ(R26_GetPictureSize(0, &width, &height), 1);
        ASSERT_EQ(width, c.width);

        ASSERT_EQ(R26_SnapShot(0, bmp.c_str()), 1) << R26_GetLastError(0);
        const auto bytes = bmpBytes(bmp);
        ASSERT_EQ(bytes.size(), 304182u);
        EXPECT_EQ(bytes[28], 24);                    // bits per pixel
        EXPECT_EQ(bytes[18] | bytes[19] << 8, 352);  // width
        EXPECT_EQ(bytes[22] | bytes[23] << 8, 288);  // height
        // The last frame's grey through the conversion: 1.164 x (grey - 16).
        const auto level = static_cast<int>(1.164 * (greyOf(99) - 16));
        for (std::size_t at : {std::size_t{54}, bytes.size() / 2, bytes.size() - 3}) {
            for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(bytes[at + k], level, 1) << at;
        }
    }
    // A path too long or empty writes nothing.
    EXPECT_EQ(R26_SnapShot(0, ""), 0);
    EXPECT_EQ(R26_GetLastError(0), static_cast<std::uint32_t>(R26_ERR_PARA));
    EXPECT_EQ(R26_SnapShot(0, std::string(128, 'a').c_str()), 0);
    // A folder that does not exist: the error, and no file.
    EXPECT_EQ(R26_SnapShot(0, dir_.file("none/snap.bmp").c_str()), 0);
    EXPECT_EQ(R26_GetLastError(0), static_cast<std::uint32_t>(R26_ERR_CREATE_BMP));
}

namespace {

// The player's snapshot: a display callback that, for one picture, stops
// itself and hands the picture on to R26_ConvertToBMPFile with the size the
// library gave it (width x height).
std::string snapshotPath;
std::atomic<int32_t> snapshotResult{-1};
std::atomic<int32_t> snapshotSize{-1};
std::atomic<int> snapshotCalls{0};

void takeSnapshot(int32_t port, const uint8_t* picture, int32_t size, int32_t width, int32_t height, uint32_t,
                  int32_t type, int32_t) {
    if (width < 0 || height < 0) return;
    ++snapshotCalls;
    ZR_PLAY_SetDisplayCallBack(port, nullptr);
    snapshotSize = size;
    snapshotResult = ZR_PLAY_ConvertToBMPFile(port, picture, static_cast<uint32_t>(size), width, height, type,
                                              snapshotPath.c_str());
}

}  // namespace

TEST_F(Play, ThePlayersSnapshotCallbackWritesItsPicture) {
    snapshotPath = dir_.file("player.bmp");
    snapshotResult = -1;
    snapshotCalls = 0;
    ASSERT_EQ(R26_SetDisplayCallBack(0, takeSnapshot), 1);
    playToEnd(record(100, 10));
    ASSERT_EQ(snapshotResult.load(), 1) << R26_GetLastError(0);
    EXPECT_EQ(snapshotSize.load(), 352 * 288);
    const auto bytes = bmpBytes(snapshotPath);
    ASSERT_EQ(bytes.size(), 304182u);  // the YUY2 picture as 24-bit
    // One picture per request: the callback took itself off.
    EXPECT_EQ(snapshotCalls.load(), 1);
}

namespace {

// What the first callback's calls on its own port answered.
struct OwnPortCalls {
    std::atomic<int> state{0};  // 1: in the calls, 2: done
    std::int32_t seek = -1, pos = -1, frame = -1, stop = -1, close = -1, play = -1, snap = -1, create = -1;
    std::int32_t directRead = -1, volume = -1, updateDisplay = -1;
    std::uint32_t playTime = 0;
    std::int32_t width = 0, height = 0;
};
OwnPortCalls ownCalls;

// Calls that take the port's lock, from inside the port's callback: each
// fails at once (it would wait for the thread that holds it). The getters
// answer.
void callOwnPort(std::int32_t port) {
    int idle = 0;
    if (!ownCalls.state.compare_exchange_strong(idle, 1)) return;
    ownCalls.seek = R26_SetPlayTime(port, 0);
    ownCalls.pos = R26_SetPlayPos(port, 0.5f);
    ownCalls.frame = R26_SetCurrentFrameNum(port, 3);
    ownCalls.snap = R26_SnapShot(port, "/nonexistent/never.bmp");
    ownCalls.create = R26_Create(port, 0, 0, 0, 0, 0);
    std::uint32_t offset = 0, length = 0;
    ownCalls.directRead = R26_GetKeyFramePosQV(port, 0, &offset, &length);
    ownCalls.volume = R26_SetVolume(port, 0x8000);
    ownCalls.updateDisplay = R26_UpdateDisplay(port, 0, 0, 176, 144);
    ownCalls.stop = R26_Stop(port);
    ownCalls.close = R26_CloseFile(port);
    ownCalls.play = R26_Play(port, 0);
    ownCalls.playTime = R26_GetPlayTime(port);
    R26_GetPictureSize(port, &ownCalls.width, &ownCalls.height);
    ownCalls.state = 2;
}

void displayCallingOwnPort(std::int32_t port, const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t,
                           std::uint32_t, std::int32_t, std::int32_t) {
    callOwnPort(port);
}
void snapShotCallingOwnPort(std::int32_t port, std::int32_t, const std::uint8_t*, std::int32_t, std::int32_t,
                            std::int32_t) {
    callOwnPort(port);
}
void decodeCallingOwnPort(std::int32_t port, const std::uint8_t*, std::int32_t, const DecFrameInfo*, std::int32_t,
                          std::int32_t) {
    callOwnPort(port);
}

}  // namespace

TEST_F(Play, CallsOnTheirOwnPortFromItsCallbacksFailAtOnce) {
    struct Kind {
        const char* what;
        std::function<void(std::int32_t port, bool on)> set;
    };
    const Kind kinds[] = {
        {"display", [](std::int32_t p, bool on) { R26_SetDisplayCallBack(p, on ? displayCallingOwnPort : nullptr); }},
        {"snapshot", [](std::int32_t p, bool on) { R26_SetSnapShotCallBack(p, on ? snapShotCallingOwnPort : nullptr); }},
        {"decode", [](std::int32_t p, bool on) { R26_SetDecCallBack(p, on ? decodeCallingOwnPort : nullptr, 0); }},
    };
    const std::string path = record(100, 10);
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        ownCalls.state = 0;
        platform::window::ScopedMemoryWindow win;  // a window of its own: no end message left from before
        ASSERT_EQ(R26_OpenFile(0, path.c_str()), 1) << R26_GetLastError(0);
        R26_SetFileEndMsg(0, win.handle(), kFileEnd);
        k.set(0, true);
        ASSERT_EQ(R26_Play(0, win.handle()), 1);
        // The calls came back, and play went on to the end.
        ASSERT_TRUE(win.window().waitFor(kFileEnd, testrec::kFileEndWaitMs));
        k.set(0, false);
        ASSERT_EQ(ownCalls.state.load(), 2);
        EXPECT_EQ(ownCalls.seek, 0);
        EXPECT_EQ(ownCalls.pos, 0);
        EXPECT_EQ(ownCalls.frame, 0);
        EXPECT_EQ(ownCalls.snap, 0);
        EXPECT_EQ(ownCalls.create, 0);
        EXPECT_EQ(ownCalls.stop, 0);
        EXPECT_EQ(ownCalls.close, 0);
        EXPECT_EQ(ownCalls.play, 0);
        // The direct pack reader takes the API lock; the volume and the
        // display rectangle do not.
        EXPECT_EQ(ownCalls.directRead, 0);
        EXPECT_EQ(ownCalls.volume, 1);
        EXPECT_EQ(ownCalls.updateDisplay, 1);
        EXPECT_GT(ownCalls.playTime, 0u);
        EXPECT_EQ(ownCalls.width, 352);
        EXPECT_EQ(ownCalls.height, 288);
        // From any other thread the same calls act (a move once the index
        // is built).
        std::uint32_t indexBytes = 0;
        ASSERT_TRUE(waitUntil([&] { return R26_GetIndexInfo(0, nullptr, &indexBytes) == 1; }));
        EXPECT_EQ(R26_SetPlayTime(0, 0), 1);
        EXPECT_EQ(R26_Stop(0), 1);
        EXPECT_EQ(R26_CloseFile(0), 1);
    }
}

namespace {

// A call on the port from inside its source-low callback, and its answer.
struct SourceLowCall {
    const char* name;
    std::int32_t (*call)(std::int32_t port);
    std::int32_t answer;
};

// The stream the source-low callbacks below feed.
std::vector<std::uint8_t> sourceLowStream;

const SourceLowCall sourceLowCalls[] = {
    // Those that take the port's locks fail at once.
    {"R26_ResetSourceBuffer", [](std::int32_t p) { return R26_ResetSourceBuffer(p); }, 0},
    {"R26_Stop", [](std::int32_t p) { return R26_Stop(p); }, 0},
    {"R26_CloseStream", [](std::int32_t p) { return R26_CloseStream(p); }, 0},
    {"R26_SnapShot", [](std::int32_t p) { return R26_SnapShot(p, "/nonexistent/never.bmp"); }, 0},
    {"R26_RefreshPlay", [](std::int32_t p) { return R26_RefreshPlay(p); }, 0},
    {"R26_Play", [](std::int32_t p) { return R26_Play(p, 0); }, 0},
    {"R26_OpenSound", [](std::int32_t p) { return R26_OpenSound(p); }, 0},
    {"R26_CloseSound", [](std::int32_t p) { return R26_CloseSound(p); }, 0},
    // The rest answer; the feed the callback is for goes in.
    {"R26_SetVolume", [](std::int32_t p) { return R26_SetVolume(p, 0x8000); }, 1},
    {"R26_UpdateDisplay", [](std::int32_t p) { return R26_UpdateDisplay(p, 0, 0, 176, 144); }, 1},
    {"R26_GetPictureSize",
     [](std::int32_t p) {
         std::int32_t w = 0, h = 0;
         return R26_GetPictureSize(p, &w, &h) == 1 && w == 352 && h == 288 ? 1 : 0;
     },
     1},
    {"R26_ResetSourceBufFlag", [](std::int32_t p) { return R26_ResetSourceBufFlag(p); }, 1},
    {"R26_InputData",
     [](std::int32_t p) {
         return R26_InputData(p, sourceLowStream.data(), static_cast<std::uint32_t>(sourceLowStream.size()), 0);
     },
     1},
    {"R26_GetSourceBufferRemain after the feed",
     [](std::int32_t p) { return R26_GetSourceBufferRemain(p) > 1000 ? 1 : 0; }, 1},
};

std::atomic<int> sourceLowState{0};  // 1: in the calls, 2: done
std::int32_t sourceLowAnswers[std::size(sourceLowCalls)];

std::uint32_t sourceLowErrorBefore = 0, sourceLowErrorAfterFirst = 0;

void sourceLowCallingOwnPort(std::int32_t port, std::uint32_t, std::uint32_t, std::uint32_t) {
    int idle = 0;
    if (!sourceLowState.compare_exchange_strong(idle, 1)) return;
    sourceLowErrorBefore = R26_GetLastError(port);
    for (std::size_t i = 0; i < std::size(sourceLowCalls); ++i) {
        sourceLowAnswers[i] = sourceLowCalls[i].call(port);
        if (i == 0) sourceLowErrorAfterFirst = R26_GetLastError(port);
    }
    sourceLowState = 2;
}

// Feeds a stream 4,096 bytes a call, as a file reader would; once asked,
// the next call instead waits inside the callback for a stop on another
// thread and then tries to feed.
struct FeedDuringStop {
    std::size_t fed = 0;  // the play thread's
    std::atomic<bool> holdNext{false}, held{false}, returned{false};
    std::atomic<std::int32_t> feedAnswer{-1};
};
FeedDuringStop feeding;

void sourceLowFeeding(std::int32_t port, std::uint32_t, std::uint32_t, std::uint32_t) {
    if (feeding.holdNext.exchange(false)) {
        feeding.held = true;
        // A stop under way reads as no more bit rate: by then the caller
        // holds the port's API lock and waits for this thread.
        while (R26_GetAverageBPS(port) != 0.0f) std::this_thread::yield();
        feeding.feedAnswer = R26_InputData(port, sourceLowStream.data(), 4096, 0);
        feeding.returned = true;
        return;
    }
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(4096, sourceLowStream.size() - feeding.fed));
    if (R26_InputData(port, sourceLowStream.data() + feeding.fed, n, 0) == 1) feeding.fed += n;
    R26_ResetSourceBufFlag(port);
}

}  // namespace

TEST_F(Play, CallsOnTheirOwnPortFromTheSourceLowCallbackAnswerAtOnce) {
    sourceLowStream = streamPacks(0, 60, false);
    sourceLowState = 0;
    ASSERT_NO_FATAL_FAILURE(playFedStream(3, sourceLowCallingOwnPort));
    // Nothing fed yet: the play thread calls back at once, and all the
    // stream comes from the callback's feed.
    ASSERT_TRUE(waitUntil([] { return sourceLowState == 2; }));
    for (std::size_t i = 0; i < std::size(sourceLowCalls); ++i)
        EXPECT_EQ(sourceLowAnswers[i], sourceLowCalls[i].answer) << sourceLowCalls[i].name;
    // The refusal says why.
    EXPECT_EQ(sourceLowErrorBefore, static_cast<std::uint32_t>(R26_NOERROR));
    EXPECT_EQ(sourceLowErrorAfterFirst, static_cast<std::uint32_t>(R26_ERR_CALLBACK_WAIT));
    // The refused stop, close and reset left the stream as it was: its
    // frames play in order (the last few wait for more input behind them).
    ASSERT_TRUE(waitUntil([] { return seenCount() >= 55; }));
    const auto frames = takeSeen();
    for (std::size_t i = 0; i < frames.size(); ++i)
        ASSERT_EQ(frames[i].luma, greyOf(static_cast<std::uint32_t>(i))) << i;
    R26_SetSourceBufferCB(3, 0, nullptr, 0, 0);
    EXPECT_EQ(R26_CloseStream(3), 1);
}

TEST_F(Play, AStopWhileTheSourceLowCallbackFeedsEndsPlayAndTheFeed) {
    sourceLowStream = streamPacks(0, 200, false);
    feeding.fed = 0;
    feeding.held = false;
    feeding.returned = false;
    feeding.feedAnswer = -1;
    ASSERT_NO_FATAL_FAILURE(playFedStream(4, sourceLowFeeding));
    ASSERT_TRUE(waitUntil([] { return seenCount() >= 5; }));
    feeding.holdNext = true;
    ASSERT_TRUE(waitUntil([] { return feeding.held.load(); }));
    // The callback is inside, waiting for the stop; the stop waits for it.
    EXPECT_EQ(R26_Stop(4), 1);
    EXPECT_TRUE(feeding.returned);
    EXPECT_EQ(feeding.feedAnswer, 0);  // the port no longer plays
    EXPECT_EQ(R26_InputData(4, sourceLowStream.data(), 4096, 0), 0);
    R26_SetSourceBufferCB(4, 0, nullptr, 0, 0);
    EXPECT_EQ(R26_CloseStream(4), 1);
}

namespace {

// Two ports whose display callbacks each move the other, together: each
// waits inside until both are in, then moves the other port.
struct CrossMoves {
    std::atomic<int> entered{0}, answered{0};
    std::atomic<std::int32_t> answer[2] = {-1, -1};
    std::atomic<bool> once[2] = {false, false};
};
CrossMoves cross;

void displayMovingTheOtherPort(std::int32_t port, const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t,
                               std::uint32_t, std::int32_t, std::int32_t) {
    const int me = port == 0 ? 0 : 1;
    if (cross.once[me].exchange(true)) return;
    ++cross.entered;
    while (cross.entered < 2) std::this_thread::yield();
    cross.answer[me] = R26_SetPlayTime(1 - me, 400);
    ++cross.answered;
}

// Callers on ports 0..48 whose decode callbacks each move port 49 once,
// while port 49's own decode callback is inside: it stays there until every
// caller is about to make its call (the callers play once it is in), so
// that the calls come together and most of them find it inside and wait
// for it to return. Which ones do is up to the scheduler (a call cannot be
// seen waiting from outside the library); every one must act. Each port
// pauses itself once it has done its part.
constexpr int kCallers = 49;
constexpr std::int32_t kCalled = kCallers;
struct ManyCallers {
    std::atomic<bool> calledInside{false};
    std::atomic<int> calling{0}, answered{0};
    std::atomic<std::int32_t> answer[kCallers];
    std::atomic<bool> once[kCallers + 1];
};
ManyCallers many;

void pictureOfManyCallers(std::int32_t port, const std::uint8_t*, std::int32_t, const DecFrameInfo*, std::int32_t,
                          std::int32_t) {
    if (port < 0 || port > kCalled || many.once[port].exchange(true)) return;
    if (port == kCalled) {
        // Paused, its play thread leaves the port's lock to the moves.
        R26_Pause(kCalled);
        many.calledInside = true;
        while (many.calling < kCallers) std::this_thread::yield();
        return;
    }
    ++many.calling;
    many.answer[port] = R26_SetPlayTime(kCalled, static_cast<std::uint32_t>(40 * (port + 1)));
    R26_Pause(port);
    ++many.answered;
}

std::atomic<bool> movedPaused{false};
std::atomic<std::int32_t> moveOfPaused{-1};
void displayMovingPausedPort(std::int32_t, const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t,
                             std::uint32_t, std::int32_t, std::int32_t) {
    if (!movedPaused.exchange(true)) moveOfPaused = R26_SetPlayTime(1, 400);
}

}  // namespace

TEST_F(Play, CallbacksMovingEachOthersPortAtOnceRefuseOnlyTheMoveThatWouldWaitForItself) {
    // Moves that need no index.
    R26_SetIndexThread(0, -2, 0);
    R26_SetIndexThread(0, -2, 1);
    const std::string path = record(100, 10);
    platform::window::ScopedMemoryWindow win0, win1;
    // Port 1 paused on its first frames, no callback of its own: a move of
    // it from port 0's callback waits its turn and moves.
    ASSERT_EQ(R26_OpenFile(1, path.c_str()), 1);
    ASSERT_EQ(R26_Play(1, win1.handle()), 1);
    ASSERT_TRUE(waitUntil([] { return R26_GetPlayedFrameNum(1) > 0; }));
    ASSERT_EQ(R26_Pause(1), 1);
    movedPaused = false;
    moveOfPaused = -1;
    ASSERT_EQ(R26_OpenFile(0, path.c_str()), 1);
    R26_SetDisplayCallBack(0, displayMovingPausedPort);
    ASSERT_EQ(R26_Play(0, win0.handle()), 1);
    ASSERT_TRUE(waitUntil([] { return moveOfPaused >= 0; }));
    EXPECT_EQ(moveOfPaused.load(), 1);
    EXPECT_EQ(R26_GetPlayTime(1), 400u);
    R26_SetDisplayCallBack(0, nullptr);
    ASSERT_EQ(R26_CloseFile(0), 1);
    ASSERT_EQ(R26_CloseFile(1), 1);

    // Both ports in their callbacks, each moving the other: each move would
    // wait for the other's callback, which waits for it. The second to ask
    // is refused and says why; the first waits for that callback to return
    // and moves; both play on to their ends.
    for (int p = 0; p < 2; ++p) {
        ASSERT_EQ(R26_OpenFile(p, path.c_str()), 1);
        R26_SetFileEndMsg(p, p == 0 ? win0.handle() : win1.handle(), kFileEnd);
        R26_SetDisplayCallBack(p, displayMovingTheOtherPort);
    }
    ASSERT_EQ(R26_Play(0, win0.handle()), 1);
    ASSERT_EQ(R26_Play(1, win1.handle()), 1);
    ASSERT_TRUE(waitUntil([] { return cross.answered == 2; }));
    ASSERT_EQ(cross.answer[0] + cross.answer[1], 1);
    const int refusedCaller = cross.answer[0] == 0 ? 0 : 1;
    EXPECT_EQ(R26_GetLastError(1 - refusedCaller), static_cast<std::uint32_t>(R26_ERR_CALLBACK_WAIT));
    EXPECT_EQ(R26_GetLastError(refusedCaller), static_cast<std::uint32_t>(R26_NOERROR));
    EXPECT_TRUE(win0.window().waitFor(kFileEnd, testrec::kFileEndWaitMs));
    EXPECT_TRUE(win1.window().waitFor(kFileEnd, testrec::kFileEndWaitMs));
    // From outside the callbacks the same move acts.
    EXPECT_EQ(R26_SetPlayTime(1, 400), 1);
}

TEST_F(Play, CallsOnAnotherPortFromCallbacksWaitForThatPortsCallbackAndAct) {
    // Fifty play threads on the test clock would all but wait in turn on
    // its lock; each port here needs its first frame only.
    platform::clock::install(nullptr);
    R26_SetIndexThread(0, -2, -1);
    const std::string path = record(100, 10);
    std::vector<platform::window::ScopedMemoryWindow> windows(kCallers + 1);
    for (auto& flag : many.once) flag = false;
    for (auto& answer : many.answer) answer = -1;
    for (std::int32_t p = 0; p <= kCalled; ++p) {
        ASSERT_EQ(R26_OpenFile(p, path.c_str()), 1);
        R26_SetEndlessStream(p, 0);
        R26_SetDecCallBack(p, pictureOfManyCallers, 0);
    }
    ASSERT_EQ(R26_Play(kCalled, windows.back().handle()), 1);
    ASSERT_TRUE(waitUntil([] { return many.calledInside.load(); }));
    std::vector<std::jthread> starts;
    std::atomic<int> started{0};
    for (std::int32_t p = 0; p < kCalled; ++p)
        starts.emplace_back([&, p] { started += R26_Play(p, windows[static_cast<std::size_t>(p)].handle()); });
    starts.clear();
    ASSERT_EQ(started, kCallers);
    ASSERT_TRUE(waitUntil([] { return many.answered == kCallers; }));
    for (int p = 0; p < kCallers; ++p) EXPECT_EQ(many.answer[p].load(), 1) << "caller " << p;
    EXPECT_EQ(R26_GetLastError(kCalled), static_cast<std::uint32_t>(R26_NOERROR));
    for (std::int32_t p = 0; p <= kCalled; ++p) {
        R26_SetDecCallBack(p, nullptr, 0);
        EXPECT_EQ(R26_CloseFile(p), 1);
    }
    R26_SetIndexThread(1, -2, -1);
}

namespace {

// An index callback that waits, once asked, for a close on another thread to
// begin (the close joins the index thread with the port's API lock held),
// then calls a stop on its port, which takes that lock.
struct StopDuringClose {
    std::atomic<bool> entered{false}, returned{false};
    std::atomic<std::int32_t> answer{-1};
};
StopDuringClose stopDuringClose;

void indexStoppingDuringClose(std::int32_t port, std::uint32_t) {
    stopDuringClose.entered = true;
    while (R26_GetCurrFrameRate(port) != 0) std::this_thread::yield();  // the close has begun
    stopDuringClose.answer = R26_Stop(port);
    stopDuringClose.returned = true;
}

}  // namespace

TEST_F(Play, AnIndexCallbackWaitingForTheApiLockLetsACloseOnAnotherThreadEnd) {
    const std::string path = record(100, 10);
    ASSERT_EQ(R26_SetIndexInfoCallBack(5, indexStoppingDuringClose, 0), 1);
    ASSERT_EQ(R26_OpenFile(5, path.c_str()), 1);
    ASSERT_TRUE(waitUntil([] { return stopDuringClose.entered.load(); }));
    EXPECT_EQ(R26_CloseFile(5), 1);
    EXPECT_TRUE(stopDuringClose.returned);
    EXPECT_EQ(stopDuringClose.answer, 0);  // refused: the port was closing
    R26_SetIndexInfoCallBack(5, nullptr, 0);
    // The port opens again.
    ASSERT_EQ(R26_OpenFile(5, path.c_str()), 1);
    EXPECT_EQ(R26_CloseFile(5), 1);
}

TEST(ConvertToBmp, WritesTheCallersPictureOrFailsWithoutAFile) {
    testrec::TempDir dir;
    std::vector<std::uint8_t> picture(8 * 2 * 4, 0x80);
    struct Case {
        const char* name;
        std::int32_t format;
        std::uint32_t size;
        std::string path;
        std::int32_t result;
        std::uint32_t error;
        std::size_t fileBytes;  // 0: no file
    };
    const std::string missing = dir.file("none/p.bmp");
    const Case cases[] = {
        {"yuy2", R26_FORMAT_YUY2, 8 * 2 * 2, dir.file("a.bmp"), 1, 0, 54 + 8 * 2 * 3},
        {"rgb32", R26_FORMAT_RGB32, 8 * 2 * 4, dir.file("b.bmp"), 1, 0, 54 + 8 * 2 * 4},
        {"rgb565", R26_FORMAT_RGB565, 8 * 2 * 2, dir.file("c.bmp"), 1, 0, 66 + 8 * 2 * 2},
        {"unknown code", 999, 8 * 2 * 2, dir.file("d.bmp"), 0, R26_ERR_PARA, 0},
        // The size is not read: the picture is width x height of its format.
        {"size not read", R26_FORMAT_RGB32, 8 * 2 * 2, dir.file("e.bmp"), 1, 0, 54 + 8 * 2 * 4},
        {"empty path", R26_FORMAT_RGB32, 8 * 2 * 4, "", 0, R26_ERR_PARA, 0},
        {"cannot create", R26_FORMAT_RGB32, 8 * 2 * 4, missing, 0, R26_ERR_CREATE_BMP, 0},
    };
    std::int32_t port = 20;  // a port of its own for each case: its error word is untouched
    for (const Case& c : cases) {
        EXPECT_EQ(R26_ConvertToBMPFile(port, picture.data(), c.size, 8, 2, c.format, c.path.c_str()), c.result)
            << c.name;
        EXPECT_EQ(R26_GetLastError(port++), c.error) << c.name;
        if (c.path.empty()) continue;
        EXPECT_EQ(std::filesystem::exists(c.path) ? bmpBytes(c.path).size() : 0, c.fileBytes) << c.name;
    }
    EXPECT_EQ(ZR_PLAY_ConvertToBMPFile(port, nullptr, 64, 8, 2, R26_FORMAT_RGB32, dir.file("f.bmp").c_str()), 0);
    // A picture without pixels is refused, whatever the size says.
    EXPECT_EQ(R26_ConvertToBMPFile(port, picture.data(), 64, 0, 2, R26_FORMAT_RGB32, dir.file("g.bmp").c_str()), 0);
    EXPECT_EQ(R26_GetLastError(port), static_cast<std::uint32_t>(R26_ERR_PARA));
    EXPECT_EQ(R26_ConvertToBMPFile(port, picture.data(), 64, 8, -2, R26_FORMAT_RGB32, dir.file("g.bmp").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("g.bmp")));
}

// ------------------------------------------------------------------ moves

namespace {

// 200 frames, a key frame every 10, a sound pack after every 7th; frame i is
// grey at greyOf(i) and frames are numbered from 5000.
struct MoveFile {
    std::string path;
    std::vector<std::uint64_t> videoAt;  // offset of frame i's pack
    std::uint64_t soundAt = 0;
};

constexpr std::uint32_t kMoveFirst = 5000;

MoveFile writeMoveFile(const testrec::TempDir& dir, const std::string& name) {
    recwriter::Writer w;
    MoveFile f;
    const std::vector<std::uint8_t> sound(20, 0x55);
    for (std::uint32_t i = 0; i < 200; ++i) {
        f.videoAt.push_back(w.videoPack(kMoveFirst + i, recwriter::greyFrame(i % 10 == 0, 64, greyOf(i))));
        if (i % 7 == 3) f.soundAt = w.soundPack(sound);
    }
    f.path = testrec::save(w, dir, name);
    return f;
}

}  // namespace

class Moves : public Play, public ::testing::WithParamInterface<bool> {
protected:
    void TearDown() override {
        Play::TearDown();
        R26_SetIndexThread(1, -2, 0);
    }

    // Plays the file to its end and pauses; with the index on, waits for it.
    MoveFile openPaused() {
        const bool index = GetParam();
        R26_SetIndexThread(index ? 1 : 0, -2, 0);
        MoveFile f = writeMoveFile(dir_, "move.mpg");
        playToEnd(f.path);
        if (index) {
            std::uint32_t bytes = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (R26_GetIndexInfo(0, nullptr, &bytes) == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        }
        EXPECT_EQ(R26_Pause(0), 1);
        takeSeen();
        return f;
    }

    // Paused play hands the same picture out again and again: the first
    // picture that differs from `shown`.
    int nextNewPicture(std::uint8_t shown) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& s : takeSeen())
                if (s.luma != shown) return s.luma;
            std::this_thread::yield();
        }
        return -1;
    }

    // The picture last shown is frame i's, and the current frame reads it.
    void expectShown(std::uint32_t frame, const std::string& what) {
        const auto frames = takeSeen();
        ASSERT_FALSE(frames.empty()) << what;
        EXPECT_EQ(frames.back().luma, greyOf(frame)) << what;
        EXPECT_EQ(R26_GetCurrFrameNum(0), frame + 1) << what;
    }
};

TEST_P(Moves, EachMoveShowsTheFrameItNames) {
    const MoveFile f = openPaused();
    struct Case {
        const char* name;
        std::function<int32_t()> move;
        std::uint32_t frame;
    };
    const Case cases[] = {
        {"75 frames: from the data start", [] { return R26_SetPlayTime(0, 3000); }, 75},
        {"100 frames: from a key frame", [] { return R26_SetPlayTime(0, 4000); }, 100},
        {"between key frames", [] { return R26_SetPlayedTimeEx(0, 5399); }, 134},
        // The file counts 198 frames (its first and last numbers apart, less one).
        {"last frame counted", [] { return R26_SetPlayTime(0, 198 * 40); }, 198},
        {"first frame", [] { return R26_SetPlayTime(0, 0); }, 0},
        {"frame number", [] { return R26_SetCurrentFrameNum(0, 157); }, 157},
        {"position", [] { return R26_SetPlayPos(0, 0.5f); }, 99},
        {"position, caller's name", [] { return ZR_PLAY_SetPlayPos(0, 0.25f); }, 49},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.move(), 1) << c.name << ": error " << R26_GetLastError(0);
        expectShown(c.frame, c.name);
        EXPECT_TRUE(R26_GetPlayPos(0) >= 0.0f) << c.name;
    }
    // A seek keeps play paused: the picture stays.
    platform::clock::sleepFor(200);
    for (const auto& s : takeSeen()) ASSERT_EQ(s.luma, greyOf(49));

    // Step back walks frame by frame, across a key frame.
    ASSERT_EQ(R26_SetCurrentFrameNum(0, 112), 1);
    takeSeen();
    for (std::uint32_t frame = 111; frame >= 107; --frame) {
        ASSERT_EQ(R26_OneByOneBack(0), 1) << frame;
        expectShown(frame, "step back to " + std::to_string(frame));
    }
    ASSERT_EQ(ZR_PLAY_OneByOneBack(0), 1);
    expectShown(106, "step back by the caller's name");
    // Then forward again, one frame.
    ASSERT_EQ(R26_OneByOne(0), 1);
    EXPECT_EQ(nextNewPicture(greyOf(106)), greyOf(107));

    // To a file offset: the next frame decoded is that pack's.
    ASSERT_EQ(R26_SetFilePos(0, static_cast<std::uint32_t>(f.videoAt[180])), 1);
    ASSERT_EQ(R26_OneByOne(0), 1);
    EXPECT_EQ(nextNewPicture(greyOf(107)), greyOf(180));
}

TEST_P(Moves, RefusedMoves) {
    const MoveFile f = openPaused();
    ASSERT_EQ(R26_SetPlayTime(0, 0), 1);
    takeSeen();
    struct Case {
        const char* name;
        std::function<int32_t()> move;
        std::uint32_t error;  // 0: the error word unchanged
    };
    const Case cases[] = {
        {"step back on the first frame", [] { return R26_OneByOneBack(0); }, 0},
        {"time beyond the file", [] { return R26_SetPlayTime(0, 199 * 40); }, R26_ERR_PARA},
        {"frame beyond the file", [] { return R26_SetCurrentFrameNum(0, 199); }, R26_ERR_PARA},
        {"position above 1", [] { return R26_SetPlayPos(0, 1.5f); }, R26_ERR_PARA},
        {"position below 0", [] { return R26_SetPlayPos(0, -0.1f); }, R26_ERR_PARA},
        {"file offset of a sound pack", [&] { return R26_SetFilePos(0, static_cast<std::uint32_t>(f.soundAt)); }, 0},
        {"file offset inside a pack", [&] { return R26_SetFilePos(0, static_cast<std::uint32_t>(f.videoAt[3] + 5)); }, 0},
        {"file offset past the end", [] { return R26_SetFilePos(0, 0x7FFFFFFF); }, 0},
        {"a stream port", [] { return R26_SetPlayTime(3, 0); }, 0},
    };
    for (const Case& c : cases) {
        R26_CloseFile(1);
        const std::uint32_t before = R26_GetLastError(0);
        EXPECT_EQ(c.move(), 0) << c.name;
        EXPECT_EQ(R26_GetLastError(0), c.error ? c.error : before) << c.name;
        EXPECT_EQ(R26_GetCurrFrameNum(0), 1u) << c.name;
    }
    for (const auto& s : takeSeen()) ASSERT_EQ(s.luma, greyOf(0));
    // Not playing: refused.
    EXPECT_EQ(R26_Stop(0), 1);
    EXPECT_EQ(R26_SetPlayTime(0, 4000), 0);
    EXPECT_EQ(R26_OneByOneBack(0), 0);
    EXPECT_EQ(R26_SetFilePos(0, static_cast<std::uint32_t>(f.videoAt[10])), 0);
}

TEST_P(Moves, PlayGoesOnFromTheFrameSoughtToTheEnd) {
    openPaused();
    ASSERT_EQ(R26_SetPlayTime(0, 6000), 1);
    ASSERT_EQ(R26_Play(0, win_.handle()), 1);  // resumes
    ASSERT_TRUE(win_.window().waitFor(kFileEnd, testrec::kFileEndWaitMs));
    const auto frames = takeSeen();
    ASSERT_GE(frames.size(), 50u);
    // After the paused picture's refreshes, the frame sought, then every
    // later frame in order.
    std::size_t k = 0;
    while (k < frames.size() && frames[k].luma != greyOf(150)) ++k;
    ASSERT_LT(k, frames.size());
    while (k < frames.size() && frames[k].luma == greyOf(150)) ++k;
    for (std::uint32_t frame = 151; frame < 200; ++frame, ++k) {
        ASSERT_LT(k, frames.size()) << frame;
        ASSERT_EQ(frames[k].luma, greyOf(frame)) << frame;
    }
}

namespace {

// Which threads the display and snapshot callbacks run on.
std::atomic<std::thread::id> movingThread{};
std::atomic<int> callbacksOnMover{0}, callbacksElsewhere{0};

void noteCallbackThread() {
    if (std::this_thread::get_id() == movingThread.load()) ++callbacksOnMover;
    else ++callbacksElsewhere;
}
void noteDisplay(int32_t, const uint8_t*, int32_t, int32_t, int32_t, uint32_t, int32_t, int32_t) {
    noteCallbackThread();
}
void noteSnapShot(int32_t, int32_t, const uint8_t*, int32_t, int32_t, int32_t) { noteCallbackThread(); }

}  // namespace

TEST_P(Moves, MovesLeaveTheDisplayAndSnapshotCallbacksToThePlayThread) {
    openPaused();
    movingThread = std::this_thread::get_id();
    callbacksOnMover = 0;
    callbacksElsewhere = 0;
    ASSERT_EQ(R26_SetDisplayCallBack(0, noteDisplay), 1);
    ASSERT_EQ(R26_SetSnapShotCallBack(0, noteSnapShot), 1);
    struct SnapShotOff {
        ~SnapShotOff() { R26_SetSnapShotCallBack(0, nullptr); }
    } snapShotOff;
    ASSERT_EQ(R26_SetPlayTime(0, 3000), 1);
    ASSERT_EQ(R26_SetPlayTime(0, 6000), 1);
    ASSERT_EQ(R26_OneByOneBack(0), 1);
    // Each move showed its picture, and only showed it.
    expectShown(149, "after the moves");
    EXPECT_EQ(callbacksOnMover.load(), 0);
    // Play goes on from there, and the play thread hands its pictures out.
    ASSERT_EQ(R26_Play(0, win_.handle()), 1);
    ASSERT_TRUE(win_.window().waitFor(kFileEnd, testrec::kFileEndWaitMs));
    EXPECT_EQ(callbacksOnMover.load(), 0);
    EXPECT_GE(callbacksElsewhere.load(), 2 * 50);
}

INSTANTIATE_TEST_SUITE_P(Index, Moves, ::testing::Bool(), [](const auto& param) {
    return std::string(param.param ? "IndexReady" : "NoIndex");
});

TEST_F(Play, SnapFileExWritesTheCountAskedForEachUnderItsOwnName) {
    const std::string base = dir_.file("series.bmp");
    EXPECT_EQ(R26_SnapFileEx(0, 0, 3, ""), 0);
    EXPECT_EQ(R26_GetLastError(0), static_cast<std::uint32_t>(R26_ERR_PARA));
    ASSERT_EQ(R26_SnapFileEx(0, 0, 3, base.c_str()), 1);
    // Greys far apart, so that each picture names its frame.
    auto grey = [](std::uint32_t i) { return static_cast<std::uint8_t>(40 + (i % 5) * 40); };
    recwriter::Writer w;
    for (std::uint32_t i = 0; i < 100; ++i) w.videoPack(i, recwriter::greyFrame(i % 10 == 0, 64, grey(i)));
    playToEnd(testrec::save(w, dir_, "series.mpg"));
    for (std::uint32_t i = 1; i <= 3; ++i) {
        const auto bytes = bmpBytes(dir_.file("series" + std::to_string(i) + ".bmp"));
        ASSERT_EQ(bytes.size(), 304182u) << i;
        // Pictures in the order decoded, from the one after the first shown
        // (which, as for the callbacks, is not handed out): frame i.
        EXPECT_NEAR(bytes[54], 1.164 * (grey(i) - 16), 8) << i;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.file("series4.bmp")));
    EXPECT_FALSE(std::filesystem::exists(base));
    // A count of 0 ends a series before it wrote anything.
    R26_Stop(0);
    ASSERT_EQ(R26_SnapFileEx(0, 0, 5, dir_.file("none.bmp").c_str()), 1);
    ASSERT_EQ(R26_SnapFileEx(0, 0, 0, dir_.file("none.bmp").c_str()), 1);
    ASSERT_EQ(R26_Play(0, win_.handle()), 1);
    EXPECT_TRUE(win_.window().waitFor(kFileEnd, testrec::kFileEndWaitMs));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("none1.bmp")));
}

TEST_F(Play, SearchPictureDecodesTheFrameNamedWithoutPlaying) {
    const MoveFile f = writeMoveFile(dir_, "search.mpg");
    std::vector<std::uint8_t> buffer(352 * 288 * 3);
    struct Case {
        std::uint32_t value, mode, frame;
    };
    // 4,000 ms is frame 100; the file counts 198 frames, so beyond is 197.
    for (const Case c : {Case{4000, 1, 100}, Case{57, 0, 57}, Case{0, 0, 0}, Case{100000, 0, 197}}) {
        std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
        ASSERT_EQ(R26_SearchPicture(f.path.c_str(), buffer.data(), c.value, c.mode), 1) << c.value;
        const auto level = static_cast<int>(1.164 * (greyOf(c.frame) - 16));
        for (std::size_t at : {std::size_t{0}, buffer.size() / 2, buffer.size() - 3}) {
            for (std::size_t k = 0; k < 3; ++k) ASSERT_NEAR(buffer[at + k], level, 1) << c.value << " at " << at;
        }
    }
    // The port is left closed; a file that does not exist gives 0.
    EXPECT_EQ(R26_GetFileTotalFrames(127), 0u);
    EXPECT_EQ(R26_SearchPicture(dir_.file("none.mpg").c_str(), buffer.data(), 0, 0), 0);
    EXPECT_EQ(R26_SearchPicture(f.path.c_str(), nullptr, 0, 0), 0);
}

TEST_F(Play, ShowKeyFrameDrawsTheNearestKeyFrame) {
    const MoveFile f = writeMoveFile(dir_, "still.mpg");
    platform::window::ScopedMemoryWindow still(352, 288);
    // The drawn grey: luma expanded to the full range, then the display's colour.
    auto expectDrawn = [&](std::uint32_t frame, const std::string& what) {
        auto fb = platform::window::framebuffer(still.handle());
        ASSERT_TRUE(fb) << what;
        const auto luma = static_cast<std::uint8_t>((greyOf(frame) - 16) * 255 / 219);
        for (auto [x, y] : {std::pair{10, 10}, std::pair{351, 287}}) {
            EXPECT_EQ(fb->pixel(x, y), platform::display::yuvToRgb(luma, 128, 128)) << what;
        }
    };
    struct Case {
        std::uint32_t ms, frame;
    };
    // Key frames every 10 frames: 103 is nearer 100; 105 lies halfway, so 110.
    for (const Case c : {Case{4000, 100}, Case{4120, 100}, Case{4200, 110}, Case{0, 0}, Case{7600, 190}}) {
        KeyFramePos pos{};
        ASSERT_EQ(R26_ShowKeyFrame(f.path.c_str(), c.ms, still.handle(), &pos), 1) << c.ms;
        EXPECT_EQ(pos.FilePos, f.videoAt[c.frame]) << c.ms;
        EXPECT_EQ(pos.FrameNum, c.frame) << c.ms;
        EXPECT_EQ(pos.FrameTime, c.frame * 40) << c.ms;
        expectDrawn(c.frame, std::to_string(c.ms));
    }
    KeyFramePos pos{};
    EXPECT_EQ(R26_ShowKeyFrame(f.path.c_str(), 7700, still.handle(), &pos), 0);  // after the last key frame
    EXPECT_EQ(R26_ShowKeyFrame("", 0, still.handle(), &pos), 0);
    EXPECT_EQ(R26_ShowKeyFrame(dir_.file("none.mpg").c_str(), 0, still.handle(), &pos), 0);

    ASSERT_EQ(R26_ShowKeyFrameEx(f.path.c_str(), static_cast<std::uint32_t>(f.videoAt[50]), still.handle()), 1);
    expectDrawn(50, "offset of frame 50");
    EXPECT_EQ(R26_ShowKeyFrameEx(f.path.c_str(), static_cast<std::uint32_t>(f.soundAt), still.handle()), 0);
    EXPECT_EQ(R26_ShowKeyFrameEx(f.path.c_str(), static_cast<std::uint32_t>(f.videoAt[50] + 3), still.handle()), 0);
}

TEST_F(Play, MovesOnALongFileWithoutIndexFindTheirKeyFrameNearAnEstimate) {
    // 4,000 small frames, a key frame every 25, sound packs between: far
    // moves look near bytes per frame x frames rather than walking from the start.
    recwriter::Writer w;
    const std::vector<std::uint8_t> sound(20, 0x55);
    for (std::uint32_t i = 0; i < 4000; ++i) {
        w.videoPack(i, recwriter::greyFrame(i % 25 == 0, 64, greyOf(i)));
        if (i % 7 == 3) w.soundPack(sound);
    }
    R26_SetIndexThread(0, -2, 0);
    struct IndexBack {
        ~IndexBack() { R26_SetIndexThread(1, -2, 0); }
    } indexBack;
    const std::string path = testrec::save(w, dir_, "long.mpg");
    ASSERT_EQ(R26_OpenFile(0, path.c_str()), 1);
    R26_SetDecCallBack(0, onPicture, 0);
    ASSERT_EQ(R26_Play(0, win_.handle()), 1);
    ASSERT_EQ(R26_Pause(0), 1);
    for (std::uint32_t frame : {2000u, 3990u, 1600u, 3001u, 2512u, 60u}) {
        takeSeen();
        ASSERT_EQ(R26_SetCurrentFrameNum(0, frame), 1) << frame;
        const auto seenNow = takeSeen();
        ASSERT_FALSE(seenNow.empty()) << frame;
        EXPECT_EQ(seenNow.back().luma, greyOf(frame)) << frame;
        EXPECT_EQ(R26_GetCurrFrameNum(0), frame + 1) << frame;
    }
    ASSERT_EQ(R26_SetCurrentFrameNum(0, 3001), 1);
    for (std::uint32_t frame : {3000u, 2999u}) {
        takeSeen();
        ASSERT_EQ(R26_OneByOneBack(0), 1) << frame;
        const auto seenNow = takeSeen();
        ASSERT_FALSE(seenNow.empty()) << frame;
        EXPECT_EQ(seenNow.back().luma, greyOf(frame)) << frame;
        EXPECT_EQ(R26_GetCurrFrameNum(0), frame + 1) << frame;
    }
}

TEST_F(Play, MovesWaitForAnIndexBeingBuilt) {
    // The clock moves only when the test moves it: the index thread rests a
    // tick after each key frame, so it stays unfinished until then.
    clock_.setAutoAdvance(false);
    const auto path = record(2000, 2);
    ASSERT_EQ(R26_SetMsgWnd(0, win_.handle()), 1);
    ASSERT_EQ(R26_OpenFile(0, path.c_str()), 1);
    R26_SetDecCallBack(0, onPicture, 0);
    std::atomic<int32_t> played{-1};
    std::thread caller([&] { played = R26_Play(0, win_.handle()); });
    // On until play has shown its first pictures, so that only the index
    // can hold a move back. The clock moves only while the index thread, the
    // play thread and the caller inside R26_Play (its 100 ms wait) sleep on
    // it: one that a busy machine keeps from running does not let the others
    // get ahead (the index, above all, must not be built meanwhile).
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // ends only a hang
    bool started = false;
    while (!(started = played >= 0 && seenCount() >= 3) && std::chrono::steady_clock::now() < bound)
        if (clock_.waitForSleepers(played < 0 ? 3 : 2, 50)) clock_.advance(1);
    if (played < 0) clock_.advance(1000);  // after a hang, so that the caller's wait ends and it can be joined
    caller.join();
    ASSERT_TRUE(started) << "play showed no pictures while its threads rested on the clock";
    ASSERT_EQ(played, 1);
    ASSERT_EQ(R26_Pause(0), 1);
    ASSERT_FALSE(win_.window().waitFor(WM_FILEINDEXREADY, 0)) << "the index was built too soon to test";
    // Near the start a seek needs no index, far off it needs one: both wait.
    EXPECT_EQ(R26_SetCurrentFrameNum(0, 20), 0);
    EXPECT_EQ(R26_SetCurrentFrameNum(0, 500), 0);
    EXPECT_EQ(R26_OneByOneBack(0), 0);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        clock_.advance(5);
        ready = win_.window().waitFor(WM_FILEINDEXREADY, 1).has_value();
    }
    ASSERT_TRUE(ready);
    EXPECT_EQ(R26_SetCurrentFrameNum(0, 20), 1);
    EXPECT_EQ(R26_SetCurrentFrameNum(0, 500), 1);
    EXPECT_EQ(R26_OneByOneBack(0), 1);
    EXPECT_EQ(R26_GetCurrFrameNum(0), 500u);  // frame 499 shown
}

TEST_F(Play, AFailedStepBackLeavesPlayPaused) {
    // Without the index a step back near the start walks the file from its
    // first frame; damage after frame 2 ends that walk. The clock moves only
    // when the test moves it, so that play goes on at its pace meanwhile.
    clock_.setAutoAdvance(false);
    R26_SetIndexThread(0, -2, 0);  // on again at tear-down
    recwriter::Writer w;
    for (std::uint32_t i = 0; i < 400; ++i) {
        w.videoPack(i, recwriter::greyFrame(i % 10 == 0, 64, greyOf(i)));
        if (i == 2) w.garbage(300, 9);
    }
    ASSERT_EQ(R26_OpenFile(0, testrec::save(w, dir_, "damaged.mpg").c_str()), 1);
    R26_SetDecCallBack(0, onPicture, 0);
    std::atomic<int32_t> played{-1};
    std::thread caller([&] { played = R26_Play(0, win_.handle()); });
    while (played < 0 || R26_GetPlayedFrameNum(0) < 20) {
        clock_.waitForSleepers(1, kSleepersWaitMs);
        clock_.advance(5);
    }
    caller.join();
    ASSERT_EQ(played, 1);
    // Only the play thread runs on the clock now: it sleeps between frames.
    ASSERT_TRUE(clock_.waitForSleepers(1, kSleepersWaitMs));
    const std::uint32_t before = R26_GetPlayedFrameNum(0);
    EXPECT_EQ(R26_OneByOneBack(0), 0);
    // A second of play time: 25 frames if play had gone on.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(clock_.waitForSleepers(1, kSleepersWaitMs));
        clock_.advance(10);
    }
    EXPECT_EQ(R26_GetPlayedFrameNum(0), before);
    // Play resumes as ever.
    letClockRun();
    ASSERT_EQ(R26_Play(0, 0), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (R26_GetPlayedFrameNum(0) == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_GT(R26_GetPlayedFrameNum(0), before);
}

TEST_F(Play, PlayWithoutAWindowDecodesNothingUntilAWindowComes) {
    R26_SetIndexThread(0, -2, 0);  // on again at tear-down
    ASSERT_EQ(R26_OpenFile(0, record(100, 10).c_str()), 1);
    R26_SetDecCallBack(0, onPicture, 0);
    ASSERT_EQ(R26_Play(0, 0), 1);
    // Passes of the play thread, one clock step each: none decodes.
    clock_.setAutoAdvance(false);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(clock_.waitForSleepers(1, kSleepersWaitMs));
        clock_.advance(10);
    }
    EXPECT_EQ(R26_GetPlayedFrameNum(0), 0u);
    EXPECT_EQ(seenCount(), 0u);
    // The window sets play up, and play shows the file from its start.
    letClockRun();
    R26_SetEndlessStream(0, 0);
    R26_SetFileEndMsg(0, win_.handle(), kFileEnd);
    ASSERT_EQ(R26_Play(0, win_.handle()), 1);
    ASSERT_TRUE(win_.window().waitFor(kFileEnd, testrec::kFileEndWaitMs));
    expectInOrder(takeSeen(), 0, 100);
}

TEST_F(Play, ACloseEndsTheRefreshesAskedForItsFile) {
    R26_SetIndexThread(0, -2, 0);  // on again at tear-down
    const auto path = record(100, 10);
    // Counts the pictures a paused play thread hands out over `steps` clock
    // steps of 1 ms: each pass sleeps twice and hands the picture out twice,
    // three times under a real-time refresh.
    auto pausedPictures = [&](int steps) -> std::size_t {
        clock_.setAutoAdvance(false);
        std::size_t pictures = 0;
        if (clock_.waitForSleepers(1, kSleepersWaitMs)) {
            takeSeen();
            for (int i = 0; i < steps && clock_.waitForSleepers(1, kSleepersWaitMs); ++i) clock_.advance(1);
            if (clock_.waitForSleepers(1, kSleepersWaitMs)) pictures = takeSeen().size();
        }
        letClockRun();
        return pictures;
    };
    playToEnd(path);
    ASSERT_EQ(R26_Pause(0), 1);
    ASSERT_EQ(R26_RealtimeRefreshPlay(0), 1);
    EXPECT_GE(pausedPictures(40), 3u * 19);
    ASSERT_EQ(R26_CloseFile(0), 1);

    playToEnd(path);
    ASSERT_EQ(R26_Pause(0), 1);
    const std::size_t pictures = pausedPictures(40);
    EXPECT_GT(pictures, 0u);
    EXPECT_LE(pictures, 2u * 21);
}

TEST_F(Play, SearchPicturePassesDamageAndDecodesFromAnyKeyFrameBeforeIt) {
    struct Case {
        const char* name;
        std::uint32_t frames, gop, damageAfter, damageBytes, frame;
    };
    const Case cases[] = {
        {"damage before the picture", 200, 10, 42, 1000, 57},
        {"damage over several windows", 200, 10, 42, 25000, 57},
        {"the key frame 900 frames back", 1200, 1000, 0, 0, 900},
    };
    std::vector<std::uint8_t> buffer(352 * 288 * 3);
    for (const Case& c : cases) {
        recwriter::Writer w;
        for (std::uint32_t i = 0; i < c.frames; ++i) {
            w.videoPack(i, recwriter::greyFrame(i % c.gop == 0, 64, greyOf(i)));
            if (c.damageBytes && i == c.damageAfter) w.garbage(c.damageBytes, i);
        }
        const auto path = testrec::save(w, dir_, std::string("search") + std::to_string(files_++) + ".mpg");
        std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
        ASSERT_EQ(R26_SearchPicture(path.c_str(), buffer.data(), c.frame, 0), 1) << c.name;
        const auto level = static_cast<int>(1.164 * (greyOf(c.frame) - 16));
        for (std::size_t at : {std::size_t{0}, buffer.size() / 2, buffer.size() - 3}) {
            for (std::size_t k = 0; k < 3; ++k) ASSERT_NEAR(buffer[at + k], level, 1) << c.name << " at " << at;
        }
    }
}

namespace {
// A source-low callback that has another thread feed the port (through the
// API lock, as any caller's feed) and waits for it.
struct HandOff {
    std::atomic<bool> want{false}, fed{false}, timedOut{false}, entered{false}, quit{false};
};
HandOff handoff;
void sourceLowHandingOff(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
    handoff.fed = false;
    handoff.want = true;
    handoff.entered = true;
    // Only a deadlock keeps the feeder away this long.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!handoff.fed && !handoff.quit) {
        if (std::chrono::steady_clock::now() > until) {
            handoff.timedOut = true;
            break;
        }
        std::this_thread::yield();
    }
}
}  // namespace

TEST_F(Play, AResetWhileTheSourceLowCallbackWaitsForAFeedingThreadEndsAndTheFeedGoesIn) {
    const std::vector<std::uint8_t> stream = streamPacks(0, 200, false);
    handoff.quit = false;
    handoff.timedOut = false;
    std::atomic<bool> stop{false};
    std::size_t fedBytes = 0;
    std::thread feeder([&] {
        while (!stop) {
            if (handoff.want.exchange(false)) {
                const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(4096, stream.size() - fedBytes));
                if (R26_InputData(5, stream.data() + fedBytes, n, 0) == 1) fedBytes += n;
                R26_ResetSourceBufFlag(5);
                handoff.fed = true;
            }
            std::this_thread::yield();
        }
    });
    ASSERT_NO_FATAL_FAILURE(playFedStream(5, sourceLowHandingOff));
    ASSERT_TRUE(waitUntil([] { return seenCount() >= 5; }));
    handoff.entered = false;
    ASSERT_TRUE(waitUntil([] { return handoff.entered.load(); }));
    EXPECT_EQ(R26_ResetBuffer(5, 0), 1);
    EXPECT_FALSE(handoff.timedOut) << "the callback's feeder waited on the reset, the reset on the callback";
    handoff.quit = true;  // the callbacks from here on have no feeder
    stop = true;
    feeder.join();
    R26_SetSourceBufferCB(5, 0, nullptr, 0, 0);
    EXPECT_EQ(R26_CloseStream(5), 1);
}
