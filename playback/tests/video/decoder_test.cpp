// The decoder through its operations: frame heads, grey frames, hand-made
// key and predicted frames, output formats, strides and crops, both paths.
#include "video_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "dsp.h"
#include "decoder_ptr.h"
#include "test_encoder.h"

using namespace r26;
using namespace r26::test;

namespace {

// Creates a decoder on the chosen path, SSE unless told otherwise; a failed creation is recorded
// against the calling test.
DecoderPtr Make(int w, int h, VideoPath path = VideoPath::Sse) {
    DecoderPtr d(CreateVideoDecoder(w, h, path));
    EXPECT_NE(d, nullptr);
    return d;
}

// Tests that loop over this run every case once on each path.
constexpr VideoPath kPaths[] = {VideoPath::Sse, VideoPath::Mmx};

// Decodes and returns the raw planar picture (and the result).
TestPicture DecodeRaw(VideoDecoder* d, int w16, int h16, const std::vector<std::uint8_t>& frame,
                      std::uint32_t* result = nullptr, std::uint32_t extraFlags = 0) {
    // Sized as RawPlanarSize gives it, (w16 + 32) * h16 * 3 / 2, so 32 x 32 takes 3072 bytes; the
    // 0xCD fill marks bytes the decoder does not write.
    std::vector<std::uint8_t> raw(static_cast<std::size_t>((w16 + 32) * h16 * 3 / 2), 0xCD);
    // Extra flags are ORed in beside DECODE_RAW_PLANAR, which lets a test check what wins when
    // both are set.
    std::uint32_t r = DecodeFrame(d, frame.data(), frame.size(), raw.data(), DECODE_RAW_PLANAR | extraFlags);
    if (result) *result = r;
    return TestPicture::FromRaw(raw, w16, h16);
}

DcOnlyKeyFrame RandomKeyFrame(int w, int h, int q, unsigned seed) {
    std::mt19937 rng(seed);
    DcOnlyKeyFrame k(w, h, q);
    // Levels whose DC values stay inside 0..2047 at this quantiser.
    const int lumaMax = 2040 / LumaScaler(q), chromaMax = 2040 / ChromaScaler(q);
    // rng() % (max + 1) gives levels 0..max inclusive; the fixed seed makes every run draw the
    // same frame.
    for (int& l : k.luma) l = static_cast<int>(rng() % static_cast<unsigned>(lumaMax + 1));
    for (int& l : k.cb) l = static_cast<int>(rng() % static_cast<unsigned>(chromaMax + 1));
    for (int& l : k.cr) l = static_cast<int>(rng() % static_cast<unsigned>(chromaMax + 1));
    return k;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and frame heads

TEST(VideoDecoder, CreationRoundsTheSizeAndRefusesImpossibleOnes) {
    // The size is (width + 32) x height x 3 / 2 after rounding; 350 x 286 rounds up to 352 x 288
    // and so needs the same bytes.
    EXPECT_EQ(RawPlanarSize(352, 288), 384u * 288 * 3 / 2);
    EXPECT_EQ(RawPlanarSize(350, 286), 384u * 288 * 3 / 2);
    // Zero, negative and oversized widths or heights each make creation return null.
    for (auto [w, h] : {std::pair{0, 288}, {352, 0}, {-16, 16}, {4097, 16}, {16, 5000}})
        EXPECT_EQ(CreateVideoDecoder(w, h), nullptr) << w << "x" << h;
    DecoderPtr d(CreateVideoDecoder(704, 576));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ProcessorVideoPath(), VideoPath::Sse);  // every x86-64 processor has SSE
}

TEST(VideoDecoder, RefusedFramesWriteNothingAndChangeNothing) {
    DcOnlyKeyFrame key = RandomKeyFrame(32, 32, 5, 1);
    std::vector<std::uint8_t> frame = key.Encode().Build();
    // Overwrites the first four bytes with a new frame word, least significant byte first as in
    // word form.
    auto withWord = [&](std::uint32_t frameWord) {
        std::vector<std::uint8_t> f = frame;
        for (int k = 0; k < 4; ++k) f[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(frameWord >> (8 * k));
        return f;
    };
    // The frame word's count is the whole frame's byte total, frame word included;
    // FrameBits::Build also sets bit 0, and bit 1 for a predicted frame.
    const std::uint32_t count = static_cast<std::uint32_t>(frame.size());
    // A byte-form grey frame of 16 bytes whose word-order marker is clear.
    const std::vector<std::uint8_t> unmarked = {0, 0, 0, 16, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* what;
        std::vector<std::uint8_t> frame;
        std::size_t size;
        // The result each path must return; 0 means the frame was refused.
        std::uint32_t sseResult, mmxResult;
    } cases[] = {
        {"fewer than 8 bytes held", frame, 7, 0, 0},
        {"byte count 4", withWord(4 | 1), frame.size(), 0, 0},
        {"byte count 0", withWord(1), frame.size(), 0, 0},
        {"word form with bit 24", withWord(count | 1 | (1u << 24)), frame.size(), 0, count},
        {"byte form without marker", unmarked, unmarked.size(), 0, 16},
    };
    for (VideoPath path : kPaths) {
        for (const Case& c : cases) {
            DecoderPtr d = Make(32, 32, path);
            std::vector<std::uint8_t> before(RawPlanarSize(32, 32), 0xAB), out = before;
            std::uint32_t r = DecodeFrame(d.get(), c.frame.data(), c.size, out.data(), DECODE_RAW_PLANAR);
            EXPECT_EQ(r, path == VideoPath::Sse ? c.sseResult : c.mmxResult) << c.what;
            // Only refused frames are checked for untouched output, since an accepted one writes a
            // picture.
            if (r == 0) {
                EXPECT_EQ(out, before) << c.what;
            }
        }
        DecoderPtr d = Make(32, 32, path);
        // A null frame with a null output is refused on both paths.
        EXPECT_EQ(DecodeFrame(d.get(), nullptr, 100, nullptr, 0), 0u);
    }
    // Accepted by the MMX path: bit 24 does not matter to it.
    DecoderPtr mmx = Make(32, 32, VideoPath::Mmx);
    EXPECT_EQ(DecodeRaw(mmx.get(), 32, 32, withWord(count | 1 | (1u << 24))), key.Picture());
    // A refused frame leaves the reference: skipped macroblocks still copy
    // the key frame.
    DecoderPtr sse = Make(32, 32);
    // The key frame goes first, so the refused frame has a reference it could disturb.
    DecodeRaw(sse.get(), 32, 32, frame);
    DecodeRaw(sse.get(), 32, 32, withWord(count | 1 | (1u << 24)));
    FrameBits skip;
    skip.predicted = true;
    skip.quantiser = 3;
    // One skip bit per macroblock; 32 x 32 holds four macroblocks.
    skip.data.Put("1111");
    EXPECT_EQ(DecodeRaw(sse.get(), 32, 32, skip.Build()), key.Picture());
}

TEST(VideoDecoder, WordAndByteFormsDecodeAlike) {
    DcOnlyKeyFrame key = RandomKeyFrame(48, 32, 9, 2);
    FrameBits bits = key.Encode();
    for (VideoPath path : kPaths) {
        DecoderPtr a = Make(48, 32, path), b = Make(48, 32, path);
        std::vector<std::uint8_t> word = bits.Build(false), byte = bits.Build(true);
        // The two forms must differ in bytes, or the test would only compare a frame with itself.
        ASSERT_NE(word, byte);
        std::uint32_t ra = 0, rb = 0;
        TestPicture pa = DecodeRaw(a.get(), 48, 32, word, &ra), pb = DecodeRaw(b.get(), 48, 32, byte, &rb);
        // An accepted frame returns its own byte count.
        EXPECT_EQ(ra, word.size());
        EXPECT_EQ(rb, ra);
        EXPECT_EQ(pa, key.Picture());
        EXPECT_EQ(pb, pa);
    }
}

// ---------------------------------------------------------------------------
// Grey frames

namespace {

std::vector<std::uint8_t> GreyFrame(int level) {
    // FrameWord: 12 bytes, key frame; QuantWord: quantiser 0, level in 23..16.
    std::vector<std::uint8_t> f = {12 | 1, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(level), 0, 0x55, 0x55, 0x55, 0x55};
    return f;
}

}  // namespace

TEST(VideoDecoder, GreyFramesFillEveryFormatAndReturnTheByteCount) {
    // Two pixels of grey 128 in each format; in RGB32 the SSE path writes 128 into the fourth byte
    // and the MMX path writes 0.
    struct Case {
        int code;
        VideoPath path;
        std::vector<std::uint8_t> pixel;  // bytes of two pixels
    } cases[] = {
        {VIDEO_OUT_RGB32, VideoPath::Sse, {128, 128, 128, 128, 128, 128, 128, 128}},
        {VIDEO_OUT_RGB32, VideoPath::Mmx, {128, 128, 128, 0, 128, 128, 128, 0}},
        {VIDEO_OUT_RGB24, VideoPath::Sse, {128, 128, 128, 128, 128, 128}},
        {VIDEO_OUT_YUY2, VideoPath::Sse, {128, 128, 128, 128}},
        // R 16, G 32, B 16: 0x8410 (565); every field 16: 0x4210 (555).
        {VIDEO_OUT_RGB565, VideoPath::Sse, {0x10, 0x84, 0x10, 0x84}},
        {VIDEO_OUT_RGB555, VideoPath::Mmx, {0x10, 0x42, 0x10, 0x42}},
    };
    for (const Case& c : cases) {
        DecoderPtr d = Make(30, 6, c.path);  // cropped to 30 x 6
        // The low three bits of each output code give the bytes per pixel, e.g. 4 for RGB32 and 2
        // for YUY2.
        const int bpp = c.code & 7;
        ASSERT_TRUE(SetOutputFormat(d.get(), 30 * bpp, c.code));
        // Exactly the cropped picture plus 16 guard bytes that must keep 0xEE.
        std::vector<std::uint8_t> out(30u * bpp * 6 + 16, 0xEE);
        std::vector<std::uint8_t> frame = GreyFrame(128);
        // A grey frame returns its 12 bytes.
        EXPECT_EQ(DecodeFrame(d.get(), frame.data(), frame.size(), out.data(), 0), 12u) << c.code;
        // Rows of 30 pixels hold whole two-pixel patterns, so the pattern runs on unbroken from
        // row to row.
        for (std::size_t i = 0; i < 30u * bpp * 6; ++i) ASSERT_EQ(out[i], c.pixel[i % c.pixel.size()]) << c.code << " at " << i;
        for (std::size_t i = 30u * bpp * 6; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "written past the picture";
    }
}

TEST(VideoDecoder, GreyFrameRawFillAndItChangesNothingInside) {
    for (VideoPath path : kPaths) {
        DcOnlyKeyFrame key = RandomKeyFrame(32, 32, 12, 3);
        DecoderPtr d = Make(32, 32, path);
        // A textured key frame first, so the later skip frame shows which picture stayed the
        // reference.
        TestPicture first = DecodeRaw(d.get(), 32, 32, key.Encode().Build());
        ASSERT_EQ(first, key.Picture());

        std::uint32_t r = 0;
        TestPicture grey = DecodeRaw(d.get(), 32, 32, GreyFrame(77), &r);
        EXPECT_EQ(r, 12u);
        // Luma takes the frame's level and chroma is 128 whatever the level.
        EXPECT_EQ(grey.y, std::vector<std::uint8_t>(32 * 32, 77));
        EXPECT_EQ(grey.cb, std::vector<std::uint8_t>(16 * 16, 128));
        EXPECT_EQ(grey.cr, std::vector<std::uint8_t>(16 * 16, 128));

        // A predicted frame of skipped macroblocks copies what was decoded
        // before the grey frame.
        FrameBits skip;
        skip.predicted = true;
        skip.quantiser = 12;
        skip.data.Put("1111");
        EXPECT_EQ(DecodeRaw(d.get(), 32, 32, skip.Build()), first);
    }
}

// ---------------------------------------------------------------------------
// Key frames

TEST(VideoDecoder, DcOnlyKeyFramesAtEveryQuantiserClass) {
    // Each quantiser is also its seed, so every run decodes the same frames.
    for (int q : {1, 4, 5, 8, 9, 17, 24, 25, 31}) {
        DcOnlyKeyFrame key = RandomKeyFrame(64, 48, q, static_cast<unsigned>(q));
        std::vector<std::uint8_t> frame = key.Encode().Build();
        for (VideoPath path : kPaths) {
            DecoderPtr d = Make(64, 48, path);
            std::uint32_t r = 0;
            EXPECT_EQ(DecodeRaw(d.get(), 64, 48, frame, &r), key.Picture()) << "q " << q;
            EXPECT_EQ(r, frame.size());
        }
    }
}

TEST(VideoDecoder, FlatKeyFrameIsFlatAndThePostFilterKeepsIt) {
    DcOnlyKeyFrame key(48, 32, 6);
    std::fill(key.luma.begin(), key.luma.end(), 9);  // 9 x 12 = 108 -> (108 + 4) >> 3 = 14
    std::fill(key.cb.begin(), key.cb.end(), 11);
    std::fill(key.cr.begin(), key.cr.end(), 11);
    std::vector<std::uint8_t> frame = key.Encode().Build();
    for (VideoPath path : kPaths) {
        DecoderPtr d = Make(48, 32, path);
        ASSERT_TRUE(SetOutputFormat(d.get(), 48 * 4, VIDEO_OUT_RGB32));
        // Rows of 48 pixels at 4 bytes each.
        std::vector<std::uint8_t> fast(48 * 4 * 32), filtered(fast.size());
        DecodeFrame(d.get(), frame.data(), frame.size(), fast.data(), DECODE_FAST);
        DecodeFrame(d.get(), frame.data(), frame.size(), filtered.data(), 0);
        // Flags 0 run the post filter and DECODE_FAST leaves it off; a flat picture gives the
        // filter nothing to change.
        EXPECT_EQ(fast, filtered);
        TestPicture p = DecodeRaw(d.get(), 48, 32, frame);
        EXPECT_EQ(p.y, std::vector<std::uint8_t>(48 * 32, 14));
    }
}

TEST(VideoDecoder, FirstBlockPredictsFromTheDefaultLevel) {
    // One macroblock at Q 31: luma scaler 46, default level 1024 / 46 = 22.26 -> 22;
    // chroma scaler 25, default 41. Differential +3 gives level 25 -> 25 x 46 = 1150.
    FrameBits f;
    f.quantiser = 31;
    // Intra with chroma not coded, then the cbpy code for no coded luma blocks.
    f.data.Put("1 0011");
    PutIntraDc(f.data, 3, false);
    // Zero differentials: each later block keeps its predicted level.
    for (int b = 1; b < 6; ++b) PutIntraDc(f.data, 0, false);
    DecoderPtr d = Make(16, 16);
    TestPicture p = DecodeRaw(d.get(), 16, 16, f.Build());
    EXPECT_EQ(p.Y(0, 0), DcPixel(25 * 46));
    EXPECT_EQ(p.Y(8, 0), DcPixel(25 * 46));  // block 1 predicts from block 0
    // Chroma starts from its own default 41 and scales by 25.
    EXPECT_EQ(p.cb[0], DcPixel(41 * 25));
}

TEST(VideoDecoder, AcPredictionAndTheScansItChooses) {
    // Q 4: F(L) = 8|L| + 3. One macroblock, DC level 100 everywhere.
    FrameBits f;
    f.quantiser = 4;
    f.data.Put("1");     // intra, chroma not coded
    f.data.Put("0100");  // cbpy 12: blocks 0 and 1 coded
    // Block 0: zigzag; (0,0,+1) at index 1, then last (1,0,-1) at index 8.
    PutIntraDc(f.data, 100 - 128, false);
    f.data.Put("10 0" "0111 1");
    // Block 1 predicts from A (block 0; B and C are defaults, a tie):
    // alternate-vertical scan, (1,0,+2) lands on index 8 = 19; plus the
    // prediction from A's -11: (16 - 8) + 3 = 11.
    PutIntraDc(f.data, 0, true);
    f.data.Put("0011 00 0");
    // Block 2 predicts from C (block 0): its first row gains index 1 = 11.
    PutIntraDc(f.data, 0, true);
    // Block 3: A = block 2, B = block 0, C = block 1, all equal: from A, no AC.
    PutIntraDc(f.data, 0, true);
    PutIntraDc(f.data, 0, false);
    PutIntraDc(f.data, 0, false);

    // Builds the expected blocks with the SSE DSP's inverse transform; the same blocks serve both
    // paths, so the MMX path must match it bit for bit here.
    video::VideoDsp dsp{};
    video::InitVideoDsp(dsp, VideoPath::Sse, video::CpuFeatures{});
    auto pixels = [&](std::initializer_list<std::pair<int, int>> coefficients) {
        std::int16_t block[64] = {};
        for (auto [i, v] : coefficients) block[i] = static_cast<std::int16_t>(v);
        std::vector<std::uint8_t> out(64);
        // Coefficients are in raster order: index 1 is row 0 column 1, index 8 is row 1 column 0.
        dsp.idctPut(out.data(), 8, block);
        return out;
    };
    // DC 800 is level 100 times the DC scaler 8 at Q 4; each AC level of magnitude 1 dequantises
    // to 8 + 3 = 11.
    const auto expected0 = pixels({{0, 800}, {1, 11}, {8, -11}});
    const auto expected1 = pixels({{0, 800}, {8, 11}});
    const auto expected2 = pixels({{0, 800}, {1, 11}});
    const auto expected3 = pixels({{0, 800}});
    for (VideoPath path : kPaths) {
        DecoderPtr d = Make(16, 16, path);
        TestPicture p = DecodeRaw(d.get(), 16, 16, f.Build());
        auto block = [&](int b) {
            std::vector<std::uint8_t> v;
            for (int r = 0; r < 8; ++r)
                for (int x = 0; x < 8; ++x) v.push_back(p.Y((b & 1) * 8 + x, (b >> 1) * 8 + r));
            return v;
        };
        EXPECT_EQ(block(0), expected0);
        EXPECT_EQ(block(1), expected1);
        EXPECT_EQ(block(2), expected2);
        EXPECT_EQ(block(3), expected3);
        // Chroma was not coded and comes out flat at 128.
        EXPECT_EQ(p.cb, std::vector<std::uint8_t>(64, 128));
    }
}

// ---------------------------------------------------------------------------
// Predicted frames

namespace {

// One macroblock of a predicted frame; when skip is set the other fields are ignored.
struct InterPlan {
    bool skip = false;
    int dh = 0, dv = 0;        // coded differences
    int h = 0, v = 0;          // the vector they must give (worked out by hand)
    int residual[6] = {};      // inter DC levels per block, 0 = not coded
};

// A predicted frame of skipped and inter macroblocks and the picture it must
// give from `reference`.
std::vector<std::uint8_t> EncodePredicted(const std::vector<InterPlan>& plans, int q) {
    FrameBits f;
    f.predicted = true;
    f.quantiser = q;
    // Indexed by cbpy; the inter form is read at 15 - cbpy.
    static const char* const kCbpyIntraForm[16] = {"0011", "00101", "00100", "1001", "00011", "0111", "000010", "1011",
                                                   "00010", "000011", "0101", "1010", "0100", "1000", "0110", "11"};
    // Indexed by the two chroma bits, Cb the higher one.
    static const char* const kInterMcbpc[4] = {"1", "0000", "0001", "0010"};
    for (const InterPlan& p : plans) {
        // The first bit is 1 for a skipped macroblock and 0 for a coded one.
        f.data.PutBit(p.skip);
        if (p.skip) continue;
        int cbp = 0;
        // Block 0 gives bit 5 and block 5 bit 0, so cbp >> 2 is the luma pattern and cbp & 3 the
        // chroma; residual {5, 0, 0, -3, 2, 0} gives 38, chroma code "0001" and luma table entry
        // 15 - 9 = 6.
        for (int b = 0; b < 6; ++b)
            if (p.residual[b]) cbp |= 32 >> b;
        f.data.Put(kInterMcbpc[cbp & 3]);
        f.data.Put(kCbpyIntraForm[15 - (cbp >> 2)]);
        // Only the differences go in; the decoder adds them to its predicted vector.
        PutMotion(f.data, p.dh);
        PutMotion(f.data, p.dv);
        for (int b = 0; b < 6; ++b)
            if (p.residual[b]) PutInterDcOnly(f.data, p.residual[b]);
    }
    return f.Build();
}

// Models the decoder: each macroblock copies the reference at its half-sample vector and adds a
// flat DC residual per 8 x 8 block, clamped to 0..255.
TestPicture ExpectedPredicted(const TestPicture& ref, const std::vector<InterPlan>& plans, int q) {
    TestPicture out = ref;
    const int cols = ref.w / 16;
    // The inverse quantiser adds q when q is odd and q - 1 when it is even.
    const int offset = (q & 1) ? q : q - 1;
    auto residual = [&](int level) {
        if (level == 0) return 0;
        int f = (2 * q * std::abs(level) + offset) * (level < 0 ? -1 : 1);
        // The dequantised value is clamped to -2048..2047, and (f + 4) >> 3 is its flat pixel
        // offset; at q 6, level 5 gives 60 + 5 = 65 and 69 >> 3 = 8, level -3 gives -41 and -37 >>
        // 3 = -5.
        return (std::clamp(f, -2048, 2047) + 4) >> 3;
    };
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const InterPlan& p = plans[i];
        // Plans run in raster order, cols macroblocks per row.
        const int mx = static_cast<int>(i) % cols, my = static_cast<int>(i) / cols;
        const int h = p.skip ? 0 : p.h, v = p.skip ? 0 : p.v;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                int px = mx * 16 + x, py = my * 16 + y;
                // Vectors are in half samples, so positions are doubled before the vector is
                // added.
                int s = HalfSample(ref.y, ref.w, ref.h, 2 * px + h, 2 * py + v);
                // The residual is picked per 8 x 8 quarter: (y / 8) * 2 + x / 8.
                out.Y(px, py) = static_cast<std::uint8_t>(std::clamp(s + residual(p.residual[(y / 8) * 2 + x / 8]), 0, 255));
            }
        // The chroma vector halves the luma one but keeps a half-sample step when it is odd: 5
        // gives 3, 4 gives 2, -3 gives -1.
        const int ch = (h >> 1) | (h & 1), cv = (v >> 1) | (v & 1);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                int px = mx * 8 + x, py = my * 8 + y;
                int b = HalfSample(ref.cb, ref.w / 2, ref.h / 2, 2 * px + ch, 2 * py + cv);
                int r = HalfSample(ref.cr, ref.w / 2, ref.h / 2, 2 * px + ch, 2 * py + cv);
                // Cb and Cr take the residuals of blocks 4 and 5.
                out.Cb(px, py) = static_cast<std::uint8_t>(std::clamp(b + residual(p.residual[4]), 0, 255));
                out.Cr(px, py) = static_cast<std::uint8_t>(std::clamp(r + residual(p.residual[5]), 0, 255));
            }
    }
    return out;
}

// Decodes a key frame, then the predicted frame; checks the result.
void ExpectPredicted(VideoPath path, int w, int h, const std::vector<InterPlan>& plans, int q, unsigned seed) {
    // The key frame's quantiser is fixed at 7; only the predicted frame's q varies.
    DcOnlyKeyFrame key = RandomKeyFrame(w, h, 7, seed);
    DecoderPtr d = Make(w, h, path);
    TestPicture ref = DecodeRaw(d.get(), w, h, key.Encode().Build());
    // The reference must be right before the predicted frame is judged against it.
    ASSERT_EQ(ref, key.Picture());
    std::uint32_t r = 0;
    std::vector<std::uint8_t> frame = EncodePredicted(plans, q);
    TestPicture got = DecodeRaw(d.get(), w, h, frame, &r);
    EXPECT_EQ(r, frame.size());
    EXPECT_EQ(got, ExpectedPredicted(ref, plans, q));
}

}  // namespace

