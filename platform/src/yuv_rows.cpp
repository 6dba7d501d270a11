/*
 * Converts rows of packed 4:2:2 YUV, four bytes per pixel pair, into 32-bit pixels through
 * yuvToRgb. There is a scalar path, and on x86-64 an SSE2 path built from the pairsToRgb template
 * plus an AVX2 path. availablePaths lists the paths this processor can run, and fastest picks the
 * last of them once.
 */
#include "yuv_rows.h"

#include "platform/display.h"

#if defined(__x86_64__)
#include <emmintrin.h>

#include "yuv_rows_kernel.h"
#endif

namespace platform::display::rows {

void pairsToRgbReference(const std::uint8_t* src, std::uint32_t* dst, std::size_t pairs, bool uyvy) {
    // YUYV pairs are Y0 U Y1 V and UYVY pairs are U Y0 V Y1; both pixels of a pair share U and the
    // V two bytes after it.
    const int y0 = uyvy ? 1 : 0, u = uyvy ? 0 : 1;
    for (std::size_t i = 0; i < pairs; ++i, src += 4, dst += 2) {
        dst[0] = yuvToRgb(src[y0], src[u], src[u + 2]);
        dst[1] = yuvToRgb(src[y0 + 2], src[u], src[u + 2]);
    }
}

#if defined(__x86_64__)
namespace {

// SSE2, which every x86-64 processor has: eight pixels a block.
struct Sse2Lanes {
    using V = __m128i;
    // Sixteen source bytes per load, which is four pairs, giving the eight pixels that store
    // writes as two unaligned 16-byte stores.
    static constexpr std::size_t kBytes = 16;
    static V load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
    static void store(std::uint32_t* p, V first, V second) {
        _mm_storeu_si128(reinterpret_cast<V*>(p), first);
        _mm_storeu_si128(reinterpret_cast<V*>(p + 4), second);
    }
    static V zero() { return _mm_setzero_si128(); }
    static V set16(short v) { return _mm_set1_epi16(v); }
    static V set32(int v) { return _mm_set1_epi32(v); }
    static V and_(V a, V b) { return _mm_and_si128(a, b); }
    static V or_(V a, V b) { return _mm_or_si128(a, b); }
    static V shiftLeft8(V a) { return _mm_slli_epi16(a, 8); }
    static V shiftRight8(V a) { return _mm_srli_epi16(a, 8); }
    // Despite the name, an arithmetic right shift by 8 of each 32-bit lane.
    static V shiftRight32(V a) { return _mm_srai_epi32(a, 8); }
    static V sub16(V a, V b) { return _mm_sub_epi16(a, b); }
    static V add32(V a, V b) { return _mm_add_epi32(a, b); }
    static V madd(V a, V b) { return _mm_madd_epi16(a, b); }
    static V unpackLo8(V a, V b) { return _mm_unpacklo_epi8(a, b); }
    static V unpackLo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
    static V unpackHi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
    static V unpackLo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
    static V unpackHi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
    static V packSigned32(V a, V b) { return _mm_packs_epi32(a, b); }
    static V packUnsigned16(V a, V b) { return _mm_packus_epi16(a, b); }
};

}  // namespace

void pairsToRgbSse2(const std::uint8_t* src, std::uint32_t* dst, std::size_t pairs, bool uyvy) {
    pairsToRgb<Sse2Lanes>(src, dst, pairs, uyvy);
}
#endif

std::vector<Path> availablePaths() {
    // fastest() takes the last entry, so the order matters: reference, then sse2, then avx2 only
    // when the processor reports it.
    std::vector<Path> paths{{"reference", pairsToRgbReference}};
#if defined(__x86_64__)
    paths.push_back({"sse2", pairsToRgbSse2});
    __builtin_cpu_init();  // harmless when done; needed if first asked before the constructors ran
    if (__builtin_cpu_supports("avx2")) paths.push_back({"avx2", pairsToRgbAvx2});
#endif
    return paths;
}

PairsToRgb fastest() {
    // Chosen on the first call and kept for the life of the process.
    static const PairsToRgb chosen = availablePaths().back().convert;
    return chosen;
}

}  // namespace platform::display::rows
