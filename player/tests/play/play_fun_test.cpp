// The wrappers on a real recording through the real library: every frame of
// the fixture has its own grey level, a key frame each second.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "U_PlayFun.h"
#include "platform/clock.h"
#include "platform/window.h"
#include "recwriter/recwriter.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrel;

constexpr std::uint32_t kKeyEvery = 25;  // one key frame a second (PAL)

struct Recording {
    fs::path path;
    std::vector<std::uint64_t> keyOffsets;  // file offset of each key frame's pack
};

Recording writeRecording(const fs::path& path, std::uint32_t frames) {
    recwriter::Writer w;
    Recording r{path, {}};
    for (std::uint32_t n = 0; n < frames; ++n) {
        const bool key = n % kKeyEvery == 0;
        const auto off = w.videoPack(n, recwriter::greyFrame(key, 400, std::uint8_t(16 + n % 220)));
        if (key) r.keyOffsets.push_back(off);
    }
    EXPECT_TRUE(w.save(path));
    return r;
}

class PlayFun : public ::testing::Test {
protected:
    void SetUp() override {
        clock_.setAutoAdvance(true);
        platform::clock::install(&clock_);
        dir_ = fs::temp_directory_path() / ("kestrel-playfun-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        PF_SetDebugOutput([this](std::string_view l) { debug_.emplace_back(l); });
    }
    void TearDown() override {
        for (int port : {0, 1, 5}) ZR_PLAY_CloseFile(port);
        PF_SetDebugOutput({});
        platform::clock::install(nullptr);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Opens a recording of `frames` frames on `port` and waits for its index.
    Recording openIndexed(std::int32_t port, std::uint32_t frames) {
        auto rec = writeRecording(dir_ / ("r" + std::to_string(frames) + ".mpg"), frames);
        EXPECT_TRUE(PF_AttachWindow(port, win_.handle()));
        EXPECT_TRUE(PF_SetFileEndMsg(port, win_.handle()));
        EXPECT_TRUE(PF_OpenFile(port, rec.path.string()));
        // Two forms reach the window: the library's own (1 built, port) and
        // the index callback's (port, 1).
        std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
        for (int i = 0; i < 2; ++i) {
            auto ready = win_.window().waitFor(WM_FILEINDEXREADY);
            EXPECT_TRUE(ready.has_value());
            if (ready) got.emplace_back(ready->wParam, ready->lParam);
        }
        std::sort(got.begin(), got.end());
        std::vector<std::pair<std::uint32_t, std::uint32_t>> want{{1u, std::uint32_t(port)},
                                                                   {std::uint32_t(port), 1u}};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        return rec;
    }

    platform::clock::TestClock clock_;
    platform::window::ScopedMemoryWindow win_;
    fs::path dir_;
    std::vector<std::string> debug_;
};

TEST_F(PlayFun, FilePropertiesOfAnOpenRecording) {
    openIndexed(0, 250);  // 10 s of frames
    // The library counts whole seconds and leaves out the last frames.
    EXPECT_EQ(PF_GetFileTimeMs(0), 9000);
    EXPECT_EQ(PF_GetFileTotalFrames(0), 248u);
    std::int32_t head = -1;
    EXPECT_TRUE(PF_GetFileHeadLength(0, head));
    EXPECT_EQ(head, 64);
    std::int32_t w = 0, h = 0;
    EXPECT_TRUE(PF_GetPictureSize(0, w, h));
    EXPECT_EQ(w, 352);
    EXPECT_EQ(h, 288);
    EXPECT_TRUE(PF_CloseFile(0));
}

TEST_F(PlayFun, OpenOfAMissingFileFailsWithAnErrorCode) {
    EXPECT_FALSE(PF_OpenFile(1, (dir_ / "none.mpg").string()));
    EXPECT_FALSE(PF_Play(1, win_.handle()));
}

TEST_F(PlayFun, IndexMessageCarriesPortThenOne) {
    // The index callback's own form: (port, 1), for any port.
    openIndexed(5, 50);
}

TEST_F(PlayFun, KeyFrameSearch) {
    openIndexed(0, 200);  // 8 s: key frames at 0, 1000, ..., 7000 ms
    struct Case {
        std::int64_t frame, timeMs, expected;
    } cases[] = {
        {-1, -1, -1},       // nothing asked
        {50, -1, 50},       // a key frame by number
        {60, -1, 50},       // the key frame at or before
        {-1, 3000, 3000},   // by time, found at once
        {-1, 3500, 3000},
        // At or past the last key frame the library finds none: the search
        // still ends on that last key frame, not on the one before it.
        {-1, 7000, 7000},
        {-1, 7500, 7000},
        {-1, 9600, 7000},
        {-1, 9800, 7000},
        {-1, 100, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame << " " << c.timeMs);
        EXPECT_EQ(PF_FindKeyFrame(0, c.frame, c.timeMs), c.expected);
    }
    // A port that never had an index finds nothing: -1, not the unsigned
    // key frame time's 4294967295.
    EXPECT_EQ(PF_FindKeyFrame(7, -1, 1000), -1);
}

TEST_F(PlayFun, KeyFrameFilePosition) {
    const auto rec = openIndexed(0, 200);
    EXPECT_EQ(PF_KeyFrameFilePos(0, -1, -1), -1);
    EXPECT_EQ(PF_KeyFrameFilePos(0, 75, -1), std::int64_t(rec.keyOffsets[3]));
    EXPECT_EQ(PF_KeyFrameFilePos(0, 80, -1), std::int64_t(rec.keyOffsets[3]));
    EXPECT_EQ(PF_KeyFrameFilePos(0, -1, 2000), std::int64_t(rec.keyOffsets[2]));
    EXPECT_EQ(PF_KeyFrameFilePos(0, -1, 0), std::int64_t(rec.keyOffsets[0]));
    // At or past the last key frame (175, 7000 ms): that key frame.
    EXPECT_EQ(PF_KeyFrameFilePos(0, 175, -1), std::int64_t(rec.keyOffsets[7]));
    EXPECT_EQ(PF_KeyFrameFilePos(0, 190, -1), std::int64_t(rec.keyOffsets[7]));
    EXPECT_EQ(PF_KeyFrameFilePos(0, -1, 7000), std::int64_t(rec.keyOffsets[7]));
    EXPECT_EQ(PF_KeyFrameFilePos(0, -1, 7900), std::int64_t(rec.keyOffsets[7]));
}

TEST_F(PlayFun, SeekStepAndSpeedWhilePaused) {
    openIndexed(0, 250);
    ASSERT_TRUE(PF_Play(0, win_.handle()));
    ASSERT_TRUE(PF_Pause(0, true));
    debug_.clear();
    ASSERT_TRUE(PF_SetPlayedTime(0, 5000));
    ASSERT_EQ(debug_.size(), 1u);
    EXPECT_EQ(debug_[0], "Port 0 MSec: 5000");
    EXPECT_EQ(PF_GetPlayedTime(0), 5000u);
    // A step back shows its frame before it returns; a step forward is the
    // play thread's next frame.
    const auto at = PF_GetCurrentFrameNum(0);
    ASSERT_TRUE(PF_OneByOneBack(0));
    EXPECT_EQ(PF_GetCurrentFrameNum(0), at - 1);
    ASSERT_TRUE(PF_OneByOne(0));
    // However long a busy machine keeps the thread from its turn: the bound
    // only ends a wait for a step that never comes.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (PF_GetCurrentFrameNum(0) == at - 1 && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    EXPECT_EQ(PF_GetCurrentFrameNum(0), at);
    ASSERT_TRUE(PF_SetPlayPos(0, 0.5f));
    EXPECT_NEAR(PF_GetPlayPos(0), 0.5, 0.01);
    EXPECT_FALSE(PF_SetPlayPos(0, 1.5f));
    EXPECT_NE(PF_GetLastError(0), 0u);
    EXPECT_TRUE(PF_RefreshPlay(0));
    EXPECT_TRUE(PF_SetPicQuality(0, false));
    EXPECT_TRUE(PF_SetPicQuality(0, true));

    // Speed steps while playing, one library call per step.
    ASSERT_TRUE(PF_Pause(0, false));
    EXPECT_TRUE(PF_ChangeSpeed(0, 0, 2));
    EXPECT_TRUE(PF_ChangeSpeed(0, 2, -1));
    EXPECT_TRUE(PF_Stop(0));
    EXPECT_TRUE(PF_CloseFile(0));
}

TEST_F(PlayFun, FileEndMessageAfterPlay) {
    openIndexed(0, 50);
    ASSERT_TRUE(PF_Play(0, win_.handle()));
    auto end = win_.window().waitFor(WM_FILEEND, 30000);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->wParam, 0u);
    EXPECT_EQ(end->lParam, 0u);
    EXPECT_TRUE(PF_Stop(0));
}

}  // namespace
