// SSE2 forms of the image kernels: the same arithmetic as the plain forms,
// sixteen pixels a step.
#include <emmintrin.h>

#include <cstring>

#include "image/image.h"
#include "image/osd_span.h"
#include "image/picture.h"

namespace r44 {
namespace {

// The word sits in the low 32 bits of a zeroed vector, so the per-byte saturating add touches only
// those four bytes; for example, bytes 200 and 100 give 255.
std::uint32_t AddSaturate8Sse2(std::uint32_t a, std::uint32_t b) {
    __m128i r = _mm_adds_epu8(_mm_cvtsi32_si128(static_cast<int>(a)), _mm_cvtsi32_si128(static_cast<int>(b)));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(r));
}

// The SSE2 average rounds up, (a + b + 1) >> 1, so bytes 3 and 4 give 4, matching the plain
// kernel.
std::uint32_t Average8Sse2(std::uint32_t a, std::uint32_t b) {
    __m128i r = _mm_avg_epu8(_mm_cvtsi32_si128(static_cast<int>(a)), _mm_cvtsi32_si128(static_cast<int>(b)));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(r));
}

void RowToUyvySse2(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, const std::uint8_t* y2,
                   const std::uint8_t* u2, const std::uint8_t* v2, std::uint8_t* out, int pixels) {
    // Each step reads 16 Y bytes plus 8 U and 8 V bytes and writes 32 output bytes; because done
    // stays a multiple of 16, done / 2 always lands on a chroma sample.
    int done = 0;
    for (; done + 16 <= pixels; done += 16) {
        __m128i ly = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + done));
        __m128i lu = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + done / 2));
        __m128i lv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + done / 2));
        // A non-null y2 is taken to mean u2 and v2 are present as well; they are read without
        // their own check.
        if (y2) {
            ly = _mm_avg_epu8(ly, _mm_loadu_si128(reinterpret_cast<const __m128i*>(y2 + done)));
            lu = _mm_avg_epu8(lu, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u2 + done / 2)));
            lv = _mm_avg_epu8(lv, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v2 + done / 2)));
        }
        // U in the even bytes, V in the odd: U0 V0 U1 V1 ...
        const __m128i uvPairs = _mm_unpacklo_epi8(lu, lv);
        // Interleaving the U/V pairs with Y gives U0 Y0 V0 Y1 for pixels 0-7 here, and pixels 8-15
        // in the next store.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * done), _mm_unpacklo_epi8(uvPairs, ly));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * done + 16), _mm_unpackhi_epi8(uvPairs, ly));
    }
    // Fewer than 16 pixels remain here; with 20 pixels, for example, the plain kernel converts the
    // last 4 into out + 32.
    if (done < pixels) {
        PlainImageKernels().rowToUyvy(y + done, u + done / 2, v + done / 2, y2 ? y2 + done : nullptr,
                                      u2 ? u2 + done / 2 : nullptr, v2 ? v2 + done / 2 : nullptr, out + 2 * done,
                                      pixels - done);
    }
}

// The masks of the four pixel pairs of each bitmap byte (8 pixels, 16
// bytes): the left pixel of a pair owns U, Y0 and V, the right one Y1.
struct PairMasks {
    // Each entry is 16 bytes and 16-byte aligned, so the aligned load in the OSD steps is valid.
    alignas(16) std::uint32_t words[256][4];
    PairMasks() {
        static constexpr std::uint32_t kMasks[4] = {0, 0xFF000000u, 0x00FFFFFFu, 0xFFFFFFFFu};
        for (int b = 0; b < 256; ++b)
            for (int p = 0; p < 4; ++p) words[b][p] = kMasks[(b >> (6 - 2 * p)) & 3];
    }
};
const PairMasks kPairMasks;

// One bitmap byte's eight pixels a step; the background mode and the
// inversion are fixed for the whole row.
struct OsdSteps {
    template <int Mode, bool Invert>
    static int Run(std::uint8_t* picture, const std::uint8_t* bits, int pixels, std::uint32_t textWord) {
        const __m128i text = _mm_set1_epi32(static_cast<int>(textWord));
        // 0xFF00 in each 16-bit lane picks the odd bytes, which are the Y samples of packed pairs.
        const __m128i lumaMask = _mm_set1_epi16(static_cast<short>(0xFF00));
        int done = 0;
        // One bitmap byte covers eight pixels; the leftover pixels are not touched, and done
        // reports how many were drawn.
        for (; done + 8 <= pixels; done += 8) {
            __m128i* at = reinterpret_cast<__m128i*>(picture + 2 * done);
            __m128i w = _mm_loadu_si128(at);
            if constexpr (Mode == 0) {
                // U and V at 128 with Y at 16 is video-range black.
                w = _mm_set1_epi32(0x10801080);
            } else if constexpr (Mode >= 1 && Mode <= 3) {
                const __m128i luma = _mm_and_si128(w, lumaMask);
                const __m128i chroma = _mm_andnot_si128(lumaMask, w);
                // The shifts run within 16-bit lanes, and masking keeps only the high byte, so
                // chroma stays unchanged. For Y = 200, quarter is 50 and half is 100, so mode 3
                // gives 150.
                const __m128i quarter = _mm_and_si128(_mm_srli_epi16(luma, 2), lumaMask);
                const __m128i half = _mm_and_si128(_mm_srli_epi16(luma, 1), lumaMask);
                if constexpr (Mode == 1) w = _mm_or_si128(chroma, quarter);
                if constexpr (Mode == 2) w = _mm_or_si128(chroma, half);
                if constexpr (Mode == 3) w = _mm_or_si128(chroma, _mm_adds_epu8(quarter, half));
            }
            const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(kPairMasks.words[bits[done / 8]]));
            // Inversion flips every byte a set pixel owns, including U and V for a left pixel.
            if constexpr (Invert)
                w = _mm_xor_si128(w, mask);
            else
                w = _mm_or_si128(_mm_andnot_si128(mask, w), _mm_and_si128(text, mask));
            _mm_storeu_si128(at, w);
        }
        return done;
    }
};

void OsdPackedSpanSse2(std::uint8_t* picture, const std::uint8_t* bits, int pixels, std::uint32_t textWord,
                       int backgroundMode, bool invert) {
    OsdPackedSpanWith<OsdSteps>(picture, bits, pixels, textWord, backgroundMode, invert, PlainImageKernels());
}

// The initializer order must follow the ImageKernels fields: name, addSaturate8, average8,
// rowToUyvy, osdPackedSpan.
const ImageKernels kSse2 = {"sse2", AddSaturate8Sse2, Average8Sse2, RowToUyvySse2, OsdPackedSpanSse2};

}  // namespace

const std::uint32_t (*OsdPairMasks())[4] { return kPairMasks.words; }

// Returns nullptr without SSE2, and Avx2ImageKernels then returns nullptr as well, since it is
// built from this set.
const ImageKernels* Sse2ImageKernels() { return (GetCpuFeatures() & kCpuSse2) != 0 ? &kSse2 : nullptr; }

const ImageKernels* VectorImageKernels() {
    const ImageKernels* avx2 = Avx2ImageKernels();
    return avx2 ? avx2 : Sse2ImageKernels();
}

}  // namespace r44
