// Sound output of a playing port on the virtual sound device: A-law goes to
// the wave output unchanged and in order; G.729 is decoded into the PCM
// buffer; sound follows play, pause and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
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

template <class F>
struct AtExit {
    F f;
    ~AtExit() { f(); }
};

class Sound : public ::testing::Test {
protected:
    void SetUp() override {
        clock_.setAutoAdvance(true);
        platform::clock::install(&clock_);
    }
    void TearDown() override {
        runFree();
        R26_CloseFile(0);
        platform::clock::install(nullptr);
    }
    // Moves the clock a tick at a time, each once `threads` library threads
    // rest, until done() holds: the play and sound threads keep the pace
    // they would keep on a machine that is never late, however loaded this
    // one is. A clock that ran free would move on with whichever thread got
    // the processor and leave the other behind by seconds.
    template <class Done>
    void stepUntil(int threads, Done done) {
        while (!done()) {
            ASSERT_TRUE(clock_.waitForSleepers(threads, kSleepersWaitMs)) << "at tick " << clock_.tickCount();
            clock_.advance(1);
        }
    }
    // Lets the clock run free again and wakes the threads asleep on it.
    void runFree() {
        clock_.setAutoAdvance(true);
        clock_.advance(10000);
    }
    // R26_Play on the clock moved by hand. The call itself sleeps on it: the
    // clock moves while both the call and the play thread rest, and no more
    // once the call woke. Moved while the play thread alone rested, it would
    // run on for as long as the machine kept the woken caller from
    // returning, and play would be that far on when the test goes on.
    void playInStep() {
        clock_.setAutoAdvance(false);
        std::atomic<int32_t> result{-1};
        std::thread caller([&] { result = R26_Play(0, win_.handle()); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSleepersWaitMs);
        while (result < 0 && std::chrono::steady_clock::now() < deadline) {
            if (clock_.waitForSleepers(2, 10)) clock_.advance(1);
        }
        if (result < 0) runFree();
        caller.join();
        ASSERT_EQ(result, 1);
    }
    // Plays a recording with one sound pack of `bytes` after every frame to
    // its end, the clock moved by hand; the clock then runs free again.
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
        ASSERT_NO_FATAL_FAILURE(playInStep());
        EXPECT_EQ(R26_GetAudioType(0), audioType == AUDIO_G729_FRAME ? 1u : audioType);
        ASSERT_EQ(R26_OpenSound(0), 1);
        EXPECT_EQ(R26_OpenSound(0), 1);  // already on
        // The play thread and the sound thread.
        ASSERT_NO_FATAL_FAILURE(stepUntil(2, [&] { return win_.window().waitFor(kFileEnd, 0).has_value(); }));
        runFree();
    }

    // Real time a test waits for the threads to rest: long, for a machine
    // that is busy with other work.
    static constexpr int kSleepersWaitMs = 60000;

    platform::sound::VirtualSound device_;
    platform::clock::TestClock clock_;
    platform::window::ScopedMemoryWindow win_;
    testrec::TempDir dir_;
    // No index thread: it too would sleep on the clock.
    struct NoIndexThread {
        NoIndexThread() { R26_SetIndexThread(0, -2, 0); }
        ~NoIndexThread() { R26_SetIndexThread(1, -2, 0); }
    } noIndexThread_;
};

}  // namespace

TEST_F(Sound, AlawReachesTheWaveOutputUnchangedAndInOrder) {
    const std::uint32_t frames = 250, bytes = 320;
    const auto sound = patternBytes(std::size_t{frames} * bytes);
    playWithSound(AUDIO_G711_ALAW, sound, bytes, frames);
    R26_SetVolume(0, 0x8000);
    EXPECT_EQ(R26_GetVolume(0), 0x8000u);
    ASSERT_EQ(device_.waveCount(), 1u);
    const auto played = device_.wavePlayed(0);
    // Played in step with the file: the device played most of its 10 s by
    // its end.
    ASSERT_GE(played.size(), std::size_t{8} * 9000);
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
    clock_.setAutoAdvance(false);
    ASSERT_EQ(R26_Play(0, win_.handle()), 1);
    ASSERT_EQ(R26_OpenSound(0), 1);
    ASSERT_EQ(R26_InputData(0, w.bytes().data() + 64, static_cast<std::uint32_t>(w.bytes().size() - 64), 0), 1);
    // Play, in step with the clock, until the output has played a good part
    // of the 8 s of speech (the stream's play thread and sound thread).
    ASSERT_NO_FATAL_FAILURE(
        stepUntil(2, [&] { return device_.pcmCount() != 0 && device_.pcmPlayed(0).size() >= 80u * 300; }));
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

    // In step with the clock, so that the file cannot run to its end before
    // the sound is on.
    ASSERT_NO_FATAL_FAILURE(playInStep());
    ASSERT_EQ(R26_OpenSound(0), 1);
    ASSERT_EQ(device_.waveCount(), 2u);
    // A second of play is 8,000 bytes: an output left silent never gets there.
    const std::uint32_t start = clock_.tickCount();
    ASSERT_NO_FATAL_FAILURE(
        stepUntil(2, [&] { return device_.wavePlayed(1).size() >= 2000 || clock_.tickCount() - start > 1000; }));
    EXPECT_GE(device_.wavePlayed(1).size(), 2000u);
}

