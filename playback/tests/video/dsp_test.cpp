// The pixel kernels: every vector kernel against its reference on random
// input (checkasm style), and the reference kernels against independent
// computations and hand-worked figures.
#include "dsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace r26;
using namespace r26::video;

namespace {

constexpr VideoPath kPaths[] = {VideoPath::Sse, VideoPath::Mmx};

// A path's reference kernels and one vector kernel set of this processor.
struct DspCase {
    std::string name;
    VideoDsp reference;
    VideoDsp fast;
};

constexpr const char* kCaps[] = {"reference", "sse2", "avx2", "avx512"};

// Every path with every kernel set the processor can run, as each cap of
// DVR_SIMD gives it: SSE2 alone, then AVX2 over it, then AVX-512 over both.
std::vector<DspCase> DspCases() {
    const CpuFeatures cpu = DetectCpuFeatures();
    std::vector<std::pair<std::string, CpuFeatures>> sets;
    for (const char* cap : kCaps) {
        const CpuFeatures capped = CapCpuFeatures(cpu, cap);
        if (cap == CpuFeaturesName(capped) && capped.sse2) sets.push_back({cap, capped});
    }
    std::vector<DspCase> cases;
    for (VideoPath path : kPaths)
        for (const auto& [name, features] : sets) {
            DspCase c{std::string(path == VideoPath::Sse ? "SSE path, " : "MMX path, ") + name, {}, {}};
            InitVideoDsp(c.reference, path, CpuFeatures{});
            InitVideoDsp(c.fast, path, features);
            cases.push_back(c);
        }
    return cases;
}

std::vector<std::uint8_t> RandomBytes(std::mt19937& rng, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// Coefficient blocks of several kinds: sparse and realistic, dense, extreme.
void RandomBlock(std::mt19937& rng, int kind, std::int16_t block[64]) {
    std::memset(block, 0, 64 * sizeof *block);
    switch (kind % 4) {
        case 0:  // a few coefficients, mostly low frequencies
            for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i)
                block[rng() % 24] = static_cast<std::int16_t>(static_cast<int>(rng() % 801) - 400);
            break;
        case 1:  // dense, the full range
            for (int i = 0; i < 64; ++i) block[i] = static_cast<std::int16_t>(static_cast<int>(rng() % 4096) - 2048);
            break;
        case 2:  // beyond the range: saturated on input
            for (int i = 0; i < 64; ++i) block[i] = static_cast<std::int16_t>(rng());
            break;
        default:  // DC only
            block[0] = static_cast<std::int16_t>(static_cast<int>(rng() % 4096) - 2048);
            break;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Vector kernels equal the references

TEST(DspKernels, InverseTransformsEqualReference) {
    std::mt19937 rng(1);
    for (const DspCase& k : DspCases()) {
        SCOPED_TRACE(k.name);
        for (int i = 0; i < 20000; ++i) {
            alignas(16) std::int16_t block[64];
            RandomBlock(rng, i, block);
            auto prediction = RandomBytes(rng, 8 * 16);
            for (IdctFn VideoDsp::*fn : {&VideoDsp::idctPut, &VideoDsp::idctAdd}) {
                auto a = prediction, b = prediction;
                (k.reference.*fn)(a.data(), 16, block);
                (k.fast.*fn)(b.data(), 16, block);
                ASSERT_EQ(a, b) << "block kind " << i % 4 << " iteration " << i;
            }
        }
    }
}

// Every DC-only block, the saturated values included: the vector kernels
// take a short way for them, and the DC kernels (which the macroblock layer
// calls for such blocks) must give the whole transform's result.
TEST(DspKernels, DcOnlyInverseTransformsEqualReference) {
    std::mt19937 rng(7);
    struct Form {
        IdctFn VideoDsp::*block;
        IdctDcFn VideoDsp::*dc;
    };
    for (const DspCase& k : DspCases()) {
        SCOPED_TRACE(k.name);
        for (int dc = -32768; dc <= 32767; ++dc) {
            alignas(16) std::int16_t block[64] = {};
            block[0] = static_cast<std::int16_t>(dc);
            auto prediction = RandomBytes(rng, 8 * 16);
            for (Form f : {Form{&VideoDsp::idctPut, &VideoDsp::idctPutDc}, Form{&VideoDsp::idctAdd, &VideoDsp::idctAddDc}}) {
                auto want = prediction, viaBlock = prediction, viaDc = prediction, referenceDc = prediction;
                (k.reference.*f.block)(want.data(), 16, block);
                (k.fast.*f.block)(viaBlock.data(), 16, block);
                (k.fast.*f.dc)(viaDc.data(), 16, dc);
                (k.reference.*f.dc)(referenceDc.data(), 16, dc);
                ASSERT_EQ(viaBlock, want) << "DC " << dc;
                ASSERT_EQ(viaDc, want) << "DC " << dc;
                ASSERT_EQ(referenceDc, want) << "DC " << dc;
            }
        }
    }
}

TEST(DspKernels, PredictionsEqualReference) {
    std::mt19937 rng(2);
    constexpr std::ptrdiff_t stride = 64;
    for (const DspCase& k : DspCases()) {
        SCOPED_TRACE(k.name);
        for (int i = 0; i < 2000; ++i) {
            auto src = RandomBytes(rng, stride * 20);
            auto dstInit = RandomBytes(rng, stride * 20);
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(rng() % 16) + stride;
            for (int half = 0; half < 4; ++half) {
                for (bool wide : {true, false}) {
                    auto a = dstInit, b = dstInit;
                    PredictFn ref = wide ? k.reference.predict16[half] : k.reference.predict8[half];
                    PredictFn fast = wide ? k.fast.predict16[half] : k.fast.predict8[half];
                    ref(a.data() + stride, src.data() + at, stride, wide ? 16 : 8);
                    fast(b.data() + stride, src.data() + at, stride, wide ? 16 : 8);
                    ASSERT_EQ(a, b) << "half " << half << " wide " << wide;
                }
            }
        }
    }
}

TEST(DspKernels, ConvertersEqualReference) {
    std::mt19937 rng(3);
    for (const DspCase& k : DspCases()) {
        SCOPED_TRACE(k.name);
        for (int i = 0; i < 3000; ++i) {
            const int width = 1 + static_cast<int>(rng() % 80);
            auto y = RandomBytes(rng, 96), cb = RandomBytes(rng, 48), cr = RandomBytes(rng, 48);
            for (int f = 0; f < kOutputFormatCount; ++f) {
                std::vector<std::uint8_t> a(4 * 96 + 8, 0xEE), b = a;
                k.reference.convertRow[f](a.data(), y.data(), cb.data(), cr.data(), width);
                k.fast.convertRow[f](b.data(), y.data(), cb.data(), cr.data(), width);
                ASSERT_EQ(a, b) << "format " << f << " width " << width;
            }
        }
    }
}

// The pair form of every converter gives the rows that its row form gives,
// over widths that end in every tail of a vector step.
TEST(DspKernels, PairConvertersEqualReferenceRows) {
    std::mt19937 rng(5);
    for (const DspCase& k : DspCases()) {
        SCOPED_TRACE(k.name);
        for (int i = 0; i < 1500; ++i) {
            const int width = 1 + static_cast<int>(rng() % 160);
            auto y0 = RandomBytes(rng, 160), y1 = RandomBytes(rng, 160);
            auto cb = RandomBytes(rng, 80), cr = RandomBytes(rng, 80);
            if (i % 5 == 0) {  // the extremes of every sample
                for (auto* v : {&y0, &y1, &cb, &cr})
                    for (auto& b : *v) b = (rng() & 1) ? 255 : 0;
            }
            for (int f = 0; f < kOutputFormatCount; ++f) {
                std::vector<std::uint8_t> a0(4 * 160 + 8, 0xEE), a1 = a0, b0 = a0, b1 = a0;
                k.reference.convertRow[f](a0.data(), y0.data(), cb.data(), cr.data(), width);
                k.reference.convertRow[f](a1.data(), y1.data(), cb.data(), cr.data(), width);
                k.fast.convertRowPair[f](b0.data(), b1.data(), y0.data(), y1.data(), cb.data(), cr.data(), width);
                ASSERT_EQ(a0, b0) << "format " << f << " width " << width << ", first row";
                ASSERT_EQ(a1, b1) << "format " << f << " width " << width << ", second row";
            }
        }
    }
}

namespace {

// Planes that exercise both filter modes and both outcomes of the smooth
// mode: blocks of near-equal or random levels with small or large noise.
std::vector<std::uint8_t> FilterTestPlane(std::mt19937& rng, int width, int height, std::ptrdiff_t stride) {
    std::vector<std::uint8_t> plane(static_cast<std::size_t>(stride * height), 0);
    const int kind = static_cast<int>(rng() % 4);
    const int noise = kind == 0 ? 2 : kind == 1 ? 6 : kind == 2 ? 256 : 3;
    for (int by = 0; by < height; by += 8)
        for (int bx = 0; bx < width; bx += 8) {
            int base = kind == 3 ? 120 + static_cast<int>(rng() % 17) : static_cast<int>(rng() % 256);
            for (int y = by; y < by + 8; ++y)
                for (int x = bx; x < bx + 8; ++x)
                    plane[y * stride + x] =
                        static_cast<std::uint8_t>(std::clamp(base + static_cast<int>(rng() % noise) - noise / 2, 0, 255));
        }
    return plane;
}

}  // namespace

TEST(DspKernels, PostFiltersEqualReference) {
    std::mt19937 rng(4);
    for (const DspCase& k : DspCases()) {
        SCOPED_TRACE(k.name);
        for (int i = 0; i < 2000; ++i) {
            const int width = 8 * (1 + static_cast<int>(rng() % 7)), height = 8 * (1 + static_cast<int>(rng() % 5));
            const std::ptrdiff_t stride = width + 24;
            const int q = 1 + static_cast<int>(rng() % 31);
            auto src = FilterTestPlane(rng, width, height, stride);
            std::vector<std::uint8_t> a(src.size(), 0x5A), b = a;
            k.reference.deblockVertical(a.data(), src.data(), stride, width, height, q);
            k.fast.deblockVertical(b.data(), src.data(), stride, width, height, q);
            ASSERT_EQ(a, b) << "vertical edges, q " << q;
            k.reference.deblockHorizontal(a.data(), stride, width, height, q);
            k.fast.deblockHorizontal(b.data(), stride, width, height, q);
            ASSERT_EQ(a, b) << "horizontal edges, q " << q;
        }
    }
}

// ---------------------------------------------------------------------------
// The DVR_SIMD caps

namespace {

// The kernels one instruction set installs, found by installing them over
// an empty table.
std::vector<const void*> KernelsOf(void (*init)(VideoDsp&, VideoPath), VideoPath path) {
    VideoDsp dsp{};
    init(dsp, path);
    const auto* entries = reinterpret_cast<const void* const*>(&dsp);
    std::vector<const void*> out;
    for (std::size_t i = 0; i < sizeof dsp / sizeof(void*); ++i)
        if (entries[i] != nullptr) out.push_back(entries[i]);
    return out;
}

}  // namespace

// Each cap, on a processor with every set, installs kernels of its set and
// of the sets below it and none of any set above; the vector kernels it
// keeps are checked against the reference by the tests above.
TEST(SimdCap, EachCapInstallsOnlyKernelsOfItsSetAndBelow) {
    static_assert(sizeof(VideoDsp) % sizeof(void*) == 0, "the table holds only kernel pointers");
    using Init = void (*)(VideoDsp&, VideoPath);
    const Init inits[] = {InitReferenceDsp, InitSse2Dsp, InitAvx2Dsp, InitAvx512Dsp};
    const CpuFeatures everything{true, true, true};
    for (VideoPath path : kPaths)
        for (int cap = 0; cap < 4; ++cap) {
            SCOPED_TRACE(std::string(path == VideoPath::Sse ? "SSE path, cap " : "MMX path, cap ") + kCaps[cap]);
            const CpuFeatures capped = CapCpuFeatures(everything, kCaps[cap]);
            EXPECT_STREQ(CpuFeaturesName(capped), kCaps[cap]);
            VideoDsp dsp{};
            InitVideoDsp(dsp, path, capped);
            const auto* entries = reinterpret_cast<const void* const*>(&dsp);
            std::vector<int> used(4, 0);
            for (std::size_t i = 0; i < sizeof dsp / sizeof(void*); ++i) {
                int set = -1;
                for (int s = 0; s < 4 && set < 0; ++s) {
                    const auto kernels = KernelsOf(inits[s], path);
                    if (std::find(kernels.begin(), kernels.end(), entries[i]) != kernels.end()) set = s;
                }
                ASSERT_GE(set, 0) << "entry " << i << " is no set's kernel";
                EXPECT_LE(set, cap) << "entry " << i;
                ++used[std::size_t(set)];
            }
            // The cap's own set is used where the compiler built it.
            if (!KernelsOf(inits[cap], path).empty()) EXPECT_GT(used[std::size_t(cap)], 0);
        }
}

TEST(SimdCap, NoCapOrAnUnknownOneChangesNothing) {
    const CpuFeatures everything{true, true, true};
    for (const char* cap : {static_cast<const char*>(nullptr), "", "AVX2", "avx", "neon"})
        EXPECT_STREQ(CpuFeaturesName(CapCpuFeatures(everything, cap)), "avx512") << (cap ? cap : "(none)");
    EXPECT_STREQ(CpuFeaturesName(CapCpuFeatures(CpuFeatures{true, false, false}, "avx512")), "sse2");
}

// The library's choice follows DVR_SIMD as this process was started with it
// (the build runs this test again under each cap).
TEST(SimdCap, LibraryFollowsTheEnvironment) {
    const CpuFeatures detected = DetectCpuFeatures();
    const char* cap = std::getenv("DVR_SIMD");
    EXPECT_STREQ(CpuFeaturesName(LibraryCpuFeatures()), CpuFeaturesName(CapCpuFeatures(detected, cap)));
    if (cap != nullptr && std::string(cap) == "reference") EXPECT_STREQ(CpuFeaturesName(LibraryCpuFeatures()), "reference");
    if (cap == nullptr) EXPECT_STREQ(CpuFeaturesName(LibraryCpuFeatures()), CpuFeaturesName(detected));
}

// ---------------------------------------------------------------------------
// Reference kernels against independent computations

namespace {

// The inverse DCT in double precision.
void DoubleIdct(const std::int16_t* block, double out[64]) {
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double sum = 0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u) {
                    double cu = u == 0 ? std::numbers::sqrt2 / 2 : 1, cv = v == 0 ? std::numbers::sqrt2 / 2 : 1;
                    sum += cu * cv * block[8 * v + u] * std::cos((2 * x + 1) * u * std::numbers::pi / 16) *
                           std::cos((2 * y + 1) * v * std::numbers::pi / 16);
                }
            out[8 * y + x] = sum / 4;
        }
}

}  // namespace

TEST(ReferenceTransform, CloseToTheExactInverseDct) {
    std::mt19937 rng(5);
    VideoDsp dsp{};
    InitVideoDsp(dsp, VideoPath::Sse, CpuFeatures{});
    double squared = 0;
    int worst = 0;
    const int blocks = 3000;
    for (int i = 0; i < blocks; ++i) {
        // Residual-like blocks: coefficients of random 8x8 differences in
        // -128..127, as a forward DCT gives them, rounded.
        std::int16_t block[64];
        double pixels[64];
        for (double& p : pixels) p = static_cast<int>(rng() % 256) - 128;
        for (int v = 0; v < 8; ++v)
            for (int u = 0; u < 8; ++u) {
                double cu = u == 0 ? std::numbers::sqrt2 / 2 : 1, cv = v == 0 ? std::numbers::sqrt2 / 2 : 1, sum = 0;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x)
                        sum += pixels[8 * y + x] * std::cos((2 * x + 1) * u * std::numbers::pi / 16) *
                               std::cos((2 * y + 1) * v * std::numbers::pi / 16);
                block[8 * v + u] = static_cast<std::int16_t>(std::lround(cu * cv * sum / 4));
            }
        double exact[64];
        DoubleIdct(block, exact);
        std::uint8_t out[64];
        std::fill(std::begin(out), std::end(out), 128);
        dsp.idctAdd(out, 8, block);
        for (int j = 0; j < 64; ++j) {
            int want = std::clamp(static_cast<int>(std::lround(128 + exact[j])), 0, 255);
            int diff = out[j] - want;
            worst = std::max(worst, std::abs(diff));
            squared += diff * diff;
        }
    }
    EXPECT_LE(worst, 1);
    EXPECT_LT(squared / (64.0 * blocks), 0.02);
}

