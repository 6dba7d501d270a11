/*
 * Tests the sound layer: PCM ring buffers and wave-out block queues. Their playback follows the
 * installed clock. The fixture installs a TestClock and owns a VirtualSound that records what each
 * buffer or device played, so the tests can check cursors, order and volume against the samples
 * that came out. Other tests choose a backend through DVR_SOUND: the silent one, ALSA's null
 * device in real time, and the default. A-law decoding is checked against sox, and device volume
 * against the virtual mixer, including mixer failure.
 */
#include "platform/sound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

#include "platform/clock.h"

using namespace platform::sound;
using platform::clock::TestClock;

namespace {

// Each test gets a clock starting at 5000 ms, installed before the test and removed after it, and
// a fresh virtual device. Buffers made while that device lives are recorded by it.
class Sound : public ::testing::Test {
protected:
    void SetUp() override { platform::clock::install(&clock); }
    void TearDown() override { platform::clock::install(nullptr); }

    TestClock clock{5000};
    VirtualSound device;
};

// n consecutive 16-bit values from start, such as 100, 101 and so on, so any misplaced or repeated
// sample shows.
std::vector<std::int16_t> ramp(int n, int start) {
    std::vector<std::int16_t> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), static_cast<std::int16_t>(start));
    return v;
}

bool writeSamples(PcmBuffer& b, std::uint32_t offset, const std::vector<std::int16_t>& samples) {
    // The size passed is in bytes, two per 16-bit sample.
    return b.write(offset, samples.data(), static_cast<std::uint32_t>(samples.size() * 2));
}

}  // namespace

TEST_F(Sound, PcmPlayCursorFollowsTheClockAndLoops) {
    // 64 bytes hold 32 samples; the play cursor moves 16 bytes per millisecond, so one round takes
    // 4 ms.
    auto buffer = createPcmBuffer(64);  // 32 samples, 4 ms round
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->size(), 64u);
    ASSERT_TRUE(writeSamples(*buffer, 0, ramp(32, 100)));
    // The buffer is not yet playing, so the clock moving changes no cursor.
    clock.advance(10);  // stopped: nothing moves
    EXPECT_EQ(buffer->cursors().play, 0u);
    buffer->play();
    EXPECT_TRUE(buffer->isPlaying());
    struct Step {
        std::uint32_t advance;
        std::uint32_t play;
    };
    // Trace: 1 ms gives 16; 2 more give 48; 1 more reaches 64, which wraps to 0; 3 more give 48.
    for (Step s : {Step{1, 16}, Step{2, 48}, Step{1, 0}, Step{3, 48}}) {
        clock.advance(s.advance);
        EXPECT_EQ(buffer->cursors().play, s.play) << s.advance;
    }
    // 16 bytes ahead of 48 is 64, which wraps to 0.
    EXPECT_EQ(buffer->cursors().write, 0u);  // one millisecond ahead
    // 7 ms = 56 samples: the ramp once and 24 of it again.
    std::vector<std::int16_t> expected = ramp(32, 100);
    auto again = ramp(24, 100);
    expected.insert(expected.end(), again.begin(), again.end());
    // 7 ms at 8 samples per millisecond is 56 samples.
    EXPECT_EQ(device.pcmPlayed(0), expected);

    // New samples written at the play cursor, wrapping round the end, play
    // next.
    ASSERT_TRUE(writeSamples(*buffer, 48, ramp(16, -500)));
    clock.advance(2);
    auto played = device.pcmPlayed(0);
    // 56 earlier samples plus 2 ms × 8 = 72.
    ASSERT_EQ(played.size(), 72u);
    EXPECT_EQ(std::vector<std::int16_t>(played.begin() + 56, played.end()), ramp(16, -500));
}