TEST(VideoDecoder, FirstRowVectorsPredictFromTheLeft) {
    std::vector<InterPlan> plans(4);
    plans[0] = {false, 3, -2, 3, -2, {}};   // left of the first is the side border: 0
    plans[1] = {false, 1, 0, 4, -2, {}};    // predicted (3, -2)
    plans[2].skip = true;                   // vector 0
    plans[3] = {false, 0, 5, 0, 5, {5, 0, 0, -3, 2, 0}};  // left is skipped: 0; DC residuals
    // One row of four macroblocks at 64 x 16.
    for (VideoPath path : kPaths) ExpectPredicted(path, 64, 16, plans, 6, 11);
}

TEST(VideoDecoder, VectorsPredictFromTheMedianOfThreeNeighbours) {
    std::vector<InterPlan> plans(4);
    plans[0] = {false, 6, 4, 6, 4, {}};
    // From the left (6, 4), the differences -8 and +4 give (-2, 8).
    plans[1] = {false, -8, 4, -2, 8, {}};
    // Row 1, first: left 0 (side), above (6, 4), above-right (-2, 8) -> (0, 4).
    plans[2] = {false, 1, 1, 1, 5, {0, 0, 0, 0, 0, 7}};
    // Row 1, second: left (1, 5), above (-2, 8), above-right side 0 -> (0, 5).
    plans[3] = {false, 0, 0, 0, 5, {}};
    for (VideoPath path : kPaths) ExpectPredicted(path, 32, 32, plans, 13, 12);
}

