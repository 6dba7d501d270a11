// The parser and the rewriter checked against ffmpeg, an independent
// decoder: the coefficients it decodes, the pictures of the standard twin,
// and the streams it refuses.
#include "mpeg4tool/m4v.h"
#include "mpeg4tool/rewrite.h"
#include "mpeg4tool/sysframe.h"

#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

using namespace mpeg4tool;
using testsupport::TempDir;

namespace {

// Maps a position in scan order to its raster index in an 8x8 block. The coefficient walk below
// uses it to lay parsed levels out the way ffmpeg's dump holds them.
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Moving test pattern with noise: many coefficients, escapes and vectors.
std::string movingPattern(int w, int h, int rate) {
    // Builds an lavfi filter graph for encode(); allf=t makes the noise change from frame to
    // frame.
    return "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=" + std::to_string(rate) +
           ",scroll=horizontal=0.004:vertical=-0.003,noise=alls=12:allf=t";
}

// DC scaler for quantiser q. Example: q 10 gives 18 for luma (q + 8) and 11 for chroma ((10 + 13)
// / 2); any q up to 4 gives 8.
int dcScaler(int q, bool luma) {
    if (q <= 4) return 8;
    if (luma) return q <= 8 ? 2 * q : q <= 24 ? q + 8 : 2 * q - 16;
    return q <= 24 ? (q + 13) / 2 : q - 6;
}

// DC levels after prediction, the standard's rule, for one frame: the
// reference that ffmpeg's dump is compared with.
class DcPredictor {
public:
    // Makes one plane per colour component: luma at two blocks per macroblock each way, each
    // chroma at one. Every entry starts at -1, meaning no intra block yet. A predictor serves one
    // frame and must see blocks in decoding order, since each call reads neighbours stored by
    // earlier calls.
    DcPredictor(int mbCols, int mbRows, int q) : q_(q) {
        for (int c = 0; c < 3; ++c) {
            const int w = c == 0 ? 2 * mbCols : mbCols, h = c == 0 ? 2 * mbRows : mbRows;
            planes_[c] = Plane{w, h, std::vector<int>(static_cast<size_t>(w * h), -1)};
        }
    }

    // The DC level of block b of the intra macroblock at (x, y).
    int level(int x, int y, int b, int diff) {
        // Blocks 0 to 3 are the luma quarters (bit 0 picks the column, bit 1 the row); blocks 4
        // and 5 are the two chroma planes.
        const int c = b < 4 ? 0 : b - 3;
        const int bx = c == 0 ? 2 * x + (b & 1) : x, by = c == 0 ? 2 * y + (b >> 1) : y;
        const int scaler = dcScaler(q_, c == 0);
        Plane& p = planes_[c];
        const int fa = p.value(bx - 1, by), fb = p.value(bx - 1, by - 1), fc = p.value(bx, by - 1);
        // Gradient rule over left (fa), above-left (fb) and above (fc): when the change from left
        // to above-left is smaller than from above-left to above, the above value is taken, else
        // the left. Example: fa 1024, fb 1024, fc 800 gives 0 < 224, so fc.
        const int pred = std::abs(fa - fb) < std::abs(fb - fc) ? fc : fa;
        // The prediction is rounded to a level by the scaler and the coded difference is added.
        // The level times the scaler is stored for later neighbours. Example: all neighbours
        // outside the frame with scaler 8 give (1024 + 4) / 8 = 128, plus diff.
        const int lvl = (pred + scaler / 2) / scaler + diff;
        p.values[static_cast<size_t>(by * p.w + bx)] = lvl * scaler;
        return lvl;
    }

private:
    struct Plane {
        int w = 0, h = 0;
        std::vector<int> values;  // DC value of intra blocks of this frame, -1 elsewhere
        int value(int x, int y) const {
            // A neighbour outside the plane or on a non-intra block counts as 1024.
            if (x < 0 || y < 0 || x >= w || y >= h) return 1024;
            const int v = values[static_cast<size_t>(y * w + x)];
            return v < 0 ? 1024 : v;
        }
    };
    int q_;
    Plane planes_[3];
};

// Inter dequantisation: 2 * q * level plus an odd offset, which is q when q is odd and q - 1
// otherwise, carrying the level's sign. Example: q 4, level 3 gives 24 + 3 = 27; q 5, level -2
// gives -20 - 5 = -25.
int dequantised(int level, int q) {
    if (level == 0) return 0;
    const int o = q % 2 ? q : q - 1;
    return level > 0 ? 2 * q * level + o : 2 * q * level - o;
}

}  // namespace

