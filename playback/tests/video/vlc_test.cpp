/*
 * Tests for the variable-length code tables and the coefficient reader. Each table is checked
 * three ways: every code row is written with BitWriter and read back with ReadVlc or
 * ReadCoefficient, the code lengths are summed against the space they should fill, and sample
 * codes and the derived LMAX/RMAX arrays are compared with values written out here. The
 * coefficient tests then cover the three escape forms, codes that fall outside the tables, filling
 * a block through a scan with dequantisation, and the dequantiser on its own.
 */
#include "vlc_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "bit_writer.h"
#include "coefficients.h"

using namespace r26::video;
using r26::test::BitWriter;

namespace {

// Writes each row's code with unrelated bits after it. The decoded value must match the row, and
// the reader must stand exactly at the code's length, so the decoder reads neither too far nor too
// little.
template <int Bits, std::size_t N>
void ExpectEveryRowDecodes(const std::array<VlcRow, N>& rows, const VlcTable<Bits>& table) {
    for (const VlcRow& row : rows) {
        BitWriter w;
        w.Put(row.code);
        w.Put("1011 0110 1");  // whatever follows must not matter
        auto bytes = w.Bytes();
        BitReader r(bytes.data(), bytes.size() - 8);
        EXPECT_EQ(ReadVlc(r, table), row.value) << row.code;
        EXPECT_EQ(r.Position(), static_cast<std::size_t>(ParseCode(row.code).length)) << row.code;
    }
}

// Sum of 2^-length over the codes: 1 for a complete code.
template <std::size_t N>
double KraftSum(const std::array<VlcRow, N>& rows) {
    // Sums 2^-length over the rows. Every term is a power of two, so the double sum is exact and
    // the tests below can compare it with ==.
    double sum = 0;
    for (const VlcRow& row : rows) sum += 1.0 / (1u << ParseCode(row.code).length);
    return sum;
}

}  // namespace

TEST(VlcTables, EveryRowOfTheSmallTablesDecodesToItsValue) {
    ExpectEveryRowDecodes(kKeyFrameMcbpcRows, kKeyFrameMcbpcTable);
    ExpectEveryRowDecodes(kPredictedFrameMcbpcRows, kPredictedFrameMcbpcTable);
    ExpectEveryRowDecodes(kCbpyRows, kCbpyTable);
    ExpectEveryRowDecodes(kDcSizeRows, kDcSizeTable);
    ExpectEveryRowDecodes(kMotionCodeRows, kMotionCodeTable);
}

// A shortfall from 1 is the weight of the prefixes that no code starts with. For example, two
// missing 6-bit prefixes give 1 - 2/64.
TEST(VlcTables, CodesFillTheirSpaceExceptTheInvalidPrefixes) {
    EXPECT_EQ(KraftSum(kKeyFrameMcbpcRows), 1.0);
    EXPECT_EQ(KraftSum(kPredictedFrameMcbpcRows), 1.0);
    EXPECT_EQ(KraftSum(kCbpyRows), 1.0 - 2.0 / 64);        // "000000", "000001"
    EXPECT_EQ(KraftSum(kDcSizeRows), 1.0 - 1.0 / 128);     // seven zeros
    EXPECT_EQ(KraftSum(kMotionCodeRows), 1.0 - 1.0 / 2048);  // eleven zeros
    for (auto* rows : {&kIntraCoefficientRows, &kInterCoefficientRows}) {
        // The coefficient tables do not list the escape code as a row, so its weight is added here
        // first.
        double sum = 1.0 / (1u << ParseCode(kCoefficientEscape).length);
        for (const CoefficientRow& row : *rows) sum += 1.0 / (1u << ParseCode(row.code).length);
        EXPECT_EQ(sum, 1.0 - 1.0 / 512);  // nine zeros
    }
}