TEST_F(Sound, PcmStopAndPositionHoldTheCursor) {
    auto buffer = createPcmBuffer(65536);
    ASSERT_TRUE(buffer);
    std::vector<std::int16_t> samples(32768);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7);
    ASSERT_TRUE(writeSamples(*buffer, 0, samples));
    // An odd byte offset drops to the sample boundary below it.
    buffer->setPosition(3201);  // rounded down to a sample
    EXPECT_EQ(buffer->cursors().play, 3200u);
    buffer->play();
    clock.advance(10);
    buffer->stop();
    EXPECT_FALSE(buffer->isPlaying());
    clock.advance(100);
    // 10 ms × 16 bytes = 160, so 3200 becomes 3360. The 100 ms while stopped add nothing, and when
    // stopped the write cursor equals the play cursor.
    EXPECT_EQ(buffer->cursors().play, 3360u);
    EXPECT_EQ(buffer->cursors().write, 3360u);
    // The position is taken modulo the size, so this lands on byte 64, sample 32.
    buffer->setPosition(65536 + 64);
    buffer->play();
    clock.advance(1);
    auto played = device.pcmPlayed(0);
    // 80 samples from the first 10 ms (1600 to 1679), then 8 from byte 64 (samples 32 to 39).
    ASSERT_EQ(played.size(), 88u);
    EXPECT_EQ(played.front(), samples[1600]);
    EXPECT_EQ(played[79], samples[1679]);
    EXPECT_EQ(played[80], samples[32]);
    EXPECT_EQ(played[87], samples[39]);
}

TEST_F(Sound, PcmVolumeScalesWhatPlays) {
    auto buffer = createPcmBuffer(160);
    ASSERT_TRUE(buffer);
    ASSERT_TRUE(writeSamples(*buffer, 0, std::vector<std::int16_t>(80, 10000)));
    EXPECT_EQ(buffer->volume(), kVolumeFull);
    buffer->play();
    struct Case {
        std::int32_t volume;
        std::int16_t sample;  // 10000 x 10^(volume / 2000)
    };
    // -600 gives 10000 × 10^-0.3 = 5011.9, rounded to 5012; -2000 gives 1000; -10000 gives 0.1,
    // rounded to 0.
    const Case cases[] = {{0, 10000}, {-600, 5012}, {-2000, 1000}, {-10000, 0}};
    for (Case c : cases) {
        ASSERT_TRUE(buffer->setVolume(c.volume));
        EXPECT_EQ(buffer->volume(), c.volume);
        clock.advance(1);
        EXPECT_EQ(device.pcmPlayed(0).back(), c.sample) << c.volume;
    }
    // Volumes run from 0 down to -10000; anything outside is refused and the last good value
    // stays.
    EXPECT_FALSE(buffer->setVolume(1));
    EXPECT_FALSE(buffer->setVolume(-10001));
    EXPECT_EQ(buffer->volume(), -10000);
}

TEST_F(Sound, PcmBadSizesAndRefusedDevices) {
    // Zero, odd sizes and 1 MiB + 2 are all refused.
    for (std::uint32_t size : {0u, 1u, 65535u, (1u << 20) + 2}) EXPECT_FALSE(createPcmBuffer(size)) << size;
    auto buffer = createPcmBuffer(64);
    std::vector<std::uint8_t> big(66);
    // 66 bytes do not fit a 64-byte buffer.
    EXPECT_FALSE(buffer->write(0, big.data(), 66));
    EXPECT_FALSE(buffer->write(0, nullptr, 2));
    device.setPcmFails(true);
    EXPECT_FALSE(createPcmBuffer(65536));
    device.setWaveFails(true);
    EXPECT_FALSE(openWaveOut());
    // Only the one 64-byte buffer was counted; refused sizes and refused devices add nothing.
    EXPECT_EQ(device.pcmCount(), 1u);
    EXPECT_EQ(device.waveCount(), 0u);
}

TEST_F(Sound, WaveBlocksCompleteInOrderAsTheClockAdvances) {
    auto wave = openWaveOut();
    ASSERT_TRUE(wave);
    std::vector<std::uint8_t> bytes(880);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
    // At 8 bytes per millisecond, 400 bytes take 50 ms and 80 bytes take 10 ms.
    WaveHeader a(bytes.data(), 400), b(bytes.data() + 400, 400), c(bytes.data() + 800, 80);
    // A header never written counts as done.
    EXPECT_TRUE(wave->isDone(a));  // never queued
    for (WaveHeader* h : {&a, &b, &c}) ASSERT_TRUE(wave->write(*h));
    // A header still in the queue cannot be written again.
    EXPECT_FALSE(wave->write(a));  // still queued
    EXPECT_EQ(wave->pending(), 3u);
    // 8 bytes a millisecond: a ends at 50, b at 100, c at 110.
    struct Step {
        std::uint32_t advance;
        bool a, b, c;
    };
    // Trace from the first write: at 49 ms nothing is done; at 50 a is; at 99 still only a; at 100
    // b; at 110 c.
    for (Step s : {Step{49, false, false, false}, Step{1, true, false, false}, Step{49, true, false, false},
                   Step{1, true, true, false}, Step{10, true, true, true}}) {
        clock.advance(s.advance);
        EXPECT_EQ(wave->isDone(a), s.a);
        EXPECT_EQ(wave->isDone(b), s.b);
        EXPECT_EQ(wave->isDone(c), s.c);
    }
    EXPECT_EQ(wave->pending(), 0u);
    // The three blocks played back to back, in order and unchanged.
    EXPECT_EQ(device.wavePlayed(0), bytes);

    // An idle device starts a block when it is written, not before.
    clock.advance(1000);
    ASSERT_TRUE(wave->write(a));
    clock.advance(49);
    EXPECT_FALSE(wave->isDone(a));
    clock.advance(1);
    EXPECT_TRUE(wave->isDone(a));
    // 880 earlier bytes plus the 400 of a again.
    EXPECT_EQ(device.wavePlayed(0).size(), 1280u);
}

