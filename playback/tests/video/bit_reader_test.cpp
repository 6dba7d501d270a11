/*
 * Checks that BitReader reads most significant bit first across byte boundaries, that Peek leaves
 * the position alone, and that past the end it reads and peeks zeros and stays exhausted; each
 * buffer carries kReaderPadding extra bytes beyond the length given.
 */
#include "bit_reader.h"

#include <gtest/gtest.h>

#include <vector>

using r26::video::BitReader;
using r26::video::kReaderPadding;

TEST(BitReader, ReadsMostSignificantBitFirstAcrossBytes) {
    std::vector<std::uint8_t> data = {0xA5, 0x3C, 0xF0, 0x0F, 0x81};
    data.resize(data.size() + kReaderPadding);
    BitReader r(data.data(), 5);
    EXPECT_EQ(r.Read(1), 1u);
    EXPECT_EQ(r.Read(3), 0b010u);
    EXPECT_EQ(r.Peek(8), 0x53u);
    EXPECT_EQ(r.Read(12), 0x53Cu);
    // The last 8 of these 32 bits lie beyond the 5 given bytes and read as zero, yet Position
    // still counts all 48 bits read.
    EXPECT_EQ(r.Read(32), 0xF00F81'00u);
    EXPECT_EQ(r.Position(), 48u);
}

TEST(BitReader, ReadsZerosForEverPastTheEnd) {
    std::vector<std::uint8_t> data = {0xFF, 0xFF};
    data.resize(data.size() + kReaderPadding);
    BitReader r(data.data(), 2, 12);
    EXPECT_FALSE(r.Exhausted());
    // Only four set bits are left before the end, so the last four of the 8 read as zero.
    EXPECT_EQ(r.Read(8), 0xF0u);
    EXPECT_TRUE(r.Exhausted());
    r.Skip(1000000);
    EXPECT_TRUE(r.Exhausted());
    EXPECT_EQ(r.Read(32), 0u);
    EXPECT_EQ(r.Peek(32), 0u);
}