TEST(Reference, ParsedCoefficientsMatchTheReferenceDecoder) {
    TempDir dir;
    // Fine and coarse quantisers: large levels and escapes, then long runs.
    for (const char* q : {"2", "14"}) {
        const auto m4v = testsupport::encode(dir, movingPattern(352, 288, 25), 6, "-g 3 -qscale:v " + std::string(q));
        const StandardStream s = parseStandardStream(m4v);
        const auto dump = testsupport::dumpCoefficients(dir, m4v);
        // 352 x 288 holds 22 x 18 = 396 macroblocks a frame, and the dump lists every one, skipped
        // ones included.
        ASSERT_EQ(dump.size(), s.frames.size() * 396u);
        size_t d = 0, intraChecked = 0, interChecked = 0;
        for (const StandardFrame& sf : s.frames) {
            const Frame& f = sf.frame;
            DcPredictor dc(f.mbCols, f.mbRows, f.quant);
            for (size_t i = 0; i < f.mbs.size(); ++i, ++d) {
                const Macroblock& mb = f.mbs[i];
                const int x = static_cast<int>(i) % f.mbCols, y = static_cast<int>(i) / f.mbCols;
                ASSERT_EQ(dump[d].x, x);
                ASSERT_EQ(dump[d].y, y);
                // Skipped macroblocks carry no coefficients to compare, and their dump lines may
                // be unreadable.
                if (mb.kind == MbKind::Skipped) continue;
                ASSERT_TRUE(dump[d].readable);
                for (int b = 0; b < 6; ++b) {
                    const Block& blk = mb.blocks[static_cast<size_t>(b)];
                    const auto& ref = dump[d].blocks[static_cast<size_t>(b)];
                    std::array<int, 64> mine{};
                    // Intra AC starts at scan position 1 because the DC comes as dcDiff, not as a
                    // coefficient. Each run skips that many zero positions before placing its
                    // level. Example: runs 0 then 2 place levels at positions 1 and 4.
                    int pos = mb.kind == MbKind::Intra ? 1 : 0;
                    for (const Coefficient& c : blk.coefs) {
                        pos += c.run;
                        mine[static_cast<size_t>(kZigzag[pos++])] = c.level;
                    }
                    const std::string where = "q " + std::string(q) + " frame " +
                                              std::to_string(&sf - s.frames.data()) + " mb " + std::to_string(x) +
                                              "," + std::to_string(y) + " block " + std::to_string(b);
                    if (mb.kind == MbKind::Intra) {
                        // ffmpeg dumps the DC as its level after prediction. The predictor is
                        // called before the acPred skip so that later neighbours still find this
                        // block's value.
                        ASSERT_EQ(ref[0], dc.level(x, y, b, blk.dcDiff)) << where;
                        if (mb.acPred) continue;  // predicted first row or column
                        for (int k = 1; k < 64; ++k) ASSERT_EQ(ref[static_cast<size_t>(k)], mine[static_cast<size_t>(k)]) << where << " at " << k;
                        ++intraChecked;
                    } else {
                        // Inter blocks are compared after dequantisation, the form ffmpeg's dump
                        // holds for them.
                        for (int k = 0; k < 64; ++k)
                            ASSERT_EQ(ref[static_cast<size_t>(k)], dequantised(mine[static_cast<size_t>(k)], f.quant)) << where << " at " << k;
                        ++interChecked;
                    }
                }
            }
        }
        // Keeps the test from passing when nearly every block was skipped or AC-predicted.
        EXPECT_GT(intraChecked, 1000u);
        EXPECT_GT(interChecked, 1000u);
    }
}

TEST(Reference, TwinDecodesLikeTheOriginalWithRoundingCleared) {
    TempDir dir;
    struct Case {
        int w, h, rate;
    };
    for (const Case c : {Case{352, 288, 25}, Case{352, 240, 30}}) {
        const auto m4v = testsupport::encode(dir, movingPattern(c.w, c.h, c.rate), 16, "-g 8 -qscale:v 4");
        const Rewrite r = rewriteStream(m4v, {});
        int rounded = 0;
        for (const StandardFrame& f : r.source.frames) rounded += f.vop.rounding;
        ASSERT_GT(rounded, 0) << "the encoder no longer alternates rounding: the check would prove nothing";
        const auto twin = testsupport::decodeYuv(dir, r.twin);
        EXPECT_EQ(twin.size(), static_cast<size_t>(c.w * c.h * 3 / 2 * 16));
        // The twin must decode exactly as the source with rounding cleared. The next check keeps
        // this from passing when rounding changed nothing.
        EXPECT_TRUE(twin == testsupport::decodeYuv(dir, clearRounding(r.source))) << c.w << "x" << c.h;
        EXPECT_FALSE(twin == testsupport::decodeYuv(dir, m4v)) << "rounding made no difference";
    }
}

