// Sound output of a playing port on the virtual sound device: A-law goes to
// the wave output unchanged and in order; G.729 is decoded into the PCM
// buffer; sound follows play, pause and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "platform/sound.h"
#include "platform/window.h"
#include "r26dec.h"
#include "recording.h"
#include "speech_decoder.h"

namespace {

constexpr std::uint32_t kFileEnd = 0x502;

// A byte sequence in which every run of 8 bytes occurs once.
std::vector<std::uint8_t> patternBytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::uint32_t x = 12345;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}

// G.729 speech packets: type 10 and 10 bytes of pattern each.
std::vector<std::uint8_t> speechPackets(std::size_t count) {
    auto sound = patternBytes(count * 11);
    for (std::size_t i = 0; i < sound.size(); i += 11) sound[i] = 10;
    return sound;
}

// A recording with perPack of the packets after each of its frames.
recwriter::Writer g729Recording(const std::vector<std::uint8_t>& sound, std::uint32_t frames, std::uint32_t perPack) {
    recwriter::FileHeadSpec head;
    head.audioType = AUDIO_G729_PACKET;
    recwriter::Writer w(head);
    for (std::uint32_t i = 0; i < frames; ++i) {
        w.videoPack(i, recwriter::greyFrame(i % 25 == 0, 64, 100));
        w.soundPack(std::span(sound).subspan(std::size_t{i} * perPack * 11, perPack * 11));
    }
    return w;
}

// The packets from byte `first` on, decoded by a decoder of the test's own.
std::vector<std::int16_t> referenceDecode(const std::vector<std::uint8_t>& sound, std::size_t first) {
    const int packets = static_cast<int>((sound.size() - first) / 11);
    std::vector<std::int16_t> decoded(std::size_t(packets) * 80);
    auto* reference = r26::SpeechDecoder::Make(r26::SpeechDecoder::Build::Packet);
    reference->Decode(sound.data() + first, decoded.data(), packets);
    r26::SpeechDecoder::Free(reference);
    return decoded;
}

class Sound : public ::testing::Test {
protected:
    void SetUp() override {
        clock_.setAutoAdvance(true);
        platform::clock::install(&clock_);
    }
    void TearDown() override {
        R26_CloseFile(0);
        platform::clock::install(nullptr);
    }
    // Plays a recording with one sound pack of `bytes` after every frame.
    void playWithSound(std::uint32_t audioType, const std::vector<std::uint8_t>& sound, std::uint32_t bytes,
                       std::uint32_t frames) {
        recwriter::FileHeadSpec head;
        head.audioType = audioType;
        recwriter::Writer w(head);
        for (std::uint32_t i = 0; i < frames; ++i) {
            w.videoPack(i, recwriter::greyFrame(i % 25 == 0, 64, 100));
            w.soundPack(std::span(sound).subspan(std::size_t{i} * bytes, bytes));
        }
        const auto path = testrec::save(w, dir_, "s.mpg");
        ASSERT_EQ(R26_OpenFile(0, path.c_str()), 1);
        R26_SetEndlessStream(0, 0);
        R26_SetFileEndMsg(0, win_.handle(), kFileEnd);
        EXPECT_EQ(R26_OpenSound(0), 0);  // not playing yet
        ASSERT_EQ(R26_Play(0, win_.handle()), 1);
        EXPECT_EQ(R26_GetAudioType(0), audioType == AUDIO_G729_FRAME ? 1u : audioType);
        ASSERT_EQ(R26_OpenSound(0), 1);
        EXPECT_EQ(R26_OpenSound(0), 1);  // already on
        ASSERT_TRUE(win_.window().waitFor(kFileEnd, 30000));
    }

    platform::sound::VirtualSound device_;
    platform::clock::TestClock clock_;
    platform::window::ScopedMemoryWindow win_;
    testrec::TempDir dir_;
};

}  // namespace

TEST_F(Sound, AlawReachesTheWaveOutputUnchangedAndInOrder) {
    const std::uint32_t frames = 250, bytes = 320;
    const auto sound = patternBytes(std::size_t{frames} * bytes);
    playWithSound(AUDIO_G711_ALAW, sound, bytes, frames);
    R26_SetVolume(0, 0x8000);
    EXPECT_EQ(R26_GetVolume(0), 0x8000u);
    ASSERT_EQ(device_.waveCount(), 1u);
    // The device plays the blocks queued by the end of the file as the
    // clock goes on; the test moves the clock itself rather than count on
    // the sound thread's sleeps to move it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (device_.wavePlayed(0).size() < 4000 && std::chrono::steady_clock::now() < deadline) {
        clock_.advance(40);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto played = device_.wavePlayed(0);
    ASSERT_GE(played.size(), 4000u);  // most of the 10 s of sound
    auto at = std::search(sound.begin(), sound.end(), played.begin(), played.begin() + 8);
    ASSERT_NE(at, sound.end());
    ASSERT_LE(static_cast<std::size_t>(sound.end() - at), sound.size());
    const auto offset = static_cast<std::size_t>(at - sound.begin());
    ASSERT_LE(offset + played.size(), sound.size());
    EXPECT_TRUE(std::equal(played.begin(), played.end(), sound.begin() + static_cast<std::ptrdiff_t>(offset)));
    R26_CloseSound(0);
    EXPECT_EQ(R26_GetVolume(0), 0u);
}

