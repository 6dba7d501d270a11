// The recordings' framing written for small hand-made frames, checked bit by
// bit against codes taken from the framing's tables by hand.
#include "mpeg4tool/rewrite.h"
#include "mpeg4tool/sysframe.h"

#include <gtest/gtest.h>

#include <string>

using namespace mpeg4tool;

namespace {

// Frame words in reading order as a bit string (FrameWord excluded).
std::string payloadBits(const std::vector<uint8_t>& frame) {
    std::string s;
    for (size_t i = 4; i < frame.size(); i += 4) {
        uint32_t w = frame[i] | frame[i + 1] << 8 | frame[i + 2] << 16 | static_cast<uint32_t>(frame[i + 3]) << 24;
        for (int b = 31; b >= 0; --b) s += (w >> b) & 1 ? '1' : '0';
    }
    return s;
}

uint32_t frameWord(const std::vector<uint8_t>& f) {
    return f[0] | f[1] << 8 | f[2] << 16 | static_cast<uint32_t>(f[3]) << 24;
}

std::string padded(std::string bits) {
    while (bits.size() % 32) bits += '0';
    return bits;
}

Frame keyFrame() {
    Frame f;
    f.key = true;
    f.quant = 5;
    f.mbCols = f.mbRows = 1;
    Macroblock mb;
    mb.kind = MbKind::Intra;
    mb.acPred = true;
    const int dc[6] = {3, 0, -1, 8, 2, -5};
    for (int b = 0; b < 6; ++b) mb.blocks[static_cast<size_t>(b)].dcDiff = dc[b];
    mb.blocks[0].coefs = {{true, 0, 1}};
    mb.blocks[4].coefs = {{false, 1, -2}, {true, 0, 3}};
    f.mbs = {mb};
    return f;
}

Frame predictedFrame() {
    Frame f;
    f.key = false;
    f.quant = 2;
    f.mbCols = 3;
    f.mbRows = 1;
    Macroblock skipped;
    Macroblock inter;
    inter.kind = MbKind::Inter;
    inter.mv = {3, -2};
    inter.blocks[4].coefs = {{true, 0, -1}};
    Macroblock intra;
    intra.kind = MbKind::Intra;
    f.mbs = {skipped, inter, intra};
    return f;
}

}  // namespace

TEST(SystemFrame, KeyFrameBitByBit) {
    const auto frame = writeSystemFrame(keyFrame());
    const std::string want = padded(
        std::string("00101")   // quantiser 5
        + "001"                // key mcbpc: cbpc 2 (Cb coded)
        + "00010"              // cbpy 8: block 0 coded
        + "10" "1" "11" "0111" "0"         // Y0: size 2, AC prediction, +3, (last 0 run 0 level 1)
        + "011" "1"                        // Y1: size 0
        + "11" "1" "0"                     // Y2: size 1, -1
        + "001" "1" "1000"                 // Y3: size 4, +8
        + "10" "1" "10" "010100" "1" "00010110" "0"  // Cb: size 2 from the luminance table, +2, two coefficients
        + "010" "1" "010");                // Cr: size 3 from the luminance table, -5
    EXPECT_EQ(payloadBits(frame), want);
    EXPECT_EQ(frame.size(), 4 + want.size() / 8);
    EXPECT_EQ(frameWord(frame), frame.size() + 1);  // word-order marker set, key frame
    EXPECT_EQ(readSystemFrame(frame, 1, 1), keyFrame());
}

TEST(SystemFrame, PredictedFrameBitByBit) {
    const auto frame = writeSystemFrame(predictedFrame());
    const std::string want = padded(
        std::string("00010")   // quantiser 2
        + "1"                  // skipped
        + "0" "0001" "11"      // coded, inter with cbpc 2, cbpy 15 - 0
        + "001" "0" "0"        // horizontal difference +3: motion code 2, residual 0
        + "01" "1" "1"         // vertical difference -2: motion code -1, residual 1
        + "0111" "1"           // Cb: last 1, run 0, level -1
        + "0" "011" "0011"     // coded, intra with cbpc 0, cbpy 0
        + "0110" "0110" "0110" "0110" "0110" "0110");  // DC size 0, no AC prediction, six times
    EXPECT_EQ(payloadBits(frame), want);
    EXPECT_EQ(frameWord(frame), frame.size() + 3);  // predicted frame
    EXPECT_EQ(readSystemFrame(frame, 3, 1), predictedFrame());
}

