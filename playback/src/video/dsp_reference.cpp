// Reference kernels: plain code that follows the arithmetic step by step.
// The vector kernels must give exactly these results.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "dsp.h"

namespace r26::video {
namespace {

// Clamps to the byte range. Every pixel a kernel stores passes through here: the transform
// outputs, the sums in IdctAdd and the colour channels.
std::uint8_t Clamp255(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }
// Keeps the row pass of the transform within 16 bits. It also bounds the pixel-plus-residual sum
// in IdctAdd before the byte clamp.
std::int16_t Saturate16(int v) { return static_cast<std::int16_t>(std::clamp(v, -32768, 32767)); }

// ---------------------------------------------------------------------------
// Inverse transform

constexpr int kW1 = 2841, kW2 = 2676, kW3 = 2408, kW5 = 1609, kW6 = 1108, kW7 = 565;

// One line x0..x7 -> the eight 32-bit sums y0..y7.
void TransformLine(const int x[8], int y[8]) {
    // Even half: x0 and x4 are weighted by 2048 (2^11), x2 and x6 by kW2 and kW6. For a row
    // holding only x0 = 8, all four sums are 16384.
    int a0 = 2048 * (x[0] + x[4]) + kW2 * x[2] + kW6 * x[6];
    int a1 = 2048 * (x[0] - x[4]) + kW6 * x[2] - kW2 * x[6];
    int a2 = 2048 * (x[0] - x[4]) - kW6 * x[2] + kW2 * x[6];
    int a3 = 2048 * (x[0] + x[4]) - kW2 * x[2] - kW6 * x[6];
    // Odd half: only x1, x3, x5 and x7 contribute, so a DC-only line leaves b0..b3 at zero.
    int b0 = kW1 * x[1] + kW3 * x[3] + kW5 * x[5] + kW7 * x[7];
    int b1 = kW3 * x[1] - kW7 * x[3] - kW1 * x[5] - kW5 * x[7];
    int b2 = kW5 * x[1] - kW1 * x[3] + kW7 * x[5] + kW3 * x[7];
    int b3 = kW7 * x[1] - kW5 * x[3] + kW3 * x[5] - kW1 * x[7];
    // Outputs pair up mirror-wise: y[k] = a + b and y[7-k] = a - b use the same even and odd sums.
    y[0] = a0 + b0;
    y[7] = a0 - b0;
    y[1] = a1 + b1;
    y[6] = a1 - b1;
    y[2] = a2 + b2;
    y[5] = a2 - b2;
    y[3] = a3 + b3;
    y[4] = a3 - b3;
}

// Rows first, each output (sum + 256) >> 9 kept as a (saturated) 16-bit
// value; then columns, each output (sum + 32768) >> 16.
void InverseTransform(const std::int16_t* block, int out[64]) {
    // Worked DC case with block[0] = 8 and the rest zero. The row pass gives 16384 across row 0,
    // and (16384 + 256) >> 9 = 32. The column pass gives 2048 * 32 = 65536, and (65536 + 32768) >>
    // 16 = 1, so all 64 outputs are 1.
    std::int16_t rows[64];
    for (int r = 0; r < 8; ++r) {
        int x[8], y[8];
        for (int c = 0; c < 8; ++c) x[c] = std::clamp<int>(block[8 * r + c], -2048, 2047);
        TransformLine(x, y);
        for (int c = 0; c < 8; ++c) rows[8 * r + c] = Saturate16((y[c] + 256) >> 9);
    }
    for (int c = 0; c < 8; ++c) {
        int x[8], y[8];
        for (int r = 0; r < 8; ++r) x[r] = rows[8 * r + c];
        TransformLine(x, y);
        for (int r = 0; r < 8; ++r) out[8 * r + c] = (y[r] + 32768) >> 16;
    }
}

// Overwrites the 8x8 area at dst; stride is the step from one output row to the next. Earlier
// contents are ignored.
void IdctPut(std::uint8_t* dst, std::ptrdiff_t stride, const std::int16_t* block) {
    int out[64];
    InverseTransform(block, out);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) dst[r * stride + c] = Clamp255(out[8 * r + c]);
}

// Adds the decoded residual to the pixels already at dst rather than replacing them.
void IdctAdd(std::uint8_t* dst, std::ptrdiff_t stride, const std::int16_t* block) {
    int out[64];
    InverseTransform(block, out);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            std::uint8_t& p = dst[r * stride + c];
            p = Clamp255(Saturate16(p + out[8 * r + c]));
        }
}

