// AVX-512 (BW and VL) kernels, installed at run time over the AVX2 set when
// the processor has them. As in the AVX2 file, the build's baseline compiles
// this file and every function carries its own target attribute. Each
// kernel gives exactly the result of its reference kernel.
//
// The post filter keeps thirty-two lines across an edge in the 16-bit lanes
// of one register and makes its per-segment choices as lane masks; the RGB32
// converter of the SSE path takes sixty-four pixels a step.
#include "dsp.h"

#if defined(__x86_64__) || defined(__i386__)
// GCC 12's AVX-512 headers start some intrinsics from a deliberately
// undefined register, which its own flow analysis then reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cstring>

#define R26_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl")))
#define R26_AVX512_INLINE inline __attribute__((always_inline, target("avx2,avx512f,avx512bw,avx512vl")))

namespace r26::video {
namespace {

using Lanes = __m512i;      // thirty-two 16-bit lanes
using LaneMask = __mmask32;  // one bit per lane

R26_AVX512_INLINE Lanes Splat(int v) { return _mm512_set1_epi16(static_cast<short>(v)); }

// ---------------------------------------------------------------------------
// Post filter: the arithmetic is postfilter_lanes.h's, on thirty-two lines a
// register with the masks in mask registers.

#define R26_LANES_INLINE R26_AVX512_INLINE
#include "postfilter_lanes.h"
#include "rgb32_lanes.h"

struct Avx512Lanes {
    using Lanes = __m512i;
    using Mask = __mmask32;
    R26_LANES_COMMON_OPS(512)
    static R26_AVX512_INLINE Mask Gt(Lanes a, Lanes b) { return _mm512_cmpgt_epi16_mask(a, b); }
    static R26_AVX512_INLINE Mask And(Mask a, Mask b) { return a & b; }
    static R26_AVX512_INLINE Mask Or(Mask a, Mask b) { return a | b; }
    static R26_AVX512_INLINE Mask AndNot(Mask a, Mask b) { return static_cast<Mask>(~a & b); }
    static R26_AVX512_INLINE Mask Not(Mask a) { return static_cast<Mask>(~a); }
    static R26_AVX512_INLINE Lanes Blend(Mask m, Lanes a, Lanes b) { return _mm512_mask_blend_epi16(m, a, b); }
    static R26_AVX512_INLINE Lanes CountWhere(Lanes acc, Mask m) { return _mm512_mask_add_epi16(acc, m, acc, Splat(1)); }
    static R26_AVX512_INLINE Lanes AddWhere(Mask m, Lanes a, Lanes b) { return _mm512_mask_add_epi16(a, m, a, b); }
    static R26_AVX512_INLINE Lanes SubWhere(Mask m, Lanes a, Lanes b) { return _mm512_mask_sub_epi16(a, m, a, b); }
    static R26_AVX512_INLINE Lanes NegateWhere(Mask m, Lanes a) { return _mm512_mask_sub_epi16(a, m, Zero(), a); }
    static R26_AVX512_INLINE Lanes SwapPairs(Lanes v) { return _mm512_rol_epi32(v, 16); }
    template <int Imm>
    static R26_AVX512_INLINE Lanes Shuffle32(Lanes v) {
        return _mm512_shuffle_epi32(v, static_cast<_MM_PERM_ENUM>(Imm));
    }
};
#undef R26_LANES_INLINE

template <VideoPath Path, bool VerticalEdge>
R26_AVX512_INLINE void FilterLanes(Lanes s[10], int quantiser) {
    postfilter::FilterLanes<Avx512Lanes, Path, VerticalEdge>(s, quantiser);
}

// The row pointers of each group of eight rows are opaque to the compiler:
// left to itself, it keeps an address of every row in memory and steps each
// of them.
R26_AVX512_INLINE const std::uint8_t* Opaque(const std::uint8_t* p) {
    asm("" : "+r"(p));
    return p;
}
R26_AVX512_INLINE std::uint8_t* Opaque(std::uint8_t* p) {
    asm("" : "+r"(p));
    return p;
}

// Sixteen bytes of a row; with Whole false only the first eight, the rest
// read as 0.
template <bool Whole>
R26_AVX512_INLINE __m128i LoadRow(const std::uint8_t* row) {
    if constexpr (Whole)
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    else
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
}

// Sixteen columns of 8 x Groups rows (Groups 1..4) from `first`, each column
// as 16-bit lanes: 128-bit lane j holds rows 8j..8j+7, and lanes beyond the
// groups repeat the first group.
template <int Groups, bool Whole>
R26_AVX512_INLINE void LoadColumns(const std::uint8_t* first, std::ptrdiff_t stride, Lanes col[16]) {
    const std::uint8_t* group[4];
    for (int j = 0; j < 4; ++j) group[j] = Opaque(first + (j < Groups ? 8 * j : 0) * stride);
    Lanes r[8];
    for (int i = 0; i < 8; ++i) {
        const std::ptrdiff_t at = i * stride;
        const __m256i low = _mm256_inserti128_si256(_mm256_castsi128_si256(LoadRow<Whole>(group[0] + at)),
                                                    LoadRow<Whole>(group[1] + at), 1);
        const __m256i high = _mm256_inserti128_si256(_mm256_castsi128_si256(LoadRow<Whole>(group[2] + at)),
                                                     LoadRow<Whole>(group[3] + at), 1);
        r[i] = _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
    }
    // Byte pairs of rows, then four rows of four columns, then two whole
    // columns of eight rows in each c.
    Lanes a[8];
    for (int i = 0; i < 4; ++i) {
        a[2 * i] = _mm512_unpacklo_epi8(r[2 * i], r[2 * i + 1]);      // columns 0..7
        a[2 * i + 1] = _mm512_unpackhi_epi8(r[2 * i], r[2 * i + 1]);  // columns 8..15
    }
    Lanes b[8];  // rows 0-3 and 4-7 of columns 0-3, 4-7, 8-11, 12-15
    for (int h = 0; h < 2; ++h) {
        b[4 * h] = _mm512_unpacklo_epi16(a[h], a[h + 2]);
        b[4 * h + 1] = _mm512_unpacklo_epi16(a[h + 4], a[h + 6]);
        b[4 * h + 2] = _mm512_unpackhi_epi16(a[h], a[h + 2]);
        b[4 * h + 3] = _mm512_unpackhi_epi16(a[h + 4], a[h + 6]);
    }
    const Lanes zero = _mm512_setzero_si512();
    for (int i = 0; i < 4; ++i) {
        const Lanes c0 = _mm512_unpacklo_epi32(b[2 * i], b[2 * i + 1]);  // columns 4i, 4i + 1
        const Lanes c1 = _mm512_unpackhi_epi32(b[2 * i], b[2 * i + 1]);  // columns 4i + 2, 4i + 3
        col[4 * i] = _mm512_unpacklo_epi8(c0, zero);
        col[4 * i + 1] = _mm512_unpackhi_epi8(c0, zero);
        col[4 * i + 2] = _mm512_unpacklo_epi8(c1, zero);
        col[4 * i + 3] = _mm512_unpackhi_epi8(c1, zero);
    }
}

// Sixteen 16-bit columns back into rows of sixteen bytes, saturated:
// rows[i] holds row 8j + i in its 128-bit lane j.
R26_AVX512_INLINE void ColumnsToRows(const Lanes col[16], Lanes rows[8]) {
    Lanes u[8];  // columns 4m..4m+3 of rows 0-3 (u[2m]) and rows 4-7 (u[2m + 1])
    for (int m = 0; m < 4; ++m) {
        const Lanes p = _mm512_packus_epi16(col[4 * m], col[4 * m + 1]);
        const Lanes q = _mm512_packus_epi16(col[4 * m + 2], col[4 * m + 3]);
        const Lanes t0 = _mm512_unpacklo_epi8(p, q), t1 = _mm512_unpackhi_epi8(p, q);
        u[2 * m] = _mm512_unpacklo_epi8(t0, t1);
        u[2 * m + 1] = _mm512_unpackhi_epi8(t0, t1);
    }
    for (int h = 0; h < 2; ++h) {
        // Rows 4h, 4h + 1 (left0, right0) and 4h + 2, 4h + 3 (left1, right1) of
        // columns 0..7 (left) and 8..15 (right).
        const Lanes left0 = _mm512_unpacklo_epi32(u[h], u[2 + h]), left1 = _mm512_unpackhi_epi32(u[h], u[2 + h]);
        const Lanes right0 = _mm512_unpacklo_epi32(u[4 + h], u[6 + h]);
        const Lanes right1 = _mm512_unpackhi_epi32(u[4 + h], u[6 + h]);
        rows[4 * h] = _mm512_unpacklo_epi64(left0, right0);
        rows[4 * h + 1] = _mm512_unpackhi_epi64(left0, right0);
        rows[4 * h + 2] = _mm512_unpacklo_epi64(left1, right1);
        rows[4 * h + 3] = _mm512_unpackhi_epi64(left1, right1);
    }
}

template <int Lane>
R26_AVX512_INLINE __m128i RowOf(Lanes v) {
    if constexpr (Lane == 0)
        return _mm512_castsi512_si128(v);
    else
        return _mm512_extracti32x4_epi32(v, Lane);
}

// How a step writes its sixteen columns, which start four columns left of
// its first: all of them; without the four before column 0 (the first
// step); or only the first eight (a last step of eight columns).
enum class StoreKind { kAll, kFirst, kLast };

template <StoreKind Kind>
R26_AVX512_INLINE void StoreRow(std::uint8_t* at, __m128i row) {
    if constexpr (Kind == StoreKind::kAll)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at - 4), row);
    else if constexpr (Kind == StoreKind::kFirst)
        _mm_mask_storeu_epi8(at, 0x0FFF, _mm_srli_si128(row, 4));
    else
        _mm_storel_epi64(reinterpret_cast<__m128i*>(at - 4), row);
}

