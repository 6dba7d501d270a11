// The AVX2 form of the converters' row kernel: thirty-two pixels a step, the
// same arithmetic as the plain form. Only this file's own functions are built
// for AVX2 (everything it includes comes before the target switch), and the
// set is offered only where the processor has AVX2.
#include <immintrin.h>

#include "image/image.h"
#include "image/osd_span.h"

#pragma GCC target("avx2")

namespace r44 {
namespace {

void RowToUyvyAvx2(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, const std::uint8_t* y2,
                   const std::uint8_t* u2, const std::uint8_t* v2, std::uint8_t* out, int pixels) {
    int done = 0;
    for (; done + 32 <= pixels; done += 32) {
        __m256i ly = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + done));
        __m128i lu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + done / 2));
        __m128i lv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + done / 2));
        if (y2) {
            ly = _mm256_avg_epu8(ly, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y2 + done)));
            lu = _mm_avg_epu8(lu, _mm_loadu_si128(reinterpret_cast<const __m128i*>(u2 + done / 2)));
            lv = _mm_avg_epu8(lv, _mm_loadu_si128(reinterpret_cast<const __m128i*>(v2 + done / 2)));
        }
        // U | V << 8 in each 16-bit lane: U0 V0 U1 V1 ... in byte order.
        const __m256i uv =
            _mm256_or_si256(_mm256_cvtepu8_epi16(lu), _mm256_slli_epi16(_mm256_cvtepu8_epi16(lv), 8));
        // Within each 128-bit lane: pixels 0-7 and 8-15 of that lane's half.
        const __m256i lo = _mm256_unpacklo_epi8(uv, ly);
        const __m256i hi = _mm256_unpackhi_epi8(uv, ly);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * done), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * done + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    if (done < pixels) {
        const ImageKernels* sse2 = Sse2ImageKernels();
        (sse2 ? *sse2 : PlainImageKernels())
            .rowToUyvy(y + done, u + done / 2, v + done / 2, y2 ? y2 + done : nullptr, u2 ? u2 + done / 2 : nullptr,
                       v2 ? v2 + done / 2 : nullptr, out + 2 * done, pixels - done);
    }
}

// Two bitmap bytes (sixteen pixels) a step; mode and inversion fixed per row.
struct OsdSteps {
    template <int Mode, bool Invert>
    static int Run(std::uint8_t* picture, const std::uint8_t* bits, int pixels, std::uint32_t textWord) {
        const std::uint32_t(*masks)[4] = OsdPairMasks();
        const __m256i text = _mm256_set1_epi32(static_cast<int>(textWord));
        const __m256i lumaMask = _mm256_set1_epi16(static_cast<short>(0xFF00));
        int done = 0;
        for (; done + 16 <= pixels; done += 16) {
            __m256i* at = reinterpret_cast<__m256i*>(picture + 2 * done);
            __m256i w = _mm256_loadu_si256(at);
            if constexpr (Mode == 0) {
                w = _mm256_set1_epi32(0x10801080);
            } else if constexpr (Mode >= 1 && Mode <= 3) {
                const __m256i luma = _mm256_and_si256(w, lumaMask);
                const __m256i chroma = _mm256_andnot_si256(lumaMask, w);
                const __m256i quarter = _mm256_and_si256(_mm256_srli_epi16(luma, 2), lumaMask);
                const __m256i half = _mm256_and_si256(_mm256_srli_epi16(luma, 1), lumaMask);
                if constexpr (Mode == 1) w = _mm256_or_si256(chroma, quarter);
                if constexpr (Mode == 2) w = _mm256_or_si256(chroma, half);
                if constexpr (Mode == 3) w = _mm256_or_si256(chroma, _mm256_adds_epu8(quarter, half));
            }
            const __m256i mask = _mm256_setr_m128i(_mm_load_si128(reinterpret_cast<const __m128i*>(masks[bits[done / 8]])),
                                                   _mm_load_si128(reinterpret_cast<const __m128i*>(masks[bits[done / 8 + 1]])));
            if constexpr (Invert)
                w = _mm256_xor_si256(w, mask);
            else
                w = _mm256_or_si256(_mm256_andnot_si256(mask, w), _mm256_and_si256(text, mask));
            _mm256_storeu_si256(at, w);
        }
        return done;
    }
};

void OsdPackedSpanAvx2(std::uint8_t* picture, const std::uint8_t* bits, int pixels, std::uint32_t textWord,
                       int backgroundMode, bool invert) {
    OsdPackedSpanWith<OsdSteps>(picture, bits, pixels, textWord, backgroundMode, invert, *Sse2ImageKernels());
}

}  // namespace

const ImageKernels* Avx2ImageKernels() {
    static const ImageKernels* kernels = [] () -> const ImageKernels* {
        const ImageKernels* sse2 = Sse2ImageKernels();
        if (!sse2 || !__builtin_cpu_supports("avx2")) return nullptr;
        // The word kernels stay with SSE2; rows go wider.
        static ImageKernels avx2 = *sse2;
        avx2.name = "avx2";
        avx2.rowToUyvy = RowToUyvyAvx2;
        avx2.osdPackedSpan = OsdPackedSpanAvx2;
        return &avx2;
    }();
    return kernels;
}

}  // namespace r44