TEST(ReferenceTransform, DcOnlyBlockIsDcPlusFourOverEight) {
    VideoDsp dsp{};
    InitVideoDsp(dsp, VideoPath::Sse, CpuFeatures{});
    for (int dc : {-2048, -1000, -4, -5, 0, 3, 4, 12, 1024, 2047, 5000, -32768}) {
        std::int16_t block[64] = {};
        block[0] = static_cast<std::int16_t>(dc);
        std::uint8_t out[64];
        dsp.idctPut(out, 8, block);
        int want = std::clamp((std::clamp(dc, -2048, 2047) + 4) >> 3, 0, 255);
        for (std::uint8_t v : out) ASSERT_EQ(v, want) << dc;
    }
}

TEST(ReferencePrediction, DiagonalHalfSampleRoundsUpTwice) {
    VideoDsp dsp{};
    InitVideoDsp(dsp, VideoPath::Sse, CpuFeatures{});
    std::uint8_t src[32 * 10] = {};
    src[32 + 1] = 1;  // samples 0, 0 / 0, 1 around the first output
    std::uint8_t dst[32 * 10] = {};
    dsp.predict8[kHalfDiagonal](dst, src, 32, 8);
    EXPECT_EQ(dst[0], 1);  // ((0+0+1)>>1 + (0+1+1)>>1 + 1) >> 1
    // (0+0+0+1+2)>>2 would give 0.
}

