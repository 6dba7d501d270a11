/*
 * Provides the pixel routines behind logo drawing, OSD text, mosaic, D1 conversion and
 * down-scaling. Packed pictures are UYVY, two bytes per pixel with one U and V shared by each
 * even/odd pair; planar ones keep full-width Y and half-width U and V. Per-byte word arithmetic,
 * row packing and OSD spans go through an ImageKernels table chosen on first use: the vector one
 * when VectorImageKernels offers it, else the plain versions here. PrepareKeyedLogo lays a logo
 * out as colour data followed by a mask, which DrawLogoOnPicture then reads.
 */
#include "image/image.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "image/picture.h"

namespace r44 {

// Keeps only the low byte of each argument: a = 0x12AB, b = 0x34CD gives 0xABCD.
std::uint32_t PackBytePair(std::uint32_t a, std::uint32_t b) { return (a & 0xFF) << 8 | (b & 0xFF); }
std::uint32_t PackWordPair(std::uint32_t a, std::uint32_t b) { return a << 16 | (b & 0xFFFF); }
// Takes bytes 0 and 2 of each word, b's into the low half: a = 0xA3A2A1A0, b = 0xB3B2B1B0 gives
// 0xA2A0B2B0.
std::uint32_t PickEvenBytes(std::uint32_t a, std::uint32_t b) {
    return (b & 0xFF) | ((b >> 16) & 0xFF) << 8 | (a & 0xFF) << 16 | ((a >> 16) & 0xFF) << 24;
}

namespace {

std::uint32_t AddSaturate8Plain(std::uint32_t a, std::uint32_t b) {
    std::uint32_t r = 0;
    // Each byte lane is summed on its own and clamped, so 0xF0 + 0x20 gives 0xFF instead of
    // carrying into the next lane.
    for (int s = 0; s < 32; s += 8) r |= std::min((a >> s & 0xFF) + (b >> s & 0xFF), 255u) << s;
    return r;
}

std::uint32_t Average8Plain(std::uint32_t a, std::uint32_t b) {
    std::uint32_t r = 0;
    for (int s = 0; s < 32; s += 8) r |= (((a >> s & 0xFF) + (b >> s & 0xFF) + 1) >> 1) << s;
    return r;
}

std::uint8_t Avg(std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>((a + b + 1) >> 1); }

// Writes one U, Y0, V, Y1 quad per pixel pair from full-width Y and half-width U and V; an odd
// last pixel is not written. When y2 is set, u2 and v2 must be too, and every sample is averaged
// with that second row.
void RowToUyvyPlain(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, const std::uint8_t* y2,
                    const std::uint8_t* u2, const std::uint8_t* v2, std::uint8_t* out, int pixels) {
    for (int k = 0; k < pixels / 2; ++k) {
        std::uint8_t y0 = y[2 * k], y1 = y[2 * k + 1], cu = u[k], cv = v[k];
        if (y2) {
            y0 = Avg(y0, y2[2 * k]);
            y1 = Avg(y1, y2[2 * k + 1]);
            cu = Avg(cu, u2[k]);
            cv = Avg(cv, v2[k]);
        }
        out[4 * k] = cu;
        out[4 * k + 1] = y0;
        out[4 * k + 2] = cv;
        out[4 * k + 3] = y1;
    }
}

void OsdPackedSpanPlain(std::uint8_t* picture, const std::uint8_t* bits, int pixels, std::uint32_t textWord,
                        int backgroundMode, bool invert) {
    // On a little-endian host a word loaded from U, Y0, V, Y1 bytes holds Y0 in bits 8-15 and Y1
    // in bits 24-31, so this selects both luma bytes.
    constexpr std::uint32_t kLuma = 0xFF00FF00u;
    // Pair masks by (left bit, right bit): the left pixel owns U, Y0 and V.
    static constexpr std::uint32_t kMasks[4] = {0, 0xFF000000u, 0x00FFFFFFu, 0xFFFFFFFFu};
    for (int i = 0; i + 1 < pixels; i += 2) {
        std::uint8_t* at = picture + 2 * i;
        std::uint32_t w;
        std::memcpy(&w, at, 4);
        switch (backgroundMode) {
        case 0:
            // Mode 0 replaces the pair with black: in memory order U 0x80, Y 0x10, V 0x80, Y 0x10.
            w = 0x10801080u;
            break;
        case 1:
            // Masking again after the shift drops bits that slid into the chroma lanes, so each Y
            // becomes Y / 4 here and Y / 2 in mode 2, with chroma kept.
            w = (w & ~kLuma) | ((w & kLuma) >> 2 & kLuma);
            break;
        case 2:
            w = (w & ~kLuma) | ((w & kLuma) >> 1 & kLuma);
            break;
        case 3:
            // Quarter plus half: Y 200 gives 50 + 100 = 150. Any other mode leaves the pair as it
            // is.
            w = (w & ~kLuma) | (AddSaturate8Plain((w & kLuma) >> 2 & kLuma, (w & kLuma) >> 1 & kLuma) & kLuma);
            break;
        default:
            break;
        }
        const int left = bits[i / 8] >> (7 - i % 8) & 1;
        const int right = bits[(i + 1) / 8] >> (7 - (i + 1) % 8) & 1;
        const std::uint32_t mask = kMasks[left << 1 | right];
        // Set pixels take textWord's bytes, or with invert the bitwise inverse of the darkened
        // background; clear pixels keep the background.
        w = invert ? (~w & mask) | (w & ~mask) : (w & ~mask) | (textWord & mask);
        std::memcpy(at, &w, 4);
    }
}

const ImageKernels kPlain = {"plain", AddSaturate8Plain, Average8Plain, RowToUyvyPlain, OsdPackedSpanPlain};

std::atomic<const ImageKernels*> chosen{nullptr};

}  // namespace

const ImageKernels& PlainImageKernels() { return kPlain; }

// Chosen on the first call, and again after UseImageKernels(nullptr); a null vector table falls
// back to the plain one.
const ImageKernels& ActiveImageKernels() {
    const ImageKernels* k = chosen.load(std::memory_order_acquire);
    if (!k) {
        k = VectorImageKernels();
        if (!k) k = &kPlain;
        chosen.store(k, std::memory_order_release);
    }
    return *k;
}

void UseImageKernels(const ImageKernels* kernels) { chosen.store(kernels, std::memory_order_release); }

std::uint32_t AddSaturate8(std::uint32_t a, std::uint32_t b) { return ActiveImageKernels().addSaturate8(a, b); }
std::uint32_t Average8(std::uint32_t a, std::uint32_t b) { return ActiveImageKernels().average8(a, b); }

int ColorRefToYCbCr(std::uint32_t colour, std::uint8_t* destination) {
    if (!destination) return 0;
    // Red sits in the low byte, green next, blue in the third; each term is divided on its own and
    // truncates. White gives Y 235, Cb 128, Cr 128; pure red gives 81, 90, 240.
    const int r = colour & 0xFF, g = colour >> 8 & 0xFF, b = colour >> 16 & 0xFF;
    destination[0] = static_cast<std::uint8_t>(65 * r / 255 + 129 * g / 255 + 25 * b / 255 + 16);
    destination[1] = static_cast<std::uint8_t>(112 * b / 255 - 38 * r / 255 - 74 * g / 255 + 128);
    destination[2] = static_cast<std::uint8_t>(112 * r / 255 - 94 * g / 255 - 18 * b / 255 + 128);
    return 1;
}

int PrepareKeyedLogo(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint32_t keyColour,
                     int width, int height, bool packed, std::uint8_t* destination) {
    std::uint8_t key[3];
    ColorRefToYCbCr(keyColour, key);
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // Colour data fills the first 2 n bytes in either layout, so the mask starts at 2 n and the
    // destination needs 3 n bytes.
    std::uint8_t* mask = destination + 2 * n;
    for (std::size_t i = 0; i < n; ++i) {
        mask[i] = y[i] == key[0] && u[i] == key[1] && v[i] == key[2] ? 0 : 255;
        const std::size_t even = i & ~std::size_t{1};
        if (packed) {
            // Packed output is UYVY: the even pixel writes its U, the odd one the V of its even
            // partner, so each pair carries the even pixel's chroma.
            destination[2 * i] = (i & 1) ? v[even] : u[i];
            destination[2 * i + 1] = y[i];
        } else {
            // Unpacked output is n Y samples, then n / 2 U at n and n / 2 V at 3n / 2, both taken
            // from even pixels.
            destination[i] = y[i];
            if (!(i & 1)) {
                destination[n + i / 2] = u[i];
                destination[n * 3 / 2 + i / 2] = v[i];
            }
        }
    }
    return 1;
}

namespace {

// One logo sample (or a word of them) over the picture's, with the mask.
std::uint32_t BlendLogo(std::uint32_t picture, std::uint32_t logo, std::uint32_t mask, bool translucent, bool masked,
                        const ImageKernels& k) {
    // Where the mask byte is 0xFF the logo wins, elsewhere the picture stays; translucency then
    // averages with the picture, which leaves masked-out bytes unchanged.
    std::uint32_t over = masked ? (logo & mask) | (picture & ~mask) : logo;
    return translucent ? k.average8(picture, over) : over;
}

std::uint32_t Load32(const std::uint8_t* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

void Store32(std::uint8_t* p, std::uint32_t w) { std::memcpy(p, &w, 4); }

}  // namespace

int DrawLogoOnPicture(std::uint32_t position, std::uint32_t size, std::uint32_t translucentFlag,
                      const std::uint8_t* logo, const PictureDescriptor& picture, bool masked) {
    const ImageKernels& k = ActiveImageKernels();
    const int x = static_cast<int>(position & 0xFFFF) & ~1;  // pixel pairs start on even columns
    // position and size carry x or width in the low 16 bits and y or height in the high 16.
    const int y = static_cast<int>(position >> 16);
    const int w = static_cast<int>(size & 0xFFFF);
    const int h = static_cast<int>(size >> 16);
    const bool translucent = (translucentFlag & 0xFFFF) != 0;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const std::uint8_t* mask = logo + 2 * n;
    // Rows below the picture are skipped; columns are clipped per pixel pair, and a trailing odd
    // logo column is never drawn.
    for (int r = 0; r < h && y + r < picture.height; ++r) {
        const std::uint8_t* rowMask = mask + static_cast<std::size_t>(r) * static_cast<std::size_t>(w);
        if (picture.kind == 1) {
            std::uint8_t* dst = picture.pixels + static_cast<std::size_t>(y + r) * static_cast<std::size_t>(picture.pitch) +
                                static_cast<std::size_t>(x) * 2;
            const std::uint8_t* src = logo + static_cast<std::size_t>(r) * static_cast<std::size_t>(w) * 2;
            for (int p = 0; 2 * p + 1 < w && x + 2 * p + 1 < picture.width; ++p) {
                const std::uint32_t f0 = rowMask[2 * p], f1 = rowMask[2 * p + 1];
                // Mask bytes are 0 or 255, so the U, Y0 and V lanes follow the even pixel's mask
                // and the Y1 lane the odd pixel's, matching the little-endian UYVY word.
                const std::uint32_t m = f0 | f0 << 8 | f0 << 16 | f1 << 24;
                Store32(dst + 4 * p, BlendLogo(Load32(dst + 4 * p), Load32(src + 4 * p), m, translucent, masked, k));
            }
        } else {
            std::uint8_t* py = picture.pixels + static_cast<std::size_t>(y + r) * static_cast<std::size_t>(picture.pitch) + x;
            // Chroma planes are half width but share the luma row index, so the planar picture is
            // 4:2:2.
            std::uint8_t* pu = picture.uPlane + static_cast<std::size_t>(y + r) * static_cast<std::size_t>(picture.uPitch) + x / 2;
            std::uint8_t* pv = picture.vPlane + static_cast<std::size_t>(y + r) * static_cast<std::size_t>(picture.vPitch) + x / 2;
            const std::uint8_t* ly = logo + static_cast<std::size_t>(r) * static_cast<std::size_t>(w);
            const std::uint8_t* lu = logo + n + static_cast<std::size_t>(r) * static_cast<std::size_t>(w) / 2;
            const std::uint8_t* lv = logo + n * 3 / 2 + static_cast<std::size_t>(r) * static_cast<std::size_t>(w) / 2;
            for (int c = 0; c + 1 < w && x + c + 1 < picture.width; c += 2) {
                for (int i = 0; i < 2; ++i) {
                    const std::uint32_t m = rowMask[c + i] ? 0xFFu : 0u;
                    py[c + i] = static_cast<std::uint8_t>(BlendLogo(py[c + i], ly[c + i], m, translucent, masked, k));
                }
                const std::uint32_t m = rowMask[c] ? 0xFFu : 0u;  // chroma follows the even pixel
                pu[c / 2] = static_cast<std::uint8_t>(BlendLogo(pu[c / 2], lu[c / 2], m, translucent, masked, k));
                pv[c / 2] = static_cast<std::uint8_t>(BlendLogo(pv[c / 2], lv[c / 2], m, translucent, masked, k));
            }
        }
    }
    return 1;
}

int DrawMosaicOnPicture(std::uint32_t position, std::uint32_t size, std::uint32_t block,
                        const PictureDescriptor& picture) {
    const int x0 = static_cast<int>(position & 0xFFFF) & ~1;
    const int y0 = static_cast<int>(position >> 16);
    const int w = static_cast<int>(size & 0xFFFF);
    const int h = static_cast<int>(size >> 16);
    // Block width is rounded down to even so blocks cover whole pixel pairs; a zero or negative
    // block draws nothing.
    const int bw = static_cast<int>(block & 0xFFFF) & ~1;
    const int bh = static_cast<int>(block >> 16);
    if (bw <= 0 || bh <= 0) return 1;
    // Blocks step from the region's corner and may run past its right or bottom end, but a block
    // that would cross the picture's edge stops that run of blocks and leaves the rest untouched.
    for (int by = y0; by < y0 + h && by <= picture.height - bh; by += bh) {
        for (int bx = x0; bx < x0 + w && bx <= picture.width - bw; bx += bw) {
            if (picture.kind == 1) {
                const std::size_t pitch = static_cast<std::size_t>(picture.pitch);
                std::uint8_t* top = picture.pixels + static_cast<std::size_t>(by) * pitch + static_cast<std::size_t>(bx) * 2;
                // Every pair in the block becomes the block's top-left pair, giving one flat
                // colour.
                const std::uint32_t first = Load32(top);
                for (int r = 0; r < bh; ++r)
                    for (int p = 0; p < bw / 2; ++p) Store32(top + static_cast<std::size_t>(r) * pitch + 4 * static_cast<std::size_t>(p), first);
            } else {
                auto repeat = [&](std::uint8_t* plane, int pitch, int start, int count) {
                    std::uint8_t* top = plane + static_cast<std::size_t>(by) * static_cast<std::size_t>(pitch) + start;
                    std::uint8_t pattern[4];
                    // Each block row becomes the top row's first four samples repeated: with bw =
                    // 16, luma repeats a 4-pixel pattern four times and chroma a 4-sample pattern
                    // twice.
                    std::memcpy(pattern, top, std::min(count, 4));
                    for (int r = 0; r < bh; ++r)
                        for (int c = 0; c < count; ++c) top[static_cast<std::size_t>(r) * static_cast<std::size_t>(pitch) + c] = pattern[c % 4];
                };
                repeat(picture.pixels, picture.pitch, bx, bw);
                repeat(picture.uPlane, picture.uPitch, bx / 2, bw / 2);
                repeat(picture.vPlane, picture.vPitch, bx / 2, bw / 2);
            }
        }
    }
    return 1;
}

int ConvertPlanar422ToUyvy(std::uint8_t* destination, const std::uint8_t* source, int width, int height) {
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // Source is Y for n pixels, then n / 2 U at n and n / 2 V at 3n / 2, the unpacked
    // PrepareKeyedLogo layout; packing it as one row of n pixels yields 2 n bytes.
    ActiveImageKernels().rowToUyvy(source, source + n, source + n * 3 / 2, nullptr, nullptr, nullptr, destination,
                                   static_cast<int>(n));
    return 1;
}

namespace {

constexpr int kD1SourceWidth = 720;
// Source rows are 720 samples (360 for U and V); only the first 704 of each are converted, and
// each output row is 704 x 2 bytes.
constexpr int kD1Width = 704;

// One output row of a D1 conversion from source row a, or the average of
// rows a and b.
void ConvertD1Row(std::uint8_t* destination, const std::uint8_t* source, int lines, int out, int a, int b) {
    const std::size_t l = static_cast<std::size_t>(lines);
    const std::uint8_t* u = source + kD1SourceWidth * l;
    const std::uint8_t* v = u + kD1SourceWidth / 2 * l;
    auto row = [](const std::uint8_t* plane, int pitch, int r) { return plane + static_cast<std::size_t>(r) * static_cast<std::size_t>(pitch); };
    const bool blend = b >= 0;
    ActiveImageKernels().rowToUyvy(row(source, kD1SourceWidth, a), row(u, kD1SourceWidth / 2, a), row(v, kD1SourceWidth / 2, a),
                                   blend ? row(source, kD1SourceWidth, b) : nullptr,
                                   blend ? row(u, kD1SourceWidth / 2, b) : nullptr,
                                   blend ? row(v, kD1SourceWidth / 2, b) : nullptr,
                                   destination + static_cast<std::size_t>(out) * kD1Width * 2, kD1Width);
}

}  // namespace

int ConvertD1ToUyvyBlended(std::uint8_t* destination, const std::uint8_t* source, int lines) {
    for (int r = 0; r < lines; ++r) {
        const bool alone = r == 0 || r == lines - 1;
        // Inner rows are averaged with the row below; the first and last are copied. With lines =
        // 4: row 0, avg(1, 2), avg(2, 3), row 3.
        ConvertD1Row(destination, source, lines, r, r, alone ? -1 : r + 1);
    }
    return 1;
}

int ConvertD1ToUyvyInterpolated(std::uint8_t* destination, const std::uint8_t* source, int lines) {
    for (int r = 0; r < lines; ++r) {
        // Even rows are copied, odd rows become the average of their neighbours, and an odd last
        // row is copied. With lines = 5: 0, avg(0, 2), 2, avg(2, 4), 4.
        const bool alone = r % 2 == 0 || r == lines - 1;
        if (alone)
            ConvertD1Row(destination, source, lines, r, r, -1);
        else
            ConvertD1Row(destination, source, lines, r, r - 1, r + 1);
    }
    return 1;
}

void ScaleDownSmooth(std::uint8_t* source, std::uint8_t* destination, int width, int height, int pitch,
                     const std::uint8_t* columnKeep, const std::uint8_t* rowKeep) {
    const std::size_t p = static_cast<std::size_t>(pitch);
    auto row = [&](int r) { return source + static_cast<std::size_t>(r) * p; };
    // Works on source in place: a dropped inner row is folded into both neighbours, the row below
    // before that row is itself visited. Rows 0 and height - 1 are never folded.
    for (int r = 1; r + 1 < height; ++r) {
        if (rowKeep[r]) continue;
        for (int c = 0; c < width; ++c) {
            row(r - 1)[c] = Avg(row(r - 1)[c], row(r)[c]);
            row(r + 1)[c] = Avg(row(r)[c], row(r + 1)[c]);
        }
    }
    std::uint8_t* out = destination;
    // Kept rows and columns are written back to back with no padding, so each output row is as
    // long as the count of kept columns.
    for (int r = 0; r < height; ++r) {
        if (!rowKeep[r]) continue;
        std::uint8_t* s = row(r);
        std::uint8_t* last = nullptr;
        for (int k = 0; k < width; ++k) {
            if (columnKeep[k]) {
                *out = s[k];
                last = out++;
            } else if (k >= 1) {
                // A dropped column is split between its neighbours: s[k-1] and the latest output
                // sample become s[k-1]/2 + s[k]/2, and s[k+1] takes s[k]/2 + s[k+1]/2. Halves
                // truncate, so 3 and 3 give 2. For s = 10, 20, 30 with the middle dropped the row
                // outputs 15, 25. A dropped column 0 is skipped.
                const std::uint8_t c = static_cast<std::uint8_t>(s[k] / 2 + s[k - 1] / 2);
                s[k - 1] = c;
                if (last) *last = c;
                if (k + 1 < width) s[k + 1] = static_cast<std::uint8_t>(s[k] / 2 + s[k + 1] / 2);
            }
        }
    }
}

void ScaleDownDecimate(const std::uint8_t* source, std::uint8_t* destination, int width, int height, int pitch,
                       const std::uint8_t* columnKeep, const std::uint8_t* rowKeep) {
    std::uint8_t* out = destination;
    for (int r = 0; r < height; ++r) {
        if (!rowKeep[r]) continue;
        const std::uint8_t* s = source + static_cast<std::size_t>(r) * static_cast<std::size_t>(pitch);
        for (int k = 0; k < width; ++k)
            if (columnKeep[k]) *out++ = s[k];
    }
}

namespace {

// Which of n positions go when n shrinks to m: spread evenly, and of an
// (even, odd) pair the odd one goes.
std::vector<bool> DropTable(int n, int m) {
    std::vector<bool> dropped(static_cast<std::size_t>(n), false);
    // The accumulator starts at n / 2 and grows by n - m per position; a position drops when acc /
    // n passes the drops so far. For n = 8, m = 6 the first pass drops 2 and 6, and the pair pass
    // moves them to 3 and 7.
    long long acc = n / 2;
    int d = 0;
    for (int i = 0; i < n; ++i, acc += n - m) {
        if (acc / n > d) {
            dropped[static_cast<std::size_t>(i)] = true;
            ++d;
        }
    }
    for (int i = 0; i + 1 < n; i += 2) {
        if (dropped[static_cast<std::size_t>(i)] && !dropped[static_cast<std::size_t>(i + 1)]) {
            dropped[static_cast<std::size_t>(i)] = false;
            dropped[static_cast<std::size_t>(i + 1)] = true;
        }
    }
    return dropped;
}

bool Bit(const std::uint8_t* row, int i) { return row[i / 8] >> (7 - i % 8) & 1; }

}  // namespace

int ShrinkBitmap(std::uint8_t* bitmap, int width, int height, int newWidth, int newHeight) {
    // Invalid or enlarging sizes return 1 and leave the bitmap as it is.
    if (width <= 0 || height <= 0 || newWidth <= 0 || newHeight <= 0 || newWidth > width || newHeight > height) return 1;
    const std::size_t inBytes = static_cast<std::size_t>(width / 8);
    // Output rows are (newWidth + 7) / 8 bytes, written over the same buffer from its start.
    const std::size_t outBytes = static_cast<std::size_t>((newWidth + 7) / 8);
    const auto columns = DropTable(width, newWidth);
    const auto rows = DropTable(height, newHeight);
    auto row = [&](int r) { return bitmap + static_cast<std::size_t>(r) * inBytes; };
    // A dropped row hands the strokes that start in it to the row below.
    for (int r = 1; r + 1 < height; ++r) {
        // Rows 0 and height - 1 are never handed on; a row that receives bits and is itself
        // dropped passes them further down.
        if (!rows[static_cast<std::size_t>(r)]) continue;
        for (std::size_t b = 0; b < inBytes; ++b) row(r + 1)[b] |= static_cast<std::uint8_t>(row(r)[b] & ~row(r - 1)[b]);
    }
    std::vector<std::uint8_t> source(inBytes);
    int out = 0;
    for (int r = 0; r < height; ++r) {
        if (rows[static_cast<std::size_t>(r)]) continue;
        // The row is copied first because the output row written next may overlap it, and that
        // output row is cleared before bits are set.
        std::memcpy(source.data(), row(r), inBytes);
        std::uint8_t* dst = bitmap + static_cast<std::size_t>(out++) * outBytes;
        std::memset(dst, 0, outBytes);
        int o = 0;
        for (int c = 0; c < width; ++c) {
            if (columns[static_cast<std::size_t>(c)]) continue;
            // For the test below, bits 0, 1, 0 at columns c - 2, c - 1, c with c - 1 dropped set
            // column c; 1, 1, 0 leaves it clear because the stroke began before c - 1.
            bool bit = Bit(source.data(), c);
            // A stroke that began in the dropped column before is kept.
            if (!bit && c >= 1 && columns[static_cast<std::size_t>(c - 1)] && Bit(source.data(), c - 1) &&
                !(c >= 2 && Bit(source.data(), c - 2)))
                bit = true;
            if (bit) dst[o / 8] = static_cast<std::uint8_t>(dst[o / 8] | 0x80 >> (o % 8));
            ++o;
        }
    }
    return 1;
}

}  // namespace r44
