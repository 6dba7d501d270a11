// The video input settings against the simulated DSPs' command log, and the
// audio preview on the virtual sound device, through the exports.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "board_env.h"
#include "manager/dsp_manager.h"
#include "common/library_state.h"
#include "platform/display.h"
#include "platform/sound.h"
#include "platform/window.h"
#include "manager/preview.h"
#include "r4400.h"

namespace {

using namespace std::chrono_literals;
using r44test::Eventually;

class VideoInput : public r44test::BoardEnv {
protected:
    explicit VideoInput(std::chrono::microseconds tick = 250us) : BoardEnv(tick) {}
    void SetUp() override {
        BoardEnv::SetUp();
        r44::SetVideoStandard(2);
    }
    void TearDown() override {
        lockstep_ = 0;  // the library's threads end: the clock runs free again
        R44_DeInitDSPs();
        r44::CDspManager::SetThreads({});
        r44::PreviewSurfaces::SetThreads({});
        BoardEnv::TearDown();
    }
    void start(sim::capture::Knobs k) {
        board(std::move(k));
        r44::CDspManager::SetThreads({false, false});
        ASSERT_EQ(R44_InitDSPs(), board_->dspCount());
        ASSERT_TRUE(Eventually([&] { return board_->grep(" init").size() >= static_cast<std::size_t>(board_->dspCount()); }));
        board_->clearLog();
    }
    static unsigned int Handle(int channel) { return 0xABCD + 4 * static_cast<unsigned int>(channel); }
    bool sent(const std::string& line) {
        return Eventually([&] { return !board_->grep(line).empty(); });
    }
};

// Clip values out of range become (15, 4); R44_ChannelOpen sets them; the
// values are kept for R44_GetVideoPara.
TEST_F(VideoInput, SettingsAndTheirCommands) {
    start(knobs(1));
    EXPECT_EQ(R44_ChannelOpen(1), static_cast<int>(Handle(1)));
    EXPECT_TRUE(sent("dsp0 cmd 01000018 0000000f 00000004"));
    board_->clearLog();
    EXPECT_EQ(R44_SetVideoClip(Handle(1), 25, 7), 0);
    EXPECT_TRUE(sent("dsp0 cmd 01000018 0000000f 00000004"));
    EXPECT_EQ(R44_SetVideoClip(Handle(1), 3, 2), 0);
    EXPECT_TRUE(sent("dsp0 cmd 01000018 00000003 00000002"));
    EXPECT_EQ(R44_SetVideoSharp(Handle(1), 5), 0);
    EXPECT_TRUE(sent("dsp0 cmd 0100001a 00000000"));
    EXPECT_EQ(R44_SetVideoPara(Handle(1), 256, 1, 2, 3), 1);
    EXPECT_EQ(R44_SetVideoPara(Handle(1), 10, 20, 30, 40), 0);
    EXPECT_TRUE(sent("dsp0 cmd 01000011 0000000a 00000014 0000001e 00000028"));
    int standard = 0, b = 0, c = 0, s = 0, h = 0;
    EXPECT_EQ(R44_GetVideoPara(Handle(1), &standard, &b, &c, &s, &h), 0);
    EXPECT_EQ(standard, 2);
    EXPECT_EQ(b + c + s + h, 100);
    EXPECT_EQ(R44_SetVideoNightFilter(Handle(9), 1), 1);  // no such channel
}

// On the second DSP of a D1 pair the video input belongs to the first DSP,
// on its channels 2 and 3; the night filter stays on the channel's own DSP.
TEST_F(VideoInput, D1PartnerRule) {
    start(knobs(2, 0x704));
    EXPECT_EQ(R44_SetVideoPara(Handle(5), 1, 2, 3, 4), 0);  // DSP 1, local channel 1
    EXPECT_TRUE(sent("dsp0 cmd 03000011 00000001 00000002 00000003 00000004"));
    EXPECT_EQ(R44_SetVideoClip(Handle(4), 5, 1), 0);
    EXPECT_TRUE(sent("dsp0 cmd 02000018 00000005 00000001"));
    EXPECT_EQ(R44_SetVideoNightFilter(Handle(5), 1), 0);
    EXPECT_TRUE(sent("dsp1 cmd 0100005b 00000001"));
    // The first DSP's own channels stay its own.
    EXPECT_EQ(R44_SetVideoSharp(Handle(1), 1), 0);
    EXPECT_TRUE(sent("dsp0 cmd 0100001a 00000001"));
    EXPECT_TRUE(board_->grep("dsp1 cmd 03000011").empty());
}

// The overlay and Ex1 exports and the sound level, with their results and
// last errors: before any preview there is no surface to release or
// recreate (both succeed); an Ex1 window the display does not know is a
// display failure (5); a handle naming no channel is 1 with last error 3.
TEST_F(VideoInput, PreviewAndLevelExportsAndTheirErrors) {
    start(knobs(1));
    platform::window::ScopedMemoryWindow window(352, 288);
    const R44Rect whole{0, 0, 352, 288}, empty{10, 10, 10, 40};
    const unsigned int unknownWindow = window.handle() + 1000;
    struct Case {
        const char* name;
        std::function<int()> call;
        int want, error;  // error: the last error after the call (0: untouched)
    };
    const Case cases[] = {
        {"ReleaseOverlay before any preview", [] { return R44_ReleaseOverlay(); }, 0, 0},
        {"RestoreOverlay before any preview", [] { return R44_RestoreOverlay(); }, 0, 0},
        {"Ex1 in an unknown window", [&] { return R44_StartVideoPreviewEx1(Handle(0), unknownWindow, &whole, 0, 0, 0); },
         1, 5},
        {"Ex1 on an empty rectangle",
         [&] { return R44_StartVideoPreviewEx1(Handle(0), window.handle(), &empty, 0, 0, 0); }, 1, 0},
        {"Ex1 in its window", [&] { return R44_StartVideoPreviewEx1(Handle(0), window.handle(), &whole, 0, 0, 0); }, 0,
         0},
        {"UpdateOverlay", [] { return R44_UpdateOverlay(); }, 0, 0},
        {"ReleaseOverlay while a preview runs", [] { return R44_ReleaseOverlay(); }, 1, 0},
        {"RestoreOverlay while a preview runs", [] { return R44_RestoreOverlay(); }, 1, 0},
        {"StopVideoPreview", [] { return R44_StopVideoPreview(Handle(0)); }, 0, 0},
        {"ReleaseOverlay", [] { return R44_ReleaseOverlay(); }, 0, 0},
        {"RestoreOverlay", [] { return R44_RestoreOverlay(); }, 0, 0},
        {"GetSoundLevel while off", [] { return R44_GetSoundLevel(Handle(0)); }, 0, 0},
        {"GetSoundLevel beyond the channels", [] { return R44_GetSoundLevel(Handle(4)); }, 1, 3},
        {"GetSoundLevel below the base", [] { return R44_GetSoundLevel(0xABCC); }, 1, 3},
    };
    for (const Case& c : cases) {
        r44::SetLastError(0);
        EXPECT_EQ(c.call(), c.want) << c.name;
        int dspError = -1, error = -1;
        R44_GetLastErrorNum(0, &dspError, &error);
        EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_TRUE(Eventually([&] {
        for (const auto& l : log_.logMessages())
            if (l.find("Preview rectangle unusable, Channel=1") != std::string::npos) return true;
        return false;
    }));
}

// Pictures the DSP announced and the host did not draw hold their banks, and
// the DSP writes no bank still held: re-placing, stopping and restarting a
// preview give them back, and pictures come again. The copy thread is off,
// so nothing is drawn and the DSP stops once its three banks are held.
TEST_F(VideoInput, PreviewBanksNotDrawnGoBackToTheDsp) {
    r44::PreviewSurfaces::SetThreads({false, false, false});
    start(knobs(1));
    platform::window::ScopedMemoryWindow window(704, 288);
    auto& dsp = board_->dsp(0);
    auto put = [&] { return dsp.previewWindow(1).count; };
    // Within 40 ms a picture: more are well inside two seconds. Two at
    // least: a picture the DSP put just before it took the stop is
    // announced after the start gave the banks back and holds its bank
    // until the copy thread draws it (here never); without the banks given
    // back none would come.
    auto more = [&](std::uint32_t from) { return EventuallyWithin(2000, [&] { return put() >= from + 2; }); };
    const R44Rect left{0, 0, 352, 288}, right{352, 0, 704, 288};
    ASSERT_EQ(R44_StartVideoPreview(Handle(1), window.handle(), &right, 1, 0, 25), 0);
    ASSERT_TRUE(EventuallyWithin(2000, [&] { return put() >= 3; }));
    ASSERT_TRUE(Eventually([&] { return dsp.previewWindow(1).skipped > 0; }));  // waiting for its banks
    EXPECT_EQ(put(), 3u);
    struct Step {
        const char* name;
        std::function<void()> run;
    };
    const Step steps[] = {
        // Channel 0 comes first in the preview memory: channel 1 moves.
        {"re-placed", [&] { ASSERT_EQ(R44_StartVideoPreview(Handle(0), window.handle(), &left, 1, 0, 25), 0); }},
        {"stopped and started", [&] {
             ASSERT_EQ(R44_StopVideoPreview(Handle(1)), 0);
             ASSERT_EQ(R44_StartVideoPreview(Handle(1), window.handle(), &right, 1, 0, 25), 0);
         }},
    };
    for (const Step& step : steps) {
        const std::uint32_t before = put();
        step.run();
        EXPECT_TRUE(more(before)) << step.name << ": " << put() - before << " pictures";
    }
}

// A start after R44_ReleaseOverlay has no surface to show on: it fails with
// last error 5 instead of reporting a preview that shows nothing; after
// R44_RestoreOverlay the start shows pictures in the window.
TEST_F(VideoInput, AStartAfterReleaseOverlayFailsUntilRestored) {
    start(knobs(1));
    platform::window::ScopedMemoryWindow window(352, 288);
    const R44Rect whole{0, 0, 352, 288};
    auto blacken = [&] {
        window.window().framebuffer()->modify([](platform::window::Framebuffer::Pixels& p) {
            std::fill_n(p.data, static_cast<std::size_t>(p.width) * p.height, 0u);
        });
    };
    auto shows = [&] {
        return Eventually([&] {
            auto p = window.window().framebuffer()->composed();
            return (p.pixels[144 * 352 + 100] & 0xFFFFFF) != 0;
        });
    };
    ASSERT_EQ(R44_StartVideoPreview(Handle(0), window.handle(), &whole, 0, 0, 25), 0);
    EXPECT_TRUE(shows());
    ASSERT_EQ(R44_StopVideoPreview(Handle(0)), 0);
    ASSERT_EQ(R44_ReleaseOverlay(), 0);
    r44::SetLastError(0);
    EXPECT_EQ(R44_StartVideoPreview(Handle(0), window.handle(), &whole, 0, 0, 25), 1);
    int dspError = 0, error = 0;
    R44_GetLastErrorNum(0, &dspError, &error);
    EXPECT_EQ(error, 5);
    ASSERT_EQ(R44_RestoreOverlay(), 0);
    blacken();
    ASSERT_EQ(R44_StartVideoPreview(Handle(0), window.handle(), &whole, 0, 0, 25), 0);
    EXPECT_TRUE(shows());
    ASSERT_EQ(R44_StopVideoPreview(Handle(0)), 0);
}

// One level path: whatever the window's size and the DSP's kind, the preview
// shows the camera's levels as the display shows every video-range picture,
// the playback library's decoded ones included: grey 30 as RGB 16 and grey
// 220 as RGB 237, neither stretched to 0 and 255 nor left apart by size.
TEST_F(VideoInput, EveryWindowSizeShowsTheSameLevels) {
    struct Case {
        std::uint32_t type;
        int dsps, width, height;
    };
    const Case cases[] = {{0x352, 1, 352, 288}, {0x352, 1, 400, 300}, {0x352, 1, 704, 576},
                          {0x704, 2, 352, 288}, {0x704, 2, 704, 576}};
    const std::uint32_t dark = platform::display::yuvToRgb(30, 128, 128);
    const std::uint32_t light = platform::display::yuvToRgb(220, 128, 128);
    ASSERT_EQ(dark, 0x101010u);
    ASSERT_EQ(light, 0xEDEDEDu);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        auto k = knobs(c.dsps, c.type);
        // The camera: grey 30 on the left half, grey 220 on the right.
        k.previewSource.assign(720 * 576 * 2, 128);
        for (int r = 0; r < 576; ++r)
            for (int x = 0; x < 720; ++x) k.previewSource[static_cast<std::size_t>(r) * 720 + x] = x < 360 ? 30 : 220;
        start(k);
        platform::window::ScopedMemoryWindow window(c.width, c.height);
        const R44Rect whole{0, 0, c.width, c.height};
        ASSERT_EQ(R44_StartVideoPreview(Handle(0), window.handle(), &whole, 0, 0, 25), 0);
        auto at = [&](int x) {
            auto p = window.window().framebuffer()->composed();
            return p.pixels[static_cast<std::size_t>(c.height / 2) * p.width + x] & 0xFFFFFF;
        };
        EXPECT_TRUE(Eventually([&] { return at(c.width / 4) == dark && at(3 * c.width / 4) == light; }))
            << std::hex << at(c.width / 4) << " " << at(3 * c.width / 4);
        ASSERT_EQ(R44_StopVideoPreview(Handle(0)), 0);
        R44_DeInitDSPs();
        platform::devices::unregisterProvider(board_);
        board_.reset();
    }
}

// The camera's picture through the DSP's video decoder: a flat camera (Y 100,
// U 160, V 128) shown in a full window, read back as R44_GetOriginalImageEx
// takes it from the preview; each setting of R44_SetVideoPara moves the
// means as a decoder chip moves them at BT.601 levels (128 leaves the
// picture alone; brightness adds b - 128 to the luma, contrast scales it
// above black by c / 128, saturation scales the chroma by s / 128, hue
// turns it by (h - 128) x 180 / 128 degrees from U towards V).
TEST_F(VideoInput, VideoParametersMoveThePreviewsLumaAndChroma) {
    auto k = knobs(1);
    k.previewSource.assign(720 * 576, 100);
    k.previewSource.resize(720 * 576 + 360 * 576, 160);
    k.previewSource.resize(720 * 576 * 2, 128);
    start(k);
    platform::window::ScopedMemoryWindow window(704, 576);
    const R44Rect whole{0, 0, 704, 576};
    ASSERT_EQ(R44_StartVideoPreview(Handle(0), window.handle(), &whole, 0, 0, 25), 0);
    std::vector<unsigned char> picture(1408 * 576);
    // The means of Y, U and V of the preview's picture.
    auto means = [&] {
        int size = 0;
        std::array<int, 3> m{-1, -1, -1};
        if (R44_GetOriginalImageEx(Handle(0), picture.data(), &size, 1) != 0 || size != 1408 * 576) return m;
        std::array<std::uint64_t, 3> sum{};
        for (std::size_t i = 0; i < picture.size(); i += 4) {
            sum[0] += picture[i + 1] + picture[i + 3];
            sum[1] += picture[i];
            sum[2] += picture[i + 2];
        }
        const std::uint64_t pairs = picture.size() / 4;
        return std::array<int, 3>{static_cast<int>((sum[0] + pairs) / (2 * pairs)),
                                  static_cast<int>((sum[1] + pairs / 2) / pairs),
                                  static_cast<int>((sum[2] + pairs / 2) / pairs)};
    };
    struct Case {
        int brightness, contrast, saturation, hue;
        std::array<int, 3> want;  // Y, U, V
    };
    const Case cases[] = {
        {-1, 0, 0, 0, {100, 160, 128}},      // nothing set: the camera as it is
        {128, 128, 128, 128, {100, 160, 128}},
        {178, 128, 128, 128, {150, 160, 128}},
        {10, 128, 128, 128, {16, 160, 128}},  // held at black
        {128, 64, 128, 128, {58, 160, 128}},
        {128, 255, 128, 128, {183, 160, 128}},
        {128, 128, 64, 128, {100, 144, 128}},
        {128, 128, 0, 128, {100, 128, 128}},
        {128, 128, 128, 192, {100, 128, 160}},  // a quarter turn from U to V
        {128, 128, 128, 64, {100, 128, 96}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.brightness) + " " + std::to_string(c.contrast) + " " +
                     std::to_string(c.saturation) + " " + std::to_string(c.hue));
        if (c.brightness >= 0) ASSERT_EQ(R44_SetVideoPara(Handle(0), c.brightness, c.contrast, c.saturation, c.hue), 0);
        std::array<int, 3> got{};
        EXPECT_TRUE(Eventually([&] { return (got = means()) == c.want; }))
            << got[0] << " " << got[1] << " " << got[2];
    }
    ASSERT_EQ(R44_StopVideoPreview(Handle(0)), 0);
}