TEST(VlcTables, SpotCodesOfTheStandard) {
    struct Case {
        // The array type fixes each coefficient table at 102 rows, so a table of any other size
        // does not compile here.
        const std::array<CoefficientRow, 102>* rows;
        std::string_view code;
        int last, run, level;
    } cases[] = {
        {&kIntraCoefficientRows, "10", 0, 0, 1},   {&kIntraCoefficientRows, "110", 0, 0, 2},
        {&kIntraCoefficientRows, "1111", 0, 0, 3}, {&kIntraCoefficientRows, "1110", 0, 1, 1},
        {&kIntraCoefficientRows, "0111", 1, 0, 1}, {&kInterCoefficientRows, "10", 0, 0, 1},
        {&kInterCoefficientRows, "110", 0, 1, 1},  {&kInterCoefficientRows, "1111", 0, 0, 2},
        {&kInterCoefficientRows, "1110", 0, 2, 1}, {&kInterCoefficientRows, "0111", 1, 0, 1},
    };
    for (const Case& c : cases) {
        // Finds the row by its written code rather than by position, so the order of the rows does
        // not matter.
        auto it = std::find_if(c.rows->begin(), c.rows->end(),
                               [&](const CoefficientRow& r) { return r.code == c.code; });
        ASSERT_NE(it, c.rows->end()) << c.code;
        EXPECT_EQ(it->last, c.last) << c.code;
        EXPECT_EQ(it->run, c.run) << c.code;
        EXPECT_EQ(it->level, c.level) << c.code;
    }
}

TEST(VlcTables, EveryCoefficientRowDecodesWithEitherSign) {
    for (auto [rows, table] : {std::pair{&kIntraCoefficientRows, &kIntraCoefficientTable},
                               std::pair{&kInterCoefficientRows, &kInterCoefficientTable}}) {
        // No two rows may map to the same (last, run, level), or the escape raises derived from
        // the rows would be ambiguous.
        std::set<std::tuple<int, int, int>> seen;
        for (const CoefficientRow& row : *rows) {
            EXPECT_TRUE(seen.insert({row.last, row.run, row.level}).second) << row.code;
            for (int sign = 0; sign < 2; ++sign) {
                BitWriter w;
                w.Put(row.code);
                // The sign bit follows the code directly: 1 gives a negative level, and the reader
                // must consume code length + 1 bits.
                w.Put(static_cast<std::uint32_t>(sign), 1);
                w.Put("0101 1100 0011");
                auto bytes = w.Bytes();
                BitReader r(bytes.data(), bytes.size() - 8);
                Coefficient c = ReadCoefficient(r, *table);
                EXPECT_TRUE(c.valid);
                EXPECT_EQ(c.last, row.last != 0) << row.code;
                EXPECT_EQ(c.run, row.run) << row.code;
                EXPECT_EQ(c.level, sign ? -row.level : row.level) << row.code;
                EXPECT_EQ(r.Position(), static_cast<std::size_t>(ParseCode(row.code).length + 1)) << row.code;
            }
        }
    }
}

// LMAX and RMAX as ISO/IEC 14496-2 prints them, as (from, to, value) ranges;
// the tables derive theirs from the code rows.
struct Range {
    int from, to, value;
};

void ExpectRanges(const std::array<std::uint8_t, 64>& derived, std::initializer_list<Range> ranges, int limit,
                  const char* what) {
    // Counts every index the ranges check. The count must equal the number of indices up to the
    // limit: limit + 1 for LMAX, which is indexed by run from 0, and limit for RMAX, which is
    // indexed by level from 1. Index 0 of RMAX is never checked.
    int covered = 0;
    for (const Range& r : ranges)
        for (int i = r.from; i <= r.to; ++i, ++covered) EXPECT_EQ(derived[i], r.value) << what << " at " << i;
    // Past the limit no (last, run) or (last, level) pair has a code, so the derived value must be
    // 0.
    for (int i = limit + 1; i < 64; ++i) EXPECT_EQ(derived[i], 0) << what << " beyond " << limit;
    EXPECT_EQ(covered, limit + (ranges.begin()->from == 0 ? 1 : 0));
}

