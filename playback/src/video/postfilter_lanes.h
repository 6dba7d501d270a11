// The post filter's arithmetic on the ten samples s0..s9 across an edge, one
// line per 16-bit lane, written once for every vector width. A segment is four
// (vertical edges) or eight (horizontal edges) neighbouring lanes; its
// decisions become lane masks, both filter modes run on every lane and the
// masks choose (cheaper than a branch on the picture's content).
//
// A kernel file includes this inside its anonymous namespace, after defining
// R26_LANES_INLINE as its own always-inline target attribute, and calls
// FilterLanes<V, ...> with V, its width's operations:
//   Lanes, Mask            a register of 16-bit lanes; a mask of lanes
//   Splat, Zero, Add, Sub, Mullo, Abs, Min, Max, Srai<N>
//   Gt(a, b)               lanes where a > b (signed)
//   And, Or, AndNot(a, b)  (~a & b), Not       on masks
//   Blend(m, a, b)         b where m, else a
//   CountWhere(acc, m)     acc + 1 where m
//   AddWhere(m, a, b), SubWhere(m, a, b)       a +/- b where m, else a
//   NegateWhere(m, a)      -a where m
//   SwapPairs(v)           each pair of lanes swapped
//   Shuffle32<Imm>(v)      32-bit lanes shuffled within each 128 bits
//   FirstOfFour(v)         the first lane of each four in all four
// The operations that every width names alike (_mm256_add_epi16,
// _mm512_add_epi16) come from R26_LANES_COMMON_OPS(width); a width writes the
// rest, its masks, itself. The file is included once per kernel file; each
// has its own copy.
#pragma once

#include <immintrin.h>