// The camera moves at the channel's frame rate: three frames (luma 50, 100,
// 150) at 5 frames a second come round in the preview, one picture a frame
// period; the built-in pattern moves too.
TEST_F(VideoInput, ThePreviewShowsAMovingCameraAtItsFrameRate) {
    auto k = knobs(1);
    for (int y : {50, 100, 150}) {
        k.previewSource.insert(k.previewSource.end(), 720 * 576, static_cast<std::uint8_t>(y));
        k.previewSource.insert(k.previewSource.end(), 720 * 576, 128);
    }
    k.streams[0].framesPerSecond = 5;
    start(k);
    platform::window::ScopedMemoryWindow window(704, 576);
    const R44Rect whole{0, 0, 704, 576};
    ASSERT_EQ(R44_StartVideoPreview(Handle(0), window.handle(), &whole, 0, 0, 25), 0);
    std::vector<unsigned char> picture(1408 * 576);
    std::set<int> seen;
    EXPECT_TRUE(Eventually([&] {
        int size = 0;
        if (R44_GetOriginalImageEx(Handle(0), picture.data(), &size, 1) == 0) seen.insert(picture[1408 * 300 + 1]);
        return seen.count(50) && seen.count(100) && seen.count(150);
    }));
    // Pictures come a frame period (200 ms) apart: at most 21 in 4 s.
    auto& dsp = board_->dsp(0);
    const std::uint32_t from = dsp.previewWindow(0).count, at = clock_.tickCount();
    ASSERT_TRUE(Eventually([&] { return clock_.tickCount() - at >= 4000; }));
    const std::uint32_t put = dsp.previewWindow(0).count - from;
    EXPECT_LE(put, 21u);
    EXPECT_GE(put, 1u);
    ASSERT_EQ(R44_StopVideoPreview(Handle(0)), 0);
    R44_DeInitDSPs();
    platform::devices::unregisterProvider(board_);
    board_.reset();
    // The pattern of a board without a camera moves as well.
    start(knobs(1));
    ASSERT_EQ(R44_StartVideoPreview(Handle(0), window.handle(), &whole, 0, 0, 25), 0);
    std::set<std::vector<unsigned char>> pictures;
    EXPECT_TRUE(Eventually([&] {
        int size = 0;
        if (R44_GetOriginalImageEx(Handle(0), picture.data(), &size, 1) == 0) pictures.insert(picture);
        return pictures.size() >= 3;
    }));
    ASSERT_EQ(R44_StopVideoPreview(Handle(0)), 0);
}

