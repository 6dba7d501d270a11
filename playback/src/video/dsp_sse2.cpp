// SSE2 kernels. Each gives exactly the result of its reference kernel.
#include "dsp.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace r26::video {
namespace {

// The small vector helpers are built into their callers, so that the
// compiler keeps their lanes in registers and drops the lanes a caller
// never reads.
#define R26_INLINE inline __attribute__((always_inline))

// ---------------------------------------------------------------------------
// Inverse transform: both passes work on eight lines at once, one line per
// 16-bit lane; multiply-adds on interleaved pairs give the exact 32-bit sums.

constexpr short kW1 = 2841, kW2 = 2676, kW3 = 2408, kW5 = 1609, kW6 = 1108, kW7 = 565;

__m128i Pair(short a, short b) { return _mm_set_epi16(b, a, b, a, b, a, b, a); }

R26_INLINE void Transpose(__m128i r[8]) {
    __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

// The eight 32-bit sums of four lanes; p04 holds (x0, x4) pairs, p26
// (x2, x6), p13 (x1, x3), p57 (x5, x7).
R26_INLINE void TransformFourLanes(__m128i p04, __m128i p26, __m128i p13, __m128i p57, __m128i y[8]) {
    __m128i e0 = _mm_madd_epi16(p04, Pair(2048, 2048));
    __m128i e1 = _mm_madd_epi16(p04, Pair(2048, -2048));
    __m128i f0 = _mm_madd_epi16(p26, Pair(kW2, kW6));
    __m128i f1 = _mm_madd_epi16(p26, Pair(kW6, -kW2));
    __m128i a0 = _mm_add_epi32(e0, f0), a3 = _mm_sub_epi32(e0, f0);
    __m128i a1 = _mm_add_epi32(e1, f1), a2 = _mm_sub_epi32(e1, f1);
    __m128i b0 = _mm_add_epi32(_mm_madd_epi16(p13, Pair(kW1, kW3)), _mm_madd_epi16(p57, Pair(kW5, kW7)));
    __m128i b1 = _mm_add_epi32(_mm_madd_epi16(p13, Pair(kW3, -kW7)), _mm_madd_epi16(p57, Pair(-kW1, -kW5)));
    __m128i b2 = _mm_add_epi32(_mm_madd_epi16(p13, Pair(kW5, -kW1)), _mm_madd_epi16(p57, Pair(kW7, kW3)));
    __m128i b3 = _mm_add_epi32(_mm_madd_epi16(p13, Pair(kW7, -kW5)), _mm_madd_epi16(p57, Pair(kW3, -kW1)));
    const __m128i a[4] = {a0, a1, a2, a3}, b[4] = {b0, b1, b2, b3};
    for (int i = 0; i < 4; ++i) {
        y[i] = _mm_add_epi32(a[i], b[i]);
        y[7 - i] = _mm_sub_epi32(a[i], b[i]);
    }
}

// x[k]: the k-th input of every lane. Out: (sum + round) >> shift per lane,
// packed back to 16 bits with saturation.
template <int Round, int Shift>
R26_INLINE void TransformLanes(const __m128i x[8], __m128i out[8]) {
    __m128i lo[8], hi[8];
    TransformFourLanes(_mm_unpacklo_epi16(x[0], x[4]), _mm_unpacklo_epi16(x[2], x[6]),
                       _mm_unpacklo_epi16(x[1], x[3]), _mm_unpacklo_epi16(x[5], x[7]), lo);
    TransformFourLanes(_mm_unpackhi_epi16(x[0], x[4]), _mm_unpackhi_epi16(x[2], x[6]),
                       _mm_unpackhi_epi16(x[1], x[3]), _mm_unpackhi_epi16(x[5], x[7]), hi);
    const __m128i round = _mm_set1_epi32(Round);
    for (int k = 0; k < 8; ++k) {
        __m128i l = _mm_srai_epi32(_mm_add_epi32(lo[k], round), Shift);
        __m128i h = _mm_srai_epi32(_mm_add_epi32(hi[k], round), Shift);
        out[k] = _mm_packs_epi32(l, h);
    }
}

// Rows of the result (16-bit) for a block.
R26_INLINE void InverseTransform(const std::int16_t* block, __m128i rows[8]) {
    const __m128i lowest = _mm_set1_epi16(-2048), highest = _mm_set1_epi16(2047);
    __m128i r[8];
    for (int i = 0; i < 8; ++i) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i));
        r[i] = _mm_min_epi16(_mm_max_epi16(v, lowest), highest);
    }
    Transpose(r);  // lane = block row
    __m128i columns[8];
    TransformLanes<256, 9>(r, columns);  // columns[k], lane r: first-pass output (r, k)
    Transpose(columns);                  // lane = column
    TransformLanes<32768, 16>(columns, rows);
}