template <int Groups, StoreKind Kind>
R26_AVX512_INLINE void StoreColumns(std::uint8_t* at, std::ptrdiff_t stride, const Lanes col[16]) {
    Lanes rows[8];
    ColumnsToRows(col, rows);
    std::uint8_t* group[4];
    for (int j = 0; j < Groups; ++j) group[j] = Opaque(at + 8 * j * stride);
    for (int i = 0; i < 8; ++i) {
        const std::ptrdiff_t row = i * stride;
        StoreRow<Kind>(group[0] + row, RowOf<0>(rows[i]));
        if constexpr (Groups > 1) StoreRow<Kind>(group[1] + row, RowOf<1>(rows[i]));
        if constexpr (Groups > 2) StoreRow<Kind>(group[2] + row, RowOf<2>(rows[i]));
        if constexpr (Groups > 3) StoreRow<Kind>(group[3] + row, RowOf<3>(rows[i]));
    }
}

// One step of DeblockRows at column c: `before` holds the columns c - 5 ..
// c - 1 and receives c + 11 .. c + 15.
template <VideoPath Path, int Groups, StoreKind Kind>
R26_AVX512_INLINE void DeblockStep(std::uint8_t* dst, const std::uint8_t* src, std::ptrdiff_t stride, int quantiser,
                                   Lanes before[5]) {
    constexpr bool kWhole = Kind != StoreKind::kLast;  // else eight columns: the last edge is at c
    Lanes col[16];
    LoadColumns<Groups, kWhole>(src, stride, col);
    Lanes out[16];
    if constexpr (Kind != StoreKind::kFirst) {
        Lanes s[10] = {before[0], before[1], before[2], before[3], before[4], col[0], col[1], col[2], col[3], col[4]};
        FilterLanes<Path, true>(s, quantiser);
        for (int k = 0; k < 8; ++k) out[k] = s[k + 1];
    } else {
        for (int k = 0; k < 8; ++k) out[k] = col[k & 3];  // columns 0..3 as they are; the rest is not stored
    }
    if constexpr (kWhole) {
        Lanes s[10];
        for (int k = 0; k < 10; ++k) s[k] = col[3 + k];
        FilterLanes<Path, true>(s, quantiser);
        for (int k = 0; k < 8; ++k) out[8 + k] = s[k + 1];
    } else {
        for (int k = 0; k < 8; ++k) out[8 + k] = col[k];  // not stored
    }
    StoreColumns<Groups, Kind>(dst, stride, out);
    for (int k = 0; k < 5; ++k) before[k] = col[11 + k];
}

