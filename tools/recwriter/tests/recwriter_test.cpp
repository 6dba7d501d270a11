/*
 * Unit tests for the recwriter library that compare the exact bytes it produces. They check grey
 * frame control words, where the Writer places each pack and what its head holds with and without
 * pack time, and time stamps from frame numbers. They also cover tag-free seeded garbage, cut
 * packs, atomic saving, and the frame list round trip with its refusals. Small helpers read
 * little-endian words, search for tags, read files back and own a temporary directory.
 */
#include "recwriter/recwriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;
using recwriter::Writer;

namespace {

uint32_t u32(std::span<const uint8_t> bytes, size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
}

// The bytes are copied with their length into a string, so zero bytes do not end the search for
// either tag.
bool holdsTag(std::span<const uint8_t> bytes)
{
    const std::string text(bytes.begin(), bytes.end());
    return text.find("00dc") != std::string::npos || text.find("00db") != std::string::npos;
}

std::vector<uint8_t> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// mkdtemp creates a unique directory from the pattern; the destructor removes it and everything
// inside.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "recwriter_test.XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Spans the text without its terminating zero, so "00d" gives exactly three bytes.
std::span<const uint8_t> bytesOf(const char* text)
{
    return {reinterpret_cast<const uint8_t*>(text), std::char_traits<char>::length(text)};
}

}  // namespace

TEST(GreyFrame, ControlWordStatesSizeKeyBitAndSlack)
{
    struct Case { bool key; uint32_t bytes; uint32_t slack; uint32_t size; uint32_t word; };
    // {false, 100, 4}: 100 is already a multiple of 4, and the word is 100 + 4 slack plus 1 for
    // the marker and 2 for a non-key frame.
    const Case cases[] = {
        {true, 64, 0, 64, 64 + 1},
        {false, 64, 0, 64, 64 + 3},
        {true, 5, 0, 8, 8 + 1},           // at least 8 bytes
        {true, 61, 0, 64, 64 + 1},        // rounded up to whole words
        {true, 64, 256, 64, 320 + 1},     // word exceeds the size by 257: beyond the sanity bound
        {true, 64, 252, 64, 316 + 1},     // by 253: within it
        {false, 100, 4, 100, 104 + 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " bytes " << c.bytes << " slack " << c.slack);
        const auto frame = recwriter::greyFrame(c.key, c.bytes, 77, c.slack);
        ASSERT_EQ(frame.size(), c.size);
        EXPECT_EQ(u32(frame, 0), c.word);
        EXPECT_EQ(u32(frame, 4), 77u << 16);  // quantiser 0, grey level 77
        EXPECT_TRUE(std::all_of(frame.begin() + 8, frame.end(), [](uint8_t b) { return b == 0; }));
    }
}

TEST(GreyFrame, RefusesSlackThatWouldHitTheMarkerBitsAndCountsTooLarge)
{
    // 257 is not a multiple of 4; kMaxFrameBytes + 1 rounds up past the limit; kMaxFrameBytes plus
    // 4 slack passes it; kMaxFrameBytes alone fits exactly.
    EXPECT_THROW(recwriter::greyFrame(true, 64, 128, 257), std::invalid_argument);
    EXPECT_THROW(recwriter::greyFrame(true, recwriter::kMaxFrameBytes + 1, 128), std::invalid_argument);
    EXPECT_THROW(recwriter::greyFrame(true, recwriter::kMaxFrameBytes, 128, 4), std::invalid_argument);
    EXPECT_EQ(recwriter::greyFrame(true, recwriter::kMaxFrameBytes).size(), recwriter::kMaxFrameBytes);
}

