/*
 * Converts packed 4:2:2 rows into separate Y, U and V planes, and the checked entry points always
 * run the SSE2 kernel. The scalar helpers lumaRow and chromaRow read each sample at its byte in a
 * pixel pair, as given by PairLayout for the order. The SSE2 path instead splits every 16-bit lane
 * into its Y byte and its chroma byte, using a mask or a shift chosen at compile time. convertSse2
 * walks the rows in pairs, handles 16 pixels a step with step16, and passes the rest of each row
 * to the same scalar helpers the reference kernel uses.
 */
#include "planar.h"

#include <emmintrin.h>

#include <cstddef>

namespace r26 {

namespace {

// Where the samples of a pixel pair lie in its four packed bytes.
struct PairLayout {
    int y;  // Y0; Y1 is two bytes on
    int u;
    int v;
};

constexpr PairLayout layoutOf(PackedOrder order) {
    // YUY2 holds Y0 U Y1 V, so Y, U and V sit at bytes 0, 1 and 3; UYVY holds U Y0 V Y1, so they
    // sit at 1, 0 and 2.
    return order == PackedOrder::yuyv ? PairLayout{0, 1, 3} : PairLayout{1, 0, 2};
}

std::size_t at(std::int32_t row, std::int32_t stride) {
    // The product is taken in size_t, so a large row times a large stride does not overflow int32.
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(stride);
}

// Y of pixels [from, width) of one packed row.
void lumaRow(PackedOrder order, std::uint8_t* y, const std::uint8_t* row, std::int32_t from, std::int32_t width) {
    const int offset = layoutOf(order).y;
    // Pixel x's Y is at byte 2x + offset: in YUY2, pixel 3 is byte 6, the Y1 of the second pair;
    // in UYVY it is byte 7.
    for (std::int32_t x = from; x < width; ++x) y[x] = row[2 * x + offset];
}

// U and V of pairs [fromPair, pairs) averaged over two packed rows.
void chromaRow(PackedOrder order, std::uint8_t* u, std::uint8_t* v, const std::uint8_t* a, const std::uint8_t* b,
               std::int32_t fromPair, std::int32_t pairs) {
    const PairLayout l = layoutOf(order);
    for (std::int32_t p = fromPair; p < pairs; ++p) {
        const std::int32_t i = 4 * p;
        // The bytes promote to int, so the sum (at most 510) cannot wrap and the division
        // truncates: 101 and 102 give 101.
        u[p] = static_cast<std::uint8_t>((a[i + l.u] + b[i + l.u]) / 2);
        v[p] = static_cast<std::uint8_t>((a[i + l.v] + b[i + l.v]) / 2);
    }
}

// The 16-bit lanes of 8 packed pixels that hold Y (the other lanes hold
// chroma), each as a word 0..255.
template <PackedOrder Order>
__m128i lumaWords(__m128i packed) {
    // x86 lanes hold their first byte low, so YUY2 lanes carry Y in the low byte and need a mask,
    // while UYVY lanes carry Y in the high byte and need a shift.
    if constexpr (Order == PackedOrder::yuyv) return _mm_and_si128(packed, _mm_set1_epi16(0x00FF));
    else return _mm_srli_epi16(packed, 8);
}

template <PackedOrder Order>
__m128i chromaWords(__m128i packed) {
    // Takes the opposite byte of each lane; successive chroma lanes alternate U and V.
    if constexpr (Order == PackedOrder::yuyv) return _mm_srli_epi16(packed, 8);
    else return _mm_and_si128(packed, _mm_set1_epi16(0x00FF));
}

// An unaligned load, so rows and strides need no 16-byte alignment.
__m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// 16 pixels of two packed rows: 16 Y bytes of each row, 8 U and 8 V bytes.
template <PackedOrder Order>
void step16(std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, const std::uint8_t* a,
            const std::uint8_t* b) {
    const __m128i a0 = load(a), a1 = load(a + 16), b0 = load(b), b1 = load(b + 16);
    // Packing with unsigned saturation changes nothing here, since every word is already 0..255.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0), _mm_packus_epi16(lumaWords<Order>(a0), lumaWords<Order>(a1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1), _mm_packus_epi16(lumaWords<Order>(b0), lumaWords<Order>(b1)));
    // Words U0 V0 U1 V1 ...; the sums fit 16 bits, so the shift truncates.
    const __m128i c0 = _mm_srli_epi16(_mm_add_epi16(chromaWords<Order>(a0), chromaWords<Order>(b0)), 1);
    const __m128i c1 = _mm_srli_epi16(_mm_add_epi16(chromaWords<Order>(a1), chromaWords<Order>(b1)), 1);
    const __m128i uv = _mm_packus_epi16(c0, c1);  // bytes U0 V0 U1 V1 ... U7 V7
    const __m128i zero = _mm_setzero_si128();
    // The low bytes of uv are U and the high bytes V; each is packed against zero and only its low
    // 8 bytes are stored, giving 8 chroma bytes per 16 pixels.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u), _mm_packus_epi16(_mm_and_si128(uv, _mm_set1_epi16(0x00FF)), zero));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm_packus_epi16(_mm_srli_epi16(uv, 8), zero));
}

// 16 pixels of one packed row: Y only.
template <PackedOrder Order>
void luma16(std::uint8_t* y, const std::uint8_t* row) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y),
                     _mm_packus_epi16(lumaWords<Order>(load(row)), lumaWords<Order>(load(row + 16))));
}