// The vertical edges of 8 x Groups rows, sixteen columns (two edges) a step:
// each column is turned into lanes once. A step at column c filters the edge
// at c (with the last five columns of the step before) and the edge at c + 8,
// and writes the columns c - 4 .. c + 11. The four columns at each side of
// the plane are no edge's and are copied.
template <VideoPath Path, int Groups>
R26_AVX512 void DeblockRows(std::uint8_t* dst, const std::uint8_t* src, std::ptrdiff_t stride, int width,
                            int quantiser) {
    for (int r = 0; r < 8 * Groups; ++r)
        std::memcpy(dst + r * stride + width - 4, src + r * stride + width - 4, 4);
    Lanes before[5];
    DeblockStep<Path, Groups, StoreKind::kFirst>(dst, src, stride, quantiser, before);
    int c = 16;
    for (; c + 16 <= width; c += 16) DeblockStep<Path, Groups, StoreKind::kAll>(dst + c, src + c, stride, quantiser, before);
    if (c < width) DeblockStep<Path, Groups, StoreKind::kLast>(dst + c, src + c, stride, quantiser, before);
}

// Vertical edges, thirty-two rows at a time.
template <VideoPath Path>
R26_AVX512 void DeblockVertical(std::uint8_t* dst, const std::uint8_t* src, std::ptrdiff_t stride, int width,
                                int height, int quantiser) {
    if (width < 16) {  // no edge
        for (int y = 0; y < height; ++y)
            std::memcpy(dst + y * stride, src + y * stride, static_cast<std::size_t>(width));
        return;
    }
    int y = 0;
    for (; y + 32 <= height; y += 32) DeblockRows<Path, 4>(dst + y * stride, src + y * stride, stride, width, quantiser);
    const std::ptrdiff_t at = y * stride;
    switch ((height - y) / 8) {
        case 3: DeblockRows<Path, 3>(dst + at, src + at, stride, width, quantiser); break;
        case 2: DeblockRows<Path, 2>(dst + at, src + at, stride, width, quantiser); break;
        case 1: DeblockRows<Path, 1>(dst + at, src + at, stride, width, quantiser); break;
        default: break;
    }
}