class AudioPreview : public VideoInput {
protected:
    // The sound device plays on the test clock; the clock runs at half real
    // speed so that the audio thread keeps up with it on a loaded machine, as
    // a real one keeps up with real time. A test that must never find it
    // behind runs the clock in lockstep.
    AudioPreview() : VideoInput(2ms) {}
    platform::sound::VirtualSound sound_;
};

// The DSP's sound (a ramp: sample n is n) plays in order without a gap or
// a repeat, behind the newest sample by about 1,536 bytes; a DSP that stops
// sending is not heard again round the buffer's loop. The device plays on
// the clock, which moves only while every thread on it rests, so that each
// block the DSP sends reaches the sound buffer, and the played part of the
// buffer is silenced, as promptly in test time as an unloaded machine does
// it in real time.
TEST_F(AudioPreview, PlaysInOrderBehindTheDspAndRepeatsNothing) {
    start(knobs(1));
    EXPECT_EQ(R44_GetSoundLevel(Handle(0)), 0);
    ASSERT_EQ(R44_SetAudioPreviewVolume(Handle(0), 100), 0);  // 0 dB: the samples as sent
    paused_ = true;
    ASSERT_EQ(R44_SetAudioPreview(Handle(0), 1), 0);
    // The DSP's program and receive threads, the preview's copy, refresh and
    // watch threads, the stream threads of the DSP's four channels and the
    // audio thread.
    lockstep_ = 10;
    paused_ = false;
    EXPECT_TRUE(sent("dsp0 audio preview start ch0"));
    ASSERT_TRUE(Eventually([&] { return board_->dsp(0).audioBlocks() >= 12; }, 30s));
    paused_ = true;
    const auto played = sound_.pcmPlayed(0);
    const std::uint64_t blocks = board_->dsp(0).audioBlocks();
    paused_ = false;
    std::size_t first = 0;
    while (first < played.size() && played[first] == 0) ++first;
    ASSERT_LT(first, played.size());
    std::size_t breaks = 0;
    for (std::size_t i = first + 1; i < played.size(); ++i)
        breaks += static_cast<std::uint16_t>(played[i]) != static_cast<std::uint16_t>(played[i - 1] + 1);
    std::string where;
    for (std::size_t i = first + 1, n = 0; i < played.size() && n < 12; ++i)
        if (static_cast<std::uint16_t>(played[i]) != static_cast<std::uint16_t>(played[i - 1] + 1)) {
            where += " " + std::to_string(i - first) + ":" + std::to_string(played[i - 1]) + "->" + std::to_string(played[i]);
            ++n;
        }
    EXPECT_EQ(breaks, 0u) << "from " << played[first] << ", " << played.size() - first << " samples;" << where;
    // Sent: blocks x 1,024 samples; the newest played lies about 768
    // samples (1,536 bytes) behind what the host was given.
    const long newest = static_cast<std::uint16_t>(played.back());
    const long behind = static_cast<long>(blocks) * 1024 - 1 - newest;
    EXPECT_GE(behind, 512);
    EXPECT_LE(behind, 768 + 1024 + 256);

    {
        std::lock_guard k(board_->knobMutex);
        board_->knobs().audioStopped = true;
    }
    const std::size_t before = sound_.pcmPlayed(0).size();
    ASSERT_TRUE(Eventually([&] { return sound_.pcmPlayed(0).size() > before + 6000; }, 30s));
    const auto after = sound_.pcmPlayed(0);
    std::vector<bool> seen(65536, false);
    std::size_t repeats = 0;
    for (std::size_t i = first; i < after.size(); ++i) {
        if (after[i] == 0) continue;
        const auto v = static_cast<std::uint16_t>(after[i]);
        repeats += seen[v];
        seen[v] = true;
    }
    EXPECT_EQ(repeats, 0u);
    EXPECT_EQ(after.back(), 0);
}