TEST(ReferenceConverters, FiguresOfBothPaths) {
    struct Case {
        int y, cb, cr;
        Bgr sse, mmx;
    } cases[] = {
        {128, 128, 128, {131, 130, 131, 0}, {130, 130, 130, 130}},
        {16, 128, 128, {1, 0, 0, 0}, {0, 0, 0, 0}},
        // MMX: luma entry integer(219 x 1.164 x 64 + 0.5) = 16315, >> 6 = 254.
        {235, 128, 128, {255, 255, 255, 0}, {254, 254, 254, 254}},
    };
    for (const Case& c : cases) {
        Bgr s = ConvertPixelSsePath(c.y, c.cb, c.cr), m = ConvertPixelMmxPath(c.y, c.cb, c.cr);
        EXPECT_EQ(std::tie(s.b, s.g, s.r, s.fourth), std::tie(c.sse.b, c.sse.g, c.sse.r, c.sse.fourth)) << c.y;
        EXPECT_EQ(std::tie(m.b, m.g, m.r, m.fourth), std::tie(c.mmx.b, c.mmx.g, c.mmx.r, c.mmx.fourth)) << c.y;
    }
    // Sums past 16 bits do not wrap: luma 255 with Cb 255 is blue 255.
    EXPECT_EQ(ConvertPixelMmxPath(255, 255, 128).b, 255);
}