TEST_F(Sound, G729PacketsAreDecodedIntoThePcmBuffer) {
    // Speech packets (type 10 and 10 bytes of pattern), pushed as a stream
    // once sound is on, so that the port decodes them from the first one.
    const std::uint32_t frames = 200, perPack = 4;
    const auto sound = speechPackets(std::size_t{frames} * perPack);
    const auto w = g729Recording(sound, frames, perPack);
    ASSERT_EQ(R26_SetStreamOpenMode(0, STREAM_FILE), 1);
    ASSERT_EQ(R26_OpenStream(0, w.bytes().data(), 64, 0), 1);
    ASSERT_EQ(R26_Play(0, win_.handle()), 1);
    ASSERT_EQ(R26_OpenSound(0), 1);
    ASSERT_EQ(R26_InputData(0, w.bytes().data() + 64, static_cast<std::uint32_t>(w.bytes().size() - 64), 0), 1);
    // Wait until the output has played a good part of the 8 s of speech.
    // Looked at once a millisecond: a loop that copied what was played as
    // fast as it could kept the device's lock from the sound thread, and on
    // a loaded machine the wait took minutes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((device_.pcmCount() == 0 || device_.pcmPlayed(0).size() < 80u * 300) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(device_.pcmCount(), 1u);
    const auto played = device_.pcmPlayed(0);
    ASSERT_GE(played.size(), 80u * 300);

    // Sound packs that arrive before the first picture is decoded are
    // dropped, so the port's decoder starts at the sound pack of one of the
    // first frames; decoded from there by a decoder of its own, the packets
    // give what the device played. The writer keeps at most the prebuffer's
    // worth ahead of the device and restarts the device behind itself when
    // it runs dry, so frames may be passed over or played twice when the
    // test clock jumps; what is played are whole decoded frames.
    std::size_t found = 0, audible = 0;
    for (std::uint32_t pack = 0; pack < 10 && found == 0; ++pack) {
        const auto decoded = referenceDecode(sound, std::size_t{pack} * perPack * 11);
        if (!std::equal(played.begin(), played.begin() + 40, decoded.begin())) continue;
        for (std::size_t f = 0; f + 80 <= decoded.size(); f += 80) {
            const auto frame = decoded.begin() + static_cast<std::ptrdiff_t>(f);
            if (std::none_of(frame, frame + 80, [](std::int16_t v) { return std::abs(v) > 200; })) continue;
            ++audible;
            auto at = std::search(played.begin(), played.end(), frame, frame + 80);
            if (at == played.end()) continue;
            ++found;
        }
    }
    EXPECT_GE(found, 10u) << "of " << audible;
    EXPECT_EQ(R26_CloseStream(0), 1);
}

TEST_F(Sound, AStepBackBeforeAStopLeavesTheNextPlayAudible) {
    const std::uint32_t frames = 250, bytes = 320;
    const auto sound = patternBytes(std::size_t{frames} * bytes);
    playWithSound(AUDIO_G711_ALAW, sound, bytes, frames);
    ASSERT_EQ(R26_Pause(0), 1);
    ASSERT_EQ(R26_SetCurrentFrameNum(0, 60), 1);
    ASSERT_EQ(R26_OneByOneBack(0), 1);
    ASSERT_EQ(R26_Stop(0), 1);

    ASSERT_EQ(R26_Play(0, win_.handle()), 1);
    ASSERT_EQ(R26_OpenSound(0), 1);
    ASSERT_EQ(device_.waveCount(), 2u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (device_.wavePlayed(1).size() < 2000 && std::chrono::steady_clock::now() < deadline) {
        clock_.advance(40);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(device_.wavePlayed(1).size(), 2000u);
}

TEST_F(Sound, G729PlaysWithoutGapOrRepeatWhileTheFileFeedsIt) {
    // The clock moves a tick at a time, and only once the play and sound
    // threads both rest: the threads keep the pace they would keep on a
    // machine that is never late.
    clock_.setAutoAdvance(false);
    R26_SetIndexThread(0, -2, 0);
    struct IndexBack {
        ~IndexBack() { R26_SetIndexThread(1, -2, 0); }
    } indexBack;
    const std::uint32_t frames = 200, perPack = 4;
    const auto sound = speechPackets(std::size_t{frames} * perPack);
    ASSERT_EQ(R26_OpenFile(0, testrec::save(g729Recording(sound, frames, perPack), dir_, "g.mpg").c_str()), 1);
    std::atomic<int32_t> played{-1};
    std::thread caller([&] { played = R26_Play(0, win_.handle()); });
    while (played < 0) {
        ASSERT_TRUE(clock_.waitForSleepers(1));
        clock_.advance(1);
    }
    caller.join();
    ASSERT_EQ(played, 1);
    ASSERT_EQ(R26_OpenSound(0), 1);
    // Five of the file's eight seconds: the file still feeds the sound.
    constexpr std::size_t kSamples = 5 * 8000;
    while (device_.pcmCount() == 0 || device_.pcmPlayed(0).size() < kSamples) {
        ASSERT_TRUE(clock_.waitForSleepers(2)) << "at tick " << clock_.tickCount();
        clock_.advance(1);
    }
    const auto out = device_.pcmPlayed(0);
    R26_CloseFile(0);

    // Sound taken before the first picture is dropped, so the port's
    // decoder starts at one of the first packs: decoded from there by a
    // decoder of its own, the packets give every sample the device played.
    for (std::uint32_t pack = 0; pack < 10; ++pack) {
        const auto decoded = referenceDecode(sound, std::size_t{pack} * perPack * 11);
        if (!std::equal(out.begin(), out.begin() + 80, decoded.begin())) continue;
        ASSERT_GE(decoded.size(), kSamples);
        const auto differ = std::mismatch(out.begin(), out.begin() + kSamples, decoded.begin());
        EXPECT_EQ(differ.first - out.begin(), static_cast<std::ptrdiff_t>(kSamples)) << "first sample that differs";
        return;
    }
    FAIL() << "the sound does not start at one of the first packs";
}
