// Reading the coefficients of one block: (last, run, level) codes with their
// three escape forms, dequantised into the block at the positions of a scan.
#pragma once

#include <algorithm>
#include <cstdint>

#include "bit_reader.h"
#include "vlc_tables.h"

namespace r26::video {

// Inverse quantisation with the frame's quantiser: F = sign(L) x (2Q|L| + o),
// o = Q for odd Q and Q - 1 for even Q.
struct Dequantiser {
    int twoQ;
    int offset;

    explicit Dequantiser(int quantiser) : twoQ(2 * quantiser), offset((quantiser & 1) ? quantiser : quantiser - 1) {}

    std::int16_t operator()(int level) const {
        if (level == 0) return 0;
        int magnitude = twoQ * std::abs(level) + offset;
        return static_cast<std::int16_t>(std::clamp(level < 0 ? -magnitude : magnitude, -32768, 32767));
    }

    // A level of a table code (1..27 in magnitude, never 0): the result
    // needs no saturation.
    std::int16_t TableLevel(int level) const {
        const int magnitude = twoQ * level;
        return static_cast<std::int16_t>(level < 0 ? magnitude - offset : magnitude + offset);
    }
};

struct Coefficient {
    bool valid;  // false: a code no table holds; the block ends
    bool last;
    int run;
    int level;  // signed
};

// One table code with its sign.
inline Coefficient ReadTableCode(BitReader& bits, const CoefficientTable& table) {
    const CoefficientEntry& e = table.Lookup(std::uint64_t{bits.Peek(32)} << 32);
    bits.Skip(e.length);
    if (e.flags & (CoefficientEntry::kEscape | CoefficientEntry::kInvalid)) return {false, true, 0, 0};
    return {true, (e.flags & CoefficientEntry::kLast) != 0, e.run, e.level};
}

inline Coefficient ReadCoefficient(BitReader& bits, const CoefficientTable& table) {
    const CoefficientEntry& e = table.Lookup(std::uint64_t{bits.Peek(32)} << 32);
    if (!(e.flags & CoefficientEntry::kEscape)) return ReadTableCode(bits, table);
    bits.Skip(e.length);
    if (!bits.ReadBit()) {
        // "0": a table code whose level is raised by LMAX(last, run).
        Coefficient c = ReadTableCode(bits, table);
        if (!c.valid) return c;
        int raise = table.maxLevel[c.last][c.run];
        c.level += c.level < 0 ? -raise : raise;
        return c;
    }
    if (!bits.ReadBit()) {
        // "10": a table code whose run is raised by RMAX(last, level) + 1.
        Coefficient c = ReadTableCode(bits, table);
        if (!c.valid) return c;
        c.run += table.maxRun[c.last][std::abs(c.level)] + 1;
        return c;
    }
    // "11": last, run (6 bits), marker, level (12 bits, two's complement),
    // marker. The markers are not checked.
    Coefficient c{true, bits.ReadBit(), 0, 0};
    c.run = static_cast<int>(bits.Read(6));
    bits.Skip(1);
    int level = static_cast<int>(bits.Read(12));
    c.level = level >= 2048 ? level - 4096 : level;
    bits.Skip(1);
    return c;
}

// Reads coefficients from scan position `position` until one marked last or
// the end of the block; nothing is written outside the 64 entries. Returns
// the scan position after the last coefficient written (0 when none was). A
// table code takes one lookup in a 64-bit window of the stream held in a
// register and shifted past each code, reloaded when fewer bits are left
// than the longest code needs; the escapes and invalid codes go the long way
// through the reader.
inline int ReadBlockCoefficients(BitReader& bits, const CoefficientTable& table,
                                  const std::array<std::uint8_t, 64>& scan, int position,
                                  const Dequantiser& dequantise, std::int16_t* block) {
    constexpr int kRefillAfter = 57 - 13;  // a table code and its sign take at most 13 bits
    std::uint64_t window = bits.Window57();  // the next bits, left-aligned
    int used = 0;                             // bits taken from it since it was loaded
    int end = 0;
    while (position < 64) {
        if (used > kRefillAfter) {
            bits.Skip(used);
            window = bits.Window57();
            used = 0;
        }
        const CoefficientEntry& e = table.Lookup(window);
        int run;
        bool last;
        std::int16_t value;
        if (!(e.flags & (CoefficientEntry::kEscape | CoefficientEntry::kInvalid))) [[likely]] {
            used += e.length;
            window <<= e.length;  // the lookup chain runs through the window alone
            run = e.run;
            last = (e.flags & CoefficientEntry::kLast) != 0;
            value = dequantise.TableLevel(e.level);
        } else {
            bits.Skip(used);
            const Coefficient c = ReadCoefficient(bits, table);
            window = bits.Window57();
            used = 0;
            if (!c.valid) break;
            run = c.run;
            last = c.last;
            value = dequantise(c.level);
        }
        position += run;
        if (position >= 64) break;
        block[scan[position]] = value;
        end = ++position;
        if (last) break;
    }
    bits.Skip(used);
    return end;
}

}  // namespace r26::video