template <PackedOrder Order>
void convertSse2(std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, const std::uint8_t* packed, std::int32_t width,
                 std::int32_t height, std::int32_t yStride) {
    // cStride is half the Y stride, so for an odd stride the chroma rows are spaced at the
    // rounded-down half.
    const std::int32_t rowBytes = 2 * width, cStride = yStride / 2, pairs = width / 2;
    // The width is rounded down to a multiple of 16: for width 50, pixels 0..47 go through the
    // vector steps, and the scalar helpers handle pixels 48 and 49 and chroma pair 24.
    const std::int32_t vectorWidth = width / 16 * 16;
    for (std::int32_t r = 0; r + 1 < height; r += 2) {
        const std::uint8_t* a = packed + at(r, rowBytes);
        const std::uint8_t* b = a + rowBytes;
        std::uint8_t* y0 = y + at(r, yStride);
        std::uint8_t* y1 = y0 + yStride;
        std::uint8_t* uRow = u + at(r / 2, cStride);
        std::uint8_t* vRow = v + at(r / 2, cStride);
        for (std::int32_t x = 0; x < vectorWidth; x += 16)
            step16<Order>(y0 + x, y1 + x, uRow + x / 2, vRow + x / 2, a + 2 * x, b + 2 * x);
        lumaRow(Order, y0, a, vectorWidth, width);
        lumaRow(Order, y1, b, vectorWidth, width);
        // For an odd width such as 51, pairs is 25, so pixel 50 gets Y but no chroma.
        chromaRow(Order, uRow, vRow, a, b, vectorWidth / 2, pairs);
    }
    // An unpaired last row gives luma only, since the chroma planes have height / 2 rows.
    if (height % 2 != 0) {
        const std::uint8_t* last = packed + at(height - 1, rowBytes);
        std::uint8_t* yLast = y + at(height - 1, yStride);
        for (std::int32_t x = 0; x < vectorWidth; x += 16) luma16<Order>(yLast + x, last + 2 * x);
        lumaRow(Order, yLast, last, vectorWidth, width);
    }
}

bool valid(const void* y, const void* u, const void* v, const void* packed, std::int32_t width,
           std::int32_t height, std::int32_t yStride) {
    // Odd widths and heights pass this check; they only leave the last column or row without
    // chroma.
    return y && u && v && packed && width > 0 && height > 0 && yStride >= width;
}

}  // namespace

void PackedToPlanar420Reference(PackedOrder order, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v,
                                const std::uint8_t* packed, std::int32_t width, std::int32_t height,
                                std::int32_t yStride) {
    const std::int32_t rowBytes = 2 * width, cStride = yStride / 2;
    // Y for every row comes first, then chroma from each row pair; the pair loop never reaches an
    // odd last row.
    for (std::int32_t r = 0; r < height; ++r) lumaRow(order, y + at(r, yStride), packed + at(r, rowBytes), 0, width);
    for (std::int32_t r = 0; r + 1 < height; r += 2) {
        const std::uint8_t* a = packed + at(r, rowBytes);
        chromaRow(order, u + at(r / 2, cStride), v + at(r / 2, cStride), a, a + rowBytes, 0, width / 2);
    }
}

void PackedToPlanar420Sse2(PackedOrder order, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v,
                           const std::uint8_t* packed, std::int32_t width, std::int32_t height,
                           std::int32_t yStride) {
    // The runtime order becomes a template argument once, so the per-lane mask or shift is fixed
    // at compile time.
    if (order == PackedOrder::yuyv) convertSse2<PackedOrder::yuyv>(y, u, v, packed, width, height, yStride);
    else convertSse2<PackedOrder::uyvy>(y, u, v, packed, width, height, yStride);
}

bool Yuy2ToPlanar420(std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, const std::uint8_t* packed,
                     std::int32_t width, std::int32_t height, std::int32_t yStride) {
    if (!valid(y, u, v, packed, width, height, yStride)) return false;
    // After the check the SSE2 kernel always runs; neither entry point calls the reference kernel.
    PackedToPlanar420Sse2(PackedOrder::yuyv, y, u, v, packed, width, height, yStride);
    return true;
}

bool UyvyToPlanar420(std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, const std::uint8_t* packed,
                     std::int32_t width, std::int32_t height, std::int32_t yStride) {
    if (!valid(y, u, v, packed, width, height, yStride)) return false;
    PackedToPlanar420Sse2(PackedOrder::uyvy, y, u, v, packed, width, height, yStride);
    return true;
}

}  // namespace r26