// The DC-only forms, through the whole transform of that block.
template <IdctFn Transform>
void IdctDc(std::uint8_t* dst, std::ptrdiff_t stride, int dc) {
    // A zeroed block with only coefficient 0 set, run through the full kernel. The DC forms
    // therefore match IdctPut or IdctAdd exactly; dc = 8 with IdctPut writes 1 to all 64 pixels.
    std::int16_t block[64] = {};
    block[0] = static_cast<std::int16_t>(dc);
    Transform(dst, stride, block);
}

// ---------------------------------------------------------------------------
// Prediction: averages round up, the diagonal one is the average of the two
// rounded horizontal averages of the row and the row below.

int Average(int a, int b) { return (a + b + 1) >> 1; }

// Half is a template value, so the switch picks its case at compile time. The half-sample cases
// read one column beyond Width, and the down and diagonal cases one row beyond height. src and dst
// share one stride.
template <int Width, int Half>
void Predict(std::uint8_t* dst, const std::uint8_t* src, std::ptrdiff_t stride, int height) {
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = src + y * stride;
        const std::uint8_t* below = row + stride;
        for (int x = 0; x < Width; ++x) {
            int v;
            switch (Half) {
                case kFullSample: v = row[x]; break;
                case kHalfRight: v = Average(row[x], row[x + 1]); break;
                case kHalfDown: v = Average(row[x], below[x]); break;
                // Diagonal example: row 10, 11 and below 12, 14 give Average(11, 13) = 12. This is
                // not the rounded mean of the four samples taken at once.
                default: v = Average(Average(row[x], row[x + 1]), Average(below[x], below[x + 1])); break;
            }
            dst[y * stride + x] = static_cast<std::uint8_t>(v);
        }
    }
}

// ---------------------------------------------------------------------------
// Post filter. A segment is a run of `lines` lines across one block edge;
// on each line s0..s9 are the ten samples with the edge between s4 and s5.

struct Segment {
    // How many of the eight rows of s are in use: 4 for vertical edges, 8 for horizontal ones.
    int lines;
    int s[8][10];
};

// along and across let one loader serve both edge directions. Vertical edges use along = 1 and
// across = stride; horizontal edges swap them.
struct SegmentPlace {
    const std::uint8_t* src;  // s0 of the first line
    std::uint8_t* dst;        // the same place in the output
    std::ptrdiff_t along;     // from s(k) to s(k+1)
    std::ptrdiff_t across;    // from one line to the next
};

// Reads all ten samples per line, but Store writes back only s1..s8. s0 and s9 are context that
// the filter may look at but never changes.
Segment Load(const SegmentPlace& at, int lines) {
    Segment seg{lines, {}};
    for (int l = 0; l < lines; ++l)
        for (int k = 0; k < 10; ++k) seg.s[l][k] = at.src[l * at.across + k * at.along];
    return seg;
}

void Store(const SegmentPlace& at, const Segment& seg) {
    for (int l = 0; l < seg.lines; ++l)
        for (int k = 1; k <= 8; ++k) at.dst[l * at.across + k * at.along] = static_cast<std::uint8_t>(seg.s[l][k]);
}

