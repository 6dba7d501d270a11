// AVX2 kernels, installed at run time when the processor has AVX2. The file
// is compiled for the build's baseline: every function carries the AVX2
// target attribute itself, so nothing here runs unless InitVideoDsp chose it.
// Each kernel gives exactly the result of its reference kernel.
#include "dsp.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <cstring>

#define R26_AVX2 __attribute__((target("avx2")))
#define R26_AVX2_INLINE inline __attribute__((always_inline, target("avx2")))

namespace r26::video {
namespace {

using Lanes = __m256i;

R26_AVX2_INLINE Lanes Splat(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }

// ---------------------------------------------------------------------------
// Inverse transform. Both passes take all eight lines in one register:
// multiply-adds on (x0, x4), (x2, x6), (x1, x3), (x5, x7) pairs give the
// exact 32-bit sums. The lines of the first pass stand in the order rows
// 0 2 4 6 | 1 3 5 7 and those of the second in columns 0 1 4 5 | 2 3 6 7;
// the shuffles between the passes and before the stores follow from that.

R26_AVX2_INLINE Lanes Pair(int a, int b) {
    return _mm256_set1_epi32(static_cast<int>((static_cast<unsigned>(b) << 16) | (static_cast<unsigned>(a) & 0xFFFF)));
}

constexpr int kW1 = 2841, kW2 = 2676, kW3 = 2408, kW5 = 1609, kW6 = 1108, kW7 = 565;

// The eight 32-bit sums y0..y7 of every line.
R26_AVX2_INLINE void TransformPairs(Lanes p04, Lanes p26, Lanes p13, Lanes p57, Lanes y[8]) {
    const Lanes e0 = _mm256_madd_epi16(p04, Pair(2048, 2048)), e1 = _mm256_madd_epi16(p04, Pair(2048, -2048));
    const Lanes f0 = _mm256_madd_epi16(p26, Pair(kW2, kW6)), f1 = _mm256_madd_epi16(p26, Pair(kW6, -kW2));
    const Lanes a[4] = {_mm256_add_epi32(e0, f0), _mm256_add_epi32(e1, f1), _mm256_sub_epi32(e1, f1),
                        _mm256_sub_epi32(e0, f0)};
    const Lanes b[4] = {
        _mm256_add_epi32(_mm256_madd_epi16(p13, Pair(kW1, kW3)), _mm256_madd_epi16(p57, Pair(kW5, kW7))),
        _mm256_add_epi32(_mm256_madd_epi16(p13, Pair(kW3, -kW7)), _mm256_madd_epi16(p57, Pair(-kW1, -kW5))),
        _mm256_add_epi32(_mm256_madd_epi16(p13, Pair(kW5, -kW1)), _mm256_madd_epi16(p57, Pair(kW7, kW3))),
        _mm256_add_epi32(_mm256_madd_epi16(p13, Pair(kW7, -kW5)), _mm256_madd_epi16(p57, Pair(kW3, -kW1)))};
    for (int i = 0; i < 4; ++i) {
        y[i] = _mm256_add_epi32(a[i], b[i]);
        y[7 - i] = _mm256_sub_epi32(a[i], b[i]);
    }
}

template <int Round, int Shift>
R26_AVX2_INLINE void RoundSums(Lanes y[8]) {
    for (int k = 0; k < 8; ++k) y[k] = _mm256_srai_epi32(_mm256_add_epi32(y[k], _mm256_set1_epi32(Round)), Shift);
}

R26_AVX2_INLINE Lanes PairsOf(__m256 a, __m256 b, int take) {
    return _mm256_castps_si256(take == 0 ? _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))
                                         : _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

// The block's result rows, two per register: rows[i] holds row 2i in its
// low half and row 2i + 1 in its high half, each eight 16-bit values.
R26_AVX2_INLINE void InverseTransform(const std::int16_t* block, Lanes rows[4]) {
    // Each row's words as the pairs (0 4) (2 6) (1 3) (5 7).
    const Lanes toPairs = _mm256_setr_epi8(0, 1, 8, 9, 4, 5, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,  //
                                           0, 1, 8, 9, 4, 5, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    Lanes q[4];
    for (int i = 0; i < 4; ++i) {
        const Lanes v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 16 * i));
        q[i] = _mm256_shuffle_epi8(_mm256_min_epi16(_mm256_max_epi16(v, Splat(-2048)), Splat(2047)), toPairs);
    }
    const Lanes t0 = _mm256_unpacklo_epi32(q[0], q[1]), t1 = _mm256_unpackhi_epi32(q[0], q[1]);
    const Lanes t2 = _mm256_unpacklo_epi32(q[2], q[3]), t3 = _mm256_unpackhi_epi32(q[2], q[3]);
    Lanes y[8];
    TransformPairs(_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2), _mm256_unpacklo_epi64(t1, t3),
                   _mm256_unpackhi_epi64(t1, t3), y);
    RoundSums<256, 9>(y);