TEST(ReferenceConverters, WithinTwoOfDoublePrecisionBt601) {
    for (int y = 0; y < 256; y += 3)
        for (int cb = 0; cb < 256; cb += 5)
            for (int cr = 0; cr < 256; cr += 5) {
                auto channel = [](double v) { return std::clamp(static_cast<int>(std::lround(v)), 0, 255); };
                int r = channel(1.164 * (y - 16) + 1.596 * (cr - 128));
                int g = channel(1.164 * (y - 16) - 0.813 * (cr - 128) - 0.391 * (cb - 128));
                int b = channel(1.164 * (y - 16) + 2.018 * (cb - 128));
                for (Bgr p : {ConvertPixelSsePath(y, cb, cr), ConvertPixelMmxPath(y, cb, cr)}) {
                    ASSERT_LE(std::abs(p.r - r), 2) << y << " " << cb << " " << cr;
                    ASSERT_LE(std::abs(p.g - g), 2) << y << " " << cb << " " << cr;
                    ASSERT_LE(std::abs(p.b - b), 2) << y << " " << cb << " " << cr;
                }
            }
}

TEST(ReferenceConverters, PixelLayoutsOfTheFiveFormats) {
    VideoDsp dsp{};
    InitVideoDsp(dsp, VideoPath::Sse, CpuFeatures{});
    // Two pixels: Y 128 and 235 sharing Cb 128, Cr 128; then one of Y 16.
    const std::uint8_t y[3] = {128, 235, 16}, cb[2] = {128, 128}, cr[2] = {128, 128};
    struct Case {
        OutputFormat format;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {kYuy2, {128, 128, 235, 128, 16, 128}},
        {kRgb32, {131, 130, 131, 0, 255, 255, 255, 0, 1, 0, 0, 0}},
        {kRgb24, {131, 130, 131, 255, 255, 255, 1, 0, 0}},
        // 565: R 131>>3=16, G 130>>2=32, B 131>>3=16 -> 0x8410
        {kRgb565, {0x10, 0x84, 0xFF, 0xFF, 0x00, 0x00}},
        // 555: R 16, G 16, B 16 -> 0x4210; white 0x7FFF
        {kRgb555, {0x10, 0x42, 0xFF, 0x7F, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> out(c.bytes.size() + 4, 0xEE);
        dsp.convertRow[c.format](out.data(), y, cb, cr, 3);
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<long>(c.bytes.size())), c.bytes)
            << c.format;
        EXPECT_EQ(out[c.bytes.size()], 0xEE) << "written past the row, format " << c.format;
    }
}

