// Real recordings (made from ffmpeg's MPEG-4 streams by the rewriter) played
// through the library: the pictures match ffmpeg's own decode frame by
// frame, and they come at the recording's pace.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/window.h"
#include "r26dec.h"
#include "recwriter/recwriter.h"

namespace {

constexpr std::uint32_t kFileEnd = 0x503;

struct Picture {
    std::vector<std::uint8_t> luma;
    std::uint32_t tick;
};

std::mutex picturesMutex;
std::vector<Picture> pictures;
platform::clock::TestClock* testClock = nullptr;

void onPicture(std::int32_t, const std::uint8_t* data, std::int32_t, const DecFrameInfo* info, std::int32_t,
               std::int32_t) {
    if (info->Type != R26_FORMAT_PLANAR420) return;
    std::lock_guard lock(picturesMutex);
    const std::size_t n = static_cast<std::size_t>(info->Width) * static_cast<std::size_t>(info->Height);
    pictures.push_back({std::vector<std::uint8_t>(data, data + n), testClock->tickCount()});
}

std::string fixture(const std::string& name) { return std::string(DVR_FIXTURES_DIR) + "/" + name; }

std::vector<std::uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    if (sum == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

class FixturePlay : public ::testing::Test {
protected:
    void SetUp() override {
        clock_.setAutoAdvance(true);
        testClock = &clock_;
        platform::clock::install(&clock_);
        std::lock_guard lock(picturesMutex);
        pictures.clear();
    }
    void TearDown() override {
        // A test that moved the clock by hand may leave the play thread
        // asleep on it; the close would wait for it for ever.
        clock_.setAutoAdvance(true);
        clock_.advance(60000);
        R26_CloseFile(0);
        R26_SetDecCallBack(0, nullptr, 0);  // callbacks outlive a close
        R26_SetIndexThread(1, -2, 0);
        platform::clock::install(nullptr);
    }
    // Opens a fixture to play to its end, every picture handed to onPicture.
    void open(const std::string& name) {
        const auto path = fixture(name);
        ASSERT_TRUE(std::ifstream(path)) << "fixture missing: " << path;
        ASSERT_EQ(R26_OpenFile(0, path.c_str()), 1);
        R26_SetEndlessStream(0, 0);
        R26_SetFileEndMsg(0, win_.handle(), kFileEnd);
        R26_SetDecCallBack(0, onPicture, 1);
        R26_SetPicQuality(0, 0);  // the decoded picture, without the post filter
    }
    void playToEnd(const std::string& name) {
        open(name);
        if (HasFatalFailure()) return;
        ASSERT_EQ(R26_Play(0, win_.handle()), 1);
        ASSERT_TRUE(win_.window().waitFor(kFileEnd, 60000));
    }

    platform::clock::TestClock clock_;
    platform::window::ScopedMemoryWindow win_;
};

}  // namespace

TEST_F(FixturePlay, EveryPictureIsBestMatchedByItsOwnReferenceFrame) {
    struct Case {
        const char* name;
        int width, height;
        double floor;
    } cases[] = {{"cif_pal", 352, 288, 30.0}, {"d1_ntsc", 704, 480, 30.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        playToEnd(std::string(c.name) + ".MPG");
        if (IsSkipped()) return;
        const auto reference = readAll(fixture(std::string(c.name) + ".yuv"));
        const std::size_t lumaBytes = std::size_t(c.width) * std::size_t(c.height);
        const std::size_t frameBytes = lumaBytes * 3 / 2;
        const std::size_t frames = reference.size() / frameBytes;
        std::lock_guard lock(picturesMutex);
        ASSERT_EQ(pictures.size(), frames);
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            std::size_t best = 0;
            double bestPsnr = -1;
            for (std::size_t f = 0; f < frames; ++f) {
                const double p = psnr(pictures[i].luma.data(), reference.data() + f * frameBytes, lumaBytes);
                if (p > bestPsnr) {
                    bestPsnr = p;
                    best = f;
                }
            }
            EXPECT_EQ(best, i);
            EXPECT_GE(bestPsnr, c.floor) << "picture " << i;
        }
        pictures.clear();
        TearDown();
    }
}

TEST_F(FixturePlay, PicturesComeAtTheRecordingsPace) {
    // The clock moves a millisecond at a time, and only while every thread
    // that sleeps on it rests: the caller inside R26_Play (its 100 ms wait)
    // and the play thread, then the play thread alone. Without the index
    // thread no other thread sleeps on it. A clock that jumped by each
    // sleep instead would move by R26_Play's wait wherever the play thread
    // stood when the caller came to it, on a busy machine well into the
    // frames checked here.
    R26_SetIndexThread(0, -2, 0);
    clock_.setAutoAdvance(false);
    std::atomic<int> resting{2};
    std::jthread driver([&](std::stop_token stop) {
        while (!stop.stop_requested())
            if (clock_.waitForSleepers(resting.load(), 50)) clock_.advance(1);
    });
    open("cif_pal.MPG");
    if (HasFatalFailure()) return;
    const bool played = R26_Play(0, win_.handle()) == 1;
    resting = 1;
    const bool ended = played && win_.window().waitFor(kFileEnd, 60000).has_value();
    driver = {};
    ASSERT_TRUE(played);
    ASSERT_TRUE(ended);
    std::lock_guard lock(picturesMutex);
    ASSERT_EQ(pictures.size(), 50u);
    for (std::size_t k = 10; k < pictures.size(); ++k) {
        const auto step = static_cast<std::int64_t>(pictures[k].tick - pictures[k - 1].tick);
        EXPECT_GE(step, 30) << "frame " << k;
        EXPECT_LE(step, 50) << "frame " << k;
    }
    const auto span = static_cast<std::int64_t>(pictures.back().tick - pictures[10].tick);
    EXPECT_NEAR(static_cast<double>(span), 39.0 * 40, 10.0);
}

// The stand-alone decoder on a recording's frames: without the post filter
// the pictures are those of ffmpeg's decode, byte for byte; R26_DecFrame
// (post-filtered) and R26_DecFrameEx with flags 0 agree.
TEST(FixtureDecode, StandAloneDecoderGivesTheReferencePictures) {
    const auto frames = fixture("cif_pal_exact.frames");
    ASSERT_TRUE(std::ifstream(frames)) << "fixture missing: " << frames;
    const auto payloads = recwriter::readFrameList(frames);
    const auto reference = readAll(fixture("cif_pal_exact.yuv"));
    constexpr std::size_t kWidth = 352, kHeight = 288, kLuma = kWidth * kHeight;
    ASSERT_EQ(reference.size(), payloads.size() * kLuma * 3 / 2);

    VideoDecoder* plain = R26_DecInit(kWidth, kHeight);
    VideoDecoder* fast = R26_DecInit(kWidth, kHeight);
    VideoDecoder* packed = R26_DecInitEx(kWidth, kHeight, R26_FORMAT_YUY2);
    ASSERT_TRUE(plain && fast && packed);
    std::vector<std::uint8_t> a(kLuma * 2), b(kLuma * 2), c(kLuma * 2);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const auto& frame = payloads[i];
        std::vector<std::uint8_t> pack = {'0', '0', 'd', 'c', 0, 0, 0, 0, 0, 0, 0, 0};
        for (int k = 0; k < 4; ++k) pack.push_back(static_cast<std::uint8_t>(frame.size() >> (8 * k)));
        pack.insert(pack.end(), frame.begin(), frame.end());

        ASSERT_NE(R26_DecFrame(plain, frame.data(), a.data()), 0u) << "frame " << i;
        ASSERT_NE(R26_DecFrameEx(packed, pack.data(), b.data(), 0), 0u) << "frame " << i;
        ASSERT_NE(R26_DecFrameEx(fast, pack.data(), c.data(), DECODE_FAST), 0u) << "frame " << i;
        EXPECT_EQ(a, b) << "frame " << i;
        const std::uint8_t* want = reference.data() + i * kLuma * 3 / 2;
        std::size_t differ = 0;
        for (std::size_t p = 0; p < kLuma; ++p) differ += c[2 * p] != want[p];
        EXPECT_EQ(differ, 0u) << "frame " << i;
    }
    R26_DecFree(plain);
    R26_DecFree(fast);
    R26_DecFree(packed);
}