// Whether the block's only coefficient is its DC (most blocks at the higher
// quantisers): its transform is DcOnlyValue everywhere.
bool DcOnlyBlock(const std::int16_t* block) {
    const __m128i allButFirst = _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0);
    __m128i any = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), allButFirst);
    for (int i = 1; i < 8; ++i) any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
}

// Stores the eight result rows saturated to bytes, added to the prediction
// in dst first when Add.
template <bool Add>
void StoreRows(std::uint8_t* dst, std::ptrdiff_t stride, const __m128i rows[8]) {
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 8; ++i) {
        auto* p = reinterpret_cast<__m128i*>(dst + i * stride);
        __m128i v = rows[i];
        if constexpr (Add) v = _mm_adds_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(p), zero), v);
        _mm_storel_epi64(p, _mm_packus_epi16(v, v));
    }
}

template <bool Add>
void IdctDc(std::uint8_t* dst, std::ptrdiff_t stride, int dc) {
    __m128i rows[8];
    for (__m128i& r : rows) r = _mm_set1_epi16(static_cast<short>(DcOnlyValue(dc)));
    StoreRows<Add>(dst, stride, rows);
}

template <bool Add>
void Idct(std::uint8_t* dst, std::ptrdiff_t stride, const std::int16_t* block) {
    if (DcOnlyBlock(block)) return IdctDc<Add>(dst, stride, block[0]);
    __m128i rows[8];
    InverseTransform(block, rows);
    StoreRows<Add>(dst, stride, rows);
}

// ---------------------------------------------------------------------------
// Prediction: the byte average of SSE2 rounds up, as the reference does.

template <int Width>
__m128i Load(const std::uint8_t* p) {
    if constexpr (Width == 16)
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    else
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

template <int Width>
void Store(std::uint8_t* p, __m128i v) {
    if constexpr (Width == 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    else
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}

template <int Width, int Half>
__m128i Interpolate(const std::uint8_t* row, std::ptrdiff_t stride) {
    if constexpr (Half == kFullSample) return Load<Width>(row);
    if constexpr (Half == kHalfRight) return _mm_avg_epu8(Load<Width>(row), Load<Width>(row + 1));
    if constexpr (Half == kHalfDown) return _mm_avg_epu8(Load<Width>(row), Load<Width>(row + stride));
    if constexpr (Half == kHalfDiagonal) {
        __m128i top = _mm_avg_epu8(Load<Width>(row), Load<Width>(row + 1));
        __m128i bottom = _mm_avg_epu8(Load<Width>(row + stride), Load<Width>(row + stride + 1));
        return _mm_avg_epu8(top, bottom);
    }
}

template <int Width, int Half>
void Predict(std::uint8_t* dst, const std::uint8_t* src, std::ptrdiff_t stride, int height) {
    for (int y = 0; y < height; ++y) Store<Width>(dst + y * stride, Interpolate<Width, Half>(src + y * stride, stride));
}

// ---------------------------------------------------------------------------
// Post filter. The ten samples s0..s9 across an edge are held as eight
// 16-bit lanes, one line per lane: for a vertical edge eight rows (two
// segments of four lines), for a horizontal edge eight columns (one segment).
// The segment-wide decisions are taken on lane sums; every per-line step is
// done on all lanes at once.

__m128i Abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }
__m128i AbsDiff16(__m128i a, __m128i b) { return Abs16(_mm_sub_epi16(a, b)); }
__m128i Select(__m128i mask, __m128i a, __m128i b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); }

// Sums of the lanes of each segment (groups of four or eight lanes).
R26_INLINE void SegmentSums(__m128i v, int linesPerSegment, int sums[2]) {
    const __m128i pairs = _mm_madd_epi16(v, _mm_set1_epi16(1));  // lanes 0+1, 2+3, 4+5, 6+7
    const __m128i quads = _mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, _MM_SHUFFLE(2, 3, 0, 1)));
    const int first = _mm_cvtsi128_si32(quads);                                // lanes 0..3
    const int second = _mm_cvtsi128_si32(_mm_shuffle_epi32(quads, _MM_SHUFFLE(2, 2, 2, 2)));  // lanes 4..7
    if (linesPerSegment == 8) {
        sums[0] = first + second;
        sums[1] = 0;
    } else {
        sums[0] = first;
        sums[1] = second;
    }
}

