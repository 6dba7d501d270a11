// Test helper: writes small frames of the system's syntax by hand, and the
// pictures they must decode to, worked out from the coding rules on a block
// grid (not from the decoder's code).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "video_decoder.h"

namespace r26::test {

// Picture planes of W16 x H16 (chroma half size).
struct TestPicture {
    int w = 0, h = 0;
    std::vector<std::uint8_t> y, cb, cr;

    TestPicture() = default;
    TestPicture(int width, int height, std::uint8_t fill = 0)
        : w(width), h(height), y(static_cast<std::size_t>(width * height), fill),
          cb(static_cast<std::size_t>(width * height / 4), fill), cr(cb) {}

    std::uint8_t& Y(int x, int r) { return y[static_cast<std::size_t>(r * w + x)]; }
    std::uint8_t& Cb(int x, int r) { return cb[static_cast<std::size_t>(r * w / 2 + x)]; }
    std::uint8_t& Cr(int x, int r) { return cr[static_cast<std::size_t>(r * w / 2 + x)]; }
    std::uint8_t Y(int x, int r) const { return y[static_cast<std::size_t>(r * w + x)]; }

    // From the decoder's internal planar layout.
    static TestPicture FromRaw(const std::vector<std::uint8_t>& raw, int w16, int h16) {
        TestPicture p(w16, h16);
        const int stride = w16 + 32;
        for (int r = 0; r < h16; ++r)
            for (int x = 0; x < w16; ++x) p.Y(x, r) = raw[static_cast<std::size_t>(r * stride + x)];
        const std::size_t chroma = static_cast<std::size_t>(stride * h16);
        for (int r = 0; r < h16 / 2; ++r)
            for (int x = 0; x < w16 / 2; ++x) {
                p.Cb(x, r) = raw[chroma + static_cast<std::size_t>(r * stride + x)];
                p.Cr(x, r) = raw[chroma + static_cast<std::size_t>(r * stride + stride / 2 + x)];
            }
        return p;
    }

    bool operator==(const TestPicture&) const = default;
};

inline int LumaScaler(int q) { return q <= 4 ? 8 : q <= 8 ? 2 * q : q <= 24 ? q + 8 : 2 * q - 16; }
inline int ChromaScaler(int q) { return q <= 4 ? 8 : q <= 24 ? (q + 13) / 2 : q - 6; }

// The DC level a block predicts from when it has no intra neighbour.
inline int DefaultLevel(int scaler) { return (1024 + scaler / 2) / scaler; }

// Pixel of a block whose only coefficient is the DC value F.
inline std::uint8_t DcPixel(int value) {
    return static_cast<std::uint8_t>(std::clamp((std::clamp(value, -2048, 2047) + 4) >> 3, 0, 255));
}

// dct_dc_size, ac prediction flag, differential.
inline void PutIntraDc(BitWriter& w, int differential, bool acPrediction) {
    static const char* const kSizeCodes[] = {"011", "11", "10", "010", "001", "0001", "00001", "000001", "0000001"};
    int size = 0;
    while ((1 << size) <= std::abs(differential)) ++size;
    w.Put(kSizeCodes[size]);
    w.PutBit(acPrediction);
    if (size > 0) w.Put(static_cast<std::uint32_t>(differential > 0 ? differential : differential + (1 << size) - 1), size);
}

// A motion vector difference in half samples (-64..64) with f_code 2.
inline void PutMotion(BitWriter& w, int difference) {
    static const char* const kMagnitudeCodes[] = {
        "1",          "01",         "001",        "0001",        "000011",      "0000101",     "0000100",
        "0000011",    "000001011",  "000001010",  "000001001",   "0000010001",  "0000010000",  "0000001111",
        "0000001110", "0000001101", "0000001100", "0000001011",  "0000001010",  "0000001001",  "0000001000",
        "0000000111", "0000000110", "0000000101", "0000000100",  "00000000111", "00000000110", "00000000101",
        "00000000100", "00000000011", "00000000010", "000000000011", "000000000010"};
    if (difference == 0) {
        w.Put("1");
        return;
    }
    const int magnitude = (std::abs(difference) - 1) / 2 + 1;
    w.Put(kMagnitudeCodes[magnitude]);
    w.PutBit(difference < 0);
    w.PutBit((std::abs(difference) - 1) % 2 != 0);
}

// An inter block holding only a DC level (escape with fixed-length fields).
inline void PutInterDcOnly(BitWriter& w, int level) {
    w.Put("0000011 11 1 000000 1");
    w.Put(static_cast<std::uint32_t>(level) & 0xFFF, 12);
    w.Put("1");
}

// Key frames whose blocks carry only a DC level: the levels are chosen per
// block on the grid of 8x8 blocks, the differentials follow from the
// prediction rule (left A, above-left B, above C; outside -> default).
struct DcOnlyKeyFrame {
    int w16, h16, q;
    std::vector<int> luma;       // (w16 / 8) x (h16 / 8) levels
    std::vector<int> cb, cr;     // (w16 / 16) x (h16 / 16) levels