TEST(VideoDecoder, VectorsBeyondThirtyOneAreLimitedInTheSsePathAndZeroedInTheMmxPath) {
    std::vector<InterPlan> sse(3), mmx(3);
    // In the SSE path 33 and -40 are limited to 31 and -31.
    sse[0] = {false, 33, -40, 31, -31, {}};
    sse[1] = {false, 0, 0, 31, -31, {}};   // predicted from the limited left vector
    sse[2] = {false, 10, 3, 31, -28, {}};  // 31 + 10 -> 31
    mmx[0] = {false, 33, -40, 0, 0, {}};
    mmx[1] = {false, 0, 0, 0, 0, {}};
    // In the MMX path the out-of-range first vector becomes (0, 0), so the later macroblocks
    // predict from zero and their differences become their vectors.
    mmx[2] = {false, 10, 3, 10, 3, {}};
    ExpectPredicted(VideoPath::Sse, 48, 16, sse, 3, 13);
    ExpectPredicted(VideoPath::Mmx, 48, 16, mmx, 3, 13);
}

TEST(VideoDecoder, IntraMacroblockInAPredictedFramePredictsOnlyFromIntraNeighbours) {
    // Row of three: inter, intra (left is inter -> default predictor), intra
    // (left is the intra one).
    const int q = 10;  // luma scaler 18, default level 57; chroma 11, default 93
    // The key frame is the reference the inter macroblock copies from.
    DcOnlyKeyFrame key = RandomKeyFrame(48, 16, 7, 14);
    FrameBits f;
    f.predicted = true;
    f.quantiser = q;
    f.data.Put("0" "1" "11");  // coded, inter no chroma, cbpy (15 - 15) -> "11" means 15: no luma
    PutMotion(f.data, 0);
    PutMotion(f.data, 0);
    const int levels[2] = {40, 70};
    for (int m = 0; m < 2; ++m) {
        f.data.Put("0" "011" "0011");  // coded, intra cbpc 0, cbpy 0
        // Block 0 from the left macroblock (default 57 for the first, else 70's block 1).
        PutIntraDc(f.data, levels[m] - (m == 0 ? 57 : levels[0]), false);
        for (int b = 1; b < 4; ++b) PutIntraDc(f.data, 0, false);
        // Chroma of the first intra macroblock starts from the default 93: 100 - 93 = 7 and 80 -
        // 93 = -13; the second inherits 100 and 80 from its left neighbour through zero
        // differentials.
        PutIntraDc(f.data, m == 0 ? 100 - 93 : 0, false);
        PutIntraDc(f.data, m == 0 ? 80 - 93 : 0, false);
    }
    for (VideoPath path : kPaths) {
        DecoderPtr d = Make(48, 16, path);
        TestPicture ref = DecodeRaw(d.get(), 48, 16, key.Encode().Build());
        TestPicture got = DecodeRaw(d.get(), 48, 16, f.Build());
        // The inter macroblock, with a zero vector and no residual, copies the reference.
        for (int x = 0; x < 16; ++x) EXPECT_EQ(got.Y(x, 3), ref.Y(x, 3));
        for (int x = 16; x < 32; ++x) EXPECT_EQ(got.Y(x, 9), DcPixel(40 * 18));
        for (int x = 32; x < 48; ++x) EXPECT_EQ(got.Y(x, 15), DcPixel(70 * 18));
        // Chroma x 12 lies in the second macroblock and x 20 in the third, which must have
        // inherited the levels.
        EXPECT_EQ(got.Cb(12, 2), DcPixel(100 * 11));
        EXPECT_EQ(got.Cr(20, 5), DcPixel(80 * 11));
    }
}