// Lanes of the segments whose flag is set.
__m128i SegmentMask(const bool chosen[2], int linesPerSegment) {
    if (linesPerSegment == 8) return chosen[0] ? _mm_set1_epi16(-1) : _mm_setzero_si128();
    const short a = chosen[0] ? -1 : 0, b = chosen[1] ? -1 : 0;
    return _mm_set_epi16(b, b, b, b, a, a, a, a);
}

// s'1..s'8 of the nine-tap smoothing with p0 and p9 standing beyond.
R26_INLINE void SmoothLanes(const __m128i s[10], __m128i p0, __m128i p9, short rounding, __m128i out[10]) {
    static constexpr int kWeights[9] = {1, 1, 2, 2, 4, 2, 2, 1, 1};
    __m128i p[10];
    p[0] = p0;
    for (int k = 1; k <= 8; ++k) p[k] = s[k];
    p[9] = p9;
    for (int n = 1; n <= 8; ++n) {
        __m128i sum = _mm_set1_epi16(rounding);
        for (int k = -4; k <= 4; ++k) {
            const int m = n + k < 0 ? 0 : n + k > 9 ? 9 : n + k;
            const int w = kWeights[k + 4];
            sum = _mm_add_epi16(sum, w == 1 ? p[m] : _mm_slli_epi16(p[m], w == 2 ? 1 : 2));
        }
        out[n] = _mm_srai_epi16(sum, 4);
    }
}

// The default-mode correction of s4 and s5 on every lane, with the limit
// on |a0|.
R26_INLINE void DefaultLanes(__m128i s[10], __m128i limit) {
    const __m128i zero = _mm_setzero_si128(), five = _mm_set1_epi16(5);
    auto times2 = [](__m128i v) { return _mm_add_epi16(v, v); };
    __m128i step = _mm_sub_epi16(s[4], s[5]);
    __m128i a0 = _mm_sub_epi16(times2(_mm_sub_epi16(s[3], s[6])), _mm_mullo_epi16(five, step));
    __m128i a1 = _mm_add_epi16(_mm_sub_epi16(times2(s[1]), _mm_mullo_epi16(five, s[2])),
                               _mm_sub_epi16(_mm_mullo_epi16(five, s[3]), times2(s[4])));
    __m128i a2 = _mm_add_epi16(_mm_sub_epi16(times2(s[5]), _mm_mullo_epi16(five, s[6])),
                               _mm_sub_epi16(_mm_mullo_epi16(five, s[7]), times2(s[8])));
    __m128i stepNegative = _mm_cmplt_epi16(step, zero), stepPositive = _mm_cmpgt_epi16(step, zero);
    __m128i opposite = _mm_or_si128(_mm_and_si128(_mm_cmplt_epi16(a0, zero), stepPositive),
                                    _mm_and_si128(_mm_cmpgt_epi16(a0, _mm_set1_epi16(-1)), stepNegative));
    __m128i magnitude = Abs16(a0);
    __m128i apply = _mm_and_si128(opposite, _mm_cmplt_epi16(magnitude, limit));
    __m128i e = _mm_sub_epi16(magnitude, _mm_min_epi16(Abs16(a1), Abs16(a2)));
    __m128i d = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(five, e), _mm_set1_epi16(32)), 6);
    d = _mm_min_epi16(_mm_max_epi16(d, zero), _mm_srai_epi16(Abs16(step), 1));
    d = _mm_and_si128(d, apply);
    __m128i towards = _mm_sub_epi16(_mm_xor_si128(d, stepPositive), stepPositive);  // -d where s4 > s5
    s[4] = _mm_add_epi16(s[4], towards);
    s[5] = _mm_sub_epi16(s[5], towards);
}