// Nine-tap smoothing of s1..s8 with p0 and p9 standing for everything
// beyond.
void SmoothLine(int* s, int p0, int p9, int rounding) {
    // The weights sum to 16, so >> 4 normalises. Taps past either end clamp to index 0 or 9 and
    // repeat p0 or p9. Outputs come from the copy p, so rewriting s[n] never feeds a later tap. A
    // flat line v stays v for rounding 0 or 8.
    static constexpr int kWeights[9] = {1, 1, 2, 2, 4, 2, 2, 1, 1};
    int p[10];
    p[0] = p0;
    for (int k = 1; k <= 8; ++k) p[k] = s[k];
    p[9] = p9;
    for (int n = 1; n <= 8; ++n) {
        int sum = rounding;
        for (int k = -4; k <= 4; ++k) sum += kWeights[k + 4] * p[std::clamp(n + k, 0, 9)];
        s[n] = sum >> 4;
    }
}

// Default mode: moves s4 and s5 towards each other when the step between
// them looks like a block edge rather than picture content.
void DefaultLine(int* s, int limit) {
    // Example with s1..s4 = 100 and s5..s8 = 90: a0 = 20 - 50 = -30 and step = 10, so the signs
    // are opposite. a1 = a2 = 0, giving e = 30. d = (150 + 32) >> 6 = 2, within 0..5, so s4
    // becomes 98 and s5 becomes 92, provided limit exceeds 30.
    int a0 = 2 * (s[3] - s[6]) - 5 * (s[4] - s[5]);
    int step = s[4] - s[5];
    bool opposite = (a0 < 0 && step > 0) || (a0 > 0 && step < 0) || (a0 == 0 && step < 0);
    if (std::abs(a0) >= limit || !opposite) return;
    int a1 = 2 * s[1] - 5 * s[2] + 5 * s[3] - 2 * s[4];
    int a2 = 2 * s[5] - 5 * s[6] + 5 * s[7] - 2 * s[8];
    int e = std::abs(a0) - std::min(std::abs(a1), std::abs(a2));
    // Capping d at half the step keeps s4 and s5 from crossing over.
    int d = std::clamp((5 * e + 32) >> 6, 0, std::abs(step) >> 1);
    if (step > 0) {
        s[4] -= d;
        s[5] += d;
    } else {
        s[4] += d;
        s[5] -= d;
    }
}

// The rules of the SSE path. T is the quantiser rounded down to odd.
void FilterSegmentSsePath(Segment& seg, bool verticalEdge, int quantiser) {
    // Quantiser 6 gives t = 5; quantiser 7 stays 7.
    const int t = (quantiser & 1) ? quantiser : quantiser - 1;
    int busy = 0;
    for (int l = 0; l < seg.lines; ++l)
        for (int k = 1; k <= 7; ++k) busy += std::abs(seg.s[l][k] - seg.s[l][k + 1]) >= 2;
    bool smooth = busy <= (verticalEdge ? 16 : 24);
    if (smooth) {
        int spread = 0;
        for (int l = 0; l < seg.lines; ++l) spread += std::abs(seg.s[l][1] - seg.s[l][8]);
        // Sums |s1 - s8| over all lines. A large total means real content spans the segment, and
        // it is left unfiltered.
        if (spread > (verticalEdge ? 8 : 16) * t) return;
        for (int l = 0; l < seg.lines; ++l) {
            int* s = seg.s[l];
            // s0 and s9 stand for the far side only when they are within t of their neighbour;
            // otherwise the edge sample is repeated.
            int p0 = std::abs(s[0] - s[1]) < t ? s[0] : s[1];
            int p9 = std::abs(s[9] - s[8]) < t ? s[9] : s[8];
            SmoothLine(s, p0, p9, 0);
        }
    } else {
        for (int l = 0; l < seg.lines; ++l) DefaultLine(seg.s[l], 8 * t);
    }
}