TEST(Reference, FramesRoundTripThroughTheRecordingsFraming) {
    TempDir dir;
    const auto m4v = testsupport::encode(dir, movingPattern(176, 144, 25), 12, "-g 6 -qscale:v 3");
    const RewriteOptions table[] = {
        {}, {.dcOnly = true}, {.noDiag = true}, {.clamp = true}, {.dcOnly = true, .noDiag = true, .clamp = true}};
    for (const RewriteOptions& o : table) {
        const std::string name = std::string(o.dcOnly ? "dconly " : "") + (o.noDiag ? "nodiag " : "") + (o.clamp ? "clamp" : "");
        // The same rewrite in both word orders; both must read back to the same frame.
        const Rewrite word = rewriteStream(m4v, o, WordOrder::Word);
        const Rewrite byte = rewriteStream(m4v, o, WordOrder::Byte);
        std::vector<Frame> readBack;
        for (size_t i = 0; i < word.frames.size(); ++i) {
            const auto& sys = word.systemFrames[i];
            // System frames are whole 32-bit words, and systemFrameSize, taken from the bytes,
            // must agree with the true length.
            ASSERT_EQ(sys.size() % 4, 0u);
            ASSERT_EQ(systemFrameSize(sys), sys.size());
            // Bit 0 of byte 0 is set in every frame; bit 1 is 0 on key frames and 1 otherwise.
            EXPECT_EQ(sys[0] & 1, 1);
            EXPECT_EQ((sys[0] >> 1) & 1, word.frames[i].key ? 0 : 1);
            EXPECT_EQ(sys[7] >> 3, word.frames[i].quant);  // top 5 bits of QuantWord
            Frame f = readSystemFrame(sys, word.frames[i].mbCols, word.frames[i].mbRows);
            EXPECT_EQ(f, word.frames[i]) << name << " frame " << i;
            EXPECT_EQ(readSystemFrame(byte.systemFrames[i], f.mbCols, f.mbRows), f) << name << " frame " << i;
            readBack.push_back(std::move(f));
        }
        // Re-emitted as standard syntax: the twin again, byte for byte.
        EXPECT_EQ(writeStandardTwin(word.source, readBack), word.twin) << name;
        // The twin is a standard stream that reads back as the same frames.
        const StandardStream twin = parseStandardStream(word.twin);
        ASSERT_EQ(twin.frames.size(), word.frames.size());
        for (size_t i = 0; i < twin.frames.size(); ++i) {
            EXPECT_EQ(twin.frames[i].frame, word.frames[i]) << name << " frame " << i;
            EXPECT_EQ(twin.frames[i].vop.rounding, 0);
        }
        // What the options promise.
        size_t moved = 0;
        for (size_t i = 0; i < word.frames.size(); ++i) {
            const Frame& src = word.source.frames[i].frame;
            for (size_t m = 0; m < src.mbs.size(); ++m) {
                const Macroblock& a = src.mbs[m];
                const Macroblock& b = word.frames[i].mbs[m];
                ASSERT_EQ(a.kind, b.kind);
                if (b.kind == MbKind::Inter) {
                    // Whatever the options, a rewritten inter vector stays within -31..31 on each
                    // axis.
                    EXPECT_LE(std::abs(b.mv.h), 31);
                    EXPECT_LE(std::abs(b.mv.v), 31);
                    if (o.noDiag) {
                        EXPECT_FALSE(isDiagonal(b.mv));
                    }
                    if (!o.noDiag && !o.clamp) {
                        EXPECT_EQ(a.mv, b.mv);
                    }
                    // Counts inter macroblocks whose vector the rewrite changed. With noDiag the
                    // count must be non-zero, or the diagonal check above proved nothing.
                    moved += a.mv == b.mv ? 0 : 1;
                }
                for (size_t k = 0; k < 6; ++k) {
                    if (o.dcOnly) {
                        // dcOnly keeps each DC difference, leaves no coefficient on intra blocks
                        // and at most one on inter blocks; without it every block is untouched.
                        EXPECT_LE(b.blocks[k].coefs.size(), b.kind == MbKind::Intra ? 0u : 1u);
                        EXPECT_EQ(b.blocks[k].dcDiff, a.blocks[k].dcDiff);
                    } else {
                        EXPECT_EQ(b.blocks[k], a.blocks[k]);
                    }
                }
            }
        }
        if (o.noDiag) {
            EXPECT_GT(moved, 0u) << "no diagonal vector in the test stream";
        }
        // ffmpeg reads the twin whole.
        EXPECT_EQ(testsupport::decodeYuv(dir, word.twin).size(), 176u * 144 * 3 / 2 * 12) << name;
    }
}