TEST(SystemFrame, ByteFormSwapsEveryWord) {
    const auto word = writeSystemFrame(keyFrame(), WordOrder::Word);
    const auto byte = writeSystemFrame(keyFrame(), WordOrder::Byte);
    ASSERT_EQ(word.size(), byte.size());
    for (size_t i = 0; i < word.size(); ++i) EXPECT_EQ(byte[i], word[i / 4 * 4 + 3 - i % 4]) << i;
    EXPECT_EQ(byte[0] & 1, 0);  // the byte form starts with FrameWord's high byte
    EXPECT_EQ(readSystemFrame(byte, 1, 1), keyFrame());
    EXPECT_EQ(systemFrameSize(byte), word.size());
}

TEST(SystemFrame, DamagedFramesAreRefusedWithTheirPlace) {
    auto frame = writeSystemFrame(predictedFrame());
    // Cut the byte count to the head alone: the macroblocks are missing.
    auto cut = frame;
    cut[0] = 8 | 3;
    cut[1] = cut[2] = 0;
    try {
        readSystemFrame(cut, 3, 1);
        FAIL() << "a truncated frame was read";
    } catch (const SystemFrameError& e) {
        // QuantWord alone still holds the first two macroblocks.
        EXPECT_NE(std::string(e.what()).find("macroblock (2, 0): the frame ends inside"), std::string::npos)
            << e.what();
    }
    std::vector<uint8_t> tiny = {5, 0, 0, 0};
    EXPECT_THROW(readSystemFrame(tiny, 3, 1), SystemFrameError);
}

TEST(Options, ClampLimitsVectorsAndTheirDifferences) {
    Frame f = predictedFrame();
    f.mbs[0].kind = MbKind::Inter;
    f.mbs[0].mv = {-31, 0};
    f.mbs[1].mv = {31, 40};  // 62 from its prediction (-31, 0), and outside -31..31
    EXPECT_THROW(checkExpressible(f, 7), Refused);
    Frame inRange = f;
    inRange.mbs[1].mv = {31, 0};
    try {
        checkExpressible(inRange, 7);
        FAIL() << "a difference of 62 was accepted";
    } catch (const Refused& e) {
        EXPECT_EQ(e.frame(), 7);
        EXPECT_NE(std::string(e.what()).find("frame 7: macroblock (1, 0)"), std::string::npos) << e.what();
    }

    struct Case {
        RewriteOptions o;
        MotionVector want;
    };
    const Case cases[] = {
        {{.clamp = true}, {25, 31}},                 // h: -31 + 56; v: clamped to 31
        // (31, 31) is diagonal: v moves to 28 first, then h is limited to 25
        {{.noDiag = true, .clamp = true}, {25, 28}},
    };
    for (const Case& c : cases) {
        Frame g = f;
        applyOptions(g, c.o);
        EXPECT_EQ(g.mbs[1].mv, c.want);
        EXPECT_NO_THROW(checkExpressible(g, 0));
        if (c.o.noDiag) {
            EXPECT_FALSE(isDiagonal(g.mbs[1].mv));
        }
        EXPECT_NO_THROW(writeSystemFrame(g));
    }
}

TEST(Options, NoDiagMovesTheComponentThatMovesLess) {
    struct Case {
        MotionVector in, out;
    };
    const Case cases[] = {
        {{1, 1}, {1, 0}},      // luma diagonal; tie: the vertical moves
        {{2, 6}, {2, 4}},      // chroma diagonal only: (1, 3) in chroma half samples
        {{4, 7}, {4, 7}},      // horizontal multiple of 4: nothing diagonal
        {{3, 30}, {4, 30}},    // the horizontal moves by 1, the vertical would by 2
        {{31, 31}, {31, 28}},  // 32 lies outside the range: 28 on both sides, tie
        {{-3, -5}, {-3, -4}},
    };
    for (const Case& c : cases) {
        Frame f = predictedFrame();
        f.mbs[1].mv = c.in;
        applyOptions(f, {.noDiag = true});
        EXPECT_EQ(f.mbs[1].mv, c.out) << c.in.h << "," << c.in.v;
        EXPECT_FALSE(isDiagonal(f.mbs[1].mv));
    }
    EXPECT_TRUE(isDiagonal({2, 2}));
    EXPECT_FALSE(isDiagonal({2, 4}));
    EXPECT_FALSE(isDiagonal({0, 3}));
}