TEST(VlcTables, EscapeRaisesMatchTheStandardsLmaxAndRmax) {
    const CoefficientTable& intra = kIntraCoefficientTable;
    const CoefficientTable& inter = kInterCoefficientTable;
    ExpectRanges(intra.maxLevel[0], {{0, 0, 27}, {1, 1, 10}, {2, 2, 5}, {3, 3, 4}, {4, 7, 3}, {8, 9, 2}, {10, 14, 1}},
                 14, "intra LMAX last 0");
    ExpectRanges(intra.maxLevel[1], {{0, 0, 8}, {1, 1, 3}, {2, 6, 2}, {7, 20, 1}}, 20, "intra LMAX last 1");
    ExpectRanges(inter.maxLevel[0], {{0, 0, 12}, {1, 1, 6}, {2, 2, 4}, {3, 6, 3}, {7, 10, 2}, {11, 26, 1}}, 26,
                 "inter LMAX last 0");
    ExpectRanges(inter.maxLevel[1], {{0, 0, 3}, {1, 1, 2}, {2, 40, 1}}, 40, "inter LMAX last 1");
    // RMAX is indexed by level. For intra with last 0, level 1 allows runs up to 14, and levels
    // 11..27 only allow run 0.
    ExpectRanges(intra.maxRun[0], {{1, 1, 14}, {2, 2, 9}, {3, 3, 7}, {4, 4, 3}, {5, 5, 2}, {6, 10, 1}, {11, 27, 0}},
                 27, "intra RMAX last 0");
    ExpectRanges(intra.maxRun[1], {{1, 1, 20}, {2, 2, 6}, {3, 3, 1}, {4, 8, 0}}, 8, "intra RMAX last 1");
    ExpectRanges(inter.maxRun[0], {{1, 1, 26}, {2, 2, 10}, {3, 3, 6}, {4, 4, 2}, {5, 6, 1}, {7, 12, 0}}, 12,
                 "inter RMAX last 0");
    ExpectRanges(inter.maxRun[1], {{1, 1, 40}, {2, 2, 1}, {3, 3, 0}}, 3, "inter RMAX last 1");
}

TEST(VlcTables, ScansArePermutationsAndTheAlternatesAreTransposes) {
    for (auto* scan : {&kZigzagScan, &kAlternateHorizontalScan, &kAlternateVerticalScan}) {
        // 64 distinct positions whose largest is 63.
        std::set<int> positions(scan->begin(), scan->end());
        EXPECT_EQ(positions.size(), 64u);
        EXPECT_EQ(*positions.rbegin(), 63);
    }
    for (int i = 0; i < 64; ++i) {
        // Position v is row v/8, column v%8. The horizontal scan must visit column*8 + row at the
        // same step, which is the transpose.
        int v = kAlternateVerticalScan[i];
        EXPECT_EQ(kAlternateHorizontalScan[i], (v % 8) * 8 + v / 8) << i;
    }
    for (int i = 1; i < 64; ++i) {  // the zigzag moves to a touching position each step
        int a = kZigzagScan[i - 1], b = kZigzagScan[i];
        EXPECT_LE(std::abs(a / 8 - b / 8), 1) << i;
        EXPECT_LE(std::abs(a % 8 - b % 8), 1) << i;
    }
}

namespace {

// Decodes a single coefficient from `bits` and, if asked, reports how many bits the reader
// consumed.
Coefficient ReadOne(const std::string& bits, const CoefficientTable& table, std::size_t* consumed = nullptr) {
    BitWriter w;
    w.Put(bits);
    auto bytes = w.Bytes();
    BitReader r(bytes.data(), bytes.size() - 8);
    Coefficient c = ReadCoefficient(r, table);
    if (consumed) *consumed = r.Position();
    return c;
}

}  // namespace

