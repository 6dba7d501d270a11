// The vector conversion of YUV pixel pairs, written once for any register
// width. A path's source defines its lanes type L (the register type V, its
// width in bytes and one function per machine operation the kernel uses) and
// instantiates pairsToRgb<L>.
//
// Each block of L::kBytes source bytes is split into Y and (U, V) as 16-bit
// lanes; multiply-adds on interleaved pairs give the exact 32-bit sums of the
// reference formula (298c + 128 for each pixel, 409e, -100d - 208e and 516d
// for each pair), and the saturating packs clamp to 0..255 as it does.
// All operations stay within 128-bit halves; L::store puts the pixels in
// order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "yuv_rows.h"

namespace platform::display::rows {

// Two 16-bit multipliers for the even and odd lanes of a multiply-add.
constexpr int lanePair(int even, int odd) {
    return static_cast<int>(static_cast<unsigned>(odd) << 16 | (static_cast<unsigned>(even) & 0xFFFFu));
}

template <class L, bool uyvy>
void convertPairs(const std::uint8_t* src, std::uint32_t* dst, std::size_t pairs) {
    using V = typename L::V;
    constexpr std::size_t kBlockPairs = L::kBytes / 4;
    const V lowBytes = L::set16(0x00FF), sixteen = L::set16(16), mid = L::set16(128), one = L::set16(1);
    const V yMul = L::set32(lanePair(298, 128));
    const V rMul = L::set32(lanePair(0, 409)), gMul = L::set32(lanePair(-100, -208)), bMul = L::set32(lanePair(516, 0));
    std::size_t i = 0;
    for (; i + kBlockPairs <= pairs; i += kBlockPairs) {
        V w = L::load(src + 4 * i);
        if constexpr (uyvy) w = L::or_(L::shiftLeft8(w), L::shiftRight8(w));  // to Y U Y V order
        const V c = L::sub16(L::and_(w, lowBytes), sixteen);                   // Y - 16 per pixel
        const V de = L::sub16(L::shiftRight8(w), mid);                          // U - 128, V - 128 per pair
        const V yLo = L::madd(L::unpackLo16(c, one), yMul);
        const V yHi = L::madd(L::unpackHi16(c, one), yMul);
        const auto channel = [&](V mul) {
            const V k = L::madd(de, mul);  // one sum per pair, for both its pixels
            const V lo = L::shiftRight32(L::add32(yLo, L::unpackLo32(k, k)));
            const V hi = L::shiftRight32(L::add32(yHi, L::unpackHi32(k, k)));
            const V words = L::packSigned32(lo, hi);
            return L::packUnsigned16(words, words);
        };
        const V r = channel(rMul), g = channel(gMul), b = channel(bMul);
        const V bg = L::unpackLo8(b, g), r0 = L::unpackLo8(r, L::zero());
        L::store(dst + 2 * i, L::unpackLo16(bg, r0), L::unpackHi16(bg, r0));
    }
    pairsToRgbReference(src + 4 * i, dst + 2 * i, pairs - i, uyvy);
}

template <class L>
void pairsToRgb(const std::uint8_t* src, std::uint32_t* dst, std::size_t pairs, bool uyvy) {
    if (uyvy) convertPairs<L, true>(src, dst, pairs);
    else convertPairs<L, false>(src, dst, pairs);
}

}  // namespace platform::display::rows