// Volumes 100, 50 and 2 on a constant sound; the level of the newest
// sample; one channel at a time.
TEST_F(AudioPreview, VolumeLevelAndOneChannelAtATime) {
    auto k = knobs(1);
    for (int i = 0; i < 1024; ++i) {
        k.audioSource.push_back(static_cast<std::uint8_t>(4000 & 0xFF));
        k.audioSource.push_back(static_cast<std::uint8_t>(4000 >> 8));
    }
    start(k);
    ASSERT_EQ(R44_SetAudioPreview(Handle(0), 1), 0);
    auto lastPlayed = [&](std::int16_t want) {
        return Eventually([&] {
            const auto p = sound_.pcmPlayed(0);
            return p.size() > 64 && std::all_of(p.end() - 64, p.end(), [&](std::int16_t s) { return s == want; });
        }, 30s);
    };
    EXPECT_TRUE(lastPlayed(static_cast<std::int16_t>(std::lround(4000 * std::pow(10.0, -5.0 / 20)))));  // 50: -5 dB
    EXPECT_EQ(R44_GetSoundLevel(Handle(0)), 40);
    EXPECT_EQ(R44_SetAudioPreviewVolume(Handle(0), 100), 0);
    EXPECT_TRUE(lastPlayed(4000));
    EXPECT_EQ(R44_SetAudioPreviewVolume(Handle(0), 2), 0);
    EXPECT_TRUE(lastPlayed(0));
    // Another channel on: this one goes off.
    ASSERT_EQ(R44_SetAudioPreview(Handle(2), 1), 0);
    EXPECT_TRUE(sent("dsp0 audio preview stop ch0"));
    EXPECT_TRUE(sent("dsp0 audio preview start ch2"));
    EXPECT_EQ(R44_GetSoundLevel(Handle(0)), 0);
    // On again for the channel already playing: it stops and starts again.
    const auto starts = board_->grep("audio preview start ch2").size();
    const auto stops = board_->grep("audio preview stop ch2").size();
    ASSERT_EQ(R44_SetAudioPreview(Handle(2), 1), 0);
    EXPECT_TRUE(Eventually([&] {
        return board_->grep("audio preview stop ch2").size() == stops + 1 &&
               board_->grep("audio preview start ch2").size() == starts + 1;
    }));
    EXPECT_EQ(R44_SetAudioPreview(Handle(2), 0), 0);
    EXPECT_TRUE(sent("dsp0 audio preview stop ch2"));
}

