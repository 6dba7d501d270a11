// Stream open, input with back-pressure, buffer reset and close.
#include <gtest/gtest.h>

#include "play_port.h"
#include "platform/clock.h"
#include "recording.h"
#include "recwriter/recwriter.h"

using namespace r26;

// Only a stream open of exactly 64 bytes reads the 24-byte head with pack times; 60 and 80 give
// the 16-byte head. In each case minRead is the head length plus 4, e.g. 24 + 4 = 28.
TEST(Stream, HeadLengthDecidesWhetherPackTimesAreRead) {
    recwriter::FileHeadSpec spec;
    spec.packTime = true;
    spec.width = 453;
    spec.height = 389;
    spec.videoStandard = 0;
    spec.audioType = 9;  // taken as it stands
    auto head = recwriter::fileHeadBytes(spec);

    struct Case {
        std::uint32_t length;
        std::uint32_t headLen;
    } cases[] = {{64, 24}, {60, 16}, {80, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<std::uint8_t> bytes(head.begin(), head.end());
        // Pads the bytes to at least the case's length, so that openStream never reads past the
        // vector when the length is larger than the written head.
        bytes.resize(std::max<std::size_t>(bytes.size(), c.length));
        // A fresh port for each case, because an open port keeps its first head, as the second
        // open below shows.
        PlayPort port;
        ASSERT_TRUE(port.openStream(bytes.data(), c.length));
        EXPECT_EQ(port.headLength(), c.headLen);
        EXPECT_EQ(port.minRead(), c.headLen + 4);
        std::int32_t w = 0, h = 0;
        ASSERT_TRUE(port.pictureSize(w, h));
        EXPECT_EQ(w, 352);
        EXPECT_EQ(h, 288);  // an odd width takes 101 off both
        EXPECT_TRUE(port.halfSize());
        EXPECT_EQ(port.framesPerSecond(), 30u);
        // 33 ms is 1000 / 30 cut down to whole milliseconds.
        EXPECT_EQ(port.frameMillis(), 33u);
        EXPECT_EQ(port.audioType(), 9u);
        EXPECT_EQ(port.lastError(), R26_NOERROR);
        // A second open changes nothing.
        auto plain = recwriter::fileHeadBytes({});
        // The open still returns true, but the rate read from the first head stays.
        EXPECT_TRUE(port.openStream(plain.data(), 64));
        EXPECT_EQ(port.framesPerSecond(), 30u);
    }
}

TEST(Stream, InputNeedsPlayAndStopsShortOfTheRingLimit) {
    PlayPort port;
    auto head = recwriter::fileHeadBytes({});
    std::vector<std::uint8_t> chunk(900000, 0xAB);
    EXPECT_FALSE(port.inputData(chunk.data(), 1000));  // not open
    ASSERT_TRUE(port.openStream(head.data(), 64));
    EXPECT_FALSE(port.inputData(chunk.data(), 1000));  // not playing
    // Before any input, remain reads 1,000. Later it reads pending plus 1,000 (917,504 + 1,000),
    // and 10,000 once the stream is closed.
    EXPECT_EQ(port.sourceBufferRemain(), 1000u);

    // Marks the port as playing without starting a play thread, which inputData requires before it
    // takes data.
    port.setPlayingForTest(true);
    ASSERT_TRUE(port.inputData(chunk.data(), 900000));
    EXPECT_EQ(port.sourcePending(), 900000u);
    // The ring holds up to 917,504 pending bytes: 900,000 + 17,504 fits, and one byte more is
    // refused. A refused chunk adds nothing, so pending stays at 900,000.
    EXPECT_FALSE(port.inputData(chunk.data(), 20000));  // 920,000 would reach the limit
    EXPECT_FALSE(port.inputData(chunk.data(), 17505));  // exactly 917,505
    EXPECT_TRUE(port.inputData(chunk.data(), 17504));
    EXPECT_EQ(port.sourceBufferRemain(), 917504u + 1000u);

    port.resetBuffer();
    EXPECT_EQ(port.sourcePending(), 0u);
    // After a reset the ring takes data again and wraps round its end.
    ASSERT_TRUE(port.inputData(chunk.data(), 900000));
    port.resetBuffer();
    EXPECT_TRUE(port.inputData(chunk.data(), 900000));
    EXPECT_FALSE(port.setStreamOpenMode(STREAM_FILE));  // refused while playing
    port.closeStream();
    EXPECT_FALSE(port.fileOpen());
    EXPECT_FALSE(port.inputData(chunk.data(), 10));
    EXPECT_EQ(port.sourceBufferRemain(), 10000u);
}

TEST(Stream, AudioInputInFileModeAppendsUpToTheRing) {
    PlayPort port;
    ASSERT_TRUE(port.setStreamOpenMode(STREAM_FILE));
    auto head = recwriter::fileHeadBytes({});
    ASSERT_TRUE(port.openStream(head.data(), 64));
    std::vector<std::uint8_t> chunk(0xFFFFF, 1);
    // 0xFFFFF (1,048,575) bytes go in whole. That is more than the 917,504 that inputData allowed
    // in the other mode.
    port.inputAudioData(chunk.data(), 0xFFFFF);
    EXPECT_EQ(port.sourcePending(), 0xFFFFFu);
    port.inputAudioData(chunk.data(), 1);  // would pass the ring: dropped
    EXPECT_EQ(port.sourcePending(), 0xFFFFFu);
    port.closeStream();
}

// A test clock that advances on its own lets play move on without real waits. It is installed
// before the port plays and removed at the end.
TEST(PlaySpeed, FastAndSlowStepTheFactor) {
    platform::clock::TestClock clock;
    clock.setAutoAdvance(true);
    platform::clock::install(&clock);
    testrec::TempDir dir;
    recwriter::Writer w;
    testrec::Recording r;
    r.frames = 400;
    testrec::writeFrames(w, r);
    PlayPort port;
    port.setIndexThread(false, std::nullopt);
    ASSERT_TRUE(port.openFile(testrec::save(w, dir, "speed.mpg")));
    port.fast();  // not playing: nothing
    EXPECT_EQ(port.speedFactor(), 1);
    ASSERT_TRUE(port.play(0));
    // Each row gives the call, then the factor and the fast and slow flags expected. Fast doubles
    // the factor up to 16 and stays there. The other call halves it, and both flags are clear only
    // at 1, so slow from 1 starts slow play at 2.
    struct Step {
        char op;
        std::int32_t factor;
        bool fast, slow;
    } steps[] = {{'f', 2, true, false},  {'f', 4, true, false},  {'f', 8, true, false},
                 {'f', 16, true, false}, {'f', 16, true, false}, {'f', 16, true, false},
                 {'s', 8, true, false},  {'s', 4, true, false},  {'s', 2, true, false},
                 {'s', 1, false, false}, {'s', 2, false, true},  {'s', 4, false, true},
                 {'f', 2, false, true},  {'f', 1, false, false}};
    for (const auto& s : steps) {
        if (s.op == 'f') port.fast();
        else port.slow();
        EXPECT_EQ(port.speedFactor(), s.factor);
        EXPECT_EQ(port.fastPlay(), s.fast);
        EXPECT_EQ(port.slowPlay(), s.slow);
    }
    port.setPlaySpeed(0, true);
    EXPECT_EQ(port.speedFactor(), 1);
    // A speed of 40 gives 16 with slow play on, the largest factor the steps above reached.
    port.setPlaySpeed(40, true);
    EXPECT_EQ(port.speedFactor(), 16);
    EXPECT_TRUE(port.slowPlay());
    port.closeFile();
    platform::clock::install(nullptr);
}