TEST(VideoDecoder, NullOutputStillDecodesAndAdvancesTheReference) {
    DcOnlyKeyFrame key = RandomKeyFrame(32, 16, 8, 15);
    std::vector<InterPlan> plans(2);
    plans[0] = {false, 5, 1, 5, 1, {3, 0, 0, 0, 0, 0}};
    // From the left (5, 1), the differences -7 and 0 give (-2, 1).
    plans[1] = {false, -7, 0, -2, 1, {}};
    std::vector<std::uint8_t> keyFrame = key.Encode().Build();
    DecoderPtr d = Make(32, 16);
    // A null output still returns the byte count, and the key frame becomes the reference for the
    // predicted frame after it.
    EXPECT_EQ(DecodeFrame(d.get(), keyFrame.data(), keyFrame.size(), nullptr, 0), keyFrame.size());
    EXPECT_EQ(DecodeRaw(d.get(), 32, 16, EncodePredicted(plans, 8)), ExpectedPredicted(key.Picture(), plans, 8));
}

// ---------------------------------------------------------------------------
// Output

namespace {

// The decoded picture converted pixel by pixel with a path's arithmetic.
std::vector<std::uint8_t> ExpectedRgb32(const TestPicture& p, int width, int height, VideoPath path) {
    std::vector<std::uint8_t> out;
    for (int r = 0; r < height; ++r)
        for (int x = 0; x < width; ++x) {
            // Luma rows are p.w samples apart and chroma rows p.w / 2; each chroma sample serves a
            // 2 x 2 block of pixels.
            int y = p.y[static_cast<std::size_t>(r * p.w + x)];
            int cb = p.cb[static_cast<std::size_t>(r / 2 * p.w / 2 + x / 2)];
            int cr = p.cr[static_cast<std::size_t>(r / 2 * p.w / 2 + x / 2)];
            video::Bgr c = path == VideoPath::Sse ? video::ConvertPixelSsePath(y, cb, cr)
                                                  : video::ConvertPixelMmxPath(y, cb, cr);
            // Bytes go out blue, green, red, then the fourth byte.
            out.insert(out.end(), {c.b, c.g, c.r, c.fourth});
        }
    return out;
}

}  // namespace

