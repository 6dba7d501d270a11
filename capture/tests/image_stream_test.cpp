// The image stream against the simulated board: the DSP's slot pictures are
// copied into the application's buffer and announced once each, the slot
// words are acknowledged, and a callback that shuts the library down does
// not wait for itself.
#include "board_env.h"
#include "helpers.h"
#include "manager/image_stream.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "r4400.h"
#include "sim_capture.h"
#include "channel/stream_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

namespace sim = sim::capture;
using namespace std::chrono_literals;
using r44test::Eventually;

constexpr std::size_t kPicture = 352 * 576;  // PAL lines

struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> channel{-1};
};

class ImageStream : public r44test::BoardEnv {
protected:
    ImageStream() : BoardEnv(1ms) {}
    void TearDown() override {
        R44_DeInitDSPs();
        // The registrations outlive the library: none is left for the next test.
        R44_RegisterImageStreamCallback(nullptr, nullptr);
        R44_RegisterStreamReadCallback(nullptr, nullptr);
        R44_RegisterMessageNotifyHandle(0, 0);
        BoardEnv::TearDown();
    }
    void start(int dsps) {
        sim::Knobs k = knobs(dsps);
        // Room for the second preview area and all sixteen slots behind it.
        k.previewMemoryBytes = 8 << 20;
        board(std::move(k));
        ASSERT_EQ(R44_InitDSPs(), dsps);
    }
    static unsigned int Handle(int channel) { return 0xABCD + 4 * static_cast<unsigned int>(channel); }
    static r44test::Bytes Picture(std::uint8_t seed) {
        r44test::Bytes p(kPicture);
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7 / 3);
        return p;
    }

};

// Slots per DSP by DSP count; each picture lands in the buffer once, on the
// channel's global number, and the DSP's slot words are acknowledged.
TEST_F(ImageStream, PicturesReachTheBufferOncePerSignal) {
    struct Case {
        int dsps, channel, dsp;
        std::uint32_t slots;
    };
    const Case cases[] = {{1, 2, 0, 8}, {4, 13, 3, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dsps);
        start(c.dsps);
        Seen seen;
        R44_RegisterImageStreamCallback(
            [](int channel, void* user) {
                auto* s = static_cast<Seen*>(user);
                s->channel = channel;
                ++s->calls;
            },
            &seen);
        r44test::Bytes buffer(kPicture, 0);
        ASSERT_EQ(R44_SetImageStream(Handle(c.channel), 1, 5, 0, 0, buffer.data()), 0);
        sim::Dsp& dsp = board_->dsp(c.dsp);
        ASSERT_TRUE(Eventually([&] { return dsp.imageStream().active; }));
        EXPECT_EQ(dsp.imageStream().slots, c.slots);
        EXPECT_EQ(dsp.imageStream().rate, 5u);
        EXPECT_EQ(dsp.imageStream().channel, c.channel % 4);
        for (int n = 1; n <= static_cast<int>(c.slots) + 2; ++n) {
            const auto picture = Picture(static_cast<std::uint8_t>(n));
            ASSERT_TRUE(dsp.putImage(picture));
            ASSERT_TRUE(Eventually([&] { return seen.calls >= n; }));
            // Time-outs of the thread's wait between signals bring no repeat.
            clock_.advance(200);
            EXPECT_EQ(seen.calls, n);
            EXPECT_EQ(seen.channel, c.channel);
            EXPECT_TRUE(buffer == picture);
            const std::uint32_t slot = static_cast<std::uint32_t>(n) % c.slots;
            EXPECT_TRUE(Eventually([&] { return dsp.word(0x3EA0 + 4 * slot) == 0; }));
        }
        ASSERT_EQ(R44_SetImageStream(Handle(c.channel), 0, 0, 0, 0, nullptr), 0);
        EXPECT_TRUE(Eventually([&] { return !dsp.imageStream().active; }));
        EXPECT_FALSE(board_->grep("image stream stop ch" + std::to_string(c.channel % 4)).empty());
        R44_RegisterImageStreamCallback(nullptr, nullptr);
        R44_DeInitDSPs();
        platform::devices::unregisterProvider(board_);
        board_.reset();
    }
}