template <VideoPath Path>
R26_INLINE void FilterLanes(__m128i s[10], bool verticalEdge, int quantiser) {
    const int lines = verticalEdge ? 4 : 8;
    const int segments = 8 / lines;
    const __m128i zero = _mm_setzero_si128();
    const int t = Path == VideoPath::Sse ? ((quantiser & 1) ? quantiser : quantiser - 1) : quantiser;

    // Pairs (s1, s2) .. (s7, s8): busy ones (SSE path) or flat ones (MMX).
    __m128i pairs = zero;
    for (int k = 1; k <= 7; ++k) {
        __m128i diff = AbsDiff16(s[k], s[k + 1]);
        __m128i hit = Path == VideoPath::Sse ? _mm_cmpgt_epi16(diff, _mm_set1_epi16(1))
                                             : _mm_cmplt_epi16(diff, _mm_set1_epi16(2));
        pairs = _mm_sub_epi16(pairs, hit);
    }
    int counts[2];
    SegmentSums(pairs, lines, counts);
    const __m128i spreadPerLine = AbsDiff16(s[1], s[8]);

    bool smooth[2] = {false, false}, smoothApplies[2] = {false, false}, defaults[2] = {false, false};
    if constexpr (Path == VideoPath::Sse) {
        int spread[2];
        SegmentSums(spreadPerLine, lines, spread);
        for (int g = 0; g < segments; ++g) {
            smooth[g] = counts[g] <= (verticalEdge ? 16 : 24);
            smoothApplies[g] = smooth[g] && spread[g] <= (verticalEdge ? 8 : 16) * t;
            defaults[g] = !smooth[g];
        }
    } else {
        alignas(16) std::int16_t spread[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(spread), spreadPerLine);
        for (int g = 0; g < segments; ++g) {
            smooth[g] = verticalEdge ? counts[g] >= 16 : counts[g] > 32;
            bool apply = true;
            if (verticalEdge)
                apply = spread[g * lines] < 2 * t;
            else
                for (int l = 0; l < lines; ++l) apply = apply && spread[l] <= 2 * t;
            smoothApplies[g] = smooth[g] && apply;
            defaults[g] = !smooth[g];
        }
    }

    __m128i result[10];
    for (int k = 0; k < 10; ++k) result[k] = s[k];
    if (smoothApplies[0] || smoothApplies[1]) {
        const __m128i inner0 = AbsDiff16(s[0], s[1]), inner9 = AbsDiff16(s[9], s[8]);
        __m128i p0, p9;
        short rounding = 0;
        if constexpr (Path == VideoPath::Sse) {
            const __m128i tv = _mm_set1_epi16(static_cast<short>(t));
            p0 = Select(_mm_cmplt_epi16(inner0, tv), s[0], s[1]);
            p9 = Select(_mm_cmplt_epi16(inner9, tv), s[9], s[8]);
        } else {
            // Vertical edges: both below Q; horizontal: both at most Q.
            const __m128i bound = _mm_set1_epi16(static_cast<short>(verticalEdge ? t : t + 1));
            __m128i outer = _mm_and_si128(_mm_cmplt_epi16(inner0, bound), _mm_cmplt_epi16(inner9, bound));
            p0 = Select(outer, s[0], s[1]);
            p9 = Select(outer, s[9], s[8]);
            rounding = 8;
        }
        __m128i smoothed[10];
        SmoothLanes(s, p0, p9, rounding, smoothed);
        const __m128i mask = SegmentMask(smoothApplies, lines);
        for (int n = 1; n <= 8; ++n) result[n] = Select(mask, smoothed[n], result[n]);
    }
    if (defaults[0] || defaults[1]) {
        __m128i corrected[10];
        for (int k = 0; k < 10; ++k) corrected[k] = s[k];
        DefaultLanes(corrected, _mm_set1_epi16(static_cast<short>(8 * t)));
        const __m128i mask = SegmentMask(defaults, lines);
        result[4] = Select(mask, corrected[4], result[4]);
        result[5] = Select(mask, corrected[5], result[5]);
    }
    for (int k = 1; k <= 8; ++k) s[k] = result[k];
}

// Vertical edges, eight rows at a time: sixteen bytes around each edge are
// turned so that each lane holds one row, filtered, turned back, and the
// eight changed columns stored.
template <VideoPath Path>
void DeblockVertical(std::uint8_t* dst, const std::uint8_t* src, std::ptrdiff_t stride, int width, int height,
                     int quantiser) {
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < height; ++y)
        std::memcpy(dst + y * stride, src + y * stride, static_cast<std::size_t>(width));
    for (int y = 0; y < height; y += 8) {
        for (int x = 8; x <= width - 8; x += 8) {
            __m128i left[8], right[8];
            for (int r = 0; r < 8; ++r) {
                __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (y + r) * stride + x - 8));
                left[r] = _mm_unpacklo_epi8(bytes, zero);  // columns x-8 .. x-1
                right[r] = _mm_unpackhi_epi8(bytes, zero);  // columns x .. x+7
            }
            Transpose(left);
            Transpose(right);
            __m128i s[10];
            for (int k = 0; k < 5; ++k) s[k] = left[3 + k];  // s0..s4: columns x-5 .. x-1
            for (int k = 5; k < 10; ++k) s[k] = right[k - 5];
            FilterLanes<Path>(s, true, quantiser);
            __m128i columns[8];
            for (int k = 0; k < 8; ++k) columns[k] = s[k + 1];  // columns x-4 .. x+3
            Transpose(columns);
            for (int r = 0; r < 8; ++r)
                _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (y + r) * stride + x - 4),
                                 _mm_packus_epi16(columns[r], columns[r]));
        }
    }
}