TEST_F(Sound, WaveResetAndCloseMarkEverythingDone) {
    auto wave = openWaveOut();
    std::vector<std::uint8_t> bytes(1200, 0xD5);
    WaveHeader h[3] = {{bytes.data(), 400}, {bytes.data() + 400, 400}, {bytes.data() + 800, 400}};
    for (auto& x : h) ASSERT_TRUE(wave->write(x));
    // 20 ms × 8 bytes = 160 bytes of the first block.
    clock.advance(20);  // 160 bytes of the first block
    wave->reset();
    for (auto& x : h) EXPECT_TRUE(wave->isDone(x));
    EXPECT_EQ(wave->pending(), 0u);
    clock.advance(500);
    // After reset nothing more plays: the count stays at the 160 bytes played before it.
    EXPECT_EQ(device.wavePlayed(0).size(), 160u);

    WaveHeader empty;
    // A header with no data is refused.
    EXPECT_FALSE(wave->write(empty));
    ASSERT_TRUE(wave->write(h[0]));
    EXPECT_FALSE(wave->isDone(h[0]));
    // Destroying the device closes it. The next check shows that close marks the queued header
    // done without playing it.
    wave.reset();  // closed
    auto again = openWaveOut();
    EXPECT_TRUE(again->isDone(h[0]));
    EXPECT_EQ(device.wavePlayed(0).size(), 160u);
}

TEST_F(Sound, WaveVolumeIsPerDevice) {
    auto one = openWaveOut(), two = openWaveOut();
    // A new device starts at 0xFFFFFFFF, and setting one device's volume leaves the other's
    // unchanged.
    EXPECT_EQ(one->volume(), 0xFFFFFFFFu);
    ASSERT_TRUE(one->setVolume(0x80008000));
    EXPECT_EQ(one->volume(), 0x80008000u);
    EXPECT_EQ(two->volume(), 0xFFFFFFFFu);
}

TEST(SoundBackends, SilentDeviceFollowsTheInstalledClockWithoutRecording) {
    TestClock clock(0);
    platform::clock::install(&clock);
    ::setenv("DVR_SOUND", "silent", 1);
    auto buffer = createPcmBuffer(65536);
    auto wave = openWaveOut();
    ::unsetenv("DVR_SOUND");
    ASSERT_TRUE(buffer);
    ASSERT_TRUE(wave);
    buffer->play();
    clock.advance(100);
    // 100 ms at 16 bytes per millisecond is 1600, the same rate as the virtual device.
    EXPECT_EQ(buffer->cursors().play, 1600u);
    std::vector<std::uint8_t> bytes(400);
    WaveHeader h(bytes.data(), 400);
    ASSERT_TRUE(wave->write(h));
    clock.advance(50);
    // 400 bytes at 8 per millisecond finish after exactly 50 ms.
    EXPECT_TRUE(wave->isDone(h));
    platform::clock::install(nullptr);
}

TEST(SoundBackends, WithoutAChoiceADeviceIsAlwaysHad) {
    ::unsetenv("DVR_SOUND");
    // With no variable set, creation must still succeed on some device.
    EXPECT_TRUE(createPcmBuffer(65536));  // ALSA, or silent when it has no device
    EXPECT_TRUE(openWaveOut());
}