// The horizontal edge whose s0 row is `first`, over thirty-two columns; with
// Whole false over those of `columns` alone, read and written through byte
// masks.
template <VideoPath Path, bool Whole>
R26_AVX512_INLINE void FilterStrip(std::uint8_t* first, std::ptrdiff_t stride, int quantiser, LaneMask columns) {
    Lanes s[10];
    for (int k = 0; k < 10; ++k) {
        const std::uint8_t* row = first + k * stride;
        s[k] = _mm512_cvtepu8_epi16(Whole ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row))
                                          : _mm256_maskz_loadu_epi8(columns, row));
    }
    FilterLanes<Path, false>(s, quantiser);
    const Lanes rowOrder = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    for (int k = 1; k <= 8; k += 2) {
        // Rows k and k + 1, each thirty-two bytes in order.
        const Lanes both = _mm512_permutexvar_epi64(rowOrder, _mm512_packus_epi16(s[k], s[k + 1]));
        const __m256i row = _mm512_castsi512_si256(both), next = _mm512_extracti64x4_epi64(both, 1);
        if constexpr (Whole) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(first + k * stride), row);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(first + (k + 1) * stride), next);
        } else {
            _mm256_mask_storeu_epi8(first + k * stride, columns, row);
            _mm256_mask_storeu_epi8(first + (k + 1) * stride, columns, next);
        }
    }
}

// Horizontal edges, thirty-two columns at a time, from the top down in place.
template <VideoPath Path>
R26_AVX512 void DeblockHorizontal(std::uint8_t* plane, std::ptrdiff_t stride, int width, int height, int quantiser) {
    const int whole = width & ~31;
    const LaneMask rest = (LaneMask{1} << (width - whole)) - 1;
    for (int y = 8; y <= height - 8; y += 8) {
        std::uint8_t* first = plane + (y - 5) * stride;
        for (int x = 0; x < whole; x += 32) FilterStrip<Path, true>(first + x, stride, quantiser, ~LaneMask{0});
        if (whole < width) FilterStrip<Path, false>(first + whole, stride, quantiser, rest);
    }
}

// ---------------------------------------------------------------------------
// RGB32 of the SSE path (rgb32_lanes.h), sixty-four pixels a step. A short
// last step reads and writes through byte masks.