TEST_F(Sound, G729PlaysWithoutGapOrRepeatWhileTheFileFeedsIt) {
    // The clock moves a tick at a time, and only once the play and sound
    // threads both rest: the threads keep the pace they would keep on a
    // machine that is never late.
    const std::uint32_t frames = 200, perPack = 4;
    const auto sound = speechPackets(std::size_t{frames} * perPack);
    ASSERT_EQ(R26_OpenFile(0, testrec::save(g729Recording(sound, frames, perPack), dir_, "g.mpg").c_str()), 1);
    ASSERT_NO_FATAL_FAILURE(playInStep());
    ASSERT_EQ(R26_OpenSound(0), 1);
    // Five of the file's eight seconds: the file still feeds the sound.
    constexpr std::size_t kSamples = 5 * 8000;
    ASSERT_NO_FATAL_FAILURE(
        stepUntil(2, [&] { return device_.pcmCount() != 0 && device_.pcmPlayed(0).size() >= kSamples; }));
    const auto out = device_.pcmPlayed(0);
    // The play thread's short waits for data take no stop: on a clock moved
    // by hand, a close that found it in one would wait for a tick forever.
    runFree();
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

TEST_F(Sound, AlawVolumeIsTheWaveOutputsAndAResumeKeepsIt) {
    // A G.729 file's volume first: it is not the A-law file's after it.
    const auto speech = speechPackets(100 * 4);
    const auto speechFile = testrec::save(g729Recording(speech, 100, 4), dir_, "g.mpg");
    // The port keeps its G.729 volume from file to file: set it back to full
    // at the end, so that the G.729 tests after this one (in a repeated run)
    // hear what the decoder gives.
    AtExit fullSpeechVolume{[&] {
        R26_CloseFile(0);
        if (R26_OpenFile(0, speechFile.c_str()) == 1 && R26_Play(0, win_.handle()) == 1 && R26_OpenSound(0) == 1)
            R26_SetVolume(0, 0xFFFF);
        R26_CloseFile(0);
    }};
    ASSERT_EQ(R26_OpenFile(0, speechFile.c_str()), 1);
    ASSERT_EQ(R26_Play(0, win_.handle()), 1);
    ASSERT_EQ(R26_OpenSound(0), 1);
    ASSERT_EQ(R26_SetVolume(0, 0x2000), 1);
    ASSERT_EQ(R26_CloseFile(0), 1);

    const std::uint32_t frames = 50, bytes = 320;
    playWithSound(AUDIO_G711_ALAW, patternBytes(std::size_t{frames} * bytes), bytes, frames);
    // A wave output opens at full volume.
    EXPECT_EQ(R26_GetVolume(0), 0xFFFFu);
    struct Step {
        const char* name;
        std::optional<std::uint32_t> set;
        std::uint32_t volume;
    };
    for (const Step s : {Step{"resumed untouched", std::nullopt, 0xFFFF}, Step{"resumed after a change", 0x3000, 0x3000},
                         Step{"resumed silent", 0, 0}}) {
        if (s.set) {
            ASSERT_EQ(R26_SetVolume(0, *s.set), 1);
        }
        const std::size_t devices = device_.waveCount();
        ASSERT_EQ(R26_Pause(0), 1);
        ASSERT_EQ(R26_Play(0, 0), 1);
        // The resume reopened the output and gave it its volume again.
        EXPECT_EQ(device_.waveCount(), devices + 1) << s.name;
        EXPECT_EQ(R26_GetVolume(0), s.volume) << s.name;
    }
}