    DcOnlyKeyFrame(int width, int height, int quantiser)
        : w16(width), h16(height), q(quantiser),
          luma(static_cast<std::size_t>(width / 8 * height / 8)),
          cb(static_cast<std::size_t>(width / 16 * height / 16)), cr(cb) {}

    static int Differential(const std::vector<int>& levels, int columns, int bx, int by, int scaler) {
        const int fallback = DefaultLevel(scaler);
        auto level = [&](int x, int yy) { return x < 0 || yy < 0 ? fallback : levels[static_cast<std::size_t>(yy * columns + x)]; };
        auto value = [&](int x, int yy) { return x < 0 || yy < 0 ? 1024 : level(x, yy) * scaler; };
        int a = value(bx - 1, by), b = value(bx - 1, by - 1), c = value(bx, by - 1);
        int predicted = std::abs(a - b) < std::abs(b - c) ? level(bx, by - 1) : level(bx - 1, by);
        return levels[static_cast<std::size_t>(by * columns + bx)] - predicted;
    }

    FrameBits Encode() const {
        FrameBits f;
        f.quantiser = q;
        const int cols = w16 / 16, rows = h16 / 16;
        for (int my = 0; my < rows; ++my)
            for (int mx = 0; mx < cols; ++mx) {
                f.data.Put("1");     // intra, no chroma AC
                f.data.Put("0011");  // cbpy 0
                for (int b = 0; b < 4; ++b)
                    PutIntraDc(f.data, Differential(luma, 2 * cols, 2 * mx + (b & 1), 2 * my + (b >> 1), LumaScaler(q)),
                               false);
                PutIntraDc(f.data, Differential(cb, cols, mx, my, ChromaScaler(q)), false);
                PutIntraDc(f.data, Differential(cr, cols, mx, my, ChromaScaler(q)), false);
            }
        return f;
    }

    TestPicture Picture() const {
        TestPicture p(w16, h16);
        for (int r = 0; r < h16; ++r)
            for (int x = 0; x < w16; ++x)
                p.Y(x, r) = DcPixel(luma[static_cast<std::size_t>(r / 8 * (w16 / 8) + x / 8)] * LumaScaler(q));
        for (int r = 0; r < h16 / 2; ++r)
            for (int x = 0; x < w16 / 2; ++x) {
                std::size_t i = static_cast<std::size_t>(r / 8 * (w16 / 16) + x / 8);
                p.Cb(x, r) = DcPixel(cb[i] * ChromaScaler(q));
                p.Cr(x, r) = DcPixel(cr[i] * ChromaScaler(q));
            }
        return p;
    }
};

// Half-sample prediction of one sample at (2x + h, 2y + v) in half units from
// a plane (edges repeated), rounding each average up.
inline int HalfSample(const std::vector<std::uint8_t>& plane, int w, int h, int hx, int hy) {
    auto at = [&](int x, int y) {
        return static_cast<int>(plane[static_cast<std::size_t>(std::clamp(y, 0, h - 1) * w + std::clamp(x, 0, w - 1))]);
    };
    const int x = hx >> 1, y = hy >> 1;
    auto avg = [](int a, int b) { return (a + b + 1) >> 1; };
    if (!(hx & 1) && !(hy & 1)) return at(x, y);
    if (!(hy & 1)) return avg(at(x, y), at(x + 1, y));
    if (!(hx & 1)) return avg(at(x, y), at(x, y + 1));
    return avg(avg(at(x, y), at(x + 1, y)), avg(at(x, y + 1), at(x + 1, y + 1)));
}

}  // namespace r26::test