    // Output k of the rows is input k of column k. Pack two outputs (with
    // 16-bit saturation), bring rows 0 and 4, 2 and 6 together in the low
    // half (rows 1 3 5 7 already pair up in the high half), then gather the
    // pairs of every column.
    const Lanes regroup = _mm256_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15,  //
                                           0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    Lanes t[4];
    for (int i = 0; i < 4; ++i) t[i] = _mm256_shuffle_epi8(_mm256_packs_epi32(y[2 * i], y[2 * i + 1]), regroup);
    const __m256 even0 = _mm256_castsi256_ps(_mm256_permute2x128_si256(t[0], t[1], 0x20));  // columns 0-3: (04) (26)
    const __m256 odd0 = _mm256_castsi256_ps(_mm256_permute2x128_si256(t[0], t[1], 0x31));   // columns 0-3: (13) (57)
    const __m256 even1 = _mm256_castsi256_ps(_mm256_permute2x128_si256(t[2], t[3], 0x20));  // columns 4-7
    const __m256 odd1 = _mm256_castsi256_ps(_mm256_permute2x128_si256(t[2], t[3], 0x31));
    TransformPairs(PairsOf(even0, even1, 0), PairsOf(even0, even1, 1), PairsOf(odd0, odd1, 0), PairsOf(odd0, odd1, 1),
                   y);
    RoundSums<32768, 16>(y);

    // Columns back in order 0..7, rows 2i and 2i + 1 in one register.
    for (int i = 0; i < 4; ++i) {
        const Lanes packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(y[2 * i], y[2 * i + 1]), _MM_SHUFFLE(3, 1, 2, 0));
        rows[i] = _mm256_shuffle_epi32(packed, _MM_SHUFFLE(3, 1, 2, 0));
    }
}

// Whether the block's only coefficient is its DC: its transform is
// DcOnlyValue everywhere.
R26_AVX2_INLINE bool DcOnlyBlock(const std::int16_t* block) {
    const auto* b = reinterpret_cast<const __m256i*>(block);
    const Lanes allButFirst = _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const Lanes any = _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(_mm256_loadu_si256(b), allButFirst),
                                                      _mm256_loadu_si256(b + 1)),
                                      _mm256_or_si256(_mm256_loadu_si256(b + 2), _mm256_loadu_si256(b + 3)));
    return _mm256_testz_si256(any, any) != 0;
}

// Row pointers carry no alignment: the high eight bytes of a register go
// out and come in through memcpy (one movhps/movq), never through a double*.
R26_AVX2_INLINE void StoreHigh8(std::uint8_t* p, __m128i v) {
    const long long high = _mm_extract_epi64(v, 1);
    std::memcpy(p, &high, sizeof high);
}

R26_AVX2_INLINE __m128i LoadLowHigh8(const std::uint8_t* low, const std::uint8_t* high) {
    long long h;
    std::memcpy(&h, high, sizeof h);
    return _mm_insert_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(low)), h, 1);
}

// Rows 2i (low half) and 2i + 1 (high half) of `pair` and of `next`,
// saturated to bytes, into their four rows of dst.
R26_AVX2_INLINE void StoreFourRows(std::uint8_t* dst, std::ptrdiff_t stride, Lanes pair, Lanes next) {
    const Lanes bytes = _mm256_packus_epi16(pair, next);  // low half: rows 0 and 2, high half: rows 1 and 3
    const __m128i even = _mm256_castsi256_si128(bytes), odd = _mm256_extracti128_si256(bytes, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), even);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + stride), odd);
    StoreHigh8(dst + 2 * stride, even);
    StoreHigh8(dst + 3 * stride, odd);
}