// Horizontal edges, eight columns at a time, from the top down in place.
template <VideoPath Path>
void DeblockHorizontal(std::uint8_t* plane, std::ptrdiff_t stride, int width, int height, int quantiser) {
    const __m128i zero = _mm_setzero_si128();
    for (int y = 8; y <= height - 8; y += 8) {
        for (int x = 0; x < width; x += 8) {
            std::uint8_t* first = plane + (y - 5) * stride + x;
            __m128i s[10];
            for (int k = 0; k < 10; ++k)
                s[k] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(first + k * stride)), zero);
            FilterLanes<Path>(s, false, quantiser);
            for (int k = 1; k <= 8; ++k)
                _mm_storel_epi64(reinterpret_cast<__m128i*>(first + k * stride), _mm_packus_epi16(s[k], s[k]));
        }
    }
}

// ---------------------------------------------------------------------------
// Converters of the SSE path, sixteen pixels per step; the pixels after the
// last whole step go through the reference's per-pixel arithmetic.

struct Colours {
    __m128i b, g, r;  // sixteen saturated bytes each
};

// Eight pixels' colour terms as 16-bit values: y8 the luma s x 257, c8 the
// chroma s x 257 of each pixel.
void ColourTerms(__m128i y8, __m128i cb8, __m128i cr8, __m128i& b, __m128i& g, __m128i& r) {
    __m128i luma = _mm_mulhi_epu16(y8, _mm_set1_epi16(9535));
    __m128i blue = _mm_sub_epi16(_mm_mulhi_epu16(cb8, _mm_set1_epi16(16531)), _mm_set1_epi16(8863));
    __m128i green = _mm_sub_epi16(
        _mm_add_epi16(_mm_mulhi_epu16(cb8, _mm_set1_epi16(3203)), _mm_mulhi_epu16(cr8, _mm_set1_epi16(6660))),
        _mm_set1_epi16(4335));
    __m128i red = _mm_sub_epi16(_mm_mulhi_epu16(cr8, _mm_set1_epi16(13074)), _mm_set1_epi16(7133));
    b = _mm_srai_epi16(_mm_add_epi16(luma, blue), 5);
    g = _mm_srai_epi16(_mm_sub_epi16(luma, green), 5);
    r = _mm_srai_epi16(_mm_add_epi16(luma, red), 5);
}

Colours ConvertSixteen(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr) {
    __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    __m128i blue = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb));
    __m128i red = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr));
    __m128i cbPixels = _mm_unpacklo_epi8(blue, blue);  // each chroma sample for its two pixels
    __m128i crPixels = _mm_unpacklo_epi8(red, red);
    __m128i bLo, gLo, rLo, bHi, gHi, rHi;
    ColourTerms(_mm_unpacklo_epi8(luma, luma), _mm_unpacklo_epi8(cbPixels, cbPixels),
                _mm_unpacklo_epi8(crPixels, crPixels), bLo, gLo, rLo);
    ColourTerms(_mm_unpackhi_epi8(luma, luma), _mm_unpackhi_epi8(cbPixels, cbPixels),
                _mm_unpackhi_epi8(crPixels, crPixels), bHi, gHi, rHi);
    return {_mm_packus_epi16(bLo, bHi), _mm_packus_epi16(gLo, gHi), _mm_packus_epi16(rLo, rHi)};
}

void StoreBytes(std::uint8_t* out, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v); }

