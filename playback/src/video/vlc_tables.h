// The variable-length codes of the frame syntax, written as (code, value)
// rows the way ISO/IEC 14496-2 prints them, and the lookup tables built from
// those rows at compile time. A table is indexed by the next kBits bits of
// the stream; building it fails to compile when two rows overlap.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "bit_reader.h"

namespace r26::video {

struct Code {
    std::uint32_t bits = 0;
    int length = 0;
};

// A code written as binary digits; blanks group the digits for reading.
constexpr Code ParseCode(std::string_view text) {
    Code code;
    for (char c : text) {
        if (c == ' ') continue;
        if (c != '0' && c != '1') throw "a code holds only 0, 1 and blanks";
        code.bits = (code.bits << 1) | static_cast<std::uint32_t>(c - '0');
        ++code.length;
    }
    return code;
}

// ---------------------------------------------------------------------------
// Small code tables: a code stands for one number.

struct VlcRow {
    std::string_view code;
    int value;
};

struct VlcEntry {
    std::int16_t value;
    std::uint8_t length;
};

template <int Bits>
struct VlcTable {
    static constexpr int kBits = Bits;
    std::array<VlcEntry, (1u << Bits)> entries{};
};

// Fills the table from the rows. Bit patterns that no row covers read as
// `invalidValue` and consume `invalidLength` bits.
template <int Bits, std::size_t N>
constexpr VlcTable<Bits> BuildVlcTable(const std::array<VlcRow, N>& rows, int invalidValue,
                                       int invalidLength) {
    VlcTable<Bits> table;
    std::array<bool, (1u << Bits)> taken{};
    for (auto& e : table.entries) e = {static_cast<std::int16_t>(invalidValue), static_cast<std::uint8_t>(invalidLength)};
    for (const VlcRow& row : rows) {
        Code code = ParseCode(row.code);
        if (code.length < 1 || code.length > Bits) throw "code longer than the table";
        std::uint32_t first = code.bits << (Bits - code.length);
        std::uint32_t count = 1u << (Bits - code.length);
        for (std::uint32_t i = first; i < first + count; ++i) {
            if (taken[i]) throw "two codes overlap";
            taken[i] = true;
            table.entries[i] = {static_cast<std::int16_t>(row.value), static_cast<std::uint8_t>(code.length)};
        }
    }
    return table;
}

template <int Bits>
inline int ReadVlc(BitReader& reader, const VlcTable<Bits>& table) {
    VlcEntry e = table.entries[reader.Peek(Bits)];
    reader.Skip(e.length);
    return e.value;
}

// mcbpc: the macroblock kind and the chroma coded pattern (bit 1 Cb, bit 0
// Cr). These codes are the system's own, not the standard's.
inline constexpr int kMcbpcIntra = 4;  // added to cbpc for an intra macroblock

inline constexpr std::array<VlcRow, 4> kKeyFrameMcbpcRows{{
    {"1", kMcbpcIntra + 0},
    {"01", kMcbpcIntra + 3},
    {"001", kMcbpcIntra + 2},
    {"000", kMcbpcIntra + 1},
}};

inline constexpr std::array<VlcRow, 8> kPredictedFrameMcbpcRows{{
    {"1", 0},
    {"011", kMcbpcIntra + 0},
    {"0101", kMcbpcIntra + 3},
    {"0100", kMcbpcIntra + 2},
    {"0011", kMcbpcIntra + 1},
    {"0010", 3},
    {"0001", 2},
    {"0000", 1},
}};

// cbpy, in its intra form (value = coded pattern of blocks 0..3, block 0 in
// bit 3).
inline constexpr std::array<VlcRow, 16> kCbpyRows{{
    {"0011", 0},
    {"0010 1", 1},
    {"0010 0", 2},
    {"1001", 3},
    {"0001 1", 4},
    {"0111", 5},
    {"0000 10", 6},
    {"1011", 7},
    {"0001 0", 8},
    {"0000 11", 9},
    {"0101", 10},
    {"1010", 11},
    {"0100", 12},
    {"1000", 13},
    {"0110", 14},
    {"11", 15},
}};

// dct_dc_size for luminance, used for every block; sizes above 8 do not
// occur in this system.
inline constexpr std::array<VlcRow, 9> kDcSizeRows{{
    {"011", 0},
    {"11", 1},
    {"10", 2},
    {"010", 3},
    {"001", 4},
    {"0001", 5},
    {"0000 1", 6},
    {"0000 01", 7},
    {"0000 001", 8},
}};

// motion_code, sign bit included.
inline constexpr std::array<VlcRow, 65> kMotionCodeRows{{
    {"0000 0000 0010 1", -32},
    {"0000 0000 0011 1", -31},
    {"0000 0000 0101", -30},
    {"0000 0000 0111", -29},
    {"0000 0000 1001", -28},
    {"0000 0000 1011", -27},
    {"0000 0000 1101", -26},
    {"0000 0000 1111", -25},
    {"0000 0001 001", -24},
    {"0000 0001 011", -23},
    {"0000 0001 101", -22},
    {"0000 0001 111", -21},
    {"0000 0010 001", -20},
    {"0000 0010 011", -19},
    {"0000 0010 101", -18},
    {"0000 0010 111", -17},
    {"0000 0011 001", -16},
    {"0000 0011 011", -15},
    {"0000 0011 101", -14},
    {"0000 0011 111", -13},
    {"0000 0100 001", -12},
    {"0000 0100 011", -11},
    {"0000 0100 11", -10},
    {"0000 0101 01", -9},
    {"0000 0101 11", -8},
    {"0000 0111", -7},
    {"0000 1001", -6},
    {"0000 1011", -5},
    {"0000 111", -4},
    {"0001 1", -3},
    {"0011", -2},
    {"011", -1},
    {"1", 0},
    {"010", 1},
    {"0010", 2},
    {"0001 0", 3},
    {"0000 110", 4},
    {"0000 1010", 5},
    {"0000 1000", 6},
    {"0000 0110", 7},
    {"0000 0101 10", 8},
    {"0000 0101 00", 9},
    {"0000 0100 10", 10},
    {"0000 0100 010", 11},
    {"0000 0100 000", 12},
    {"0000 0011 110", 13},
    {"0000 0011 100", 14},
    {"0000 0011 010", 15},
    {"0000 0011 000", 16},
    {"0000 0010 110", 17},
    {"0000 0010 100", 18},
    {"0000 0010 010", 19},
    {"0000 0010 000", 20},
    {"0000 0001 110", 21},
    {"0000 0001 100", 22},
    {"0000 0001 010", 23},
    {"0000 0001 000", 24},
    {"0000 0000 1110", 25},
    {"0000 0000 1100", 26},
    {"0000 0000 1010", 27},
    {"0000 0000 1000", 28},
    {"0000 0000 0110", 29},
    {"0000 0000 0100", 30},
    {"0000 0000 0011 0", 31},
    {"0000 0000 0010 0", 32},
}};

inline constexpr VlcTable<3> kKeyFrameMcbpcTable = BuildVlcTable<3>(kKeyFrameMcbpcRows, 0, 3);
inline constexpr VlcTable<4> kPredictedFrameMcbpcTable = BuildVlcTable<4>(kPredictedFrameMcbpcRows, 0, 4);
// A cbpy of five leading zeros: no blocks, six bits consumed.
inline constexpr VlcTable<6> kCbpyTable = BuildVlcTable<6>(kCbpyRows, 0, 6);
// Seven leading zeros: size 0, seven bits consumed.
inline constexpr VlcTable<7> kDcSizeTable = BuildVlcTable<7>(kDcSizeRows, 0, 7);
// Beyond the table: difference 0, thirteen bits consumed.
inline constexpr VlcTable<13> kMotionCodeTable = BuildVlcTable<13>(kMotionCodeRows, 0, 13);

// ---------------------------------------------------------------------------
// Transform coefficients: a code stands for (last, run, level) and is
// followed by a sign bit (1 negative). Codes are given without the sign.

struct CoefficientRow {
    int last;
    int run;
    int level;
    std::string_view code;
};

inline constexpr std::string_view kCoefficientEscape = "0000 011";

// Intra blocks.
inline constexpr std::array<CoefficientRow, 102> kIntraCoefficientRows{{
    {0,  0,  1, "10"},
    {0,  0,  2, "110"},
    {0,  0,  3, "1111"},
    {0,  0,  4, "0110 1"},
    {0,  0,  5, "0110 0"},
    {0,  0,  6, "0101 01"},
    {0,  0,  7, "0100 11"},
    {0,  0,  8, "0100 10"},
    {0,  0,  9, "0010 111"},
    {0,  0, 10, "0001 1111"},
    {0,  0, 11, "0001 1110"},
    {0,  0, 12, "0001 1101"},
    {0,  0, 13, "0001 0010 1"},
    {0,  0, 14, "0001 0010 0"},
    {0,  0, 15, "0001 0001 1"},
    {0,  0, 16, "0001 0000 1"},
    {0,  0, 17, "0000 1000 01"},
    {0,  0, 18, "0000 1000 00"},
    {0,  0, 19, "0000 0011 11"},
    {0,  0, 20, "0000 0011 10"},
    {0,  0, 21, "0000 0000 111"},
    {0,  0, 22, "0000 0000 110"},
    {0,  0, 23, "0000 0100 000"},
    {0,  0, 24, "0000 0100 001"},
    {0,  0, 25, "0000 0101 0000"},
    {0,  0, 26, "0000 0101 0001"},
    {0,  0, 27, "0000 0101 0010"},
    {0,  1,  1, "1110"},
    {0,  1,  2, "0101 00"},
    {0,  1,  3, "0010 110"},
    {0,  1,  4, "0001 1100"},
    {0,  1,  5, "0001 0000 0"},
    {0,  1,  6, "0000 1111 1"},
    {0,  1,  7, "0000 0011 01"},
    {0,  1,  8, "0000 0100 010"},
    {0,  1,  9, "0000 0101 0011"},
    {0,  1, 10, "0000 0101 0101"},
    {0,  2,  1, "0101 1"},
    {0,  2,  2, "0010 101"},
    {0,  2,  3, "0000 1111 0"},
    {0,  2,  4, "0000 0011 00"},
    {0,  2,  5, "0000 0101 0110"},
    {0,  3,  1, "0100 01"},
    {0,  3,  2, "0001 1011"},
    {0,  3,  3, "0000 1110 1"},
    {0,  3,  4, "0000 0010 11"},
    {0,  4,  1, "0100 00"},
    {0,  4,  2, "0001 0001 0"},
    {0,  4,  3, "0000 0010 10"},
    {0,  5,  1, "0011 01"},
    {0,  5,  2, "0000 1110 0"},
    {0,  5,  3, "0000 0010 00"},
    {0,  6,  1, "0010 010"},
    {0,  6,  2, "0000 1101 1"},
    {0,  6,  3, "0000 0101 0100"},
    {0,  7,  1, "0010 100"},
    {0,  7,  2, "0000 1101 0"},
    {0,  7,  3, "0000 0101 0111"},
    {0,  8,  1, "0001 1001"},
    {0,  8,  2, "0000 0010 01"},
    {0,  9,  1, "0001 1000"},
    {0,  9,  2, "0000 0100 011"},
    {0, 10,  1, "0001 0111"},
    {0, 11,  1, "0000 1100 1"},
    {0, 12,  1, "0000 1100 0"},
    {0, 13,  1, "0000 0001 11"},
    {0, 14,  1, "0000 0101 1000"},
    {1,  0,  1, "0111"},
    {1,  0,  2, "0011 00"},
    {1,  0,  3, "0001 0110"},
    {1,  0,  4, "0000 1011 1"},
    {1,  0,  5, "0000 0001 10"},
    {1,  0,  6, "0000 0000 101"},
    {1,  0,  7, "0000 0000 100"},
    {1,  0,  8, "0000 0101 1001"},
    {1,  1,  1, "0011 11"},
    {1,  1,  2, "0000 1011 0"},
    {1,  1,  3, "0000 0001 01"},
    {1,  2,  1, "0011 10"},
    {1,  2,  2, "0000 0001 00"},
    {1,  3,  1, "0010 001"},
    {1,  3,  2, "0000 0100 100"},
    {1,  4,  1, "0010 000"},
    {1,  4,  2, "0000 0100 101"},
    {1,  5,  1, "0010 011"},
    {1,  5,  2, "0000 0101 1010"},
    {1,  6,  1, "0001 0101"},
    {1,  6,  2, "0000 0101 1011"},
    {1,  7,  1, "0001 0100"},
    {1,  8,  1, "0001 0011"},
    {1,  9,  1, "0001 1010"},
    {1, 10,  1, "0000 1010 1"},
    {1, 11,  1, "0000 1010 0"},
    {1, 12,  1, "0000 1001 1"},
    {1, 13,  1, "0000 1001 0"},
    {1, 14,  1, "0000 1000 1"},
    {1, 15,  1, "0000 0100 110"},
    {1, 16,  1, "0000 0100 111"},
    {1, 17,  1, "0000 0101 1100"},
    {1, 18,  1, "0000 0101 1101"},
    {1, 19,  1, "0000 0101 1110"},
    {1, 20,  1, "0000 0101 1111"},
}};

// Inter blocks (the same codes as the H.263 table).
inline constexpr std::array<CoefficientRow, 102> kInterCoefficientRows{{
    {0,  0,  1, "10"},
    {0,  0,  2, "1111"},
    {0,  0,  3, "0101 01"},
    {0,  0,  4, "0010 111"},
    {0,  0,  5, "0001 1111"},
    {0,  0,  6, "0001 0010 1"},
    {0,  0,  7, "0001 0010 0"},
    {0,  0,  8, "0000 1000 01"},
    {0,  0,  9, "0000 1000 00"},
    {0,  0, 10, "0000 0000 111"},
    {0,  0, 11, "0000 0000 110"},
    {0,  0, 12, "0000 0100 000"},
    {0,  1,  1, "110"},
    {0,  1,  2, "0101 00"},
    {0,  1,  3, "0001 1110"},
    {0,  1,  4, "0000 0011 11"},
    {0,  1,  5, "0000 0100 001"},
    {0,  1,  6, "0000 0101 0000"},
    {0,  2,  1, "1110"},
    {0,  2,  2, "0001 1101"},
    {0,  2,  3, "0000 0011 10"},
    {0,  2,  4, "0000 0101 0001"},
    {0,  3,  1, "0110 1"},
    {0,  3,  2, "0001 0001 1"},
    {0,  3,  3, "0000 0011 01"},
    {0,  4,  1, "0110 0"},
    {0,  4,  2, "0001 0001 0"},
    {0,  4,  3, "0000 0101 0010"},
    {0,  5,  1, "0101 1"},
    {0,  5,  2, "0000 0011 00"},
    {0,  5,  3, "0000 0101 0011"},
    {0,  6,  1, "0100 11"},
    {0,  6,  2, "0000 0010 11"},
    {0,  6,  3, "0000 0101 0100"},
    {0,  7,  1, "0100 10"},
    {0,  7,  2, "0000 0010 10"},
    {0,  8,  1, "0100 01"},
    {0,  8,  2, "0000 0010 01"},
    {0,  9,  1, "0100 00"},
    {0,  9,  2, "0000 0010 00"},
    {0, 10,  1, "0010 110"},
    {0, 10,  2, "0000 0101 0101"},
    {0, 11,  1, "0010 101"},
    {0, 12,  1, "0010 100"},
    {0, 13,  1, "0001 1100"},
    {0, 14,  1, "0001 1011"},
    {0, 15,  1, "0001 0000 1"},
    {0, 16,  1, "0001 0000 0"},
    {0, 17,  1, "0000 1111 1"},
    {0, 18,  1, "0000 1111 0"},
    {0, 19,  1, "0000 1110 1"},
    {0, 20,  1, "0000 1110 0"},
    {0, 21,  1, "0000 1101 1"},
    {0, 22,  1, "0000 1101 0"},
    {0, 23,  1, "0000 0100 010"},
    {0, 24,  1, "0000 0100 011"},
    {0, 25,  1, "0000 0101 0110"},
    {0, 26,  1, "0000 0101 0111"},
    {1,  0,  1, "0111"},
    {1,  0,  2, "0000 1100 1"},
    {1,  0,  3, "0000 0000 101"},
    {1,  1,  1, "0011 11"},
    {1,  1,  2, "0000 0000 100"},
    {1,  2,  1, "0011 10"},
    {1,  3,  1, "0011 01"},
    {1,  4,  1, "0011 00"},
    {1,  5,  1, "0010 011"},
    {1,  6,  1, "0010 010"},
    {1,  7,  1, "0010 001"},
    {1,  8,  1, "0010 000"},
    {1,  9,  1, "0001 1010"},
    {1, 10,  1, "0001 1001"},
    {1, 11,  1, "0001 1000"},
    {1, 12,  1, "0001 0111"},
    {1, 13,  1, "0001 0110"},
    {1, 14,  1, "0001 0101"},
    {1, 15,  1, "0001 0100"},
    {1, 16,  1, "0001 0011"},
    {1, 17,  1, "0000 1100 0"},
    {1, 18,  1, "0000 1011 1"},
    {1, 19,  1, "0000 1011 0"},
    {1, 20,  1, "0000 1010 1"},
    {1, 21,  1, "0000 1010 0"},
    {1, 22,  1, "0000 1001 1"},
    {1, 23,  1, "0000 1001 0"},
    {1, 24,  1, "0000 1000 1"},
    {1, 25,  1, "0000 0001 11"},
    {1, 26,  1, "0000 0001 10"},
    {1, 27,  1, "0000 0001 01"},
    {1, 28,  1, "0000 0001 00"},
    {1, 29,  1, "0000 0100 100"},
    {1, 30,  1, "0000 0100 101"},
    {1, 31,  1, "0000 0100 110"},
    {1, 32,  1, "0000 0100 111"},
    {1, 33,  1, "0000 0101 1000"},
    {1, 34,  1, "0000 0101 1001"},
    {1, 35,  1, "0000 0101 1010"},
    {1, 36,  1, "0000 0101 1011"},
    {1, 37,  1, "0000 0101 1100"},
    {1, 38,  1, "0000 0101 1101"},
    {1, 39,  1, "0000 0101 1110"},
    {1, 40,  1, "0000 0101 1111"},
}};

// The coefficient tables carry each code together with its sign bit, so that
// one lookup gives (last, run, signed level) and the bits to skip. The first
// level is indexed by the next kCoefficientBits bits: it holds the codes of
// up to kCoefficientBits - 1 bits with their sign, the escape (code only) and
// the invalid prefixes. A longer code leads to a second-level table indexed
// by the kCoefficientSubBits bits that follow.
inline constexpr int kCoefficientBits = 10;
inline constexpr int kCoefficientSubBits = 3;  // the longest code (12) and its sign
inline constexpr int kCoefficientSubTables = 96;

struct CoefficientEntry {
    enum Flag : std::uint8_t { kLast = 1, kEscape = 2, kInvalid = 4, kSubTable = 8 };
    std::int8_t level;    // signed
    std::uint8_t run;     // for kSubTable: the index of the second-level table
    std::uint8_t length;  // bits consumed: code and sign; the escape code alone; 12 when invalid
    std::uint8_t flags;
};

struct CoefficientTable {
    std::array<CoefficientEntry, (1u << kCoefficientBits)> entries{};
    std::array<CoefficientEntry, kCoefficientSubTables << kCoefficientSubBits> subEntries{};
    // Largest level for (last, run) and largest run for (last, level), for
    // the first two escape forms.
    std::array<std::array<std::uint8_t, 64>, 2> maxLevel{};
    std::array<std::array<std::uint8_t, 64>, 2> maxRun{};