// The prediction of rows r and r + 1 as 16-bit values, row r in the low half.
R26_AVX2_INLINE Lanes LoadRowPair(const std::uint8_t* row, std::ptrdiff_t stride) {
    return _mm256_cvtepu8_epi16(LoadLowHigh8(row, row + stride));
}

// Stores the result rows (two per register) saturated to bytes, added to
// the prediction in dst first when Add.
template <bool Add>
R26_AVX2_INLINE void StoreRows(std::uint8_t* dst, std::ptrdiff_t stride, Lanes rows[4]) {
    if constexpr (Add)
        for (int i = 0; i < 4; ++i) rows[i] = _mm256_adds_epi16(rows[i], LoadRowPair(dst + 2 * i * stride, stride));
    StoreFourRows(dst, stride, rows[0], rows[1]);
    StoreFourRows(dst + 4 * stride, stride, rows[2], rows[3]);
}

template <bool Add>
R26_AVX2 void IdctDc(std::uint8_t* dst, std::ptrdiff_t stride, int dc) {
    const Lanes flat = Splat(DcOnlyValue(dc));
    Lanes rows[4] = {flat, flat, flat, flat};
    StoreRows<Add>(dst, stride, rows);
}

template <bool Add>
R26_AVX2 void Idct(std::uint8_t* dst, std::ptrdiff_t stride, const std::int16_t* block) {
    if (DcOnlyBlock(block)) return IdctDc<Add>(dst, stride, block[0]);
    Lanes rows[4];
    InverseTransform(block, rows);
    StoreRows<Add>(dst, stride, rows);
}

// ---------------------------------------------------------------------------
// Post filter. The ten samples s0..s9 across an edge are sixteen 16-bit
// lanes, one line per lane: for vertical edges sixteen rows (four segments of
// four lines), for horizontal edges sixteen columns (two segments of eight).
// The arithmetic is postfilter_lanes.h's; masks are lanes of all ones.

#define R26_LANES_INLINE R26_AVX2_INLINE
#include "postfilter_lanes.h"
#include "rgb32_lanes.h"

struct Avx2Lanes {
    using Lanes = __m256i;
    using Mask = __m256i;
    R26_LANES_COMMON_OPS(256)
    static R26_AVX2_INLINE Mask Gt(Lanes a, Lanes b) { return _mm256_cmpgt_epi16(a, b); }
    static R26_AVX2_INLINE Mask And(Mask a, Mask b) { return _mm256_and_si256(a, b); }
    static R26_AVX2_INLINE Mask Or(Mask a, Mask b) { return _mm256_or_si256(a, b); }
    static R26_AVX2_INLINE Mask AndNot(Mask a, Mask b) { return _mm256_andnot_si256(a, b); }
    static R26_AVX2_INLINE Mask Not(Mask a) { return _mm256_xor_si256(a, _mm256_set1_epi16(-1)); }
    static R26_AVX2_INLINE Lanes Blend(Mask m, Lanes a, Lanes b) { return _mm256_blendv_epi8(a, b, m); }
    static R26_AVX2_INLINE Lanes CountWhere(Lanes acc, Mask m) { return _mm256_sub_epi16(acc, m); }
    static R26_AVX2_INLINE Lanes AddWhere(Mask m, Lanes a, Lanes b) { return _mm256_add_epi16(a, _mm256_and_si256(b, m)); }
    static R26_AVX2_INLINE Lanes SubWhere(Mask m, Lanes a, Lanes b) { return _mm256_sub_epi16(a, _mm256_and_si256(b, m)); }
    static R26_AVX2_INLINE Lanes NegateWhere(Mask m, Lanes a) { return _mm256_sub_epi16(_mm256_xor_si256(a, m), m); }
    static R26_AVX2_INLINE Lanes SwapPairs(Lanes v) { return _mm256_or_si256(_mm256_slli_epi32(v, 16), _mm256_srli_epi32(v, 16)); }
    template <int Imm>
    static R26_AVX2_INLINE Lanes Shuffle32(Lanes v) {
        return _mm256_shuffle_epi32(v, Imm);
    }
};
#undef R26_LANES_INLINE