TEST(VideoDecoder, ConvertedOutputIsCroppedAndFollowsTheStrideEitherWay) {
    // 350 x 286 decodes as 352 x 288; the output holds exactly 350 x 286.
    DcOnlyKeyFrame key = RandomKeyFrame(352, 288, 5, 16);
    std::vector<std::uint8_t> frame = key.Encode().Build();
    for (VideoPath path : kPaths) {
        // A negative stride puts picture row 0 at the bottom of the buffer.
        for (int sign : {1, -1}) {
            DecoderPtr d = Make(350, 286, path);
            ASSERT_TRUE(SetOutputFormat(d.get(), sign * 350 * 4, VIDEO_OUT_RGB32));
            auto out = std::make_unique<std::uint8_t[]>(350 * 4 * 286);  // exact: the sanitiser sees overruns
            // DECODE_FAST leaves the post filter off, so the output matches the per-pixel
            // conversion of the unfiltered picture.
            EXPECT_EQ(DecodeFrame(d.get(), frame.data(), frame.size(), out.get(), DECODE_FAST), frame.size());
            std::vector<std::uint8_t> want = ExpectedRgb32(key.Picture(), 350, 286, path);
            for (int r = 0; r < 286; ++r) {
                // With a negative stride, picture row r lands in buffer row 285 - r.
                const int row = sign > 0 ? r : 285 - r;
                ASSERT_EQ(std::memcmp(out.get() + row * 350 * 4, want.data() + r * 350 * 4, 350 * 4), 0)
                    << "row " << r << " sign " << sign;
            }
        }
    }
}