// ---------------------------------------------------------------------------
// Post filter, hand-worked

namespace {

// A 16 x 4 plane whose every row is `row`; returns the filtered rows.
std::vector<int> FilterVerticalEdge(VideoPath path, const std::vector<int>& row, int q) {
    VideoDsp dsp{};
    InitVideoDsp(dsp, path, CpuFeatures{});
    std::uint8_t src[16 * 4], dst[16 * 4];
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x) src[16 * y + x] = static_cast<std::uint8_t>(row[x]);
    dsp.deblockVertical(dst, src, 16, 16, 4, q);
    for (int y = 1; y < 4; ++y) EXPECT_EQ(std::memcmp(dst, dst + 16 * y, 16), 0);
    return std::vector<int>(dst, dst + 16);
}

}  // namespace

TEST(ReferencePostFilter, SmoothModeOnAStepBetweenFlatBlocks) {
    std::vector<int> step = {100, 100, 100, 100, 100, 100, 100, 100, 104, 104, 104, 104, 104, 104, 104, 104};
    // Q 4: the SSE path's threshold is 3, no rounding term.
    EXPECT_EQ(FilterVerticalEdge(VideoPath::Sse, step, 4),
              (std::vector<int>{100, 100, 100, 100, 100, 100, 101, 101, 102, 103, 103, 103, 104, 104, 104, 104}));
    // The MMX path adds 8 before the shift.
    EXPECT_EQ(FilterVerticalEdge(VideoPath::Mmx, step, 4),
              (std::vector<int>{100, 100, 100, 100, 100, 101, 101, 102, 103, 103, 104, 104, 104, 104, 104, 104}));
}