    // The entry for the next bits, `next` holding at least the next 13
    // left-aligned.
    const CoefficientEntry& Lookup(std::uint64_t next) const {
        const CoefficientEntry& e = entries[next >> (64 - kCoefficientBits)];
        if (!(e.flags & CoefficientEntry::kSubTable)) return e;
        const std::uint64_t below = (next >> (64 - kCoefficientBits - kCoefficientSubBits)) & ((1u << kCoefficientSubBits) - 1);
        return subEntries[(std::size_t{e.run} << kCoefficientSubBits) + below];
    }
};

// Codes with nine or more leading zeros belong to no row: they read as
// invalid and consume twelve bits.
constexpr CoefficientTable BuildCoefficientTable(const std::array<CoefficientRow, 102>& rows) {
    constexpr int kWindow = kCoefficientBits + kCoefficientSubBits;
    constexpr CoefficientEntry kInvalidEntry{0, 0, 12, CoefficientEntry::kInvalid};
    CoefficientTable table;
    std::array<bool, (1u << kWindow)> taken{};
    for (auto& e : table.entries) e = kInvalidEntry;
    for (auto& e : table.subEntries) e = kInvalidEntry;
    int subTables = 0;
    // Fills every window of kWindow bits that begins with `code`.
    auto fill = [&](Code code, CoefficientEntry entry) {
        if (code.length < 1 || code.length > kWindow) throw "code longer than the table";
        const std::uint32_t first = code.bits << (kWindow - code.length);
        const std::uint32_t count = 1u << (kWindow - code.length);
        for (std::uint32_t i = first; i < first + count; ++i) {
            if (taken[i]) throw "two codes overlap";
            taken[i] = true;
            CoefficientEntry& top = table.entries[i >> kCoefficientSubBits];
            if (code.length <= kCoefficientBits) {
                top = entry;
                continue;
            }
            if (!(top.flags & CoefficientEntry::kSubTable)) {
                if (subTables == kCoefficientSubTables) throw "too many second-level tables";
                top = {0, static_cast<std::uint8_t>(subTables++), 0, CoefficientEntry::kSubTable};
            }
            table.subEntries[(std::size_t{top.run} << kCoefficientSubBits) + (i & ((1u << kCoefficientSubBits) - 1))] =
                entry;
        }
    };
    for (const CoefficientRow& row : rows) {
        const Code code = ParseCode(row.code);
        const std::uint8_t flags = row.last ? CoefficientEntry::kLast : 0;
        for (std::uint32_t sign = 0; sign < 2; ++sign) {
            const int level = sign ? -row.level : row.level;
            fill({(code.bits << 1) | sign, code.length + 1},
                 {static_cast<std::int8_t>(level), static_cast<std::uint8_t>(row.run),
                  static_cast<std::uint8_t>(code.length + 1), flags});
        }
        auto& lmax = table.maxLevel[row.last][row.run];
        if (row.level > lmax) lmax = static_cast<std::uint8_t>(row.level);
        auto& rmax = table.maxRun[row.last][row.level];
        if (row.run > rmax) rmax = static_cast<std::uint8_t>(row.run);
    }
    const Code escape = ParseCode(kCoefficientEscape);
    fill(escape, {0, 0, static_cast<std::uint8_t>(escape.length), CoefficientEntry::kEscape});
    return table;
}

inline constexpr CoefficientTable kIntraCoefficientTable = BuildCoefficientTable(kIntraCoefficientRows);
inline constexpr CoefficientTable kInterCoefficientTable = BuildCoefficientTable(kInterCoefficientRows);

// ---------------------------------------------------------------------------
// Scans: scan position -> coefficient index (8 x vertical + horizontal).

inline constexpr std::array<std::uint8_t, 64> kZigzagScan{
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

inline constexpr std::array<std::uint8_t, 64> kAlternateHorizontalScan{
    0,  1,  2,  3,  8,  9,  16, 17, 10, 11, 4,  5,  6,  7,  15, 14,
    13, 12, 19, 18, 24, 25, 32, 33, 26, 27, 20, 21, 22, 23, 28, 29,
    30, 31, 34, 35, 40, 41, 48, 49, 42, 43, 36, 37, 38, 39, 44, 45,
    46, 47, 50, 51, 56, 57, 58, 59, 52, 53, 54, 55, 60, 61, 62, 63};

inline constexpr std::array<std::uint8_t, 64> kAlternateVerticalScan{
    0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49,
    41, 33, 26, 18, 3,  11, 4,  12, 19, 27, 34, 42, 50, 58, 35, 43,
    51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44, 52, 60, 37, 45,
    53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};

}  // namespace r26::video