TEST(VideoDecoder, EveryFormatFitsTheCallersPictureWithOddSizes) {
    // 37 x 21 decodes as 48 x 32: rows of 37 pixels, 21 of them, the last
    // luma row with chroma row 10, the odd last pixel with chroma sample 18.
    DcOnlyKeyFrame key = RandomKeyFrame(48, 32, 20, 17);
    std::vector<std::uint8_t> frame = key.Encode().Build();
    const TestPicture p = key.Picture();
    const std::pair<int, video::OutputFormat> formats[] = {{VIDEO_OUT_YUY2, video::kYuy2},
                                                           {VIDEO_OUT_RGB32, video::kRgb32},
                                                           {VIDEO_OUT_RGB24, video::kRgb24},
                                                           {VIDEO_OUT_RGB565, video::kRgb565},
                                                           {VIDEO_OUT_RGB555, video::kRgb555}};
    for (VideoPath path : kPaths)
        for (auto [code, format] : formats)
            for (int sign : {1, -1})
                for (std::uint32_t flags : {0u, std::uint32_t{DECODE_FAST}}) {
                    DecoderPtr d = Make(37, 21, path);
                    // 37 pixels at the format's bytes per pixel, e.g. 148 for RGB32 and 74 for
                    // YUY2.
                    const int rowBytes = 37 * (code & 7);
                    ASSERT_TRUE(SetOutputFormat(d.get(), sign * rowBytes, code));
                    std::vector<std::uint8_t> out(static_cast<std::size_t>(rowBytes * 21 + 64), 0xEE);
                    // The picture starts 32 bytes in, leaving 32 guard bytes on either side that
                    // must stay 0xEE.
                    DecodeFrame(d.get(), frame.data(), frame.size(), out.data() + 32, flags);
                    for (int i = 0; i < 32; ++i) ASSERT_EQ(out[static_cast<std::size_t>(i)], 0xEE) << code;
                    for (std::size_t i = out.size() - 32; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << code;
                    // Only unfiltered output can be compared with the plain row conversion.
                    if (flags != DECODE_FAST) continue;
                    // Each picture row converted on its own, at its place.
                    const video::ConvertRowFn convert = video::ReferenceConverter(path, format);
                    for (int r = 0; r < 21; ++r) {
                        std::vector<std::uint8_t> want(static_cast<std::size_t>(rowBytes));
                        // Picture rows are 48 luma and 24 chroma samples apart; row r takes chroma
                        // row r / 2, so row 20 takes chroma row 10.
                        convert(want.data(), p.y.data() + r * 48, p.cb.data() + r / 2 * 24, p.cr.data() + r / 2 * 24,
                                37);
                        const std::uint8_t* row = out.data() + 32 + (sign > 0 ? r : 20 - r) * rowBytes;
                        ASSERT_EQ(std::vector<std::uint8_t>(row, row + rowBytes), want)
                            << "code " << code << " row " << r << " sign " << sign;
                    }
                }
}

TEST(VideoDecoder, RawPlanarWinsOverFastAndIgnoresTheOutputCode) {
    DcOnlyKeyFrame key = RandomKeyFrame(32, 32, 2, 18);
    std::vector<std::uint8_t> frame = key.Encode().Build();
    DecoderPtr d = Make(32, 32);
    ASSERT_TRUE(SetOutputFormat(d.get(), 32 * 3, VIDEO_OUT_RGB24));
    // With DECODE_RAW_PLANAR set, DECODE_FAST and the RGB24 format do not change what is written.
    EXPECT_EQ(DecodeRaw(d.get(), 32, 32, frame, nullptr, DECODE_FAST), key.Picture());
}

TEST(VideoDecoder, UnknownOutputCodeIsRefusedAndTheOldOneStays) {
    DcOnlyKeyFrame key = RandomKeyFrame(16, 16, 9, 19);
    std::vector<std::uint8_t> frame = key.Encode().Build();
    DecoderPtr d = Make(16, 16);
    std::vector<std::uint8_t> out(16 * 16 * 4, 0xEE);
    // No format yet: the frame is decoded, nothing written.
    EXPECT_EQ(DecodeFrame(d.get(), frame.data(), frame.size(), out.data(), DECODE_FAST), frame.size());
    EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0xEE));
    ASSERT_TRUE(SetOutputFormat(d.get(), 32, VIDEO_OUT_YUY2));
    // Each of these codes is refused, and the YUY2 format set before stays.
    for (int code : {0, 257, 259, 515, 1283, 2050}) EXPECT_FALSE(SetOutputFormat(d.get(), 64, code)) << code;
    DecodeFrame(d.get(), frame.data(), frame.size(), out.data(), DECODE_FAST);
    // YUY2 output starts with the first luma sample, then the first Cb sample.
    EXPECT_EQ(out[0], key.Picture().y[0]);
    EXPECT_EQ(out[1], key.Picture().cb[0]);
    // 16 rows of 32 bytes end before byte 512, so that byte stays untouched.
    EXPECT_EQ(out[16 * 16 * 2], 0xEE);  // still YUY2 rows of 32 bytes
}

