// The RGB32 converter of the SSE path on 16-bit lanes, for any width whose
// lane operations R26_LANES_COMMON_OPS gives (postfilter_lanes.h): the AVX2
// and AVX-512 kernel files include it after that file, with R26_LANES_INLINE
// defined, and differ only in how they load the samples and store the
// pixels. Samples enter as s x 257 (the byte in both halves of a word) and
// the upper half of each unsigned product is kept, as in the reference; the
// chroma terms are worked out once for each chroma sample and then given to
// its two pixels.
#pragma once

namespace rgb32 {

template <class V>
struct Colour {
    typename V::Lanes b, g, r;  // 16-bit, before saturation
};

// The colours of one group of pixels from its luma x 257 and the chroma
// terms of its pixels.
template <class V>
R26_LANES_INLINE Colour<V> Combine(typename V::Lanes y, typename V::Lanes blue, typename V::Lanes green,
                                   typename V::Lanes red) {
    const typename V::Lanes luma = V::MulhiU(y, V::Splat(9535));
    return {V::template Srai<5>(V::Add(luma, blue)), V::template Srai<5>(V::Sub(luma, green)),
            V::template Srai<5>(V::Add(luma, red))};
}

// The chroma terms of the pixels of one load of luma: 128-bit lane j of each
// chroma register holds the chroma samples 8j..8j+7 x 257; "lo" receives the
// terms of the pixels 16j..16j+7 (chroma 8j..8j+3, each twice), "hi" those of
// the rest. Two rows that share their chroma row share these.
template <class V>
struct ChromaTerms {
    typename V::Lanes blueLo, blueHi, greenLo, greenHi, redLo, redHi;
};

template <class V>
R26_LANES_INLINE ChromaTerms<V> Terms(typename V::Lanes cb257, typename V::Lanes cr257) {
    using Lanes = typename V::Lanes;
    const Lanes blue = V::Sub(V::MulhiU(cb257, V::Splat(16531)), V::Splat(8863));
    const Lanes green =
        V::Sub(V::Add(V::MulhiU(cb257, V::Splat(3203)), V::MulhiU(cr257, V::Splat(6660))), V::Splat(4335));
    const Lanes red = V::Sub(V::MulhiU(cr257, V::Splat(13074)), V::Splat(7133));
    return {V::UnpackLo16(blue, blue),   V::UnpackHi16(blue, blue), V::UnpackLo16(green, green),
            V::UnpackHi16(green, green), V::UnpackLo16(red, red),   V::UnpackHi16(red, red)};
}

// The pixels of one load of luma (128-bit lane j holds the pixels
// 16j..16j+15) with their chroma terms. 128-bit lane j of q[i] receives the
// BGR0 pixels 16j + 4i .. 16j + 4i + 3.
template <class V>
R26_LANES_INLINE void Pixels(typename V::Lanes luma, const ChromaTerms<V>& t, typename V::Lanes q[4]) {
    using Lanes = typename V::Lanes;
    const Colour<V> lo = Combine<V>(V::UnpackLo8(luma, luma), t.blueLo, t.greenLo, t.redLo);
    const Colour<V> hi = Combine<V>(V::UnpackHi8(luma, luma), t.blueHi, t.greenHi, t.redHi);
    const Lanes b = V::PackUs(lo.b, hi.b), g = V::PackUs(lo.g, hi.g);
    const Lanes r = V::PackUs(lo.r, hi.r);  // bytes of the pixels in order
    const Lanes zero = V::Zero();
    const Lanes bgLo = V::UnpackLo8(b, g), bgHi = V::UnpackHi8(b, g);
    const Lanes r0Lo = V::UnpackLo8(r, zero), r0Hi = V::UnpackHi8(r, zero);
    q[0] = V::UnpackLo16(bgLo, r0Lo);
    q[1] = V::UnpackHi16(bgLo, r0Lo);
    q[2] = V::UnpackLo16(bgHi, r0Hi);
    q[3] = V::UnpackHi16(bgHi, r0Hi);
}

template <class V>
R26_LANES_INLINE void Pixels(typename V::Lanes luma, typename V::Lanes cb257, typename V::Lanes cr257,
                             typename V::Lanes q[4]) {
    Pixels<V>(luma, Terms<V>(cb257, cr257), q);
}

}  // namespace rgb32
