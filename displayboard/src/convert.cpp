/*
 * Converts packed 4:2:2 pictures, YUYV or UYVY, into separate Y, Cb and Cr planes of 4:2:0, one
 * pair of source rows at a time. The SSE2 path takes each pair of rows in runs of 32 pixels and
 * splits luma from chroma by masking or shifting the bytes of 16-bit lanes. It then hands the
 * leftover columns to the same scalar routine the reference uses. So both forms write identical
 * bytes, with each chroma sample being the truncated average of the upper and lower rows.
 */
#include "convert.h"

#include <emmintrin.h>

namespace boardlink {

namespace {

// Columns [from, width) of one pair of rows, one pixel pair at a time.
void scalarColumns(std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* cb, std::uint8_t* cr, const std::uint8_t* s0,
                   const std::uint8_t* s1, int from, int width, bool lumaFirst) {
    // l and c are the byte offsets of the first luma and the first chroma sample inside one 4-byte
    // pixel pair; for YUYV, l = 0 and c = 1, so a[1] is Cb and a[3] is Cr.
    const int l = lumaFirst ? 0 : 1, c = lumaFirst ? 1 : 0;
    // x moves one pixel pair at a time and each pair is 4 source bytes, hence 2 * x; because width
    // is even, x + 1 stays inside the row.
    for (int x = from; x < width; x += 2) {
        const std::uint8_t* a = s0 + 2 * x;
        const std::uint8_t* b = s1 + 2 * x;
        y0[x] = a[l];
        y0[x + 1] = a[l + 2];
        y1[x] = b[l];
        y1[x + 1] = b[l + 2];
        // One Cb and one Cr per pixel pair per pair of rows, so the chroma index is x / 2.
        cb[x / 2] = std::uint8_t((a[c] + b[c]) >> 1);
        cr[x / 2] = std::uint8_t((a[c + 2] + b[c + 2]) >> 1);
    }
}

// The truncating average (a + b) >> 1 of unsigned bytes.
inline __m128i floorAverage(__m128i a, __m128i b) {
    // _mm_avg_epu8 rounds up as (a + b + 1) >> 1; subtracting 1 where the low bits differ gives
    // the floor. For a = 3, b = 4: avg 4, odd 1, result 3 = 7 >> 1.
    const __m128i odd = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1));
    return _mm_sub_epi8(_mm_avg_epu8(a, b), odd);
}

template <bool LumaFirst>
void convertVector(std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, const std::uint8_t* packed, int width,
                   int height, int yPitch) {
    // The mask keeps the low byte of each 16-bit lane, which is the first byte in memory: luma for
    // YUYV, chroma for UYVY.
    const __m128i low = _mm_set1_epi16(0x00FF);
    const auto luma = [&](__m128i v) { return LumaFirst ? _mm_and_si128(v, low) : _mm_srli_epi16(v, 8); };
    const auto chroma = [&](__m128i v) { return LumaFirst ? _mm_srli_epi16(v, 8) : _mm_and_si128(v, low); };
    const int cPitch = yPitch / 2;
    // For example, width 360 gives wide 352, and the scalar tail converts the last 8 columns.
    const int wide = width & ~31;  // runs of 32 pixels; the rest (8 to 24) plainly
    for (int r = 0; r < height / 2; ++r) {
        // The packed source has no pitch: each row is width * 2 bytes. The offsets are computed in
        // size_t so large pictures do not overflow int.
        const std::uint8_t* s0 = packed + std::size_t(2 * r) * std::size_t(width) * 2;
        const std::uint8_t* s1 = s0 + std::size_t(width) * 2;
        std::uint8_t* y0 = y + std::size_t(2 * r) * std::size_t(yPitch);
        std::uint8_t* y1 = y0 + yPitch;
        std::uint8_t* u = cb + std::size_t(r) * std::size_t(cPitch);
        std::uint8_t* v = cr + std::size_t(r) * std::size_t(cPitch);
        for (int x = 0; x < wide; x += 32) {
            const __m128i* a = reinterpret_cast<const __m128i*>(s0 + 2 * x);
            const __m128i* b = reinterpret_cast<const __m128i*>(s1 + 2 * x);
            // Four 16-byte loads make 64 bytes, which is 32 pixels of one row.
            const __m128i a0 = _mm_loadu_si128(a), a1 = _mm_loadu_si128(a + 1), a2 = _mm_loadu_si128(a + 2),
                          a3 = _mm_loadu_si128(a + 3);
            const __m128i b0 = _mm_loadu_si128(b), b1 = _mm_loadu_si128(b + 1), b2 = _mm_loadu_si128(b + 2),
                          b3 = _mm_loadu_si128(b + 3);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm_packus_epi16(luma(a0), luma(a1)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x + 16), _mm_packus_epi16(luma(a2), luma(a3)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm_packus_epi16(luma(b0), luma(b1)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x + 16), _mm_packus_epi16(luma(b2), luma(b3)));
            // Cb Cr pairs of 16 pixels each, averaged over the two rows.
            const __m128i c0 = floorAverage(_mm_packus_epi16(chroma(a0), chroma(a1)),
                                            _mm_packus_epi16(chroma(b0), chroma(b1)));
            const __m128i c1 = floorAverage(_mm_packus_epi16(chroma(a2), chroma(a3)),
                                            _mm_packus_epi16(chroma(b2), chroma(b3)));
            // Read as 16-bit lanes, c0 and c1 hold Cb in the low byte and Cr in the high byte;
            // masking and shifting separate them, and packing gives the 16 chroma samples of 32
            // pixels.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2),
                             _mm_packus_epi16(_mm_and_si128(c0, low), _mm_and_si128(c1, low)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2),
                             _mm_packus_epi16(_mm_srli_epi16(c0, 8), _mm_srli_epi16(c1, 8)));
        }
        // When width is a multiple of 32, from equals width and this call writes nothing.
        scalarColumns(y0, y1, u, v, s0, s1, wide, width, LumaFirst);
    }
}

}  // namespace

void ConvertPackedToI420Reference(std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, const std::uint8_t* packed,
                                  int width, int height, int yPitch, bool lumaFirst) {
    for (int r = 0; r < height / 2; ++r) {
        const std::uint8_t* s0 = packed + std::size_t(2 * r) * std::size_t(width) * 2;
        std::uint8_t* y0 = y + std::size_t(2 * r) * std::size_t(yPitch);
        scalarColumns(y0, y0 + yPitch, cb + std::size_t(r) * std::size_t(yPitch / 2),
                      cr + std::size_t(r) * std::size_t(yPitch / 2), s0, s0 + std::size_t(width) * 2, 0, width,
                      lumaFirst);
    }
}

void ConvertYuyvToI420(std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, const std::uint8_t* packed, int width,
                       int height, int yPitch) {
    convertVector<true>(y, cb, cr, packed, width, height, yPitch);
}

void ConvertUyvyToI420(std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, const std::uint8_t* packed, int width,
                       int height, int yPitch) {
    convertVector<false>(y, cb, cr, packed, width, height, yPitch);
}

}  // namespace boardlink
