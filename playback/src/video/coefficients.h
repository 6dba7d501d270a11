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
};

struct Coefficient {
    bool valid;  // false: a code no table holds; the block ends
    bool last;
    int run;
    int level;  // signed
};

// One table code and its sign bit, taken from `peeked`: the next 32 bits,
// enough for the longest code and its sign. One load of the bits serves
// the code, its sign and (in ReadCoefficient) the test for an escape.
inline Coefficient TableCodeAt(BitReader& bits, const CoefficientTable& table, std::uint32_t peeked) {
    const CoefficientEntry& e = table.entries[peeked >> (32 - kCoefficientBits)];
    if (e.kind != CoefficientKind::Value) {
        bits.Skip(e.length);
        return {false, true, 0, 0};
    }
    const bool negative = ((peeked >> (31 - e.length)) & 1) != 0;
    bits.Skip(e.length + 1);
    return {true, e.last != 0, e.run, negative ? -e.level : e.level};
}

inline Coefficient ReadTableCode(BitReader& bits, const CoefficientTable& table) {
    return TableCodeAt(bits, table, bits.Peek(32));
}

inline Coefficient ReadCoefficient(BitReader& bits, const CoefficientTable& table) {
    const std::uint32_t peeked = bits.Peek(32);
    const CoefficientEntry& e = table.entries[peeked >> (32 - kCoefficientBits)];
    if (e.kind != CoefficientKind::Escape) return TableCodeAt(bits, table, peeked);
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
// the end of the block; nothing is written outside the 64 entries.
inline void ReadBlockCoefficients(BitReader& bits, const CoefficientTable& table,
                                  const std::array<std::uint8_t, 64>& scan, int position,
                                  const Dequantiser& dequantise, std::int16_t* block) {
    while (position < 64) {
        Coefficient c = ReadCoefficient(bits, table);
        if (!c.valid) return;
        position += c.run;
        if (position >= 64) return;
        block[scan[position]] = dequantise(c.level);
        ++position;
        if (c.last) return;
    }
}

}  // namespace r26::video
