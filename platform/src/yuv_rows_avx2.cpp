// The AVX2 path: sixteen pixels a block. Only this file's own functions are
// built for AVX2 (everything it includes comes before the target switch), so
// nothing shared with other files can carry AVX2 code to a processor without
// it; availablePaths offers this path only where the processor has AVX2.
#include "yuv_rows.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// clang takes no GCC target pragma: it gives the attribute to each function.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "yuv_rows_kernel.h"

namespace platform::display::rows {
namespace {

struct Avx2Lanes {
    using V = __m256i;
    static constexpr std::size_t kBytes = 32;
    static V load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
    // Each half holds four pixels of each 128-bit half of the block.
    static void store(std::uint32_t* p, V lows, V highs) {
        _mm256_storeu_si256(reinterpret_cast<V*>(p), _mm256_permute2x128_si256(lows, highs, 0x20));
        _mm256_storeu_si256(reinterpret_cast<V*>(p + 8), _mm256_permute2x128_si256(lows, highs, 0x31));
    }
    static V zero() { return _mm256_setzero_si256(); }
    static V set16(short v) { return _mm256_set1_epi16(v); }
    static V set32(int v) { return _mm256_set1_epi32(v); }
    static V and_(V a, V b) { return _mm256_and_si256(a, b); }
    static V or_(V a, V b) { return _mm256_or_si256(a, b); }
    static V shiftLeft8(V a) { return _mm256_slli_epi16(a, 8); }
    static V shiftRight8(V a) { return _mm256_srli_epi16(a, 8); }
    static V shiftRight32(V a) { return _mm256_srai_epi32(a, 8); }
    static V sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
    static V add32(V a, V b) { return _mm256_add_epi32(a, b); }
    static V madd(V a, V b) { return _mm256_madd_epi16(a, b); }
    static V unpackLo8(V a, V b) { return _mm256_unpacklo_epi8(a, b); }
    static V unpackLo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
    static V unpackHi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
    static V unpackLo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
    static V unpackHi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
    static V packSigned32(V a, V b) { return _mm256_packs_epi32(a, b); }
    static V packUnsigned16(V a, V b) { return _mm256_packus_epi16(a, b); }
};

}  // namespace

void pairsToRgbAvx2(const std::uint8_t* src, std::uint32_t* dst, std::size_t pairs, bool uyvy) {
    pairsToRgb<Avx2Lanes>(src, dst, pairs, uyvy);
}

}  // namespace platform::display::rows

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