// Thirty-two chroma samples x 257; 128-bit lane j holds samples 8j..8j+7,
// the chroma of the pixels 16j..16j+15 of a 64-byte load of luma.
template <bool Whole>
R26_AVX512_INLINE Lanes ChromaTimes257(const std::uint8_t* c, __mmask32 samples) {
    const Lanes v = _mm512_cvtepu8_epi16(Whole ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c))
                                               : _mm256_maskz_loadu_epi8(samples, c));
    return _mm512_or_si512(v, _mm512_slli_epi16(v, 8));
}

// 128-bit lanes (a0 a1 a2 a3), (b0 ...) -> (a[i] a[j] b[i] b[j]) and so on,
// for putting the pixels of four registers back in order.
template <int Order>
R26_AVX512_INLINE Lanes Quarters(Lanes a, Lanes b) {
    return _mm512_shuffle_i32x4(a, b, Order);
}

// Sixty-four pixels, or with Whole false the first `pixels` of them.
template <bool Whole>
R26_AVX512_INLINE void ConvertStep(std::uint8_t* out, const std::uint8_t* y, const std::uint8_t* cb,
                                   const std::uint8_t* cr, int pixels) {
    const __mmask64 lumaMask = pixels >= 64 ? ~__mmask64{0} : (__mmask64{1} << pixels) - 1;
    const int chromaSamples = (pixels + 1) / 2;
    const __mmask32 chromaMask = chromaSamples >= 32 ? ~__mmask32{0} : (__mmask32{1} << chromaSamples) - 1;
    const Lanes luma = Whole ? _mm512_loadu_si512(y) : _mm512_maskz_loadu_epi8(lumaMask, y);
    Lanes q[4];  // lane j of q[i] holds the pixels 16j + 4i .. 16j + 4i + 3
    rgb32::Pixels<Avx512Lanes>(luma, ChromaTimes257<Whole>(cb, chromaMask), ChromaTimes257<Whole>(cr, chromaMask), q);
    const Lanes front01 = Quarters<_MM_SHUFFLE(1, 0, 1, 0)>(q[0], q[1]);
    const Lanes front23 = Quarters<_MM_SHUFFLE(1, 0, 1, 0)>(q[2], q[3]);
    const Lanes back01 = Quarters<_MM_SHUFFLE(3, 2, 3, 2)>(q[0], q[1]);
    const Lanes back23 = Quarters<_MM_SHUFFLE(3, 2, 3, 2)>(q[2], q[3]);
    const Lanes ordered[4] = {Quarters<_MM_SHUFFLE(2, 0, 2, 0)>(front01, front23),
                              Quarters<_MM_SHUFFLE(3, 1, 3, 1)>(front01, front23),
                              Quarters<_MM_SHUFFLE(2, 0, 2, 0)>(back01, back23),
                              Quarters<_MM_SHUFFLE(3, 1, 3, 1)>(back01, back23)};
    for (int i = 0; i < 4; ++i) {
        const int left = pixels - 16 * i;
        if (left <= 0) break;
        std::uint8_t* o = out + 64 * i;
        if (left >= 16)
            _mm512_storeu_si512(o, ordered[i]);
        else
            _mm512_mask_storeu_epi32(o, static_cast<__mmask16>((1u << left) - 1), ordered[i]);
    }
}

R26_AVX512 void ConvertRowRgb32(std::uint8_t* out, const std::uint8_t* y, const std::uint8_t* cb,
                                const std::uint8_t* cr, int width) {
    int x = 0;
    for (; x + 64 <= width; x += 64) ConvertStep<true>(out + 4 * x, y + x, cb + x / 2, cr + x / 2, 64);
    if (x < width) ConvertStep<false>(out + 4 * x, y + x, cb + x / 2, cr + x / 2, width - x);
}

template <VideoPath Path>
void InstallPostFilter(VideoDsp& dsp) {
    dsp.deblockVertical = DeblockVertical<Path>;
    dsp.deblockHorizontal = DeblockHorizontal<Path>;
}

}  // namespace

void InitAvx512Dsp(VideoDsp& dsp, VideoPath path) {
    if (path == VideoPath::Sse) {
        InstallPostFilter<VideoPath::Sse>(dsp);
        dsp.convertRow[kRgb32] = ConvertRowRgb32;  // the MMX path's colours keep their table form
        dsp.convertRowPair[kRgb32] = ConvertEachRowOfPair<ConvertRowRgb32>;
    } else {
        InstallPostFilter<VideoPath::Mmx>(dsp);
    }
}

}  // namespace r26::video

#endif