TEST(VideoDecoder, FilterPictureFiltersAGivenPictureLikeDecodeDoes) {
    DcOnlyKeyFrame key = RandomKeyFrame(64, 32, 11, 20);
    std::vector<std::uint8_t> frame = key.Encode().Build();
    for (VideoPath path : kPaths) {
        DecoderPtr d = Make(64, 32, path);
        ASSERT_TRUE(SetOutputFormat(d.get(), 64 * 2, VIDEO_OUT_YUY2));
        std::vector<std::uint8_t> raw(RawPlanarSize(64, 32));
        // The raw planar picture first, for FilterPicture to work on.
        DecodeFrame(d.get(), frame.data(), frame.size(), raw.data(), DECODE_RAW_PLANAR);
        std::vector<std::uint8_t> filtered(64 * 2 * 32), viaFilter(filtered.size()), fast(filtered.size());
        DecodeFrame(d.get(), frame.data(), frame.size(), filtered.data(), 0);
        DecodeFrame(d.get(), frame.data(), frame.size(), fast.data(), DECODE_FAST);
        // FilterPicture on the raw picture must equal what a decode with flags 0 writes.
        FilterPicture(d.get(), raw.data(), viaFilter.data());
        EXPECT_EQ(viaFilter, filtered);
        EXPECT_NE(filtered, fast);  // random block levels: the filter does change something
    }
}