namespace {

// Runs until the condition holds, for at most 10 s of real time: ALSA's
// null device has no clock of ours.
template <class F>
bool within10s(F&& done) {
    // Polls every millisecond and ends with one last check, so a condition met just at the
    // deadline still counts.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

}  // namespace

// ALSA's "null" device takes samples as fast as they come and discards
// them: enough to drive the real back end's feeder threads.
TEST(SoundBackends, AlsaDevicesPlayStopAndCloseOnTheNullDevice) {
    ::setenv("DVR_SOUND", "alsa", 1);
    ::setenv("DVR_ALSA_DEVICE", "null", 1);
    auto buffer = createPcmBuffer(65536);
    auto wave = openWaveOut();
    ::unsetenv("DVR_SOUND");
    ::unsetenv("DVR_ALSA_DEVICE");
    // Skips rather than fails where ALSA cannot open its null device.
    if (!buffer || !wave) GTEST_SKIP() << "ALSA has no null device here";

    std::vector<std::uint8_t> ring(65536, 0x11);
    ASSERT_TRUE(buffer->write(0, ring.data(), 65536));
    ASSERT_TRUE(buffer->setVolume(-600));
    buffer->setPosition(640);
    EXPECT_EQ(buffer->cursors().play, 640u);
    buffer->play();
    // The cursor moves in real time, so the test only waits for it to leave 640.
    EXPECT_TRUE(within10s([&] { return buffer->cursors().play != 640u; }));
    buffer->stop();
    const auto stopped = buffer->cursors();
    // A stopped cursor rests on a sample boundary, an even byte.
    EXPECT_EQ(stopped.play % 2, 0u);
    EXPECT_FALSE(buffer->isPlaying());

    std::vector<std::uint8_t> bytes(800, 0xD5);
    WaveHeader a(bytes.data(), 400), b(bytes.data() + 400, 400);
    ASSERT_TRUE(wave->write(a));
    ASSERT_TRUE(wave->write(b));
    // The null device takes blocks as fast as they come, so both finish well within the limit.
    EXPECT_TRUE(within10s([&] { return wave->isDone(a) && wave->isDone(b); }));
    EXPECT_EQ(wave->pending(), 0u);
    ASSERT_TRUE(wave->setVolume(0x40004000));
    EXPECT_EQ(wave->volume(), 0x40004000u);
    ASSERT_TRUE(wave->write(a));
    wave->reset();
    // reset marks the just-queued block done.
    EXPECT_TRUE(wave->isDone(a));
    buffer->play();
    // Destroyed while playing; the test passes if this returns.
    buffer.reset();  // closes while playing
    wave.reset();
}

// sox decodes the same 256 codes independently.
TEST(SoundAlaw, DecodesAsSoxDoes) {
    // Skips when sox is missing rather than failing.
    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
    const auto dir = std::filesystem::temp_directory_path() / ("alaw_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream out(dir / "all.al", std::ios::binary);
        // Every A-law code from 0 to 255, one byte each, in order.
        for (int i = 0; i < 256; ++i) out.put(static_cast<char>(i));
    }
    // sox reads the raw A-law bytes as 8 kHz mono and writes signed 16-bit little-endian samples.
    const std::string cmd = "sox -t al -r 8000 -c 1 '" + (dir / "all.al").string() + "' -t s16 -e signed -L '" +
                            (dir / "all.s16").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(dir / "all.s16", std::ios::binary);
    for (int i = 0; i < 256; ++i) {
        // The low byte comes first; lo | hi << 8 rebuilds the sample.
        unsigned char lo = static_cast<unsigned char>(in.get()), hi = static_cast<unsigned char>(in.get());
        ASSERT_TRUE(in) << i;
        EXPECT_EQ(alawToLinear(static_cast<std::uint8_t>(i)), static_cast<std::int16_t>(lo | hi << 8)) << i;
    }
    std::filesystem::remove_all(dir);
}

TEST(WaveDeviceVolume, VirtualDeviceKeepsTheVolumeAndCanFail) {
    platform::sound::VirtualSound sound;
    // With the virtual device in place, the device volume starts at full, 0xFFFFFFFF.
    EXPECT_EQ(platform::sound::waveDeviceVolume(), 0xFFFFFFFFu);
    EXPECT_TRUE(platform::sound::setWaveDeviceVolume(0x1234FF00));
    EXPECT_EQ(sound.deviceVolume(), 0x1234FF00u);
    EXPECT_EQ(platform::sound::waveDeviceVolume(), 0x1234FF00u);
    sound.setMixerFails(true);
    // Once the mixer fails, reading gives no value.
    EXPECT_EQ(platform::sound::waveDeviceVolume(), std::nullopt);
    EXPECT_FALSE(platform::sound::setWaveDeviceVolume(0));
    // A failed set leaves the stored volume as it was.
    EXPECT_EQ(sound.deviceVolume(), 0x1234FF00u);
}
