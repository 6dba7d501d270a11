/*
 * Checks the variable-length code tables and the bit coders built on them. Every table must be
 * prefix-free, and the intra and inter coefficient tables must use one set of code words. The
 * level and run limits for each (last, run) must match listed values, and chosen codes must match
 * hand-written bit strings. Coefficient writing is checked for its choice of escape and then read
 * back through BitReader, damaged input must throw, and motion-vector differences must round-trip.
 * Two vector predictors are compared on random macroblock fields, and helpers turn codes and
 * writer output into '0'/'1' strings so each expectation reads as a bit pattern.
 */
#include "mpeg4tool/syntax.h"
#include "mpeg4tool/vlc.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace mpeg4tool;

namespace {

// Emits the low `length` bits most significant first, so leading zeros survive: bits 3 with length
// 4 gives "0011", not "11".
std::string codeString(Code c) {
    std::string s;
    for (int i = c.length - 1; i >= 0; --i) s += ((c.bits >> i) & 1) ? '1' : '0';
    return s;
}

// Only the code of each row is kept, in the order rows() yields them; the values are dropped
// because only code words are compared.
template <typename V>
std::vector<std::string> codeStrings(const VlcTable<V>& t) {
    std::vector<std::string> out;
    for (const auto& [code, value] : t.rows()) out.push_back(codeString(code));
    return out;
}

// Every ordered pair is compared, so a prefix is caught whichever of the two codes is shorter, and
// two identical codes also fail, each being a prefix of the other.
template <typename V>
void expectPrefixFree(const VlcTable<V>& t, const char* name) {
    auto codes = codeStrings(t);
    for (size_t i = 0; i < codes.size(); ++i)
        for (size_t j = 0; j < codes.size(); ++j)
            if (i != j) {
                // rfind(x, 0) returns 0 only when codes[j] starts with codes[i]; any other result,
                // npos, means the pair is fine.
                EXPECT_NE(codes[j].rfind(codes[i], 0), 0u) << name << ": " << codes[i] << " is a prefix of " << codes[j];
            }
}

// Reads bit i from byte i / 8, most significant bit first, and stops at w.size() bits, so the
// unused bits of the last byte are left out.
std::string bitsOf(const BitWriter& w) {
    std::string s;
    for (size_t i = 0; i < w.size(); ++i) s += (w.bytes()[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return s;
}

// Any character other than '1' becomes a 0 bit.
std::vector<uint8_t> packBits(const std::string& s) {
    BitWriter w;
    for (char c : s) w.putBit(c == '1');
    return w.bytes();
}

}  // namespace

// A table that is not prefix-free could not be decoded bit by bit without ambiguity, so each
// table, including the framing's own two mcbpc tables, is checked on its own.
TEST(Tables, EveryTableIsPrefixFree) {
    expectPrefixFree(tables::mcbpcIntraVop(), "mcbpc I");
    expectPrefixFree(tables::mcbpcInterVop(), "mcbpc P");
    expectPrefixFree(tables::cbpy(), "cbpy");
    expectPrefixFree(tables::dcSizeLuma(), "dc luma");
    expectPrefixFree(tables::dcSizeChroma(), "dc chroma");
    expectPrefixFree(tables::motionCode(), "motion");
    expectPrefixFree(tables::coefIntra(), "intra");
    expectPrefixFree(tables::coefInter(), "inter");
    expectPrefixFree(tables::systemMcbpcKey(), "system key");
    expectPrefixFree(tables::systemMcbpcPredicted(), "system predicted");
}

// Only the sets of code words are compared; the same string stands for different (last, run,
// level) triples in the two tables, e.g. "110" is (0, 0, 2) intra but (0, 1, 1) inter.
TEST(Tables, IntraAndInterCoefficientTablesShareTheirCodeWords) {
    auto a = codeStrings(tables::coefIntra()), b = codeStrings(tables::coefInter());
    EXPECT_EQ(a.size(), 103u);
    EXPECT_EQ(std::set<std::string>(a.begin(), a.end()), std::set<std::string>(b.begin(), b.end()));
}

// For each run 0..63 maxLevel must equal the listed LMAX, or 0 past the end of the list, and every
// level from 1 to LMAX must have a code.
TEST(Tables, LevelAndRunLimitsAreTheStandards) {
    // LMAX of the intra and inter tables (last 0 and 1), by run.
    const std::vector<int> intra0 = {27, 10, 5, 4, 3, 3, 3, 3, 2, 2, 1, 1, 1, 1, 1};
    // Twenty-one entries, so intra last 1 has codes for runs 0..20; inter last 0 below has 27,
    // runs 0..26.
    const std::vector<int> intra1 = {8, 3, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const std::vector<int> inter0 = {12, 6, 4, 3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    // Inter last 1: LMAX 3 at run 0, 2 at run 1, then 1 up to run 40, making 41 entries.
    std::vector<int> inter1 = {3, 2};
    inter1.resize(41, 1);
    auto check = [](const VlcTable<RunLevel>& t, int last, const std::vector<int>& lmax) {
        for (size_t run = 0; run < 64; ++run) {
            const int want = run < lmax.size() ? lmax[run] : 0;
            EXPECT_EQ(tables::maxLevel(t, last, static_cast<int>(run)), want) << "last " << last << " run " << run;
            for (int level = 1; level <= want; ++level)
                EXPECT_TRUE(t.find({last, static_cast<int>(run), level})) << last << " " << run << " " << level;
        }
    };
    check(tables::coefIntra(), 0, intra0);
    check(tables::coefIntra(), 1, intra1);
    check(tables::coefInter(), 0, inter0);
    check(tables::coefInter(), 1, inter1);
    // maxRun at level 1 is the last index of each list above. At level 13 inter last 0 has no run
    // at all, since its largest LMAX is 12 at run 0, so the answer is -1.
    EXPECT_EQ(tables::maxRun(tables::coefIntra(), 0, 1), 14);
    EXPECT_EQ(tables::maxRun(tables::coefIntra(), 1, 1), 20);
    EXPECT_EQ(tables::maxRun(tables::coefInter(), 0, 1), 26);
    EXPECT_EQ(tables::maxRun(tables::coefInter(), 1, 1), 40);
    EXPECT_EQ(tables::maxRun(tables::coefInter(), 0, 13), -1);
}

// Codes are looked up by value, the writer's direction; the coefficient and vector round trips
// below cover the reader's direction.
TEST(Tables, FirstCodesAsTheFramingDescribesThem) {
    struct Case {
        const VlcTable<int>* table;
        const char* code;
        int value;
    };
    const Case cases[] = {
        {&tables::cbpy(), "11", 15},        {&tables::cbpy(), "0011", 0},      {&tables::cbpy(), "0100", 12},
        {&tables::cbpy(), "00010", 8},      {&tables::cbpy(), "000010", 6},    {&tables::dcSizeLuma(), "11", 1},
        {&tables::dcSizeLuma(), "10", 2},   {&tables::dcSizeLuma(), "011", 0}, {&tables::dcSizeLuma(), "010", 3},
        {&tables::dcSizeLuma(), "001", 4},  {&tables::dcSizeLuma(), "0001", 5}, {&tables::dcSizeLuma(), "0000001", 8},
        {&tables::motionCode(), "1", 0},    {&tables::motionCode(), "01", 1},  {&tables::motionCode(), "001", 2},
        {&tables::motionCode(), "0001", 3}, {&tables::systemMcbpcKey(), "01", 3}, {&tables::systemMcbpcKey(), "000", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(codeString(c.table->code(c.value)), c.code) << c.code;
    // Coefficient codes are listed without their sign bit; the escape test shows "1111" plus sign
    // 1 giving "11111" for level -3.
    const std::pair<const char*, RunLevel> coefs[] = {
        {"10", {0, 0, 1}}, {"110", {0, 0, 2}}, {"1111", {0, 0, 3}}, {"1110", {0, 1, 1}}, {"0111", {1, 0, 1}}};
    for (auto [code, rl] : coefs) EXPECT_EQ(codeString(tables::coefIntra().code(rl)), code);
    const std::pair<const char*, RunLevel> inter[] = {
        {"10", {0, 0, 1}}, {"110", {0, 1, 1}}, {"1111", {0, 0, 2}}, {"1110", {0, 2, 1}}, {"0111", {1, 0, 1}}};
    for (auto [code, rl] : inter) EXPECT_EQ(codeString(tables::coefInter().code(rl)), code);
}

TEST(Coefficients, EscapesAreChosenShortestFirstAndReadBack) {
    struct Case {
        bool intra;
        Coefficient c;
        const char* bits;
    };
    // Each string is the escape prefix "0000011", then 0 for a level escape, 10 for a run escape
    // or 11 for fixed length, then a table code and a trailing sign bit. The fixed-length form
    // carries the last bit, a 6-bit run, a 1, a 12-bit two's-complement level and a 1. Spaces are
    // only for reading and are stripped.
    const Case cases[] = {
        // in the table: code and sign
        {true, {false, 0, -3}, "11111"},
        // level escape: intra (0,0) has LMAX 27, 28 = 27 + 1
        {true, {false, 0, 28}, "0000011" "0" "10" "0"},
        // level escape preferred: inter (1, 3) has LMAX 1, level 2 = 1 + 1
        {false, {true, 3, -2}, "0000011" "0" "0011 01" "1"},
        // run escape: inter level 3 has RMAX 6 (last 0), run 12 = 5 + 6 + 1
        {false, {false, 12, -3}, "0000011" "10" "0000 0101 0011" "1"},
        // fixed length: last 0, run 0, level 100 at inter (LMAX 12, 100 - 12 not in the table)
        {false, {false, 0, 100}, "0000011" "11" "0" "000000" "1" "000001100100" "1"},
        {false, {true, 63, -2048}, "0000011" "11" "1" "111111" "1" "100000000000" "1"},
    };
    for (const Case& k : cases) {
        const auto& table = k.intra ? tables::coefIntra() : tables::coefInter();
        std::vector<Coefficient> one = {k.c};
        // A list whose last coefficient has last 0 has no end, so a closing (last 1, run 0, level
        // 1) is appended; its bits lie beyond the compared prefix.
        if (!k.c.last) one.push_back({true, 0, 1});  // a closing coefficient
        BitWriter w;
        writeCoefficients(w, table, one);
        std::string want;
        for (const char* p = k.bits; *p; ++p)
            if (*p != ' ') want += *p;
        // Only the prefix is compared because the closing coefficient and the byte padding follow
        // it.
        EXPECT_EQ(bitsOf(w).substr(0, want.size()), want) << k.bits;
        auto bytes = w.bytes();
        BitReader r(bytes);
        // The start position: the run-63 case starts at 0 so that its coefficient lands on
        // position 63; from position 1, as the damage test shows, a run of 63 falls past the
        // block.
        EXPECT_EQ(readCoefficients(r, table, k.c.run == 63 ? 0 : 1), one) << k.bits;
    }
}

TEST(Coefficients, DamageIsReportedNotSkipped) {
    // Run past the block: intra from position 1, fixed-length escape run 63.
    auto over = packBits("0000011" "11" "1" "111111" "1" "000000000001" "1");
    BitReader r1(over);
    EXPECT_THROW(readCoefficients(r1, tables::coefIntra(), 1), SyntaxError);
    // Data ends inside a code.
    auto cut = packBits("0000011");
    // Only the first byte is visible, so reading stops inside the code; any exception type is
    // accepted here, not only SyntaxError.
    BitReader r2(std::span<const uint8_t>(cut).first(1));
    EXPECT_THROW(readCoefficients(r2, tables::coefIntra(), 1), std::exception);
}

TEST(Vectors, DifferencesForForwardCode2) {
    // Each difference in -64..64 must read back and must consume exactly the bits written, so a
    // reader that stops early or late fails.
    for (int d = -64; d <= 64; ++d) {
        BitWriter w;
        writeVectorDifferenceF2(w, d);
        auto bytes = w.bytes();
        BitReader r(bytes);
        EXPECT_EQ(readVectorDifference(r, 2), d);
        EXPECT_EQ(r.position(), w.size());
    }
    // 3 half samples: motion code 2 ("001", sign 0), residual 0.
    BitWriter w;
    writeVectorDifferenceF2(w, 3);
    EXPECT_EQ(bitsOf(w), "00100");
}

TEST(Vectors, PredictorsOfTheStandardAndTheFramingAgree) {
    // Random fields of intra, skipped and inter macroblocks: both
    // predictors must give the same vector everywhere.
    const int cols = 7, rows = 5;
    uint32_t seed = 12345;
    // Fixed seed, so every run sees the same fields; each call yields a value in 0..32767.
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (int trial = 0; trial < 50; ++trial) {
        StandardVectorPredictor a(cols, rows);
        SystemVectorPredictor b(cols, rows);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                // Predictions are taken before the macroblock itself is set, so each one depends
                // only on macroblocks already visited in raster order.
                MotionVector pa = a.predict(x, y), pb = b.predict(x, y);
                ASSERT_EQ(pa, pb) << "trial " << trial << " at " << x << "," << y;
                const int kind = static_cast<int>(rnd() % 3);
                // Both components fall in -31..31.
                MotionVector mv{static_cast<int>(rnd() % 63) - 31, static_cast<int>(rnd() % 63) - 31};
                // Intra and skipped both give the standard predictor a zero vector, while the
                // framing's predictor is told the intra case apart; the two must still agree
                // everywhere.
                if (kind == 0) {
                    a.set(x, y, {});
                    b.setIntra(x, y);
                } else if (kind == 1) {
                    a.set(x, y, {});
                    b.setVector(x, y, {});
                } else {
                    a.set(x, y, mv);
                    b.setVector(x, y, mv);
                }
            }
    }
}