TEST(Coefficients, ThreeEscapeForms) {
    // The shared escape prefix. The bits after it choose the form: "0" adds LMAX to the level,
    // "10" adds RMAX + 1 to the run, and "11" gives last, run and level in fixed fields.
    const std::string esc = "0000011";
    struct Case {
        const CoefficientTable* table;
        std::string bits;
        bool last;
        int run, level;
        std::size_t length;
    } cases[] = {
        // "0": intra (0,1,1) "1110" negative -> level raised by LMAX(0,1) = 10
        {&kIntraCoefficientTable, esc + "0" + "1110" + "1", false, 1, -11, 13},
        // "0": inter (1,0,1) "0111" positive -> level raised by LMAX(1,0) = 3
        {&kInterCoefficientTable, esc + "0" + "0111" + "0", true, 0, 4, 13},
        // "10": intra (0,0,2) "110" -> run raised by RMAX(0,2) + 1 = 10
        {&kIntraCoefficientTable, esc + "10" + "110" + "0", false, 10, 2, 13},
        // "10": inter (0,0,1) "10" negative -> run raised by RMAX(0,1) + 1 = 27
        {&kInterCoefficientTable, esc + "10" + "10" + "1", false, 27, -1, 12},
        // "11": last 1, run 5, marker, level -2048, marker
        {&kInterCoefficientTable, esc + "11" + "1" + "000101" + "1" + "100000000000" + "1", true, 5, -2048, 30},
        // "11": last 0, run 63, level 2047 (markers written as 0: not checked)
        {&kIntraCoefficientTable, esc + "11" + "0" + "111111" + "0" + "011111111111" + "0", false, 63, 2047, 30},
    };
    // Each case checks the decoded fields together with the exact bit count, so an escape form
    // that reads a field of the wrong width fails even when the values happen to match.
    for (const Case& c : cases) {
        std::size_t consumed = 0;
        Coefficient got = ReadOne(c.bits, *c.table, &consumed);
        EXPECT_TRUE(got.valid) << c.bits;
        EXPECT_EQ(got.last, c.last) << c.bits;
        EXPECT_EQ(got.run, c.run) << c.bits;
        EXPECT_EQ(got.level, c.level) << c.bits;
        EXPECT_EQ(consumed, c.length) << c.bits;
    }
}

TEST(Coefficients, CodesOutsideTheTablesEndTheBlock) {
    // No code or escape starts with nine zeros.
    EXPECT_FALSE(ReadOne("000000000111", kInterCoefficientTable).valid);  // nine zeros
    // After escape form "0" the next code must come from the table. A second escape there is
    // refused rather than nested.
    EXPECT_FALSE(ReadOne("0000011" "0" "0000011", kIntraCoefficientTable).valid);  // escape in an escape
    // Form "10" followed by a prefix outside the table is refused as well.
    EXPECT_FALSE(ReadOne("0000011" "10" "000000000", kIntraCoefficientTable).valid);
}

TEST(Coefficients, BlockFillsScanPositionsDequantisedAndStaysInside) {
    // Q 5 (o = 5): inter (0,0,1) +1, (0,2,1) -1 via "1110 1", then escape 11
    // last with run 60 -> position 64: outside, not written.
    BitWriter w;
    w.Put("10 0");
    w.Put("1110 1");
    // Position 4 + run 60 = 64 is past the block. The coefficient is read, so the reader still
    // ends at BitCount(), but nothing is written.
    w.Put("0000011 11 1 111100 1 000000000011 1");
    auto bytes = w.Bytes();
    BitReader r(bytes.data(), bytes.size() - 8);
    std::int16_t block[64] = {};
    ReadBlockCoefficients(r, kInterCoefficientTable, kZigzagScan, 0, Dequantiser(5), block);
    std::int16_t expected[64] = {};
    // The earlier run of 2 skipped scan positions 1 and 2, so the second coefficient lands at scan
    // position 3.
    expected[kZigzagScan[0]] = 15;    // 2*5*1 + 5
    expected[kZigzagScan[3]] = -15;
    for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], expected[i]) << i;
    EXPECT_EQ(r.Position(), w.BitCount());
}

TEST(Coefficients, DequantisationFollowsTheQuantiserParity) {
    // An even quantiser adds q - 1 to 2·q·|level| and an odd one adds q. For q 2 and level 3: 12 +
    // 1 = 13, with the sign applied afterwards.
    EXPECT_EQ(Dequantiser(2)(3), 2 * 2 * 3 + 1);
    EXPECT_EQ(Dequantiser(2)(-3), -(2 * 2 * 3 + 1));
    EXPECT_EQ(Dequantiser(7)(1), 2 * 7 + 7);
    EXPECT_EQ(Dequantiser(31)(0), 0);
    // 2·31·2048 + 31 = 127007, so the result is clipped to the 16-bit minimum.
    EXPECT_EQ(Dequantiser(31)(-2048), -32768);  // kept within 16 bits; the transform saturates further
}