// The rules of the MMX path: flat pairs are counted, the thresholds use Q.
void FilterSegmentMmxPath(Segment& seg, bool verticalEdge, int quantiser) {
    // Uses the quantiser as given, without rounding to odd, and truncating smoothing is replaced
    // by rounding 8.
    const int q = quantiser;
    int flat = 0;
    for (int l = 0; l < seg.lines; ++l)
        for (int k = 1; k <= 7; ++k) flat += std::abs(seg.s[l][k] - seg.s[l][k + 1]) <= 1;
    // Flat pairs differ by at most 1. Vertical segments need 16 of 28; horizontal ones need more
    // than 32 of 56.
    bool smooth = verticalEdge ? flat >= 16 : flat > 32;
    if (smooth) {
        bool apply = true;
        if (verticalEdge) {
            // Vertical segments test only their first line, with a strict bound. Horizontal
            // segments require every line to pass, with a non-strict one.
            apply = std::abs(seg.s[0][1] - seg.s[0][8]) < 2 * q;
        } else {
            for (int l = 0; l < seg.lines; ++l) apply = apply && std::abs(seg.s[l][1] - seg.s[l][8]) <= 2 * q;
        }
        if (!apply) return;
        for (int l = 0; l < seg.lines; ++l) {
            int* s = seg.s[l];
            int inner0 = std::abs(s[0] - s[1]), inner9 = std::abs(s[9] - s[8]);
            bool outer = verticalEdge ? (inner0 < q && inner9 < q) : (inner0 <= q && inner9 <= q);
            SmoothLine(s, outer ? s[0] : s[1], outer ? s[9] : s[8], 8);
        }
    } else {
        for (int l = 0; l < seg.lines; ++l) DefaultLine(seg.s[l], 8 * q);
    }
}

template <VideoPath Path>
void FilterSegment(Segment& seg, bool verticalEdge, int quantiser) {
    if constexpr (Path == VideoPath::Sse)
        FilterSegmentSsePath(seg, verticalEdge, quantiser);
    else
        FilterSegmentMmxPath(seg, verticalEdge, quantiser);
}

template <VideoPath Path>
void DeblockVertical(std::uint8_t* dst, const std::uint8_t* src, std::ptrdiff_t stride, int width, int height,
                     int quantiser) {
    // The copy comes first because segments write only columns x-4..x+3 of each edge; every other
    // pixel of dst must still equal src.
    for (int y = 0; y < height; ++y) std::memcpy(dst + y * stride, src + y * stride, static_cast<std::size_t>(width));
    for (int x = 8; x <= width - 8; x += 8) {
        for (int y = 0; y < height; y += 4) {
            // Starting at x - 5 puts s4 in column x - 1 and s5 in column x. Each segment reads
            // from the unfiltered src, so the edge order does not matter.
            SegmentPlace at{src + y * stride + x - 5, dst + y * stride + x - 5, 1, stride};
            Segment seg = Load(at, 4);
            FilterSegment<Path>(seg, true, quantiser);
            Store(at, seg);
        }
    }
}

template <VideoPath Path>
void DeblockHorizontal(std::uint8_t* plane, std::ptrdiff_t stride, int width, int height, int quantiser) {
    // Works in place from top to bottom. The s0 row of an edge, y - 5, is the row the previous
    // edge just rewrote as its s8, so results depend on this order.
    for (int y = 8; y <= height - 8; y += 8) {
        for (int x = 0; x < width; x += 8) {
            SegmentPlace at{plane + (y - 5) * stride + x, plane + (y - 5) * stride + x, stride, 1};
            Segment seg = Load(at, 8);
            FilterSegment<Path>(seg, false, quantiser);
            Store(at, seg);
        }
    }
}

// ---------------------------------------------------------------------------
// Colour conversion

// The MMX path's tables, 6 fraction bits, each entry converted to integer
// the C way (towards zero).
struct ColourTables {
    // Each table is indexed by a sample byte, so y, cb and cr must be 0..255.
    std::array<std::int16_t, 256> luma, cbBlue, cbGreen, crGreen, crRed;
};