template <VideoPath Path, bool VerticalEdge>
R26_AVX2_INLINE void FilterLanes(Lanes s[10], int quantiser) {
    postfilter::FilterLanes<Avx2Lanes, Path, VerticalEdge>(s, quantiser);
}

R26_AVX2_INLINE Lanes LoadTwoRows(const std::uint8_t* low, const std::uint8_t* high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// s0..s9 of sixteen rows from the ten columns at `first` (rows 0..7 in the
// low half, 8..15 in the high half; with `rows` 8 the high half repeats the
// low one): sixteen bytes of each row turned into columns.
R26_AVX2_INLINE void LoadAcrossRows(const std::uint8_t* first, std::ptrdiff_t stride, int rows, Lanes s[10]) {
    const std::ptrdiff_t high = rows == 16 ? 8 * stride : 0;
    Lanes r[8];
    for (int i = 0; i < 8; ++i) r[i] = LoadTwoRows(first + i * stride, first + i * stride + high);
    // Byte pairs, then groups of four rows, then eight: each of c holds two
    // whole columns of eight rows per half.
    Lanes a[8];
    for (int i = 0; i < 4; ++i) {
        a[2 * i] = _mm256_unpacklo_epi8(r[2 * i], r[2 * i + 1]);      // columns 0..7
        a[2 * i + 1] = _mm256_unpackhi_epi8(r[2 * i], r[2 * i + 1]);  // columns 8..15
    }
    const Lanes b0 = _mm256_unpacklo_epi16(a[0], a[2]), b1 = _mm256_unpackhi_epi16(a[0], a[2]);
    const Lanes b2 = _mm256_unpacklo_epi16(a[4], a[6]), b3 = _mm256_unpackhi_epi16(a[4], a[6]);
    const Lanes b4 = _mm256_unpacklo_epi16(a[1], a[3]), b5 = _mm256_unpacklo_epi16(a[5], a[7]);
    const Lanes c[5] = {_mm256_unpacklo_epi32(b0, b2), _mm256_unpackhi_epi32(b0, b2), _mm256_unpacklo_epi32(b1, b3),
                        _mm256_unpackhi_epi32(b1, b3), _mm256_unpacklo_epi32(b4, b5)};
    const Lanes zero = _mm256_setzero_si256();
    for (int i = 0; i < 5; ++i) {
        s[2 * i] = _mm256_unpacklo_epi8(c[i], zero);
        s[2 * i + 1] = _mm256_unpackhi_epi8(c[i], zero);
    }
}

R26_AVX2_INLINE void StoreRowPair(std::uint8_t* row, std::uint8_t* next, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row), v);
    StoreHigh8(next, v);
}

// s1..s8 back into eight columns at `first` of sixteen (or eight) rows.
R26_AVX2_INLINE void StoreAcrossRows(std::uint8_t* first, std::ptrdiff_t stride, int rows, const Lanes s[10]) {
    const Lanes p12 = _mm256_packus_epi16(s[1], s[2]), p34 = _mm256_packus_epi16(s[3], s[4]);
    const Lanes p56 = _mm256_packus_epi16(s[5], s[6]), p78 = _mm256_packus_epi16(s[7], s[8]);
    const Lanes t0 = _mm256_unpacklo_epi8(p12, p34), t1 = _mm256_unpackhi_epi8(p12, p34);
    const Lanes t2 = _mm256_unpacklo_epi8(p56, p78), t3 = _mm256_unpackhi_epi8(p56, p78);
    const Lanes u0 = _mm256_unpacklo_epi8(t0, t1), u1 = _mm256_unpackhi_epi8(t0, t1);
    const Lanes u2 = _mm256_unpacklo_epi8(t2, t3), u3 = _mm256_unpackhi_epi8(t2, t3);
    const Lanes v[4] = {_mm256_unpacklo_epi32(u0, u2), _mm256_unpackhi_epi32(u0, u2), _mm256_unpacklo_epi32(u1, u3),
                        _mm256_unpackhi_epi32(u1, u3)};  // rows 0-1, 2-3, 4-5, 6-7 of each half
    for (int i = 0; i < 4; ++i) {
        std::uint8_t* row = first + 2 * i * stride;
        StoreRowPair(row, row + stride, _mm256_castsi256_si128(v[i]));
        if (rows == 16) StoreRowPair(row + 8 * stride, row + 9 * stride, _mm256_extracti128_si256(v[i], 1));
    }
}