TEST(Reference, RefusesWhatTheFramingCannotExpress) {
    TempDir dir;
    struct Case {
        const char* extra;
        const char* message;
    };
    // Each row pairs extra encoder flags with the text the refusal must contain.
    const Case cases[] = {
        {"-qscale:v 5 -bf 1", "frame 2: B-VOP"},
        {"-qscale:v 5 -flags +mv4", "four motion vectors"},
        {"-qscale:v 5 -flags +qpel", "frame 0: quarter-sample motion compensation"},
        {"-qscale:v 5 -data_partitioning 1", "frame 0: data partitioning"},
        {"-qscale:v 5 -ps 300", "frame 0: resync markers"},
        {"-qscale:v 5 -flags +ildct", "frame 0: interlaced coding"},
        {"-qscale:v 5 -mpeg_quant 1", "frame 0: MPEG quantisation matrices"},
        {"-b:v 300k -lumi_mask 0.5", "a quantiser change inside the VOP"},
        {"-qscale:v 5 -me_range 0", "lies outside -31..31 half samples"},
    };
    // Fast motion, so that long vectors and four-vector macroblocks occur.
    const std::string source = "testsrc2=size=176x144:rate=25,scroll=horizontal=0.06:vertical=0.04";
    for (const Case& c : cases) {
        // extra follows encode()'s defaults, so -bf 1 and -me_range 0 here replace its -bf 0 and
        // -me_range 31.
        const auto m4v = testsupport::encode(dir, source, 8, std::string("-g 4 ") + c.extra);
        try {
            rewriteStream(m4v, {});
            ADD_FAILURE() << c.extra << ": accepted";
        } catch (const Refused& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.extra << ": " << e.what();
            // Every refusal message begins with "frame ", whatever feature it names.
            EXPECT_EQ(std::string(e.what()).rfind("frame ", 0), 0u) << e.what();
        }
    }
    // Damage: a stream cut inside a VOP is refused, naming that VOP.
    auto m4v = testsupport::encode(dir, source, 3, "-g 4 -qscale:v 5");
    const StandardStream whole = parseStandardStream(m4v);
    // Cuts the stream halfway through the second VOP's bytes. Example: a VOP spanning bytes
    // 1000..1600 leaves 1300 bytes.
    m4v.resize(whole.frames[1].vop.start + (whole.frames[1].vop.end - whole.frames[1].vop.start) / 2);
    try {
        parseStandardStream(m4v);
        ADD_FAILURE() << "a cut stream was accepted";
    } catch (const Refused& e) {
        EXPECT_EQ(e.frame(), 1) << e.what();
    }
}

TEST(Reference, CommandNamesTheRefusedFrame) {
    TempDir dir;
    testsupport::writeFile(dir / "b.m4v", testsupport::encode(dir, movingPattern(176, 144, 25), 4, "-qscale:v 5 -bf 1"));
    std::string out;
    // M4REWRITE is the rewriter's path, given by the build. A refusal must exit with 1 and print
    // the input name and the frame, which run() captures from stderr.
    EXPECT_EQ(testsupport::run(std::string(M4REWRITE) + " --frames '" + (dir / "b.frames").string() + "' '" +
                                   (dir / "b.m4v").string() + "'",
                               &out),
              1);
    EXPECT_NE(out.find("b.m4v: frame 2: B-VOP"), std::string::npos) << out;
    // A refused run must leave no partial .frames file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "b.frames"));
}

TEST(Reference, DamagedDataIsRefusedNeverMisread) {
    TempDir dir;
    const auto m4v = testsupport::encode(dir, movingPattern(176, 144, 25), 4, "-g 2 -qscale:v 4");
    const Rewrite good = rewriteStream(m4v, {});
    // A fixed seed makes every run flip the same bits.
    std::mt19937 rnd(7);
    int refused = 0;
    for (int trial = 0; trial < 300; ++trial) {
        auto bad = m4v;
        // Three single-bit flips anywhere in the stream; two may land on the same bit and cancel.
        for (int k = 0; k < 3; ++k) bad[rnd() % bad.size()] ^= static_cast<uint8_t>(1u << (rnd() % 8));
        try {
            parseStandardStream(bad);
        } catch (const Refused& e) {
            ++refused;
            EXPECT_EQ(std::string(e.what()).rfind("frame ", 0), 0u) << e.what();
        }
        // The recordings' framing: a damaged frame is refused with its place,
        // or read as some frame, never read outside its bytes.
        auto sys = good.systemFrames[1 + static_cast<size_t>(trial) % 3];
        sys[4 + rnd() % (sys.size() - 4)] ^= static_cast<uint8_t>(1u << (rnd() % 8));
        try {
            readSystemFrame(sys, good.frames[0].mbCols, good.frames[0].mbRows);
        } catch (const SystemFrameError&) {
        }
    }
    // More than two thirds of the damaged streams must be refused.
    EXPECT_GT(refused, 200);
}
