#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace text = platform::text;

TEST(Text, ConvertsKnownCharactersBothWays) {
    struct Case {
        std::string cp936;
        std::string utf8;
    };
    const Case cases[] = {
        {"", ""},
        {"Server 1", "Server 1"},
        {"\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},  // 中文
        {"\xCB\xCE\xCC\xE5", "\xE5\xAE\x8B\xE4\xBD\x93"},  // 宋体
        {"\x80", "\xE2\x82\xAC"},                          // the euro sign
        {"a\xD2\xBB" "b", "a\xE4\xB8\x80" "b"},               // 一 between letters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::fromCp936(c.cp936), c.utf8);
        EXPECT_EQ(text::decodeCp936(c.cp936), c.utf8);
        EXPECT_EQ(text::toCp936(c.utf8), c.cp936);
        EXPECT_EQ(text::encodeCp936(c.utf8), c.cp936);
    }
}

TEST(Text, BadInputIsReplacedNeverLost) {
    struct Case {
        std::string cp936;
        std::string utf8;
    };
    const std::string bad = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"\xFF", bad},                                 // unused byte
        {"ab\xD6", "ab" + bad},                        // lead byte cut off at the end
        {"\x81" "A", "\xE4\xB8\x84"},                   // 0x81 0x41 is a pair: 丄
        {"\xD6\x30x", bad + "0x"},                     // lead byte before a non-trail byte
        {"\xA2\xE3" "A", bad + "A"},                    // unmapped pair: skipped whole
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::fromCp936(c.cp936), c.utf8) << testing::PrintToString(c.cp936);
        if (c.utf8.find(bad) != std::string::npos) {
            EXPECT_FALSE(text::decodeCp936(c.cp936).has_value());
        }
    }
    // Characters CP936 lacks and broken UTF-8 become one '?' each.
    EXPECT_EQ(text::toCp936("a\xF0\x9F\x98\x80z"), "a?z");     // an emoji
    EXPECT_EQ(text::toCp936("a\xE4\xB8z"), "a??z");             // a cut-off sequence
    EXPECT_FALSE(text::encodeCp936("\xF0\x9F\x98\x80").has_value());
}

TEST(Text, EveryPairRoundTrips) {
    // Every double-byte character that decodes encodes back to its bytes.
    int decoded = 0;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail == 0x7F) continue;
            std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
            auto utf8 = text::decodeCp936(pair);
            if (!utf8) continue;
            ++decoded;
            EXPECT_EQ(text::toCp936(*utf8), pair) << std::hex << lead << ' ' << trail;
        }
    }
    // CP936 holds 21,886 characters, 21,791 of them double-byte.
    EXPECT_GT(decoded, 21000);
}

TEST(Text, CutsNeverSplitACharacter) {
    // "a中文b" in CP936: a, D6 D0, CE C4, b.
    const std::string s = "a\xD6\xD0\xCE\xC4" "b";
    struct Case {
        std::size_t n;
        std::size_t expected;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 5}, {6, 6}, {100, 6}};
    for (const auto& c : cases) {
        EXPECT_EQ(text::prefixLength(s, c.n), c.expected) << c.n;
        EXPECT_EQ(text::cut(s, c.n), s.substr(0, c.expected));
    }
    // A trail byte that looks like a lead byte is read as part of its pair.
    const std::string t = "\xB0\xA1\xB0\xA1";  // 啊啊
    EXPECT_EQ(text::prefixLength(t, 3), 2u);
    // A lone lead byte at the end counts as one byte.
    EXPECT_EQ(text::prefixLength("ab\xD6", 3), 3u);
    // Cutting a converted name to a fixed field keeps it valid.
    EXPECT_EQ(text::decodeCp936(text::cut(text::toCp936("\xE4\xB8\xAD\xE6\x96\x87"), 3)), "\xE4\xB8\xAD");
}