// The level is the sample at the last written position: the first of the
// block before the newest (each block here starts with 3000, then 6000s).
TEST_F(AudioPreview, TheLevelIsTheSampleAtTheLastWrittenPosition) {
    auto k = knobs(1);
    for (int i = 0; i < 1024; ++i) {
        const int v = i == 0 ? 3000 : 6000;
        k.audioSource.push_back(static_cast<std::uint8_t>(v & 0xFF));
        k.audioSource.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    start(k);
    ASSERT_EQ(R44_SetAudioPreview(Handle(0), 1), 0);
    EXPECT_TRUE(Eventually([] { return R44_GetSoundLevel(Handle(0)) != 0; }, 30s));
    EXPECT_EQ(R44_GetSoundLevel(Handle(0)), 30);
    EXPECT_EQ(R44_SetAudioPreview(Handle(0), 0), 0);
}

// The level follows what plays: once the sound of a DSP that stopped sending
// has played out, the silence reads 0 within the level's own update time (a
// block of 128 ms); sound that comes again reads again.
TEST_F(AudioPreview, TheLevelOfSilenceIsZero) {
    auto k = knobs(1);
    for (int i = 0; i < 1024; ++i) {
        k.audioSource.push_back(static_cast<std::uint8_t>(6000 & 0xFF));
        k.audioSource.push_back(static_cast<std::uint8_t>(6000 >> 8));
    }
    start(k);
    paused_ = true;
    ASSERT_EQ(R44_SetAudioPreview(Handle(0), 1), 0);
    lockstep_ = 10;  // the threads of PlaysInOrderBehindTheDspAndRepeatsNothing
    paused_ = false;
    ASSERT_TRUE(Eventually([] { return R44_GetSoundLevel(Handle(0)) == 60; }, 30s));
    auto stopped = [&](bool on) {
        std::lock_guard lock(board_->knobMutex);
        board_->knobs().audioStopped = on;
    };
    stopped(true);
    // What the buffer still holds plays on; then silence plays, and the
    // level follows it within the level's own update time.
    ASSERT_TRUE(Eventually([&] {
        const auto played = sound_.pcmPlayed(0);
        return !played.empty() && played.back() == 0;
    }, 30s));
    // Within the level's own update time (a block, 128 ms) on an idle
    // machine; a sanitizer build on a busy one leaves the audio thread
    // behind the clock, so the bound here is a second.
    EXPECT_TRUE(EventuallyWithin(1000, [] { return R44_GetSoundLevel(Handle(0)) == 0; }));
    stopped(false);
    EXPECT_TRUE(EventuallyWithin(2 * 128, [] { return R44_GetSoundLevel(Handle(0)) == 60; }));
    EXPECT_EQ(R44_SetAudioPreview(Handle(0), 0), 0);
}

// Callers on four threads turn the sound of four channels (one per DSP) on
// at once, round after round: each round ends with one channel playing,
// the others started and stopped again.
TEST_F(AudioPreview, OneChannelAtATimeUnderConcurrentCallers) {
    start(knobs(4));
    const int channels[] = {0, 4, 8, 12};
    // (DSP, channel) pairs whose last audio command in the log is a start.
    auto playing = [&] {
        std::map<std::string, bool> on;
        std::size_t starts = 0;
        for (const auto& line : board_->grep("audio preview ")) {
            const bool start = line.find("audio preview start ") != std::string::npos;
            const auto at = line.find("dsp");
            const std::string who = line.substr(at, line.find(' ', at) - at) + line.substr(line.rfind(' '));
            on[who] = start;
            starts += start;
        }
        int n = 0;
        for (const auto& [who, o] : on) n += o;
        return std::pair<std::size_t, int>{starts, n};
    };
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        for (int c : channels) ASSERT_EQ(R44_SetAudioPreview(Handle(c), 0), 0);
        board_->clearLog();
        std::atomic<int> ready{0};
        std::vector<std::thread> callers;
        std::atomic<int> failures{0};
        for (int c : channels)
            callers.emplace_back([&, c] {
                ++ready;
                while (ready < 4) std::this_thread::yield();
                failures += R44_SetAudioPreview(Handle(c), 1);
            });
        for (auto& t : callers) t.join();
        EXPECT_EQ(failures, 0);
        // Every start reaches the log; the stops that follow leave one on.
        EXPECT_TRUE(Eventually([&] { return playing() == std::pair<std::size_t, int>{4, 1}; }))
            << playing().first << " starts, " << playing().second << " playing";
        int levelsOff = 0;
        for (int c : channels) levelsOff += R44_GetSoundLevel(Handle(c)) == 0;
        EXPECT_GE(levelsOff, 3);
    }
}

}  // namespace