template <OutputFormat Format>
void WriteSixteen(std::uint8_t* out, const Colours& c) {
    const __m128i zero = _mm_setzero_si128();
    if constexpr (Format == kRgb32) {
        __m128i bgLo = _mm_unpacklo_epi8(c.b, c.g), bgHi = _mm_unpackhi_epi8(c.b, c.g);
        __m128i r0Lo = _mm_unpacklo_epi8(c.r, zero), r0Hi = _mm_unpackhi_epi8(c.r, zero);
        StoreBytes(out, _mm_unpacklo_epi16(bgLo, r0Lo));
        StoreBytes(out + 16, _mm_unpackhi_epi16(bgLo, r0Lo));
        StoreBytes(out + 32, _mm_unpacklo_epi16(bgHi, r0Hi));
        StoreBytes(out + 48, _mm_unpackhi_epi16(bgHi, r0Hi));
    } else if constexpr (Format == kRgb24) {
        alignas(16) std::uint8_t b[16], g[16], r[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(b), c.b);
        _mm_store_si128(reinterpret_cast<__m128i*>(g), c.g);
        _mm_store_si128(reinterpret_cast<__m128i*>(r), c.r);
        for (int i = 0; i < 16; ++i) {
            out[3 * i] = b[i];
            out[3 * i + 1] = g[i];
            out[3 * i + 2] = r[i];
        }
    } else {
        // Red in the top bits, green (six bits in 565, five in 555) below
        // it, blue in the low five bits.
        constexpr int kGreenBits = Format == kRgb565 ? 6 : 5;
        auto pack = [](__m128i b8, __m128i g8, __m128i r8) {
            const __m128i g = _mm_slli_epi16(_mm_srli_epi16(g8, 8 - kGreenBits), 5);
            const __m128i r = _mm_slli_epi16(_mm_srli_epi16(r8, 3), 5 + kGreenBits);
            return _mm_or_si128(_mm_or_si128(r, g), _mm_srli_epi16(b8, 3));
        };
        StoreBytes(out, pack(_mm_unpacklo_epi8(c.b, zero), _mm_unpacklo_epi8(c.g, zero), _mm_unpacklo_epi8(c.r, zero)));
        StoreBytes(out + 16,
                   pack(_mm_unpackhi_epi8(c.b, zero), _mm_unpackhi_epi8(c.g, zero), _mm_unpackhi_epi8(c.r, zero)));
    }
}

constexpr int BytesPerPixel(OutputFormat f) { return f == kRgb32 ? 4 : f == kRgb24 ? 3 : 2; }

template <OutputFormat Format>
void ConvertRow(std::uint8_t* out, const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, int width) {
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        if constexpr (Format == kYuy2) {
            __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
            __m128i chroma = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + x / 2)),
                                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + x / 2)));
            StoreBytes(out + 2 * x, _mm_unpacklo_epi8(luma, chroma));
            StoreBytes(out + 2 * x + 16, _mm_unpackhi_epi8(luma, chroma));
        } else {
            WriteSixteen<Format>(out + BytesPerPixel(Format) * x, ConvertSixteen(y + x, cb + x / 2, cr + x / 2));
        }
    }
    if (x < width)
        ReferenceConverter(VideoPath::Sse, Format)(out + BytesPerPixel(Format) * x, y + x, cb + x / 2, cr + x / 2, width - x);
}

template <int Width, int... Half>
void InstallPredictions(PredictFn (&table)[4], std::integer_sequence<int, Half...>) {
    ((table[Half] = Predict<Width, Half>), ...);
}

template <OutputFormat Format>
void Install(VideoDsp& dsp) {
    dsp.convertRow[Format] = ConvertRow<Format>;
    dsp.convertRowPair[Format] = ConvertEachRowOfPair<ConvertRow<Format>>;
}

}  // namespace

void InitSse2Dsp(VideoDsp& dsp, VideoPath path) {
    dsp.idctPut = Idct<false>;
    dsp.idctAdd = Idct<true>;
    dsp.idctPutDc = IdctDc<false>;
    dsp.idctAddDc = IdctDc<true>;
    InstallPredictions<16>(dsp.predict16, std::make_integer_sequence<int, 4>{});
    InstallPredictions<8>(dsp.predict8, std::make_integer_sequence<int, 4>{});
    // YUY2 is the same in both paths; the colour converters follow the
    // SSE path's arithmetic only (the MMX path's tables stay in the
    // reference form).
    Install<kYuy2>(dsp);
    if (path == VideoPath::Sse) {
        dsp.deblockVertical = DeblockVertical<VideoPath::Sse>;
        dsp.deblockHorizontal = DeblockHorizontal<VideoPath::Sse>;
        Install<kRgb32>(dsp);
        Install<kRgb24>(dsp);
        Install<kRgb565>(dsp);
        Install<kRgb555>(dsp);
    } else {
        dsp.deblockVertical = DeblockVertical<VideoPath::Mmx>;
        dsp.deblockHorizontal = DeblockHorizontal<VideoPath::Mmx>;
    }
}

}  // namespace r26::video

#endif