TEST(ReferencePostFilter, DefaultModeMovesTheEdgeSamplesTogether) {
    // Busy texture: default mode. s1..s8 = 104 100 104 100 | 120 116 120 116:
    // a0 = 2(104 - 116) - 5(100 - 120) = 76, a1 = a2 = 28, e = 48,
    // d = (5 x 48 + 32) >> 6 = 4: s4 100 -> 104, s5 120 -> 116.
    std::vector<int> texture = {104, 100, 104, 100, 104, 100, 104, 100,
                                120, 116, 120, 116, 120, 116, 120, 116};
    std::vector<int> moved = texture;
    moved[7] = 104;
    moved[8] = 116;
    EXPECT_EQ(FilterVerticalEdge(VideoPath::Sse, texture, 16), moved);  // 76 < 8T = 120
    EXPECT_EQ(FilterVerticalEdge(VideoPath::Mmx, texture, 16), moved);  // 76 < 8Q = 128
    // Q 10: the SSE path's limit is 8 x 9 = 72, the MMX path's 80.
    EXPECT_EQ(FilterVerticalEdge(VideoPath::Sse, texture, 10), texture);
    EXPECT_EQ(FilterVerticalEdge(VideoPath::Mmx, texture, 10), moved);
}

TEST(ReferencePostFilter, QuantiserTwoThresholdIsOneInTheSsePathTwoInTheMmxPath) {
    // s0 differs from s1 by 1: the SSE path (T 1) smooths with p0 = s1, the
    // MMX path (Q 2) with p0 = s0.
    std::vector<int> row = {100, 100, 100, 99, 100, 100, 100, 100, 101, 101, 101, 101, 101, 101, 101, 101};
    std::vector<int> sse = FilterVerticalEdge(VideoPath::Sse, row, 2);
    EXPECT_EQ(std::vector<int>(sse.begin() + 4, sse.begin() + 12), std::vector<int>(8, 100));
    std::vector<int> mmx = FilterVerticalEdge(VideoPath::Mmx, row, 2);
    EXPECT_EQ(mmx[4], 100);  // (594 + 400 + 200 + 200 + 100 + 101 + 8) >> 4
    EXPECT_EQ(mmx[5], 100);  // (396 + 200 + 400 + 200 + 200 + 101 + 101 + 8) >> 4
}