// The vertical edges of one strip of Rows rows (the strip's count of rows
// fixed at compile time, so that the loop over the edges holds no test of it).
template <VideoPath Path, int Rows>
R26_AVX2_INLINE void FilterStrip(std::uint8_t* dst, const std::uint8_t* src, std::ptrdiff_t stride, int width,
                                 int quantiser) {
    for (int x = 8; x <= width - 8; x += 8) {
        Lanes s[10];
        LoadAcrossRows(src + x - 5, stride, Rows, s);
        FilterLanes<Path, true>(s, quantiser);
        StoreAcrossRows(dst + x - 4, stride, Rows, s);
    }
}

// Vertical edges, sixteen rows at a time. Every column but the four at each
// side is written by some edge, so only those are copied.
template <VideoPath Path>
R26_AVX2 void DeblockVertical(std::uint8_t* dst, const std::uint8_t* src, std::ptrdiff_t stride, int width,
                              int height, int quantiser) {
    if (width < 16) {  // no edge
        for (int y = 0; y < height; ++y)
            std::memcpy(dst + y * stride, src + y * stride, static_cast<std::size_t>(width));
        return;
    }
    for (int y = 0; y < height; y += 16) {
        const int rows = height - y >= 16 ? 16 : 8;
        for (int r = 0; r < rows; ++r) {
            const std::ptrdiff_t at = (y + r) * stride;
            std::memcpy(dst + at, src + at, 4);
            std::memcpy(dst + at + width - 4, src + at + width - 4, 4);
        }
        if (rows == 16)
            FilterStrip<Path, 16>(dst + y * stride, src + y * stride, stride, width, quantiser);
        else
            FilterStrip<Path, 8>(dst + y * stride, src + y * stride, stride, width, quantiser);
    }
}

// The horizontal edge whose s0 row is at `first`, over sixteen columns (Whole)
// or the eight of a plane's last step.
template <VideoPath Path, bool Whole>
R26_AVX2_INLINE void FilterAcrossColumns(std::uint8_t* first, std::ptrdiff_t stride, int quantiser) {
    Lanes s[10];
    for (int k = 0; k < 10; ++k) {
        const auto* p = reinterpret_cast<const __m128i*>(first + k * stride);
        s[k] = _mm256_cvtepu8_epi16(Whole ? _mm_loadu_si128(p) : _mm_loadl_epi64(p));
    }
    FilterLanes<Path, false>(s, quantiser);
    for (int k = 1; k <= 8; k += 2) {
        // Rows k and k + 1, each sixteen bytes in order.
        const Lanes both = _mm256_permute4x64_epi64(_mm256_packus_epi16(s[k], s[k + 1]), _MM_SHUFFLE(3, 1, 2, 0));
        auto* row = reinterpret_cast<__m128i*>(first + k * stride);
        auto* next = reinterpret_cast<__m128i*>(first + (k + 1) * stride);
        if constexpr (Whole) {
            _mm_storeu_si128(row, _mm256_castsi256_si128(both));
            _mm_storeu_si128(next, _mm256_extracti128_si256(both, 1));
        } else {
            _mm_storel_epi64(row, _mm256_castsi256_si128(both));
            _mm_storel_epi64(next, _mm256_extracti128_si256(both, 1));
        }
    }
}

// Horizontal edges, sixteen columns at a time, from the top down in place.
template <VideoPath Path>
R26_AVX2 void DeblockHorizontal(std::uint8_t* plane, std::ptrdiff_t stride, int width, int height, int quantiser) {
    for (int y = 8; y <= height - 8; y += 8) {
        std::uint8_t* first = plane + (y - 5) * stride;
        int x = 0;
        for (; x + 16 <= width; x += 16) FilterAcrossColumns<Path, true>(first + x, stride, quantiser);
        if (x < width) FilterAcrossColumns<Path, false>(first + x, stride, quantiser);
    }
}