constexpr ColourTables BuildColourTables() {
    ColourTables t{};
    for (int s = 0; s < 256; ++s) {
        // Adding 0.5 and then truncating towards zero rounds negative values upwards. For s = 0,
        // -1191.936 + 0.5 becomes -1191. The green tables negate after this conversion.
        t.luma[s] = static_cast<std::int16_t>(static_cast<int>((s - 16) * 1.164 * 64 + 0.5));
        t.cbBlue[s] = static_cast<std::int16_t>(static_cast<int>((s - 128) * 2.018 * 64 + 0.5));
        t.cbGreen[s] = static_cast<std::int16_t>(-static_cast<int>((s - 128) * 0.391 * 64 + 0.5));
        t.crGreen[s] = static_cast<std::int16_t>(-static_cast<int>((s - 128) * 0.813 * 64 + 0.5));
        t.crRed[s] = static_cast<std::int16_t>(static_cast<int>((s - 128) * 1.596 * 64 + 0.5));
    }
    return t;
}

constexpr ColourTables kColourTables = BuildColourTables();
// Pins the table endpoints. luma[255] is 239 * 1.164 * 64 = 17804.544, which becomes 17805.
static_assert(kColourTables.luma[0] == -1191 && kColourTables.luma[16] == 0 && kColourTables.luma[255] == 17805);
static_assert(kColourTables.cbBlue[255] == 16402);

template <VideoPath Path>
Bgr ConvertPixel(int y, int cb, int cr) {
    if constexpr (Path == VideoPath::Sse)
        return ConvertPixelSsePath(y, cb, cr);
    else
        return ConvertPixelMmxPath(y, cb, cr);
}

template <VideoPath Path, OutputFormat Format>
void ConvertRow(std::uint8_t* out, const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                int width) {
    for (int x = 0; x < width; ++x) {
        // Each cb or cr sample covers two luma samples, so x = 2 and x = 3 both use index 1.
        const int c = x >> 1;
        if constexpr (Format == kYuy2) {
            out[2 * x] = y[x];
            // Byte order per pair is Y, Cb, Y, Cr; even x gets cb, odd x gets cr.
            out[2 * x + 1] = (x & 1) ? cr[c] : cb[c];
            continue;
        } else {
            Bgr p = ConvertPixel<Path>(y[x], cb[c], cr[c]);
            if constexpr (Format == kRgb32) {
                std::uint8_t* o = out + 4 * x;
                o[0] = p.b;
                o[1] = p.g;
                o[2] = p.r;
                o[3] = p.fourth;
            } else if constexpr (Format == kRgb24) {
                std::uint8_t* o = out + 3 * x;
                o[0] = p.b;
                o[1] = p.g;
                o[2] = p.r;
            } else {
                // 565 keeps 5 bits of red, 6 of green and 5 of blue; 555 keeps 5 of each with the
                // top bit zero. Pure red 255, 0, 0 in 565 is 0xF800, stored low byte first as
                // 0x00, 0xF8.
                unsigned v = Format == kRgb565 ? ((p.r >> 3) << 11) | ((p.g >> 2) << 5) | (p.b >> 3)
                                               : ((p.r >> 3) << 10) | ((p.g >> 3) << 5) | (p.b >> 3);
                out[2 * x] = static_cast<std::uint8_t>(v);
                out[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
            }
        }
    }
}

// Indexed by OutputFormat value in InstallPath and ReferenceConverter, so the entry order has to
// follow the format values.
template <VideoPath Path>
constexpr ConvertRowFn kConverters[kOutputFormatCount] = {
    ConvertRow<Path, kYuy2>, ConvertRow<Path, kRgb32>, ConvertRow<Path, kRgb24>,
    ConvertRow<Path, kRgb565>, ConvertRow<Path, kRgb555>};

// Same order as kConverters; each entry passes the matching ConvertRow to ConvertEachRowOfPair.
template <VideoPath Path>
constexpr ConvertRowPairFn kPairConverters[kOutputFormatCount] = {
    ConvertEachRowOfPair<ConvertRow<Path, kYuy2>>, ConvertEachRowOfPair<ConvertRow<Path, kRgb32>>,
    ConvertEachRowOfPair<ConvertRow<Path, kRgb24>>, ConvertEachRowOfPair<ConvertRow<Path, kRgb565>>,
    ConvertEachRowOfPair<ConvertRow<Path, kRgb555>>};

// Entry i receives Predict<Width, i>. The table index is thus the Half value the switch compares
// with kFullSample, kHalfRight and kHalfDown; index 3 takes the diagonal case.
template <int Width, int... Half>
void InstallPredictions(PredictFn (&table)[4], std::integer_sequence<int, Half...>) {
    ((table[Half] = Predict<Width, Half>), ...);
}

// Only the deblocking and conversion entries differ between paths; the transform and prediction
// entries are shared.
template <VideoPath Path>
void InstallPath(VideoDsp& dsp) {
    dsp.deblockVertical = DeblockVertical<Path>;
    dsp.deblockHorizontal = DeblockHorizontal<Path>;
    for (int f = 0; f < kOutputFormatCount; ++f) {
        dsp.convertRow[f] = kConverters<Path>[f];
        dsp.convertRowPair[f] = kPairConverters<Path>[f];
    }
}

}  // namespace