TEST(ReferencePostFilter, FlatPlaneIsUnchanged) {
    for (VideoPath path : kPaths) {
        VideoDsp dsp{};
        InitVideoDsp(dsp, path, CpuFeatures{});
        std::vector<std::uint8_t> src(48 * 32, 77), dst(src.size(), 0);
        for (int q = 1; q <= 31; ++q) {
            dsp.deblockVertical(dst.data(), src.data(), 48, 48, 32, q);
            dsp.deblockHorizontal(dst.data(), 48, 48, 32, q);
            EXPECT_EQ(dst, src) << q;
        }
    }
}

TEST(ReferencePostFilter, HorizontalEdgesSeeEachOthersResults) {
    // Columns are identical, rows step at y = 8 and y = 16: the edge at 16
    // reads row 11 (its s0) after the edge at 8 changed it.
    VideoDsp dsp{};
    InitVideoDsp(dsp, VideoPath::Sse, CpuFeatures{});
    const int width = 8, height = 24;
    std::vector<std::uint8_t> plane(width * height);
    for (int y = 0; y < height; ++y) std::fill_n(plane.begin() + y * width, width, y < 8 ? 100 : y < 16 ? 104 : 108);
    dsp.deblockHorizontal(plane.data(), width, width, height, 4);
    std::vector<int> column;
    for (int y = 0; y < height; ++y) column.push_back(plane[y * width]);
    // Edge 8 as in the vertical case: rows 4..11 -> 100 100 101 101 102 103 103 103.
    // Edge 16 sees s0 (row 11) = 103, within T = 3 of s1 = 104, so p0 = 103.
    EXPECT_EQ(std::vector<int>(column.begin() + 4, column.begin() + 12),
              (std::vector<int>{100, 100, 101, 101, 102, 103, 103, 103}));
    // s'1 of edge 16 (row 12): p = 103, 104 x 4, 108 x 5 ->
    // (6x103 + 4x104 + 2x104 + 2x104 + 104 + 108) >> 4 = 1662 >> 4 = 103; had
    // it read the unfiltered row 11 (104) it would be 1668 >> 4 = 104.
    EXPECT_EQ(column[12], 103);
}