// ---------------------------------------------------------------------------
// RGB32 of the SSE path (rgb32_lanes.h), 32 pixels a step.

// Sixteen chroma samples x 257: samples 0..7 in the low half, 8..15 in the
// high half, as the pixels 0..15 and 16..31 of a 32-byte load of luma.
R26_AVX2_INLINE Lanes ChromaTimes257(const std::uint8_t* c) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi8(v, v)), _mm_unpackhi_epi8(v, v), 1);
}

// The four registers of Pixels as 32 pixels in order.
R26_AVX2_INLINE void StorePixels(std::uint8_t* out, const Lanes q[4]) {
    auto* o = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(o, _mm256_permute2x128_si256(q[0], q[1], 0x20));
    _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(q[2], q[3], 0x20));
    _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(q[0], q[1], 0x31));
    _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(q[2], q[3], 0x31));
}

R26_AVX2_INLINE void ConvertStep(std::uint8_t* out, const std::uint8_t* y, const rgb32::ChromaTerms<Avx2Lanes>& terms) {
    Lanes q[4];  // 0-3|16-19, 4-7|20-23, 8-11|24-27, 12-15|28-31
    rgb32::Pixels<Avx2Lanes>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y)), terms, q);
    StorePixels(out, q);
}

R26_AVX2_INLINE rgb32::ChromaTerms<Avx2Lanes> ChromaTermsAt(const std::uint8_t* cb, const std::uint8_t* cr) {
    return rgb32::Terms<Avx2Lanes>(ChromaTimes257(cb), ChromaTimes257(cr));
}

R26_AVX2 void ConvertRowRgb32(std::uint8_t* out, const std::uint8_t* y, const std::uint8_t* cb,
                              const std::uint8_t* cr, int width) {
    int x = 0;
    for (; x + 32 <= width; x += 32) ConvertStep(out + 4 * x, y + x, ChromaTermsAt(cb + x / 2, cr + x / 2));
    if (x < width) ReferenceConverter(VideoPath::Sse, kRgb32)(out + 4 * x, y + x, cb + x / 2, cr + x / 2, width - x);
}

// Two rows of one chroma row: the chroma terms once for both.
R26_AVX2 void ConvertRowPairRgb32(std::uint8_t* out0, std::uint8_t* out1, const std::uint8_t* y0,
                                  const std::uint8_t* y1, const std::uint8_t* cb, const std::uint8_t* cr, int width) {
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const rgb32::ChromaTerms<Avx2Lanes> terms = ChromaTermsAt(cb + x / 2, cr + x / 2);
        ConvertStep(out0 + 4 * x, y0 + x, terms);
        ConvertStep(out1 + 4 * x, y1 + x, terms);
    }
    if (x < width) {
        const ConvertRowFn rest = ReferenceConverter(VideoPath::Sse, kRgb32);
        rest(out0 + 4 * x, y0 + x, cb + x / 2, cr + x / 2, width - x);
        rest(out1 + 4 * x, y1 + x, cb + x / 2, cr + x / 2, width - x);
    }
}

template <VideoPath Path>
void InstallPostFilter(VideoDsp& dsp) {
    dsp.deblockVertical = DeblockVertical<Path>;
    dsp.deblockHorizontal = DeblockHorizontal<Path>;
}

}  // namespace

void InitAvx2Dsp(VideoDsp& dsp, VideoPath path) {
    dsp.idctPut = Idct<false>;
    dsp.idctAdd = Idct<true>;
    dsp.idctPutDc = IdctDc<false>;
    dsp.idctAddDc = IdctDc<true>;
    if (path == VideoPath::Sse) {
        InstallPostFilter<VideoPath::Sse>(dsp);
        dsp.convertRow[kRgb32] = ConvertRowRgb32;  // the MMX path's colours keep their table form
        dsp.convertRowPair[kRgb32] = ConvertRowPairRgb32;
    } else {
        InstallPostFilter<VideoPath::Mmx>(dsp);
    }
}

}  // namespace r26::video

#endif