// With every sample s taken as s x 257 (the byte in both halves of a 16-bit
// word) and the upper 16 bits of each unsigned product kept, 5 fraction bits.
Bgr ConvertPixelSsePath(int y, int cb, int cr) {
    // s * 257 puts the byte in both halves of a 16-bit word; keeping the top 16 bits of the
    // product follows. Example: y = 255 gives 65535 * 9535 >> 16 = 9534. The fixed offsets in the
    // colour terms cover the luma and chroma biases.
    auto mul = [](int s, int k) { return (s * 257 * k) >> 16; };
    int luma = mul(y, 9535);
    int blue = mul(cb, 16531) - 8863;
    int green = mul(cb, 3203) + mul(cr, 6660) - 4335;
    int red = mul(cr, 13074) - 7133;
    // The fourth byte is always 0 on this path.
    return {Clamp255((luma + blue) >> 5), Clamp255((luma - green) >> 5), Clamp255((luma + red) >> 5), 0};
}

Bgr ConvertPixelMmxPath(int y, int cb, int cr) {
    const ColourTables& t = kColourTables;
    int luma = t.luma[y];
    // All sums use 6 fraction bits. The fourth byte carries the clamped luma, which the 32-bit
    // format stores after red.
    return {Clamp255((luma + t.cbBlue[cb]) >> 6), Clamp255((luma + t.cbGreen[cb] + t.crGreen[cr]) >> 6),
            Clamp255((luma + t.crRed[cr]) >> 6), Clamp255(luma >> 6)};
}

ConvertRowFn ReferenceConverter(VideoPath path, OutputFormat format) {
    // format indexes the table directly, so it must be below kOutputFormatCount.
    return path == VideoPath::Sse ? kConverters<VideoPath::Sse>[format] : kConverters<VideoPath::Mmx>[format];
}

void InitReferenceDsp(VideoDsp& dsp, VideoPath path) {
    dsp.idctPut = IdctPut;
    dsp.idctAdd = IdctAdd;
    dsp.idctPutDc = IdctDc<IdctPut>;
    dsp.idctAddDc = IdctDc<IdctAdd>;
    // Both widths install all four prediction forms, indices 0..3.
    InstallPredictions<16>(dsp.predict16, std::make_integer_sequence<int, 4>{});
    InstallPredictions<8>(dsp.predict8, std::make_integer_sequence<int, 4>{});
    // Any path value other than Sse gets the Mmx rules.
    if (path == VideoPath::Sse)
        InstallPath<VideoPath::Sse>(dsp);
    else
        InstallPath<VideoPath::Mmx>(dsp);
}

}  // namespace r26::video