// The three registrations are taken before R44_InitDSPs (0) and kept across
// R44_DeInitDSPs and a new start: a picture after the restart reaches the
// callback registered before the first start.
TEST_F(ImageStream, RegistrationsComeBeforeTheStartAndSurviveARestart) {
    Seen seen;
    int streamUser = 0;
    const R44StreamReadCallback streamProc = [](int, void*) {};
    struct Case {
        const char* name;
        int got;
    };
    const Case registered[] = {
        {"RegisterImageStreamCallback",
         R44_RegisterImageStreamCallback([](int channel, void* user) {
             auto* s = static_cast<Seen*>(user);
             s->channel = channel;
             ++s->calls;
         }, &seen)},
        {"RegisterStreamReadCallback", R44_RegisterStreamReadCallback(streamProc, &streamUser)},
        {"RegisterMessageNotifyHandle", R44_RegisterMessageNotifyHandle(0x1234, 0x4F0)},
    };
    for (const auto& c : registered) EXPECT_EQ(c.got, 0) << c.name;
    start(1);
    ASSERT_EQ(R44_DeInitDSPs(), 1);
    ASSERT_EQ(R44_InitDSPs(), 1);
    const r44::StreamNotification n = r44::CurrentStreamNotification();
    EXPECT_EQ(n.proc, streamProc);
    EXPECT_EQ(n.user, &streamUser);
    EXPECT_EQ(n.window, 0x1234u);
    EXPECT_EQ(n.message, 0x4F0u);
    r44test::Bytes buffer(kPicture, 0);
    ASSERT_EQ(R44_SetImageStream(Handle(1), 1, 5, 0, 0, buffer.data()), 0);
    ASSERT_TRUE(Eventually([&] { return board_->dsp(0).imageStream().active; }));
    const auto picture = Picture(4);
    ASSERT_TRUE(board_->dsp(0).putImage(picture));
    ASSERT_TRUE(Eventually([&] { return seen.calls == 1; }));
    EXPECT_EQ(seen.channel, 1);
    EXPECT_TRUE(buffer == picture);
}

TEST_F(ImageStream, UnknownChannelFails) {
    start(1);
    r44test::Bytes buffer(kPicture);
    EXPECT_EQ(R44_SetImageStream(Handle(9), 1, 5, 0, 0, buffer.data()), 1);
    EXPECT_EQ(R44_SetImageStream(0x1234, 1, 5, 0, 0, buffer.data()), 1);
}

// A callback that shuts the library down returns, and the thread it ran on
// ends without touching the freed DSP (the sanitizer builds watch this).
TEST_F(ImageStream, CallbackMayShutDown) {
    start(1);
    Seen seen;
    R44_RegisterImageStreamCallback(
        [](int, void* user) {
            auto* s = static_cast<Seen*>(user);
            R44_DeInitDSPs();
            ++s->calls;
        },
        &seen);
    r44test::Bytes buffer(kPicture);
    ASSERT_EQ(R44_SetImageStream(Handle(0), 1, 1, 0, 0, buffer.data()), 0);
    ASSERT_TRUE(Eventually([&] { return board_->dsp(0).imageStream().active; }));
    ASSERT_TRUE(board_->dsp(0).putImage(Picture(3)));
    ASSERT_TRUE(Eventually([&] { return seen.calls == 1; }));
    // The count rises only after the shut-down returned inside the callback.
    EXPECT_EQ(R44_SetImageStream(Handle(0), 1, 1, 0, 0, buffer.data()), 1);
}

// A callback that resets the DSP returns (its thread is neither joined nor
// freed under it); the replay starts the image stream again into the same
// buffer, and the next picture reaches it.
TEST_F(ImageStream, CallbackMayResetAndTheStreamGoesOn) {
    start(1);
    struct Ctx {
        std::atomic<int> calls{0};
        std::atomic<int> resetResult{-1};
    } ctx;
    R44_RegisterImageStreamCallback(
        [](int, void* user) {
            auto* c = static_cast<Ctx*>(user);
            if (c->calls == 0) c->resetResult = R44_ResetDSP(Handle(0));
            ++c->calls;
        },
        &ctx);
    r44test::Bytes buffer(kPicture, 0);
    ASSERT_EQ(R44_SetImageStream(Handle(0), 1, 3, 0, 0, buffer.data()), 0);
    ASSERT_TRUE(Eventually([&] { return board_->dsp(0).imageStream().active; }));
    ASSERT_TRUE(board_->dsp(0).putImage(Picture(3)));
    ASSERT_TRUE(Eventually([&] { return ctx.calls == 1; }));
    EXPECT_EQ(ctx.resetResult, 0);
    ASSERT_TRUE(Eventually([&] {
        for (const auto& line : log_.logMessages())
            if (line.find("Reset Dsp End") != std::string::npos) return true;
        return false;
    }));
    ASSERT_TRUE(Eventually([&] { return board_->dsp(0).imageStream().active; }));
    EXPECT_EQ(board_->dsp(0).imageStream().rate, 3u);
    const auto picture = Picture(9);
    ASSERT_TRUE(board_->dsp(0).putImage(picture));
    ASSERT_TRUE(Eventually([&] { return ctx.calls == 2; }));
    EXPECT_TRUE(buffer == picture);
}

}  // namespace