TEST(VideoDecoder, BothPathsDecodeTheSamePicturesWithinTheVectorRange) {
    DcOnlyKeyFrame key = RandomKeyFrame(64, 32, 7, 21);
    std::vector<InterPlan> plans(8);
    std::mt19937 rng(22);
    for (InterPlan& p : plans) {
        // About one macroblock in four is skipped; differences of -4..4 keep every vector within
        // 20 either way here, well inside the 31 where the paths part ways.
        p.skip = rng() % 4 == 0;
        p.dh = static_cast<int>(rng() % 9) - 4;
        p.dv = static_cast<int>(rng() % 9) - 4;
        // One block per macroblock gets a residual in -10..10, which may be 0.
        p.residual[rng() % 6] = static_cast<int>(rng() % 21) - 10;
    }
    std::vector<std::uint8_t> frames[2] = {key.Encode().Build(), EncodePredicted(plans, 7)};
    DecoderPtr sse = Make(64, 32, VideoPath::Sse), mmx = Make(64, 32, VideoPath::Mmx);
    // YUY2 rows of 64 pixels at 2 bytes each.
    for (auto* d : {sse.get(), mmx.get()}) ASSERT_TRUE(SetOutputFormat(d, 128, VIDEO_OUT_YUY2));
    for (const auto& f : frames) {
        std::vector<std::uint8_t> a(128 * 32), b(a.size());
        DecodeFrame(sse.get(), f.data(), f.size(), a.data(), DECODE_FAST);
        DecodeFrame(mmx.get(), f.data(), f.size(), b.data(), DECODE_FAST);
        // The key and the predicted frame must both convert identically on the two paths.
        EXPECT_EQ(a, b);
    }
}