#define R26_LANES_COMMON_OPS(W)                                                                                  \
    static R26_LANES_INLINE Lanes Splat(int v) { return _mm##W##_set1_epi16(static_cast<short>(v)); }           \
    static R26_LANES_INLINE Lanes Zero() { return _mm##W##_setzero_si##W(); }                                    \
    static R26_LANES_INLINE Lanes Add(Lanes a, Lanes b) { return _mm##W##_add_epi16(a, b); }                     \
    static R26_LANES_INLINE Lanes Sub(Lanes a, Lanes b) { return _mm##W##_sub_epi16(a, b); }                     \
    static R26_LANES_INLINE Lanes Mullo(Lanes a, Lanes b) { return _mm##W##_mullo_epi16(a, b); }                 \
    static R26_LANES_INLINE Lanes Abs(Lanes a) { return _mm##W##_abs_epi16(a); }                                 \
    static R26_LANES_INLINE Lanes Min(Lanes a, Lanes b) { return _mm##W##_min_epi16(a, b); }                     \
    static R26_LANES_INLINE Lanes Max(Lanes a, Lanes b) { return _mm##W##_max_epi16(a, b); }                     \
    template <int N>                                                                                             \
    static R26_LANES_INLINE Lanes Srai(Lanes a) {                                                                \
        return _mm##W##_srai_epi16(a, N);                                                                        \
    }                                                                                                            \
    static R26_LANES_INLINE Lanes FirstOfFour(Lanes v) {                                                         \
        return _mm##W##_shufflehi_epi16(_mm##W##_shufflelo_epi16(v, 0), 0);                                     \
    }                                                                                                            \
    static R26_LANES_INLINE Lanes MulhiU(Lanes a, Lanes b) { return _mm##W##_mulhi_epu16(a, b); }                \
    static R26_LANES_INLINE Lanes UnpackLo8(Lanes a, Lanes b) { return _mm##W##_unpacklo_epi8(a, b); }           \
    static R26_LANES_INLINE Lanes UnpackHi8(Lanes a, Lanes b) { return _mm##W##_unpackhi_epi8(a, b); }           \
    static R26_LANES_INLINE Lanes UnpackLo16(Lanes a, Lanes b) { return _mm##W##_unpacklo_epi16(a, b); }         \
    static R26_LANES_INLINE Lanes UnpackHi16(Lanes a, Lanes b) { return _mm##W##_unpackhi_epi16(a, b); }         \
    static R26_LANES_INLINE Lanes PackUs(Lanes a, Lanes b) { return _mm##W##_packus_epi16(a, b); }

namespace postfilter {

template <class V, bool Max>
R26_LANES_INLINE typename V::Lanes Combine(typename V::Lanes a, typename V::Lanes b) {
    if constexpr (Max)
        return V::Max(a, b);
    else
        return V::Add(a, b);
}

// Every lane of a segment receives the segment's sum (or maximum) of its
// lanes: pairs first, then fours, then eights. The sums stay far below the
// 16-bit limit (at most 8 x 255).
template <class V, int Lines, bool Max>
R26_LANES_INLINE typename V::Lanes OverSegment(typename V::Lanes v) {
    v = Combine<V, Max>(v, V::SwapPairs(v));
    v = Combine<V, Max>(v, V::template Shuffle32<_MM_SHUFFLE(2, 3, 0, 1)>(v));
    if constexpr (Lines == 8) v = Combine<V, Max>(v, V::template Shuffle32<_MM_SHUFFLE(1, 0, 3, 2)>(v));
    return v;
}

template <class V>
R26_LANES_INLINE typename V::Lanes AbsDiff(typename V::Lanes a, typename V::Lanes b) {
    return V::Abs(V::Sub(a, b));
}

// The nine-tap smoothing (weights 1 1 2 2 4 2 2 1 1) of s1..s8 with p0 and
// p9 standing for everything beyond: a box of nine plus a box of five plus
// twice the centre, the two boxes and the rounding kept as one running sum.
template <class V>
R26_LANES_INLINE void SmoothLanes(const typename V::Lanes s[10], typename V::Lanes p0, typename V::Lanes p9,
                                  int rounding, typename V::Lanes out[10]) {
    using Lanes = typename V::Lanes;
    Lanes p[10];
    p[0] = p0;
    for (int k = 1; k <= 8; ++k) p[k] = s[k];
    p[9] = p9;
    // The sum for s1: 6 p0 + 2 (p1 + p2 + p3) + p4 + p5 + rounding, less 2 p1.
    const Lanes p0x2 = V::Add(p0, p0);
    const Lanes inner = V::Add(V::Add(p[1], p[2]), V::Add(p[3], p0x2));
    Lanes boxes = V::Add(V::Add(inner, inner), V::Add(p0x2, V::Splat(rounding)));
    boxes = V::Add(boxes, V::Add(p[4], p[5]));
#pragma GCC unroll 8
    for (int n = 1; n <= 8; ++n) {
        out[n] = V::template Srai<4>(V::Add(boxes, V::Add(p[n], p[n])));
        if (n == 8) break;
        const Lanes enter = V::Add(p[n + 5 > 9 ? 9 : n + 5], p[n + 3 > 9 ? 9 : n + 3]);
        const Lanes leave = V::Add(p[n - 4 < 0 ? 0 : n - 4], p[n - 2 < 0 ? 0 : n - 2]);
        boxes = V::Add(boxes, V::Sub(enter, leave));
    }
}

// The default-mode correction on the lanes of `lanes`: s4 and s5 move
// towards each other by d where a0 is below the limit and of the opposite
// sign to s4 - s5 (a0 = 0 counting as positive).
template <class V>
R26_LANES_INLINE void DefaultLanes(const typename V::Lanes s[10], int limit, typename V::Mask lanes,
                                   typename V::Lanes& s4, typename V::Lanes& s5) {
    using Lanes = typename V::Lanes;
    using Mask = typename V::Mask;
    const Lanes zero = V::Zero(), five = V::Splat(5);
    const Lanes step = V::Sub(s[4], s[5]);
    const Lanes s36 = V::Sub(s[3], s[6]);
    const Lanes a0 = V::Sub(V::Add(s36, s36), V::Mullo(five, step));
    // a1 = 2 s1 - 5 s2 + 5 s3 - 2 s4 and a2 = 2 s5 - 5 s6 + 5 s7 - 2 s8.
    const Lanes s14 = V::Sub(s[1], s[4]), s58 = V::Sub(s[5], s[8]);
    const Lanes a1 = V::Add(V::Add(s14, s14), V::Mullo(five, V::Sub(s[3], s[2])));
    const Lanes a2 = V::Add(V::Add(s58, s58), V::Mullo(five, V::Sub(s[7], s[6])));
    const Mask stepPositive = V::Gt(step, zero);
    const Mask stepNegative = V::Gt(zero, step);
    const Mask a0Negative = V::Gt(zero, a0);
    const Lanes magnitude = V::Abs(a0);
    const Mask opposite = V::Or(V::And(a0Negative, stepPositive), V::AndNot(a0Negative, stepNegative));
    const Mask apply = V::And(lanes, V::And(opposite, V::Gt(V::Splat(limit), magnitude)));
    const Lanes e = V::Sub(magnitude, V::Min(V::Abs(a1), V::Abs(a2)));
    Lanes d = V::template Srai<6>(V::Add(V::Mullo(five, e), V::Splat(32)));
    d = V::Min(V::Max(d, zero), V::template Srai<1>(V::Abs(step)));
    const Lanes towards = V::NegateWhere(stepPositive, d);  // -d where s4 > s5
    s4 = V::AddWhere(apply, s[4], towards);
    s5 = V::SubWhere(apply, s[5], towards);
}

template <class V>
struct ModeMasks {
    typename V::Mask smoothApplies;  // segments in the smooth mode that it changes
    typename V::Mask defaults;       // segments in the default mode
    typename V::Lanes p0, p9;        // what stands beyond s1 and s8 in the smooth mode
    int rounding;
};

template <class V, VideoPath Path, bool VerticalEdge>
R26_LANES_INLINE ModeMasks<V> ChooseModes(const typename V::Lanes s[10], int quantiser) {
    using Lanes = typename V::Lanes;
    using Mask = typename V::Mask;
    constexpr int kLines = VerticalEdge ? 4 : 8;
    Lanes pairs = V::Zero();  // busy pairs (SSE path) or flat pairs (MMX path) of each line
    for (int k = 1; k <= 7; ++k) {
        const Lanes diff = AbsDiff<V>(s[k], s[k + 1]);
        pairs = V::CountWhere(pairs, Path == VideoPath::Sse ? V::Gt(diff, V::Splat(1)) : V::Gt(V::Splat(2), diff));
    }
    const Lanes count = OverSegment<V, kLines, false>(pairs);
    const Lanes spread = AbsDiff<V>(s[1], s[8]);
    const Lanes inner0 = AbsDiff<V>(s[0], s[1]), inner9 = AbsDiff<V>(s[9], s[8]);
    ModeMasks<V> m;
    if constexpr (Path == VideoPath::Sse) {
        const int t = (quantiser & 1) ? quantiser : quantiser - 1;
        const Mask smooth = V::Gt(V::Splat(VerticalEdge ? 17 : 25), count);  // at most 16 or 24
        const Lanes spreadSum = OverSegment<V, kLines, false>(spread);
        m.smoothApplies = V::And(smooth, V::Gt(V::Splat((VerticalEdge ? 8 : 16) * t + 1), spreadSum));
        m.defaults = V::Not(smooth);
        m.p0 = V::Blend(V::Gt(V::Splat(t), inner0), s[1], s[0]);
        m.p9 = V::Blend(V::Gt(V::Splat(t), inner9), s[8], s[9]);
        m.rounding = 0;
    } else {
        const int q = quantiser;
        m.defaults = V::Gt(V::Splat(VerticalEdge ? 16 : 33), count);  // at most 15 or 32
        Mask within;
        if constexpr (VerticalEdge) {
            // The first line of each segment decides.
            within = V::Gt(V::Splat(2 * q), V::FirstOfFour(spread));
        } else {
            // Every line must be within.
            within = V::Gt(V::Splat(2 * q + 1), OverSegment<V, kLines, true>(spread));
        }
        m.smoothApplies = V::AndNot(m.defaults, within);
        // Vertical edges: both below Q; horizontal: both at most Q.
        const Lanes bound = V::Splat(VerticalEdge ? q : q + 1);
        const Mask outer = V::And(V::Gt(bound, inner0), V::Gt(bound, inner9));
        m.p0 = V::Blend(outer, s[1], s[0]);
        m.p9 = V::Blend(outer, s[8], s[9]);
        m.rounding = 8;
    }
    return m;
}

// Filters one edge: s1..s8 of every lane take their segment's mode.
template <class V, VideoPath Path, bool VerticalEdge>
R26_LANES_INLINE void FilterLanes(typename V::Lanes s[10], int quantiser) {
    using Lanes = typename V::Lanes;
    const ModeMasks<V> m = ChooseModes<V, Path, VerticalEdge>(s, quantiser);
    const int threshold = Path == VideoPath::Sse ? ((quantiser & 1) ? quantiser : quantiser - 1) : quantiser;
    Lanes smoothed[10];
    SmoothLanes<V>(s, m.p0, m.p9, m.rounding, smoothed);
    for (int n = 1; n <= 8; ++n) s[n] = V::Blend(m.smoothApplies, s[n], smoothed[n]);
    // The lanes of the two modes never meet, and each lane's arithmetic is its
    // own: the default mode's lanes still hold their unfiltered samples, and
    // DefaultLanes changes no other lane.
    Lanes s4, s5;
    DefaultLanes<V>(s, 8 * threshold, m.defaults, s4, s5);
    s[4] = s4;
    s[5] = s5;
}

}  // namespace postfilter