TEST(Writer, DataOffsetBeyondTheHeadIsFilledWithZeros)
{
    // Offset 200 pads the head with 136 zeros, and the first pack lands at 200.
    Writer w({.dataOffset = 200});
    EXPECT_EQ(w.size(), 200u);
    EXPECT_EQ(u32(w.bytes(), 8), 200u);
    EXPECT_TRUE(std::all_of(w.bytes().begin() + 64, w.bytes().end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(w.videoPack(0, recwriter::greyFrame(true, 8)), 200u);

    Writer inside({.dataOffset = 10});  // pointing into the head: written as given, packs follow the head
    EXPECT_EQ(u32(inside.bytes(), 8), 10u);
    EXPECT_EQ(inside.videoPack(0, recwriter::greyFrame(true, 8)), 64u);
}

TEST(Writer, VideoHeadCarriesTimeOnlyWithThePackTimeFlag)
{
    const auto frame = recwriter::greyFrame(true, 16);
    const auto given = recwriter::makePackTime(2024, 2, 4, 29, 23, 59, 58, 99);

    // Without the flag the given time and its 8 bytes are left out, so the head is 16 bytes and
    // holds the stamp 0xABCD at 4.
    Writer plain;
    plain.videoPack(7, frame, given, 0xABCD);
    ASSERT_EQ(plain.size(), 64u + 16 + 16);
    EXPECT_EQ(u32(plain.bytes(), 64 + 4), 0xABCDu);
    EXPECT_EQ(u32(plain.bytes(), 64 + 8), 7u);
    EXPECT_EQ(u32(plain.bytes(), 64 + 12), 16u);
    EXPECT_EQ(u32(plain.bytes(), 64 + 16), u32(frame, 0));  // payload right after 16 bytes

    Writer timed({.packTime = true});
    EXPECT_EQ(u32(timed.bytes(), 60), 0x34333231u);
    timed.videoPack(7, frame, given);
    const uint64_t second = timed.videoPack(8, frame);
    ASSERT_EQ(timed.size(), 64u + 2 * (24 + 16));
    // The given time's bytes follow the 16-byte head, the year stored as 2024 - 2000 = 24; the
    // second pack, given no time, carries frameTime(8).
    const std::vector<uint8_t> expected = {24, 2, 4, 29, 23, 59, 58, 99};
    EXPECT_EQ(std::vector<uint8_t>(timed.bytes().begin() + 64 + 16, timed.bytes().begin() + 64 + 24), expected);
    const auto derived = recwriter::frameTime(8);
    EXPECT_TRUE(std::equal(std::begin(derived.bytes), std::end(derived.bytes), timed.bytes().begin() + second + 16));
}

TEST(FrameTime, AddsFortyMillisecondsPerFrameAcrossDays)
{
    struct Case { uint32_t frame; std::vector<uint8_t> bytes; };
    // 968620 × 40 ms = 10 h 45 min 44.8 s, which after the base's 13:14:15.160 gives 23:59:59.960;
    // one more frame reaches midnight, and 19 × 2160000 frames add 19 whole days.
    const Case cases[] = {
        {0, {11, 10, 3, 12, 13, 14, 15, 16}},
        {1, {11, 10, 3, 12, 13, 14, 15, 20}},
        {968620, {11, 10, 3, 12, 23, 59, 59, 96}},  // the last frame of the day
        {968621, {11, 10, 4, 13, 0, 0, 0, 0}},      // midnight: next day, Thursday
        {968621 + 19 * 2160000, {11, 11, 2, 1, 0, 0, 0, 0}},  // 19 days later: Tuesday 1 November
    };
    for (const auto& c : cases) {
        const auto t = recwriter::frameTime(c.frame);
        EXPECT_EQ(std::vector<uint8_t>(std::begin(t.bytes), std::end(t.bytes)), c.bytes) << "frame " << c.frame;
    }
}

TEST(Writer, VideoPackRawWritesTheLengthAsGiven)
{
    Writer w;
    const auto frame = recwriter::greyFrame(true, 32);
    // The length word 0x40000 differs from the 32-byte payload, yet only header and payload are
    // appended.
    const uint64_t at = w.videoPackRaw(3, 0x40000, frame);
    EXPECT_EQ(u32(w.bytes(), at + 12), 0x40000u);
    EXPECT_EQ(w.size(), at + 16 + 32);
}

TEST(Writer, SoundPackHasAnEightByteHead)
{
    Writer w;
    const std::vector<uint8_t> sound(22, 0x5A);
    const uint64_t at = w.soundPack(sound);
    EXPECT_EQ(std::string(w.bytes().begin() + at, w.bytes().begin() + at + 4), "00db");
    EXPECT_EQ(u32(w.bytes(), at + 4), 22u);
    EXPECT_EQ(w.size(), at + 8 + 22);
}

// If any garbage byte could be a tag byte, "00d" before it or "dc" after it could complete a tag,
// so every seed is tried with each fragment.
TEST(Writer, GarbageNeverHoldsOrCompletesATag)
{
    // Around the garbage stand the beginnings and ends of tags, so that a tag
    // could form across either edge.
    for (uint32_t seed : {0u, 1u, 2u, 12345u, 0xFFFFFFFFu}) {
        for (const char* before : {"0", "00", "00d"}) {
            Writer w;
            w.garbage(bytesOf(before));
            const uint64_t at = w.garbage(4096, seed);
            w.garbage(bytesOf("dc"));
            ASSERT_EQ(w.size(), at + 4096 + 2);
            EXPECT_FALSE(holdsTag(w.bytes())) << "seed " << seed << " after '" << before << "'";
        }
    }
}

TEST(Writer, GarbageFollowsItsSeed)
{
    Writer a, b, c;
    // Equal seeds give equal bytes and a different seed gives different ones; 252 byte values are
    // allowed, so over 100 distinct values rules out a constant fill.
    a.garbage(256, 7);
    b.garbage(256, 7);
    c.garbage(256, 8);
    EXPECT_EQ(a.bytes(), b.bytes());
    EXPECT_NE(a.bytes(), c.bytes());
    // Not a constant fill: many different byte values.
    std::vector<bool> seen(256);
    for (auto it = a.bytes().begin() + 64; it != a.bytes().end(); ++it)
        seen[*it] = true;
    EXPECT_GT(std::count(seen.begin(), seen.end(), true), 100);
}

TEST(Writer, CutPackKeepsTheFirstBytesOfTheWholePack)
{
    const auto frame = recwriter::greyFrame(true, 40);
    Writer whole;
    whole.videoPack(5, frame);
    const std::span<const uint8_t> full(whole.bytes().begin() + 64, whole.bytes().end());  // 16 + 40 bytes

    // The whole pack is 16 + 40 = 56 bytes: keep 20 ends 4 bytes into the payload, and 1000 is
    // clamped to 56.
    for (size_t keep : {size_t{0}, size_t{3}, size_t{16}, size_t{20}, size_t{55}, size_t{56}, size_t{1000}}) {
        Writer w;
        EXPECT_EQ(w.cutPack(5, frame, keep), 64u);
        const size_t kept = std::min(keep, full.size());
        ASSERT_EQ(w.size(), 64 + kept) << "keep " << keep;
        EXPECT_TRUE(std::equal(full.begin(), full.begin() + kept, w.bytes().begin() + 64));
    }

    // With the flag the cut pack also holds the 8 time bytes, 24 + 40 in all.
    Writer timed({.packTime = true});
    timed.cutPack(5, frame, 1000);
    EXPECT_EQ(timed.size(), 64u + 24 + 40);
}

TEST(Writer, SavesAtomicallyAndReportsFailure)
{
    TempDir dir;
    Writer w({.packTime = true});
    w.videoPack(0, recwriter::greyFrame(true, 64));
    w.garbage(100, 3);
    const fs::path file = dir.path() / "rec.mpg";
    ASSERT_TRUE(w.save(file));
    EXPECT_EQ(readFile(file), w.bytes());

    Writer other;
    ASSERT_TRUE(other.save(file));  // replaces the file
    EXPECT_EQ(readFile(file), other.bytes());

    // mkstemp already fails in a missing directory, and the directory must still hold only
    // rec.mpg.
    EXPECT_FALSE(w.save(dir.path() / "missing" / "rec.mpg"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temporary left
}

TEST(FrameList, RoundTripsAndRefusesDamage)
{
    TempDir dir;
    const fs::path list = dir.path() / "frames.bin";
    const std::vector<std::vector<uint8_t>> frames = {recwriter::greyFrame(true, 64), {1, 2, 3}, recwriter::greyFrame(false, 8)};
    ASSERT_TRUE(recwriter::writeFrameList(list, frames));
    // Each frame costs a 4-byte count plus its bytes, 87 in all; the 3-byte frame shows that a
    // list takes any frame size.
    EXPECT_EQ(readFile(list).size(), 3 * 4 + 64 + 3 + 8u);
    EXPECT_EQ(recwriter::readFrameList(list), frames);

    ASSERT_TRUE(recwriter::writeFrameList(list, {}));
    EXPECT_TRUE(recwriter::readFrameList(list).empty());
    // A list with one empty frame is refused.
    EXPECT_FALSE(recwriter::writeFrameList(list, {{}}));

    auto writeRaw = [&](std::vector<uint8_t> bytes) {
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // readFrameList opens the file.
        std::ofstream(list, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    };
    const std::vector<std::vector<uint8_t>> damaged = {
        {4, 0, 0, 0, 1, 2, 3},        // ends inside a frame
        {4, 0, 0, 0, 1, 2, 3, 4, 1},  // ends inside a byte count
        {0, 0, 0, 0},                 // empty frame
        {0, 0, 4, 0},                 // larger than a control word can state
    };
    for (const auto& bytes : damaged) {
        writeRaw(bytes);
        EXPECT_THROW(recwriter::readFrameList(list), std::runtime_error) << "size " << bytes.size();
    }
    EXPECT_THROW(recwriter::readFrameList(dir.path() / "none.bin"), std::runtime_error);
}
